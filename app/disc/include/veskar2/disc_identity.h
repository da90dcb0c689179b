#pragma once

namespace veskar2 {

// The SHA-256 of the supported release's boot program, 64 lower-case
// hexadecimal digits, or "" when the build names none (then no disc
// matches). Defined by the one generated source each program links.
const char* bootProgramIdentity();

// True in a build made for the project's demo disc (the default build),
// which accepts no other disc; false in a player's build for the release.
bool identityIsTheDemoDisc();

} // namespace veskar2
