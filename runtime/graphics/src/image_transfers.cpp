// Image transfers between guest memory and GS local memory through the GIF
// channel, and the waits for idle paths and for the vertical blank.

#include "internal.h"

#include "abi/host_handlers.h"
#include "platform/env_switches.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/graphics/graphics.h"
#include "runtime/gs/gs.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/syscalls/syscalls.h"

#include <algorithm>
#include <cstdlib>

namespace veskar2 {
namespace {

using graphics::arg;
using graphics::load64;
using graphics::putPair;
using graphics::setResult;
using graphics::store64;

// Six quadwords: a GIF tag followed by five more, for a load record and a store record alike.
constexpr uint32_t transferRecordBytes = 96;

// One side of a transfer as taken from a guest record. base and width are the raw BITBLTBUF
// fields, so width counts units of 64 pixels and may be 0; x, y, w and h are in pixels.
struct TransferRect {
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint16_t base = 0;
    uint8_t width = 0;
    uint8_t psm = 0;
};

// Pulls the rectangle out of the three register pairs by position alone; neither the GIF tag nor
// the register numbers are checked. On false, rect keeps what it held.
bool readTransferRecord(uint8_t* rdram, uint32_t address, bool load, TransferRect& rect) {
    const uint8_t* rec = graphics::mapRecord(rdram, address, transferRecordBytes);
    if (rec == nullptr)
        return false;
    // BITBLTBUF and TRXPOS hold the source in the low 32 bits and the destination in the high 32.
    // A load writes to GS memory, so its fields are in the high half; a store reads them from the
    // low half.
    const unsigned s = load ? 32 : 0;
    const uint64_t bitblt = load64(rec + 16), trxpos = load64(rec + 32), trxreg = load64(rec + 48);
    rect.base = uint16_t((bitblt >> s) & 0x3FFF);
    rect.width = uint8_t((bitblt >> (s + 16)) & 0x3F);
    rect.psm = uint8_t((bitblt >> (s + 24)) & 0x3F);
    rect.x = uint16_t((trxpos >> s) & 0x7FF);
    rect.y = uint16_t((trxpos >> (s + 16)) & 0x7FF);
    // TRXREG has one size for both directions, so no shift by s. Twelve bits are kept: 0xFFF is
    // the largest size, and 0x1000 reads back as 0.
    rect.w = uint16_t(trxreg & 0xFFF);
    rect.h = uint16_t((trxreg >> 32) & 0xFFF);
    return true;
}

// A buffer width of 0 is replaced by the pixel width rounded up to units of 64, at least 1: w =
// 640 gives 10, w = 65 gives 2, w = 0 gives 1.
uint32_t effectiveWidth(const TransferRect& rect) {
    return rect.width != 0 ? rect.width : uint32_t(std::max(1, (rect.w + 63) >> 6));
}

bool syncPathNoWait() {
    // The static is set on the first call, so a later change of the environment has no effect.
    static const bool on = veskar2::env::on("PLEXO_VU1_SYNCPATH_NOWAIT");
    return on;
}

void setDefImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool load) {
    uint32_t x, y, w, h;
    const uint32_t s16 = graphics::stackWord(rdram, runtime, ctx, 16);
    const uint32_t s20 = graphics::stackWord(rdram, runtime, ctx, 20);
    const uint32_t s24 = graphics::stackWord(rdram, runtime, ctx, 24);
    const uint32_t s28 = graphics::stackWord(rdram, runtime, ctx, 28);
    // The rectangle may come in t0 to t3 or in the stack words at 16 to 28. A nonzero width or
    // height shows which set is in use, and the registers win. With t2 = t3 = 0 and stack sizes 64
    // and 32, all four values come from the stack.
    if (arg(ctx, PS2_T2) != 0 || arg(ctx, PS2_T3) != 0) {
        x = arg(ctx, PS2_T0);
        y = arg(ctx, PS2_T1);
        w = arg(ctx, PS2_T2);
        h = arg(ctx, PS2_T3);
    } else if (s24 != 0 || s28 != 0) {
        x = s16;
        y = s20;
        w = s24;
        h = s28;
    } else {
        // Neither set has a size, so the rectangle is empty and each coordinate falls back on its
        // own.
        x = s16 != 0 ? s16 : arg(ctx, PS2_T0);
        y = s20 != 0 ? s20 : arg(ctx, PS2_T1);
        w = h = 0;
    }
    // Set before the record is mapped, so the guest gets 0 even if nothing can be written.
    setResult(ctx, 0);
    uint8_t* rec = graphics::mapRecord(rdram, arg(ctx, PS2_A0), transferRecordBytes);
    if (rec == nullptr)
        return;
    const uint64_t base = arg(ctx, PS2_A1) & 0xFFFF, width = arg(ctx, PS2_A2) & 0x3F;
    const uint64_t psm = arg(ctx, PS2_A3) & 0x3F;
    const unsigned s = load ? 32 : 0;
    // NREG is 1 and the descriptor 0x0E means A+D, so NLOOP is the number of pairs: four for a
    // load, where the IMAGE tag follows, five for a store.
    store64(rec, 0x1000000000000000ull | (load ? 4 : 5));
    store64(rec + 8, 0x0E);
    putPair(rec + 16, (base | width << 16 | psm << 24) << s, 0x50);
    putPair(rec + 32, (uint64_t(x & 0x7FF) | uint64_t(y & 0x7FF) << 16) << s, 0x51);
    putPair(rec + 48, uint64_t(w & 0xFFFF) | uint64_t(h & 0xFFFF) << 32, 0x52);
    if (load) {
        putPair(rec + 64, 0, 0x53);
        const uint64_t bytes = bytesForPixels(uint32_t(psm), uint64_t(w & 0xFFFF) * (h & 0xFFFF));
        // An IMAGE tag with EOP whose NLOOP is the size in quadwords, rounded up: 8200 bytes give
        // 513. sceGsExecLoadImage does not read this count; it works the size out again from the
        // rectangle.
        store64(rec + 80, 0x0800000000008000ull | (((bytes + 15) / 16) & 0x7FFF));
        store64(rec + 88, 0);
    } else {
        putPair(rec + 64, 0, 0x61);
        putPair(rec + 80, 1, 0x53);
    }
}

} // namespace
} // namespace veskar2

