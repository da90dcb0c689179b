// Feeds arbitrary bytes to the wide-2D rewriter as GIF packets of PATH2 and
// PATH3, with the scale of a 16:9 picture; the rewriter's tracking carries
// over from one input to the next, as it does from packet to packet. The
// first byte picks the path; the rest is the packet, held in a heap block of
// exactly its size, so the sanitizers see any read or write past it. Besides
// not crashing, the game's packet is never written, only PATH2 packets are
// rewritten, and a rewritten copy can be read to the packet's length.
#include "veskar2/wide2d.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        veskar2::Wide2d::setEnabled(true);
        veskar2::Wide2d::setAspect(16.0f / 9.0f);
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const uint32_t path = 2 + (data[0] & 1);
    const std::vector<uint8_t> packet(data + 1, data + size);
    const size_t bytes = packet.size();
    uint8_t* held = bytes != 0 ? static_cast<uint8_t*>(std::malloc(bytes)) : nullptr;
    if (bytes != 0)
        std::memcpy(held, packet.data(), bytes);
    const uint8_t* out = veskar2::Wide2d::rewritePacket(path, held, static_cast<uint32_t>(bytes));
    if (bytes != 0 && std::memcmp(held, packet.data(), bytes) != 0)
        std::abort();
    if (out != held) {
        if (path != 2)
            std::abort();
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < bytes; ++i)
            sink = sink ^ out[i];
        (void)sink;
    }
    std::free(held);
    return 0;
}
