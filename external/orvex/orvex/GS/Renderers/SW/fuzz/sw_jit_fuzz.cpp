// The generated draw-scanline function of a selector made from the input's
// bits against the reference draw-scanline: the same span over the same local
// memory must leave it equal byte for byte, and the function must keep the
// Windows x64 callee-saved registers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "sw_draw_scanline_diff.h"
#include "sw_fuzz_input.h"

namespace {

OrvexGs::GSLocalMemory& Memory() {
    static OrvexGs::GSLocalMemory mem;
    return mem;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sw_fuzz::Reader in{data, size};
    const std::uint64_t keyBits =
        static_cast<std::uint64_t>(in.u32()) | static_cast<std::uint64_t>(in.u32()) << 32;
    std::mt19937 rng(in.u32());
    const int pixels = 1 + static_cast<int>(in.u32() % 2048u);
    const int start = static_cast<int>(in.u32() % 8u);
    const int left = start + 8 * static_cast<int>(in.u32() % static_cast<std::uint32_t>(
                                                                 (2048 - pixels - start) / 8 + 1));
    const int top = static_cast<int>(in.u32() % 2048u);
    static sw_test::TextureSet texture;
    sw_test::Scene sc = sw_test::RandomScene(rng, nullptr, pixels, left, top);
    const std::uint32_t fm = in.u32();
    sc.key = sw_test::RawValidKey(keyBits, fm, in.u32(), sc);
    if (sc.key.notest) {
        sc.left &= ~7;
        sc.pixels = std::min((sc.pixels + 7) & ~7, 2048 - sc.left);
    }
    if (sc.key.fb() != 0 && sc.key.tfx != 4)
        sw_test::RandomTexture(rng, sc, texture, static_cast<float>(sc.pixels));
    if (sc.key.prim == 3)
        sc.span.texU[3] = in.u32();
    OrvexGs::GSLocalMemory& mem = Memory();
    static std::vector<std::uint8_t> startMem(OrvexGs::GSLocalMemory::kMemorySize),
        expected(OrvexGs::GSLocalMemory::kMemorySize);
    static bool seeded = false;
    if (!seeded) {
        seeded = true;
        sw_test::Seed(mem, 73);
    }
    const sw_test::Outcome o = sw_test::Compare(mem, sc, startMem, expected);
    if (!o.generated || !o.abiKept || o.firstDifference != SIZE_MAX)
        std::abort();
    return 0;
}
