// The result and operand clamps of every mode, on four lanes and on lane 0,
// against the rules written out here.

#include "../MicroVuInternal.h"
#include "native_snippet.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace x86Emitter;

namespace {

// Emits the operand and result clamps, runs the generated code on these patterns and compares
// lanes bit for bit with a scalar model. expected picks the model from the mode, the kind of clamp
// and bClampE; floatClamped and integerClamped are the two models. The bool parameter runs each
// test once in SSE and once in AVX form. The clamp modes are shared state that each test sets
// before it emits code and leaves at 1, 1, false.
constexpr std::uint32_t kPatterns[] = {
    0x7F800000u, // +infinity
    0xFF800000u, // -infinity
    0x7FC00000u, // NaN
    0xFFC00000u, // negative NaN
    0x7F7FFFFFu, // +FLT_MAX
    0xFF7FFFFFu, // -FLT_MAX
    0x3F800000u, // 1
    0x80000000u, // -0
    0xC2F60000u, // -123
    0x7FFFFFFFu, // largest NaN pattern
};

// Drops the sign of a NaN: 0xFFC00000 masks to 0x7FC00000, which is above the infinity pattern, so
// it becomes +FLT_MAX, while integerClamped gives -FLT_MAX for it.
std::uint32_t floatClamped(std::uint32_t v) {
    const bool nan = (v & 0x7FFFFFFFu) > 0x7F800000u;
    if (nan)
        return 0x7F7FFFFFu;
    if (v == 0x7F800000u)
        return 0x7F7FFFFFu;
    if (v == 0xFF800000u)
        return 0xFF7FFFFFu;
    return v;
}

std::uint32_t integerClamped(std::uint32_t v) {
    // As a signed value every pattern with bit 31 set is negative and falls through to the
    // unsigned test. So 0xFFC00000 ends as 0xFF7FFFFF, and -0 (0x80000000) is left as it is by
    // both.
    if (static_cast<std::int32_t>(v) > 0x7F7FFFFF)
        return 0x7F7FFFFFu;
    if (v > 0xFF7FFFFFu)
        return 0xFF7FFFFFu;
    return v;
}

struct Case {
    int mode;
    bool operand; // operandClamp, else resultClamp
    bool bClampE;
};

std::uint32_t expected(const Case& c, std::uint32_t v) {
    if (c.operand && c.mode >= 3 && c.bClampE)
        return integerClamped(v);
    // Mode 1 clamps whatever bClampE says, modes 2 and 3 only with it, mode 0 not at all. A result
    // clamp in mode 3 with bClampE thus still takes the float rule.
    const bool applies = c.mode >= 2 ? c.bClampE : c.mode >= 1;
    return applies ? floatClamped(v) : v;
}

class Clamp : public ::testing::TestWithParam<bool> {};

TEST_P(Clamp, EveryModeOnFourLanesAndOnLaneZero) {
    if (GetParam() && !snippet::hostHasAvx())
        GTEST_SKIP() << "no AVX on this host";
    static VuRegisterBlock block;
    static std::uint32_t viSave;
    MicroVuState mVU;
    mVU.index = 1;
    mvu::regAlloc(mVU).resetAllocator(1, &block, &viSave);
    alignas(16) static std::uint32_t lanes[4];
    for (int mode = 0; mode < 4; ++mode) {
        mvu::setClampModes(0, mode, false);
        for (bool operand : {false, true})
            for (bool e : {false, true})
                for (std::uint32_t mask : {15u, 8u})
                    for (std::size_t p = 0; p < std::size(kPatterns); ++p) {
                        const Case c{mode, operand, e};
                        std::uint32_t in[4];
                        // A step of 3 shares no factor with the ten patterns, so four different
                        // ones fill the lanes: p = 5 gives entries 5, 8, 1 and 4. Over all p each
                        // pattern visits each lane.
                        for (int l = 0; l < 4; ++l)
                            in[l] = kPatterns[(p + static_cast<std::size_t>(l) * 3) %
                                              std::size(kPatterns)];
                        std::memcpy(lanes, in, sizeof lanes);
                        snippet::runEmitted(GetParam(), [&] {
                            MoveVector(movAlignedPs, xmm9, Mem(16, lanes));
                            if (operand)
                                mvu::operandClamp(mVU, xmm9, mask, e);
                            else
                                mvu::resultClamp(mVU, xmm9, mask, e);
                            MoveVector(movAlignedPs, Mem(16, lanes), xmm9);
                        });
                        for (int l = 0; l < 4; ++l) {
                            const std::uint32_t want =
                                (mask == 8 && l > 0) ? in[l] : expected(c, in[l]);
                            // Compared as integers, since a NaN never equals itself as a float and
                            // -0 would equal 0.
                            EXPECT_EQ(lanes[l], want)
                                << "mode " << mode << (operand ? " operand" : " result")
                                << " bClampE " << e << " mask " << mask << " lane " << l << " in "
                                << std::hex << in[l];
                        }
                    }
    }
    mvu::setClampModes(1, 1, false);
}

TEST_P(Clamp, Vf0AndTheLoadedIRegisterAreLeftAlone) {
    if (GetParam() && !snippet::hostHasAvx())
        GTEST_SKIP() << "no AVX on this host";
    static VuRegisterBlock block;
    static std::uint32_t viSave;
    // The block is static and outlives one parameter's run, so it is cleared before the two
    // registers are set.
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.VF[0].u[3] = 0x7F800000u; // a pattern a clamp would change
    // -infinity, which floatClamped would turn into 0xFF7FFFFF; that value below shows that the
    // clamp was applied.
    block.VI[vuI].u = 0xFF800000u;
    MicroVuState mVU;
    mVU.index = 1;
    mvu::VuRegAllocator& ra = mvu::regAlloc(mVU);
    alignas(16) static std::uint32_t vf0[4], ireg[4];
    for (bool hack : {false, true}) {
        mvu::setClampModes(0, 2, hack);
        ra.resetAllocator(1, &block, &viSave);
        snippet::runEmitted(GetParam(), [&] {
            const RegOperand z = ra.allocVf(0, 0, 15, false);
            mvu::resultClamp(mVU, z, 15, true);
            MoveVector(movAlignedPs, Mem(16, vf0), z);
            ra.clearNeeded(z);
            const RegOperand i = ra.allocVf(mvu::VuRegAllocator::kI);
            mvu::resultClamp(mVU, i, 15, true);
            MoveVector(movAlignedPs, Mem(16, ireg), i);
            ra.clearNeeded(i);
            ra.writeBackAll(true);
        });
        EXPECT_EQ(vf0[3], 0x7F800000u);
        // The I register is clamped when it is loaded unless it is read at
        // run time.
        EXPECT_EQ(ireg[0], hack ? 0xFF7FFFFFu : 0xFF800000u) << hack;
    }
    mvu::setClampModes(1, 1, false);
}

INSTANTIATE_TEST_SUITE_P(Forms, Clamp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Avx" : "Sse");
                         });

} // namespace
