// The HUD rebuild in front of the texture cache's hash cache, on the CPU
// device: which branch answers a texture, under which key, and when the
// game's own texture is kept instead.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_gs_device.h"
#include "gs_manual.h"
#include "hud_map_files.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSTextureCache.h"
#include "qngs/hash_cache_hook.h"
#include "qngs/hud.h"
#include "temp_folder.h"
#include "texture_cache_fixture.h"

namespace {

using namespace OrvexGs;
using Entry = GSTextureCache::HashCacheEntry;
using Key = GSTextureCache::HashCacheKey;
using Source = GSTextureCache::Source;
using vxtest::FakeGSTexture;

using vxtest::tex0Of;

GSVector2i sizeOf(int w, int h) {
    return {w, h};
}

// Packs the two wrap modes side by side, wms in bits 0-1 and wmt in bits 2-3, and leaves every
// other field zero. clampOf(1, 1) gives 5, the value lookup() uses by default, and clampOf(2, 1)
// gives 6.
GIFRegCLAMP clampOf(std::uint64_t wms, std::uint64_t wmt) {
    GIFRegCLAMP c;
    c.U64 = wms | (wmt << 2);
    return c;
}

// Installs the hook on top of the plain texture cache fixture and takes it out again in reverse
// order. The hook pointer, GSConfig and the recogniser switches live outside the fixture object,
// so whatever a test changes there would reach the next one if it were not put back.
class HashCacheHookTest : public vxtest::TextureCacheFixture {
protected:
    void SetUp() override {
        TextureCacheFixture::SetUp();
        GSTextureCache::textureCacheHook = qngsTextureCacheHook;
        GSConfig.texturePreloading = 2;
        resetSwitches();
    }
    void TearDown() override {
        // A test that stops early on an ASSERT can leave a palette texture here. It has to go back
        // to the pool before the base TearDown, while the device can still take it.
        if (cache->gpuClut != nullptr) {
            device->ReturnToPool(cache->gpuClut);
            cache->gpuClut = nullptr;
        }
        resetSwitches();
        GSTextureCache::textureCacheHook = nullptr;
        TextureCacheFixture::TearDown();
    }
    static void resetSwitches() {
        qnIconsSetStyle(0);
        qnFontSetSharp(false);
        qnHudSetMode(0);
        // The extra hashes go back to 0 together with the switches, so a sheet registered by one
        // test is no longer recognised in the next.
        for (QngsRecogniser r :
             {QngsRecogniser::Icons, QngsRecogniser::Font, QngsRecogniser::Hud}) {
            qngsSetExtraRecognisedHash(r, 0);
        }
    }

    GSLocalMemory& mem() { return state->LocalMemory(); }

    // An IMAGE transfer of random data through the state's GIF path.
    void upload(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm, std::uint32_t w,
                std::uint32_t h, std::uint32_t seed) {
        // The bit count is rounded up to whole bytes: a 512 x 128 PSMT4 upload is 4 * 65536 bits,
        // so 32768 bytes.
        std::vector<std::uint8_t> data(
            (gs_manual::elementBits(static_cast<std::uint8_t>(psm)) * w * h + 7) / 8);
        // The same seed repeats the same bytes, so texture and palette hashes are stable between
        // runs, and a new seed is enough to get different ones.
        std::mt19937 rng(seed);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        const std::vector<std::uint8_t> packet =
            gs_manual::uploadPacket(bp, bw, psm, 0, 0, w, h, data);
        // Rounds the packet up to whole 16-byte units, held in 64-bit words for alignment. A
        // 40-byte packet gives 55 / 16 * 2 = 6 words, and the transfer below is told 6 / 2 = 3
        // units. The padding is zero because the vector is value-initialised.
        std::vector<std::uint64_t> aligned((packet.size() + 15) / 16 * 2);
        std::memcpy(aligned.data(), packet.data(), packet.size());
        state->TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                             static_cast<std::uint32_t>(aligned.size() / 2));
    }

