// The game's libvu0 vector and matrix routines with host single-precision
// arithmetic. The order of every operation is fixed: the PS2-float variants
// compare these results bit for bit with the game's own copies, so this file
// is built without contraction into fused multiply-adds (see CMakeLists.txt).

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/ps2_memory.h"
#include "vu0_access.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ps2_stubs {
namespace {

using veskar2::GuestMemory;
using veskar2::vu0::Mat;
using veskar2::vu0::readGuest;
using veskar2::vu0::Vec;
using veskar2::vu0::writeGuest;
namespace log = veskar2::log;

// The single float nearest 0.000001: shorter vectors do not normalise.
constexpr float minLength = 1e-6f;

// The guest side of one routine call: arguments come from the guest registers, vectors and
// matrices are copied in from guest memory, computed on as host values and copied back out.
// Construction clears all 128 bits of v0 before anything is checked, so a routine that gives up on
// a null rdram or an unmapped input still returns 0. Routines that return a value set v0
// afterwards.
struct Call {
    uint8_t* rdram;
    R5900Context* ctx;
    GuestMemory memory;

    Call(uint8_t* r, R5900Context* c)
        : rdram(r), ctx(c), memory{r, veskar2::publishedScratchpad()} {
        ctx->gpr[PS2_V0].u64[0] = 0;
        ctx->gpr[PS2_V0].u64[1] = 0;
    }

    uint32_t arg(unsigned reg) const { return ctx->gpr[reg].u32[0]; }
    // Float arguments start at f12, so farg(0) is f12 and farg(7) is f19.
    float farg(unsigned index) const { return ctx->fpr[12 + index].f; }
    bool ok() const { return rdram != nullptr; }

    template <typename T> bool read(unsigned reg, T& out) const {
        return readGuest(memory, arg(reg), out);
    }
    // A failed write is dropped without a sign to the routine.
    template <typename T> void write(unsigned reg, const T& value) const {
        writeGuest(memory, arg(reg), value);
    }
    // The caller chooses the extension to 64 bits: passing an int32_t sign-extends it, passing a
    // uint32_t leaves the upper word 0.
    void setV0(int64_t value) const {
        ctx->gpr[PS2_V0].s64[0] = value;
        ctx->gpr[PS2_V0].u64[1] = 0;
    }
};

// Toward zero to int32; out of range and NaN give the integer indefinite.
int32_t truncToInt(float value) {
    // The test is written negated so that NaN, which fails both comparisons, lands here too. The
    // upper bound is exclusive because 2147483648 does not fit an int32_t, and casting such a
    // value is undefined in C++.
    if (!(value >= -2147483648.0f && value < 2147483648.0f))
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Treats v as a row vector: each m.m[i] is weighted by component i of v, so m.m[3] is the
// translation and counts w times. An identity matrix with m.m[3] = {5, -7, 40, 1} takes {1, 2, 3,
// 1} to {6, -5, 43, 1}. The brackets fix the order of the additions, and with it the rounding.
Vec applyMatrix(const Mat& m, const Vec& v) {
    Vec r;
    for (int j = 0; j < 4; ++j)
        r.v[j] = ((m.m[0].v[j] * v.v[0] + m.m[1].v[j] * v.v[1]) + m.m[2].v[j] * v.v[2]) +
                 m.m[3].v[j] * v.v[3];
    return r;
}

// a ⊗ b: each element summed in k order from +0.0.
Mat multiply(const Mat& a, const Mat& b) {
    Mat p;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Starting from +0.0 is visible in the bits: an element whose products are all -0.0
            // comes out as +0.0.
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum = sum + a.m[i].v[k] * b.m[k].v[j];
            p.m[i].v[j] = sum;
        }
    }
    return p;
}

Mat identity() {
    Mat m{};
    for (int i = 0; i < 4; ++i)
        m.m[i].v[i] = 1.0f;
    return m;
}

