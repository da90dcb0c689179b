/*
 * Owns the emulated machine's parts and ties them together. The constructor builds the IOP and the
 * scheduler, initialize sets up guest memory, wires the GS, GIF and VU1 to it and opens window and
 * audio, and loadELF places the boot image and heap and resets the IOP. IOP requests that touch
 * its memory or modules first settle the cycles the scheduler held back, and those that run
 * modules also open a GuestScope. Call initialize before loadELF, because the loader is given
 * memory_'s buffers. A stop request sets both callState_.stop and the scheduler's own flag.
 */
#include "runtime/core/ps2_runtime.h"

#include "runtime/core/elf_image.h"
#include "runtime/core/game_overrides.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/core/sdk_traces.h"

#include "media/media.h"
#include "platform/log.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace veskar2 {
namespace {

// Shared by the whole process and not cleared by an IOP reset, so a reader that wants the cycles
// of one period must compare two readings.
std::atomic<uint64_t> iopCycleTotal{0};
// 0 means that no aspect was set; initialize then falls back to a width of 640.
std::atomic<float> displayAspect{0.0f};

constexpr uint32_t gsLocalMemoryBytes = 0x400000;
constexpr uint32_t vu1MemoryBytes = 0x4000;
// Handed to each VU1 run, so a start and each later continue get the full 16,777,216 cycles.
constexpr uint32_t vu1CycleBudget = 0x1000000;

} // namespace

void setPresentAspect(float aspect) {
    // NaN also ends up as 0, since a comparison with NaN is false.
    displayAspect.store(aspect > 0.0f ? aspect : 0.0f);
}
float presentAspect() {
    return displayAspect.load();
}

uint64_t eeCyclesGivenToIop() {
    return iopCycleTotal.load(std::memory_order_relaxed);
}

} // namespace veskar2

using namespace veskar2;

PS2Runtime::PS2Runtime() {
    // Members up to the main context are built by their initialisers, in
    // declaration order; what follows needs the runtime itself.
    iopAdapter_ = std::make_unique<PS2IopHostAdapter>(this);
    // Takes a reference to the adapter, so the adapter is made first and outlives it in the
    // destructor.
    iop_ = std::make_unique<plexo::iop::IopSystem>(*iopAdapter_);
    scheduler_ = makeScheduler(*this);
    loopClock_ = scheduler_->loopClock();
    // ps2LoopClockOf works from the runtime's address alone, so the pointer must stay at the very
    // start of the object and callState_ must directly follow it. A member moved in front of
    // either makes construction throw here instead of letting callers read the wrong word.
    if (ps2LoopClockOf(this) != loopClock_)
        throw std::logic_error("the loop clock pointer is not at the runtime's address");
    callState_.dense = functionTable_->dense();
    if (ps2CallStateOf(this) != &callState_)
        throw std::logic_error("the call state is not right after the loop clock pointer");

    mainContext_ = R5900Context();
    // Register 0 is constant on the hardware: the integer one reads as zero and vf0 as (0, 0, 0,
    // 1).
    mainContext_.gpr[0] = Ps2Reg128{};
    mainContext_.vf[0] = Ps2Reg128{};
    mainContext_.vf[0].f[3] = 1.0f;
    mainContext_.vuQ = 1.0f;
    for (float& lane : mainContext_.vuR.f)
        lane = 1.0f;

    heap_.reset();
}

PS2Runtime::~PS2Runtime() {
    // Destructors are noexcept by default, so an escaping exception would end the process; it is
    // logged and flushed instead.
    try {
        __atomic_store_n(&callState_.stop, 1, __ATOMIC_RELAXED);
        if (scheduler_)
            scheduler_->requestStop();
        // The IOP goes before the adapter it refers to. From here on iop_ is null, so bridge calls
        // made by the shutdown hook give their empty answers instead of reaching a destroyed
        // object.
        iop_.reset();
        iopAdapter_.reset();
        if (soundBank_.audioReady()) {
            media::closeAudioDevice();
            soundBank_.setAudioReady(false);
        }
        // shutdown is called only if windowReady completed, and before the window closes, so the
        // hook still finds it open.
        if (hooks_.windowReadyRan && hooks_.shutdown != nullptr) {
            hooks_.shutdown(this, hooks_.user);
            hooks_.windowReadyRan = false;
        }
        if (windowOpen_) {
            media::closeWindow();
            windowOpen_ = false;
        }
    } catch (const std::exception& e) {
        log::print(log::blocks::runtimeTeardown, "cleanup exception: %s\n", e.what());
        log::flush(log::Stream::err);
    } catch (...) {
        log::put(log::blocks::runtimeTeardown, "cleanup exception: unknown\n");
        log::flush(log::Stream::err);
    }
}

