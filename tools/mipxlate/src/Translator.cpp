#include "mipxlate/Translator.h"

#include "abi_names/abi_names.h"
#include "elfsift_analyzer/LibraryFunctionClassifier.h"
#include "elfsift_decoder/R5900Decoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

namespace mipxlate {
namespace {

using mipforge::Instruction;
using mipforge::InstructionId;
using Id = mipforge::InstructionId;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(args, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    va_end(args);
    big.resize(static_cast<size_t>(n));
    return big;
}

// The guest registers of the function being written live in host locals
// from its entry on: mxR<n> holds the low 64 bits, mxW<n> the low word of
// the same value, so that 32-bit work carries no sign extension from pass
// to pass (the compiler drops whichever form nothing reads). The accessors
// below name them and note which registers the function reads and writes,
// so that its prologue loads them and MX_SPILL and MX_FILL move them to and
// from the context around everything outside the function that can read or
// change them there.
struct RegisterUse {
    std::set<unsigned> used; // every register with locals
    // What the code written since the last reset reads and writes, as masks
    // of register numbers.
    uint32_t reads = 0;
    uint32_t writes = 0;
    bool paused = false;
};
thread_local RegisterUse* registerUse = nullptr;

void noteUse(unsigned r, bool write) {
    if (registerUse != nullptr && !registerUse->paused) {
        registerUse->used.insert(r);
        (write ? registerUse->writes : registerUse->reads) |= 1u << r;
    }
}
std::string wide(unsigned r, bool write = false) {
    noteUse(r, write);
    return format("mxR%u", r);
}
std::string word(unsigned r, bool write = false) {
    noteUse(r, write);
    return format("mxW%u", r);
}

// Register operands as C++ expressions; register 0 reads as zero.
std::string u64(unsigned r) {
    return r == 0 ? std::string("0ull") : wide(r);
}
std::string s64(unsigned r) {
    return r == 0 ? std::string("0ll") : format("((int64_t)%s)", wide(r).c_str());
}
std::string u32(unsigned r) {
    return r == 0 ? std::string("0u") : word(r);
}
std::string s32(unsigned r) {
    return r == 0 ? std::string("0") : format("((int32_t)%s)", word(r).c_str());
}
// A write to register 0 is dropped; only a helper call there can have an
// effect worth keeping.
std::string discard(const std::string& v) {
    return v.find("mx") == std::string::npos ? std::string() : format("(void)(%s);", v.c_str());
}
std::string set32(unsigned r, const std::string& v) {
    if (r == 0)
        return discard(v);
    const std::string w = word(r, true);
    return format("{ %s = (uint32_t)(%s); %s = (uint64_t)(int64_t)(int32_t)%s; }", w.c_str(),
                  v.c_str(), wide(r, true).c_str(), w.c_str());
}
std::string set64(unsigned r, const std::string& v) {
    if (r == 0)
        return discard(v);
    const std::string x = wide(r, true);
    return format("{ %s = (uint64_t)(%s); %s = (uint32_t)%s; }", x.c_str(), v.c_str(),
                  word(r, true).c_str(), x.c_str());
}
// The low word alone, the upper one of the low 64 bits kept.
std::string setLow32(unsigned r, const std::string& v) {
    if (r == 0)
        return std::string();
    noteUse(r, false);
    const std::string x = wide(r, true), w = word(r, true);
    return format("{ %s = (uint32_t)(%s); %s = (%s & 0xFFFFFFFF00000000ull) | %s; }", w.c_str(),
                  v.c_str(), x.c_str(), x.c_str(), w.c_str());
}
std::string address(const Instruction& in) {
    return format("(uint32_t)(%s + 0x%Xu)", u32(in.rs).c_str(),
                  static_cast<uint32_t>(in.simmediate));
}
std::string hex(uint32_t v) {
    return format("0x%08Xu", v);
}
// A vector register as read: VF0 is the constant (0, 0, 0, 1).
std::string vfRead(unsigned r) {
    return r == 0 ? std::string("mxVf(ctx, 0)") : format("ctx->vf[%u]", r);
}

// Leaves for the exception vector that the service chose; the guest's
// handler finds every register in the context. MX_LEAVE is the way out
// that writes back what changed, shared by every exit of the function that
// writes back the same registers.
std::string raise(uint32_t at, int code) {
    return format("mxRaise(g, %s, %d); MX_LEAVE;", hex(at).c_str(), code);
}

// Every guest access "if (!mxLoadN(g, at, a, v)) return;" (or a store) as
// its RDRAM fast path on the locals, and the service out of line
// (mxSlowLoadN, mxSlowStoreN): the memory services leave the general
// registers alone, so only an access that raised a guest exception writes
// the locals back, on its way out.
std::string guardAccesses(const std::string& code) {
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t at = code.find("if (!mx", from);
        if (at == std::string::npos)
            break;
        size_t name = at + 5, open = code.find('(', name);
        const std::string fn = code.substr(name, open - name);
        const bool load = fn.rfind("mxLoad", 0) == 0;
        const bool access = load || fn.rfind("mxStore", 0) == 0;
        const size_t args = open + 1;
        if (!access || code.compare(args, 3, "g, ") != 0) {
            out += code.substr(from, args - from);
            from = args;
            continue;
        }
        size_t depth = 1, end = args;
        for (; end < code.size() && depth != 0; ++end)
            depth += code[end] == '(' ? 1 : code[end] == ')' ? -1 : 0;
        const std::string tail = ") return;";
        if (depth != 0 || code.compare(end, tail.size(), tail) != 0) {
            out += code.substr(from, args - from);
            from = args;
            continue;
        }
        // "g, 0x........u, " then the address and the value.
        const size_t rest = code.find(", ", args + 3) + 2;
        const std::string where = code.substr(args + 3, rest - 2 - (args + 3));
        size_t split = rest;
        for (int d = 0; split < end - 1; ++split) {
            d += code[split] == '(' ? 1 : code[split] == ')' ? -1 : 0;
            if (d == 0 && code.compare(split, 2, ", ") == 0)
                break;
        }
        const std::string addressText = code.substr(rest, split - rest);
        const std::string value = code.substr(split + 2, end - 1 - (split + 2));
        const std::string width = fn.substr(load ? 6 : 7);
        out += code.substr(from, at - from);
        if (load)
            out += format("if (__builtin_expect(!mxTryLoad%s(rdram, %s, %s), 0)) { %s = "
                          "mxSlowLoad%s(g, %s, %s); if (ctx->pc != %s) MX_LEAVE; }",
                          width.c_str(), addressText.c_str(), value.c_str(), value.c_str(),
                          width.c_str(), where.c_str(), addressText.c_str(), where.c_str());
        else
            out += format("if (__builtin_expect(!mxTryStore%s(rdram, %s, %s), 0) && "
                          "!mxSlowStore%s(g, %s, %s, %s)) MX_LEAVE;",
                          width.c_str(), addressText.c_str(), value.c_str(), width.c_str(),
                          where.c_str(), addressText.c_str(), value.c_str());
        from = end + tail.size();
    }
    return out + code.substr(from);
}

constexpr int exceptionOverflow = 12;
constexpr int exceptionTrap = 13;

const char* vuOpName(Id id, int& source, bool& toAcc) {
    toAcc = false;
    switch (id) {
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
        return nullptr;
    }
}

const char* mmiName(Id id) {
    switch (id) {
#define M(ID)                                                                                      \
    case Id::ID:                                                                                   \
        return "MX_" #ID;
        M(PADDW)
        M(PSUBW)
        M(PCGTW)
        M(PMAXW) M(PADDH) M(PSUBH) M(PCGTH) M(PMAXH) M(PADDB) M(PSUBB) M(PCGTB) M(PADDSW) M(PSUBSW)
            M(PEXTLW) M(PPACW) M(PADDSH) M(PSUBSH) M(PEXTLH) M(PPACH) M(PADDSB) M(PSUBSB) M(PEXTLB)
                M(PPACB) M(PEXT5) M(PPAC5) M(PABSW) M(PCEQW) M(PMINW) M(PADSBH) M(PABSH) M(PCEQH)
                    M(PMINH) M(PCEQB) M(PADDUW) M(PSUBUW) M(PEXTUW) M(PADDUH) M(PSUBUH) M(PEXTUH)
                        M(PADDUB) M(PSUBUB) M(PEXTUB) M(QFSRV) M(PSLLVW) M(PSRLVW) M(PSRAVW)
                            M(PMFHI) M(PMFLO) M(PINTH) M(PCPYLD) M(PAND) M(PXOR) M(PEXEH) M(PREVH)
                                M(PEXEW) M(PROT3W) M(PINTEH) M(PCPYUD) M(POR) M(PNOR) M(PEXCH)
                                    M(PCPYH) M(PEXCW) M(PLZCW)
#undef M
                                        default : return nullptr;
    }
}

// The code of an instruction that does not change control flow, at address
// `at`; nothing when it cannot be translated.
std::optional<std::string> plainCode(const Instruction& in) {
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
    auto load = [&](const char* width, const char* type, const std::string& use) {
        return format("{ const uint32_t a = %s; %s v; if (!mxLoad%s(g, %s, a, v)) return; %s }",
                      address(in).c_str(), type, width, hex(at).c_str(), use.c_str());
    };
    auto store = [&](const char* width, const std::string& value) {
        return format("{ const uint32_t a = %s; if (!mxStore%s(g, %s, a, %s)) return; }",
                      address(in).c_str(), width, hex(at).c_str(), value.c_str());
    };
    // The unaligned forms: read the aligned word, merge, and write it back
    // for the stores.
    auto unalignedLoad = [&](bool wide, const char* merge, bool fullSignExtend) {
        if (!wide)
            return format("{ const uint32_t a = %s; uint32_t m; if (!mxLoad32(g, %s, a & ~3u, m)) "
                          "return; const uint32_t v = %s(%s, m, a & 3u); %s }",
                          address(in).c_str(), hex(at).c_str(), merge, u32(rt).c_str(),
                          fullSignExtend ? set32(rt, "v").c_str()
                                         : format("if ((a & 3u) == 0) { %s } else { %s }",
                                                  set32(rt, "v").c_str(), setLow32(rt, "v").c_str())
                                               .c_str());
        return format("{ const uint32_t a = %s; uint64_t m; if (!mxLoad64(g, %s, a & ~7u, m)) "
                      "return; %s }",
                      address(in).c_str(), hex(at).c_str(),
                      set64(rt, format("%s(%s, m, a & 7u)", merge, u64(rt).c_str())).c_str());
    };
    auto unalignedStore = [&](bool wide, const char* merge) {
        if (!wide)
            return format("{ const uint32_t a = %s; uint32_t m; if (!mxLoad32(g, %s, a & ~3u, m)) "
                          "return; if (!mxStore32(g, %s, a & ~3u, %s(%s, m, a & 3u))) return; }",
                          address(in).c_str(), hex(at).c_str(), hex(at).c_str(), merge,
                          u32(rt).c_str());
        return format("{ const uint32_t a = %s; uint64_t m; if (!mxLoad64(g, %s, a & ~7u, m)) "
                      "return; if (!mxStore64(g, %s, a & ~7u, %s(%s, m, a & 7u))) return; }",
                      address(in).c_str(), hex(at).c_str(), hex(at).c_str(), merge,
                      u64(rt).c_str());
    };
    // HI and LO stay in the context; only the operands and rd are locals.
    auto multiply = [&](unsigned pipe, bool isUnsigned, bool accumulate) {
        const std::string product =
            isUnsigned
                ? format("(uint64_t)%s * (uint64_t)%s", u32(rs).c_str(), u32(rt).c_str())
                : format("(uint64_t)((int64_t)%s * (int64_t)%s)", s32(rs).c_str(), s32(rt).c_str());
        return format("mxSetHiLo(ctx, %u, %s%s); %s", pipe,
                      accumulate ? format("mxHiLo(ctx, %u) + ", pipe).c_str() : "", product.c_str(),
                      set64(rd, format("ctx->lo[%u]", pipe)).c_str());
    };
    auto divide = [&](unsigned pipe, bool isUnsigned) {
        if (isUnsigned)
            return format("{ uint32_t q, r; mxDivideUnsigned(%s, %s, q, r); ctx->lo[%u] = "
                          "(uint64_t)mxSext32(q); ctx->hi[%u] = (uint64_t)mxSext32(r); }",
                          u32(rs).c_str(), u32(rt).c_str(), pipe, pipe);
        return format("{ int32_t q, r; mxDivideSigned(%s, %s, q, r); ctx->lo[%u] = "
                      "(uint64_t)(int64_t)q; ctx->hi[%u] = (uint64_t)(int64_t)r; }",
                      s32(rs).c_str(), s32(rt).c_str(), pipe, pipe);
    };
    auto trapIf = [&](const std::string& condition) {
        return format("if (%s) { %s }", condition.c_str(), raise(at, exceptionTrap).c_str());
    };
    const unsigned dest = in.vuDest;
    const unsigned bc = in.raw & 3u;
    const unsigned fsf = (in.raw >> 21) & 3u, ftf = (in.raw >> 23) & 3u;

    switch (in.id) {
    // ---- Shifts and ALU -----------------------------------------------------
    case Id::SLL:
        return set32(rd, format("%s << %u", u32(rt).c_str(), sa));
    case Id::SRL:
        return set32(rd, format("%s >> %u", u32(rt).c_str(), sa));
    case Id::SRA:
        return set32(rd, format("(uint32_t)(%s >> %u)", s32(rt).c_str(), sa));
    case Id::SLLV:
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
        return set64(rd, format("%s << %u", u64(rt).c_str(), sa + 32));
    case Id::DSRL32:
        return set64(rd, format("%s >> %u", u64(rt).c_str(), sa + 32));
    case Id::DSRA32:
        return set64(rd, format("(uint64_t)(%s >> %u)", s64(rt).c_str(), sa + 32));
    case Id::MOVZ:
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
        return set64(rd, format("%s < %s ? 1u : 0u", s64(rs).c_str(), s64(rt).c_str()));
    case Id::SLTU:
        return set64(rd, format("%s < %s ? 1u : 0u", u64(rs).c_str(), u64(rt).c_str()));
    case Id::MFSA:
        return set64(rd, "ctx->sa");
    case Id::MTSA:
        return format("ctx->sa = %s;", u32(rs).c_str());
    case Id::MTSAB:
        return format("ctx->sa = ((%s ^ 0x%Xu) & 15u) * 8u;", u32(rs).c_str(), imm & 15u);
    case Id::MTSAH:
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
        if (rs == 0) // load immediate
            return set32(rt, format("0x%Xu", static_cast<uint32_t>(simm)));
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
        return set64(rt, format("%s & 0x%Xu", u64(rs).c_str(), imm));
    case Id::ORI:
        return set64(rt, format("%s | 0x%Xu", u64(rs).c_str(), imm));
    case Id::XORI:
        return set64(rt, format("%s ^ 0x%Xu", u64(rs).c_str(), imm));
    case Id::LUI:
        return set32(rt, format("0x%Xu", imm << 16));

    // ---- Loads and stores -------------------------------------------------------
    case Id::LB:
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
        return load("32", "uint32_t", set64(rt, "v"));
    case Id::LD:
        return load("64", "uint64_t", set64(rt, "v"));
    case Id::LQ:
        return format("{ const uint32_t a = %s & ~15u; Ps2Reg128 v; if (!mxLoad128(g, %s, a, v)) "
                      "return; mxSet128(ctx, %u, v); }",
                      address(in).c_str(), hex(at).c_str(), rt);
    case Id::LWL:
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
        return format("ctx->fpr[%u].f = mxSqrt(%s);", fd, fpr(ft).c_str());
    case Id::ABS_S:
        return format("ctx->fpr[%u].f = mxAbs(%s);", fd, fpr(fs).c_str());
    case Id::NEG_S:
        return format("ctx->fpr[%u].f = mxNeg(%s);", fd, fpr(fs).c_str());
    case Id::MOV_S:
        return format("ctx->fpr[%u].u = ctx->fpr[%u].u;", fd, fs);
    case Id::ADDA_S:
        return format("ctx->fpuAcc = mxAdd(%s, %s);", fpr(fs).c_str(), fpr(ft).c_str());
    case Id::SUBA_S:
        return format("ctx->fpuAcc = mxSub(%s, %s);", fpr(fs).c_str(), fpr(ft).c_str());
    case Id::MULA_S:
        return format("ctx->fpuAcc = mxMul(%s, %s);", fpr(fs).c_str(), fpr(ft).c_str());
    case Id::MADD_S:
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
        return format("ctx->fpr[%u].s = mxFloatToInt(%s);", fd, fpr(fs).c_str());
    case Id::CVT_S_W:
        return format("ctx->fpr[%u].f = (float)ctx->fpr[%u].s;", fd, fs);
    case Id::C_F_S:
        return "mxFpuCompare(ctx, false);";
    case Id::C_EQ_S:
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
        const int bits[4] = {0, 4, 12, 15};
        const bool toFloat = in.id == Id::VITOF0 || in.id == Id::VITOF4 || in.id == Id::VITOF12 ||
                             in.id == Id::VITOF15;
        return format("%s(ctx, %u, %u, %u, %d);", toFloat ? "mxVuItof" : "mxVuFtoi", dest, rt, rd,
                      bits[in.raw & 3u]);
    }
    case Id::VABS:
        return format("mxVuMove(ctx, %u, %u, %u, 2);", dest, rt, rd);
    case Id::VMOVE:
        return format("mxVuMove(ctx, %u, %u, %u, 0);", dest, rt, rd);
    case Id::VMR32:
        return format("mxVuMove(ctx, %u, %u, %u, 1);", dest, rt, rd);
    case Id::VCLIPW:
        return format("mxVuClip(ctx, %u, %u);", rd, rt);
    case Id::VDIV:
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
        const unsigned vi = isLoad ? rd : rt;
        const unsigned vf = isLoad ? rt : rd;
        std::string code = "{ ";
        if (!increment)
            code += format("mxViSet(ctx, %u, ctx->vi[%u] - 1u); ", vi, vi & 15u);
        code += format("const uint32_t a = mxVu0Address(ctx->vi[%u]); Ps2Reg128 v; "
                       "if (!mxLoad128(g, %s, a, v)) return; ",
                       vi & 15u, hex(at).c_str());
        if (isLoad) {
            if (vf != 0)
                code += format("for (int i = 0; i < 4; ++i) if (mxLane(%uu, i)) ctx->vf[%u].u32[i] "
                               "= v.u32[i]; ",
                               dest, vf);
        } else {
            code += format("for (int i = 0; i < 4; ++i) if (mxLane(%uu, i)) v.u32[i] = "
                           "%s.u32[i]; if (!mxStore128(g, %s, a, v)) return; ",
                           dest, vfRead(vf).c_str(), hex(at).c_str());
        }
        if (increment)
            code += format("mxViSet(ctx, %u, ctx->vi[%u] + 1u); ", vi, vi & 15u);
        return code + "}";
    }
    case Id::VILWR:
        // it = rt field, is = rd field; the dest field names one lane.
        return format("{ const uint32_t a = mxVu0Address(ctx->vi[%u]); Ps2Reg128 v; if "
                      "(!mxLoad128(g, %s, a, v)) return; for (int i = 0; i < 4; ++i) if "
                      "(mxLane(%uu, i)) { mxViSet(ctx, %u, v.u32[i]); break; } }",
                      rd & 15u, hex(at).c_str(), dest, rt);
    case Id::VISWR:
        return format("{ const uint32_t a = mxVu0Address(ctx->vi[%u]); Ps2Reg128 v; if "
                      "(!mxLoad128(g, %s, a, v)) return; for (int i = 0; i < 4; ++i) if "
                      "(mxLane(%uu, i)) v.u32[i] = ctx->vi[%u]; if (!mxStore128(g, %s, a, v)) "
                      "return; }",
                      rd & 15u, hex(at).c_str(), dest, rt & 15u, hex(at).c_str());

