#include "elfsift_elf/ElfImage.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace mipforge {
namespace {

constexpr std::uint64_t maxFileSize = 0xFFFFFFFFull;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) {
            std::fclose(f);
        }
    }
};

} // namespace

bool ElfImage::load(const std::string& path) {
    std::FILE* raw = std::fopen(path.c_str(), "rb");
    if (!raw) {
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> file(raw);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        if (n == 0) {
            break;
        }
        if (bytes.size() + n > maxFileSize) {
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (std::ferror(file.get())) {
        return false;
    }
    return loadBytes(std::move(bytes));
}

bool ElfImage::loadBytes(std::vector<std::uint8_t> bytes) {
    if (bytes.size() > maxFileSize) {
        return false;
    }
    bytes_ = std::move(bytes);
    sections_.clear();
    segments_.clear();
    if (!decode()) {
        bytes_.clear();
        sections_.clear();
        segments_.clear();
        return false;
    }
    return true;
}

bool ElfImage::contains(std::uint64_t offset, std::uint64_t size) const {
    const std::uint64_t fileSize = bytes_.size();
    return size <= fileSize && offset <= fileSize - size;
}

bool ElfImage::read16(std::uint64_t offset, std::uint16_t& out) const {
    if (!contains(offset, 2)) {
        return false;
    }
    const std::uint8_t* p = bytes_.data() + offset;
    out = bigEndian_ ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                     : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return true;
}

bool ElfImage::read32(std::uint64_t offset, std::uint32_t& out) const {
    if (!contains(offset, 4)) {
        return false;
    }
    const std::uint8_t* p = bytes_.data() + offset;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(p[bigEndian_ ? 3 - i : i]) << (8 * i);
    }
    out = v;
    return true;
}

bool ElfImage::read64(std::uint64_t offset, std::uint64_t& out) const {
    if (!contains(offset, 8)) {
        return false;
    }
    const std::uint8_t* p = bytes_.data() + offset;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v |= static_cast<std::uint64_t>(p[bigEndian_ ? 7 - i : i]) << (8 * i);
    }
    out = v;
    return true;
}

bool ElfImage::readWordSized(std::uint64_t offset, std::uint64_t& out) const {
    if (is64_) {
        return read64(offset, out);
    }
    std::uint32_t v = 0;
    if (!read32(offset, v)) {
        return false;
    }
    out = v;
    return true;
}

std::string ElfImage::stringAt(const ElfSectionHeader& table, std::uint64_t offset) const {
    if (!table.data || offset >= table.size) {
        return {};
    }
    const char* begin = reinterpret_cast<const char*>(table.data) + offset;
    const std::size_t limit = static_cast<std::size_t>(table.size - offset);
    const void* nul = std::memchr(begin, 0, limit);
    const std::size_t length =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : limit;
    return std::string(begin, length);
}

