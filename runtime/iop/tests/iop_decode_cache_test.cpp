// The decode cache against the one-step interpreter and against qemu-mipsel:
// runs of any length must leave what the same number of steps leaves.

#include "iop_emulator_impl.h"
#include "iop_guest_image.h"
#include "iop_interpreter.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using iop_test::RecordingHost;
using plexo::iop::IopMemory;
using plexo::iop::detail::IopCpuState;
using plexo::iop::detail::IopEmulator;
using plexo::iop::detail::IopInterpreter;
using plexo::iop::detail::iopSettingsForTest;

constexpr uint32_t returnAddress = 0x1FFFFF04; // outside RAM: a run stops there
constexpr uint32_t dataBlock = 0x8000;

// The pending load and the delay slot fields are compared too, because a chunk may end between a
// load and the arrival of its value, or between a branch and its slot. A difference there would
// reach the visible registers only some instructions later.
void expectSameState(const IopCpuState& a, const IopCpuState& b) {
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(a.gpr[i], b.gpr[i]) << "register " << i;
    EXPECT_EQ(a.hi, b.hi);
    EXPECT_EQ(a.lo, b.lo);
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(std::memcmp(a.cop0, b.cop0, sizeof a.cop0), 0);
    EXPECT_EQ(a.loadPending, b.loadPending);
    EXPECT_EQ(a.loadRegister, b.loadRegister);
    EXPECT_EQ(a.loadValue, b.loadValue);
    EXPECT_EQ(a.inDelaySlot, b.inDelaySlot);
    EXPECT_EQ(a.branchTarget, b.branchTarget);
    EXPECT_EQ(a.exceptionRaised, b.exceptionRaised);
}

