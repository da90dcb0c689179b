/*
 * Models the GS local memory: how a pixel position in each storage format maps to an address, and
 * how pixels, texels, frames and images are read and written through that mapping. Constructing a
 * GSLocalMemory obtains the wrapped storage and fills GSPsmTable, the global table of address
 * rules and function pointers that the rest of the code indexes by PSM. The table must therefore
 * be filled before any lookup through it. Frame/Z address tables and per-page block masks are
 * built on first request and cached in the object. The block and page helpers at the end answer
 * range, overlap and alignment questions from the same address rules.
 */
#include "orvex/GS/GSLocalMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "GSLocalMemoryTables.h"
#include "orvex/GS/GSDump.h"
#include "orvex/GS/GSUtil.h"
#include "orvex/common/Assertions.h"
#include "platform/env_switches.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace detail;

// Shared by all GSLocalMemory objects and filled again by each construction, including the readers
// picked for the current gather setting.
GSPsmInfo GSPsmTable[64];

namespace {

// ---- Per-pixel functions.

const GSAddressPart& partOf(std::uint32_t psm) {
    // The mask keeps any PSM value inside the 64 entries; undefined PSMs have entries too, filled
    // like PSM 0.
    return GSPsmTable[psm & 63];
}

// The result counts units of the format's own storage size: words for the 32-bit layouts, then
// halfwords, bytes or nibbles. The accessor paired with Psm has to load that same unit.
template <std::uint32_t Psm>
std::uint32_t pixelAddress(int x, int y, std::uint32_t bp, std::uint32_t bw) {
    return partOf(Psm).PixelAddress(x, y, bp, bw);
}

// 32-bit words.
std::uint32_t readAt32(const GSLocalMemory& m, std::uint32_t a) {
    return loadWord(m, a);
}
std::uint32_t readAt24(const GSLocalMemory& m, std::uint32_t a) {
    return loadWord(m, a) & 0xFFFFFF;
}
std::uint32_t readAt16(const GSLocalMemory& m, std::uint32_t a) {
    return loadHalf(m, a);
}
std::uint32_t readAt8(const GSLocalMemory& m, std::uint32_t a) {
    return loadByte(m, a);
}
std::uint32_t readAt4(const GSLocalMemory& m, std::uint32_t a) {
    return loadNibble(m, a);
}
std::uint32_t readAt8H(const GSLocalMemory& m, std::uint32_t a) {
    // PSM 27, 36 and 44 keep their index in the top byte of a 32-bit word, so they are addressed
    // by word: 0xA5000000 reads as 0xA5 here, 5 in readAt4HL and 0xA in readAt4HH.
    return loadWord(m, a) >> 24;
}
std::uint32_t readAt4HL(const GSLocalMemory& m, std::uint32_t a) {
    return (loadWord(m, a) >> 24) & 0xF;
}
std::uint32_t readAt4HH(const GSLocalMemory& m, std::uint32_t a) {
    return loadWord(m, a) >> 28;
}

void writeAt32(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    storeWord(m, a, v);
}
void writeAt24(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    // The top byte is kept because an 8H, 4HL or 4HH image can live there beside the 24-bit
    // colour. The upper-byte writers below preserve the remaining bits in the same way.
    storeWord(m, a, (loadWord(m, a) & 0xFF000000u) | (v & 0xFFFFFF));
}
void writeAt16(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    storeHalf(m, a, v);
}
void writeAt8(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    storeByte(m, a, v);
}
void writeAt4(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    storeNibble(m, a, v);
}
void writeAt8H(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    storeWord(m, a, (loadWord(m, a) & 0x00FFFFFFu) | (v << 24));
}
void writeAt4HL(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    storeWord(m, a, (loadWord(m, a) & 0xF0FFFFFFu) | ((v & 0xF) << 24));
}
void writeAt4HH(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    storeWord(m, a, (loadWord(m, a) & 0x0FFFFFFFu) | ((v & 0xF) << 28));
}

template <std::uint32_t Psm, GSReadPixelAtFn At>
std::uint32_t readPixel(const GSLocalMemory& m, int x, int y, std::uint32_t bp, std::uint32_t bw) {
    // The address rule and the accessor are both template arguments, so the whole read can sit
    // behind one plain function pointer in the table.
    return At(m, pixelAddress<Psm>(x, y, bp, bw));
}

template <std::uint32_t Psm, GSWritePixelAtFn At>
void writePixel(GSLocalMemory& m, int x, int y, std::uint32_t v, std::uint32_t bp,
                std::uint32_t bw) {
    At(m, pixelAddress<Psm>(x, y, bp, bw), v);
}

std::uint32_t texelAt32(const GSLocalMemory& m, std::uint32_t a, GIFRegTEXA) {
    return loadWord(m, a);
}
std::uint32_t texelAt24(const GSLocalMemory& m, std::uint32_t a, GIFRegTEXA t) {
    // The stored word lacks alpha in 24-bit formats, and 16-bit texels hold just one bit of it, so
    // both expansions take TEXA as well.
    return expand24(loadWord(m, a), t);
}
std::uint32_t texelAt16(const GSLocalMemory& m, std::uint32_t a, GIFRegTEXA t) {
    return expand16(loadHalf(m, a), t);
}
std::uint32_t texelAt8(const GSLocalMemory& m, std::uint32_t a, GIFRegTEXA) {
    // Indexed texels go through the palette currently held by the CLUT object, so that must be
    // loaded for the texture before any texel is read.
    return m.clut().Clut32()[loadByte(m, a)];
}
std::uint32_t texelAt4(const GSLocalMemory& m, std::uint32_t a, GIFRegTEXA) {
    return m.clut().Clut32()[loadNibble(m, a)];
}
std::uint32_t texelAt8H(const GSLocalMemory& m, std::uint32_t a, GIFRegTEXA) {
    return m.clut().Clut32()[readAt8H(m, a)];
}
std::uint32_t texelAt4HL(const GSLocalMemory& m, std::uint32_t a, GIFRegTEXA) {
    return m.clut().Clut32()[readAt4HL(m, a)];
}
std::uint32_t texelAt4HH(const GSLocalMemory& m, std::uint32_t a, GIFRegTEXA) {
    return m.clut().Clut32()[readAt4HH(m, a)];
}

template <std::uint32_t Psm, GSReadTexelAtFn At>
std::uint32_t readTexel(const GSLocalMemory& m, int x, int y, GIFRegTEX0 tex0, GIFRegTEXA texa) {
    return At(m,
              pixelAddress<Psm>(x, y, static_cast<std::uint32_t>(tex0.TBP0),
                                static_cast<std::uint32_t>(tex0.TBW)),
              texa);
}

void frameAt32(GSLocalMemory& m, std::uint32_t a, std::uint32_t c) {
    storeWord(m, a, c);
}
void frameAt24(GSLocalMemory& m, std::uint32_t a, std::uint32_t c) {
    writeAt24(m, a, c);
}
void frameAt16(GSLocalMemory& m, std::uint32_t a, std::uint32_t c) {
    // Frame writers receive a 32-bit colour and convert it themselves, whereas writeAt16 expects a
    // value already in the 16-bit format.
    storeHalf(m, a, pack16(c));
}
// The indexed formats take the address as a word index; it wraps like any
// word address so a byte or nibble address cannot reach past the memory.
void frameAtWordIndex(GSLocalMemory& m, std::uint32_t a, std::uint32_t c) {
    storeWord(m, a & kWordMask, c);
}

} // namespace

