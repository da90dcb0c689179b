// The guest C library's memory and string routines on guest memory.
//
// Every host pointer is bounded by the end of its host block: a string with
// no zero byte before its block ends there, and a copy never writes past the
// bytes left in the destination's block.

#include "internal.h"

#include "abi/host_handlers.h"
#include "platform/log.h"

#include <cctype>
#include <cstdio>
#include <vector>

using namespace veskar2;

namespace ps2_stubs {

namespace {

// Carries out the guest's memory and string calls directly on host memory through bounded spans.
// The mem routines walk from block to block and stop at the first address that does not map, while
// most string routines map each pointer once and treat the end of that block as the end of the
// string. Copying string handlers first take a host copy of the source, then write it through
// storeBounded. Fill, copy and concatenation routines return the whole a0 register in v0 through
// this helper, even when nothing could be written.
void copyA0ToV0(R5900Context* ctx) {
    ctx->gpr[PS2_V0] = ctx->gpr[PS2_A0];
}

// Fills (or clears) guest memory block by block.
void fillGuest(uint8_t* rdram, uint32_t address, int value, uint32_t length) {
    const GuestMemory memory = libcGuestMemory(rdram);
    while (length > 0) {
        const GuestSpan span = mapGuestAddress(memory, address);
        // Bytes already filled stay filled; the rest of the range is dropped.
        if (!span)
            return;
        // A span that tests true must have at least one byte available, or this loop and the
        // similar ones below would not advance.
        const uint32_t piece = std::min(length, span.available);
        std::memset(span.data, value, piece);
        length -= piece;
        address += piece;
    }
}

// Reads up to length bytes from guest memory, stopping where it stops
// mapping.
void readGuest(const GuestMemory& memory, uint32_t address, uint32_t length,
               std::vector<uint8_t>& out) {
    out.clear();
    // Callers pass a clamped length, which keeps this reservation within the size of RDRAM.
    out.reserve(length);
    while (out.size() < length) {
        const GuestSpan span = mapGuestAddress(memory, address);
        if (!span)
            return;
        const uint32_t piece = std::min<uint32_t>(length - out.size(), span.available);
        out.insert(out.end(), span.data, span.data + piece);
        address += piece;
    }
}

const char* flag(const GuestSpan& span) {
    return span ? "1" : "0";
}

// Only logs, showing which of the two pointers failed to map; the caller still has to set the
// result.
void pointerPairError(const char* routine, const char* first, const char* second, uint32_t a0,
                      const GuestSpan& s0, uint32_t a1, const GuestSpan& s1) {
    log::print(log::blocks::err,
               "%s error: Invalid address provided. %s: 0x%x (host ptr valid: %s), %s: 0x%x "
               "(host ptr valid: %s)\n",
               routine, first, a0, flag(s0), second, a1, flag(s1));
}

// strcmp over strings that end at their zero byte or their block's end.
int32_t compareBounded(const GuestSpan& a, const GuestSpan& b, size_t limit) {
    // Cutting both lengths to limit first lets one loop serve strcmp, which passes SIZE_MAX, and
    // strncmp.
    const size_t la = std::min(boundedLength(a), limit);
    const size_t lb = std::min(boundedLength(b), limit);
    const size_t common = std::min(la, lb);
    for (size_t i = 0; i < common; ++i) {
        // The bytes are unsigned, so 0x80 sorts above 0x7F as C requires.
        if (a.data[i] != b.data[i])
            return int32_t{a.data[i]} - int32_t{b.data[i]};
    }
    // The first limit bytes are equal, so later ones do not count. "abc" and "abd" with limit 2
    // end here, and so does a limit of 0.
    if (common == limit)
        return 0;
    // The shorter string's terminator (real or at its block's end) meets the
    // longer one's next byte.
    const int32_t ca = la > common ? a.data[common] : 0;
    // For "ab" and "abc", common is 2, ca is 0 and cb is 'c' (99), which gives -99. Two equal
    // strings give 0 - 0.
    const int32_t cb = lb > common ? b.data[common] : 0;
    return ca - cb;
}

// Appends count bytes of text and, when terminate is set, a zero byte at
// dest, never past the destination's block; the copy is overlap-safe.
void storeBounded(const GuestSpan& dest, size_t offset, const uint8_t* text, size_t count,
                  size_t padTo) {
    // Also covers appending to a destination with no zero byte in its block: its bounded length
    // equals available, so there is no room and nothing changes.
    if (offset >= dest.available)
        return;
    const size_t room = dest.available - offset;
    const size_t n = std::min(count, room);
    std::memmove(dest.data + offset, text, n);
    // padTo is the total size to reach with zeros, not a number of extra bytes. Text of 2 bytes
    // with padTo 5 copies 2 and clears 3; with room for only 4 it clears 2. When padTo is 0
    // nothing is cleared.
    const size_t end = std::min(std::max(padTo, count), room);
    if (end > n)
        std::memset(dest.data + offset + n, 0, end - n);
}

} // namespace

void memclr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // The clamp bounds the walk, because a length from the guest may be anything up to 0xFFFFFFFF.
    fillGuest(rdram, argWord(ctx, PS2_A0), 0, clampMemopSize("memclr", argWord(ctx, PS2_A1)));
    copyA0ToV0(ctx);
}

