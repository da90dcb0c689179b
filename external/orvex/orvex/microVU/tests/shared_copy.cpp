// A private copy of qnvu and the recompiler in a shared library of its own,
// as the replay engine carries one: its hidden symbols and -Bsymbolic keep
// every call inside it to its own engine state, and its thread_local accesses
// stay calls to __tls_get_addr (an executable's are rewritten to FS loads).

#include "vu_differential.h"

using namespace vuasm;

extern "C" __attribute__((visibility("default"))) bool sharedCopyRun(std::uint32_t* vi,
                                                                     std::uint32_t count) {
    std::string error;
    if (!qnvuInit(vudiff::engines(true, true), &error))
        return false;
    // Two blocks, a branch between them and a jump through a register:
    // the entry search, the jump search and the cleanup all run.
    vudiff::Setup s;
    s.pairs = {{iaddiu(1, 1, 5), nop()},        {b(2), nop()},
               {iaddiu(2, 2, 7), nop()},        {nopLower(), nop()},
               {iaddiu(3, 0, 8), nop()},        {jr(3), nop()},
               {iaddiu(4, 4, 9), nop()},        {iaddiu(6, 6, 1), nop()},
               {iaddiu(5, 5, 1), nop() | eBit}, {nopLower(), nop()}};
    vudiff::prepare(s);
    qnvuExecVu1(0, 100000);
    for (int round = 0; round < 8 && qnvuVu1RunState(); ++round)
        qnvuFinishVu1(100000);
    if (qnvuVu1RunState())
        return false;
    for (std::uint32_t i = 0; i < count && i < 16; ++i)
        vi[i] = qnvu::vu1Block.VI[i].u;
    return true;
}