// ---- Address rules.

std::uint32_t GSAddressPart::BlockIndex(int x, int y, std::uint32_t bp, std::uint32_t bw) const {
    // bw counts units of 64 pixels, so formats with 128-pixel pages halve it. For PSM 0 with bw
    // 10, pixel (70, 40) has page column 1 and page row 1, giving 32 + 320 = 352 blocks plus bp
    // and the block's place in its page. The final mask wraps the number at 16384 blocks.
    const std::uint32_t ux = static_cast<std::uint32_t>(x);
    const std::uint32_t uy = static_cast<std::uint32_t>(y);
    const std::uint32_t pageColumn = (ux >> (pageShiftX - 5)) & ~31u;
    const std::uint32_t pageRow = ((uy >> (pageShiftY - 5)) & ~31u) * (bw >> (pageShiftX - 6));
    const std::uint32_t inPage =
        blockTable[((uy >> blockShiftY) & 7) * 8 + ((ux >> blockShiftX) & 7)];
    return ((pageColumn + bp + inPage + pageRow) ^ blockXor) & 0x3FFF;
}

std::uint32_t GSAddressPart::PixelAddress(int x, int y, std::uint32_t bp, std::uint32_t bw) const {
    // A page is 32 blocks, so page area divided by 32 gives the units in a block: 64 words for PSM
    // 0, 128 halfwords for the 16-bit formats.
    const std::uint32_t unitsPerBlock = 1u << (pageShiftX + pageShiftY - 5);
    const std::uint32_t pageUnits = unitsPerBlock * 32;
    const std::uint32_t total = unitsPerBlock * 16384;
    const std::uint32_t uy = static_cast<std::uint32_t>(y);
    const std::uint32_t ux = static_cast<std::uint32_t>(x) & (kColumnEntries - 1);
    const std::uint32_t pagesPerRow = bw >> (pageShiftX - 6);
    // Only the page-row and base part is wrapped. For PSM 0 with bw 10 and bp 0, y = 40 lies in
    // page row 1 and starts at 1 * 10 * 2048 = 20480. The row and column offsets are added
    // afterwards without another wrap, so a base near the end can give an address beyond total.
    std::uint32_t a = ((uy >> pageShiftY) * pagesPerRow * pageUnits + bp * unitsPerBlock) % total;
    a += static_cast<std::uint32_t>(rowTable[uy & pageMaskY]) +
         static_cast<std::uint32_t>(columnTables[uy & columnClassMask][ux]);
    // The XOR comes last because it works on the finished address: for depth formats it flips the
    // same two block-number bits as blockXor, scaled to pixel units.
    return a ^ pixelXor;
}

std::uint32_t GSAddressTable::PixelAddress(int x, int y) const {
    // Turns whole pages back into units of 64 pixels, which the shared rule shifts down again. Any
    // odd unit lost in Bind would have been dropped by that rule anyway.
    return GSAddressPart::PixelAddress(x, y, base, widthPages << (pageShiftX - 6));
}

// Copies the address rule into a table tied to one buffer. With 128-pixel pages a bw of 5 becomes
// 2 whole pages.
GSAddressTable GSPsmInfo::Bind(std::uint32_t base, std::uint32_t bw, std::uint32_t psm) const {
    GSAddressTable t;
    static_cast<GSAddressPart&>(t) = *this;
    t.base = base;
    t.widthPages = bw >> (pageShiftX - 6);
    t.psm = psm;
    return t;
}

// ---- Vector trait.

namespace {
// Below 0 means no override; 0 and 1 force fast and slow gathers.
int g_slowGatherOverride = -1;
// Constant-initialised, so a choice stored by another library's static
// initialiser is never overwritten.
bool g_isaChosen = false;
GSVectorIsa g_chosenIsa;
} // namespace

void GSSetChosenVectorIsa(const GSVectorIsa& isa) {
    // The value is stored before the flag that makes GSCurrentVectorIsa use it. A GSPsmTable
    // already filled keeps its old readers until FillFormatFunctions runs again.
    g_chosenIsa = isa;
    g_isaChosen = true;
}

// The test override wins, then a chosen ISA, then the environment. Calls share and rewrite one
// static object, so a reference kept from an earlier call shows later choices. The override
// touches slowGather alone and leaves the other fields as they were.
const GSVectorIsa& GSCurrentVectorIsa() {
    static GSVectorIsa isa;
    if (g_slowGatherOverride >= 0) {
        isa.slowGather = g_slowGatherOverride != 0;
        return isa;
    }
    if (g_isaChosen) {
        isa = g_chosenIsa;
        return isa;
    }
    // Only a leading 0 says gathers are fast here; the vector code's own
    // choice reads the same variable by the override rule.
    static const bool fromEnvironment = veskar2::env::onBySecondRule("OVERRIDE_SLOW_GATHER");
    isa.slowGather = fromEnvironment;
    return isa;
}

void GSSetSlowGatherForTest(bool slowGather) {
    g_slowGatherOverride = slowGather ? 1 : 0;
}

// ---- The per-format table.