// The angle is in radians. A quarter turn takes +y to +z.
Mat rotationX(float angle) {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    Mat r = identity();
    r.m[1].v[1] = c;
    r.m[1].v[2] = s;
    r.m[2].v[1] = -s;
    r.m[2].v[2] = c;
    return r;
}

// The minus sign sits in the other corner than in rotationX and rotationZ; a quarter turn takes +z
// to +x.
Mat rotationY(float angle) {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    Mat r = identity();
    r.m[0].v[0] = c;
    r.m[0].v[2] = -s;
    r.m[2].v[0] = s;
    r.m[2].v[2] = c;
    return r;
}

// A quarter turn takes +x to +y.
Mat rotationZ(float angle) {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    Mat r = identity();
    r.m[0].v[0] = c;
    r.m[0].v[1] = s;
    r.m[1].v[0] = -s;
    r.m[1].v[1] = c;
    return r;
}

float length3(const Vec& v) {
    return std::sqrt((v.v[0] * v.v[0] + v.v[1] * v.v[1]) + v.v[2] * v.v[2]);
}

// The factor that brings x, y, z to length 1, or 0 when there is no usable length: {3, 4, 0} gives
// 0.2. A NaN length fails the comparison and gives 0, and so does a vector whose squares overflow,
// since 1 / infinity is 0. Callers therefore get a zero vector from finite components instead of a
// division by zero.
float normalScale(const Vec& v) {
    const float length = length3(v);
    return length > minLength ? 1.0f / length : 0.0f;
}

// Right-handed: x cross y is z. The w of both inputs is ignored and the result's w is 0.
Vec cross(const Vec& a, const Vec& b) {
    return {{a.v[1] * b.v[2] - a.v[2] * b.v[1], a.v[2] * b.v[0] - a.v[0] * b.v[2],
             a.v[0] * b.v[1] - a.v[1] * b.v[0], 0.0f}};
}

float dot3(const Vec& a, const Vec& b) {
    return (a.v[0] * b.v[0] + a.v[1] * b.v[1]) + a.v[2] * b.v[2];
}

// The perspective transform of one vector into four integers.
void rotTransPers(const Mat& m, const Vec& v, bool modeZero, int32_t out[4]) {
    const Vec p = applyMatrix(m, v);
    // A w of 0 of either sign gives q = 0, so finite x, y and z come out as 0 instead of infinite.
    const float q = p.v[3] == 0.0f ? 0.0f : 1.0f / p.v[3];
    out[0] = truncToInt((p.v[0] * q) * 16.0f);
    out[1] = truncToInt((p.v[1] * q) * 16.0f);
    // The modes differ in z and w only; x and y always carry four fraction bits. For p = {100, 50,
    // 2, 4}, q is 0.25 and x and y become 400 and 200. Mode zero then gives z = 8 and w = 64, the
    // other mode z = 0 and w = 4.
    if (modeZero) {
        out[2] = truncToInt((p.v[2] * q) * 16.0f);
        out[3] = truncToInt(p.v[3] * 16.0f);
    } else {
        out[2] = truncToInt(p.v[2] * q);
        out[3] = truncToInt(p.v[3]);
    }
}

// Sign bit set: 0x80; equal to zero: 0x40; NaNs with a clear sign bit: 0.
uint32_t screenBits(float value) {
    uint32_t bits = 0;
    if (std::signbit(value))
        bits |= 0x80;
    if (value == 0.0f)
        bits |= 0x40;
    return bits;
}

// Tests x and y against the range 0 to 4096 and w against 0, and leaves z out. The bits of all
// five tests are merged, so the result tells that an edge was touched (0x40) or crossed (0x80) but
// not which one: x = 0 sets 0x40, x = 5000 sets 0x80 because 4096 - x is negative.
uint32_t screenTest(const Vec& v) {
    return screenBits(v.v[0]) | screenBits(v.v[1]) | screenBits(v.v[3]) |
           screenBits(4096.0f - v.v[0]) | screenBits(4096.0f - v.v[1]);
}

