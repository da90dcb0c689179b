// The system calls bound to the runtime object: its guest memory, function
// table, vector registry, guest heap, exit-handler lists, IOP bridge and EE
// scheduler.

#include "runtime/core/kernel_seams.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/syscalls/syscall_host.h"
#include "runtime/syscalls/syscalls.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace veskar2 {
namespace {

class RuntimeSyscallHost final : public SyscallHost {
public:
    explicit RuntimeSyscallHost(PS2Runtime& runtime) : runtime_(runtime) {}

    uint8_t* scratchpad() override { return runtime_.memory().scratchpad(); }
    uint64_t* gsRegister(GsKernelRegister which) override {
        PS2Memory& memory = runtime_.memory();
        if (!memory.rdram())
            return nullptr;
        switch (which) {
        case GsKernelRegister::pmode:
            return &memory.gsPrivRegisters()[gsPmode];
        case GsKernelRegister::smode2:
            return &memory.gsPrivRegisters()[gsSmode2];
        case GsKernelRegister::imr:
            return &memory.gsPrivRegisters()[gsImr];
        }
        return nullptr;
    }
    uint32_t clearTlb() override {
        PS2Memory& memory = runtime_.memory();
        const uint32_t entries = static_cast<uint32_t>(memory.tlb().size());
        for (uint32_t i = 0; i < entries; ++i)
            memory.setTlbEntry(i, 0, 0, 0, 0);
        return entries;
    }
    ElfLoadTarget elfTarget(uint8_t* rdram) override {
        ElfLoadTarget target;
        PS2Memory& memory = runtime_.memory();
        if (!memory.rdram())
            return target;
        target.rdram = rdram;
        target.scratchpad = memory.scratchpad();
        target.translate = [&memory](uint32_t address) { return memory.translate(address); };
        return target;
    }
    bool hasFunction(uint32_t pc) override { return runtime_.hasFunction(pc); }
    void setSyscallVector(uint8_t* rdram, int32_t number, uint32_t address) override {
        runtime_.setSyscallVector(rdram, number, address);
    }
    bool findSyscallVector(int32_t number, uint32_t& address) override {
        return runtime_.findSyscallVector(number, address);
    }
    EeScheduler* scheduler() override { return eeScheduler(runtime_); }
    void addThreadExitHandler(int32_t threadId, uint32_t handler, uint32_t argument) override {
        runtime_.addThreadExitHandler(threadId, handler, argument);
    }
    std::vector<std::pair<uint32_t, uint32_t>> takeThreadExitHandlers(int32_t threadId) override {
        return runtime_.takeThreadExitHandlers(threadId);
    }
    void dropThreadExitHandlers(int32_t threadId) override {
        runtime_.dropThreadExitHandlers(threadId);
    }
    GuestHeap& guestHeap() override { return runtime_.guestHeap(); }
    plexo::iop::IrxLoadResult iopLoadModuleBuffer(uint32_t imageAddress, const uint8_t* arguments,
                                                  uint32_t length) override {
        plexo::iop::IrxLoadResult result;
        runtime_.iopLoadModuleBuffer(result, imageAddress, arguments, length);
        return result;
    }

private:
    PS2Runtime& runtime_;
};

// One binding per runtime object. A binding holds nothing but the runtime's
// address; it is made at the runtime's first kernel call. The TLS blocks and
// boot-mode records need no step here: the arena holds their fixed range from
// the start.
std::mutex bindingLock;
std::unordered_map<PS2Runtime*, std::unique_ptr<RuntimeSyscallHost>>& bindings() {
    static auto* map = new std::unordered_map<PS2Runtime*, std::unique_ptr<RuntimeSyscallHost>>();
    return *map;
}

// Every kernel call resolves its runtime, so each thread remembers the last
// answer; forgetting a runtime makes every remembered answer stale.
std::atomic<uint64_t> bindingGeneration{1};
struct RememberedBinding {
    PS2Runtime* runtime = nullptr;
    SyscallHost* host = nullptr;
    uint64_t generation = 0;
};
thread_local RememberedBinding remembered;

SyscallHost* runtimeHost(PS2Runtime* runtime) {
    const uint64_t generation = bindingGeneration.load(std::memory_order_acquire);
    if (remembered.runtime == runtime && remembered.generation == generation)
        return remembered.host;
    std::lock_guard<std::mutex> guard(bindingLock);
    std::unique_ptr<RuntimeSyscallHost>& host = bindings()[runtime];
    if (!host) {
        host = std::make_unique<RuntimeSyscallHost>(*runtime);
    }
    remembered = {runtime, host.get(), generation};
    return host.get();
}

} // namespace
} // namespace veskar2

namespace ps2_syscalls {

void installSyscallHostResolver() {
    veskar2::setSyscallHostResolver(&veskar2::runtimeHost);
}

void forgetRuntime(PS2Runtime* runtime) {
    std::lock_guard<std::mutex> guard(veskar2::bindingLock);
    veskar2::bindingGeneration.fetch_add(1, std::memory_order_acq_rel);
    veskar2::bindings().erase(runtime);
}

} // namespace ps2_syscalls
