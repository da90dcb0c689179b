// The engines of the two VU recompilers: set-up, options and queries, and
// the CPU-side start, clear and shutdown of each unit.

#include "MicroVuInternal.h"

#include <cstring>

using namespace x86Emitter;
using mvu::freeAllPrograms;
using mvu::pairHook;
using mvu::resetEngine;
using mvu::stateOf;

// Holds the state of both VU engines and lets the CPU side set them up, start them and clear them.
// initMicroVu must come before a clear, which relies on its sizes and tables. A start takes its
// address from TPC, enters the generated code through the start dispatcher and turns a request
// left in runFlags into an interrupt. The recMicroVU methods pass on to templates on the unit
// number.
MicroVuState microVU0;
MicroVuState microVU1;
recMicroVU0 CpuMicroVU0;
recMicroVU1 CpuMicroVU1;

namespace mvu {

bool optionIBitHack = false;
bool optionStatusFlagHack = true;
std::uint64_t blockCounts[2];

} // namespace mvu

using mvu::blockCounts;
using mvu::optionIBitHack;
using mvu::optionStatusFlagHack;

void initMicroVu(std::uint32_t vu) {
    MicroVuState& mVU = stateOf(static_cast<int>(vu));
    freeAllPrograms(mVU);
    mVU.index = vu;
    mVU.dataSize = vu == 0 ? 0x1000 : 0x4000;
    mVU.microSize = mVU.dataSize;
    // Counted in 32-bit words, two to a pair: VU0 has 0x1000 / 4 = 1024 words and the mask 0x3FF,
    // which wraps an index because the size is a power of two.
    mVU.progSize = mVU.microSize / 4;
    mVU.progMask = mVU.progSize - 1;
    if (mVU.infos == nullptr)
        mVU.infos = new MicroInstrInfo[2048];
    if (mVU.quick == nullptr)
        mVU.quick = new MicroQuickRef[2048]{};
    mVU.regs = vu == 0 ? qnvu::threadVu0Block : &qnvu::vu1Block;
    mVU.areaStart = QnvuSysMemory::GetCodePtr(vu == 0 ? 0x7000000 : 0xB000000);
    mVU.codeLimit = QnvuSysMemory::GetCodePtr(vu == 0 ? 0xB000000 : 0xF000000) - 0x300000;
}

void setMicroVuCodeLimit(std::uint32_t vu, std::uint8_t* limit) {
    stateOf(static_cast<int>(vu)).codeLimit = limit;
}

void setMicroVuClampModes(int vu0Mode, int vu1Mode) {
    mvu::setClampModes(vu0Mode, vu1Mode, optionIBitHack);
}

void setMicroVuOptions(bool iBitHack, bool statusFlagHack) {
    optionIBitHack = iBitHack;
    optionStatusFlagHack = statusFlagHack;
    microVU0.statusFlagHack = microVU1.statusFlagHack = statusFlagHack;
}

MicroVuState& microVuState(std::uint32_t vu) {
    return stateOf(static_cast<int>(vu));
}

std::uint64_t microVuBlockCount(std::uint32_t vu) {
    return blockCounts[vu & 1];
}

void setMicroVuPairHookForTest(MicroVuPairHook hook) {
    pairHook = hook;
}

MicroBlock* microVuFindBlock(std::uint32_t vu, std::uint32_t address,
                             const MicroPipelineState& state) {
    MicroVuState& mVU = stateOf(static_cast<int>(vu));
    if (mVU.current == nullptr)
        return nullptr;
    MicroBlockManager* m = mVU.current->managers[(address / 8) & 2047];
    if (m == nullptr)
        return nullptr;
    // Blocks at one address differ in the pipeline state they start from; the match is on its raw
    // bytes, any padding included.
    for (auto& entry : m->all)
        if (std::memcmp(&entry.first->startState, &state, sizeof state) == 0)
            return entry.first;
    return nullptr;
}

namespace {

using StartFn = void(__attribute__((ms_abi)) *)(std::uint32_t address, std::uint32_t budget);

template <int VU> void executeRec(std::uint32_t cycles) {
    MicroVuState& mVU = stateOf(VU);
    VuRegisterBlock& ctl = *qnvu::threadVu0Block;
    if constexpr (VU == 0) {
        mVU.regs = qnvu::threadVu0Block;
        mVU.regs->runFlags &= ~2u;
    }
    // VU0's block holds the run bits of both units, so VU1 is tested there too and not in its own
    // block.
    if (!(ctl.VI[vuVpuStat].u & (VU == 0 ? 0x1u : 0x100u)))
        return;
    VuRegisterBlock& b = *mVU.regs;
    // TPC counts pairs but the dispatcher takes bytes: 0x10 goes in as 0x80. The generated code
    // leaves a byte address, hence the division afterwards.
    reinterpret_cast<StartFn>(mVU.startDispatcher)(b.VI[vuTpc].u * 8, cycles);
    b.VI[vuTpc].u /= 8;
    if (b.runFlags & 4) {
        // Dropped before the interrupt is raised, so that one request raises one interrupt.
        b.runFlags &= ~4u;
        qnvuRaiseInterrupt(VU == 0 ? 6 : 7);
    }
}

// The range passed to clear() is ignored: the whole quick table is emptied, one entry per pair,
// and compiled programs stay allocated. While `cleared` stays set, further calls return at once.
template <int VU> void clearRec() {
    MicroVuState& mVU = stateOf(VU);
    if (mVU.cleared)
        return;
    mVU.cleared = 1;
    std::memset(&mVU.savedState, 0, sizeof mVU.savedState);
    for (std::uint32_t i = 0; i < mVU.progSize / 2; ++i)
        mVU.quick[i] = {nullptr, nullptr};
}

template <int VU> void shutdownRec() {
    MicroVuState& mVU = stateOf(VU);
    freeAllPrograms(mVU);
    delete[] mVU.lists;
    // The destructor comes here again after an explicit shutdown(); delete[] on null then does
    // nothing.
    mVU.lists = nullptr;
}

} // namespace

recMicroVU0::~recMicroVU0() {
    shutdownRec<0>();
}
void recMicroVU0::shutdown() {
    shutdownRec<0>();
}
void recMicroVU0::reset() {
    microVU0.regs = qnvu::threadVu0Block;
    resetEngine(microVU0);
}
void recMicroVU0::setStartPC(std::uint32_t startPC) {
    qnvu::threadVu0Block->entryAddress = startPC;
}
void recMicroVU0::execute(std::uint32_t cycles) {
    executeRec<0>(cycles);
}
void recMicroVU0::clear(std::uint32_t, std::uint32_t) {
    clearRec<0>();
}

recMicroVU1::~recMicroVU1() {
    shutdownRec<1>();
}
void recMicroVU1::shutdown() {
    shutdownRec<1>();
}
void recMicroVU1::reset() {
    resetEngine(microVU1);
}
void recMicroVU1::setStartPC(std::uint32_t startPC) {
    qnvu::vu1Block.entryAddress = startPC;
}
void recMicroVU1::execute(std::uint32_t cycles) {
    executeRec<1>(cycles);
}
void recMicroVU1::clear(std::uint32_t, std::uint32_t) {
    clearRec<1>();
}