void memset(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // Only the low byte of a1 is used as the fill value, as in C.
    fillGuest(rdram, argWord(ctx, PS2_A0), static_cast<uint8_t>(argWord(ctx, PS2_A1)),
              clampMemopSize("memset", argWord(ctx, PS2_A2)));
    copyA0ToV0(ctx);
}

void memcpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    uint32_t dest = argWord(ctx, PS2_A0);
    uint32_t source = argWord(ctx, PS2_A1);
    uint32_t length = clampMemopSize("memcpy", argWord(ctx, PS2_A2));
    while (length > 0) {
        const GuestSpan d = mapGuestAddress(memory, dest);
        const GuestSpan s = mapGuestAddress(memory, source);
        if (!d || !s)
            break;
        // The piece ends at whichever block ends first. With length 0x100, 0x40 bytes left at dest
        // and 0x80 at source, 0x40 are copied and both addresses are mapped again.
        const uint32_t piece = std::min({length, d.available, s.available});
        // memmove makes overlap within one piece harmless. Across pieces, a later read can still
        // see bytes that an earlier piece wrote, which is why the memmove handler works
        // differently.
        std::memmove(d.data, s.data, piece);
        length -= piece;
        dest += piece;
        source += piece;
    }
    copyA0ToV0(ctx);
}

void memmove(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t length = clampMemopSize("memmove", argWord(ctx, PS2_A2));
    std::vector<uint8_t> bytes;
    // Takes a full copy of the source before the first write, so the result is right whichever way
    // the ranges overlap and wherever blocks end. If the source stops mapping, bytes holds only
    // the readable part and just that much is written.
    readGuest(memory, argWord(ctx, PS2_A1), length, bytes);
    uint32_t dest = argWord(ctx, PS2_A0);
    size_t done = 0;
    while (done < bytes.size()) {
        const GuestSpan d = mapGuestAddress(memory, dest);
        if (!d)
            break;
        const size_t piece = std::min<size_t>(bytes.size() - done, d.available);
        std::memcpy(d.data, bytes.data() + done, piece);
        done += piece;
        dest += static_cast<uint32_t>(piece);
    }
    copyA0ToV0(ctx);
}

void memcmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    uint32_t a = argWord(ctx, PS2_A0);
    uint32_t b = argWord(ctx, PS2_A1);
    uint32_t length = clampMemopSize("memcmp", argWord(ctx, PS2_A2));
    int32_t result = 0;
    while (length > 0) {
        const GuestSpan sa = mapGuestAddress(memory, a);
        const GuestSpan sb = mapGuestAddress(memory, b);
        if (!sa || !sb) {
            // Everything before this point compared equal. If only a maps the result is 1, if only
            // b maps it is -1, and if neither does the ranges count as equal.
            result = sa ? 1 : (sb ? -1 : 0);
            break;
        }
        const uint32_t piece = std::min({length, sa.available, sb.available});
        if (std::memcmp(sa.data, sb.data, piece) != 0) {
            // memcmp gives only a sign on the host, so the differing byte is looked up to return
            // the exact difference. The loop needs no bound because the piece is known to differ.
            uint32_t i = 0;
            while (sa.data[i] == sb.data[i])
                ++i;
            result = int32_t{sa.data[i]} - int32_t{sb.data[i]};
            break;
        }
        length -= piece;
        a += piece;
        b += piece;
    }
    setResult(ctx, result);
}

void memchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t start = argWord(ctx, PS2_A0);
    const uint8_t wanted = static_cast<uint8_t>(argWord(ctx, PS2_A1));
    const uint32_t length = argWord(ctx, PS2_A2);
    uint32_t index = 0;
    while (index < length) {
        const GuestSpan span = mapGuestAddress(memory, start + index);
        // Running into an unmapped address counts as not found.
        if (!span)
            break;
        const uint32_t piece = std::min(length - index, span.available);
        if (const void* hit = std::memchr(span.data, wanted, piece)) {
            const auto at = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - span.data);
            // The guest address is built from the offsets, so no host pointer has to be translated
            // back. A hit at byte 5 of the second piece, after a first piece of 0x40, gives start
            // + 0x45.
            setResult(ctx, static_cast<int32_t>(start + index + at));
            return;
        }
        index += piece;
    }
    setResult(ctx, 0);
}

