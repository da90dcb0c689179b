// The vertex-kick handlers: one instance per register form, PRIM type and
// handler set, so the per-vertex path never asks which primitive it builds.
// Also the draw-buffering decisions; the auto-flush check they call is in
// GSStateAutoFlush.cpp.

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#include "GSStateInternal.h"
#include "GSStateKickShared.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace gs_detail;

namespace {

// The per-vertex steps are small: calls between them would cost more than
// the steps themselves.
#define VX_GS_KICK_INLINE inline __attribute__((always_inline))

// Box (x0, y0, x1, y1) clamped into `r`, x into r[0]..r[2], y into r[1]..r[3].
VX_GS_KICK_INLINE bool clampedEmpty(const std::int32_t b[4], const std::int32_t r[4]) {
    // A box wholly outside `r` collapses onto one edge, so the test sees no width: x from 100 to
    // 120 against 0 to 50 clamps to 50 and 50. A box with equal edges is empty too, which is why
    // the callers pass far edges one past the last position.
    const std::int32_t x0 = clampTo(b[0], r[0], r[2]);
    const std::int32_t y0 = clampTo(b[1], r[1], r[3]);
    const std::int32_t x1 = clampTo(b[2], r[0], r[2]);
    const std::int32_t y1 = clampTo(b[3], r[1], r[3]);
    return !(x1 > x0 && y1 > y0);
}

// Scales a Z by 16 and saturates. The product is formed in 64 bits so that overflow is seen rather
// than wrapped: 0x0FFFFFFF gives 0xFFFFFFF0, while 0x10000000 gives 0xFFFFFFFF.
inline std::uint32_t fineXYZ(std::uint32_t z) {
    const std::uint64_t w = std::uint64_t{z} * 16;
    return w > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w);
}

// X is the low half of the first word and Y the low half of the second; the shift pushes out
// whatever lies above Y. The result is the one-word X and Y layout that setPosition and setBack
// store.
VX_GS_KICK_INLINE std::uint32_t packedXY(const std::uint8_t* qw) {
    return (load32(qw) & 0xFFFF) | load32(qw + 4) << 16;
}

VX_GS_KICK_INLINE void decodeXYZ(GSState& s, const std::uint8_t* qw) {
    const std::uint32_t z = load32(qw + 8);
    setPosition(s, packedXY(qw), GSFineDepthEnabled() ? fineXYZ(z) : z);
}

// Z lies four bits up in its word. With fine depth those four low bits are kept as extra
// precision, which puts the value on the same times-16 scale as fineXYZ: a word of 0x128 decodes
// to 0x12, or to 0x128 when fine. Fog is replaced as well, so the back half is rewritten with its
// old U and V word.
VX_GS_KICK_INLINE void decodeXYZF(GSState& s, const std::uint8_t* qw) {
    const std::uint32_t w2 = load32(qw + 8);
    const std::uint32_t z = GSFineDepthEnabled() ? (w2 & 0x0FFFFFFFu) : ((w2 >> 4) & 0xFFFFFFu);
    const __m128i back = _mm_load_si128(vertexHalf(s, 1));
    setBack(s, packedXY(qw), z, lane(back, 2), (load32(qw + 12) >> 4) & 0xFF);
}

// A hardware renderer with a 32-bit depth buffer may keep only 24 bits of
// depth; the mode chooses which.
VX_GS_KICK_INLINE std::uint32_t squeezedZ(std::uint32_t z, std::uint8_t mode) {
    // Mode 1 keeps the top 16 bits and the low 8, dropping bits 8 to 15: 0x12345678 becomes
    // 0x00123478. Mode 2 drops the top byte instead and gives 0x00345678.
    if (mode == 1) {
        return ((z >> 8) & 0x00FFFF00u) | (z & 0xFFu);
    }
    if (mode == 2) {
        return z & 0x00FFFFFFu;
    }
    return z;
}

// Works in place on the decoded vertex, so it has to run after the decode and before append copies
// the vertex into the queue. Depth formats other than 32-bit ones pass through unchanged.
VX_GS_KICK_INLINE void squeezeDepth(GSState& s) {
    const std::uint8_t mode = GSConfig.DepthSqueezeMode;
    if (mode == 0 || !GSUsesHardwareRenderer()) {
        return;
    }
    const auto zpsm = static_cast<std::uint32_t>((s.activeContext->ZBUF.U64 >> 24) & 0x3F);
    if (GSPsmTable[zpsm].bitsPerPixel == 32) {
        s.kickVertex.z = squeezedZ(s.kickVertex.z, mode);
    }
}

// The 64-bit register forms: X and Y in the low word, then a 32-bit Z, or a
// 24-bit Z and the fog byte.
VX_GS_KICK_INLINE void decodeXYZReg(GSState& s, std::uint64_t v) {
    const auto z = static_cast<std::uint32_t>(v >> 32);
    setPosition(s, static_cast<std::uint32_t>(v), GSFineDepthEnabled() ? fineXYZ(z) : z);
}

// The Z has 24 bits here, so fineXYZ cannot saturate; its largest result is 0x0FFFFFF0. As in
// decodeXYZF, the fog changes and the U and V word is carried over.
VX_GS_KICK_INLINE void decodeXYZFReg(GSState& s, std::uint64_t v) {
    const auto z = static_cast<std::uint32_t>(v >> 32) & 0xFFFFFFu;
    const __m128i back = _mm_load_si128(vertexHalf(s, 1));
    setBack(s, static_cast<std::uint32_t>(v), GSFineDepthEnabled() ? fineXYZ(z) : z, lane(back, 2),
            static_cast<std::uint32_t>(v >> 56));
}

