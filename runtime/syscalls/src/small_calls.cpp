// The kernel calls that are neither threads nor interrupts: cache and TLB,
// heap bounds, the OSD configuration, the GS privileged registers, the
// boot-mode records, the memory copy and the address search.

#include "abi/guest_context.h"
#include "internal.h"
#include "platform/log.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/syscall_host.h"
#include "runtime/syscalls/syscalls.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace ps2_syscalls {
namespace {

namespace log = veskar2::log;

using veskar2::GuestMemory;
using veskar2::guestMemoryOf;
using veskar2::GuestSpan;
using veskar2::mapGuestAddress;
using veskar2::setGprS32;
using veskar2::SyscallHost;
using veskar2::syscallHost;

uint32_t arg32(const R5900Context* ctx, unsigned reg) {
    return ctx->gpr[reg].u32[0];
}

// Writes the low 64 bits and clears the upper half of the 128-bit register, so no stale bits from
// an earlier value remain.
void setGpr64(R5900Context* ctx, unsigned reg, uint64_t value) {
    ctx->gpr[reg].u64[0] = value;
    ctx->gpr[reg].u64[1] = 0;
}

// ---- OSD configuration -----------------------------------------------------

struct OsdConfigState {
    // Guards the fields below. While set is false they hold no configuration yet, and
    // ensureOsdConfigLocked fills in the defaults on first use.
    std::mutex lock;
    uint32_t config = 0;
    uint32_t config2 = 0;
    bool set = false;
};

OsdConfigState& osd() {
    static OsdConfigState state;
    return state;
}

// Minutes east of UTC for the host's current local time, daylight saving included: two hours ahead
// is 7200 / 60 = 120. A clock or conversion failure gives 0.
int32_t hostUtcOffsetMinutes() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local))
        return 0;
    long minutes = local.tm_gmtoff / 60;
    // Holds the value in the range of an 11-bit two's complement field, so that masking it in
    // ensureOsdConfigLocked loses nothing.
    if (minutes < -1024)
        minutes = -1024;
    if (minutes > 1023)
        minutes = 1023;
    return static_cast<int32_t>(minutes);
}

// Reads bits 13 to 15 and replaces 3 to 7 by 1, the same substitution sanitizeOsdConfig makes in
// the stored word.
uint32_t osdVersion(uint32_t config) {
    const uint32_t version = (config >> 13) & 7;
    return version > 2 ? 1 : version;
}

uint32_t osdLanguage(uint32_t config) {
    return (config >> 16) & 0x1F;
}

// Replaces field values that are not accepted and leaves the other bits alone. A value of 3 in
// bits 1 and 2 becomes 0, and 5 in bits 13 to 15 becomes 1, so 0xA000 turns into 0x2000.
uint32_t sanitizeOsdConfig(uint32_t config) {
    if (((config >> 1) & 3) == 3)
        config &= ~0x6u;
    if (((config >> 13) & 7) > 2)
        config = (config & ~0xE000u) | (1u << 13);
    // The time-zone field is an 11-bit two's complement value, which is
    // always inside -1024..1023: nothing to clamp once it is read as such.
    return config;
}

// The caller holds state.lock. It does nothing once a configuration exists, so values the guest
// has stored are not overwritten by the defaults.
void ensureOsdConfigLocked(OsdConfigState& state) {
    if (state.set)
        return;
    // The mask keeps a negative offset as 11 bits: -300 becomes 0x6D4, and shifted by 21 and
    // joined with the constant it gives 0xDA812011.
    const uint32_t offset = static_cast<uint32_t>(hostUtcOffsetMinutes()) & 0x7FF;
    // The two upper bytes, 1 and 1, match the version and language that the default config word
    // yields, so both words start out in agreement.
    state.config2 = 0x01010000u;
    state.config = (offset << 21) | 0x12011u;
    state.set = true;
}