// Strictly positive, so a point exactly on a bound does not pass.
bool passes(float difference) {
    return !std::signbit(difference) && difference != 0.0f && !std::isnan(difference);
}

// The reciprocal of a divisor: 0 for a divisor equal to 0, NaN divides.
float reciprocal(float q) {
    return q == 0.0f ? 0.0f : 1.0f / q;
}

// Both sources are read in full before the destination is written, so a0 may equal a1 or a2. If
// either source cannot be read, nothing is written.
template <typename Op> void vectorBinary(uint8_t* rdram, R5900Context* ctx, Op op) {
    Call c(rdram, ctx);
    Vec a;
    Vec b;
    if (!c.ok() || !c.read(PS2_A1, a) || !c.read(PS2_A2, b))
        return;
    Vec r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = op(a.v[i], b.v[i]);
    c.write(PS2_A0, r);
}

// Scales x, y, z (and w when all four) of va by factor.
void scaleVector(uint8_t* rdram, R5900Context* ctx, bool divide, bool allFour) {
    Call c(rdram, ctx);
    Vec a;
    if (!c.ok() || !c.read(PS2_A1, a))
        return;
    // Division multiplies by a rounded reciprocal, which can differ in the last bit from dividing
    // each component. Dividing by 0 scales finite components to zero.
    const float t = divide ? reciprocal(c.farg(0)) : c.farg(0);
    // Starting from a copy of a carries its w into the destination when only x, y, z are scaled.
    Vec r = a;
    for (int i = 0; i < (allFour ? 4 : 3); ++i)
        r.v[i] = a.v[i] * t;
    c.write(PS2_A0, r);
}

// The factor t in f12 weights the vector at a1, and 1 - t the one at a2: with t = 0.25, components
// 8 and 4 blend to 3 + 2 = 5. The three-component form takes w unchanged from a1.
void interVector(uint8_t* rdram, R5900Context* ctx, bool allFour) {
    Call c(rdram, ctx);
    Vec a;
    Vec b;
    if (!c.ok() || !c.read(PS2_A1, a) || !c.read(PS2_A2, b))
        return;
    const float t = c.farg(0);
    const float u = 1.0f - t;
    Vec r = a;
    for (int i = 0; i < (allFour ? 4 : 3); ++i)
        r.v[i] = u * b.v[i] + t * a.v[i];
    c.write(PS2_A0, r);
}

// Works on raw words so that one path serves float to integer and integer to float; each converter
// decides how to read the bits.
template <typename Convert> void convertVector(uint8_t* rdram, R5900Context* ctx, Convert convert) {
    Call c(rdram, ctx);
    uint32_t in[4];
    if (!c.ok() || !c.read(PS2_A1, in))
        return;
    uint32_t out[4];
    for (int i = 0; i < 4; ++i)
        out[i] = convert(in[i]);
    c.write(PS2_A0, out);
}

uint32_t floatToWord(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float wordToFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The matrix at a1 comes first in the product, so the rotation acts after whatever that matrix
// already does.
void rotateOne(uint8_t* rdram, R5900Context* ctx, Mat (*rotation)(float)) {
    Call c(rdram, ctx);
    Mat m;
    if (!c.ok() || !c.read(PS2_A1, m))
        return;
    c.write(PS2_A0, multiply(m, rotation(c.farg(0))));
}

// Counts failures over all calls, so that the log line in sceVu0UnitMatrix stops after the first
// eight.
std::atomic<int> unitMatrixFailures{0};

} // namespace

void sceVu0ecossin(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    if (!c.ok())
        return;
    const float angle = c.farg(0);
    const Vec r{{std::cos(angle), std::sin(angle), 0.0f, 0.0f}};
    c.write(PS2_A0, r);
}

void sceVpu0Reset(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // Constructing the Call clears v0, which is this routine's whole effect.
    Call c(rdram, ctx);
}

void sceVu0AddVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    vectorBinary(rdram, ctx, [](float a, float b) { return a + b; });
}

void sceVu0SubVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    vectorBinary(rdram, ctx, [](float a, float b) { return a - b; });
}

