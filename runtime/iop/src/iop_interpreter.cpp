/*
 * Runs guest MIPS instructions in two ways that share one state layout. execute() does a single
 * fetched word and then commits the load delay and the branch delay, or enters an exception. run()
 * carries many instructions from RAM through a cache of decoded words and computed gotos, holding
 * the registers in locals. It stops before what it leaves out, such as system calls, COP0,
 * overflows and accesses outside RAM, and writes the state back so that execute() can do that
 * instruction. A change to what an instruction does therefore has to be made in both.
 */
#include "iop_interpreter.h"

#include <cstdlib>
#include <cstring>

namespace plexo::iop::detail {

namespace {

// memcpy works for any alignment and takes the bytes in host order. Nothing is checked here, so
// the caller first has to establish that phys + 3 is inside RAM.
inline uint32_t ramWord(const uint8_t* ram, uint32_t phys) {
    uint32_t value;
    std::memcpy(&value, ram + phys, 4);
    return value;
}

inline uint16_t ramHalf(const uint8_t* ram, uint32_t phys) {
    uint16_t value;
    std::memcpy(&value, ram + phys, 2);
    return value;
}

// Indexed by the low two address bits and used by both execute() and run(). With memory word
// 0x44332211, register 0xAABBCCDD and index 1, LWL keeps 0xCCDD and shifts the word left by 16,
// giving 0x2211CCDD; LWR keeps 0xAA000000 and shifts right by 8, giving 0xAA443322.
constexpr uint32_t lwlKeep[4] = {0x00FFFFFF, 0x0000FFFF, 0x000000FF, 0};
constexpr uint32_t lwlShift[4] = {24, 16, 8, 0};
constexpr uint32_t lwrKeep[4] = {0, 0xFF000000, 0xFFFF0000, 0xFFFFFF00};
constexpr uint32_t lwrShift[4] = {0, 8, 16, 24};

} // namespace

// The address must already be a multiple of 4; callers check or mask it. A word outside RAM goes
// through memory_ with the guest address, not the physical one.
uint32_t IopInterpreter::loadWordAligned(uint32_t address) {
    const uint32_t phys = iopPhys(address);
    if (phys + 3 < iopRamBytes)
        return ramWord(memory_.ram(), phys);
    return memory_.read32(address);
}

// Records the place and cause in COP0, pushes the status mode bits and moves pc to the vector.
// Because it sets pc itself, execute() returns right after it and skips its commit. With a null
// badAddress the bad-address register keeps its old value.
void IopInterpreter::raiseException(IopCpuState& state, uint32_t code, uint32_t pc,
                                    bool inDelaySlot, const uint32_t* badAddress) {
    // In a delay slot the branch is the place to return to, since rerunning the slot alone would
    // lose the jump. A fault at 0x1004 behind a branch at 0x1000 records 0x1000, and bit 31 of the
    // cause marks it.
    state.cop0[iopCop0Epc] = inDelaySlot ? pc - 4 : pc;
    uint32_t cause = state.cop0[iopCop0Cause];
    cause = (cause & ~(0x1Fu << 2)) | ((code & 0x1F) << 2);
    cause = inDelaySlot ? (cause | 0x80000000u) : (cause & 0x7FFFFFFFu);
    state.cop0[iopCop0Cause] = cause;
    if (badAddress)
        state.cop0[iopCop0BadVAddr] = *badAddress;
    const uint32_t status = state.cop0[iopCop0Status];
    // The low six bits are a stack of three two-bit pairs. Shifting left by 2 saves the current
    // pair and leaves zeros in its place, so 0b000001 becomes 0b000100; the oldest pair drops out.
    state.cop0[iopCop0Status] = (status & ~0x3Fu) | ((status & 0xF) << 2);
    state.loadPending = 0;
    state.inDelaySlot = 0;
    state.exceptionRaised = 1;
    state.pc = (status & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
}

// Runs one instruction already fetched from s.pc. Direct results go to the registers at once,
// while loads and branches are only noted and take effect in the commit at the end. Returns false
// when s.halted is set; an exception alone still returns true.
bool IopInterpreter::execute(IopCpuState& s, uint32_t word) {
    // Saved before the flags are cleared, because fault() and the commit still need to know
    // whether this is a delay slot and where the branch before it goes.
    const uint32_t pc = s.pc;
    const bool wasInDelaySlot = s.inDelaySlot != 0;
    const uint32_t savedTarget = s.branchTarget;
    s.inDelaySlot = 0;
    s.yieldRequested = 0;
    s.exceptionRaised = 0;

    const uint32_t op = word >> 26;
    const uint32_t rs = (word >> 21) & 31;
    const uint32_t rt = (word >> 16) & 31;
    const uint32_t rd = (word >> 11) & 31;
    const uint32_t sa = (word >> 6) & 31;
    const uint32_t funct = word & 63;
    const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word)));
    const uint32_t uimm = word & 0xFFFF;
    uint32_t* r = s.gpr;

    uint32_t written = 0; // register written directly, 0 for none
    bool loads = false;
    uint32_t loadTarget = 0;
    uint32_t loadValue = 0;
    bool taken = false;
    uint32_t target = 0;

    // Noting the register lets the commit drop an older load to the same one. Writes to r0 are
    // ignored.
    auto write = [&](uint32_t reg, uint32_t value) {
        if (reg != 0) {
            r[reg] = value;
            written = reg;
        }
    };
    // The value is held back by one instruction, so the next one still reads the old register.
    auto delayed = [&](uint32_t reg, uint32_t value) {
        if (reg != 0) {
            loads = true;
            loadTarget = reg;
            loadValue = value;
        }
    };
    auto branch = [&](bool condition, uint32_t to) {
        if (condition) {
            taken = true;
            target = to;
        }
    };
    // Used as a return value, which skips the commit. The cases below call it before they write a
    // destination, so a faulting instruction leaves its target register alone.
    auto fault = [&](uint32_t code, const uint32_t* bad = nullptr) {
        raiseException(s, code, pc, wasInDelaySlot, bad);
        r[0] = 0;
        return s.halted == 0;
    };
    // Relative to the delay slot: at pc 0x1000 an immediate of 0xFFFF gives 0x1004 - 4, a branch
    // to itself.
    const uint32_t branchTo = pc + 4 + (simm << 2);

    switch (op) {
    case 0: // SPECIAL
        switch (funct) {
        case 0:
            write(rd, r[rt] << sa);
            break;
        case 2:
            write(rd, r[rt] >> sa);
            break;
        case 3:
            write(rd, static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> sa));
            break;
        case 4:
            write(rd, r[rt] << (r[rs] & 31));
            break;
        case 6:
            write(rd, r[rt] >> (r[rs] & 31));
            break;
        case 7:
            write(rd, static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> (r[rs] & 31)));
            break;
        case 8:
            branch(true, r[rs]);
            break;
        case 9: {
            // Read first, because rd may be the same register as rs and the link would overwrite
            // the target.
            const uint32_t to = r[rs];
            write(rd, pc + 8);
            branch(true, to);
            break;
        }
        case 12:
            return fault(iopExcSyscall);
        case 13:
            return fault(iopExcBreak);
        case 16:
            write(rd, s.hi);
            break;
        case 17:
            s.hi = r[rs];
            break;
        case 18:
            write(rd, s.lo);
            break;
        case 19:
            s.lo = r[rs];
            break;
        case 24: {
            const int64_t p = int64_t{static_cast<int32_t>(r[rs])} * static_cast<int32_t>(r[rt]);
            s.lo = static_cast<uint32_t>(p);
            s.hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
            break;
        }
        case 25: {
            const uint64_t p = uint64_t{r[rs]} * r[rt];
            s.lo = static_cast<uint32_t>(p);
            s.hi = static_cast<uint32_t>(p >> 32);
            break;
        }
        case 26: {
            const int32_t n = static_cast<int32_t>(r[rs]);
            const int32_t d = static_cast<int32_t>(r[rt]);
            // Division raises no exception. Zero divisors and 0x80000000 / -1 are picked out
            // because C++ leaves both undefined and a host may trap on them.
            if (d == 0) {
                s.lo = n < 0 ? 1u : 0xFFFFFFFFu;
                s.hi = r[rs];
            } else if (r[rs] == 0x80000000u && d == -1) {
                s.lo = 0x80000000u;
                s.hi = 0;
            } else {
                s.lo = static_cast<uint32_t>(n / d);
                s.hi = static_cast<uint32_t>(n % d);
            }
            break;
        }
        case 27:
            if (r[rt] == 0) {
                s.lo = 0xFFFFFFFFu;
                s.hi = r[rs];
            } else {
                s.lo = r[rs] / r[rt];
                s.hi = r[rs] % r[rt];
            }
            break;
        case 32:
        case 34: {
            const int64_t a = static_cast<int32_t>(r[rs]);
            const int64_t b = static_cast<int32_t>(r[rt]);
            // The 64-bit result shows the overflow before rd is written: 0x7FFFFFFF + 1 is
            // 2147483648, above INT32_MAX. Cases 33 and 35 wrap instead.
            const int64_t v = funct == 32 ? a + b : a - b;
            if (v < INT32_MIN || v > INT32_MAX)
                return fault(iopExcOverflow);
            write(rd, static_cast<uint32_t>(v));
            break;
        }
        case 33:
            write(rd, r[rs] + r[rt]);
            break;
        case 35:
            write(rd, r[rs] - r[rt]);
            break;
        case 36:
            write(rd, r[rs] & r[rt]);
            break;
        case 37:
            write(rd, r[rs] | r[rt]);
            break;
        case 38:
            write(rd, r[rs] ^ r[rt]);
            break;
        case 39:
            write(rd, ~(r[rs] | r[rt]));
            break;
        case 42:
            write(rd, static_cast<int32_t>(r[rs]) < static_cast<int32_t>(r[rt]) ? 1 : 0);
            break;
        case 43:
            write(rd, r[rs] < r[rt] ? 1 : 0);
            break;
        default:
            return fault(iopExcReserved);
        }
        break;
    case 1: { // REGIMM
        // Tested before the link is written, so a branch on r31 sees its old value. The linking
        // forms write r31 even when the branch is not taken.
        const bool negative = static_cast<int32_t>(r[rs]) < 0;
        switch (rt) {
        case 0:
            branch(negative, branchTo);
            break;
        case 1:
            branch(!negative, branchTo);
            break;
        case 16:
            write(31, pc + 8);
            branch(negative, branchTo);
            break;
        case 17:
            write(31, pc + 8);
            branch(!negative, branchTo);
            break;
        default:
            return fault(iopExcReserved);
        }
        break;
    }
    case 2:
        // The top four bits come from the delay slot's address: word 0x08000400 at 0x80002000
        // jumps to 0x80001000.
        branch(true, ((pc + 4) & 0xF0000000u) + ((word & 0x03FFFFFFu) << 2));
        break;
    case 3:
        write(31, pc + 8);
        branch(true, ((pc + 4) & 0xF0000000u) + ((word & 0x03FFFFFFu) << 2));
        break;
    case 4:
        branch(r[rs] == r[rt], branchTo);
        break;
    case 5:
        branch(r[rs] != r[rt], branchTo);
        break;
    case 6:
        branch(static_cast<int32_t>(r[rs]) <= 0, branchTo);
        break;
    case 7:
        branch(static_cast<int32_t>(r[rs]) > 0, branchTo);
        break;
    case 8: {
        const int64_t v = int64_t{static_cast<int32_t>(r[rs])} + static_cast<int32_t>(simm);
        if (v < INT32_MIN || v > INT32_MAX)
            return fault(iopExcOverflow);
        write(rt, static_cast<uint32_t>(v));
        break;
    }
    case 9:
        write(rt, r[rs] + simm);
        break;
    case 10:
        write(rt, static_cast<int32_t>(r[rs]) < static_cast<int32_t>(simm) ? 1 : 0);
        break;
    case 11:
        // The immediate is sign-extended but compared unsigned, so 0xFFFF means 0xFFFFFFFF here.
        write(rt, r[rs] < simm ? 1 : 0);
        break;
    case 12:
        write(rt, r[rs] & uimm);
        break;
    case 13:
        write(rt, r[rs] | uimm);
        break;
    case 14:
        write(rt, r[rs] ^ uimm);
        break;
    case 15:
        write(rt, uimm << 16);
        break;
    case 16: // COP0
        // Three forms are accepted: a read, which arrives late like a load, a write, which takes
        // effect at once, and the return from exception.
        if (rs == 0 && (word & 0x7FF) == 0)
            delayed(rt, s.cop0[rd]);
        else if (rs == 4 && (word & 0x7FF) == 0)
            s.cop0[rd] = r[rt];
        else if (rs == 16 && funct == 16 && ((word >> 6) & 0x7FFFF) == 0) {
            // Pops what raiseException pushed: bits 2 to 5 move down to 0 to 3 while bits 4 and 5
            // stay, so 0b000100 becomes 0b000001. It does not jump back; the guest does that with
            // a separate instruction.
            const uint32_t status = s.cop0[iopCop0Status];
            s.cop0[iopCop0Status] = (status & ~0xFu) | ((status >> 2) & 0xF);
        } else
            return fault(iopExcReserved);
        break;
    case 32:
    case 36: { // LB, LBU
        const uint32_t address = r[rs] + simm;
        const uint32_t phys = iopPhys(address);
        const uint8_t b = phys < iopRamBytes ? memory_.ram()[phys] : memory_.read8(address);
        delayed(rt,
                op == 32 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))) : b);
        break;
    }
    case 33:
    case 37: { // LH, LHU
        const uint32_t address = r[rs] + simm;
        if (address & 1)
            return fault(iopExcAddressLoad, &address);
        const uint32_t phys = iopPhys(address);
        const uint16_t h =
            phys + 1 < iopRamBytes ? ramHalf(memory_.ram(), phys) : memory_.read16(address);
        delayed(rt, op == 33 ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h)))
                             : h);
        break;
    }
    case 35: { // LW
        const uint32_t address = r[rs] + simm;
        // Tested before the access, so a misaligned load touches no memory and reports the guest
        // address.
        if (address & 3)
            return fault(iopExcAddressLoad, &address);
        delayed(rt, loadWordAligned(address));
        break;
    }
    case 34:
    case 38: { // LWL, LWR
        const uint32_t address = r[rs] + simm;
        const uint32_t w = loadWordAligned(address & ~3u);
        // The two halves often run back to back on one register, with the first still waiting in
        // the load delay. Merging into the waiting value, not the stale register, lets them
        // combine without an instruction between them.
        const uint32_t old = (s.loadPending && s.loadRegister == rt) ? s.loadValue : r[rt];
        const uint32_t n = address & 3;
        const uint32_t merged = op == 34 ? (old & lwlKeep[n]) | (w << lwlShift[n])
                                         : (old & lwrKeep[n]) | (w >> lwrShift[n]);
        delayed(rt, merged);
        break;
    }
    case 40:
        memory_.write8(r[rs] + simm, static_cast<uint8_t>(r[rt]));
        break;
    case 41: {
        const uint32_t address = r[rs] + simm;
        if (address & 1)
            return fault(iopExcAddressStore, &address);
        memory_.write16(address, static_cast<uint16_t>(r[rt]));
        break;
    }
    case 43: {
        const uint32_t address = r[rs] + simm;
        if (address & 3)
            return fault(iopExcAddressStore, &address);
        memory_.write32(address, r[rt]);
        break;
    }
    case 42:
    case 46: { // SWL, SWR
        const uint32_t address = r[rs] + simm;
        const uint32_t aligned = address & ~3u;
        // A partial store reads the aligned word, merges and writes the whole word back. With
        // memory 0xAABBCCDD, register 0x44332211 and offset 1, SWL writes 0xAABB4433 and SWR
        // writes 0x332211DD.
        const uint32_t old = loadWordAligned(aligned);
        const uint32_t v = r[rt];
        uint32_t merged = 0;
        switch (address & 3) {
        case 0:
            merged = op == 42 ? (old & 0xFFFFFF00u) | (v >> 24) : v;
            break;
        case 1:
            merged = op == 42 ? (old & 0xFFFF0000u) | (v >> 16) : (old & 0xFFu) | (v << 8);
            break;
        case 2:
            merged = op == 42 ? (old & 0xFF000000u) | (v >> 8) : (old & 0xFFFFu) | (v << 16);
            break;
        default:
            merged = op == 42 ? v : (old & 0xFFFFFFu) | (v << 24);
            break;
        }
        memory_.write32(aligned, merged);
        break;
    }
    default:
        return fault(iopExcReserved);
    }

    // Commit.
    r[0] = 0;
    // The previous instruction's load lands here, after this one has used its operands. If this
    // instruction wrote the same register directly, its value is newer and the load is dropped.
    // This has to come before the new load is noted, which reuses the same fields.
    if (s.loadPending) {
        if (s.loadRegister != 0 && s.loadRegister != written)
            r[s.loadRegister] = s.loadValue;
        s.loadPending = 0;
    }
    if (loads) {
        s.loadPending = 1;
        s.loadRegister = loadTarget;
        s.loadValue = loadValue;
    }
    r[0] = 0;
    // The slot is finished, so control goes to the target saved at the start. A branch that itself
    // sits in a slot has no effect, as taken and target are not looked at.
    if (wasInDelaySlot) {
        s.pc = savedTarget;
    } else {
        // A taken branch still steps to pc + 4 and marks that instruction as the slot; the target
        // waits in branchTarget.
        s.branchTarget = taken ? target : 0;
        s.pc = pc + 4;
        s.inDelaySlot = taken ? 1 : 0;
    }
    return s.halted == 0;
}

} // namespace plexo::iop::detail

