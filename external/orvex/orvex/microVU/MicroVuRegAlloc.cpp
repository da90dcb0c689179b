// The register allocator of the block compiler and the masked vector moves
// it stores and loads with.

#include "MicroVuInternal.h"

#include "orvex/common/Assertions.h"
#include "orvex/emitter/Simd.h"
#include "platform/log.h"

using namespace x86Emitter;

namespace mvu {

namespace {

// Offsets of the components x, y, z, w by mask bit 3, 2, 1, 0.
int laneOfMask(std::uint32_t single) {
    switch (single) {
    case 8:
        return 0;
    case 4:
        return 1;
    case 2:
        return 2;
    default:
        return 3;
    }
}

bool isSingle(std::uint32_t mask) {
    return mask == 8 || mask == 4 || mask == 2 || mask == 1;
}

// Lane 0 exchanged with lane 1, 2 or 3.
std::uint8_t swapToLane0(std::uint32_t single) {
    // PSHUFD takes two bits per lane, lane 0 lowest. 0xE1 is 11 10 00 01, so lanes 0 and 1 trade
    // places and lanes 2 and 3 stay.
    switch (single) {
    case 4:
        return 0xE1;
    case 2:
        return 0xC6;
    default:
        return 0x27;
    }
}

// BLENDPS immediate: bit n selects lane n; mask bit 3 is lane 0.
std::uint8_t laneBits(std::uint32_t mask) {
    // Reverses the four bits, since the mask counts x from the top: 12 (x and y) becomes 3 (lanes
    // 0 and 1).
    return static_cast<std::uint8_t>(((mask >> 3) & 1) | ((mask >> 1) & 2) | ((mask << 1) & 4) |
                                     ((mask << 3) & 8));
}

const std::uint8_t* at(const void* address, int offset) {
    return static_cast<const std::uint8_t*>(address) + offset;
}

// rax, rcx, rdx and r8-r11, the registers an ms_abi call may destroy; rsi and rdi are preserved
// there.
constexpr bool kCallerSavedGeneral[16] = {true, true, true, false, false, false, false, false,
                                          true, true, true, true,  false, false, false, false};

VuRegAllocator allocators[2];

} // namespace

// A single component lands in lane 0 whichever one it is, with the other lanes zeroed. Any other
// mask loads the whole vector, so the address must be 16-byte aligned.
void loadMasked(RegOperand r, const void* address, std::uint32_t mask) {
    if (isSingle(mask)) {
        MoveSSLoad(r, Mem(4, at(address, 4 * laneOfMask(mask))));
        return;
    }
    MoveVector(movAlignedPs, r, Mem(16, address));
}

// The counterpart of loadMasked: a single component is taken from lane 0, several are taken from
// their own lanes.
void storeMasked(RegOperand r, const void* address, std::uint32_t mask) {
    mask &= 15;
    if (mask == 0)
        return;
    if (mask == 15) {
        MoveVector(movAlignedPs, Mem(16, address), r);
        return;
    }
    if (isSingle(mask)) {
        MoveSSStore(Mem(4, at(address, 4 * laneOfMask(mask))), r);
        return;
    }
    for (int lane = 0; lane < 4; ++lane) {
        if (!(mask & (8u >> lane)))
            continue;
        if (lane == 0)
            MoveSSStore(Mem(4, address), r);
        else
            SimdImm(ops::EXTRACTPS, r, r, Mem(4, at(address, 4 * lane)),
                    static_cast<std::uint8_t>(lane));
    }
}

// `srcLane0` says that a single component sits in lane 0 of the source, as loadMasked leaves it.
// Without it each component is expected in its own lane.
void blendMasked(RegOperand dest, RegOperand src, std::uint32_t mask, bool srcLane0) {
    mask &= 15;
    if (sameReg(dest, src) || mask == 0)
        return;
    if (mask == 8) {
        MoveSS(dest, dest, src);
    } else if (mask == 15) {
        MoveVector(movAlignedPs, dest, src);
    } else if (srcLane0 && isSingle(mask)) {
        // The INSERTPS immediate holds the target lane in bits 4-5 and source lane 0 above them,
        // so mask 2 (z) gives 0x20.
        SimdImm(ops::INSERTPS, dest, dest, src, static_cast<std::uint8_t>(laneOfMask(mask) << 4));
    } else {
        SimdImm(ops::BLENDPS, dest, dest, src, laneBits(mask));
    }
}

VuRegAllocator& regAlloc(MicroVuState& mVU) {
    return allocators[mVU.index & 1];
}

// Forgets the slots without storing them, so dirty values have to be written back before a reset.
void VuRegAllocator::resetAllocator(std::uint32_t unit, VuRegisterBlock* block,
                                    std::uint32_t* viSaveWord) {
    unit_ = unit;
    block_ = block;
    viSave_ = viSaveWord;
    counter_ = 0;
    for (VectorSlot& v : vectors_)
        v = VectorSlot{};
    for (int i = 0; i < kGeneralSlots; ++i) {
        generals_[i] = GeneralSlot{};
        // Scratch (rax, rcx, rdx), the stack pointer and the status-flag
        // instances (r12-r15) are never handed out; rbx only while the
        // emitter does not keep its data base there.
        const bool reserved = i <= 2 || i == 4 || i >= 12 || (i == 3 && GetRbxBase() != nullptr);
        generals_[i].allocatable = !reserved;
    }
}

MemOperand VuRegAllocator::vfMem(int vf, int width) const {
    if (vf == kAcc)
        return Mem(width, &block_->ACC);
    if (vf == kI)
        return Mem(width, &block_->VI[vuI].u);
    return Mem(width, &block_->VF[vf & 31]);
}

MemOperand VuRegAllocator::viMem16(int vi) const {
    return Mem(2, &block_->VI[vi & 15].u);
}

// Prefers an empty slot, then the one with the lowest age that is not in use. The pick may still
// hold a dirty value, which the caller has to write back.
int VuRegAllocator::pickVectorSlot() const {
    for (int i = 0; i < kVectorSlots; ++i)
        if (!vectors_[i].needed && vectors_[i].vf == -1 && vectors_[i].dirtyMask == 0)
            return i;
    int best = -1;
    for (int i = 0; i < kVectorSlots; ++i)
        if (!vectors_[i].needed && (best < 0 || vectors_[i].age <= vectors_[best].age))
            best = i;
    if (best < 0) {
        assertionFailed(__FILE__, __LINE__, __func__, "microVU: every vector register is in use");
        best = kVectorSlots - 1;
    }
    return best;
}

int VuRegAllocator::pickGeneralSlot() const {
    for (int i = 0; i < kGeneralSlots; ++i)
        if (generals_[i].allocatable && !generals_[i].needed && generals_[i].vi == -1 &&
            !generals_[i].dirty)
            return i;
    int best = -1;
    for (int i = 0; i < kGeneralSlots; ++i)
        if (generals_[i].allocatable && !generals_[i].needed &&
            (best < 0 || generals_[i].age <= generals_[best].age))
            best = i;
    if (best < 0) {
        assertionFailed(__FILE__, __LINE__, __func__, "microVU: every general register is in use");
        // r11 is the highest register that is ever handed out.
        best = 11;
    }
    return best;
}

void VuRegAllocator::forget(int i) {
    vectors_[i] = VectorSlot{};
}

// Finds a slot holding the full register: either an unmodified copy or one with all four
// components written. A partly written slot lacks the rest, and its single component may sit in
// lane 0. A written VF0 never counts, since that register is constant.
int VuRegAllocator::findClean(int vf) const {
    for (int i = 0; i < kVectorSlots; ++i)
        if (vectors_[i].vf == vf &&
            (vectors_[i].dirtyMask == 0 || (vectors_[i].dirtyMask == 15 && vf != 0)))
            return i;
    return -1;
}

int VuRegAllocator::freeVectorSlots() const {
    int n = 0;
    for (const VectorSlot& v : vectors_)
        n += (!v.needed && v.vf == -1) ? 1 : 0;
    return n;
}

int VuRegAllocator::freeGeneralSlots() const {
    int n = 0;
    for (const GeneralSlot& g : generals_)
        n += (g.allocatable && !g.needed && g.vi == -1) ? 1 : 0;
    return n;
}

// A negative `loadReg` loads nothing and a negative `writeReg` means read only. The slot stays
// reserved until clearNeeded, which also settles a partial write. For a write of one component,
// the value is worked on in lane 0.
RegOperand VuRegAllocator::allocVf(int loadReg, int writeReg, std::uint32_t mask,
                                   bool copyOnWrite) {
    mask &= 15;
    if (writeReg >= 0 && mask == 0) {
        // A write of no component: a scratch copy that nothing keeps.
        const RegOperand t = allocTemp();
        const int i = loadReg >= 0 ? findClean(loadReg) : -1;
        if (i >= 0)
            MoveVector(movAlignedPs, t, xmm(i));
        else if (loadReg == kI)
            MoveSSLoad(t, vfMem(kI, 4));
        else if (loadReg >= 0)
            MoveVector(movAlignedPs, t, vfMem(loadReg));
        if (loadReg == kI)
            SimdImm(ops::PSHUFD, t, t, 0x00);
        return t;
    }
    counter_ += 1;
    if (loadReg >= 0) {
        const int i = findClean(loadReg);
        if (i >= 0) {
            if (writeReg >= 0 && copyOnWrite) {
                vectors_[i].needed = true; // keeps it out of the pick
                const int z = pickVectorSlot();
                vectors_[i].needed = false;
                // Saves what the picked slot held before it is overwritten.
                writeBackReg(xmm(z), true);
                if (isSingle(mask) && mask != 8)
                    SimdImm(ops::PSHUFD, xmm(z), xmm(i), swapToLane0(mask));
                else
                    MoveVector(movAlignedPs, xmm(z), xmm(i));
                vectors_[z] = {writeReg, mask, counter_, true, loadReg == 0};
                return xmm(z);
            }
            if (writeReg >= 0) {
                // The cached slot is about to be retagged, so a dirty value is stored first or it
                // would be lost. Only a full overwrite of the same register can skip this, as its
                // old value is dead.
                if (!(loadReg == writeReg && mask == 15)) {
                    writeBackReg(xmm(i), true);
                    if (isSingle(mask) && mask != 8)
                        SimdImm(ops::PSHUFD, xmm(i), xmm(i), swapToLane0(mask));
                }
                vectors_[i].vf = writeReg;
                vectors_[i].dirtyMask = mask;
                vectors_[i].fromVf0 = loadReg == 0;
            }
            vectors_[i].needed = true;
            vectors_[i].age = counter_;
            return xmm(i);
        }
    }
    const int z = pickVectorSlot();
    writeBackReg(xmm(z), true);
    // writeBackReg leaves a fully written slot tagged as a clean copy, and that tag must not
    // outlive the new contents.
    forget(z);
    const RegOperand r = xmm(z);
    auto loadI = [&](bool broadcast) {
        MoveSSLoad(r, vfMem(kI, 4));
        if (broadcast)
            SimdImm(ops::PSHUFD, r, r, 0x00);
    };
    if (writeReg < 0) {
        if (loadReg == kI)
            loadI(true);
        else if (loadReg >= 0)
            MoveVector(movAlignedPs, r, vfMem(loadReg));
        // Tagged as clean, so later reads of this register find it through findClean.
        vectors_[z].vf = loadReg;
        vectors_[z].dirtyMask = 0;
    } else {
        if (loadReg == 0) {
            // Only w of VF0 is nonzero, so a mask without w needs no memory access.
            if (mask & 1)
                loadMasked(r, &block_->VF[0], mask);
            else
                Simd(ops::XORPS, r, r);
        } else if (loadReg == kI) {
            loadI(!isSingle(mask));
        } else if (loadReg == kAcc) {
            loadMasked(r, &block_->ACC, mask);
        } else if (loadReg > 0) {
            loadMasked(r, &block_->VF[loadReg & 31], mask);
        }
        vectors_[z].vf = writeReg;
        vectors_[z].dirtyMask = mask;
    }
    vectors_[z].fromVf0 = loadReg == 0;
    vectors_[z].needed = true;
    vectors_[z].age = counter_;
    return r;
}

RegOperand VuRegAllocator::allocTemp() {
    counter_ += 1;
    const int z = pickVectorSlot();
    writeBackReg(xmm(z), true);
    // Without a register number and with nothing dirty, the slot is never stored, and clearNeeded
    // simply makes it free again.
    vectors_[z] = {-1, 0, counter_, true, false};
    return xmm(z);
}

void VuRegAllocator::dropSlot(RegOperand r) {
    if (r.id >= 0 && r.id < kVectorSlots)
        forget(r.id);
}

// Discards the cached copies even when they are dirty.
void VuRegAllocator::dropVf(int vf) {
    for (int i = 0; i < kVectorSlots; ++i)
        if (vectors_[i].vf == vf)
            forget(i);
}

void VuRegAllocator::writeBackReg(RegOperand r, bool invalidateCopies) {
    const int i = r.id;
    if (i < 0 || i >= kVectorSlots)
        return;
    VectorSlot& s = vectors_[i];
    // Temporaries and VF0 are never stored. A written one is dropped, while a clean copy of VF0
    // stays usable.
    if (s.vf <= 0) {
        if (s.dirtyMask != 0)
            forget(i);
        return;
    }
    if (s.dirtyMask == 0)
        return;
    if (s.vf == kI)
        MoveSSStore(vfMem(kI, 4), r);
    else if (s.vf == kAcc)
        storeMasked(r, &block_->ACC, s.dirtyMask);
    else
        storeMasked(r, &block_->VF[s.vf & 31], s.dirtyMask);
    // Other slots with this register now hold an outdated value. Those still in use are left
    // alone, because emitted code goes on reading them.
    if (invalidateCopies) {
        for (int j = 0; j < kVectorSlots; ++j) {
            if (j == i || vectors_[j].needed || vectors_[j].vf != s.vf)
                continue;
            if (vectors_[j].dirtyMask != 0 && vectors_[j].dirtyMask != 15)
                logDevError("microVU Error: writeBackReg() [%d]", s.vf);
            forget(j);
        }
    }
    // A fully written slot now equals memory and stays as a clean copy. A partial one lacks the
    // other components and cannot serve later reads.
    if (s.dirtyMask == 15) {
        s.dirtyMask = 0;
        s.needed = false;
        s.age = counter_;
    } else {
        forget(i);
    }
}

// Ends the use of a register. A partial write is merged into another cached copy of the same
// register or, if there is none, stored at once; a full write stays cached and dirty until
// something evicts it.
void VuRegAllocator::clearNeeded(RegOperand r) {
    const int i = r.id;
    if (i < 0 || i >= kVectorSlots)
        return;
    VectorSlot& s = vectors_[i];
    s.needed = false;
    // A register that was only read stays cached and merely becomes available for eviction.
    if (s.dirtyMask == 0)
        return;
    if (s.vf <= 0) {
        forget(i);
        return;
    }
    const bool mergeWanted = s.dirtyMask < 15;
    bool merged = false;
    for (int j = 0; j < kVectorSlots; ++j) {
        if (j == i || vectors_[j].vf != s.vf)
            continue;
        if (vectors_[j].dirtyMask > 0 && vectors_[j].dirtyMask < 15)
            logDevError("microVU Error: clearNeeded() [%d]", s.vf);
        // A y write (mask 4) in lane 0 is inserted into lane 1 of the copy, which then holds the
        // newest value of all four components and is marked 15. Further copies, or all of them
        // after a full write, are outdated and dropped.
        if (mergeWanted && !merged) {
            blendMasked(xmm(j), r, s.dirtyMask, true);
            vectors_[j].dirtyMask = 15;
            vectors_[j].age = counter_;
            merged = true;
        } else {
            forget(j);
        }
    }
    if (merged)
        forget(i);
    else if (mergeWanted)
        writeBackReg(r, true);
}

void VuRegAllocator::storeGeneral(int i) {
    GeneralSlot& g = generals_[i];
    // Only the low 16 bits go to memory, and VI0 is never written.
    if (g.dirty && g.vi > 0 && g.vi < 16)
        Mov(viMem16(g.vi), gpr(2, i));
    g.dirty = false;
}

void VuRegAllocator::forgetGeneral(int i) {
    // Whether a register may be handed out is fixed at reset and has to survive the clearing.
    const bool allocatable = generals_[i].allocatable;
    generals_[i] = GeneralSlot{};
    generals_[i].allocatable = allocatable;
}

// Stores everything dirty. Without `clearState`, whole registers stay cached as clean copies.
void VuRegAllocator::writeBackAll(bool clearState) {
    for (int i = 0; i < kVectorSlots; ++i) {
        writeBackReg(xmm(i), true);
        if (clearState)
            forget(i);
    }
    for (int i = 0; i < kGeneralSlots; ++i) {
        storeGeneral(i);
        if (clearState)
            forgetGeneral(i);
    }
}

void VuRegAllocator::spillCallerSaved(bool clearState) {
    // xmm0-xmm5 are the vector registers an ms_abi call does not preserve.
    for (int i = 0; i <= 5; ++i) {
        // Read first, because writeBackReg can clear the flag.
        const bool needed = vectors_[i].needed;
        writeBackReg(xmm(i), true);
        if (clearState || !needed)
            forget(i);
    }
    for (int i = 0; i < kGeneralSlots; ++i) {
        if (!kCallerSavedGeneral[i] || !generals_[i].allocatable)
            continue;
        const bool needed = generals_[i].needed;
        storeGeneral(i);
        if (clearState || !needed)
            forgetGeneral(i);
    }
}

// Forgets the cached copy without storing it, for a register about to be overwritten. It can stop
// at the first hit because allocVi keeps at most one slot per register.
void VuRegAllocator::dropViCopy(int vi, bool backup) {
    for (int i = 0; i < kGeneralSlots; ++i) {
        GeneralSlot& g = generals_[i];
        if (g.vi != vi)
            continue;
        if (backup && viSave_ != nullptr)
            Mov(Mem(4, viSave_), gpr(4, i));
        // A register still in use keeps its reservation, so it cannot be handed out again while
        // emitted code relies on it.
        const bool needed = g.needed;
        const std::uint32_t age = g.age;
        forgetGeneral(i);
        generals_[i].needed = needed;
        generals_[i].age = needed ? age : 0;
        return;
    }
}

// Same convention as allocVf for negative numbers. `backup` saves the old value of `writeVi` to
// the save word before it is overwritten, and `clearHigh` asks for zero upper bits when a value is
// read or copied.
RegOperand VuRegAllocator::allocVi(int loadVi, int writeVi, bool backup, bool clearHigh) {
    counter_ += 1;
    // VI0 stays zero, so a write to it gets a zeroed register without a number, whose result is
    // never stored.
    if (writeVi == 0) {
        const int k = pickGeneralSlot();
        storeGeneral(k);
        forgetGeneral(k);
        MovImm(gpr(4, k), 0);
        generals_[k].needed = true;
        generals_[k].highCleared = true;
        generals_[k].age = counter_;
        return gpr(4, k);
    }
    bool pendingBackup = backup;
    auto saveOld = [&](int reg) {
        // Uses the given register as scratch, so it has to run before that register receives its
        // real value.
        Movzx(gpr(4, reg), viMem16(writeVi));
        Mov(Mem(4, viSave_), gpr(4, reg));
        pendingBackup = false;
    };
    if (loadVi >= 0) {
        for (int i = 0; i < kGeneralSlots; ++i) {
            GeneralSlot& g = generals_[i];
            if (g.vi != loadVi || !g.allocatable)
                continue;
            g.age = counter_;
            int result = i;
            if (writeVi >= 0) {
                if (writeVi == loadVi) {
                    g.highCleared = false;
                } else {
                    // Keeps the source out of the pick below.
                    g.needed = true;
                    if (pendingBackup) {
                        // A cached copy may be newer than memory, so it is preferred; saveOld
                        // reads memory only when no slot holds the register.
                        for (int j = 0; j < kGeneralSlots; ++j)
                            if (generals_[j].vi == writeVi) {
                                Mov(Mem(4, viSave_), gpr(4, j));
                                pendingBackup = false;
                            }
                    }
                    dropViCopy(writeVi, false);
                    const int k = pickGeneralSlot();
                    storeGeneral(k);
                    forgetGeneral(k);
                    if (pendingBackup)
                        saveOld(k);
                    if (clearHigh)
                        Movzx(gpr(4, k), gpr(2, i));
                    else
                        Mov(gpr(4, k), gpr(4, i));
                    generals_[k].highCleared = clearHigh;
                    g.needed = false;
                    result = k;
                }
                generals_[result].vi = writeVi;
                generals_[result].dirty = true;
                generals_[result].age = counter_;
            } else if (clearHigh && !g.highCleared) {
                Movzx(gpr(4, i), gpr(2, i));
                g.highCleared = true;
            }
            generals_[result].needed = true;
            // Still pending when source and target are the same: the register holds the old value
            // until the caller's own instructions change it.
            if (pendingBackup && viSave_ != nullptr)
                Mov(Mem(4, viSave_), gpr(4, result));
            return gpr(4, result);
        }
    }
    if (writeVi >= 0) {
        if (pendingBackup) {
            for (int j = 0; j < kGeneralSlots; ++j)
                if (generals_[j].vi == writeVi) {
                    Mov(Mem(4, viSave_), gpr(4, j));
                    pendingBackup = false;
                }
        }
        dropViCopy(writeVi, false);
    }
    const int k = pickGeneralSlot();
    storeGeneral(k);
    forgetGeneral(k);
    const RegOperand r = gpr(4, k);
    // Has to precede the load below, because it overwrites the same register.
    if (pendingBackup && loadVi >= 0 && writeVi > 0 && loadVi != writeVi)
        saveOld(k);
    bool loaded = false;
    if (loadVi == 0) {
        MovImm(r, 0);
        loaded = true;
    } else if (loadVi > 0) {
        Movzx(r, viMem16(loadVi));
        loaded = true;
    }
    generals_[k].vi = loadVi;
    generals_[k].highCleared = true;
    if (writeVi >= 0) {
        generals_[k].vi = writeVi;
        generals_[k].dirty = true;
        // The caller's arithmetic may carry into the upper half, so it no longer counts as zero.
        generals_[k].highCleared = false;
        if (pendingBackup && writeVi > 0) {
            // Loaded here means loadVi = writeVi: the register holds the
            // old value.
            if (!loaded)
                saveOld(k);
            else
                Mov(Mem(4, viSave_), r);
            pendingBackup = false;
        }
    }
    generals_[k].age = counter_;
    generals_[k].needed = true;
    return r;
}

// The value stays cached, and a dirty one is stored only at a later write-back or eviction.
void VuRegAllocator::releaseVi(RegOperand r) {
    if (r.id >= 0 && r.id < kGeneralSlots)
        generals_[r.id].needed = false;
}

void VuRegAllocator::writeBackVi(RegOperand r, bool clearDirty) {
    if (r.id < 0 || r.id >= kGeneralSlots)
        return;
    GeneralSlot& g = generals_[r.id];
    if (g.dirty && g.vi > 0 && g.vi < 16) {
        // With `clearDirty` off the slot stays dirty and is stored again later.
        Mov(viMem16(g.vi), gpr(2, r.id));
        if (clearDirty)
            g.dirty = false;
    }
}

void VuRegAllocator::loadViInto(RegOperand dest, int vi, bool signExtend) {
    if ((vi & 15) == 0) {
        MovImm(dest.r32(), 0);
        return;
    }
    // Goes through the allocator because a cached value may be newer than memory. With sign
    // extension 0xFFFF arrives as -1, without it as 65535.
    const RegOperand r = allocVi(vi & 15);
    if (signExtend)
        Movsx(dest.r32(), gpr(2, r.id));
    else
        Movzx(dest.r32(), gpr(2, r.id));
    releaseVi(r);
}

} // namespace mvu
