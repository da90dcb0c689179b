// The hardware texture cache on the CPU device: its lists and aging, target
// creation and lookup, rectangle translation against a block-by-block
// oracle, dirty-area uploads against local memory's readers, and the alpha
// correction. After every test the cache's counters must equal the bytes
// the device still lends, by owner.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "AssertionsInternal.h"
#include "fake_gs_device.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"
#include "texture_cache_fixture.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;
using vxtest::FakeGSTexture;
using Target = GSTextureCache::Target;
using Source = GSTextureCache::Source;

// Bases count blocks of 256 bytes and widths count 64 pixels, as the GS does, so 32 blocks make a
// page and 0x100 is page 8. `tw` and `th` are exponents: 6 and 5 describe a 64x32 texture, and the
// default 0 a side of one texel.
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

// Stands in for the assertion's message box. Answering Ignore lets the failed assertion return to
// its caller, which is the only way to reach the code that runs after it.
orvex_assert_detail::Choice ignoreBox(const char*) {
    return orvex_assert_detail::Choice::Ignore;
}

// Log lines of error level, for the tests of failure messages.
std::vector<std::string>* g_errors = nullptr;
// Does nothing while g_errors is null, so the hook can stay installed outside a collecting test.
// The text is copied into a string because the view need not outlive the call. The comparison also
// lets warnings through, as their level equals the bound.
void collectLog(int level, int, std::string_view text) {
    if (g_errors != nullptr && level <= kLogLevelWarning) {
        g_errors->emplace_back(text);
    }
}

// Tests reach into the cache's own lists, maps and counters instead of going through draws. The
// helpers therefore have to leave the bookkeeping as the cache would, counters included, because
// CheckInvariants recounts everything from the records, both at the end and between the rows of
// some tests.
class TextureCacheTest : public vxtest::TextureCacheFixture {
protected:
    // The hook through which the fixture's end-of-test check gets this class's recount, so a test
    // needs no call of its own unless it wants the state verified midway.
    void CheckAtEnd() override { CheckInvariants(); }