// ---- The decode cache and its threaded run -------------------------------------

namespace plexo::iop::detail {

namespace {

// Handler kinds, in the order of the label table in `IopInterpreter::run`.
enum Kind : uint8_t {
    // The order also matters to kindOfWord, which tests ranges of these values: a new kind placed
    // inside a range would be dropped whenever its target is r0.
    kStop,
    kNop,
    kSll,
    kSrl,
    kSra,
    kSllv,
    kSrlv,
    kSrav,
    kJr,
    kJrRa,
    kJalr,
    kMfhi,
    kMthi,
    kMflo,
    kMtlo,
    kMult,
    kMultu,
    kDiv,
    kDivu,
    kAdd,
    kAddu,
    kSub,
    kSubu,
    kAnd,
    kOr,
    kXor,
    kNor,
    kSlt,
    kSltu,
    kBltz,
    kBgez,
    kBltzal,
    kBgezal,
    kJ,
    kJal,
    kBeq,
    kBne,
    kBlez,
    kBgtz,
    kAddi,
    kAddiu,
    kSlti,
    kSltiu,
    kAndi,
    kOri,
    kXori,
    kLui,
    kLb,
    kLh,
    kLwl,
    kLw,
    kLbu,
    kLhu,
    kLwr,
    kSb,
    kSh,
    kSwl,
    kSw,
    kSwr,
    kKinds
};

// What the threaded run does with a word; kStop for everything it leaves to
// the step (system calls, breaks, COP0, reserved encodings).
Kind kindOf(uint32_t word) {
    const uint32_t op = word >> 26, rt = (word >> 16) & 31, funct = word & 63;
    switch (op) {
    case 0: {
        static constexpr Kind special[64] = {
            kSll,  kStop,  kSrl,  kSra,  kSllv, kStop, kSrlv, kSrav,  // 0
            kJr,   kJalr,  kStop, kStop, kStop, kStop, kStop, kStop,  // 8
            kMfhi, kMthi,  kMflo, kMtlo, kStop, kStop, kStop, kStop,  // 16
            kMult, kMultu, kDiv,  kDivu, kStop, kStop, kStop, kStop,  // 24
            kAdd,  kAddu,  kSub,  kSubu, kAnd,  kOr,   kXor,  kNor,   // 32
            kStop, kStop,  kSlt,  kSltu, kStop, kStop, kStop, kStop,  // 40
            kStop, kStop,  kStop, kStop, kStop, kStop, kStop, kStop,  // 48
            kStop, kStop,  kStop, kStop, kStop, kStop, kStop, kStop}; // 56
        // Only this exact word gets the handler that looks at the word after it; other jr
        // encodings use the plain one.
        if (word == 0x03E00008)
            return kJrRa;
        return special[funct];
    }
    case 1:
        switch (rt) {
        case 0:
            return kBltz;
        case 1:
            return kBgez;
        case 16:
            return kBltzal;
        case 17:
            return kBgezal;
        default:
            return kStop;
        }
    default: {
        // Indexed by opcode. Entries 0 and 1 are not reached, as the cases above take those
        // opcodes.
        static constexpr Kind main[64] = {
            kStop, kStop,  kJ,    kJal,   kBeq,  kBne,  kBlez, kBgtz,  // 0
            kAddi, kAddiu, kSlti, kSltiu, kAndi, kOri,  kXori, kLui,   // 8
            kStop, kStop,  kStop, kStop,  kStop, kStop, kStop, kStop,  // 16
            kStop, kStop,  kStop, kStop,  kStop, kStop, kStop, kStop,  // 24
            kLb,   kLh,    kLwl,  kLw,    kLbu,  kLhu,  kLwr,  kStop,  // 32
            kSb,   kSh,    kSwl,  kSw,    kStop, kStop, kSwr,  kStop,  // 40
            kStop, kStop,  kStop, kStop,  kStop, kStop, kStop, kStop,  // 48
            kStop, kStop,  kStop, kStop,  kStop, kStop, kStop, kStop}; // 56
        return main[op];
    }
    }
}

// Register-only instructions whose destination is r0 change nothing.
Kind kindOfWord(uint32_t word) {
    const Kind kind = kindOf(word);
    const uint32_t rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    // kAdd and kAddi lie outside the ranges and kSub is excluded by name, because they can
    // overflow and must still raise the exception when the target is r0. The IOP_ALU handlers
    // depend on this filter: they do not reset r0 after writing it.
    if (rd == 0 && ((kind >= kSll && kind <= kSrav) || kind == kMfhi || kind == kMflo ||
                    (kind >= kAddu && kind <= kSltu && kind != kSub)))
        return kNop;
    if (rt == 0 && kind >= kAddiu && kind <= kLui)
        return kNop;
    return kind;
}

} // namespace

IopInterpreter::~IopInterpreter() {
    // free accepts null, so an interpreter that made no table needs no special case.
    std::free(decoded_);
}

// Runs up to limit instructions and returns how many were completed. It returns 0 with the state
// unchanged when the first one has to go to execute(), and also when the table cannot be
// allocated. An instruction it stops at has changed nothing, so execute() can run it from the
// state left behind.
uint32_t IopInterpreter::run(IopCpuState& s, uint32_t limit) {
#define IOP_AT(label)                                                                              \
    static_cast<int32_t>(static_cast<const char*>(&&label) - static_cast<const char*>(&&decode))
    // Distances from decode, indexed by Kind. decode itself is at distance 0, which gives a zeroed
    // cache entry a meaning: its word matches a RAM word of 0, and its handler then leads to
    // decode, which fills the entry in.
    static const int32_t labels[] = {
        IOP_AT(stop),  IOP_AT(nop),    IOP_AT(sll),    IOP_AT(srl),  IOP_AT(sra),   IOP_AT(sllv),
        IOP_AT(srlv),  IOP_AT(srav),   IOP_AT(jr),     IOP_AT(jrRa), IOP_AT(jalr),  IOP_AT(mfhi),
        IOP_AT(mthi),  IOP_AT(mflo),   IOP_AT(mtlo),   IOP_AT(mult), IOP_AT(multu), IOP_AT(div),
        IOP_AT(divu),  IOP_AT(add),    IOP_AT(addu),   IOP_AT(sub),  IOP_AT(subu),  IOP_AT(andL),
        IOP_AT(orL),   IOP_AT(xorL),   IOP_AT(nor),    IOP_AT(slt),  IOP_AT(sltu),  IOP_AT(bltz),
        IOP_AT(bgez),  IOP_AT(bltzal), IOP_AT(bgezal), IOP_AT(j),    IOP_AT(jal),   IOP_AT(beq),
        IOP_AT(bne),   IOP_AT(blez),   IOP_AT(bgtz),   IOP_AT(addi), IOP_AT(addiu), IOP_AT(slti),
        IOP_AT(sltiu), IOP_AT(andi),   IOP_AT(ori),    IOP_AT(xori), IOP_AT(lui),   IOP_AT(lb),
        IOP_AT(lh),    IOP_AT(lwl),    IOP_AT(lw),     IOP_AT(lbu),  IOP_AT(lhu),   IOP_AT(lwr),
        IOP_AT(sb),    IOP_AT(sh),     IOP_AT(swl),    IOP_AT(sw),   IOP_AT(swr)};
#undef IOP_AT
    // Catches a missing or extra label, but not two labels in the wrong order.
    static_assert(sizeof labels / sizeof labels[0] == kKinds);
    if (limit == 0)
        return 0;
    if (!decoded_) {
        // calloc: the zero pages of a large block cost nothing until touched.
        decoded_ = static_cast<IopDecodedInstruction*>(
            std::calloc(iopRamBytes / 4, sizeof(IopDecodedInstruction)));
        if (!decoded_)
            return 0;
    }
    // One entry per RAM word, found by physical address, so guest addresses that iopPhys maps to
    // one place share it. Stores do not clear entries; the fetch compares the cached word with RAM
    // instead.
    IopDecodedInstruction* const table = decoded_;
    uint8_t* const ram = memory_.ram();

    // The registers and the pipeline state live here for the run and go
    // back to the state when it ends; nothing the run does can observe them
    // in the state meanwhile.
    uint32_t r[32];
    std::memcpy(r, s.gpr, sizeof r);
    uint32_t pc = s.pc, hi = s.hi, lo = s.lo;
    // 0 means that no load is waiting. loadReg and loadVal are kept apart from it, so the state
    // gets back the last load's register and value even after it has landed, as execute() leaves
    // them.
    uint32_t pendReg = s.loadPending ? s.loadRegister : 0;
    uint32_t loadReg = s.loadRegister, loadVal = s.loadValue;
    bool inDelay = s.inDelaySlot != 0;
    uint32_t bt = s.branchTarget;
    uint32_t left = limit;
    IopDecodedInstruction* e = nullptr;
    uint32_t phys = 0;

// These read through e, so a handler must take its operands before the dispatch moves e on.
#define IOP_RS r[e->rs]
#define IOP_RT r[e->rt]
#define IOP_SIMM e->simm
// Taken from the raw word, because the cached simm is already sign-extended.
#define IOP_UIMM (e->word & 0xFFFFu)
    // The load of the instruction before lands after this one read its operands.
#define IOP_LAND()                                                                                 \
    if (pendReg) {                                                                                 \
        r[pendReg] = loadVal;                                                                      \
        pendReg = 0;                                                                               \
    }
    // Every handler ends in its own copy of the fetch and the indirect jump,
    // so each jump predicts from the instruction before it. A pc that is not
    // a word puts bits above the RAM's in the probe.
#define IOP_JUMP_TO_HANDLER() goto*(void*)(static_cast<const char*>(&&decode) + e->handler)
// Counts the finished instruction first, so it is included even when the next one cannot run; pc
// must already hold the next address. The shifted pc puts the alignment test into the range test:
// low bits 10 add 0x80000000, far above RAM. A word that has changed since it was cached goes to
// decode before it runs, which is what makes self-modifying code work.
#define IOP_DISPATCH()                                                                             \
    do {                                                                                           \
        if (--left == 0)                                                                           \
            goto done;                                                                             \
        phys = iopPhys(pc);                                                                        \
        if ((phys | pc << 30) > iopRamBytes - 4)                                                   \
            goto stop;                                                                             \
        e = &table[phys >> 2];                                                                     \
        if (__builtin_expect(e->word != ramWord(ram, phys), 0))                                    \
            goto decode;                                                                           \
        IOP_JUMP_TO_HANDLER();                                                                     \
    } while (0)
    // The word after the one just run: its entry is the next one.
#define IOP_DISPATCH_NEXT_WORD()                                                                   \
    do {                                                                                           \
        if (--left == 0)                                                                           \
            goto done;                                                                             \
        phys += 4;                                                                                 \
        if (phys > iopRamBytes - 4)                                                                \
            goto stop;                                                                             \
        ++e;                                                                                       \
        if (__builtin_expect(e->word != ramWord(ram, phys), 0))                                    \
            goto decode;                                                                           \
        IOP_JUMP_TO_HANDLER();                                                                     \
    } while (0)
// Ends an instruction that is not a branch. After a delay slot it looks the target up in full;
// otherwise it moves phys and e along by one word, which relies on the handler having left both
// unchanged. Handlers therefore keep data addresses in locals of their own.
#define IOP_NEXT()                                                                                 \
    do {                                                                                           \
        if (__builtin_expect(inDelay, 0)) {                                                        \
            pc = bt;                                                                               \
            inDelay = false;                                                                       \
            IOP_DISPATCH();                                                                        \
        }                                                                                          \
        pc += 4;                                                                                   \
        bt = 0;                                                                                    \
        IOP_DISPATCH_NEXT_WORD();                                                                  \
    } while (0)
// The order is compute, land, write. Computing first hides the pending load from this instruction,
// and writing last lets its result win when both name one register: after lw t0, an addiu t0, t0,
// 1 adds to the old t0, and that sum stays.
#define IOP_ALU(dst, expr)                                                                         \
    do {                                                                                           \
        const uint32_t value_ = (expr);                                                            \
        IOP_LAND();                                                                                \
        r[dst] = value_;                                                                           \
        IOP_NEXT();                                                                                \
    } while (0)
    // ADD, SUB and ADDI: an overflow is left to the step, which enters the exception.
#define IOP_TRAPPING(dst, wide)                                                                    \
    do {                                                                                           \
        const int64_t value_ = (wide);                                                             \
        if (value_ != static_cast<int32_t>(value_))                                                \
            goto stop;                                                                             \
        IOP_LAND();                                                                                \
        r[dst] = static_cast<uint32_t>(value_);                                                    \
        r[0] = 0;                                                                                  \
        IOP_NEXT();                                                                                \
    } while (0)
// The value is read before the older load lands, and only then does the new one take its place in
// pendReg. A load to r0 leaves nothing waiting.
#define IOP_LOAD(reg, expr)                                                                        \
    do {                                                                                           \
        const uint32_t value_ = (expr);                                                            \
        const uint32_t target_ = (reg);                                                            \
        IOP_LAND();                                                                                \
        if (target_) {                                                                             \
            pendReg = loadReg = target_;                                                           \
            loadVal = value_;                                                                      \
        }                                                                                          \
        IOP_NEXT();                                                                                \
    } while (0)
    // A branch in a delay slot is dropped; a link is written either way.
#define IOP_TAKE_BRANCH(taken, to)                                                                 \
    do {                                                                                           \
        if (__builtin_expect(inDelay, 0)) {                                                        \
            pc = bt;                                                                               \
            inDelay = false;                                                                       \
            IOP_DISPATCH();                                                                        \
        }                                                                                          \
        bt = (taken) ? (to) : 0;                                                                   \
        inDelay = (taken);                                                                         \
        pc += 4;                                                                                   \
        IOP_DISPATCH_NEXT_WORD();                                                                  \
    } while (0)
// Condition and target are taken before the pending load lands, so a branch right after a load
// tests the old register.
#define IOP_BRANCH(condition, to)                                                                  \
    do {                                                                                           \
        const bool taken_ = (condition);                                                           \
        const uint32_t to_ = (to);                                                                 \
        IOP_LAND();                                                                                \
        IOP_TAKE_BRANCH(taken_, to_);                                                              \
    } while (0)
// The link is the address after the delay slot. It is written after the target is taken, so jalr
// may use one register for both, and r0 is reset because jalr may name it as the link.
#define IOP_LINKED_BRANCH(link, condition, to)                                                     \
    do {                                                                                           \
        const bool taken_ = (condition);                                                           \
        const uint32_t to_ = (to);                                                                 \
        const uint32_t return_ = pc + 8;                                                           \
        IOP_LAND();                                                                                \
        r[link] = return_;                                                                         \
        r[0] = 0;                                                                                  \
        IOP_TAKE_BRANCH(taken_, to_);                                                              \
    } while (0)
// Has to be worked out before pc moves on, which the branch macros ensure by storing it in to_.
#define IOP_BRANCH_TO (pc + 4 + (IOP_SIMM << 2))
#define IOP_JUMP_TO (((pc + 4) & 0xF0000000u) + ((e->word & 0x03FFFFFFu) << 2))
#define IOP_ADDRESS (IOP_RS + IOP_SIMM)

    // The first fetch; `left` counts it.
    ++left;
    // The dispatch takes one off left before it fetches. Without the extra one, a limit of 1 would
    // report an instruction that never ran.
    IOP_DISPATCH();

// Reached when the cached word differs from RAM or the entry is still zeroed. phys must still name
// the word being fetched. The handler then runs at once, without a second count or range check.
decode : {
    IopDecodedInstruction* slot = &table[phys >> 2];
    const uint32_t word = ramWord(ram, phys);
    slot->word = word;
    slot->rs = static_cast<uint8_t>((word >> 21) & 31);
    slot->rt = static_cast<uint8_t>((word >> 16) & 31);
    slot->rd = static_cast<uint8_t>((word >> 11) & 31);
    slot->sa = static_cast<uint8_t>((word >> 6) & 31);
    slot->simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word)));
    slot->handler = labels[kindOfWord(word)];
    e = slot;
    IOP_JUMP_TO_HANDLER();
}

