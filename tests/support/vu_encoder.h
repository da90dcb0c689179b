/*
 * Packs operands into 32-bit VU instruction words and copies finished programs into a micro memory
 * image. The named helpers pass opcode and operands to a few packers: upper and upperSpecial for
 * one half of a pair, lowerMain, lowerSpecial and lowerRegister for the other. These packers mask
 * their fields, so an operand that is too large wraps instead of failing. A test ORs control bits
 * such as eBit into an upper word, joins it with a lower word in a Pair, and gives a list of pairs
 * to place. The encoders share no state, so they work in any order and in constant expressions.
 */
#pragma once

// A VU micro-mode encoder for tests: mnemonics to instruction words. Lower
// words of the register forms carry 0x40 in bits 25-31; every helper takes
// its fields in the order the assembler's operands are written.

#include <cstdint>
#include <cstring>
#include <vector>

namespace vuasm {

// Lane masks (the dest field): x = 8, y = 4, z = 2, w = 1.
constexpr uint32_t X = 8, Y = 4, Z = 2, W = 1, XY = 12, XYZ = 14, XYZW = 15;
// Lanes of the broadcast and field selectors.
constexpr uint32_t lx = 0, ly = 1, lz = 2, lw = 3;
// Upper-word bits.
constexpr uint32_t iBit = 1u << 31, eBit = 1u << 30, mBit = 1u << 29, dBit = 1u << 28,
                   tBit = 1u << 27;

// ---- upper words ----------------------------------------------------------

constexpr uint32_t upper(uint32_t op, uint32_t dest, uint32_t ft, uint32_t fs, uint32_t fd) {
    // Dest lies in bits 21-24, ft in 16-20, fs in 11-15, fd in 6-10 and the opcode in 0-5. Bits
    // 25-31 stay 0, so iBit to tBit can be ORed in afterwards. For example, addbc(lw, XYZW, 6, 4,
    // 5) gives 0x01E52183.
    return (dest & 0xF) << 21 | (ft & 0x1F) << 16 | (fs & 0x1F) << 11 | (fd & 0x1F) << 6 |
           (op & 0x3F);
}
constexpr uint32_t upperSpecial(uint32_t code, uint32_t dest, uint32_t ft, uint32_t fs) {
    // These operations have no fd, so its bits carry more opcode: bits 2-6 of code go to bits
    // 6-10, bits 0-1 stay at the bottom, and 0x3C in bits 2-5 marks the form. The ops passed to
    // upper end at 0x2F, so the two forms cannot collide. For nop, 0x2F splits into 0x0B and 3 and
    // gives 0x2FF.
    return (dest & 0xF) << 21 | (ft & 0x1F) << 16 | (fs & 0x1F) << 11 | ((code >> 2) & 0x1F) << 6 |
           0x3C | (code & 3);
}

// Broadcast forms: op(bc, dest, fd, fs, ft).
constexpr uint32_t addbc(uint32_t bc, uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    // The lane is added to the opcode unmasked, so bc must be 0-3: a 4 here would encode subbc
    // with lx. The registers are handed on in reverse, because upper takes ft, fs, fd.
    return upper(0x00 + bc, d, ft, fs, fd);
}
constexpr uint32_t subbc(uint32_t bc, uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x04 + bc, d, ft, fs, fd);
}
constexpr uint32_t maddbc(uint32_t bc, uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x08 + bc, d, ft, fs, fd);
}
constexpr uint32_t msubbc(uint32_t bc, uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x0C + bc, d, ft, fs, fd);
}
// The numbers 0x10-0x17 mean MAX and MINI only in the plain form; passed to upperSpecial they are
// the conversions, so these two have no ACC counterpart.
constexpr uint32_t maxbc(uint32_t bc, uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x10 + bc, d, ft, fs, fd);
}
constexpr uint32_t minibc(uint32_t bc, uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x14 + bc, d, ft, fs, fd);
}
constexpr uint32_t mulbc(uint32_t bc, uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x18 + bc, d, ft, fs, fd);
}
// Q and I forms: op(dest, fd, fs).
constexpr uint32_t mulq(uint32_t d, uint32_t fd, uint32_t fs) {
    // Q is implied by the opcode, so the ft field is simply 0.
    return upper(0x1C, d, 0, fs, fd);
}
constexpr uint32_t maxi(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x1D, d, 0, fs, fd);
}
constexpr uint32_t muli(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x1E, d, 0, fs, fd);
}
constexpr uint32_t minii(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x1F, d, 0, fs, fd);
}
// From 0x20 the opcodes come in twos: 0x20 and 0x21 use Q, 0x22 and 0x23 use I, and the
// subtracting forms repeat this from 0x24.
constexpr uint32_t addq(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x20, d, 0, fs, fd);
}
constexpr uint32_t maddq(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x21, d, 0, fs, fd);
}
constexpr uint32_t addi(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x22, d, 0, fs, fd);
}
constexpr uint32_t maddi(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x23, d, 0, fs, fd);
}
constexpr uint32_t subq(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x24, d, 0, fs, fd);
}
constexpr uint32_t msubq(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x25, d, 0, fs, fd);
}
constexpr uint32_t subi(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x26, d, 0, fs, fd);
}
constexpr uint32_t msubi(uint32_t d, uint32_t fd, uint32_t fs) {
    return upper(0x27, d, 0, fs, fd);
}
// Three-register forms: op(dest, fd, fs, ft).
constexpr uint32_t add(uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x28, d, ft, fs, fd);
}
// MADD and MSUB also read ACC, which no field shows, so an ACC form has to come earlier in the
// program.
constexpr uint32_t madd(uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x29, d, ft, fs, fd);
}
constexpr uint32_t mul(uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x2A, d, ft, fs, fd);
}
constexpr uint32_t max(uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x2B, d, ft, fs, fd);
}
constexpr uint32_t sub(uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x2C, d, ft, fs, fd);
}
constexpr uint32_t msub(uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x2D, d, ft, fs, fd);
}
// The lanes are fixed because an outer product has only x, y and z. A cross product a x b is
// opmula(a, b) followed by opmsub(d, b, a), with the operands swapped in the second step.
constexpr uint32_t opmsub(uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x2E, XYZ, ft, fs, fd);
}
constexpr uint32_t mini(uint32_t d, uint32_t fd, uint32_t fs, uint32_t ft) {
    return upper(0x2F, d, ft, fs, fd);
}
// ACC forms: op(bc, dest, fs, ft), op(dest, fs) and op(dest, fs, ft).
constexpr uint32_t addabc(uint32_t bc, uint32_t d, uint32_t fs, uint32_t ft) {
    // ACC is the implied destination. The codes match the opcodes of the plain forms, so subabc
    // has 0x04 just as subbc does.
    return upperSpecial(0x00 + bc, d, ft, fs);
}
constexpr uint32_t subabc(uint32_t bc, uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x04 + bc, d, ft, fs);
}
constexpr uint32_t maddabc(uint32_t bc, uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x08 + bc, d, ft, fs);
}
constexpr uint32_t msubabc(uint32_t bc, uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x0C + bc, d, ft, fs);
}
// The code skips from 0x0C to 0x18 because itof and ftoi occupy 0x10-0x17 in this table.
constexpr uint32_t mulabc(uint32_t bc, uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x18 + bc, d, ft, fs);
}
constexpr uint32_t mulaq(uint32_t d, uint32_t fs) {
    return upperSpecial(0x1C, d, 0, fs);
}
constexpr uint32_t mulai(uint32_t d, uint32_t fs) {
    return upperSpecial(0x1E, d, 0, fs);
}
constexpr uint32_t addaq(uint32_t d, uint32_t fs) {
    return upperSpecial(0x20, d, 0, fs);
}
constexpr uint32_t maddaq(uint32_t d, uint32_t fs) {
    return upperSpecial(0x21, d, 0, fs);
}
constexpr uint32_t addai(uint32_t d, uint32_t fs) {
    return upperSpecial(0x22, d, 0, fs);
}
constexpr uint32_t maddai(uint32_t d, uint32_t fs) {
    return upperSpecial(0x23, d, 0, fs);
}
constexpr uint32_t subaq(uint32_t d, uint32_t fs) {
    return upperSpecial(0x24, d, 0, fs);
}
constexpr uint32_t msubaq(uint32_t d, uint32_t fs) {
    return upperSpecial(0x25, d, 0, fs);
}
constexpr uint32_t subai(uint32_t d, uint32_t fs) {
    return upperSpecial(0x26, d, 0, fs);
}
constexpr uint32_t msubai(uint32_t d, uint32_t fs) {
    return upperSpecial(0x27, d, 0, fs);
}
constexpr uint32_t adda(uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x28, d, ft, fs);
}
constexpr uint32_t madda(uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x29, d, ft, fs);
}
constexpr uint32_t mula(uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x2A, d, ft, fs);
}
constexpr uint32_t suba(uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x2C, d, ft, fs);
}
constexpr uint32_t msuba(uint32_t d, uint32_t fs, uint32_t ft) {
    return upperSpecial(0x2D, d, ft, fs);
}
constexpr uint32_t opmula(uint32_t fs, uint32_t ft) {
    return upperSpecial(0x2E, XYZ, ft, fs);
}
// Conversions and ABS: op(dest, ft, fs); n is 0, 4, 12 or 15.
constexpr uint32_t fixIndex(uint32_t n) {
    // Gives the offset added to the base code, so itof with n = 12 uses 0x10 + 2 = 0x12. Every n
    // other than 0, 4 and 12 ends up as 3, the offset for 15.
    return n == 0 ? 0 : n == 4 ? 1 : n == 12 ? 2 : 3;
}
// With opcode bits where fd would be, the result register goes in the ft field, so ft is the
// destination here and fs the source.
constexpr uint32_t itof(uint32_t n, uint32_t d, uint32_t ft, uint32_t fs) {
    return upperSpecial(0x10 + fixIndex(n), d, ft, fs);
}
constexpr uint32_t ftoi(uint32_t n, uint32_t d, uint32_t ft, uint32_t fs) {
    return upperSpecial(0x14 + fixIndex(n), d, ft, fs);
}
constexpr uint32_t abs(uint32_t d, uint32_t ft, uint32_t fs) {
    return upperSpecial(0x1D, d, ft, fs);
}
// CLIPw.xyz fs, ft.
constexpr uint32_t clip(uint32_t fs, uint32_t ft) {
    // The lane of ft is not an argument: the low two bits of 0x1F are 3, the w lane, in line with
    // the CLIPw mnemonic.
    return upperSpecial(0x1F, XYZ, ft, fs);
}
constexpr uint32_t nop() {
    return upperSpecial(0x2F, 0, 0, 0);
}

