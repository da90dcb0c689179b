/*
 * Keeps a process-wide list of ROM profiles and picks the one that best fits a program, whose
 * files then fill the in-memory file map of a RomProfiles object. Registration appends to the list
 * under its mutex; selectRomProfile copies the list under the same mutex, scores the copy and lays
 * the winner's files over the built-in defaults. Stores and lookups both pass names through
 * normalizeRomPath, so different spellings meet at one key.
 */
#include "runtime/files/rom_profiles.h"

#include <mutex>

namespace veskar2 {
namespace {

struct Registry {
    std::mutex lock;
    std::vector<RomProfile> profiles;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Folds A to Z alone and ignores the locale, so the bytes of UTF-8 names pass through unchanged.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

// -1: the profile does not fit the program; otherwise one point per field
// that it names and the program matches.
int scoreProfile(const RomProfile& profile, const RomProgramIdentity& program) {
    // An empty name or a zero number demands nothing, so a profile that names no field scores 0
    // and can serve as a fallback. One mismatch rejects a profile even when its other fields
    // match.
    int score = 0;
    if (!profile.bootFileName.empty()) {
        if (!equalsIgnoringAsciiCase(profile.bootFileName, program.bootFileName))
            return -1;
        ++score;
    }
    if (profile.entryPoint != 0) {
        if (profile.entryPoint != program.entryPoint)
            return -1;
        ++score;
    }
    if (profile.crc32 != 0) {
        if (profile.crc32 != program.crc32)
            return -1;
        ++score;
    }
    return score;
}

} // namespace

std::string normalizeRomPath(std::string_view name) {
    // "ROM0:/romver" and "rom0:ROMVER" both end up as "romver".
    if (name.size() >= 5 && equalsIgnoringAsciiCase(name.substr(0, 5), "rom0:"))
        name.remove_prefix(5);
    while (!name.empty() && (name.front() == '/' || name.front() == '\\'))
        name.remove_prefix(1);
    std::string key(name);
    for (char& c : key)
        c = c == '\\' ? '/' : asciiLower(c);
    return key;
}

RomProfiles::RomProfiles() {
    installDefaultFiles();
}

void RomProfiles::installDefaultFiles() {
    static constexpr std::string_view romVersion = "0200AC20040614";
    files_[normalizeRomPath("ROMVER")] = std::vector<uint8_t>(romVersion.begin(), romVersion.end());
}

void RomProfiles::applyProfileFiles(const std::map<std::string, std::vector<uint8_t>>& files) {
    // An equal key overwrites, so a profile can replace the default ROMVER.
    for (const auto& [name, content] : files)
        files_[normalizeRomPath(name)] = content;
}

bool RomProfiles::fileSize(std::string_view name, uint64_t& size) const {
    const auto found = files_.find(normalizeRomPath(name));
    if (found == files_.end())
        return false;
    size = found->second.size();
    return true;
}

bool RomProfiles::readFile(std::string_view name, std::vector<uint8_t>& content) const {
    const auto found = files_.find(normalizeRomPath(name));
    if (found == files_.end()) {
        // A miss empties the caller's buffer, whereas fileSize leaves its size argument as it was.
        content.clear();
        return false;
    }
    content = found->second;
    return true;
}

bool selectRomProfile(RomProfiles& profiles, const RomProgramIdentity& program,
                      std::string* error) {
    profiles.clear();
    profiles.installDefaultFiles();

    std::vector<RomProfile> list;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // best and partner point into this copy, so a registration on another thread cannot
        // invalidate them.
        list = r.profiles;
    }

    const RomProfile* best = nullptr;
    const RomProfile* partner = nullptr;
    int bestScore = -1;
    for (const RomProfile& profile : list) {
        const int score = scoreProfile(profile, program);
        if (score < 0)
            continue;
        if (score > bestScore) {
            best = &profile;
            // A higher score cancels an earlier tie: scores 1, 1, 2 leave no partner, while 1, 2,
            // 2 are ambiguous.
            partner = nullptr;
            bestScore = score;
        } else if (score == bestScore) {
            partner = &profile;
        }
    }
    // No fitting profile is not an error; the program runs with the default files.
    if (!best)
        return true;
    if (partner) {
        if (error)
            *error = "ambiguous ROM profiles '" + best->group + ":" + best->name + "' and '" +
                     partner->group + ":" + partner->name + "'";
        return false;
    }
    profiles.applyProfileFiles(best->files);
    return true;
}

void registerRomProfile(const RomProfile& profile) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.profiles.push_back(profile);
}

void clearRomProfileRegistry() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.profiles.clear();
}

} // namespace veskar2
