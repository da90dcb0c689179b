// The hardware texture cache kept in step with writes into GS local memory,
// on the CPU device with the real local memory: which sources a write drops
// or makes reload blocks, the dirty areas targets record, and a random walk
// of writes and uploads whose source texels must always equal memory.
// After every test the cache's counters must equal the bytes the device
// still lends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTextureCache.h"
#include "texture_cache_fixture.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;
using vxtest::FakeGSTexture;
using Source = GSTextureCache::Source;
using Target = GSTextureCache::Target;

GIFRegTEX0 tex0Of(std::uint32_t base, std::uint32_t bw, std::uint32_t psm, std::uint32_t tw = 0,
                  std::uint32_t th = 0) {
    GIFRegTEX0 t;
    t.TBP0 = base;
    t.TBW = bw;
    t.PSM = psm;
    t.TW = tw;
    t.TH = th;
    return t;
}

bool rectEmpty(const GSVector4i& r) {
    return r.left >= r.right || r.top >= r.bottom;
}

bool rectEq(const GSVector4i& a, const GSVector4i& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string str(const GSVector4i& r) {
    char text[64];
    std::snprintf(text, sizeof(text), "(%d, %d, %d, %d)", r.left, r.top, r.right, r.bottom);
    return text;
}

class CoherenceTest : public vxtest::TextureCacheFixture {
protected:
    void CheckAtEnd() override { CheckCounters(); }

    void CheckCounters() {
        std::uint64_t sourceBytes = 0;
        std::uint64_t targetBytes = 0;
        std::size_t owned = 0;
        for (auto& list : cache->targetLists) {
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                targetBytes += GSTextureCacheMemorySize(list.Value(i)->deviceTexture);
                ++owned;
            }
        }
        for (const Source* s : cache->sources.allSources) {
            if (s->deviceTexture != nullptr && !s->textureShared && s->hashEntry == nullptr) {
                (s->originTarget != nullptr ? targetBytes : sourceBytes) +=
                    GSTextureCacheMemorySize(s->deviceTexture);
                ++owned;
            }
        }
        owned += cache->hashCache.size();
        if (cache->GetDepthCopy() != nullptr) {
            ++owned;
        }
        EXPECT_EQ(cache->sourceMemory, sourceBytes);
        EXPECT_EQ(cache->targetMemory, targetBytes);
        EXPECT_EQ(device->LentTextures().size(), owned);
    }

    GSLocalMemory& mem() { return state->LocalMemory(); }

    Source* makeSource(GIFRegTEX0 tex0) {
        auto* s = new Source(tex0, GIFRegTEXA());
        const GSVector4i r = SourceLevelRect(tex0, {});
        s->deviceTexture =
            device->CreateSampledTexture(r.width(), r.height(), 1, GSTexture::Format::Rgba8, false);
        cache->sourceMemory += GSTextureCacheMemorySize(s->deviceTexture);
        const std::uint32_t base = static_cast<std::uint32_t>(tex0.TBP0);
        const std::uint32_t bw = static_cast<std::uint32_t>(tex0.TBW);
        const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
        s->lastBlock = GSLocalMemory::RectLastBlock(base, bw, psm, r);
        cache->sources.Add(s, GSPsmTable[psm].Bind(base, bw, psm), r);
        return s;
    }

    bool alive(const Source* s) const {
        return cache->sources.allSources.count(const_cast<Source*>(s)) != 0;
    }

    Target* makeTarget(std::uint32_t base, std::uint32_t bw, std::uint32_t psm, int w, int h,
                       int kind = 0) {
        Target* t = Target::Allocate(tex0Of(base, bw, psm), w, h, 1.0f, kind, true);
        EXPECT_NE(t, nullptr);
        if (t != nullptr) {
            t->GrowValidRect({0, 0, w, h}, false);
        }
        return t;
    }

    bool targetAlive(const Target* t) const {
        for (auto& list : cache->targetLists) {
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                if (list.Value(i) == t) {
                    return true;
                }
            }
        }
        return false;
    }

    // The first texel of the source that differs from local memory.
    std::string compare(Source* s) {
        const GIFRegTEX0 tex0 = s->regTex0;
        const std::uint32_t psm = s->Psm();
        const GSVector4i rect = SourceLevelRect(tex0, {});
        auto* tex = static_cast<FakeGSTexture*>(s->deviceTexture);
        const std::uint32_t pitch = tex->LevelPitch(0);
        for (int y = rect.top; y < rect.bottom; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                std::uint32_t got;
                std::memcpy(&got,
                            tex->Level(0).data() + static_cast<std::size_t>(y) * pitch +
                                static_cast<std::size_t>(x) * 4,
                            4);
                const std::uint32_t expected =
                    GSPsmTable[psm].ReadTexel(mem(), x, y, tex0, s->regTexa);
                if (got != expected) {
                    char text[128];
                    std::snprintf(text, sizeof(text), "texel (%d, %d): %08x, memory %08x", x, y,
                                  got, expected);
                    return text;
                }
            }
        }
        return {};
    }

    void writePixels(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm, const GSVector4i& r,
                     std::mt19937& rng) {
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                GSPsmTable[psm].WritePixel(mem(), x, y, static_cast<std::uint32_t>(rng()), bp, bw);
            }
        }
    }
};

// ---- Write ranges ----

TEST_F(CoherenceTest, WriteTouchesRangeTable) {
    struct Case {
        std::uint32_t base, last, bp, bw, psm;
        GSVector4i r;
        bool expected;
    } cases[] = {
        // A whole page at the range's first page.
        {0x100, 0x11F, 0x100, 1, PSMCT32, {0, 0, 64, 32}, true},
        // The page before the range.
        {0x100, 0x11F, 0xE0, 1, PSMCT32, {0, 0, 64, 32}, false},
        // The page after the range.
        {0x100, 0x11F, 0x120, 1, PSMCT32, {0, 0, 64, 32}, false},
        // One block inside the range, not page aligned.
        {0x100, 0x13F, 0x100, 1, PSMCT32, {0, 40, 8, 48}, true},
        // A range that wraps past 0x3FFF, written at its start page.
        {0x3FE0, 0x401F, 0, 1, PSMCT32, {0, 0, 64, 32}, true},
        {0x3FE0, 0x401F, 0x3FE0, 1, PSMCT32, {0, 0, 8, 8}, true},
        // The second row of a 10-page-wide buffer, past a 5-page range.
        {0x0, 0x9F, 0x0, 10, PSMCT32, {0, 32, 64, 64}, false},
        {0x0, 0x15F, 0x0, 10, PSMCT32, {0, 32, 64, 64}, true},
        // PSMCT16S x 32-47, y 24-55 holds blocks 25, 20, 21 and 28 of its
        // page: its corners (25, 28) lie past a range that blocks 20 and 21
        // (0x3F3D, 0x3F3E from 0x3F29) end inside.
        {0x3E00, 0x3F3F, 0x3F29, 10, PSMCT16S, {42, 29, 46, 50}, true},
        {0x3E00, 0x3F3C, 0x3F29, 10, PSMCT16S, {42, 29, 46, 50}, false},
        // The same column of a PSMCT32 page runs 4, 6, 12, 14 down: its
        // first block is the smallest, and a range ending before it is
        // not touched.
        {0x0, 0x3, 0x0, 1, PSMCT32, {16, 0, 24, 32}, false},
        {0x0, 0x4, 0x0, 1, PSMCT32, {16, 0, 24, 32}, true},
        // A depth layout exchanges blocks within a run of 32: PSMZ32's
        // block 0 is stored at 24.
        {0x18, 0x18, 0x0, 1, PSMZ32, {0, 0, 8, 8}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GSTextureCache::WriteTouchesRange(c.base, c.last, c.bp, c.bw, c.psm, c.r),
                  c.expected)
            << std::hex << c.base << ".." << c.last << " write at " << c.bp << " " << str(c.r);
    }
}

// ---- The source pass ----

TEST_F(CoherenceTest, AWriteWrappingPastTheLastBlockReachesPages511And0Only) {
    Source* p511 = makeSource(tex0Of(0x3FE0, 1, PSMCT32, 6, 5));
    Source* p0 = makeSource(tex0Of(0x0, 1, PSMCT32, 6, 5));
    Source* p1 = makeSource(tex0Of(0x20, 1, PSMCT32, 6, 5));
    Source* p510 = makeSource(tex0Of(0x3FC0, 1, PSMCT32, 6, 5));
    for (Source* s : {p0, p1, p510}) {
        s->layersCurrent = 1;
    }
    // Two pages from the last one on: page 511, then page 0.
    cache->InvalidateWrittenArea(0x3FE0, 1, PSMCT32, {0, 0, 64, 64}, false);
    EXPECT_FALSE(alive(p511));
    ASSERT_TRUE(alive(p0));
    EXPECT_EQ(p0->layersCurrent, 0) << "page 0 was written";
    ASSERT_TRUE(alive(p1));
    EXPECT_EQ(p1->layersCurrent, 1);
    ASSERT_TRUE(alive(p510));
    EXPECT_EQ(p510->layersCurrent, 1);
}

