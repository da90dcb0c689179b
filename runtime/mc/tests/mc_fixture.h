/*
 * Gives each test its own folder tree and runtime, and wraps the card handlers in small helpers. A
 * helper puts names or data at fixed guest addresses, calls a handler through callB, then collects
 * the outcome through result, which issues the sync call. That sync uses up the pending command,
 * so each command is synced once, and it overwrites the words at kOut. The paths must be set
 * before the first init call, and the runtime must outlive the last one.
 */
#pragma once

// A runtime with guest memory and a temporary card folder, in UTC; handlers
// are called through the stub table as translated code reaches them.

#include "abi/host_api.h"
#include "abi/host_handlers.h"
#include "file_contents.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/mc/libmc.h"
#include "runtime/mc/mc_host_state.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>

namespace mc_test {

namespace fs = std::filesystem;

// Indexes into hostApi.stubTable, which must follow that table's numbering; 288 is not used here.
// They differ from the command numbers that sync reports: open is slot 291 but command 2.
enum : int {
    slotChdir = 279,
    slotClose = 280,
    slotDelete = 281,
    slotEnd = 282,
    slotFlush = 283,
    slotFormat = 284,
    slotGetDir = 285,
    slotGetEntSpace = 286,
    slotGetInfo = 287,
    slotInit = 289,
    slotMkdir = 290,
    slotOpen = 291,
    slotRead = 292,
    slotRename = 293,
    slotSeek = 294,
    slotSetFileInfo = 295,
    slotSync = 296,
    slotUnformat = 297,
    slotWrite = 298,
};

// Bits to be combined with |; modeReadWrite is modeRead and modeWrite together.
enum : uint32_t {
    modeRead = 1,
    modeWrite = 2,
    modeReadWrite = 3,
    modeCreate = 0x200,
    modeTruncate = 0x400,
};

// Guest addresses inside the 0x2000000 bytes that SetUp asks for. kName has 0x400 bytes before
// kName2 begins, and kBuffer has 1 MiB before kOut.
inline constexpr uint32_t kName = 0x100000;
inline constexpr uint32_t kName2 = 0x100400;
inline constexpr uint32_t kBuffer = 0x200000;
inline constexpr uint32_t kOut = 0x300000;

using vxtest::readFile;
using vxtest::writeFile;

class McFixture : public testing::Test {
protected:
    // The expected time bytes of the directory listing test are written in UTC, so the zone is
    // fixed before any test runs.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    void SetUp() override {
        // The process id and the test name keep tests running side by side out of each other's
        // folders.
        base =
            vxtest::scratchBase() / ("vx_mc_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base / "game");
        veskar2::RuntimePaths paths;
        paths.elfPath = base / "game" / "SLUS_297.13";
        paths.elfDirectory = base / "game";
        paths.hostRoot = base / "game";
        paths.cdromRoot = base / "game";
        paths.memoryCardRoot = base / "mc0";
        veskar2::setRuntimePaths(paths);
        card = base / "mc0";

        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        rdram = runtime->memory().rdram();
        EXPECT_EQ(callB(slotInit, {}), 0);
    }
    void TearDown() override {
        // Must come before the runtime is destroyed and the folder removed, as the handler uses
        // both.
        callB(slotInit, {}); // closes what a test left open
        runtime.reset();
        fs::remove_all(base);
    }

    int64_t callB(int slot, std::initializer_list<uint32_t> args) {
        // A fresh context makes every argument that a test leaves out zero.
        ctx = R5900Context{};
        int reg = PS2_A0;
        for (uint32_t a : args)
            ctx.gpr[reg++].s64[0] = static_cast<int32_t>(a);
        veskar2::hostApi.stubTable[slot](rdram, &ctx, runtime.get());
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
        return ctx.gpr[PS2_V0].s64[0];
    }
    // The command's result as sceMcSync hands it over (the command checked).
    int32_t result(int command) {
        // Expects a pending command: a second call for the same one would see -1 from sync instead
        // of 1.
        EXPECT_EQ(callB(slotSync, {0, kOut, kOut + 4}), 1);
        int32_t words[2];
        std::memcpy(words, host(kOut), 8);
        EXPECT_EQ(words[0], command);
        return words[1];
    }
    int32_t open(const std::string& name, uint32_t mode, uint32_t port = 0) {
        putString(kName, name);
        callB(slotOpen, {port, 0, kName, mode});
        return result(2);
    }
    int32_t write(int32_t fd, const std::string& data) {
        // No length check here: data beyond 1 MiB would run into kOut.
        std::memcpy(host(kBuffer), data.data(), data.size());
        callB(slotWrite, {uint32_t(fd), kBuffer, uint32_t(data.size())});
        return result(6);
    }
    int32_t close(int32_t fd) {
        callB(slotClose, {uint32_t(fd)});
        return result(3);
    }
    int32_t flush(int32_t fd) {
        callB(slotFlush, {uint32_t(fd)});
        return result(10);
    }
    // For commands that take only port, slot and name. The slot and the command number must belong
    // together, or result reports a mismatch.
    int32_t simple(int slot, int command, const std::string& name, uint32_t port = 0) {
        putString(kName, name);
        callB(slot, {port, 0, kName});
        return result(command);
    }
    // The names sceMcGetDir lists for a pattern.
    std::vector<std::string> listNames(const std::string& pattern, int32_t* count = nullptr) {
        putString(kName, pattern);
        // Room for 64 records of 64 bytes each. An error is a negative n, which yields an empty
        // list, so a test that must tell an error from no match passes count.
        callB(slotGetDir, {0, 0, kName, 0, 64, kBuffer});
        const int32_t n = result(13);
        if (count)
            *count = n;
        std::vector<std::string> names;
        for (int32_t i = 0; i < n; ++i) {
            veskar2::McDirEntry e;
            std::memcpy(&e, host(kBuffer + 64 * i), 64);
            names.emplace_back(e.name);
        }
        return names;
    }

    uint8_t* host(uint32_t address) { return veskar2::ps2AddrToHostPtr(rdram, address); }
    void putString(uint32_t address, const std::string& s) {
        std::memcpy(host(address), s.c_str(), s.size() + 1);
    }

    fs::path base;
    fs::path card;
    std::unique_ptr<PS2Runtime> runtime;
    // Borrowed from the runtime's memory, so it is dead once TearDown resets the runtime.
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

// The order is whatever the directory iteration gives, so sort before comparing several names. The
// folder must exist, or the iterator throws.
inline std::vector<std::string> stagingFilesIn(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (veskar2::isMcStagingName(e.path()))
            found.push_back(e.path().filename().string());
    return found;
}

} // namespace mc_test
