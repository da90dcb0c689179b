/*
 * Keeps one process-wide table that maps guest code addresses to host handlers, one slot per four
 * bytes, plus an installable lookup callback that fallbackLookup calls.
 */
#include "abi/function_table.h"

namespace veskar2 {

FunctionTable& FunctionTable::process() {
    static FunctionTable table;
    return table;
}

void FunctionTable::unpublish() {
    count_.store(0, std::memory_order_release);
    dense_ = Ps2DenseTable{nullptr, 0, 0};
    base_.store(0, std::memory_order_release);
    end_.store(0, std::memory_order_release);
}

void FunctionTable::publish(uint32_t start, uint32_t end) {
    base_.store(start, std::memory_order_release);
    end_.store(end, std::memory_order_release);
    // Stored after base and end, so a thread that acquires the new count also sees the range it
    // belongs to.
    count_.store(static_cast<uint32_t>(slots_.size()), std::memory_order_release);
    dense_ = Ps2DenseTable{slots_.data(), start, static_cast<uint32_t>(slots_.size())};
}

bool FunctionTable::replace(uint32_t pc, HostHandler fn) {
    if (!covers(pc))
        return false;
    // With a base of 0x100000, pc 0x100010 is slot 4.
    slots_[(pc - base_.load(std::memory_order_relaxed)) / 4] = fn;
    return true;
}

void FunctionTable::setFallbackLookup(FallbackLookup lookup, void* user) {
    // The user pointer goes first, so a thread that acquires the new lookup finds its pointer
    // already set.
    fallbackUser_.store(user, std::memory_order_release);
    fallback_.store(lookup, std::memory_order_release);
}

HostHandler FunctionTable::fallbackLookup(uint32_t pc, uint8_t* rdram) const {
    const FallbackLookup lookup = fallback_.load(std::memory_order_acquire);
    if (lookup == nullptr)
        return nullptr;
    return lookup(pc, rdram, fallbackUser_.load(std::memory_order_acquire));
}

} // namespace veskar2
