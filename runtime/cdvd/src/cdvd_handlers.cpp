// The EE-side libcdvd routines on the host: reads and lookups go to the disc
// source, a finished read may be paced and may queue the game's CD callback.
// Guest buffers and records are mapped by the guest address rule, and each
// record must lie wholly in its block.

#include "internal.h"

#include "abi/host_handlers.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/guest_address.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/switches.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>
#include <vector>

namespace veskar2 {
namespace {

// An alternate order is tried with raw registers, so this bound turns away a buffer address or a
// large LBN standing where the count should be.
constexpr uint32_t maxAlternateSectors = 0x4000;
constexpr uint32_t unresolvedLineLimit = 32;
constexpr uint32_t alternateLineLimit = 16;
constexpr uint32_t callbackLineLimit = 8;
constexpr uint32_t searchPathLimit = 260;
// Where user memory and the boot program start: a plausible read buffer
// lies at or above it.
constexpr uint32_t lowestPlausibleBuffer = 0x100000;

std::atomic<uint64_t> perfCounters[5];
std::atomic<int> perfCountingOverride{-1};

// Each switch here is read from the environment once, at first use, so a later change to the
// variable has no effect on a running program.
bool callbackSwitch() {
    static const bool on = veskar2::env::on("PLEXO_CD_CALLBACK");
    return on;
}
bool syncBusySwitch() {
    static const bool on = veskar2::env::on("PLEXO_CD_SYNC_BUSY");
    return on;
}
bool keepStreamSwitch() {
    static const bool on = veskar2::env::on("PLEXO_CD_KEEP_STREAM");
    return on;
}
uint64_t readMicrosPerSector() {
    static const uint64_t value = veskar2::env::count("PLEXO_CD_READ_US_PER_SECTOR", 0);
    return value;
}

uint32_t arg(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u32[0];
}

void setV0(R5900Context* ctx, int64_t value) {
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}
void setV0(R5900Context* ctx, int32_t value) {
    setV0(ctx, static_cast<int64_t>(value));
}

// A guest record of `bytes` wholly in its block, or null.
uint8_t* guestRecord(uint8_t* rdram, uint32_t address, uint32_t bytes) {
    uint8_t* host = ps2AddrToHostPtr(rdram, address);
    return host != nullptr && guestBytesToRegionEnd(rdram, address) >= bytes ? host : nullptr;
}

// A read buffer: its host bytes and the part of `wanted` that fits in its
// block.
struct ReadTarget {
    uint8_t* data = nullptr;
    uint32_t bytes = 0;
};
// Clips where guestRecord refuses: a read that runs past its block gets the bytes that fit, and an
// unmapped address gives null with 0 bytes. The wanted size is 64-bit because a guest count times
// the sector size can exceed 32 bits.
ReadTarget readTarget(uint8_t* rdram, uint32_t address, uint64_t wanted) {
    ReadTarget target;
    target.data = ps2AddrToHostPtr(rdram, address);
    if (target.data != nullptr)
        target.bytes = static_cast<uint32_t>(
            std::min<uint64_t>(wanted, guestBytesToRegionEnd(rdram, address)));
    return target;
}

// An alternate argument order names its buffer from a register that may
// hold a count or an LBN; SIF DMA moves whole quadwords into user memory, so
// only such a buffer, holding the whole read in RDRAM, is believed.
bool plausibleAlternateBuffer(uint8_t* rdram, uint32_t address, uint64_t bytes) {
    if ((address & 15) != 0)
        return false;
    const GuestSpan span = mapGuestAddress(GuestMemory{rdram, publishedScratchpad()}, address);
    if (!span.holdsExactly(bytes == 0 ? 1 : bytes))
        return false;
    const auto offset = static_cast<uint64_t>(span.data - rdram);
    // The span may be in the scratchpad, which can lie before rdram on the host, where the
    // unsigned offset would wrap, or beyond its end. The first two tests together limit the answer
    // to RDRAM.
    return span.data >= rdram && offset < guestRdramBytes && offset >= lowestPlausibleBuffer;
}

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b > 0x7E)
            c = '.';
    }
    return out;
}

