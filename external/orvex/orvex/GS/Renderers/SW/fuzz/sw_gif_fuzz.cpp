// Random GIF streams into the GS core with the software renderer (type 13):
// after the scenes' uploads and default state, pieces of the input go to the
// three paths with flushes, local-memory reads and display read-backs in
// between, at 0, 1, 2 or 4 rasterizer threads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "GSRendererSW.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "raster_scenes.h"

using namespace OrvexGs;

namespace {

// Its address goes to the renderer at creation, so it must outlive the renderer; the display case
// below writes its registers directly.
GSPrivilegedRegs g_regs;

// Creates a renderer only when the thread count changes. Inputs with the same count in a row share
// one renderer, and the uploads are not sent again, so state left by one input can reach the next.
isa_native::GSRendererSW* RendererWith(int threads) {
    // No thread count is -1, so the first call always creates the renderer.
    static int current = -1;
    static const std::vector<std::uint8_t> uploads = raster_scenes::setupStream();
    if (threads != current) {
        isa_native::RegisterSoftwareRenderer();
        GSConfig = GSConfigOptions();
        GSConfig.renderer = GSRendererType::SW;
        GSConfig.swThreads = static_cast<std::uint16_t>(threads);
        if (!GSCreateRenderer(GSRendererType::SW, &g_regs))
            __builtin_trap();
        current = threads;
        g_gs_renderer->TransferPath3(uploads.data(),
                                     static_cast<std::uint32_t>(uploads.size() / 16));
    }
    return static_cast<isa_native::GSRendererSW*>(g_gs_renderer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const int kThreads[4] = {0, 1, 2, 4};
    // Bits 0 and 1 of the first byte pick the thread count and bit 2 asks for the reset below; the
    // pieces start at the second byte.
    isa_native::GSRendererSW* gs = RendererWith(kThreads[data[0] & 3]);
    gs->SoftResetPaths(7);
    if (data[0] & 4)
        gs->Reset(false);
    gs->WriteRegister(0x1A, 1);
    raster_scenes::Stream start;
    raster_scenes::defaultState(start);
    start.flush();
    gs->TransferPath3(start.bytes.data(), static_cast<std::uint32_t>(start.bytes.size() / 16));

    std::size_t at = 1;
    std::vector<std::uint64_t> piece;
    while (at < size) {
        const std::uint8_t control = data[at++];
        // A piece asks for 1 to 32 quadwords, cut to what is left, rounded up. With 20 bytes left
        // and control 0xFF, min(32, 35 / 16) gives 2 quadwords. With none left it gives 0, which
        // ends the loop.
        const std::size_t qwords = std::min<std::size_t>(1 + (control >> 3), (size - at + 15) / 16);
        if (qwords == 0)
            break;
        const std::size_t bytes = std::min(qwords * 16, size - at);
        // Zeroing first pads a short last piece: 20 bytes in 2 quadwords leave 12 zero bytes, not
        // remains of the previous piece.
        piece.assign(qwords * 2, 0);
        std::memcpy(piece.data(), data + at, bytes);
        at += bytes;
        const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
        switch (control & 7) {
        case 0:
            gs->TransferPath1(p, static_cast<std::uint32_t>(qwords));
            break;
        case 1:
            gs->TransferPath2(p, static_cast<std::uint32_t>(qwords));
            break;
        case 5: {
            // The piece's first two words as the first circuit's registers.
            gs->TransferPath3(p, static_cast<std::uint32_t>(qwords));
            gs->Flush(GSFlushTransfer);
            // Bit 0 is set whatever the input holds; bit 1 comes from the piece. piece has at
            // least two words here, since qwords is at least 1.
            g_regs.PMODE.u64 = 1 | (piece[0] & 2);
            g_regs.SMODE1.u64 = 2ull << 13;
            g_regs.DISPFB1.u64 = piece[0] >> 8;
            g_regs.DISPLAY1.u64 = piece[1];
            g_regs.DISPFB2.u64 = piece[1] >> 3;
            g_regs.DISPLAY2.u64 = piece[0];
            g_regs.EXTBUF.u64 = piece[1] >> 17;
            gs->ResetDisplayCircuits();
            float scale = 0.0f;
            // The top two control bits give -1 to 2.
            gs->DisplayOutput(static_cast<int>(control >> 6) - 1, &scale);
            gs->FeedbackOutput(&scale);
            break;
        }
        case 6:
            gs->TransferPath3(p, static_cast<std::uint32_t>(qwords));
            gs->Flush(GSFlushContextChange);
            break;
        default:
            gs->TransferPath3(p, static_cast<std::uint32_t>(qwords));
            break;
        }
    }
    // Flush before waiting, so that the wait also covers the draws this flush submits and none is
    // left running when the next input starts.
    gs->Flush(GSFlushContextChange);
    gs->WaitRasterizer();
    return 0;
}
