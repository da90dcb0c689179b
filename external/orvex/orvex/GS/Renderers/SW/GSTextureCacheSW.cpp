/*
 * Keeps one record per texture and links it into a list for every local-memory page the texture
 * covers. A draw calls Lookup for the record and then Update for the texels, which decodes only
 * blocks whose valid bit is clear; a write to local memory reaches the affected records through
 * the page lists and clears those bits, leaving the buffer in place. Buffer bytes are counted in
 * the owning cache, which drops idle buffers in MakeRoom and whole records in IncreaseAge or
 * RemoveAll. Only the user count is atomic, so these calls must not overlap on different threads.
 */
#include "GSTextureCacheSW.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "GSPageTracker.h"
#include "orvex/GS/GSStatistics.h"
#include "platform/page_memory.h"

namespace isa_native {

namespace {

// Returns one bit per written format that leaves texels of psm intact; InvalidatePages skips a
// texture whose bit is set. The relation is symmetric, and formats not listed give 0, so each
// write counts. A missing bit costs a needless re-read, a wrong one keeps stale texels.
std::uint64_t UnaffectedBy(std::uint32_t psm) {
    const auto bit = [](std::uint32_t p) { return std::uint64_t{1} << p; };
    switch (psm) {
    case 0x01:
    case 0x31:
        return bit(0x1B) | bit(0x24) | bit(0x2C);
    case 0x1B:
        return bit(0x01) | bit(0x31);
    case 0x24:
        return bit(0x01) | bit(0x2C) | bit(0x31);
    case 0x2C:
        return bit(0x01) | bit(0x24) | bit(0x31);
    default:
        return 0;
    }
}

// Buffers are mapped from the system and unmapped when freed: from the heap,
// a freed buffer of megabytes stays resident in the heap's arenas, so a
// stream of large textures grows the process far past the budget. A fresh
// mapping is zeroed, and pages the texture never fills are never touched.
void* SystemBuffer(std::size_t bytes) {
    return veskar2::allocatePages(bytes);
}

void FreeSystemBuffer(void* buffer, std::size_t bytes) {
    veskar2::freePages(static_cast<std::uint8_t*>(buffer), bytes);
}

constexpr GSTextureCacheSW::BufferAllocator kSystemBuffers{SystemBuffer, FreeSystemBuffer};
const GSTextureCacheSW::BufferAllocator* g_buffers = &kSystemBuffers;

} // namespace

// The pointer is kept and shared by every cache, and a buffer is released through whichever
// allocator is set at that time, so switch only while no texture holds one.
void GSTextureCacheSW::SetBufferAllocatorForTest(const BufferAllocator* allocator) {
    g_buffers = allocator != nullptr ? allocator : &kSystemBuffers;
}

// ---- Texture.

GSTextureCacheSW::Texture::Texture(const OrvexGs::GSLocalMemory& memory, std::uint32_t widthHint,
                                   OrvexGs::GIFRegTEX0 t0, OrvexGs::GIFRegTEXA ta)
    : mem(memory) {
    Init(widthHint, t0, ta);
}

GSTextureCacheSW::Texture::~Texture() {
    FreeBuffer();
}

// Clearing the valid bits together with the buffer keeps the rule that a set bit means decoded
// texels are present; a later Update then allocates and reads afresh.
void GSTextureCacheSW::Texture::FreeBuffer() {
    if (buffer != nullptr) {
        g_buffers->release(buffer, bufferBytes);
        if (owner != nullptr)
            owner->m_bytes -= bufferBytes;
    }
    buffer = nullptr;
    bufferBytes = 0;
    complete = false;
    std::memset(valid, 0, sizeof valid);
}

bool GSTextureCacheSW::Texture::Palette() const {
    return OrvexGs::GSPsmTable[tex0.PSM & 63].paletteSize != 0;
}

void GSTextureCacheSW::Texture::Init(std::uint32_t widthHint, OrvexGs::GIFRegTEX0 t0,
                                     OrvexGs::GIFRegTEXA ta) {
    tex0 = t0;
    texa = ta;
    age = 0;
    complete = false;
    std::memset(valid, 0, sizeof valid);
    const std::uint32_t psm = tex0.PSM & 63;
    unaffectedBy = UnaffectedBy(psm);
    const auto TW = static_cast<std::uint32_t>(tex0.TW), TH = static_cast<std::uint32_t>(tex0.TH);
    // The lower bounds give a row of at least 32 bytes: 32 one-byte indices or 8 four-byte texels.
    tw = widthHint != 0 ? widthHint : std::max<std::uint32_t>(TW, Palette() ? 5 : 3);
    const OrvexGs::GSPsmInfo& f = OrvexGs::GSPsmTable[psm];
    addressTable =
        f.Bind(static_cast<std::uint32_t>(tex0.TBP0), static_cast<std::uint32_t>(tex0.TBW), psm);
    pages = addressTable.PageRange({0, 0, 1 << TW, 1 << TH});
    const auto TBW = static_cast<std::uint32_t>(tex0.TBW);
    // Repeating means the texture is wider than its buffer, so several texture blocks may share
    // one memory block: TBW 2 spans 128 texels, so TW 8 (256) repeats. With TBW below 2, formats
    // 0x13 and 0x14 count as plain up to 128x64 and 128x128 texels, even where TBW * 64 is smaller
    // than the width.
    if (TBW >= 2)
        repeating = TBW * 64 < (1u << TW);
    else if (psm == 0x13)
        repeating = !(TW <= 7 && TH <= 6);
    else if (psm == 0x14)
        repeating = !(TW <= 7 && TH <= 7);
    else
        repeating = TBW * 64 < (1u << TW);
    pageBlockMap.clear();
    if (repeating) {
        // Which texture blocks each local-memory page holds.
        pageBlockMap.resize(kPages);
        const int bw = static_cast<int>(f.blockSize[0]), bh = static_cast<int>(f.blockSize[1]);
        const int w = std::max(1 << TW, bw), h = std::max(1 << TH, bh);
        for (int row = 0; row < h / bh; row++)
            for (int col = 0; col < w / bw; col++) {
                const std::uint32_t block =
                    f.BlockIndex(col * bw, row * bh, static_cast<std::uint32_t>(tex0.TBP0), TBW);
                const int bit = row * 128 + col;
                if (bit >= 16384)
                    continue;
                // Row 1, column 3 is bit 131: word 4, with a mask that clears bit 3. The page is
                // the block number divided by 32, wrapped to 512 pages.
                pageBlockMap[(block >> 5) & 511].emplace_back(static_cast<std::uint16_t>(bit >> 5),
                                                              ~(1u << (bit & 31)));
            }
    }
}

void GSTextureCacheSW::Texture::Reinitialise(std::uint32_t widthHint, OrvexGs::GIFRegTEX0 t0,
                                             OrvexGs::GIFRegTEXA ta) {
    if (buffer != nullptr && (t0.TW != tex0.TW || t0.TH != tex0.TH))
        FreeBuffer();
    Init(widthHint, t0, ta);
}

bool GSTextureCacheSW::Texture::Update(const OrvexGs::GSVector4i& r) {
    if (complete)
        return true;
    const std::uint32_t psm = tex0.PSM & 63;
    const OrvexGs::GSPsmInfo& f = OrvexGs::GSPsmTable[psm];
    const int bw = static_cast<int>(f.blockSize[0]), bh = static_cast<int>(f.blockSize[1]);
    const int x0 = r.left & ~(bw - 1), y0 = r.top & ~(bh - 1);
    const int x1 = (r.right + bw - 1) & ~(bw - 1), y1 = (r.bottom + bh - 1) & ~(bh - 1);
    const int w = std::max(1 << tex0.TW, bw), h = std::max(1 << tex0.TH, bh);
    // Set before anything is read, so the failure paths below have to take it back.
    if (x0 == 0 && y0 == 0 && x1 == w && y1 == h)
        complete = true;
    const bool palette = Palette();
    const int texel = palette ? 1 : 4;
    const int pitch = (1 << tw) * texel;
    if (buffer == nullptr) {
        const std::size_t bytes = static_cast<std::size_t>(4) * pitch * h;
        const std::size_t rounded = (bytes + 31) & ~std::size_t{31};
        // A buffer the budget cannot hold is refused rather than freeing
        // every other texture for it; the draw goes on untextured.
        if (owner != nullptr && rounded > owner->m_budget) {
            complete = false;
            return false;
        }
        // Runs before the allocation so that old buffers are gone first. Room is not guaranteed,
        // and the allocation goes ahead either way.
        if (owner != nullptr)
            owner->MakeRoom(rounded, this);
        buffer = static_cast<std::uint8_t*>(g_buffers->allocate(rounded));
        if (buffer == nullptr) {
            complete = false;
            return false;
        }
        bufferBytes = rounded;
        if (owner != nullptr)
            owner->m_bytes += rounded;
    }
    std::uint32_t read = 0;
    for (int row = y0 / bh; row < y1 / bh; row++)
        for (int col = x0 / bw; col < x1 / bw; col++) {
            const std::uint32_t block =
                f.BlockIndex(col * bw, row * bh, static_cast<std::uint32_t>(tex0.TBP0),
                             static_cast<std::uint32_t>(tex0.TBW)) &
                16383;
            // A plain texture is tracked by memory block, so one valid word is exactly one page:
            // block 70 is word 2, bit 6. A repeating one can have several blocks at the same
            // address and is tracked by position instead.
            const std::uint32_t bit =
                repeating ? static_cast<std::uint32_t>(row * 128 + col) : block;
            if (bit >= 16384)
                continue;
            if (valid[bit >> 5] & (1u << (bit & 31)))
                continue;
            valid[bit >> 5] |= 1u << (bit & 31);
            std::uint8_t* dst = buffer + static_cast<std::ptrdiff_t>(row) * bh * pitch +
                                static_cast<std::ptrdiff_t>(col) * bw * texel;
            if (palette)
                f.ReadTextureBlockIndexed(mem, block, dst, pitch, texa);
            else
                f.ReadTextureAligned(mem, addressTable,
                                     {col * bw, row * bh, (col + 1) * bw, (row + 1) * bh}, dst,
                                     pitch, texa);
            read++;
        }
    if (read != 0) {
        const int shift = (palette ? 0 : 2) + static_cast<int>(f.blockShiftX);
        OrvexGs::g_gs_statistics.Add(
            OrvexGs::GSPerfCounter::TextureUploads,
            static_cast<double>(static_cast<std::uint64_t>(bw * bh) * read << shift));
    }
    return true;
}

// Only forgets; the buffer stays and the next Update that covers the cleared blocks reads them
// again. Resetting complete is what lets Update past its early return.
void GSTextureCacheSW::Texture::InvalidatePage(int page) {
    if (repeating) {
        for (const auto& [word, mask] : pageBlockMap[page])
            valid[word] &= mask;
    } else {
        valid[page] = 0;
    }
    complete = false;
}

// ---- Cache.

GSTextureCacheSW::GSTextureCacheSW(const OrvexGs::GSLocalMemory& mem) : m_mem(mem) {}

GSTextureCacheSW::~GSTextureCacheSW() {
    for (Texture* t : m_textures)
        delete t;
}

// Searching the list of the base page is enough, as a match has the same TBP0. A returned pointer
// lasts only until the record ages out or RemoveAll runs, which a later Lookup can trigger.
GSTextureCacheSW::Texture* GSTextureCacheSW::Lookup(OrvexGs::GIFRegTEX0 tex0,
                                                    OrvexGs::GIFRegTEXA texa,
                                                    std::uint32_t widthHint) {
    const int page = static_cast<int>((tex0.TBP0 >> 5) & 511);
    OrvexGs::FastList<Texture*>& list = m_pageLists[page];
    const OrvexGs::GSPsmInfo& f = OrvexGs::GSPsmTable[tex0.PSM & 63];
    // texa takes part in the match only for 16- and 24-bit formats with TCC set.
    const bool checkTexa = (f.bitsPerPixel == 16 || f.bitsPerPixel == 24) && tex0.TCC;
    // The low 34 bits of TEX0 hold TBP0, TBW, PSM, TW and TH; later fields such as TCC and TFX do
    // not separate textures.
    constexpr std::uint64_t kLow34 = (std::uint64_t{1} << 34) - 1;
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Texture* t = list.Value(i);
        if (((t->tex0.U64 ^ tex0.U64) & kLow34) != 0)
            continue;
        if (checkTexa && t->texa.U64 != texa.U64)
            continue;
        if (widthHint != 0 && t->tw != widthHint)
            continue;
        list.MoveFront(i);
        t->age = 0;
        t->lastUse = ++m_clock;
        return t;
    }
    // Out of memory for the record gives no texture, as a buffer that cannot
    // be had gives no texels.
    Texture* t = nullptr;
    try {
        t = new Texture(m_mem, widthHint, tex0, texa);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    t->owner = this;
    t->lastUse = ++m_clock;
    bool full = false;
    // All pages are checked before the record is linked to one, so it is never half linked when
    // the cache empties.
    ForEachPage(t->pages, [&](int p) {
        full |= m_pageLists[p].Size() + 2 >= OrvexGs::FastList<Texture*>::kMaxCapacity;
    });
    if (full) {
        if (m_fullHandler != nullptr)
            m_fullHandler(m_fullContext);
        // The new record is not in m_textures yet, so it survives.
        RemoveAll();
    }
    // Inserted before linking, so on failure there are no list nodes to undo.
    try {
        m_textures.insert(t);
    } catch (const std::bad_alloc&) {
        delete t;
        return nullptr;
    }
    ForEachPage(t->pages, [&](int p) { t->pageNodes[p] = m_pageLists[p].InsertFront(t); });
    return t;
}

void GSTextureCacheSW::InvalidatePages(const OrvexGs::GSPageRange& range,
                                       std::uint32_t writtenPsm) {
    const std::uint64_t bit = std::uint64_t{1} << (writtenPsm & 63);
    ForEachPage(range, [&](int p) {
        OrvexGs::FastList<Texture*>& list = m_pageLists[p];
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            Texture* t = list.Value(i);
            if ((t->unaffectedBy & bit) == 0)
                t->InvalidatePage(p);
        }
    });
}

