// Texture sources of the hardware texture cache on the CPU device: the
// texels a source uploads against local memory's own reader and the CPU
// GS's, block-wise and whole, the hash-cache keys against xxhsum and the
// published FNV-1a values, the palette maps and the replacement hand-over.
// After every test the cache's counters must equal the bytes the device
// still lends, by owner.

#include <gtest/gtest.h>

#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <xxhash.h>

#include "fake_gs_device.h"
#include "gs_manual.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "replacement_loader_wait.h"
#include "runtime/gs/gs.h"
#include "temp_folder.h"
#include "texture_cache_fixture.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;
using vxtest::FakeGSTexture;
using Source = GSTextureCache::Source;
using SourceRegion = GSTextureCache::SourceRegion;

// 4 MiB is 0x4000 blocks of 256 bytes, so a block number times 256 is a byte offset into local
// memory and block numbers wrap with a mask of 0x3FFF.
constexpr std::uint32_t kMem = 4 * 1024 * 1024;

using vxtest::tex0Of;

// The arguments follow the register's order TA0, AEM, TA1. With (0x40, 1, 0xC0), used by the
// upload tests, 16-bit texels get alpha 0x40 or 0xC0 by their top bit, and AEM turns a black texel
// with a clear top bit transparent.
GIFRegTEXA texaOf(std::uint32_t ta0, std::uint32_t aem, std::uint32_t ta1) {
    GIFRegTEXA t;
    t.TA0 = ta0;
    t.AEM = aem;
    t.TA1 = ta1;
    return t;
}

// The sequence of mt19937 is fixed by the standard, so a seed names the same bytes on every run
// and a failing case can be repeated. Only the low byte of each 32-bit draw is kept.
std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// Packs the bounds as four 16-bit fields, x0 lowest, then x1, y0 and y1. Each goes through
// uint16_t first, since a negative int widened directly would spill sign bits into the fields
// above it. regionOf(10, 110, 0, 0) gives 0x006E000A, a region 100 wide with no vertical part.
SourceRegion regionOf(int x0, int x1, int y0, int y1) {
    SourceRegion r;
    r.bits = static_cast<std::uint64_t>(static_cast<std::uint16_t>(x0)) |
             (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x1)) << 16) |
             (static_cast<std::uint64_t>(static_cast<std::uint16_t>(y0)) << 32) |
             (static_cast<std::uint64_t>(static_cast<std::uint16_t>(y1)) << 48);
    return r;
}

// Its tests often build sources, records and textures by hand. Since each test ends in
// CheckCounters, such a test must move the byte counters together with the ownership, or the final
// check fails although the cache did nothing wrong.
class TextureSourceTest : public vxtest::TextureCacheFixture {
protected:
    void CheckAtEnd() override { CheckCounters(); }

    // The counters equal the bytes of what each owner holds, and every lent
    // texture has exactly one owner.
    void CheckCounters() {
        // Counts how many holders claim each texture. A texture claimed by two holders would be
        // returned twice, so the loop at the end demands exactly one claim for every lent texture.
        std::unordered_map<const GSTexture*, int> owners;
        std::uint64_t sourceBytes = 0;
        std::uint64_t hashBytes = 0;
        std::uint64_t replacementBytes = 0;
        std::uint64_t targetBytes = 0;
        for (auto& list : cache->targetLists) {
            // The target lists are linked by 16-bit indexes in which 0 ends the list. Front() of
            // an empty list is therefore 0, which the tests below also use to see that no target
            // is left.
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                const GSTextureCache::Target* t = list.Value(i);
                targetBytes += GSTextureCacheMemorySize(t->deviceTexture);
                ++owners[t->deviceTexture];
            }
        }
        std::vector<const Source*> all(cache->sources.allSources.begin(),
                                       cache->sources.allSources.end());
        // The draw-only source is kept outside allSources, so it has to be added by hand or a
        // texture of its own would look lost.
        if (cache->drawOnlySource != nullptr) {
            all.push_back(cache->drawOnlySource);
        }
        for (const Source* s : all) {
            // A source owns its texture only when it neither shares a target's nor shows a
            // hash-cache record's; those are counted with the target or the record. A texture of
            // its own that was made from a target is charged to targetMemory, another one to
            // sourceMemory.
            if (s->deviceTexture != nullptr && !s->textureShared && s->hashEntry == nullptr) {
                (s->originTarget != nullptr ? targetBytes : sourceBytes) +=
                    GSTextureCacheMemorySize(s->deviceTexture);
                ++owners[s->deviceTexture];
            }
        }
        // The shimmer copies are held by the cache itself and charged to targetMemory. A source
        // showing one must be marked as sharing it, or the copy would be counted twice.
        for (const GSTexture* tex : cache->sharpShimmer.textures) {
            if (tex != nullptr) {
                targetBytes += GSTextureCacheMemorySize(tex);
                ++owners[tex];
            }
        }
        EXPECT_EQ(cache->targetMemory, targetBytes);
        for (const auto& map : cache->paletteMaps) {
            for (const auto& [key, palette] : map) {
                // A palette may exist for its colours alone. Only one that has been given a
                // texture costs device memory, and that is charged to sourceMemory along with the
                // sources.
                if (palette->paletteTexture != nullptr) {
                    sourceBytes += GSTextureCacheMemorySize(palette->paletteTexture);
                    ++owners[palette->paletteTexture];
                }
            }
        }
        // The record owns its texture once, whatever its refCount says, so the sources showing it
        // add nothing. The flag countsAsReplacement picks the counter, and it has to change
        // together with the bytes when a replacement takes over a record.
        for (const auto& [key, record] : cache->hashCache) {
            (record.countsAsReplacement ? replacementBytes : hashBytes) +=
                GSTextureCacheMemorySize(record.texture);
            ++owners[record.texture];
        }
        EXPECT_EQ(cache->sourceMemory, sourceBytes);
        EXPECT_EQ(cache->hashCacheMemory, hashBytes);
        EXPECT_EQ(cache->replacementMemory, replacementBytes);
        const std::vector<FakeGSTexture*> lent = device->LentTextures();
        // Equal counts plus finding each lent texture among the owners make the match one to one.
        // An owner still pointing at a returned texture shows up as a difference in the counts.
        EXPECT_EQ(lent.size(), owners.size());
        for (FakeGSTexture* t : lent) {
            const auto it = owners.find(t);
            // This has to stop the check, since the next line reads through the iterator.
            ASSERT_NE(it, owners.end()) << "a lent texture nobody holds";
            EXPECT_EQ(it->second, 1) << "a texture held twice";
        }
    }

    GSLocalMemory& mem() { return state->LocalMemory(); }

    // Sends an IMAGE transfer of random data to our state and, when given,
    // to the CPU GS.
    void upload(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm, std::uint32_t w,
                std::uint32_t h, std::uint32_t seed, veskar2::GsFrontend* cpu = nullptr) {
        // The size is worked out in bits and rounded up, because PSMT4 stores two texels in a
        // byte. 16 x 16 PSMCT32 is 8192 bits or 1024 bytes; 32 x 32 PSMT4 is 4096 bits or 512
        // bytes.
        const std::size_t bytes =
            (gs_manual::elementBits(static_cast<std::uint8_t>(psm)) * w * h + 7) / 8;
        const std::vector<std::uint8_t> packet =
            gs_manual::uploadPacket(bp, bw, psm, 0, 0, w, h, randomBytes(bytes, seed));
        // TransferPath3 is given a count of 16-byte units while the CPU GS takes bytes. The copy
        // is rounded up to whole units, zero-filled at the end and aligned to 64 bits: a packet of
        // 1040 bytes becomes 130 words and is sent as 65 units.
        std::vector<std::uint64_t> aligned((packet.size() + 15) / 16 * 2);
        std::memcpy(aligned.data(), packet.data(), packet.size());
        state->TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                             static_cast<std::uint32_t>(aligned.size() / 2));
        if (cpu != nullptr) {
            cpu->processGifPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
        }
    }

    // Loads a CLUT of 256 random colours from block 0x3000 and reads it for
    // the texture.
    void loadClut(GIFRegTEX0& tex0, GIFRegTEXA texa) {
        // The seed is fixed, so each call loads the same 256 colours. They overwrite 1024 bytes
        // from block 0x3000, that is blocks 0x3000 to 0x3003, so a test whose texture covers these
        // must load the CLUT before it uploads or compares.
        upload(0x3000, 1, PSMCT32, 16, 16, 99);
        // The register is the caller's own, taken by reference: a source made from it afterwards
        // carries the CLUT's address and format. Other mip levels need these fields copied to
        // them.
        tex0.CBP = 0x3000;
        tex0.CPSM = PSMCT32;
        tex0.CSM = 0;
        tex0.CSA = 0;
        tex0.CLD = 1;
        // Write takes the colours from local memory into the CLUT buffer and Read32 then expands
        // them into the table that Clut32() returns. Reading first would leave the table with the
        // previous colours.
        mem().clut().Write(tex0, GIFRegTEXCLUT());
        mem().clut().Read32(tex0, texa);
    }

    // Makes a source without the cache's lookup and without loading any texels. The cache owns it
    // from Add on, and the counter is raised here because nothing else accounts for a texture
    // created directly on the device.
    Source* makeSource(GIFRegTEX0 tex0, GIFRegTEXA texa, int levels = 1, SourceRegion region = {}) {
        auto* s = new Source(tex0, texa);
        s->region = region;
        // With a region the texture covers only that part of the level, so its first texel stands
        // for the region's corner and not for texel (0, 0).
        const GSVector4i r = SourceLevelRect(tex0, region);
        s->deviceTexture = device->CreateSampledTexture(r.width(), r.height(), levels,
                                                        GSTexture::Format::Rgba8, false);
        cache->sourceMemory += GSTextureCacheMemorySize(s->deviceTexture);
        cache->sources.Add(s,
                           GSPsmTable[tex0.PSM].Bind(static_cast<std::uint32_t>(tex0.TBP0),
                                                     static_cast<std::uint32_t>(tex0.TBW),
                                                     static_cast<std::uint32_t>(tex0.PSM)),
                           r);
        return s;
    }

    // The first texel where level L of the source differs from local
    // memory's reader of (tex0, rect); empty when all agree.
    std::string compare(Source* s, GIFRegTEX0 tex0, const GSVector4i& rect, int level,
                        const GSVector4i& origin) {
        const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
        auto* tex = static_cast<FakeGSTexture*>(s->deviceTexture);
        const std::uint32_t pitch = tex->LevelPitch(level);
        for (int y = rect.top; y < rect.bottom; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                // The rect is in texture coordinates, and origin is the coordinate at which the
                // device texture begins. Device texels are 4 bytes each, and the copy avoids an
                // unaligned read.
                std::uint32_t got;
                std::memcpy(&got,
                            tex->Level(level).data() +
                                static_cast<std::size_t>(y - origin.top) * pitch +
                                static_cast<std::size_t>(x - origin.left) * 4,
                            4);
                // ReadTexel applies the palette and TEXA rules, and it reads local memory and the
                // CLUT as they are at this moment. Compare a source before either of them is
                // changed again.
                const std::uint32_t expected =
                    GSPsmTable[psm].ReadTexel(mem(), x, y, tex0, s->regTexa);
                if (got != expected) {
                    char text[128];
                    std::snprintf(text, sizeof(text), "texel (%d, %d) level %d: %08x, memory %08x",
                                  x, y, level, got, expected);
                    return text;
                }
            }
        }
        return {};
    }
};

// ---- Hashes ----

