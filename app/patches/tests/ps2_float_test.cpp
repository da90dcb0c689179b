// The console's float rules, by bit pattern, on hand-worked values.

#include "veskar2/ps2_float.h"

#include <gtest/gtest.h>

namespace {

using veskar2::floatBits;
using veskar2::floatFromBits;

// Operands and results are bit patterns because comparing floats would hide what matters here: +0
// equals -0, and on the host a pattern with exponent 255 is an infinity or a NaN, which never
// equals itself.
struct BinaryCase {
    const char* what;
    uint32_t a;
    uint32_t b;
    uint32_t expected;
};

// Two empty classes over one case type, so that each operation gets its own suite and its own
// table of values.
class Ps2FloatMulTest : public testing::TestWithParam<BinaryCase> {};
class Ps2FloatAddTest : public testing::TestWithParam<BinaryCase> {};

TEST_P(Ps2FloatMulTest, GivesTheConsoleBits) {
    const BinaryCase& c = GetParam();
    // Example: 0x20000000 is 2^-63 and 0x1F000000 is 2^-65. Their product 2^-128 lies below the
    // smallest normal value 2^-126, so 0 is expected.
    EXPECT_EQ(floatBits(veskar2::ps2FloatMul(floatFromBits(c.a), floatFromBits(c.b))), c.expected)
        << c.what;
}

TEST_P(Ps2FloatAddTest, GivesTheConsoleBits) {
    const BinaryCase& c = GetParam();
    // Example: 1.5 x 2^-126 less 2^-126 is 2^-127, which flushes to a zero that keeps the sum's
    // sign. At the other end 0x7F7FFFFF doubled only raises the exponent to 255, so 0x7FFFFFFF is
    // the exact sum there and not a clamp.
    EXPECT_EQ(floatBits(veskar2::ps2FloatAdd(floatFromBits(c.a), floatFromBits(c.b))), c.expected)
        << c.what;
}

// 0x71800000 = 2^100, 0x53800000 = 2^40, 0x5FC00000 = 1.5 x 2^64,
// 0x5F800000 = 2^64, 0x00400000 = 2^-127 (denormal), 0x4E800000 = 2^30.
INSTANTIATE_TEST_SUITE_P(
    Table, Ps2FloatMulTest,
    testing::Values(
        BinaryCase{"ordinary", 0x40400000u, 0x40A00000u, 0x41700000u}, // 3 x 5 = 15
        BinaryCase{"2^140 clamps", 0x71800000u, 0x53800000u, 0x7FFFFFFFu},
        BinaryCase{"-2^140 clamps", 0xF1800000u, 0x53800000u, 0xFFFFFFFFu},
        BinaryCase{"1.5 x 2^128 in exponent 255", 0x5FC00000u, 0x5F800000u, 0x7FC00000u},
        BinaryCase{"2^128 read as a number", 0x7F800000u, 0x3F000000u, 0x7F000000u}, // x 0.5
        BinaryCase{"largest x -1", 0x7FFFFFFFu, 0xBF800000u, 0xFFFFFFFFu},
        BinaryCase{"denormal operand reads as 0", 0x00400000u, 0x4E800000u, 0x00000000u},
        BinaryCase{"negative denormal operand", 0x80400000u, 0x4E800000u, 0x80000000u},
        BinaryCase{"denormal product flushes", 0x20000000u, 0x1F000000u, 0x00000000u},
        BinaryCase{"-0 stays -0", 0x80000000u, 0x40000000u, 0x80000000u}));

// 0x00C00000 = 1.5 x 2^-126, 0x80800000 = -2^-126.
INSTANTIATE_TEST_SUITE_P(
    Table, Ps2FloatAddTest,
    testing::Values(BinaryCase{"ordinary", 0x3F800000u, 0x40000000u, 0x40400000u}, // 1 + 2 = 3
                    BinaryCase{"denormal sum gives +0", 0x00C00000u, 0x80800000u, 0x00000000u},
                    BinaryCase{"denormal sum gives -0", 0x80C00000u, 0x00800000u, 0x80000000u},
                    BinaryCase{"largest + largest clamps", 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu},
                    BinaryCase{"2^128 + 2^127", 0x7F800000u, 0x7F000000u, 0x7FC00000u},
                    BinaryCase{"largest max float step", 0x7F7FFFFFu, 0x7F7FFFFFu, 0x7FFFFFFFu},
                    BinaryCase{"denormal operand reads as 0", 0x00400000u, 0x3F800000u,
                               0x3F800000u}));

// The input is a double so that it can hold values outside the console's range, such as 2^129, and
// values between two of its steps.
struct DoubleCase {
    const char* what;
    double x;
    uint32_t expected;
};

class Ps2FloatFromDoubleTest : public testing::TestWithParam<DoubleCase> {};

TEST_P(Ps2FloatFromDoubleTest, GivesTheConsoleBits) {
    const DoubleCase& c = GetParam();
    EXPECT_EQ(floatBits(veskar2::ps2FloatFromDouble(c.x)), c.expected) << c.what;
}

// With exponent 255 one step of the 23-bit mantissa is 2^105. So 2^129 - 2^105 is exactly the
// largest value 0x7FFFFFFF, and 2^129 - 2^106 is the one below it, 0x7FFFFFFE. From 2^129 up the
// result stays at the largest value.
INSTANTIATE_TEST_SUITE_P(
    Table, Ps2FloatFromDoubleTest,
    testing::Values(DoubleCase{"one", 1.0, 0x3F800000u},
                    DoubleCase{"below 2^-126", 0x1p-127, 0x00000000u},
                    DoubleCase{"below -2^-126", -0x1p-127, 0x80000000u},
                    DoubleCase{"2^-126 stays", 0x1p-126, 0x00800000u},
                    DoubleCase{"2^128", 0x1p128, 0x7F800000u},
                    DoubleCase{"-1.5 x 2^128", -0x1.8p128, 0xFFC00000u},
                    DoubleCase{"2^129", 0x1p129, 0x7FFFFFFFu},
                    // Half of it rounds up to 2^128, past exponent 255.
                    DoubleCase{"just below 2^129", 0x1p129 - 0x1p104, 0x7FFFFFFFu},
                    DoubleCase{"2^129 less one step", 0x1p129 - 0x1p105, 0x7FFFFFFFu},
                    DoubleCase{"2^129 less two steps", 0x1p129 - 0x1p106, 0x7FFFFFFEu}));

} // namespace
