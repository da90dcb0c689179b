// The graphics handlers' shared helpers and the GS upload road.

#include "internal.h"

#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/ps2_memory.h"

#include <algorithm>
#include <vector>

namespace veskar2::graphics {

GuestMemory memoryView(uint8_t* rdram) {
    return GuestMemory{rdram, publishedScratchpad()};
}

// Returns null unless the whole range lies in one mapped span. A size of 0 is checked as 1, so
// even an empty record needs a mapped address.
uint8_t* mapRecord(uint8_t* rdram, uint32_t address, uint64_t bytes) {
    const GuestSpan span = mapGuestAddress(memoryView(rdram), address);
    return span.holds(bytes == 0 ? 1 : bytes) ? span.data : nullptr;
}

// An unreadable stack slot gives 0, which the caller cannot tell from a stored 0.
uint32_t stackWord(uint8_t* rdram, PS2Runtime*, const R5900Context* ctx, uint32_t offset) {
    uint32_t value = 0;
    if (!guestReadU32Direct(memoryView(rdram), arg(ctx, PS2_SP) + offset, value))
        return 0;
    return value;
}

bool gateOpen(PS2Runtime* runtime) {
    return runtime != nullptr && runtime->syncCoreSubsystems();
}

// Copies one piece into a temporary guest block, since the DMA reads guest memory, and sends it
// over the GIF channel. Address and count must be set before the write to 0x1000A000 starts the
// transfer. The count keeps only 16 bits, so larger images have to be split beforehand.
bool sendGifPiece(PS2Runtime* runtime, const uint8_t* bytes, uint32_t quadwords) {
    uint8_t* rdram = runtime->memory().rdram();
    const uint32_t packet = runtime->guestArenaAlloc(quadwords * 16, 16);
    if (packet == 0)
        return false;
    uint8_t* host = mapRecord(rdram, packet, uint64_t(quadwords) * 16);
    if (host == nullptr) {
        runtime->guestFree(packet);
        return false;
    }
    std::memcpy(host, bytes, size_t(quadwords) * 16);
    PS2Memory& memory = runtime->memory();
    memory.writeIORegister(0x1000A010, packet);
    memory.writeIORegister(0x1000A020, quadwords & 0xFFFF);
    memory.writeIORegister(0x1000A000, 0x101);
    memory.runDmaChain();
    // The model has taken the data by now.
    runtime->guestFree(packet);
    return true;
}

// Splits an image into pieces of at most maxGifPiece quadwords, headers included. With 20 bytes, q
// is 2 and one piece of 6 + 2 quadwords goes out, its last 12 bytes zero. With 0 bytes the loop
// still runs once and sends the register setup. On failure, earlier pieces have already been sent.
bool uploadImage(PS2Runtime* runtime, uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg,
                 const uint8_t* image, uint64_t bytes) {
    const uint64_t q = (bytes + 15) / 16;
    std::vector<uint8_t> piece;
    uint64_t sent = 0; // quadwords of the image sent so far
    bool first = true;
    do {
        const uint32_t head = first ? 6 : 1;
        const uint64_t part = std::min<uint64_t>(q - sent, maxGifPiece - head);
        const bool last = sent + part == q;
        piece.assign(size_t(head + part) * 16, 0);
        uint8_t* p = piece.data();
        if (first) {
            // A one-piece upload is the plain packet: EOP on both tags.
            putPair(p, 0x1000000000000004ull | (last ? 0x8000ull : 0), 0x0E);
            putPair(p + 16, bitbltbuf, 0x50);
            putPair(p + 32, trxpos, 0x51);
            putPair(p + 48, trxreg, 0x52);
            putPair(p + 64, 0, 0x53);
            p += 80;
        }
        // The low 15 bits hold the quadword count and bit 15 ends the packet, so only the last
        // piece sets it and part must stay below 0x8000.
        store64(p, 0x0800000000000000ull | (last ? 0x8000ull : 0) | part);
        store64(p + 8, 0);
        const uint64_t from = sent * 16;
        const uint64_t length = std::min<uint64_t>(part * 16, bytes - std::min(bytes, from));
        if (length > 0)
            std::memcpy(p + 16, image + from, size_t(length));
        if (!sendGifPiece(runtime, piece.data(), uint32_t(head + part)))
            return false;
        sent += part;
        first = false;
    } while (sent < q);
    return true;
}

} // namespace veskar2::graphics
