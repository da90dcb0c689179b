// Wrapped GS memory and the alpha range of pixel blocks.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "AssertionsInternal.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSUtil.h"
#include "platform/log.h"
#include "platform/wrapped_memory.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Log texts in arrival order. The failure test clears this before each case, so a comparison with
// the expected list also catches a line too many.
std::vector<std::string> g_lines;
// Sink for logSetSink. The view is copied into a string because the text has to outlive the call.
// Both integers are ignored, so the tests compare text alone.
void captureLine(int, int, std::string_view text) {
    g_lines.emplace_back(text);
}

int g_boxes = 0;
// Stands in for the assertion box. It counts the call and answers Ignore, so the code under test
// runs on and the test can check afterwards how many assertions were raised.
orvex_assert_detail::Choice ignoreBox(const char*) {
    ++g_boxes;
    return orvex_assert_detail::Choice::Ignore;
}

} // namespace

TEST(OrvexGsWrappedMemory, EveryViewShowsTheSameBytes) {
    for (std::size_t repeats : {1u, 2u, 3u}) {
        auto* base =
            static_cast<std::uint8_t*>(OrvexGs::GSAllocateWrappedMemory(4 * kMiB, repeats));
        ASSERT_NE(base, nullptr) << repeats;
        base[123] = 0x5A;
        // Each view starts a whole 4 MiB after the one before, so the byte at 123 is looked for at
        // r * 4 MiB + 123.
        for (std::size_t r = 0; r < repeats; ++r) {
            EXPECT_EQ(base[r * 4 * kMiB + 123], 0x5A) << "view " << r;
        }
        if (repeats > 1) {
            base[4 * kMiB + 7] = 0xA5;
            EXPECT_EQ(base[7], 0xA5) << "a write through the second view shows in the first";
            // A copy across the end of the first view continues at its start.
            const char text[] = "wraps around";
            // The text is 13 bytes with its terminator. Four of them, "wrap", fill the end of the
            // first view, and the other nine go through the second view and so land at offset 0.
            std::memcpy(base + 4 * kMiB - 4, text, sizeof(text));
            EXPECT_EQ(std::memcmp(base, text + 4, sizeof(text) - 4), 0);
            EXPECT_EQ(std::memcmp(base + 4 * kMiB - 4, text, 4), 0);
        }
        // The free gets the same size and repeat count as the allocation, which together give the
        // length of the whole range.
        OrvexGs::GSFreeWrappedMemory(base, 4 * kMiB, repeats);
    }
}

TEST(OrvexGsWrappedMemory, FailuresAreLoggedAndReleaseEverything) {
    logSetSink(4, captureLine);
    struct Case {
        // The step that is made to fail. repeat says which view fails and matters for MapRepeat:
        // with two views, repeat 1 is the second, so one view is already mapped when the failure
        // comes.
        veskar2::WrappedMemoryStep step;
        std::size_t repeat;
        // The whole expected log of the failed call. A failed repeat gives two lines, its own and
        // then the one about the reserved range.
        std::vector<std::string> lines;
    } cases[] = {
        {veskar2::WrappedMemoryStep::CreateMapping,
         0,
         {"Failed to create file mapping of size 4194304. WIN API ERROR:12"}},
        {veskar2::WrappedMemoryStep::Reserve,
         0,
         {"Failed to reserve VA space of size 4194304. WIN API ERROR:12"}},
        {veskar2::WrappedMemoryStep::MapRepeat,
         1,
         {"Failed to map repeat 1 of size 4194304.",
          "Failed to reserve VA space of size 4194304. WIN API ERROR:12"}},
    };
    for (const Case& c : cases) {
        g_lines.clear();
        // Arms one failure. The allocation right after it uses it up, which is why the second
        // allocation below can succeed.
        veskar2::failNextWrappedMappingForTest(c.step, c.repeat);
        EXPECT_EQ(OrvexGs::GSAllocateWrappedMemory(4 * kMiB, 2), nullptr);
        EXPECT_EQ(g_lines, c.lines);
        // Nothing is left behind: the next allocation works.
        void* base = OrvexGs::GSAllocateWrappedMemory(4 * kMiB, 2);
        ASSERT_NE(base, nullptr);
        OrvexGs::GSFreeWrappedMemory(base, 4 * kMiB, 2);
    }
    logSetSink(0, nullptr);
}

