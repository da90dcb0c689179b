/*
 * Makes one 32-bit ELF out of a boot program and its overlays. The boot program already carries
 * empty segments and sections at the overlays' load addresses. Each overlay's bytes are appended
 * at the end of the image, and the program header and section header found for it are patched in
 * place, so nothing already in the file moves. The output is complete only when the result is
 * true, since an error can come after earlier overlays were added.
 */
#include "veskar2/combined_elf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

namespace veskar2 {
namespace {

std::uint16_t le16(const std::string& b, std::uint64_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t le32(const std::string& b, std::uint64_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) {
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::uint64_t>(k)]);
    }
    return v;
}

void put32(std::string& b, std::uint64_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) {
        b[at + static_cast<std::uint64_t>(k)] = static_cast<char>(v >> (8 * k));
    }
}

constexpr std::uint64_t phEntry = 32;
constexpr std::uint64_t shEntry = 40;

} // namespace

bool embedOverlays(std::string_view bootProgram, const OverlayList& overlays, std::string& output,
                   std::string& error) {
    output.assign(bootProgram);
    // This is the output string under a read-only name, not a copy.
    const std::string& elf = output;
    if (elf.size() < 52 ||
        std::memcmp(elf.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        elf[4] != 1 || elf[5] != 1) {
        error = "the boot program is not a 32-bit little-endian ELF";
        return false;
    }
    const std::uint64_t phoff = le32(elf, 28);
    const std::uint64_t shoff = le32(elf, 32);
    const std::uint64_t phnum = le16(elf, 44);
    const std::uint64_t shnum = le16(elf, 48);
    // In 64 bits: a table offset near 4 GiB must not wrap back inside the
    // file.
    if (le16(elf, 42) != phEntry || le16(elf, 46) != shEntry ||
        phoff + phnum * phEntry > elf.size() || shoff + shnum * shEntry > elf.size()) {
        error = "unexpected ELF header sizes";
        return false;
    }
    std::set<std::uint64_t> usedSegments;
    std::set<std::uint64_t> usedSections;
    for (const OverlayFile& overlay : overlays) {
        const std::uint64_t length = overlay.contents.size();
        std::uint64_t ph = 0;
        bool havePh = false;
        for (std::uint64_t k = 0; k < phnum && !havePh; ++k) {
            const std::uint64_t at = phoff + k * phEntry;
            // In a program header, offset 8 is the virtual address, 16 the size in the file and 20
            // the size in memory. A match takes no file bytes yet and has room for the overlay.
            // Once patched, a header no longer looks empty, except for an overlay of zero length,
            // and there the used set keeps it from being taken twice.
            if (usedSegments.count(k) == 0 && le32(output, at + 8) == overlay.loadAddress &&
                le32(output, at + 16) == 0 && le32(output, at + 20) >= length) {
                ph = k;
                havePh = true;
            }
        }
        std::uint64_t sh = 0;
        bool haveSh = false;
        for (std::uint64_t k = 0; k < shnum && !haveSh; ++k) {
            const std::uint64_t at = shoff + k * shEntry;
            if (usedSections.count(k) == 0 && le32(output, at + 12) == overlay.loadAddress &&
                le32(output, at + 20) == 0) {
                sh = k;
                haveSh = true;
            }
        }
        if (!havePh || !haveSh) {
            error = overlay.fileName + ": no empty segment at its load address is large enough";
            return false;
        }
        const std::uint64_t phAt = phoff + ph * phEntry;
        const std::uint64_t shAt = shoff + sh * shEntry;
        std::uint64_t alignment = 16;
        alignment = std::max<std::uint64_t>(alignment, le32(output, phAt + 28));
        alignment = std::max<std::uint64_t>(alignment, le32(output, shAt + 32));
        // A power of two shares no bit with the number below it. The value is at least 16 here, so
        // zero cannot slip through this test.
        if ((alignment & (alignment - 1)) != 0 || alignment > 0x100000) {
            error = overlay.fileName + ": odd alignment";
            return false;
        }
        const std::uint64_t want = overlay.loadAddress % alignment;
        const std::uint64_t have = output.size() % alignment;
        // ELF wants a segment's file offset and its address to be equal modulo the alignment. With
        // alignment 0x1000, a load address ending in 0x080 and a file size ending in 0x030, this
        // adds 0x50 zero bytes. Adding the alignment before subtracting keeps the unsigned sum
        // from going below zero.
        output.append(static_cast<std::size_t>((want + alignment - have) % alignment), '\0');
        const auto offset = static_cast<std::uint32_t>(output.size());
        output += overlay.contents;
        put32(output, phAt + 4, offset);
        put32(output, phAt + 16, static_cast<std::uint32_t>(length));
        // Flags 5 are read and execute. The size in memory is left as it was, so a loader fills
        // the space past the overlay's bytes with zeros.
        put32(output, phAt + 24, 5);
        // Type 1 is a section with contents in the file, and flags 6 below mean allocated and
        // executable.
        put32(output, shAt + 4, 1);
        put32(output, shAt + 8, 6);
        put32(output, shAt + 16, offset);
        put32(output, shAt + 20, static_cast<std::uint32_t>(length));
        usedSegments.insert(ph);
        usedSections.insert(sh);
    }
    return true;
}

} // namespace veskar2
