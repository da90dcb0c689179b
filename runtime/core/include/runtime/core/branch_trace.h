#pragma once

// The last guest addresses that branch dispatch looked up on this host
// thread, for the missing-target and lookup-failure lines.

#include <cstdint>
#include <string>

namespace veskar2 {

inline constexpr unsigned branchTraceLength = 64;

struct BranchTrace {
    uint32_t pcs[branchTraceLength];
    uint32_t writeIndex;
    bool wrapped;

    void record(uint32_t pc) {
        pcs[writeIndex] = pc;
        writeIndex = (writeIndex + 1) % branchTraceLength;
        if (writeIndex == 0)
            wrapped = true;
    }
};

// The calling thread's trace.
// This host thread's trace; constant-initialised, so the access is a plain
// thread-local address on the branch service's hit path.
inline constinit thread_local BranchTrace threadBranchTrace{};
inline BranchTrace& branchTrace() {
    return threadBranchTrace;
}
void clearBranchTrace();

// "(empty)", or the recorded addresses oldest first as "0x..." joined by
// " -> ".
std::string formatBranchTrace();

// "DirectJump", "DirectCall", "IndirectJump", "IndirectCall", "Return" or
// "Unknown".
const char* branchKindName(int32_t kind);

// PLEXO_LOOP_CYCLES as a loop-tick charge: a decimal number that uses up the
// whole text and lies in 0-1024; anything else gives -1 (no override).
int32_t parseLoopCycles(const char* text);

} // namespace veskar2
