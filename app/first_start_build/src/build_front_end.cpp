/*
 * Runs one game code build from start to end and turns its outcome into a result code and a
 * message. The front ends call runGameCodeBuild, which takes a lock between processes, looks for a
 * finished build, opens the log and then drives a Builder. Builder steps end early by throwing,
 * and the catch blocks there turn exceptions into codes. Progress travels from the build through
 * BuildLog to the caller's callback.
 */
#include "veskar2/built_stamp.h"
#include "veskar2/game_code_build.h"

#include "platform/env_switches.h"
#include "platform/file_lock.h"
#include "platform/log.h"
#include "platform/program_paths.h"

#include <cstdio>
#include <cstdlib>

namespace veskar2 {

namespace fs = std::filesystem;

namespace {

// With VX_TREE_COMPILER_TARGET defined, a CMakeCache.txt in the folder above the program marks a
// build tree, and the advice is to build the target instead of unpacking a release. The macro has
// to be a string literal, since it is joined to the literal before it.
std::string compilerFolderText(const fs::path& programFolder) {
#ifdef VX_TREE_COMPILER_TARGET
    const fs::path buildFolder = programFolder.parent_path();
    std::error_code error;
    if (fs::is_regular_file(buildFolder / "CMakeCache.txt", error)) {
        return "The compiler folder is missing or damaged: this program was built from the "
               "source tree, so build the folder with: cmake --build " +
               buildFolder.string() + " --target " VX_TREE_COMPILER_TARGET;
    }
#else
    (void)programFolder;
#endif
    return "The compiler folder is missing or damaged: unpack the release again.";
}

} // namespace

// Relies on the codes from buildFailed to buildCompilerDamaged forming one range; a code outside
// it becomes buildFailed.
int failureResultCode(int stepCode) {
    return stepCode >= buildFailed && stepCode <= buildCompilerDamaged ? stepCode : buildFailed;
}

std::string buildFailureText(int code, const fs::path& programFolder) {
    switch (code) {
    case buildOk:
        return "";
    case buildWrongDisc:
        return "This is not the US Veskar II disc (SLUS-29713).";
    case buildNoSpace:
        return "Not enough disk space to build the game code (about 2 GB needed).";
    case buildStopped:
        return "Building the game code was stopped. It starts again the next time you play.";
    case buildBusy:
        return "The game code is already being built.";
    case buildCompilerDamaged:
        return compilerFolderText(programFolder);
    default:
        return "The game code could not be built: see logs/build-game-code.log.";
    }
}

BuildLog::BuildLog(const fs::path& file, BuildProgress progress)
    : file_(file, std::ios::binary | std::ios::trunc), progress_(std::move(progress)) {}

void BuildLog::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.good()) {
        file_ << text << '\n';
        file_.flush();
    }
}

// The log keeps the fraction as reported, while the callback gets it clamped to 0..1: 1.2 is
// logged as 1.200000 and passed on as 1. The callback runs after line() has released mutex_, so
// callbacks that share data need a lock of their own.
void BuildLog::progress(double fraction, const std::string& text) {
    char number[64];
    std::snprintf(number, sizeof number, "%f", fraction);
    line("[progress " + std::string(number) + "] " + text);
    if (progress_) {
        progress_(fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction), text);
    }
}

std::optional<std::uint64_t> freeSpaceOf(const fs::path& folder) {
    return freeDiskSpace(folder);
}

BuildSetup defaultBuildSetup() {
    BuildSetup setup;
    setup.programFolder = exeFolder();
    return setup;
}

namespace {

// The tail of every tool log, so that the build log alone tells what went
// wrong after the work folder is gone.
void copyToolLogTails(BuildLog& log, const fs::path& logs) {
    std::error_code ec;
    if (!fs::is_directory(logs, ec)) {
        return;
    }
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
        std::string bytes;
        if (!readWholeFile(it->path(), bytes) || bytes.empty()) {
            continue;
        }
        const std::size_t keep = 3000;
        const std::string tail = bytes.size() > keep ? bytes.substr(bytes.size() - keep) : bytes;
        log.line("---- " + it->path().filename().string() + " (last 3000 bytes)\n" + tail);
    }
}

} // namespace

