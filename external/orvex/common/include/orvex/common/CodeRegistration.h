#pragma once

// Hooks the code generators call after emitting code, so that a profiler or
// debugger registry could learn about it. This build keeps no registry: the
// hooks return at once.

#include <cstddef>
#include <cstdint>
#include <string_view>

// A function named by its own text.
inline void registerJitCode(void* /*registry*/, const void* /*start*/, std::size_t /*size*/,
                            std::string_view /*name*/) {}

// A function named by a prefix ("GSDrawScanline_") and the key it was built for.
inline void registerJitCodeRange(void* /*registry*/, const void* /*start*/, std::size_t /*size*/,
                                 std::string_view /*prefix*/, std::uint64_t /*key*/) {}

// A block of recompiled guest code named by a prefix and its guest address.
inline void registerJitCodeBlock(void* /*registry*/, const void* /*start*/, std::size_t /*size*/,
                                 std::string_view /*prefix*/, std::uint32_t /*guestAddress*/) {}
