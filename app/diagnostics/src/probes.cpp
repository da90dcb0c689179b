// Probes: a counting, logging wrapper in front of up to 16 recompiled guest
// functions, installed in the function table in their place.

#include "diagnostics_internal.h"
#include "veskar2/diagnostics.h"
#include "veskar2/perf_stats.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace veskar2 {
namespace {

constexpr size_t kMaxProbes = 16;

// One probed function. Calls can exceed returns, because a call that leaves elsewhere or is still
// running is not counted as returned.
struct ProbeSlot {
    uint32_t address = 0;
    // The function that stood in the table before; the handler calls it, so it must be set before
    // the handler can run.
    HostHandler replaced = nullptr;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> returns{0};
    uint32_t lastV0 = 0;
};

ProbeSlot slots[kMaxProbes];
// Slots are filled from 0 upwards, and those below this number are in use.
std::atomic<size_t> installed{0};
std::vector<uint32_t> addressList;

} // namespace

// An unset variable gives 12. "20" gives 20, and so does "20abc", since only the leading number
// counts; a number too large for 64 bits gives 0.
uint64_t probeLogLimitFrom(const char* value) {
    if (value == nullptr) {
        return 12;
    }
    // Text that is not a number logs only the powers of two.
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an older error would be taken for
    // one of its own.
    errno = 0;
    const unsigned long long n = std::strtoull(value, &end, 10);
    if (end == value || errno != 0) {
        return 0;
    }
    return n;
}

