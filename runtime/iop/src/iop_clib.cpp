/*
 * Each dispatchImport here switches on the import index, takes its arguments from cpu.gpr[4]
 * upward, works on IOP RAM through IopMemory and leaves its result in v0. An index without a case
 * returns false and leaves v0 alone. The formatted-print calls copy the format to a host string,
 * then hand formatIopString an argument source that gives one 32-bit word per call, from registers
 * and stack or from a list in memory. Guest lengths and string scans are cut at fixed limits, so a
 * huge count or a missing terminator still ends the loop.
 */
#include "iop_clib.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plexo::iop::detail {
namespace {

// Steps a string walk takes before it gives up on finding a terminator.
constexpr uint32_t scanLimit = 0x100000;
// For strings copied to the host whole before use: formats, character sets, search needles and
// number text.
constexpr uint32_t shortStringLimit = 4096;
// Guest lengths are cut at the size of IOP RAM.
constexpr uint32_t byteLengthLimit = iopRamBytes;
// Counts words, so that 4 * n stays within the size of RAM.
constexpr uint32_t wordLengthLimit = iopRamBytes / 4;

// '0' is a flag here, so in "%08x" it is taken before the width, which is then 8.
bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

// These are skipped and never reach the host format, because an argument is one 32-bit word
// whatever its modifier says.
bool isLength(char c) {
    return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a run of digits as a count, saturating at the width limit.
uint32_t readCount(std::string_view format, size_t& i) {
    // The value is cut after each digit, so it cannot overflow however long the run is: "99999"
    // goes 9, 99, 999, 4096, 4096. The remaining digits are still consumed. With no digit at all
    // the result is 0.
    uint64_t value = 0;
    while (i < format.size() && isDigit(format[i])) {
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(format[i] - '0'),
                                   iopFormatWidthLimit);
        ++i;
    }
    return static_cast<uint32_t>(value);
}

// Gives a '*' argument as text for the host format. A negative width keeps its minus sign, which
// then acts as the left-justify flag: -8 turns "%*d" into "%-8d".
std::string clampedStar(int32_t value) {
    // The limit is widened to a signed type before it is negated; as a uint32_t it would wrap to a
    // large positive number.
    const int64_t v =
        std::clamp<int64_t>(value, -int64_t{iopFormatWidthLimit}, int64_t{iopFormatWidthLimit});
    return std::to_string(v);
}

// Formats in two passes: the first only measures, the second writes into a string of that size.
// The extra byte holds the terminator snprintf writes, and the resize cuts it off again.
std::string snprintfText(const std::string& spec, auto value) {
    const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n <= 0)
        return {};
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), spec.c_str(), value);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Returns a set of class bits. Hex letters carry 0x40 on top of their case bit, so 'A' gives 0x41
// and 'G' gives 0x01. Bytes above 0x7F have no class.
uint8_t characterClass(uint8_t c) {
    if (c >= '0' && c <= '9')
        return 0x04;
    if (c >= 'A' && c <= 'F')
        return 0x41;
    if (c >= 'G' && c <= 'Z')
        return 0x01;
    if (c >= 'a' && c <= 'f')
        return 0x42;
    if (c >= 'g' && c <= 'z')
        return 0x02;
    if (c == ' ')
        return 0x88;
    // Must come before the control test below, which would also match 9 to 13 and give them 0x20
    // without the 0x08 bit.
    if (c >= 9 && c <= 13)
        return 0x28;
    if (c < 0x20 || c == 0x7F)
        return 0x20;
    if (c < 0x7F)
        return 0x10;
    return 0;
}

