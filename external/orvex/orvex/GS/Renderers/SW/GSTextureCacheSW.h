#pragma once

// The software renderer's texture cache: one linear texel buffer per distinct
// texture, filled block by block from local memory when a draw needs a region
// of it, with blocks forgotten when local memory under them is written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvex/GS/GSFastList.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRegs.h"

namespace isa_native {

class GSTextureCacheSW {
public:
    static constexpr int kPages = 512;
    static constexpr std::uint32_t kMaxAge = 11;
    // The texel buffers' bytes the cache keeps within a frame before it
    // frees the least recently used ones that no queued draw reads.
    static constexpr std::size_t kDefaultBudget = std::size_t{512} << 20;

    // Where texel buffers come from: zeroed 32-byte aligned blocks, nullptr
    // when there is no memory.
    struct BufferAllocator {
        void* (*allocate)(std::size_t bytes);
        void (*release)(void* buffer, std::size_t bytes);
    };
    // Tests: their own allocator (guard pages, failures); nullptr restores
    // pages mapped from the system.
    static void SetBufferAllocatorForTest(const BufferAllocator* allocator);

    class Texture {
    public:
        Texture(const OrvexGs::GSLocalMemory& mem, std::uint32_t widthHint,
                OrvexGs::GIFRegTEX0 tex0, OrvexGs::GIFRegTEXA texa);
        virtual ~Texture();
        Texture(const Texture&) = delete;
        Texture& operator=(const Texture&) = delete;

        void Reinitialise(std::uint32_t widthHint, OrvexGs::GIFRegTEX0 tex0,
                          OrvexGs::GIFRegTEXA texa);
        // Reads the blocks of rect (texels) not yet valid; false when the
        // buffer cannot be allocated or is larger than the owner's budget.
        bool Update(const OrvexGs::GSVector4i& rect);
        // Clears the blocks of page p.
        void InvalidatePage(int page);

        const OrvexGs::GSLocalMemory& mem;
        OrvexGs::GSAddressTable addressTable;
        OrvexGs::GSPageRange pages;
        OrvexGs::GIFRegTEX0 tex0;
        OrvexGs::GIFRegTEXA texa;
        std::uint8_t* buffer = nullptr;
        std::size_t bufferBytes = 0;
        // The cache the texture belongs to (its buffer bytes count there);
        // null for a texture made on its own.
        GSTextureCacheSW* owner = nullptr;
        // Draws queued or running that read the buffer: a texture with users
        // keeps its buffer.
        std::atomic<std::uint32_t> users{0};
        // When a lookup last returned it, for freeing the oldest first.
        std::uint64_t lastUse = 0;
        std::uint32_t tw = 0;
        std::uint32_t age = 0;
        bool complete = false;
        bool repeating = false;
        // Repeating textures: per page, the (valid word, keep mask) pairs of
        // the texture blocks stored in that page.
        std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>> pageBlockMap;
        std::uint32_t valid[512] = {};
        std::uint16_t pageNodes[kPages] = {};
        std::uint64_t unaffectedBy = 0; // bit per written PSM

    private:
        friend class GSTextureCacheSW;
        void Init(std::uint32_t widthHint, OrvexGs::GIFRegTEX0 tex0, OrvexGs::GIFRegTEXA texa);
        // Also forgets every block read into it.
        void FreeBuffer();
        bool Palette() const;
    };

    explicit GSTextureCacheSW(const OrvexGs::GSLocalMemory& mem);
    virtual ~GSTextureCacheSW();
    GSTextureCacheSW(const GSTextureCacheSW&) = delete;
    GSTextureCacheSW& operator=(const GSTextureCacheSW&) = delete;

    Texture* Lookup(OrvexGs::GIFRegTEX0 tex0, OrvexGs::GIFRegTEXA texa, std::uint32_t widthHint);
    void InvalidatePages(const OrvexGs::GSPageRange& range, std::uint32_t writtenPsm);
    void IncreaseAge();
    void RemoveAll();

    // Called before the cache empties itself because a page list is full;
    // the renderer waits for the rasterizer there, as queued draws still
    // read the buffers.
    void SetFullHandler(void (*handler)(void*), void* context) {
        m_fullHandler = handler;
        m_fullContext = context;
    }

    std::size_t Count() const { return m_textures.size(); }
    // The bytes of all texel buffers now held.
    std::size_t BufferBytes() const { return m_bytes; }
    void SetBudget(std::size_t bytes) { m_budget = bytes; }
    const OrvexGs::FastList<Texture*>& PageList(int page) const { return m_pageLists[page]; }

private:
    void Unlink(Texture* t);
    // Frees the buffers of the least recently used textures without users
    // (never `keep`'s) until `bytes` more fit in the budget.
    void MakeRoom(std::size_t bytes, const Texture* keep);

    const OrvexGs::GSLocalMemory& m_mem;
    std::unordered_set<Texture*> m_textures;
    OrvexGs::FastList<Texture*> m_pageLists[kPages];
    void (*m_fullHandler)(void*) = nullptr;
    void* m_fullContext = nullptr;
    std::size_t m_bytes = 0;
    std::size_t m_budget = kDefaultBudget;
    std::uint64_t m_clock = 0;
};

} // namespace isa_native
