// The flag instructions: the clipping flag (FCAND, FCEQ, FCOR, FCGET,
// FCSET), the MAC flag (FMAND, FMEQ, FMOR) and the status flag (FSAND,
// FSEQ, FSOR, FSSET), each on the flag instance the block compiler chose
// for its pair.

#include "MicroVuInternal.h"

#include "platform/log.h"

using namespace x86Emitter;
using namespace mvu;

namespace {

// Compiles the instructions that read or set the VU flags, with each handler called once per pass.
// Pass 0 records what the pair reads and writes and, for MAC and status reads, marks the earlier
// pairs that must produce the flag. Pass 1 emits the host code: it loads the chosen flag instance,
// tests or combines it in EAX and stores the result in a VI register. Pass 3 only notes in the
// pipeline state that a flag is read. Status instances have a wider internal layout, so status
// code converts between it and the 12-bit architectural form.
std::uint32_t imm24Of(std::uint32_t w) {
    return w & 0xFFFFFF;
}
std::uint32_t imm12Of(std::uint32_t w) {
    // Bit 21 of the instruction becomes bit 11 of the immediate, above the low 11 bits.
    return ((w >> 10) & 0x800) | (w & 0x7FF);
}

// The sticky or all bits of an architectural status value in the internal
// form of the instances.
std::uint32_t internalStatus(std::uint32_t a, bool stickyOnly) {
    // Bits 0, 1, 6 and 7 each fill a group of four, since an instance keeps four bits for each of
    // them; the others just move up by 14. So 0x041 becomes 0x0F0F and 0x100 becomes 0x400000.
    std::uint32_t r = 0;
    if (!stickyOnly) {
        r |= (a & 0x01) ? 0x0F00u : 0;
        r |= (a & 0x02) ? 0xF000u : 0;
        r |= (a & 0x3C) << 14;
    }
    r |= (a & 0x40) ? 0x000Fu : 0;
    r |= (a & 0x80) ? 0x00F0u : 0;
    r |= (a & 0xF00) << 14;
    return r;
}

std::uint32_t* statusWord(MicroVuState& mVU, std::uint32_t instance) {
    return &mVU.regs->statusInstances[instance & 3];
}

void note(MicroVuState& mVU, int strictBit, const char* text) {
    // Only the first four pairs can read a flag from before the block. iPc counts words, so iPc 6
    // is logged as byte address 0x18.
    if (mVU.ctx.pairs < 4 && !(mVU.ctx.startState.strictFlags & strictBit))
        logDevColored(2, text, static_cast<int>(mVU.index), (mVU.ctx.iPc / 2) * 8);
}

// The earlier pairs of the block whose status updates a flag read will see
// also give MAC (FM forms) and the non-sticky status bits.
void markFlagWriters(MicroVuState& mVU, bool mac) {
    // Walks back from the reading pair, with j as the distance in cycles, stalls included. A
    // writer counts from j = 3: without stalls that is the fourth pair back, with a stall of 2 on
    // the reader the second. After four marks the walk ends at the next pair whose upper half
    // writes a register.
    MicroInstrInfo* const self = mVU.info;
    std::uint32_t j = 0, marks = 0;
    std::uint32_t pc = mVU.ctx.iPc & ~1u;
    MicroInstrInfo* left = self;
    for (std::uint32_t step = 0; step < mVU.ctx.pairs; ++step) {
        j += left->stall;
        pc = (pc - 2) & mVU.progMask;
        MicroInstrInfo& p = pairInfo(mVU, pc);
        if (marks >= 4 && p.upperWrite.reg != 0)
            break;
        if (p.statusFlag.update && j >= 3) {
            if (mac)
                p.macFlag.update = true;
            p.statusFlag.updateNonSticky = true;
            marks += 1;
        }
        j += 1;
        left = &p;
    }
    mVU.info = self;
}

// EAX = the architectural status of the instance in EDX.
void architecturalFromInstance() {
    MovImm(eax, 0);
    const std::uint32_t groups[4][2] = {
        {0x0F00, 0x01}, {0xF000, 0x02}, {0x000F, 0x40}, {0x00F0, 0x80}};
    // A group counts as set when one of its four bits is. EDX is used up here: 0x0040000F gives
    // 0x40 from its low group and 0x100 from the shift, 0x140 in all.
    for (const auto& g : groups) {
        Test(edx, static_cast<std::int32_t>(g[0]));
        JumpPatch skip = JumpPatch::Create(1, condE);
        OR(eax, static_cast<std::int32_t>(g[1]));
        skip.SetTarget(1);
    }
    AND(edx, static_cast<std::int32_t>(0xFFFF0000u));
    SHR(edx, 14);
    OR(eax, edx);
}

// ---- clipping flag ---------------------------------------------------------------------

enum ClipRead { clipAnd, clipEq, clipOr, clipGet };

void clipRead(MicroVuState& mVU, int pass, ClipRead kind) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t dest = kind == clipGet ? itOf(w) : 1;
    if (pass == 0) {
        note(mVU, 4, "microVU%d: pState's cFlag Info was expected to be set [%04x]");
        mVU.info->lowerFirst = true;
        mVU.info->readsFlags = true;
        analyzeViWrite(mVU, dest, 1);
        return;
    }
    if (pass == 3) {
        // The same bit that note() looks for in a block's start state: 4 for clipping, 2 for MAC,
        // 1 for status.
        mVU.pipe.strictFlags |= 4;
        return;
    }
    if (pass != 1)
        return;
    const std::uint32_t read = mVU.info->clipFlag.readInstance;
    // An instance number above 3 stands for the clipping register itself.
    Mov(eax, wordMem(read > 3 ? &mVU.regs->VI[vuClip].u : &mVU.regs->clipInstances[read]));
    const auto imm = static_cast<std::int32_t>(imm24Of(w));
    switch (kind) {
    case clipAnd:
        // A nonzero 24-bit result carries into bit 24 (1 + 0xFFFFFF = 0x1000000) and gives 1; zero
        // does not, and gives 0.
        AND(eax, imm);
        ADD(eax, 0xFFFFFF);
        SHR(eax, 24);
        break;
    case clipEq:
        // Equal values leave 0, and 0 - 1 sets bit 31, which becomes the 1. A 24-bit difference
        // stays below bit 31 and gives 0.
        XOR(eax, imm);
        SUB(eax, 1);
        SHR(eax, 31);
        break;
    case clipOr:
        // Only 0xFFFFFF, all 24 bits set, carries into bit 24 when 1 is added.
        OR(eax, imm);
        ADD(eax, 1);
        SHR(eax, 24);
        break;
    case clipGet:
        AND(eax, 0xFFF);
        break;
    }
    storeVi(mVU, dest, eax);
}

