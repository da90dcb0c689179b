// The vertex registers written by A+D: every handler of every PRIM row and
// handler set against a queue model written from the kick rules (decode,
// depth, queue marks, cull boxes, indices, bounds, limits and flushes); the
// same primitives by PACKED and A+D; and the auto-flush check's overlap walk
// against a pixel-by-pixel model.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "kick_queue_model.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "platform/log.h"
#include "recording_gs_renderer.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::RecordedGSDraw;
using vxtest::RecordingGSRenderer;

namespace {

// Window offset in sixteenths of a pixel, the unit of the vertex registers: 0x400 / 16 = 64. The
// two offsets differ, so an x and y mix-up shows in the results.
constexpr std::uint32_t kOfx = 0x400;                        // 64 pixels
constexpr std::uint32_t kOfy = 0x200;                        // 32 pixels
// Indexed by the column used throughout the tests. Columns 0 and 2 draw, 1 and 3 only add a
// vertex; columns 0 and 1 carry fog with a 24-bit depth. A drawing partner is therefore the column
// less one.
constexpr std::uint8_t kRegOf[4] = {0x04, 0x0C, 0x05, 0x0D}; // XYZF2, XYZF3, XYZ2, XYZ3

// Recording renderer whose answer on coverage AA can be set per run. The model widens a primitive
// only when both this and the AA1 bit of PRIM are on.
class CoverageRenderer : public RecordingGSRenderer {
public:
    bool IsCoverageAlphaSupported() override { return coverage; }
    bool coverage = false;
};

// Packs a SCISSOR value. The arguments come as two corners, but the register holds x0, x1, y0, y1
// in that order from bit 0, 16 bits apart. The far edges are inclusive: (0, 0, 63, 63) covers 64 ×
// 64 pixels.
std::uint64_t scissorOf(int x0, int y0, int x1, int y1) {
    return static_cast<std::uint64_t>(x0) | static_cast<std::uint64_t>(x1) << 16 |
           static_cast<std::uint64_t>(y0) << 32 | static_cast<std::uint64_t>(y1) << 48;
}

std::uint32_t floatBits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// What one run is made under.
struct RunConfig {
    // Primitive type as in PRIM: 0 points, 1 line list, 2 line strip, 3 triangle list, 4 triangle
    // strip, 5 triangle fan, 6 sprites, 7 a type that queues nothing.
    int row = 0;
    int set = 2;       // 1: auto-flush set, 2: plain set
    bool soft = false; // the software renderer (set 1 only)
    bool upscaled = false;
    bool aa1 = false;
    bool coverage = false;
    bool fineDepth = false;
    int squeeze = 0;
    std::uint32_t zpsm = 0; // ZBUF PSM field as written (the handler adds 0x30)
    std::uint64_t scissor = scissorOf(0, 0, 63, 63);
};

// The configuration of one run, put back afterwards.
struct Configured {
    // Holds the process-wide GSConfig and the environment variable for the length of a scope. The
    // settings are made before the renderer is built, so that its construction already sees them.
    // Two of these must not overlap: the later one would save the settings of the earlier.
    explicit Configured(const RunConfig& c) {
        saved = GSConfig;
        GSConfig.renderer = c.soft ? GSRendererType::SW : GSRendererType::Null;
        GSConfig.UserHacks_DrawBuffering = false;
        GSConfig.OverlapFlushSoftware = c.set == 1;
        // Set 1 under a hardware renderer is chosen by the level, set 1 under the software
        // renderer by the flag above; set 2 has both off.
        GSConfig.OverlapFlushLevel = (c.set == 1 && !c.soft) ? 2 : 0;
        GSConfig.DepthSqueezeMode = static_cast<std::uint8_t>(c.squeeze);
        GSConfig.upscaleMultiplier = c.upscaled ? 2.0f : 1.0f;
        if (c.fineDepth) {
            setenv("VX_GS_FINE_DEPTH", "1", 1);
        } else {
            unsetenv("VX_GS_FINE_DEPTH");
        }
        GSFineDepthResetForTest();
        gs = std::make_unique<CoverageRenderer>();
        gs->coverage = c.coverage;
    }
    ~Configured() {
        // Destroyed by hand, because members outlive the destructor body: left to itself the
        // renderer would be torn down under the restored configuration.
        gs.reset();
        GSConfig = saved;
        unsetenv("VX_GS_FINE_DEPTH");
        GSFineDepthResetForTest();
    }
    GSConfigOptions saved;
    std::unique_ptr<CoverageRenderer> gs;
};

// Writes the drawing state a run needs before its first vertex. PRMODECONT goes first so that the
// attribute bits of PRIM count, here AA1 in bit 7; PRIM goes last, when offset, scissor and depth
// format are in place.
void setUp(RecordingGSRenderer& gs, const RunConfig& c) {
    gs.Write(0x1A, 1); // PRMODECONT: PRIM carries the attributes
    gs.Write(0x18, kOfx | std::uint64_t{kOfy} << 32);
    gs.Write(0x40, c.scissor);
    gs.Write(0x4C, std::uint64_t{1} << 16); // FRAME: FBW 1
    gs.Write(0x4E, std::uint64_t{c.zpsm} << 24);
    gs.Write(0x00, static_cast<std::uint64_t>(c.row) | (c.aa1 ? 0x80u : 0u));
}

// ---- The model ----

struct MVertex {
    std::uint16_t x = 0, y = 0;
    std::uint32_t z = 0, fog = 0;
    float q = 1.0f;
    bool operator==(const MVertex&) const = default;
};

// One draw as the model expects it. `vertices` holds the queue from slot 0 up to tail, including
// slots that no index names; `rect` is half-open, in pixels.
struct MDraw {
    std::vector<MVertex> vertices;
    std::vector<std::uint16_t> indices;
    std::array<std::int32_t, 4> rect{};
    std::uint32_t reason = 0;
};

// Follows the vertex queue one register write at a time. `write` stores the vertex and, once a
// primitive is complete, either accepts it (indices, bounds, perhaps a flush) or hands it to
// `dropped`. Both paths watch the row's limit, since indices are 16 bits wide.
struct KickModel {
    explicit KickModel(const RunConfig& c) : cfg(c) {
        const auto f = [&](int s) { return static_cast<std::int32_t>((c.scissor >> s) & 0x7FF); };
        // Scissor in pixels, made half-open by adding one to the inclusive far edges. An empty
        // one, such as x 10 to 9, becomes 10 to 10 and is caught by the `<=` test below.
        sr = {f(0), f(32), f(16) + 1, f(48) + 1};
        // The same scissor in sixteenths, widened by half a pixel on each side: pixels 0 to 63
        // give -8 to 1016. The cull tests use this box, while the bounds are clamped to `sr`.
        sb = {16 * f(0) - 8, 16 * f(32) - 8, 16 * f(16) + 8, 16 * f(48) + 8};
        scissorEmpty = sr[2] <= sr[0] || sr[3] <= sr[1];
        // Vertices per primitive. Row 7 gets 3 here too, but `write` returns for that row before
        // the count is used.
        n = c.row == 0 ? 1 : (c.row == 1 || c.row == 2 || c.row == 6) ? 2 : 3;
        limit = c.row <= 2 ? 16379 : c.row == 6 ? 32765 : 65532;
        // Longer than the largest limit, 65532, plus the vertices of an unfinished primitive, so
        // `v[tail]` stays inside the storage.
        v.resize(70000);
    }

