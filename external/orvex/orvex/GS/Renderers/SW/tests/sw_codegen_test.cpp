// The code-generator base: every instruction method's VEX and SSE encodings
// decoded by Zydis (and once by objdump), the level assertions and the
// capacity stop.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "GSNewCodeGenerator.h"
#include "sw_jit_harness.h"

namespace {

using isa_native::GSNewCodeGenerator;
using isa_native::VectorIsaChoice;

// Each table row calls one member of the code generator on a small buffer, and the bytes it leaves
// are decoded back to text and compared with the text in the row. The same rows feed a second
// check against objdump, which reads them as one byte stream. Other tests run a generated
// function, fill a buffer to its end, or make a child process hit a level assertion. The
// generator's encoding error is shared by all generators on a thread and blocks further emission,
// so whatever raises it must clear it before the next generator is used.
VectorIsaChoice Level(std::uint32_t level, bool fma) {
    VectorIsaChoice c;
    c.level = level;
    c.fma = fma;
    return c;
}

using Emit = std::function<void(GSNewCodeGenerator&)>;

// One row is emitted at level 2 and, if sse is set, again at level 0. The texts must match the
// decoder's spelling exactly: immediates are two hex digits, so a shift by 16 is written 0x10.
struct WrapperCase {
    const char* member;
    Emit emit;
    const char* avx;
    // The SSE level's text, or nullptr for a member without an SSE form.
    const char* sse;
};

// The lambda captures nothing: register names such as xmm1 resolve through the using directive in
// Cases(), so the macro works only where Xbyak::util is visible.
#define G(...) [](GSNewCodeGenerator& g) { g.__VA_ARGS__; }

// Two-operand members overwrite their first operand, so the VEX text names it twice while the SSE
// text names it once. The two-operand vpblendvb takes its mask from xmm0, which the VEX text shows
// and the SSE text leaves implicit.
const std::vector<WrapperCase>& Cases() {
    using namespace Xbyak::util;
    // Built on the first call and then shared by reference. The first word of each avx text must
    // be the bare mnemonic, because the objdump test cuts the text at the first space.
    static const std::vector<WrapperCase> cases = {
        {"vaddps", G(vaddps(xmm1, xmm2)), "vaddps xmm1, xmm1, xmm2", "addps xmm1, xmm2"},
        {"vaddpd", G(vaddpd(xmm1, xmm2)), "vaddpd xmm1, xmm1, xmm2", "addpd xmm1, xmm2"},
        {"vsubps", G(vsubps(xmm3, ptr[rax])), "vsubps xmm3, xmm3, xmmword ptr [rax]",
         "subps xmm3, xmmword ptr [rax]"},
        {"vmulps", G(vmulps(xmm1, xmm9)), "vmulps xmm1, xmm1, xmm9", "mulps xmm1, xmm9"},
        {"vpand", G(vpand(xmm1, xmm2)), "vpand xmm1, xmm1, xmm2", "pand xmm1, xmm2"},
        {"vpandn", G(vpandn(xmm1, xmm2)), "vpandn xmm1, xmm1, xmm2", "pandn xmm1, xmm2"},
        {"vpsubw", G(vpsubw(xmm1, xmm2)), "vpsubw xmm1, xmm1, xmm2", "psubw xmm1, xmm2"},
        {"vpsubd", G(vpsubd(xmm1, xmm2)), "vpsubd xmm1, xmm1, xmm2", "psubd xmm1, xmm2"},
        {"vpcmpgtd", G(vpcmpgtd(xmm1, xmm2)), "vpcmpgtd xmm1, xmm1, xmm2", "pcmpgtd xmm1, xmm2"},
        {"vpmaxsw", G(vpmaxsw(xmm1, xmm2)), "vpmaxsw xmm1, xmm1, xmm2", "pmaxsw xmm1, xmm2"},
        {"vpminsw", G(vpminsw(xmm1, xmm2)), "vpminsw xmm1, xmm1, xmm2", "pminsw xmm1, xmm2"},
        {"vpackssdw", G(vpackssdw(xmm1, xmm2)), "vpackssdw xmm1, xmm1, xmm2",
         "packssdw xmm1, xmm2"},
        {"vpackuswb", G(vpackuswb(xmm1, xmm2)), "vpackuswb xmm1, xmm1, xmm2",
         "packuswb xmm1, xmm2"},
        {"vpackusdw", G(vpackusdw(xmm1, xmm2)), "vpackusdw xmm1, xmm1, xmm2",
         "packusdw xmm1, xmm2"},
        {"vpunpcklwd", G(vpunpcklwd(xmm1, xmm2)), "vpunpcklwd xmm1, xmm1, xmm2",
         "punpcklwd xmm1, xmm2"},
        {"vpsrad count", G(vpsrad(xmm1, xmm2)), "vpsrad xmm1, xmm1, xmm2", "psrad xmm1, xmm2"},
        {"vpsrlw imm", G(vpsrlw(xmm1, 3)), "vpsrlw xmm1, xmm1, 0x03", "psrlw xmm1, 0x03"},
        {"vpsrld imm", G(vpsrld(xmm1, 3)), "vpsrld xmm1, xmm1, 0x03", "psrld xmm1, 0x03"},
        {"vpslld imm", G(vpslld(xmm1, 16)), "vpslld xmm1, xmm1, 0x10", "pslld xmm1, 0x10"},
        {"vpsrad imm", G(vpsrad(xmm1, 3)), "vpsrad xmm1, xmm1, 0x03", "psrad xmm1, 0x03"},
        {"vshufps", G(vshufps(xmm1, xmm2, 0x1B)), "vshufps xmm1, xmm1, xmm2, 0x1B",
         "shufps xmm1, xmm2, 0x1B"},
        {"vpblendw", G(vpblendw(xmm1, xmm2, 0xAA)), "vpblendw xmm1, xmm1, xmm2, 0xAA",
         "pblendw xmm1, xmm2, 0xAA"},
        {"vpblendvb", G(vpblendvb(xmm1, xmm2)), "vpblendvb xmm1, xmm1, xmm2, xmm0",
         "pblendvb xmm1, xmm2"},
        {"vcvtps2pd", G(vcvtps2pd(xmm1, xmm2)), "vcvtps2pd xmm1, xmm2", "cvtps2pd xmm1, xmm2"},
        {"vcvttps2dq", G(vcvttps2dq(xmm1, xmm2)), "vcvttps2dq xmm1, xmm2", "cvttps2dq xmm1, xmm2"},
        {"vcvtdq2pd", G(vcvtdq2pd(xmm1, xmm2)), "vcvtdq2pd xmm1, xmm2", "cvtdq2pd xmm1, xmm2"},
        {"vpshufd", G(vpshufd(xmm1, xmm2, 0x4E)), "vpshufd xmm1, xmm2, 0x4E",
         "pshufd xmm1, xmm2, 0x4E"},
        {"vpshufhw", G(vpshufhw(xmm1, xmm2, 0xA0)), "vpshufhw xmm1, xmm2, 0xA0",
         "pshufhw xmm1, xmm2, 0xA0"},
        {"vpshuflw", G(vpshuflw(xmm1, xmm2, 0xA0)), "vpshuflw xmm1, xmm2, 0xA0",
         "pshuflw xmm1, xmm2, 0xA0"},
        {"vmovaps load", G(vmovaps(xmm1, ptr[rax + 16])), "vmovaps xmm1, xmmword ptr [rax+0x10]",
         "movaps xmm1, xmmword ptr [rax+0x10]"},
        {"vmovaps store", G(vmovaps(ptr[rax], xmm1)), "vmovaps xmmword ptr [rax], xmm1",
         "movaps xmmword ptr [rax], xmm1"},
        {"vmovdqa load", G(vmovdqa(xmm7, ptr[rsp])), "vmovdqa xmm7, xmmword ptr [rsp]",
         "movdqa xmm7, xmmword ptr [rsp]"},
        {"vmovdqa store", G(vmovdqa(ptr[rsp + 32], xmm7)), "vmovdqa xmmword ptr [rsp+0x20], xmm7",
         "movdqa xmmword ptr [rsp+0x20], xmm7"},
        {"vmovd reg", G(vmovd(xmm1, eax)), "vmovd xmm1, eax", "movd xmm1, eax"},
        {"vmovd mem", G(vmovd(xmm1, dword[rdx])), "vmovd xmm1, dword ptr [rdx]",
         "movd xmm1, dword ptr [rdx]"},
        {"vmovq load", G(vmovq(xmm1, qword[rdx])), "vmovq xmm1, qword ptr [rdx]",
         "movq xmm1, qword ptr [rdx]"},
        {"vmovq store", G(vmovq(qword[rdx], xmm1)), "vmovq qword ptr [rdx], xmm1",
         "movq qword ptr [rdx], xmm1"},
        {"vmovq from gpr", G(vmovq(xmm1, rax)), "vmovq xmm1, rax", "movq xmm1, rax"},
        {"vmovq to gpr", G(vmovq(rax, xmm1)), "vmovq rax, xmm1", "movq rax, xmm1"},
        {"vmovhps", G(vmovhps(qword[rcx], xmm2)), "vmovhps qword ptr [rcx], xmm2",
         "movhps qword ptr [rcx], xmm2"},
        {"vpmovmskb", G(vpmovmskb(eax, xmm2)), "vpmovmskb eax, xmm2", "pmovmskb eax, xmm2"},
        {"vpextrd", G(vpextrd(eax, xmm2, 3)), "vpextrd eax, xmm2, 0x03", "pextrd eax, xmm2, 0x03"},
        {"vbroadcastss", G(vbroadcastss(ymm1, ptr[rax])), "vbroadcastss ymm1, dword ptr [rax]",
         nullptr},
        {"vbroadcastsd", G(vbroadcastsd(ymm1, ptr[rax])), "vbroadcastsd ymm1, qword ptr [rax]",
         nullptr},
        {"vbroadcastf128", G(vbroadcastf128(ymm1, ptr[rax])),
         "vbroadcastf128 ymm1, xmmword ptr [rax]", nullptr},
        {"vshufps 3", G(vshufps(ymm1, ymm2, ymm3, 0x88)), "vshufps ymm1, ymm2, ymm3, 0x88",
         nullptr},
        {"vmulps 3", G(vmulps(ymm1, ymm2, ymm3)), "vmulps ymm1, ymm2, ymm3", nullptr},
        {"vmulsd", G(vmulsd(xmm1, xmm2, xmm3)), "vmulsd xmm1, xmm2, xmm3", nullptr},
        {"vcvtss2sd", G(vcvtss2sd(xmm1, xmm2, xmm3)), "vcvtss2sd xmm1, xmm2, xmm3", nullptr},
        {"vpunpcklwd 3", G(vpunpcklwd(ymm1, ymm2, ymm3)), "vpunpcklwd ymm1, ymm2, ymm3", nullptr},
        {"vpunpckhwd", G(vpunpckhwd(ymm1, ymm2, ymm3)), "vpunpckhwd ymm1, ymm2, ymm3", nullptr},
        {"vpunpckldq", G(vpunpckldq(ymm1, ymm2, ymm3)), "vpunpckldq ymm1, ymm2, ymm3", nullptr},
        {"vpunpckhdq", G(vpunpckhdq(ymm1, ymm2, ymm3)), "vpunpckhdq ymm1, ymm2, ymm3", nullptr},
        {"vpsrlw 3", G(vpsrlw(ymm1, ymm2, 8)), "vpsrlw ymm1, ymm2, 0x08", nullptr},
        {"vpblendvb 4", G(vpblendvb(ymm1, ymm2, ymm3, ymm4)), "vpblendvb ymm1, ymm2, ymm3, ymm4",
         nullptr},
        {"vbroadcasti128", G(vbroadcasti128(ymm1, ptr[rax])),
         "vbroadcasti128 ymm1, xmmword ptr [rax]", nullptr},
        {"vpbroadcastd", G(vpbroadcastd(ymm1, xmm2)), "vpbroadcastd ymm1, xmm2", nullptr},
        {"vpbroadcastq", G(vpbroadcastq(ymm1, xmm2)), "vpbroadcastq ymm1, xmm2", nullptr},
        {"vpbroadcastw", G(vpbroadcastw(ymm1, xmm2)), "vpbroadcastw ymm1, xmm2", nullptr},
        {"vextracti128", G(vextracti128(xmm1, ymm2, 1)), "vextracti128 xmm1, ymm2, 0x01", nullptr},
        {"vinserti128", G(vinserti128(ymm1, ymm2, xmm3, 1)), "vinserti128 ymm1, ymm2, xmm3, 0x01",
         nullptr},
        {"vpsravd", G(vpsravd(ymm1, ymm2, ymm3)), "vpsravd ymm1, ymm2, ymm3", nullptr},
        {"vpsrlvd", G(vpsrlvd(ymm1, ymm2, ymm3)), "vpsrlvd ymm1, ymm2, ymm3", nullptr},
        {"vpgatherdd", G(vpgatherdd(ymm1, ptr[rax + ymm2 * 4], ymm3)),
         "vpgatherdd ymm1, dword ptr [rax+ymm2*4], ymm3", nullptr},
        {"vfmadd213ps", G(vfmadd213ps(ymm1, ymm2, ymm3)), "vfmadd213ps ymm1, ymm2, ymm3", nullptr},
    };
    return cases;
}
#undef G

// Runs emit on a fresh generator and joins the decoded instructions with "; ". A member that
// emitted an additional move would therefore give two instructions in the text and fail against a
// one-instruction row. If bytes is given, it receives just the emitted bytes, not the whole
// buffer.
std::string Disassemble(const VectorIsaChoice& isa, const Emit& emit,
                        std::vector<std::uint8_t>* bytes = nullptr) {
    // An x86 instruction is at most 15 bytes long, so 64 bytes leave ample room for the single
    // instruction a row expects.
    std::uint8_t buf[64] = {};
    GSNewCodeGenerator g(buf, sizeof buf, isa);
    emit(g);
    EXPECT_EQ(GSNewCodeGenerator::EncodingError(), 0);
    // Cleared even when the check above failed, since that check doesn't end the test. A leftover
    // error would keep every later row on this thread from emitting anything.
    GSNewCodeGenerator::ClearEncodingError();
    if (bytes != nullptr)
        bytes->assign(buf, buf + g.getSize());
    bool whole = false;
    const auto insns = sw_test::Decode(buf, g.getSize(), &whole);
    EXPECT_TRUE(whole);
    std::string text;
    for (const auto& i : insns)
        text += (text.empty() ? "" : "; ") + i.text;
    return text;
}

TEST(CodeGenerator, EveryMemberDecodesToItsInstructionAtAvx2AndSse) {
    for (const WrapperCase& c : Cases()) {
        SCOPED_TRACE(c.member);
        // FMA has to be on here: the vfmadd213ps row raises the level assertion at level 2 without
        // it.
        EXPECT_EQ(Disassemble(Level(2, true), c.emit), c.avx);
        if (c.sse != nullptr) {
            EXPECT_EQ(Disassemble(Level(0, false), c.emit), c.sse);
        }
    }
}

// All rows are laid end to end and disassembled in one go, so a wrong instruction length also
// disturbs the rows after it. Only mnemonics are compared, which avoids depending on how objdump
// prints operands.
TEST(CodeGenerator, ObjdumpReadsTheSameInstructions) {
    std::vector<std::uint8_t> all;
    std::vector<std::string> expected;
    for (const WrapperCase& c : Cases()) {
        std::vector<std::uint8_t> bytes;
        // Called for the bytes alone; the returned text is already checked by the test above.
        Disassemble(Level(2, true), c.emit, &bytes);
        all.insert(all.end(), bytes.begin(), bytes.end());
        const std::string text = c.avx;
        // "vpsrlw xmm1, xmm1, 0x03" becomes "vpsrlw".
        expected.push_back(text.substr(0, text.find(' ')));
    }
    EXPECT_EQ(sw_test::ObjdumpMnemonics(all), expected);
}

TEST(CodeGenerator, TwoOperandMembersComputeTheSameAtBothLevels) {
    // vpsubw d, s at AVX2 and psubw d, s must leave the same value in d.
    alignas(16) static const std::uint16_t a[8] = {1, 2, 3, 0, 0x8000, 7, 9, 100};
    // The alignment matters at level 0: psubw with a memory operand faults on an address that
    // isn't a multiple of 16, while the VEX form accepts it.
    alignas(16) static const std::uint16_t b[8] = {5, 1, 3, 1, 1, 0xFFFF, 2, 50};
    for (std::uint32_t level : {0u, 2u}) {
        // The code is executed, so it needs memory from the harness rather than a stack array as
        // in the decoding tests.
        std::uint8_t* buf = sw_test::JitBuffer(4096);
        ASSERT_NE(buf, nullptr);
        using namespace Xbyak::util;
        GSNewCodeGenerator g(buf, 4096, Level(level, false));
        // System V: rdi = out, rsi = a, rdx = b.
        g.movdqu(xmm1, ptr[rsi]);
        g.vpsubw(xmm1, ptr[rdx]);
        // A logical shift brings in a zero at the top of each lane, so lanes whose difference
        // wrapped show whether the shift is unsigned.
        g.vpsrlw(xmm1, 1);
        g.movdqu(ptr[rdi], xmm1);
        g.ret();
        alignas(16) std::uint16_t out[8];
        reinterpret_cast<void (*)(std::uint16_t*, const std::uint16_t*, const std::uint16_t*)>(buf)(
            out, a, b);
        // The inner cast cuts the difference to 16 bits before shifting. Lane 0 is 1 - 5 = 0xFFFC,
        // then 0x7FFE; shifting the int -4 directly would give 0xFFFE.
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(out[i],
                      static_cast<std::uint16_t>(static_cast<std::uint16_t>(a[i] - b[i]) >> 1))
                << "level " << level << " lane " << i;
    }
}

TEST(CodeGenerator, CapacityStopsEmissionAndKeepsTheBytesBefore) {
    using namespace Xbyak::util;
    std::uint8_t big[256] = {};
    // Each vaddps here takes 4 bytes, so a limit of 10 falls in the middle of the third
    // instruction.
    std::uint8_t small[10];
    // A filler unlike the expected code makes any byte that was never stored show up in the memcmp
    // below.
    std::memset(small, 0xEE, sizeof small);
    {
        GSNewCodeGenerator g(big, sizeof big, Level(2, true));
        for (int i = 0; i < 6; i++)
            g.vaddps(ymm1, ymm2);
        // Six instructions of 4 bytes each; this complete run is the reference for the truncated
        // one.
        EXPECT_EQ(g.getSize(), 24u);
    }
    GSNewCodeGenerator g(small, sizeof small, Level(2, true));
    for (int i = 0; i < 6; i++)
        g.vaddps(ymm1, ymm2);
    // Emission stops at the exact capacity: two whole instructions and the first 2 bytes of the
    // third remain.
    EXPECT_EQ(g.getSize(), sizeof small);
    EXPECT_EQ(std::memcmp(small, big, sizeof small), 0);
    EXPECT_EQ(GSNewCodeGenerator::EncodingError(), Xbyak::ERR_CODE_IS_TOO_BIG);
    // Nothing more on this thread until the error is cleared.
    std::uint8_t other[16] = {};
    // This generator has an empty buffer with enough room, so its size of 0 below can only come
    // from the thread's error, not from its own capacity.
    GSNewCodeGenerator h(other, sizeof other, Level(2, true));
    h.vaddps(ymm1, ymm2);
    EXPECT_EQ(h.getSize(), 0u);
    GSNewCodeGenerator::ClearEncodingError();
    h.vaddps(ymm1, ymm2);
    // The same generator works again after the clear; it needn't be rebuilt.
    EXPECT_EQ(h.getSize(), 4u);
}

// At level 0 vaddps becomes addps, which takes no ymm registers. The failure is reported through
// the thread's error rather than an assertion, and it's cleared at the end so later tests can
// emit.
TEST(CodeGenerator, AnOperandTheFormRejectsSetsTheThreadError) {
    using namespace Xbyak::util;
    std::uint8_t buf[32];
    GSNewCodeGenerator g(buf, sizeof buf, Level(0, false));
    g.vaddps(ymm1, ymm2); // no legacy encoding of 256-bit registers
    EXPECT_NE(GSNewCodeGenerator::EncodingError(), 0);
    GSNewCodeGenerator::ClearEncodingError();
}

class CodeGeneratorDeath : public ::testing::Test {
protected:
    void SetUp() override {
        // This style starts the test binary anew for each child instead of continuing in a plain
        // fork.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Set before any death test starts, because the child inherits the environment.
        setenv("VX_NO_MESSAGE_BOX", "1", 1);
    }
};

// The member text is the function named in the assertion message, which may differ from the one
// called: EmitVzeroupper is reported as requireAVX.
struct LevelCase {
    const char* member;
    VectorIsaChoice isa;
    Emit emit;
};

TEST_F(CodeGeneratorDeath, MembersAboveTheLevelRaiseTheAssertion) {
    using namespace Xbyak::util;
    // Each row lacks just what its member needs: AVX2 at level 1, FMA at level 2, or AVX at level
    // 0. The vpunpckhdq row uses xmm registers, so it's the three-operand form and not the
    // register width that is refused.
    const std::vector<LevelCase> cases = {
        {"GSNewCodeGenerator::vbroadcasti128", Level(1, true),
         [](GSNewCodeGenerator& g) { g.vbroadcasti128(ymm1, g.ptr[g.rax]); }},
        {"GSNewCodeGenerator::vfmadd213ps", Level(2, false),
         [](GSNewCodeGenerator& g) { g.vfmadd213ps(ymm1, ymm2, ymm3); }},
        {"GSNewCodeGenerator::vbroadcastss", Level(0, true),
         [](GSNewCodeGenerator& g) { g.vbroadcastss(ymm1, g.ptr[g.rax]); }},
        {"GSNewCodeGenerator::vpunpckhdq", Level(0, true),
         [](GSNewCodeGenerator& g) { g.vpunpckhdq(xmm1, xmm2, xmm3); }},
        {"GSNewCodeGenerator::requireAVX", Level(0, true),
         [](GSNewCodeGenerator& g) { g.EmitVzeroupper(); }},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.member);
        std::uint8_t buf[32];
        // If no assertion fires, the child reaches exit(0) and the expected code 0xDE isn't met.
        // The message is matched as a regular expression, so member names must stay free of
        // special characters.
        EXPECT_EXIT(
            {
                GSNewCodeGenerator g(buf, sizeof buf, c.isa);
                c.emit(g);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0xDE),
            std::string("assertion failed in function ") + c.member +
                ": used AVX instruction in SSE code");
    }
}

// Marks the lower boundary of level 1: the f128 broadcast is an AVX instruction and encodes here,
// while its i128 counterpart raises the assertion at this same level in the test above.
TEST(CodeGenerator, AtAvxBroadcastF128EmitsWhileTheAvx2MembersDoNot) {
    using namespace Xbyak::util;
    EXPECT_EQ(Disassemble(Level(1, true),
                          [](GSNewCodeGenerator& g) { g.vbroadcastf128(ymm1, g.ptr[g.rax]); }),
              "vbroadcastf128 ymm1, xmmword ptr [rax]");
}

} // namespace
