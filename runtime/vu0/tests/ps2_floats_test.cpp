// The PS2-float variants over an audit set built by the code-set kit and
// placed in this program's game/code folder, bound over a resident set
// registered into the process-wide function table.

#include "runtime/vu0/vu0_ps2_floats.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using veskar2::vu0Ps2FloatRows;

// Return address that callGuest puts in ra. A routine that returns leaves ctx.pc equal to it, and
// one that leaves for elsewhere does not, so the tests tell the two apart by pc.
constexpr uint32_t caller = 0x120008;
// Expected when there is no register function, when its range query fails, or when the range it
// gives ends below 0x100000.
const std::string notLoaded =
    "[veskar2] sceVu0 functions on the game's own code: audit set not loaded\n";
// Expected when the range query succeeds but the fill that follows returns nonzero.
const std::string notRegistered =
    "[veskar2] sceVu0 functions on the game's own code: audit set did not register\n";

// The count is of rows whose first word was bound, so a set with one empty row gives 11. The build
// without an audit set calls neither this nor bitsOf, hence maybe_unused.
[[maybe_unused]] std::string summary(int bound) {
    return "[veskar2] sceVu0 functions on the game's own code (PS2 floats): " +
           std::to_string(bound) + " of 12\n";
}

[[maybe_unused]] uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The audit set's own slots, filled the way the installation fills its table.
struct AuditSlots {
    // Last address of the range, inclusive: the word at end has a slot of its own.
    uint32_t end = 0;
    std::vector<HostHandler> slots;
    // Slot 0 stands for 0x100000, so 0x1279B8 is slot 0x279B8 / 4 = 40558. There is no bounds
    // check: the address must be a word between 0x100000 and end.
    HostHandler at(uint32_t address) const { return slots[(address - 0x100000) / 4]; }
};

class Ps2FloatsTest : public ::testing::Test {
public:
    // The function table outlives each test, so the resident set goes in once per suite.
    // Ps2FloatsRefusals inherits this and runs it again in the same process, so registering a
    // second time must also return 0.
    static void SetUpTestSuite() {
        std::string error;
        veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(VX_VU0_RESIDENT_SET, &error);
        ASSERT_NE(module, nullptr) << error;
        auto fn = reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
        ASSERT_EQ(veskar2::registerResidentSet(fn), 0);
    }

    void SetUp() override {
        // Two tests set this variable and leave it set. Clearing it before each test keeps
        // comparing off unless the test itself turns it on before installing.
        unsetenv("PLEXO_PERF_LOG");
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        rdram = runtime->memory().rdram();
    }

    // The range query has to come first because its end sizes the slot vector the fill writes
    // into. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    static AuditSlots auditSlots() {
        AuditSlots audit;
        uint32_t start = 0;
        EXPECT_EQ(veskar2::queryCodeSetRange(veskar2::auditRegisterFn(), "audit", start, audit.end),
                  0);
        // The extra slot is for the inclusive end: 0x128500 gives 0x28500 / 4 + 1 = 41281 slots.
        audit.slots.assign((audit.end - 0x100000) / 4 + 1, nullptr);
        EXPECT_EQ(
            veskar2::registerCodeSet(veskar2::auditRegisterFn(), "audit", 0x100000, audit.slots),
            0);
        return audit;
    }

    // Returns what the installation printed. GoogleTest allows one stdout capture at a time, so a
    // test must not call this while its own capture is open.
    std::string install() {
        ::testing::internal::CaptureStdout();
        veskar2::installVu0Ps2Floats(runtime.get());
        return ::testing::internal::GetCapturedStdout();
    }

    // Takes in every word of every row, not just the first ones, so two equal snapshots show that
    // no inner label was replaced either.
    std::vector<HostHandler> rowEntries() {
        std::vector<HostHandler> entries;
        for (const auto& row : vu0Ps2FloatRows)
            for (uint32_t word = row.start; word < row.end; word += 4)
                entries.push_back(veskar2::FunctionTable::process().find(word));
        return entries;
    }

    // Addresses here are plain RDRAM offsets with no guest mapping, so they must stay below
    // 0x2000000.
    void put(uint32_t address, std::initializer_list<float> values) {
        std::memcpy(rdram + address, values.begin(), 4 * values.size());
    }
    std::vector<uint32_t> words(uint32_t address) {
        std::vector<uint32_t> out(4);
        std::memcpy(out.data(), rdram + address, 16);
        return out;
    }

    // A guest call of the routine at address through the function table.
    void callGuest(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2 = 0, float f12 = 0) {
        // The cast sign-extends the 32-bit value into the 64-bit register, as the guest CPU holds
        // its addresses.
        ctx.gpr[PS2_A0].s64[0] = static_cast<int32_t>(a0);
        ctx.gpr[PS2_A1].s64[0] = static_cast<int32_t>(a1);
        ctx.gpr[PS2_A2].s64[0] = static_cast<int32_t>(a2);
        ctx.gpr[PS2_RA].s64[0] = caller;
        ctx.fpr[12].f = f12;
        ctx.pc = address;
        // The lookup happens on each call, so whatever is bound at that moment runs, be it a
        // wrapper or the game's copy itself.
        runtime->lookupFunction(address)(rdram, &ctx, runtime.get());
    }

    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

