// Image transfers and local-to-local moves of the GS state against the
// toolkit's CPU GS (the same GIF packets must leave the same 4 MiB), the
// flushes a transfer causes in pending draws, and the transfer records.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "raster_scenes.h"
#include "recording_gs_renderer.h"
#include "runtime/gs/gs.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::RecordingGSRenderer;

namespace {

// Local memory is 16384 blocks of 256 bytes, so base 16352 in the tables below leaves just one 8
// KiB page (32 blocks) before the end.
constexpr std::uint32_t kMem = 4 * 1024 * 1024;

// Eight bytes a step: the 4 MiB backgrounds are made often.
std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    // Rounded up to whole 8-byte steps so that the last memcpy stays inside the buffer: for n = 13
    // the vector holds 16 bytes, two steps fill it, and the final resize drops three.
    std::vector<std::uint8_t> out((n + 7) / 8 * 8);
    for (std::size_t i = 0; i < out.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    out.resize(n);
    return out;
}

// A renderer that also keeps what it was told about local-memory writes.
class NotedRenderer : public RecordingGSRenderer {
public:
    // Only records the call, in order, and does not forward it to the base class. The list grows
    // until a test clears it.
    void NotifyLocalMemoryWrite(GIFRegBITBLTBUF b, const GSVector4i& r) override {
        writes.push_back({b, r});
    }
    struct Write {
        GIFRegBITBLTBUF bitbltbuf;
        GSVector4i rect;
    };
    std::vector<Write> writes;
};

// Our state and a CPU GS over the same background, under a renderer type.
struct Engines {
    explicit Engines(GSRendererType type = GSRendererType::SW) {
        // GSConfig is global, so it is saved first and put back by the destructor. The type is set
        // before the renderer is built, so that construction already sees it.
        saved = GSConfig;
        GSConfig.renderer = type;
        ours = std::make_unique<NotedRenderer>();
        // The CPU GS works directly in the storage of vram, which is why the tests read its result
        // from that vector.
        cpu.initialize(vram.data(), kMem, priv);
    }
    ~Engines() {
        // The renderer goes first, so that its teardown still runs under the configuration it was
        // made with.
        ours.reset();
        GSConfig = saved;
    }

    void background(std::uint32_t seed) {
        // The assignment replaces the vector's storage, so the pointer the CPU GS got earlier no
        // longer holds and it has to be initialized again. For our side only the memory bytes are
        // replaced; registers and transfer records carry over from earlier packets in the same
        // test.
        vram = randomBytes(kMem, seed);
        cpu.initialize(vram.data(), kMem, priv);
        std::memcpy(ours->LocalMemory().data(), vram.data(), kMem);
    }

    // The packet to both; ours in pieces of `piece` quadwords (0: whole).
    void send(const std::vector<std::uint8_t>& packet, std::uint32_t piece = 0) {
        cpu.processGifPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
        sendOurs(packet, piece);
    }

    void sendOurs(const std::vector<std::uint8_t>& packet, std::uint32_t piece = 0) {
        // Copies the packet into 64-bit words, zero-padded to whole quadwords: 20 bytes give (20 +
        // 15) / 16 * 2 = 4 words, or 2 quadwords. A caller that cuts a stream must therefore cut
        // at multiples of 16, or padding would land in the middle of it.
        std::vector<std::uint64_t> aligned((packet.size() + 15) / 16 * 2);
        std::memcpy(aligned.data(), packet.data(), packet.size());
        const auto* p = reinterpret_cast<const std::uint8_t*>(aligned.data());
        std::uint32_t left = static_cast<std::uint32_t>(aligned.size() / 2);
        while (left > 0) {
            // Even a "whole" packet goes out in calls of at most 65536 quadwords (1 MiB). The last
            // piece is whatever is left.
            const std::uint32_t n = std::min<std::uint32_t>(left, piece == 0 ? 65536 : piece);
            ours->TransferPath3(p, n);
            p += 16 * std::size_t{n};
            left -= n;
        }
    }

    // Empty when both memories agree, otherwise the first differing address with both bytes. The
    // memcmp settles the usual equal case before the slow byte scan.
    std::string difference() const {
        const std::uint8_t* m = ours->LocalMemory().data();
        if (std::memcmp(m, vram.data(), kMem) == 0) {
            return {};
        }
        for (std::uint32_t a = 0; a < kMem; ++a) {
            if (m[a] != vram[a]) {
                char text[96];
                std::snprintf(text, sizeof(text), "byte 0x%06x: ours %02x, cpu %02x", a, m[a],
                              vram[a]);
                return text;
            }
        }
        return {};
    }

