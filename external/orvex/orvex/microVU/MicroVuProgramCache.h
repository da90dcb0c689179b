/*
 * Finds the compiled block for an address and pipeline state in the current program, or passes the
 * pair to the block compiler when there is none. lookupOrCompile takes the entry's manager and
 * asks findBlock, which compares whole states when strictFlags is set and masked 8-byte keys
 * otherwise. `current` has to point to a live program before lookupOrCompile or managerAt is
 * called.
 */
#pragma once

// The program cache's lookups, kept inline: compiled code enters through
// them on every run, and the block compiler links blocks through them.

#include "MicroVuInternal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mvu {

inline std::uint64_t lookupKey(const MicroPipelineState& s) {
    std::uint64_t v;
    std::memcpy(&v, &s, 8);
    return v;
}

inline bool quickEqual(std::uint64_t a, std::uint64_t b) {
    // With the option on, states differing only in the bits of 0x3002 share a block.
    const std::uint64_t mask = optionStatusFlagHack ? ~std::uint64_t{0x3002} : ~std::uint64_t{0};
    return (a & mask) == (b & mask);
}

inline MicroBlock* findBlock(MicroVuState& mVU, MicroBlockManager& manager,
                             const MicroPipelineState& state) {
    if (state.strictFlags != 0) {
        for (std::size_t i = 0; i < manager.exact.size(); ++i) {
            MicroBlock* b = manager.exact[i];
            if (std::memcmp(&b->startState, &state, sizeof state) == 0) {
                // Moves the hit to the front for the next search, so positions in `exact` do not
                // survive a call.
                if (i != 0) {
                    manager.exact.erase(manager.exact.begin() + static_cast<std::ptrdiff_t>(i));
                    manager.exact.insert(manager.exact.begin(), b);
                }
                return b;
            }
        }
        return nullptr;
    }
    (void)mVU;
    const std::uint64_t key = lookupKey(state);
    for (auto& entry : manager.all)
        if (entry.first->startState.strictFlags == 0 && quickEqual(entry.second, key))
            return entry.first;
    return nullptr;
}

inline MicroBlockManager& managerAt(MicroVuState& mVU, std::uint32_t address) {
    // Unlike lookupOrCompile, this wraps the address.
    MicroBlockManager*& m = mVU.current->managers[(address / 8) & 2047];
    if (m == nullptr)
        m = new MicroBlockManager{};
    return *m;
}

inline void* lookupOrCompile(MicroVuState& mVU, std::uint32_t entry,
                             const MicroPipelineState& state) {
    MicroBlockManager*& m = mVU.current->managers[entry / 8];
    if (m != nullptr)
        if (MicroBlock* b = findBlock(mVU, *m, state))
            return b->code;
    return compileBlock(mVU, entry, state);
}

} // namespace mvu
