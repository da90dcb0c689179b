/*
 * Holds back console output during the start and gives it out again, either to the console or as
 * part of a start error. StartupCapture swaps the stream buffers in begin, and both ways out call
 * restoreBuffers before they print. The other functions are small helpers for the environment, the
 * watch list and paths.
 */
#include "veskar2/run_helpers.h"

#include "platform/fs_path.h"
#include "platform/program_paths.h"
#include "platform/system_info.h"
#include "veskar2/dialogs.h"
#include "veskar2/log_file.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>

namespace veskar2 {

void StartupCapture::begin() {
    // A second swap would save the capture buffer as the original, and the real console buffers
    // would be lost.
    if (active_) {
        return;
    }
    savedOut_ = std::cout.rdbuf(capture_.rdbuf());
    savedErr_ = std::cerr.rdbuf(capture_.rdbuf());
    active_ = true;
}

// Has to run before the capture object goes away, or the streams would point at a dead buffer. The
// captured text stays, and repeated calls do nothing.
void StartupCapture::restoreBuffers() {
    if (!active_) {
        return;
    }
    std::cout.rdbuf(savedOut_);
    std::cerr.rdbuf(savedErr_);
    active_ = false;
}

std::string StartupCapture::take() {
    std::string t = capture_.str();
    capture_.str(std::string());
    // Resets the stream's error flags; the text itself was dropped by the line above.
    capture_.clear();
    return t;
}

void restoreConsoleStreams(StartupCapture& capture) {
    // Restored first, as the text would otherwise be written straight back into the capture.
    capture.restoreBuffers();
    std::cout << capture.take();
    std::cout.flush();
}

int reportStartError(StartupCapture& capture, const std::string& reason, bool showBox) {
    return reportStartError(capture, reason, showBox, exeFolder() / "logs");
}

// Returns 2 even when the error file can't be written. With the reason "[veskar2] bad option", the
// console shows the tag once and the box shows just "bad option".
int reportStartError(StartupCapture& capture, const std::string& reason, bool showBox,
                     const std::filesystem::path& logsFolder) {
    capture.restoreBuffers();
    const std::string captured = capture.text();
    // The parser's own messages come as the reason with their tag: one tag
    // on the line, none in the box.
    constexpr std::string_view tag = "[veskar2] ";
    const bool tagged = reason.compare(0, tag.size(), tag) == 0;
    std::cerr << captured << (tagged ? "" : tag) << reason << std::endl;

    const std::filesystem::path folder = fsPath(logsFolder);
    std::error_code ec;
    // The error code is ignored: without a folder the open below fails, and only the file is left
    // out.
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder / "start-error.txt", std::ios::binary | std::ios::trunc);
    if (out) {
        // Players send this file to others: user names in paths are masked
        // as in the log file.
        out << redactUserLines(captured + reason + "\n");
    }
    out.close();

    if (showBox) {
        showMessage("Veskar II PC could not start:\n\n" + reason.substr(tagged ? tag.size() : 0),
                    true);
    }
    return 2;
}

void setEnvIfUnset(const char* name, const std::string& value) {
    if (std::getenv(name) == nullptr) {
        setEnvironmentValue(name, value, false);
    }
}

std::vector<std::uint32_t> parseWatchList(const char* value) {
    std::vector<std::uint32_t> list;
    if (value == nullptr) {
        return list;
    }
    const std::string text(value);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string piece = text.substr(start, comma - start);
        start = comma + 1;
        // Pieces that are empty, not hexadecimal or wider than 32 bits are
        // skipped: a typo in a diagnostic switch must not stop the run.
        char* end = nullptr;
        // strtoul sets errno on overflow but doesn't clear it on success, so an old ERANGE would
        // reject a good piece.
        errno = 0;
        const unsigned long v = std::strtoul(piece.c_str(), &end, 16);
        if (end == piece.c_str() || errno == ERANGE || v > 0xFFFFFFFFUL ||
            piece.find('-') != std::string::npos) {
            continue;
        }
        list.push_back(static_cast<std::uint32_t>(v));
    }
    return list;
}

std::vector<std::uint32_t> readWatchList() {
    return parseWatchList(std::getenv("PLEXO_WATCH"));
}

std::string toUtf8(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path japaneseDiscPath(const CommandLineOptions& options,
                                       const std::string& setting) {
    if (!options.japaneseIso.empty()) {
        return options.japaneseIso;
    }
    if (!setting.empty()) {
        return std::filesystem::path(setting);
    }
    return options.isoPath.parent_path() / "Veskar II (Japan).iso";
}

} // namespace veskar2
