#pragma once

// GS local memory: the 4 MiB in its swizzled page, block and column layouts,
// the per-format table of address rules and functions, image writes, texture
// reads, the CLUT, and the drawing records that embed bound address tables.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvex/GS/GSRegs.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs {

class GSLocalMemory;
class GSClut;

// The address rules of one layout (the first 56 bytes of a format's entry).
struct GSAddressPart {
    const std::uint8_t* blockTable = nullptr;          // 8 × 8 in-page block numbers
    const std::int32_t* rowTable = nullptr;            // by y & pageMaskY
    const std::int32_t* const* columnTables = nullptr; // by y & columnClassMask, then x
    std::uint32_t pageMaskX = 0;
    std::uint32_t pageMaskY = 0;
    std::uint32_t blockMaskX = 0;
    std::uint32_t blockMaskY = 0;
    std::uint32_t columnClassMask = 0;
    std::uint8_t pageShiftX = 0;
    std::uint8_t pageShiftY = 0;
    std::uint8_t blockShiftX = 0;
    std::uint8_t blockShiftY = 0;
    std::uint32_t blockXor = 0;
    std::uint32_t pixelXor = 0;

    // The block holding pixel (x, y) of the buffer at block bp, width bw.
    std::uint32_t BlockIndex(int x, int y, std::uint32_t bp, std::uint32_t bw) const;
    // The unit address (word, halfword, byte or nibble) of pixel (x, y); it
    // may pass the end of the 4 MiB by less than 1 MiB, where the mirrored
    // mapping shows the start again.
    std::uint32_t PixelAddress(int x, int y, std::uint32_t bp, std::uint32_t bw) const;
};
static_assert(sizeof(GSAddressPart) == 56);

// The pages a rectangle of a bound table touches.
struct GSPageRange {
    int firstStart = 0, firstEnd = 0;
    int middleStart = 0, middleEnd = 0;
    int lastStart = 0, lastEnd = 0;
    int firstPage = 0;
    int stride = 0;
    int rows = 0;
    bool coversAll = false;
};

// One format's address rules bound to one buffer.
struct GSAddressTable : GSAddressPart {
    std::uint32_t base = 0;
    std::uint32_t widthPages = 0;
    std::uint64_t psm = 0;

    GSPageRange PageRange(const GSVector4i& rect) const;
    std::uint32_t PixelAddress(int x, int y) const;

    // Row y from column x on: the unit address of (x + i, y) is
    // (row + column[i]) ^ pixelXor while x + i stays within the 2048
    // columns. The row offset wraps at 512 pages.
    struct Row {
        const std::int32_t* column;
        std::uint32_t row;
        std::uint32_t pixelXor;
    };
    Row RowAddress(int x, int y) const {
        const auto uy = static_cast<std::uint32_t>(y);
        const std::uint32_t shift = pageShiftX + pageShiftY;
        const std::uint32_t row =
            ((((uy & ~pageMaskY) * widthPages) << pageShiftX) + (base << (shift - 5))) &
            ((512u << shift) - 1);
        return {columnTables[uy & columnClassMask] + (static_cast<std::uint32_t>(x) & 2047),
                row + static_cast<std::uint32_t>(rowTable[uy & pageMaskY]), pixelXor};
    }
};
static_assert(sizeof(GSAddressTable) == 72);

// Cached frame and Z offsets of one FRAME/ZBUF pair, in halfwords.
struct alignas(32) GSFrameZAddressTable {
    std::int32_t rows[2048][2];
    std::int32_t columns[512][2];
    std::uint32_t key;
    std::uint32_t frameBase;
    std::uint32_t zBase;
    std::uint32_t framePsm;
    std::uint32_t zPsm;
    std::uint32_t width;
};

using GSReadPixelFn = std::uint32_t (*)(const GSLocalMemory& mem, int x, int y, std::uint32_t bp,
                                        std::uint32_t bw);
using GSReadPixelAtFn = std::uint32_t (*)(const GSLocalMemory& mem, std::uint32_t addr);
using GSWritePixelFn = void (*)(GSLocalMemory& mem, int x, int y, std::uint32_t value,
                                std::uint32_t bp, std::uint32_t bw);
using GSWritePixelAtFn = void (*)(GSLocalMemory& mem, std::uint32_t addr, std::uint32_t value);
using GSReadTexelFn = std::uint32_t (*)(const GSLocalMemory& mem, int x, int y, GIFRegTEX0 tex0,
                                        GIFRegTEXA texa);
using GSReadTexelAtFn = std::uint32_t (*)(const GSLocalMemory& mem, std::uint32_t addr,
                                          GIFRegTEXA texa);
