// Emitted functions run natively, entered through ms_abi pointers as the
// recompiler's callers enter generated code, and compared with the same
// operations done by the compiler's intrinsics under the VU's MXCSR.

#include "emit_buffer.h"

#include "orvex/common/ExecutableMemory.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

using namespace x86Emitter;
using namespace emittest;

extern "C" std::uint64_t vx_frame_thunk(const void* fn, std::uint64_t* out);
extern "C" void vx_probe_rsp();
extern "C" std::uint64_t vx_probed_rsp();

namespace {

constexpr std::uint32_t kVuMxcsr = 0xFFC0;

using VecFn = void(__attribute__((ms_abi)) *)(float* out, const float* a, const float* b);
using IntFn = std::uint64_t(__attribute__((ms_abi)) *)(std::uint64_t a, std::uint64_t b);

std::uint8_t* codeArea() {
    static std::uint8_t* area = static_cast<std::uint8_t*>(
        MapExecutableNearImage(reinterpret_cast<const void*>(&codeArea), 1 << 20));
    return area;
}

bool hostHasAvx() {
    return __builtin_cpu_supports("avx");
}

// Emits a function into the code area and returns its entry.
template <typename Fn>
Fn emitFunction(bool avx, const std::function<void()>& body, const void* rbxBase = nullptr) {
    static std::size_t used = 0;
    std::uint8_t* at = codeArea() + used;
    EmitScope scope(at, avx, rbxBase);
    body();
    used += static_cast<std::size_t>(GetCursor() - at);
    used = (used + 63) & ~std::size_t{63};
    return reinterpret_cast<Fn>(at);
}

struct Vec {
    alignas(16) float f[4];
};

template <typename Op> Vec underVuMode(Op op) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(kVuMxcsr);
    Vec r;
    op(r);
    _mm_setcsr(saved);
    return r;
}

std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST(EmitterNative, CodeAreaIsNearTheImage) {
    ASSERT_NE(codeArea(), nullptr);
    const std::int64_t d = addr(codeArea()) - addr(reinterpret_cast<const void*>(&codeArea));
    EXPECT_LT(d < 0 ? -d : d, std::int64_t{2} << 30);
}

TEST(EmitterNative, VectorArithmeticMatchesIntrinsicsUnderVuMode) {
    ASSERT_NE(codeArea(), nullptr);
    struct Op {
        const char* name;
        SimdOpInfo d;
        __m128 (*ref)(__m128, __m128);
    };
    const Op ops[] = {
        {"add", ops::ADDPS, [](__m128 a, __m128 b) { return _mm_add_ps(a, b); }},
        {"sub", ops::SUBPS, [](__m128 a, __m128 b) { return _mm_sub_ps(a, b); }},
        {"mul", ops::MULPS, [](__m128 a, __m128 b) { return _mm_mul_ps(a, b); }},
        {"min", ops::MINPS, [](__m128 a, __m128 b) { return _mm_min_ps(a, b); }},
        {"max", ops::MAXPS, [](__m128 a, __m128 b) { return _mm_max_ps(a, b); }},
        {"addss", ops::ADDSS, [](__m128 a, __m128 b) { return _mm_add_ss(a, b); }},
        {"and", ops::ANDPS, [](__m128 a, __m128 b) { return _mm_and_ps(a, b); }},
    };
    std::mt19937 rng(7);
    std::vector<float> samples = {1.0f,        -1.0f,   0.1f, 3.0e38f,         -3.0e38f,
                                  1e-39f,      -1e-40f, 0.0f, 1.17549435e-38f, 7.0f,
                                  1.0f / 3.0f, -2.5f};
    std::uniform_real_distribution<float> any(-1e6f, 1e6f);
    for (int i = 0; i < 64; ++i)
        samples.push_back(any(rng));
    for (bool avx : {false, true}) {
        if (avx && !hostHasAvx())
            continue;
        for (const Op& op : ops) {
            // out = a op b through three-operand requests: destination xmm2
            // (SSE copies a in first), sources in a plain and an extended register.
            const VecFn fn = emitFunction<VecFn>(avx, [&] {
                MoveVector(movPs, xmm0, Mem(16, rdx));
                MoveVector(movPs, xmm9, Mem(16, r8));
                Simd(op.d, xmm2, xmm0, xmm9);
                MoveVector(movPs, Mem(16, rcx), xmm2);
                Ret();
            });
            for (std::size_t i = 0; i + 8 <= samples.size(); i += 4) {
                Vec a, b;
                std::memcpy(a.f, &samples[i], 16);
                std::memcpy(b.f, &samples[i + 4], 16);
                const Vec want = underVuMode(
                    [&](Vec& r) { _mm_store_ps(r.f, op.ref(_mm_load_ps(a.f), _mm_load_ps(b.f))); });
                const Vec got = underVuMode([&](Vec& r) { fn(r.f, a.f, b.f); });
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(bits(got.f[k]), bits(want.f[k]))
                        << op.name << (avx ? " vex" : " sse") << " lane " << k;
            }
        }
    }
}

