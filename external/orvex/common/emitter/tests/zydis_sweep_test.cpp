// Every emitted form decoded by Zydis: the byte table instruction by
// instruction, a text table per family, and sweeps over registers, widths,
// displacements, address forms and the SSE and VEX encodings.

#include "byte_table.h"
#include "zydis_check.h"

#include <gtest/gtest.h>

#include <functional>

using namespace x86Emitter;
using namespace emittest;

namespace {

// Every test emits into this one buffer. Its address also feeds the expectations: absoluteForms()
// places its RIP-relative targets around it, and check() is told it as the address of the first
// emitted byte.
std::uint8_t* const buf = byteTableBuffer();

// Emits at the buffer and checks the result; counts failures, reports the first few.
struct Sweep {
    // Counts every run, passed or failed. The tests print it beside the failure count, so a sweep
    // that shrank by accident shows up in the message.
    int checked = 0;
    int failed = 0;
    // Emits one form and compares the bytes with the expected mnemonic and operands. The closure
    // is called before run returns, so callers may capture loop variables by reference. An rbx of
    // 0 means that no base register is offered. A nonzero value goes both to the scope, which may
    // address relative to it, and to check(), which needs the same value to turn an RBX-based
    // operand back into an absolute address.
    void run(const std::function<void()>& emit, const Expect& e, bool avx = false,
             std::int64_t rbx = 0) {
        EmitScope scope(buf, avx, rbx ? at(rbx) : nullptr);
        emit();
        // An empty string means a match; otherwise it holds the reason for the mismatch.
        const std::string why = check(scope.bytes(), addr(buf), e, rbx);
        ++checked;
        // The order of the two conditions matters: failed goes up only when there is a reason.
        // With 12 mismatches, failed ends at 12 but ten messages are printed, which keeps a broken
        // encoder from flooding the log.
        if (!why.empty() && ++failed <= 10)
            ADD_FAILURE() << e.mnemonic << (avx ? " (avx)" : "") << ": " << why;
    }
};

// Returns the sixteen registers of one width in bytes, in encoding order. For width 1 the position
// in the vector and the id differ in slots 4 to 7, so callers should compare ids rather than
// positions.
std::vector<RegOperand> regs(int width) {
    std::vector<RegOperand> out;
    for (int i = 0; i < 16; ++i) {
        int id = i;
        // Without a REX prefix the byte encodings 4 to 7 mean ah, ch, dh and bh. The ids 20 to 23
        // stand for the low bytes of rsp, rbp, rsi and rdi, which need that prefix.
        if (width == 1 && i >= 4 && i <= 7)
            id = i + 16; // spl, bpl, sil, dil: encodable beside r8b-r15b
        out.emplace_back(width, id);
    }
    return out;
}

constexpr int kWidths[] = {1, 2, 4, 8};
// The values sit on both sides of each encoding limit: 0 may need no displacement, -128 to 127 fit
// a signed byte, 128 and -129 are the first that need four bytes, and the last two are the ends of
// that range.
constexpr std::int64_t kDisps[] = {0, 1, 127, -128, 128, -129, INT32_MAX, INT32_MIN};

// The register-based address forms of the sweep: one register with every
// displacement, and base + index × scale.
std::vector<AddressExpr> addressSweep(bool full) {
    // The full list has 3996 addresses and the short one 499. Other tests step through the short
    // list by index and derive registers from that index, so changing the order here changes which
    // combinations they cover.
    std::vector<AddressExpr> out;
    // Includes rsp and r12, which need a SIB byte as a base, and rbp and r13, which cannot be
    // encoded as a base without a displacement, so even 0 takes a byte there.
    for (int r = 0; r < 16; ++r)
        for (std::int64_t d : kDisps)
            out.push_back(AddressExpr(gpr(8, r), d));
    const int factors[] = {1, 2, 4, 8};
    for (int b = 0; b < 16; ++b)
        for (int i = 0; i < 16; ++i) {
            // Register 4 is rsp, which the SIB byte cannot express as an index; as a base it stays
            // in. The short sweep keeps only pairs whose numbers add up to a multiple of 5, which
            // leaves 49 of the 240.
            if (i == 4 || (!full && (b + i) % 5 != 0))
                continue;
            for (int f : factors)
                for (std::int64_t d : {std::int64_t{0}, std::int64_t{-128}, std::int64_t{128},
                                       std::int64_t{INT32_MIN}}) {
                    // In the short sweep a nonzero displacement is combined with scale 4 only. A
                    // pair then gives four addresses without displacement and three with one, 7 in
                    // place of 16.
                    if (!full && d != 0 && f != 4)
                        continue;
                    AddressExpr e = AddressExpr::scaled(gpr(8, i), f) + gpr(8, b);
                    // With equal registers the plain sum replaces the scaled one, so the factor
                    // plays no part and the same address comes back for each of the four factors.
                    if (b == i)
                        e = AddressExpr(gpr(8, b), gpr(8, i)); // rbx+rbx etc.
                    out.push_back(e + d);
                }
        }
    // 3, 5 and 9 are no SIB scales. They can be encoded only by using the register as base and
    // index together, as 5*r = r + r*4. Registers 5 and 13 are the bases that need a displacement;
    // 12 shares its low three bits with rsp.
    for (int f : {3, 5, 9})
        for (int r : {0, 5, 12, 13})
            out.push_back(AddressExpr::scaled(gpr(8, r), f) + 64);
    // A scaled index with no base. The SIB form without a base always carries a four-byte
    // displacement, so -8 does not shrink to one byte there.
    for (int f : factors)
        for (int r : {0, 5, 13, 15})
            out.push_back(AddressExpr::scaled(gpr(8, r), f) - 8);
    return out;
}

// The absolute forms: RBX + byte, RIP-relative, RBX + dword, SIB absolute.
struct AbsoluteForm {
    const char* name;
    // The address the operand must resolve to, whichever encoding is chosen.
    std::int64_t address;
    // The value RBX is taken to hold, or 0 when the case runs without a base.
    std::int64_t rbx;
};
// Each entry sits where one addressing form reaches its target. The RIP entries are relative to
// the buffer, so they hold only for code emitted there.
std::vector<AbsoluteForm> absoluteForms() {
    const std::int64_t b = addr(buf);
    // 2^40 bytes from the buffer is far outside the 2 GiB reach of a RIP-relative displacement, so
    // targets near this point need RBX.
    const std::int64_t far = b + (std::int64_t{1} << 40);
    // The offset 100 fits a signed byte and 0x12345 does not. The low RIP target is b - 2^31 + 80:
    // the displacement counts from the end of the instruction, at most 15 bytes on, so it stays at
    // least 65 above the lower limit. The low RBX target uses exactly INT32_MIN. The last address
    // is below 2^31, so it survives sign extension from four bytes.
    return {{"rbx+byte", far + 100, far},
            {"rip", b + 0x1800, 0},
            {"rip-2^31", b + 64 - (std::int64_t{1} << 31) + 16, 0},
            {"rbx+dword", far + 0x12345, far},
            {"rbx-2^31", far - (std::int64_t{1} << 31), far},
            {"sib absolute", 0x7FFFFF00, 0}};
}

// Runs parallel to kAlu below: the sweeps use one subscript for the operation and for its expected
// mnemonic, so both lists must keep the same order.
const char* const kAluNames[] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
const AluGroup kAlu[] = {ADD, OR, ADC, SBB, AND, SUB, XOR, CMP};

TEST(EmitterZydis, ByteTableDecodesInstructionByInstruction) {
    int cases = 0;
    for (const ByteCase& c : byteTable()) {
        // Must come before the local variable at is declared, because that name then hides the
        // at() helper used here.
        EmitScope scope(buf, c.avx, c.rbxBase ? at(c.rbxBase) : nullptr);
        c.emit();
        const Bytes bytes = scope.bytes();
        std::size_t at = 0;
        // One case may hold several instructions. Each pass decodes from the current offset with
        // only the remaining bytes in view, so an instruction cut short at the end fails to
        // decode.
        while (at < bytes.size()) {
            const Decoded d = decode(bytes.data() + at, bytes.size() - at);
            // Has to stop the test: a failed decode gives no usable length, and the loop moves on
            // only by that length.
            ASSERT_TRUE(d.ok) << c.name << ": " << toHex(bytes) << " at " << at;
            at += d.ins.length;
        }
        EXPECT_EQ(at, bytes.size()) << c.name;
        ++cases;
    }
    // Guards against a table that came back empty or cut down, for which the loop above would pass
    // without checking much.
    EXPECT_GT(cases, 200);
}

// Compares the complete disassembly text and the exact length, so a correct but longer encoding
// fails too. Each row emits exactly one instruction.
TEST(EmitterZydis, TextTablePerFamily) {
    struct T {
        std::function<void()> emit;
        const char* text;
        int length;
        bool avx = false;
    };
    // The lengths pin the chosen encoding. Loading r9 takes 5 bytes: REX, opcode, ModRM, SIB and a
    // one-byte displacement. The LEA of r9*8+16 takes 8, because without a base the displacement
    // fills four bytes. MovImm of -2 takes 7 with a sign-extended immediate, while 0x123456789
    // needs all eight immediate bytes and takes 10. VPADDD comes back with its sources swapped:
    // ymm13 as the first source allows the two-byte VEX prefix, hence 4 bytes.
    const T table[] = {
        // moves and extensions
        {[] { Mov(r9, Mem(8, r10 * 2 + rax + 0x40)); }, "mov r9, [rax+r10*2+0x40]", 5},
        {[] { Mov(Mem(2, rbp - 2), si); }, "mov [rbp-0x02], si", 4},
        {[] { MovImm(r15b, 0x7F); }, "mov r15b, 0x7F", 3},
        {[] { MovImm(rdx, -2); }, "mov rdx, 0xFFFFFFFFFFFFFFFE", 7},
        {[] { MovImm(rdx, 0x123456789LL); }, "mov rdx, 0x123456789", 10},
        {[] { Movzx(r11d, Mem(2, rsp + 4)); }, "movzx r11d, word ptr [rsp+0x04]", 6},
        {[] { Movsx(rax, cx); }, "movsx rax, cx", 4},
        {[] { LoadEffectiveAddress(r8, r9 * 8 + 16); }, "lea r8, [r9*8+0x10]", 8},
        // groups
        {[] { ADD(Mem(4, r12), -1); }, "add dword ptr [r12], 0xFFFFFFFF", 5},
        {[] { CMP(Mem(1, rax + rcx), 0x41); }, "cmp byte ptr [rax+rcx*1], 0x41", 4},
        {[] { XOR(r13, Mem(8, r13)); }, "xor r13, [r13]", 4},
        {[] { SAR(edi, 5); }, "sar edi, 0x05", 3},
        {[] { SHL(r8); }, "shl r8, cl", 3},
        {[] { NEG(Mem(8, rbx + 8)); }, "neg [rbx+0x08]", 4},
        {[] { x86Emitter::Test(Mem(2, rsi), 0x8000); }, "test word ptr [rsi], 0x8000", 5},
        {[] { Inc(Mem(4, rax).index); }, "inc rax", 3},
        // stack, calls, jumps
        {[] { Push(r13); }, "push r13", 2},
        {[] { CallMem(Mem(8, r12 + 0x100)); }, "call [r12+0x100]", 8},
        {[] { JmpReg(r10); }, "jmp r10", 3},
        {[] { JumpRel32(condBE, 0x10); }, "jbe 0x", 6},
        // SIMD
        {[] { Simd(ops::MULPS, xmm8, Mem(16, rdx + 0x20)); }, "mulps xmm8, [rdx+0x20]", 5},
        {[] { Simd(ops::MULPS, xmm8, xmm2, Mem(16, rdx + 0x20)); }, "vmulps xmm8, xmm2, [rdx+0x20]",
         5, true},
        {[] { SimdImm(ops::SHUFPS, xmm3, xmm3, xmm12, 0xE4); }, "shufps xmm3, xmm12, 0xE4", 5},
        {[] { SimdImm(ops::INSERTPS, xmm1, xmm2, xmm3, 0x10); }, "vinsertps xmm1, xmm2, xmm3, 0x10",
         6, true},
        {[] { SimdCmp(ops::CMPPS, cmpNEQ, xmm0, xmm0, xmm7); }, "cmpps xmm0, xmm7, 0x04", 4},
        {[] { Simd(ops::PMULLD, xmm14, xmm15); }, "pmulld xmm14, xmm15", 6},
        {[] { Simd(ops::PADDD, ymm1, ymm2, ymm13); }, "vpaddd ymm1, ymm13, ymm2", 4, true},
        {[] { SimdShift(ops::PSRAD_I, xmm10, xmm10, 31); }, "psrad xmm10, 0x1F", 6},
        {[] { MoveToXmm(xmm15, rax); }, "movq xmm15, rax", 5},
        {[] { MoveVector(movDq, Mem(16, rax + rbx), xmm9); }, "vmovdqu [rax+rbx*1], xmm9", 5, true},
        {[] { MoveSSLoad(xmm2, Mem(4, rsp + 0x10)); }, "movss xmm2, dword ptr [rsp+0x10]", 6},
        {[] { Simd(ops::CVTTPS2DQ, xmm4, xmm5); }, "cvttps2dq xmm4, xmm5", 4},
    };
    for (const T& t : table) {
        EmitScope scope(buf, t.avx);
        t.emit();
        const Bytes b = scope.bytes();
        const Decoded d = decode(b.data(), b.size());
        ASSERT_TRUE(d.ok) << t.text;
        std::string text = format(d, addr(buf));
        // rfind with position 0 tests for a prefix. Only the six characters "jbe 0x" are compared,
        // since the rest would change with the buffer address.
        if (std::string(t.text).rfind("jbe", 0) == 0)
            text = text.substr(0, 6); // the target is an absolute address
        EXPECT_EQ(text, t.text);
        EXPECT_EQ(static_cast<int>(d.ins.length), t.length) << t.text;
        // Only the first instruction is decoded, so the byte count is compared as well. It catches
        // anything emitted after it.
        EXPECT_EQ(b.size(), static_cast<std::size_t>(t.length)) << t.text;
    }
}

// Tries every pair of registers within a width, 256 pairs for each of four widths. This covers the
// REX bits for both operands and the byte registers that need a bare REX prefix.
TEST(EmitterZydis, IntegerRegisterForms) {
    Sweep s;
    for (int w : kWidths)
        for (RegOperand a : regs(w))
            for (RegOperand b : regs(w)) {
                for (int g = 0; g < 8; ++g)
                    s.run([&] { kAlu[g](a, b); }, {kAluNames[g], {xr(a), xr(b)}});
                // A move of a register onto itself is left out, since the sweep expects one mov
                // from each call. Comparing ids is enough because both registers have the same
                // width.
                if (a.id != b.id)
                    s.run([&] { Mov(a, b); }, {"mov", {xr(a), xr(b)}});
                // The namespace is needed: inside a TEST body the plain name Test finds the
                // GoogleTest base class first.
                s.run([&] { x86Emitter::Test(a, b); }, {"test", {xr(a), xr(b)}});
            }
    // The mismatches have already been reported by run(), up to ten of them; this line adds the
    // total and the number of forms tried.
    EXPECT_EQ(s.failed, 0) << s.checked << " forms";
}

TEST(EmitterZydis, IntegerImmediateForms) {
    Sweep s;
    // The values lie around the limits of the sign-extended byte immediate and at the ends of the
    // 32-bit range.
    const std::int64_t values[] = {0, 1, 127, -128, 128, -129, 1000, INT32_MAX, INT32_MIN};
    for (int w : kWidths)
        for (RegOperand r : regs(w)) {
            for (std::int64_t v : values) {
                // The values are not filtered by width, so the expectation carries the operand
                // size. In a byte register, 1000 (0x3E8) can be encoded only as its low byte 0xE8.
                const int bits = w * 8;
                for (int g = 0; g < 8; ++g)
                    s.run([&] { kAlu[g](r, static_cast<std::int32_t>(v)); },
                          {kAluNames[g], {xr(r), xi(v, bits)}});
                s.run([&] { x86Emitter::Test(r, static_cast<std::int32_t>(v)); },
                      {"test", {xr(r), xi(v, bits)}});
            }
            // Subscript 6 has no name and the loop passes over it. The extra SHL in the group list
            // only keeps both arrays aligned.
            const char* shifts[] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "", "sar"};
            const ShiftGroup groups[] = {ROL, ROR, RCL, RCR, SHL, SHR, SHL, SAR};
            for (int g : {0, 1, 2, 3, 4, 5, 7}) {
                // A shift by 1 has an opcode of its own without an immediate byte, while 2 and 31
                // carry one. The expectation names the count in either case.
                for (int count : {1, 2, 31})
                    s.run([&] { groups[g](r, static_cast<std::uint8_t>(count)); },
                          {shifts[g], {xr(r), xi(count, 8)}});
                // Without a count the shift amount comes from cl, which shows up as an explicit
                // second operand.
                s.run([&] { groups[g](r); }, {shifts[g], {xr(r), xr(cl)}});
            }
            // The first two entries are fillers that keep the subscripts aligned; the loop starts
            // at 2.
            const char* unary[] = {"", "", "not", "neg", "mul", "imul", "div", "idiv"};
            const UnaryGroup ugroups[] = {NOT, NOT, NOT, NEG, MUL, IMUL, DIV, IDIV};
            for (int g = 2; g < 8; ++g)
                s.run([&] { ugroups[g](r); }, {unary[g], {xr(r)}});
            s.run([&] { Inc(r); }, {"inc", {xr(r)}});
            s.run([&] { Dec(r); }, {"dec", {xr(r)}});
        }
    // In 64-bit mode push, pop and indirect call and jump work on full registers here, so only
    // width 8 is swept.
    for (RegOperand r : regs(8)) {
        s.run([&] { Push(r); }, {"push", {xr(r)}});
        s.run([&] { Pop(r); }, {"pop", {xr(r)}});
        s.run([&] { CallReg(r); }, {"call", {xr(r)}});
        s.run([&] { JmpReg(r); }, {"jmp", {xr(r)}});
        for (RegOperand src : regs(2)) {
            s.run([&] { Movzx(r, src); }, {"movzx", {xr(r), xr(src)}});
            s.run([&] { Movsx(r.r32(), src); }, {"movsx", {xr(r.r32()), xr(src)}});
        }
    }
    EXPECT_EQ(s.failed, 0) << s.checked << " forms";
}