    GSConfigOptions saved;
    std::unique_ptr<NotedRenderer> ours;
    // Filled by its initializer before the constructor body hands its address to the CPU GS. Being
    // declared before cpu, it is also destroyed after it.
    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kMem, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend cpu;
};

// Rounds the whole rectangle up to a byte, not each row: 19 x 11 pixels of 4 bits are 836 bits,
// hence 105 bytes, and a row may begin in the middle of a byte.
std::size_t hostBytes(std::uint32_t psm, std::uint32_t pixels) {
    return (gs_manual::elementBits(static_cast<std::uint8_t>(psm)) * pixels + 7) / 8;
}

struct Area {
    std::uint32_t bp, bw, x, y, w, h;
};

// Builds a complete local-to-local transfer: one tag and four register writes, so always 5
// quadwords or 80 bytes, a size one test below passes as a literal. In dir, bit 0 is DIRY and bit
// 1 is DIRX.
std::vector<std::uint8_t> movePacket(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t spsm,
                                     std::uint32_t dbp, std::uint32_t dbw, std::uint32_t dpsm,
                                     std::uint32_t sx, std::uint32_t sy, std::uint32_t dx,
                                     std::uint32_t dy, std::uint32_t w, std::uint32_t h,
                                     std::uint32_t dir) {
    GifWriter g;
    // The write to 0x53 (TRXDIR) must stay last. It starts the move with whatever the three
    // registers before it hold.
    g.tag(4, gs_manual::packed, {0xE}, true)
        .ad(0x50, gs_manual::bitbltbuf(sbp, sbw, spsm, dbp, dbw, dpsm))
        .ad(0x51, gs_manual::trxpos(sx, sy, dx, dy, dir))
        .ad(0x52, gs_manual::trxreg(w, h))
        .ad(0x53, 2);
    return g.bytes;
}

} // namespace

TEST(OrvexGsTransfers, HostToLocalInEveryFormatGivesTheCpuGsBytesWhateverThePieces) {
    const Area areas[] = {
        {0, 1, 0, 0, 64, 32},     // one 32-bit page
        {5, 3, 60, 30, 37, 13},   // odd size and base, across pages
        {0, 3, 2, 1, 13, 7},      // narrower than a block
        {16352, 3, 0, 0, 50, 40}, // past the end of local memory
    };
    Engines e;
    int cases = 0;
    for (std::uint8_t psm : veskar2::gs::supportedFormats) {
        for (const Area& a : areas) {
            // Z buffers sit on page boundaries (the engines swizzle an odd
            // base differently).
            if (gs_manual::isZ(psm) && a.bp % 32 != 0) {
                continue;
            }
            // 0 sends the packet whole, 1 ends a call after every quadword, and 3 makes the call
            // boundaries drift against the tags and rows.
            for (std::uint32_t piece : {0u, 1u, 3u}) {
                const std::uint32_t seed = psm * 131u + a.bp + a.x * 7u + piece;
                e.background(seed);
                // The data uses seed + 1, so it differs from the background; with equal bytes a
                // pixel that was never written could go unnoticed.
                const std::vector<std::uint8_t> data =
                    randomBytes(hostBytes(psm, a.w * a.h), seed + 1);
                e.send(gs_manual::uploadPacket(a.bp, a.bw, psm, a.x, a.y, a.w, a.h, data), piece);
                const std::string d = e.difference();
                ASSERT_TRUE(d.empty()) << d << " psm " << int(psm) << " bp " << a.bp << " " << a.w
                                       << "x" << a.h << " pieces " << piece;
                // XDIR goes to 3 once the last pixel is in. Any other value would mean the state
                // still waits for data.
                EXPECT_EQ(e.ours->curEnv.TRXDIR.XDIR, 3u);
                ++cases;
            }
        }
    }
    // Nine formats run all four areas; the four Z formats skip the one at base 5 and run three.
    // That makes 48 combinations, times three piece sizes. The exact count fails if a format or
    // area silently drops out.
    EXPECT_EQ(cases, (9 * 4 + 4 * 3) * 3);
}

TEST(OrvexGsTransfers, UploadCutAtEveryQuadwordGivesTheCpuGsBytes) {
    Engines e;
    for (std::uint8_t psm : {gs_manual::PSMCT32, gs_manual::PSMCT24, gs_manual::PSMT4}) {
        const std::vector<std::uint8_t> data = randomBytes(hostBytes(psm, 19 * 11), psm);
        const std::vector<std::uint8_t> packet =
            gs_manual::uploadPacket(64, 2, psm, 3, 5, 19, 11, data);
        e.background(psm);
        e.cpu.processGifPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
        // A copy, because each background() call in the loop below overwrites vram with the
        // untouched bytes again.
        const std::vector<std::uint8_t> want = e.vram;
        // The first cut leaves the opening tag alone in its call. Later ones fall among the
        // register writes and inside the image data, so tag progress and half-filled transfers
        // both have to survive from one call to the next.
        for (std::size_t cut = 16; cut < packet.size(); cut += 16) {
            e.background(psm);
            e.sendOurs({packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(cut)});
            e.sendOurs({packet.begin() + static_cast<std::ptrdiff_t>(cut), packet.end()});
            ASSERT_EQ(std::memcmp(e.ours->LocalMemory().data(), want.data(), kMem), 0)
                << "psm " << int(psm) << " cut at byte " << cut;
        }
    }
}