// ---- lower words ----------------------------------------------------------

constexpr uint32_t lowerMain(uint32_t op, uint32_t dest, uint32_t ft, uint32_t fs, uint32_t low11) {
    // Callers cast signed immediates to unsigned, and the mask leaves 11-bit two's complement: -11
    // becomes 0x7F5. Signed values therefore range from -1024 to 1023.
    return (op & 0x7F) << 25 | (dest & 0xF) << 21 | (ft & 0x1F) << 16 | (fs & 0x1F) << 11 |
           (low11 & 0x7FF);
}
constexpr uint32_t lowerSpecial(uint32_t code, uint32_t dest, uint32_t ft, uint32_t fs) {
    // Splits the code as upperSpecial does, beneath the fixed 0x40 in the top seven bits. Codes
    // may have seven bits: 0x7E for eexp puts 0x1F in bits 6-10 and 2 at the bottom.
    return 0x40u << 25 | (dest & 0xF) << 21 | (ft & 0x1F) << 16 | (fs & 0x1F) << 11 |
           ((code >> 2) & 0x1F) << 6 | 0x3C | (code & 3);
}
constexpr uint32_t lowerRegister(uint32_t sub, uint32_t it, uint32_t is, uint32_t id) {
    // Integer registers are numbered 0-15, hence the four-bit masks, but the id field keeps five
    // bits because iaddi puts its immediate there. A sub of 0x3C or more would read as a
    // lowerSpecial word.
    return 0x40u << 25 | (it & 0xF) << 16 | (is & 0xF) << 11 | (id & 0x1F) << 6 | (sub & 0x3F);
}
// The two lane selectors of DIV, SQRT, RSQRT and the EFU.
constexpr uint32_t fieldLanes(uint32_t fsf, uint32_t ftf) {
    // The result takes the place of the dest mask: fsf in bits 21-22, ftf in bits 23-24. Pass lx
    // to lw here, not X to W; fieldLanes(lx, lw) is 12, the same bits as the mask XY.
    return (fsf & 3) | (ftf & 3) << 2;
}

