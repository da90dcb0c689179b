// The SDK's GIF and VIF1 packet routines: they append DMA tags, GIF tags, A+D
// pairs, VIF DIRECT codes and fill words to a packet in guest memory. Nothing
// is sent here. Words go through the guest address rule; a word the rule
// cannot hold whole goes byte by byte, through guest memory where the rule
// has no byte.

#include "internal.h"

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/ps2_memory.h"

namespace veskar2 {
namespace {

using graphics::arg;
using graphics::arg64;
using graphics::setResult;

// Header words.
constexpr uint32_t hCurrent = 0, hBase = 4, hDmaTag = 8, hGifTag = 12, hVifGifTag = 20;

// A view of a packet header in guest memory. Nothing is cached: the cursor and the open tags are
// read from and written to the header each time, so every routine can build a fresh Packet and
// carry on where the last one stopped. An open-tag word holds the tag's guest address, or 0 when
// none is open.
class Packet {
public:
    Packet(uint8_t* rdram, PS2Runtime* runtime, uint32_t header)
        : rdram_(rdram), runtime_(runtime), header_(header) {}

    // Tries the word as a whole, then builds it from bytes, lowest first. False as soon as one
    // byte cannot be read; value then holds only the bytes before it.
    bool read(uint32_t address, uint32_t& value) {
        if (uint8_t* p = graphics::mapRecord(rdram_, address, 4)) {
            value = graphics::load32(p);
            return true;
        }
        value = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            uint8_t byte;
            if (!readByte(address + i, byte))
                return false;
            value |= uint32_t(byte) << (8 * i);
        }
        return true;
    }
    // An unreadable word counts as 0, which the callers take as "no tag open" when it is a header
    // word.
    uint32_t read(uint32_t address) {
        uint32_t value;
        return read(address, value) ? value : 0;
    }
    void write(uint32_t address, uint32_t value) {
        if (uint8_t* p = graphics::mapRecord(rdram_, address, 4)) {
            graphics::store32(p, value);
            return;
        }
        // The 64-bit index stops the write at the top of the address space instead of wrapping to
        // address 0: at 0xFFFFFFFE two bytes go out. Bytes written before a stop or a failure
        // remain.
        for (uint64_t i = 0; i < 4; ++i) {
            if (uint64_t(address) + i > 0xFFFFFFFFull)
                return;
            if (!writeByte(uint32_t(address + i), uint8_t(value >> (8 * i))))
                return;
        }
    }
    void write64(uint32_t address, uint64_t value) {
        write(address, uint32_t(value));
        write(address + 4, uint32_t(value >> 32));
    }

    uint32_t word(uint32_t offset) { return read(header_ + offset); }
    void setWord(uint32_t offset, uint32_t value) { write(header_ + offset, value); }
    uint32_t current() { return word(hCurrent); }

    // A move with QWC update: the open DMA tag counts the whole quadwords
    // written after it.
    void moveCounted(uint32_t to) {
        setWord(hCurrent, to);
        // The cursor is read back, not taken from the argument. With an unreadable header it is 0,
        // and no tag is changed.
        const uint32_t c = current();
        const uint32_t t = word(hDmaTag);
        if (t != 0 && c > t) {
            // The tag's own quadword is not counted, and a partial one is left out: 96 bytes from
            // the tag give 5, 24 bytes give 0.
            const uint32_t qwc = c - t < 16 ? 0 : (c - t) / 16 - 1;
            // Replaces only the low 16 bits, so the tag's ID and flags survive. A QWC the caller
            // put into an open tag is overwritten here.
            write(t, (read(t) & 0xFFFF0000u) | (qwc & 0xFFFF));
        }
    }
    // Leaves QWC stale until alignAndCloseDmaTag makes its counted move. The GIF routines mostly
    // move this way.
    void movePlain(uint32_t to) { setWord(hCurrent, to); }

