// Random micro memory and registers run on both units with small budgets:
// whatever the words, a run ends, stays inside its memories and leaves VF0
// and VI0 as they must read.

#include "runtime/vu/vu_interpreter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    static std::unique_ptr<veskar2::VuInterpreter> units[2] = {
        std::make_unique<veskar2::VuInterpreter>(0), std::make_unique<veskar2::VuInterpreter>(1)};
    for (int unit = 0; unit < 2; ++unit) {
        veskar2::VuInterpreter& vu = *units[unit];
        const uint32_t bytes = unit ? 0x4000 : 0x1000;
        std::vector<uint8_t> micro(bytes), memory(bytes);
        // The input fills micro memory, then the registers, then data memory.
        size_t at = 0;
        auto take = [&](void* out, size_t n) {
            const size_t k = size - at < n ? size - at : n;
            std::memcpy(out, data + at, k);
            at += k;
        };
        vu.reset();
        take(micro.data(), bytes);
        take(vu.vf, sizeof(vu.vf));
        take(vu.vi, sizeof(vu.vi));
        for (int32_t& v : vu.vi)
            v = static_cast<int16_t>(v);
        take(memory.data(), memory.size());
        const uint32_t start = (data[0] | data[1] << 8) & ~7u;
        const uint32_t budget = 1 + (data[2] | data[3] << 8) % 2048;
        vu.dBitEnable = data[4] & 1;
        vu.tBitEnable = (data[4] >> 1) & 1;
        vu.runMicroProgram(micro.data(), bytes, memory.data(), bytes, nullptr, nullptr, start, 0, 0,
                           budget);
        vu.continueMicroProgram(micro.data(), bytes, memory.data(), bytes, nullptr, nullptr, 0, 0,
                                budget);
        if (vu.vi[0] != 0 || vu.vf[0][3] != 0x3F800000u || vu.tpc >= bytes)
            std::abort();
    }
    return 0;
}