    // The counters equal the bytes of the textures each owner holds; every
    // texture the device lent is held by exactly one record; the page map
    // holds every source in exactly the pages of its walk.
    void CheckInvariants() {
        // Counts holders per texture instead of keeping a set, so that a texture claimed by two
        // records shows up as 2 and not as a plain hit.
        std::unordered_map<const GSTexture*, int> owners;
        std::uint64_t targetBytes = 0;
        std::uint64_t sourceBytes = 0;
        std::uint64_t hashBytes = 0;
        std::uint64_t replacementBytes = 0;
        for (auto& list : cache->targetLists) {
            // Index 0 is the list's end mark and holds no element, which is why walks start at
            // Front() and stop at 0. An empty list gives 0 at once.
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                const Target* t = list.Value(i);
                if (t->deviceTexture != nullptr) {
                    targetBytes += GSTextureCacheMemorySize(t->deviceTexture);
                    ++owners[t->deviceTexture];
                }
            }
        }
        for (const Source* s : cache->sources.allSources) {
            // A shared texture belongs to its target and a hash-backed one to its cache record,
            // and both are counted there. Counting them here too would report a double holder.
            // What is left is a texture of the source's own; if it was made from a target, its
            // bytes go to the target counter, not the source counter.
            if (s->deviceTexture != nullptr && !s->textureShared && s->hashEntry == nullptr) {
                (s->originTarget != nullptr ? targetBytes : sourceBytes) +=
                    GSTextureCacheMemorySize(s->deviceTexture);
                ++owners[s->deviceTexture];
            }
        }
        // Palettes have no counter of their own: the bytes of their textures are part of
        // sourceMemory. A palette without a texture adds nothing.
        for (const auto& map : cache->paletteMaps) {
            for (const auto& [key, palette] : map) {
                if (palette->paletteTexture != nullptr) {
                    sourceBytes += GSTextureCacheMemorySize(palette->paletteTexture);
                    ++owners[palette->paletteTexture];
                }
            }
        }
        // A record's texture counts once however many sources show it. The flag on the record
        // decides between the two counters, so it must still have the value it had when the bytes
        // were added.
        for (const auto& [key, record] : cache->hashCache) {
            (record.countsAsReplacement ? replacementBytes : hashBytes) +=
                GSTextureCacheMemorySize(record.texture);
            ++owners[record.texture];
        }
        // The depth copy is a lent texture with a holder, but its bytes are in none of the four
        // counters, so only the owner map hears of it.
        if (cache->depthCopyTexture != nullptr) {
            ++owners[cache->depthCopyTexture];
        }
        for (GSTexture* held : heldByTest) {
            ++owners[held];
        }
        EXPECT_EQ(cache->targetMemory, targetBytes);
        EXPECT_EQ(cache->sourceMemory, sourceBytes);
        EXPECT_EQ(cache->hashCacheMemory, hashBytes);
        EXPECT_EQ(cache->replacementMemory, replacementBytes);
        // Equal sizes and a holder for each lent texture together make the two sets the same. The
        // size check alone would catch a record still pointing at a texture already returned,
        // which the loop over the lent ones cannot see.
        const std::vector<FakeGSTexture*> lent = device->LentTextures();
        EXPECT_EQ(lent.size(), owners.size());
        for (FakeGSTexture* t : lent) {
            const auto it = owners.find(t);
            ASSERT_NE(it, owners.end()) << "a lent texture nobody holds";
            EXPECT_EQ(it->second, 1) << "a texture held twice";
        }
        EXPECT_FALSE(device->PoolHasDuplicates()) << "a texture returned twice";
        // 512 pages of 8 KiB are the whole 4 MiB of GS memory. This direction finds list entries
        // left behind by a source that was removed; the next loop finds entries that were not made
        // or were made too often.
        for (int page = 0; page < 512; ++page) {
            const auto& list = cache->sources.pageLists[page];
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                EXPECT_EQ(cache->sources.allSources.count(list.Value(i)), 1u);
            }
        }
        for (const Source* s : cache->sources.allSources) {
            // Visits are counted, not just marked, so the page lists must hold the source exactly
            // as often as its walk names the page. A source entered twice in a page would be left
            // there once by a removal that follows the same walk.
            std::vector<int> expected(512, 0);
            GSTextureCache::SourcePageMap::WalkPages(s->pageWalk,
                                                     [&](std::uint32_t p) { ++expected[p]; });
            for (int page = 0; page < 512; ++page) {
                int n = 0;
                const auto& list = cache->sources.pageLists[page];
                for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                    n += list.Value(i) == s ? 1 : 0;
                }
                EXPECT_EQ(n, expected[page]) << "page " << page;
            }
        }
    }

    // A source of its own texture entered for a rectangle of its layout.
    Source* AddSource(GIFRegTEX0 tex0, const GSVector4i& rect, bool texture = true) {
        // The device texture is 8x8 whatever size TEX0 names, so tests of size limits need no
        // large allocations. The source belongs to the cache after Add. With `texture` false the
        // caller has to supply a shared texture or a hash entry itself.
        auto* s = new Source(tex0, GIFRegTEXA{});
        if (texture) {
            s->deviceTexture =
                device->CreateSampledTexture(8, 8, 1, GSTexture::Format::Rgba8, true);
            // The texture was created here and not by a lookup, so the counter is raised by hand.
            // Without this CheckInvariants would count more bytes than sourceMemory holds.
            cache->sourceMemory += GSTextureCacheMemorySize(s->deviceTexture);
        }
        const auto psm = static_cast<std::uint32_t>(tex0.PSM);
        cache->sources.Add(s,
                           GSPsmTable[psm].Bind(static_cast<std::uint32_t>(tex0.TBP0),
                                                static_cast<std::uint32_t>(tex0.TBW), psm),
                           rect);
        return s;
    }

    // Only textureHash sets one key apart from another here, so each call on a filled cache needs
    // a new hash. With a repeated one emplace would insert nothing, and the new texture would be
    // lent and counted without a record holding it.
    GSTextureCache::HashCacheMap::iterator AddHashEntry(std::uint64_t hash,
                                                        bool replacement = false) {
        GSTextureCache::HashCacheKey key;
        key.textureHash = hash;
        GSTextureCache::HashCacheRecord record;
        record.texture = device->CreateSampledTexture(4, 4, 1, GSTexture::Format::Rgba8, true);
        // The record's flag and the counter raised below are chosen by the same argument; they
        // have to agree, because the recount sorts the bytes by the flag.
        record.countsAsReplacement = replacement;
        (replacement ? cache->replacementMemory : cache->hashCacheMemory) +=
            GSTextureCacheMemorySize(record.texture);
        return cache->hashCache.emplace(key, record).first;
    }

    // A source that shows a hash-cache entry's texture.
    Source* AddSourceShowing(GSTextureCache::HashCacheMap::iterator entry) {
        // The source gets no texture of its own and points at the map's element instead. The
        // reference count must rise with it: it is what keeps the entry from aging, and removing
        // the source lowers it again.
        Source* s = AddSource(tex0Of(0, 1, PSMCT32, 3, 3), {0, 0, 8, 8}, false);
        s->hashEntry = &*entry;
        ++entry->second.refCount;
        return s;
    }

    // Takes the size in native pixels and marks all of it valid, so lookups and overlap checks see
    // the whole buffer as the target's. The upscale changes only the texture. The cache's list
    // owns the result, and the newest target stands at the front.
    Target* MakeTarget(std::uint32_t base, std::uint32_t bw, std::uint32_t psm, int w, int h,
                       int kind, float upscale = 1.0f) {
        Target* t = Target::Allocate(tex0Of(base, bw, psm), w, h, upscale, kind, true);
        EXPECT_NE(t, nullptr);
        // EXPECT_NE records a failure but goes on, so the null case still needs its own guard.
        if (t != nullptr) {
            t->GrowValidRect({0, 0, w, h}, false);
        }
        return t;
    }

    static int Count(const FastList<Target*>& list) { return list.Size(); }

    // rfind with position 0 can match only at the very start, so "StretchRect" does not count the
    // "MultiStretchRects" lines. Tests clear device->calls just before the step they measure;
    // otherwise calls from the set-up would be counted too.
    int CallsStartingWith(const std::string& prefix) const {
        return static_cast<int>(
            std::count_if(device->calls.begin(), device->calls.end(),
                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    // Writes a rectangle of `psm` pixels through the format's image writer.
    void WriteRect(std::uint32_t base, std::uint32_t bw, std::uint32_t psm, const GSVector4i& r,
                   std::uint32_t seed) {
        // The transfer size can differ from the storage size: a PSMCT24 pixel is sent as 3 bytes.
        // A 112x48 rectangle takes 16128 bytes there, 21504 at 32 bits and 10752 at 16 bits.
        const std::uint32_t bits = GSPsmTable[psm].transferBitsPerPixel;
        const std::size_t bytes = static_cast<std::size_t>(r.width()) * r.height() * bits / 8;
        std::vector<std::uint8_t> data(bytes);
        // A fixed seed makes the bytes the same in each run, so a failing texel can be reproduced.
        std::mt19937 rng(seed);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        GIFRegBITBLTBUF blt;
        blt.DBP = base;
        blt.DBW = bw;
        blt.DPSM = psm;
        // The transfer starts at the rectangle's corner inside the buffer, so pixels outside the
        // rectangle keep what memory held before.
        GIFRegTRXPOS pos;
        pos.DSAX = static_cast<std::uint32_t>(r.left);
        pos.DSAY = static_cast<std::uint32_t>(r.top);
        GIFRegTRXREG reg;
        reg.RRW = static_cast<std::uint32_t>(r.width());
        reg.RRH = static_cast<std::uint32_t>(r.height());
        int tx = r.left;
        int ty = r.top;
        GSPsmTable[psm].WriteImage(state->LocalMemory(), tx, ty, data.data(),
                                   static_cast<int>(bytes), blt, pos, reg);
    }

    std::vector<GSTexture*> heldByTest;
};

// ---- Lists ----

TEST(GsTcFastList, GrowthAndErase) {
    // One slot is taken by index 0, the end mark. Capacity 4 therefore holds three elements, and
    // the fourth insertion doubles it to 8.
    FastList<int*> list;
    int v[4];
    EXPECT_EQ(list.Capacity(), 4);
    for (int i = 0; i < 3; ++i) {
        list.InsertFront(&v[i]);
    }
    EXPECT_EQ(list.Capacity(), 4);
    list.InsertFront(&v[3]);
    EXPECT_EQ(list.Capacity(), 8);

    FastList<int*> big;
    // 32767 elements plus the reserved slot fill 32768 exactly. The next doubling would give
    // 65536, which a 16-bit index cannot count. The same pointer is inserted each time, as the
    // list does not care about duplicates.
    for (int i = 0; i < 32767; ++i) {
        big.InsertFront(&v[0]);
    }
    EXPECT_EQ(big.Capacity(), 32768);
    big.InsertFront(&v[0]);
    EXPECT_EQ(big.Capacity(), 65535) << "the capacity stops at the 16-bit cap, not 65536";

    FastList<int*> one;
    // The returned index is the handle for Erase. After the only element goes, both ends must read
    // 0 again, or a walk would start on a freed slot.
    const std::uint16_t n = one.InsertFront(&v[0]);
    one.Erase(n);
    EXPECT_EQ(one.Front(), 0);
    EXPECT_EQ(one.Back(), 0);
    EXPECT_EQ(one.Size(), 0);
}

// A cache list at 65535 elements: the assertion names the list, and when
// it returns the process ends as Abort does instead of linking nothing.
TEST(GsTcFastListDeathTest, FullListEndsTheProcess) {
    // The threadsafe style starts the test binary anew for the child process and runs only this
    // test in it, instead of forking a process whose other threads are lost.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The box is replaced inside the statement, so only the child process ignores assertions.
    // 65534 elements and the reserved slot fill the capacity of 65535, so the one insertion after
    // the loop is the one that must end the process. Should it return, the exit with 0 fails the
    // check for 222.
    EXPECT_EXIT(
        {
            orvex_assert_detail::setBoxForTest(ignoreBox);
            FastList<GSTextureCache::TargetHeightElem> sizes;
            for (int i = 0; i < 65534; ++i) {
                // The name is passed in because the message has to show the element type of the
                // list that was full; the expected text below contains it literally.
                GSTextureCache::InsertOrDie(
                    sizes, GSTextureCache::TargetHeightElem{1, 2, 3, 4},
                    "FastList<struct GSTextureCache::TargetHeightElem>::Grow");
            }
            GSTextureCache::InsertOrDie(sizes, GSTextureCache::TargetHeightElem{1, 2, 3, 4},
                                        "FastList<struct GSTextureCache::TargetHeightElem>::Grow");
            std::exit(0);
        },
        ::testing::ExitedWithCode(222),
        "GS/Renderers/Common/GSFastList:220: assertion failed in function "
        "FastList<struct GSTextureCache::TargetHeightElem>::Grow: FastList size maxed out at "
        "USHRT_MAX \\(65535\\) elements");
}

// ---- Aging and clearing ----

TEST_F(TextureCacheTest, SourceAgeLimitsByTextureSize) {
    struct Row {
        std::uint32_t tw, th;
        int survives;
    };
    // Sizes are exponents. 1024x512 lasts 3 passes while 1024x256 and 512x512, both 262144 texels,
    // last 30, so the area matters. 2048x1 has few texels and still gets the short limit, so a
    // long side is enough by itself.
    for (const Row& row : {Row{10, 9, 3}, Row{10, 8, 30}, Row{11, 0, 3}, Row{9, 9, 30}}) {
        Source* s = AddSource(tex0Of(0, 1, PSMCT32, row.tw, row.th), {0, 0, 8, 8});
        for (int i = 0; i < row.survives; ++i) {
            cache->AgeEntries();
        }
        // The source must outlive exactly `survives` passes and go in the next one. After that `s`
        // points at freed memory and is used only as a key to look up, not read.
        EXPECT_EQ(cache->sources.allSources.count(s), 1u) << row.tw << "x" << row.th;
        cache->AgeEntries();
        EXPECT_EQ(cache->sources.allSources.count(s), 0u) << row.tw << "x" << row.th;
        CheckInvariants();
    }
}

// Random sources (small and large, with and without a hash entry, idle
// from a few frames before the limits to past them) aged pass by pass: with
// the limit read only past the shorter one and with it read for every
// source, the same sources stay with the same idle counts.
TEST_F(TextureCacheTest, AgingReadsTheLimitOnlyPastTheShorterOneAndKeepsTheSameSources) {
    // Plays the whole scenario once under one setting. The generator starts from the same seed and
    // the setting does not draw from it, so both runs build the same sources in the same order and
    // their idle tables can be compared entry by entry.
    const auto play = [&](bool limitFirst) {
        GSSetAgeReadsLimitFirstForTest(limitFirst);
        std::mt19937 rng(93);
        std::vector<Source*> made;
        std::vector<std::vector<int>> passes;
        for (int i = 0; i < 400; ++i) {
            // A large source is 2048x4 and has the short limit. The others have exponents from 3
            // to 9, at most 512x512, and keep the long limit unless they show a hash entry.
            const bool large = rng() % 3 == 0;
            Source* s = rng() % 4 == 0
                            ? AddSourceShowing(AddHashEntry(100 + static_cast<std::uint64_t>(i)))
                            : AddSource(tex0Of(0, 1, PSMCT32, large ? 11 : 3 + rng() % 7,
                                               large ? 2 : 3 + rng() % 7),
                                        {0, 0, 8, 8});
            // Starting counts run from -4 to 35, so they lie on both sides of the limits 3 and 30.
            // Some sources go in the first pass and others only after many.
            s->idleFrames = static_cast<std::int32_t>(rng() % 40) - 4;
            made.push_back(s);
        }
        // A source with the long limit that starts at -4 passes 30 in the 35th pass, so 36 passes
        // are enough for all 400 sources to go.
        for (int pass = 0; pass < 36; ++pass) {
            cache->AgeEntries();
            std::vector<int> idle;
            for (Source* s : made) {
                // Membership is tested first because a removed source is freed and its count may
                // not be read. -100 cannot be a real count, since none starts below -4 and aging
                // only raises them.
                idle.push_back(cache->sources.allSources.count(s) != 0 ? s->idleFrames : -100);
            }
            passes.push_back(idle);
        }
        // The switch is global and would otherwise stay on for the tests that follow.
        GSSetAgeReadsLimitFirstForTest(false);
        CheckInvariants();
        // The second run uses the hash keys 100 to 499 again, so the cache has to be empty before
        // it starts.
        cache->ClearAll(true, true, true);
        return passes;
    };
    const auto limitLate = play(false);
    const auto limitFirst = play(true);
    EXPECT_EQ(limitLate, limitFirst);
    // Sources went at both limits and some outlived the short one.
    EXPECT_NE(limitLate.front(), limitLate.back());
    // After the eleventh pass the counts have risen by 11. The short-limit sources are all gone,
    // as even -4 has become 7, but a long-limit one that started at 19 stands at 30 and stays. Not
    // all entries may be -100, or the comparison would say little about the long limit.
    EXPECT_NE(std::count(limitLate[10].begin(), limitLate[10].end(), -100),
              static_cast<std::ptrdiff_t>(limitLate[10].size()));
}

TEST_F(TextureCacheTest, HashEntryAgesOnlyWithoutSources) {
    // The 8x8 source would last 30 idle frames with a texture of its own; showing a hash entry
    // gives it the short limit of 3. While it exists it holds the entry's reference count at 1,
    // and the entry's idle count stays at 0.
    auto entry = AddHashEntry(1);
    AddSourceShowing(entry);
    for (int i = 0; i < 3; ++i) {
        cache->AgeEntries();
    }
    EXPECT_EQ(entry->second.idleFrames, 0);
    cache->AgeEntries(); // the source goes after 3 idle frames
    EXPECT_TRUE(cache->sources.allSources.empty());
    EXPECT_EQ(entry->second.refCount, 0u);
    // The pass that removed the source was the first idle vsync: 30 in all
    // are allowed, the 31st erases.
    EXPECT_EQ(entry->second.idleFrames, 1);
    // These 29 passes bring the entry's count from 1 to 30, the last value allowed.
    for (int i = 0; i < 29; ++i) {
        cache->AgeEntries();
    }
    EXPECT_EQ(cache->hashCache.size(), 1u);
    cache->AgeEntries();
    EXPECT_TRUE(cache->hashCache.empty());
}

TEST_F(TextureCacheTest, HashCacheTrimsToEightHundredOldestFirst) {
    std::vector<GSTextureCache::HashCacheKey> oldest;
    for (int i = 0; i < 805; ++i) {
        // Every seventh entry is a replacement, number 0 among the oldest included. The trim
        // counts both kinds together, and it has to take each entry's bytes from the right counter
        // for the final recount to agree.
        auto it = AddHashEntry(1000 + i, i % 7 == 0);
        // Counts of 20 and 3 are both well under the limit of 30, so no entry can go by age here.
        // Only the trim from 805 to 800 removes anything, and it must pick the five with the
        // higher count.
        it->second.idleFrames = static_cast<std::uint16_t>(i < 5 ? 20 : 3);
        if (i < 5) {
            oldest.push_back(it->first);
        }
    }
    cache->AgeEntries();
    EXPECT_EQ(cache->hashCache.size(), 800u);
    for (const auto& key : oldest) {
        EXPECT_EQ(cache->hashCache.count(key), 0u);
    }
}

TEST_F(TextureCacheTest, ClearFlags) {
    struct Row {
        bool sources, targets, hash;
        std::size_t sourcesLeft, targetsLeft, hashLeft;
    };
    // Clearing targets alone also removes the source, though its flag is off. Clearing the hash
    // cache alone leaves this source in place, because it has its own texture and shows no entry.
    for (const Row& row : {Row{false, false, false, 1, 1, 1}, Row{true, false, false, 0, 1, 1},
                           Row{false, true, false, 0, 0, 1}, Row{false, false, true, 1, 1, 0},
                           Row{true, true, true, 0, 0, 0}}) {
        // Each row starts from an empty cache, so what the previous row left behind is not counted
        // in this one.
        cache->ClearAll(true, true, true);
        AddSource(tex0Of(0, 1, PSMCT32, 3, 3), {0, 0, 8, 8});
        MakeTarget(0x100, 1, PSMCT32, 64, 32, 0);
        AddHashEntry(7);
        // The cache takes over the depth texture here. Even the row with all three flags off must
        // give it back to the pool.
        cache->SetDepthCopy(device->CreateDepthStencil(8, 8, false, true));
        cache->ClearAll(row.sources, row.targets, row.hash);
        EXPECT_EQ(cache->GetDepthCopy(), nullptr) << "the kept depth copy always goes";
        EXPECT_EQ(cache->sources.allSources.size(), row.sourcesLeft);
        EXPECT_EQ(static_cast<std::size_t>(cache->targetLists[0].Size()), row.targetsLeft);
        EXPECT_EQ(cache->hashCache.size(), row.hashLeft);
        CheckInvariants();
    }
}

// Clearing the hash cache alone also removes the sources that show its
// textures; they would otherwise keep pointers to freed entries and show
// textures the pool hands out again.
TEST_F(TextureCacheTest, ClearingTheHashCacheRemovesTheSourcesShowingIt) {
    Source* shows = AddSourceShowing(AddHashEntry(5));
    Source* own = AddSource(tex0Of(0x100, 1, PSMCT32, 3, 3), {0, 0, 8, 8});
    cache->ClearAll(false, false, true);
    EXPECT_TRUE(cache->hashCache.empty());
    EXPECT_EQ(cache->sources.allSources.count(shows), 0u);
    EXPECT_EQ(cache->sources.allSources.count(own), 1u);
    // The source with its own 8x8 texture is allowed 30 idle frames and goes in the 31st pass.
    // Aging also visits what the clear left behind, so a source still pointing at a freed entry
    // would be touched here.
    for (int i = 0; i < 31; ++i) {
        cache->AgeEntries();
    }
    EXPECT_TRUE(cache->sources.allSources.empty());
}

// A target is examined once its idle count reaches 61, and the examination decides whether it goes
// or is put back to 10. From 10 it takes 51 more passes to reach 61 again.
TEST_F(TextureCacheTest, TargetAging) {
    // Alone and not rewritten: examined at 61, kept with 10, examined again
    // 51 vsyncs later.
    Target* t = MakeTarget(0x0, 10, PSMCT32, 640, 448, 0);
    for (int i = 0; i < 61; ++i) {
        cache->AgeEntries();
    }
    ASSERT_EQ(cache->targetLists[0].Size(), 1);
    EXPECT_EQ(t->idleFrames, 10);
    // Now overlapped by a newer target: dropped at the next examination.
    Target* u = MakeTarget(0x800, 10, PSMCT32, 640, 64, 1);
    // Fifty passes take the count from 10 to 60, one short of the examination, so the target must
    // still be there.
    for (int i = 0; i < 50; ++i) {
        cache->AgeEntries();
    }
    EXPECT_EQ(cache->targetLists[0].Size(), 1);
    cache->AgeEntries();
    EXPECT_EQ(cache->targetLists[0].Size(), 0);
    EXPECT_EQ(cache->targetLists[1].Size(), 1);
    (void)u;
    // A target whose valid area was rewritten all over goes at 61.
    Target* w = MakeTarget(0x2000, 1, PSMCT32, 64, 32, 0);
    // The entry names the rectangle, the format and width it was written with, a channel mask of
    // 15 for all four channels, and whether its upload may filter linearly. Here it covers the
    // whole 64x32 valid area, so nothing the texture holds is still current.
    w->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 64, 32}, PSMCT32, 1, 15, false);
    cache->ClearAll(false, false, false);
    for (int i = 0; i < 61; ++i) {
        cache->AgeEntries();
    }
    FastList<Target*>& list = cache->targetLists[0];
    EXPECT_EQ(list.Size(), 0);
}