TEST(TextureSourceHashes, FnvAndCombineMatchThePublishedValues) {
    // No bytes leave the FNV offset basis untouched, so an empty input has a hash that is not
    // zero.
    EXPECT_EQ(Fnv1a64("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(Fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(Fnv1a64("foobar", 6), 0x85944171f73967e8ull);
    const std::uint64_t zero = 0;
    EXPECT_EQ(Fnv1a64(&zero, 8), 0xa8c7f832281a39c5ull);
    // From a start of 0 the shift terms vanish and the result is the value's own hash plus
    // 0x9e3779b9: 0xa8c7f832281a39c5 + 0x9e3779b9 = 0xa8c7f832c651b37e.
    EXPECT_EQ(CombineHashes(0, {0}), 0xa8c7f832c651b37eull);
    // The second value mixes the first one's result in.
    const std::uint64_t s1 = 0xa8c7f832c651b37eull;
    // These are the eight bytes of the 64-bit number 1 in little-endian order, which is how
    // CombineHashes sees its second value. The length is given because the text holds zero bytes.
    const std::uint64_t f = Fnv1a64("\x01\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(CombineHashes(0, {0, 1}), s1 ^ (f + 0x9e3779b9u + (s1 << 6) + (s1 >> 2)));
}

// xxhsum -H3 of the bytes in a file, as the number it prints.
std::uint64_t xxhsum(const std::vector<std::uint8_t>& bytes) {
    const vxtest::TempFolder folder;
    const std::string path = (folder.path() / "hash.bin").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing writes out what is still buffered, so it has to come before the command that reads
    // the file.
    std::fclose(f);
    // The tool's error output is dropped. A machine without xxhsum therefore shows up as an empty
    // answer, which the check on the read reports, and the function then returns 0.
    const std::string command = "xxhsum -H3 " + path + " 2>/dev/null";
    std::FILE* p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), p) != nullptr;
    pclose(p);
    EXPECT_TRUE(read) << "xxhsum gave nothing";
    // "XXH3 (path) = <hex>".
    const char* hex = std::strstr(line, "= ");
    EXPECT_NE(hex, nullptr) << line;
    return hex != nullptr ? std::strtoull(hex + 2, nullptr, 16) : 0;
}

TEST_F(TextureSourceTest, KeyHashesEqualXxhsumOfTheBytesHashed) {
    // Filling the whole of local memory with random bytes makes the blocks differ, so hashing a
    // wrong block or a wrong order cannot give the right key by chance.
    std::vector<std::uint8_t> background = randomBytes(kMem, 5);
    std::memcpy(mem().data(), background.data(), kMem);
    // Block path: a 64 x 32 PSMCT32 texture at block 0 is page 0, blocks in
    // row order of the page.
    {
        // 64 x 32 texels are four rows of eight blocks of 8 x 8, exactly one page. The base and
        // the buffer width passed to BlockIndex below match this register.
        const GIFRegTEX0 tex0 = tex0Of(0, 1, PSMCT32, 6, 5);
        const GSTextureCache::HashCacheKey key =
            GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), nullptr, nullptr, {});
        std::vector<std::uint8_t> bytes;
        for (int by = 0; by < 4; ++by) {
            for (int bx = 0; bx < 8; ++bx) {
                // Neighbouring blocks of the picture are not all neighbours in memory, so each
                // address is looked up from the texel position. Hashing the page as one run of
                // 8192 bytes would give another value.
                const std::uint32_t block = GSPsmTable[PSMCT32].BlockIndex(bx * 8, by * 8, 0, 1);
                bytes.insert(bytes.end(), mem().data() + block * 256,
                             mem().data() + block * 256 + 256);
            }
        }
        EXPECT_EQ(key.textureHash, xxhsum(bytes));
        // No CLUT was passed in, and the key marks that with 0 instead of the hash of nothing.
        EXPECT_EQ(key.clutHash, 0u);
    }
    // Row path: a 4 x 4 PSMT8 texture (narrower than a block) hashes its
    // index rows.
    {
        // The sizes are powers of two, so TW 2 and TH 2 mean 4 x 4. A PSMT8 block is 16 x 16, and
        // hashing the whole block would let texels outside the texture change the key.
        GIFRegTEX0 tex0 = tex0Of(0x100, 1, PSMT8, 2, 2);
        loadClut(tex0, GIFRegTEXA());
        const GSTextureCache::HashCacheKey key = GSTextureCache::MakeHashCacheKey(
            tex0, GIFRegTEXA(), mem().clut().Clut32(), nullptr, {});
        std::vector<std::uint8_t> bytes;
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                // One byte per index, without gaps between the rows: 16 bytes in all go into the
                // hash.
                bytes.push_back(
                    static_cast<std::uint8_t>(GSPsmTable[PSMT8].ReadPixel(mem(), x, y, 0x100, 1)));
            }
        }
        EXPECT_EQ(key.textureHash, xxhsum(bytes));
        const auto* c = reinterpret_cast<const std::uint8_t*>(mem().clut().Clut32());
        // All 256 entries of 4 bytes are hashed, although a 4 x 4 texture can use no more than 16
        // of them.
        EXPECT_EQ(key.clutHash, xxhsum(std::vector<std::uint8_t>(c, c + 1024)));
        EXPECT_EQ(key.texaBits, 0u);
    }
}

// Whole-block levels of random formats, bases, widths and sizes (large ones
// gather several batches, bases near the end wrap): the digest with short
// runs gathered, with each run its own update, and XXH3 of the level's
// blocks laid end to end in row order must all be equal.
TEST_F(TextureSourceTest, GatheredBlockRunsHashAsEachRunAndAsTheBlocksInOrder) {
    std::vector<std::uint8_t> background = randomBytes(kMem, 17);
    std::memcpy(mem().data(), background.data(), kMem);
    // The formats whose whole-block levels are hashed block by block (those
    // with pixels of part of a word are read and hashed by rows).
    const std::uint32_t formats[] = {PSMCT32, PSMT8, PSMT4, PSMZ32};
    std::mt19937 rng(93);
    for (int i = 0; i < 120; ++i) {
        const std::uint32_t psm = formats[rng() % std::size(formats)];
        const GSPsmInfo& f = GSPsmTable[psm];
        // Guards the list above: a format that uses only part of each word would be hashed by
        // rows, and the comparison with whole blocks would no longer mean anything.
        ASSERT_EQ(f.pixelMask, 0xFFFFFFFFu) << "psm " << psm;
        const int bw = static_cast<int>(f.blockMaskX) + 1;
        const int bh = static_cast<int>(f.blockMaskY) + 1;
        // Starts at the logarithm of the block's width, so a level is made of whole blocks, and
        // ends at 10. For PSMCT32, 8 wide, that is 3 + 0..7, or 8 to 1024 texels; the height is
        // chosen the same way.
        const std::uint32_t tw = static_cast<std::uint32_t>(std::countr_zero(unsigned(bw))) +
                                 rng() % (11 - std::countr_zero(unsigned(bw)));
        const std::uint32_t th = static_cast<std::uint32_t>(std::countr_zero(unsigned(bh))) +
                                 rng() % (11 - std::countr_zero(unsigned(bh)));
        // About a quarter of the bases lie in the last 256 blocks, 0x3F00 to 0x3FFF, where larger
        // levels run over the end of memory and continue at block 0.
        const std::uint32_t base = rng() % 4 == 0 ? 0x3F00 + rng() % 0x100 : rng() % 0x4000;
        // The buffer may be narrower than the texture, for example 64 texels for a 1024-wide one,
        // so that rows of blocks overlap in memory. The expected bytes use the same addressing and
        // repeat those blocks.
        const std::uint32_t tbw = 1 + rng() % 16;
        const GIFRegTEX0 tex0 = tex0Of(base, tbw, psm, tw, th);
        const auto key = [&](bool eachRun) {
            // The switch outlives the call, so it is turned off again before the lambda returns;
            // left on, it would change how later cases are hashed.
            GSSetHashFeedsEachRunForTest(eachRun);
            const auto k =
                GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), nullptr, nullptr, {});
            GSSetHashFeedsEachRunForTest(false);
            return k.textureHash;
        };
        std::vector<std::uint8_t> bytes;
        for (int y = 0; y < (1 << th); y += bh) {
            for (int x = 0; x < (1 << tw); x += bw) {
                // The mask does the wrapping at the end of local memory: block 0x4000 is block 0.
                // Without it the copy below would read past the 4 MiB.
                const std::uint32_t block = f.BlockIndex(x, y, base, tbw) & 0x3FFF;
                bytes.insert(bytes.end(), mem().data() + block * 256,
                             mem().data() + block * 256 + 256);
            }
        }
        const std::uint64_t gathered = key(false);
        EXPECT_EQ(gathered, key(true)) << "case " << i << " psm " << psm;
        EXPECT_EQ(gathered, XXH3_64bits(bytes.data(), bytes.size()))
            << "case " << i << " psm " << psm << " " << (1 << tw) << " x " << (1 << th);
    }
}

TEST_F(TextureSourceTest, MipKeysHashEveryLevelFromTheRenderersMipRegisters) {
    // A 64 x 64 PSMCT32 texture with levels 1 and 2 at their own bases.
    const GIFRegTEX0 tex0 = tex0Of(0x0, 1, PSMCT32, 6, 6);
    upload(0x0, 1, PSMCT32, 64, 64, 1);
    upload(0x400, 1, PSMCT32, 32, 32, 2);
    upload(0x600, 1, PSMCT32, 16, 16, 3);
    GSDrawContextRegs& ctx = state->curEnv.CTXT[0];
    ctx.TEX0 = tex0;
    // Level 1 has its base in bits 0 to 13 and its width from bit 14, level 2 its base from bit 20
    // and its width from bit 34. Both levels get a width of 1, and their bases are those of the
    // uploads above.
    ctx.MIPTBP1.U64 = 0x400ull | 1ull << 14 | 0x600ull << 20 | 1ull << 34;
    // The registers were written straight into the environment and not sent in a packet, so the
    // active context is refreshed before MipLevelTEX0 is asked for the levels.
    state->RefreshActiveContext();
    GIFRegTEX0 levels[7];
    for (int l = 0; l < 7; ++l) {
        levels[l] = state->MipLevelTEX0(l);
    }
    // A range names its first and last level, both included: {0, 2} is three levels and {0, 1}
    // two.
    const std::int32_t range[2] = {0, 2};
    const std::int32_t two[2] = {0, 1};
    auto key = [&](const std::int32_t* r, const GIFRegTEX0* given) {
        return GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), nullptr, r, {}, given)
            .textureHash;
    };
    // Without levels given, the static key function takes the mip registers from this global
    // renderer. Only non-fatal checks follow, so the line that clears the pointer is reached and
    // nothing keeps pointing at this test's state.
    g_gs_renderer = state.get();
    const std::uint64_t fromRenderer = key(range, nullptr);
    EXPECT_EQ(fromRenderer, key(range, levels));
    EXPECT_NE(fromRenderer, key(two, nullptr));
    EXPECT_NE(fromRenderer, key(nullptr, nullptr));
    // A change to level 2 alone changes the key of levels 0-2, not of 0-1.
    const std::uint64_t shorter = key(two, nullptr);
    upload(0x600, 1, PSMCT32, 16, 16, 4);
    EXPECT_NE(key(range, nullptr), fromRenderer);
    EXPECT_EQ(key(two, nullptr), shorter);
    g_gs_renderer = nullptr;
}

TEST_F(TextureSourceTest, KeyFieldsPerFormatAndRegion) {
    // All bits are set, so the expected values below are exactly the masks that the key applies to
    // TEXA.
    const GIFRegTEXA texa(0xFFFFFFFFFFFFFFFFull);
    struct Row {
        std::uint32_t psm;
        std::uint64_t texaBits;
    };
    for (const Row& row :
         {Row{PSMCT32, 0}, Row{PSMCT24, 0xFF000080FFull}, Row{PSMCT16, 0xFF000080FFull},
          Row{PSMCT16S, 0xFF000080FFull}, Row{PSMT8, 0}, Row{PSMT4, 0}, Row{PSMT8H, 0}}) {
        GIFRegTEX0 tex0 = tex0Of(0, 1, row.psm, 4, 4);
        // TCC lies in bit 34, just above the part of TEX0 that the key keeps, so setting it shows
        // that it is left out.
        tex0.TCC = 1;
        const auto key = GSTextureCache::MakeHashCacheKey(tex0, texa, nullptr, nullptr, {});
        EXPECT_EQ(key.texaBits, row.texaBits) << "psm " << row.psm;
        // The mask is bits 20 to 33: PSM, TW and TH. The base and the buffer width are not part of
        // the key, so the same texels at another address find the same entry.
        EXPECT_EQ(key.tex0Bits, tex0.U64 & 0x3FFF00000ull) << "psm " << row.psm;
        EXPECT_EQ(key.clutHash, 0u);
    }
    const auto key = GSTextureCache::MakeHashCacheKey(tex0Of(0, 2, PSMCT32, 7, 5), GIFRegTEXA(),
                                                      nullptr, nullptr, regionOf(10, 110, 0, 0));
    // The key holds the region's size and not its position: 110 - 10 = 100. A direction without a
    // region is 0.
    EXPECT_EQ(key.regionWidth, 100u);
    EXPECT_EQ(key.regionHeight, 0u);
}