    // A CLUT of random colours from block 0x3000, read for the texture.
    void loadClut(GIFRegTEX0& tex0, std::uint32_t seed) {
        upload(0x3000, 1, PSMCT32, 16, 16, seed);
        // The caller's register is changed in place, so that its later lookups name the palette
        // uploaded here.
        tex0.CBP = 0x3000;
        tex0.CPSM = PSMCT32;
        tex0.CSM = 0;
        tex0.CSA = 0;
        tex0.CLD = 1;
        // Order matters: Write takes the palette out of GS memory, and Read32 then expands it into
        // the 32-bit colours that clut() returns.
        mem().clut().Write(tex0, GIFRegTEXCLUT());
        mem().clut().Read32(tex0, GIFRegTEXA());
    }
    const std::uint32_t* clut() { return mem().clut().Clut32(); }

    // A 512 x 128 PSMT4 sheet with its 16 colours; every recogniser given
    // takes its texture hash.
    GIFRegTEX0 sheet(std::uint32_t seed, std::initializer_list<QngsRecogniser> recognisers) {
        GIFRegTEX0 tex0 = tex0Of(0, 8, PSMT4, 9, 7);
        upload(0, 8, PSMT4, 512, 128, seed);
        loadClut(tex0, 99);
        // The hash can only be taken once the texels and the palette are loaded. With an empty
        // recogniser list the sheet is uploaded and its hash recorded, but nothing recognises it.
        sheetHash =
            GSTextureCache::MakeHashCacheKey(tex0, GIFRegTEXA(), clut(), nullptr, {}).textureHash;
        for (QngsRecogniser r : recognisers) {
            qngsSetExtraRecognisedHash(r, sheetHash);
        }
        return tex0;
    }

    Source* lookup(GIFRegTEX0 tex0, GIFRegCLAMP clamp = clampOf(1, 1)) {
        // TW and TH are exponents: 9 and 7 give the rectangle 0, 0, 512, 128, which is the whole
        // texture.
        const int w = 1 << static_cast<int>(tex0.TW);
        const int h = 1 << static_cast<int>(tex0.TH);
        return cache->FindTextureSource(true, tex0, GIFRegTEXA(), clamp, {0, 0, w, h}, nullptr,
                                        false, false, 0, true, true);
    }

    // Belongs to the latest sheet() call and is 0 before the first.
    std::uint64_t sheetHash = 0;
};

// All bits set, so it cannot be mistaken for one of the small style tags 1 and 2 that the icon
// rebuild puts in the key.
constexpr std::uint64_t kPlain = ~0ull;

// What answered: the tag in the key's TEXA field, or kPlain for the game's
// own texture.
std::uint64_t answeredBy(const Entry* e) {
    // The key's TEXA field is read as a tag only for entries counted as replacements; in any other
    // entry it may hold ordinary register bits.
    return e->second.countsAsReplacement ? e->first.texaBits : kPlain;
}

