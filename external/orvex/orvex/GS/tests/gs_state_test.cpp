// The GS state: its GIF paths, register handlers, pending draws and the
// packed vertex kicks, against a queue model written from the class rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AssertionsInternal.h"
#include "gs_manual.h"
#include "kick_queue_model.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "platform/log.h"
#include "raster_scenes.h"
#include "recording_backend.h"
#include "recording_gs_renderer.h"
#include "runtime/gs/gs.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::RecordedGSDraw;
using vxtest::RecordingGSRenderer;

namespace {

// ---- Streams ----

enum class Form { XYZ2, XYZ3 };

// One vertex of a test stream, before any packet encoding. Positions are raw GS coordinates in
// 1/16 pixel with the offset already added, so x = 0x400 is pixel 0 of the window. XYZ3 queues a
// vertex without a drawing kick; adc asks for the same thing through a bit in the PACKED quadword.
struct VertexEvent {
    Form form = Form::XYZ2;
    bool adc = false;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};

constexpr std::uint32_t kOfx = 0x400; // 64 pixels
constexpr std::uint32_t kOfy = 0x200; // 32 pixels

// A fresh state with its configuration: set 1 under the software renderer,
// set 2 under any other.
struct StateUnderTest {
    // The global configuration is saved first and written before the renderer is constructed, so
    // anything the renderer reads while it is being built already belongs to this set.
    explicit StateUnderTest(int set, bool buffering = false) {
        saved = GSConfig;
        GSConfig.renderer = set == 1 ? GSRendererType::SW : GSRendererType::Null;
        GSConfig.UserHacks_DrawBuffering = buffering;
        gs = std::make_unique<RecordingGSRenderer>();
    }
    // The renderer is destroyed by hand because a member would only go after this body has run,
    // which is after the configuration had changed back underneath it.
    ~StateUnderTest() {
        gs.reset();
        GSConfig = saved;
    }
    RecordingGSRenderer& operator*() { return *gs; }
    RecordingGSRenderer* operator->() { return gs.get(); }

