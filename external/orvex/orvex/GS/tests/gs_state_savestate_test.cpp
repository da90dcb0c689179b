// The GS savestate: round trips, images of every older layout built from
// the stored format's table, damaged images refused with the state left
// alone, GIF tags whose loops do not fit a tag, and the CLUT.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "platform/log.h"
#include "recording_gs_renderer.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::RecordingGSRenderer;

namespace {

std::vector<std::string> g_lines;
void captureLine(int, int, std::string_view text) {
    g_lines.emplace_back(text);
}

constexpr std::size_t kImage = 4195853;
constexpr std::size_t kVersion9Image = 4194813;
// The CLUT part of a version 10 image: 512 halfwords, CBP0, CBP1 and the
// TEX0 of the last load.
constexpr std::size_t kClutAt = kVersion9Image;
constexpr std::size_t kClutBytes = kImage - kClutAt;
constexpr std::size_t kMem = 4 * 1024 * 1024;

using Configured = vxtest::ScopedGSConfig;

void send(GSState& gs, const std::vector<std::uint8_t>& bytes) {
    // Never empty, so an empty send still hands the GS a real pointer.
    const std::size_t quadwords = (bytes.size() + 15) / 16;
    std::vector<std::uint64_t> aligned(quadwords * 2 + 2);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(aligned.data()));
    gs.TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                     static_cast<std::uint32_t>(quadwords));
}

std::vector<std::uint8_t> freeze(GSState& gs, std::uint8_t fill = 0xAA) {
    std::vector<std::uint8_t> image(kImage, fill);
    GSFreezeData fd;
    fd.size = image.size();
    fd.data = image.data();
    EXPECT_EQ(gs.Freeze(fd, false), 0);
    return image;
}

int defrost(GSState& gs, std::vector<std::uint8_t> image, std::size_t size = 0) {
    GSFreezeData fd;
    fd.size = size != 0 ? size : image.size();
    // A buffer of exactly `size` bytes, so that ASan sees any read past it.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[fd.size]);
    std::memcpy(exact.get(), image.data(), std::min(fd.size, image.size()));
    fd.data = exact.get();
    return gs.Defrost(fd);
}

// A state with something in every part of the image: registers of both
// contexts, a vertex, an upload that has received part of its data, a
// path in the middle of a PACKED tag, random memory, and a CLUT loaded
// with both base registers set.
void fill(RecordingGSRenderer& gs) {
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < kMem; i += 4) {
        const std::uint32_t v = rng();
        std::memcpy(gs.LocalMemory().data() + i, &v, 4);
    }
    GifWriter g;
    g.tag(17, gs_manual::packed, {0xE})
        .ad(0x1A, 1)
        .ad(0x1C, gs_manual::texclut(2, 1, 3))
        .ad(0x06, gs_manual::tex0(0x900, 2, 0x13, 6, 6, 0x340, 0, 0, 0, 3))
        .ad(0x06, gs_manual::tex0(0x900, 2, 0x14, 6, 6, 0x300, 2, 1, 5, 2))
        .ad(0x00, 6 | 1u << 4 | 1u << 9) // sprite, textured, context 2
        .ad(0x07, gs_manual::tex0(0x800, 2, 0, 7, 6))
        .ad(0x3B, 0x80000000FFull)
        .ad(0x19, 0x00001230000045A0ull)
        .ad(0x4D, gs_manual::frame(0x20, 4, 1))
        .ad(0x4F, 0x1000040)
        .ad(0x41, gs_manual::scissor(4, 200, 8, 100))
        .ad(0x01, 0x3F8000001020A0F0ull)
        .ad(0x03, 0x00123456)
        .ad(0x50, gs_manual::bitbltbuf(0, 0, 0, 0x1200, 2, 0))
        .ad(0x51, gs_manual::trxpos(0, 0, 5, 7))
        .ad(0x52, gs_manual::trxreg(100, 20))
        .ad(0x53, 0);
    g.tag(10, gs_manual::image, {});
    for (int i = 0; i < 10; ++i) {
        g.qword(rng(), rng());
    }
    // A PACKED tag left with two of its three registers of a loop read.
    g.tag(7, gs_manual::packed, {0x2, 0x1, 0x4});
    g.st(0.5f, 0.25f, 2.0f).rgbaq(1, 2, 3, 4);
    send(gs, g.bytes);
}

} // namespace