    // ---- MMI ----------------------------------------------------------------------------------
    case Id::PSLLH:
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
        if (sa > 4)
            return std::nullopt;
        return format("mxPmfhl(ctx, %u, %u);", rd, sa);
    case Id::PMTHL:
        if (sa != 0)
            return std::nullopt;
        return format("mxPmthl(ctx, %u);", rs);
    case Id::PMTHI:
        return format("ctx->hi[0] = ctx->gpr[%u].u64[0]; ctx->hi[1] = ctx->gpr[%u].u64[1];", rs,
                      rs);
    case Id::PMTLO:
        return format("ctx->lo[0] = ctx->gpr[%u].u64[0]; ctx->lo[1] = ctx->gpr[%u].u64[1];", rs,
                      rs);
    default:
        break;
    }
    if (const char* name = mmiName(in.id))
        return format("mxMmi<%s>(ctx, %u, %u, %u);", name, rd, rs, rt);
    int source = 0;
    bool toAcc = false;
    if (const char* op = vuOpName(in.id, source, toAcc)) {
        static const char* const sources[] = {"MX_VU_FT", "MX_VU_BC", "MX_VU_Q", "MX_VU_I"};
        return format("mxVuArith<%s, %s, %s>(ctx, %u, %u, %u, %u, %u);", op, sources[source],
                      toAcc ? "true" : "false", dest, sa, rd, rt, bc);
    }
    return std::nullopt;
}

