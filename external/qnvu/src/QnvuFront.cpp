// The front door's share the interpreters need: the option apply, qnvuInit,
// and the VU1 and VU0 runs. Until the recompilers are built in, both VUs
// run on the interpreters whatever the configuration asks for.

#include "qnvu/Qnvu.h"

#include "orvex/VU/VuInterpreter.h"
#include "orvex/common/Log.h"
#include "orvex/emitter/Simd.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>

bool clampVu0 = true;
bool clampVu1 = true;

using namespace qnvu;

namespace {

InterpVU0 interpVu0;
InterpVU1 interpVu1;
bool initialised = false;
bool toldAboutRecompiler = false;
QnvuConfig stored;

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
    currentVu0 = &interpVu0;
    currentVu1 = &interpVu1;
    vu1Interpreted = true;
    sink = stored.sink;
    sinkContext = stored.sinkContext;
    if ((stored.vu0Recompiler || stored.vu1Recompiler) && !toldAboutRecompiler) {
        toldAboutRecompiler = true;
        logDevWarning("qnvu: no microVU recompiler in this build; VU0 and VU1 run on the "
                      "interpreters");
    }
}

std::uint32_t runVu1(std::uint32_t budget) {
    threadVu0Block->VI[vuFbrst].u = threadFbrst & 0xC0C;
    eeCycleCounter.store(vu1Block.cycleCount, std::memory_order_relaxed);
    const std::uint64_t before = vu1Block.cycleCount;
    currentVu1->execute(budget);
    return static_cast<std::uint32_t>(vu1Block.cycleCount - before);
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
        currentVu0->execute(budget - run);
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
    const std::size_t vu1CodeSize = static_cast<std::size_t>(vu1MiB) << 20;
    if (!allocateCodeCache((std::size_t{64} << 20) + vu1CodeSize, error))
        return false;
    resetRegisterBlocks();
    apply(config);
    interpVu0.reset();
    interpVu1.reset();
    initialised = true;
    return true;
}

void qnvuSetOptions(const QnvuConfig& config) {
    apply(config);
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
