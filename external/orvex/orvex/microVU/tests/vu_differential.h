#pragma once

// Runs one VU program on the recompiler and on the Orvex interpreter from
// equal register blocks and memories and gives what each left behind.

#include "orvex/microVU/MicroVu.h"
#include "qnvu/Qnvu.h"
#include "vu_encoder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vudiff {

// Both VUs on their recompilers, clamp mode 1, the options given.
inline QnvuConfig engines(bool vu0Rec, bool vu1Rec, bool iBitHack = false,
                          bool statusFlagHack = true) {
    QnvuConfig c;
    c.vu0Recompiler = vu0Rec ? 1 : 0;
    c.vu1Recompiler = vu1Rec ? 1 : 0;
    c.vu0ClampMode = -1;
    c.vu1ClampMode = 1;
    c.iBitHack = iBitHack ? 1 : 0;
    c.statusFlagHack = statusFlagHack ? 1 : 0;
    c.vu1CacheMiB = 4;
    return c;
}

inline bool initOnce() {
    static const bool ok = [] {
        std::string error;
        return qnvuInit(engines(true, true), &error);
    }();
    return ok;
}

struct Setup {
    int vu = 1;
    std::uint32_t address = 0; // where the pairs go
    std::vector<vuasm::Pair> pairs;
    std::uint16_t vi[16] = {};
    std::uint32_t fbrst = 0;
    std::uint32_t start = 0; // byte address the program starts at
    std::uint32_t budget = 100000;
    bool iBitHack = false;
    bool statusFlagHack = true;
    int clampMode = 1;
    // VF1-VF31 and ACC at the start (VF0 is always (0, 0, 0, 1)), I and Q.
    bool setVf = false;
    VuVector vf[32] = {};
    VuVector acc = {};
    std::uint32_t i = 0, q = 0;
    // Where the GIF packets of XGKICK go (none: dropped).
    XgkickSink sink = nullptr;
    void* sinkContext = nullptr;
};

struct Outcome {
    std::uint32_t tpc = 0;
    std::uint16_t vi[16] = {};
    std::uint32_t i = 0;
    std::uint32_t vpuStat = 0;
    std::uint32_t runFlags = 0;
    std::uint32_t pending = 0;
    std::uint64_t cycles = 0;
    std::vector<std::uint8_t> micro, data;
    VuVector vf[32] = {};
    VuVector acc = {};
    std::uint32_t status = 0, mac = 0, clip = 0, q = 0;
};

inline VuRegisterBlock& blockOf(int vu) {
    return vu == 1 ? qnvu::vu1Block : *qnvu::threadVu0Block;
}

// Puts the VU into the set-up's starting state: micro memory cleared and
// the program placed, data memory patterned, registers and control words
// reset.
inline void prepare(const Setup& s) {
    std::uint8_t* micro = s.vu == 1 ? qnvu::memories.vu1Micro : qnvu::memories.vu0Micro;
    std::uint8_t* data = s.vu == 1 ? qnvu::memories.vu1Data : qnvu::memories.vu0Data;
    const std::uint32_t size = s.vu == 1 ? 0x4000 : 0x1000;
    for (std::uint32_t a = 0; a < size; a += 8)
        vuasm::place(micro, a, {{vuasm::nopLower(), vuasm::nop()}});
    vuasm::place(micro, s.address, s.pairs);
    // As an upload does: the quick references no longer hold.
    if (s.vu == 1)
        qnvuMicroMemoryChanged(s.address);
    else
        qnvuVu0MicroMemoryChanged(s.address, 0x1000);
    for (std::uint32_t a = 0; a < size; ++a)
        data[a] = static_cast<std::uint8_t>(a * 7 + 3);
    VuRegisterBlock& b = blockOf(s.vu);
    std::uint8_t* const dataBase = b.dataMemoryBase;
    std::uint8_t* const microBase = b.microMemoryBase;
    const std::uint32_t index = b.vuIndex;
    const std::uint64_t cycles = b.cycleCount;
    std::memset(static_cast<void*>(&b), 0, sizeof b);
    b.dataMemoryBase = dataBase;
    b.microMemoryBase = microBase;
    b.vuIndex = index;
    b.cycleCount = cycles;
    b.VF[0].f[3] = 1.0f;
    for (int n = 0; n < 16; ++n)
        b.VI[n].u = s.vi[n];
    b.VI[0].u = 0;
    if (s.setVf) {
        for (int n = 1; n < 32; ++n)
            b.VF[n] = s.vf[n];
        b.ACC = s.acc;
    }
    b.VI[vuI].u = s.i;
    b.VI[vuQ].u = s.q;
    VuRegisterBlock& ctl = *qnvu::threadVu0Block;
    ctl.VI[vuVpuStat].u = 0;
    qnvu::threadPendingInterrupts = 0;
    qnvuSetFbrst(s.fbrst);
}