bool isSpace(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// strtol and strtoul as a C library with a 32-bit long gives them.
uint32_t parseNumber(const std::string& text, int base, bool isSigned, size_t& consumed) {
    // Stays 0 when no number is found, so the caller's end pointer lands on the start of the text.
    consumed = 0;
    const char* start = text.c_str();
    const char* p = start;
    while (isSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // strtoull skips spaces and takes a sign of its own, so without this test "+-5" would be read
    // as a number.
    if (*p == '+' || *p == '-' || isSpace(*p))
        return 0;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a new one.
    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(p, &end, base);
    if (end == p)
        return 0;
    // Measured from the start of the text, so leading spaces and the sign count too: " -12x" gives
    // 4.
    consumed = static_cast<size_t>(end - start);
    // The host parses 64 bits, so a value such as 4294967296 raises no ERANGE and needs the second
    // test.
    const bool overflow = errno == ERANGE || magnitude > 0xFFFFFFFFull;
    if (!isSigned) {
        if (overflow)
            return 0xFFFFFFFFu;
        // A negated unsigned value wraps instead of failing: "-1" gives 0xFFFFFFFF.
        return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                        : static_cast<uint32_t>(magnitude);
    }
    // The negative range reaches one further than the positive one: a magnitude of 0x80000000 is
    // still exact here, while in the line for positive numbers it is cut to 0x7FFFFFFF.
    if (negative)
        return overflow || magnitude > 0x80000000ull
                   ? 0x80000000u
                   : static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude));
    return overflow || magnitude > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<uint32_t>(magnitude);
}

} // namespace

// first is the number of fixed arguments to skip: 1 when only the format precedes the variable
// ones, 2 when a buffer or descriptor does too.
IopArgSource iopRegisterArguments(IopMemory& memory, const IopCpuState& cpu, uint32_t first) {
    // The registers and sp are copied now, so writing v0 or other registers later does not disturb
    // the source. Memory is held by reference and must outlive it.
    const std::array<uint32_t, 4> registers{cpu.gpr[4], cpu.gpr[5], cpu.gpr[6], cpu.gpr[7]};
    return [&memory, registers, sp = cpu.gpr[iopRegSp], n = first]() mutable {
        // The calling convention reserves 16 stack bytes for the four register arguments, so
        // argument 4 lies at sp + 4 * 4.
        const uint32_t value = n < 4 ? registers[n] : memory.read32(sp + 4 * n);
        ++n;
        return value;
    };
}

// The position lives in the returned function and moves one word per call. The format alone
// decides how many words are read.
IopArgSource iopListArguments(IopMemory& memory, uint32_t address) {
    return [&memory, p = address]() mutable {
        const uint32_t value = memory.read32(p);
        p += 4;
        return value;
    };
}