// The search path, never read past its block.
std::string readSearchPath(uint8_t* rdram, uint32_t address) {
    const uint8_t* host = ps2AddrToHostPtr(rdram, address);
    if (host == nullptr)
        return {};
    const uint32_t room = std::min(searchPathLimit, guestBytesToRegionEnd(rdram, address));
    const void* zero = std::memchr(host, 0, room);
    // With no zero byte in reach, the path is cut at the limit or at the block's end instead of
    // being refused.
    const size_t length = zero ? static_cast<const uint8_t*>(zero) - host : room;
    return std::string(reinterpret_cast<const char*>(host), length);
}

std::string previewBytes(uint8_t* rdram, uint32_t address) {
    const uint8_t* host = ps2AddrToHostPtr(rdram, address);
    const uint32_t room = host == nullptr ? 0 : guestBytesToRegionEnd(rdram, address);
    std::string out;
    char piece[4];
    for (uint32_t i = 0; i < 16; ++i) {
        if (i > 0)
            out.push_back(' ');
        if (i < room) {
            std::snprintf(piece, sizeof piece, "%02x", host[i]);
            out += piece;
        } else {
            out += "??";
        }
    }
    return out;
}

// Numbers 0 to 127 pass, then every 512th: 512, 1024 and so on, so a game that polls for a file
// can't flood the log.
bool budgetAllows(uint32_t number) {
    return number < 128 || number % 512 == 0;
}
bool smallBudgetAllows(uint32_t number) {
    return number < 64 || number % 512 == 0;
}

uint8_t toBcd(uint32_t value) {
    value %= 100;
    return static_cast<uint8_t>((value / 10) << 4 | (value % 10));
}
uint32_t fromBcd(uint8_t value) {
    return 10u * (value >> 4) + (value & 0x0F);
}

// Plain reads and lookups share readPosition with the stream. With the keep-stream switch on, an
// active stream keeps its place and they leave it alone.
bool movePositionAllowed() {
    return !cdKeepStreamApplies();
}

} // namespace

bool cdKeepStreamApplies() {
    return keepStreamSwitch() && cdHostState().stream.active;
}

void cdPerfAdd(uint32_t counter, uint64_t value) {
    const int override = perfCountingOverride.load(std::memory_order_relaxed);
    const bool on = override >= 0 ? override != 0 : memoryPerfLogEnabled();
    if (on)
        perfCounters[counter].fetch_add(value, std::memory_order_relaxed);
}

void setCdPerfCountingForTest(bool on) {
    perfCountingOverride.store(on ? 1 : 0, std::memory_order_relaxed);
    for (auto& counter : perfCounters)
        counter.store(0, std::memory_order_relaxed);
}

void cdPerfCounters(uint64_t out[5]) {
    for (int i = 0; i < 5; ++i)
        out[i] = perfCounters[i].load(std::memory_order_relaxed);
}

CdHostState& cdHostState() {
    static CdHostState state;
    return state;
}

// The published start LBN lives outside CdHostState in an atomic of its own, so it needs its own
// reset.
void resetCdHostStateForTest() {
    cdHostState() = CdHostState{};
    cdPublishStreamStart(0);
}

