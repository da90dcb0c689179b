#pragma once

// The tests' own view of the GS, written from the GS manual's descriptions:
// where a pixel lives in local memory (pages of blocks, blocks of columns,
// columns of words), and GIF packets built from the tag and register layouts.

#include "runtime/gs/gs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gs_manual {

using namespace veskar2::gs;

// ---- Local memory -------------------------------------------------------

// Block number of block (bx, by) of a page, as the manual's block maps lay
// the 32 blocks out: the 32-bit and 8-bit pages are 8 x 4 blocks, the 16-bit
// and 4-bit pages 4 x 8.
inline uint32_t bit(uint32_t v, int n) {
    return (v >> n) & 1;
}
inline uint32_t blockOf32(uint32_t bx, uint32_t by) {
    return bit(bx, 0) | bit(by, 0) << 1 | bit(bx, 1) << 2 | bit(by, 1) << 3 | bit(bx, 2) << 4;
}
inline uint32_t blockOf16(uint32_t bx, uint32_t by) {
    return bit(by, 0) | bit(bx, 0) << 1 | bit(by, 1) << 2 | bit(bx, 1) << 3 | bit(by, 2) << 4;
}
inline uint32_t blockOf16S(uint32_t bx, uint32_t by) {
    return bit(by, 0) | bit(bx, 0) << 1 | bit(by, 2) << 2 | bit(by, 1) << 3 | bit(bx, 1) << 4;
}

// Word of an 8 x 2 column of 32-bit pixels: pixel pairs side by side, the
// second row interleaved with the first.
inline uint32_t columnWord(uint32_t x, uint32_t y) {
    return bit(x, 0) | bit(y, 0) << 1 | ((x >> 1) & 3) << 2;
}

// Word of the 8-bit and 4-bit columns (16 x 4 and 32 x 4 pixels): the two
// lower rows of an even column and the two upper rows of an odd column have
// their 4-word halves swapped.
inline uint32_t columnWord8(uint32_t x, uint32_t y, uint32_t column) {
    const uint32_t swap = bit(y, 1) ^ (column & 1);
    return columnWord((x & 7) ^ (swap << 2), y & 1);
}

struct Location {
    uint32_t byte;   // byte address in local memory
    int nibble = -1; // 0 low, 1 high, -1 the whole element from byte on
};

inline bool isZ(uint8_t psm) {
    return (psm & 0x30) == 0x30;
}

inline Location locate(uint8_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    uint32_t pw, ph, blockW, blockH, block, offset; // offset in bytes or nibbles
    switch (psm) {
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
        pw = 64, ph = 64, blockW = 16, blockH = 8;
        break;
    case PSMT8:
        pw = 128, ph = 64, blockW = 16, blockH = 16;
        break;
    case PSMT4:
        pw = 128, ph = 128, blockW = 32, blockH = 16;
        break;
    default:
        pw = 64, ph = 32, blockW = 8, blockH = 8;
        break;
    }
    const uint32_t pagesPerRow = (psm == PSMT8 || psm == PSMT4) ? bw / 2 : bw;
    const uint32_t page = x / pw + (y / ph) * pagesPerRow;
    const uint32_t px = x % pw, py = y % ph;
    const uint32_t bx = px / blockW, by = py / blockH;
    const uint32_t ix = px % blockW, iy = py % blockH;
    switch (psm) {
    case PSMCT16:
    case PSMZ16:
        block = blockOf16(bx, by);
        break;
    case PSMCT16S:
    case PSMZ16S:
        block = blockOf16S(bx, by);
        break;
    case PSMT4:
        block = blockOf16(bx, by);
        break;
    default:
        block = blockOf32(bx, by);
        break;
    }
    if (isZ(psm))
        block ^= 24;
    Location at;
    switch (psm) {
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S: {
        const uint32_t column = iy / 2;
        offset = 2 * (column * 32 + 2 * columnWord(ix & 7, iy) + (ix >> 3));
        break;
    }
    case PSMT8: {
        const uint32_t column = iy / 4, cy = iy % 4;
        offset = column * 64 + 4 * columnWord8(ix, cy, column) + bit(ix, 3) * 2 + bit(cy, 1);
        break;
    }
    case PSMT4: {
        const uint32_t column = iy / 4, cy = iy % 4;
        const uint32_t nibble =
            column * 128 + 8 * columnWord8(ix, cy, column) + ((ix >> 3) & 3) * 2 + bit(cy, 1);
        offset = nibble / 2;
        at.nibble = nibble & 1;
        break;
    }
    default:
        offset = 4 * ((iy / 2) * 16 + columnWord(ix, iy));
        break;
    }
    at.byte = ((bp + page * 32 + block) * 256 + offset) & (localMemoryBytes - 1);
    switch (psm) {
    case PSMT8H:
        at.byte += 3;
        break;
    case PSMT4HL:
        at.byte += 3;
        at.nibble = 0;
        break;
    case PSMT4HH:
        at.byte += 3;
        at.nibble = 1;
        break;
    default:
        break;
    }
    return at;
}