// The check before a vertex: a vertex that draws nothing checks only what
// changes where it lands.
VX_GS_KICK_INLINE void contextCheck(GSState& s, bool adc) {
    // curEnv holds the registers as they stand now and drawEnv those the queued primitives were
    // started with. A vertex that does not draw still enters the queue and the ring, so a new
    // primitive class or a changed offset matters even for it; other changes can wait for a vertex
    // that draws.
    if (!adc) {
        s.FlushIfContextChanged();
    } else if (GSPrimClassFromPrim(static_cast<std::uint32_t>(s.drawEnv.PRIM.PRIM)) !=
                   GSPrimClassFromPrim(static_cast<std::uint32_t>(s.curEnv.PRIM.PRIM)) ||
               (s.dirtyRegs & GSDirtyXYOFFSET) != 0) {
        s.FlushIfContextChanged();
    }
}

// Builds primitives of type P from single vertices. append queues a vertex; once enough are
// present, cull decides whether the primitive is indexed or handed to reject. In the queue, head
// is the first vertex of the primitive being built, tail the next free place, and next the place
// just past the last vertex that an index refers to. Set 1 adds the auto-flush check. Type 7 has
// no instance, as its callers use discard instead.
template <int P, int Set> struct Kick {
    using T = PrimTraits<P>;

    // A queue that reached its limit with no index to flush keeps only what
    // the next primitive needs, at its start.
    static void countCheck(GSState& s) {
        GSVertexQueue& q = *s.curQueue;
        if (q.tail < T::limit) {
            return;
        }
        // Pending indices refer to vertices by position, so the queue may be compacted only when
        // there are none.
        if (s.curIndexList->count != 0) {
            s.Flush(GSFlushVertexCount);
            return;
        }
        // A fan needs its centre and its newest vertex. With head 0 and tail 100, vertex 99 moves
        // to place 1 and tail becomes 2. If the centre is all there is, it alone is kept.
        if constexpr (T::fan) {
            const std::uint32_t h = q.head;
            const std::uint32_t t = q.tail;
            q.vertices[0] = q.vertices[h];
            std::uint32_t m = 1;
            if (t - 1 > h) {
                q.vertices[1] = q.vertices[t - 1];
                m = 2;
            }
            q.head = 0;
            q.tail = m;
            q.next = 0;
        } else {
            // Source and destination can overlap, hence memmove. With head 10 and tail 12, the two
            // live vertices move to places 0 and 1.
            const std::uint32_t m = q.tail - q.head;
            std::memmove(q.vertices, q.vertices + q.head, std::size_t{m} * sizeof(GSKickVertex));
            q.head = 0;
            q.tail = m;
            q.next = 0;
        }
    }

    // What a primitive that is not drawn leaves in the queue.
    static void reject(GSState& s) {
        // A strip gives up its oldest vertex and a fan keeps everything, centre included, so both
        // can go on with the next vertex. Their tail does not move back, so a long run of rejected
        // primitives still fills the queue and needs the capacity and limit checks. A list starts
        // over at head. The ring is not rewound, since cull counts back from its newest entry.
        GSVertexQueue& q = *s.curQueue;
        if constexpr (T::strip || T::fan) {
            if constexpr (T::strip) {
                ++q.head;
            }
            if (q.tail >= s.vertexCapacity) {
                s.GrowVertexBuffer();
            }
            countCheck(s);
        } else {
            q.tail = q.head;
        }
    }

    // Copies the vertex to tail and its offset-corrected position to the ring, as x, y, x, y in
    // sixteenths of a pixel. The ring holds the last four positions, so a fan's centre would be
    // overwritten by the fourth vertex after it; ringCenter keeps it.
    static VX_GS_KICK_INLINE void append(GSState& s, GSVertexQueue& q) {
        const std::uint32_t tail = q.tail;
        q.vertices[tail] = s.kickVertex;
        std::int32_t* e = q.ring[q.ringCount & 3];
        e[0] = e[2] = static_cast<std::int32_t>(s.kickVertex.x) - s.offsetVec[0];
        e[1] = e[3] = static_cast<std::int32_t>(s.kickVertex.y) - s.offsetVec[1];
        if constexpr (T::fan) {
            if (tail == q.head) {
                std::memcpy(q.ringCenter, e, sizeof(q.ringCenter));
            }
        }
        ++q.ringCount;
        q.tail = tail + 1;
    }

    // Steps after the decode of a drawing vertex write (AD: the A+D form,
    // whose feedback check follows the check level and whose depth folds).
    template <bool AD = false> static VX_GS_KICK_INLINE void vertexKick(GSState& s, bool skip) {
        // The overlap test reads the new vertex from kickVertex and expects the queue to hold one
        // vertex less than a full primitive, so it must come before append.
        if (GSConfig.UserHacks_DrawBuffering && s.TestPrimitiveOverlap(T::n)) {
            s.Flush(GSFlushContextChange);
        }
        // Points make the check in either set. In the A+D form, flush level 1 leaves it to
        // sprites, and a vertex that will not draw skips it.
        if constexpr (Set == 1 || P == 0) {
            if (!skip && (!AD || P == 6 || GSConfig.OverlapFlushLevel != 1) &&
                autoFlushMayApply<P>(s)) {
                s.AutoFlushOverlapCheck<P>();
            }
        }
        // Done after the flush checks, so they still meet the vertex with its full depth, and
        // before append, so that the queue gets the reduced one.
        if constexpr (AD) {
            squeezeDepth(s);
        }
        // Either flush above may have changed the current slot.
        GSVertexQueue& q = *s.curQueue;
        append(s, q);
        const std::uint32_t head = q.head;
        if (q.tail - head < T::n) {
            return;
        }

        const GSDrawContextRegs& ctx = *s.activeContext;
        std::int32_t box[4];
        // `box` is filled by cull alone, and is read further down only for a primitive that cull
        // let through.
        bool drop = skip || s.scissorEmpty;
        if (!drop) {
            drop = cull(s, q, ctx, box);
        }
        if (drop) {
            reject(s);
            return;
        }

        GSIndexList& il = *s.curIndexList;
        // The first primitive of a batch fixes the registers it is drawn with: the current ones
        // are copied to drawEnv and change tracking starts afresh. This waits until a primitive
        // has survived cull, so rejected ones never tie a batch to their registers.
        if (il.count == 0) {
            copyShared(s.drawEnv, s.curEnv);
            const int c = static_cast<int>(s.curEnv.PRIM.CTXT);
            s.drawEnv.CTXT[c] = s.curEnv.CTXT[c];
            s.dirtyRegs = 0;
            s.drawContext = c;
            if (GSConfig.UserHacks_DrawBuffering) {
                s.SaveContextToRecord();
            }
        }
        if (q.tail >= s.vertexCapacity) {
            s.GrowVertexBuffer();
        }

        // Both pointers are taken after the growth check, in case growing replaced the buffers.
        GSKickVertex* v = q.vertices;
        std::uint16_t* ix = il.indices + il.count;
        std::uint32_t h = head;
        const std::uint32_t t = q.tail;
        if constexpr (P == 0) {
            ix[0] = static_cast<std::uint16_t>(h);
            q.head = q.next = h + 1;
        } else if constexpr (P == 1 || P == 6) {
            ix[0] = static_cast<std::uint16_t>(h);
            ix[1] = static_cast<std::uint16_t>(h + 1);
            // A sprite with STQ coordinates has one Q for both corners, that of its second vertex,
            // so the first corner is given the same value.
            if constexpr (P == 6) {
                if (!s.curEnv.PRIM.FST) {
                    v[h].q = v[h + 1].q;
                }
            }
            q.head = q.next = h + 2;
        } else if constexpr (P == 2) {
            // Rejected segments move head but not next, which leaves unused vertices between them.
            // The live ones slide down to close the gap: with next 5, head 7 and tail 9, vertices
            // 7 and 8 move to 5 and 6, tail becomes 7, and the segment is indexed 5, 6. The copies
            // run upwards because the places can overlap.
            if (q.next < h) {
                v[q.next] = v[h];
                v[q.next + 1] = v[h + 1];
                h = q.next;
                q.tail = h + 2;
            }
            ix[0] = static_cast<std::uint16_t>(h);
            ix[1] = static_cast<std::uint16_t>(h + 1);
            q.head = h + 1;
            q.next = h + 2;
        } else if constexpr (P == 3) {
            ix[0] = static_cast<std::uint16_t>(h);
            ix[1] = static_cast<std::uint16_t>(h + 1);
            ix[2] = static_cast<std::uint16_t>(h + 2);
            q.head = q.next = h + 3;
        } else if constexpr (P == 4) {
            // The same closing of the gap for three vertices. With next 5 and head 7, vertices 7,
            // 8 and 9 move to 5, 6 and 7; head then becomes 6, so the last two serve the next
            // triangle.
            if (q.next < h) {
                v[q.next] = v[h];
                v[q.next + 1] = v[h + 1];
                v[q.next + 2] = v[h + 2];
                h = q.next;
                q.tail = h + 3;
            }
            ix[0] = static_cast<std::uint16_t>(h);
            ix[1] = static_cast<std::uint16_t>(h + 1);
            ix[2] = static_cast<std::uint16_t>(h + 2);
            q.head = h + 1;
            q.next = h + 3;
        } else if constexpr (P == 5) {
            // The centre stays at head and the two newest vertices finish the triangle: head 0 and
            // tail 5 give 0, 3, 4. Head does not move, so rejected triangles leave their vertices
            // in place.
            ix[0] = static_cast<std::uint16_t>(h);
            ix[1] = static_cast<std::uint16_t>(t - 2);
            ix[2] = static_cast<std::uint16_t>(t - 1);
            q.next = t;
        }
        il.count += T::n;

        // From sixteenths to whole pixels, with the far edges made exclusive: 33 to 159 becomes 2
        // to 10. The shift rounds down for negative positions too.
        const std::int32_t pr[4] = {box[0] >> 4, box[1] >> 4, (box[2] >> 4) + 1, (box[3] >> 4) + 1};
        std::int32_t* dr = s.drawRect;
        // The first primitive replaces the rectangle instead of widening it, so what an earlier
        // batch left there has no effect.
        if (il.count == T::n) {
            std::memcpy(dr, pr, sizeof(pr));
        } else {
            dr[0] = std::min(dr[0], pr[0]);
            dr[1] = std::min(dr[1], pr[1]);
            dr[2] = std::max(dr[2], pr[2]);
            dr[3] = std::max(dr[3], pr[3]);
        }
        // scissorRect is in whole pixels, unlike the scissorBox that cull compares in sixteenths.
        const std::int32_t* sr = ctx.scissorRect;
        dr[0] = clampTo(dr[0], sr[0], sr[2]);
        dr[2] = clampTo(dr[2], sr[0], sr[2]);
        dr[1] = clampTo(dr[1], sr[1], sr[3]);
        dr[3] = clampTo(dr[3], sr[1], sr[3]);

        // Comes last, so that the flushed batch already has this primitive's indices and its share
        // of the draw rectangle.
        if (q.tail >= T::limit) {
            s.Flush(GSFlushVertexCount);
        }
    }

    // True when the completed primitive is not drawn; `box` gets the box its
    // pixels are counted from.
    static VX_GS_KICK_INLINE bool cull(GSState& s, const GSVertexQueue& q,
                                       const GSDrawContextRegs& ctx, std::int32_t box[4]) {
        // ringCount is one past the newest entry, so the corners are found by counting back from
        // it, whatever has been rejected or moved in the vertex queue.
        const std::uint32_t rc = q.ringCount;
        const std::int32_t* r0 = q.ring[(rc - 1) & 3];
        const std::int32_t* sb = ctx.scissorBox;
        if constexpr (T::cls == 0) {
            box[0] = r0[0];
            box[1] = r0[1];
            box[2] = r0[0];
            box[3] = r0[1];
            // A point has no extent, so the tested box is widened by one to keep clampedEmpty from
            // dropping it. `box` itself stays exact, as vertexKick adds its own pixel to the far
            // edges.
            const std::int32_t b[4] = {r0[0], r0[1], r0[0] + 1, r0[1] + 1};
            return clampedEmpty(b, sb);
        } else if constexpr (T::cls == 1) {
            const std::int32_t* r1 = q.ring[(rc - 2) & 3];
            box[0] = std::min(r0[0], r1[0]);
            box[1] = std::min(r0[1], r1[1]);
            box[2] = std::max(r0[0], r1[0]);
            box[3] = std::max(r0[1], r1[1]);
            // The extra one lets a horizontal or vertical line, whose box has no height or width,
            // pass the test.
            const std::int32_t b[4] = {box[0], box[1], box[2] + 1, box[3] + 1};
            return clampedEmpty(b, sb);
        } else {
            const std::int32_t* r1 = q.ring[(rc - 2) & 3];
            const std::int32_t* r2 = nullptr;
            if constexpr (T::cls == 2) {
                // A fan's third corner comes from ringCenter, since the ring may no longer hold
                // it.
                r2 = T::fan ? q.ringCenter : q.ring[(rc - 3) & 3];
            }
            std::int32_t b[4] = {std::min(r0[0], r1[0]), std::min(r0[1], r1[1]),
                                 std::max(r0[0], r1[0]), std::max(r0[1], r1[1])};
            if constexpr (T::cls == 2) {
                b[0] = std::min(b[0], r2[0]);
                b[1] = std::min(b[1], r2[1]);
                b[2] = std::max(b[2], r2[0]);
                b[3] = std::max(b[3], r2[1]);
            }
            // At native scale a pixel counts if its whole-pixel position lies inside, near edge
            // included and far edge not. Edges 17 and 40 become 32 and 33, which is pixel 2 alone.
            // Edges 17 and 30 become 32 and 17, a reversed box that is dropped below.
            if (s.nativeScale) {
                box[0] = ((b[0] + 15) & ~15);
                box[1] = ((b[1] + 15) & ~15);
                box[2] = ((b[2] - 1) & ~15) + 1;
                box[3] = ((b[3] - 1) & ~15) + 1;
            } else {
                // Edges between pixels are kept here. A far edge exactly on a pixel is pulled back
                // by one so that the pixel is not counted: 160 becomes 159, and the rectangle ends
                // at 10 rather than 11.
                box[0] = b[0];
                box[1] = b[1];
                box[2] = (b[2] & 15) == 0 ? b[2] - 1 : b[2];
                box[3] = (b[3] & 15) == 0 ? b[3] - 1 : b[3];
            }
            // Edge antialiasing can touch one pixel more on each side. Widening before the
            // emptiness test also saves thin primitives: the reversed 32 and 17 from above becomes
            // 16 and 33.
            if (s.curEnv.PRIM.AA1 && s.IsCoverageAlphaSupported()) {
                box[0] -= 16;
                box[1] -= 16;
                box[2] += 16;
                box[3] += 16;
            }
            const std::int32_t a1[4] = {box[0], box[1], box[2] + 1, box[3] + 1};
            // The added one would let a box with equal edges through the scissor test, so the box
            // is also required to have width and height of its own.
            if (clampedEmpty(a1, sb) || !(box[2] > box[0] && box[3] > box[1])) {
                return true;
            }
            // A triangle with two equal corners covers nothing. Three different corners on one
            // line are not caught here.
            if constexpr (T::cls == 2) {
                auto same = [](const std::int32_t* a, const std::int32_t* c) {
                    return a[0] == c[0] && a[1] == c[1];
                };
                if (same(r0, r1) || same(r0, r2) || same(r1, r2)) {
                    return true;
                }
            }
            return false;
        }
    }

    // A vertex write that adds without drawing.
    template <bool AD = false> static void noKick(GSState& s) {
        // Follows vertexKick without the auto-flush check, the culling or the indexing. A
        // completed primitive leaves in the queue what reject would leave, so a strip or fan goes
        // on from this vertex when a drawing one follows.
        if (GSConfig.UserHacks_DrawBuffering && s.TestPrimitiveOverlap(T::n)) {
            s.Flush(GSFlushContextChange);
        }
        if constexpr (AD) {
            squeezeDepth(s);
        }
        GSVertexQueue& q = *s.curQueue;
        append(s, q);
        if (q.tail - q.head < T::n) {
            return;
        }
        if constexpr (T::strip || T::fan) {
            if constexpr (T::strip) {
                ++q.head;
            }
            if (q.tail >= s.vertexCapacity) {
                s.GrowVertexBuffer();
            }
            countCheck(s);
        } else {
            q.tail = q.head;
        }
    }
};