    RunConfig cfg;
    std::array<std::int32_t, 4> sr{}, sb{};
    bool scissorEmpty = false;
    std::uint32_t n = 1, limit = 0;
    std::vector<MVertex> v;
    // Vertices from `head` up to `tail` belong to the primitive being gathered; those before
    // `head` are kept for indices already made, or were dropped and await compaction.
    std::uint32_t head = 0, tail = 0, next = 0;
    std::vector<std::array<std::int32_t, 2>> ring; // every pushed position
    // The centre of a fan is kept apart: after a few more vertices it is no longer among the
    // newest three entries of `ring`.
    std::array<std::int32_t, 2> centre{};
    std::vector<std::uint16_t> idx;
    // Union of the accepted primitives since the last draw, in half-open pixels, clamped to the
    // scissor.
    std::array<std::int32_t, 4> bounds{};
    std::vector<MDraw> draws;
    // The current registers, which last from write to write: an XYZ2 after an XYZF2 still carries
    // the fog of the earlier write.
    MVertex cur;

    bool strip() const { return cfg.row == 2 || cfg.row == 4; }
    bool fan() const { return cfg.row == 5; }
    // Fine depth and depth squeezing apply under the hardware renderers alone.
    bool hw() const { return !cfg.soft; }

    void rgbaq(float q) { cur.q = q; }

    // Closes the current draw and moves the vertices of an unfinished primitive to the front of
    // the queue, so that strips, fans and half-gathered lists go on across the flush. Without
    // indices it does nothing, and the waiting vertices stay where they are.
    void flush(std::uint32_t reason) {
        if (!idx.empty()) {
            draws.push_back(
                {std::vector<MVertex>(v.begin(), v.begin() + tail), idx, bounds, reason});
            std::vector<MVertex> kept;
            if (tail > head) {
                if (cfg.row == 1 || cfg.row == 2 || cfg.row == 6) {
                    // The next line or sprite needs at most one earlier vertex. When a list
                    // primitive has just been completed, tail equals head and nothing is kept.
                    kept.push_back(v[tail - 1]);
                } else if (cfg.row == 3 || cfg.row == 4) {
                    // Up to two vertices are carried over. A triangle list with a single waiting
                    // vertex keeps just that one, hence the min.
                    for (std::uint32_t i = tail - std::min(tail - head, 2u); i < tail; ++i) {
                        kept.push_back(v[i]);
                    }
                } else if (cfg.row == 5) {
                    kept.push_back(v[head]);
                    // A fan that holds only its centre keeps it once, not a second time as the
                    // last vertex.
                    if (tail - 1 > head) {
                        kept.push_back(v[tail - 1]);
                    }
                }
            }
            const std::uint32_t oldHead = head;
            idx.clear();
            bounds = {};
            head = 0;
            for (std::size_t i = 0; i < kept.size(); ++i) {
                v[i] = kept[i];
            }
            tail = static_cast<std::uint32_t>(kept.size());
            // `next` is rebased by the old head like the vertices, then held within what was kept.
            // With head 0, two vertices kept and `next` far into the queue, min(next, 2) gives 2.
            next = kept.empty()
                       ? 0
                       : std::min<std::uint32_t>(next > oldHead ? next - oldHead : 0, tail);
            // `write` sets the centre only when the queue is empty at `head`, which is not so
            // after this flush. The positions are rebuilt from the kept vertices, and the next
            // cull test finds the centre and the previous vertex again.
            if (fan() && !kept.empty()) {
                ring.clear();
                for (const MVertex& k : kept) {
                    ring.push_back({k.x - static_cast<std::int32_t>(kOfx),
                                    k.y - static_cast<std::int32_t>(kOfy)});
                }
                centre = ring[0];
            }
        }
    }

    // A queue at its limit with nothing to draw keeps what the next
    // primitive needs; with indices it is drawn.
    void limitCheck() {
        if (tail < limit) {
            return;
        }
        // Indices name slots of the queue, so vertices can't be moved under them; the draw has to
        // go out first.
        if (!idx.empty()) {
            flush(GSFlushVertexCount);
            return;
        }
        if (fan()) {
            // For a fan only the centre and the newest vertex matter, however many lie between
            // them. Moving them to slots 0 and 1 brings tail from 65532 down to 2.
            v[0] = v[head];
            std::uint32_t m = 1;
            if (tail - 1 > head) {
                v[1] = v[tail - 1];
                m = 2;
            }
            tail = m;
        } else {
            // A strip keeps the vertices from head on. `dropped` has raised head beforehand, so
            // the copy goes towards the front and a forward copy is right even where the ranges
            // overlap.
            const std::uint32_t m = tail - head;
            std::copy(v.begin() + head, v.begin() + tail, v.begin());
            tail = m;
        }
        head = next = 0;
    }

