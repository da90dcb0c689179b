// Random transfer registers and data pieces into the image writers, then
// random texture registers into the CLUT and the texture reads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvex/GS/GSLocalMemory.h"

using namespace OrvexGs;

namespace {

// Drives one GSLocalMemory, kept for the whole process, with values cut from the input. Reader
// hands out the first 24 bytes as three registers; the bytes after them go through WriteImage in
// small pieces, with tx and ty carrying the write position from one piece to the next. The same
// three words then serve as TEX0, TEXCLUT and TEXA, so the palette load and the texture reads run
// over memory which this input and earlier ones have written.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t word() {
        std::uint64_t v = 0;
        // Short input is filled up with zeros: with 3 bytes left the other five bytes of v stay 0,
        // and with none left the word is 0.
        const std::size_t n = size < 8 ? size : 8;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static GSLocalMemory* lm = new GSLocalMemory();
    Reader in{data, size};
    const GIFRegBITBLTBUF blt(in.word());
    const GIFRegTRXPOS pos(in.word());
    const GIFRegTRXREG reg(in.word());
    int tx = static_cast<int>(pos.DSAX);
    int ty = static_cast<int>(pos.DSAY);
    // Pieces of the rest, each in a buffer of its own exact size.
    while (in.size > 0) {
        // A piece is 1 to 97 bytes long, so the loop moves on each time: a first byte of 200 gives
        // 200 % 97 = 6, so 7 bytes. That byte stays part of the image data.
        const std::size_t n = std::min<std::size_t>(in.size, 1 + (in.data[0] % 97));
        std::vector<std::uint8_t> piece(in.data, in.data + n);
        in.data += n;
        in.size -= n;
        GSPsmTable[blt.DPSM].WriteImage(*lm, tx, ty, piece.data(), static_cast<int>(n), blt, pos,
                                        reg);
        if (ty > static_cast<int>(pos.DSAY) + static_cast<int>(reg.RRH)) {
            break;
        }
    }
    // Texture state from the same words.
    GIFRegTEX0 tex0(blt.U64 ^ (pos.U64 << 7));
    GIFRegTEXCLUT texclut(reg.U64);
    GIFRegTEXA texa(pos.U64);
    if (lm->clut().WriteTest(tex0, texclut)) {
        lm->clut().Write(tex0, texclut);
    }
    lm->clut().Read32(tex0, texa);
    std::uint32_t lo, hi;
    lm->clut().AlphaMinMax(lo, hi);
    const GSPsmInfo& f = GSPsmTable[tex0.PSM];
    const GSAddressTable table =
        f.Bind(static_cast<std::uint32_t>(tex0.TBP0), static_cast<std::uint32_t>(tex0.TBW),
               static_cast<std::uint32_t>(tex0.PSM));
    const int x0 = static_cast<int>(pos.SSAX & 255);
    const int y0 = static_cast<int>(pos.SSAY & 255);
    const int w = 1 + static_cast<int>(reg.RRW & 127);
    const int h = 1 + static_cast<int>(reg.RRH & 127);
    // The buffer is 32 pixels wider and 16 rows higher than the rectangle, and the pitch has to
    // match that width: w = 1 gives 33 pixels, or 132 bytes a row.
    std::vector<std::uint32_t> out(static_cast<std::size_t>(w + 32) * (h + 16));
    lm->ReadTexture(table, {x0, y0, x0 + w, y0 + h}, reinterpret_cast<std::uint8_t*>(out.data()),
                    (w + 32) * 4, texa);
    const GSVector4i aligned{0, 0, static_cast<int>(f.blockSize[0]),
                             static_cast<int>(f.blockSize[1])};
    f.ReadTextureAlignedIndexed(*lm, table, aligned, reinterpret_cast<std::uint8_t*>(out.data()),
                                (w + 32) * 4, texa);
    f.ReadTextureBlockIndexed(*lm, static_cast<std::uint32_t>(tex0.TBP0),
                              reinterpret_cast<std::uint8_t*>(out.data()), (w + 32) * 4, texa);
    lm->clut().InvalidateRange(static_cast<std::uint32_t>(blt.DBP),
                               static_cast<std::uint32_t>(blt.SBP), 0);
    (void)lm->GetPageBlockMasks(tex0);
    return 0;
}
