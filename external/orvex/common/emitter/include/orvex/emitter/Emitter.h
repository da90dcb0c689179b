#pragma once

// The x86-64 emitter of the VU recompiler: operand values and operations that
// append one encoded instruction at the calling thread's write position.
//
// Nothing here checks the room left in the buffer, allocates or reports,
// except the SIMD encoder's three-operand conflict (Simd.h). The owner of a
// buffer sets the cursor (and the RBX base) for its thread first.

#include <cstdint>
#include <cstring>

namespace x86Emitter {

// A register: width in bytes (1, 2, 4, 8; 16 XMM; 32 YMM; 0 only when
// default-constructed) and id (hardware number; -1 empty, -2 unset).
// Byte registers 16-23 exist only with a REX prefix (spl, bpl, sil, dil).
struct RegOperand {
    std::int32_t width = 0;
    std::int32_t id = -2;

    constexpr RegOperand() = default;
    constexpr RegOperand(std::int32_t w, std::int32_t i) : width(w), id(i) {}

    constexpr bool isEmpty() const { return id < 0; }
    constexpr bool isExtended() const { return id >= 0 && (id & 15) > 7; }
    // The low three bits that go into the instruction.
    constexpr int low() const { return id & 7; }
    // The same register at another width (byte ids 16-23 map back to 4-7).
    constexpr RegOperand as(std::int32_t w) const {
        return RegOperand(w, (width == 1 && id >= 16) ? id - 16 : id);
    }
    constexpr RegOperand r32() const { return as(4); }
    constexpr RegOperand r64() const { return as(8); }
};

// Same register: ids equal (widths are compared only where an operation says so).
constexpr bool sameReg(RegOperand a, RegOperand b) {
    return a.id == b.id;
}

inline constexpr RegOperand noReg{0, -1};

// clang-format off
inline constexpr RegOperand rax{8, 0}, rcx{8, 1}, rdx{8, 2}, rbx{8, 3}, rsp{8, 4}, rbp{8, 5},
    rsi{8, 6}, rdi{8, 7}, r8{8, 8}, r9{8, 9}, r10{8, 10}, r11{8, 11}, r12{8, 12}, r13{8, 13},
    r14{8, 14}, r15{8, 15};
inline constexpr RegOperand eax{4, 0}, ecx{4, 1}, edx{4, 2}, ebx{4, 3}, esp{4, 4}, ebp{4, 5},
    esi{4, 6}, edi{4, 7}, r8d{4, 8}, r9d{4, 9}, r10d{4, 10}, r11d{4, 11}, r12d{4, 12},
    r13d{4, 13}, r14d{4, 14}, r15d{4, 15};
inline constexpr RegOperand ax{2, 0}, cx{2, 1}, dx{2, 2}, bx{2, 3}, sp{2, 4}, bp{2, 5}, si{2, 6},
    di{2, 7};
inline constexpr RegOperand al{1, 0}, cl{1, 1}, dl{1, 2}, bl{1, 3}, ah{1, 4}, ch{1, 5}, dh{1, 6},
    bh{1, 7}, r8b{1, 8}, r9b{1, 9}, r10b{1, 10}, r11b{1, 11}, r12b{1, 12}, r13b{1, 13},
    r14b{1, 14}, r15b{1, 15}, spl{1, 20}, bpl{1, 21}, sil{1, 22}, dil{1, 23};
inline constexpr RegOperand xmm0{16, 0}, xmm1{16, 1}, xmm2{16, 2}, xmm3{16, 3}, xmm4{16, 4},
    xmm5{16, 5}, xmm6{16, 6}, xmm7{16, 7}, xmm8{16, 8}, xmm9{16, 9}, xmm10{16, 10},
    xmm11{16, 11}, xmm12{16, 12}, xmm13{16, 13}, xmm14{16, 14}, xmm15{16, 15};
inline constexpr RegOperand ymm0{32, 0}, ymm1{32, 1}, ymm2{32, 2}, ymm3{32, 3}, ymm4{32, 4},
    ymm5{32, 5}, ymm6{32, 6}, ymm7{32, 7}, ymm8{32, 8}, ymm9{32, 9}, ymm10{32, 10},
    ymm11{32, 11}, ymm12{32, 12}, ymm13{32, 13}, ymm14{32, 14}, ymm15{32, 15};
// clang-format on

constexpr RegOperand gpr(int width, int id) {
    return RegOperand(width, id);
}
constexpr RegOperand xmm(int id) {
    return RegOperand(16, id);
}

// The Windows x64 convention of generated code.
inline constexpr RegOperand argReg1 = rcx, argReg2 = rdx, argReg3 = r8, argReg4 = r9;
inline constexpr RegOperand argReg1d = ecx, argReg2d = edx;
inline constexpr RegOperand preservedReg1 = rdi, preservedReg2 = rsi;
inline constexpr RegOperand preservedReg1d = edi, preservedReg2d = esi;

// What callers build: base + index × factor + displacement. Factor 0 means
// the index counts as a plain register.
struct AddressExpr {
    RegOperand base = noReg;
    RegOperand index = noReg;
    std::int32_t factor = 0;
    std::int64_t displacement = 0;

