// libvu0 on the host: the listed edge cases, outputs that are also inputs,
// accesses that run past the end of a memory block, the vector-array
// transform and the identity matrix's byte-wise write.

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/guest_address.h"
#include "runtime/memory/ps2_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using veskar2::guestRdramBytes;
using veskar2::guestScratchpadBytes;

// Positive quiet NaN, 0x7FC00000. The screen test table negates it to get one with the sign bit
// set.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Comparing bits tells -0 from +0 and lets an expected NaN match, which float equality would not.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Gives each test a fresh runtime and register context. The helpers are public because
// putIdentity, a free function, calls put.
class Vu0Test : public ::testing::Test {
public:
    void SetUp() override {
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(guestRdramBytes));
        rdram = runtime->memory().rdram();
        scratchpad = runtime->memory().scratchpad();
    }

    // The address is a plain RDRAM offset, with neither wrapping nor mapping. Tests that reach the
    // scratchpad or cross a block end use the raw pointers instead.
    void put(uint32_t address, const std::vector<float>& values) {
        std::memcpy(rdram + address, values.data(), 4 * values.size());
    }
    std::vector<float> floats(uint32_t address, size_t n) {
        std::vector<float> out(n);
        std::memcpy(out.data(), rdram + address, 4 * n);
        return out;
    }
    std::vector<int32_t> ints(uint32_t address, size_t n) {
        std::vector<int32_t> out(n);
        std::memcpy(out.data(), rdram + address, 4 * n);
        return out;
    }
    std::vector<uint32_t> words(uint32_t address, size_t n) {
        std::vector<uint32_t> out(n);
        std::memcpy(out.data(), rdram + address, 4 * n);
        return out;
    }
    // Fills registers upward from a0, so a fifth value lands in the one after a3. Values are
    // sign-extended, and registers not listed keep what an earlier call left in them.
    void args(std::initializer_list<uint32_t> values) {
        unsigned reg = PS2_A0;
        for (uint32_t v : values)
            ctx.gpr[reg++].s64[0] = static_cast<int32_t>(v);
    }
    // Both halves of v0 are set to ones first, so a test that finds zero there knows the routine
    // wrote it.
    void call(HostHandler handler) {
        ctx.gpr[PS2_V0].u64[0] = ~0ull;
        ctx.gpr[PS2_V0].u64[1] = ~0ull;
        handler(rdram, &ctx, runtime.get());
    }

protected:
    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    uint8_t* scratchpad = nullptr;
    R5900Context ctx;
};

