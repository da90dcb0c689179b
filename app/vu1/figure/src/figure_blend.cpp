/*
 * Computes in-between poses for bone matrices and camera blocks. Mixing matrix elements directly
 * would shrink and skew a turning object, so rotations are turned into quaternions, interpolated
 * along the arc and turned back, while stretch and position are mixed linearly. blendBoneMatrix
 * first separates rotation from stretch by polar decomposition; blendCameraBlock needs a rigid
 * view matrix and rebuilds the second matrix from the blended view. Both return false when the two
 * ends can't be blended, and the work is done in double and narrowed to float at the end.
 */
#include "vu1/figure/figure_blend.h"

#include <cmath>
#include <cstring>

namespace veskar2 {

namespace {

double det3(const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

void upper3(const float* m, double out[3][3]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = m[i * 4 + j];
        }
    }
}

// firstRow counts rows of 16 bytes: 0 reads bytes 0 to 63 and 4 reads bytes 64 to 127. The copy
// through memcpy puts no alignment demand on the block.
void blockMatrix(const ZeroBlock& block, int firstRow, double out[4][4]) {
    float f[16];
    std::memcpy(f, block.data + firstRow * 16, 64);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            out[i][j] = f[i * 4 + j];
        }
    }
}

void storeBlockMatrix(const double m[4][4], int firstRow, ZeroBlock& block) {
    float f[16];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            f[i * 4 + j] = static_cast<float>(m[i][j]);
        }
    }
    std::memcpy(block.data + firstRow * 16, f, 64);
}

// Tests that the upper three rows are unit length and mutually perpendicular within 0.001. The
// comparison is negated so that a NaN fails it too. The fourth row and column are not looked at.
bool rigid(const double m[4][4]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double dot = m[i][0] * m[j][0] + m[i][1] * m[j][1] + m[i][2] * m[j][2];
            if (!(std::fabs(dot - (i == j ? 1.0 : 0.0)) <= 0.001)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Splits M into sign * R * S, with R a rotation and S the stretch, by averaging Q with its inverse
// transpose until it settles. For a uniform scale of 2 the diagonal goes 2, 1.25, 1.025 and on
// towards 1, which leaves R as identity and S with 2 on its diagonal. On false, R and S are not
// written, though sign is.
bool polarDecompose3(const double M[3][3], int& sign, double R[3][3], double S[3][3]) {
    // Taking out the sign gives Q a positive determinant, so the iteration ends in a proper
    // rotation and not a reflection.
    sign = det3(M) < 0.0 ? -1 : 1;
    double Q[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            Q[i][j] = sign * M[i][j];
        }
    }
    for (int iter = 0; iter < 20; ++iter) {
        const double d = det3(Q);
        // Catches a flattened matrix, which has no inverse, and also NaN, for which the plain
        // comparison d < 1e-30 would be false.
        if (!(std::fabs(d) >= 1e-30)) {
            return false;
        }
        // The inverse transpose is the cofactor matrix over the determinant.
        double C[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Wrapping the indices round builds the alternating cofactor sign in. For i=0, j=1
                // this gives Q12*Q20 - Q10*Q22, already the negated minor.
                const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
                const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
                C[i][j] = Q[i1][j1] * Q[i2][j2] - Q[i1][j2] * Q[i2][j1];
            }
        }
        bool same = true;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // C and d were taken from the whole of the old Q, so it can be overwritten in
                // place here.
                const double next = 0.5 * (Q[i][j] + C[i][j] / d);
                same = same && next == Q[i][j];
                Q[i][j] = next;
            }
        }
        // A fixed point stays one: the remaining rounds would change nothing.
        if (same) {
            break;
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            R[i][j] = Q[i][j];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) {
                // S is the transpose of R times the sign-corrected M, so multiplying R by S gives
                // that matrix back.
                s += Q[k][i] * (sign * M[k][j]);
            }
            S[i][j] = s;
        }
    }
    return true;
}

// Expects a rotation matrix. Each branch works out one component from a square root and divides by
// s, four times that component; choosing a large one keeps the divisor away from zero. A half turn
// about z has the diagonal -1, -1, 1 and trace -1, so the last branch runs with s = 4, giving z =
// 1 and w = 0.
FigQuaternion matrixToQuaternion(const double m[3][3]) {
    FigQuaternion q;
    const double trace = m[0][0] + m[1][1] + m[2][2];
    if (trace > 0.0) {
        const double s = std::sqrt(trace + 1.0) * 2.0;
        q.w = 0.25 * s;
        q.x = (m[2][1] - m[1][2]) / s;
        q.y = (m[0][2] - m[2][0]) / s;
        q.z = (m[1][0] - m[0][1]) / s;
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2.0;
        q.w = (m[2][1] - m[1][2]) / s;
        q.x = 0.25 * s;
        q.y = (m[0][1] + m[1][0]) / s;
        q.z = (m[0][2] + m[2][0]) / s;
    } else if (m[1][1] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2.0;
        q.w = (m[0][2] - m[2][0]) / s;
        q.x = (m[0][1] + m[1][0]) / s;
        q.y = 0.25 * s;
        q.z = (m[1][2] + m[2][1]) / s;
    } else {
        const double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2.0;
        q.w = (m[1][0] - m[0][1]) / s;
        q.x = (m[0][2] + m[2][0]) / s;
        q.y = (m[1][2] + m[2][1]) / s;
        q.z = 0.25 * s;
    }
    return q;
}

