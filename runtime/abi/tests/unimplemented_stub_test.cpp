/*
 * Checks what a guest call to an unimplemented stub does: the first eight calls per name print a
 * warning and throw, the ninth prints a suppression notice, and later ones are silent. From the
 * ninth call on, the caller gets -1 in v0 and goes on running. callOnce makes one call and returns
 * its stderr text, and the tests build up the count by calling it repeatedly.
 */
#include "abi/unimplemented_stub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using testing::HasSubstr;

// Each test uses names of its own: the call counts are process-wide.
std::string callOnce(const char* name, R5900Context& ctx, bool& threw) {
    testing::internal::CaptureStderr();
    // Reset on every call, so the flag tells about this call and not an earlier one.
    threw = false;
    try {
        veskar2::reportUnimplementedStub(name, nullptr, &ctx, nullptr);
    } catch (const std::runtime_error& e) {
        threw = true;
        // A null name must be replaced before it is put into the message; it is reported as
        // "unknown".
        EXPECT_EQ(std::string(e.what()),
                  std::string("Unimplemented PS2 stub called: ") + (name ? name : "unknown"));
    }
    return testing::internal::GetCapturedStderr();
}

TEST(UnimplementedStub, EightWarningsThenSuppressedThenSilent) {
    R5900Context ctx;
    ctx.pc = 0x1A2B3C;
    // The upper half is set on purpose: the warning prints only the low 32 bits, 0x100008.
    ctx.gpr[PS2_RA].u64[0] = 0xFFFFFFFF00100008ull;
    ctx.gpr[PS2_V0].u32[0] = 0x51;
    ctx.gpr[PS2_A0].u32[0] = 0;
    ctx.gpr[PS2_A1].u32[0] = 0x10;
    ctx.gpr[PS2_A2].u32[0] = 0xDEADBEEF;
    ctx.gpr[PS2_A3].u32[0] = 0x7;

    // The same context is used each time, so the text must stay identical and no call may be
    // skipped or shortened before the limit.
    for (int call = 1; call <= 8; ++call) {
        bool threw = false;
        const std::string err = callOnce("vxTestRoutineA", ctx, threw);
        EXPECT_TRUE(threw) << "call " << call;
        EXPECT_EQ(err, "Warning: Unimplemented PS2 stub called. name=vxTestRoutineA PC=0x1a2b3c, "
                       "RA=0x100008, Stub# guess (from $v0)=0x51\n"
                       "  Args: $a0=0x0, $a1=0x10, $a2=0xdeadbeef, $a3=0x7\n")
            << "call " << call;
    }

    // The upper half of v0 is made non-zero so that the check below can show it being cleared.
    ctx.gpr[PS2_V0].u64[1] = 0x99;
    bool threw = false;
    std::string err = callOnce("vxTestRoutineA", ctx, threw);
    EXPECT_FALSE(threw);
    EXPECT_EQ(err, "Warning: Further calls to PS2 stub 'vxTestRoutineA' are suppressed after 8 "
                   "warnings\n");
    // The low 64 bits become all ones, which is -1 to the guest, and the upper 64 bits become
    // zero.
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], ~0ull);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);

    // Clears the earlier result, so that finding -1 again proves that a silent call still sets it.
    ctx.gpr[PS2_V0].u64[0] = 0;
    err = callOnce("vxTestRoutineA", ctx, threw);
    EXPECT_FALSE(threw);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], ~0ull);
}

// The count belongs to the name, so one stub that is called often does not hide the first warnings
// of another.
TEST(UnimplementedStub, NamesCountApartAndNullIsUnknown) {
    R5900Context ctx;
    bool threw = false;
    for (int call = 0; call < 8; ++call)
        callOnce("vxTestRoutineB", ctx, threw);
    // B is exhausted; C still has all of its warnings.
    callOnce("vxTestRoutineB", ctx, threw);
    // Eight calls in the loop and one more make the ninth, which no longer throws.
    EXPECT_FALSE(threw);
    const std::string err = callOnce("vxTestRoutineC", ctx, threw);
    EXPECT_TRUE(threw);
    // The trailing space ensures that the name ends there and nothing is appended to it.
    EXPECT_THAT(err, HasSubstr("name=vxTestRoutineC "));

    const std::string unknown = callOnce(nullptr, ctx, threw);
    EXPECT_TRUE(threw);
    EXPECT_THAT(unknown, HasSubstr("name=unknown "));
}

} // namespace