namespace detail {
GSWriteImageFn writerOf(std::uint32_t psm);
// The bulk readers of one format, picked together so that all three follow the same gather
// setting.
struct ReadSlots {
    GSReadTextureFn aligned;
    GSReadTextureFn alignedIndexed;
    GSReadTextureBlockFn blockIndexed;
};
ReadSlots readersOf(std::uint32_t psm, bool slowGather);
} // namespace detail

namespace {

// Constants of one format. bpp is the size a pixel occupies in memory and tbpp the size it has in
// a transfer, so PSM 1 has 32 and 24. The size pairs are width then height in pixels. nibbleMask
// has one bit per nibble of a 32-bit word: 0x3F for the low 24 bits, 0xC0 for the top byte.
struct PsmValues {
    std::uint32_t psm;
    std::uint16_t bpp, tbpp, palette;
    std::uint32_t column[2], block[2], page[2];
    std::uint8_t nibbleMask, isDepth;
    std::uint32_t pixelMask;
};

// The first row must stay PSM 0, because fillTable uses it as the default for all 64 entries.
constexpr PsmValues kValues[] = {
    {0, 32, 32, 0, {8, 2}, {8, 8}, {64, 32}, 0xFF, 0, 0xFFFFFFFF},
    {1, 32, 24, 0, {8, 2}, {8, 8}, {64, 32}, 0x3F, 0, 0x00FFFFFF},
    {2, 16, 16, 0, {16, 2}, {16, 8}, {64, 64}, 0xFF, 0, 0x80F8F8F8},
    {10, 16, 16, 0, {8, 2}, {16, 8}, {64, 64}, 0xFF, 0, 0x80F8F8F8},
    {18, 16, 16, 0, {16, 2}, {16, 8}, {64, 64}, 0xFF, 0, 0x00FFFFFF},
    {19, 8, 8, 256, {16, 4}, {16, 16}, {128, 64}, 0xFF, 0, 0xFFFFFFFF},
    {20, 4, 4, 16, {32, 4}, {32, 16}, {128, 128}, 0xFF, 0, 0xFFFFFFFF},
    {27, 32, 8, 256, {8, 2}, {8, 8}, {64, 32}, 0xC0, 0, 0xFF000000},
    {36, 32, 4, 16, {8, 2}, {8, 8}, {64, 32}, 0x40, 0, 0x0F000000},
    {44, 32, 4, 16, {8, 2}, {8, 8}, {64, 32}, 0x80, 0, 0xF0000000},
    {48, 32, 32, 0, {8, 2}, {8, 8}, {64, 32}, 0xFF, 1, 0xFFFFFFFF},
    {49, 32, 24, 0, {8, 2}, {8, 8}, {64, 32}, 0x3F, 1, 0x00FFFFFF},
    {50, 16, 16, 0, {16, 2}, {16, 8}, {64, 64}, 0xFF, 1, 0x80F8F8F8},
    {58, 16, 16, 0, {8, 2}, {16, 8}, {64, 64}, 0xFF, 1, 0x80F8F8F8},
};

struct PixelFunctions {
    GSReadPixelFn read;
    GSReadPixelAtFn readAt;
    GSWritePixelFn write;
    GSWritePixelAtFn writeAt;
    GSReadTexelFn texel;
    GSReadTexelAtFn texelAt;
    GSWriteFrameAtFn frameAt;
};

// Builds the coordinate and the address variants from the same accessors, so ReadPixel and
// ReadPixelAt of a format cannot disagree.
template <std::uint32_t Psm, GSReadPixelAtFn R, GSWritePixelAtFn W, GSReadTexelAtFn T,
          GSWriteFrameAtFn F>
constexpr PixelFunctions pixelFunctions() {
    return {readPixel<Psm, R>, R, writePixel<Psm, W>, W, readTexel<Psm, T>, T, F};
}

// Formats that share accessors still need their own case, because the Psm argument selects the
// address rule: 48 uses the same word functions as 0 but the depth addresses.
PixelFunctions pixelFunctionsOf(std::uint32_t psm) {
    switch (psm) {
    case 1:
        return pixelFunctions<1, readAt24, writeAt24, texelAt24, frameAt24>();
    case 2:
        return pixelFunctions<2, readAt16, writeAt16, texelAt16, frameAt16>();
    case 10:
        return pixelFunctions<10, readAt16, writeAt16, texelAt16, frameAt16>();
    case 19:
        return pixelFunctions<19, readAt8, writeAt8, texelAt8, frameAtWordIndex>();
    case 20:
        return pixelFunctions<20, readAt4, writeAt4, texelAt4, frameAtWordIndex>();
    case 27:
        return pixelFunctions<27, readAt8H, writeAt8H, texelAt8H, frameAtWordIndex>();
    case 36:
        return pixelFunctions<36, readAt4HL, writeAt4HL, texelAt4HL, frameAtWordIndex>();
    case 44:
        return pixelFunctions<44, readAt4HH, writeAt4HH, texelAt4HH, frameAtWordIndex>();
    case 48:
        return pixelFunctions<48, readAt32, writeAt32, texelAt32, frameAt32>();
    case 49:
        return pixelFunctions<49, readAt24, writeAt24, texelAt24, frameAt24>();
    case 50:
        return pixelFunctions<50, readAt16, writeAt16, texelAt16, frameAt16>();
    case 58:
        return pixelFunctions<58, readAt16, writeAt16, texelAt16, frameAt16>();
    // PSM 18 and undefined PSMs read and write as PSMCT32 with 32-bit
    // addressing; PSM 18 keeps its own (16-bit) address part for the bulk
    // functions.
    default:
        return pixelFunctions<0, readAt32, writeAt32, texelAt32, frameAt32>();
    }
}

void applyValues(GSPsmInfo& e, const PsmValues& v, std::uint32_t psm) {
    // This is a copy, so the depth changes below do not reach the layout tables that colour
    // formats use too.
    GSAddressPart part = layoutTables(layoutOfPsm(psm)).part;
    if (isZPsm(psm)) {
        // Depth formats swap block positions within the page by flipping bits 3 and 4 of the block
        // number. In pixel units that is 24 * 64 = 0x600 for 32-bit pages and 24 * 128 = 0xC00 for
        // 16-bit pages, which are 64 lines high. The two values must match, or block numbers and
        // pixel addresses would point at different places.
        part.blockXor = 24;
        part.pixelXor = part.pageShiftY == 5 ? 0x600 : 0xC00;
    }
    static_cast<GSAddressPart&>(e) = part;
    const PixelFunctions f = pixelFunctionsOf(psm);
    e.ReadPixel = f.read;
    e.ReadPixelAt = f.readAt;
    e.WritePixel = f.write;
    e.WritePixelAt = f.writeAt;
    e.ReadTexel = f.texel;
    e.ReadTexelAt = f.texelAt;
    e.WriteFrameAt = f.frameAt;
    e.bitsPerPixel = v.bpp;
    e.transferBitsPerPixel = v.tbpp;
    e.paletteSize = v.palette;
    e.columnSize[0] = v.column[0];
    e.columnSize[1] = v.column[1];
    e.blockSize[0] = v.block[0];
    e.blockSize[1] = v.block[1];
    e.pageSize[0] = v.page[0];
    e.pageSize[1] = v.page[1];
    e.nibbleMask = v.nibbleMask;
    e.isDepth = v.isDepth;
    e.pixelMask = v.pixelMask;
}

void fillTable() {
    // Sets the bulk function pointers, which applyValues leaves alone; together the two complete
    // an entry.
    GSLocalMemory::FillFormatFunctions();
    // All entries start as PSM 0, so an undefined PSM from a register still finds valid functions
    // and address tables. The defined formats then overwrite theirs.
    for (std::uint32_t psm = 0; psm < 64; ++psm) {
        applyValues(GSPsmTable[psm], kValues[0], 0);
    }
    for (const PsmValues& v : kValues) {
        applyValues(GSPsmTable[v.psm], v, v.psm);
    }
    // Class 0 is 32-bit, 1 is 24-bit and 2 is 16-bit colour or depth. Class 3 is what remains: the
    // indexed formats, PSM 18 and the undefined PSMs.
    for (GSPsmInfo& e : GSPsmTable) {
        e.formatClass = 3;
    }
    for (std::uint32_t psm : {0u, 48u}) {
        GSPsmTable[psm].formatClass = 0;
    }
    for (std::uint32_t psm : {1u, 49u}) {
        GSPsmTable[psm].formatClass = 1;
    }
    for (std::uint32_t psm : {2u, 10u, 50u, 58u}) {
        GSPsmTable[psm].formatClass = 2;
    }
}

} // namespace