// MOV reg, imm: whichever form is chosen, the register ends up holding the value.
TEST(EmitterZydis, MoveImmediateLoadsTheValue) {
    // The values lie where the choice of form changes: zero, what a zero-extended 32-bit move can
    // load (up to 0xFFFFFFFF), what a sign-extended one can (down to INT32_MIN), and what needs
    // all 64 bits, such as 2^32.
    const std::int64_t values[] = {0,
                                   1,
                                   -1,
                                   127,
                                   0x7FFFFFFF,
                                   0x80000000,
                                   0xFFFFFFFF,
                                   INT32_MIN,
                                   1LL << 32,
                                   (1LL << 32) + 1,
                                   -(1LL << 32),
                                   INT64_MIN,
                                   INT64_MAX};
    int checked = 0;
    for (int w : kWidths)
        for (RegOperand r : regs(w))
            for (std::int64_t v : values)
                for (bool keep : {false, true}) {
                    EmitScope scope(buf);
                    // With keep set the flags must survive, which rules out XOR as a way to load
                    // zero.
                    MovImm(r, v, keep);
                    const Bytes b = scope.bytes();
                    const Decoded d = decode(b.data(), b.size());
                    // The whole output must be a single instruction, since the checks below look
                    // at one only.
                    ASSERT_TRUE(d.ok && d.ins.length == b.size()) << toHex(b);
                    const std::string m = ZydisMnemonicGetString(d.ins.mnemonic);
                    // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
                    // Width 2 gives 0xFFFF.
                    const std::uint64_t mask = w == 8 ? ~0ull : (1ull << (w * 8)) - 1;
                    std::uint64_t loaded = 0;
                    ZydisRegister dst = d.ops[0].reg.value;
                    // XOR leaves zero only if both operands are the same register. loaded then
                    // stays 0, so the comparison further down also proves that zero was asked for.
                    if (m == "xor") {
                        EXPECT_FALSE(keep) << "XOR changes the flags";
                        EXPECT_EQ(d.ops[1].reg.value, dst);
                    } else {
                        ASSERT_EQ(m, "mov") << toHex(b);
                        loaded = d.ops[1].imm.value.u;
                        // Operand sizes are in bits. Without this mask, an immediate reported in
                        // sign-extended form would seem to set the upper half as well.
                        if (d.ops[0].size == 32)
                            loaded &= 0xFFFFFFFFu; // the processor clears the upper half
                    }
                    // A 64-bit load may use the 32-bit form, for which the decoder names edx
                    // rather than rdx. Both names are right for the request, but only in that
                    // case.
                    const ZydisRegister want =
                        w == 8 && (d.ops[0].size == 32) ? zreg(r.r32()) : zreg(r);
                    EXPECT_EQ(dst, want) << toHex(b);
                    // Compared at the requested width, so for a byte register 2^32 counts as 0.
                    EXPECT_EQ(loaded & mask, static_cast<std::uint64_t>(v) & mask)
                        << w << " " << v << " " << toHex(b);
                    ++checked;
                }
    // 4 widths, 16 registers, 13 values and 2 flag settings make 1664 checks.
    EXPECT_GT(checked, 1000);
}