// Pass 0 frees idle buffers, oldest first; pass 1 lets the handler finish queued draws and tries
// again. With 100 allowed, 90 held and 30 wanted, freeing goes on until 70 or less are held.
// Records stay, only their buffers go.
void GSTextureCacheSW::MakeRoom(std::size_t bytes, const Texture* keep) {
    for (int pass = 0; pass < 2 && m_bytes + bytes > m_budget; pass++) {
        // Queued draws hold the rest: once they are drawn their textures can
        // go too.
        if (pass == 1) {
            if (m_fullHandler == nullptr)
                break;
            m_fullHandler(m_fullContext);
        }
        std::vector<Texture*> idle;
        try {
            for (Texture* t : m_textures)
                if (t != keep && t->buffer != nullptr &&
                    t->users.load(std::memory_order_acquire) == 0)
                    idle.push_back(t);
        } catch (const std::bad_alloc&) {
        }
        std::sort(idle.begin(), idle.end(),
                  [](const Texture* a, const Texture* b) { return a->lastUse < b->lastUse; });
        for (Texture* t : idle) {
            if (m_bytes + bytes <= m_budget)
                break;
            t->FreeBuffer();
        }
    }
}

void GSTextureCacheSW::Unlink(Texture* t) {
    ForEachPage(t->pages, [&](int p) { m_pageLists[p].Erase(t->pageNodes[p]); });
}

// Lookup resets age, so a record goes on the eleventh call in a row without a hit.
void GSTextureCacheSW::IncreaseAge() {
    for (auto it = m_textures.begin(); it != m_textures.end();) {
        Texture* t = *it;
        if (++t->age >= kMaxAge) {
            Unlink(t);
            it = m_textures.erase(it);
            delete t;
        } else {
            ++it;
        }
    }
}

// The lists are reset whole instead of node by node; m_bytes drops as each destructor frees its
// buffer.
void GSTextureCacheSW::RemoveAll() {
    for (Texture* t : m_textures)
        delete t;
    m_textures.clear();
    for (auto& l : m_pageLists)
        l.Reinitialise();
}

} // namespace isa_native