// Runs after a successful sceCdRead. It counts the read, holds the host thread for the paced time,
// marks the drive busy and queues the callback; each of the last three depends on its own
// environment setting.
void finishCdRead(PS2Runtime* runtime, uint32_t sectors) {
    CdHostState& state = cdHostState();
    cdPerfAdd(cdPerfCdReads, 1);
    cdPerfAdd(cdPerfSectors, sectors);
    const uint64_t micros = readMicrosPerSector();
    if (micros > 0 && sectors > 0) {
        // At 500 microseconds per sector, 16 sectors take 8 ms. The wait yields in a loop, so the
        // calling thread doesn't go on before the time is up.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(micros * sectors);
        while (std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    if (syncBusySwitch())
        state.busy = true;
    if (!callbackSwitch() || runtime == nullptr || state.callbackAddress == 0 ||
        !runtime->hasFunction(state.callbackAddress))
        return;
    EeScheduler* scheduler = eeScheduler(runtime);
    if (scheduler == nullptr)
        return;
    // Guest code reaches its globals through gp, so the callback borrows it from the running
    // thread, or from the main context if no thread is current.
    const R5900Context* caller = scheduler->currentThreadContext();
    if (caller == nullptr)
        caller = &runtime->mainContext();
    GuestInvocation invocation;
    invocation.kind = eeInvocationKind::interrupt;
    R5900Context& ctx = invocation.context;
    ctx.pc = state.callbackAddress;
    ctx.gpr[PS2_A0].s64[0] = 1;
    ctx.gpr[PS2_GP] = caller->gpr[PS2_GP];
    ctx.gpr[PS2_SP].u64[0] = 0;
    ctx.gpr[PS2_RA].u64[0] = 0;
    scheduler->queueInvocation(std::move(invocation));
}

} // namespace veskar2

using namespace veskar2;

namespace ps2_stubs {

// This and the other one-line handlers that set a constant do no work on the host: they give the
// guest a fixed answer and leave the CD state as it was.
void sceCdApplyNCmd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}
void sceCdBreak(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}

void sceCdCallback(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    CdHostState& state = cdHostState();
    const uint32_t previous = state.callbackAddress;
    // The new address is kept whether or not callbacks are switched on, but the old one is handed
    // back only when they are; otherwise the guest sees 0.
    state.callbackAddress = arg(ctx, PS2_A0);
    if ((callbackSwitch() || syncBusySwitch()) && state.callbackLines < callbackLineLimit) {
        ++state.callbackLines;
        log::print(log::blocks::sceCdCallback, "func=0x%x previous=0x%x ra=0x%x\n",
                   state.callbackAddress, previous, arg(ctx, PS2_RA));
    }
    setV0(ctx, callbackSwitch() ? static_cast<int32_t>(previous) : 0);
}

void sceCdChangeThreadPriority(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}
void sceCdDelayThread(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
}
void sceCdDiskReady(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 2);
}
void sceCdGetDiskType(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0x14);
}
void sceCdGetError(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, cdHostState().errorWord);
}
void sceCdGetReadPos(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, static_cast<int32_t>(cdHostState().readPosition));
}

void sceCdGetToc(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const ReadTarget toc = readTarget(rdram, arg(ctx, PS2_A0), 1024);
    if (toc.data != nullptr)
        std::memset(toc.data, 0, toc.bytes);
    setV0(ctx, 1);
}

void sceCdInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    CdHostState& state = cdHostState();
    // The callback address, read position and busy flag survive, but the ring sizes don't, so a
    // game that streams after this has to call sceCdStInit again to set them.
    cdResetStream(state.stream);
    state.errorWord = 0;
    state.initialised = true;
    setV0(ctx, 1);
}

void sceCdInitEeCB(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}

void sceCdIntToPos(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* position = guestRecord(rdram, arg(ctx, PS2_A1), 4);
    if (position == nullptr) {
        setV0(ctx, 0);
        return;
    }
    // Disc time starts 150 frames, or two seconds, before sector 0, at 75 frames a second and 4500
    // a minute. Sector 10000 becomes 10150: 2 minutes with 1150 frames over, which are 15 seconds
    // and 25 frames, stored as 02 15 25.
    const uint32_t n = arg(ctx, PS2_A0) + 150;
    position[0] = toBcd((n / 4500) % 100);
    position[1] = toBcd((n % 4500) / 75);
    position[2] = toBcd(n % 75);
    position[3] = 0;
    setV0(ctx, 1);
}

void sceCdLayerSearchFile(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceCdSearchFile(rdram, ctx, runtime);
}

void sceCdMmode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}
void sceCdNcmdDiskReady(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 2);
}
void sceCdPause(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}

void sceCdPosToInt(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint8_t* position = guestRecord(rdram, arg(ctx, PS2_A0), 4);
    if (position == nullptr) {
        setV0(ctx, -1);
        return;
    }
    // The inverse of sceCdIntToPos: 02 15 25 is 135 seconds and 25 frames, 10150 frames in all,
    // and 10000 once 150 is taken off. Positions before 00 02 00 come out negative; 00 01 74 gives
    // -1, the same value as an unmapped record.
    const int64_t lsn = (int64_t{fromBcd(position[0])} * 60 + fromBcd(position[1])) * 75 +
                        fromBcd(position[2]) - 150;
    setV0(ctx, lsn);
}

void sceCdRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    CdHostState& state = cdHostState();
    const uint32_t a0 = arg(ctx, PS2_A0);
    const uint32_t a1 = arg(ctx, PS2_A1);
    const uint32_t a2 = arg(ctx, PS2_A2);
    if (callbackSwitch()) {
        // The callback takes the caller's gp from the bound thread.
        if (EeScheduler* scheduler = eeScheduler(runtime))
            scheduler->bindCallerContext(*ctx, rdram);
    }
    // In the usual order a0 is the LBN, a1 the sector count and a2 the buffer. The byte count may
    // be clipped to the block, but the position and the counters below still use the full sector
    // count.
    const ReadTarget target = readTarget(rdram, a2, uint64_t{a1} * cdSectorBytes);
    uint32_t lbn = a0;
    uint32_t sectors = a1;
    bool done = target.data != nullptr &&
                (target.bytes == 0 || readCdSectors(a0, a1, target.data, target.bytes, 0));
    // Other orders are tried only if a0 is no known LBN. When it is one, the arguments are taken
    // to be in order and the read itself failed, so guessing could overwrite unrelated memory.
    if (!done && target.data != nullptr && !isKnownLbn(a0)) {
        struct Try {
            uint32_t lbn, sectors, buffer;
            const char* name;
        };
        // With a0/a1/a2 already tried, these are the five remaining orders, named as LBN, count,
        // buffer. The first to pass every test wins. A call with buffer 0x200000, count 4 and then
        // a known LBN fits the first entry.
        const Try tries[] = {
            {a2, a1, a0, "a2/a1/a0"}, {a0, a2, a1, "a0/a2/a1"}, {a1, a0, a2, "a1/a0/a2"},
            {a1, a2, a0, "a1/a2/a0"}, {a2, a0, a1, "a2/a0/a1"},
        };
        for (const Try& t : tries) {
            if (t.sectors > maxAlternateSectors || !isKnownLbn(t.lbn))
                continue;
            const uint64_t bytes = uint64_t{t.sectors} * cdSectorBytes;
            if (!plausibleAlternateBuffer(rdram, t.buffer, bytes))
                continue;
            if (bytes != 0 && !readCdSectors(t.lbn, t.sectors, ps2AddrToHostPtr(rdram, t.buffer),
                                             static_cast<uint32_t>(bytes), 0))
                continue;
            if (state.alternateLines < alternateLineLimit) {
                ++state.alternateLines;
                log::print(log::blocks::sceCdReadOut,
                           "recovered with alternate args %s (pc=0x%x ra=0x%x a0=0x%x a1=0x%x "
                           "a2=0x%x)\n",
                           t.name, ctx->pc, arg(ctx, PS2_RA), a0, a1, a2);
                log::flush(log::Stream::out);
            }
            lbn = t.lbn;
            sectors = t.sectors;
            done = true;
            break;
        }
    }
    if (!done) {
        // The buffer is cleared so that the guest doesn't take old contents for sector data. A
        // failed read leaves the position alone and queues no callback.
        if (target.data != nullptr)
            std::memset(target.data, 0, target.bytes);
        if (state.unresolvedLines < unresolvedLineLimit) {
            ++state.unresolvedLines;
            log::print(log::blocks::sceCdReadErr,
                       "unresolved request pc=0x%x ra=0x%x a0=0x%x a1=0x%x "
                       "a2=0x%x\n",
                       ctx->pc, arg(ctx, PS2_RA), a0, a1, a2);
        }
        setV0(ctx, 0);
        return;
    }
    if (movePositionAllowed())
        state.readPosition = lbn + sectors;
    setV0(ctx, 1);
    finishCdRead(runtime, sectors);
}

