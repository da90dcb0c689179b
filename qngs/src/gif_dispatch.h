#pragma once

// A GIF transfer piece into the GS state's path, for any state type that has
// the three transfer operations and, for the drop of an unfinished packet,
// the path records.

#include <cstdint>

// Feeds a piece to the GS state's GIF path when the state has its paths;
// until then the piece only reaches the test observer. The drop of an
// unfinished packet needs the path records as well.
template <typename State>
void qngsTransferToState(State& state, int path, const std::uint8_t* data, std::uint32_t quadwords,
                         bool resetAtEnd) {
    const int index = path == 1 ? 0 : path == 2 ? 1 : 2;
    if constexpr (requires(State & s, const std::uint8_t* d, std::uint32_t n) {
                      s.TransferPath1(d, n);
                      s.TransferPath2(d, n);
                      s.TransferPath3(d, n);
                  }) {
        if (index == 0) {
            state.TransferPath1(data, quadwords);
        } else if (index == 1) {
            state.TransferPath2(data, quadwords);
        } else {
            state.TransferPath3(data, quadwords);
        }
    }
    if constexpr (requires(State & s) { s.paths[0].loopsLeft = 0; }) {
        if (resetAtEnd && state.paths[index].loopsLeft != 0) {
            state.paths[index].loopsLeft = 0;
        }
    }
    (void)state;
    (void)index;
    (void)data;
    (void)quadwords;
    (void)resetAtEnd;
}