// This is MOVE with no lanes and register 0 on both sides: lowerSpecial(0x30, 0, 0, 0) gives the
// same word.
constexpr uint32_t nopLower() {
    return 0x8000033Cu;
}
constexpr uint32_t lq(uint32_t d, uint32_t ft, int32_t imm, uint32_t is) {
    return lowerMain(0x00, d, ft, is, static_cast<uint32_t>(imm));
}
// The stored register sits in the fs field and the base in the ft field, the other way round from
// lq, so the arguments cross over.
constexpr uint32_t sq(uint32_t d, uint32_t fs, int32_t imm, uint32_t it) {
    return lowerMain(0x01, d, it, fs, static_cast<uint32_t>(imm));
}
constexpr uint32_t ilw(uint32_t d, uint32_t it, int32_t imm, uint32_t is) {
    return lowerMain(0x04, d, it, is, static_cast<uint32_t>(imm));
}
// Unlike sq, an integer store keeps the layout of its load: data register in the ft field, base in
// the fs field.
constexpr uint32_t isw(uint32_t d, uint32_t it, int32_t imm, uint32_t is) {
    return lowerMain(0x05, d, it, is, static_cast<uint32_t>(imm));
}
// The 15-bit immediate is split around the registers: bits 11-14 go into the dest field and the
// rest into the low 11 bits. 0x1234 becomes dest 2 and low part 0x234. It is unsigned, which is
// why isubiu exists for subtraction.
constexpr uint32_t iaddiu(uint32_t it, uint32_t is, uint32_t imm15) {
    return lowerMain(0x08, imm15 >> 11, it, is, imm15);
}
constexpr uint32_t isubiu(uint32_t it, uint32_t is, uint32_t imm15) {
    return lowerMain(0x09, imm15 >> 11, it, is, imm15);
}
// The clip flag forms bypass lowerMain because their 24-bit immediate runs through the dest, ft
// and fs fields, leaving no room for a register operand.
constexpr uint32_t fceq(uint32_t imm24) {
    return 0x10u << 25 | (imm24 & 0xFFFFFF);
}
constexpr uint32_t fcset(uint32_t imm24) {
    return 0x11u << 25 | (imm24 & 0xFFFFFF);
}
constexpr uint32_t fcand(uint32_t imm24) {
    return 0x12u << 25 | (imm24 & 0xFFFFFF);
}
constexpr uint32_t fcor(uint32_t imm24) {
    return 0x13u << 25 | (imm24 & 0xFFFFFF);
}
// Bit 11 of the immediate does not fit beside the other eleven, so it moves to bit 21, the lowest
// dest bit. 0x800 gives dest 1 and a low part of 0.
constexpr uint32_t fseq(uint32_t it, uint32_t imm12) {
    return lowerMain(0x14, (imm12 >> 11) & 1, it, 0, imm12);
}
constexpr uint32_t fsset(uint32_t imm12) {
    return lowerMain(0x15, (imm12 >> 11) & 1, 0, 0, imm12);
}
constexpr uint32_t fsand(uint32_t it, uint32_t imm12) {
    return lowerMain(0x16, (imm12 >> 11) & 1, it, 0, imm12);
}
constexpr uint32_t fsor(uint32_t it, uint32_t imm12) {
    return lowerMain(0x17, (imm12 >> 11) & 1, it, 0, imm12);
}
// The MAC flag forms take their mask from the integer register is, so no immediate is encoded.
constexpr uint32_t fmeq(uint32_t it, uint32_t is) {
    return lowerMain(0x18, 0, it, is, 0);
}
constexpr uint32_t fmand(uint32_t it, uint32_t is) {
    return lowerMain(0x1A, 0, it, is, 0);
}
constexpr uint32_t fmor(uint32_t it, uint32_t is) {
    return lowerMain(0x1B, 0, it, is, 0);
}
constexpr uint32_t fcget(uint32_t it) {
    return lowerMain(0x1C, 0, it, 0, 0);
}
// Branch offsets count pairs from the pair after the branch.
constexpr uint32_t b(int32_t off) {
    // An offset of -1 branches to the branch itself. In the transform benchmark, ibne at pair 14
    // with -11 goes to 14 + 1 - 11 = pair 4.
    return lowerMain(0x20, 0, 0, 0, static_cast<uint32_t>(off));
}
// The it register receives the return address, which a later jr can use.
constexpr uint32_t bal(uint32_t it, int32_t off) {
    return lowerMain(0x21, 0, it, 0, static_cast<uint32_t>(off));
}
constexpr uint32_t jr(uint32_t is) {
    return lowerMain(0x24, 0, 0, is, 0);
}
constexpr uint32_t jalr(uint32_t it, uint32_t is) {
    return lowerMain(0x25, 0, it, is, 0);
}
constexpr uint32_t ibeq(uint32_t it, uint32_t is, int32_t off) {
    return lowerMain(0x28, 0, it, is, static_cast<uint32_t>(off));
}
constexpr uint32_t ibne(uint32_t it, uint32_t is, int32_t off) {
    return lowerMain(0x29, 0, it, is, static_cast<uint32_t>(off));
}
// The four comparisons with zero name one register, in the fs field; the ft field stays 0.
constexpr uint32_t ibltz(uint32_t is, int32_t off) {
    return lowerMain(0x2C, 0, 0, is, static_cast<uint32_t>(off));
}
constexpr uint32_t ibgtz(uint32_t is, int32_t off) {
    return lowerMain(0x2D, 0, 0, is, static_cast<uint32_t>(off));
}
constexpr uint32_t iblez(uint32_t is, int32_t off) {
    return lowerMain(0x2E, 0, 0, is, static_cast<uint32_t>(off));
}
constexpr uint32_t ibgez(uint32_t is, int32_t off) {
    return lowerMain(0x2F, 0, 0, is, static_cast<uint32_t>(off));
}
// Register forms.
constexpr uint32_t iadd(uint32_t id, uint32_t is, uint32_t it) {
    return lowerRegister(0x30, it, is, id);
}
constexpr uint32_t isub(uint32_t id, uint32_t is, uint32_t it) {
    // The order matters here, unlike in iadd: the result is is minus it.
    return lowerRegister(0x31, it, is, id);
}
// The signed immediate, -16 to 15, goes in the id field and the destination is it. iaddi(1, 1, -1)
// stores 0x1F there and gives 0x80010FF2.
constexpr uint32_t iaddi(uint32_t it, uint32_t is, int32_t imm5) {
    return lowerRegister(0x32, it, is, static_cast<uint32_t>(imm5) & 0x1F);
}
constexpr uint32_t iand(uint32_t id, uint32_t is, uint32_t it) {
    return lowerRegister(0x34, it, is, id);
}
constexpr uint32_t ior(uint32_t id, uint32_t is, uint32_t it) {
    return lowerRegister(0x35, it, is, id);
}
constexpr uint32_t move(uint32_t d, uint32_t ft, uint32_t fs) {
    return lowerSpecial(0x30, d, ft, fs);
}
constexpr uint32_t mr32(uint32_t d, uint32_t ft, uint32_t fs) {
    return lowerSpecial(0x31, d, ft, fs);
}
constexpr uint32_t lqi(uint32_t d, uint32_t ft, uint32_t is) {
    return lowerSpecial(0x34, d, ft, is);
}
// As in sq, the data register goes in the fs field and the address register in the ft field; sqd
// does the same.
constexpr uint32_t sqi(uint32_t d, uint32_t fs, uint32_t it) {
    return lowerSpecial(0x35, d, it, fs);
}
constexpr uint32_t lqd(uint32_t d, uint32_t ft, uint32_t is) {
    return lowerSpecial(0x36, d, ft, is);
}
constexpr uint32_t sqd(uint32_t d, uint32_t fs, uint32_t it) {
    return lowerSpecial(0x37, d, it, fs);
}
// The quotient goes to Q, so no destination is named and the dest bits are free for the lane
// selectors. div(0, lw, 6, lw) divides the w of VF0, a constant 1, by the w of VF6.
constexpr uint32_t div(uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) {
    return lowerSpecial(0x38, fieldLanes(fsf, ftf), ft, fs);
}
// The only operand is in the ft field, so its lane must be passed as ftf, not fsf.
constexpr uint32_t sqrt(uint32_t ft, uint32_t ftf) {
    return lowerSpecial(0x39, fieldLanes(0, ftf), ft, 0);
}
constexpr uint32_t rsqrt(uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) {
    return lowerSpecial(0x3A, fieldLanes(fsf, ftf), ft, fs);
}
constexpr uint32_t waitq() {
    // Put this between a DIV and the word that reads Q; otherwise the reader may still see the
    // previous Q.
    return lowerSpecial(0x3B, 0, 0, 0);
}
// Moves from a float lane to an integer register, so the ft field holds an integer register number
// here. In mfir it holds the float destination and fs the integer source.
constexpr uint32_t mtir(uint32_t it, uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x3C, fieldLanes(fsf, 0), it, fs);
}
constexpr uint32_t mfir(uint32_t d, uint32_t ft, uint32_t is) {
    return lowerSpecial(0x3D, d, ft, is);
}
constexpr uint32_t ilwr(uint32_t d, uint32_t it, uint32_t is) {
    return lowerSpecial(0x3E, d, it, is);
}
constexpr uint32_t iswr(uint32_t d, uint32_t it, uint32_t is) {
    return lowerSpecial(0x3F, d, it, is);
}
constexpr uint32_t rnext(uint32_t d, uint32_t ft) {
    return lowerSpecial(0x40, d, ft, 0);
}
// R is implied as the source, and ft is written. In rinit and rxor R is the destination instead,
// and one lane of fs is read.
constexpr uint32_t rget(uint32_t d, uint32_t ft) {
    return lowerSpecial(0x41, d, ft, 0);
}
constexpr uint32_t rinit(uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x42, fieldLanes(fsf, 0), 0, fs);
}
constexpr uint32_t rxor(uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x43, fieldLanes(fsf, 0), 0, fs);
}
// The EFU forms below leave their result in P, which has no register field; this word copies it to
// the chosen lanes of ft.
constexpr uint32_t mfp(uint32_t d, uint32_t ft) {
    return lowerSpecial(0x64, d, ft, 0);
}
constexpr uint32_t xtop(uint32_t it) {
    return lowerSpecial(0x68, 0, it, 0);
}
constexpr uint32_t xitop(uint32_t it) {
    return lowerSpecial(0x69, 0, it, 0);
}
// The register holds the quadword address of the GIF tag, not the tag itself.
constexpr uint32_t xgkick(uint32_t is) {
    return lowerSpecial(0x6C, 0, 0, is);
}
// The EFU forms without an fsf argument work on several lanes of fs, so there is no selector to
// encode; those with one, such as esqrt, read a single lane.
constexpr uint32_t esadd(uint32_t fs) {
    return lowerSpecial(0x70, 0, 0, fs);
}
constexpr uint32_t ersadd(uint32_t fs) {
    return lowerSpecial(0x71, 0, 0, fs);
}
constexpr uint32_t eleng(uint32_t fs) {
    return lowerSpecial(0x72, 0, 0, fs);
}
constexpr uint32_t erleng(uint32_t fs) {
    return lowerSpecial(0x73, 0, 0, fs);
}
constexpr uint32_t eatanxy(uint32_t fs) {
    return lowerSpecial(0x74, 0, 0, fs);
}
constexpr uint32_t eatanxz(uint32_t fs) {
    return lowerSpecial(0x75, 0, 0, fs);
}
constexpr uint32_t esum(uint32_t fs) {
    return lowerSpecial(0x76, 0, 0, fs);
}
constexpr uint32_t esqrt(uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x78, fieldLanes(fsf, 0), 0, fs);
}
constexpr uint32_t ersqrt(uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x79, fieldLanes(fsf, 0), 0, fs);
}
constexpr uint32_t ercpr(uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x7A, fieldLanes(fsf, 0), 0, fs);
}
constexpr uint32_t waitp() {
    return lowerSpecial(0x7B, 0, 0, 0);
}
constexpr uint32_t esin(uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x7C, fieldLanes(fsf, 0), 0, fs);
}
constexpr uint32_t eatan(uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x7D, fieldLanes(fsf, 0), 0, fs);
}
constexpr uint32_t eexp(uint32_t fs, uint32_t fsf) {
    return lowerSpecial(0x7E, fieldLanes(fsf, 0), 0, fs);
}

// ---- programs -------------------------------------------------------------

struct Pair {
    // Tests write pairs as {lower, upper}. Both members have the same type, so reordering them
    // would still compile but swap the halves of the programs.
    uint32_t lower;
    uint32_t upper;
};

// Writes the pairs at a byte address of micro memory, lower word first.
inline void place(uint8_t* micro, uint32_t address, const std::vector<Pair>& pairs) {
    // The buffer must hold 8 bytes per pair from address on: three pairs at 0x10 fill 0x10 to
    // 0x27. An empty list writes nothing.
    for (const Pair& pair : pairs) {
        // The copy needs no alignment of micro and stores the word in the host's byte order.
        std::memcpy(micro + address, &pair.lower, 4);
        std::memcpy(micro + address + 4, &pair.upper, 4);
        address += 8;
    }
}

// A float register lane's bits, and the float that bits stand for.
inline uint32_t bits(float f) {
    // Copying the bytes keeps the exact pattern without breaking aliasing rules: 1.0f gives
    // 0x3F800000.
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
inline float value(uint32_t b) {
    // Patterns with exponent 255 become infinity or NaN on the host, though the VU treats them as
    // ordinary numbers. Compare bits rather than floats for those.
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

} // namespace vuasm
