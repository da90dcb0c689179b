#pragma once

// Questions about GS pixel storage formats (the 6-bit PSM numbers) and the
// names of register values in dumps.

#include <cstdint>

namespace OrvexGs {

enum GSPsm : std::uint32_t {
    PSMCT32 = 0,
    PSMCT24 = 1,
    PSMCT16 = 2,
    PSMCT16S = 10,
    PSGPU24 = 18,
    PSMT8 = 19,
    PSMT4 = 20,
    PSMT8H = 27,
    PSMT4HL = 36,
    PSMT4HH = 44,
    PSMZ32 = 48,
    PSMZ24 = 49,
    PSMZ16 = 50,
    PSMZ16S = 58,
};

// Channel sets: bit 0 red, 1 green, 2 blue, 3 alpha.
std::uint32_t GSPsmChannelMask(std::uint32_t psm);
std::uint32_t GSWrittenChannelMask(std::uint32_t psm, std::uint32_t fbmsk);

bool GSPsmInterchangeable(std::uint32_t a, std::uint32_t b);
bool GSPsmBitsCompatible(std::uint32_t a, std::uint32_t b);
bool GSPsmSharesChannels(std::uint32_t a, std::uint32_t b);
bool GSPsmSharesChannelsAt(std::uint32_t baseA, std::uint32_t psmA, std::uint32_t baseB,
                           std::uint32_t psmB);
// The channel-disjoint row of a format, for testing many formats against one.
const std::uint64_t& GSPsmTableEntry(std::uint32_t psm);
bool GSPsmRowSharesChannels(std::uint32_t psm, const std::uint64_t& row);
bool GSIsValidPsm(std::uint32_t psm);
// Whether two formats lay their pixels out in the same blocks and pages (a
// 24-bit format as its 32-bit one, 16S as 16).
bool GSPsmSameLayout(std::uint32_t a, std::uint32_t b);

// True when the bases are equal and the formats share written bits.
bool GSFormatsOverlapAtBase(std::uint32_t targetBase, std::uint32_t targetPsm,
                            std::uint32_t textureBase, std::uint32_t texturePsm);

// Register value names; the empty text outside each list (GSPsmName:
// "BAD_PSM").
const char* GSPsmName(std::uint32_t value);
const char* GSPrimName(std::uint32_t value);
const char* GSPrimTypeName(std::uint32_t value);
const char* GSPrmodeContName(std::uint32_t value);
const char* GSScanMaskName(std::uint32_t value);
const char* GSTccName(std::uint32_t value);
const char* GSTfxName(std::uint32_t value);
const char* GSLcmName(std::uint32_t value);
const char* GSFilterName(std::uint32_t value);
const char* GSMinFilterName(std::uint32_t value);
const char* GSWrapModeName(std::uint32_t value);
const char* GSTestFuncName(std::uint32_t value);
const char* GSAfailName(std::uint32_t value);
const char* GSDatmName(std::uint32_t value);
const char* GSDepthTestName(std::uint32_t value);

} // namespace OrvexGs