// Rebuilds each conversion as a host format in spec and lets snprintf do the padding and digits.
// Arguments must be drawn in format order: width star, precision star, then the value. "%*d" with
// 5 and 42 becomes "%5d" and gives "   42".
std::string formatIopString(std::string_view format, IopMemory& memory, const IopArgSource& next) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            out.push_back(format[i++]);
            continue;
        }
        // Remembers the '%' so that an unfinished or unknown conversion can be copied out as it
        // was written.
        const size_t start = i++;
        std::string spec = "%";
        while (i < format.size() && isFlag(format[i]))
            spec.push_back(format[i++]);
        if (i < format.size() && format[i] == '*') {
            ++i;
            spec += clampedStar(static_cast<int32_t>(next()));
        } else if (i < format.size() && isDigit(format[i])) {
            spec += std::to_string(readCount(format, i));
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                ++i;
                const int32_t precision = static_cast<int32_t>(next());
                // A negative precision counts as none, as in C.
                if (precision >= 0) {
                    spec.push_back('.');
                    spec += clampedStar(precision);
                }
            } else {
                // A '.' with no digits after it becomes ".0", which is what C means by it.
                spec.push_back('.');
                spec += std::to_string(readCount(format, i));
            }
        }
        // Dropped because the host would size the argument by them: with "%ld" a 64-bit host may
        // expect a 64-bit long where a 32-bit value is passed.
        while (i < format.size() && isLength(format[i]))
            ++i;
        if (i >= format.size()) {
            // The format ended inside a conversion, so its raw text is kept: "50%" prints as
            // "50%".
            out.append(format.substr(start));
            break;
        }
        const char conversion = format[i++];
        switch (conversion) {
        case '%':
            out.push_back('%');
            break;
        case 'd':
        case 'i':
        case 'X':
        case 'c':
        case 'o':
        case 'u':
        case 'x':
        case 'p': {
            // 'p' is printed as plain hex, since the host's own %p expects a host pointer. 'i'
            // becomes 'd' so that one test below picks out the signed conversions.
            const char host = conversion == 'i' ? 'd' : conversion == 'p' ? 'x' : conversion;
            spec.push_back(host);
            const uint32_t value = next();
            char buffer[128];
            int n = 0;
            if (host == 'd' || host == 'c')
                n = std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<int32_t>(value));
            else
                n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
            // snprintf returns the full length even when the buffer was too small, so the length
            // is cut to the 127 characters really written: a width of 200 yields 127. Passing a
            // length also keeps the zero byte that %c makes from 0.
            if (n > 0)
                out.append(buffer, std::min<size_t>(static_cast<size_t>(n), 127));
            break;
        }
        case 's': {
            const uint32_t address = next();
            // A null string address prints as "(null)" and is not read from IOP memory.
            const std::string text = address == 0 ? "(null)" : memory.readCString(address, 1024);
            spec.push_back('s');
            // Sized to fit rather than put in a fixed buffer, because a width alone can ask for
            // 4096 characters.
            out += snprintfText(spec, text.c_str());
            break;
        }
        default:
            // Copied unchanged, and no value is drawn for it, so later conversions still get their
            // own arguments: "%f %d" prints "%f " and then the first argument.
            out.append(format.substr(start, i - start));
            break;
        }
    }
    return out;
}

// ---- stdio ------------------------------------------------------------------------

bool IopStdio::dispatchImport(uint32_t index, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    switch (index) {
    case 4: {
        // The format is in a0, so the variable arguments start at register argument 1.
        const std::string text = formatIopString(memory_.readCString(cpu.gpr[4], 2048), memory_,
                                                 iopRegisterArguments(memory_, cpu, 1));
        host_.log(1, "[IOP printf] " + text);
        v0 = static_cast<uint32_t>(text.size());
        return true;
    }
    case 5:
    case 10:
        v0 = static_cast<uint32_t>(-1);
        return true;
    case 6:
        host_.log(1, "[IOP putchar] " + std::string(1, static_cast<char>(cpu.gpr[4] & 0xFF)));
        v0 = cpu.gpr[4] & 0xFF;
        return true;
    case 7: {
        const std::string text = memory_.readCString(cpu.gpr[4], 2048);
        host_.log(1, "[IOP puts] " + text);
        // One more than the text, for the newline that puts adds in C; case 12 returns the bare
        // length.
        v0 = static_cast<uint32_t>(text.size() + 1);
        return true;
    }
    case 8:
    case 13:
        v0 = 0;
        return true;
    case 9: {
        // The format is in a1 here, so the variable arguments start at a2. a0 is not looked at.
        const std::string text = formatIopString(memory_.readCString(cpu.gpr[5], 2048), memory_,
                                                 iopRegisterArguments(memory_, cpu, 2));
        host_.log(1, "[IOP fdprintf] " + text);
        v0 = static_cast<uint32_t>(text.size());
        return true;
    }
    case 11:
        v0 = cpu.gpr[4] & 0xFF;
        return true;
    case 12: {
        const std::string text = memory_.readCString(cpu.gpr[4], 2048);
        host_.log(1, "[IOP fdputs] " + text);
        v0 = static_cast<uint32_t>(text.size());
        return true;
    }
    case 14: {
        // a2 holds the address of an argument list, so the values come from memory and not from
        // the caller's registers.
        const std::string text = formatIopString(memory_.readCString(cpu.gpr[5], 2048), memory_,
                                                 iopListArguments(memory_, cpu.gpr[6]));
        host_.log(1, "[IOP vfdprintf] " + text);
        v0 = static_cast<uint32_t>(text.size());
        return true;
    }
    default:
        return false;
    }
}

