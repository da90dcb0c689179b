// The span variants and batched writers against the pixel pipeline: each
// textured scene is drawn on one thread with a band that allows spans and
// with one that does not; local memory, the undo logs and the counters must
// be the same. Further: the pixel counters' big-box rule, tracked writes at
// the end of local memory, and the wrap of coordinates that fit no integer.

#include "gs_manual.h"
#include "recording_backend.h"
#include "runtime/gs/gs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using gs_manual::GifWriter;

// Collects register writes in call order; each call returns the object, so a whole scene can be
// written as one chain. packet() sends the list under a single packed GIF tag whose only
// descriptor is 0xE (address plus data), with one loop per write, so the registers arrive in
// exactly the order they were chained.
struct Regs {
    std::vector<std::pair<uint8_t, uint64_t>> list;
    Regs& operator()(uint8_t a, uint64_t v) {
        list.emplace_back(a, v);
        return *this;
    }
    std::vector<uint8_t> packet() const {
        GifWriter g;
        g.tag(static_cast<uint32_t>(list.size()), gs_manual::packed, {0xE}, true);
        for (auto& [a, v] : list)
            g.ad(a, v);
        return g.bytes;
    }
};

uint64_t xyz(float x, float y, uint32_t z) {
    return (uint64_t(std::lround(x * 16)) & 0xFFFF) |
           (uint64_t(std::lround(y * 16)) & 0xFFFF) << 16 | uint64_t(z) << 32;
}
// The channels are not masked, so each must be below 256 or it spills into its neighbour. q is
// stored as its raw float bits in the upper half.
uint64_t rgbaq(uint32_t r, uint32_t g, uint32_t b, uint32_t a, float q) {
    uint32_t qi;
    std::memcpy(&qi, &q, 4);
    return r | g << 8 | b << 16 | uint64_t(a) << 24 | uint64_t(qi) << 32;
}
uint64_t st(float s, float t) {
    uint32_t si, ti;
    std::memcpy(&si, &s, 4);
    std::memcpy(&ti, &t, 4);
    return si | uint64_t(ti) << 32;
}

// Advances the caller's state and returns its upper 24 bits; the lowest bits of a generator with a
// power-of-two modulus repeat after very few steps.
uint32_t lcg(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// The seed is taken by value, so equal arguments give equal bytes on every call.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(lcg(seed));
    return v;
}

// A front end that only records, so the primitives can be drawn by hand.
struct Recorded {
    // Declared before the front end so that it is destroyed after it: the front end owns the
    // backend that fills this log.
    gs_test::Recorded log;
    GsFrontend frontEnd;
    Recorded() { frontEnd.setBackend(std::make_unique<gs_test::RecordingBackend>(log)); }
    void send(const std::vector<uint8_t>& bytes) {
        frontEnd.processGifPacket(bytes.data(), uint32_t(bytes.size()));
    }
};

struct Outcome {
    std::vector<uint8_t> memory;
    std::vector<GSUndoRecord> undo;
    GSBandStats stats;
};

// Replays the recorded slots into a backend; draws go through a tracked band
// covering every row, with spans allowed or not.
Outcome replay(const gs_test::Recorded& log, bool spans, const std::vector<uint8_t>& start) {
    Outcome out;
    out.memory = start;
    auto backend = std::make_unique<GSCpuBackend>();
    backend->initialize(out.memory.data(), uint32_t(out.memory.size()));
    auto window = std::make_unique<TexturePageWindow>();
    PageSet all;
    // Every page counts as tracked, so no store escapes the undo log because of where it lands.
    for (auto& w : all.words)
        w = ~0ull;
    GSRasterBand band;
    band.pageWindow = window.get();
    band.tracked = true;
    band.undoLog = &out.undo;
    band.trackedPages = &all;
    band.stats = &out.stats;
    // The only setting that differs between the two replays of a test; everything else must stay
    // equal for the outcomes to be comparable.
    band.spansAllowed = spans;
    // One cursor for each typed list of the log. log.calls gives the order across the lists, so a
    // texture state or upload recorded between two draws is replayed between the same two draws.
    size_t draw = 0, texture = 0, transfer = 0, data = 0;
    for (const std::string& call : log.calls) {
        if (call == "draw") {
            // The index is set before the cursor moves on, so undo records carry the zero-based
            // number of the draw that made them.
            band.drawIndex = uint32_t(draw);
            backend->RasterizePrimitive(log.draws[draw++], band);
        } else if (call == "textureState") {
            backend->textureState(log.textures[texture].first, log.textures[texture].second);
            ++texture;
        } else if (call == "beginTransfer") {
            backend->beginTransfer(log.transfers[transfer++]);
        } else if (call == "transferData") {
            const auto& d = log.data[data++];
            backend->transferData(d.data(), uint32_t(d.size()));
        }
    }
    return out;
}