// One local memory mapping exists at a time: each state below is gone
// before the next one is made.
TEST(OrvexGsSavestate, FreezeDefrostFreezeGivesTheSameImage) {
    Configured c;
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> finishedA;
    const std::vector<std::uint8_t> rest(8000 - 160, 0x3C);
    {
        RecordingGSRenderer a;
        fill(a);
        GSFreezeData size;
        EXPECT_EQ(a.Freeze(size, true), 0);
        EXPECT_EQ(size.size, kImage);
        first = freeze(a, 0xAA);
        EXPECT_EQ(std::memcmp(first.data() + 425, a.LocalMemory().data(), kMem), 0);
        // The transfer goes on where it stopped.
        a.paths[2] = GifPathState{};
        a.WriteImageData(rest.data(), static_cast<std::uint32_t>(rest.size()));
        finishedA.assign(a.LocalMemory().data(), a.LocalMemory().data() + kMem);
    }
    std::uint32_t version;
    std::memcpy(&version, first.data(), 4);
    EXPECT_EQ(version, 10u);
    // The unused bytes are zeros whatever the buffer held.
    for (std::size_t i = 348; i < 356; ++i) {
        EXPECT_EQ(first[i], 0) << i;
    }

    // The CLUT part holds what the two loads left.
    std::uint32_t cbp[2];
    std::memcpy(cbp, first.data() + kClutAt + 1024, 8);
    EXPECT_EQ(cbp[0], 0x300u);
    EXPECT_EQ(cbp[1], 0x340u);

    RecordingGSRenderer b;
    g_gs_frame_counter = 5;
    ASSERT_EQ(defrost(b, first), 0);
    EXPECT_EQ(g_gs_frame_counter, 0u);
    EXPECT_EQ(std::memcmp(b.LocalMemory().clut().Buffer(), first.data() + kClutAt, 1024), 0);
    EXPECT_EQ(b.LocalMemory().clut().Cbp0(), 0x300u);
    EXPECT_EQ(b.LocalMemory().clut().Cbp1(), 0x340u);
    const std::vector<std::uint8_t> second = freeze(b, 0x55);
    EXPECT_TRUE(first == second);
    EXPECT_EQ(b.imageTransfer.end, 160);
    EXPECT_EQ(b.imageTransfer.total, 8000);
    EXPECT_EQ(b.paths[2].regIndex, 2u);
    EXPECT_EQ(b.paths[2].loopsLeft, 7u);
    EXPECT_EQ(b.activeContext, &b.curEnv.CTXT[1]);
    b.paths[2] = GifPathState{};
    b.WriteImageData(rest.data(), static_cast<std::uint32_t>(rest.size()));
    EXPECT_EQ(std::memcmp(finishedA.data(), b.LocalMemory().data(), kMem), 0);
}

namespace {

// An image of an older version, built from the stored format's table out
// of a current one.
std::vector<std::uint8_t> olderImage(const std::vector<std::uint8_t>& v9, std::uint32_t version) {
    if (version == 9) {
        std::vector<std::uint8_t> out(v9.begin(), v9.begin() + kVersion9Image);
        std::memcpy(out.data(), &version, 4);
        return out;
    }
    std::vector<std::uint8_t> out;
    auto copy = [&](std::size_t at, std::size_t n) {
        out.insert(out.end(), v9.begin() + static_cast<std::ptrdiff_t>(at),
                   v9.begin() + static_cast<std::ptrdiff_t>(at + n));
    };
    auto junk = [&](std::size_t n) { out.insert(out.end(), n, 0xEE); };
    const bool extra8 = version <= 6;
    const bool extra28 = version <= 4;
    out.resize(4);
    std::memcpy(out.data(), &version, 4);
    copy(4, 8); // PRIM
    if (extra8) {
        junk(8);
    }
    copy(12, 124 - 12);
    for (int c = 0; c < 2; ++c) {
        const std::size_t at = 124 + 96 * static_cast<std::size_t>(c);
        copy(at, 24); // XYOFFSET, TEX0, TEX1
        if (extra8) {
            junk(8);
        }
        copy(at + 24, 72);
        if (extra28) {
            junk(28);
        }
    }
    copy(316, 364 - 316); // vertex, unused, transfer x and y
    copy(425, kMem + 84);
    return out;
}

} // namespace

