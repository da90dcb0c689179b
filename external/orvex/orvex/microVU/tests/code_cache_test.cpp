// The code cache: one region per process, so every size is tried in a child
// process of its own.

#include "qnvu/Qnvu.h"

#include "../../../common/AssertionsInternal.h"
#include "orvex/emitter/Emitter.h"
#include "orvex/emitter/Simd.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

using namespace x86Emitter;

namespace {

// Runs `body` in a child process; the child's exit status is the line of
// the first failed check, 0 when all held.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return __LINE__ % 250 + 1;                                                             \
    } while (0)

__attribute__((ms_abi)) std::uint32_t hostValue(std::uint32_t x) {
    return x * 3 + 1;
}

using Fn = std::uint32_t(__attribute__((ms_abi)) *)(std::uint32_t);

bool within2GiB(const void* a, const void* b) {
    const std::int64_t d = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(a)) -
                           static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(b));
    return d < (std::int64_t{2} << 30) && d > -(std::int64_t{2} << 30);
}

// A function at `at` that calls the host with its argument plus one.
Fn emitCaller(std::uint8_t* at) {
    SetCursor(at);
    SUB(rsp, 40);
    ADD(ecx, 1);
    EmitHostCall(reinterpret_cast<const void*>(&hostValue), ecx);
    ADD(rsp, 40);
    Ret();
    return reinterpret_cast<Fn>(at);
}

int boxes = 0;
std::string lastBox;

int cacheOfSize(std::size_t vu1Bytes) {
    const std::size_t size = (std::size_t{64} << 20) + vu1Bytes;
    std::string error;
    CHILD_CHECK(qnvu::codeCacheBase() == nullptr);
    CHILD_CHECK(QnvuSysMemory::GetCodePtr(0x7000000) == nullptr);
    CHILD_CHECK(qnvu::allocateCodeCache(size, &error));
    std::uint8_t* base = qnvu::codeCacheBase();
    CHILD_CHECK(base != nullptr && qnvu::codeCacheSize() == size);
    const void* anchor = reinterpret_cast<const void*>(&qnvu::allocateCodeCache);
    CHILD_CHECK(within2GiB(base, anchor) && within2GiB(base + size, anchor));
    CHILD_CHECK(within2GiB(base + size, reinterpret_cast<const void*>(&hostValue)));
    // Code runs at both ends, and its rel32 calls reach the host.
    CHILD_CHECK(emitCaller(base)(4) == 16);
    CHILD_CHECK(base[4 + 3] == 0xE8 || base[3 + 3] == 0xE8);
    CHILD_CHECK(emitCaller(base + size - 64)(10) == 34);
    // A second request keeps the first region.
    CHILD_CHECK(qnvu::allocateCodeCache(size + (4 << 20), &error));
    CHILD_CHECK(qnvu::codeCacheBase() == base && qnvu::codeCacheSize() == size);
    // The offset plan, the upper bound included.
    CHILD_CHECK(QnvuSysMemory::GetCodePtr(0x7000000) == base);
    CHILD_CHECK(QnvuSysMemory::GetCodePtr(0xB000000) == base + 0x4000000);
    CHILD_CHECK(QnvuSysMemory::GetCodePtr(0xF000000) == base + 0x8000000);
    // Outside the plan: the assertion, and no pointer when it returns.
    orvex_assert_detail::setBoxForTest([](const char* text) {
        ++boxes;
        lastBox = text;
        return orvex_assert_detail::Choice::Ignore;
    });
    CHILD_CHECK(QnvuSysMemory::GetCodePtr(0x6FFFFFF) == nullptr);
    CHILD_CHECK(boxes == 1);
    CHILD_CHECK(lastBox.find("qnvu only provides microVU0/microVU1 code memory") !=
                std::string::npos);
    CHILD_CHECK(lastBox.find("QnvuSysMemory::GetCodePtr") != std::string::npos);
    CHILD_CHECK(QnvuSysMemory::GetCodePtr(0xF000001) == nullptr);
    CHILD_CHECK(QnvuSysMemory::GetCodePtr(0) == nullptr);
    CHILD_CHECK(boxes == 3);
    return 0;
}

TEST(CodeCache, SixtyEightMiB) {
    EXPECT_EQ(inChild([] { return cacheOfSize(std::size_t{4} << 20); }), 0);
}
TEST(CodeCache, OneHundredTwentyEightMiB) {
    EXPECT_EQ(inChild([] { return cacheOfSize(std::size_t{64} << 20); }), 0);
}
TEST(CodeCache, ThreeHundredTwentyMiB) {
    EXPECT_EQ(inChild([] { return cacheOfSize(std::size_t{256} << 20); }), 0);
}

TEST(CodeCache, FailureGivesTheErrorTextAndCanBeRetried) {
    EXPECT_EQ(inChild([] {
                  std::string error;
                  // More than rel32 can cover: no step of the search fits.
                  CHILD_CHECK(!qnvu::allocateCodeCache(std::size_t{3} << 30, &error));
                  CHILD_CHECK(error == "mmap of the microVU code cache failed (error 22)");
                  CHILD_CHECK(qnvu::codeCacheBase() == nullptr);
                  CHILD_CHECK(!qnvu::allocateCodeCache(std::size_t{3} << 30, nullptr));
                  CHILD_CHECK(qnvu::allocateCodeCache(std::size_t{68} << 20, &error));
                  return 0;
              }),
              0);
}

TEST(CodeCache, QnvuInitSetsTheVectorLevelAndAllocatesSixtyFourMiBMoreThanTheVu1Part) {
    struct Case {
        std::int32_t mib;
        std::size_t vu1;
    };
    for (const Case c : {Case{0, 64}, Case{1, 4}, Case{1000, 256}, Case{16, 16}}) {
        EXPECT_EQ(inChild([c] {
                      QnvuConfig config;
                      config.vu1CacheMiB = c.mib;
                      std::string error;
                      x86Emitter::avxEnabled = __builtin_cpu_supports("avx") == 0;
                      CHILD_CHECK(qnvuInit(config, &error));
                      CHILD_CHECK(qnvu::codeCacheSize() == ((64 + c.vu1) << 20));
                      // The SIMD forms follow the host's vector level.
                      CHILD_CHECK(x86Emitter::avxEnabled == (__builtin_cpu_supports("avx") != 0));
                      return 0;
                  }),
                  0)
            << c.mib;
    }
}

} // namespace