namespace ps2_stubs {

using namespace veskar2;
using graphics::arg;
using graphics::putPair;
using graphics::setResult;

// Rebuilds the registers from the record's fields instead of sending the record itself, so guest
// edits to its tags or to the other half of BITBLTBUF do not reach the GS.
void sceGsExecLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    TransferRect rect;
    if (!graphics::gateOpen(runtime) || !readTransferRecord(rdram, arg(ctx, PS2_A0), true, rect)) {
        setResult(ctx, -1);
        return;
    }
    const uint64_t row = bytesForPixels(rect.psm, rect.w);
    const uint64_t total = uint64_t(rect.h) * row;
    const uint8_t* source = graphics::mapRecord(rdram, arg(ctx, PS2_A1), total);
    // mapRecord has checked the whole length, so the upload cannot run past the end of the guest
    // block.
    if (row == 0 || source == nullptr) {
        setResult(ctx, -1);
        return;
    }
    // Only the destination half matters to a host-to-local transfer; the source half gets width 1
    // and the same format.
    const uint64_t bitblt = uint64_t(1) << 16 | uint64_t(rect.psm) << 24 |
                            uint64_t(rect.base) << 32 | uint64_t(effectiveWidth(rect)) << 48 |
                            uint64_t(rect.psm) << 56;
    const uint64_t trxpos = (uint64_t(rect.x) | uint64_t(rect.y) << 16) << 32;
    const uint64_t trxreg = uint64_t(rect.w) | uint64_t(rect.h) << 32;
    setResult(ctx, graphics::uploadImage(runtime, bitblt, trxpos, trxreg, source, total) ? 0 : -1);
}

void sceGsExecStoreImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    TransferRect rect;
    if (!graphics::gateOpen(runtime) || !readTransferRecord(rdram, arg(ctx, PS2_A0), false, rect)) {
        setResult(ctx, -1);
        return;
    }
    const uint64_t row = bytesForPixels(rect.psm, rect.w);
    const uint64_t total = uint64_t(rect.h) * row;
    uint8_t* destination = graphics::mapRecord(rdram, arg(ctx, PS2_A1), total);
    if (row == 0 || destination == nullptr || total > 0xFFFFFFFFull) {
        setResult(ctx, -1);
        return;
    }
    // One GIF tag and four A+D pairs, the five quadwords given to sendGifPiece.
    uint8_t packet[80];
    putPair(packet, 0x1000000000008004ull, 0x0E);
    putPair(packet + 16,
            uint64_t(rect.base) | uint64_t(effectiveWidth(rect)) << 16 | uint64_t(rect.psm) << 24 |
                uint64_t(1) << 48,
            0x50);
    putPair(packet + 32, uint64_t(rect.x) | uint64_t(rect.y) << 16, 0x51);
    putPair(packet + 48, uint64_t(rect.w) | uint64_t(rect.h) << 32, 0x52);
    // Writing TRXDIR starts the transfer, so it must follow the three registers that describe it.
    // The value 1 means local to host.
    putPair(packet + 64, 1, 0x53);
    if (!graphics::sendGifPiece(runtime, packet, 5)) {
        setResult(ctx, -1);
        return;
    }
    // The GS must have taken the packet first, since it sets which pixels are read. If the send
    // fails, the guest buffer stays untouched.
    runtime->gs().readLocalToHost(destination, uint32_t(total));
    setResult(ctx, 0);
}

void sceGsResetPath(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, 0);
}

void sceGsSetDefLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setDefImage(rdram, ctx, runtime, true);
}
void sceGsSetDefStoreImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setDefImage(rdram, ctx, runtime, false);
}

// With a0 nonzero, reports at once which paths are busy; with a0 zero, waits until they are idle
// and returns 0, or -1 on timeout.
void sceGsSyncPath(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (runtime == nullptr) {
        setResult(ctx, arg(ctx, PS2_A0) != 0 ? 0 : -1);
        return;
    }
    PS2Memory& memory = runtime->memory();
    // VIF1_STAT: busy while its FIFO count or its pipeline status is nonzero.
    auto vif1Busy = [&] { return (memory.readIORegister(0x10003C00) & 0x1F000003u) != 0; };
    // GIF_STAT: the two bits that name the active path, both 0 when none is.
    auto gifBusy = [&] { return (memory.readIORegister(0x10003020) & 0xC00u) != 0; };
    // STR, the bit of a DMA channel's CHCR that stays set while a transfer runs.
    auto strSet = [&](uint32_t chcr) { return (memory.readIORegister(chcr) & 0x100u) != 0; };
    if (arg(ctx, PS2_A0) != 0) {
        // A sum of flags: VIF1 channel 1, GIF channel 2, VIF1 unit 4, GIF path 16. If the VIF1
        // channel and the GIF path are busy, the result is 17.
        int32_t bits = 0;
        if (strSet(0x10009000))
            bits |= 1;
        if (strSet(0x1000A000))
            bits |= 2;
        if (vif1Busy())
            bits |= 4;
        if (gifBusy())
            bits |= 16;
        setResult(ctx, bits);
        return;
    }
    // The loops below only read registers, so the DMA model has to run before them.
    memory.runDmaChain();
    // One budget shared by all the waits, so the whole call ends after about 16.8 million busy
    // polls.
    uint32_t polls = 0;
    auto waitWhile = [&](auto busy) {
        while (busy()) {
            if (++polls > 0x1000000)
                return false;
        }
        return true;
    };
    // Waits from the DMA channels down to the GIF, as data flows. The first timeout skips the
    // rest, and the switch leaves out only the wait for the VIF1 unit.
    const bool idle = waitWhile([&] { return strSet(0x10009000); }) &&
                      waitWhile([&] { return strSet(0x1000A000); }) &&
                      (syncPathNoWait() || waitWhile(vif1Busy)) && waitWhile(gifBusy);
    setResult(ctx, idle ? 0 : -1);
}

void sceGsSyncV(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::waitNextVblank(rdram, ctx, runtime, graphicsParams().interlace != 0 ? -1 : 1);
}

void sceGsSyncVCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler* kernel = eeScheduler(runtime);
    if (kernel == nullptr) {
        setResult(ctx, 0);
        return;
    }
    // The caller's context is bound before the callback is registered; the caller's gp goes along
    // with the function address.
    kernel->bindCallerContext(*ctx, rdram);
    setResult(ctx, int32_t(kernel->setVsyncCallback(arg(ctx, PS2_A0), arg(ctx, PS2_GP))));
}

} // namespace ps2_stubs