// Older images load; they hold no CLUT, which comes back reset (the
// active context's TEX0 does not ask for a load here).
TEST(OrvexGsSavestate, OlderVersionsLoadWithTheTransferRebuilt) {
    Configured c;
    std::vector<std::uint8_t> v10;
    {
        RecordingGSRenderer a;
        fill(a);
        v10 = freeze(a);
    }
    const std::size_t sizes[] = {4194832, 4194832, 4194832, 4194832, 4194832,
                                 4194776, 4194776, 4194752, 4194752, 4194813};
    std::vector<std::uint8_t> resetClut(kClutBytes, 0);
    for (std::uint32_t v = 0; v <= 9; ++v) {
        SCOPED_TRACE(v);
        const std::vector<std::uint8_t> old = olderImage(v10, v);
        ASSERT_EQ(old.size(), sizes[v]);
        EXPECT_EQ(GSState::SavestateSize(v), sizes[v]);
        RecordingGSRenderer b;
        EXPECT_EQ(defrost(b, old, old.size() - 1), -1);
        ASSERT_EQ(defrost(b, old), 0);
        std::vector<std::uint8_t> want = v10;
        std::vector<std::uint8_t> got = freeze(b);
        EXPECT_TRUE(std::equal(got.begin() + kClutAt, got.end(), resetClut.begin()));
        std::memset(want.data() + kClutAt, 0, kClutBytes);
        if (v < 9) {
            // The transfer comes back as an open upload with nothing received.
            const GSImageTransfer& t = b.imageTransfer;
            EXPECT_EQ(t.w, 100);
            EXPECT_EQ(t.h, 20);
            EXPECT_EQ(t.rect, (GSVector4i{5, 7, 105, 27}));
            EXPECT_EQ(t.start, 0);
            EXPECT_EQ(t.end, 0);
            EXPECT_EQ(t.total, 0);
            EXPECT_TRUE(t.writing);
            std::memset(want.data() + 364, 0, 61);
            std::memset(got.data() + 364, 0, 61);
        }
        EXPECT_TRUE(want == got);
    }
}

TEST(OrvexGsSavestate, DamagedImagesAreRefusedAndChangeNothing) {
    Configured c;
    std::vector<std::uint8_t> good;
    {
        RecordingGSRenderer a;
        fill(a);
        good = freeze(a);
    }
    auto put32 = [](std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
        std::memcpy(v.data() + at, &x, 4);
    };
    constexpr std::size_t kPath2 = 425 + kMem + 40;
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        std::size_t size;
    };
    const Case cases[] = {
        {"one byte short", 0, 10, kImage - 1},
        {"version 9 one byte short", 0, 9, kVersion9Image - 1},
        {"only the version", 0, 10, 4},
        {"version 11", 0, 11, kImage},
        {"start past end", 416, 200, kImage},
        {"end past total", 420, 9000, kImage},
        {"total past the buffer", 412, 0x500000, kImage},
        {"negative start", 416, 0xFFFFFFF0u, kImage},
        {"cursor far outside", 356, 0x40000000, kImage},
        {"register position 16", kPath2 + 16, 16, kImage},
        {"register position 255", kPath2 + 16, 255, kImage},
        {"register position past the list", kPath2 + 16, 3, kImage},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::uint8_t> bad = good;
        put32(bad, k.at, k.value);
        RecordingGSRenderer b;
        fill(b);
        b.curEnv.FOGCOL.U64 = 0x123;
        const std::vector<std::uint8_t> before = freeze(b);
        EXPECT_EQ(defrost(b, bad, k.size), -1);
        EXPECT_TRUE(freeze(b) == before);
    }
}