// Builds the four-byte form used by the Param2 calls; the caller holds the lock. Version and
// language come from config, not from config2, and byte 1 exposes its upper four bits only.
void osdImageLocked(const OsdConfigState& state, uint8_t image[4]) {
    image[0] = static_cast<uint8_t>(state.config2);
    image[1] = static_cast<uint8_t>((state.config2 >> 8) & 0xF0);
    image[2] = static_cast<uint8_t>(osdVersion(state.config));
    image[3] = static_cast<uint8_t>(osdLanguage(state.config));
}

// ---- Boot-mode records -----------------------------------------------------

constexpr uint32_t bootModeArea = 0x01F30000u;
constexpr uint32_t bootModeAreaBytes = 0x1000u;

// records maps a mode to the guest address of its record, and used is the number of bytes already
// handed out from the area. The lock covers building and lookup.
struct BootModeTable {
    std::mutex lock;
    std::map<uint8_t, uint32_t> records;
    uint32_t used = 0;
    bool built = false;
};

BootModeTable& bootModes() {
    static BootModeTable table;
    return table;
}

// Takes the next free piece of the area, writes the record and returns its guest address. Without
// RDRAM or enough room it returns 0 and uses up nothing.
uint32_t makeBootModeRecord(BootModeTable& table, const GuestMemory& memory, uint8_t mode,
                            uint16_t value, uint8_t countByte, const uint32_t* values,
                            uint32_t valueCount) {
    // One header word plus the values, rounded up to 16 bytes: up to 3 values fit in 16 bytes,
    // while 4 values need 20 and get 32.
    const uint32_t size = (valueCount / 4) * 16 + 16;
    if (!memory.rdram || table.used + size > bootModeAreaBytes)
        return 0;
    const uint32_t address = bootModeArea + table.used;
    table.used += size;
    veskar2::guestZeroFill(memory, address, size);
    // Value in the low half, mode in the third byte, count byte on top: mode 3 with a count byte
    // of 1 gives 0x01030000.
    const uint32_t header = uint32_t{value} | (uint32_t{mode} << 16) | (uint32_t{countByte} << 24);
    veskar2::guestWriteU32Direct(memory, address, header);
    // At least one word follows the header; with no values it is written as 0.
    const uint32_t words = valueCount > 0 ? valueCount : 1;
    for (uint32_t i = 0; i < words; ++i)
        veskar2::guestWriteU32Direct(memory, address + 4 + 4 * i, i < valueCount ? values[i] : 0);
    return address;
}

// The caller holds table.lock. Both the offset and the map are reset first, so a rebuild starts
// again at the beginning of the area.
void buildBootModeTableLocked(BootModeTable& table, const GuestMemory& memory) {
    table.used = 0;
    table.records.clear();
    struct Mode {
        uint8_t mode;
        uint8_t countByte;
    };
    // These records carry no values and take 16 bytes each, so the list order decides the
    // addresses: mode 1 is at 0x01F30000 and mode 5, the fourth, at 0x01F30030.
    static constexpr Mode modes[] = {{1, 0}, {3, 1}, {4, 0}, {5, 1}, {6, 0}, {7, 0}};
    for (const Mode& m : modes)
        table.records[m.mode] =
            makeBootModeRecord(table, memory, m.mode, 0, m.countByte, nullptr, 0);
    table.built = true;
}

// ---- GS privileged registers ------------------------------------------------

// The presenting thread reads these registers while the game thread sets
// them up, so both sides go through atomics.
uint64_t readGsRegister(SyscallHost* host, veskar2::GsKernelRegister which) {
    // Without a host or a backing register a read gives 0, and writeGsRegister drops the value, so
    // the handlers need no check of their own.
    uint64_t* reg = host ? host->gsRegister(which) : nullptr;
    // Relaxed order makes each 64-bit access whole, but promises nothing about the order in which
    // another thread sees changes to different registers.
    return reg ? std::atomic_ref<uint64_t>(*reg).load(std::memory_order_relaxed) : 0;
}

void writeGsRegister(SyscallHost* host, veskar2::GsKernelRegister which, uint64_t value) {
    if (uint64_t* reg = host ? host->gsRegister(which) : nullptr)
        std::atomic_ref<uint64_t>(*reg).store(value, std::memory_order_relaxed);
}

