/*
 * Compares the handler name tables, the unimplemented flags and the two index lookups with literal
 * expected values. The tests only read constant tables, so they share no changing state and can
 * run in any order. Inserting, removing or reordering a table entry shifts the indices after it
 * and shows up here as a mismatch.
 */
#include "abi_names/abi_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using veskar2::stubHandlerNames;
using veskar2::syscallHandlerNames;

TEST(AbiNames, FixedEntries) {
    struct Case {
        bool stub;
        std::size_t index;
        const char* name;
    };
    const Case cases[] = {
        {false, 0, "FlushCache"},
        {false, 4, "InitThread"},
        {false, 68, "SifStopModule"},
        {false, 81, "fioOpen"},
        {false, 98, "SetSyscall"},
        {false, 106, "SifLoadElfPart"},
        {false, 119, "GetEntryAddress"},
        {false, 120, "RegisterExitHandler"},
        {true, 0, "ret0"},
        {true, 2, "reta0"},
        {true, 12, "__malloc_lock"},
        {true, 78, "__divdi3"},
        {true, 81, "sceCdRI"},
        {true, 100, "sceVu0ecossin"},
        {true, 143, "mceStorePwd"},
        {true, 248, "sceGszbufaddr"},
        {true, 420, "isceSifSetDChain"},
        {true, 430, "sceSynthSizerLfoTriangle"},
        {true, 508, "sceTtyWrite"},
        {true, 509, "sceVpu0Reset"},
        {true, 553, "sceWrite"},
    };
    for (const Case& c : cases) {
        // The stub flag picks the table, since the same index means different handlers: 81 is
        // sceCdRI as a stub and fioOpen as a syscall.
        const std::string_view got =
            c.stub ? stubHandlerNames[c.index] : syscallHandlerNames[c.index];
        EXPECT_EQ(got, c.name) << (c.stub ? "stub " : "syscall ") << c.index;
    }
}

TEST(AbiNames, EveryNameIsACString) {
    // A string_view does not promise a terminating zero. Equal lengths show that one directly
    // follows the text and that none is embedded, so data() can be used as a C string.
    for (std::string_view n : syscallHandlerNames)
        EXPECT_EQ(std::strlen(n.data()), n.size()) << n;
    for (std::string_view n : stubHandlerNames)
        EXPECT_EQ(std::strlen(n.data()), n.size()) << n;
}

TEST(AbiNames, DistinctNames) {
    const std::set<std::string_view> sys(syscallHandlerNames.begin(), syscallHandlerNames.end());
    EXPECT_EQ(sys.size(), 121u);
    const std::set<std::string_view> stubs(stubHandlerNames.begin(), stubHandlerNames.end());
    // Index 553 exists, so the table has at least 554 entries; 553 distinct names fit with
    // sceSifLoadElfPart appearing twice.
    EXPECT_EQ(stubs.size(), 553u);

    std::set<std::string_view> both;
    // A name found in both tables does not tell which kind of handler is meant, so a caller has to
    // choose the lookup.
    for (std::string_view n : syscallHandlerNames)
        if (stubs.count(n))
            both.insert(n);
    const std::set<std::string_view> expected = {"sceSifSendCmd", "sceSifLoadElf",
                                                 "sceSifLoadElfPart", "sceSifLoadModule",
                                                 "sceSifLoadModuleBuffer"};
    EXPECT_EQ(both, expected);
}

TEST(AbiNames, UnimplementedEntries) {
    // 81, 82, 85-89, 92-94, 96, 185-195, 198, 199, 202, 203, 206, 213, 313, 314,
    // 362-372, 374-377, 380-382 and 430-508.
    const std::pair<int, int> ranges[] = {
        {81, 82},   {85, 89},   {92, 94},   {96, 96},   {185, 195}, {198, 199}, {202, 203},
        {206, 206}, {213, 213}, {313, 314}, {362, 372}, {374, 377}, {380, 382}, {430, 508}};
    std::set<int> expected;
    // Both ends are inclusive: {85, 89} adds five entries and {96, 96} adds one. The fourteen
    // ranges add up to 127.
    for (auto [lo, hi] : ranges)
        for (int i = lo; i <= hi; ++i)
            expected.insert(i);
    ASSERT_EQ(expected.size(), veskar2::unimplementedStubCount);
    for (std::size_t i = 0; i < veskar2::stubHandlerCount; ++i)
        EXPECT_EQ(veskar2::stubIsUnimplemented[i], expected.count(static_cast<int>(i)) == 1)
            << i << " " << stubHandlerNames[i];
}

TEST(AbiNames, IndexLookup) {
    EXPECT_EQ(veskar2::syscallHandlerIndex("SetSyscall"), 98u);
    EXPECT_EQ(veskar2::stubHandlerIndex("sceCdRI"), 81u);
    EXPECT_EQ(veskar2::stubHandlerIndex("sceSifLoadElfPart"), 97u); // first of two
    // The same name has its own index in each table, 97 as a stub and 108 as a syscall.
    EXPECT_EQ(veskar2::syscallHandlerIndex("sceSifLoadElfPart"), 108u);
    // Matching is exact: no leading underscore is stripped and, as the last check shows, case is
    // not folded.
    EXPECT_FALSE(veskar2::stubHandlerIndex("_sceCdRI").has_value());
    EXPECT_FALSE(veskar2::stubHandlerIndex("").has_value());
    EXPECT_FALSE(veskar2::syscallHandlerIndex("flushcache").has_value());
}

} // namespace