TEST_F(HashCacheHookTest, ARecognisedSheetUploadedByTheGsGetsItsRebuildAndAStyleChangeANewOne) {
    const GIFRegTEX0 tex0 = sheet(1, {QngsRecogniser::Icons});
    qnIconsSetStyle(1);
    Source* s = lookup(tex0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->hashEntry, nullptr);
    // Four times the sheet on each side: 512 * 4 by 128 * 4.
    EXPECT_EQ(s->deviceTexture->GetSize(), sizeOf(2048, 512));
    EXPECT_EQ(answeredBy(s->hashEntry), 1u);
    EXPECT_EQ(s->hashEntry->first.textureHash, sheetHash);
    // The texels are the icon builder's from the sheet's colours.
    std::vector<std::uint32_t> colours(512 * 128);
    std::memcpy(colours.data(),
                GSTextureCache::ReadTexelsForRebuild(tex0, GIFRegTEXA(), 512, 128, false),
                colours.size() * 4);
    std::vector<std::uint32_t> expected(2048 * 512);
    qnIconsBuild(colours.data(), 512, expected.data(), 1);
    auto* tex = static_cast<FakeGSTexture*>(s->deviceTexture);
    // Steps of 3 and 5 compare 171 * 410 = 70110 texels spread over the picture instead of the
    // full million.
    for (int y = 0; y < 512; y += 3) {
        for (int x = 0; x < 2048; x += 5) {
            ASSERT_EQ(tex->Texel32(x, y), expected[static_cast<std::size_t>(y) * 2048 + x])
                << x << ", " << y;
        }
    }
    // The upper alpha bound is expected from the sheet's own colours, not from the enlarged
    // texels.
    std::uint8_t maxAlpha = 0;
    for (std::uint32_t c : colours) {
        maxAlpha = std::max(maxAlpha, static_cast<std::uint8_t>(c >> 24));
    }
    EXPECT_EQ(s->hashEntry->second.alphaMin, 0);
    EXPECT_EQ(s->hashEntry->second.alphaMax, maxAlpha);
    EXPECT_EQ(cache->replacementMemory, 2048u * 512 * 4);
    // The same sheet again: the same entry.
    Entry* first = s->hashEntry;
    // With the last argument false the hash cache keeps its entries, so this lookup has to find
    // the old entry by its key. The final count of 2 depends on that as well.
    cache->ClearAll(true, false, false);
    s = lookup(tex0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->hashEntry, first);
    // The other style: a key of its own, before any purge.
    qnIconsSetStyle(2);
    cache->ClearAll(true, false, false);
    s = lookup(tex0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->hashEntry, nullptr);
    EXPECT_EQ(answeredBy(s->hashEntry), 2u);
    EXPECT_EQ(s->deviceTexture->GetSize(), sizeOf(2048, 512));
    EXPECT_EQ(cache->hashCache.size(), 2u);
}

TEST_F(HashCacheHookTest, BranchesAnswerInTheirOrderAndFallThroughWhenOff) {
    struct Case {
        std::int32_t style;
        bool font;
        std::int32_t hud;
        std::uint64_t answer;
    };
    // The rows turn off one branch at a time. Icons win whenever the style is not 0, the font
    // needs style 0, the HUD needs the font off too, and with all three off the game's texture is
    // left.
    const Case cases[] = {
        {1, true, 1, 1u},           {2, true, 1, 2u},      {0, true, 1, kQngsFontTag},
        {0, false, 1, kQngsHudTag}, {0, false, 0, kPlain},
    };
    // One hash is registered with all three recognisers, so only the switches decide which branch
    // answers.
    const GIFRegTEX0 tex0 =
        sheet(2, {QngsRecogniser::Icons, QngsRecogniser::Font, QngsRecogniser::Hud});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "style " << c.style << " font " << c.font << " hud " << c.hud);
        // Passing true last empties the hash cache too, so no entry from the previous row can
        // answer this one.
        cache->ClearAll(true, false, true);
        qnIconsSetStyle(c.style);
        qnFontSetSharp(c.font);
        qnHudSetMode(c.hud);
        Source* s = lookup(tex0);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->hashEntry, nullptr);
        EXPECT_EQ(answeredBy(s->hashEntry), c.answer);
        EXPECT_EQ(s->deviceTexture->GetSize(),
                  c.answer == kPlain ? sizeOf(512, 128) : sizeOf(2048, 512));
    }
    // A sheet no recogniser knows is the game's own.
    qnIconsSetStyle(1);
    qnFontSetSharp(true);
    qnHudSetMode(1);
    cache->ClearAll(true, false, true);
    // This also forgets the three registered hashes. The icon style is then switched on again,
    // which shows that an active style does nothing for a hash it does not know.
    resetSwitches();
    qnIconsSetStyle(1);
    Source* s = lookup(tex0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->hashEntry, nullptr);
    EXPECT_EQ(answeredBy(s->hashEntry), kPlain);
}

