#pragma once

#include <stddef.h>

namespace veskar2 {

// Built for baseline x86-64 and kept to the C library: the processor gate
// uses these before the processor is known to run the rest of the program.

// Writes the bytes to the standard error stream as they stand, unbuffered
// (no stdio lock, no allocation), retrying interrupted writes; stops quietly
// at the first write that fails.
void writeToStandardError(const char* text, size_t size);

// Ends the process at once with the code: no exit handlers, no static
// destructors, no stream flushes.
[[noreturn]] void exitAtOnce(int code);

} // namespace veskar2