TEST(EmitterZydis, IntegerMemoryForms) {
    Sweep s;
    // The whole address sweep on one load and one store.
    for (const AddressExpr& e : addressSweep(true)) {
        // Loads four bytes into an extended register and stores eight from a low one, so each
        // address is met with the register extension bit both set and clear.
        s.run([&] { Mov(r11d, Mem(4, e)); }, {"mov", {xr(r11d), xm(e)}});
        s.run([&] { Mov(Mem(8, e), rcx); }, {"mov", {xm(e), xr(rcx)}});
        // One register without displacement is a MOV (or nothing) by design.
        if (!(e.base.isEmpty() && e.displacement == 0 && e.factor == 0))
            s.run([&] { LoadEffectiveAddress(rax, ReduceAddress(e), true); },
                  {"lea", {xr(rax), xm(e)}});
    }
    // Every operation, register and width on the short sweep.
    const std::vector<AddressExpr> shortSweep = addressSweep(false);
    for (int w : kWidths)
        for (RegOperand r : regs(w))
            for (std::size_t i = 0; i < shortSweep.size(); i += 3) {
                // Every third of the 499 short addresses, 167 in all, is tried for each of the 64
                // registers.
                const AddressExpr& e = shortSweep[i];
                const MemOperand m = Mem(w, e);
                for (int g = 0; g < 8; ++g) {
                    // The register and memory operands are tried in both directions, since these
                    // have separate opcodes.
                    s.run([&] { kAlu[g](r, m); }, {kAluNames[g], {xr(r), xm(e)}});
                    s.run([&] { kAlu[g](m, r); }, {kAluNames[g], {xm(e), xr(r)}});
                }
                s.run([&] { Mov(r, m); }, {"mov", {xr(r), xm(e)}});
                s.run([&] { Mov(m, r); }, {"mov", {xm(e), xr(r)}});
                // Immediate and unary forms do not involve the register, so they run once per
                // width; id 0 occurs once in each. Wide values are cut to the operand: -200 in a
                // byte is 0x38, and 70000 in a word is 0x1170.
                if (r.id == 0) {
                    for (int g = 0; g < 8; ++g)
                        for (std::int32_t v : {1, -200, 70000})
                            s.run([&] { kAlu[g](m, v); }, {kAluNames[g], {xm(e), xi(v, w * 8)}});
                    s.run([&] { Mov(m, 0x5A); }, {"mov", {xm(e), xi(0x5A, w * 8)}});
                    s.run([&] { x86Emitter::Test(m, 0x21); }, {"test", {xm(e), xi(0x21, w * 8)}});
                    s.run([&] { NOT(m); }, {"not", {xm(e)}});
                }
            }
    // The absolute forms under every operation.
    for (const AbsoluteForm& f : absoluteForms()) {
        // The expectation holds the plain address, while the operand below is built from a
        // pointer. The same expectation therefore serves the RIP, RBX and SIB encodings.
        const AddressExpr e = AddressExpr(f.address);
        for (RegOperand r : regs(4)) {
            for (int g = 0; g < 8; ++g) {
                s.run([&] { kAlu[g](r, Mem(4, at(f.address))); }, {kAluNames[g], {xr(r), xm(e)}},
                      false, f.rbx);
                // The immediate follows the displacement, and RIP counts from the end of the
                // instruction. Here 1000 adds four bytes and the byte form with 7 adds one; a
                // displacement that left them out would miss the target by as much.
                s.run([&] { kAlu[g](Mem(4, at(f.address)), 1000); },
                      {kAluNames[g], {xm(e), xi(1000, 32)}}, false, f.rbx);
                s.run([&] { kAlu[g](Mem(1, at(f.address)), 7); }, {kAluNames[g], {xm(e), xi(7, 8)}},
                      false, f.rbx);
            }
            s.run([&] { Mov(Mem(8, at(f.address)), r.r64()); }, {"mov", {xm(e), xr(r.r64())}},
                  false, f.rbx);
        }
        // Adds the two-byte immediate, a third distance between the displacement and the end of
        // the instruction.
        s.run([&] { Mov(Mem(2, at(f.address)), 0x1234); }, {"mov", {xm(e), xi(0x1234, 16)}}, false,
              f.rbx);
        s.run([&] { CallMem(Mem(8, at(f.address))); }, {"call", {xm(e)}}, false, f.rbx);
    }
    EXPECT_EQ(s.failed, 0) << s.checked << " forms";
}