void putIdentity(Vu0Test& t, uint32_t address) {
    t.put(address, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
}

// ---- The edge list ----

struct VectorEdge {
    const char* what;
    HostHandler handler;
    std::vector<float> input;
    // Placed in f12 for every row, also for routines that take no divisor.
    float q;
    // Raw words, so that signed zeros, NaNs and integer results can share one table.
    std::vector<uint32_t> expected;
};

class Vu0VectorEdges : public Vu0Test, public ::testing::WithParamInterface<VectorEdge> {};

TEST_P(Vu0VectorEdges, WritesTheListedWords) {
    const VectorEdge& edge = GetParam();
    put(0x1000, edge.input);
    // The nines make a word the routine failed to write stand out.
    put(0x2000, {9, 9, 9, 9});
    args({0x2000, 0x1000});
    ctx.fpr[12].f = edge.q;
    call(edge.handler);
    EXPECT_EQ(words(0x2000, 4), edge.expected) << edge.what;
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
}

// In the DivVector row, -2 * 0 keeps its sign as 0x80000000, inf * 0 makes a new NaN with the sign
// bit set, and the NaN that came in stays 0x7FC00000. FTOI4 scales by 16 before truncating toward
// zero: -0.99 becomes -15.84 and then -15, and 2.5 becomes 40.
INSTANTIATE_TEST_SUITE_P(
    Table, Vu0VectorEdges,
    ::testing::Values(VectorEdge{"a vector shorter than 1e-6 normalises to zero",
                                 ps2_stubs::sceVu0Normalize,
                                 {1e-7f, 0, 0, 5},
                                 0,
                                 {0, 0, 0, 0}},
                      VectorEdge{"(3, 0, 4) normalises to (0.6, 0, 0.8), w = 0",
                                 ps2_stubs::sceVu0Normalize,
                                 {3, 0, 4, 9},
                                 0,
                                 {bitsOf(0.6f), 0, bitsOf(0.8f), 0}},
                      VectorEdge{"division by q = 0 multiplies by 0",
                                 ps2_stubs::sceVu0DivVector,
                                 {1, -2, inf, nan},
                                 0,
                                 {0, 0x80000000u, 0xFFC00000u, 0x7FC00000u}},
                      VectorEdge{"division by q = 0 keeps w in the XYZ form",
                                 ps2_stubs::sceVu0DivVectorXYZ,
                                 {1, -2, 3, 7},
                                 0,
                                 {0, 0x80000000u, 0, bitsOf(7)}},
                      VectorEdge{"FTOI4 truncates, out of range and NaN give the indefinite",
                                 ps2_stubs::sceVu0FTOI4Vector,
                                 {1e10f, -0.99f, nan, 2.5f},
                                 0,
                                 {0x80000000u, static_cast<uint32_t>(-15), 0x80000000u, 40}}));

struct PersEdge {
    std::vector<float> v;
    // Passed in a3. It chooses whether z and w come out with four fraction bits (0) or as whole
    // numbers (1).
    uint32_t mode;
    std::vector<int32_t> expected;
};

class Vu0PersEdges : public Vu0Test, public ::testing::WithParamInterface<PersEdge> {};

// With an identity matrix, what remains to be seen is the division by w and the conversion to
// integers.
TEST_P(Vu0PersEdges, IdentityTransform) {
    putIdentity(*this, 0x1000);
    put(0x1100, GetParam().v);
    args({0x1200, 0x1000, 0x1100, GetParam().mode});
    call(ps2_stubs::sceVu0RotTransPers);
    EXPECT_EQ(ints(0x1200, 4), GetParam().expected);
}

// x and y are scaled by 16 in both modes: 10.5 gives 168 and -3.25 gives -52. For z = 2 and w = 1,
// mode 0 gives 32 and 16, mode 1 gives 2 and 1. A w of 0 must give four zeros, not the integers an
// infinite quotient would convert to.
INSTANTIATE_TEST_SUITE_P(Table, Vu0PersEdges,
                         ::testing::Values(PersEdge{{10.5f, -3.25f, 2, 1}, 0, {168, -52, 32, 16}},
                                           PersEdge{{10.5f, -3.25f, 2, 1}, 1, {168, -52, 2, 1}},
                                           PersEdge{{1, 2, 3, 0}, 0, {0, 0, 0, 0}}));

struct ScreenEdge {
    std::vector<float> v;
    uint64_t expected;
};

class Vu0ScreenEdges : public Vu0Test, public ::testing::WithParamInterface<ScreenEdge> {};

// The answer comes back in v0 alone, and its upper half must be cleared.
TEST_P(Vu0ScreenEdges, ScreenTestByte) {
    put(0x1000, GetParam().v);
    args({0x1000});
    call(ps2_stubs::sceVu0ClipScreen);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], GetParam().expected);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
}

// In these rows 0x80 follows the sign bit of x, even for -0.0 and a negative NaN, and 0x40 marks
// an x of 0 or 4096, so both limits count as outside. -0.0 sets both bits and gives 0xC0. A
// positive NaN sets neither.
INSTANTIATE_TEST_SUITE_P(
    Table, Vu0ScreenEdges,
    ::testing::Values(ScreenEdge{{0, 100, 0, 1}, 0x40}, ScreenEdge{{100, 100, 0, 1}, 0},
                      ScreenEdge{{4096, 10, 0, 1}, 0x40}, ScreenEdge{{-0.0f, 10, 0, 1}, 0xC0},
                      ScreenEdge{{-nan, 10, 0, 1}, 0x80}, ScreenEdge{{nan, 10, 0, 1}, 0}));

