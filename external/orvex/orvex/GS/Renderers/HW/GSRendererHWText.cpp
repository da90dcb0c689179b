/*
 * Recognises text draws by their texture coordinates and trims the edge of certain font sprites.
 * The check on triangles depends on a switch that is read once and then shared by all threads,
 * while the trimming rewrites vertices in place whatever the switch says.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "orvex/GS/GSRendererHW.h"
#include "platform/env_switches.h"

namespace OrvexGs {

namespace {
std::atomic<int> g_textFixDisabled{-1}; // -1 until read
} // namespace

bool GSRendererHW::TextFixDisabled() {
    int v = g_textFixDisabled.load(std::memory_order_acquire);
    if (v < 0) {
        v = veskar2::env::on("VX_GS_TEXT_FIX") ? 0 : 1;
        int expected = -1;
        // If another thread stored its value first, the failed exchange puts that value in
        // `expected`, so every caller returns the same answer.
        if (!g_textFixDisabled.compare_exchange_strong(expected, v, std::memory_order_acq_rel)) {
            v = expected;
        }
    }
    return v == 1;
}

void GSRendererHW::ResetTextFixForTest() {
    g_textFixDisabled.store(-1, std::memory_order_release);
}

bool GSRendererHW::LooksLikeHalfTexelText(const GSKickVertex* vertices,
                                          const std::uint16_t* indices, std::uint32_t indexCount,
                                          std::uint32_t offsetY) {
    if (TextFixDisabled()) {
        return false;
    }
    int passing = 0;
    for (std::uint32_t j = 2; j + 1 <= indexCount; j += 3) {
        const GSKickVertex* tri[3] = {&vertices[indices[j - 2]], &vertices[indices[j - 1]],
                                      &vertices[indices[j]]};
        const GSKickVertex* top = tri[0];
        const GSKickVertex* bottom = tri[0];
        if (tri[1]->y < top->y) {
            top = tri[1];
        }
        if (tri[1]->y > bottom->y) {
            bottom = tri[1];
        }
        if (tri[2]->y < top->y) {
            top = tri[2];
        }
        if (tri[2]->y > bottom->y) {
            bottom = tri[2];
        }
        // A triangle with no v range between top and bottom neither counts nor rules the draw out.
        if (top->v == bottom->v) {
            continue;
        }
        const int dy = static_cast<int>(bottom->y) - static_cast<int>(top->y);
        const int dv = static_cast<int>(bottom->v) - static_cast<int>(top->v);
        // One texel per pixel, v starting at half a texel and y on a whole pixel: y 160 to 416
        // with v 8 to 264 passes at offset 0. One failing triangle rejects the whole draw. A y
        // below offsetY wraps, but its low four bits stay right.
        if (dy != dv || (top->v & 15) != 8 || ((top->y - offsetY) & 15) != 0) {
            return false;
        }
        ++passing;
    }
    return passing > 0;
}

void GSRendererHW::ClampFontSpriteU(GSKickVertex* vertices, const std::uint16_t* indices,
                                    std::uint32_t indexCount) {
    for (std::uint32_t i = 2; i <= indexCount; i += 2) {
        GSKickVertex& a = vertices[indices[i - 2]];
        GSKickVertex& b = vertices[indices[i - 1]];
        const int minV = std::min(a.v, b.v), maxV = std::max(a.v, b.v);
        const int minU = std::min(a.u, b.u), maxU = std::max(a.u, b.u);
        if (std::abs(minV - 0x208) > 24 || std::abs((maxV - minV) - 0x480) > 24 || minU > 24 ||
            std::abs(maxU - 0xC80) > 24 || maxU < 0xC80) {
            continue;
        }
        GSKickVertex& right = a.u > b.u ? a : b;
        GSKickVertex& left = a.u > b.u ? b : a;
        const int lx = left.x, rx = right.x;
        // Only sprites whose larger u lies at the smaller x go on.
        if (lx - rx <= 0) {
            continue;
        }
        // At least 3176 after the tests above, so the division is sound. For u 8 to 3208 over 3200
        // position units, the edge moves by 9 units, matching the cut from 3208 to 3199. The new u
        // fails the maxU test, so a second pass leaves the sprite alone.
        const int span = maxU - minU;
        right.x = static_cast<std::uint16_t>(
            rx + ((static_cast<int>(right.u) - 0xC7F) * (lx - rx) + span / 2) / span);
        right.u = 0xC7F;
    }
}

} // namespace OrvexGs
