// The row paths of the sprite and triangle rasterizers: the pixel pipeline
// over up to 64 pixels of one row, eight pixels a step with AVX2. Each step
// keeps the pipeline's order (fog, alpha test, destination read and its
// test, depth test, blending, alpha forcing, frame mask, packing, stores);
// only the loop over pixels moves inside each step, which the plan allows
// just where the pixels cannot see each other's stores.

#include "page_layout.h"
#include "raster_internal.h"
#include "runtime/gs/gs.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

namespace veskar2::raster {

namespace {

// Translates a buffer's format, base block and width into the terms BufferRows computes addresses
// from. The format is compared whole, and one that is not listed gives false with `out` and `kind`
// left as they were.
bool layoutOf(uint32_t psm, uint32_t base, uint32_t width, BufferRows& out, ElementKind& kind) {
    const uint16_t* table = nullptr;
    uint32_t log2h = 5;
    switch (psm) {
    case gs::PSMCT32:
        table = gs_layout::pageLayout32;
        kind = ElementKind::word;
        break;
    case gs::PSMCT24:
        table = gs_layout::pageLayout32;
        kind = ElementKind::low24;
        break;
    case gs::PSMZ32:
        table = gs_layout::pageLayoutZ32;
        kind = ElementKind::word;
        break;
    case gs::PSMZ24:
        table = gs_layout::pageLayoutZ32;
        kind = ElementKind::low24;
        break;
    case gs::PSMCT16:
        table = gs_layout::pageLayout16;
        log2h = 6;
        kind = ElementKind::half;
        break;
    case gs::PSMCT16S:
        table = gs_layout::pageLayout16S;
        log2h = 6;
        kind = ElementKind::half;
        break;
    case gs::PSMZ16:
        table = gs_layout::pageLayoutZ16;
        log2h = 6;
        kind = ElementKind::half;
        break;
    case gs::PSMZ16S:
        table = gs_layout::pageLayoutZ16S;
        log2h = 6;
        kind = ElementKind::half;
        break;
    default:
        return false;
    }
    // The table holds one full page of entries for each of the 32 block offsets a base can have
    // within a page: 64 columns by 32 rows, or by 64 for 16-bit formats. Base 33 in a 32-bit
    // format gives pageBase 1 and a table that starts at entry 1 * 2048.
    out.table = table + (base & 31) * (64u << log2h);
    out.pageBase = base >> 5;
    out.width = width;
    out.log2h = log2h;
    const bool half = kind == ElementKind::half;
    out.pageElements = half ? 4096 : 2048;
    out.shift = half ? 1 : 2;
    // The mask wraps a byte address at 4 MB and clears its lowest bits, so an element that runs
    // past the end of memory lands at the start again and stays aligned to its own size.
    out.mask = half ? 0x3FFFFEu : 0x3FFFFCu;
    return true;
}

// The kind is settled when the template is instantiated, so the store loops carry no format test.
// memcpy stands in for a wider pointer access, which the byte array's type would not permit.
template <ElementKind K> inline void storeElement(uint8_t* at, uint32_t value) {
    if constexpr (K == ElementKind::word) {
        std::memcpy(at, &value, 4);
    } else if constexpr (K == ElementKind::low24) {
        // The three low bytes alone, as the one-pixel store: byte 3 may be
        // read as a PSMT8H or PSMT4Hx texel by another band meanwhile.
        const uint16_t low = static_cast<uint16_t>(value);
        std::memcpy(at, &low, 2);
        at[2] = static_cast<uint8_t>(value >> 16);
    } else if constexpr (K == ElementKind::half) {
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(at, &v, 2);
    }
}

// The elements at the first m of eight byte addresses (loads one by one:
// they beat a gather here), the other lanes 0.
template <ElementKind K>
inline __m256i loadElements(const uint8_t* memory, const uint32_t* addresses, int32_t m) {
    // Lanes from m on stay 0. Their addresses are not read, since the callers compute addresses
    // for the first m lanes and leave the rest at 0.
    alignas(32) uint32_t values[8] = {};
    for (int32_t k = 0; k < m; ++k) {
        const uint8_t* at = memory + addresses[k];
        if constexpr (K == ElementKind::half) {
            uint16_t v;
            std::memcpy(&v, at, 2);
            values[k] = v;
        } else {
            uint32_t v;
            std::memcpy(&v, at, 4);
            // A 24-bit element is read as a full word and then loses byte 3, which belongs to
            // other data; a depth comparison or an alpha taken from it would otherwise depend on
            // that data.
            values[k] = K == ElementKind::low24 ? (v & 0xFFFFFFu) : v;
        }
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(values));
}

// Eight bytes are read however many pixels the step has. The row arrays hold 64 entries and the
// callers advance by eight, so the read stays inside them; what the surplus lanes hold must be
// masked off or ignored later.
inline __m256i bytesToLanes(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The low byte of each of eight lanes.
inline void storeLanes(uint8_t* to, __m256i v) {
    // The shuffle works inside 128-bit halves, so each half gathers the low bytes of its four
    // lanes into its first four bytes, and the two 32-bit results are joined below. The upper bits
    // of a lane are dropped without clamping, so a caller has to bring values to 0..255 first.
    const __m128i pack = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(v), pack);
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), pack);
    const uint64_t bytes =
        uint64_t(uint32_t(_mm_cvtsi128_si32(lo))) | uint64_t(uint32_t(_mm_cvtsi128_si32(hi))) << 32;
    std::memcpy(to, &bytes, 8);
}

// AVX2 has no integer "not", nor "less or equal"; flipping a comparison's mask supplies both.
inline __m256i notMask(__m256i m) {
    return _mm256_xor_si256(m, _mm256_set1_epi32(-1));
}

// The blend picks byte by byte from each byte's top bit, so the mask has to be 0 or -1 across a
// whole lane, as the comparisons give it. A partial mask would mix bytes of both values.
inline __m256i select(__m256i mask, __m256i yes, __m256i no) {
    return _mm256_blendv_epi8(no, yes, mask);
}

// BufferRows::address of columns x .. x + 7, all in one page's row.
inline void addressesOfRun(const BufferRows& rows, uint32_t start, const uint16_t* row, int32_t x,
                           uint32_t* out) {
    // The caller guarantees that x & 63 is at most 56, or the load would run into the next row's
    // entries. For x = 72 the page step is 1 and the entries are 8..15 of the row. `out` must be
    // aligned to 32 bytes for the store at the end.
    const uint32_t ux = uint32_t(x);
    const __m256i entries =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + (ux & 63))));
    const __m256i element = _mm256_add_epi32(
        _mm256_set1_epi32(int32_t(start + (ux >> 6) * rows.pageElements)), entries);
    const __m256i at =
        _mm256_and_si256(_mm256_sll_epi32(element, _mm_cvtsi32_si128(int(rows.shift))),
                         _mm256_set1_epi32(int32_t(rows.mask)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), at);
}