struct FormatPair {
    const char* name;
    uint32_t fpsm, zpsm;
};
// The names become part of the generated test names, so they must be unique and hold only letters,
// digits and underscores.
const FormatPair formatPairs[] = {
    {"CT32Z32", gs::PSMCT32, gs::PSMZ32},        {"CT32Z24", gs::PSMCT32, gs::PSMZ24},
    {"CT32Z16S", gs::PSMCT32, gs::PSMZ16S},      {"CT24Z32", gs::PSMCT24, gs::PSMZ32},
    {"CT24Z24", gs::PSMCT24, gs::PSMZ24},        {"CT24Z16S", gs::PSMCT24, gs::PSMZ16S},
    {"GeneralCT32Z16", gs::PSMCT32, gs::PSMZ16}, {"GeneralCT16Z32", gs::PSMCT16, gs::PSMZ32},
};

// Register values as scenePackets() sends them: test, alpha, fba, pabe and colclamp fill registers
// of their own, fbmsk goes into the frame register, and abe and fge become bits 6 and 5 of the
// primitive register.
struct State {
    const char* name;
    uint64_t test, alpha, fba, fbmsk;
    bool abe, fge;
    uint32_t pabe;
    uint64_t colclamp = 0; // 0: blended channels keep their low 8 bits
};
// Tests below pick entries by position (1, 6 and 8), so new states belong at the end. In the test
// value, bit 0 turns the alpha test on, bits 1 to 3 choose the comparison, bits 4 to 11 hold the
// reference, bits 12 and 13 say what a failing pixel may still write, and bits 17 and 18 choose
// the depth comparison. The two BlendBelowZero states compute source minus destination: 0x10 -
// 0x20 is -16, which ends as 0 when clamped and as 0xF0 when wrapped.
const State states[] = {
    {"Plain", 1ull << 16 | 1ull << 17, 0, 0, 0, false, false, 0},
    {"AlphaKeep", 1 | 5 << 1 | 0x60 << 4 | 0ull << 12 | 1ull << 16 | 2ull << 17, 0, 0, 0, false,
     false, 0},
    {"AlphaFbOnly", 1 | 5 << 1 | 0x60 << 4 | 1ull << 12 | 1ull << 16 | 3ull << 17, 0, 0, 0, false,
     false, 0},
    {"AlphaZbOnly", 1 | 2 << 1 | 0x60 << 4 | 2ull << 12 | 1ull << 16 | 2ull << 17, 0, 0, 0, false,
     false, 0},
    {"AlphaRgbOnly", 1 | 6 << 1 | 0x60 << 4 | 3ull << 12 | 1ull << 16 | 2ull << 17, 0, 1, 0, false,
     false, 0},
    {"BlendFogPabe", 1ull << 16 | 2ull << 17, 0x48 | 0x70ull << 32, 0, 0, true, true, 1},
    {"BlendDestAlpha", 1ull << 16 | 1ull << 17, 0x1 | 1 << 2 | 1 << 4 | 1 << 6, 1, 0x00FF00F0, true,
     false, 0},
    {"Date1", 1ull << 14 | 1ull << 15 | 1ull << 16 | 1ull << 17, 0, 0, 0, false, false, 0},
    {"ZNever", 1ull << 16, 0, 0, 0, false, false, 0},
    {"BlendClamped", 1ull << 16 | 1ull << 17, 0x48 | 0x70ull << 32, 0, 0, true, false, 0, 1},
    {"BlendBelowZeroClamped", 1ull << 16 | 1ull << 17, 0x2 | 1 << 2 | 2 << 4 | 0x80ull << 32, 0, 0,
     true, false, 0, 1},
    {"BlendBelowZeroWrapped", 1ull << 16 | 1ull << 17, 0x2 | 1 << 2 | 2 << 4 | 0x80ull << 32, 0, 0,
     true, false, 0, 0},
};

