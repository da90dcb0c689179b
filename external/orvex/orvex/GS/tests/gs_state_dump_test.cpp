// Draw dumps: one draw, one transfer and the statistics written into a
// temporary folder, against texts typed from the dump formats, and the
// transfer picture read back by an outside reader.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "png_reader.h"
#include "recording_gs_renderer.h"
#include "temp_folder.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::RecordingGSRenderer;

namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void send(GSState& gs, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint64_t> aligned((bytes.size() + 15) / 16 * 2);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    gs.TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                     static_cast<std::uint32_t>(aligned.size() / 2));
}

} // namespace

TEST(OrvexGsDumps, DrawTransferAndStatisticsFilesFollowTheFormats) {
    vxtest::TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const GSConfigOptions saved = GSConfig;
    GSConfig.renderer = GSRendererType::SW;
    GSConfig.dumpGSData = true;
    GSConfig.dumpDrawText = true;
    GSConfig.saveTransferImages = true;
    GSConfig.saveDrawStats = true;
    GSConfig.swDumpDirectory = dir.path();
    {
        RecordingGSRenderer gs;
        // A 4 × 2 upload, then an untextured sprite.
        std::vector<std::uint8_t> pixels;
        for (int i = 0; i < 8; ++i) {
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(10 * i),
                                         static_cast<std::uint8_t>(200 - i), 7, 0x80});
        }
        send(gs, gs_manual::uploadPacket(0x100, 1, 0, 0, 0, 4, 2, pixels));
        GifWriter g;
        g.tag(6, gs_manual::packed, {0xE})
            .ad(0x1A, 1)
            .ad(0x40, gs_manual::scissor(0, 100, 0, 100))
            .ad(0x00, 6)
            .ad(0x01, 10 | 20u << 8 | 30u << 16 | 40u << 24)
            .ad(0x05, 16 * 16 | std::uint64_t{32 * 16} << 16 | std::uint64_t{5} << 32)
            .ad(0x05, 48 * 16 | std::uint64_t{64 * 16} << 16 | std::uint64_t{5} << 32);
        send(gs, g.bytes);
        gs.Flush(GSFlushSavestate);
        ASSERT_EQ(gs.draws.size(), 1u);

        // A second draw that is skipped (depth test NEVER) after a move.
        GifWriter h;
        h.tag(8, gs_manual::packed, {0xE})
            .ad(0x50, gs_manual::bitbltbuf(0x100, 1, 0, 0x200, 2, 0))
            .ad(0x51, gs_manual::trxpos(0, 0, 8, 4))
            .ad(0x52, gs_manual::trxreg(4, 2))
            .ad(0x53, 2)
            .ad(0x47, std::uint64_t{1} << 16)
            .ad(0x00, 6)
            .ad(0x05, 0)
            .ad(0x05, 16 * 16 | std::uint64_t{16 * 16} << 16);
        send(gs, h.bytes);
        gs.Flush(GSFlushSavestate);
    }
    GSConfig = saved;

    const std::filesystem::path d = dir.path();
    EXPECT_EQ(readAll(d / "00001_vertex.txt"),
              "flush_reason: \"SAVESTATE\"\n"
              "\n"
              "vertex: # SPRITE\n"
              "  - {X:    16.0000, Y:    32.0000, Z:          5, R:  10, G:  20, B:  30, A:  40} # 0\n"
              "  - {X:    48.0000, Y:    64.0000, Z:          5, R:  10, G:  20, B:  30, A:  40} # 1\n"
              "\n"
              "vertex_trace:\n"
              "  min_xyz:  {X:    16.0000, Y:    32.0000, Z:          5}\n"
              "  max_xyz:  {X:    48.0000, Y:    64.0000, Z:          5}\n"
              "  min_rgba: {R:  10, G:  20, B:  30, A:  40}\n"
              "  max_rgba: {R:  10, G:  20, B:  30, A:  40}\n"
              "\n"
              "  eq_xyz:   {X: 0, Y: 0, Z: 1}\n"
              "  eq_rgba:  {R: 1, G: 1, B: 1, A: 1}\n");
    EXPECT_EQ(readAll(d / "00001_transfers.txt"),
              "- type: EE_to_GS\n"
              "  BITBLTBUF: {DBP: 0x100, DBW: 1, DPSM: 0} # C_32\n"
              "  rect: [0, 0, 4, 2]\n");
    EXPECT_EQ(readAll(d / "00001_draw_stats.txt"),
              "Prim: 1\nDraw: 1\nDrawCalls: 0\nReadbacks: 0\nSwizzle: 0\nUnswizzle: 0\n"
              "Fillrate: 0\nSyncPoint: 0\n");
    EXPECT_EQ(readAll(d / "00001_context.txt").rfind("PRIM:\n", 0), 0u);

    // The skipped draw has its transfer text and picture but no register or
    // vertex text.
    EXPECT_FALSE(std::filesystem::exists(d / "00002_vertex.txt"));
    EXPECT_FALSE(std::filesystem::exists(d / "00002_context.txt"));
    EXPECT_EQ(readAll(d / "00002_transfers.txt"),
              "- type: GS_to_GS\n"
              "  BITBLTBUF: {SBP: 0x100, SBW: 1, SPSM: 0, DBP: 0x200, DBW: 2, DPSM: 0} # C_32 -> C_32\n"
              "  rect: [8, 4, 12, 6]\n");
    EXPECT_TRUE(std::filesystem::exists(d / "00002_transfer00_GS_to_GS_0100_1_C_32_0200_2_C_32_8_4_12_6.png"));

    const pngtest::Png png = pngtest::readPng(d / "00001_transfer00_EE_to_GS_0100_1_C_32_0_0_4_2.png");
    ASSERT_EQ(png.width, 4);
    ASSERT_EQ(png.height, 2);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(png.at(i % 4, i / 4), (pngtest::Pixel{10 * i, 200 - i, 7})) << i;
    }
}
