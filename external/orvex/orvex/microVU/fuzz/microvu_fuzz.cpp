// Random programs on the recompilers against the Orvex interpreters.

#include "random_program.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!vudiff::initOnce())
        std::abort();
    vudiff::ByteReader in(data, size);
    const vudiff::Setup s = vudiff::randomProgram(in);
    const vudiff::Outcome ref = vudiff::run(s, false, 0);
    // A program still running after its budget is left alone: the
    // recompiler's blocks may overrun the budget.
    if (ref.vpuStat & (s.vu == 0 ? 1u : 0x100u))
        return 0;
    const vudiff::Outcome rec = vudiff::run(s, true, 0);
    const std::string diff = vudiff::compare(rec, ref, s.vu);
    if (!diff.empty()) {
        std::fprintf(stderr, "VU%d: %s\n", s.vu, diff.c_str());
        std::abort();
    }
    return 0;
}
