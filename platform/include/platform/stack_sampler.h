#pragma once

#include <cstdint>
#include <string>

namespace veskar2 {

// Samples another thread's call stack while it runs: the thread is
// interrupted, and its own handler walks its stack from the interrupted frame
// into frames handed over beforehand. The handler takes no lock and
// allocates nothing, so the thread may be stopped anywhere, even inside the
// allocator. One sampling thread at a time.

// The system's id of this process's thread of that name; 0 when none.
long findThreadNamed(const std::string& name);

// Installs the interrupt handler (once); false when the system refused it.
bool prepareStackSampling();

// Interrupts the thread and waits, up to a second, while it writes at most
// `capacity` return addresses, innermost first, into `frames`; `depth` is
// how many it wrote. Code without unwind data ends the walk with its
// caller's return address, read from the top of the stack. False when the
// thread could not be interrupted or did not answer in time.
bool sampleThreadStack(long threadId, std::uint64_t* frames, std::uint32_t capacity,
                       std::uint32_t& depth);

} // namespace veskar2
