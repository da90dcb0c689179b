// libdma on the host: the handlers write the DMA registers through guest
// memory's register model, which runs the transfer at once, and hand the
// interrupts it raised to the kernel. Waits never block: after a start the
// channel reads busy to one poll, so that a polling loop runs at least once.

#include "internal.h"

#include "abi/host_handlers.h"
#include "platform/log.h"
#include "runtime/core/console_history.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/graphics/graphics.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/syscalls/syscalls.h"

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace veskar2 {
namespace {

using graphics::arg;
using graphics::setResult;

// The index is the channel number, so the order must stay. Each base has a zero low byte, which
// lets resolveDmaChannel cut a register address back to its channel.
constexpr std::array<uint32_t, 10> channelBases = {0x10008000, 0x10009000, 0x1000A000, 0x1000B000,
                                                   0x1000B400, 0x1000C000, 0x1000C400, 0x1000C800,
                                                   0x1000D000, 0x1000D400};
constexpr uint32_t dmaControl = 0x1000E000;
constexpr uint32_t dmaPriority = 0x1000E020;
constexpr uint32_t dmaSkip = 0x1000E030;
constexpr uint32_t dmaRingSize = 0x1000E040;
constexpr uint32_t dmaRingOffset = 0x1000E050;
constexpr uint32_t dmaStall = 0x1000E060;
constexpr uint32_t sendLogLimit = 64;

std::mutex libraryLock;
// Polls that still read busy, by channel base. A start stores 1 rather than adding, so two sends
// in a row still give one busy poll. Guarded by libraryLock, as is sendsLogged.
std::map<uint32_t, uint32_t> pendingSyncs;
uint32_t sendsLogged = 0;

std::mutex environmentLock;
std::array<uint8_t, dmaEnvironmentBytes> savedEnvironment{};

// A call trace goes to standard output and, whole with its tag, to the
// console history.
void traceLine(const log::Block& block, const char* text) {
    log::put(block, text);
    appendConsoleHistory(std::string(block.tag) + text);
}

int channelNumber(uint32_t base) {
    for (size_t i = 0; i < channelBases.size(); ++i)
        if (channelBases[i] == base)
            return int(i);
    return -1;
}

bool isBase(uint32_t value) {
    return channelNumber(value) >= 0;
}

uint32_t readWordAt(uint8_t* rdram, uint32_t address, bool& ok) {
    uint32_t value = 0;
    ok = guestReadU32Direct(graphics::memoryView(rdram), address, value);
    return value;
}

// Common to the four send handlers. Normal mode takes an address in A1 and a count in A2; chain
// mode takes A1 as the address of the first tag and ignores A2. Returns -1 when the channel does
// not resolve or there is no runtime.
int32_t startSend(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool normal) {
    const uint32_t base = resolveDmaChannel(rdram, arg(ctx, PS2_A0));
    if (base == 0 || runtime == nullptr)
        return -1;
    PS2Memory& memory = runtime->memory();
    const uint32_t d = dmaAddress(arg(ctx, PS2_A1));
    const uint32_t chcr = memory.readIORegister(base);
    // Clears the mode, bits 2 and 3, then sets STR (bit 8) and the from-memory direction (bit 0):
    // an old value of 0 becomes 0x105 for a chain and 0x101 for a normal transfer. Other bits,
    // such as TTE and TIE, carry over.
    const uint32_t newChcr = (chcr & ~0xCu) | 0x101u | (normal ? 0u : 0x4u);
    const uint32_t qwc = normal ? dmaQuadwordCount(arg(ctx, PS2_A2)) : 0;
    const uint32_t madr = normal ? d : 0;
    // Count and addresses go in before CHCR, whose STR bit marks the channel as started. A chain
    // begins with both at zero, as its tags supply them.
    memory.writeIORegister(base + 0x20, qwc);
    memory.writeIORegister(base + 0x10, madr);
    memory.writeIORegister(base + 0x30, d);
    memory.writeIORegister(base, newChcr);
    memory.runDmaChain();
    std::vector<int32_t> causes = memory.takePendingInterrupts();
    const int channel = channelNumber(base);
    // When the transfer ended (STR clear) without reporting a cause, channels 0 to 2 get their own
    // number as the cause, so that a completion interrupt is still raised.
    if (causes.empty() && (memory.readIORegister(base) & 0x100) == 0 && channel <= 2)
        causes.push_back(channel);
    {
        std::lock_guard<std::mutex> lock(libraryLock);
        pendingSyncs[base] = 1;
        if (sendsLogged < sendLogLimit && sdkCallTraces()) {
            char line[160];
            std::snprintf(line, sizeof line, "ch=0x%x madr=0x%x qwc=0x%x tadr=0x%x chcr=0x%x\n",
                          base, madr, qwc, d, newChcr);
            traceLine(log::blocks::sceDmaSend, line);
            const uint8_t* tag = graphics::mapRecord(rdram, d, 16);
            if (!normal && (channel == 1 || channel == 2) && tag != nullptr) {
                const uint64_t t = graphics::load64(tag);
                std::snprintf(line, sizeof line,
                              "ch=0x%x tagQwc=0x%x id=0x%x irq=0x%x addr=0x%x "
                              "w2=0x%x w3=0x%x\n",
                              base, unsigned(t & 0xFFFF), unsigned((t >> 28) & 7),
                              unsigned((t >> 31) & 1), unsigned((t >> 32) & 0x7FFFFFFF),
                              graphics::load32(tag + 8), graphics::load32(tag + 12));
                traceLine(log::blocks::sceDmaSendHead, line);
            }
            ++sendsLogged;
        }
    }
    // Raised after the lock's scope has ended: libraryLock is not recursive, so a handler on this
    // thread that called sceDmaSync or another send would block on it.
    for (int32_t cause : causes)
        ps2_syscalls::raiseEeInterrupt(rdram, runtime, cause);
    return 0;
}

// Stall source, stall drain and MFIFO drain codes of the control register.
uint32_t stallSourceCode(uint8_t channel) {
    return channel == 5 ? 1 : channel == 8 ? 2 : channel == 3 ? 3 : 0;
}
uint32_t stallDrainCode(uint8_t channel) {
    return channel == 1 ? 1 : channel == 2 ? 2 : channel == 6 ? 3 : 0;
}
uint32_t mfifoDrainCode(uint8_t channel) {
    return channel == 1 ? 2 : channel == 2 ? 3 : 0;
}

} // namespace

// With the top bit set, the 16 KiB from 0x80000000 and from 0xF0000000 become scratchpad
// addresses: 0x80000010 and 0xF0000010 both give 0x70000010. The rest is cut to 29 bits, so
// 0x20100000 and 0x80100000 both give 0x00100000.
uint32_t dmaAddress(uint32_t address) {
    if ((address & 0x80000000u) == 0)
        return address & 0x1FFFFFFF;
    const uint32_t low = address & 0x7FFFFFFF;
    if (low < 0x4000)
        return 0x70000000u | (address & 0x3FFF);
    if (low >= 0x70000000u && low <= 0x70003FFFu)
        return low;
    return address & 0x1FFFFFFF;
}

// A count up to 0xFFFF is taken as quadwords, a larger one as bytes, rounded up and capped at
// 0xFFFF: 0x10001 gives (65537 + 15) / 16 = 4097. The 64-bit sum keeps counts near the top of the
// range from wrapping.
uint32_t dmaQuadwordCount(uint32_t count) {
    if (count <= 0xFFFF)
        return count;
    return uint32_t(std::min<uint64_t>((uint64_t(count) + 15) / 16, 0xFFFF));
}

// Tries a base, a number from 0 to 9, a register address within a channel (0x10009010 gives
// 0x10009000), then a pointer to a record whose first or second word is a base. Small numbers are
// thus not followed as pointers. Returns 0 for failure, which is no channel's base.
uint32_t resolveDmaChannel(uint8_t* rdram, uint32_t value) {
    if (isBase(value))
        return value;
    if (value < 10)
        return channelBases[value];
    if (isBase(value & ~0xFFu))
        return value & ~0xFFu;
    bool ok = false;
    const uint32_t first = readWordAt(rdram, value, ok);
    if (!ok)
        return 0;
    if (isBase(first))
        return first;
    const uint32_t second = readWordAt(rdram, value + 4, ok);
    if (ok && isBase(second))
        return second;
    return 0;
}

void resetDmaLibraryForTest() {
    {
        std::lock_guard<std::mutex> lock(libraryLock);
        pendingSyncs.clear();
        sendsLogged = 0;
    }
    std::lock_guard<std::mutex> lock(environmentLock);
    savedEnvironment.fill(0);
}

} // namespace veskar2