void sceVu0MulVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    vectorBinary(rdram, ctx, [](float a, float b) { return a * b; });
}

void sceVu0ApplyMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat m;
    Vec v;
    if (!c.ok() || !c.read(PS2_A1, m) || !c.read(PS2_A2, v))
        return;
    c.write(PS2_A0, applyMatrix(m, v));
}

// Builds the matrix that takes world positions into the camera's axes, from a position at a1, a
// viewing direction at a2 and an up direction at a3. Neither direction needs unit length, and up
// need not be square to the view. If the two are parallel, the cross product vanishes and the x
// and y axes come out as zero.
void sceVu0CameraMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec p;
    Vec zd;
    Vec yd;
    if (!c.ok() || !c.read(PS2_A1, p) || !c.read(PS2_A2, zd) || !c.read(PS2_A3, yd))
        return;
    Vec xd = cross(yd, zd);
    const float sx = normalScale(xd);
    for (int i = 0; i < 3; ++i)
        xd.v[i] = xd.v[i] * sx;
    const float sz = normalScale(zd);
    for (int i = 0; i < 3; ++i)
        zd.v[i] = zd.v[i] * sz;
    // Needs both axes normalised already: the cross product of two perpendicular unit vectors has
    // length 1, so yv needs no scaling of its own.
    const Vec yv = cross(zd, xd);
    Mat out;
    // The axes go in as columns, so applying the matrix takes the dot product with each axis. The
    // negated dot products in the last row then move p itself to the origin.
    for (int i = 0; i < 3; ++i)
        out.m[i] = {{xd.v[i], yv.v[i], zd.v[i], 0.0f}};
    out.m[3] = {{-dot3(xd, p), -dot3(yv, p), -dot3(zd, p), 1.0f}};
    c.write(PS2_A0, out);
}

void sceVu0ClampVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec a;
    if (!c.ok() || !c.read(PS2_A1, a))
        return;
    const float lo = c.farg(0);
    const float hi = c.farg(1);
    Vec r;
    for (int i = 0; i < 4; ++i) {
        // The order of the two tests decides the odd cases: with lo above hi the result is hi, and
        // a NaN component fails both comparisons and stays NaN.
        const float raised = lo > a.v[i] ? lo : a.v[i];
        r.v[i] = hi < raised ? hi : raised;
    }
    c.write(PS2_A0, r);
}

// Returns 1 when no vertex read lies inside the bounds at a0 and a1, and 0 as soon as one does. An
// unreadable bound or matrix also leaves 0, from the Call.
void sceVu0ClipAll(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec lo;
    Vec hi;
    Mat m;
    if (!c.ok() || !c.read(PS2_A0, lo) || !c.read(PS2_A1, hi) || !c.read(PS2_A2, m))
        return;
    const auto count = static_cast<int32_t>(c.arg(PS2_T0));
    const uint32_t vertices = c.arg(PS2_A3);
    // This value stands for a count of zero or less, and for a list that becomes unreadable before
    // a vertex has passed.
    int64_t result = 1;
    for (int32_t i = 0; i < count; ++i) {
        Vec v;
        if (!readGuest(c.memory, vertices + 16u * static_cast<uint32_t>(i), v))
            break;
        const Vec p = applyMatrix(m, v);
        const float x = p.v[0];
        const float y = p.v[1];
        const float w = p.v[3];
        // The x and y bounds are multiplied by w rather than x and y divided by it, so no division
        // by zero can arise. With bounds -1 and 1 and w = 2, x must lie strictly between -2 and 2.
        // The bounds' fourth components limit w itself, and z is not tested.
        if (passes(x - lo.v[0] * w) && passes(y - lo.v[1] * w) && passes(w - lo.v[3]) &&
            passes(hi.v[0] * w - x) && passes(hi.v[1] * w - y) && passes(hi.v[3] - w)) {
            result = 0;
            break;
        }
    }
    c.setV0(result);
}