int runGameCodeBuild(const BuildSetup& setup, const fs::path& disc, const BuildProgress& progress,
                     BuildStopFlag& stop, std::string& message) {
    const BuildPaths paths = buildPathsFor(setup.programFolder);
    const fs::path gameFolder = paths.gameCodeFolder.parent_path();
    std::error_code ec;
    // The lock file lives in this folder, so the folder has to exist first. A failure here is not
    // tested; it surfaces as a lock that cannot be taken.
    fs::create_directories(gameFolder, ec);
    fs::create_directories(setup.programFolder / "logs", ec);

    // The lock dies with the process; the file stays behind and blocks nobody.
    FileLock lock;
    if (lock.take(gameFolder / "build-game-code.lock") != FileLockResult::taken) {
        message = "The game code is already being built (or " + gameFolder.string() +
                  " cannot be written).";
        return buildBusy;
    }

    std::string reason;
    // Checked with the lock held, so a build that another process finished in the meantime is
    // found here and not repeated.
    if (checkBuiltGameCode(paths, reason)) {
        if (progress) {
            progress(1.0, "Already built");
        }
        message = "Already built";
        return buildOk;
    }

    // Opening the log truncates it, so this waits until the lock is held; a second start would
    // otherwise wipe the log of the running build.
    BuildLog log(setup.programFolder / "logs" / "build-game-code.log", progress);
    log.line("[build] Veskar II PC 1.0.3: building the game code from " + disc.string());

    // Every tool's process group is recorded here; closing it kills what
    // still runs.
    ProcessJob job;
    Builder builder(paths, setup, log, stop, job, true);
    int code = buildOk;
    try {
        builder.build(disc);
    } catch (const Fail& failure) {
        code = failureResultCode(failure.code());
        message = failure.what();
    } catch (const std::exception& e) {
        code = buildFailed;
        message = std::string("The game code could not be built (") + e.what() +
                  "): see logs/build-game-code.log";
    } catch (...) {
        code = buildFailed;
        message = "The game code could not be built: see logs/build-game-code.log";
    }
    if (code != buildOk) {
        // Raised for every failure, not just a cancel, so that work still watching the flag winds
        // down too.
        stop.exchange(1);
        log.line("[build] FAILED (" + std::to_string(code) + "): " + message);
        // A build that failed before prepare() claimed the folder, as with a wrong disc, has
        // nothing to copy or delete. Otherwise the tool logs are saved before the folder goes, and
        // the tools are ended first so that none still writes there.
        if (builder.workFolderInUse()) {
            copyToolLogTails(log, paths.workFolder / "logs");
            if (!veskar2::env::on("VX_BUILD_KEEP")) {
                job.close();
                fs::remove_all(paths.workFolder, ec);
            }
        }
    }
    job.close();
    return code;
}

int runGameCodeBuild(const fs::path& disc, const BuildProgress& progress, BuildStopFlag& stop,
                     std::string& message) {
    return runGameCodeBuild(defaultBuildSetup(), disc, progress, stop, message);
}

bool ConsoleProgressFilter::accept(double fraction, const std::string& text) {
    const double moved = fraction - lastFraction_;
    // Rejected reports leave lastFraction_ alone, so small steps add up: after 0.5000, 0.5010 is
    // dropped and 0.5021 passes. Below 1.0 a new text alone is not enough, but at 1.0 it passes
    // even after 0.9995, so the closing line is shown.
    if (moved < 0.002 && (text == lastText_ || fraction < 1.0)) {
        return false;
    }
    lastFraction_ = fraction;
    lastText_ = text;
    return true;
}

int buildGameCodeConsole(const BuildSetup& setup, const fs::path& disc) {
    std::string reason;
    // Answered early, in the same format of fraction, space and text; runGameCodeBuild repeats the
    // check under its lock.
    if (checkBuiltGameCode(buildPathsFor(setup.programFolder), reason)) {
        log::put(log::blocks::buildProgress, "1 Already built\n");
        log::flush(log::Stream::out);
        return buildOk;
    }
    BuildStopFlag stop{0};
    std::mutex mutex;
    ConsoleProgressFilter filter;
    const BuildProgress progress = [&](double fraction, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (filter.accept(fraction, text)) {
            log::print(log::blocks::buildProgress, "%.4f %s\n", fraction, text.c_str());
            log::flush(log::Stream::out);
        }
    };
    std::string message;
    const int code = runGameCodeBuild(setup, disc, progress, stop, message);
    if (code != buildOk) {
        log::print(log::blocks::out, "%s\n", message.c_str());
    }
    log::flush(log::Stream::out);
    return code;
}

int buildGameCodeConsole(const fs::path& disc) {
    return buildGameCodeConsole(defaultBuildSetup(), disc);
}

} // namespace veskar2
