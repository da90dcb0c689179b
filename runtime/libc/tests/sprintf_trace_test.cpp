// The sprintf trace, switched on for this whole program before its first
// sprintf (the switch is read once per process).

#include "libc_fixture.h"

#include <cstdlib>

namespace libc_test {
namespace {

const bool traceSwitchedOn = setenv("PLEXO_SPRINTF_LOG", "1", 1) == 0;

class SprintfTrace : public LibcFixture {};

TEST_F(SprintfTrace, ShowsTheFullLengthAndTheCutOutput) {
    ASSERT_TRUE(traceSwitchedOn);
    putString(0x1000, "%s\\\x01");
    putString(0x1100, std::string(300, 'w'));
    ctx.gpr[PS2_RA].u64[0] = 0x100abc;
    ctx.gpr[PS2_T0].u64[0] = 0x55;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(ps2_stubs::sprintf, {0x2000, 0x1000, 0x1100, 0x9}), 255);
    putString(0x1200, "a\tb");
    EXPECT_EQ(call(ps2_stubs::sprintf, {0x2000, 0x1200}), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[sprintf] ra=0x100abc dest=0x2000 a2=0x1100 a3=0x9 t0=0x55 len=302 TRUNCATED "
                   "fmt=\"%s\\x5C\\x01\" out=\"" +
                       std::string(255, 'w') +
                       "\"\n"
                       "[sprintf] ra=0x100abc dest=0x2000 a2=0x1100 a3=0x9 t0=0x55 len=3 "
                       "fmt=\"a\\x09b\" out=\"a\\x09b\"\n");
}

} // namespace
} // namespace libc_test
