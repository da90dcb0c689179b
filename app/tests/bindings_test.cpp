/*
 * Pins down the names used for keys, pad buttons and mouse input, and the codes they stand for.
 * There are two sets of names: config names, which are also parsed back into codes, and launcher
 * names, which are only checked as output here. In parsing, 0 stands for nothing bound and -1 for
 * a name that is not known.
 */
#include "veskar2/bindings.h"

#include <gtest/gtest.h>

namespace {

// Codes such as 281 have a proper launcher name but only the numbered form "key281" in the config,
// so the two columns must not be merged.
TEST(Bindings, KeyNamesBothWays) {
    const struct {
        int code;
        const char* config;
        const char* launcher;
    } cases[] = {
        {0, "none", "-"},
        {65, "A", "A"},
        {90, "Z", "Z"},
        {48, "0", "0"},
        {57, "9", "9"},
        {290, "F1", "F1"},
        {301, "F12", "F12"},
        {320, "Num 0", "Num 0"},
        {329, "Num 9", "Num 9"},
        {32, "Space", "Space"},
        {92, "\\", "\\"},
        {96, "`", "`"},
        {330, "Num .", "Num ."},
        {335, "Num Enter", "Num Enter"},
        {161, "key161", "Key 161"},
        {281, "key281", "Scroll Lock"},
        {283, "key283", "Print Screen"},
        {284, "key284", "Pause"},
        {343, "key343", "Left Super"},
        {347, "key347", "Right Super"},
        {348, "key348", "Menu"},
        {-4, "key-4", "Key -4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(veskar2::keyConfigName(c.code), c.config) << c.code;
        EXPECT_EQ(veskar2::keyName(c.code), c.launcher) << c.code;
        // A negative code is checked for its names only; "key-4" is not expected to parse back.
        if (c.code >= 0) {
            EXPECT_EQ(veskar2::parseKeyName(c.config), c.code) << c.config;
        }
    }
    // 96 entries in all. The first four terms match the ranges whose ends are checked above:
    // letters, digits, F1 to F12 and Num 0 to Num 9. A key added to the table changes this sum.
    EXPECT_EQ(veskar2::keyNameTable().size(), 26u + 10u + 12u + 10u + 38u);
}

// Key names ignore case, as "left shift" and "NUM 5" show, but "none" and the "key" prefix must be
// in lower case. After that prefix the leading digits count and the rest is ignored: "key12abc"
// gives 12, and "keyboard", with no digits, gives 0.
TEST(Bindings, ParseKeyName) {
    const struct {
        const char* text;
        int code;
    } cases[] = {
        {"", 0},        {"none", 0},     {"NONE", -1}, {"x", 88},       {"left shift", 340},
        {"NUM 5", 325}, {"key161", 161}, {"key", 0},   {"keyboard", 0}, {"key12abc", 12},
        {"Key161", -1}, {"ke", -1},      {"F13", -1},  {"Shift", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(veskar2::parseKeyName(c.text), c.code) << c.text;
    }
}

// Checks the last valid index and the one after it, such as 23 and 24 for the pad. In the mouse
// functions -2 is a value of its own, the other stick, while -1 means none.
TEST(Bindings, LauncherNames) {
    EXPECT_EQ(veskar2::padButtonName(0), "D-pad up");
    EXPECT_EQ(veskar2::padButtonName(23), "Right stick right");
    EXPECT_EQ(veskar2::padButtonName(24), "?");
    EXPECT_EQ(veskar2::padButtonName(-1), "?");
    EXPECT_EQ(veskar2::xinputButtonName(14), "Guide");
    EXPECT_EQ(veskar2::xinputButtonName(17), "Right stick press");
    EXPECT_EQ(veskar2::xinputButtonName(0), "-");
    EXPECT_EQ(veskar2::xinputButtonName(18), "-");
    EXPECT_EQ(veskar2::mouseButtonName(6), "Wheel down");
    EXPECT_EQ(veskar2::mouseButtonName(7), "?");
    EXPECT_EQ(veskar2::mouseValueName(-2), "other_stick");
    EXPECT_EQ(veskar2::mouseValueName(15), "r3");
    EXPECT_EQ(veskar2::mouseValueName(16), "none");
    EXPECT_EQ(veskar2::mouseValueName(-1), "none");
    EXPECT_EQ(veskar2::mouseBindingName(-2), "Other stick");
    EXPECT_EQ(veskar2::mouseBindingName(4), "Cross");
    EXPECT_EQ(veskar2::mouseBindingName(16), "-");
}

// These lookups are exact about case: "Cross" is the launcher's spelling and is refused. The pad's
// "none" gives 0, so it differs from an unknown name.
TEST(Bindings, NameTables) {
    EXPECT_EQ(veskar2::slotIndex("rstick_right"), 23);
    EXPECT_EQ(veskar2::slotIndex("Cross"), -1);
    EXPECT_EQ(veskar2::padButtonCode("rs"), 17);
    EXPECT_EQ(veskar2::padButtonCode("none"), 0);
    EXPECT_EQ(veskar2::padButtonCode("A"), -1);
    EXPECT_EQ(veskar2::mouseButtonIndex("wheel_up"), 5);
    EXPECT_EQ(veskar2::mouseButtonIndex("sensitivity"), -1);
}

} // namespace
