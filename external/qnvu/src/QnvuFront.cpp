// The front door: the option apply, qnvuInit, the VU1 runs, the VU0 calls,
// the memory and register getters and the counters. Each VU runs on its
// recompiler or its interpreter as the configuration asks.

#include "qnvu/Qnvu.h"
#include "qnvu/StateMemo.h"

#include "orvex/VU/VuInterpreter.h"
#include "orvex/emitter/Simd.h"
#include "orvex/microVU/MicroVu.h"
#include "platform/log.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace qnvu;

namespace {

namespace log = veskar2::log;

InterpVU0 interpVu0;
InterpVU1 interpVu1;
bool initialised = false;
QnvuConfig stored;
std::size_t vu1CodeSize = std::size_t{64} << 20;
std::uint64_t vu1CycleTotal = 0;
std::uint64_t vu0CycleTotal = 0;
std::uint64_t vu0Calls = 0;
std::uint64_t resetCounts[2] = {0, 0};

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(3, 16, format, args);
    va_end(args);
}

void apply(const QnvuConfig& config) {
    stored = config;
    if (stored.vu1ClampMode < 0)
        stored.vu1ClampMode = 0;
    if (stored.vu1ClampMode > 3)
        stored.vu1ClampMode = 3;
    if (stored.vu0ClampMode > 3)
        stored.vu0ClampMode = 3;
    const std::int32_t vu0Mode =
        stored.vu0ClampMode < 0 ? stored.vu1ClampMode : stored.vu0ClampMode;
    clampVu1 = stored.vu1ClampMode >= 1;
    clampVu0 = vu0Mode >= 1;
    vu0Mxcsr = 0xFFC0;
    vu1Mxcsr = 0xFFC0;
    currentVu0 = stored.vu0Recompiler ? static_cast<BaseVUmicroCPU*>(&CpuMicroVU0) : &interpVu0;
    currentVu1 = stored.vu1Recompiler ? static_cast<BaseVUmicroCPU*>(&CpuMicroVU1) : &interpVu1;
    vu1Interpreted = !stored.vu1Recompiler;
    xgkickTimed = stored.xgkickSync != 0;
    sink = stored.sink;
    sinkContext = stored.sinkContext;
    setMicroVuOptions(stored.iBitHack != 0, stored.statusFlagHack != 0);
    setMicroVuClampModes(vu0Mode, stored.vu1ClampMode);
}

void usage(std::uint32_t vu, std::uint64_t* bytes, std::uint32_t* programs) {
    const MicroVuState& mVU = microVuState(vu);
    *bytes = static_cast<std::uint64_t>(mVU.codeCurrent - mVU.codeStart);
    *programs = mVU.programTotal;
}

// A drop in the used bytes or programs means the run reset the VU's cache;
// so does a reset of a cache that the previous run had already emptied,
// which only the VU's own count of resets shows.
void reportCacheReset(std::uint32_t vu, std::uint64_t bytesBefore, std::uint32_t programsBefore,
                      std::uint64_t resetsBefore) {
    std::uint64_t bytes;
    std::uint32_t programs;
    usage(vu, &bytes, &programs);
    if (bytes >= bytesBefore && programs >= programsBefore &&
        microVuState(vu).cacheResets == resetsBefore)
        return;
    if (vu == 1)
        stateMemoClear();
    resetCounts[vu] += 1;
    const double size = vu == 1 ? static_cast<double>(vu1CodeSize) / 1048576.0 : 64.0;
    log::print(log::blocks::qnvu,
               "microVU%d program cache full (%.0f MB, %.1f MB used, %u programs): reset "
               "%llu, recompiling\n",
               static_cast<int>(vu), size, static_cast<double>(bytesBefore) / 1048576.0,
               programsBefore, static_cast<unsigned long long>(resetCounts[vu]));
}

// Runs an engine for a budget with the cache-reset report around it, also
// when an exception leaves the run.
template <typename Run> void runWithReport(std::uint32_t vu, bool recompiler, Run run) {
    if (!recompiler) {
        run();
        return;
    }
    std::uint64_t bytes;
    std::uint32_t programs;
    usage(vu, &bytes, &programs);
    const std::uint64_t resets = microVuState(vu).cacheResets;
    try {
        run();
    } catch (...) {
        reportCacheReset(vu, bytes, programs, resets);
        throw;
    }
    reportCacheReset(vu, bytes, programs, resets);
}

// The VU0 block that the compiled VU1 code was made for; under the VU1 lock.
VuRegisterBlock* vu1CodeBlock = nullptr;

