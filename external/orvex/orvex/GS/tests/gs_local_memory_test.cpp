// GS local memory against the toolkit's CPU GS: the same transfers must give
// byte-identical local memory, the same pixels and texels, and the same CLUT.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gs_manual.h"
#include "orvex/GS/GSDrawingContext.h"
#include "orvex/GS/GSLocalMemory.h"
#include "runtime/gs/gs.h"

using namespace OrvexGs;

namespace {

constexpr std::uint32_t kMem = 4 * 1024 * 1024;

struct Rect {
    std::uint32_t bp, bw, x, y, w, h;
};

enum class Pieces { Whole, Sixteen, Random };

// Eight bytes a generator call: the tests fill a 4 MiB background for each
// of hundreds of cases, and a call a byte was most of their time (minutes
// under the sanitizers).
std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (std::size_t at = 0; at < n; at += 8) {
        const std::uint64_t z = rng();
        std::memcpy(out.data() + at, &z, std::min<std::size_t>(8, n - at));
    }
    return out;
}

std::size_t hostBytes(std::uint32_t psm, std::uint32_t pixels) {
    return (gs_manual::elementBits(static_cast<std::uint8_t>(psm)) * pixels + 7) / 8;
}

// Both engines side by side, from the same background.
struct Pair {
    GSLocalMemory lm;
    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kMem, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend gs;

    Pair() { gs.initialize(vram.data(), kMem, priv); }

    void background(std::uint32_t seed) {
        vram = randomBytes(kMem, seed);
        gs.initialize(vram.data(), kMem, priv);
        std::memcpy(lm.data(), vram.data(), kMem);
    }

    void upload(std::uint32_t psm, const Rect& r, const std::vector<std::uint8_t>& data,
                Pieces pieces, std::uint32_t seed) {
        const std::vector<std::uint8_t> packet =
            gs_manual::uploadPacket(r.bp, r.bw, psm, r.x, r.y, r.w, r.h, data);
        gs.processGifPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));

        GIFRegBITBLTBUF blt;
        blt.DBP = r.bp;
        blt.DBW = r.bw;
        blt.DPSM = psm;
        GIFRegTRXPOS pos;
        pos.DSAX = r.x;
        pos.DSAY = r.y;
        GIFRegTRXREG reg;
        reg.RRW = r.w;
        reg.RRH = r.h;
        int tx = static_cast<int>(r.x);
        int ty = static_cast<int>(r.y);
        std::mt19937 rng(seed);
        // Pieces end on whole pixels (a byte for the 4-bit formats): the
        // transfer code hands the writers whole pixels.
        const std::size_t unit =
            std::max<std::size_t>(gs_manual::elementBits(static_cast<std::uint8_t>(psm)) / 8, 1);
        std::size_t at = 0;
        while (at < data.size()) {
            std::size_t n = data.size() - at;
            if (pieces == Pieces::Sixteen) {
                n = std::min<std::size_t>(n, 16 / unit * unit);
            } else if (pieces == Pieces::Random) {
                n = std::min<std::size_t>(n, (1 + rng() % 100) * unit);
            }
            GSPsmTable[psm].WriteImage(lm, tx, ty, data.data() + at, static_cast<int>(n), blt, pos,
                                       reg);
            at += n;
        }
    }

    // The first difference, named by address, format and pixel.
    std::string firstDifference(std::uint32_t psm, const Rect& r) const {
        for (std::uint32_t a = 0; a < kMem; ++a) {
            if (lm.data()[a] != vram[a]) {
                std::string where;
                for (std::uint32_t y = r.y; y < r.y + r.h && where.empty(); ++y) {
                    for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
                        const auto at =
                            gs_manual::locate(static_cast<std::uint8_t>(psm), r.bp, r.bw, x, y);
                        if ((at.byte & ~3u) == (a & ~3u)) {
                            where = " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
                            break;
                        }
                    }
                }
                char text[160];
                std::snprintf(text, sizeof(text),
                              "first difference at byte 0x%06x, psm 0x%02x%s: ours %02x, cpu %02x",
                              a, psm, where.c_str(), lm.data()[a], vram[a]);
                return text;
            }
        }
        return {};
    }
};