bool identifierChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

// Whether code reaches the guest registers in the context (the 128-bit
// forms, the MMI routines) or anything outside the function (a service).
// The context fields other than the general registers stay where they are,
// and the routines that touch only them are named here.
bool needsContext(const std::string& code) {
    if (code.find("g.api") != std::string::npos || code.find("runtime") != std::string::npos)
        return true;
    // pc is read after an access's slow path, to learn whether it raised.
    static const std::set<std::string> fields = {"hi",  "lo", "sa", "fcr31",      "fpuAcc",
                                                 "fpr", "vf", "vi", "cop0Status", "pc"};
    static const std::set<std::string> routines = {
        "mxSetHiLo", "mxHiLo",     "mxFpuCompare", "mxFpuCondition", "mxCfc1",    "mxCtc1",
        "mxMfc0",    "mxMtc0",     "mxVf",         "mxVuArith",      "mxVuOuter", "mxViArith",
        "mxVuItof",  "mxVuFtoi",   "mxVuMove",     "mxVuClip",       "mxVuDiv",   "mxViSet",
        "mxVmfir",   "mxVuRandom", "mxCfc2",       "mxCtc2"};
    for (size_t p = code.find("ctx"); p != std::string::npos; p = code.find("ctx", p + 3)) {
        if ((p > 0 && identifierChar(code[p - 1])) ||
            (p + 3 < code.size() && identifierChar(code[p + 3])))
            continue;
        if (code.compare(p + 3, 2, "->") == 0) {
            size_t e = p + 5;
            while (e < code.size() && identifierChar(code[e]))
                ++e;
            if (fields.count(code.substr(p + 5, e - p - 5)) != 0)
                continue;
            return true;
        }
        // An argument: the routine it goes to, past any template arguments.
        size_t q = p;
        if (q == 0 || code[q - 1] != '(')
            return true;
        --q;
        if (q > 0 && code[q - 1] == '>') {
            int depth = 0;
            do {
                --q;
                depth += code[q] == '>' ? 1 : code[q] == '<' ? -1 : 0;
            } while (q > 0 && depth != 0);
        }
        size_t b = q;
        while (b > 0 && identifierChar(code[b - 1]))
            --b;
        if (routines.count(code.substr(b, q - b)) == 0)
            return true;
    }
    return false;
}