void GSLocalMemory::FillFormatFunctions() {
    const bool slowGather = GSCurrentVectorIsa().slowGather;
    const ReadSlots plain = readersOf(0, slowGather);
    for (GSPsmInfo& e : GSPsmTable) {
        e.WriteImage = writerOf(0);
        e.ReadTextureAligned = plain.aligned;
        e.ReadTextureAlignedIndexed = plain.alignedIndexed;
        e.ReadTextureBlockIndexed = plain.blockIndexed;
    }
    for (std::uint32_t psm : {1u, 2u, 10u, 18u, 19u, 20u, 27u, 36u, 44u, 48u, 49u, 50u, 58u}) {
        const ReadSlots r = readersOf(psm, slowGather);
        GSPsmInfo& e = GSPsmTable[psm];
        // PSM 18 keeps the PSM 0 writer from the loop above but takes its own readers.
        if (psm != 18) {
            e.WriteImage = writerOf(psm);
        }
        e.ReadTextureAligned = r.aligned;
        e.ReadTextureAlignedIndexed = r.alignedIndexed;
        e.ReadTextureBlockIndexed = r.blockIndexed;
    }
}

// ---- Construction.

namespace {

// The storage of a local memory that went while a hold was on, for the next
// one made: a reopen then copies the state into pages that are already
// there instead of faulting in and tearing down 4 MiB of mappings.
std::mutex g_heldMutex;
// Both variables are guarded by g_heldMutex. At most one storage block is parked at a time.
bool g_holding = false;
std::uint8_t* g_held = nullptr;

} // namespace

void GSLocalMemory::HoldStorageForNext(bool hold) {
    std::uint8_t* unused = nullptr;
    {
        const std::lock_guard<std::mutex> lock(g_heldMutex);
        g_holding = hold;
        if (!hold) {
            // The block is taken out under the lock and freed after it, so unmapping does not keep
            // other threads waiting. Turning the hold on frees nothing.
            unused = g_held;
            g_held = nullptr;
        }
    }
    if (unused != nullptr) {
        GSFreeWrappedMemory(unused, kMemorySize, kRepeats);
    }
}

GSLocalMemory::GSLocalMemory() : m_clut(this) {
    {
        // Taking the pointer and clearing it in one locked step gives the block exactly one owner,
        // even if two objects are constructed at once.
        const std::lock_guard<std::mutex> lock(g_heldMutex);
        m_data = g_held;
        g_held = nullptr;
    }
    if (m_data != nullptr) {
        // Every view shows the same pages: clearing the first clears all.
        std::memset(m_data, 0, kMemorySize);
    } else {
        // A fresh memory object comes zero-filled from the kernel: clearing
        // it again would only fault in all 4 MiB at once.
        m_data = static_cast<std::uint8_t*>(GSAllocateWrappedMemory(kMemorySize, kRepeats));
    }
    if (m_data == nullptr) {
        assertionFailed("external/orvex/orvex/GS/GSLocalMemory", 55, "GSLocalMemory::GSLocalMemory",
                        "Failed to allocate GS memory storage.");
        // The GS cannot run without its memory.
        std::abort();
    }
    // Must run before the object is used, since the methods find their address rules and functions
    // in GSPsmTable.
    fillTable();
}

GSLocalMemory::~GSLocalMemory() {
    if (m_data == nullptr) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(g_heldMutex);
        // Parks the block as it is; the next constructor clears it. If one is already parked, this
        // one is freed below.
        if (g_holding && g_held == nullptr) {
            g_held = m_data;
            return;
        }
    }
    GSFreeWrappedMemory(m_data, kMemorySize, kRepeats);
}

// ---- Cached address tables.