// A target dropped by aging takes the sources made from it along; one that
// showed its texture would show a texture the pool lends out again.
TEST_F(TextureCacheTest, AgedOutTargetTakesItsSources) {
    // The dirty area covers the target completely, so its first examination, in the 61st pass,
    // drops it.
    Target* t = MakeTarget(0x1000, 1, PSMCT32, 64, 32, 0);
    t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 64, 32}, PSMCT32, 1, 15, false);
    Source* s = AddSource(tex0Of(0x1000, 1, PSMCT32, 6, 5), {0, 0, 64, 32}, false);
    // These fields make the source one that shows the target's own texture. textureShared keeps
    // the recount from counting that texture a second time and says the source may not return it
    // to the pool. originTarget is the link by which the target's removal finds it.
    s->targetDerived = true;
    s->showsTargetTexture = true;
    s->textureShared = true;
    s->originTarget = t;
    s->deviceTexture = t->deviceTexture;
    for (int i = 0; i < 61; ++i) {
        // Resetting the count rules out the source's own age limit, so only the removal of the
        // target can take it away.
        s->idleFrames = 0; // sampled every frame
        cache->AgeEntries();
    }
    EXPECT_EQ(cache->targetLists[0].Size(), 0);
    EXPECT_TRUE(cache->sources.allSources.empty());
}

TEST_F(TextureCacheTest, TargetSizesAgeOut) {
    // A remembered size outlives 120 passes without use and goes in the 121st.
    cache->LookupTargetSize(0x100, 10, PSMCT32, 640, 224, true);
    for (int i = 0; i < 120; ++i) {
        cache->AgeEntries();
    }
    EXPECT_EQ(cache->targetSizes.Size(), 1);
    cache->AgeEntries();
    EXPECT_EQ(cache->targetSizes.Size(), 0);
}

TEST_F(TextureCacheTest, LookupTargetSizeRemembersTheLargest) {
    // With the last argument true, width and height grow independently: 640x224 and then 512x448
    // give 640x448, a size neither request had. With it false the remembered 640x224 is answered
    // although the second request is taller.
    EXPECT_EQ(cache->LookupTargetSize(1, 10, 0, 640, 224, true), (GSVector2i{640, 224}));
    EXPECT_EQ(cache->LookupTargetSize(1, 10, 0, 512, 448, true), (GSVector2i{640, 448}));
    EXPECT_EQ(cache->LookupTargetSize(2, 10, 0, 640, 224, false), (GSVector2i{640, 224}));
    EXPECT_EQ(cache->LookupTargetSize(2, 10, 0, 512, 448, false), (GSVector2i{640, 224}));
}

TEST_F(TextureCacheTest, SourceAcrossTheEndOfMemoryIsInTheLastAndFirstPages) {
    // Base in page 511, two pages wide: the second page is page 0.
    Source* s = AddSource(tex0Of(511 * 32, 2, PSMCT32, 7, 5), {0, 0, 128, 32});
    bool last = false;
    bool first = false;
    for (int page : {511, 0}) {
        const auto& list = cache->sources.pageLists[page];
        // A page's list may hold other sources as well, so the flag is collected over the whole
        // list instead of being taken from one element.
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            (page == 511 ? last : first) |= list.Value(i) == s;
        }
    }
    EXPECT_TRUE(last);
    EXPECT_TRUE(first);
    // Removal has to follow the same wrapped walk as insertion. An entry left in page 0 would be
    // found by the check at the end of the test.
    cache->sources.Remove(s);
}

TEST(GsTcTranslate, RangesOverlapWraps) {
    // Memory has 0x4000 blocks, so a range up to 0x4010 goes on at block 0 and meets 0 to 8. In
    // the second pair the ends are inclusive: 0x1FF and 0x200 are neighbours, not an overlap.
    EXPECT_TRUE(GSTextureCache::RangesOverlap(0x3FF0, 0x4010, 0x0000, 0x0008));
    EXPECT_FALSE(GSTextureCache::RangesOverlap(0x100, 0x1FF, 0x200, 0x300));
}

// ---- Target creation ----

TEST_F(TextureCacheTest, MakeDrawTargetEdges) {
    // A width of 0 is turned down before anything is asked of the device, which the empty call log
    // confirms.
    EXPECT_EQ(cache->MakeDrawTarget(tex0Of(0, 10, PSMCT32), {0, 448}, {0, 448}, 1.0f, 0, true, 0,
                                    false, false, false, {}, nullptr),
              nullptr);
    EXPECT_TRUE(device->calls.empty());

    g_gs_draw_counter = 77;
    Target* t24 = cache->MakeDrawTarget(tex0Of(0, 10, PSMCT24), {640, 448}, {640, 448}, 1.0f, 0,
                                        true, 0, false, false, false, {0, 0, 640, 448}, nullptr);
    ASSERT_NE(t24, nullptr);
    // A 24-bit format stores no alpha and counts as constant 128, so both ends of the range start
    // there. The 16-bit target below starts with a maximum of 0 instead.
    EXPECT_EQ(t24->alphaMaxSeen, 128);
    EXPECT_EQ(t24->alphaMinSeen, 128);
    EXPECT_TRUE(t24->formatFlag);
    EXPECT_EQ(t24->touchSeq, 78u) << "a target with dirty areas is one draw newer";
    Target* t16 = Target::Allocate(tex0Of(0x1000, 10, PSMCT16), 640, 448, 1.0f, 0, true);
    ASSERT_NE(t16, nullptr);
    EXPECT_EQ(t16->alphaMaxSeen, 0);
    EXPECT_FALSE(t16->formatFlag);
    // New targets go to the front of their list, so a search from the front meets the newest one
    // first.
    EXPECT_EQ(cache->targetLists[0].Value(cache->targetLists[0].Front()), t16);
}

TEST_F(TextureCacheTest, AllocateFailsWhenThePoolCannot) {
    device->FailAllocations(2); // the pool purges once and tries again
    EXPECT_EQ(Target::Allocate(tex0Of(0, 10, PSMCT32), 640, 448, 1.0f, 0, true), nullptr);
    // The failed call must not leave a record without a texture in the list.
    EXPECT_EQ(cache->targetLists[0].Size(), 0);
}

// ---- Rectangles ----

TEST_F(TextureCacheTest, RectangleRules) {
    Target* t = MakeTarget(0, 1, PSMCT32, 64, 32, 0);
    // The drawn rectangle starts out empty, as left equals right. Marks are cut to the native
    // 64x32: {-8, 0, 100, 40} becomes {0, 0, 64, 32}, and a larger mark after it changes nothing.
    t->drawnRect = {5, 5, 5, 9};
    t->MarkDrawnRect({-8, 0, 100, 40}, false);
    EXPECT_EQ(t->drawnRect, (GSVector4i{0, 0, 64, 32}));
    t->MarkDrawnRect({0, 0, 100, 100}, false);
    EXPECT_EQ(t->drawnRect, (GSVector4i{0, 0, 64, 32}));
    const std::uint32_t last = t->lastBlock;
    // Growing past the native size leaves the valid rectangle as it is. The last block is derived
    // from that rectangle, so it must not move either, or overlap checks would claim memory the
    // target does not have.
    t->GrowValidRect({0, 0, 128, 64}, false);
    EXPECT_EQ(t->validRect, (GSVector4i{0, 0, 64, 32}));
    EXPECT_EQ(t->lastBlock, last);
    // With nothing valid there is nothing to clip. The drawn rectangle is left alone too, although
    // it lies outside the clip rectangle.
    t->validRect = {};
    t->drawnRect = {1, 1, 2, 2};
    t->ClipValidRect({0, 0, 1, 1});
    EXPECT_EQ(t->validRect, (GSVector4i{}));
    EXPECT_EQ(t->drawnRect, (GSVector4i{1, 1, 2, 2}));
}

TEST_F(TextureCacheTest, KnownChannels) {
    struct Row {
        std::uint32_t psm, mask;
        bool low, high, colour;
    };
    // A set mask bit means the draw does not write that bit. 0x0F000000 protects the low four
    // alpha bits, so only the high half and the colour become known. A 24-bit draw says nothing
    // about alpha. The 16-bit row makes all three known even with a full mask, while a full mask
    // on PSMCT32 makes none known.
    for (const Row& row :
         {Row{PSMCT32, 0x0F000000, false, true, true}, Row{PSMCT24, 0, false, false, true},
          Row{PSMCT16, 0xFFFFFFFF, true, true, true},
          Row{PSMCT32, 0xFFFFFFFF, false, false, false}}) {
        // Each row gets a new target, so flags set by an earlier row cannot carry over.
        Target* t = MakeTarget(0, 1, row.psm, 64, 32, 0);
        t->UpdateKnownChannels(row.psm, row.mask);
        EXPECT_EQ(t->lowAlphaKnown, row.low) << row.psm;
        EXPECT_EQ(t->highAlphaKnown, row.high) << row.psm;
        EXPECT_EQ(t->colourKnown, row.colour) << row.psm;
        cache->RemoveTarget(t);
    }
}

TEST_F(TextureCacheTest, ResizeTexture) {
    Target* t = MakeTarget(0, 10, PSMCT32, 640, 448, 0);
    GSTexture* before = t->deviceTexture;
    // Asking for the size the texture already has succeeds and keeps the texture. The next call,
    // with its fourth argument true and a rectangle passed, has to move to a new texture although
    // the size is the same.
    EXPECT_TRUE(t->ResizeTexture(640, 448, true, false, nullptr, false));
    EXPECT_EQ(t->deviceTexture, before);
    const GSVector4i rect{0, 0, 640, 448};
    EXPECT_TRUE(t->ResizeTexture(640, 448, true, true, &rect, false));
    EXPECT_NE(t->deviceTexture, before);

    std::vector<std::string> errors;
    g_errors = &errors;
    logSetHostOutput(2, collectLog);
    // Raising the scale alone makes the wanted texture 1280x896 while the existing one is 640x448.
    // The call therefore cannot take the shortcut for equal sizes and has to allocate, which
    // fails.
    t->upscale = 2.0f;
    device->FailAllocations(2);
    EXPECT_FALSE(t->ResizeTexture(640, 448, true, false, nullptr, false));
    // The hook and the pointer are reset before the assertions below, because an ASSERT that fails
    // leaves the function and `errors` with it, and a later log line would write to a dead vector.
    logSetHostOutput(0, nullptr);
    g_errors = nullptr;
    // The texture is still 640x448 after the failure, so the scale goes back to the value that
    // matches it.
    t->upscale = 1.0f;
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(
                  "(ResizeTexture) Failed to allocate 1280x896 texture from 640x448 texture"),
              std::string::npos);
    EXPECT_EQ(t->nativeSize, (GSVector2i{640, 448}));
}