// The fifth argument is the vertex count. With 0 the answer is still 1, not 0.
TEST_F(Vu0Test, ClipAllWithoutVerticesIsOutside) {
    args({0x1000, 0x1010, 0x1100, 0x2000, 0});
    call(ps2_stubs::sceVu0ClipAll);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 1u);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
}

// The w components of 100 are left out; they would add 10000 to the sum.
TEST_F(Vu0Test, InnerProductResultInF0AndV0) {
    put(0x1000, {1, 2, 3, 100});
    put(0x1010, {4, 5, 6, 100});
    args({0x1000, 0x1010});
    call(ps2_stubs::sceVu0InnerProduct);
    EXPECT_EQ(ctx.fpr[0].f, 32.0f);
    // v0 holds the float's bits, 0x42000000 for 32.0, not the number converted to an integer.
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x42000000u);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);

    // Only the second vector changes. The argument registers still hold the two addresses, so args
    // is not called again. The sum is now -4 + 10 + 18 = 24.
    put(0x1010, {-4, 5, 6, 100});
    call(ps2_stubs::sceVu0InnerProduct);
    EXPECT_EQ(ctx.fpr[0].f, 24.0f);
    put(0x1010, {-40, 5, 6, 100});
    call(ps2_stubs::sceVu0InnerProduct);
    EXPECT_EQ(ctx.fpr[0].f, -12.0f);
    // -40 + 10 + 18 = -12, whose bits have the top bit set. v0 sign-extends them as a 32-bit
    // value, so the upper word is all ones.
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0xFFFFFFFF00000000ull | bitsOf(-12.0f));
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
}

TEST_F(Vu0Test, ViewScreenMatrixWithEqualNearAndFar) {
    // The ninth float does not fit in f12 to f19, so it is read from the stack at sp. It equals
    // the last value of f below, which makes near and far the same.
    put(0x3000, {5.0f});
    ctx.gpr[PS2_SP].s64[0] = 0x3000;
    args({0x2000});
    const float f[8] = {512, 2, 3, 2048, 2048, 1, 16777215, 5};
    for (int i = 0; i < 8; ++i)
        ctx.fpr[12 + i].f = f[i];
    call(ps2_stubs::sceVu0ViewScreenMatrix);
    const std::vector<float> m = floats(0x2000, 16);
    // Equal near and far make the depth range zero. The two depth terms must then be exactly +0,
    // not the infinity or NaN of a division by zero; comparing bits rules out -0 as well.
    EXPECT_EQ(bitsOf(m[4 * 2 + 2]), 0u); // cz
    EXPECT_EQ(bitsOf(m[4 * 3 + 2]), 0u); // az
    // 512 * 2 = 1024, so the terms that do not depend on depth are still worked out.
    EXPECT_EQ(m[0], 1024.0f);
    EXPECT_EQ(m[4 * 2 + 0], 2048.0f);
}