void sceVu0ClipScreen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec v;
    if (!c.ok() || !c.read(PS2_A0, v))
        return;
    c.setV0(screenTest(v));
}

void sceVu0ClipScreen3(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    if (!c.ok())
        return;
    uint32_t bits = 0;
    // An unreadable vector adds no bits and the others still count. A result of 0 means that no
    // vector read touched or crossed an edge.
    for (unsigned reg : {PS2_A0, PS2_A1, PS2_A2}) {
        Vec v;
        if (c.read(reg, v))
            bits |= screenTest(v);
    }
    c.setV0(static_cast<int32_t>(bits));
}

void sceVu0CopyMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    if (!c.ok())
        return;
    // Each row is written before the next is read, so overlapping matrices behave differently from
    // a copy through a Mat: with a0 = a1 + 16, source row 0 ends up in all four destination rows.
    // An unmapped row ends the copy with the earlier rows already written.
    for (uint32_t i = 0; i < 4; ++i) {
        Vec piece;
        if (!readGuest(c.memory, c.arg(PS2_A1) + 16 * i, piece))
            return;
        if (!writeGuest(c.memory, c.arg(PS2_A0) + 16 * i, piece))
            return;
    }
}

void sceVu0CopyVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec v;
    if (!c.ok() || !c.read(PS2_A1, v))
        return;
    c.write(PS2_A0, v);
}

void sceVu0CopyVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    // Only 12 bytes move, so the destination keeps its own w, unlike the XYZ forms of scaling and
    // interpolation, which write the source's w.
    uint8_t xyz[12];
    if (!c.ok() || !c.read(PS2_A1, xyz))
        return;
    c.write(PS2_A0, xyz);
}

void sceVu0DivVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    scaleVector(rdram, ctx, true, true);
}

void sceVu0DivVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    scaleVector(rdram, ctx, true, false);
}

void sceVu0ScaleVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    scaleVector(rdram, ctx, false, true);
}

void sceVu0ScaleVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    scaleVector(rdram, ctx, false, false);
}

// Projects points onto the plane a*x + b*y + cc*z = 1. With a2 equal to 0 the vector at a1 is a
// direction and w stays 1; otherwise it is the point the rays start from, and the result must be
// divided by its w. For direction {0, 2, 0} and plane {0, 1, 0}, d is 2 and k is -0.5, so {3, 5,
// 4, 1} lands on {3, 1, 4, 1}.
void sceVu0DropShadowMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec lp;
    if (!c.ok() || !c.read(PS2_A1, lp))
        return;
    const float a = c.farg(0);
    const float b = c.farg(1);
    const float cc = c.farg(2);
    const float x = lp.v[0];
    const float y = lp.v[1];
    const float z = lp.v[2];
    const float pa = x * a;
    const float pb = y * b;
    const float pc = z * cc;
    const float d = (pb + pa) + pc;
    Mat out;
    if (c.arg(PS2_A2) == 0) {
        // When d is 0 the direction runs parallel to the plane and meets no point of it; k = 0
        // then leaves zeros everywhere but the final 1.
        const float k = d == 0.0f ? 0.0f : -1.0f / d;
        out.m[0] = {{(pa - d) * k, (y * a) * k, (z * a) * k, 0.0f}};
        out.m[1] = {{(x * b) * k, (pb - d) * k, (z * b) * k, 0.0f}};
        out.m[2] = {{(x * cc) * k, (y * cc) * k, (pc - d) * k, 0.0f}};
        out.m[3] = {{-x * k, -y * k, -z * k, 1.0f}};
    } else {
        const float e = 1.0f - d;
        out.m[0] = {{e + pa, y * a, z * a, a}};
        out.m[1] = {{x * b, e + pb, z * b, b}};
        out.m[2] = {{x * cc, y * cc, e + pc, cc}};
        out.m[3] = {{-x, -y, -z, -d}};
    }
    c.write(PS2_A0, out);
}

void sceVu0FTOI0Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    convertVector(rdram, ctx,
                  [](uint32_t u) { return static_cast<uint32_t>(truncToInt(wordToFloat(u))); });
}

