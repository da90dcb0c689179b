// SIF registers, SIF DMA between EE and IOP memory, IOP heap and reset
// stubs, and SIF commands: handlers the game registers on the EE for
// commands that the IOP side sends.

#include "internal.h"
#include "runtime/sif/sif.h"

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/iop_host_adapter.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/guest_address.h"
#include "runtime/syscalls/syscalls.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace veskar2 {
namespace {

// Serves the guest's SIF calls by copying between EE and IOP memory within the call itself, and by
// keeping registers and command handlers in host tables. Data for the IOP goes through a host
// buffer and is written through sifIopPort(); sceSifGetOtherData goes the other way. Commands from
// the IOP side enter at dispatchSifCommand, which looks up the handler that sceSifAddCmdHandler
// stored and queues it on the EE scheduler with a guest copy of the packet. sifLock guards the
// tables and transferIdLock the id counter; neither is held while the port or the scheduler is
// called.
constexpr uint32_t dmaDescriptorBytes = 16;
constexpr uint32_t receiveRecordBytes = 28;
// 32 MiB. getOtherData tests it before allocating, which bounds the host buffer a guest can ask
// for.
constexpr uint32_t transferLimit = 0x2000000;
constexpr int32_t sifDmaCause = 5;

struct SifCommandHandler {
    uint32_t handler = 0;
    uint32_t argument = 0;
};

// A register that was never written has no entry and reads as 0. The two buffer words are only
// stored and handed back; nothing here reads memory through them.
struct SifCommandState {
    std::unordered_map<uint32_t, uint32_t> registers;
    std::unordered_map<uint32_t, uint32_t> softwareRegisters;
    std::unordered_map<uint32_t, SifCommandHandler> handlers;
    uint32_t commandBuffer = 0;
    uint32_t systemCommandBuffer = 0;
};

std::mutex sifLock;
// The function-local static is built on first use, so resetSifState can run during static
// initialisation, whatever the order of the sources. Callers hold sifLock while they use the
// reference.
SifCommandState& sifState() {
    static SifCommandState state;
    return state;
}

// The caller holds sifLock. The handlers go, but the dispatch hook set by sceSifAddCmdHandler
// stays; a later command then finds no entry and dispatchSifCommand returns false.
void clearSifState(SifCommandState& state) {
    state.registers.clear();
    state.softwareRegisters.clear();
    state.handlers.clear();
    state.commandBuffer = 0;
    state.systemCommandBuffer = 0;
    state.registers[4] = 0x20000;
    state.registers[0x80000000u] = 0;
    state.registers[0x80000001u] = 0;
    state.registers[0x80000002u] = 0;
}

// The state holds its reset contents before main.
const bool stateReadyBeforeMain = [] {
    resetSifState();
    return true;
}();

std::mutex transferIdLock;
uint32_t nextTransferId = 1;

// Zero is never handed out, since setDma returns 0 for failure. After 0xFFFFFFFF the counter
// becomes 0, so the next call gives 1 and leaves 2.
uint32_t takeTransferId() {
    std::lock_guard<std::mutex> lock(transferIdLock);
    uint32_t id = nextTransferId;
    if (id == 0) {
        id = 1;
        nextTransferId = 2;
        return id;
    }
    nextTransferId = id + 1;
    return id;
}

std::atomic<uint32_t> oversizeLines{0};
std::atomic<uint32_t> sendCmdLines{0};

// ---- ADPCM check -------------------------------------------------------------

struct AdpcmRange {
    uint32_t low = 1;
    uint32_t high = 0;
};

// The text is two hex numbers with a dash: 1000-2000 covers 0x1000 up to, but not including,
// 0x2000. Without the dash, or without digits after it, high stays 0 and the range is empty.
AdpcmRange readAdpcmRange() {
    AdpcmRange range;
    const char* value = veskar2::env::text("PLEXO_SIF_ADPCM_CHECK");
    if (value == nullptr)
        return range;
    char* end = nullptr;
    const unsigned long low = std::strtoul(value, &end, 16);
    range.low = static_cast<uint32_t>(low);
    range.high = 0;
    if (end != nullptr && *end == '-') {
        char* end2 = nullptr;
        const unsigned long high = std::strtoul(end + 1, &end2, 16);
        if (end2 != end + 1)
            range.high = static_cast<uint32_t>(high);
    }
    return range;
}

std::atomic<uint32_t> adpcmReports{0};

// Only reports; it changes no data and cannot fail the transfer. The test looks at where the first
// byte lands, so a transfer that starts below the range and runs into it is not reported.
void checkAdpcm(uint32_t source, uint32_t destination, const std::vector<uint8_t>& bytes) {
    static const AdpcmRange range = readAdpcmRange();
    const uint32_t masked = destination & 0x1FFFFF;
    if (!(masked >= range.low && masked < range.high))
        return;
    if (adpcmReports.fetch_add(1, std::memory_order_relaxed) >= 400)
        return;
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // Blocks are 16 bytes and aligned to the low end of the range, not to the transfer: low 0x1004
    // and start 0x1008 give 0xC, so the first block checked is at 0x1014.
    const uint32_t first = (range.low - masked) & 0xF;
    uint32_t bad = 0;
    uint32_t firstBad = 0;
    for (uint64_t j = first; j + 16 <= size; j += 16) {
        // A block is bad when the upper half of its first byte is above 4 or its second byte is
        // above 7: 4C 02 passes, 5C 02 does not.
        if ((bytes[j] & 0xF0) > 0x40 || bytes[j + 1] > 7) {
            if (bad == 0)
                firstBad = static_cast<uint32_t>(j);
            ++bad;
        }
    }
    // The number of whole blocks the loop visited: size 0x45 and first 0xC give 0x39 >> 4, which
    // is 3. Without the size test a very short transfer would wrap to a huge count.
    const uint32_t blocks = size >= first ? (size - first) >> 4 : 0;
    std::string line;
    char piece[96];
    std::snprintf(piece, sizeof piece, "src=0x%x dst=0x%x size=0x%x bad_blocks=%u/%u", source,
                  masked, size, bad, blocks);
    line += piece;
    if (bad > 0) {
        std::snprintf(piece, sizeof piece, " first_bad_at=0x%x bytes=", firstBad);
        line += piece;
        for (uint32_t k = 0; k < 16; ++k) {
            std::snprintf(piece, sizeof piece, k == 0 ? "%x" : " %x", bytes[firstBad + k]);
            line += piece;
        }
        line += " last16=";
        if (size >= 16)
            for (uint32_t k = size - 16; k < size; ++k) {
                std::snprintf(piece, sizeof piece, "%x ", bytes[k]);
                line += piece;
            }
    }
    line.push_back('\n');
    log::put(log::blocks::sifAdpcm, line);
}

// Copies guest bytes into a host buffer byte by byte through the address
// rule; false at the first byte that does not map.
bool readGuestBytes(uint8_t* rdram, uint32_t address, uint32_t length, std::vector<uint8_t>& out) {
    out.resize(length);
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t* p = ps2AddrToHostPtr(rdram, address + i);
        if (p == nullptr)
            return false;
        out[i] = *p;
    }
    return true;
}