// A 24-bit upload in two IMAGE tags with something between them that ends
// what the state has buffered: the bytes of a pixel split by the cut wait
// for the rest of the data, so the later pixels stay in phase. The CPU GS
// takes the same packets (a savestate is invisible to it).
TEST(OrvexGsTransfers, TwentyFourBitUploadCutAtEveryQuadwordKeepsTheSplitPixel) {
    enum class Cut { ClutLoad, Flush, FreezeThaw };
    struct Shape {
        std::uint8_t psm;
        std::uint32_t x, y, w, h;
    };
    const Shape shapes[] = {{gs_manual::PSMCT24, 0, 0, 8, 2},
                            {gs_manual::PSMCT24, 3, 5, 19, 11},
                            {gs_manual::PSMZ24, 0, 0, 64, 4}};
    Engines e;
    int runs = 0;
    for (const Shape& sh : shapes) {
        const std::vector<std::uint8_t> data = randomBytes(sh.w * sh.h * 3, sh.w);
        std::vector<std::uint8_t> padded = data;
        // IMAGE data is counted in quadwords, so 19 x 11 pixels, 627 bytes, are padded to 640. The
        // 13 surplus bytes must not reach memory.
        padded.resize((data.size() + 15) / 16 * 16, 0);
        const std::uint32_t qwords = static_cast<std::uint32_t>(padded.size() / 16);
        // Opens the upload without any data. The image tags follow separately, so that something
        // can happen between them.
        GifWriter head;
        head.tag(4, gs_manual::packed, {0xE})
            .ad(0x50, gs_manual::bitbltbuf(0, 0, 0, 64, 1, sh.psm))
            .ad(0x51, gs_manual::trxpos(0, 0, sh.x, sh.y))
            .ad(0x52, gs_manual::trxreg(sh.w, sh.h))
            .ad(0x53, 0);
        // A TEX0 write whose last field asks for a CLUT load, from block 0x1000. It touches no
        // transfer register, so the open upload must carry on afterwards.
        GifWriter clut;
        clut.tag(1, gs_manual::packed, {0xE})
            .ad(0x06, gs_manual::tex0(0x2000, 4, gs_manual::PSMT8, 8, 8, 0x1000, 0, 0, 0, 1));
        auto image = [&](std::uint32_t from, std::uint32_t to) {
            GifWriter g;
            g.tag(to - from, gs_manual::image, {}, to == qwords);
            g.bytes.insert(g.bytes.end(), padded.begin() + 16 * from, padded.begin() + 16 * to);
            return g.bytes;
        };
        // A cut after one quadword leaves 16 bytes, five pixels and one byte of the sixth. After
        // two it leaves two bytes over, and after three (48 bytes) it falls between pixels, so all
        // three phases occur in the longer shapes.
        for (std::uint32_t cut = 1; cut < qwords; ++cut) {
            for (Cut how : {Cut::ClutLoad, Cut::Flush, Cut::FreezeThaw}) {
                e.background(cut * 3 + static_cast<std::uint32_t>(how));
                e.send(head.bytes);
                e.send(image(0, cut));
                if (how == Cut::ClutLoad) {
                    e.send(clut.bytes);
                } else if (how == Cut::Flush) {
                    e.ours->Flush(GSState::kFlushVsync);
                } else {
                    // The new renderer is not given the background again, so memory, the open
                    // transfer and the bytes of the split pixel must all come out of this buffer.
                    std::vector<std::uint8_t> frozen(GSState::kSavestateSize);
                    GSFreezeData fd;
                    fd.size = frozen.size();
                    fd.data = frozen.data();
                    ASSERT_EQ(e.ours->Freeze(fd, false), 0);
                    // Reset before the new one is made; assigning directly would construct the
                    // second renderer while the first still exists.
                    e.ours.reset();
                    e.ours = std::make_unique<NotedRenderer>();
                    ASSERT_EQ(e.ours->Defrost(fd), 0);
                }
                e.send(image(cut, qwords));
                const std::string d = e.difference();
                ASSERT_TRUE(d.empty())
                    << d << " psm " << int(sh.psm) << " " << sh.w << "x" << sh.h
                    << " cut after quadword " << cut << " by " << static_cast<int>(how);
                EXPECT_EQ(e.ours->curEnv.TRXDIR.XDIR, 3u);
                ++runs;
            }
        }
    }
    // The shapes take 48, 640 and 768 bytes, that is 3, 40 and 48 quadwords. Each has one cut
    // fewer than that, and every cut is tried in three ways.
    EXPECT_EQ(runs, 3 * (2 + 39 + 47));
}

