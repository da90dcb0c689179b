// Emission rate of a mixed instruction stream (the byte table's forms) in
// nanoseconds per instruction, beside the same stream written by xbyak.

#include "orvex/emitter/Emitter.h"
#include "orvex/emitter/Simd.h"

#include <benchmark/benchmark.h>
#include <xbyak/xbyak.h>

#include <cstdint>

namespace {

constexpr int kRepeats = 64;
constexpr std::size_t kBufferBytes = 1 << 20;

alignas(4096) std::uint8_t buffer[kBufferBytes];
alignas(16) std::uint32_t block[64];

// One pass of the stream; returns the instruction count.
int emitStream(bool avx) {
    using namespace x86Emitter;
    Mov(eax, Mem(4, rbp));
    Mov(r9, Mem(8, r10 * 2 + rax + 0x40));
    Mov(Mem(4, rcx + 8), eax);
    ADD(ecx, 1000);
    ADD(ecx, 100);
    SUB(rsp, 160);
    CMP(r10d, -1);
    AND(eax, 0xFF);
    MovImm(eax, 0);
    MovImm(r9d, 5);
    MovImm(rax, 0x123456789ABCLL);
    SHL(eax, 3);
    SAR(r11, 63);
    Test(ecx, 1);
    Inc(eax);
    Push(r12);
    Pop(r12);
    LoadEffectiveAddress(rax, rcx * 4 + 8);
    Movzx(eax, cx);
    Mov(eax, Mem(4, &block[25])); // [rbx+100]
    ADD(Mem(4, rbx + 8), 1);
    CallReg(rax);
    Mov(Mem(8, rsp + 16), r8);
    JumpToKnownTarget(condNE, GetCursor() - 16);
    int count = 24;
    if (!avx) {
        Simd(ops::ADDPS, xmm1, xmm2);
        MoveVector(movAlignedPs, xmm1, Mem(16, rax));
        MoveVector(movPs, Mem(16, rcx), xmm2);
        SimdImm(ops::PSHUFD, xmm0, xmm1, 0x1B);
        SimdImm(ops::BLENDPS, xmm1, xmm1, xmm2, 5);
        Simd(ops::PXOR, xmm8, xmm8);
        MoveSSLoad(xmm0, Mem(4, rcx));
        MoveFromXmm(eax, xmm0);
        SimdShift(ops::PSRLD_I, xmm3, xmm3, 4);
        Simd(ops::MULPS, xmm8, Mem(16, rdx + 0x20));
        SimdCmp(ops::CMPPS, cmpLT, xmm0, xmm0, xmm1);
        Simd(ops::MINPS, xmm4, xmm12);
        Simd(ops::MAXSS, xmm4, xmm5);
        Simd(ops::PCMPEQD, xmm6, xmm7);
        MoveVector(movAlignedPs, Mem(16, rsp + 0x40), xmm14);
        Simd(ops::ANDPS, xmm2, xmm10);
    } else {
        Simd(ops::ADDPS, xmm1, xmm2, xmm9);
        MoveVector(movAlignedPs, xmm1, Mem(16, rax));
        MoveVector(movPs, Mem(16, rcx), xmm2);
        SimdImm(ops::PSHUFD, xmm0, xmm1, 0x1B);
        SimdImm(ops::BLENDPS, xmm1, xmm3, xmm2, 5);
        Simd(ops::PXOR, xmm8, xmm8, xmm8);
        MoveSSLoad(xmm0, Mem(4, rcx));
        MoveFromXmm(eax, xmm0);
        SimdShift(ops::PSRLD_I, xmm3, xmm5, 4);
        Simd(ops::MULPS, xmm8, xmm2, Mem(16, rdx + 0x20));
        SimdCmp(ops::CMPPS, cmpLT, xmm0, xmm3, xmm1);
        Simd(ops::MINPS, xmm4, xmm12, xmm1);
        Simd(ops::MAXSS, xmm4, xmm5, xmm6);
        Simd(ops::PCMPEQD, xmm6, xmm7, xmm11);
        MoveVector(movAlignedPs, Mem(16, rsp + 0x40), xmm14);
        Simd(ops::SUBPS, xmm1, xmm2, xmm9);
    }
    return count + 16;
}

struct XbyakStream : Xbyak::CodeGenerator {
    XbyakStream() : Xbyak::CodeGenerator(kBufferBytes, Xbyak::DontSetProtectRWE) {}

