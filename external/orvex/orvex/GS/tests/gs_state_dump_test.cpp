// Draw dumps: one draw, one transfer and the statistics written into a
// temporary folder, against texts typed from the dump formats, and the
// transfer picture read back by an outside reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDump.h"
#include "orvex/GS/GSState.h"
#include "png_reader.h"
#include "recording_gs_renderer.h"
#include "temp_folder.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::RecordingGSRenderer;

namespace {

// A path that can't be opened gives an empty string instead of an error, so an absent dump shows
// up below as a failed text comparison. Binary mode keeps line ends as they were written.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rounds the bytes up to whole quadwords and passes the count in quadwords, as the transfer call
// expects. For example, 20 bytes give (20 + 15) / 16 * 2 = 4 words, which is 32 bytes or 2
// quadwords, with the tail left at zero. Going through 64-bit words also gives the data a stronger
// alignment than a byte vector promises.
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
    // GSConfig is global to the process, so it is copied here and put back once the renderer is
    // gone. The switches are set before the renderer is constructed, so it runs with them from the
    // start.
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
        // Each pixel differs from the others in red and green, so a swapped row or column would
        // show. Pixel 5 is (50, 195, 7), with alpha 0x80.
        for (int i = 0; i < 8; ++i) {
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(10 * i),
                                         static_cast<std::uint8_t>(200 - i), 7, 0x80});
        }
        send(gs, gs_manual::uploadPacket(0x100, 1, 0, 0, 0, 4, 2, pixels));
        GifWriter g;
        // The tag's count of 6 must equal the number of register writes chained after it.
        // Positions carry four fraction bits: 16 * 16 in the X field is what the vertex text
        // prints as 16.0000. The colour is written once, before both vertices, so they share it.
        g.tag(6, gs_manual::packed, {0xE})
            .ad(0x1A, 1)
            .ad(0x40, gs_manual::scissor(0, 100, 0, 100))
            .ad(0x00, 6)
            .ad(0x01, 10 | 20u << 8 | 30u << 16 | 40u << 24)
            .ad(0x05, 16 * 16 | std::uint64_t{32 * 16} << 16 | std::uint64_t{5} << 32)
            .ad(0x05, 48 * 16 | std::uint64_t{64 * 16} << 16 | std::uint64_t{5} << 32);
        send(gs, g.bytes);
        // The sprite waits in the queue until this flush. The reason passed here is what the
        // vertex text prints in its first line.
        gs.Flush(GSFlushSavestate);
        ASSERT_EQ(gs.draws.size(), 1u);

        // A second draw that is skipped (depth test NEVER) after a move.
        GifWriter h;
        // The move runs before the sprite is flushed, so it is filed under draw 2. Register 0x47
        // gets the depth test enable bit with a test method of 0, NEVER, so nothing can be drawn.
        // The target position (8, 4) and size 4 × 2 become the rectangle [8, 4, 12, 6] in the text
        // and in the picture's name.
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
    // Both vertices have Z 5 and one colour, hence 1 for Z and for all four colour channels in the
    // eq lines, while X and Y differ and give 0.
    EXPECT_EQ(
        readAll(d / "00001_vertex.txt"),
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
    // One sprite in one draw gives 1 for the first two counters. The others stay at 0 with this
    // recording renderer, although an upload ran before the draw.
    EXPECT_EQ(readAll(d / "00001_draw_stats.txt"),
              "Prim: 1\nDraw: 1\nDrawCalls: 0\nReadbacks: 0\nSwizzle: 0\nUnswizzle: 0\n"
              "Fillrate: 0\nSyncPoint: 0\n");
    // rfind with position 0 can match at the very start of the text and nowhere else, so this is a
    // "starts with" check. An empty text gives npos and fails.
    EXPECT_EQ(readAll(d / "00001_context.txt").rfind("PRIM:\n", 0), 0u);

    // The skipped draw has its transfer text and picture but no register or
    // vertex text.
    EXPECT_FALSE(std::filesystem::exists(d / "00002_vertex.txt"));
    EXPECT_FALSE(std::filesystem::exists(d / "00002_context.txt"));
    EXPECT_EQ(
        readAll(d / "00002_transfers.txt"),
        "- type: GS_to_GS\n"
        "  BITBLTBUF: {SBP: 0x100, SBW: 1, SPSM: 0, DBP: 0x200, DBW: 2, DPSM: 0} # C_32 -> C_32\n"
        "  rect: [8, 4, 12, 6]\n");
    // The name holds the draw number, the transfer's index, its kind, base, width and format of
    // source and target, and the target rectangle. An upload has no source buffer, so the name
    // read below carries a single base, width and format.
    EXPECT_TRUE(std::filesystem::exists(
        d / "00002_transfer00_GS_to_GS_0100_1_C_32_0200_2_C_32_8_4_12_6.png"));

    const pngtest::Png png =
        pngtest::readPng(d / "00001_transfer00_EE_to_GS_0100_1_C_32_0_0_4_2.png");
    ASSERT_EQ(png.width, 4);
    ASSERT_EQ(png.height, 2);
    for (int i = 0; i < 8; ++i) {
        // Index 5 is column 1 of row 1 and must read (50, 195, 7). Alpha is not part of the
        // comparison.
        EXPECT_EQ(png.at(i % 4, i / 4), (pngtest::Pixel{10 * i, 200 - i, 7})) << i;
    }
}

