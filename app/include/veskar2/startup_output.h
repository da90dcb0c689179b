#pragma once

// What main writes before the log file opens: the capture that holds it, and
// where it goes next, back to the console or into the report of a start
// error.

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>

namespace veskar2 {

// The early output of main: standard output and standard error both write
// into one in-memory stream until the log file is open or the console
// streams are given back.
class StartupCapture {
public:
    StartupCapture() = default;
    StartupCapture(const StartupCapture&) = delete;
    StartupCapture& operator=(const StartupCapture&) = delete;

    // Saves the current buffers of cout and cerr and points both at the capture.
    void begin();
    // Puts the saved buffers back (once begin() has run).
    void restoreBuffers();
    // The captured text; take() also empties the capture.
    std::string text() const { return capture_.str(); }
    std::string take();

private:
    std::streambuf* savedOut_ = nullptr;
    std::streambuf* savedErr_ = nullptr;
    bool active_ = false;
    std::ostringstream capture_;
};

// Gives cout and cerr their own buffers back, writes the captured text to
// standard output, flushes it and empties the capture.
void restoreConsoleStreams(StartupCapture& capture);

// Reports a start error on standard error, in logs/start-error.txt beside
// the program (masked like the log file) and, when wanted, in a message box.
// Returns 2, the exit code of a start error.
int reportStartError(StartupCapture& capture, const std::string& reason, bool showBox);
// What the start-error box says of a reason: its first line without the
// tag, and where the usage text followed it a pointer to --help instead,
// wrapped to lines of at most kStartErrorBoxColumns characters so that the
// box fits the screen.
constexpr std::size_t kStartErrorBoxColumns = 72;
std::string startErrorBoxText(const std::string& reason);
int reportStartError(StartupCapture& capture, const std::string& reason, bool showBox,
                     const std::filesystem::path& logsFolder);

} // namespace veskar2