    // Handles a completed primitive that isn't drawn. A strip gives up its oldest vertex: head 5,
    // tail 8 becomes head 6, leaving two for the next triangle. A fan leaves head on its centre,
    // and the new vertex serves as the previous one. A list throws the whole primitive away.
    void dropped() {
        if (strip()) {
            ++head;
            // Dropped strip and fan vertices still take up slots. Without this check a long culled
            // run would push tail past what a 16-bit index can name.
            limitCheck();
        } else if (fan()) {
            limitCheck();
        } else {
            tail = head;
        }
    }

    // The order matters: depth is scaled, then squeezed, then stored with the vertex; the position
    // enters `ring` before the cull test reads it; and the bounds are updated before a flush at
    // the limit takes them.
    void write(int col, std::uint64_t value) {
        const bool f = col == 0 || col == 1;
        const bool kick = col == 0 || col == 2;
        cur.x = static_cast<std::uint16_t>(value);
        cur.y = static_cast<std::uint16_t>(value >> 16);
        if (f) {
            // The fog form has 24 bits of depth with the fog in the top byte; the other form uses
            // all 32 upper bits for depth and leaves the fog alone.
            cur.z = static_cast<std::uint32_t>(value >> 32) & 0xFFFFFF;
            cur.fog = static_cast<std::uint32_t>(value >> 56);
        } else {
            cur.z = static_cast<std::uint32_t>(value >> 32);
        }
        if (cfg.fineDepth && hw()) {
            // Multiplied in 64 bits so that overflow can be seen: 0x0FFFFFFF becomes 0xFFFFFFF0,
            // while 0x10000000 would need a 33rd bit and is held at 0xFFFFFFFF.
            cur.z = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t{cur.z} * 16, 0xFFFFFFFFull));
        }
        // Returns before anything is queued, though depth and fog of the current vertex have been
        // taken in.
        if (cfg.row == 7) {
            tail = head;
            return;
        }
        if (hw() && (cfg.zpsm & 0xF) == 0) { // PSMZ32
            if (cfg.squeeze == 1) {
                // Mode 1 keeps the upper 16 bits, moved down by 8, and the lowest byte: 0x12345678
                // gives 0x00123400 | 0x78 = 0x00123478. Mode 2 cuts off the top byte and gives
                // 0x00345678.
                cur.z = ((cur.z >> 8) & 0x00FFFF00u) | (cur.z & 0xFFu);
            } else if (cfg.squeeze == 2) {
                cur.z &= 0x00FFFFFFu;
            }
        }
        // Signed window positions: a vertex left of or above the offset must come out negative,
        // not as a huge unsigned number that would fail the box tests differently.
        const std::array<std::int32_t, 2> p = {cur.x - static_cast<std::int32_t>(kOfx),
                                               cur.y - static_cast<std::int32_t>(kOfy)};
        v[tail] = cur;
        // Tested before tail is raised: only the first vertex of a fan finds the queue empty.
        if (fan() && tail == head) {
            centre = p;
        }
        ring.push_back(p);
        ++tail;
        // A vertex that doesn't complete a primitive is simply stored, whichever register wrote
        // it. Only a completing XYZ3 or XYZF3 goes on to be dropped.
        if (tail - head < n) {
            return;
        }
        if (!kick) {
            dropped();
            return;
        }
        std::array<std::int32_t, 4> box{};
        // With an empty scissor the cull test isn't needed, and `box` stays unset because the
        // primitive leaves no bounds.
        if (scissorEmpty || culled(box)) {
            dropped();
            return;
        }
        if (cfg.row == 6) {
            // Both corners of a sprite use the second one's Q: 0.25 then 3.0 leaves 3.0 in both.
            // It is done before the primitive is accepted, while `head` still marks its first
            // corner.
            v[head].q = v[head + 1].q;
        }
        kick_model::acceptPrimitive(cfg.row, v, head, tail, next, idx);
        // From inclusive sixteenths to half-open pixels. The shift rounds down for negative values
        // too. For a sprite from 16 to 320 the box ends at 305, so its pixels run from 305 >> 4 =
        // 19 back to 1, giving 1 and 20.
        std::array<std::int32_t, 4> pr = {box[0] >> 4, box[1] >> 4, (box[2] >> 4) + 1,
                                          (box[3] >> 4) + 1};
        // Exactly n indices mean this is the first primitive of the draw. Its box then stands
        // alone; a union with the cleared bounds would stretch the rectangle to the origin.
        if (idx.size() != n) {
            pr = {std::min(pr[0], bounds[0]), std::min(pr[1], bounds[1]),
                  std::max(pr[2], bounds[2]), std::max(pr[3], bounds[3])};
        }
        bounds = {std::clamp(pr[0], sr[0], sr[2]), std::clamp(pr[1], sr[1], sr[3]),
                  std::clamp(pr[2], sr[0], sr[2]), std::clamp(pr[3], sr[1], sr[3])};
        // Reached or passed, since lists advance by whole primitives: a line list goes from 16378
        // to 16380 and never equals its odd limit of 16379.
        if (tail >= limit) {
            flush(GSFlushVertexCount);
        }
    }

    // True when `b`, clipped to `s`, has no area. Both are half-open, so a box that merely touches
    // the scissor edge counts as outside.
    static bool emptyIn(std::array<std::int32_t, 4> b, const std::array<std::int32_t, 4>& s) {
        b = {std::clamp(b[0], s[0], s[2]), std::clamp(b[1], s[1], s[3]),
             std::clamp(b[2], s[0], s[2]), std::clamp(b[3], s[1], s[3])};
        return !(b[2] > b[0] && b[3] > b[1]);
    }

    // `box`: B0 for points and lines, B1 for triangles and sprites.
    bool culled(std::array<std::int32_t, 4>& box) const {
        std::vector<std::array<std::int32_t, 2>> pts;
        const std::size_t k = ring.size();
        pts.push_back(ring[k - 1]);
        if (n >= 2) {
            pts.push_back(ring[k - 2]);
        }
        if (n == 3) {
            pts.push_back(fan() ? centre : ring[k - 3]);
        }
        std::array<std::int32_t, 4> b0 = {pts[0][0], pts[0][1], pts[0][0], pts[0][1]};
        for (const auto& p : pts) {
            b0 = {std::min(b0[0], p[0]), std::min(b0[1], p[1]), std::max(b0[2], p[0]),
                  std::max(b0[3], p[1])};
        }
        box = b0;
        if (cfg.row <= 2) {
            // Points and lines are tested by their plain box, made half-open by the added one;
            // otherwise a single point would have no area and never pass. At x = 1015 a point is
            // still inside the 64-pixel scissor, at 1016 it is out.
            return emptyIn({b0[0], b0[1], b0[2] + 1, b0[3] + 1}, sb);
        }
        std::array<std::int32_t, 4> b1;
        // At native scale the box shrinks to the sample points at whole pixels, leaving out the
        // far edge. For x from 33 to 40 the first sample is at 48 and the end at 33, so nothing is
        // covered. Upscaled, samples also lie between whole pixels, so only a far edge exactly on
        // one is pulled in by a sixteenth.
        if (!cfg.upscaled) {
            b1 = {(b0[0] + 15) & ~15, (b0[1] + 15) & ~15, ((b0[2] - 1) & ~15) + 1,
                  ((b0[3] - 1) & ~15) + 1};
        } else {
            b1 = {b0[0], b0[1], b0[2] % 16 == 0 ? b0[2] - 1 : b0[2],
                  b0[3] % 16 == 0 ? b0[3] - 1 : b0[3]};
        }
        // One pixel is added on each side before the empty test, which can bring back a primitive
        // between samples: 48 to 33 becomes 32 to 49.
        if (cfg.aa1 && cfg.coverage) {
            b1 = {b1[0] - 16, b1[1] - 16, b1[2] + 16, b1[3] + 16};
        }
        box = b1;
        // No sample point lies in the box, or the primitive has no width or height.
        if (!(b1[2] > b1[0] && b1[3] > b1[1])) {
            return true;
        }
        if (emptyIn({b1[0], b1[1], b1[2] + 1, b1[3] + 1}, sb)) {
            return true;
        }
        if (n == 3) {
            // Only vertices at the very same place count. Three different points on one slanted
            // line pass this test.
            return pts[0] == pts[1] || pts[0] == pts[2] || pts[1] == pts[2];
        }
        return false;
    }
};