    constexpr AddressExpr() = default;
    constexpr AddressExpr(RegOperand b, RegOperand i) : base(b), index(i), factor(1) {}
    constexpr AddressExpr(RegOperand r, std::int64_t disp = 0) : index(r), displacement(disp) {}
    constexpr explicit AddressExpr(std::int64_t disp) : displacement(disp) {}
    static AddressExpr absolute(const void* address) {
        return AddressExpr(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(address)));
    }
    static constexpr AddressExpr scaled(RegOperand r, std::int32_t f) {
        AddressExpr e;
        e.index = r;
        e.factor = f;
        return e;
    }

    // Adds a register: a second use of the index grows its factor, a second
    // use of the base makes it register × 2.
    constexpr AddressExpr& add(RegOperand r) {
        if (!index.isEmpty() && sameReg(r, index)) {
            factor = (factor == 0 ? 1 : factor) + 1;
        } else if (!base.isEmpty() && sameReg(r, base)) {
            index = r;
            factor = 2;
            base = noReg;
        } else if (base.isEmpty()) {
            base = r;
        } else {
            index = r;
        }
        return *this;
    }
    constexpr AddressExpr& add(std::int64_t disp) {
        displacement += disp;
        return *this;
    }
};

constexpr AddressExpr operator+(AddressExpr e, RegOperand r) {
    return e.add(r);
}
constexpr AddressExpr operator+(AddressExpr e, std::int64_t disp) {
    return e.add(disp);
}
constexpr AddressExpr operator-(AddressExpr e, std::int64_t disp) {
    return e.add(-disp);
}
constexpr AddressExpr operator+(RegOperand a, RegOperand b) {
    return AddressExpr(a, b);
}
constexpr AddressExpr operator+(RegOperand r, std::int64_t disp) {
    return AddressExpr(r, disp);
}
constexpr AddressExpr operator-(RegOperand r, std::int64_t disp) {
    return AddressExpr(r, -disp);
}
constexpr AddressExpr operator*(RegOperand r, std::int32_t factor) {
    return AddressExpr::scaled(r, factor);
}

// What the encoder consumes. After reduction a single register sits in
// index with scale 0 and an empty base; rsp alone sits in both; no register
// means the absolute address `displacement`.
struct MemOperand {
    std::int32_t width = 0;
    RegOperand base = noReg;
    RegOperand index = noReg;
    std::int32_t scale = 0;
    std::int64_t displacement = 0;

    // The address needs a SIB byte: an index with a base or a scale.
    constexpr bool hasSib() const { return !index.isEmpty() && (!base.isEmpty() || scale != 0); }
    constexpr bool isAbsolute() const { return index.isEmpty() && base.isEmpty(); }
};

// Reduction: rsp as index joins the base; a single register moves to the
// index; factors 3, 5 and 9 become index × 2, 4, 8 + index.
constexpr MemOperand ReduceAddress(const AddressExpr& e) {
    MemOperand m;
    m.displacement = e.displacement;
    m.base = e.base;
    m.index = e.index;
    if (e.index.id == 4) {
        m.base = e.index;
        return m;
    }
    if (e.index.isEmpty()) {
        m.index = e.base;
        m.base = e.base.id == 4 ? e.base : noReg;
        return m;
    }
    switch (e.factor) {
    case 0:
    case 1:
        m.scale = 0;
        break;
    case 2:
        m.scale = 1;
        break;
    case 4:
        m.scale = 2;
        break;
    case 8:
        m.scale = 3;
        break;
    case 3:
        m.scale = 1;
        m.base = e.index;
        break;
    case 5:
        m.scale = 2;
        m.base = e.index;
        break;
    case 9:
        m.scale = 3;
        m.base = e.index;
        break;
    default:
        // Factors 6, 7 and above 9 have no encoding; callers never build them.
        m.scale = 0;
        break;
    }
    return m;
}

inline MemOperand Mem(std::int32_t width, const AddressExpr& expr) {
    MemOperand m = ReduceAddress(expr);
    m.width = width;
    return m;
}
inline MemOperand Mem(std::int32_t width, const void* address) {
    return Mem(width, AddressExpr::absolute(address));
}