namespace ps2_stubs {

using namespace veskar2;
using graphics::arg;
using graphics::setResult;

void sceDmaGetChan(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setResult(ctx, int32_t(resolveDmaChannel(rdram, arg(ctx, PS2_A0))));
}

void sceDmaGetEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t buffer = arg(ctx, PS2_A0);
    if (uint8_t* host = graphics::mapRecord(rdram, buffer, dmaEnvironmentBytes)) {
        std::lock_guard<std::mutex> lock(environmentLock);
        std::memcpy(host, savedEnvironment.data(), savedEnvironment.size());
    }
    setResult(ctx, int32_t(buffer));
}

void sceDmaPutEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint8_t* env = graphics::mapRecord(rdram, arg(ctx, PS2_A0), dmaEnvironmentBytes);
    if (env == nullptr || runtime == nullptr) {
        setResult(ctx, -1);
        return;
    }
    // Works from a copy, so that the bytes checked are the bytes applied and saved.
    std::array<uint8_t, dmaEnvironmentBytes> copy;
    std::memcpy(copy.data(), env, copy.size());
    // Rejected before any register is touched; the result tells the first bad byte, -1 to -4.
    if (copy[0] >= 10 || copy[1] >= 10 || copy[2] >= 10 || copy[3] >= 7) {
        setResult(ctx, copy[0] >= 10 ? -1 : copy[1] >= 10 ? -2 : copy[2] >= 10 ? -3 : -4);
        return;
    }
    PS2Memory& memory = runtime->memory();
    uint32_t control = memory.readIORegister(dmaControl);
    // Clears bits 1 to 7 and keeps bit 0, the DMAC enable. Channels 8, 1 and 2 in the first three
    // bytes give 0x20 | 0x40 | 0x0C = 0x6C.
    control &= ~0xFEu;
    control |=
        stallSourceCode(copy[0]) << 4 | stallDrainCode(copy[1]) << 6 | mfifoDrainCode(copy[2]) << 2;
    // A nonzero byte turns on cycle release and stores itself less one in bits 8 to 10: 3 adds
    // 0x202. With 0 those three bits keep their old value.
    if (copy[3] != 0)
        control = (control & ~0x700u) | 0x2u | uint32_t(copy[3] - 1) << 8;
    memory.writeIORegister(dmaControl, control);
    memory.writeIORegister(dmaPriority, graphics::load32(copy.data() + 4));
    memory.writeIORegister(dmaSkip, graphics::load32(copy.data() + 8));
    memory.writeIORegister(dmaRingOffset, graphics::load32(copy.data() + 12));
    memory.writeIORegister(dmaRingSize, graphics::load32(copy.data() + 16));
    {
        std::lock_guard<std::mutex> lock(environmentLock);
        savedEnvironment = copy;
    }
    setResult(ctx, 0);
}