// ---- Translation against the block oracle ----

// Every pixel of the source rectangle lies in the same block as the pixel
// it is translated to, for sources of width 1, 5 and 10 in a target of
// width 10 and of their own width (block offsets: own width only, as across
// widths the translation places whole pages).
TEST_F(TextureCacheTest, TranslateRectMatchesBlockNumbers) {
    struct Case {
        // Counted in blocks: 3 lies inside a page, 32 is one page on, and 320 is ten pages on, a
        // whole page row at width 10.
        std::uint32_t offset;
        int pagesWide; // 0: one block
    };
    int checked = 0;
    for (std::uint32_t psm :
         {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMZ32, PSMZ24, PSMZ16, PSMZ16S}) {
        const GSPsmInfo& f = GSPsmTable[psm];
        const int pw = static_cast<int>(f.pageSize[0]);
        const int ph = static_cast<int>(f.pageSize[1]);
        const int bw = static_cast<int>(f.blockSize[0]);
        const int bh = static_cast<int>(f.blockSize[1]);
        for (std::uint32_t width : {1u, 5u, 10u}) {
            // At width 10 the two entries are equal, so its cases run twice and are counted twice.
            for (std::uint32_t targetWidth : {width, 10u}) {
                for (const Case& c :
                     {Case{0, 1}, Case{3, 0}, Case{32, 1}, Case{320, 1}, Case{32, 2}}) {
                    const bool blockOffset = c.offset % 32 != 0;
                    if (blockOffset && width != targetWidth) {
                        continue; // across widths the placement is by whole pages
                    }
                    // A read two pages wide does not fit in a buffer of width 1, where one row has
                    // 64 pixels.
                    if (c.pagesWide * pw > static_cast<int>(width) * 64) {
                        continue;
                    }
                    const GSVector4i rect = c.pagesWide == 0
                                                ? GSVector4i{0, 0, bw, bh}
                                                : GSVector4i{0, 0, pw * c.pagesWide, ph};
                    // Block 0x200 is the start of page 16, so the target's base is page-aligned
                    // and an offset that is a multiple of 32 is too.
                    const std::uint32_t tb = 0x200;
                    const std::uint32_t sb = tb + c.offset;
                    // 1024 rows are enough for the farthest case to land inside the target, and at
                    // width 10 the 320 pages of a 32-bit format starting at page 16 still end
                    // before page 512, so nothing wraps.
                    const GSVector4i valid{0, 0, 64 * static_cast<int>(targetWidth), 1024};
                    const std::uint32_t tl =
                        GSLocalMemory::RectLastBlock(tb, targetWidth, psm, valid);
                    const GSVector4i out = GSTextureCache::TranslateRect(
                        tb, tl, targetWidth, psm, valid, sb, psm, width, rect, false);
                    ASSERT_FALSE(out.empty()) << psm << " w" << width << " +" << c.offset;
                    ASSERT_EQ(out.width(), rect.width())
                        << psm << " w" << width << " into " << targetWidth << " +" << c.offset;
                    // A translation is one shift for the whole rectangle, taken from the corners
                    // and then tested at each pixel. For PSMCT32 at offset 32 the shift is (64, 0)
                    // in a target of width 10 and (0, 32) in one of width 1.
                    const int dx = out.left - rect.left;
                    const int dy = out.top - rect.top;
                    for (int y = rect.top; y < rect.bottom; ++y) {
                        for (int x = rect.left; x < rect.right; ++x) {
                            ASSERT_EQ(f.BlockIndex(x, y, sb, width),
                                      f.BlockIndex(x + dx, y + dy, tb, targetWidth))
                                << "psm " << psm << " width " << width << " into " << targetWidth
                                << " offset " << c.offset << " at " << x << "," << y;
                        }
                    }
                    ++checked;
                }
            }
        }
    }
    // Guards against the two `continue`s skipping nearly everything, which would let the test pass
    // with nothing compared. The cases above add up to 26 for each of the 8 formats, 208 in all.
    EXPECT_GE(checked, 8 * 3 * 4);
}

// A one-page-wide buffer inside a wider target: its page rows are pages
// that follow one another, so the target lays them side by side along its
// own page rows. The model is the GS page arrangement alone: page n of a
// buffer (counted from a page-aligned base) holds the pixels of page column
// n mod (pages per row) and page row n / (pages per row). The translated
// rectangle must hold every pixel of every page the read touches, where the
// target keeps that page, and stay inside those pages.
struct NarrowReadRow {
    const char* name;
    std::uint32_t psm;
    std::uint32_t targetWidth;
    std::uint32_t pageOffset; // the read's base, in pages after the target's
    // Quarters of a page let one table serve formats with different page heights. {0, 4, 4, 12}
    // means the second and third page rows: y 32 to 96 with 32-row pages, 64 to 192 with 64-row
    // pages.
    GSVector4i read;          // in page units of the format: x / pw, y / ph, times 4
    bool strict;
};

// As an example, SecondPageOnly reads {0, 32, 64, 64} of the narrow buffer, which is its page 1.
// In a target ten pages wide that page is the second of the first row, so the pixels are expected
// in {64, 0, 128, 32}.
const NarrowReadRow kNarrowReadRows[] = {
    {"FirstPageRow", PSMCT32, 10, 0, {0, 0, 4, 4}, false},
    {"SecondAndThirdPages", PSMCT32, 10, 0, {0, 4, 4, 12}, false},
    {"SecondPageOnly", PSMCT32, 10, 0, {0, 4, 4, 8}, false},
    {"BelowTheFirstRowFromAnOffsetBase", PSMCT32, 10, 3, {0, 8, 4, 16}, false},
    {"HalfPagesAtBothEnds", PSMCT32, 10, 1, {0, 2, 4, 10}, false},
    {"NarrowColumnBelowTheFirstRow", PSMCT32, 10, 2, {1, 4, 3, 8}, false},
    {"SixteenBitPages", PSMCT16, 10, 4, {0, 4, 4, 16}, false},
    {"DepthPages", PSMZ32, 4, 1, {0, 4, 4, 12}, false},
    {"TwoPageTarget", PSMCT32, 2, 0, {0, 4, 4, 8}, false},
    // Pages 8 to 11 of a ten-page row: the run passes the row's end.
    {"PastTheRowEndStrict", PSMCT32, 10, 6, {0, 8, 4, 24}, true},
    {"PastTheRowEndFromTheFirstRowStrict", PSMCT32, 4, 2, {0, 0, 4, 16}, true},
    {"WithinTheRowStrict", PSMCT32, 10, 1, {0, 4, 4, 12}, true},
};

// GoogleTest finds this by its name and argument when it prints a parameter. Without it the row
// would be shown as raw bytes.
void PrintTo(const NarrowReadRow& row, std::ostream* os) {
    *os << row.name;
}

class NarrowReadTranslation : public TextureCacheTest,
                              public ::testing::WithParamInterface<NarrowReadRow> {};

TEST_P(NarrowReadTranslation, PagesLandWhereTheTargetKeepsThem) {
    const NarrowReadRow& row = GetParam();
    const GSPsmInfo& f = GSPsmTable[row.psm];
    const int pw = static_cast<int>(f.pageSize[0]);
    const int ph = static_cast<int>(f.pageSize[1]);
    // Width counts 64 pixels, so width 10 with pages 64 pixels wide gives ten pages per row.
    const int perRow = 64 * static_cast<int>(row.targetWidth) / pw;
    const GSVector4i r{row.read.left * pw / 4, row.read.top * ph / 4, row.read.right * pw / 4,
                       row.read.bottom * ph / 4};
    const std::uint32_t tb = 0x400;
    // The offset is in whole pages, so the read starts on a page boundary in each row and the
    // model needs only page numbers.
    const std::uint32_t sb = tb + 32 * row.pageOffset;
    const GSVector4i valid{0, 0, 64 * static_cast<int>(row.targetWidth), 1024};
    const std::uint32_t tl = GSLocalMemory::RectLastBlock(tb, row.targetWidth, row.psm, valid);
    const GSVector4i out = GSTextureCache::TranslateRect(tb, tl, row.targetWidth, row.psm, valid,
                                                         sb, row.psm, 1, r, row.strict);
    ASSERT_FALSE(out.empty()) << "the read's pages are all in the target";

    // Starts turned inside out, with huge left and top and negative right and bottom, so the first
    // pixel replaces all four edges through min and max.
    GSVector4i pages{1 << 20, 1 << 20, -1, -1};
    int missing = 0;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            // A one-page-wide buffer has one page per page row.
            const int n = static_cast<int>(row.pageOffset) + y / ph;
            // For base page 6 and a read starting at page row 2, n begins at 8: column 8 of row 0
            // in a ten-page row. Page 10 goes to column 0 of row 1, so x jumps back to the left
            // edge. The offset within the page is the same in both buffers.
            const int tx = (n % perRow) * pw + x % pw;
            const int ty = (n / perRow) * ph + y % ph;
            // The rectangle is half open: right and bottom are the first column and row outside
            // it.
            if (tx < out.left || tx >= out.right || ty < out.top || ty >= out.bottom) {
                ++missing;
            }
            pages = {std::min(pages.left, (n % perRow) * pw),
                     std::min(pages.top, (n / perRow) * ph),
                     std::max(pages.right, (n % perRow + 1) * pw),
                     std::max(pages.bottom, (n / perRow + 1) * ph)};
        }
    }
    EXPECT_EQ(missing, 0) << "pixels of the read outside (" << out.left << ", " << out.top << ", "
                          << out.right << ", " << out.bottom << ")";
    // The count above fails when the result is too small, and this check when it is too large, so
    // returning the whole target would not pass. Where a run passes the row's end the bound is the
    // rectangle around both parts, {0, 0, 640, 64} for pages 8 to 11.
    EXPECT_TRUE(out.left >= pages.left && out.top >= pages.top && out.right <= pages.right &&
                out.bottom <= pages.bottom)
        << "(" << out.left << ", " << out.top << ", " << out.right << ", " << out.bottom
        << ") reaches past the pages the read touches (" << pages.left << ", " << pages.top << ", "
        << pages.right << ", " << pages.bottom << ")";
}