TEST(OrvexGsSavestate, NewerVersionIsReportedAndXyoffsetLosesItsUpperBits) {
    Configured c;
    RecordingGSRenderer a;
    std::vector<std::uint8_t> image = freeze(a);
    g_lines.clear();
    logSetSink(4, captureLine);
    const std::uint32_t eleven = 11;
    std::vector<std::uint8_t> newer = image;
    std::memcpy(newer.data(), &eleven, 4);
    EXPECT_EQ(defrost(a, newer), -1);
    logSetSink(0, nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("GS: Savestate version is incompatible.  Load aborted."),
              std::string::npos);
    const std::uint64_t xy = 0xFFFF1234FFFF5678ull;
    std::memcpy(image.data() + 124, &xy, 8);
    ASSERT_EQ(defrost(a, image), 0);
    EXPECT_EQ(a.curEnv.CTXT[0].XYOFFSET.U64, 0x0000123400005678ull);
}

TEST(OrvexGsSavestate, TagOfTwelveRegistersWithThirtyThousandLoopsContinuesAfterALoad) {
    Configured c;
    // ST, RGBAQ, XYZF2 four times: the path runs it as 120000 loops of
    // three; a tag holds at most 32767.
    const std::vector<std::uint8_t> regs = {0x2, 0x1, 0x4, 0x2, 0x1, 0x4,
                                            0x2, 0x1, 0x4, 0x2, 0x1, 0x4};
    GifWriter g;
    g.tag(30000, gs_manual::packed, regs);
    std::mt19937 rng(3);
    auto vertex = [&](GifWriter& w) {
        w.st(0.5f, 0.5f, 1.0f)
            .rgbaq(1, 2, 3, 4)
            .xyzf2(static_cast<std::uint16_t>(rng() & 0xFFF0),
                   static_cast<std::uint16_t>(rng() & 0xFFF0), rng() & 0xFFFFFF, 0);
    };
    for (int i = 0; i < 5; ++i) {
        vertex(g);
    }
    g.st(0.25f, 0.75f, 1.0f); // one register into the next loop
    GifWriter more;
    more.rgbaq(9, 9, 9, 9).xyzf2(0x100, 0x200, 5, 0);
    for (int i = 0; i < 40; ++i) {
        vertex(more);
    }
    std::vector<std::uint8_t> image;
    GifPathState live;
    std::vector<std::uint8_t> finishedA;
    GSKickVertex vertexA;
    {
        RecordingGSRenderer a;
        send(a, g.bytes);
        ASSERT_EQ(a.paths[2].loopsLeft, 120000u - 5);
        ASSERT_EQ(a.paths[2].regIndex, 1u);
        live = a.paths[2];
        image = freeze(a);
        send(a, more.bytes);
        vertexA = a.kickVertex;
        finishedA = freeze(a);
    }
    RecordingGSRenderer b;
    ASSERT_EQ(defrost(b, image), 0);
    EXPECT_EQ(b.paths[2].loopsLeft, live.loopsLeft);
    EXPECT_EQ(b.paths[2].regIndex, live.regIndex);
    EXPECT_EQ(b.paths[2].regCount, 3u);
    EXPECT_EQ(b.paths[2].loopKind, static_cast<std::uint32_t>(GifLoopStqRgbaXyzf2));
    EXPECT_EQ(std::memcmp(b.paths[2].regIds, live.regIds, 16), 0);
    // Both go on with the same data alike.
    send(b, more.bytes);
    EXPECT_EQ(std::memcmp(&vertexA, &b.kickVertex, sizeof(GSKickVertex)), 0);
    EXPECT_TRUE(finishedA == freeze(b));
}

