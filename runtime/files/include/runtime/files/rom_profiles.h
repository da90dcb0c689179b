#pragma once

// The rom0: device: a few small boot-ROM files served from memory, above all
// ROMVER. A process-wide registry of profiles can lay other files over the
// built-in set for particular boot programs; the ELF loader picks one after
// each boot program load.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

// The lookup key of a rom0: name: without "rom0:" (any case) and leading
// separators, backslashes as slashes, ASCII lower case.
std::string normalizeRomPath(std::string_view name);

class RomProfiles {
public:
    RomProfiles();

    // Puts the built-in files (ROMVER) in, replacing files of the same name.
    void installDefaultFiles();
    // Each file under its normalised name, replacing what is there.
    void applyProfileFiles(const std::map<std::string, std::vector<uint8_t>>& files);
    void clear() { files_.clear(); }

    bool fileSize(std::string_view name, uint64_t& size) const;
    // A copy of the content; the vector is emptied when the file is missing.
    bool readFile(std::string_view name, std::vector<uint8_t>& content) const;
    size_t fileCount() const { return files_.size(); }

private:
    std::map<std::string, std::vector<uint8_t>> files_;
};

struct RomProfile {
    std::string name;
    std::string group;
    std::string bootFileName; // empty: any program
    uint32_t entryPoint = 0;  // 0: any
    uint32_t crc32 = 0;       // 0: any
    std::map<std::string, std::vector<uint8_t>> files;
};

// What the loader knows of the boot program it loaded.
struct RomProgramIdentity {
    std::string bootFileName; // after the ELF path's last separator
    uint32_t entryPoint = 0;
    uint32_t crc32 = 0; // 0 when the loader could not compute it
};

// Resets the files to the built-in set and lays the best matching profile
// over them. False, with the text in error when one is given, when two
// profiles tie for the best score.
bool selectRomProfile(RomProfiles& profiles, const RomProgramIdentity& program, std::string* error);
inline bool selectRomProfile(RomProfiles& profiles, const RomProgramIdentity& program,
                             std::string& error) {
    return selectRomProfile(profiles, program, &error);
}

// The registry starts empty and nothing in the program adds to it; these
// calls let a test (or a later tool) supply profiles.
void registerRomProfile(const RomProfile& profile);
void clearRomProfileRegistry();

} // namespace veskar2
