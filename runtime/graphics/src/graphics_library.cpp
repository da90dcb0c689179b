// The graphics library's video mode and environment records: the handlers
// fill the SDK's records in guest memory and apply them, privileged
// registers to guest memory's block and general registers one by one to the
// GS front end.

#include "internal.h"

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/graphics/graphics.h"
#include "runtime/gs/gs.h"
#include "runtime/memory/ps2_memory.h"

#include <algorithm>
#include <atomic>

namespace veskar2 {
namespace {

using graphics::arg;
using graphics::load64;
using graphics::putPair;
using graphics::setResult;
using graphics::store64;

constexpr uint32_t dispEnvBytes = 40;
constexpr uint32_t drawEnvBytes = 128;
constexpr uint32_t clearBytes = 96;
// Two 40-byte display environments, then two halves of 240 bytes at 80 and 320. The Dc record's
// halves, at 80 and 448, take 368 bytes each: a tag, two drawing environments and a clear.
constexpr uint32_t dbuffBytes = 560;
constexpr uint32_t dbuffDcBytes = 816;

// Slots of the privileged block.
constexpr int slotPmode = 0, slotSmode2 = 2, slotDispfb1 = 7, slotDisplay1 = 8, slotDispfb2 = 9,
              slotDisplay2 = 10, slotBgcolor = 14;

// sceGsResetGraph sets the mode here and the record builders read it, so records built before a
// reset keep the old mode's layout.
GraphicsParams params;

void publish(PS2Runtime* runtime) {
    if (runtime == nullptr)
        return;
    uint8_t* scratch = runtime->memory().scratchpad();
    if (scratch == nullptr)
        return;
    // One byte a field, interlace lowest: interlace 1, video mode 2 and field mode 1 give 0x010201
    // under the version byte.
    const uint32_t word = uint32_t(params.interlace) | uint32_t(params.videoMode) << 8 |
                          uint32_t(params.fieldFrameMode) << 16 | uint32_t(params.version) << 24;
    graphics::store32(scratch + 0x100, word);
}

int16_t s16(uint32_t v) {
    return static_cast<int16_t>(v & 0xFFFF);
}

// The display environment's DISPLAY word, or nothing for a video mode
// without a display position.
bool displayWord(int32_t w, int32_t h, int32_t dx, int32_t dy, uint64_t& display) {
    if ((params.videoMode == 2 || params.videoMode == 3) && w > 0) {
        // The magnification is 2560 / w rounded up: 640 gives 3199 / 640 = 4, 512 gives 5. dx
        // counts frame pixels and so is multiplied by it. The w > 0 test above guards the
        // division.
        const int32_t magh = (w + 2559) / w;
        const bool pal = params.videoMode == 3;
        const bool interlaced = params.interlace == 1;
        const int32_t x = (pal ? 656 : 636) + magh * dx;
        const int32_t base = pal ? (interlaced ? 72 : 36) : (interlaced ? 50 : 25);
        const int32_t y = dy + base;
        // In frame mode an interlaced screen shows twice the lines: 224 becomes 448, stored as
        // 447.
        if (interlaced && params.fieldFrameMode != 0)
            h *= 2;
        display = uint64_t(x & 0xFFF) | uint64_t(y & 0x7FF) << 12 |
                  uint64_t((magh - 1) & 0xF) << 23 | uint64_t((magh * w - 1) & 0xFFF) << 32 |
                  uint64_t((h - 1) & 0x7FF) << 44;
        return true;
    }
    if (params.videoMode == 0x50) {
        // This mode shows each pixel twice (a 1 in the magnification field means 2) and centres w
        // in 720: 640 gives 40 * 2 + 232 = 312.
        const int32_t x = (((720 - w) / 2 + dx) * 2 + 232) & 0xFFF;
        const int32_t y = (dy + 35) & 0x7FF;
        display = uint64_t(x) | uint64_t(y) << 12 | uint64_t(1) << 23 |
                  uint64_t((2 * w - 1) & 0xFFF) << 32 | uint64_t((h - 1) & 0x7FF) << 44;
        return true;
    }
    return false;
}

// The five words of a display environment, filled in place.
void defDispEnv(uint8_t* rec, uint32_t psm, int32_t w, int32_t h, int32_t dx, int32_t dy) {
    // This PMODE value turns on read circuit 2 and leaves circuit 1 off.
    store64(rec, 0x66);
    // SMODE2: 2 is frame mode without interlace, 3 interlaced frame mode and 1 interlaced field
    // mode.
    store64(rec + 8, params.interlace == 0 ? 2 : params.fieldFrameMode != 0 ? 3 : 1);
    store64(rec + 16, uint64_t(psm & 0xF) << 15 | uint64_t(((w + 63) >> 6) & 0x3F) << 9);
    uint64_t display;
    // For other video modes the word in the record stays as it was.
    if (displayWord(w, h, dx, dy, display))
        store64(rec + 24, display);
    store64(rec + 32, 0);
}

// ztest 2 gives 0x50000. For 0 the test stays on with the method ALWAYS (0x30000), so that no
// pixel is rejected by depth.
uint64_t testWord(uint32_t ztest) {
    return (ztest & 3) != 0 ? (uint64_t(ztest & 3) << 17) | 0x10000 : 0x30000;
}

// Eight A+D pairs of one context's drawing registers.
void defDrawEnv(uint8_t* rec, int context, int32_t w, int32_t h, uint32_t fbp, uint32_t fbw,
                uint32_t psm, uint32_t zbp, uint32_t zpsm, uint32_t ztest, uint32_t dthe) {
    // Context 2's registers sit one above context 1's, as with FRAME at 0x4C and 0x4D. PRMODECONT,
    // COLCLAMP and DTHE exist once and take no offset.
    const uint64_t c = context == 2 ? 1 : 0;
    putPair(rec, uint64_t(fbp & 0x1FF) | uint64_t(fbw & 0x3F) << 16 | uint64_t(psm & 0x3F) << 24,
            0x4C + c);
    // Bit 32 masks depth writes when ztest is 0, which together with testWord's ALWAYS leaves the
    // depth buffer out of use.
    putPair(rec + 16,
            uint64_t(zbp & 0x1FF) | uint64_t(zpsm & 0xF) << 24 | uint64_t((ztest & 3) == 0) << 32,
            0x4E + c);
    // Puts the picture's centre at 2048, in sixteenths: width 640 gives (2048 - 320) * 16 =
    // 0x6C00. defClear has to use the same origin to cover the frame.
    const uint64_t ox = uint64_t(((2048 - (w >> 1)) << 4) & 0xFFFF);
    const uint64_t oy = uint64_t(((2048 - (h >> 1)) << 4) & 0xFFFF);
    putPair(rec + 32, ox | oy << 32, 0x18 + c);
    putPair(rec + 48, uint64_t((w - 1) & 0x7FF) << 16 | uint64_t((h - 1) & 0x7FF) << 48, 0x40 + c);
    putPair(rec + 64, 1, 0x1A);
    putPair(rec + 80, 1, 0x46);
    putPair(rec + 96, dthe, 0x45);
    putPair(rec + 112, testWord(ztest), 0x47 + c);
}

// The order matters: the depth test is opened, primitive and colour are set, then come the
// sprite's two corners, the second of which draws it, and last the wanted depth test. ctx counts
// from 0 here, where defDrawEnv's context counts from 1. For width 640, x runs from 0x6C00 to
// 0x9400.
void defClear(uint8_t* rec, int32_t w, int32_t h, uint32_t ztest, uint32_t ctx) {
    putPair(rec, 0x30000, 0x47 + ctx);
    putPair(rec + 16, 6 | ctx << 9, 0x00);
    putPair(rec + 32, 0x3F80000000000000ull, 0x01);
    const uint32_t x0 = uint32_t((2048 - (w >> 1)) << 4) & 0xFFFF;
    const uint32_t y0 = uint32_t((2048 - (h >> 1)) << 4) & 0xFFFF;
    putPair(rec + 48, x0 | y0 << 16, 0x05);
    putPair(rec + 64, ((x0 + uint32_t(w) * 16) & 0xFFFF) | ((y0 + uint32_t(h) * 16) & 0xFFFF) << 16,
            0x05);
    putPair(rec + 80, testWord(ztest), 0x47 + ctx);
}

// A release store of the whole 64-bit word, so that a thread loading it atomically sees no
// half-written value.
void storePriv(PS2Runtime* runtime, int slot, uint64_t value) {
    std::atomic_ref<uint64_t>(runtime->memory().gsPrivRegisters()[slot])
        .store(value, std::memory_order_release);
}

// A display environment into the privileged block (under the gate).
void applyDispEnv(PS2Runtime* runtime, const uint8_t* env) {
    if (!graphics::gateOpen(runtime))
        return;
    // Both read circuits get the same buffer and position, so the picture does not depend on which
    // of them PMODE enables.
    storePriv(runtime, slotPmode, load64(env));
    storePriv(runtime, slotSmode2, load64(env + 8));
    storePriv(runtime, slotDispfb1, load64(env + 16));
    storePriv(runtime, slotDispfb2, load64(env + 16));
    storePriv(runtime, slotDisplay1, load64(env + 24));
    storePriv(runtime, slotDisplay2, load64(env + 24));
    storePriv(runtime, slotBgcolor, load64(env + 32));
}

void writePairs(PS2Runtime* runtime, const uint8_t* pairs, uint32_t count) {
    if (!graphics::gateOpen(runtime))
        return;
    // In each pair the value comes first and the register number 8 bytes later. They go out in
    // record order, which the clear sprite depends on.
    for (uint32_t i = 0; i < count; ++i)
        runtime->gs().writeRegister(uint8_t(load64(pairs + 16 * i + 8)), load64(pairs + 16 * i));
}

} // namespace

GraphicsParams& graphicsParams() {
    return params;
}

// A page covers 64 by 32 pixels, or 64 by 64 when psm has bit 1 set. 640 by 448 is 10 * 14 = 140
// pages in 32-bit colour and 70 in 16-bit, doubled for two buffers except in interlaced field
// mode. The products are unsigned so that an overflow wraps, and the result is cut to 16 bits.
int16_t frameBufferPages(uint32_t psm, int32_t w, int32_t h) {
    const int32_t across = (w + 63) / 64;
    const int32_t down = (psm & 2) != 0 ? (h + 63) / 64 : (h + 31) / 32;
    int32_t pages = int32_t(uint32_t(across) * uint32_t(down));
    if (!(params.interlace == 1 && params.fieldFrameMode == 0))
        pages = int32_t(uint32_t(pages) * 2);
    return static_cast<int16_t>(pages);
}

uint32_t bytesForPixels(uint32_t psm, uint64_t n) {
    uint64_t bytes;
    switch (psm) {
    case 0x01:
    case 0x31:
        bytes = 3 * n;
        break;
    case 0x02:
    case 0x0A:
    case 0x32:
    case 0x3A:
        bytes = 2 * n;
        break;
    case 0x13:
    case 0x1B:
        bytes = n;
        break;
    case 0x14:
    case 0x24:
    case 0x2C:
        // Two pixels a byte, rounded up: 5 pixels take 3 bytes.
        bytes = (n + 1) / 2;
        break;
    default:
        bytes = 4 * n;
        break;
    }
    // Capped, so that a size past 32 bits gives the largest value instead of wrapping to a small
    // one.
    return uint32_t(std::min<uint64_t>(bytes, 0xFFFFFFFFull));
}

} // namespace veskar2

