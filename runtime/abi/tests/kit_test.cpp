// Runs the hand-written guest functions of the resident fixture the way the
// runtime runs recompiled code: through the descriptor they registered with.
// Here that descriptor's services are small stand-ins over a 4 KiB memory.

#include "abi/host_api.h"
#include "fixture_libraries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Guest addresses 0x1000 to 0x1FFF stand for memory[0] to memory[0xFFF].
constexpr uint32_t memoryBase = 0x1000;
constexpr uint32_t codeBase = 0x100000;
uint8_t memory[0x1000];
// One slot per four bytes from codeBase. The vector is shared by the tests and stays filled
// between them.
std::vector<HostHandler> codeSlots(64, nullptr);

// Turns a guest address into a host pointer: 0x1010 gives memory + 0x10, while 0x8000 is outside
// and throws.
uint8_t* at(uint32_t address, uint32_t size) {
    if (address < memoryBase || address + size > memoryBase + sizeof memory)
        throw std::out_of_range("test memory");
    return memory + (address - memoryBase);
}

uint32_t testRead32(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address) {
    uint32_t value;
    std::memcpy(&value, at(address, 4), 4);
    return value;
}

void testWrite32(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address, uint32_t value) {
    std::memcpy(at(address, 4), &value, 4);
}

// Sets pc to the target and, for the two call kinds, runs the handler registered there. It returns
// true only when the call came back to returnAddress, which tells the caller it may go on in line;
// jumps and empty slots give false.
bool testBranch(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target, uint32_t,
                uint32_t returnAddress, int32_t kind, const char*) {
    ctx->pc = target;
    if (kind != PS2_BRANCH_DIRECT_CALL && kind != PS2_BRANCH_INDIRECT_CALL)
        return false;
    // at() throws for a target outside the 64 slots. A target below codeBase wraps to a huge index
    // and is caught the same way.
    const HostHandler fn = codeSlots.at((target - codeBase) / 4);
    if (fn == nullptr)
        return false;
    fn(rdram, ctx, runtime);
    // A handler that left pc untouched counts as having returned normally.
    if (ctx->pc == target)
        ctx->pc = returnAddress;
    return ctx->pc == returnAddress;
}

Ps2HostApi makeTestApi() {
    // Starts from the real descriptor, so only these three services are replaced. The handler
    // tables stay real, which is how a guest function can reach the actual sceCdRI report.
    Ps2HostApi api = veskar2::hostApi;
    api.read32 = &testRead32;
    api.write32 = &testWrite32;
    api.branch = &testBranch;
    return api;
}
const Ps2HostApi testApi = makeTestApi();

class GuestKit : public testing::Test {
protected:
    void SetUp() override {
        std::memset(memory, 0, sizeof memory);
        const Ps2RegisterFn registerFn =
            abi_test::fixtureRegister("resident_good", "vxRegisterResident");
        ASSERT_NE(registerFn, nullptr);
        Ps2GuestTable table{codeSlots.data(), codeBase, 64, 0, 0, "resident"};
        // Registration runs before each test, so it must also succeed over slots that an earlier
        // test has filled.
        ASSERT_EQ(registerFn(&testApi, &table), 0);
    }

    HostHandler function(uint32_t address) { return codeSlots[(address - codeBase) / 4]; }

    R5900Context ctx;
};

TEST_F(GuestKit, LoadsAndStoresGoThroughTheServices) {
    ctx.gpr[PS2_A0].u64[0] = 0x1010;
    ctx.gpr[PS2_A1].u64[0] = 0xCAFEF00D;
    ctx.gpr[PS2_RA].u64[0] = 0x123400;
    function(0x100000)(nullptr, &ctx, nullptr);
    // Guest words are stored low byte first: 0xCAFEF00D written at 0x1010 puts 0x0D at offset 0x10
    // and 0xCA at 0x13.
    EXPECT_EQ(memory[0x10], 0x0D);
    EXPECT_EQ(memory[0x13], 0xCA);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0xFFFFFFFFCAFEF00Dull); // lw sign-extends
    EXPECT_EQ(ctx.pc, 0x123400u);                             // jr ra

    // A fault in the service reaches the caller through the code-set frame.
    ctx.gpr[PS2_A0].u64[0] = 0x8000;
    EXPECT_THROW(function(0x100000)(nullptr, &ctx, nullptr), std::out_of_range);
}

TEST_F(GuestKit, CallsRouteThroughTheBranchService) {
    ctx.gpr[PS2_A0].u64[0] = 41;
    ctx.gpr[PS2_RA].u64[0] = 0x200000;
    function(0x100030)(nullptr, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 43u); // addOne, then one more in line
    EXPECT_EQ(ctx.pc, 0x200000u);
    // RA must come out as it went in, although the function made a call of its own.
    EXPECT_EQ(ctx.gpr[PS2_RA].u64[0], 0x200000u);
}

TEST_F(GuestKit, HostErrorsUnwindThroughCodeSetFrames) {
    // Table B entry 81 has no host implementation: its report's error passes
    // through the guest function's frame.
    testing::internal::CaptureStderr();
    try {
        // Memory and runtime may be null because the report uses neither; it does read registers
        // from ctx.
        function(0x100020)(nullptr, &ctx, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unimplemented PS2 stub called: sceCdRI");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("name=sceCdRI "), std::string::npos);
}

// Not derived from std::exception, so the catch below works only if this exact type survives the
// trip through the library.
struct ProbeError {
    int code;
};

TEST(GuestProbe, CallsBackAndPassesExceptionsThrough) {
    const auto probe =
        abi_test::fixtureSymbol<veskar2::GuestProbeFn>("resident_good", "vx_guest_probe");
    ASSERT_NE(probe, nullptr);
    // The counter shows that the callback ran once and was handed the caller's pointer.
    int calls = 0;
    EXPECT_EQ(probe([](void* p) { ++*static_cast<int*>(p); }, &calls, 41), 42);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(probe([](void*) {}, nullptr, 41), 42);

    try {
        probe([](void*) { throw ProbeError{7}; }, nullptr, 41);
        ADD_FAILURE() << "no exception";
    } catch (const ProbeError& e) {
        EXPECT_EQ(e.code, 7);
    }
}

} // namespace
