#pragma once

// The in-between copy of a send: the camera, the bone matrices of matched
// figure parts and the object matrices blended between the earlier frame E
// and the later frame L at weight w (L + (E - L) x w), written over the
// matrix data inside a copy of E's send.

#include "vu1/figure/figure_scan.h"

#include <cstdint>
#include <vector>

namespace veskar2 {

struct PatchStats {
    std::uint32_t partMatricesWritten = 0;
    std::uint32_t unpaired = 0;
    std::uint32_t notPatchable = 0;
    std::uint32_t conflict = 0;
    std::uint32_t blendFailed = 0;
    std::uint32_t cameraBlocksWritten = 0;
    std::uint32_t objectMatricesWritten = 0;
    std::uint32_t objectMatricesKept = 0;
    std::uint32_t zeroBlocksWritten = 0;
    std::uint8_t cut = 0;
    std::uint32_t mixedParts = 0;
    std::uint32_t wouldHoldFigures = 0;
    std::uint8_t wouldHoldPicture = 0;
};

// match has one entry per part of E: its part in L, or -1. Returns the part
// and object matrices written; never changes the copy's size.
std::uint64_t patchInBetweenSend(std::vector<std::uint8_t>& sendCopy, const FigureScan& E,
                                 const FigureScan& L, const std::vector<std::int32_t>& match,
                                 float w, PatchStats& stats);
std::uint64_t patchObjectMatrices(std::vector<std::uint8_t>& sendCopy, const FigureScan& E,
                                  const FigureScan& L, float w, PatchStats& stats);

// The bone diagnostics switch (VX_FIG_BONES) and its process-wide totals.
bool figBonesDiagnostics();
struct FigBonesTotals {
    std::uint64_t calls = 0;
    std::uint64_t mixedParts = 0;
    std::uint64_t wouldHoldFigures = 0;
    std::uint64_t wouldHoldPictures = 0;
};
FigBonesTotals figBonesTotals();
// Tests only: the diagnostics on or off whatever the environment said.
void setFigBonesDiagnosticsForTest(bool on);

} // namespace veskar2