TEST_F(TextureSourceTest, WholeTextureHashLeavesTheLastRowOut) {
    // The row is left out while replacements are being loaded. The texture is 512 x 256, so y 255
    // is the row that does not count and y 254 the last one that does.
    GSConfig.loadTextureReplacements = true;
    const GIFRegTEX0 tex0 = tex0Of(0, 8, PSMCT32, 9, 8);
    const auto before = GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), nullptr, nullptr, {});
    GSPsmTable[PSMCT32].WritePixel(mem(), 300, 255, 0x12345678, 0, 8);
    EXPECT_EQ(
        GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), nullptr, nullptr, {}).textureHash,
        before.textureHash);
    GSPsmTable[PSMCT32].WritePixel(mem(), 300, 254, 0x12345678, 0, 8);
    EXPECT_NE(
        GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), nullptr, nullptr, {}).textureHash,
        before.textureHash);
}

// ---- Palettes ----

TEST_F(TextureSourceTest, PalettesAreSharedByColoursAndEntryCount) {
    std::vector<std::uint32_t> colours(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        // Entry i has the value i in all four channels, so no two entries are alike and the alpha
        // runs through 0 to 255.
        colours[i] = i * 0x01010101u;
    }
    auto a = cache->FindOrAddPalette(colours.data(), 256, true);
    // The temporary copy has the same colours at another address, so finding the first palette
    // again proves that the contents are compared and not the pointer.
    auto b = cache->FindOrAddPalette(std::vector<std::uint32_t>(colours).data(), 256, true);
    EXPECT_EQ(a, b);
    EXPECT_NE(a->paletteTexture, nullptr);
    // These are the first 16 of the same colours. The entry count alone separates the two
    // palettes, which live in different maps: index 0 for 16 entries and index 1 for 256.
    auto small = cache->FindOrAddPalette(colours.data(), 16, false);
    EXPECT_NE(small, a);
    EXPECT_EQ(small->paletteTexture, nullptr);
    EXPECT_EQ(cache->paletteMaps[0].size(), 1u);
    EXPECT_EQ(cache->paletteMaps[1].size(), 1u);
    // Asking again with a texture makes it for the existing palette.
    EXPECT_EQ(cache->FindOrAddPalette(colours.data(), 16, true), small);
    EXPECT_NE(small->paletteTexture, nullptr);
    // A source's palette compares by colours.
    Source* s = makeSource(tex0Of(0, 1, PSMT8, 4, 4), GIFRegTEXA());
    s->sharedPalette = a;
    EXPECT_TRUE(s->PaletteMatches({colours.data(), 256}));
    EXPECT_FALSE(s->PaletteMatches({colours.data(), 16}));
    // One flipped bit in the last entry must be noticed, so a comparison that stops early or
    // covers only the first 16 colours fails here.
    colours[255] ^= 1;
    EXPECT_FALSE(s->PaletteMatches({colours.data(), 256}));
}

TEST_F(TextureSourceTest, The4098thPaletteErasesThoseNoSourceHolds) {
    std::uint32_t colours[16] = {};
    std::shared_ptr<GSTextureCache::Palette> held;
    for (std::uint32_t i = 0; i < 4097; ++i) {
        // Only the first colour changes and the other 15 stay 0, which makes each palette of the
        // loop a new one.
        colours[0] = i;
        auto p = cache->FindOrAddPalette(colours, 16, false);
        if (i == 7) {
            // The other pointers die at the end of their iteration, leaving the map as the only
            // holder. This one stands in for a source that uses its palette.
            held = p;
        }
    }
    // 4097 palettes stay, held or not. It is the next addition that sweeps the map, after which
    // two are left: the one held since the loop and the one just added.
    EXPECT_EQ(cache->paletteMaps[0].size(), 4097u);
    colours[0] = 5000;
    auto added = cache->FindOrAddPalette(colours, 16, false);
    EXPECT_EQ(cache->paletteMaps[0].size(), 2u);
    colours[0] = 7;
    // Returning the same object, and not an equal new one, matters because a holder would
    // otherwise be left with a palette that the map no longer knows.
    EXPECT_EQ(cache->FindOrAddPalette(colours, 16, false), held);
}

TEST_F(TextureSourceTest, AttachPaletteTakesTheClutAndItsAlpha) {
    GIFRegTEX0 tex0 = tex0Of(0, 1, PSMT8, 4, 4);
    loadClut(tex0, GIFRegTEXA());
    Source* s = makeSource(tex0, GIFRegTEXA());
    // The entries come from the expanded CLUT table, so loadClut has to have run. The source takes
    // the palette's texture and its alpha range from the shared palette.
    cache->AttachPalette(s, 256, true, true);
    ASSERT_NE(s->sharedPalette, nullptr);
    EXPECT_EQ(std::memcmp(s->sharedPalette->colours, mem().clut().Clut32(), 1024), 0);
    EXPECT_EQ(s->clutTexture, s->sharedPalette->paletteTexture);
    EXPECT_TRUE(s->alphaRangeKnown);
    EXPECT_EQ(s->alphaMin, s->sharedPalette->alphaMin);
    // Another base, but the CLUT has not changed since, so the same palette is found. With both
    // flags off the source has no clutTexture, although the palette it shares already has a
    // texture.
    Source* other = makeSource(tex0Of(0x200, 1, PSMT8, 4, 4), GIFRegTEXA());
    cache->AttachPalette(other, 256, false, false);
    EXPECT_EQ(other->sharedPalette, s->sharedPalette);
    EXPECT_EQ(other->clutTexture, nullptr);
    // A CLUT living on the GPU replaces the shared palette. Its colours are not known to the CPU,
    // so the alpha range falls back to unknown with a maximum of 255. The texture lent here still
    // belongs to the first source's palette.
    cache->AttachGpuClut(other, s->clutTexture);
    EXPECT_EQ(other->sharedPalette, nullptr);
    EXPECT_FALSE(other->alphaRangeKnown);
    EXPECT_EQ(other->alphaMax, 255);
}

// ---- Replacements ----

TEST_F(TextureSourceTest, InstalledReplacementsSwapTheTextureOfTheirSources) {
    GSTextureCache::HashCacheKey key;
    key.textureHash = 42;
    const std::uint8_t alpha[2] = {3, 200};
    GSTexture* first = device->CreateSampledTexture(8, 8, 1, GSTexture::Format::Rgba8, false);
    // Installing hands the texture to the cache. The new record starts with one reference although
    // no source shows it yet, and 8 x 8 x 4 = 256 bytes go to the replacement counter.
    cache->InstallReplacementTexture(key, first, alpha);
    GSTextureCache::HashCacheEntry* entry = cache->FindHashCacheEntry(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->second.refCount, 1u);
    EXPECT_TRUE(entry->second.countsAsReplacement);
    EXPECT_EQ(cache->replacementMemory, 256u);
    // A source showing the entry gets the next texture at once.
    Source* s = makeSource(tex0Of(0, 1, PSMCT32, 3, 3), GIFRegTEXA());
    // The texture that makeSource created is given back, with its bytes, before the pointer is
    // overwritten. Otherwise it would stay lent with nobody holding it.
    cache->sourceMemory -= GSTextureCacheMemorySize(s->deviceTexture);
    device->ReturnToPool(s->deviceTexture);
    s->deviceTexture = first;
    s->hashEntry = entry;
    // The reference is counted by hand, as the source was pointed at the entry by hand; it is
    // released when the source goes.
    ++entry->second.refCount;
    GSTexture* second = device->CreateSampledTexture(16, 16, 1, GSTexture::Format::Rgba8, false);
    const std::uint8_t alpha2[2] = {0, 128};
    // The swap happens inside the existing record: the entry's address and its two references
    // stay, the sources showing it get the new pointer, and the bytes go from 256 to 16 x 16 x 4 =
    // 1024.
    cache->InstallReplacementTexture(key, second, alpha2);
    EXPECT_EQ(s->deviceTexture, second);
    EXPECT_EQ(s->hashEntry, entry);
    EXPECT_EQ(entry->second.texture, second);
    EXPECT_EQ(entry->second.refCount, 2u);
    EXPECT_EQ(entry->second.alphaMax, 128);
    EXPECT_EQ(cache->replacementMemory, 1024u);
    // An entry the hash cache made counts its old texture out of the hash
    // cache's bytes.
    GSTextureCache::HashCacheKey other;
    other.textureHash = 43;
    GSTextureCache::HashCacheRecord record;
    record.texture = device->CreateSampledTexture(4, 4, 1, GSTexture::Format::Rgba8, false);
    record.refCount = 1;
    // Inserting a record does not count its texture, so the 4 x 4 x 4 = 64 bytes are added here.
    // When the replacement arrives they leave this counter, and its own 64 are added to the other
    // one.
    cache->hashCacheMemory += 64;
    cache->InsertHashCacheEntry(other, record);
    cache->InstallReplacementTexture(
        other, device->CreateSampledTexture(4, 4, 1, GSTexture::Format::Rgba8, false), alpha);
    EXPECT_EQ(cache->hashCacheMemory, 0u);
    EXPECT_EQ(cache->replacementMemory, 1024u + 64u);
}

// ---- Upload truth ----

struct FormatCase {
    // The sizes are logarithms to the base 2: {PSMCT32, 7, 6} is 128 x 64 texels. The upload tests
    // subtract the mip level from both, so they must be large enough for two further levels.
    std::uint32_t psm;
    std::uint32_t tw, th;
};
// Nine formats, each small enough that a level stays within the 0x800 blocks between one level's
// base and the next, and that level 2 at 0x1000 ends well before the CLUT at 0x3000.
constexpr FormatCase kFormats[] = {
    {PSMCT32, 7, 6}, {PSMCT24, 7, 6}, {PSMCT16, 7, 7}, {PSMCT16S, 7, 7}, {PSMT8, 7, 7},
    {PSMT4, 7, 7},   {PSMT8H, 7, 6},  {PSMT4HL, 7, 6}, {PSMT4HH, 7, 6},
};

TEST_F(TextureSourceTest, SourceTexelsEqualLocalMemoryInEveryFormatWholeAndBlockwise) {
    const GIFRegTEXA texa = texaOf(0x40, 1, 0xC0);
    int cases = 0;
    for (const FormatCase& fc : kFormats) {
        for (int preload : {0, 2}) {
            GSConfig.texturePreloading = static_cast<std::uint8_t>(preload);
            // Removes the sources of the previous case, whose texels come from memory that the
            // uploads below overwrite.
            cache->ClearAll(true, true, true);
            // Three levels at their own bases, each filled by an IMAGE
            // transfer.
            GIFRegTEX0 levels[3];
            for (int l = 0; l < 3; ++l) {
                // A width of 2 is 128 texels, as wide as level 0. The smaller levels keep the same
                // buffer width and use only part of it.
                levels[l] =
                    tex0Of(static_cast<std::uint32_t>(l) * 0x800, 2, fc.psm, fc.tw - l, fc.th - l);
                upload(static_cast<std::uint32_t>(levels[l].TBP0), 2, fc.psm, 1u << (fc.tw - l),
                       1u << (fc.th - l), fc.psm * 17u + static_cast<std::uint32_t>(l));
            }
            loadClut(levels[0], texa);
            // loadClut filled in level 0 only. The mip uploads look their colours up through their
            // own register, so the CLUT's address and format are copied.
            for (int l = 1; l < 3; ++l) {
                levels[l].CBP = levels[0].CBP;
                levels[l].CPSM = levels[0].CPSM;
            }
            Source* s = makeSource(levels[0], texa, 3);
            // None of the four edges lies on a block boundary, so an upload that rounds its
            // rectangle wrongly leaves texels at the border unloaded.
            const GSVector4i sampled{5, 3, 77, 41};
            s->UploadFromLocalMemory(sampled, 0);
            const GSVector4i whole = SourceLevelRect(levels[0], {});
            // With preloading 2 a request for a part loads the whole level, so all of it must be
            // right. With 0 only the requested rectangle has defined texels, and nothing outside
            // it is compared.
            const GSVector4i checked = preload == 2 ? whole : sampled;
            EXPECT_EQ(compare(s, levels[0], checked, 0, whole), "")
                << "psm " << fc.psm << " preload " << preload;
            for (int l = 1; l < 3; ++l) {
                const GSVector4i r = SourceLevelRect(levels[l], {});
                s->UploadMipLevel(levels[l], r, l);
                EXPECT_EQ(compare(s, levels[l], r, l, r), "") << "psm " << fc.psm << " level " << l;
            }
            ++cases;
        }
    }
    // Nine formats times two preload settings. The count fails if the loops were ever to skip a
    // case without anyone noticing.
    EXPECT_EQ(cases, 18);
}