const GSFrameZAddressTable* GSLocalMemory::GetFrameZAddressTable(GIFRegFRAME frame,
                                                                 GIFRegZBUF zbuf) {
    // FBP and ZBP count pages and FBW units of 64 pixels. Frame and depth share the one width.
    const std::uint64_t fbp = frame.FBP;
    const std::uint64_t zbp = zbuf.ZBP;
    const std::uint64_t fbw = frame.FBW;
    const std::uint64_t fpsm = frame.PSM;
    const std::uint64_t zpsm = zbuf.PSM;
    // Both PSMs whole: two pairs whose 4-bit codes agree (PSMT4HL and PSMZ32,
    // PSM 18 and PSMZ16S) must not share offsets.
    const std::uint64_t key = fbp | (zbp << 9) | (fbw << 18) | (fpsm << 24) | (zpsm << 30);
    // Tables sit behind unique_ptr and this method only adds entries, so a returned pointer
    // survives growth of the map.
    auto found = m_frameZCache.find(key);
    if (found != m_frameZCache.end()) {
        return found->second.get();
    }
    auto table = std::make_unique<GSFrameZAddressTable>();
    const GSPsmInfo* infos[2] = {&GSPsmTable[fpsm], &GSPsmTable[zpsm]};
    // Pages become blocks, 32 to a page.
    const std::uint32_t bases[2] = {static_cast<std::uint32_t>(fbp * 32),
                                    static_cast<std::uint32_t>(zbp * 32)};
    for (int s = 0; s < 2; ++s) {
        const GSPsmInfo& f = *infos[s];
        // Addresses of 32-bit formats are doubled, so the frame and depth sides both count
        // halfwords even when their sizes differ. A word address of 20480 is stored as 40960.
        const std::uint32_t shift = f.bitsPerPixel / 32;
        const std::uint32_t psx = f.pageShiftX;
        const std::uint32_t psy = f.pageShiftY;
        const std::uint32_t total = 512u << (psx + psy);
        // rows holds the address of x = 0 on each line. The steps repeat PixelAddress: the page
        // row and base are wrapped first, then the in-page offsets are added and the XOR applied.
        for (std::uint32_t y = 0; y < 2048; ++y) {
            const std::uint32_t pageRow =
                ((static_cast<std::uint32_t>(fbw) >> (psx - 6)) * (y & ~f.pageMaskY)) << psx;
            std::uint32_t a = (pageRow + (bases[s] << (psx + psy - 5))) % total;
            a += static_cast<std::uint32_t>(f.columnTables[y & f.columnClassMask][0]) +
                 static_cast<std::uint32_t>(f.rowTable[y & f.pageMaskY]);
            a ^= f.pixelXor;
            table->rows[y][s] = static_cast<std::int32_t>(a << shift);
        }
        const std::int32_t* col0 = f.columnTables[0];
        const std::uint32_t origin =
            f.pixelXor ^ static_cast<std::uint32_t>(col0[0] + f.rowTable[0]);
        for (std::uint32_t i = 0; i < 512; ++i) {
            // The XOR is applied before subtracting because it can reverse the order of blocks.
            // With an unflipped origin of 0 and an XOR of 0x600, offset 0x400 becomes 0x200, which
            // is 0x400 below the flipped origin of 0x600. Entries can therefore be negative.
            const std::uint32_t v =
                static_cast<std::uint32_t>(col0[i * 4] + f.rowTable[0]) ^ f.pixelXor;
            table->columns[i][s] = static_cast<std::int32_t>((v - origin) << shift);
        }
    }
    // This field keeps the low 32 bits of the key, so just two bits of the depth PSM; the lookup
    // uses the full 64-bit key.
    table->key = static_cast<std::uint32_t>(key);
    table->frameBase = bases[0];
    table->zBase = bases[1];
    table->framePsm = static_cast<std::uint32_t>(fpsm);
    table->zPsm = static_cast<std::uint32_t>(zpsm);
    table->width = static_cast<std::uint32_t>(fbw);
    const GSFrameZAddressTable* result = table.get();
    m_frameZCache.emplace(key, std::move(table));
    return result;
}

std::span<const std::uint64_t> GSPageBlockMasks::operator[](std::uint32_t page) const {
    // Needs m_pages in ascending order, which GetPageBlockMasks gets from its sort. A page the
    // texture does not touch yields an empty span.
    const auto at = std::lower_bound(m_pages.begin(), m_pages.end(), page);
    if (at == m_pages.end() || *at != page) {
        return {};
    }
    const auto i = static_cast<std::size_t>(at - m_pages.begin());
    // m_offsets has one element more than m_pages, so the end of the last page can be read as i +
    // 1 as well.
    return {m_entries.data() + m_offsets[i], m_entries.data() + m_offsets[i + 1]};
}

// Counts capacity, the memory really held. The value must be the same when a shape is added to the
// total and when it is dropped.
std::size_t GSPageBlockMasks::Bytes() const {
    return sizeof(*this) + m_pages.capacity() * sizeof(std::uint16_t) +
           m_offsets.capacity() * sizeof(std::uint32_t) +
           m_entries.capacity() * sizeof(std::uint64_t);
}

