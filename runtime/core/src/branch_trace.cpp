/*
 * Formats the ring of recently recorded branch PCs for error reports, names branch kinds, and
 * parses the text of the loop-cycle override.
 */
#include "runtime/core/branch_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace veskar2 {

void clearBranchTrace() {
    branchTrace() = BranchTrace{};
}

std::string formatBranchTrace() {
    const BranchTrace& trace = branchTrace();
    const unsigned count = trace.wrapped ? branchTraceLength : trace.writeIndex;
    if (count == 0)
        return "(empty)";
    // Once the ring has wrapped, writeIndex marks the oldest entry; at 3, the walk starts there
    // and ends at slot 2.
    const unsigned first = trace.wrapped ? trace.writeIndex : 0;
    std::string text;
    char buffer[16];
    for (unsigned i = 0; i < count; ++i) {
        if (i != 0)
            text += " -> ";
        std::snprintf(buffer, sizeof buffer, "0x%x", trace.pcs[(first + i) % branchTraceLength]);
        text += buffer;
    }
    return text;
}

const char* branchKindName(int32_t kind) {
    switch (kind) {
    case 0:
        return "DirectJump";
    case 1:
        return "DirectCall";
    case 2:
        return "IndirectJump";
    case 3:
        return "IndirectCall";
    case 4:
        return "Return";
    default:
        return "Unknown";
    }
}

int32_t parseLoopCycles(const char* text) {
    if (text == nullptr || text[0] == '\0')
        return -1;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Trailing characters, overflow and values outside 0 to 1024 all mean no override: "12x" and
    // "1025" both give -1.
    if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > 1024)
        return -1;
    return static_cast<int32_t>(value);
}

} // namespace veskar2
