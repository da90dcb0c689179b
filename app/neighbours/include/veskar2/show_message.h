#pragma once

#include <string_view>

namespace veskar2 {

// A message box captioned "Veskar II PC" with the error or information icon.
// Shows nothing when VX_NO_MESSAGE_BOX exists or there is no display.
void showMessage(std::string_view text, bool error);

} // namespace veskar2
