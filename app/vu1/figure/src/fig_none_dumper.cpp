/*
 * Records cases numbered by the caller: one log line of match and patch counts and, when a
 * directory is configured, a binary file with both sends and both micro memory images. keepImage
 * has to run first with the earlier image, because record receives only the later one and takes
 * the earlier from the stored copy. Consecutive numbers form a run, which thins out both the log
 * and the files.
 */
#include "vu1/figure/fig_none_dumper.h"
#include "platform/env_switches.h"
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veskar2 {

namespace {

// Shifting out the bytes makes the file little-endian on any host.
bool writeU32(std::FILE* f, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    return std::fwrite(b, 1, 4, f) == 4;
}

bool writeBytes(std::FILE* f, const std::uint8_t* data, std::size_t bytes) {
    // An empty vector may give a null data pointer, so zero bytes succeed without calling fwrite.
    return bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes;
}

} // namespace

FigNoneDumper::FigNoneDumper(std::optional<std::string> directory)
    : directory_(std::move(directory)) {}

void FigNoneDumper::keepImage(const std::uint8_t* microMemory, std::size_t bytes) {
    lastImage_.assign(microMemory, microMemory + bytes);
}

void FigNoneDumper::record(std::uint64_t number, const FigureScan& earlierScan,
                           const FigureScan& laterScan, const MatchStats& match,
                           const PatchStats& patch, const std::vector<std::uint8_t>& earlierSend,
                           const std::vector<std::uint8_t>& laterSend,
                           const std::uint8_t* laterMicroMemory, std::size_t microBytes) {
    // A run reports its first record and then each 30th. For numbers 100 to 129, only 100 and 129
    // get past this block. A gap or a repeated number starts a new run.
    if (runLength_ != 0 && number == lastNumber_ + 1) {
        runLength_ += 1;
        lastNumber_ = number;
        if (runLength_ % 30 != 0) {
            return;
        }
    } else {
        runLength_ = 1;
        lastNumber_ = number;
    }
    // Compares only the first camera block of each scan, and reports 0 when either scan has none.
    const int cameraMoved =
        !earlierScan.cameraBlocks.empty() && !laterScan.cameraBlocks.empty() &&
        std::memcmp(earlierScan.cameraBlocks[0].data, laterScan.cameraBlocks[0].data, 128) != 0;
    int index = -1;
    // The stored image is written with the length microBytes, so its size must agree or the write
    // would run past it.
    if (directory_ && lastImage_.size() == microBytes && laterMicroMemory != nullptr) {
        const std::string path = *directory_ + "/none-" + std::to_string(number) + ".bin";
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            // Layout: a 4-byte mark, four 32-bit sizes, then earlier image, earlier send, later
            // image, later send. With 1000-byte images and sends of 300 and 400 bytes the file has
            // 2720 bytes.
            bool ok = std::fwrite("VXNF", 1, 4, f) == 4;
            ok = ok && writeU32(f, static_cast<std::uint32_t>(microBytes));
            ok = ok && writeU32(f, static_cast<std::uint32_t>(earlierSend.size()));
            ok = ok && writeU32(f, static_cast<std::uint32_t>(microBytes));
            ok = ok && writeU32(f, static_cast<std::uint32_t>(laterSend.size()));
            ok = ok && writeBytes(f, lastImage_.data(), microBytes);
            ok = ok && writeBytes(f, earlierSend.data(), earlierSend.size());
            ok = ok && writeBytes(f, laterMicroMemory, microBytes);
            ok = ok && writeBytes(f, laterSend.data(), laterSend.size());
            // fclose stands first so that the file is closed even after a failed write; it also
            // reports errors from flushing the buffer.
            ok = (std::fclose(f) == 0) && ok;
            if (ok) {
                index = static_cast<int>(dumps_);
                dumps_ += 1;
                files_.push_back(path);
                // The 81st file pushes out the oldest, while dumps_ keeps counting, so the logged
                // index can pass 80.
                if (files_.size() > 80) {
                    std::remove(files_.front().c_str());
                    files_.pop_front();
                }
            }
        }
    }
    std::size_t laterBones = 0;
    for (const FigurePart& p : laterScan.parts) {
        laterBones += p.matrixCount;
    }
    log::print(log::blocks::figNone,
               "seq=%llu run=%llu parts=%zu/%zu a_bones=%zu matched=%u "
               "no_vertices=%u no_candidate=%u ambiguous=%u claimed_twice=%u mirror=%u | kept "
               "unpaired=%u not_patchable=%u conflict=%u blend_failed=%u | cameras=%zu/%zu "
               "cam_moved=%d zero_blocks=%zu entry0_runs=%u unknown_codes=%u truncated=%d "
               "bytes=%zu dump=%d\n",
               static_cast<unsigned long long>(number), static_cast<unsigned long long>(runLength_),
               earlierScan.parts.size(), laterScan.parts.size(), laterBones, match.matched,
               match.noVertices, match.noCandidate, match.ambiguous, match.claimedTwice,
               match.mirror, patch.unpaired, patch.notPatchable, patch.conflict, patch.blendFailed,
               earlierScan.cameraBlocks.size(), laterScan.cameraBlocks.size(), cameraMoved,
               earlierScan.zeroBlocks.size(), earlierScan.entry0Runs, earlierScan.unknownCodes,
               earlierScan.truncated ? 1 : 0, earlierSend.size(), index);
}

FigNoneDumper& figNoneDumper() {
    static FigNoneDumper dumper = [] {
        const char* dir = veskar2::env::text("VX_FIG_NONE_DIR");
        // Without the variable no files are written, but the log lines still appear.
        return FigNoneDumper(dir != nullptr ? std::optional<std::string>(dir) : std::nullopt);
    }();
    return dumper;
}

} // namespace veskar2