// ---- MAC flag ---------------------------------------------------------------------------

enum MacRead { macAnd, macEq, macOr };

void macRead(MicroVuState& mVU, int pass, MacRead kind) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        mVU.info->readsFlags = true;
        analyzeViRead(mVU, isOf(w), 0);
        // VI[0] is constant, so the result would be lost: returning here spares earlier pairs from
        // being marked as flag writers.
        if (itOf(w) == 0) {
            mVU.info->lowerNop = true;
            return;
        }
        analyzeViWrite(mVU, itOf(w), 1);
        mVU.info->lowerFirst = true;
        markFlagWriters(mVU, true);
        note(mVU, 2, "microVU%d: pState's mFlag Info was expected to be set [%04x]");
        return;
    }
    if (pass == 3) {
        mVU.pipe.strictFlags |= 2;
        return;
    }
    if (pass != 1 || itOf(w) == 0)
        return;
    Movzx(edx, Mem(2, &mVU.regs->macInstances[mVU.info->macFlag.readInstance & 3]));
    // VI values are 16 bits: the compare is on the low 16 bits of VI[is],
    // zero-extended, whatever an IADD or ISUB carried above them.
    loadVi(mVU, eax, isOf(w));
    switch (kind) {
    case macAnd:
        AND(eax, edx);
        break;
    case macOr:
        OR(eax, edx);
        break;
    case macEq:
        XOR(eax, edx);
        SUB(eax, 1);
        SHR(eax, 31);
        break;
    }
    storeVi(mVU, itOf(w), eax);
}

// ---- status flag ----------------------------------------------------------------------

enum StatusRead { statusAnd, statusEq, statusOr };