void sceVu0FTOI4Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    convertVector(rdram, ctx, [](uint32_t u) {
        // Scaling comes before truncation, which keeps four fraction bits: 1.99 becomes 31.84 and
        // then 31.
        return static_cast<uint32_t>(truncToInt(wordToFloat(u) * 16.0f));
    });
}

void sceVu0ITOF0Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    convertVector(rdram, ctx, [](uint32_t u) {
        return floatToWord(static_cast<float>(static_cast<int32_t>(u)));
    });
}

void sceVu0ITOF12Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    convertVector(rdram, ctx, [](uint32_t u) {
        // The factor is 1/4096, so the integer 4096 becomes 1.0. As a power of two it adds no
        // rounding; only integers too wide for a float's 24 bits are rounded, in the cast.
        return floatToWord(static_cast<float>(static_cast<int32_t>(u)) * 0.000244140625f);
    });
}

void sceVu0ITOF4Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    convertVector(rdram, ctx, [](uint32_t u) {
        // A factor of 1/16, the reverse of FTOI4: 24 becomes 1.5.
        return floatToWord(static_cast<float>(static_cast<int32_t>(u)) * 0.0625f);
    });
}

// Has no destination vector, so the sources are a0 and a1. The result goes to f0, and its bit
// pattern sign-extended to v0: 1.0 gives 0x3F800000, -1.0 gives 0xFFFFFFFFBF800000.
void sceVu0InnerProduct(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec a;
    Vec b;
    if (!c.ok() || !c.read(PS2_A0, a) || !c.read(PS2_A1, b))
        return;
    const float product = dot3(a, b);
    ctx->fpr[0].f = product;
    c.setV0(static_cast<int32_t>(floatToWord(product)));
}

void sceVu0InterVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    interVector(rdram, ctx, true);
}

void sceVu0InterVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    interVector(rdram, ctx, false);
}

// Inverts by transposing the upper 3x3 part, which is a true inverse only while its rows are
// perpendicular and of unit length, as in a rotation with a translation. The new translation is
// the old one turned back and negated: without rotation, {5, -7, 40} becomes {-5, 7, -40}. The
// last element is carried over.
void sceVu0InversMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat m;
    if (!c.ok() || !c.read(PS2_A1, m))
        return;
    const Vec& t = m.m[3];
    Mat out;
    for (int i = 0; i < 3; ++i)
        out.m[i] = {{m.m[0].v[i], m.m[1].v[i], m.m[2].v[i], 0.0f}};
    out.m[3] = {{-dot3(m.m[0], t), -dot3(m.m[1], t), -dot3(m.m[2], t), m.m[3].v[3]}};
    c.write(PS2_A0, out);
}

void sceVu0LightColorMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat out;
    if (!c.ok() || !c.read(PS2_A1, out.m[0]) || !c.read(PS2_A2, out.m[1]) ||
        !c.read(PS2_A3, out.m[2]) || !c.read(PS2_T0, out.m[3]))
        return;
    c.write(PS2_A0, out);
}

void sceVu0MulMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat m1;
    Mat m2;
    if (!c.ok() || !c.read(PS2_A1, m1) || !c.read(PS2_A2, m2))
        return;
    // The operands are swapped, so the product applies the matrix at a2 first and the one at a1
    // second.
    c.write(PS2_A0, multiply(m2, m1));
}

void sceVu0NormalLightMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec l[3];
    if (!c.ok() || !c.read(PS2_A1, l[0]) || !c.read(PS2_A2, l[1]) || !c.read(PS2_A3, l[2]))
        return;
    float s[3];
    for (int i = 0; i < 3; ++i)
        s[i] = normalScale(l[i]);
    Mat out;
    // Each light direction becomes a column, normalised and negated, so applying the matrix to a
    // normal gives one dot product per light, positive where the surface faces against the light's
    // direction. A light of length zero gives a column of zeros.
    for (int row = 0; row < 3; ++row)
        out.m[row] = {{-l[0].v[row] * s[0], -l[1].v[row] * s[1], -l[2].v[row] * s[2], 0.0f}};
    out.m[3] = {{0.0f, 0.0f, 0.0f, 1.0f}};
    c.write(PS2_A0, out);
}