    // Pads to a quadword with zero words and closes the open DMA tag; the
    // aligned address, where a new tag goes (0 without a readable header).
    uint32_t alignAndCloseDmaTag() {
        uint32_t c;
        // Without a readable header there is no cursor, so padding would go to a made-up address.
        if (!read(header_ + hCurrent, c))
            return 0;
        // At most three words: a cursor at 0x104 is filled up to 0x110.
        while ((c & 0xC) != 0) {
            write(c, 0);
            c += 4;
        }
        // Must come before the tag word is cleared, since this move stores the final QWC in the
        // tag that is still open.
        moveCounted(c);
        setWord(hDmaTag, 0);
        return c;
    }

    // Zero words up to the next address that is pos words into a block of
    // 2^(bit+2) bytes.
    void alignWords(uint32_t bit, uint32_t pos) {
        // Block size minus one: bit = 2 gives 0xF, a quadword. The modulo keeps the shift below
        // 32, and bit = 30 gives a mask of all ones.
        const uint32_t mask = 0xFFFFFFFFu >> ((32 - (bit + 2)) % 32);
        uint32_t c = current();
        uint32_t target = (c & ~mask) + 4 * pos;
        // The position in this block has already passed, so take the next block. With bit = 3, pos
        // = 1 and the cursor at 0x108, the target moves from 0x104 to 0x124 and seven zero words
        // are written.
        if (c > target)
            target += mask + 1;
        while (c < target) {
            write(c, 0);
            c += 4;
        }
        moveCounted(c);
    }

    // Works out NLOOP from the distance between the tag and the cursor, then pads to a quadword.
    // openWord selects the header word, as GIF and VIF1 packets keep their open GIF tag in
    // different ones. Does nothing if no tag is open.
    void closeGifTag(uint32_t openWord, bool counted) {
        const uint32_t t = word(openWord);
        if (t == 0)
            return;
        uint32_t c = current();
        // Doublewords of data after the 16-byte tag: four A+D pairs put the cursor 80 bytes on, so
        // 10 - 2 = 8.
        const int32_t n = int32_t((c - t) / 8) - 2;
        const uint64_t lo = uint64_t(read(t)) | uint64_t(read(t + 4)) << 32;
        const uint32_t flg = uint32_t(lo >> 58) & 3;
        uint32_t nreg = uint32_t(lo >> 60) & 0xF;
        // The GIF reads an NREG of 0 as 16 registers.
        if (nreg == 0)
            nreg = 16;
        // REGLIST (1) packs one register into each doubleword; the other formats count quadwords.
        const int32_t units = flg == 1 ? n : n / 2;
        // PACKED and REGLIST loop over NREG registers, rounded up so that a last partial loop is
        // counted: 5 quadwords with NREG 3 give 2. IMAGE data ignores NREG, and NLOOP is the
        // quadword count itself.
        const int32_t nloop = flg < 2 ? (units + int32_t(nreg) - 1) / int32_t(nreg) : units;
        setWord(openWord, 0);
        // Added to the tag, not stored over its field, so the tag has to be opened with NLOOP 0
        // for the sum to be the count.
        write64(t, lo + uint64_t(int64_t(nloop)));
        // The padding follows the count, so the fill words are not part of NLOOP.
        while ((c & 0xC) != 0) {
            write(c, 0);
            c += 4;
        }
        if (counted)
            moveCounted(c);
        else
            movePlain(c);
    }

