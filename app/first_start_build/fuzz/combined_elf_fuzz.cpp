// embedOverlays and the word reader on arbitrary boot programs: the first 8
// bytes give an overlay's load address and length, the rest is the boot
// program. Never a crash or a read outside the input; a combined file keeps
// the input's length at least and holds the overlay's bytes.
#include "veskar2/combined_elf.h"
#include "veskar2/recomp_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::memcpy(&address, data, 4);
    std::memcpy(&length, data + 4, 4);
    const std::string boot(reinterpret_cast<const char*>(data) + 8, size - 8);
    veskar2::OverlayFile overlay;
    overlay.number = 1;
    overlay.name = "app.bin";
    overlay.fileName = "001_app.bin";
    overlay.loadAddress = address;
    overlay.contents.assign(length % 4096, '\x5A');
    std::string out;
    std::string error;
    if (veskar2::embedOverlays(boot, {overlay, overlay}, out, error)) {
        if (out.size() < boot.size() + 2 * overlay.contents.size() ||
            out.compare(out.size() - overlay.contents.size(), std::string::npos,
                        overlay.contents) != 0) {
            std::abort();
        }
    }
    std::uint32_t word = 0;
    veskar2::elfWordAt(boot, address, word);
    veskar2::elfWordAt(boot, address + length, word);
    if (!out.empty()) {
        veskar2::elfWordAt(out, address, word);
    }
    return 0;
}
