/*
 * Rewrites the current draw in place, turning lines and sprites into triangles or moving the draw
 * by whole pages. Lines change in the index list alone, which then counts four vertices for each
 * original one, while sprites get four real corners and six indices. Both expansions work from the
 * end, because their larger output shares the array with unread input. A page move changes
 * registers, vertices, rectangle and bounds together.
 */
#include <cstdint>

#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

void GSRendererHW::WidenLineIndices() {
    GSIndexList& list = *curIndexList;
    // An odd last index is dropped: 5 indices make 2 lines and 12 indices.
    const std::uint32_t n = list.count & ~1u;
    std::uint16_t* idx = list.indices;
    // From the end, so each line's two indices are read before its six are
    // written over them.
    for (std::uint32_t line = n / 2; line-- > 0;) {
        const std::uint32_t a = idx[2 * line];
        const std::uint32_t b = idx[2 * line + 1];
        std::uint16_t* out = idx + 6 * line;
        // A line from vertex 0 to 1 becomes 0, 1, 6 and 1, 6, 7.
        out[0] = static_cast<std::uint16_t>(4 * a);
        out[1] = static_cast<std::uint16_t>(4 * a + 1);
        out[2] = static_cast<std::uint16_t>(4 * b + 2);
        out[3] = static_cast<std::uint16_t>(4 * a + 1);
        out[4] = static_cast<std::uint16_t>(4 * b + 2);
        out[5] = static_cast<std::uint16_t>(4 * b + 3);
    }
    list.count = 3 * n;
}

void GSRendererHW::ExpandSpritesToTriangles() {
    GSVertexQueue& q = *curQueue;
    const std::uint32_t count = q.tail;
    if (count < 2) {
        return;
    }
    while (vertexCapacity < 2 * count) {
        GrowVertexBuffer();
    }
    // Read after the growth above, which may move the buffer.
    GSKickVertex* v = curQueue->vertices;
    std::uint16_t* idx = curIndexList->indices;
    const GIFRegPRIM prim = activeEnv->PRIM;
    const bool divideByQ = prim.TME && !prim.FST && vertexTrace.overflowReported;
    for (std::uint32_t k = count / 2; k-- > 0;) {
        // Copies, because the first sprite's four corners overwrite both of its vertices.
        const GSKickVertex a = v[2 * k];
        GSKickVertex b = v[2 * k + 1];
        float s0 = a.s, t0 = a.t, s1 = b.s, t1 = b.t;
        if (divideByQ) {
            // Both corners are divided by the second vertex's Q, which then becomes 1 so that the
            // division is not repeated.
            s0 /= b.q;
            t0 /= b.q;
            s1 /= b.q;
            t1 /= b.q;
            b.q = 1.0f;
        }
        GSKickVertex* out = v + 4 * k;
        for (int c = 0; c < 4; ++c) {
            // Whatever is not set per corner comes from the sprite's second vertex.
            GSKickVertex w = b;
            const bool right = (c & 1) != 0;
            const bool lower = (c & 2) != 0;
            w.x = right ? b.x : a.x;
            w.u = right ? b.u : a.u;
            w.s = right ? s1 : s0;
            w.y = lower ? b.y : a.y;
            w.v = lower ? b.v : a.v;
            w.t = lower ? t1 : t0;
            out[c] = w;
        }
        std::uint16_t* oi = idx + 6 * k;
        const auto base = static_cast<std::uint16_t>(4 * k);
        oi[0] = base;
        oi[1] = static_cast<std::uint16_t>(base + 1);
        oi[2] = static_cast<std::uint16_t>(base + 2);
        oi[3] = static_cast<std::uint16_t>(base + 1);
        oi[4] = static_cast<std::uint16_t>(base + 2);
        oi[5] = static_cast<std::uint16_t>(base + 3);
    }
    curQueue->tail = 2 * count;
    curQueue->next = 2 * count;
    curIndexList->count = 3 * count;
}

void GSRendererHW::ShiftDrawByPages(std::uint32_t framePages, std::uint32_t depthPages, int dx,
                                    int dy) {
    // Page numbers wrap at 512: 510 + 4 gives 2.
    drawFRAME.FBP = (drawFRAME.FBP + framePages) % 512;
    drawZBUF.ZBP = (drawZBUF.ZBP + depthPages) % 512;
    GSKickVertex* v = curQueue->vertices;
    for (std::uint32_t i = 0; i < curQueue->tail; ++i) {
        v[i].x = static_cast<std::uint16_t>(v[i].x + 16 * dx);
        v[i].y = static_cast<std::uint16_t>(v[i].y + 16 * dy);
    }
    drawRect[0] += dx;
    drawRect[1] += dy;
    drawRect[2] += dx;
    drawRect[3] += dy;
    vertexTrace.minPos[0] += static_cast<float>(dx);
    vertexTrace.minPos[1] += static_cast<float>(dy);
    vertexTrace.maxPos[0] += static_cast<float>(dx);
    vertexTrace.maxPos[1] += static_cast<float>(dy);
}

} // namespace OrvexGs
