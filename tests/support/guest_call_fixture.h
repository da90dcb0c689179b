#pragma once

// A runtime whose guest memory is exactly the console's: 32 MiB of RDRAM and
// a 16 KiB scratchpad, so that the address sanitizer sees a byte past either
// end. Handlers are called the way translated code calls them.

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace guest_test {

inline constexpr uint32_t rdramEnd = 0x2000000;
inline constexpr uint32_t scratchBase = 0x70000000;
inline constexpr uint32_t scratchEnd = 0x70004000;

using Handler = void (*)(uint8_t*, R5900Context*, PS2Runtime*);

class GuestCallFixture : public testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(rdramEnd));
        rdram = runtime->memory().rdram();
        scratch = runtime->memory().scratchpad();
        ctx = R5900Context{};
        ctx.gpr[PS2_SP].u64[0] = 0x1FFF000;
    }
    void TearDown() override { runtime.reset(); }

    // The handler with a0, a1, ... set; the 64-bit v0 it leaves.
    int64_t call(Handler fn, std::initializer_list<uint32_t> args) {
        int reg = PS2_A0;
        for (uint32_t a : args)
            ctx.gpr[reg++].u64[0] =
                static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)));
        fn(rdram, &ctx, runtime.get());
        return ctx.gpr[PS2_V0].s64[0];
    }

    uint8_t* host(uint32_t address) { return veskar2::ps2AddrToHostPtr(rdram, address); }
    void put(uint32_t address, const void* bytes, size_t n) {
        ASSERT_TRUE(veskar2::writeGuestBytes(rdram, runtime.get(), address, bytes,
                                             static_cast<uint32_t>(n)));
    }
    void putString(uint32_t address, const std::string& s) {
        put(address, s.c_str(), s.size() + 1);
    }
    std::string getString(uint32_t address, uint32_t max = 4096) {
        return veskar2::readGuestString(rdram, runtime.get(), address, max);
    }
    uint32_t word(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, host(address), 4);
        return v;
    }
    void setWord(uint32_t address, uint32_t v) { std::memcpy(host(address), &v, 4); }
    // A word of the caller's stack frame, where arguments past the registers go.
    void stackWord(uint32_t offset, uint32_t v) { setWord(ctx.gpr[PS2_SP].u32[0] + offset, v); }

    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    uint8_t* scratch = nullptr;
    R5900Context ctx;
};

} // namespace guest_test
