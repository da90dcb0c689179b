// The IPU library: sceIpuInit runs the game's own IPU set-up routine when the
// game has one, then puts the IPU into its initial state through ordinary
// register and input-FIFO writes, as guest code would. The DMA control
// routines have nothing to do.

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"

namespace veskar2 {
namespace {

// Loads two matrices, a colour table and zero thresholds into the IPU from fixed guest addresses,
// with a control reset before and after. One sequence does this work and is reached in two ways:
// as the continuation of a guest call when a routine is registered at the set-up address and a
// scheduler exists, or directly from the init handler. The guest reads the outcome in v0, where -1
// means that memory or the core subsystems could not be brought up.
constexpr uint32_t gameIpuSetup = 0x126428;
constexpr uint32_t ipuCommand = 0x10002000;
constexpr uint32_t ipuControl = 0x10002010;
constexpr uint32_t ipuInFifo = 0x10007010;
constexpr uint32_t ipuReset = 0x40000000;

void writeFifoFrom(PS2Runtime* runtime, R5900Context& ctx, uint32_t address) {
    Quad quad;
    PS2Runtime::hostRead128(runtime, runtime->memory().rdram(), &ctx, address, quad.bytes);
    runtime->memory().write128(ipuInFifo, quad);
}

void runIpuInitSequence(PS2Runtime* runtime, R5900Context& ctx) {
    PS2Memory& memory = runtime->memory();
    memory.write32(ipuControl, ipuReset);
    memory.write32(ipuCommand, 0);
    // The data is queued before the commands that use it. Each address supplies 16 bytes, so the
    // first four fill one 64-byte matrix, and 0x172220 sent four times fills the second with
    // identical quarters.
    for (uint32_t address :
         {0x1721E0u, 0x1721F0u, 0x172200u, 0x172210u, 0x172220u, 0x172220u, 0x172220u, 0x172220u})
        writeFifoFrom(runtime, ctx, address);
    memory.write32(ipuCommand, 0x50000000); // intra matrix
    memory.write32(ipuCommand, 0x58000000); // non-intra matrix
    writeFifoFrom(runtime, ctx, 0x172230);
    writeFifoFrom(runtime, ctx, 0x172240);
    memory.write32(ipuCommand, 0x60000000); // colour table
    memory.write32(ipuCommand, 0x90000000); // both alpha thresholds 0
    memory.write32(ipuControl, ipuReset);
    memory.write32(ipuCommand, 0);
    setGprS32(ctx, PS2_V0, 0);
}

} // namespace
} // namespace veskar2

namespace ps2_stubs {
using namespace veskar2;

void sceIpuInit(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (runtime == nullptr)
        return;
    // Memory is set up here only if rdram does not exist yet; 0x2000000 bytes is 32 MiB.
    if (runtime->memory().rdram() == nullptr && !runtime->memory().initialize(0x2000000)) {
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    if (!runtime->syncCoreSubsystems()) {
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    uint8_t* rdram = runtime->memory().rdram();
    EeScheduler* scheduler = eeScheduler(runtime);
    if (runtime->hasFunction(gameIpuSetup) && scheduler != nullptr) {
        scheduler->bindCallerContext(*ctx, rdram);
        GuestInvocation invocation;
        invocation.kind = eeInvocationKind::movieCallback;
        invocation.id = 0;
        invocation.key = 0;
        invocation.context = *ctx;
        // These edits touch the invocation's own copy of the registers, so the caller's argument,
        // stack pointer and return address stay as they were.
        invocation.context.gpr[PS2_A0].s64[0] = 1;
        invocation.context.gpr[PS2_SP].u64[0] = 0;
        invocation.context.gpr[PS2_RA].u64[0] = 0;
        invocation.context.pc = gameIpuSetup;
        // The sequence works on the caller's context, not the finished routine's, so the 0 in v0
        // lands where the caller reads it.
        invocation.continuation = [runtime](const R5900Context&, R5900Context& caller) {
            runIpuInitSequence(runtime, caller);
        };
        scheduler->transferToInvocation(std::move(invocation));
    }
    runIpuInitSequence(runtime, *ctx);
}

void sceIpuRestartDMA(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}
void sceIpuStopDMA(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}
void sceIpuSync(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setGprS32(*ctx, PS2_V0, 0);
}

} // namespace ps2_stubs