// Nothing is computed, but the load before it still has to land.
nop:
    IOP_LAND();
    IOP_NEXT();
sll:
    IOP_ALU(e->rd, IOP_RT << e->sa);
srl:
    IOP_ALU(e->rd, IOP_RT >> e->sa);
sra:
    IOP_ALU(e->rd, static_cast<uint32_t>(static_cast<int32_t>(IOP_RT) >> e->sa));
sllv:
    IOP_ALU(e->rd, IOP_RT << (IOP_RS & 31));
srlv:
    IOP_ALU(e->rd, IOP_RT >> (IOP_RS & 31));
srav:
    IOP_ALU(e->rd, static_cast<uint32_t>(static_cast<int32_t>(IOP_RT) >> (IOP_RS & 31)));
// In the last word of RAM there is no following word to look at, so the run stops there too.
// Otherwise it falls through into the plain jr.
jrRa:
    // jr ra with an "addiu zero, zero, n" after it may be an import stub.
    if (phys > iopRamBytes - 8 || (ramWord(ram, phys + 4) & 0xFFFF0000u) == 0x24000000u)
        goto stop;
jr:
    IOP_BRANCH(true, IOP_RS);
jalr:
    IOP_LINKED_BRANCH(e->rd, true, IOP_RS);
mfhi:
    IOP_ALU(e->rd, hi);
