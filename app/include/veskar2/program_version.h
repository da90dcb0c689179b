#pragma once

#include <string_view>

namespace veskar2 {

// The program's version, as the log, the build stamp's log line and the
// update check name it.
inline constexpr std::string_view programVersion = "1.0.3";

} // namespace veskar2
