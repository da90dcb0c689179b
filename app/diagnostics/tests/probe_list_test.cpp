// The probe address list and the choice of the calls a probe logs.

#include "diagnostics_internal.h"
#include "veskar2/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace veskar2 {
namespace {

// Checks the probe list parser, which fills one shared list of at most 16 hexadecimal addresses,
// and the rule that picks which numbered calls of a probe get logged. The list persists between
// parses, so tests reset it first.
TEST(ProbeList, Lists) {
    std::string sixteen;
    for (int i = 0; i < 16; ++i) {
        if (i != 0) {
            sixteen += ',';
        }
        // These are decimal digits that the parser reads as hexadecimal; 100000 to 100120 stay
        // valid and distinct either way.
        sixteen += std::to_string(100000 + 8 * i);
    }
    // One trailing comma is accepted even after the sixteenth address, while a leading or doubled
    // comma is not.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {sixteen, true},
        {sixteen + ",", true},
        {sixteen + ",100", false},
        {"0x1000,2000,ABCdef", true},
        {"1000", true},
        {",1000", false},
        {"1000,,2000", false},
        {"12g4", false},
        {"1000,12g4", false},
        {"0x", false},
        {"", false},
        {",", false},
        {"-1000", false},
        {"1000 ", false},
        {"123456789", false},
    };
    for (const auto& c : cases) {
        resetProbesForTest();
        EXPECT_EQ(parseProbeList(c.text), c.ok) << c.text;
    }
    // Several options share one list of 16.
    resetProbesForTest();
    EXPECT_TRUE(parseProbeList("1,2,3,4,5,6,7,8"));
    EXPECT_TRUE(parseProbeList("9,a,b,c,d,e,f,10"));
    // The two lists above hold 8 + 8 addresses, so even a single further one is refused.
    EXPECT_FALSE(parseProbeList("11"));
}

TEST(ProbeList, TheFirstCallsAndThePowersOfTwoAreLogged) {
    // PLEXO_PROBE_LOG_FIRST is not set in the test environment.
    ASSERT_EQ(std::getenv("PLEXO_PROBE_LOG_FIRST"), nullptr);
    for (uint64_t n = 1; n <= 12; ++n) {
        EXPECT_TRUE(shouldLogProbeCall(n)) << n;
    }
    for (uint64_t n : {13, 14, 15, 17, 31, 33, 63, 65, 1000}) {
        EXPECT_FALSE(shouldLogProbeCall(n)) << n;
    }
    // 1 << 40 checks that the call number is not cut to 32 bits.
    for (uint64_t n : {16ull, 32ull, 64ull, 1024ull, 1ull << 40}) {
        EXPECT_TRUE(shouldLogProbeCall(n)) << n;
    }
}

TEST(ProbeList, LogLimitFromItsText) {
    const struct {
        const char* text;
        // Unset text gives the default 12; otherwise leading digits count, so "7z" gives 7 and
        // text without any gives 0.
        uint64_t limit;
    } cases[] = {{nullptr, 12}, {"0", 0}, {"3", 3}, {"100", 100}, {"x", 0}, {"", 0}, {"7z", 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(probeLogLimitFrom(c.text), c.limit) << (c.text ? c.text : "unset");
    }
}

} // namespace
} // namespace veskar2
