// The input script: its parser as a table, and what it writes into the
// runtime's pad input at given guest times.

#include "diagnostics_internal.h"
#include "veskar2/diagnostics.h"

#include "runtime/core/ps2_runtime.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace veskar2 {
namespace {

// Parses a text script of timed pad presses, asks scriptedPadAt what is held at chosen times, then
// checks that applyInputScript puts the same answer into a runtime's pad hook and logs changes.
// The parsed script outlives a single test, so the fixture clears it before and after each one.
class InputScript : public testing::Test {
protected:
    void SetUp() override { resetInputScriptForTest(); }
    void TearDown() override { resetInputScriptForTest(); }
};

// (time, buttons, sticks) probes of a parsed script.
struct At {
    double t;
    uint16_t buttons;
    // One byte per stick axis with 0x80 as centre: lleft puts 00 in the lowest byte, ldown FF in
    // the next, rup 00 in the highest.
    uint32_t sticks;
};

TEST_F(InputScript, AcceptedScripts) {
    // A press includes its start but not its end and lasts 0.25 by default: 8:cross is down at
    // 8.24, up at 8.25. Repeats start 1 apart and count as separate events, so 25:cross*10 starts
    // its last press at 34 and the first script has 1 + 1 + 10 = 12 events.
    const struct {
        const char* script;
        size_t events;
        std::vector<At> at;
    } cases[] = {
        {"8:cross 20:start 25:cross*10",
         12,
         {{7.99, 0, 0x80808080},
          {8.0, 0x4000, 0x80808080},
          {8.24, 0x4000, 0x80808080},
          {8.25, 0, 0x80808080},
          {20.1, 0x0008, 0x80808080},
          {25.1, 0x4000, 0x80808080},
          {25.5, 0, 0x80808080},
          {34.2, 0x4000, 0x80808080},
          {35.1, 0, 0x80808080}}},
        {"3:up+cross/1.5",
         1,
         {{3.0, 0x4010, 0x80808080}, {4.49, 0x4010, 0x80808080}, {4.5, 0, 0x80808080}}},
        {"0:lleft+rup", 1, {{0.1, 0, 0x00808000}}},
        {"0:lleft+lright", 1, {{0.1, 0, 0x808080FF}}},
        {"0:CROSS+Triangle+LDOWN", 1, {{0.1, 0x5000, 0x8080FF80}}},
        // The count comes first: what follows its number is ignored.
        {"2:circle*2/3",
         2,
         {{2.2, 0x2000, 0x80808080}, {2.3, 0, 0x80808080}, {3.2, 0x2000, 0x80808080}}},
        {"1:square/0.5x", 1, {{1.4, 0x8000, 0x80808080}, {1.5, 0, 0x80808080}}},
        {"1.5:select*1000", 1000, {{1000.6, 0x0001, 0x80808080}}},
        {"0:l1/600", 1, {{599.9, 0x0400, 0x80808080}}},
        // Overlapping presses: a button held until the later one ends, the
        // later event wins a stick axis.
        {"1:cross/2 2:cross/2 1:lup/3 1:ldown/3",
         4,
         {{3.5, 0x4000, 0x8080FF80}, {4.0, 0, 0x80808080}}},
        {"  0:r1\t\n", 1, {{0.0, 0x0800, 0x80808080}}},
    };
    for (const auto& c : cases) {
        resetInputScriptForTest();
        EXPECT_TRUE(parseInputScript(c.script)) << c.script;
        EXPECT_EQ(inputScriptEventCount(), c.events) << c.script;
        EXPECT_TRUE(hasInputScript());
        for (const At& at : c.at) {
            const ScriptedPad pad = scriptedPadAt(at.t);
            EXPECT_EQ(pad.buttons, at.buttons) << c.script << " at " << at.t;
            EXPECT_EQ(pad.sticks, at.sticks) << c.script << " at " << at.t;
        }
    }
}

TEST_F(InputScript, RejectedScripts) {
    // Counts 0 and 1001 and lengths 0 and 601 fall just outside the accepted limits. The last
    // script shows that one bad event rejects the whole text, even after a good one.
    for (const char* script :
         {"",          "   ",         "3:cross*0",  "3:cross*1001", "3:cross*",
          "3:cross/0", "3:cross/601", "3:cross/-1", "3:cross/",     "-1:cross",
          "cross",     "3:",          "3:cross+",   "3:+cross",     "3:cross++up",
          "3:jump",    "x:cross",     "3x:cross",   ":cross",       "8:cross 9:nope"}) {
        resetInputScriptForTest();
        EXPECT_FALSE(parseInputScript(script)) << '"' << script << '"';
    }
}

TEST_F(InputScript, AppliedValuesGoToThePadInputAndChangesAreLogged) {
    ASSERT_TRUE(parseInputScript("1:up+cross/1.5 2:rdown/0.25"));
    auto runtime = std::make_unique<PS2Runtime>();
    std::ostringstream out;
    // The process-wide stream must get its own buffer back before out is destroyed. EXPECT carries
    // on after a failure, so the restore below is still reached.
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    for (const double t : {0.0, 1.0, 1.5, 2.0, 2.25, 2.5, 3.0}) {
        applyInputScript(runtime.get(), t);
        const PadInputHook& hook = runtime->padInputHook();
        // This comes from the same lookup, so it only proves delivery to the hook; the logged text
        // below pins the actual values.
        const ScriptedPad want = scriptedPadAt(t);
        EXPECT_EQ(hook.scriptedButtons, want.buttons) << t;
        EXPECT_EQ(hook.scriptedSticks, want.sticks) << t;
    }
    std::cout.rdbuf(saved);
    // Unchanged values and the return to neutral print nothing.
    EXPECT_EQ(out.str(), "[veskar2] input t=1 buttons=0x4010 sticks=0x80808080\n"
                         "[veskar2] input t=2 buttons=0x4010 sticks=0xff808080\n"
                         "[veskar2] input t=2.25 buttons=0x4010 sticks=0x80808080\n");
    EXPECT_EQ(runtime->padInputHook().scriptedButtons, 0);
    EXPECT_EQ(runtime->padInputHook().scriptedSticks, 0x80808080u);
}

} // namespace
} // namespace veskar2