std::uint32_t runVu1(std::uint32_t budget) {
    // Compiled VU1 code carries the VU0 block of the thread that compiled it
    // (its status and interrupt words): code made on another thread would go
    // on writing that thread's words, so a run on another block starts from
    // an empty cache.
    if (!currentVu1->isInterpreter() && vu1CodeBlock != threadVu0Block) {
        if (vu1CodeBlock != nullptr) {
            stateMemoClear();
            CpuMicroVU1.reset();
        }
        vu1CodeBlock = threadVu0Block;
    }
    threadVu0Block->VI[vuFbrst].u = threadFbrst & 0xC0C;
    const std::uint64_t before = vu1Block.cycleCount;
    std::uint32_t run = 0;
    // A full cache stops the program at the block it could not compile;
    // the rest of it belongs to this start, so it resumes on the emptied
    // cache while budget is left. Each pass compiles into an empty cache,
    // so it gets further than the last. (A dropped block's reset stops the
    // run as it is.)
    for (std::uint32_t pass = 0; pass < (1u << 20); ++pass) {
        const std::uint64_t resets = microVuState(1).cacheFullResets;
        const std::uint32_t left = budget - run;
        eeCycleCounter.store(vu1Block.cycleCount, std::memory_order_relaxed);
        runWithReport(1, !currentVu1->isInterpreter(), [left] { currentVu1->execute(left); });
        run = static_cast<std::uint32_t>(vu1Block.cycleCount - before);
        if (currentVu1->isInterpreter() || microVuState(1).cacheFullResets == resets ||
            !(threadVu0Block->VI[vuVpuStat].u & 0x100) || run >= budget)
            break;
    }
    vu1CycleTotal += run;
    return run;
}

std::uint32_t runVu0(std::uint32_t budget) {
    VuRegisterBlock& block = *threadVu0Block;
    std::uint32_t run = 0;
    for (std::uint32_t pass = 0; pass < (1u << 20); ++pass) {
        if (!(block.VI[vuVpuStat].u & 1) || run >= budget)
            break;
        block.VI[vuFbrst].u = threadFbrst & 0xC0C;
        eeCycleCounter.store(block.cycleCount, std::memory_order_relaxed);
        const std::uint64_t before = block.cycleCount;
        const std::uint32_t left = budget - run;
        runWithReport(0, !currentVu0->isInterpreter(), [left] { currentVu0->execute(left); });
        run += static_cast<std::uint32_t>(block.cycleCount - before);
    }
    return run;
}

} // namespace

bool qnvuInit(const QnvuConfig& config, std::string* error) {
    if (initialised) {
        qnvuSetOptions(config);
        return true;
    }
    x86Emitter::avxEnabled = __builtin_cpu_supports("avx") != 0;
    const std::int32_t vu1MiB =
        config.vu1CacheMiB == 0 ? 64 : std::clamp(config.vu1CacheMiB, 4, 256);
    vu1CodeSize = static_cast<std::size_t>(vu1MiB) << 20;
    if (!allocateCodeCache((std::size_t{64} << 20) + vu1CodeSize, error))
        return false;
    resetRegisterBlocks();
    apply(config);
    initMicroVu(0);
    CpuMicroVU0.reset();
    interpVu0.reset();
    initMicroVu(1);
    setMicroVuCodeLimit(1, codeCacheBase() + 0x3D00000 + vu1CodeSize);
    CpuMicroVU1.reset();
    interpVu1.reset();
    initialised = true;
    vu1CycleTotal = vu0CycleTotal = vu0Calls = 0;
    resetCounts[0] = resetCounts[1] = 0;
    return true;
}

void qnvuSetOptions(const QnvuConfig& config) {
    const QnvuConfig before = stored;
    apply(config);
    const bool changed =
        before.vu1ClampMode != stored.vu1ClampMode || before.vu0ClampMode != stored.vu0ClampMode ||
        before.iBitHack != stored.iBitHack || before.statusFlagHack != stored.statusFlagHack ||
        before.xgkickSync != stored.xgkickSync;
    if (changed && initialised) {
        // Compiled code carries the old options: throw all of it away.
        std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
        stateMemoClear();
        CpuMicroVU0.reset();
        CpuMicroVU1.reset();
    }
}