// ---- Runs ----

// One register write: the column (XYZF2, XYZF3, XYZ2, XYZ3), its value and
// the Q written by RGBAQ before it.
struct Write {
    int col;
    std::uint64_t value;
    float q = 1.0f;
};

// Builds a register value from a position in sixteenths relative to the window origin; negative
// positions are allowed as long as the offset makes up for them. Fog is merged over the top byte
// of the depth, so it should be left at 0 for the forms without fog unless the mixed bits don't
// matter.
std::uint64_t vertexValue(std::int32_t px16, std::int32_t py16, std::uint32_t z,
                          std::uint32_t fog = 0) {
    const auto x = static_cast<std::uint16_t>(static_cast<std::int32_t>(kOfx) + px16);
    const auto y = static_cast<std::uint16_t>(static_cast<std::int32_t>(kOfy) + py16);
    return x | std::uint64_t{y} << 16 | std::uint64_t{z} << 32 | std::uint64_t{fog} << 56;
}

void expectSameDraws(const std::vector<RecordedGSDraw>& got, const std::vector<MDraw>& want,
                     const std::string& what) {
    // The counts must agree before any element is looked up, so this is a fatal check. It leaves
    // only this helper; the calling test carries on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t d = 0; d < got.size(); ++d) {
        const RecordedGSDraw& g = got[d];
        const MDraw& w = want[d];
        EXPECT_EQ(g.flushReason, w.reason) << what << " draw " << d;
        EXPECT_EQ(g.indices, w.indices) << what << " draw " << d;
        EXPECT_EQ((std::array<std::int32_t, 4>{g.drawRect[0], g.drawRect[1], g.drawRect[2],
                                               g.drawRect[3]}),
                  w.rect)
            << what << " draw " << d;
        ASSERT_EQ(g.vertices.size(), w.vertices.size()) << what << " draw " << d;
        // Vertices are compared through the indices. Slots that no primitive names affect no
        // drawing, and their contents may differ.
        for (std::uint16_t i : w.indices) {
            const GSKickVertex& a = g.vertices[i];
            const MVertex& b = w.vertices[i];
            EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.fog == b.fog && a.q == b.q)
                << what << " draw " << d << " vertex " << i << ": (" << a.x << ", " << a.y << ", z "
                << a.z << ", fog " << a.fog << ", q " << a.q << ") want (" << b.x << ", " << b.y
                << ", z " << b.z << ", fog " << b.fog << ", q " << b.q << ")";
        }
    }
}

// Sends the writes to a state and to the model; compares the queue marks,
// the indices and the bounds after every write (`everyWrite`) and the draws
// at the end, after a reset flush.
void runAgainstModel(const RunConfig& c, const std::vector<Write>& writes, const std::string& what,
                     bool everyWrite = true,
                     const std::function<void(const RecordingGSRenderer&)>& after = nullptr) {
    Configured cfg(c);
    RecordingGSRenderer& gs = *cfg.gs;
    setUp(gs, c);
    KickModel m(c);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        // RGBAQ goes first because a vertex takes the Q current at the moment of its XYZ write.
        gs.Write(0x01, 0x80808080u | std::uint64_t{floatBits(w.q)} << 32);
        m.rgbaq(w.q);
        gs.Write(kRegOf[w.col], w.value);
        m.write(w.col, w.value);
        const GSVertexQueue& q = *gs.curQueue;
        const GSIndexList& il = *gs.curIndexList;
        // The growth threshold is the capacity less 3.
        ASSERT_LE(q.tail, gs.vertexCapacity + 3) << what << " write " << i;
        // The long lists compare just three counts per write. Copying and comparing the whole
        // index list each time would grow with the square of the length. The last write still gets
        // the full comparison.
        if (!everyWrite && i + 1 != writes.size()) {
            if (q.tail != m.tail || il.count != m.idx.size() || gs.draws.size() != m.draws.size()) {
                FAIL() << what << " write " << i << ": tail " << q.tail << " want " << m.tail
                       << ", indices " << il.count << " want " << m.idx.size() << ", draws "
                       << gs.draws.size() << " want " << m.draws.size();
            }
            continue;
        }
        ASSERT_EQ(q.head, m.head) << what << " write " << i;
        ASSERT_EQ(q.tail, m.tail) << what << " write " << i;
        ASSERT_EQ(q.next, m.next) << what << " write " << i;
        ASSERT_EQ(std::vector<std::uint16_t>(il.indices, il.indices + il.count), m.idx)
            << what << " write " << i;
        ASSERT_EQ((std::array<std::int32_t, 4>{gs.drawRect[0], gs.drawRect[1], gs.drawRect[2],
                                               gs.drawRect[3]}),
                  m.bounds)
            << what << " write " << i;
        ASSERT_EQ(gs.draws.size(), m.draws.size()) << what << " write " << i;
    }
    // Both sides flush what is left, so even a list below its limit ends in a recorded draw.
    // `after` runs later than this and sees the queue as the flush left it.
    gs.Flush(GSFlushReset);
    m.flush(GSFlushReset);
    expectSameDraws(gs.draws, m.draws, what);
    if (after) {
        after(gs);
    }
}