inline Outcome capture(const Setup& s, std::uint64_t cyclesBefore) {
    Outcome o;
    VuRegisterBlock& b = blockOf(s.vu);
    o.tpc = b.VI[vuTpc].u;
    for (int n = 0; n < 16; ++n)
        o.vi[n] = b.VI[n].us[0];
    o.i = b.VI[vuI].u;
    for (int n = 0; n < 32; ++n)
        o.vf[n] = b.VF[n];
    o.acc = b.ACC;
    o.status = b.VI[vuStatus].u;
    o.mac = b.VI[vuMac].u;
    o.clip = b.VI[vuClip].u;
    o.q = b.VI[vuQ].u;
    o.vpuStat = qnvu::threadVu0Block->VI[vuVpuStat].u;
    o.runFlags = b.runFlags;
    o.pending = qnvu::threadPendingInterrupts;
    o.cycles = b.cycleCount - cyclesBefore;
    const std::uint32_t size = s.vu == 1 ? 0x4000 : 0x1000;
    const std::uint8_t* micro = s.vu == 1 ? qnvu::memories.vu1Micro : qnvu::memories.vu0Micro;
    const std::uint8_t* data = s.vu == 1 ? qnvu::memories.vu1Data : qnvu::memories.vu0Data;
    o.micro.assign(micro, micro + size);
    o.data.assign(data, data + size);
    return o;
}

// Runs the set-up to its end (or `rounds` budgets) on one engine.
inline Outcome run(const Setup& s, bool recompiler, int rounds = 64) {
    QnvuConfig config = engines(s.vu == 0 ? recompiler : true, s.vu == 1 ? recompiler : true,
                                s.iBitHack, s.statusFlagHack);
    config.sink = s.sink;
    config.sinkContext = s.sinkContext;
    config.vu1ClampMode = s.clampMode;
    qnvuSetOptions(config);
    prepare(s);
    const std::uint64_t before = blockOf(s.vu).cycleCount;
    if (s.vu == 1) {
        qnvuExecVu1(s.start, s.budget);
        for (int r = 0; r < rounds && qnvuVu1RunState(); ++r)
            qnvuFinishVu1(s.budget);
    } else {
        qnvuExecVu0(s.start, s.budget);
        // A second start would force-stop the program: resume it on the
        // engine itself, as the VU0 call's own loop does.
        for (int r = 0; r < rounds && (qnvu::threadVu0Block->VI[vuVpuStat].u & 1); ++r)
            qnvu::currentVu0->execute(s.budget);
    }
    return capture(s, before);
}

inline std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// The three flag registers, compared where the recompiler keeps them
// exact. Empty when they agree.
inline std::string compareFlags(const Outcome& rec, const Outcome& ref, bool statusAndMac) {
    if (rec.clip != ref.clip)
        return "clip " + hex(rec.clip) + " vs " + hex(ref.clip);
    if (!statusAndMac)
        return {};
    if (rec.mac != ref.mac)
        return "MAC " + hex(rec.mac) + " vs " + hex(ref.mac);
    if (rec.status != ref.status)
        return "status " + hex(rec.status) + " vs " + hex(ref.status);
    return {};
}

// Empty when both agree, else the first difference found. TPC is compared
// in pairs of micro memory: the interpreter leaves a register jump's target
// unwrapped until its next fetch, the recompiler wraps it at once.
inline std::string compare(const Outcome& rec, const Outcome& ref, int vu) {
    const std::uint32_t pairMask = vu == 1 ? 0x7FF : 0x1FF;
    if ((rec.tpc & pairMask) != (ref.tpc & pairMask))
        return "TPC " + std::to_string(rec.tpc) + " vs " + std::to_string(ref.tpc);
    for (int n = 0; n < 16; ++n)
        if (rec.vi[n] != ref.vi[n])
            return "VI" + std::to_string(n) + " " + std::to_string(rec.vi[n]) + " vs " +
                   std::to_string(ref.vi[n]);
    if (rec.i != ref.i)
        return "I " + std::to_string(rec.i) + " vs " + std::to_string(ref.i);
    if (rec.vpuStat != ref.vpuStat)
        return "VPU_STAT " + std::to_string(rec.vpuStat) + " vs " + std::to_string(ref.vpuStat);
    if (rec.runFlags != ref.runFlags)
        return "flags " + std::to_string(rec.runFlags) + " vs " + std::to_string(ref.runFlags);
    if (rec.pending != ref.pending)
        return "interrupts " + std::to_string(rec.pending) + " vs " + std::to_string(ref.pending);
    if (rec.cycles != ref.cycles)
        return "cycles " + std::to_string(rec.cycles) + " vs " + std::to_string(ref.cycles);
    for (int n = 0; n < 32; ++n)
        for (int c = 0; c < 4; ++c)
            if (rec.vf[n].u[c] != ref.vf[n].u[c])
                return "VF" + std::to_string(n) + "." + "xyzw"[c] + " " + hex(rec.vf[n].u[c]) +
                       " vs " + hex(ref.vf[n].u[c]);
    for (int c = 0; c < 4; ++c)
        if (rec.acc.u[c] != ref.acc.u[c])
            return std::string("ACC.") + "xyzw"[c] + " " + hex(rec.acc.u[c]) + " vs " +
                   hex(ref.acc.u[c]);
    if (rec.q != ref.q)
        return "Q " + hex(rec.q) + " vs " + hex(ref.q);
    if (rec.micro != ref.micro)
        return "micro memory";
    if (rec.data != ref.data)
        return "data memory";
    return {};
}

} // namespace vudiff