TEST_F(Vu0Test, CopyVectorXYZKeepsTheTargetsW) {
    put(0x1000, {1, 2, 3, 4});
    // The target starts with recognisable bytes, so the last four show whether w was left alone.
    std::memcpy(rdram + 0x2000, "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDE\xAD\xBE\xEF",
                16);
    args({0x2000, 0x1000});
    call(ps2_stubs::sceVu0CopyVectorXYZ);
    EXPECT_EQ(floats(0x2000, 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::memcmp(rdram + 0x200C, "\xDE\xAD\xBE\xEF", 4), 0);
}

// ---- Output in the same memory as an input ----

struct AliasCase {
    const char* name;
    HostHandler handler;
    uint32_t inputBytes; // at a1, the one the output overlaps
    // Sets how much of the output is compared. It can be larger than the input, as with
    // CameraMatrix, which writes 64 bytes over a 16-byte vector.
    uint32_t outputBytes;
};

class Vu0Alias : public Vu0Test, public ::testing::WithParamInterface<AliasCase> {};

// Runs the routine twice on equal inputs, first with the output apart and then on top of a1. A
// routine that wrote part of its output before reading all of its input would give different words
// the second time.
TEST_P(Vu0Alias, SameResultAsSeparateMemory) {
    const AliasCase& c = GetParam();
    std::vector<float> in(c.inputBytes / 4);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.25f + static_cast<float>((i * 7) % 5) - static_cast<float>(i % 3) * 0.5f;
    const std::vector<float> other = {0.5f, -1.5f, 2, 0.75f, 3,    1,    -2, 4,
                                      1,    0,     0, 0,     0.5f, 0.5f, 1,  1};
    // Separate memory: output at 0x4000, holding the same bytes beforehand.
    put(0x1000, in);
    // CopyVectorXYZ leaves the output's w as it was. Without these bytes, that w would be old
    // memory in this run but in[3] in the overlapping one, and the two could not be compared.
    put(0x4000, in);
    put(0x2000, other);
    put(0x2100, other);
    put(0x2200, other);
    // Enough pointers for the longest argument list in the table, so one call fits every routine.
    // All the further inputs hold the same 16 floats.
    args({0x4000, 0x1000, 0x2000, 0x2100, 0x2200});
    // Scalars for the routines that take angles, factors or limits. They are set once, so the
    // second call relies on the first leaving f12 to f14 alone.
    ctx.fpr[12].f = 0.3f;
    ctx.fpr[13].f = 0.6f;
    ctx.fpr[14].f = -0.2f;
    call(c.handler);
    const std::vector<uint32_t> separate = words(0x4000, c.outputBytes / 4);
    // The output over the input at a1.
    put(0x1000, in);
    args({0x1000, 0x1000, 0x2000, 0x2100, 0x2200});
    call(c.handler);
    EXPECT_EQ(words(0x1000, c.outputBytes / 4), separate) << c.name;
}

// One name gives both the handler and the text of the test's name, so the two cannot drift apart.
#define VX_ALIAS(name, in, out)                                                                    \
    AliasCase {                                                                                    \
#name, ps2_stubs::name, in, out                                                            \
    }
// The sizes are those of the input at a1 and of the output. The lambda names each test after its
// routine, and GoogleTest needs those names to be unique, so a routine can be listed once.
INSTANTIATE_TEST_SUITE_P(
    EveryRoutine, Vu0Alias,
    ::testing::Values(VX_ALIAS(sceVu0AddVector, 16, 16), VX_ALIAS(sceVu0ApplyMatrix, 64, 16),
                      VX_ALIAS(sceVu0CameraMatrix, 16, 64), VX_ALIAS(sceVu0ClampVector, 16, 16),
                      VX_ALIAS(sceVu0CopyMatrix, 64, 64), VX_ALIAS(sceVu0CopyVector, 16, 16),
                      VX_ALIAS(sceVu0CopyVectorXYZ, 16, 16), VX_ALIAS(sceVu0DivVector, 16, 16),
                      VX_ALIAS(sceVu0DivVectorXYZ, 16, 16),
                      VX_ALIAS(sceVu0DropShadowMatrix, 16, 64), VX_ALIAS(sceVu0FTOI0Vector, 16, 16),
                      VX_ALIAS(sceVu0FTOI4Vector, 16, 16), VX_ALIAS(sceVu0ITOF0Vector, 16, 16),
                      VX_ALIAS(sceVu0ITOF12Vector, 16, 16), VX_ALIAS(sceVu0ITOF4Vector, 16, 16),
                      VX_ALIAS(sceVu0InterVector, 16, 16), VX_ALIAS(sceVu0InterVectorXYZ, 16, 16),
                      VX_ALIAS(sceVu0InversMatrix, 64, 64),
                      VX_ALIAS(sceVu0LightColorMatrix, 16, 64), VX_ALIAS(sceVu0MulMatrix, 64, 64),
                      VX_ALIAS(sceVu0MulVector, 16, 16), VX_ALIAS(sceVu0NormalLightMatrix, 16, 64),
                      VX_ALIAS(sceVu0Normalize, 16, 16), VX_ALIAS(sceVu0OuterProduct, 16, 16),
                      VX_ALIAS(sceVu0RotMatrix, 64, 64), VX_ALIAS(sceVu0RotMatrixX, 64, 64),
                      VX_ALIAS(sceVu0RotMatrixY, 64, 64), VX_ALIAS(sceVu0RotMatrixZ, 64, 64),
                      VX_ALIAS(sceVu0RotTransPers, 64, 16), VX_ALIAS(sceVu0ScaleVector, 16, 16),
                      VX_ALIAS(sceVu0ScaleVectorXYZ, 16, 16), VX_ALIAS(sceVu0SubVector, 16, 16),
                      VX_ALIAS(sceVu0TransMatrix, 64, 64), VX_ALIAS(sceVu0TransposeMatrix, 64, 64)),
    [](const auto& info) { return std::string(info.param.name); });
#undef VX_ALIAS

// ---- Accesses that run past the end of a block ----

class Vu0BlockEnd : public Vu0Test, public ::testing::WithParamInterface<uint32_t> {};

// A matrix read 1-63 bytes before the end of RDRAM continues at its start.
TEST_P(Vu0BlockEnd, MatrixReadWrapsAtTheEndOfRdram) {
    // With 20, for example, the first 20 bytes of the matrix lie at the end of RDRAM and the other
    // 44 at offsets 0 to 43.
    const uint32_t before = GetParam();
    uint8_t pattern[64];
    for (uint32_t i = 0; i < 64; ++i)
        pattern[i] = static_cast<uint8_t>(0x40 + i);
    for (uint32_t i = 0; i < 64; ++i)
        rdram[(guestRdramBytes - before + i) % guestRdramBytes] = pattern[i];
    // The target at 0x100000 is clear of both pieces of the source.
    args({0x100000, guestRdramBytes - before});
    call(ps2_stubs::sceVu0CopyMatrix);
    EXPECT_EQ(std::memcmp(rdram + 0x100000, pattern, 64), 0);
}

// A vector written there through a KSEG0 address wraps the same way.
TEST_P(Vu0BlockEnd, VectorWriteWrapsAtTheEndOfRdram) {
    // A vector is 16 bytes long, so it crosses the end for distances of 1 to 15. The parameter is
    // folded into that range: 20 becomes 4, and 16, 32 and 48 become 15.
    const uint32_t before = GetParam() % 16 == 0 ? 15 : GetParam() % 16;
    put(0x1000, {1, 2, 3, 4});
    args({0x80000000u | (guestRdramBytes - before), 0x1000});
    call(ps2_stubs::sceVu0CopyVector);
    uint8_t got[16];
    for (uint32_t i = 0; i < 16; ++i)
        got[i] = rdram[(guestRdramBytes - before + i) % guestRdramBytes];
    EXPECT_EQ(std::memcmp(got, rdram + 0x1000, 16), 0);
}

// Past the scratchpad's last byte the window ends: each byte beyond it takes
// the address rule's answer for an address outside every window, RDRAM
// offset 0, so all of them land on that one byte.
TEST_P(Vu0BlockEnd, ScratchpadAccessesStayInGuestMemory) {
    const uint32_t before = GetParam();
    const uint32_t start = 0x70000000u + guestScratchpadBytes - before;
    float pattern[16];
    // Sixteen different values, so any mixed-up row or column shows.
    for (int i = 0; i < 16; ++i)
        pattern[i] = static_cast<float>(i + 1);
    float transposed[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            transposed[4 * i + j] = pattern[4 * j + i];
    std::memcpy(rdram + 0x2000, pattern, 64);
    args({start, 0x2000});
    call(ps2_stubs::sceVu0TransposeMatrix);
    const auto* written = reinterpret_cast<const uint8_t*>(transposed);
    // The first part of the matrix, up to the end of the window, must be in the scratchpad
    // unchanged.
    EXPECT_EQ(std::memcmp(scratchpad + guestScratchpadBytes - before, written, before), 0);
    // The bytes past the end all go to the same place, so the last one written stays: byte 63, the
    // top byte of 16.0f, which is 0x41.
    EXPECT_EQ(rdram[0], written[63]);

    // Now the reading direction. The marker at offset 0 should be read for each source byte past
    // the end, while the scratchpad still holds what the first half wrote.
    rdram[0] = 0x5A;
    args({0x3000, start});
    call(ps2_stubs::sceVu0TransposeMatrix);
    uint8_t source[64];
    for (uint32_t i = 0; i < 64; ++i)
        source[i] = i < before ? scratchpad[guestScratchpadBytes - before + i] : 0x5A;
    float m[16];
    // Going through bytes matters when the distance is not a multiple of 4: one float is then made
    // partly of scratchpad bytes and partly of 0x5A.
    std::memcpy(m, source, 64);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            transposed[4 * i + j] = m[4 * j + i];
    EXPECT_EQ(std::memcmp(rdram + 0x3000, transposed, 64), 0);
}

// Range leaves out its upper end, so this runs 1 to 63, each distance at which a 64-byte matrix
// straddles the end.
INSTANTIATE_TEST_SUITE_P(OneTo63Bytes, Vu0BlockEnd, ::testing::Range(1u, 64u));

// ---- The vector-array transform ----

TEST_F(Vu0Test, RotTransPersNWithCountZeroWritesNothing) {
    putIdentity(*this, 0x1000);
    put(0x2000, {1, 2, 3, 1});
    put(0x3000, {7, 7, 7, 7});
    // The count goes in a3 and the mode in the register after it. With a count of 0 the sevens at
    // the output must survive.
    args({0x3000, 0x1000, 0x2000, 0, 0});
    call(ps2_stubs::sceVu0RotTransPersN);
    EXPECT_EQ(floats(0x3000, 4), (std::vector<float>{7, 7, 7, 7}));
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
}

TEST_F(Vu0Test, RotTransPersNOverTenThousandElementsMatchesTheSingleForm) {
    constexpr uint32_t count = 10000;
    // The 0.01 makes w depend on z, about 2 at z = 100, so the division by w has real work to do.
    put(0x1000,
        {0.9f, 0.1f, -0.2f, 0, -0.1f, 0.8f, 0.3f, 0, 0.2f, -0.3f, 0.7f, 0.01f, 5, -7, 40, 1});
    std::vector<float> vertices(4 * count);
    // The remainders by 97, 89 and 13 do not repeat together within 10000 elements, so each vertex
    // is different and a result from the wrong element shows.
    for (uint32_t i = 0; i < count; ++i) {
        vertices[4 * i] = static_cast<float>(i % 97) - 48.5f;
        vertices[4 * i + 1] = static_cast<float>(i % 89) * 0.75f;
        vertices[4 * i + 2] = static_cast<float>(i % 13) + 100.0f;
        vertices[4 * i + 3] = 1.0f;
    }
    // 10000 vertices take 160000 bytes, so the input ends at 0x227100, well before the output at
    // 0x400000. The single form writes to 0x800000, clear of both.
    put(0x200000, vertices);
    for (uint32_t mode : {0u, 1u}) {
        args({0x400000, 0x1000, 0x200000, count, mode});
        call(ps2_stubs::sceVu0RotTransPersN);
        for (uint32_t i = 0; i < count; i += 1) {
            // The single form takes its mode in a3, where the array form has its count.
            args({0x800000, 0x1000, 0x200000 + 16 * i, mode});
            call(ps2_stubs::sceVu0RotTransPers);
            // ASSERT stops at the first element that differs instead of printing thousands of
            // failures.
            ASSERT_EQ(ints(0x400000 + 16 * i, 4), ints(0x800000, 4)) << "element " << i;
        }
    }
}

// ---- The identity matrix ----

TEST_F(Vu0Test, UnitMatrixWrapsAtTheEndOfRdram) {
    // 20 bytes before the end leaves room for five words there; the other eleven go to the start
    // of RDRAM.
    args({guestRdramBytes - 20});
    call(ps2_stubs::sceVu0UnitMatrix);
    float m[16];
    uint8_t* bytes = reinterpret_cast<uint8_t*>(m);
    for (uint32_t i = 0; i < 64; ++i)
        bytes[i] = rdram[(guestRdramBytes - 20 + i) % guestRdramBytes];
    // In a row of 16 words the diagonal is at 0, 5, 10 and 15, the multiples of 5.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m[i], i % 5 == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
}

TEST_F(Vu0Test, UnitMatrixWithoutAScratchpadBlockGoesThroughByteWrites) {
    // A second memory object withdraws the published scratchpad; this
    // runtime's memory still serves the scratchpad window byte by byte.
    veskar2::PS2Memory other;
    // Checks the premise: with a block still published, the call below would not take the
    // byte-wise path.
    ASSERT_EQ(veskar2::publishedScratchpad(), nullptr);
    ::testing::internal::CaptureStderr();
    args({0x70000100});
    call(ps2_stubs::sceVu0UnitMatrix);
    // A failed write logs a line to stderr, so silence here means each byte was accepted.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    float m[16];
    std::memcpy(m, scratchpad + 0x100, 64);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m[i], i % 5 == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);

    // Other routines stop at a scratchpad pointer without a block.
    put(0x1000, {1, 2, 3, 4});
    args({0x70000200, 0x1000});
    call(ps2_stubs::sceVu0CopyVector);
    EXPECT_EQ(floats(0x1000, 1)[0], 1.0f);
    // The first word of the copy would be 1.0f, which is not all zero bytes, so zeros here mean
    // that nothing was written.
    EXPECT_EQ(std::memcmp(scratchpad + 0x200, "\0\0\0\0", 4), 0);
}

TEST_F(Vu0Test, UnitMatrixFailuresAreLoggedEightTimes) {
    ::testing::internal::CaptureStderr();
    // Two calls more than the log limit. v0 must be 0 in each of them, logged or not.
    for (int i = 0; i < 10; ++i) {
        args({0xFFFFFFF0u});
        call(ps2_stubs::sceVu0UnitMatrix);
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
    }
    std::string expected;
    for (int i = 0; i < 8; ++i)
        expected += "sceVu0UnitMatrix: failed to write matrix at 0xfffffff0\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
}

TEST_F(Vu0Test, WithoutRdramNothingIsTouched) {
    put(0x1000, {1, 2, 3, 4});
    args({0x2000, 0x1000});
    // The routines are called directly here to pass a null RDRAM pointer. That goes round call, so
    // v0 gets its nonzero start by hand.
    ctx.gpr[PS2_V0].u64[0] = 5;
    ps2_stubs::sceVu0CopyVector(nullptr, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
    EXPECT_EQ(floats(0x2000, 1)[0], 0.0f);
    // Three vertices this time. Without memory the answer is 0, unlike the 1 given for a count of
    // zero.
    args({0x1000, 0x1010, 0x1100, 0x2000, 3});
    ps2_stubs::sceVu0ClipAll(nullptr, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
}

} // namespace
