// Runs libvu0 calls for the float32 reference test (vu0_reference.py): each
// input line names a stub-table slot, the registers and the guest bytes to
// place; the answer line gives v0, f0 and the guest bytes asked for, all in
// hexadecimal. The calls go through the host API's stub table on a
// runtime with its guest memory, as the recompiled code makes them.

#include "abi/host_api.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/guest_address.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

uint8_t* byteAt(const veskar2::GuestMemory& memory, uint32_t address) {
    const veskar2::GuestSpan span = veskar2::mapGuestAddress(memory, address);
    if (!span) {
        std::fprintf(stderr, "reference driver: 0x%x does not map\n", address);
        std::exit(2);
    }
    return span.data;
}

uint32_t hexWord(std::istream& in) {
    std::string token;
    in >> token;
    return static_cast<uint32_t>(std::stoul(token, nullptr, 16));
}

} // namespace

int main() {
    PS2Runtime runtime;
    if (!runtime.memory().initialize(veskar2::guestRdramBytes))
        return 1;
    uint8_t* rdram = runtime.memory().rdram();
    const veskar2::GuestMemory memory{rdram, veskar2::publishedScratchpad()};
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        std::istringstream in(line);
        const uint32_t slot = hexWord(in);
        R5900Context ctx;
        for (unsigned reg : {PS2_A0, PS2_A1, PS2_A2, PS2_A3, PS2_T0, PS2_SP})
            ctx.gpr[reg].s64[0] = static_cast<int32_t>(hexWord(in));
        for (int f = 12; f < 20; ++f)
            ctx.fpr[f].u = hexWord(in);
        ctx.fpr[0].u = 0xDEADBEEFu;
        ctx.gpr[PS2_V0].u64[0] = 0x1111111111111111ull;
        ctx.gpr[PS2_V0].u64[1] = 0x2222222222222222ull;
        for (uint32_t writes = hexWord(in); writes != 0; --writes) {
            const uint32_t address = hexWord(in);
            std::string bytes;
            in >> bytes;
            for (size_t i = 0; i + 1 < bytes.size(); i += 2)
                *byteAt(memory, address + static_cast<uint32_t>(i / 2)) =
                    static_cast<uint8_t>(std::stoul(bytes.substr(i, 2), nullptr, 16));
        }
        veskar2::hostApi.stubTable[slot](rdram, &ctx, &runtime);
        std::string out;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%016llx %016llx %08x",
                      static_cast<unsigned long long>(ctx.gpr[PS2_V0].u64[0]),
                      static_cast<unsigned long long>(ctx.gpr[PS2_V0].u64[1]), ctx.fpr[0].u);
        out += buffer;
        for (uint32_t reads = hexWord(in); reads != 0; --reads) {
            const uint32_t address = hexWord(in);
            const uint32_t length = hexWord(in);
            out += ' ';
            for (uint32_t i = 0; i < length; ++i) {
                std::snprintf(buffer, sizeof buffer, "%02x", *byteAt(memory, address + i));
                out += buffer;
            }
        }
        std::cout << out << '\n';
    }
    return 0;
}
