#pragma once

// The runtime's in-memory console history: the texts that handlers have
// written to standard output, each with its sequence number. Safe from any
// thread.

#include <cstdint>
#include <string>
#include <vector>

namespace veskar2 {

inline constexpr size_t consoleHistoryCapacity = 4096;

struct ConsoleHistoryEntry {
    uint64_t sequence = 0;
    std::string text;
};

// Keeps a copy of a non-empty text that the caller has already written to
// standard output; only the newest 4096 entries are kept.
void appendConsoleHistory(const std::string& text);
// The kept entries, oldest first.
std::vector<ConsoleHistoryEntry> consoleHistory();

} // namespace veskar2
