/*
 * Tests the gate that refuses processors below the x86-64-v3 level. The decision is a function of
 * the feature words alone, so it is fed kV3 and copies of it with one bit removed; the remaining
 * tests cover the real machine, the message, the exit code and the environment switch.
 */
#include "veskar2/cpu_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using veskar2::CpuFeatureWords;

// A processor of the x86-64-v3 level, bit by bit.
constexpr CpuFeatureWords kV3{7, 0x38D83201u, 0x7u, 0x128u, 0x21u};

TEST(CpuGate, FeatureMasks) {
    EXPECT_TRUE(veskar2::cpuFeaturesMeetRequirements(kV3));
    CpuFeatureWords all{0x20, 0xFFFFFFFFu, ~0ull, 0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_TRUE(veskar2::cpuFeaturesMeetRequirements(all));

    // Each required bit on its own: without it the gate refuses.
    const int leaf1Bits[] = {0, 9, 12, 13, 19, 20, 22, 23, 27, 28, 29};
    // The list matches the bits set in kV3's 0x38D83201, so a bit added there needs an entry here.
    for (int bit : leaf1Bits) {
        CpuFeatureWords w = kV3;
        w.leaf1Ecx &= ~(1u << bit);
        EXPECT_FALSE(veskar2::cpuFeaturesMeetRequirements(w)) << "leaf 1 ECX bit " << bit;
    }
    for (int bit : {3, 5, 8}) {
        CpuFeatureWords w = kV3;
        w.leaf7Ebx &= ~(1u << bit);
        EXPECT_FALSE(veskar2::cpuFeaturesMeetRequirements(w)) << "leaf 7 EBX bit " << bit;
    }
    for (int bit : {0, 5}) {
        CpuFeatureWords w = kV3;
        w.ext1Ecx &= ~(1u << bit);
        EXPECT_FALSE(veskar2::cpuFeaturesMeetRequirements(w)) << "leaf 0x80000001 ECX bit " << bit;
    }
    for (int bit : {1, 2}) {
        CpuFeatureWords w = kV3;
        // Bits 1 and 2 are the XMM and YMM state: a processor with AVX2 is still refused if the
        // operating system has not enabled them.
        w.xcr0 &= ~(1ull << bit);
        EXPECT_FALSE(veskar2::cpuFeaturesMeetRequirements(w)) << "XCR0 bit " << bit;
    }
    CpuFeatureWords old = kV3;
    old.maxBasicLeaf = 6;
    EXPECT_FALSE(veskar2::cpuFeaturesMeetRequirements(old));
    old.maxBasicLeaf = -1; // compared signed
    EXPECT_FALSE(veskar2::cpuFeaturesMeetRequirements(old));
}

TEST(CpuGate, ThisMachinePasses) {
    // The tests themselves are built for x86-64-v3.
    EXPECT_TRUE(veskar2::cpuMeetsRequirements());
}

TEST(CpuGate, Message) {
    EXPECT_STREQ(
        veskar2::cpuTooOldMessage(),
        "This PC's processor is too old for Veskar II PC.\n\nIt needs AVX2 (Intel Core "
        "4th generation \"Haswell\", 2013, or AMD \"Excavator\" / Ryzen, 2015, or newer).");
}

TEST(CpuGate, FailureEndsWith26AndTheMessage) {
    ::setenv("VX_NO_MESSAGE_BOX", "", 1); // empty still means no box
    // The call runs in a child process, so its exit does not end the tests; the pattern is matched
    // against the child's stderr.
    EXPECT_EXIT(veskar2::failProcessorGate(), ::testing::ExitedWithCode(26),
                "^\\[veskar2\\] This PC's processor is too old for Veskar II PC\\.");
}

TEST(CpuGate, CheckHonoursTheTestSwitch) {
    ::setenv("VX_NO_MESSAGE_BOX", "1", 1);
    ::unsetenv("VX_CPU_CHECK_TEST");
    EXPECT_TRUE(veskar2::checkCpuAvx2());
    ::setenv("VX_CPU_CHECK_TEST", "FAIL", 1);
    // Wrong case or a trailing space must leave the real result in place, so this needs a machine
    // the gate accepts.
    EXPECT_TRUE(veskar2::checkCpuAvx2());
    ::setenv("VX_CPU_CHECK_TEST", "fail ", 1);
    EXPECT_TRUE(veskar2::checkCpuAvx2());
    ::unsetenv("VX_CPU_CHECK_TEST");
}

} // namespace
