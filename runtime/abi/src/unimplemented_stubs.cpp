/*
 * Defines the table B handlers that have no host implementation, and the report they share. Each
 * call is counted under its routine's name, in counts that all threads share behind one mutex. Up
 * to the limit a call logs the guest registers and throws; past it the call returns -1 to the
 * guest instead, so a routine called in a loop cannot flood the log.
 */
#include "abi/unimplemented_stub.h"

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "platform/log.h"

#include <cstdint>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace veskar2 {

namespace {

struct StubCallCounts {
    std::mutex mutex;
    std::unordered_map<std::string, uint32_t> counts;
};

StubCallCounts& stubCallCounts() {
    static StubCallCounts counts;
    return counts;
}

} // namespace

void reportUnimplementedStub(const char* name, uint8_t* /*rdram*/, R5900Context* ctx,
                             PS2Runtime* /*runtime*/) {
    const std::string routine = name != nullptr ? name : "unknown";

    // The count is copied out under the lock, so logging and throwing happen with the mutex
    // released.
    uint32_t count = 0;
    {
        StubCallCounts& calls = stubCallCounts();
        const std::lock_guard<std::mutex> lock(calls.mutex);
        count = ++calls.counts[routine];
    }

    if (count > unimplementedStubWarningLimit) {
        // Each call holds its own count, so only the call that reaches limit + 1 prints this
        // notice, even when several threads report the same routine.
        if (count == unimplementedStubWarningLimit + 1) {
            log::put(log::blocks::err,
                     "Warning: Further calls to PS2 stub '" + routine + "' are suppressed after " +
                         std::to_string(unimplementedStubWarningLimit) + " warnings\n");
            log::flush(log::Stream::err);
        }
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }

    // One write for both lines, so reports from different threads do not
    // interleave.
    std::ostringstream lines;
    lines << std::hex << "Warning: Unimplemented PS2 stub called. name=" << routine << " PC=0x"
          << ctx->pc << ", RA=0x" << readGprLow32(*ctx, PS2_RA) << ", Stub# guess (from $v0)=0x"
          << readGprLow32(*ctx, PS2_V0) << '\n'
          << "  Args: $a0=0x" << readGprLow32(*ctx, PS2_A0) << ", $a1=0x"
          << readGprLow32(*ctx, PS2_A1) << ", $a2=0x" << readGprLow32(*ctx, PS2_A2) << ", $a3=0x"
          << readGprLow32(*ctx, PS2_A3) << '\n';
    log::put(log::blocks::err, lines.str());
    log::flush(log::Stream::err);
    throw std::runtime_error("Unimplemented PS2 stub called: " + routine);
}

} // namespace veskar2

// The entries of table B that have no host implementation: each reports its
// call under the routine's own name.
#define VX_IMPLEMENTED_ELSEWHERE(name)
#define VX_REPORTING_STUB(name)                                                                    \
    void ps2_stubs::name(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {                 \
        veskar2::reportUnimplementedStub(#name, rdram, ctx, runtime);                              \
    }
// The list sorts its entries between the two macros: the first expands to nothing, the second
// defines a handler that passes its own name as text.
VX_STUB_HANDLERS(VX_IMPLEMENTED_ELSEWHERE, VX_REPORTING_STUB)
