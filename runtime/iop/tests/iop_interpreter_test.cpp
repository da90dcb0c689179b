/*
 * Steps the IOP interpreter directly, without the emulator around it, and compares registers,
 * memory and coprocessor 0 state with the values expected of the CPU. Most programs are compiled
 * snippets found by symbol name; a few are instruction words written straight into RAM. A snippet
 * starts with a0 at a small data block and ra at a stop address, and is stepped until it gets
 * there or raises an exception. The tables of cases then check results, exception entry and
 * reserved encodings.
 */
#include "iop_guest_image.h"
#include "iop_interpreter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

namespace {

using plexo::iop::IopMemory;
using plexo::iop::detail::IopCpuState;
using plexo::iop::detail::IopInterpreter;

// The data block lies below the image base of 0x10000, so stores to it do not touch the snippets.
constexpr uint32_t dataBlock = 0x8000;
// Reaching this pc ends a run; the loops stop before an instruction is fetched from it.
constexpr uint32_t returnAddress = 0x1FF000;

const iop_test::GuestImage& snippets() {
    static const iop_test::GuestImage image = iop_test::loadGuestImage(IOP_SNIPPETS);
    return image;
}

struct SnippetRun {
    IopCpuState state;
    bool excepted = false;
};

class IopInterpreterTest : public testing::Test {
protected:
    IopInterpreterTest() : cpu(memory) {
        snippets().place(memory);
        // Each byte differs, so a result shows which addresses it came from: the little-endian
        // word at +0 is 0x33221100, and the one at the unaligned +1 is 0x44332211.
        const uint8_t data[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        memory.writeBlock(dataBlock, data, sizeof data);
    }

    // Runs a snippet until it returns or enters an exception.
    SnippetRun run(const std::string& name,
                   const std::vector<std::pair<int, uint32_t>>& presets = {}, uint32_t status = 0) {
        SnippetRun result;
        IopCpuState& s = result.state;
        s.pc = snippets().at(name);
        s.gpr[4] = dataBlock;
        s.gpr[31] = returnAddress;
        s.cop0[12] = status;
        // Presets come after the defaults, so a case may replace a0 or ra as well.
        for (const auto& [reg, value] : presets)
            s.gpr[reg] = value;
        // The limit of 1000 steps ends a snippet that loops. Its pc is then not returnAddress,
        // which the callers check.
        for (int i = 0; i < 1000 && s.pc != returnAddress; ++i) {
            cpu.step(s);
            // Stopping here keeps the state exactly as exception entry left it, before the first
            // handler instruction.
            if (s.exceptionRaised) {
                result.excepted = true;
                break;
            }
        }
        return result;
    }

    IopMemory memory;
    IopInterpreter cpu;
};

struct SnippetCase {
    const char* name;
    std::vector<std::pair<int, uint32_t>> presets;
    std::vector<std::pair<int, uint32_t>> expected;
};

TEST_F(IopInterpreterTest, SnippetsLeaveTheirRegisters) {
    // Division by zero does not trap: the remainder is the dividend, and the quotient is -1, or 1
    // for a negative signed dividend. In lwr_alone an offset of 1 loads three bytes into the low
    // end and keeps the top one: 0xAABBCCDD becomes 0xAA332211. In mult_both, 0xFFFFFFFE times 3
    // is -6 signed, with high word 0xFFFFFFFF, but 0x2FFFFFFFA unsigned, with high word 2. In
    // rfe_pops the low status bits 111100 move down by two while the top pair stays, giving
    // 111111, or 0x3F.
    const SnippetCase cases[] = {
        {"load_delay", {}, {{3, 11}, {2, 0x33221100}}},
        {"load_overwritten", {}, {{2, 5}}},
        {"lwl_lwr_merge", {}, {{2, 0x44332211}}},
        {"lwr_lwl_merge", {}, {{2, 0x55443322}}},
        {"mfc0_delay", {{5, 0x1234}}, {{3, 3}, {2, 0x1234}}},
        {"branch_in_delay_slot", {}, {{2, 1}}},
        {"div_signed", {{5, 7}, {6, 0}}, {{2, 0xFFFFFFFF}, {3, 7}}},
        {"div_signed", {{5, static_cast<uint32_t>(-7)}, {6, 0}}, {{2, 1}, {3, 0xFFFFFFF9}}},
        {"div_signed", {{5, 0x80000000}, {6, 0xFFFFFFFF}}, {{2, 0x80000000}, {3, 0}}},
        {"div_signed",
         {{5, static_cast<uint32_t>(-7)}, {6, 2}},
         {{2, 0xFFFFFFFD}, {3, 0xFFFFFFFF}}},
        {"div_signed", {{5, 0}, {6, 0}}, {{2, 0xFFFFFFFF}, {3, 0}}},
        {"div_unsigned", {{5, 7}, {6, 0}}, {{2, 0xFFFFFFFF}, {3, 7}}},
        {"div_unsigned", {{5, 0}, {6, 0}}, {{2, 0xFFFFFFFF}, {3, 0}}},
        {"lwr_alone", {{2, 0xAABBCCDD}, {5, 0}}, {{2, 0x33221100}}},
        {"lwr_alone", {{2, 0xAABBCCDD}, {5, 1}}, {{2, 0xAA332211}}},
        {"lwr_alone", {{2, 0xAABBCCDD}, {5, 2}}, {{2, 0xAABB3322}}},
        {"lwr_alone", {{2, 0xAABBCCDD}, {5, 3}}, {{2, 0xAABBCC33}}},
        {"jalr_no_link", {}, {{31, returnAddress}}},
        {"div_unsigned", {{5, 0xFFFFFFFF}, {6, 16}}, {{2, 0x0FFFFFFF}, {3, 15}}},
        {"mult_both",
         {{5, 0xFFFFFFFE}, {6, 3}},
         {{2, 0xFFFFFFFA}, {3, 0xFFFFFFFF}, {8, 0xFFFFFFFA}, {9, 2}}},
        {"addu_wraps", {{5, 0x7FFFFFFF}, {6, 1}}, {{2, 0x80000000}}},
        {"not_taken_no_slot", {}, {{2, 3}}},
        {"link_and_shift",
         {},
         {{3, snippets().at("link_and_shift") + 12},
          {10, 0xFFFFFFFC},
          {11, 0xF},
          {13, 24},
          {14, 1},
          {15, 0},
          {24, 1}}},
        {"rfe_pops", {{5, 0x3C}}, {{2, 0x3F}}},
    };
    for (const SnippetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const IopCpuState s = run(c.name, c.presets).state;
        EXPECT_FALSE(s.exceptionRaised);
        EXPECT_EQ(s.pc, returnAddress);
        EXPECT_EQ(s.gpr[0], 0u);
        for (const auto& [reg, value] : c.expected)
            EXPECT_EQ(s.gpr[reg], value) << "register " << reg;
    }
}

TEST_F(IopInterpreterTest, PartialStoresMergeIntoMemory) {
    run("stores_merge", {{5, 0xAABBCCDD}});
    uint32_t words[3];
    memory.readBlock(dataBlock, words, sizeof words);
    // The upper half of 0xAABBCCDD lands in bytes 0 and 1, and 0x3322 survives from the fixture's
    // data. In the next word the lower half lands in bytes 6 and 7 and 0x5544 survives.
    EXPECT_EQ(words[0], 0x3322AABBu);
    EXPECT_EQ(words[1], 0xCCDD5544u);
    EXPECT_EQ(words[2], 0xCCDD00DDu);
    EXPECT_TRUE(memory.isRangeWritten(dataBlock + 8, 1));
    // Byte 9 lies between two stores and past the fixture's 8 bytes. A partial store done as a
    // whole-word read and write would wrongly mark it as written.
    EXPECT_FALSE(memory.isRangeWritten(dataBlock + 9, 1));
    EXPECT_TRUE(memory.isRangeWritten(dataBlock + 10, 2));
}

// For a fault in a delay slot epcOffset names the branch, one word before the faulting
// instruction, and delaySlot expects the top bit of the cause register. Where badAddress is empty,
// the bad address register must keep its old value.
struct ExceptionCase {
    const char* name;
    std::vector<std::pair<int, uint32_t>> presets;
    uint32_t code;
    uint32_t epcOffset; // from the snippet's start
    bool delaySlot;
    std::optional<uint32_t> badAddress;
    std::vector<std::pair<int, uint32_t>> expected;
};

TEST_F(IopInterpreterTest, ExceptionsEnterWithTheirCauseAndReturnAddress) {
    const ExceptionCase cases[] = {
        {"add_overflow", {{5, 0x7FFFFFFF}, {6, 1}}, 12, 4, false, std::nullopt, {{2, 9}}},
        {"add_overflow", {{5, 0x80000000}, {6, 0xFFFFFFFF}}, 12, 4, false, std::nullopt, {{2, 9}}},
        {"addi_overflow", {{5, 0x7FFFFFFF}}, 12, 4, false, std::nullopt, {{2, 9}}},
        {"sw_misaligned", {}, 5, 4, false, dataBlock + 2, {}},
        {"sw_misaligned_delay_slot", {}, 5, 4, true, dataBlock + 2, {}},
        {"lh_misaligned", {}, 4, 0, false, dataBlock + 1, {}},
        {"exception_drops_load", {}, 8, 8, false, std::nullopt, {{2, 1}}},
    };
    for (const ExceptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        IopCpuState s;
        const uint32_t start = snippets().at(c.name);
        s.pc = start;
        s.gpr[4] = dataBlock;
        s.gpr[31] = returnAddress;
        // A marker value, so that an exception without an address can be seen to leave the
        // register alone.
        s.cop0[8] = 0xDEAD;
        for (const auto& [reg, value] : c.presets)
            s.gpr[reg] = value;
        int steps = 0;
        while (s.pc != returnAddress && !s.exceptionRaised && steps++ < 1000)
            cpu.step(s);
        ASSERT_TRUE(s.exceptionRaised);
        // The exception code sits in bits 2 to 6 of the cause register.
        EXPECT_EQ((s.cop0[13] >> 2) & 0x1F, c.code);
        EXPECT_EQ(s.cop0[14], start + c.epcOffset);
        EXPECT_EQ((s.cop0[13] >> 31) != 0, c.delaySlot);
        EXPECT_EQ(s.cop0[8], c.badAddress.value_or(0xDEAD));
        // A load or delay slot still pending here would carry over into the first handler
        // instruction.
        EXPECT_EQ(s.loadPending, 0);
        EXPECT_EQ(s.inDelaySlot, 0);
        for (const auto& [reg, value] : c.expected)
            EXPECT_EQ(s.gpr[reg], value) << "register " << reg;
    }
    // Both misaligned stores aimed at dataBlock + 2, inside this word.
    uint32_t word;
    memory.readBlock(dataBlock, &word, 4);
    EXPECT_EQ(word, 0x33221100u) << "a faulting store writes nothing";
}

TEST_F(IopInterpreterTest, VectorFollowsBevAndStatusStackMovesDown) {
    for (const auto& [status, vector] :
         {std::pair{0x00000001u, 0x80000080u}, std::pair{0x00400001u, 0xBFC00180u}}) {
        // Bit 22 of status selects the vector at 0xBFC00180 over the one at 0x80000080.
        SnippetRun r = run("syscall_only", {}, status);
        ASSERT_TRUE(r.excepted);
        EXPECT_EQ(r.state.pc, vector);
        // Entry shifts the low six bits left by two and clears the lowest pair: 000001 becomes
        // 000100, so interrupts are off in kernel mode, and the bits above stay.
        EXPECT_EQ(r.state.cop0[12], (status & ~0x3Fu) | 0x4u);
        EXPECT_EQ((r.state.cop0[13] >> 2) & 0x1F, 8u);
    }
}

// Collects words with no defined instruction, one group for each field that selects an operation:
// the major opcode, funct under opcode 0, rt under opcode 1 and rs under opcode 16. For example,
// rt 2 under opcode 1 gives 0x04020000.
std::vector<uint32_t> reservedWords() {
    std::vector<uint32_t> words;
    for (uint32_t op = 17; op <= 63; ++op) {
        // These opcodes are the loads and stores, which must stay out of the list because they
        // would execute.
        const bool used = op == 32 || op == 33 || op == 34 || op == 35 || op == 36 || op == 37 ||
                          op == 38 || op == 40 || op == 41 || op == 42 || op == 43 || op == 46;
        if (!used)
            words.push_back(op << 26);
    }
    for (uint32_t funct : {1,  5,  10, 11, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31, 40, 41, 44, 45,
                           46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63})
        words.push_back(funct);
    for (uint32_t rt = 0; rt < 32; ++rt)
        if (rt != 0 && rt != 1 && rt != 16 && rt != 17)
            words.push_back(1u << 26 | rt << 16);
    for (uint32_t rs = 0; rs < 32; ++rs)
        if (rs != 0 && rs != 4 && rs != 16)
            words.push_back(16u << 26 | rs << 21);
    words.push_back(16u << 26 | 16u << 21 | 1);  // TLBR
    words.push_back(16u << 26 | 16u << 21 | 24); // ERET (MIPS III)
    words.push_back(16u << 26 | 17u << 21 | 16); // RFE with rs 17
    return words;
}

TEST_F(IopInterpreterTest, EveryReservedFormRaisesReservedInstruction) {
    const uint32_t at = 0x9000;
    for (uint32_t word : reservedWords()) {
        SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << word);
        // One address serves all the words, so each step must fetch what was just written there.
        memory.write32(at, word);
        IopCpuState s;
        s.pc = at;
        s.gpr[2] = 77;
        cpu.step(s);
        EXPECT_TRUE(s.exceptionRaised);
        EXPECT_EQ((s.cop0[13] >> 2) & 0x1F, 10u);
        EXPECT_EQ(s.cop0[14], at);
        EXPECT_EQ(s.gpr[2], 77u);
    }
}

// The second load starts while the first is still in its delay slot. Writing to register zero must
// neither cancel the value on its way to v0 nor change register zero. The closing nop gives the
// second load a step to finish, so loadPending ends at 0.
TEST_F(IopInterpreterTest, LoadIntoZeroStillReadsAndPendingLoadStillLands) {
    // lw v0, 0(a0); lw zero, 4(a0); nop
    memory.write32(0x9000, 0x8C820000);
    memory.write32(0x9004, 0x8C800004);
    memory.write32(0x9008, 0x00000000);
    IopCpuState s;
    s.pc = 0x9000;
    s.gpr[4] = dataBlock;
    for (int i = 0; i < 3; ++i)
        cpu.step(s);
    EXPECT_EQ(s.gpr[2], 0x33221100u);
    EXPECT_EQ(s.gpr[0], 0u);
    EXPECT_EQ(s.loadPending, 0);
}

} // namespace