bool PS2Runtime::initialize(const std::string& windowTitle) {
    try {
        if (!memory_.initialize(0x2000000)) {
            log::put(log::blocks::err, "Failed to initialize PS2 memory\n");
            log::flush(log::Stream::err);
            return false;
        }
        // Must follow memory_.initialize, because it fails while the RDRAM or GS buffer is null.
        if (!syncCoreSubsystems()) {
            log::put(log::blocks::err, "Failed to bind runtime core subsystems\n");
            log::flush(log::Stream::err);
            return false;
        }
        const float aspect = presentAspect();
        // The width follows from the fixed height of 448, rounded to the nearest pixel: 16:9 gives
        // 796.44, plus 0.5 and cut to 796; 4:3 gives 597.
        const int width = aspect > 0.0f ? static_cast<int>(aspect * 448.0f + 0.5f) : 640;
        media::WindowOptions options;
        options.width = width;
        options.height = 448;
        options.title = windowTitle;
        options.resizable = true;
        // The player saves F12's picture itself, into Screenshots.
        options.keyScreenshots = false;
        if (!media::openWindow(options)) {
            log::put(log::blocks::err,
                     "Failed to initialize PS2 runtime: the window could not be opened\n");
            log::flush(log::Stream::err);
            return false;
        }
        // Set at once, so the destructor closes the window even if a later step throws.
        windowOpen_ = true;
        // Having no audio device is not a failure; start-up goes on with the flag false.
        soundBank_.setAudioReady(media::openAudioDevice());
        media::setTargetFps(60);
        if (hooks_.windowReady != nullptr) {
            hooks_.windowReady(this, hooks_.user);
            // Set only after the hook returns, so a hook that throws gets no matching shutdown
            // call.
            hooks_.windowReadyRan = true;
        }
        return true;
    } catch (const std::exception& e) {
        log::print(log::blocks::err, "Failed to initialize PS2 runtime: %s\n", e.what());
        log::flush(log::Stream::err);
    } catch (...) {
        log::put(log::blocks::err, "Failed to initialize PS2 runtime: unknown exception\n");
        log::flush(log::Stream::err);
    }
    return false;
}

void PS2Runtime::runVu1(bool start, uint32_t startAddress, uint32_t top, uint32_t itop) {
    // The enable bits come from the thread now running, or from the main context when no thread is
    // current. The same context receives the stop flags after the run.
    R5900Context* ctx = scheduler_ ? scheduler_->currentThreadContext() : nullptr;
    if (ctx == nullptr)
        ctx = &mainContext_;
    // Bits 10 and 11 of fbrst allow a stop on the D and T bits: a value of 0x400 enables D only.
    vu1_.dBitEnable = (ctx->fbrst >> 10) & 1;
    vu1_.tBitEnable = (ctx->fbrst >> 11) & 1;
    const VuRunResult run =
        start
            ? vu1_.runMicroProgram(memory_.vu1Micro(), vu1MemoryBytes, memory_.vu1Data(),
                                   vu1MemoryBytes, &gs_, &memory_, startAddress, top, itop,
                                   vu1CycleBudget)
            : vu1_.continueMicroProgram(memory_.vu1Micro(), vu1MemoryBytes, memory_.vu1Data(),
                                        vu1MemoryBytes, &gs_, &memory_, top, itop, vu1CycleBudget);
    // Old stop flags are cleared first, so a run that ends without such a stop leaves both at 0.
    // With vpuStat at 0x600 and a stop on D alone, the result is 0x200; the other bits survive.
    uint32_t stat = ctx->vpuStat & ~((1u << 9) | (1u << 10));
    if (run.stoppedOnD)
        stat |= 1u << 9;
    if (run.stoppedOnT)
        stat |= 1u << 10;
    ctx->vpuStat = stat;
}