// The CPU GS of the toolkit reads the same stored values out of the same
// transfers; a small model of the TEXA and palette rules turns them into
// colours.
TEST_F(TextureSourceTest, SourceTexelsEqualTheCpuGsReadOfTheSameTransfers) {
    veskar2::buildPageLayouts();
    std::vector<std::uint8_t> vram(kMem, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend cpu;
    cpu.initialize(vram.data(), kMem, priv);
    const GIFRegTEXA texa = texaOf(0x40, 1, 0xC0);
    GSConfig.texturePreloading = 0;
    for (const FormatCase& fc : kFormats) {
        cache->ClearAll(true, true, true);
        // Levels 0-2 at their own bases.
        GIFRegTEX0 levels[3];
        for (int l = 0; l < 3; ++l) {
            levels[l] =
                tex0Of(static_cast<std::uint32_t>(l) * 0x800, 2, fc.psm, fc.tw - l, fc.th - l);
            // Passing the CPU GS sends the identical packet to both sides, so a difference in the
            // texels comes from reading them and not from the data.
            upload(static_cast<std::uint32_t>(levels[l].TBP0), 2, fc.psm, 1u << (fc.tw - l),
                   1u << (fc.th - l), 1000 + fc.psm * 3 + static_cast<std::uint32_t>(l), &cpu);
        }
        // The same seed as loadClut uses, so both local memories hold the same bytes at the CLUT
        // too. The colours themselves are taken from our own CLUT table.
        upload(0x3000, 1, PSMCT32, 16, 16, 99, &cpu);
        loadClut(levels[0], texa);
        for (int l = 1; l < 3; ++l) {
            levels[l].CBP = levels[0].CBP;
            levels[l].CPSM = levels[0].CPSM;
        }
        const std::uint32_t* clut = mem().clut().Clut32();
        Source* s = makeSource(levels[0], texa, 3);
        const veskar2::PixelReader read = veskar2::pixelReaderFor(fc.psm);
        auto* tex = static_cast<FakeGSTexture*>(s->deviceTexture);
        // Turns a stored value into the expected colour without using the cache's code: an index
        // looks up the palette, PSMCT32 is taken as it is, and the rest get their alpha from the
        // TEXA chosen above.
        auto want = [&](std::uint32_t v) -> std::uint32_t {
            if (GSPsmTable[fc.psm].paletteSize != 0) {
                return clut[v];
            }
            if (fc.psm == PSMCT32) {
                return v;
            }
            if (fc.psm == PSMCT24) {
                const std::uint32_t rgb = v & 0xFFFFFF;
                // With AEM set a colour of zero is transparent; any other 24-bit colour takes TA0,
                // here 0x40.
                return rgb | ((rgb == 0 ? 0u : 0x40u) << 24);
            }
            // Each 5-bit channel goes into the top of its byte and the low three bits stay 0, so
            // 0x1F becomes 0xF8 and not 0xFF.
            const std::uint32_t rgb =
                ((v & 0x1F) << 3) | (((v >> 5) & 0x1F) << 11) | (((v >> 10) & 0x1F) << 19);
            // The top bit is looked at first: 0x8000 is black but gets TA1 and becomes 0xC0000000,
            // 0x0000 becomes 0, and 0x0001 becomes 0x40000008.
            const std::uint32_t a = (v & 0x8000) != 0 ? 0xC0u : ((v & 0x7FFF) == 0 ? 0u : 0x40u);
            return rgb | (a << 24);
        };
        for (int l = 0; l < 3; ++l) {
            const GSVector4i whole = SourceLevelRect(levels[l], {});
            if (l == 0) {
                s->UploadFromLocalMemory(whole, 0);
            } else {
                s->UploadMipLevel(levels[l], whole, l);
            }
            const std::uint32_t pitch = tex->LevelPitch(l);
            int mismatches = 0;
            // Stops after three mismatches per level, since one wrong address would otherwise
            // report thousands of texels.
            for (int y = 0; y < whole.bottom && mismatches < 3; ++y) {
                for (int x = 0; x < whole.right && mismatches < 3; ++x) {
                    const std::uint32_t v =
                        read(vram.data(), static_cast<std::uint32_t>(levels[l].TBP0), 2,
                             static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                    std::uint32_t got;
                    std::memcpy(&got,
                                tex->Level(l).data() + static_cast<std::size_t>(y) * pitch +
                                    static_cast<std::size_t>(x) * 4,
                                4);
                    if (got != want(v)) {
                        ADD_FAILURE()
                            << "psm " << fc.psm << " level " << l << " texel (" << x << ", " << y
                            << "): " << std::hex << got << ", cpu " << want(v);
                        ++mismatches;
                    }
                }
            }
        }
    }
}

// ---- Block-wise uploads ----

TEST_F(TextureSourceTest, BlockUploadsMergeRowsAndLoadEachBlockOnce) {
    GSConfig.texturePreloading = 0;
    std::memcpy(mem().data(), randomBytes(kMem, 3).data(), kMem);
    // TW 10, TH 9 is large: loaded block by block even with preloading.
    GSConfig.texturePreloading = 2;
    // 1024 x 512 texels of 4 bytes are 2 MiB, blocks 0 to 0x1FFF. The small texture below begins
    // at 0x2000 and the derived one at 0x3000, so none of the three overlaps another.
    Source* s = makeSource(tex0Of(0, 16, PSMCT32, 10, 9), GIFRegTEXA());
    auto* tex = static_cast<FakeGSTexture*>(s->deviceTexture);
    // A texture that cannot be mapped has to be filled through updates, which the fake device
    // counts, so the number of uploads can be checked exactly.
    tex->refuseMap = true;
    s->UploadFromLocalMemory({0, 0, 24, 8}, 0);
    EXPECT_EQ(tex->updates, 1) << "three blocks in a row are one upload";
    s->UploadFromLocalMemory({0, 0, 24, 8}, 0);
    EXPECT_EQ(tex->updates, 1) << "loaded blocks are not read again";
    // A texture loaded block by block does not set the layer's bit, because the blocks not yet
    // asked for are still missing.
    EXPECT_EQ(s->layersCurrent, 0);
    EXPECT_EQ(compare(s, s->regTex0, {0, 0, 24, 8}, 0, {0, 0, 1024, 512}), "");
    // A texture that is not large is loaded whole and guarded by its hash.
    Source* small = makeSource(tex0Of(0x2000, 16, PSMCT32, 10, 8), GIFRegTEXA());
    auto* smallTex = static_cast<FakeGSTexture*>(small->deviceTexture);
    small->UploadFromLocalMemory({0, 0, 8, 8}, 0);
    // Mapping is allowed for this texture, so a load may be counted as either kind and the sum is
    // what matters.
    const int loads = smallTex->updates + smallTex->maps;
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(small->layersCurrent & 1, 1);
    // Clearing the bits makes the next request look at the data again. The hash is unchanged, so
    // nothing is uploaded, but the layer must still be marked current, or each later request would
    // hash it again.
    small->layersCurrent = 0;
    small->UploadFromLocalMemory({0, 0, 8, 8}, 0);
    EXPECT_EQ(smallTex->updates + smallTex->maps, loads) << "unchanged data is not uploaded again";
    EXPECT_EQ(small->layersCurrent & 1, 1);
    // Derived sources and those showing the hash cache never upload.
    Source* derived = makeSource(tex0Of(0x3000, 1, PSMCT32, 5, 5), GIFRegTEXA());
    derived->targetDerived = true;
    // A request counts as use even when there is nothing to upload: the idle count goes from 9 to
    // 0, although the function has no texels to load for a derived source.
    derived->idleFrames = 9;
    derived->UploadFromLocalMemory({0, 0, 32, 32}, 0);
    EXPECT_EQ(derived->idleFrames, 0);
    EXPECT_EQ(static_cast<FakeGSTexture*>(derived->deviceTexture)->updates, 0);
}

TEST_F(TextureSourceTest, RequestsReachingPastTheLevelUploadTheRightTexels) {
    std::memcpy(mem().data(), randomBytes(kMem, 11).data(), kMem);
    GSConfig.texturePreloading = 0;
    struct Case {
        std::uint32_t psm, tw, th;
        GSVector4i request;
    };
    // Texels are read as 4 bytes each, so a 2048-wide row is 8 KiB: rows
    // past the level's bottom, or a whole 2048 x 2048 level, are taller than
    // the 9 MiB unswizzle buffer holds. (A 2048-wide PSMCT32 texture fills
    // local memory in 512 rows, after which its blocks are already loaded.)
    for (const Case& c :
         {Case{PSMT8, 11, 10, {0, 0, 2048, 1200}}, Case{PSMT4, 11, 11, {0, 0, 2048, 2048}},
          Case{PSMT4, 11, 10, {-8, 900, 2100, 1300}}, Case{PSMCT32, 11, 9, {0, 0, 2048, 1200}}}) {
        // Each case starts over, so none of its blocks has been loaded by the case before.
        cache->ClearAll(true, true, true);
        GIFRegTEX0 tex0 = tex0Of(0, 32, c.psm, c.tw, c.th);
        loadClut(tex0, GIFRegTEXA());
        Source* s = makeSource(tex0, GIFRegTEXA());
        // Without mapping the texels have to pass through the unswizzle buffer, whose limited size
        // is what these requests test.
        static_cast<FakeGSTexture*>(s->deviceTexture)->refuseMap = true;
        s->UploadFromLocalMemory(c.request, 0);
        const GSVector4i whole = SourceLevelRect(s->regTex0, {});
        // Only texels that the level has can be compared. For {-8, 900, 2100, 1300} on a level of
        // 2048 x 1024 that leaves {0, 900, 2048, 1024}.
        const GSVector4i inside{std::max(c.request.left, 0), std::max(c.request.top, 0),
                                std::min(c.request.right, whole.right),
                                std::min(c.request.bottom, whole.bottom)};
        EXPECT_EQ(compare(s, s->regTex0, inside, 0, whole), "")
            << c.psm << ": " << c.tw << " x " << c.th;
    }
}

TEST_F(TextureSourceTest, WholeLevelReadsOfWideTexturesFitTheBuffer) {
    std::memcpy(mem().data(), randomBytes(kMem, 12).data(), kMem);
    const GIFRegTEX0 tex0 = tex0Of(0, 32, PSMCT32, 11, 11);
    auto* tex = static_cast<FakeGSTexture*>(
        device->CreateSampledTexture(2048, 2048, 1, GSTexture::Format::Rgba8, false));
    std::uint8_t alpha[2];
    // Called on a texture that no source holds, so the read of the level is tested without the
    // cache's bookkeeping around it.
    GSTextureCache::ReadLevelIntoTexture(tex0, GIFRegTEXA(), {}, mem(), false, tex, 0, alpha);
    std::vector<std::uint8_t> want(2048 * 4);
    const GSAddressTable table = GSPsmTable[PSMCT32].Bind(0, 32, PSMCT32);
    // At 8 KiB per row the 9 MiB buffer holds 1152 rows, so 1151 and 1152 lie on either side of
    // the seam between two reads. Rows 0 and 2047 are the ends.
    for (int y : {0, 1151, 1152, 2047}) {
        mem().ReadTexture(table, {0, y, 2048, y + 1}, want.data(), 2048 * 4, GIFRegTEXA());
        EXPECT_EQ(
            std::memcmp(tex->Level(0).data() + static_cast<std::size_t>(y) * tex->LevelPitch(0),
                        want.data(), want.size()),
            0)
            << "row " << y;
    }
    // The row path of a wide region bands its reads and hashes the same
    // bytes as one read would.
    const auto key = GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), nullptr, nullptr,
                                                      regionOf(0, 2048, 0, 2048));
    std::vector<std::uint8_t> all(static_cast<std::size_t>(2048) * 2048 * 4);
    mem().ReadTexture(table, {0, 0, 2048, 2048}, all.data(), 2048 * 4, GIFRegTEXA());
    EXPECT_EQ(key.textureHash, XXH3_64bits(all.data(), all.size()));
    // The cache never knew this texture, so it goes back to the device by hand; otherwise the
    // final check would find it lent without an owner.
    device->ReturnToPool(tex);
}