// The SIMD descriptors with their mnemonics.
enum class Kind { Binary, Single, BinaryImm, SingleImm, MemOnly, RegOnly };
// The kind decides which operands are expected. Binary forms take two in SSE and three in VEX;
// Single forms take two in both; the Imm kinds add a byte at the end. MemOnly entries are skipped
// by the register sweep and RegOnly entries by the memory sweep.
struct SimdForm {
    SimdOpInfo d;
    const char* name;
    Kind kind;
};
// Rows are also picked by subscript: the 256-bit sweep uses 12, 14, 20, 52 and 69, which are
// addps, mulps, subps, andps and pxor. Inserting or removing a row above one of them shifts that
// choice. Scalar roots such as sqrtss are Binary because their VEX form takes a further source for
// the upper lanes, while the packed sqrtps is Single.
const SimdForm kSimd[] = {
    {ops::MOVAPS, "movaps", Kind::Single},
    {ops::MOVUPS, "movups", Kind::Single},
    {ops::MOVAPD, "movapd", Kind::Single},
    {ops::MOVDQA, "movdqa", Kind::Single},
    {ops::MOVDQU, "movdqu", Kind::Single},
    {ops::MOVSS, "movss", Kind::RegOnly},
    {ops::MOVHPS, "movhps", Kind::MemOnly},
    {ops::MOVLPS, "movlps", Kind::MemOnly},
    {ops::MOVSLDUP, "movsldup", Kind::Single},
    {ops::MOVSHDUP, "movshdup", Kind::Single},
    {ops::PMOVSXBW, "pmovsxbw", Kind::Single},
    {ops::PMOVZXBW, "pmovzxbw", Kind::Single},
    {ops::ADDPS, "addps", Kind::Binary},
    {ops::ADDPD, "addpd", Kind::Binary},
    {ops::MULPS, "mulps", Kind::Binary},
    {ops::MULPD, "mulpd", Kind::Binary},
    {ops::ADDSS, "addss", Kind::Binary},
    {ops::ADDSD, "addsd", Kind::Binary},
    {ops::MULSS, "mulss", Kind::Binary},
    {ops::MULSD, "mulsd", Kind::Binary},
    {ops::SUBPS, "subps", Kind::Binary},
    {ops::SUBPD, "subpd", Kind::Binary},
    {ops::SUBSS, "subss", Kind::Binary},
    {ops::SUBSD, "subsd", Kind::Binary},
    {ops::DIVPS, "divps", Kind::Binary},
    {ops::DIVPD, "divpd", Kind::Binary},
    {ops::DIVSS, "divss", Kind::Binary},
    {ops::DIVSD, "divsd", Kind::Binary},
    {ops::MINPS, "minps", Kind::Binary},
    {ops::MAXPS, "maxps", Kind::Binary},
    {ops::MINSS, "minss", Kind::Binary},
    {ops::MAXSS, "maxss", Kind::Binary},
    {ops::MINPD, "minpd", Kind::Binary},
    {ops::MAXPD, "maxpd", Kind::Binary},
    {ops::MINSD, "minsd", Kind::Binary},
    {ops::MAXSD, "maxsd", Kind::Binary},
    {ops::SQRTPS, "sqrtps", Kind::Single},
    {ops::SQRTPD, "sqrtpd", Kind::Single},
    {ops::RSQRTPS, "rsqrtps", Kind::Single},
    {ops::RCPPS, "rcpps", Kind::Single},
    {ops::SQRTSS, "sqrtss", Kind::Binary},
    {ops::SQRTSD, "sqrtsd", Kind::Binary},
    {ops::RSQRTSS, "rsqrtss", Kind::Binary},
    {ops::RCPSS, "rcpss", Kind::Binary},
    {ops::HADDPS, "haddps", Kind::Binary},
    {ops::HADDPD, "haddpd", Kind::Binary},
    {ops::DPPS, "dpps", Kind::BinaryImm},
    {ops::DPPD, "dppd", Kind::BinaryImm},
    {ops::ROUNDPS, "roundps", Kind::SingleImm},
    {ops::ROUNDPD, "roundpd", Kind::SingleImm},
    {ops::ROUNDSS, "roundss", Kind::BinaryImm},
    {ops::ROUNDSD, "roundsd", Kind::BinaryImm},
    {ops::ANDPS, "andps", Kind::Binary},
    {ops::ANDPD, "andpd", Kind::Binary},
    {ops::ORPS, "orps", Kind::Binary},
    {ops::ORPD, "orpd", Kind::Binary},
    {ops::XORPS, "xorps", Kind::Binary},
    {ops::XORPD, "xorpd", Kind::Binary},
    {ops::ANDNPS, "andnps", Kind::Binary},
    {ops::ANDNPD, "andnpd", Kind::Binary},
    {ops::CMPPS, "cmpps", Kind::BinaryImm},
    {ops::CMPSS, "cmpss", Kind::BinaryImm},
    {ops::COMISS, "comiss", Kind::Single},
    {ops::COMISD, "comisd", Kind::Single},
    {ops::UCOMISS, "ucomiss", Kind::Single},
    {ops::UCOMISD, "ucomisd", Kind::Single},
    {ops::PTEST, "ptest", Kind::Single},
    {ops::PAND, "pand", Kind::Binary},
    {ops::POR, "por", Kind::Binary},
    {ops::PXOR, "pxor", Kind::Binary},
    {ops::PANDN, "pandn", Kind::Binary},
    {ops::PCMPEQB, "pcmpeqb", Kind::Binary},
    {ops::PCMPEQW, "pcmpeqw", Kind::Binary},
    {ops::PCMPEQD, "pcmpeqd", Kind::Binary},
    {ops::PCMPGTB, "pcmpgtb", Kind::Binary},
    {ops::PCMPGTW, "pcmpgtw", Kind::Binary},
    {ops::PCMPGTD, "pcmpgtd", Kind::Binary},
    {ops::PMINUB, "pminub", Kind::Binary},
    {ops::PMINSW, "pminsw", Kind::Binary},
    {ops::PMINSB, "pminsb", Kind::Binary},
    {ops::PMINSD, "pminsd", Kind::Binary},
    {ops::PMINUW, "pminuw", Kind::Binary},
    {ops::PMINUD, "pminud", Kind::Binary},
    {ops::PMAXUB, "pmaxub", Kind::Binary},
    {ops::PMAXSW, "pmaxsw", Kind::Binary},
    {ops::PMAXSB, "pmaxsb", Kind::Binary},
    {ops::PMAXSD, "pmaxsd", Kind::Binary},
    {ops::PMAXUW, "pmaxuw", Kind::Binary},
    {ops::PMAXUD, "pmaxud", Kind::Binary},
    {ops::PADDB, "paddb", Kind::Binary},
    {ops::PADDW, "paddw", Kind::Binary},
    {ops::PADDD, "paddd", Kind::Binary},
    {ops::PADDQ, "paddq", Kind::Binary},
    {ops::PADDSB, "paddsb", Kind::Binary},
    {ops::PADDSW, "paddsw", Kind::Binary},
    {ops::PADDUSB, "paddusb", Kind::Binary},
    {ops::PADDUSW, "paddusw", Kind::Binary},
    {ops::PSUBB, "psubb", Kind::Binary},
    {ops::PSUBW, "psubw", Kind::Binary},
    {ops::PSUBD, "psubd", Kind::Binary},
    {ops::PSUBQ, "psubq", Kind::Binary},
    {ops::PSUBSB, "psubsb", Kind::Binary},
    {ops::PSUBSW, "psubsw", Kind::Binary},
    {ops::PSUBUSB, "psubusb", Kind::Binary},
    {ops::PSUBUSW, "psubusw", Kind::Binary},
    {ops::PMULLW, "pmullw", Kind::Binary},
    {ops::PMULHW, "pmulhw", Kind::Binary},
    {ops::PMULHUW, "pmulhuw", Kind::Binary},
    {ops::PMULUDQ, "pmuludq", Kind::Binary},
    {ops::PMULHRSW, "pmulhrsw", Kind::Binary},
    {ops::PMULLD, "pmulld", Kind::Binary},
    {ops::PMULDQ, "pmuldq", Kind::Binary},
    {ops::PMADDWD, "pmaddwd", Kind::Binary},
    {ops::PMADDUBSW, "pmaddubsw", Kind::Binary},
    {ops::PABSB, "pabsb", Kind::Single},
    {ops::PABSW, "pabsw", Kind::Single},
    {ops::PABSD, "pabsd", Kind::Single},
    {ops::PSIGNB, "psignb", Kind::Binary},
    {ops::PSIGNW, "psignw", Kind::Binary},
    {ops::PSIGND, "psignd", Kind::Binary},
    {ops::PSLLW, "psllw", Kind::Binary},
    {ops::PSLLD, "pslld", Kind::Binary},
    {ops::PSLLQ, "psllq", Kind::Binary},
    {ops::PSRLW, "psrlw", Kind::Binary},
    {ops::PSRLD, "psrld", Kind::Binary},
    {ops::PSRLQ, "psrlq", Kind::Binary},
    {ops::PSRAW, "psraw", Kind::Binary},
    {ops::PSRAD, "psrad", Kind::Binary},
    {ops::PSHUFD, "pshufd", Kind::SingleImm},
    {ops::PSHUFLW, "pshuflw", Kind::SingleImm},
    {ops::PSHUFHW, "pshufhw", Kind::SingleImm},
    {ops::PSHUFB, "pshufb", Kind::Binary},
    {ops::SHUFPS, "shufps", Kind::BinaryImm},
    {ops::INSERTPS, "insertps", Kind::BinaryImm},
    {ops::PUNPCKLBW, "punpcklbw", Kind::Binary},
    {ops::PUNPCKLWD, "punpcklwd", Kind::Binary},
    {ops::PUNPCKLDQ, "punpckldq", Kind::Binary},
    {ops::PUNPCKLQDQ, "punpcklqdq", Kind::Binary},
    {ops::PUNPCKHBW, "punpckhbw", Kind::Binary},
    {ops::PUNPCKHWD, "punpckhwd", Kind::Binary},
    {ops::PUNPCKHDQ, "punpckhdq", Kind::Binary},
    {ops::PUNPCKHQDQ, "punpckhqdq", Kind::Binary},
    {ops::UNPCKLPS, "unpcklps", Kind::Binary},
    {ops::UNPCKHPS, "unpckhps", Kind::Binary},
    {ops::UNPCKLPD, "unpcklpd", Kind::Binary},
    {ops::UNPCKHPD, "unpckhpd", Kind::Binary},
    {ops::PACKSSWB, "packsswb", Kind::Binary},
    {ops::PACKSSDW, "packssdw", Kind::Binary},
    {ops::PACKUSWB, "packuswb", Kind::Binary},
    {ops::PACKUSDW, "packusdw", Kind::Binary},
    {ops::BLENDPS, "blendps", Kind::BinaryImm},
    {ops::BLENDPD, "blendpd", Kind::BinaryImm},
    {ops::PBLENDW, "pblendw", Kind::BinaryImm},
    {ops::CVTDQ2PS, "cvtdq2ps", Kind::Single},
    {ops::CVTTPS2DQ, "cvttps2dq", Kind::Single},
};