// The row's name becomes part of the test's name, so it has to be unique in the table and consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, NarrowReadTranslation, ::testing::ValuesIn(kNarrowReadRows),
                         [](const ::testing::TestParamInfo<NarrowReadRow>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(TextureCacheTest, BlockSearchIsAnsweredFromTheCache) {
    const GSVector4i valid{0, 0, 640, 448};
    const std::uint32_t tl = GSLocalMemory::RectLastBlock(0, 10, PSMCT32, valid);
    // Block 3 lies inside a page, so a page shift cannot answer and the blocks have to be
    // searched. The first call leaves one remembered result. The second must leave the number at
    // one and give the same rectangle, so it neither added an entry nor changed the answer.
    const GSVector4i a = GSTextureCache::TranslateRect(0, tl, 10, PSMCT32, valid, 3, PSMCT32, 10,
                                                       {0, 0, 8, 8}, false);
    EXPECT_EQ(cache->rectTranslationCache.size(), 1u);
    const GSVector4i b = GSTextureCache::TranslateRect(0, tl, 10, PSMCT32, valid, 3, PSMCT32, 10,
                                                       {0, 0, 8, 8}, false);
    EXPECT_EQ(cache->rectTranslationCache.size(), 1u);
    EXPECT_EQ(a, b);
    // Same layout: unchanged; one page on: one page right; ten pages on: one
    // page row down.
    EXPECT_EQ(GSTextureCache::TranslateRect(0, tl, 10, PSMCT32, valid, 0, PSMCT32, 10,
                                            {0, 0, 64, 32}, false),
              (GSVector4i{0, 0, 64, 32}));
    EXPECT_EQ(GSTextureCache::TranslateRect(0, tl, 10, PSMCT32, valid, 32, PSMCT32, 10,
                                            {0, 0, 64, 32}, false),
              (GSVector4i{64, 0, 128, 32}));
    EXPECT_EQ(GSTextureCache::TranslateRect(0, tl, 10, PSMCT32, valid, 320, PSMCT32, 10,
                                            {0, 0, 64, 32}, false),
              (GSVector4i{0, 32, 64, 64}));
}

TEST_F(TextureCacheTest, LocateBlockInTargetMatchesBlockNumbers) {
    for (std::uint32_t psm : {PSMCT32, PSMCT16, PSMZ32}) {
        Target* t = MakeTarget(0x100, 10, psm, 640, 256, 0);
        const GSPsmInfo& f = GSPsmTable[psm];
        // The same block, a block inside the first page, the next page to the right, and ten pages
        // on, which at width 10 is the next page row.
        for (std::uint32_t offset : {0u, 3u, 32u, 320u}) {
            const std::uint32_t sb = 0x100 + offset;
            const GSVector4i rect{0, 0, static_cast<int>(f.blockSize[0]),
                                  static_cast<int>(f.blockSize[1])};
            const auto res = cache->LocateRectInTarget(sb, 10, psm, rect, t);
            ASSERT_TRUE(res.found) << psm << " +" << offset;
            // Compares block numbers, not coordinates: the found corner counted from the target's
            // base must be the very block the request starts at.
            EXPECT_EQ(f.BlockIndex(res.rect.left, res.rect.top, 0x100, 10),
                      f.BlockIndex(0, 0, sb, 10));
            const auto again = cache->LocateRectInTarget(sb, 10, psm, rect, t);
            EXPECT_EQ(again.rect, res.rect);
        }
        // Both the target and the remembered results go, so the next format cannot be answered
        // from this one's.
        cache->RemoveTarget(t);
        cache->rectTranslationCache.clear();
    }
}

// ---- Dirty-area upload ----

struct UploadCase {
    std::uint32_t psm;
    // The index of the target list: 0 for colour, 1 for depth.
    int kind;
    float upscale;
};

class DirtyUploadTest : public TextureCacheTest,
                        public ::testing::WithParamInterface<UploadCase> {};

TEST_P(DirtyUploadTest, TexelsEqualTheReaders) {
    const UploadCase c = GetParam();
    const std::uint32_t base = 0x400;
    const std::uint32_t bw = 2;
    Target* t = MakeTarget(base, bw, c.psm, 128, 64, c.kind, c.upscale);
    // Allocation can fail, and the lines below use the target, so the test stops here instead of
    // crashing.
    ASSERT_NE(t, nullptr);
    const GSVector4i area{8, 8, 120, 56};
    WriteRect(base, bw, c.psm, area, 0x1234 + c.psm);
    // The memory is written before the area is recorded, and the recorded format and width are
    // those of the write. The upload reads local memory back through them, so a different pair
    // would fetch other bytes.
    t->dirtyAreas.areas.emplace_back(area, c.psm, bw, GSPsmChannelMask(c.psm), false);
    device->calls.clear();
    t->UploadDirtyAreas(false);
    EXPECT_EQ(CallsStartingWith("MultiStretchRects"), 1);
    EXPECT_TRUE(t->dirtyAreas.areas.empty());
    auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
    // A 24-bit colour target is compared with memory read as PSMCT32. The expected alpha is then
    // whatever lies in the top byte, not a constant put in by the 24-bit reader.
    const std::uint32_t readPsm = c.psm == PSMCT24 ? PSMCT32 : c.psm;
    const GIFRegTEX0 read = tex0Of(base, bw, readPsm);
    const int s = static_cast<int>(c.upscale);
    const GSVector4i blocks{0, 8, 128, 56}; // widened to whole blocks
    // A 16-bit pixel's alpha bit arrives as alpha 0x80, so it survives the
    // way back.
    GIFRegTEXA texa;
    if (GSPsmTable[c.psm].transferBitsPerPixel == 16) {
        texa.TA1 = 0x80;
    }
    for (int y = blocks.top; y < blocks.bottom; ++y) {
        // Only the columns of the area itself are compared, x 8 to 119, although 16-pixel-wide
        // blocks widen the upload to 0 to 128. The rows need no such care, as 8 and 56 already lie
        // on block edges.
        for (int x = 8; x < 120; ++x) {
            std::uint32_t expected =
                GSPsmTable[readPsm].ReadTexel(state->LocalMemory(), x, y, read, texa);
            // A 16-bit depth target keeps the packed value, so the reader's 8-bit channels are
            // packed again. 0x80F80808 gives 1 for red, 0x20 for green, 0x7C00 for blue and 0x8000
            // for alpha, together 0xFC21.
            if (c.kind == 1 && GSPsmTable[c.psm].bitsPerPixel == 16) {
                expected = ((expected >> 3) & 0x1F) | (((expected >> 11) & 0x1F) << 5) |
                           (((expected >> 19) & 0x1F) << 10) | (((expected >> 31) & 1) << 15);
            }
            // At upscale 2 a native pixel must fill a whole 2x2 group without blending: x = 10 is
            // checked at texels 20 and 21.
            for (int sy = 0; sy < s; ++sy) {
                for (int sx = 0; sx < s; ++sx) {
                    ASSERT_EQ(tex->Texel32(x * s + sx, y * s + sy), expected)
                        << "psm " << c.psm << " at " << x << "," << y;
                }
            }
        }
    }
}

// The list takes in both target kinds, transfers of 32, 24 and 16 bits, and the scales 1 and 2,
// without running each combination.
INSTANTIATE_TEST_SUITE_P(
    Formats, DirtyUploadTest,
    ::testing::Values(UploadCase{PSMCT32, 0, 1.0f}, UploadCase{PSMCT24, 0, 1.0f},
                      UploadCase{PSMCT16, 0, 1.0f}, UploadCase{PSMCT16S, 0, 2.0f},
                      UploadCase{PSMCT32, 0, 2.0f}, UploadCase{PSMZ32, 1, 1.0f},
                      UploadCase{PSMZ24, 1, 2.0f}, UploadCase{PSMZ16, 1, 1.0f}));

// An RGBA area larger than the 9 MiB buffer is uploaded in bands: the same
// texels, never past the buffer.
TEST_F(TextureCacheTest, LargeDirtyAreaUploadsInBands) {
    // 2048x2048 at 4 bytes is 16 MiB, more than one buffer of 9 MiB, which holds 1152 rows of 8192
    // bytes. Both ways into the texture are tried: a mapping, and updates from the buffer when the
    // mapping is refused.
    for (bool mappable : {false, true}) {
        Target* t = MakeTarget(0, 32, PSMCT32, 2048, 2048, 0);
        ASSERT_NE(t, nullptr);
        // The rectangle covers the 4 MiB of local memory four times, so later rows overwrite
        // earlier ones. The comparison still holds, because expected texels are read from memory
        // after the whole write.
        WriteRect(0, 32, PSMCT32, {0, 0, 2048, 2048}, 99);
        t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 2048, 2048}, PSMCT32, 32, 15, false);
        // The update texture is the one pooled sampled texture of that size.
        GSTexture* temp =
            device->CreateSampledTexture(2048, 2048, 1, GSTexture::Format::Rgba8, true);
        // The setting is made on a texture that then goes back to the pool, so the upload picks up
        // this very one. The pool keeps it alive, which is why `temp` can still be asked for its
        // update count afterwards.
        static_cast<FakeGSTexture*>(temp)->refuseMap = !mappable;
        device->ReturnToPool(temp);
        device->calls.clear();
        t->UploadDirtyAreas(false);
        EXPECT_EQ(CallsStartingWith("MultiStretchRects"), 1);
        if (!mappable) {
            EXPECT_GT(static_cast<FakeGSTexture*>(temp)->updates, 1) << "uploaded in bands";
        }
        auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
        const GIFRegTEX0 read = tex0Of(0, 32, PSMCT32);
        for (int y = 0; y < 2048; ++y) {
            for (int x = 0; x < 2048; ++x) {
                ASSERT_EQ(tex->Texel32(x, y), GSPsmTable[PSMCT32].ReadTexel(state->LocalMemory(), x,
                                                                            y, read, GIFRegTEXA{}))
                    << x << "," << y;
            }
        }
        cache->RemoveTarget(t);
    }
}

TEST_F(TextureCacheTest, DepthUploadWithDepthSupportOffDropsTheAreas) {
    // With depth support off there is nothing to draw, but the areas still have to go, or they
    // would pile up and be tried again at each upload. This differs from a failed allocation,
    // where they stay.
    GSConfig.UserHacks_DisableDepthSupport = true;
    Target* t = MakeTarget(0, 1, PSMZ32, 64, 32, 1);
    t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 64, 32}, PSMZ32, 1, 15, false);
    device->calls.clear();
    t->UploadDirtyAreas(false);
    EXPECT_TRUE(t->dirtyAreas.areas.empty());
    EXPECT_EQ(CallsStartingWith("MultiStretchRects"), 0);
}

TEST_F(TextureCacheTest, UploadAlphaRescaling) {
    struct Row {
        std::uint8_t alpha;
        bool rescaled;
        int shader;
    };
    // Alpha up to 128 is stretched over the full 8 bits while uploading, and 100 qualifies. 200
    // would not fit after doubling, so the texels are copied as they are and the flag stays clear.
    for (const Row& row : {Row{100, true, static_cast<int>(ShaderConvert::RTA_CORRECTION)},
                           Row{200, false, static_cast<int>(ShaderConvert::COPY)}}) {
        Target* t = MakeTarget(0, 1, PSMCT32, 64, 32, 0);
        std::vector<std::uint32_t> pixels(64 * 32, (std::uint32_t{row.alpha} << 24) | 0x123456);
        GIFRegBITBLTBUF blt;
        blt.DBW = 1;
        GIFRegTRXPOS pos;
        GIFRegTRXREG reg;
        reg.RRW = 64;
        reg.RRH = 32;
        int tx = 0;
        int ty = 0;
        GSPsmTable[PSMCT32].WriteImage(state->LocalMemory(), tx, ty,
                                       reinterpret_cast<const std::uint8_t*>(pixels.data()),
                                       64 * 32 * 4, blt, pos, reg);
        t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 64, 32}, PSMCT32, 1, 15, false);
        device->calls.clear();
        t->UploadDirtyAreas(false);
        EXPECT_EQ(t->alphaRescaled, row.rescaled);
        // The recorded range is in the GS's own units even when the texture holds corrected alpha:
        // it says 100, not the stretched value. One area covering the target sets both ends.
        EXPECT_EQ(t->alphaMaxSeen, row.alpha);
        EXPECT_EQ(t->alphaMinSeen, row.alpha);
        EXPECT_EQ(CallsStartingWith("MultiStretchRects 1 shader=" + std::to_string(row.shader)), 1);
        cache->RemoveTarget(t);
    }
}

TEST_F(TextureCacheTest, FailedUpdateTextureKeepsTheAreas) {
    Target* t = MakeTarget(0, 1, PSMCT32, 64, 32, 0);
    t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 64, 32}, PSMCT32, 1, 15, false);
    // Both the first attempt and the one after the purge fail, so there is no texture to upload
    // through. The area is still the only record that memory is newer than the target, and a later
    // upload needs it.
    device->FailAllocations(2);
    t->UploadDirtyAreas(false);
    EXPECT_EQ(t->dirtyAreas.areas.size(), 1u);
}