// ---- Lookup ----

GIFRegCLAMP clampOf(std::uint32_t wms, std::uint32_t wmt, std::uint32_t minu = 0,
                    std::uint32_t maxu = 0, std::uint32_t minv = 0, std::uint32_t maxv = 0) {
    // The wrap modes are 0 for repeat, 1 for clamp, 2 for region clamp and 3 for region repeat.
    // The minimum and maximum are meant for the two region modes and stay 0 otherwise.
    GIFRegCLAMP c;
    c.WMS = wms;
    c.WMT = wmt;
    c.MINU = minu;
    c.MAXU = maxu;
    c.MINV = minv;
    c.MAXV = maxv;
    return c;
}

TEST(TextureSourceRegions, FromTheClampRegister) {
    // lo is the first texel of the region and hi the one after its last. The register's maximum is
    // inclusive, so 10 and 109 give 10 to 110. For region repeat the two fields are a mask and an
    // offset: 0x0F and 0x30 give 16 texels from 48, or 48 to 64.
    struct Row {
        std::uint32_t tw, wms, minu, maxu;
        int lo, hi; // 0, 0: no horizontal part
    };
    const Row rows[] = {
        {8, 1, 0, 0, 0, 0},             // plain clamp
        {8, 2, 10, 109, 10, 110},       // region clamp inside
        {8, 2, 0, 255, 0, 0},           // region clamp of the whole texture
        {8, 2, 0, 300, 0, 301},         // past the texture
        {8, 2, 50, 40, 0, 0},           // maximum below minimum
        {8, 3, 0x0F, 0x30, 0x30, 0x40}, // region repeat: mask 15 at 48
        {8, 3, 0, 0x30, 0, 0},          // region repeat without a mask
    };
    for (const Row& r : rows) {
        // The vertical mode is a plain clamp throughout, so no row may produce a vertical part.
        const GSTextureCache::SourceRegion g = SourceRegionFromClamp(
            tex0Of(0, 4, PSMCT32, r.tw, r.tw), clampOf(r.wms, 1, r.minu, r.maxu));
        EXPECT_EQ(g.minX(), r.lo) << r.wms << " " << r.minu << " " << r.maxu;
        EXPECT_EQ(g.maxX(), r.hi) << r.wms << " " << r.minu << " " << r.maxu;
        EXPECT_FALSE(g.hasY());
    }
    const auto v = SourceRegionFromClamp(tex0Of(0, 4, PSMCT32, 8, 7), clampOf(1, 2, 0, 0, 5, 20));
    EXPECT_EQ(v.minY(), 5);
    EXPECT_EQ(v.maxY(), 21);
}

TEST_F(TextureSourceTest, LookupReusesWhileRegisterPaletteRegionAndLevelsMatch) {
    std::memcpy(mem().data(), randomBytes(kMem, 21).data(), kMem);
    GSConfig.texturePreloading = 0;
    auto find = [&](GIFRegTEX0 tex0, GIFRegTEXA texa, GIFRegCLAMP clamp, GSVector4i rect,
                    const std::int32_t* mips = nullptr) {
        // The last four arguments are whether a shuffle is possible, a flag left false, the frame
        // register and, as the final pair, whether colour and alpha are needed; here both are.
        return cache->FindTextureSource(true, tex0, texa, clamp, rect, mips, false, false, 0, true,
                                        true);
    };
    // TW 11 without a horizontal region is not sampled; with one it is.
    EXPECT_EQ(find(tex0Of(0, 32, PSMCT32, 11, 8), GIFRegTEXA(), clampOf(1, 1), {0, 0, 64, 64}),
              nullptr);
    EXPECT_NE(
        find(tex0Of(0, 32, PSMCT32, 11, 8), GIFRegTEXA(), clampOf(2, 1, 0, 99), {0, 0, 64, 64}),
        nullptr);

    // Region clamp of 200 x 100 serves a clamped draw up to 180 x 90, not 210 x 90.
    const GIFRegTEX0 big = tex0Of(0x1000, 4, PSMCT32, 8, 8);
    // The maxima 199 and 99 are inclusive, so the region and the texture are 200 x 100.
    Source* a = find(big, GIFRegTEXA(), clampOf(2, 2, 0, 199, 0, 99), {0, 0, 200, 100});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->region.maxX(), 200);
    EXPECT_EQ(a->deviceTexture->GetWidth(), 200);
    // This draw has no region, yet the narrower source serves it because the rectangle sampled
    // lies inside 200 x 100. At 210 wide the source would lack ten columns, so a new one is made
    // for the whole texture.
    EXPECT_EQ(find(big, GIFRegTEXA(), clampOf(1, 1), {0, 0, 180, 90}), a);
    Source* wider = find(big, GIFRegTEXA(), clampOf(1, 1), {0, 0, 210, 90});
    EXPECT_NE(wider, a);
    EXPECT_EQ(compare(wider, big, {0, 0, 210, 90}, 0, {0, 0, 256, 256}), "");

    // Levels 0-2 do not reuse a source made for 0-3.
    const GIFRegTEX0 mipped = tex0Of(0x2000, 2, PSMCT32, 7, 7);
    // Both ends are included: this is four levels and the next range three. The level range has to
    // be the same for a source to be reused.
    const std::int32_t three[2] = {0, 3};
    const std::int32_t two[2] = {0, 2};
    Source* m = find(mipped, GIFRegTEXA(), clampOf(0, 0), {0, 0, 128, 128}, three);
    EXPECT_EQ(find(mipped, GIFRegTEXA(), clampOf(0, 0), {0, 0, 128, 128}, three), m);
    EXPECT_NE(find(mipped, GIFRegTEXA(), clampOf(0, 0), {0, 0, 128, 128}, two), m);

    // TEXA matters to 16-bit colours only.
    const GIFRegTEX0 c16 = tex0Of(0x2800, 2, PSMCT16, 6, 6);
    // A 16-bit texel has no alpha byte, so TA0 is already built into the uploaded colours and a
    // new TA0 needs a new source. PSMCT32 stores its alpha, and the same change leaves its source
    // valid.
    Source* s16 = find(c16, texaOf(0x80, 0, 0x80), clampOf(0, 0), {0, 0, 64, 64});
    EXPECT_NE(find(c16, texaOf(0x10, 0, 0x80), clampOf(0, 0), {0, 0, 64, 64}), s16);
    const GIFRegTEX0 c32 = tex0Of(0x2900, 2, PSMCT32, 6, 6);
    Source* s32 = find(c32, texaOf(0x80, 0, 0x80), clampOf(0, 0), {0, 0, 64, 64});
    EXPECT_EQ(find(c32, texaOf(0x10, 0, 0x80), clampOf(0, 0), {0, 0, 64, 64}), s32);
}

TEST_F(TextureSourceTest, AClutChangeReusesOnlySourcesWithAPaletteTexture) {
    std::memcpy(mem().data(), randomBytes(kMem, 22).data(), kMem);
    GSConfig.texturePreloading = 0;
    GIFRegTEX0 tex0 = tex0Of(0x800, 2, PSMT4, 6, 6);
    loadClut(tex0, GIFRegTEXA());
    auto find = [&]() {
        return cache->FindTextureSource(true, tex0, GIFRegTEXA(), clampOf(0, 0), {0, 0, 64, 64},
                                        nullptr, false, false, 0, true, true);
    };
    Source* plain = find();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(find(), plain);
    EXPECT_EQ(compare(plain, tex0, {0, 0, 64, 64}, 0, {0, 0, 64, 64}), "");
    // New colours at the CLUT's address, loaded again.
    std::memcpy(mem().data() + 0x3000 * 256, randomBytes(1024, 23).data(), 1024);
    mem().clut().Write(tex0, GIFRegTEXCLUT());
    mem().clut().Read32(tex0, GIFRegTEXA());
    Source* fresh = find();
    EXPECT_NE(fresh, plain);
    EXPECT_EQ(compare(fresh, tex0, {0, 0, 64, 64}, 0, {0, 0, 64, 64}), "");
    // One that looks its palette up on the GPU is kept, with the new palette.
    cache->AttachPalette(fresh, 16, true, true);
    std::memcpy(mem().data() + 0x3000 * 256, randomBytes(1024, 24).data(), 1024);
    mem().clut().Write(tex0, GIFRegTEXCLUT());
    mem().clut().Read32(tex0, GIFRegTEXA());
    EXPECT_EQ(find(), fresh);
    // A PSMT4 palette has 16 colours of 4 bytes, so 64 bytes are compared.
    EXPECT_EQ(std::memcmp(fresh->sharedPalette->colours, mem().clut().Clut32(), 64), 0);
    EXPECT_EQ(fresh->clutTexture, fresh->sharedPalette->paletteTexture);
}

TEST_F(TextureSourceTest, ARecentTransferNarrowsAClampedSource) {
    GSConfig.texturePreloading = 0;
    // The newest transfer is the last in the list. The first has the texture's base, width and
    // format and was made at draw 5, four draws before the newest, so it is recent enough to
    // count.
    std::vector<GSTransferRecord> records(2);
    records[0].bitbltbuf.DBP = 0x1000;
    records[0].bitbltbuf.DBW = 8;
    records[0].bitbltbuf.DPSM = PSMCT32;
    records[0].rect = {0, 0, 320, 224};
    records[0].drawNumber = 5;
    records[1].bitbltbuf.DBP = 0x3000;
    records[1].rect = {0, 0, 64, 64};
    records[1].drawNumber = 9;
    // The cache keeps the address of this local list, so it must be cleared before the test ends;
    // the cache outlives the list.
    cache->drawQueries.transfers = &records;
    const GIFRegTEX0 tex0 = tex0Of(0x1000, 8, PSMCT32, 9, 9);
    Source* s = cache->FindTextureSource(true, tex0, GIFRegTEXA(), clampOf(1, 1), {0, 0, 300, 200},
                                         nullptr, false, false, 0, true, true);
    ASSERT_NE(s, nullptr);
    // The texture is declared 512 x 512, but only 320 x 224 was transferred and the draw's 300 x
    // 200 lies inside that, so the source is narrowed to what was written.
    EXPECT_EQ(s->region.minX(), 0);
    EXPECT_EQ(s->region.maxX(), 320);
    EXPECT_EQ(s->region.maxY(), 224);
    EXPECT_EQ(s->deviceTexture->GetWidth(), 320);
    // A record more than ten draws older than the newest is not looked at.
    records[1].drawNumber = 16;
    Source* t = cache->FindTextureSource(true, tex0Of(0x1000, 8, PSMCT32, 9, 8), GIFRegTEXA(),
                                         clampOf(1, 1), {0, 0, 300, 200}, nullptr, false, false, 0,
                                         true, true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->region.bits, 0u);
    cache->drawQueries.transfers = nullptr;
}