// For PRIM type 7. The decoded vertex stays in kickVertex but is not queued, and any unfinished
// vertices are dropped.
template <int P> inline void discard(GSState& s) {
    s.curQueue->tail = s.curQueue->head;
}

// ---- Packed members ----

// The vertex writes that draw (F: the XYZF2 form).
template <int P, int Set, bool F>
VX_GS_KICK_INLINE void drawingVertex(GSState& s, const std::uint8_t* qw) {
    const bool adc = packedADC(qw);
    // Runs before the decode, so a batch started under other registers can be flushed before this
    // vertex joins the queue. The flush may change the current queue, which is why the later steps
    // fetch it again.
    contextCheck(s, adc);
    if constexpr (F) {
        decodeXYZF(s, qw);
    } else {
        decodeXYZ(s, qw);
    }
    if constexpr (P == 7) {
        discard<P>(s);
    } else {
        Kick<P, Set>::vertexKick(s, adc);
    }
}

// The vertex writes that only add (XYZ3, XYZF3): they never read ADC.
template <int P, bool F> void addingVertex(GSState& s, const std::uint8_t* qw) {
    contextCheck(s, true);
    if constexpr (F) {
        decodeXYZF(s, qw);
    } else {
        decodeXYZ(s, qw);
    }
    if constexpr (P == 7) {
        discard<P>(s);
    } else {
        // noKick does not depend on the set, so one instance serves both.
        Kick<P, 2>::noKick(s);
    }
}

