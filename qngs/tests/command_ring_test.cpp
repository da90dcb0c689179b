// The command ring with real producer and consumer threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "qngs/command_ring.h"

namespace {

constexpr std::uint64_t kRing = QngsCommandRing::kBytes;

std::uint32_t checksum(const std::uint8_t* bytes, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ bytes[i]) * 16777619u;
    }
    return h;
}

// One ring for the whole program: it is 32 MiB.
QngsCommandRing& ring() {
    static auto* r = new QngsCommandRing();
    return *r;
}

struct Seen {
    std::int32_t code;
    std::uint32_t bytes;
    std::uint32_t first;
    std::uint32_t second;
};

} // namespace

// Records carry (producer, sequence) in the arguments and a checksum of the
// payload in its first word; the consumer checks order per producer and
// every byte, over several trips round the ring.
TEST(QngsCommandRing, ProducersKeepOrderAndBytes) {
    for (int producers = 1; producers <= 4; ++producers) {
        SCOPED_TRACE(producers);
        ring().reset();
        constexpr int kRecords = 2500;
        std::vector<std::uint32_t> next(static_cast<std::size_t>(producers), 0);
        int bad = 0;
        std::uint64_t payloadBytes = 0;
        std::thread consumer([&] {
            ring().run([&](const QngsCommand& c, const std::uint8_t* payload) {
                if (c.code != kQngsGifTransfer) {
                    return;
                }
                payloadBytes += c.payloadBytes;
                std::uint32_t sum = 0;
                std::uint32_t length = 0;
                std::memcpy(&sum, payload, 4);
                std::memcpy(&length, payload + 4, 4);
                if (c.first >= next.size() || c.second != next[c.first]++ ||
                    length > c.payloadBytes || sum != checksum(payload + 8, length - 8)) {
                    ++bad;
                }
            });
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([p] {
                std::mt19937 random(static_cast<std::uint32_t>(p) * 7919u + 1u);
                std::vector<std::uint8_t> payload;
                for (std::uint32_t seq = 0; seq < kRecords; ++seq) {
                    // Mostly small records, now and then up to 256 KiB.
                    const std::uint32_t size =
                        8u + (random() % 8 == 0 ? random() % (256u << 10) : random() % 4096u);
                    payload.resize(size);
                    for (std::uint32_t i = 8; i < size; ++i) {
                        payload[i] = static_cast<std::uint8_t>(random());
                    }
                    const std::uint32_t sum = checksum(payload.data() + 8, size - 8);
                    std::memcpy(payload.data(), &sum, 4);
                    std::memcpy(payload.data() + 4, &size, 4);
                    ring().push(kQngsGifTransfer, static_cast<std::uint32_t>(p), seq,
                                payload.data(), size);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        ring().push(kQngsStop, 0, 0, nullptr, 0);
        consumer.join();
        EXPECT_EQ(bad, 0);
        for (std::uint32_t n : next) {
            EXPECT_EQ(n, static_cast<std::uint32_t>(kRecords));
        }
        EXPECT_GT(payloadBytes, kRing) << "the records went round the ring";
        EXPECT_EQ(ring().readPosition(), ring().publishedWritePosition());
    }
}

// 31 records of 1 MiB + 16 fit; the 32nd would pass 32 MiB and waits until
// the consumer has taken one.
TEST(QngsCommandRing, StalledConsumerHoldsProducersAtTheRingSize) {
    ring().reset();
    std::vector<std::uint8_t> piece(1u << 20, 0x5A);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < 32; ++i) {
            ring().push(kQngsGifTransfer, 1, 65536, piece.data(),
                        static_cast<std::uint32_t>(piece.size()));
            pushed.fetch_add(1);
        }
    });
    while (pushed.load() < 31) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushed.load(), 31) << "the 32nd record must wait for room";
    EXPECT_EQ(ring().publishedWritePosition(), 31u * ((1u << 20) + 16u));

    int taken = 0;
    std::thread consumer([&] {
        ring().run([&](const QngsCommand& c, const std::uint8_t*) {
            if (c.code == kQngsGifTransfer) {
                ++taken;
            }
        });
    });
    producer.join();
    EXPECT_EQ(pushed.load(), 32);
    EXPECT_GT(ring().takeHeldBackNanoseconds(), 0u) << "the wait for room is counted";
    ring().push(kQngsStop, 0, 0, nullptr, 0);
    consumer.join();
    EXPECT_EQ(taken, 32);
}

// A record that ends exactly at the buffer's end goes there unpadded; one
// that would cross it is preceded by padding and starts at offset 0; the
// stop is a bare 16-byte header; any other code is skipped.
TEST(QngsCommandRing, BufferEndPaddingAndTheStop) {
    ring().reset();
    std::vector<Seen> seen;
    auto consume = [&] {
        std::thread consumer([&] {
            ring().run([&](const QngsCommand& c, const std::uint8_t*) {
                seen.push_back({c.code, c.payloadBytes, c.first, c.second});
            });
        });
        ring().push(kQngsStop, 0, 0, nullptr, 0);
        consumer.join();
    };
    std::vector<std::uint8_t> big(kRing / 2 - 16, 1);
    ring().push(kQngsGifTransfer, 1, 0, big.data(), static_cast<std::uint32_t>(big.size()));
    // Then 48 bytes are left: a record of 4 payload bytes (rounded up to 16)
    // and a bare header of an unknown code end exactly at the end.
    const std::uint32_t rest = static_cast<std::uint32_t>(kRing / 2 - 64);
    std::vector<std::uint8_t> fill(rest, 2);
    ring().push(kQngsGifTransfer, 2, 0, fill.data(), rest);
    ring().push(kQngsGifTransfer, 3, 0, fill.data(), 4);
    ring().push(5, 0, 0, nullptr, 0);
    EXPECT_EQ(ring().publishedWritePosition(), kRing) << "no padding before the exact end";
    consume();
    ASSERT_EQ(seen.size(), 4u) << "the unknown code is skipped";
    EXPECT_EQ(seen[2].bytes, 16u) << "payload rounded up to 16 bytes";
    EXPECT_EQ(seen[3].code, kQngsStop);
    EXPECT_EQ(seen[3].bytes, 0u);
    EXPECT_EQ(ring().readPosition(), kRing + 16u) << "the stop is one 16-byte header";

    // From kRing + 16: fill to 32 bytes before the end, then a 64-byte
    // record crosses it.
    seen.clear();
    std::vector<std::uint8_t> half(kRing / 2 - 16, 3);
    std::vector<std::uint8_t> almost(kRing / 2 - 64, 3);
    const std::uint8_t marker[48] = {9, 8, 7};
    std::thread consumer([&] {
        ring().run([&](const QngsCommand& c, const std::uint8_t*) {
            seen.push_back({c.code, c.payloadBytes, c.first, c.second});
        });
    });
    ring().push(kQngsGifTransfer, 5, 0, half.data(), static_cast<std::uint32_t>(half.size()));
    ring().push(kQngsGifTransfer, 5, 0, almost.data(), static_cast<std::uint32_t>(almost.size()));
    ring().push(kQngsVsync, 1, 2, marker, sizeof marker);
    ring().push(kQngsStop, 0, 0, nullptr, 0);
    consumer.join();
    EXPECT_EQ(ring().readPosition(), 2 * kRing + 64 + 16) << "32 bytes of padding first";
    QngsCommand padding;
    std::memcpy(&padding, ring().buffer() + kRing - 32, sizeof padding);
    EXPECT_EQ(padding.code, kQngsPadding);
    EXPECT_EQ(padding.payloadBytes, 16u);
    QngsCommand atStart;
    std::memcpy(&atStart, ring().buffer(), sizeof atStart);
    EXPECT_EQ(atStart.code, kQngsVsync);
    EXPECT_EQ(ring().buffer()[16], 9);
    ASSERT_EQ(seen.size(), 4u) << "the padding record is not handed on";
    EXPECT_EQ(seen[2].code, kQngsVsync);
    EXPECT_EQ(seen[2].first, 1u);
    EXPECT_EQ(seen[2].second, 2u);

    // A record above half the ring is refused instead of waiting for ever
    // for room that a crossing of the end can never have.
    ring().reset();
    std::vector<std::uint8_t> tooBig(kRing / 2 - 15, 4);
    EXPECT_FALSE(ring().push(kQngsGifTransfer, 1, 0, tooBig.data(),
                             static_cast<std::uint32_t>(tooBig.size())));
    EXPECT_EQ(ring().publishedWritePosition(), 0u);
    EXPECT_TRUE(ring().push(kQngsGifTransfer, 1, 0, tooBig.data(),
                            static_cast<std::uint32_t>(kRing / 2 - 16)));
    EXPECT_EQ(ring().publishedWritePosition(), kRing / 2);

    ring().reset();
    EXPECT_EQ(ring().publishedWritePosition(), 0u);
    EXPECT_EQ(ring().readPosition(), 0u);
}

// With every record notified the consumer never misses one, also when the
// consumer sleeps between records.
TEST(QngsCommandRing, NotifyAlwaysDeliversEveryRecord) {
    ring().reset();
    ring().setNotifyAlways(true);
    int count = 0;
    std::thread consumer([&] {
        ring().run([&](const QngsCommand& c, const std::uint8_t*) {
            if (c.code == kQngsReadback) {
                ++count;
            }
        });
    });
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t address = static_cast<std::uint64_t>(i);
        ring().push(kQngsReadback, 0, 0, &address, sizeof address);
    }
    ring().push(kQngsStop, 0, 0, nullptr, 0);
    consumer.join();
    ring().setNotifyAlways(false);
    EXPECT_EQ(count, 200);
}