// ---- per-thread state ------------------------------------------------------

// The cursor is the address the code runs at. Code memory from
// MapExecutableNearImage is never writable where it runs: its bytes go to
// the block's writable view, codeWriteOffset bytes away, which SetCursor
// finds.
namespace detail {
extern thread_local constinit std::uint8_t* codeCursor;
extern thread_local constinit std::intptr_t codeWriteOffset;
extern thread_local constinit const void* rbxBase;
std::intptr_t writeOffsetAt(const void* at);
} // namespace detail

inline std::uint8_t* GetCursor() {
    return detail::codeCursor;
}
inline void SetCursor(void* at) {
    detail::codeCursor = static_cast<std::uint8_t*>(at);
    detail::codeWriteOffset = detail::writeOffsetAt(at);
}
// Where a byte of the cursor's code memory is written (patches of code
// already emitted go through it).
inline std::uint8_t* WritableCode(void* at) {
    return static_cast<std::uint8_t*>(at) + detail::codeWriteOffset;
}
inline void AdvanceCursor(std::intptr_t bytes) {
    detail::codeCursor += bytes;
}
inline void SetRbxBase(const void* base) {
    detail::rbxBase = base;
}
inline const void* GetRbxBase() {
    return detail::rbxBase;
}

template <typename T> inline std::uint8_t* WriteValue(T value) {
    std::uint8_t* at = detail::codeCursor;
    std::memcpy(at + detail::codeWriteOffset, &value, sizeof(T));
    detail::codeCursor = at + sizeof(T);
    return at;
}
inline std::uint8_t* Write8(std::uint8_t v) {
    return WriteValue(v);
}
inline std::uint8_t* Write16(std::uint16_t v) {
    return WriteValue(v);
}
inline std::uint8_t* Write32(std::uint32_t v) {
    return WriteValue(v);
}
inline std::uint8_t* Write64(std::uint64_t v) {
    return WriteValue(v);
}

constexpr bool fitsInt8(std::int64_t v) {
    return v >= -128 && v <= 127;
}
constexpr bool fitsInt32(std::int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}
constexpr bool fitsUInt32(std::int64_t v) {
    return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX);
}

// ---- encoding core ---------------------------------------------------------

// REX for (ModRM.reg register, ModRM.rm register), (register, memory),
// (opcode digit, memory) and (opcode digit, register).
void WriteRexPrefix(RegOperand reg, RegOperand rm);
void WriteRexPrefix(RegOperand reg, const MemOperand& m);
void WriteRexPrefix(int digit, const MemOperand& m);
void WriteRexPrefix(int digit, RegOperand rm);

inline void EmitModRmReg(int regField, RegOperand rm) {
    Write8(static_cast<std::uint8_t>(0xC0 | (regField & 7) << 3 | (rm.id & 7)));
}
inline void EmitModRmReg(RegOperand reg, RegOperand rm) {
    EmitModRmReg(reg.id, rm);
}

// ModRM, SIB and displacement; `trailing` bytes (an immediate) still follow.
void EmitAddress(int regField, const MemOperand& m, int trailing);
// The four encodings of an absolute address, tried in order: RBX + disp8,
// RIP-relative, RBX + disp32, SIB absolute.
void EmitAbsoluteAddress(int regField, std::int64_t address, int trailing);

// ---- integer instructions, calls and jumps ----------------------------------

// bits 0-7 opcode, 8-9 prefix (0 none, 1 66, 2 F3, 3 F2), 10-14 map (1 0F,
// 2 0F 38, 3 0F 3A), 15-16 copy type (0 MOVAPS, 1 MOVDQA, 2 MOVAPD), 17-19
// digit, 20 commutative, 21 single source, 22 W from destination, 23 W from
// source, 24 VEX.W one.
struct SimdOpInfo {
    std::uint32_t bits = 0;

    constexpr std::uint8_t opcode() const { return bits & 0xFF; }
    constexpr int prefix() const { return (bits >> 8) & 3; }
    constexpr int map() const { return (bits >> 10) & 0x1F; }
    constexpr int copyType() const { return (bits >> 15) & 3; }
    constexpr int digit() const { return (bits >> 17) & 7; }
    constexpr bool commutative() const { return (bits >> 20) & 1; }
    constexpr bool singleSource() const { return (bits >> 21) & 1; }
    constexpr bool wFromDest() const { return (bits >> 22) & 1; }
    constexpr bool wFromSource() const { return (bits >> 23) & 1; }
    constexpr bool wOne() const { return (bits >> 24) & 1; }
    // The same instruction with another opcode byte (store forms are load + 1).
    constexpr SimdOpInfo withOpcode(std::uint8_t op) const {
        return SimdOpInfo{(bits & ~0xFFu) | op};
    }
    constexpr SimdOpInfo withFlags(std::uint32_t flags) const { return SimdOpInfo{bits | flags}; }
};

