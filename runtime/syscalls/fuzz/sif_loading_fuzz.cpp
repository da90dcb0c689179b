// SIF loading on hostile input. The first byte picks the target: an ELF
// image for the segment loader, which must refuse or load it without
// touching memory outside RDRAM and the scratchpad, or a guest path, whose
// host path must be empty or lie inside one of the device roots.

#include "runtime/core/runtime_paths.h"
#include "runtime/syscalls/sif_loading.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The separator check keeps a sibling with the same beginning out: "/vxfuzz/hostile" starts with
// "/vxfuzz/host" but has 'i' where the '/' must be.
bool inside(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

void fuzzElf(const uint8_t* data, size_t size) {
    // Both buffers have the exact size of their guest memory and live across inputs, so what one
    // input loads is still there for the next.
    static std::vector<uint8_t> rdram(0x2000000);
    static std::vector<uint8_t> scratchpad(0x4000);
    static const int fd = ::memfd_create("elf", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Emptying the file first keeps the tail of a longer earlier input from following a shorter
    // one.
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    veskar2::ElfLoadTarget target;
    target.rdram = rdram.data();
    target.scratchpad = scratchpad.data();
    // Addresses from 0x80000000 up to 0xBFFFFFFF lose their top three bits, so 0xA0100000 becomes
    // 0x00100000. Higher ones throw, and since nothing here catches it, the loader has to.
    target.translate = [](uint32_t a) -> uint32_t {
        if (a >= 0xC0000000u)
            throw std::runtime_error("TLB miss");
        return a >= 0x80000000u ? a & 0x1FFFFFFFu : a;
    };
    uint32_t entry = 0, gp = 0;
    std::string reason;
    veskar2::readElfSegments(path, rdram.data(), target, "all", entry, gp, reason);
    // The second pass runs the same image with a default target, without the buffers and
    // translation set above.
    veskar2::readElfSegments(path, rdram.data(), veskar2::ElfLoadTarget{}, "all", entry, gp,
                             reason);
}

void fuzzPath(const uint8_t* data, size_t size) {
    static const veskar2::RuntimePaths paths = [] {
        veskar2::RuntimePaths p;
        p.elfPath = "/vxfuzz/boot/boot.elf";
        p.elfDirectory = "/vxfuzz/boot";
        p.hostRoot = "/vxfuzz/host";
        p.cdromRoot = "/vxfuzz/disc";
        p.memoryCardRoot = "/vxfuzz/cards";
        veskar2::setRuntimePaths(p);
        // Read back so that the check uses the roots as the runtime holds them.
        return veskar2::getRuntimePaths();
    }();
    // Built with its length, so zero bytes inside the input reach the resolver.
    const std::string guest(reinterpret_cast<const char*>(data), size);
    const std::string host = veskar2::resolveGuestPath(guest);
    if (host.empty())
        return;
    if (!inside(host, paths.hostRoot.string()) && !inside(host, paths.cdromRoot.string()) &&
        !inside(host, paths.memoryCardRoot.string())) {
        std::fprintf(stderr, "escaped its root: \"%s\" -> \"%s\"\n", guest.c_str(), host.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Silences stdout once; the report of an escaped path goes to stderr and stays visible.
    static std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size == 0)
        return 0;
    // An odd first byte selects the ELF loader, an even one the path resolver. A one-byte input
    // gives either an empty input.
    if (data[0] & 1)
        fuzzElf(data + 1, size - 1);
    else
        fuzzPath(data + 1, size - 1);
    return 0;
}