void sceCdReadChain(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    CdHostState& state = cdHostState();
    const uint32_t chain = arg(ctx, PS2_A0);
    // Entries are 16 bytes: LBN, count, buffer and a word not read here. The chain ends at an LBN
    // of 0xFFFFFFFF or a count of 0, and after 64 entries it is taken as complete, so a chain with
    // no terminator can't run on.
    for (uint32_t i = 0; i < 64; ++i) {
        const uint8_t* entry = guestRecord(rdram, chain + 16 * i, 16);
        if (entry == nullptr) {
            setV0(ctx, 0);
            return;
        }
        const uint32_t lbn = loadLe32(entry);
        const uint32_t sectors = loadLe32(entry + 4);
        const uint32_t buffer = loadLe32(entry + 8);
        if (lbn == 0xFFFFFFFFu || sectors == 0) {
            setV0(ctx, 1);
            return;
        }
        const ReadTarget target = readTarget(rdram, buffer, uint64_t{sectors} * cdSectorBytes);
        // A failure stops the chain at this entry, with the earlier ones already copied and the
        // position, where it may move, standing after the last good one.
        if (target.data == nullptr || !readCdSectors(lbn, sectors, target.data, target.bytes, 0)) {
            setV0(ctx, 0);
            return;
        }
        if (movePositionAllowed())
            state.readPosition = lbn + sectors;
    }
    setV0(ctx, 1);
}

void sceCdReadClock(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* clock = guestRecord(rdram, arg(ctx, PS2_A0), 8);
    if (clock == nullptr) {
        setV0(ctx, 0);
        return;
    }
    // The record holds the host's local time in BCD. tm_mon counts from 0 and tm_year from 1900,
    // so values of 2 and 124 are stored as 03 and 24.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    clock[0] = 0;
    clock[1] = toBcd(static_cast<uint32_t>(local.tm_sec));
    clock[2] = toBcd(static_cast<uint32_t>(local.tm_min));
    clock[3] = toBcd(static_cast<uint32_t>(local.tm_hour));
    clock[4] = 0;
    clock[5] = toBcd(static_cast<uint32_t>(local.tm_mday));
    clock[6] = toBcd(static_cast<uint32_t>(local.tm_mon + 1));
    clock[7] = toBcd(static_cast<uint32_t>(local.tm_year % 100));
    setV0(ctx, 1);
}

