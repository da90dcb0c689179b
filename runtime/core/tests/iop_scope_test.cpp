#include "runtime/core/iop_standin.h"

#include <gtest/gtest.h>

namespace {

using veskar2::PS2IopHostAdapter;

TEST(IopGuestScope, NestedScopesRestoreTheOuterBinding) {
    PS2IopHostAdapter adapter(nullptr);
    R5900Context outer, inner;
    uint8_t rdramA = 0, rdramB = 0;
    {
        PS2IopHostAdapter::GuestScope a(adapter, &outer, &rdramA);
        EXPECT_EQ(adapter.guestContext(), &outer);
        const uint32_t outerToken = adapter.callToken();
        EXPECT_NE(outerToken, 0u);
        {
            PS2IopHostAdapter::GuestScope b(adapter, &inner, &rdramB);
            EXPECT_EQ(adapter.guestContext(), &inner);
            EXPECT_EQ(adapter.guestRdram(), &rdramB);
            EXPECT_NE(adapter.callToken(), outerToken);
            {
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
    EXPECT_EQ(adapter.callToken(), 0u);
}

TEST(IopGuestScope, TokenSkipsZeroWhenTheCounterWraps) {
    PS2IopHostAdapter adapter(nullptr);
    adapter.setTokenCounterForTest(0xFFFFFFFEu);
    {
        PS2IopHostAdapter::GuestScope a(adapter, nullptr, nullptr);
        EXPECT_EQ(a.token(), 0xFFFFFFFFu);
    }
    PS2IopHostAdapter::GuestScope b(adapter, nullptr, nullptr);
    EXPECT_EQ(b.token(), 1u);
}

TEST(IopStandIn, RefusesWorkButChecksRanges) {
    PS2IopHostAdapter adapter(nullptr);
    veskar2::IopSystem iop(adapter);
    uint8_t buffer[4] = {};
    EXPECT_EQ(iop.allocate(16, 16, 0), 0u);
    EXPECT_FALSE(iop.readMemory(0x10000, buffer, 4));
    EXPECT_FALSE(iop.writeMemory(0x10000, buffer, 4));
    EXPECT_FALSE(iop.loadModule("rom0:SIO2MAN", nullptr, 0).loaded);
    EXPECT_FALSE(iop.callRpc({}).handled);
    EXPECT_TRUE(iop.isRangeValid(0x1FFFF0, 16));
    EXPECT_FALSE(iop.isRangeValid(0x1FFFF0, 17));
    EXPECT_FALSE(iop.isRangeValid(0xFFFFFFF0u, 0x20));
    EXPECT_EQ(iop.moduleIdAt(0x10000), -1);
}

} // namespace