mflo:
    IOP_ALU(e->rd, lo);
mthi:
    hi = IOP_RS;
    IOP_LAND();
    IOP_NEXT();
mtlo:
    lo = IOP_RS;
    IOP_LAND();
    IOP_NEXT();
// hi and lo have no delay here: a following mfhi or mflo reads the new values at once.
mult : {
    const int64_t p = int64_t{static_cast<int32_t>(IOP_RS)} * static_cast<int32_t>(IOP_RT);
    lo = static_cast<uint32_t>(p);
    hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
    IOP_LAND();
    IOP_NEXT();
}
multu : {
    const uint64_t p = uint64_t{IOP_RS} * IOP_RT;
    lo = static_cast<uint32_t>(p);
    hi = static_cast<uint32_t>(p >> 32);
    IOP_LAND();
    IOP_NEXT();
}
// Gives the same results as execute() for a zero divisor and for 0x80000000 / -1, so it does not
// matter which of the two runs the instruction.
div : {
    const uint32_t a = IOP_RS, b = IOP_RT;
    const int32_t n = static_cast<int32_t>(a), d = static_cast<int32_t>(b);
    if (d == 0) {
        lo = n < 0 ? 1u : 0xFFFFFFFFu;
        hi = a;
    } else if (a == 0x80000000u && d == -1) {
        lo = 0x80000000u;
        hi = 0;
    } else {
        lo = static_cast<uint32_t>(n / d);
        hi = static_cast<uint32_t>(n % d);
    }
    IOP_LAND();
    IOP_NEXT();
}
divu : {
    const uint32_t a = IOP_RS, b = IOP_RT;
    if (b == 0) {
        lo = 0xFFFFFFFFu;
        hi = a;
    } else {
        lo = a / b;
        hi = a % b;
    }
    IOP_LAND();
    IOP_NEXT();
}
// On overflow the run stops with nothing changed, and execute() repeats the instruction to raise
// the exception. 0x80000000 - 1 is -2147483649, which does not fit in 32 bits.
add:
    IOP_TRAPPING(e->rd, int64_t{static_cast<int32_t>(IOP_RS)} + static_cast<int32_t>(IOP_RT));
