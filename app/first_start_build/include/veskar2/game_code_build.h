#pragma once

// The first-start build of the game code: the two front ends (console lines
// or the progress window), the driver around the build with its lock, log
// and result codes, and the steps that turn the disc image into the three
// code-set libraries and built.txt.

#include "veskar2/build_files.h"
#include "veskar2/disc_reading.h"
#include "veskar2/tool_run.h"

#include "platform/program_paths.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veskar2 {

// Result codes of a build: 0 built (or already built), then the failures.
inline constexpr int buildOk = 0;
inline constexpr int buildFailed = 20;
inline constexpr int buildWrongDisc = 21;
inline constexpr int buildNoSpace = 22;
inline constexpr int buildStopped = 23;
inline constexpr int buildBusy = 24;
inline constexpr int buildCompilerDamaged = 25;

// The result code of a failed step's code: itself when it is a failure code
// (20-25), else 20, so that no failure reads as a success or as another
// program's code.
int failureResultCode(int stepCode);

// The user text of a result code ("" for 0). For a damaged compiler folder
// it says how to mend it: a program folder inside a build folder of the
// source tree (one whose parent holds CMakeCache.txt) builds it again with
// the build target that makes it; a player's unpacks the release again.
std::string buildFailureText(int code, const std::filesystem::path& programFolder = exeFolder());

// Called with a fraction (0 start, 1 done) and a UTF-8 text, from whichever
// build thread reports, job threads included.
using BuildProgress = std::function<void(double, const std::string&)>;

