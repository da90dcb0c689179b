#pragma once

// The overlay code sets: the game switches code overlays in two fixed RDRAM
// regions at run time, so which host function serves an address there depends
// on the overlay whose header is in guest memory now.

#include "overlay_registry.h"
#include "ps2_guest_abi.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace veskar2 {

// The word "MWo3" that starts an overlay image in guest memory.
inline constexpr uint32_t overlayMagic = 0x336F574D;
// The first 128 bytes of an overlay are its header, never code.
inline constexpr uint32_t overlayHeaderBytes = 128;

// One of the two overlay regions of RDRAM and the overlay last seen there.
struct OverlaySlot {
    uint32_t start;
    uint32_t end; // exclusive
    std::atomic<uint32_t> current{0};
};

class OverlaySets {
public:
    OverlaySets();
    OverlaySets(const OverlaySets&) = delete;
    OverlaySets& operator=(const OverlaySets&) = delete;

    // The sets registered from the overlay library.
    static OverlaySets& process();

    // Registers the set of every row up to the all-zero row. A set that cannot
    // register writes its line to standard error and throws; then no set of
    // the table is kept. A number already registered keeps its first set.
    void registerTable(const VXOverlaySet* table);

    // The host function for guest address a, by the overlay whose header is
    // in its region now; null outside the regions, for an unknown overlay and
    // inside the header.
    HostHandler lookup(uint32_t address, const uint8_t* rdram);

    // The overlay number last seen in the region that starts exactly at
    // address; 0xFFFFFFFF when no region starts there.
    uint32_t inSlot(uint32_t address) const;

    // Replaces one function of one set; returns the previous one. Null, and
    // nothing changed, for an unknown set, an address that is not word-aligned,
    // inside the header or beyond the set, or an empty slot.
    HostHandler replace(uint32_t overlayNumber, uint32_t address, HostHandler fn);

    size_t setCount() const { return sets_.size(); }
    uint64_t functionTotal() const { return functionTotal_; }
    uint64_t lookups() const { return lookups_.load(std::memory_order_relaxed); }
    uint64_t switches() const { return switches_.load(std::memory_order_relaxed); }

private:
    struct RegisteredSet {
        const VXOverlaySet* row;
        std::vector<HostHandler> slots;
    };

    void logSwitch(const OverlaySlot& slot, uint32_t number, bool known, const uint8_t* rdram);

    OverlaySlot slots_[2];
    std::unordered_map<uint32_t, RegisteredSet> sets_;
    uint64_t functionTotal_ = 0;
    std::atomic<uint64_t> lookups_{0};
    std::atomic<uint64_t> switches_{0};
    std::mutex printMutex_;
};

// Registers the sets of the overlay library into OverlaySets::process(),
// installs overlayLookup as the function table's fallback and logs the count.
// Called once by main after the boot program is loaded. Throws when the
// library, its table or one of its sets is refused.
void loadOverlaySets();

// The function table's fallback lookup (the user pointer is not read).
HostHandler overlayLookup(uint32_t address, uint8_t* rdram, void* user);

uint32_t overlayInSlot(uint32_t address);
HostHandler replaceOverlayFunction(uint32_t overlayNumber, uint32_t address, HostHandler fn);

// "[overlay] lookups=N switches=M" on standard output.
void printOverlayStats();

} // namespace veskar2