std::string vexName(const char* name) {
    return std::string("v") + name;
}

TEST(EmitterZydis, SimdRegisterFormsSseAndVex) {
    Sweep s;
    for (const SimdForm& f : kSimd) {
        // With a register source, the movhps and movlps opcodes decode as different instructions,
        // so there is no such form to expect.
        if (f.kind == Kind::MemOnly)
            continue;
        const bool imm = f.kind == Kind::BinaryImm || f.kind == Kind::SingleImm;
        const bool single = f.kind == Kind::Single || f.kind == Kind::SingleImm;
        for (int a = 0; a < 16; ++a)
            for (int b = 0; b < 16; ++b) {
                const RegOperand d = xmm(a), src = xmm(b);
                // SSE, two operands.
                std::vector<XOp> sse = {xr(d), xr(src)};
                if (imm)
                    sse.push_back(xi(0x1B, 8));
                // SSE overwrites its first source, so the destination is passed as that source too
                // in the immediate form; the decoder then shows it once.
                s.run([&] { imm ? SimdImm(f.d, d, d, src, 0x1B) : Simd(f.d, d, src); },
                      {f.name, sse});
                // VEX, three operands with first sources plain and extended.
                for (int c : {a, (a + 3) & 15, (a + 9) & 15}) {
                    // The first source is the destination itself or one of two others: for a = 2
                    // these are 2, 5 and 11. That mixes low and extended registers in the VEX
                    // source field.
                    const RegOperand s1 = xmm(c);
                    // Single operations have no second source, so s1 is handed to the emitter but
                    // must not appear among the decoded operands.
                    std::vector<XOp> vex = single ? std::vector<XOp>{xr(d), xr(src)}
                                                  : std::vector<XOp>{xr(d), xr(s1), xr(src)};
                    if (imm)
                        vex.push_back(xi(0x1B, 8));
                    // The commutative flag lets the two sources come back in either order, because
                    // swapping them can save a prefix byte. SSE gets no such allowance, as its
                    // first source is also the destination.
                    s.run([&] { imm ? SimdImm(f.d, d, s1, src, 0x1B) : Simd(f.d, d, s1, src); },
                          {vexName(f.name), vex, f.d.commutative()}, true);
                }
            }
    }
    // 256-bit forms of the packed float and integer operations.
    for (const SimdForm& f : {kSimd[12], kSimd[14], kSimd[20], kSimd[52], kSimd[69]})
        for (int a = 0; a < 16; a += 3)
            for (int b = 0; b < 16; ++b)
                s.run(
                    [&] {
                        // Exactly one of b and 15 - b is 8 or higher, so each case pairs a low
                        // source with an extended one, and both orders occur as b runs through 0
                        // to 15.
                        Simd(f.d, RegOperand(32, a), RegOperand(32, b), RegOperand(32, 15 - b));
                    },
                    {vexName(f.name),
                     {xr(RegOperand(32, a)), xr(RegOperand(32, b)), xr(RegOperand(32, 15 - b))},
                     f.d.commutative()},
                    true);
    EXPECT_EQ(s.failed, 0) << s.checked << " forms";
}

