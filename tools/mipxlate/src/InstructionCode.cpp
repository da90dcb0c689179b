/*
 * Turns one decoded guest instruction that is no jump or branch into a line of C++ text, to be
 * compiled later inside a translated host function. plainCode reads the register and immediate
 * fields once, builds the recurring shapes with small lambdas and picks the text in one large
 * switch. What the switch does not take goes to two name tables, one for MMI and one for VU0
 * arithmetic, whose instructions share a single call shape. The text expects ctx, g, runtime and
 * rdram in scope and may hold a bare return, so it fits only in a void function that has them.
 */
#include "TranslatorText.h"

namespace mipxlate::xlate {

namespace {

const char* vuOpName(Id id, int& source, bool& toAcc) {
    // toAcc has a value on every way out, but source is set only when a row matches, so the caller
    // has to initialise it.
    toAcc = false;
    switch (id) {
// Each row becomes a case that fills both outputs and returns. VU(VMADDAq, "MX_VU_MADD", 2, true),
// for one, sets source to 2 and toAcc to true and returns "MX_VU_MADD". The same instruction in
// two rows would be a duplicate case label and fail to compile.
#define VU(ID, OP, SRC, ACC)                                                                       \
    case Id::ID:                                                                                   \
        source = SRC;                                                                              \
        toAcc = ACC;                                                                               \
        return OP;
        VU(VADDbc, "MX_VU_ADD", 1, false)
        VU(VSUBbc, "MX_VU_SUB", 1, false)
        VU(VMADDbc, "MX_VU_MADD", 1, false)
        VU(VMSUBbc, "MX_VU_MSUB", 1, false)
        VU(VMAXbc, "MX_VU_MAX", 1, false)
        VU(VMINIbc, "MX_VU_MIN", 1, false)
        VU(VMULbc, "MX_VU_MUL", 1, false)
        VU(VMULq, "MX_VU_MUL", 2, false)
        VU(VMAXi, "MX_VU_MAX", 3, false)
        VU(VMULi, "MX_VU_MUL", 3, false)
        VU(VMINIi, "MX_VU_MIN", 3, false)
        VU(VADDq, "MX_VU_ADD", 2, false)
        VU(VMADDq, "MX_VU_MADD", 2, false)
        VU(VADDi, "MX_VU_ADD", 3, false)
        VU(VMADDi, "MX_VU_MADD", 3, false)
        VU(VSUBq, "MX_VU_SUB", 2, false)
        VU(VMSUBq, "MX_VU_MSUB", 2, false)
        VU(VSUBi, "MX_VU_SUB", 3, false)
        VU(VMSUBi, "MX_VU_MSUB", 3, false)
        VU(VADD, "MX_VU_ADD", 0, false)
        VU(VMADD, "MX_VU_MADD", 0, false)
        VU(VMUL, "MX_VU_MUL", 0, false)
        VU(VMAX, "MX_VU_MAX", 0, false)
        VU(VSUB, "MX_VU_SUB", 0, false)
        VU(VMSUB, "MX_VU_MSUB", 0, false)
        VU(VMINI, "MX_VU_MIN", 0, false)
        VU(VADDAbc, "MX_VU_ADD", 1, true)
        VU(VSUBAbc, "MX_VU_SUB", 1, true)
        VU(VMADDAbc, "MX_VU_MADD", 1, true)
        VU(VMSUBAbc, "MX_VU_MSUB", 1, true)
        VU(VMULAbc, "MX_VU_MUL", 1, true)
        VU(VMULAq, "MX_VU_MUL", 2, true)
        VU(VMULAi, "MX_VU_MUL", 3, true)
        VU(VADDAq, "MX_VU_ADD", 2, true)
        VU(VMADDAq, "MX_VU_MADD", 2, true)
        VU(VADDAi, "MX_VU_ADD", 3, true)
        VU(VMADDAi, "MX_VU_MADD", 3, true)
        VU(VSUBAq, "MX_VU_SUB", 2, true)
        VU(VMSUBAq, "MX_VU_MSUB", 2, true)
        VU(VSUBAi, "MX_VU_SUB", 3, true)
        VU(VMSUBAi, "MX_VU_MSUB", 3, true)
        VU(VADDA, "MX_VU_ADD", 0, true)
        VU(VMADDA, "MX_VU_MADD", 0, true)
        VU(VMULA, "MX_VU_MUL", 0, true)
        VU(VSUBA, "MX_VU_SUB", 0, true)
        VU(VMSUBA, "MX_VU_MSUB", 0, true)
#undef VU
    default:
        // A null name is not yet an error, only the answer that this table has no row for the
        // instruction.
        return nullptr;
    }
}

// Builds the name from the enumerator itself: M(PADDW) makes both the label Id::PADDW and the
// string "MX_PADDW". A new row therefore needs a constant of exactly that name on the side of the
// generated code; if it is missing, this tool still compiles and the translated source does not.
const char* mmiName(Id id) {
    switch (id) {
// clang-format off
#define M(ID)                                                                                      \
    case Id::ID:                                                                                   \
        return "MX_" #ID;
        // Rows belong here only if rd, rs and rt are all the call has to pass. Shifts by an
        // immediate and the multiplies need more arguments and have cases in plainCode. QFSRV fits
        // because its shift amount is in ctx->sa, which the helper reaches through ctx.
        M(PADDW) M(PSUBW) M(PCGTW) M(PMAXW) M(PADDH) M(PSUBH) M(PCGTH) M(PMAXH)
        M(PADDB) M(PSUBB) M(PCGTB) M(PADDSW) M(PSUBSW) M(PEXTLW) M(PPACW) M(PADDSH)
        M(PSUBSH) M(PEXTLH) M(PPACH) M(PADDSB) M(PSUBSB) M(PEXTLB) M(PPACB) M(PEXT5)
        M(PPAC5) M(PABSW) M(PCEQW) M(PMINW) M(PADSBH) M(PABSH) M(PCEQH) M(PMINH)
        M(PCEQB) M(PADDUW) M(PSUBUW) M(PEXTUW) M(PADDUH) M(PSUBUH) M(PEXTUH) M(PADDUB)
        M(PSUBUB) M(PEXTUB) M(QFSRV) M(PSLLVW) M(PSRLVW) M(PSRAVW) M(PMFHI) M(PMFLO)
        M(PINTH) M(PCPYLD) M(PAND) M(PXOR) M(PEXEH) M(PREVH) M(PEXEW) M(PROT3W)
        M(PINTEH) M(PCPYUD) M(POR) M(PNOR) M(PEXCH) M(PCPYH) M(PEXCW) M(PLZCW)
#undef M
    default:
        return nullptr;
        // clang-format on
    }
}

} // namespace

// The code of an instruction that does not change control flow, at address
// `at`; nothing when it cannot be translated.
std::optional<std::string> plainCode(const Instruction& in) {
    // The guest address is written into the text as a constant, so that memory accesses and raised
    // exceptions can tell which instruction they belong to.
    const uint32_t at = in.address;
    const unsigned rs = in.rs, rt = in.rt, rd = in.rd, sa = in.sa;
    const uint32_t imm = in.immediate;
    const int32_t simm = in.simmediate;
    // COP1 fields: ft = rt, fs = rd, fd = sa.
    const unsigned ft = rt, fs = rd, fd = sa;
    auto fpr = [](unsigned r) { return format("ctx->fpr[%u].f", r); };
    auto fpu = [&](const char* op, const std::string& a, const std::string& b) {
        return format("ctx->fpr[%u].f = %s(%s, %s);", fd, op, a.c_str(), b.c_str());
    };
    // The braces keep a and v local, so that many loads can stand in one function. The address is
    // taken before the target register is written, which makes a load into its own base register
    // work, and a failed access returns before use runs, so the target keeps its old value.
    auto load = [&](const char* width, const char* type, const std::string& use) {
        return format("{ const uint32_t a = %s; %s v; if (!mxLoad%s(g, %s, a, v)) return; %s }",
                      address(in).c_str(), type, width, hex(at).c_str(), use.c_str());
    };
    // The value is an expression in the generated code, so the caller must already have cast it to
    // the width being stored.
    auto store = [&](const char* width, const std::string& value) {
        return format("{ const uint32_t a = %s; if (!mxStore%s(g, %s, a, %s)) return; }",
                      address(in).c_str(), width, hex(at).c_str(), value.c_str());
    };
    // The unaligned forms: read the aligned word, merge, and write it back
    // for the stores.
    auto unalignedLoad = [&](bool wide, const char* merge, bool fullSignExtend) {
        // The word at a & ~3 is read and merged with the old rt by the offset a & 3. For a =
        // 0x1002 that is the word at 0x1000 with offset 2. When fullSignExtend is off, only offset
        // 0 replaces the whole word and goes through set32; offsets 1 to 3 write just the low 32
        // bits and leave the upper half of rt alone.
        if (!wide)
            return format("{ const uint32_t a = %s; uint32_t m; if (!mxLoad32(g, %s, a & ~3u, m)) "
                          "return; const uint32_t v = %s(%s, m, a & 3u); %s }",
                          address(in).c_str(), hex(at).c_str(), merge, u32(rt).c_str(),
                          fullSignExtend ? set32(rt, "v").c_str()
                                         : format("if ((a & 3u) == 0) { %s } else { %s }",
                                                  set32(rt, "v").c_str(), setLow32(rt, "v").c_str())
                                               .c_str());
        // The merged value is the complete 64-bit register, so there is no upper half to preserve
        // and fullSignExtend plays no part here.
        return format("{ const uint32_t a = %s; uint64_t m; if (!mxLoad64(g, %s, a & ~7u, m)) "
                      "return; %s }",
                      address(in).c_str(), hex(at).c_str(),
                      set64(rt, format("%s(%s, m, a & 7u)", merge, u64(rt).c_str())).c_str());
    };
    // A store of some bytes is done as a read, a merge and a write of the same aligned unit, so
    // the bytes outside the store are written back as they were read. If the read fails, the text
    // returns before anything is written.
    auto unalignedStore = [&](bool wide, const char* merge) {
        if (!wide)
            return format("{ const uint32_t a = %s; uint32_t m; if (!mxLoad32(g, %s, a & ~3u, m)) "
                          "return; if (!mxStore32(g, %s, a & ~3u, %s(%s, m, a & 3u))) return; }",
                          address(in).c_str(), hex(at).c_str(), hex(at).c_str(), merge,
                          u32(rt).c_str());
        // The same for eight bytes: with a = 0x1005 the doubleword at 0x1000 is read, merged for
        // offset 5 and stored back at 0x1000.
        return format("{ const uint32_t a = %s; uint64_t m; if (!mxLoad64(g, %s, a & ~7u, m)) "
                      "return; if (!mxStore64(g, %s, a & ~7u, %s(%s, m, a & 7u))) return; }",
                      address(in).c_str(), hex(at).c_str(), hex(at).c_str(), merge,
                      u64(rt).c_str());
    };
    // HI and LO stay in the context; only the operands and rd are locals.
    auto multiply = [&](unsigned pipe, bool isUnsigned, bool accumulate) {
        // The operands are widened before the multiplication, or the product would be cut to 32
        // bits. The largest signed case, -2^31 times -2^31, is 2^62 and fits in int64_t. The
        // signed product is then cast to uint64_t so that adding it to HI:LO wraps and is no
        // signed overflow.
        const std::string product =
            isUnsigned
                ? format("(uint64_t)%s * (uint64_t)%s", u32(rs).c_str(), u32(rt).c_str())
                : format("(uint64_t)((int64_t)%s * (int64_t)%s)", s32(rs).c_str(), s32(rt).c_str());
        // The order matters: the old HI:LO and the operands are read in the argument, then the
        // pair is set, and only then does rd take the new LO. This also lets rd be the same
        // register as rs or rt.
        return format("mxSetHiLo(ctx, %u, %s%s); %s", pipe,
                      accumulate ? format("mxHiLo(ctx, %u) + ", pipe).c_str() : "", product.c_str(),
                      set64(rd, format("ctx->lo[%u]", pipe)).c_str());
    };
    auto divide = [&](unsigned pipe, bool isUnsigned) {
        // The results go to LO (quotient) and HI (remainder) of the chosen pipe and to no general
        // register. Even the unsigned 32-bit results are sign-extended to the 64 bits of HI and
        // LO, as the R5900 keeps its word values.
        if (isUnsigned)
            return format("{ uint32_t q, r; mxDivideUnsigned(%s, %s, q, r); ctx->lo[%u] = "
                          "(uint64_t)mxSext32(q); ctx->hi[%u] = (uint64_t)mxSext32(r); }",
                          u32(rs).c_str(), u32(rt).c_str(), pipe, pipe);
        return format("{ int32_t q, r; mxDivideSigned(%s, %s, q, r); ctx->lo[%u] = "
                      "(uint64_t)(int64_t)q; ctx->hi[%u] = (uint64_t)(int64_t)r; }",
                      s32(rs).c_str(), s32(rt).c_str(), pipe, pipe);
    };
    // The condition is evaluated when the translated code runs, not here; the trap carries the
    // address of this instruction.
    auto trapIf = [&](const std::string& condition) {
        return format("if (%s) { %s }", condition.c_str(), raise(at, exceptionTrap).c_str());
    };
    const unsigned dest = in.vuDest;
    // The lane a broadcast instruction takes from ft sits in its two lowest bits. In other
    // instructions these bits are part of the opcode, so the value means something only together
    // with the broadcast source.
    const unsigned bc = in.raw & 3u;
    // Two lane numbers next to each other, from 0 to 3: if bits 24 to 21 are 0110, fsf is 2 and
    // ftf is 1.
    const unsigned fsf = (in.raw >> 21) & 3u, ftf = (in.raw >> 23) & 3u;

    switch (in.id) {
    // ---- Shifts and ALU -----------------------------------------------------
    case Id::SLL:
        // Word results are written with set32 and doubleword results with set64; a new case has to
        // choose by the width of the result, not by the width of the operands.
        return set32(rd, format("%s << %u", u32(rt).c_str(), sa));
    case Id::SRL:
        return set32(rd, format("%s >> %u", u32(rt).c_str(), sa));
    case Id::SRA:
        // The shift is done on the signed view so that copies of the sign bit move in from the
        // left, then cast back to the unsigned type used for word results.
        return set32(rd, format("(uint32_t)(%s >> %u)", s32(rt).c_str(), sa));
    case Id::SLLV:
        // The guest uses only the low five bits of the count, so a count of 33 shifts by 1.
        // Without the mask the host shift would be undefined for counts of 32 and more.
        return set32(rd, format("%s << (%s & 31u)", u32(rt).c_str(), u32(rs).c_str()));
    case Id::SRLV:
        return set32(rd, format("%s >> (%s & 31u)", u32(rt).c_str(), u32(rs).c_str()));
    case Id::SRAV:
        return set32(rd, format("(uint32_t)(%s >> (%s & 31u))", s32(rt).c_str(), u32(rs).c_str()));
    case Id::DSLLV:
        return set64(rd, format("%s << (%s & 63u)", u64(rt).c_str(), u32(rs).c_str()));
    case Id::DSRLV:
        return set64(rd, format("%s >> (%s & 63u)", u64(rt).c_str(), u32(rs).c_str()));
    case Id::DSRAV:
        return set64(rd, format("(uint64_t)(%s >> (%s & 63u))", s64(rt).c_str(), u32(rs).c_str()));
    case Id::DSLL:
        return set64(rd, format("%s << %u", u64(rt).c_str(), sa));
    case Id::DSRL:
        return set64(rd, format("%s >> %u", u64(rt).c_str(), sa));
    case Id::DSRA:
        return set64(rd, format("(uint64_t)(%s >> %u)", s64(rt).c_str(), sa));
    case Id::DSLL32:
        // The sa field holds at most 31, so the forms ending in 32 reach the counts 32 to 63: sa =
        // 4 shifts by 36.
        return set64(rd, format("%s << %u", u64(rt).c_str(), sa + 32));
    case Id::DSRL32:
        return set64(rd, format("%s >> %u", u64(rt).c_str(), sa + 32));
    case Id::DSRA32:
        return set64(rd, format("(uint64_t)(%s >> %u)", s64(rt).c_str(), sa + 32));
    case Id::MOVZ:
        // The test looks at all 64 bits of rt. Register 0 is dealt with first so that the text
        // cannot end in an if without a statement, which would take the next instruction as its
        // body. For the same reason the text from set64 has to be a single statement here.
        return rd == 0 ? std::string()
                       : format("if (%s == 0) %s", u64(rt).c_str(), set64(rd, u64(rs)).c_str());
    case Id::MOVN:
        return rd == 0 ? std::string()
                       : format("if (%s != 0) %s", u64(rt).c_str(), set64(rd, u64(rs)).c_str());
    case Id::SYNC:
    case Id::CACHE:
    case Id::PREF:
    case Id::TLBR:
    case Id::TLBWI:
    case Id::TLBWR:
    case Id::TLBP:
    case Id::VNOP:
    case Id::VWAITQ:
        // An empty string means the instruction is translated and needs no code, unlike
        // std::nullopt, which means it cannot be translated. Cache, TLB and wait instructions thus
        // have no effect in the translated program.
        return std::string();
    case Id::MFHI:
        return set64(rd, "ctx->hi[0]");
    case Id::MFLO:
        return set64(rd, "ctx->lo[0]");
    case Id::MTHI:
        return format("ctx->hi[0] = %s;", u64(rs).c_str());
    case Id::MTLO:
        return format("ctx->lo[0] = %s;", u64(rs).c_str());
    case Id::MFHI1:
        // Index 1 is the HI and LO pair of the second multiply pipe; the instructions with a 1 at
        // the end of their name use it and leave pair 0 untouched.
        return set64(rd, "ctx->hi[1]");
    case Id::MFLO1:
        return set64(rd, "ctx->lo[1]");
    case Id::MTHI1:
        return format("ctx->hi[1] = %s;", u64(rs).c_str());
    case Id::MTLO1:
        return format("ctx->lo[1] = %s;", u64(rs).c_str());
    case Id::MULT:
        return multiply(0, false, false);
    case Id::MULTU:
        return multiply(0, true, false);
    case Id::MULT1:
        return multiply(1, false, false);
    case Id::MULTU1:
        return multiply(1, true, false);
    case Id::MADD:
        return multiply(0, false, true);
    case Id::MADDU:
        return multiply(0, true, true);
    case Id::MADD1:
        // With these arguments the text adds the product to mxHiLo(ctx, 1), stores the sum in pair
        // 1 and copies ctx->lo[1] to rd.
        return multiply(1, false, true);
    case Id::MADDU1:
        return multiply(1, true, true);
    case Id::DIV:
        return divide(0, false);
    case Id::DIVU:
        return divide(0, true);
    case Id::DIV1:
        return divide(1, false);
    case Id::DIVU1:
        return divide(1, true);
    case Id::ADD:
        // The sum is formed in r first, and the overflow exception stands ahead of the write to
        // rd: 0x7FFFFFFF + 1 raises it. ADDU below has no such check and simply wraps. The builtin
        // ties the generated code to GCC or Clang compatible compilers.
        return format("{ int32_t r; if (__builtin_add_overflow(%s, %s, &r)) { %s } %s }",
                      s32(rs).c_str(), s32(rt).c_str(), raise(at, exceptionOverflow).c_str(),
                      set32(rd, "r").c_str());
    case Id::ADDU:
        return set32(rd, format("%s + %s", u32(rs).c_str(), u32(rt).c_str()));
    case Id::SUB:
        return format("{ int32_t r; if (__builtin_sub_overflow(%s, %s, &r)) { %s } %s }",
                      s32(rs).c_str(), s32(rt).c_str(), raise(at, exceptionOverflow).c_str(),
                      set32(rd, "r").c_str());
    case Id::SUBU:
        return set32(rd, format("%s - %s", u32(rs).c_str(), u32(rt).c_str()));
    case Id::DADD:
        return format("{ int64_t r; if (__builtin_add_overflow(%s, %s, &r)) { %s } %s }",
                      s64(rs).c_str(), s64(rt).c_str(), raise(at, exceptionOverflow).c_str(),
                      set64(rd, "r").c_str());
    case Id::DADDU:
        // Adding register 0 changes nothing in 64 bits, so the text becomes a plain copy of the
        // other register; if both are 0, it copies register 0. ADDU gets no such shortcut, because
        // it also cuts the value to a word.
        if (rs == 0 || rt == 0) // move
            return set64(rd, u64(rs == 0 ? rt : rs));
        return set64(rd, format("%s + %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::DSUB:
        return format("{ int64_t r; if (__builtin_sub_overflow(%s, %s, &r)) { %s } %s }",
                      s64(rs).c_str(), s64(rt).c_str(), raise(at, exceptionOverflow).c_str(),
                      set64(rd, "r").c_str());
    case Id::DSUBU:
        return set64(rd, format("%s - %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::AND:
        return set64(rd, format("%s & %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::OR:
        if (rs == 0 || rt == 0) // move
            return set64(rd, u64(rs == 0 ? rt : rs));
        return set64(rd, format("%s | %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::XOR:
        return set64(rd, format("%s ^ %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::NOR:
        return set64(rd, format("~(%s | %s)", u64(rs).c_str(), u64(rt).c_str()));
    case Id::SLT:
        // Comparisons use the full 64-bit registers, as the set and trap instructions of the guest
        // do, and not just the low words.
        return set64(rd, format("%s < %s ? 1u : 0u", s64(rs).c_str(), s64(rt).c_str()));
    case Id::SLTU:
        return set64(rd, format("%s < %s ? 1u : 0u", u64(rs).c_str(), u64(rt).c_str()));
    case Id::MFSA:
        // ctx->sa holds the funnel shift amount in bits. MTSA stores a raw value, while the two
        // forms below convert a byte or halfword count.
        return set64(rd, "ctx->sa");
    case Id::MTSA:
        return format("ctx->sa = %s;", u32(rs).c_str());
    case Id::MTSAB:
        // The register and the immediate are combined by exclusive or, cut to 0 to 15 bytes and
        // turned into bits: a register of 5 with an immediate of 3 gives 6 bytes, so 48.
        return format("ctx->sa = ((%s ^ 0x%Xu) & 15u) * 8u;", u32(rs).c_str(), imm & 15u);
    case Id::MTSAH:
        // The same in halfwords, cut to 0 to 7: a register of 5 with an immediate of 1 gives 4
        // halfwords, so 64 bits.
        return format("ctx->sa = ((%s ^ 0x%Xu) & 7u) * 16u;", u32(rs).c_str(), imm & 7u);
    case Id::TGE:
        return trapIf(format("%s >= %s", s64(rs).c_str(), s64(rt).c_str()));
    case Id::TGEU:
        return trapIf(format("%s >= %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::TLT:
        return trapIf(format("%s < %s", s64(rs).c_str(), s64(rt).c_str()));
    case Id::TLTU:
        return trapIf(format("%s < %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::TEQ:
        return trapIf(format("%s == %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::TNE:
        return trapIf(format("%s != %s", u64(rs).c_str(), u64(rt).c_str()));
    case Id::TGEI:
        return trapIf(format("%s >= %dll", s64(rs).c_str(), simm));
    case Id::TGEIU:
        // The immediate is sign-extended even for the unsigned comparison and only then taken as
        // unsigned, so -1 stands for 2^64 - 1. TLTIU and SLTIU follow the same rule.
        return trapIf(format("%s >= (uint64_t)%dll", u64(rs).c_str(), simm));
    case Id::TLTI:
        return trapIf(format("%s < %dll", s64(rs).c_str(), simm));
    case Id::TLTIU:
        return trapIf(format("%s < (uint64_t)%dll", u64(rs).c_str(), simm));
    case Id::TEQI:
        return trapIf(format("%s == %dll", s64(rs).c_str(), simm));
    case Id::TNEI:
        return trapIf(format("%s != %dll", s64(rs).c_str(), simm));
    case Id::ADDI:
        return format("{ int32_t r; if (__builtin_add_overflow(%s, %d, &r)) { %s } %s }",
                      s32(rs).c_str(), simm, raise(at, exceptionOverflow).c_str(),
                      set32(rt, "r").c_str());
    case Id::ADDIU:
        // With register 0 as the base the value is known now and is written as a constant: an
        // immediate of -1 becomes 0xFFFFFFFFu.
        if (rs == 0) // load immediate
            return set32(rt, format("0x%Xu", static_cast<uint32_t>(simm)));
        // A negative immediate is added as its 32-bit two's complement, so -16 appears as +
        // 0xFFFFFFF0u and the unsigned sum wraps to the right result without signed overflow.
        return set32(rt, format("%s + 0x%Xu", u32(rs).c_str(), static_cast<uint32_t>(simm)));
    case Id::DADDI:
        return format("{ int64_t r; if (__builtin_add_overflow(%s, %dll, &r)) { %s } %s }",
                      s64(rs).c_str(), simm, raise(at, exceptionOverflow).c_str(),
                      set64(rt, "r").c_str());
    case Id::DADDIU:
        return set64(rt, format("%s + (uint64_t)%dll", u64(rs).c_str(), simm));
    case Id::SLTI:
        return set64(rt, format("%s < %dll ? 1u : 0u", s64(rs).c_str(), simm));
    case Id::SLTIU:
        return set64(rt, format("%s < (uint64_t)%dll ? 1u : 0u", u64(rs).c_str(), simm));
    case Id::ANDI:
        // The logical instructions take imm and not simm, since their immediate is zero-extended.
        // ANDI therefore clears the upper bits of the result, while ORI and XORI keep those of rs.
        return set64(rt, format("%s & 0x%Xu", u64(rs).c_str(), imm));
    case Id::ORI:
        return set64(rt, format("%s | 0x%Xu", u64(rs).c_str(), imm));
    case Id::XORI:
        return set64(rt, format("%s ^ 0x%Xu", u64(rs).c_str(), imm));
    case Id::LUI:
        return set32(rt, format("0x%Xu", imm << 16));

    // ---- Loads and stores -------------------------------------------------------
    case Id::LB:
        // The casts go through int8_t so that bit 7 fills the register: 0x80 becomes
        // 0xFFFFFFFFFFFFFF80. LBU hands on the unsigned v and gets 0x80.
        return load("8", "uint8_t", set64(rt, "(int64_t)(int8_t)v"));
    case Id::LBU:
        return load("8", "uint8_t", set64(rt, "v"));
    case Id::LH:
        return load("16", "uint16_t", set64(rt, "(int64_t)(int16_t)v"));
    case Id::LHU:
        return load("16", "uint16_t", set64(rt, "v"));
    case Id::LW:
        return load("32", "uint32_t", set32(rt, "v"));
    case Id::LWU:
        // LWU differs from LW only in the writer: v is a uint32_t, so set64 zero-extends it.
        return load("32", "uint32_t", set64(rt, "v"));
    case Id::LD:
        return load("64", "uint64_t", set64(rt, "v"));
    case Id::LQ:
        // Quadword accesses drop the low four address bits and do not fault on them: 0x1238 reads
        // at 0x1230. The result goes straight into the context, because the register locals hold
        // only the low 64 bits of a register.
        return format("{ const uint32_t a = %s & ~15u; Ps2Reg128 v; if (!mxLoad128(g, %s, a, v)) "
                      "return; mxSet128(ctx, %u, v); }",
                      address(in).c_str(), hex(at).c_str(), rt);
    case Id::LWL:
        // LWL brings in the top byte of the word at every offset, so the sign is always known and
        // the whole register is written. LWR below gets that byte only at offset 0, hence its
        // false.
        return unalignedLoad(false, "mxLwlValue", true);
    case Id::LWR:
        return unalignedLoad(false, "mxLwrValue", false);
    case Id::LDL:
        return unalignedLoad(true, "mxLdlValue", true);
    case Id::LDR:
        return unalignedLoad(true, "mxLdrValue", true);
    case Id::SB:
        return store("8", format("(uint8_t)%s", u32(rt).c_str()));
    case Id::SH:
        return store("16", format("(uint16_t)%s", u32(rt).c_str()));
    case Id::SW:
        return store("32", u32(rt));
    case Id::SD:
        return store("64", u64(rt));
    case Id::SQ:
        // The full 128 bits are read from ctx->gpr, so a newer value held in a register local must
        // have been written back before this text runs.
        return format("{ const uint32_t a = %s & ~15u; if (!mxStore128(g, %s, a, ctx->gpr[%u])) "
                      "return; }",
                      address(in).c_str(), hex(at).c_str(), rt);
    case Id::SWL:
        return unalignedStore(false, "mxSwlValue");
    case Id::SWR:
        return unalignedStore(false, "mxSwrValue");
    case Id::SDL:
        return unalignedStore(true, "mxSdlValue");
    case Id::SDR:
        return unalignedStore(true, "mxSdrValue");
    case Id::LWC1:
        return load("32", "uint32_t", format("ctx->fpr[%u].u = v;", ft));
    case Id::SWC1:
        return store("32", format("ctx->fpr[%u].u", ft));
    case Id::LQC2:
        // With vf0 as the target the load is still made, so that a failing address is still
        // noticed, but nothing is written, since vf0 is constant.
        return format("{ const uint32_t a = %s & ~15u; Ps2Reg128 v; if (!mxLoad128(g, %s, a, v)) "
                      "return; %s }",
                      address(in).c_str(), hex(at).c_str(),
                      rt == 0 ? "" : format("ctx->vf[%u] = v;", rt).c_str());
    case Id::SQC2:
        return format("{ const uint32_t a = %s & ~15u; if (!mxStore128(g, %s, a, %s)) return; }",
                      address(in).c_str(), hex(at).c_str(), vfRead(rt).c_str());

    // ---- COP0 ---------------------------------------------------------------------
    case Id::MFC0:
        return set32(rt, format("mxMfc0(ctx, %u)", rd));
    case Id::MTC0:
        return format("mxMtc0(ctx, %u, %s);", rd, u32(rt).c_str());
    case Id::CFC0:
        return set64(rt, "0");
    case Id::CTC0:
        return std::string();
    case Id::EI:
        // EI and DI set and clear the same Status bit, so the two masks have to stay equal.
        return "ctx->cop0Status |= 0x10000u;";
    case Id::DI:
        return "ctx->cop0Status &= ~0x10000u;";

    // ---- COP1 -----------------------------------------------------------------------
    case Id::MFC1:
        return set32(rt, format("ctx->fpr[%u].u", fs));
    case Id::MTC1:
        return format("ctx->fpr[%u].u = %s;", fs, u32(rt).c_str());
    case Id::CFC1:
        return set32(rt, format("mxCfc1(ctx, %u)", fs));
    case Id::CTC1:
        return format("mxCtc1(ctx, %u, %s);", fs, u32(rt).c_str());
    case Id::ADD_S:
        // Arithmetic goes through helpers and not through host operators, because the FPU of the
        // R5900 does not follow IEEE 754 for infinities and NaNs.
        return fpu("mxAdd", fpr(fs), fpr(ft));
    case Id::SUB_S:
        return fpu("mxSub", fpr(fs), fpr(ft));
    case Id::MUL_S:
        return fpu("mxMul", fpr(fs), fpr(ft));
    case Id::DIV_S:
        return fpu("mxDiv", fpr(fs), fpr(ft));
    case Id::RSQRT_S:
        return fpu("mxRsqrt", fpr(fs), fpr(ft));
    case Id::MAX_S:
        return fpu("mxMax", fpr(fs), fpr(ft));
    case Id::MIN_S:
        return fpu("mxMin", fpr(fs), fpr(ft));
    case Id::SQRT_S:
        // The square root takes its operand from ft, while the other one-operand instructions here
        // read fs.
        return format("ctx->fpr[%u].f = mxSqrt(%s);", fd, fpr(ft).c_str());
    case Id::ABS_S:
        return format("ctx->fpr[%u].f = mxAbs(%s);", fd, fpr(fs).c_str());
    case Id::NEG_S:
        return format("ctx->fpr[%u].f = mxNeg(%s);", fd, fpr(fs).c_str());
    case Id::MOV_S:
        // The copy uses the integer view, so the bit pattern arrives unchanged even when it is no
        // ordinary float.
        return format("ctx->fpr[%u].u = ctx->fpr[%u].u;", fd, fs);
    case Id::ADDA_S:
        return format("ctx->fpuAcc = mxAdd(%s, %s);", fpr(fs).c_str(), fpr(ft).c_str());
    case Id::SUBA_S:
        return format("ctx->fpuAcc = mxSub(%s, %s);", fpr(fs).c_str(), fpr(ft).c_str());
    case Id::MULA_S:
        return format("ctx->fpuAcc = mxMul(%s, %s);", fpr(fs).c_str(), fpr(ft).c_str());
    case Id::MADD_S:
        // The accumulator is only read here and the result goes to fd; the MADDA and MSUBA forms
        // below write it back to the accumulator and have no fd.
        return format("ctx->fpr[%u].f = mxMadd(ctx->fpuAcc, %s, %s);", fd, fpr(fs).c_str(),
                      fpr(ft).c_str());
    case Id::MSUB_S:
        return format("ctx->fpr[%u].f = mxMsub(ctx->fpuAcc, %s, %s);", fd, fpr(fs).c_str(),
                      fpr(ft).c_str());
    case Id::MADDA_S:
        return format("ctx->fpuAcc = mxMadd(ctx->fpuAcc, %s, %s);", fpr(fs).c_str(),
                      fpr(ft).c_str());
    case Id::MSUBA_S:
        return format("ctx->fpuAcc = mxMsub(ctx->fpuAcc, %s, %s);", fpr(fs).c_str(),
                      fpr(ft).c_str());
    case Id::CVT_W_S:
        // The integer result lies in the same register as its signed view .s, which is also where
        // CVT_S_W reads its operand.
        return format("ctx->fpr[%u].s = mxFloatToInt(%s);", fd, fpr(fs).c_str());
    case Id::CVT_S_W:
        return format("ctx->fpr[%u].f = (float)ctx->fpr[%u].s;", fd, fs);
    case Id::C_F_S:
        return "mxFpuCompare(ctx, false);";
    case Id::C_EQ_S:
        // Both sides pass through mxOperand before the host compares them; the result is recorded
        // by mxFpuCompare and not in a register.
        return format("mxFpuCompare(ctx, mxOperand(%s) == mxOperand(%s));", fpr(fs).c_str(),
                      fpr(ft).c_str());
    case Id::C_LT_S:
        return format("mxFpuCompare(ctx, mxOperand(%s) < mxOperand(%s));", fpr(fs).c_str(),
                      fpr(ft).c_str());
    case Id::C_LE_S:
        return format("mxFpuCompare(ctx, mxOperand(%s) <= mxOperand(%s));", fpr(fs).c_str(),
                      fpr(ft).c_str());

    // ---- COP2 moves ---------------------------------------------------------------------
    case Id::QMFC2:
        return format("mxSet128(ctx, %u, %s);", rt, vfRead(rd).c_str());
    case Id::QMTC2:
        // A write to vf0 is dropped, as that register is constant.
        return rd == 0 ? std::string() : format("ctx->vf[%u] = ctx->gpr[%u];", rd, rt);
    case Id::CFC2:
        return set32(rt, format("mxCfc2(ctx, %u)", rd));
    case Id::CTC2:
        return format("mxCtc2(ctx, %u, %s);", rd, u32(rt).c_str());

    // ---- VU0 macro instructions -------------------------------------------------------------
    // ft = rt field, fs = rd field, fd = sa field.
    case Id::VOPMULA:
        return format("mxVuOuter(ctx, 0, %u, %u, true);", rd, rt);
    case Id::VOPMSUB:
        return format("mxVuOuter(ctx, %u, %u, %u, false);", sa, rd, rt);
    case Id::VIADD:
        // The fifth argument selects the operation: 0 add, 1 subtract, 2 add immediate, 3 and, 4
        // or. Only VIADDI passes the raw instruction word, from which the helper gets the
        // immediate, and its target is the rt field instead of sa.
        return format("mxViArith(ctx, %u, %u, %u, 0, 0u);", sa, rd, rt);
    case Id::VISUB:
        return format("mxViArith(ctx, %u, %u, %u, 1, 0u);", sa, rd, rt);
    case Id::VIADDI:
        return format("mxViArith(ctx, 0, %u, %u, 2, %s);", rd, rt, hex(in.raw).c_str());
    case Id::VIAND:
        return format("mxViArith(ctx, %u, %u, %u, 3, 0u);", sa, rd, rt);
    case Id::VIOR:
        return format("mxViArith(ctx, %u, %u, %u, 4, 0u);", sa, rd, rt);
    case Id::VCALLMS:
        // The 15-bit field counts 8-byte instruction pairs, so it is multiplied to give a byte
        // address: a field of 0x10 starts at 0x80. VCALLMSR takes the same kind of number from
        // control register 27 at run time.
        return format("g.api->vu0Call(runtime, rdram, ctx, 0x%Xu);",
                      ((in.raw >> 6) & 0x7FFFu) * 8u);
    case Id::VCALLMSR:
        return "g.api->vu0Call(runtime, rdram, ctx, mxCfc2(ctx, 27) * 8u);";
    case Id::VITOF0:
    case Id::VITOF4:
    case Id::VITOF12:
    case Id::VITOF15:
    case Id::VFTOI0:
    case Id::VFTOI4:
    case Id::VFTOI12:
    case Id::VFTOI15: {
        // The two lowest bits of the instruction number the four forms in this order, so an
        // instruction ending in binary 10 converts with 12 fraction bits.
        const int bits[4] = {0, 4, 12, 15};
        const bool toFloat = in.id == Id::VITOF0 || in.id == Id::VITOF4 || in.id == Id::VITOF12 ||
                             in.id == Id::VITOF15;
        return format("%s(ctx, %u, %u, %u, %d);", toFloat ? "mxVuItof" : "mxVuFtoi", dest, rt, rd,
                      bits[in.raw & 3u]);
    }
    case Id::VABS:
        // The last argument tells the three moves apart: 0 copies, 1 rotates the lanes for VMR32
        // and 2 takes absolute values. The target is the rt field and the source rd.
        return format("mxVuMove(ctx, %u, %u, %u, 2);", dest, rt, rd);
    case Id::VMOVE:
        return format("mxVuMove(ctx, %u, %u, %u, 0);", dest, rt, rd);
    case Id::VMR32:
        return format("mxVuMove(ctx, %u, %u, %u, 1);", dest, rt, rd);
    case Id::VCLIPW:
        return format("mxVuClip(ctx, %u, %u);", rd, rt);
    case Id::VDIV:
        // One helper serves the three Q instructions; the last argument is 0 for the quotient, 1
        // for the square root and 2 for the reciprocal square root form. fsf and ftf name the lane
        // taken from each register.
        return format("mxVuDiv(ctx, %u, %u, %u, %u, 0);", rd, fsf, rt, ftf);
    case Id::VSQRT:
        return format("mxVuDiv(ctx, %u, %u, %u, %u, 1);", rd, fsf, rt, ftf);
    case Id::VRSQRT:
        return format("mxVuDiv(ctx, %u, %u, %u, %u, 2);", rd, fsf, rt, ftf);
    case Id::VMTIR:
        return format("mxViSet(ctx, %u, %s.u32[%u]);", rt, vfRead(rd).c_str(), fsf);
    case Id::VMFIR:
        return format("mxVmfir(ctx, %u, %u, %u);", dest, rt, rd);
    case Id::VRNEXT:
        // The last argument selects next, get, init or xor as 0 to 3. The first two write lanes of
        // a vector and the last two read one lane, so each passes zeros for the fields it lacks.
        return format("mxVuRandom(ctx, %u, %u, 0, 0, 0);", dest, rt);
    case Id::VRGET:
        return format("mxVuRandom(ctx, %u, %u, 0, 0, 1);", dest, rt);
    case Id::VRINIT:
        return format("mxVuRandom(ctx, 0, 0, %u, %u, 2);", rd, fsf);
    case Id::VRXOR:
        return format("mxVuRandom(ctx, 0, 0, %u, %u, 3);", rd, fsf);
    case Id::VLQI:
    case Id::VLQD:
    case Id::VSQI:
    case Id::VSQD: {
        // is = rd field, it = rt field; the vector register is the other one.
        const bool isLoad = in.id == Id::VLQI || in.id == Id::VLQD;
        const bool increment = in.id == Id::VLQI || in.id == Id::VSQI;
        // The base address register changes place between the forms: it is in rd for loads and in
        // rt for stores, and the vector register takes the other field.
        const unsigned vi = isLoad ? rd : rt;
        const unsigned vf = isLoad ? rt : rd;
        std::string code = "{ ";
        // The decrementing forms step the register before the address is formed, so this text must
        // precede the line that computes a. One step is one quadword.
        if (!increment)
            code += format("mxViSet(ctx, %u, ctx->vi[%u] - 1u); ", vi, vi & 15u);
        // The quadword is read for stores too, as the lanes not selected have to survive. The
        // field has five bits but there are 16 integer registers, so the index is cut to 0 to 15.
        code += format("const uint32_t a = mxVu0Address(ctx->vi[%u]); Ps2Reg128 v; "
                       "if (!mxLoad128(g, %s, a, v)) return; ",
                       vi & 15u, hex(at).c_str());
        if (isLoad) {
            // A load into vf0 writes no lane, yet the memory access and the step of the base
            // register still take place.
            if (vf != 0)
                code += format("for (int i = 0; i < 4; ++i) if (mxLane(%uu, i)) ctx->vf[%u].u32[i] "
                               "= v.u32[i]; ",
                               dest, vf);
        } else {
            // Only the selected lanes of v are replaced before the whole quadword goes back, so a
            // partial store leaves the other lanes as they were read.
            code += format("for (int i = 0; i < 4; ++i) if (mxLane(%uu, i)) v.u32[i] = "
                           "%s.u32[i]; if (!mxStore128(g, %s, a, v)) return; ",
                           dest, vfRead(vf).c_str(), hex(at).c_str());
        }
        // The increment comes last, so an access that fails returns with the base register still
        // at its old value.
        if (increment)
            code += format("mxViSet(ctx, %u, ctx->vi[%u] + 1u); ", vi, vi & 15u);
        return code + "}";
    }
    // The loop stops at the first selected lane, so the integer register is set at most once even
    // if dest names several lanes.
    case Id::VILWR:
        // it = rt field, is = rd field; the dest field names one lane.
        return format("{ const uint32_t a = mxVu0Address(ctx->vi[%u]); Ps2Reg128 v; if "
                      "(!mxLoad128(g, %s, a, v)) return; for (int i = 0; i < 4; ++i) if "
                      "(mxLane(%uu, i)) { mxViSet(ctx, %u, v.u32[i]); break; } }",
                      rd & 15u, hex(at).c_str(), dest, rt);
    case Id::VISWR:
        // In contrast to VILWR there is no break: the integer goes into each selected lane, and
        // the quadword is read first to keep the others.
        return format("{ const uint32_t a = mxVu0Address(ctx->vi[%u]); Ps2Reg128 v; if "
                      "(!mxLoad128(g, %s, a, v)) return; for (int i = 0; i < 4; ++i) if "
                      "(mxLane(%uu, i)) v.u32[i] = ctx->vi[%u]; if (!mxStore128(g, %s, a, v)) "
                      "return; }",
                      rd & 15u, hex(at).c_str(), dest, rt & 15u, hex(at).c_str());

    // ---- MMI ----------------------------------------------------------------------------------
    case Id::PSLLH:
        // The last argument numbers the shifts: 0 to 2 are left, logical right and arithmetic
        // right on halfwords, 3 to 5 the same on words.
        return format("mxPshift(ctx, %u, %u, %u, 0);", rd, rt, sa);
    case Id::PSRLH:
        return format("mxPshift(ctx, %u, %u, %u, 1);", rd, rt, sa);
    case Id::PSRAH:
        return format("mxPshift(ctx, %u, %u, %u, 2);", rd, rt, sa);
    case Id::PSLLW:
        return format("mxPshift(ctx, %u, %u, %u, 3);", rd, rt, sa);
    case Id::PSRLW:
        return format("mxPshift(ctx, %u, %u, %u, 4);", rd, rt, sa);
    case Id::PSRAW:
        return format("mxPshift(ctx, %u, %u, %u, 5);", rd, rt, sa);
    case Id::PMULTW:
        // The fourth number tells what happens with the product: 0 replaces HI and LO, 1 adds to
        // them and -1 subtracts from them. The flag behind it chooses unsigned operands.
        return format("mxPmulWord(ctx, %u, %u, %u, 0, false);", rd, rs, rt);
    case Id::PMADDW:
        return format("mxPmulWord(ctx, %u, %u, %u, 1, false);", rd, rs, rt);
    case Id::PMSUBW:
        return format("mxPmulWord(ctx, %u, %u, %u, -1, false);", rd, rs, rt);
    case Id::PMULTUW:
        return format("mxPmulWord(ctx, %u, %u, %u, 0, true);", rd, rs, rt);
    case Id::PMADDUW:
        return format("mxPmulWord(ctx, %u, %u, %u, 1, true);", rd, rs, rt);
    case Id::PDIVW:
        return format("mxPdivWord(ctx, %u, %u, false);", rs, rt);
    case Id::PDIVUW:
        return format("mxPdivWord(ctx, %u, %u, true);", rs, rt);
    case Id::PDIVBW:
        return format("mxPdivbw(ctx, %u, %u);", rs, rt);
    case Id::PMULTH:
        return format("mxPmulHalf(ctx, %u, %u, %u, 0);", rd, rs, rt);
    case Id::PMADDH:
        return format("mxPmulHalf(ctx, %u, %u, %u, 1);", rd, rs, rt);
    case Id::PMSUBH:
        return format("mxPmulHalf(ctx, %u, %u, %u, -1);", rd, rs, rt);
    case Id::PHMADH:
        return format("mxPhmHalf(ctx, %u, %u, %u, false);", rd, rs, rt);
    case Id::PHMSBH:
        return format("mxPhmHalf(ctx, %u, %u, %u, true);", rd, rs, rt);
    case Id::PMFHL:
        // For this instruction sa is no shift but the choice among five result formats, 0 to 4;
        // other values have no translation.
        if (sa > 4)
            return std::nullopt;
        return format("mxPmfhl(ctx, %u, %u);", rd, sa);
    case Id::PMTHL:
        if (sa != 0)
            return std::nullopt;
        return format("mxPmthl(ctx, %u);", rs);
    case Id::PMTHI:
        // The parallel form fills both pipes at once: the low half of rs goes to pair 0 and the
        // high half to pair 1, which is why MTHI1 and this instruction share ctx->hi[1].
        return format("ctx->hi[0] = ctx->gpr[%u].u64[0]; ctx->hi[1] = ctx->gpr[%u].u64[1];", rs,
                      rs);
    case Id::PMTLO:
        return format("ctx->lo[0] = ctx->gpr[%u].u64[0]; ctx->lo[1] = ctx->gpr[%u].u64[1];", rs,
                      rs);
    default:
        break;
    }
    // The operation is a template argument, so it is settled when the generated code is compiled
    // and costs no test at run time. No instruction is in both tables, so the order of the two
    // lookups does not matter.
    if (const char* name = mmiName(in.id))
        return format("mxMmi<%s>(ctx, %u, %u, %u);", name, rd, rs, rt);
    int source = 0;
    bool toAcc = false;
    if (const char* op = vuOpName(in.id, source, toAcc)) {
        // The position of each name is its source number in the rows of vuOpName; reordering one
        // without the other would silently pick wrong operands.
        static const char* const sources[] = {"MX_VU_FT", "MX_VU_BC", "MX_VU_Q", "MX_VU_I"};
        // VMADDAbc, for example, becomes mxVuArith<MX_VU_MADD, MX_VU_BC, true> with dest, sa, rd,
        // rt and the lane. All forms pass the same five numbers, so the template arguments decide
        // which of them count.
        return format("mxVuArith<%s, %s, %s>(ctx, %u, %u, %u, %u, %u);", op, sources[source],
                      toAcc ? "true" : "false", dest, sa, rd, rt, bc);
    }
    // Reached by instructions with neither a case nor a table row, which includes jumps and
    // branches; the caller must handle the empty optional and not take it for an instruction
    // without effect.
    return std::nullopt;
}

} // namespace mipxlate::xlate
