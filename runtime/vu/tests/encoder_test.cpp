// The test encoder against the assembler's COP2 macro forms (bits 0-24 of a
// macro instruction are the micro-mode word) and, for lower words that have
// no macro form, against words typed from the VU manual's bit layouts.

#include "vu_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

using namespace vuasm;

namespace {

// Checks the encoder's output in two table-driven tests. A Form pairs an instruction's text with
// the word the encoder built for it, and the first test walks the Form table in step with a binary
// file of assembled macro instructions, matching them by position alone. The second test compares
// further lower words with literals held beside them. A failed comparison is reported under the
// entry's text and the loop goes on, but a file that cannot be opened or is too short ends the
// first test at once.
struct Form {
    const char* text;
    // The whole 32-bit micro-mode word, built by the encoder when the table is initialised. Bits
    // 0-24 are compared with the assembler's word and bits 25-31 with a constant.
    uint32_t word;
    // Selects which constant bits 25-31 must equal, so a lower entry marked false fails even when
    // its low 25 bits are right.
    bool lower; // a lower register form: 0x40 in bits 25-31
    // Bits the instruction does not read and the assembler fills its own way
    // (SQRT's fsf).
    uint32_t ignored = 0;
};

// In the order of macro_forms.S.
const Form macroForms[] = {
    {"vaddx.xyzw", addbc(lx, XYZW, 1, 2, 3), false},
    {"vsubw.xz", subbc(lw, X | Z, 4, 5, 6), false},
    {"vmaddy.xy", maddbc(ly, XY, 7, 8, 9), false},
    {"vmsubz.w", msubbc(lz, W, 10, 11, 12), false},
    {"vmaxx.xyzw", maxbc(lx, XYZW, 13, 14, 15), false},
    {"vminiy.yz", minibc(ly, Y | Z, 16, 17, 18), false},
    {"vmulw.xyzw", mulbc(lw, XYZW, 19, 20, 21), false},
    {"vmulq.xyz", mulq(XYZ, 22, 23), false},
    {"vmaxi.xyzw", maxi(XYZW, 24, 25), false},
    {"vmuli.x", muli(X, 26, 27), false},
    {"vminii.yw", minii(Y | W, 28, 29), false},
    {"vaddq.xyzw", addq(XYZW, 30, 31), false},
    {"vmaddq.xyzw", maddq(XYZW, 1, 2), false},
    {"vaddi.z", addi(Z, 3, 4), false},
    {"vmaddi.xyzw", maddi(XYZW, 5, 6), false},
    {"vsubq.xyzw", subq(XYZW, 7, 8), false},
    {"vmsubq.xy", msubq(XY, 9, 10), false},
    {"vsubi.xyzw", subi(XYZW, 11, 12), false},
    {"vmsubi.w", msubi(W, 13, 14), false},
    {"vadd.xyzw", add(XYZW, 1, 2, 3), false},
    {"vmadd.xyz", madd(XYZ, 4, 5, 6), false},
    {"vmul.xyzw", mul(XYZW, 7, 8, 9), false},
    {"vmax.xw", max(X | W, 10, 11, 12), false},
    {"vsub.xyzw", sub(XYZW, 13, 14, 15), false},
    {"vmsub.xyzw", msub(XYZW, 16, 17, 18), false},
    {"vopmsub.xyz", opmsub(19, 20, 21), false},
    {"vmini.xyzw", mini(XYZW, 22, 23, 24), false},
    {"vaddax.xyzw", addabc(lx, XYZW, 1, 2), false},
    {"vsubaw.xyzw", subabc(lw, XYZW, 3, 4), false},
    {"vmadday.xyz", maddabc(ly, XYZ, 5, 6), false},
    {"vmsubaz.xyzw", msubabc(lz, XYZW, 7, 8), false},
    {"vitof0.xyzw", itof(0, XYZW, 1, 2), false},
    {"vitof4.xyzw", itof(4, XYZW, 3, 4), false},
    {"vitof12.xy", itof(12, XY, 5, 6), false},
    {"vitof15.xyzw", itof(15, XYZW, 7, 8), false},
    {"vftoi0.xyzw", ftoi(0, XYZW, 9, 10), false},
    {"vftoi4.xyzw", ftoi(4, XYZW, 11, 12), false},
    {"vftoi12.z", ftoi(12, Z, 13, 14), false},
    {"vftoi15.xyzw", ftoi(15, XYZW, 15, 16), false},
    {"vmulax.xyzw", mulabc(lx, XYZW, 17, 18), false},
    {"vmulaq.xyzw", mulaq(XYZW, 19), false},
    {"vabs.xyzw", abs(XYZW, 20, 21), false},
    {"vmulai.xyzw", mulai(XYZW, 22), false},
    {"vclipw.xyz", clip(23, 24), false},
    {"vaddaq.xyzw", addaq(XYZW, 25), false},
    {"vmaddaq.xyzw", maddaq(XYZW, 26), false},
    {"vaddai.xyzw", addai(XYZW, 27), false},
    {"vmaddai.xyzw", maddai(XYZW, 28), false},
    {"vsubaq.xyzw", subaq(XYZW, 29), false},
    {"vmsubaq.xyzw", msubaq(XYZW, 30), false},
    {"vsubai.xyzw", subai(XYZW, 31), false},
    {"vmsubai.xyzw", msubai(XYZW, 1), false},
    {"vadda.xyzw", adda(XYZW, 2, 3), false},
    {"vmadda.xyzw", madda(XYZW, 4, 5), false},
    {"vmula.xyzw", mula(XYZW, 6, 7), false},
    {"vsuba.xyzw", suba(XYZW, 8, 9), false},
    {"vmsuba.xyzw", msuba(XYZW, 10, 11), false},
    {"vopmula.xyz", opmula(12, 13), false},
    {"vnop", nop(), false},
    {"viadd", iadd(1, 2, 3), true},
    {"visub", isub(4, 5, 6), true},
    {"viaddi", iaddi(7, 8, -3), true},
    {"viand", iand(9, 10, 11), true},
    {"vior", ior(12, 13, 14), true},
    {"vmove.xyzw", move(XYZW, 1, 2), true},
    {"vmr32.xz", mr32(X | Z, 3, 4), true},
    {"vlqi.xyzw", lqi(XYZW, 5, 6), true},
    {"vsqi.xyzw", sqi(XYZW, 7, 8), true},
    {"vlqd.yw", lqd(Y | W, 9, 10), true},
    {"vsqd.xyzw", sqd(XYZW, 11, 12), true},
    {"vdiv", div(1, lx, 2, ly), true},
    {"vsqrt", sqrt(3, lz), true, 3u << 21},
    {"vrsqrt", rsqrt(4, lw, 5, lx), true},
    {"vwaitq", waitq(), true},
    {"vmtir", mtir(6, 7, ly), true},
    {"vmfir.xyzw", mfir(XYZW, 8, 9), true},
    {"vilwr.y", ilwr(Y, 10, 11), true},
    {"viswr.z", iswr(Z, 12, 13), true},
    {"vrnext.xyzw", rnext(XYZW, 14), true},
    {"vrget.xy", rget(XY, 15), true},
    {"vrinit", rinit(16, lz), true},
    {"vrxor", rxor(17, lw), true},
};

// Entry n is compared with the four bytes at offset n * 4. An instruction added, dropped or moved
// in the table needs the same change in macro_forms.S, or the entries after it are compared with
// the wrong words.
TEST(VuEncoder, WordsEqualTheAssemblersMacroForms) {
    std::ifstream in(VX_MACRO_FORMS_BIN, std::ios::binary);
    ASSERT_TRUE(in) << VX_MACRO_FORMS_BIN;
    // The stream-buffer iterator takes raw bytes. A formatted istream_iterator would skip bytes
    // that look like white space and shift the words after them.
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    const size_t count = std::size(macroForms);
    // Keeps the copy below inside the buffer: the last entry ends at byte count * 4 - 1. It must
    // be an ASSERT, since going on would read past the end. A longer file passes, and what follows
    // the last entry is not compared.
    ASSERT_GE(bytes.size(), count * 4);
    for (size_t n = 0; n < count; ++n) {
        uint32_t macro;
        // Copying avoids reading a uint32_t through a char buffer, which would break the aliasing
        // rules. The word is taken in the host's byte order.
        std::memcpy(&macro, bytes.data() + n * 4, 4);
        const Form& form = macroForms[n];
        SCOPED_TRACE(form.text);
        // The major opcode 0x12 fills bits 26-31 and CO is bit 25, so the top seven bits are 0x12
        // * 2 + 1 = 0x25. A failure here suggests that the file and the table are out of step or
        // that the bytes are not instructions.
        EXPECT_EQ(macro >> 25, 0x25u); // COP2 with CO set
        // Keeps the 25 bits shared by both forms, less the entry's ignored ones. For VSQRT, 3 <<
        // 21 is 0x600000, which leaves 0x19FFFFF; an entry without ignored bits is compared under
        // 0x1FFFFFF.
        const uint32_t compared = 0x1FFFFFFu & ~form.ignored;
        EXPECT_EQ(form.word & compared, macro & compared);
        // The mask above leaves out bits 25-31, where macro and micro words differ by design, so
        // the encoder's own value is checked here. A lower register form has 0x40 there, which
        // makes the word start at 0x80000000.
        if (form.lower)
            EXPECT_EQ(form.word >> 25, 0x40u);
        else
            EXPECT_EQ(form.word >> 25, 0u); // no I, E, M, D or T bit
    }
}

// Lower words with no macro form, from the manual's field layouts:
// LQ/SQ/ILW/ISW: op | dest<<21 | ft/it<<16 | is/fs<<11 | imm11; the branch
// offsets are imm11; imm15 splits into bits 21-24 and 0-10; the EFU and the
// VU1-only forms are 0x40 forms with their code in bits 6-10 and 0-1.
TEST(VuEncoder, LowerWordsWithoutMacroFormsFollowTheManual) {
    // Two splits are easy to get wrong. ISUBIU's 0x801 leaves 0x001 in bits 0-10 and puts 0x801 >>
    // 11 = 1 at bit 21, giving 0x12232001. The 12-bit status immediates send their bit 11 to bit
    // 21 as well, so FSSET's 0xFC0 becomes 0x200000 | 0x7C0. Negative offsets are cut to 11 bits:
    // -1 is 0x7FF and -2 is 0x7FE.
    const struct {
        // Used as the trace label. Nothing parses it, so it has to be kept in step with the
        // encoder call by hand.
        const char* text;
        uint32_t word;
        // Typed as a literal, not composed from encoder helpers, so that a wrong shift in the
        // encoder cannot appear on both sides and cancel out.
        uint32_t expected;
    } cases[] = {
        {"lq.xyzw vf1, 2(vi3)", lq(XYZW, 1, 2, 3), 0x01E11802u},
        {"lq.x vf1, -1(vi0)", lq(X, 1, -1, 0), 0x010107FFu},
        {"sq.xyzw vf4, 5(vi6)", sq(XYZW, 4, 5, 6), 0x03E62005u},
        {"ilw.x vi1, 3(vi2)", ilw(X, 1, 3, 2), 0x09011003u},
        {"isw.w vi7, 0(vi8)", isw(W, 7, 0, 8), 0x0A274000u},
        {"iaddiu vi1, vi2, 0x7fff", iaddiu(1, 2, 0x7FFF), 0x11E117FFu},
        {"isubiu vi3, vi4, 0x801", isubiu(3, 4, 0x801), 0x12232001u},
        {"fceq vi1, 0x123456", fceq(0x123456), 0x20123456u},
        {"fcset 0xffffff", fcset(0xFFFFFF), 0x22FFFFFFu},
        {"fcand vi1, 0x3f", fcand(0x3F), 0x2400003Fu},
        {"fcor vi1, 0xfff000", fcor(0xFFF000), 0x26FFF000u},
        {"fseq vi2, 0xfff", fseq(2, 0xFFF), 0x282207FFu},
        {"fsset 0xfc0", fsset(0xFC0), 0x2A2007C0u},
        {"fsand vi3, 0x800", fsand(3, 0x800), 0x2C230000u},
        {"fsor vi4, 0x1", fsor(4, 1), 0x2E040001u},
        {"fmeq vi5, vi6", fmeq(5, 6), 0x30053000u},
        {"fmand vi7, vi8", fmand(7, 8), 0x34074000u},
        {"fmor vi9, vi10", fmor(9, 10), 0x36095000u},
        {"fcget vi11", fcget(11), 0x380B0000u},
        {"b +4", b(4), 0x40000004u},
        {"bal vi15, -2", bal(15, -2), 0x420F07FEu},
        {"jr vi3", jr(3), 0x48001800u},
        {"jalr vi15, vi3", jalr(15, 3), 0x4A0F1800u},
        {"ibeq vi1, vi2, 3", ibeq(1, 2, 3), 0x50011003u},
        {"ibne vi1, vi2, -1", ibne(1, 2, -1), 0x520117FFu},
        {"ibltz vi4, 1", ibltz(4, 1), 0x58002001u},
        {"ibgtz vi4, 1", ibgtz(4, 1), 0x5A002001u},
        {"iblez vi4, 1", iblez(4, 1), 0x5C002001u},
        {"ibgez vi4, 1", ibgez(4, 1), 0x5E002001u},
        {"mfp.xyzw vf1, P", mfp(XYZW, 1), 0x81E1067Cu},
        {"xtop vi2", xtop(2), 0x800206BCu},
        {"xitop vi3", xitop(3), 0x800306BDu},
        {"xgkick vi4", xgkick(4), 0x800026FCu},
        {"esadd P, vf1", esadd(1), 0x80000F3Cu},
        {"ersadd P, vf1", ersadd(1), 0x80000F3Du},
        {"eleng P, vf1", eleng(1), 0x80000F3Eu},
        {"erleng P, vf1", erleng(1), 0x80000F3Fu},
        {"eatanxy P, vf1", eatanxy(1), 0x80000F7Cu},
        {"eatanxz P, vf1", eatanxz(1), 0x80000F7Du},
        {"esum P, vf1", esum(1), 0x80000F7Eu},
        {"esqrt P, vf1x", esqrt(1, lx), 0x80000FBCu},
        {"ersqrt P, vf1y", ersqrt(1, ly), 0x80200FBDu},
        {"ercpr P, vf1z", ercpr(1, lz), 0x80400FBEu},
        {"waitp", waitp(), 0x800007BFu},
        {"esin P, vf1w", esin(1, lw), 0x80600FFCu},
        {"eatan P, vf1x", eatan(1, lx), 0x80000FFDu},
        {"eexp P, vf1x", eexp(1, lx), 0x80000FFEu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares all 32 bits without a mask, so a stray bit in a field the instruction does not
        // use fails too.
        EXPECT_EQ(c.word, c.expected);
    }
}

} // namespace