TEST(EmitterZydis, SimdMemoryForms) {
    Sweep s;
    const std::vector<AddressExpr> sweep = addressSweep(false);
    for (const SimdForm& f : kSimd) {
        if (f.kind == Kind::RegOnly)
            continue;
        const bool imm = f.kind == Kind::BinaryImm || f.kind == Kind::SingleImm;
        const bool single = f.kind == Kind::Single || f.kind == Kind::SingleImm;
        // Checks one address in the SSE and the VEX form. The address is passed twice, as the
        // expected expression and as the operand to emit, because the absolute cases build the
        // operand from a pointer.
        const auto both = [&](const AddressExpr& e, const MemOperand& m, RegOperand d,
                              std::int64_t rbx) {
            std::vector<XOp> sse = {xr(d), xm(e)};
            if (imm)
                sse.push_back(xi(0x2A, 8));
            s.run([&] { imm ? SimdImm(f.d, d, d, m, 0x2A) : Simd(f.d, d, m); }, {f.name, sse},
                  false, rbx);
            // Adding 9 modulo 16 never gives the destination itself, so a mix-up of the two
            // registers would be seen.
            const RegOperand s1 = xmm((d.id + 9) & 15);
            std::vector<XOp> vex =
                single ? std::vector<XOp>{xr(d), xm(e)} : std::vector<XOp>{xr(d), xr(s1), xm(e)};
            if (imm)
                vex.push_back(xi(0x2A, 8));
            // No commutative flag here: a memory operand can only be the last source, so the order
            // is fixed. The immediate, if present, again lies between the displacement and the end
            // of the instruction.
            s.run([&] { imm ? SimdImm(f.d, d, s1, m, 0x2A) : Simd(f.d, d, s1, m); },
                  {vexName(f.name), vex}, true, rbx);
        };
        // The register follows from the address index. As the index moves in steps of two, only
        // even registers occur here; the absolute cases below add 7 and 15.
        for (std::size_t i = 0; i < sweep.size(); i += 2)
            both(sweep[i], Mem(16, sweep[i]), xmm(static_cast<int>(i) & 15), 0);
        for (const AbsoluteForm& a : absoluteForms())
            for (int r : {0, 7, 8, 15})
                both(AddressExpr(a.address), Mem(16, at(a.address)), xmm(r), a.rbx);
    }
    EXPECT_EQ(s.failed, 0) << s.checked << " forms";
}

