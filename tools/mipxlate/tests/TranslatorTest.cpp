// The translation of short guest sequences: control flow, delay slots,
// entries and the honest counts.

#include "mipxlate/Translator.h"

#include <gtest/gtest.h>

#include <map>

using namespace mipxlate;

namespace {

struct Program {
    std::map<uint32_t, uint32_t> words;
    WordReader reader() const {
        return [this](uint32_t a) -> std::optional<uint32_t> {
            auto it = words.find(a);
            if (it == words.end())
                return std::nullopt;
            return it->second;
        };
    }
    TranslatedFunction translate(uint32_t start, std::vector<uint32_t> code,
                                 const SetContext& set = {}) {
        for (size_t i = 0; i < code.size(); ++i)
            words[start + 4 * static_cast<uint32_t>(i)] = code[i];
        return translateFunction({"f", start, start + 4 * static_cast<uint32_t>(code.size())}, set,
                                 reader());
    }
};

constexpr uint32_t nop = 0;
constexpr uint32_t jrRa = 0x03E00008;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(Translator, BackwardBranchTicksAndIsAnEntry) {
    Program p;
    // loop: addiu a0, a0, -1; bnez a0, loop; nop; jr ra; nop
    const TranslatedFunction f = p.translate(0x100000, {0x2484FFFF, 0x1480FFFE, nop, jrRa, nop});
    EXPECT_EQ(f.instructions, 5u);
    EXPECT_EQ(f.unhandled, 0u);
    EXPECT_EQ(f.decodeFailures, 0u);
    EXPECT_EQ(f.entries, (std::vector<uint32_t>{0x100000}));
    EXPECT_TRUE(contains(f.code, "loopTick(runtime, 32u)"));
    EXPECT_TRUE(contains(f.code, "PS2_BRANCH_RETURN"));
}

// Only a loop of one block that calls nothing may count its passes in
// locals: a load, a store in the delay slot or a branch inside would let a
// service see the clock while passes are still uncharged.
TEST(Translator, OnlyALoopThatCallsNothingCountsItsPasses) {
    const struct {
        const char* what;
        std::vector<uint32_t> code;
        bool counted;
    } cases[] = {
        // addiu a0, a0, -1; bnez a0, loop; nop; jr ra; nop
        {"register loop", {0x2484FFFF, 0x1480FFFE, nop, jrRa, nop}, true},
        // lw t0, 0(a1); addiu a0, a0, -1; bnez a0, loop; nop; jr ra; nop
        {"load in the loop", {0x8CA80000, 0x2484FFFF, 0x1480FFFD, nop, jrRa, nop}, false},
        // addiu a0, a0, -1; bnez a0, loop; sw t0, 0(a1); jr ra; nop
        {"store in the delay slot", {0x2484FFFF, 0x1480FFFE, 0xACA80000, jrRa, nop}, false},
        // addiu a0, a0, -1; beqz a0, out; nop; bnez a1, loop; nop; out: jr ra; nop
        {"branch inside", {0x2484FFFF, 0x10800003, nop, 0x14A0FFFC, nop, jrRa, nop}, false},
    };
    for (const auto& c : cases) {
        Program p;
        const TranslatedFunction f = p.translate(0x100000, c.code);
        EXPECT_EQ(f.unhandled, 0u) << c.what;
        EXPECT_TRUE(contains(f.code, "loopTick(runtime, 32u)")) << c.what;
        EXPECT_EQ(contains(f.code, "mxLoopLeft"), c.counted) << c.what;
        EXPECT_EQ(contains(f.code, "ps2LoopPass(mxClock)"), !c.counted) << c.what;
        // A counted loop charges its passes on the way out.
        const std::string settle = "}\n    ps2SettlePasses(mxClock, mxLoopGrant, mxLoopLeft);\n";
        if (c.counted) {
            EXPECT_TRUE(contains(f.code, settle)) << c.what;
        }
    }
}

TEST(Translator, CallsResumeAfterTheDelaySlot) {
    Program p;
    // jal 0x100100; addiu a0, zero, 1; jr ra; nop
    const TranslatedFunction f = p.translate(0x100000, {0x0C040040, 0x24040001, jrRa, nop});
    EXPECT_EQ(f.entries, (std::vector<uint32_t>{0x100000, 0x100008}));
    // The link register is set before the delay slot runs.
    const size_t link = f.code.find("mxW31 = (uint32_t)(0x00100008u)");
    const size_t slot = f.code.find("{ mxW4 = (uint32_t)(");
    const size_t call = f.code.find("PS2_BRANCH_DIRECT_CALL");
    ASSERT_NE(link, std::string::npos);
    EXPECT_LT(link, slot);
    EXPECT_LT(slot, call);
}

TEST(Translator, LikelyBranchRunsItsSlotOnlyWhenTaken) {
    Program p;
    // beql a0, zero, +2; addiu v0, zero, 7; addiu v0, zero, 9; jr ra; nop
    const TranslatedFunction f =
        p.translate(0x100000, {0x50800002, 0x24020007, 0x24020009, jrRa, nop});
    EXPECT_TRUE(contains(f.code, "if (c) { { mxW2 = (uint32_t)(0x7u);"));
    // An ordinary branch runs it before the test.
    Program q;
    const TranslatedFunction g =
        q.translate(0x100000, {0x10800002, 0x24020007, 0x24020009, jrRa, nop});
    EXPECT_TRUE(contains(g.code, "mxR2 = (uint64_t)(int64_t)(int32_t)mxW2; } if (c)"));
}

TEST(Translator, ADelaySlotThatMayFaultKnowsItsBranch) {
    Program p;
    // beq a0, zero, +2; lw v0, 0(a1); nop; jr ra; nop
    const TranslatedFunction f = p.translate(0x100000, {0x10800002, 0x8CA20000, nop, jrRa, nop});
    EXPECT_TRUE(
        contains(f.code, "{ const MxGuest g{rdram, ctx, runtime, ps2HostApi, 0x00100000u};"));
}

TEST(Translator, SystemCallsAreResumePoints) {
    Program p;
    // syscall; jr ra; nop
    const TranslatedFunction f = p.translate(0x100000, {0x0000000C, jrRa, nop});
    EXPECT_EQ(f.entries, (std::vector<uint32_t>{0x100000, 0x100004}));
    EXPECT_TRUE(contains(f.code, "g.api->syscall(runtime, rdram, ctx, 0x0u)"));
}

TEST(Translator, JumpTableTargetsBecomeCases) {
    Program p;
    SetContext set;
    set.jumpTableTargets = {0x10000C, 0x100010, 0x300000};
    // jr v0; nop; jr ra; nop; jr ra; nop
    const TranslatedFunction f =
        p.translate(0x100000, {0x00400008, nop, jrRa, nop, jrRa, nop}, set);
    EXPECT_TRUE(contains(f.code, "case 0x0010000Cu: goto L_0010000C;"));
    EXPECT_TRUE(contains(f.code, "case 0x00100010u: goto L_00100010;"));
    EXPECT_FALSE(contains(f.code, "case 0x00300000u"));
    EXPECT_TRUE(contains(f.code, "PS2_BRANCH_INDIRECT_JUMP"));
}

TEST(Translator, CountsWhatItCannotTranslate) {
    Program p;
    // An invalid word, a branch in a delay slot, then the end.
    const TranslatedFunction f =
        p.translate(0x100000, {0x4C000000u, 0x10000002, 0x10000001, nop, jrRa, nop});
    EXPECT_EQ(f.decodeFailures, 1u);
    EXPECT_EQ(f.unhandled, 1u);
    EXPECT_TRUE(contains(f.code, "// ERROR"));
    // A function whose bytes run past the image counts them too.
    Program q;
    q.words[0x200000] = nop;
    const TranslatedFunction g = translateFunction({"g", 0x200000, 0x200008}, {}, q.reader());
    EXPECT_EQ(g.decodeFailures, 1u);
}

TEST(Translator, StubsBindThroughTheNameLists) {
    auto sema = findStubBinding("CreateSema");
    ASSERT_TRUE(sema);
    EXPECT_TRUE(sema->syscallTable);
    EXPECT_EQ(sema->index, 27u);
    auto memset = findStubBinding("memset");
    ASSERT_TRUE(memset);
    EXPECT_FALSE(memset->syscallTable);
    EXPECT_EQ(memset->index, 49u);
    // Names in both tables are the SDK's routines of table B.
    auto both = findStubBinding("sceSifLoadModule");
    ASSERT_TRUE(both);
    EXPECT_FALSE(both->syscallTable);
    EXPECT_FALSE(findStubBinding("notAHandler"));
    const TranslatedFunction f = stubFunction({"CreateSema", 0x100A40, 0x100A60}, {}, *sema);
    const size_t call = f.code.find("ps2HostApi->syscallTable[27](rdram, ctx, runtime);");
    ASSERT_NE(call, std::string::npos);
    // A handler that leaves the thread resumes it at the return address.
    EXPECT_LT(f.code.find("ctx->pc = ctx->gpr[31].u32[0];"), call);
}

// An access's slow path writes nothing back unless it raised: the code of a
// run of loads with eight changed registers holds a few shared ways out,
// not a write-back for each load.
TEST(Translator, AccessesShareTheirWayOutAndWriteBackNothingInline) {
    auto writeBacks = [](unsigned loads) {
        std::vector<uint32_t> code;
        for (uint32_t r = 8; r < 16; ++r)
            code.push_back(0x24000000u | r << 16 | r); // addiu r, zero, r
        for (uint32_t k = 0; k < loads; ++k)
            code.push_back(0x8C820000u | (4 * k)); // lw v0, 4k(a0)
        code.push_back(jrRa);
        code.push_back(nop);
        Program p;
        const TranslatedFunction f = p.translate(0x100000, code);
        EXPECT_TRUE(contains(f.code, "mxSlowLoad32(g, 0x00100020u, a)"));
        EXPECT_TRUE(contains(f.code, "mx_leave_0:"));
        size_t count = 0;
        for (size_t at = f.code.find("].u64[0] = mxR"); at != std::string::npos;
             at = f.code.find("].u64[0] = mxR", at + 1))
            ++count;
        return count;
    };
    const size_t few = writeBacks(4), many = writeBacks(64);
    EXPECT_EQ(few, many);
    EXPECT_LT(many, 40u);
}

// The thread's return to the word after a call enters at the call's reload.
TEST(Translator, AReturnAfterACallEntersAtItsReload) {
    Program p;
    // addiu s0, zero, 5; jal 0x100100; nop; addu v0, s0, v0; jr ra; nop
    const TranslatedFunction f =
        p.translate(0x100000, {0x24100005, 0x0C040040, nop, 0x02021021, jrRa, nop});
    EXPECT_TRUE(contains(f.code, "case 0x0010000Cu: goto mx_back_0010000C;"));
    EXPECT_TRUE(contains(f.code, "mx_back_0010000C:\n    { mxR2 = ctx->gpr[2].u64[0];"));
}

namespace {

constexpr uint32_t adduV0V0A1 = 0x00451021;

// The host functions that hold the function's body, one text each.
// The host functions' definitions (a function in parts gives them external
// linkage).
std::vector<std::string> bodies(const std::string& code) {
    std::vector<std::string> out;
    for (size_t at = code.find("void mx_b_"); at != std::string::npos;
         at = code.find("void mx_b_", at + 1)) {
        const size_t line = code.find('\n', at);
        const bool starts = at == 0 || code[at - 1] == '\n' ||
                            (at >= 7 && code.compare(at - 7, 7, "static ") == 0 &&
                             (at == 7 || code[at - 8] == '\n'));
        if (starts && code.compare(line - 1, 1, "{") == 0)
            out.push_back(code.substr(at, code.find("\n}\n", at) - at));
    }
    return out;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

// A function longer than a part is written as several host functions, none
// holding more instructions than a part, that go on in one another by tail
// calls; a way back into an earlier part still ticks as a loop edge.
TEST(Translator, ALongFunctionIsWrittenInPartsThatGoOnInOneAnother) {
    // loop: addiu a0, a0, -1; 38 x addu v0, v0, a1; bnez a0, loop; nop; jr ra; nop
    std::vector<uint32_t> code = {0x2484FFFF};
    code.insert(code.end(), 38, adduV0V0A1);
    code.insert(code.end(), {0x1480FFD8, nop, jrRa, nop});
    const std::string add = "mxW2 = (uint32_t)(mxW2 + mxW5)";

    Program whole;
    const TranslatedFunction one = whole.translate(0x100000, code);
    EXPECT_EQ(bodies(one.code).size(), 1u);
    EXPECT_FALSE(contains(one.code, "musttail"));

    Program p;
    SetContext set;
    set.partInstructions = 16;
    const TranslatedFunction f = p.translate(0x100000, code, set);
    EXPECT_EQ(f.instructions, one.instructions);
    EXPECT_EQ(f.unhandled, 0u);
    EXPECT_EQ(f.entries, one.entries);
    const std::vector<std::string> parts = bodies(f.code);
    ASSERT_GE(parts.size(), 3u);
    size_t adds = 0;
    for (const std::string& part : parts) {
        EXPECT_LE(occurrences(part, add), 16u);
        adds += occurrences(part, add);
    }
    EXPECT_EQ(adds, 38u);
    EXPECT_TRUE(contains(parts[0], "[[clang::musttail]] return mx_b_00100000_1(rdram, ctx, "
                                   "runtime, 0x001000"));
    EXPECT_TRUE(contains(parts.back(), "ps2LoopPass(ps2LoopClockOf(runtime))"));
    EXPECT_TRUE(contains(parts.back(), "loopTick(runtime, 32u)) { ctx->pc = 0x00100000u; "
                                       "return; } } [[clang::musttail]] return "
                                       "mx_b_00100000(rdram, ctx, runtime, 0x00100000u);"));
    EXPECT_TRUE(contains(f.code, "void mx_f_00100000(uint8_t* rdram, R5900Context* ctx, "
                                 "PS2Runtime* runtime) { mx_b_00100000(rdram, ctx, runtime, "
                                 "0x00100000u); }"));
    // Each host function is a part of its own that declares all of them, so
    // that it compiles in a source without the others; the function's own
    // entry goes with the part it enters. One host function is one part.
    ASSERT_EQ(f.parts.size(), parts.size());
    uint32_t held = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        EXPECT_EQ(bodies(f.parts[k].code), std::vector<std::string>{parts[k]});
        EXPECT_TRUE(contains(f.parts[k].code, "void mx_b_00100000_1(uint8_t* rdram, R5900Context* "
                                              "__restrict ctx, PS2Runtime* runtime, uint32_t "
                                              "entry);"));
        EXPECT_EQ(contains(f.parts[k].code, "void mx_f_00100000("), k == 0);
        held += f.parts[k].instructions;
    }
    EXPECT_EQ(held, static_cast<uint32_t>(code.size()));
    ASSERT_EQ(one.parts.size(), 1u);
    EXPECT_EQ(one.parts[0].code, one.code);
    EXPECT_TRUE(contains(one.code, "static void mx_b_00100000("));
}

// The parts meet where the registers are in the context anyway, after a
// call, and never inside a loop that calls nothing (which keeps counting its
// passes in locals); a branch into the middle of a later part enters it
// through that part's entry switch, and the thread's return after the call
// starts the part that follows it.
TEST(Translator, PartsMeetAfterCallsAndOutsideLoopsThatCallNothing) {
    std::vector<uint32_t> code(43, adduV0V0A1);
    code[5] = 0x10000018; // b 0x100078
    code[6] = nop;
    code[10] = 0x2484FFFF; // loop: addiu a0, a0, -1
    code[14] = 0x1480FFFB; // bnez a0, loop
    code[15] = nop;
    code[20] = 0x0C040100; // jal 0x100400
    code[21] = nop;
    code[41] = jrRa;
    code[42] = nop;
    Program p;
    SetContext set;
    set.partInstructions = 16;
    const TranslatedFunction f = p.translate(0x100000, code, set);
    EXPECT_EQ(f.unhandled, 0u);
    const std::vector<std::string> parts = bodies(f.code);
    ASSERT_GE(parts.size(), 3u);
    EXPECT_TRUE(contains(parts[0], "mxLoopLeft"));
    EXPECT_TRUE(contains(parts[0], "return mx_b_00100000_1(rdram, ctx, runtime, 0x00100040u);"));
    EXPECT_TRUE(contains(parts[1], "return mx_b_00100000_2(rdram, ctx, runtime, 0x00100058u);"));
    EXPECT_TRUE(contains(parts[0], "return mx_b_00100000_2(rdram, ctx, runtime, 0x00100078u);"));
    EXPECT_TRUE(contains(parts[2], "case 0x00100078u: goto L_00100078;"));
    EXPECT_TRUE(contains(f.code, "void mx_f_00100058(uint8_t* rdram, R5900Context* ctx, "
                                 "PS2Runtime* runtime) { mx_b_00100000_2(rdram, ctx, runtime, "
                                 "0x00100058u); }"));
}
