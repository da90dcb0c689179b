// CLUT loads and palettes.

#include "gs_manual.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

using namespace veskar2;

namespace {

// Checks which TEX0 writes load the CLUT, which slots they fill and what palette comes out. The
// table cases drive a bare backend: they store entries straight into local memory, call load, then
// inspect clut() and buildPalette. The ClutFromPackets tests go through the front end with
// register writes and GIF packets, and compare the CLUT with local memory after uploads and draws
// have changed it. Both groups hand the code under test a raw pointer to a vector they own, so
// that vector must not be resized afterwards.
struct Clut {
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes, 0);
    // Declared after vram, so it is destroyed first and its pointer into vram stays valid for its
    // whole life.
    std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
    Clut() { backend->initialize(vram.data(), gs::localMemoryBytes); }

    // CSM1: entries in 8 x 2 blocks, the blocks of 16 entries side by side
    // two to a row of 16.
    static uint32_t csm1X(uint32_t i) { return (i & 7) + ((i >> 4) & 1) * 8; }
    // Entry 24 lies at x 8, y 1, in the right-hand block; entry 40 lies at x 0, y 3, in the second
    // pair of blocks.
    static uint32_t csm1Y(uint32_t i) { return ((i >> 3) & 1) + (i >> 5) * 2; }

    // Writes directly to memory with a buffer width of 1, behind the backend's back, so the
    // entries must be stored before the load that is to read them.
    void storeCsm1(uint32_t cbp, uint8_t cpsm, uint32_t count,
                   const std::function<uint32_t(uint32_t)>& value) {
        for (uint32_t i = 0; i < count; ++i)
            pixelWriterFor(cpsm)(vram.data(), cbp, 1, csm1X(i), csm1Y(i), value(i));
    }
    // Detects a load by the change of the CLUT version, not of its contents, so reloading
    // identical entries still counts as a load.
    bool load(const TextureState& tex, const TexClut& clut = {}) {
        const uint64_t before = backend->clutVersion();
        backend->textureState(tex, clut);
        return backend->clutVersion() != before;
    }
};

// Fields not named here keep TextureState's defaults. Cases that store entries at 0x100 rely on
// the default cbp matching.
TextureState texture(uint8_t psm, uint8_t cpsm, uint8_t csm, uint8_t csa, uint8_t cld,
                     uint32_t cbp = 0x100) {
    TextureState t;
    t.psm = psm;
    t.cpsm = cpsm;
    t.csm = csm;
    t.csa = csa;
    t.cld = cld;
    t.cbp = cbp;
    return t;
}

