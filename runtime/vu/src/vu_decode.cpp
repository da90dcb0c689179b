// Decoding: the registers each upper and lower instruction reads and
// writes, and the decoded pairs of the micro memory.

#include "runtime/vu/vu_interpreter.h"

#include "vu_internal.h"

#include <cstring>

namespace veskar2 {

using namespace vu_detail;

namespace {

// Records that lanes of a VF register are read, merging repeats into one entry. If fs and ft are
// both VF3 with masks 0xE and 0x1, the result is a single read of VF3 with mask 0xF. An empty mask
// records nothing.
void addVfRead(VuRegisterUsage& u, unsigned reg, uint8_t mask) {
    if (mask == 0)
        return;
    for (int k = 0; k < u.vfReadCount; ++k)
        if (u.vfReads[k].reg == reg) {
            u.vfReads[k].mask |= mask;
            return;
        }
    if (u.vfReadCount < 2)
        u.vfReads[u.vfReadCount++] = {static_cast<uint8_t>(reg), mask};
}

// Bit n of the mask stands for VIn. VI0 is constant zero, so it never creates a dependency and is
// left out.
void addViRead(VuRegisterUsage& u, unsigned reg) {
    if (reg != 0)
        u.viReadMask |= static_cast<uint16_t>(1u << reg);
}

void addViWrite(VuRegisterUsage& u, unsigned reg) {
    if (reg != 0)
        u.viWriteMask |= static_cast<uint16_t>(1u << reg);
}

// Writes to VF0 or to no lane have no effect and are dropped, which lets vfWriteRegister == 0 mean
// "no VF write" for decodePair.
void setVfWrite(VuRegisterUsage& u, unsigned reg, uint8_t mask) {
    if (reg != 0 && mask != 0) {
        u.vfWriteRegister = static_cast<uint8_t>(reg);
        u.vfWriteMask = mask;
    }
}

} // namespace

// Classifies an upper word by the registers it touches. Class 1 and latency 4 are set first and
// stay for every outcome, including the forms without register operands and the invalid ones.
VuRegisterUsage VuInterpreter::analyzeUpper(uint32_t word) const {
    VuRegisterUsage u{};
    u.unitClass = 1;
    u.latency = 4;
    const unsigned opcode = word & 0x3F;
    const uint8_t dest = destOf(word);
    const unsigned fs = fsOf(word), ft = ftOf(word), fd = fdOf(word);
    const uint8_t bcMask = laneBit(word & 3);
    // Opcodes below 0x3C name their destination in fd. The last four, 0x3C to 0x3F, lead to the
    // wider special code, where the fd bits are part of the opcode.
    if (opcode < 0x3C) {
        if (opcode >= 0x30) {
            u.invalid = 1;
            return u;
        }
        addVfRead(u, fs, dest);
        if (opcode <= 0x1B)
            addVfRead(u, ft, bcMask);
        else if (opcode == 0x2E)
            addVfRead(u, ft, 0xE);
        else if (opcode >= 0x28)
            addVfRead(u, ft, dest);
        // These are the multiply-add and multiply-subtract forms, which take the accumulator as an
        // extra operand in the dest lanes.
        const bool readsAcc = (opcode >= 0x08 && opcode <= 0x0F) || opcode == 0x21 ||
                              opcode == 0x23 || opcode == 0x25 || opcode == 0x27 ||
                              opcode == 0x29 || opcode == 0x2D || opcode == 0x2E;
        if (readsAcc)
            u.accReadMask = dest;
        setVfWrite(u, fd, dest);
        return u;
    }
    const unsigned code = specialCode(word);
    // The forms whose result goes to the accumulator, so accWriteMask is set and no VF write is.
    if (code <= 0x0F || (code >= 0x18 && code <= 0x1C) || code == 0x1E ||
        (code >= 0x20 && code <= 0x2E && code != 0x2B)) {
        addVfRead(u, fs, dest);
        if (code <= 0x0F || (code >= 0x18 && code <= 0x1B))
            addVfRead(u, ft, bcMask);
        else if (code == 0x2E)
            addVfRead(u, ft, 0xE);
        else if (code >= 0x28)
            addVfRead(u, ft, dest);
        // Unlike opcode 0x2E above, code 0x2E is absent here: this half of the outer product
        // starts the accumulator afresh and does not read it.
        const bool readsAcc = (code >= 0x08 && code <= 0x0F) || code == 0x21 || code == 0x23 ||
                              code == 0x25 || code == 0x27 || code == 0x29 || code == 0x2D;
        if (readsAcc)
            u.accReadMask = dest;
        u.accWriteMask = dest;
        return u;
    }
    // Conversions and absolute value have one source, and ft is the destination here, not an
    // operand.
    if ((code >= 0x10 && code <= 0x17) || code == 0x1D) {
        addVfRead(u, fs, dest);
        setVfWrite(u, ft, dest);
        return u;
    }
    // The clip test compares xyz of fs with w of ft. Its result goes to the clip flags, so no
    // register write is recorded.
    if (code == 0x1F) {
        addVfRead(u, fs, 0xE);
        addVfRead(u, ft, 0x1);
        return u;
    }
    if (code == 0x2F || code == 0x30)
        return u;
    u.invalid = 1;
    return u;
}

// Classifies a lower word in up to three steps: the top seven bits, then for opcode 0x40 the low
// six bits, then the special code. VI0 and VF0 writes fall out in the helpers, so the cases need
// not test for them.
VuRegisterUsage VuInterpreter::analyzeLower(uint32_t word) const {
    VuRegisterUsage u{};
    // Both words count as doing nothing and keep an all-zero usage. Without this exit, word 0
    // would match case 0x00 and be classed as a load with latency 4.
    if (word == 0 || word == 0x8000033Cu)
        return u;
    const unsigned opcode = word >> 25;
    const uint8_t dest = destOf(word);
    const unsigned fs = fsOf(word), ft = ftOf(word), is = isOf(word), it = itOf(word);
    const uint8_t fsfMask = laneBit(fsfOf(word)), ftfMask = laneBit(ftfOf(word));
    auto set = [&](uint8_t unitClass, uint8_t latency) {
        u.unitClass = unitClass;
        u.latency = latency;
    };
    switch (opcode) {
    case 0x00:
        set(2, 4);
        addViRead(u, is);
        setVfWrite(u, ft, dest);
        return u;
    // Stores take their address register from it and their data from fs, the reverse of the load
    // above, where is holds the address.
    case 0x01:
        set(2, 1);
        addVfRead(u, fs, dest);
        addViRead(u, it);
        return u;
    case 0x04:
        set(2, 4);
        addViRead(u, is);
        addViWrite(u, it);
        return u;
    case 0x05:
        set(2, 1);
        addViRead(u, is);
        addViRead(u, it);
        return u;
    case 0x08:
    case 0x09:
        set(5, 1);
        addViRead(u, is);
        addViWrite(u, it);
        u.integerViWrite = 1;
        return u;
    // These clip flag tests have no destination field: the result goes to VI1 whatever the word
    // says.
    case 0x10:
    case 0x12:
    case 0x13:
        set(5, 1);
        addViWrite(u, 1);
        return u;
    // Setting flags names no register, but it takes the FMAC class and latency because flags land
    // with that timing.
    case 0x11:
    case 0x15:
        set(1, 4);
        return u;
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1C:
        set(5, 1);
        addViWrite(u, it);
        return u;
    case 0x18:
    case 0x1A:
    case 0x1B:
        set(5, 1);
        addViRead(u, is);
        addViWrite(u, it);
        return u;
    // Plain branches produce no result, hence latency 0. The linking forms below write the return
    // address to it and use 1.
    case 0x20:
        set(6, 0);
        return u;
    case 0x21:
        set(6, 1);
        addViWrite(u, it);
        return u;
    case 0x24:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F:
        set(6, 0);
        addViRead(u, is);
        return u;
    case 0x25:
        set(6, 1);
        addViRead(u, is);
        addViWrite(u, it);
        return u;
    case 0x28:
    case 0x29:
        set(6, 0);
        addViRead(u, is);
        addViRead(u, it);
        return u;
    case 0x40:
        break;
    default:
        u.invalid = 1;
        return u;
    }
    // Opcode 0x40 holds the register-to-register forms. Low six bits of 0x3C to 0x3F go on to the
    // special code; the integer forms finish here.
    const unsigned sub = word & 0x3F;
    switch (sub) {
    case 0x30:
    case 0x31:
    case 0x34:
    case 0x35:
        set(5, 1);
        addViRead(u, is);
        addViRead(u, it);
        addViWrite(u, idOf(word));
        u.integerViWrite = 1;
        return u;
    case 0x32:
        set(5, 1);
        addViRead(u, is);
        addViWrite(u, it);
        u.integerViWrite = 1;
        return u;
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
        break;
    default:
        u.invalid = 1;
        return u;
    }
    // Some of the instructions below exist on VU1 alone. For unit 0 their usage is still filled
    // in, but marked invalid.
    const bool vu1 = unit == 1;
    switch (specialCode(word)) {
    case 0x30:
        set(1, 4);
        addVfRead(u, fs, dest);
        setVfWrite(u, ft, dest);
        return u;
    // The lanes are rotated on the way, so each one written comes from a neighbour: writing x
    // reads y. All four are recorded as read rather than just dest.
    case 0x31:
        set(1, 4);
        addVfRead(u, fs, 0xF);
        setVfWrite(u, ft, dest);
        return u;
    case 0x34:
    case 0x36:
        set(2, 4);
        // Two results with different timing: the loaded VF register takes 4 cycles, while the
        // stepped address register is ready after 1.
        u.viLatency = 1;
        addViRead(u, is);
        setVfWrite(u, ft, dest);
        addViWrite(u, is);
        u.integerViWrite = 1;
        return u;
    case 0x35:
    case 0x37:
        set(2, 1);
        addVfRead(u, fs, dest);
        addViRead(u, it);
        // The address register is both read and written, since the store also steps it.
        addViWrite(u, it);
        u.integerViWrite = 1;
        return u;
    // The divider cases record no destination, as the result goes to Q. Latency is 7 for division
    // and square root, 13 for the reciprocal square root.
    case 0x38:
        set(3, 7);
        addVfRead(u, fs, fsfMask);
        addVfRead(u, ft, ftfMask);
        return u;
    case 0x3A:
        set(3, 13);
        addVfRead(u, fs, fsfMask);
        addVfRead(u, ft, ftfMask);
        return u;
    case 0x39:
        set(3, 7);
        addVfRead(u, ft, ftfMask);
        return u;
    case 0x3B:
        set(3, 0);
        // No operands and no latency of its own; the flag asks the issue logic to hold the pair
        // for Q.
        u.waitsQ = 1;
        return u;
    case 0x3C:
        set(5, 1);
        addVfRead(u, fs, fsfMask);
        addViWrite(u, it);
        u.integerViWrite = 1;
        return u;
    case 0x3D:
        set(1, 4);
        addViRead(u, is);
        setVfWrite(u, ft, dest);
        return u;
    case 0x3E:
        set(2, 4);
        addViRead(u, is);
        addViWrite(u, it);
        return u;
    case 0x3F:
        set(2, 1);
        addViRead(u, is);
        addViRead(u, it);
        return u;
    case 0x40:
    case 0x41:
        set(1, 4);
        setVfWrite(u, ft, dest);
        return u;
    case 0x42:
    case 0x43:
        set(5, 1);
        addVfRead(u, fs, fsfMask);
        return u;
    case 0x64:
        set(1, 4);
        setVfWrite(u, ft, dest);
        u.invalid = !vu1;
        return u;
    case 0x68:
    case 0x69:
        set(5, 1);
        addViWrite(u, it);
        return u;
    case 0x6C:
        set(7, 2);
        addViRead(u, is);
        u.invalid = !vu1;
        return u;
    // From here on the EFU cases break instead of returning, to share the VU1 check at the end.
    // Their result goes to P, so no register write is recorded. The masks name the lanes used: 0xE
    // is xyz, 0xC is xy and 0xA is xz.
    case 0x70:
        set(4, 11);
        addVfRead(u, fs, 0xE);
        break;
    case 0x71:
        set(4, 18);
        addVfRead(u, fs, 0xE);
        break;
    case 0x72:
        set(4, 18);
        addVfRead(u, fs, 0xE);
        break;
    case 0x73:
        set(4, 24);
        addVfRead(u, fs, 0xE);
        break;
    case 0x74:
        set(4, 54);
        addVfRead(u, fs, 0xC);
        break;
    case 0x75:
        set(4, 54);
        addVfRead(u, fs, 0xA);
        break;
    case 0x76:
        set(4, 12);
        addVfRead(u, fs, 0xF);
        break;
    case 0x78:
        set(4, 12);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x79:
        set(4, 18);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x7A:
        set(4, 12);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x7B:
        set(4, 0);
        u.waitsP = 1;
        break;
    case 0x7C:
        set(4, 29);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x7D:
        set(4, 54);
        addVfRead(u, fs, fsfMask);
        break;
    case 0x7E:
        set(4, 44);
        addVfRead(u, fs, fsfMask);
        break;
    default:
        u.invalid = 1;
        return u;
    }
    u.invalid = !vu1;
    return u;
}

// Decodes the eight bytes at byteAddress, which must lie inside micro memory. The result depends
// on the unit as well as on the two words.
VuDecodedPair VuInterpreter::decodePair(const uint8_t* microMemory, uint32_t byteAddress) const {
    VuDecodedPair pair{};
    std::memcpy(&pair.lowerWord, microMemory + byteAddress, 4);
    std::memcpy(&pair.upperWord, microMemory + byteAddress + 4, 4);
    const uint32_t upper = pair.upperWord;
    pair.iBit = (upper >> 31) & 1;
    pair.eBit = (upper >> 30) & 1;
    pair.dBit = (upper >> 28) & 1;
    pair.tBit = (upper >> 27) & 1;
    pair.upperUsage = analyzeUpper(upper);
    if (!pair.iBit)
        pair.lowerUsage = analyzeLower(pair.lowerWord);
    const uint8_t u = pair.upperUsage.vfWriteRegister;
    if (u != 0) {
        const VuRegisterUsage& lo = pair.lowerUsage;
        // Sharing goes by register number, not by lanes. If the upper writes x of VF5 and the
        // lower reads w of VF5, sharedRegister is 5 and bothWrite 0; if the lower writes VF5 too,
        // both are 5.
        bool shared = lo.vfWriteRegister == u && lo.vfWriteMask != 0;
        if (shared)
            pair.bothWrite = u;
        for (int k = 0; k < lo.vfReadCount; ++k)
            if (lo.vfReads[k].reg == u && lo.vfReads[k].mask != 0)
                shared = true;
        if (shared)
            pair.sharedRegister = u;
    }
    return pair;
}

// Decodes micro memory ahead of time and records the pointer, memory object, size and generation
// it was built from, so a later change in them can be noticed.
void VuInterpreter::buildDecodeCache(const uint8_t* microMemory, uint32_t size, PS2Memory* mem,
                                     uint64_t generation) {
    // A pair is 8 bytes, so 0x4000 bytes give 2048 entries, the full cache, and 0x1000 give 512.
    // Entries past that count keep their old contents and must not be used.
    const uint32_t pairs = size / 8 < decodeCachePairs ? size / 8 : decodeCachePairs;
    for (uint32_t n = 0; n < pairs; ++n)
        decodeCache[n] = decodePair(microMemory, n * 8);
    cacheMicro = microMemory;
    cacheMemory = mem;
    cacheSize = size;
    cacheGeneration = generation;
    cacheValid = 1;
}

} // namespace veskar2
