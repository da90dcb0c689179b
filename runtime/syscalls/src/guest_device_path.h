#pragma once

// The device split of a guest path as the IOP's path parser makes it: kind,
// device name and the rest of the path. The IOP services own the parser;
// until they are part of the program this private copy of its rules serves
// the module and ELF loading calls.

#include <cstdint>
#include <string>

namespace veskar2::syscalls_detail {

enum class GuestDeviceKind : int32_t {
    none = 0,
    host = 1,
    cdrom = 2,
    memoryCard = 3,
    rom = 4,
    native = 5
};

struct GuestDevicePath {
    GuestDeviceKind kind = GuestDeviceKind::none;
    std::string device;
    std::string rest;
};

GuestDevicePath parseGuestDevicePath(const std::string& path);

} // namespace veskar2::syscalls_detail