bool ElfImage::decode() {
    // Identification: magic, class, byte order.
    if (bytes_.size() < 16 || bytes_[0] != 0x7F || bytes_[1] != 'E' || bytes_[2] != 'L' ||
        bytes_[3] != 'F') {
        return false;
    }
    if (bytes_[4] != 1 && bytes_[4] != 2) {
        return false;
    }
    if (bytes_[5] != 1 && bytes_[5] != 2) {
        return false;
    }
    is64_ = bytes_[4] == 2;
    bigEndian_ = bytes_[5] == 2;
    const std::uint64_t headerSize = is64_ ? 64 : 52;
    if (!contains(0, headerSize)) {
        return false;
    }

    std::uint64_t phoff = 0, shoff = 0;
    std::uint16_t phentsize = 0, phnum = 0, shentsize = 0, shnum = 0, shstrndx = 0;
    read16(16, type_);
    read16(18, machine_);
    readWordSized(24, entry_);
    const std::uint64_t afterEntry = is64_ ? 32 : 28;
    const std::uint64_t wordSize = is64_ ? 8 : 4;
    readWordSized(afterEntry, phoff);
    readWordSized(afterEntry + wordSize, shoff);
    const std::uint64_t afterOffsets = afterEntry + 2 * wordSize;
    read32(afterOffsets, flags_);
    read16(afterOffsets + 6, phentsize);
    read16(afterOffsets + 8, phnum);
    read16(afterOffsets + 10, shentsize);
    read16(afterOffsets + 12, shnum);
    read16(afterOffsets + 14, shstrndx);

    // Program headers.
    if (phnum != 0) {
        const std::uint64_t minimum = is64_ ? 56 : 32;
        if (phentsize < minimum || !contains(phoff, std::uint64_t{phnum} * phentsize)) {
            return false;
        }
        segments_.reserve(phnum);
        for (std::uint64_t i = 0; i < phnum; ++i) {
            const std::uint64_t at = phoff + i * phentsize;
            ElfProgramHeader ph;
            read32(at, ph.type);
            if (is64_) {
                read32(at + 4, ph.flags);
                read64(at + 8, ph.offset);
                read64(at + 16, ph.virtualAddress);
                read64(at + 24, ph.physicalAddress);
                read64(at + 32, ph.fileSize);
                read64(at + 40, ph.memorySize);
                read64(at + 48, ph.align);
            } else {
                std::uint32_t v = 0;
                read32(at + 4, v), ph.offset = v;
                read32(at + 8, v), ph.virtualAddress = v;
                read32(at + 12, v), ph.physicalAddress = v;
                read32(at + 16, v), ph.fileSize = v;
                read32(at + 20, v), ph.memorySize = v;
                read32(at + 24, ph.flags);
                read32(at + 28, v), ph.align = v;
            }
            if (ph.fileSize != 0) {
                if (!contains(ph.offset, ph.fileSize)) {
                    return false;
                }
                ph.data = bytes_.data() + ph.offset;
            }
            segments_.push_back(ph);
        }
    }

    // Section headers.
    if (shnum != 0 && shoff != 0) {
        const std::uint64_t minimum = is64_ ? 64 : 40;
        if (shentsize < minimum || !contains(shoff, std::uint64_t{shnum} * shentsize)) {
            return false;
        }
        sections_.reserve(shnum);
        for (std::uint64_t i = 0; i < shnum; ++i) {
            const std::uint64_t at = shoff + i * shentsize;
            ElfSectionHeader sh;
            read32(at, sh.nameOffset);
            read32(at + 4, sh.type);
            if (is64_) {
                read64(at + 8, sh.flags);
                read64(at + 16, sh.address);
                read64(at + 24, sh.offset);
                read64(at + 32, sh.size);
                read32(at + 40, sh.link);
                read32(at + 44, sh.info);
                read64(at + 48, sh.addressAlign);
                read64(at + 56, sh.entrySize);
            } else {
                std::uint32_t v = 0;
                read32(at + 8, v), sh.flags = v;
                read32(at + 12, v), sh.address = v;
                read32(at + 16, v), sh.offset = v;
                read32(at + 20, v), sh.size = v;
                read32(at + 24, sh.link);
                read32(at + 28, sh.info);
                read32(at + 32, v), sh.addressAlign = v;
                read32(at + 36, v), sh.entrySize = v;
            }
            if (sh.type != sectionTypeNobits && sh.type != sectionTypeNull && sh.size != 0) {
                if (!contains(sh.offset, sh.size)) {
                    return false;
                }
                sh.data = bytes_.data() + sh.offset;
            }
            sections_.push_back(std::move(sh));
        }
        if (shstrndx < sections_.size()) {
            const ElfSectionHeader names = sections_[shstrndx];
            for (ElfSectionHeader& sh : sections_) {
                sh.name = stringAt(names, sh.nameOffset);
            }
        }
    }
    return true;
}

} // namespace mipforge
