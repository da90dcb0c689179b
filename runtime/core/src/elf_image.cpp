#include "runtime/core/elf_image.h"

#include "platform/descriptors.h"
#include "platform/log.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace veskar2 {
namespace {

constexpr uint64_t headerBytes = 52;
constexpr uint64_t programHeaderBytes = 32;
constexpr uint64_t rdramBytes = 0x2000000;
constexpr uint64_t scratchpadBytes = 0x4000;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool seekTo(std::FILE* f, uint64_t offset) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool readAt(std::FILE* f, uint64_t offset, void* out, size_t length) {
    return seekTo(f, offset) && std::fread(out, 1, length, f) == length;
}

// Reads a segment payload in pieces, so a huge (but in-bounds) file size
// never turns into one huge request.
bool readPayload(std::FILE* f, uint64_t offset, uint8_t* out, uint64_t length) {
    if (!seekTo(f, offset))
        return false;
    while (length > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, 1u << 20));
        if (std::fread(out, 1, piece, f) != piece)
            return false;
        out += piece;
        length -= piece;
    }
    return true;
}

// A failure or progress line: the program's own streams take it through the
// log, any other file (a caller that silences the lines hands /dev/null) as
// it stands. Flushed, so a progress line is out before the segment's copy.
void writeLine(std::FILE* to, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writeLine(std::FILE* to, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    if (to == stdout || to == stderr) {
        const log::Block& block = to == stdout ? log::blocks::out : log::blocks::err;
        log::vprint(block, format, args);
        log::flush(block.stream);
    } else {
        std::vfprintf(to, format, args);
        std::fflush(to);
    }
    va_end(args);
}

std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

} // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t length) {
    static const std::array<uint32_t, 256> table = makeCrcTable();
    uint32_t c = ~crc;
    for (size_t i = 0; i < length; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

bool crc32File(const std::string& path, uint32_t& crc) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    std::array<uint8_t, 16384> block;
    uint32_t value = 0;
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), f.get());
        value = crc32Update(value, block.data(), n);
        if (n < block.size()) {
            if (std::ferror(f.get()))
                return false;
            break;
        }
    }
    crc = value;
    return true;
}