// The name also becomes the test's name once everything but letters and digits is stripped, so
// names must still differ after that.
struct Case {
    const char* name;
    std::function<void(Clut&)> run;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case cases[] = {
    {"CLD 0, 6 and 7 never load; 1, 2 and 3 always",
     [](Clut& c) {
         for (uint8_t cld : {0, 6, 7})
             EXPECT_FALSE(c.load(texture(gs::PSMT8, gs::PSMCT32, 0, 0, cld))) << int(cld);
         // Each value runs twice with the same texture, because an unchanged CBP must not suppress
         // these loads as it does for CLD 4 and 5.
         for (uint8_t cld : {1, 2, 3})
             for (int twice = 0; twice < 2; ++twice)
                 EXPECT_TRUE(c.load(texture(gs::PSMT8, gs::PSMCT32, 0, 0, cld))) << int(cld);
         // CLD 2 and 3 each record the CBP in a base of their own, and CLD 4 and 5 later compare
         // against those.
         EXPECT_EQ(c.backend->clutBase0(), 0x100u);
         EXPECT_EQ(c.backend->clutBase1(), 0x100u);
     }},
    {"CLD 4 twice loads once; 4 then 5 loads twice",
     [](Clut& c) {
         EXPECT_TRUE(c.load(texture(gs::PSMT8, gs::PSMCT32, 0, 0, 4)));
         EXPECT_FALSE(c.load(texture(gs::PSMT8, gs::PSMCT32, 0, 0, 4)));
         // The CBP is the one CLD 4 just loaded, yet this loads: CLD 5 compares with the second
         // base, which has not been set to it.
         EXPECT_TRUE(c.load(texture(gs::PSMT8, gs::PSMCT32, 0, 0, 5)));
         EXPECT_FALSE(c.load(texture(gs::PSMT8, gs::PSMCT32, 0, 0, 5)));
         // A new CBP differs from the recorded 0x100, so CLD 4 loads again.
         EXPECT_TRUE(c.load(texture(gs::PSMT8, gs::PSMCT32, 0, 0, 4, 0x200)));
     }},
    {"textures without a palette never load",
     [](Clut& c) {
         // CLD 1 loads unconditionally for an indexed texture, so a refusal here can come only
         // from the texture format.
         for (uint8_t psm : {gs::PSMCT32, gs::PSMCT16, gs::PSMZ32})
             EXPECT_FALSE(c.load(texture(psm, gs::PSMCT32, 0, 0, 1)));
         for (uint8_t psm : {gs::PSMT8, gs::PSMT4, gs::PSMT8H, gs::PSMT4HL, gs::PSMT4HH})
             EXPECT_TRUE(c.load(texture(psm, gs::PSMCT32, 0, 0, 1)));
     }},
    {"CSM1 PSMCT32 for PSMT8 with CSA 2 loads slots 32-255 in place",
     [](Clut& c) {
         // The two halves differ, which exposes a swap: entry 40 is 0x28000028, with 0x0028 for
         // the low slot and 0x2800 for the high one.
         c.storeCsm1(0x100, gs::PSMCT32, 256, [](uint32_t i) { return 0x01000000u * i + i; });
         ASSERT_TRUE(c.load(texture(gs::PSMT8, gs::PSMCT32, 0, 2, 1)));
         const auto& clut = c.backend->clut();
         // CSA 2 starts at slot 2 * 16 = 32, and the slots before it keep the zeros of a fresh
         // CLUT.
         for (uint32_t i = 0; i < 32; ++i)
             EXPECT_EQ(clut[i], 0) << i;
         for (uint32_t i = 32; i < 256; ++i) {
             // Entry i goes to slot i, not to 32 + i: CSA skips the first entries here instead of
             // shifting them.
             EXPECT_EQ(clut[i], i) << i;
             EXPECT_EQ(clut[i + 256], 0x100 * i) << i;
         }
         Palette palette;
         TextureState tex = texture(gs::PSMT8, gs::PSMCT32, 0, 2, 1);
         c.backend->buildPalette(tex, {}, palette);
         // The palette does add CSA: entry 0 is row 0, moved to row 2. Entry 224 is row 14, which
         // would move to row 16 and is held at row 15, slot 240.
         EXPECT_EQ(palette[0], 0x01000000u * 32 + 32) << "entry 0 reads slot 32";
         EXPECT_EQ(palette[255], 0x01000000u * 255 + 255) << "entry 255 reads slot 240 + 15";
         EXPECT_EQ(palette[224], 0x01000000u * 240 + 240) << "rows past 255 fall on row 240";
     }},
    {"CSM1 PSMCT32 for PSMT4 with CSA 3 goes to slots 48-63 and 304-319",
     [](Clut& c) {
         // Entry 5 is 0xA0050005, so its low half is 5 and its high half 0xA005.
         c.storeCsm1(0x100, gs::PSMCT32, 16, [](uint32_t i) { return 0xA0000000u | i << 16 | i; });
         ASSERT_TRUE(c.load(texture(gs::PSMT4, gs::PSMCT32, 0, 3, 1)));
         const auto& clut = c.backend->clut();
         for (uint32_t i = 0; i < 16; ++i) {
             // The low halves start at 3 * 16 = 48 and the high halves lie 256 slots further on,
             // at 304.
             EXPECT_EQ(clut[48 + i], i);
             EXPECT_EQ(clut[304 + i], 0xA000 | i);
         }
         // The slots on either side remain zero, so the load wrote 16 entries and no more.
         EXPECT_EQ(clut[47], 0);
         EXPECT_EQ(clut[64], 0);
         Palette palette;
         c.backend->buildPalette(texture(gs::PSMT4, gs::PSMCT32, 0, 3, 1), {}, palette);
         EXPECT_EQ(palette[5], 0xA0050005u);
         // Index 21 has the same low four bits as 5. convertTexel looks up with eight bits, so the
         // upper ones must make no difference for a 4-bit texture.
         EXPECT_EQ(palette[21], 0xA0050005u) << "a 4-bit texture repeats every 16";
     }},
    {"PSMCT16 with CSA 31 for an 8-bit texture wraps modulo 512",
     [](Clut& c) {
         c.storeCsm1(0x100, gs::PSMCT16, 256, [](uint32_t i) { return 0x100 + i; });
         ASSERT_TRUE(c.load(texture(gs::PSMT8, gs::PSMCT16, 0, 31, 1)));
         const auto& clut = c.backend->clut();
         // 31 * 16 is 496, so entries 0 to 15 fill the last slots, entry 16 comes round to slot 0
         // and entry 255 ends at 496 + 255 - 512 = 239. Unlike the 32-bit case, the entries shift
         // with CSA and wrap.
         EXPECT_EQ(clut[496], 0x100);
         EXPECT_EQ(clut[511], 0x10F);
         EXPECT_EQ(clut[0], 0x110);
         EXPECT_EQ(clut[239], 0x1FF);
     }},
    {"16-bit entries take TEXA's alphas",
     [](Clut& c) {
         c.storeCsm1(0x100, gs::PSMCT16, 16, [](uint32_t i) {
             return i == 0 ? 0x8000u : i == 1 ? 0x0000u : 0x001Fu;
         });
         ASSERT_TRUE(c.load(texture(gs::PSMT4, gs::PSMCT16, 0, 0, 1)));
         Palette palette;
         const TextureState tex = texture(gs::PSMT4, gs::PSMCT16, 0, 0, 1);
         // The TEXA values are TA0, AEM and TA1 in that order. Entry 0 is black with its alpha bit
         // set, so it takes TA1 even with AEM on; entry 2 is red without the bit and takes TA0.
         c.backend->buildPalette(tex, {0x30, 1, 0x80}, palette);
         EXPECT_EQ(palette[0], 0x80000000u);
         EXPECT_EQ(palette[1], 0x00000000u) << "AEM: black is transparent";
         EXPECT_EQ(palette[2], 0x300000F8u);
         // The palette changes with no new load, since TEXA is applied when the palette is built
         // and not when the CLUT is filled.
         c.backend->buildPalette(tex, {0x30, 0, 0x80}, palette);
         EXPECT_EQ(palette[1], 0x30000000u) << "without AEM black takes TA0";
     }},
    {"an unsupported CLUT format loads nothing and gives magenta",
     [](Clut& c) {
         // The load is refused, but buildPalette must still fill the palette, so that a sampler
         // does not look up leftover colours.
         EXPECT_FALSE(c.load(texture(gs::PSMT8, gs::PSMT8, 0, 0, 1)));
         Palette palette;
         c.backend->buildPalette(texture(gs::PSMT8, gs::PSMT8, 0, 0, 1), {}, palette);
         EXPECT_EQ(palette[0], 0xFFFF00FFu);
         EXPECT_EQ(palette[255], 0xFFFF00FFu);
     }},
    {"CSM2 reads a row at COU x 16, COV with width CBW",
     [](Clut& c) {
         // The pixels run from x 32 along row 5 of a buffer of width 4, matching the CBW 4, COU 2
         // and COV 5 given below.
         for (uint32_t i = 0; i < 256; ++i)
             pixelWriterFor(gs::PSMCT16)(c.vram.data(), 0x100, 4, 32 + i, 5, 0x200 + i);
         TexClut texclut{4, 2, 5};
         ASSERT_TRUE(c.load(texture(gs::PSMT8, gs::PSMCT16, 1, 0, 1), texclut));
         const auto& clut = c.backend->clut();
         EXPECT_EQ(clut[0], 0x200);
         EXPECT_EQ(clut[255], 0x2FF);
     }},
    {"PSMCT24 entries are opaque by TA0",
     [](Clut& c) {
         // The entries are stored as 32-bit with alpha 0xFF, and the load reads them as 24-bit.
         // That stored alpha must be dropped: entry 3 comes out with TA0's 0x7F.
         c.storeCsm1(0x100, gs::PSMCT32, 256, [](uint32_t i) { return 0xFF000000u | i; });
         ASSERT_TRUE(c.load(texture(gs::PSMT8, gs::PSMCT24, 0, 0, 1)));
         Palette palette;
         c.backend->buildPalette(texture(gs::PSMT8, gs::PSMCT24, 0, 0, 1), {0x7F, 0, 0}, palette);
         EXPECT_EQ(palette[3], 0x7F000003u);
     }},
};

class ClutEdges : public testing::TestWithParam<Case> {};

TEST_P(ClutEdges, Case) {
    // A fresh CLUT for each case, which the checks for untouched zero slots and for a first CLD 4
    // load depend on.
    Clut c;
    GetParam().run(c);
}

INSTANTIATE_TEST_SUITE_P(Table, ClutEdges, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so spaces and punctuation are dropped. The cast is there
                             // because std::isalnum is undefined for negative char values.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

// What a CSM1 load must hold, read from local memory by the manual's entry
// order: entry i of a 16-bit palette in clut[i], a 32-bit one's halves in
// clut[i] and clut[i + 256] (CSA 0).
void expectClutMatchesMemory(const GSCpuBackend& backend, const std::vector<uint8_t>& vram,
                             uint8_t psm, uint8_t cpsm, uint32_t cbp, const std::string& where) {
    // Anything but PSMT4 is checked over 256 entries, so callers should pass only PSMT4 or PSMT8.
    const uint32_t count = psm == gs::PSMT4 ? 16 : 256;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t x = (i & 7) + ((i >> 4) & 1) * 8;
        const uint32_t y = ((i >> 3) & 1) + (i >> 5) * 2;
        const uint32_t v = pixelReaderFor(cpsm)(vram.data(), cbp, 1, x, y);
        // A failed ASSERT leaves only this helper, which is why the loops that reach it test
        // HasFatalFailure themselves.
        ASSERT_EQ(backend.clut()[i], uint16_t(v)) << where << " entry " << i;
        if (cpsm == gs::PSMCT32) {
            ASSERT_EQ(backend.clut()[i + 256], uint16_t(v >> 16)) << where << " entry " << i;
        }
    }
}

// The front end over local memory of its own, cleared or (`patterned`) with
// bytes that differ from page to page, so that a load from the wrong place
// shows.
class ClutFromPackets : public testing::Test {
protected:
    void start(bool patterned) {
        if (patterned) {
            // i * 7 alone repeats every 256 bytes and would make all 4096-byte stretches alike;
            // the second term shifts each of them by one.
            for (size_t i = 0; i < vram.size(); ++i)
                vram[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
        }
        gs.initialize(vram.data(), gs::localMemoryBytes, priv);
        // The cast gives access to clut(), and the front end keeps ownership, so the pointer must
        // not be deleted here.
        backend = dynamic_cast<GSCpuBackend*>(gs.backend());
        ASSERT_NE(backend, nullptr);
    }

    // A load from `cbp` of a palette whose format, size and CLD `rng` draws,
    // checked against local memory.
    void randomLoad(std::mt19937& rng, uint32_t cbp, const std::string& where) {
        const uint8_t psm = rng() % 2 ? gs::PSMT4 : gs::PSMT8;
        const uint8_t cpsm = rng() % 2 ? gs::PSMCT16 : gs::PSMCT32;
        // Stays within CLD 1 to 3, which load unconditionally. With 4 or 5 an unchanged CBP could
        // skip the load and leave the CLUT behind memory.
        const uint32_t cld = 1 + rng() % 3;
        // CSM and CSA are both 0, the layout expectClutMatchesMemory assumes.
        gs.writeRegister(0x06, gs_manual::tex0(0, 2, psm, 4, 4, cbp, cpsm, 0, 0, cld));
        expectClutMatchesMemory(*backend, vram, psm, cpsm, cbp, where);
    }

    // vram and priv come before gs, so they outlive the front end that holds pointers to them.
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;
    GSCpuBackend* backend = nullptr;
};

TEST_F(ClutFromPackets, Tex0WithCldLoadsThroughTheFrontEnd) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    std::vector<uint8_t> entries(16 * 2 * 4);
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = static_cast<uint8_t>(i);
    auto upload = gs_manual::uploadPacket(0x300, 1, gs::PSMCT32, 0, 0, 8, 2, entries);
    gs.processGifPacket(upload.data(), static_cast<uint32_t>(upload.size()));
    gs.writeRegister(0x06, gs_manual::tex0(0, 2, gs::PSMT4, 4, 4, 0x300, gs::PSMCT32, 0, 0, 1));
    // The first pixel is made of bytes 0, 1, 2 and 3, that is 0x03020100. Entry 8 starts after
    // eight 4-byte pixels, at byte 32.
    EXPECT_EQ(backend->clut()[0], 0x0100);
    EXPECT_EQ(backend->clut()[256], 0x0302);
    EXPECT_EQ(backend->clut()[8], uint16_t(32 | 33 << 8)) << "entry 8 from the second row";
}

// An upload into the page an earlier load read from, with no draw between:
// the next load reads the uploaded entries, not a copy of the page kept from
// before.
TEST_F(ClutFromPackets, LoadAfterAnUploadIntoItsPageReadsTheNewEntries) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    // A page has 32 blocks, so 788 here and 784 below both lie in page 24, blocks 768 to 799. The
    // upload therefore changes a page that has already been read, though at another base.
    gs.writeRegister(0x06, gs_manual::tex0(0, 2, gs::PSMT4, 4, 4, 788, gs::PSMCT16, 0, 0, 3));
    expectClutMatchesMemory(*backend, vram, gs::PSMT4, gs::PSMCT16, 788, "first load");
    std::vector<uint8_t> entries(16 * 16 * 4);
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = static_cast<uint8_t>(0xC3 ^ i);
    const auto upload = gs_manual::uploadPacket(784, 1, gs::PSMCT32, 0, 0, 16, 16, entries);
    gs.processGifPacket(upload.data(), static_cast<uint32_t>(upload.size()));
    gs.writeRegister(0x06, gs_manual::tex0(0, 2, gs::PSMT4, 4, 4, 784, gs::PSMCT16, 0, 0, 1));
    expectClutMatchesMemory(*backend, vram, gs::PSMT4, gs::PSMCT16, 784, "after the upload");

