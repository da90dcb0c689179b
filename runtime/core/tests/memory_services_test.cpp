/*
 * Calls the hostApi loads and stores of each width on scratchpad, RDRAM, unmapped and faulting
 * addresses, and checks the data, the cop0 state left in the guest context and the DMA interrupts
 * that stores deliver. A fault is not thrown: it is recorded in ctx (Status, Cause, EPC) and moves
 * pc to a vector, so the tests read ctx after the access. The syscall hooks are process-wide, so
 * the test that installs them removes them again.
 */
#include "runtime_fixture.h"

#include "abi/host_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using core_test::RuntimeFixture;
using veskar2::hostApi;

class MemoryServices : public RuntimeFixture {
protected:
    PS2Runtime* rt() { return runtime.get(); }

    // Runs one access and reports the exception code it raised (-1: none).
    int32_t faultOf(const std::function<void()>& access) {
        // The later EPC check relies on this pc; resetting Cause and Status drops what an earlier
        // fault left behind.
        ctx.pc = 0x100040;
        ctx.cop0Cause = 0;
        ctx.cop0Status = 0x10001;
        access();
        // Bit 1 of Status is EXL, set when an exception is taken; 0x10001 starts with it clear.
        if ((ctx.cop0Status & 2) == 0)
            return -1;
        EXPECT_EQ(ctx.cop0Epc, 0x100040u);
        // The exception code sits in Cause bits 2 to 6: 0x10 gives 4, a load address error, and
        // 0x14 gives 5, a store one.
        return static_cast<int32_t>((ctx.cop0Cause >> 2) & 0x1F);
    }
};

TEST_F(MemoryServices, ScratchpadFastPathAndRdramThroughGuestMemory) {
    hostApi.write32(rt(), rdram, &ctx, 0x70000010, 0xA1B2C3D4);
    EXPECT_EQ(hostApi.read32(rt(), rdram, &ctx, 0x70000010), 0xA1B2C3D4u);
    EXPECT_EQ(runtime->memory().read32(0x70000010), 0xA1B2C3D4u);
    // Little-endian: of 0xA1B2C3D4 at 0x10 the top byte lies at 0x13 and the top half at 0x12.
    EXPECT_EQ(hostApi.read8(rt(), rdram, &ctx, 0x70000013), 0xA1u);
    EXPECT_EQ(hostApi.read16(rt(), rdram, &ctx, 0x70000012), 0xA1B2u);
    // The last doubleword of the 16 KB window, bytes 0x3FF8 to 0x3FFF.
    hostApi.write64(rt(), rdram, &ctx, 0x70003FF8, 0x1122334455667788ull);
    EXPECT_EQ(hostApi.read64(rt(), rdram, &ctx, 0x70003FF8), 0x1122334455667788ull);
    uint8_t quad[16];
    for (int i = 0; i < 16; ++i)
        quad[i] = static_cast<uint8_t>(i + 1);
    hostApi.write128(rt(), rdram, &ctx, 0x70000100, quad);
    uint8_t back[16] = {};
    hostApi.read128(rt(), rdram, &ctx, 0x70000100, back);
    EXPECT_EQ(std::memcmp(quad, back, 16), 0);

    // The same services reach RDRAM (and its KSEG0 view) through guest memory.
    hostApi.write32(rt(), rdram, &ctx, 0x80100000, 0xCAFEF00D);
    EXPECT_EQ(rdramWord(0x100000), 0xCAFEF00Du);
    EXPECT_EQ(hostApi.read32(rt(), rdram, &ctx, 0x00100000), 0xCAFEF00Du);
    hostApi.write8(rt(), rdram, &ctx, 0x100004, 0x5A);
    hostApi.write16(rt(), rdram, &ctx, 0x100006, 0x1234);
    // Byte 4 is 0x5A, byte 5 still the zero the memory starts with, and bytes 6 and 7 hold 0x1234.
    EXPECT_EQ(rdramWord(0x100004), 0x1234005Au);
    EXPECT_EQ((ctx.cop0Status & 2), 0u);
}

TEST_F(MemoryServices, NothingIsServedJustPastTheScratchpad) {
    // 0x70004000 and up lie outside the scratchpad window: guest memory maps
    // nothing there, so stores vanish and loads read 0 at every width, while
    // the last bytes of the window still belong to the scratchpad.
    uint8_t quad[16];
    std::memset(quad, 0x5A, sizeof quad);
    // Two quadwords are probed. The offsets 1, 2, 4 and 8 are each aligned for their width, so a
    // misalignment fault cannot hide the unmapped case.
    for (uint32_t address = 0x70004000; address < 0x70004020; address += 16) {
        hostApi.write8(rt(), rdram, &ctx, address + 1, 0x77);
        hostApi.write16(rt(), rdram, &ctx, address + 2, 0x7777);
        hostApi.write32(rt(), rdram, &ctx, address + 4, 0x77777777u);
        hostApi.write64(rt(), rdram, &ctx, address + 8, 0x7777777777777777ull);
        EXPECT_EQ(hostApi.read8(rt(), rdram, &ctx, address + 1), 0u) << std::hex << address;
        EXPECT_EQ(hostApi.read16(rt(), rdram, &ctx, address + 2), 0u) << std::hex << address;
        EXPECT_EQ(hostApi.read32(rt(), rdram, &ctx, address + 4), 0u) << std::hex << address;
        EXPECT_EQ(hostApi.read64(rt(), rdram, &ctx, address + 8), 0u) << std::hex << address;
        hostApi.write128(rt(), rdram, &ctx, address, quad);
        uint8_t back[16];
        // The fill shows that read128 writes zeros itself instead of leaving back untouched.
        std::memset(back, 0xEE, sizeof back);
        hostApi.read128(rt(), rdram, &ctx, address, back);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(back[i], 0u) << std::hex << address << " byte " << i;
    }
    EXPECT_EQ(ctx.cop0Status & 2, 0u) << "unmapped, not a fault";
    hostApi.write128(rt(), rdram, &ctx, 0x70003FF0, quad);
    EXPECT_EQ(runtime->memory().scratchpad()[0x3FFF], 0x5A);
    EXPECT_EQ(hostApi.read8(rt(), rdram, &ctx, 0x70003FFF), 0x5Au);
}

