// The scheduler bound to the runtime object that owns it.

#include "runtime/kernel/runtime_kernel.h"
#include "runtime/kernel/present.h"

#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/vif.h"

#include <atomic>

namespace veskar2 {

namespace {

// Bit 13 of the GS's CSR register, FIELD: set while the odd field is shown.
constexpr uint64_t gsCsrField = 0x2000;

// Gives the scheduler what it needs from the runtime without its knowing PS2Runtime's parts: most
// calls are passed straight on. It holds a plain reference, so the runtime must outlive it.
class RuntimeKernelHost final : public EeKernelHost {
public:
    explicit RuntimeKernelHost(PS2Runtime& runtime) : runtime_(runtime) {}

    PS2Runtime* runtime() override { return &runtime_; }
    bool hasFunction(uint32_t pc) override { return runtime_.hasFunction(pc); }
    HostHandler lookupFunction(uint32_t pc) override { return runtime_.lookupFunction(pc); }
    void reportMissingTarget(uint8_t* rdram, R5900Context& ctx, uint32_t target, uint32_t source,
                             int32_t kind, const char* operation) override {
        runtime_.reportMissingTarget(rdram, &ctx, target, source, kind, operation);
    }
    uint32_t nestedGuestCalls() override { return ps2CallStateOf(&runtime_)->depth; }
    // Sets the depth back without running anything of the calls left behind; meant for a depth
    // that nestedGuestCalls gave earlier.
    void unwindGuestCallsTo(uint32_t depth) override { ps2CallStateOf(&runtime_)->depth = depth; }
    uint32_t allocCallbackStack(uint32_t size, uint32_t alignment) override {
        return runtime_.allocCallbackStack(size, alignment);
    }
    void guestFree(uint32_t address) override { runtime_.guestFree(address); }
    uint8_t* scratchpad() override { return runtime_.memory().scratchpad(); }
    void iopAdvanceCycles(uint64_t cycles) override { runtime_.iopAdvanceCycles(cycles); }
    uint64_t iopQuietCycles() override { return runtime_.iopQuietEeCycles(); }
    // Copies the whole register context, so the runtime's main context does not change with the
    // scheduler's afterwards.
    void storeMainContext(const R5900Context& ctx) override { runtime_.mainContext() = ctx; }
    // Writes over the values that run recorded at the start. The game thread's closing log line
    // takes its PC from this record.
    void publishGuestPosition(uint32_t pc, uint32_t ra, uint32_t sp, uint32_t gp) override {
        GuestBootRecord& record = runtime_.bootRecord();
        record.pc = pc;
        record.ra = ra;
        record.sp = sp;
        record.gp = gp;
    }
    void resetTimers() override { runtime_.memory().resetTimers(); }
    uint32_t stepTimers(uint64_t cycles) override { return runtime_.memory().stepTimers(cycles); }
    uint64_t cyclesToNextTimerEvent() override {
        return runtime_.memory().cyclesToNextTimerEvent();
    }
    uint64_t quietTimerCycles() override { return runtime_.memory().quietTimerCycles(); }
    void setClockSettleHook(void (*hook)(void* user), void* user) override {
        runtime_.memory().setClockSettleHook(hook, user);
    }
    void setGsField(bool odd) override {
        uint64_t* registers = runtime_.memory().gsPrivRegisters();
        if (registers == nullptr)
            return;
        // CSR holds other bits that may change at the same time. The atomic OR and AND touch the
        // field bit alone, where a separate load and store could put back old values of the rest.
        std::atomic_ref<uint64_t> csr(registers[gsCsrSlot]);
        if (odd)
            csr.fetch_or(gsCsrField);
        else
            csr.fetch_and(~gsCsrField);
    }
    // A VU1 worker that a loaded machine left behind would otherwise have
    // the frame shown without its VU1 geometry: the wait a flush makes.
    void beforeVblankStart() override { notifyVifObserver(VifEvent::flush); }
    // The order matters. The flip of this vertical blank is counted first, since the hold compares
    // the named flips with that count; then the hook gets the blank; the hold comes last because
    // it can block. A hold before the hook would keep back the very picture it waits for.
    void onVsync(uint64_t vblankCount) override {
        // The GS copies the count into its display record.
        if (uint64_t* registers = runtime_.memory().gsPrivRegisters()) {
            std::atomic_ref<uint64_t>(registers[gsVblankCount])
                .store(vblankCount, std::memory_order_release);
            const auto load = [registers](int slot) {
                return std::atomic_ref<uint64_t>(registers[slot]).load(std::memory_order_acquire);
            };
            countDisplayFlip(vblankCount, load(gsPmode), load(gsDispfb1), load(gsDispfb2));
        }
        const GsHooks* hooks = getGsHooks();
        // The last argument is the count's lowest bit, so it changes between 0 and 1 from one
        // vertical blank to the next.
        if (hooks != nullptr && hooks->onVsync != nullptr)
            hooks->onVsync(hooks->hookUser, vblankCount, static_cast<uint32_t>(vblankCount & 1));
        holdAtNamedFlip(runtime_);
    }

private:
    PS2Runtime& runtime_;
};

// The host is a base, so that it is built before the scheduler that keeps a
// reference to it and outlives it.
struct RuntimeHostHolder {
    explicit RuntimeHostHolder(PS2Runtime& runtime) : host(runtime) {}
    RuntimeKernelHost host;
};

// Bases are built in the order written here and destroyed in reverse. With EeScheduler first, its
// constructor would be given a host that does not exist yet.
class RuntimeEeScheduler final : private RuntimeHostHolder, public EeScheduler {
public:
    explicit RuntimeEeScheduler(PS2Runtime& runtime)
        : RuntimeHostHolder(runtime), EeScheduler(host) {}
};

std::unique_ptr<EeSchedulerBase> makeRuntimeScheduler(PS2Runtime& runtime) {
    return std::make_unique<RuntimeEeScheduler>(runtime);
}

} // namespace

// Only registers the factory; no scheduler is made here. Schedulers built through it are the kind
// that eeScheduler can find.
void installEeKernel() {
    setSchedulerFactory(&makeRuntimeScheduler);
}

// Gives null both when the runtime has no scheduler and when it has one of another type, since
// dynamic_cast of a null pointer is null. gameThreadMain turns that null into an error that ends
// the run.
EeScheduler* eeScheduler(PS2Runtime& runtime) {
    return dynamic_cast<EeScheduler*>(runtime.scheduler());
}

EeScheduler* eeScheduler(PS2Runtime* runtime) {
    return runtime == nullptr ? nullptr : eeScheduler(*runtime);
}

} // namespace veskar2
