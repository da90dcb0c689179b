// The movie player's guest thread, in the recompiler's style: every SDK call
// that may block or run a callback leaves with pc and ra at the player, which
// goes on from the phase it stored.

#include "code_set_kit/guest_kit.h"
#include "movie_guest_layout.h"

using namespace movieguest;

namespace {

uint32_t param(vxkit::Guest& g, uint32_t p) {
    return g.read32(params + p);
}
uint32_t st(vxkit::Guest& g, uint32_t s) {
    return g.read32(state + s);
}
void setSt(vxkit::Guest& g, uint32_t s, uint32_t v) {
    g.write32(state + s, v);
}

// The call's result comes back in v0, so a caller that needs the earlier v0 must have copied it
// first.
void sys(vxkit::Guest& g, uint32_t number, uint32_t a0 = 0, uint32_t a1 = 0) {
    g.setGpr(PS2_A0, a0);
    g.setGpr(PS2_A1, a1);
    g.setGpr(PS2_V1, number);
    g.syscall(0);
}

// An SDK call that returns to the player at its next phase.
void sdk(vxkit::Guest& g, uint32_t slot, uint32_t next, uint32_t a0, uint32_t a1 = 0,
         uint32_t a2 = 0, uint32_t a3 = 0, uint32_t t0 = 0) {
    // The phase, arguments and return address are all set before the call, because the player is
    // entered afresh afterwards. A caller must return straight after sdk(). The slot table holds
    // one 4-byte address per function, so slot 3 is read at slots + 12.
    setSt(g, stPhase, next);
    g.setGpr(PS2_A0, a0);
    g.setGpr(PS2_A1, a1);
    g.setGpr(PS2_A2, a2);
    g.setGpr(PS2_A3, a3);
    g.setGpr(PS2_T0, t0);
    g.setGpr(PS2_RA, player);
    g.ctx->pc = player;
    g.sdkCall(g.read32(slots + 4 * slot));
}

// phInit is 0, so a zeroed phase word starts the player at the beginning.
enum Phase : uint32_t {
    phInit,
    phCreate,
    phNoData,
    phAudio2,
    phAudio3,
    phCdStart,
    phFeed,
    phDemux,
    phDemuxed,
    phFetched,
    phEnded,
    phStartDeleter,
    phDeleterStarted,
    phWaitDeleted,
    phCdSearch,
    phCdInit,
    phCdStart2,
    phCdRead,
    phIpuDone,
};

} // namespace

