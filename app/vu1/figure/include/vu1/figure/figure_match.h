#pragma once

// Pairs the figure parts of one frame with those of another: same shape and
// program, nearest world position, and no doubtful pairs (ambiguous, mirrored
// or claimed by two parts). Centroids must have been computed.

#include "vu1/figure/figure_scan.h"

#include <cstdint>
#include <vector>

namespace veskar2 {

struct MatchStats {
    std::uint32_t parts = 0;
    std::uint32_t matched = 0;
    std::uint32_t noVertices = 0;
    std::uint32_t noCandidate = 0;
    std::uint32_t ambiguous = 0;
    std::uint32_t claimedTwice = 0;
    std::uint32_t mirror = 0;
};

// One entry per query: the index of its candidate, or -1.
std::vector<std::int32_t> matchFigureParts(const std::vector<FigurePart>& candidates,
                                           const std::vector<FigurePart>& queries, float cell,
                                           float ambiguity, MatchStats& stats);
// The same result through one open-addressing cell table.
std::vector<std::int32_t> matchFigurePartsFast(const std::vector<FigurePart>& candidates,
                                               const std::vector<FigurePart>& queries, float cell,
                                               float ambiguity, MatchStats& stats);

// Tests only: every grid cell gets the same key, so that every lookup meets
// candidates of other cells and identities.
void setFigureCellKeyCollisionsForTest(bool on);

} // namespace veskar2
