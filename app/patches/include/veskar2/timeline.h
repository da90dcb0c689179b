#pragma once

// The timeline recorder (VX_TIMELINE names the file): 32-byte records of the
// events that decide frame pacing, buffered in memory and appended to the
// file at frame starts and at the end of the run.

#include <cstdint>

namespace veskar2 {

struct alignas(32) TimelineEvent {
    uint64_t time; // steady clock, ns
    char kind;     // ASCII letter
    uint8_t reserved;
    uint16_t a;
    uint32_t b;
    uint64_t c;
    uint64_t d;
};
static_assert(sizeof(TimelineEvent) == 32);

// Whether the recorder has an open file; decided at first use.
bool timelineEnabled();
// One record; a keeps its low 16 bits; time 0 is now.
void timelineRecord(char kind, uint32_t a, uint32_t b, uint64_t c, uint64_t d, uint64_t time);
// The game frame number the records carry.
uint64_t timelineFrameNumber();
// The frame hub's events: the first busy poll of a frame ("Y") and a frame
// start ("R", which also flushes a large buffer).
void timelineBusyFrame(uint64_t vblanks);
void timelineFrameStart(uint64_t vblanks);
// Writes what is buffered. The run ends with _Exit, which skips the
// recorder's own flush at exit, so the shell calls this before it.
void timelineFlush();

} // namespace veskar2
