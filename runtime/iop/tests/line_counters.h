#pragma once

// The IOP's interrupt-line counters cover the whole process, so a test reads
// what it added to them rather than their totals.

#include "runtime/iop/iop_reports.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace iop_test {

// The process-wide line counters as the summary tells them: line ->
// dispatched, disabled, no handler. The text must be exactly what its lines
// give back, so the summary's form is checked with every reading.
using LineCounts = std::map<int, std::array<uint64_t, 3>>;

inline LineCounts readLineCounts() {
    const std::string text = plexo::iop::iopInterruptCounterSummary();
    LineCounts counts;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        int line = -1;
        unsigned long long c[3] = {};
        char end = 0;
        EXPECT_EQ(
            std::sscanf(item.c_str(), "%d=%llu/%llu/%llu%c", &line, &c[0], &c[1], &c[2], &end), 4)
            << item;
        counts[line] = {c[0], c[1], c[2]};
    }
    std::string again;
    for (const auto& [line, c] : counts) {
        char item[80];
        std::snprintf(item, sizeof item, " %d=%llu/%llu/%llu", line,
                      static_cast<unsigned long long>(c[0]), static_cast<unsigned long long>(c[1]),
                      static_cast<unsigned long long>(c[2]));
        again += item;
    }
    EXPECT_EQ(again, text);
    return counts;
}

// What the counters gained since `before`, lines that gained nothing left out.
inline LineCounts gainedSince(const LineCounts& before) {
    LineCounts gained;
    for (const auto& [line, c] : readLineCounts()) {
        const auto it = before.find(line);
        std::array<uint64_t, 3> d = c;
        for (size_t i = 0; i < 3 && it != before.end(); ++i)
            d[i] -= it->second[i];
        if (d != std::array<uint64_t, 3>{})
            gained[line] = d;
    }
    return gained;
}

} // namespace iop_test
