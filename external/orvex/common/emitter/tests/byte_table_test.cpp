// Every encoding rule of the emitter against the bytes the processor
// manuals give for it: one table of (emission, expected bytes).

#include "byte_table.h"
#include "emit_buffer.h"

#include "../../AssertionsInternal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace x86Emitter;
using namespace emittest;

namespace {

std::uint8_t* const buf = byteTableBuffer();

TEST(EmitterBytes, EveryFormMatchesItsBytes) {
    int failures = 0;
    for (const ByteCase& c : byteTable()) {
        std::memset(buf, 0xCC, kByteTableBufferSize);
        EmitScope scope(buf, c.avx, c.rbxBase ? at(c.rbxBase) : nullptr);
        c.emit();
        const Bytes got = scope.bytes();
        if (got != c.expected) {
            ++failures;
            ADD_FAILURE() << c.name << (c.avx ? " (avx)" : "") << "\n  got      " << toHex(got)
                          << "\n  expected " << toHex(c.expected);
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(EmitterBytes, SaveRbpFrameWithoutAvx) {
    EmitScope scope(buf);
    {
        StackFrameScope frame(false, true, 0);
        EXPECT_EQ(frame.pad(), 8);
        EXPECT_EQ(toHex(scope.bytes()), toHex(framePrologueSse()));
        SetCursor(buf + 1024);
    }
    EXPECT_EQ(toHex(Bytes(buf + 1024, GetCursor())), toHex(frameEpilogueSse()));
}

TEST(EmitterBytes, AvxFrameStoresAndFramePointerForm) {
    {
        EmitScope scope(buf, true);
        StackFrameScope frame(false, true, 0);
        const Bytes b = scope.bytes();
        // After the eight pushes, ADD RSP,-8 and SUB RSP,160 come the stores.
        EXPECT_EQ(toHex(Bytes(b.begin() + 23, b.begin() + 28)), "C5 F8 29 34 24");
        EXPECT_EQ(toHex(Bytes(b.begin() + 34, b.begin() + 40)), "C5 78 29 44 24 20");
    }
    {
        EmitScope scope(buf);
        {
            StackFrameScope frame(true, false, 0);
            const Bytes b = scope.bytes();
            EXPECT_EQ(toHex(Bytes(b.begin(), b.begin() + 4)), "55 48 89 E5");
            EXPECT_EQ(frame.pad(), 8);
            SetCursor(buf + 1024);
        }
        EXPECT_EQ(GetCursor()[-1], 0xC9);
    }
    {
        // No saved RBP, extra offset 8: 8 + 8 + 56 = 72, pad 8; extra 0 gives pad 0.
        EmitScope scope(buf);
        StackFrameScope frame(false, false, 0);
        EXPECT_EQ(frame.pad(), 0);
        EXPECT_EQ(toHex(Bytes(buf + 11, buf + 15)), "48 83 C4 00");
    }
    {
        EmitScope scope(buf, false, buf + 0x2000);
        StackFrameScope frame(false, true, 0);
        const Bytes b = scope.bytes();
        const Bytes tail(b.end() - 7, b.end());
        EXPECT_EQ(toHex(tail),
                  toHex(hex("48 8D 1D") + le32(0x2000 - static_cast<std::int64_t>(b.size()))));
    }
}

TEST(EmitterAddress, ReduceAddressForms) {
    struct R {
        const char* name;
        AddressExpr e;
        int base, index, scale;
        std::int64_t disp;
    };
    const R cases[] = {
        {"rax*3", rax * 3, 0, 0, 1, 0},
        {"rax", AddressExpr(rax), -1, 0, 0, 0},
        {"rsp+8", rsp + 8, 4, 4, 0, 8},
        {"rax+rcx", rax + rcx, 0, 1, 0, 0},
        {"rcx*8", rcx * 8, -1, 1, 3, 0},
        {"rdx*2", rdx * 2, -1, 2, 1, 0},
        {"rax*5", rax * 5, 0, 0, 2, 0},
        {"rax*9", rax * 9, 0, 0, 3, 0},
        {"disp", AddressExpr(std::int64_t{0x1234}), -1, -1, 0, 0x1234},
        {"rcx+rcx", AddressExpr(rcx, 4) + rcx, -1, 1, 1, 4},
    };
    for (const R& c : cases) {
        const MemOperand m = ReduceAddress(c.e);
        EXPECT_EQ(m.width, 0) << c.name;
        EXPECT_EQ(m.base.id, c.base) << c.name;
        EXPECT_EQ(m.index.id, c.index) << c.name;
        EXPECT_EQ(m.scale, c.scale) << c.name;
        EXPECT_EQ(m.displacement, c.disp) << c.name;
    }
}

std::string boxText;

TEST(EmitterSimd, DestinationEqualToSecondSourceIsRefused) {
    orvex_assert_detail::setBoxForTest([](const char* text) {
        boxText = text;
        return orvex_assert_detail::Choice::Ignore;
    });
    ClearRejectedSimdCount();
    EmitScope scope(buf);
    EXPECT_FALSE(Simd(ops::SUBPS, xmm1, xmm2, xmm1));
    EXPECT_FALSE(SimdImm(ops::SHUFPS, xmm1, xmm2, xmm1, 0x44));
    EXPECT_EQ(GetCursor(), buf) << "a refused request writes nothing, not even its immediate";
    EXPECT_EQ(RejectedSimdCount(), 2u);
    EXPECT_NE(boxText.find("SSE4 auto mov would destroy the second source!"), std::string::npos);
    EXPECT_NE(boxText.find("x86Emitter::EmitSIMDImpl"), std::string::npos);
    // The VEX form needs no copy and no check.
    avxEnabled = true;
    EXPECT_TRUE(Simd(ops::SUBPS, xmm1, xmm2, xmm1));
    EXPECT_EQ(toHex(scope.bytes()), "C5 E8 5C C9");
    EXPECT_EQ(RejectedSimdCount(), 2u);
    ClearRejectedSimdCount();
    orvex_assert_detail::setBoxForTest(nullptr);
}

TEST(EmitterCore, WritersReturnTheirAddress) {
    EmitScope scope(buf);
    EXPECT_EQ(Write8(1), buf);
    EXPECT_EQ(Write16(0x0302), buf + 1);
    EXPECT_EQ(Write32(0x07060504), buf + 3);
    EXPECT_EQ(Write64(0x0F0E0D0C0B0A0908ull), buf + 7);
    AdvanceCursor(2);
    EXPECT_EQ(GetCursor(), buf + 17);
    EXPECT_EQ(toHex(Bytes(buf, buf + 15)), "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(InvertCondition(condE), condNE);
    EXPECT_EQ(InvertCondition(condLE), condG);
    EXPECT_EQ(InvertCondition(condAlways), condAlways);
}

} // namespace
