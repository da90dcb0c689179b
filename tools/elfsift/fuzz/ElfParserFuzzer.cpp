// Feeds arbitrary files to the ELF reader: loading, record extraction,
// DWARF, function discovery and list assembly must never crash or read
// outside the file.

#include "elfsift_elf/ElfImage.h"
#include "elfsift_elf/ElfParser.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mipforge::ElfImage image;
    image.loadBytes(std::vector<std::uint8_t>(data, data + size));

    // The parser (and libdwarf behind it) reads from a path.
    const int fd = ::memfd_create("elfsift-fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        written += static_cast<std::size_t>(n);
    }
    mipforge::ElfParser parser("/proc/self/fd/" + std::to_string(fd));
    if (parser.parse()) {
        std::uint64_t sum = 0;
        for (const mipforge::Function& f : parser.getFunctions()) {
            if (f.start >= f.end) {
                __builtin_trap();
            }
            for (std::uint64_t a = f.start; a < f.end && a < std::uint64_t{f.start} + 64; a += 4) {
                if (parser.isValidAddress(static_cast<std::uint32_t>(a))) {
                    try {
                        sum += parser.readWord(static_cast<std::uint32_t>(a));
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        (void)sum;
    }
    ::close(fd);
    return 0;
}
