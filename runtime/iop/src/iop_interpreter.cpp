#include "iop_interpreter.h"

#include <cstring>

namespace plexo::iop::detail {

namespace {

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

constexpr uint32_t lwlKeep[4] = {0x00FFFFFF, 0x0000FFFF, 0x000000FF, 0};
constexpr uint32_t lwlShift[4] = {24, 16, 8, 0};
constexpr uint32_t lwrKeep[4] = {0, 0xFF000000, 0xFFFF0000, 0xFFFFFF00};
constexpr uint32_t lwrShift[4] = {0, 8, 16, 24};

} // namespace

uint32_t IopInterpreter::loadWordAligned(uint32_t address) {
    const uint32_t phys = iopPhys(address);
    if (phys + 3 < iopRamBytes)
        return ramWord(memory_.ram(), phys);
    return memory_.read32(address);
}

void IopInterpreter::raiseException(IopCpuState& state, uint32_t code, uint32_t pc,
                                    bool inDelaySlot, const uint32_t* badAddress) {
    state.cop0[iopCop0Epc] = inDelaySlot ? pc - 4 : pc;
    uint32_t cause = state.cop0[iopCop0Cause];
    cause = (cause & ~(0x1Fu << 2)) | ((code & 0x1F) << 2);
    cause = inDelaySlot ? (cause | 0x80000000u) : (cause & 0x7FFFFFFFu);
    state.cop0[iopCop0Cause] = cause;
    if (badAddress)
        state.cop0[iopCop0BadVAddr] = *badAddress;
    const uint32_t status = state.cop0[iopCop0Status];
    state.cop0[iopCop0Status] = (status & ~0x3Fu) | ((status & 0xF) << 2);
    state.loadPending = 0;
    state.inDelaySlot = 0;
    state.exceptionRaised = 1;
    state.pc = (status & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
}

bool IopInterpreter::execute(IopCpuState& s, uint32_t word) {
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

    auto write = [&](uint32_t reg, uint32_t value) {
        if (reg != 0) {
            r[reg] = value;
            written = reg;
        }
    };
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
    auto fault = [&](uint32_t code, const uint32_t* bad = nullptr) {
        raiseException(s, code, pc, wasInDelaySlot, bad);
        r[0] = 0;
        return s.halted == 0;
    };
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
        if (rs == 0 && (word & 0x7FF) == 0)
            delayed(rt, s.cop0[rd]);
        else if (rs == 4 && (word & 0x7FF) == 0)
            s.cop0[rd] = r[rt];
        else if (rs == 16 && funct == 16 && ((word >> 6) & 0x7FFFF) == 0) {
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
        if (address & 3)
            return fault(iopExcAddressLoad, &address);
        delayed(rt, loadWordAligned(address));
        break;
    }
    case 34:
    case 38: { // LWL, LWR
        const uint32_t address = r[rs] + simm;
        const uint32_t w = loadWordAligned(address & ~3u);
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
    if (wasInDelaySlot) {
        s.pc = savedTarget;
    } else {
        s.branchTarget = taken ? target : 0;
        s.pc = pc + 4;
        s.inDelaySlot = taken ? 1 : 0;
    }
    return s.halted == 0;
}

} // namespace plexo::iop::detail
