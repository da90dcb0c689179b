#pragma once

// Small conversions the rasterizers share.

#include "runtime/gs/gs.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace veskar2::raster {

// Truncation toward zero with x86's rule for what does not fit: NaN and
// values outside the 32-bit range give INT32_MIN.
inline int32_t truncToInt32(float v) {
    if (!(v > -2147483904.0f && v < 2147483648.0f))
        return INT32_MIN;
    return static_cast<int32_t>(v);
}
inline int64_t truncToInt64(double v) {
    if (!(v > -9223372036854777856.0 && v < 9223372036854775808.0))
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

// A colour or fog channel: truncated toward zero, then clamped to 0..255.
inline uint8_t channelOf(float v) {
    const int32_t i = truncToInt32(v);
    return static_cast<uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

// A depth value: the low 32 bits of the truncated double.
inline uint32_t depthOf(double v) {
    return static_cast<uint32_t>(static_cast<uint64_t>(truncToInt64(v)));
}

inline bool isSixteenBit(uint32_t psm) {
    switch (psm & 0x3F) {
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S:
        return true;
    default:
        return false;
    }
}

// The band's undo log records the element's bytes before a store to a
// tracked page.
inline void logUndo(const GSPixelSetup& setup, const uint8_t* memory, uint32_t offset, uint32_t psm,
                    int32_t x, int32_t y) {
    if (setup.undoLog == nullptr || setup.trackedPages == nullptr)
        return;
    if (!setup.trackedPages->contains(offset >> 13))
        return;
    GSUndoRecord record;
    record.drawIndex = setup.drawIndex;
    record.row = y;
    record.column = x;
    record.offset = offset;
    if (isSixteenBit(psm)) {
        record.previous = uint32_t(memory[offset]) | uint32_t(memory[offset + 1]) << 8;
        record.size = 2;
    } else {
        std::memcpy(&record.previous, memory + offset, 4);
        record.size = 4;
    }
    setup.undoLog->push_back(record);
}

// The alpha test (TEST bits 0-11) of an alpha value.
inline bool alphaPasses(uint64_t test, uint8_t a) {
    if ((test & 1) == 0)
        return true;
    const uint32_t aref = (test >> 4) & 0xFF;
    switch ((test >> 1) & 7) {
    case 0:
        return false;
    case 1:
        return true;
    case 2:
        return a < aref;
    case 3:
        return a <= aref;
    case 4:
        return a == aref;
    case 5:
        return a >= aref;
    case 6:
        return a > aref;
    default:
        return a != aref;
    }
}

// The texture function's inputs of the triangle paths.
inline uint8_t interpolate(uint8_t c0, uint8_t c1, uint8_t c2, float w0, float w1, float w2) {
    return channelOf((float(c0) * w0 + float(c1) * w1) + float(c2) * w2);
}

// A triangle's depth at a pixel: the plane through its three vertices at
// the pixel's integer position in window coordinates (the whole 12.4 offset
// removed, its fraction too), where the GS takes a pixel's depth, with the
// fraction dropped. The plane is worked out in double; where that lands
// within rounding of a whole unit (as it does wherever the plane passes
// exactly through one, common with round vertex values), the value is
// worked out exactly from the 12.4 positions instead, so that truncation
// never takes a unit off a whole number. A pixel whose centre is covered may
// have its integer position up to half a pixel outside the triangle; there
// the plane is held to the vertices' range rather than run past the nearest
// or farthest depth the primitive has.
struct TriangleDepth {
    double x0 = 0, y0 = 0, z0 = 0, dzdx = 0, dzdy = 0, lo = 0, hi = 0;
    // The exact plane: z0 + (nx (16x - ax) + ny (16y - ay)) / det, in 12.4.
    int64_t ax = 0, ay = 0, nx = 0, ny = 0, det = 0;

    explicit TriangleDepth(const GSRasterPrim& prim) {
        const GSRasterVertex* v = prim.vertices;
        int64_t px[3], py[3], pz[3];
        for (int i = 0; i < 3; ++i) {
            px[i] = int64_t(double(v[i].x) * 16.0) - int64_t(prim.context.ofx);
            py[i] = int64_t(double(v[i].y) * 16.0) - int64_t(prim.context.ofy);
            pz[i] = int64_t(v[i].z);
        }
        ax = px[0];
        ay = py[0];
        z0 = double(pz[0]);
        x0 = double(ax) / 16.0;
        y0 = double(ay) / 16.0;
        det = (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
        nx = (pz[1] - pz[0]) * (py[2] - py[0]) - (pz[2] - pz[0]) * (py[1] - py[0]);
        ny = (px[1] - px[0]) * (pz[2] - pz[0]) - (px[2] - px[0]) * (pz[1] - pz[0]);
        if (det != 0) {
            dzdx = 16.0 * double(nx) / double(det);
            dzdy = 16.0 * double(ny) / double(det);
        }
        lo = std::fmin(std::fmin(v[0].z, v[1].z), v[2].z);
        hi = std::fmax(std::fmax(v[0].z, v[1].z), v[2].z);
    }
    uint32_t at(int32_t x, int32_t y) const {
        double z = (z0 + dzdx * (double(x) - x0)) + dzdy * (double(y) - y0);
        if (det != 0 && std::fabs(z - std::nearbyint(z)) < 1e-3) {
            __int128 num =
                __int128(nx) * (16 * int64_t(x) - ax) + __int128(ny) * (16 * int64_t(y) - ay);
            __int128 den = det;
            if (den < 0) {
                num = -num;
                den = -den;
            }
            __int128 q = num / den;
            if (num % den != 0 && num < 0)
                --q;
            z = z0 + double(q);
        }
        return depthOf(z < lo ? lo : (z > hi ? hi : z));
    }
};

// The sprite rasterizer's column table of the calling thread: the wrapped u
// position of each column of the clipped sprite, first column at entry 0.
extern thread_local std::vector<GSTexelCoord> spriteColumns;

// ---- Row paths ------------------------------------------------------------
//
// The pixel pipeline applied to up to 64 pixels of one row at a time, eight
// a step, by a routine specialised for the draw's frame and Z formats, depth
// test, blending and destination read, chosen once per draw. A draw gets a
// plan only where running a row's pixels in passes (every read before any
// store) cannot differ from running them one by one: the pixels of one row
// own distinct elements, the frame and Z pages do not meet, and no write is
// undo-logged. Everything else stays on the one-pixel pipeline.

// Where the elements of one buffer's rows lie.
struct BufferRows {
    const uint16_t* table = nullptr; // layout rows for the buffer's base block
    uint32_t pageBase = 0;
    uint32_t width = 1;
    uint32_t log2h = 5;
    uint32_t pageElements = 2048;
    uint32_t shift = 2;
    uint32_t mask = 0x3FFFFC;

    uint32_t rowStart(int32_t y) const {
        return (pageBase + (uint32_t(y) >> log2h) * width) * pageElements;
    }
    const uint16_t* rowTable(int32_t y) const {
        return table + (uint32_t(y) & ((1u << log2h) - 1)) * 64;
    }
    uint32_t address(uint32_t start, const uint16_t* row, int32_t x) const {
        const uint32_t ux = uint32_t(x);
        return ((start + (ux >> 6) * pageElements + row[ux & 63]) << shift) & mask;
    }
};

constexpr int32_t rowChunk = 64;

struct alignas(32) RowPixels {
    int32_t column[rowChunk];
    uint32_t depth[rowChunk];
    uint8_t red[rowChunk], green[rowChunk], blue[rowChunk], alpha[rowChunk], fog[rowChunk];
};

enum class ElementKind : uint8_t { none, word, low24, half };

struct RowPlan;
// Shades n pixels of row y (columns in any order, all distinct); returns how
// many got past the tests.
using RowShader = uint32_t (*)(const RowPlan& plan, int32_t y, const RowPixels& pixels, int32_t n);

struct RowPlan {
    RowShader shade = nullptr;
    uint8_t* memory = nullptr;
    BufferRows frame, depth;
    ElementKind frameKind = ElementKind::word, depthKind = ElementKind::none;
    int32_t scax0 = 0, scax1 = 0, scay0 = 0, scay1 = 0;
    bool fog = false;
    uint32_t fogcol[3] = {};
    uint64_t test = 0;
    bool ate = false;
    uint32_t atst = 0, aref = 0, afail = 0;
    bool failColour = false, failDepth = false, failKeepAlpha = false;
    bool date = false;
    uint32_t dateBit = 31, datm = 0;
    uint32_t depthTest = 1;
    bool zWrite = false;
    bool blend = false, pabe = false;
    uint8_t blendA = 0, blendB = 0, blendC = 0, blendD = 0, blendFix = 0;
    bool colourClamp = true;
    bool forceAlpha = false;
    uint32_t fbmsk = 0;
    bool ct24Alpha = false;
    bool frame16 = false;
    bool readDest = false;
};

// Fills the plan for a draw whose pixels lie in columns x0..x1 and rows
// y0..y1; false when the draw must stay on the one-pixel pipeline.
bool planRows(RowPlan& plan, const GSPixelSetup& setup, uint8_t* memory, int32_t x0, int32_t y0,
              int32_t x1, int32_t y1);

// The rectangle x0..x1, y0..y1 of one colour, fog and depth through the
// plan (whole block columns where nothing is read); returns the pixels
// that got past the tests.
uint64_t shadeRectangle(const RowPlan& plan, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                        uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint8_t f, uint32_t z);

// Nearest samples of n pixels at texel (us[i], vs[i]), in order, as
// GSCpuBackend::sampleTexture takes them one by one; for samplers whose page
// window does not trace.
void sampleNearestRow(const GSTextureSampler& sampler, const uint8_t* memory, const int32_t* us,
                      const int32_t* vs, int32_t n, uint32_t* out);
inline bool nearestRowFits(const GSTextureSampler& sampler) {
    return !sampler.bilinear && (sampler.pageWindow == nullptr || !sampler.pageWindow->trace);
}

// The texture function over n pixels, in place: the pixels' colour bytes
// hold the vertex colour on entry and the combined colour after.
void combineRow(const TextureState& tex, RowPixels& pixels, int32_t n, const uint32_t* texels);

// ---- Triangle rows, eight columns a step ------------------------------------

// What a triangle row's weights are made from: w = ((e * (x - x2) + rowTerm)
// * s) * invAbs for the first two vertices, in the scalar path's order so that
// the eight-column path gives the same floats.
struct TriangleRowTerms {
    float e0 = 0, e1 = 0, x2 = 0, s = 1, invAbs = 1, rowTerm0 = 0, rowTerm1 = 0;
};

// The covered columns of from..to (at most 64), in column order, with their
// weights; returns how many.
int32_t coverColumns(const TriangleRowTerms& terms, int32_t from, int32_t to, float* w0, float* w1,
                     float* w2, int32_t* columns);

// Colour (vertex 2's without IIP) and fog of n covered pixels into the row.
void interpolateColours(const GSRasterPrim& prim, const float* w0, const float* w1, const float* w2,
                        int32_t n, RowPixels& pixels);

// What the weights of vertices 0 and 1 lose from a pixel's centre to its
// integer position, where its texture coordinates are taken.
struct TexelWeightShift {
    float w0 = 0, w1 = 0;
};

// The wrapped texel positions of n covered pixels from the weights of their
// centres, as triangleTexel and wrapTexelCoord give them one by one.
struct TexelPositions {
    int32_t u0[rowChunk], u1[rowChunk], v0[rowChunk], v1[rowChunk];
    float fu[rowChunk], fv[rowChunk];
};
void triangleTexels(const GSRasterPrim& prim, const float* w0, const float* w1, int32_t n,
                    const TexelWeightShift& shift, TexelPositions& out);

// Bilinear samples of n pixels at their positions, in order, as
// GSCpuBackend::sampleTexture takes them one by one; for samplers whose page
// window does not trace.
void sampleBilinearRow(const GSTextureSampler& sampler, const uint8_t* memory,
                       const TexelPositions& at, int32_t n, uint32_t* out);
inline bool bilinearRowFits(const GSTextureSampler& sampler) {
    return sampler.bilinear && (sampler.pageWindow == nullptr || !sampler.pageWindow->trace);
}

} // namespace veskar2::raster