TEST(EmitterZydis, SimdShiftsMovesAndTransfers) {
    Sweep s;
    struct Sh {
        SimdOpInfo d;
        const char* name;
    };
    const Sh shifts[] = {{ops::PSLLW_I, "psllw"}, {ops::PSLLD_I, "pslld"}, {ops::PSLLQ_I, "psllq"},
                         {ops::PSRLW_I, "psrlw"}, {ops::PSRLD_I, "psrld"}, {ops::PSRLQ_I, "psrlq"},
                         {ops::PSRAW_I, "psraw"}, {ops::PSRAD_I, "psrad"}};
    for (const Sh& sh : shifts)
        for (int a = 0; a < 16; ++a)
            for (int b = 0; b < 16; ++b) {
                // The SSE shift works in place, so source and destination are the same register
                // and the decoder shows it once.
                s.run([&] { SimdShift(sh.d, xmm(a), xmm(a), 7); },
                      {sh.name, {xr(xmm(a)), xi(7, 8)}});
                // The VEX shift by an immediate keeps its destination in the prefix field and the
                // source in ModRM, unlike the three-operand arithmetic forms, so all register
                // pairs are tried.
                s.run([&] { SimdShift(sh.d, xmm(a), xmm(b), 7); },
                      {vexName(sh.name), {xr(xmm(a)), xr(xmm(b)), xi(7, 8)}}, true);
            }
    for (bool avx : {false, true})
        for (int x = 0; x < 16; ++x)
            for (int w : {4, 8})
                for (RegOperand g : regs(w)) {
                    // The mnemonic follows the width of the general register: movd for four bytes,
                    // movq for eight.
                    const std::string name =
                        std::string(avx ? "v" : "") + (w == 8 ? "movq" : "movd");
                    s.run([&] { MoveToXmm(xmm(x), g); }, {name, {xr(xmm(x)), xr(g)}}, avx);
                    s.run([&] { MoveFromXmm(g, xmm(x)); }, {name, {xr(g), xr(xmm(x))}}, avx);
                }
    const std::vector<AddressExpr> sweep = addressSweep(false);
    for (bool avx : {false, true}) {
        const std::string v = avx ? "v" : "";
        for (int a = 0; a < 16; ++a)
            for (int b = 0; b < 16; ++b) {
                // A move onto itself is left out; the cases below expect an instruction to be
                // emitted.
                if (a == b)
                    continue;
                s.run([&] { MoveVector(movPs, xmm(a), xmm(b)); },
                      {v + "movaps", {xr(xmm(a)), xr(xmm(b))}}, avx);
                // In SSE the integer move is expected as movaps, which does the same copy without
                // a prefix byte. VEX has no such saving, so there the integer form stays.
                s.run([&] { MoveVector(movDq, xmm(a), xmm(b)); },
                      {avx ? "vmovdqa" : "movaps", {xr(xmm(a)), xr(xmm(b))}}, avx);
                for (int c : {a, b, (a + 5) & 15}) {
                    if (c == b)
                        continue;
                    if (!avx && a != c && a == b)
                        continue;
                    if (!avx && a != c)
                        continue; // two instructions; the byte table covers them
                    // In SSE only c equal to a gets this far, so the first source is the
                    // destination and is not listed. VEX names all three registers.
                    s.run([&] { MoveSS(xmm(a), xmm(c), xmm(b)); },
                          {v + "movss", avx ? std::vector<XOp>{xr(xmm(a)), xr(xmm(c)), xr(xmm(b))}
                                            : std::vector<XOp>{xr(xmm(a)), xr(xmm(b))}},
                          avx);
                }
            }
        for (std::size_t i = 0; i < sweep.size(); ++i) {
            const AddressExpr& e = sweep[i];
            const RegOperand x = xmm(static_cast<int>(i) & 15);
            // A register-based address says nothing about alignment, so the plain kind must give
            // the unaligned form; movaps is expected only where the aligned kind is asked for.
            s.run([&] { MoveVector(movPs, x, Mem(16, e)); }, {v + "movups", {xr(x), xm(e)}}, avx);
            s.run([&] { MoveVector(movAlignedPs, Mem(16, e), x); }, {v + "movaps", {xm(e), xr(x)}},
                  avx);
            s.run([&] { MoveVector(movDq, Mem(16, e), x); },
                  {avx ? "vmovdqu" : "movups", {xm(e), xr(x)}}, avx);
            s.run([&] { MoveSSLoad(x, Mem(4, e)); }, {v + "movss", {xr(x), xm(e)}}, avx);
            s.run([&] { MoveSSStore(Mem(4, e), x); }, {v + "movss", {xm(e), xr(x)}}, avx);
            s.run([&] { MoveHalfStore(ops::MOVHPS, Mem(8, e), x); }, {v + "movhps", {xm(e), xr(x)}},
                  avx);
            s.run([&] { MoveToXmm(x, Mem(4, e)); }, {v + "movd", {xr(x), xm(e)}}, avx);
        }
        for (const AbsoluteForm& a : absoluteForms()) {
            const AddressExpr e(a.address);
            // An absolute address is known when the code is emitted, so the aligned form is
            // expected whenever it is a multiple of 16. For example, 0x7FFFFF00 gives vmovdqa, or
            // movaps in SSE.
            s.run([&] { MoveVector(movDq, xmm(9), Mem(16, at(a.address))); },
                  {avx ? (a.address % 16 == 0 ? "vmovdqa" : "vmovdqu")
                       : (a.address % 16 == 0 ? "movaps" : "movups"),
                   {xr(xmm(9)), xm(e)}},
                  avx, a.rbx);
            // The name stays without the v prefix even with AVX on: the SSE encoding is expected
            // in both modes.
            s.run([&] { Ldmxcsr(Mem(4, at(a.address))); },
                  {v.empty() ? "ldmxcsr" : "ldmxcsr", {xm(e)}}, avx, a.rbx);
        }
    }
    EXPECT_EQ(s.failed, 0) << s.checked << " forms";
}

} // namespace