// Bytes before an unmapped one stay written, so getOtherData checks the whole range first.
bool writeGuestBytesByRule(uint8_t* rdram, uint32_t address, const std::vector<uint8_t>& bytes) {
    for (uint32_t i = 0; i < bytes.size(); ++i) {
        uint8_t* p = ps2AddrToHostPtr(rdram, address + i);
        if (p == nullptr)
            return false;
        *p = bytes[i];
    }
    return true;
}

struct DmaTransfer {
    uint32_t source;
    uint32_t destination;
    uint32_t size;
};

// Works in two passes: the first checks the descriptors, the second copies, so a refusal in the
// first pass leaves IOP memory untouched. Returns a transfer id, or 0 on failure.
int32_t setDma(uint8_t* rdram, PS2Runtime* runtime, uint32_t descriptors, uint32_t count) {
    if (descriptors == 0 || count < 1 || count > 32)
        return 0;
    SifIopPort& port = sifIopPort();
    std::vector<DmaTransfer> transfers;
    for (uint32_t i = 0; i < count; ++i) {
        // Each descriptor is mapped on its own, so the table may cross from one host block to
        // another as long as no single descriptor does.
        const uint8_t* record =
            mapGuestRecord(rdram, descriptors + i * dmaDescriptorBytes, dmaDescriptorBytes);
        if (record == nullptr)
            return 0;
        const DmaTransfer transfer{loadLe32(record), loadLe32(record + 4), loadLe32(record + 8)};
        // Sizes of 0 or with the top bit set are skipped, not refused. If all are skipped, the
        // call still raises the interrupt and returns an id.
        if (static_cast<int32_t>(transfer.size) <= 0)
            continue;
        if (transfer.size > transferLimit || runtime == nullptr ||
            !guestRangeMapped(rdram, transfer.source, transfer.size) ||
            !port.rangeValid(*runtime, transfer.destination, transfer.size))
            return 0;
        transfers.push_back(transfer);
    }
    std::vector<uint8_t> buffer;
    for (const DmaTransfer& t : transfers) {
        // The second field is 0 before the copy and 1 after it; the first is 0 here and 1 in
        // getOtherData.
        port.tick(*runtime, rdram, {0, 0, t.source, t.destination, t.size});
        // The source is checked again because the tick has run since the first pass. A failure
        // here returns 0 with no interrupt and no id, though earlier transfers of the list are
        // already in IOP memory.
        if (!guestRangeMapped(rdram, t.source, t.size) ||
            !readGuestBytes(rdram, t.source, t.size, buffer) ||
            !port.write(*runtime, t.destination, buffer.data(), t.size))
            return 0;
        checkAdpcm(t.source, t.destination, buffer);
        port.tick(*runtime, rdram, {0, 1, t.source, t.destination, t.size});
    }
    // Raised once for the whole list and after the last copy, so that an interrupt handler finds
    // the data in place.
    ps2_syscalls::raiseEeInterrupt(rdram, runtime, sifDmaCause);
    return static_cast<int32_t>(takeTransferId());
}