template <int P, int Set, bool F> void packedDrawingVertex(GSState& s, const std::uint8_t* qw) {
    drawingVertex<P, Set, F>(s, qw);
}

// ST, RGBAQ and XYZ(F)2 of whole loops in one call, vertex by vertex under
// the rules the three registers have one at a time, so where a ring piece
// cut a tag never changes a vertex.
template <int P, int Set, bool F>
void Combined(GSState& s, const std::uint8_t* data, std::uint32_t count) {
    // `count` is in quadwords. An incomplete group at the end is left unread: with 8, the groups
    // at 0 and 3 are taken and quadwords 6 and 7 are not.
    for (std::uint32_t i = 0; i + 3 <= count; i += 3) {
        const std::uint8_t* qw = data + 16 * std::size_t{i};
        // The order matters: packedST leaves its Q in pendingQ, and packedRGBAQ then writes it
        // into the vertex along with the colour.
        packedST(s, qw);
        packedRGBAQ(s, qw + 16);
        drawingVertex<P, Set, F>(s, qw + 32);
    }
}

// ---- A+D and REGLIST members ----

template <bool F> VX_GS_KICK_INLINE void decodeReg(GSState& s, const std::uint64_t* v) {
    if constexpr (F) {
        decodeXYZFReg(s, *v);
    } else {
        decodeXYZReg(s, *v);
    }
}

} // namespace