namespace ps2_stubs {

using namespace veskar2;
using graphics::arg;
using graphics::load64;
using graphics::putPair;
using graphics::setResult;
using graphics::store64;

void sceGsGetGParam(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (runtime == nullptr || runtime->memory().scratchpad() == nullptr) {
        setResult(ctx, 0);
        return;
    }
    // Published again on each call, so that the guest reads the current fields.
    publish(runtime);
    setResult(ctx, int32_t(graphicsParamsGuestAddress));
}

void sceGsPutDispEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint8_t* env = graphics::mapRecord(rdram, arg(ctx, PS2_A0), dispEnvBytes);
    if (env == nullptr) {
        setResult(ctx, -1);
        return;
    }
    applyDispEnv(runtime, env);
    setResult(ctx, 0);
}

void sceGsPutDrawEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = arg(ctx, PS2_A0);
    // The tag is mapped alone first, because its count decides how much must be mapped.
    const uint8_t* tag = graphics::mapRecord(rdram, address, 16);
    if (tag == nullptr) {
        setResult(ctx, -1);
        return;
    }
    const uint32_t n = uint32_t(load64(tag) & 0x7FFF);
    if (n == 0) {
        setResult(ctx, 0);
        return;
    }
    // The pairs must follow the tag in the same block.
    const uint8_t* all = graphics::mapRecord(rdram, address, 16 + uint64_t(n) * 16);
    if (all == nullptr) {
        setResult(ctx, -1);
        return;
    }
    writePairs(runtime, all + 16, n);
    setResult(ctx, 0);
}