// Each entry runs from the stored phase until an SDK call or the final stop; steps that need no
// SDK call go round the loop instead. Locals are lost between entries, so whatever must last is
// kept in the guest state words. Mode 1 deletes the handle during a fetch, mode 2 reads through
// the CD stream calls, mode 3 only tries the IPU init, and other values are fed by syscall.
VX_GUEST_FUNCTION(playMovie) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t handle = param(g, pHandle);
    // On resuming, this is the result of the SDK call just finished. The copy stays valid after
    // sys() has overwritten the register, which phDemuxed relies on.
    const uint32_t v0 = g.gpr32(PS2_V0);
    const uint32_t ring = param(g, pRing);
    const uint32_t ringSize = param(g, pRingSize);
    for (;;) {
        switch (st(g, stPhase)) {
        case phInit:
            if (param(g, pMode) == 3) {
                sdk(g, sIpuInit, phIpuDone, 0);
                return;
            }
            sdk(g, sInit, phCreate, 0);
            return;
        case phIpuDone:
            sys(g, sysPicture, v0);
            sys(g, sysStop);
            return;
        case phCreate:
            sdk(g, sCreate, phNoData, handle, param(g, pWork), param(g, pWorkSize));
            return;
        case phNoData:
            if (param(g, pMode) == 1) {
                setSt(g, stPhase, phStartDeleter);
                continue;
            }
            sdk(g, sAddCallback, phAudio2, handle, 1, noData, noDataData);
            return;
        case phAudio2:
            // The 2 here, and the 3 in the next registration, are the values the audio callbacks
            // expect in the first word of their block.
            sdk(g, sAddStrCallback, phAudio3, handle, 2, 0, audio2, audio2Data);
            return;
        case phAudio3: {
            // The fifth argument from the stack word at sp + 16 (t0 = 0).
            const uint32_t sp = g.gpr32(PS2_SP);
            g.write32(sp + 16, audio3Data);
            sdk(g, sAddStrCallback, phCdStart, handle, 3, 0, audio3, 0);
            return;
        }
        case phCdStart:
            if (param(g, pMode) == 2) {
                setSt(g, stPhase, phCdSearch);
                continue;
            }
            sys(g, sysCdStart);
            setSt(g, stPhase, phFeed);
            continue;
        case phCdSearch:
            sdk(g, sCdSearchFile, phCdInit, cdFile, cdPath);
            return;
        case phCdInit:
            sdk(g, sCdStInit, phCdStart2, ringSize / 2048, 4, ring);
            return;
        case phCdStart2:
            // The start sector is the first word of cdFile, so the search phase has to come first.
            sdk(g, sCdStStart, phFeed, g.read32(cdFile), cdMode);
            return;
        case phFeed: {
            // Both are running byte totals that are not wrapped at the ring's end: their
            // difference is what waits in the ring, and the remainder by ringSize is the position
            // in it.
            const uint32_t read = st(g, stRead);
            const uint32_t written = st(g, stWritten);
            if (param(g, pMode) == 2) {
                // Whole sectors into the free room, up to the ring's end,
                // once everything read has been handed over: a read past
                // the stream's end ends the movie's input, and bytes read
                // before it but handed over after it would be dropped.
                if (written != read) {
                    setSt(g, stPhase, phDemux);
                    continue;
                }
                const uint32_t free = ringSize - (written - read);
                // With a 16384-byte ring and written at 20480, the position is 4096, so 6 sectors
                // fit before the end although 8 are free; 6 are read and the next read starts at
                // the ring's base.
                const uint32_t toEnd = (ringSize - written % ringSize) / 2048;
                const uint32_t sectors = free / 2048 < toEnd ? free / 2048 : toEnd;
                if (sectors == 0) {
                    setSt(g, stPhase, phDemux);
                    continue;
                }
                sdk(g, sCdStRead, phCdRead, sectors, ring + written % ringSize, 0, cdError);
                return;
            }
            sys(g, sysCdRead, ringSize - (written - read));
            // This syscall returns the new total, not an increment, so it replaces stWritten;
            // phCdRead adds to it instead.
            setSt(g, stWritten, g.gpr32(PS2_V0));
            setSt(g, stPhase, phDemux);
            continue;
        }
        case phCdRead:
            // v0 counts sectors: a read that yields 3 adds 6144 bytes, and one that yields 0
            // leaves the total alone, so phDemux goes straight to the fetch.
            setSt(g, stWritten, st(g, stWritten) + v0 * 2048);
            setSt(g, stPhase, phDemux);
            continue;
        case phDemux: {
            const uint32_t read = st(g, stRead);
            const uint32_t available = st(g, stWritten) - read;
            // Stored because phDemuxed runs on a new entry and reports this size beside the bytes
            // taken.
            setSt(g, stHanded, available);
            // With nothing to demux the player still fetches, so pictures from data handed over
            // earlier can come out and the end test is reached.
            if (available == 0) {
                sdk(g, sGetPicture, phFetched, handle, param(g, pImage), param(g, pMbLimit));
                return;
            }
            // The available bytes may run past the ring's end, so the ring's base and size go
            // along with the start address.
            sdk(g, sDemuxPssRing, phDemuxed, handle, ring + read % ringSize, available, ring,
                ringSize);
            return;
        }
        case phDemuxed:
            sys(g, sysDemuxed, v0, st(g, stHanded));
            // Only the bytes taken are consumed. If 1000 of 3000 are accepted, the other 2000 are
            // offered again next round, and in mode 2 no new CD read starts until they are gone.
            setSt(g, stRead, st(g, stRead) + v0);
            sdk(g, sGetPicture, phFetched, handle, param(g, pImage), param(g, pMbLimit));
            return;
        case phFetched:
            sys(g, sysPicture, v0);
            sdk(g, sIsEnd, phEnded, handle);
            return;
        case phEnded:
            sys(g, sysIsEnd, v0);
            if (v0 == 1) {
                sys(g, sysStop);
                return;
            }
            setSt(g, stPhase, phFeed);
            continue;
        case phStartDeleter:
            // CreateThread, then StartThread at a lower priority.
            g.setGpr(PS2_A0, params + pThreadParam);
            g.setGpr(PS2_V1, 32);
            g.syscall(0);
            // The thread id is saved before StartThread because deleteHandle uses the same word
            // for its marker; a later store could wipe that marker out.
            setSt(g, stLastResult, g.gpr32(PS2_V0));
            g.setGpr(PS2_A0, g.gpr32(PS2_V0));
            g.setGpr(PS2_A1, 0);
            g.setGpr(PS2_V1, 34);
            g.syscall(0);
            // Nothing has been fed and no callback is registered, so the lower-priority deleter
            // gets its turn when the player waits here. The next phase reports what the fetch
            // returned.
            sdk(g, sGetPicture, phWaitDeleted, handle, param(g, pImage), 0);
            return;
        case phWaitDeleted:
            sys(g, sysPicture, v0);
            sys(g, sysStop);
            return;
        default:
            sys(g, sysStop);
            return;
        }
    }
}