const char* const kColName[4] = {"XYZF2", "XYZF3", "XYZ2", "XYZ3"};

std::string nameOf(const RunConfig& c, int col) {
    return "row " + std::to_string(c.row) + " " + kColName[col] + " set " + std::to_string(c.set) +
           (c.soft ? " (software)" : "");
}

// A short list for a row: accepted primitives inside the 64 × 64 scissor,
// primitives outside it, repeated vertices and primitives between pixel
// sample points. The column's register writes all vertices, or, for the
// adding registers, every third one, the others by its drawing partner.
std::vector<Write> shortList(int row, int col, std::uint32_t seed) {
    // A fixed generator, so a failure can be repeated. Row and column add at most 31, less than
    // the factor 131, so different seeds, rows and columns start from different values.
    std::mt19937 rng(seed * 131 + static_cast<std::uint32_t>(row * 4 + col));
    std::vector<Write> out;
    std::int32_t lastX = 0, lastY = 0;
    for (int i = 0; i < 48; ++i) {
        std::int32_t x, y;
        switch (rng() % 6) {
        case 0: // outside the scissor
            // The y range begins at pixel 80, below the scissor, whatever x turns out to be.
            // Strips and fans can still join such a vertex to one inside.
            x = static_cast<std::int32_t>(rng() % 400) - 200 + 16 * 64;
            y = static_cast<std::int32_t>(rng() % 400) + 16 * 80;
            break;
        case 1: // the same place as the last
            x = lastX;
            y = lastY;
            break;
        case 2: // within one pixel of the last
            // Offsets 1 to 14 within the pixel never fall on its sample point at 0, so a triangle
            // made wholly of such vertices is culled at native scale.
            x = (lastX & ~15) + 1 + static_cast<std::int32_t>(rng() % 14);
            y = (lastY & ~15) + 1 + static_cast<std::int32_t>(rng() % 14);
            break;
        default: // anywhere near the scissor
            x = static_cast<std::int32_t>(rng() % (16 * 80)) - 16 * 8;
            y = static_cast<std::int32_t>(rng() % (16 * 80)) - 16 * 8;
            break;
        }
        lastX = x;
        lastY = y;
        int c = col;
        if (col == 1 || col == 3) {
            c = (rng() % 3 == 0) ? col : col - 1;
        }
        // Multiples of 1/16 from 0.5 to 4.4375, which a float holds exactly; the Q values can be
        // compared with ==.
        const float q = 0.5f + static_cast<float>(rng() % 64) / 16.0f;
        out.push_back({c, vertexValue(x, y, static_cast<std::uint32_t>(rng()), rng() & 0xFF), q});
    }
    return out;
}

TEST(OrvexGsKick, EveryRowRegisterAndSetAgreesWithTheModel) {
    for (int set = 1; set <= 2; ++set) {
        // The software renderer is run with set 1 only, giving three renderer and set pairs for
        // each row and register.
        for (int soft = 0; soft < (set == 1 ? 2 : 1); ++soft) {
            for (int row = 0; row < 8; ++row) {
                for (int col = 0; col < 4; ++col) {
                    RunConfig c;
                    c.row = row;
                    c.set = set;
                    c.soft = soft != 0;
                    for (std::uint32_t seed = 0; seed < 4; ++seed) {
                        runAgainstModel(c, shortList(row, col, seed), nameOf(c, col));
                    }
                }
            }
        }
    }
}

TEST(OrvexGsKick, PointsShareTheirHandlersAndPrimWritesInstallTheRow) {
    // One GS state at a time: its local memory is the process's one mapping.
    GSRegHandler tables[2][8][4];
    for (int set = 1; set <= 2; ++set) {
        RunConfig c;
        c.set = set;
        Configured a(c);
        // The table is copied out because the state ends with this pass of the loop, before the
        // other set's state is made.
        std::memcpy(tables[set - 1], a.gs->kickRegHandlers, sizeof(tables[0]));
        // A PRIM write puts its row into the live register slots.
        for (int row = 0; row < 8; ++row) {
            a.gs->Write(0x00, static_cast<std::uint64_t>(row));
            for (int col = 0; col < 4; ++col) {
                EXPECT_EQ(a.gs->regHandlers[kRegOf[col]], a.gs->kickRegHandlers[row][col]);
            }
        }
    }
    // Points carry the check in both sets: one handler each; the drawing
    // registers of rows 1-6 are the set's own. (The adding registers behave
    // alike in both sets, which the model table shows.)
    for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 4; ++col) {
            if (row == 0) {
                EXPECT_EQ(tables[0][row][col], tables[1][row][col]) << kColName[col];
            } else if (col == 0 || col == 2) {
                EXPECT_NE(tables[0][row][col], tables[1][row][col])
                    << "row " << row << " " << kColName[col];
            }
        }
    }
}

// ---- The edge list ----

struct EdgeCase {
    const char* name;
    RunConfig cfg;
    std::vector<Write> writes;
    std::function<void(const RecordingGSRenderer&)> check;
};