    // Whole copy of the global configuration as it was at construction. Two of these objects must
    // therefore end in the reverse order of their creation, or the later restore brings back the
    // other one's settings.
    GSConfigOptions saved;
    std::unique_ptr<RecordingGSRenderer> gs;
};

// The drawing setup of every kick stream, by A+D: context 0, a 64 × 64
// scissor at the offset, PRIM of `prim`.
std::vector<std::uint8_t> setupPacket(std::uint32_t prim, std::uint64_t scissor) {
    // Loop count and number of writes have to agree: the tag announces five A+D quadwords and five
    // follow. PRMODECONT goes out before PRIM so that the attribute bits in `prim` are taken from
    // it.
    GifWriter g;
    g.tag(5, gs_manual::packed, {0xE});
    g.ad(0x1A, 1); // PRMODECONT: PRIM carries the attributes
    // XYOFFSET_1 holds OFX in the low word and OFY in the high word, both in 1/16 pixel.
    g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
    g.ad(0x40, scissor);
    g.ad(0x4C, std::uint64_t{1} << 16); // FRAME: FBW 1
    g.ad(0x00, prim);
    return g.bytes;
}

// SCISSOR_1 with SCAX0, SCAX1, SCAY0 and SCAY1 at bits 0, 16, 32 and 48. The bounds are inclusive,
// so 0 to 63 leaves 64 pixels in each direction.
constexpr std::uint64_t kScissor64 =
    0 | std::uint64_t{63} << 16 | std::uint64_t{0} << 32 | std::uint64_t{63} << 48;

// Depth and fog are constants, the same ones that vertexRegValue packs, so a stream differs
// between the routes in its encoding and not in its values. The F form has room for 24 bits of
// depth, hence the shorter constant.
void vertexQword(GifWriter& g, const VertexEvent& e, bool f) {
    if (f) {
        g.xyzf2(e.x, e.y, 0x123456, 0x40, e.adc);
    } else {
        g.xyz2(e.x, e.y, 0x12345678, e.adc);
    }
}

// The vertices as PACKED tags: one register per quadword (`f` the F forms).
std::vector<std::uint8_t> packedVertices(const std::vector<VertexEvent>& ev, bool f) {
    // A PACKED tag names its register once for the whole loop, so a change between XYZ2 and XYZ3
    // has to start a new tag. Runs are also cut at 0x7000 vertices because NLOOP has 15 bits:
    // 70000 vertices of one form become tags of 28672, 28672 and 12656.
    GifWriter g;
    std::size_t i = 0;
    while (i < ev.size()) {
        std::size_t j = i;
        while (j < ev.size() && ev[j].form == ev[i].form && j - i < 0x7000) {
            ++j;
        }
        // Descriptors: 4 and 5 are XYZF2 and XYZ2, 0xC and 0xD are XYZF3 and XYZ3.
        const std::uint8_t reg = ev[i].form == Form::XYZ2 ? (f ? 0x4 : 0x5) : (f ? 0xC : 0xD);
        g.tag(static_cast<std::uint32_t>(j - i), gs_manual::packed, {reg});
        for (std::size_t k = i; k < j; ++k) {
            vertexQword(g, ev[k], f);
        }
        i = j;
    }
    return g.bytes;
}

// The same vertices as ST, RGBAQ, XYZ(F)2 loops (XYZ2 only).
std::vector<std::uint8_t> combinedVertices(const std::vector<VertexEvent>& ev, bool f) {
    // The form of an event is not looked at here, so the caller must not pass XYZ3 events. ST
    // comes before RGBAQ in the loop since a PACKED ST carries Q, which reaches the vertex with
    // the RGBAQ that follows.
    GifWriter g;
    std::size_t i = 0;
    while (i < ev.size()) {
        const std::size_t j = std::min(ev.size(), i + 0x7000);
        g.tag(static_cast<std::uint32_t>(j - i), gs_manual::packed,
              {0x2, 0x1, f ? std::uint8_t{0x4} : std::uint8_t{0x5}});
        for (std::size_t k = i; k < j; ++k) {
            g.st(0.5f, 0.25f, 1.0f);
            g.rgbaq(10, 20, 30, 40);
            vertexQword(g, ev[k], f);
        }
        i = j;
    }
    return g.bytes;
}

// A vertex register's 64-bit value, as A+D and REGLIST carry it.
std::uint64_t vertexRegValue(const VertexEvent& e, bool f) {
    // Y sits directly above X here, whereas the PACKED quadword puts it at bit 32. For x = 0x400
    // and y = 0x200 the plain form gives 0x1234567802000400, and the F form gives
    // 0x4012345602000400 with the fog in the top byte.
    const std::uint64_t xy = e.x | std::uint64_t{e.y} << 16;
    return f ? xy | std::uint64_t{0x123456} << 32 | std::uint64_t{0x40} << 56
             : xy | std::uint64_t{0x12345678} << 32;
}

// Serves both as the A+D address and as the REGLIST descriptor, as the vertex registers have the
// same number in the two encodings.
std::uint8_t vertexReg(const VertexEvent& e, bool f) {
    return e.form == Form::XYZ2 ? (f ? 0x4 : 0x5) : (f ? 0xC : 0xD);
}

// The vertices as A+D quadwords (no ADC bit in this form).
std::vector<std::uint8_t> adVertices(const std::vector<VertexEvent>& ev, bool f) {
    // No splitting by form is needed: the address travels with the quadword, so XYZ2 and XYZ3 can
    // share a tag. Only the NLOOP range limits its length.
    GifWriter g;
    for (std::size_t i = 0; i < ev.size(); i += 0x7000) {
        const std::size_t j = std::min(ev.size(), i + 0x7000);
        g.tag(static_cast<std::uint32_t>(j - i), gs_manual::packed, {0xE});
        for (std::size_t k = i; k < j; ++k) {
            g.ad(vertexReg(ev[k], f), vertexRegValue(ev[k], f));
        }
    }
    return g.bytes;
}

// The vertices as REGLIST tags, one per run of one register, each padded to
// whole quadwords; the runs alternate between one and two registers a loop.
std::vector<std::uint8_t> reglistVertices(const std::vector<VertexEvent>& ev, bool f) {
    // Values are 64 bits here, two to a quadword. A run of five becomes a tag of two loops with
    // two registers (four values, two quadwords) and then a tag of one loop with one register,
    // whose single value needs a filler behind it.
    GifWriter g;
    std::size_t i = 0;
    while (i < ev.size()) {
        std::size_t j = i;
        while (j < ev.size() && ev[j].form == ev[i].form && j - i < 0x7000) {
            ++j;
        }
        const std::uint8_t reg = vertexReg(ev[i], f);
        const std::size_t count = j - i;
        if (count >= 2) {
            // Two registers a loop for the even part.
            const std::size_t pairs = count / 2;
            g.tag(static_cast<std::uint32_t>(pairs), gs_manual::reglist, {reg, reg});
            for (std::size_t k = i; k < i + 2 * pairs; ++k) {
                g.put64(vertexRegValue(ev[k], f));
            }
        }
        // The odd vertex is the last of the run, since the pairs above took the first count - 1. A
        // parser that fails to round the payload up to a whole quadword would read the filler as a
        // register or lose the position of the next tag.
        if (count % 2) {
            g.tag(1, gs_manual::reglist, {reg});
            g.put64(vertexRegValue(ev[j - 1], f));
            g.put64(0xDEADBEEFDEADBEEFull); // padding, never a register
        }
        i = j;
    }
    return g.bytes;
}

enum class Route { Packed, Combined, AD, Reglist };

std::vector<std::uint8_t> routeVertices(Route r, const std::vector<VertexEvent>& ev, bool f) {
    switch (r) {
    case Route::Packed:
        return packedVertices(ev, f);
    case Route::Combined:
        return combinedVertices(ev, f);
    case Route::AD:
        return adVertices(ev, f);
    case Route::Reglist:
        return reglistVertices(ev, f);
    }
    return {};
}

// TransferPath3 counts quadwords, so a tail shorter than 16 bytes would not be sent. Long streams
// go out in calls of at most 65536 quadwords. The 200004-vertex stream in PACKED form needs 200011
// quadwords and so four calls, with tags cut in the middle and resumed by the next call.
void send(GSState& gs, const std::vector<std::uint8_t>& bytes) {
    // Quadword-aligned, as the GS thread hands its ring pieces over.
    std::vector<std::uint64_t> aligned((bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(aligned.data());
    std::uint32_t left = static_cast<std::uint32_t>(bytes.size() / 16);
    while (left > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(left, 65536);
        gs.TransferPath3(p, n);
        p += 16 * std::size_t{n};
        left -= n;
    }
}

// ---- The queue model ----

// Written from the class table: index pattern, queue moves, what a rejected
// primitive leaves, the limits, and what a flush carries over.
struct QueueModel {
    // What one flush should hand to the renderer. The vertices are the whole queue up to the tail
    // at that moment, including ones that no index names, so a wrong compaction shows even where
    // the indices agree.
    struct Draw {
        std::vector<std::uint16_t> indices;
        std::vector<std::array<std::uint16_t, 2>> vertices;
        std::array<std::int32_t, 4> rect;
        std::uint32_t cause;
    };

    // PRIM type: 0 point, 1 line, 2 line strip, 3 triangle, 4 triangle strip, 5 triangle fan, 6
    // sprite, 7 invalid. The tables and branches below are indexed by it.
    int prim = 0;
    // The cull box, half a pixel wider than the scissor on each side. For a scissor of 0 to 63 it
    // runs from -8 to 1016.
    std::int32_t sb[4]; // scissor box, 1/16 pixel
    // The same scissor as a half-open pixel rectangle, 0 to 64 in that example. It clips the
    // draw's rectangle, while the box above decides whether a primitive is kept.
    std::int32_t sr[4]; // scissor rectangle, pixels
    bool emptyScissor = false;
    // The vertex queue as raw coordinates. Its fixed size of 70000 suffices because flush or
    // limitCheck brings the tail back down once it reaches a limit, and the highest limit is
    // 65532.
    std::vector<std::array<std::uint16_t, 2>> v = std::vector<std::array<std::uint16_t, 2>>(70000);
    // The primitive being built starts at head and tail is one past the newest vertex, so tail -
    // head is the number of vertices it has so far. next is maintained by acceptPrimitive and
    // rebased by flush and limitCheck.
    std::uint32_t head = 0, tail = 0, next = 0;
    // Window positions of the vertices sent, newest last and never trimmed. It is kept apart from
    // the queue because the queue is compacted and restarted at flushes, while the cull test needs
    // the latest positions regardless.
    std::vector<std::array<std::int32_t, 2>> ring;
    // Position of a fan's first vertex. The ring cannot supply it, since the centre falls ever
    // further behind the newest entries as the fan grows.
    std::array<std::int32_t, 2> centre{};
    std::vector<std::uint16_t> idx;
    std::array<std::int32_t, 4> rect{};
    std::vector<Draw> draws;

    // Scissor fields are 11 bits wide. The second scissor used by the tests, SCAX0 10 and SCAX1 5,
    // gives a pixel rectangle from 10 to 6, which is empty and causes every primitive to be
    // dropped.
    QueueModel(int p, std::uint64_t scissor) : prim(p) {
        const auto x0 = static_cast<std::int32_t>(scissor & 0x7FF);
        const auto x1 = static_cast<std::int32_t>((scissor >> 16) & 0x7FF);
        const auto y0 = static_cast<std::int32_t>((scissor >> 32) & 0x7FF);
        const auto y1 = static_cast<std::int32_t>((scissor >> 48) & 0x7FF);
        sb[0] = x0 * 16 - 8;
        sb[1] = y0 * 16 - 8;
        sb[2] = x1 * 16 + 8;
        sb[3] = y1 * 16 + 8;
        sr[0] = x0;
        sr[1] = y0;
        sr[2] = x1 + 1;
        sr[3] = y1 + 1;
        emptyScissor = sr[2] <= sr[0] || sr[3] <= sr[1];
    }

    // Vertices needed to complete a primitive. The 0 for type 7 is not reached in the kick, as
    // vertex() returns before it asks.
    std::uint32_t n() const {
        static const std::uint32_t table[8] = {1, 2, 2, 3, 3, 3, 2, 0};
        return table[prim];
    }
    // Queue length at which a draw has to end, by PRIM type. These stay under 65536, so a 16-bit
    // index can name any queued vertex. The value for triangles, 65532, is a multiple of three, so
    // a triangle list reaches it on a whole primitive.
    std::uint32_t limit() const {
        static const std::uint32_t table[8] = {16379, 16379, 16379, 65532, 65532, 65532, 32765, 0};
        return table[prim];
    }
    bool strip() const { return prim == 2 || prim == 4; }
    bool fan() const { return prim == 5; }

    // The box a, b to c, d is half-open. Both corners are clamped into r and the box is empty if
    // nothing remains between them. A point at x = -8 against the box -8 to 1016 clamps to -8 and
    // -7 and survives; at -9 both ends clamp to -8 and it is culled.
    static bool emptyIn(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                        const std::int32_t* r) {
        auto cl = [](std::int32_t x, std::int32_t lo, std::int32_t hi) {
            return x < lo ? lo : x > hi ? hi : x;
        };
        return !(cl(c, r[0], r[2]) > cl(a, r[0], r[2]) && cl(d, r[1], r[3]) > cl(b, r[1], r[3]));
    }

    // Records the pending draw and then restarts the queue with the vertices that later primitives
    // still need. Without indices there is nothing to draw, and the queue is left as it is so that
    // a half-built primitive is not lost.
    void flush(std::uint32_t cause) {
        if (idx.empty()) {
            return;
        }
        Draw d{idx, std::vector<std::array<std::uint16_t, 2>>(v.begin(), v.begin() + tail), rect,
               cause};
        draws.push_back(std::move(d));
        idx.clear();
        std::vector<std::array<std::uint16_t, 2>> keep;
        // Which vertices survive depends on what the next one will join. Lines, line strips and
        // sprites need one earlier vertex, triangles and triangle strips up to two, and a fan its
        // centre and its latest vertex. Points need none.
        if (tail > head) {
            if (prim == 1 || prim == 2 || prim == 6) {
                keep.push_back(v[tail - 1]);
            } else if (prim == 3 || prim == 4) {
                // The min covers an unfinished triangle with a single vertex pending, where
                // reaching back two would pick up one that belongs to an earlier primitive.
                for (std::uint32_t i = tail - std::min<std::uint32_t>(tail - head, 2); i < tail;
                     ++i) {
                    keep.push_back(v[i]);
                }
            } else if (prim == 5) {
                keep.push_back(v[head]);
                // With just the centre queued, the centre is also the last vertex; the test
                // prevents it from being carried over twice.
                if (tail - 1 > head) {
                    keep.push_back(v[tail - 1]);
                }
            }
        }
        // The old values are needed after head has been reset, to move next by the same distance
        // as the vertices. With head 10 and next 12, next becomes 2.
        const std::uint32_t oldNext = next, oldHead = head;
        head = 0;
        if (!keep.empty()) {
            for (std::size_t i = 0; i < keep.size(); ++i) {
                v[i] = keep[i];
            }
            tail = static_cast<std::uint32_t>(keep.size());
            next = oldNext > oldHead ? oldNext - oldHead : 0;
        } else {
            tail = next = 0;
        }
    }

    // The vertex-count rule on every path that appends.
    void limitCheck() {
        // Runs when a primitive was rejected and yet its vertices stay in the queue. At the limit
        // a pending draw is flushed, and that also compacts the queue. With no draw pending there
        // is nothing to emit, and the compaction further down does the work alone.
        if (tail < limit()) {
            return;
        }
        if (!idx.empty()) {
            // The cause recorded for the vertex-count limit. The long fan test compares the same
            // draw with this value and with GSFlushVertexCount.
            flush(0x8000);
            return;
        }
        // Only vertices still in use are moved to the front: the centre and latest one for a fan,
        // and the window from head to tail for a strip. They are copied out first because head is
        // reset afterwards and the ranges may overlap.
        std::vector<std::array<std::uint16_t, 2>> keep;
        if (fan()) {
            keep.push_back(v[head]);
            if (tail - 1 > head) {
                keep.push_back(v[tail - 1]);
            }
        } else {
            keep.assign(v.begin() + head, v.begin() + tail);
        }
        for (std::size_t i = 0; i < keep.size(); ++i) {
            v[i] = keep[i];
        }
        head = next = 0;
        tail = static_cast<std::uint32_t>(keep.size());
    }

    // What a rejected primitive leaves behind. A strip slides its window on by one vertex, a fan
    // keeps head on the centre, and in both the queue keeps growing, so the limit has to be
    // checked here as well. A list forgets its vertices by moving the tail back, so it cannot grow
    // this way.
    void notDrawn() {
        if (strip() || fan()) {
            if (strip()) {
                ++head;
            }
            limitCheck();
        } else {
            tail = head;
        }
    }

    // Follows one vertex kick: queue the vertex, stop if the primitive is incomplete, apply the
    // reject rules, then either leave the queue to notDrawn or append indices, widen the rectangle
    // and check the limit.
    void vertex(const VertexEvent& e) {
        if (prim == 7) {
            tail = head;
            return;
        }
        v[tail] = {e.x, e.y};
        // The subtraction is done in signed 32 bits because vertices may lie left of or above the
        // window: x = 0x400 - 9 gives -9, which an unsigned coordinate would turn into a huge
        // value.
        const std::array<std::int32_t, 2> pos{
            static_cast<std::int32_t>(e.x) - static_cast<std::int32_t>(kOfx),
            static_cast<std::int32_t>(e.y) - static_cast<std::int32_t>(kOfy)};
        // The queue is empty from head on only for a fan's first vertex. After a flush the centre
        // is carried over to the front, so the tail is already past head and the stored centre
        // stays valid.
        if (fan() && tail == head) {
            centre = pos;
        }
        ring.push_back(pos);
        ++tail;
        if (tail - head < n()) {
            return;
        }
        // An XYZ3 vertex completes the primitive in the queue but does not draw it, so it goes the
        // same way as a culled one and is not tested against the scissor.
        if (e.form == Form::XYZ3) {
            notDrawn();
            return;
        }
        // The primitive's positions, newest first.
        std::vector<std::array<std::int32_t, 2>> p;
        // p[0] is the vertex just sent. For a fan the third entry is then replaced, as its
        // triangles share the centre and not the vertex sent two steps before.
        for (std::uint32_t i = 0; i < n(); ++i) {
            p.push_back(ring[ring.size() - 1 - i]);
        }
        if (fan()) {
            p[2] = centre;
        }
        std::int32_t b[4] = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (auto& q : p) {
            b[0] = std::min(b[0], q[0]);
            b[1] = std::min(b[1], q[1]);
            b[2] = std::max(b[2], q[0]);
            b[3] = std::max(b[3], q[1]);
        }
        bool drop = e.adc || emptyScissor;
        std::int32_t a[4] = {b[0], b[1], b[2], b[3]};
        // Primitive class: 0 points, 1 lines, 2 triangles, 3 sprites. The classes differ in their
        // cull test and in the box that feeds the draw rectangle.
        const int cls = prim == 0 ? 0 : prim <= 2 ? 1 : prim <= 5 ? 2 : 3;
        if (!drop) {
            if (cls <= 1) {
                // The bounds of points and lines are inclusive, so one unit is added to get the
                // half-open box emptyIn expects. Without it a point would have no extent and would
                // be culled everywhere.
                drop = emptyIn(b[0], b[1], b[2] + 1, b[3] + 1, sb);
            } else {
                // Pixel centres: the box shrinks to the centres it covers.
                auto up = [](std::int32_t x) {
                    // First pixel centre at or after x: 1 becomes 16, 0 stays 0 and -9 becomes 0.
                    return static_cast<std::int32_t>(std::ceil(x / 16.0) * 16);
                };
                // One past the last pixel centre strictly before x, which makes the right and
                // bottom edges exclusive. For 32 it gives 17, covering centres 0 and 16; for 33 it
                // gives 33 and takes in centre 32 too.
                auto down = [](std::int32_t x) {
                    return static_cast<std::int32_t>(std::floor((x - 1) / 16.0) * 16) + 1;
                };
                a[0] = up(b[0]);
                a[1] = up(b[1]);
                a[2] = down(b[2]);
                a[3] = down(b[3]);
                // Besides lying outside the scissor, a primitive is dropped if it covers no pixel
                // centre. Edges at 1 and 15 give a start of 16 and an end of 1, so nothing is left
                // between them.
                drop = emptyIn(a[0], a[1], a[2] + 1, a[3] + 1, sb) || !(a[2] > a[0] && a[3] > a[1]);
                if (cls == 2) {
                    // Two equal corners make a triangle degenerate. Three distinct points on one
                    // line are not caught by this, and such a triangle still counts as drawn.
                    // Sprites are exempt, since they have two corners and p has no third entry for
                    // them.
                    drop = drop || p[0] == p[1] || p[0] == p[2] || p[1] == p[2];
                }
            }
        }
        if (drop) {
            notDrawn();
            return;
        }
        // Shared index and queue arithmetic; from here on head, tail, next and idx describe the
        // state after the primitive was taken in.
        kick_model::acceptPrimitive(prim, v, head, tail, next, idx);
        const std::int32_t* box = cls <= 1 ? b : a;
        // The shift rounds towards minus infinity, which matters left of the window: -8 becomes
        // pixel -1. A sprite from 0 to 512 has its box end at 497, whose pixel is 31, so the
        // exclusive right edge is 32.
        std::array<std::int32_t, 4> pr{box[0] >> 4, box[1] >> 4, (box[2] >> 4) + 1,
                                       (box[3] >> 4) + 1};
        if (cls == 0) {
            pr = {b[0] >> 4, b[1] >> 4, (b[0] >> 4) + 1, (b[1] >> 4) + 1};
        }
        // Exactly one primitive's worth of indices means a new draw has just begun, so the
        // rectangle starts over. Otherwise it is the union with what the draw covered before.
        if (idx.size() == n()) {
            rect = pr;
        } else {
            rect = {std::min(rect[0], pr[0]), std::min(rect[1], pr[1]), std::max(rect[2], pr[2]),
                    std::max(rect[3], pr[3])};
        }
        auto cl = [](std::int32_t x, std::int32_t lo, std::int32_t hi) {
            return x < lo ? lo : x > hi ? hi : x;
        };
        // Clipping follows the union, so a point accepted only thanks to the half-pixel margin can
        // leave an empty rectangle: pixels -1 to 0 clamp to 0 and 0.
        rect = {cl(rect[0], sr[0], sr[2]), cl(rect[1], sr[1], sr[3]), cl(rect[2], sr[0], sr[2]),
                cl(rect[3], sr[1], sr[3])};
        // Checked after the rectangle is updated, so that the draw flushed here includes the
        // primitive that filled the queue.
        if (tail >= limit()) {
            flush(0x8000);
        }
    }
};

// The ASSERT macros return from this helper alone. A caller that loops has to look at
// HasFatalFailure itself if it wants to stop at the first mismatch.
void expectDrawsMatch(const QueueModel& model, const std::vector<RecordedGSDraw>& got,
                      const std::string& what) {
    ASSERT_EQ(got.size(), model.draws.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& m = model.draws[i];
        const auto& d = got[i];
        ASSERT_EQ(d.indices, m.indices) << what << " draw " << i;
        ASSERT_EQ(d.vertices.size(), m.vertices.size()) << what << " draw " << i;
        for (std::size_t k = 0; k < m.vertices.size(); ++k) {
            ASSERT_EQ(d.vertices[k].x, m.vertices[k][0])
                << what << " draw " << i << " vertex " << k;
            ASSERT_EQ(d.vertices[k].y, m.vertices[k][1])
                << what << " draw " << i << " vertex " << k;
        }
        EXPECT_EQ(d.drawRect[0], m.rect[0]) << what << " draw " << i;
        EXPECT_EQ(d.drawRect[1], m.rect[1]) << what << " draw " << i;
        EXPECT_EQ(d.drawRect[2], m.rect[2]) << what << " draw " << i;
        EXPECT_EQ(d.drawRect[3], m.rect[3]) << what << " draw " << i;
        EXPECT_EQ(d.flushReason, m.cause) << what << " draw " << i;
    }
}

// Positions near and across the scissor's edges, some on pixel centres,
// few enough that vertices repeat.
std::vector<VertexEvent> randomEvents(std::mt19937& rng, std::size_t count, bool xyz3, bool adc) {
    // Offsets from the window origin in 1/16 pixel, chosen around the edges of kScissor64. -9 and
    // -8 straddle the lower cull edge and 1015 and 1016 the upper one; 14 to 17 and 31 and 32 lie
    // around pixel centres. With 19 values per axis, degenerate triangles turn up often.
    static const std::int32_t offs[] = {-9, -8,  0,   1,   8,    14,   15,   16,   17,  31,
                                        32, 100, 160, 500, 1015, 1016, 1023, 1031, 1032};
    std::vector<VertexEvent> ev(count);
    for (auto& e : ev) {
        // The generator is advanced only where the option is on, so the positions also change with
        // the options. Model and renderer are compared on one shared event list, so this has no
        // influence on the result.
        e.form = xyz3 && rng() % 5 == 0 ? Form::XYZ3 : Form::XYZ2;
        e.adc = adc && rng() % 6 == 0;
        e.x = static_cast<std::uint16_t>(kOfx + offs[rng() % std::size(offs)]);
        e.y = static_cast<std::uint16_t>(kOfy + offs[rng() % std::size(offs)]);
    }
    return ev;
}

// The closing flush uses the same cause as runState, which lets the last draw be compared like the
// others.
QueueModel runModel(int prim, std::uint64_t scissor, const std::vector<VertexEvent>& ev) {
    QueueModel m(prim, scissor);
    for (const auto& e : ev) {
        m.vertex(e);
    }
    m.flush(GSFlushReset);
    return m;
}

// Runs the same events through a real renderer by one route. The draws are returned by value
// because the renderer that recorded them ends with this function.
std::vector<RecordedGSDraw> runState(int set, int prim, std::uint64_t scissor,
                                     const std::vector<VertexEvent>& ev, bool f, Route route) {
    StateUnderTest gs(set);
    send(*gs, setupPacket(static_cast<std::uint32_t>(prim), scissor));
    send(*gs, routeVertices(route, ev, f));
    gs->Flush(GSFlushReset);
    return gs->draws;
}

} // namespace

// ---- The kicks against the model ----

TEST(OrvexGsStateKick, EveryPrimTypeAndFormMatchesTheQueueModel) {
    std::mt19937 rng(56);
    std::size_t drawn[8] = {};
    for (int prim = 0; prim < 8; ++prim) {
        for (int set = 1; set <= 2; ++set) {
            for (int adc = 0; adc < 2; ++adc) {
                for (int xyz3 = 0; xyz3 < 2; ++xyz3) {
                    for (int f = 0; f < 2; ++f) {
                        for (int r = 0; r < 4; ++r) {
                            const auto route = static_cast<Route>(r);
                            if (route == Route::Combined && xyz3) {
                                continue; // the combined lists carry XYZ2 only
                            }
                            if ((route == Route::AD || route == Route::Reglist) && adc) {
                                continue; // the register forms carry no ADC bit
                            }
                            // The second scissor has SCAX0 10 above SCAX1 5 and is therefore
                            // empty: model and renderer must both produce no draw at all for it.
                            for (std::uint64_t scissor :
                                 {kScissor64, std::uint64_t{10} | std::uint64_t{5} << 16}) {
                                const auto ev = randomEvents(rng, 300, xyz3 != 0, adc != 0);
                                const QueueModel m = runModel(prim, scissor, ev);
                                // Counted in indices, to show further down that the random streams
                                // exercised each drawable type.
                                for (const auto& d : m.draws) {
                                    drawn[prim] += d.indices.size();
                                }
                                const std::string what =
                                    "prim " + std::to_string(prim) + " set " + std::to_string(set) +
                                    " adc " + std::to_string(adc) + " xyz3 " +
                                    std::to_string(xyz3) + " f " + std::to_string(f) + " route " +
                                    std::to_string(r);
                                expectDrawsMatch(m, runState(set, prim, scissor, ev, f != 0, route),
                                                 what);
                                // A fatal failure inside the helper does not stop this loop, and
                                // without the return one fault would be repeated for all remaining
                                // combinations.
                                if (HasFatalFailure()) {
                                    return;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // Every type but the invalid one drew, and not everything it was sent.
    for (int prim = 0; prim < 7; ++prim) {
        // After the skips, a type sees ten encodings for each f value (four PACKED, two combined,
        // two A+D, two REGLIST), times two f values, two sets and two scissors: 80 streams of 300
        // vertices. The upper bound allows three indices for each of those vertices.
        EXPECT_GT(drawn[prim], 500u) << prim;
        EXPECT_LT(drawn[prim], 80u * 300u * 3u) << prim;
    }
    EXPECT_EQ(drawn[7], 0u);
}

TEST(OrvexGsStateKick, VertexCountLimitsFlushAtTheirClassLimit) {
    // Points, lines and sprites drawn one after another up to and past the
    // limit, and triangles, all accepted.
    struct Case {
        int prim;
        std::size_t vertices;
    };
    // The counts lie just below, at and above the limits. Points reach 16379 exactly, so 16380
    // leaves one point for a second draw. Lines grow by two and first pass 16379 at 16380, so
    // 16382 leaves one line over. Sprites behave alike around 32765, and triangles hit 65532
    // exactly.
    for (const Case c :
         {Case{0, 16378}, Case{0, 16379}, Case{0, 16380}, Case{1, 16378}, Case{1, 16380},
          Case{1, 16382}, Case{6, 32764}, Case{6, 32766}, Case{6, 32768}, Case{3, 65531},
          Case{3, 65532}, Case{3, 65535}, Case{4, 65533}, Case{5, 70000}, Case{2, 20000}}) {
        std::vector<VertexEvent> ev(c.vertices);
        for (std::size_t i = 0; i < ev.size(); ++i) {
            // Distinct positions inside the scissor, never collinear triples
            // on the same spot.
            ev[i].x = static_cast<std::uint16_t>(kOfx + 16 * (i % 50) + (i % 3 == 0 ? 0 : 200));
            // The largest offsets are 984 in x and 740 in y, both well under the cull edge at
            // 1016, so no vertex is near enough to the border to be rejected for it.
            ev[i].y = static_cast<std::uint16_t>(kOfy + 8 * ((i / 50) % 50) +
                                                 (i % 3 == 1 ? 300 : 0) + (i & 1) * 48);
        }
        const QueueModel m = runModel(c.prim, kScissor64, ev);
        ASSERT_GE(m.draws.size(), 1u);
        for (Route r : {Route::Packed, Route::AD}) {
            expectDrawsMatch(m, runState(2, c.prim, kScissor64, ev, false, r),
                             "prim " + std::to_string(c.prim) + " n " + std::to_string(c.vertices) +
                                 " route " + std::to_string(static_cast<int>(r)));
        }
    }
}

TEST(OrvexGsStateKick, FanPastTheIndexRangeFlushesByVertexCount) {
    // One drawn triangle, then a long run of triangles that repeat the
    // centre (never drawn), then a drawn one: its indices must name the
    // vertices it was built from.
    std::vector<VertexEvent> ev;
    auto at = [](int x, int y) {
        VertexEvent e;
        e.x = static_cast<std::uint16_t>(kOfx + x);
        e.y = static_cast<std::uint16_t>(kOfy + y);
        return e;
    };
    ev.push_back(at(0, 0));
    ev.push_back(at(320, 0));
    ev.push_back(at(0, 320));
    // Each of these forms a triangle with two corners on the centre and is dropped, but stays in
    // the queue. The first triangle's indices are still pending when the tail reaches 65532, so
    // that draw is flushed there and the fan goes on with its centre and latest vertex at the
    // front.
    for (int i = 0; i < 70000; ++i) {
        ev.push_back(at(0, 0));
    }
    // This vertex makes no drawn triangle yet, since the one before it equals the centre. The next
    // one completes centre, (480, 480), (640, 160), the only primitive in the last draw.
    ev.push_back(at(480, 480));
    ev.push_back(at(640, 160));
    const QueueModel m = runModel(5, kScissor64, ev);
    for (Route r : {Route::Packed, Route::AD, Route::Reglist}) {
        SCOPED_TRACE(static_cast<int>(r));
        const auto got = runState(2, 5, kScissor64, ev, false, r);
        expectDrawsMatch(m, got, "fan");
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.front().flushReason, GSFlushVertexCount);
        const RecordedGSDraw& last = got.back();
        // Three indices show that none of the repeated centres slipped into the draw. The
        // coordinates then show that the indices point at the right vertices after the restart of
        // the queue.
        ASSERT_EQ(last.indices.size(), 3u);
        EXPECT_EQ(last.at(1).x, kOfx + 480);
        EXPECT_EQ(last.at(2).x, kOfx + 640);
    }
}

TEST(OrvexGsStateKick, CulledStripsAndFansDoNotGrowWithoutBound) {
    // Only strips and fans are covered, because a rejected list primitive gives its vertices back
    // at once and cannot accumulate.
    for (int prim : {2, 4, 5}) {
        std::vector<VertexEvent> ev;
        // Every vertex outside the scissor: nothing is ever drawn.
        for (int i = 0; i < 200000; ++i) {
            VertexEvent e;
            // 5000 units are over 312 pixels from the window origin, far beyond the scissor's 64,
            // so neither the half-pixel margin nor the shape of the primitive can bring these
            // inside.
            e.x = static_cast<std::uint16_t>(kOfx + 5000 + (i % 7) * 16);
            e.y = static_cast<std::uint16_t>(kOfy + 5000 + (i % 5) * 16);
            ev.push_back(e);
        }
        // Then a strip or fan that is drawn.
        for (int i = 0; i < 4; ++i) {
            VertexEvent e;
            e.x = static_cast<std::uint16_t>(kOfx + 16 * (i * 7 % 11));
            e.y = static_cast<std::uint16_t>(kOfy + 16 * (i * 5 % 13));
            ev.push_back(e);
        }
        const QueueModel m = runModel(prim, kScissor64, ev);
        for (Route r : {Route::Packed, Route::AD}) {
            StateUnderTest gs(2);
            send(*gs, setupPacket(static_cast<std::uint32_t>(prim), kScissor64));
            send(*gs, routeVertices(r, ev, false));
            // Read before the flush, while the queue still reflects the long culled run. About
            // 200000 vertices went in, so a capacity below 100000 means they were compacted along
            // the way.
            EXPECT_LT(gs->vertexCapacity, 100000u) << "prim " << prim;
            gs->Flush(GSFlushReset);
            expectDrawsMatch(m, gs->draws,
                             "prim " + std::to_string(prim) + " route " +
                                 std::to_string(static_cast<int>(r)));
        }
    }
}

TEST(OrvexGsStateKick, GrowsPastTenThousandVertices) {
    // 12000 strip vertices are more than the initial capacity of 9997 and far below the strip
    // limit of 65532. The queue has to grow in the middle of a draw, and no vertex-count flush can
    // take its place.
    std::vector<VertexEvent> ev(12000);
    for (std::size_t i = 0; i < ev.size(); ++i) {
        ev[i].x = static_cast<std::uint16_t>(kOfx + 16 * (i % 60));
        ev[i].y = static_cast<std::uint16_t>(kOfy + 16 * ((i / 2) % 60) + 16 * (i & 1));
    }
    StateUnderTest gs(1);
    EXPECT_EQ(gs->vertexCapacity, 9997u);
    send(*gs, setupPacket(4, kScissor64));
    send(*gs, packedVertices(ev, false));
    // One growth step is enough: 14992 already holds the 12000 vertices. The comparison with the
    // model then shows that vertices and indices survived the move to the larger buffer.
    EXPECT_EQ(gs->vertexCapacity, 14992u);
    gs->Flush(GSFlushReset);
    expectDrawsMatch(runModel(4, kScissor64, ev), gs->draws, "strip");
}

TEST(OrvexGsStateKick, SpriteTakesTheSecondQAndPointEdgesFollowTheWidenedScissor) {
    {
        StateUnderTest gs(2);
        send(*gs, setupPacket(6, kScissor64));
        GifWriter g;
        // ST carries Q, so the two corners of the sprite arrive with Q 2 and Q 4. The recorded
        // first corner must hold 4, the Q of the corner that completes the sprite.
        g.tag(2, gs_manual::packed, {0x2, 0x1, 0x5});
        g.st(0.0f, 0.0f, 2.0f).rgbaq(1, 2, 3, 4).xyz2(kOfx, kOfy, 0);
        g.st(1.0f, 1.0f, 4.0f).rgbaq(1, 2, 3, 4).xyz2(kOfx + 512, kOfy + 512, 0);
        send(*gs, g.bytes);
        gs->Flush(GSFlushReset);
        ASSERT_EQ(gs->draws.size(), 1u);
        EXPECT_EQ(gs->draws[0].vertices[0].q, 4.0f);
        EXPECT_EQ(gs->draws[0].drawRect[2], 32);
    }

    // Points: X = OFX - 8 passes, OFX - 9 is dropped.
    StateUnderTest pts(2);
    // The window origin minus 8 is exactly the lower edge of the widened scissor box. The accepted
    // point lies on pixel -1, so its rectangle is clipped to 0 and 0 although its index is kept.
    send(*pts, setupPacket(0, kScissor64));
    GifWriter p;
    p.tag(2, gs_manual::packed, {0x5});
    p.xyz2(kOfx - 8, kOfy, 0).xyz2(kOfx - 9, kOfy, 0);
    send(*pts, p.bytes);
    pts->Flush(GSFlushReset);
    ASSERT_EQ(pts->draws.size(), 1u);
    EXPECT_EQ(pts->draws[0].indices.size(), 1u);
    EXPECT_EQ(pts->draws[0].drawRect[0], 0);
    EXPECT_EQ(pts->draws[0].drawRect[2], 0);
}

// ---- Routes and cuts ----

namespace {

// A stream of state changes, vertices of several kinds, a REGLIST tag and an
// IMAGE tag, with Q values the two routes must treat alike.
std::vector<std::uint8_t> mixedStream() {
    // Built so that a cut can fall into each kind of tag: PACKED with three and with nine
    // registers, A+D, REGLIST and IMAGE. It comes to 78 quadwords.
    GifWriter g;
    g.raw(setupPacket(3, kScissor64));
    // Five vertices of a triangle list: the first three complete a triangle and two stay pending.
    // The ADC bit is on the fourth, which does not complete a primitive. Q runs through one, zero,
    // NaN, minus zero and two.
    g.tag(5, gs_manual::packed, {0x2, 0x1, 0x5});
    const float qs[5] = {1.0f, 0.0f, std::nanf(""), -0.0f, 2.0f};
    for (int i = 0; i < 5; ++i) {
        g.st(0.25f * static_cast<float>(i), 0.5f, qs[i])
            .rgbaq(static_cast<std::uint8_t>(i), 2, 3, 4);
        g.xyz2(static_cast<std::uint16_t>(kOfx + 100 * i),
               static_cast<std::uint16_t>(kOfy + 37 * i * i), 7, i == 3);
    }
    g.tag(1, gs_manual::packed, {0xE});
    // Two vertices of an unfinished triangle are still queued when TEST changes, so the cut and
    // uncut streams must also agree on what the flush carries over.
    g.ad(0x47, 0x30000); // TEST_1: a change that flushes
    // Three registers of 64 bits make a loop one and a half quadwords long, so the cut after the
    // first quadword of the payload falls in the middle of a loop and the position within the
    // register list must be remembered.
    g.tag(2, gs_manual::reglist, {0x1, 0x2, 0x3});
    g.put64(0x3F80000000102030ull).put64(0x3F0000003E800000ull).put64(0x00100020ull);
    g.put64(0x3F80000000405060ull).put64(0x3F0000003E800000ull).put64(0x00300040ull);
    // This tag carries a PRIM value of its own, changing the type from triangle list to triangle
    // strip with the vertices that follow.
    g.tag(3, gs_manual::packed, {0x2, 0x1, 0x4}, false, true, 4);
    for (int i = 0; i < 3; ++i) {
        g.st(0.5f, 0.5f, 0.0f).rgbaq(9, 9, 9, 9);
        g.xyzf2(static_cast<std::uint16_t>(kOfx + 300 * i),
                static_cast<std::uint16_t>(kOfy + 400 * (i & 1)), 5, 9);
    }
    // The IMAGE payload is two plain quadwords with no registers in them. If they are not consumed
    // exactly, the next tag is read from the wrong place.
    g.tag(2, gs_manual::image, {});
    g.qword(1, 2).qword(3, 4);
    // The register list repeats the ST, RGBAQ, XYZF2 group three times, so four loops give twelve
    // vertices. Q is zero for every fourth vertex, which does not line up with the groups of
    // three.
    g.tag(4, gs_manual::packed, {0x2, 0x1, 0x4, 0x2, 0x1, 0x4, 0x2, 0x1, 0x4});
    for (int i = 0; i < 12; ++i) {
        g.st(1.0f, 1.0f, i % 4 == 0 ? 0.0f : 1.0f).rgbaq(1, 1, 1, 1);
        g.xyzf2(static_cast<std::uint16_t>(kOfx + 50 * (i % 5)),
                static_cast<std::uint16_t>(kOfy + 90 * (i % 3)), 1, 2);
    }
    return g.bytes;
}

// What a run leaves behind. Besides the draws it holds the vertex registers and the Q still
// waiting, as a difference there would otherwise surface only in a later stream.
struct Outcome {
    std::vector<RecordedGSDraw> draws;
    GSKickVertex kick;
    float pendingQ;
};

// Sends the stream in two calls split at quadword `cut`, both on the same path, because the
// position inside a tag is kept per path. A cut of 0 makes the first piece empty, and the stream
// goes over in a single call.
Outcome runCut(const std::vector<std::uint8_t>& bytes, std::size_t cut, int path) {
    StateUnderTest gs(1);
    std::vector<std::uint64_t> aligned((bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(aligned.data());
    const auto total = static_cast<std::uint32_t>(bytes.size() / 16);
    auto piece = [&](const std::uint8_t* d, std::uint32_t n) {
        if (n == 0) {
            return;
        }
        if (path == 1) {
            gs->TransferPath1(d, n);
        } else if (path == 2) {
            gs->TransferPath2(d, n);
        } else {
            gs->TransferPath3(d, n);
        }
    };
    piece(p, static_cast<std::uint32_t>(cut));
    piece(p + 16 * cut, total - static_cast<std::uint32_t>(cut));
    gs->Flush(GSFlushReset);
    return {gs->draws, gs->kickVertex, gs->pendingQ};
}

void expectSameDraws(const std::vector<RecordedGSDraw>& a, const std::vector<RecordedGSDraw>& b,
                     const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].indices, b[i].indices) << what << " draw " << i;
        ASSERT_EQ(a[i].vertices.size(), b[i].vertices.size()) << what << " draw " << i;
        // Compared as bytes, since a NaN would compare unequal to itself as a float and minus zero
        // equal to zero; here the first must match and the second must not.
        EXPECT_EQ(std::memcmp(a[i].vertices.data(), b[i].vertices.data(),
                              a[i].vertices.size() * sizeof(GSKickVertex)),
                  0)
            << what << " draw " << i;
        EXPECT_EQ(std::memcmp(a[i].drawRect, b[i].drawRect, sizeof(a[i].drawRect)), 0) << what;
        EXPECT_EQ(a[i].flushReason, b[i].flushReason) << what;
        EXPECT_EQ(a[i].env.PRIM.U64, b[i].env.PRIM.U64) << what;
    }
}

} // namespace

TEST(OrvexGsStatePaths, CutAtEveryQuadwordGivesTheSameDrawsAndState) {
    const auto bytes = mixedStream();
    const Outcome whole = runCut(bytes, 0, 3);
    ASSERT_GE(whole.draws.size(), 2u);
    // PATH1 is left out because a tag cut by the end of a call does not continue there, as a later
    // test checks. Paths 2 and 3 must both resume in the middle of a tag and give the result of
    // the uncut PATH3 run.
    for (int path : {2, 3}) {
        for (std::size_t cut = 1; cut < bytes.size() / 16; ++cut) {
            const Outcome o = runCut(bytes, cut, path);
            expectSameDraws(whole.draws, o.draws,
                            "path " + std::to_string(path) + " cut " + std::to_string(cut));
            EXPECT_EQ(std::memcmp(&whole.kick, &o.kick, sizeof(GSKickVertex)), 0) << cut;
            EXPECT_EQ(std::memcmp(&whole.pendingQ, &o.pendingQ, 4), 0) << cut;
            // expectSameDraws and the state checks include non-fatal expectations, so HasFailure
            // is used to stop at the first bad cut.
            if (HasFailure()) {
                return;
            }
        }
    }
}

TEST(OrvexGsStatePaths, CombinedAndPackedRoutesTreatQAndAdcAlike) {
    // The combined route sees the loops at once; cut before every XYZ the
    // same loops go register by register.
    GifWriter g;
    g.raw(setupPacket(0, kScissor64));
    g.tag(4, gs_manual::packed, {0x2, 0x1, 0x5});
    // Bit patterns for zero, a NaN, minus zero and 2.0. They are copied with memcpy because the
    // exact bits matter and a numeric conversion would not keep them.
    const std::uint32_t qbits[4] = {0, 0x7FC00001u, 0x80000000u, 0x40000000u};
    for (int i = 0; i < 4; ++i) {
        float q;
        std::memcpy(&q, &qbits[i], 4);
        g.st(1.0f, 1.0f, q)
            .rgbaq(1, 2, 3, 4)
            .xyz2(static_cast<std::uint16_t>(kOfx + 160 * i), kOfy + 160, 1);
    }
    // The setup takes six quadwords, so the vertex tag is quadword 6 and the first cut, at 7,
    // falls directly behind it. The tag itself stays whole and the cuts move through the twelve
    // quadwords of its payload.
    const std::size_t tagAt = setupPacket(0, kScissor64).size() / 16;
    const Outcome whole = runCut(g.bytes, 0, 3);
    ASSERT_EQ(whole.draws.size(), 1u);
    const auto& v = whole.draws[0].vertices;
    ASSERT_EQ(v.size(), 4u);
    // Plus zero becomes the smallest normal float and NaN the largest finite one, while minus zero
    // and 2.0 pass unchanged. The pending Q afterwards is the 2.0 of the last ST.
    const std::uint32_t want[4] = {0x00800000u, 0x7F7FFFFFu, 0x80000000u, 0x40000000u};
    for (int i = 0; i < 4; ++i) {
        std::uint32_t q;
        std::memcpy(&q, &v[i].q, 4);
        EXPECT_EQ(q, want[i]) << i;
    }
    std::uint32_t pq;
    std::memcpy(&pq, &whole.pendingQ, 4);
    EXPECT_EQ(pq, 0x40000000u);
    for (std::size_t cut = tagAt + 1; cut < g.bytes.size() / 16; ++cut) {
        const Outcome o = runCut(g.bytes, cut, 3);
        expectSameDraws(whole.draws, o.draws, "cut " + std::to_string(cut));
        EXPECT_EQ(std::memcmp(&whole.pendingQ, &o.pendingQ, 4), 0);
    }
}

TEST(OrvexGsStatePaths, PathOneEndsAtTheEndOfAPacketAndDropsItsTag) {
    GifWriter g;
    g.raw(setupPacket(0, kScissor64));
    // The fourth argument sets EOP. PATH1 stops after the first tag and draws one point out of
    // this buffer, whereas PATH3 reads on to the end of the given size and draws both in one draw.
    g.tag(1, gs_manual::packed, {0x5}, true).xyz2(kOfx + 16, kOfy + 16, 0);
    g.tag(1, gs_manual::packed, {0x5}, true).xyz2(kOfx + 32, kOfy + 16, 0);
    {
        const Outcome one = runCut(g.bytes, 0, 1);
        ASSERT_EQ(one.draws.size(), 1u);
        EXPECT_EQ(one.draws[0].indices.size(), 1u);
        const Outcome three = runCut(g.bytes, 0, 3);
        ASSERT_EQ(three.draws.size(), 1u);
        EXPECT_EQ(three.draws[0].indices.size(), 2u);
    }
    // A PATH1 tag cut by the end of a call does not continue.
    StateUnderTest gs(2);
    send(*gs, setupPacket(0, kScissor64));
    GifWriter t;
    // The tag promises two loops but the data ends after one, so the two quadwords sent leave one
    // loop open. PATH1 forgets it, PATH2 keeps it in loopsLeft, and SoftResetPaths then clears
    // that too.
    t.tag(2, gs_manual::packed, {0x5}).xyz2(kOfx + 16, kOfy + 16, 0);
    std::vector<std::uint64_t> a(t.bytes.size() / 8);
    std::memcpy(a.data(), t.bytes.data(), t.bytes.size());
    gs->TransferPath1(reinterpret_cast<const std::uint8_t*>(a.data()), 2);
    EXPECT_EQ(gs->paths[0].loopsLeft, 0u);
    gs->TransferPath2(reinterpret_cast<const std::uint8_t*>(a.data()), 2);
    EXPECT_EQ(gs->paths[1].loopsLeft, 1u);
    gs->SoftResetPaths(2);
    EXPECT_EQ(gs->paths[1].loopsLeft, 0u);
    // An XDIR of 3 means that no transfer is active, so the reset also ends whatever transfer was
    // set up.
    EXPECT_EQ(gs->curEnv.TRXDIR.XDIR, 3u);
}

// ---- Registers ----

TEST(OrvexGsStateRegisters, NormalisedValuesAndDirtyBits) {
    StateUnderTest gs(2);
    RecordingGSRenderer& s = *gs;
    // Each of the four selectors in ALPHA has two bits, and the reserved value 3 is stored as 2,
    // turning 0xFF into 0xAA.
    s.Write(0x42, 0xFF);
    EXPECT_EQ(s.curEnv.CTXT[0].ALPHA.U64, 0xAAu);
    EXPECT_TRUE(s.dirtyRegs & GSDirtyALPHA);
    s.Write(0x42, 0);
    // Writing the former value back clears the bit again. It marks a register that differs from
    // what the pending draw uses, not one that has merely been written, so a change that is undone
    // need not cause a flush.
    EXPECT_FALSE(s.dirtyRegs & GSDirtyALPHA);

    // An FBW of 40 is limited to 32. The frame format also reaches into the depth buffer's: a
    // frame format from the Z group clears bits 0x30 of ZBUF's PSM, and the next write, of another
    // format, sets them.
    s.Write(0x4C, std::uint64_t{40} << 16 | std::uint64_t{0x30} << 24);
    EXPECT_EQ(s.curEnv.CTXT[0].FRAME.FBW, 32u);
    EXPECT_EQ(s.curEnv.CTXT[0].ZBUF.PSM & 0x30, 0u);
    // Format 0x24 uses bits 24 to 27 of a 32-bit word. The frame is treated as PSMCT32 instead,
    // with a mask of 0xF0FFFFFF that leaves just those four bits writable.
    s.Write(0x4C, std::uint64_t{0x24} << 24);
    EXPECT_EQ(s.curEnv.CTXT[0].FRAME.PSM, 0u);
    EXPECT_EQ(s.curEnv.CTXT[0].FRAME.FBMSK, 0xF0FFFFFFu);
    EXPECT_EQ(s.curEnv.CTXT[0].ZBUF.PSM & 0x30, 0x30u);

    // A context the pending draw does not use leaves its bit alone.
    s.Write(0x48, 0x30000);
    EXPECT_FALSE(s.dirtyRegs & GSDirtyTEST);
    s.Write(0x47, 0x30000);
    EXPECT_TRUE(s.dirtyRegs & GSDirtyTEST);

    // MTBA fills MIPTBP1 from TEX0.
    s.Write(0x14, std::uint64_t{1} << 9);
    s.Write(0x06, 100 | std::uint64_t{8} << 26);
    const GIFRegMIPTBP1 m = s.curEnv.CTXT[0].MIPTBP1;
    EXPECT_EQ(m.TBP1, 1124u);
    EXPECT_EQ(m.TBP2, 1380u);
    EXPECT_EQ(m.TBP3, 1444u);
    EXPECT_EQ(m.TBW1, 2u);
    EXPECT_EQ(m.TBW2, 1u);
    EXPECT_EQ(m.TBW3, 1u);

    // PRIM with AC 0 changes the type only; PRMODE with AC 1 nothing.
    s.Write(0x1A, 1);
    s.Write(0x00, 0x7FF);
    EXPECT_EQ(s.curEnv.PRIM.U64, 0x7FFu);
    // With AC 0 only the low three bits of PRIM take the new value: 0x7FF becomes 0x7F8 | 3, which
    // is 0x7FB. The attributes are then PRMODE's business, and once AC is 1 again a write to
    // PRMODE is ignored.
    s.Write(0x1A, 0);
    s.Write(0x00, 0x3);
    EXPECT_EQ(s.curEnv.PRIM.U64, 0x7FBu);
    s.Write(0x1A, 1);
    s.Write(0x1B, 0);
    EXPECT_EQ(s.curEnv.PRIM.U64, 0x7FBu);
    // The handler for a PACKED XYZ2 is chosen by the primitive type, so it must now be one from
    // the row of type 3. A table left over from type 7 would queue vertices by the wrong rule.
    EXPECT_EQ(s.packedHandlers[5], s.kickPackedHandlers[3][2]);

    // RGBAQ through 0x91 and its Q rules.
    GifWriter g;
    // Address 0x91 acts as RGBAQ here. Its Q word is zero, but the vertex must end up with a Q of
    // 1.
    g.tag(2, gs_manual::packed, {0xE});
    g.ad(0x91, 0x0000000044332211ull);
    g.ad(0x02, 0);
    send(s, g.bytes);
    EXPECT_EQ(s.kickVertex.r, 0x11);
    EXPECT_EQ(s.kickVertex.a, 0x44);
    EXPECT_EQ(s.kickVertex.q, 1.0f);
}

TEST(OrvexGsStateRegisters, ClutLoadsOnceAndCsm2ReadsTheRowItLoads) {
    StateUnderTest gs(2);
    RecordingGSRenderer& s = *gs;
    // PSMT8, CPSM 16-bit, CLD 1.
    const std::uint64_t tex0 = std::uint64_t{OrvexGs::PSMT8} << 20 | std::uint64_t{200} << 37 |
                               std::uint64_t{2} << 51 | std::uint64_t{1} << 61;
    // TEX0 with CLD 1 asks for a palette load. The second, identical write must not read memory
    // again, since neither the palette's description nor its source has changed.
    s.Write(0x06, tex0);
    const std::size_t first = s.clutReads.size();
    EXPECT_EQ(first, 2u); // 16-bit entries: two blocks
    s.Write(0x06, tex0);
    EXPECT_EQ(s.clutReads.size(), first);
    // CSM2: COU 2, COV 5, CBW 4: 256 entries from x 32 on line 5.
    s.Write(0x1C, 4 | std::uint64_t{2} << 6 | std::uint64_t{5} << 12);
    s.Write(0x06, tex0 | std::uint64_t{1} << 55);
    ASSERT_EQ(s.clutReads.size(), first + 1);
    const auto& r = s.clutReads.back();
    EXPECT_EQ(r.rect.left, 32);
    EXPECT_EQ(r.rect.right, 32 + 256);
    EXPECT_EQ(r.rect.top, 5);
    EXPECT_EQ(r.rect.bottom, 6);
    EXPECT_EQ(r.area.SBW, 4u);
}

// ---- Flushes ----

// A draw still pending over a palette's blocks is drawn before the palette is
// loaded from them, in the bit depth of the load being made: the first
// 16-bit load after 32-bit ones too.
TEST(OrvexGsStateFlush, APendingDrawIntoTheClutSourceIsDrawnBeforeTheLoad) {
    for (std::uint32_t cpsm : {PSMCT32, PSMCT16}) {
        StateUnderTest gs(2);
        send(*gs, setupPacket(6, kScissor64));
        GifWriter g;
        g.tag(1, gs_manual::packed, {0xE});
        // The frame is put on page 8, and a page holds 32 blocks, so it begins at block 256, the
        // very block the palette is read from below. The frame uses the palette's own format, so
        // that drawn pixels and loaded entries share a layout.
        g.ad(0x4C, std::uint64_t{8} | std::uint64_t{1} << 16 | std::uint64_t{cpsm} << 24);
        g.tag(2, gs_manual::packed, {0x5});
        g.xyz2(kOfx, kOfy, 0).xyz2(kOfx + 16 * 16, kOfy + 16 * 16, 0);
        send(*gs, g.bytes);
        // Guards the test itself: if the sprite had been drawn already, the flush looked for below
        // could not come from the TEX0 write.
        ASSERT_TRUE(gs->draws.empty());
        // PSMT8 with CLD 1 from block 256 (page 8, where the sprite is).
        gs->Write(0x06, std::uint64_t{PSMT8} << 20 | std::uint64_t{256} << 37 |
                            std::uint64_t{cpsm} << 51 | std::uint64_t{1} << 61);
        ASSERT_EQ(gs->draws.size(), 1u) << "cpsm " << cpsm;
        EXPECT_EQ(gs->draws[0].flushReason, GSFlushClutChange);
    }
}

TEST(OrvexGsStateFlush, AutoFlushOfASpriteSamplingItsFrameDependsOnTheSet) {
    // Three primitives move across the frame page by page, each sampling the page its predecessor
    // has just drawn. The frame and the texture are the same memory, so the pending draw must be
    // flushed before that read, provided the set checks this kind of primitive.
    for (int set = 1; set <= 2; ++set) {
        for (int prim : {0, 6}) {
            StateUnderTest gs(set);
            GifWriter g;
            g.tag(6, gs_manual::packed, {0xE});
            g.ad(0x1A, 1);
            g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
            g.ad(0x40, 255 << 16 | std::uint64_t{63} << 48);
            g.ad(0x4C, std::uint64_t{4} << 16); // FRAME: FBP 0, 256 wide
            // Textured (0x10) with UV coordinates (0x100), so the texel positions are plain
            // numbers and do not depend on Q.
            g.ad(0x00, static_cast<std::uint64_t>(prim) | 0x10 | 0x100);
            // TEX0_1: the frame itself, same width, 256 × 64.
            g.ad(0x06, std::uint64_t{4} << 14 | std::uint64_t{8} << 26 | std::uint64_t{6} << 30);
            const int n = prim == 0 ? 1 : 2;
            g.tag(static_cast<std::uint32_t>(3 * n), gs_manual::packed, {0x3, 0x5});
            for (int k = 0; k < 3; ++k) {
                for (int c = 0; c < n; ++c) {
                    // Primitive k draws page k + 1 and reads page k, which
                    // the one before it drew.
                    const int off = prim == 0 ? 8 : 16 * c;
                    const int ty = prim == 0 ? 8 : 16 * c;
                    // In a PACKED UV quadword U is at bit 0 and V at bit 32, in 1/16 texel. A
                    // point uses texel (64k + 8, 8), and a sprite the 16 × 16 corner of the page.
                    g.qword(std::uint64_t(16 * (64 * k + off)) | std::uint64_t(16 * ty) << 32, 0);
                    g.xyz2(static_cast<std::uint16_t>(kOfx + 16 * (64 * (k + 1) + off)),
                           static_cast<std::uint16_t>(kOfy + 16 * ty), 0);
                }
            }
            send(*gs, g.bytes);
            gs->Flush(GSFlushReset);
            bool auto4096 = false;
            for (const auto& d : gs->draws) {
                auto4096 = auto4096 || d.flushReason == GSFlushAutoFlush;
            }
            // Set 1 checks points and sprites, set 2 checks points alone. A sprite under set 2
            // must therefore go through without any such flush.
            EXPECT_EQ(auto4096, set == 1 || prim == 0) << "set " << set << " prim " << prim;
        }
    }
}

namespace {

// A file-level counter because the assertion hook is a plain function pointer and cannot carry
// state. Answering Ignore lets the run continue, so that a raised assertion shows up as a count
// and not as a stop.
int g_assertions = 0;
orvex_assert_detail::Choice countBox(const char*) {
    ++g_assertions;
    return orvex_assert_detail::Choice::Ignore;
}

} // namespace

TEST(OrvexGsStateKick, AntialiasedTrianglesUnderABaseRendererRaiseNoAssertion) {
    orvex_assert_detail::setBoxForTest(&countBox);
    g_assertions = 0;
    StateUnderTest gs(2);
    // 0x80 is the antialiasing bit of PRIM. The hook is taken out again before the checks, because
    // it is global and would otherwise count for later tests.
    send(*gs, setupPacket(3 | 0x80, kScissor64));
    GifWriter g;
    g.tag(3, gs_manual::packed, {0x5});
    g.xyz2(kOfx, kOfy, 0).xyz2(kOfx + 320, kOfy, 0).xyz2(kOfx, kOfy + 320, 0);
    send(*gs, g.bytes);
    gs->Flush(GSFlushReset);
    orvex_assert_detail::setBoxForTest(nullptr);
    EXPECT_EQ(g_assertions, 0);
    ASSERT_EQ(gs->draws.size(), 1u);
    // 320 is 20 pixels and the right edge is exclusive: the last centre covered is pixel 19, which
    // gives 20 as the end of the rectangle. Antialiasing must not widen it.
    EXPECT_EQ(gs->draws[0].drawRect[2], 20);
}

TEST(OrvexGsStateFlush, BufferedSlotsTakeTheVertexAfterAnOverlapFlush) {
    StateUnderTest gs(2, true);
    RecordingGSRenderer& s = *gs;
    GifWriter g;
    g.tag(9, gs_manual::packed, {0xE});
    g.ad(0x1A, 1);
    g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
    g.ad(0x40, kScissor64);
    g.ad(0x4C, std::uint64_t{1} << 16);
    // Depth testing with GEQUAL while all triangles have depth 0, so each passes regardless of the
    // order in which it is drawn.
    g.ad(0x47, std::uint64_t{1} << 16 | std::uint64_t{2} << 17); // ZTE, GEQUAL
    g.ad(0x42, 0x44);                                            // Cs, Cd, As, Cd
    g.ad(0x06, 0x1000 | std::uint64_t{1} << 34);                 // TBP0 A, TCC 1
    g.ad(0x01, 0x40000000ull);                                   // alpha 64
    g.ad(0x00, 3 | 0x10 | 0x40);
    // A right triangle with legs of 64 units, 4 pixels. Its lower-left corner is the third vertex,
    // which the last check uses to recognise the triangle at (420, 410).
    auto tri = [&](int x, int y) {
        g.tag(3, gs_manual::packed, {0x5});
        g.xyz2(static_cast<std::uint16_t>(kOfx + x), static_cast<std::uint16_t>(kOfy + y), 0);
        g.xyz2(static_cast<std::uint16_t>(kOfx + x + 64), static_cast<std::uint16_t>(kOfy + y), 0);
        g.xyz2(static_cast<std::uint16_t>(kOfx + x), static_cast<std::uint16_t>(kOfy + y + 64), 0);
    };
    auto tex = [&](std::uint64_t tbp) {
        g.tag(1, gs_manual::packed, {0xE});
        g.ad(0x06, tbp | std::uint64_t{1} << 34);
    };
    tri(0, 0); // A in slot 0
    tex(0x2000);
    tri(400, 400); // B opens slot 1
    tri(480, 400);
    tex(0x1000);
    tri(0, 200); // A again: back to slot 0
    tex(0x2000);
    // This triangle spans 420 to 484 by 410 to 474 and so overlaps the earlier one from 400 to
    // 464. The flush comes while the triangle is being queued, so its own vertices have to move to
    // the fresh queue: the last draw must hold these three and nothing left over.
    tri(420, 410); // B inside slot 1's area: the buffered draws are drawn first
    send(s, g.bytes);
    s.Flush(GSFlushReset);
    ASSERT_GE(s.draws.size(), 3u);
    const RecordedGSDraw& last = s.draws.back();
    ASSERT_EQ(last.indices.size(), 3u);
    EXPECT_EQ(last.at(0).x, kOfx + 420);
    EXPECT_EQ(last.at(1).x, kOfx + 484);
    EXPECT_EQ(last.at(2).y, kOfy + 474);
    EXPECT_LE(s.slotCount, 3);
}

// ---- The vertex bounds ----

TEST(OrvexGsStateBounds, EveryPassAgreesWithANaiveMinMax) {
    StateUnderTest gs(2);
    RecordingGSRenderer& s = *gs;
    std::mt19937 rng(7);
    // The sink is a captureless lambda, so the counter must be static to be reachable from it. It
    // is set back to zero because a static keeps its value if the test runs again in the same
    // process.
    static int overflowLines = 0;
    overflowLines = 0;
    logSetSink(3, [](int, int, std::string_view text) {
        if (text.find("float overflow") != std::string_view::npos) {
            ++overflowLines;
        }
    });
    std::vector<GSKickVertex> v(60);
    // The pass number is taken apart into bits: 0 and 1 give the class, 2 shading, 3 texturing, 4
    // UV against S/T/Q, and 5 whether a textured pass uses the vertex colour.
    for (int index = 0; index < 64; ++index) {
        const int cls = index & 3;
        GIFRegPRIM prim;
        prim.PRIM = cls == 0 ? 0 : cls == 1 ? 1 : cls == 2 ? 3 : 6;
        prim.IIP = (index >> 2) & 1;
        prim.TME = (index >> 3) & 1;
        prim.FST = (index >> 4) & 1;
        const bool colourBit = ((index >> 5) & 1) != 0;
        const bool colourUsed = colourBit || !prim.TME;
        s.curEnv.PRIM = prim;
        // Bits 34 and 35 select decal with texture alpha, where the texture replaces the vertex
        // colour completely. Without texturing the colour counts in any case, which is why
        // colourUsed also looks at TME.
        s.curEnv.CTXT[0].TEX0.U64 =
            colourBit ? 0 : (std::uint64_t{1} << 34 | std::uint64_t{1} << 35);
        s.curEnv.CTXT[0].TEX0.TW = 5;
        s.curEnv.CTXT[0].TEX0.TH = 4;
        // The registers were set directly and not through Write, so anything derived from the
        // active context has to be refreshed before the trace uses it.
        s.RefreshActiveContext();
        for (auto& x : v) {
            x.x = static_cast<std::uint16_t>(rng());
            x.y = static_cast<std::uint16_t>(rng());
            x.z = static_cast<std::uint32_t>(rng());
            x.fog = rng() & 0xFF;
            x.r = static_cast<std::uint8_t>(rng());
            x.g = static_cast<std::uint8_t>(rng());
            x.b = static_cast<std::uint8_t>(rng());
            x.a = static_cast<std::uint8_t>(rng());
            x.u = rng() & 0x3FFF;
            x.v = rng() & 0x3FFF;
            x.s = static_cast<float>(rng() % 1000) / 100.0f;
            // NaN appears in T alone and S stays finite, so the S bounds remain comparable while
            // the NaN flag is tested. Some Q values of 1e31 make S/Q almost zero without making
            // the whole pass overflow.
            x.t = rng() % 9 == 0 ? std::nanf("") : static_cast<float>(rng() % 1000) / 100.0f;
            x.q = rng() % 11 == 0 ? 1e31f : 1.0f + static_cast<float>(rng() % 100);
        }
        std::vector<std::uint16_t> idx(60);
        for (std::size_t i = 0; i < idx.size(); ++i) {
            idx[i] = static_cast<std::uint16_t>(rng() % v.size());
        }
        const std::uint32_t per = cls == 0 ? 1 : (cls == 1 || cls == 3) ? 2 : 3;
        // 60 is a multiple of one, two and three, so no index is left over in any class.
        s.vertexTrace.Update(v.data(), idx.data(), 60, 60 - 60 % per, cls);
        // The naive bounds.
        float minX = 1e30f, maxX = -1e30f, minZ = 1e30f, maxZ = -1e30f;
        int minR = 255, maxR = 0;
        float minS = 1e30f, maxS = -1e30f;
        std::uint32_t nan = 0;
        for (std::uint32_t i = 0; i + per <= 60; i += per) {
            for (std::uint32_t k = 0; k < per; ++k) {
                const GSKickVertex& x = v[idx[i + k]];
                minX = std::min(minX, x.x / 16.0f);
                maxX = std::max(maxX, x.x / 16.0f);
                // A sprite has one depth, that of its second vertex, so the first one's must not
                // enter the bounds.
                if (cls != 3 || k == 1) {
                    minZ = std::min(minZ, static_cast<float>(x.z));
                    maxZ = std::max(maxZ, static_cast<float>(x.z));
                }
                // Points use their own colour and sprites their second vertex's. Lines and
                // triangles use each vertex under Gouraud shading, and the last vertex alone under
                // flat shading.
                const bool colourHere =
                    cls == 0 || (cls == 3 ? k == 1 : (prim.IIP || k == per - 1));
                if (colourUsed && colourHere) {
                    minR = std::min<int>(minR, x.r);
                    maxR = std::max<int>(maxR, x.r);
                }
                if (prim.TME) {
                    // Both corners of a sprite are divided by the second one's Q, in line with the
                    // kick, which copies that Q to the first corner. S is scaled by 32, the
                    // texture width for TW 5.
                    const float q = cls == 3 ? v[idx[i + 1]].q : x.q;
                    const float sv = prim.FST ? x.u / 16.0f : x.s / q * 32.0f;
                    const float tv = prim.FST ? 0.0f : x.t / q;
                    if (std::isnan(tv)) {
                        nan |= 0x10;
                    }
                    minS = std::min(minS, sv);
                    maxS = std::max(maxS, sv);
                }
            }
        }
        const std::string what = "pass " + std::to_string(index);
        EXPECT_FLOAT_EQ(s.vertexTrace.minPos[0], minX) << what;
        EXPECT_FLOAT_EQ(s.vertexTrace.maxPos[0], maxX) << what;
        EXPECT_FLOAT_EQ(s.vertexTrace.minPos[2], minZ) << what;
        EXPECT_FLOAT_EQ(s.vertexTrace.maxPos[2], maxZ) << what;
        if (colourUsed) {
            EXPECT_EQ(s.vertexTrace.minColour[0], minR) << what;
            EXPECT_EQ(s.vertexTrace.maxColour[0], maxR) << what;
        } else {
            // An unused colour has to read as zero, and not keep the range of an earlier pass.
            EXPECT_EQ(s.vertexTrace.maxColour[0], 0) << what;
        }
        if (prim.TME) {
            EXPECT_FLOAT_EQ(s.vertexTrace.minTex[0], minS) << what;
            EXPECT_FLOAT_EQ(s.vertexTrace.maxTex[0], maxS) << what;
            if (!prim.FST) {
                EXPECT_EQ(s.vertexTrace.nanTex & 0x10, nan) << what;
            }
        } else {
            EXPECT_EQ(s.vertexTrace.nanTex, 0u) << what;
        }
    }
    // The 64 passes contained single huge Q values, which must not count as an overflow. Only the
    // case below, where no vertex has a usable Q, may raise the warning.
    EXPECT_FALSE(s.vertexTrace.overflowReported);
    // Every q huge: the warning comes once, not again.
    s.curEnv.PRIM.U64 = 3 | 0x10;
    s.RefreshActiveContext();
    for (auto& x : v) {
        x.q = 1e31f;
    }
    std::vector<std::uint16_t> idx(3, 0);
    s.vertexTrace.Update(v.data(), idx.data(), 1, 3, 2);
    // A second identical call: overflowReported is set by then, so the line count must remain at
    // one.
    s.vertexTrace.Update(v.data(), idx.data(), 1, 3, 2);
    EXPECT_TRUE(s.vertexTrace.overflowReported);
    EXPECT_EQ(overflowLines, 1);
    // The sink is global and would otherwise go on counting lines logged by later tests.
    logSetSink(0, nullptr);
}

// ---- Against the CPU GS ----

namespace {

// A scene's stream with its vertex writes (A+D XYZ2, XYZF2, XYZ3, XYZF3)
// re-sent as PACKED quadwords of the same registers, or as REGLIST tags of
// one register (AD: the stream as it is).
std::vector<std::uint8_t> vertexWritesAs(const std::vector<std::uint8_t>& in, Route route) {
    // Walks the stream tag by tag. Tags made purely of A+D registers are taken apart and each
    // write leaves in a tag of its own; other tags are copied with their payload. The order of the
    // writes is unchanged, so the drawing must be as well.
    if (route == Route::AD) {
        return in;
    }
    GifWriter out;
    std::size_t at = 0;
    auto q64 = [&](std::size_t byte) {
        std::uint64_t v;
        std::memcpy(&v, in.data() + byte, 8);
        return v;
    };
    while (at + 16 <= in.size()) {
        // GIF tag fields: NLOOP in bits 0 to 14, FLG in bits 58 and 59, NREG in the top four bits
        // with 0 standing for 16. The high word lists the registers, four bits each.
        const std::uint64_t lo = q64(at);
        const std::uint64_t hi = q64(at + 8);
        const auto nloop = static_cast<std::uint32_t>(lo & 0x7FFF);
        const auto flg = static_cast<std::uint32_t>((lo >> 58) & 3);
        std::uint32_t nreg = static_cast<std::uint32_t>(lo >> 60);
        nreg = nreg == 0 ? 16 : nreg;
        bool adOnly = flg == 0;
        for (std::uint32_t i = 0; i < nreg && adOnly; ++i) {
            adOnly = ((hi >> (4 * i)) & 0xF) == 0xE;
        }
        // Payload length in quadwords by format. REGLIST packs two values into a quadword and is
        // rounded up: three loops of one register take two quadwords. IMAGE data is counted
        // directly by NLOOP.
        std::size_t qwords = flg == 0   ? std::size_t{nloop} * nreg
                             : flg == 1 ? (std::size_t{nloop} * nreg + 1) / 2
                                        : nloop;
        if (!adOnly || nloop == 0) {
            // One quadword more than the payload, because the tag itself is copied along.
            out.raw(std::vector<std::uint8_t>(
                in.begin() + static_cast<std::ptrdiff_t>(at),
                in.begin() + static_cast<std::ptrdiff_t>(at + 16 * (qwords + 1))));
            at += 16 * (qwords + 1);
            continue;
        }
        at += 16;
        for (std::size_t k = 0; k < qwords; ++k, at += 16) {
            const std::uint64_t v = q64(at);
            const auto addr = static_cast<std::uint8_t>(q64(at + 8) & 0xFF);
            const std::uint64_t x = v & 0xFFFF;
            const std::uint64_t y = (v >> 16) & 0xFFFF;
            const bool vertex = addr == 0x04 || addr == 0x05 || addr == 0x0C || addr == 0x0D;
            if (vertex && route == Route::Reglist) {
                out.tag(1, gs_manual::reglist, {addr}).put64(v).put64(0);
            } else if (addr == 0x05 || addr == 0x0D) {
                // The 64-bit register keeps Y at bit 16 and Z at bit 32. PACKED XYZ moves Y to bit
                // 32 and Z to the start of the high word, and the ADC bit stays zero, so the
                // vertex still draws.
                out.tag(1, gs_manual::packed, {addr}).qword(x | y << 32, v >> 32);
            } else if (addr == 0x04 || addr == 0x0C) {
                // PACKED XYZF places Z at bit 4 and the fog at bit 36 of the high word. With Z
                // 0x123456 and fog 0xAB the high word is 0xAB001234560.
                out.tag(1, gs_manual::packed, {addr})
                    .qword(x | y << 32, ((v >> 32) & 0xFFFFFF) << 4 | (v >> 56) << 36);
            } else {
                out.tag(1, gs_manual::packed, {0xE}).ad(addr, v);
            }
        }
    }
    return out.bytes;
}

// Relative comparison, as the two engines may round S, T and Q differently. Exact equality is
// tested first so that two zeros match, and two NaNs count as equal.
bool near(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b)) ||
           std::fabs(a - b) <= 1e-3f * std::max(std::fabs(a), std::fabs(b));
}

} // namespace

TEST(OrvexGsStateCpuGs, SceneVertexWritesByEveryRouteGiveTheCpuGsPrimitives) {
    std::size_t matched = 0;
    std::size_t theirsTotal = 0;
    for (const raster_scenes::Scene& scene : raster_scenes::scenes()) {
        // The attributes come from PRIM and the vertex registers start
        // alike in both engines.
        GifWriter start;
        start.tag(5, gs_manual::packed, {0xE});
        start.ad(0x1A, 1).ad(0x01, 0x3F80000080808080ull).ad(0x02, 0).ad(0x03, 0).ad(0x0A, 0);
        std::vector<std::uint8_t> stream = start.bytes;
        const std::vector<std::uint8_t> scenePart = raster_scenes::drawStream(scene);
        stream.insert(stream.end(), scenePart.begin(), scenePart.end());
        gs_test::Recorded log;
        {
            veskar2::GsFrontend cpu;
            std::vector<std::uint8_t> vram(veskar2::gs::localMemoryBytes);
            std::uint64_t priv[20] = {};
            cpu.initialize(vram.data(), veskar2::gs::localMemoryBytes, priv);
            cpu.setBackend(std::make_unique<gs_test::RecordingBackend>(log));
            // The log is emptied once the backend is in place, so that it holds only what the
            // stream itself causes. It is declared outside the block because the draws are still
            // read after the front end has gone.
            log = gs_test::Recorded{};
            cpu.processGifPacket(stream.data(), static_cast<std::uint32_t>(stream.size()));
        }
        std::vector<RecordedGSDraw> packedDraws;
        for (Route route : {Route::Packed, Route::AD, Route::Reglist}) {
            SCOPED_TRACE(static_cast<int>(route));
            StateUnderTest gs(1);
            send(*gs, vertexWritesAs(stream, route));
            gs->Flush(GSFlushReset);

            // The three routes give the same queue, indices and flushes.
            if (route == Route::Packed) {
                // This relies on Packed being the first route in the list: the others are compared
                // with the draws stored here.
                packedDraws = gs->draws;
            } else {
                ASSERT_EQ(gs->draws.size(), packedDraws.size()) << scene.name;
                for (std::size_t i = 0; i < packedDraws.size(); ++i) {
                    const RecordedGSDraw& a = gs->draws[i];
                    const RecordedGSDraw& b = packedDraws[i];
                    EXPECT_EQ(a.indices, b.indices) << scene.name << " draw " << i;
                    EXPECT_EQ(a.flushReason, b.flushReason) << scene.name << " draw " << i;
                    EXPECT_EQ(std::memcmp(a.drawRect, b.drawRect, sizeof(a.drawRect)), 0)
                        << scene.name << " draw " << i;
                    ASSERT_EQ(a.vertices.size(), b.vertices.size()) << scene.name << " draw " << i;
                    EXPECT_EQ(std::memcmp(a.vertices.data(), b.vertices.data(),
                                          a.vertices.size() * sizeof(GSKickVertex)),
                              0)
                        << scene.name << " draw " << i;
                }
            }

            // Ours, primitive by primitive, must be the CPU GS's in order; the
            // ones we leave out are the ones the kick culls.
            std::size_t j = 0;
            const auto& theirs = log.draws;
            if (route == Route::Packed) {
                theirsTotal += theirs.size();
            }
            for (const RecordedGSDraw& d : gs->draws) {
                const std::size_t per = d.primClass == 0                         ? 1
                                        : (d.primClass == 1 || d.primClass == 3) ? 2
                                                                                 : 3;
                for (std::size_t i = 0; i + per <= d.indices.size(); i += per) {
                    bool found = false;
                    while (j < theirs.size() && !found) {
                        const veskar2::GSRasterPrim& p = theirs[j++];
                        if (p.vertexCount != per) {
                            continue;
                        }
                        // Position and vertex count identify a primitive. Once they agree exactly,
                        // the remaining attributes are checked as expectations, so a wrong colour
                        // is reported as such and not as a missing primitive.
                        bool same = true;
                        for (std::size_t k = 0; k < per && same; ++k) {
                            const GSKickVertex& a = d.at(i + k);
                            const veskar2::GSRasterVertex& b = p.vertices[k];
                            same = a.x / 16.0f == b.x && a.y / 16.0f == b.y;
                        }
                        if (!same) {
                            continue;
                        }
                        found = true;
                        for (std::size_t k = 0; k < per; ++k) {
                            const GSKickVertex& a = d.at(i + k);
                            const veskar2::GSRasterVertex& b = p.vertices[k];
                            EXPECT_EQ(a.r, b.r) << scene.name;
                            EXPECT_EQ(a.g, b.g) << scene.name;
                            EXPECT_EQ(a.b, b.b) << scene.name;
                            EXPECT_EQ(a.a, b.a) << scene.name;
                            EXPECT_EQ(a.u, b.u) << scene.name;
                            EXPECT_EQ(a.v, b.v) << scene.name;
                            EXPECT_EQ(a.fog, b.f) << scene.name;
                            EXPECT_TRUE(near(a.s, b.s)) << scene.name << " s " << a.s << " " << b.s;
                            EXPECT_TRUE(near(a.t, b.t)) << scene.name << " t " << a.t << " " << b.t;
                            // The first corner of an STQ sprite takes the second's Q.
                            if (!(d.primClass == 3 && k == 0)) {
                                EXPECT_TRUE(near(a.q, b.q))
                                    << scene.name << " q " << a.q << " " << b.q;
                            }
                        }
                    }
                    EXPECT_TRUE(found) << scene.name << " primitive " << i / per << " of a draw";
                    if (route == Route::Packed) {
                        ++matched;
                    }
                }
            }
            if (HasFailure()) {
                return;
            }
        }
    }
    // Nearly everything the scenes draw lies inside their scissor.
    EXPECT_GT(matched, theirsTotal * 3 / 4);
}

// ---- Buffered draws ----

namespace {

// Rectangles (two triangles each) under a few textures, in a random order,
// overlapping and apart; each with a depth above all before it.
std::vector<std::uint8_t> interleavedRectangles(std::mt19937& rng, int count) {
    // The register setup is a depth-tested, blended, textured triangle list. Textures differ only
    // in their base address, 0x1000, 0x1400 or 0x1800, which paint later uses as a colour.
    GifWriter g;
    g.tag(8, gs_manual::packed, {0xE});
    g.ad(0x1A, 1);
    g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
    g.ad(0x40, kScissor64);
    g.ad(0x4C, std::uint64_t{1} << 16);
    g.ad(0x47, std::uint64_t{1} << 16 | std::uint64_t{2} << 17); // ZTE, GEQUAL
    g.ad(0x42, 0x44);
    g.ad(0x01, 0x40000000ull);
    g.ad(0x00, 3 | 0x10 | 0x40);
    std::uint32_t tex = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t next = rng() % 3;
        // The first rectangle writes TEX0 even if the random choice equals the initial 0, as no
        // texture has been set by then.
        if (next != tex || i == 0) {
            tex = next;
            g.tag(1, gs_manual::packed, {0xE});
            g.ad(0x06, (0x1000 + 0x400 * tex) | std::uint64_t{1} << 34);
        }
        // The largest start is 47 and the largest size 15, so a rectangle ends at 62 at most and
        // lies fully within the 64 × 64 scissor. None is lost to culling, and triangle counts can
        // be compared.
        const int x = static_cast<int>(rng() % 48);
        const int y = static_cast<int>(rng() % 48);
        const int w = 2 + static_cast<int>(rng() % 14);
        const int h = 2 + static_cast<int>(rng() % 14);
        // Depth rises with the stream order, so a later rectangle wins under GEQUAL wherever two
        // overlap. Buffered draws may come out in another order and must still paint the same
        // picture.
        const auto z = static_cast<std::uint32_t>(100 + i);
        auto at = [&](int px, int py) {
            g.xyz2(static_cast<std::uint16_t>(kOfx + 16 * px),
                   static_cast<std::uint16_t>(kOfy + 16 * py), z);
        };
        g.tag(6, gs_manual::packed, {0x5});
        at(x, y);
        at(x + w, y);
        at(x, y + h);
        at(x + w, y);
        at(x + w, y + h);
        at(x, y + h);
    }
    return g.bytes;
}

// Each draw's triangles painted flat in their boxes with the draw's
// texture as colour, under the depth test the stream asks for.
std::vector<std::uint32_t> paint(const std::vector<RecordedGSDraw>& draws) {
    std::vector<std::uint32_t> colour(64 * 64, 0);
    std::vector<std::uint32_t> depth(64 * 64, 0);
    for (const RecordedGSDraw& d : draws) {
        const auto c = static_cast<std::uint32_t>(d.env.CTXT[d.context].TEX0.TBP0);
        for (std::size_t i = 0; i + 3 <= d.indices.size(); i += 3) {
            int x0 = 64, y0 = 64, x1 = 0, y1 = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                // Back from raw coordinates to pixels. Both triangles of a rectangle have the
                // rectangle itself as bounding box, so filling the box paints the right area
                // without a rasteriser.
                const int px = (static_cast<int>(d.at(i + k).x) - static_cast<int>(kOfx)) / 16;
                const int py = (static_cast<int>(d.at(i + k).y) - static_cast<int>(kOfy)) / 16;
                x0 = std::min(x0, px);
                y0 = std::min(y0, py);
                x1 = std::max(x1, px);
                y1 = std::max(y1, py);
            }
            // One depth will do for the triangle, since the stream gives all corners of a
            // rectangle the same z.
            const std::uint32_t z = d.at(i).z;
            for (int y = y0; y < std::min(y1, 64); ++y) {
                for (int x = x0; x < std::min(x1, 64); ++x) {
                    if (z >= depth[static_cast<std::size_t>(y * 64 + x)]) {
                        depth[static_cast<std::size_t>(y * 64 + x)] = z;
                        colour[static_cast<std::size_t>(y * 64 + x)] = c;
                    }
                }
            }
        }
    }
    return colour;
}

} // namespace

TEST(OrvexGsStateFlush, BufferedAndUnbufferedDrawsPaintTheSamePicture) {
    std::mt19937 rng(99);
    int buffered = 0;
    for (int round = 0; round < 40; ++round) {
        const std::uint32_t seed = static_cast<std::uint32_t>(rng());
        std::vector<RecordedGSDraw> plain;
        {
            // The same seed builds the same stream for both runs. The block ends the first state,
            // and restores the configuration, before the second one is made.
            std::mt19937 r(seed);
            StateUnderTest gs(2, false);
            send(*gs, interleavedRectangles(r, 30));
            gs->Flush(GSFlushReset);
            plain = gs->draws;
        }
        std::mt19937 r(seed);
        StateUnderTest gs(2, true);
        const auto bytes = interleavedRectangles(r, 30);
        // Piece by piece, watching the slots.
        int most = 0;
        // Seven quadwords at a time, which also cuts tags in the middle. After each piece the
        // number of open slots is sampled, as it could not be seen any more after the final flush.
        for (std::size_t at = 0; at < bytes.size(); at += 16 * 7) {
            const std::size_t n = std::min<std::size_t>(bytes.size() - at, 16 * 7);
            send(*gs,
                 std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
            most = std::max(most, gs->slotCount);
        }
        gs->Flush(GSFlushReset);
        EXPECT_LE(most, 3);
        // Counts the rounds in which more than one slot was open. The check after the loop asks
        // for over ten of the forty; otherwise the comparison would pass without any buffering
        // having happened.
        buffered += most > 1 ? 1 : 0;
        std::size_t plainTriangles = 0, bufferedTriangles = 0;
        for (const auto& d : plain) {
            plainTriangles += d.indices.size() / 3;
        }
        for (const auto& d : gs->draws) {
            bufferedTriangles += d.indices.size() / 3;
        }
        // Equal triangle counts rule out a triangle lost or drawn twice beneath another one, which
        // the picture alone would not show. Buffering exists to merge draws, so it may not produce
        // more of them.
        EXPECT_EQ(plainTriangles, bufferedTriangles) << round;
        EXPECT_EQ(paint(plain), paint(gs->draws)) << round;
        EXPECT_LE(gs->draws.size(), plain.size()) << round;
    }
    EXPECT_GT(buffered, 10);
}

TEST(OrvexGsStateRegisters, Tex0WithALoadGivesTheCpuGsClut) {
    StateUnderTest gs(2);
    RecordingGSRenderer& s = *gs;
    // Palettes in local memory through the format's own image write: a
    // 16 × 16 32-bit one at block 300 and a 256 × 1 16-bit row at block 400.
    std::mt19937 rng(3);
    auto upload = [&](std::uint32_t dbp, std::uint32_t dbw, std::uint32_t psm, int w, int h,
                      int bpp) {
        // Size in bytes from the bits per pixel: 1024 for the 16 × 16 32-bit palette and 512 for
        // the row of 256 16-bit entries.
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * bpp / 8));
        for (auto& b : px) {
            b = static_cast<std::uint8_t>(rng());
        }
        GIFRegBITBLTBUF blt;
        blt.DBP = dbp;
        blt.DBW = dbw;
        blt.DPSM = psm;
        GIFRegTRXPOS pos;
        GIFRegTRXREG reg;
        reg.RRW = static_cast<std::uint32_t>(w);
        reg.RRH = static_cast<std::uint32_t>(h);
        int tx = 0, ty = 0;
        GSPsmTable[psm].WriteImage(s.mem, tx, ty, px.data(), static_cast<int>(px.size()), blt, pos,
                                   reg);
    };
    upload(300, 1, PSMCT32, 16, 16, 32);
    upload(400, 4, PSMCT16, 256, 1, 16);
    // Copied after both uploads, so the two engines load their palettes from identical memory.
    std::vector<std::uint8_t> vram(s.mem.data(), s.mem.data() + GSLocalMemory::kMemorySize);
    veskar2::GSCpuBackend cpu;
    cpu.initialize(vram.data(), GSLocalMemory::kMemorySize);
    struct Case {
        std::uint32_t psm, cbp, cpsm, csm, csa;
        std::uint64_t texclut;
    };
    // Two cases read the 32-bit palette, one of them 4-bit with CSA 5 and so placed further into
    // the buffer. The other two read the CSM2 row, the last with COU 3, starting at entry 48.
    for (const Case c : {Case{PSMT8, 300, 0, 0, 0, 0}, Case{PSMT4, 300, 0, 0, 5, 0},
                         Case{PSMT8, 400, 2, 1, 0, 4}, Case{PSMT4, 400, 2, 1, 0, 4 | 3 << 6}}) {
        // TEXCLUT has to be written before TEX0, because the TEX0 write triggers the load and a
        // CSM2 load takes its position from TEXCLUT.
        s.Write(0x1C, c.texclut);
        GIFRegTEX0 t;
        t.PSM = c.psm;
        t.TW = 6;
        t.TH = 6;
        t.CBP = c.cbp;
        t.CPSM = c.cpsm;
        t.CSM = c.csm;
        t.CSA = c.csa;
        t.CLD = 1;
        s.Write(0x06, t.U64);
        const GIFRegTEXCLUT tc(c.texclut);
        veskar2::TexClut cc;
        cc.cbw = static_cast<std::uint8_t>(tc.CBW);
        cc.cou = static_cast<std::uint8_t>(tc.COU);
        cc.cov = static_cast<std::uint16_t>(tc.COV);
        veskar2::TextureState ts;
        ts.psm = static_cast<std::uint8_t>(c.psm);
        ts.tw = 6;
        ts.th = 6;
        ts.cbp = c.cbp;
        ts.cpsm = static_cast<std::uint8_t>(c.cpsm);
        ts.csm = static_cast<std::uint8_t>(c.csm);
        ts.csa = static_cast<std::uint8_t>(c.csa);
        ts.cld = 1;
        cpu.textureState(ts, cc);
        // The whole buffer is compared, 512 entries of 16 bits. Neither engine is reset between
        // the cases, so entries that a smaller load leaves alone must match as well.
        EXPECT_EQ(std::memcmp(s.mem.clut().Buffer(), cpu.clut().data(), 512 * 2), 0)
            << "psm " << c.psm << " csm " << c.csm;
        const std::uint16_t* b = s.mem.clut().Buffer();
        // Rules out agreement between two buffers that were never filled.
        EXPECT_TRUE(std::any_of(b, b + 512, [](std::uint16_t h) { return h != 0; }));
    }
}

TEST(OrvexGsStateFlush, AnUnmatchedSeventhLevelIsReportedOncePerCheck) {
    static int lodLines = 0;
    lodLines = 0;
    logSetSink(1, [](int, int, std::string_view text) {
        if (text.find("Invalid guest lod setting") != std::string_view::npos) {
            ++lodLines;
        }
    });
    {
        // The state lives in an inner block so that it is gone before the sink is removed, and
        // lines it logs up to its end are still counted.
        StateUnderTest gs(1);
        GifWriter g;
        g.tag(8, gs_manual::packed, {0xE});
        g.ad(0x1A, 1);
        g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
        g.ad(0x40, kScissor64);
        g.ad(0x4C, 10 | std::uint64_t{1} << 16); // FRAME: FBP 10
        g.ad(0x4E, 20);                          // ZBUF: ZBP 20
        // MXL 7 asks for a seventh mip level, and an MMIN of 2 selects mipmapped minification,
        // without which the levels would not matter.
        g.ad(0x14, 7 << 2 | 2 << 6);             // TEX1: MXL 7, MMIN 2
        g.ad(0x06, 100 | std::uint64_t{6} << 26 | std::uint64_t{6} << 30);
        g.ad(0x00, 6 | 0x10 | 0x100);
        g.tag(6, gs_manual::packed, {0x5});
        // Six vertices give three sprites of 4 × 4 pixels, side by side with a gap between them.
        for (int i = 0; i < 6; ++i) {
            g.xyz2(static_cast<std::uint16_t>(kOfx + 64 * i),
                   static_cast<std::uint16_t>(kOfy + 64 * (i & 1)), 0);
        }
        send(*gs, g.bytes);
    }
    logSetSink(0, nullptr);
    // The second and third sprites are checked; the first starts the draw.
    EXPECT_EQ(lodLines, 2);
}

// ---- The register forms' own rules ----

namespace {

// One point drawn by a vertex register written by A+D and by REGLIST, after
// ZBUF_1 of `zpsm`; the first drawn vertex of each.
std::vector<GSKickVertex> pointByRegisterForms(int set, std::uint32_t zpsm, std::uint8_t reg,
                                               std::uint64_t zAndFog) {
    // The result has an entry for each form that drew exactly one point. The caller's check for
    // two entries therefore also catches a form that drew nothing or too much.
    std::vector<GSKickVertex> out;
    const std::uint64_t value = (kOfx + 160) | std::uint64_t{kOfy + 160} << 16 | zAndFog;
    for (int reglist = 0; reglist < 2; ++reglist) {
        StateUnderTest gs(set);
        send(*gs, setupPacket(0, kScissor64));
        GifWriter g;
        g.tag(1, gs_manual::packed, {0xE});
        g.ad(0x4E, std::uint64_t{zpsm} << 24);
        if (reglist) {
            // A single 64-bit value fills half a quadword, so a zero follows as padding.
            g.tag(1, gs_manual::reglist, {reg}).put64(value).put64(0);
        } else {
            g.tag(1, gs_manual::packed, {0xE}).ad(reg, value);
        }
        send(*gs, g.bytes);
        gs->Flush(GSFlushReset);
        if (gs->draws.size() == 1 && gs->draws[0].indices.size() == 1) {
            out.push_back(gs->draws[0].at(0));
        }
    }
    return out;
}

} // namespace

TEST(OrvexGsStateKick, RegisterFormsDecodeDepthAndFogAndFoldDepth) {
    struct Case {
        int set;
        bool fine;
        std::uint8_t squeeze;
        std::uint32_t zpsm;
        std::uint8_t reg;
        std::uint64_t zAndFog;
        std::uint32_t z;
        std::uint32_t fog;
    };
    constexpr std::uint32_t Z32 = 0x30, Z24 = 0x31, Z16 = 0x32;
    const std::uint64_t z32 = std::uint64_t{0x12345678} << 32;
    // XYZF2: a 24-bit Z and the fog byte above it.
    const std::uint64_t zf = std::uint64_t{0x123456} << 32 | std::uint64_t{0xAB} << 56;
    // Mode 1 turns 0x12345678 into 0x00123478: the upper half moves down a byte over the third and
    // the lowest stays. Mode 2 drops the top byte, and mode 3 changes nothing. Fine depth
    // multiplies by 16 and saturates: 0x0FFFFFFF gives 0xFFFFFFF0, but 0x10000000 would overflow
    // and gives 0xFFFFFFFF.
    const Case cases[] = {
        {2, false, 0, Z32, 0x05, z32, 0x12345678, 0},
        {2, false, 0, Z32, 0x04, zf, 0x123456, 0xAB},
        {2, false, 1, Z32, 0x05, z32, 0x00123478, 0},
        {2, false, 2, Z32, 0x05, z32, 0x00345678, 0},
        {2, false, 3, Z32, 0x05, z32, 0x12345678, 0},
        {2, false, 1, Z16, 0x05, z32, 0x12345678, 0},
        {2, false, 2, Z24, 0x05, z32, 0x00345678, 0}, // Z24 words are 32 bits
        {1, false, 1, Z32, 0x05, z32, 0x12345678, 0}, // the software renderer keeps all 32
        {2, true, 0, Z32, 0x05, std::uint64_t{0x10000000} << 32, 0xFFFFFFFF, 0},
        {2, true, 0, Z32, 0x05, std::uint64_t{0x0FFFFFFF} << 32, 0xFFFFFFF0, 0},
        {2, true, 0, Z32, 0x04, zf, 0x1234560, 0xAB},
        // The fold comes after the fine depth.
        {2, true, 2, Z32, 0x05, std::uint64_t{0x01234567} << 32, 0x00345670, 0},
    };
    for (const Case& c : cases) {
        const std::string what = "set " + std::to_string(c.set) + " fine " +
                                 std::to_string(c.fine) + " mode " + std::to_string(c.squeeze) +
                                 " zpsm " + std::to_string(c.zpsm) + " reg " +
                                 std::to_string(c.reg);
        if (c.fine) {
            setenv("VX_GS_FINE_DEPTH", "1", 1);
        }
        // The reset comes after the environment has been changed, here and again at the end of the
        // case, so that the next state sees the new setting and not a remembered one.
        GSFineDepthResetForTest();
        const std::uint8_t keep = GSConfig.DepthSqueezeMode;
        // Set outside StateUnderTest, which copies the configuration with this mode in it and puts
        // that same copy back. The old mode therefore has to be restored here.
        GSConfig.DepthSqueezeMode = c.squeeze;
        const auto got = pointByRegisterForms(c.set, c.zpsm, c.reg, c.zAndFog);
        GSConfig.DepthSqueezeMode = keep;
        unsetenv("VX_GS_FINE_DEPTH");
        GSFineDepthResetForTest();
        ASSERT_EQ(got.size(), 2u) << what;
        for (const GSKickVertex& v : got) {
            EXPECT_EQ(v.x, kOfx + 160) << what;
            EXPECT_EQ(v.y, kOfy + 160) << what;
            EXPECT_EQ(v.z, c.z) << what;
            if (c.reg == 0x04) {
                EXPECT_EQ(v.fog, c.fog) << what;
            }
        }
    }
}

TEST(OrvexGsStateFlush, CheckLevelAndSwitchChooseTheRegisterFormsCheck) {
    struct Case {
        GSRendererType renderer;
        std::uint8_t level;
        bool software;
        bool point; // the point's check runs
        bool sprite;
    };
    // At level 0 the renderer and the software switch decide: both checks with the switch on under
    // the software renderer, and points alone in the other two combinations. Level 1 checks
    // sprites alone and level 2 both, whatever the renderer.
    const Case cases[] = {
        {GSRendererType::SW, 0, true, true, true},    {GSRendererType::SW, 0, false, true, false},
        {GSRendererType::Null, 0, true, true, false}, {GSRendererType::Null, 1, true, false, true},
        {GSRendererType::Null, 2, false, true, true},
    };
    const GSConfigOptions keep = GSConfig;
    for (const Case& c : cases) {
        for (int prim : {0, 6}) {
            // Each run starts from the original configuration, so settings from the previous case
            // cannot leak into it. The renderer is then built directly, since StateUnderTest
            // offers no way to choose the flush level.
            GSConfig = keep;
            GSConfig.renderer = c.renderer;
            GSConfig.OverlapFlushLevel = c.level;
            GSConfig.OverlapFlushSoftware = c.software;
            auto gs = std::make_unique<RecordingGSRenderer>();
            GifWriter g;
            g.tag(6, gs_manual::packed, {0xE});
            g.ad(0x1A, 1);
            g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
            g.ad(0x40, 255 << 16 | std::uint64_t{63} << 48);
            g.ad(0x4C, std::uint64_t{4} << 16); // FRAME: FBP 0, 256 wide
            g.ad(0x00, static_cast<std::uint64_t>(prim) | 0x10 | 0x100);
            // TEX0_1: the frame itself, same width, 256 × 64.
            g.ad(0x06, std::uint64_t{4} << 14 | std::uint64_t{8} << 26 | std::uint64_t{6} << 30);
            const int n = prim == 0 ? 1 : 2;
            // A vertex takes two A+D writes, UV and XYZ2, so three primitives of n vertices make
            // 6n loops.
            g.tag(static_cast<std::uint32_t>(6 * n), gs_manual::packed, {0xE});
            for (int k = 0; k < 3; ++k) {
                for (int i = 0; i < n; ++i) {
                    // Primitive k draws page k + 1 and reads page k.
                    const int off = prim == 0 ? 8 : 16 * i;
                    const int ty = prim == 0 ? 8 : 16 * i;
                    // In the 64-bit UV register V sits at bit 16, not at bit 32 as in the PACKED
                    // form.
                    g.ad(0x03, std::uint64_t(16 * (64 * k + off)) | std::uint64_t(16 * ty) << 16);
                    g.ad(0x05, std::uint64_t(kOfx + 16 * (64 * (k + 1) + off)) |
                                   std::uint64_t(kOfy + 16 * ty) << 16);
                }
            }
            send(*gs, g.bytes);
            gs->Flush(GSFlushReset);
            bool auto4096 = false;
            for (const auto& d : gs->draws) {
                auto4096 = auto4096 || d.flushReason == GSFlushAutoFlush;
            }
            EXPECT_EQ(auto4096, prim == 0 ? c.point : c.sprite)
                << "renderer " << static_cast<int>(c.renderer) << " level " << int{c.level}
                << " software " << c.software << " prim " << prim;
            // Destroyed while its own settings still hold, before the next pass overwrites the
            // configuration.
            gs.reset();
        }
    }
    GSConfig = keep;
}

TEST(OrvexGsStateFlush, UnrepresentableTexelCoordinatesCountAsTheTextureEdge) {
    // A point drawn at (0, 8) of the frame, then a point on page 1 reading
    // the frame through S/Q; S/Q past any integer must still be checked.
    struct Case {
        float s, t, q;
        std::uint64_t clamp; // CLAMP_1
        bool flushes;
    };
    // WMS region clamp to 0..255.
    const std::uint64_t kRegion = 2 | std::uint64_t{255} << 14;
    const float inf = INFINITY;
    const float nan = std::nanf("");
    // S is scaled by the width of 256 and T by the height of 64: 0.125 reads row 8, where the
    // first point lies, 0.001 reads column 0 and 0.5 column 128. In the last case texel (0, 0)
    // shares a page with the drawn point (0, 8), yet no flush is expected.
    const Case cases[] = {
        {0.001f, 0.125f, 1.0f, 0, true}, // the plain case: reads (0, 8)
        {0.5f, 0.125f, 1.0f, 0, false},  // reads page 2
        {nan, 0.125f, 1.0f, 0, true},
        {nan, 0.125f, 1.0f, kRegion, true},
        // The most negative: below the region, as any S/Q below 0.
        {-inf, 0.125f, 1.0f, kRegion, false},
        {-1.0f, 0.125f, 0.0f, kRegion, false},
        {inf, 0.125f, 1.0f, kRegion, false}, // at most the width: 255
        {1.0f, 0.125f, 0.0f, kRegion, false},
        {nan, nan, nan, 0, false}, // reads (0, 0)
    };
    for (const Case& c : cases) {
        StateUnderTest gs(1);
        GifWriter g;
        g.tag(7, gs_manual::packed, {0xE});
        g.ad(0x1A, 1);
        g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
        g.ad(0x40, 255 << 16 | std::uint64_t{63} << 48);
        g.ad(0x4C, std::uint64_t{4} << 16); // FRAME: FBP 0, 256 wide
        g.ad(0x00, 0x10);                   // points, textured, S/T/Q
        g.ad(0x06, std::uint64_t{4} << 14 | std::uint64_t{8} << 26 | std::uint64_t{6} << 30);
        g.ad(0x08, c.clamp);
        // Carries the exact bit pattern, so NaN and infinity reach the register unchanged.
        auto bits = [](float f) {
            std::uint32_t b;
            std::memcpy(&b, &f, 4);
            return std::uint64_t{b};
        };
        g.tag(6, gs_manual::packed, {0xE});
        // The first reads page 3, so the second's read is never the page
        // the draw already reads.
        g.ad(0x02, bits(0.9f) | bits(0.125f) << 32);
        g.ad(0x01, 0x80808080 | bits(1.0f) << 32);
        g.ad(0x05, kOfx | std::uint64_t{kOfy + 16 * 8} << 16);
        // ST and RGBAQ with its Q come before XYZ2, because the vertex takes over whatever the
        // registers hold when it is kicked. Column 72 places this second point on page 1, away
        // from the first.
        g.ad(0x02, bits(c.s) | bits(c.t) << 32);
        g.ad(0x01, 0x80808080 | bits(c.q) << 32);
        g.ad(0x05, (kOfx + 16 * 72) | std::uint64_t{kOfy + 16 * 8} << 16);
        send(*gs, g.bytes);
        gs->Flush(GSFlushReset);
        bool auto4096 = false;
        for (const auto& d : gs->draws) {
            auto4096 = auto4096 || d.flushReason == GSFlushAutoFlush;
        }
        EXPECT_EQ(auto4096, c.flushes) << "s " << c.s << " q " << c.q << " clamp " << c.clamp;
    }
}
