#pragma once

// What the GS state benchmarks share: a state whose draw does nothing, and
// GIF packets built quadword by quadword.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvex/GS/GSState.h"

namespace gsbench {

class NullDrawState final : public OrvexGs::GSState {
public:
    void Draw() override {}
};

struct Packet {
    std::vector<std::uint64_t> words;
    void qword(std::uint64_t lo, std::uint64_t hi) {
        words.push_back(lo);
        words.push_back(hi);
    }
    // flg 0 PACKED, 1 REGLIST, 2 IMAGE.
    void tag(std::uint32_t nloop, const std::vector<std::uint8_t>& regs, std::uint32_t flg = 0) {
        std::uint64_t hi = 0;
        for (std::size_t i = 0; i < regs.size(); ++i) {
            hi |= std::uint64_t{regs[i]} << (4 * i);
        }
        qword(nloop | std::uint64_t{flg} << 58 | std::uint64_t{regs.size() & 0xF} << 60, hi);
    }
    void ad(std::uint8_t address, std::uint64_t value) { qword(value, address); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words.data()); }
    std::uint32_t count() const { return static_cast<std::uint32_t>(words.size() / 2); }
};

} // namespace gsbench