TEST_F(TextureSourceTest, SourcesFromTargets) {
    using Target = GSTextureCache::Target;
    // A texture at a target's base shares the target's texture.
    // Its texture is 1280 x 1024 at scale 2 for a native 640 x 448: the
    // source records the sizes the texture is wider and taller than.
    Target* t = Target::Allocate(tex0Of(0x1000, 10, PSMCT32), 640, 512, 2.0f, 0, true);
    ASSERT_NE(t, nullptr);
    // The native size is set below the allocation's 512 rows. 1280 / 2 = 640 equals the native
    // width, so no horizontal part is recorded, while 1024 / 2 = 512 differs from 448 and is.
    t->nativeSize = {640, 448};
    Source* shared =
        cache->BuildSource(tex0Of(0x1000, 10, PSMCT32, 10, 9), GIFRegTEXA(), clampOf(1, 1), t, 0, 0,
                           nullptr, nullptr, nullptr, {}, false);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->deviceTexture, t->deviceTexture);
    EXPECT_TRUE(shared->textureShared);
    EXPECT_TRUE(shared->targetDerived);
    EXPECT_EQ(shared->upscale, 2.0f);
    EXPECT_EQ(shared->region.maxX(), 0) << "the device width equals the target's";
    EXPECT_EQ(shared->region.maxY(), 512) << "the device height differs from the target's";
    // A PSMT8 read of a 2x 32-bit target at another base goes through a
    // native-size copy, into a texture twice the native width and height.
    Target* up = Target::Allocate(tex0Of(0x2000, 4, PSMCT32), 256, 128, 2.0f, 0, true);
    ASSERT_NE(up, nullptr);
    GIFRegTEX0 t8 = tex0Of(0x2010, 4, PSMT8, 8, 8);
    loadClut(t8, GIFRegTEXA());
    // Forgets what the device was asked before, so a conversion found in the list belongs to this
    // source.
    device->calls.clear();
    Source* index = cache->BuildSource(t8, GIFRegTEXA(), clampOf(1, 1), up, 0, 0, nullptr, nullptr,
                                       nullptr, {}, false);
    ASSERT_NE(index, nullptr);
    // A 32-bit pixel holds four PSMT8 texels, laid out two by two, so 256 x 128 becomes 512 x 256.
    // The indexes come from a native-size copy, which is why upscale is 1 although the target is
    // at 2.
    EXPECT_EQ(index->deviceTexture->GetWidth(), 512);
    EXPECT_EQ(index->deviceTexture->GetHeight(), 256);
    EXPECT_EQ(index->upscale, 1.0f);
    bool converted = false;
    for (const std::string& call : device->calls) {
        // Matches the start of the recorded call only, as its arguments follow the name.
        converted |= call.rfind("ConvertToPaletteIndices", 0) == 0;
    }
    EXPECT_TRUE(converted);
    EXPECT_NE(index->sharedPalette, nullptr);
    // A texture the current draw writes is the draw's alone.
    cache->drawQueries.isTargetWrittenByDraw = [](std::uint32_t base, bool) {
        return base == 0x1000;
    };
    Source* drawOnly =
        cache->BuildSource(tex0Of(0x1000, 10, PSMCT32, 10, 9), GIFRegTEXA(), clampOf(1, 1), t, 0, 0,
                           nullptr, nullptr, nullptr, {}, false);
    // Such a source shows a texture that the draw itself is changing, so a later draw must not
    // find it. It stays out of allSources and lives until it is dropped.
    EXPECT_EQ(cache->drawOnlySource, drawOnly);
    EXPECT_EQ(cache->sources.allSources.count(drawOnly), 0u);
    cache->drawQueries = {};
    cache->DropDrawOnlySource();
}

TEST_F(TextureSourceTest, AFinishedReplacementReplacesTheTextureOfTheSourceShowingItsKey) {
    vxtest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    GSConfig.loadTextureReplacements = true;
    GSConfig.replacementSwitchA = true;
    std::memcpy(mem().data(), randomBytes(kMem, 31).data(), kMem);
    // A source showing the hash-cache entry of its own key, as the hook
    // leaves it.
    const GIFRegTEX0 tex0 = tex0Of(0x400, 4, PSMCT32, 8, 7);
    const GSTextureCache::HashCacheKey key =
        GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), nullptr, nullptr, {});
    Source* s = makeSource(tex0, GIFRegTEXA());
    GSTextureCache::HashCacheRecord record;
    record.texture = s->deviceTexture;
    record.refCount = 1;
    // The texture passes from the source to the record, and its bytes move from one counter to the
    // other with it. The source keeps the pointer and now shows the entry.
    cache->sourceMemory -= GSTextureCacheMemorySize(record.texture);
    cache->hashCacheMemory += GSTextureCacheMemorySize(record.texture);
    s->hashEntry = cache->InsertHashCacheEntry(key, record);
    // The replacement is a 4 x 4 image of alpha 0x30 under the key's name.
    GSTextureReplacements::SetTexturesFolder(folder.path().string());
    const std::filesystem::path file =
        folder.path() / "SLUS-29713" / "replacements" /
        GSTextureReplacements::DumpFileName(GSTextureReplacements::NameFromKey(key, 0), 0);
    std::filesystem::create_directories(file.parent_path());
    // All bytes are 0x30, so the smallest and the largest alpha are both known to be 0x30. The
    // last argument of the writer is the row pitch, 4 texels of 4 bytes.
    std::vector<std::uint8_t> texels(4 * 4 * 4, 0x30);
    ASSERT_TRUE(GSTextureReplacements::WriteRgbaPng(file.string(), 4, 4, texels.data(), 16));
    GSTextureReplacements::Start();
    bool pending = false;
    std::uint8_t range[2] = {};
    // The file is loaded by another thread, so the first request finds no texture and only reports
    // that one is on its way.
    EXPECT_EQ(GSTextureReplacements::Find(key, false, pending, range), nullptr);
    EXPECT_TRUE(pending);
    vxtest::waitForReplacementLoader();
    GSTexture* before = s->deviceTexture;
    // Waiting does not change the source, which is why the old pointer can still be read after it.
    // The exchange takes place in this call, on the test's own thread.
    GSTextureReplacements::TakeLoaded();
    EXPECT_NE(s->deviceTexture, before);
    EXPECT_EQ(s->deviceTexture->GetWidth(), 4);
    EXPECT_EQ(s->hashEntry->second.texture, s->deviceTexture);
    EXPECT_TRUE(s->hashEntry->second.alphaRangeKnown);
    EXPECT_EQ(s->hashEntry->second.alphaMin, 0x30);
    EXPECT_EQ(s->hashEntry->second.alphaMax, 0x30);
    // The original texture was the only one the hash cache had counted. The record now counts as a
    // replacement, so its bytes belong to the other counter.
    EXPECT_EQ(cache->hashCacheMemory, 0u);
    // The loader keeps its state outside the cache, so it is stopped, emptied and given no folder,
    // or later tests would still find this replacement.
    GSTextureReplacements::Stop();
    GSTextureReplacements::ForgetReplacements();
    GSTextureReplacements::SetTexturesFolder({});
}

// ---- Sharp shimmer ----

TEST(TextureSourceSharpShimmer, TheVariableTurnsItOffOnlyWithALeadingZero) {
    struct Row {
        const char* value;
        bool on;
    };
    // Only the first character decides. Text such as off leaves the copy on, and so does a space
    // before the zero; a null pointer stands for an unset variable.
    for (const Row& r : {Row{nullptr, true}, Row{"", true}, Row{"1", true}, Row{"0", false},
                         Row{"0ff", false}, Row{"off", true}, Row{" 0", true}}) {
        EXPECT_EQ(GSTextureCache::SharpShimmerEnabledBy(r.value), r.on)
            << (r.value ? r.value : "unset");
    }
}

TEST(TextureSourceSharpShimmer, RowsJoinTouchingSpansAndReplaceApartOnes) {
    GSTextureCache::SharpShimmerState c;
    c.AddRows({0, 0, 64, 4});
    // The spans meet at x 64 and become one, 0 to 128. A row remembers a single span, so a gap
    // between two could not be expressed.
    c.AddRows({64, 0, 128, 4});
    EXPECT_EQ(c.RowStart(2), 0);
    EXPECT_EQ(c.RowEnd(2), 128);
    EXPECT_TRUE(c.Covers({10, 0, 128, 4}));
    EXPECT_FALSE(c.Covers({10, 0, 129, 4}));
    EXPECT_FALSE(c.Covers({10, 0, 100, 5}));
    // An empty rectangle is not covered, even though it lies inside the rows' span.
    EXPECT_FALSE(c.Covers({10, 0, 10, 4}));
    // 200 does not touch 128. Joining the two would claim the 72 columns between them, so the
    // newer span replaces the older one.
    c.AddRows({200, 0, 210, 4});
    EXPECT_EQ(c.RowStart(0), 200);
    EXPECT_EQ(c.RowEnd(0), 210);
}

TEST_F(TextureSourceTest, SharpShimmerCopiesMovesOutOfAnUpscaledTarget) {
    if (!GSTextureCache::SharpShimmerEnabled()) {
        GTEST_SKIP() << "VX_SHARP_SHIMMER turns the copy off in this environment";
    }
    using Target = GSTextureCache::Target;
    struct Case {
        float scale;
        std::int32_t dy, h;
        bool recorded;
    };
    // The copy holds one page row of 32 lines. 0 + 32 and 8 + 24 end exactly at its edge and 1 +
    // 32 runs past it; a scale of 1.5 is not recorded either.
    for (const Case& k : {Case{2.0f, 0, 32, true}, Case{1.5f, 0, 32, false},
                          Case{2.0f, 1, 32, false}, Case{3.0f, 8, 24, true}}) {
        cache->ClearAll(true, true, true);
        Target* t = Target::Allocate(tex0Of(0, 10, PSMCT32), 640, 448, k.scale, 0, true);
        ASSERT_NE(t, nullptr);
        t->validRect = {0, 0, 640, 448};
        cache->RecordSharpShimmerMove(0, 10, PSMCT32, 0, 0, 0x2000, 5, PSMCT32, 0, k.dy, 64, k.h);
        GSTexture* copy = cache->sharpShimmer.Copy();
        EXPECT_EQ(copy != nullptr, k.recorded) << k.scale << " " << k.dy << " " << k.h;
        if (!k.recorded) {
            continue;
        }
        const int s = static_cast<int>(k.scale);
        // The copy is made at the target's scale and not at native size: at 3x it is 1920 x 96.
        EXPECT_EQ(copy->GetWidth(), 640 * s);
        EXPECT_EQ(copy->GetHeight(), 32 * s);
        GIFRegTEX0 tex0 = tex0Of(0x2000, 10, PSMCT32, 10, 5);
        Source* src =
            cache->LookupSharpShimmerSource(tex0, GIFRegTEXA(), {0, k.dy, 64, k.dy + k.h});
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(src->deviceTexture, copy);
        EXPECT_EQ(src->upscale, k.scale);
        EXPECT_EQ(cache->drawOnlySource, src);
        EXPECT_EQ(cache->sources.allSources.count(src), 0u);
        // Checked while the source exists and again after it is dropped: the source only borrows
        // the copy, so dropping it must neither return the texture nor change the byte counts.
        CheckCounters();
        cache->DropDrawOnlySource();
        EXPECT_EQ(cache->drawOnlySource, nullptr);
        CheckCounters();
        // Sixteen rows TH 4 do not reach the page row's 32; a wider sample
        // is not covered; three draws later the copy is stale.
        EXPECT_EQ(cache->LookupSharpShimmerSource(tex0Of(0x2000, 10, PSMCT32, 10, 4), GIFRegTEXA(),
                                                  {0, k.dy, 64, k.dy + k.h}),
                  nullptr);
        EXPECT_EQ(cache->LookupSharpShimmerSource(tex0, GIFRegTEXA(), {0, k.dy, 65, k.dy + k.h}),
                  nullptr);
        // The counter is global, so the same amount is taken off again afterwards and the lookup
        // that follows sees the copy as fresh once more.
        g_gs_draw_counter += 3;
        EXPECT_EQ(cache->LookupSharpShimmerSource(tex0, GIFRegTEXA(), {0, k.dy, 64, k.dy + k.h}),
                  nullptr);
        g_gs_draw_counter -= 3;
        // A move that cannot be repeated on the copy and writes its page
        // row empties the rows.
        cache->RecordSharpShimmerMove(0x2000, 5, PSMCT32, 8, 0, 0x2000, 5, PSMCT32, 0, 0, 8, 33);
        EXPECT_EQ(cache->LookupSharpShimmerSource(tex0, GIFRegTEXA(), {0, k.dy, 64, k.dy + k.h}),
                  nullptr);
        EXPECT_NE(cache->sharpShimmer.Copy(), nullptr);
    }
}

// ---- Depth sources ----