// Builds one scene of two sprites, twelve random triangles and a UV triangle under a single state.
// zbp is a page number: the frame is 4 pages wide and rows 0 to 240 need at most 8 pages down, so
// it stays within pages 0 to 31. With zbp 64 the depth buffer is apart from it, with zbp 0 both
// share pages. The texture at block 4096 begins at page 128, clear of either.
std::vector<uint8_t> scenePackets(const FormatPair& pair, const State& state, bool bilinear,
                                  uint32_t zbp) {
    Regs r;
    // Context 1 registers, which must precede the primitives they apply to. Only the low four bits
    // of the depth format fit its field. The value 0x60 in register 0x14 selects linear filtering
    // for both magnification and minification; 0 selects nearest. The 6, 6 in tex0 are log2 sizes
    // and match the 64 by 64 upload the tests send first.
    r(0x4C, gs_manual::frame(0, 4, pair.fpsm, uint32_t(state.fbmsk)))(
        0x4E, zbp | uint64_t(pair.zpsm & 0xF) << 24)(0x40, gs_manual::scissor(3, 250, 2, 240))(
        0x47, state.test)(0x42, state.alpha)(0x4A, state.fba)(0x49, state.pabe)(
        0x46, state.colclamp)(0x3D, 0x305070)(0x08, 0)(0x14, bilinear ? 0x60 : 0)(
        0x06, gs_manual::tex0(4096, 1, gs::PSMCT32, 6, 6, 0, 0, 0, 0, 0, 1, 0));
    // Bit 4 turns texturing on. Bit 8, added where needed below, selects UV coordinates; without
    // it the primitive uses S, T and Q.
    const uint64_t attributes = uint64_t(state.abe) << 6 | uint64_t(state.fge) << 5 | 1 << 4;
    // A sprite 70 columns wide (batches of 32, 32 and 6), UV.
    r(0x00, 6 | attributes | 1 << 8)(0x01, rgbaq(0x80, 0x70, 0x90, 0x80, 1))(0x03, 0)(
        0x04, xyz(10, 10, 0) | uint64_t(200) << 56)(0x03, 64 * 16 | uint64_t(50 * 16) << 16)(
        0x04, (xyz(80, 50, 0) & 0xFFFFFFFF) | uint64_t(0x8000) << 32 | uint64_t(120) << 56);
    // An STQ sprite, corners swapped.
    r(0x00, 6 | attributes)(0x01, rgbaq(0x60, 0x80, 0x40, 0x90, 1.5f))(0x02, st(0.9f, 0.8f))(
        0x05, xyz(200, 120, 0x20000))(0x01, rgbaq(0x60, 0x80, 0x40, 0x70, 1.0f))(
        0x02, st(0.1f, 0.05f))(0x05, xyz(120, 60, 0x30000));
    // Gouraud STQ triangles of every size, and a UV triangle.
    uint32_t seed = 99;
    // Positions reach 259.9 by 249.9, beyond the scissor's 250 and 240, so triangles may be cut at
    // the edges. S and T run from -1 to 1.99 and Q from 0.5 to 2.48, which exercises wrapping and
    // the perspective divide. Depth is held to 24 bits because fog takes the top byte of register
    // 0x04.
    for (int i = 0; i < 12; ++i) {
        r(0x00, 3 | 1 << 3 | attributes);
        for (int v = 0; v < 3; ++v)
            r(0x01, rgbaq(lcg(seed) & 0xFF, lcg(seed) & 0xFF, lcg(seed) & 0xFF, lcg(seed) & 0xFF,
                          0.5f + float(lcg(seed) % 100) / 50.0f))(
                0x02,
                st(float(lcg(seed) % 300) / 100.0f - 1.0f, float(lcg(seed) % 300) / 100.0f - 1.0f))(
                0x04, xyz(float(lcg(seed) % 2600) / 10.0f, float(lcg(seed) % 2500) / 10.0f,
                          lcg(seed) & 0xFFFFFF) |
                          uint64_t(lcg(seed) & 0xFF) << 56);
    }
    // Register 0x05 has room for a full 32-bit depth; the last vertex uses 0x1000000, one more
    // than a 24-bit depth can hold.
    r(0x00, 3 | attributes | 1 << 8)(0x01, rgbaq(0x80, 0x80, 0x80, 0x80, 1))(0x03, 0)(
        0x05, xyz(5, 200, 0x40000))(0x03, 1023 | uint64_t(300) << 16)(0x05, xyz(250, 180, 7))(
        0x03, 500 | uint64_t(1000) << 16)(0x05, xyz(100, 30, 0x1000000));
    return r.packet();
}

