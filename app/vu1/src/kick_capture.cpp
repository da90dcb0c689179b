// The replay engine: one VIF1 send fed again to the calling thread's qnvu
// VU1, with every GIF packet recorded instead of drawn. What it does to VU1
// memory and to the VIF registers must be what the runtime's own VIF1
// processing does, byte for byte, since a replay stands in for it.

#include "veskar2/vu1/kick_capture.h"

#include "qnvu/Qnvu.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace veskar2 {

namespace {

// Copied rather than cast, because command words and vectors sit at byte addresses with no
// alignment promise.
std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

template <typename T> void appendValue(std::vector<T>& v, const T& value) {
    v.push_back(value);
}

// The elements of one source vector; single elements go to all four words.
// Returns the words supplied (V2 and V3 keep the rest of the destination).
int decodeVector(std::uint32_t vl, std::uint32_t vn, bool usn, const std::uint8_t* src,
                 std::uint32_t out[4]) {
    const int n = static_cast<int>(vn) + 1;
    // The usn flag picks zero or sign extension for 8- and 16-bit elements: a halfword of 0xFFFF
    // becomes 65535 with it and 0xFFFFFFFF without. 32-bit elements ignore it.
    switch (vl) {
    case 0:
        for (int i = 0; i < n; ++i)
            out[i] = load32(src + 4 * i);
        break;
    case 1:
        for (int i = 0; i < n; ++i) {
            std::uint16_t h;
            std::memcpy(&h, src + 2 * i, 2);
            out[i] = usn ? std::uint32_t{h}
                         : static_cast<std::uint32_t>(
                               static_cast<std::int32_t>(static_cast<std::int16_t>(h)));
        }
        break;
    case 2:
        for (int i = 0; i < n; ++i)
            out[i] = usn ? std::uint32_t{src[i]}
                         : static_cast<std::uint32_t>(
                               static_cast<std::int32_t>(static_cast<std::int8_t>(src[i])));
        break;
    default: {
        // V4-5: plain 5-bit fields and a 1-bit W, as the runtime's VIF1 does.
        std::uint16_t h;
        // The fields come out unscaled, so 0x8001 decodes to 1, 0, 0, 1. This branch does not look
        // at vn; unpack calls it for vl 3 only when vn is 3 as well.
        std::memcpy(&h, src, 2);
        out[0] = h & 0x1F;
        out[1] = (h >> 5) & 0x1F;
        out[2] = (h >> 10) & 0x1F;
        out[3] = (h >> 15) & 1;
        return 4;
    }
    }
    if (vn == 0) {
        out[1] = out[2] = out[3] = out[0];
        return 4;
    }
    return n;
}

// A null pointer counts as a flag that is not set. The atomic acquire load lets another thread set
// the byte while the replay polls it.
bool byteSet(std::uint8_t* p) {
    return p != nullptr && std::atomic_ref<std::uint8_t>(*p).load(std::memory_order_acquire) != 0;
}

} // namespace

// Bytes one source vector takes in the stream, without padding: V3-8 gives 3. Alignment to a word
// is applied once to the whole transfer, in unpack. V4-5 packs its four fields into 2 bytes.
std::uint32_t unpackVectorBytes(std::uint32_t vl, std::uint32_t vn) {
    switch (vl) {
    case 0:
        return 4 * (vn + 1);
    case 1:
        return 2 * (vn + 1);
    case 2:
        return vn + 1;
    default:
        return vn == 3 ? 2 : 2 * (vn + 1);
    }
}