void sceGsResetGraph(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mode = arg(ctx, PS2_A0) & 0xFFFF;
    // Other modes return 0 and leave the video mode as it is.
    if (mode == 0 || mode == 5) {
        params.interlace = uint8_t(arg(ctx, PS2_A1));
        params.videoMode = uint8_t(arg(ctx, PS2_A2));
        params.fieldFrameMode = (arg(ctx, PS2_A3) & 0xFFFF) != 0 ? 1 : 0;
        publish(runtime);
        R5900Context crt;
        crt.gpr[PS2_A0].u64[0] = params.interlace & 1;
        crt.gpr[PS2_A1].u64[0] = params.videoMode;
        crt.gpr[PS2_A2].u64[0] = arg(ctx, PS2_A3) & 1;
        ps2_syscalls::GsSetCrt(rdram, &crt, runtime);
    }
    setResult(ctx, 0);
}

void sceGsSetDefClear(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    uint8_t* rec = graphics::mapRecord(rdram, arg(ctx, PS2_A0), clearBytes);
    if (rec == nullptr) {
        setResult(ctx, -1);
        return;
    }
    const uint32_t ztest = arg(ctx, PS2_A1) & 0xFFFF;
    const int32_t x = s16(arg(ctx, PS2_A2)), y = s16(arg(ctx, PS2_A3));
    const int32_t w = s16(arg(ctx, PS2_T0)), h = s16(arg(ctx, PS2_T1));
    const uint64_t r = arg(ctx, PS2_T2) & 0xFF, g = arg(ctx, PS2_T3) & 0xFF;
    // Blue, alpha and depth come after the eight register arguments, from 8-byte stack slots.
    const uint64_t b = graphics::stackWord(rdram, runtime, ctx, 0) & 0xFF;
    const uint64_t a = graphics::stackWord(rdram, runtime, ctx, 8) & 0xFF;
    const uint64_t z = graphics::stackWord(rdram, runtime, ctx, 16);
    putPair(rec, 0x30000, 0x47);
    putPair(rec + 16, 6, 0x00);
    putPair(rec + 32, r | g << 8 | b << 16 | a << 24 | 0x3F800000ull << 32, 0x01);
    // Unlike in defClear the position is the caller's own, with no centring: x 1728 and width 640
    // give 0x6C00 to 0x9400.
    putPair(rec + 48, uint64_t((x & 0xFFF) << 4) | uint64_t((y & 0xFFF) << 4) << 16 | z << 32,
            0x05);
    putPair(rec + 64,
            uint64_t(((x + w) << 4) & 0xFFFF) | uint64_t(((y + h) << 4) & 0xFFFF) << 16 | z << 32,
            0x05);
    putPair(rec + 80, ztest != 0 ? (uint64_t(ztest & 3) << 17) | 0x10000 : 0x30000, 0x47);
    setResult(ctx, 6);
}

