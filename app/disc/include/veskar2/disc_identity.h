#pragma once

namespace veskar2 {

// The SHA-256 of the supported release's boot program, 64 lower-case
// hexadecimal digits, or "" when the build names none (then no disc
// matches). Defined by the one generated source each program links.
const char* bootProgramIdentity();

} // namespace veskar2