bool loadElfImage(const std::string& path, const ElfLoadTarget& target, ElfImageResult& result,
                  const std::function<void(uint32_t)>& onEntry) {
    File f(std::fopen(path.c_str(), "rb"));
    // A folder opens for reading on Linux; it is no file to load.
    if (!isPlainFileStream(f.get())) {
        writeLine(target.errors, "Failed to open ELF file: %s\n", path.c_str());
        return false;
    }
    uint64_t fileSize = 0;
    if (::fseeko(f.get(), 0, SEEK_END) == 0) {
        const off_t end = ::ftello(f.get());
        fileSize = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    if (fileSize < headerBytes) {
        writeLine(target.errors, "ELF file is too small: %s\n", path.c_str());
        return false;
    }

    uint8_t header[headerBytes];
    if (!readAt(f.get(), 0, header, sizeof header)) {
        writeLine(target.errors, "Failed to read ELF header from: %s\n", path.c_str());
        return false;
    }
    if (le32(header) != 0x464C457Fu) {
        writeLine(target.errors, "Invalid ELF magic number\n");
        return false;
    }
    if (header[4] != 1 || header[5] != 1) {
        writeLine(target.errors, "Unsupported ELF format (expected 32-bit little-endian).\n");
        return false;
    }
    const uint16_t type = le16(header + 16);
    const uint16_t machine = le16(header + 18);
    if (machine != 8 || type != 2) {
        writeLine(target.errors, "Not a MIPS executable ELF file\n");
        return false;
    }
    const uint32_t entry = le32(header + 24);
    const uint64_t phoff = le32(header + 28);
    const uint64_t phentsize = le16(header + 42);
    const uint64_t phnum = le16(header + 44);
    if (phnum != 0 && phentsize < programHeaderBytes) {
        writeLine(target.errors, "Unsupported ELF program-header entry size: %u\n",
                  static_cast<unsigned>(phentsize));
        return false;
    }
    if (phoff + phentsize * phnum > fileSize) {
        writeLine(target.errors, "ELF program-header table is out of range.\n");
        return false;
    }

    result = ElfImageResult{};
    result.headerAccepted = true;
    result.entry = entry;
    if (onEntry)
        onEntry(entry);

    // Segments that do not overlap cannot hold more than guest memory; a
    // file that asks for more (the same 32 MiB of bss a thousand times over)
    // would only stall the load.
    uint64_t bytesLoaded = 0;
    for (uint64_t i = 0; i < phnum; ++i) {
        const unsigned n = static_cast<unsigned>(i);
        const uint64_t at = phoff + i * phentsize;
        if (at + programHeaderBytes > fileSize) {
            writeLine(target.errors, "ELF program header %u is out of range.\n", n);
            return false;
        }
        uint8_t ph[programHeaderBytes];
        if (!readAt(f.get(), at, ph, sizeof ph)) {
            writeLine(target.errors, "Failed to read ELF program header %u\n", n);
            return false;
        }
        const uint32_t pType = le32(ph + 0);
        const uint64_t pOffset = le32(ph + 4);
        const uint32_t pVaddr = le32(ph + 8);
        const uint64_t pFilesz = le32(ph + 16);
        const uint64_t pMemsz = le32(ph + 20);
        const uint32_t pFlags = le32(ph + 24);
        if (pType != 1 || pMemsz == 0)
            continue;
        if (pFilesz > pMemsz) {
            writeLine(target.errors, "ELF segment %u has filesz > memsz.\n", n);
            return false;
        }
        // Only the bytes taken from the file need to lie inside it: a
        // segment of bss alone may carry any offset (linkers put it past
        // the end of the file).
        if (pFilesz != 0 && pOffset + pFilesz > fileSize) {
            writeLine(target.errors, "ELF segment %u exceeds file bounds.\n", n);
            return false;
        }

        uint64_t offset = 0;
        try {
            offset = target.translate(pVaddr);
        } catch (const std::exception& e) {
            writeLine(target.errors,
                      "Failed to translate ELF segment %u virtual address 0x%x: %s\n", n, pVaddr,
                      e.what());
            return false;
        }
        // Both scratchpad windows (0x70000000 and its 0xF0000000 view)
        // translate to a scratchpad offset, so both load into the scratchpad.
        const bool toScratchpad =
            pVaddr - 0x70000000u <= 0x3FFFu ||
            ((pVaddr & 0x80000000u) != 0 && (pVaddr & 0x7FFFFFFFu) - 0x70000000u <= 0x3FFFu);
        const uint64_t limit = toScratchpad ? scratchpadBytes : rdramBytes;
        if (offset + pMemsz > limit) {
            writeLine(target.errors,
                      "ELF segment %u exceeds %s bounds (vaddr=0x%x memsz=0x%llx).\n", n,
                      toScratchpad ? "scratchpad" : "RDRAM", pVaddr,
                      static_cast<unsigned long long>(pMemsz));
            return false;
        }
        uint8_t* block = toScratchpad ? target.scratchpad : target.rdram;
        if (block == nullptr) {
            writeLine(target.errors, "ELF segment %u has no destination memory backing.\n", n);
            return false;
        }
        bytesLoaded += pMemsz;
        if (bytesLoaded > uint64_t{rdramBytes} + scratchpadBytes) {
            writeLine(target.errors, "ELF segments up to %u hold more than guest memory.\n", n);
            return false;
        }
        uint8_t* destination = block + offset;
        if (pFilesz != 0 && !readPayload(f.get(), pOffset, destination, pFilesz)) {
            writeLine(target.errors, "Failed to read ELF segment %u payload.\n", n);
            return false;
        }
        std::memset(destination + pFilesz, 0, static_cast<size_t>(pMemsz - pFilesz));

        const uint64_t segmentEnd = uint64_t{pVaddr} + pMemsz;
        if (target.progress != nullptr) {
            writeLine(
                target.progress, "Loading segment: 0x%x - 0x%llx (filesz: 0x%llx, memsz: 0x%llx)\n",
                pVaddr, static_cast<unsigned long long>(segmentEnd),
                static_cast<unsigned long long>(pFilesz), static_cast<unsigned long long>(pMemsz));
        }

        if (!toScratchpad && offset + pMemsz > result.rdramHighMark)
            result.rdramHighMark = static_cast<uint32_t>(offset + pMemsz);
        if ((pFlags & 1) && uint64_t{pVaddr} + pFilesz <= 0xFFFFFFFFu && target.addCodeRegion)
            target.addCodeRegion(pVaddr, static_cast<uint32_t>(pVaddr + pFilesz));
        result.lowestAddress = std::min(result.lowestAddress, pVaddr);
        result.highestEnd = std::max<uint32_t>(
            result.highestEnd, static_cast<uint32_t>(std::min<uint64_t>(segmentEnd, 0xFFFFFFFFu)));
        ++result.segmentsLoaded;
    }

    if (result.segmentsLoaded == 0) {
        writeLine(target.errors, "ELF contains no loadable PT_LOAD segments.\n");
        return false;
    }
    return true;
}

} // namespace veskar2