    // A new DMA tag at the aligned cursor, opened unless it is a ref tag;
    // the GIF routines write the whole quadword, the VIF1 routines the first
    // two words.
    uint32_t newDmaTag(const uint32_t (&words)[4], uint32_t count, bool open) {
        // Closing the previous tag first gives it its final QWC and yields the aligned address for
        // this one.
        const uint32_t t = alignAndCloseDmaTag();
        if (open)
            setWord(hDmaTag, t);
        for (uint32_t i = 0; i < count; ++i)
            write(t + 4 * i, words[i]);
        // For an open tag this sets QWC to 0, to grow with later moves. For a ref tag the header
        // word is 0, so the caller's QWC stays. With count 2 the cursor stops in mid-quadword,
        // leaving two words for VIF codes.
        moveCounted(t + 4 * count);
        return t;
    }

private:
    // Memory outside the mapped blocks is reached through the runtime. A missing runtime or an
    // exception counts as unreadable, so no exception leaves the packet routine.
    bool readByte(uint32_t address, uint8_t& byte) {
        if (uint8_t* p = ps2AddrToHostPtr(rdram_, address)) {
            byte = *p;
            return true;
        }
        if (runtime_ == nullptr)
            return false;
        try {
            byte = uint8_t(runtime_->memory().read8(address));
            return true;
        } catch (...) {
            return false;
        }
    }
    bool writeByte(uint32_t address, uint8_t byte) {
        if (uint8_t* p = ps2AddrToHostPtr(rdram_, address)) {
            *p = byte;
            return true;
        }
        if (runtime_ == nullptr)
            return false;
        try {
            runtime_->memory().write8(address, byte);
            return true;
        } catch (...) {
            return false;
        }
    }

    uint8_t* rdram_;
    // May be null; then only bytes that map to a host pointer can be reached.
    PS2Runtime* runtime_;
    uint32_t header_;
};

// The packet routines take the guest address of the header in a0.
Packet packetOf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    return Packet(rdram, runtime, arg(ctx, PS2_A0));
}

void writeQuad(Packet& pk, uint32_t at, uint64_t lo, uint64_t hi) {
    pk.write64(at, lo);
    pk.write64(at + 8, hi);
}

} // namespace
} // namespace veskar2

namespace ps2_stubs {

using namespace veskar2;
using graphics::arg;
using graphics::arg64;
using graphics::setResult;

// ---- GIF packets ----------------------------------------------------------

void sceGifPkAddGsAD(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t c = pk.current();
    writeQuad(pk, c, arg64(ctx, PS2_A2), arg(ctx, PS2_A1));
    // The open DMA tag is not updated here; its QWC is settled when the next tag or
    // sceGifPkTerminate closes it.
    pk.movePlain(c + 16);
}

// Adds a single doubleword, so the cursor may stop in mid-quadword; closing the GIF tag or the DMA
// tag pads it.
void sceGifPkAddGsData(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t c = pk.current();
    pk.write64(c, arg64(ctx, PS2_A1));
    pk.movePlain(c + 8);
}

void sceGifPkCloseGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    packetOf(rdram, ctx, runtime).closeGifTag(hGifTag, false);
}

void sceGifPkCnt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    // The ID 1 (cnt) means the data follows the tag, so the tag is opened. a1 and a2 fill the
    // quadword's upper half.
    pk.newDmaTag({arg(ctx, PS2_A3) | 0x10000000u, 0, arg(ctx, PS2_A1), arg(ctx, PS2_A2)}, 4, true);
}

void sceGifPkEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    pk.newDmaTag({arg(ctx, PS2_A3) | 0x70000000u, arg(ctx, PS2_A1), arg(ctx, PS2_A2), 0}, 4, true);
}

// Resets the header only; the packet buffer is not written.
void sceGifPkInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t base = arg(ctx, PS2_A1);
    pk.setWord(hCurrent, base);
    pk.setWord(hBase, base);
    pk.setWord(hDmaTag, 0);
    pk.setWord(hGifTag, 0);
}

void sceGifPkOpenGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t c = pk.current();
    // The GIF tag arrives as one 128-bit register, so both halves of a1 are used.
    writeQuad(pk, c, ctx->gpr[PS2_A1].u64[0], ctx->gpr[PS2_A1].u64[1]);
    pk.movePlain(c + 16);
    pk.setWord(hGifTag, c);
}

