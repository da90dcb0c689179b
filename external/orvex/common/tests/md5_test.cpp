#include "orvex/common/Md5Digest.h"

#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

std::string hex(const std::uint8_t (&digest)[16]) {
    std::string text;
    for (std::uint8_t byte : digest) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

std::string md5Whole(std::string_view message) {
    Md5Digest digest;
    digest.Update(message.data(), static_cast<std::uint32_t>(message.size()));
    std::uint8_t out[16];
    digest.Final(out);
    return hex(out);
}

} // namespace

TEST(Md5DigestTest, Rfc1321TestSuite) {
    struct Case {
        std::string_view message;
        std::string_view digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(md5Whole(c.message), c.digest) << "'" << c.message << "'";
    }
}

TEST(Md5DigestTest, PiecesGiveTheSameDigestAsTheWhole) {
    std::string message;
    for (int i = 0; i < 1000; ++i) {
        message.push_back(static_cast<char>(i * 7 + 3));
    }
    const std::string whole = md5Whole(message);
    for (std::size_t piece : {1u, 63u, 64u, 65u, 127u}) {
        Md5Digest digest;
        for (std::size_t pos = 0; pos < message.size(); pos += piece) {
            const std::size_t n = std::min(piece, message.size() - pos);
            digest.Update(message.data() + pos, static_cast<std::uint32_t>(n));
        }
        std::uint8_t out[16];
        digest.Final(out);
        EXPECT_EQ(hex(out), whole) << "pieces of " << piece;
    }
}

TEST(Md5DigestTest, ResetStartsOver) {
    Md5Digest digest;
    digest.Update("junk", 4);
    digest.Reset();
    digest.Update("abc", 3);
    std::uint8_t out[16];
    digest.Final(out);
    EXPECT_EQ(hex(out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5DigestTest, MessagesAroundThePaddingBoundary) {
    // 55 bytes pad within one block, 56 need a second; both must match a
    // byte-at-a-time run.
    for (std::size_t length : {55u, 56u, 57u, 63u, 64u}) {
        const std::string message(length, 'q');
        Md5Digest digest;
        for (char c : message) {
            digest.Update(&c, 1);
        }
        std::uint8_t out[16];
        digest.Final(out);
        EXPECT_EQ(hex(out), md5Whole(message)) << length;
    }
}

TEST(Md5DigestTest, ACountNearFourGibibytesAfterAPartialBlockStaysInItsBuffer) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps shadow memory for every byte read: 4 GiB of reads
    // take about 15 GB, enough for the kernel to end the run. The test is
    // single-threaded; the other builds run it.
    GTEST_SKIP() << "reads 4 GiB, which ThreadSanitizer's shadow memory cannot hold here";
#endif
    // 0xFFFFFFFF zero bytes with no page behind them: the block loop must stop
    // at the last whole block rather than wrap its index past the end.
    constexpr std::size_t count = 0xFFFFFFFFu;
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t mapped = (count + page - 1) / page * page + page;
    void* area =
        mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(area);
    const std::size_t start = mapped - page - count; // the data ends at the guard page
    ASSERT_EQ(mprotect(bytes + mapped - page, page, PROT_NONE), 0);

    Md5Digest digest;
    digest.Update("a", 1);
    digest.Update(bytes + start, static_cast<std::uint32_t>(count));
    std::uint8_t out[16];
    digest.Final(out);
    munmap(area, mapped);
    EXPECT_EQ(hex(out), "64f067dc5e2035021f5f11e459f7e521"); // "a" and 2^32 - 1 zero bytes
}
