#pragma once

// The upscaled battle HUD: the sheet the HUD rebuild offers once a run is
// upscaled 4x by Real-ESRGAN into a grey map, kept in hud/frames.bin beside
// the program and handed back (veskar2/hud_frames.h). pollHudUpscale and
// loadUpscaledHudFrames are declared with the other asset tools.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace veskar2 {

std::filesystem::path hudFolder();

using FilePieces = std::vector<std::pair<const void*, std::size_t>>;
// Through path + processTag() + ".tmp" (or path + `temporarySuffix` when
// given) and a rename; true when the file holds exactly the pieces.
bool writeFileAtomically(const std::filesystem::path& path, const FilePieces& pieces,
                         const char* temporarySuffix = nullptr);
// The whole file, when it is no larger than `limit`; empty otherwise.
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path, std::uintmax_t limit);
// True when the file holds exactly the 8-byte magic (when given) and then
// `size` bytes, which land in `buffer`.
bool readExactFile(const std::filesystem::path& path, void* buffer, std::size_t size,
                   const char* magic);

inline constexpr char hudFramesMagic[9] = "VXHUD001";
inline constexpr std::size_t hudFramesFileSize = 8 + 262144 + 1048576;

// The colour bleed: 6 passes that give each transparent pixel next to an
// opaque (or already filled) one the mean of those neighbours, wrapping at
// the sheet's edges. RGB out, 512 x 128 x 3 bytes.
std::vector<std::uint8_t> bleedHudSheet(const std::uint32_t* sourceWords);
// (3 r + 6 g + b) / 10.
inline std::uint8_t hudGrey(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((3u * r + 6u * g + b) / 10u);
}

// The whole job on one sheet; `saved` tells whether frames.bin was written.
bool upscaleHudFrames(const std::uint32_t* sourceWords, bool* saved = nullptr);
void hudUpscaleWorker(std::vector<std::uint32_t> sourceWords);

// The --get-ai-hud tool: its exit code.
int getAiHud();

} // namespace veskar2