// Rows wider than the buffer, or more pages than local memory holds, give
// two pixels of one rectangle the same address: the later one in the data
// stays, as on the console.
TEST(OrvexGsTransfers, UploadOverlappingItselfKeepsTheLaterPixel) {
    const Area fixed[] = {
        {0, 1, 1, 0, 65, 33},     // a row past one page, two page rows
        {64, 2, 0, 0, 200, 40},   // three pages wide in a two-page buffer
        {0, 32, 0, 0, 64, 544},   // 513 pages: the last page row lands on the first
        {0, 63, 0, 0, 132, 2084}, // page row 65's right edge lands on row 0's middle
    };
    Engines e;
    // Reports through EXPECT and returns a bool, since the ASSERT macros need a function returning
    // void. The callers wrap it in ASSERT_TRUE to stop at the first failing case.
    auto run = [&](std::uint8_t psm, const Area& a, std::uint32_t seed) {
        e.background(seed);
        const std::vector<std::uint8_t> data = randomBytes(hostBytes(psm, a.w * a.h), seed + 1);
        e.send(gs_manual::uploadPacket(a.bp, a.bw, psm, a.x, a.y, a.w, a.h, data));
        const std::string d = e.difference();
        EXPECT_TRUE(d.empty()) << d << " psm " << int(psm) << " bp " << a.bp << " bw " << a.bw
                               << " at (" << a.x << "," << a.y << ") " << a.w << "x" << a.h;
        return d.empty();
    };
    for (const Area& a : fixed) {
        ASSERT_TRUE(run(gs_manual::PSMCT32, a, a.w));
    }
    // The same overlap in smaller formats, whose pages are larger: 64 x 64 pixels for 16 bits, 128
    // x 64 for 8 and 128 x 128 for 4. Each rectangle is a few pixels wider than its buffer and
    // ends below the first page row.
    ASSERT_TRUE(run(gs_manual::PSMCT16, {0, 1, 0, 3, 70, 70}, 5));
    ASSERT_TRUE(run(gs_manual::PSMT8, {0, 2, 0, 0, 136, 70}, 6));
    ASSERT_TRUE(run(gs_manual::PSMT4, {0, 2, 0, 0, 136, 130}, 7));
    std::mt19937 rng(4341);
    for (int i = 0; i < 60; ++i) {
        const std::uint8_t psm =
            veskar2::gs::supportedFormats[rng() % std::size(veskar2::gs::supportedFormats)];
        const std::uint32_t bw = 1 + rng() % 3;
        auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        // Braced initializers are evaluated left to right, so the draws from rng keep a fixed
        // order and a case number names the same rectangle on each run. Widths of 8 to 263 against
        // buffers of 64 to 192 pixels make many rows wrap onto themselves.
        const Area a{gs_manual::isZ(psm) ? 32 * below(8) : below(256),
                     bw,
                     below(16),
                     below(16),
                     8 + below(256),
                     8 + below(160)};
        ASSERT_TRUE(run(psm, a, 100 + static_cast<std::uint32_t>(i))) << "case " << i;
    }
}

TEST(OrvexGsTransfers, SceneUploadStreamsGiveTheCpuGsBytes) {
    // No background is set here: vram starts as zeros, and bytes the stream does not write match
    // only if the renderer's memory starts as zeros too.
    Engines e;
    raster_scenes::Stream s;
    raster_scenes::uploads(s);
    s.flush();
    e.send(s.bytes);
    const std::string d = e.difference();
    EXPECT_TRUE(d.empty()) << d;
}

TEST(OrvexGsTransfers, MovesInEveryDirectionGiveTheCpuGsBytes) {
    struct Move {
        std::uint32_t sbp, sbw, dbp, dbw;
        std::uint32_t sx, sy, dx, dy, w, h;
        std::uint32_t dir; // bit 0 DIRY, bit 1 DIRX
        const char* what;
    };
    // Overlapping moves run in the order their DIR bits ask for, which the
    // CPU GS follows literally: each is given the order that reads every
    // source pixel before it is overwritten.
    const Move moves[] = {
        {0, 4, 256, 4, 0, 0, 8, 3, 70, 40, 0, "disjoint, across pages"},
        {0, 4, 256, 4, 0, 0, 8, 3, 70, 40, 1, "disjoint, bottom up"},
        {0, 4, 256, 4, 0, 0, 8, 3, 70, 40, 2, "disjoint, right to left"},
        {0, 4, 256, 4, 0, 0, 8, 3, 70, 40, 3, "disjoint, both reversed"},
        {0, 4, 0, 4, 0, 0, 0, 8, 64, 32, 1, "overlap, destination below, bottom up"},
        {0, 4, 0, 4, 0, 40, 0, 3, 64, 50, 0, "overlap, destination above"},
        {0, 4, 0, 4, 10, 0, 3, 0, 90, 20, 0, "overlap, destination left"},
        {0, 4, 0, 4, 3, 0, 10, 0, 90, 20, 2, "overlap, destination right, right to left"},
        {0, 4, 0, 4, 3, 2, 130, 70, 90, 20, 0, "same base, rectangles apart"},
        {16352, 2, 32, 3, 5, 0, 1, 9, 100, 50, 0, "source past the end of memory"},
        {64, 2, 16352, 2, 0, 0, 7, 1, 100, 50, 3, "destination past the end of memory"},
    };
    Engines e;
    int cases = 0;
    for (std::uint8_t psm : veskar2::gs::supportedFormats) {
        for (const Move& m : moves) {
            if (gs_manual::isZ(psm) && (m.sbp % 32 != 0 || m.dbp % 32 != 0)) {
                continue;
            }
            // The 8- and 4-bit formats are 128 pixels wide per page: even widths.
            const std::uint32_t sbw = (m.sbw + 1) & ~1u;
            // Rounds an odd width up and leaves an even one alone: (3 + 1) & ~1 is 4, and (4 + 1)
            // & ~1 is 4 as well.
            const std::uint32_t dbw = (m.dbw + 1) & ~1u;
            e.background(psm * 17u + m.sx);
            e.send(movePacket(m.sbp, sbw, psm, m.dbp, dbw, psm, m.sx, m.sy, m.dx, m.dy, m.w, m.h,
                              m.dir));
            const std::string d = e.difference();
            ASSERT_TRUE(d.empty()) << d << " psm " << int(psm) << ": " << m.what;
            // A move needs no further data, so it must be finished, with XDIR back at 3, when the
            // packet has been processed.
            EXPECT_EQ(e.ours->curEnv.TRXDIR.XDIR, 3u);
            ++cases;
        }
    }
    // Thirteen formats by eleven moves give 143 cases. The bound of 117 leaves room for a few
    // skipped rows but catches a loop that hardly runs.
    EXPECT_GT(cases, 13 * 9);
}

