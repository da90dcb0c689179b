/*
 * Runs compiled guest routines that raise CPU exceptions inside the IOP emulator and checks how
 * the call, the thread and the host log come out. Each test builds a fresh emulator, copies the
 * guest image into its RAM and reaches routines by symbol name. Results come back three ways: the
 * return value, the words a routine leaves in faultMarks, and the lines the host records.
 */
#include "iop_emulator_impl.h"
#include "iop_guest_image.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using iop_test::RecordingHost;
using plexo::iop::detail::IopEmulator;

// The image is read from disk once, but each fixture copies it into its own RAM, so a routine that
// rewrites its code or marks cannot affect the next test.
const iop_test::GuestImage& program() {
    static const iop_test::GuestImage image = iop_test::loadGuestImage(IOP_THREADS);
    return image;
}

class IopFaultTest : public testing::Test {
protected:
    IopFaultTest() : emulator(host), iop(emulator.impl()) { program().place(iop.memory); }

    int32_t call(const std::string& name, uint32_t a0) {
        return iop.callWithBudget(program().at(name), a0, 0, 0, 0, 0, 2000000);
    }
    uint32_t mark(int i) { return iop.memory.read32(program().at("faultMarks") + 4 * i); }
    int linesWith(const std::string& text) const {
        int n = 0;
        for (const auto& [level, line] : host.logs)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // The order matters: the emulator is built on host, and iop refers into the emulator.
    RecordingHost host;
    IopEmulator emulator;
    IopEmulator::Impl& iop;
};

// Each routine faults with no handler installed: the call stops at once,
// answers -1 and says what happened.
TEST_F(IopFaultTest, ExceptionWithNoHandlerStopsTheCallAndIsReported) {
    // Two bytes past a word boundary cannot be fetched. The jump itself completes and the fetch
    // faults, so pc and bad are both the odd target.
    const uint32_t odd = program().at("forty_two") + 2;
    char oddLine[96];
    std::snprintf(oddLine, sizeof oddLine, "code=4 pc=0x%x bad=0x%x", odd, odd);
    struct Case {
        const char* routine;
        uint32_t argument;
        std::string line;
        int markIndex; // -1: none
    };
    const Case cases[] = {
        {"fault_overflow", 0x7FFFFFFF, "[IOP] guest exception code=12 pc=0x", 0},
        {"fault_break", 5, "[IOP] guest exception code=9 pc=0x", 1},
        {"fault_reserved", 5, "[IOP] guest exception code=10 pc=0x", 2},
        {"fault_unaligned_load", 0x8001, " bad=0x8001", -1},
        {"fault_odd_jump", 2, oddLine, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        host.logs.clear();
        const uint64_t before = iop.instructions;
        EXPECT_EQ(call(c.routine, c.argument), -1);
        // Far below the budget of 2000000, so the call ended at the fault and not by running out.
        EXPECT_LT(iop.instructions - before, 100u);
        ASSERT_EQ(host.logs.size(), 1u);
        EXPECT_EQ(host.logs[0].first, 3);
        EXPECT_NE(host.logs[0].second.find(c.line), std::string::npos) << host.logs[0].second;
        if (c.markIndex >= 0) {
            EXPECT_EQ(mark(c.markIndex), 1u);
        }
    }
    // The same routines without a fault return normally.
    EXPECT_EQ(call("fault_overflow", 5), 10);
    EXPECT_EQ(call("fault_odd_jump", 0), 42);
    EXPECT_EQ(iop.callDepth, 0u);
}

TEST_F(IopFaultTest, HandlerAtTheVectorTakesTheException) {
    // addiu v0, zero, 77; jr ra; nop: the call returns through the handler.
    const uint32_t handler[3] = {0x2402004D, 0x03E00008, 0};
    ASSERT_TRUE(iop.memory.writeBlock(0x80, handler, sizeof handler));
    // The answer is 77 only if the handler's jr ra ends the call, so ra must still hold the call's
    // return address when the handler runs.
    EXPECT_EQ(call("fault_break", 5), 77);
    EXPECT_EQ(iop.interpreter.fetch(0x80000080), handler[0]);
    EXPECT_EQ(linesWith("guest exception"), 0);
}

TEST_F(IopFaultTest, FaultingThreadEndsAndTheOthersGoOn) {
    const uint32_t param = 0x8000;
    const uint32_t words[5] = {0, 0, program().at("fault_thread"), 0x800, 10};
    iop.memory.writeBlock(param, words, sizeof words);
    plexo::iop::detail::IopCpuState cpu;
    cpu.gpr[4] = param;
    ASSERT_TRUE(iop.threadman.dispatchThbase(4, cpu, iop.now));
    // The new thread's id comes back in v0 and goes into a0 of the second dispatch, with 9 in a1.
    // Mark 3 reading 9 shows that the argument reached the thread.
    const int32_t tid = static_cast<int32_t>(cpu.gpr[2]);
    cpu.gpr[4] = static_cast<uint32_t>(tid);
    cpu.gpr[5] = 9;
    ASSERT_TRUE(iop.threadman.dispatchThbase(6, cpu, iop.now));
    const uint64_t before = iop.instructions;
    iop.runCycles(100000);
    EXPECT_LT(iop.instructions - before, 100u);
    EXPECT_EQ(mark(3), 9u);
    EXPECT_EQ(iop.threadman.findThread(tid)->state, plexo::iop::detail::IopThreadState::Dormant);
    EXPECT_EQ(linesWith("[IOP] guest exception code=9"), 1);
}

TEST_F(IopFaultTest, ExceptionLinesAreRateLimited) {
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(call("fault_break", 1), -1);
    // The limit cuts only the log lines: all 100 calls still answer -1.
    EXPECT_EQ(linesWith("guest exception"), 16);
}

// Code written by the guest is what runs next, at the same addresses.
TEST_F(IopFaultTest, CodeTheGuestWritesRunsAsWritten) {
    // For 5 the sum is 5000 + 6 + 6000000 = 6005006; for 300 it is 300000 + 301 + 6000000 =
    // 6300301.
    EXPECT_EQ(call("self_modifying", 5), 5 * 1000 + 6 + 6 * 1000000);
    EXPECT_EQ(call("self_modifying", 300), 300 * 1000 + 301 + 6 * 1000000);
}

} // namespace