// Returns 0 for success and -1 for failure. A size of 0 or with the top bit set does nothing and
// counts as success, so the oversize refusal applies to 0x2000001 through 0x7FFFFFFF.
int32_t getOtherData(uint8_t* rdram, PS2Runtime* runtime, uint32_t record, uint32_t source,
                     uint32_t destination, uint32_t size) {
    if (static_cast<int32_t>(size) <= 0)
        return 0;
    if (size > transferLimit) {
        if (oversizeLines.fetch_add(1, std::memory_order_relaxed) < 32)
            log::print(log::blocks::err,
                       "sceSifGetOtherData rejected oversized transfer size=0x%x\n", size);
        return -1;
    }
    if (runtime == nullptr)
        return -1;
    SifIopPort& port = sifIopPort();
    port.tick(*runtime, rdram, {1, 0, source, destination, size});
    std::vector<uint8_t> buffer(size);
    // Both ranges are checked and the IOP bytes read before the first guest byte is written, so a
    // failed read leaves the destination as it was. On failure the closing tick is not sent.
    if (!port.rangeValid(*runtime, source, size) || !guestRangeMapped(rdram, destination, size) ||
        !port.read(*runtime, source, buffer.data(), size) ||
        !writeGuestBytesByRule(rdram, destination, buffer))
        return -1;
    // The record is optional: if it does not map, the copy still counts as done.
    if (uint8_t* p = mapGuestRecord(rdram, record, receiveRecordBytes)) {
        storeLe32(p + 16, source);
        storeLe32(p + 20, destination);
        storeLe32(p + 24, size);
    }
    port.tick(*runtime, rdram, {1, 1, source, destination, size});
    return 0;
}

// The extra data of the stub form of sceSifSendCmd into IOP memory: 1 when
// there is nothing to send or it was written, 0 when it could not be.
int32_t sendExtraToIop(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t source = argWord(ctx, PS2_A3);
    const uint32_t sp = argWord(ctx, PS2_SP);
    uint32_t destination = 0;
    uint32_t size = 0;
    // A stack word that does not map counts as no extra data, so the answer is 1 and not 0.
    if (!readGuestWord(rdram, sp + 16, destination) || !readGuestWord(rdram, sp + 20, size) ||
        size == 0 || source == 0 || destination == 0)
        return 1;
    // The IOP range is checked before a host buffer of the guest's size is
    // made.
    if (runtime == nullptr || !sifIopPort().rangeValid(*runtime, destination, size))
        return 0;
    std::vector<uint8_t> buffer;
    if (!readGuestBytes(rdram, source, size, buffer))
        return 0;
    return sifIopPort().write(*runtime, destination, buffer.data(), size) ? 1 : 0;
}