// A new GS state can be built before the old one is freed: each range is
// its own memory, and each GSLocalMemory its own 4 MiB.
TEST(OrvexGsWrappedMemory, TwoRangesLiveAtOnceAndStaySeparate) {
    // Without this replacement the deliberate second free at the end could not be counted and
    // passed over.
    orvex_assert_detail::setBoxForTest(ignoreBox);
    g_boxes = 0;
    auto* base = static_cast<std::uint8_t*>(OrvexGs::GSAllocateWrappedMemory(4 * kMiB, 2));
    ASSERT_NE(base, nullptr);
    auto* second = static_cast<std::uint8_t*>(OrvexGs::GSAllocateWrappedMemory(4 * kMiB, 2));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_boxes, 0) << "a second range is no assertion";
    EXPECT_NE(base, second);
    base[5] = 0x11;
    second[5] = 0x22;
    // Read through the second view, so this shows both that each range wraps onto itself and that
    // the two do not share memory.
    EXPECT_EQ(base[4 * kMiB + 5], 0x11);
    EXPECT_EQ(second[4 * kMiB + 5], 0x22);
    OrvexGs::GSFreeWrappedMemory(second, 4 * kMiB, 2);
    EXPECT_EQ(base[5], 0x11) << "freeing one range leaves the other";
    OrvexGs::GSFreeWrappedMemory(base, 4 * kMiB, 2);
    // base was freed on the line before, and no range is left. This second free is the one that
    // has to raise the assertion.
    OrvexGs::GSFreeWrappedMemory(base, 4 * kMiB, 2);
    EXPECT_EQ(g_boxes, 1) << "freeing without a range is an assertion";
    orvex_assert_detail::setBoxForTest(nullptr);
    {
        // Both objects live in this block, so their memory is given back before another
        // GSLocalMemory is built below.
        OrvexGs::GSLocalMemory a;
        OrvexGs::GSLocalMemory b;
        a.data()[100] = 1;
        b.data()[100] = 2;
        EXPECT_EQ(a.data()[100], 1);
        EXPECT_EQ(b.data()[100], 2);
    }
    OrvexGs::GSLocalMemory after;
    EXPECT_NE(after.data(), nullptr);
}

namespace {

// Reference for GSComputeAlphaMinMax. It compares whole 32-bit pixels: alpha is the top byte, so
// the smallest word also holds the smallest alpha, whatever its colour bits. With no pixels the
// start values remain and give 255 and 0. The pitch is in bytes.
void scalarAlphaMinMax(std::uint8_t out[2], const std::uint8_t* pixels, int width, int rows,
                       std::ptrdiff_t pitch) {
    std::uint32_t lo = 0xFFFFFFFFu;
    std::uint32_t hi = 0;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t p;
            // memcpy reads the pixel without asking for any alignment of the byte pointer.
            std::memcpy(&p, pixels + y * pitch + x * 4, 4);
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
    }
    out[0] = static_cast<std::uint8_t>(lo >> 24);
    out[1] = static_cast<std::uint8_t>(hi >> 24);
}

// A row that ends right at a page nothing may read.
struct GuardedRow {
    std::uint8_t* page = nullptr;
    std::size_t pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    GuardedRow() {
        page = static_cast<std::uint8_t*>(mmap(nullptr, pageSize * 2, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Any access to the second page now faults, so a read even one byte past the row ends the
        // test run.
        mprotect(page + pageSize, pageSize, PROT_NONE);
    }
    ~GuardedRow() { munmap(page, pageSize * 2); }
    // Width 4 gives the last 16 bytes of the readable page. Width 0 gives the first byte of the
    // guard page, where any read at all faults.
    std::uint8_t* rowEndingAtGuard(int width) { return page + pageSize - width * 4; }
};

} // namespace

TEST(OrvexGsAlphaMinMax, MatchesAScalarModelAndReadsNothingPastTheWidth) {
    std::uint8_t out[2];
    // The minimum sits in the fifth pixel and has full colour bits, so it is missed if the last
    // pixel is skipped and misjudged if colour outweighs alpha.
    const std::uint32_t five[] = {0x10000000, 0x80000000, 0x20000000, 0x40000000, 0x05FFFFFF};
    OrvexGs::GSComputeAlphaMinMax(out, five, 5, 1, sizeof(five));
    EXPECT_EQ(out[0], 0x05);
    EXPECT_EQ(out[1], 0x80);
    // With zero rows the result is the empty range, a minimum above the maximum.
    OrvexGs::GSComputeAlphaMinMax(out, five, 5, 0, sizeof(five));
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 0);

    GuardedRow guard;
    // The fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int width = 0; width <= 9; ++width) {
        for (int trial = 0; trial < 50; ++trial) {
            std::uint8_t* row = guard.rowEndingAtGuard(width);
            for (int i = 0; i < width * 4; ++i) {
                row[i] = static_cast<std::uint8_t>(rng());
            }
            std::uint8_t want[2];
            scalarAlphaMinMax(want, row, width, 1, 0);
            // A pitch of 0 is enough here, as a single row never steps to a next one.
            OrvexGs::GSComputeAlphaMinMax(out, row, width, 1, 0);
            ASSERT_EQ(out[0], want[0]) << "width " << width;
            ASSERT_EQ(out[1], want[1]) << "width " << width;
        }
    }
    // Several rows with a pitch wider than the rows.
    std::vector<std::uint8_t> block(7 * 64);
    for (auto& b : block) {
        b = static_cast<std::uint8_t>(rng());
    }
    std::uint8_t want[2];
    // Nine pixels take 36 of the 64 bytes in a row. The other 28 hold random bytes too, so reading
    // them as pixels would be likely to change the result.
    scalarAlphaMinMax(want, block.data(), 9, 7, 64);
    OrvexGs::GSComputeAlphaMinMax(out, block.data(), 9, 7, 64);
    EXPECT_EQ(out[0], want[0]);
    EXPECT_EQ(out[1], want[1]);
}