// Moves that copy whole blocks against moves that copy every pixel: random
// same-format moves, mostly block-aligned alike, some overlapping or near
// the end of memory, from the same background, compared byte for byte.
TEST(OrvexGsTransfers, BlockMovesMatchPixelMoves) {
    Engines e;
    std::mt19937 rng(93);
    int blockAligned = 0;
    for (int i = 0; i < 300; ++i) {
        const std::uint8_t psm =
            veskar2::gs::supportedFormats[rng() % veskar2::gs::supportedFormats.size()];
        const bool z = gs_manual::isZ(psm);
        // Z bases are whole pages, 512 of them at 32 blocks each; other formats may start at any
        // of the 16384 blocks.
        const auto base = [&] { return z ? (rng() % 512) * 32 : rng() % 16384; };
        const std::uint32_t sbp = base();
        // One case in four reuses the source base, which is where most overlapping moves come
        // from.
        const std::uint32_t dbp = rng() % 4 == 0 ? sbp : base();
        const std::uint32_t sbw = 2 * (1 + rng() % 5);
        const std::uint32_t dbw = rng() % 2 == 0 ? sbw : 2 * (1 + rng() % 5);
        const bool aligned = rng() % 4 != 0;
        const auto coord = [&](std::uint32_t range) {
            // 32 is a multiple of the block width and height in each format, so these coordinates
            // start on a block edge whatever psm is.
            return aligned ? (rng() % (range / 32)) * 32 : rng() % range;
        };
        const std::uint32_t sx = coord(512);
        const std::uint32_t sy = coord(256);
        std::uint32_t dx = coord(512);
        std::uint32_t dy = coord(256);
        // Source and destination get the same offset modulo 32. With sx = 37, dx is 5 past a
        // multiple of 32, so both rectangles meet their block edges at the same pixel of the row.
        if (!aligned && rng() % 4 != 0) {
            // Unaligned alike: edges around a block-aligned middle.
            dx = (rng() % 16) * 32 + (sx & 31);
            dy = (rng() % 8) * 32 + (sy & 31);
        }
        if (rng() % 8 == 0) {
            // Past column 2048.
            dx = 2000;
        }
        // With dx at 2000, a width above 48 crosses column 2048, and the largest, 160, ends at
        // column 2160.
        const std::uint32_t w = 1 + rng() % 160;
        const std::uint32_t h = 1 + rng() % 100;
        const std::uint32_t dir = rng() % 4;
        // Counts the cases that started out aligned and are large enough to contain whole blocks,
        // for the check after the loop.
        blockAligned += aligned && w >= 64 && h >= 32 ? 1 : 0;
        const std::vector<std::uint8_t> packet =
            movePacket(sbp, sbw, psm, dbp, dbw, psm, sx, sy, dx, dy, w, h, dir);
        std::vector<std::uint8_t> byBlocks;
        // The block pass has to come first: its result is stored, and the pixel pass is compared
        // with it. The CPU GS takes no part in this test.
        for (bool byPixel : {false, true}) {
            // A global switch. It is turned off again straight after the packet, before the ASSERT
            // below can leave the test and pass the setting on to later ones.
            GSSetMovesByPixelForTest(byPixel);
            e.background(static_cast<std::uint32_t>(i));
            e.sendOurs(packet);
            GSSetMovesByPixelForTest(false);
            const std::uint8_t* m = e.ours->LocalMemory().data();
            if (!byPixel) {
                byBlocks.assign(m, m + kMem);
                continue;
            }
            ASSERT_EQ(std::memcmp(byBlocks.data(), m, kMem), 0)
                << "case " << i << " psm " << int(psm) << " " << sbp << "/" << sbw << " (" << sx
                << ", " << sy << ") -> " << dbp << "/" << dbw << " (" << dx << ", " << dy << ") "
                << w << "x" << h << " dir " << dir;
        }
    }
    // Without this, a change to the random mix could leave only pixel copies on both sides, and
    // the comparison would prove nothing.
    EXPECT_GT(blockAligned, 50);
}

TEST(OrvexGsTransfers, MovesBetweenFormatsGiveTheCpuGsBytes) {
    struct Pair {
        std::uint8_t spsm, dpsm;
    };
    using namespace gs_manual;
    const Pair pairs[] = {
        {PSMCT32, PSMZ32},   {PSMZ32, PSMCT32},  {PSMCT24, PSMZ24},  {PSMCT16, PSMCT16S},
        {PSMCT16S, PSMZ16S}, {PSMCT16, PSMCT32}, {PSMCT32, PSMCT16}, {PSMCT32, PSMCT24},
        {PSMT8, PSMT8H},     {PSMT8H, PSMT8},    {PSMT4, PSMT4HL},   {PSMT4HH, PSMT4},
        {PSMT4HL, PSMT4HH},  {PSMCT32, PSMT8},   {PSMT8, PSMT4},
    };
    Engines e;
    for (const Pair& p : pairs) {
        // The source covers blocks 0 to 127 at most and the destination starts at block 512, so
        // nothing overlaps and both directions must give the same copy.
        for (std::uint32_t dir : {0u, 3u}) {
            e.background(p.spsm * 64u + p.dpsm + dir);
            e.send(movePacket(0, 2, p.spsm, 512, 2, p.dpsm, 3, 5, 9, 2, 77, 45, dir));
            const std::string d = e.difference();
            ASSERT_TRUE(d.empty()) << d << " psm " << int(p.spsm) << " -> " << int(p.dpsm);
        }
    }
}