sub:
    IOP_TRAPPING(e->rd, int64_t{static_cast<int32_t>(IOP_RS)} - static_cast<int32_t>(IOP_RT));
addu:
    IOP_ALU(e->rd, IOP_RS + IOP_RT);
subu:
    IOP_ALU(e->rd, IOP_RS - IOP_RT);
andL:
    IOP_ALU(e->rd, IOP_RS & IOP_RT);
orL:
    IOP_ALU(e->rd, IOP_RS | IOP_RT);
xorL:
    IOP_ALU(e->rd, IOP_RS ^ IOP_RT);
nor:
    IOP_ALU(e->rd, ~(IOP_RS | IOP_RT));
slt:
    IOP_ALU(e->rd, static_cast<int32_t>(IOP_RS) < static_cast<int32_t>(IOP_RT) ? 1u : 0u);
sltu:
    IOP_ALU(e->rd, IOP_RS < IOP_RT ? 1u : 0u);
bltz:
    IOP_BRANCH(static_cast<int32_t>(IOP_RS) < 0, IOP_BRANCH_TO);
bgez:
    IOP_BRANCH(static_cast<int32_t>(IOP_RS) >= 0, IOP_BRANCH_TO);
bltzal:
    IOP_LINKED_BRANCH(31, static_cast<int32_t>(IOP_RS) < 0, IOP_BRANCH_TO);
