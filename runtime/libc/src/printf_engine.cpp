// The guest printf engine: parses each directive itself, takes its arguments
// from the guest (registers and stack, or a guest va_list) and formats each
// value with the host's snprintf on a rebuilt directive.

#include "internal.h"

#include "runtime/core/ps2_runtime.h"

#include <cstdio>
#include <cstring>

namespace veskar2 {

namespace {

// A word that can't be read comes back as 0, so a bad guest pointer yields a zero argument and the
// rest of the format still runs. A null runtime is passed on as a null memory pointer.
uint32_t readGuestWord(uint8_t* rdram, PS2Runtime* runtime, uint32_t address) {
    uint32_t value = 0;
    if (!guestReadU32(rdram, runtime ? &runtime->memory() : nullptr, address, value))
        return 0;
    return value;
}

} // namespace

// firstSlot is the slot of the first variadic argument, counted from PS2_A0 as slot 0. A routine
// with its format in PS2_A0 starts at 1, and snprintf, which has three fixed arguments, starts at
// 3. Stack arguments are read from 16 bytes above the guest stack pointer.
GuestRegisterArgs::GuestRegisterArgs(uint8_t* rdram_, R5900Context* ctx_, PS2Runtime* runtime_,
                                     int32_t firstSlot)
    : rdram(rdram_), ctx(ctx_), runtime(runtime_),
      stackBase(ctx_ ? ctx_->gpr[PS2_SP].u32[0] + 16 : 0), index(firstSlot) {}

// Slots 0 to 7 are the low words of eight consecutive registers from PS2_A0, and later slots are
// 4-byte stack words: slot 9 is read at stackBase + 4. The index moves on even when the result is
// only the fallback 0, so the arguments after it keep their places.
uint32_t GuestRegisterArgs::nextArgU32() {
    const int32_t slot = index++;
    if (slot < 0)
        return 0;
    if (slot < 8)
        return ctx ? ctx->gpr[PS2_A0 + slot].u32[0] : 0;
    return readGuestWord(rdram, runtime, stackBase + static_cast<uint32_t>(slot - 8) * 4);
}

// A 64-bit value takes two slots with the low word first, and starts on an even slot: at index 1,
// slot 1 is skipped and slots 2 and 3 are read. Because of this a pair never lies half in
// registers and half on the stack, as index 7 moves on to 8.
uint64_t GuestRegisterArgs::nextArgU64() {
    if (index & 1)
        ++index;
    const uint64_t low = nextArgU32();
    const uint64_t high = nextArgU32();
    return low | (high << 32);
}

// In a guest va_list every argument takes 8 bytes, and a 32-bit value is the low word of its slot.
// The address must move by the full 8, or the next argument would be read from the upper half of
// this one.
uint32_t GuestVaListArgs::nextArgU32() {
    const uint32_t value = readGuestWord(rdram, runtime, address);
    (void)readGuestWord(rdram, runtime, address + 4);
    address += 8;
    return value;
}

// A 64-bit value fills exactly one 8-byte slot, so unlike the register source no alignment step is
// needed here.
uint64_t GuestVaListArgs::nextArgU64() {
    const uint64_t low = readGuestWord(rdram, runtime, address);
    const uint64_t high = readGuestWord(rdram, runtime, address + 4);
    address += 8;
    return low | (high << 32);
}

namespace {

// The negation is done in 64 bits because the lowest int32_t has no positive counterpart:
// -2147483648 becomes 2147483648 and is then cut to the limit. The result is never negative, so
// callers may convert it to size_t.
int64_t limitedMagnitude(int32_t value) {
    const int64_t magnitude = value < 0 ? -int64_t{value} : int64_t{value};
    return magnitude > guestPrintfFieldLimit ? guestPrintfFieldLimit : magnitude;
}

// The host's snprintf on one value. Most fields fit the stack buffer; a
// longer one is formatted again into a buffer of its length.
template <typename T> bool hostFormat(std::string& out, const std::string& directive, T value) {
    char small[256];
    // snprintf reports the length the whole text needs, even when it had to cut it. A result of
    // 255 fits with its terminator, while 256 takes the second pass below.
    const int length = std::snprintf(small, sizeof small, directive.c_str(), value);
    // On failure nothing has been appended yet, so the caller can add its own fallback text
    // without leaving a partial field behind.
    if (length < 0)
        return false;
    if (static_cast<size_t>(length) < sizeof small) {
        out.append(small, static_cast<size_t>(length));
        return true;
    }
    // The extra byte holds the terminator that snprintf writes; the append leaves it out again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), directive.c_str(), value);
    out.append(text.data(), static_cast<size_t>(length));
    return true;
}

// The fallback when the host refuses the rebuilt directive: the bare value without the guest's
// flags, width or precision. It keeps at most 63 characters, so a "%f" of 1e300, which needs 308,
// keeps its first 63.
template <typename T> void plainFormat(std::string& out, const char* format, T value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n > 0)
        out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// 16 upper-case hexadecimal digits, padded to the width like any field.
void formatPointer(std::string& out, const GuestPrintfDirective& d, uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(value));
    // Only the width and the minus sign matter here; the other flags and the precision have no
    // effect. A width of 20 gives 4 spaces and 16 digits, and a width of 16 or less adds nothing.
    const size_t width = d.hasWidth ? static_cast<size_t>(limitedMagnitude(d.width)) : 0;
    const bool left = d.flags.find('-') != std::string::npos || (d.hasWidth && d.width < 0);
    const size_t pad = width > 16 ? width - 16 : 0;
    if (!left)
        out.append(pad, ' ');
    out.append(digits, 16);
    if (left)
        out.append(pad, ' ');
}

// Works with either argument source, as both offer nextArgU32, nextArgU64, rdram and runtime.
// Arguments are taken strictly in the order width, precision, value, so "%*.*f" makes two 32-bit
// fetches and then a 64-bit one; another order would shift everything that follows.
template <typename Args> std::string format(const std::string& fmt, Args& args) {
    std::string out;
    const size_t n = fmt.size();
    size_t i = 0;
    while (i < n) {
        const char c = fmt[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        // Only an adjacent pair counts as an escaped percent sign. Something like "%5%" goes
        // through the parser and is copied unchanged by the default case.
        if (i + 1 < n && fmt[i + 1] == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        // start keeps the position of the percent sign so that an unfinished or unknown directive
        // can be copied out whole.
        const size_t start = i++;
        GuestPrintfDirective d;
        // strchr also finds the terminating zero of its search string, so a zero byte inside the
        // format has to be excluded explicitly.
        while (i < n && std::strchr("-+ #0", fmt[i]) != nullptr && fmt[i] != '\0')
            d.flags.push_back(fmt[i++]);
        if (i < n && fmt[i] == '*') {
            d.hasWidth = true;
            d.width = static_cast<int32_t>(args.nextArgU32());
            ++i;
        } else if (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
            d.hasWidth = true;
            int64_t width = 0;
            while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
                // The clamp after each digit keeps the next multiplication far inside 64 bits and
                // the later cast within int32_t: "99999999999" ends as 0x7FFFFFFF.
                width = width * 10 + (fmt[i++] - '0');
                if (width > 0x7FFFFFFF)
                    width = 0x7FFFFFFF;
            }
            d.width = static_cast<int32_t>(width);
        }
        if (i < n && fmt[i] == '.') {
            ++i;
            // A dot with no digits after it means precision 0, which differs from having no
            // precision, so the flag is set before any digit is read.
            d.hasPrecision = true;
            if (i < n && fmt[i] == '*') {
                d.precision = static_cast<int32_t>(args.nextArgU32());
                ++i;
            } else {
                int64_t precision = 0;
                while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
                    precision = precision * 10 + (fmt[i++] - '0');
                    if (precision > 0x7FFFFFFF)
                        precision = 0x7FFFFFFF;
                }
                d.precision = static_cast<int32_t>(precision);
            }
            if (d.precision < 0)
                d.precision = -1;
        }
        // The two-letter lengths are tested first; otherwise the second letter of "ll" would be
        // taken for the conversion.
        if (i + 1 < n && fmt[i] == 'h' && fmt[i + 1] == 'h') {
            d.length = GuestLengthClass::hh;
            i += 2;
        } else if (i + 1 < n && fmt[i] == 'l' && fmt[i + 1] == 'l') {
            d.length = GuestLengthClass::ll;
            i += 2;
        } else if (i < n) {
            switch (fmt[i]) {
            case 'h':
                d.length = GuestLengthClass::h;
                ++i;
                break;
            case 'l':
                d.length = GuestLengthClass::l;
                ++i;
                break;
            case 'j':
                d.length = GuestLengthClass::j;
                ++i;
                break;
            case 'z':
                d.length = GuestLengthClass::z;
                ++i;
                break;
            case 't':
                d.length = GuestLengthClass::t;
                ++i;
                break;
            case 'L':
                d.length = GuestLengthClass::L;
                ++i;
                break;
            default:
                break;
            }
        }
        // The format ended inside a directive, so its text is copied as it stands: a lone "%" at
        // the end prints "%".
        if (i >= n) {
            out.append(fmt, start, std::string::npos);
            break;
        }
        const char conversion = fmt[i++];
        d.conversion = conversion;
        // Only ll and j fetch 64 bits; l, z and t take one word, as a directive without a length
        // does.
        const bool wide = d.length == GuestLengthClass::ll || d.length == GuestLengthClass::j;
        switch (conversion) {
        case 'd':
        case 'i': {
            // The cast to int32_t comes before the widening so that the sign survives: 0xFFFFFFFF
            // prints as -1, not 4294967295. The host directive always says "ll" because the value
            // handed over is always a long long.
            const long long value =
                wide ? static_cast<long long>(args.nextArgU64())
                     : static_cast<long long>(static_cast<int32_t>(args.nextArgU32()));
            if (!hostFormat(out, buildHostDirective(d, conversion, "ll"), value))
                plainFormat(out, "%lld", value);
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            const unsigned long long value =
                wide ? args.nextArgU64() : static_cast<unsigned long long>(args.nextArgU32());
            if (!hostFormat(out, buildHostDirective(d, conversion, "ll"), value)) {
                const char* plain = conversion == 'o'   ? "%llo"
                                    : conversion == 'u' ? "%llu"
                                    : conversion == 'x' ? "%llx"
                                                        : "%llX";
                plainFormat(out, plain, value);
            }
            break;
        }
        case 'c': {
            const int value = static_cast<uint8_t>(args.nextArgU32());
            if (!hostFormat(out, buildHostDirective(d, conversion, nullptr), value))
                out.push_back(static_cast<char>(value));
            break;
        }
        case 's': {
            // At most 512 bytes are copied from the guest. Width and precision are applied
            // afterwards by the host to that copy, and to the "(null)" text as well.
            const uint32_t address = args.nextArgU32();
            const std::string text = address == 0
                                         ? std::string("(null)")
                                         : readGuestString(args.rdram, args.runtime, address, 512);
            if (!hostFormat(out, buildHostDirective(d, conversion, nullptr), text.c_str()))
                out += text;
            break;
        }
        case 'p':
            formatPointer(out, d, args.nextArgU32());
            break;
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            // The argument is the bit pattern of a double, so the bytes are copied; a numeric
            // conversion would turn the pattern itself into a number.
            const uint64_t bits = args.nextArgU64();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            // The host's long double is not double: the value is formatted as
            // the double it is, whatever the guest's length letter.
            if (!hostFormat(out, buildHostDirective(d, conversion, nullptr), value))
                plainFormat(out, "%f", value);
            break;
        }
        // The pointer is fetched so that later arguments stay aligned, but no count is written to
        // guest memory.
        case 'n':
            (void)args.nextArgU32();
            break;
        // An unknown conversion is copied with its flags and width, and no value is fetched for
        // it.
        default:
            out.append(fmt, start, i - start);
            break;
        }
    }
    return out;
}

} // namespace

// Width and precision are written as digits even if they came from '*', so the host call always
// takes exactly one value. lengthText must match the host type passed with it, and is null for
// types that need no length letters.
std::string buildHostDirective(const GuestPrintfDirective& d, char conversion,
                               const char* lengthText) {
    std::string directive = "%";
    // A negative width from '*' asks for left alignment. Width -8 with flag "0", conversion 'd'
    // and "ll" gives "%-08lld".
    if (d.hasWidth && d.width < 0 && d.flags.find('-') == std::string::npos)
        directive += '-';
    directive += d.flags;
    if (d.hasWidth)
        directive += std::to_string(limitedMagnitude(d.width));
    if (d.hasPrecision) {
        directive += '.';
        directive += std::to_string(d.precision < 0 ? 0 : limitedMagnitude(d.precision));
    }
    if (lengthText)
        directive += lengthText;
    directive += conversion;
    return directive;
}

// args is taken by reference and is left standing behind the last argument the format used.
std::string formatGuestPrintf(const std::string& fmt, GuestRegisterArgs& args) {
    return format(fmt, args);
}

std::string formatGuestPrintf(const std::string& fmt, GuestVaListArgs& args) {
    return format(fmt, args);
}

} // namespace veskar2