// A failed step: a result code and a message for the user.
class Fail : public std::runtime_error {
public:
    Fail(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// logs/build-game-code.log, rewritten by every attempt, and the progress
// callback. Every write is serialised.
class BuildLog {
public:
    BuildLog(const std::filesystem::path& file, BuildProgress progress);
    void line(const std::string& text);
    // "[progress <%f>] text" in the log, then the callback with the fraction
    // clamped to 0..1.
    void progress(double fraction, const std::string& text);

private:
    std::mutex mutex_;
    std::ofstream file_;
    BuildProgress progress_;
};

// Bytes free for this user on the file system of a folder; none when it
// cannot be told (no check then).
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> freeSpaceOf(const std::filesystem::path& folder);

// Where a build runs: the program folder (compiler, game and logs beside
// it) and how free space is measured.
struct BuildSetup {
    std::filesystem::path programFolder;
    FreeSpaceProbe freeSpace = freeSpaceOf;
};
BuildSetup defaultBuildSetup();

// One job per 600 MiB of available memory, at most cores - 1, at least 1;
// cores counts at least 2.
std::size_t buildJobCount(unsigned hardwareThreads, std::uint64_t availableBytes);
// MemAvailable of /proc/meminfo in bytes; 0 when unreadable.
std::uint64_t availableMemoryBytes();

// The stamp's and the batches' clang arguments for this compiler folder.
std::vector<std::string> clangFlags(const std::filesystem::path& compilerFolder);

// The regular files directly in a folder whose extension is exactly ".cpp",
// sorted by file name; a folder that cannot be opened gives none.
std::vector<std::filesystem::path> listCppFiles(const std::filesystem::path& folder);

// A path as UTF-8 with every backslash made a slash, for #include lines.
std::string toGenericUtf8(const std::filesystem::path& path);

// The text of one batch file: an #include line per source.
std::string batchFileText(const std::vector<std::filesystem::path>& sources);

// "" when the library passes; else the first reason, in the order of the
// checks. `expectedExports` maps each export to true (code) or false (data).
std::string checkGameDll(const std::filesystem::path& library,
                         const std::map<std::string, bool>& expectedExports);
std::string checkGameDllBytes(std::string_view bytes,
                              const std::map<std::string, bool>& expectedExports);

// True when a relocatable object holds a section run at load
// (.init_array, .preinit_array or .ctors, with or without a suffix).
bool objectHasStaticInitialiser(std::string_view objectBytes);

// Runs the whole build for one attempt; made by runGameCodeBuild.
class Builder {
public:
    Builder(const BuildPaths& paths, const BuildSetup& setup, BuildLog& log, BuildStopFlag& stop,
            ProcessJob& job, bool jobReady);

    // All steps; returns only with built.txt in place, otherwise throws.
    void build(const std::filesystem::path& disc);

    [[noreturn]] void fail(int code, const std::string& message) const;
    // Fails with 23 "Stopped." when the stop flag is set.
    void checkStop() const;

    const BuildPaths& paths() const { return paths_; }
    BuildLog& log() const { return log_; }
    BuildStopFlag& stopFlag() const { return stop_; }
    ProcessJob& job() const { return job_; }
    bool workFolderInUse() const { return workFolderInUse_; }

    // One clang run and the object it makes.
    struct CompileJob {
        std::vector<std::string> argv;
        std::filesystem::path object;
    };

private:
    void checkTools();
    void readDisc(const std::filesystem::path& disc);
    void prepare();
    void analyse();
    void prepareAudit();
    void translate();
    void writeRegistry();
    void makeBatches();
    void compile();
    void link();
    void place();
    void compareWithDeveloperBuild();
    void finish();

    BuildPaths paths_;
    BuildSetup setup_;
    BuildLog& log_;
    BuildStopFlag& stop_;
    ProcessJob& job_;
    bool jobReady_;
    bool workFolderInUse_ = false;

    std::vector<std::string> environment_;
    std::string bootProgram_;
    std::string bootDigest_;
    std::vector<OverlayFile> overlays_;
    const OverlayFile* appOverlay_ = nullptr;
    std::vector<std::pair<std::string, const OverlayFile*>> overlaySets_;
    std::string appElf_;
    std::uint64_t auditRows_ = 0;
    std::size_t jobs_ = 1;
    std::vector<CompileJob> compileJobs_;
    std::vector<std::string> libraries_;
    std::map<std::string, std::vector<std::filesystem::path>> libraryObjects_;
    std::string stamp_;
    std::uint64_t startMs_ = 0;
};

// What the translation jobs of one build share.
struct TranslationContext {
    const Builder* builder = nullptr;
    std::filesystem::path gen, logs, elf;
    const std::vector<std::string>* environment = nullptr;
    std::uint64_t auditRows = 0;
    const std::vector<std::pair<std::string, const OverlayFile*>>* overlaySets = nullptr;
    std::string_view bootProgram;
    const OverlayFile* appOverlay = nullptr;
    std::mutex mutex;
    std::string firstError;
    std::atomic<std::uint64_t> done{0};
    std::uint64_t total = 0;
};

// Task i: 0 the resident set, 1 the audit set, 2 + k overlay set k. Never
// throws for a failed tool: the first failure is kept and stops the build.
void translateSet(TranslationContext& context, std::size_t index);

// True when a recompiler run's log and output folder are complete; else the
// reason in `error`.
bool checkRecompilerOutput(const std::filesystem::path& log, const std::filesystem::path& output,
                           std::string& error);

// What the compile jobs of one build share.
struct CompileContext {
    const std::vector<Builder::CompileJob>* jobs = nullptr;
    const Builder* builder = nullptr;
    const std::vector<std::string>* environment = nullptr;
    std::mutex mutex;
    std::string firstError;
    std::atomic<std::uint64_t> done{0};
};

// Job i: one clang run; a failure keeps the first error with the start of
// its log and stops the build.
void compileBatch(CompileContext& context, std::size_t index);

// The driver both front ends share. `message` gets "Already built", the
// failure text, or stays as it was after a build.
int runGameCodeBuild(const std::filesystem::path& disc, const BuildProgress& progress,
                     BuildStopFlag& stop, std::string& message);
int runGameCodeBuild(const BuildSetup& setup, const std::filesystem::path& disc,
                     const BuildProgress& progress, BuildStopFlag& stop, std::string& message);

// Drops console reports that would only repeat: a report is kept when the
// fraction moved by 0.002 or more, or when it is 1 or more with a new text;
// the first is always kept.
class ConsoleProgressFilter {
public:
    bool accept(double fraction, const std::string& text);

private:
    double lastFraction_ = -1.0;
    std::string lastText_;
};

// The console front end: progress lines on standard output.
int buildGameCodeConsole(const std::filesystem::path& disc);
int buildGameCodeConsole(const BuildSetup& setup, const std::filesystem::path& disc);

class DialogHost;

// What a test sees of the progress window, and the dialogs it answers.
struct BuildWindowProbe {
    // After each frame is drawn, before it is shown: the status text and the
    // frame's RGBA pixels, top row first.
    std::function<void(const std::string& status, const std::vector<std::uint8_t>& rgba, int width,
                       int height)>
        painted;
    // Called once the window is up, with the Cancel button's rectangle.
    std::function<void(int x, int y, int width, int height)> shown;
    DialogHost* dialogs = nullptr; // null: the system's
};

// The window front end: a small progress window with a Cancel button, the
// build on a worker thread; the console form when no window can be made.
int buildGameCodeWindow(const std::filesystem::path& disc);
int buildGameCodeWindow(const BuildSetup& setup, const std::filesystem::path& disc,
                        const BuildWindowProbe* probe = nullptr);

} // namespace veskar2
