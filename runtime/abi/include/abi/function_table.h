#pragma once

// The dense table from guest address to host function that branch dispatch
// consults first, filled from the resident code set (registerResidentSet,
// abi/code_set_registration.h).

#include "ps2_guest_abi.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace veskar2 {

// Given (guest pc, RDRAM base, user pointer), a host function or null. The
// overlay sets install one for the addresses the dense table does not cover.
using FallbackLookup = HostHandler (*)(uint32_t pc, uint8_t* rdram, void* user);

class FunctionTable {
public:
    FunctionTable() = default;
    FunctionTable(const FunctionTable&) = delete;
    FunctionTable& operator=(const FunctionTable&) = delete;

    // The one process-wide table, created empty on first use.
    static FunctionTable& process();

    // Answers no lookups until the table is filled again: a table being
    // refilled is never seen half made.
    void unpublish();
    // Sizes the table to the word-aligned range [start, end) (end > start,
    // both checked by the caller) with every slot null, lets fill store the
    // functions (fill(slots) returns a registration result) and publishes the
    // table when fill answers PS2_REGISTER_OK. Any other answer leaves the
    // table unpublished and is returned.
    template <typename Fill> int32_t fill(uint32_t start, uint32_t end, Fill&& fill) {
        unpublish();
        slots_.assign((end - start) / 4, nullptr);
        const int32_t result = fill(std::span<HostHandler>(slots_));
        if (result != PS2_REGISTER_OK)
            return result;
        publish(start, end);
        return PS2_REGISTER_OK;
    }

    // The published bounds; all 0 until a registration succeeded.
    uint32_t base() const { return base_.load(std::memory_order_acquire); }
    uint32_t end() const { return end_.load(std::memory_order_acquire); }
    uint32_t slotCount() const { return count_.load(std::memory_order_acquire); }
    const HostHandler* slots() const { return slotCount() != 0 ? slots_.data() : nullptr; }
    // The same table for recompiled code, which makes the hit path of a call
    // itself: always this address, published and unpublished with the rest.
    const Ps2DenseTable* dense() const { return &dense_; }

    // Whether pc has a slot: 4-aligned, inside [base, end) and below the
    // slot count.
    bool covers(uint32_t pc) const {
        const uint32_t count = count_.load(std::memory_order_acquire); // then the bounds
        return slotOf(pc) < count;
    }
    // The dense table's function for pc, or null: inline, since every
    // translated branch asks. One slot load after the bounds test.
    HostHandler find(uint32_t pc) const {
        const uint32_t count = count_.load(std::memory_order_acquire); // then the bounds
        const uint32_t slot = slotOf(pc);
        return slot < count ? slots_.data()[slot] : nullptr;
    }
    // Stores fn in pc's slot when the table covers pc; false otherwise.
    bool replace(uint32_t pc, HostHandler fn);

    void setFallbackLookup(FallbackLookup lookup, void* user);
    // The fallback's answer for pc, or null when none is installed.
    HostHandler fallbackLookup(uint32_t pc, uint8_t* rdram) const;

private:
    void publish(uint32_t start, uint32_t end);
    // The slot index of pc, or all ones when pc is unaligned or outside
    // [base, end) (below base the difference wraps past every count).
    uint32_t slotOf(uint32_t pc) const {
        if (pc % 4 != 0 || pc >= end_.load(std::memory_order_relaxed))
            return ~0u;
        return (pc - base_.load(std::memory_order_relaxed)) / 4;
    }

    std::vector<HostHandler> slots_;
    std::atomic<uint32_t> base_{0};
    std::atomic<uint32_t> end_{0};
    std::atomic<uint32_t> count_{0};
    Ps2DenseTable dense_{nullptr, 0, 0};
    std::atomic<FallbackLookup> fallback_{nullptr};
    std::atomic<void*> fallbackUser_{nullptr};
};

} // namespace veskar2