TEST(GsTcConvert, SelectorTable) {
    using F = GSTexture::Format;
    struct Row {
        F src, dst;
        int srcBits, dstBits;
        ShaderConvert shader;
    };
    // The bit counts decide between shaders for the same pair of formats: colour to depth with 16
    // bits on both sides unpacks 5-5-5-1, but 32 to 16 reads four full channels. R32F behaves as a
    // depth format on either side. Depth to depth is a plain copy unless the result has 24 bits,
    // and a pair with no shader gives Invalid.
    for (const Row& row : {Row{F::Rgba8, F::Rgba8, 32, 32, ShaderConvert::COPY},
                           Row{F::Rgba8, F::D32S8, 16, 16, ShaderConvert::RGB5A1_TO_DEPTH16},
                           Row{F::Rgba8, F::D32S8, 32, 16, ShaderConvert::RGBA8_TO_DEPTH16},
                           Row{F::Rgba8, F::R32F, 32, 24, ShaderConvert::RGBA8_TO_DEPTH24},
                           Row{F::Rgba8, F::D32S8, 32, 32, ShaderConvert::RGBA8_TO_DEPTH32},
                           Row{F::D32S8, F::Rgba8, 16, 16, ShaderConvert::DEPTH16_TO_RGB5A1},
                           Row{F::R32F, F::Rgba8, 32, 24, ShaderConvert::DEPTH32_TO_RGB8},
                           Row{F::D32S8, F::Rgba8, 32, 32, ShaderConvert::DEPTH32_TO_RGBA8},
                           Row{F::D32S8, F::D32S8, 32, 24, ShaderConvert::DEPTH32_TO_DEPTH24},
                           Row{F::D32S8, F::R32F, 32, 32, ShaderConvert::DEPTH_COPY},
                           Row{F::PrimitiveId, F::Rgba8, 32, 32, ShaderConvert::PRIMID_TO_RGBA8},
                           Row{F::U8, F::Rgba8, 32, 32, ShaderConvert::Invalid}}) {
        EXPECT_EQ(GSTextureCache::ConvertSelectorForFormats(row.src, row.dst, row.srcBits,
                                                            row.dstBits, 15, false)
                      .Shader(),
                  row.shader);
    }
}

// ---- Alpha correction ----

TEST_F(TextureCacheTest, RtaCorrectionRoundTrip) {
    Target* t = MakeTarget(0, 1, PSMCT32, 64, 32, 0);
    auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Alpha runs through 0 to 128, each value the correction can take, and the colour bits
            // vary along with it. The round trip has to give back all of them exactly, so a
            // rounding error at a single alpha value fails.
            const std::uint32_t v =
                (static_cast<std::uint32_t>((x + y * 64) % 129) << 24) | (x * 3 + y);
            std::memcpy(tex->Level(0).data() + (y * 64 + x) * 4, &v, 4);
        }
    }
    // The texels were written directly into the level, past the device, so the state has to be set
    // by hand to say that the texture has real contents.
    tex->SetState(GSTexture::State::Written);
    std::vector<std::uint8_t> before = tex->Level(0);
    t->alphaMaxSeen = 128;
    t->ApplyRTACorrection();
    EXPECT_TRUE(t->alphaRescaled);
    // The texture is taken from the target again and not through `tex`, because the correction
    // draws into another texture and hands the old one back.
    EXPECT_NE(static_cast<FakeGSTexture*>(t->deviceTexture)->Level(0), before);
    t->ApplyRTADecorrection();
    EXPECT_FALSE(t->alphaRescaled);
    EXPECT_EQ(static_cast<FakeGSTexture*>(t->deviceTexture)->Level(0), before);
}

// With no texture to redraw into, the target is not marked rescaled, so a
// later decorrection does not halve alpha that was never doubled.
TEST_F(TextureCacheTest, RtaCorrectionWithoutATextureLeavesTheFlagClear) {
    Target* t = MakeTarget(0, 1, PSMCT32, 64, 32, 0);
    t->alphaMaxSeen = 128;
    // Two failures cover the first attempt and the retry, and that uses them up. The second call
    // below therefore gets its texture and succeeds without any reset.
    device->FailAllocations(2);
    t->ApplyRTACorrection();
    EXPECT_FALSE(t->alphaRescaled);
    t->ApplyRTACorrection();
    EXPECT_TRUE(t->alphaRescaled);
    // The correction that succeeded gave the old texture back to the pool, and the decorrection
    // could reuse it without allocating. Emptying the pool makes sure that the two failures are
    // met.
    device->ClearTexturePool();
    device->FailAllocations(2);
    t->ApplyRTADecorrection();
    EXPECT_TRUE(t->alphaRescaled) << "still rescaled: the decorrection was not drawn";
    Target* z = MakeTarget(0x100, 1, PSMCT32, 64, 32, 0);
    // With no alpha above 0 the stretched values equal the old ones. The target can be marked
    // without drawing, so an allocation failure does not matter.
    z->alphaMaxSeen = 0;
    device->FailAllocations(2);
    z->ApplyRTACorrection();
    EXPECT_TRUE(z->alphaRescaled) << "nothing to convert";
}

// ---- Lookup for a draw ----

GSTextureCache::DrawRequest request(std::uint32_t base, std::uint32_t bw, std::uint32_t psm,
                                    int kind, GSVector4i draw, std::uint32_t writeMask = 0) {
    // Fills in what the lookup tests share, above all the 640x448 size. Scale and the keep flags
    // are left at their defaults, which the tests change on the returned copy.
    GSTextureCache::DrawRequest r;
    r.tex0 = tex0Of(base, bw, psm);
    r.size = {640, 448};
    r.kind = kind;
    r.drawRect = draw;
    r.writeMask = writeMask;
    return r;
}

// A lookup that gives a found target another texture (at a new upscale, as
// a 24-bit depth view, or a 32-bit target read as 16-bit through a copy)
// leaves no source that shows the target on the old texture, which the pool
// lends out again.
TEST_F(TextureCacheTest, SourcesShowingAFoundTargetFollowTheTexturesTheLookupGivesIt) {
    struct Row {
        const char* name;
        std::uint32_t psm, rpsm;
        int kind;
        float upscale;
        int validBottom;
    };
    for (const Row& row : {Row{"new upscale", PSMCT32, PSMCT32, 0, 2.0f, 64},
                           Row{"24-bit depth view", PSMZ32, PSMZ24, 1, 1.0f, 64},
                           Row{"32-bit read as 16-bit", PSMCT32, PSMCT16, 0, 1.0f, 16}}) {
        SCOPED_TRACE(row.name);
        Target* t = MakeTarget(0x1000, 1, row.psm, 64, 64, row.kind);
        ASSERT_NE(t, nullptr);
        // The row read as 16-bit has only 16 valid rows, since that view doubles y: 16 becomes 32,
        // which still fits the target's 64.
        t->validRect = {0, 0, 64, row.validBottom};
        // A non-zero alpha maximum means the top byte of the depth may be in use, so the 24-bit
        // view needs a conversion. With 0 the texture would be kept and the row would test
        // nothing.
        t->alphaMaxSeen = 0x80;
        // Two sources, so that updating only the first one found is not enough.
        Source* shown[2];
        for (Source*& s : shown) {
            s = AddSource(tex0Of(0x1000, 1, row.psm, 6, 6), {0, 0, 64, 64}, false);
            s->targetDerived = true;
            s->showsTargetTexture = true;
            s->textureShared = true;
            s->originTarget = t;
            s->deviceTexture = t->deviceTexture;
            s->upscale = t->upscale;
        }
        GSTextureCache::TargetSizeRequest size;
        size.requestedWidth = 64;
        size.requestedHeight = 64;
        size.upscale = row.upscale;
        GSTextureCache::DrawRequest req = request(0x1000, 1, row.rpsm, row.kind, {0, 0, 64, 64});
        GSTexture* old = t->deviceTexture;
        ASSERT_EQ(cache->AdaptFoundTarget(size, t, req, false), t);
        // Checks the premise: if the texture had not changed, the comparisons below would hold
        // without any source having been updated. `old` is only compared, as the pool has it by
        // now.
        ASSERT_NE(t->deviceTexture, old) << "the lookup kept the texture";
        for (Source* s : shown) {
            EXPECT_EQ(s->deviceTexture, t->deviceTexture);
            EXPECT_EQ(s->upscale, t->upscale);
        }
        cache->ClearAll(false, false, false);
    }
}

TEST_F(TextureCacheTest, TargetForDrawTable) {
    // Same and New both mean that a target came back. None also covers rows where the old target
    // was dropped, so whether it still exists is stated separately in oldKept.
    enum Result { Same, New, None };
    struct Row {
        const char* name;
        // The existing target.
        std::uint32_t psm, bw;
        int kind;
        int idle;
        // The request.
        std::uint32_t base, rpsm, rbw;
        int rkind;
        GSVector4i draw;
        bool keepColour;
        bool disableDepth;
        bool sourceOrigin; // the draw samples a source made from the target
        // Expected: the same target back, a new one, or none; whether the old
        // one still exists; device calls of a kind and how many.
        Result result;
        bool oldKept;
        const char* call;
        int calls;
    };
    // The rows keep plain pointers into these three strings, so they have to be built before the
    // table and live as long as it does.
    const std::string allocColour = "AllocateSurface 6 ";
    const std::string depthToColour =
        "StretchRect shader=" + std::to_string(static_cast<int>(ShaderConvert::DEPTH32_TO_RGBA8));
    const std::string colourToDepth =
        "StretchRect shader=" + std::to_string(static_cast<int>(ShaderConvert::RGBA8_TO_DEPTH32));
    // Width 5 inside width 10 agrees only in the first page row: pixel row 32 starts page 5 in one
    // and page 10 in the other. A draw down to y 200 therefore drops the old target, unless the
    // draw samples it. An idle target goes even for a draw within the first row. A target of the
    // other kind is kept, and its contents are converted only if colour has to be kept.
    const Row rows[] = {
        {"same layout",
         PSMCT32,
         10,
         0,
         0,
         0,
         PSMCT32,
         10,
         0,
         {0, 0, 640, 448},
         true,
         false,
         false,
         Same,
         true,
         "AllocateSurface",
         0},
        {"width 10 as 5 in the first page row",
         PSMCT32,
         10,
         0,
         0,
         0,
         PSMCT32,
         5,
         0,
         {0, 0, 320, 32},
         false,
         false,
         false,
         Same,
         true,
         "AllocateSurface",
         0},
        {"width 10 as 5 below the first page row",
         PSMCT32,
         10,
         0,
         0,
         0,
         PSMCT32,
         5,
         0,
         {0, 0, 320, 200},
         false,
         false,
         false,
         None,
         false,
         "AllocateSurface",
         0},
        {"width 10 as 5 when idle",
         PSMCT32,
         10,
         0,
         1,
         0,
         PSMCT32,
         5,
         0,
         {0, 0, 320, 32},
         false,
         false,
         false,
         None,
         false,
         "AllocateSurface",
         0},
        {"colour where only depth exists",
         PSMZ32,
         10,
         1,
         0,
         0,
         PSMCT32,
         10,
         0,
         {0, 0, 640, 448},
         false,
         false,
         false,
         New,
         true,
         allocColour.c_str(),
         1},
        {"colour from depth, colour kept",
         PSMZ32,
         10,
         1,
         0,
         0,
         PSMCT32,
         10,
         0,
         {0, 0, 64, 64},
         true,
         false,
         false,
         New,
         true,
         depthToColour.c_str(),
         1},
        {"depth from colour, colour kept",
         PSMCT32,
         10,
         0,
         0,
         0,
         PSMZ32,
         10,
         1,
         {0, 0, 64, 64},
         true,
         false,
         false,
         New,
         true,
         colourToDepth.c_str(),
         1},
        {"colour where only depth exists, depth off",
         PSMZ32,
         10,
         1,
         0,
         0,
         PSMCT32,
         10,
         0,
         {0, 0, 640, 448},
         false,
         true,
         false,
         None,
         true,
         "AllocateSurface",
         0},
        {"other base",
         PSMCT32,
         10,
         0,
         0,
         0x800,
         PSMCT32,
         10,
         0,
         {0, 0, 640, 448},
         true,
         false,
         false,
         None,
         true,
         "AllocateSurface",
         0},
        {"width 10 as 5 below the first page row, source's origin",
         PSMCT32,
         10,
         0,
         0,
         0,
         PSMCT32,
         5,
         0,
         {0, 0, 320, 200},
         false,
         false,
         true,
         None,
         true,
         "AllocateSurface",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cache->ClearAll(true, true, true);
        // A pooled surface would be reused without a device call, so the pool is emptied for the
        // AllocateSurface counts to mean anything.
        device->ClearTexturePool();
        GSConfig.UserHacks_DisableDepthSupport = row.disableDepth;
        Target* old = MakeTarget(0, row.bw, row.psm, 640, 448, row.kind);
        old->idleFrames = row.idle;
        old->colourKnown = true;
        // Marks the old target as having real contents, so that a conversion from it is worth
        // drawing.
        old->deviceTexture->SetState(GSTexture::State::Written);
        auto req = request(row.base, row.rbw, row.rpsm, row.rkind, row.draw);
        req.keepColour = row.keepColour;
        // This source lives on the stack and is not entered in the cache; the request only borrows
        // it for the one call. Its shared texture stays the target's property.
        Source sampled(tex0Of(0, row.bw, row.psm), GIFRegTEXA{});
        sampled.targetDerived = true;
        sampled.textureShared = true;
        sampled.originTarget = old;
        if (row.sourceOrigin) {
            req.source = &sampled;
        }
        device->calls.clear();
        Target* got = cache->TargetForDraw(req);
        bool oldExists = false;
        for (auto& list : cache->targetLists) {
            // The old target may be freed by now, so its address is compared with the list's
            // elements and not followed.
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                oldExists |= list.Value(i) == old;
            }
        }
        EXPECT_EQ(oldExists, row.oldKept);
        switch (row.result) {
        case Same:
            EXPECT_EQ(got, old);
            break;
        case New:
            ASSERT_NE(got, nullptr);
            EXPECT_NE(got, old);
            EXPECT_EQ(got->kind, row.rkind);
            EXPECT_EQ(got->Base(), req.tex0.TBP0);
            break;
        case None:
            EXPECT_EQ(got, nullptr);
            break;
        }
        if (got != nullptr) {
            EXPECT_EQ(got->Base(), req.tex0.TBP0) << "never a target at another base";
            EXPECT_EQ(got->readbacksSinceUse, 0);
        }
        EXPECT_EQ(CallsStartingWith(row.call), row.calls) << row.call;
        CheckInvariants();
    }
}

