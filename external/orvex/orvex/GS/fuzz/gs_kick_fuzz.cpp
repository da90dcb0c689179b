// Random A+D register writes into one GS state: the drawing registers, the
// texture and frame registers the auto-flush check reads, and the vertex
// registers, alone or as long runs of one vertex register. Whatever comes
// in, the queue stays inside its buffer and below its index range, and
// every drawn index names a queued vertex.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvex/GS/GSConfig.h"
#include "recording_gs_renderer.h"

using namespace OrvexGs;

namespace {

class CheckingRenderer final : public vxtest::RecordingGSRenderer {
public:
    bool IsCoverageAlphaSupported() override { return coverage; }
    void Draw() override {
        const GSVertexQueue& q = *curQueue;
        const GSIndexList& il = *curIndexList;
        for (std::uint32_t i = 0; i < il.count; ++i) {
            if (il.indices[i] >= q.tail) {
                __builtin_trap();
            }
        }
        ++drawCalls;
    }
    bool coverage = false;
};

constexpr std::uint8_t kRegisters[] = {
    0x00, // PRIM
    0x01, // RGBAQ
    0x02, // ST
    0x03, // UV
    0x06, // TEX0_1
    0x07, // TEX0_2
    0x08, // CLAMP_1
    0x14, // TEX1_1
    0x18, // XYOFFSET_1
    0x19, // XYOFFSET_2
    0x3F, // TEXFLUSH
    0x40, // SCISSOR_1
    0x41, // SCISSOR_2
    0x4C, // FRAME_1
    0x4D, // FRAME_2
    0x4E, // ZBUF_1
    0x4F, // ZBUF_2
};
constexpr std::uint8_t kVertexRegisters[] = {0x04, 0x0C, 0x05, 0x0D};

// The most register writes one input makes: enough to pass every limit.
constexpr std::size_t kMaxWrites = 300000;

void checkQueue(const GSState& gs) {
    const GSVertexQueue& q = *gs.curQueue;
    if (q.head > q.tail || q.next > q.tail || q.tail > gs.vertexCapacity + 3 || q.tail > 65536 ||
        gs.curIndexList->count > (gs.vertexCapacity + 3) * 6) {
        __builtin_trap();
    }
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CheckingRenderer* gs = [] {
        GSConfig.renderer = GSRendererType::SW;
        auto* r = new CheckingRenderer();
        r->keepDraws = false;
        return r;
    }();
    if (size == 0) {
        return 0;
    }
    // The first byte: renderer and handler set, check level, depth squeeze,
    // draw buffering and coverage.
    const std::uint8_t mode = data[0];
    GSConfig.renderer = (mode & 1) ? GSRendererType::SW : GSRendererType::Null;
    GSConfig.OverlapFlushSoftware = (mode & 2) != 0;
    GSConfig.OverlapFlushLevel = static_cast<std::uint8_t>((mode >> 2) & 3);
    GSConfig.DepthSqueezeMode = static_cast<std::uint8_t>((mode >> 4) % 3);
    GSConfig.UserHacks_DrawBuffering = (mode & 0x40) != 0;
    gs->coverage = (mode & 0x80) != 0;
    gs->Reset(true);
    gs->Write(0x1A, 1); // PRMODECONT: PRIM carries the attributes
    std::size_t at = 1;
    std::size_t writes = 0;
    // Records: a selector byte and a 64-bit value. Selectors below 0x80 name
    // a register; from 0x80 a vertex register written again and again (the
    // count from the next byte), its X advanced by the value's top byte each
    // time.
    while (at + 9 <= size && writes < kMaxWrites) {
        const std::uint8_t sel = data[at];
        const std::uint64_t value = load64(data + at + 1);
        at += 9;
        if (sel < 0x80) {
            const std::size_t n = sizeof(kRegisters) + sizeof(kVertexRegisters);
            const std::size_t k = sel % n;
            const std::uint8_t reg =
                k < sizeof(kRegisters) ? kRegisters[k] : kVertexRegisters[k - sizeof(kRegisters)];
            gs->Write(reg, value);
            ++writes;
        } else {
            std::size_t count = 1;
            if (at < size) {
                // Mostly short runs; the top sixteen values pass the limits.
                const std::size_t b = data[at++];
                count += b < 240 ? b : (b - 239) * 4096;
            }
            count = std::min(count, kMaxWrites - writes);
            const std::uint8_t reg = kVertexRegisters[sel & 3];
            const auto step = static_cast<std::uint16_t>(value >> 56);
            std::uint64_t v = value;
            for (std::size_t i = 0; i < count; ++i) {
                gs->Write(reg, v);
                checkQueue(*gs);
                v = (v & ~std::uint64_t{0xFFFF}) |
                    static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) + step);
            }
            writes += count;
        }
        checkQueue(*gs);
    }
    gs->Flush(GSFlushContextChange);
    checkQueue(*gs);
    return 0;
}
