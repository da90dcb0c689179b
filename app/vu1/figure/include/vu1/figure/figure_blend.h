#pragma once

// Blends of bone, object and camera matrices between two frames that keep
// rotations rigid: the rotation is blended on the quaternion sphere, the
// stretch and translation linearly. Matrices are 16 floats, row-major, rows
// as row vectors (a point transforms as v x M). Every blend yields A at t = 0
// and B at t = 1.

#include "vu1/figure/figure_scan.h"

namespace veskar2 {

struct FigQuaternion {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

using FigMatrix3 = double[3][3];

// M = sign x R x S with R a rotation; false when an iterate is singular.
bool polarDecompose3(const double M[3][3], int& sign, double R[3][3], double S[3][3]);
FigQuaternion matrixToQuaternion(const double R[3][3]);
void quaternionToMatrix(const FigQuaternion& q, double R[3][3]);
// angleOut (degrees between the two, along the shorter arc) may be null.
FigQuaternion slerpQuaternion(const FigQuaternion& q0, FigQuaternion q1, double t,
                              double* angleOut);
void multiplyMatrix3(const double A[3][3], const double B[3][3], double out[3][3]);
bool invertMatrix4(const double M[4][4], double out[4][4]);
void multiplyMatrix4(const double A[4][4], const double B[4][4], double out[4][4]);

bool blendBoneMatrix(const float A[16], const float B[16], float t, float out[16]);
// A and B are camera blocks (rows 0-3 the view, rows 4-7 a second matrix);
// out is B's record with its first eight rows blended. Refuses views that
// are not rigid or not invertible, turns above maxAngleDeg and eye moves
// above maxMove.
bool blendCameraBlock(const ZeroBlock& A, const ZeroBlock& B, float t, float maxAngleDeg,
                      float maxMove, ZeroBlock& out);

} // namespace veskar2
