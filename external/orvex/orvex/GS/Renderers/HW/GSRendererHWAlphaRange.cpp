// The alpha range a render target may hold after a draw, which lets the
// destination-alpha and blend steps decide without reading the GPU.

#include <algorithm>

#include "orvex/GS/GSRendererHWConfig.h"

namespace OrvexGs {

namespace {

// Position of the highest set bit plus one: 0 gives 0, 0x35 gives 6.
int BitLength(unsigned v) {
    int n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

} // namespace

// The read range bounds the alpha this draw may find in the target, the new range what the target
// may hold afterwards. The seen bounds in t are only read here, while t.alphaNotUniform is updated
// in place.
void GSComputeTargetAlphaRange(const GSAlphaRangeInputs& in, const GSHardwareDrawSetup& setup,
                               GSTargetAlphaRange& t, int& readMin, int& readMax, int& newMin,
                               int& newMax) {
    // Starting from the old range means a draw that writes no alpha leaves it as it was.
    newMin = readMin = t.alphaMinSeen;
    newMax = readMax = t.alphaMaxSeen;
    if (in.stored24) {
        readMin = readMax = 128;
    }
    const int fba = in.fba ? 128 : 0;
    const bool alphaWritten = (setup.colormask & 8) != 0;
    if (in.shuffleKind != 0) {
        if (alphaWritten) {
            // A shuffle fixes only bit 7, taken from TA0 or TA1, so the low seven bits may be
            // anything. TA0 = 0 and TA1 = 128 give 0 to 255.
            const int top = std::max(in.ta0, in.ta1) & 128;
            const int bottom = std::min(in.ta0, in.ta1) & 128;
            if (in.shuffleCoversValidRect && (in.fbmsk & 0xFFFC0000u) == 0) {
                newMax = (top + 127) | fba;
                newMin = bottom | fba;
            } else {
                newMax = std::max(top + 127, newMax) | fba;
                newMin = std::min(bottom, newMin);
            }
            t.alphaNotUniform = true;
        }
    } else if (in.frameHasAlpha) {
        const int hi = in.traceAlphaMax | fba;
        const int lo = in.traceAlphaMin | fba;
        // The old range may be dropped only if every valid pixel is sure to be overwritten;
        // otherwise old and new ranges are merged.
        const bool replaceAll = in.coversValidRect && in.overlapClass3 && !in.dateOn &&
                                in.alphaTestKeepsNoAlpha && in.depthAlwaysPasses;
        // Set bits are alpha bits the draw leaves alone: all eight without an alpha write, else
        // those in the shader's framebuffer mask.
        const unsigned unwritten = !alphaWritten
                                       ? 255u
                                       : (setup.ps.Get(PixelField::FBMASK) != 0
                                              ? static_cast<unsigned>(setup.cb_ps.FbMask[3]) & 0xFF
                                              : 0u);
        const unsigned kept = in.fmtAlpha & unwritten;
        const unsigned uhi = static_cast<unsigned>(hi), ulo = static_cast<unsigned>(lo);
        if (kept == 0) {
            if (replaceAll) {
                newMax = hi;
                newMin = lo;
            } else {
                newMax = std::max(newMax, hi);
                newMin = std::min(newMin, lo);
            }
            if (in.fmtAlpha != 0) {
                if (replaceAll) {
                    t.alphaNotUniform = hi != lo;
                } else {
                    t.alphaNotUniform =
                        t.alphaNotUniform || (uhi & ~unwritten) != (ulo & ~unwritten);
                }
            }
        } else if (kept != in.fmtAlpha) {
            // Some alpha bits survive and others are replaced, so the upper bound is put together
            // bit by bit. A uniform target gives its kept bits exactly; otherwise any bit up to
            // the old maximum's highest may be set. With old maximum 0x35, unwritten 0xF0 and a
            // traced maximum of 0x4A, that is 0x30 | 0x0A = 0x3A.
            unsigned w;
            const unsigned umax = static_cast<unsigned>(newMax),
                           umin = static_cast<unsigned>(newMin);
            if (newMax == newMin || !t.alphaNotUniform) {
                w = (umax | umin) & unwritten;
            } else {
                const int len = BitLength(umax);
                w = len >= 32 ? unwritten : unwritten & ((1u << len) - 1u);
            }
            w |= uhi & ~unwritten;
            int wi = static_cast<int>(w & 0xFF);
            if (!replaceAll) {
                wi = std::max(wi, newMax);
            }
            newMax = wi;
            newMin = std::min(newMin, lo);
            t.alphaNotUniform = t.alphaNotUniform || (uhi & ~unwritten) != (ulo & ~unwritten);
        }
    }
    // Pixels may also read what this same draw wrote earlier, so the read range takes in the new
    // values. This comes before the reduction below, which touches only the new range.
    if (in.barrierOverlap != 2) {
        readMin = std::min(readMin, newMin);
        readMax = std::max(readMax, newMax);
    }
    // Only bit 7 counts here: 130 to 200 becomes 128 to 128, which is uniform, while 100 to 200
    // becomes 0 to 128.
    if (!t.formatFlag) {
        newMax &= 128;
        newMin &= 128;
        if (newMax == newMin) {
            t.alphaNotUniform = false;
        }
    }
}

// Treats the top byte of a 32-bit depth value as alpha and widens the recorded range with it:
// depths 0x10000000 to 0x80FFFFFF add 16 to 128.
void GSComputeDepthAlphaRange(std::uint32_t zMin, std::uint32_t zMax, bool depth16,
                              GSTargetAlphaRange& d) {
    const std::uint32_t top = zMax >> 24, bottom = zMin >> 24;
    d.alphaMaxSeen =
        static_cast<std::int32_t>(std::max(static_cast<std::uint32_t>(d.alphaMaxSeen), top));
    d.alphaMinSeen =
        static_cast<std::int32_t>(std::min(static_cast<std::uint32_t>(d.alphaMinSeen), bottom));
    if (depth16) {
        d.alphaMaxSeen &= 128;
        d.alphaMinSeen &= 128;
    }
}

// Errs towards true: an enabled alpha test counts whatever its comparison is, even ALWAYS. FB_ONLY
// is exempt because its failing pixels still write colour.
bool GSMayDiscardPixels(std::uint32_t scanmsk, std::uint64_t testWord) {
    const GIFRegTEST test(testWord);
    return (scanmsk & 2) != 0 || (test.ATE && test.AFAIL != GSAfailFbOnly) || test.DATE;
}

} // namespace OrvexGs