TEST_F(CoherenceTest, SourcePassRulesByFormatHashAndOrigin) {
    // A 16-bit write at a source's base removes it; a PSMT4HL write leaves a
    // PSMT4HH source alone.
    Source* ct32 = makeSource(tex0Of(0x400, 1, PSMCT32, 6, 5));
    Source* hh = makeSource(tex0Of(0x800, 1, PSMT4HH, 6, 5));
    hh->layersCurrent = 1;
    cache->InvalidateWrittenArea(0x400, 1, PSMCT16, {0, 0, 64, 64}, false);
    cache->InvalidateWrittenArea(0x800, 1, PSMT4HL, {0, 0, 64, 32}, false);
    EXPECT_FALSE(alive(ct32));
    ASSERT_TRUE(alive(hh));
    EXPECT_EQ(hh->layersCurrent, 1) << "no bits shared, nothing forgotten";

    // A hash-cache source goes on any write of its pages.
    GSTextureCache::HashCacheRecord record;
    record.texture = device->CreateSampledTexture(64, 32, 1, GSTexture::Format::Rgba8, false);
    cache->hashCacheMemory += GSTextureCacheMemorySize(record.texture);
    auto* entry = cache->InsertHashCacheEntry(GSTextureCache::HashCacheKey(), record);
    Source* hashed = new Source(tex0Of(0x1000, 1, PSMCT32, 6, 5), GIFRegTEXA());
    hashed->hashEntry = entry;
    hashed->deviceTexture = record.texture;
    ++entry->second.refCount;
    cache->sources.Add(hashed, GSPsmTable[PSMCT32].Bind(0x1000, 1, PSMCT32), {0, 0, 64, 32});
    cache->InvalidateWrittenArea(0x1000, 1, PSMCT32, {8, 8, 16, 16}, true);
    EXPECT_FALSE(alive(hashed));
    EXPECT_EQ(entry->second.refCount, 0u);

    // A target-made source whose origin base is the written base goes,
    // wherever in the buffer the write lies.
    Source* derived = makeSource(tex0Of(0x2000, 1, PSMCT32, 6, 5));
    derived->targetDerived = true;
    derived->originTex0 = tex0Of(0x1FE0, 1, PSMCT32).U64;
    cache->InvalidateWrittenArea(0x1FE0, 1, PSMCT32, {0, 32, 8, 40}, true);
    EXPECT_FALSE(alive(derived));
}

TEST_F(CoherenceTest, KeptSourcesForgetTheWrittenPage) {
    // 256 x 256 and 2048 x 2048 PSMCT32 sources loaded block by block.
    GSConfig.texturePreloading = 0;
    Source* small = makeSource(tex0Of(0x0, 4, PSMCT32, 8, 8));
    Source* large = makeSource(tex0Of(0x0, 32, PSMCT32, 11, 11));
    small->UploadFromLocalMemory({0, 0, 256, 256}, 0);
    large->UploadFromLocalMemory({0, 0, 64, 64}, 0);
    ASSERT_EQ(small->layersCurrent, 1);
    ASSERT_NE(large->loadedBlockMasks, nullptr);
    ASSERT_EQ(large->loadedBlockMasks[0], 0xFFFFFFFFu);
    ASSERT_EQ(large->loadedBlockMasks[32], 0xFFFFFFFFu);
    cache->InvalidateWrittenArea(0x0, 4, PSMCT32, {0, 0, 8, 8}, true);
    ASSERT_TRUE(alive(small));
    ASSERT_TRUE(alive(large));
    EXPECT_EQ(small->layersCurrent, 0);
    EXPECT_EQ(large->layersCurrent, 0);
    EXPECT_EQ(large->loadedBlockMasks[0], 0u);
    EXPECT_EQ(large->loadedBlockMasks[32], 0xFFFFFFFFu) << "the page below was not written";

    // With partial invalidation off, a source using page mask lists goes.
    GSConfig.UserHacks_DisablePartialInvalidation = true;
    large->usesPageMaskLists = true;
    cache->InvalidateWrittenArea(0x0, 4, PSMCT32, {0, 0, 8, 8}, true);
    EXPECT_FALSE(alive(large));
}

// The walk: random host writes in random formats over a few sources in
// random formats that load block by block or whole; after each write every
// source is uploaded again and must equal local memory.
TEST_F(CoherenceTest, RandomWritesKeepEverySourceEqualToMemory) {
    const std::uint32_t psms[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMZ32,  PSMZ24,
                                  PSMZ16,  PSMT8,   PSMT4,   PSMT8H,   PSMT4HL, PSMT4HH};
    const std::uint32_t widths[] = {1, 5, 10};
    // 100,000 steps: each step brings one source up to date and checks it,
    // every 50th step all of them and the counters.
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        GSConfig.texturePreloading = seed % 2 == 0 ? 0 : 2;
        std::vector<Source*> live;
        for (int step = 0; step < 2500; ++step) {
            const int kind = static_cast<int>(rng() % 4);
            if (kind == 0 || live.size() < 3) {
                const std::uint32_t psm = psms[rng() % std::size(psms)];
                const std::uint32_t bw =
                    widths[rng() % 3] * (GSPsmTable[psm].bitsPerPixel < 16 ? 2 : 1);
                // Bases near the end of memory make ranges that wrap.
                const std::uint32_t base =
                    (rng() % 2 == 0 ? 0x3F00 + (rng() % 8) * 32 : (rng() % 64) * 32) & 0x3FFF;
                Source* s = makeSource(tex0Of(base, bw, psm, 4 + rng() % 3, 4 + rng() % 3));
                live.push_back(s);
            } else {
                const std::uint32_t psm = psms[rng() % std::size(psms)];
                const std::uint32_t bw = widths[rng() % 3] * 2;
                const std::uint32_t bp =
                    (rng() % 2 == 0 ? 0x3F00 + (rng() % 256) : rng() % 0x800) & 0x3FFF;
                const int x = static_cast<int>(rng() % 64);
                const int y = static_cast<int>(rng() % 64);
                const GSVector4i r{x, y, x + 1 + static_cast<int>(rng() % 40),
                                   y + 1 + static_cast<int>(rng() % 40)};
                writePixels(bp, bw, psm, r, rng);
                cache->InvalidateWrittenArea(bp, bw, psm, r, rng() % 2 == 0);
            }
            std::vector<Source*> kept;
            for (Source* s : live) {
                if (alive(s)) {
                    kept.push_back(s);
                }
            }
            live = kept;
            const bool all = step % 50 == 0;
            const std::size_t one = live.empty() ? 0 : rng() % live.size();
            for (std::size_t i = 0; i < live.size(); ++i) {
                if (!all && i != one) {
                    continue;
                }
                Source* s = live[i];
                s->UploadFromLocalMemory(SourceLevelRect(s->regTex0, {}), 0);
                const std::string diff = compare(s);
                ASSERT_TRUE(diff.empty()) << "step " << step << " " << GSPsmName(s->Psm()) << " at "
                                          << std::hex << s->Base() << ": " << diff;
            }
            if (all) {
                CheckCounters();
            }
        }
    }
}

// ---- Dirty areas ----

TEST_F(CoherenceTest, DirtyAreasMergeByRectangleAndMask) {
    Target* t = makeTarget(0x0, 10, PSMCT32, 640, 448);
    ASSERT_NE(t, nullptr);
    t->AddDirtyArea({0, 0, 64, 32}, PSMCT32, 10, 15, false);
    t->AddDirtyArea({0, 0, 64, 32}, PSMCT32, 10, 15, false);
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    t->AddDirtyArea({0, 32, 64, 64}, PSMCT32, 10, 15, false);
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, {0, 0, 64, 64}));
    t->AddDirtyArea({0, 64, 64, 96}, PSMCT32, 10, 8, false);
    EXPECT_EQ(t->dirtyAreas.areas.size(), 2u) << "another channel mask is kept apart";
    EXPECT_FALSE(t->IsFullyDirty(15));
}

TEST_F(CoherenceTest, TargetPassRules) {
    // An alpha-only write over a 24-bit target clears only its low alpha.
    Target* t24 = makeTarget(0x0, 10, PSMCT24, 640, 448);
    ASSERT_NE(t24, nullptr);
    t24->lowAlphaKnown = t24->highAlphaKnown = true;
    cache->InvalidateWrittenArea(0x0, 10, PSMT4HL, {0, 0, 64, 32}, true);
    ASSERT_TRUE(targetAlive(t24));
    EXPECT_FALSE(t24->lowAlphaKnown);
    EXPECT_TRUE(t24->highAlphaKnown);
    EXPECT_TRUE(t24->dirtyAreas.areas.empty());

    // A write of every block removes the target and its sources.
    Target* whole = makeTarget(0x1000, 4, PSMCT32, 256, 256);
    ASSERT_NE(whole, nullptr);
    Source* made = makeSource(tex0Of(0x1000, 4, PSMCT32, 8, 8));
    made->targetDerived = true;
    made->originTarget = whole;
    made->originTex0 = whole->regTex0.U64;
    cache->sourceMemory -= GSTextureCacheMemorySize(made->deviceTexture);
    cache->targetMemory += GSTextureCacheMemorySize(made->deviceTexture);
    cache->InvalidateWrittenArea(0x1000, 4, PSMCT32, {0, 0, 256, 256}, true);
    EXPECT_FALSE(targetAlive(whole));
    EXPECT_FALSE(alive(made));

    // A write at a depth target's base releases the kept depth copy.
    Target* z = makeTarget(0x2000, 10, PSMZ32, 640, 448, 1);
    ASSERT_NE(z, nullptr);
    cache->SetDepthCopy(g_gs_device->AcquireTexture(g_gs_device->DepthStencilTextureType(), 64, 64,
                                                    1, GSTexture::Format::D32S8, true, true));
    GSTextureCache::DepthCopyInfo info;
    info.base = 0x2000;
    cache->SetDepthCopyInfo(info);
    cache->InvalidateWrittenArea(0x2000, 10, PSMZ32, {0, 0, 64, 32}, true);
    EXPECT_EQ(cache->GetDepthCopy(), nullptr);
    ASSERT_TRUE(targetAlive(z));
    ASSERT_EQ(z->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(z->dirtyAreas.areas[0].rect, {0, 0, 64, 32}));
}

TEST_F(CoherenceTest, WritesInAnotherLayoutDirtyTheTargetsPixels) {
    Target* t = makeTarget(0x0, 10, PSMCT32, 640, 448);
    ASSERT_NE(t, nullptr);
    cache->DirtyTargetFromWrite(0x20, PSMCT32, 10, t, {0, 0, 64, 32});
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, {64, 0, 128, 32}))
        << str(t->dirtyAreas.areas[0].rect);
    t->dirtyAreas.areas.clear();
    cache->DirtyTargetFromWrite(0x140, PSMCT32, 10, t, {0, 0, 64, 32});
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, {0, 32, 64, 64}))
        << str(t->dirtyAreas.areas[0].rect);
    t->dirtyAreas.areas.clear();
    // Covering every block of the target: its valid rectangle.
    cache->DirtyTargetFromWrite(0x0, PSMCT16, 10, t, {0, 0, 640, 896});
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, t->validRect));
}

