#pragma once

// Frame pairs that are not cuts but got nothing patched: a line on standard
// error for the first pair of each run of them and every 30th after, and the
// two sends with the micro memory each started from in a "VXNF" file, so the
// scan, matching and patching can be run on them again offline.

#include "vu1/figure/figure_match.h"
#include "vu1/figure/figure_patch.h"
#include "vu1/figure/figure_scan.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace veskar2 {

class FigNoneDumper {
public:
    // No directory: the dumps are off.
    explicit FigNoneDumper(std::optional<std::string> directory);

    bool enabled() const { return directory_.has_value(); }
    const std::optional<std::string>& directory() const { return directory_; }

    // The micro memory of the job just processed: the earlier image of the
    // next dump.
    void keepImage(const std::uint8_t* microMemory, std::size_t bytes);

    void record(std::uint64_t number, const FigureScan& earlierScan, const FigureScan& laterScan,
                const MatchStats& match, const PatchStats& patch,
                const std::vector<std::uint8_t>& earlierSend,
                const std::vector<std::uint8_t>& laterSend, const std::uint8_t* laterMicroMemory,
                std::size_t microBytes);

    // Dump files on disk, oldest first (at most 80).
    const std::deque<std::string>& files() const { return files_; }

private:
    std::optional<std::string> directory_;
    std::vector<std::uint8_t> lastImage_;
    std::uint64_t lastNumber_ = 0;
    std::uint64_t runLength_ = 0;
    std::uint32_t dumps_ = 0;
    std::deque<std::string> files_;
};

// The process's dumper, its directory from VX_FIG_NONE_DIR as read on first
// use.
FigNoneDumper& figNoneDumper();

} // namespace veskar2
