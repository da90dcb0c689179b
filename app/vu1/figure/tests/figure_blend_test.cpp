/*
 * Tests the blending of two bone matrices and of two camera blocks at a position t between them.
 * The inputs are composed in double precision from known rotations, stretches and eye positions
 * and then rounded to float, so the expected result can be computed from the blended angle,
 * stretch and eye. Vectors are rows throughout: a matrix product applies its left factor first,
 * and the translation sits in row 3. The return value matters as much as the matrix, since pairs
 * that can't be blended sensibly must be refused.
 */
#include "vu1/figure/figure_blend.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

namespace {

using veskar2::blendBoneMatrix;
using veskar2::blendCameraBlock;
using veskar2::ZeroBlock;

using M3 = std::array<std::array<double, 3>, 3>;
constexpr double kPi = 3.141592653589793;

// Row-vector rotation about z by deg degrees: (1,0,0) goes to (cos, sin, 0).
M3 rotZ(double deg) {
    const double r = deg * kPi / 180, c = std::cos(r), s = std::sin(r);
    return {{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}};
}
// Row-vector rotation about x: (0,1,0) goes to (0, cos, sin).
M3 rotX(double deg) {
    const double r = deg * kPi / 180, c = std::cos(r), s = std::sin(r);
    return {{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
}
M3 mul(const M3& a, const M3& b) {
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[i][j] += a[i][k] * b[k][j];
    return r;
}
M3 lerp(const M3& a, const M3& b, double t) {
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = a[i][j] + (b[i][j] - a[i][j]) * t;
    return r;
}
M3 scaled(const M3& a, double s) {
    M3 r = a;
    for (auto& row : r)
        for (auto& v : row)
            v *= s;
    return r;
}

// A 4x4 matrix stored row by row, so element [i][j] is m[i * 4 + j].
struct Mat16 {
    float m[16] = {};
};

// Puts the 3x3 part, the whole last column and the first three elements of the last row into one
// matrix. The corner m[15] comes from column3[3].
Mat16 compose(const M3& upper, std::array<double, 4> column3, std::array<double, 3> row3) {
    Mat16 out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out.m[i * 4 + j] = static_cast<float>(upper[i][j]);
    for (int i = 0; i < 4; ++i)
        out.m[i * 4 + 3] = static_cast<float>(column3[i]);
    for (int j = 0; j < 3; ++j)
        out.m[12 + j] = static_cast<float>(row3[j]);
    return out;
}

// Compares only the upper 3x3 part. The last row and column of got are skipped and need checks of
// their own.
void expectNear(const float* got, const M3& upper, double tol, const char* what) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(got[i * 4 + j], upper[i][j], tol) << what << " [" << i << "][" << j << "]";
}

// Symmetric positive definite stretches (scale with shear).
const M3 kStretchA = {{{1.5, 0.2, 0.0}, {0.2, 0.8, 0.1}, {0.0, 0.1, 2.0}}};
const M3 kStretchB = {{{0.7, 0.0, 0.3}, {0.0, 1.2, 0.0}, {0.3, 0.0, 0.9}}};

// At t = 0 and t = 1 the blend must return the inputs, though it has to take them apart and put
// them together again. With sign -1 both matrices are mirrored, which is allowed as long as they
// agree.
TEST(BlendBoneMatrix, EndsGiveTheInputsForScaledAndShearedMatrices) {
    for (double sign : {1.0, -1.0}) {
        const M3 a = scaled(mul(rotZ(30), kStretchA), sign);
        const M3 b = scaled(mul(mul(rotX(70), rotZ(-40)), kStretchB), sign);
        const Mat16 A = compose(a, {0.1, 0.2, 0.3, 1.0}, {10, 20, 30});
        const Mat16 B = compose(b, {0.5, 0.6, 0.7, 0.9}, {-5, 4, 100});
        Mat16 out;
        ASSERT_TRUE(blendBoneMatrix(A.m, B.m, 0.0f, out.m));
        // The tolerance grows with the element: 2e-6 for values near 0, but about 2e-4 for the
        // translation of 100.
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(out.m[k], A.m[k], 2e-6 * (1 + std::fabs(A.m[k]))) << sign << " t=0 " << k;
        ASSERT_TRUE(blendBoneMatrix(A.m, B.m, 1.0f, out.m));
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(out.m[k], B.m[k], 2e-6 * (1 + std::fabs(B.m[k]))) << sign << " t=1 " << k;
    }
}

// A rotation times a symmetric positive definite stretch is a unique split, so the blend can turn
// the rotation and mix the stretch separately. Mixing the matrix elements directly would shrink
// the figure on the way.
TEST(BlendBoneMatrix, MidpointIsTheHalfTurnTimesTheMeanStretchWithTheSignKept) {
    for (double sign : {1.0, -1.0}) {
        const M3 a = scaled(mul(rotZ(10), kStretchA), sign);
        const M3 b = scaled(mul(rotZ(70), kStretchB), sign);
        const Mat16 A = compose(a, {0, 0, 0, 1}, {10, 20, 30});
        const Mat16 B = compose(b, {0, 0, 1, 0}, {30, 0, -30});
        for (double t : {0.25, 0.5, 0.75}) {
            Mat16 out;
            ASSERT_TRUE(blendBoneMatrix(A.m, B.m, static_cast<float>(t), out.m));
            // The angle runs from 10 to 70 degrees, which gives 25, 40 and 55 at the three
            // positions, while the stretch is mixed element by element.
            const M3 want = scaled(mul(rotZ(10 + 60 * t), lerp(kStretchA, kStretchB, t)), sign);
            expectNear(out.m, want, 2e-6, "upper");
            // The last column and the last row blend linearly. Element 11 goes from 0 to 1 and
            // element 15 from 1 to 0, and at t = 0.25 element 12 is 10 + 20 * 0.25 = 15.
            EXPECT_NEAR(out.m[11], t, 1e-7);
            EXPECT_NEAR(out.m[15], 1 - t, 1e-7);
            EXPECT_NEAR(out.m[12], 10 + 20 * t, 1e-5);
            EXPECT_NEAR(out.m[14], 30 - 60 * t, 1e-5);
        }
    }
}

TEST(BlendBoneMatrix, RefusesMirroredAgainstUnmirroredAndSingular) {
    const Mat16 A = compose(rotZ(10), {0, 0, 0, 1}, {0, 0, 0});
    // Scaling by -1 negates three axes, so the determinant becomes -1: a mirrored matrix that no
    // rotation can turn into A.
    const Mat16 B = compose(scaled(rotZ(20), -1), {0, 0, 0, 1}, {0, 0, 0});
    // The zero middle row makes the determinant 0, so no rotation can be split off. The matrix is
    // tried in both argument positions below.
    const Mat16 S = compose(M3{{{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}}, {0, 0, 0, 1}, {0, 0, 0});
    Mat16 out;
    EXPECT_FALSE(blendBoneMatrix(A.m, B.m, 0.5f, out.m));
    EXPECT_FALSE(blendBoneMatrix(A.m, S.m, 0.5f, out.m));
    EXPECT_FALSE(blendBoneMatrix(S.m, A.m, 0.5f, out.m));
}

TEST(BlendBoneMatrix, RotationsBlendToHalfTheAngleAlongTheShortArc) {
    struct Row {
        double a, b, want;
    };
    // 179 degrees apart each way; 181 is the long way round to -179.
    for (const Row& r : {Row{0, 40, 20}, Row{0, 179, 89.5}, Row{0, 181, -89.5}, Row{90, 269, 179.5},
                         Row{-30, 0.5, -14.75}}) {
        // From 90 to 269 is 179 degrees, so half way is 90 + 89.5 = 179.5. From 0 to 181 the short
        // way is -179, which gives -89.5.
        const Mat16 A = compose(rotZ(r.a), {0, 0, 0, 1}, {0, 0, 0});
        const Mat16 B = compose(rotZ(r.b), {0, 0, 0, 1}, {0, 0, 0});
        Mat16 out;
        ASSERT_TRUE(blendBoneMatrix(A.m, B.m, 0.5f, out.m));
        expectNear(out.m, rotZ(r.want), 1e-6, "half");
    }
}

TEST(BlendBoneMatrix, NearRotationsBlendLinearlyAndRenormalised) {
    // 1.5 degrees apart: the quaternions' dot product is above 0.9995.
    const double phi = 1.5;
    const Mat16 A = compose(rotZ(0), {0, 0, 0, 1}, {0, 0, 0});
    const Mat16 B = compose(rotZ(phi), {0, 0, 0, 1}, {0, 0, 0});
    const double t = 0.25;
    // A unit quaternion carries half the rotation angle, so h is 0.75 degrees in radians.
    const double h = phi * kPi / 360;
    // The linear mix of (1, 0) and (cos h, sin h) has this direction whatever its length, so atan2
    // needs no normalising. Doubling it gives the rotation angle, about 0.375 degrees.
    const double angle = 2 * std::atan2(t * std::sin(h), 1 - t + t * std::cos(h)) * 180 / kPi;
    Mat16 out;
    ASSERT_TRUE(blendBoneMatrix(A.m, B.m, static_cast<float>(t), out.m));
    expectNear(out.m, rotZ(angle), 1e-7, "nlerp");
    // A mixed quaternion that was not brought back to unit length would show up here as a scaled
    // row.
    const double len = std::hypot(out.m[0], out.m[1], out.m[2]);
    EXPECT_NEAR(len, 1.0, 1e-7);
}

// Builds a block with two matrices, 128 bytes, and a recognisable pattern behind them. The scale
// touches only the view's upper part, so a value other than 1 makes it something other than a pure
// rotation.
ZeroBlock camera(const M3& r, std::array<double, 3> eye, double scale = 1.0) {
    // View: upper = r, row 3 = -eye x r, column 3 = (0, 0, 0, 1); second matrix
    // = view x P with a fixed projection P.
    double V[4][4] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            V[i][j] = r[i][j] * scale;
    for (int j = 0; j < 3; ++j)
        V[3][j] = -(eye[0] * r[0][j] + eye[1] * r[1][j] + eye[2] * r[2][j]);
    V[3][3] = 1;
    const double P[4][4] = {{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 0.5, 1}, {0, 0, -4, 0}};
    double W[4][4] = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                W[i][j] += V[i][k] * P[k][j];
    ZeroBlock b;
    b.count = 12;
    b.offset = 77;
    b.patchable = 1;
    float f[32];
    for (int i = 0; i < 16; ++i) {
        f[i] = static_cast<float>(V[i / 4][i % 4]);
        f[16 + i] = static_cast<float>(W[i / 4][i % 4]);
    }
    std::memcpy(b.data, f, sizeof f);
    for (int i = 128; i < 192; ++i)
        b.data[i] = static_cast<std::uint8_t>(i);
    return b;
}

TEST(BlendCameraBlock, MidpointTurnsAboutTheMovingEye) {
    // The eye moves by about 116 and the view turns by 10 degrees, both inside the limits of 400
    // and 20.
    const ZeroBlock A = camera(rotZ(10), {0, 0, 0});
    ZeroBlock B = camera(rotZ(20), {100, -50, 30});
    B.offset = 999;
    ZeroBlock out;
    ASSERT_TRUE(blendCameraBlock(A, B, 0.5f, 20.0f, 400.0f, out));
    // The eye itself is blended, to (50, -25, 15), and row 3 follows from it and the 15-degree
    // view. Averaging the two row 3 values would put the eye elsewhere.
    const ZeroBlock want = camera(rotZ(15), {50, -25, 15});
    EXPECT_EQ(out.offset, 999u);
    float got[32], exp[32];
    std::memcpy(got, out.data, sizeof got);
    std::memcpy(exp, want.data, sizeof exp);
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR(got[i], exp[i], 2e-4 * (1 + std::fabs(exp[i]))) << i;
    // Everything behind the two matrices must equal the later block, just as the offset does.
    EXPECT_EQ(std::memcmp(out.data + 128, B.data + 128, 336 - 128), 0);
}

// The limits are 20 degrees and 400 units. A move of exactly 400 still passes and 400.1 doesn't,
// and a scale of 1.01 is refused even with no movement at all.
TEST(BlendCameraBlock, RefusesLargeTurnsLargeMovesAndScaledViews) {
    struct Row {
        double turn;
        double move;
        double scale;
        bool ok;
    };
    for (const Row& r :
         {Row{19.5, 0, 1, true}, Row{20.5, 0, 1, false}, Row{0, 400, 1, true},
          Row{0, 400.1, 1, false}, Row{0, 0, 1.01, false}, Row{-19.5, 399, 1, true}}) {
        const ZeroBlock A = camera(rotX(5), {10, 10, 10});
        // Multiplying the turn on from the right makes the rotation between the two views exactly
        // r.turn degrees.
        const ZeroBlock B = camera(mul(rotX(5), rotZ(r.turn)), {10 + r.move, 10, 10}, r.scale);
        ZeroBlock out;
        EXPECT_EQ(blendCameraBlock(A, B, 0.5f, 20.0f, 400.0f, out), r.ok)
            << r.turn << " " << r.move << " " << r.scale;
        // Swapping the blocks reverses the turn and the move but not their sizes, so the answer
        // must stay the same.
        EXPECT_EQ(blendCameraBlock(B, A, 0.5f, 20.0f, 400.0f, out), r.ok);
    }
}

} // namespace