void sceDmaPutStallAddr(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (runtime == nullptr) {
        setResult(ctx, 0);
        return;
    }
    const uint32_t previous = runtime->memory().readIORegister(dmaStall);
    // All ones asks for the current stall address without changing it.
    if (arg(ctx, PS2_A0) != 0xFFFFFFFFu)
        runtime->memory().writeIORegister(dmaStall, arg(ctx, PS2_A0));
    setResult(ctx, int32_t(previous));
}

void sceDmaRecvN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t base = resolveDmaChannel(rdram, arg(ctx, PS2_A0));
    if (base == 0 || runtime == nullptr) {
        setResult(ctx, -1);
        return;
    }
    PS2Memory& memory = runtime->memory();
    memory.writeIORegister(base + 0x20, dmaQuadwordCount(arg(ctx, PS2_A2)));
    memory.writeIORegister(base + 0x10, dmaAddress(arg(ctx, PS2_A1)));
    const uint32_t chcr = memory.readIORegister(base);
    // Clears direction and mode, so that the channel writes to memory in normal mode: 0x105
    // becomes 0x100. Unlike startSend, this handler adds no cause when the transfer reports none.
    memory.writeIORegister(base, (chcr & ~0xDu) | 0x100u);
    memory.runDmaChain();
    {
        std::lock_guard<std::mutex> lock(libraryLock);
        pendingSyncs[base] = 1;
    }
    for (int32_t cause : memory.takePendingInterrupts())
        ps2_syscalls::raiseEeInterrupt(rdram, runtime, cause);
    setResult(ctx, 0);
}

void sceDmaReset(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (runtime != nullptr) {
        PS2Memory& memory = runtime->memory();
        for (uint32_t reg :
             {dmaControl, dmaPriority, dmaSkip, dmaRingOffset, dmaRingSize, dmaStall})
            memory.writeIORegister(reg, 0);
        // The enable bit comes on last, after the other registers are zero. pendingSyncs is left
        // alone, so a channel started before the reset still reads busy to one poll.
        memory.writeIORegister(dmaControl, 1);
    }
    {
        std::lock_guard<std::mutex> lock(environmentLock);
        savedEnvironment.fill(0);
    }
    setResult(ctx, 0);
}

void sceDmaSend(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, startSend(rdram, ctx, runtime, false));
}
void sceDmaSendI(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, startSend(rdram, ctx, runtime, false));
}
void sceDmaSendM(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, startSend(rdram, ctx, runtime, false));
}
void sceDmaSendN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setResult(ctx, startSend(rdram, ctx, runtime, true));
}

// After a send the first poll takes the entry and returns 1; the next finds none and reads STR,
// which gives 0 once the transfer has ended. A blocking call (A1 zero) drops the entry and returns
// 0 at once, whatever STR says.
void sceDmaSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t base = resolveDmaChannel(rdram, arg(ctx, PS2_A0));
    if (base == 0) {
        setResult(ctx, -1);
        return;
    }
    const bool poll = arg(ctx, PS2_A1) != 0;
    int32_t result = -1; // -1: decided by the channel's STR bit
    {
        std::lock_guard<std::mutex> lock(libraryLock);
        auto it = pendingSyncs.find(base);
        if (it != pendingSyncs.end() && it->second > 0) {
            if (poll) {
                if (--it->second == 0)
                    pendingSyncs.erase(it);
                result = 1;
            } else {
                pendingSyncs.erase(it);
                result = 0;
            }
        }
    }
    const uint32_t chcr = runtime != nullptr ? runtime->memory().readIORegister(base) : 0;
    if (result < 0)
        result = (poll && (chcr & 0x100) != 0) ? 1 : 0;
    setResult(ctx, result);
}
void sceDmaSyncN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceDmaSync(rdram, ctx, runtime);
}

} // namespace ps2_stubs