// ---- Targets by range and base ----

TEST_F(CoherenceTest, ClearsDoneInMemoryKeepOrDropTargets) {
    // FBMSK 0xFF000000 over a covered 32-bit render target: it stays, dirty
    // over its valid rectangle for the colour, with its colour known.
    Target* rt = makeTarget(0x0, 10, PSMCT32, 640, 448);
    ASSERT_NE(rt, nullptr);
    rt->colourKnown = rt->lowAlphaKnown = rt->highAlphaKnown = true;
    cache->InvalidateTargetsInRange(0x0, rt->lastBlock, PSMCT32, 10, 0xFF000000u, true);
    ASSERT_TRUE(targetAlive(rt));
    ASSERT_EQ(rt->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(rt->dirtyAreas.areas[0].rect, rt->validRect));
    EXPECT_EQ(rt->dirtyAreas.areas[0].channels, 7u);
    EXPECT_TRUE(rt->colourKnown);

    // FBMSK 0 over one with nothing valid: it goes, and the older depth
    // target at its base with the same channels too.
    Target* z = makeTarget(0x1000, 10, PSMZ32, 640, 448, 1);
    Target* rt2 = makeTarget(0x1000, 10, PSMCT32, 640, 448);
    ASSERT_NE(z, nullptr);
    ASSERT_NE(rt2, nullptr);
    z->touchSeq = 1;
    rt2->touchSeq = 2;
    cache->InvalidateTargetsInRange(0x1000, rt2->lastBlock, PSMCT32, 10, 0, false);
    EXPECT_FALSE(targetAlive(rt2));
    EXPECT_FALSE(targetAlive(z));

    // A depth clear starting after a depth target's contents end clips it.
    Target* d = makeTarget(0x2000, 10, PSMZ32, 640, 65, 1);
    ASSERT_NE(d, nullptr);
    ASSERT_GT(d->lastBlock, 0x2280u) << "the clear starts inside the target's block range";
    cache->InvalidateTargetsInRange(0x2280, 0x2FFF, PSMZ32, 10, 0, false);
    ASSERT_TRUE(targetAlive(d));
    EXPECT_TRUE(rectEq(d->validRect, {0, 0, 640, 64})) << str(d->validRect);
    EXPECT_EQ(d->lastBlock, GSLocalMemory::RectLastBlock(0x2000, 10, PSMZ32, {0, 0, 640, 64}));
    EXPECT_LE(d->lastBlock, 0x2280u);
}

TEST_F(CoherenceTest, TargetAtBaseAndContainedTargets) {
    Target* rt = makeTarget(0x0, 10, PSMCT32, 640, 448);
    ASSERT_NE(rt, nullptr);
    rt->colourKnown = rt->lowAlphaKnown = rt->highAlphaKnown = true;
    cache->InvalidateTargetAt(0, 0x0, PSMCT32, 0x00FFFFFFu, false);
    ASSERT_TRUE(targetAlive(rt));
    EXPECT_TRUE(rt->colourKnown);
    EXPECT_FALSE(rt->lowAlphaKnown);
    EXPECT_FALSE(rt->highAlphaKnown);
    cache->InvalidateTargetAt(0, 0x0, PSMCT32, 0, false);
    EXPECT_FALSE(targetAlive(rt));

    Target* outer = makeTarget(0x1000, 10, PSMCT32, 640, 448);
    Target* inner = makeTarget(0x1140, 10, PSMCT32, 640, 64);
    Target* depth = makeTarget(0x1140, 10, PSMZ32, 640, 64, 1);
    ASSERT_NE(inner, nullptr);
    cache->RemoveContainedTargets(outer);
    cache->RemoveContainedTargets(nullptr);
    EXPECT_TRUE(targetAlive(outer));
    EXPECT_FALSE(targetAlive(inner));
    EXPECT_TRUE(targetAlive(depth));
}

// ---- Writing targets back ----

class WriteBackTest : public CoherenceTest {
protected:
    // A 64 x 32 target (PSMCT32 at 0x400 unless asked) whose texels are
    // known values, all drawn.
    Target* drawnTarget(std::uint32_t base = 0x400, std::uint32_t psm = PSMCT32, int kind = 0) {
        Target* t = makeTarget(base, 1, psm, 64, 32, kind);
        EXPECT_NE(t, nullptr);
        auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
        tex->MaterializeClear();
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 64; ++x) {
                const std::uint32_t v = pixel(x, y);
                std::memcpy(tex->Level(0).data() +
                                static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x) * 4,
                            &v, 4);
            }
        }
        t->colourKnown = t->lowAlphaKnown = t->highAlphaKnown = true;
        t->drawnRect = {0, 0, 64, 32};
        return t;
    }
    static std::uint32_t pixel(int x, int y) {
        return 0x80000000u ^ (static_cast<std::uint32_t>(x) * 0x01020305u +
                              static_cast<std::uint32_t>(y) * 0x11070301u);
    }
    std::uint32_t memoryAt(int x, int y) {
        return GSPsmTable[PSMCT32].ReadPixel(mem(), x, y, 0x400, 1);
    }
    std::vector<std::uint8_t> snapshot() {
        return {mem().data(), mem().data() + GSLocalMemory::kMemorySize};
    }
};

// A target made over the second page of an older one holds the newer
// pixels of that page: writing every target back, the older one goes first.
TEST_F(WriteBackTest, WritingEveryTargetBackLeavesTheNewerPixelsOfAnOverlap) {
    auto fill = [](Target* t, std::uint32_t salt) {
        auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
        tex->MaterializeClear();
        for (int y = 0; y < t->nativeSize.y; ++y) {
            for (int x = 0; x < t->nativeSize.x; ++x) {
                const std::uint32_t v = pixel(x, y) ^ salt;
                std::memcpy(tex->Level(0).data() +
                                static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x) * 4,
                            &v, 4);
            }
        }
        t->colourKnown = t->lowAlphaKnown = t->highAlphaKnown = true;
        t->drawnRect = {0, 0, t->nativeSize.x, t->nativeSize.y};
    };
    Target* older = makeTarget(0x400, 1, PSMCT32, 64, 64);
    ASSERT_NE(older, nullptr);
    fill(older, 0);
    Target* newer = makeTarget(0x420, 1, PSMCT32, 64, 32);
    ASSERT_NE(newer, nullptr);
    fill(newer, 0x00FF00FFu);
    cache->DownloadAllTargets();
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(memoryAt(x, y), pixel(x, y)) << x << ", " << y;
            ASSERT_EQ(GSPsmTable[PSMCT32].ReadPixel(mem(), x, y, 0x420, 1),
                      pixel(x, y) ^ 0x00FF00FFu)
                << "the older target's pixel over the newer one's at " << x << ", " << y;
        }
    }
}

TEST_F(WriteBackTest, AFailedDownloadWritesNothingAndTheNextOneWorks) {
    Target* t = drawnTarget();
    const std::vector<std::uint8_t> before = snapshot();
    device->FailDownloads(1);
    cache->ReadBackTargetRect(t, {0, 0, 64, 32});
    EXPECT_TRUE(snapshot() == before) << "local memory changed without a download";
    EXPECT_EQ(cache->colourDownload, nullptr);
    cache->ReadBackTargetRect(t, {0, 0, 64, 32});
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(memoryAt(x, y), pixel(x, y)) << x << ", " << y;
        }
    }
}

TEST_F(WriteBackTest, KnownChannelsAndDirtyAreasDecideWhatIsWritten) {
    Target* t = drawnTarget();
    std::mt19937 rng(5);
    writePixels(0x400, 1, PSMCT32, {0, 0, 64, 32}, rng);
    const std::vector<std::uint8_t> before = snapshot();
    // Local memory newer where the target is dirty: nothing is read.
    t->AddDirtyArea({0, 0, 64, 32}, PSMCT32, 1, 15, false);
    cache->ReadBackTargetRect(t, {8, 8, 16, 16});
    EXPECT_TRUE(snapshot() == before);
    t->dirtyAreas.areas.clear();
    // Only the alpha is known: only the alpha byte is written.
    t->colourKnown = false;
    std::vector<std::uint32_t> old(64 * 32);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            old[static_cast<std::size_t>(y * 64 + x)] = memoryAt(x, y);
        }
    }
    cache->ReadBackTargetRect(t, {0, 0, 64, 32});
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const std::uint32_t expected =
                (pixel(x, y) & 0xFF000000u) |
                (old[static_cast<std::size_t>(y * 64 + x)] & 0x00FFFFFFu);
            ASSERT_EQ(memoryAt(x, y), expected) << x << ", " << y;
        }
    }
    // A target with no known channel reads nothing.
    t->lowAlphaKnown = t->highAlphaKnown = false;
    const std::vector<std::uint8_t> after = snapshot();
    cache->DownloadAllTargets();
    EXPECT_TRUE(snapshot() == after);
}

TEST_F(WriteBackTest, AReadWritesBackWhatItCoversAndShrinksTheDrawnArea) {
    Target* t = drawnTarget();
    // The top half at full width: read back, the bottom half stays drawn.
    cache->WriteBackForRead(0x400, 1, PSMCT32, {0, 0, 64, 16}, false);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(memoryAt(x, y), pixel(x, y)) << x << ", " << y;
        }
    }
    EXPECT_EQ(memoryAt(0, 16), 0u) << "the bottom half is not read yet";
    EXPECT_TRUE(rectEq(t->drawnRect, {0, 16, 64, 32})) << str(t->drawnRect);
    // A second read-back without a lookup between reads all that is drawn.
    cache->WriteBackForRead(0x400, 1, PSMCT32, {0, 0, 8, 8}, false);
    for (int y = 16; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(memoryAt(x, y), pixel(x, y)) << x << ", " << y;
        }
    }
    EXPECT_TRUE(rectEmpty(t->drawnRect));
}

