// Random bytes as two sends: both scanned, matched by both matchers (which
// must agree) and the earlier one patched toward the later, which must keep
// the copy's size.

#include "vu1/figure/figure_match.h"
#include "vu1/figure/figure_patch.h"
#include "vu1/figure/figure_scan.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const float weights[4] = {0.5f, 0.0f, 1.0f, 0.25f};
    const float w = weights[data[0] & 3];
    const std::size_t split = 1 + (size - 1) * (data[1] / 255.0);
    static std::vector<std::uint8_t> micro(veskar2::figMicroMemoryBytes, 0);
    std::vector<std::uint8_t> earlier(data + 2, data + std::max<std::size_t>(split, 2));
    std::vector<std::uint8_t> later(data + std::max<std::size_t>(split, 2), data + size);
    veskar2::FigureScan E, L;
    E.scan(earlier.data(), earlier.size(), micro.data());
    L.scan(later.data(), later.size(), micro.data());
    for (auto* scan : {&E, &L}) {
        for (auto& p : scan->parts) {
            p.computeCentroid();
        }
    }
    veskar2::MatchStats a, b;
    const auto ra = veskar2::matchFigureParts(L.parts, E.parts, 100.0f, 2.0f, a);
    const auto rb = veskar2::matchFigurePartsFast(L.parts, E.parts, 100.0f, 2.0f, b);
    if (ra != rb || std::memcmp(&a, &b, sizeof a) != 0) {
        std::abort();
    }
    std::vector<std::uint8_t> copy = earlier;
    veskar2::PatchStats stats;
    veskar2::patchInBetweenSend(copy, E, L, ra, w, stats);
    if (copy.size() != earlier.size()) {
        std::abort();
    }
    // The copy cut short: writes must stay inside it.
    copy.resize(copy.size() / 2);
    veskar2::PatchStats cutStats;
    veskar2::patchInBetweenSend(copy, E, L, ra, w, cutStats);
    if (copy.size() != earlier.size() / 2) {
        std::abort();
    }
    return 0;
}
