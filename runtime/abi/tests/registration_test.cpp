/*
 * Checks the two-step protocol by which a code set hands its functions to the host: a query with
 * null slots returns the address range, then a fill writes handlers into a table sized from it. A
 * fake registration function records what the host sends and returns chosen ranges and results,
 * while fixture libraries run the same path through real shared objects. A refusal at either step
 * must leave the table empty and pass the set's result on. The last tests cover replacing a
 * function, the fallback lookup and a library that cannot be loaded.
 */
#include "abi/code_set_registration.h"

#include "abi/function_table.h"
#include "abi/host_api.h"
#include "fixture_libraries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using abi_test::fixtureRegister;
using veskar2::FunctionTable;

// Any code outside 0 to 3, negative ones included, gives the same general text, so a set may
// return an unexpected value without breaking the message.
TEST(CodeSetRegistration, ResultTexts) {
    EXPECT_STREQ(veskar2::codeSetResultText(0), "ok");
    EXPECT_STREQ(veskar2::codeSetResultText(1),
                 "built for another guest ABI (rebuild the game code)");
    EXPECT_STREQ(veskar2::codeSetResultText(2), "its addresses do not fit the table");
    EXPECT_STREQ(veskar2::codeSetResultText(3),
                 "is another set than the one asked for (a renamed or swapped game file: "
                 "rebuild the game code)");
    EXPECT_STREQ(veskar2::codeSetResultText(7), "unknown error");
    EXPECT_STREQ(veskar2::codeSetResultText(-1), "unknown error");
}

// A registration function of the host's own, for the host's range checks.
struct FakeSet {
    // The first four fields are what the fake answers; the rest record what the host passed to it.
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t queryResult = 0;
    int32_t fillResult = 0;
    const Ps2HostApi* seenApi = nullptr;
    // Copies taken before the fake writes its answer, so they show the table as the host sent it.
    Ps2GuestTable seenQuery{};
    Ps2GuestTable seenFill{};
    int calls = 0;
};
// Global because a registration function gets no user pointer. A test resets it first, so that
// nothing recorded earlier can satisfy its checks.
FakeSet fake;

void fakeFunction(uint8_t*, R5900Context*, PS2Runtime*) {}

// Null slots mark the query, as in a real set. The range is written even if the query is then
// refused.
int32_t fakeRegister(const Ps2HostApi* api, Ps2GuestTable* table) {
    ++fake.calls;
    fake.seenApi = api;
    if (table->slots == nullptr) {
        fake.seenQuery = *table;
        table->rangeStart = fake.start;
        table->rangeEnd = fake.end;
        return fake.queryResult;
    }
    fake.seenFill = *table;
    // Fills first and last slot even when it then refuses, as a careless set
    // might: the host must not keep any of it.
    table->slots[0] = &fakeFunction;
    // With a single slot this is the same one as slots[0].
    table->slots[table->slotCount - 1] = &fakeFunction;
    return fake.fillResult;
}

// The host has to check the reported range itself, before it makes a table: start below end, both
// on word boundaries, end within the 32 MiB.
TEST(CodeSetRegistration, ResidentRangeChecks) {
    struct Case {
        uint32_t start;
        uint32_t end;
        int32_t queryResult;
        int32_t fillResult;
        int32_t expected;
        uint32_t slots;
    };
    // The slot count is the range divided by 4: (0x400000 - 0x100000) / 4 = 786432. An end of
    // exactly 0x2000000 is allowed because the end is exclusive. A result that the host has no
    // text for, such as 7, is passed on unchanged.
    const Case cases[] = {
        {0x100000, 0x100000, 0, 0, 2, 0},      // empty
        {0x100000, 0x0FFFFC, 0, 0, 2, 0},      // reversed
        {0x100000, 0x2000004, 0, 0, 2, 0},     // past RDRAM
        {0x100002, 0x200000, 0, 0, 2, 0},      // unaligned start
        {0x100000, 0x200002, 0, 0, 2, 0},      // unaligned end
        {0x100000, 0x400000, 0, 0, 0, 786432}, // a real table
        {0x1FFFFFC, 0x2000000, 0, 0, 0, 1},    // the last word of RDRAM
        {0x100000, 0x400000, 7, 0, 7, 0},      // query refused
        {0x100000, 0x400000, 0, 3, 3, 0},      // fill refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << "-" << c.end);
        fake = FakeSet{};
        fake.start = c.start;
        fake.end = c.end;
        fake.queryResult = c.queryResult;
        fake.fillResult = c.fillResult;
        FunctionTable table;
        // Called without its namespace: the compiler finds it through the FunctionTable argument.
        EXPECT_EQ(registerResidentSet(table, &fakeRegister), c.expected);
        EXPECT_EQ(table.slotCount(), c.slots);
        // The set gets the address of the host's own descriptor, already at the query, so this
        // holds for refused cases too.
        EXPECT_EQ(fake.seenApi, &veskar2::hostApi);
        EXPECT_STREQ(fake.seenQuery.setId, "resident");
        if (c.expected == 0) {
            EXPECT_EQ(table.base(), c.start);
            EXPECT_EQ(table.end(), c.end);
            EXPECT_EQ(fake.seenFill.slotBase, c.start);
            EXPECT_EQ(fake.seenFill.slotCount, c.slots);
            // The range fields belong to the query, so the fill starts with them at zero instead
            // of the values just reported.
            EXPECT_EQ(fake.seenFill.rangeStart, 0u);
            EXPECT_EQ(fake.seenFill.rangeEnd, 0u);
            EXPECT_EQ(table.find(c.start), &fakeFunction);
        } else {
            // In the refused fill the fake had already written two handlers, and none of them may
            // be reachable through the table.
            EXPECT_EQ(table.slots(), nullptr);
            EXPECT_EQ(table.find(c.start), nullptr);
            EXPECT_FALSE(table.covers(c.start));
        }
    }
}