namespace {

// A GIF stream of random tags: PACKED lists (the repeated ST, RGBAQ, XYZF2
// list among them), REGLIST and IMAGE tags, each with a random loop count
// (0 included), so that a cut finds paths mid-tag and finished.
std::vector<std::uint8_t> randomGifStream(std::mt19937& rng) {
    GifWriter g;
    const int tags = 2 + static_cast<int>(rng() % 5);
    for (int t = 0; t < tags; ++t) {
        const std::uint32_t kind = rng() % 4;
        const std::uint32_t nloop = rng() % 6;
        std::vector<std::uint8_t> regs;
        if (kind == 3) {
            for (int i = 0; i < 12; ++i) {
                regs.push_back(static_cast<std::uint8_t>(i % 3 == 0   ? 0x2
                                                         : i % 3 == 1 ? 0x1
                                                                      : 0x4));
            }
        } else {
            const std::uint8_t pool[] = {0x1, 0x2, 0x3, 0xF, 0xE};
            const std::uint32_t n = 1 + rng() % 16;
            for (std::uint32_t i = 0; i < n; ++i) {
                regs.push_back(pool[rng() % 5]);
            }
        }
        const gs_manual::Flg flg = kind == 1   ? gs_manual::reglist
                                   : kind == 2 ? gs_manual::image
                                               : gs_manual::packed;
        g.tag(nloop, flg, regs.size() == 16 ? std::vector<std::uint8_t>{} : regs);
        if (regs.size() == 16) {
            // NREG 0 stands for sixteen: the descriptors are written by hand.
            std::uint64_t hi = 0;
            for (std::size_t i = 0; i < 16; ++i) {
                hi |= std::uint64_t{regs[i]} << (4 * i);
            }
            std::memcpy(g.bytes.data() + g.bytes.size() - 8, &hi, 8);
        }
        const std::size_t words = flg == gs_manual::image     ? 2 * nloop
                                  : flg == gs_manual::reglist ? nloop * regs.size()
                                                              : 2 * nloop * regs.size();
        for (std::size_t w = 0; w < (words + 1) / 2 * 2; w += 2) {
            // A+D quadwords name TEXFLUSH: no register the stream relies on.
            g.qword(rng() & 0xFFFFFFFFull, 0x3F);
        }
    }
    return g.bytes;
}

} // namespace

// Saving a loaded state gives the bytes it was loaded from, and saving
// changes nothing in the live state: a second save is the same image and
// the stream goes on as if no save had been made.
TEST(OrvexGsSavestate, RandomCutsRoundTripByteForByteAndSavingChangesNothing) {
    Configured c;
    std::mt19937 rng(600);
    for (int run = 0; run < 100; ++run) {
        const std::vector<std::uint8_t> stream = randomGifStream(rng);
        const std::size_t qwords = stream.size() / 16;
        const std::size_t cut = rng() % (qwords + 1);
        const std::vector<std::uint8_t> head(stream.begin(), stream.begin() + 16 * cut);
        const std::vector<std::uint8_t> tail(stream.begin() + 16 * cut, stream.end());
        std::vector<std::uint8_t> first;
        std::vector<std::uint8_t> finishedWithSave;
        GifPathState before[4];
        {
            RecordingGSRenderer a;
            send(a, head);
            std::copy(std::begin(a.paths), std::end(a.paths), before);
            first = freeze(a);
            for (int p = 0; p < 4; ++p) {
                ASSERT_EQ(std::memcmp(&a.paths[p], &before[p], sizeof(GifPathState)), 0)
                    << "run " << run << " path " << p << " changed by saving";
            }
            ASSERT_TRUE(freeze(a) == first) << "run " << run << ": a second save differs";
        }
        {
            RecordingGSRenderer b;
            ASSERT_EQ(defrost(b, first), 0) << "run " << run;
            ASSERT_TRUE(freeze(b) == first) << "run " << run << ", cut after quadword " << cut;
            send(b, tail);
            finishedWithSave = freeze(b);
        }
        RecordingGSRenderer d;
        send(d, head);
        send(d, tail);
        ASSERT_TRUE(freeze(d) == finishedWithSave) << "run " << run;
    }
}
