#pragma once

// Zydis as the outside oracle: decodes what the emitter wrote and compares
// the operation, its operands and its length with what was asked for.

#include "emit_buffer.h"

#include <Zydis/Zydis.h>

#include <map>
#include <string>
#include <vector>

namespace emittest {

struct Decoded {
    bool ok = false;
    ZydisDecodedInstruction ins{};
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT]{};
};

inline const ZydisDecoder& decoder() {
    static const ZydisDecoder d = [] {
        ZydisDecoder z;
        ZydisDecoderInit(&z, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        return z;
    }();
    return d;
}

inline Decoded decode(const std::uint8_t* p, std::size_t n) {
    Decoded d;
    d.ok = ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder(), p, n, &d.ins, d.ops));
    return d;
}

inline std::string format(const Decoded& d, std::uint64_t runtimeAddress) {
    static const ZydisFormatter f = [] {
        ZydisFormatter z;
        ZydisFormatterInit(&z, ZYDIS_FORMATTER_STYLE_INTEL);
        return z;
    }();
    char text[256];
    if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&f, &d.ins, d.ops,
                                                      d.ins.operand_count_visible, text,
                                                      sizeof text, runtimeAddress, nullptr)))
        return "<format error>";
    return text;
}

inline ZydisRegister zreg(x86Emitter::RegOperand r) {
    switch (r.width) {
    case 1:
        if (r.id >= 20)
            return static_cast<ZydisRegister>(ZYDIS_REGISTER_SPL + (r.id - 20));
        if (r.id >= 8)
            return static_cast<ZydisRegister>(ZYDIS_REGISTER_R8B + (r.id - 8));
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_AL + r.id);
    case 2:
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_AX + r.id);
    case 4:
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_EAX + r.id);
    case 8:
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_RAX + r.id);
    case 16:
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_XMM0 + r.id);
    case 32:
        return static_cast<ZydisRegister>(ZYDIS_REGISTER_YMM0 + r.id);
    }
    return ZYDIS_REGISTER_NONE;
}

// An expected operand: a register, an immediate (compared at `bits`) or a
// memory address as registers with their multipliers plus a constant.
struct XOp {
    enum Kind { Reg, Imm, Mem } kind = Reg;
    ZydisRegister reg = ZYDIS_REGISTER_NONE;
    std::uint64_t imm = 0;
    int bits = 0;
    std::map<int, int> coeffs; // zydis register -> multiplier
    std::int64_t constant = 0;
};

inline XOp xr(x86Emitter::RegOperand r) {
    XOp o;
    o.reg = zreg(r);
    return o;
}
inline XOp xi(std::int64_t v, int bits) {
    XOp o;
    o.kind = XOp::Imm;
    o.bits = bits;
    o.imm = static_cast<std::uint64_t>(v) & (bits == 64 ? ~0ull : (1ull << bits) - 1);
    return o;
}
// The address an expression names: base + index × factor + displacement
// (factor 0 counts as 1), displacement cut to 32 bits as the encoding does.
inline XOp xm(const x86Emitter::AddressExpr& e) {
    XOp o;
    o.kind = XOp::Mem;
    if (!e.base.isEmpty())
        o.coeffs[zreg(e.base.r64())] += 1;
    if (!e.index.isEmpty())
        o.coeffs[zreg(e.index.r64())] += e.factor == 0 ? 1 : e.factor;
    o.constant = e.index.isEmpty() && e.base.isEmpty() ? e.displacement
                                                       : static_cast<std::int32_t>(e.displacement);
    return o;
}

struct Expect {
    std::string mnemonic;
    std::vector<XOp> ops;
    bool commute12 = false; // operands 1 and 2 may come exchanged
};

// Empty when the bytes are one instruction that matches; else the reason.
inline std::string check(const Bytes& bytes, std::uint64_t runtime, const Expect& e,
                         std::int64_t rbxValue = 0) {
    if (bytes.empty())
        return "nothing emitted";
    const Decoded d = decode(bytes.data(), bytes.size());
    if (!d.ok)
        return "does not decode: " + toHex(bytes);
    if (d.ins.length != bytes.size())
        return "length " + std::to_string(d.ins.length) + " of " + std::to_string(bytes.size()) +
               " bytes: " + toHex(bytes) + " (" + format(d, runtime) + ")";
    const std::string text = format(d, runtime);
    if (e.mnemonic != ZydisMnemonicGetString(d.ins.mnemonic))
        return "mnemonic " + text + " for " + e.mnemonic + ": " + toHex(bytes);
    if (d.ins.operand_count_visible != e.ops.size())
        return "operand count of " + text + ": " + toHex(bytes);
    const auto matches = [&](const XOp& x, const ZydisDecodedOperand& op) {
        switch (x.kind) {
        case XOp::Reg:
            return op.type == ZYDIS_OPERAND_TYPE_REGISTER && op.reg.value == x.reg;
        case XOp::Imm: {
            if (op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
                return false;
            const std::uint64_t mask = x.bits == 64 ? ~0ull : (1ull << x.bits) - 1;
            return (op.imm.value.u & mask) == x.imm;
        }
        case XOp::Mem: {
            if (op.type != ZYDIS_OPERAND_TYPE_MEMORY)
                return false;
            std::map<int, int> coeffs;
            std::int64_t constant = op.mem.disp.value;
            if (op.mem.base == ZYDIS_REGISTER_RIP)
                constant += static_cast<std::int64_t>(runtime + d.ins.length);
            else if (op.mem.base == ZYDIS_REGISTER_RBX && rbxValue != 0 && x.coeffs.empty())
                constant += rbxValue;
            else if (op.mem.base != ZYDIS_REGISTER_NONE)
                coeffs[op.mem.base] += 1;
            if (op.mem.index != ZYDIS_REGISTER_NONE)
                coeffs[op.mem.index] += op.mem.scale;
            if (coeffs.empty() && op.mem.base == ZYDIS_REGISTER_NONE)
                constant = static_cast<std::int32_t>(constant);
            return coeffs == x.coeffs && constant == x.constant;
        }
        }
        return false;
    };
    bool ok = true;
    for (std::size_t i = 0; i < e.ops.size(); ++i)
        ok = ok && matches(e.ops[i], d.ops[i]);
    if (!ok && e.commute12 && e.ops.size() >= 3) {
        ok = matches(e.ops[0], d.ops[0]) && matches(e.ops[1], d.ops[2]) &&
             matches(e.ops[2], d.ops[1]);
        for (std::size_t i = 3; i < e.ops.size(); ++i)
            ok = ok && matches(e.ops[i], d.ops[i]);
    }
    if (!ok)
        return "operands of " + text + ": " + toHex(bytes);
    return {};
}

} // namespace emittest