uint32_t exchange(uint32_t& word, uint32_t value) {
    const uint32_t old = word;
    word = value;
    return old;
}

uint32_t lookup(const std::unordered_map<uint32_t, uint32_t>& map, uint32_t key) {
    const auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

// A new key starts as a zero entry, so the first write to a register without an entry returns 0;
// writing 5 and then 7 returns 0 and then 5.
uint32_t store(std::unordered_map<uint32_t, uint32_t>& map, uint32_t key, uint32_t value) {
    uint32_t& slot = map[key];
    return exchange(slot, value);
}

} // namespace

// On failure value is left as it was, so the callers here set it to 0 first.
bool readGuestWord(uint8_t* rdram, uint32_t address, uint32_t& value) {
    const uint8_t* p = mapGuestRecord(rdram, address, 4);
    if (p == nullptr)
        return false;
    value = loadLe32(p);
    return true;
}

void setSifTransferIdForTest(uint32_t next) {
    std::lock_guard<std::mutex> lock(transferIdLock);
    nextTransferId = next;
}

void resetSifState() {
    std::lock_guard<std::mutex> lock(sifLock);
    clearSifState(sifState());
}

bool sifCommandHandlerFor(uint32_t commandId, uint32_t& handler, uint32_t& argument) {
    std::lock_guard<std::mutex> lock(sifLock);
    const auto it = sifState().handlers.find(commandId);
    if (it == sifState().handlers.end())
        return false;
    handler = it->second.handler;
    argument = it->second.argument;
    return true;
}

} // namespace veskar2

// ---- Handlers -------------------------------------------------------------------

namespace ps2_stubs {

using veskar2::argWord;
using veskar2::setGprS32;

#define VX_SIF_RETURN(name, value)                                                                 \
    void name(uint8_t*, R5900Context* ctx, PS2Runtime*) {                                          \
        setGprS32(*ctx, PS2_V0, value);                                                            \
    }

// setDma finishes its copies before it returns, so none of its transfers can be pending when the
// guest asks, and a constant will do.
VX_SIF_RETURN(sceSifDmaStat, -1)
VX_SIF_RETURN(sceSifExecRequest, 0)
VX_SIF_RETURN(sceSifExitRpc, 0)
VX_SIF_RETURN(sceSifGetNextRequest, 0)
VX_SIF_RETURN(sceSifInitCmd, 0)
VX_SIF_RETURN(sceSifInitIopHeap, 0)
VX_SIF_RETURN(sceSifIsAliveIop, 1)
VX_SIF_RETURN(sceSifLoadFileReset, 0)
VX_SIF_RETURN(sceSifLoadIopHeap, 0)
VX_SIF_RETURN(sceSifRpcLoop, 0)
VX_SIF_RETURN(sceSifSetDChain, 0)
VX_SIF_RETURN(isceSifSetDChain, 0)
VX_SIF_RETURN(sceSifStopDma, 0)
VX_SIF_RETURN(sceSifSyncIop, 1)
VX_SIF_RETURN(sceSifWriteBackDCache, 0)
#undef VX_SIF_RETURN

void sceSifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::sceSifLoadElfPart(rdram, ctx, runtime);
}

void sceSifLoadElf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::sceSifLoadElf(rdram, ctx, runtime);
}

void sceSifLoadModuleBuffer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::sceSifLoadModuleBuffer(rdram, ctx, runtime);
}

void sceSifSendCmd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setGprS32(*ctx, PS2_V0, veskar2::sendExtraToIop(rdram, ctx, runtime));
}

void sceSifAddCmdHandler(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    {
        // Registering an id again replaces its handler and argument. The entry is stored before
        // the hook is set, so the first command to arrive already finds it.
        std::lock_guard<std::mutex> lock(veskar2::sifLock);
        veskar2::sifState().handlers[argWord(ctx, PS2_A0)] = {argWord(ctx, PS2_A1),
                                                              argWord(ctx, PS2_A2)};
    }
    // Before the first handler the IOP side's commands have nowhere to go,
    // so the hand-off is wired here.
    veskar2::setSifCommandDispatch(&dispatchSifCommand);
    setGprS32(*ctx, PS2_V0, 0);
}

