#pragma once

#include <array>
#include <cstddef>

namespace veskar2::detail {

// The entry after (+1) or before (-1) the value in a cycled list, wrapping
// around; a value not in the list steps from the first entry's position.
template <typename T, std::size_t N, typename V>
T stepCycle(const std::array<T, N>& list, const V& value, int direction) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (list[i] == value) {
            at = i;
            break;
        }
    }
    const int n = static_cast<int>(N);
    return list[static_cast<std::size_t>((static_cast<int>(at) + n + direction) % n)];
}

} // namespace veskar2::detail
