#pragma once

// The two handler name lists of the guest ABI as text, in table order: the
// runtime builds its handler tables from them, the analyzer recognises the
// library routines of a boot program by them, and the stand-in recompiler
// emits calls by index into them.

#include "abi_names/handler_list.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace veskar2 {

inline constexpr std::size_t syscallHandlerCount = 121;
inline constexpr std::size_t stubHandlerCount = 554;
inline constexpr std::size_t unimplementedStubCount = 127;

#define VX_ABI_NAME_TEXT(name) std::string_view{#name},

// Entry i names the kernel routine of system-call table entry i. Every view
// points at a NUL-terminated literal, so data() may be passed on as a C string.
inline constexpr std::array<std::string_view, syscallHandlerCount> syscallHandlerNames = {
    VX_SYSCALL_HANDLERS(VX_ABI_NAME_TEXT)};

// Entry i names the routine of stub table entry i (553 distinct names:
// sceSifLoadElfPart stands at 97 and at 405). NUL-terminated like the above.
inline constexpr std::array<std::string_view, stubHandlerCount> stubHandlerNames = {
    VX_STUB_HANDLERS(VX_ABI_NAME_TEXT, VX_ABI_NAME_TEXT)};

#undef VX_ABI_NAME_TEXT

#define VX_ABI_IMPLEMENTED(name) false,
#define VX_ABI_UNIMPLEMENTED(name) true,

// Entry i is true when stub table entry i has no host implementation and only
// reports its call.
inline constexpr std::array<bool, stubHandlerCount> stubIsUnimplemented = {
    VX_STUB_HANDLERS(VX_ABI_IMPLEMENTED, VX_ABI_UNIMPLEMENTED)};

#undef VX_ABI_IMPLEMENTED
#undef VX_ABI_UNIMPLEMENTED

// Index of the first entry whose name equals the given one exactly, or none.
std::optional<std::size_t> syscallHandlerIndex(std::string_view name);
std::optional<std::size_t> stubHandlerIndex(std::string_view name);

} // namespace veskar2
