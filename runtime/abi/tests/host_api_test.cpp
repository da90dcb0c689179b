/*
 * Checks the host API descriptor from its raw words down to the routines behind it. Table entries
 * are really called, with null memory and a null runtime, and are recognized by the text of the
 * error they throw. The service pointers are only compared with the functions they should name. An
 * entry that gets a real implementation needs no change here, because the "not built yet" check
 * applies only while that text is thrown.
 */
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
    // Reads the descriptor as raw bytes, so the order and width of its leading fields are checked
    // along with their values.
    std::memcpy(words, &hostApi, sizeof words);
    EXPECT_EQ(words[0], 176u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 1648u);
    EXPECT_EQ(words[3], 0xC06E2A72u);
    EXPECT_EQ(words[4], 121u);
    EXPECT_EQ(words[5], 554u);

    const void* tables[2];
    // The two table pointers lie at byte 160; at eight bytes each they end at 176, the value of
    // the first word.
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
    // Only errors derived from std::exception become text; anything else passes through and fails
    // the test. An error with an empty message looks the same as a normal return.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(HostApi, EveryTableEntryServesItsOwnRoutine) {
    // One context serves all the calls, so a handler may find register values left by an earlier
    // one.
    R5900Context ctx;
    // Unimplemented entries write a report for each call. Capturing keeps these out of the test
    // log and lets the end of the test look for two of them.
    testing::internal::CaptureStderr();
    // An entry whose routine has landed no longer says "not built yet"; one
    // that still does must name its own routine.
    const std::string pending = " is not built yet";
    for (size_t i = 0; i < veskar2::syscallHandlerCount; ++i) {
        const std::string name(veskar2::syscallHandlerNames[i]);
        const std::string thrown =
            thrownBy([&] { hostApi.syscallTable[i](nullptr, &ctx, nullptr); });
        // Tests whether the text ends in the pending phrase. The length comes first because the
        // unsigned subtraction would wrap for a shorter text, such as the empty one of a call that
        // returned.
        if (thrown.size() >= pending.size() &&
            thrown.compare(thrown.size() - pending.size(), pending.size(), pending) == 0) {
            EXPECT_EQ(thrown, "system-call handler " + name + pending) << "table A " << i;
        }
    }
    for (size_t i = 0; i < veskar2::stubHandlerCount; ++i) {
        const std::string name(veskar2::stubHandlerNames[i]);
        const std::string thrown = thrownBy([&] { hostApi.stubTable[i](nullptr, &ctx, nullptr); });
        // These entries throw only while their routine is within the warning limit. The counts
        // last for the whole process, so calls made by earlier tests or repeated runs use up the
        // same allowance.
        if (veskar2::stubIsUnimplemented[i]) {
            EXPECT_EQ(thrown, "Unimplemented PS2 stub called: " + name) << "table B " << i;
        } else if (thrown.size() >= pending.size() &&
                   thrown.compare(thrown.size() - pending.size(), pending.size(), pending) == 0) {
            EXPECT_EQ(thrown, "SDK handler " + name + pending) << "table B " << i;
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("name=sceCdRI PC="), std::string::npos);
    EXPECT_NE(err.find("name=sceTtyWrite PC="), std::string::npos);
}

TEST(HostApi, ServicesAreTheRuntimeServices) {
    // Casting to plain pointers lets functions of different signatures share one array. The index
    // in a failure message is the position in this list.
    const std::pair<const void*, const void*> services[] = {
        {reinterpret_cast<const void*>(hostApi.branch),
         reinterpret_cast<const void*>(&ps2_services::branch)},
        {reinterpret_cast<const void*>(hostApi.loopTick),
         reinterpret_cast<const void*>(&ps2_services::loopTick)},
        {reinterpret_cast<const void*>(hostApi.read8),
         reinterpret_cast<const void*>(&ps2_services::read8)},
        {reinterpret_cast<const void*>(hostApi.read16),
         reinterpret_cast<const void*>(&ps2_services::read16)},
        {reinterpret_cast<const void*>(hostApi.read32),
         reinterpret_cast<const void*>(&ps2_services::read32)},
        {reinterpret_cast<const void*>(hostApi.read64),
         reinterpret_cast<const void*>(&ps2_services::read64)},
        {reinterpret_cast<const void*>(hostApi.read128),
         reinterpret_cast<const void*>(&ps2_services::read128)},
        {reinterpret_cast<const void*>(hostApi.write8),
         reinterpret_cast<const void*>(&ps2_services::write8)},
        {reinterpret_cast<const void*>(hostApi.write16),
         reinterpret_cast<const void*>(&ps2_services::write16)},
        {reinterpret_cast<const void*>(hostApi.write32),
         reinterpret_cast<const void*>(&ps2_services::write32)},
        {reinterpret_cast<const void*>(hostApi.write64),
         reinterpret_cast<const void*>(&ps2_services::write64)},
        {reinterpret_cast<const void*>(hostApi.write128),
         reinterpret_cast<const void*>(&ps2_services::write128)},
        {reinterpret_cast<const void*>(hostApi.syscall),
         reinterpret_cast<const void*>(&ps2_services::syscall)},
        {reinterpret_cast<const void*>(hostApi.breakpoint),
         reinterpret_cast<const void*>(&ps2_services::breakpoint)},
        {reinterpret_cast<const void*>(hostApi.raiseException),
         reinterpret_cast<const void*>(&ps2_services::raiseException)},
        {reinterpret_cast<const void*>(hostApi.vu0Call),
         reinterpret_cast<const void*>(&ps2_services::vu0Call)},
    };
    for (size_t i = 0; i < std::size(services); ++i)
        EXPECT_EQ(services[i].first, services[i].second) << "service " << i;
    // Both sides have the same function type here, so no cast is needed.
    EXPECT_EQ(hostApi.unimplementedStub, &veskar2::reportUnimplementedStub);
}

} // namespace