TEST_F(TextureCacheTest, AdaptConversions) {
    // Z32 read as Z24 with alpha seen: converted, alpha range cleared.
    {
        // Depth of 32 bits keeps its top byte in the alpha range. A maximum of 255 says that byte
        // is in use, and a 24-bit view may not show it, so the depth is converted into a new
        // texture.
        Target* t = MakeTarget(0, 10, PSMZ32, 640, 448, 1);
        t->alphaMaxSeen = 255;
        GSTexture* before = t->deviceTexture;
        device->calls.clear();
        Target* got = cache->TargetForDraw(request(0, 10, PSMZ24, 1, {0, 0, 64, 64}));
        ASSERT_EQ(got, t);
        EXPECT_NE(t->deviceTexture, before);
        EXPECT_EQ(t->alphaMaxSeen, 0);
        EXPECT_EQ(t->alphaMinSeen, 0);
        EXPECT_EQ(
            CallsStartingWith("StretchRect shader=" +
                              std::to_string(static_cast<int>(ShaderConvert::DEPTH32_TO_DEPTH24))),
            1);
        cache->RemoveTarget(t);
    }
    {
        Target* t = MakeTarget(0, 10, PSMZ32, 640, 448, 1);
        // A maximum of 0 means the top byte is already empty. The 32-bit texture serves as the
        // 24-bit view unchanged.
        t->alphaMaxSeen = 0;
        GSTexture* before = t->deviceTexture;
        ASSERT_EQ(cache->TargetForDraw(request(0, 10, PSMZ24, 1, {0, 0, 64, 64})), t);
        EXPECT_EQ(t->deviceTexture, before);
        cache->RemoveTarget(t);
    }
    // 32 read as 16 doubles the valid rectangle's y values; back as 32
    // halves them again.
    {
        // Both formats fill the same pages, but a page has 32 rows at 32 bits and 64 at 16 bits.
        // 224 rows are 7 page rows, and 7 times 64 gives 448.
        Target* t = MakeTarget(0, 10, PSMCT32, 640, 224, 0);
        auto req = request(0, 10, PSMCT16, 0, {0, 0, 64, 64});
        req.keepColour = true;
        ASSERT_EQ(cache->TargetForDraw(req), t);
        EXPECT_EQ(t->validRect, (GSVector4i{0, 0, 640, 448}));
        EXPECT_EQ(t->Psm(), PSMCT16);
        // Only the format of the request changes, so the way back is tested on the same target and
        // the same draw.
        req.tex0.PSM = PSMCT32;
        ASSERT_EQ(cache->TargetForDraw(req), t);
        EXPECT_EQ(t->validRect, (GSVector4i{0, 0, 640, 224}));
        cache->RemoveTarget(t);
    }
    // A PSMT8H target asked for as PSMCT32 becomes PSMCT32 without colour.
    {
        // PSMT8H lies in the top byte of 32-bit pixels, so the target already has the page layout
        // of PSMCT32 and can change its format without moving any data.
        Target* t = MakeTarget(0, 10, PSMT8H, 640, 448, 0);
        t->colourKnown = true;
        auto req = request(0, 10, PSMCT32, 0, {0, 0, 64, 64});
        req.keepColour = true;
        ASSERT_EQ(cache->TargetForDraw(req), t);
        EXPECT_EQ(t->Psm(), PSMCT32);
        cache->RemoveTarget(t);
    }
}

TEST_F(TextureCacheTest, AdaptRescale) {
    struct Row {
        std::uint8_t halfPixel;
        const char* log;
    };
    for (const Row& row :
         {Row{4, "DownsampleFiltered 2 offset=2,2"}, Row{0, "DownsampleFiltered 2 offset=0,0"}}) {
        GSConfig.halfPixelOffset = row.halfPixel;
        // The target is made at scale 2 and the request stays at 1, so the texture has to shrink
        // from 1280 to 640 texels across. The half-pixel setting shows only in the offset given to
        // the filter: 2,2 for setting 4, and none for 0.
        Target* t = MakeTarget(0, 10, PSMCT32, 640, 448, 0, 2.0f);
        device->calls.clear();
        auto req = request(0, 10, PSMCT32, 0, {0, 0, 64, 64});
        req.keepColour = true;
        ASSERT_EQ(cache->TargetForDraw(req), t);
        EXPECT_EQ(t->upscale, 1.0f);
        EXPECT_EQ(CallsStartingWith(row.log), 1) << row.log;
        EXPECT_EQ(t->deviceTexture->GetWidth(), 640);
        cache->RemoveTarget(t);
    }
    // keepScale on a depth request changes the request, not the target.
    Target* z = MakeTarget(0, 10, PSMZ32, 640, 448, 1, 2.0f);
    // The target keeps scale 2 although the request began at 1: the request is what gives way.
    auto req = request(0, 10, PSMZ32, 1, {0, 0, 64, 64});
    req.keepScale = true;
    req.keepColour = true;
    ASSERT_EQ(cache->TargetForDraw(req), z);
    EXPECT_EQ(z->upscale, 2.0f);
}

TEST_F(TextureCacheTest, CoveringDrawInvalidatesOrClears) {
    struct Row {
        float upscale;
        std::uint8_t halfPixel;
        GSTexture::State state;
    };
    for (const Row& row :
         {Row{1.0f, 0, GSTexture::State::Discardable}, Row{2.0f, 0, GSTexture::State::ClearPending},
          Row{2.0f, 4, GSTexture::State::Discardable}}) {
        GSConfig.halfPixelOffset = row.halfPixel;
        Target* t = MakeTarget(0, 10, PSMCT32, 640, 448, 0, row.upscale);
        // A pending area, to show that a draw over the whole target makes its upload pointless: it
        // is dropped, not uploaded.
        t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 64, 64}, PSMCT32, 10, 15, false);
        // The state starts as Written, so the Discardable or ClearPending found later can only
        // come from the lookup.
        t->deviceTexture->SetState(GSTexture::State::Written);
        auto req = request(0, 10, PSMCT32, 0, {0, 0, 640, 448});
        req.upscale = row.upscale;
        // The draw covers all 640x448 pixels and does not ask to keep colour, so the old contents
        // are given up. At scale 1 they are just discarded. At scale 2 the half-pixel setting
        // decides: with 0 the texture is cleared first, with 4 it is discarded as well.
        ASSERT_EQ(cache->TargetForDraw(req), t);
        EXPECT_TRUE(t->dirtyAreas.areas.empty());
        EXPECT_EQ(t->deviceTexture->GetState(), row.state);
        cache->RemoveTarget(t);
    }
}

// ---- Queries ----

TEST_F(TextureCacheTest, Queries) {
    Target* t24 = MakeTarget(0x100, 10, PSMCT24, 640, 448, 0);
    // A 24-bit target serves a 32-bit request at its base. A PSMT8H request reads only the top
    // byte, so it finds nothing until the high alpha bits are known to be in the texture.
    EXPECT_EQ(cache->FindTargetForFormat(0x100, PSMCT32), t24);
    EXPECT_EQ(cache->FindTargetForFormat(0x100, PSMT8H), nullptr);
    t24->highAlphaKnown = true;
    EXPECT_EQ(cache->FindTargetForFormat(0x100, PSMT8H), t24);
    // Both bounds are inclusive, so equal bounds ask about a single block. The target covers 140
    // pages from 0x100, up to block 0x127F, far below 0x3000.
    EXPECT_EQ(cache->FindTargetOverlappingBlocks(0x100, 0x100), t24);
    EXPECT_EQ(cache->FindTargetOverlappingBlocks(0x3000, 0x3001), nullptr);
    Target* other = MakeTarget(0x2000, 10, PSMCT32, 64, 32, 0);
    EXPECT_EQ(cache->targetLists[0].Value(cache->targetLists[0].Front()), other);
    // A target found by base moves to the front, so this query changes the order that later
    // searches see. The checks of Front() before and after depend on the order of these lines.
    EXPECT_EQ(cache->FindTargetAtBase(0x100, 10, 0, 0), t24);
    EXPECT_EQ(cache->targetLists[0].Value(cache->targetLists[0].Front()), t24);
    EXPECT_TRUE(cache->PromoteWideTargetAt(0x2000));
    EXPECT_EQ(cache->targetLists[0].Value(cache->targetLists[0].Front()), other);
    EXPECT_FALSE(cache->PromoteWideTargetAt(0x3000));

    // Releasing is allowed with nothing kept and twice in a row. Giving the same texture back a
    // second time would show as a duplicate in the pool at the end of the test.
    cache->ReleaseDepthCopy();
    cache->SetDepthCopy(device->CreateDepthStencil(8, 8, false, true));
    cache->ReleaseDepthCopy();
    cache->ReleaseDepthCopy();
    EXPECT_EQ(cache->GetDepthCopy(), nullptr);
    // A reset also empties the written rectangle, so nothing in the copy counts as current until
    // something is written.
    cache->ResetDepthCopyInfo(1, 2, 3);
    GSTextureCache::DepthCopyInfo info;
    cache->GetDepthCopyInfo(info);
    EXPECT_EQ(info.base, 1u);
    EXPECT_EQ(info.writtenRect, (GSVector4i{}));

    // A region with no limits set falls back to the whole texture, here 256x128.
    EXPECT_EQ(SourceRegionRect(GSTextureCache::SourceRegion{}, 256, 128),
              (GSVector4i{0, 0, 256, 128}));
}

} // namespace

