// Runs the whole analysis on arbitrary files: every pass must cope with
// whatever function list, sections and code a damaged ELF produces, and the
// configuration text must still be written.

#include "elfsift_analyzer/ElfAnalyzer.h"
#include "elfsift_analyzer/TomlWriter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

namespace {

// Swallows the analysis's console output.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NullBuffer sink;
    static const bool quiet = [] {
        ::unsetenv("MIPFORGE_SCE_SYMBOL_DB");
        std::cout.rdbuf(&sink);
        std::cerr.rdbuf(&sink);
        return true;
    }();
    (void)quiet;
    const int fd = ::memfd_create("elfsift-analyzer-fuzz", MFD_CLOEXEC);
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
    {
        mipforge::ElfAnalyzer analyzer("/proc/self/fd/" + std::to_string(fd));
        if (analyzer.analyze()) {
            const auto& jumpTables = analyzer.getJumpTables();
            for (const mipforge::JumpTable& t : jumpTables) {
                if (t.entries.empty()) {
                    __builtin_trap();
                }
            }
        }
    }
    ::close(fd);
    return 0;
}