#if defined(VX_VU0_WITHOUT_AUDIT_SET)

// This program's game/code folder holds no audit set.
TEST_F(Ps2FloatsTest, WithoutTheAuditLibraryNothingIsBound) {
    EXPECT_EQ(veskar2::auditRegisterFn(), nullptr);
    // Taken before the install because the table may already hold bindings from earlier tests. The
    // check is for no change, not for particular entries.
    const std::vector<HostHandler> before = rowEntries();
    EXPECT_EQ(install(), notLoaded);
    EXPECT_EQ(rowEntries(), before);
}

#else

TEST_F(Ps2FloatsTest, BindsAllTwelveRowsAndTheirFurtherWords) {
    const AuditSlots audit = auditSlots();
    EXPECT_EQ(install(), summary(12));
    const veskar2::FunctionTable& table = veskar2::FunctionTable::process();
    for (const auto& row : vu0Ps2FloatRows) {
        const HostHandler game = audit.at(row.start);
        ASSERT_NE(game, nullptr) << row.name;
        // A row without a host version has nothing to compare with, so the game's function stands
        // in the table directly.
        if (row.host == nullptr) {
            EXPECT_EQ(table.find(row.start), game) << row.name << " is bound without a wrapper";
        } else {
            EXPECT_NE(table.find(row.start), game) << row.name << " is bound through a wrapper";
        }
        uint32_t replaced = 0;
        // Starts at the second word, since the first was checked above. Words the audit set leaves
        // empty are skipped.
        for (uint32_t word = row.start + 4; word < row.end; word += 4) {
            if (audit.at(word) != nullptr) {
                EXPECT_EQ(table.find(word), audit.at(word)) << row.name << " word 0x" << word;
                ++replaced;
            }
        }
        // Each audit routine has one inner label, 8 bytes after its start (0x1279B8 and 0x1279C0).
        // The count also shows that the loop above did check something.
        EXPECT_EQ(replaced, 1u) << row.name;
    }
    EXPECT_EQ(std::string(vu0Ps2FloatRows[7].name), "_sceVu0ecossin");
}

