// The rasterization core: primitive dispatch, the pixel pipeline, and the
// triangle, sprite, line and point rasterizers.
//
// Every float expression keeps the evaluation order written here (sums of
// three terms as (t0 + t1) + t2, products rounded before sums; the library
// is built without contraction), because the serial path, the grouped path
// and the band workers must produce the same bytes.

#include "platform/env_switches.h"
#include "raster_internal.h"
#include "runtime/gs/gs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace veskar2 {

using raster::channelOf;
using raster::depthOf;
using raster::truncToInt32;

// The switch is read once, on the first call, and kept in a function static, so a later change to
// it has no effect. C++ makes that first initialization run once even when several threads arrive
// together.
bool gsStatsEnabled() {
    static const bool enabled = veskar2::env::on("PLEXO_GS_STATS");
    return enabled;
}

// ---- Set-up and element access ----------------------------------------

void initPixelSetup(GSPixelSetup& setup, const GSRasterPrim& prim) {
    // Decodes the register words once per primitive so that shadePixel does not repeat it for each
    // pixel. The setup keeps a pointer to prim, so prim must outlive it.
    const GSContext& c = prim.context;
    // The mask keeps the format in 0..63, the range with which shadePixel indexes pixelReaders and
    // pixelWriters.
    const uint32_t fpsm = c.framePsm & 0x3F;
    setup.state = &prim;
    setup.fog = prim.attributes[3];
    // FBP counts pages and the address functions take blocks, 32 to a page: an fbp of 70 becomes
    // block 2240. The depth base below is scaled in the same way.
    setup.frameBase = c.fbp * 32;
    // A width of zero is taken as 1, and the depth buffer shares this width because shadePixel
    // passes frameWidth for both.
    setup.frameWidth = c.fbw == 0 ? 1 : c.fbw;
    setup.framePsm = fpsm;
    setup.zBase = c.zbp * 32;
    setup.zPsm = c.zbufPsm & 0x3F;
    // With the depth test off (ZTE 0) every pixel passes it and none writes
    // its depth, whatever ZTST holds.
    const bool depthOn = ((c.test >> 16) & 1) != 0;
    // As shadePixel reads the codes, 0 fails every pixel, 1 passes without touching depth memory,
    // 2 passes z >= stored and 3 passes z > stored.
    setup.depthTest = depthOn ? static_cast<uint32_t>((c.test >> 17) & 3) : 1;
    // ZMSK stops only the store. The comparison still runs, so a masked draw can be hidden by what
    // is already in the depth buffer.
    setup.depthWrite = depthOn && c.zmsk == 0;
    const bool date = (c.test >> 14) & 1;
    // Only formats that store an alpha bit need the read. For the others
    // passesDestinationAlphaTest passes whatever value it is given.
    setup.readForDestAlpha =
        date && (fpsm == gs::PSMCT32 || fpsm == gs::PSMCT16 || fpsm == gs::PSMCT16S);
    setup.frame16 = raster::isSixteenBit(fpsm);
    // PSMCT24 has no alpha bits in its pixel, so there is nothing to force there.
    setup.forceAlpha = (c.fba & 1) != 0 && fpsm != gs::PSMCT24;
    // Each selector is masked to two bits, and blendChannel looks it up in tables of four entries,
    // so any register value gives a valid index.
    setup.blendA = static_cast<uint8_t>(c.alpha & 3);
    setup.blendB = static_cast<uint8_t>((c.alpha >> 2) & 3);
    setup.blendC = static_cast<uint8_t>((c.alpha >> 4) & 3);
    setup.blendD = static_cast<uint8_t>((c.alpha >> 6) & 3);
    setup.blendFix = static_cast<uint8_t>((c.alpha >> 32) & 0xFF);
    setup.colourClamp = (prim.colclamp & 1) != 0;
    // A null offset function is allowed for either buffer. shadePixel checks for it and goes
    // through pixelReaders and pixelWriters instead.
    setup.frameOffset = selectPixelOffsetFunction(fpsm);
    setup.zOffset = selectPixelOffsetFunction(setup.zPsm);
    // The defaults describe a draw without tracking. A caller that has a band replaces these three
    // through initBandPixelSetup.
    setup.undoLog = nullptr;
    setup.trackedPages = nullptr;
    setup.drawIndex = 0;
}

// The plain set-up has to run first, because it clears the three tracking fields that are filled
// in here from the band.
void initBandPixelSetup(GSPixelSetup& setup, const GSRasterPrim& prim, const GSRasterBand& band) {
    initPixelSetup(setup, prim);
    setup.undoLog = band.undoLog;
    setup.trackedPages = band.trackedPages;
    setup.drawIndex = band.drawIndex;
}

// value is the raw frame word, not the widened colour: the tested bit is 31 in PSMCT32 and 15 in
// the 16-bit formats. With DATM 1, a PSMCT32 word of 0x80000000 passes and 0x7FFFFFFF fails.
// shadePixel may pass 0 for a pixel it did not read; that happens only when the test is off or the
// format falls to the default, so the 0 decides nothing.
bool passesDestinationAlphaTest(uint64_t test, uint32_t framePsm, uint32_t value) {
    if (((test >> 14) & 1) == 0)
        return true;
    const uint32_t datm = (test >> 15) & 1;
    switch (framePsm & 0x3F) {
    case gs::PSMCT32:
        return ((value >> 31) & 1) == datm;
    case gs::PSMCT16:
    case gs::PSMCT16S:
        return ((value >> 15) & 1) == datm;
    default:
        return true;
    }
}