// Tests the two steps on their own, without a FunctionTable. The helpers do not judge the range;
// they pass it on along with the set's result.
TEST(CodeSetRegistration, QueryAndFillHelpers) {
    fake = FakeSet{};
    fake.start = 0x300000;
    fake.end = 0x300040;
    fake.queryResult = 3;
    // Start values that the fake does not report, so the checks below prove that both were
    // overwritten.
    uint32_t start = 1;
    uint32_t end = 1;
    EXPECT_EQ(veskar2::queryCodeSetRange(&fakeRegister, "ovl007", start, end), 3);
    EXPECT_EQ(start, 0x300000u); // copied out whatever the result
    EXPECT_EQ(end, 0x300040u);
    EXPECT_EQ(fake.seenQuery.slots, nullptr);
    EXPECT_EQ(fake.seenQuery.slotBase, 0u);
    EXPECT_EQ(fake.seenQuery.slotCount, 0u);
    EXPECT_STREQ(fake.seenQuery.setId, "ovl007");

    // All 16 slots hold an old handler before the fill, for a range of 0x40 bytes.
    std::vector<HostHandler> slots(16, &fakeFunction);
    fake.fillResult = 0;
    EXPECT_EQ(veskar2::registerCodeSet(&fakeRegister, "audit", 0x300000, slots), 0);
    // The set writes directly into the caller's vector, not into a copy.
    EXPECT_EQ(fake.seenFill.slots, slots.data());
    EXPECT_EQ(fake.seenFill.slotCount, 16u);
    // Only the first and last slot remain, so the other 14 were cleared before the set was called.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), &fakeFunction), 2); // stale ones cleared

    fake.fillResult = 2;
    EXPECT_EQ(veskar2::registerCodeSet(&fakeRegister, "audit", 0x300000, slots), 2);
    // The fake filled two slots before refusing; the helper clears the whole vector again.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), nullptr), 16);
}