    // Loads and uploads at random over a few pages.
    std::mt19937 rng(89);
    // The first four bases share page 24 and the last two page 25, so loads and uploads keep
    // meeting in the same pages.
    const uint32_t bases[] = {768, 772, 784, 788, 800, 816};
    for (int step = 0; step < 400; ++step) {
        const uint32_t cbp = bases[rng() % 6];
        if (rng() % 2 == 0) {
            randomLoad(rng, cbp, "step " + std::to_string(step));
        } else {
            const uint8_t dpsm = rng() % 2 ? gs::PSMCT16 : gs::PSMCT32;
            // x and y stay below 16 and the size is at most 16, so the rectangle ends by column
            // 31, inside the 64-pixel buffer.
            const uint32_t w = 1 + rng() % 16, h = 1 + rng() % 16;
            const uint32_t x = rng() % 16, y = rng() % 16;
            std::vector<uint8_t> data(w * h * (dpsm == gs::PSMCT32 ? 4 : 2));
            for (uint8_t& b : data)
                b = static_cast<uint8_t>(rng());
            const auto p = gs_manual::uploadPacket(cbp, 1, dpsm, x, y, w, h, data);
            gs.processGifPacket(p.data(), static_cast<uint32_t>(p.size()));
        }
        if (HasFatalFailure())
            return;
    }
}