bgezal:
    IOP_LINKED_BRANCH(31, static_cast<int32_t>(IOP_RS) >= 0, IOP_BRANCH_TO);
j:
    IOP_BRANCH(true, IOP_JUMP_TO);
jal:
    IOP_LINKED_BRANCH(31, true, IOP_JUMP_TO);
beq:
    IOP_BRANCH(IOP_RS == IOP_RT, IOP_BRANCH_TO);
bne:
    IOP_BRANCH(IOP_RS != IOP_RT, IOP_BRANCH_TO);
blez:
    IOP_BRANCH(static_cast<int32_t>(IOP_RS) <= 0, IOP_BRANCH_TO);
bgtz:
    IOP_BRANCH(static_cast<int32_t>(IOP_RS) > 0, IOP_BRANCH_TO);
addi:
    IOP_TRAPPING(e->rt, int64_t{static_cast<int32_t>(IOP_RS)} + static_cast<int32_t>(IOP_SIMM));
addiu:
    IOP_ALU(e->rt, IOP_RS + IOP_SIMM);
slti:
    IOP_ALU(e->rt, static_cast<int32_t>(IOP_RS) < static_cast<int32_t>(IOP_SIMM) ? 1u : 0u);
sltiu:
    IOP_ALU(e->rt, IOP_RS < IOP_SIMM ? 1u : 0u);