using GSWriteFrameAtFn = void (*)(GSLocalMemory& mem, std::uint32_t addr, std::uint32_t colour);
using GSWriteImageFn = void (*)(GSLocalMemory& mem, int& tx, int& ty, const std::uint8_t* src,
                                int len, GIFRegBITBLTBUF bitbltbuf, GIFRegTRXPOS trxpos,
                                GIFRegTRXREG trxreg);
using GSReadTextureFn = void (*)(const GSLocalMemory& mem, const GSAddressTable& table,
                                 const GSVector4i& rect, std::uint8_t* dst, int dstPitch,
                                 GIFRegTEXA texa);
using GSReadTextureBlockFn = void (*)(const GSLocalMemory& mem, std::uint32_t bp, std::uint8_t* dst,
                                      int dstPitch, GIFRegTEXA texa);

struct GSPsmInfo : GSAddressPart {
    GSReadPixelFn ReadPixel = nullptr;
    GSReadPixelAtFn ReadPixelAt = nullptr;
    GSWritePixelFn WritePixel = nullptr;
    GSWritePixelAtFn WritePixelAt = nullptr;
    GSReadTexelFn ReadTexel = nullptr;
    GSReadTexelAtFn ReadTexelAt = nullptr;
    GSWriteFrameAtFn WriteFrameAt = nullptr;
    GSWriteImageFn WriteImage = nullptr;
    GSReadTextureFn ReadTextureAligned = nullptr;
    GSReadTextureFn ReadTextureAlignedIndexed = nullptr;
    GSReadTextureBlockFn ReadTextureBlockIndexed = nullptr;
    std::uint16_t bitsPerPixel = 0;
    std::uint16_t transferBitsPerPixel = 0;
    std::uint16_t paletteSize = 0;
    std::uint16_t formatClass = 0;
    std::uint32_t columnSize[2] = {};
    std::uint32_t blockSize[2] = {};
    std::uint32_t pageSize[2] = {};
    std::uint8_t nibbleMask = 0;
    std::uint8_t isDepth = 0;
    std::uint32_t pixelMask = 0;

    // This format's rules bound to a buffer.
    GSAddressTable Bind(std::uint32_t base, std::uint32_t bw, std::uint32_t psm) const;
};

// The per-format table, indexed by the 6-bit PSM; undefined PSMs hold the
// values of PSMCT32. Filled by the first GSLocalMemory.
extern GSPsmInfo GSPsmTable[64];

// The processor trait the 8-bit palette reads are chosen by.
struct GSVectorIsa {
    bool slowGather = true;
};
// Fixed before the first GSLocalMemory is built: the record the software
// renderer's processor choice stored when that library is in the program;
// otherwise OVERRIDE_SLOW_GATHER=0 or 1 when set, else slow gathers are
// assumed.
const GSVectorIsa& GSCurrentVectorIsa();
// Stores the processor choice; called before main by the software renderer,
// which the core cannot link.
void GSSetChosenVectorIsa(const GSVectorIsa& isa);
// Tests: the trait the next GSLocalMemory fills the table with.
void GSSetSlowGatherForTest(bool slowGather);
// Tests: host-to-local writes store every pixel through its address instead
// of shuffling whole block columns.
void GSSetPixelBlockWritesForTest(bool byPixel);
// Tests: texture reads place every texel through the in-block table instead
// of shuffling whole 32- and 8-bit blocks.
void GSSetTableTextureReadsForTest(bool byTable);

class GSClut {
public:
    explicit GSClut(GSLocalMemory* owner);
    ~GSClut();
    GSClut(const GSClut&) = delete;
    GSClut& operator=(const GSClut&) = delete;

