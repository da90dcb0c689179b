/*
 * Works out the folders of a build and holds the small text and file helpers that the build steps
 * share. Both path functions fill the same three folders, with the work folder inside the game
 * code folder so that finished libraries can be moved into place by a rename. The file helpers
 * report failure by returning false.
 */
#include "veskar2/build_files.h"

#include "abi/code_set_registration.h"
#include "platform/fs_path.h"
#include "platform/program_paths.h"

#include <cstdio>

namespace veskar2 {

BuildPaths buildPaths() {
    BuildPaths paths;
    paths.compilerFolder = exeFolder() / "compiler";
    paths.gameCodeFolder = gameCodeFolder();
    paths.workFolder = paths.gameCodeFolder / "build.tmp";
    return paths;
}

BuildPaths buildPathsFor(const std::filesystem::path& programFolder) {
    BuildPaths paths;
    paths.compilerFolder = programFolder / "compiler";
    paths.gameCodeFolder = programFolder / "game" / "code";
    paths.workFolder = paths.gameCodeFolder / "build.tmp";
    return paths;
}

std::filesystem::path clangResourceFolder(const std::filesystem::path& compilerFolder) {
    return compilerFolder / "lib" / "clang" / "23";
}

// Takes \n, \r\n and a lone \r as one line break each. The text "a\r\n\r\nb\n" gives a, an empty
// line and b: the final break adds no line, and empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool readWholeFile(const std::filesystem::path& path, std::string& bytes) {
    std::FILE* file = std::fopen(fsPathText(path.native()).c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        if (got == 0) {
            break;
        }
        out.append(buffer, got);
    }
    // A zero count from fread means end of file or an error; only ferror tells them apart. On
    // failure the caller's bytes stay untouched.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    if (!ok) {
        return false;
    }
    bytes = std::move(out);
    return true;
}

bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::FILE* file = std::fopen(fsPathText(path.native()).c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may reach the disk only in fclose, so a full disk can show up here.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

} // namespace veskar2