inline uint32_t elementBits(uint8_t psm) {
    switch (psm) {
    case PSMCT24:
    case PSMZ24:
        return 24;
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
        return 16;
    case PSMT8:
    case PSMT8H:
        return 8;
    case PSMT4:
    case PSMT4HL:
    case PSMT4HH:
        return 4;
    default:
        return 32;
    }
}

inline uint32_t readAt(const uint8_t* memory, uint8_t psm, Location at) {
    if (at.nibble >= 0)
        return (memory[at.byte] >> (4 * at.nibble)) & 0xF;
    const uint32_t bits = elementBits(psm);
    uint32_t v = 0;
    std::memcpy(&v, memory + at.byte, bits == 24 ? 4 : bits / 8);
    return bits == 24 ? v & 0xFFFFFF : v;
}

inline uint32_t pageWidth(uint8_t psm) {
    return (psm == PSMT8 || psm == PSMT4) ? 128 : 64;
}
inline uint32_t pageHeight(uint8_t psm) {
    switch (psm) {
    case PSMT4:
        return 128;
    case PSMT8:
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
        return 64;
    default:
        return 32;
    }
}

// ---- GIF packets --------------------------------------------------------

enum Flg : uint64_t { packed = 0, reglist = 1, image = 2 };

class GifWriter {
public:
    // A GIF tag: NLOOP bits 0-14, EOP 15, PRE 46, PRIM 47-57, FLG 58-59,
    // NREG 60-63, then the sixteen 4-bit register descriptors.
    GifWriter& tag(uint32_t nloop, Flg flg, const std::vector<uint8_t>& regs, bool eop = false,
                   bool pre = false, uint32_t prim = 0) {
        uint64_t lo = (nloop & 0x7FFF) | uint64_t(eop) << 15 | uint64_t(pre) << 46 |
                      uint64_t(prim & 0x7FF) << 47 | uint64_t(flg) << 58 |
                      uint64_t(regs.size() & 0xF) << 60;
        uint64_t hi = 0;
        for (size_t i = 0; i < regs.size(); ++i)
            hi |= uint64_t(regs[i] & 0xF) << (4 * i);
        return qword(lo, hi);
    }
    GifWriter& qword(uint64_t lo, uint64_t hi) {
        put64(lo);
        return put64(hi);
    }
    GifWriter& ad(uint8_t address, uint64_t value) { return qword(value, address); }
    GifWriter& put64(uint64_t v) {
        const size_t at = bytes.size();
        bytes.resize(at + 8);
        std::memcpy(bytes.data() + at, &v, 8);
        return *this;
    }
    GifWriter& raw(const std::vector<uint8_t>& data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // PACKED register quadwords.
    GifWriter& rgbaq(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        return qword(r | uint64_t(g) << 32, b | uint64_t(a) << 32);
    }
    GifWriter& st(float s, float t, float q) {
        uint32_t si, ti, qi;
        std::memcpy(&si, &s, 4);
        std::memcpy(&ti, &t, 4);
        std::memcpy(&qi, &q, 4);
        return qword(si | uint64_t(ti) << 32, qi);
    }
    GifWriter& xyz2(uint16_t x, uint16_t y, uint32_t z, bool adc = false) {
        return qword(x | uint64_t(y) << 32, z | uint64_t(adc) << 47);
    }
    GifWriter& xyzf2(uint16_t x, uint16_t y, uint32_t z, uint8_t f, bool adc = false) {
        return qword(x | uint64_t(y) << 32,
                     uint64_t(z & 0xFFFFFF) << 4 | uint64_t(f) << 36 | uint64_t(adc) << 47);
    }

    std::vector<uint8_t> bytes;
};

// Register values, from the manual's register layouts.
inline uint64_t bitbltbuf(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t dbp, uint32_t dbw,
                          uint32_t dpsm) {
    return sbp | uint64_t(sbw) << 16 | uint64_t(spsm) << 24 | uint64_t(dbp) << 32 |
           uint64_t(dbw) << 48 | uint64_t(dpsm) << 56;
}
inline uint64_t trxpos(uint32_t ssax, uint32_t ssay, uint32_t dsax, uint32_t dsay,
                       uint32_t dir = 0) {
    return ssax | uint64_t(ssay) << 16 | uint64_t(dsax) << 32 | uint64_t(dsay) << 48 |
           uint64_t(dir) << 59;
}
inline uint64_t trxreg(uint32_t w, uint32_t h) {
    return w | uint64_t(h) << 32;
}
inline uint64_t frame(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t fbmsk = 0) {
    return fbp | uint64_t(fbw) << 16 | uint64_t(psm) << 24 | uint64_t(fbmsk) << 32;
}
inline uint64_t scissor(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    return x0 | uint64_t(x1) << 16 | uint64_t(y0) << 32 | uint64_t(y1) << 48;
}
inline uint64_t tex0(uint32_t tbp0, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th,
                     uint32_t cbp = 0, uint32_t cpsm = 0, uint32_t csm = 0, uint32_t csa = 0,
                     uint32_t cld = 0, uint32_t tcc = 0, uint32_t tfx = 0) {
    return tbp0 | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 |
           uint64_t(th) << 30 | uint64_t(tcc) << 34 | uint64_t(tfx) << 35 | uint64_t(cbp) << 37 |
           uint64_t(cpsm) << 51 | uint64_t(csm) << 55 | uint64_t(csa) << 56 | uint64_t(cld) << 61;
}
inline uint64_t texclut(uint32_t cbw, uint32_t cou, uint32_t cov) {
    return cbw | uint64_t(cou) << 6 | uint64_t(cov) << 12;
}
inline uint64_t dispfb(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t dbx = 0,
                       uint32_t dby = 0) {
    return fbp | uint64_t(fbw) << 9 | uint64_t(psm) << 15 | uint64_t(dbx) << 32 |
           uint64_t(dby) << 43;
}
inline uint64_t display(uint32_t dx, uint32_t dy, uint32_t magh, uint32_t magv, uint32_t dw,
                        uint32_t dh) {
    return dx | uint64_t(dy) << 12 | uint64_t(magh) << 23 | uint64_t(magv) << 27 |
           uint64_t(dw) << 32 | uint64_t(dh) << 44;
}
inline uint64_t pmode(bool en1, bool en2, bool mmod, bool amod, bool slbg, uint32_t alp) {
    return uint64_t(en1) | uint64_t(en2) << 1 | uint64_t(1) << 2 | uint64_t(mmod) << 5 |
           uint64_t(amod) << 6 | uint64_t(slbg) << 7 | uint64_t(alp) << 8;
}

// A host-to-local upload: BITBLTBUF, TRXPOS, TRXREG, TRXDIR 0 by A+D, then
// the image data as IMAGE quadwords (padded to whole quadwords).
inline std::vector<uint8_t> uploadPacket(uint32_t dbp, uint32_t dbw, uint32_t dpsm, uint32_t x,
                                         uint32_t y, uint32_t w, uint32_t h,
                                         const std::vector<uint8_t>& data) {
    GifWriter gif;
    gif.tag(4, packed, {0xE})
        .ad(0x50, bitbltbuf(0, 0, 0, dbp, dbw, dpsm))
        .ad(0x51, trxpos(0, 0, x, y))
        .ad(0x52, trxreg(w, h))
        .ad(0x53, 0);
    std::vector<uint8_t> padded = data;
    padded.resize((data.size() + 15) / 16 * 16, 0);
    // NLOOP has 15 bits: a larger image takes several IMAGE tags.
    for (size_t at = 0; at < padded.size(); at += 0x7FFF * 16) {
        const size_t n = std::min<size_t>(padded.size() - at, 0x7FFF * 16);
        gif.tag(static_cast<uint32_t>(n / 16), image, {}, at + n == padded.size());
        gif.bytes.insert(gif.bytes.end(), padded.begin() + at, padded.begin() + at + n);
    }
    return gif.bytes;
}

} // namespace gs_manual
