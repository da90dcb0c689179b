#pragma once

// The guest memory the runtime hands out itself: the guest C library's heap,
// a private arena for runtime buffers and the stacks of host-started guest
// callbacks. All three live in RDRAM; every address handed out is a guest
// physical address below 0x2000000 and a multiple of 16.

#include <cstdint>
#include <mutex>
#include <vector>

namespace veskar2 {

inline constexpr uint32_t guestHeapDefaultStart = 0x100000;
inline constexpr uint32_t guestHeapLimit = 0x1F00000;
inline constexpr uint32_t guestArenaStart = 0x1F00000;
inline constexpr uint32_t guestArenaSize = 0x80000;
// The kernel keeps the TLS blocks and the boot-mode records at these fixed
// guest addresses inside the arena, so the arena holds them as one used block
// from the start and never hands them out or takes them back.
inline constexpr uint32_t guestArenaFixedStart = 0x1F20000;
inline constexpr uint32_t guestArenaFixedEnd = 0x1F31000;
// The IOP host adapter's two rings of EE scratch blocks (64-byte blocks from
// 0x1F00000, 128-byte blocks from 0x1F10000) live at fixed addresses too;
// the arena holds their range the same way, or its first-fit blocks and the
// proxy records written into the rings would overwrite each other.
inline constexpr uint32_t guestScratchRingsStart = 0x1F00000;
inline constexpr uint32_t guestScratchRingsEnd = 0x1F20000;
inline constexpr uint32_t callbackStackFloor = 0x1F80000;
inline constexpr uint32_t callbackStackTop = 0x2000000;

struct GuestHeapBlock {
    uint32_t address;
    uint32_t size;
    uint8_t free;

    bool operator==(const GuestHeapBlock&) const = default;
};

struct CallbackStackArea {
    uint32_t floor;
    uint32_t top;
};

// The three regions with their three locks. The locks are independent and no
// operation holds two of them. rdram may be null (no memory yet); then the
// zeroing and copying steps are skipped.
class GuestHeap {
public:
    GuestHeap();
    GuestHeap(const GuestHeap&) = delete;
    GuestHeap& operator=(const GuestHeap&) = delete;

    // Back to the construction state: no heap blocks, default start 0x100000,
    // end 0x1F00000, not set up; arena emptied; callback area 0x1F80000-0x2000000.
    void reset();

    // Heap. Alignment: a power of two of at least 16 as given, anything else 16.
    uint32_t malloc(uint32_t size, uint32_t alignment);
    uint32_t calloc(uint32_t count, uint32_t size, uint32_t alignment, uint8_t* rdram);
    uint32_t realloc(uint32_t address, uint32_t size, uint32_t alignment, uint8_t* rdram);
    void free(uint32_t address);
    // The game's SetupHeap: rebuilds the heap over [start, end), forgetting
    // every earlier block.
    void setup(uint32_t start, uint32_t end);
    // What the guest sees: SetupHeap's result and EndOfHeap.
    uint32_t start();
    uint32_t end();
    uint32_t highWaterMark();
    bool isSetUp();

    // Arena 0x1F00000-0x1F7FFFF.
    uint32_t arenaAlloc(uint32_t size, uint32_t alignment);
    // Whether the address belongs to the arena (a free that matches no live
    // block is logged, and still answers true).
    bool arenaFree(uint32_t address);

    // Callback stacks, taken downward from the top and never given back. The
    // result is the initial stack pointer, or 0.
    uint32_t allocCallbackStack(uint32_t size, uint32_t alignment);
    // A guest thread stack [low, high) that the game set up: keeps the
    // callback stacks below it, or warns when it reaches under the floor.
    void checkStackRange(uint32_t low, uint32_t high);
    CallbackStackArea callbackArea();

    // Placement once the boot program is loaded: the heap (unless the game
    // already set it up) starts at min(heapStart, 0x1F00000), and the callback
    // floor moves to min(max(heapStart, 0x1F80000), 0x2000000).
    void placeAfterImage(uint32_t heapStart);

    // Copies of the block lists, for tests and reports.
    std::vector<GuestHeapBlock> heapBlocks();
    std::vector<GuestHeapBlock> arenaBlocks();

private:
    void initLocked(uint32_t start, uint32_t end);
    void ensureSetUpLocked();
    uint32_t allocLocked(uint32_t size, uint32_t alignment);
    void markFreeLocked(uint32_t address);
    void coalesceLocked();

    std::mutex heapLock_;
    std::mutex callbackLock_;
    std::vector<GuestHeapBlock> heapBlocks_;
    std::mutex arenaLock_;
    std::vector<GuestHeapBlock> arenaBlocks_;
    uint32_t heapStart_ = guestHeapDefaultStart;
    uint32_t heapHighWater_ = guestHeapDefaultStart;
    uint32_t heapEnd_ = guestHeapLimit;
    uint32_t heapDefaultStart_ = guestHeapDefaultStart;
    bool heapSetUp_ = false;
    CallbackStackArea callbackArea_{callbackStackFloor, callbackStackTop};
};

} // namespace veskar2
