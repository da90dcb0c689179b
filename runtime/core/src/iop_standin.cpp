/*
 * Answers IOP requests with refusals so that callers keep running: they get zero, false, -1 or an
 * empty result, and many of the calls share one notice that is logged once per process. GuestScope
 * does real work: it holds the adapter's lock for one guest call and publishes that call's
 * context, RDRAM and token in the adapter until it is destroyed.
 */
#include "runtime/core/iop_standin.h"

#include <cstdio>

namespace veskar2 {
namespace {

void logIopMissing() {
    static std::once_flag logged;
    std::call_once(logged, [] {
        std::fprintf(stderr, "[iop] IOP emulator not built yet: IOP requests are refused\n");
    });
}

} // namespace

PS2IopHostAdapter::GuestScope::GuestScope(PS2IopHostAdapter& adapter, R5900Context* ctx,
                                          uint8_t* rdram)
    : adapter_(adapter) {
    // The lock comes first because the fields below are shared by all scopes on this adapter.
    // Saving the old values lets an inner scope give the outer one its state back.
    adapter_.guestCallLock_.lock();
    savedContext_ = adapter_.context_;
    savedRdram_ = adapter_.rdram_;
    savedToken_ = adapter_.token_;
    uint32_t token = ++adapter_.tokenCounter_;
    // Zero is skipped on wrap: after 0xFFFFFFFF the counter gives 0, and the second increment
    // makes the token 1.
    if (token == 0)
        token = ++adapter_.tokenCounter_;
    token_ = token;
    adapter_.context_ = ctx;
    adapter_.rdram_ = rdram;
    adapter_.token_ = token;
}

PS2IopHostAdapter::GuestScope::~GuestScope() {
    // Restore before unlocking, or the next holder could save this call's pointers as its own
    // outer state.
    adapter_.context_ = savedContext_;
    adapter_.rdram_ = savedRdram_;
    adapter_.token_ = savedToken_;
    adapter_.guestCallLock_.unlock();
}

void IopSystem::reset() {
    logIopMissing();
}

uint32_t IopSystem::allocate(uint32_t, uint32_t, uint32_t) {
    logIopMissing();
    return 0;
}

bool IopSystem::freeMemory(uint32_t) {
    logIopMissing();
    return false;
}

bool IopSystem::readMemory(uint32_t, void*, uint32_t) {
    logIopMissing();
    return false;
}

bool IopSystem::writeMemory(uint32_t, const void*, uint32_t) {
    logIopMissing();
    return false;
}

bool IopSystem::clearMemory(uint32_t, uint32_t) {
    logIopMissing();
    return false;
}

bool IopSystem::isRangeValid(uint32_t address, uint32_t length) const {
    // The sum is taken in 64 bits: in 32 bits, 0xFFFFFFFF plus 2 would wrap to 1 and pass.
    return uint64_t{address} + length <= iopRamBytes;
}

IopRpcResult IopSystem::callRpc(const IopRpcRequest&) {
    logIopMissing();
    return {};
}

int32_t IopSystem::adviseRpcCall(const IopRpcRequest&) {
    return 0;
}

IopModuleResult IopSystem::loadModule(const std::string&, const uint8_t*, uint32_t) {
    logIopMissing();
    return {};
}

IopModuleResult IopSystem::loadModuleBuffer(uint32_t, const uint8_t*, uint32_t) {
    logIopMissing();
    return {};
}

bool IopSystem::stopModule(int32_t, int32_t& result) {
    logIopMissing();
    result = -1;
    return false;
}

void IopSystem::tick(const IopTickRecord*) {}

bool IopSystem::hasServer(uint32_t) const {
    return false;
}

int32_t IopSystem::moduleIdAt(uint32_t) const {
    return -1;
}

void IopSystem::advanceEeCycles(uint64_t) {}

} // namespace veskar2
