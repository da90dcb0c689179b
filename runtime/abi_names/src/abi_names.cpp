/*
 * Finds a handler's index in the syscall or stub name table by exact name, and pins chosen table
 * positions while compiling. Both public lookups go through one linear search over the constant
 * arrays from the header, so they change no state and need no set-up. An unknown name gives an
 * empty optional.
 */
#include "abi_names/abi_names.h"

#include <algorithm>

namespace veskar2 {

namespace {

// Can be used in a static_assert because std::count is constexpr from C++20 on.
constexpr std::size_t countUnimplemented() {
    return static_cast<std::size_t>(
        std::count(stubIsUnimplemented.begin(), stubIsUnimplemented.end(), true));
}

// The lists are the ABI: a slip in the macro lists must fail the build.
static_assert(syscallHandlerNames[0] == "FlushCache");
static_assert(syscallHandlerNames[98] == "SetSyscall");
static_assert(syscallHandlerNames[119] == "GetEntryAddress");
static_assert(syscallHandlerNames[120] == "RegisterExitHandler");
static_assert(stubHandlerNames[0] == "ret0");
static_assert(stubHandlerNames[81] == "sceCdRI");
static_assert(stubHandlerNames[97] == "sceSifLoadElfPart");
static_assert(stubHandlerNames[405] == "sceSifLoadElfPart");
static_assert(stubHandlerNames[553] == "sceWrite");
static_assert(countUnimplemented() == unimplementedStubCount);
static_assert(stubIsUnimplemented[81] && stubIsUnimplemented[508] && !stubIsUnimplemented[509]);
static_assert(!stubIsUnimplemented[80] && !stubIsUnimplemented[429] && stubIsUnimplemented[430]);

template <std::size_t N>
std::optional<std::size_t> indexIn(const std::array<std::string_view, N>& names,
                                   std::string_view name) {
    // The first match wins: sceSifLoadElfPart stands at 97 and 405 in the stub table, so the
    // search answers 97 and never 405.
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
}

} // namespace

std::optional<std::size_t> syscallHandlerIndex(std::string_view name) {
    return indexIn(syscallHandlerNames, name);
}

std::optional<std::size_t> stubHandlerIndex(std::string_view name) {
    return indexIn(stubHandlerNames, name);
}

} // namespace veskar2