TEST_F(WriteBackTest, AReadOfAnAreaNewerInMemoryWritesNothing) {
    Target* t = drawnTarget();
    t->AddDirtyArea({0, 0, 64, 32}, PSMCT32, 1, 15, false);
    t->drawnRect = {0, 0, 64, 32};
    const std::vector<std::uint8_t> before = snapshot();
    cache->WriteBackForRead(0x400, 1, PSMCT32, {0, 0, 32, 32}, false);
    EXPECT_TRUE(snapshot() == before);
}

} // namespace

namespace {

// ---- Preloading a target from local memory ----

class PreloadTest : public CoherenceTest {
protected:
    void SetUp() override {
        CoherenceTest::SetUp();
        savedDraw_ = g_gs_draw_counter;
        savedTransfer_ = g_gs_transfer_counter;
        g_gs_draw_counter = 1000;
        g_gs_transfer_counter = 1000;
        cache->transferRecords = &records;
    }
    void TearDown() override {
        CoherenceTest::TearDown();
        g_gs_draw_counter = savedDraw_;
        g_gs_transfer_counter = savedTransfer_;
    }
    void CheckAtEnd() override {
        CheckCounters();
        CheckOwnership();
    }

    // No source names a target that is gone, a source that shares a texture
    // shares a live target's, and no texture has two owners or sits in the
    // pool while held.
    void CheckOwnership() {
        std::unordered_set<const GSTexture*> owned;
        std::unordered_set<const Target*> targets;
        for (auto& list : cache->targetLists) {
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                targets.insert(list.Value(i));
                EXPECT_TRUE(owned.insert(list.Value(i)->deviceTexture).second)
                    << "a texture held twice";
            }
        }
        for (const Source* s : cache->sources.allSources) {
            if (s->originTarget != nullptr) {
                EXPECT_EQ(targets.count(s->originTarget), 1u) << "a source names a deleted target";
            }
            if (s->deviceTexture != nullptr && !s->textureShared && s->hashEntry == nullptr) {
                EXPECT_TRUE(owned.insert(s->deviceTexture).second) << "a texture held twice";
            }
        }
        const std::vector<FakeGSTexture*> lent = device->LentTextures();
        const std::unordered_set<const GSTexture*> lentSet(lent.begin(), lent.end());
        for (const Source* s : cache->sources.allSources) {
            if (s->deviceTexture != nullptr) {
                EXPECT_EQ(lentSet.count(s->deviceTexture), 1u) << "a source shows a pooled texture";
            }
        }
        EXPECT_FALSE(device->PoolHasDuplicates()) << "a texture was given back twice";
    }

    static void fill(GSTexture* t, std::uint32_t salt) {
        auto* tex = static_cast<FakeGSTexture*>(t);
        tex->MaterializeClear();
        for (int y = 0; y < tex->GetHeight(); ++y) {
            for (int x = 0; x < tex->GetWidth(); ++x) {
                const std::uint32_t v = salt ^ (static_cast<std::uint32_t>(x) * 0x9E3779B1u +
                                                static_cast<std::uint32_t>(y) * 0x85EBCA77u);
                std::memcpy(tex->Level(0).data() +
                                static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x) * 4,
                            &v, 4);
            }
        }
    }

    // A source made from u: showing its texture, or owning a copy.
    Source* sourceOf(Target* u, bool shows) {
        Source* s = nullptr;
        if (shows) {
            s = new Source(u->regTex0, GIFRegTEXA());
            s->deviceTexture = u->deviceTexture;
            s->textureShared = true;
            s->showsTargetTexture = true;
            cache->sources.Add(s, GSPsmTable[u->Psm()].Bind(u->Base(), u->Width(), u->Psm()),
                               {0, 0, 64, 32});
        } else {
            s = makeSource(tex0Of(u->Base(), u->Width(), u->Psm(), 6, 5));
            cache->sourceMemory -= GSTextureCacheMemorySize(s->deviceTexture);
            cache->targetMemory += GSTextureCacheMemorySize(s->deviceTexture);
        }
        s->targetDerived = true;
        s->originTarget = u;
        s->originTex0 = u->regTex0.U64;
        return s;
    }

    GSTransferRecord record(std::uint32_t base, std::uint32_t bw, std::uint32_t psm,
                            const GSVector4i& r, std::uint64_t draw, std::uint32_t kind = 0) {
        GSTransferRecord rec;
        rec.bitbltbuf.DBP = base;
        rec.bitbltbuf.DBW = bw;
        rec.bitbltbuf.DPSM = psm;
        rec.rect = r;
        rec.drawNumber = draw;
        rec.localMove = kind;
        return rec;
    }

    Target* bare(std::uint32_t base, std::uint32_t bw, std::uint32_t psm, int w, int h,
                 int kind = 0) {
        return Target::Allocate(tex0Of(base, bw, psm), w, h, 1.0f, kind, true);
    }

    std::vector<GSTransferRecord> records;

private:
    std::uint64_t savedDraw_ = 0;
    std::uint64_t savedTransfer_ = 0;
};

// The older target one page row further on is moved into the new one; the
// draw's source made from it (owning a copy) then shows the new target, and
// the other source showing the old target goes with it.
TEST_F(PreloadTest, ShiftingAnOlderTargetKeepsTheDrawsSourceAndDropsTheOthers) {
    Target* u = makeTarget(0x140, 10, PSMCT32, 640, 32);
    ASSERT_NE(u, nullptr);
    fill(u->deviceTexture, 0x5A5A0000u);
    u->colourKnown = u->lowAlphaKnown = u->highAlphaKnown = true;
    Source* drawSource = sourceOf(u, false);
    Source* other = sourceOf(u, true);
    drawSource->region.bits = 8ull | 40ull << 16;
    Target* t = cache->MakeDrawTarget(tex0Of(0x0, 10, PSMCT32), {640, 96}, {640, 96}, 1.0f, 0, true,
                                      0, false, false, true, {0, 0, 64, 32}, drawSource);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(targetAlive(u));
    EXPECT_FALSE(alive(other));
    ASSERT_TRUE(alive(drawSource));
    EXPECT_EQ(drawSource->originTarget, t);
    EXPECT_EQ(drawSource->deviceTexture, t->deviceTexture);
    EXPECT_TRUE(drawSource->textureShared);
    EXPECT_EQ(drawSource->region.minX(), 8);
    EXPECT_EQ(drawSource->region.maxX(), 40);
    EXPECT_EQ(drawSource->region.bits >> 32, 0u) << "no Y limit stays none";
    // u's pixels now lie one page row down in t.
    auto* tt = static_cast<FakeGSTexture*>(t->deviceTexture);
    for (int y = 0; y < 32; y += 7) {
        for (int x = 0; x < 640; x += 13) {
            const std::uint32_t v = 0x5A5A0000u ^ (static_cast<std::uint32_t>(x) * 0x9E3779B1u +
                                                   static_cast<std::uint32_t>(y) * 0x85EBCA77u);
            ASSERT_EQ(tt->Texel32(x, y + 32), v) << x << ", " << y;
        }
    }
    CheckOwnership();
}

// A depth target reaching over a later one that it covers whole removes it:
// the draw's source takes its texture over, the other source showing it goes.
TEST_F(PreloadTest, RemovingACoveredDepthTargetLeavesNoSourceNamingIt) {
    Target* u = makeTarget(0x140, 10, PSMZ32, 640, 32, 1);
    ASSERT_NE(u, nullptr);
    GSTexture* texture = u->deviceTexture;
    Source* drawSource = sourceOf(u, true);
    Source* other = sourceOf(u, true);
    Target* t = cache->MakeDrawTarget(tex0Of(0x0, 10, PSMZ32), {640, 96}, {640, 96}, 1.0f, 1, true,
                                      0, false, false, true, {0, 0, 64, 32}, drawSource);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(targetAlive(u));
    EXPECT_FALSE(alive(other));
    ASSERT_TRUE(alive(drawSource));
    EXPECT_EQ(drawSource->originTarget, nullptr);
    EXPECT_EQ(drawSource->deviceTexture, texture);
    EXPECT_FALSE(drawSource->textureShared);
    CheckOwnership();
}

// A depth target that t reaches by part of a page row is cut to the rows
// past t and gets a texture shifted up; the draw's source showing it keeps
// the old texture as its own, another showing it goes.
TEST_F(PreloadTest, CuttingADepthTargetGivesItANewTextureAndKeepsTheDrawsSource) {
    Target* u = makeTarget(0x20, 1, PSMZ32, 64, 64, 1);
    ASSERT_NE(u, nullptr);
    GSTexture* old = u->deviceTexture;
    Source* drawSource = sourceOf(u, true);
    Source* other = sourceOf(u, true);
    Target* t = bare(0x0, 1, PSMZ32, 64, 64, 1);
    ASSERT_NE(t, nullptr);
    cache->LoadTargetFromMemory(tex0Of(0x0, 1, PSMZ32), {64, 64}, {64, 64}, false, false, true,
                                {0, 0, 64, 64}, t, drawSource);
    ASSERT_TRUE(targetAlive(u));
    EXPECT_EQ(u->Base(), 0x40u);
    EXPECT_TRUE(rectEq(u->validRect, {0, 0, 64, 32})) << str(u->validRect);
    EXPECT_NE(u->deviceTexture, old);
    ASSERT_TRUE(alive(drawSource));
    EXPECT_EQ(drawSource->deviceTexture, old);
    EXPECT_FALSE(drawSource->textureShared);
    EXPECT_FALSE(alive(other));
    CheckOwnership();
}