namespace {

uint64_t logLimit() {
    // Read once, at the first call that needs it; later changes to the environment have no effect.
    static const uint64_t limit = probeLogLimitFrom(veskar2::env::text("PLEXO_PROBE_LOG_FIRST"));
    return limit;
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

uint32_t low(const R5900Context* c, int reg) {
    return static_cast<uint32_t>(c->gpr[reg].u64[0]);
}
uint32_t high(const R5900Context* c, int reg) {
    return static_cast<uint32_t>(c->gpr[reg].u64[0] >> 32);
}

// A handler receives only guest memory, context and runtime, nothing that tells which probe it
// serves. Building one function per slot puts the index into the code itself.
template <size_t I> void probeSlotHandler(uint8_t* rdram, R5900Context* c, PS2Runtime* runtime) {
    ProbeSlot& slot = slots[I];
    // fetch_add returns the old count, so the first call is number 1. The same number goes into
    // the return line and pairs the two.
    const uint64_t n = slot.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    // Taken before the call, as the function may change the register; the test after the call
    // needs the original return address.
    const uint32_t ra = low(c, PS2_RA);
    const bool logCall = shouldLogProbeCall(n);
    if (logCall) {
        log::put(log::blocks::probe,
                 "0x" + hex(slot.address) + " call#" + std::to_string(n) + " frame=" +
                     std::to_string(currentGameFrame()) + " a0=0x" + hex(low(c, PS2_A0)) +
                     " a1=0x" + hex(low(c, PS2_A1)) + " a0hi=0x" + hex(high(c, PS2_A0)) +
                     " a1hi=0x" + hex(high(c, PS2_A1)) + " a2=0x" + hex(low(c, PS2_A2)) + " a3=0x" +
                     hex(low(c, PS2_A3)) + " ra=0x" + hex(ra) + "\n");
        // Flushed before the function runs, so the line is out even if the call never comes back.
        log::flush(log::Stream::out);
    }
    slot.replaced(rdram, c, runtime);
    // A call that leaves elsewhere (a thread switch, an exception) has not
    // returned.
    if (c->pc == ra) {
        slot.returns.fetch_add(1, std::memory_order_relaxed);
        slot.lastV0 = low(c, PS2_V0);
        if (logCall) {
            log::put(log::blocks::probe, "0x" + hex(slot.address) + " ret#" + std::to_string(n) +
                                             " v0=0x" + hex(low(c, PS2_V0)) + " v0hi=0x" +
                                             hex(high(c, PS2_V0)) + "\n");
            log::flush(log::Stream::out);
        }
    }
}

// Builds the table at compile time: entry N is the handler that works on slot N.
template <size_t... I> constexpr auto makeHandlers(std::index_sequence<I...>) {
    return std::array<HostHandler, sizeof...(I)>{&probeSlotHandler<I>...};
}
constexpr auto handlers = makeHandlers(std::make_index_sequence<kMaxProbes>());

// Accepts one to eight hex digits with an optional 0x, so the value always fits 32 bits. A bare
// "0x" is too short to count as a prefix and fails at the x.
bool parseHex(const std::string& piece, uint32_t& out) {
    size_t start = 0;
    if (piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
        start = 2;
    }
    if (start == piece.size() || piece.size() - start > 8) {
        return false;
    }
    uint32_t v = 0;
    for (size_t i = start; i < piece.size(); ++i) {
        const char ch = piece[i];
        uint32_t digit;
        if (ch >= '0' && ch <= '9') {
            digit = static_cast<uint32_t>(ch - '0');
        } else if (ch >= 'a' && ch <= 'f') {
            digit = static_cast<uint32_t>(ch - 'a' + 10);
        } else if (ch >= 'A' && ch <= 'F') {
            digit = static_cast<uint32_t>(ch - 'A' + 10);
        } else {
            return false;
        }
        v = v << 4 | digit;
    }
    out = v;
    return true;
}

} // namespace

// Splits at commas without trimming, so a space or an empty piece between two commas fails. A
// single comma at the end is accepted, and a seventeenth address is refused.
bool parseProbeList(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t comma = text.find(',', at);
        const std::string piece =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        uint32_t address = 0;
        if (!parseHex(piece, address) || addressList.size() >= kMaxProbes) {
            return false;
        }
        addressList.push_back(address);
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return !addressList.empty();
}

bool shouldLogProbeCall(uint64_t call) {
    // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16.
    // With a limit of 12, calls 1 to 12 are logged, then 16, 32, 64 and so on, which keeps busy
    // functions from flooding the log.
    return call <= logLimit() || (call & (call - 1)) == 0;
}

void installProbes(PS2Runtime* runtime) {
    if (runtime == nullptr) {
        return;
    }
    // Continues after the slots already in use, such as those taken by attachProbeForBench.
    size_t next = installed.load();
    for (const uint32_t address : addressList) {
        if (next >= kMaxProbes) {
            break;
        }
        ProbeSlot& slot = slots[next];
        slot.address = address;
        HostHandler original = nullptr;
        if (runtime->hasFunction(address)) {
            original = runtime->lookupFunction(address);
        }
        slot.replaced = original;
        // The slot is complete before the override goes in, as the handler reads it from its first
        // call. On failure next stays put, and the following address reuses the slot.
        if (original != nullptr && runtime->installOverride(address, handlers[next])) {
            log::put(log::blocks::probe, "0x" + hex(address) + " installed\n");
            ++next;
            installed.store(next);
        } else {
            slot.replaced = nullptr;
            log::put(log::blocks::probe,
                     "0x" + hex(address) + " has no recompiled function: not installed\n");
        }
    }
    log::flush(log::Stream::out);
}

void printProbeStats() {
    const size_t n = installed.load();
    for (size_t i = 0; i < n; ++i) {
        const ProbeSlot& slot = slots[i];
        log::put(log::blocks::probe, "0x" + hex(slot.address) +
                                         " total calls=" + std::to_string(slot.calls.load()) +
                                         " returns=" + std::to_string(slot.returns.load()) +
                                         " last_v0=0x" + hex(slot.lastV0) + '\n');
    }
    log::flush(log::Stream::out);
}

// Arrays that are passed need room for every installed probe, at most 16. Either may be null, and
// with both null only the count comes back.
size_t readProbeCounts(uint64_t* calls, uint32_t* addresses) {
    const size_t n = installed.load();
    for (size_t i = 0; i < n; ++i) {
        if (calls != nullptr) {
            calls[i] = slots[i].calls.load(std::memory_order_relaxed);
        }
        if (addresses != nullptr) {
            addresses[i] = slots[i].address;
        }
    }
    return n;
}

// Fills a slot but leaves the function table alone: the caller gets the handler to call directly,
// or null when all 16 slots are taken.
ProbedHandler attachProbeForBench(uint32_t address, ProbedHandler replaced) {
    const size_t next = installed.load();
    if (next >= kMaxProbes) {
        return nullptr;
    }
    slots[next].address = address;
    slots[next].replaced = replaced;
    installed.store(next + 1);
    return handlers[next];
}

// Clears the slots but does not take handlers out of a runtime's function table; a handler left
// there needs a filled slot before it runs again.
void resetProbesForTest() {
    addressList.clear();
    installed.store(0);
    for (ProbeSlot& slot : slots) {
        slot.address = 0;
        slot.replaced = nullptr;
        slot.calls.store(0);
        slot.returns.store(0);
        slot.lastV0 = 0;
    }
}

} // namespace veskar2