// This form carries no ADC bit, so the vertex always counts as drawing: it gets the full context
// check and is never skipped.
template <int Row, int Set, bool F>
void GSState::SetXYZ2FormAD(GSState& s, const std::uint64_t* v) {
    contextCheck(s, false);
    decodeReg<F>(s, v);
    if constexpr (Row == 7) {
        discard<Row>(s);
    } else {
        Kick<Row, Set>::template vertexKick<true>(s, false);
    }
}

// The adding form, with the lighter context check. It still goes through the A+D instance, so that
// its depth is reduced like that of the drawing vertices it may share a strip with.
template <int Row, bool F> void GSState::SetXYZ3FormAD(GSState& s, const std::uint64_t* v) {
    contextCheck(s, true);
    decodeReg<F>(s, v);
    if constexpr (Row == 7) {
        discard<Row>(s);
    } else {
        Kick<Row, 2>::template noKick<true>(s);
    }
}

template <int Row, int Set> void GSState::SetXYZF2AD(GSState& s, const std::uint64_t* v) {
    SetXYZ2FormAD<Row, Set, true>(s, v);
}
// Set has no effect here; it is kept so that the four handlers are named alike in installRow.
template <int Row, int Set> void GSState::SetXYZF3AD(GSState& s, const std::uint64_t* v) {
    SetXYZ3FormAD<Row, true>(s, v);
}
template <int Row, int Set> void GSState::SetXYZ2AD(GSState& s, const std::uint64_t* v) {
    SetXYZ2FormAD<Row, Set, false>(s, v);
}
template <int Row, int Set> void GSState::SetXYZ3AD(GSState& s, const std::uint64_t* v) {
    SetXYZ3FormAD<Row, false>(s, v);
}

namespace {

// Points and the invalid type hold the same members in both sets.
template <int P, int Set> constexpr int kSetOf = (P == 0 || P == 7) ? 1 : Set;

// Fills the row of one PRIM type. Both tables use the column order XYZF2, XYZF3, XYZ2, XYZ3, and
// code that picks a handler must use the same. Row 7 is filled too, with handlers that discard.
template <int Set, int P> void installRow(GSState& s) {
    constexpr int S = kSetOf<P, Set>;
    s.kickPackedHandlers[P][0] = &packedDrawingVertex<P, S, true>;
    s.kickPackedHandlers[P][1] = &addingVertex<P, true>;
    s.kickPackedHandlers[P][2] = &packedDrawingVertex<P, S, false>;
    s.kickPackedHandlers[P][3] = &addingVertex<P, false>;
    s.kickRegHandlers[P][0] = &GSState::SetXYZF2AD<P, S>;
    s.kickRegHandlers[P][1] = &GSState::SetXYZF3AD<P, S>;
    s.kickRegHandlers[P][2] = &GSState::SetXYZ2AD<P, S>;
    s.kickRegHandlers[P][3] = &GSState::SetXYZ3AD<P, S>;
    s.stqRgbaXyzf2Handlers[P] = &Combined<P, S, true>;
    s.stqRgbaXyz2Handlers[P] = &Combined<P, S, false>;
}

template <int Set> void installSet(GSState& s) {
    installRow<Set, 0>(s);
    installRow<Set, 1>(s);
    installRow<Set, 2>(s);
    installRow<Set, 3>(s);
    installRow<Set, 4>(s);
    installRow<Set, 5>(s);
    installRow<Set, 6>(s);
    installRow<Set, 7>(s);
}

} // namespace

// Set 1 makes the auto-flush check for drawing vertices; set 2 leaves it out except for points.
void GSState::InstallKickHandlersSet1() {
    installSet<1>(*this);
}

void GSState::InstallKickHandlersSet2() {
    installSet<2>(*this);
}

// ---- Draw buffering ----