// ---- sysmem -----------------------------------------------------------------------

bool IopSysmem::dispatchImport(uint32_t index, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6];
    switch (index) {
    case 4:
        // Only mode 2 uses a2, as the wanted address, reduced by iopPhys first. Other modes ignore
        // it.
        v0 = a0 == 2 ? memory_.allocate(a1, 16, iopPhys(a2)) : memory_.allocate(a1, 16);
        return true;
    case 5:
        v0 = memory_.free(a0) ? 0 : static_cast<uint32_t>(-1);
        return true;
    case 6:
        v0 = iopRamBytes;
        return true;
    case 7:
    case 8:
        v0 = memory_.largestFreeBlock();
        return true;
    case 9: {
        const auto block = memory_.findBlock(a0);
        v0 = block ? block->start : 0;
        return true;
    }
    case 10: {
        const auto block = memory_.findBlock(a0);
        // A failed size lookup gives -1, while the start lookup above gives 0.
        v0 = block ? block->size : static_cast<uint32_t>(-1);
        return true;
    }
    case 14: {
        const std::string text = memory_.readCString(a0, 512);
        host_.log(1, "[IOP Kprintf] " + text);
        v0 = static_cast<uint32_t>(text.size());
        return true;
    }
    case 15:
        v0 = 0;
        return true;
    default:
        return false;
    }
}

// ---- sysclib ----------------------------------------------------------------------