std::shared_ptr<const GSPageBlockMasks> GSLocalMemory::GetPageBlockMasks(GIFRegTEX0 tex0) {
    // The low 34 bits of TEX0 are TBP0, TBW, PSM, TW and TH (14 + 6 + 6 + 4 + 4), all that the
    // walk depends on. Textures that differ only in their palette fields share one result.
    const std::uint64_t key = tex0.U64 & ((std::uint64_t{1} << 34) - 1);
    auto found = m_pageMaskCache.find(key);
    if (found != m_pageMaskCache.end()) {
        return found->second;
    }
    const GSPsmInfo& f = GSPsmTable[tex0.PSM];
    const std::uint32_t bw = f.blockMaskX + 1;
    const std::uint32_t bh = f.blockMaskY + 1;
    // The bitmap is 128 blocks wide: larger exponents would alias columns
    // (TW 12 at 32 bits is 512 block columns), so the walk stops at 2^10.
    const std::uint32_t tw = std::min<std::uint32_t>(static_cast<std::uint32_t>(tex0.TW), 10);
    const std::uint32_t th = std::min<std::uint32_t>(static_cast<std::uint32_t>(tex0.TH), 10);
    // A texture smaller than a block still occupies a whole one, so the grid has at least one
    // column and one row.
    std::uint32_t w = std::max(1u << tw, bw);
    std::uint32_t h = std::max(1u << th, bh);
    if (static_cast<std::uint64_t>(w) * h > 4194304) {
        w = 2048;
        h = 2048;
    }
    const std::uint32_t columns = w >> f.blockShiftX;
    const std::uint32_t rows = h >> f.blockShiftY;
    const std::uint32_t pageBlocksX = 1u << (f.pageShiftX - f.blockShiftX);
    const std::uint32_t pageBlocksY = 1u << (f.pageShiftY - f.blockShiftY);
    const std::uint32_t tbp0 = static_cast<std::uint32_t>(tex0.TBP0);
    // Blocks from one page row to the next: pages per buffer row times 32.
    const std::uint32_t rowStep = (static_cast<std::uint32_t>(tex0.TBW) >> (f.pageShiftX - 6)) * 32;
    // One code per block, page above bit position: sorted, each page's bits
    // come together and in ascending order.
    std::vector<std::uint32_t> codes;
    codes.reserve(static_cast<std::size_t>(rows) * columns);
    std::uint32_t rowBase = tbp0;
    for (std::uint32_t i = 0; i < rows; ++i) {
        // Within a page row rowBase stays put and blockTable supplies the in-page number; crossing
        // into the next page row adds rowStep, just as crossing a page column adds 32 below.
        if (i != 0 && i % pageBlocksY == 0) {
            rowBase += rowStep;
        }
        std::uint32_t m = rowBase;
        for (std::uint32_t j = 0; j < columns; ++j) {
            if (j != 0 && j % pageBlocksX == 0) {
                m += 32;
            }
            const std::uint32_t block = (m + f.blockTable[(i & 7) * 8 + (j & 7)]) ^ f.blockXor;
            // Position is the block's bit in a bitmap 128 blocks wide: row 1, column 2 gives 130.
            // The page above it is reduced to 9 bits, so textures running past the end of memory
            // wrap to its first pages.
            const std::uint32_t position = (i * 128 + j) & 0x3FFF;
            codes.push_back(((block >> 5) & 511) << 14 | position);
        }
    }
    std::sort(codes.begin(), codes.end());
    auto masks = std::make_shared<GSPageBlockMasks>();
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const std::uint32_t page = codes[k] >> 14;
        const std::uint32_t b = codes[k] & 0x3FFF;
        if (masks->m_pages.empty() || masks->m_pages.back() != page) {
            masks->m_pages.push_back(static_cast<std::uint16_t>(page));
            masks->m_offsets.push_back(static_cast<std::uint32_t>(masks->m_entries.size()));
        } else if (k != 0 && codes[k] == codes[k - 1]) {
            continue;
        }
        const std::uint32_t word = b / 32;
        // An entry holds the bitmap word index in its low half and an inverted mask in its high
        // half. Position 130 is word 4, bit 2, so the entry becomes 0xFFFFFFFB00000004: a cleared
        // bit marks a block that lies in this page.
        const std::uint64_t mask = std::uint64_t{1} << (b % 32 + 32);
        std::vector<std::uint64_t>& out = masks->m_entries;
        // The first test makes every page begin with an entry of its own, even if the previous
        // page ended on the same word index. It also keeps back() from running on an empty vector.
        if (out.size() == masks->m_offsets.back() ||
            static_cast<std::uint32_t>(out.back()) != word) {
            out.push_back(word | 0xFFFFFFFF00000000ull);
        }
        out.back() &= ~mask;
    }
    // Closes the last page's range for operator[].
    masks->m_offsets.push_back(static_cast<std::uint32_t>(masks->m_entries.size()));
    masks->m_pages.shrink_to_fit();
    masks->m_offsets.shrink_to_fit();
    masks->m_entries.shrink_to_fit();
    // Counted after shrinking, so the amount equals what the eviction loop subtracts later.
    m_pageMaskBytes += masks->Bytes();
    m_pageMaskCache.emplace(key, masks);
    m_pageMaskOrder.push_back(key);
    // Drop the oldest shapes past the bounds; those a texture source holds
    // go to the back and stay (one pass at most: they may be all there is).
    for (std::size_t looked = m_pageMaskOrder.size();
         looked > 0 &&
         (m_pageMaskCache.size() > kPageMaskShapes || m_pageMaskBytes > kPageMaskBytes);
         --looked) {
        const std::uint64_t oldest = m_pageMaskOrder.front();
        m_pageMaskOrder.pop_front();
        // The order list and the map hold the same keys, one each, so the lookup finds its entry.
        auto entry = m_pageMaskCache.find(oldest);
        // The cache holds one reference itself. The shape just built has a second one in masks, so
        // it is not evicted by the call that returns it.
        if (entry->second.use_count() > 1) {
            m_pageMaskOrder.push_back(oldest);
            continue;
        }
        m_pageMaskBytes -= entry->second->Bytes();
        m_pageMaskCache.erase(entry);
    }
    return masks;
}

// ---- Rectangles and blocks.

std::uint32_t GSLocalMemory::RectStartBlock(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                            const GSVector4i& rect) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    // The corner block of a page need not have its lowest number. With bp 0 and a first table
    // entry of 0, a depth format gives block 24 for the corner (0, 0), and rounding down makes the
    // range start at 0.
    std::uint32_t b = f.BlockIndex(rect.left, rect.top, bp, bw);
    if ((static_cast<std::uint32_t>(rect.left) & f.pageMaskX) == 0 &&
        (static_cast<std::uint32_t>(rect.top) & f.pageMaskY) == 0) {
        b &= ~31u;
    }
    return b;
}

std::uint32_t GSLocalMemory::RectLastBlock(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                           const GSVector4i& rect) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    // right and bottom are exclusive, so the last pixel is one less and the rectangle must not be
    // empty. If it ends on a page corner, the result is raised to the page's last block: a depth
    // format can give 7 there, which becomes 31.
    std::uint32_t b = f.BlockIndex(rect.right - 1, rect.bottom - 1, bp, bw);
    if ((static_cast<std::uint32_t>(rect.right) & f.pageMaskX) == 0 &&
        (static_cast<std::uint32_t>(rect.bottom) & f.pageMaskY) == 0) {
        b = ((b + 31) & ~31u) - 1;
    }
    return b;
}

std::uint32_t GSLocalMemory::RectEndBlock(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                          const GSVector4i& rect) {
    std::uint32_t b = RectLastBlock(bp, bw, psm, rect);
    // A number below bp means the rectangle wrapped past the end of memory. With bp 16352 a last
    // block of 10 becomes 16394, which keeps the end above the start.
    if (b < bp) {
        b += 16384;
    }
    return b;
}