void sceSifRemoveCmdHandler(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    {
        // An unknown id is ignored and also answers 0. An invocation already queued carries its
        // own copy of the handler address, so erasing the entry does not change it.
        std::lock_guard<std::mutex> lock(veskar2::sifLock);
        veskar2::sifState().handlers.erase(argWord(ctx, PS2_A0));
    }
    setGprS32(*ctx, PS2_V0, 0);
}

void sceSifAllocIopHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address =
        runtime ? veskar2::sifIopPort().alloc(*runtime, argWord(ctx, PS2_A0), 64) : 0;
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(address));
}

void sceSifAllocSysMemory(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // The size is in A1 here, not in A0 as for sceSifAllocIopHeap.
    const uint32_t address =
        runtime ? veskar2::sifIopPort().alloc(*runtime, argWord(ctx, PS2_A1), 64) : 0;
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(address));
}

void sceSifFreeIopHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const bool freed = runtime && veskar2::sifIopPort().free(*runtime, argWord(ctx, PS2_A0));
    setGprS32(*ctx, PS2_V0, freed ? 0 : -1);
}

void sceSifFreeSysMemory(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceSifFreeIopHeap(rdram, ctx, runtime);
}

void sceSifExitCmd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    veskar2::resetSifState();
    setGprS32(*ctx, PS2_V0, 0);
}

void sceSifGetDataTable(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(veskar2::sifLock);
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(veskar2::sifState().commandBuffer));
}

void sceSifGetIopAddr(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(argWord(ctx, PS2_A0)));
}

void sceSifSetIopAddr(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(argWord(ctx, PS2_A1)));
}

void sceSifGetReg(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(veskar2::sifLock);
    setGprS32(
        *ctx, PS2_V0,
        static_cast<int32_t>(veskar2::lookup(veskar2::sifState().registers, argWord(ctx, PS2_A0))));
}

void sceSifGetSreg(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(veskar2::sifLock);
    setGprS32(*ctx, PS2_V0,
              static_cast<int32_t>(
                  veskar2::lookup(veskar2::sifState().softwareRegisters, argWord(ctx, PS2_A0))));
}

void sceSifSetReg(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(veskar2::sifLock);
    setGprS32(*ctx, PS2_V0,
              static_cast<int32_t>(veskar2::store(veskar2::sifState().registers,
                                                  argWord(ctx, PS2_A0), argWord(ctx, PS2_A1))));
}

void sceSifSetSreg(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(veskar2::sifLock);
    setGprS32(*ctx, PS2_V0,
              static_cast<int32_t>(veskar2::store(veskar2::sifState().softwareRegisters,
                                                  argWord(ctx, PS2_A0), argWord(ctx, PS2_A1))));
}

void sceSifSetCmdBuffer(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(veskar2::sifLock);
    setGprS32(*ctx, PS2_V0,
              static_cast<int32_t>(
                  veskar2::exchange(veskar2::sifState().commandBuffer, argWord(ctx, PS2_A0))));
}

void sceSifSetSysCmdBuffer(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(veskar2::sifLock);
    setGprS32(*ctx, PS2_V0,
              static_cast<int32_t>(veskar2::exchange(veskar2::sifState().systemCommandBuffer,
                                                     argWord(ctx, PS2_A0))));
}

void sceSifRebootIop(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (runtime)
        veskar2::sifIopPort().reset(*runtime);
    setGprS32(*ctx, PS2_V0, 1);
}

void sceSifResetIop(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceSifRebootIop(rdram, ctx, runtime);
}

void sceSifSearchModuleByAddress(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const int32_t id =
        runtime ? veskar2::sifIopPort().moduleIdAt(*runtime, argWord(ctx, PS2_A0)) : 0;
    // Ids of 0 and below, including the 0 used without a runtime, become -202.
    setGprS32(*ctx, PS2_V0, id > 0 ? id : -202);
}

void sceSifSetDma(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setGprS32(*ctx, PS2_V0,
              veskar2::setDma(rdram, runtime, argWord(ctx, PS2_A0), argWord(ctx, PS2_A1)));
}

void isceSifSetDma(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceSifSetDma(rdram, ctx, runtime);
}

