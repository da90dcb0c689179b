/*
 * Answers questions about pairs of pixel storage formats and turns register field values into
 * printable names. The pair questions rest on four tables built at compile time, each with one
 * 64-bit row per format and one bit per partner format, so an answer is a shift and a mask. Table
 * lookups keep just the low 6 bits of a format, while the channel mask, validity and format name
 * switches take the value as it stands. The name functions share one bounds-checked lookup, apart
 * from the format names, which have their own switch. Nothing here changes after start-up.
 */
#include "orvex/GS/GSPsm.h"

#include <array>

namespace OrvexGs {

namespace {

using Table = std::array<std::uint64_t, 64>;

// The format has to be below 64, the width of a row, because a longer shift is undefined. The
// constant is widened before the shift so that formats from 32 up still get a bit.
constexpr std::uint64_t bit(std::uint32_t psm) {
    return std::uint64_t{1} << psm;
}

// Sets both directions, which keeps the table symmetric: a later lookup may pass the two formats
// in either order.
constexpr void relate(Table& t, std::uint32_t a, std::uint32_t b) {
    t[a] |= bit(b);
    t[b] |= bit(a);
}

constexpr Table makeInterchangeable() {
    Table t{};
    for (std::uint32_t i = 0; i < 64; ++i) {
        // Each format is interchangeable with itself, so the diagonal is filled first; relate then
        // adds the pairs that differ only within one family.
        t[i] = bit(i);
    }
    relate(t, PSMCT32, PSMCT24);
    relate(t, PSMCT16, PSMCT16S);
    relate(t, PSMZ32, PSMZ24);
    relate(t, PSMZ16, PSMZ16S);
    return t;
}

// A set bit here means the two formats touch different channels, the reverse sense of the other
// pair tables built from a diagonal. The diagonal stays clear because a format does share channels
// with itself.
constexpr Table makeChannelDisjoint() {
    Table t{};
    for (std::uint32_t full : {PSMCT24, PSMZ24}) {
        for (std::uint32_t high : {PSMT8H, PSMT4HL, PSMT4HH}) {
            relate(t, full, high);
        }
    }
    // The two 4-bit formats both get channel mask 8 from GSPsmChannelMask, so that mask can't tell
    // them apart; this entry can.
    relate(t, PSMT4HL, PSMT4HH);
    return t;
}

// The relation isn't transitive: PSMCT32 goes with PSMCT24 and with PSMT8H, yet those two aren't
// compatible with each other. The 16-bit formats are compatible only with themselves here,
// although makeInterchangeable pairs them.
constexpr Table makeBitsCompatible() {
    Table t{};
    for (std::uint32_t i = 0; i < 64; ++i) {
        t[i] = bit(i);
    }
    for (std::uint32_t other : {PSMCT24, PSMT8H, PSMT4HL, PSMT4HH}) {
        relate(t, PSMCT32, other);
    }
    relate(t, PSMZ32, PSMZ24);
    return t;
}

// Formats that share no written bits, by texture PSM (row) and target PSM
// (bit): the 24-bit formats leave the alpha byte that the high-byte formats
// use, and the two 4-bit high formats use different nibbles.
constexpr Table makeNoSharedBits() {
    // The rows are written out by hand instead of through relate, so symmetry has to be kept by
    // whoever edits them. They hold the same pairs as makeChannelDisjoint, and a change to one
    // table doesn't reach the other.
    Table t{};
    t[PSMCT24] = bit(PSMT8H) | bit(PSMT4HL) | bit(PSMT4HH);
    t[PSMT8H] = bit(PSMCT24) | bit(PSMZ24);
    t[PSMT4HL] = bit(PSMCT24) | bit(PSMT4HH) | bit(PSMZ24);
    t[PSMT4HH] = bit(PSMCT24) | bit(PSMT4HL) | bit(PSMZ24);
    t[PSMZ24] = bit(PSMT8H) | bit(PSMT4HL) | bit(PSMT4HH);
    return t;
}

constexpr Table kInterchangeable = makeInterchangeable();
constexpr Table kChannelDisjoint = makeChannelDisjoint();
constexpr Table kBitsCompatible = makeBitsCompatible();
constexpr Table kNoSharedBits = makeNoSharedBits();

// Both numbers wrap at 64, so the array index and the shift stay in range whatever is passed; 65,
// for instance, is looked up as 1.
bool tableBit(const Table& t, std::uint32_t a, std::uint32_t b) {
    return ((t[a & 63] >> (b & 63)) & 1) != 0;
}

// The array length is deduced from the argument, so adding a name to a list widens its accepted
// range with no other edit. A value at or past the length takes the fallback and never indexes the
// array.
template <std::size_t N> const char* nameOf(const char* const (&names)[N], std::uint32_t value) {
    return value < N ? names[value] : "";
}

} // namespace

// Bits 0 to 2 stand for the three low bytes of a pixel and bit 3 for the high byte. Other formats,
// unknown ones included, count as using all four.
std::uint32_t GSPsmChannelMask(std::uint32_t psm) {
    switch (psm) {
    case PSMCT24:
    case PSMZ24:
        return 7;
    case PSMT8H:
    case PSMT4HL:
    case PSMT4HH:
        return 8;
    default:
        return 15;
    }
}

std::uint32_t GSWrittenChannelMask(std::uint32_t psm, std::uint32_t fbmsk) {
    std::uint32_t mask = GSPsmChannelMask(psm);
    for (std::uint32_t channel = 0; channel < 4; ++channel) {
        // A channel drops out only if all 8 of its mask bits are set. With PSMCT32, fbmsk
        // 0xFF000000 gives 15 & ~8 = 7, while 0x7F000000 leaves 15, since one alpha bit is still
        // written.
        if (((fbmsk >> (channel * 8)) & 0xFF) == 0xFF) {
            mask &= ~(1u << channel);
        }
    }
    return mask;
}

// Folds each format onto one member of its family and compares the results. The four folds match
// the four pairs in makeInterchangeable, so the two have to be changed together to keep agreeing.
bool GSPsmSameLayout(std::uint32_t a, std::uint32_t b) {
    auto group = [](std::uint32_t p) {
        switch (p & 63) {
        case PSMCT24:
            return static_cast<std::uint32_t>(PSMCT32);
        case PSMCT16S:
            return static_cast<std::uint32_t>(PSMCT16);
        case PSMZ24:
            return static_cast<std::uint32_t>(PSMZ32);
        case PSMZ16S:
            return static_cast<std::uint32_t>(PSMZ16);
        default:
            return p & 63;
        }
    };
    return group(a) == group(b);
}

bool GSPsmInterchangeable(std::uint32_t a, std::uint32_t b) {
    return tableBit(kInterchangeable, a, b);
}

bool GSPsmBitsCompatible(std::uint32_t a, std::uint32_t b) {
    return tableBit(kBitsCompatible, a, b);
}

bool GSPsmSharesChannels(std::uint32_t a, std::uint32_t b) {
    return !tableBit(kChannelDisjoint, a, b);
}

// Only equal base addresses count. Two buffers that start at different bases give false even if
// their memory ranges meet.
bool GSPsmSharesChannelsAt(std::uint32_t baseA, std::uint32_t psmA, std::uint32_t baseB,
                           std::uint32_t psmB) {
    return baseA == baseB && GSPsmSharesChannels(psmA, psmB);
}

// Hands out a row of kChannelDisjoint, which lives as long as the program, so the reference may be
// kept. GSPsmRowSharesChannels tests such a row against many formats without finding it again.
const std::uint64_t& GSPsmTableEntry(std::uint32_t psm) {
    return kChannelDisjoint[psm & 63];
}

bool GSPsmRowSharesChannels(std::uint32_t psm, const std::uint64_t& row) {
    // A set bit means disjoint, hence the comparison with 0.
    return ((row >> (psm & 63)) & 1) == 0;
}

// The value isn't reduced to 6 bits first, so 64 is rejected here although the table lookups would
// treat it as 0.
bool GSIsValidPsm(std::uint32_t psm) {
    switch (psm) {
    case PSMCT32:
    case PSMCT24:
    case PSMCT16:
    case PSMCT16S:
    case PSGPU24:
    case PSMT8:
    case PSMT4:
    case PSMT8H:
    case PSMT4HL:
    case PSMT4HH:
    case PSMZ32:
    case PSMZ24:
    case PSMZ16:
    case PSMZ16S:
        return true;
    default:
        return false;
    }
}

bool GSFormatsOverlapAtBase(std::uint32_t targetBase, std::uint32_t targetPsm,
                            std::uint32_t textureBase, std::uint32_t texturePsm) {
    // The texture format picks the row and the target format the bit, the order kNoSharedBits is
    // laid out in. A format missing from that table has an empty row and so overlaps with
    // everything at the same base.
    return targetBase == textureBase && !tableBit(kNoSharedBits, texturePsm, targetPsm);
}

const char* GSPsmName(std::uint32_t value) {
    switch (value) {
    case PSMCT32:
        return "C_32";
    case PSMCT24:
        return "C_24";
    case PSMCT16:
        return "C_16";
    case PSMCT16S:
        return "C_16S";
    case PSGPU24:
        return "PS24";
    case PSMT8:
        return "P_8";
    case PSMT4:
        return "P_4";
    case PSMT8H:
        return "P_8H";
    case PSMT4HL:
        return "P_4HL";
    case PSMT4HH:
        return "P_4HH";
    case PSMZ32:
        return "Z_32";
    case PSMZ24:
        return "Z_24";
    case PSMZ16:
        return "Z_16";
    case PSMZ16S:
        return "Z_16S";
    default:
        return "BAD_PSM";
    }
}

const char* GSPrimName(std::uint32_t value) {
    static const char* const kNames[] = {"POINT",         "LINE",        "LINESTRIP", "TRIANGLE",
                                         "TRIANGLESTRIP", "TRIANGLEFAN", "SPRITE",    "INVALID"};
    return nameOf(kNames, value);
}

const char* GSPrimTypeName(std::uint32_t value) {
    static const char* const kNames[] = {"POINT", "LINE", "TRIANGLE", "SPRITE", "INVALID"};
    return nameOf(kNames, value);
}

const char* GSPrmodeContName(std::uint32_t value) {
    static const char* const kNames[] = {"PRMODE", "PRIM"};
    return nameOf(kNames, value);
}

const char* GSScanMaskName(std::uint32_t value) {
    static const char* const kNames[] = {"Normal", "Reserved", "Even prohibited", "Odd prohibited"};
    return nameOf(kNames, value);
}

const char* GSTccName(std::uint32_t value) {
    static const char* const kNames[] = {"RGB", "RGBA"};
    return nameOf(kNames, value);
}

const char* GSTfxName(std::uint32_t value) {
    static const char* const kNames[] = {"MODULATE", "DECAL", "HIGHLIGHT", "HIGHLIGHT2"};
    return nameOf(kNames, value);
}

const char* GSLcmName(std::uint32_t value) {
    static const char* const kNames[] = {"Formula", "K"};
    return nameOf(kNames, value);
}

const char* GSFilterName(std::uint32_t value) {
    static const char* const kNames[] = {"NEAREST", "LINEAR"};
    return nameOf(kNames, value);
}

// Six names for what callers may pass as a wider field: 6 and above take the fallback in nameOf.
const char* GSMinFilterName(std::uint32_t value) {
    static const char* const kNames[] = {"NEAREST",
                                         "LINEAR",
                                         "NEAREST_MIPMAP_NEAREST",
                                         "NEAREST_MIPMAP_LINEAR",
                                         "LINEAR_MIPMAP_NEAREST",
                                         "LINEAR_MIPMAP_LINEAR"};
    return nameOf(kNames, value);
}

const char* GSWrapModeName(std::uint32_t value) {
    static const char* const kNames[] = {"REPEAT", "CLAMP", "REGION_CLAMP", "REGION_REPEAT"};
    return nameOf(kNames, value);
}

const char* GSTestFuncName(std::uint32_t value) {
    static const char* const kNames[] = {"NEVER", "ALWAYS", "LESS",    "LEQUAL",
                                         "EQUAL", "GEQUAL", "GREATER", "NOTEQUAL"};
    return nameOf(kNames, value);
}

const char* GSAfailName(std::uint32_t value) {
    static const char* const kNames[] = {"KEEP", "FB_ONLY", "ZB_ONLY", "RGB_ONLY"};
    return nameOf(kNames, value);
}

const char* GSDatmName(std::uint32_t value) {
    static const char* const kNames[] = {"0 pass", "1 pass"};
    return nameOf(kNames, value);
}

const char* GSDepthTestName(std::uint32_t value) {
    static const char* const kNames[] = {"NEVER", "ALWAYS", "GEQUAL", "GREATER"};
    return nameOf(kNames, value);
}

} // namespace OrvexGs