TEST_F(PreloadTest, StageOneEdges) {
    // Width 0 and more than a page: nothing dirty, nothing valid, but the
    // older target at the same base in another format still goes.
    {
        Target* u = makeTarget(0x3000, 1, PSMCT16, 64, 32);
        Target* t = bare(0x3000, 0, PSMCT32, 128, 64);
        ASSERT_NE(t, nullptr);
        records.push_back(record(0x3000, 0, PSMCT32, {0, 0, 128, 64}, 1000));
        EXPECT_FALSE(cache->LoadTargetFromMemory(tex0Of(0x3000, 0, PSMCT32), {128, 64}, {128, 64},
                                                 false, false, true, {0, 0, 8, 8}, t, nullptr));
        EXPECT_TRUE(t->dirtyAreas.areas.empty());
        EXPECT_TRUE(t->ValidRectAbsent());
        EXPECT_FALSE(targetAlive(u));
        cache->RemoveTarget(t);
        records.clear();
    }
    // A display: the whole size dirty; true only with a clear record of the
    // last two draw numbers, which is used up.
    for (const bool withClear : {false, true}) {
        Target* t = bare(0x0, 10, PSMCT32, 640, 448);
        records.push_back(record(0x0, 10, PSMCT32, {0, 0, 640, 448}, 998, 3));
        records.push_back(record(0x0, 10, PSMCT32, {0, 0, 64, 64}, 999, withClear ? 3 : 0));
        EXPECT_EQ(cache->LoadTargetFromMemory(tex0Of(0x0, 10, PSMCT32), {640, 448}, {640, 448},
                                              true, false, true, {}, t, nullptr),
                  withClear);
        ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
        EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, {0, 0, 640, 448}));
        EXPECT_EQ(records.size(), withClear ? 1u : 2u);
        cache->RemoveTarget(t);
        records.clear();
    }
    // keepContents false and the draw covering the area: nothing to load.
    {
        Target* t = bare(0x0, 10, PSMCT32, 640, 448);
        records.push_back(record(0x0, 10, PSMCT32, {0, 0, 640, 448}, 1000));
        EXPECT_FALSE(cache->LoadTargetFromMemory(tex0Of(0x0, 10, PSMCT32), {640, 448}, {640, 224},
                                                 false, false, false, {0, 0, 640, 224}, t,
                                                 nullptr));
        EXPECT_TRUE(t->dirtyAreas.areas.empty());
        EXPECT_EQ(records.size(), 1u);
        cache->RemoveTarget(t);
        records.clear();
    }
    // A record covering the whole target grows the valid area and is used
    // up only when it ends exactly where the target does; dirty areas come
    // with a false result.
    for (const int bottom : {448, 480}) {
        Target* t = bare(0x0, 10, PSMCT32, 640, 448);
        records.push_back(record(0x0, 10, PSMCT32, {0, 0, 640, bottom}, 1000));
        EXPECT_FALSE(cache->LoadTargetFromMemory(tex0Of(0x0, 10, PSMCT32), {640, 448}, {640, 224},
                                                 false, false, true, {0, 0, 64, 64}, t, nullptr));
        EXPECT_TRUE(rectEq(t->validRect, {0, 0, 640, bottom})) << str(t->validRect);
        EXPECT_EQ(records.size(), bottom == 448 ? 0u : 1u);
        ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
        EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, {0, 0, 640, 448}));
        cache->RemoveTarget(t);
        records.clear();
    }
    // The 500-draw window: 500 below the newest still counts, 501 does not.
    for (const std::uint64_t age : {500u, 501u}) {
        Target* t = bare(0x0, 10, PSMCT32, 640, 448);
        records.push_back(record(0x0, 10, PSMCT32, {0, 64, 64, 96}, 1000 - age, 3));
        records.push_back(record(0x2000, 10, PSMCT32, {0, 0, 64, 32}, 1000));
        EXPECT_EQ(cache->LoadTargetFromMemory(tex0Of(0x0, 10, PSMCT32), {640, 448}, {640, 448},
                                              false, false, false, {0, 0, 64, 64}, t, nullptr),
                  age == 500);
        ASSERT_EQ(t->dirtyAreas.areas.size(), age == 500 ? 1u : 0u);
        if (age == 500) {
            EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, {0, 64, 64, 96}))
                << str(t->dirtyAreas.areas[0].rect);
        }
        cache->RemoveTarget(t);
        records.clear();
    }
}

TEST_F(PreloadTest, ADepthTargetReachedByFewerThan16BlocksIsLeftAlone) {
    Target* near = makeTarget(0x38, 1, PSMZ32, 64, 64, 1);
    ASSERT_NE(near, nullptr);
    GSTexture* tex = near->deviceTexture;
    Target* t = bare(0x0, 1, PSMZ32, 64, 64, 1);
    cache->LoadTargetFromMemory(tex0Of(0x0, 1, PSMZ32), {64, 64}, {64, 64}, false, false, true,
                                {0, 0, 64, 64}, t, nullptr);
    ASSERT_TRUE(targetAlive(near));
    EXPECT_EQ(near->Base(), 0x38u);
    EXPECT_TRUE(rectEq(near->validRect, {0, 0, 64, 64}));
    EXPECT_EQ(near->deviceTexture, tex);
}

TEST_F(PreloadTest, MakeDrawTargetReadsTheKnownAlphaFromTheNewestWrite) {
    struct Case {
        std::uint32_t psm;
        bool low, high;
    } cases[] = {{PSMCT32, true, true}, {PSMT4HL, true, false}, {PSMT4HH, false, true}};
    for (const Case& c : cases) {
        records.clear();
        // The buffer's last write, older records after which nothing is read.
        records.push_back(record(0x1000, 10, PSMCT32, {0, 0, 640, 448}, 10));
        records.push_back(record(0x1000, 10, c.psm, {0, 0, 64, 64}, 990));
        records.push_back(record(0x2000, 10, PSMCT32, {0, 0, 64, 64}, 995));
        Target* t =
            cache->MakeDrawTarget(tex0Of(0x1000, 10, PSMCT32), {640, 448}, {640, 448}, 1.0f, 0,
                                  true, 0xFF000000u, false, true, true, {0, 0, 64, 64}, nullptr);
        ASSERT_NE(t, nullptr);
        const bool same = GSPsmSameLayout(c.psm, PSMCT32);
        EXPECT_EQ(t->lowAlphaKnown, same ? c.low : true) << GSPsmName(c.psm);
        EXPECT_EQ(t->highAlphaKnown, same ? c.high : true) << GSPsmName(c.psm);
        cache->RemoveTarget(t);
    }
}

TEST_F(PreloadTest, CopyPageRunCopiesWholePagesInOneCall) {
    Target* s = makeTarget(0x0, 2, PSMCT32, 128, 32);
    Target* d = makeTarget(0x1000, 2, PSMCT32, 128, 64);
    ASSERT_NE(d, nullptr);
    fill(s->deviceTexture, 0x11000000u);
    static_cast<FakeGSTexture*>(d->deviceTexture)->MaterializeClear();
    device->calls.clear();
    cache->CopyPageRun(s, 2, 0, d, 2, 2, 0, 0);
    cache->CopyPageRun(s, 2, 0, d, 2, 2, 2, 0);
    std::vector<std::string> batches;
    for (const std::string& line : device->calls) {
        if (line.rfind("MultiStretchRects", 0) == 0) {
            batches.push_back(line);
        }
    }
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], "MultiStretchRects 0 shader=0");
    EXPECT_EQ(batches[1], "MultiStretchRects 2 shader=0");
    auto* st = static_cast<FakeGSTexture*>(s->deviceTexture);
    auto* dt = static_cast<FakeGSTexture*>(d->deviceTexture);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 128; ++x) {
            ASSERT_EQ(dt->Texel32(x, y + 32), st->Texel32(x, y)) << x << ", " << y;
        }
    }
}

} // namespace

namespace {

// ---- More edges of the write passes and the write-back ----

TEST_F(CoherenceTest, SmallDepthWritesAreTranslatedAndLargeOnesAddedDirectly) {
    // Valid only in its top four rows: the translation keeps the dirty area
    // inside them, a direct add keeps the write as it is.
    Target* z = makeTarget(0x0, 10, PSMZ32, 640, 448, 1);
    ASSERT_NE(z, nullptr);
    z->validRect = {0, 0, 640, 4};
    z->RecomputeLastBlock();
    cache->InvalidateWrittenArea(0x0, 10, PSMZ32, {0, 0, 32, 8}, true);
    ASSERT_TRUE(targetAlive(z));
    ASSERT_EQ(z->dirtyAreas.areas.size(), 1u) << "the write was lost";
    EXPECT_TRUE(rectEq(z->dirtyAreas.areas[0].rect, {0, 0, 32, 4}))
        << str(z->dirtyAreas.areas[0].rect);
    z->dirtyAreas.areas.clear();
    cache->InvalidateWrittenArea(0x0, 10, PSMZ32, {64, 0, 128, 32}, true);
    ASSERT_TRUE(targetAlive(z));
    ASSERT_EQ(z->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(z->dirtyAreas.areas[0].rect, {64, 0, 128, 32}))
        << str(z->dirtyAreas.areas[0].rect);
}

// A write at a whole page offset in the target's width lands on the pages
// it names, also where they continue on the target's next page row.
TEST_F(CoherenceTest, WritesPagesAfterATargetsBaseLandWhereTheirPixelsAre) {
    Target* t = makeTarget(0x0, 10, PSMCT32, 640, 64);
    ASSERT_NE(t, nullptr);
    struct Case {
        std::uint32_t bp, psm;
        GSVector4i r, expected;
    } cases[] = {
        // Nine pages on, the second page of the write is the target's tenth.
        {0x120, PSMCT24, {86, 21, 87, 23}, {22, 53, 23, 55}},
        {0x120, PSMT4HH, {60, 0, 70, 8}, {636, 0, 640, 8}},
        {0x020, PSMCT32, {0, 0, 64, 32}, {64, 0, 128, 32}},
    };
    for (const Case& c : cases) {
        t->dirtyAreas.areas.clear();
        cache->DirtyTargetFromWrite(c.bp, c.psm, 10, t, c.r);
        ASSERT_FALSE(t->dirtyAreas.areas.empty()) << GSPsmName(c.psm) << " " << str(c.r);
        GSVector4i got = t->dirtyAreas.areas[0].rect;
        for (const auto& a : t->dirtyAreas.areas) {
            got = {std::min(got.left, a.rect.left), std::min(got.top, a.rect.top),
                   std::max(got.right, a.rect.right), std::max(got.bottom, a.rect.bottom)};
        }
        if (c.psm == PSMT4HH) {
            // Two pieces: the end of page 9 and the start of page 10.
            ASSERT_EQ(t->dirtyAreas.areas.size(), 2u);
            EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, c.expected))
                << str(t->dirtyAreas.areas[0].rect);
            EXPECT_TRUE(rectEq(t->dirtyAreas.areas[1].rect, {0, 32, 6, 40}))
                << str(t->dirtyAreas.areas[1].rect);
            EXPECT_EQ(t->dirtyAreas.areas[0].channels, 8u);
        } else {
            EXPECT_TRUE(rectEq(got, c.expected)) << GSPsmName(c.psm) << " " << str(got);
        }
    }
}

