// The lower instructions: integer and branch instructions, loads and
// stores, the FDIV and EFU operations, and the start of XGKICK.

#include "runtime/vu/vu_interpreter.h"

#include "vu_internal.h"

#include <cmath>
#include <cstring>

namespace veskar2 {

using namespace vu_detail;

namespace {

uint32_t cleanResult(float f) {
    return cleanBits(asBits(f));
}

// Moves bit 10 to the sign position and shifts back, giving -1024 to 1023; 0x7FF becomes -1.
int32_t imm11Of(uint32_t word) {
    return static_cast<int32_t>(word << 21) >> 21;
}

// Unsigned: bits 0 to 10 stay in place, and the four bits from 21 up become bits 11 to 14.
uint32_t imm15Of(uint32_t word) {
    return (word & 0x7FF) | (((word >> 21) & 0xF) << 11);
}

uint32_t imm12Of(uint32_t word) {
    return (word & 0x7FF) | (((word >> 21) & 1) << 11);
}

// Bits 6 to 10 as a signed number from -16 to 15; 0x1F becomes -1.
int32_t imm5Of(uint32_t word) {
    return static_cast<int32_t>(word << 21) >> 27;
}

// Integer results are kept as sign-extended 16-bit values, so 0x8000 is held as -32768 and sign
// tests work directly.
int32_t signExtend16(int32_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
}

// A NaN becomes +FLT_MAX, as the recompiler's limited steps make it.
float efuLimit(float v) {
    if (v != v)
        return asFloat(largestFloat);
    return std::fmax(std::fmin(v, asFloat(largestFloat)), -asFloat(largestFloat));
}

// atan(other / x) as the series of (other - x) / (x + other).
float atanOfQuotient(float x, float other) {
    // Each step is limited before the next, so an overflowing sum or a 0 / 0 reaches the
    // polynomial as a finite number.
    const float difference = efuLimit(other - x);
    const float total = efuLimit(x + other);
    return vuAtanPolynomial(efuLimit(difference / total));
}

} // namespace

// Sums eight odd powers, u to u^15, then adds pi/4. The addition completes the quotient form its
// callers use: for atan(1) they pass u = 0 and get about 0.785.
float vuAtanPolynomial(float u) {
    static constexpr uint32_t coefficients[8] = {0x3F7FFFF5u, 0xBEAAA61Cu, 0x3E4C40A6u,
                                                 0xBE0E6C63u, 0x3DC577DFu, 0xBD6501C4u,
                                                 0x3CB31652u, 0xBB84D7E7u};
    float sum = u * asFloat(coefficients[0]);
    float power = u;
    for (int k = 1; k < 8; ++k) {
        // Two multiplications by u step to the next odd power; limiting each keeps a huge u from
        // turning into infinity and then NaN.
        power = efuLimit(power * u);
        power = efuLimit(power * u);
        sum = efuLimit(sum + power * asFloat(coefficients[k]));
    }
    return sum + asFloat(0x3F490FDBu);
}

// Conditional branches read through this, so they see the value from before an integer write in
// the preceding pair. Other instructions read vi directly.
int32_t VuInterpreter::branchRead(unsigned reg) const {
    if (reg == 0)
        return 0;
    if (viBackupValid && reg == viBackupIndex)
        return signExtend16(viBackupValue);
    return signExtend16(vi[reg]);
}

// Decodes in up to three levels: the top seven bits, then the low six, then specialCode. Register
// results are written in place and queued afterwards by executeStep; flags, stores, Q and P go
// into their queues from here.
void VuInterpreter::executeLower(uint32_t word, uint8_t* data, uint32_t size) {
    // Neither word does anything. Without this test a zero word would go on to the load of opcode
    // 0.
    if (word == 0 || word == 0x8000033Cu)
        return;
    const unsigned opcode = word >> 25;
    const uint8_t dest = destOf(word);
    const unsigned fs = fsOf(word), ft = ftOf(word);
    const unsigned is = isOf(word), it = itOf(word);
    // Wraps offsets by masking, which relies on the data size being a power of two: 0x1000 bytes
    // give 0xFFF.
    const uint32_t mask = size ? size - 1 : 0;

    auto setVi = [&](unsigned reg, int32_t value) {
        if (reg != 0)
            vi[reg] = signExtend16(value);
    };
    // Also refuses everything when there is no data memory; loads then leave the register
    // unchanged and stores are dropped.
    auto fits = [&](uint32_t offset) { return size != 0 && uint64_t{offset} + 16 <= size; };
    auto load = [&](unsigned reg, uint32_t offset) {
        if (!fits(offset))
            return;
        uint32_t values[4];
        std::memcpy(values, data + offset, 16);
        writeMasked(vf[reg], values, dest);
    };
    // The write lands one cycle later, in time for a load in the next pair.
    auto store = [&](const uint32_t* values, uint32_t offset) {
        if (!fits(offset))
            return;
        queueStore(offset, reinterpret_cast<const uint8_t*>(values), dest);
    };
    auto loadInt = [&](unsigned reg, uint32_t offset) {
        if (!fits(offset))
            return;
        // Takes the first selected lane in x, y, z, w order, and w if none is selected.
        const int lane = (dest & 8) ? 0 : (dest & 4) ? 1 : (dest & 2) ? 2 : 3;
        int16_t v;
        std::memcpy(&v, data + offset + lane * 4, 2);
        setVi(reg, v);
    };
    // The value is copied to all four lanes, and dest picks those that reach memory.
    auto storeInt = [&](uint32_t value, uint32_t offset) {
        const uint32_t values[4] = {value, value, value, value};
        store(values, offset);
    };
    // The delay of 1 lets the following pair execute before runCycles jumps.
    auto branchTo = [&](uint32_t target) {
        branchPending = 1;
        branchTarget = target & addressMask();
        branchDelay = 1;
    };
    // Offsets count pairs from the next one: at 0x100 an offset of -2 gives 0x108 - 16 = 0xF8. The
    // link is the index of the pair after the delay slot, here 0x110 / 8 = 0x22.
    const uint32_t relative = tpc + 8 + static_cast<uint32_t>(imm11Of(word) * 8);
    const uint32_t link = (tpc + 16) / 8;

    switch (opcode) {
    case 0x00:
        // Addresses count 16-byte units. A negative sum wraps through the mask: base 0 with offset
        // -1 in 0x1000 bytes reads at 0xFF0.
        load(ft, static_cast<uint32_t>((vi[is] + imm11Of(word)) * 16) & mask);
        return;
    case 0x01:
        store(vf[fs], static_cast<uint32_t>((vi[it] + imm11Of(word)) * 16) & mask);
        return;
    case 0x04:
        loadInt(it, static_cast<uint32_t>((vi[is] + imm11Of(word)) * 16) & mask);
        return;
    case 0x05:
        storeInt(static_cast<uint32_t>(vi[it]) & 0xFFFF,
                 static_cast<uint32_t>((vi[is] + imm11Of(word)) * 16) & mask);
        return;
    case 0x08:
        // The sum wraps at 16 bits in setVi: 0x7FFF + 1 is stored as -32768.
        setVi(it, vi[is] + static_cast<int32_t>(imm15Of(word)));
        return;
    case 0x09:
        setVi(it, vi[is] - static_cast<int32_t>(imm15Of(word)));
        return;
    case 0x10:
        // The flag tests read clip, status and mac as retired, so judgements still in the queue do
        // not count yet.
        vi[1] = (clip & 0xFFFFFF) == (word & 0xFFFFFF) ? 1 : 0;
        return;
    case 0x11:
        queueClipSet(word & 0xFFFFFF);
        return;
    case 0x12:
        vi[1] = (clip & word & 0xFFFFFF) != 0 ? 1 : 0;
        return;
    // True if the immediate covers every one of the 24 bits that clip leaves clear.
    case 0x13:
        vi[1] = ((clip | word) & 0xFFFFFF) == 0xFFFFFF ? 1 : 0;
        return;
    case 0x14:
        setVi(it, (status & 0xFFF) == imm12Of(word) ? 1 : 0);
        return;
    case 0x15:
        // Only bits 6 to 11, the sticky ones, can be set this way.
        queueStickySet(imm12Of(word) & 0xFC0);
        return;
    case 0x16:
        setVi(it, static_cast<int32_t>(status & imm12Of(word)));
        return;
    case 0x17:
        setVi(it, static_cast<int32_t>((status | imm12Of(word)) & 0xFFF));
        return;
    case 0x18:
        setVi(it, (mac & 0xFFFF) == (static_cast<uint32_t>(vi[is]) & 0xFFFF) ? 1 : 0);
        return;
    case 0x1A:
        setVi(it, static_cast<int32_t>((static_cast<uint32_t>(vi[is]) & 0xFFFF) & mac));
        return;
    case 0x1B:
        setVi(it, static_cast<int32_t>((static_cast<uint32_t>(vi[is]) & 0xFFFF) | mac));
        return;
    case 0x1C:
        setVi(it, static_cast<int32_t>(clip & 0xFFF));
        return;
    case 0x20:
        branchTo(relative);
        return;
    case 0x21:
        branchTo(relative);
        setVi(it, static_cast<int32_t>(link));
        return;
    case 0x24:
        // The register holds a pair index, the form the link is stored in: 0x22 leads back to
        // 0x110.
        branchTo((static_cast<uint32_t>(vi[is]) & 0xFFFF) * 8);
        return;
    case 0x25:
        // The target is read before the link is written, so both may name the same register.
        branchTo((static_cast<uint32_t>(vi[is]) & 0xFFFF) * 8);
        setVi(it, static_cast<int32_t>(link));
        return;
    case 0x28:
        if (branchRead(is) == branchRead(it))
            branchTo(relative);
        return;
    case 0x29:
        if (branchRead(is) != branchRead(it))
            branchTo(relative);
        return;
    case 0x2C:
        if (branchRead(is) < 0)
            branchTo(relative);
        return;
    case 0x2D:
        if (branchRead(is) > 0)
            branchTo(relative);
        return;
    case 0x2E:
        if (branchRead(is) <= 0)
            branchTo(relative);
        return;
    case 0x2F:
        if (branchRead(is) >= 0)
            branchTo(relative);
        return;
    case 0x40:
        break;
    default:
        reportReserved(false, word);
        return;
    }

    const unsigned sub = word & 0x3F;
    switch (sub) {
    case 0x30:
        setVi(idOf(word), vi[is] + vi[it]);
        return;
    case 0x31:
        setVi(idOf(word), vi[is] - vi[it]);
        return;
    case 0x32:
        setVi(it, vi[is] + imm5Of(word));
        return;
    case 0x34:
        setVi(idOf(word), vi[is] & vi[it]);
        return;
    case 0x35:
        setVi(idOf(word), vi[is] | vi[it]);
        return;
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
        break;
    default:
        reportReserved(false, word);
        return;
    }

    // Lanes and address are taken before any index update, so the cases that decrement first must
    // compute their own offset.
    const uint32_t fsLane = vf[fs][fsfOf(word)];
    const uint32_t ftLane = vf[ft][ftfOf(word)];
    const uint32_t indexOffset = ((static_cast<uint32_t>(vi[is]) & 0xFFFF) * 16) & mask;
    switch (specialCode(word)) {
    case 0x30:
        writeMasked(vf[ft], vf[fs], dest);
        return;
    case 0x31: {
        // Collected first, so rotating a register into itself does not read lanes already
        // overwritten.
        const uint32_t values[4] = {vf[fs][1], vf[fs][2], vf[fs][3], vf[fs][0]};
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x34:
        // Access first, then increment; the two decrementing cases move the index before they use
        // it.
        load(ft, indexOffset);
        setVi(is, vi[is] + 1);
        return;
    case 0x35:
        store(vf[fs], ((static_cast<uint32_t>(vi[it]) & 0xFFFF) * 16) & mask);
        setVi(it, vi[it] + 1);
        return;
    case 0x36:
        setVi(is, vi[is] - 1);
        load(ft, ((static_cast<uint32_t>(vi[is]) & 0xFFFF) * 16) & mask);
        return;
    case 0x37:
        setVi(it, vi[it] - 1);
        store(vf[fs], ((static_cast<uint32_t>(vi[it]) & 0xFFFF) * 16) & mask);
        return;
    // Cleaning turns denormals into zero, so a tiny divisor also counts as one. Dividing by zero
    // gives the largest float with the combined sign, and flag 0x10 for 0 / 0 or 0x20 otherwise:
    // -2 / 0 gives 0xFF7FFFFF and 0x20.
    case 0x38: {
        const float a = cleanF(fsLane), b = cleanF(ftLane);
        if (b != 0.0f) {
            queueQ(cleanResult(a / b), 7, 0);
        } else {
            const uint32_t sign = (asBits(a) ^ asBits(b)) & 0x80000000u;
            queueQ(sign | largestFloat, 7, a == 0.0f ? 0x10 : 0x20);
        }
        return;
    }
    case 0x39: {
        // The root is taken of the magnitude; a negative operand is only recorded through flag
        // 0x10.
        const float b = cleanF(ftLane);
        queueQ(cleanResult(std::sqrt(std::fabs(b))), 7, b < 0.0f ? 0x10 : 0);
        return;
    }
    case 0x3A: {
        const float a = cleanF(fsLane), b = cleanF(ftLane);
        const float root = std::sqrt(std::fabs(b));
        if (root != 0.0f)
            queueQ(cleanResult(a / root), 13, b < 0.0f ? 0x10 : 0);
        else
            queueQ((asBits(a) & 0x80000000u) | largestFloat, 13, a == 0.0f ? 0x10 : 0x20);
        return;
    }
    case 0x3B:
        // Nothing to execute; a wait for Q is settled beforehand in computeIssueCycle.
        return;
    case 0x3C:
        setVi(it, static_cast<int32_t>(fsLane & 0xFFFF));
        return;
    case 0x3D: {
        const uint32_t v = static_cast<uint32_t>(signExtend16(vi[is]));
        const uint32_t values[4] = {v, v, v, v};
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x3E:
        loadInt(it, indexOffset);
        return;
    case 0x3F:
        storeInt(static_cast<uint32_t>(vi[it]) & 0xFFFF, indexOffset);
        return;
    case 0x40:
    case 0x41: {
        // 0x40 steps the generator before reading it, 0x41 only reads. The 23 low bits shift left
        // and bit 4 xor bit 22 enters below; the fixed exponent keeps r in [1, 2). 0x3F800010
        // steps to 0x3F800021.
        if (specialCode(word) == 0x40) {
            const uint32_t feedback = ((r >> 4) ^ (r >> 22)) & 1;
            r = ((r & 0x3FFFFF) << 1) | feedback | 0x3F800000u;
        }
        const uint32_t values[4] = {r, r, r, r};
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x42:
        r = (fsLane & 0x7FFFFF) | 0x3F800000u;
        return;
    case 0x43:
        r = ((fsLane ^ r) & 0x7FFFFF) | 0x3F800000u;
        return;
    case 0x64:
        // On unit 0 this leaves the switch and is reported as reserved by the range test below.
        if (unit == 1) {
            const uint32_t values[4] = {p, p, p, p};
            writeMasked(vf[ft], values, dest);
            return;
        }
        break;
    case 0x68:
        setVi(it, static_cast<int32_t>(top & 0x3FF));
        return;
    case 0x69:
        setVi(it, static_cast<int32_t>(itop & 0x3FF));
        return;
    case 0x6C:
        if (unit == 1) {
            startXgkick(vi[is]);
            return;
        }
        break;
    default:
        break;
    }

    const unsigned code = specialCode(word);
    if (unit != 1 || code < 0x70 || code > 0x7E || code == 0x77) {
        reportReserved(false, word);
        return;
    }
    const float x = cleanF(vf[fs][0]), y = cleanF(vf[fs][1]), z = cleanF(vf[fs][2]),
                w = cleanF(vf[fs][3]);
    const float f = cleanF(fsLane);
    // The order of the additions affects the truncated result, so keep it as written.
    const float s = (y * y + x * x) + z * z;
    float result = 0.0f;
    uint32_t latency = 0;
    switch (code) {
    case 0x70:
        result = s;
        latency = 11;
        break;
    case 0x71:
        // A zero sum gives 0 rather than a limited infinity, as does the reciprocal root of 0x73.
        result = s == 0.0f ? 0.0f : 1.0f / s;
        latency = 18;
        break;
    case 0x72:
        result = std::sqrt(s);
        latency = 18;
        break;
    case 0x73: {
        const float root = std::sqrt(s);
        result = root == 0.0f ? 0.0f : 1.0f / root;
        latency = 24;
        break;
    }
    case 0x74:
        result = atanOfQuotient(x, y);
        latency = 54;
        break;
    case 0x75:
        result = atanOfQuotient(x, z);
        latency = 54;
        break;
    case 0x76:
        result = ((x + y) + z) + w;
        latency = 12;
        break;
    // The square roots take the magnitude; a zero root's reciprocal is
    // limited to +FLT_MAX.
    case 0x78:
        result = std::sqrt(std::fabs(f));
        latency = 12;
        break;
    case 0x79:
        result = efuLimit(1.0f / std::sqrt(std::fabs(f)));
        latency = 18;
        break;
    case 0x7A:
        // Zero comes back as itself, sign included.
        result = f == 0.0f ? f : 1.0f / f;
        latency = 12;
        break;
    case 0x7B:
        // Leaves without queueing, so P keeps its value.
        return;
    case 0x7C: {
        // Polynomial for the sine of f, evaluated in f squared and multiplied by f last, which
        // keeps the result odd.
        const float u = f * f;
        float t = 2.601887e-06f * u - 0.00019807414f;
        t = t * u + 0.0083330255f;
        t = t * u - 0.16666657f;
        t = t * u + 1.0f;
        result = f * t;
        latency = 29;
        break;
    }
    case 0x7D:
        // Same identity as atanOfQuotient, with f over 1.
        result = vuAtanPolynomial(efuLimit((f - 1.0f) / (f + 1.0f)));
        latency = 54;
        break;
    case 0x7E: {
        // The polynomial approximates e^(f/4); its fourth power inverted gives e^-f. For f = 0
        // every step yields 1.
        float e = 6.906e-07f * f + 5.4302e-06f;
        e = e * f + 0.000171562f;
        e = e * f + 0.0025913713f;
        e = e * f + 0.031257585f;
        e = e * f + 0.24999869f;
        e = e * f + 1.0f;
        const float ee = e * e;
        const float t = ee * ee;
        latency = 44;
        // A fourth power of zero skips the division and queues the largest float.
        if (t == 0.0f) {
            queueP(largestFloat, latency);
            return;
        }
        result = 1.0f / t;
        break;
    }
    default:
        reportReserved(false, word);
        return;
    }
    // Overflow and NaN are cleaned here, after the arithmetic.
    queueP(cleanResult(result), latency);
}

} // namespace veskar2
