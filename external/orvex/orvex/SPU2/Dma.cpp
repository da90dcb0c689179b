/*
 * Moves sound data between host memory and sound RAM, and drives the engine's clock. DoDmaRead and
 * DoDmaWrite start a transfer; TimeUpdate then mixes the samples that are due, runs down the
 * per-core countdowns and calls finishChunk for the next piece until nothing remains. In auto-DMA
 * mode the data instead goes into the input area of sound RAM, refilled by AutoDmaReadBuffer as
 * ReadInput and ReadInputHiFi play it. Progress, countdowns and addresses live in the shared Core
 * records, so a transfer outlasts the call that began it and a host buffer must stay valid until
 * completion.
 */
#include "Spu2Internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace OrvexSpu2 {
namespace {

// Upper limit on the time one TimeUpdate call makes up, equal to 4800 samples, so a long pause
// cannot turn into an unbounded mixing loop.
constexpr uint32_t maxCatchUp = CyclesPerSample * 4800;
constexpr uint32_t scratchWords = ScratchBytes / 2;

struct ScratchArea {
    int16_t* words = nullptr;
    ~ScratchArea() { std::free(words); }
};

// Allocates on first use and clears the area, so reading a part nobody has written gives zeros.
// The static object frees it at process exit.
ScratchArea& scratchArea() {
    static ScratchArea area;
    if (area.words == nullptr) {
        area.words = static_cast<int16_t*>(std::aligned_alloc(32, ScratchBytes));
        std::memset(area.words, 0, ScratchBytes);
    }
    return area;
}

// Without a host pointer the transfer uses the scratch area, at the place the memory address
// picks. The mask needs ScratchBytes to be a power of two: with 8 MiB, madr 0x801000 becomes byte
// 0x1000, which is halfword 0x800.
DmaBuffer bufferFor(Core& c, uint16_t* host) {
    DmaBuffer b;
    if (host != nullptr) {
        b.host = host;
    } else {
        b.scratch = true;
        b.scratchOffset = (c.madr & (ScratchBytes - 1)) / 2;
    }
    return b;
}

// Copies between a DMA buffer (from halfword `at` on) and plain memory. A
// scratch buffer wraps inside its 8 MiB, so no transfer length or start can
// reach past it.
void bufferRead(const DmaBuffer& b, uint32_t at, int16_t* to, uint32_t count) {
    // A host buffer is copied straight, with no wrap, so the caller must keep at + count within
    // what the host supplied.
    if (b.host != nullptr) {
        std::memcpy(to, b.host + at, size_t{count} * 2);
        return;
    }
    int16_t* words = ScratchPointer();
    // With 4194304 halfwords of scratch, a read of 10 from position 4194300 takes 4 at the end and
    // then 6 from the start.
    uint32_t position = (b.scratchOffset + at) % scratchWords;
    while (count > 0) {
        const uint32_t piece = std::min(count, scratchWords - position);
        std::memcpy(to, words + position, size_t{piece} * 2);
        to += piece;
        count -= piece;
        position = 0;
    }
}

void bufferWrite(const DmaBuffer& b, uint32_t at, const int16_t* from, uint32_t count) {
    if (b.host != nullptr) {
        std::memcpy(b.host + at, from, size_t{count} * 2);
        return;
    }
    int16_t* words = ScratchPointer();
    uint32_t position = (b.scratchOffset + at) % scratchWords;
    while (count > 0) {
        const uint32_t piece = std::min(count, scratchWords - position);
        std::memcpy(words + position, from, size_t{piece} * 2);
        from += piece;
        count -= piece;
        position = 0;
    }
}

void dmaComplete(int core) {
    if (core == 0)
        DmaCompleteCore0();
    else
        DmaCompleteCore1();
}

// Both cores are checked, since either may watch an address that the other core's transfer passes.
// The bounds are exclusive: for 0x1000 to 0x1100, an irqa of 0x1000 does not hit and 0x10FF does.
// The interrupt is only queued here; TimeUpdate raises it when a countdown runs out.
void queueCrossed(uint32_t start, uint32_t end, bool wrapped, uint32_t wrappedEnd) {
    Engine& e = engine();
    for (int k = 0; k < 2; ++k) {
        const Core& other = e.cores[k];
        if (!other.irqEnable)
            continue;
        const bool hit = wrapped ? (other.irqa > start || other.irqa < wrappedEnd)
                                 : (other.irqa > start && other.irqa < end);
        if (hit)
            QueueIrq(k);
    }
}

// One chunk of a plain transfer; the interrupt countdown then covers it.
void finishChunk(int core) {
    Engine& e = engine();
    Core& c = e.cores[core];
    const bool write = c.transferIsWrite != 0;
    if (write)
        c.dmaCountdown = static_cast<int32_t>(c.remaining);
    const int32_t countdown = c.dmaCountdown;
    // A write has just loaded the countdown with the remaining words, so long writes move in
    // larger pieces: 2400 left gives 256 + 100 = 356 words. A read arrives here with its countdown
    // at 0 and moves at most 256.
    const uint32_t extra = static_cast<uint32_t>(std::abs(countdown / 24));
    const uint32_t length = std::min<uint64_t>(c.remaining, uint64_t{256} + extra);
    const uint32_t start = c.activeAddress;
    const uint64_t end = uint64_t{start} + length;
    // A piece that ends exactly at the end of sound RAM does not count as wrapped; the address
    // mask below takes it back to 0. One that starts 16 words before the end with length 256
    // splits into first 16 and rest 240.
    const bool wrapped = end > SoundRamWords;
    const uint32_t first = wrapped ? SoundRamWords - start : length;
    const uint32_t rest = length - first;
    if (write) {
        if (!c.dmaBuffer.present())
            c.dmaBuffer = bufferFor(c, nullptr);
        const uint32_t firstEnd = start + first;
        for (uint32_t block = start >> 3; block < (firstEnd + 7) >> 3; ++block)
            e.cache.entries[block & 0x1FFFF].valid = 0;
        bufferRead(c.dmaBuffer, c.progress, e.soundRam + start, first);
        if (rest > 0)
            bufferRead(c.dmaBuffer, c.progress + first, e.soundRam, rest);
        c.progress += length;
    } else {
        bufferWrite(c.readBuffer, c.readProgress, e.soundRam + start, first);
        if (rest > 0)
            bufferWrite(c.readBuffer, c.readProgress + first, e.soundRam, rest);
        c.readProgress += length;
    }
    queueCrossed(start, static_cast<uint32_t>(end), wrapped, rest);
    c.remaining -= length;
    c.tsa = c.activeAddress = static_cast<uint32_t>(end) & AddressMask;
    // Time is charged at 24 cycles a word. A write pays for the piece just copied, while a read
    // pays in advance for the next one, or a last 24 cycles before completion when nothing is
    // left.
    if (write)
        c.dmaCountdown = static_cast<int32_t>(length * 24);
    else
        c.dmaCountdown =
            c.remaining > 0 ? static_cast<int32_t>(std::min(c.remaining, 256u) * 24) : 24;
}

} // namespace