// The eight addresses of a 32-bit block row are four pairs of neighbouring
// words.
inline bool pairedWords(const uint32_t* at) {
    // Tested on the actual addresses, not assumed from the format, so a pair that is split, for
    // instance by the wrap of the address mask, falls back to single stores.
    return at[1] == at[0] + 4 && at[3] == at[2] + 4 && at[5] == at[4] + 4 && at[7] == at[6] + 4;
}

// Unsigned a > b in each lane.
inline __m256i greaterUnsigned(__m256i a, __m256i b) {
    // The AVX2 comparison is signed. Flipping the top bit of both sides maps unsigned order onto
    // signed order: 0xFFFFFFFF against 1 becomes 0x7FFFFFFF against 0x80000001, which is greater,
    // as it should be.
    const __m256i bias = _mm256_set1_epi32(int32_t(0x80000000u));
    return _mm256_cmpgt_epi32(_mm256_xor_si256(a, bias), _mm256_xor_si256(b, bias));
}

// The lane form of alphaPasses, and the two must agree because shadeRectangle uses the scalar one
// for its fill. Alpha and reference both lie in 0..255, so signed comparisons are enough; "at
// most" and "at least" are made by inverting the opposite "greater".
__m256i alphaTestMask(const RowPlan& p, __m256i a) {
    const __m256i ones = _mm256_set1_epi32(-1);
    if (!p.ate)
        return ones;
    const __m256i ref = _mm256_set1_epi32(int32_t(p.aref));
    switch (p.atst) {
    case 0:
        return _mm256_setzero_si256();
    case 1:
        return ones;
    case 2:
        return _mm256_cmpgt_epi32(ref, a);
    case 3:
        return notMask(_mm256_cmpgt_epi32(a, ref));
    case 4:
        return _mm256_cmpeq_epi32(a, ref);
    case 5:
        return notMask(_mm256_cmpgt_epi32(ref, a));
    case 6:
        return _mm256_cmpgt_epi32(a, ref);
    default:
        return notMask(_mm256_cmpeq_epi32(a, ref));
    }
}

// One channel of the blend: ((X - Y) x Cf >> 7) + W, clamped to a byte
// (COLCLAMP) or cut to its low 8 bits.
inline __m256i blendLanes(const RowPlan& p, __m256i cs, __m256i cd, __m256i cf) {
    // The arithmetic shift keeps the sign of a negative difference and rounds it down. With X = 0,
    // Y = 100, Cf = 64 and W = 30 the sum is (-6400 >> 7) + 30 = -20, which gives 0 when clamped
    // and 236 when cut to 8 bits. Selectors above 1 stand for zero in the three colour terms.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i x = p.blendA == 0 ? cs : (p.blendA == 1 ? cd : zero);
    const __m256i y = p.blendB == 0 ? cs : (p.blendB == 1 ? cd : zero);
    const __m256i w = p.blendD == 0 ? cs : (p.blendD == 1 ? cd : zero);
    const __m256i v =
        _mm256_add_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(x, y), cf), 7), w);
    if (!p.colourClamp)
        return _mm256_and_si256(v, _mm256_set1_epi32(255));
    return _mm256_min_epi32(_mm256_max_epi32(v, zero), _mm256_set1_epi32(255));
}