TEST(OrvexGsTransfers, OverlappingMovesInsideAPageRowKeepTheirSource) {
    // With DIR 0 a move one row down inside a page row would read rows it
    // has written; it runs bottom up instead, as the CPU GS does when asked.
    Engines e;
    e.background(5);
    // Rows 0 to 31 go to rows 8 to 39. Top down, row 0 would overwrite row 8 before row 8 is read.
    // Our side is given DIR 0 and the CPU GS DIR 1, so the packets go out separately instead of
    // through send().
    e.sendOurs(movePacket(0, 1, 0, 0, 1, 0, 0, 0, 0, 8, 64, 32, 0));
    e.cpu.processGifPacket(movePacket(0, 1, 0, 0, 1, 0, 0, 0, 0, 8, 64, 32, 1).data(), 80);
    EXPECT_TRUE(e.difference().empty()) << e.difference();
    // The same to the right inside a page column: each row from its end.
    e.background(6);
    // Columns 2 to 41 go to 9 to 48. Left to right, the first pixel would overwrite column 9 while
    // it is still to be read, so the CPU GS is asked for DIRX.
    e.sendOurs(movePacket(0, 1, 0, 0, 1, 0, 2, 0, 9, 0, 40, 32, 0));
    e.cpu.processGifPacket(movePacket(0, 1, 0, 0, 1, 0, 2, 0, 9, 0, 40, 32, 2).data(), 80);
    EXPECT_TRUE(e.difference().empty()) << e.difference();
    // DIRX with the source at or past the destination keeps the forward order.
    e.background(7);
    // Here the destination lies to the left, so it is right to left that would destroy unread
    // pixels. Our side is given DIRX and must match a CPU GS told to go forward.
    e.sendOurs(movePacket(0, 1, 0, 0, 1, 0, 9, 0, 2, 0, 40, 32, 2));
    e.cpu.processGifPacket(movePacket(0, 1, 0, 0, 1, 0, 9, 0, 2, 0, 40, 32, 0).data(), 80);
    EXPECT_TRUE(e.difference().empty()) << e.difference();
}

TEST(OrvexGsTransfers, BufferingRecordsAndCounters) {
    Engines e;
    RecordingGSRenderer& gs = *e.ours;
    const std::vector<std::uint8_t> data = randomBytes(64 * 64 * 4, 3);
    std::vector<std::uint8_t> packet = gs_manual::uploadPacket(0, 1, 0, 0, 0, 64, 64, data);
    // The tag and the four register writes, then 10000 and 6384 bytes of
    // data by hand.
    const std::size_t head = 16 * 5;
    // Stops before the image tag, so the state has an open upload but no tag waiting for data, and
    // WriteImageData can be called directly with sizes that are not whole quadwords.
    std::vector<std::uint8_t> setup(packet.begin(), packet.begin() + head);
    // The counter is global and other tests advance it, so only differences from this value mean
    // anything.
    const std::uint64_t writes0 = g_gs_transfer_counter;
    e.sendOurs(setup);
    EXPECT_EQ(gs.imageTransfer.total, 0);
    gs.WriteImageData(data.data(), 10000);
    // The total, 64 * 64 * 4 bytes, is worked out when the first data arrives; after the registers
    // alone it was still 0. Here end counts bytes received and start counts bytes written out, so
    // 10000 bytes are buffered and none are in memory yet.
    EXPECT_EQ(gs.imageTransfer.total, 16384);
    EXPECT_EQ(gs.imageTransfer.end, 10000);
    EXPECT_EQ(gs.imageTransfer.start, 0);
    EXPECT_EQ(g_gs_transfer_counter, writes0);
    EXPECT_EQ(gs.curEnv.TRXDIR.XDIR, 0u);
    // 10000 + 6384 reaches the total, which writes the buffer out, closes the transfer and counts
    // it once, however many calls delivered it.
    gs.WriteImageData(data.data() + 10000, 6384);
    EXPECT_EQ(gs.imageTransfer.start, 16384);
    EXPECT_EQ(gs.curEnv.TRXDIR.XDIR, 3u);
    EXPECT_EQ(g_gs_transfer_counter, writes0 + 1);
    ASSERT_EQ(gs.transfers.size(), 1u);
    EXPECT_EQ(gs.transfers[0].rect, (GSVector4i{0, 0, 64, 64}));
    EXPECT_EQ(gs.transfers[0].localMove, 0u);

    // A second upload to the same base extends the entry; another base adds one.
    e.sendOurs(gs_manual::uploadPacket(0, 1, 0, 0, 64, 64, 8, randomBytes(64 * 8 * 4, 4)));
    ASSERT_EQ(gs.transfers.size(), 1u);
    // The new rows 64 to 71 join the old 0 to 63 in a single rectangle.
    EXPECT_EQ(gs.transfers[0].rect, (GSVector4i{0, 0, 64, 72}));
    e.sendOurs(gs_manual::uploadPacket(300, 1, 0, 0, 0, 8, 8, randomBytes(8 * 8 * 4, 5)));
    ASSERT_EQ(gs.transfers.size(), 2u);
    e.sendOurs(movePacket(0, 1, 0, 300, 1, 0, 0, 0, 8, 0, 8, 8, 0));
    ASSERT_EQ(gs.transfers.size(), 3u);
    // Base 300 already has an entry from the upload, yet the move gets its own, marked as local,
    // with the destination rectangle rather than the source.
    EXPECT_EQ(gs.transfers[2].localMove, 1u);
    EXPECT_EQ(gs.transfers[2].rect, (GSVector4i{8, 0, 16, 8}));
    EXPECT_EQ(GSLastTransferDraw, g_gs_draw_counter);

    // A move while transfers are off still counts as a write and copies nothing.
    const std::uint64_t before = g_gs_transfer_counter;
    std::vector<std::uint8_t> snapshot(gs.LocalMemory().data(), gs.LocalMemory().data() + kMem);
    // Move() is called directly, since a TRXDIR write through a packet would set the direction
    // itself.
    gs.curEnv.TRXDIR.XDIR = 3;
    gs.Move();
    EXPECT_EQ(g_gs_transfer_counter, before + 1);
    EXPECT_EQ(std::memcmp(snapshot.data(), gs.LocalMemory().data(), kMem), 0);
}