    void stream(bool avx) {
        using namespace Xbyak::util;
        mov(eax, ptr[rbp]);
        mov(r9, ptr[rax + r10 * 2 + 0x40]);
        mov(ptr[rcx + 8], eax);
        add(ecx, 1000);
        add(ecx, 100);
        sub(rsp, 160);
        cmp(r10d, -1);
        and_(eax, 0xFF);
        xor_(eax, eax);
        mov(r9d, 5);
        mov(rax, 0x123456789ABCULL);
        shl(eax, 3);
        sar(r11, 63);
        test(ecx, 1);
        inc(eax);
        push(r12);
        pop(r12);
        lea(rax, ptr[rcx * 4 + 8]);
        movzx(eax, cx);
        mov(eax, ptr[rbx + 100]);
        add(dword[rbx + 8], 1);
        call(rax);
        mov(ptr[rsp + 16], r8);
        jnz(getCurr() - 16);
        if (!avx) {
            addps(xmm1, xmm2);
            movaps(xmm1, ptr[rax]);
            movups(ptr[rcx], xmm2);
            pshufd(xmm0, xmm1, 0x1B);
            blendps(xmm1, xmm2, 5);
            pxor(xmm8, xmm8);
            movss(xmm0, dword[rcx]);
            movd(eax, xmm0);
            psrld(xmm3, 4);
            mulps(xmm8, ptr[rdx + 0x20]);
            cmpps(xmm0, xmm1, 1);
            minps(xmm4, xmm12);
            maxss(xmm4, xmm5);
            pcmpeqd(xmm6, xmm7);
            movaps(ptr[rsp + 0x40], xmm14);
            andps(xmm2, xmm10);
        } else {
            vaddps(xmm1, xmm9, xmm2);
            vmovaps(xmm1, ptr[rax]);
            vmovups(ptr[rcx], xmm2);
            vpshufd(xmm0, xmm1, 0x1B);
            vblendps(xmm1, xmm3, xmm2, 5);
            vpxor(xmm8, xmm8, xmm8);
            vmovss(xmm0, dword[rcx]);
            vmovd(eax, xmm0);
            vpsrld(xmm3, xmm5, 4);
            vmulps(xmm8, xmm2, ptr[rdx + 0x20]);
            vcmpps(xmm0, xmm3, xmm1, 1);
            vminps(xmm4, xmm12, xmm1);
            vmaxss(xmm4, xmm5, xmm6);
            vpcmpeqd(xmm6, xmm7, xmm11);
            vmovaps(ptr[rsp + 0x40], xmm14);
            vsubps(xmm1, xmm2, xmm9);
        }
    }
};

void setRate(benchmark::State& state, std::int64_t instructions) {
    // Seconds per 1e9 instructions: nanoseconds per instruction.
    state.counters["ns_per_insn"] =
        benchmark::Counter(static_cast<double>(instructions) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Emitter(benchmark::State& state, bool avx) {
    x86Emitter::avxEnabled = avx;
    x86Emitter::SetRbxBase(block);
    std::int64_t instructions = 0;
    for (auto _ : state) {
        x86Emitter::SetCursor(buffer + 64);
        for (int i = 0; i < kRepeats; ++i)
            instructions += emitStream(avx);
        benchmark::DoNotOptimize(x86Emitter::GetCursor());
        benchmark::ClobberMemory();
    }
    setRate(state, instructions);
    state.counters["bytes_per_pass"] =
        static_cast<double>(x86Emitter::GetCursor() - buffer - 64) / kRepeats;
    x86Emitter::SetRbxBase(nullptr);
}

void Xbyak(benchmark::State& state, bool avx) {
    XbyakStream gen;
    std::int64_t instructions = 0;
    for (auto _ : state) {
        gen.reset();
        gen.nop(64); // the same distance back for the jump as the emitter's stream
        for (int i = 0; i < kRepeats; ++i) {
            gen.stream(avx);
            instructions += 40;
        }
        benchmark::DoNotOptimize(gen.getCurr());
        benchmark::ClobberMemory();
    }
    setRate(state, instructions);
    state.counters["bytes_per_pass"] = static_cast<double>(gen.getSize() - 64) / kRepeats;
}

void BM_EmitterSse(benchmark::State& s) {
    Emitter(s, false);
}
void BM_XbyakSse(benchmark::State& s) {
    Xbyak(s, false);
}
void BM_EmitterAvx(benchmark::State& s) {
    Emitter(s, true);
}
void BM_XbyakAvx(benchmark::State& s) {
    Xbyak(s, true);
}

BENCHMARK(BM_EmitterSse);
BENCHMARK(BM_XbyakSse);
BENCHMARK(BM_EmitterAvx);
BENCHMARK(BM_XbyakAvx);

} // namespace

BENCHMARK_MAIN();