std::vector<Write> repeated(int col, std::size_t count,
                            const std::function<std::uint64_t(std::size_t)>& value) {
    std::vector<Write> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back({col, value(i)});
    }
    return out;
}

// The first vertex of the first draw.
std::uint32_t firstZ(const RecordingGSRenderer& gs) {
    // A value no case expects stands for "nothing was drawn", so a missing draw fails the
    // comparison instead of reading an empty list.
    return gs.draws.empty() ? 0xDEAD : gs.draws[0].at(0).z;
}

TEST(OrvexGsKick, EdgeCasesAgreeWithTheModel) {
    auto cfg = [](int row, auto&& f) {
        RunConfig c;
        c.row = row;
        f(c);
        return c;
    };
    const auto none = [](RunConfig&) {};
    const std::uint64_t z = 0x12345678;
    std::vector<EdgeCase> cases = {
        {"line list under an empty scissor",
         cfg(1, [](RunConfig& c) { c.scissor = scissorOf(10, 0, 9, 63); }),
         {{2, vertexValue(16, 16, z)}, {2, vertexValue(160, 160, z)}},
         [](const RecordingGSRenderer& gs) {
             EXPECT_TRUE(gs.draws.empty());
             // A dropped list primitive sets tail back to head, which was 0.
             EXPECT_EQ(gs.curQueue->tail, 0u);
         }},
        {"line strip: a culled segment, then one moved down",
         cfg(2, none),
         {{2, vertexValue(16 * 100, 16 * 100, z)},
          {2, vertexValue(16 * 120, 16 * 100, z)},
          {2, vertexValue(16 * 20, 16 * 20, z)},
          {2, vertexValue(16 * 30, 16 * 20, z)}},
         [](const RecordingGSRenderer& gs) {
             ASSERT_EQ(gs.draws.size(), 1u);
             // The first segment is culled, leaving its second vertex at slot 1. When the next
             // segment is accepted the vertices move down, so the draw holds three vertices and
             // the indices start from 0.
             EXPECT_EQ(gs.draws[0].indices, (std::vector<std::uint16_t>{0, 1, 1, 2}));
             EXPECT_EQ(gs.draws[0].vertices.size(), 3u);
         }},
        {"triangle with two equal vertices",
         cfg(3, none),
         {{2, vertexValue(16, 16, z)}, {2, vertexValue(16, 16, z)}, {2, vertexValue(800, 800, z)}},
         [](const RecordingGSRenderer& gs) { EXPECT_TRUE(gs.draws.empty()); }},
        {"sub-sample triangle at native scale",
         cfg(3, none),
         {{2, vertexValue(33, 33, z)}, {2, vertexValue(40, 34, z)}, {2, vertexValue(35, 46, z)}},
         [](const RecordingGSRenderer& gs) { EXPECT_TRUE(gs.draws.empty()); }},
        {"sub-sample triangle upscaled",
         cfg(3, [](RunConfig& c) { c.upscaled = true; }),
         {{2, vertexValue(33, 33, z)}, {2, vertexValue(40, 34, z)}, {2, vertexValue(35, 46, z)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(gs.draws.size(), 1u); }},
        {"sub-sample triangle widened by coverage AA1",
         cfg(3,
             [](RunConfig& c) {
                 c.aa1 = true;
                 c.coverage = true;
             }),
         {{2, vertexValue(33, 33, z)}, {2, vertexValue(40, 34, z)}, {2, vertexValue(35, 46, z)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(gs.draws.size(), 1u); }},
        {"sub-sample AA1 triangle without coverage",
         cfg(3, [](RunConfig& c) { c.aa1 = true; }),
         {{2, vertexValue(33, 33, z)}, {2, vertexValue(40, 34, z)}, {2, vertexValue(35, 46, z)}},
         [](const RecordingGSRenderer& gs) { EXPECT_TRUE(gs.draws.empty()); }},
        {"sprite takes the second Q",
         cfg(6, none),
         {{2, vertexValue(16, 16, z), 0.25f}, {2, vertexValue(320, 320, z), 3.0f}},
         [](const RecordingGSRenderer& gs) {
             ASSERT_EQ(gs.draws.size(), 1u);
             EXPECT_EQ(gs.draws[0].at(0).q, 3.0f);
         }},
        {"XYZ3 on a fan becomes the previous vertex",
         cfg(5, none),
         {{2, vertexValue(16, 16, z)},
          {2, vertexValue(320, 16, z)},
          {3, vertexValue(320, 320, z)},
          {2, vertexValue(16, 320, z)}},
         [](const RecordingGSRenderer& gs) {
             ASSERT_EQ(gs.draws.size(), 1u);
             // The XYZ3 vertex completes triangle 0, 1, 2 without drawing it, but stays in the
             // queue. The last XYZ2 then joins the centre to it.
             EXPECT_EQ(gs.draws[0].indices, (std::vector<std::uint16_t>{0, 2, 3}));
         }},
        {"fine depth saturates 0x10000000",
         cfg(0, [](RunConfig& c) { c.fineDepth = true; }),
         {{2, vertexValue(16, 16, 0x10000000)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(firstZ(gs), 0xFFFFFFFFu); }},
        {"fine depth widens 0x0FFFFFFF",
         cfg(0, [](RunConfig& c) { c.fineDepth = true; }),
         {{2, vertexValue(16, 16, 0x0FFFFFFF)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(firstZ(gs), 0xFFFFFFF0u); }},
        {"fine depth of the 24-bit form",
         cfg(0, [](RunConfig& c) { c.fineDepth = true; }),
         {{0, vertexValue(16, 16, 0xABCDEF, 0x7F)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(firstZ(gs), 0x0ABCDEF0u); }},
        {"fine depth is off under the software renderer",
         cfg(0,
             [](RunConfig& c) {
                 c.fineDepth = true;
                 c.soft = true;
                 c.set = 1;
             }),
         {{2, vertexValue(16, 16, 0x0FFFFFFF)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(firstZ(gs), 0x0FFFFFFFu); }},
        {"squeeze mode 1",
         cfg(0, [](RunConfig& c) { c.squeeze = 1; }),
         {{2, vertexValue(16, 16, 0x12345678)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(firstZ(gs), 0x00123478u); }},
        {"squeeze mode 2",
         cfg(0, [](RunConfig& c) { c.squeeze = 2; }),
         {{2, vertexValue(16, 16, 0x12345678)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(firstZ(gs), 0x00345678u); }},
        {"squeeze mode 1 on a 16-bit depth",
         cfg(0,
             [](RunConfig& c) {
                 c.squeeze = 1;
                 // The low four bits are no longer 0, so the format isn't the 32-bit one and the
                 // depth passes unchanged.
                 c.zpsm = 2;
             }),
         {{2, vertexValue(16, 16, 0x12345678)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(firstZ(gs), 0x12345678u); }},
        {"squeeze mode 2 under the software renderer",
         cfg(0,
             [](RunConfig& c) {
                 c.squeeze = 2;
                 c.soft = true;
                 c.set = 1;
             }),
         {{2, vertexValue(16, 16, 0x12345678)}},
         [](const RecordingGSRenderer& gs) { EXPECT_EQ(firstZ(gs), 0x12345678u); }},
        {"row 7 adds nothing",
         cfg(7, none),
         {{2, vertexValue(16, 16, z)}, {3, vertexValue(32, 16, z)}, {0, vertexValue(48, 16, z)}},
         [](const RecordingGSRenderer& gs) {
             EXPECT_TRUE(gs.draws.empty());
             EXPECT_EQ(gs.curQueue->tail, 0u);
         }},
    };
    for (const EdgeCase& e : cases) {
        runAgainstModel(e.cfg, e.writes, e.name, true, e.check);
    }
}

// Accepted primitives up to each row's limit: the draw is flushed by vertex
// count when tail reaches 16379, 65532 or 32765.
TEST(OrvexGsKick, VertexCountLimitsOfEveryRow) {
    struct Case {
        int row;
        std::uint32_t limit;
    };
    for (const Case c : {Case{0, 16379}, Case{1, 16379}, Case{2, 16379}, Case{3, 65532},
                         Case{4, 65532}, Case{5, 65532}, Case{6, 32765}}) {
        RunConfig r;
        r.row = c.row;
        r.scissor = scissorOf(0, 0, 2047, 2047);
        // Points on a grid; lines and sprites on the diagonal; strips and fans
        // zigzag so that no two vertices of a triangle meet.
        const std::size_t count = c.limit + 10;
        const auto writes = repeated(2, count, [&](std::size_t i) {
            const auto k = static_cast<std::int32_t>(i);
            if (c.row == 5) {
                if (i == 0) {
                    return vertexValue(0, 0, 1);
                }
                // The added one in x and y keeps the outer vertices off the centre at (0, 0). Each
                // block of 1000 vertices takes two pixel rows, so even 65,542 vertices stay well
                // inside the large scissor.
                return vertexValue(16 * (1 + k % 1000), 16 * (1 + (k / 1000) * 2 + (k & 1)), 1);
            }
            if (c.row == 6) {
                // Even and odd vertices lie one pixel apart both ways, so a sprite covers exactly
                // one sample point.
                return vertexValue(16 * (k % 1000), 16 * ((k / 1000) * 2 + (k & 1)), 1);
            }
            // One vertex in three lies a pixel lower. Any three in a row thus include one, and a
            // triangle has height; three on a level line would be culled and the limit never
            // reached.
            return vertexValue(16 * (k % 1000), 16 * ((k / 1000) * 2 + (k % 3 == 1)), 1);
        });
        runAgainstModel(r, writes, "limit of row " + std::to_string(c.row), false,
                        [&](const RecordingGSRenderer& gs) {
                            ASSERT_GE(gs.draws.size(), 2u) << "row " << c.row;
                            EXPECT_EQ(gs.draws[0].flushReason, GSFlushVertexCount);
                            EXPECT_GE(gs.draws[0].vertices.size(), c.limit) << "row " << c.row;
                            // One more than the limit allows for pairs of vertices: sprites reach
                            // 32766, not 32765.
                            EXPECT_LE(gs.draws[0].vertices.size(), c.limit + 1) << "row " << c.row;
                        });
    }
}

// A fan drawn up to its limit keeps its centre and last vertex for the next
// triangle; no index refers to them yet, so `next` stays within the queue.
TEST(OrvexGsKick, AFanFlushedAtItsLimitKeepsNextWithinItsQueue) {
    RunConfig r;
    r.row = 5;
    r.scissor = scissorOf(0, 0, 2047, 2047);
    Configured cfg(r);
    RecordingGSRenderer& gs = *cfg.gs;
    // The loop below needs only the count of draw calls, so the 65,000 or so vertices needn't be
    // recorded.
    gs.keepDraws = false;
    setUp(gs, r);
    gs.Write(0x05, vertexValue(0, 0, 1));
    // Runs until the first draw. Nothing but the vertex-count flush can end it, as no other state
    // is written in between.
    for (std::int32_t k = 1; gs.drawCalls == 0; ++k) {
        gs.Write(0x05, vertexValue(16 * (1 + k % 1000), 16 * (1 + (k / 1000) * 2 + (k & 1)), 1));
    }
    const GSVertexQueue& q = *gs.curQueue;
    EXPECT_EQ(q.head, 0u);
    EXPECT_EQ(q.tail, 2u);
    EXPECT_LE(q.next, q.tail);
}

// Culled strips and fans compact at the limit: a fan of 200,000 culled
// vertices then one drawn triangle keeps its queue below the limit, names no
// vertex past 65,535 and draws the right triangle.
TEST(OrvexGsKick, CulledFansAndStripsStayBelowTheLimit) {
    // Only the strips and the fan gather dropped vertices; a list goes back to its head each time.
    // 200,000 vertices pass the limit several times over, so the compaction is repeated.
    for (int row : {2, 4, 5}) {
        RunConfig r;
        r.row = row;
        std::vector<Write> w;
        for (std::size_t i = 0; i < 200000; ++i) {
            // Far below the scissor.
            w.push_back({2, vertexValue(16 * static_cast<std::int32_t>(i % 50), 16 * 900, 7)});
        }
        // This vertex already makes an accepted primitive with the far ones, since the test goes
        // by boxes: y from 900 to 10 crosses the scissor. That is why the check below looks at the
        // end of the index list and not at the number of primitives.
        w.push_back({2, vertexValue(16 * 20, 16 * 10, 7)});
        w.push_back({2, vertexValue(16 * 20, 16 * 20, 7)});
        w.push_back({2, vertexValue(16 * 10, 16 * 20, 7)});
        runAgainstModel(r, w, "culled row " + std::to_string(row), false,
                        [&](const RecordingGSRenderer& gs) {
                            ASSERT_EQ(gs.draws.size(), 1u);
                            const RecordedGSDraw& d = gs.draws[0];
                            EXPECT_LT(d.vertices.size(), row == 2 ? 16379u : 65532u);
                            ASSERT_FALSE(d.indices.empty());
                            // The last primitive ends at the last vertex.
                            const GSKickVertex& last = d.at(d.indices.size() - 1);
                            // Recorded vertices keep the coordinates as written to the register,
                            // with the window offset still in them.
                            EXPECT_EQ(last.x, kOfx + 16 * 10);
                            EXPECT_EQ(last.y, kOfy + 16 * 20);
                        });
    }
}

// ---- PACKED and A+D ----

struct Vtx {
    std::uint16_t x, y;
    std::uint32_t z;
    std::uint8_t fog;
    bool add; // XYZ(F)3
};

// Builds a GIF stream in which the set-up is always A+D and only the vertices change form, so a
// difference in the results comes from the vertex path.
std::vector<std::uint8_t> streamOf(int row, const std::vector<Vtx>& vs, bool f, bool ad) {
    GifWriter g;
    g.tag(5, gs_manual::packed, {0xE});
    g.ad(0x1A, 1);
    g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
    g.ad(0x40, scissorOf(0, 0, 63, 63));
    g.ad(0x4C, std::uint64_t{1} << 16);
    g.ad(0x00, static_cast<std::uint64_t>(row));
    for (const Vtx& v : vs) {
        // The same number serves as the A+D address and as the PACKED register descriptor.
        const std::uint8_t reg = f ? (v.add ? 0xC : 0x4) : (v.add ? 0xD : 0x5);
        if (ad) {
            g.tag(1, gs_manual::packed, {0xE});
            // In the fog form the depth is cut to 24 bits; the higher bits would run into the fog
            // byte at bit 56.
            const std::uint64_t xy = v.x | std::uint64_t{v.y} << 16;
            g.ad(reg, f ? xy | std::uint64_t{v.z & 0xFFFFFF} << 32 | std::uint64_t{v.fog} << 56
                        : xy | std::uint64_t{v.z} << 32);
        } else {
            // A tag for each vertex, as the register may change from one to the next.
            g.tag(1, gs_manual::packed, {reg});
            if (f) {
                g.xyzf2(v.x, v.y, v.z, v.fog);
            } else {
                g.xyz2(v.x, v.y, v.z);
            }
        }
    }
    return g.bytes;
}

TEST(OrvexGsKick, PackedAndAdFormsGiveTheSameQueueIndicesAndFlushes) {
    std::mt19937 rng(7);
    for (int set = 1; set <= 2; ++set) {
        for (int row = 0; row < 8; ++row) {
            for (int f = 0; f < 2; ++f) {
                std::vector<Vtx> vs;
                for (int i = 0; i < 200; ++i) {
                    // Positions cover 90 × 90 pixels against a scissor of 64 × 64, so some
                    // primitives are culled and others cross its edge.
                    vs.push_back({static_cast<std::uint16_t>(kOfx + rng() % (16 * 90)),
                                  static_cast<std::uint16_t>(kOfy + rng() % (16 * 90)),
                                  static_cast<std::uint32_t>(rng()),
                                  static_cast<std::uint8_t>(rng()), rng() % 5 == 0});
                }
                RunConfig c;
                c.row = row;
                c.set = set;
                struct Result {
                    std::uint32_t head, tail, next;
                    std::vector<RecordedGSDraw> draws;
                };
                Result res[2];
                for (int form = 0; form < 2; ++form) {
                    // Made inside the loop so that the first state is gone before the second is
                    // built; both get the same vertices.
                    Configured one(c);
                    kick_model::sendPath3(*one.gs, streamOf(row, vs, f != 0, form == 1));
                    const GSVertexQueue& q = *one.gs->curQueue;
                    // The marks are read before the reset flush, which may move the queue and
                    // change them.
                    res[form].head = q.head;
                    res[form].tail = q.tail;
                    res[form].next = q.next;
                    one.gs->Flush(GSFlushReset);
                    res[form].draws = one.gs->draws;
                }
                const std::string what = "row " + std::to_string(row) + " set " +
                                         std::to_string(set) + (f ? " XYZF" : " XYZ");
                EXPECT_EQ(res[0].head, res[1].head) << what;
                EXPECT_EQ(res[0].tail, res[1].tail) << what;
                EXPECT_EQ(res[0].next, res[1].next) << what;
                ASSERT_EQ(res[0].draws.size(), res[1].draws.size()) << what;
                for (std::size_t d = 0; d < res[0].draws.size(); ++d) {
                    const RecordedGSDraw& a = res[0].draws[d];
                    const RecordedGSDraw& b = res[1].draws[d];
                    EXPECT_EQ(a.flushReason, b.flushReason) << what;
                    EXPECT_EQ(a.indices, b.indices) << what;
                    EXPECT_EQ(0, std::memcmp(a.drawRect, b.drawRect, sizeof(a.drawRect))) << what;
                    ASSERT_EQ(a.vertices.size(), b.vertices.size()) << what;
                    // Whole vertices are compared byte by byte here, not just the fields the model
                    // knows, but again only those an index names.
                    for (std::uint16_t i : a.indices) {
                        EXPECT_EQ(0,
                                  std::memcmp(&a.vertices[i], &b.vertices[i], sizeof(GSKickVertex)))
                            << what << " vertex " << i;
                    }
                }
            }
        }
    }
}

} // namespace