// Random rather than zeroed memory gives the depth, destination alpha and blending stages varied
// old values, so that pixels of one batch can take different outcomes.
std::vector<uint8_t> startMemory() {
    std::vector<uint8_t> m = noise(gs::localMemoryBytes, 4321);
    return m;
}

struct SpanCase {
    FormatPair pair;
    State state;
    bool bilinear;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter in failure messages.
void PrintTo(const SpanCase& c, std::ostream* os) {
    *os << c.pair.name << c.state.name << (c.bilinear ? "Bilinear" : "Nearest");
}

// The full product: 8 format pairs, 12 states and 2 filters make 192 cases.
std::vector<SpanCase> spanCases() {
    std::vector<SpanCase> out;
    for (const FormatPair& p : formatPairs)
        for (const State& s : states)
            for (bool b : {false, true})
                out.push_back({p, s, b});
    return out;
}

class SpanVariants : public testing::TestWithParam<SpanCase> {};

TEST_P(SpanVariants, MatchThePixelPipeline) {
    const SpanCase& c = GetParam();
    Recorded rec;
    // The upload is recorded ahead of the scene so that each replay writes the texture before any
    // draw samples it.
    rec.send(gs_manual::uploadPacket(4096, 1, gs::PSMCT32, 0, 0, 64, 64, noise(64 * 64 * 4, 5)));
    rec.send(scenePackets(c.pair, c.state, c.bilinear, 64));
    const std::vector<uint8_t> start = startMemory();
    const Outcome spans = replay(rec.log, true, start);
    const Outcome pixels = replay(rec.log, false, start);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both copies of local memory.
    EXPECT_TRUE(spans.memory == pixels.memory);
    // Must stop the test on failure, as the loop below indexes both logs with one counter.
    ASSERT_EQ(spans.undo.size(), pixels.undo.size());
    // Entry 8 is ZNever, whose depth comparison rejects every pixel. Its test value is unique in
    // the table, so comparing that value is enough to recognise it. For the other states this
    // guards against two empty results passing as equal.
    if (c.state.test != states[8].test) {
        EXPECT_GT(spans.undo.size(), 0u);
        EXPECT_GT(spans.stats.written, 0u);
    }
    // Records are matched by position, so the span writers must log their stores in the same order
    // as the pixel pipeline, not merely log the same set.
    for (size_t i = 0; i < spans.undo.size(); ++i) {
        const GSUndoRecord& a = spans.undo[i];
        const GSUndoRecord& b = pixels.undo[i];
        ASSERT_TRUE(a.drawIndex == b.drawIndex && a.row == b.row && a.column == b.column &&
                    a.offset == b.offset && a.previous == b.previous && a.size == b.size)
            << "record " << i << " row " << a.row << "/" << b.row << " column " << a.column << "/"
            << b.column << " offset " << a.offset << "/" << b.offset;
    }
    EXPECT_EQ(spans.stats.written, pixels.stats.written);
    EXPECT_EQ(spans.stats.box, pixels.stats.box);
    EXPECT_EQ(spans.stats.inside, pixels.stats.inside);
    EXPECT_EQ(spans.stats.texsamples, pixels.stats.texsamples);
}

INSTANTIATE_TEST_SUITE_P(All, SpanVariants, testing::ValuesIn(spanCases()),
                         [](const testing::TestParamInfo<SpanCase>& info) {
                             return std::string(info.param.pair.name) + info.param.state.name +
                                    (info.param.bilinear ? "Bilinear" : "Nearest");
                         });

// A batched writer reads its whole batch before storing, the pixel pipeline
// each pixel just before its store, so the two may differ only where a depth
// store of one pixel lands in the frame element of another pixel of the same
// row. With one buffer width for both, no frame and depth layout pair of the
// writers puts two such elements on one row, so a Z buffer on the frame's own
// pages still gives the pipeline's bytes.
TEST(SpanVariantsOverlap, ZBufferOnTheFramePages) {
    for (const FormatPair& pair : formatPairs) {
        Recorded rec;
        rec.send(
            gs_manual::uploadPacket(4096, 1, gs::PSMCT32, 0, 0, 64, 64, noise(64 * 64 * 4, 5)));
        // The first scene stores depth over frame pixels with a comparison that always passes; the
        // second then compares against those mixed bytes, so an early difference can carry into
        // later pixels.
        rec.send(scenePackets(pair, states[6], false, 0));
        rec.send(scenePackets(pair, states[1], false, 0));
        const std::vector<uint8_t> start = startMemory();
        const Outcome spans = replay(rec.log, true, start);
        const Outcome pixels = replay(rec.log, false, start);
        EXPECT_TRUE(spans.memory == pixels.memory) << pair.name;
        EXPECT_EQ(spans.undo.size(), pixels.undo.size()) << pair.name;
    }
}

// ---- Counters -------------------------------------------------------------

GSBandStats drawOne(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> vram(gs::localMemoryBytes);
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    auto backend = std::make_unique<GSCpuBackend>();
    GSCpuBackend* raw = backend.get();
    raw->countPixels = true;
    gs.setBackend(std::move(backend));
    gs.processGifPacket(packet.data(), uint32_t(packet.size()));
    return raw->pixelTotals();
}

struct Drawn {
    std::vector<uint8_t> vram;
    GSBandStats stats;
    // Format, base 0 and width 10 (640 pixels) are fixed to match the frame set by plainState();
    // other frames would be read at the wrong addresses.
    uint32_t at(uint32_t x, uint32_t y) const {
        return readPixelByFormat(nullptr, vram.data(), gs::PSMCT32, 0, 10, x, y);
    }
};

// Like drawOne(), but memory starts at zero and is handed back, so any non-zero byte was written
// by the packet.
Drawn drawFresh(const std::vector<uint8_t>& packet) {
    Drawn d;
    d.vram.assign(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(d.vram.data(), gs::localMemoryBytes, priv);
    auto backend = std::make_unique<GSCpuBackend>();
    GSCpuBackend* raw = backend.get();
    raw->countPixels = true;
    gs.setBackend(std::move(backend));
    gs.processGifPacket(packet.data(), uint32_t(packet.size()));
    // Taken while the front end still holds the backend; raw must not be used after the backend is
    // replaced below.
    d.stats = raw->pixelTotals();
    gs.setBackend(nullptr); // writes local memory back
    return d;
}

// An untextured 640 by 448 frame whose depth test always passes. The last write sets the depth
// mask in bit 32; it matters because the depth base is also 0, and unmasked depth values would
// land on the frame's pixels.
Regs plainState() {
    Regs r;
    r(0x4C, gs_manual::frame(0, 10, gs::PSMCT32))(0x40, gs_manual::scissor(0, 639, 0, 447))(
        0x47, 1ull << 16 | 1ull << 17)(0x4E, uint64_t(1) << 32);
    return r;
}

TEST(Triangles, BothWindingsCoverTheSamePixels) {
    const float v[3][2] = {{10.3f, 7.9f}, {200.6f, 33.1f}, {77.7f, 190.2f}};
    Regs cw = plainState(), ccw = plainState();
    cw(0x00, 3)(0x01, 0x80FFFFFF);
    ccw(0x00, 3)(0x01, 0x80FFFFFF);
    for (int i = 0; i < 3; ++i) {
        cw(0x05, xyz(v[i][0], v[i][1], 0));
        // The same three vertices in reverse order, which flips the winding and nothing else.
        ccw(0x05, xyz(v[2 - i][0], v[2 - i][1], 0));
    }
    const Drawn a = drawFresh(cw.packet());
    const Drawn b = drawFresh(ccw.packet());
    // Keeps two blank images from passing as equal. The triangle's doubled area is 190.3 * 182.3 -
    // 67.4 * 25.2, about 32993, so some 16500 pixels are expected.
    EXPECT_GT(a.stats.written, 1000u);
    EXPECT_TRUE(a.vram == b.vram);
    EXPECT_EQ(a.stats.inside, b.stats.inside);
}

TEST(Triangles, SliversAndCollinearVerticesDrawAndCountNothing) {
    Regs r = plainState();
    // Three vertices on one row, then three on a diagonal: the doubled area is exactly zero in
    // both. Even the box counter must stay at 0, so such triangles have to be dropped before
    // anything is counted.
    r(0x00, 3)(0x01, 0x80FFFFFF)(0x05, xyz(10, 10, 0))(0x05, xyz(200, 10, 0))(0x05,
                                                                              xyz(100, 10, 0));
    r(0x00, 3)(0x05, xyz(10, 10, 0))(0x05, xyz(100, 100, 0))(0x05, xyz(50, 50, 0));
    const Drawn d = drawFresh(r.packet());
    EXPECT_EQ(d.stats.box, 0u);
    EXPECT_EQ(d.stats.inside, 0u);
    EXPECT_EQ(d.stats.written, 0u);
    EXPECT_TRUE(std::all_of(d.vram.begin(), d.vram.end(), [](uint8_t b) { return b == 0; }));

    // Vertex positions of the record need not be sixteenths: a sliver whose
    // doubled area is below a thousandth of a pixel.
    std::vector<uint8_t> vram(gs::localMemoryBytes, 0);
    GSCpuBackend backend;
    backend.initialize(vram.data(), gs::localMemoryBytes);
    GSRasterPrim prim;
    prim.attributes[0] = 3;
    prim.context.test = 1ull << 17;
    prim.context.zmsk = 1;
    // Near 10 the last value is stored as about 10.0000038, so the doubled area is 190 *
    // 0.0000038, roughly 0.0007. The primitive is built by hand because xyz() would round this
    // offset away.
    const float xs[3] = {10, 200, 100}, ys[3] = {10, 10, 10.000004f};
    for (int i = 0; i < 3; ++i) {
        prim.vertices[i].x = xs[i];
        prim.vertices[i].y = ys[i];
        prim.vertices[i].r = 0xFF;
    }
    GSBandStats stats;
    TexturePageWindow window;
    GSRasterBand band;
    band.pageWindow = &window;
    band.stats = &stats;
    backend.RasterizePrimitive(prim, band);
    EXPECT_EQ(stats.box, 0u);
    EXPECT_EQ(stats.inside, 0u);
    EXPECT_TRUE(std::all_of(vram.begin(), vram.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Lines, BresenhamStepsAndGouraudColours) {
    struct Case {
        int x1, y1;
        std::vector<std::pair<int, int>> pixels;
    };
    // The minor coordinate is rounded to the nearest pixel with halves going up. For (4, 2) the
    // exact rows are 0, 0.5, 1, 1.5, 2, giving 0, 1, 1, 2, 2; for (4, 1) they are 0, 0.25, 0.5,
    // 0.75, 1, giving 0, 0, 1, 1, 1.
    const Case cases[] = {
        {4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
        {4, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}}},
    };
    for (const Case& c : cases) {
        Regs r = plainState();
        r(0x00, 1)(0x01, 0x80FFFFFF)(0x05, xyz(0, 0, 0))(0x05, xyz(float(c.x1), float(c.y1), 0));
        const Drawn d = drawFresh(r.packet());
        int lit = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x)
                lit += d.at(x, y) != 0;
        // Five pixels for four steps: both end points are drawn. Together with the list below this
        // also rules out stray pixels in the scanned 6 by 4 corner.
        EXPECT_EQ(lit, 5);
        for (auto [x, y] : c.pixels)
            EXPECT_EQ(d.at(x, y), 0x80FFFFFFu) << x << "," << y;
    }
    Regs r = plainState();
    r(0x00, 1 | 1 << 3)(0x01, 0x80000000)(0x05, xyz(0, 5, 0))(0x01, 0x800000FF)(0x05, xyz(4, 5, 0));
    const Drawn d = drawFresh(r.packet());
    // Red rises by 255 / 4 = 63.75 a pixel and the fraction is dropped: 63.75, 127.5 and 191.25
    // become 63, 127 and 191.
    const uint32_t reds[5] = {0, 63, 127, 191, 255};
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(d.at(x, 5) & 0xFF, reds[x]) << x;
}

TEST(PixelCounters, BigBoxCountsFrom256By256) {
    struct Case {
        float right;
        bool big;
    };
    // A right edge of 255 makes the box 256 columns wide, counting column 0, and the rows also
    // number 256. With 254 it is one column short, and the big counters must stay at 0 although
    // the height still qualifies.
    for (const Case c : {Case{255, true}, Case{254, false}}) {
        Regs r;
        r(0x4C, gs_manual::frame(0, 10, gs::PSMCT32))(0x40, gs_manual::scissor(0, 639, 0, 447))(
            0x47, 1ull << 16 | 1ull << 17)(0x00, 3)(0x05, xyz(0, 0, 0))(0x05, xyz(c.right, 0, 0))(
            0x05, xyz(0, 255, 0));
        const GSBandStats s = drawOne(r.packet());
        EXPECT_GT(s.box, 0u);
        EXPECT_GE(s.box, s.inside);
        // No alpha test and an always-passing depth test, so each covered pixel is written.
        EXPECT_EQ(s.written, s.inside);
        EXPECT_EQ(s.texsamples, 0u);
        EXPECT_EQ(s.bigbox, c.big ? s.box : 0u) << c.right;
        EXPECT_EQ(s.biginside, c.big ? s.inside : 0u) << c.right;
    }
}

TEST(PixelCounters, SpritesCountTheirClippedRectangle) {
    Regs r;
    r(0x4C, gs_manual::frame(0, 10, gs::PSMCT32))(0x40, gs_manual::scissor(0, 639, 0, 447))(
        0x47, 1ull << 16 | 1ull << 17)(0x06, gs_manual::tex0(4096, 1, 0, 4, 4))(
        0x00, 6 | 1 << 4 | 1 << 8)(0x05, xyz(300, 300, 0))(0x05, xyz(700, 556, 0));
    const GSBandStats s = drawOne(r.packet());
    // The scissor's limits are inclusive: columns 300 to 639 are 340 and rows 300 to 447 are 148.
    EXPECT_EQ(s.box, 340u * 148u);
    EXPECT_EQ(s.inside, s.box);
    EXPECT_EQ(s.written, s.box);
    EXPECT_EQ(s.texsamples, s.box);
    // Unclipped, the sprite measures 400 by 256 and would reach the limit in both directions; the
    // clipped 148 rows do not.
    EXPECT_EQ(s.bigbox, 0u);
}

// ---- Tracked writes at the end of local memory ----------------------------

TEST(UndoRecords, SixteenBitElementAtTheLastHalfwordKeepsTwoBytes) {
    buildPageLayouts();
    const PixelOffsetFunction offset = selectPixelOffsetFunction(gs::PSMCT16);
    int32_t px = -1, py = -1;
    // Searches the page for the pixel stored at the very end of memory. The break leaves only the
    // inner loop, so the outer condition on px ends the search.
    for (uint32_t y = 0; y < 64 && px < 0; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            if (offset(511 * 32, 1, x, y) == 0x3FFFFE) {
                px = int32_t(x);
                py = int32_t(y);
                break;
            }
    ASSERT_GE(px, 0);
    // Exactly 4 MiB, so a read past the end is caught by the address sanitizer.
    std::vector<uint8_t> vram = noise(gs::localMemoryBytes, 3);
    const uint16_t before = uint16_t(vram[0x3FFFFE] | vram[0x3FFFFF] << 8);
    GSCpuBackend backend;
    backend.initialize(vram.data(), gs::localMemoryBytes);
    GSRasterPrim prim;
    prim.attributes[0] = 0;
    prim.context.fbp = 511;
    prim.context.fbw = 1;
    prim.context.framePsm = gs::PSMCT16;
    // Masking depth leaves the frame store as the point's only write, hence the single undo record
    // expected below.
    prim.context.zmsk = 1;
    prim.context.test = 1ull << 17;
    prim.context.scax1 = 2047;
    prim.context.scay1 = 2047;
    prim.vertices[0].x = float(px);
    prim.vertices[0].y = float(py);
    prim.vertices[0].r = 0xFF;
    prim.vertices[0].a = 0x80;
    std::vector<GSUndoRecord> undo;
    PageSet pages = PageSet::fromRange({511, 1});
    TexturePageWindow window;
    GSRasterBand band;
    band.pageWindow = &window;
    band.tracked = true;
    band.undoLog = &undo;
    band.trackedPages = &pages;
    band.drawIndex = 5;
    backend.RasterizePrimitive(prim, band);
    ASSERT_EQ(undo.size(), 1u);
    EXPECT_EQ(undo[0].offset, 0x3FFFFEu);
    // Four bytes from 0x3FFFFE would run two past the end of memory, so the record must cover only
    // the halfword.
    EXPECT_EQ(undo[0].size, 2);
    EXPECT_EQ(undo[0].previous, before);
    EXPECT_EQ(undo[0].drawIndex, 5u);
    EXPECT_EQ(undo[0].row, py);
    EXPECT_EQ(undo[0].column, px);
    // In 16-bit form red 0xFF keeps its top five bits, 0x1F, and alpha 0x80 sets bit 15, which
    // makes 0x801F.
    EXPECT_EQ(vram[0x3FFFFE] | vram[0x3FFFFF] << 8, 0x801F);
}

// ---- Wrapping coordinates that fit no integer -----------------------------

TEST(WrapTexelCoord, CoordinatesOutsideTheIntegerRangeWrapAsTheMostNegative) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float c;
        uint32_t mode;
        int32_t lo, hi;
        int32_t nearest;
    };
    // Infinities, NaN and values beyond 32 bits are taken as -2147483648, whatever their sign.
    // Repeat gives its low six bits, 0; clamp gives 0 even for +inf; region clamp gives lo, 3;
    // region repeat gives (value & 5) | 16 = 16. The value 2147483520 is the largest float that
    // still fits and must wrap normally. -0.5 gives 0 because nearest sampling truncates toward
    // zero; rounding down would give 63.
    const Case cases[] = {
        {inf, 0, 0, 0, 0},
        {-inf, 0, 0, 0, 0},
        {nan, 0, 0, 0, 0},
        {3e9f, 0, 0, 0, 0},
        {inf, 1, 0, 0, 0},
        {nan, 1, 0, 0, 0},
        {-3e9f, 1, 0, 0, 0},
        {inf, 2, 3, 9, 3},
        {nan, 2, 3, 9, 3},
        {inf, 3, 5, 16, 16},
        {2147483520.0f, 0, 0, 0, 2147483520 & 63},
        {-0.5f, 0, 0, 0, 0},
        {3.99f, 1, 0, 0, 3},
    };
    for (const Case& c : cases) {
        const GSTexelCoord n = wrapTexelCoord(c.c, 64, c.mode, c.lo, c.hi, false);
        EXPECT_EQ(n.first, c.nearest) << c.c << " mode " << c.mode;
        // With filtering only the bounds are checked: both texel indices must lie inside the
        // 64-texel texture, whatever the input.
        const GSTexelCoord b = wrapTexelCoord(c.c, 64, c.mode, c.lo, c.hi, true);
        EXPECT_GE(b.first, 0);
        EXPECT_LT(b.first, 64);
        EXPECT_GE(b.second, 0);
        EXPECT_LT(b.second, 64);
    }
    // Filtering looks half a texel back: 0.25 - 0.5 = -0.25 lies between texels -1 and 0 at
    // fraction 0.75, and -1 repeats to 7 in a texture of 8.
    const GSTexelCoord quarter = wrapTexelCoord(0.25f, 8, 0, 0, 0, true);
    EXPECT_EQ(quarter.first, 7);
    EXPECT_EQ(quarter.second, 0);
    EXPECT_EQ(quarter.fraction, 0.75f);
    // 5.7 - 0.5 = 5.2 selects texels 5 and 6; the region 2 to 5 holds the second one at 5.
    const GSTexelCoord region = wrapTexelCoord(5.7f, 8, 2, 2, 5, true);
    EXPECT_EQ(region.first, 5);
    EXPECT_EQ(region.second, 5);
}

} // namespace