TEST(EmitterNative, IntegerFormsMatchTheirMeaning) {
    ASSERT_NE(codeArea(), nullptr);
    struct Prog {
        const char* name;
        std::function<void()> body;
        std::uint64_t (*ref)(std::uint64_t, std::uint64_t);
    };
    const Prog progs[] = {
        {"(a+b)<<3",
         [] {
             Mov(rax, rcx);
             ADD(rax, rdx);
             SHL(rax, 3);
         },
         [](std::uint64_t a, std::uint64_t b) { return (a + b) << 3; }},
        {"a32-b32",
         [] {
             Mov(eax, ecx);
             SUB(eax, edx);
         },
         [](std::uint64_t a, std::uint64_t b) { return std::uint64_t(std::uint32_t(a - b)); }},
        {"imm chain",
         [] {
             MovImm(rax, -5);
             ADD(rax, 1000);
             XOR(rax, rcx);
             AND(eax, 0xFFFF0);
         },
         [](std::uint64_t a, std::uint64_t) {
             return std::uint64_t(std::uint32_t((std::uint64_t(-5) + 1000) ^ a) & 0xFFFF0);
         }},
        {"sar/shr",
         [] {
             Mov(rax, rcx);
             SAR(rax, 7);
             Mov(r10, rdx);
             SHR(r10, 60);
             OR(rax, r10);
         },
         [](std::uint64_t a, std::uint64_t b) {
             return std::uint64_t(std::int64_t(a) >> 7) | (b >> 60);
         }},
        {"lea forms",
         [] {
             LoadEffectiveAddress(rax, rcx * 8 + rdx + 40);
             LoadEffectiveAddress(r11, rcx + rdx);
             ADD(rax, r11);
             LoadEffectiveAddress(r9, rdx * 9);
             SUB(rax, r9);
         },
         [](std::uint64_t a, std::uint64_t b) { return a * 8 + b + 40 + a + b - b * 9; }},
        {"imm64 and byte regs",
         [] {
             MovImm(rax, 0x123456789ABCDEF0LL);
             Mov(r8, rcx);
             ADD(r8b, 3);
             Movzx(r8d, RegOperand(2, 8));
             XOR(rax, r8);
         },
         [](std::uint64_t a, std::uint64_t) -> std::uint64_t {
             const std::uint64_t low = (a & 0xFF00) | ((a + 3) & 0xFF);
             return 0x123456789ABCDEF0ull ^ low;
         }},
        {"stack",
         [] {
             Push(rcx);
             Push(rdx);
             Pop(rax);
             Pop(r11);
             SUB(rax, r11);
             NEG(rax);
         },
         [](std::uint64_t a, std::uint64_t b) { return a - b; }},
        {"memory",
         [] {
             Mov(Mem(8, rsp + 8), rcx); // the home area belongs to the callee
             ADD(Mem(8, rsp + 8), rdx);
             Mov(rax, Mem(8, rsp + 8));
             Inc(rax);
         },
         [](std::uint64_t a, std::uint64_t b) { return a + b + 1; }},
    };
    std::mt19937_64 rng(11);
    for (const Prog& p : progs) {
        const IntFn fn = emitFunction<IntFn>(false, [&] {
            p.body();
            Ret();
        });
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t a = rng(), b = i < 4 ? std::uint64_t(i) : rng();
            EXPECT_EQ(fn(a, b), p.ref(a, b)) << p.name << " " << a << " " << b;
        }
    }
}