TEST(OrvexGsTransfers, HardwareRendererHearsOnlyTheRowsAPartialTransferReached) {
    Engines e(GSRendererType::Null);
    NotedRenderer& gs = *e.ours;
    const std::vector<std::uint8_t> data = randomBytes(16384, 9);
    std::vector<std::uint8_t> packet = gs_manual::uploadPacket(0, 1, 0, 0, 0, 64, 64, data);
    e.sendOurs({packet.begin(), packet.begin() + 16 * 5});
    gs.WriteImageData(data.data(), 5000);
    // Drops anything heard so far, so that the single entry expected below can only come from the
    // flush.
    gs.writes.clear();
    gs.Flush(GSFlushReset);
    ASSERT_EQ(gs.writes.size(), 1u);
    // A row is 64 * 4 = 256 bytes, so 5000 bytes fill 19 rows and part of the next. The notice
    // covers 20 rows, while the transfer record below keeps the full 64.
    EXPECT_EQ(gs.writes[0].rect, (GSVector4i{0, 0, 64, 20}));
    ASSERT_EQ(gs.transfers.size(), 1u);
    EXPECT_EQ(gs.transfers[0].rect, (GSVector4i{0, 0, 64, 64}));
}

namespace {

// A pending textured sprite: texture at block 0x1000 (CT32 64 × 64), frame
// at page 0x40, Z at page 0x60 with the depth test on.
std::vector<std::uint8_t> pendingSprite(bool zWrites, std::uint32_t fbmsk = 0) {
    // PRIM 6 with bits 4 and 8 is a textured sprite with UV coordinates. The two XYZ2 writes give
    // corners (0, 0) and (32, 32) in sixteenths of a pixel, and the second completes the sprite.
    // Without zWrites, bit 32 of ZBUF masks depth writes and the depth test is off as well.
    GifWriter g;
    g.tag(9, gs_manual::packed, {0xE}, true)
        .ad(0x1A, 1)
        .ad(0x06, gs_manual::tex0(0x1000, 1, 0, 6, 6))
        .ad(0x4C, gs_manual::frame(0x40, 1, 0, fbmsk))
        .ad(0x4E, 0x60 | (zWrites ? 0 : std::uint64_t{1} << 32))
        .ad(0x47, zWrites ? (std::uint64_t{1} << 16 | std::uint64_t{2} << 17) : 0)
        .ad(0x40, gs_manual::scissor(0, 63, 0, 63))
        .ad(0x00, 6 | 1u << 4 | 1u << 8)
        .ad(0x05, 0)
        .ad(0x05, 32 * 16 | std::uint64_t{32 * 16} << 16);
    return g.bytes;
}

} // namespace

