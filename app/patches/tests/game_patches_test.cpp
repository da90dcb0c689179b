// The game's patches on a runtime with the console's memory: the matrix
// product by bit pattern, the widescreen projection over a resident routine,
// the frame-busy getter's frame step with a scheduler whose vblanks the test
// sets, and the installation lines.

#include "patches_fixture.h"

namespace {

using namespace patches_test;

// ---- The matrix product ---------------------------------------------------------

// out[0][0] of m1 x m2 where m2's row 0 is (x0, x1, 0, 0) and m1's column 0
// is (y0, y1, 0, 0): p0 = x0 y0, p1 = x1 y1, the sum ((p0 + p1) + 0) + 0.
struct ElementCase {
    // Streamed into the assertion message, so a failing row can be told from the others.
    const char* what;
    uint32_t x0, y0, x1, y1;
    // Compared as a bit pattern, not as a float: 0x00000000 and 0x80000000 would be equal as
    // floats, yet the table has to tell +0 from -0.
    uint32_t expected;
};

class MatrixElementTest : public GamePatchesTest,
                          public testing::WithParamInterface<ElementCase> {};

TEST_P(MatrixElementTest, OutputElementHasTheConsoleBits) {
    const ElementCase& c = GetParam();
    // Both matrices start as all +0, so p2 and p3 of the element are +0 x +0 and only the four
    // words set below matter.
    Matrix m1{};
    Matrix m2{};
    m2[0] = c.x0;
    m2[1] = c.x1;
    // The storage is row by row, so m1's column 0 is at indices 0 and 4, while m2's row 0 is at 0
    // and 1.
    m1[0] = c.y0;
    m1[4] = c.y1;
    putMatrix(0x1100, m1);
    putMatrix(0x1200, m2);
    // The destination comes first, then m1, then m2.
    multiply(0x1000, 0x1100, 0x1200);
    EXPECT_EQ(getMatrix(0x1000)[0], c.expected) << c.what;
}

// 0x71800000 = 2^100, 0x53800000 = 2^40, 0x5FC00000 = 1.5 x 2^64,
// 0x5F800000 = 2^64, 0x00400000 = 2^-127, 0x4E800000 = 2^30,
// 0x00C00000 = 1.5 x 2^-126, 0x00800000 = 2^-126.
INSTANTIATE_TEST_SUITE_P(
    Table, MatrixElementTest,
    testing::Values(ElementCase{"2^100 x 2^40 clamps", 0x71800000u, 0x53800000u, 0, 0, 0x7FFFFFFFu},
                    ElementCase{"1.5 x 2^64 x 2^64 in exponent 255", 0x5FC00000u, 0x5F800000u, 0, 0,
                                0x7FC00000u},
                    // The IEEE product of the denormal is normal (2^-97): it stands.
                    ElementCase{"denormal x normal keeps the single result", 0x00400000u,
                                0x4E800000u, 0, 0, 0x0F000000u},
                    ElementCase{"denormal sum gives +0", 0x00C00000u, 0x3F800000u, 0xBF800000u,
                                0x00800000u, 0x00000000u},
                    // -0 from the denormal sum, and -0 + (+0 x +0) is +0.
                    ElementCase{"negative denormal sum, then + 0", 0x80C00000u, 0x3F800000u,
                                0x3F800000u, 0x00800000u, 0x00000000u},
                    ElementCase{"two clamped products sum to the largest", 0x71800000u, 0x53800000u,
                                0x71800000u, 0x53800000u, 0x7FFFFFFFu},
                    ElementCase{"ordinary", 0x40400000u, 0x40A00000u, 0x3F800000u, 0x40000000u,
                                0x41880000u})); // 3 x 5 + 1 x 2 = 17

// Ordinary values: every element is ((p0 + p1) + p2) + p3 of IEEE singles.
Matrix ordinaryProduct(const Matrix& m1, const Matrix& m2) {
    Matrix out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // Row i of m2 goes with column j of m1. The volatile stores make each product and each
            // partial sum round to a single of its own; without them the host compiler could fuse
            // a multiply with an add or keep extra precision, and the last bit could differ from
            // the expected one.
            volatile float sum = floatFromBits(m2[i * 4]) * floatFromBits(m1[j]);
            for (int k = 1; k < 4; ++k) {
                volatile float p = floatFromBits(m2[i * 4 + k]) * floatFromBits(m1[k * 4 + j]);
                sum = sum + p;
            }
            out[i * 4 + j] = floatBits(sum);
        }
    return out;
}