namespace simd {
inline constexpr std::uint32_t pNone = 0, p66 = 1, pF3 = 2, pF2 = 3;
inline constexpr std::uint32_t m0F = 1, m0F38 = 2, m0F3A = 3;
inline constexpr std::uint32_t copyPs = 0, copyDq = 1u << 15, copyPd = 2u << 15;
inline constexpr std::uint32_t fComm = 1u << 20, fSingle = 1u << 21, fWDest = 1u << 22,
                               fWSrc = 1u << 23, fWOne = 1u << 24;
constexpr std::uint32_t digitBits(int d) {
    return static_cast<std::uint32_t>(d & 7) << 17;
}
constexpr SimdOpInfo op(std::uint32_t prefix, std::uint32_t map, std::uint32_t opcode,
                        std::uint32_t flags = 0) {
    return SimdOpInfo{opcode | prefix << 8 | map << 10 | flags};
}
} // namespace simd

// Condition codes; -1 is an unconditional jump.
enum Condition : int {
    condAlways = -1,
    condO = 0,
    condNO = 1,
    condB = 2,
    condAE = 3,
    condE = 4,
    condNE = 5,
    condBE = 6,
    condA = 7,
    condS = 8,
    condNS = 9,
    condP = 10,
    condNP = 11,
    condL = 12,
    condGE = 13,
    condLE = 14,
    condG = 15,
};
constexpr int InvertCondition(int c) {
    return c < 0 ? c : c ^ 1;
}

void Mov(RegOperand dst, RegOperand src);
void Mov(RegOperand dst, const MemOperand& src);
void Mov(const MemOperand& dst, RegOperand src);
void Mov(const MemOperand& dst, std::int32_t imm);
// MOV reg, imm: XOR for 0 unless flags must be kept, B8+r for values that
// fit in 32 bits unsigned, C7 for negative 32-bit values of a 64-bit
// register, B8+r imm64 otherwise.
void MovImm(RegOperand dst, std::int64_t imm, bool keepFlags = false);
void Movzx(RegOperand dst, RegOperand src16);
void Movzx(RegOperand dst, const MemOperand& src16);
void Movsx(RegOperand dst, RegOperand src16);
void Movsx(RegOperand dst, const MemOperand& src16);
// LEA that uses MOV and ADD where they do the same work.
void LoadEffectiveAddress(RegOperand dst, const MemOperand& m, bool keepFlags = false);
inline void LoadEffectiveAddress(RegOperand dst, const AddressExpr& e, bool keepFlags = false) {
    LoadEffectiveAddress(dst, ReduceAddress(e), keepFlags);
}

// ADD 0, OR 1, ADC 2, SBB 3, AND 4, SUB 5, XOR 6, CMP 7.
struct AluGroup {
    int group;
    // The vector forms of the same operation (empty where there is none).
    SimdOpInfo ps, pd, ss, sd, pi;
    void operator()(RegOperand dst, RegOperand src) const;
    void operator()(const MemOperand& dst, RegOperand src) const;
    void operator()(RegOperand dst, const MemOperand& src) const;
    void operator()(RegOperand dst, std::int32_t imm) const;
    void operator()(const MemOperand& dst, std::int32_t imm) const;
};
inline constexpr AluGroup ADD{0,
                              simd::op(simd::pNone, simd::m0F, 0x58, simd::fComm),
                              simd::op(simd::p66, simd::m0F, 0x58, simd::fComm | simd::copyPd),
                              simd::op(simd::pF3, simd::m0F, 0x58),
                              simd::op(simd::pF2, simd::m0F, 0x58, simd::copyPd),
                              simd::op(simd::p66, simd::m0F, 0xFE, simd::fComm | simd::copyDq)};
inline constexpr AluGroup SUB{5,
                              simd::op(simd::pNone, simd::m0F, 0x5C),
                              simd::op(simd::p66, simd::m0F, 0x5C, simd::copyPd),
                              simd::op(simd::pF3, simd::m0F, 0x5C),
                              simd::op(simd::pF2, simd::m0F, 0x5C, simd::copyPd),
                              simd::op(simd::p66, simd::m0F, 0xFA, simd::copyDq)};
