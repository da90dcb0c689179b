// Random valid selectors and spans through the reference draw-scanline.
// Half of the inputs are scenes the per-pixel model covers: local memory
// after the span must equal the model's byte for byte. The other half
// overwrite the interpolants and the selector with raw input (NaN,
// infinities, huge values, any row and length): nothing may be read or
// written outside local memory, the texel arrays and the palette.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "sw_fuzz_input.h"
#include "sw_pixel_model.h"

namespace {

using sw_fuzz::Reader;

OrvexGs::GSLocalMemory& Memory() {
    static OrvexGs::GSLocalMemory mem;
    return mem;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint32_t head = in.u32();
    std::mt19937 rng(in.u32());
    const bool raw = head & 1;
    const bool textured = raw || ((head >> 1) & 1);
    const int pixels = 1 + static_cast<int>(in.u32() % 2048u);
    const int start = static_cast<int>(head >> 2) & 7;
    const int left = start + 8 * static_cast<int>(in.u32() % static_cast<std::uint32_t>(
                                                                 (2048 - pixels - start) / 8 + 1));
    const int top = static_cast<int>(in.u32() % 2048u);
    static sw_test::TextureSet texture;
    sw_test::Scene sc = sw_test::RandomScene(rng, textured ? &texture : nullptr, pixels,
                                             std::min(left, 2048 - pixels), top);
    OrvexGs::GSLocalMemory& mem = Memory();
    static std::vector<std::uint8_t> model;
    static bool seeded = false;
    if (!seeded) {
        seeded = true;
        std::mt19937 fill(5);
        for (std::uint32_t i = 0; i < OrvexGs::GSLocalMemory::kMemorySize; i += 4) {
            const std::uint32_t v = fill();
            std::memcpy(mem.data() + i, &v, 4);
        }
    }
    if (!raw) {
        if (!isa_native::ScanlineKeyValid(sc.key))
            std::abort();
        model.assign(mem.data(), mem.data() + OrvexGs::GSLocalMemory::kMemorySize);
        sw_test::DrawReference(mem, sc);
        sw_test::PixelModel(model).Draw(sc);
        if (std::memcmp(model.data(), mem.data(), model.size()) != 0)
            std::abort();
        return 0;
    }
    // Raw selector bits brought into the rules the checker holds; the texel
    // row stride stays the one the texture was laid out with.
    isa_native::ScanlineKey key(static_cast<std::uint64_t>(in.u32()) |
                                static_cast<std::uint64_t>(in.u32()) << 32);
    key.tw = sc.key.tw;
    key._zero = 0;
    key.tfx = key.tfx % 5;
    if (key.mmin == 3)
        key.mmin = 2;
    if (key.abea == 3)
        key.abea = 2;
    if (key.abeb == 3)
        key.abeb = 2;
    if (key.abed == 3)
        key.abed = 2;
    if (key.fb() != 0 && key.fpsm == 3)
        key.fpsm = 0;
    if (key.zb() != 0 && key.zpsm == 3)
        key.zpsm = 0;
    if (key.prim != 3 || key.ftest || key.ztest)
        key.notest = 0;
    if (!key.aa1 || key.zw)
        key.edge = 0;
    if (key.prim == 3 && key.tfx != 4 && key.mmin == 0)
        key.fst = 1;
    if (!isa_native::ScanlineKeyValid(key))
        std::abort();
    sc.key = key;
    for (float* f :
         {&sc.span.pos[0], &sc.span.pos[3], &sc.span.tex[0], &sc.span.tex[1], &sc.span.tex[2],
          &sc.span.tex[3], &sc.grad.tex[0], &sc.grad.tex[1], &sc.grad.tex[2], &sc.grad.tex[3]})
        *f = in.value();
    for (int c = 0; c < 4; c++) {
        sc.span.rgba[c] = in.value();
        sc.grad.rgba[c] = in.value();
    }
    sc.span.p.zd = static_cast<double>(in.value());
    sc.grad.p.zd = static_cast<double>(in.value());
    sc.pixels = static_cast<int>(in.u32() % 4096u) - 8;
    sc.left = static_cast<int>(in.u32());
    sc.top = static_cast<int>(in.u32());
    sc.frameMask = in.u32();
    sc.depthMask = in.u32();
    sc.alphaRef = in.u32();
    texture.L = static_cast<int>(in.u32() % 8u);
    texture.mxl = static_cast<int>(in.u32() % 16u);
    texture.K = static_cast<std::int16_t>(in.u32());
    sw_test::DrawReference(mem, sc);
    return 0;
}
