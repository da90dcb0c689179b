/*
 * Gives each test its own host folder and its own runtime. SetUp installs the runtime paths for
 * that folder before it creates the PS2Runtime, and TearDown destroys the runtime before it
 * deletes the folder. A test places strings in guest memory, calls a handler by table slot and
 * checks v0, the guest bytes and the host files. One register context serves all calls of a test,
 * so an argument left out of a call keeps whatever its register last held.
 */
#pragma once

// A runtime with the console's guest memory and three host folders for
// host0:, cdrom0: and mc0:, in UTC. Handlers are called through the handler
// tables, the way translated code reaches them.

#include "abi/host_api.h"
#include "abi/host_handlers.h"
#include "file_contents.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/libc/guest_libc.h"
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

namespace fio_test {

namespace fs = std::filesystem;

inline constexpr uint32_t rdramEnd = 0x2000000;
inline constexpr uint32_t scratchBase = 0x70000000;
inline constexpr uint32_t scratchEnd = 0x70004000;

using vxtest::readFile;
using vxtest::writeFile;

class FioFixture : public testing::Test {
protected:
    // Setting TZ alone may not reach the C library's time conversions; tzset makes it read the
    // variable again.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    void SetUp() override {
        base =
            vxtest::scratchBase() / ("vx_fio_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown can leave a folder with the same process id and test
        // name, so it goes before the new one is built.
        fs::remove_all(base);
        fs::create_directories(base / "host");
        fs::create_directories(base / "cdrom");
        fs::create_directories(base / "mc");
        veskar2::RuntimePaths paths;
        paths.elfPath = base / "SLUS_297.13";
        paths.elfDirectory = base;
        paths.hostRoot = base / "host";
        paths.cdromRoot = base / "cdrom";
        paths.memoryCardRoot = base / "mc";
        paths.discImagePath = base / "disc.iso";
        veskar2::setRuntimePaths(paths);

        runtime = std::make_unique<PS2Runtime>();
        // A failed ASSERT in SetUp also skips the test body, so no test runs with a null rdram.
        ASSERT_TRUE(runtime->memory().initialize(rdramEnd));
        rdram = runtime->memory().rdram();
        ctx = R5900Context{};
        // 4096 bytes below rdramEnd, which leaves mapped memory on both sides of the stack
        // pointer.
        ctx.gpr[PS2_SP].u64[0] = 0x1FFF000;
    }
    void TearDown() override {
        runtime.reset();
        fs::remove_all(base);
    }

    // Slot n of table A (or B) with a0, a1, ... set; the 64-bit v0 it leaves.
    int64_t callA(int slot, std::initializer_list<uint32_t> args) {
        return call(veskar2::hostApi.syscallTable[slot], args);
    }
    int64_t callB(int slot, std::initializer_list<uint32_t> args) {
        return call(veskar2::hostApi.stubTable[slot], args);
    }
    // Arguments fill consecutive registers from a0, sign-extended from 32 bits: 0x80001234 arrives
    // as 0xFFFFFFFF80001234. The upper half of v0 must come back zero; a mismatch fails the test
    // but still returns the low half.
    int64_t call(HostHandler fn, std::initializer_list<uint32_t> args) {
        int reg = PS2_A0;
        for (uint32_t a : args)
            ctx.gpr[reg++].u64[0] =
                static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)));
        fn(rdram, &ctx, runtime.get());
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
        return ctx.gpr[PS2_V0].s64[0];
    }

    uint8_t* host(uint32_t address) { return veskar2::ps2AddrToHostPtr(rdram, address); }
    void putString(uint32_t address, const std::string& s) {
        std::memcpy(host(address), s.c_str(), s.size() + 1);
    }
    std::string bytesAt(uint32_t address, size_t n) {
        return std::string(reinterpret_cast<const char*>(host(address)), n);
    }

    fs::path base;
    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

// Table A slots of the fio calls.
enum : int {
    slotOpen = 81,
    slotClose = 82,
    slotRead = 83,
    slotWrite = 84,
    slotLseek = 85,
    slotMkdir = 86,
    slotChdir = 87,
    slotRmdir = 88,
    slotGetstat = 89,
    slotRemove = 90,
    slotDeci2Call = 115,
};

} // namespace fio_test