// The host side of the call tests: Windows x64 on every system.
__attribute__((ms_abi)) std::uint64_t hostPair(std::uint32_t x, std::uint32_t y) {
    return std::uint64_t(x) * 1000003u + y;
}

TEST(EmitterNative, HostCallsSetUpTheirArguments) {
    ASSERT_NE(codeArea(), nullptr);
    const void* host = reinterpret_cast<const void*>(&hostPair);
    struct Call {
        const char* name;
        std::function<void()> setup;
        std::uint64_t (*ref)(std::uint64_t, std::uint64_t);
    };
    const Call calls[] = {
        {"swap through the stack", [&] { EmitHostCall(host, edx, ecx); },
         [](std::uint64_t a, std::uint64_t b) {
             return hostPair(std::uint32_t(b), std::uint32_t(a));
         }},
        {"a2 in rcx",
         [&] {
             Mov(r9, rdx);
             EmitHostCall(host, r9d, ecx);
         },
         [](std::uint64_t a, std::uint64_t b) {
             return hostPair(std::uint32_t(b), std::uint32_t(a));
         }},
        {"other registers",
         [&] {
             Mov(r10, rcx);
             Mov(r11, rdx);
             EmitHostCall(host, r11d, r10d);
         },
         [](std::uint64_t a, std::uint64_t b) {
             return hostPair(std::uint32_t(b), std::uint32_t(a));
         }},
        {"immediate", [&] { EmitHostCall(host, 77, edx); },
         [](std::uint64_t, std::uint64_t b) { return hostPair(77, std::uint32_t(b)); }},
        {"memory",
         [&] {
             Mov(Mem(8, rsp + 48), rdx); // the caller's home area
             MovImm(edx, 0);
             EmitHostCall(host, Mem(4, rsp + 48));
         },
         [](std::uint64_t, std::uint64_t b) { return hostPair(std::uint32_t(b), 0); }},
    };
    for (const Call& c : calls) {
        const IntFn fn = emitFunction<IntFn>(false, [&] {
            SUB(rsp, 40); // 16-byte alignment and the home area
            c.setup();
            ADD(rsp, 40);
            Ret();
        });
        for (std::uint64_t a :
             {std::uint64_t{1}, std::uint64_t{0xFFFFFFFF12345678}, std::uint64_t{42}})
            for (std::uint64_t b : {std::uint64_t{9}, std::uint64_t{0xABCDEF01}})
                EXPECT_EQ(fn(a, b), c.ref(a, b)) << c.name;
    }
}

TEST(EmitterNative, FrameKeepsCalleeSavedStateAndAlignsInnerCalls) {
    ASSERT_NE(codeArea(), nullptr);
    alignas(16) static std::uint32_t block[64];
    block[2] = 0xC0FFEE11;
    for (bool avx : {false, true}) {
        if (avx && !hostHasAvx())
            continue;
        for (const void* base :
             {static_cast<const void*>(block), static_cast<const void*>(nullptr)}) {
            const void* fn = emitFunction<const void*>(
                avx,
                [&] {
                    {
                        StackFrameScope frame(false, true, 0);
                        if (base != nullptr)
                            Mov(eax, Mem(4, &block[2])); // [rbx+8]: the prologue loaded RBX
                        else
                            MovImm(eax, 0xC0FFEE11);
                        for (RegOperand r : {rbx, rbp, rdi, rsi, r12, r13, r14, r15})
                            MovImm(r, 0x0BADBADBADBAD000LL + r.id);
                        for (int i = 6; i < 16; ++i)
                            Simd(ops::PCMPEQD, xmm(i), xmm(i));
                        Mov(r12, rax);
                        EmitHostCall(reinterpret_cast<const void*>(&vx_probe_rsp));
                        Mov(rax, r12);
                    }
                    Ret();
                },
                base);
            std::uint64_t out[1] = {0};
            const std::uint64_t changed = vx_frame_thunk(fn, out);
            EXPECT_EQ(changed, 0u) << "registers changed: 0x" << std::hex << changed;
            EXPECT_EQ(out[0] & 0xFFFFFFFF, 0xC0FFEE11u);
            EXPECT_EQ(vx_probed_rsp() & 15, 8u) << "RSP not 16-byte aligned at the inner call";
        }
    }
}

} // namespace
