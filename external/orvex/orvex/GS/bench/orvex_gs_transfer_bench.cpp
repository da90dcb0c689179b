// Image data through the GS state's PATH3 by format, local-to-local moves by
// copy loop, and small draws each behind a state change.
//
// The GIF bus carries 1.18 GB/s; uploads of 32-bit pixels should run at
// twice that. The GS fills 1.18 G textured pixels/s; a move should copy at
// least half as many.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"

using namespace OrvexGs;

namespace {

class NullDrawState final : public GSState {
public:
    void Draw() override {}
};

struct Packet {
    std::vector<std::uint64_t> words;
    void qword(std::uint64_t lo, std::uint64_t hi) {
        words.push_back(lo);
        words.push_back(hi);
    }
    void tag(std::uint32_t nloop, std::uint32_t flg, const std::vector<std::uint8_t>& regs) {
        std::uint64_t hi = 0;
        for (std::size_t i = 0; i < regs.size(); ++i) {
            hi |= std::uint64_t{regs[i]} << (4 * i);
        }
        qword(nloop | std::uint64_t{flg} << 58 | std::uint64_t{regs.size() & 0xF} << 60, hi);
    }
    void ad(std::uint8_t address, std::uint64_t value) { qword(value, address); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words.data()); }
    std::uint32_t count() const { return static_cast<std::uint32_t>(words.size() / 2); }
};

NullDrawState& state() {
    static std::unique_ptr<NullDrawState> s = [] {
        GSConfig.renderer = GSRendererType::SW;
        return std::make_unique<NullDrawState>();
    }();
    return *s;
}

std::uint32_t bitsOf(std::uint32_t psm) {
    switch (psm) {
    case 0x00:
    case 0x30:
        return 32;
    case 0x01:
    case 0x31:
        return 24;
    case 0x02:
    case 0x0A:
    case 0x32:
    case 0x3A:
        return 16;
    case 0x13:
    case 0x1B:
        return 8;
    default:
        return 4;
    }
}

// A 512 × 512 upload (512 × 256 for the 8- and 4-bit formats stays within
// one IMAGE tag).
void BM_Upload(benchmark::State& st) {
    const auto psm = static_cast<std::uint32_t>(st.range(0));
    NullDrawState& gs = state();
    const std::uint32_t w = 512;
    const std::uint32_t h = 512;
    const std::uint64_t bytes = std::uint64_t{w} * h * bitsOf(psm) / 8;
    Packet p;
    p.tag(4, 0, {0xE});
    p.ad(0x50, std::uint64_t{psm} << 56 | std::uint64_t{8} << 48);
    p.ad(0x51, 0);
    p.ad(0x52, w | std::uint64_t{h} << 32);
    p.ad(0x53, 0);
    std::mt19937 rng(1);
    std::uint64_t left = bytes / 16;
    while (left > 0) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 0x7FFF));
        p.tag(n, 2, {});
        for (std::uint32_t i = 0; i < n; ++i) {
            p.qword(rng(), rng());
        }
        left -= n;
    }
    for (auto _ : st) {
        gs.TransferPath3(p.data(), p.count());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_Upload)
    ->ArgName("psm")
    ->Arg(0x00)
    ->Arg(0x01)
    ->Arg(0x02)
    ->Arg(0x0A)
    ->Arg(0x13)
    ->Arg(0x14)
    ->Arg(0x1B)
    ->Arg(0x24)
    ->Arg(0x2C)
    ->Arg(0x30)
    ->Arg(0x31)
    ->Arg(0x32)
    ->Arg(0x3A);

// A 256 × 256 move by loop: 32, 24, 16, 8, 4 bits and the generic loop
// (16 to 32 bits); range 1 selects DIRX and DIRY.
void BM_Move(benchmark::State& st) {
    const auto kind = static_cast<int>(st.range(0));
    const std::uint32_t spsm[] = {0x00, 0x01, 0x02, 0x13, 0x14, 0x02};
    const std::uint32_t dpsm[] = {0x00, 0x01, 0x02, 0x13, 0x14, 0x00};
    const std::uint64_t dir = st.range(1) != 0 ? 3 : 0;
    NullDrawState& gs = state();
    Packet p;
    p.tag(4, 0, {0xE});
    p.ad(0x50, 0 | std::uint64_t{8} << 16 | std::uint64_t{spsm[kind]} << 24 |
                   std::uint64_t{0x2000} << 32 | std::uint64_t{8} << 48 |
                   std::uint64_t{dpsm[kind]} << 56);
    p.ad(0x51, dir << 59);
    p.ad(0x52, 256 | std::uint64_t{256} << 32);
    p.ad(0x53, 2);
    for (auto _ : st) {
        gs.TransferPath3(p.data(), p.count());
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * 256 * 256));
}
BENCHMARK(BM_Move)->ArgNames({"loop", "reversed"})->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}});

// Small draws, each behind a change of TEX0 that flushes the one before.
void BM_SmallDrawsWithStateChange(benchmark::State& st) {
    NullDrawState& gs = state();
    Packet p;
    p.tag(3, 0, {0xE});
    p.ad(0x1A, 1);
    p.ad(0x40, std::uint64_t{639} << 16 | std::uint64_t{447} << 48);
    p.ad(0x00, 6 | 1u << 4 | 1u << 8);
    constexpr int kDraws = 1000;
    p.tag(kDraws * 3, 0, {0xE});
    for (int i = 0; i < kDraws; ++i) {
        p.ad(0x06, static_cast<std::uint64_t>(i & 0x3FFF) | std::uint64_t{6} << 26 |
                       std::uint64_t{6} << 30);
        p.ad(0x05, static_cast<std::uint64_t>(i % 600) << 4);
        p.ad(0x05, static_cast<std::uint64_t>(i % 600 + 8) << 4 | std::uint64_t{128} << 16);
    }
    for (auto _ : st) {
        gs.TransferPath3(p.data(), p.count());
        gs.Flush(GSFlushContextChange);
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kDraws));
}
BENCHMARK(BM_SmallDrawsWithStateChange);

} // namespace

BENCHMARK_MAIN();