TEST_F(TextureSourceTest, DepthTexturesShowTheMostRecentDepthTargetAtTheirBase) {
    using Target = GSTextureCache::Target;
    // The fifth argument chooses the list: 1 holds depth targets and 0, used in the other tests,
    // colour targets.
    Target* recent = Target::Allocate(tex0Of(0x1000, 10, PSMZ32), 640, 448, 1.0f, 1, true);
    Target* older = Target::Allocate(tex0Of(0x1000, 10, PSMZ32), 640, 448, 1.0f, 1, true);
    Target* stale = Target::Allocate(tex0Of(0x2000, 10, PSMZ32), 640, 448, 1.0f, 1, true);
    ASSERT_NE(recent, nullptr);
    for (Target* t : {recent, older, stale}) {
        t->usedFlag = true;
        t->validRect = {0, 0, 640, 448};
    }
    // Set after allocation so that the order in the list and the idle counts disagree: the most
    // recently used target has to win and not the first one met.
    recent->idleFrames = 0;
    older->idleFrames = 1;
    stale->idleFrames = 2;
    auto find = [&](GIFRegTEX0 tex0) {
        return cache->FindDepthTextureSource(true, tex0, GIFRegTEXA(), clampOf(1, 1),
                                             {0, 0, 64, 64}, false, false, 0, true, true, false);
    };
    // The idle-0 target wins over the idle-1 one ahead of it in the list.
    Source* s = find(tex0Of(0x1000, 10, PSMZ32, 10, 9));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->originTarget, recent);
    EXPECT_EQ(s->deviceTexture, recent->deviceTexture);
    EXPECT_TRUE(s->textureShared);
    EXPECT_EQ(cache->sources.allSources.count(s), 1u);
    // The cached source is found again.
    EXPECT_EQ(find(tex0Of(0x1000, 10, PSMZ32, 10, 9)), s);
    // Idle for two frames: not used; the lookup falls back to local memory.
    Source* fromMemory = find(tex0Of(0x2000, 10, PSMZ32, 6, 6));
    ASSERT_NE(fromMemory, nullptr);
    EXPECT_FALSE(fromMemory->targetDerived);
    // A draw that writes the target has the source to itself.
    cache->drawQueries.isTargetWrittenByDraw = [](std::uint32_t base, bool) {
        return base == 0x1000;
    };
    // PSMZ24 differs from the cached source's PSMZ32, so a new source is made, and it belongs to
    // the draw because the callback says that the draw writes this base.
    Source* own = find(tex0Of(0x1000, 10, PSMZ24, 10, 9));
    EXPECT_EQ(cache->drawOnlySource, own);
    cache->drawQueries = {};
    cache->DropDrawOnlySource();
    // Without depth support there is no depth texture at all.
    GSConfig.UserHacks_DisableDepthSupport = true;
    EXPECT_EQ(find(tex0Of(0x1000, 10, PSMZ32, 10, 9)), nullptr);
}

TEST_F(TextureSourceTest, AColourTextureOnADepthBufferShowsTheDepthTarget) {
    using Target = GSTextureCache::Target;
    Target* d = Target::Allocate(tex0Of(0x1000, 10, PSMZ32), 640, 448, 1.0f, 1, true);
    ASSERT_NE(d, nullptr);
    d->usedFlag = true;
    d->validRect = {0, 0, 640, 448};
    // The valid area was set directly, so the last block it covers is brought into line by hand.
    d->lastBlock = GSLocalMemory::RectLastBlock(0x1000, 10, PSMZ32, d->validRect);
    Source* s = cache->FindTextureSource(true, tex0Of(0x1000, 10, PSMCT32, 10, 9), GIFRegTEXA(),
                                         clampOf(1, 1), {0, 0, 64, 64}, nullptr, false, false, 0,
                                         true, true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->originTarget, d);
    // PSMT8 needs a 32-bit depth target whose colour and alpha are known.
    Source* t8 = cache->FindTextureSource(true, tex0Of(0x1000, 10, PSMT8, 10, 9), GIFRegTEXA(),
                                          clampOf(1, 1), {0, 0, 64, 64}, nullptr, false, false, 0,
                                          true, true);
    ASSERT_NE(t8, nullptr);
    EXPECT_FALSE(t8->targetDerived);
}

TEST_F(TextureSourceTest, LookupsFindTheColourTargetAtTheTexturesBase) {
    using Target = GSTextureCache::Target;
    GSConfig.texturePreloading = 0;
    auto makeTarget = [&](std::uint32_t base, GSVector4i valid) {
        Target* t = Target::Allocate(tex0Of(base, 10, PSMCT32), 640, 448, 1.0f, 0, true);
        t->validRect = valid;
        t->colourKnown = true;
        // To be called after the valid area is set, since the last block is worked out from it.
        t->RecomputeLastBlock();
        return t;
    };
    auto find = [&](GIFRegTEX0 tex0, GSVector4i rect) {
        // The last two arguments ask for colour but not alpha, so targets of which only the colour
        // is known are good enough.
        return cache->FindTextureSource(true, tex0, GIFRegTEXA(), clampOf(1, 1), rect, nullptr,
                                        false, false, 0, true, false);
    };
    Target* t = makeTarget(0x1000, {0, 0, 640, 448});
    ASSERT_NE(t, nullptr);
    // At the base: the source shows the target's texture.
    Source* at = find(tex0Of(0x1000, 10, PSMCT32, 10, 9), {0, 0, 64, 64});
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->deviceTexture, t->deviceTexture);
    EXPECT_EQ(at->originTarget, t);
    // Five blocks into the page-aligned target: from local memory.
    Source* offset = find(tex0Of(0x1005, 10, PSMCT32, 6, 6), {0, 0, 32, 32});
    ASSERT_NE(offset, nullptr);
    EXPECT_FALSE(offset->targetDerived);
    // A target no draw has used yet is no source.
    t->usedFlag = false;
    // TW is 9 here and was 10 above, so the source made from the target earlier does not answer
    // this lookup.
    Source* unused = find(tex0Of(0x1000, 10, PSMCT32, 9, 9), {0, 0, 64, 64});
    ASSERT_NE(unused, nullptr);
    EXPECT_FALSE(unused->targetDerived);
    t->usedFlag = true;
    // Sampling where the target holds nothing valid marks the lookup
    // partial: the source is the draw's own, from local memory.
    Target* low = makeTarget(0x2000, {0, 0, 640, 32});
    ASSERT_NE(low, nullptr);
    Source* outside = find(tex0Of(0x2000, 10, PSMCT32, 10, 9), {0, 200, 64, 264});
    ASSERT_NE(outside, nullptr);
    EXPECT_FALSE(outside->targetDerived);
    EXPECT_EQ(cache->drawOnlySource, outside);
    cache->DropDrawOnlySource();
}

TEST_F(TextureSourceTest, ADepthTextureWithoutAlphaUsesTheColourTargetThatHasIt) {
    using Target = GSTextureCache::Target;
    Target* m = Target::Allocate(tex0Of(0x1000, 10, PSMCT32), 640, 448, 1.0f, 0, true);
    Target* d = Target::Allocate(tex0Of(0x1000, 10, PSMZ32), 640, 480, 1.0f, 1, true);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(d, nullptr);
    d->usedFlag = true;
    d->validRect = {0, 0, 640, 480};
    m->validRect = {0, 0, 640, 448};
    // The colour target knows its alpha but not its colour, and the depth target at the same base
    // has the rest. The lookup fills in the missing channels and shows the colour target, which
    // must then count as knowing its colour.
    m->lowAlphaKnown = true;
    m->colourKnown = false;
    Source* s = cache->FindDepthTextureSource(true, tex0Of(0x1000, 10, PSMZ32, 10, 9), GIFRegTEXA(),
                                              clampOf(1, 1), {0, 0, 64, 64}, false, false, 0, true,
                                              true, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->originTarget, m);
    EXPECT_TRUE(m->colourKnown);
    // The depth target's valid area has 480 rows and the colour target only 448, so it has to grow
    // first or the last 32 rows would have nowhere to go.
    EXPECT_EQ(m->nativeSize, (GSVector2i{640, 480})) << "grown to the depth target's valid area";
    EXPECT_EQ(m->deviceTexture->GetHeight(), 480);
    EXPECT_EQ(m->validRect, (GSVector4i{0, 0, 640, 480}));
    EXPECT_EQ(s->deviceTexture, m->deviceTexture);
}

TEST_F(TextureSourceTest, ATransferOverTheSampledAreaInAnotherPageLayoutDeletesTheTarget) {
    using Target = GSTextureCache::Target;
    GSConfig.texturePreloading = 0;
    // A 640-wide target, and a 256-wide texture at its base written whole
    // by the newest transfer.
    Target* t = Target::Allocate(tex0Of(0x1000, 10, PSMCT32), 640, 448, 1.0f, 0, true);
    ASSERT_NE(t, nullptr);
    t->validRect = {0, 0, 640, 64};
    t->colourKnown = true;
    t->RecomputeLastBlock();
    // Local memory is newer than part of it.
    t->dirtyAreas.areas.emplace_back(GSVector4i{0, 0, 64, 32}, PSMCT32, 10, 7u, false);
    std::vector<GSTransferRecord> records(1);
    records[0].bitbltbuf.DBP = 0x1000;
    // The transfer and the texture use a width of 4 pages where the target has 10, so from the
    // second page row on the same blocks lie at other places in the picture.
    records[0].bitbltbuf.DBW = 4;
    records[0].bitbltbuf.DPSM = PSMCT32;
    records[0].rect = {0, 0, 256, 256};
    records[0].drawNumber = 3;
    cache->drawQueries.transfers = &records;
    Source* s = cache->FindTextureSource(true, tex0Of(0x1000, 4, PSMCT32, 8, 8), GIFRegTEXA(),
                                         clampOf(0, 0), {0, 0, 256, 256}, nullptr, false, false, 0,
                                         true, false);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->targetDerived);
    // The transfer covers the whole sampled area and is the newest one, so what the target shows
    // at this base is out of date and it is deleted instead of being kept beside the source.
    EXPECT_EQ(cache->targetLists[0].Front(), 0) << "the target is gone";
    // The queries still point at the local records and have to be reset before those go out of
    // scope.
    cache->drawQueries = {};
}

TEST_F(TextureSourceTest, ATextureAtTheFrameBaseIsTheDrawsOwnOnlyWhenPartialOrDrawnOver) {
    GSConfig.texturePreloading = 0;
    std::vector<std::uint32_t> invalidated;
    cache->drawQueries.frameBase = 0x1000;
    // Records which bases the cache wants invalidated. The function refers to a local vector, so
    // the queries are reset before the test returns.
    cache->drawQueries.invalidateTargetsAt = [&](std::uint32_t base, std::uint32_t, std::uint32_t) {
        invalidated.push_back(base);
    };
    const GIFRegTEX0 atFrame = tex0Of(0x1000, 4, PSMCT32, 8, 8);
    auto build = [&](GIFRegTEX0 tex0, bool partial) {
        const GSVector4i rect{0, 0, 256, 256};
        return cache->BuildSource(tex0, GIFRegTEXA(), clampOf(0, 0), nullptr, 0, 0, nullptr, &rect,
                                  nullptr, {}, partial);
    };
    Source* plain = build(atFrame, false);
    EXPECT_NE(cache->drawOnlySource, plain);
    EXPECT_TRUE(invalidated.empty()) << "targets at the frame's own base stay";
    // The same register as before, but only partly backed by valid data. Such a source would be
    // wrong for another draw, so it is not put among the cached ones.
    Source* partial = build(atFrame, true);
    EXPECT_EQ(cache->drawOnlySource, partial);
    cache->drawQueries.isTargetWrittenByDraw = [](std::uint32_t base, bool) {
        return base == 0x1000;
    };
    // Together with the callback above this says that the draw writes both the texture's base and
    // the channels it reads.
    cache->drawQueries.drawWritesTextureChannels = [](std::uint32_t) { return true; };
    Source* drawn = build(atFrame, false);
    EXPECT_EQ(cache->drawOnlySource, drawn);
    // Elsewhere the targets at the texture's base are invalidated.
    build(tex0Of(0x2000, 4, PSMCT32, 8, 8), false);
    // Exactly one entry: none of the three builds at the frame's base asked for an invalidation,
    // the partial and the drawn-over one included.
    EXPECT_EQ(invalidated, (std::vector<std::uint32_t>{0x2000}));
    cache->drawQueries = {};
    cache->DropDrawOnlySource();
}

TEST_F(TextureSourceTest, ATextureWhosePageRowsCrossTheTargetsRowsDeletesTheTarget) {
    using Target = GSTextureCache::Target;
    GSConfig.texturePreloading = 0;
    auto makeTarget = [&] {
        Target* t = Target::Allocate(tex0Of(0x1000, 10, PSMCT32), 640, 448, 1.0f, 0, true);
        t->validRect = {0, 0, 640, 448};
        t->colourKnown = true;
        t->RecomputeLastBlock();
        return t;
    };
    auto find = [&](std::uint32_t base) {
        return cache->FindTextureSource(true, tex0Of(base, 4, PSMCT32, 8, 6), GIFRegTEXA(),
                                        clampOf(0, 0), {0, 0, 256, 64}, nullptr, false, false, 0,
                                        true, false);
    };
    // Page 8 of a ten-page row: the texture's four-page rows run into the
    // target's next row.
    ASSERT_NE(makeTarget(), nullptr);
    // A page is 32 blocks. The texture's first row takes pages 8, 9, 10 and 11, but the target's
    // first row ends with page 9, so 10 and 11 belong to its second row and the picture cannot be
    // cut out of the target.
    ASSERT_NE(find(0x1000 + 8 * 32), nullptr);
    EXPECT_EQ(cache->targetLists[0].Front(), 0);
    // Page 2: its rows stay inside the target's; the target stays.
    ASSERT_NE(makeTarget(), nullptr);
    // Pages 2 to 5 all lie in the target's first row, so the two layouts agree.
    ASSERT_NE(find(0x1000 + 2 * 32), nullptr);
    EXPECT_NE(cache->targetLists[0].Front(), 0);
}