    void Reset();
    // A reset, then the CLUT buffer (512 halfwords), both base registers
    // and the TEX0 of the load that filled the buffer, as a savestate keeps
    // them; the next load CLD asks for is made whatever the registers.
    void Restore(const std::uint16_t* entries, std::uint32_t cbp0, std::uint32_t cbp1,
                 GIFRegTEX0 lastLoad);
    // The TEX0 of the last load.
    GIFRegTEX0 LastLoadTEX0() const { return m_writeTEX0; }
    bool CheckCLD(GIFRegTEX0 tex0, bool update);
    bool WriteTest(GIFRegTEX0 tex0, GIFRegTEXCLUT texclut);
    void Write(GIFRegTEX0 tex0, GIFRegTEXCLUT texclut);
    void StoreTEX0(GIFRegTEX0 tex0) { m_loadedTEX0 = tex0; }
    // With StoreTEX0 of a CSM2 TEX0: the row that load is to read is watched
    // (InvalidateRange), so that draws into it run before it is read.
    void WatchRow(GIFRegTEX0 tex0, GIFRegTEXCLUT texclut);
    std::uint8_t StateFlags() const { return m_state; }
    void SettleDirty() {
        if (m_state & 2) {
            m_state = 1;
        }
    }
    bool InvalidateRange(std::uint32_t startBlock, std::uint32_t endBlock, int kind);
    std::uint32_t LoadedCBP() const { return static_cast<std::uint32_t>(m_writeTEX0.CBP); }
    std::uint32_t LoadedCPSM() const { return static_cast<std::uint32_t>(m_writeTEX0.CPSM); }
    // The CPSM of the TEX0 StoreTEX0 kept, whose CBP InvalidateRange watches.
    std::uint32_t WatchedCPSM() const { return static_cast<std::uint32_t>(m_loadedTEX0.CPSM); }
    void Read32(GIFRegTEX0 tex0, GIFRegTEXA texa);
    void AlphaMinMax(std::uint32_t& minimum, std::uint32_t& maximum);

    // A palette the game drew into a render target is taken on the GPU from
    // that target's texture: local memory does not hold it (the hardware
    // renderer writes targets back only when they are read), so the colours
    // of the load in local memory are not the palette.
    // The last load came from `source` into `palette`, at draw `drawNumber`.
    void SetGpuLoad(GSTexture* palette, const GSTexture* source, std::uint64_t drawNumber);
    // The palette texture of the last load; null when it came from local
    // memory.
    GSTexture* GpuTexture() const { return m_gpuTexture; }
    const GSTexture* GpuSource() const { return m_gpuSource; }
    std::uint64_t GpuLoadDraw() const { return m_gpuDraw; }
    // The target the palette came from was drawn after the load (at draw
    // `drawNumber`): the next load CLD asks for is made again even when the
    // registers match the last one.
    void MarkGpuReload(std::uint64_t drawNumber);
    bool GpuReloadPending() const { return m_gpuReload; }
    // Forgets the palette texture (it goes with the device or the cache).
    void DropGpuLoad();
    // Read32, and the palette texture that holds the colours TEX0 reads:
    // null when the palette is in local memory or TEX0 reads the CLUT
    // otherwise than the load wrote it.
    GSTexture* ReadForTexture(GIFRegTEX0 tex0, GIFRegTEXA texa);
    // The palette texture that holds the colours TEX0 reads, or null.
    GSTexture* GpuTextureFor(GIFRegTEX0 tex0) const;
    // Whether a load of TEX0 can be taken whole into a palette texture: every
    // load of an indexed format in a CLUT format, CSM1 or CSM2. The groups
    // below CSA that a 256-entry 32-bit CSM1 load keeps are read only through
    // another CSA, which the palette texture does not serve (GpuTextureFor).
    static bool GpuLoadable(GIFRegTEX0 tex0);

    const std::uint16_t* Buffer() const { return m_buffer; }
    std::uint16_t* Buffer() { return m_buffer; }
    const std::uint32_t* Clut32() const { return m_clut32; }
    const std::uint64_t* Clut64() const { return m_clut64; }
    std::uint32_t Cbp0() const { return m_cbp0; }
    std::uint32_t Cbp1() const { return m_cbp1; }

    using Loader = void (*)(GSClut& clut, GIFRegTEX0 tex0, GIFRegTEXCLUT texclut);

private:
    GSLocalMemory* m_owner;
    std::uint32_t m_cbp0 = 0;
    std::uint32_t m_cbp1 = 0;
    std::uint16_t* m_buffer = nullptr;
    std::uint32_t* m_clut32 = nullptr;
    std::uint64_t* m_clut64 = nullptr;
    GIFRegTEX0 m_writeTEX0;
    GIFRegTEXCLUT m_writeTEXCLUT;
    std::uint8_t m_state = 1;
    GIFRegTEX0 m_loadedTEX0;
    GIFRegTEX0 m_readTEX0;
    GIFRegTEXA m_readTEXA;
    std::uint8_t m_readDirty = 1;
    std::uint8_t m_alphaDirty = 1;
    std::uint32_t m_alphaMin = 0;
    std::uint32_t m_alphaMax = 0;
    // For a CSM2 load: the blocks its row was read from; writes there make
    // the palette stale as writes to CBP … CBP + 3 do for CSM1.
    std::vector<std::uint16_t> m_csm2Blocks;
    std::uint32_t m_csm2Cbp = 0;
    GSTexture* m_gpuTexture = nullptr;
    const GSTexture* m_gpuSource = nullptr;
    std::uint64_t m_gpuDraw = 0;
    bool m_gpuReload = false;
    Loader m_writeTable[2][16][64];

