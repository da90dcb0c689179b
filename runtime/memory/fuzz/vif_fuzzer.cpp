// Feeds arbitrary bytes to the VIF streams and the DMA chain walks. Every
// length, address, QWC and count in the input is guest-controlled; none may
// reach past a host block or hang.
//
// Input: byte 0 picks the road (VIF1 stream, VIF0 stream, VIF1 chain, GIF
// chain, VIF1 through the send hook); bytes 1-4 set CYCLE, MODE and the
// CHCR flags; the rest is the stream, or the RDRAM image the chain walks.

#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace veskar2;

namespace {

constexpr uint32_t chainBase = 0x1000;
constexpr size_t maxImage = 1 << 16;

struct Machine {
    Machine() {
        memory = std::make_unique<PS2Memory>();
        if (!memory->initialize(PS2Memory::rdramSize)) {
            __builtin_trap();
        }
        batcher.setSink([this](const uint8_t* p, uint32_t n) {
            // Touch every byte so that a bad length shows up under ASan.
            uint8_t x = 0;
            for (uint32_t i = 0; i < n; ++i) {
                x ^= p[i];
            }
            checksum += x;
            gifPacketWritesSignal(p, n);
        });
        memory->setGifBatcher(&batcher);
        memory->setVu1StartCallback([](uint32_t, uint32_t, uint32_t) {});
        memory->setVu1ContinueCallback([](uint32_t, uint32_t) {});
    }
    std::unique_ptr<PS2Memory> memory;
    GifPacketBatcher batcher;
    uint64_t checksum = 0;
};

Machine& machine() {
    static Machine m;
    return m;
}

void reset(PS2Memory& m) {
    m.writeIORegister(0x10003C10u, 1); // VIF1 reset: registers, DIRECT and PATH3 state
    m.vif0Regs() = {};
    std::memset(m.vu0Data(), 0, PS2Memory::vu0MemorySize);
    std::memset(m.vu1Data(), 0, PS2Memory::vu1MemorySize);
    m.takePendingInterrupts();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    Machine& mach = machine();
    PS2Memory& m = *mach.memory;
    reset(m);
    const uint8_t road = data[0] % 5;
    m.vif1Regs().cycle = data[1] | (data[2] << 8);
    m.vif1Regs().mode = data[3] & 3;
    m.vif0Regs().cycle = m.vif1Regs().cycle;
    const uint32_t flags = data[4];
    const uint8_t* body = data + 5;
    const uint32_t bodySize = static_cast<uint32_t>(size - 5);

    switch (road) {
    case 0:
        m.processVif1Data(body, bodySize);
        break;
    case 1:
        m.processVif0Data(body, bodySize);
        break;
    default: {
        const size_t n = bodySize < maxImage ? bodySize : maxImage;
        std::memcpy(m.rdram() + chainBase, body, n);
        if (road == 4) {
            setVif1SendHook([](PS2Memory& mem, std::vector<uint8_t>& bytes) {
                mem.processVif1Data(bytes.data(), static_cast<uint32_t>(bytes.size()));
                releaseVif1SendBuffer(std::move(bytes));
                return true;
            });
        }
        const uint32_t chcr = road == 3 ? 0x1000A000u : 0x10009000u;
        // Chain mode with STR, and the fuzzer's TTE, TIE, ASP and DIR bits.
        const uint32_t value = 0x104u | (flags & 0xF1u);
        m.writeIORegister(chcr + 0x30, chainBase);
        m.writeIORegister(chcr + 0x40, chainBase + 0x40);
        m.writeIORegister(chcr + 0x50, chainBase + 0x80);
        m.writeIORegister(chcr, value);
        setVif1SendHook(nullptr);
        std::memset(m.rdram() + chainBase, 0, n);
        break;
    }
    }
    mach.batcher.flush();
    return 0;
}
