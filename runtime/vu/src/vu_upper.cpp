// The upper instructions: the FMAC operations with their flags, and the
// rest of the upper pipeline's instructions.

#include "runtime/vu/vu_interpreter.h"

#include "vu_internal.h"

#include <cmath>

namespace veskar2 {

using namespace vu_detail;

namespace {

// Both limits are the exact float range written as doubles, so a result held in double can be
// compared with them before any rounding to float hides that it went out of range.
constexpr double largestFloatValue = 3.4028234663852886e38;
constexpr double smallestNormal = 1.1754943508222875e-38;

// Flags of an exact result: Z, S, U, O in bits 0-3.
uint32_t classify(double e, uint32_t& lane, bool fixLane) {
    // The sign is taken from the bit, not from a comparison with zero, so -0.0 also reports S: its
    // flags come to 2 | 1 = 3.
    uint32_t flags = std::signbit(e) ? 2u : 0u;
    const uint32_t sign = std::signbit(e) ? 0x80000000u : 0u;
    const double m = std::fabs(e);
    if (m == 0.0) {
        flags |= 1u;
        // With fixLane false only the flags are wanted and the lane argument stays as it was; fmac
        // uses that to judge a product that is never stored on its own.
        if (fixLane)
            lane = sign;
    } else if (m > largestFloatValue) {
        // Overflow saturates instead of storing infinity. 1e30 times 1e30 is infinite as a float,
        // but the exact 1e60 lands here and the lane becomes largestFloat with the result's sign.
        flags |= 8u;
        if (fixLane)
            lane = sign | largestFloat;
    } else if (m < smallestNormal) {
        // Zero was handled above, so m is a nonzero value too small for a normal float. It is
        // flushed to a signed zero, which is why Z goes up together with U: -2^-130 gives 2 | 4 |
        // 1 = 7.
        flags |= 4u | 1u;
        if (fixLane)
            lane = sign;
    }
    return flags;
}

// The switches in fmac name all but the last enumerator of each enum and treat kMul and kI as the
// default. A new enumerator without its own case would silently run as a multiply or read I.
enum FmacKind { kAdd, kSub, kMadd, kMsub, kMul };
enum BSource { kBroadcast, kPerLane, kQ, kI };

} // namespace

uint32_t cleanVuFloat(uint32_t bits) {
    return cleanBits(bits);
}

// Lanes whose bit is clear in dest are neither read from values nor changed in destination, so a
// caller may leave those entries of values uninitialised, as fmac does.
void VuInterpreter::writeMasked(uint32_t* destination, const uint32_t* values, uint8_t dest) {
    for (int k = 0; k < 4; ++k)
        if (dest & laneBit(k))
            destination[k] = values[k];
}

// Each selected lane is worked out twice: in float for the value to store, and in double for the
// exact result that classify judges. The lanes are gathered in values and written at the end,
// because target may also be fs, ft or acc; writing lane 0 early would change a broadcast operand
// or a crossed lane that later lanes still read.
void VuInterpreter::fmac(int kind, uint32_t* target, uint32_t word, int bLane, int bSource,
                         bool opLanes) {
    const uint8_t dest = destOf(word);
    // With no lane selected nothing is queued either, so the instruction leaves the flags alone as
    // well as the target.
    if (dest == 0)
        return;
    const uint32_t* fsr = vf[fsOf(word)];
    const uint32_t* ftr = vf[ftOf(word)];
    // A plain kMul is not counted here, since its exact product is already the result being
    // classified.
    const bool product = kind == kMadd || kind == kMsub;
    uint32_t values[4];
    uint32_t macWord = 0, statusBits = 0, productBits = 0;
    // Lane pairing of an outer product: lane 0 multiplies fs[1] by ft[2], lane 1 fs[2] by ft[0],
    // lane 2 fs[0] by ft[1]. The entry for lane 3 only keeps the index valid, as that lane is
    // forced to zero below.
    static const int opA[4] = {1, 2, 0, 3};
    static const int opB[4] = {2, 0, 1, 3};
    for (int k = 0; k < 4; ++k) {
        if (!(dest & laneBit(k)))
            continue;
        float a, b;
        if (opLanes) {
            a = cleanF(fsr[opA[k]]);
            b = cleanF(ftr[opB[k]]);
        } else {
            a = cleanF(fsr[k]);
            switch (bSource) {
            case kBroadcast:
                b = cleanF(ftr[bLane]);
                break;
            case kPerLane:
                b = cleanF(ftr[k]);
                break;
            case kQ:
                b = cleanF(q);
                break;
            default:
                b = cleanF(i);
                break;
            }
        }
        const float c = product ? cleanF(acc[k]) : 0.0f;
        float v;
        double e;
        // Two 24-bit significands multiply into at most 48 bits, which a double holds, so this
        // product carries no rounding error.
        const double exactProduct = static_cast<double>(a) * static_cast<double>(b);
        switch (kind) {
        case kAdd:
            v = a + b;
            e = static_cast<double>(a) + static_cast<double>(b);
            break;
        case kSub:
            v = a - b;
            e = static_cast<double>(a) - static_cast<double>(b);
            break;
        case kMadd: {
            // The product is rounded to float before it meets the accumulator, giving two
            // roundings. Fusing both steps into one operation would change the low bits of some
            // results.
            const float m = a * b;
            v = c + m;
            e = static_cast<double>(c) + exactProduct;
            break;
        }
        case kMsub: {
            const float m = a * b;
            v = c - m;
            e = static_cast<double>(c) - exactProduct;
            break;
        }
        default:
            v = a * b;
            e = exactProduct;
            break;
        }
        // Lane 3 has no part in an outer product. Clearing e along with v makes the flags describe
        // the zero that is stored and not the product of the two w lanes.
        if (opLanes && k == 3) {
            v = 0.0f;
            e = 0.0;
        }
        uint32_t lane = asBits(v);
        // O and U come from the exact result; Z and S describe the lane as
        // stored, which a multiply-add can leave at zero while its exact
        // result is not (the product was rounded before the sum).
        const uint32_t flags = (classify(e, lane, true) & 12u) |
                               ((lane & 0x7FFFFFFFu) == 0 ? 1u : 0u) | ((lane >> 31) ? 2u : 0u);
        values[k] = lane;
        // Lane 0 takes the highest bit of each four-bit group. The groups are Z at bits 0-3, S at
        // 4-7, U at 8-11 and O at 12-15, so a negative lane 1 sets bit 4 + 2 = 6, or 0x40.
        const unsigned bit = 3 - k;
        macWord |= ((flags & 1u) << bit) | (((flags >> 1) & 1u) << (4 + bit)) |
                   (((flags >> 2) & 1u) << (8 + bit)) | (((flags >> 3) & 1u) << (12 + bit));
        statusBits |= flags;
        if (product) {
            // The product's own flags are gathered apart from the sum's, since a product can
            // overflow or underflow while the sum stays in range.
            uint32_t unused = 0;
            productBits |= classify(exactProduct, unused, false);
        }
    }
    // An entry is queued even when no flag is set, so an ordinary result also replaces older
    // flags. Lanes left out by dest contribute zero bits to macWord.
    queueFlags(macWord, statusBits, productBits);
    writeMasked(target, values, dest);
}

// Decoding has two levels. A low six-bit opcode below 0x3C picks an instruction that writes fd;
// the four values above it hand over to specialCode, whose arithmetic instructions write acc
// instead. The arithmetic itself is left to fmac, while the other instructions write their lanes
// here.
void VuInterpreter::executeUpper(uint32_t word) {
    currentUpper = word;
    const unsigned opcode = word & 0x3F;
    const uint8_t dest = destOf(word);
    const unsigned fs = fsOf(word), ft = ftOf(word), fd = fdOf(word);
    // Broadcast groups take four consecutive codes, so the low two bits name the lane of ft:
    // opcode 0x0A is a multiply-add with lane 2. The conversions reuse the same bits to choose
    // their scale.
    const int bc = word & 3;

    // Maximum and minimum copy one operand's cleaned bits unchanged and queue no flags. There is
    // no case for kQ, which would be taken as I.
    auto maxMini = [&](bool isMax, int bSource) {
        uint32_t values[4];
        for (int k = 0; k < 4; ++k) {
            const uint32_t aBits = cleanBits(vf[fs][k]);
            uint32_t bBits;
            switch (bSource) {
            case kBroadcast:
                bBits = cleanBits(vf[ft][bc]);
                break;
            case kPerLane:
                bBits = cleanBits(vf[ft][k]);
                break;
            default:
                bBits = cleanBits(i);
                break;
            }
            const float a = asFloat(aBits), b = asFloat(bBits);
            // The comparison is strict, so equal operands yield b: with +0 in fs and -0 in ft,
            // both maximum and minimum give -0.
            values[k] = (isMax ? a > b : a < b) ? aBits : bBits;
        }
        writeMasked(vf[fd], values, dest);
    };

    if (opcode < 0x3C) {
        uint32_t* out = vf[fd];
        switch (opcode) {
        case 0x00:
        case 0x01:
        case 0x02:
        case 0x03:
            fmac(kAdd, out, word, bc, kBroadcast, false);
            return;
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x07:
            fmac(kSub, out, word, bc, kBroadcast, false);
            return;
        case 0x08:
        case 0x09:
        case 0x0A:
        case 0x0B:
            fmac(kMadd, out, word, bc, kBroadcast, false);
            return;
        case 0x0C:
        case 0x0D:
        case 0x0E:
        case 0x0F:
            fmac(kMsub, out, word, bc, kBroadcast, false);
            return;
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x13:
            maxMini(true, kBroadcast);
            return;
        case 0x14:
        case 0x15:
        case 0x16:
        case 0x17:
            maxMini(false, kBroadcast);
            return;
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1B:
            fmac(kMul, out, word, bc, kBroadcast, false);
            return;
        case 0x1C:
            fmac(kMul, out, word, 0, kQ, false);
            return;
        case 0x1D:
            maxMini(true, kI);
            return;
        case 0x1E:
            fmac(kMul, out, word, 0, kI, false);
            return;
        case 0x1F:
            maxMini(false, kI);
            return;
        case 0x20:
            fmac(kAdd, out, word, 0, kQ, false);
            return;
        case 0x21:
            fmac(kMadd, out, word, 0, kQ, false);
            return;
        case 0x22:
            fmac(kAdd, out, word, 0, kI, false);
            return;
        case 0x23:
            fmac(kMadd, out, word, 0, kI, false);
            return;
        case 0x24:
            fmac(kSub, out, word, 0, kQ, false);
            return;
        case 0x25:
            fmac(kMsub, out, word, 0, kQ, false);
            return;
        case 0x26:
            fmac(kSub, out, word, 0, kI, false);
            return;
        case 0x27:
            fmac(kMsub, out, word, 0, kI, false);
            return;
        case 0x28:
            fmac(kAdd, out, word, 0, kPerLane, false);
            return;
        case 0x29:
            fmac(kMadd, out, word, 0, kPerLane, false);
            return;
        case 0x2A:
            fmac(kMul, out, word, 0, kPerLane, false);
            return;
        case 0x2B:
            maxMini(true, kPerLane);
            return;
        case 0x2C:
            fmac(kSub, out, word, 0, kPerLane, false);
            return;
        case 0x2D:
            fmac(kMsub, out, word, 0, kPerLane, false);
            return;
        // Subtracts the crossed product from acc. After special code 0x2E has loaded acc with one
        // crossed product, running this with the operands swapped completes a cross product.
        case 0x2E:
            fmac(kMsub, out, word, 0, kPerLane, true);
            return;
        case 0x2F:
            maxMini(false, kPerLane);
            return;
        // Codes 0x30 to 0x3B end here, without a register write or a flag entry from this
        // function.
        default:
            reportReserved(true, word);
            return;
        }
    }

    const unsigned code = specialCode(word);
    // The arithmetic codes keep the numbers they have in the first table. The slots that hold
    // maximum and minimum there carry the conversions, absolute value, clip and no-ops here,
    // except 0x2B, which is reserved.
    switch (code) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
        fmac(kAdd, acc, word, bc, kBroadcast, false);
        return;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
        fmac(kSub, acc, word, bc, kBroadcast, false);
        return;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
        fmac(kMadd, acc, word, bc, kBroadcast, false);
        return;
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
        fmac(kMsub, acc, word, bc, kBroadcast, false);
        return;
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13: {
        // Fixed point to float with 0, 4, 12 or 15 fraction bits: the integer 24 with bc 1 gives
        // 24 * 0.0625 = 1.5. The source is read raw, since it holds integers that float cleaning
        // could alter, and the result goes to ft, not fd.
        static const float scale[4] = {1.0f, 0.0625f, 0.000244140625f, 3.0517578125e-05f};
        uint32_t values[4];
        for (int k = 0; k < 4; ++k)
            values[k] = asBits(static_cast<float>(static_cast<int32_t>(vf[fs][k])) * scale[bc]);
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17: {
        // Scaling in double keeps large inputs finite and exact until the range check.
        static const double scale[4] = {1.0, 16.0, 4096.0, 32768.0};
        uint32_t values[4];
        for (int k = 0; k < 4; ++k) {
            const double v = static_cast<double>(cleanF(vf[fs][k])) * scale[bc];
            // Saturation has to come before the cast, because converting an out-of-range double to
            // int32_t is undefined. Values in range are cut toward zero: 1.9 with bc 1 is 30.4 and
            // becomes 30.
            if (v >= 2147483647.0)
                values[k] = 0x7FFFFFFFu;
            else if (v <= -2147483648.0)
                values[k] = 0x80000000u;
            else
                values[k] = static_cast<uint32_t>(static_cast<int32_t>(v));
        }
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:
        fmac(kMul, acc, word, bc, kBroadcast, false);
        return;
    case 0x1C:
        fmac(kMul, acc, word, 0, kQ, false);
        return;
    case 0x1D: {
        uint32_t values[4];
        for (int k = 0; k < 4; ++k)
            values[k] = cleanBits(vf[fs][k]) & 0x7FFFFFFFu;
        writeMasked(vf[ft], values, dest);
        return;
    }
    case 0x1E:
        fmac(kMul, acc, word, 0, kI, false);
        return;
    case 0x1F: {
        const uint32_t w = vf[ft][3];
        // The bound is the magnitude of ft's w. A zero exponent raises it to 0x7FFFFF, the largest
        // denormal pattern, so denormal coordinates count as zero and do not exceed it.
        const uint32_t bound = ((w >> 23) & 0xFF) != 0 ? (w & 0x7FFFFFFFu) : 0x7FFFFFu;
        const int32_t limit = static_cast<int32_t>(bound);
        uint32_t judgement = 0;
        for (int k = 0; k < 3; ++k) {
            const uint32_t raw = vf[fs][k];
            // Positive float patterns sort like integers, and a negative one is a negative integer
            // that cannot pass a limit of zero or more. Flipping the sign bit repeats the test for
            // the negative side.
            if (static_cast<int32_t>(raw) > limit)
                judgement |= 1u << (2 * k);
            if (static_cast<int32_t>(raw ^ 0x80000000u) > limit)
                judgement |= 2u << (2 * k);
        }
        // Each axis has two bits, positive side first. With w = 1, the point (2, -3, 0.5) sets bit
        // 0 for x and bit 3 for y, so 9 is queued. dest plays no part.
        queueClip(judgement);
        return;
    }
    case 0x20:
        fmac(kAdd, acc, word, 0, kQ, false);
        return;
    case 0x21:
        fmac(kMadd, acc, word, 0, kQ, false);
        return;
    case 0x22:
        fmac(kAdd, acc, word, 0, kI, false);
        return;
    case 0x23:
        fmac(kMadd, acc, word, 0, kI, false);
        return;
    case 0x24:
        fmac(kSub, acc, word, 0, kQ, false);
        return;
    case 0x25:
        fmac(kMsub, acc, word, 0, kQ, false);
        return;
    case 0x26:
        fmac(kSub, acc, word, 0, kI, false);
        return;
    case 0x27:
        fmac(kMsub, acc, word, 0, kI, false);
        return;
    case 0x28:
        fmac(kAdd, acc, word, 0, kPerLane, false);
        return;
    case 0x29:
        fmac(kMadd, acc, word, 0, kPerLane, false);
        return;
    case 0x2A:
        fmac(kMul, acc, word, 0, kPerLane, false);
        return;
    case 0x2C:
        fmac(kSub, acc, word, 0, kPerLane, false);
        return;
    case 0x2D:
        fmac(kMsub, acc, word, 0, kPerLane, false);
        return;
    case 0x2E:
        fmac(kMul, acc, word, 0, kPerLane, true);
        return;
    // These codes do nothing at all: no flags are queued, so earlier flag results are undisturbed.
    case 0x2F:
    case 0x30:
        return;
    default:
        reportReserved(true, word);
        return;
    }
}

} // namespace veskar2
