/*
 * Decides whether an image is the disc this build accepts, and unpacks the boot program,
 * SYSTEM.CNF and the modules from it. The check refuses a boot program with another digest, while
 * extraction only warns about it and goes on. Extraction writes each file through a temporary one
 * and finishes with a marker holding the sizes and the digest. extractionCurrent later rebuilds
 * that text from the files on disk, so both sides must keep to the same format.
 */
#include "veskar2/disc_image.h"

#include "veskar2/disc_identity.h"
#include "veskar2/iso9660.h"

#include "platform/fs_path.h"
#include "platform/sha256.h"
#include "platform/shell_helpers.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace veskar2 {
namespace {

namespace fs = std::filesystem;

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fsPath(path), ec);
}

bool matchesIdentity(const std::vector<std::uint8_t>& bytes) {
    const std::string expected = bootProgramIdentity();
    const std::string digest = sha256Hex(bytes);
    // Both empty cases are ruled out first: an unknown identity and a failed digest would
    // otherwise compare equal and accept any file.
    return !expected.empty() && !digest.empty() && digest == expected;
}

// A module is copied only under a name that is a plain file name on every
// system: letters, digits, '_', '-' and single dots, at most 64 bytes.
bool safeModuleName(const IsoDirEntry& entry) {
    const std::string& name = entry.name;
    // The name becomes part of a path under the destination. The character test below refuses
    // separators but lets dots through, so "." and ".." have to be refused here.
    if (entry.isDirectory || name.empty() || name.size() > 64 || name == "." || name == ".." ||
        name.find("..") != std::string::npos) {
        return false;
    }
    for (const char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

// Goes from cheap to costly: file type, descriptor, length, directory, and only then the read and
// digest of the boot program. The first failure sets `reason`, a clause without a full stop that
// callers build into a sentence.
bool checkDiscImage(const fs::path& image, std::string& reason) {
    const fs::path path = fsPath(image);
    if (!isRegularFile(path)) {
        std::error_code ec;
        reason = fs::is_directory(path, ec) ? "it is a folder, not a disc image file"
                                            : "the file does not exist";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = "the file could not be opened";
        return false;
    }
    IsoVolume volume;
    if (!readIsoVolume(in, volume)) {
        reason = "it is not a disc image in .iso form (ISO 9660)";
        return false;
    }
    const std::uint64_t imageSize = isoImageSize(in);
    // Multiplied in 64 bits: 2,100,000 blocks need 4,300,800,000 bytes, which 32 bits can't hold.
    // A file longer than the volume passes; only a shorter one is refused.
    if (static_cast<std::uint64_t>(volume.volumeBlocks) * kIsoBlockBytes > imageSize) {
        reason = "the file is incomplete (shorter than the disc it describes)";
        return false;
    }
    std::vector<IsoDirEntry> root;
    if (!readIsoDirectory(in, imageSize, volume.rootExtentLba, volume.rootSize, root)) {
        reason = "the disc's directory cannot be read";
        return false;
    }
    // Points into `root` after the search, so `root` must not change before the boot program has
    // been read.
    const IsoDirEntry* boot = nullptr;
    const IsoBootListing listing = findIsoBootProgram(root, boot);
    if (listing == IsoBootListing::twice) {
        reason = "it is not the US release of Veskar II (SLUS_297.13 is listed twice)";
        return false;
    }
    if (listing == IsoBootListing::missing) {
        reason = "it is not the US release of Veskar II (SLUS_297.13 is missing)";
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!readIsoFile(in, *boot, bytes)) {
        reason = "the boot program SLUS_297.13 cannot be read";
        return false;
    }
    if (!matchesIdentity(bytes)) {
        reason = identityIsTheDemoDisc()
                     ? "this build accepts only the project's demo disc (a player's build is "
                       "made for the US release's boot program: see the README)"
                     : "its boot program differs from the US release's (another release or a "
                       "changed copy)";
        return false;
    }
    return true;
}

// Writes files while it walks the root, so a failure can leave some of them in place. `warning`
// may be set even when the result is true: it reports a boot program with another digest, which is
// extracted all the same.
bool extractBootProgram(const fs::path& image, const fs::path& destination, std::string& error,
                        std::string& warning) {
    std::ifstream in(fsPath(image), std::ios::binary);
    if (!in) {
        error = "cannot open the disc image " + image.string();
        return false;
    }
    IsoVolume volume;
    if (!readIsoVolume(in, volume)) {
        error = "not an ISO 9660 disc image: " + image.string();
        return false;
    }
    const std::uint64_t imageSize = isoImageSize(in);
    std::vector<IsoDirEntry> root;
    if (!readIsoDirectory(in, imageSize, volume.rootExtentLba, volume.rootSize, root)) {
        error = "unreadable disc directory";
        return false;
    }
    const IsoDirEntry* boot = nullptr;
    // Only a double listing stops here. A missing program leaves `boot` null, no entry matches it
    // in the loop, and the test after the loop reports it.
    if (findIsoBootProgram(root, boot) == IsoBootListing::twice) {
        error = "SLUS_297.13 is listed twice on this disc: it is not the US release of Veskar II "
                "(SLUS-29713)";
        return false;
    }
    const fs::path target = fsPath(destination);
    const fs::path folder = target.parent_path();
    bool bootWritten = false;
    bool systemCnfWritten = false;
    int modulesWritten = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> bootBytes;
    for (const IsoDirEntry& entry : root) {
        // Compared by address, so exactly the record the search settled on is extracted.
        if (&entry == boot) {
            if (!readIsoFile(in, entry, bytes)) {
                error = "could not read SLUS_297.13 from the disc image";
                return false;
            }
            // `bytes` is reused for the files that follow, and the marker needs the size and
            // digest of the boot program at the end.
            bootBytes = bytes;
            if (!matchesIdentity(bytes)) {
                warning = "the boot program is not the one this build was made for (another "
                          "release, or a changed copy): expect problems";
            }
            if (!writeFileAtomic(target, bytes)) {
                error = "could not write " + destination.string();
                return false;
            }
            bootWritten = true;
        } else if (!entry.isDirectory && isoNameEquals(entry.name, "SYSTEM.CNF")) {
            if (!readIsoFile(in, entry, bytes) || !writeFileAtomic(folder / "SYSTEM.CNF", bytes)) {
                error = "could not extract SYSTEM.CNF";
                return false;
            }
            systemCnfWritten = true;
        } else if (entry.isDirectory && isoNameEquals(entry.name, "MODULES")) {
            std::vector<IsoDirEntry> modules;
            if (!readIsoDirectory(in, imageSize, entry.extentLba, entry.size, modules)) {
                error = "unreadable MODULES folder on the disc";
                return false;
            }
            for (const IsoDirEntry& module : modules) {
                // A name that fails the test is passed over without an error and isn't counted, so
                // a folder with only such names ends in the "missing" error below.
                if (!safeModuleName(module)) {
                    continue;
                }
                if (!readIsoFile(in, module, bytes) ||
                    !writeFileAtomic(folder / "MODULES" / module.name, bytes)) {
                    error = "could not extract MODULES\\" + module.name;
                    return false;
                }
                ++modulesWritten;
            }
        }
    }
    if (!bootWritten) {
        error = "SLUS_297.13 not found on this disc: it is not the US release of Veskar II "
                "(SLUS-29713)";
        return false;
    }
    if (!systemCnfWritten || modulesWritten == 0) {
        error = "SYSTEM.CNF or the MODULES folder is missing on this disc";
        return false;
    }
    // Written last, once all the files are in place, so a first extraction that stops early leaves
    // no marker and doesn't count as current.
    const std::string marker = extractionMarker(imageSize, bootBytes.size(), sha256Hex(bootBytes));
    if (!writeFileAtomic(folder / "extracted.ok",
                         std::vector<std::uint8_t>(marker.begin(), marker.end()))) {
        error = "could not write the extraction marker";
        return false;
    }
    return true;
}

// Three lines, each ended by a newline, for example "image_size=4096", "boot_size=100" and
// "boot_sha256=" with the digest. extractionCurrent compares the text exactly, so a change here
// must be made there too, and it makes existing extractions count as out of date.
std::string extractionMarker(std::uint64_t imageSize, std::uint64_t bootSize,
                             const std::string& bootDigest) {
    return "image_size=" + std::to_string(imageSize) + "\nboot_size=" + std::to_string(bootSize) +
           "\nboot_sha256=" + bootDigest + "\n";
}

// True only when the marker fits both the image's present size and the extracted boot program. The
// image is compared by size alone, and SYSTEM.CNF and the modules aren't looked at.
bool extractionCurrent(const fs::path& destination, const fs::path& image) {
    const fs::path target = fsPath(destination);
    if (!isRegularFile(target)) {
        return false;
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(fsPath(image), ec);
    // An image whose size can't be found gives -1, which no marker written by extraction holds, so
    // the result is false.
    const std::string imageLine =
        "image_size=" + (ec ? std::string("-1") : std::to_string(size)) + "\n";
    const std::uintmax_t bootSize = fs::file_size(target, ec);
    if (ec) {
        return false;
    }
    std::ifstream marker(target.parent_path() / "extracted.ok", std::ios::binary);
    if (!marker) {
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(marker)),
                           std::istreambuf_iterator<char>());
    // An edited copy of the same size costs one digest of a few MiB.
    const std::string sizeLines = imageLine + "boot_size=" + std::to_string(bootSize) + "\n";
    // The sizes are compared first, so the boot program is hashed only when they already fit.
    if (text.compare(0, sizeLines.size(), sizeLines) != 0) {
        return false;
    }
    const std::string digest = sha256OfFile(target);
    // The whole text must match, so extra bytes after the digest also make the marker stale. An
    // empty digest means the file could not be hashed.
    return !digest.empty() && text == sizeLines + "boot_sha256=" + digest + "\n";
}

// The bytes go to a ".part" file beside the target, which replaces it only once it is complete. A
// failed write therefore leaves an existing target as it was, and the part file is removed. Two
// writers of the same target would share one part file.
bool writeFileAtomic(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    const fs::path to = fsPath(target);
    std::error_code ec;
    if (to.has_parent_path()) {
        // The error is not tested here: if the folder can't be made, opening the part file fails
        // just below.
        fs::create_directories(to.parent_path(), ec);
    }
    fs::path part = to;
    part += ".part";
    {
        std::FILE* file = std::fopen(part.c_str(), "wb");
        if (file == nullptr) {
            return false;
        }
        // An empty vector may have a null data pointer, so nothing is written and the result is an
        // empty file.
        const bool written =
            bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // fclose flushes what is still buffered, so a full disk may show only here; its result
        // counts as much as that of fwrite.
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed) {
            fs::remove(part, ec);
            return false;
        }
    }
    if (!replaceFile(part, to)) {
        fs::remove(part, ec);
        return false;
    }
    return true;
}

} // namespace veskar2
