/*
 * Holds back console output during startup and later decides where it goes. After begin, cout and
 * cerr both write into one buffer, which keeps their order. On success restoreConsoleStreams
 * replays it to the log's output; on failure reportStartError sends it with the reason to the
 * error stream and a text file, and can show a box. Both give the streams their own buffers back
 * before they write.
 */
#include "veskar2/startup_output.h"

#include "platform/fs_path.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "veskar2/dialogs.h"
#include "veskar2/log_file.h"

#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>

namespace veskar2 {

// A second call must do nothing: it would save the capture's own buffer as the original, and the
// real console buffers would be lost.
void StartupCapture::begin() {
    if (active_) {
        return;
    }
    savedOut_ = std::cout.rdbuf(capture_.rdbuf());
    savedErr_ = std::cerr.rdbuf(capture_.rdbuf());
    active_ = true;
}

// Has to run before the capture is destroyed, or cout and cerr would keep pointing into a buffer
// that is gone. The text captured so far stays in place.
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
    // Replacing the text does not reset the stream's error flags, so they are cleared separately.
    capture_.clear();
    return t;
}

void restoreConsoleStreams(StartupCapture& capture) {
    capture.restoreBuffers();
    log::write(log::Stream::out, capture.take());
    log::flush(log::Stream::out);
}

int reportStartError(StartupCapture& capture, const std::string& reason, bool showBox) {
    return reportStartError(capture, reason, showBox, exeFolder() / "logs");
}

// Returns 2 whether or not the file could be written or the box was shown.
int reportStartError(StartupCapture& capture, const std::string& reason, bool showBox,
                     const std::filesystem::path& logsFolder) {
    capture.restoreBuffers();
    const std::string captured = capture.text();
    // The parser's own messages come as the reason with their tag: one tag
    // on the line, none in the box.
    constexpr std::string_view tag = log::blocks::veskar2Err.tag;
    const bool tagged = reason.compare(0, tag.size(), tag) == 0;
    log::write(log::Stream::err, captured);
    log::put(tagged ? log::blocks::err : log::blocks::veskar2Err, reason + "\n");
    log::flush(log::Stream::err);

    const std::filesystem::path folder = fsPath(logsFolder);
    std::error_code ec;
    // With an error code a failure does not throw; the file then fails to open and is skipped, and
    // the box still appears.
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder / "start-error.txt", std::ios::binary | std::ios::trunc);
    if (out) {
        // Players send this file to others: user names in paths are masked
        // as in the log file.
        out << redactUserLines(captured + reason + "\n");
    }
    out.close();

    if (showBox) {
        showMessage(startErrorBoxText(reason), true);
    }
    return 2;
}

namespace {

// The words of a line in lines of at most `columns` characters; a word
// longer than that (a long path) is cut.
void wrapInto(std::string_view line, std::size_t columns, std::string& out) {
    std::string current;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t space = line.find(' ', at);
        std::string_view word =
            line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
        at = space == std::string_view::npos ? line.size() : space + 1;
        while (!word.empty()) {
            // With 10 columns, "ab" followed by a word of 15 characters first writes out "ab",
            // since 2 + 1 + 15 is over 10. The word then gives a full line of 10, and its last 5
            // characters start the next one. The width must be above zero, because each pass has
            // to take at least one character off the word.
            if (!current.empty() && current.size() + 1 + word.size() > columns) {
                out += current + "\n";
                current.clear();
            }
            const std::size_t room = columns - (current.empty() ? 0 : current.size() + 1);
            const std::string_view piece = word.substr(0, room);
            if (!current.empty()) {
                current += ' ';
            }
            current.append(piece.data(), piece.size());
            word.remove_prefix(piece.size());
        }
    }
    // The last line goes out without a newline, so callers add their own breaks.
    out += current;
}

} // namespace

std::string startErrorBoxText(const std::string& reason) {
    constexpr std::string_view tag = log::blocks::veskar2Err.tag;
    std::string_view error(reason);
    if (error.compare(0, tag.size(), tag) == 0) {
        error.remove_prefix(tag.size());
    }
    // The usage text follows an unknown switch's line; the box points to
    // --help instead of showing it.
    const std::size_t usage = error.find("\nusage: ");
    const bool withUsage = usage != std::string_view::npos;
    error = error.substr(0, usage);
    // Newlines left at the end would show as empty lines in the box.
    while (!error.empty() && error.back() == '\n') {
        error.remove_suffix(1);
    }
    std::string text;
    wrapInto("Veskar II PC could not start:", kStartErrorBoxColumns, text);
    text += "\n";
    // Each line brings its own newline in front, which together with the one above leaves a blank
    // line under the heading. "a\nb" gives the heading, a blank line, "a" and "b"; an empty reason
    // still passes once.
    while (true) {
        const std::size_t end = error.find('\n');
        text += "\n";
        wrapInto(error.substr(0, end), kStartErrorBoxColumns, text);
        if (end == std::string_view::npos) {
            break;
        }
        error.remove_prefix(end + 1);
    }
    if (withUsage) {
        text += "\n\n";
        wrapInto("See veskar2 --help for the switches it takes.", kStartErrorBoxColumns, text);
    }
    return text;
}

} // namespace veskar2