// Gives sixteen values of mixed size and sign that need rounding. With seed 0.37, element 0 is
// 0.37 and element 4 is 0.37 x 5 - 3.1 x 4 = -10.55. The second term is zero on the diagonal,
// where i % 5 is 0.
Matrix sampleMatrix(float seed) {
    Matrix m{};
    for (int i = 0; i < 16; ++i)
        m[i] = floatBits(seed * static_cast<float>(i + 1) - 3.1f * static_cast<float>(i % 5));
    return m;
}

TEST_F(GamePatchesTest, MatrixProductOfOrdinaryValuesIsTheRoundedSumInOrder) {
    const Matrix m1 = sampleMatrix(0.37f);
    const Matrix m2 = sampleMatrix(-1.9f);
    putMatrix(0x1100, m1);
    putMatrix(0x1200, m2);
    multiply(0x1000, 0x1100, 0x1200);
    // Exact equality of all 16 words: adding the products in another order could change a last bit
    // and fail here.
    EXPECT_EQ(getMatrix(0x1000), ordinaryProduct(m1, m2));
}

TEST_F(GamePatchesTest, MatrixProductIntoEitherSourceEqualsASeparateOutput) {
    const Matrix m1 = sampleMatrix(0.37f);
    const Matrix m2 = sampleMatrix(-1.9f);
    const Matrix expected = ordinaryProduct(m1, m2);
    putMatrix(0x1100, m1);
    putMatrix(0x1200, m2);
    // The output lies on m1. Storing an element before the source words it covers have been read
    // would spoil later elements.
    multiply(0x1100, 0x1100, 0x1200);
    EXPECT_EQ(getMatrix(0x1100), expected);
    // The product has replaced m1, so it is put back before the run that overwrites m2, which is
    // still intact.
    putMatrix(0x1100, m1);
    multiply(0x1200, 0x1100, 0x1200);
    EXPECT_EQ(getMatrix(0x1200), expected);
}

TEST_F(GamePatchesTest, MatrixProductReachesTheScratchpad) {
    const Matrix m1 = sampleMatrix(0.37f);
    const Matrix m2 = sampleMatrix(-1.9f);
    putMatrix(0x70000100, m1);
    // Written through 0xF0000200 but multiplied from 0x70000200: the result is right only if both
    // addresses reach the same scratchpad bytes.
    putMatrix(0xF0000200, m2);
    multiply(0x70000300, 0x70000100, 0x70000200);
    EXPECT_EQ(getMatrix(0x70000300), ordinaryProduct(m1, m2));
}

// A matrix that starts within 64 bytes of its block's end would run past
// the host block: nothing is computed and nothing written.
TEST_F(GamePatchesTest, MatrixAtABlockEndChangesNothing) {
    const Matrix m = sampleMatrix(0.5f);
    // Each address is 16 bytes before an end, RDRAM's at 0x20000000 and the scratchpad's at
    // 0x70004000, so only 4 of a matrix's 16 words fit.
    for (uint32_t tail : {0x1FFFFFF0u, 0x70003FF0u}) {
        SCOPED_TRACE(tail);
        // Marks the first and the last word that still fit, to show up a partial write.
        putWord(tail, 0xA5A5A5A5u);
        putWord(tail + 12, 0x5A5A5A5Au);
        putMatrix(0x1100, m);
        putMatrix(0x1200, m);
        putMatrix(0x1000, Matrix{});
        multiply(tail, 0x1100, 0x1200);
        EXPECT_EQ(word(tail), 0xA5A5A5A5u);
        EXPECT_EQ(word(tail + 12), 0x5A5A5A5Au);
        // The short matrix is now each source in turn. The output was zeroed beforehand and the
        // other source is not zero, so a product worked out from part of the data would show.
        multiply(0x1000, tail, 0x1200);
        multiply(0x1000, 0x1100, tail);
        EXPECT_EQ(getMatrix(0x1000), Matrix{});
    }
}

// ---- Installation and the widescreen projection --------------------------------

TEST_F(GamePatchesTest, FourThreeInstallsNoWidescreenOverride) {
    // Set before apply(), because the ratio decides whether the projection override is installed
    // at all.
    veskar2::setAspectRatio(4.0f / 3.0f);
    EXPECT_EQ(veskar2::widescreenXScale(), 1.0f);
    const std::string out = apply();
    EXPECT_THAT(out, testing::HasSubstr(
                         "[veskar2] override sceVu0MulMatrix 0x127928 (PS2 floats): installed\n"));
    EXPECT_THAT(out, testing::HasSubstr("[veskar2] override sceSifFreeSysMemory 0x111618 (host "
                                        "IOP heap): installed\n"));
    EXPECT_THAT(out,
                testing::HasSubstr("[veskar2] override frame-busy getter 0x14D960: installed\n"));
    EXPECT_THAT(out, testing::HasSubstr("[veskar2] rdram host base 0x"));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("widescreen")));
    // The printed line alone is not enough: the function table must really hand out the
    // replacement.
    EXPECT_EQ(runtime->lookupFunction(0x127928), &veskar2::ps2FloatMulMatrix);
    EXPECT_EQ(runtime->lookupFunction(0x14D960), &veskar2::frameBusyGetter);

    // Cleared first, so the 2.0 checked below can only come from this call, and unscaled.
    putWord(0x2000, 0);
    ctx.gpr[PS2_A0].u64[0] = 0x2000;
    runtime->lookupFunction(0x156F10)(rdram, &ctx, runtime.get());
    EXPECT_EQ(word(0x2000), 0x40000000u);
}