void sceGifPkRef(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    // The ID 3 (ref) points to data elsewhere, so the tag is not opened and its QWC from a2 stays
    // as given. The mask drops address bits 29 and 30 and keeps bit 31, which selects the
    // scratchpad.
    pk.newDmaTag({arg(ctx, PS2_T1) | arg(ctx, PS2_A2) | 0x30000000u, arg(ctx, PS2_A1) & 0x9FFFFFFFu,
                  arg(ctx, PS2_A3), arg(ctx, PS2_T0)},
                 4, false);
}

// Builds a whole upload: a cnt tag with the transfer registers inline, then for each chunk a cnt
// tag holding an IMAGE tag and a ref tag to the pixels. The pixels are not copied, so the image
// must stay in place until the packet has been sent.
void sceGifPkRefLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint64_t base = arg(ctx, PS2_A1), format = arg(ctx, PS2_A2), width = arg(ctx, PS2_A3);
    uint32_t image = arg(ctx, PS2_T0);
    // Counted in quadwords, as the 16 * chunk step below shows.
    uint32_t size = arg(ctx, PS2_T1);
    const uint64_t x = arg(ctx, PS2_T2), y = arg(ctx, PS2_T3);
    const uint64_t w = graphics::stackWord(rdram, runtime, ctx, 0);
    const uint64_t h = graphics::stackWord(rdram, runtime, ctx, 8);

    pk.newDmaTag({0x10000000u, 0, 0, 0}, 4, true);
    uint32_t c = pk.current();
    writeQuad(pk, c, 0x1000000000000000ull, 0x0E);
    // Recorded as open with NLOOP 0; closeGifTag below fills in 4 for the four pairs.
    pk.setWord(hGifTag, c);
    pk.moveCounted(c + 16);
    c = pk.current();
    // Shifted into the high half, the destination side of BITBLTBUF; TRXPOS is treated the same
    // way.
    writeQuad(pk, c, ((format & 0xFF) << 24 | (width & 0xFF) << 16 | (base & 0xFFFF)) << 32, 0x50);
    writeQuad(pk, c + 16, (x | y << 16) << 32, 0x51);
    writeQuad(pk, c + 32, w | h << 32, 0x52);
    writeQuad(pk, c + 48, 0, 0x53);
    pk.moveCounted(c + 64);
    pk.closeGifTag(hGifTag, true);
    while (size > 0) {
        // NLOOP has 15 bits, so 0x7FFF is the most one IMAGE tag can announce. A size of 0x8000
        // becomes chunks of 0x7FFF and 1, and only the last carries EOP. A size of 0 adds no IMAGE
        // tag.
        const uint32_t chunk = size < 0x7FFF ? size : 0x7FFF;
        const uint32_t t = pk.newDmaTag({0x10000000u, 0, 0, 0}, 4, true);
        // Moves past the tag and one more quadword, so QWC becomes 1; the IMAGE tag is then
        // written into that quadword.
        pk.moveCounted(t + 32);
        writeQuad(pk, t + 16, chunk | 0x0800000000000000ull | (chunk == size ? 0x8000u : 0u), 0);
        pk.newDmaTag({chunk | 0x30000000u, image & 0x9FFFFFFFu, 0, 0}, 4, false);
        image += 16 * chunk;
        size -= chunk;
    }
}

// Rewinds to the base kept by sceGifPkInit and returns it; the old packet contents stay until
// overwritten.
void sceGifPkReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t base = pk.word(hBase);
    pk.setWord(hCurrent, base);
    pk.setWord(hDmaTag, 0);
    pk.setWord(hGifTag, 0);
    setResult(ctx, int32_t(base));
}

// Returns the cursor from before the move, where the guest can write its a1 words itself. The
// reserved words are not cleared.
void sceGifPkReserve(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t c = pk.current();
    pk.movePlain(c + 4 * arg(ctx, PS2_A1));
    setResult(ctx, int32_t(c));
}

