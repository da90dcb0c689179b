// Prints every instruction of the byte table as Zydis reads it, one a line:
// the bytes in hexadecimal, a tab, the mnemonic, a tab, the Intel text. The
// llvm-mc script test reads the same bytes with a second disassembler.

#include "byte_table.h"
#include "zydis_check.h"

#include <cstdio>

using namespace emittest;

int main() {
    int instructions = 0;
    for (const ByteCase& c : byteTable()) {
        std::uint8_t* const buf = byteTableBuffer();
        EmitScope scope(buf, c.avx,
                        c.rbxBase
                            ? reinterpret_cast<const void*>(static_cast<std::uintptr_t>(c.rbxBase))
                            : nullptr);
        c.emit();
        const Bytes bytes = scope.bytes();
        std::size_t at = 0;
        while (at < bytes.size()) {
            const Decoded d = decode(bytes.data() + at, bytes.size() - at);
            if (!d.ok) {
                std::fprintf(stderr, "%s: no instruction at %zu\n", c.name.c_str(), at);
                return 1;
            }
            std::printf("%s\t%s\t%s\n", toHex(bytes.data() + at, d.ins.length).c_str(),
                        ZydisMnemonicGetString(d.ins.mnemonic), format(d, addr(buf) + at).c_str());
            at += d.ins.length;
            ++instructions;
        }
    }
    std::fprintf(stderr, "%d instructions\n", instructions);
    return 0;
}