int16_t* ScratchPointer() {
    return scratchArea().words;
}

void RaiseIrq(int core) {
    Engine& e = engine();
    Core& c = e.cores[core];
    // Core 0 uses bit 4 and core 1 bit 8. While the bit is still set the interrupt is pending, and
    // further hits are not delivered again.
    const uint16_t bit = static_cast<uint16_t>(4u << core);
    if (!c.irqEnable || (e.irqInfo & bit))
        return;
    e.irqInfo |= bit;
    DeliverIrq();
}

// A flag, not a count: several crossings before the next countdown runs out become one interrupt.
void QueueIrq(int core) {
    engine().queuedIrq[core] = 1;
}

// The host is told last, so its callback already finds the status bits and tsa in their final
// state.
static void dmaCompleteCore(int core) {
    Core& c = engine().cores[core];
    if (c.dmaMode != 0)
        c.statx |= 0x80;
    c.statx &= ~0x400;
    c.tsa = c.activeAddress;
    DmaDoneToHost(core);
}

void DmaCompleteCore0() {
    dmaCompleteCore(0);
}

void DmaCompleteCore1() {
    dmaCompleteCore(1);
}

void TimeUpdate(uint64_t cycle) {
    Engine& e = engine();
    // The difference is taken in 32 bits, so a cycle up to 14 behind tickClock shows up as a huge
    // value and is ignored: 5 behind gives 0xFFFFFFFB.
    uint32_t d = static_cast<uint32_t>(cycle - e.tickClock);
    if (d > 0xFFFFFFF1u)
        return;
    if (d > maxCatchUp) {
        d = maxCatchUp;
        e.tickClock = cycle - maxCatchUp;
    }
    // tickClock moves by whole samples only, so a remainder shorter than one sample is counted on
    // the next call.
    for (; d >= CyclesPerSample; d -= CyclesPerSample) {
        ++e.tickCounter;
        e.tickClock += CyclesPerSample;
        for (int ci = 0; ci < 2; ++ci) {
            Core& c = e.cores[ci];
            // Key-offs are applied before key-ons and both before mixing, so a voice latched in
            // both is keyed on last and the change is heard in this sample.
            if (c.keyOffLatch) {
                for (int vi = 0; vi < 24; ++vi)
                    if ((c.keyOffLatch >> vi) & 1)
                        KeyOff(c.voices[vi]);
                c.keyOffLatch = 0;
            }
            if (c.keyOnLatch) {
                KeyOn(ci, c.keyOnLatch);
                c.keyOnLatch = 0;
            }
        }
        MixStep();
    }
    // The countdowns follow the host's clock, not the cycle argument. A register access with a
    // later cycle mixes up to it but leaves the transfers alone until the host clock is raised.
    const uint64_t now = EngineCycle();
    for (int ci = 0; ci < 2; ++ci) {
        Core& c = e.cores[ci];
        if (c.dmaCountdown <= 0 || c.lastUpdate == now)
            continue;
        const int32_t amount =
            static_cast<int32_t>(std::min<uint64_t>(c.dmaCountdown, now - c.lastUpdate));
        c.lastUpdate = now;
        c.dmaCountdown -= amount;
        if (!c.autoDmaInProgress)
            c.madr += amount / 2;
        if (c.dmaCountdown > 0)
            continue;
        // Queued interrupts go out before the next piece moves, so a crossing found by finishChunk
        // below waits until a countdown next runs out.
        for (int k = 0; k < 2; ++k) {
            if (e.queuedIrq[k]) {
                e.queuedIrq[k] = 0;
                RaiseIrq(k);
            }
        }
        if (!((c.admas >> ci) & 1) && c.remaining != 0)
            finishChunk(ci);
        // finishChunk sets a fresh positive countdown, so completion is reached only when no piece
        // was left to move. madr then takes the exact end address in place of its running
        // estimate.
        if (c.dmaCountdown <= 0) {
            c.madr = c.tadr;
            dmaComplete(ci);
        }
    }
}

