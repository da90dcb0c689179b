#include "abi/host_api.h"

#include "abi/unimplemented_stub.h"
#include "abi_names/abi_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using veskar2::hostApi;

TEST(HostApi, DescriptorWords) {
    uint32_t words[6];
    std::memcpy(words, &hostApi, sizeof words);
    EXPECT_EQ(words[0], 176u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 1648u);
    EXPECT_EQ(words[3], 0xC06E2A72u);
    EXPECT_EQ(words[4], 121u);
    EXPECT_EQ(words[5], 554u);

    const void* tables[2];
    std::memcpy(tables, reinterpret_cast<const uint8_t*>(&hostApi) + 160, sizeof tables);
    EXPECT_EQ(tables[0], veskar2::syscallHandlerTable);
    EXPECT_EQ(tables[1], veskar2::stubHandlerTable);
    for (size_t i = 0; i < veskar2::syscallHandlerCount; ++i)
        EXPECT_NE(hostApi.syscallTable[i], nullptr) << i;
    for (size_t i = 0; i < veskar2::stubHandlerCount; ++i)
        EXPECT_NE(hostApi.stubTable[i], nullptr) << i;
}

// The error text a call throws, or "" when it returns.
std::string thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(HostApi, EveryTableEntryServesItsOwnRoutine) {
    R5900Context ctx;
    testing::internal::CaptureStderr();
    // An entry whose routine has landed no longer says "not built yet"; one
    // that still does must name its own routine.
    const std::string pending = " is not built yet";
    for (size_t i = 0; i < veskar2::syscallHandlerCount; ++i) {
        const std::string name(veskar2::syscallHandlerNames[i]);
        const std::string thrown =
            thrownBy([&] { hostApi.syscallTable[i](nullptr, &ctx, nullptr); });
        if (thrown.size() >= pending.size() &&
            thrown.compare(thrown.size() - pending.size(), pending.size(), pending) == 0) {
            EXPECT_EQ(thrown, "system-call handler " + name + pending) << "table A " << i;
        }
    }
    for (size_t i = 0; i < veskar2::stubHandlerCount; ++i) {
        const std::string name(veskar2::stubHandlerNames[i]);
        const std::string expected = veskar2::stubIsUnimplemented[i]
                                         ? "Unimplemented PS2 stub called: " + name
                                         : "SDK handler " + name + " is not built yet";
        EXPECT_EQ(thrownBy([&] { hostApi.stubTable[i](nullptr, &ctx, nullptr); }), expected)
            << "table B " << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("name=sceCdRI PC="), std::string::npos);
    EXPECT_NE(err.find("name=sceTtyWrite PC="), std::string::npos);
}

TEST(HostApi, ServicesNameThemselvesUntilBuilt) {
    R5900Context ctx;
    uint8_t bytes[16] = {};
    const std::pair<const char*, std::function<void()>> services[] = {
        {"branch", [&] { hostApi.branch(nullptr, nullptr, &ctx, 0, 0, 0, 1, "jal"); }},
        {"loopTick", [&] { hostApi.loopTick(nullptr, 32); }},
        {"read8", [&] { hostApi.read8(nullptr, nullptr, &ctx, 0); }},
        {"read16", [&] { hostApi.read16(nullptr, nullptr, &ctx, 0); }},
        {"read32", [&] { hostApi.read32(nullptr, nullptr, &ctx, 0); }},
        {"read64", [&] { hostApi.read64(nullptr, nullptr, &ctx, 0); }},
        {"read128", [&] { hostApi.read128(nullptr, nullptr, &ctx, 0, bytes); }},
        {"write8", [&] { hostApi.write8(nullptr, nullptr, &ctx, 0, 1); }},
        {"write16", [&] { hostApi.write16(nullptr, nullptr, &ctx, 0, 1); }},
        {"write32", [&] { hostApi.write32(nullptr, nullptr, &ctx, 0, 1); }},
        {"write64", [&] { hostApi.write64(nullptr, nullptr, &ctx, 0, 1); }},
        {"write128", [&] { hostApi.write128(nullptr, nullptr, &ctx, 0, bytes); }},
        {"syscall", [&] { hostApi.syscall(nullptr, nullptr, &ctx, 0); }},
        {"breakpoint", [&] { hostApi.breakpoint(nullptr, nullptr, &ctx); }},
        {"raiseException", [&] { hostApi.raiseException(nullptr, &ctx, 4); }},
        {"vu0Call", [&] { hostApi.vu0Call(nullptr, nullptr, &ctx, 0); }},
    };
    for (const auto& [name, call] : services)
        EXPECT_EQ(thrownBy(call), std::string("host API service ") + name + " is not built yet");
    EXPECT_EQ(hostApi.unimplementedStub, &veskar2::reportUnimplementedStub);
}

} // namespace
