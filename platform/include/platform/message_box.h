#pragma once

#include <string_view>

namespace veskar2 {

// True when a message box can be shown: displayAvailable() and
// VX_NO_MESSAGE_BOX does not exist.
bool messageBoxWanted();

// Shows a modal message box with the caption and UTF-8 text, with the error
// icon or the information icon, when messageBoxWanted(). Returns whether a
// box was shown.
bool showMessageBox(std::string_view caption, std::string_view text, bool error);

} // namespace veskar2