void sceCdReadIOPm(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    CdHostState& state = cdHostState();
    const uint32_t lbn = arg(ctx, PS2_A0);
    const uint32_t sectors = arg(ctx, PS2_A1);
    const uint32_t iopBuffer = arg(ctx, PS2_A2);
    bool ok = runtime != nullptr && sectors >= 1 && sectors <= 1024;
    if (ok) {
        std::vector<uint8_t> bytes(size_t{sectors} * cdSectorBytes, 0);
        // Sectors go by way of a host buffer because IOP memory is written through the runtime,
        // not by pointer. A failure in either half reports 0 and leaves the position unmoved.
        ok = readCdSectors(lbn, sectors, bytes.data(), static_cast<uint32_t>(bytes.size()), 1) &&
             runtime->iopWrite(iopBuffer, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    if (!ok) {
        log::print(log::blocks::sceCdReadIopm, "failed lbn=0x%x sectors=0x%x iopBuffer=0x%x\n", lbn,
                   sectors, iopBuffer);
        setV0(ctx, 0);
        return;
    }
    if (movePositionAllowed())
        state.readPosition = lbn + sectors;
    setV0(ctx, 1);
}

void sceCdSearchFile(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    CdHostState& state = cdHostState();
    const uint32_t recordAddress = arg(ctx, PS2_A0);
    const uint32_t pathAddress = arg(ctx, PS2_A1);
    const std::string path = readSearchPath(rdram, pathAddress);
    const std::string normalized = cdNormalizePath(path);
    const std::string shown = printable(path);

    // The counter sits left of the && so that it advances on each call, traced or not.
    const bool callLogged = budgetAllows(state.searchCalls++) && sdkCallTraces();
    if (callLogged) {
        log::print(log::blocks::sceCdSearchFileOut,
                   "pc=0x%x ra=0x%x file=0x%x pathAddr=0x%x path=\"%s\"\n", ctx->pc,
                   arg(ctx, PS2_RA), recordAddress, pathAddress, shown.c_str());
        log::flush(log::Stream::out);
    }
    if (path.empty()) {
        if (smallBudgetAllows(state.emptyPathEvents++))
            log::print(log::blocks::sceCdSearchFileErr, "empty path at 0x%x preview=%s ra=0x%x\n",
                       pathAddress, previewBytes(rdram, pathAddress).c_str(), arg(ctx, PS2_RA));
        setV0(ctx, 0);
        return;
    }
    if (normalized.empty()) {
        if (smallBudgetAllows(state.emptyNormalizedEvents++))
            log::print(log::blocks::err,
                       "sceCdSearchFile failed: %s (normalized path is empty, root: %s)\n",
                       shown.c_str(), cdLooseRoot().string().c_str());
        setV0(ctx, 0);
        return;
    }
    std::optional<CdFileEntry> entry;
    try {
        // A miss that returns nothing leaves the error word alone in this function; a lookup that
        // throws also sets it to -1. Both end in the branch below.
        entry = resolveCdFile(path);
    } catch (const std::exception&) {
        // A guest string never ends the run: what the host could not look up
        // is a file not found.
        state.errorWord = -1;
    }
    if (!entry) {
        // Repeats are counted against the last failed path only, so two missing files asked for in
        // turn start at 1 each time. The first 16 repeats are printed, then every 512th.
        if (!state.hasLastFailedPath || state.lastFailedPath != path) {
            state.lastFailedPath = path;
            state.hasLastFailedPath = true;
            state.failedRepeat = 1;
        } else {
            ++state.failedRepeat;
        }
        if (state.failedRepeat <= 16 || state.failedRepeat % 512 == 0)
            log::print(log::blocks::err, "sceCdSearchFile failed: %s (root: %s, repeat=%u)\n",
                       shown.c_str(), cdLooseRoot().string().c_str(), state.failedRepeat);
        setV0(ctx, 0);
        return;
    }
    // Checked before the position moves, so a bad record address sets the error word but leaves
    // the read position and stream end as they were.
    uint8_t* record = guestRecord(rdram, recordAddress, 32);
    if (record == nullptr) {
        state.errorWord = -1;
        setV0(ctx, 0);
        return;
    }
    const size_t slash = normalized.rfind('/');
    std::string name =
        cdStripVersion(slash == std::string::npos ? normalized : normalized.substr(slash + 1));
    // The name field starts at byte 8. At most fifteen characters fill bytes 8 to 22, so the
    // cleared byte 23 still ends the string.
    if (name.size() > 15)
        name.resize(15);
    std::memset(record, 0, 32);
    storeLe32(record, entry->firstLbn);
    storeLe32(record + 4, entry->size);
    std::memcpy(record + 8, name.data(), name.size());
    // A lookup counts as a move to the file's first sector and also sets the stream's end, so a
    // stream read that follows stops at this file's last sector. The ring's counters stay as they
    // were.
    if (movePositionAllowed()) {
        state.readPosition = entry->firstLbn;
        state.stream.endLbn = entry->firstLbn + entry->sectors;
    }
    if (callLogged) {
        log::print(log::blocks::sceCdSearchFileOk, "path=\"%s\" lsn=0x%x size=0x%x sectors=0x%x\n",
                   shown.c_str(), entry->firstLbn, entry->size, entry->sectors);
        log::flush(log::Stream::out);
    }
    setV0(ctx, 1);
}

void sceCdStandby(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}
void sceCdStatus(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, cdHostState().initialised ? 6 : 0);
}
void sceCdStop(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}
void sceCdStream(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}

void sceCdSync(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    CdHostState& state = cdHostState();
    // finishCdRead may have set busy. A call with 1 reports it once and clears it, so the next one
    // gets 0; a call with another argument gets 0 and clears it too. The answer must be taken
    // before the flag is cleared.
    setV0(ctx, arg(ctx, PS2_A0) == 1 && state.busy ? 1 : 0);
    state.busy = false;
}

void sceCdSyncS(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
}

void sceCdTrayReq(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // The result word is optional: an unmapped address skips the write and the call still
    // succeeds.
    if (uint8_t* word = guestRecord(rdram, arg(ctx, PS2_A1), 4))
        storeLe32(word, 0);
    setV0(ctx, 1);
}

} // namespace ps2_stubs
