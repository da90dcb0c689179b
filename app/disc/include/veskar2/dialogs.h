#pragma once

// The program's small dialogs, captioned "Veskar II PC": the message box,
// the yes/no question and the save-import file picker, and the UTF-8
// helpers their texts use. VX_NO_MESSAGE_BOX present (any value) silences
// the box and answers the question No.

#include "platform/dialogs.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace veskar2 {

// A message box with the error icon (error set) or the information icon and
// an OK button; nothing when VX_NO_MESSAGE_BOX is present.
void showMessage(std::string_view text, bool error);
void showMessage(DialogHost& host, std::string_view text, bool error);

// A Yes/No question with No as the default; true only for Yes. No without
// asking when VX_NO_MESSAGE_BOX is present.
bool askYesNo(std::string_view question);
bool askYesNo(DialogHost& host, std::string_view question);

// The picker of the disc image: .iso files first, starting in the given
// folder (none when empty). An empty path when the user cancelled.
std::filesystem::path browseForDiscImage(const std::filesystem::path& initialFolder);
std::filesystem::path browseForDiscImage(DialogHost& host,
                                         const std::filesystem::path& initialFolder);

// The picker of the launcher's save import: memory-card images and PSU
// files first. False when the user cancelled.
bool browseForSaveFile(std::filesystem::path& chosen);
bool browseForSaveFile(DialogHost& host, std::filesystem::path& chosen);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool isValidUtf8(std::string_view text);

// UTF-8 to UTF-16; malformed bytes become U+FFFD. Empty in, empty out.
std::u16string utf8ToWide(std::string_view text);

// A path's text as UTF-8 (paths are UTF-8 bytes here).
std::string pathToUtf8(const std::filesystem::path& path);

} // namespace veskar2