std::uint32_t qnvuExecVu1(std::uint32_t address, std::uint32_t cycles) {
    if (!initialised)
        return 0;
    // The whole start, TPC and start address included, is one VU1 run to a
    // VU0 program looking through its window.
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    threadHostMxcsr = _mm_getcsr();
    _mm_setcsr(vu1Mxcsr);
    VuRegisterBlock& control = *threadVu0Block;
    std::uint32_t run = 0;
    if (control.VI[vuVpuStat].u & 0x100) {
        run += runVu1(3000000);
        if (control.VI[vuVpuStat].u & 0x100) {
            warn("qnvu: force-stopping VU1, it ran for too long");
            control.VI[vuVpuStat].u &= ~0x100u;
            // The next program must not finish this packet from data
            // memory it may already have overwritten.
            const std::int64_t dropped = abandonXgkickTransfer();
            if (dropped >= 0)
                warn("qnvu: dropped %lld bytes of an unfinished XGKICK transfer",
                     static_cast<long long>(dropped));
        }
    }
    control.VI[vuVpuStat].u &= ~0xFF00u;
    control.VI[vuVpuStat].u |= 0x100;
    if (address != 0xFFFFFFFFu)
        vu1Block.VI[vuTpc].u = (address >> 3) & 0x7FF;
    currentVu1->setStartPC(vu1Block.VI[vuTpc].u * 8);
    run += runVu1(cycles);
    _mm_setcsr(threadHostMxcsr);
    return run;
}

std::uint32_t qnvuFinishVu1(std::uint32_t cycles) {
    if (!initialised)
        return 0;
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    if (!(threadVu0Block->VI[vuVpuStat].u & 0x100))
        return 0;
    threadHostMxcsr = _mm_getcsr();
    _mm_setcsr(vu1Mxcsr);
    const std::uint32_t run = runVu1(cycles);
    _mm_setcsr(threadHostMxcsr);
    return run;
}

// The inverse of the conversion compiled code applies at a program end:
// Z to bit 8, S to bit 12, ZS to bit 0, SS to bit 4, U/O/I/D and their
// sticky bits shifted up by 14.
std::uint32_t qnvuStatusToInternal(std::uint32_t s) {
    std::uint32_t r = 0;
    if (s & 0x01)
        r |= 0x100;
    if (s & 0x02)
        r |= 0x1000;
    if (s & 0x40)
        r |= 0x1;
    if (s & 0x80)
        r |= 0x10;
    return r | ((s & 0x3C) << 14) | ((s & 0xF00) << 14);
}

std::uint64_t qnvuCallMsVu0(const QnvuVu0Registers& regs, std::uint32_t address,
                            std::uint32_t cycles, std::uint32_t fbrst) {
    VuRegisterBlock& b = *threadVu0Block;
    for (int n = 1; n < 32; ++n)
        b.VF[n] = regs.vf[n];
    b.VF[0] = VuVector{};
    b.VF[0].f[3] = 1.0f;
    b.VI[0].u = 0;
    for (int n = 1; n < 16; ++n)
        b.VI[n].u = regs.vi[n];
    b.ACC = *regs.acc;
    const std::uint32_t status = *regs.status;
    const std::uint32_t internal = qnvuStatusToInternal(status);
    b.VI[vuStatus].u = status;
    b.VI[vuMac].u = *regs.mac;
    b.VI[vuClip].u = *regs.clip;
    for (int k = 0; k < 4; ++k) {
        b.statusInstances[k] = internal;
        b.macInstances[k] = *regs.mac;
        b.clipInstances[k] = *regs.clip;
    }
    b.VI[vuR].u = regs.r[0];
    b.VI[vuI].u = *regs.i;
    b.VI[vuQ].u = *regs.q;
    b.pendingQ = *regs.q;
    threadFbrst = fbrst;
    if (initialised) {
        threadHostMxcsr = _mm_getcsr();
        _mm_setcsr(vu0Mxcsr);
        vu0Calls += 1;
        std::uint32_t run = 0;
        if (b.VI[vuVpuStat].u & 1) {
            run += runVu0(cycles);
            if (b.VI[vuVpuStat].u & 1) {
                warn("qnvu: force-stopping VU0, it ran for too long");
                b.VI[vuVpuStat].u &= ~1u;
            }
        }
        b.VI[vuVpuStat].u &= ~0xFFu;
        b.VI[vuVpuStat].u |= 1;
        if (address != 0xFFFFFFFFu)
            b.VI[vuTpc].u = (address >> 3) & 0x1FF;
        currentVu0->setStartPC(b.VI[vuTpc].u * 8);
        run += runVu0(cycles);
        vu0CycleTotal += run;
        qnvuTestAndClearInterrupts(1u << 6);
        _mm_setcsr(threadHostMxcsr);
    }
    for (int n = 1; n < 32; ++n)
        regs.vf[n] = b.VF[n];
    regs.vf[0] = VuVector{};
    regs.vf[0].f[3] = 1.0f;
    regs.vi[0] = 0;
    for (int n = 1; n < 16; ++n)
        regs.vi[n] = b.VI[n].us[0];
    *regs.acc = b.ACC;
    *regs.status = b.VI[vuStatus].us[0];
    *regs.mac = b.VI[vuMac].u;
    *regs.clip = b.VI[vuClip].u;
    *regs.clip2 = b.VI[vuClip].u;
    for (int k = 0; k < 4; ++k)
        regs.r[k] = b.VI[vuR].u;
    *regs.i = b.VI[vuI].u;
    *regs.q = b.VI[vuQ].u;
    return (static_cast<std::uint64_t>(b.VI[vuVpuStat].u & 0xFF) << 32) |
           static_cast<std::uint32_t>(b.VI[vuTpc].u * 8);
}