const Rect kRects[] = {
    {0, 1, 0, 0, 64, 32},      // one 32-bit page
    {0, 10, 4, 0, 64, 32},     // edges around a block-aligned middle
    {5, 3, 60, 30, 37, 13},    // odd size, odd base, across pages
    {31, 10, 2, 120, 130, 17}, // across a page column, odd rows
    {0, 3, 2, 0, 12, 6},       // a middle narrower than a block
    {16380, 3, 0, 0, 50, 40},  // past the end of local memory
    {0, 1, 0, 3, 32, 10},      // rows that start and end inside columns
    {64, 2, 16, 16, 96, 48},   // whole blocks in every format
};

} // namespace

TEST(OrvexGsMemoryDifferential, TransfersGiveTheCpuGsBytes) {
    Pair p;
    int cases = 0;
    for (std::uint8_t psm : veskar2::gs::supportedFormats) {
        for (const Rect& r : kRects) {
            // The Z formats swap block numbers after the base is added, the
            // CPU GS before; the two agree on page-aligned bases, the only
            // ones a Z buffer can have.
            if (gs_manual::isZ(psm) && r.bp % 32 != 0) {
                cases += 3;
                continue;
            }
            for (Pieces pieces : {Pieces::Whole, Pieces::Sixteen, Pieces::Random}) {
                const std::uint32_t seed =
                    psm * 977u + r.bp * 13u + r.x + static_cast<std::uint32_t>(pieces);
                p.background(seed);
                std::vector<std::uint8_t> data = randomBytes(hostBytes(psm, r.w * r.h), seed + 1);
                p.upload(psm, r, data, pieces, seed + 2);
                const std::string diff = p.firstDifference(psm, r);
                ASSERT_TRUE(diff.empty())
                    << diff << " rect bp " << r.bp << " bw " << r.bw << " (" << r.x << ", " << r.y
                    << ") " << r.w << "x" << r.h << " pieces " << static_cast<int>(pieces);
                // Every pixel reads as the CPU GS reads it.
                for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
                    for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
                        const std::uint32_t ours = GSPsmTable[psm].ReadPixel(
                            p.lm, static_cast<int>(x), static_cast<int>(y), r.bp, r.bw);
                        const std::uint32_t cpu = veskar2::readPixelByFormat(nullptr, p.vram.data(),
                                                                             psm, r.bp, r.bw, x, y);
                        ASSERT_EQ(ours, cpu) << "psm " << int(psm) << " (" << x << ", " << y << ")";
                    }
                }
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 13 * 8 * 3);
}

// The shuffled block columns against every pixel stored through its
// address: random rectangles, bases, widths and piece sizes, both writers
// from the same background, compared byte for byte.
TEST(OrvexGsMemoryDifferential, BlockColumnsMatchThePixelWalk) {
    std::mt19937 rng(93);
    GSLocalMemory fast;
    GSLocalMemory slow;
    int blockCases = 0;
    for (int i = 0; i < 400; ++i) {
        const std::uint8_t psm =
            veskar2::gs::supportedFormats[rng() % veskar2::gs::supportedFormats.size()];
        Rect r;
        r.bp = gs_manual::isZ(psm) ? (rng() % 512) * 32 : rng() % 16384;
        r.bw = 1 + rng() % 12;
        r.x = rng() % 3 == 0 ? (rng() % 8) * 32 : rng() % 300;
        r.y = rng() % 3 == 0 ? (rng() % 8) * 16 : rng() % 200;
        r.w = 1 + rng() % 200;
        r.h = 1 + rng() % 70;
        if (rng() % 2 == 0) {
            r.w = (1 + rng() % 6) * 32;
        }
        const std::vector<std::uint8_t> background =
            randomBytes(kMem, static_cast<std::uint32_t>(i));
        const std::vector<std::uint8_t> data =
            randomBytes(hostBytes(psm, r.w * r.h), static_cast<std::uint32_t>(i) + 7);
        const std::size_t unit = std::max<std::size_t>(gs_manual::elementBits(psm) / 8, 1);
        const std::size_t rowBytes = hostBytes(psm, r.w);
        const int split = static_cast<int>(rng() % 3);
        for (bool byPixel : {false, true}) {
            GSSetPixelBlockWritesForTest(byPixel);
            GSLocalMemory& lm = byPixel ? slow : fast;
            std::memcpy(lm.data(), background.data(), kMem);
            GIFRegBITBLTBUF blt;
            blt.DBP = r.bp;
            blt.DBW = r.bw;
            blt.DPSM = psm;
            GIFRegTRXPOS pos;
            pos.DSAX = r.x;
            pos.DSAY = r.y;
            GIFRegTRXREG reg;
            reg.RRW = r.w;
            reg.RRH = r.h;
            int tx = static_cast<int>(r.x);
            int ty = static_cast<int>(r.y);
            std::mt19937 pieces(static_cast<std::uint32_t>(i));
            for (std::size_t at = 0; at < data.size();) {
                std::size_t n = data.size() - at;
                if (split == 1 && rowBytes > 0) {
                    // Several whole rows and a part of one.
                    n = std::min(n,
                                 std::max<std::size_t>(
                                     rowBytes * (1 + pieces() % 9) + (pieces() % 5) * unit, unit));
                } else if (split == 2) {
                    n = std::min(n, (1 + pieces() % 400) * unit);
                }
                GSPsmTable[psm].WriteImage(lm, tx, ty, data.data() + at, static_cast<int>(n), blt,
                                           pos, reg);
                at += n;
            }
        }
        GSSetPixelBlockWritesForTest(false);
        blockCases += r.w >= 64 ? 1 : 0;
        ASSERT_EQ(std::memcmp(fast.data(), slow.data(), kMem), 0)
            << "case " << i << " psm " << int(psm) << " bp " << r.bp << " bw " << r.bw << " ("
            << r.x << ", " << r.y << ") " << r.w << "x" << r.h << " split " << split;
    }
    EXPECT_GT(blockCases, 100);
}