TEST_F(CoherenceTest, ARangeStartingInsideATargetDirtiesItsRowsOrDropsIt) {
    // A clear of the second page row: that row becomes dirty, for the
    // channels written.
    Target* t = makeTarget(0x0, 10, PSMCT32, 640, 448);
    ASSERT_NE(t, nullptr);
    t->colourKnown = t->lowAlphaKnown = t->highAlphaKnown = true;
    cache->InvalidateTargetsInRange(0x140, 0x27F, PSMCT32, 10, 0xFF000000u, true);
    ASSERT_TRUE(targetAlive(t));
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, {0, 32, 640, 64}))
        << str(t->dirtyAreas.areas[0].rect);
    EXPECT_EQ(t->dirtyAreas.areas[0].channels, 7u);
    // Off by one page, while its dirty areas lie elsewhere: it goes.
    Target* u = makeTarget(0x1000, 10, PSMCT32, 640, 448);
    ASSERT_NE(u, nullptr);
    u->AddDirtyArea({0, 400, 64, 448}, PSMCT32, 10, 15, false);
    cache->InvalidateTargetsInRange(0x1020, 0x103F, PSMCT32, 10, 0, true);
    EXPECT_FALSE(targetAlive(u));
}

TEST_F(CoherenceTest, AWriteConvertingToNothingAddsNoDirtyArea) {
    Target* t = makeTarget(0x0, 10, PSMCT32, 640, 64);
    ASSERT_NE(t, nullptr);
    cache->DirtyTargetFromWrite(0x20, PSMCT32, 10, t, {8, 8, 8, 16});
    EXPECT_TRUE(t->dirtyAreas.areas.empty());
    // Past the target's last block, in another width.
    cache->DirtyTargetFromWrite(0x300, PSMCT16, 4, t, {0, 0, 64, 64});
    EXPECT_TRUE(t->dirtyAreas.areas.empty())
        << str(t->dirtyAreas.areas.empty() ? GSVector4i{} : t->dirtyAreas.areas[0].rect);
}

// A read from another base over a target whose dirty areas meet the drawn
// area: the drawn pixels still reach memory, and memory's newer ones stay.
TEST_F(WriteBackTest, AReadOverDirtyAreasFromAnotherBaseStillWritesTheDrawnPixels) {
    Target* t = drawnTarget();
    std::mt19937 rng(9);
    writePixels(0x400, 1, PSMCT32, {0, 0, 8, 8}, rng);
    cache->InvalidateWrittenArea(0x400, 1, PSMCT32, {0, 0, 8, 8}, true);
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    std::vector<std::uint32_t> written(64);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            written[static_cast<std::size_t>(y * 8 + x)] = memoryAt(x, y);
        }
    }
    // Block 0x408 lies inside the target's page.
    cache->WriteBackForRead(0x408, 1, PSMCT32, {0, 0, 8, 8}, false);
    cache->WriteBackForRead(0x400, 1, PSMCT32, {0, 0, 64, 32}, false);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const std::uint32_t expected =
                x < 8 && y < 8 ? written[static_cast<std::size_t>(y * 8 + x)] : pixel(x, y);
            ASSERT_EQ(memoryAt(x, y), expected) << x << ", " << y;
        }
    }
}

TEST_F(WriteBackTest, DownloadingEveryTargetWritesTheDrawnPixelsBesideDirtyAreas) {
    Target* t = drawnTarget();
    std::mt19937 rng(11);
    writePixels(0x400, 1, PSMCT32, {8, 8, 16, 16}, rng);
    cache->InvalidateWrittenArea(0x400, 1, PSMCT32, {8, 8, 16, 16}, true);
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    std::vector<std::uint32_t> written(64);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            written[static_cast<std::size_t>(y * 8 + x)] = memoryAt(8 + x, 8 + y);
        }
    }
    cache->DownloadAllTargets();
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const bool inWrite = x >= 8 && x < 16 && y >= 8 && y < 16;
            const std::uint32_t expected =
                inWrite ? written[static_cast<std::size_t>((y - 8) * 8 + x - 8)] : pixel(x, y);
            ASSERT_EQ(memoryAt(x, y), expected) << x << ", " << y;
        }
    }
}

TEST_F(WriteBackTest, TheDepthPassWritesDepthBackAndTreatsAWidePsmz16AsPsmz32) {
    Target* z = drawnTarget(0x800, PSMZ32, 1);
    ASSERT_NE(z, nullptr);
    cache->WriteBackForRead(0x800, 1, PSMZ32, {0, 0, 64, 32}, false);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(GSPsmTable[PSMZ32].ReadPixel(mem(), x, y, 0x800, 1), pixel(x, y))
                << x << ", " << y;
        }
    }
    EXPECT_TRUE(rectEmpty(z->drawnRect));

    Target* z16 = makeTarget(0x1000, 1, PSMZ16, 64, 64, 1);
    ASSERT_NE(z16, nullptr);
    Target* plain16 = makeTarget(0x2000, 1, PSMZ16, 64, 64, 1);
    ASSERT_NE(plain16, nullptr);
    z16->formatFlag = true;
    cache->WriteBackForRead(0x1000, 1, PSMZ16, {0, 0, 8, 8}, false);
    EXPECT_EQ(z16->Psm(), static_cast<std::uint32_t>(PSMZ32));
    EXPECT_EQ(plain16->Psm(), static_cast<std::uint32_t>(PSMZ16));
}

// ---- Texture replacement under sources ----

TEST_F(PreloadTest, SourcesShowingATargetFollowItsNewTexture) {
    Target* t = makeTarget(0x0, 1, PSMCT32, 64, 32);
    ASSERT_NE(t, nullptr);
    Source* s = sourceOf(t, true);
    ASSERT_TRUE(t->ResizeTexture(64, 64, true, false, nullptr, false));
    EXPECT_EQ(s->deviceTexture, t->deviceTexture);
    t->alphaMaxSeen = 128;
    t->validRect = {0, 0, 64, 64};
    GSTexture* before = t->deviceTexture;
    t->ApplyRTACorrection();
    ASSERT_NE(t->deviceTexture, before);
    EXPECT_EQ(s->deviceTexture, t->deviceTexture);
    CheckOwnership();
}

TEST_F(PreloadTest, OverlapsFromTheBaseOrFromTheValidStart) {
    // Valid from the second page row of a 10-page-wide target at 0x100.
    Target* t = makeTarget(0x100, 10, PSMCT32, 640, 64);
    ASSERT_NE(t, nullptr);
    t->validRect = {0, 32, 640, 64};
    struct Case {
        std::uint32_t base;
        GSVector4i r;
        bool overlaps, fromValid;
    } cases[] = {
        {0x100, {0, 0, 64, 32}, true, false},  // the first page, before the valid area
        {0x240, {0, 0, 64, 32}, true, true},   // the first page of the second row
        {0x380, {0, 0, 64, 32}, false, false}, // after the target
        {0xE0, {0, 0, 64, 32}, false, false},  // the page before it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t->Overlaps(c.base, 1, PSMCT32, c.r), c.overlaps) << std::hex << c.base;
        EXPECT_EQ(t->OverlapsFromValidStart(c.base, 1, PSMCT32, c.r), c.fromValid)
            << std::hex << c.base;
    }
    // A target wrapping past the end of memory, valid from after the wrap.
    Target* w = makeTarget(0x3F60, 10, PSMCT32, 640, 64);
    ASSERT_NE(w, nullptr);
    w->validRect = {0, 32, 640, 64};
    EXPECT_TRUE(w->Overlaps(0x3F60, 1, PSMCT32, {0, 0, 64, 32}));
    EXPECT_FALSE(w->OverlapsFromValidStart(0x3F60, 1, PSMCT32, {0, 0, 64, 32}));
    EXPECT_TRUE(w->OverlapsFromValidStart(0x0A0, 1, PSMCT32, {0, 0, 64, 32}));
}

} // namespace

namespace {

// A target running past the last block holds blocks 0 on too: a write
// there dirties the pixels it lands on.
TEST_F(CoherenceTest, AWriteIntoTheWrappedPartOfATargetDirtiesIt) {
    Target* t = makeTarget(0x3E00, 10, PSMCT32, 640, 64);
    ASSERT_NE(t, nullptr);
    ASSERT_GT(t->UnwrappedLastBlock(), 0x4000u);
    // 0x40 is 0x4040 past the end: page 18 of the target.
    cache->InvalidateWrittenArea(0x40, 10, PSMCT32, {0, 0, 64, 32}, true);
    ASSERT_TRUE(targetAlive(t));
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    EXPECT_TRUE(rectEq(t->dirtyAreas.areas[0].rect, {512, 32, 576, 64}))
        << str(t->dirtyAreas.areas[0].rect);
    // Past the target's end after the wrap: nothing.
    t->dirtyAreas.areas.clear();
    cache->InvalidateWrittenArea(0x100, 10, PSMCT32, {0, 0, 64, 32}, true);
    EXPECT_TRUE(t->dirtyAreas.areas.empty());
}

} // namespace