void statusRead(MicroVuState& mVU, int pass, StatusRead kind) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t imm = imm12Of(w);
    if (pass == 0) {
        mVU.info->readsFlags = true;
        if (itOf(w) == 0) {
            mVU.info->lowerNop = true;
            return;
        }
        analyzeViWrite(mVU, itOf(w), 1);
        mVU.info->lowerFirst = true;
        markFlagWriters(mVU, false);
        note(mVU, 1, "microVU%d: pState's sFlag Info was expected to be set [%04x]");
        return;
    }
    if (pass == 3) {
        mVU.pipe.strictFlags |= 1;
        return;
    }
    if (pass != 1 || itOf(w) == 0)
        return;
    const char* name = kind == statusAnd ? "mVU_FSAND" : "mVU_FSEQ";
    // Logged while compiling, not each time the instruction runs.
    if (kind != statusOr) {
        if (imm & 0xC30)
            logDevColored(2, "%s: Checking I/D/IS/DS Flags", name);
        if (imm & 0x30C)
            logDevColored(2, "%s: Checking U/O/US/OS Flags", name);
    }
    Mov(edx, wordMem(statusWord(mVU, mVU.info->statusFlag.readInstance)));
    if (kind == statusEq) {
        // The compare is in the internal form, where the immediate has full groups, so partly set
        // groups are filled first. With immediate 0x041, an instance of 0x0101 becomes 0x0F0F, the
        // XOR gives 0 and the result is 1.
        Mov(eax, edx);
        for (std::uint32_t group : {0x0F00u, 0xF000u, 0x000Fu, 0x00F0u}) {
            Test(eax, static_cast<std::int32_t>(group));
            JumpPatch skip = JumpPatch::Create(1, condE);
            OR(eax, static_cast<std::int32_t>(group));
            skip.SetTarget(1);
        }
        XOR(eax, static_cast<std::int32_t>(internalStatus(imm, false)));
        SUB(eax, 1);
        SHR(eax, 31);
    } else {
        architecturalFromInstance();
        if (kind == statusAnd)
            AND(eax, static_cast<std::int32_t>(imm));
        else
            OR(eax, static_cast<std::int32_t>(imm));
    }
    storeVi(mVU, itOf(w), eax);
}

} // namespace

void mVU_FCAND(MicroVuState& mVU, int pass) {
    clipRead(mVU, pass, clipAnd);
}
void mVU_FCEQ(MicroVuState& mVU, int pass) {
    clipRead(mVU, pass, clipEq);
}
void mVU_FCOR(MicroVuState& mVU, int pass) {
    clipRead(mVU, pass, clipOr);
}
void mVU_FCGET(MicroVuState& mVU, int pass) {
    clipRead(mVU, pass, clipGet);
}

void mVU_FCSET(MicroVuState& mVU, int pass) {
    if (pass == 0) {
        mVU.info->clipFlag.update = true;
        return;
    }
    if (pass != 1)
        return;
    const std::uint32_t write = mVU.info->clipFlag.writeInstance;
    Mov(wordMem(write > 3 ? &mVU.regs->VI[vuClip].u : &mVU.regs->clipInstances[write]),
        static_cast<std::int32_t>(imm24Of(mVU.code)));
}

void mVU_FMAND(MicroVuState& mVU, int pass) {
    macRead(mVU, pass, macAnd);
}
void mVU_FMEQ(MicroVuState& mVU, int pass) {
    macRead(mVU, pass, macEq);
}
void mVU_FMOR(MicroVuState& mVU, int pass) {
    macRead(mVU, pass, macOr);
}

void mVU_FSAND(MicroVuState& mVU, int pass) {
    statusRead(mVU, pass, statusAnd);
}
void mVU_FSEQ(MicroVuState& mVU, int pass) {
    statusRead(mVU, pass, statusEq);
}
void mVU_FSOR(MicroVuState& mVU, int pass) {
    statusRead(mVU, pass, statusOr);
}

void mVU_FSSET(MicroVuState& mVU, int pass) {
    if (pass == 0) {
        mVU.info->lowerFsset = true;
        mVU.info->readsFlags = true;
        return;
    }
    if (pass != 1)
        return;
    const MicroInstrInfo& info = *mVU.info;
    const MicroFlagInstance& st = info.statusFlag;
    // Without a status update in this pair the write instance holds old contents, so the last
    // instance is copied in first to carry its non-sticky bits over.
    if (!st.update && !info.divFlagHere) {
        Mov(eax, wordMem(statusWord(mVU, st.lastInstance)));
        Mov(wordMem(statusWord(mVU, st.writeInstance)), eax);
    }
    Mov(eax, wordMem(statusWord(mVU, st.writeInstance)));
    // Keeps the non-sticky bits 8 to 19 and drops the sticky ones, which then come from the
    // immediate alone: 0x0C0 adds 0xFF, while 0x03F has no sticky bits and adds nothing.
    AND(eax, 0xFFF00);
    const std::uint32_t sticky = internalStatus(imm12Of(mVU.code), true);
    if (sticky != 0)
        OR(eax, static_cast<std::int32_t>(sticky));
    Mov(wordMem(statusWord(mVU, st.writeInstance)), eax);
}