// Nothing is copied at once. A read of 1000 words waits 6144 cycles for its first 256 and moves on
// in pieces of 256, 256 and 232.
void DoDmaRead(int core, uint16_t* buffer, uint32_t size) {
    Core& c = engine().cores[core];
    TimeUpdate(EngineCycle());
    c.activeAddress = c.tsa & AddressMask;
    c.readBuffer = bufferFor(c, buffer);
    c.readProgress = 0;
    c.remaining = size;
    c.transferIsWrite = 0;
    c.lastUpdate = EngineCycle();
    c.dmaCountdown = static_cast<int32_t>(std::min(size, 256u) * 24);
    c.statx = static_cast<uint16_t>((c.statx & ~0x80) | 0x400);
    c.tadr = c.madr + 2 * size;
}

void DoDmaWrite(int core, uint16_t* buffer, uint32_t size) {
    Engine& e = engine();
    Core& c = e.cores[core];
    c.dmaBuffer = buffer != nullptr ? bufferFor(c, buffer) : DmaBuffer{};
    // A size of 0 or 1 copies nothing in this call; the short countdown leaves the completion to
    // TimeUpdate.
    if (size <= 1) {
        c.dmaCountdown = 24;
        c.statx &= ~0x80;
        c.lastUpdate = EngineCycle();
        return;
    }
    if (!((c.admas >> core) & 1)) {
        c.activeAddress = c.tsa & AddressMask;
        TimeUpdate(EngineCycle());
        c.remaining = size;
        c.dmaCountdown = 0;
        c.transferIsWrite = 1;
        c.progress = 0;
        c.statx = static_cast<uint16_t>((c.statx & ~0x80) | 0x400);
        c.lastUpdate = EngineCycle();
        c.tadr = c.madr + 2 * size;
        // A plain write copies its first piece before returning, and TimeUpdate moves the rest.
        finishChunk(core);
        c.statx = static_cast<uint16_t>((c.statx & ~0x80) | 0x400);
        return;
    }
    c.activeAddress = c.tsa & AddressMask;
    TimeUpdate(EngineCycle());
    c.progress = 0;
    c.autoLength = size;
    c.tadr = c.madr + 2 * size;
    if (size >= 256) {
        c.dataLeft = size;
        if (c.inputWriteHalf != 0xFFFF)
            AutoDmaReadBuffer(core);
        c.autoDmaInProgress = 1;
    } else {
        c.dataLeft = 0;
        c.dmaCountdown = static_cast<int32_t>(size * 24);
        c.lastUpdate = EngineCycle();
    }
}

