/*
 * Translates key, pad and mouse codes into text and back. Pad and mouse controls have two sets of
 * names, one for settings text and one for display, held in arrays where the position is the code,
 * so reading a name back is a linear scan. Key codes are sparse, so keys use a map that is built
 * on first use and shared by the key functions. Codes without a name give a placeholder or a
 * numbered text, and the lookups by name give -1 for text they do not know.
 */
#include "veskar2/bindings.h"

#include <cctype>
#include <cstdio>

namespace veskar2 {

// The position is the slot number, so the order must match kSlotLauncherNames entry by entry: "l3"
// and "L3" both sit at 14. A name inserted in the middle would renumber the slots after it.
const std::array<std::string_view, kBindingSlots> kSlotConfigNames = {
    "up",         "down",        "left",      "right",       "cross",       "circle",
    "square",     "triangle",    "l1",        "r1",          "l2",          "r2",
    "start",      "select",      "l3",        "r3",          "stick_up",    "stick_down",
    "stick_left", "stick_right", "rstick_up", "rstick_down", "rstick_left", "rstick_right"};

// Entry 0 stands for no button, so padButtonCode("none") gives 0 while an unknown word gives -1.
// The order runs parallel to kPadButtonLauncherNames: "lb" and "LB / L1" are both 9.
const std::array<std::string_view, kPadButtonCodes> kPadButtonConfigNames = {
    "none", "dpad_up", "dpad_right", "dpad_down", "dpad_left", "y",     "b",     "a",  "x",
    "lb",   "lt",      "rb",         "rt",        "back",      "guide", "start", "ls", "rs"};

const std::array<std::string_view, kMouseButtons> kMouseButtonConfigNames = {
    "left", "right", "middle", "back", "forward", "wheel_up", "wheel_down"};

namespace {

const std::array<std::string_view, kBindingSlots> kSlotLauncherNames = {"D-pad up",
                                                                        "D-pad down",
                                                                        "D-pad left",
                                                                        "D-pad right",
                                                                        "Cross",
                                                                        "Circle",
                                                                        "Square",
                                                                        "Triangle",
                                                                        "L1",
                                                                        "R1",
                                                                        "L2",
                                                                        "R2",
                                                                        "Start",
                                                                        "Select",
                                                                        "L3",
                                                                        "R3",
                                                                        "Left stick up",
                                                                        "Left stick down",
                                                                        "Left stick left",
                                                                        "Left stick right",
                                                                        "Right stick up",
                                                                        "Right stick down",
                                                                        "Right stick left",
                                                                        "Right stick right"};

const std::array<std::string_view, kPadButtonCodes> kPadButtonLauncherNames = {
    "-",          "D-pad up",         "D-pad right",
    "D-pad down", "D-pad left",       "Y / Triangle",
    "B / Circle", "A / Cross",        "X / Square",
    "LB / L1",    "LT / L2",          "RB / R1",
    "RT / R2",    "Back / Select",    "Guide",
    "Start",      "Left stick press", "Right stick press"};

// Same order as kMouseButtonConfigNames. The two wheel directions count as buttons, at 5 and 6.
const std::array<std::string_view, kMouseButtons> kMouseButtonLauncherNames = {
    "Left button",  "Right button", "Middle button", "Side back",
    "Side forward", "Wheel up",     "Wheel down"};

// A text followed by a decimal number.
std::string withNumber(const char* text, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%d", text, n);
    return buf;
}

// These names are both shown by keyName and written by keyConfigName, so changing one changes what
// parseKeyName can read back from saved text. Two names must differ by more than letter case,
// because parseKeyName returns the first match in code order.
std::map<int, std::string> buildKeyNameTable() {
    std::map<int, std::string> t;
    for (int c = 'A'; c <= 'Z'; ++c) {
        t[c] = std::string(1, static_cast<char>(c));
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = std::string(1, static_cast<char>(c));
    }
    // Codes 290 to 301 become F1 to F12: i = 4 gives 294 and "F5".
    for (int i = 0; i < 12; ++i) {
        t[290 + i] = withNumber("F", i + 1);
    }
    // These count from 0, so 327 is "Num 7", distinct from the main row's 55, which is "7".
    for (int i = 0; i < 10; ++i) {
        t[320 + i] = withNumber("Num ", i);
    }
    const std::pair<int, const char*> named[] = {
        {32, "Space"},
        {257, "Enter"},
        {258, "Tab"},
        {256, "Esc"},
        {259, "Backspace"},
        {265, "Up"},
        {264, "Down"},
        {263, "Left"},
        {262, "Right"},
        {340, "Left Shift"},
        {344, "Right Shift"},
        {341, "Left Ctrl"},
        {345, "Right Ctrl"},
        {342, "Left Alt"},
        {346, "Right Alt"},
        {260, "Insert"},
        {261, "Delete"},
        {268, "Home"},
        {269, "End"},
        {266, "Page Up"},
        {267, "Page Down"},
        {44, ","},
        {46, "."},
        {47, "/"},
        {59, ";"},
        {39, "'"},
        {91, "["},
        {93, "]"},
        {92, "\\"},
        {45, "-"},
        {61, "="},
        {96, "`"},
        {335, "Num Enter"},
        {334, "Num +"},
        {333, "Num -"},
        {332, "Num *"},
        {331, "Num /"},
        {330, "Num ."},
    };
    for (const auto& [code, name] : named) {
        t[code] = name;
    }
    return t;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, and a plain char outside
        // ASCII can be negative, so both bytes go through unsigned char first.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) {
            return false;
        }
    }
    return true;
}