// Pads and settles the last QWC but adds no end tag. The result is the aligned end of the packet,
// or 0 if the header cannot be read.
void sceGifPkTerminate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, int32_t(packetOf(rdram, ctx, runtime).alignAndCloseDmaTag()));
}

// ---- VIF1 packets ---------------------------------------------------------

void sceVif1PkAddGsAD(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t c = pk.current();
    writeQuad(pk, c, arg64(ctx, PS2_A2), arg(ctx, PS2_A1));
    // Unlike its GIF counterpart, this keeps the open DMA tag's QWC current with each pair.
    pk.moveCounted(c + 16);
}

void sceVif1PkAlign(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    packetOf(rdram, ctx, runtime).alignWords(arg(ctx, PS2_A1), arg(ctx, PS2_A2));
}

void sceVif1PkCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    pk.newDmaTag({arg(ctx, PS2_A2) | 0x50000000u, arg(ctx, PS2_A1) & 0x9FFFFFFFu, 0, 0}, 2, true);
    // In a VIF1 packet this word holds the open DIRECT code, not a GIF tag. A new DMA tag drops it
    // without filling in its size.
    pk.setWord(hGifTag, 0);
}

void sceVif1PkCloseDirectCode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t d = pk.word(hGifTag);
    if (d == 0)
        return;
    pk.setWord(hGifTag, 0);
    // The size is the number of whole quadwords after the 4-byte code: a code at 0x10C and a
    // cursor at 0x160 give 5. The GIF tag inside should be closed first, as its padding belongs to
    // this count.
    pk.write(d, pk.read(d) + (pk.current() - d - 4) / 16);
}

void sceVif1PkCloseGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    packetOf(rdram, ctx, runtime).closeGifTag(hVifGifTag, true);
}

void sceVif1PkCnt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    pk.newDmaTag({arg(ctx, PS2_A1) | 0x10000000u, 0, 0, 0}, 2, true);
    pk.setWord(hGifTag, 0);
}

void sceVif1PkEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    pk.newDmaTag({arg(ctx, PS2_A1) | 0x70000000u, 0, 0, 0}, 2, true);
    pk.setWord(hGifTag, 0);
}

void sceVif1PkInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceGifPkInit(rdram, ctx, runtime);
    // The GIF routine does not touch the VIF1 packet's own GIF tag word, so a stale address would
    // otherwise look like an open tag.
    packetOf(rdram, ctx, runtime).setWord(hVifGifTag, 0);
}

void sceVif1PkOpenDirectCode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    // Places the code in the last word of a quadword, so the GIF data after it starts aligned: a
    // cursor at 0x108 gets one fill word and the code lands at 0x10C.
    pk.alignWords(2, 3);
    const uint32_t c = pk.current();
    // A nonzero a1 sets bit 31, the interrupt bit of a VIF code, on DIRECT.
    pk.write(c, arg(ctx, PS2_A1) != 0 ? 0xD0000000u : 0x50000000u);
    pk.moveCounted(c + 4);
    pk.setWord(hGifTag, c);
}

void sceVif1PkOpenGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t c = pk.current();
    writeQuad(pk, c, ctx->gpr[PS2_A1].u64[0], ctx->gpr[PS2_A1].u64[1]);
    pk.moveCounted(c + 16);
    // Has its own header word because the enclosing DIRECT code is still open in the other one.
    pk.setWord(hVifGifTag, c);
}

void sceVif1PkReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceGifPkReset(rdram, ctx, runtime);
    packetOf(rdram, ctx, runtime).setWord(hVifGifTag, 0);
}

void sceVif1PkReserve(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Packet pk = packetOf(rdram, ctx, runtime);
    const uint32_t c = pk.current();
    // The reserved words count towards QWC at once, before the guest has filled them.
    pk.moveCounted(c + 4 * arg(ctx, PS2_A1));
    setResult(ctx, int32_t(c));
}

void sceVif1PkTerminate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceGifPkTerminate(rdram, ctx, runtime);
}

} // namespace ps2_stubs