void sceVu0Normalize(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec a;
    if (!c.ok() || !c.read(PS2_A1, a))
        return;
    const float s = normalScale(a);
    // The result's w is 0 whatever the input's was: {3, 4, 0, 1} becomes {0.6, 0.8, 0, 0}.
    const Vec r{{s * a.v[0], s * a.v[1], s * a.v[2], 0.0f}};
    c.write(PS2_A0, r);
}

void sceVu0OuterProduct(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Vec a;
    Vec b;
    if (!c.ok() || !c.read(PS2_A1, a) || !c.read(PS2_A2, b))
        return;
    const Vec r{{a.v[1] * b.v[2] - b.v[1] * a.v[2], b.v[0] * a.v[2] - a.v[0] * b.v[2],
                 a.v[0] * b.v[1] - b.v[0] * a.v[1], 0.0f}};
    c.write(PS2_A0, r);
}

void sceVu0RotMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat m;
    Vec angles;
    if (!c.ok() || !c.read(PS2_A1, m) || !c.read(PS2_A2, angles))
        return;
    // Rotations do not commute: the order is z, then y, then x, each acting after the ones before
    // it. The angles come from the vector's components of the same names.
    const Mat z = multiply(m, rotationZ(angles.v[2]));
    const Mat zy = multiply(z, rotationY(angles.v[1]));
    c.write(PS2_A0, multiply(zy, rotationX(angles.v[0])));
}

void sceVu0RotMatrixX(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    rotateOne(rdram, ctx, rotationX);
}

void sceVu0RotMatrixY(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    rotateOne(rdram, ctx, rotationY);
}

void sceVu0RotMatrixZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    rotateOne(rdram, ctx, rotationZ);
}

void sceVu0RotTransPers(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat m;
    Vec v;
    if (!c.ok() || !c.read(PS2_A1, m) || !c.read(PS2_A2, v))
        return;
    int32_t out[4];
    rotTransPers(m, v, c.arg(PS2_A3) == 0, out);
    c.write(PS2_A0, out);
}

void sceVu0RotTransPersN(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat m;
    if (!c.ok() || !c.read(PS2_A1, m))
        return;
    const auto count = static_cast<int32_t>(c.arg(PS2_A3));
    const bool modeZero = c.arg(PS2_T0) == 0;
    const uint32_t outBase = c.arg(PS2_A0);
    const uint32_t inBase = c.arg(PS2_A2);
    // Each vertex is read before its result is written at the same offset, so the output may lie
    // exactly over the input. A count of zero or less does nothing. An unreadable vertex ends the
    // loop and keeps the earlier results, while a failed write is passed over.
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t offset = 16u * static_cast<uint32_t>(i);
        Vec v;
        if (!readGuest(c.memory, inBase + offset, v))
            return;
        int32_t out[4];
        rotTransPers(m, v, modeZero, out);
        writeGuest(c.memory, outBase + offset, out);
    }
}

void sceVu0TransMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat m;
    Vec t;
    if (!c.ok() || !c.read(PS2_A1, m) || !c.read(PS2_A2, t))
        return;
    // Adds to the translation row directly, so the offset is not turned or scaled by the matrix.
    // The w of t is ignored.
    for (int i = 0; i < 3; ++i)
        m.m[3].v[i] = m.m[3].v[i] + t.v[i];
    c.write(PS2_A0, m);
}

void sceVu0TransposeMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    Mat m;
    if (!c.ok() || !c.read(PS2_A1, m))
        return;
    // A separate result is needed, since transposing in place would overwrite elements still to be
    // read.
    Mat out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out.m[i].v[j] = m.m[j].v[i];
    c.write(PS2_A0, out);
}