// The code of a plain instruction in the function's body: accesses keep
// their fast path on the locals, and code that needs the registers in the
// context gets them there and reloads them after.
std::optional<std::string> bodyCode(const Instruction& in) {
    std::optional<std::string> code = plainCode(in);
    if (!code || code->empty())
        return code;
    std::string guarded = guardAccesses(*code);
    if (needsContext(guarded))
        return "MX_SPILL; " + guarded + " MX_FILL;";
    return guarded;
}

bool isControl(const Instruction& in) {
    return in.hasDelaySlot || in.id == Id::SYSCALL || in.id == Id::BREAK || in.id == Id::ERET;
}

// The condition of a conditional branch, read before its delay slot runs.
std::optional<std::string> branchCondition(const Instruction& in) {
    switch (in.id) {
    case Id::BEQ:
    case Id::BEQL:
        return format("%s == %s", u64(in.rs).c_str(), u64(in.rt).c_str());
    case Id::BNE:
    case Id::BNEL:
        return format("%s != %s", u64(in.rs).c_str(), u64(in.rt).c_str());
    case Id::BLEZ:
    case Id::BLEZL:
        return format("%s <= 0", s64(in.rs).c_str());
    case Id::BGTZ:
    case Id::BGTZL:
        return format("%s > 0", s64(in.rs).c_str());
    case Id::BLTZ:
    case Id::BLTZL:
    case Id::BLTZAL:
    case Id::BLTZALL:
        return format("%s < 0", s64(in.rs).c_str());
    case Id::BGEZ:
    case Id::BGEZL:
    case Id::BGEZAL:
    case Id::BGEZALL:
        return format("%s >= 0", s64(in.rs).c_str());
    case Id::BC1F:
    case Id::BC1FL:
        return std::string("!mxFpuCondition(ctx)");
    case Id::BC1T:
    case Id::BC1TL:
        return std::string("mxFpuCondition(ctx)");
    // CPCOND0 is the DMA-done condition, and every transfer ends as it
    // starts here; CPCOND2 (VU0 busy) is never set, as VU0 programs run to
    // their end when called.
    case Id::BC0F:
    case Id::BC0FL:
    case Id::BC2T:
    case Id::BC2TL:
        return std::string("false");
    case Id::BC0T:
    case Id::BC0TL:
    case Id::BC2F:
    case Id::BC2FL:
        return std::string("true");
    default:
        return std::nullopt;
    }
}

bool branchLinks(Id id) {
    return id == Id::BLTZAL || id == Id::BGEZAL || id == Id::BLTZALL || id == Id::BGEZALL;
}

bool isLikely(Id id) {
    return mipforge::isLikelyBranch(id) || id == Id::BC0FL || id == Id::BC0TL || id == Id::BC1FL ||
           id == Id::BC1TL || id == Id::BC2FL || id == Id::BC2TL;
}

class FunctionWriter {
public:
    FunctionWriter(const FunctionRow& row, const SetContext& set, const WordReader& words)
        : row_(row), set_(set), words_(words) {}

