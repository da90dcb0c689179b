// PS2Memory accesses per second, VIF UNPACK megabytes per second and DMA
// chain tags per second.

#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using veskar2::PS2Memory;
using veskar2::Quad;

// Gives each benchmark its own freshly initialized memory, so state such as registered code
// regions or VIF registers doesn't carry over from one to the next. A failed initialize aborts the
// whole run, as no figure measured after it would mean anything.
std::unique_ptr<PS2Memory> makeMemory() {
    auto m = std::make_unique<PS2Memory>();
    if (!m->initialize(PS2Memory::rdramSize)) {
        std::abort();
    }
    return m;
}

// Addresses spread over RDRAM through KSEG0, as the game's code uses them.
constexpr uint32_t addressCount = 4096;
// span and align must be powers of two, because both are used as bit masks. The fixed seed yields
// the same addresses on every run, which keeps results comparable; duplicates are possible.
std::vector<uint32_t> spreadAddresses(uint32_t base, uint32_t span, uint32_t align) {
    std::vector<uint32_t> a(addressCount);
    uint32_t x = 12345;
    for (uint32_t& v : a) {
        x = x * 1103515245u + 12345u;
        // The shift drops the lowest bits of the generator, which repeat after very few steps.
        // With span 0x1000000 and align 4 the mask is 0xFFFFFC, so offsets stay aligned and below
        // 16 MB.
        v = base + ((x >> 4) & (span - 1) & ~(align - 1));
    }
    return a;
}

void BM_Read32(benchmark::State& state) {
    auto m = makeMemory();
    const auto addresses = spreadAddresses(0x80000000u, PS2Memory::rdramSize, 4);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (uint32_t a : addresses) {
            sum += m->read32(a);
        }
    }
    // Without a visible use of the sum, the compiler could drop the reads being timed.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * addressCount);
}
BENCHMARK(BM_Read32);

void BM_Write32(benchmark::State& state) {
    auto m = makeMemory();
    // A code region elsewhere, as in a real run: every store checks it.
    m->registerCodeRegion(0x00100000u, 0x00500000u);
    // These stores land at physical 0x01000000 and up, above the registered region, so they pay
    // for the check without hitting it.
    const auto addresses = spreadAddresses(0x81000000u, 0x1000000u, 4);
    uint32_t v = 0;
    for (auto _ : state) {
        for (uint32_t a : addresses) {
            m->write32(a, ++v);
        }
    }
    state.SetItemsProcessed(state.iterations() * addressCount);
}
BENCHMARK(BM_Write32);

void BM_Read128(benchmark::State& state) {
    auto m = makeMemory();
    const auto addresses = spreadAddresses(0x00000000u, PS2Memory::rdramSize, 16);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (uint32_t a : addresses) {
            sum += m->read128(a).lo();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * addressCount);
}
BENCHMARK(BM_Read128);

void BM_ScratchpadReadWrite64(benchmark::State& state) {
    auto m = makeMemory();
    uint64_t sum = 0;
    for (auto _ : state) {
        for (uint32_t a = 0x70000000u; a < 0x70004000u; a += 8) {
            m->write64(a, sum);
            sum += m->read64(a);
        }
    }
    benchmark::DoNotOptimize(sum);
    // 0x4000 bytes in steps of 8 make 0x800 rounds, each counting one write and one read.
    state.SetItemsProcessed(state.iterations() * 2 * 0x800);
}
BENCHMARK(BM_ScratchpadReadWrite64);

// One VIF1 block of UNPACKs of 256 vectors each.
std::vector<uint8_t> unpackStream(uint32_t cmd, uint32_t bytesPerVector, int blocks,
                                  uint32_t prefix = 0) {
    std::vector<uint8_t> s;
    auto put = [&](uint32_t w) {
        const size_t at = s.size();
        s.resize(at + 4);
        std::memcpy(s.data() + at, &w, 4);
    };
    // A prefix is a VIFcode that takes one data word, here 0. For STMASK that mask lets the
    // unpacked data through in every field.
    if (prefix != 0) {
        put(prefix);
        put(0);
    }
    for (int b = 0; b < blocks; ++b) {
        put((cmd << 24) | (0u << 16) | 0); // NUM 0: 256 vectors
        const size_t data = (bytesPerVector * 256 + 3) & ~size_t{3};
        for (size_t i = 0; i < data; ++i) {
            s.push_back(static_cast<uint8_t>(i * 7));
        }
    }
    return s;
}

// bpv must match the format in cmd, or the parser would take payload bytes for VIFcodes. The low
// four bits give the format: 0x6C has four components of 32 bits, so 16 bytes. The byte rate
// covers the whole stream, VIFcodes included: 16 * (4 + 4096) = 65600 bytes for V4-32.
void unpackBench(benchmark::State& state, uint32_t cmd, uint32_t bpv, uint32_t prefix = 0) {
    auto m = makeMemory();
    const std::vector<uint8_t> s = unpackStream(cmd, bpv, 16, prefix);
    for (auto _ : state) {
        m->processVif1Data(s.data(), static_cast<uint32_t>(s.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
void BM_UnpackV4_32(benchmark::State& s) {
    unpackBench(s, 0x6C, 16);
}
void BM_UnpackV3_32(benchmark::State& s) {
    unpackBench(s, 0x68, 12);
}
void BM_UnpackV4_8(benchmark::State& s) {
    unpackBench(s, 0x6E, 4);
}
void BM_UnpackV2_16(benchmark::State& s) {
    unpackBench(s, 0x65, 4);
}
// Masked V4-16 (STMASK first): the general path.
void BM_UnpackV4_16Masked(benchmark::State& s) {
    unpackBench(s, 0x7D, 8, 0x20000000u);
}
BENCHMARK(BM_UnpackV4_32);
BENCHMARK(BM_UnpackV3_32);
BENCHMARK(BM_UnpackV4_8);
BENCHMARK(BM_UnpackV2_16);
BENCHMARK(BM_UnpackV4_16Masked);

// A GIF chain of cnt tags with one quadword each, ended by an end tag.
void BM_DmaChainTags(benchmark::State& state) {
    auto m = makeMemory();
    const uint32_t tags = static_cast<uint32_t>(state.range(0));
    uint8_t* ram = m->rdram();
    for (uint32_t i = 0; i < tags; ++i) {
        // The ID sits at bit 28 and the quadword count in the low bits: cnt gives 0x10000001, end
        // gives 0x70000001. At least one tag is needed, or the chain has no end.
        const uint64_t tag = (i + 1 == tags ? 7ull : 1ull) << 28 | 1;
        // The stride of 32 is a 16-byte tag plus its one quadword of data, which is where cnt
        // looks for the next tag.
        std::memcpy(ram + 0x100000 + i * 32, &tag, 8);
    }
    uint64_t bytes = 0;
    m->setGifPacketCallback([&](const uint8_t*, uint32_t n) { bytes += n; });
    for (auto _ : state) {
        // The tag address is set again on each pass because the transfer moves it along the chain.
        // It must come before the control write, whose 0x104 selects chain mode and sets the start
        // bit.
        m->writeIORegister(0x1000A030u, 0x100000);
        m->writeIORegister(0x1000A000u, 0x104);
        m->takePendingInterrupts();
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * tags);
}
BENCHMARK(BM_DmaChainTags)->Arg(64)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