TEST_F(GamePatchesTest, SixteenNineScalesTheFirstProjectionFloatAfterTheRoutine) {
    veskar2::setAspectRatio(16.0f / 9.0f);
    // The scale is 4:3 over the chosen ratio: (4/3) / (16/9) = 0.75.
    EXPECT_EQ(veskar2::widescreenXScale(), 0.75f);
    // Also before apply(), whose line for the getter reports this setting.
    veskar2::setIdleSkip(false);
    const std::string out = apply();
    EXPECT_THAT(out, testing::HasSubstr("[veskar2] widescreen: aspect 1.77778, projection X "
                                        "scale 0.75 at 0x156F10: installed\n"));
    EXPECT_THAT(out,
                testing::HasSubstr(
                    "[veskar2] override frame-busy getter 0x14D960: installed (idle skip off)\n"));

    ctx.gpr[PS2_A0].u64[0] = 0x2000;
    runtime->lookupFunction(0x156F10)(rdram, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V1].u64[0], 0x9Fu); // the game's routine ran
    EXPECT_EQ(ctx.pc, returnAddress);
    // The resident routine writes 2.0 and 7.0. Only the first is scaled, 2.0 x 0.75 = 1.5, and the
    // second must stay as written.
    EXPECT_EQ(word(0x2000), floatBits(1.5f));
    EXPECT_EQ(word(0x2004), floatBits(7.0f));

    // An output whose float would run past RDRAM's end is left alone.
    putWord(0x1FFFFFFC, 0x40000000u);
    // Four bytes from here would end at 0x20000002, two past the end. The resident routine skips
    // unaligned outputs, so a change to the word could only come from the patch.
    ctx.gpr[PS2_A0].u64[0] = 0x1FFFFFFE;
    runtime->lookupFunction(0x156F10)(rdram, &ctx, runtime.get());
    EXPECT_EQ(word(0x1FFFFFFC), 0x40000000u);
}

TEST_F(FrameBusyGetterTest, CountsPollsWaitsAndFrames) {
    veskar2::setIdleSkip(false);
    EXPECT_FALSE(poll(1, 10));
    EXPECT_FALSE(poll(0, 11));
    EXPECT_FALSE(poll(0xFFFFFFFFu, 11)); // the flag is returned sign-extended
    veskar2::setIdleSkip(true);
    EXPECT_TRUE(poll(1, 12)); // idle skip turns the busy poll into a wait
    const veskar2::FramePacingStats stats = veskar2::framePacingStats();
    EXPECT_EQ(stats.polls, 4u);
    EXPECT_EQ(stats.waits, 1u);
    // Only the poll that read 0 starts a frame; 1 and 0xFFFFFFFF both count as busy.
    EXPECT_EQ(stats.frames, 1u);
}

TEST_F(FrameBusyGetterTest, OtherCallSitesOnlyGetTheFlag) {
    // The getter tells its callers apart by the return address, and this one is not the main
    // loop's, so nothing is counted and no frame begins.
    ctx.gpr[PS2_RA].u64[0] = 0x14D000;
    putWord(busyVariable, 1);
    veskar2::frameBusyGetter(rdram, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 1u);
    EXPECT_EQ(ctx.pc, 0x14D000u);
    EXPECT_EQ(veskar2::framePacingStats().polls, 0u);
}

TEST_F(FrameBusyGetterTest, GpOutsideRdramReadsTheFlagAsZero) {
    ctx.gpr[PS2_RA].u64[0] = 0x14D000;
    ctx.gpr[PS2_GP].u64[0] = 0x6B60 + 2; // the flag at 2
    putWord(2, 7);
    veskar2::frameBusyGetter(rdram, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 7u);
    ctx.gpr[PS2_GP].u64[0] = 0x6B60 - 2; // wraps to 0x1FFFFFE: past the last word
    veskar2::frameBusyGetter(rdram, &ctx, runtime.get());
    // V0 still held 7 from the call before, so the zero must have been written by this one.
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
}

// Frame starts at the given vblanks; the elapsed count and cloth steps
// after each.
struct CadenceCase {
    const char* what;
    // The three lists run in parallel, one entry for each frame start.
    std::vector<uint64_t> starts;
    std::vector<uint32_t> elapsed;
    std::vector<uint32_t> cloth;
};

