#pragma once

#include "veskar2/command_line.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

class PS2Runtime;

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

// Writes the variable only when it is not set; a value the user set wins.
void setEnvIfUnset(const char* name, const std::string& value);

// The guest addresses of PLEXO_WATCH (hexadecimal, comma separated).
std::vector<std::uint32_t> readWatchList();
std::vector<std::uint32_t> parseWatchList(const char* value);

std::string toUtf8(const std::filesystem::path& path);

// The Japanese disc image: --japanese-iso, else the setting, else
// "Veskar II (Japan).iso" beside the US image.
std::filesystem::path japaneseDiscPath(const CommandLineOptions& options,
                                       const std::string& setting);

// What the --seconds watchdog thread is given. main owns the stop flag and
// the thread handle; the runtime outlives the thread.
struct Watchdog {
    PS2Runtime* runtime = nullptr;
    std::atomic<uint8_t>* stopFlag = nullptr;
    int32_t seconds = 0;
    // Rounds of 100 ms the runtime is given to stop after the request.
    int32_t graceRounds = 150;
};

// The watchdog thread's body: a status block every 10 s; at the deadline a
// last block, the stop request, and _Exit(3) when the run has not stopped
// within the grace time.
void runWatchdog(Watchdog watchdog);
// Sets the stop flag and joins the thread when it is joinable. Main thread
// only; a second call only sets the flag again.
void stopWatchdog(std::atomic<uint8_t>& stopFlag, std::thread& thread);

// The run status block on standard output: the rates since the previous
// call, the guest threads and semaphores, and the PLEXO_WATCH words.
void printRunStatus(PS2Runtime& runtime);
// The block's text without its end of line; moves the same memory on.
std::string runStatusText(PS2Runtime& runtime);

// The far-soldier block at guest 0x000F0000, from VX_FAR_SOLDIERS and
// VX_SOLDIER_DISTANCE, with its line on standard output.
void setupFarSoldiers(uint8_t* rdram);

// The hooks main gives the runtime when something needs them.
void onWindowReady(PS2Runtime* runtime, uint64_t user);
void onFrame(PS2Runtime* runtime, uint64_t user);
void onShutdown(PS2Runtime* runtime, uint64_t user);

} // namespace veskar2