// With the draw text on, the large-texture-coordinate rewrite writes the
// vertices it leaves behind under the draw's number; without the switch, or
// when nothing needs rewriting, no file.
TEST(OrvexGsDumps, LargeStRewriteWritesTheRewrittenVertices) {
    vxtest::TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const GSConfigOptions saved = GSConfig;
    GSConfig.renderer = GSRendererType::SW;
    GSConfig.dumpGSData = true;
    GSConfig.swDumpDirectory = dir.path();
    const std::filesystem::path d = dir.path();
    // Four passes, each with a fresh renderer. A file may appear in just one of them, where both
    // the text switch and the large coordinate are set.
    for (const bool text : {false, true}) {
        for (const bool large : {false, true}) {
            GSConfig.dumpDrawText = text;
            RecordingGSRenderer gs;
            GSDrawContextRegs& x = gs.curEnv.CTXT[0];
            // TW and TH are powers of two, so the texture is 16 × 16. That is the factor 16
            // between S here and the texel bounds put into the vertex trace below.
            x.TEX0.TW = 4;
            x.TEX0.TH = 4;
            gs.curEnv.PRIM.U64 = 1 | 1u << 4; // lines, textured, S/T/Q
            gs.RefreshActiveContext();
            GSVertexQueue& q = *gs.curQueue;
            GSIndexList& il = *gs.curIndexList;
            const float s = large ? 40000.0f : 0.5f;
            for (int i = 0; i < 3; ++i) {
                q.vertices[i] = GSKickVertex{};
                q.vertices[i].s = i == 1 ? s : 0.25f;
                q.vertices[i].t = 0.5f;
                q.vertices[i].q = 1.0f;
            }
            // Vertex 1 belongs to both lines. Once each index has a vertex of its own, three
            // vertices become four, which the search for "# 3" relies on.
            const std::uint16_t idx[4] = {0, 1, 2, 1};
            std::memcpy(il.indices, idx, sizeof(idx));
            il.count = 4;
            q.head = 0;
            q.tail = q.next = 3;
            // The queue is filled by hand, so the trace that normally describes it must be filled
            // by hand too, in agreement with the vertices: class 1 for lines, and bounds in
            // texels, not in S and T.
            gs.vertexTrace.primClass = 1;
            gs.vertexTrace.nanTex = 0;
            gs.vertexTrace.minTex[0] = 0.25f * 16;
            gs.vertexTrace.maxTex[0] = s * 16;
            gs.vertexTrace.minTex[1] = gs.vertexTrace.maxTex[1] = 8.0f;
            // 32766 texels over a width of 16 is 2047.875 in S. The first two limits are in S and
            // T units, the last two in texels. An S of 40000 lies far beyond, 0.5 well inside.
            const float l = 32766.0f / 16.0f;
            const float limits[4] = {l, l, 32766.0f, 32766.0f};
            char name[64];
            std::snprintf(name, sizeof name, "%05d_vertices_st_rewrite.txt",
                          static_cast<int>(g_gs_draw_counter));
            // The counter may hold the same value in several passes, and a file left by an earlier
            // one would mislead the existence checks below.
            std::filesystem::remove(d / name);
            gs.RewriteLargeSTForPrim(limits, false);
            ASSERT_EQ(q.vertices[1].s, large ? l : 0.5f);
            if (!(text && large)) {
                EXPECT_FALSE(std::filesystem::exists(d / name)) << text << large;
                continue;
            }
            ASSERT_TRUE(std::filesystem::exists(d / name));
            // What the draw's own vertex text would say of the rewritten draw.
            gs.DumpVertexText((d / "expected.txt").c_str());
            const std::string got = readAll(d / name);
            EXPECT_EQ(got, readAll(d / "expected.txt"));
            EXPECT_NE(got.find("# 3"), std::string::npos); // de-indexed: four vertices
        }
    }
    GSConfig = saved;
}