namespace {

GIFRegTEX0 makeTex0(std::uint32_t tbp0, std::uint32_t tbw, std::uint32_t psm, std::uint32_t cbp,
                    std::uint32_t cpsm, std::uint32_t csm, std::uint32_t csa, std::uint32_t cld,
                    std::uint32_t tw = 6, std::uint32_t th = 6) {
    GIFRegTEX0 t;
    t.TBP0 = tbp0;
    t.TBW = tbw;
    t.PSM = psm;
    t.TW = tw;
    t.TH = th;
    t.CBP = cbp;
    t.CPSM = cpsm;
    t.CSM = csm;
    t.CSA = csa;
    t.CLD = cld;
    return t;
}

veskar2::TextureState cpuTexture(GIFRegTEX0 t) {
    veskar2::TextureState s;
    s.tbp0 = static_cast<std::uint32_t>(t.TBP0);
    s.tbw = static_cast<std::uint8_t>(t.TBW);
    s.psm = static_cast<std::uint8_t>(t.PSM);
    s.tw = static_cast<std::uint8_t>(t.TW);
    s.th = static_cast<std::uint8_t>(t.TH);
    s.cbp = static_cast<std::uint32_t>(t.CBP);
    s.cpsm = static_cast<std::uint8_t>(t.CPSM);
    s.csm = static_cast<std::uint8_t>(t.CSM);
    s.csa = static_cast<std::uint8_t>(t.CSA);
    s.cld = static_cast<std::uint8_t>(t.CLD);
    return s;
}

// Both CLUTs over the same memory.
struct ClutPair {
    GSLocalMemory lm;
    std::vector<std::uint8_t> vram = randomBytes(kMem, 99);
    std::unique_ptr<veskar2::GSCpuBackend> cpu = std::make_unique<veskar2::GSCpuBackend>();
    ClutPair() {
        std::memcpy(lm.data(), vram.data(), kMem);
        cpu->initialize(vram.data(), kMem);
    }
    // Ours loads when WriteTest asks for it, as the TEX0 handler does.
    void load(GIFRegTEX0 t, GIFRegTEXCLUT c) {
        if (lm.clut().WriteTest(t, c)) {
            lm.clut().Write(t, c);
        }
        veskar2::TexClut cc;
        cc.cbw = static_cast<std::uint8_t>(c.CBW);
        cc.cou = static_cast<std::uint8_t>(c.COU);
        cc.cov = static_cast<std::uint16_t>(c.COV);
        cpu->textureState(cpuTexture(t), cc);
    }
    bool same() const { return std::memcmp(lm.clut().Buffer(), cpu->clut().data(), 512 * 2) == 0; }
    std::string firstDifference() const {
        for (int i = 0; i < 512; ++i) {
            if (lm.clut().Buffer()[i] != cpu->clut()[i]) {
                return "halfword " + std::to_string(i) + ": ours " +
                       std::to_string(lm.clut().Buffer()[i]) + ", cpu " +
                       std::to_string(cpu->clut()[i]);
            }
        }
        return {};
    }
};

// The palette a texture reads, built from the CPU GS's CLUT buffer by the
// public rules: 16-bit entries from halfword CSA × 16, 32-bit entries split
// into a low and a high half 256 halfwords apart.
std::uint32_t cpuPaletteEntry(const std::array<std::uint16_t, 512>& clut, GIFRegTEX0 t,
                              GIFRegTEXA texa, std::uint32_t index) {
    if (t.CPSM == 2 || t.CPSM == 10) {
        const std::uint32_t h = clut[(t.CSA * 16 + index) & 511];
        const std::uint32_t rgb =
            ((h & 0x1F) << 3) | (((h >> 5) & 0x1F) << 11) | (((h >> 10) & 0x1F) << 19);
        const std::uint32_t a = (h & 0x8000)                      ? texa.TA1
                                : (texa.AEM && (h & 0x7FFF) == 0) ? 0
                                                                  : texa.TA0;
        return rgb | (a << 24);
    }
    // CSM1: groups of 16 past the end of the table repeat its last group.
    // CSM2: the row was stored around the table, and is read so.
    const std::uint32_t from = (t.CSA & 15) * 16 + (index & ~15u);
    const std::uint32_t start = t.CSM == 1 ? from & 255 : std::min<std::uint32_t>(from, 240);
    const std::uint32_t o = start + (index & 15);
    return clut[o] | (static_cast<std::uint32_t>(clut[256 + o]) << 16);
}

} // namespace