void mbtowc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t wide = argWord(ctx, PS2_A1);
    const uint32_t byteAddress = argWord(ctx, PS2_A2);
    const auto count = static_cast<int32_t>(argWord(ctx, PS2_A3));
    // A count of 0 or less, or a null source, gives 0 before any memory is touched. a0 is not
    // read, as in the other _r routines.
    if (count <= 0 || byteAddress == 0) {
        setResult(ctx, 0);
        return;
    }
    const GuestSpan source = mapGuestAddress(memory, byteAddress);
    if (!source) {
        setResult(ctx, -1);
        return;
    }
    // One byte is one character: the wide value is the byte zero-extended, so 0xE9 is stored as
    // 0x000000E9.
    const uint8_t byte = *source.data;
    // A null target is allowed and only skips the store; the return value is the same.
    if (wide != 0) {
        const GuestSpan target = mapGuestAddress(memory, wide);
        if (target.holds(4))
            storeLe32(target.data, byte);
    }
    // The result is the number of bytes used, with 0 reserved for the terminator.
    setResult(ctx, byte != 0 ? 1 : 0);
}

void strlen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t a0 = argWord(ctx, PS2_A0);
    const GuestSpan span = mapGuestAddress(libcGuestMemory(rdram), a0);
    if (!span) {
        log::print(log::blocks::err, "strlen error: Invalid address provided: 0x%x\n", a0);
        setResult(ctx, 0);
        return;
    }
    // A string with no zero byte before its block ends gets the number of bytes up to that end.
    setResult(ctx, static_cast<int32_t>(boundedLength(span)));
}

void strcpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t a0 = argWord(ctx, PS2_A0), a1 = argWord(ctx, PS2_A1);
    const GuestSpan dest = mapGuestAddress(memory, a0), src = mapGuestAddress(memory, a1);
    if (!dest || !src) {
        pointerPairError("strcpy", "Dest", "Src", a0, dest, a1, src);
    } else {
        const std::string text = boundedString(src);
        // size() + 1 takes in the zero that c_str() supplies, so the copy is terminated whenever
        // it fits in the block. A longer one is cut at the block's end without a terminator.
        storeBounded(dest, 0, reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, 0);
    }
    copyA0ToV0(ctx);
}

void strncpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t a0 = argWord(ctx, PS2_A0), a1 = argWord(ctx, PS2_A1);
    const uint32_t count = argWord(ctx, PS2_A2);
    const GuestSpan dest = mapGuestAddress(memory, a0), src = mapGuestAddress(memory, a1);
    if (!dest || !src) {
        pointerPairError("strncpy", "Dest", "Src", a0, dest, a1, src);
    } else {
        const std::string text = boundedString(src);
        const size_t n = std::min<size_t>(text.size(), count);
        // Passing count as padTo gives strncpy its padding: "ab" with count 5 writes two letters
        // and three zeros. "abc" with count 2 writes "ab" and no terminator.
        storeBounded(dest, 0, reinterpret_cast<const uint8_t*>(text.data()), n, count);
    }
    copyA0ToV0(ctx);
}

void strcat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t a0 = argWord(ctx, PS2_A0), a1 = argWord(ctx, PS2_A1);
    const GuestSpan dest = mapGuestAddress(memory, a0), src = mapGuestAddress(memory, a1);
    if (!dest || !src) {
        pointerPairError("strcat", "Dest", "Src", a0, dest, a1, src);
    } else {
        const std::string text = boundedString(src);
        // The offset is the destination's current length, so the first new byte replaces its old
        // terminator.
        storeBounded(dest, boundedLength(dest), reinterpret_cast<const uint8_t*>(text.c_str()),
                     text.size() + 1, 0);
    }
    copyA0ToV0(ctx);
}

void strncat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t a0 = argWord(ctx, PS2_A0), a1 = argWord(ctx, PS2_A1);
    const uint32_t count = argWord(ctx, PS2_A2);
    const GuestSpan dest = mapGuestAddress(memory, a0), src = mapGuestAddress(memory, a1);
    if (!dest || !src) {
        pointerPairError("strncat", "Dest", "Src", a0, dest, a1, src);
    } else {
        std::string text = boundedString(src);
        // count limits the text but not the terminator: "abc" with count 2 appends "ab" and a
        // zero, unlike strncpy.
        if (text.size() > count)
            text.resize(count);
        storeBounded(dest, boundedLength(dest), reinterpret_cast<const uint8_t*>(text.c_str()),
                     text.size() + 1, 0);
    }
    copyA0ToV0(ctx);
}

void strcmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t a0 = argWord(ctx, PS2_A0), a1 = argWord(ctx, PS2_A1);
    const GuestSpan s1 = mapGuestAddress(memory, a0), s2 = mapGuestAddress(memory, a1);
    if (!s1 || !s2) {
        pointerPairError("strcmp", "Str1", "Str2", a0, s1, a1, s2);
        // If the first string does not map the result is 1, whatever the second does; if only the
        // second fails it is -1.
        setResult(ctx, s1 ? -1 : 1);
        return;
    }
    setResult(ctx, compareBounded(s1, s2, SIZE_MAX));
}

void strncmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t a0 = argWord(ctx, PS2_A0), a1 = argWord(ctx, PS2_A1);
    const GuestSpan s1 = mapGuestAddress(memory, a0), s2 = mapGuestAddress(memory, a1);
    if (!s1 || !s2) {
        pointerPairError("strncmp", "Str1", "Str2", a0, s1, a1, s2);
        setResult(ctx, s1 ? -1 : 1);
        return;
    }
    // a2 is used as an unsigned limit and may exceed both strings, as comparison then ends at a
    // terminator.
    setResult(ctx, compareBounded(s1, s2, argWord(ctx, PS2_A2)));
}

void strcasecmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // Unlike strcmp, this reads through readGuestString, so strings may cross blocks and use the
    // runtime's memory as a fallback. At most 1024 bytes of each are compared, and a null address
    // reads as an empty string.
    const std::string a = readGuestString(rdram, runtime, argWord(ctx, PS2_A0), 1024);
    const std::string b = readGuestString(rdram, runtime, argWord(ctx, PS2_A1), 1024);
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        // The unsigned char cast is required, since tolower is undefined for negative values other
        // than EOF.
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            setResult(ctx, ca - cb);
            return;
        }
    }
    // One string is a prefix of the other, ignoring case, so the lengths decide: "ab" against
    // "ABCD" gives -2.
    setResult(ctx, static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size()));
}

namespace {

// strchr and strrchr: the search covers the string and its terminator when
// the terminator lies inside the block.
template <bool fromEnd> void findCharacter(const char* routine, uint8_t* rdram, R5900Context* ctx) {
    const uint32_t a0 = argWord(ctx, PS2_A0);
    const GuestSpan span = mapGuestAddress(libcGuestMemory(rdram), a0);
    if (!span) {
        log::print(log::blocks::err, "%s error: Invalid address provided: 0x%x\n", routine, a0);
        setResult(ctx, 0);
        return;
    }
    const size_t length = boundedLength(span);
    // Counting the terminator lets a search for 0 find the end: "abc" has length 3 and 4 bytes are
    // searched. With no terminator in the block length equals available, and adding 1 would read
    // past the end.
    const size_t searched = length < span.available ? length + 1 : length;
    const int wanted = static_cast<uint8_t>(argWord(ctx, PS2_A1));
    // memrchr scans backwards from the last searched byte, so it returns the last match rather
    // than the first.
    const void* hit =
        fromEnd ? memrchr(span.data, wanted, searched) : std::memchr(span.data, wanted, searched);
    // A failed search leaves hit null, which becomes 0, the guest's null pointer.
    setResult(ctx, static_cast<int32_t>(hostPtrToPs2Addr(rdram, hit)));
}

} // namespace

void strchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    findCharacter<false>("strchr", rdram, ctx);
}

void strrchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    findCharacter<true>("strrchr", rdram, ctx);
}

void strstr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t a0 = argWord(ctx, PS2_A0), a1 = argWord(ctx, PS2_A1);
    const GuestSpan hay = mapGuestAddress(memory, a0), needle = mapGuestAddress(memory, a1);
    if (!hay || !needle) {
        pointerPairError("strstr", "Haystack", "Needle", a0, hay, a1, needle);
        setResult(ctx, 0);
        return;
    }
    // Both lengths are bounded by their own blocks, and terminators are left out of the match. An
    // empty needle matches at the start, so the result is then the haystack's own address.
    const void* hit = memmem(hay.data, boundedLength(hay), needle.data, boundedLength(needle));
    setResult(ctx, static_cast<int32_t>(hostPtrToPs2Addr(rdram, hit)));
}

} // namespace ps2_stubs
