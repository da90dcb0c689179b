#pragma once

// Where the movie player's guest code and the test meet in guest memory. The
// guest plays a movie the way the game does: it reads the stream into a ring
// (the test's host side plays the CD's part), hands the ring to
// sceMpegDemuxPssRing once per frame, takes the audio in its stream
// callbacks and fetches one picture per frame until sceMpegIsEnd.

#include "ps2_guest_abi.h"

namespace movieguest {

inline constexpr uint32_t player = 0x100000;
inline constexpr uint32_t deleter = 0x100080;
inline constexpr uint32_t noData = 0x100100;
inline constexpr uint32_t audio2 = 0x100200;
inline constexpr uint32_t audio3 = 0x100300;
// The game's own IPU set-up routine, which the test puts there as a host
// routine; the code set's range reaches it.
inline constexpr uint32_t gameIpuSetup = 0x126428;
inline constexpr uint32_t codeSetEnd = 0x126500;

// Parameters the test writes.
inline constexpr uint32_t params = 0x170000;
enum Param : uint32_t {
    pHandle = 0,
    pWork = 4,
    pWorkSize = 8,
    pRing = 12,
    pRingSize = 16,
    pImage = 20,
    pMbLimit = 24,
    pRefuseFirst = 28,
    pAudioOut = 32,
    // 0: play, the test feeding the ring; 1: a second thread deletes the
    // handle while a fetch waits; 2: play, CD streaming feeding the ring;
    // 3: sceIpuInit alone
    pMode = 36,
    pThreadParam = 40, // the kernel's thread record for the deleting thread (mode 1)
};
// Table B slots of the routines, written by the test.
inline constexpr uint32_t slots = 0x170100;
enum Slot : uint32_t {
    sInit,
    sCreate,
    sAddCallback,
    sAddStrCallback,
    sDemuxPssRing,
    sGetPicture,
    sIsEnd,
    sDelete,
    sCdSearchFile,
    sCdStInit,
    sCdStStart,
    sCdStRead,
    sIpuInit,
    slotCount
};

// Mode 2: the file record, the path and the stream mode record.
inline constexpr uint32_t cdFile = 0x171000;
inline constexpr uint32_t cdPath = 0x171100;
inline constexpr uint32_t cdMode = 0x171200;
inline constexpr uint32_t cdError = 0x171210;

// The guest's own state.
inline constexpr uint32_t state = 0x170200;
enum State : uint32_t {
    stPhase = 0,
    stRead = 4,    // ring bytes handed over and accepted so far
    stWritten = 8, // ring bytes the CD has delivered so far
    stRefused = 12,
    stAudioLength = 16,
    stNoDataCalls = 20,
    stAudio2Calls = 24,
    stAudio3Calls = 28,
    stBadArguments = 32, // callbacks that saw the wrong data word or block
    stHanded = 36,       // bytes offered in the last demux call
    stLastResult = 40,
};

// Stream callback data words, and the no-data callback's.
inline constexpr uint32_t audio2Data = 0x66;
inline constexpr uint32_t audio3Data = 0x77;
inline constexpr uint32_t noDataData = 0x55;

// The test's system calls (v1); results in v0.
enum : uint32_t {
    sysStop = 0x7200,
    sysCdStart = 0x7201, // a new CD stream
    sysCdRead = 0x7202,  // a0 = free ring bytes; v0 = total delivered
    sysPicture = 0x7203, // a0 = sceMpegGetPicture's v0
    sysDemuxed = 0x7204, // a0 = accepted, a1 = offered
    sysIsEnd = 0x7205,   // a0 = sceMpegIsEnd's v0
};

} // namespace movieguest