TEST(OrvexGsMemoryClut, LoadsMatchTheCpuGs) {
    ClutPair p;
    int loads = 0;
    for (std::uint32_t psm : {19u, 20u, 27u, 36u, 44u}) {
        for (std::uint32_t csm : {0u, 1u}) {
            for (std::uint32_t cpsm : {0u, 2u, 10u}) {
                for (std::uint32_t csa : {0u, 3u, 15u, 17u}) {
                    if (cpsm == 0 && csa > 15) {
                        continue;
                    }
                    for (std::uint32_t cld = 0; cld < 8; ++cld) {
                        GIFRegTEXCLUT c;
                        c.CBW = 4;
                        c.COU = 3;
                        c.COV = 7;
                        // Two loads from different bases and then the first
                        // again, so CLD 4 and 5 see both an equal and a new CBP.
                        for (std::uint32_t cbp : {0x300u, 0x340u, 0x300u}) {
                            p.load(makeTex0(0, 2, psm, cbp, cpsm, csm, csa, cld), c);
                            ASSERT_TRUE(p.same()) << p.firstDifference() << " psm " << psm
                                                  << " csm " << csm << " cpsm " << cpsm << " csa "
                                                  << csa << " cld " << cld << " cbp " << cbp;
                            ++loads;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(loads, 1000);
}

TEST(OrvexGsMemoryClut, WriteTestAndPaletteRules) {
    GSLocalMemory lm;
    GSClut& clut = lm.clut();
    GIFRegTEXCLUT c;
    // CLD 4 twice with one CBP: the first asks, the second does not.
    const GIFRegTEX0 t4 = makeTex0(0, 1, 19, 0x200, 0, 0, 0, 4);
    EXPECT_TRUE(clut.WriteTest(t4, c));
    clut.Write(t4, c);
    EXPECT_FALSE(clut.WriteTest(t4, c));
    // CLD 1 asks, but with nothing changed and a settled state no load is due.
    const GIFRegTEX0 t1 = makeTex0(0, 1, 19, 0x200, 0, 0, 0, 1);
    EXPECT_FALSE(clut.WriteTest(t1, c));
    EXPECT_FALSE(clut.WriteTest(makeTex0(0, 1, 19, 0x200, 0, 0, 0, 0), c)) << "CLD 0 never loads";
    EXPECT_FALSE(clut.CheckCLD(makeTex0(0, 1, 0, 0x200, 0, 0, 0, 1), false))
        << "not an indexed format";

    // A 16-bit palette entry with the alpha bit takes TA1.
    std::uint16_t* buffer = clut.Buffer();
    buffer[0] = 0x8000;
    buffer[1] = 0x7FFF;
    const GIFRegTEX0 t16 = makeTex0(0, 1, 20, 0x200, 2, 0, 0, 0);
    GIFRegTEXA texa;
    texa.TA0 = 0x40;
    texa.TA1 = 0x80;
    clut.Write(t16, c); // marks the palette for a rebuild
    buffer[0] = 0x8000;
    buffer[1] = 0x7FFF;
    clut.Read32(t16, texa);
    EXPECT_EQ(clut.Clut32()[0], 0x80000000u);
    EXPECT_EQ(clut.Clut32()[1], 0x40F8F8F8u);
    // 4-bit pairs: entry 0x21 holds entry 1 low and entry 2 high.
    EXPECT_EQ(clut.Clut64()[0x21], clut.Clut32()[1] | (std::uint64_t{clut.Clut32()[2]} << 32));
    // TA1 alone rebuilds a 16-bit palette...
    texa.TA1 = 0x10;
    clut.Read32(t16, texa);
    EXPECT_EQ(clut.Clut32()[0], 0x10000000u);
    std::uint32_t lo, hi;
    clut.AlphaMinMax(lo, hi);
    EXPECT_EQ(lo, 0x10u);
    EXPECT_EQ(hi, 0x40u);
    // ...but not a 32-bit one.
    const GIFRegTEX0 t32 = makeTex0(0, 1, 20, 0x200, 0, 0, 0, 0);
    clut.Write(t32, c);
    clut.Read32(t32, texa);
    const std::uint32_t before = clut.Clut32()[0];
    buffer[0] ^= 0x1234;
    texa.TA1 = 0x77;
    clut.Read32(t32, texa);
    EXPECT_EQ(clut.Clut32()[0], before);
}

// A palette taken on the GPU serves the draws that read the CLUT as the load
// wrote it, until a load from local memory or a reset; a drawn-over source
// makes the next load CLD asks for happen.
TEST(OrvexGsMemoryClut, AGpuLoadServesTheReadsOfItsOwnLoad) {
    GSLocalMemory lm;
    GSClut& clut = lm.clut();
    GIFRegTEXCLUT c;
    GIFRegTEXA texa;
    // Only compared, never used: two distinct addresses stand for textures.
    alignas(16) static unsigned char storage[2][16];
    auto* palette = reinterpret_cast<GSTexture*>(storage[0]);
    auto* source = reinterpret_cast<const GSTexture*>(storage[1]);

    const GIFRegTEX0 t8 = makeTex0(0, 1, 19, 0x200, 0, 0, 0, 1);
    ASSERT_TRUE(clut.WriteTest(t8, c));
    clut.Write(t8, c);
    clut.SetGpuLoad(palette, source, 7);
    EXPECT_EQ(clut.GpuSource(), source);
    EXPECT_EQ(clut.GpuLoadDraw(), 7u);
    struct Read {
        GIFRegTEX0 tex0;
        bool served;
    };
    for (const Read& r : {Read{makeTex0(0x40, 2, 19, 0x200, 0, 0, 0, 0), true},
                          Read{makeTex0(0, 1, 27, 0x200, 0, 0, 0, 0), true},     // PSMT8H
                          Read{makeTex0(0, 1, 19, 0x200, 0, 0, 1, 0), false},    // CSA
                          Read{makeTex0(0, 1, 19, 0x240, 0, 0, 0, 0), false},    // CBP
                          Read{makeTex0(0, 1, 19, 0x200, 2, 0, 0, 0), false},    // CPSM
                          Read{makeTex0(0, 1, 20, 0x200, 0, 0, 0, 0), false}}) { // 16 entries
        EXPECT_EQ(clut.ReadForTexture(r.tex0, texa), r.served ? palette : nullptr)
            << std::hex << r.tex0.U64;
    }
    // Registers unchanged and a settled state: no load, until the source is
    // drawn over.
    EXPECT_FALSE(clut.WriteTest(t8, c));
    clut.MarkGpuReload(9);
    EXPECT_TRUE(clut.GpuReloadPending());
    EXPECT_TRUE(clut.WriteTest(t8, c));
    EXPECT_FALSE(clut.WriteTest(makeTex0(0, 1, 19, 0x200, 0, 0, 0, 0), c)) << "CLD 0 never loads";
    clut.Write(t8, c);
    EXPECT_EQ(clut.GpuTexture(), nullptr) << "a load from local memory";
    EXPECT_FALSE(clut.GpuReloadPending());
    EXPECT_EQ(clut.ReadForTexture(t8, texa), nullptr);
    clut.SetGpuLoad(palette, source, 11);
    clut.Reset();
    EXPECT_EQ(clut.GpuTexture(), nullptr);

    // Loads a palette texture holds whole: those of an indexed format in a
    // CLUT format, CSM1 or CSM2, at any CSA.
    struct Loadable {
        GIFRegTEX0 tex0;
        bool whole;
    };
    for (const Loadable& l : {Loadable{makeTex0(0, 1, 19, 0x200, 0, 0, 0, 1), true},
                              Loadable{makeTex0(0, 1, 19, 0x200, 0, 0, 1, 1), true},
                              Loadable{makeTex0(0, 1, 19, 0x200, 0, 0, 16, 1), true},
                              Loadable{makeTex0(0, 1, 19, 0x200, 2, 0, 3, 1), true},
                              Loadable{makeTex0(0, 1, 20, 0x200, 0, 0, 5, 1), true},
                              Loadable{makeTex0(0, 1, 19, 0x200, 0, 1, 4, 1), true},
                              Loadable{makeTex0(0, 1, 20, 0x200, 10, 1, 0, 1), true},
                              Loadable{makeTex0(0, 1, 19, 0x200, 8, 0, 0, 1), false},
                              Loadable{makeTex0(0, 1, 0, 0x200, 0, 0, 0, 1), false}}) {
        EXPECT_EQ(GSClut::GpuLoadable(l.tex0), l.whole) << std::hex << l.tex0.U64;
    }
}

TEST(OrvexGsMemoryClut, WritesOverThePalettesSourceMakeItStale) {
    GSLocalMemory lm;
    GSClut& clut = lm.clut();
    GIFRegTEXCLUT c;
    const GIFRegTEX0 csm1 = makeTex0(0, 1, 19, 0x200, 0, 0, 0, 1);
    clut.Write(csm1, c);
    clut.StoreTEX0(csm1);
    EXPECT_FALSE(clut.InvalidateRange(0x204, 0x20A, 0));
    EXPECT_EQ(clut.StateFlags(), 0);
    EXPECT_TRUE(clut.InvalidateRange(0x203, 0x20A, 0));
    EXPECT_EQ(clut.StateFlags(), 1);

    // A CSM2 palette is one row of a CBW-wide buffer: a write over that row,
    // far from CBP … CBP + 3, must ask for a reload.
    c.CBW = 8;
    c.COU = 20; // x = 320: five pages to the right of CBP
    c.COV = 0;
    const GIFRegTEX0 csm2 = makeTex0(0, 1, 19, 0x200, 0, 1, 0, 1);
    clut.Write(csm2, c);
    clut.StoreTEX0(csm2);
    EXPECT_FALSE(clut.WriteTest(csm2, c));
    const std::uint32_t rowBlock = GSPsmTable[0].BlockIndex(320, 0, 0x200, 8);
    ASSERT_GT(rowBlock, 0x203u);
    EXPECT_TRUE(clut.InvalidateRange(rowBlock, rowBlock, 0));
    EXPECT_TRUE(clut.WriteTest(csm2, c)) << "the palette is reloaded after its row was overwritten";
}

namespace {

bool isPaletteFormat(std::uint32_t psm) {
    return psm == 19 || psm == 20 || psm == 27 || psm == 36 || psm == 44;
}

// The texel the GS samples, from the CPU GS's raw value and CLUT.
std::uint32_t expectedTexel(const ClutPair& p, GIFRegTEX0 t, GIFRegTEXA texa, int x, int y) {
    const std::uint32_t psm = static_cast<std::uint32_t>(t.PSM);
    const std::uint32_t raw =
        veskar2::readPixelByFormat(nullptr, p.vram.data(), psm, static_cast<std::uint32_t>(t.TBP0),
                                   static_cast<std::uint32_t>(t.TBW), x, y);
    if (isPaletteFormat(psm)) {
        return cpuPaletteEntry(p.cpu->clut(), t, texa, raw);
    }
    switch (GSPsmTable[psm].transferBitsPerPixel) {
    case 24:
        return (texa.AEM && (raw & 0xFFFFFF) == 0)
                   ? 0
                   : ((raw & 0xFFFFFF) | (static_cast<std::uint32_t>(texa.TA0) << 24));
    case 16: {
        const std::uint32_t rgb =
            ((raw & 0x1F) << 3) | (((raw >> 5) & 0x1F) << 11) | (((raw >> 10) & 0x1F) << 19);
        const std::uint32_t a = (raw & 0x8000)                      ? texa.TA1
                                : (texa.AEM && (raw & 0x7FFF) == 0) ? 0
                                                                    : texa.TA0;
        return rgb | (a << 24);
    }
    default:
        return raw;
    }
}

} // namespace

TEST(OrvexGsMemoryTextures, TexelsAndTextureReadsMatchTheCpuGs) {
    for (bool slowGather : {false, true}) {
        GSSetSlowGatherForTest(slowGather);
        ClutPair p;
        std::mt19937 rng(5);
        for (std::uint8_t psm : veskar2::gs::supportedFormats) {
            for (std::uint32_t cpsm : {0u, 2u}) {
                for (int aem = 0; aem < 2; ++aem) {
                    GIFRegTEXA texa;
                    texa.TA0 = 0x33;
                    texa.TA1 = 0xC4;
                    texa.AEM = static_cast<std::uint64_t>(aem);
                    const std::uint32_t tbp0 = 0x40 * (1 + rng() % 8);
                    const GIFRegTEX0 t = makeTex0(tbp0, 2, psm, 0x3E0, cpsm, 0, 1, 1, 7, 7);
                    if (isPaletteFormat(psm)) {
                        p.load(t, GIFRegTEXCLUT{});
                        p.lm.clut().Read32(t, texa);
                    }
                    const GSAddressTable table = GSPsmTable[psm].Bind(tbp0, 2, psm);
                    // Texel by texel.
                    for (int y = 0; y < 70; y += 3) {
                        for (int x = 0; x < 140; x += 5) {
                            ASSERT_EQ(GSPsmTable[psm].ReadTexel(p.lm, x, y, t, texa),
                                      expectedTexel(p, t, texa, x, y))
                                << "psm " << int(psm) << " (" << x << ", " << y << ")";
                        }
                    }
                    // A block-aligned rectangle, an unaligned one, and indices.
                    const GSVector4i aligned{32, 16, 96, 64};
                    const GSVector4i unaligned{3, 5, 61, 50};
                    for (const GSVector4i& r : {aligned, unaligned}) {
                        const int w = r.width();
                        std::vector<std::uint32_t> out(static_cast<std::size_t>(w) * r.height() + 4,
                                                       0xDEADBEEF);
                        p.lm.ReadTexture(table, r, reinterpret_cast<std::uint8_t*>(out.data()),
                                         w * 4, texa);
                        for (int y = r.top; y < r.bottom; ++y) {
                            for (int x = r.left; x < r.right; ++x) {
                                ASSERT_EQ(
                                    out[static_cast<std::size_t>(y - r.top) * w + (x - r.left)],
                                    expectedTexel(p, t, texa, x, y))
                                    << "psm " << int(psm) << " slow " << slowGather << " rect ("
                                    << r.left << ", " << r.top << ") at (" << x << ", " << y << ")";
                            }
                        }
                    }
                    const int bw = static_cast<int>(GSPsmTable[psm].blockSize[0]);
                    const int bh = static_cast<int>(GSPsmTable[psm].blockSize[1]);
                    const int iw = aligned.width();
                    const int bytes = isPaletteFormat(psm) ? 1 : 4;
                    std::vector<std::uint8_t> idx(static_cast<std::size_t>(iw) * aligned.height() *
                                                  bytes);
                    GSPsmTable[psm].ReadTextureAlignedIndexed(p.lm, table, aligned, idx.data(),
                                                              iw * bytes, texa);
                    std::vector<std::uint8_t> block(static_cast<std::size_t>(bw) * bh * bytes);
                    const std::uint32_t firstBlock =
                        table.BlockIndex(aligned.left, aligned.top, tbp0, 2);
                    GSPsmTable[psm].ReadTextureBlockIndexed(p.lm, firstBlock, block.data(),
                                                            bw * bytes, texa);
                    for (int y = aligned.top; y < aligned.bottom; ++y) {
                        for (int x = aligned.left; x < aligned.right; ++x) {
                            std::uint32_t got = 0;
                            std::memcpy(&got,
                                        &idx[(static_cast<std::size_t>(y - aligned.top) * iw +
                                              (x - aligned.left)) *
                                             bytes],
                                        bytes);
                            const std::uint32_t want =
                                isPaletteFormat(psm)
                                    ? veskar2::readPixelByFormat(nullptr, p.vram.data(), psm, tbp0,
                                                                 2, x, y)
                                    : expectedTexel(p, t, texa, x, y);
                            ASSERT_EQ(got, want)
                                << "indexed psm " << int(psm) << " (" << x << ", " << y << ")";
                            if (x - aligned.left < bw && y - aligned.top < bh) {
                                std::uint32_t b = 0;
                                std::memcpy(&b,
                                            &block[(static_cast<std::size_t>(y - aligned.top) * bw +
                                                    (x - aligned.left)) *
                                                   bytes],
                                            bytes);
                                ASSERT_EQ(b, want) << "block psm " << int(psm);
                            }
                        }
                    }
                }
            }
        }
    }
    GSSetSlowGatherForTest(true);
}

// The 32- and 8-bit blocks shuffled whole against every texel placed through
// the in-block table: random memory, palettes, bases, widths and aligned
// rectangles, colours and indices, rectangles and single blocks, gathers on
// and off, compared byte for byte.
TEST(OrvexGsMemoryTextures, ShuffledBlockReadsMatchTheTableWalk) {
    // PSMCT32, PSMZ32, PSMT8, and PSMCT24, PSMT8H, PSMT4 that keep the walk.
    const std::uint32_t formats[] = {0x00, 0x30, 0x13, 0x01, 0x1B, 0x14};
    std::mt19937 rng(930);
    int cases = 0;
    for (bool slowGather : {false, true}) {
        GSSetSlowGatherForTest(slowGather);
        ClutPair p;
        for (int i = 0; i < 150; ++i) {
            const std::uint32_t psm = formats[rng() % std::size(formats)];
            const std::vector<std::uint8_t> memory = randomBytes(kMem, 7000 + i);
            std::memcpy(p.lm.data(), memory.data(), kMem);
            GIFRegTEXA texa;
            texa.TA0 = rng() & 0xFF;
            texa.TA1 = rng() & 0xFF;
            texa.AEM = rng() & 1;
            const std::uint32_t tbp0 = rng() % 16384;
            const std::uint32_t tbw = 1 + rng() % 12;
            const GIFRegTEX0 t =
                makeTex0(tbp0, tbw, psm, rng() % 16384, rng() % 2 == 0 ? 0 : 2, 0, rng() % 16, 1);
            if (GSPsmTable[psm].paletteSize != 0) {
                p.load(t, GIFRegTEXCLUT{});
                p.lm.clut().Read32(t, texa);
            }
            const GSPsmInfo& f = GSPsmTable[psm];
            const int bw = static_cast<int>(f.blockSize[0]);
            const int bh = static_cast<int>(f.blockSize[1]);
            const int left = bw * static_cast<int>(rng() % 24);
            const int top = bh * static_cast<int>(rng() % 24);
            const GSVector4i r{left, top, left + bw * (1 + static_cast<int>(rng() % 20)),
                               top + bh * (1 + static_cast<int>(rng() % 12))};
            const GSAddressTable table = f.Bind(tbp0, tbw, psm);
            const std::uint32_t block = table.BlockIndex(r.left, r.top, tbp0, tbw);
            const int bytes = f.paletteSize != 0 ? 1 : 4;
            const auto read = [&](bool byTable) {
                GSSetTableTextureReadsForTest(byTable);
                const int pitch = r.width() * 4 + 32;
                std::vector<std::uint8_t> out(static_cast<std::size_t>(pitch) * r.height() * 2 +
                                                  static_cast<std::size_t>(bw) * bh * 4,
                                              0xA5);
                std::uint8_t* colours = out.data();
                std::uint8_t* indices = colours + static_cast<std::size_t>(pitch) * r.height();
                f.ReadTextureAligned(p.lm, table, r, colours, pitch, texa);
                f.ReadTextureAlignedIndexed(p.lm, table, r, indices, pitch, texa);
                f.ReadTextureBlockIndexed(p.lm, block,
                                          indices + static_cast<std::size_t>(pitch) * r.height(),
                                          bw * bytes, texa);
                GSSetTableTextureReadsForTest(false);
                return out;
            };
            const std::vector<std::uint8_t> shuffled = read(false);
            const std::vector<std::uint8_t> walked = read(true);
            ASSERT_EQ(shuffled, walked)
                << "case " << i << " psm " << psm << " slow " << slowGather << " bp " << tbp0
                << " bw " << tbw << " rect (" << r.left << ", " << r.top << ", " << r.right << ", "
                << r.bottom << ")";
            ++cases;
        }
    }
    GSSetSlowGatherForTest(true);
    EXPECT_EQ(cases, 300);
}
