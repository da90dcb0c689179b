// The guest address rule of the C library and the SDK handlers, the guest
// string and byte helpers, and the memory-routine length clamp.

#include "internal.h"

#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/ps2_memory.h"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

namespace veskar2 {

// Turns guest addresses into bounded host spans, and builds string reads, byte writes and handler
// results on top of them. libcGuestMemory pairs the RDRAM base with the published scratchpad, and
// the mapping helpers here go through that pair, so they agree on which addresses can be reached
// directly. Readers and writers use no more than a span's available bytes, then map the next
// address afresh. The clamp counters are kept between calls and are guarded by one mutex.
GuestMemory libcGuestMemory(uint8_t* rdram) {
    return {rdram, publishedScratchpad()};
}

uint8_t* ps2AddrToHostPtr(uint8_t* rdram, uint32_t address) {
    return mapGuestAddress(libcGuestMemory(rdram), address).data;
}

uint32_t guestBytesToRegionEnd(uint8_t* rdram, uint32_t address) {
    return mapGuestAddress(libcGuestMemory(rdram), address).available;
}

// Works for RDRAM alone: the result is the offset from rdram, so rdram + 0x1000 gives 0x1000. Null
// gives 0 without a message, which lets a search handler pass on a failed search directly.
uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* host) {
    if (host == nullptr)
        return 0;
    const auto p = reinterpret_cast<uintptr_t>(host);
    const auto base = reinterpret_cast<uintptr_t>(rdram);
    if (rdram != nullptr && p >= base && p - base < guestRdramBytes)
        return static_cast<uint32_t>(p - base);
    log::print(log::blocks::err,
               "Warning: hostPtrToPs2Addr failed - host pointer %p is outside rdram range [%p, "
               "%p)\n",
               host, static_cast<const void*>(rdram),
               reinterpret_cast<const void*>(base + guestRdramBytes));
    return 0;
}

std::string readGuestString(uint8_t* rdram, PS2Runtime* runtime, uint32_t address,
                            uint32_t maxLength) {
    std::string text;
    if (address == 0 || maxLength == 0)
        return text;
    PS2Memory* memory = runtime ? &runtime->memory() : nullptr;
    const GuestMemory direct = libcGuestMemory(rdram);
    // Held in 64 bits so that stepping past 0xFFFFFFFF ends the loop instead of wrapping to
    // address 0.
    uint64_t at = address;
    uint32_t left = maxLength;
    while (left > 0 && at <= 0xFFFFFFFFu) {
        // Bytes that the direct mapping serves come a block piece at a time,
        // exactly as byte-by-byte reads would give them.
        const GuestSpan span = mapGuestAddress(direct, static_cast<uint32_t>(at));
        if (span) {
            // The third bound stops the piece at the top of the address space: from 0xFFFFFFF0 at
            // most 16 bytes are taken, which leaves at = 0x100000000.
            const uint64_t piece = std::min<uint64_t>({left, span.available, 0x100000000ull - at});
            const void* end = std::memchr(span.data, 0, piece);
            const size_t n = end ? static_cast<const uint8_t*>(end) - span.data : piece;
            text.append(reinterpret_cast<const char*>(span.data), n);
            if (end)
                break;
            at += piece;
            left -= static_cast<uint32_t>(piece);
            continue;
        }
        uint8_t byte = 0;
        // A failed read ends the string just as a zero byte does, so the caller gets the text
        // gathered so far.
        if (!guestReadU8(rdram, memory, static_cast<uint32_t>(at), byte) || byte == 0)
            break;
        text.push_back(static_cast<char>(byte));
        ++at;
        --left;
    }
    return text;
}

bool writeGuestBytes(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, const void* bytes,
                     uint32_t length) {
    const auto* source = static_cast<const uint8_t*>(bytes);
    const GuestMemory memory = libcGuestMemory(rdram);
    // Piece by piece through the direct mapping: each piece stays in its block
    // and the next address is mapped afresh, as a byte-by-byte walk would.
    uint32_t done = 0;
    // A length of 0 skips the loop and succeeds without mapping the address.
    while (done < length) {
        const GuestSpan span = mapGuestAddress(memory, address + done);
        if (!span)
            break;
        const uint32_t piece = std::min(span.available, length - done);
        std::memcpy(span.data, source + done, piece);
        done += piece;
    }
    if (done == length)
        return true;
    if (runtime == nullptr)
        return false;
    // length is at least 1 here, so the subtraction cannot underflow. Two bytes at 0xFFFFFFFE end
    // at 0xFFFFFFFF and pass; three are refused.
    if (uint64_t{address} + length - 1 > 0xFFFFFFFFu)
        return false;
    try {
        // Starts again from byte 0, so bytes already copied directly are written a second time
        // with the same values. If write8 throws, the earlier bytes stay written although the
        // result is false.
        for (uint32_t i = 0; i < length; ++i)
            runtime->memory().write8(address + i, source[i]);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

namespace {

std::mutex clampLock;
// Callers hold clampLock for as long as they use the returned map or a reference into it.
std::map<std::string, uint32_t>& clampCounts() {
    static std::map<std::string, uint32_t> counts;
    return counts;
}

} // namespace

uint32_t clampMemopSize(const char* name, uint32_t length) {
    if (length <= guestRdramBytes)
        return length;
    std::lock_guard<std::mutex> lock(clampLock);
    uint32_t& count = clampCounts()[name ? name : "unknown"];
    // The count is raised after this test, so counts 0 to 15 print and later clamps are only
    // counted.
    if (count < memopClampLogLimit)
        log::print(log::blocks::err, "[%s] size clamp from 0x%x to 0x%x\n", name ? name : "unknown",
                   length, guestRdramBytes);
    // Stops at the largest value, since wrapping to 0 would start the messages again.
    if (count < 0xFFFFFFFFu)
        ++count;
    return guestRdramBytes;
}

uint32_t memopClampCount(const char* name) {
    std::lock_guard<std::mutex> lock(clampLock);
    // find is used so that asking about a routine does not create an entry for it.
    const auto it = clampCounts().find(name ? name : "unknown");
    return it == clampCounts().end() ? 0 : it->second;
}

// ---- Handler helpers ---------------------------------------------------------

uint32_t argWord(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u32[0];
}

void setResult(R5900Context* ctx, int32_t value) {
    // Writing through s64 extends the sign: -1 fills the low 64 bits with ones.
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

void setResult64(R5900Context* ctx, uint64_t value) {
    ctx->gpr[PS2_V0].u64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

// Equals span.available when the block holds no zero byte, which is how callers tell a cut string
// from a terminated one.
size_t boundedLength(const GuestSpan& span) {
    return strnlen(reinterpret_cast<const char*>(span.data), span.available);
}

std::string boundedString(const GuestSpan& span) {
    return std::string(reinterpret_cast<const char*>(span.data), boundedLength(span));
}

} // namespace veskar2
