// The "QVU1" image of the VU1 state qnvu keeps between runs, for the figure
// machinery's replays: header, register block, saved pipeline state, then
// the XGKICK bytes not yet delivered.

#include "qnvu/Qnvu.h"

#include "orvex/microVU/MicroVu.h"

#include <cstring>

using namespace qnvu;

namespace {

// Flattens the live VU1 globals into one byte vector and puts them back. Load tests the whole
// header and the exact length before it writes its first global, so a refused image leaves the
// running state as it was. The VPU_STAT half and the pending interrupts go through per-thread
// words, so save, load and reset act on the calling thread's copies.
constexpr std::size_t kBlockSize = sizeof(VuRegisterBlock);
constexpr std::size_t kStateSize = sizeof(MicroPipelineState);
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kFixedSize = kHeaderSize + kBlockSize + kStateSize;
// 40 + 1680 + 96 = 1816. A change to either struct stops the build here instead of silently
// shifting the offsets inside stored images.
static_assert(kBlockSize == 1680 && kStateSize == 96 && kFixedSize == 1816);

constexpr std::uint8_t kMagic[4] = {'Q', 'V', 'U', '1'};

// Shifting fixes the header as little-endian on any host: 1680 (0x690) is stored as 90 06 00 00.
void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return v;
}
std::uint64_t get64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return v;
}

} // namespace

void qnvuSnapshotSave(std::vector<std::uint8_t>& image) {
    std::size_t buffered = 0;
    std::uint32_t start = 0;
    const std::uint8_t* bytes = copyBufferBytes(&buffered, &start);
    image.resize(kFixedSize + buffered);
    std::uint8_t* out = image.data();
    std::memcpy(out, kMagic, 4);
    put32(out + 4, static_cast<std::uint32_t>(kBlockSize));
    put32(out + 8, static_cast<std::uint32_t>(kStateSize));
    // Bits 8 to 15 are VU1's half of VPU_STAT; the rest of the word stays out of the image.
    put32(out + 12, threadVu0Block->VI[vuVpuStat].u & 0xFF00);
    put32(out + 16, start);
    put32(out + 20, threadPendingInterrupts);
    put64(out + 24, buffered);
    put64(out + 32, qnvuXgkickPacketCount());
    std::memcpy(out + kHeaderSize, static_cast<const void*>(&vu1Block), kBlockSize);
    std::memcpy(out + kHeaderSize + kBlockSize, &microVU1.savedState, kStateSize);
    if (buffered != 0)
        std::memcpy(out + kFixedSize, bytes, buffered);
}

bool qnvuSnapshotLoad(const std::vector<std::uint8_t>& image) {
    if (image.size() < kHeaderSize)
        return false;
    const std::uint8_t* in = image.data();
    if (std::memcmp(in, kMagic, 4) != 0 || get32(in + 4) != kBlockSize ||
        get32(in + 8) != kStateSize || image.size() < kFixedSize)
        return false;
    const std::uint64_t buffered = get64(in + 24);
    // Subtracting cannot wrap, since the size is already known to reach kFixedSize. Adding could:
    // a length of 2^64 - 1 plus 1816 wraps to 1815.
    if (image.size() - kFixedSize != buffered)
        return false;

    // The saved block carries the writer's host addresses, so the live pointers are held across
    // the copy and put back.
    std::uint8_t* const dataMemory = vu1Block.dataMemoryBase;
    std::uint8_t* const microMemory = vu1Block.microMemoryBase;
    std::memcpy(static_cast<void*>(&vu1Block), in + kHeaderSize, kBlockSize);
    vu1Block.dataMemoryBase = dataMemory;
    vu1Block.microMemoryBase = microMemory;
    std::memcpy(&microVU1.savedState, in + kHeaderSize + kBlockSize, kStateSize);
    std::uint32_t& stat = threadVu0Block->VI[vuVpuStat].u;
    stat = (stat & ~0xFF00u) | (get32(in + 12) & 0xFF00);
    replaceCopyBuffer(in + kFixedSize, static_cast<std::size_t>(buffered), get32(in + 16));
    setXgkickPacketCount(get64(in + 32));
    threadPendingInterrupts = get32(in + 20);
    return true;
}

void qnvuSnapshotReset() {
    // The register block and the packet count are not touched here; of the pending interrupts, bit
    // 7 alone goes.
    threadVu0Block->VI[vuVpuStat].u &= ~0xFF00u;
    std::memset(&microVU1.savedState, 0, kStateSize);
    clearCopyBuffer();
    threadPendingInterrupts &= ~(1u << 7);
}