    TranslatedFunction run() {
        RegisterUse use;
        registerUse = &use;
        struct Reset {
            ~Reset() { registerUse = nullptr; }
        } reset;
        decodeAll();
        planLabels();
        TranslatedFunction out;
        out.entries.push_back(row_.start);
        for (uint32_t e : entries_)
            if (e != row_.start)
                out.entries.push_back(e);

        const std::string body = format("mx_%sb_%08X", set_.symbolPrefix.c_str(), row_.start);
        std::string& c = out.code;
        c += format("// %s [0x%08X, 0x%08X)\n", printable(row_.name).c_str(), row_.start, row_.end);
        // The body first, node by node (an instruction, a control transfer
        // with its delay slot, a delay slot entered by a branch of its own,
        // and the end): its loop edges name the labels the loop tick's slow
        // path comes back to, and what each node reads and writes decides
        // what its write-backs and reloads move.
        const size_t n = insns_.size();
        nodes_.assign(n + 1, Node{});
        std::vector<std::pair<size_t, std::string>> pieces; // node (n + 1: none) and text
        std::string text;
        auto begin = [&] {
            use.reads = 0;
            use.writes = 0;
        };
        auto finish = [&](size_t node) {
            nodes_[node].reads |= use.reads;
            nodes_[node].writes |= use.writes;
            nodes_[node].spills = nodes_[node].spills ||
                                  text.find("MX_SPILL") != std::string::npos ||
                                  text.find("MX_LEAVE") != std::string::npos ||
                                  text.find("MX_TICK") != std::string::npos;
            pieces.emplace_back(node, std::move(text));
            text.clear();
        };
        for (size_t i = 0; i < n; ++i) {
            const Instruction& in = insns_[i];
            if (labels_.count(in.address))
                pieces.emplace_back(n + 1, format("L_%08X:;\n", in.address));
            begin();
            nodes_[i].successors.push_back(i + 1);
            if (!valid_[i]) {
                ++out.decodeFailures;
                text += format("    // ERROR: 0x%08X at 0x%08X is no R5900 instruction\n", in.raw,
                               in.address);
                text += "    " + raise(in.address, 10) + "\n";
                finish(i);
                continue;
            }
            ++out.instructions;
            if (!isControl(in)) {
                emitPlain(text, in, out);
                plainNode(i, in, text);
                finish(i);
                continue;
            }
            // A control transfer and its delay slot.
            const Instruction* slot = nullptr;
            if (in.hasDelaySlot) {
                if (i + 1 < n) {
                    slot = &insns_[i + 1];
                } else {
                    slotWord_ = decodeAt(in.address + 4, slotValid_);
                    slot = &slotWord_;
                }
            }
            emitControl(text, in, slot, out);
            controlNode(i, in);
            finish(i);
            if (slot != nullptr && i + 1 < n) {
                ++i;
                if (valid_[i])
                    ++out.instructions;
                else
                    ++out.decodeFailures;
                // A branch into the delay slot itself runs it as plain code.
                if (labels_.count(slot->address)) {
                    pieces.emplace_back(n + 1, format("    goto L_%08X;\nL_%08X:;\n",
                                                      slot->address + 4, slot->address));
                    labels_.insert(slot->address + 4);
                    needTail_.insert(slot->address + 4);
                    begin();
                    nodes_[i].successors = {i + 1};
                    if (valid_[i]) {
                        emitPlain(text, *slot, out);
                        plainNode(i, *slot, text);
                    }
                    finish(i);
                }
            }
        }
        // Labels past the last instruction, and the fall-through into the
        // next function.
        if (labels_.count(row_.end) || needTail_.count(row_.end))
            pieces.emplace_back(n + 1, format("L_%08X:;\n", row_.end));
        begin();
        text = format("    ctx->pc = 0x%08Xu;\n    MX_SPILL;\n    return;\n", row_.end);
        finish(n);
        nodes_[n].successors.clear();
        std::string code;
        {
            const std::vector<Sync> syncs = planSyncs();
            for (auto& [node, piece] : pieces)
                code += node > n ? piece : syncsIn(piece, syncs[node]);
        }
        // The ways out after a raised exception, one for each set of
        // registers they write back.
        for (const auto& [mask, index] : leaves_) {
            code += format("mx_leave_%u:\n    ", index);
            code += spillText(mask);
            code += " return;\n";
        }
        // The loop tick's slow path, one for each set of registers it
        // writes back: the kernel may read them during the tick, and a
        // thread that gives way leaves them in the context. The tick changes
        // no register, so the loop goes on with its locals as they are.
        for (const auto& [mask, index] : ticks_) {
            code += format("mx_tick_%u:\n    ", index);
            code += spillText(mask);
            code += " mxShowContext(ctx); if (g.api->loopTick(runtime, 32u)) { ctx->pc = entry; "
                    "return; } goto mx_resume;\n";
        }
        code += "}\n";
        std::string load;
        for (unsigned r : use.used)
            load += format("    uint64_t mxR%u = ctx->gpr[%u].u64[0];\n    uint32_t mxW%u = "
                           "(uint32_t)mxR%u;\n",
                           r, r, r, r);
        // Nothing but ctx reaches the context while the body runs (the
        // services it calls get ctx itself), so the compiler may keep what
        // stays in the context in host registers across guest loads and
        // stores.
        c += format("static void %s(uint8_t* rdram, R5900Context* __restrict ctx, "
                    "PS2Runtime* runtime, uint32_t entry) {\n",
                    body.c_str());
        c += "    const MxGuest g{rdram, ctx, runtime, ps2HostApi};\n";
        c += "    (void)g;\n";
        c += load;
        // A loop edge at the horizon calls the loop tick and comes back
        // through the entry switch, so that the call stays outside the loop
        // and the loop itself keeps the guest registers in host registers.
        if (plainLoops_)
            c += "    uint64_t mxLoopGrant = 0, mxLoopLeft = 0;\n";
        if (!loopHeads_.empty())
            c += "    Ps2LoopClock* const mxClock = ps2LoopClockOf(runtime);\n"
                 "mx_resume:\n";
        std::set<uint32_t> cases(loopHeads_.begin(), loopHeads_.end());
        cases.insert(out.entries.begin() + 1, out.entries.end());
        if (!cases.empty()) {
            c += "    switch (entry) {\n";
            for (uint32_t e : cases)
                c += format("    case 0x%08Xu: goto %s_%08X;\n", e,
                            backs_.count(e) != 0 && loopHeads_.count(e) == 0 ? "mx_back" : "L",
                            e);
            c += "    default: break;\n    }\n";
        } else {
            c += "    (void)entry;\n";
        }
        c += code;
        for (uint32_t e : out.entries)
            c += format("void %s(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { "
                        "%s(rdram, ctx, runtime, 0x%08Xu); }\n",
                        entrySymbol(set_.symbolPrefix, e).c_str(), body.c_str(), e);
        return out;
    }

private:
    static std::string printable(const std::string& name) {
        std::string s;
        for (char ch : name)
            s += (static_cast<unsigned char>(ch) < 0x20 || ch == '\\') ? '?' : ch;
        return s;
    }

    Instruction decodeAt(uint32_t address, bool& valid) const {
        const std::optional<uint32_t> word = words_(address);
        Instruction in = decoder_.decodeInstruction(address, word.value_or(0), false);
        valid = word.has_value() && in.id != InstructionId::Invalid;
        if (!word.has_value())
            in.raw = 0;
        return in;
    }

    void decodeAll() {
        for (uint32_t a = row_.start; a < row_.end && a >= row_.start; a += 4) {
            bool valid = false;
            insns_.push_back(decodeAt(a, valid));
            valid_.push_back(valid);
            if (a > 0xFFFFFFFBu)
                break;
        }
    }

    bool inside(uint32_t a) const { return a >= row_.start && a < row_.end && (a & 3) == 0; }

