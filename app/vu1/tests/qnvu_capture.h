#pragma once

// qnvu's interpreter as the replay tests run it, with every kick collected
// by a KickCapture, and the demo figure's send for a phase.

#include "veskar2/vu1/kick_capture.h"

#include "qnvu/Qnvu.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "demo_figure_data.h"

namespace vu1_test {

// Starts qnvu with every kick collected by `capture`, VU1 memory cleared,
// and saves that empty state; false with the reason when qnvu does not
// start.
inline bool startCapturing(veskar2::KickCapture& capture, veskar2::Vu1State& empty,
                           std::string* error) {
    QnvuConfig config;
    config.vu1Recompiler = 0;
    config.vu0Recompiler = 0;
    config.sink = veskar2::KickCapture::collectSink;
    config.sinkContext = &capture;
    if (!qnvuInit(config, error))
        return false;
    capture.dataMemory = qnvuVu1DataMemory();
    capture.microMemory = qnvuVu1MicroMemory();
    capture.timing = 0;
    std::memset(qnvuVu1DataMemory(), 0, veskar2::kVu1MemoryBytes);
    std::memset(qnvuVu1MicroMemory(), 0, veskar2::kVu1MemoryBytes);
    capture.saveState(empty);
    return true;
}

// The demo's figure send at a phase counted in 30 fps frames, as long as
// the words the demo wrote.
inline std::vector<std::uint8_t> demoFigureSend(float phase) {
    std::vector<std::uint8_t> bytes(DEMO_FIG_WORDS * 4);
    const unsigned int n = demo_fig_words(reinterpret_cast<unsigned int*>(bytes.data()), phase);
    // Cut with erase, which never grows: a resize, whose growing path g++ 12
    // under -fsanitize=thread cannot rule out, warns of a write past the
    // end.
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(
                                    std::size_t{n < DEMO_FIG_WORDS ? n : DEMO_FIG_WORDS} * 4),
                bytes.end());
    return bytes;
}

} // namespace vu1_test
