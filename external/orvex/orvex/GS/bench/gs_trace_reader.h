#pragma once

// The program's GS trace file (packets as type-1 records, vertical blanks as
// type-2 records with the privileged block, each behind a 12-byte header of
// type, value and byte count), read into whole records for a replay.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvexGs {

struct GSTraceRecord {
    std::uint32_t type = 0;           // 1 a packet, 2 a vsync
    std::uint32_t value = 0;          // the path, or the field
    std::vector<std::uint64_t> bytes; // quadword aligned
};

struct GSTrace {
    std::vector<GSTraceRecord> records;
    std::size_t frames = 0;
    // Records dropped because their length runs past the end of the file
    // (the trace of a run that ended mid-write, or a damaged one).
    std::size_t truncated = 0;
};

// The size of the privileged-register block a type-2 record carries.
constexpr std::size_t kGSTracePrivilegedBytes = 0x2000;

// Reads the packet and vsync records of the trace at `path`; other record
// types and vsyncs of another length are skipped. Every length is checked
// against what is left of the file before anything is read or allocated, and
// reading stops at the first record that does not fit. False when the file
// cannot be opened.
bool ReadGSTrace(const char* path, GSTrace& trace);

} // namespace OrvexGs
