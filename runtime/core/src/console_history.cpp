/*
 * Keeps recent console texts in one mutex-guarded queue, numbered from 1; beyond the capacity the
 * oldest entries go.
 */
#include "runtime/core/console_history.h"

#include <deque>
#include <mutex>

namespace veskar2 {
namespace {

struct ConsoleHistory {
    std::mutex lock;
    std::deque<ConsoleHistoryEntry> entries;
    uint64_t nextSequence = 1;
};

ConsoleHistory& history() {
    static ConsoleHistory h;
    return h;
}

} // namespace

void appendConsoleHistory(const std::string& text) {
    if (text.empty())
        return;
    ConsoleHistory& h = history();
    std::lock_guard<std::mutex> guard(h.lock);
    h.entries.push_back({h.nextSequence++, text});
    while (h.entries.size() > consoleHistoryCapacity)
        h.entries.pop_front();
}

std::vector<ConsoleHistoryEntry> consoleHistory() {
    ConsoleHistory& h = history();
    std::lock_guard<std::mutex> guard(h.lock);
    // Copied while the lock is held, so the caller can walk the result while other threads append.
    return {h.entries.begin(), h.entries.end()};
}

} // namespace veskar2