bool PS2Runtime::syncCoreSubsystems() {
    uint8_t* rdram = memory_.rdram();
    uint8_t* gsLocal = memory_.gsLocalMemory();
    if (rdram == nullptr || gsLocal == nullptr)
        return false;
    // Binding again would reset the IOP and both VUs, so a repeated call with the same buffers
    // must change nothing.
    if (rdram == boundRdram_ && gsLocal == boundGsLocalMemory_)
        return true;

    gs_.initialize(gsLocal, gsLocalMemoryBytes, memory_.gsPrivRegisters());
    // The callbacks capture this, and memory_ is given a pointer to gifBatcher_, so the runtime
    // must stay at one address once bound.
    gifBatcher_.setSink(
        [this](const uint8_t* packet, uint32_t bytes) { gs_.processGifPacket(packet, bytes); });
    memory_.setGifBatcher(&gifBatcher_);
    memory_.setVu1StartCallback([this](uint32_t startAddress, uint32_t top, uint32_t itop) {
        runVu1(true, startAddress, top, itop);
    });
    memory_.setVu1ContinueCallback(
        [this](uint32_t top, uint32_t itop) { runVu1(false, 0, top, itop); });

    iopReset();
    vu0_.reset();
    vu1_.reset();
    // Recorded last: if a step above throws, the next call binds again instead of taking the early
    // return.
    boundRdram_ = rdram;
    boundGsLocalMemory_ = gsLocal;
    return true;
}

void PS2Runtime::setHooks(RuntimeHook windowReady, RuntimeHook perFrame, RuntimeHook shutdown,
                          uint64_t user) {
    // The old shutdown needs the old user value, so it runs before the fields are replaced.
    // Clearing the flag keeps the destructor from calling shutdown a second time for the same
    // windowReady.
    if (hooks_.windowReadyRan && hooks_.shutdown != nullptr) {
        hooks_.shutdown(this, hooks_.user);
        hooks_.windowReadyRan = false;
    }
    hooks_.windowReady = windowReady;
    hooks_.perFrame = perFrame;
    hooks_.shutdown = shutdown;
    hooks_.user = user;
}

void PS2Runtime::requestStop() {
    // Relaxed order is enough, as the flag publishes no other data.
    __atomic_store_n(&callState_.stop, 1, __ATOMIC_RELAXED);
    if (scheduler_)
        scheduler_->requestStop();
}

void PS2Runtime::eeWaitVSyncTicks(uint32_t vblanks, uint32_t resumeAddress) {
    // A count of 0 is treated as 1, which keeps the target from falling below the current count.
    // With 100 vblanks so far, 0 or 1 gives 100 and 3 gives 102.
    const uint64_t target = scheduler_->vblankCount() + std::max<uint32_t>(vblanks, 1) - 1;
    // The guest goes on through the continuation, which sets pc, and not by a return to this
    // method.
    scheduler_->waitVblankThen(target, 0,
                               [resumeAddress](R5900Context& ctx) { ctx.pc = resumeAddress; });
    // The scheduler leaves through its transfer; coming back here is its fault.
    throw std::logic_error("EE scheduler returned from a vblank wait");
}

// ---- Kernel tables --------------------------------------------------------

void PS2Runtime::addThreadExitHandler(int32_t threadId, uint32_t function, uint32_t argument) {
    std::lock_guard<std::mutex> lock(kernelTableLock_);
    // operator[] creates the list on a thread's first handler. Later ones are appended, so
    // registration order is kept and duplicates stay.
    threadExitHandlers_[threadId].emplace_back(function, argument);
}

ThreadExitHandlerList PS2Runtime::takeThreadExitHandlers(int32_t threadId) {
    std::lock_guard<std::mutex> lock(kernelTableLock_);
    ThreadExitHandlerList list;
    auto it = threadExitHandlers_.find(threadId);
    if (it != threadExitHandlers_.end()) {
        // Moving the list out and erasing its entry under the lock hands each handler out once and
        // lets the caller run them unlocked. An unknown thread gets an empty list.
        list = std::move(it->second);
        threadExitHandlers_.erase(it);
    }
    return list;
}

