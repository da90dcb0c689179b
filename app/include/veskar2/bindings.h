#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace veskar2 {

// Binding slots: 0-15 are the PS2 pad's buttons (key, controller button and
// mouse button), 16-23 the stick directions (key only).
constexpr int kBindingSlots = 24;
constexpr int kPadSlots = 16;
constexpr int kPadButtonCodes = 18; // controller button codes 0..17, 0 = none
constexpr int kMouseButtons = 7;

// Mouse binding values besides a slot 0-15.
constexpr int kMouseOtherStick = -2;
constexpr int kMouseNone = -1;

// Settings-file names.
extern const std::array<std::string_view, kBindingSlots> kSlotConfigNames;
extern const std::array<std::string_view, kPadButtonCodes> kPadButtonConfigNames;
extern const std::array<std::string_view, kMouseButtons> kMouseButtonConfigNames;

// Key codes are raylib's keyboard numbering (the settings file stores them);
// the table maps the named ones to their names, in ascending code order.
const std::map<int, std::string>& keyNameTable();

std::string keyConfigName(int code);     // "none", a table name, or "key<code>"
std::string keyName(int code);           // "-", a table name, or "Key <code>"
int parseKeyName(std::string_view text); // a key code, or -1 when not a key name
std::string padButtonName(int slot);     // launcher name of a slot, "?" outside 0-23
std::string xinputButtonName(int code);  // launcher name of a controller button, "-" for none
std::string mouseButtonName(int index);  // launcher name of a mouse button, "?" outside 0-6
std::string mouseValueName(int value);   // settings-file name of a mouse binding value
std::string mouseBindingName(int value); // launcher name of a mouse binding value

// Index of a name in one of the tables above, or -1.
int slotIndex(std::string_view configName);
int padButtonCode(std::string_view configName);
int mouseButtonIndex(std::string_view configName);

} // namespace veskar2
