// The printf family: format with the guest printf engine, then deliver the
// text into guest memory, a guest-opened host file, a guest string stream or
// nowhere; and puts, the one console routine that reaches standard output.

#include "internal.h"

#include "abi/host_handlers.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/console_history.h"
#include "runtime/core/ps2_runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

using namespace veskar2;

namespace ps2_stubs {

namespace {

constexpr uint32_t formatLimit = 1024;
constexpr uint32_t printfCountLimit = 2048;
// With the terminator, sprintf and vsprintf write at most 256 bytes to the guest.
constexpr size_t sprintfStoreLimit = 255;
constexpr unsigned watchLineLimit = 64;
constexpr uint32_t traceLineLimit = 20000;

unsigned watchLines = 0;
// Counts trace lines over the whole run; it is atomic so that concurrent calls each get their own
// number.
std::atomic<uint32_t> traceLines{0};

bool sprintfTraceOn() {
    // The switch is read once, on the first call, and a later change to the environment has no
    // effect.
    static const bool on = veskar2::env::on("PLEXO_SPRINTF_LOG");
    return on;
}

// Every replaced byte becomes one dot, so the length stays the same, while tabs and line ends are
// kept. The cast to unsigned char matters where char is signed, since bytes from 0x80 up would
// compare as negative.
std::string printableForLog(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (!((b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r'))
            c = '.';
    }
    return out;
}

// Line ends are escaped too, so a format or result can't split its trace entry: a newline becomes
// \x0A. The backslash itself becomes \x5C, which keeps a literal backslash apart from the start of
// an escape.
std::string escapeForLog(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E || b == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string readFormat(uint8_t* rdram, PS2Runtime* runtime, uint32_t address) {
    return readGuestString(rdram, runtime, address, formatLimit);
}

std::string hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

// Formats the text only to learn its length; the characters go nowhere. formatReg is the register
// that holds the format address, and the variadic arguments begin in the one after it.
void countedPrintf(const char* routine, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                   int formatReg) {
    const uint32_t address = argWord(ctx, formatReg);
    if (address == 0) {
        log::print(log::blocks::err, "%s error: Invalid format string address provided: 0x0\n",
                   routine);
        setResult(ctx, -1);
        return;
    }
    // The first variadic slot follows the format: PS2_A0 gives slot 1, PS2_A1 gives slot 2.
    GuestRegisterArgs args(rdram, ctx, runtime, formatReg - PS2_A0 + 1);
    const std::string text = formatGuestPrintf(readFormat(rdram, runtime, address), args);
    // The guest sees at most 2048, so a text of 3000 characters is reported as 2048.
    setResult(ctx, static_cast<int32_t>(std::min<size_t>(text.size(), printfCountLimit)));
}

} // namespace

void printf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    countedPrintf("printf", rdram, ctx, runtime, PS2_A0);
}

// The format is the second argument here, and the first is not looked at.
void printf_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    countedPrintf("printf_r", rdram, ctx, runtime, PS2_A1);
}

// Unlike printf, this never sets a result, and a null format returns without an error line.
void scePrintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = argWord(ctx, PS2_A0);
    if (address == 0)
        return;
    GuestRegisterArgs args(rdram, ctx, runtime, 1);
    (void)formatGuestPrintf(readFormat(rdram, runtime, address), args);
}

void sprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t dest = argWord(ctx, PS2_A0);
    const uint32_t formatAddress = argWord(ctx, PS2_A1);
    if (formatAddress == 0) {
        log::print(log::blocks::err,
                   "sprintf error: Invalid format address provided. Dest: 0x%x, Format: 0x0\n",
                   dest);
        setResult(ctx, -1);
        return;
    }
    const std::string format = readFormat(rdram, runtime, formatAddress);
    // The mask reduces the address to its offset in 32 MiB, so mirrors of the same memory match:
    // 0x21F00000 becomes 0x1F00000, which lies in the 512-byte range tested next.
    const uint32_t window = dest & 0x1FFFFFFu;
    if (window >= 0x1EFFFA0u && window <= 0x1F0019Fu && watchLines < watchLineLimit) {
        ++watchLines;
        // Both registers are only peeked at and shown as numbers and as strings, whatever the
        // format expects of them. The real argument walk starts afterwards, at slot 2, and is not
        // disturbed.
        const uint32_t a2 = argWord(ctx, PS2_A2), a3 = argWord(ctx, PS2_A3);
        const std::string text =
            "dest=0x" + hex(dest) + " fmt@0x" + hex(formatAddress) + " arg0=0x" + hex(a2) +
            " arg1=0x" + hex(a3) + " fmt=\"" +
            printableForLog(readGuestString(rdram, runtime, formatAddress, 64)) + "\" s0=\"" +
            printableForLog(readGuestString(rdram, runtime, a2, 64)) + "\" s1=\"" +
            printableForLog(readGuestString(rdram, runtime, a3, 64)) + "\"\n";
        log::put(log::blocks::watchSprintf, text);
        appendConsoleHistory(std::string(log::blocks::watchSprintf.tag) + text);
    }
    GuestRegisterArgs args(rdram, ctx, runtime, 2);
    std::string text = formatGuestPrintf(format, args);
    // The length is kept before the cut so that the trace can show it and mark the line as
    // truncated.
    const size_t fullLength = text.size();
    if (text.size() > sprintfStoreLimit)
        text.resize(sprintfStoreLimit);
    // The switch is tested first, so the counter moves only while tracing is on. fetch_add returns
    // the earlier value, so the numbers 0 to 19999 are printed. The trace comes before the store
    // and therefore also shows calls whose store fails.
    if (sprintfTraceOn() && traceLines.fetch_add(1) < traceLineLimit) {
        log::print(log::blocks::sprintfTrace,
                   "ra=0x%x dest=0x%x a2=0x%x a3=0x%x t0=0x%x len=%zu%s fmt=\"%s\" "
                   "out=\"%s\"\n",
                   argWord(ctx, PS2_RA), dest, argWord(ctx, PS2_A2), argWord(ctx, PS2_A3),
                   argWord(ctx, PS2_T0), fullLength,
                   fullLength > sprintfStoreLimit ? " TRUNCATED" : "", escapeForLog(format).c_str(),
                   escapeForLog(text).c_str());
    }
    // The size includes the terminator, which c_str() guarantees to follow the text.
    if (!writeGuestBytes(rdram, runtime, dest, text.c_str(),
                         static_cast<uint32_t>(text.size() + 1))) {
        log::print(log::blocks::err, "sprintf error: Failed to write destination buffer at 0x%x\n",
                   dest);
        setResult(ctx, -1);
        return;
    }
    // The result is the length stored, not the length the format produced: a text of 300
    // characters returns 255.
    setResult(ctx, static_cast<int32_t>(text.size()));
}

void vsprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t dest = argWord(ctx, PS2_A0);
    const uint32_t formatAddress = argWord(ctx, PS2_A1);
    if (formatAddress == 0) {
        log::print(log::blocks::err,
                   "vsprintf error: Invalid address provided. Dest: 0x%x, Format: 0x0\n", dest);
        setResult(ctx, -1);
        return;
    }
    // The third argument is the address of the guest's argument list. Only the address inside args
    // moves on, and nothing is written back to the guest.
    GuestVaListArgs args{rdram, runtime, argWord(ctx, PS2_A2)};
    std::string text = formatGuestPrintf(readFormat(rdram, runtime, formatAddress), args);
    // The same limit as in sprintf, with the cut length returned below.
    if (text.size() > sprintfStoreLimit)
        text.resize(sprintfStoreLimit);
    if (!writeGuestBytes(rdram, runtime, dest, text.c_str(),
                         static_cast<uint32_t>(text.size() + 1))) {
        log::print(log::blocks::err, "vsprintf error: Failed to write destination buffer at 0x%x\n",
                   dest);
        setResult(ctx, -1);
        return;
    }
    setResult(ctx, static_cast<int32_t>(text.size()));
}

void snprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t dest = argWord(ctx, PS2_A0);
    const uint32_t size = argWord(ctx, PS2_A1);
    const uint32_t formatAddress = argWord(ctx, PS2_A2);
    if (formatAddress == 0) {
        log::print(log::blocks::err,
                   "snprintf error: Invalid address provided or size is zero. Dest: 0x%x, "
                   "Format: 0x0, Size: %u\n",
                   dest, size);
        setResult(ctx, -1);
        return;
    }
    GuestRegisterArgs args(rdram, ctx, runtime, 3);
    std::string text = formatGuestPrintf(readFormat(rdram, runtime, formatAddress), args);
    // Taken before the cut, because the guest is told the length the full text would have had.
    const auto length = static_cast<int32_t>(text.size());
    // A size of 0 only measures: the destination is not touched. Returning here also keeps size -
    // 1 below from wrapping to 0xFFFFFFFF.
    if (size == 0) {
        setResult(ctx, length);
        return;
    }
    // One byte is kept for the terminator. With size 8, "hello world" is stored as "hello w" plus
    // its zero byte, and the result is 11.
    if (text.size() > size - 1)
        text.resize(size - 1);
    if (!writeGuestBytes(rdram, runtime, dest, text.c_str(),
                         static_cast<uint32_t>(text.size() + 1))) {
        log::print(log::blocks::err, "snprintf error: Failed to write destination buffer at 0x%x\n",
                   dest);
        setResult(ctx, -1);
        return;
    }
    setResult(ctx, length);
}

void fprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t handle = argWord(ctx, PS2_A0);
    const uint32_t formatAddress = argWord(ctx, PS2_A1);
    FILE* file = lookupGuestStdio(handle);
    if (file == nullptr || formatAddress == 0) {
        log::print(log::blocks::err,
                   "fprintf error: Invalid file handle or format address. Handle: 0x%x (file "
                   "valid: %d), Format: 0x%x\n",
                   handle, file ? 1 : 0, formatAddress);
        setResult(ctx, -1);
        return;
    }
    GuestRegisterArgs args(rdram, ctx, runtime, 2);
    const std::string text = formatGuestPrintf(readFormat(rdram, runtime, formatAddress), args);
    // The text goes through "%s" because it may contain percent signs of its own, which the host
    // would otherwise take as directives. The guest receives the host's count, or its negative
    // value on failure.
    setResult(ctx, std::fprintf(file, "%s", text.c_str()));
}

void vfprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t handle = argWord(ctx, PS2_A0);
    const uint32_t formatAddress = argWord(ctx, PS2_A1);
    FILE* file = lookupGuestStdio(handle);
    // Stays -1 until the text has been delivered, so each path that gives up ends in the one error
    // line at the bottom.
    int32_t result = -1;
    if (file != nullptr) {
        if (formatAddress != 0) {
            GuestVaListArgs args{rdram, runtime, argWord(ctx, PS2_A2)};
            const std::string text =
                formatGuestPrintf(readFormat(rdram, runtime, formatAddress), args);
            result = std::fprintf(file, "%s", text.c_str());
        }
    } else if (formatAddress != 0 && handle != 0) {
        // A guest string stream: buffer pointer at +0, room left at +8, flags
        // at +12 with the string-stream bit 0x200.
        GuestVaListArgs args{rdram, runtime, argWord(ctx, PS2_A2)};
        const std::string text = formatGuestPrintf(readFormat(rdram, runtime, formatAddress), args);
        PS2Memory* memory = runtime ? &runtime->memory() : nullptr;
        uint32_t flags = 0, buffer = 0, roomWord = 0;
        // The order matters: the buffer pointer and the room are read only once the flags word
        // shows a string stream, since for any other handle those words could mean anything.
        if (guestReadU32(rdram, memory, handle + 12, flags) && (flags & 0x200u) != 0 &&
            guestReadU32(rdram, memory, handle, buffer) &&
            guestReadU32(rdram, memory, handle + 8, roomWord)) {
            const auto room = static_cast<int32_t>(roomWord);
            // With room 5 and a text of 8 characters, 5 are stored; a room of 0 or less stores
            // none. The signed 64-bit comparison keeps a negative room from turning into a huge
            // count.
            const uint32_t n = static_cast<uint32_t>(
                std::min<int64_t>(static_cast<int64_t>(text.size()), room < 1 ? 0 : room));
            uint8_t word[4];
            // The characters go first, then the advanced pointer, then the reduced room, each only
            // if the step before it succeeded. The stream's fields therefore never claim
            // characters that were not stored. No terminator is written.
            bool ok = writeGuestBytes(rdram, runtime, buffer, text.data(), n);
            // word is reused for both fields, so it must reach guest memory before the room
            // overwrites it.
            storeLe32(word, buffer + n);
            ok = ok && writeGuestBytes(rdram, runtime, handle, word, 4);
            storeLe32(word, static_cast<uint32_t>(room - static_cast<int32_t>(n)));
            ok = ok && writeGuestBytes(rdram, runtime, handle + 8, word, 4);
            // The result is the full text length, even when only part of it fitted.
            if (ok)
                result = static_cast<int32_t>(text.size());
        }
    }
    if (result < 0)
        log::print(log::blocks::err,
                   "vfprintf error: Invalid file handle or format address. Handle: 0x%x (file "
                   "valid: %d), Format: 0x%x\n",
                   handle, file ? 1 : 0, formatAddress);
    setResult(ctx, result);
}

void puts(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t address = argWord(ctx, PS2_A0);
    const GuestSpan span = mapGuestAddress(libcGuestMemory(rdram), address);
    // Address 0 is refused explicitly instead of being left to the mapping.
    if (address == 0 || !span) {
        log::print(log::blocks::err, "puts error: Invalid address provided: 0x%x\n", address);
        setResult(ctx, -1);
        return;
    }
    // The string ends at its zero byte or at the end of its block.
    const std::string text = boundedString(span);
    // The newline is added here, as puts requires, and the flush makes the line appear before the
    // guest goes on.
    log::put(log::blocks::out, text + "\n");
    log::flush(log::Stream::out);
    setResult(ctx, 0);
}

} // namespace ps2_stubs
