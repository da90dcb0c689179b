/*
 * Splits a guest path into a device kind, a device name and the remaining path. Known device
 * prefixes are tried first, then a drive-letter path, and a path with no colon at all counts as a
 * disc path. The prefixed and disc forms have their remainder normalised, while a drive path is
 * kept as given. An empty path or an unknown device yields the none kind with empty strings.
 */
#include "guest_device_path.h"

#include <cctype>

namespace veskar2::syscalls_detail {
namespace {

// Works in place: "\DATA\A.BIN;1" becomes "DATA/A.BIN". The suffix is cut only when at least one
// character follows the last semicolon and all of them are digits, so "A;" and "A;1b" stay whole.
void normalizeRest(std::string& text) {
    for (char& c : text)
        if (c == '\\')
            c = '/';
    size_t lead = 0;
    while (lead < text.size() && text[lead] == '/')
        ++lead;
    text.erase(0, lead);
    const size_t semicolon = text.rfind(';');
    if (semicolon != std::string::npos && semicolon + 1 < text.size()) {
        bool digits = true;
        for (size_t i = semicolon + 1; i < text.size(); ++i)
            digits = digits && std::isdigit(static_cast<unsigned char>(text[i]));
        if (digits)
            text.erase(semicolon);
    }
}

} // namespace

GuestDevicePath parseGuestDevicePath(const std::string& path) {
    GuestDevicePath parsed;
    if (path.empty())
        return parsed;
    // The lower-case copy serves the prefix match alone; the remainder is cut from the original,
    // so its letter case survives.
    std::string lower = path;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Prefix {
        const char* text;
        size_t length;
        GuestDeviceKind kind;
        const char* device;
    };
    static constexpr Prefix prefixes[] = {
        {"host0:", 6, GuestDeviceKind::host, "host0"},
        {"host:", 5, GuestDeviceKind::host, "host"},
        {"cdrom0:", 7, GuestDeviceKind::cdrom, "cdrom0"},
        {"cdrom:", 6, GuestDeviceKind::cdrom, "cdrom"},
        {"mc0:", 4, GuestDeviceKind::memoryCard, "mc0"},
        {"rom0:", 5, GuestDeviceKind::rom, "rom0"},
    };
    for (const Prefix& p : prefixes) {
        if (lower.compare(0, p.length, p.text) == 0) {
            parsed.kind = p.kind;
            parsed.device = p.device;
            parsed.rest = path.substr(p.length);
            normalizeRest(parsed.rest);
            return parsed;
        }
    }
    if (path.size() > 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path[2] == '/' || path[2] == '\\')) {
        parsed.kind = GuestDeviceKind::native;
        parsed.device = "native";
        parsed.rest = path;
        return parsed;
    }
    // This test must follow the prefix and drive checks, because those paths contain a colon too.
    if (path.find(':') != std::string::npos)
        return parsed;
    parsed.kind = GuestDeviceKind::cdrom;
    parsed.device = "cdrom0";
    parsed.rest = path;
    normalizeRest(parsed.rest);
    return parsed;
}

} // namespace veskar2::syscalls_detail