    friend struct GSClutLoaders;
};

// The blocks of one texture shape page by page: for each page the texture
// touches, its entries (bitmap word index | inverted mask << 32) sorted by
// index. Pages it does not touch have no entries.
class GSPageBlockMasks {
public:
    std::span<const std::uint64_t> operator[](std::uint32_t page) const;
    // The heap bytes the lists take.
    std::size_t Bytes() const;

private:
    friend class GSLocalMemory;
    std::vector<std::uint16_t> m_pages;   // the touched pages, ascending
    std::vector<std::uint32_t> m_offsets; // the entries of m_pages[i] start at m_offsets[i]
    std::vector<std::uint64_t> m_entries;
};

class GSLocalMemory {
public:
    static constexpr std::uint32_t kMemorySize = 4 * 1024 * 1024;
    static constexpr std::uint32_t kRepeats = 4;

    GSLocalMemory();
    ~GSLocalMemory();
    // While a hold is on, the storage of a local memory that goes is kept
    // for the next one made, which clears it; ending the hold frees storage
    // no one took.
    static void HoldStorageForNext(bool hold);
    GSLocalMemory(const GSLocalMemory&) = delete;
    GSLocalMemory& operator=(const GSLocalMemory&) = delete;

    std::uint8_t* data() { return m_data; }
    const std::uint8_t* data() const { return m_data; }
    GSClut& clut() { return m_clut; }
    const GSClut& clut() const { return m_clut; }

    const GSFrameZAddressTable* GetFrameZAddressTable(GIFRegFRAME frame, GIFRegZBUF zbuf);
    // The block lists of a TEX0 shape (TBP0, TBW, PSM, TW, TH). The cache
    // keeps at most kPageMaskShapes shapes and kPageMaskBytes bytes: past
    // them the oldest shapes no texture source still holds are dropped.
    std::shared_ptr<const GSPageBlockMasks> GetPageBlockMasks(GIFRegTEX0 tex0);
    static constexpr std::size_t kPageMaskShapes = 4096;
    static constexpr std::size_t kPageMaskBytes = 32 * 1024 * 1024;
    std::size_t PageBlockMaskShapes() const { return m_pageMaskCache.size(); }

    static std::uint32_t RectStartBlock(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                        const GSVector4i& rect);
    static std::uint32_t RectLastBlock(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                       const GSVector4i& rect);
    static std::uint32_t RectEndBlock(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                      const GSVector4i& rect);
    static bool BlockRangesOverlap(std::uint32_t bp1, std::uint32_t bw1, std::uint32_t psm1,
                                   const GSVector4i& rect1, std::uint32_t bp2, std::uint32_t bw2,
                                   std::uint32_t psm2, const GSVector4i& rect2);
    static GSVector4i PageRectOfBlocks(std::uint32_t start, std::uint32_t end, std::uint32_t bw,
                                       std::uint32_t psm);

    void ReadTexture(const GSAddressTable& table, const GSVector4i& rect, std::uint8_t* dst,
                     int dstPitch, GIFRegTEXA texa) const;
    bool SaveRegionImage(const char* path, std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                         int width, int height, int x, int y) const;

    // Fills the bulk slots of all 64 entries for the current vector trait.
    static void FillFormatFunctions();

    // Writes through the generic pixel walk (the per-format writers hand it
    // what their block paths cannot take).
    static void WriteImageUnaligned(GSLocalMemory& mem, int& tx, int& ty, const std::uint8_t* src,
                                    int len, GIFRegBITBLTBUF bitbltbuf, GIFRegTRXPOS trxpos,
                                    GIFRegTRXREG trxreg);

private:
    std::uint8_t* m_data = nullptr;
    GSClut m_clut;
    std::unordered_map<std::uint64_t, std::unique_ptr<GSFrameZAddressTable>> m_frameZCache;
    std::unordered_map<std::uint64_t, std::shared_ptr<const GSPageBlockMasks>> m_pageMaskCache;
    std::deque<std::uint64_t> m_pageMaskOrder; // keys, oldest first
    std::size_t m_pageMaskBytes = 0;
};

bool GSIsPageAlignedRect(std::uint32_t psm, const GSVector4i& rect);
std::uint16_t GSPageAlignedMask(std::uint32_t psm, const GSVector4i& rect);

} // namespace OrvexGs