TEST_F(MemoryServices, MisalignedScratchpadAccessTakesTheSlowPath) {
    // Guest memory refuses a misaligned 32-bit read; the fast path must not
    // serve it either.
    EXPECT_EQ(faultOf([&] { EXPECT_EQ(hostApi.read32(rt(), rdram, &ctx, 0x70000002), 0u); }), 4);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    // Bytes have no alignment: the scratchpad serves them at any address.
    EXPECT_EQ(faultOf([&] { hostApi.read8(rt(), rdram, &ctx, 0x70000003); }), -1);
}

TEST_F(MemoryServices, FaultsRaiseAddressErrors) {
    uint8_t quad[16];
    std::memset(quad, 0xEE, sizeof quad);
    // Each address is misaligned for its width, 0x100004 for 8 bytes for instance, apart from
    // 0xC0000000, which is aligned but has no translation and gives the same codes: 4 for loads, 5
    // for stores.
    const struct {
        const char* name;
        std::function<void()> access;
        int32_t code;
    } cases[] = {
        {"read16", [&] { EXPECT_EQ(hostApi.read16(rt(), rdram, &ctx, 0x100001), 0u); }, 4},
        {"read32", [&] { EXPECT_EQ(hostApi.read32(rt(), rdram, &ctx, 0x100002), 0u); }, 4},
        {"read64", [&] { EXPECT_EQ(hostApi.read64(rt(), rdram, &ctx, 0x100004), 0u); }, 4},
        {"read128",
         [&] {
             hostApi.read128(rt(), rdram, &ctx, 0x100008, quad);
             // A refused read128 clears its output, replacing the 0xEE fill.
             EXPECT_EQ(quad[0], 0u);
             EXPECT_EQ(quad[15], 0u);
         },
         4},
        {"read32 tlb", [&] { hostApi.read32(rt(), rdram, &ctx, 0xC0000000u); }, 4},
        {"write16", [&] { hostApi.write16(rt(), rdram, &ctx, 0x100001, 1); }, 5},
        {"write32", [&] { hostApi.write32(rt(), rdram, &ctx, 0x100002, 1); }, 5},
        {"write64", [&] { hostApi.write64(rt(), rdram, &ctx, 0x100004, 1); }, 5},
        {"write128", [&] { hostApi.write128(rt(), rdram, &ctx, 0x100008, quad); }, 5},
        {"write128 tlb", [&] { hostApi.write128(rt(), rdram, &ctx, 0xC0000000u, quad); }, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(faultOf(c.access), c.code) << c.name;
        EXPECT_EQ(ctx.pc, 0x80000080u) << c.name;
    }
}

TEST_F(MemoryServices, StoreFaultWithBevSetVectorsToTheBootstrap) {
    uint8_t quad[16] = {};
    // Bit 22 is BEV, which moves the general vector from 0x80000080 to 0xBFC00200. faultOf is not
    // used here because it overwrites Status.
    ctx.cop0Status = 0x10001 | (1u << 22);
    ctx.pc = 0x100040;
    hostApi.write128(rt(), rdram, &ctx, 0xC0000000u, quad);
    EXPECT_EQ((ctx.cop0Cause >> 2) & 0x1F, 5u);
    EXPECT_EQ(ctx.pc, 0xBFC00200u);
}

// Global because the hook is a plain function pointer and can capture nothing.
std::vector<int32_t> raised;
void recordInterrupt(uint8_t*, PS2Runtime*, int32_t channel) {
    raised.push_back(channel);
}

TEST_F(MemoryServices, WordStoresDeliverCompletedDmaInterruptsInOrder) {
    veskar2::SyscallHooks hooks;
    hooks.raiseEeInterrupt = &recordInterrupt;
    veskar2::setSyscallHooks(hooks);
    raised.clear();
    runtime->memory().pushDmaCompletion(3);
    runtime->memory().pushDmaCompletion(5);
    hostApi.write8(rt(), rdram, &ctx, 0x100000, 1); // only word stores deliver
    EXPECT_TRUE(raised.empty());
    hostApi.write32(rt(), rdram, &ctx, 0x70000000, 1); // the fast path delivers too
    EXPECT_EQ(raised, (std::vector<int32_t>{3, 5}));
    // The queue was emptied by the first word store, so this one adds nothing to the two.
    hostApi.write32(rt(), rdram, &ctx, 0x100000, 1);
    EXPECT_EQ(raised.size(), 2u);
    veskar2::setSyscallHooks({});
}

} // namespace
