#pragma once

// The toolkit's VU interpreter (runtime/vu) as a second oracle: it runs a
// set-up from the same registers and memories as the Orvex engines and
// gives its registers and memories in the same outcome record.

#include "vu_differential.h"

#include "runtime/vu/vu_interpreter.h"

#include <memory>
#include <vector>

namespace vutool {

// Runs the set-up to its end (or `rounds` budgets). Fields the toolkit does
// not keep in this form (VPU_STAT, the flags word, interrupts) stay 0. The
// toolkit hands a kicked packet to the GS side it is given (none here) but
// keeps the last one in its staging buffer: `kicked` gets it. `place` puts
// more into data memory after the set-up's pattern.
template <typename Place>
inline vudiff::Outcome run(const vudiff::Setup& s, Place place,
                           std::vector<std::uint8_t>* kicked = nullptr, int rounds = 200) {
    vudiff::prepare(s);
    place();
    const std::uint32_t size = s.vu == 1 ? 0x4000 : 0x1000;
    std::uint8_t* micro = s.vu == 1 ? qnvu::memories.vu1Micro : qnvu::memories.vu0Micro;
    std::uint8_t* dataMemory = s.vu == 1 ? qnvu::memories.vu1Data : qnvu::memories.vu0Data;
    std::vector<std::uint8_t> code(micro, micro + size), data(dataMemory, dataMemory + size);
    const VuRegisterBlock& b = vudiff::blockOf(s.vu);
    auto vu = std::make_unique<veskar2::VuInterpreter>(s.vu);
    vu->reset();
    for (int n = 0; n < 32; ++n)
        for (int c = 0; c < 4; ++c)
            vu->vf[n][c] = b.VF[n].u[c];
    for (int n = 0; n < 16; ++n)
        vu->vi[n] = static_cast<std::int32_t>(b.VI[n].u & 0xFFFF);
    for (int c = 0; c < 4; ++c)
        vu->acc[c] = b.ACC.u[c];
    vu->i = b.VI[vuI].u;
    vu->q = b.VI[vuQ].u;
    vu->tBitEnable = (s.fbrst & (s.vu == 1 ? 0x800 : 0x8)) != 0;
    veskar2::VuRunResult r = vu->runMicroProgram(code.data(), size, data.data(), size, nullptr,
                                                 nullptr, s.start, 0, 0, s.budget);
    for (int k = 0; k < rounds && r.budgetEnded; ++k)
        r = vu->continueMicroProgram(code.data(), size, data.data(), size, nullptr, nullptr, 0, 0,
                                     s.budget);
    if (kicked != nullptr)
        kicked->assign(vu->kickBuffer, vu->kickBuffer + vu->kickPacketSize);
    vudiff::Outcome o;
    o.tpc = vu->tpc / 8;
    for (int n = 0; n < 16; ++n)
        o.vi[n] = static_cast<std::uint16_t>(vu->vi[n]);
    o.i = vu->i;
    o.q = vu->q;
    for (int n = 0; n < 32; ++n)
        for (int c = 0; c < 4; ++c)
            o.vf[n].u[c] = vu->vf[n][c];
    for (int c = 0; c < 4; ++c)
        o.acc.u[c] = vu->acc[c];
    o.status = vu->status;
    o.mac = vu->mac;
    o.clip = vu->clip;
    o.cycles = vu->cycle;
    o.micro = std::move(code);
    o.data = std::move(data);
    return o;
}

inline vudiff::Outcome run(const vudiff::Setup& s) {
    return run(s, [] {});
}

// Empty when the registers and memories agree, else the first difference.
inline std::string compareRegisters(const vudiff::Outcome& a, const vudiff::Outcome& b) {
    for (int n = 0; n < 16; ++n)
        if (a.vi[n] != b.vi[n])
            return "VI" + std::to_string(n) + " " + std::to_string(a.vi[n]) + " vs " +
                   std::to_string(b.vi[n]);
    for (int n = 0; n < 32; ++n)
        for (int c = 0; c < 4; ++c)
            if (a.vf[n].u[c] != b.vf[n].u[c])
                return "VF" + std::to_string(n) + "." + "xyzw"[c] + " " +
                       vudiff::hex(a.vf[n].u[c]) + " vs " + vudiff::hex(b.vf[n].u[c]);
    for (int c = 0; c < 4; ++c)
        if (a.acc.u[c] != b.acc.u[c])
            return std::string("ACC.") + "xyzw"[c] + " " + vudiff::hex(a.acc.u[c]) + " vs " +
                   vudiff::hex(b.acc.u[c]);
    if (a.q != b.q)
        return "Q " + vudiff::hex(a.q) + " vs " + vudiff::hex(b.q);
    if (a.data != b.data)
        return "data memory";
    return {};
}

} // namespace vutool