namespace {

// ---- Smaller rules ----

TEST_F(TextureCacheTest, PaletteKeysBySize) {
    std::vector<std::uint32_t> colours(256, 0x80112233);
    // The two keys have the same colours and differ only in length. A lookup by contents alone
    // would hand a 16-colour palette to a 256-colour texture.
    const GSTextureCache::PaletteLookupKey small{colours.data(), 16};
    const GSTextureCache::PaletteLookupKey large{colours.data(), 256};
    EXPECT_FALSE(small == large);
    EXPECT_TRUE(small == (GSTextureCache::PaletteLookupKey{colours.data(), 16}));
    // The constructor creates the palette's texture at once and counts it: 16 colours of 4 bytes
    // are 64 bytes of source memory. The alpha range comes from the top byte of 0x80112233.
    auto palette = std::make_shared<GSTextureCache::Palette>(colours.data(), 16, true);
    ASSERT_NE(palette->paletteTexture, nullptr);
    EXPECT_EQ(palette->alphaMin, 0x80);
    EXPECT_EQ(palette->alphaMax, 0x80);
    EXPECT_EQ(cache->sourceMemory, 16u * 4);
    // The key is built on the palette's own colours and not on the local vector, so it stays
    // usable for as long as the map holds the palette.
    cache->paletteMaps[0].emplace(GSTextureCache::PaletteLookupKey{palette->colours, 16}, palette);
    // Leaves the map's reference as the only one. Otherwise clearing the map would not destroy the
    // palette, and its bytes would remain counted.
    palette.reset();
    CheckInvariants();
    cache->ClearAll(true, false, false);
    EXPECT_EQ(cache->sourceMemory, 0u);
}

TEST_F(TextureCacheTest, WrappedRangesAndContainment) {
    Target* t = MakeTarget(0x3FF0, 1, PSMCT32, 64, 32, 0);
    // A last block below the base means the range passes the end of memory. Unwrapped it is 0x4000
    // + 0x10 = 0x4010, which can be compared with the base as an ordinary number.
    t->lastBlock = 0x0010;
    EXPECT_EQ(t->UnwrappedLastBlock(), 0x4010u);
    EXPECT_TRUE(t->ContainsRect(0x3FF0, 1, PSMCT32, {0, 0, 8, 8}));
    EXPECT_FALSE(t->ContainsRect(0x3000, 1, PSMCT32, {0, 0, 8, 8}));
    // Same base but half the height, so it lies wholly inside the first target. The search for an
    // inner target must skip the outer one itself, and the overlap query returns the newer of the
    // two.
    Target* inner = MakeTarget(0x3FF0, 1, PSMCT32, 64, 16, 0);
    EXPECT_EQ(cache->FindTargetInside(t, 0, PSMCT32), inner);
    EXPECT_EQ(cache->FindTargetOverlappingRect(0x3FF0, 1, PSMCT32, {0, 0, 8, 8}), inner);
}

TEST_F(TextureCacheTest, UploadEdges) {
    // Areas wholly outside the native size: dropped, nothing drawn.
    Target* t = MakeTarget(0, 1, PSMCT32, 64, 32, 0);
    // The area begins exactly where the 64x32 target ends, so nothing is left of it after
    // clipping. It has to be removed even so, or it would be tried again at each upload.
    t->dirtyAreas.areas.emplace_back(GSVector4i{64, 32, 128, 64}, PSMCT32, 1, 15, false);
    device->calls.clear();
    t->UploadDirtyAreas(false);
    EXPECT_TRUE(t->dirtyAreas.areas.empty());
    EXPECT_EQ(CallsStartingWith("MultiStretchRects"), 0);

    // Two areas only widen the alpha range.
    t->alphaMinSeen = 10;
    t->alphaMaxSeen = 20;
    std::vector<std::uint32_t> pixels(64 * 32, 0x64000000);
    GIFRegBITBLTBUF blt;
    blt.DBW = 1;
    GIFRegTRXPOS pos;
    GIFRegTRXREG reg;
    reg.RRW = 64;
    reg.RRH = 32;
    int tx = 0;
    int ty = 0;
    GSPsmTable[PSMCT32].WriteImage(state->LocalMemory(), tx, ty,
                                   reinterpret_cast<const std::uint8_t*>(pixels.data()),
                                   64 * 32 * 4, blt, pos, reg);
    t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 32, 32}, PSMCT32, 1, 15, false);
    t->dirtyAreas.areas.emplace_back(GSVector4i{32, 0, 64, 32}, PSMCT32, 1, 15, true);
    device->calls.clear();
    t->UploadDirtyAreas(true);
    EXPECT_EQ(t->alphaMinSeen, 10);
    EXPECT_EQ(t->alphaMaxSeen, 100);
    // At upscale 1 no record filters.
    EXPECT_EQ(CallsStartingWith("StretchRect shader=0 mask=15 depth=0 linear=0"), 2);
    cache->RemoveTarget(t);

    // At upscale 2 only the area flagged linear filters on a colour target.
    Target* up = MakeTarget(0, 1, PSMCT32, 64, 32, 0, 2.0f);
    up->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 32, 32}, PSMCT32, 1, 15, false);
    up->dirtyAreas.areas.emplace_back(GSVector4i{32, 0, 64, 32}, PSMCT32, 1, 15, true);
    device->calls.clear();
    up->UploadDirtyAreas(true);
    EXPECT_EQ(CallsStartingWith("StretchRect shader=0 mask=15 depth=0 linear=0"), 1);
    EXPECT_EQ(CallsStartingWith("StretchRect shader=0 mask=15 depth=0 linear=1"), 1);
}

TEST_F(TextureCacheTest, DepthUploadShadersAndTheKeptCopy) {
    struct Row {
        std::uint32_t psm;
        ShaderConvert shader;
    };
    // PSMZ24 uses the same 32-bit shader as PSMZ32; only the 16-bit format needs the 5-5-5-1
    // unpacking.
    for (const Row& row : {Row{PSMZ24, ShaderConvert::RGBA8_TO_DEPTH32},
                           Row{PSMZ16, ShaderConvert::RGB5A1_TO_DEPTH16},
                           Row{PSMZ32, ShaderConvert::RGBA8_TO_DEPTH32}}) {
        Target* t = MakeTarget(0x200, 1, row.psm, 64, 64, 1);
        t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 64, 32}, row.psm, 1, 15, false);
        cache->SetDepthCopy(device->CreateDepthStencil(64, 128, false, true));
        // The copy is declared to belong to base 0x200, the base of the target. That match is what
        // makes the upload refresh it.
        cache->ResetDepthCopyInfo(0x200, 32, 0);
        device->calls.clear();
        t->UploadDirtyAreas(false);
        EXPECT_EQ(CallsStartingWith("MultiStretchRects 1 shader=" +
                                    std::to_string(static_cast<int>(row.shader))),
                  1)
            << row.psm;
        // The kept copy of this depth buffer is refreshed by one more stretch.
        EXPECT_EQ(CallsStartingWith("StretchRect shader=" +
                                    std::to_string(static_cast<int>(ShaderConvert::DEPTH_COPY)) +
                                    " "),
                  1);
        cache->ReleaseDepthCopy();
        cache->RemoveTarget(t);
    }
}

TEST_F(TextureCacheTest, LocatedBlocksUnderADirtyAreaAreNotUsed) {
    Target* t = MakeTarget(0x100, 10, PSMCT32, 640, 256, 0);
    const GSVector4i rect{0, 0, 8, 8};
    // One page past the base at width 10 lies at {64, 0}, which is exactly the page marked dirty
    // next. From then on the texture there is older than memory, so the block may not be taken
    // from the target. Without a target the answer is simply that nothing was found.
    EXPECT_TRUE(cache->LocateRectInTarget(0x100 + 32, 10, PSMCT32, rect, t).found);
    t->dirtyAreas.areas.emplace_back(GSVector4i{64, 0, 128, 32}, PSMCT32, 10, 15, false);
    EXPECT_FALSE(cache->LocateRectInTarget(0x100 + 32, 10, PSMCT32, rect, t).found);
    EXPECT_FALSE(cache->LocateRectInTarget(0x100, 10, PSMCT32, rect, nullptr).found);
}

TEST_F(TextureCacheTest, TargetTextureForClut) {
    Target* t = MakeTarget(0x300, 1, PSMCT32, 64, 32, 0);
    // The outputs start with values that cannot be right, so the checks for {0, 0} and 1 prove
    // that the call wrote them.
    GSVector2i offset{5, 5};
    float upscale = 0;
    EXPECT_EQ(cache->TargetTextureForClut(0x300, PSMCT32, 0, &offset, &upscale, {16, 16}),
              t->deviceTexture);
    EXPECT_EQ(offset, (GSVector2i{0, 0}));
    EXPECT_EQ(upscale, 1.0f);
    // The target's width is 1. A third argument of 0 is accepted for it, while 2 does not match
    // and finds nothing.
    EXPECT_EQ(cache->TargetTextureForClut(0x300, PSMCT32, 2, &offset, &upscale, {16, 16}), nullptr);
    // The texture does not have the newest bytes of this area yet, so the palette may not be read
    // from it and the call returns null.
    t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 8, 8}, PSMCT32, 1, 15, false);
    EXPECT_EQ(cache->TargetTextureForClut(0x300, PSMCT32, 0, &offset, &upscale, {16, 16}), nullptr);
}

} // namespace

namespace {

// The fake device's pooled textures in the cache's formats, with their
// pending-clear and undefined states and the texels a pending clear leaves.
TEST_F(TextureCacheTest, FakeDeviceFormatsAndStates) {
    using F = GSTexture::Format;
    for (F format : {F::Rgba8, F::D32S8, F::R32F, F::U8, F::R16UI, F::R32UI}) {
        // Only D32S8 is requested as a depth surface. R32F also carries depth values but is
        // acquired as a colour target.
        const int type = format == F::D32S8 ? GSTexture::TypeDepth : GSTexture::TypeTarget;
        // The same request is made with and without a clear. The first leaves the clear pending;
        // the second makes the contents disposable, so a reader may not rely on them.
        GSTexture* cleared = device->AcquireTexture(type, 4, 4, 1, format, true, true);
        ASSERT_NE(cleared, nullptr);
        EXPECT_EQ(cleared->GetState(), GSTexture::State::ClearPending);
        GSTexture* undefined = device->AcquireTexture(type, 4, 4, 1, format, false, true);
        EXPECT_EQ(undefined->GetState(), GSTexture::State::Discardable);
        device->ReturnToPool(cleared);
        device->ReturnToPool(undefined);
    }
    GSTexture* colour = device->CreateRenderTarget(4, 4, F::Rgba8, false, true);
    // The clear only sets a value and a state; the texels change when MaterializeClear carries it
    // out. That is why it is called before the texel is read.
    device->ClearRenderTarget(colour, 0x11223344);
    static_cast<FakeGSTexture*>(colour)->MaterializeClear();
    EXPECT_EQ(static_cast<FakeGSTexture*>(colour)->Texel32(3, 3), 0x11223344u);
    GSTexture* depth = device->CreateDepthStencil(4, 4, false, true);
    device->ClearDepth(depth, 0.5f);
    static_cast<FakeGSTexture*>(depth)->MaterializeClear();
    // The fake stores depth as a 32-bit fraction of the full range: 0.5 times 2 to the 32nd is
    // 0x80000000.
    EXPECT_EQ(static_cast<FakeGSTexture*>(depth)->Texel32(0, 0), 0x80000000u);
    device->ReturnToPool(colour);
    device->ReturnToPool(depth);
    // The profile can be switched on a living device, and the reported API and features follow it.
    // Depth feedback is off under D3D11 and on under Vulkan.
    device->SetProfile(FakeGSDevice::Profile::D3D11);
    EXPECT_EQ(device->GetGraphicsApi(), GSDevice::GraphicsApi::D3D11);
    EXPECT_FALSE(device->Features().depthFeedback());
    device->SetProfile(FakeGSDevice::Profile::Vulkan);
    EXPECT_TRUE(device->Features().depthFeedback());
}

} // namespace