namespace {

bool sameTexture(const GSDrawContextRegs& a, const GSDrawContextRegs& b) {
    const GIFRegTEX0 ta = a.TEX0;
    const GIFRegTEX0 tb = b.TEX0;
    // The low 37 bits run from the base address to the texture function; the palette fields above
    // them count only for indexed formats, where the next test compares the palette's format and
    // offset.
    if (((ta.U64 ^ tb.U64) & 0x1FFFFFFFFFull) != 0) {
        return false;
    }
    if ((tb.PSM & 7) >= 3 && ((ta.U64 ^ tb.U64) & ((0xFull << 51) | (0x1Full << 56))) != 0) {
        return false;
    }
    const GIFRegCLAMP ca = a.CLAMP;
    const GIFRegCLAMP cb = b.CLAMP;
    if (ca.WMS != cb.WMS || ca.WMT != cb.WMT) {
        return false;
    }
    // Region modes, 2 and up, are the ones that use the MIN and MAX bounds, so differing bounds
    // are ignored in the plain repeat and clamp modes.
    if (ca.WMS >= 2 && (ca.MINU != cb.MINU || ca.MAXU != cb.MAXU)) {
        return false;
    }
    if (ca.WMT >= 2 && (ca.MINV != cb.MINV || ca.MAXV != cb.MAXV)) {
        return false;
    }
    return true;
}

} // namespace

// Tries to go on under changed registers without ending the buffered draws. It first looks for a
// slot that already has these registers, then considers opening a new one. True means the current
// slot now suits curEnv. False can also come after pending draws were flushed on the way, so a
// caller must not assume that nothing has changed.
bool GSState::TryBufferDraw() {
    if (!GSConfig.UserHacks_DrawBuffering) {
        return false;
    }
    const GSDrawEnvRegs& C = curEnv;
    const GSDrawContextRegs& XC = C.CTXT[C.PRIM.CTXT];
    const std::uint32_t a = kickVertex.a;
    {
        const GSPendingDraw& R0 = records[0];
        const GSDrawContextRegs& X0 = R0.env.CTXT[R0.env.PRIM.CTXT];
        // Slot 0 has to write depth and share its frame and depth addresses with the new state.
        if (X0.ZBUF.ZMSK == 1 || X0.FRAME.FBP != XC.FRAME.FBP || X0.ZBUF.ZBP != XC.ZBUF.ZBP) {
            return false;
        }
        if (R0.env.PRIM.TME && X0.TEX0.TFX >= 2) {
            return false;
        }
        // With TCC 0 the texture supplies no alpha, so blending takes the vertex alpha, and 0x80,
        // which stands for one, is the value that passes.
        if (R0.env.PRIM.TME && R0.env.PRIM.ABE && X0.TEX0.TCC == 0 && a != 0x80) {
            return false;
        }
        const GIFRegTEST t = X0.TEST;
        // An alpha test that can really fail, with a failure mode that leaves the colour
        // unwritten, rules buffering out. Tests 0 and 1 are never and always.
        if (t.ATE == 1 && t.ATST != 0 && t.ATST != 1 && t.AREF != 0 &&
            (t.AFAIL == 0 || t.AFAIL == 2)) {
            return false;
        }
        // Blending by destination alpha depends on what is already in the frame, so the order of
        // draws cannot be loosened.
        if (R0.env.PRIM.ABE && X0.ALPHA.C == 1) {
            return false;
        }
    }
    // `continue` moves on to the next slot, while `return false` gives up on buffering altogether.
    // Registers that have no effect in the current mode are left out of the comparison, so more
    // slots match.
    for (int j = 0; j < slotCount; ++j) {
        const GSDrawEnvRegs& E = records[j].env;
        if (E.PRIM.CTXT != C.PRIM.CTXT) {
            continue;
        }
        if (std::memcmp(&E.PRIM, &C.PRIM, 10 * sizeof(std::uint64_t)) != 0) {
            continue;
        }
        if (indexLists[j].count > indexLists[0].count) {
            return false;
        }
        const GSDrawContextRegs& Xj = E.CTXT[C.PRIM.CTXT];
        if (Xj.SCISSOR.U64 != XC.SCISSOR.U64) {
            continue;
        }
        if (C.PRIM.TME) {
            if (!sameTexture(Xj, XC)) {
                continue;
            }
            // Texels of 32 bits bring their own alpha, so TEXA matters for the other formats only.
            if (GSPsmTable[XC.TEX0.PSM].transferBitsPerPixel != 32 && E.TEXA.U64 != C.TEXA.U64) {
                continue;
            }
            if (static_cast<std::uint32_t>(Xj.TEX1.U64) !=
                static_cast<std::uint32_t>(XC.TEX1.U64)) {
                continue;
            }
            // The upper word of TEX1 and the mip addresses matter once there are mip levels.
            // MIPTBP2 holds levels 4 to 6, so it is compared from MXL 4 on.
            if (XC.TEX1.MXL != 0 &&
                (Xj.TEX1.U64 != XC.TEX1.U64 || Xj.MIPTBP1.U64 != XC.MIPTBP1.U64)) {
                continue;
            }
            if (XC.TEX1.MXL >= 4 && Xj.MIPTBP2.U64 != XC.MIPTBP2.U64) {
                continue;
            }
        }
        if (Xj.FRAME.U64 != XC.FRAME.U64 || Xj.XYOFFSET.U64 != XC.XYOFFSET.U64 ||
            Xj.ZBUF.U64 != XC.ZBUF.U64) {
            continue;
        }
        if (E.PRIM.ABE && Xj.ALPHA.U64 != XC.ALPHA.U64) {
            continue;
        }
        if ((Xj.FBA.U64 & 1) != (XC.FBA.U64 & 1) ||
            static_cast<std::uint32_t>(Xj.TEST.U64) != static_cast<std::uint32_t>(XC.TEST.U64)) {
            continue;
        }
        // The registers were changed and then set back, so the current slot simply carries on.
        if (j == curSlot) {
            dirtyRegs = 0;
            return true;
        }
        // The slots are revisited in a cycle: with three of them, slot 2 is followed by slot 0.
        if (j == (curSlot + 1) % slotCount) {
            SwitchToSlot(j);
            return true;
        }
        // With at most three slots, a match that is neither current nor next is the previous one.
        // For slot 1 that means slot 2 is current.
        if (j != 1) {
            return false;
        }
        const std::int32_t* r0 = records[0].rect;
        const std::int32_t* r1 = records[1].rect;
        if (std::memcmp(r0, r1, sizeof(records[0].rect)) == 0) {
            return false;
        }
        CompleteImageWrite();
        const std::int32_t il = clampTo(r1[0], r0[0], r0[2]);
        const std::int32_t ir = clampTo(r1[2], r0[0], r0[2]);
        const std::int32_t it = clampTo(r1[1], r0[1], r0[3]);
        const std::int32_t ib = clampTo(r1[3], r0[1], r0[3]);
        // The clamped edges are the intersection of the two rectangles; if they merely touch, it
        // has no area and does not count as overlap.
        const bool overlap = ir > il && ib > it;
        FlushPendingDraws(!overlap, false, GSFlushContextChange);
        RecordDrawContext();
        if (!overlap) {
            // The loop's increment makes this 0, so the search starts again over the slots as they
            // are after the flush.
            j = -1;
            continue;
        }
        break;
    }
    // Read again, because a flush in the loop may have changed the slots.
    const GSPendingDraw& R0 = records[0];
    const GSDrawContextRegs& X0 = R0.env.CTXT[R0.env.PRIM.CTXT];
    if (slotCount >= 3) {
        return false;
    }
    if (C.PRIM.PRIM != R0.env.PRIM.PRIM ||
        GSPrimClassFromPrim(static_cast<std::uint32_t>(C.PRIM.PRIM)) != 2) {
        return false;
    }
    if (!(slotCount == 1 || curSlot == slotCount - 1)) {
        return false;
    }
    if (C.PRIM.TME && R0.env.PRIM.TME && XC.TEX0.TBP0 == X0.TEX0.TBP0) {
        return false;
    }
    if (!(XC.TEST.ZTE == 1 && XC.TEST.ZTST == 2)) {
        return false;
    }
    if (!C.PRIM.ABE) {
        return false;
    }
    const GIFRegALPHA al = XC.ALPHA;
    // This is the usual source-over blend. It qualifies with a modulated texture and a vertex
    // alpha of at most 120, a little under the 128 that stands for one, so nearly opaque draws are
    // not buffered.
    if (al.A == 0 && al.B == 1 && al.C == 0 && al.D == 1) {
        if (XC.TEX0.TFX != 0 || a > 120) {
            return false;
        }
    }
    // Blending computes (A - B) * C + D. If the product is zero and D is the source colour, the
    // draw is in effect opaque.
    if ((al.A == al.B || (al.C == 2 && al.FIX == 0)) && al.D == 0) {
        return false;
    }
    if (al.C == 2 && al.FIX > 120) {
        return false;
    }
    OpenPendingDraw();
    return true;
}

