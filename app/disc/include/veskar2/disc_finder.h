#pragma once

// Finding the disc image at start without asking, and asking for it when
// nothing was found.

#include "platform/dialogs.h"

#include <filesystem>
#include <string>
#include <vector>

namespace veskar2 {

inline constexpr const char* kDefaultImageName = "Veskar II (USA).iso";

// The remembered image (relative to the program's folder), then the default
// name beside the program and in its game folder, then every other .iso
// file there, then game/<default name> under the working folder. True with
// the image that passed checkDiscImage and the label of where it was found;
// each rejected or vanished candidate leaves one note.
bool findDiscImage(const std::string& remembered, std::filesystem::path& found, std::string& label,
                   std::vector<std::string>& notes);
bool findDiscImage(const std::string& remembered, const std::filesystem::path& programFolder,
                   std::filesystem::path& found, std::string& label,
                   std::vector<std::string>& notes);

// checkDiscImage on one candidate: on success sets `found` and `label`, on
// failure appends "disc candidate rejected (label): path: reason".
bool tryDiscCandidate(const std::filesystem::path& candidate, const std::string& candidateLabel,
                      std::filesystem::path& found, std::string& label,
                      std::vector<std::string>& notes);

// The regular files of the folder (links followed) whose extension is .iso
// in any letter case, sorted by path. Unreadable entries are skipped; the
// listing stops at the first iteration error.
std::vector<std::filesystem::path> listIsoFiles(const std::filesystem::path& folder);

// Asks the user for the image: an explaining box, then up to three picks,
// each checked. True with the chosen image; false with the reason.
// VX_TEST_PICK names the pick instead ("cancel" cancels).
bool pickDiscImage(std::filesystem::path& chosen, std::string& reason);
bool pickDiscImage(DialogHost& host, const std::filesystem::path& programFolder,
                   std::filesystem::path& chosen, std::string& reason);

} // namespace veskar2
