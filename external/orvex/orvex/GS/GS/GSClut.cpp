/*
 * Keeps the GS palette: loads it from local memory into a buffer of 512 halfwords, then expands it
 * into 32-bit colours for texture reads. The expected order is WriteTest, then Write if that
 * returned true, then Read32 before the expanded tables or AlphaMinMax are used. Write picks its
 * loader from a table indexed by CSM, CPSM and PSM. m_state tells whether memory under the palette
 * has changed since the load, and m_readDirty whether the expanded copy lags behind the buffer. A
 * palette made on the GPU can be attached beside the buffer, and Write and Reset drop it.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "GSLocalMemoryTables.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/common/Assertions.h"

namespace OrvexGs {

using namespace detail;

// The loaders share one signature so that m_writeTable can hold them as plain function pointers.
// They write only the raw halfword buffer; Read32 does the expansion later.
struct GSClutLoaders {
    static std::uint32_t pixel32(const GSClut& c, std::uint32_t block, int x, int y) {
        const LayoutTables& lt = layoutTables(kLayout32);
        // A block is 64 words, and the mask wraps block numbers at 16384, so a palette starting
        // near the end of memory continues at block 0.
        return loadWord(*c.m_owner,
                        (block & 0x3FFF) * 64 + static_cast<std::uint32_t>(lt.inBlock[y * 8 + x]));
    }
    static std::uint32_t pixel16(const GSClut& c, std::uint32_t block, int x, int y) {
        const LayoutTables& lt = layoutTables(kLayout16);
        return loadHalf(*c.m_owner, (block & 0x3FFF) * 128 +
                                        static_cast<std::uint32_t>(lt.inBlock[y * 16 + x]));
    }
    static void store32(GSClut& c, std::uint32_t entry, std::uint32_t colour) {
        // A 32-bit colour is split: the low half goes to the entry and the high half 256 halfwords
        // further on. Entry 5 fills halfwords 5 and 261. Read32 joins them again in the same way.
        c.m_buffer[entry & 255] = static_cast<std::uint16_t>(colour);
        c.m_buffer[256 + (entry & 255)] = static_cast<std::uint16_t>(colour >> 16);
    }
    static void store16(GSClut& c, std::uint32_t half, std::uint32_t value) {
        // 16-bit palettes use the whole buffer as 512 single halfwords, so the index wraps at 512
        // and not at 256.
        c.m_buffer[half & 511] = static_cast<std::uint16_t>(value);
    }

    // CSM1: the palette sits in the block at CBP (16 entries) or the blocks
    // from CBP on (256 entries).
    static void csm1_32_16(GSClut& c, GIFRegTEX0 tex0, GIFRegTEXCLUT) {
        const std::uint32_t cbp = static_cast<std::uint32_t>(tex0.CBP);
        // CSA counts groups of 16 entries. A 32-bit palette has room for 16 groups, hence the
        // mask: CSA 2 starts at entry 32.
        const std::uint32_t first = static_cast<std::uint32_t>(tex0.CSA & 15) * 16;
        for (std::uint32_t e = 0; e < 16; ++e) {
            store32(c, first + e,
                    pixel32(c, cbp, static_cast<int>(e & 7), static_cast<int>(e >> 3)));
        }
    }
    static void csm1_32_256(GSClut& c, GIFRegTEX0 tex0, GIFRegTEXCLUT) {
        const std::uint32_t cbp = static_cast<std::uint32_t>(tex0.CBP);
        // Loading starts at the CSA group and stops at entry 255 without wrapping. Each entry
        // keeps its own place in memory, so with CSA 2 entry 32 is still read from position 32 and
        // entries 0 to 31 keep their old colours.
        for (std::uint32_t e = static_cast<std::uint32_t>(tex0.CSA & 15) * 16; e < 256; ++e) {
            // Bits 3 and 4 of the index swap roles between y and x. Entry 8 lies at x 0, y 1, and
            // entry 16 at x 8, y 0. The 16 by 16 square covers four blocks, so entry 16 comes from
            // block CBP + 1 and entry 128, at y 8, from CBP + 2.
            const int x = static_cast<int>((e & 7) | ((e & 16) >> 1));
            const int y = static_cast<int>(((e >> 5) << 1) | ((e >> 3) & 1));
            const std::uint32_t block = cbp + (x >= 8 ? 1 : 0) + (y >= 8 ? 2 : 0);
            store32(c, e, pixel32(c, block, x & 7, y & 7));
        }
    }
    static void csm1_16_16(GSClut& c, GIFRegTEX0 tex0, GIFRegTEXCLUT) {
        const std::uint32_t cbp = static_cast<std::uint32_t>(tex0.CBP);
        const std::uint32_t first = static_cast<std::uint32_t>(tex0.CSA) * 16;
        for (std::uint32_t e = 0; e < 16; ++e) {
            store16(c, first + e,
                    pixel16(c, cbp, static_cast<int>(e & 7), static_cast<int>(e >> 3)));
        }
    }
    static void csm1_16_256(GSClut& c, GIFRegTEX0 tex0, GIFRegTEXCLUT) {
        const std::uint32_t cbp = static_cast<std::uint32_t>(tex0.CBP);
        const std::uint32_t first = static_cast<std::uint32_t>(tex0.CSA) * 16;
        // Unlike the 32-bit loader this reads all 256 entries and lets store16 wrap them: with CSA
        // 31 the first goes to halfword 496 and entry 16 to halfword 0. A 16-bit block is 16
        // pixels wide, so only y selects the second block.
        for (std::uint32_t e = 0; e < 256; ++e) {
            const int x = static_cast<int>((e & 7) | ((e & 16) >> 1));
            const int y = static_cast<int>(((e >> 5) << 1) | ((e >> 3) & 1));
            store16(c, first + e, pixel16(c, cbp + (y >= 8 ? 1 : 0), x, y & 7));
        }
    }

    // CSM2: one row of the CLUT's own buffer.
    template <std::uint32_t Cpsm, std::uint32_t Entries>
    static void csm2(GSClut& c, GIFRegTEX0 tex0, GIFRegTEXCLUT texclut) {
        const GSPsmInfo& f = GSPsmTable[Cpsm];
        const std::uint32_t cbp = static_cast<std::uint32_t>(tex0.CBP);
        const std::uint32_t cbw = static_cast<std::uint32_t>(texclut.CBW);
        // COU counts steps of 16 pixels and COV single rows, so COU 3 starts the row at x 48.
        const int x0 = static_cast<int>(texclut.COU) * 16;
        const int y = static_cast<int>(texclut.COV);
        for (std::uint32_t i = 0; i < Entries; ++i) {
            const int x = x0 + static_cast<int>(i);
            const std::uint32_t v = f.ReadPixel(*c.m_owner, x, y, cbp, cbw);
            if constexpr (Cpsm == 0) {
                store32(c, static_cast<std::uint32_t>(tex0.CSA & 15) * 16 + i, v);
            } else {
                store16(c, static_cast<std::uint32_t>(tex0.CSA) * 16 + i, v);
            }
        }
        // The list is rebuilt with each load, so that InvalidateRange tests the row just read.
        rowBlocks(c, tex0, texclut, Cpsm, Entries);
    }

    // The blocks a CSM2 load reads, which a draw into them makes stale.
    static void rowBlocks(GSClut& c, GIFRegTEX0 tex0, GIFRegTEXCLUT texclut, std::uint32_t cpsm,
                          std::uint32_t entries) {
        const GSPsmInfo& f = GSPsmTable[cpsm];
        const std::uint32_t cbp = static_cast<std::uint32_t>(tex0.CBP);
        const std::uint32_t cbw = static_cast<std::uint32_t>(texclut.CBW);
        const int x0 = static_cast<int>(texclut.COU) * 16;
        const int y = static_cast<int>(texclut.COV);
        c.m_csm2Blocks.clear();
        for (std::uint32_t i = 0; i < entries; ++i) {
            c.m_csm2Blocks.push_back(
                static_cast<std::uint16_t>(f.BlockIndex(x0 + static_cast<int>(i), y, cbp, cbw)));
        }
        // Neighbouring pixels mostly share a block, so sorting and removing duplicates leaves a
        // short list for InvalidateRange to walk.
        std::sort(c.m_csm2Blocks.begin(), c.m_csm2Blocks.end());
        c.m_csm2Blocks.erase(std::unique(c.m_csm2Blocks.begin(), c.m_csm2Blocks.end()),
                             c.m_csm2Blocks.end());
        c.m_csm2Cbp = cbp;
    }

    // Fills the table cells with no loader, so that Write can call through the table without a
    // null test.
    static void none(GSClut&, GIFRegTEX0, GIFRegTEXCLUT) {}
};

GSClut::GSClut(GSLocalMemory* owner) : m_owner(owner) {
    // One allocation holds three tables: 512 raw halfwords at byte 0, 256 32-bit colours at byte
    // 2048 and 256 colour pairs at byte 4096. The pairs end at byte 6144, inside the 8192.
    void* buffer = std::aligned_alloc(32, 8192);
    if (buffer == nullptr) {
        assertionFailed("external/orvex/orvex/GS/GSClut", 20, "GSClut::GSClut",
                        "Failed to allocate CLUT storage.");
        // The methods use the buffer without checking it, so there is no way to carry on without
        // one.
        std::abort();
    }
    std::memset(buffer, 0, 8192);
    m_buffer = static_cast<std::uint16_t*>(buffer);
    m_clut32 = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(buffer) + 2048);
    m_clut64 = reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(buffer) + 4096);
    for (auto& csm : m_writeTable) {
        for (auto& cpsm : csm) {
            for (Loader& l : cpsm) {
                l = GSClutLoaders::none;
            }
        }
    }
    // The low three bits of PSM tell the index width: 3 for 8-bit and 4 for 4-bit. Other formats
    // have no palette and keep the empty loader.
    for (std::uint32_t psm = 0; psm < 64; ++psm) {
        const bool t8 = (psm & 7) == 3;
        const bool t4 = (psm & 7) == 4;
        if (!t8 && !t4) {
            continue;
        }
        for (std::uint32_t cpsm : {0u, 1u}) {
            m_writeTable[0][cpsm][psm] =
                t8 ? GSClutLoaders::csm1_32_256 : GSClutLoaders::csm1_32_16;
        }
        for (std::uint32_t cpsm : {2u, 10u}) {
            m_writeTable[0][cpsm][psm] =
                t8 ? GSClutLoaders::csm1_16_256 : GSClutLoaders::csm1_16_16;
        }
    }
    // CSM2 is set up only for these listed formats. CPSM 0 and 1 share one loader, since both
    // store a whole 32-bit word per entry.
    for (std::uint32_t psm : {19u, 27u}) {
        m_writeTable[1][0][psm] = m_writeTable[1][1][psm] = GSClutLoaders::csm2<0, 256>;
        m_writeTable[1][2][psm] = GSClutLoaders::csm2<2, 256>;
        m_writeTable[1][10][psm] = GSClutLoaders::csm2<10, 256>;
    }
    for (std::uint32_t psm : {20u, 36u, 44u}) {
        m_writeTable[1][0][psm] = m_writeTable[1][1][psm] = GSClutLoaders::csm2<0, 16>;
        m_writeTable[1][2][psm] = GSClutLoaders::csm2<2, 16>;
        m_writeTable[1][10][psm] = GSClutLoaders::csm2<10, 16>;
    }
}

GSClut::~GSClut() {
    // m_clut32 and m_clut64 point into this same allocation and must not be freed on their own.
    std::free(m_buffer);
}

void GSClut::Reset() {
    m_cbp0 = 0;
    m_cbp1 = 0;
    std::memset(m_buffer, 0, 8192);
    m_writeTEX0 = GIFRegTEX0{};
    m_writeTEXCLUT = GIFRegTEXCLUT{};
    m_loadedTEX0 = GIFRegTEX0{};
    m_readTEX0 = GIFRegTEX0{};
    m_readTEXA = GIFRegTEXA{};
    m_alphaDirty = 0;
    m_alphaMin = 0;
    m_alphaMax = 0;
    m_csm2Blocks.clear();
    DropGpuLoad();
    // A nonzero state stops WriteTest from skipping the next load, and the dirty flag makes the
    // next Read32 rebuild even if the registers match the zeroed ones.
    m_state = 1;
    m_readDirty = 1;
}

void GSClut::Restore(const std::uint16_t* entries, std::uint32_t cbp0, std::uint32_t cbp1,
                     GIFRegTEX0 lastLoad) {
    // Reset comes first because it clears the buffer and the registers set below. It also leaves
    // the expanded tables marked dirty, so the restored entries show up at the next Read32.
    Reset();
    std::memcpy(m_buffer, entries, 512 * sizeof(std::uint16_t));
    m_cbp0 = cbp0;
    m_cbp1 = cbp1;
    // Read32 lays a 4-bit palette out by the storage mode of the load.
    m_writeTEX0 = lastLoad;
}

// Decides from CLD whether a TEX0 write asks for a load. Modes 2 and 3 load and remember CBP;
// modes 4 and 5 load only if CBP differs from the remembered one. With m_cbp0 at 100, mode 4
// refuses CBP 100 but accepts 101 and then remembers 101. Passing update as false asks the
// question without changing anything.
bool GSClut::CheckCLD(GIFRegTEX0 tex0, bool update) {
    if ((tex0.PSM & 7) < 3) {
        return false;
    }
    const std::uint32_t cbp = static_cast<std::uint32_t>(tex0.CBP);
    switch (tex0.CLD) {
    case 1:
        return true;
    case 2:
        if (update) {
            m_cbp0 = cbp;
        }
        return true;
    case 3:
        if (update) {
            m_cbp1 = cbp;
        }
        return true;
    case 4:
        if (cbp == m_cbp0) {
            return false;
        }
        if (update) {
            m_cbp0 = cbp;
        }
        return true;
    case 5:
        if (cbp == m_cbp1) {
            return false;
        }
        if (update) {
            m_cbp1 = cbp;
        }
        return true;
    default:
        return false;
    }
}

namespace {
// These are bits 37 to 60 of TEX0. CLD, in the bits above, is left out because it says when to
// load and not what.
constexpr std::uint64_t kClutBits = ((std::uint64_t{1} << 24) - 1) << 37; // CBP, CPSM, CSM, CSA
}

// Call this once per TEX0 write: CheckCLD updates the remembered CBP, so a second call in mode 4
// or 5 would answer false.
bool GSClut::WriteTest(GIFRegTEX0 tex0, GIFRegTEXCLUT texclut) {
    if (!CheckCLD(tex0, true)) {
        return false;
    }
    if ((tex0.U64 & kClutBits) != (m_writeTEX0.U64 & kClutBits)) {
        return true;
    }
    // The same CBP can still need a new load, as when an 8-bit texture follows a 4-bit one that
    // filled only 16 entries. TEXCLUT matters only for CSM2, where it selects the row.
    if (GSPsmTable[tex0.PSM].paletteSize != GSPsmTable[m_writeTEX0.PSM].paletteSize ||
        (tex0.CSM == 1 && static_cast<std::uint32_t>(texclut.U64) !=
                              static_cast<std::uint32_t>(m_writeTEXCLUT.U64))) {
        return true;
    }
    // The buffer already holds this palette and memory under it is unchanged, so only the
    // registers are recorded. A pending GPU reload rules this shortcut out.
    if (m_state == 0 && !m_gpuReload) {
        m_writeTEX0 = tex0;
        m_writeTEXCLUT = texclut;
        return false;
    }
    return true;
}

void GSClut::Write(GIFRegTEX0 tex0, GIFRegTEXCLUT texclut) {
    m_writeTEX0 = tex0;
    m_writeTEXCLUT = texclut;
    m_readDirty = 1;
    m_state = 0;
    // A palette attached earlier no longer matches the buffer. SetGpuLoad therefore has to come
    // after Write, or its texture would be dropped here.
    DropGpuLoad();
    if (tex0.CSM == 0) {
        m_csm2Blocks.clear();
    }
    m_writeTable[tex0.CSM][tex0.CPSM][tex0.PSM](*this, tex0, texclut);
}

// Records the blocks of a CSM2 row without reading the palette or changing m_state. The mask folds
// CPSM 1 into 0, as the loader table does, while 2 and 10 pass through unchanged.
void GSClut::WatchRow(GIFRegTEX0 tex0, GIFRegTEXCLUT texclut) {
    const std::uint32_t cpsm = static_cast<std::uint32_t>(tex0.CPSM) & ~5u;
    const std::uint32_t entries = GSPsmTable[tex0.PSM].paletteSize;
    if (tex0.CSM == 1 && entries != 0 && (cpsm == 0 || cpsm == 2 || cpsm == 10)) {
        GSClutLoaders::rowBlocks(*this, tex0, texclut, cpsm, entries);
    }
}

void GSClut::SetGpuLoad(GSTexture* palette, const GSTexture* source, std::uint64_t drawNumber) {
    m_gpuTexture = palette;
    m_gpuSource = source;
    m_gpuDraw = drawNumber;
    m_gpuReload = false;
}

// Keeps the attached texture but makes WriteTest ask for a load even when the registers are the
// same.
void GSClut::MarkGpuReload(std::uint64_t drawNumber) {
    m_gpuDraw = drawNumber;
    m_gpuReload = true;
}

// Only forgets the pointers; the textures are not deleted here.
void GSClut::DropGpuLoad() {
    m_gpuTexture = nullptr;
    m_gpuSource = nullptr;
    m_gpuDraw = 0;
    m_gpuReload = false;
}

bool GSClut::GpuLoadable(GIFRegTEX0 tex0) {
    return GSPsmTable[tex0.PSM].paletteSize != 0 &&
           (tex0.CPSM == 0 || tex0.CPSM == 2 || tex0.CPSM == 10);
}

GSTexture* GSClut::ReadForTexture(GIFRegTEX0 tex0, GIFRegTEXA texa) {
    // The CPU copy is brought up to date even when a GPU palette is returned, so AlphaMinMax can
    // still be asked afterwards.
    Read32(tex0, texa);
    return GpuTextureFor(tex0);
}

GSTexture* GSClut::GpuTextureFor(GIFRegTEX0 tex0) const {
    // The texture stands for the last load, so it is handed out only if TEX0 selects the same
    // palette bits and size as that load.
    if (m_gpuTexture == nullptr || (tex0.U64 & kClutBits) != (m_writeTEX0.U64 & kClutBits) ||
        GSPsmTable[tex0.PSM].paletteSize != GSPsmTable[m_writeTEX0.PSM].paletteSize) {
        return nullptr;
    }
    return m_gpuTexture;
}

bool GSClut::InvalidateRange(std::uint32_t start, std::uint32_t end, int kind) {
    // Bit 1 is already set and stays until the next Write or Reset, so further ranges need no
    // test.
    if (m_state & 2) {
        return m_state != 0;
    }
    const std::uint32_t c = static_cast<std::uint32_t>(m_loadedTEX0.CBP);
    std::uint32_t e = end;
    // A range that wraps past the end of memory is unrolled. Start 16380 with end 10 becomes 16380
    // to 16394, and a CSM2 block 5 is then found as 16389.
    if ((end & 0xFFE0) < (start & 0xFFE0)) {
        e += 16384;
    }
    bool hit;
    if (m_loadedTEX0.CSM == 1 && !m_csm2Blocks.empty() && m_csm2Cbp == c) {
        // A CSM2 palette comes from a row of a CBW-wide buffer: the blocks
        // that row was read from, not CBP … CBP + 3.
        hit = std::any_of(m_csm2Blocks.begin(), m_csm2Blocks.end(), [&](std::uint32_t b) {
            return (b >= start && b <= e) || (b + 16384 >= start && b + 16384 <= e);
        });
    } else {
        // Four blocks from CBP cover the largest CSM1 palette, 256 entries of 32 bits.
        hit = c + 3 >= start && e >= c;
    }
    if (hit) {
        // Kind 0 sets bit 0 and kind 1 sets bit 1. Either one makes WriteTest ask for a new load.
        m_state = static_cast<std::uint8_t>(m_state | (kind + 1));
    }
    return m_state != 0;
}

// Rebuilds the expanded tables only when the buffer, the palette selection or the TEXA fields that
// matter have changed. CPSM 0 carries its own alpha and ignores TEXA. For CPSM 1 the colours come
// out the same, but the rebuild also marks the alpha range stale, which depends on TA0 and AEM.
void GSClut::Read32(GIFRegTEX0 tex0, GIFRegTEXA texa) {
    bool rebuild = m_readDirty != 0 || (tex0.U64 & kClutBits) != (m_readTEX0.U64 & kClutBits) ||
                   GSPsmTable[tex0.PSM].paletteSize != GSPsmTable[m_readTEX0.PSM].paletteSize;
    if (!rebuild) {
        switch (tex0.CPSM) {
        case 1:
            rebuild = texa.TA0 != m_readTEXA.TA0 || texa.AEM != m_readTEXA.AEM;
            break;
        case 0:
            break;
        default:
            rebuild = texa.TA0 != m_readTEXA.TA0 || texa.AEM != m_readTEXA.AEM ||
                      texa.TA1 != m_readTEXA.TA1;
            break;
        }
    }
    const GIFRegTEX0 previousWrite = m_writeTEX0;
    m_readTEX0 = tex0;
    m_readTEXA = texa;
    if (!rebuild) {
        return;
    }
    m_readDirty = 0;
    m_alphaDirty = 1;
    const bool t8 = GSPsmTable[tex0.PSM].paletteSize == 256;
    const std::uint32_t count = t8 ? 256 : 16;
    const std::uint32_t cpsm = static_cast<std::uint32_t>(tex0.CPSM);
    if (cpsm == 2 || cpsm == 10) {
        const std::uint32_t first = static_cast<std::uint32_t>(tex0.CSA) * 16;
        for (std::uint32_t i = 0; i < count; ++i) {
            m_clut32[i] = expand16(m_buffer[(first + i) & 511], texa);
        }
    } else if (cpsm == 0 || cpsm == 1) {
        const std::uint32_t first = static_cast<std::uint32_t>(tex0.CSA & 15) * 16;
        if (t8) {
            // A CSM1 load filled the groups from CSA on where they sit, and
            // indices past the last group read it again; a CSM2 load wrote
            // its row from CSA on around the 256 entries, and reads wrap.
            const bool row = tex0.CSM == 1;
            for (std::uint32_t g = 0; g < 16; ++g) {
                // With CSA 14 the first two groups start at entries 224 and 240. After that a CSM1
                // read repeats 240, while a CSM2 read wraps to 0.
                const std::uint32_t start =
                    row ? first + g * 16 : std::min<std::uint32_t>(first + g * 16, 240);
                for (std::uint32_t i = 0; i < 16; ++i) {
                    const std::uint32_t o = (start + i) & 255;
                    m_clut32[g * 16 + i] =
                        m_buffer[o] | (static_cast<std::uint32_t>(m_buffer[256 + o]) << 16);
                }
            }
        } else {
            // The upper eight colours normally follow the lower eight. If TEX0 says CSM2 but the
            // last load was CSM1, they are taken 16 entries on: with CSA 2 that is entry 48 and
            // not 40.
            const std::uint32_t second =
                (tex0.CSM == 1 && previousWrite.CSM == 0) ? first + 16 : first + 8;
            for (std::uint32_t i = 0; i < 8; ++i) {
                m_clut32[i] =
                    m_buffer[(first + i) & 255] |
                    (static_cast<std::uint32_t>(m_buffer[256 + ((first + i) & 255)]) << 16);
                m_clut32[8 + i] =
                    m_buffer[(second + i) & 255] |
                    (static_cast<std::uint32_t>(m_buffer[256 + ((second + i) & 255)]) << 16);
            }
        }
    } else {
        return;
    }
    if (!t8) {
        for (std::uint32_t j = 0; j < 256; ++j) {
            // One byte of a 4-bit texture holds two indices, so this table turns it into two
            // colours at once. Byte 0x21 gives entry 1 in the low half and entry 2 in the high
            // half.
            m_clut64[j] = m_clut32[j & 15] | (static_cast<std::uint64_t>(m_clut32[j >> 4]) << 32);
        }
    }
}

// Works from the registers and colours of the last Read32, so that call has to come first. The
// scan is put off until someone asks and its result is kept until the next rebuild.
void GSClut::AlphaMinMax(std::uint32_t& minimum, std::uint32_t& maximum) {
    if (m_alphaDirty) {
        m_alphaDirty = 0;
        const std::uint32_t cpsm = static_cast<std::uint32_t>(m_readTEX0.CPSM);
        if (GSPsmTable[cpsm].transferBitsPerPixel != 24 || m_readTEXA.AEM) {
            const std::uint32_t n = GSPsmTable[m_readTEX0.PSM].paletteSize == 256 ? 256 : 16;
            std::uint32_t lo = 255;
            std::uint32_t hi = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t a = m_clut32[i] >> 24;
                lo = std::min(lo, a);
                hi = std::max(hi, a);
            }
            m_alphaMin = lo;
            m_alphaMax = hi;
        } else {
            // A 24-bit palette has no alpha of its own. With AEM off every entry takes TA0, so
            // both ends of the range are known without a scan.
            m_alphaMin = m_alphaMax = static_cast<std::uint32_t>(m_readTEXA.TA0);
        }
    }
    minimum = m_alphaMin;
    maximum = m_alphaMax;
}

} // namespace OrvexGs