// Handles a row in steps of eight lanes, narrowing one mask, `alive`, through scissor, alpha,
// destination alpha and depth tests before anything is stored. The template flags remove whole
// stages, while rarer choices stay as run-time tests on the plan. n may be at most rowChunk, and
// the plan must be one planRows accepted, since no check for overlap or undo logging is made here.
template <ElementKind F, ElementKind D, bool ReadDest, bool ZTest, bool Blend>
uint32_t shadeRowWith(const RowPlan& plan, int32_t y, const RowPixels& px, int32_t n) {
    // The vertical scissor is the same for the whole row and is settled once here; the horizontal
    // one is tested lane by lane further down.
    if (y < plan.scay0 || y > plan.scay1 || n <= 0)
        return 0;
    // A private copy: the stores below go through byte pointers, which would
    // otherwise make every field be loaded again after each one.
    const RowPlan p = plan;
    uint8_t* const memory = p.memory;
    const uint32_t frameStart = p.frame.rowStart(y);
    const uint16_t* const frameRow = p.frame.rowTable(y);
    uint32_t depthStart = 0;
    const uint16_t* depthRow = nullptr;
    if constexpr (D != ElementKind::none) {
        depthStart = p.depth.rowStart(y);
        depthRow = p.depth.rowTable(y);
    }
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    // With just a "greater than" to compare with, the inclusive scissor bounds are widened by one
    // on both sides: x > scax0 - 1 means x >= scax0.
    const __m256i scissorLow = _mm256_set1_epi32(p.scax0 - 1);
    const __m256i scissorHigh = _mm256_set1_epi32(p.scax1 + 1);
    const __m256i failColour = _mm256_set1_epi32(p.failColour ? -1 : 0);
    const __m256i failDepth = _mm256_set1_epi32(p.failDepth ? -1 : 0);
    const __m256i failKeep = _mm256_set1_epi32(p.failKeepAlpha ? -1 : 0);
    // With afail 0 a pixel that fails the alpha test is dropped altogether. With the other values
    // it lives on, goes through the remaining tests, and then writes just what failColour and
    // failDepth permit.
    const __m256i failSurvives = _mm256_set1_epi32(p.afail != 0 ? -1 : 0);
    uint32_t count = 0;
    for (int32_t i0 = 0; i0 < n; i0 += 8) {
        // The last step may be short: n = 20 runs with m = 8, 8 and 4.
        const int32_t m = std::min<int32_t>(8, n - i0);
        alignas(32) uint32_t frameAt[8] = {};
        alignas(32) uint32_t depthAt[8] = {};
        const int32_t firstColumn = px.column[i0];
        // The bound 56 keeps the eight columns in one 64-column page row: 56 + 7 = 63 is the last
        // entry. From column 57 on, the run would need entries of the next page, which the table
        // lookup in addressesOfRun cannot give.
        const bool run = m == 8 && px.column[i0 + 7] - firstColumn == 7 && (firstColumn & 63) <= 56;
        // The eight columns of one block row.
        const bool wholeRow = run && (firstColumn & 7) == 0;
        if (run) {
            // Eight neighbours inside one page row: their layout entries
            // are adjacent.
            addressesOfRun(p.frame, frameStart, frameRow, firstColumn, frameAt);
            if constexpr (D != ElementKind::none)
                addressesOfRun(p.depth, depthStart, depthRow, firstColumn, depthAt);
        } else {
            // Scattered columns, a short last step or a page crossing take the general address of
            // each pixel. Lanes from m on keep address 0, which is harmless because `alive` is
            // clear for them and no store follows.
            for (int32_t k = 0; k < m; ++k) {
                const int32_t x = px.column[i0 + k];
                frameAt[k] = p.frame.address(frameStart, frameRow, x);
                if constexpr (D != ElementKind::none)
                    depthAt[k] = p.depth.address(depthStart, depthRow, x);
            }
        }
        // Lane k is live when k < m. Every later mask is combined with this one, so leftovers in
        // the row arrays beyond n can neither be counted nor stored.
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(m), lane);
        const __m256i x = _mm256_maskload_epi32(reinterpret_cast<const int*>(px.column + i0), live);
        __m256i alive =
            _mm256_and_si256(live, _mm256_and_si256(_mm256_cmpgt_epi32(x, scissorLow),
                                                    _mm256_cmpgt_epi32(scissorHigh, x)));
        __m256i r = bytesToLanes(px.red + i0);
        __m256i g = bytesToLanes(px.green + i0);
        __m256i b = bytesToLanes(px.blue + i0);
        const __m256i a = bytesToLanes(px.alpha + i0);
        // Fog.
        if (p.fog) {
            // The two products are shifted separately, so their fractions are lost separately, and
            // the scalar fill in shadeRectangle does the same. With f = 128, colour 200 and fog
            // colour 100 the result is 100 + (12700 >> 8) = 149; with f = 255 a colour of 200
            // comes out as 199.
            const __m256i f = bytesToLanes(px.fog + i0);
            const __m256i inv = _mm256_sub_epi32(_mm256_set1_epi32(255), f);
            auto fogged = [&](__m256i c, uint32_t colour) {
                return _mm256_add_epi32(
                    _mm256_srli_epi32(_mm256_mullo_epi32(c, f), 8),
                    _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(int32_t(colour)), inv),
                                      8));
            };
            r = _mm256_and_si256(fogged(r, p.fogcol[0]), byteMask);
            g = _mm256_and_si256(fogged(g, p.fogcol[1]), byteMask);
            b = _mm256_and_si256(fogged(b, p.fogcol[2]), byteMask);
        }
        // Alpha test.
        const __m256i pass = p.ate ? alphaTestMask(p, a) : _mm256_set1_epi32(-1);
        const __m256i fail = notMask(pass);
        // A failing pixel leaves `alive` here if afail is 0. Otherwise it stays in the count
        // returned at the end, even if the masks below let it write nothing.
        alive = _mm256_and_si256(alive, _mm256_or_si256(pass, failSurvives));
        // Colour and depth carry separate write masks because afail can permit one without the
        // other; both are joined with `alive` just before the stores.
        const __m256i colourWrite = _mm256_or_si256(pass, _mm256_and_si256(fail, failColour));
        const __m256i depthWrite = _mm256_or_si256(pass, _mm256_and_si256(fail, failDepth));
        const __m256i keepAlpha = _mm256_and_si256(fail, failKeep);
        // Destination read and its alpha test.
        __m256i cd = _mm256_setzero_si256();
        if constexpr (ReadDest) {
            // `d` keeps the element as stored and `cd` holds it widened to 8 bits a channel. The
            // destination alpha test needs the raw bit, while blending and masking work on the
            // wide form. All lanes of the step are read before any of them is stored.
            const __m256i d = loadElements<F>(memory, frameAt, m);
            if (p.frame16) {
                // Spreads 5:5:5:1 over the 8:8:8:8 positions with the low three bits of each
                // colour left 0, and the alpha bit in bit 31. 0xFFFF becomes 0x80F8F8F8, so a set
                // alpha bit counts as 128, a factor of one in the blend.
                cd = _mm256_or_si256(
                    _mm256_or_si256(
                        _mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x1F)), 3),
                        _mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x3E0)), 6)),
                    _mm256_or_si256(
                        _mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x7C00)), 9),
                        _mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x8000)), 16)));
            } else if (p.ct24Alpha) {
                // A 24-bit frame stores no alpha, and loadElements cleared that byte. Setting it
                // to 0x80 gives a blend by destination alpha the factor 128, that is one.
                cd = _mm256_or_si256(d, _mm256_set1_epi32(int32_t(0x80000000u)));
            } else {
                cd = d;
            }
            // The pixel survives when the stored alpha's top bit equals datm. The bit is taken
            // from `d`, at position 31 or 15 as planRows chose, not from the widened colour.
            if (p.date) {
                const __m256i bit =
                    _mm256_and_si256(_mm256_srlv_epi32(d, _mm256_set1_epi32(int32_t(p.dateBit))),
                                     _mm256_set1_epi32(1));
                alive = _mm256_and_si256(
                    alive, _mm256_cmpeq_epi32(bit, _mm256_set1_epi32(int32_t(p.datm))));
            }
        }
        // Depth test.
        const __m256i z = _mm256_maskload_epi32(reinterpret_cast<const int*>(px.depth + i0), live);
        // Depth test 3 wants strictly greater; the other value that gets here, 2, accepts equal
        // depths too, written as "stored is not greater". The comparison is unsigned, or depths
        // from 0x80000000 up would count as below the small ones.
        if constexpr (ZTest) {
            const __m256i stored = loadElements<D>(memory, depthAt, m);
            const __m256i passes =
                p.depthTest == 3 ? greaterUnsigned(z, stored) : notMask(greaterUnsigned(stored, z));
            alive = _mm256_and_si256(alive, passes);
        }
        // Gathers the top bit of each lane into bits 0..7. If no pixel is left, blending, packing
        // and stores are skipped for this step.
        const uint32_t aliveBits = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(alive)));
        if (aliveBits == 0)
            continue;
        count += uint32_t(__builtin_popcount(aliveBits));
        // Colour.
        if constexpr (Blend) {
            __m256i use = _mm256_set1_epi32(-1);
            // With PABE the blend applies where the source alpha has its top bit set, from 128 up;
            // the other lanes keep the unblended colour through `select` below.
            if (p.pabe)
                use = _mm256_cmpgt_epi32(a, _mm256_set1_epi32(0x7F));
            // The destination's alpha comes from the widened value, so 16-bit and 24-bit frames
            // already carry their 0 or 128 here.
            const __m256i ad = _mm256_srli_epi32(cd, 24);
            const __m256i cf =
                p.blendC == 0 ? a : (p.blendC == 1 ? ad : _mm256_set1_epi32(p.blendFix));
            const __m256i br = blendLanes(p, r, _mm256_and_si256(cd, byteMask), cf);
            const __m256i bg =
                blendLanes(p, g, _mm256_and_si256(_mm256_srli_epi32(cd, 8), byteMask), cf);
            const __m256i bb =
                blendLanes(p, b, _mm256_and_si256(_mm256_srli_epi32(cd, 16), byteMask), cf);
            r = select(use, br, r);
            g = select(use, bg, g);
            b = select(use, bb, b);
        }
        // Alpha forcing waits until after the blend, so that the factor and the PABE test above
        // see the source alpha without the added bit.
        __m256i alpha = a;
        if (p.forceAlpha)
            alpha = _mm256_or_si256(alpha, _mm256_set1_epi32(0x80));
        // The channels are joined with plain "or", which is right just because each is within
        // 0..255 by now; a larger value would spill into its neighbour.
        __m256i word =
            _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(alpha, 24), _mm256_slli_epi32(b, 16)),
                            _mm256_or_si256(_mm256_slli_epi32(g, 8), r));
        if (p.fbmsk != 0) {
            const __m256i fm = _mm256_set1_epi32(int32_t(p.fbmsk));
            // Bits set in the mask keep the destination and clear ones take the new value. This
            // happens on the 8:8:8:8 form, before a 16-bit frame is packed, so the mask's bits
            // address the wide channels. planRows requests the destination read whenever the mask
            // is not zero, or `cd` would be 0 here.
            word = _mm256_or_si256(_mm256_andnot_si256(fm, word), _mm256_and_si256(cd, fm));
        }
        if (p.failKeepAlpha) {
            // Lanes that failed the alpha test under afail 3 write their colour but put back the
            // alpha byte the frame already had; lanes that passed take the new word whole.
            const __m256i kept =
                _mm256_or_si256(_mm256_and_si256(word, _mm256_set1_epi32(0x00FFFFFF)),
                                _mm256_and_si256(cd, _mm256_set1_epi32(int32_t(0xFF000000u))));
            word = select(keepAlpha, kept, word);
        }
        // The reverse of the widening above: the top five bits of each colour and the top bit of
        // alpha. 0x80F8F8F8 packs to 0xFFFF, so a destination kept by the mask returns unchanged.
        if (p.frame16) {
            const __m256i five = _mm256_set1_epi32(0x1F);
            word = _mm256_or_si256(
                _mm256_or_si256(
                    _mm256_and_si256(_mm256_srli_epi32(word, 3), five),
                    _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(word, 11), five), 5)),
                _mm256_or_si256(
                    _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(word, 19), five), 10),
                    _mm256_slli_epi32(_mm256_srli_epi32(word, 31), 15)));
        }
        // Stores.
        alignas(32) uint32_t words[8];
        alignas(32) uint32_t depths[8];
        // AVX2 has no scatter store, so the lanes go through small arrays and are written one
        // address at a time.
        _mm256_store_si256(reinterpret_cast<__m256i*>(words), word);
        _mm256_store_si256(reinterpret_cast<__m256i*>(depths), z);
        uint32_t frameBits =
            uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(alive, colourWrite))));
        // Depth writing is a run-time flag, not a template one: a buffer may be there for the test
        // alone, and then the bits stay 0 and nothing below is stored.
        uint32_t depthBits = 0;
        if constexpr (D != ElementKind::none)
            if (p.zWrite)
                depthBits = uint32_t(
                    _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(alive, depthWrite))));
        // A full step needs no scan for set bits. Clearing frameBits afterwards keeps the loop
        // below from storing the same eight elements again.
        if (frameBits == 0xFF) {
            // The word kind is required because the pairs are copied as 8 bytes; for a 24-bit
            // frame that would overwrite byte 3 of both words.
            if (F == ElementKind::word && wholeRow && pairedWords(frameAt)) {
                // A block row: four runs of two neighbouring words.
                for (int k = 0; k < 8; k += 2)
                    std::memcpy(memory + frameAt[k], words + k, 8);
            } else {
                for (int k = 0; k < 8; ++k)
                    storeElement<F>(memory + frameAt[k], words[k]);
            }
            frameBits = 0;
        }
        while (frameBits != 0) {
            const int k = __builtin_ctz(frameBits);
            // Clears the lowest set bit, the one just taken, so the loop runs once for each
            // surviving pixel.
            frameBits &= frameBits - 1;
            storeElement<F>(memory + frameAt[k], words[k]);
        }
        // Depth follows the same two ways as colour. Its stores may come after the colour stores
        // because planRows turned down draws whose frame and Z pages meet.
        if constexpr (D != ElementKind::none) {
            if (depthBits == 0xFF) {
                if (D == ElementKind::word && wholeRow && pairedWords(depthAt)) {
                    for (int k = 0; k < 8; k += 2)
                        std::memcpy(memory + depthAt[k], depths + k, 8);
                } else {
                    for (int k = 0; k < 8; ++k)
                        storeElement<D>(memory + depthAt[k], depths[k]);
                }
                depthBits = 0;
            }
            while (depthBits != 0) {
                const int k = __builtin_ctz(depthBits);
                depthBits &= depthBits - 1;
                storeElement<D>(memory + depthAt[k], depths[k]);
            }
        }
    }
    return count;
}