template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& table, std::string_view name) {
    // The comparison is exact and case-sensitive, unlike the one for key names.
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The language runs this initialisation once even when several threads arrive together.
const std::map<int, std::string>& keyNameTable() {
    static const std::map<int, std::string> table = buildKeyNameTable();
    return table;
}

// A key outside the table keeps its number, so no binding is lost when written: 65 gives "A" and
// 400 gives "key400", which parseKeyName turns back into 400.
std::string keyConfigName(int code) {
    if (code == 0) {
        return "none";
    }
    const auto& t = keyNameTable();
    auto it = t.find(code);
    return it != t.end() ? it->second : withNumber("key", code);
}

std::string keyName(int code) {
    if (code == 0) {
        return "-";
    }
    const auto& t = keyNameTable();
    auto it = t.find(code);
    if (it != t.end()) {
        return it->second;
    }
    // Keys a player can bind but the settings file keeps by number, as it
    // always has: shown by name, stored as "key<code>".
    static const std::pair<int, const char*> shownOnly[] = {
        {281, "Scroll Lock"}, {283, "Print Screen"}, {284, "Pause"},
        {343, "Left Super"},  {347, "Right Super"},  {348, "Menu"},
    };
    // So 281 is shown as "Scroll Lock" while keyConfigName writes "key281"; parseKeyName does not
    // know the shown name.
    for (const auto& [shown, name] : shownOnly) {
        if (shown == code) {
            return name;
        }
    }
    return withNumber("Key ", code);
}

// Reads back what keyConfigName writes. Empty text means unbound and gives 0, while -1 means the
// text was not understood, so callers must tell the two apart. Table names match in any letter
// case, so "left shift" gives 340, but the "key" prefix must be lower case.
int parseKeyName(std::string_view text) {
    if (text.empty() || text == "none") {
        return 0;
    }
    for (const auto& [code, name] : keyNameTable()) {
        if (equalsIgnoringAsciiCase(name, text)) {
            return code;
        }
    }
    if (text.size() > 2 && text.substr(0, 3) == "key") {
        // The leading digits after "key"; none gives 0. Codes stay far below
        // the int range, so a longer run of digits is cut rather than wrapped.
        int value = 0;
        for (std::size_t i = 3;
             i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            // Tested before the multiplication: from 99999999 the next digit gives at most
            // 999999999, which fits a 32-bit int. One more digit after that returns -1.
            if (value > 99999999) {
                return -1;
            }
            value = value * 10 + (text[i] - '0');
        }
        // Whatever follows the digits is ignored, so "key281x" gives 281.
        return value;
    }
    return -1;
}

std::string padButtonName(int slot) {
    if (slot < 0 || slot >= kBindingSlots) {
        return "?";
    }
    return std::string(kSlotLauncherNames[slot]);
}

std::string xinputButtonName(int code) {
    if (code < 1 || code >= kPadButtonCodes) {
        return "-";
    }
    return std::string(kPadButtonLauncherNames[code]);
}

std::string mouseButtonName(int index) {
    if (index < 0 || index >= kMouseButtons) {
        return "?";
    }
    return std::string(kMouseButtonLauncherNames[index]);
}

std::string mouseValueName(int value) {
    // Tested first so that this special value is never looked up as a slot. slotIndex knows
    // neither "other_stick" nor "none" and gives -1 for both, so code reading this text back has
    // to handle those words itself.
    if (value == kMouseOtherStick) {
        return "other_stick";
    }
    if (value >= 0 && value < kPadSlots) {
        return std::string(kSlotConfigNames[value]);
    }
    return "none";
}

// The display twin of mouseValueName, with the same tests in the same order; a change to one
// belongs in the other.
std::string mouseBindingName(int value) {
    if (value == kMouseOtherStick) {
        return "Other stick";
    }
    if (value >= 0 && value < kPadSlots) {
        return std::string(kSlotLauncherNames[value]);
    }
    return "-";
}

int slotIndex(std::string_view configName) {
    return indexOf(kSlotConfigNames, configName);
}

int padButtonCode(std::string_view configName) {
    return indexOf(kPadButtonConfigNames, configName);
}

int mouseButtonIndex(std::string_view configName) {
    return indexOf(kMouseButtonConfigNames, configName);
}

} // namespace veskar2
