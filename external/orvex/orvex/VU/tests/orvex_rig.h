/*
 * Assembles short programs from instruction pairs and runs them on either VU engine, for tests
 * that then read registers, flags and cycle counts. Building a Rig applies the clamp options and
 * sink first, then clears the global blocks and memories, so two rigs alive together share one
 * state and the later one wipes the earlier. A test sets registers and data, then calls run, or
 * calls start and steps with resume to look at the state midway.
 */
#pragma once

// Runs hand-assembled programs on the Orvex engines through qnvu's blocks
// and memories. Each rig starts from freshly reset blocks and memories.

#include "orvex/VU/VuInterpreter.h"
#include "qnvu/Qnvu.h"
#include "vu_encoder.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvextest {

using vuasm::Pair;

using vuasm::bits;
using vuasm::value;

// The braces hold the lower word first. The E bit sits on the first pair because one more pair
// still executes after it.
inline std::vector<Pair> ending() {
    return {{vuasm::nopLower(), vuasm::nop() | vuasm::eBit}, {vuasm::nopLower(), vuasm::nop()}};
}
inline std::vector<Pair> operator+(std::vector<Pair> a, const std::vector<Pair>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void configure(int vu0Clamp = -1, int vu1Clamp = 1, XgkickSink sink = nullptr,
                      void* context = nullptr) {
    QnvuConfig config;
    config.vu0ClampMode = vu0Clamp;
    config.vu1ClampMode = vu1Clamp;
    config.sink = sink;
    config.sinkContext = context;
    std::string error;
    qnvuInit(config, &error);
    qnvuSetOptions(config);
}

struct Rig {
    explicit Rig(int unit, int vu0Clamp = -1, int vu1Clamp = 1) : unit(unit) {
        configure(vu0Clamp, vu1Clamp);
        qnvu::threadVu0Block = &qnvu::vu0Block;
        qnvu::resetRegisterBlocks();
        std::memset(&qnvu::memories, 0, sizeof(qnvu::memories));
        std::memset(&qnvu::vif0Regs, 0, sizeof(qnvu::vif0Regs));
        std::memset(&qnvu::vif1Regs, 0, sizeof(qnvu::vif1Regs));
        qnvu::threadPendingInterrupts = 0;
        engine()->reset();
    }
    // Looks the engine up on each call, so configure has to come before the reset in the
    // constructor.
    BaseVUmicroCPU* engine() const { return unit ? qnvu::currentVu1 : qnvu::currentVu0; }
    VuRegisterBlock& b() const { return unit ? qnvu::vu1Block : *qnvu::threadVu0Block; }
    VuRegisterBlock& control() const { return *qnvu::threadVu0Block; }
    uint8_t* micro() const { return unit ? qnvu::memories.vu1Micro : qnvu::memories.vu0Micro; }
    uint8_t* data() const { return unit ? qnvu::memories.vu1Data : qnvu::memories.vu0Data; }
    uint32_t runningBit() const { return unit ? 0x100u : 1u; }

    void setVf(unsigned reg, float x, float y, float z, float w) {
        b().VF[reg].f[0] = x;
        b().VF[reg].f[1] = y;
        b().VF[reg].f[2] = z;
        b().VF[reg].f[3] = w;
    }
    void setVfBits(unsigned reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        b().VF[reg].u[0] = x;
        b().VF[reg].u[1] = y;
        b().VF[reg].u[2] = z;
        b().VF[reg].u[3] = w;
    }
    uint32_t vi(unsigned r) const { return b().VI[r].u; }

    // Places the pairs at pair `start` and starts there.
    void start(const std::vector<Pair>& program, uint32_t startPair = 0) {
        vuasm::place(micro(), startPair * 8, program);
        // TPC counts pairs, while place and setStartPC take bytes: pair 2 is TPC 2 and byte 16.
        b().VI[vuTpc].u = startPair;
        // Both units keep their running bit in VU0's VPU_STAT, so a VU1 start also writes through
        // control().
        control().VI[vuVpuStat].u |= runningBit();
        engine()->setStartPC(startPair * 8);
    }
    void resume(uint32_t budget) { engine()->execute(budget); }
    // Runs to the end (or the budget); returns the cycles the run took.
    uint64_t run(const std::vector<Pair>& program, uint32_t budget = 100000,
                 uint32_t startPair = 0) {
        start(program, startPair);
        const uint64_t before = b().cycleCount;
        resume(budget);
        return b().cycleCount - before;
    }
    bool running() const { return control().VI[vuVpuStat].u & runningBit(); }

    int unit;
};

} // namespace orvextest