andi:
    IOP_ALU(e->rt, IOP_RS & IOP_UIMM);
ori:
    IOP_ALU(e->rt, IOP_RS | IOP_UIMM);
xori:
    IOP_ALU(e->rt, IOP_RS ^ IOP_UIMM);
lui:
    IOP_ALU(e->rt, IOP_UIMM << 16);
// Only RAM is read here. For another address the run stops first, so execute() makes the access
// through memory_ with the state up to date.
lb : {
    const uint32_t p = iopPhys(IOP_ADDRESS);
    if (p >= iopRamBytes)
        goto stop;
    IOP_LOAD(e->rt, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(ram[p]))));
}
lbu : {
    const uint32_t p = iopPhys(IOP_ADDRESS);
    if (p >= iopRamBytes)
        goto stop;
    IOP_LOAD(e->rt, ram[p]);
}
// An odd address also stops the run, leaving the address exception to execute().
lh : {
    const uint32_t a = IOP_ADDRESS, p = iopPhys(a);
    if ((a & 1) || p + 1 >= iopRamBytes)
        goto stop;
    IOP_LOAD(e->rt,
             static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ramHalf(ram, p)))));
}
lhu : {
    const uint32_t a = IOP_ADDRESS, p = iopPhys(a);
    if ((a & 1) || p + 1 >= iopRamBytes)
        goto stop;
    IOP_LOAD(e->rt, ramHalf(ram, p));
}
lw : {
    const uint32_t a = IOP_ADDRESS, p = iopPhys(a);
    if ((a & 3) || p + 3 >= iopRamBytes)
        goto stop;
    IOP_LOAD(e->rt, ramWord(ram, p));
}
// One body serves both, told apart by the opcode in the cached word. A waiting load to the same
// register supplies the old value; IOP_LOAD then lands it and queues the merged one.
lwl:
lwr : {
    const uint32_t a = IOP_ADDRESS, p = iopPhys(a & ~3u);
    if (p + 3 >= iopRamBytes)
        goto stop;
    const uint32_t w = ramWord(ram, p);
    const uint32_t old = (pendReg != 0 && pendReg == e->rt) ? loadVal : IOP_RT;
    const uint32_t n = a & 3;
    const bool left_ = (e->word >> 26) == 34;
    IOP_LOAD(e->rt, left_ ? (old & lwlKeep[n]) | (w << lwlShift[n])
                          : (old & lwrKeep[n]) | (w >> lwrShift[n]));
}
// The store takes its operand before the pending load lands. It may overwrite code, even the next
// instruction, which the word check in the dispatch then notices.
sb : {
    const uint32_t a = IOP_ADDRESS;
    if (iopPhys(a) >= iopRamBytes)
        goto stop;
    memory_.write8(a, static_cast<uint8_t>(IOP_RT));
    IOP_LAND();
    IOP_NEXT();
}
sh : {
    const uint32_t a = IOP_ADDRESS;
    if ((a & 1) || iopPhys(a) + 1 >= iopRamBytes)
        goto stop;
    memory_.write16(a, static_cast<uint16_t>(IOP_RT));
    IOP_LAND();
    IOP_NEXT();
}
// Stores outside RAM are left to execute(), so they are not made while the registers are held only
// in the locals.
sw : {
    const uint32_t a = IOP_ADDRESS;
    if ((a & 3) || iopPhys(a) + 3 >= iopRamBytes)
        goto stop;
    memory_.write32(a, IOP_RT);
    IOP_LAND();
    IOP_NEXT();
}
// The old word is read straight from ram, but the merged one goes through memory_ like the other
// stores. Offset 3 for the left form and offset 0 for the right form store the whole register.
swl:
swr : {
    const uint32_t a = IOP_ADDRESS, aligned = a & ~3u, p = iopPhys(aligned);
    if (p + 3 >= iopRamBytes)
        goto stop;
    const uint32_t old = ramWord(ram, p), v = IOP_RT;
    uint32_t merged;
    const bool leftPart = (e->word >> 26) == 42;
    switch (a & 3) {
    case 0:
        merged = leftPart ? (old & 0xFFFFFF00u) | (v >> 24) : v;
        break;
    case 1:
        merged = leftPart ? (old & 0xFFFF0000u) | (v >> 16) : (old & 0xFFu) | (v << 8);
        break;
    case 2:
        merged = leftPart ? (old & 0xFF000000u) | (v >> 8) : (old & 0xFFFFu) | (v << 16);
        break;
    default:
        merged = leftPart ? v : (old & 0xFFFFFFu) | (v << 24);
        break;
    }
    memory_.write32(aligned, merged);
    IOP_LAND();
    IOP_NEXT();
}