// Makes slot j current and takes along the vertices of a primitive still being built. The caller
// has already found that the slot's registers match curEnv, which is why dirtyRegs can be cleared
// at the end.
void GSState::SwitchToSlot(int j) {
    const int c = curSlot;
    curQueue = &queues[j];
    curIndexList = &indexLists[j];
    GSVertexQueue& qj = queues[j];
    const GSIndexList& lj = indexLists[j];
    // New vertices must go behind those the slot's indices refer to: if its last two indices are 5
    // and 6, they start at 7.
    std::uint32_t b = 0;
    if (lj.count != 0) {
        std::uint32_t last = lj.indices[lj.count - 1];
        if (lj.count >= 2) {
            last = std::max<std::uint32_t>(last, lj.indices[lj.count - 2]);
        }
        b = last + 1;
    }
    qj.head = qj.tail = qj.next = b;
    GSVertexQueue& qc = queues[c];
    std::uint32_t m = qc.tail - qc.head;
    // Unfinished vertices make sense only under the same PRIM type; otherwise the slot starts with
    // none.
    if (m != 0 && records[c].env.PRIM.PRIM == records[j].env.PRIM.PRIM) {
        // A long fan can bring more pending vertices than the slot has room
        // for behind its own.
        while (b + m >= vertexCapacity) {
            GrowVertexBuffer();
        }
        std::memcpy(qj.vertices + b, qc.vertices + qc.head, std::size_t{m} * sizeof(GSKickVertex));
        qj.tail += m;
    } else {
        m = 0;
    }
    overlapTestPending = qj.tail == qj.head;
    // vertexKick copies registers to drawEnv only for an empty index list, so a slot that already
    // has primitives must get back its own registers and rectangle here.
    drawContext = records[j].contextIndex;
    std::memcpy(drawRect, records[j].rect, sizeof(drawRect));
    records[j].savedDirty = 0;
    copyDrawState(drawEnv, records[j].env, static_cast<int>(curEnv.PRIM.CTXT));
    RefreshActiveContext();
    if (m != 0) {
        // Brings over the newest m ring entries, oldest first: with ringCount 10 and m 2, those at
        // 0 and 1. If m is above four, the early copies are overwritten and the last four remain,
        // which is all a ring holds.
        for (std::uint32_t i = 0; i < m; ++i) {
            std::memcpy(qj.ring[qj.ringCount & 3], qc.ring[(qc.ringCount - m + i) & 3], 16);
            ++qj.ringCount;
        }
        std::memcpy(qj.ringCenter, qc.ringCenter, sizeof(qj.ringCenter));
    } else {
        qj.ringCount = 0;
    }
    curSlot = j;
    dirtyRegs = 0;
}