namespace {

// ---- The walk with targets ----

// Local memory as the game sees it, kept by the storage rules alone: each
// format's unit address (from the address tables) names a word, halfword,
// byte or nibble, and the partial formats keep the bits they do not own.
class MemoryModel {
public:
    MemoryModel() : bytes_(GSLocalMemory::kMemorySize) {}
    void CopyFrom(const std::uint8_t* data) { std::memcpy(bytes_.data(), data, bytes_.size()); }

    void Write(std::uint32_t psm, int x, int y, std::uint32_t v, std::uint32_t bp,
               std::uint32_t bw) {
        const std::uint32_t a = GSPsmTable[psm].PixelAddress(x, y, bp, bw);
        switch (psm) {
        case PSMCT32:
        case PSMZ32:
            word(a) = v;
            break;
        case PSMCT24:
        case PSMZ24:
            word(a) = (word(a) & 0xFF000000u) | (v & 0xFFFFFFu);
            break;
        case PSMCT16:
        case PSMCT16S:
        case PSMZ16:
        case PSMZ16S:
            half(a) = static_cast<std::uint16_t>(v);
            break;
        case PSMT8:
            bytes_[a % bytes_.size()] = static_cast<std::uint8_t>(v);
            break;
        case PSMT4: {
            std::uint8_t& b = bytes_[(a / 2) % bytes_.size()];
            b = (a & 1) != 0 ? static_cast<std::uint8_t>((b & 0x0F) | (v & 0xF) << 4)
                             : static_cast<std::uint8_t>((b & 0xF0) | (v & 0xF));
            break;
        }
        case PSMT8H:
            word(a) = (word(a) & 0x00FFFFFFu) | v << 24;
            break;
        case PSMT4HL:
            word(a) = (word(a) & 0xF0FFFFFFu) | (v & 0xF) << 24;
            break;
        case PSMT4HH:
            word(a) = (word(a) & 0x0FFFFFFFu) | (v & 0xF) << 28;
            break;
        default:
            FAIL() << "no model for format " << psm;
        }
    }

    std::uint32_t Read(std::uint32_t psm, int x, int y, std::uint32_t bp, std::uint32_t bw) {
        const std::uint32_t a = GSPsmTable[psm].PixelAddress(x, y, bp, bw);
        switch (psm) {
        case PSMCT32:
        case PSMZ32:
            return word(a);
        case PSMCT24:
        case PSMZ24:
            return word(a) & 0xFFFFFFu;
        case PSMCT16:
        case PSMCT16S:
        case PSMZ16:
        case PSMZ16S:
            return half(a);
        case PSMT8:
            return bytes_[a % bytes_.size()];
        case PSMT4:
            return (bytes_[(a / 2) % bytes_.size()] >> ((a & 1) * 4)) & 0xF;
        case PSMT8H:
            return word(a) >> 24;
        case PSMT4HL:
            return (word(a) >> 24) & 0xF;
        case PSMT4HH:
            return word(a) >> 28;
        default:
            return 0;
        }
    }

private:
    std::uint32_t& word(std::uint32_t a) {
        return *reinterpret_cast<std::uint32_t*>(bytes_.data() +
                                                 (static_cast<std::size_t>(a) * 4) % bytes_.size());
    }
    std::uint16_t& half(std::uint32_t a) {
        return *reinterpret_cast<std::uint16_t*>(bytes_.data() +
                                                 (static_cast<std::size_t>(a) * 2) % bytes_.size());
    }
    std::vector<std::uint8_t> bytes_;
};

// Local memory as the game sees it, beside the real one: host writes go to
// both, draws go to a target's texture and to the model, and every read of
// local memory, after the cache has written its targets back over it, must
// equal the model. Targets sit in slots that do not share memory (one wraps
// past the last block); writes, reads and sources go anywhere, and where
// they meet a target they start at its base, in its width and format.
class WalkTest : public PreloadTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    static constexpr std::uint32_t kSlots[] = {0x2000, 0x2400, 0x2800, 0x3E00};

    struct Slot {
        Target* t = nullptr;
    };

    // The texel a target's texture holds for a pixel value of its format.
    static std::uint32_t texelOf(std::uint32_t psm, std::uint32_t v) {
        if (GSPsmTable[psm].transferBitsPerPixel == 16) {
            return ((v & 0x1F) << 3) | (((v >> 5) & 0x1F) << 11) | (((v >> 10) & 0x1F) << 19) |
                   (((v >> 15) & 1) << 31);
        }
        return v;
    }