// inputWriteHalf tells which part of the input area may be filled: bit 0x100 picks the half, bit
// 0x80 means its left channel is already done, and 0xFFFF means neither half is free. From 0x100
// with 1024 words left, 256 go to the left and 256 to the right of the second half, and the value
// ends as 0xFFFF. With only 256 left it stays at 0x180, and the next call begins with the right
// channel.
void AutoDmaReadBuffer(int core) {
    Engine& e = engine();
    Core& c = e.cores[core];
    if (c.inputWriteHalf == 0xFFFF)
        return;
    c.admas &= 3;
    const uint32_t s = c.inputWriteHalf & 0x100;
    bool left = !(c.inputWriteHalf & 0x80);
    uint32_t n = std::min(c.dataLeft, 512u);
    if (!left)
        n = std::min(n, 256u);
    if (!c.dmaBuffer.present()) {
        c.dmaBuffer = bufferFor(c, nullptr);
        c.progress = 0;
        c.autoLength = c.dataLeft;
    }
    while (n > 0) {
        int16_t* target = e.soundRam + (left ? 0x2000 : 0x2200) + 0x400 * core + s;
        // Never read past what the host handed over: the rest of a piece
        // is silence.
        const uint32_t available = c.autoLength > c.progress ? c.autoLength - c.progress : 0;
        // For a transfer of 300 words, the left channel gets 256 and the right gets 44 followed by
        // 212 zeros.
        const uint32_t piece = std::min(available, 256u);
        if (piece > 0)
            bufferRead(c.dmaBuffer, c.progress, target, piece);
        std::memset(target + piece, 0, size_t{256 - piece} * 2);
        c.progress += 256;
        c.dataTransferred += 512;
        c.dataLeft = c.dataLeft > 256 ? c.dataLeft - 256 : 0;
        c.inputWriteHalf += 0x80;
        left = !left;
        n = n > 256 ? n - 256 : 0;
    }
    if (!(c.inputWriteHalf & 0x80))
        c.inputWriteHalf = 0xFFFF;
}

// Completion waits until the bytes taken by refills have been paid off at up to 384 a call: 1024
// bytes take three calls of 384, 384 and 256.
static void drainInput(Core& c, int core, uint32_t p) {
    if (c.dataTransferred != 0) {
        const uint32_t a = std::min(c.dataTransferred, 384u);
        c.dataTransferred -= a;
        c.madr += a;
        if (c.dataTransferred == 0 && c.dataLeft == 0)
            dmaComplete(core);
    }
    // Once playback enters one half, the other becomes free to fill. The quarter points 0x80 and
    // 0x180 leave the choice alone but still try a refill.
    if (p == 0x100)
        c.inputWriteHalf = 0;
    else if (p == 0)
        c.inputWriteHalf = 0x100;
    else if (p != 0x80 && p != 0x180)
        return;
    if (c.dataLeft >= 256) {
        AutoDmaReadBuffer(core);
        c.autoDmaInProgress = 1;
        // A tail under 256 words would never pass the test above, so it is dropped to let dataLeft
        // reach 0 and the transfer complete.
        if (c.dataLeft < 256)
            c.dataLeft = 0;
    } else if ((c.admas >> core) & 1) {
        c.admas |= 0xFFFC;
    }
}

void ReadInput(int core, int32_t& left, int32_t& right) {
    Engine& e = engine();
    Core& c = e.cores[core];
    uint32_t p = e.samplePosition;
    for (int k = 0; k < 2; ++k) {
        const Core& other = e.cores[k];
        // Clearing bit 0x200 lets one comparison cover both channels: for core 1 at position 5, an
        // irqa of 0x2405 or 0x2605 matches.
        if (other.irqEnable && (other.irqa & ~0x200u) == 0x2000 + 0x400u * core + p)
            RaiseIrq(k);
    }
    left = e.soundRam[0x2000 + 0x400 * core + p];
    right = e.soundRam[0x2200 + 0x400 * core + p];
    if (core == 0 && (e.playMode & 2))
        left = right = 0;
    // In this mode core 0 uses up its input twice as fast, so the refill points are judged at the
    // doubled position even though its output here is muted.
    if (e.playMode == 2 && core == 0)
        p = (2 * p) & 0x1FF;
    drainInput(c, core, p);
}

void ReadInputHiFi(int core, int32_t& left, int32_t& right) {
    Engine& e = engine();
    Core& c = e.cores[core];
    const uint32_t p = (2u * e.samplePosition) & 0x1FF;
    // Two neighbouring words form one 32-bit sample, low word first, and the signed upper half is
    // returned: 0x1234 then 0xFFFE gives -2.
    auto word = [&](uint32_t base) {
        const uint32_t lo = static_cast<uint16_t>(e.soundRam[base + p]);
        const uint32_t hi = static_cast<uint16_t>(e.soundRam[base + ((p + 1) & 0x1FF)]);
        const uint32_t value = lo | hi << 16;
        return static_cast<int32_t>(static_cast<int16_t>(value >> 16));
    };
    left = word(0x2000 + 0x400 * core);
    right = word(0x2200 + 0x400 * core);
    drainInput(c, core, p);
}

} // namespace OrvexSpu2
