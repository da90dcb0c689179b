#pragma once

// The three callbacks of the GsHooks record through which the runtime's GIF
// paths and present loop reach the Orvex GS.

#include <cstdint>
#include <string>
#include <vector>

namespace veskar2 {

// A packet of paths 1-3 of at least one quadword goes to the GS thread front.
void gsPacketCallback(uint64_t user, uint8_t path, const uint8_t* packet, uint32_t bytes);
// A vertical blank is handed on unless nothing changed since the last present;
// a busy GS thread front drops it.
void gsVsyncCallback(uint64_t user, uint64_t unused, uint32_t field);
// The picture to present: black 640 x 448 before the first present, then the
// last picture read back.
bool gsReadbackCallback(uint64_t user, std::vector<uint8_t>* pixels, int32_t* width,
                        int32_t* height);
// The game's flip number (the kernel's count) at the present whose picture
// the last readback handed over; 0 before the first.
uint64_t gsShownPictureFlip();
// True while the GS thread front is open and the newest present's picture
// has not been handed over yet (the direct readbacks only). Once no
// vertical blank comes any more (vsyncsEnded), a vertical blank the busy
// front refused last is presented here first, so the game's last picture
// is on its way too.
bool gsPictureOnItsWay(bool vsyncsEnded);

// The largest picture a readback asks for; 0 x 0 for no limit.
struct ReadbackBox {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const ReadbackBox&) const = default;
};
// What the present loop last showed, for the automatic box: the picture's
// height, its source rectangle's height, its destination rectangle's size
// and the window's render and screen sizes.
struct ShownPicture {
    bool shown = false;
    int32_t pictureHeight = 0;
    float sourceHeight = 0;
    float destinationWidth = 0;
    float destinationHeight = 0;
    int32_t renderWidth = 0;
    int32_t renderHeight = 0;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
};
// VX_READBACK_SIZE's rule for a value (null when unset): "off" and anything
// that is not "auto" or WxH give no limit; unset and "auto" fit the box to
// the picture's place in the window.
ReadbackBox readbackSizeFor(const char* value, const ShownPicture& picture);
// The box of this run (the variable read once); a new positive box is
// reported on standard error.
ReadbackBox readbackSize();

// PLEXO_RUN_AHEAD_MS in milliseconds, 0 to 2000 (0 unset or empty); read once.
int64_t runAheadMs();
int64_t runAheadMsFor(const char* value);
// The picture queue: PLEXO_PICTURE_QUEUE exactly "1" with a run-ahead; read
// once.
bool pictureQueueEnabled();
// The ring slots the queue needs for a run-ahead: its 60 Hz frames rounded
// up, plus 8; more than 64 cannot be had (the queue then stays off).
int64_t pictureQueueSlots(int64_t runAheadMilliseconds);
constexpr int64_t pictureQueueMaxSlots = 64;

// The due times of the accepted presents, numbered from 0: the run-ahead's
// deadline of the frame the guest is making, or now without one. One
// writer (the vertical-blank thread); readers take a time only when its
// entry was not rewritten while they read it.
void recordPresentTime();
uint64_t presentTimesRecorded();
bool readPresentTime(uint64_t n, int64_t& dueNanoseconds);
void recordPresentTimeAt(int64_t dueNanoseconds);

// Forgets the last present (at install).
void resetGsHandover();

// The GS trace: the packets and vertical blanks handed over, as records of
// three little-endian words (type, value, byte count) and the bytes. Opening
// writes "[gs] trace recording to <path>" or "[gs] trace could not open
// <path>"; an open trace stays.
bool openGsTrace(const char* path);
void closeGsTrace();
bool gsTraceOpen();

// The hot keys' bug capture: guest RAM to base.ram, the scratchpad to
// base.spr, then a trace of the next 12 vertical blanks to base.gstrace.
// False without the engine's memory, while an earlier capture's trace still
// runs, or when no trace could be opened.
bool dumpRamAndScratchpad(const std::string& base);

// The per-path packet counts and handing times (index 0 belongs to no path).
void readGsPathBusyTimes(uint64_t packets[4], uint64_t busyNanoseconds[4]);

// The last eight presented pictures, oldest first: "I" for an in-between
// picture, "R" for a real one.
std::string lastPicturesText();
// Marks the picture just presented as an in-between one.
void markInBetweenPicture();

} // namespace veskar2