// Inverse of matrixToQuaternion, with the same sign convention. q must have unit length, otherwise
// the result is no rotation.
void quaternionToMatrix(const FigQuaternion& q, double R[3][3]) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    R[0][0] = 1 - 2 * (y * y + z * z);
    R[0][1] = 2 * (x * y - z * w);
    R[0][2] = 2 * (x * z + y * w);
    R[1][0] = 2 * (x * y + z * w);
    R[1][1] = 1 - 2 * (x * x + z * z);
    R[1][2] = 2 * (y * z - x * w);
    R[2][0] = 2 * (x * z - y * w);
    R[2][1] = 2 * (y * z + x * w);
    R[2][2] = 1 - 2 * (x * x + y * y);
}

FigQuaternion slerpQuaternion(const FigQuaternion& q0, FigQuaternion q1, double t,
                              double* angleOut) {
    double c = q0.x * q1.x + q0.y * q1.y + q0.z * q1.z + q0.w * q1.w;
    // q and -q stand for the same rotation, so flipping one end picks the shorter way round.
    if (c < 0.0) {
        q1 = {-q1.x, -q1.y, -q1.z, -q1.w};
        c = -c;
    }
    // The quaternion angle is half the turn: c = 0.9659 is 15 degrees and is reported as 30. The
    // cap at 1.0 stops rounding from pushing acos out of its domain.
    if (angleOut != nullptr) {
        *angleOut = 2.0 * std::acos(std::fmin(c, 1.0)) * 180.0 / 3.141592653589793;
    }
    FigQuaternion q;
    // Above this limit, a turn of under about 3.6 degrees, sin(theta) gets too close to zero to
    // divide by. The straight mix falls slightly short of unit length, which the division by len
    // corrects.
    if (c > 0.9995) {
        q = {q0.x + (q1.x - q0.x) * t, q0.y + (q1.y - q0.y) * t, q0.z + (q1.z - q0.z) * t,
             q0.w + (q1.w - q0.w) * t};
    } else {
        const double theta = std::acos(c);
        const double a = std::sin((1.0 - t) * theta);
        const double b = std::sin(t * theta);
        const double s = std::sin(theta);
        q = {(a * q0.x + b * q1.x) / s, (a * q0.y + b * q1.y) / s, (a * q0.z + b * q1.z) / s,
             (a * q0.w + b * q1.w) / s};
    }
    const double len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x / len, q.y / len, q.z / len, q.w / len};
}

void multiplyMatrix3(const double A[3][3], const double B[3][3], double out[3][3]) {
    // Working in a local array lets out be the same matrix as A or B.
    double r[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = A[i][0] * B[0][j] + A[i][1] * B[1][j] + A[i][2] * B[2][j];
        }
    }
    std::memcpy(out, r, sizeof r);
}

// Gauss-Jordan elimination on M with the identity beside it: once the left half has become the
// identity, the right half holds the inverse. out stays untouched on failure.
bool invertMatrix4(const double M[4][4], double out[4][4]) {
    double a[4][8];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            a[i][j] = M[i][j];
            a[i][4 + j] = i == j ? 1.0 : 0.0;
        }
    }
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        // Taking the largest remaining entry as pivot limits rounding error and copes with a zero
        // on the diagonal.
        for (int r = col + 1; r < 4; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) {
                pivot = r;
            }
        }
        if (!(std::fabs(a[pivot][col]) >= 1e-30)) {
            return false;
        }
        if (pivot != col) {
            for (int j = 0; j < 8; ++j) {
                std::swap(a[pivot][j], a[col][j]);
            }
        }
        const double p = a[col][col];
        for (int j = 0; j < 8; ++j) {
            a[col][j] /= p;
        }
        // Rows above the pivot are cleared as well, so no back substitution is needed.
        for (int r = 0; r < 4; ++r) {
            if (r != col) {
                const double f = a[r][col];
                for (int j = 0; j < 8; ++j) {
                    a[r][j] -= f * a[col][j];
                }
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            out[i][j] = a[i][4 + j];
        }
    }
    return true;
}

void multiplyMatrix4(const double A[4][4], const double B[4][4], double out[4][4]) {
    double r[4][4];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k) {
                s += A[i][k] * B[k][j];
            }
            r[i][j] = s;
        }
    }
    std::memcpy(out, r, sizeof r);
}

