/*
 * Finds the disc image without asking, or asks the player for it. The search tries the remembered
 * path, then the default name in both program places, then other .iso files there, and last the
 * working folder; the first image that checkDiscImage accepts wins. Rejections are gathered in
 * `notes` and don't stop the search. The picker is a separate step with its own result: a chosen
 * path, or a reason why there is none.
 */
#include "veskar2/disc_finder.h"

#include "veskar2/dialogs.h"
#include "veskar2/disc_image.h"

#include "platform/env_switches.h"
#include "platform/fs_path.h"
#include "platform/program_paths.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace veskar2 {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCancelled = "cancelled: no disc image was chosen";

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    // The error_code form turns an unreachable path into false instead of an exception.
    return fs::is_regular_file(path, ec);
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string unusable(const std::string& checkReason) {
    return "That file is not usable: " + checkReason + ".";
}

} // namespace

// Writes `found` and `label` only on success, so a rejected candidate leaves them alone and adds
// just one note with the reason. Callers test that the file exists first, which keeps plain
// absences in the default places out of the notes.
bool tryDiscCandidate(const fs::path& candidate, const std::string& candidateLabel, fs::path& found,
                      std::string& label, std::vector<std::string>& notes) {
    std::string reason;
    if (checkDiscImage(candidate, reason)) {
        found = candidate;
        label = candidateLabel;
        return true;
    }
    notes.push_back("disc candidate rejected (" + candidateLabel + "): " + pathToUtf8(candidate) +
                    ": " + reason);
    return false;
}

std::vector<fs::path> listIsoFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(fsPath(folder), ec);
    // A folder that is missing or can't be opened counts as one without images; the "game" folder
    // need not exist.
    if (ec) {
        return files;
    }
    // A failed increment ends the walk, and the files gathered up to then are still returned.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code entryError;
        const fs::path& path = it->path();
        if (!it->is_regular_file(entryError) || entryError) {
            continue;
        }
        // The extension is compared in lower case, so DISC.ISO is found as well.
        if (lowerAscii(path.extension().string()) == ".iso") {
            files.push_back(path);
        }
    }
    // Directory order is unspecified; sorting makes the same image win on every run when several
    // would do.
    std::sort(files.begin(), files.end());
    return files;
}

bool findDiscImage(const std::string& remembered, fs::path& found, std::string& label,
                   std::vector<std::string>& notes) {
    return findDiscImage(remembered, exeFolder(), found, label, notes);
}

bool findDiscImage(const std::string& remembered, const fs::path& programFolder, fs::path& found,
                   std::string& label, std::vector<std::string>& notes) {
    if (!remembered.empty()) {
        // Text that isn't UTF-8 is noted and not tried as a path; the search then goes on as if
        // nothing were remembered.
        if (!isValidUtf8(remembered)) {
            notes.push_back("the remembered disc image path is not valid text: " + remembered);
        } else {
            fs::path path = fsPath(fs::path(remembered));
            // A relative path counts from the program's folder, not the working folder, so it
            // means the same wherever the program is started from.
            if (path.is_relative()) {
                path = programFolder / path;
            }
            if (isRegularFile(path)) {
                // A remembered image that fails the check doesn't end the search: its note is
                // added and the default places follow.
                if (tryDiscCandidate(path, "remembered", found, label, notes)) {
                    return true;
                }
            } else {
                notes.push_back("remembered disc image has moved or was deleted: " + remembered);
            }
        }
    }
    const std::pair<fs::path, const char*> places[] = {
        {programFolder, "beside the program"},
        {programFolder / "game", "game folder"},
    };
    // The default name is tried in both places before any other .iso, so a default image in the
    // game folder wins over a differently named one beside the program.
    for (const auto& [place, placeLabel] : places) {
        const fs::path candidate = place / kDefaultImageName;
        if (isRegularFile(candidate) &&
            tryDiscCandidate(candidate, placeLabel, found, label, notes)) {
            return true;
        }
    }
    for (const auto& [place, placeLabel] : places) {
        for (const fs::path& candidate : listIsoFiles(place)) {
            // The loop above has already tried this name; a second try would repeat the whole
            // check and its note.
            if (candidate.filename() == kDefaultImageName) {
                continue;
            }
            if (tryDiscCandidate(candidate, placeLabel, found, label, notes)) {
                return true;
            }
        }
    }
    const fs::path working = fs::path("game") / kDefaultImageName;
    if (isRegularFile(working)) {
        std::error_code ec;
        // Made absolute so that the result still holds if the working folder changes later; if
        // that fails, the relative path is used.
        const fs::path absolute = fs::absolute(working, ec);
        return tryDiscCandidate(ec ? working : absolute, "working folder", found, label, notes);
    }
    return false;
}

bool pickDiscImage(fs::path& chosen, std::string& reason) {
    return pickDiscImage(systemDialogs(), exeFolder(), chosen, reason);
}

bool pickDiscImage(DialogHost& host, const fs::path& programFolder, fs::path& chosen,
                   std::string& reason) {
    // Stands in for the player: "cancel" acts as a closed picker, any other value as the chosen
    // file, which must pass the same check. It comes before the unattended test, so it works with
    // VX_NO_MESSAGE_BOX set too.
    if (const char* pick = env::text("VX_TEST_PICK"); env::on("VX_TEST_PICK")) {
        const std::string value(pick);
        if (value == "cancel") {
            reason = kCancelled;
            return false;
        }
        std::string checkReason;
        if (!checkDiscImage(value, checkReason)) {
            reason = unusable(checkReason);
            return false;
        }
        chosen = value;
        return true;
    }
    // Without a display no one can answer: the run counts as unattended.
    if (env::on("VX_NO_MESSAGE_BOX") || !host.canAsk()) {
        reason = "no disc image found, and no picker in an unattended run (--iso <file.iso> "
                 "names it)";
        return false;
    }
    if (!host.showBox("Veskar II PC",
                      "Veskar II PC needs a disc image (.iso) of your own US Veskar II disc "
                      "(SLUS-29713).\n\nChoose it in the next window. The program remembers it, "
                      "so this is asked once.",
                      BoxIcon::information, BoxButtons::okCancel)) {
        reason = kCancelled;
        return false;
    }
    // Up to three picks. A cancelled picker or warning box ends the loop at once with the
    // cancelled reason, replacing that of an earlier rejected file.
    for (int pick = 1; pick <= 3; ++pick) {
        const fs::path file = browseForDiscImage(host, programFolder);
        if (file.empty()) {
            reason = kCancelled;
            return false;
        }
        std::string checkReason;
        if (checkDiscImage(file, checkReason)) {
            chosen = file;
            return true;
        }
        reason = unusable(checkReason);
        // After the third rejected file there is nothing left to offer, so no box is shown and the
        // caller gets the reason of that last check.
        if (pick == 3) {
            return false;
        }
        if (!host.showBox("Veskar II PC",
                          reason + "\n\nChoose the .iso of the US Veskar II disc (SLUS-29713).",
                          BoxIcon::warning, BoxButtons::okCancel)) {
            reason = kCancelled;
            return false;
        }
    }
    return false;
}

} // namespace veskar2
