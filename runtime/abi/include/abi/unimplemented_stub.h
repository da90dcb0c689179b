#pragma once

#include "ps2_guest_abi.h"

namespace veskar2 {

// How many calls of one routine stop the run before it answers -1 silently.
inline constexpr unsigned unimplementedStubWarningLimit = 8;

// The report of a routine without a host implementation (service 16, and the
// 127 unimplemented entries of table B). Each of the first 8 calls of a name
// writes two warning lines to standard error and throws std::runtime_error
// "Unimplemented PS2 stub called: <name>"; the 9th writes the suppression line
// and sets v0 to -1; later calls set v0 to -1 silently. A null name counts as
// "unknown". The runtime argument is not read. Safe from any thread.
void reportUnimplementedStub(const char* name, uint8_t* rdram, R5900Context* ctx,
                             PS2Runtime* runtime);

} // namespace veskar2