// Stands in for a draw whose depth test rejects everything, so the caller gets a plan it can run
// like the others, with a count of 0.
uint32_t shadeNothing(const RowPlan&, int32_t, const RowPixels&, int32_t) {
    return 0;
}

// The shader table, [frame kind][depth kind][read][test][blend]; invalid
// combinations (a depth test without a Z buffer) stay empty.
using ShaderTable = std::array<RowShader, 3 * 4 * 8>;

// Enters the shaders of one frame and depth kind. Blending without a read is left empty, as the
// blend needs the destination.
template <ElementKind F, ElementKind D> void fillFor(ShaderTable& t, int f, int d) {
    auto at = [&](bool read, bool test, bool blend) -> RowShader& {
        // The same formula serves the lookup in planRows and both have to change together. Frame
        // half (2), depth word (1), read and test without blend gives ((2 * 4 + 1) * 2 + 1) * 4 +
        // 2 = 78; the largest index is 95, the last of the 96 entries.
        return t[size_t(((f * 4 + d) * 2 + read) * 4 + test * 2 + blend)];
    };
    at(false, false, false) = &shadeRowWith<F, D, false, false, false>;
    at(true, false, false) = &shadeRowWith<F, D, true, false, false>;
    at(true, false, true) = &shadeRowWith<F, D, true, false, true>;
    // The guard is a compile-time one so that no depth-testing shader is instantiated for a
    // missing Z buffer, where it would read through addresses that were not computed.
    if constexpr (D != ElementKind::none) {
        at(false, true, false) = &shadeRowWith<F, D, false, true, false>;
        at(true, true, false) = &shadeRowWith<F, D, true, true, false>;
        at(true, true, true) = &shadeRowWith<F, D, true, true, true>;
    }
}

// The numbers 0..3 for the depth kinds must match kindIndex, or a draw would be given a shader for
// another element size.
template <ElementKind F> void fillFrame(ShaderTable& t, int f) {
    fillFor<F, ElementKind::none>(t, f, 0);
    fillFor<F, ElementKind::word>(t, f, 1);
    fillFor<F, ElementKind::low24>(t, f, 2);
    fillFor<F, ElementKind::half>(t, f, 3);
}

const ShaderTable& shaders() {
    // Built on first use. The language makes the initialisation of a local static happen once,
    // even if several threads arrive together, and the table is constant afterwards. The empty
    // braces set the slots to null, which planRows takes as "no shader".
    static const ShaderTable table = [] {
        ShaderTable t{};
        fillFrame<ElementKind::word>(t, 0);
        fillFrame<ElementKind::low24>(t, 1);
        fillFrame<ElementKind::half>(t, 2);
        return t;
    }();
    return table;
}

// Depth slots start with 0 for "none". Frame kinds are numbered differently, from 0 for word,
// because a frame is present in each plan.
int kindIndex(ElementKind k) {
    switch (k) {
    case ElementKind::word:
        return 1;
    case ElementKind::low24:
        return 2;
    case ElementKind::half:
        return 3;
    default:
        return 0;
    }
}

