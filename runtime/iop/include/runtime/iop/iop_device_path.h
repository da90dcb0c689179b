#pragma once

// PS2 device paths as guest code writes them (cdrom0:\MODULES\X.IRX;1,
// host0:file, rom0:NAME, a bare module name): the device kind, the device's
// canonical name and the canonical rest. Module loading, the CD layer, the
// guest file layer and the runtime's module-load calls all classify paths
// with this one parser.

#include <cstdint>
#include <string>
#include <string_view>

namespace plexo::iop {

enum class IopDeviceKind : int32_t {
    none = 0,
    host = 1,
    cdrom = 2,
    memoryCard = 3,
    rom = 4,
    native = 5,
};

struct IopDevicePath {
    IopDeviceKind kind = IopDeviceKind::none;
    std::string device; // "host0", "host", "cdrom0", "cdrom", "mc0", "rom0", "native" or empty
    std::string rest;
};

IopDevicePath parseIopDevicePath(std::string_view path);
// Backslashes to slashes, no leading slashes, a ";digits" version cut.
void normalizeIopPathRest(std::string& text);
// The module name under which the facade counts loads: the last component,
// lower case, without ".irx"; empty for kind none.
std::string iopModuleNameOf(const IopDevicePath& parsed);
std::string iopModuleKey(std::string_view path);

} // namespace plexo::iop