void PS2Runtime::dropThreadExitHandlers(int32_t threadId) {
    std::lock_guard<std::mutex> lock(kernelTableLock_);
    threadExitHandlers_.erase(threadId);
}

// ---- Boot ELF ---------------------------------------------------------------

bool PS2Runtime::loadELF(const std::string& path) {
    // Done first, so the paths already point beside the ELF when applyGameOverrides runs. They
    // stay changed even if loading fails.
    setRuntimePathsFromElf(path);

    ElfLoadTarget target;
    target.translate = [this](uint32_t address) { return memory_.translate(address); };
    target.rdram = memory_.rdram();
    target.scratchpad = memory_.scratchpad();
    target.addCodeRegion = [this](uint32_t start, uint32_t end) {
        memory_.registerCodeRegion(start, end);
    };
    target.progress = sdkCallTraces() ? stdout : nullptr;
    ElfImageResult image;
    const bool loaded = loadElfImage(path, target, image, [this](uint32_t entry) {
        mainContext_.pc = entry;
        bootRecord_.pc = entry;
    });
    if (!loaded)
        return false;

    // Below the limit, this leaves 0x1000 bytes above the image and rounds up to 16: 0x1234567
    // becomes 0x1235570. A mark of 0x1FFF000 gives exactly 0x2000000, and higher marks get that
    // same end address instead of one beyond memory.
    const uint32_t heapStart =
        image.rdramHighMark < 0x1FFF001 ? (image.rdramHighMark + 0x1000 + 15) & ~15u : 0x2000000;
    heap_.placeAfterImage(heapStart);

    const std::string fileName = bootFileName(path);
    uint32_t crc = 0;
    const bool crcComputed = crc32File(path, crc);
    if (!crcComputed) {
        log::put(log::blocks::plexoIop, "failed to compute ELF CRC32 for '" + path + "'\n");
        log::flush(log::Stream::err);
        // A failed checksum does not stop the boot. crcComputed lets applyGameOverrides tell this
        // 0 from a genuine checksum of 0.
        crc = 0;
    }
    std::string error;
    if (!selectRomProfile(romProfiles_, {fileName, image.entry, crc}, error)) {
        log::put(log::blocks::rom0, "failed to configure profile: " + error + "\n");
        log::flush(log::Stream::err);
        return false;
    }
    // Comes before the overrides, so that what an override does to the IOP is not undone by this
    // reset.
    iopReset();
    applyGameOverrides(this, path, image.entry, crc, crcComputed);

    log::print(log::blocks::out, "ELF file loaded successfully. Entry point: 0x%x\n", image.entry);
    log::flush(log::Stream::out);
    return true;
}

// ---- IOP bridge -------------------------------------------------------------

uint32_t PS2Runtime::iopAlloc(uint32_t size, uint32_t alignment, uint32_t fixedAddress) {
    settleIopForAccess();
    return iop_ ? iop_->allocate(size, alignment, fixedAddress) : 0;
}

bool PS2Runtime::iopFree(uint32_t address) {
    settleIopForAccess();
    return iop_ && iop_->freeMemory(address);
}

bool PS2Runtime::iopRead(uint32_t address, void* buffer, uint32_t length) {
    settleIopForAccess();
    return iop_ && iop_->readMemory(address, buffer, length);
}

bool PS2Runtime::iopWrite(uint32_t address, const void* bytes, uint32_t length) {
    settleIopForAccess();
    return iop_ && iop_->writeMemory(address, bytes, length);
}

bool PS2Runtime::iopClear(uint32_t address, uint32_t length) {
    settleIopForAccess();
    return iop_ && iop_->clearMemory(address, length);
}

bool PS2Runtime::iopRangeValid(uint32_t address, uint32_t length) {
    // This and the server and module id lookups below don't settle held-back cycles first; they
    // answer from the IOP as it stands.
    return iop_ && iop_->isRangeValid(address, length);
}

bool PS2Runtime::iopHasServer(uint32_t serverId) {
    return iop_ && iop_->hasServer(serverId);
}