std::uint8_t* qnvuVu0MicroMemory() {
    return memories.vu0Micro;
}
std::uint8_t* qnvuVu0DataMemory() {
    return memories.vu0Data;
}
std::uint8_t* qnvuVu1MicroMemory() {
    return memories.vu1Micro;
}
std::uint8_t* qnvuVu1DataMemory() {
    return memories.vu1Data;
}

void qnvuReadVu1Acc(void* destination) {
    std::memcpy(destination, &vu1Block.ACC, 16);
}
void qnvuReadVu1Vf(std::uint32_t n, void* destination) {
    std::memcpy(destination, &vu1Block.VF[n & 31], 16);
}
std::uint32_t qnvuReadVu1Vi(std::uint32_t n) {
    return vu1Block.VI[n & 31].u;
}
void qnvuSetFbrst(std::uint32_t value) {
    threadFbrst = value;
}
bool qnvuVu1RunState() {
    return (threadVu0Block->VI[vuVpuStat].u & 0x100) != 0;
}
std::uint32_t qnvuVu1StatusBits() {
    return threadVu0Block->VI[vuVpuStat].u & 0xFF00;
}

void qnvuMicroMemoryChanged(std::uint32_t offset) {
    (void)(offset & 0x3FFF);
    if (!initialised)
        return;
    // The memo changes VU1's program cache, which an option change on
    // another thread may be resetting.
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    stateMemoNotify();
}
void qnvuVu0MicroMemoryChanged(std::uint32_t address, std::uint32_t size) {
    if (initialised)
        CpuMicroVU0.clear(address & 0xFFF, size);
}
void qnvuUseThreadVu0Block() {
    threadVu0Block = &workerVu0Block;
}

void qnvuCacheUsage(std::uint64_t* bytes, std::uint32_t* programs) {
    usage(1, bytes, programs);
}
std::uint64_t qnvuCacheResetCount(std::uint32_t vu) {
    return resetCounts[vu == 0 ? 0 : 1];
}
std::uint64_t qnvuVu1CycleTotal() {
    return vu1CycleTotal;
}
QnvuMemoStatistics qnvuMemoStatistics() {
    const qnvu::StateMemoThreadStats t = qnvu::stateMemoThreadStats();
    QnvuMemoStatistics s;
    s.switches = t.switches;
    s.hits = t.hits;
    s.stale = t.stale;
    s.fresh = t.fresh;
    s.restored = t.restored;
    s.cycles = t.cycles;
    std::uint32_t programs = 0;
    usage(1, &s.cacheBytes, &programs);
    s.programsCreated = programs;
    return s;
}

std::uint32_t qnvuExecVu0(std::uint32_t address, std::uint32_t cycles) {
    if (!initialised)
        return 0;
    threadHostMxcsr = _mm_getcsr();
    _mm_setcsr(vu0Mxcsr);
    VuRegisterBlock& block = *threadVu0Block;
    std::uint32_t run = 0;
    if (block.VI[vuVpuStat].u & 1) {
        run += runVu0(cycles);
        if (block.VI[vuVpuStat].u & 1) {
            warn("qnvu: force-stopping VU0, it ran for too long");
            block.VI[vuVpuStat].u &= ~1u;
        }
    }
    block.VI[vuVpuStat].u &= ~0xFFu;
    block.VI[vuVpuStat].u |= 1;
    if (address != 0xFFFFFFFFu)
        block.VI[vuTpc].u = (address >> 3) & 0x1FF;
    currentVu0->setStartPC(block.VI[vuTpc].u * 8);
    run += runVu0(cycles);
    _mm_setcsr(threadHostMxcsr);
    return run;
}
