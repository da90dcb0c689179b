#pragma once

// The recompiler's configurations: the resident one, made from the
// analyzer's and corrected with the hand-made overrides (CR LF line ends);
// the fixed audit one and one per overlay set (LF).

#include "veskar2/disc_reading.h"
#include "veskar2/json_reader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

// The resident configuration from the analyzer's text. The three paths are
// written as seen from the recompiler's working folder, with "/" for "\",
// the output folder with a trailing "/". The override patches are checked
// against `appElf`, the skip, extra-stub and unbind entries against
// `residentStarts`. False with the reason in `error`. An entry address
// without any hexadecimal digit throws std::invalid_argument.
bool makeResidentConfig(std::string_view analyzerText, const std::filesystem::path& inputElf,
                        const std::filesystem::path& functionRows,
                        const std::filesystem::path& outputFolder, std::string_view appElf,
                        const RecompOverrides& overrides,
                        const std::set<std::uint32_t>& residentStarts, std::string& result,
                        std::string& error);

std::string auditConfigText();

// For overlay set `setId` (its three digits) and its overlay.
std::string overlayConfigText(const OverlayFile& overlay, std::string_view setId,
                              const std::filesystem::path& inputElf,
                              const std::filesystem::path& functionRows,
                              const std::filesystem::path& outputFolder);

// Replaces the first line that starts with `prefix`, is longer than it and
// ends with a double quote. Otherwise false with `override "<name>" did not
// apply` in `error`.
bool replaceQuotedLine(std::vector<std::string>& lines, std::string_view prefix,
                       const std::string& newLine, std::string_view name, std::string& error);

// The little-endian word at a guest address inside the file bytes of the
// first loadable segment that holds it; false when no segment's file bytes
// hold it, or the program headers or the word leave the image.
bool elfWordAt(std::string_view image, std::uint32_t address, std::uint32_t& word);

// The elements of the array written one per line after the line
// "<key> = [" up to the line "]": the text between the first two double
// quotes of each element line, escapes as written. `found` is set when the
// key line is there.
std::vector<std::string> tomlStringArray(const std::vector<std::string>& lines,
                                         std::string_view key, bool& found);

// The hexadecimal number after an entry's first "@" (with or without "0x");
// none without "@". Text after "@" without a hexadecimal digit throws
// std::invalid_argument.
std::optional<std::uint64_t> entryAddress(const std::string& entry);

} // namespace veskar2
