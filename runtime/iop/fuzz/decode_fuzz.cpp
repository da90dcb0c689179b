// Arbitrary R3000A code through the decode cache and through single steps:
// one machine steps, the other runs the same code in chunks of the input's
// choosing, and after every chunk both register sets and, at the end, both
// memories must be the same. The machines live across inputs, so their
// decode caches also meet words that changed under them.

#include "iop_interpreter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using plexo::iop::IopMemory;
using plexo::iop::iopRamBytes;
using plexo::iop::detail::IopCpuState;
using plexo::iop::detail::IopInterpreter;

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Machine {
    IopMemory memory;
    IopInterpreter cpu{memory};
};

constexpr uint32_t codeBase = 0x10000;
constexpr size_t headerBytes = 8;
constexpr uint32_t instructionLimit = 4000;

bool sameState(const IopCpuState& a, const IopCpuState& b) {
    return std::memcmp(a.gpr, b.gpr, sizeof a.gpr) == 0 && a.hi == b.hi && a.lo == b.lo &&
           a.pc == b.pc && std::memcmp(a.cop0, b.cop0, sizeof a.cop0) == 0 &&
           a.loadPending == b.loadPending && a.loadRegister == b.loadRegister &&
           a.loadValue == b.loadValue && a.inDelaySlot == b.inDelaySlot &&
           a.branchTarget == b.branchTarget && a.exceptionRaised == b.exceptionRaised;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Machine* const stepped = new Machine;
    static Machine* const ran = new Machine;
    if (size < headerBytes + 4)
        return 0;
    const size_t codeBytes = std::min<size_t>((size - headerBytes) & ~size_t{3}, 0x4000);
    IopCpuState a;
    a.pc = codeBase;
    // Base registers point into the code and the RAM around it, so that
    // loads and stores mostly land in RAM and some land in the code.
    for (int i = 1; i < 32; ++i)
        a.gpr[i] = codeBase + static_cast<uint32_t>(i) * 0x200 + data[i % headerBytes];
    a.cop0[12] = data[0] & 1 ? 0x00400000u : 0; // BEV: exceptions leave RAM
    for (Machine* m : {stepped, ran}) {
        m->memory.reset();
        check(m->memory.writeBlock(codeBase, data + headerBytes, codeBytes));
    }
    IopCpuState b = a;
    uint32_t total = 0, turn = 0;
    while (total < instructionLimit) {
        const uint32_t chunk = 1u + data[1 + turn++ % (headerBytes - 1)] % 64u;
        uint32_t n = ran->cpu.run(b, chunk);
        check(n <= chunk);
        if (n == 0) {
            ran->cpu.step(b);
            n = 1;
        }
        for (uint32_t i = 0; i < n; ++i)
            stepped->cpu.step(a);
        total += n;
        check(sameState(a, b));
        if ((a.pc & 0x1FFFFFFF) >= iopRamBytes)
            break;
    }
    check(std::memcmp(stepped->memory.ram(), ran->memory.ram(), iopRamBytes) == 0);
    check(stepped->memory.ramWriteCount() == ran->memory.ramWriteCount());
    return 0;
}