inline constexpr AluGroup AND{4,
                              simd::op(simd::pNone, simd::m0F, 0x54, simd::fComm),
                              simd::op(simd::p66, simd::m0F, 0x54, simd::fComm | simd::copyPd),
                              {},
                              {},
                              simd::op(simd::p66, simd::m0F, 0xDB, simd::fComm | simd::copyDq)};
inline constexpr AluGroup OR{1,
                             simd::op(simd::pNone, simd::m0F, 0x56, simd::fComm),
                             simd::op(simd::p66, simd::m0F, 0x56, simd::fComm | simd::copyPd),
                             {},
                             {},
                             simd::op(simd::p66, simd::m0F, 0xEB, simd::fComm | simd::copyDq)};
inline constexpr AluGroup XOR{6,
                              simd::op(simd::pNone, simd::m0F, 0x57, simd::fComm),
                              simd::op(simd::p66, simd::m0F, 0x57, simd::fComm | simd::copyPd),
                              {},
                              {},
                              simd::op(simd::p66, simd::m0F, 0xEF, simd::fComm | simd::copyDq)};
inline constexpr AluGroup ADC{2, {}, {}, {}, {}, {}}, SBB{3, {}, {}, {}, {}, {}},
    CMP{7, {}, {}, {}, {}, {}};

// ROL 0, ROR 1, RCL 2, RCR 3, SHL 4, SHR 5, SAR 7.
struct ShiftGroup {
    int digit;
    void operator()(RegOperand dst, std::uint8_t count) const;
    // Count in CL.
    void operator()(RegOperand dst) const;
};
inline constexpr ShiftGroup ROL{0}, ROR{1}, RCL{2}, RCR{3}, SHL{4}, SHR{5}, SAR{7};

// NOT 2, NEG 3, MUL 4, IMUL 5, DIV 6, IDIV 7.
struct UnaryGroup {
    int digit;
    void operator()(RegOperand r) const;
    void operator()(const MemOperand& m) const;
};
inline constexpr UnaryGroup NOT{2}, NEG{3}, MUL{4}, IMUL{5}, DIV{6}, IDIV{7};

void Test(RegOperand r, std::int32_t imm);
void Test(const MemOperand& m, std::int32_t imm);
void Test(RegOperand a, RegOperand b);
void Inc(RegOperand r);
void Dec(RegOperand r);
void Push(RegOperand r64);
void Pop(RegOperand r64);
void Ret();
void Leave();

// CALL/JMP rel32 to a target within ±2 GiB.
void CallKnown(const void* target);
void CallReg(RegOperand r);
void JmpReg(RegOperand r);
void CallMem(const MemOperand& m);
void JmpMem(const MemOperand& m);

// Host calls with arguments in RCX and RDX (Windows x64; the callee must be
// declared ms_abi on other systems). Register forms take the width of a1 (4
// or 8); an empty a1 sets up nothing.
void EmitHostCall(const void* function, RegOperand a1 = noReg, RegOperand a2 = noReg);
void EmitHostCall(const void* function, std::int32_t a1, RegOperand a2 = noReg);
void EmitHostCall(const void* function, const MemOperand& a1);

void JumpToKnownTarget(int condition, const void* target);
inline void JmpKnown(const void* target) {
    JumpToKnownTarget(condAlways, target);
}
// Writes E9 / 0F 80+cc and the displacement; returns the displacement's address.
std::uint8_t* JumpRel32(int condition, std::int32_t displacement);

// A forward jump whose target is set later at the then current cursor.
struct JumpPatch {
    std::uint8_t* after = nullptr;

    static JumpPatch Create(int size, int condition);
    void SetTarget(int size) const;
};

// ---- entry and exit code, far addresses ---------------------------------------

// An expression that reaches host address + offset, with a LEA into the
// scratch register when neither a 32-bit absolute nor the RBX base reaches it.
AddressExpr ComplexAddress(RegOperand scratch, const void* address, const AddressExpr& offset);
void LoadFarAddress(RegOperand reg64, const void* address);

// Prologue on construction, epilogue (without RET) on destruction: saves
// RBP (as frame pointer or plain), RBX, R12-R15, RDI, RSI and XMM6-XMM15,
// aligns the stack and reserves the 32-byte home area.
class StackFrameScope {
public:
    StackFrameScope(bool framePointer, bool saveRbp, std::int32_t extraOffset);
    ~StackFrameScope();
    StackFrameScope(const StackFrameScope&) = delete;
    StackFrameScope& operator=(const StackFrameScope&) = delete;

    std::int32_t pad() const { return pad_; }

private:
    bool framePointer_;
    bool saveRbp_;
    std::int32_t offset_;
    std::int32_t pad_;
};

} // namespace x86Emitter