    // Jumps and branches inside the function become gotos; backward ones
    // and resume points after calls and system calls are also entries, so
    // the dispatcher can continue there.
    void planLabels() {
        // A function row that starts inside this one is served by it.
        for (auto it = set_.functionStarts.upper_bound(row_.start);
             it != set_.functionStarts.end() && *it < row_.end; ++it)
            if (inside(*it)) {
                labels_.insert(*it);
                entries_.insert(*it);
            }
        planIndirectTargets();
        for (size_t i = 0; i < insns_.size(); ++i) {
            const Instruction& in = insns_[i];
            if (!valid_[i])
                continue;
            if (in.isBranch || in.id == Id::J) {
                const uint32_t t =
                    in.isBranch ? mipforge::branchTarget(in) : mipforge::jumpTarget(in);
                if (inside(t) &&
                    !(in.id == Id::J && set_.functionStarts.count(t) && t != row_.start)) {
                    labels_.insert(t);
                    if (t <= in.address)
                        entries_.insert(t);
                }
                if (in.isBranch && (in.isCall || branchLinks(in.id)))
                    addResume(in.address + 8);
            }
            if (in.id == Id::JAL || in.id == Id::JALR)
                addResume(in.address + 8);
            if (in.id == Id::SYSCALL)
                addResume(in.address + 4);
            if (in.id == Id::JR && in.rs != 31)
                for (uint32_t t : set_.jumpTableTargets)
                    if (inside(t)) {
                        labels_.insert(t);
                        entries_.insert(t);
                        switchTargets_.insert(t);
                    }
        }
    }
    // The targets of indirect jumps that no jump table describes: the
    // addresses inside the function that anything refers to. A switch whose
    // table the analyzer did not find and every computed goto jump to one
    // of them; each becomes an entry, so the jump finds its target.
    void planIndirectTargets() {
        bool indirect = false;
        std::map<unsigned, std::set<uint32_t>> highs; // LUI values by register
        for (size_t i = 0; i < insns_.size(); ++i) {
            if (!valid_[i])
                continue;
            const Instruction& in = insns_[i];
            indirect = indirect || (in.id == Id::JR && in.rs != 31);
            if (in.id == Id::LUI && in.rt != 0)
                highs[in.rt].insert(in.immediate << 16);
        }
        if (!indirect)
            return;
        std::set<uint32_t> targets;
        for (auto it = set_.codeAddressesInData.lower_bound(row_.start);
             it != set_.codeAddressesInData.end() && *it < row_.end; ++it)
            targets.insert(*it);
        for (size_t i = 0; i < insns_.size(); ++i) {
            const Instruction& in = insns_[i];
            const auto high = highs.find(in.rs);
            if (!valid_[i] || high == highs.end())
                continue;
            for (uint32_t h : high->second) {
                if (in.id == Id::ADDIU || in.id == Id::DADDIU)
                    targets.insert(h + static_cast<uint32_t>(in.simmediate));
                else if (in.id == Id::ORI)
                    targets.insert(h | (in.immediate & 0xFFFFu));
            }
        }
        for (uint32_t t : targets)
            if (inside(t)) {
                labels_.insert(t);
                entries_.insert(t);
                switchTargets_.insert(t);
            }
    }
    void addResume(uint32_t a) {
        if (a >= row_.start && a <= row_.end) {
            labels_.insert(a);
            if (a < row_.end)
                entries_.insert(a);
        }
    }

    void emitPlain(std::string& c, const Instruction& in, TranslatedFunction& out) {
        const std::optional<std::string> code = bodyCode(in);
        if (!code) {
            ++out.unhandled;
            c += format("    // ERROR: %s (0x%08X) at 0x%08X is not translated\n",
                        mipforge::mnemonicOf(in.id), in.raw, in.address);
            c += "    " + raise(in.address, 10) + "\n";
            return;
        }
        if (!code->empty())
            c += "    " + *code + "\n";
    }

    // The delay slot as code inside a branch; a control instruction there
    // cannot be translated.
    std::string slotCode(const Instruction* slot, TranslatedFunction& out) {
        if (slot == nullptr)
            return {};
        const bool valid = slot == &slotWord_ ? slotValid_ : true;
        if (!valid || isControl(*slot)) {
            ++out.unhandled;
            return format("/* ERROR: delay slot 0x%08X at 0x%08X is not translated */ %s",
                          slot->raw, slot->address, raise(slot->address, 10).c_str());
        }
        const std::optional<std::string> code = bodyCode(*slot);
        if (!code) {
            ++out.unhandled;
            return format("/* ERROR: %s (0x%08X) at 0x%08X is not translated */ %s",
                          mipforge::mnemonicOf(slot->id), slot->raw, slot->address,
                          raise(slot->address, 10).c_str());
        }
        // Code that may raise an exception learns that it is a delay slot.
        if (code->find("(g, ") != std::string::npos)
            return format("{ const MxGuest g{rdram, ctx, runtime, ps2HostApi, 0x%08Xu}; %s }",
                          slot->address - 4, code->c_str());
        return *code;
    }

    // A loop of one block whose code calls nothing (no service, no memory
    // access): its passes may be counted in locals and charged in one step,
    // since nothing can look at the clock while it runs.
    bool plainLoop(uint32_t target, uint32_t source) const {
        if (source + 4 >= row_.end)
            return false;
        // The loop's code is only looked at here, not written.
        struct Pause {
            bool was = registerUse != nullptr && registerUse->paused;
            Pause() {
                if (registerUse != nullptr)
                    registerUse->paused = true;
            }
            ~Pause() {
                if (registerUse != nullptr)
                    registerUse->paused = was;
            }
        } pause;
        for (size_t i = 0; i < insns_.size(); ++i) {
            const Instruction& in = insns_[i];
            if (in.address < target || in.address > source + 4 || in.address == source)
                continue;
            if (!valid_[i] || isControl(in))
                return false;
            const std::optional<std::string> code = plainCode(in);
            if (!code)
                return false;
            for (const char* word : {"g.", "(g,", "(g)", "runtime", "rdram"})
                if (code->find(word) != std::string::npos)
                    return false;
        }
        return true;
    }

    // The reload after a call or a system call, under a label of its own
    // that the entry switch takes for the thread's return there (a loop
    // head keeps its own label, as the counted passes come back through the
    // switch with the registers in the locals alone): every
    // register the rest reads comes from the context on both ways, so the
    // values that the function's entry loaded never reach past a call.
    std::string backFill(uint32_t resume) {
        if (resume >= row_.end)
            return "    MX_FILL;\n";
        backs_.insert(resume);
        return format("mx_back_%08X:\n    MX_FILL;\n", resume);
    }

    // Going to a guest address: a goto inside the function (with the loop
    // tick on a backward edge), else out through the branch service.
    std::string goTo(uint32_t target, uint32_t source, bool plainEdge = false) {
        if (labels_.count(target) && inside(target)) {
            if (target <= source) {
                loopHeads_.insert(target);
                const std::string slow = format("entry = mxOpaque(0x%08Xu); MX_TICK;", target);
                if (plainEdge && plainLoop(target, source)) {
                    plainLoops_ = true;
                    return format("if (mxLoopLeft != 0) { --mxLoopLeft; goto L_%08X; } "
                                  "ps2SettlePasses(mxClock, mxLoopGrant, mxLoopLeft); if "
                                  "(ps2GrantPasses(mxClock, mxLoopGrant, mxLoopLeft)) { entry = "
                                  "mxOpaque(0x%08Xu); goto mx_resume; } %s",
                                  target, target, slow.c_str());
                }
                return format("if (ps2LoopPass(mxClock)) goto L_%08X; %s", target, slow.c_str());
            }
            return format("goto L_%08X;", target);
        }
        return format("MX_SPILL; g.api->branch(runtime, rdram, ctx, 0x%08Xu, 0x%08Xu, 0u, "
                      "PS2_BRANCH_DIRECT_JUMP, nullptr); return;",
                      target, source);
    }

