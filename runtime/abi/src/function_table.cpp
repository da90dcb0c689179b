#include "abi/function_table.h"

#include "abi/code_set_registration.h"

#include <algorithm>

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

int32_t FunctionTable::registerResidentSet(Ps2RegisterFn registerFn) {
    // A table being refilled answers no lookups until it is whole again.
    unpublish();

    uint32_t start = 0;
    uint32_t end = 0;
    const int32_t query = queryCodeSetRange(registerFn, "resident", start, end);
    if (query != PS2_REGISTER_OK)
        return query;
    if (start % 4 != 0 || end % 4 != 0 || end <= start || end > rdramEnd)
        return PS2_REGISTER_OUT_OF_TABLE;

    slots_.assign((end - start) / 4, nullptr);
    const int32_t result = registerCodeSet(registerFn, "resident", start, slots_);
    if (result != PS2_REGISTER_OK)
        return result;

    base_.store(start, std::memory_order_release);
    end_.store(end, std::memory_order_release);
    count_.store(static_cast<uint32_t>(slots_.size()), std::memory_order_release);
    dense_ = Ps2DenseTable{slots_.data(), start, static_cast<uint32_t>(slots_.size())};
    return PS2_REGISTER_OK;
}

bool FunctionTable::replace(uint32_t pc, HostHandler fn) {
    if (!covers(pc))
        return false;
    slots_[(pc - base_.load(std::memory_order_relaxed)) / 4] = fn;
    return true;
}

void FunctionTable::setFallbackLookup(FallbackLookup lookup, void* user) {
    fallbackUser_.store(user, std::memory_order_release);
    fallback_.store(lookup, std::memory_order_release);
}

HostHandler FunctionTable::fallbackLookup(uint32_t pc, uint8_t* rdram) const {
    const FallbackLookup lookup = fallback_.load(std::memory_order_acquire);
    if (lookup == nullptr)
        return nullptr;
    return lookup(pc, rdram, fallbackUser_.load(std::memory_order_acquire));
}

int32_t registerResidentSet(Ps2RegisterFn registerFn) {
    return FunctionTable::process().registerResidentSet(registerFn);
}

} // namespace veskar2