TEST_F(Ps2FloatsTest, WithoutComparingOnlyTheGamesCopyRuns) {
    install();
    // The squared length is about 1e-14, under the audit copy's limit of 1e-12, so it writes (1,
    // 0, 0, 0). The w of 5 plays no part.
    put(0x1000, {1e-7f, 0, 0, 5});
    ::testing::internal::CaptureStdout();
    callGuest(0x1279B8, 0x2000, 0x1000);
    EXPECT_EQ(words(0x2000), (std::vector<uint32_t>{0x3F800000u, 0, 0, 0}));
    EXPECT_EQ(ctx.pc, caller);
    // DivVector by 0: the game's (5, 5, 5, 5), where the host gives zeros.
    put(0x1100, {1, 2, 3, 4});
    callGuest(0x127AA8, 0x2100, 0x1100, 0, 0.0f);
    EXPECT_EQ(words(0x2100), std::vector<uint32_t>(4, 0x40A00000u));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(Ps2FloatsTest, ComparingReportsTheFirstDifferenceThatMattersOnce) {
    // Must come before install, which is where the tests expect comparing to be turned on.
    setenv("PLEXO_PERF_LOG", "", 1);
    EXPECT_EQ(install(), summary(12));

    // The output over its input: the wrapper gives the game's copy its inputs.
    put(0x1000, {1e-7f, 0, 0, 5});
    ::testing::internal::CaptureStdout();
    callGuest(0x1279B8, 0x1000, 0x1000);
    EXPECT_EQ(words(0x1000), (std::vector<uint32_t>{0x3F800000u, 0, 0, 0}));
    // Names the first differing word, x, as bare hex on both sides, and the caller taken from ra.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[vu0ps2] sceVu0Normalize from 0x120008: the old handler gave 0 where the game's "
              "own code gives 3f800000\n");

    ::testing::internal::CaptureStdout();
    // The same difference three more times stays silent, because Normalize has already been
    // reported.
    for (int i = 0; i < 3; ++i) {
        put(0x1000, {1e-7f, 0, 0, 5});
        callGuest(0x1279B8, 0x2000, 0x1000);
        EXPECT_EQ(words(0x2000), (std::vector<uint32_t>{0x3F800000u, 0, 0, 0}));
    }
    // 1.0 against 1.0000001 is a normal difference.
    put(0x1100, {1, 1, 1, 1});
    put(0x1110, {1, 1, 1, 1});
    // Halfway between two equal vectors is exactly 1.0, which the audit copy raises by one float
    // step to 0x3F800001. Too small a difference to report.
    callGuest(0x127AE8, 0x2200, 0x1100, 0x1110, 0.5f);
    EXPECT_EQ(words(0x2200)[0], 0x3F800001u);
    // The same results as the host's: nothing to say.
    put(0x1200, {1, 2, 3, 0});
    put(0x1210, {4, 5, 6, 0});
    // 1*4 + 2*5 + 3*6 = 32, returned in f0.
    callGuest(0x127990, 0x1200, 0x1210);
    EXPECT_EQ(ctx.fpr[0].f, 32.0f);
    callGuest(0x127CB8, 0x2300, 0x1300, 0, 0.25f);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // The host version runs first over the same memory; the game's copy
    // still sees the inputs it was called with.
    put(0x1400, {8, 8, 8, 1});
    ::testing::internal::CaptureStdout();
    // 8 / 2 = 4. Had the game's copy read the host's output instead of the original input, it
    // would have given 2.
    callGuest(0x127AC8, 0x1400, 0x1400, 0, 2.0f);
    EXPECT_EQ(words(0x1400), (std::vector<uint32_t>{bitsOf(4), bitsOf(4), bitsOf(4), bitsOf(1)}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A call that does not come back to ra is counted but not compared: a
// million of them use up DivVector's comparisons, so even a returning call
// with a difference that matters is not reported after them.
TEST_F(Ps2FloatsTest, CallsThatDoNotReturnAreCountedNotCompared) {
    setenv("PLEXO_PERF_LOG", "1", 1);
    install();
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 1000000; ++i) {
        put(0x1000, {1, 2, 3, -1});
        callGuest(0x127AA8, 0x2000, 0x1000, 0, 0.0f);
        // Checked in the first round to show that w = -1 really makes the routine leave with its
        // output written.
        if (i == 0) {
            ASSERT_EQ(ctx.pc, 0x120000u);
            ASSERT_EQ(words(0x2000), std::vector<uint32_t>(4, 0x40A00000u));
        }
    }
    // With w = 4 the routine returns, and fives against the host's zeros would be worth a report
    // if comparisons were left.
    put(0x1000, {1, 2, 3, 4});
    callGuest(0x127AA8, 0x2000, 0x1000, 0, 0.0f);
    EXPECT_EQ(ctx.pc, caller);
    EXPECT_EQ(words(0x2000), std::vector<uint32_t>(4, 0x40A00000u));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- Audit sets that do not answer ----

int32_t refusesTheQuery(const Ps2HostApi*, Ps2GuestTable*) {
    // Nonzero means failure, and this fails at the range query, before there are slots to fill.
    return 1;
}

// Null slots mark the range query. The end is one word below 0x100000, so an unsigned slot count
// taken from that base would wrap around.
int32_t endsBelowTheBase(const Ps2HostApi*, Ps2GuestTable* table) {
    if (table->slots == nullptr) {
        table->rangeStart = 0x80000;
        table->rangeEnd = 0xFFFFC;
    }
    return 0;
}

int32_t refusesTheFill(const Ps2HostApi*, Ps2GuestTable* table) {
    if (table->slots == nullptr) {
        table->rangeStart = 0x127000;
        table->rangeEnd = 0x128500;
        return 0;
    }
    // One slot is filled before the failure, so the test also covers a partly filled table:
    // nothing from it may reach the function table.
    table->slots[0] = &ps2_stubs::sceVu0AddVector;
    return 2;
}

// Fills every row but Normalize's first word.
int32_t missesNormalize(const Ps2HostApi* api, Ps2GuestTable* table) {
    if (table->slots == nullptr)
        return veskar2::auditRegisterFn()(api, table);
    const int32_t result = veskar2::auditRegisterFn()(api, table);
    // Cleared after the fill, which would otherwise write the slot again. The index counts from
    // the table's own slotBase.
    table->slots[(0x1279B8 - table->slotBase) / 4] = nullptr;
    return result;
}

struct Refusal {
    const char* what;
    Ps2RegisterFn fn;
    std::string line;
};

class Ps2FloatsRefusals : public Ps2FloatsTest, public ::testing::WithParamInterface<Refusal> {};

// Passes the register function in directly, so each refusal can be tried without another audit
// library on disk.
TEST_P(Ps2FloatsRefusals, OneLineAndNothingBound) {
    const std::vector<HostHandler> before = rowEntries();
    ::testing::internal::CaptureStdout();
    veskar2::installVu0Ps2FloatsFrom(runtime.get(), GetParam().fn);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().line) << GetParam().what;
    EXPECT_EQ(rowEntries(), before) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ps2FloatsRefusals,
    ::testing::Values(Refusal{"no audit set", nullptr, notLoaded},
                      Refusal{"a failing range query", &refusesTheQuery, notLoaded},
                      Refusal{"an end below 0x100000", &endsBelowTheBase, notLoaded},
                      Refusal{"a failing fill", &refusesTheFill, notRegistered}));

// A row that cannot be bound keeps the entry it had. The other eleven are bound again, which gives
// the count of 11.
TEST_F(Ps2FloatsTest, ARowWithAnEmptySlotCountsAsFailed) {
    install();
    const HostHandler normalizeBefore = veskar2::FunctionTable::process().find(0x1279B8);
    ::testing::internal::CaptureStdout();
    veskar2::installVu0Ps2FloatsFrom(runtime.get(), &missesNormalize);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), summary(11));
    EXPECT_EQ(veskar2::FunctionTable::process().find(0x1279B8), normalizeBefore);
    // The wrapper bound by the first install still runs the game's routine.
    put(0x2100, {3.0f, 0.0f, 4.0f, 1.0f});
    callGuest(0x1279B8, 0x2000, 0x2100);
    // (3, 0, 4) has length 5, so x becomes 0.6.
    EXPECT_EQ(words(0x2000)[0], bitsOf(0.6f));
}

#endif

} // namespace
