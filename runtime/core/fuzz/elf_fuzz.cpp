// Boot programs of any shape: the loader must refuse or load them without
// touching memory outside RDRAM and the scratchpad.

#include "runtime/core/elf_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

// Feeds each input to loadElfImage as a file held in memory, with guest buffers, descriptor and
// quiet stream kept from one run to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> rdram(0x2000000);
    static std::vector<uint8_t> scratchpad(0x4000);
    static const int fd = ::memfd_create("elf", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0)
        std::abort();
    // Truncating first drops the tail of a longer earlier input.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();

    veskar2::ElfLoadTarget target;
    target.rdram = rdram.data();
    target.scratchpad = scratchpad.data();
    target.translate = [](uint32_t a) -> uint32_t {
        // Unsigned wrap makes one compare test both ends: 0x6FFFFFFF becomes 0xFFFFFFFF and fails.
        if (a - 0x70000000u <= 0x3FFF)
            return a - 0x70000000u;
        // Must precede the TLB miss test, or 0xF0000010 would throw instead of giving 0x10.
        if ((a & 0x80000000u) && (a & 0x7FFFFFFFu) - 0x70000000u <= 0x3FFF)
            return (a & 0x7FFFFFFFu) - 0x70000000u;
        if (a >= 0xC0000000u)
            throw std::runtime_error("TLB miss");
        if (a >= 0x80000000u)
            return a & 0x1FFFFFFF;
        // Can exceed RDRAM, as 0x02000000 does, so the loader's own bounds check is exercised.
        return a;
    };
    target.addCodeRegion = [](uint32_t, uint32_t) {};
    veskar2::ElfImageResult result;
    static std::FILE* quiet = std::fopen("/dev/null", "w");
    target.errors = quiet;
    target.progress = quiet;
    veskar2::loadElfImage(path, target, result);
    return 0;
}