// Works on a byte address that is already resolved. The 24-bit formats load four bytes and drop
// the top one, so all four must be readable. memcpy keeps the load valid for any alignment.
uint32_t readPixelValue(uint32_t psm, const uint8_t* at) {
    switch (psm & 0x3F) {
    case gs::PSMCT24:
    case gs::PSMZ24: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v & 0xFFFFFFu;
    }
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S: {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    default: {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
    }
}

// The counterpart of readPixelValue: bits of value that the format cannot hold are dropped, so
// callers may pass a full 32-bit word.
void writePixelValue(uint32_t psm, uint8_t* at, uint32_t value) {
    switch (psm & 0x3F) {
    case gs::PSMCT24:
    case gs::PSMZ24: {
        // The three low bytes alone: byte 3 may be read as a PSMT8H or
        // PSMT4Hx texel by another band at the same time.
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
        at[2] = static_cast<uint8_t>(value >> 16);
        break;
    }
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S: {
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(at, &v, 2);
        break;
    }
    default:
        std::memcpy(at, &value, 4);
        break;
    }
}

// ---- The pixel pipeline -------------------------------------------------

namespace {

uint8_t clampByte(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Computes ((A - B) * C >> 7) + D for one channel, where a factor of 128 stands for 1.0. With A =
// source 200, B = D = destination 100 and C = 64, the result is (100 * 64 >> 7) + 100 = 150. The
// difference may be negative, hence the signed arithmetic.
uint32_t blendChannel(const GSPixelSetup& s, int32_t cs, int32_t cd, int32_t as, int32_t ad) {
    // Selectors 2 and 3 both mean zero here, while for the factor below they both mean the fixed
    // value.
    const int32_t pick[4] = {cs, cd, 0, 0};
    const int32_t x = pick[s.blendA];
    const int32_t y = pick[s.blendB];
    const int32_t w = pick[s.blendD];
    const int32_t factors[4] = {as, ad, s.blendFix, s.blendFix};
    const int32_t cf = factors[s.blendC];
    const int32_t v = ((x - y) * cf >> 7) + w;
    // Without clamping the result wraps to its low byte: 300 becomes 44, where clamping gives 255.
    // Either way it fits in eight bits, which the packing in shadePixel relies on.
    return s.colourClamp ? clampByte(v) : uint32_t(v) & 0xFF;
}

} // namespace

// Takes one pixel through the tests and then the stores. The scissor comes first, so no address is
// computed for a pixel outside it, and nothing is stored until the last test has passed. False
// means the pixel was dropped. True means it passed, even if the alpha-fail mode or the depth mask
// left less than colour and depth to write.
bool GSCpuBackend::shadePixel(const GSPixelSetup& setup, int32_t x, int32_t y, uint8_t r, uint8_t g,
                              uint8_t b, uint8_t a, uint8_t f, uint32_t z) {
    const GSRasterPrim& prim = *setup.state;
    const GSContext& c = prim.context;
    // 1. Scissor.
    if (x < int32_t(c.scax0) || x > int32_t(c.scax1) || y < int32_t(c.scay0) ||
        y > int32_t(c.scay1))
        return false;
    // 2. Fog.
    if (setup.fog) {
        // Each product is truncated by itself, so the sum cannot exceed 254 and fits the byte. For
        // r 200, f 128 and a fog colour of 100 it is 100 + 49 = 149. A large f keeps the pixel's
        // own colour, and alpha is not fogged.
        const uint32_t inv = 255u - f;
        r = static_cast<uint8_t>((uint32_t(r) * f >> 8) + (uint32_t(prim.fogcol[0]) * inv >> 8));
        g = static_cast<uint8_t>((uint32_t(g) * f >> 8) + (uint32_t(prim.fogcol[1]) * inv >> 8));
        b = static_cast<uint8_t>((uint32_t(b) * f >> 8) + (uint32_t(prim.fogcol[2]) * inv >> 8));
    }
    // 3. Alpha test.
    bool colourWrite = true;
    // These three flags carry the outcome of a failed alpha test to the stores below; a pixel that
    // passes leaves them as they are.
    bool depthWrite = true;
    bool keepAlpha = false;
    if (!raster::alphaPasses(c.test, a)) {
        // The fail modes are: 0 drops the pixel, 1 writes colour only, 2 writes depth only, 3
        // writes colour without alpha and no depth.
        switch ((c.test >> 12) & 3) {
        case 0:
            return false;
        case 1:
            depthWrite = false;
            break;
        case 2:
            colourWrite = false;
            break;
        default:
            depthWrite = false;
            // Only PSMCT32 can keep its stored alpha in this mode. With the other frame formats
            // mode 3 behaves like mode 1.
            keepAlpha = setup.framePsm == gs::PSMCT32;
            break;
        }
    }
    const bool abe = prim.attributes[4] != 0;
    // 4. Destination read.
    uint8_t* const memory = memory_;
    uint32_t frameAddress = 0;
    bool haveFrameAddress = false;
    uint32_t d = 0;
    uint32_t cd = 0;
    // The read is skipped when nothing below needs the old value. Whoever adds a new use of d or
    // cd has to extend this condition, or that use will see zero.
    if (setup.readForDestAlpha || (colourWrite && (c.fbmsk != 0 || abe || keepAlpha))) {
        if (setup.frameOffset != nullptr) {
            frameAddress =
                setup.frameOffset(setup.frameBase, setup.frameWidth, uint32_t(x), uint32_t(y));
            // The address is remembered so that the colour store does not compute it a second
            // time.
            haveFrameAddress = true;
            d = readPixelValue(setup.framePsm, memory + frameAddress);
        } else {
            d = pixelReaders[setup.framePsm](memory, setup.frameBase, setup.frameWidth, uint32_t(x),
                                             uint32_t(y));
        }
        // cd is the stored pixel widened to 8 bits a channel, the layout in which blending and
        // masking work. Five-bit channels are shifted up with zeros below: 0x7FFF becomes
        // 0x00F8F8F8. PSMCT24 stores no alpha and blends as if it were 0x80, which is 1.0.
        if (setup.frame16)
            cd = (d & 0x1F) << 3 | ((d >> 5) & 0x1F) << 11 | ((d >> 10) & 0x1F) << 19 |
                 ((d >> 15) & 1 ? 0x80000000u : 0);
        else if (setup.framePsm == gs::PSMCT24)
            cd = d | 0x80000000u;
        else
            cd = d;
    }
    // 5. Destination alpha test.
    if (!passesDestinationAlphaTest(c.test, setup.framePsm, d))
        return false;
    // 6. Depth test.
    uint32_t zAddress = 0;
    // Stays false when the depth test does not read memory, and then the depth store has to
    // compute the address itself.
    bool haveZAddress = false;
    switch (setup.depthTest) {
    case 0:
        return false;
    case 1:
        break;
    default: {
        uint32_t stored;
        if (setup.zOffset != nullptr) {
            zAddress = setup.zOffset(setup.zBase, setup.frameWidth, uint32_t(x), uint32_t(y));
            haveZAddress = true;
            stored = readPixelValue(setup.zPsm, memory + zAddress);
        } else {
            stored = pixelReaders[setup.zPsm](memory, setup.zBase, setup.frameWidth, uint32_t(x),
                                              uint32_t(y));
        }
        // The comparison is unsigned. A pixel at the stored depth passes code 2 and fails code 3,
        // which matters when the same surface is drawn twice.
        if (setup.depthTest == 2 ? z < stored : z <= stored)
            return false;
        break;
    }
    }
    // 7. Colour.
    if (colourWrite) {
        uint32_t rr = r, gg = g, bb = b;
        // With PABE set, blending is decided per pixel by the top bit of the source alpha: 0x80
        // blends and 0x7F is written unblended.
        if (abe && (prim.pabe == 0 || a >= 0x80)) {
            const int32_t ad = int32_t(cd >> 24);
            rr = blendChannel(setup, r, int32_t(cd & 0xFF), a, ad);
            gg = blendChannel(setup, g, int32_t((cd >> 8) & 0xFF), a, ad);
            bb = blendChannel(setup, b, int32_t((cd >> 16) & 0xFF), a, ad);
        }
        // The forced bit is added only to the alpha that is stored. The blend above has already
        // used the unforced one.
        const uint32_t alpha = setup.forceAlpha ? (a | 0x80u) : a;
        // Each field must be at most 0xFF, or it would spill into its neighbour; blendChannel and
        // the byte sources guarantee that.
        uint32_t word = alpha << 24 | bb << 16 | gg << 8 | rr;
        // Set mask bits keep the stored bits. cd is valid here because a nonzero FBMSK forces the
        // read above. The mask is applied to the 8-bit layout, so this has to come before the
        // 16-bit packing.
        if (c.fbmsk != 0)
            word = (word & ~c.fbmsk) | (cd & c.fbmsk);
        if (keepAlpha)
            word = (word & 0x00FFFFFFu) | (cd & 0xFF000000u);
        // Keeps the top five bits of each channel, undoing the widening of cd exactly: 0xF8
        // returns to 0x1F. Bits protected by the mask therefore survive the round trip.
        if (setup.frame16)
            word = ((word >> 3) & 0x1F) | ((word >> 11) & 0x1F) << 5 | ((word >> 19) & 0x1F) << 10 |
                   ((word >> 31) & 1) << 15;
        if (setup.frameOffset != nullptr) {
            if (!haveFrameAddress)
                frameAddress =
                    setup.frameOffset(setup.frameBase, setup.frameWidth, uint32_t(x), uint32_t(y));
            // The undo call precedes the store, while memory still holds the old pixel.
            raster::logUndo(setup, memory, frameAddress, setup.framePsm, x, y);
            writePixelValue(setup.framePsm, memory + frameAddress, word);
        } else {
            pixelWriters[setup.framePsm](memory, setup.frameBase, setup.frameWidth, uint32_t(x),
                                         uint32_t(y), word);
        }
    }
    // 8. Depth write.
    if (depthWrite && setup.depthWrite) {
        // Both conditions are needed: the local flag comes from the alpha-fail mode, the one in
        // setup from ZTE and ZMSK.
        if (setup.zOffset != nullptr) {
            if (!haveZAddress)
                zAddress = setup.zOffset(setup.zBase, setup.frameWidth, uint32_t(x), uint32_t(y));
            raster::logUndo(setup, memory, zAddress, setup.zPsm, x, y);
            writePixelValue(setup.zPsm, memory + zAddress, z);
        } else {
            pixelWriters[setup.zPsm](memory, setup.zBase, setup.frameWidth, uint32_t(x),
                                     uint32_t(y), z);
        }
    }
    return true;
}

// ---- Dispatch -----------------------------------------------------------

void GSCpuBackend::DrawPrimitiveNow(const GSRasterPrim& prim, const Palette* clutSnapshot) {
    // Draws one primitive on the calling thread as a single band that covers all rows. The window
    // is prepared first, because the rasterizers consult its protect flag and sample through it.
    serialWindow_.prepareForDraw(memory_, prim);
    GSBandStats local;
    GSRasterBand band;
    // rowEnd is exclusive, and the rasterizers compute rowEnd - 1, which cannot overflow with this
    // value.
    band.rowBegin = INT32_MIN;
    band.rowEnd = INT32_MAX;
    band.pageWindow = &serialWindow_;
    band.sampleMark = nullptr;
    band.drawIndex = 0;
    band.clutSnapshot = clutSnapshot;
    band.tracked = false;
    band.undoLog = nullptr;
    band.trackedPages = nullptr;
    // A null stats pointer turns the counting off in the rasterizers and the totals below.
    band.stats = countPixels ? &local : nullptr;
    // Rules out the grouped span functions, so this path uses the row paths or the single pixel
    // loop.
    band.spansAllowed = false;
    // Undoes what prepareForDraw may have set for this primitive, so that its protection and page
    // ranges do not leak into a later use of the window.
    auto resetWindow = [this] {
        serialWindow_.protect = false;
        serialWindow_.rangeFirst[0] = 0;
        serialWindow_.rangeFirst[1] = 0;
        serialWindow_.rangeCount[0] = 512;
        serialWindow_.rangeCount[1] = 0;
    };
    // Rasterizing can throw, for example when RasterizeSprite grows its column vector. The window
    // is put back before the exception goes on, and the pixels of the failed primitive are not
    // added to the totals.
    try {
        RasterizePrimitive(prim, band);
    } catch (...) {
        resetWindow();
        throw;
    }
    if (band.stats != nullptr)
        addPixelTotals(local);
    resetWindow();
}

// Relaxed order is enough because the counters do not guard other data. Concurrent additions are
// not lost, but the six counters do not change as one unit.
void GSCpuBackend::addPixelTotals(const GSBandStats& local) {
    totalBox_.fetch_add(local.box, std::memory_order_relaxed);
    totalInside_.fetch_add(local.inside, std::memory_order_relaxed);
    totalWritten_.fetch_add(local.written, std::memory_order_relaxed);
    totalTexsamples_.fetch_add(local.texsamples, std::memory_order_relaxed);
    totalBigbox_.fetch_add(local.bigbox, std::memory_order_relaxed);
    totalBiginside_.fetch_add(local.biginside, std::memory_order_relaxed);
    if (gsStatsEnabled())
        addBandStats(local);
}

// Each counter is loaded by itself, so the six values belong together only when no thread is
// adding at the time.
GSBandStats GSCpuBackend::pixelTotals() const {
    GSBandStats s;
    s.box = totalBox_.load();
    s.inside = totalInside_.load();
    s.written = totalWritten_.load();
    s.texsamples = totalTexsamples_.load();
    s.bigbox = totalBigbox_.load();
    s.biginside = totalBiginside_.load();
    return s;
}

void GSCpuBackend::RasterizePrimitive(const GSRasterPrim& prim, const GSRasterBand& band) {
    // Strips and fans share the rasterizer of their basic shape, since prim holds the vertices of
    // a single primitive. Type 7 draws nothing.
    switch (prim.attributes[0] & 7) {
    case 0: {
        const GSRasterVertex& v = prim.vertices[0];
        // Position and offset each lose their fraction before the subtraction. An x of 2100.7 with
        // an offset register of 32768, which is 2048 in sixteenths, gives column 52.
        const int32_t x = truncToInt32(v.x) - int32_t(prim.context.ofx >> 4);
        const int32_t y = truncToInt32(v.y) - int32_t(prim.context.ofy >> 4);
        // The band limit has to be checked here, since PlotPoint and shadePixel know only the
        // scissor.
        if (y >= band.rowBegin && y < band.rowEnd)
            PlotPoint(prim, band, x, y, depthOf(v.z), v.r, v.g, v.b, v.a, v.f);
        break;
    }
    case 1:
    case 2:
        RasterizeLine(prim, band);
        break;
    case 3:
    case 4:
    case 5:
        RasterizeTriangle(prim, band);
        break;
    case 6:
        RasterizeSprite(prim, band);
        break;
    default:
        break;
    }
}

// ---- Points and lines ---------------------------------------------------

void GSCpuBackend::PlotPoint(const GSRasterPrim& prim, const GSRasterBand& band, int32_t x,
                             int32_t y, uint32_t z, uint8_t r, uint8_t g, uint8_t b, uint8_t a,
                             uint8_t f) {
    GSPixelSetup setup;
    initBandPixelSetup(setup, prim, band);
    shadePixel(setup, x, y, r, g, b, a, f, z);
}

// Steps from the first vertex to the second with an integer error term, both ends included. From
// (0,0) to (4,2) it visits (0,0), (1,1), (2,1), (3,2) and (4,2).
void GSCpuBackend::RasterizeLine(const GSRasterPrim& prim, const GSRasterBand& band) {
    const GSRasterVertex& v0 = prim.vertices[0];
    const GSRasterVertex& v1 = prim.vertices[1];
    const int32_t ox = int32_t(prim.context.ofx >> 4);
    const int32_t oy = int32_t(prim.context.ofy >> 4);
    const int32_t xa = truncToInt32(v0.x) - ox;
    const int32_t ya = truncToInt32(v0.y) - oy;
    const int32_t xb = truncToInt32(v1.x) - ox;
    const int32_t yb = truncToInt32(v1.y) - oy;
    GSPixelSetup setup;
    initBandPixelSetup(setup, prim, band);
    const int32_t dx = std::abs(xb - xa);
    const int32_t dy = std::abs(yb - ya);
    const int32_t sx = xa < xb ? 1 : -1;
    const int32_t sy = ya < yb ? 1 : -1;
    // The larger distance is the number of steps, so t runs from 0 to exactly 1. A line of one
    // pixel would divide 0 by 0, hence the minimum of 1.
    int32_t n = std::max(dx, dy);
    if (n == 0)
        n = 1;
    int32_t err = dx - dy;
    int32_t x = xa;
    int32_t y = ya;
    const bool iip = prim.attributes[1] != 0;
    for (int32_t i = 0;; ++i) {
        const float t = float(i) / float(n);
        // A flat line takes the colour of the second vertex. Fog and depth are interpolated in
        // both cases.
        uint8_t r = v1.r, g = v1.g, b = v1.b, a = v1.a;
        if (iip) {
            r = channelOf(float(int32_t(v1.r) - int32_t(v0.r)) * t + float(v0.r));
            g = channelOf(float(int32_t(v1.g) - int32_t(v0.g)) * t + float(v0.g));
            b = channelOf(float(int32_t(v1.b) - int32_t(v0.b)) * t + float(v0.b));
            a = channelOf(float(int32_t(v1.a) - int32_t(v0.a)) * t + float(v0.a));
        }
        const uint8_t f = channelOf(float(int32_t(v1.f) - int32_t(v0.f)) * t + float(v0.f));
        // Depth is computed in double because a float cannot hold every 32-bit depth value.
        const double zd = (v1.z - v0.z) * double(t) + v0.z;
        // Rows outside the band are stepped over rather than skipped. The error term and t then
        // have the same values in each band, and the bands together draw the line a single pass
        // would draw.
        if (y >= band.rowBegin && y < band.rowEnd)
            shadePixel(setup, x, y, r, g, b, a, f, depthOf(zd));
        // The test follows the drawing, so the end pixel is included. It is also the loop's only
        // exit, so the steps must land exactly on (xb, yb).
        if (x == xb && y == yb)
            break;
        // Both tests use the error from before either step, so x and y can advance together on a
        // diagonal move.
        const int32_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// ---- Triangles ----------------------------------------------------------

namespace {

// A value outside the scissor moves to the nearer edge, so a box that lies wholly outside does not
// become empty. Columns 700..720 against a scissor of 0..639 give 639..639, and the coverage test
// then rejects that column.
int32_t clampToScissor(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : std::min(v, hi);
}

// Picks the span function made for this pair of frame and depth formats, or the general one. The
// result is not null, so RasterizeTriangle can tell from its own grouped flag alone whether to
// call it.
TriangleSpanFunction triangleSpanFor(uint32_t fpsm, uint32_t zpsm) {
    if (fpsm == gs::PSMCT32) {
        switch (zpsm) {
        case gs::PSMZ32:
            return &triangleSpanCT32Z32;
        case gs::PSMZ24:
            return &triangleSpanCT32Z24;
        case gs::PSMZ16S:
            return &triangleSpanCT32Z16S;
        default:
            break;
        }
    } else if (fpsm == gs::PSMCT24) {
        switch (zpsm) {
        case gs::PSMZ32:
            return &triangleSpanCT24Z32;
        case gs::PSMZ24:
            return &triangleSpanCT24Z24;
        case gs::PSMZ16S:
            return &triangleSpanCT24Z16S;
        default:
            break;
        }
    }
    return &triangleSpanGeneral;
}

// The same choice for sprites. The result is not null here either; RasterizeSprite uses null
// itself to say that spans are not allowed.
SpriteSpanFunction spriteSpanFor(uint32_t fpsm, uint32_t zpsm) {
    if (fpsm == gs::PSMCT32) {
        switch (zpsm) {
        case gs::PSMZ32:
            return &spriteSpanCT32Z32;
        case gs::PSMZ24:
            return &spriteSpanCT32Z24;
        case gs::PSMZ16S:
            return &spriteSpanCT32Z16S;
        default:
            break;
        }
    } else if (fpsm == gs::PSMCT24) {
        switch (zpsm) {
        case gs::PSMZ32:
            return &spriteSpanCT24Z32;
        case gs::PSMZ24:
            return &spriteSpanCT24Z24;
        case gs::PSMZ16S:
            return &spriteSpanCT24Z16S;
        default:
            break;
        }
    }
    return &spriteSpanGeneral;
}

// The wrapped texel position of one covered pixel of a textured triangle.
struct TexelPosition {
    GSTexelCoord u, v;
};

// The weights w0 and w1 are those of the pixel's centre.
TexelPosition triangleTexel(const GSRasterPrim& prim, const raster::TexelWeightShift& shift,
                            float w0, float w1) {
    // Moves the weights from the pixel's centre to its integer position. The third weight is
    // derived again afterwards so that the three still sum to 1.
    w0 -= shift.w0;
    w1 -= shift.w1;
    const float w2 = (1.0f - w0) - w1;
    const GSRasterVertex* v = prim.vertices;
    float u, t;
    if (prim.attributes[6] != 0) {
        // The UV values are in sixteenths of a texel and wrap at 16 bits before scaling: 40 is
        // texel 2.5, and -1 becomes 65535, or 4095.9375.
        const int32_t pu =
            truncToInt32((float(v[0].u) * w0 + float(v[1].u) * w1) + float(v[2].u) * w2);
        const int32_t pv =
            truncToInt32((float(v[0].v) * w0 + float(v[1].v) * w1) + float(v[2].v) * w2);
        u = float(uint32_t(pu) & 0xFFFF) * 0.0625f;
        t = float(uint32_t(pv) & 0xFFFF) * 0.0625f;
    } else {
        // S, T and Q are interpolated linearly, and the division follows per pixel, which gives
        // perspective-correct coordinates. A Q near zero is replaced by 1. The negated comparison
        // sends a NaN the same way.
        float q = (v[0].q * w0 + v[1].q * w1) + v[2].q * w2;
        if (!(std::fabs(q) > 1e-8f))
            q = 1.0f;
        const float invQ = 1.0f / q;
        u = (((v[0].s * w0 + v[1].s * w1) + v[2].s * w2) * invQ) * float(prim.textureWidth);
        t = (((v[0].t * w0 + v[1].t * w1) + v[2].t * w2) * invQ) * float(prim.textureHeight);
    }
    // CLAMP holds the wrap modes in bits 0..1 for u and 2..3 for v, followed by four 10-bit
    // limits: the u pair from bit 4 and the v pair from bit 24.
    const uint64_t clamp = prim.context.clamp;
    const bool bilinear = prim.linearFilter != 0;
    TexelPosition p;
    p.v = wrapTexelCoord(t, prim.textureHeight, (clamp >> 2) & 3, int32_t((clamp >> 24) & 0x3FF),
                         int32_t((clamp >> 34) & 0x3FF), bilinear);
    p.u = wrapTexelCoord(u, prim.textureWidth, clamp & 3, int32_t((clamp >> 4) & 0x3FF),
                         int32_t((clamp >> 14) & 0x3FF), bilinear);
    return p;
}

// Tells the page window which draw and pixel the next texel reads belong to, and restarts its
// access count. It has to be called before sampleTexture; untracked bands skip it.
void tagSample(const GSRasterBand& band, int32_t y, int32_t x) {
    if (band.tracked && band.pageWindow != nullptr) {
        band.pageWindow->tagDraw = band.drawIndex;
        band.pageWindow->tagRow = uint32_t(y);
        band.pageWindow->tagColumn = uint32_t(x);
        band.pageWindow->accessCount = 0;
    }
}

// Leaves the position of the latest sample in the band's mark. Each call overwrites the one
// before, so after a row only its last sampled pixel remains.
void markSample(const GSRasterBand& band, int32_t y, int32_t x) {
    if (band.sampleMark != nullptr)
        *band.sampleMark = {band.drawIndex, y, x, 1};
}

// Texture samples may move to the row paths (sampled a chunk ahead of the
// stores) only where no store can reach a texel: untracked bands, and a page
// window that is not guarding pages the draw writes.
bool samplesAreUnaffected(const GSRasterBand& band) {
    return !band.tracked && (band.pageWindow == nullptr || !band.pageWindow->protect);
}

} // namespace

// Works row by row in two stages: a solve in double finds a span that is a little too wide, then
// the float weights decide each pixel in it. The span only saves work and must not lose a covered
// pixel. Rows then take the row path, the grouped path or the single pixel loop.
void GSCpuBackend::RasterizeTriangle(const GSRasterPrim& prim, const GSRasterBand& band) {
    const GSContext& c = prim.context;
    const GSRasterVertex& v0 = prim.vertices[0];
    const GSRasterVertex& v1 = prim.vertices[1];
    const GSRasterVertex& v2 = prim.vertices[2];
    // 1. Positions: the offsets lose their fraction bits, the vertices keep theirs.
    const float ox = float(c.ofx >> 4);
    const float oy = float(c.ofy >> 4);
    const float x0 = v0.x - ox, y0 = v0.y - oy;
    const float x1 = v1.x - ox, y1 = v1.y - oy;
    const float x2 = v2.x - ox, y2 = v2.y - oy;
    // 2. The scissor-clipped box.
    const int32_t xlo = truncToInt32(std::floor(std::min({x0, x1, x2})));
    const int32_t xhi = truncToInt32(std::ceil(std::max({x0, x1, x2})));
    const int32_t ylo = truncToInt32(std::floor(std::min({y0, y1, y2})));
    const int32_t yhi = truncToInt32(std::ceil(std::max({y0, y1, y2})));
    const int32_t left = clampToScissor(xlo, c.scax0, c.scax1);
    const int32_t right = clampToScissor(xhi, c.scax0, c.scax1);
    const int32_t top = clampToScissor(ylo, c.scay0, c.scay1);
    const int32_t bottom = clampToScissor(yhi, c.scay0, c.scay1);
    // 3. Rows of this band.
    const int32_t first = std::max(band.rowBegin, top);
    // rowEnd is exclusive while bottom is inclusive, hence the subtraction.
    const int32_t last = std::min(band.rowEnd - 1, bottom);
    if (first > last)
        return;
    // 4. Set-ups.
    GSPixelSetup setup;
    initBandPixelSetup(setup, prim, band);
    const bool textured = prim.attributes[2] != 0;
    GSTextureSampler sampler;
    if (textured)
        setupSampler(sampler, prim, band.pageWindow, band.clutSnapshot);
    // 5. Area.
    const float e0 = y1 - y2, f0 = x2 - x1;
    const float e1 = y2 - y0, f1 = x0 - x2;
    // Twice the signed area, which scales the edge terms to weights. For (0,0), (8,0), (0,8) it is
    // 64, and the centre of pixel (1,1) gets weights 0.625, 0.1875 and 0.1875.
    const float area = (y0 - y2) * f0 + (x0 - x2) * e0;
    // Slivers and triangles with no area are dropped here, before the division below.
    if (std::fabs(area) < 0.001f)
        return;
    // The sign makes the weights of inner pixels positive for either winding, so no triangle is
    // culled by its direction.
    const float s = area < 0.0f ? -1.0f : 1.0f;
    const float invAbs = 1.0f / std::fabs(area);
    const double invD = double(invAbs) * double(s);
    // The GS takes a pixel's attributes at its integer position, half a pixel
    // up and left of the centre the coverage test uses: depth is the plane's
    // value there, and texture coordinates come from the weights moved back
    // by that half pixel.
    const raster::TriangleDepth depth(prim);
    // For the triangle (0,0), (8,0), (0,8) the shifts are -0.125 and 0.0625. At pixel (1,1) that
    // turns 0.625 and 0.1875 into 0.75 and 0.125, the weights of the point (1,1) itself.
    const raster::TexelWeightShift shift{((0.5f * (e0 + f0)) * s) * invAbs,
                                         ((0.5f * (e1 + f1)) * s) * invAbs};
    // The largest horizontal distance from vertex 2 that a pixel of the box can have. It scales
    // the error bounds of the span solve.
    const double reach =
        std::max(std::fabs(double(right) + 1.0 - double(x2)), std::fabs(double(left) - double(x2)));
    // Slightly below zero, so rounding does not open a gap along a shared edge. A pixel whose
    // centre lies on that edge can be covered by both triangles.
    const float tolerance = -0.0001f;
    const double tol = double(tolerance);
    const double ed[2] = {double(e0), double(e1)};
    const double fd[2] = {double(f0), double(f1)};

    const bool grouped = band.spansAllowed && textured && !forcePixelPath;
    raster::RowPlan plan;
    // planRows is asked last, after the cheaper conditions, and plan is used only if it returned
    // true. When this holds it takes precedence over the grouped path.
    const bool rowPaths = !forcePixelPath && (!textured || samplesAreUnaffected(band)) &&
                          raster::planRows(plan, setup, memory_, left, first, right, last);
    raster::RowPixels pixels;
    // The test of textured comes first because the sampler is not set up for an untextured
    // triangle.
    const bool nearestRow = textured && raster::nearestRowFits(sampler);
    const bool bilinearRow = textured && raster::bilinearRowFits(sampler);
    const TriangleSpanFunction span =
        grouped ? triangleSpanFor(setup.framePsm, setup.zPsm) : nullptr;
    const bool iip = prim.attributes[1] != 0;
    uint64_t box = 0, inside = 0, written = 0;

    for (int32_t y = first; y <= last; ++y) {
        const float yc = float(y) + 0.5f;
        // b. The span solve in double, with its error bounds.
        const double dy = double(yc) - double(y2);
        double ck[3], bk[3], errk[3];
        // Along the row weight k is ck + bk * (x + 0.5). errk allows for the difference between
        // this solve and the float weights. It grows with the size of the terms and has a small
        // fixed floor.
        for (int k = 0; k < 2; ++k) {
            ck[k] = (fd[k] * dy - double(x2) * ed[k]) * invD;
            bk[k] = ed[k] * invD;
            errk[k] =
                (std::fabs(ed[k]) * reach + std::fabs(fd[k] * dy) + 1.0) * 1e-6 * std::fabs(invD) +
                1e-6;
        }
        // The third weight is 1 minus the other two, so its offset and slope follow from theirs
        // and their errors add up.
        ck[2] = 1.0 - ck[0] - ck[1];
        bk[2] = -(bk[0] + bk[1]);
        errk[2] = errk[0] + errk[1] + 1e-6;
        int32_t start = left, end = right;
        for (int k = 0; k < 3; ++k) {
            const double r = tol - errk[k] - ck[k];
            // The weight hardly changes along the row, so dividing by its slope means nothing.
            // Either the whole row fails this edge or the edge sets no limit.
            if (std::fabs(bk[k]) < 1e-12) {
                if (r > 0)
                    end = start - 1;
                continue;
            }
            const double o = r / bk[k] - 0.5;
            // The limit would be too large to convert to int32_t safely. It lies so far out that
            // the row is either empty, when all columns are on the failing side, or not limited by
            // this edge.
            if (std::fabs(o) >= 1e9) {
                if ((o > 0) == (bk[k] > 0))
                    end = start - 1;
                continue;
            }
            // A rising weight limits the start and a falling one the end, each moved outward by
            // two columns. On row 1 of the triangle (0,0), (8,0), (0,8), w0 gives o just over 6,
            // so its limit is 9, while the weights find column 6 to be the last one covered.
            if (bk[k] > 0)
                start = std::max(start, int32_t(std::floor(o - 2)));
            else
                end = std::min(end, int32_t(std::ceil(o + 2)));
        }
        if (start > end)
            continue;
        box += uint64_t(int64_t(end) - start + 1);
        const float rowTerm0 = f0 * (yc - y2);
        const float rowTerm1 = f1 * (yc - y2);
        // Returns whether the pixel is covered and hands out its weights. This float test, not the
        // span, has the final say, so its expressions must keep their order for the paths to agree
        // on coverage.
        auto weights = [&](int32_t x, float& w0, float& w1, float& w2) {
            const float xc = float(x) + 0.5f;
            w0 = ((e0 * (xc - x2) + rowTerm0) * s) * invAbs;
            w1 = ((e1 * (xc - x2) + rowTerm1) * s) * invAbs;
            w2 = (1.0f - w0) - w1;
            return !(w0 < tolerance || w1 < tolerance || w2 < tolerance);
        };
        if (rowPaths) {
            const raster::TriangleRowTerms terms{e0, e1, x2, s, invAbs, rowTerm0, rowTerm1};
            // INT32_MIN means that no pixel of the row has been sampled, in which case the mark is
            // left alone.
            int32_t sampled = INT32_MIN;
            for (int32_t from = start; from <= end; from += raster::rowChunk) {
                const int32_t to = std::min(from + raster::rowChunk - 1, end);
                alignas(32) float w0[raster::rowChunk], w1[raster::rowChunk], w2[raster::rowChunk];
                // The covered columns are packed to the front: entries 0 to n - 1 of the weight
                // arrays and of pixels.column belong together, and the later steps index by that
                // position rather than by x.
                const int32_t n = raster::coverColumns(terms, from, to, w0, w1, w2, pixels.column);
                if (n == 0)
                    continue;
                inside += uint64_t(n);
                // The vertex colours have to be in pixels before combineRow, which joins them with
                // the texels.
                raster::interpolateColours(prim, w0, w1, w2, n, pixels);
                for (int32_t i = 0; i < n; ++i)
                    pixels.depth[i] = depth.at(pixels.column[i], y);
                if (textured) {
                    raster::TexelPositions at;
                    raster::triangleTexels(prim, w0, w1, n, shift, at);
                    alignas(32) uint32_t texels[raster::rowChunk];
                    // The sampler decides which of the three ways fits; the last one reads texel
                    // by texel and takes whatever the row functions do not.
                    if (nearestRow) {
                        raster::sampleNearestRow(sampler, memory_, at.u0, at.v0, n, texels);
                    } else if (bilinearRow) {
                        raster::sampleBilinearRow(sampler, memory_, at, n, texels);
                    } else {
                        for (int32_t i = 0; i < n; ++i)
                            texels[i] = sampleTexture(sampler, {at.u0[i], at.u1[i], at.fu[i]},
                                                      {at.v0[i], at.v1[i], at.fv[i]});
                    }
                    raster::combineRow(c.tex, pixels, n, texels);
                    sampled = pixels.column[n - 1];
                }
                written += plan.shade(plan, y, pixels, n);
            }
            // One mark for the row is enough: the single pixel loop overwrites its mark for each
            // pixel and ends on the last covered one as well.
            if (sampled != INT32_MIN)
                markSample(band, y, sampled);
            continue;
        }
        if (!grouped) {
            for (int32_t x = start; x <= end; ++x) {
                float w0, w1, w2;
                if (!weights(x, w0, w1, w2))
                    continue;
                ++inside;
                // A flat triangle takes its colour from the last vertex.
                uint8_t r = v2.r, g = v2.g, b = v2.b, a = v2.a;
                if (iip) {
                    r = raster::interpolate(v0.r, v1.r, v2.r, w0, w1, w2);
                    g = raster::interpolate(v0.g, v1.g, v2.g, w0, w1, w2);
                    b = raster::interpolate(v0.b, v1.b, v2.b, w0, w1, w2);
                    a = raster::interpolate(v0.a, v1.a, v2.a, w0, w1, w2);
                }
                if (textured) {
                    const TexelPosition p = triangleTexel(prim, shift, w0, w1);
                    // The order matters: the tag must be in place before the reads it describes,
                    // and the mark follows the sample it reports.
                    tagSample(band, y, x);
                    const uint32_t texel = sampleTexture(sampler, p.u, p.v);
                    markSample(band, y, x);
                    const uint32_t colour =
                        combineTexel(c.tex, r, g, b, a, uint8_t(texel), uint8_t(texel >> 8),
                                     uint8_t(texel >> 16), uint8_t(texel >> 24));
                    r = uint8_t(colour);
                    g = uint8_t(colour >> 8);
                    b = uint8_t(colour >> 16);
                    a = uint8_t(colour >> 24);
                }
                const uint8_t f = raster::interpolate(v0.f, v1.f, v2.f, w0, w1, w2);
                if (shadePixel(setup, x, y, r, g, b, a, f, depth.at(x, y)))
                    ++written;
            }
            continue;
        }
        // 8. Grouped path: groups of up to 32 covered pixels.
        for (int32_t g0 = start; g0 <= end; g0 += 32) {
            const int32_t g1 = std::min(g0 + 31, end);
            float w0[32], w1[32], w2[32];
            int32_t columns[32];
            uint32_t texels[32], depths[32];
            TexelPosition positions[32];
            int32_t n = 0;
            for (int32_t x = g0; x <= g1; ++x) {
                float a0, a1, a2;
                if (!weights(x, a0, a1, a2))
                    continue;
                w0[n] = a0;
                w1[n] = a1;
                w2[n] = a2;
                columns[n] = x;
                depths[n] = depth.at(x, y);
                ++n;
            }
            inside += uint64_t(n);
            for (int32_t i = 0; i < n; ++i)
                positions[i] = triangleTexel(prim, shift, w0[i], w1[i]);
            for (int32_t i = 0; i < n; ++i) {
                tagSample(band, y, columns[i]);
                texels[i] = sampleTexture(sampler, positions[i].u, positions[i].v);
                markSample(band, y, columns[i]);
            }
            // The record mostly holds pointers to locals of this loop, so it is valid only during
            // the call. The span function adds to written through it. A group without a covered
            // pixel is passed on too, with n equal to 0.
            const GSTriangleSpan record{&n,   w0,     w1,     w2,    &v0,     &v1,
                                        &v2,  &prim,  texels, &prim, columns, &written,
                                        this, &setup, &y,     depths};
            span(record);
        }
        (void)iip;
    }
    // 9. Counting.
    if (band.stats != nullptr) {
        GSBandStats& st = *band.stats;
        st.box += box;
        st.inside += inside;
        st.written += written;
        if (textured)
            st.texsamples += inside;
        // Uses the whole clipped box and not the rows of this band, so all bands of a large
        // triangle classify it alike. A box of 256 by 256 pixels, 65536, is the smallest square
        // one that counts as big.
        if ((int64_t(bottom) - top + 1) * (int64_t(right) - left + 1) >= 65536) {
            st.bigbox += box;
            st.biginside += inside;
        }
    }
}

// ---- Sprites ------------------------------------------------------------

namespace raster {
// One wrapped u position per column of the clipped sprite, per thread.
thread_local std::vector<GSTexelCoord> spriteColumns;
} // namespace raster

void GSCpuBackend::RasterizeSprite(const GSRasterPrim& prim, const GSRasterBand& band) {
    const GSContext& c = prim.context;
    const GSRasterVertex& v0 = prim.vertices[0];
    const GSRasterVertex& v1 = prim.vertices[1];
    const int32_t ox = int32_t(c.ofx >> 4);
    const int32_t oy = int32_t(c.ofy >> 4);
    const int32_t xa = truncToInt32(v0.x) - ox, ya = truncToInt32(v0.y) - oy;
    const int32_t xb = truncToInt32(v1.x) - ox, yb = truncToInt32(v1.y) - oy;
    // The two corners may come in any order; the smaller coordinates become the left and top
    // edges.
    const int32_t left = std::min(xa, xb), top = std::min(ya, yb);
    // The far edge is not covered: x from 10 to 20 draws columns 10..19. A sprite with no width or
    // height still draws one column or row.
    const int32_t width = std::max(std::abs(xb - xa), 1);
    const int32_t height = std::max(std::abs(yb - ya), 1);
    const int32_t right = left + width - 1, bottom = top + height - 1;
    if (right < int32_t(c.scax0) || left > int32_t(c.scax1) || bottom < int32_t(c.scay0) ||
        top > int32_t(c.scay1))
        return;
    const int32_t cleft = std::max(left, int32_t(c.scax0));
    const int32_t cright = std::min(right, int32_t(c.scax1));
    const int32_t ctop = std::max(top, int32_t(c.scay0));
    const int32_t cbottom = std::min(bottom, int32_t(c.scay1));
    const int32_t first = std::max(band.rowBegin, ctop);
    const int32_t last = std::min(band.rowEnd - 1, cbottom);
    // An inverted scissor (SCAX0 past SCAX1) passes the overlap test above yet covers no column.
    if (first > last || cleft > cright)
        return;
    // Depth, colour and fog come from the second vertex and are constant over the sprite. Only the
    // texture position uses both.
    const uint32_t z = depthOf(v1.z);
    const bool textured = prim.attributes[2] != 0;
    uint64_t written = 0;
    GSPixelSetup setup;
    initBandPixelSetup(setup, prim, band);
    raster::RowPlan plan;
    const bool rowPaths = !forcePixelPath && (!textured || samplesAreUnaffected(band)) &&
                          raster::planRows(plan, setup, memory_, cleft, first, cright, last);
    if (!textured && rowPaths) {
        written = raster::shadeRectangle(plan, cleft, cright, first, last, v1.r, v1.g, v1.b, v1.a,
                                         v1.f, z);
    } else if (!textured) {
        for (int32_t y = first; y <= last; ++y)
            for (int32_t x = cleft; x <= cright; ++x)
                if (shadePixel(setup, x, y, v1.r, v1.g, v1.b, v1.a, v1.f, z))
                    ++written;
    } else {
        const bool fst = prim.attributes[6] != 0;
        const float tw = float(prim.textureWidth);
        const float th = float(prim.textureHeight);
        float ua, va, ub, vb;
        if (fst) {
            ua = float(v0.u) * 0.0625f;
            va = float(v0.v) * 0.0625f;
            ub = float(v1.u) * 0.0625f;
            vb = float(v1.v) * 0.0625f;
        } else {
            float qa = v0.q;
            // A Q near zero, or a NaN, is replaced by 1 before the division, as for triangles.
            // Each corner is divided by its own Q, and the results are interpolated linearly.
            if (!(std::fabs(qa) > 1e-8f))
                qa = 1.0f;
            float qb = v1.q;
            if (!(std::fabs(qb) > 1e-8f))
                qb = 1.0f;
            ua = (v0.s / qa) * tw;
            va = (v0.t / qa) * th;
            ub = (v1.s / qb) * tw;
            vb = (v1.t / qb) * th;
        }
        // UV positions are rounded to the nearest sixteenth and held within 16 bits: 2.53 becomes
        // 40, or 2.5. For ST the division and multiplication by size do not cancel exactly in
        // float, so removing them could change the output bytes.
        auto quantise = [&](float t, float size) {
            if (fst) {
                int32_t p = truncToInt32(t * 16.0f + 0.5f);
                p = p < 0 ? 0 : (p > 65535 ? 65535 : p);
                return float(p) * 0.0625f;
            }
            return (t / size) * size;
        };
        const uint64_t clamp = c.clamp;
        const bool bilinear = prim.linearFilter != 0;
        const float fw = std::max(1.0f, float(width));
        const float fh = std::max(1.0f, float(height));
        // The vector keeps its capacity between sprites, and being per thread it needs no lock
        // between band workers.
        std::vector<GSTexelCoord>& columns = raster::spriteColumns;
        columns.assign(size_t(int64_t(cright) - cleft + 1), GSTexelCoord{});
        for (int32_t x = cleft; x <= cright; ++x) {
            // Measured from the unclipped left edge, so the scissor does not shift the texture.
            // With a width of 10 and u from 0 to 20, a sprite clipped by 3 columns starts at u 6.
            const float u = quantise((float(x - left) / fw) * (ub - ua) + ua, tw);
            columns[size_t(x - cleft)] =
                wrapTexelCoord(u, prim.textureWidth, clamp & 3, int32_t((clamp >> 4) & 0x3FF),
                               int32_t((clamp >> 14) & 0x3FF), bilinear);
        }
        GSTextureSampler sampler;
        setupSampler(sampler, prim, band.pageWindow, band.clutSnapshot);
        // A null span selects the single pixel loop. The row paths are tried first and leave it
        // unused.
        const SpriteSpanFunction span = band.spansAllowed && !forcePixelPath
                                            ? spriteSpanFor(setup.framePsm, setup.zPsm)
                                            : nullptr;
        raster::RowPixels pixels;
        const bool nearestRow = raster::nearestRowFits(sampler);
        const bool bilinearRow = raster::bilinearRowFits(sampler);
        // Fog and depth are the same for the whole sprite, so they are filled once, to the full
        // length of the arrays.
        if (rowPaths) {
            std::memset(pixels.fog, v1.f, sizeof pixels.fog);
            std::fill(std::begin(pixels.depth), std::end(pixels.depth), z);
        }
        for (int32_t y = first; y <= last; ++y) {
            // v depends only on the row, so it is wrapped once here and shared by the row's
            // columns. It too is measured from the unclipped edge.
            const float t = quantise((float(y - top) / fh) * (vb - va) + va, th);
            const GSTexelCoord v = wrapTexelCoord(t, prim.textureHeight, (clamp >> 2) & 3,
                                                  int32_t((clamp >> 24) & 0x3FF),
                                                  int32_t((clamp >> 34) & 0x3FF), bilinear);
            if (rowPaths) {
                for (int32_t c0 = cleft; c0 <= cright; c0 += raster::rowChunk) {
                    // The last chunk may be shorter. Only the first n entries of the arrays are
                    // valid from here on.
                    const int32_t n = std::min<int32_t>(raster::rowChunk, cright - c0 + 1);
                    alignas(32) uint32_t texels[raster::rowChunk];
                    if (nearestRow) {
                        int32_t us[raster::rowChunk], vs[raster::rowChunk];
                        for (int32_t i = 0; i < n; ++i) {
                            us[i] = columns[size_t(c0 + i - cleft)].first;
                            vs[i] = v.first;
                            pixels.column[i] = c0 + i;
                        }
                        raster::sampleNearestRow(sampler, memory_, us, vs, n, texels);
                    } else if (bilinearRow) {
                        raster::TexelPositions at;
                        for (int32_t i = 0; i < n; ++i) {
                            const GSTexelCoord& u = columns[size_t(c0 + i - cleft)];
                            at.u0[i] = u.first;
                            at.u1[i] = u.second;
                            at.fu[i] = u.fraction;
                            at.v0[i] = v.first;
                            at.v1[i] = v.second;
                            at.fv[i] = v.fraction;
                            pixels.column[i] = c0 + i;
                        }
                        raster::sampleBilinearRow(sampler, memory_, at, n, texels);
                    } else {
                        for (int32_t i = 0; i < n; ++i) {
                            texels[i] = sampleTexture(sampler, columns[size_t(c0 + i - cleft)], v);
                            pixels.column[i] = c0 + i;
                        }
                    }
                    // The colours must be filled again for each chunk, because combineRow leaves
                    // its result in these arrays for shade.
                    std::memset(pixels.red, v1.r, size_t(n));
                    std::memset(pixels.green, v1.g, size_t(n));
                    std::memset(pixels.blue, v1.b, size_t(n));
                    std::memset(pixels.alpha, v1.a, size_t(n));
                    raster::combineRow(c.tex, pixels, n, texels);
                    written += plan.shade(plan, y, pixels, n);
                }
                // The columns of a sprite row are all sampled, so the last one, cright, is what
                // the single pixel loop would leave in the mark.
                markSample(band, y, cright);
                continue;
            }
            if (span != nullptr) {
                // As with triangles, the record points at locals and is good only for this call,
                // and written is updated through it.
                const GSSpriteSpan record{&cleft, &cright, &band,    &y,    this,  &sampler,
                                          &v,     &c.tex,  &v1.r,    &v1.g, &v1.b, &v1.a,
                                          &z,     &v1,     &written, &setup};
                span(record);
                continue;
            }
            for (int32_t x = cleft; x <= cright; ++x) {
                tagSample(band, y, x);
                const uint32_t texel = sampleTexture(sampler, columns[size_t(x - cleft)], v);
                markSample(band, y, x);
                const uint32_t colour =
                    combineTexel(c.tex, v1.r, v1.g, v1.b, v1.a, uint8_t(texel), uint8_t(texel >> 8),
                                 uint8_t(texel >> 16), uint8_t(texel >> 24));
                if (shadePixel(setup, x, y, uint8_t(colour), uint8_t(colour >> 8),
                               uint8_t(colour >> 16), uint8_t(colour >> 24), v1.f, z))
                    ++written;
            }
        }
    }
    if (band.stats != nullptr) {
        // A sprite covers its whole clipped rectangle, so the same count serves as box, inside and
        // texture samples. Widening before the subtraction keeps the size from overflowing.
        const uint64_t n =
            uint64_t(int64_t(last) - first + 1) * uint64_t(int64_t(cright) - cleft + 1);
        band.stats->box += n;
        band.stats->inside += n;
        band.stats->written += written;
        if (textured)
            band.stats->texsamples += n;
    }
}

} // namespace veskar2