void GSState::OpenPendingDraw() {
    // With three slots in use, the pending draws are flushed and no new slot is taken.
    if (slotCount >= 3) {
        FlushPendingDraws(false, false, GSFlushContextChange);
        RecordDrawContext();
        return;
    }
    const int n = slotCount;
    GSVertexQueue& qc = queues[curSlot];
    GSVertexQueue& qn = queues[n];
    curQueue = &qn;
    curIndexList = &indexLists[n];
    qn.tail = 0;
    // Unfinished vertices move to the start of the new queue, in the manner of SwitchToSlot. The
    // PRIM type is compared with curEnv, since the new slot's record is not filled in here.
    const std::uint32_t m = qc.tail - qc.head;
    if (m != 0 && records[curSlot].env.PRIM.PRIM == curEnv.PRIM.PRIM) {
        std::memcpy(qn.vertices, qc.vertices + qc.head, std::size_t{m} * sizeof(GSKickVertex));
        qn.tail = m;
        qn.head = qn.next = qn.ringCount = 0;
        for (std::uint32_t k = 0; k < m; ++k) {
            std::memcpy(qn.ring[k & 3], qc.ring[(qc.ringCount - m + k) & 3], 16);
            ++qn.ringCount;
        }
        std::memcpy(qn.ringCenter, qc.ringCenter, sizeof(qn.ringCenter));
    } else {
        qn.head = qn.next = qn.ringCount = 0;
    }
    curSlot = n;
    slotCount = n + 1;
    dirtyRegs = 0;
    drawRect[0] = drawRect[1] = drawRect[2] = drawRect[3] = 0;
    // Has the first primitive of the new slot tested by TestPrimitiveOverlap.
    overlapTestPending = true;
}

// Tells the caller to flush when the first primitive completed after a slot change lands on
// buffered draws. It runs before the vertex is queued, so n - 1 queued vertices plus kickVertex
// make up the primitive. Clearing the flag limits it to one test for each time it is set.
bool GSState::TestPrimitiveOverlap(std::uint32_t n) {
    const GSVertexQueue& q = *curQueue;
    if (!overlapTestPending || q.tail - q.head + 1 != n) {
        return false;
    }
    overlapTestPending = false;
    if (slotCount <= 1) {
        return false;
    }
    const auto ofx = static_cast<std::int32_t>(activeContext->XYOFFSET.OFX);
    const auto ofy = static_cast<std::int32_t>(activeContext->XYOFFSET.OFY);
    std::int32_t pts[3][2];
    pts[0][0] = static_cast<std::int32_t>(kickVertex.x) - ofx;
    pts[0][1] = static_cast<std::int32_t>(kickVertex.y) - ofy;
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        std::uint32_t pos = q.tail - 1 - i;
        // For a fan the last corner is the centre at head, not the vertex before: with head 2 and
        // tail 9 the queued corners are 8 and 2.
        if (curEnv.PRIM.PRIM == 5 && i == n - 2) {
            pos = q.head;
        }
        pts[i + 1][0] = static_cast<std::int32_t>(q.vertices[pos].x) - ofx;
        pts[i + 1][1] = static_cast<std::int32_t>(q.vertices[pos].y) - ofy;
    }
    std::int32_t bx[4] = {pts[0][0], pts[0][1], pts[0][0], pts[0][1]};
    for (std::uint32_t i = 1; i < n; ++i) {
        bx[0] = std::min(bx[0], pts[i][0]);
        bx[1] = std::min(bx[1], pts[i][1]);
        bx[2] = std::max(bx[2], pts[i][0]);
        bx[3] = std::max(bx[3], pts[i][1]);
    }
    const GSIndexList& il = *curIndexList;
    // Counts the corners shared with the last indexed vertices. If all but one match, as for two
    // triangles with a common edge, the primitive continues the same surface and is not taken as
    // an overlap.
    if (il.count != 0) {
        std::uint32_t same = 0;
        const std::uint32_t k = std::min(n, il.count);
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t j = 0; j < k; ++j) {
                const GSKickVertex& v = q.vertices[il.indices[il.count - 1 - j]];
                if (static_cast<std::int32_t>(v.x) - ofx == pts[i][0] &&
                    static_cast<std::int32_t>(v.y) - ofy == pts[i][1]) {
                    ++same;
                }
            }
        }
        if (same == n - 1) {
            return false;
        }
    }
    const std::int32_t* sr = activeContext->scissorRect;
    std::int32_t r[4] = {clampTo(bx[0] >> 4, sr[0], sr[2]), clampTo(bx[1] >> 4, sr[1], sr[3]),
                         clampTo(bx[2] >> 4, sr[0], sr[2]), clampTo(bx[3] >> 4, sr[1], sr[3])};
    const std::int32_t* cr = records[curSlot].rect;
    const std::int32_t c[4] = {clampTo(r[0], cr[0], cr[2]), clampTo(r[1], cr[1], cr[3]),
                               clampTo(r[2], cr[0], cr[2]), clampTo(r[3], cr[1], cr[3])};
    // Clamping changes nothing exactly when the primitive lies inside the slot's rectangle: 10 to
    // 20 within 0 to 50 stays as it is, while 40 to 60 becomes 40 to 50 and differs.
    if (std::memcmp(c, r, sizeof(r)) == 0) {
        return true;
    }
    // A slot after this one is considered too if its alpha test can fail. There, any shared area
    // is enough, not just full containment.
    if (curSlot < slotCount - 1) {
        const GSPendingDraw& nx = records[curSlot + 1];
        const GIFRegTEST t = nx.env.CTXT[nx.env.PRIM.CTXT].TEST;
        if (t.ATE == 1 && t.ATST != 0 && t.ATST != 1) {
            const std::int32_t* rr = nx.rect;
            const std::int32_t i0 = clampTo(r[0], rr[0], rr[2]);
            const std::int32_t i2 = clampTo(r[2], rr[0], rr[2]);
            const std::int32_t i1 = clampTo(r[1], rr[1], rr[3]);
            const std::int32_t i3 = clampTo(r[3], rr[1], rr[3]);
            return i2 > i0 && i3 > i1;
        }
    }
    return false;
}

} // namespace OrvexGs
