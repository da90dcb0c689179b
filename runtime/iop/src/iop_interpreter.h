#pragma once

// The IOP's MIPS I (R3000A) CPU: the register set of one flow of execution
// and an interpreter that runs one instruction per call on IOP memory.

#include "runtime/iop/iop_memory.h"

#include <cstdint>

namespace plexo::iop::detail {

// One IOP thread or one host-initiated guest call. A new state is all zero.
struct IopCpuState {
    uint32_t gpr[32] = {};
    uint32_t hi = 0;
    uint32_t lo = 0;
    uint32_t pc = 0;
    uint32_t cop0[32] = {};
    uint32_t loadRegister = 0;
    uint32_t loadValue = 0;
    uint8_t loadPending = 0;
    uint8_t inDelaySlot = 0;
    uint32_t branchTarget = 0;
    uint8_t halted = 0;
    uint8_t yieldRequested = 0;
    uint8_t exceptionRaised = 0;
};

inline constexpr int iopRegV0 = 2;
inline constexpr int iopRegA0 = 4;
inline constexpr int iopRegGp = 28;
inline constexpr int iopRegSp = 29;
inline constexpr int iopRegRa = 31;

inline constexpr int iopCop0BadVAddr = 8;
inline constexpr int iopCop0Status = 12;
inline constexpr int iopCop0Cause = 13;
inline constexpr int iopCop0Epc = 14;

enum IopExceptionCode : uint32_t {
    iopExcInterrupt = 0,
    iopExcAddressLoad = 4,
    iopExcAddressStore = 5,
    iopExcSyscall = 8,
    iopExcBreak = 9,
    iopExcReserved = 10,
    iopExcOverflow = 12,
};

// One pre-decoded instruction word: where its handler is (as a distance
// from the decoder, so that an entry of zeros sends its word to be decoded)
// and its fields.
struct IopDecodedInstruction {
    int32_t handler = 0;
    uint32_t word = 0;
    uint8_t rs = 0, rt = 0, rd = 0, sa = 0;
    uint32_t simm = 0;
};

class IopInterpreter {
public:
    explicit IopInterpreter(IopMemory& memory) : memory_(memory) {}
    ~IopInterpreter();
    IopInterpreter(const IopInterpreter&) = delete;
    IopInterpreter& operator=(const IopInterpreter&) = delete;

    // Runs at most `limit` instructions from pc, the same way as that many
    // steps would, and stops before the first one that needs the run loop:
    // a possible import stub, anything outside RAM or not word-aligned, a
    // COP0 instruction, and every instruction that would enter an exception.
    // Returns the instructions run; the state is written back when any ran.
    uint32_t run(IopCpuState& state, uint32_t limit);

    // Runs the instruction at pc; false when the state is halted afterwards.
    bool step(IopCpuState& state) { return execute(state, fetch(state.pc)); }
    // The same for an instruction word the caller has fetched at pc.
    bool execute(IopCpuState& state, uint32_t word);
    void raiseException(IopCpuState& state, uint32_t code, uint32_t pc, bool inDelaySlot,
                        const uint32_t* badAddress = nullptr);

    uint32_t fetch(uint32_t pc) {
        const uint32_t phys = iopPhys(pc);
        if ((pc & 3) == 0 && phys + 3 < iopRamBytes) {
            uint32_t word;
            __builtin_memcpy(&word, memory_.ram() + phys, 4);
            return word;
        }
        return memory_.read32(pc);
    }

private:
    uint32_t loadWordAligned(uint32_t address);

    IopMemory& memory_;
    // One entry per RAM word, made on first use. An entry stands for the
    // word it was decoded from: any write that changes the word in RAM, by
    // a guest store, a DMA or the host, makes the entry stale, and the next
    // fetch decodes it again.
    IopDecodedInstruction* decoded_ = nullptr;
};

} // namespace plexo::iop::detail