// Runs twice: the first pass calls the delete function with ra pointing back here, the second
// finds the marker and exits the thread.
VX_GUEST_FUNCTION(deleteHandle) {
    vxkit::Guest g{rdram, ctx, runtime};
    if (g.read32(state + stLastResult) != 0xDE1E7ED0) {
        // Written before the call, or the second entry would delete the handle again.
        g.write32(state + stLastResult, 0xDE1E7ED0);
        g.setGpr(PS2_A0, g.read32(params + pHandle));
        g.setGpr(PS2_RA, deleter);
        ctx->pc = deleter;
        g.sdkCall(g.read32(slots + 4 * sDelete));
        return;
    }
    g.setGpr(PS2_V1, 35); // ExitThread
    g.syscall(0);
}

VX_GUEST_FUNCTION(noDataCallback) {
    vxkit::Guest g{rdram, ctx, runtime};
    setSt(g, stNoDataCalls, st(g, stNoDataCalls) + 1);
    // Wrong arguments are counted, not acted on, so the movie goes on and the count can be read
    // afterwards.
    if (g.gpr32(PS2_A2) != noDataData || g.read32(g.gpr32(PS2_A1)) != 1 ||
        g.gpr32(PS2_A0) != param(g, pHandle))
        setSt(g, stBadArguments, st(g, stBadArguments) + 1);
    // The player feeds the stream itself once a frame: nothing to add here,
    // so a fetch that finds no picture returns at once.
    g.setGpr(PS2_V0, 0);
    g.jumpReturn(noData);
}

// The audio goes to the output buffer; the payload may run over the ring's
// end, where it goes on at the ring's start.
VX_GUEST_FUNCTION(audio2Callback) {
    vxkit::Guest g{rdram, ctx, runtime};
    setSt(g, stAudio2Calls, st(g, stAudio2Calls) + 1);
    const uint32_t block = g.gpr32(PS2_A1);
    if (g.gpr32(PS2_A2) != audio2Data || g.read32(block) != 2)
        setSt(g, stBadArguments, st(g, stBadArguments) + 1);
    // Refuses one delivery only. It returns 0 before copying, so stAudioLength does not move,
    // though the call has already been counted.
    if (param(g, pRefuseFirst) != 0 && st(g, stRefused) == 0) {
        setSt(g, stRefused, 1);
        g.setGpr(PS2_V0, 0);
        g.jumpReturn(audio2);
        return;
    }
    const uint32_t ring = param(g, pRing);
    const uint32_t ringSize = param(g, pRingSize);
    uint32_t from = g.read32(block + 8);
    const uint32_t length = g.read32(block + 12);
    // Starting at the length stored so far puts the payloads back to back.
    uint32_t out = param(g, pAudioOut) + st(g, stAudioLength);
    for (uint32_t i = 0; i < length; ++i) {
        // Tested before each read, so a payload that begins exactly at the end wraps too. In a
        // 0x1000-byte ring, 4 bytes from offset 0xFFE are read at 0xFFE, 0xFFF, 0 and 1.
        if (from >= ring + ringSize)
            from -= ringSize;
        g.write8(out++, g.read8(from++));
    }
    setSt(g, stAudioLength, st(g, stAudioLength) + length);
    g.setGpr(PS2_V0, 1);
    g.jumpReturn(audio2);
}

// Counts and checks its deliveries but copies no audio.
VX_GUEST_FUNCTION(audio3Callback) {
    vxkit::Guest g{rdram, ctx, runtime};
    setSt(g, stAudio3Calls, st(g, stAudio3Calls) + 1);
    if (g.gpr32(PS2_A2) != audio3Data || g.read32(g.gpr32(PS2_A1)) != 3)
        setSt(g, stBadArguments, st(g, stBadArguments) + 1);
    // Only the low 32 bits decide; the upper ones are noise.
    ctx->gpr[PS2_V0].u64[0] = 0xFFFFFFFF00000001ull;
    g.jumpReturn(audio3);
}

// Each function must be listed under the address the code above uses for it: sdk() resumes at
// player, and deleteHandle returns to deleter.
VX_CODE_SET(vxRegisterResident, "resident", 0x100000, codeSetEnd, {player, &playMovie},
            {deleter, &deleteHandle}, {noData, &noDataCallback}, {audio2, &audio2Callback},
            {audio3, &audio3Callback})
