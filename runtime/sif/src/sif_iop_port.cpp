// The default IOP port: the runtime's own IOP bridge.

#include "runtime/sif/sif.h"

#include "runtime/core/ps2_runtime.h"

#include <atomic>

namespace veskar2 {
namespace {

// Stands in while installedPort is null. The methods defined below keep no state of their own:
// they pass their arguments on to the PS2Runtime they are given.
SifIopPort defaultPort;
// Null selects defaultPort. The pointer is borrowed, since nothing here deletes it, so an
// installed port must outlive its last use through sifIopPort.
std::atomic<SifIopPort*> installedPort{nullptr};

} // namespace

bool SifIopPort::rangeValid(PS2Runtime& runtime, uint32_t address, uint32_t length) {
    return runtime.iopRangeValid(address, length);
}
bool SifIopPort::read(PS2Runtime& runtime, uint32_t address, void* buffer, uint32_t length) {
    return runtime.iopRead(address, buffer, length);
}
bool SifIopPort::write(PS2Runtime& runtime, uint32_t address, const void* bytes, uint32_t length) {
    return runtime.iopWrite(address, bytes, length);
}
void SifIopPort::tick(PS2Runtime& runtime, uint8_t* rdram, const plexo::iop::SifDmaNotice& notice) {
    runtime.iopTick(rdram, &notice);
}
uint32_t SifIopPort::alloc(PS2Runtime& runtime, uint32_t size, uint32_t alignment) {
    return runtime.iopAlloc(size, alignment);
}
bool SifIopPort::free(PS2Runtime& runtime, uint32_t address) {
    return runtime.iopFree(address);
}
void SifIopPort::reset(PS2Runtime& runtime) {
    runtime.iopReset();
}
int32_t SifIopPort::moduleIdAt(PS2Runtime& runtime, uint32_t address) {
    return runtime.iopModuleIdAt(address);
}
bool SifIopPort::hasServer(PS2Runtime& runtime, uint32_t sid) {
    return runtime.iopHasServer(sid);
}
int32_t SifIopPort::adviseRpcCall(PS2Runtime& runtime, const plexo::iop::IopRpcAdvice& advice) {
    return runtime.iopAdviseRpcCall(advice);
}
plexo::iop::IopRpcReply SifIopPort::callRpc(PS2Runtime& runtime, uint8_t* rdram, R5900Context* ctx,
                                            plexo::iop::IopRpcRequest& request) {
    // The bridge fills the reply through a reference, so the object has to exist before the call;
    // loadModule below does the same with its result.
    plexo::iop::IopRpcReply reply;
    runtime.iopCallRpc(reply, rdram, ctx, request);
    return reply;
}
plexo::iop::IrxLoadResult SifIopPort::loadModule(PS2Runtime& runtime, const std::string& path,
                                                 const uint8_t* arguments, uint32_t length) {
    plexo::iop::IrxLoadResult result;
    runtime.iopLoadModule(result, path, arguments, length);
    return result;
}
bool SifIopPort::stopModule(PS2Runtime& runtime, int32_t id, int32_t& result) {
    return runtime.iopStopModule(id, result);
}

// Passing null goes back to the default port. The release store pairs with the acquire load in
// sifIopPort, so a thread that sees the new pointer also sees the writes that set the port up.
void setSifIopPort(SifIopPort* port) {
    installedPort.store(port, std::memory_order_release);
}

SifIopPort& sifIopPort() {
    // Loaded once into a local, so the null test and the dereference use the same pointer even if
    // another thread swaps the port in between.
    SifIopPort* port = installedPort.load(std::memory_order_acquire);
    return port ? *port : defaultPort;
}

} // namespace veskar2
