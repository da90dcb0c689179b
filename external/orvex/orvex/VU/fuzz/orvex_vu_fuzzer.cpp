// Random micro memory, registers, data and budgets on both Orvex engines:
// whatever the words, a run ends within its budget, stays inside its
// memories, and VF0 and VI0 read as they must.

#include "orvex/VU/VuInterpreter.h"
#include "qnvu/Qnvu.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    static const bool ready = [] {
        std::string error;
        return qnvuInit(QnvuConfig{}, &error);
    }();
    if (!ready)
        std::abort();
    QnvuConfig config;
    config.vu0ClampMode = data[5] & 1 ? 1 : 0;
    config.vu1ClampMode = data[5] & 2 ? 1 : 0;
    qnvuSetOptions(config);
    qnvu::resetRegisterBlocks();
    size_t at = 6;
    auto take = [&](void* out, size_t n) {
        const size_t k = size - at < n ? size - at : n;
        std::memcpy(out, data + at, k);
        at += k;
    };
    // VU1 first: a VU0 program may write VU1's registers through its window.
    for (int unit = 1; unit >= 0; --unit) {
        VuRegisterBlock& block = unit ? qnvu::vu1Block : qnvu::vu0Block;
        const uint32_t bytes = unit ? 0x4000 : 0x1000;
        take(block.microMemoryBase, bytes);
        take(block.VF[1].u, 31 * 16);
        for (unsigned r = 1; r < 16; ++r) {
            uint16_t v = 0;
            take(&v, 2);
            block.VI[r].u = v;
        }
        take(block.dataMemoryBase, bytes);
        block.VI[vuTpc].u = (data[0] | data[1] << 8) & (bytes / 8 - 1);
        const uint32_t budget = 1 + (data[2] | data[3] << 8) % 4096;
        qnvu::vu0Block.VI[vuFbrst].u = data[4] & 0x0C0C;
        qnvu::vu0Block.VI[vuVpuStat].u |= unit ? 0x100 : 0x1;
        BaseVUmicroCPU* engine = unit ? qnvu::currentVu1 : qnvu::currentVu0;
        engine->execute(budget);
        engine->execute(budget);
        if (data[4] & 0x80)
            engine->step();
        if (block.VI[0].u != 0 || block.VF[0].u[0] != 0 || block.VF[0].u[3] != 0x3F800000u)
            std::abort();
        if (block.fmacQueued > 4 || block.intQueued > 4)
            std::abort();
    }
    return 0;
}