TEST_F(HashCacheHookTest, ARegionNoClutAGpuClutOrDumpingNeverRebuild) {
    const GIFRegTEX0 tex0 = sheet(3, {QngsRecogniser::Icons});
    qnIconsSetStyle(1);
    // A region clamp.
    GIFRegCLAMP region = clampOf(2, 1);
    // The region covers texels 0 to 255, half of the sheet's width. The lookup may bypass the hash
    // cache or cache the game's texture, and the check accepts both.
    region.MINU = 0;
    region.MAXU = 255;
    Source* s = lookup(tex0, region);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->hashEntry == nullptr || answeredBy(s->hashEntry) == kPlain);
    EXPECT_EQ(cache->replacementMemory, 0u);
    // No CLUT given.
    bool paltex = false;
    Entry* e = cache->GetHashCacheEntry(tex0, GIFRegTEXA(), paltex, nullptr, nullptr, {});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(answeredBy(e), kPlain);
    // The entry was handed out with a reference counted, and no Source exists here to release it,
    // so the test gives it back itself.
    --e->second.refCount;
    // The palette on the GPU: an index texture of the game's own.
    cache->ClearAll(true, false, true);
    // With a palette texture set, the colours are applied on the GPU. The cached texture then
    // holds 8-bit indices and its key has a palette hash of 0, as the checks below expect.
    cache->gpuClut = device->CreateSampledTexture(16, 1, 1, GSTexture::Format::Rgba8, false);
    s = lookup(tex0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->hashEntry, nullptr);
    EXPECT_EQ(answeredBy(s->hashEntry), kPlain);
    EXPECT_EQ(s->hashEntry->second.texture->GetFormat(), GSTexture::Format::U8);
    EXPECT_EQ(s->hashEntry->first.clutHash, 0u);
    cache->ClearAll(true, false, true);
    device->ReturnToPool(cache->gpuClut);
    // Cleared after the return to the pool, since TearDown would otherwise return the same texture
    // a second time.
    cache->gpuClut = nullptr;
    // Dumping on (with nothing of this kind to write): the game's own.
    GSConfig.dumpReplaceableTextures = true;
    GSConfig.dumpPaletteTextures = false;
    s = lookup(tex0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->hashEntry, nullptr);
    EXPECT_EQ(answeredBy(s->hashEntry), kPlain);
    EXPECT_EQ(cache->replacementMemory, 0u);
}

TEST_F(HashCacheHookTest, TheSameHudSheetInTwoPalettesGivesTwoEntries) {
    GIFRegTEX0 tex0 = sheet(4, {QngsRecogniser::Hud});
    qnHudSetMode(1);
    Source* a = lookup(tex0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->hashEntry, nullptr);
    const Key first = a->hashEntry->first;
    EXPECT_EQ(first.texaBits, kQngsHudTag);
    // Only the palette's contents change: the block address in tex0 and the sheet's texels stay
    // the same. The texture hash must therefore match while the palette hash differs, and neither
    // recoloured sheet may replace the other.
    loadClut(tex0, 123);
    cache->ClearAll(true, false, false);
    Source* b = lookup(tex0);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->hashEntry, nullptr);
    EXPECT_EQ(b->hashEntry->first.texaBits, kQngsHudTag);
    EXPECT_EQ(b->hashEntry->first.textureHash, first.textureHash);
    EXPECT_NE(b->hashEntry->first.clutHash, first.clutHash);
    EXPECT_EQ(cache->hashCache.size(), 2u);
}