void sceGsSetDefDBuffDc(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* rec = graphics::mapRecord(rdram, arg(ctx, PS2_A0), dbuffDcBytes);
    if (rec == nullptr) {
        setResult(ctx, -1);
        return;
    }
    const uint32_t psm = arg(ctx, PS2_A1);
    int32_t w = s16(arg(ctx, PS2_A2)), h = s16(arg(ctx, PS2_A3));
    if (w == 0)
        w = 640;
    if (h == 0)
        h = 448;
    const uint32_t ztest = arg(ctx, PS2_T0), zpsm = arg(ctx, PS2_T1);
    const bool clear = arg(ctx, PS2_T2) != 0;
    const int32_t across = (w + 63) / 64;
    const int32_t down = (psm & 2) != 0 ? (h + 63) / 64 : (h + 31) / 32;
    const uint32_t pages = uint32_t(across * down);
    const bool fieldInterlaced = params.interlace == 1 && params.fieldFrameMode == 0;
    // Where the first half draws. At 140 pages a buffer and no interlace, the buffers sit at 0 and
    // 140 and depth at 280; in interlaced field mode both halves share page 0 and depth starts at
    // 140.
    const uint32_t fbp2 =
        (params.interlace == 0 || (params.interlace == 1 && params.fieldFrameMode == 1)) ? pages
                                                                                         : 0;
    const uint32_t zbp = (fieldInterlaced ? pages : 2 * pages) & 0xFFFF;

    // Cleared first, because some video modes give no display word and the clear pairs are filled
    // on request.
    std::memset(rec, 0, dbuffDcBytes);
    defDispEnv(rec, psm, w, h, 0, 0);
    defDispEnv(rec + 40, psm, w, h, 0, 0);
    // The halves cross over: half 0 shows page 0 and draws at fbp2, half 1 shows fbp2 and draws at
    // page 0. The base is added here because defDispEnv leaves it 0.
    store64(rec + 56, load64(rec + 56) | (fbp2 & 0x1FF));
    // One tag for each half: two contexts of eight pairs make 16, and a clear adds six.
    // sceGsSwapDBuffDc tells from the 22 that a clear is there.
    for (uint32_t tag : {80u, 448u}) {
        store64(rec + tag, 0x1000000000008000ull | (clear ? 22 : 16));
        store64(rec + tag + 8, 0x0E);
    }
    const uint32_t fbw1 = uint32_t(std::max(1, (w + 63) >> 6));
    const uint32_t fbw2 = uint32_t((w >> 6) & 0x3F);
    const uint32_t dthe = (psm & 2) != 0 ? 1 : 0;
    defDrawEnv(rec + 96, 1, w, h, fbp2, fbw1, psm, zbp, zpsm, ztest, dthe);
    defDrawEnv(rec + 224, 2, w, h, fbp2, fbw2, psm, zbp, zpsm, ztest, dthe);
    defDrawEnv(rec + 464, 1, w, h, 0, fbw1, psm, zbp, zpsm, ztest, dthe);
    defDrawEnv(rec + 592, 2, w, h, 0, fbw2, psm, zbp, zpsm, ztest, dthe);
    if (clear) {
        defClear(rec + 352, w, h, ztest, 0);
        defClear(rec + 720, w, h, ztest, 0);
    }
    setResult(ctx, 0);
}

void sceGsSetDefDBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    uint8_t* rec = graphics::mapRecord(rdram, arg(ctx, PS2_A0), dbuffBytes);
    if (rec == nullptr) {
        setResult(ctx, -1);
        return;
    }
    const uint32_t psm = arg(ctx, PS2_A1);
    int32_t w = s16(arg(ctx, PS2_A2)), h = s16(arg(ctx, PS2_A3));
    if (w == 0)
        w = 640;
    if (h == 0)
        h = 448;
    const uint32_t ztest = graphics::stackWord(rdram, runtime, ctx, 16);
    const uint32_t zpsm = graphics::stackWord(rdram, runtime, ctx, 20);
    const uint32_t fbw = uint32_t(std::max(1, (w + 63) >> 6));
    std::memset(rec, 0, dbuffBytes);
    for (uint32_t env : {0u, 40u}) {
        store64(rec + env, 0x8007);
        store64(rec + env + 8, uint64_t(params.fieldFrameMode & 1) << 1 | (params.interlace & 1));
        store64(rec + env + 16, uint64_t(psm & 0x1F) << 15 | uint64_t(fbw & 0x3F) << 9);
        // The width in video clocks, magnified as the display environment's
        // is: in pixels with no magnification the display circuits would
        // show the frame in a quarter of the screen's width.
        const int64_t magh = w > 0 ? (w + 2559) / w : 1;
        // 0x2027C is a start of 636 across and 32 down. Width 640 gives a magnification of 4 and a
        // stored width of 2559.
        store64(rec + env + 24, 0x2027Cull | uint64_t((magh - 1) & 0xF) << 23 |
                                    uint64_t((magh * w - 1) & 0xFFF) << 32 |
                                    uint64_t((h - 1) & 0x7FF) << 44);
        store64(rec + env + 32, 0);
    }
    const uint32_t zbp = uint32_t(frameBufferPages(psm, w, h));
    // The tag takes 16 bytes, so sceGsSwapDBuff finds the pairs at 96 and 336.
    for (uint32_t half : {80u, 320u}) {
        store64(rec + half, 0x100000000000800Eull);
        store64(rec + half + 8, 0x0E0E0E0E0E0E0E0Eull);
        defDrawEnv(rec + half + 16, 1, w, h, 0, fbw, psm, zbp, zpsm, ztest, 0);
    }
    setResult(ctx, 0);
}

void sceGsSetDefDispEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* rec = graphics::mapRecord(rdram, arg(ctx, PS2_A0), dispEnvBytes);
    if (rec == nullptr) {
        setResult(ctx, -1);
        return;
    }
    int32_t w = s16(arg(ctx, PS2_A2)), h = s16(arg(ctx, PS2_A3));
    // A negative size also falls back to the default here; the double-buffer setters do that for 0
    // alone.
    if (w <= 0)
        w = 640;
    if (h <= 0)
        h = 448;
    defDispEnv(rec, arg(ctx, PS2_A1), w, h, s16(arg(ctx, PS2_T0)), s16(arg(ctx, PS2_T1)));
    setResult(ctx, 0);
}

namespace {
void setDefDrawEnv(uint8_t* rdram, R5900Context* ctx, int context) {
    uint8_t* rec = graphics::mapRecord(rdram, arg(ctx, PS2_A0), drawEnvBytes);
    const uint32_t psm = arg(ctx, PS2_A1);
    int32_t w = s16(arg(ctx, PS2_A2)), h = s16(arg(ctx, PS2_A3));
    if (w <= 0)
        w = 640;
    if (h <= 0)
        h = 448;
    if (rec != nullptr) {
        const uint32_t fbw =
            context == 1 ? uint32_t((w + 63) >> 6) & 0x3F : uint32_t(w >> 6) & 0x3F;
        defDrawEnv(rec, context, w, h, 0, fbw, psm & 0xF, uint32_t(frameBufferPages(psm, w, h)),
                   arg(ctx, PS2_T1) & 0xF, arg(ctx, PS2_T0) & 3, (psm >> 1) & 1);
    }
    setResult(ctx, 8);
}
} // namespace

void sceGsSetDefDrawEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setDefDrawEnv(rdram, ctx, 1);
}
void sceGsSetDefDrawEnv2(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setDefDrawEnv(rdram, ctx, 2);
}

void sceGsSwapDBuffDc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint8_t* mapped = runtime != nullptr && rdram != nullptr
                                ? graphics::mapRecord(rdram, arg(ctx, PS2_A0), dbuffDcBytes)
                                : nullptr;
    if (mapped == nullptr) {
        setResult(ctx, -1);
        return;
    }
    uint8_t rec[dbuffDcBytes];
    // All reads below use this copy, so a guest thread changing the record midway cannot make the
    // checks and the writes disagree.
    std::memcpy(rec, mapped, sizeof rec);
    const uint32_t id = arg(ctx, PS2_A1) & 1;
    applyDispEnv(runtime, rec + 40 * id);
    const uint32_t buffer = id == 0 ? 96 : 464;
    writePairs(runtime, rec + buffer, 8);
    writePairs(runtime, rec + buffer + 128, 8);
    const uint8_t* tag = rec + (id == 0 ? 80 : 448);
    const uint8_t* clear = rec + (id == 0 ? 352 : 720);
    // The clear runs if the tag counts it and its pairs still hold a colour (0x01) and two corners
    // (0x05). clearFramebuffer gets the context from PRIM bit 9 and the low 32 bits of the colour;
    // then the six pairs go out too, ending with the depth test put back.
    if ((load64(tag) & 0x7FFF) >= 22 && (load64(clear + 40) & 0xFF) == 0x01 &&
        (load64(clear + 56) & 0xFF) == 0x05 && (load64(clear + 72) & 0xFF) == 0x05) {
        runtime->gs().clearFramebuffer(((load64(clear + 16) >> 9) & 1) != 0,
                                       uint32_t(load64(clear + 32)));
        writePairs(runtime, clear, 6);
    }
    // The other buffer's index, which the caller can pass next time.
    setResult(ctx, int32_t(id ^ 1));
}

void sceGsSwapDBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint8_t* mapped = runtime != nullptr && rdram != nullptr
                                ? graphics::mapRecord(rdram, arg(ctx, PS2_A0), dbuffBytes)
                                : nullptr;
    if (mapped == nullptr) {
        setResult(ctx, -1);
        return;
    }
    uint8_t rec[dbuffBytes];
    std::memcpy(rec, mapped, sizeof rec);
    const uint32_t id = arg(ctx, PS2_A1) & 1;
    applyDispEnv(runtime, rec + 40 * id);
    writePairs(runtime, rec + (id == 0 ? 96 : 336), 8);
    setResult(ctx, int32_t(id ^ 1));
}

void sceGszbufaddr(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // 640 by 448 in 32-bit colour without interlace gives 280, the first page after two buffers.
    setResult(ctx,
              frameBufferPages(arg(ctx, PS2_A0), s16(arg(ctx, PS2_A1)), s16(arg(ctx, PS2_A2))));
}

} // namespace ps2_stubs