// Compares half-open ranges rounded out to whole pages, so two rectangles that share a page but no
// block still count as overlapping.
bool GSLocalMemory::BlockRangesOverlap(std::uint32_t bp1, std::uint32_t bw1, std::uint32_t psm1,
                                       const GSVector4i& rect1, std::uint32_t bp2,
                                       std::uint32_t bw2, std::uint32_t psm2,
                                       const GSVector4i& rect2) {
    const std::uint32_t s1 = RectStartBlock(bp1, bw1, psm1, rect1) & ~31u;
    const std::uint32_t s2 = RectStartBlock(bp2, bw2, psm2, rect2) & ~31u;
    const std::uint32_t e1 = (RectEndBlock(bp1, bw1, psm1, rect1) + 32) & ~31u;
    const std::uint32_t e2 = (RectEndBlock(bp2, bw2, psm2, rect2) + 32) & ~31u;
    // Range 2 wraps and range 1 lies wholly below its start, so range 1 is compared one memory
    // length higher. Ranges 0 to 64 and 16352 to 16416 overlap, because 16384 is below 16416. The
    // next case mirrors this.
    if (e2 > 16384 && e1 < s2) {
        return s1 + 16384 < e2 && s2 < e1 + 16384;
    }
    if (e1 > 16384 && e2 < s1) {
        return s1 < e2 + 16384 && s2 + 16384 < e1;
    }
    return s1 < e2 && s2 < e1;
}

GSVector4i GSLocalMemory::PageRectOfBlocks(std::uint32_t start, std::uint32_t end, std::uint32_t bw,
                                           std::uint32_t psm) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    // Expects end to be no smaller than start, as the subtraction is unsigned. bw acts as a count
    // of pages per row here, with 0 taken as 1 to avoid dividing by zero. For PSM 0 and bw 10, 352
    // blocks are 11 pages, giving the page at (64, 32).
    const std::uint32_t n = (end - start) / 32;
    const std::uint32_t w = std::max(bw, 1u);
    const int x = static_cast<int>((n % w) * f.pageSize[0]);
    const int y = static_cast<int>((n / w) * f.pageSize[1]);
    return {x, y, x + static_cast<int>(f.pageSize[0]), y + static_cast<int>(f.pageSize[1])};
}

bool GSIsPageAlignedRect(std::uint32_t psm, const GSVector4i& rect) {
    return GSPageAlignedMask(psm, rect) == 0xFFFF;
}

// Returns four bits per edge, left edge lowest, then top, right and bottom. For PSM 0 the
// rectangle 64, 10, 128, 32 misses only at the top and gives 0xFF0F.
std::uint16_t GSPageAlignedMask(std::uint32_t psm, const GSVector4i& rect) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    const int values[4] = {rect.left, rect.top, rect.right, rect.bottom};
    std::uint16_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t unit = (i & 1) ? f.pageSize[1] : f.pageSize[0];
        if (static_cast<std::uint32_t>(values[i]) % unit == 0) {
            mask = static_cast<std::uint16_t>(mask | (0xF << (i * 4)));
        }
    }
    return mask;
}

GSPageRange GSAddressTable::PageRange(const GSVector4i& rect) const {
    GSPageRange r;
    const int W = static_cast<int>(widthPages);
    // Page numbers are not wrapped here, so they can exceed 511. The column starts and ends are
    // offsets from firstPage, with the ends exclusive.
    r.firstPage = static_cast<int>(base / 32) + (rect.top >> pageShiftY) * W;
    r.rows = ((rect.bottom + static_cast<int>(pageMaskY)) >> pageShiftY) - (rect.top >> pageShiftY);
    r.stride = W;
    const bool aligned = (base % 32) == 0;
    const int start = rect.left >> pageShiftX;
    // With a base inside a page, the last column can spill into one more physical page; the tests
    // below take that page off again where nothing reaches it.
    const int end = ((rect.right + static_cast<int>(pageMaskX)) >> pageShiftX) + (aligned ? 0 : 1);
    r.firstStart = r.middleStart = r.lastStart = start;
    r.firstEnd = r.middleEnd = r.lastEnd = end;
    r.coversAll = r.rows * r.stride + end - start > 512;
    if (aligned) {
        return r;
    }
    // Each logical page straddles two physical ones: a block whose in-page
    // number is at least 32 - (base mod 32) lands in the next page.
    const int threshold = 32 - static_cast<int>(base % 32);
    // From here on coordinates count blocks. L, T, R and B are the rectangle rounded outwards,
    // while PL, PT, PR and PB are its edges moved inwards to page boundaries.
    const int bw = static_cast<int>(blockMaskX) + 1;
    const int bh = static_cast<int>(blockMaskY) + 1;
    const int pbx = 1 << (pageShiftX - blockShiftX);
    const int pby = 1 << (pageShiftY - blockShiftY);
    const int L = rect.left / bw;
    const int T = rect.top / bh;
    const int R = (rect.right + bw - 1) / bw;
    const int B = (rect.bottom + bh - 1) / bh;
    const int PL = (L + pbx - 1) / pbx * pbx;
    const int PT = (T + pby - 1) / pby * pby;
    const int PR = R / pbx * pbx;
    const int PB = B / pby * pby;
    // Tells whether a range of blocks contains one that spills into the next page, or one that
    // does not. With base mod 32 = 8 the threshold is 24, so blocks 24 to 31 spill. The depth XOR
    // can be ignored because it changes bits 3 and 4 and so leaves the page number alone.
    auto any = [&](int c0, int c1, int r0, int r1, bool spill) {
        for (int by = r0; by < r1; ++by) {
            for (int bx = c0; bx < c1; ++bx) {
                const int n = blockTable[(by & 7) * 8 + (bx & 7)];
                if (spill ? n >= threshold : n < threshold) {
                    return true;
                }
            }
        }
        return false;
    };
    // Drops the first page if no block of the leftmost page column stays in it, and the last page
    // if no block of the rightmost column spills over.
    auto narrow = [&](int r0, int r1, int& s, int& e) {
        // True if the rectangle has no page column to split off at either side, so both tests look
        // at its full width. With 8 blocks per page, L = 3 and R = 6 is such a case; L = 3 and R =
        // 13 is not, and tests blocks 3 to 7 on the left and 8 to 12 on the right.
        const bool noWholeColumn = PR < PL || (PL == PR && (PL == L || PL == R));
        int sc0 = L, sc1 = R, ec0 = L, ec1 = R;
        if (!noWholeColumn) {
            sc1 = L == PL ? L + pbx : PL;
            ec0 = R == PR ? R - pbx : PR;
        }
        if (!any(sc0, sc1, r0, r1, false)) {
            ++s;
        }
        if (!any(ec0, ec1, r0, r1, true)) {
            --e;
        }
    };
    const bool noWholeRow = PB < PT || (PT == PB && (PT == T || PT == B));
    // The rectangle stays within a single page row, so one result serves all three kinds of row.
    if (noWholeRow) {
        narrow(T, B, r.firstStart, r.firstEnd);
        r.middleStart = r.lastStart = r.firstStart;
        r.middleEnd = r.lastEnd = r.firstEnd;
    } else {
        // Middle rows cover their page's full height, so all block rows of a page are tested. A
        // first or last row that starts or ends on a page boundary is just as complete and takes
        // the same result.
        narrow(0, pby, r.middleStart, r.middleEnd);
        if (T == PT) {
            r.firstStart = r.middleStart;
            r.firstEnd = r.middleEnd;
        } else {
            narrow(T, PT, r.firstStart, r.firstEnd);
        }
        if (B == PB) {
            r.lastStart = r.middleStart;
            r.lastEnd = r.middleEnd;
        } else {
            narrow(PB, B, r.lastStart, r.lastEnd);
        }
    }
    return r;
}

