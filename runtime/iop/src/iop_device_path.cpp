/*
 * Splits an IOP path into a device kind, a device name and the rest, and derives a module name
 * from that. Known prefixes are tried first, then a drive-letter path, and a path with no colon at
 * all counts as cdrom0. The module functions start from this parse, so different spellings of one
 * module file end in the same key.
 */
#include "runtime/iop/iop_device_path.h"

#include <array>
#include <cctype>

namespace plexo::iop {
namespace {

// Case folding works on the byte values: a byte above 0x7F must not reach
// tolower as a negative int.
char lowerByte(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool isLetter(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// text must be lower-case, because startsWithFolded folds only the path.
struct Prefix {
    std::string_view text;
    IopDeviceKind kind;
    std::string_view device;
};

constexpr std::array<Prefix, 6> prefixes = {{
    {"host0:", IopDeviceKind::host, "host0"},
    {"host:", IopDeviceKind::host, "host"},
    {"cdrom0:", IopDeviceKind::cdrom, "cdrom0"},
    {"cdrom:", IopDeviceKind::cdrom, "cdrom"},
    {"mc0:", IopDeviceKind::memoryCard, "mc0"},
    {"rom0:", IopDeviceKind::rom, "rom0"},
}};

bool startsWithFolded(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lowerByte(path[i]) != prefix[i])
            return false;
    return true;
}

} // namespace

// Turns \MODULES\A.IRX;1 into MODULES/A.IRX; case is kept.
void normalizeIopPathRest(std::string& text) {
    for (char& c : text)
        if (c == '\\')
            c = '/';
    const size_t first = text.find_first_not_of('/');
    // A text of nothing but slashes becomes empty.
    text.erase(0, first == std::string::npos ? text.size() : first);
    const size_t semicolon = text.rfind(';');
    if (semicolon == std::string::npos || semicolon + 1 == text.size())
        return;
    // Only digits after the last ';' make a version suffix; otherwise the ';' belongs to the name
    // and stays.
    for (size_t i = semicolon + 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return;
    text.resize(semicolon);
}

IopDevicePath parseIopDevicePath(std::string_view path) {
    IopDevicePath parsed;
    if (path.empty())
        return parsed;
    for (const Prefix& prefix : prefixes) {
        if (!startsWithFolded(path, prefix.text))
            continue;
        parsed.kind = prefix.kind;
        parsed.device = std::string(prefix.device);
        parsed.rest = std::string(path.substr(prefix.text.size()));
        normalizeIopPathRest(parsed.rest);
        return parsed;
    }
    // Has to precede the colon test below, which would reject it. A slash is required, so "c:file"
    // does not count as native.
    if (path.size() > 2 && isLetter(path[0]) && path[1] == ':' &&
        (path[2] == '/' || path[2] == '\\')) {
        parsed.kind = IopDeviceKind::native;
        parsed.device = "native";
        // Kept whole, with drive and backslashes.
        parsed.rest = std::string(path);
        return parsed;
    }
    // A colon at this point means a device that is not in the table.
    if (path.find(':') != std::string_view::npos)
        return parsed;
    parsed.kind = IopDeviceKind::cdrom;
    parsed.device = "cdrom0";
    parsed.rest = std::string(path);
    normalizeIopPathRest(parsed.rest);
    return parsed;
}

std::string iopModuleNameOf(const IopDevicePath& parsed) {
    if (parsed.kind == IopDeviceKind::none)
        return {};
    std::string name = parsed.rest;
    // Still needed for native paths, whose backslashes the parser keeps.
    for (char& c : name)
        if (c == '\\')
            c = '/';
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    for (char& c : name)
        c = lowerByte(c);
    // The name is already lower-case, so one spelling is enough. A name that is just ".irx" is
    // left as it is.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".irx") == 0)
        name.resize(name.size() - 4);
    return name;
}

std::string iopModuleKey(std::string_view path) {
    // Both "cdrom0:\MODULES\PAD.IRX;1" and "host0:modules/pad.irx" give "pad".
    return iopModuleNameOf(parseIopDevicePath(path));
}

} // namespace plexo::iop