// The running value h goes in and comes out, so calls can be chained. Whole 8-byte words are mixed
// first, then the tail byte by byte: 12 bytes make one word round and four byte rounds. Splitting
// the input therefore keeps the result only if the earlier pieces are multiples of 8 long. A
// length of zero returns h unchanged.
std::uint64_t vu1Hash64(std::uint64_t h, const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    const std::size_t words = length / 8;
    for (std::size_t i = 0; i < words; ++i) {
        h ^= load64(p + 8 * i);
        h *= 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    for (std::size_t i = words * 8; i < length; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// Empties the recorded packets and their indexes but leaves the counters, the VIF registers and
// pendingImage as they are. Those carry on from one send to the next, or are set through
// loadState.
void KickCapture::clear() {
    kickBytes.clear();
    directBytes.clear();
    kickEntries.clear();
    directEntries.clear();
    kickStarts.clear();
    kickPrograms.clear();
    order.clear();
    kickReplayValues.clear();
    callStarts.clear();
}

// Copies the packet at once, because the program that made it may go on to overwrite the same VU1
// memory.
void KickCapture::collect(const std::uint8_t* packet, std::uint32_t size, std::uint32_t startQuad) {
    const std::uint64_t t0 = timing ? __rdtsc() : 0;
    const auto index = static_cast<std::uint32_t>(kickEntries.size());
    // The entry stores the current end of kickBytes as its offset, so it has to be appended before
    // the bytes are.
    appendValue(kickEntries, KickEntry{kickBytes.size(), size, 0});
    appendValue(order, KickOrder{kKickFromXgkick, {}, index});
    appendValue(kickReplayValues, replayValue);
    kickBytes.insert(kickBytes.end(), packet, packet + size);
    appendValue(kickStarts, startQuad);
    // runProgram raises programsStarted after its program has run, so a kick made inside the first
    // program is tagged 0, one inside the second 1.
    appendValue(kickPrograms, programsStarted);
    const auto at = reinterpret_cast<std::uintptr_t>(packet);
    const auto low = reinterpret_cast<std::uintptr_t>(dataMemory);
    // Counts packets whose pointer is not inside VU1 data memory, which includes the case of no
    // data memory being set. The second counter takes those that would still have fit without
    // wrapping: start quad 1000 with 384 bytes ends exactly at 16384 and counts, with 400 bytes it
    // does not.
    if (dataMemory == nullptr || at < low || at >= low + kVu1MemoryBytes) {
        kicksOutside += 1;
        if (std::uint64_t{startQuad} * 16 + size <= kVu1MemoryBytes)
            kicksOutsideFit += 1;
    }
    if (timing)
        collectTicks += __rdtsc() - t0;
}

// Plain function form of collect for a C-style callback; context must point to a live KickCapture.
void KickCapture::collectSink(void* context, const std::uint8_t* packet, std::uint32_t size,
                              std::uint32_t startQuad) {
    static_cast<KickCapture*>(context)->collect(packet, size, startQuad);
}

// Both memory pointers must be set. The vectors are resized to full memory size, so a state object
// used again does not need a new allocation.
void KickCapture::saveState(Vu1State& state) const {
    state.data.resize(kVu1MemoryBytes);
    state.micro.resize(kVu1MemoryBytes);
    std::memcpy(state.data.data(), dataMemory, kVu1MemoryBytes);
    std::memcpy(state.micro.data(), microMemory, kVu1MemoryBytes);
    for (std::uint32_t n = 0; n < 32; ++n)
        qnvuReadVu1Vf(n, state.vf[n]);
    // Register numbers missing from the list below stay zero, which keeps two saves of the same
    // state comparable.
    std::memset(state.vi, 0, sizeof(state.vi));
    static constexpr std::uint8_t kRegisters[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                  13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 26};
    for (const std::uint8_t n : kRegisters)
        state.vi[n] = qnvuReadVu1Vi(n);
    qnvuReadVu1Acc(state.acc);
    qnvuSnapshotSave(state.snapshot);
    // Takes the leading bytes of this very object. The members at the front of the class are thus
    // a fixed layout shared with loadState: moving them, putting a new one before them or adding a
    // virtual function changes what is saved and restored.
    std::memcpy(state.vif, this, sizeof(state.vif));
    state.pendingImage = pendingImage;
}

// The registers come back through the engine snapshot; the vf, vi and acc copies in the state are
// not read here. The result tells only whether the snapshot loaded: the memories, VIF registers
// and pendingImage are put in place even when it is false.
bool KickCapture::loadState(const Vu1State& state) {
    qnvuSnapshotReset();
    if (state.data.size() >= kVu1MemoryBytes)
        std::memcpy(dataMemory, state.data.data(), kVu1MemoryBytes);
    // Comparing first avoids telling the engine that microcode changed when it did not. A vector
    // shorter than the memory leaves that memory as it is.
    if (state.micro.size() >= kVu1MemoryBytes &&
        std::memcmp(microMemory, state.micro.data(), kVu1MemoryBytes) != 0) {
        std::memcpy(microMemory, state.micro.data(), kVu1MemoryBytes);
        microChanged = 1;
    }
    // The flag may also be left over from an MPG that no program followed, so the engine is told
    // even when the comparison above found no difference.
    if (microChanged) {
        qnvuMicroMemoryChanged(0);
        microReloads += 1;
        microChanged = 0;
    }
    const bool loaded = qnvuSnapshotLoad(state.snapshot);
    std::memcpy(static_cast<void*>(this), state.vif, sizeof(state.vif));
    pendingImage = state.pendingImage;
    // Without this, a send replayed after a cancelled one would end at its first command.
    stopped = 0;
    return loaded;
}

// Two ways to stop: the outside byte, or a step count for a repeatable stopping point. A stepLimit
// of 0 turns the second off. Neither clear nor loadState resets steps, so the limit runs across
// sends.
bool KickCapture::cancelAsked() const {
    return byteSet(cancel) || (stepLimit != 0 && steps >= stepLimit);
}

// Runs one program in slices so that a stop request is noticed between them. With cycleSlice 1000
// and cycleLimit 2500 the slices are 1000, 1000 and 500; a program still running after that is
// cut.
void KickCapture::runProgram(std::uint32_t start, std::uint32_t top, std::uint32_t itop) {
    // Uploads only set the flag, so several MPGs in a row cost one notice to the engine, given
    // before the new code can run.
    if (microChanged) {
        qnvuMicroMemoryChanged(0);
        microChanged = 0;
    }
    qnvuSetFbrst(fbrst);
    qnvuSetVif1Top(top, itop);
    // At least one cycle, so a slice or limit of 0 still makes progress.
    const std::uint32_t budget = std::max<std::uint32_t>(1, std::min(cycleSlice, cycleLimit));
    const std::uint64_t t0 = timing ? __rdtsc() : 0;
    qnvuExecVu1(start, budget);
    steps += 1;
    // Checked before the run state: a request seen here marks the replay stopped even if the
    // program ended within its first slice.
    if (cancelAsked())
        stopped = 1;
    std::uint64_t done = budget;
    while (!stopped) {
        if (!qnvuVu1RunState())
            break;
        // Reaching the limit ends the replay just as a cancel does; programsCut is what tells the
        // two apart.
        if (done >= cycleLimit) {
            programsCut += 1;
            stopped = 1;
            break;
        }
        if (cancelAsked()) {
            stopped = 1;
            break;
        }
        const auto more =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(cycleLimit - done, budget));
        qnvuFinishVu1(more);
        steps += 1;
        done += more;
    }
    programsStarted += 1;
    if (timing)
        programTicks += __rdtsc() - t0;
}

// Writes one UNPACK to data memory and returns the stream bytes it takes. When the source data is
// not all there, nothing is written and cut is set, which makes replaySend end.
KickCapture::UnpackResult KickCapture::unpack(std::uint32_t w, const std::uint8_t* data,
                                              std::uint32_t available) {
    const std::uint32_t vn = (w >> 26) & 3;
    const std::uint32_t vl = (w >> 24) & 3;
    const std::uint32_t num = ((w >> 16) & 0xFF) != 0 ? (w >> 16) & 0xFF : 256;
    const bool usn = (w & 0x4000) != 0;
    const bool masked = (w & (1u << 28)) != 0;
    // Bit 15 makes the address relative to TOPS, and the sum wraps within 1024 quads: an immediate
    // of 0x8010 with tops 0x3F8 lands on quad 8.
    const std::uint32_t address = ((w & 0xFFFF) + ((w & 0x8000) ? tops : 0)) & 0x3FF;
    const std::uint32_t bpv = unpackVectorBytes(vl, vn);
    const std::uint32_t cl = (cycle & 0xFF) != 0 ? cycle & 0xFF : 1;
    const std::uint32_t wl = ((cycle >> 8) & 0xFF) != 0 ? (cycle >> 8) & 0xFF : 1;
    // With cl below wl, some writes have no source vector. For cl 2, wl 4 and num 10, two full
    // groups use 2 each and the last two writes use 2 more, so 6 vectors are read for 10 quads
    // written. V3-8 would then take 18 bytes, rounded up to 20.
    const std::uint32_t sources = cl < wl ? cl * (num / wl) + std::min(cl, num % wl) : num;
    const std::uint32_t consumed = (bpv * sources + 3) & ~3u;
    unpacks += 1;
    if (consumed > available) {
        unpacksIncomplete += 1;
        return {consumed, true};
    }
    std::uint8_t* mem = dataMemory;
    // Shortcuts for plain transfers to consecutive quads. Masks, row addition, skipping, filling
    // and vl 3 need the general loop below.
    if (!masked && mode == 0 && cl == wl && vl != 3) {
        if (vl == 0 && vn == 3) {
            // Split at the end of memory: 100 quads to address 1000 put 24 at the end and 76 at
            // quad 0.
            const std::uint32_t first = std::min(num, 1024 - address);
            std::memcpy(mem + std::size_t{address} * 16, data, std::size_t{first} * 16);
            std::memcpy(mem, data + std::size_t{first} * 16, std::size_t{num - first} * 16);
            return {consumed, false};
        }
        if (vl == 0 && vn != 0) {
            // V2-32 and V3-32: their words as they are, the rest kept.
            for (std::uint32_t i = 0; i < num; ++i)
                std::memcpy(mem + std::size_t{(address + i) & 0x3FF} * 16,
                            data + std::size_t{i} * bpv, bpv);
            return {consumed, false};
        }
        for (std::uint32_t i = 0; i < num; ++i) {
            std::uint32_t v[4];
            const int words = decodeVector(vl, vn, usn, data + std::size_t{i} * bpv, v);
            std::memcpy(mem + std::size_t{(address + i) & 0x3FF} * 16, v,
                        4 * static_cast<std::size_t>(words));
        }
        return {consumed, false};
    }
    const bool v45 = vl == 3 && vn == 3;
    // Points at the live row register, since mode 2 writes back to it and later unpacks must see
    // the result.
    std::uint32_t* rowWords = reinterpret_cast<std::uint32_t*>(row);
    std::uint32_t source = 0;
    for (std::uint32_t j = 0; j < num; ++j) {
        const std::uint32_t c = j % wl;
        const bool skipping = cl >= wl;
        // Skipping leaves gaps: with cl 4 and wl 2, write 5 is the second of the third group and
        // goes to quad 9. Filling writes consecutive quads.
        const std::uint32_t index = skipping ? (j / wl) * cl + c : j;
        const bool hasSource = skipping || (c < cl && source < sources);
        std::uint8_t* quad = mem + std::size_t{(address + index) & 0x3FF} * 16;
        std::uint32_t dest[4];
        // The old quad is needed for words the format does not supply and for mask value 3.
        std::memcpy(dest, quad, 16);
        std::uint32_t value[4] = {dest[0], dest[1], dest[2], dest[3]};
        bool supplies = false;
        if (hasSource) {
            const std::uint8_t* src = data + std::size_t{source++} * bpv;
            // These formats have no decoding here. Unmasked and without row addition their raw
            // bytes are stored; otherwise the old quad stands in as the value, and the source
            // position has still moved on.
            if (vl == 3 && !v45) {
                if (!masked && (mode == 0 || mode == 3)) {
                    std::memcpy(quad, src, std::min<std::uint32_t>(bpv, 16));
                    continue;
                }
            } else {
                std::uint32_t s[4];
                const int words = decodeVector(vl, vn, usn, src, s);
                for (int k = 0; k < words; ++k)
                    value[k] = s[k];
                supplies = true;
            }
        }
        const bool addRow = supplies && !v45 && (mode == 1 || mode == 2);
        // The mask has one byte per write of a group, two bits per word, and the fourth byte
        // serves later writes too. Write 1, word 2 uses bits 12 and 13; write 5 uses the same bits
        // as write 3.
        const std::uint32_t r = std::min<std::uint32_t>(c, 3);
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t m = masked ? (mask >> (8 * r + 2 * k)) & 3 : 0;
            std::uint32_t out;
            if (m == 0) {
                // A filling write takes the row words here, even when the unpack is unmasked.
                if (!hasSource) {
                    out = rowWords[k];
                } else {
                    out = value[k];
                    if (addRow) {
                        out += rowWords[k];
                        // Running sum: a row word of 10 and inputs 1 and 2 store 11, then 13.
                        // Words that the mask takes from elsewhere do not advance it.
                        if (mode == 2)
                            rowWords[k] = out;
                    }
                }
            } else if (m == 1) {
                out = rowWords[k];
            } else if (m == 2) {
                // The column is picked by the write within the group, not by the word, so one
                // write gets the same value in whichever words ask for it.
                out = col[r];
            } else {
                out = dest[k];
            }
            value[k] = out;
        }
        std::memcpy(quad, value, 16);
    }
    return {consumed, false};
}

// Walks the send's VIF codes, keeping registers between calls. False means stopped by a cancel or
// a cycle limit; input that runs out in the middle of a command still returns true.
bool KickCapture::replaySend(const std::uint8_t* bytes, std::uint32_t size) {
    // Marks where this call's packets begin in the shared order list.
    appendValue(callStarts, std::uint64_t{order.size()});
    std::uint32_t p = 0;
    auto recordDirect = [this](const std::uint8_t* head, std::size_t headSize,
                               const std::uint8_t* body, std::size_t bodySize) {
        const auto index = static_cast<std::uint32_t>(directEntries.size());
        appendValue(directEntries, KickEntry{directBytes.size(),
                                             static_cast<std::uint32_t>(headSize + bodySize), 0});
        appendValue(order, KickOrder{kKickFromDirect, {}, index});
        directBytes.insert(directBytes.end(), head, head + headSize);
        directBytes.insert(directBytes.end(), body, body + bodySize);
    };
    while (std::uint64_t{p} + 4 <= size) {
        if (stopped || cancelAsked()) {
            stopped = 1;
            return false;
        }
        // An image begun by an earlier DIRECT, possibly in a previous send, goes on here before
        // any command is read. The data has no tag of its own, so an IMAGE tag is made for it,
        // with EOP only on the last part. With 100 quads pending and 60 present, 60 are recorded
        // without EOP and 40 wait for the next send.
        if (pendingImage > 0) {
            const std::uint32_t whole = (size - p) / 16;
            if (whole == 0)
                break;
            const std::uint32_t n = std::min(pendingImage, whole);
            std::uint8_t tag[16] = {};
            std::uint64_t word = n | (std::uint64_t{2} << 58);
            if (n == pendingImage)
                word |= 0x8000;
            std::memcpy(tag, &word, 8);
            recordDirect(tag, 16, bytes + p, std::size_t{n} * 16);
            p += n * 16;
            pendingImage -= n;
            continue;
        }
        const std::uint32_t w = load32(bytes + p);
        p += 4;
        // The top bit is the interrupt flag and does not change which command it is.
        const std::uint32_t command = (w >> 24) & 0x7F;
        const std::uint32_t imm = w & 0xFFFF;
        const std::uint32_t left = size - p;
        if (command >= 0x60) {
            const UnpackResult r = unpack(w, bytes + p, left);
            if (r.cut)
                break;
            p += r.consumed;
            continue;
        }
        switch (command) {
        // The flush codes have nothing to wait for, since runProgram returns only once its program
        // has ended or the replay has stopped.
        case 0x00:
        case 0x06:
        case 0x07:
        case 0x10:
        case 0x11:
        case 0x13:
            break;
        case 0x01:
            cycle = imm;
            break;
        case 0x02:
            // OFFSET restarts double buffering at the base. BASE below leaves tops alone until the
            // next OFFSET or program start.
            offset = imm & 0x3FF;
            tops = base & 0x3FF;
            dbf = 0;
            break;
        case 0x03:
            base = imm & 0x3FF;
            break;
        case 0x04:
            itops = imm & 0x3FF;
            break;
        case 0x05:
            mode = imm & 3;
            break;
        case 0x14:
        case 0x15:
        case 0x17: {
            // The program must see the buffer just filled, so tops is read before the flip. With
            // base 0x10, offset 0x100 and dbf 0, it gets 0x10 while the next unpacks go to 0x110;
            // the program after that flips back.
            const std::uint32_t top = tops;
            const std::uint32_t itop = itops;
            tops = (dbf ? base : base + offset) & 0x3FF;
            dbf ^= 1;
            if (command == 0x17)
                mscnts += 1;
            else if (command == 0x15)
                mscalfs += 1;
            // MSCNT has no address and passes 0xFFFFFFFF instead; the others count in 8-byte
            // instructions.
            runProgram(command == 0x17 ? 0xFFFFFFFFu : imm * 8, top, itop);
            if (stopped)
                return false;
            break;
        }
        case 0x20:
            if (left < 4)
                return !stopped;
            mask = load32(bytes + p);
            p += 4;
            break;
        case 0x30:
        case 0x31:
            if (left < 16)
                return !stopped;
            std::memcpy(command == 0x30 ? static_cast<void*>(row) : static_cast<void*>(col),
                        bytes + p, 16);
            p += 16;
            break;
        case 0x4A: {
            // The count is in 8-byte instructions, 0 meaning 256, or 2048 bytes. An upload that is
            // not complete in this send writes nothing.
            const std::uint32_t count = (((w >> 16) & 0xFF) != 0 ? (w >> 16) & 0xFF : 256) * 8;
            if (left < count)
                return !stopped;
            std::uint32_t at = (imm * 8) & 0x3FFF;
            std::uint32_t done = 0;
            while (done < count) {
                // Wraps at the end of micro memory: 16 bytes at 0x3FF8 put 8 there and 8 at
                // address 0.
                const std::uint32_t chunk = std::min(count - done, kVu1MemoryBytes - at);
                std::memcpy(microMemory + at, bytes + p + done, chunk);
                done += chunk;
                at = (at + chunk) & (kVu1MemoryBytes - 1);
            }
            p += count;
            mpgCount += 1;
            microChanged = 1;
            break;
        }
        case 0x50:
        case 0x51: {
            const std::uint32_t q = imm != 0 ? imm : 65536;
            const std::uint32_t whole = left / 16;
            const std::uint32_t n = std::min(q, whole);
            if (n > 0) {
                const std::uint8_t* body = bytes + p;
                const std::uint64_t length = std::uint64_t{n} * 16;
                // Recorded as one entry, however many GIF tags it holds.
                recordDirect(nullptr, 0, body, length);
                // Steps from tag to tag only to learn whether the last image runs past this
                // DIRECT. Ten quads opening with an IMAGE tag of NLOOP 50 leave 41 pending. Other
                // formats that overrun are not carried over.
                std::uint64_t m = 0;
                while (m + 16 <= length) {
                    const std::uint64_t tag = load64(body + m);
                    const std::uint64_t nloop = tag & 0x7FFF;
                    const std::uint32_t flg = static_cast<std::uint32_t>(tag >> 58) & 3;
                    const std::uint64_t nreg = (tag >> 60) != 0 ? tag >> 60 : 16;
                    // REGLIST data is 8 bytes per register, padded to a quad: 3 registers by 5
                    // loops is 120 bytes, so 128.
                    const std::uint64_t dataSize = flg == 0   ? nreg * nloop * 16
                                                   : flg == 1 ? (nreg * nloop * 8 + 15) & ~15ull
                                                              : nloop * 16;
                    const std::uint64_t end = m + 16 + dataSize;
                    if (end > length) {
                        if (flg >= 2 && (end - length) / 16 != 0)
                            pendingImage = static_cast<std::uint32_t>((end - length) / 16);
                        break;
                    }
                    m = end;
                }
            }
            p += n * 16;
            // The send ended before the DIRECT did; bytes short of a full quad must not be read as
            // commands.
            if (q > whole)
                return !stopped;
            break;
        }
        default:
            unknownCommands += 1;
            break;
        }
    }
    return !stopped;
}

} // namespace veskar2
