// Turns a linked little-endian MIPS ELF into an IRX: e_type becomes 0xFF80
// and every relocation names symbol 0, so the loader relocates against the
// module's base.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Reads the whole ELF into memory, patches its header and relocation entries in place and writes
// the bytes out at the same length. The checks come before the output is opened, so a rejected
// input leaves the output path untouched.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: irx_fix <in.elf> <out.irx>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    // An input that cannot be opened reads as empty and is turned away here. The size test comes
    // first to keep the header reads in bounds.
    if (b.size() < 52 ||
        std::memcmp(b.data(),
                    "\x7F"
                    "ELF\x01\x01",
                    6) != 0 ||
        get16(b, 18) != 8) {
        std::fprintf(stderr, "irx_fix: %s is no 32-bit little-endian MIPS ELF\n", argv[1]);
        return 1;
    }
    b[16] = 0x80;
    b[17] = 0xFF;
    const uint32_t shoff = get32(b, 32);
    const uint16_t shentsize = get16(b, 46), shnum = get16(b, 48);
    // The sum is taken in 64 bits so that a large offset cannot wrap past the test. Entries of 40
    // bytes or more cover the reads at +16 and +20.
    if (uint64_t{shoff} + uint64_t{shnum} * shentsize > b.size() || shentsize < 40) {
        std::fprintf(stderr, "irx_fix: bad section table\n");
        return 1;
    }
    for (uint32_t i = 0; i < shnum; ++i) {
        const size_t sh = shoff + size_t{i} * shentsize;
        const uint32_t type = get32(b, sh + 4);
        if (type != 9 && type != 4)
            continue;
        const uint32_t offset = get32(b, sh + 16), size = get32(b, sh + 20);
        const uint32_t entry = type == 9 ? 8 : 12;
        if (uint64_t{offset} + size > b.size())
            return 1;
        for (uint32_t at = 0; at + entry <= size; at += entry) {
            uint8_t* info = b.data() + offset + at + 4;
            // Little-endian r_info keeps the type in its first byte and the symbol in the other
            // three: 0x00000305 becomes 0x00000005.
            info[1] = info[2] = info[3] = 0;
        }
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return out ? 0 : 1;
}