// One value into every element of x0..x1, y0..y1. Where two rows of a block
// column are covered across its whole width, the column's 64 bytes are one
// run, stored whole (for 24-bit elements, word by word).
template <ElementKind K>
void fillElements(uint8_t* memory, const BufferRows& rows, int32_t x0, int32_t x1, int32_t y0,
                  int32_t y1, uint32_t value) {
    // A column is two rows high and 64 bytes in either case: 8 elements of 4 bytes a row, or 16
    // elements of 2 bytes.
    constexpr int32_t columnWidth = K == ElementKind::half ? 16 : 8;
    constexpr bool wholeColumns = true;
    const __m256i fill = K == ElementKind::half ? _mm256_set1_epi16(static_cast<int16_t>(value))
                                                : _mm256_set1_epi32(static_cast<int32_t>(value));
    // a0 rounds the first column up and a1, which is exclusive, rounds the end down. With x0 = 5,
    // x1 = 30 and width 8 they are 8 and 24: columns 5..7 and 24..30 go one by one, 8..23 in whole
    // blocks. In a narrow rectangle a0 reaches or passes a1 and no block is stored.
    const int32_t a0 = (x0 + columnWidth - 1) & ~(columnWidth - 1);
    const int32_t a1 = (x1 + 1) & ~(columnWidth - 1);
    // An empty range, from > to, stores nothing, which is what happens when an edge of the
    // rectangle already lies on a column boundary.
    auto single = [&](int32_t y, int32_t from, int32_t to) {
        const uint32_t start = rows.rowStart(y);
        const uint16_t* row = rows.rowTable(y);
        for (int32_t x = from; x <= to; ++x)
            storeElement<K>(memory + rows.address(start, row, x), value);
    };
    for (int32_t y = y0; y <= y1;) {
        // Whole columns need an even row with its partner inside the rectangle. An odd first row
        // or a last row without a partner goes through the single stores, and the pairing picks up
        // from the next even row.
        if (wholeColumns && (y & 1) == 0 && y + 1 <= y1 && a0 < a1) {
            single(y, x0, a0 - 1);
            single(y + 1, x0, a0 - 1);
            const uint32_t start = rows.rowStart(y);
            const uint16_t* row = rows.rowTable(y);
            for (int32_t x = a0; x < a1; x += columnWidth) {
                // Relies on the top left element of an aligned column being the lowest of its 64
                // bytes. A layout table without that property could not use this path.
                uint8_t* at = memory + rows.address(start, row, x);
                if constexpr (K == ElementKind::low24) {
                    // Byte 3 of each word is not this buffer's.
                    for (int k = 0; k < 16; ++k)
                        storeElement<K>(at + 4 * k, value);
                } else {
                    // Two unaligned 32-byte stores cover both rows of the column at once, so the
                    // second row needs no address of its own.
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), fill);
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 32), fill);
                }
            }
            single(y, a1, x1);
            single(y + 1, a1, x1);
            y += 2;
        } else {
            single(y, x0, x1);
            ++y;
        }
    }
}

// Chooses the element size once for the rectangle. The kind "none" stores nothing.
void fillBuffer(uint8_t* memory, const BufferRows& rows, ElementKind kind, int32_t x0, int32_t x1,
                int32_t y0, int32_t y1, uint32_t value) {
    switch (kind) {
    case ElementKind::word:
        fillElements<ElementKind::word>(memory, rows, x0, x1, y0, y1, value);
        break;
    case ElementKind::low24:
        fillElements<ElementKind::low24>(memory, rows, x0, x1, y0, y1, value);
        break;
    case ElementKind::half:
        fillElements<ElementKind::half>(memory, rows, x0, x1, y0, y1, value);
        break;
    default:
        break;
    }
}

} // namespace

// Copies what the shaders need out of the setup and picks one of them. On false the plan may be
// partly filled and must not be run. The rectangle matters for the page overlap test alone; it is
// not stored.
bool planRows(RowPlan& plan, const GSPixelSetup& setup, uint8_t* memory, int32_t x0, int32_t y0,
              int32_t x1, int32_t y1) {
    if (memory == nullptr || setup.frameOffset == nullptr)
        return false;
    // With both set, stores may have to be logged one by one in drawing order, which the row
    // stores do not do.
    if (setup.undoLog != nullptr && setup.trackedPages != nullptr)
        return false;
    const GSRasterPrim& prim = *setup.state;
    const GSContext& c = prim.context;
    const uint64_t test = c.test;
    plan.memory = memory;
    if (!layoutOf(setup.framePsm, setup.frameBase, setup.frameWidth, plan.frame, plan.frameKind))
        return false;
    plan.scax0 = c.scax0;
    plan.scax1 = c.scax1;
    plan.scay0 = c.scay0;
    plan.scay1 = c.scay1;
    plan.fog = setup.fog != 0;
    for (int i = 0; i < 3; ++i)
        plan.fogcol[i] = prim.fogcol[i];
    // The raw register is kept beside its decoded fields because shadeRectangle hands it to
    // alphaPasses. The value 0x180B decodes to ate on, atst 5, aref 0x80 and afail 1.
    plan.test = test;
    plan.ate = (test & 1) != 0;
    plan.atst = uint32_t((test >> 1) & 7);
    plan.aref = uint32_t((test >> 4) & 0xFF);
    plan.afail = uint32_t((test >> 12) & 3);
    const bool ct32 = setup.framePsm == gs::PSMCT32;
    // afail 1 and 3 let a failing pixel write colour, 2 lets it write depth, and 0 neither.
    plan.failColour = plan.afail != 0 && plan.afail != 2;
    plan.failDepth = plan.afail == 2;
    // Keeping the stored alpha applies to 32-bit frames. In the other formats afail 3 writes the
    // same as afail 1. The flag also depends on the test being enabled, so that an idle afail
    // field does not force a destination read.
    plan.failKeepAlpha = plan.ate && plan.afail == 3 && ct32;
    plan.date = setup.readForDestAlpha;
    plan.dateBit = ct32 ? 31 : 15;
    plan.datm = uint32_t((test >> 15) & 1);
    plan.depthTest = setup.depthTest;
    plan.zWrite = setup.depthWrite;
    plan.blend = prim.attributes[4] != 0;
    plan.pabe = prim.pabe != 0;
    plan.blendA = setup.blendA;
    plan.blendB = setup.blendB;
    plan.blendC = setup.blendC;
    plan.blendD = setup.blendD;
    plan.blendFix = setup.blendFix;
    plan.colourClamp = setup.colourClamp;
    plan.forceAlpha = setup.forceAlpha;
    plan.fbmsk = c.fbmsk;
    plan.ct24Alpha = setup.framePsm == gs::PSMCT24;
    plan.frame16 = setup.frame16;
    // Lists what makes the new frame value depend on the old one. A use of `cd` or `d` added to
    // the shader needs its condition here too, or it would see zeros.
    plan.readDest = plan.date || plan.fbmsk != 0 || plan.blend || plan.failKeepAlpha;
    // Returns before the Z buffer is looked at, so neither its layout nor an overlap with the
    // frame can turn down a draw that stores nothing.
    if (plan.depthTest == 0) {
        plan.shade = &shadeNothing;
        return true;
    }
    // Depth test 1 passes every pixel, so the Z buffer is then needed for writing at most. If it
    // is not written either, depthKind stays "none" and the shader computes no depth addresses.
    const bool zTest = plan.depthTest >= 2;
    const bool zUsed = zTest || plan.zWrite;
    plan.depthKind = ElementKind::none;
    if (zUsed) {
        if (setup.zOffset == nullptr)
            return false;
        if (!layoutOf(setup.zPsm, setup.zBase, setup.frameWidth, plan.depth, plan.depthKind))
            return false;
        // A step reads eight depths before it stores any colour. If the two buffers shared pages,
        // a colour written for one pixel could be the depth a later pixel should have read, so
        // such draws go pixel by pixel. Both buffers use the frame's width.
        const PageRange framePages =
            pageRangeOf(setup.frameBase, setup.frameWidth, setup.framePsm, uint32_t(x0),
                        uint32_t(y0), uint32_t(x1), uint32_t(y1));
        const PageRange depthPages =
            pageRangeOf(setup.zBase, setup.frameWidth, setup.zPsm, uint32_t(x0), uint32_t(y0),
                        uint32_t(x1), uint32_t(y1));
        if (pageRangesOverlap(framePages, depthPages))
            return false;
    }
    const int f =
        plan.frameKind == ElementKind::word ? 0 : (plan.frameKind == ElementKind::low24 ? 1 : 2);
    const int d = kindIndex(plan.depthKind);
    // `blend` implies `readDest`, so the empty blend-without-read slots are not asked for, and a
    // depth test implies a depth kind other than "none".
    plan.shade = shaders()[size_t(((f * 4 + d) * 2 + plan.readDest) * 4 + zTest * 2 +
                                  (plan.blend && plan.readDest))];
    return plan.shade != nullptr;
}