void gsSetCrt(R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t interlaced = arg32(ctx, PS2_A0);
    const uint32_t videoMode = arg32(ctx, PS2_A1);
    const uint32_t frameMode = arg32(ctx, PS2_A2);
    SyscallHost* host = syscallHost(runtime);
    // Bit 0 takes the low bit of interlaced and bit 1 that of frameMode, so 1 and 1 give 3. Higher
    // argument bits are ignored.
    writeGsRegister(host, veskar2::GsKernelRegister::smode2,
                    (frameMode & 1) * 2 + (interlaced & 1));
    const uint64_t pmode = readGsRegister(host, veskar2::GsKernelRegister::pmode);
    // Sets bit 0 only when both low bits are clear, so a choice the guest has already made is left
    // alone.
    if ((pmode & 3) == 0)
        writeGsRegister(host, veskar2::GsKernelRegister::pmode, pmode | 1);
    if (veskar2::sdkCallTraces())
        log::print(log::blocks::out, "PS2 GsSetCrt: interlaced=%d, videoMode=%d, frameMode=%d\n",
                   static_cast<int32_t>(interlaced), static_cast<int32_t>(videoMode),
                   static_cast<int32_t>(frameMode));
    setGprS32(*ctx, PS2_V0, 0);
}

void gsGetImr(R5900Context* ctx, PS2Runtime* runtime) {
    const uint64_t imr = readGsRegister(syscallHost(runtime), veskar2::GsKernelRegister::imr);
    log::print(log::blocks::out, "PS2 GsGetIMR: Returning IMR=0x%llX pc=0x%X ra=0x%X\n",
               static_cast<unsigned long long>(imr), ctx->pc, arg32(ctx, PS2_RA));
    // v0 carries the full 64-bit value and v1 repeats its upper half, shifted down.
    setGpr64(ctx, PS2_V0, imr);
    setGpr64(ctx, PS2_V1, imr >> 32);
}

void gsPutImr(R5900Context* ctx, PS2Runtime* runtime) {
    SyscallHost* host = syscallHost(runtime);
    // Read before the write below, because the guest gets the old mask back, split over v0 and v1
    // as in gsGetImr.
    const uint64_t previous = readGsRegister(host, veskar2::GsKernelRegister::imr);
    const uint64_t value = ctx->gpr[PS2_A0].u64[0];
    log::print(log::blocks::out,
               "PS2 GsPutIMR:  new=0x%llX a0_64=0x%llX a0_32=0x%X a1_32=0x%X pc=0x%X ra=0x%X\n",
               static_cast<unsigned long long>(value), static_cast<unsigned long long>(value),
               arg32(ctx, PS2_A0), arg32(ctx, PS2_A1), ctx->pc, arg32(ctx, PS2_RA));
    writeGsRegister(host, veskar2::GsKernelRegister::imr, value);
    setGpr64(ctx, PS2_V0, previous);
    setGpr64(ctx, PS2_V1, previous >> 32);
}

// Strips the segment bits from kseg0 and kseg1 addresses, so 0x80123456 and 0xA0123456 both become
// 0x00123456. Values outside 0x80000000 to 0xBFFFFFFF are returned unchanged.
uint32_t foldKernelSegment(uint32_t value) {
    return value >= 0x80000000u && value <= 0xBFFFFFFFu ? value & 0x1FFFFFFFu : value;
}

} // namespace

// ---- Cache, TLB, memory size, heap ---------------------------------------------

void FlushCache(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // No cache is touched here; the call just reports success. Several of the handlers below
    // answer in the same way.
    setGprS32(*ctx, PS2_V0, 0);
}
void iFlushCache(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}
void ResetEE(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}
void SetMemoryMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}
void EnableCache(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}
void DisableCache(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}
void InitThread(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Returns 1, unlike the neighbouring calls, which report 0.
    setGprS32(*ctx, PS2_V0, 1);
}
void InitAlarm(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}

void GetMemorySize(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(veskar2::guestRdramBytes));
}

