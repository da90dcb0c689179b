/*
 * Exercises PS2IopHostAdapter without a runtime behind it: guest scopes and their call tokens,
 * address translation, the answers given when there is nothing to ask, log lines and host file
 * handles. Opening a GuestScope binds a context, an RDRAM pointer and a fresh token to the
 * adapter, and its destructor puts the previous three back, so scopes have to nest. The file tests
 * work in a scratch folder and pass data through numbered handles, where 0 means that the open
 * failed.
 */
#include "runtime/core/iop_host_adapter.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using veskar2::PS2IopHostAdapter;

TEST(IopGuestScope, NestedScopesRestoreTheOuterBinding) {
    PS2IopHostAdapter adapter(nullptr);
    R5900Context outer, inner;
    uint8_t rdramA = 0, rdramB = 0;
    {
        PS2IopHostAdapter::GuestScope a(adapter, &outer, &rdramA);
        EXPECT_EQ(adapter.guestContext(), &outer);
        const uint64_t outerToken = adapter.callToken();
        EXPECT_EQ(outerToken, 1u) << "the counter starts at 1";
        {
            PS2IopHostAdapter::GuestScope b(adapter, &inner, &rdramB);
            EXPECT_EQ(adapter.guestContext(), &inner);
            EXPECT_EQ(adapter.guestRdram(), &rdramB);
            EXPECT_NE(adapter.callToken(), outerToken);
            {
                // A null context is a binding of its own and hides inner rather than falling back
                // to it.
                PS2IopHostAdapter::GuestScope c(adapter, nullptr, &rdramA);
                EXPECT_EQ(adapter.guestContext(), nullptr);
            }
            EXPECT_EQ(adapter.guestContext(), &inner);
        }
        EXPECT_EQ(adapter.guestContext(), &outer);
        EXPECT_EQ(adapter.guestRdram(), &rdramA);
        EXPECT_EQ(adapter.callToken(), outerToken);
    }
    EXPECT_EQ(adapter.guestContext(), nullptr);
    // Token 0 means that no scope is open, which is why the counter must not hand it out.
    EXPECT_EQ(adapter.callToken(), 0u);
}

TEST(IopGuestScope, TokensAreSixtyFourBitsAndSkipZero) {
    PS2IopHostAdapter adapter(nullptr);
    // Sets the next token to be handed out, not the last one: scope a gets this very value.
    adapter.setTokenCounterForTest(0xFFFFFFFFu);
    {
        PS2IopHostAdapter::GuestScope a(adapter, nullptr, nullptr);
        EXPECT_EQ(a.token(), 0xFFFFFFFFu);
    }
    {
        PS2IopHostAdapter::GuestScope b(adapter, nullptr, nullptr);
        EXPECT_EQ(b.token(), 0x100000000u) << "no wrap at 32 bits";
    }
    adapter.setTokenCounterForTest(~0ull);
    {
        PS2IopHostAdapter::GuestScope c(adapter, nullptr, nullptr);
        EXPECT_EQ(c.token(), ~0ull);
    }
    // Adding 1 to the 64-bit maximum gives 0, which is skipped, so d gets 1.
    PS2IopHostAdapter::GuestScope d(adapter, nullptr, nullptr);
    EXPECT_EQ(d.token(), 1u);
}

TEST(IopHostAdapter, RdramOffsets) {
    PS2IopHostAdapter adapter(nullptr);
    struct Case {
        uint32_t address;
        bool ok;
        uint32_t offset;
    };
    // Three outcomes: scratchpad addresses fail, also with the top bit set (0xF0003FFF); RDRAM
    // views keep the low 25 bits, so 0x03000010 becomes 0x01000010; 0xC0001000 and 0x70004000
    // succeed with offset 0 although their low bits are not 0.
    const Case cases[] = {{0x70001000, false, 0},        {0xF0003FFF, false, 0},
                          {0x81000000, true, 0x1000000}, {0x00100000, true, 0x100000},
                          {0x03000010, true, 0x1000010}, {0x20000040, true, 0x40},
                          {0xA2000010, true, 0x10},      {0x40000000, true, 0},
                          {0xC0001000, true, 0},         {0x70004000, true, 0}};
    for (const Case& c : cases) {
        // A value no case expects, so a call that leaves offset unwritten is caught, even when it
        // returns false.
        uint32_t offset = 0xAAAA;
        EXPECT_EQ(adapter.eeRdramOffset(c.address, offset), c.ok) << std::hex << c.address;
        EXPECT_EQ(offset, c.offset) << std::hex << c.address;
    }
}