TEST(OrvexGsTransfers, TransfersFlushThePendingDrawsTheyDisturb) {
    struct Case {
        const char* what;
        bool zWrites;
        std::uint32_t fbmsk;
        std::uint32_t xdir; // 0 upload, 2 move
        std::uint32_t sbp, dbp;
        std::uint32_t dpsm;
        std::uint32_t reason; // 0: nothing drawn
    };
    // FRAME and ZBUF count pages and transfers count blocks, hence the factor 32: the frame starts
    // at block 0x800, Z at 0xC00 and the texture at 0x1000, so 0x2000 is clear of all three. A
    // move into the texture gives the texture reason, not the local-to-local one, and reading the
    // frame flushes too, because the sprite must be in it before it is copied.
    const Case cases[] = {
        {"upload into the texture", true, 0, 0, 0, 0x1000, 0, GSFlushUploadTexture},
        {"upload into the frame", true, 0, 0, 0, 0x40 * 32, 0, GSFlushUploadFrame},
        {"upload into the depth buffer", true, 0, 0, 0, 0x60 * 32, 0, GSFlushUploadZ},
        {"move into the frame", true, 0, 2, 0x2000, 0x40 * 32, 0, GSFlushLocalToLocal},
        {"move out of the frame", true, 0, 2, 0x40 * 32, 0x2000, 0, GSFlushLocalToLocal},
        {"move into the depth buffer", true, 0, 2, 0x2000, 0x60 * 32, 0, GSFlushLocalToLocal},
        {"move into the texture", true, 0, 2, 0x2000, 0x1000, 0, GSFlushUploadTexture},
        {"upload elsewhere", true, 0, 0, 0, 0x2000, 0, 0},
        {"move elsewhere", true, 0, 2, 0x2400, 0x2000, 0, 0},
        {"upload into a masked frame", false, 0xFFFFFFFF, 0, 0, 0x40 * 32 + 4, 0, 0},
        {"upload into a depth buffer not written", false, 0, 0, 0, 0x60 * 32, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh engines for each case, so no draw or register from the previous one is left over.
        Engines e;
        RecordingGSRenderer& gs = *e.ours;
        e.sendOurs(pendingSprite(c.zWrites, c.fbmsk));
        // The sprite must still be waiting here; otherwise a draw seen later would say nothing
        // about the transfer.
        ASSERT_TRUE(gs.draws.empty());
        if (c.xdir == 0) {
            e.sendOurs(
                gs_manual::uploadPacket(c.dbp, 1, c.dpsm, 0, 0, 8, 8, randomBytes(8 * 8 * 4, 1)));
        } else {
            e.sendOurs(movePacket(c.sbp, 1, 0, c.dbp, 1, c.dpsm, 0, 0, 0, 0, 8, 8, 0));
        }
        if (c.reason == 0) {
            EXPECT_TRUE(gs.draws.empty());
        } else {
            ASSERT_EQ(gs.draws.size(), 1u);
            EXPECT_EQ(gs.draws[0].flushReason, c.reason);
        }
    }
}

TEST(OrvexGsTransfers, UploadIntoTheClutSourceMakesTheNextLoadReload) {
    Engines e;
    RecordingGSRenderer& gs = *e.ours;
    GifWriter g;
    g.tag(1, gs_manual::packed, {0xE}, true)
        .ad(0x06, gs_manual::tex0(0x1000, 2, 0x13, 6, 6, 0x3000, 0, 0, 0, 1));
    e.sendOurs(g.bytes);
    // Bit 0 is clear after the load and gets set when an upload writes over the palette's source
    // at block 0x3000.
    EXPECT_EQ(gs.LocalMemory().clut().StateFlags() & 1, 0);
    e.sendOurs(gs_manual::uploadPacket(0x3000, 1, 0, 0, 0, 8, 2, randomBytes(64, 2)));
    EXPECT_EQ(gs.LocalMemory().clut().StateFlags() & 1, 1);
    // The same TEX0 packet is sent again. Only the upload in between gives it a reason to read the
    // palette anew, so the read count has to rise.
    const std::size_t reads = gs.clutReads.size();
    e.sendOurs(g.bytes);
    EXPECT_GT(gs.clutReads.size(), reads);
}

TEST(OrvexGsTransfers, LocalToHostOpensAReadAndIgnoresImageData) {
    Engines e;
    NotedRenderer& gs = *e.ours;
    e.background(21);
    const std::vector<std::uint8_t> before(gs.LocalMemory().data(), gs.LocalMemory().data() + kMem);
    GifWriter g;
    g.tag(4, gs_manual::packed, {0xE})
        .ad(0x50, gs_manual::bitbltbuf(0x40, 2, 0, 0x80, 2, 0))
        .ad(0x51, gs_manual::trxpos(3, 4, 5, 6))
        .ad(0x52, gs_manual::trxreg(8, 8))
        .ad(0x53, 1);
    // Sixteen quadwords of all ones, which would show up against the random background if the open
    // read let them through to memory.
    g.tag(16, gs_manual::image, {});
    for (int i = 0; i < 16; ++i) {
        g.qword(~0ull, ~0ull);
    }
    e.sendOurs(g.bytes);
    EXPECT_EQ(gs.curEnv.TRXDIR.XDIR, 1u);
    EXPECT_FALSE(gs.imageTransfer.writing);
    EXPECT_EQ(gs.imageTransfer.x, 3);
    EXPECT_EQ(gs.imageTransfer.y, 4);
    // Position and rectangle come from the source corner (3, 4), not the destination corner (5,
    // 6): 3 + 8 and 4 + 8 give the far edges 11 and 12.
    EXPECT_EQ(gs.imageTransfer.rect, (GSVector4i{3, 4, 11, 12}));
    // Opening a read changes no memory, so it leaves neither a transfer record nor a write notice.
    EXPECT_TRUE(gs.transfers.empty());
    EXPECT_TRUE(gs.writes.empty());
    EXPECT_EQ(std::memcmp(before.data(), gs.LocalMemory().data(), kMem), 0);
}