// Takes one of two ways: a plain fill if nothing has to be read or clipped, otherwise the plan's
// row shader over chunks of the rectangle. Both must give the same memory and the same count.
uint64_t shadeRectangle(const RowPlan& p, int32_t x0, int32_t x1, int32_t y0, int32_t y1, uint8_t r,
                        uint8_t g, uint8_t b, uint8_t a, uint8_t f, uint32_t z) {
    // An empty rectangle is turned away first, because the width below is unsigned and would wrap.
    if (x0 > x1 || y0 > y1 || p.depthTest == 0)
        return 0;
    const uint64_t width = uint64_t(int64_t(x1) - x0 + 1);
    // The fill tests no pixel on its own, so the rectangle must lie wholly inside the scissor and
    // the depth test must be the one that passes everything. Anything less goes to the row shader,
    // which clips lane by lane.
    if (!p.readDest && p.depthTest == 1 && x0 >= p.scax0 && x1 <= p.scax1 && y0 >= p.scay0 &&
        y1 <= p.scay1) {
        // Every pixel comes out the same and nothing is read: fill.
        uint32_t rr = r, gg = g, bb = b;
        if (p.fog) {
            const uint32_t inv = 255u - f;
            // The same two separate shifts and 8-bit cut as the row shader's fog; a single shift
            // of the sum could differ by one.
            rr = uint8_t((rr * f >> 8) + (p.fogcol[0] * inv >> 8));
            gg = uint8_t((gg * f >> 8) + (p.fogcol[1] * inv >> 8));
            bb = uint8_t((bb * f >> 8) + (p.fogcol[2] * inv >> 8));
        }
        // One colour means one alpha, so the test has the same outcome for the whole rectangle and
        // is taken once.
        const bool pass = alphaPasses(p.test, a);
        if (!pass && p.afail == 0)
            return 0;
        const bool colourWrite = pass || p.failColour;
        const bool depthWrite = pass || p.failDepth;
        const uint32_t alpha = p.forceAlpha ? (a | 0x80u) : a;
        // Fog and alpha forcing come before the packing, as in the row shader. Blending and the
        // frame mask are missing because either would have set readDest.
        uint32_t word = alpha << 24 | bb << 16 | gg << 8 | rr;
        if (p.frame16)
            word = ((word >> 3) & 0x1F) | ((word >> 11) & 0x1F) << 5 | ((word >> 19) & 0x1F) << 10 |
                   ((word >> 31) & 1) << 15;
        if (colourWrite)
            fillBuffer(p.memory, p.frame, p.frameKind, x0, x1, y0, y1, word);
        if (depthWrite && p.zWrite && p.depthKind != ElementKind::none)
            fillBuffer(p.memory, p.depth, p.depthKind, x0, x1, y0, y1, z);
        // Counts the whole area even if neither buffer was written, in keeping with the row
        // shader, which counts pixels past the tests and not stores.
        return width * uint64_t(int64_t(y1) - y0 + 1);
    }
    // Colour, fog and depth are set up once for all rows, as the shader takes the pixels as const;
    // just the columns change from chunk to chunk.
    RowPixels pixels;
    std::memset(pixels.red, r, sizeof pixels.red);
    std::memset(pixels.green, g, sizeof pixels.green);
    std::memset(pixels.blue, b, sizeof pixels.blue);
    std::memset(pixels.alpha, a, sizeof pixels.alpha);
    std::memset(pixels.fog, f, sizeof pixels.fog);
    std::fill(std::begin(pixels.depth), std::end(pixels.depth), z);
    uint64_t written = 0;
    for (int32_t y = y0; y <= y1; ++y)
        for (int32_t c = x0; c <= x1; c += rowChunk) {
            // The last chunk takes what is left: a width of 150 runs as 64, 64 and 22.
            const int32_t n = std::min<int32_t>(rowChunk, x1 - c + 1);
            for (int32_t i = 0; i < n; ++i)
                pixels.column[i] = c + i;
            written += p.shade(p, y, pixels, n);
        }
    return written;
}