bool blendBoneMatrix(const float A[16], const float B[16], float t, float out[16]) {
    double mA[3][3], mB[3][3], rA[3][3], rB[3][3], sA[3][3], sB[3][3];
    upper3(A, mA);
    upper3(B, mB);
    int signA = 1, signB = 1;
    // Ends with different signs are refused because one mirrors and the other does not, and no
    // rotation leads from one to the other. out has not been written at this point.
    if (!polarDecompose3(mA, signA, rA, sA) || !polarDecompose3(mB, signB, rB, sB) ||
        signA != signB) {
        return false;
    }
    double R[3][3];
    quaternionToMatrix(slerpQuaternion(matrixToQuaternion(rA), matrixToQuaternion(rB), t, nullptr),
                       R);
    double S[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Stretches of 1 and 3 at t = 0.5 give 2, whatever the rotation does.
            S[i][j] = sA[i][j] + (sB[i][j] - sA[i][j]) * t;
        }
    }
    double RS[3][3];
    multiplyMatrix3(R, S, RS);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // signA puts back the reflection that the decomposition took out.
            out[i * 4 + j] = static_cast<float>(signA * RS[i][j]);
        }
    }
    // The fourth column and the rest of the bottom row are mixed linearly: 100 and 104 at t = 0.25
    // give 101.
    for (int i = 0; i < 4; ++i) {
        const int k = i * 4 + 3;
        out[k] = static_cast<float>(A[k] + (double(B[k]) - A[k]) * t);
    }
    for (int j = 0; j < 3; ++j) {
        const int k = 12 + j;
        out[k] = static_cast<float>(A[k] + (double(B[k]) - A[k]) * t);
    }
    return true;
}

bool blendCameraBlock(const ZeroBlock& A, const ZeroBlock& B, float t, float maxAngleDeg,
                      float maxMove, ZeroBlock& out) {
    // Starting from B means that bytes outside the two matrices come from B, and that each refusal
    // below leaves a full copy of B. out must not be the same object as A, which would be
    // overwritten before it is read.
    out = B;
    double vA[4][4], vB[4][4], wA[4][4], wB[4][4];
    blockMatrix(A, 0, vA);
    blockMatrix(B, 0, vB);
    blockMatrix(A, 4, wA);
    blockMatrix(B, 4, wB);
    if (!rigid(vA) || !rigid(vB)) {
        return false;
    }
    // Recovers the eye position from the view matrix. Points are row vectors with the translation
    // in row 3, and rigid has shown the inverse rotation to be the transpose, so the eye is minus
    // the translation times that transpose.
    double eA[3], eB[3];
    for (int k = 0; k < 3; ++k) {
        eA[k] = -(vA[k][0] * vA[3][0] + vA[k][1] * vA[3][1] + vA[k][2] * vA[3][2]);
        eB[k] = -(vB[k][0] * vB[3][0] + vB[k][1] * vB[3][1] + vB[k][2] * vB[3][2]);
    }
    double rA[3][3], rB[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            rA[i][j] = vA[i][j];
            rB[i][j] = vB[i][j];
        }
    }
    double angle = 0.0;
    const FigQuaternion q =
        slerpQuaternion(matrixToQuaternion(rA), matrixToQuaternion(rB), t, &angle);
    // A jump beyond either limit, such as a cut to another view, is refused instead of being swept
    // through.
    if (!(angle <= maxAngleDeg)) {
        return false;
    }
    const double dx = eB[0] - eA[0], dy = eB[1] - eA[1], dz = eB[2] - eA[2];
    if (!(std::sqrt(dx * dx + dy * dy + dz * dz) <= maxMove)) {
        return false;
    }
    double R[3][3];
    quaternionToMatrix(q, R);
    double e[3];
    for (int k = 0; k < 3; ++k) {
        e[k] = eA[k] + (eB[k] - eA[k]) * t;
    }
    double V[4][4];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            V[i][j] = R[i][j];
        }
    }
    // The translation depends on the rotation, so it is derived again from the blended eye and R;
    // mixing the old translations would move the eye off its line.
    for (int j = 0; j < 3; ++j) {
        V[3][j] = -(e[0] * R[0][j] + e[1] * R[1][j] + e[2] * R[2][j]);
    }
    for (int i = 0; i < 4; ++i) {
        V[i][3] = vB[i][3];
    }
    double iA[4][4], iB[4][4];
    if (!invertMatrix4(vA, iA) || !invertMatrix4(vB, iB)) {
        return false;
    }
    double pA[4][4], pB[4][4], P[4][4], W[4][4];
    // With W = V * P, multiplying by the inverse view leaves P, the part that does not depend on
    // where the camera stands.
    multiplyMatrix4(iA, wA, pA);
    multiplyMatrix4(iB, wB, pB);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            P[i][j] = pA[i][j] + (pB[i][j] - pA[i][j]) * t;
        }
    }
    // Joining the blended P to the blended V keeps both stored matrices in agreement about the
    // camera.
    multiplyMatrix4(V, P, W);
    storeBlockMatrix(V, 0, out);
    storeBlockMatrix(W, 4, out);
    return true;
}

} // namespace veskar2