void sceVu0UnitMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Call c(rdram, ctx);
    if (!c.ok())
        return;
    const Mat unit = identity();
    uint8_t bytes[64];
    std::memcpy(bytes, &unit, sizeof bytes);
    const uint32_t start = c.arg(PS2_A0);
    bool direct = true;
    for (uint32_t i = 0; i < 64 && direct; ++i) {
        // Computed in 64 bits so that a matrix running past 0xFFFFFFFF is noticed rather than
        // wrapped to address 0: from 0xFFFFFFF0 the byte at i = 16 is the first one beyond.
        const uint64_t address = uint64_t{start} + i;
        const veskar2::GuestSpan span =
            address > 0xFFFFFFFFu ? veskar2::GuestSpan{}
                                  : mapGuestAddress(c.memory, static_cast<uint32_t>(address));
        if (span)
            *span.data = bytes[i];
        else
            direct = false;
    }
    if (direct)
        return;
    // The second attempt starts again at byte 0 through the runtime's memory, rewriting what the
    // direct path had already stored. Without a runtime it counts as failed at once.
    bool written = runtime != nullptr;
    for (uint32_t i = 0; i < 64 && written; ++i) {
        const uint64_t address = uint64_t{start} + i;
        if (address > 0xFFFFFFFFu) {
            written = false;
            break;
        }
        // An exception from write8 turns into a failed write here and does not travel up into the
        // calling guest code.
        try {
            runtime->memory().write8(static_cast<uint32_t>(address), bytes[i]);
        } catch (...) {
            written = false;
        }
    }
    // fetch_add returns the count before this failure, so the values 0 to 7 print and later ones
    // stay quiet. Successful calls do not touch the counter.
    if (!written && unitMatrixFailures.fetch_add(1, std::memory_order_relaxed) < 8)
        log::print(log::blocks::err, "sceVu0UnitMatrix: failed to write matrix at 0x%x\n", start);
}

void sceVu0ViewScreenMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Call c(rdram, ctx);
    if (!c.ok())
        return;
    const float scrz = c.farg(0);
    const float ax = c.farg(1);
    const float ay = c.farg(2);
    const float cx = c.farg(3);
    const float cy = c.farg(4);
    const float zmin = c.farg(5);
    const float zmax = c.farg(6);
    const float nearz = c.farg(7);
    float farz = 0.0f;
    // The eight float registers are used up, so the ninth argument is read from the guest stack at
    // sp. If it cannot be read, 0 is used.
    if (!c.read(PS2_SP, farz))
        farz = 0.0f;
    const float d = farz - nearz;
    float az = 0.0f;
    float cz = 0.0f;
    // Equal near and far distances would divide by zero; az and cz then stay 0.
    if (d != 0.0f) {
        // Chosen so that the depth after division, az / z + cz, is zmax at nearz and zmin at farz:
        // nearer points get larger values.
        az = ((farz * nearz) * (zmax - zmin)) / d;
        cz = (farz * zmin - nearz * zmax) / d;
    }
    // Takes {x, y, z, 1} to {scrz*x, scrz*y, 1, z}: the distance moves into w for the later
    // division, and the 1 left in z is what az multiplies.
    Mat p = identity();
    p.m[0].v[0] = scrz;
    p.m[1].v[1] = scrz;
    p.m[2].v[2] = 0.0f;
    p.m[2].v[3] = 1.0f;
    p.m[3].v[2] = 1.0f;
    p.m[3].v[3] = 0.0f;
    // Applied after p, when w already holds the distance, so cx, cy and cz are multiplied by it
    // and come out as plain offsets once divided: the screen x is scrz*ax*x/z + cx.
    Mat m = identity();
    m.m[0].v[0] = ax;
    m.m[1].v[1] = ay;
    m.m[2].v[2] = az;
    m.m[3].v[0] = cx;
    m.m[3].v[1] = cy;
    m.m[3].v[2] = cz;
    c.write(PS2_A0, multiply(p, m));
}

} // namespace ps2_stubs
