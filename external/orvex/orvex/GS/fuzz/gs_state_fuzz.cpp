// Random pieces of GIF data into the three paths of one GS state, with
// flushes, resets and draw buffering switched between inputs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "recording_gs_renderer.h"

using namespace OrvexGs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vxtest::RecordingGSRenderer* gs = [] {
        GSConfig.renderer = GSRendererType::SW;
        auto* r = new vxtest::RecordingGSRenderer();
        r->keepDraws = false;
        return r;
    }();
    if (size == 0) {
        return 0;
    }
    GSConfig.UserHacks_DrawBuffering = (data[0] & 1) != 0;
    if (data[0] & 2) {
        gs->Reset(true);
    }
    gs->SoftResetPaths(7);
    std::size_t at = 1;
    std::vector<std::uint64_t> piece;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const std::size_t qwords = std::min<std::size_t>(1 + (control >> 2), (size - at + 15) / 16);
        if (qwords == 0) {
            break;
        }
        const std::size_t bytes = std::min(qwords * 16, size - at);
        // Quadword-aligned and padded, as the ring hands pieces over.
        piece.assign(qwords * 2, 0);
        std::memcpy(piece.data(), data + at, bytes);
        at += bytes;
        const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
        switch (control & 3) {
        case 0:
            gs->TransferPath1(p, static_cast<std::uint32_t>(qwords));
            break;
        case 1:
            gs->TransferPath2(p, static_cast<std::uint32_t>(qwords));
            break;
        case 2:
            gs->TransferPath3(p, static_cast<std::uint32_t>(qwords));
            break;
        default:
            gs->TransferPath3(p, static_cast<std::uint32_t>(qwords));
            gs->Flush(GSFlushVsync);
            break;
        }
    }
    gs->Flush(GSFlushContextChange);
    // The draw slots keep their bounds whatever came in.
    if (gs->slotCount < 1 || gs->slotCount > 3 || gs->curSlot >= gs->slotCount) {
        __builtin_trap();
    }
    return 0;
}