#undef IOP_RS
#undef IOP_RT
#undef IOP_SIMM
#undef IOP_UIMM
#undef IOP_LAND
#undef IOP_NEXT
#undef IOP_DISPATCH
#undef IOP_JUMP_TO_HANDLER
#undef IOP_DISPATCH_NEXT_WORD
#undef IOP_ALU
#undef IOP_LOAD
#undef IOP_TRAPPING
#undef IOP_BRANCH
#undef IOP_TAKE_BRANCH
#undef IOP_LINKED_BRANCH
#undef IOP_BRANCH_TO
#undef IOP_JUMP_TO
#undef IOP_ADDRESS

// Both ways out meet here. stop is taken before an instruction that was not run, done once the
// limit is used up. In both cases pc names the next instruction and left has gone down by one for
// each instruction completed.
stop:
done : {
    const uint32_t ran = limit - left;
    // Nothing ran, so the state keeps its old values, flags included.
    if (ran == 0)
        return 0;
    std::memcpy(s.gpr, r, sizeof r);
    s.pc = pc;
    s.hi = hi;
    s.lo = lo;
    // A waiting load and an open delay slot are handed over as well, so a run may end between a
    // branch and its slot and be continued by execute() or another run().
    s.loadPending = pendReg != 0 ? 1 : 0;
    s.loadRegister = loadReg;
    s.loadValue = loadVal;
    s.inDelaySlot = inDelay ? 1 : 0;
    s.branchTarget = bt;
    // execute() clears these at the start of each step, so a run that completed something leaves
    // them clear too.
    s.yieldRequested = 0;
    s.exceptionRaised = 0;
    return ran;
}
}

} // namespace plexo::iop::detail