// The memory is declared before the interpreter because the interpreter is built on it. Each
// machine owns its RAM, so two of them can run the same image side by side. The data bytes are all
// different, which shows exactly which ones an unaligned load or store moved.
struct Machine {
    explicit Machine(const iop_test::GuestImage& image) : cpu(memory) {
        image.place(memory);
        const uint8_t data[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
        memory.writeBlock(dataBlock, data, sizeof data);
    }
    IopMemory memory;
    IopInterpreter cpu;
};

// One machine steps, the other runs in chunks of `chunk` (stepping where a
// run leaves the next instruction to the step); after every chunk both
// states and both memories are the same.
void compareChunks(const iop_test::GuestImage& image, uint32_t entry,
                   const std::vector<std::pair<int, uint32_t>>& presets, uint32_t chunk,
                   uint64_t limit) {
    Machine stepped(image), ran(image);
    IopCpuState a, b;
    a.pc = entry;
    a.gpr[4] = dataBlock;
    a.gpr[29] = 0x1FFEE0;
    a.gpr[31] = returnAddress;
    // The presets come last and may replace the defaults: {4, 37} puts a number in a0 where the
    // address of the data block was. Both machines then start from the same copy.
    for (const auto& [reg, value] : presets)
        a.gpr[reg] = value;
    b = a;
    uint64_t total = 0;
    while (a.pc != returnAddress && !a.exceptionRaised && total < limit) {
        // run may stop before it has done the whole chunk and returns the number of instructions
        // it did. At 0 the next instruction is one it leaves to step. The other machine then takes
        // exactly n steps, so both are compared at the same instruction.
        uint32_t n = ran.cpu.run(b, chunk);
        if (n == 0) {
            ran.cpu.step(b);
            n = 1;
        }
        for (uint32_t i = 0; i < n; ++i)
            stepped.cpu.step(a);
        total += n;
        expectSameState(a, b);
        // Once the states differ, each further chunk would report the same fault again.
        if (testing::Test::HasFailure())
            return;
    }
    // Tells a real end from running into the limit, where both machines could agree and still loop
    // for ever.
    EXPECT_EQ(a.pc == returnAddress || a.exceptionRaised, true) << "ran " << total;
    // Memory is compared once, at the end, as 2 MiB after each chunk would be slow. The write
    // counts also catch a store that was done twice or left out without changing the bytes.
    EXPECT_EQ(std::memcmp(stepped.memory.ram(), ran.memory.ram(), plexo::iop::iopRamBytes), 0);
    EXPECT_EQ(stepped.memory.ramWriteCount(), ran.memory.ramWriteCount());
}

TEST(IopDecodeCacheTest, SnippetsRunInChunksAsTheyStep) {
    const iop_test::GuestImage image = iop_test::loadGuestImage(IOP_SNIPPETS);
    const char* const names[] = {"load_delay",     "load_overwritten",
                                 "lwl_lwr_merge",  "lwr_lwl_merge",
                                 "mfc0_delay",     "branch_in_delay_slot",
                                 "div_signed",     "div_unsigned",
                                 "mult_both",      "add_overflow",
                                 "addu_wraps",     "addi_overflow",
                                 "sw_misaligned",  "sw_misaligned_delay_slot",
                                 "lh_misaligned",  "exception_drops_load",
                                 "syscall_only",   "not_taken_no_slot",
                                 "link_and_shift", "rfe_pops",
                                 "stores_merge",   "lwr_alone",
                                 "jalr_no_link"};
    for (const char* name : names)
        for (uint32_t chunk : {1u, 2u, 3u, 5u, 64u}) {
            SCOPED_TRACE(std::string(name) + " in chunks of " + std::to_string(chunk));
            // 0x7FFFFFFF + 1 is the smallest step over the signed limit: a trapping add raises an
            // exception on it, an unsigned add wraps to 0x80000000. Chunks of 1 end after each
            // instruction, so also inside each delay.
            compareChunks(image, image.at(name), {{5, 0x7FFFFFFF}, {6, 1}}, chunk, 1000);
        }
}

// Whole compiled routines, at -O0 and -O2, in chunks that end anywhere in
// their load and branch delays.
TEST(IopDecodeCacheTest, CompiledRoutinesRunInChunksAsTheyStep) {
    for (const char* stem : {IOP_ORACLE, IOP_ORACLE_O0}) {
        const iop_test::GuestImage image = iop_test::loadGuestImage(stem);
        for (const char* routine :
             {"oracle_crc32", "oracle_sort", "oracle_muldiv", "oracle_strings"})
            for (uint32_t chunk : {1u, 7u, 256u}) {
                SCOPED_TRACE(std::string(stem) + " " + routine + " chunks of " +
                             std::to_string(chunk));
                compareChunks(image, image.at(routine), {{4, 37}}, chunk, 400000);
            }
    }
}

// Every routine of both builds gives qemu-mipsel's result through the
// emulator with the decode cache and without it, in the same number of
// instructions and with the same memory afterwards.
TEST(IopDecodeCacheTest, OracleAtO0AndO2AgreesWithQemuWithAndWithoutTheCache) {
    for (const std::string stem : {IOP_ORACLE, IOP_ORACLE_O0}) {
        const iop_test::GuestImage image = iop_test::loadGuestImage(stem);
        std::vector<std::string> lines;
        {
            std::ifstream expected(stem + ".expected");
            ASSERT_TRUE(expected) << "no qemu results for " << stem;
            for (std::string line; std::getline(expected, line);)
                lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 20u);
        // Index 0 holds the pass without the cache and index 1 the pass with it.
        std::vector<uint64_t> counts[2];
        std::vector<uint8_t> memories[2];
        for (int cache = 0; cache < 2; ++cache) {
            // Set before the emulator is built, so the whole pass runs in one mode. The default is
            // put back after both passes.
            iopSettingsForTest().decodeCache = cache != 0;
            RecordingHost host;
            IopEmulator emulator(host);
            IopEmulator::Impl& iop = emulator.impl();
            image.place(iop.memory);
            // The calls share one emulator, and what a routine leaves in RAM is there for the
            // next. The memory compared at the end is therefore the outcome of all 20 calls in the
            // order of the file, each line giving a routine, its argument and its result.
            for (const std::string& line : lines) {
                SCOPED_TRACE(stem + (cache ? " cached: " : " stepped: ") + line);
                std::istringstream in(line);
                std::string name;
                uint32_t argument = 0, result = 0;
                ASSERT_TRUE(in >> name >> argument >> result);
                const uint64_t before = iop.instructions;
                const int32_t got =
                    iop.callWithBudget(image.at(name), argument, 0, 0, 0, 0, 400000000);
                EXPECT_EQ(static_cast<uint32_t>(got), result);
                counts[cache].push_back(iop.instructions - before);
                // With no thread waiting and no clock jumps, each instruction costs one cycle, in
                // both modes.
                EXPECT_EQ(iop.now, iop.instructions);
            }
            memories[cache].assign(iop.memory.ram(), iop.memory.ram() + plexo::iop::iopRamBytes);
        }
        iopSettingsForTest().decodeCache = true;
        EXPECT_EQ(counts[0], counts[1]);
        EXPECT_TRUE(memories[0] == memories[1]);
    }
}

// Code the host writes over code that already ran is what runs next.
TEST(IopDecodeCacheTest, HostWritesOverRunCodeAreSeen) {
    RecordingHost host;
    IopEmulator emulator(host);
    IopEmulator::Impl& iop = emulator.impl();
    // Asks for a block at a fixed address, because the code is written and called there.
    ASSERT_EQ(iop.memory.allocate(0x100, 16, 0x20000), 0x20000u);
    for (uint16_t value : {1, 2, 3}) {
        // The low 16 bits of addiu are the value to return, so each round differs from the last in
        // one instruction. If the cache kept what it decoded at 0x20000 in the first round, the
        // second would return 1 instead of 2.
        const uint32_t code[3] = {0x24020000u | value, 0x03E00008, 0}; // addiu v0; jr ra; nop
        ASSERT_TRUE(iop.memory.writeBlock(0x20000, code, sizeof code));
        EXPECT_EQ(iop.callWithBudget(0x20000, 0, 0, 0, 0, 0, 1000), value);
    }
}

} // namespace