bool IopSysclib::dispatchImport(uint32_t index, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6];
    IopMemory& m = memory_;
    // A negative guest length arrives as a huge unsigned one, such as 0xFFFFFFFF, and is cut to
    // the RAM size here.
    auto bytes = [](uint32_t n) { return std::min(n, byteLengthLimit); };
    auto inSet = [](const std::string& set, uint8_t c) {
        return set.find(static_cast<char>(c)) != std::string::npos;
    };
    // Writes the text and then a terminator, n + 1 bytes in all. The returned count leaves the
    // terminator out.
    auto sprintfTo = [&](uint32_t buffer, const std::string& text) {
        // What a format can expand to is cut at the size of IOP RAM too.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), byteLengthLimit));
        for (uint32_t k = 0; k < n; ++k)
            m.write8(buffer + k, static_cast<uint8_t>(text[k]));
        m.write8(buffer + n, 0);
        v0 = n;
    };
    switch (index) {
    case 4:
    case 9:
    case 18:
    case 35:
    case 37:
    case 43:
        v0 = 0;
        return true;
    case 5:
        v0 = a1 == 0 ? 1 : a1;
        return true;
    case 6: {
        // Only the low byte counts, and the ASCII range test keeps the host locale out of it: 0x61
        // gives 0x41.
        const uint8_t c = a0 & 0xFF;
        v0 = c >= 'a' && c <= 'z' ? c - 32 : c;
        return true;
    }
    case 7: {
        const uint8_t c = a0 & 0xFF;
        v0 = c >= 'A' && c <= 'Z' ? c + 32 : c;
        return true;
    }
    case 8:
        v0 = characterClass(a0 & 0xFF);
        return true;
    case 10: {
        const uint32_t n = bytes(a2);
        v0 = 0;
        // The result is a guest address, not an offset. It stays 0 when the byte is not found or
        // the length is 0.
        for (uint32_t k = 0; k < n; ++k)
            if (m.read8(a0 + k) == (a1 & 0xFF)) {
                v0 = a0 + k;
                break;
            }
        return true;
    }
    case 11:
    case 15: {
        const uint32_t n = bytes(a2);
        v0 = 0;
        for (uint32_t k = 0; k < n; ++k) {
            // Bytes are compared as unsigned, so 0x80 against 0x7F gives 1 and not a negative
            // result.
            const int32_t d = int32_t{m.read8(a0 + k)} - int32_t{m.read8(a1 + k)};
            if (d != 0) {
                v0 = static_cast<uint32_t>(d);
                break;
            }
        }
        return true;
    }
    case 12:
    case 16: {
        // The two calls differ in argument order: index 12 takes the destination first, index 16
        // the source first.
        const uint32_t dst = index == 12 ? a0 : a1, src = index == 12 ? a1 : a0;
        const uint32_t n = bytes(a2);
        for (uint32_t k = 0; k < n; ++k)
            m.write8(dst + k, m.read8(src + k));
        v0 = index == 12 ? a0 : 0;
        return true;
    }
    case 13: {
        const uint32_t n = bytes(a2);
        // The whole source is read before anything is written, so the ranges may overlap. Moving
        // bytes 1 2 3 up by one address gives 1 2 3, where a direct ascending copy would give 1 1
        // 1.
        std::vector<uint8_t> temporary(n);
        for (uint32_t k = 0; k < n; ++k)
            temporary[k] = m.read8(a1 + k);
        m.writeBlock(a0, temporary.data(), n);
        v0 = a0;
        return true;
    }
    case 14:
    case 17: {
        // Index 14 takes a fill byte in a1 and the count in a2; index 17 fills with zero and has
        // its count in a1.
        const uint32_t n = bytes(index == 14 ? a2 : a1);
        const uint8_t c = index == 14 ? static_cast<uint8_t>(a1) : 0;
        for (uint32_t k = 0; k < n; ++k)
            m.write8(a0 + k, c);
        v0 = index == 14 ? a0 : 0;
        return true;
    }
    case 19:
    case 42: {
        // The format and the full result are built on the host before the first byte is written,
        // so the output buffer may also be one of the "%s" arguments.
        const std::string format = m.readCString(a1, shortStringLimit);
        sprintfTo(a0, formatIopString(format, m,
                                      index == 19 ? iopRegisterArguments(m, cpu, 2)
                                                  : iopListArguments(m, a2)));
        return true;
    }
    case 20:
    case 28: {
        // Finds the terminator of the destination, which the first appended byte then overwrites.
        uint32_t end = a0;
        for (uint32_t k = 0; k < scanLimit && m.read8(end) != 0; ++k)
            ++end;
        const uint32_t limit = index == 20 ? scanLimit : std::min(a2, scanLimit);
        uint32_t k = 0;
        for (; k < limit; ++k) {
            const uint8_t c = m.read8(a1 + k);
            if (c == 0)
                break;
            m.write8(end + k, c);
        }
        // Written after the limit as well, so index 28 can store a2 + 1 bytes: "ab" plus "cdef"
        // with a2 = 2 becomes "abcd" and a zero.
        m.write8(end + k, 0);
        v0 = a0;
        return true;
    }
    case 21:
    case 25: {
        v0 = 0;
        for (uint32_t k = 0; k < scanLimit; ++k) {
            const uint8_t c = m.read8(a0 + k);
            // The match is tested before the end, so a search for 0 finds the terminator instead
            // of returning 0.
            if (c == (a1 & 0xFF)) {
                v0 = a0 + k;
                break;
            }
            if (c == 0)
                break;
        }
        return true;
    }
    case 22:
    case 29: {
        // With a2 = 0 the loop does not run, and v0 stays 0, which means equal.
        const uint32_t limit = index == 22 ? scanLimit : std::min(a2, scanLimit);
        v0 = 0;
        for (uint32_t k = 0; k < limit; ++k) {
            const uint8_t x = m.read8(a0 + k), y = m.read8(a1 + k);
            if (x != y) {
                v0 = static_cast<uint32_t>(int32_t{x} - int32_t{y});
                break;
            }
            // Both strings end here, since x equals y at this point.
            if (x == 0)
                break;
        }
        return true;
    }
    case 23: {
        for (uint32_t k = 0; k < scanLimit; ++k) {
            const uint8_t c = m.read8(a1 + k);
            // The byte is stored before the end test, so the terminator is copied too.
            m.write8(a0 + k, c);
            if (c == 0)
                break;
        }
        v0 = a0;
        return true;
    }
    case 24:
    case 33: {
        const std::string set = m.readCString(a1, shortStringLimit);
        uint32_t k = 0;
        for (; k < scanLimit; ++k) {
            const uint8_t c = m.read8(a0 + k);
            // Index 33 counts leading bytes that are in the set, index 24 those that are not. For
            // "abc123", index 33 with set "abc" and index 24 with set "12" both stop at 3.
            if (c == 0 || inSet(set, c) != (index == 33))
                break;
        }
        v0 = k;
        return true;
    }
    case 26:
    case 32: {
        v0 = 0;
        for (uint32_t k = 0; k < scanLimit; ++k) {
            const uint8_t c = m.read8(a0 + k);
            // Each match overwrites the one before, so the last one remains: searching "a/b/c" for
            // '/' gives a0 + 3. As the end test comes second, 0 finds the terminator.
            if (c == (a1 & 0xFF))
                v0 = a0 + k;
            if (c == 0)
                break;
        }
        return true;
    }
    case 27:
        v0 = static_cast<uint32_t>(m.readCString(a0, scanLimit).size());
        return true;
    case 30: {
        const uint32_t n = bytes(a2);
        bool ended = false;
        for (uint32_t k = 0; k < n; ++k) {
            // Once the source has ended, it is no longer read and the rest is filled with zeros:
            // "ab" with a length of 4 stores 'a', 'b', 0, 0. A source of n or more characters
            // leaves no terminator.
            const uint8_t c = ended ? 0 : m.read8(a1 + k);
            ended = ended || c == 0;
            m.write8(a0 + k, c);
        }
        v0 = a0;
        return true;
    }
    case 31: {
        const std::string set = m.readCString(a1, shortStringLimit);
        v0 = 0;
        for (uint32_t k = 0; k < scanLimit; ++k) {
            const uint8_t c = m.read8(a0 + k);
            // The end is tested first, so the terminator is never looked up in the set.
            if (c == 0)
                break;
            if (inSet(set, c)) {
                v0 = a0 + k;
                break;
            }
        }
        return true;
    }
    case 34: {
        const std::string needle = m.readCString(a1, shortStringLimit);
        // An empty needle matches at the start, as in C, so the other string need not be read.
        if (needle.empty()) {
            v0 = a0;
            return true;
        }
        const std::string hay = m.readCString(a0, scanLimit);
        const size_t at = hay.find(needle);
        // The offset in the host copy equals the offset in IOP memory, so adding a0 gives the
        // guest address.
        v0 = at == std::string::npos ? 0 : a0 + static_cast<uint32_t>(at);
        return true;
    }
    case 36:
    case 38: {
        const std::string text = m.readCString(a0, shortStringLimit);
        size_t consumed = 0;
        // Index 36 is the signed form, index 38 the unsigned one.
        v0 = parseNumber(text, static_cast<int>(a2), index == 36, consumed);
        // The end pointer is optional. It receives the guest address of the first character not
        // used, or a0 itself when no number was found.
        if (a1 != 0)
            m.write32(a1, a0 + static_cast<uint32_t>(consumed));
        return true;
    }
    case 40: {
        // a2 counts words here, not bytes, hence the separate limit.
        const uint32_t n = std::min(a2, wordLengthLimit);
        for (uint32_t k = 0; k < n; ++k)
            m.write32(a0 + 4 * k, m.read32(a1 + 4 * k));
        v0 = a0;
        return true;
    }
    case 41: {
        const uint32_t n = std::min(a2, wordLengthLimit);
        // The full 32 bits of a1 are stored, unlike the byte fill of index 14.
        for (uint32_t k = 0; k < n; ++k)
            m.write32(a0 + 4 * k, a1);
        v0 = a0;
        return true;
    }
    default:
        return false;
    }
}

} // namespace plexo::iop::detail