// Works in whole steps of eight, so `texels` must be readable up to the next multiple of eight
// above n. The surplus lanes are combined as well, and their results are overwritten or ignored
// later.
void combineRow(const TextureState& tex, RowPixels& px, int32_t n, const uint32_t* texels) {
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256i top = _mm256_set1_epi32(255);
    const uint32_t tfx = tex.tfx & 3;
    const bool tcc = tex.tcc != 0;
    for (int32_t i = 0; i < n; i += 8) {
        const __m256i vr = bytesToLanes(px.red + i), vg = bytesToLanes(px.green + i);
        const __m256i vb = bytesToLanes(px.blue + i), va = bytesToLanes(px.alpha + i);
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels + i));
        const __m256i tr = _mm256_and_si256(t, byteMask);
        const __m256i tg = _mm256_and_si256(_mm256_srli_epi32(t, 8), byteMask);
        const __m256i tb = _mm256_and_si256(_mm256_srli_epi32(t, 16), byteMask);
        const __m256i ta = _mm256_srli_epi32(t, 24);
        __m256i outR, outG, outB, outA = va;
        // Decal: the texel's colour replaces the vertex colour, and its alpha does too if TCC is
        // set. Without TCC the vertex alpha passes through, in this mode and in the others.
        if (tfx == 1) {
            outR = tr;
            outG = tg;
            outB = tb;
            if (tcc)
                outA = ta;
        } else {
            auto product = [&](__m256i ct, __m256i cv) {
                // A vertex value of 128 stands for one: texel 200 times 128 gives 200 again, while
                // 200 times 255 gives 398, which the minimum below brings to 255.
                return _mm256_srli_epi32(_mm256_mullo_epi32(ct, cv), 7);
            };
            outR = product(tr, vr);
            outG = product(tg, vg);
            outB = product(tb, vb);
            // The highlight modes, 2 and 3, add the vertex alpha to the colour before the clamp,
            // so a product above 255 is not cut first; the end result is the same since the added
            // alpha is not negative.
            if (tfx != 0) {
                outR = _mm256_add_epi32(outR, va);
                outG = _mm256_add_epi32(outG, va);
                outB = _mm256_add_epi32(outB, va);
            }
            outR = _mm256_min_epi32(outR, top);
            outG = _mm256_min_epi32(outG, top);
            outB = _mm256_min_epi32(outB, top);
            if (tcc) {
                // Alpha under TCC differs by mode: a product for modulate, the sum of both alphas
                // for mode 2, and the texel's own for mode 3.
                if (tfx == 0)
                    outA = _mm256_min_epi32(product(ta, va), top);
                else if (tfx == 2)
                    outA = _mm256_min_epi32(_mm256_add_epi32(ta, va), top);
                else
                    outA = ta;
            }
        }
        // Eight bytes of each channel; the texel array is padded past n.
        storeLanes(px.red + i, outR);
        storeLanes(px.green + i, outG);
        storeLanes(px.blue + i, outB);
        storeLanes(px.alpha + i, outA);
    }
}

// Computes the weights eight columns at a time and packs the covered ones together, so the later
// steps work on a dense list. The output arrays need room for to - from + 1 entries; an empty
// range returns 0.
int32_t coverColumns(const TriangleRowTerms& t, int32_t from, int32_t to, float* w0, float* w1,
                     float* w2, int32_t* columns) {
    const __m256 e0 = _mm256_set1_ps(t.e0), e1 = _mm256_set1_ps(t.e1);
    const __m256 x2 = _mm256_set1_ps(t.x2), s = _mm256_set1_ps(t.s);
    const __m256 invAbs = _mm256_set1_ps(t.invAbs);
    const __m256 row0 = _mm256_set1_ps(t.rowTerm0), row1 = _mm256_set1_ps(t.rowTerm1);
    // A weight may fall slightly below zero through float rounding on an edge. The tolerance still
    // takes such a pixel as covered, so the weights handed on can be a little negative.
    const __m256 tolerance = _mm256_set1_ps(-0.0001f);
    const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int32_t n = 0;
    for (int32_t x = from; x <= to; x += 8) {
        const __m256i xs = _mm256_add_epi32(_mm256_set1_epi32(x), lane);
        // Coverage is judged at the pixel's centre, hence the half.
        const __m256 xc = _mm256_add_ps(_mm256_cvtepi32_ps(xs), half);
        const __m256 dx = _mm256_sub_ps(xc, x2);
        // Multiplication and addition stay separate and in this order; a fused or regrouped form
        // would round differently, and edge pixels could then differ from the scalar path.
        const __m256 a0 =
            _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(e0, dx), row0), s), invAbs);
        const __m256 a1 =
            _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(e1, dx), row1), s), invAbs);
        const __m256 a2 = _mm256_sub_ps(_mm256_sub_ps(one, a0), a1);
        // Covered unless a weight is below the tolerance (a NaN is not).
        const __m256 outside = _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(a0, tolerance, _CMP_LT_OQ),
                                                         _mm256_cmp_ps(a1, tolerance, _CMP_LT_OQ)),
                                            _mm256_cmp_ps(a2, tolerance, _CMP_LT_OQ));
        uint32_t bits = uint32_t(~_mm256_movemask_ps(outside)) & 0xFF;
        // Cuts off columns past `to`. For columns 10..20 the second step starts at 18, so valid is
        // 3 and the mask is 7; a full step gives (1 << 8) - 1 = 255.
        const int32_t valid = std::min<int32_t>(8, to - x + 1);
        bits &= (1u << valid) - 1;
        alignas(32) float b0[8], b1[8], b2[8];
        _mm256_store_ps(b0, a0);
        _mm256_store_ps(b1, a1);
        _mm256_store_ps(b2, a2);
        // Taking the lowest bit first keeps the columns ascending, and n grows by one for each
        // covered pixel, which closes the gaps.
        while (bits != 0) {
            const int k = __builtin_ctz(bits);
            bits &= bits - 1;
            w0[n] = b0[k];
            w1[n] = b1[k];
            w2[n] = b2[k];
            columns[n] = x + k;
            ++n;
        }
    }
    return n;
}

namespace {

// (c0 x w0 + c1 x w1) + c2 x w2 for eight pixels.
inline __m256 weighted(float c0, float c1, float c2, __m256 w0, __m256 w1, __m256 w2) {
    // The grouping is that of the scalar `interpolate`, since float addition gives different last
    // bits when regrouped.
    return _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(c0), w0), _mm256_mul_ps(_mm256_set1_ps(c1), w1)),
        _mm256_mul_ps(_mm256_set1_ps(c2), w2));
}

// channelOf: truncation (what does not fit gives INT32_MIN, as the scalar
// rule), then 0..255.
inline __m256i channelLanes(__m256 v) {
    // A value too large for 32 bits ends as 0, not 255: 3e9 converts to INT32_MIN, which the
    // maximum lifts to 0. 300.7 gives 255 and -3.2 gives 0.
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(v), _mm256_setzero_si256()),
                            _mm256_set1_epi32(255));
}

// wrapIndex for eight lanes.
inline __m256i wrapLanes(__m256i i, uint32_t size, uint32_t mode, int32_t lo, int32_t hi) {
    switch (mode & 3) {
    case 0:
        // Repeat works through the bit mask, so the size has to be a power of two. Negative
        // indices wrap properly: with size 64, -1 becomes 63.
        return _mm256_and_si256(i, _mm256_set1_epi32(int32_t(size - 1)));
    case 1:
        return _mm256_max_epi32(_mm256_min_epi32(i, _mm256_set1_epi32(int32_t(size) - 1)),
                                _mm256_setzero_si256());
    case 2:
        // Region clamp. The upper bound is applied last, so it wins if lo is above hi.
        return _mm256_min_epi32(_mm256_max_epi32(i, _mm256_set1_epi32(lo)), _mm256_set1_epi32(hi));
    default:
        // Region repeat, where lo is a mask of the bits to keep and hi the bits to set: with lo =
        // 15 and hi = 32, index 50 gives (50 & 15) | 32 = 34.
        return _mm256_or_si256(_mm256_and_si256(i, _mm256_set1_epi32(lo)), _mm256_set1_epi32(hi));
    }
}