    void emitControl(std::string& c, const Instruction& in, const Instruction* slot,
                     TranslatedFunction& out) {
        const uint32_t a = in.address;
        const std::string delay = slotCode(slot, out);
        switch (in.id) {
        case Id::SYSCALL:
            c += format("    ctx->pc = 0x%08Xu; MX_SPILL; g.api->syscall(runtime, rdram, ctx, "
                        "0x%Xu); if (ctx->pc != 0x%08Xu) return;\n",
                        a + 4, (in.raw >> 6) & 0xFFFFFu, a + 4);
            c += backFill(a + 4);
            return;
        case Id::BREAK:
            c += format("    ctx->pc = 0x%08Xu; MX_SPILL; g.api->breakpoint(runtime, rdram, ctx); "
                        "return;\n",
                        a);
            return;
        case Id::ERET:
            c +=
                format("    { ctx->cop0Status &= ~2u; MX_SPILL; g.api->branch(runtime, rdram, ctx, "
                       "ctx->cop0Epc, 0x%08Xu, 0u, PS2_BRANCH_RETURN, \"eret\"); return; }\n",
                       a);
            return;
        case Id::J:
            c += format("    { %s %s }\n", delay.c_str(),
                        goTo(mipforge::jumpTarget(in), a, true).c_str());
            return;
        case Id::JAL:
            c += format("    { %s %s MX_SPILL; if "
                        "(!ps2CallGuest(g.api, runtime, rdram, ctx, 0x%08Xu, 0x%08Xu, "
                        "0x%08Xu, PS2_BRANCH_DIRECT_CALL)) return; }\n",
                        set32(31, hex(a + 8)).c_str(), delay.c_str(), mipforge::jumpTarget(in), a,
                        a + 8);
            c += backFill(a + 8);
            return;
        case Id::JR: {
            c += format("    { const uint32_t t = %s; %s ", u32(in.rs).c_str(), delay.c_str());
            if (in.rs == 31) {
                c += format("MX_SPILL; ps2ReturnTo(g.api, runtime, rdram, ctx, t, 0x%08Xu, "
                            "PS2_BRANCH_RETURN); return; }\n",
                            a);
                return;
            }
            if (!switchTargets_.empty()) {
                c += "switch (t) { ";
                // A way back through the jump is a loop edge like any other:
                // it ticks, or a computed-goto loop would never yield.
                for (uint32_t t : switchTargets_)
                    c += format("case 0x%08Xu: %s ", t, goTo(t, a).c_str());
                c += "default: break; } ";
            }
            c += format("MX_SPILL; g.api->branch(runtime, rdram, ctx, t, 0x%08Xu, 0u, "
                        "PS2_BRANCH_INDIRECT_JUMP, nullptr); return; }\n",
                        a);
            return;
        }
        case Id::JALR: {
            c += format("    { const uint32_t t = %s; ", u32(in.rs).c_str());
            if (in.rd != 0)
                c += set32(in.rd, hex(a + 8)) + " ";
            c += format("%s MX_SPILL; if (!g.api->branch(runtime, rdram, ctx, t, 0x%08Xu, "
                        "0x%08Xu, PS2_BRANCH_INDIRECT_CALL, nullptr)) return; }\n",
                        delay.c_str(), a, a + 8);
            c += backFill(a + 8);
            return;
        }
        default:
            break;
        }
        const std::optional<std::string> condition = branchCondition(in);
        if (!condition) {
            ++out.unhandled;
            c += format("    // ERROR: %s (0x%08X) at 0x%08X is not translated\n",
                        mipforge::mnemonicOf(in.id), in.raw, a);
            c += "    " + raise(a, 10) + "\n";
            return;
        }
        const uint32_t target = mipforge::branchTarget(in);
        std::string taken;
        // A link branch to a later label of the function is no call: it
        // goes on there with ra set (the "where am I" idiom).
        const bool localLink =
            branchLinks(in.id) && target > a && inside(target) && labels_.count(target);
        if (branchLinks(in.id) && !localLink)
            taken = format("MX_SPILL; if (!ps2CallGuest(g.api, runtime, rdram, ctx, 0x%08Xu, "
                           "0x%08Xu, 0x%08Xu, PS2_BRANCH_DIRECT_CALL)) return; MX_FILL;",
                           target, a, a + 8);
        else
            taken = goTo(target, a, !branchLinks(in.id));
        std::string link;
        if (branchLinks(in.id))
            link = set32(31, hex(a + 8)) + " ";
        if (isLikely(in.id))
            c += format("    { const bool c = %s; %sif (c) { %s %s } }\n", condition->c_str(),
                        link.c_str(), delay.c_str(), taken.c_str());
        else
            c += format("    { const bool c = %s; %s%s if (c) { %s } }\n", condition->c_str(),
                        link.c_str(), delay.c_str(), taken.c_str());
        // Leaving a counted loop charges its passes.
        if (taken.find("mxLoopLeft") != std::string::npos)
            c += "    ps2SettlePasses(mxClock, mxLoopGrant, mxLoopLeft);\n";
    }

    // One node of the body's flow: what its code reads and writes in the
    // register locals, whether it writes them back somewhere (MX_SPILL), and
    // where it goes on. A node that cuts leaves nothing changed behind its
    // last reload (a call, a system call, code that works on the context);
    // one that kills writes every register it writes on each way on.
    struct Node {
        uint32_t reads = 0;
        uint32_t writes = 0;
        bool spills = false;
        bool cut = false;
        bool kills = false;
        std::vector<size_t> successors;
    };
    struct Sync {
        uint32_t spill = 0;
        uint32_t fill = 0;
    };

    size_t indexOf(uint32_t address) const {
        return std::min<size_t>((address - row_.start) / 4, insns_.size());
    }
    bool followed(uint32_t target) const { return labels_.count(target) && inside(target); }

    void plainNode(size_t i, const Instruction& in, const std::string& text) {
        const std::string head = "    MX_SPILL; ", tail = " MX_FILL;\n";
        const bool context = text.compare(0, head.size(), head) == 0 && text.size() > tail.size() &&
                             text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        nodes_[i].cut = context;
        nodes_[i].kills = !context && in.id != Id::MOVZ && in.id != Id::MOVN;
    }

    // Where a control transfer goes on inside the function, as emitControl
    // writes it.
    void controlNode(size_t i, const Instruction& in) {
        Node& node = nodes_[i];
        const size_t after = std::min(i + 2, insns_.size());
        node.successors.clear();
        switch (in.id) {
        case Id::SYSCALL:
            node.successors = {i + 1};
            node.cut = true;
            return;
        case Id::BREAK:
        case Id::ERET:
            return;
        case Id::J:
            if (followed(mipforge::jumpTarget(in)))
                node.successors = {indexOf(mipforge::jumpTarget(in))};
            return;
        case Id::JAL:
        case Id::JALR:
            node.successors = {after};
            node.cut = true;
            return;
        case Id::JR:
            if (in.rs != 31)
                for (uint32_t t : switchTargets_)
                    node.successors.push_back(indexOf(t));
            return;
        default:
            break;
        }
        node.successors = {after};
        const uint32_t target = mipforge::branchTarget(in);
        if (followed(target))
            node.successors.push_back(indexOf(target));
    }

