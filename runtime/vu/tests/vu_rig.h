#pragma once

// A VU with its own micro and data memories for the tests: programs are
// placed with the test encoder and run without a memory object, so the
// decode cache is bypassed and XGKICK packets are dropped.

#include "runtime/vu/vu_interpreter.h"
#include "vu_encoder.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vutest {

using vuasm::bits;
using vuasm::value;

using vuasm::Pair;

// Pairs that end a program: the E bit and its delay slot.
inline std::vector<Pair> ending() {
    return {{vuasm::nopLower(), vuasm::nop() | vuasm::eBit}, {vuasm::nopLower(), vuasm::nop()}};
}

inline std::vector<Pair> operator+(std::vector<Pair> a, const std::vector<Pair>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Rig {
    explicit Rig(int unit)
        : vu(std::make_unique<veskar2::VuInterpreter>(unit)), micro(unit ? 0x4000 : 0x1000),
          data(unit ? 0x4000 : 0x1000) {}

    void setVf(unsigned reg, float x, float y, float z, float w) {
        vu->vf[reg][0] = bits(x);
        vu->vf[reg][1] = bits(y);
        vu->vf[reg][2] = bits(z);
        vu->vf[reg][3] = bits(w);
    }
    void setVfBits(unsigned reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        vu->vf[reg][0] = x;
        vu->vf[reg][1] = y;
        vu->vf[reg][2] = z;
        vu->vf[reg][3] = w;
    }
    veskar2::VuRunResult run(const std::vector<Pair>& program, uint32_t budget = 100000,
                             uint32_t start = 0) {
        vuasm::place(micro.data(), start, program);
        return vu->runMicroProgram(micro.data(), static_cast<uint32_t>(micro.size()), data.data(),
                                   static_cast<uint32_t>(data.size()), nullptr, nullptr, start, 0,
                                   0, budget);
    }
    veskar2::VuRunResult resume(uint32_t budget) {
        return vu->continueMicroProgram(micro.data(), static_cast<uint32_t>(micro.size()),
                                        data.data(), static_cast<uint32_t>(data.size()), nullptr,
                                        nullptr, 0, 0, budget);
    }

    std::unique_ptr<veskar2::VuInterpreter> vu;
    std::vector<uint8_t> micro;
    std::vector<uint8_t> data;
};

} // namespace vutest