// A dump being recorded gets every transfer as it was consumed: a packet of
// type 0, the path number, the byte count (32 bits, little-endian) and the
// bytes. Quadwords a PATH1 call leaves after the end of its packet are not
// part of it; an empty call adds nothing.
TEST(OrvexGsDumps, PathTransfersAreAppendedToTheDumpBeingRecorded) {
    RecordingGSRenderer gs;
    EXPECT_EQ(gs.dumpWriter, nullptr);
    auto owned = std::make_unique<GSDumpMemory>();
    // The renderer takes ownership in the next line. The plain pointer stays usable for reading
    // the bytes as long as the renderer keeps the writer.
    GSDumpMemory* dump = owned.get();
    gs.dumpWriter = std::move(owned);
    std::vector<std::uint8_t> expected;
    // Builds the expected packet. The path number is zero-based, so PATH3 is written as 2. The
    // first call below has a tag and two register writes, 48 bytes, and its header is 0, 2, 0x30,
    // 0, 0, 0.
    auto packet = [&](int path, const std::vector<std::uint8_t>& bytes) {
        const auto n = static_cast<std::uint32_t>(bytes.size());
        expected.insert(expected.end(),
                        {0, static_cast<std::uint8_t>(path), static_cast<std::uint8_t>(n),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 24)});
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    };
    auto call = [&](void (GSState::*transfer)(const std::uint8_t*, std::uint32_t),
                    const std::vector<std::uint8_t>& bytes) {
        // The two spare words keep the buffer non-empty even for no bytes, so the empty call below
        // still passes a real address with a count of 0.
        std::vector<std::uint64_t> aligned(bytes.size() / 8 + 2);
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(aligned.data()));
        (gs.*transfer)(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                       static_cast<std::uint32_t>(bytes.size() / 16));
    };
    GifWriter a;
    // The values written to register 0x3F run from 0 to 4 over the whole test, so packets that
    // were swapped or repeated would not compare equal.
    a.tag(2, gs_manual::packed, {0xE}).ad(0x3F, 0).ad(0x3F, 1);
    call(&GSState::TransferPath3, a.bytes);
    packet(2, a.bytes);
    GifWriter b;
    b.tag(1, gs_manual::packed, {0xE}).ad(0x3F, 2);
    call(&GSState::TransferPath2, b.bytes);
    packet(1, b.bytes);
    // An end-of-packet tag, then a tag PATH1 does not read.
    GifWriter c;
    c.tag(1, gs_manual::packed, {0xE}, true).ad(0x3F, 3);
    // Copied before the second tag is appended: 32 of the 64 bytes handed to PATH1 are expected in
    // the dump.
    const std::vector<std::uint8_t> packetOnly = c.bytes;
    c.tag(1, gs_manual::packed, {0xE}).ad(0x3F, 4);
    call(&GSState::TransferPath1, c.bytes);
    packet(0, packetOnly);
    call(&GSState::TransferPath3, {});
    // A single comparison over all the bytes also covers the order of the packets and the absence
    // of a header for the empty call.
    EXPECT_EQ(dump->Bytes(), expected);
}
