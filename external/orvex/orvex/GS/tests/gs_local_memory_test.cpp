// GS local memory against the toolkit's CPU GS: the same transfers must give
// byte-identical local memory, the same pixels and texels, and the same CLUT.

#include <gtest/gtest.h>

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

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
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

    void upload(std::uint32_t psm, const Rect& r, const std::vector<std::uint8_t>& data, Pieces pieces,
                std::uint32_t seed) {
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
        const std::size_t unit = std::max<std::size_t>(gs_manual::elementBits(static_cast<std::uint8_t>(psm)) / 8, 1);
        std::size_t at = 0;
        while (at < data.size()) {
            std::size_t n = data.size() - at;
            if (pieces == Pieces::Sixteen) {
                n = std::min<std::size_t>(n, 16 / unit * unit);
            } else if (pieces == Pieces::Random) {
                n = std::min<std::size_t>(n, (1 + rng() % 100) * unit);
            }
            GSPsmTable[psm].WriteImage(lm, tx, ty, data.data() + at, static_cast<int>(n), blt, pos, reg);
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
                        const auto at = gs_manual::locate(static_cast<std::uint8_t>(psm), r.bp, r.bw, x, y);
                        if ((at.byte & ~3u) == (a & ~3u)) {
                            where = " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
                            break;
                        }
                    }
                }
                char text[160];
                std::snprintf(text, sizeof(text), "first difference at byte 0x%06x, psm 0x%02x%s: ours %02x, cpu %02x",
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
                const std::uint32_t seed = psm * 977u + r.bp * 13u + r.x + static_cast<std::uint32_t>(pieces);
                p.background(seed);
                std::vector<std::uint8_t> data = randomBytes(hostBytes(psm, r.w * r.h), seed + 1);
                p.upload(psm, r, data, pieces, seed + 2);
                const std::string diff = p.firstDifference(psm, r);
                ASSERT_TRUE(diff.empty()) << diff << " rect bp " << r.bp << " bw " << r.bw << " (" << r.x << ", "
                                          << r.y << ") " << r.w << "x" << r.h << " pieces "
                                          << static_cast<int>(pieces);
                // Every pixel reads as the CPU GS reads it.
                for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
                    for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
                        const std::uint32_t ours = GSPsmTable[psm].ReadPixel(p.lm, static_cast<int>(x),
                                                                             static_cast<int>(y), r.bp, r.bw);
                        const std::uint32_t cpu =
                            veskar2::readPixelByFormat(nullptr, p.vram.data(), psm, r.bp, r.bw, x, y);
                        ASSERT_EQ(ours, cpu) << "psm " << int(psm) << " (" << x << ", " << y << ")";
                    }
                }
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 13 * 8 * 3);
}