TEST_F(HashCacheHookTest, AtPartialPreloadingA1024x256AlphaIndexTextureIsCachedAnd1024x512IsNot) {
    struct Case {
        std::uint8_t preload;
        std::uint32_t tw, th;
        bool cached;
    };
    // At level 1 the accepted sizes, 1024 x 256, 256 x 1024 and 512 x 512, each hold 262144
    // texels, and the refused 1024 x 512 holds 524288. So the area counts, not the longer side.
    // Level 0 refuses even the size that levels 1 and 2 accept.
    const Case cases[] = {
        {1, 10, 8, true}, {1, 10, 9, false}, {1, 8, 10, true},
        {1, 9, 9, true},  {0, 10, 8, false}, {2, 10, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.preload) << " " << c.tw << "x" << c.th);
        GSConfig.texturePreloading = c.preload;
        GIFRegTEX0 tex0 = tex0Of(0, 16, PSMT8H, c.tw, c.th);
        loadClut(tex0, 5);
        bool paltex = false;
        Entry* e = cache->GetHashCacheEntry(tex0, GIFRegTEXA(), paltex, clut(), nullptr, {});
        EXPECT_EQ(e != nullptr, c.cached);
        if (e != nullptr) {
            EXPECT_EQ(e->second.texture->GetSize(), sizeOf(1 << c.tw, 1 << c.th));
            --e->second.refCount;
        }
        cache->ClearAll(true, false, true);
    }
    // Other formats only with full preloading.
    GSConfig.texturePreloading = 1;
    // At 256 x 256 this texture has only 65536 texels, well under the sizes accepted above, so it
    // is refused for its format.
    bool paltex = false;
    EXPECT_EQ(cache->GetHashCacheEntry(tex0Of(0, 4, PSMCT32, 8, 8), GIFRegTEXA(), paltex, nullptr,
                                       nullptr, {}),
              nullptr);
}

TEST_F(HashCacheHookTest, SharpMapPiecesAndSpriteSheetsComeFromTheMapsFolder) {
    vxtest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    GSConfig.loadTextureReplacements = true;
    // A 128 x 512 PSMT8 piece whose indices and palette a sharp map holds.
    GIFRegTEX0 piece = tex0Of(0x1000, 2, PSMT8, 7, 9);
    upload(0x1000, 2, PSMT8, 128, 512, 6);
    loadClut(piece, 7);
    hudtest::MapFile map = hudtest::makeMap(128, 512);
    // All 256 colours are copied now, because the sheet() call further down loads another palette
    // into the same buffer.
    map.palette.assign(clut(), clut() + 256);
    // The last argument true asks for one index byte per texel; the icon test passes false and
    // gets 32-bit colours.
    const std::uint8_t* indices =
        GSTextureCache::ReadTexelsForRebuild(piece, GIFRegTEXA(), 128, 512, true);
    map.indices.assign(indices, indices + 128 * 512);
    hudtest::writeFile((folder.path() / "map.qnm").string(), map.bytes());
    // A sprite sheet named by a sheet's hash.
    const GIFRegTEX0 sprites = sheet(8, {});
    char name[32];
    // The file name is the hash as 16 hex digits with leading zeros. With the extension and the
    // terminator it takes 21 of the 32 bytes.
    std::snprintf(name, sizeof(name), "%016llx.qns", static_cast<unsigned long long>(sheetHash));
    hudtest::writeFile((folder.path() / name).string(), hudtest::spriteBytes());
    qnhud::setHudMapsFolder(folder.path().string().c_str());

    Source* s = lookup(sprites);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->hashEntry, nullptr);
    // No icon, font or HUD switch is on in this test, so the folder's files answer without them.
    EXPECT_EQ(answeredBy(s->hashEntry), kQngsSpriteSheetTag);
    EXPECT_EQ(s->deviceTexture->GetSize(), sizeOf(2048, 512));

    // sheet() left its own palette loaded. The piece's palette has to come back first, because the
    // map holds that palette along with the indices.
    loadClut(piece, 7);
    s = lookup(piece);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->hashEntry, nullptr);
    EXPECT_EQ(answeredBy(s->hashEntry), kQngsSharpMapTag);
    // A sharp map piece doubles each side, 128 x 512 to 256 x 1024, whereas the sheets grow
    // fourfold.
    EXPECT_EQ(s->deviceTexture->GetSize(), sizeOf(256, 1024));
    // Other indices under the same palette: the search fails and the piece
    // is the game's own.
    upload(0x1000, 2, PSMT8, 128, 512, 9);
    cache->ClearAll(true, false, false);
    s = lookup(piece);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->hashEntry, nullptr);
    EXPECT_EQ(answeredBy(s->hashEntry), kPlain);
    cache->ClearAll(true, false, true);
    // The folder setting would outlast the test and point at a temporary folder that is gone, so
    // it is withdrawn while the folder still exists.
    qnhud::setHudMapsFolder(nullptr);
}

} // namespace