// ---- Whole reads.

void GSLocalMemory::ReadTexture(const GSAddressTable& table, const GSVector4i& rect,
                                std::uint8_t* dst, int dstPitch, GIFRegTEXA texa) const {
    const GSPsmInfo& f = GSPsmTable[table.psm & 63];
    const int bw = static_cast<int>(f.blockMaskX) + 1;
    const int bh = static_cast<int>(f.blockMaskY) + 1;
    if (rect.empty()) {
        return;
    }
    auto aligned = [](int v, int unit) { return (v & (unit - 1)) == 0; };
    // A rectangle made of whole blocks goes to the bulk reader in one call.
    if (rect.width() >= bw && rect.height() >= bh && aligned(rect.left, bw) &&
        aligned(rect.right, bw) && aligned(rect.top, bh) && aligned(rect.bottom, bh)) {
        f.ReadTextureAligned(*this, table, rect, dst, dstPitch, texa);
        return;
    }
    GIFRegTEX0 tex0;
    tex0.TBP0 = table.base;
    // Rebuilds the register fields ReadTexel expects from the bound table, with page widths turned
    // back into units of 64 pixels.
    tex0.TBW = (table.widthPages << (table.pageShiftX - 6)) & 63;
    tex0.PSM = table.psm & 63;
    auto texel = [&](int x, int y) {
        const std::uint32_t c = f.ReadTexel(*this, x, y, tex0, texa);
        // Copied as bytes, so dst needs no particular alignment on this path. dst stands for the
        // rectangle's top left corner, not for the origin of the buffer.
        std::memcpy(dst + static_cast<std::ptrdiff_t>(y - rect.top) * dstPitch +
                        (x - rect.left) * 4,
                    &c, 4);
    };
    // The largest block-aligned part: left and top round up, right and bottom down. With 8 x 8
    // blocks, 3, 0, 21, 8 shrinks to 8, 0, 16, 8. It is empty if the rectangle contains no whole
    // block.
    const GSVector4i inner{(rect.left + bw - 1) & ~(bw - 1), (rect.top + bh - 1) & ~(bh - 1),
                           rect.right & ~(bw - 1), rect.bottom & ~(bh - 1)};
    std::uint8_t* innerDst = dst + static_cast<std::ptrdiff_t>(inner.top - rect.top) * dstPitch +
                             (inner.left - rect.left) * 4;
    // The bulk reader is used for the inner part only if its destination is 16-byte aligned. With
    // dst itself aligned, a left edge of 4 puts the inner part 16 bytes in and qualifies; a left
    // edge of 3 puts it 20 bytes in and does not.
    if (!inner.empty() && (reinterpret_cast<std::uintptr_t>(innerDst) & 15) == 0) {
        // The border is read texel by texel in three bands, full-width above and below and the two
        // sides between, so no texel is read twice.
        for (int y = rect.top; y < inner.top; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                texel(x, y);
            }
        }
        for (int y = inner.top; y < inner.bottom; ++y) {
            for (int x = rect.left; x < inner.left; ++x) {
                texel(x, y);
            }
            for (int x = inner.right; x < rect.right; ++x) {
                texel(x, y);
            }
        }
        for (int y = inner.bottom; y < rect.bottom; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                texel(x, y);
            }
        }
        f.ReadTextureAligned(*this, table, inner, innerDst, dstPitch, texa);
        return;
    }
    if (!inner.empty()) {
        veskar2::log::put(veskar2::log::blocks::out,
                          "unaligned memory pointer passed to ReadTexture\n");
    }
    // Reached for rectangles without a whole block and for misaligned inner parts: slower, but
    // with the full rectangle covered.
    for (int y = rect.top; y < rect.bottom; ++y) {
        for (int x = rect.left; x < rect.right; ++x) {
            texel(x, y);
        }
    }
}

bool GSLocalMemory::SaveRegionImage(const char* path, std::uint32_t bp, std::uint32_t bw,
                                    std::uint32_t psm, int width, int height, int x, int y) const {
    if (width <= 0 || height <= 0) {
        return false;
    }
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(height));
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            // Stores raw pixel values, not texels: palettes are not applied and 16-bit colours are
            // not expanded. A 16-bit 0x7FFF therefore appears in the image as red 0xFF, green
            // 0x7F, blue 0.
            pixels[static_cast<std::size_t>(i) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(j)] =
                f.ReadPixel(*this, x + j, y + i, bp & 0x3FFF, bw & 0x3F);
        }
    }
    // The rows are packed, so the pitch is width * 4 bytes. Write replaces the last four
    // characters of path with ".png" and fails on a shorter path.
    return GSPngWriter::Write(GSPngWriter::RGB_PNG, path, pixels.data(), width, height, width * 4,
                              1);
}

} // namespace OrvexGs
