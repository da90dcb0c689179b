#pragma once

// A GS thread front for the hand-over's tests: it opens, keeps what it is
// given, draws each accepted vertical blank as a picture whose bytes are the
// blank's number, and captures it into a picture ring that reads like the
// real one. Linked in place of the program's own front.

#include <cstdint>
#include <vector>

namespace vxfake {

struct Vsync {
    uint32_t field;
    bool registersChanged;
};

struct Front {
    bool open = false;
    bool busy = false;    // refuse vertical blanks: too many frames in flight
    int32_t inFlight = 0; // vertical blanks the GS thread has not finished
    bool noRing = false;  // picture reads answer "no queue"
    bool failReads = false;
    int width = 640;
    int height = 448;
    uint8_t alpha = 0x80;
    std::vector<Vsync> vsyncs;
    std::vector<int> gifPaths;
    std::vector<uint32_t> gifQuadwords;
    std::vector<std::vector<uint8_t>> gifPackets; // the bytes the front was given
    int ownSizeReads = 0;
    int scaledReads = 0;
    std::vector<int64_t> pictureReads;
    // The ring as configured and applied.
    int32_t slots = 0, ringWidth = 0, ringHeight = 0;
    bool pendingConfiguration = false;
    int64_t first = -1;
    int64_t next = 0;
    std::vector<uint64_t> held;
    uint64_t captured = 0;
    uint64_t overwritten = 0;
    std::vector<int32_t> configurations; // slot counts, in order
};

Front& front();

} // namespace vxfake