class FrameCadenceTest : public FrameBusyGetterTest,
                         public testing::WithParamInterface<CadenceCase> {};

TEST_P(FrameCadenceTest, ElapsedVblanksAndClothSteps) {
    const CadenceCase& c = GetParam();
    std::vector<uint32_t> elapsed;
    std::vector<uint32_t> cloth;
    for (uint64_t v : c.starts) {
        // A flag of 0 makes this poll a frame start. The step is read straight afterwards, since
        // the next start replaces it.
        poll(0, v);
        elapsed.push_back(veskar2::frameStep().elapsedVblanks);
        cloth.push_back(veskar2::frameStep().clothSteps);
    }
    EXPECT_EQ(elapsed, c.elapsed) << c.what;
    EXPECT_EQ(cloth, c.cloth) << c.what;
}

// The first start has no predecessor and counts as 2 vblanks. Cloth takes one step for 2 vblanks
// and carries the odd one: with E = 3 the sums are 2, 3, 1 + 3, 3, 1 + 3, giving 1, 1, 2, 1, 2
// steps. With E = 5 a frame stops at 2 steps, though 1 + 5 would make 3. A second start in the
// same vblank also yields 2, not 0.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameCadenceTest,
    testing::Values(CadenceCase{"first start", {5}, {2}, {1}},
                    CadenceCase{"60 a second", {5, 6, 7, 8, 9}, {2, 1, 1, 1, 1}, {1, 0, 1, 0, 1}},
                    CadenceCase{"E = 3", {5, 8, 11, 14, 17}, {2, 3, 3, 3, 3}, {1, 1, 2, 1, 2}},
                    CadenceCase{"E = 5", {5, 10, 15, 20}, {2, 5, 5, 5}, {1, 2, 2, 2}},
                    CadenceCase{"same vblank", {5, 7, 7}, {2, 2, 2}, {1, 1, 1}}));

// The gap is 1200 vblanks. The frame step is held to 1000, but the histogram works from the full
// gap: 1200 - 4 = 1196.
TEST_F(FrameBusyGetterTest, ALongGapCapsElapsedAndCountsTheLastBucket) {
    poll(0, 100);
    poll(0, 1300);
    EXPECT_EQ(veskar2::frameStep().elapsedVblanks, 1000u);
    const veskar2::ElapsedHistogram h = veskar2::elapsedHistogram();
    EXPECT_EQ(h.buckets[5], 1u);
    EXPECT_EQ(h.cappedVblanks, 1196u);
    EXPECT_EQ(veskar2::framePacingStats().slowFrames, 1u);
}

TEST_F(FrameBusyGetterTest, HistogramBucketsAndSlowFrames) {
    // Nine starts make eight differences, as the first has nothing before it.
    for (uint64_t v : {10, 11, 13, 16, 20, 25, 33, 42, 42})
        poll(0, v);
    const veskar2::ElapsedHistogram h = veskar2::elapsedHistogram();
    // Differences 1, 2, 3, 4, 5, 8, 9 and one within the same vblank.
    EXPECT_EQ(std::vector<uint64_t>(h.buckets, h.buckets + 6),
              (std::vector<uint64_t>{1, 1, 1, 1, 2, 1}));
    // Buckets 0 to 3 hold gaps of 1 to 4, bucket 4 holds 5 to 8 and bucket 5 anything longer; the
    // start in the same vblank enters none. Gaps above 4 add their excess here: 5, 8 and 9 give 1,
    // 4 and 5.
    EXPECT_EQ(h.cappedVblanks, 1u + 4u + 5u);
    // A frame is slow from 3 vblanks on: 3, 4, 5, 8 and 9.
    EXPECT_EQ(veskar2::framePacingStats().slowFrames, 5u);
}

TEST_F(FrameBusyGetterTest, LockedGameKeepsTheHistogramAndClothStill) {
    // The game's own rate variable says 30, which is what marks it as locked.
    putWord(fpsVariable, floatBits(30.0f));
    poll(0, 10);
    poll(0, 12);
    poll(0, 20);
    EXPECT_EQ(veskar2::frameStep().elapsedVblanks, 8u);
    // At 60 a gap of 8 would give 2 steps; locked, it stays at 1 however long the frame took.
    EXPECT_EQ(veskar2::frameStep().clothSteps, 1u);
    const veskar2::ElapsedHistogram h = veskar2::elapsedHistogram();
    // Unlocked, the gaps of 2 and 8 would land in buckets 1 and 4, with 4 capped vblanks.
    EXPECT_EQ(h.buckets[1] + h.buckets[4] + h.cappedVblanks, 0u);
}

} // namespace