TEST_F(TextureSourceTest, AReadPastAFullyValidTargetGrowsItWithWhatLocalMemoryHolds) {
    using Target = GSTextureCache::Target;
    GSConfig.texturePreloading = 0;
    struct Case {
        const char* what;
        GSVector4i rect;
        std::uint32_t wmt;
        GSVector4i valid;  // after the lookup
        GSVector2i native; // after the lookup
        bool strip;        // rows below the old valid area loaded
    };
    const Case cases[] = {
        {"32 rows past the bottom", {0, 0, 640, 480}, 1, {0, 0, 640, 480}, {640, 480}, true},
        {"one row past: too little to grow",
         {0, 0, 640, 449},
         1,
         {0, 0, 640, 448},
         {640, 448},
         false},
        {"inside", {0, 0, 320, 200}, 1, {0, 0, 640, 448}, {640, 448}, false},
        {"repeat: no further than twice the valid height",
         {0, 0, 640, 1000},
         0,
         {0, 0, 640, 112},
         {640, 112},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cache->ClearAll(true, true, true);
        // The repeating case starts with 56 valid rows and asks for 1000. Growth stops at twice
        // the valid height, 112, because a repeating texture may ask for far more than it has.
        const int h0 = c.wmt == 0 ? 56 : 448;
        // 512 rows are written, more than the target holds at first, so the rows it gains have
        // known contents in local memory.
        upload(0x1000, 10, PSMCT32, 640, 512, 7);
        Target* t = Target::Allocate(tex0Of(0x1000, 10, PSMCT32), 640, h0, 1.0f, 0, true);
        ASSERT_NE(t, nullptr);
        t->validRect = {0, 0, 640, h0};
        t->colourKnown = true;
        t->RecomputeLastBlock();
        // TH 10 makes the texture 1024 rows high, so even the request for 1000 rows stays inside
        // it.
        Source* s = cache->FindTextureSource(true, tex0Of(0x1000, 10, PSMCT32, 10, 10),
                                             GIFRegTEXA(), clampOf(1, c.wmt), c.rect, nullptr,
                                             false, false, 0, true, false);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->targetDerived);
        // From 448 rows a request for 480 grows the target by 32, while one for 449 leaves it
        // alone: a single row is not worth a new texture.
        EXPECT_EQ(t->validRect, c.valid);
        EXPECT_EQ(t->nativeSize, c.native);
        EXPECT_EQ(t->deviceTexture->GetSize(), c.native);
        // What the target gained came from local memory.
        if (c.strip) {
            auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
            // Steps of 7 and 13 keep the loop short. Neither shares a factor with the 8 x 8 block,
            // so the samples still fall on different places within the blocks.
            for (int y = h0; y < c.valid.bottom; y += 7) {
                for (int x = 0; x < 640; x += 13) {
                    std::uint32_t got;
                    std::memcpy(&got,
                                tex->Level(0).data() +
                                    static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                    static_cast<std::size_t>(x) * 4,
                                4);
                    ASSERT_EQ(got, GSPsmTable[PSMCT32].ReadPixel(mem(), x, y, 0x1000, 10))
                        << x << ", " << y;
                }
            }
        }
        // The last block has to follow the grown area; left behind, it would describe the target
        // as ending too early in memory.
        EXPECT_EQ(t->lastBlock, GSLocalMemory::RectLastBlock(0x1000, 10, PSMCT32, t->validRect));
    }
}

TEST_F(TextureSourceTest, AFourBitTextureOnADrawnTargetWritesTheDrawingBackAndReadsLocalMemory) {
    using Target = GSTextureCache::Target;
    GSConfig.texturePreloading = 0;
    GSConfig.UserHacks_CPUFBConversion = true;
    Target* t = Target::Allocate(tex0Of(0x400, 1, PSMCT32), 64, 32, 1.0f, 0, true);
    ASSERT_NE(t, nullptr);
    t->validRect = {0, 0, 64, 32};
    t->colourKnown = t->lowAlphaKnown = t->highAlphaKnown = true;
    t->RecomputeLastBlock();
    auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
    tex->MaterializeClear();
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The multiplier is odd, so no two of the 2048 pixels get the same value and a pixel
            // written back to the wrong place is noticed.
            const std::uint32_t v = 0x9E3779B9u * static_cast<std::uint32_t>(y * 64 + x + 1);
            std::memcpy(tex->Level(0).data() + static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                            static_cast<std::size_t>(x) * 4,
                        &v, 4);
        }
    }
    // Marks the whole picture as drawn on the device and not yet in local memory, which is what
    // the lookup has to write back.
    t->drawnRect = {0, 0, 64, 32};
    GIFRegTEX0 tex0 = tex0Of(0x400, 1, PSMT4, 6, 5);
    loadClut(tex0, GIFRegTEXA());
    Source* s = cache->FindTextureSource(true, tex0, GIFRegTEXA(), clampOf(1, 1), {0, 0, 64, 32},
                                         nullptr, false, false, 0, true, false);
    // Switched off before the first check that can leave the test, so a failure does not carry the
    // setting into other tests.
    GSConfig.UserHacks_CPUFBConversion = false;
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->targetDerived);
    EXPECT_TRUE(t->drawnRect.right <= t->drawnRect.left)
        << "the drawn area is still to be written back";
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            // This shows that the drawing reached local memory. The comparison at the end then
            // shows that the source was read after the write-back: its PSMT4 texels are pieces of
            // these same 32-bit values.
            ASSERT_EQ(GSPsmTable[PSMCT32].ReadPixel(mem(), x, y, 0x400, 1),
                      0x9E3779B9u * static_cast<std::uint32_t>(y * 64 + x + 1))
                << x << ", " << y;
        }
    }
    // A source read too early would hold the memory from before the drawing and differ here.
    EXPECT_EQ(compare(s, tex0, {0, 0, 64, 32}, 0, {0, 0, 64, 32}), "");
}

TEST_F(TextureSourceTest, ASixteenBitShuffleAtTheFrameBaseHalvesTheTextureAndMakesAFrameTarget) {
    GSConfig.texturePreloading = 0;
    struct Case {
        std::uint32_t fbw;
        GSVector4i rect;
        std::uint32_t targetWidth;
        GSVector2i size;
    };
    // A narrow frame buffer halves the height, a wide one the width.
    const Case cases[] = {
        {10, {0, 0, 640, 448}, 10, {640, 224}},
        {16, {0, 0, 1024, 256}, 8, {512, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fbw);
        cache->ClearAll(true, true, true);
        // The frame register counts its base in pages of 32 blocks and has the width from bit 16:
        // base 0x1000 is page 0x80, and with a width of 10 the value is 0xA0080.
        const std::uint32_t frame = (0x1000u / 32) | (c.fbw << 16);
        // The first true after the null mip range says that the draw may be a shuffle. Together
        // with the frame register at the texture's base it makes the cache create the target.
        Source* s = cache->FindTextureSource(true, tex0Of(0x1000, c.fbw, PSMCT16, 10, 9),
                                             GIFRegTEXA(), clampOf(1, 1), c.rect, nullptr, true,
                                             false, frame, true, true);
        ASSERT_NE(s, nullptr);
        const std::uint16_t front = cache->targetLists[0].Front();
        ASSERT_NE(front, 0);
        const GSTextureCache::Target* t = cache->targetLists[0].Value(front);
        EXPECT_EQ(t->Base(), 0x1000u);
        EXPECT_EQ(t->Psm(), static_cast<std::uint32_t>(PSMCT32));
        EXPECT_EQ(t->Width(), c.targetWidth);
        EXPECT_EQ(t->nativeSize, c.size);
        EXPECT_EQ(s->originTarget, t);
    }
    // Elsewhere than the frame base the texture is read as 32-bit texels.
    cache->ClearAll(true, true, true);
    // The frame is still at 0x1000 but the texture is at 0x2000. The source is changed to PSMCT32
    // all the same, and no target may be created for it.
    Source* s = cache->FindTextureSource(true, tex0Of(0x2000, 10, PSMCT16, 10, 9), GIFRegTEXA(),
                                         clampOf(1, 1), {0, 0, 640, 448}, nullptr, true, false,
                                         (0x1000u / 32) | (10u << 16), true, true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Psm(), static_cast<std::uint32_t>(PSMCT32));
    EXPECT_EQ(cache->targetLists[0].Front(), 0);
}

TEST_F(TextureSourceTest, TargetsAsSourcesByTheirKnownChannelsAndDirtyAreas) {
    using Target = GSTextureCache::Target;
    GSConfig.texturePreloading = 0;
    // A case gives the channels the target knows, the area where local memory is newer and what
    // the draw needs; chosen and targetKept are separate, since a target can be passed over
    // without being deleted.
    struct Case {
        const char* what;
        std::uint32_t psm;
        bool colour, alpha; // what the target knows
        GSVector4i dirty;   // empty: none
        bool possibleShuffle;
        bool needsColour, needsAlpha;
        bool chosen;
        bool targetKept;
    };
    const Case cases[] = {
        {"8H needing colour reads alpha only",
         PSMT8H,
         false,
         true,
         {},
         false,
         true,
         false,
         true,
         true},
        {"all of it dirty in every channel: deleted",
         PSMCT32,
         true,
         true,
         {0, 0, 640, 448},
         false,
         true,
         true,
         false,
         false},
        {"part of it dirty: uploaded and chosen",
         PSMCT32,
         true,
         true,
         {0, 0, 64, 32},
         false,
         true,
         true,
         true,
         true},
        {"16-bit shuffle of a target lacking the channels",
         PSMCT16,
         false,
         false,
         {},
         true,
         true,
         true,
         true,
         true},
        {"no shuffle: a target lacking colour is not chosen",
         PSMCT32,
         false,
         true,
         {},
         false,
         true,
         false,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cache->ClearAll(true, true, true);
        Target* t = Target::Allocate(tex0Of(0x1000, 10, PSMCT32), 640, 448, 1.0f, 0, true);
        ASSERT_NE(t, nullptr);
        t->validRect = {0, 0, 640, 448};
        t->colourKnown = c.colour;
        t->lowAlphaKnown = t->highAlphaKnown = c.alpha;
        t->RecomputeLastBlock();
        // An empty rectangle stands for no dirty area and must not be added as one. The 15 marks
        // every channel as dirty.
        if (c.dirty.right > c.dirty.left) {
            t->AddDirtyArea(c.dirty, PSMCT32, 10, 15, false);
        }
        GIFRegTEX0 tex0 = tex0Of(0x1000, 10, c.psm, 10, 9);
        if (GSPsmTable[c.psm].paletteSize != 0) {
            loadClut(tex0, GIFRegTEXA());
        }
        // The frame is placed at 0x3000, away from the texture's 0x1000, so the rules for textures
        // at the frame's own base do not take part.
        Source* s = cache->FindTextureSource(
            true, tex0, GIFRegTEXA(), clampOf(1, 1), {0, 0, 64, 64}, nullptr, c.possibleShuffle,
            false, (0x3000u / 32) | (10u << 16), c.needsColour, c.needsAlpha);
        ASSERT_NE(s, nullptr);
        // The target may have been deleted by now, so only its address is compared and nothing is
        // read through it unless the case expects it to be kept.
        EXPECT_EQ(s->originTarget == t && s->targetDerived, c.chosen);
        EXPECT_EQ(cache->targetLists[0].Front() != 0, c.targetKept);
        if (c.chosen && c.dirty.right > c.dirty.left) {
            // The dirty part has to be uploaded before the target's texture is shown, and once
            // uploaded it must be taken off the list, or it would later overwrite newer drawing.
            EXPECT_TRUE(t->dirtyAreas.areas.empty());
        }
        // Some outcomes leave a source that belongs to the draw. It is dropped before the next
        // case clears the cache and allocates a target at the same base.
        if (cache->drawOnlySource != nullptr) {
            cache->DropDrawOnlySource();
        }
    }
}

} // namespace