void sceSifGetOtherData(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setGprS32(*ctx, PS2_V0,
              veskar2::getOtherData(rdram, runtime, argWord(ctx, PS2_A0), argWord(ctx, PS2_A1),
                                    argWord(ctx, PS2_A2), argWord(ctx, PS2_A3)));
}

bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const void* packet,
                        uint64_t length) {
    // Lengths from 16 to 112 are accepted, both included, so the narrowing to 32 bits further down
    // loses nothing.
    if (rdram == nullptr || runtime == nullptr || packet == nullptr || length < 16 || length > 112)
        return false;
    // The entry is copied so that the lock can be released before the runtime and scheduler are
    // called; adding or removing a handler meanwhile does not alter this invocation.
    veskar2::SifCommandHandler entry;
    {
        std::lock_guard<std::mutex> lock(veskar2::sifLock);
        const auto it = veskar2::sifState().handlers.find(commandId);
        if (it == veskar2::sifState().handlers.end() || it->second.handler == 0)
            return false;
        entry = it->second;
    }
    if (!runtime->hasFunction(entry.handler))
        return false;
    veskar2::EeScheduler* scheduler = veskar2::eeScheduler(runtime);
    if (scheduler == nullptr)
        return false;
    const uint32_t size = static_cast<uint32_t>(length);
    // The checks that need no cleanup come first; after this allocation an early return must free
    // the block.
    const uint32_t block = runtime->guestArenaAlloc(size, 16);
    if (block == 0)
        return false;
    uint8_t* first = veskar2::ps2AddrToHostPtr(rdram, block);
    uint8_t* last = veskar2::ps2AddrToHostPtr(rdram, block + size - 1);
    // memcpy needs one unbroken host span: for size 16 the last byte must lie exactly 15 past the
    // first, which fails if the block is split between two mappings.
    if (first == nullptr || last == nullptr || last - first != static_cast<ptrdiff_t>(size - 1)) {
        runtime->guestFree(block);
        return false;
    }
    std::memcpy(first, packet, size);
    veskar2::GuestInvocation invocation;
    invocation.kind = veskar2::eeInvocationKind::sifCommand;
    invocation.key = commandId;
    invocation.context = runtime->mainContext();
    R5900Context& c = invocation.context;
    c.pc = entry.handler;
    // 32-bit values are sign-extended into the 64-bit register: 0x80001000 becomes
    // 0xFFFFFFFF80001000.
    c.gpr[PS2_A0].u64[0] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(block)));
    c.gpr[PS2_A1].u64[0] =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry.argument)));
    c.gpr[PS2_A2].u64[0] = 0;
    c.gpr[PS2_A3].u64[0] = 0;
    c.gpr[PS2_SP].u64[0] = 0;
    c.gpr[PS2_RA].u64[0] = 0;
    // The guest handler reads the packet from the block after this function has returned, so the
    // block is freed in the continuation and not here. The runtime is captured as a plain pointer
    // and must outlive the queued call.
    invocation.continuation = [runtime, block](const R5900Context&, R5900Context&) {
        runtime->guestFree(block);
    };
    scheduler->queueInvocation(std::move(invocation));
    return true;
}

} // namespace ps2_stubs

// ---- System-call form of sceSifSendCmd ----------------------------------------

namespace ps2_syscalls {

namespace log = veskar2::log;

using veskar2::argWord;

// The IOP's SendCmd takes the extra data's destination as an IOP address:
// it goes into IOP memory, as the stub form sends it.
void sceSifSendCmd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t sp = argWord(ctx, PS2_SP);
    uint32_t destination = 0;
    // Needed only for the log line, where it shows as 0 if the word does not map; sendExtraToIop
    // reads the word again for itself.
    veskar2::readGuestWord(rdram, sp + 16, destination);
    if (veskar2::sendCmdLines.fetch_add(1, std::memory_order_relaxed) < 5) {
        log::print(log::blocks::sceSifSendCmd, "cid=0x%x packet=0x%x psize=0x%x extra=0x%x\n",
                   argWord(ctx, PS2_A0), argWord(ctx, PS2_A1), argWord(ctx, PS2_A2), destination);
    }
    veskar2::setGprS32(*ctx, PS2_V0, veskar2::sendExtraToIop(rdram, ctx, runtime));
}

} // namespace ps2_syscalls
