// Drives an IPU as a guest does, with every register write, FIFO quadword,
// tick and read taken from the input, and optionally an input DMA channel
// that delivers the input's tail. No command may read past its input or the
// output, hang, or let an exception out.
//
// Input: a first byte (bit 0: install the DMA source over the last quarter of
// the input), then a sequence of operations. Operation byte c: c % 7 == 0 a
// command register write (4 value bytes, little-endian), 1 a control register
// write (4 bytes), 2 an input FIFO quadword (16 bytes), 3 a tick (1 byte of
// cycles), 4 an output read (1 byte: 0 a quadword pop, else that many bytes
// times 16 by DMA), 5 a register read (1 address byte), 6 the input DMA
// channel started.

#include "runtime/movie/ipu_core.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace veskar2;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    const uint8_t* take(size_t n) {
        if (size - at < n)
            return nullptr;
        const uint8_t* p = data + at;
        at += n;
        return p;
    }
};

uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    IpuCore ipu;
    size_t operations = size;
    // The DMA channel's data, a copy of exactly its bytes so reading past it
    // is caught.
    std::vector<uint8_t> channel;
    size_t channelAt = 0;
    if (data[0] & 1) {
        operations = size - size / 4;
        channel.assign(data + operations, data + size);
        ipu.setInputSource([&](uint8_t* destination, uint32_t maxQuads) {
            const size_t quads = std::min<size_t>(maxQuads, (channel.size() - channelAt) / 16);
            if (quads != 0)
                std::memcpy(destination, channel.data() + channelAt, quads * 16);
            channelAt += quads * 16;
            return static_cast<uint32_t>(quads);
        });
    }
    Reader in{data + 1, operations - 1};
    std::vector<uint8_t> output(255 * 16);
    while (const uint8_t* op = in.take(1)) {
        switch (*op % 7) {
        case 0:
        case 1: {
            const uint8_t* p = in.take(4);
            if (p == nullptr)
                return 0;
            ipu.writeRegister(*op % 7 == 0 ? 0x10002000 : 0x10002010, load32(p));
            break;
        }
        case 2: {
            const uint8_t* p = in.take(16);
            if (p == nullptr)
                return 0;
            uint8_t quad[16];
            std::memcpy(quad, p, 16);
            ipu.writeInFifo(quad);
            break;
        }
        case 3: {
            const uint8_t* p = in.take(1);
            if (p == nullptr)
                return 0;
            ipu.tick(*p);
            break;
        }
        case 4: {
            const uint8_t* p = in.take(1);
            if (p == nullptr)
                return 0;
            if (*p == 0) {
                uint8_t quad[16];
                ipu.popOutputQuadword(quad);
            } else {
                const uint32_t ready = ipu.readyOutputBytes();
                const uint32_t n = ipu.readOutput(output.data(), uint32_t{*p} * 16);
                if (n > ready || n > uint32_t{*p} * 16)
                    __builtin_trap();
            }
            break;
        }
        case 5: {
            const uint8_t* p = in.take(1);
            if (p == nullptr)
                return 0;
            ipu.readRegister(0x10002000 + (*p & 0x3C));
            break;
        }
        default:
            ipu.resumeFromDma();
            break;
        }
    }
    return 0;
}