void InitTLB(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    SyscallHost* host = syscallHost(runtime);
    const uint32_t entries = host ? host->clearTlb() : 0;
    ctx->cop0Index = 0;
    // Random starts at the highest entry, so 48 entries give 47. The test for 0 keeps the
    // subtraction from wrapping when there is no host or no entry.
    ctx->cop0Random = entries > 0 ? entries - 1 : 0;
    ctx->cop0EntryLo0 = 0;
    ctx->cop0EntryLo1 = 0;
    ctx->cop0TlbWords[0] = 0;
    ctx->cop0TlbWords[1] = 0;
    ctx->cop0TlbWord = 0;
    setGprS32(*ctx, PS2_V0, 0);
}

void EndOfHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    SyscallHost* host = syscallHost(runtime);
    const uint32_t end = host ? host->guestHeap().end() : veskar2::guestHeapLimit;
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(end));
}

void setupHeapHandler(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // Rounds the heap start up to 16 bytes: 0x100001 becomes 0x100010, and an aligned address
    // stays as it is.
    const uint32_t start = (arg32(ctx, PS2_A0) + 15) & ~15u;
    SyscallHost* host = syscallHost(runtime);
    if (!host) {
        setGprS32(*ctx, PS2_V0, static_cast<int32_t>(start));
        return;
    }
    const uint32_t size = arg32(ctx, PS2_A1);
    // The heap reaches to the limit unless the guest names a size that fits. Sizes 0 and
    // 0xFFFFFFFF select the limit, and so does one that would pass it; the sum is 64-bit so that a
    // large size cannot wrap and look small.
    uint64_t end = veskar2::guestHeapLimit;
    if (size != 0 && size != 0xFFFFFFFFu && uint64_t{start} + size <= veskar2::guestHeapLimit)
        end = uint64_t{start} + size;
    if (end <= start)
        end = veskar2::guestHeapLimit;
    veskar2::GuestHeap& heap = host->guestHeap();
    heap.setup(start, static_cast<uint32_t>(end));
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(heap.start()));
}

// ---- OSD configuration -----------------------------------------------------

void GetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = arg32(ctx, PS2_A0);
    const GuestSpan span = mapGuestAddress(guestMemoryOf(rdram, runtime), address);
    // The address is checked before the configuration is touched, so a failed call does not even
    // create the defaults.
    if (!span.holds(4)) {
        log::print(log::blocks::err,
                   "PS2 GetOsdConfigParam error: Invalid parameter address: 0x%X\n", address);
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    OsdConfigState& state = osd();
    // The word is copied under the lock and stored to guest memory after its release, which keeps
    // the locked section short.
    uint32_t config;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        ensureOsdConfigLocked(state);
        config = state.config;
    }
    veskar2::storeLe32(span.data, config);
    setGprS32(*ctx, PS2_V0, 0);
}

void SetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = arg32(ctx, PS2_A0);
    const GuestSpan span = mapGuestAddress(guestMemoryOf(rdram, runtime), address);
    if (!span.holds(4)) {
        log::print(log::blocks::err,
                   "PS2 SetOsdConfigParam error: Invalid parameter address: 0x%X\n", address);
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    const uint32_t config = sanitizeOsdConfig(veskar2::loadLe32(span.data));
    OsdConfigState& state = osd();
    {
        std::lock_guard<std::mutex> lock(state.lock);
        // Only the upper four bits of this byte are kept, and if its top two bits are both set
        // they are cleared.
        uint32_t byte1 = (state.config2 >> 8) & 0xF0;
        if ((byte1 & 0xC0) == 0xC0)
            byte1 &= ~0xC0u;
        state.config = config;
        // The low byte stays, while version and language are taken from the new config, so the two
        // words keep describing the same settings.
        state.config2 = (state.config2 & 0xFF) | (byte1 << 8) | (osdVersion(config) << 16) |
                        (osdLanguage(config) << 24);
        state.set = true;
    }
    setGprS32(*ctx, PS2_V0, 0);
}

void GetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = arg32(ctx, PS2_A0);
    const uint32_t size = arg32(ctx, PS2_A1);
    OsdConfigState& state = osd();
    uint8_t image[4];
    {
        std::lock_guard<std::mutex> lock(state.lock);
        ensureOsdConfigLocked(state);
        osdImageLocked(state, image);
    }
    const GuestMemory memory = guestMemoryOf(rdram, runtime);
    // At most four bytes are transferred. A size of 0 succeeds without looking at the address.
    const uint32_t count = size < 4 ? size : 4;
    for (uint32_t i = 0; i < count; ++i) {
        // Each byte is mapped on its own, so the buffer may cross a block boundary. If a later
        // byte fails, those before it have already been written.
        const GuestSpan span = mapGuestAddress(memory, address + i);
        if (!span) {
            log::print(log::blocks::err,
                       "PS2 GetOsdConfigParam2 error: Invalid parameter address: 0x%X\n",
                       address + i);
            setGprS32(*ctx, PS2_V0, -1);
            return;
        }
        *span.data = image[i];
    }
    setGprS32(*ctx, PS2_V0, 0);
}

void SetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = arg32(ctx, PS2_A0);
    const uint32_t size = arg32(ctx, PS2_A1);
    OsdConfigState& state = osd();
    uint8_t image[4];
    {
        std::lock_guard<std::mutex> lock(state.lock);
        ensureOsdConfigLocked(state);
        // Starting from the current image lets a short write keep the rest: with a size of 2,
        // bytes 2 and 3 retain their present values.
        osdImageLocked(state, image);
    }
    if (size == 0) {
        setGprS32(*ctx, PS2_V0, 0);
        return;
    }
    const GuestMemory memory = guestMemoryOf(rdram, runtime);
    const uint32_t count = size < 4 ? size : 4;
    for (uint32_t i = 0; i < count; ++i) {
        const GuestSpan span = mapGuestAddress(memory, address + i);
        if (!span) {
            log::print(log::blocks::err,
                       "PS2 SetOsdConfigParam2 error: Invalid parameter address: 0x%X\n",
                       address + i);
            // The guest bytes have gone only into the local image so far, so a failure here leaves
            // the stored configuration unchanged.
            setGprS32(*ctx, PS2_V0, -1);
            return;
        }
        image[i] = *span.data;
    }
    uint32_t flags = image[1];
    uint32_t second = image[0];
    // Bits 4 to 7 of byte 1 move to bits 12 to 15 of the word: 0x30 gives 0x3000. A value of 3 in
    // the top two bits is dropped to 0, and the low four bits are discarded.
    second |= ((flags >> 4) & 1) << 12;
    second |= ((flags >> 5) & 1) << 13;
    if (((flags >> 6) & 3) != 3)
        second |= ((flags >> 6) & 3) << 14;
    second |= uint32_t{image[2] > 2 ? uint8_t{1} : image[2]} << 16;
    second |= uint32_t{image[3]} << 24;

    std::lock_guard<std::mutex> lock(state.lock);
    uint32_t config = state.config;
    // Version and language reach config only if the guest supplied their bytes. A version of 2
    // goes in as 2 << 13 = 0x4000, and the time-zone bits are not touched here.
    if (count >= 3)
        config = (config & ~0xE000u) | (((second >> 16) & 7) << 13);
    if (count >= 4)
        config = (config & ~0x1F0000u) | (((second >> 24) & 0x1F) << 16);
    state.config = sanitizeOsdConfig(config);
    state.config2 = second;
    state.set = true;
    setGprS32(*ctx, PS2_V0, 0);
}

// ---- GS ------------------------------------------------------------------------

void SetGsCrt(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // Both spellings of this call share one implementation, as do the plain and the i-prefixed IMR
    // calls below.
    gsSetCrt(ctx, runtime);
}
void GsSetCrt(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    gsSetCrt(ctx, runtime);
}
void GsGetIMR(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    gsGetImr(ctx, runtime);
}
void iGsGetIMR(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    gsGetImr(ctx, runtime);
}
void GsPutIMR(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    gsPutImr(ctx, runtime);
}
void iGsPutIMR(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    gsPutImr(ctx, runtime);
}

void GsSetVideoMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Only logs the requested mode; neither a GS register nor v0 is written.
    log::print(log::blocks::out, "PS2 GsSetVideoMode: mode=0x%X\n", arg32(ctx, PS2_A0));
}

// ---- Boot modes, copy, search ----------------------------------------------------

void QueryBootMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    BootModeTable& table = bootModes();
    uint32_t address = 0;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        // The records are built at the first query, in guest memory, and later queries return the
        // same addresses.
        if (!table.built)
            buildBootModeTableLocked(table, guestMemoryOf(rdram, runtime));
        // Only the low byte of the argument selects the mode, so 0x105 finds mode 5. A mode
        // without a record, such as 2, returns address 0.
        const auto it = table.records.find(static_cast<uint8_t>(arg32(ctx, PS2_A0)));
        if (it != table.records.end())
            address = it->second;
    }
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(address));
}

void Copy(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t count = arg32(ctx, PS2_A2);
    if (count != 0) {
        const GuestMemory memory = guestMemoryOf(rdram, runtime);
        const GuestSpan destination = mapGuestAddress(memory, arg32(ctx, PS2_A0));
        const GuestSpan source = mapGuestAddress(memory, arg32(ctx, PS2_A1));
        if (destination && source) {
            // Cut at the end of whichever block ends first: a guest count
            // never carries the copy outside RDRAM or the scratchpad.
            uint32_t bytes = count;
            if (bytes > destination.available)
                bytes = destination.available;
            if (bytes > source.available)
                bytes = source.available;
            // memmove and not memcpy, since the guest's source and destination may overlap.
            std::memmove(destination.data, source.data, bytes);
        }
    }
    // The result is 0 in each case, also when an address did not map and nothing was copied.
    setGprS32(*ctx, PS2_V0, 0);
}

void FindAddress(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const GuestMemory memory = guestMemoryOf(rdram, runtime);
    // The end is exclusive and rounded down to a word, while the start below is rounded up:
    // 0x100001 to 0x10000E examines 0x100004 and 0x100008. Because the addresses are 64-bit, a
    // start of 0xFFFFFFFD rounds to 0x100000000 and ends the loop at once instead of wrapping to
    // 0.
    const uint64_t end = arg32(ctx, PS2_A1) & ~3u;
    const uint32_t wanted = arg32(ctx, PS2_A2);
    const uint32_t foldedWanted = foldKernelSegment(wanted);
    uint32_t found = 0;
    // The walk ends where the addresses stop naming memory of their own:
    // past that they only fold back onto words already looked at, and a
    // range of 4 GiB would take 2^30 reads to say "not found".
    for (uint64_t address = (uint64_t{arg32(ctx, PS2_A0)} + 3) & ~uint64_t{3}; address < end;
         address += 4) {
        const GuestSpan span = mapGuestAddress(memory, static_cast<uint32_t>(address));
        if (!span.holdsExactly(4))
            break;
        const uint32_t word = veskar2::loadLe32(span.data);
        // A word also matches when it names the same physical address through another kernel
        // segment: a stored 0x80123456 is found by a search for 0xA0123456.
        if (word == wanted || foldKernelSegment(word) == foldedWanted) {
            found = static_cast<uint32_t>(address);
            break;
        }
    }
    // Returns the address of the first matching word, not its contents, and 0 if there was none.
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(found));
}

void resetSmallCallStateForTest() {
    {
        // The inner scope releases this lock before the table's is taken, so the two are never
        // held together and no lock order arises between them.
        OsdConfigState& state = osd();
        std::lock_guard<std::mutex> lock(state.lock);
        state.config = 0;
        state.config2 = 0;
        state.set = false;
    }
    BootModeTable& table = bootModes();
    std::lock_guard<std::mutex> lock(table.lock);
    table.records.clear();
    table.used = 0;
    // The next query builds the records again from the start of the area.
    table.built = false;
}

} // namespace ps2_syscalls
