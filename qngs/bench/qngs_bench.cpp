// The command ring's throughput with 1 MiB GIF pieces from 1-4 producers,
// against one thread's memcpy of the same bytes; and a vsync's time from its
// push to its end on the GS thread with the null renderer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "qngs/command_ring.h"
#include "qngs/front_parts.h"
#include "qngs/qngs.h"

namespace {

constexpr std::size_t kPiece = 1u << 20;
// 64 pieces are 64 MiB, twice the ring's size, so producers must wait for the consumer to free
// room during a round.
constexpr int kPiecesPerRound = 64;

QngsCommandRing& ring() {
    static auto* r = new QngsCommandRing();
    return *r;
}

void ringThroughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> piece(kPiece, 0x3C);
    for (auto _ : state) {
        // Allowed here because the previous round joined its producers and its consumer.
        ring().reset();
        std::uint64_t seen = 0;
        std::thread consumer([&] {
            ring().run([&](const QngsCommand& c, const std::uint8_t* payload) {
                // Touch the piece as the GS thread's tag loop would.
                if (c.code == kQngsGifTransfer) {
                    // Reads just the first and last byte, so the copy into the ring dominates. The
                    // sum needs no atomic: it is read only after the consumer is joined.
                    seen += payload[0] + payload[c.payloadBytes - 1];
                }
            });
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                // Deals the pieces out in strides: with 3 producers they push 22, 21 and 21, so
                // the total stays 64 for each producer count.
                for (int i = p; i < kPiecesPerRound; i += producers) {
                    ring().push(kQngsGifTransfer, 1 | 0x100, 65536, piece.data(), kPiece);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // Pushed after the producers are joined, because run() returns at the stop record and
        // would leave later pieces unread.
        ring().push(kQngsStop, 0, 0, nullptr, 0);
        consumer.join();
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(state.iterations() * kPiecesPerRound *
                            static_cast<std::int64_t>(kPiece));
}
// Real time, since the work is on other threads and the calling thread's CPU time would miss it.
BENCHMARK(ringThroughput)->DenseRange(1, 4)->UseRealTime()->Unit(benchmark::kMillisecond);

void memcpyBaseline(benchmark::State& state) {
    std::vector<std::uint8_t> piece(kPiece, 0x3C);
    std::vector<std::uint8_t> buffer(QngsCommandRing::kBytes);
    for (auto _ : state) {
        for (int i = 0; i < kPiecesPerRound; ++i) {
            // Steps through 31 slots, each a piece plus a 16-byte header as in the ring. A 32nd
            // slot would end 512 bytes past the 32 MiB buffer.
            std::memcpy(buffer.data() + (static_cast<std::size_t>(i) % 31) * (kPiece + 16),
                        piece.data(), kPiece);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPiecesPerRound *
                            static_cast<std::int64_t>(kPiece));
}
BENCHMARK(memcpyBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

OrvexGs::GSDevice* makeDevice(OrvexGs::GSDevice::GraphicsApi) {
    return new vxtest::FakeGSDevice();
}

void vsyncPushToDone(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "vx_qngs_bench_resources";
    std::filesystem::create_directories(folder / "shaders/vulkan");
    std::ofstream(folder / "shaders/vulkan/tfx.glsl") << "// tfx\n";
    // The device factory and the null renderer must be in place before qngs_open, which starts the
    // GS with them.
    OrvexGs::GSSetDeviceFactoryForTest(makeDevice);
    qngsSetRendererTypeForTest(static_cast<int>(OrvexGs::GSRendererType::Null));
    QngsConfig config;
    config.resourcesDir = folder.string();
    config.disableShaderCache = true;
    config.framesInFlight = 2;
    // Static, so the register block outlives this call and the pointer given to qngs_open stays
    // valid.
    alignas(16) static std::uint8_t regs[0x2000] = {};
    std::string error;
    if (!qngs_open(nullptr, config, regs, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        // Read before the push, so a vsync that finishes at once is still seen as a change. The
        // next push waits for that change, which keeps one vsync outstanding and leaves queueing
        // behind earlier ones out of the time.
        const std::uint64_t before = qngsVsyncNumber();
        const auto start = std::chrono::steady_clock::now();
        qngs_vsync(0, true, false);
        while (qngsVsyncNumber() == before) {
            std::this_thread::yield();
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    // Closed first, so the test hooks and the resources folder are withdrawn only once the GS is
    // done with them.
    qngs_close();
    qngsSetRendererTypeForTest(0);
    OrvexGs::GSSetDeviceFactoryForTest(nullptr);
    std::filesystem::remove_all(folder);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // Indexes into the sorted times: with 5000 samples, entries 2500 and 4950. Both stay below
        // the size for any non-empty list.
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
}
BENCHMARK(vsyncPushToDone)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
