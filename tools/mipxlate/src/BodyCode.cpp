#include "TranslatorText.h"

#include <set>

namespace mipxlate::xlate {

namespace {

bool identifierChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

} // namespace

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

} // namespace mipxlate::xlate