// Runs each result code through a real shared library, so the exported symbol and the calling
// convention are exercised as well as the host's logic.
TEST(CodeSetRegistration, FixtureResultsThroughRealLibraries) {
    struct Case {
        const char* library;
        int32_t expected;
    };
    const Case cases[] = {
        {"resident_good", 0},         {"resident_other_abi", 1}, {"resident_out_of_table", 2},
        {"resident_beyond_rdram", 2}, {"resident_swapped", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        const Ps2RegisterFn registerFn = fixtureRegister(c.library, "vxRegisterResident");
        // A missing symbol ends the whole test here, since registering a null function would say
        // nothing about the set.
        ASSERT_NE(registerFn, nullptr);
        FunctionTable table;
        EXPECT_EQ(registerResidentSet(table, registerFn), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(table.base(), 0x100000u);
            EXPECT_EQ(table.end(), 0x100100u);
            EXPECT_EQ(table.slotCount(), 64u);
            // The lambda returns the handler itself, which counts as true when it is not null.
            const size_t filled =
                std::count_if(table.slots(), table.slots() + 64, [](HostHandler h) { return h; });
            EXPECT_EQ(filled, 4u);
            EXPECT_NE(table.find(0x100000), nullptr);
            EXPECT_NE(table.find(0x100030), nullptr);
            // Inside the range but without a function, so being covered by the table does not mean
            // that a handler exists.
            EXPECT_EQ(table.find(0x100004), nullptr);
        } else {
            EXPECT_EQ(table.slotCount(), 0u);
            EXPECT_EQ(table.slots(), nullptr);
            EXPECT_EQ(table.find(0x100000), nullptr);
        }
    }
}

// Filling a table again gives up the old content first. A refused second set therefore leaves it
// empty, and the functions found before are gone.
TEST(CodeSetRegistration, RefusedRefillUnpublishesTheOldTable) {
    FunctionTable table;
    ASSERT_EQ(registerResidentSet(table, fixtureRegister("resident_good", "vxRegisterResident")),
              0);
    ASSERT_NE(table.find(0x100000), nullptr);
    EXPECT_EQ(
        registerResidentSet(table, fixtureRegister("resident_out_of_table", "vxRegisterResident")),
        2);
    EXPECT_EQ(table.slotCount(), 0u);
    EXPECT_EQ(table.find(0x100000), nullptr);
}

// Calls the set directly, without the host helpers, to pin down the set's own side of the
// protocol.
TEST(CodeSetRegistration, FixtureAnswersTheProtocol) {
    // The fill leaves the range fields alone and answers a query without
    // touching any slot.
    const Ps2RegisterFn registerFn = fixtureRegister("resident_good", "vxRegisterResident");
    ASSERT_NE(registerFn, nullptr);
    // Zero initialization leaves slots null, which is what makes this call a query.
    Ps2GuestTable query{};
    query.setId = "resident";
    EXPECT_EQ(registerFn(&veskar2::hostApi, &query), 0);
    EXPECT_EQ(query.rangeStart, 0x100000u);
    EXPECT_EQ(query.rangeEnd, 0x100100u);

    // Any descriptor word that differs makes the set refuse, and it then
    // touches nothing.
    for (size_t word = 0; word < 6; ++word) {
        // A copy, so that the shared descriptor stays as it is for the other tests.
        Ps2HostApi other = veskar2::hostApi;
        reinterpret_cast<uint32_t*>(&other)[word] += 1;
        std::vector<HostHandler> slots(64, nullptr);
        // 0x55 and 0x66 are markers: finding them unchanged shows that the refusal did not write a
        // range.
        Ps2GuestTable fill{slots.data(), 0x100000, 64, 0x55, 0x66, "resident"};
        EXPECT_EQ(registerFn(&other, &fill), 1) << "word " << word;
        EXPECT_EQ(fill.rangeStart, 0x55u);
        EXPECT_EQ(fill.rangeEnd, 0x66u);
        EXPECT_EQ(std::count(slots.begin(), slots.end(), nullptr), 64);
    }

    // A table too small for the set: refused whole, not filled in part.
    std::vector<HostHandler> slots(8, nullptr);
    // Eight slots reach only to 0x100020. The function at 0x100000 would fit but the one at
    // 0x100030 would need slot 12, so the set must check before it writes anything.
    Ps2GuestTable small{slots.data(), 0x100000, 8, 0, 0, "resident"};
    EXPECT_EQ(registerFn(&veskar2::hostApi, &small), 2);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), nullptr), 8);

    Ps2GuestTable nullId{slots.data(), 0x100000, 8, 0, 0, nullptr};
    // This table is also too small, yet the answer is 3 and not 2, so the set identifier is
    // checked before the size.
    EXPECT_EQ(registerFn(&veskar2::hostApi, &nullId), 3);
}

// The range 0x100000 to 0x100010 makes four slots, of which the fake fills the first and the last.
TEST(CodeSetRegistration, ReplaceAndFallback) {
    fake = FakeSet{};
    fake.start = 0x100000;
    fake.end = 0x100010;
    FunctionTable table;
    ASSERT_EQ(registerResidentSet(table, &fakeRegister), 0);

    static const HostHandler other = [](uint8_t*, R5900Context*, PS2Runtime*) {};
    // Slot 1 was empty, so this replace can also add a function, unlike the one of OverlaySets,
    // which refuses empty slots.
    EXPECT_TRUE(table.replace(0x100004, other));
    EXPECT_EQ(table.find(0x100004), other);
    EXPECT_FALSE(table.replace(0x100010, other)); // end
    EXPECT_FALSE(table.replace(0x100002, other)); // unaligned
    EXPECT_FALSE(table.replace(0x0FFFFC, other)); // below

    // Without a fallback set, the lookup gives null.
    EXPECT_EQ(table.fallbackLookup(0x7F1880, nullptr), nullptr);
    // Static, like the handler above, because the lambda has no capture and could not otherwise
    // name them. Only its address matters: it proves that the user pointer comes back unchanged.
    static int userWord = 0;
    table.setFallbackLookup(
        [](uint32_t pc, uint8_t*, void* user) -> HostHandler {
            return pc == 0x7F1880 && user == &userWord ? other : nullptr;
        },
        &userWord);
    EXPECT_EQ(table.fallbackLookup(0x7F1880, nullptr), other);
    EXPECT_EQ(table.fallbackLookup(0x7F1884, nullptr), nullptr);
}

// A failed load returns null and explains itself in the error string, which must name the file.
TEST(CodeSetRegistration, LoadingAMissingLibrary) {
    std::string error;
    EXPECT_EQ(veskar2::loadCodeSetLibrary(std::string(VX_ABI_FIXTURE_DIR) + "/absent.so", &error),
              nullptr);
    EXPECT_NE(error.find("absent.so"), std::string::npos) << error;
}

} // namespace