// A draw into the page an earlier load read from, with no TEXFLUSH before
// the next load: that load reads what the draw wrote, not the copy of the
// page the texture window kept for the draw's own texture reads.
TEST_F(ClutFromPackets, LoadAfterADrawIntoItsPageReadsTheNewEntries) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    // A sprite into a 256-pixel-wide frame at page fbp, flat or sampling its
    // texture one texel a pixel.
    const auto draw = [&](uint32_t fbp, uint8_t fpsm, uint32_t x0, uint32_t y0, uint32_t x1,
                          uint32_t y1, uint32_t rgba, bool textured) {
        gs.writeRegister(0x4C, gs_manual::frame(fbp, 4, fpsm));
        gs.writeRegister(0x40, gs_manual::scissor(0, 255, 0, 63));
        // Primitive 6 is a sprite; the two added bits switch on texturing and UV coordinates.
        gs.writeRegister(0x00, textured ? 6 | 1 << 4 | 1 << 8 : 6);
        gs.writeRegister(0x01, rgba);
        gs.writeRegister(0x03, 0);
        // Positions and UVs have four fractional bits. Each UV is written before its position
        // because the position write completes the vertex, and the second one draws the sprite.
        gs.writeRegister(0x05, (x0 << 4) | uint64_t(y0 << 4) << 16);
        gs.writeRegister(0x03, ((x1 - x0) << 4) | uint64_t((y1 - y0) << 4) << 16);
        gs.writeRegister(0x05, (x1 << 4) | uint64_t(y1 << 4) << 16);
    };
    gs.writeRegister(0x4E, uint64_t(100) | uint64_t(1) << 32); // ZBUF elsewhere, masked
    gs.writeRegister(0x47, 1u << 16 | 1u << 17);               // depth test ALWAYS
    gs.writeRegister(0x06, gs_manual::tex0(0, 2, gs::PSMT8, 4, 4, 768, gs::PSMCT32, 0, 0, 1));
    expectClutMatchesMemory(*backend, vram, gs::PSMT8, gs::PSMCT32, 768, "first load");
    // Frame page 24 is block 768, the palette's base, and a 16 x 16 sprite covers all 256 CSM1
    // entries.
    draw(24, gs::PSMCT32, 0, 0, 16, 16, 0x80402010, false);
    gs.writeRegister(0x06, gs_manual::tex0(0, 2, gs::PSMT8, 4, 4, 768, gs::PSMCT32, 0, 0, 1));
    expectClutMatchesMemory(*backend, vram, gs::PSMT8, gs::PSMCT32, 768, "after the draw");

    // Loads, flat draws and draws sampling these pages at random over eight
    // pages; the whole-frame draws fill batches that run on the workers.
    std::mt19937 rng(97);
    // These blocks span pages 24 to 31, the same eight that a 256 x 64 32-bit frame at page 24
    // covers.
    const uint32_t bases[] = {768, 772, 784, 788, 800, 836, 872, 900, 960, 1004};
    for (int step = 0; step < 800; ++step) {
        const uint32_t kind = rng() % 3;
        if (kind == 0) {
            const uint32_t cbp = bases[rng() % 10];
            randomLoad(rng, cbp, "step " + std::to_string(step));
        } else {
            const uint8_t fpsm = rng() % 2 ? gs::PSMCT16 : gs::PSMCT32;
            uint32_t x0 = 0, y0 = 0, x1 = 256, y1 = 64;
            // One draw in four keeps the whole 256 x 64 frame. The others end by x 255 and y 63,
            // inside the scissor.
            if (rng() % 4 != 0) {
                x0 = rng() % 240;
                y0 = rng() % 48;
                x1 = x0 + 1 + rng() % 16;
                y1 = y0 + 1 + rng() % 16;
            }
            const uint32_t fbp = rng() % 2 ? 24 : 28;
            // The texture starts at page 24 or 28, as does the frame, so a textured draw may
            // sample the very pages it writes.
            gs.writeRegister(0x06,
                             gs_manual::tex0((rng() % 2 ? 24 : 28) * 32, 4, gs::PSMCT32, 8, 6));
            draw(fbp, fpsm, x0, y0, x1, y1, static_cast<uint32_t>(rng()), kind == 2);
        }
        if (HasFatalFailure())
            return;
    }
}

} // namespace