    void draw(Target* t, const GSVector4i& r, std::mt19937& rng) {
        // Before a draw the target takes in what memory holds newer.
        t->UploadDirtyAreas(false);
        // The pixels below are written as they are, not alpha-rescaled.
        t->ApplyRTADecorrection();
        auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
        tex->MaterializeClear();
        const int s = static_cast<int>(t->upscale);
        const std::uint32_t psm = t->Psm();
        const std::uint32_t mask =
            GSPsmTable[psm].transferBitsPerPixel == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                const std::uint32_t v = static_cast<std::uint32_t>(rng()) & mask;
                model.Write(psm, x, y, v, t->Base(), t->Width());
                const std::uint32_t texel = texelOf(psm, v);
                for (int dy = 0; dy < s; ++dy) {
                    std::memcpy(tex->Level(0).data() +
                                    static_cast<std::size_t>(y * s + dy) * tex->LevelPitch(0) +
                                    static_cast<std::size_t>(x * s) * 4,
                                &texel, 4);
                    for (int dx = 1; dx < s; ++dx) {
                        std::memcpy(tex->Level(0).data() +
                                        static_cast<std::size_t>(y * s + dy) * tex->LevelPitch(0) +
                                        static_cast<std::size_t>(x * s + dx) * 4,
                                    &texel, 4);
                    }
                }
            }
        }
        tex->SetState(GSTexture::State::Written);
        t->MarkDrawnRect(r, true);
        t->UpdateKnownChannels(psm, 0);
        // The draw makes the sources over the drawn memory stale.
        cache->InvalidateWrittenArea(t->Base(), t->Width(), psm, r, false);
    }

    std::string compareRead(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                            const GSVector4i& r) {
        const GSPsmInfo& f = GSPsmTable[psm];
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                const std::uint32_t got = f.ReadPixel(mem(), x, y, bp, bw);
                const std::uint32_t want = model.Read(psm, x, y, bp, bw);
                if (got != want) {
                    char text[128];
                    std::snprintf(text, sizeof(text), "pixel (%d, %d): %08x, model %08x", x, y, got,
                                  want);
                    return text;
                }
            }
        }
        return {};
    }

    std::string compareSource(Source* s) {
        const GIFRegTEX0 tex0 = s->regTex0;
        const GSVector4i rect = SourceLevelRect(tex0, {});
        auto* tex = static_cast<FakeGSTexture*>(s->deviceTexture);
        for (int y = rect.top; y < rect.bottom; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                const std::uint32_t got = tex->Texel32(x, y);
                const std::uint32_t want =
                    GSPsmTable[s->Psm()].ReadTexel(mem(), x, y, tex0, s->regTexa);
                if (got != want) {
                    char text[128];
                    std::snprintf(text, sizeof(text), "texel (%d, %d): %08x, model %08x", x, y, got,
                                  want);
                    return text;
                }
            }
        }
        return {};
    }

    // Pixel by pixel, what a target holds where memory has nothing newer
    // (its valid rectangle outside its dirty areas) must be memory: a write
    // the cache does not see leaves the target showing older pixels to the
    // draws that read it.
    std::string compareTarget(const Target* t) {
        std::vector<GSVector4i> dirty;
        const GSVector4i size{0, 0, t->nativeSize.x, t->nativeSize.y};
        for (std::size_t i = 0; i < t->dirtyAreas.areas.size(); ++i) {
            dirty.push_back(t->dirtyAreas.ScaledRectClamped(i, t->regTex0, size, true));
        }
        auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
        const int s = static_cast<int>(t->upscale);
        const std::uint32_t psm = t->Psm();
        const std::uint32_t stored = psm == PSMCT24 ? 0xFFFFFFu : 0xFFFFFFFFu;
        const GSVector4i v = t->validRect;
        for (int y = v.top; y < std::min(v.bottom, size.bottom); ++y) {
            for (int x = v.left; x < std::min(v.right, size.right); ++x) {
                const bool newer =
                    std::any_of(dirty.begin(), dirty.end(), [&](const GSVector4i& d) {
                        return x >= d.left && x < d.right && y >= d.top && y < d.bottom;
                    });
                if (newer) {
                    continue;
                }
                std::uint32_t got;
                std::memcpy(&got,
                            tex->Level(0).data() +
                                static_cast<std::size_t>(y * s) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x * s) * 4,
                            4);
                const std::uint32_t want =
                    texelOf(psm, model.Read(psm, x, y, t->Base(), t->Width()));
                if ((got & stored) != (want & stored)) {
                    char text[128];
                    std::snprintf(text, sizeof(text), "pixel (%d, %d): %08x, model %08x", x, y, got,
                                  want);
                    return text;
                }
            }
        }
        return {};
    }

    // The format of reads and writes over a target: its own. (A PSMT4HL or
    // PSMT4HH write leaves a dirty area for all of alpha, whose upload also
    // brings back from memory the other half of alpha, older than a draw
    // there.)
    static std::uint32_t pixelLayoutMate(std::uint32_t psm) { return psm; }

    // Moves a layout over a target onto a page of it, in its width and in a
    // format storing pixels where it does; false when it then meets another.
    bool mateLayout(std::uint32_t& bp, std::uint32_t& bw, std::uint32_t& psm, const GSVector4i& r,
                    bool atBase = false) {
        const Target* over = touchedTarget(bp, bw, psm, r);
        if (over == nullptr) {
            return true;
        }
        bp = atBase ? over->Base() : bp & ~31u;
        psm = pixelLayoutMate(over->Psm());
        bw = std::max(over->Width(), 1u);
        if (r.right > static_cast<int>(bw) * 64) {
            return false;
        }
        for (auto& list : cache->targetLists) {
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                if (list.Value(i) != over && list.Value(i)->Overlaps(bp, bw, psm, r)) {
                    return false;
                }
            }
        }
        return true;
    }

    const Target* touchedTarget(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                const GSVector4i& r) {
        for (auto& list : cache->targetLists) {
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                if (list.Value(i)->Overlaps(bp, bw, psm, r)) {
                    return list.Value(i);
                }
            }
        }
        return nullptr;
    }

    void walk(std::uint32_t seed, int steps, float upscale) {
        // Colour targets of 32-bit storage: the CPU device downloads into
        // 32-bit textures only, so 16-bit targets cannot be written back
        // here; depth targets have tests of their own.
        const std::uint32_t colour[] = {PSMCT32, PSMCT24};
        const std::uint32_t psms[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMZ32,  PSMZ24,
                                      PSMZ16,  PSMT8,   PSMT4,   PSMT8H,   PSMT4HL, PSMT4HH};
        const std::uint32_t widths[] = {1, 5, 10};
        std::mt19937 rng(seed);
        GSConfig.texturePreloading = seed % 2 == 0 ? 0 : 2;
        Slot slots[std::size(kSlots)];
        std::vector<Source*> live;
        auto randomLayout = [&](std::uint32_t& bp, std::uint32_t& bw, std::uint32_t& psm,
                                GSVector4i& r) {
            psm = psms[rng() % std::size(psms)];
            bw = widths[rng() % 3] * (GSPsmTable[psm].bitsPerPixel < 16 ? 2 : 1);
            // Over the targets, at the end of memory, or low.
            switch (rng() % 3) {
            case 0:
                bp = kSlots[rng() % std::size(kSlots)] + (rng() % 24) * 32;
                break;
            case 1:
                bp = 0x3F00 + rng() % 256;
                break;
            default:
                bp = rng() % 0x800;
                break;
            }
            bp &= 0x3FFF;
            // Inside the buffer's width, as transfers are.
            const int bufferWidth = static_cast<int>(bw) * 64;
            const int x =
                static_cast<int>(rng() % static_cast<std::uint32_t>(std::min(96, bufferWidth)));
            const int y = static_cast<int>(rng() % 96);
            r = {x, y, std::min(bufferWidth, x + 1 + static_cast<int>(rng() % 48)),
                 y + 1 + static_cast<int>(rng() % 48)};
        };
        for (int step = 0; step < steps; ++step) {
            for (Slot& slot : slots) {
                if (slot.t != nullptr && !targetAlive(slot.t)) {
                    slot.t = nullptr;
                }
            }
            const int kind = static_cast<int>(rng() % 10);
            std::string what;
            if (kind < 3) {
                // A host write.
                std::uint32_t bp, bw, psm;
                GSVector4i r;
                randomLayout(bp, bw, psm, r);
                // Over a target, writes start on a page, keep its width and
                // store pixels where it does: the translation of other
                // writes into a target works in whole blocks or pages, so it
                // also marks pixels of the target the write did not touch.
                if (!mateLayout(bp, bw, psm, r, true)) {
                    continue;
                }
                if (touchedTarget(bp, bw, psm, r) != nullptr) {
                    // Whole blocks: the cache compares dirty areas widened
                    // to blocks with what is drawn.
                    const int bx = static_cast<int>(GSPsmTable[psm].blockSize[0]);
                    const int by = static_cast<int>(GSPsmTable[psm].blockSize[1]);
                    r = {r.left / bx * bx, r.top / by * by,
                         std::min(static_cast<int>(bw) * 64, (r.right + bx - 1) / bx * bx),
                         (r.bottom + by - 1) / by * by};
                }
                for (int y = r.top; y < r.bottom; ++y) {
                    for (int x = r.left; x < r.right; ++x) {
                        const auto v = static_cast<std::uint32_t>(rng());
                        GSPsmTable[psm].WritePixel(mem(), x, y, v, bp, bw);
                        model.Write(psm, x, y, v, bp, bw);
                    }
                }
                cache->InvalidateWrittenArea(bp, bw, psm, r, true);
                what = "write";
            } else if (kind < 6) {
                // A draw into a target, made first when its slot is free.
                Slot& slot = slots[rng() % std::size(slots)];
                if (slot.t == nullptr) {
                    const std::uint32_t psm = colour[rng() % std::size(colour)];
                    const std::uint32_t bw = widths[rng() % 3];
                    const int w = static_cast<int>(bw) * 64;
                    const int h = 32 * (1 + static_cast<int>(rng() % 3));
                    const std::uint32_t base = kSlots[&slot - slots];
                    slot.t =
                        cache->MakeDrawTarget(tex0Of(base, bw, psm), {w, h}, {w, h}, upscale, 0,
                                              true, 0, false, true, true, {0, 0, w, h}, nullptr);
                    ASSERT_NE(slot.t, nullptr);
                }
                Target* t = slot.t;
                const int x = static_cast<int>(rng() % static_cast<std::uint32_t>(t->nativeSize.x));
                const int y = static_cast<int>(rng() % static_cast<std::uint32_t>(t->nativeSize.y));
                const GSVector4i r{x, y,
                                   std::min(t->nativeSize.x, x + 1 + static_cast<int>(rng() % 40)),
                                   std::min(t->nativeSize.y, y + 1 + static_cast<int>(rng() % 40))};
                draw(t, r, rng);
                what = "draw";
            } else if (kind < 8) {
                // A read of local memory by the host; over a target from its
                // base, in a format storing its pixels where the target does
                // (a read from a page inside the target is translated into
                // it by whole blocks, not always onto the read's pixels).
                std::uint32_t bp, bw, psm;
                GSVector4i r;
                randomLayout(bp, bw, psm, r);
                if (!mateLayout(bp, bw, psm, r, true)) {
                    continue;
                }
                cache->WriteBackForRead(bp, bw, psm, r, false);
                ++readsChecked;
                const std::string diff = compareRead(bp, bw, psm, r);
                ASSERT_TRUE(diff.empty()) << "seed " << seed << " step " << step << " read "
                                          << GSPsmName(psm) << " at " << std::hex << bp << " width "
                                          << std::dec << bw << " " << str(r) << ": " << diff;
                what = "read";
            } else {
                // A texture lookup: a new source now and then, else a live
                // one brought up to date.
                if (live.empty() || rng() % 4 == 0) {
                    const std::uint32_t psm = psms[rng() % std::size(psms)];
                    const std::uint32_t bw =
                        widths[rng() % 3] * (GSPsmTable[psm].bitsPerPixel < 16 ? 2 : 1);
                    std::uint32_t base = 0;
                    switch (rng() % 3) {
                    case 0:
                        base = kSlots[rng() % std::size(kSlots)] + (rng() % 16) * 32;
                        break;
                    case 1:
                        base = 0x3F00 + (rng() % 8) * 32;
                        break;
                    default:
                        base = (rng() % 64) * 32;
                        break;
                    }
                    std::uint32_t sbw = bw;
                    std::uint32_t spsm = psm;
                    std::uint32_t sbase = base & 0x3FFF;
                    const GIFRegTEX0 probe = tex0Of(sbase, bw, psm, 4 + rng() % 3, 4 + rng() % 3);
                    GSVector4i sr = SourceLevelRect(probe, {});
                    if (!mateLayout(sbase, sbw, spsm, sr, true)) {
                        continue;
                    }
                    live.push_back(makeSource(tex0Of(sbase, sbw, spsm, probe.TW, probe.TH)));
                }
                Source* s = live[rng() % live.size()];
                const GSVector4i r = SourceLevelRect(s->regTex0, {});
                // The lookup reads targets back before it takes texels
                // from memory.
                cache->WriteBackForRead(s->Base(), s->Width(), s->Psm(), r, false);
                ++readsChecked;
                if (alive(s)) {
                    s->UploadFromLocalMemory(r, 0);
                    std::string diff = compareRead(s->Base(), s->Width(), s->Psm(), r);
                    if (diff.empty()) {
                        diff = compareSource(s);
                    }
                    ASSERT_TRUE(diff.empty())
                        << "seed " << seed << " step " << step << " source " << GSPsmName(s->Psm())
                        << " at " << std::hex << s->Base() << ": " << diff;
                }
                what = "lookup";
            }
            live.erase(
                std::remove_if(live.begin(), live.end(), [&](Source* s) { return !alive(s); }),
                live.end());
            if (step % 16 == 0) {
                for (const Slot& slot : slots) {
                    if (slot.t != nullptr && targetAlive(slot.t)) {
                        const std::string diff = compareTarget(slot.t);
                        ASSERT_TRUE(diff.empty())
                            << "seed " << seed << " step " << step << " after a " << what
                            << ": target " << GSPsmName(slot.t->Psm()) << " at " << std::hex
                            << slot.t->Base() << ": " << diff;
                    }
                }
                CheckCounters();
                ASSERT_FALSE(HasFailure())
                    << "seed " << seed << " step " << step << " after a " << what;
            }
        }
        // Everything the cache holds, written back, is the model.
        cache->DownloadAllTargets();
        cache->ClearAll(true, true, false);
    }

    void SetUp() override {
        PreloadTest::SetUp();
        model.CopyFrom(mem().data());
    }

    MemoryModel model;
    int readsChecked = 0;
};

// 100,000 steps in all: fifty seeds of 2,000 steps, ten seeds a case, so
// that a run takes the five cases side by side (one case of all fifty took
// 346 s under tsan and ran past its 600 s timeout on a loaded machine).
TEST_P(WalkTest, DrawsWritesReadsAndLookupsAgreeWithTheModel) {
    const std::uint32_t first = GetParam() * 10 + 1;
    for (std::uint32_t seed = first; seed < first + 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        walk(seed, 2000, seed % 3 == 0 ? 2.0f : 1.0f);
        if (HasFatalFailure()) {
            return;
        }
    }
    RecordProperty("reads_compared", readsChecked);
    EXPECT_GT(readsChecked, 6000);
}

INSTANTIATE_TEST_SUITE_P(TenSeeds, WalkTest, ::testing::Range<std::uint32_t>(0, 5));

} // namespace