// wrapTexelCoord for eight lanes: the first and second index and the
// fraction.
inline void wrapCoordinates(__m256 c, uint32_t size, uint32_t mode, int32_t lo, int32_t hi,
                            bool bilinear, int32_t* first, int32_t* second, float* fraction) {
    // A size of 0 would make size - 1 all ones and let any index through the repeat mask; with 1
    // the index becomes 0 in modes 0 and 1.
    if (size == 0)
        size = 1;
    if (!bilinear) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(first),
                            wrapLanes(_mm256_cvttps_epi32(c), size, mode, lo, hi));
        // Nearest sampling has no second texel, but the outputs are still set so that no
        // uninitialised values are left in them.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(second), _mm256_setzero_si256());
        _mm256_storeu_ps(fraction, _mm256_setzero_ps());
        return;
    }
    // Texel centres lie at halves, so half a texel is taken off first. Coordinate 10.25 gives
    // 9.75: texels 9 and 10 with fraction 0.75. The floor matters below zero: 0.25 gives -0.25,
    // hence index -1 and fraction 0.75, where truncation would give index 0 and a negative
    // fraction.
    const __m256 shifted = _mm256_sub_ps(c, _mm256_set1_ps(0.5f));
    const __m256i b = _mm256_cvttps_epi32(_mm256_floor_ps(shifted));
    _mm256_storeu_ps(fraction, _mm256_sub_ps(shifted, _mm256_cvtepi32_ps(b)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(first), wrapLanes(b, size, mode, lo, hi));
    // The neighbour is wrapped on its own and not taken as first + 1, because the two can fall on
    // opposite edges: with repeat and size 64, index -1 gives 63 and its neighbour 0.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(second),
                        wrapLanes(_mm256_add_epi32(b, _mm256_set1_epi32(1)), size, mode, lo, hi));
}

} // namespace

void interpolateColours(const GSRasterPrim& prim, const float* w0, const float* w1, const float* w2,
                        int32_t n, RowPixels& px) {
    const GSRasterVertex* v = prim.vertices;
    const bool iip = prim.attributes[1] != 0;
    // Loads and stores run in full eights, so the weight arrays must be readable up to the next
    // multiple of eight above n. The surplus results lie past the n pixels and do not count.
    for (int32_t i = 0; i < n; i += 8) {
        const __m256 a0 = _mm256_loadu_ps(w0 + i), a1 = _mm256_loadu_ps(w1 + i);
        const __m256 a2 = _mm256_loadu_ps(w2 + i);
        auto channel = [&](uint8_t c0, uint8_t c1, uint8_t c2) {
            return channelLanes(weighted(float(c0), float(c1), float(c2), a0, a1, a2));
        };
        if (iip) {
            storeLanes(px.red + i, channel(v[0].r, v[1].r, v[2].r));
            storeLanes(px.green + i, channel(v[0].g, v[1].g, v[2].g));
            storeLanes(px.blue + i, channel(v[0].b, v[1].b, v[2].b));
            storeLanes(px.alpha + i, channel(v[0].a, v[1].a, v[2].a));
        } else {
            std::memset(px.red + i, v[2].r, 8);
            std::memset(px.green + i, v[2].g, 8);
            std::memset(px.blue + i, v[2].b, 8);
            std::memset(px.alpha + i, v[2].a, 8);
        }
        // Fog is interpolated even for flat shading; just the colour and alpha depend on IIP.
        storeLanes(px.fog + i, channel(v[0].f, v[1].f, v[2].f));
    }
}

void triangleTexels(const GSRasterPrim& prim, const float* w0, const float* w1, int32_t n,
                    const TexelWeightShift& shift, TexelPositions& out) {
    const GSRasterVertex* v = prim.vertices;
    const bool fst = prim.attributes[6] != 0;
    const uint64_t clamp = prim.context.clamp;
    const bool bilinear = prim.linearFilter != 0;
    const float tw = float(prim.textureWidth), th = float(prim.textureHeight);
    for (int32_t i = 0; i < n; i += 8) {
        // The weights were made for the pixel's centre and are moved to its integer position here.
        // The third is worked out again from the moved two, so that the three still add up to one,
        // apart from rounding.
        const __m256 a0 = _mm256_sub_ps(_mm256_loadu_ps(w0 + i), _mm256_set1_ps(shift.w0));
        const __m256 a1 = _mm256_sub_ps(_mm256_loadu_ps(w1 + i), _mm256_set1_ps(shift.w1));
        const __m256 a2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), a0), a1);
        __m256 u, t;
        if (fst) {
            const __m256i mask = _mm256_set1_epi32(0xFFFF);
            const __m256 sixteenth = _mm256_set1_ps(0.0625f);
            // Fixed coordinates count sixteenths of a texel. They are truncated to whole
            // sixteenths and cut to 16 bits before scaling, so 40.9 becomes 40 and then 2.5
            // texels.
            const __m256i pu = _mm256_cvttps_epi32(
                weighted(float(v[0].u), float(v[1].u), float(v[2].u), a0, a1, a2));
            const __m256i pv = _mm256_cvttps_epi32(
                weighted(float(v[0].v), float(v[1].v), float(v[2].v), a0, a1, a2));
            u = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(pu, mask)), sixteenth);
            t = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(pv, mask)), sixteenth);
        } else {
            __m256 q = weighted(v[0].q, v[1].q, v[2].q, a0, a1, a2);
            // Not above 1e-8 in size (NaN included): 1.
            const __m256 size = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), q);
            const __m256 keep = _mm256_cmp_ps(size, _mm256_set1_ps(1e-8f), _CMP_GT_OQ);
            q = _mm256_blendv_ps(_mm256_set1_ps(1.0f), q, keep);
            // S, T and Q are interpolated separately and divided for each pixel, which makes the
            // mapping perspective-correct. The results are fractions of the texture and are scaled
            // to texels by its width and height.
            const __m256 invQ = _mm256_div_ps(_mm256_set1_ps(1.0f), q);
            u = _mm256_mul_ps(_mm256_mul_ps(weighted(v[0].s, v[1].s, v[2].s, a0, a1, a2), invQ),
                              _mm256_set1_ps(tw));
            t = _mm256_mul_ps(_mm256_mul_ps(weighted(v[0].t, v[1].t, v[2].t, a0, a1, a2), invQ),
                              _mm256_set1_ps(th));
        }
        // The mode and the two bounds of the vertical direction are cut out of the clamp register
        // here, those of the horizontal one in the call below. What the bounds mean, limits or
        // mask and fixed bits, depends on the mode, as wrapLanes has it.
        wrapCoordinates(t, prim.textureHeight, uint32_t((clamp >> 2) & 3),
                        int32_t((clamp >> 24) & 0x3FF), int32_t((clamp >> 34) & 0x3FF), bilinear,
                        out.v0 + i, out.v1 + i, out.fv + i);
        wrapCoordinates(u, prim.textureWidth, uint32_t(clamp & 3), int32_t((clamp >> 4) & 0x3FF),
                        int32_t((clamp >> 14) & 0x3FF), bilinear, out.u0 + i, out.u1 + i,
                        out.fu + i);
    }
}

} // namespace veskar2::raster