TEST(IopHostAdapter, SmallSlotsWithoutARuntime) {
    PS2IopHostAdapter adapter(nullptr);
    plexo::iop::McHostRequest request;
    request.type = 15;
    EXPECT_EQ(adapter.memoryCardCall(request), -1);
    // Starts nonzero to show that a refused query still clears it; a null pointer is accepted too.
    uint32_t out = 9;
    EXPECT_FALSE(adapter.reservedQuery(1, 2, 3, 4, 5, 6, &out));
    EXPECT_EQ(out, 0u);
    EXPECT_FALSE(adapter.reservedQuery(1, 2, 3, 4, 5, 6, nullptr));
    uint8_t byte = 0;
    EXPECT_FALSE(adapter.readEe(0x100, &byte, 1)) << "no RDRAM at all";
    EXPECT_EQ(adapter.eeScratchBlock(1), 0u);
    EXPECT_FALSE(adapter.sifCommand(1, &byte, 16)) << "no SIF command layer yet";
}

TEST(IopHostAdapter, LogTags) {
    PS2IopHostAdapter adapter(nullptr);
    const std::pair<int, const char*> cases[] = {{1, "[plexoIOP] text\n"},
                                                 {0, "[plexoIOP] text\n"},
                                                 {2, "[plexoIOP:warning] text\n"},
                                                 {3, "[plexoIOP:error] text\n"}};
    for (const auto& [level, line] : cases) {
        testing::internal::CaptureStderr();
        adapter.log(level, "text");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    }
}

class IopHostFiles : public testing::Test {
protected:
    void SetUp() override {
        // Both tests share this name within a process, so TearDown must empty it before the next
        // one starts.
        dir = vxtest::scratchBase() / ("vx_iop_files_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(IopHostFiles, ARandomFileReadInPiecesEqualsItself) {
    const std::string source = (dir / "source.bin").string();
    const std::string copy = (dir / "copy.bin").string();
    // 4099 * 97 = 397603 bytes, an odd size that fits no power-of-two block.
    ASSERT_EQ(std::system(
                  ("dd if=/dev/urandom of='" + source + "' bs=4099 count=97 status=none").c_str()),
              0);
    PS2IopHostAdapter adapter(nullptr);
    const uint64_t handle = adapter.openHostFile(source);
    ASSERT_NE(handle, 0u);
    uint64_t size = 0;
    ASSERT_TRUE(adapter.hostFileSize(handle, size));
    EXPECT_EQ(size, 4099u * 97u);
    // The fixed seed repeats the same piece lengths on each run, though the file's bytes differ.
    std::mt19937 random(7);
    std::vector<uint8_t> whole;
    uint64_t offset = 0;
    while (true) {
        // The 1 + keeps a piece from being empty: a zero-byte read would look like the end of the
        // file and stop the loop early.
        std::vector<uint8_t> piece(1 + random() % 9000);
        uint64_t got = 0;
        ASSERT_TRUE(adapter.readHostFile(handle, offset, piece.data(), piece.size(), got));
        if (got == 0)
            break;
        whole.insert(whole.end(), piece.begin(), piece.begin() + static_cast<long>(got));
        offset += got;
    }
    adapter.closeHostFile(handle);
    {
        // The block closes the stream, and so flushes it, before cmp opens the copy.
        std::ofstream out(copy, std::ios::binary);
        out.write(reinterpret_cast<const char*>(whole.data()), static_cast<long>(whole.size()));
    }
    EXPECT_EQ(std::system(("cmp -s '" + source + "' '" + copy + "'").c_str()), 0);
}

TEST_F(IopHostFiles, HandleEdges) {
    const std::string path = (dir / "small.bin").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "0123456789";
    }
    PS2IopHostAdapter adapter(nullptr);
    EXPECT_EQ(adapter.openHostFile((dir / "missing").string()), 0u);
    EXPECT_EQ(adapter.openHostFile(""), 0u);
    const uint64_t a = adapter.openHostFile(path);
    const uint64_t b = adapter.openHostFile(path);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    char buffer[16] = {};
    // Nonzero so that the check after the failed read proves it was reset.
    uint64_t got = 7;
    EXPECT_FALSE(adapter.readHostFile(a, ~0ull, buffer, 4, got)) << "offset -1";
    EXPECT_EQ(got, 0u);
    // Only bytes 8 and 9 remain of the ten, so a read of 16 succeeds short with 2.
    EXPECT_TRUE(adapter.readHostFile(a, 8, buffer, 16, got));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    // Null is fine for zero bytes and refused for one.
    EXPECT_TRUE(adapter.readHostFile(a, 3, nullptr, 0, got));
    EXPECT_FALSE(adapter.readHostFile(a, 3, nullptr, 1, got));
    adapter.closeHostFile(a);
    uint64_t size = 5;
    EXPECT_FALSE(adapter.hostFileSize(a, size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(adapter.readHostFile(a, 0, buffer, 1, got));
    adapter.closeHostFile(a); // unknown: ignored
    // The second handle on the same file outlives the first one's close.
    EXPECT_TRUE(adapter.hostFileSize(b, size));
    EXPECT_EQ(size, 10u);
    EXPECT_GT(adapter.openHostFile(path), b) << "handles are never reused";
}

} // namespace
