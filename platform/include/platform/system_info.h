#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veskar2 {

// The running kernel's release text; empty when the system does not tell.
std::string kernelRelease();

// Processors online now; 0 when the system does not tell.
unsigned onlineProcessorCount();

// Whether the file system holding the path is a network one (NFS, SMB/CIFS,
// NCP, AFS, Coda, 9P, GPFS, Lustre). False when it cannot tell.
bool isOnNetworkFileSystem(const std::filesystem::path& path);

// The major and minor numbers of the device that holds the path; links are
// followed.
struct DeviceNumbers {
    unsigned major = 0;
    unsigned minor = 0;
};
std::optional<DeviceNumbers> deviceHolding(const std::filesystem::path& path);

} // namespace veskar2