    // What each node writes back and reloads: a write-back moves the
    // registers changed since the context last had them (on any way there);
    // a reload brings back every register read later, and every register a
    // later write-back may move before it is written again, so that no
    // write-back ever moves a copy older than the context's.
    std::vector<Sync> planSyncs() const {
        const size_t count = nodes_.size();
        std::vector<uint32_t> dirty(count, 0), live(count, 0), pending(count, 0);
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t k = 0; k < count; ++k) {
                const uint32_t out = nodes_[k].cut ? 0 : dirty[k] | nodes_[k].writes;
                for (size_t s : nodes_[k].successors)
                    if ((dirty[s] | out) != dirty[s]) {
                        dirty[s] |= out;
                        changed = true;
                    }
            }
        }
        std::vector<uint32_t> spill(count, 0);
        for (size_t k = 0; k < count; ++k)
            if (nodes_[k].spills)
                spill[k] = dirty[k] | nodes_[k].writes;
        auto after = [&](const std::vector<uint32_t>& in, size_t k) {
            uint32_t out = 0;
            for (size_t s : nodes_[k].successors)
                out |= in[s];
            return out;
        };
        auto through = [&](size_t k, uint32_t out) {
            const Node& node = nodes_[k];
            return node.cut ? 0 : node.kills ? out & ~node.writes : out;
        };
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t k = count; k-- > 0;) {
                const uint32_t l = nodes_[k].reads | through(k, after(live, k));
                const uint32_t p = spill[k] | through(k, after(pending, k));
                if (l != live[k] || p != pending[k]) {
                    live[k] = l;
                    pending[k] = p;
                    changed = true;
                }
            }
        }
        std::vector<Sync> syncs(count);
        for (size_t k = 0; k < count; ++k)
            syncs[k] = {spill[k], after(live, k) | nodes_[k].reads | spill[k] | after(pending, k)};
        return syncs;
    }

    static std::string spillText(uint32_t mask) {
        std::string spill = "{";
        for (unsigned r = 1; r < 32; ++r)
            if (mask & (1u << r))
                spill += format(" ctx->gpr[%u].u64[0] = mxR%u;", r, r);
        return spill + " }";
    }

    std::string syncsIn(const std::string& piece, const Sync& sync) {
        const std::string spill = spillText(sync.spill);
        std::string fill = "{";
        for (unsigned r = 1; r < 32; ++r)
            if (sync.fill & (1u << r))
                fill += format(" mxR%u = ctx->gpr[%u].u64[0]; mxW%u = (uint32_t)mxR%u;", r, r, r, r);
        fill += " }";
        std::string out;
        for (size_t from = 0;;) {
            size_t at = std::string::npos, length = 0;
            std::string text;
            for (const char* token : {"MX_SPILL", "MX_FILL", "MX_LEAVE", "MX_TICK"}) {
                const size_t p = piece.find(token, from);
                if (p < at) {
                    at = p;
                    length = std::char_traits<char>::length(token);
                    text = token;
                }
            }
            if (at == std::string::npos)
                return out + piece.substr(from);
            out += piece.substr(from, at - from);
            if (text == "MX_SPILL") {
                out += spill;
            } else if (text == "MX_FILL") {
                out += fill;
            } else if (text == "MX_LEAVE") {
                const auto found = leaves_.emplace(sync.spill, static_cast<unsigned>(leaves_.size()));
                out += format("goto mx_leave_%u", found.first->second);
            } else {
                const auto found = ticks_.emplace(sync.spill, static_cast<unsigned>(ticks_.size()));
                out += format("goto mx_tick_%u", found.first->second);
            }
            from = at + length;
        }
    }

    // Resume points after calls and system calls, entered at their reload.
    std::set<uint32_t> backs_;
    // The shared ways out by the registers they write back.
    std::map<uint32_t, unsigned> leaves_;
    // The shared slow paths of the loop tick by the registers they write
    // back.
    std::map<uint32_t, unsigned> ticks_;
    std::vector<Node> nodes_;
    const FunctionRow& row_;
    const SetContext& set_;
    const WordReader& words_;
    mipforge::R5900Decoder decoder_;
    std::vector<Instruction> insns_;
    std::vector<bool> valid_;
    std::set<uint32_t> labels_;
    std::set<uint32_t> entries_;
    std::set<uint32_t> switchTargets_;
    std::set<uint32_t> needTail_;
    // Targets of the loop edges, where the loop tick's slow path comes back.
    std::set<uint32_t> loopHeads_;
    bool plainLoops_ = false;
    Instruction slotWord_;
    bool slotValid_ = false;
};

} // namespace

std::string entrySymbol(const std::string& prefix, uint32_t address) {
    return format("mx_%sf_%08X", prefix.c_str(), address);
}

TranslatedFunction translateFunction(const FunctionRow& row, const SetContext& set,
                                     const WordReader& words) {
    FunctionWriter writer(row, set, words);
    return writer.run();
}

TranslatedFunction stubFunction(const FunctionRow& row, const SetContext& set,
                                const StubBinding& binding) {
    TranslatedFunction out;
    out.entries.push_back(row.start);
    // A handler stands in for the whole guest function, so from the call on
    // the thread's place is the function's return address, as a system
    // call's is the word after the instruction: a handler that leaves the
    // thread (a wait, a yield, guest code it starts) resumes it there with
    // its result in v0 instead of running the call again. A handler may
    // still move pc itself.
    out.code =
        format("// %s [0x%08X]: bound to %s handler %u\n"
               "void %s(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {\n"
               "    ctx->pc = ctx->gpr[31].u32[0];\n"
               "    ps2HostApi->%s[%u](rdram, ctx, runtime);\n"
               "}\n",
               binding.name.c_str(), row.start, binding.syscallTable ? "system-call" : "stub",
               binding.index, entrySymbol(set.symbolPrefix, row.start).c_str(),
               binding.syscallTable ? "syscallTable" : "stubTable", binding.index);
    return out;
}

std::optional<StubBinding> findStubBinding(const std::string& name) {
    // The analyzer's own name rule (one leading underscore tolerated), so
    // every name it lists as a stub binds to the handler it chose it for.
    const std::string_view stub = mipforge::findStubHandlerName(name);
    if (std::optional<size_t> i = veskar2::stubHandlerIndex(stub); i && !stub.empty())
        return StubBinding{false, static_cast<uint32_t>(*i), name};
    const std::string_view call = mipforge::findSyscallHandlerName(name);
    if (std::optional<size_t> i = veskar2::syscallHandlerIndex(call); i && !call.empty())
        return StubBinding{true, static_cast<uint32_t>(*i), name};
    return std::nullopt;
}

} // namespace mipxlate
