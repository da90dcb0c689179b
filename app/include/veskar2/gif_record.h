#pragma once

// A record of the GIF packets that reach the GS, for comparing runs: with
// VX_GIF_HASH naming a file and no hand-over to a hardware GS installed, a
// GsHooks record counts every packet and folds its path, size and bytes into
// one running 64-bit hash, and each path's packets into one of their own; the
// end of the run writes "packets <count> hash <16 hex digits>\n" to that
// file, then "path<n> packets <count> hash <16 hex digits>\n" for paths 1-3
// (the same packets, whatever their interleaving across paths). Off when the
// variable is unset or empty.

#include <cstdint>
#include <string>

namespace veskar2 {

// After installGsEngine, before the game thread starts. True when the record
// runs.
bool startGifRecord();
// After the game thread ends: takes the hooks down and writes the file; true
// when it was written. Nothing without a running record.
bool endGifRecord();

// What the record holds so far.
struct PathRecordTotals {
    uint64_t packets = 0;
    uint64_t hash = 0;
};
struct GifRecordTotals : PathRecordTotals {
    PathRecordTotals paths[3];
};
GifRecordTotals gifRecordTotals();
// The lines the file holds.
std::string gifRecordLine(const GifRecordTotals& totals);

} // namespace veskar2