int32_t PS2Runtime::iopModuleIdAt(uint32_t address) {
    // Drops the top three address bits, so 0x80012340 and 0xA0012340 both look up 0x00012340.
    return iop_ ? iop_->moduleIdAt(address & 0x1FFFFFFF) : -1;
}

plexo::iop::IopRpcReply& PS2Runtime::iopCallRpc(plexo::iop::IopRpcReply& result, uint8_t* rdram,
                                                R5900Context* ctx,
                                                plexo::iop::IopRpcRequest& request) {
    settleIopForAccess();
    if (!iop_)
        return result = plexo::iop::IopRpcReply{};
    // The scope must live until callRpc returns: meanwhile the adapter holds this ctx and rdram,
    // and the request carries the matching token. Its lock makes calls from other threads wait.
    PS2IopHostAdapter::GuestScope scope(*iopAdapter_, ctx, rdram);
    request.callToken = scope.token();
    result = iop_->callRpc(request);
    return result;
}

int32_t PS2Runtime::iopAdviseRpcCall(const plexo::iop::IopRpcAdvice& advice) {
    settleIopForAccess();
    return iop_ ? iop_->adviseRpcCall(advice) : 0;
}

plexo::iop::IrxLoadResult& PS2Runtime::iopLoadModule(plexo::iop::IrxLoadResult& result,
                                                     const std::string& devicePath,
                                                     const uint8_t* arguments, uint32_t length) {
    settleIopForAccess();
    if (!iop_)
        return result = plexo::iop::IrxLoadResult{};
    // Modules are loaded without a guest context, so the adapter's context is null for the length
    // of the call.
    PS2IopHostAdapter::GuestScope scope(*iopAdapter_, nullptr, memory_.rdram());
    result = iop_->loadModule(devicePath, arguments, static_cast<int32_t>(length));
    return result;
}

plexo::iop::IrxLoadResult& PS2Runtime::iopLoadModuleBuffer(plexo::iop::IrxLoadResult& result,
                                                           uint32_t imageAddress,
                                                           const uint8_t* arguments,
                                                           uint32_t length) {
    settleIopForAccess();
    if (!iop_)
        return result = plexo::iop::IrxLoadResult{};
    PS2IopHostAdapter::GuestScope scope(*iopAdapter_, nullptr, memory_.rdram());
    result = iop_->loadModuleBuffer(imageAddress, arguments, static_cast<int32_t>(length));
    return result;
}

bool PS2Runtime::iopStopModule(int32_t moduleId, int32_t& result) {
    settleIopForAccess();
    // Without an IOP, result is left as it was, so the caller must check the return value first.
    if (!iop_)
        return false;
    PS2IopHostAdapter::GuestScope scope(*iopAdapter_, nullptr, memory_.rdram());
    return iop_->stopModule(moduleId, &result);
}

void PS2Runtime::iopTick(uint8_t* rdram, const plexo::iop::SifDmaNotice* notice) {
    settleIopForAccess();
    if (!iop_ || !notice)
        return;
    PS2IopHostAdapter::GuestScope scope(*iopAdapter_, nullptr, rdram);
    iop_->tick(*notice);
}

void PS2Runtime::iopReset() {
    settleIopForAccess();
    if (iop_)
        iop_->reset();
}

void PS2Runtime::iopAdvanceCycles(uint64_t eeCycles) {
    // Counted even when there is no IOP. Nothing is settled first, since this is the call that
    // brings cycles to the IOP.
    iopCycleTotal.fetch_add(eeCycles, std::memory_order_relaxed);
    if (iop_)
        iop_->advanceEeCycles(eeCycles);
}

uint64_t PS2Runtime::iopQuietEeCycles() {
    return iop_ ? iop_->quietEeCycles() : 0;
}

// Whatever the EE hands the IOP finds it as batches of the usual size would
// have left it, not behind by cycles the scheduler held back while it was
// quiet.
void PS2Runtime::settleIopForAccess() {
    // Both are tested because the constructor makes iop_ before scheduler_ and the destructor
    // clears iop_ early.
    if (iop_ && scheduler_)
        scheduler_->beforeIopAccess();
}
