// veskar2: the program's entry after the C run-time start-up and the static
// initialisers, of which the processor gate runs first. Every exit code but
// the watchdog's is decided here.
#include "veskar2/ai_movies.h"
#include "veskar2/asset_tools.h"
#include "veskar2/built_stamp.h"
#include "veskar2/command_line.h"
#include "veskar2/cpu_gate.h"
#include "veskar2/diagnostics.h"
#include "veskar2/dialogs.h"
#include "veskar2/disc_finder.h"
#include "veskar2/disc_image.h"
#include "veskar2/game_code_build.h"
#include "veskar2/game_patches.h"
#include "veskar2/gif_record.h"
#include "veskar2/gs_engine.h"
#include "veskar2/hd_textures.h"
#include "veskar2/hud_upscale.h"
#include "veskar2/japanese_voice.h"
#include "veskar2/log_file.h"
#include "veskar2/player_preparation.h"
#include "veskar2/player_services.h"
#include "veskar2/run_status.h"
#include "veskar2/runtime_hooks.h"
#include "veskar2/save_import.h"
#include "veskar2/settings.h"
#include "veskar2/spu2_engine.h"
#include "veskar2/startup_output.h"
#include "veskar2/startup_switches.h"
#include "veskar2/timeline.h"
#include "veskar2/vu1_engine.h"
#include "veskar2/wide2d.h"

#include "abi/code_set_registration.h"
#include "abi/overlay_sets.h"
#include "platform/env_switches.h"
#include "platform/fs_path.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/kernel/present.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/movie/mpeg.h"
#include "runtime/sif/sif.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace log = veskar2::log;
using veskar2::CommandLineOptions;

constexpr std::size_t rdramBytes = 33554432;

// Runs that never show a start-error box: tools and diagnostic runs are
// started by scripts, which read standard error instead.
bool startErrorBoxWanted(int argc, char** argv) {
    static const char* const quiet[] = {
        "--build-game-code",  "--prepare",        "--get-ai-hud",
        "--make-hd-textures", "--make-ai-movies", "--check-japanese-voice",
        "--find-disc",        "--import-card",    "--seconds",
        "--replay",           "--selftest",       "--input",
    };
    for (int i = 1; i < argc; ++i) {
        for (const char* q : quiet) {
            if (argv[i] != nullptr && std::strcmp(argv[i], q) == 0) {
                return false;
            }
        }
    }
    return true;
}

bool isToolRun(const CommandLineOptions& o) {
    return o.buildGameCode || o.prepare || o.getAiHud || o.makeHdTextures || o.makeAiMovies ||
           o.checkJapaneseVoice || !o.importCard.empty();
}

bool isDiagnosticRun(const CommandLineOptions& o) {
    return o.seconds > 0 || o.replay || o.selftest || veskar2::hasInputScript();
}

// The program file's own name, as the player sees it in its folder.
std::string programFileName() {
    const std::string name = veskar2::modulePath().filename().string();
    return name.empty() ? "veskar2" : name;
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(veskar2::fsPath(path), ec);
}

fs::path absolutePath(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(veskar2::fsPath(path), ec);
    return ec ? path : absolute;
}

// The disc image named by --iso, found, or picked. Returns -1 when
// the road goes on with options.isoPath set, else the exit code.
int chooseDiscImage(CommandLineOptions& options, veskar2::StartupCapture& capture,
                    bool interactive) {
    if (options.isoGiven) {
        std::string reason;
        if (!veskar2::checkDiscImage(options.isoPath, reason)) {
            return veskar2::reportStartError(capture,
                                             "The disc image " + veskar2::toUtf8(options.isoPath) +
                                                 " cannot be used: " + reason + ".",
                                             interactive);
        }
        return -1;
    }
    fs::path found;
    std::string how;
    std::vector<std::string> notes;
    const bool wasFound = veskar2::findDiscImage(veskar2::readRememberedIso(), found, how, notes);
    for (const std::string& note : notes) {
        log::put(log::blocks::veskar2Out, note + "\n");
    }
    if (wasFound) {
        options.isoPath = found;
        log::put(log::blocks::veskar2Out,
                 "disc image (" + how + "): " + veskar2::toUtf8(found) + "\n");
        return -1;
    }
    fs::path chosen;
    std::string message;
    if (!veskar2::pickDiscImage(chosen, message)) {
        if (interactive) {
            if (!message.empty() && message.back() != '.') {
                message += '.';
            }
            message += " Start it again and choose your disc image, or start it with --iso "
                       "<disc.iso>, or put your US disc image (.iso) beside " +
                       programFileName() + ".";
        }
        return veskar2::reportStartError(capture, message, interactive);
    }
    options.isoPath = chosen;
    veskar2::Settings settings = veskar2::Settings::load();
    settings.iso = veskar2::toUtf8(absolutePath(chosen));
    const bool remembered = settings.save();
    log::put(log::blocks::veskar2Out,
             std::string("disc image (chosen") +
                 (remembered ? ", remembered" : ", NOT remembered: veskar2.ini cannot be written") +
                 "): " + veskar2::toUtf8(chosen) + "\n");
    return -1;
}

bool writeRamDump(const char* path, const uint8_t* rdram) {
    std::FILE* file = std::fopen(veskar2::fsPath(path).c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(rdram, 1, rdramBytes, file) == rdramBytes;
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

[[noreturn]] void endProcess(int code) {
    veskar2::finishRamSnapshots();
    veskar2::timelineFlush();
    log::flush(log::Stream::out);
    log::flush(log::Stream::err);
    veskar2::flushLogStreams();
    std::_Exit(code);
}

// The run's runtime; the system calls forget it before it goes, so that
// nothing keeps its address.
struct RuntimeDeleter {
    void operator()(PS2Runtime* runtime) const {
        ps2_syscalls::forgetRuntime(runtime);
        delete runtime;
    }
};
using RuntimeHolder = std::unique_ptr<PS2Runtime, RuntimeDeleter>;

// The run block: from the built check to the end of the run. Never returns
// after a normal end (the process ends with _Exit(0)).
int runGame(CommandLineOptions& options, bool diagnostic) {
    std::atomic<uint8_t> watchdogStop{0};
    std::thread watchdogThread;
    RuntimeHolder runtime;
    try {
        veskar2::setIdleSkip(options.idleSkip);
        using veskar2::SettingOverride;
        if (diagnostic && options.settingOverride(SettingOverride::voice) == "japanese") {
            veskar2::useJapaneseVoices(options.isoPath, veskar2::japaneseDiscPath(options, {}));
        }
        if (!options.settingOverride(SettingOverride::wide2d).empty()) {
            veskar2::Wide2d::setEnabled(options.settingOverride(SettingOverride::wide2d) == "on");
        }
        if (options.aspectValue > 0.0f) {
            veskar2::setAspectRatio(options.aspectValue);
        }
        veskar2::installSpu2Engine(options.spu2Engine == 1);
        // Read here, after the player's preparation, which sets it when the
        // diagnostics setting is on.
        veskar2::setSdkCallTraces(veskar2::env::on("PLEXO_SDK_TRACE"));

        std::string reason;
        if (!veskar2::checkBuiltGameCode(reason)) {
            log::put(log::blocks::veskar2Out, "building the game code: " + reason + "\n");
            log::flush(log::Stream::out);
            const fs::path disc = absolutePath(options.isoPath);
            const int built = diagnostic ? veskar2::buildGameCodeConsole(disc)
                                         : veskar2::buildGameCodeWindow(disc);
            if (built != 0) {
                veskar2::reportFailure(std::string(log::blocks::veskar2Err.tag) +
                                       veskar2::buildFailureText(built));
                return built;
            }
        }

        std::string error;
        if (!veskar2::loadResidentGameCode(error)) {
            veskar2::reportFailure(std::string(log::blocks::veskar2Err.tag) + error);
            return 1;
        }

        // The kernel and its system calls are bound into every runtime built
        // from here on.
        veskar2::installEeKernel();
        ps2_syscalls::installSyscallHooks();
        veskar2::installSifLibrary();
        veskar2::installMovieLibrary();
        runtime.reset(new PS2Runtime());
        struct WatchdogGuard {
            std::atomic<uint8_t>& flag;
            std::thread& thread;
            ~WatchdogGuard() { veskar2::stopWatchdog(flag, thread); }
        } watchdogGuard{watchdogStop, watchdogThread};

        if (!options.shotsDir.empty()) {
            const fs::path folder = absolutePath(options.shotsDir);
            std::error_code ec;
            fs::create_directories(veskar2::fsPath(folder), ec);
            if (ec) {
                throw fs::filesystem_error("create_directories", folder, ec);
            }
            veskar2::setScreenshotSchedule(veskar2::toUtf8(folder), options.shotEvery);
        }
        if (!options.shotsDir.empty() || veskar2::hasInputScript() ||
            veskar2::Player::isInstalled()) {
            runtime->setHooks(&veskar2::onWindowReady, &veskar2::onFrame, &veskar2::onShutdown, 0);
        }
        // The VU1 worker (and the engines beside it) may start here: every
        // way out of the run stops them before the static destructors find
        // their threads still running. shutdownVu1 stops a running worker
        // once and does nothing after.
        struct Vu1Guard {
            ~Vu1Guard() { veskar2::shutdownVu1(); }
        } vu1Guard;
        veskar2::prepareVu1(options.vu1Engine);

        // The IOP's memory-card service starts with the runtime and makes the
        // card folders, which belong beside the boot program.
        veskar2::setRuntimePathsFromElf(absolutePath(options.elfPath).string());
        if (!runtime->initialize("Veskar II PC")) {
            veskar2::reportFailure(std::string(log::blocks::veskar2Err.tag) +
                                   "runtime initialisation failed");
            return 1;
        }

        // Linux paths are bytes: the absolute path loads as it is.
        const std::string elfPath = absolutePath(options.elfPath).string();
        if (!runtime->loadELF(elfPath)) {
            veskar2::reportFailure(std::string(log::blocks::veskar2Err.tag) + "could not load " +
                                   options.elfPath.string());
            return 1;
        }

        veskar2::RuntimePaths paths = veskar2::getRuntimePaths();
        paths.discImagePath = absolutePath(options.isoPath);
        veskar2::setRuntimePaths(paths);

        veskar2::setupFarSoldiers(runtime->memory().rdram());
        veskar2::loadOverlaySets();
        veskar2::installAnimScaleTimelineHook(runtime.get());
        veskar2::installProbes(runtime.get());
        veskar2::installInputHooks(runtime.get());

        if (options.selftest) {
            const int result = veskar2::runSelfTest(runtime.get());
            veskar2::stopWatchdog(watchdogStop, watchdogThread);
            runtime.reset();
            // As every run ends: the window and sound libraries keep what
            // they opened to the end of the process.
            endProcess(result);
        }

        veskar2::installVu1(*runtime);
        veskar2::installGsEngine(&runtime->memory(), options.gsEngine == 1);
        veskar2::startGifRecord();
        veskar2::EeScheduler* kernel = veskar2::eeScheduler(*runtime);
        if (kernel != nullptr) {
            kernel->setHostCatchup(options.hostCatchup);
        }
        const veskar2::RuntimePaths& used = veskar2::getRuntimePaths();
        log::put(log::blocks::veskar2Out, "elf=" + veskar2::toUtf8(used.elfPath) +
                                              " iso=" + veskar2::toUtf8(used.discImagePath) + "\n");
        log::flush(log::Stream::out);

        if (options.seconds > 0) {
            veskar2::Watchdog watchdog;
            watchdog.runtime = runtime.get();
            watchdog.stopFlag = &watchdogStop;
            watchdog.seconds = options.seconds;
            watchdogThread = std::thread(veskar2::runWatchdog, watchdog);
        }

        const auto started = std::chrono::steady_clock::now();
        veskar2::startPerfReport(runtime.get());
        veskar2::startEeSampler(runtime.get());
        runtime->run();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        veskar2::stopEeSampler();
        veskar2::stopPerfReport();
        veskar2::stopWatchdog(watchdogStop, watchdogThread);

        const char* dumpPath = veskar2::env::text("PLEXO_RAM_DUMP");
        const uint8_t* rdram = kernel != nullptr ? kernel->rdram() : nullptr;
        if (veskar2::env::on("PLEXO_RAM_DUMP") && rdram != nullptr) {
            const bool written = writeRamDump(dumpPath, rdram);
            log::print(log::blocks::veskar2Out, "RAM dump to %s%s\n", dumpPath,
                       written ? " written" : " FAILED");
        }

        veskar2::shutdownVu1();
        veskar2::endGifRecord();
        veskar2::shutdownGsEngine(true);

        const uint64_t vblanks = kernel != nullptr ? kernel->vblankCount() : 0;
        const veskar2::FramePacingStats counters = veskar2::framePacingStats();
        const uint64_t eeCycles = kernel != nullptr ? kernel->snapshotThreads().eeCycle : 0;
        const uint64_t caughtUp = kernel != nullptr ? kernel->caughtUpCycles() : 0;
        const double caughtUpPercent =
            eeCycles == 0 ? 0.0
                          : static_cast<double>(caughtUp) * 100.0 / static_cast<double>(eeCycles);
        log::print(log::blocks::veskar2Out,
                   "stats seconds=%g vsync=%llu (%g/s) frames=%llu (%g/s) polls=%llu waits=%llu "
                   "idle_skip=%s host_catchup=%s ee_cycles=%llu caught_up=%g%%\n",
                   elapsed, static_cast<unsigned long long>(vblanks),
                   static_cast<double>(vblanks) / elapsed,
                   static_cast<unsigned long long>(counters.frames),
                   static_cast<double>(counters.frames) / elapsed,
                   static_cast<unsigned long long>(counters.polls),
                   static_cast<unsigned long long>(counters.waits), options.idleSkip ? "on" : "off",
                   options.hostCatchup ? "on" : "off", static_cast<unsigned long long>(eeCycles),
                   caughtUpPercent);

        veskar2::printOverlayStats();
        veskar2::printPatchStats();
        veskar2::printProbeStats();
        log::put(log::blocks::out, veskar2::vu1SummaryLine() + "\n");
        log::put(log::blocks::out, veskar2::gsStatsText() + "\n");
        log::put(log::blocks::out, veskar2::spu2StatsText() + "\n");
        veskar2::shutdownSpu2Engine();
        veskar2::Player::shutdown();
        veskar2::closeInputRecording();

        log::put(log::blocks::veskar2Out, "run ended\n");
        veskar2::stopWatchdog(watchdogStop, watchdogThread);
        runtime.reset();
        // A test's hold at a named flip that the window never showed (its
        // line is in the log) fails the run.
        endProcess(veskar2::flipHold().failed() ? 1 : 0);
    } catch (const std::exception& e) {
        veskar2::stopWatchdog(watchdogStop, watchdogThread);
        veskar2::reportFailure(std::string(log::blocks::veskar2Err.tag) +
                               "fatal exception: " + e.what());
        return 1;
    } catch (...) {
        veskar2::stopWatchdog(watchdogStop, watchdogThread);
        veskar2::reportFailure(std::string(log::blocks::veskar2Err.tag) +
                               "fatal exception: unknown");
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The processor first; then the command line, read while the early
    // output is captured for the report of a start error.
    if (!veskar2::checkCpuAvx2()) {
        return 26;
    }

    CommandLineOptions options;

    veskar2::StartupCapture capture;
    capture.begin();

    if (!veskar2::parseCommandLine(argc, argv, options)) {
        std::string reason = capture.take();
        while (!reason.empty() && reason.back() == '\n') {
            reason.pop_back();
        }
        if (reason.empty()) {
            reason = "the command line is not valid";
        }
        return veskar2::reportStartError(capture, reason, startErrorBoxWanted(argc, argv));
    }

    if (options.help) {
        veskar2::restoreConsoleStreams(capture);
        log::write(log::Stream::out, std::string_view(veskar2::usageText()).substr(1));
        log::flush(log::Stream::out);
        return 0;
    }

    // The kind of run: a tool's, a diagnostic run or a player's.
    const bool tool = isToolRun(options);
    const bool diagnostic = !tool && isDiagnosticRun(options);
    const bool interactive = !tool && !diagnostic && !options.findDisc;

    // The save import comes before any disc image is looked for.
    if (!options.importCard.empty()) {
        veskar2::restoreConsoleStreams(capture);
        veskar2::ImportOptions import;
        import.overwrite = options.overwrite;
        import.backupFolder = veskar2::exeFolder() / "backups";
        const fs::path elf = absolutePath(options.elfPath);
        const fs::path cardFolder = isRegularFile(elf)
                                        ? elf.parent_path() / "mc0"
                                        : veskar2::exeFolder() / "game" / "disc" / "mc0";
        std::string message;
        std::string error;
        if (!veskar2::importSave(veskar2::fsPath(options.importCard), cardFolder, import, message,
                                 error)) {
            log::put(log::blocks::out, "Import failed: " + error + "\n");
            log::flush(log::Stream::out);
            return 1;
        }
        log::put(log::blocks::out, message + "\n");
        log::flush(log::Stream::out);
        return 0;
    }

    // The disc image, in interactive runs and for --find-disc.
    if (interactive || options.findDisc) {
        const int code = chooseDiscImage(options, capture, interactive);
        if (code >= 0) {
            return code;
        }
        if (options.findDisc) {
            veskar2::restoreConsoleStreams(capture);
            log::put(log::blocks::out, "disc " + veskar2::toUtf8(options.isoPath) + "\n");
            log::flush(log::Stream::out);
            return 0;
        }
        // A player start writes its log file, which the settings file and
        // the updater point the player to; its early lines go first. Output
        // sent to a file or a pipe keeps every line there too.
        capture.restoreBuffers();
        const fs::path logs = veskar2::exeFolder() / "logs";
        veskar2::openLogFile(logs / "veskar2.log", !veskar2::stdoutIsConsole());
        log::write(log::Stream::out, capture.take());
        log::flush(log::Stream::out);
        std::error_code ec;
        fs::remove(logs / "start-error.txt", ec);
    } else {
        veskar2::restoreConsoleStreams(capture);
    }

    // The tools, each behind its disc check.
    if (options.buildGameCode || options.prepare) {
        if (!isRegularFile(options.isoPath)) {
            log::put(log::blocks::out,
                     "The disc image was not found: " + veskar2::toUtf8(options.isoPath) + "\n");
            return 21;
        }
        const int built = veskar2::buildGameCodeConsole(absolutePath(options.isoPath));
        if (built != 0 || options.buildGameCode) {
            return built;
        }
        if (!options.getAiHud && !options.makeHdTextures && !options.makeAiMovies) {
            return 0;
        }
    }
    // The HUD tool's result stands unless a make tool after it fails.
    int toolResult = 0;
    if (options.getAiHud) {
        toolResult = veskar2::getAiHud();
        if (!options.makeHdTextures && !options.makeAiMovies) {
            return toolResult;
        }
    }
    if (options.makeHdTextures || options.makeAiMovies) {
        if (!isRegularFile(options.isoPath)) {
            log::put(log::blocks::out,
                     "The disc image was not found: " + veskar2::toUtf8(options.isoPath) + "\n");
            return 2;
        }
        if (options.makeHdTextures) {
            const int made = veskar2::makeHdTextures(absolutePath(options.isoPath));
            if (made != 0 || !options.makeAiMovies) {
                return made != 0 ? made : toolResult;
            }
        }
        const int made = veskar2::makeAiMovies(absolutePath(options.isoPath));
        return made != 0 ? made : toolResult;
    }
    veskar2::setMovieDisc(options.isoPath);
    veskar2::setHdTextureDisc(options.isoPath);
    if (options.checkJapaneseVoice) {
        // The Japanese disc remembered in veskar2.ini counts, as in a player's run.
        const veskar2::Settings settings = veskar2::Settings::load();
        return veskar2::checkJapaneseVoice(
            options.isoPath, veskar2::japaneseDiscPath(options, settings.japaneseDisc));
    }

    // The boot program, read from the disc image when not given. The
    // default path names the extraction target itself when the program starts
    // in its own folder, so a file there proves nothing: only a marker that
    // matches this image does. A boot program given with --elf is used as
    // it stands.
    bool bootProgramReady = true;
    if (!options.elfGiven && isRegularFile(options.isoPath)) {
        const fs::path target = veskar2::exeFolder() / "game" / "disc" / "SLUS_297.13";
        if (veskar2::extractionCurrent(target, options.isoPath)) {
            options.elfPath = target;
        } else {
            std::string error;
            std::string warning;
            if (veskar2::extractBootProgram(options.isoPath, target, error, warning)) {
                options.elfPath = target;
                log::put(log::blocks::veskar2Out, "boot program read from the disc image\n");
                if (!warning.empty()) {
                    log::put(log::blocks::veskar2Out, "WARNING: " + warning + "\n");
                }
                log::flush(log::Stream::out);
            } else {
                log::put(log::blocks::veskar2Err, error + "\n");
                bootProgramReady = false;
            }
        }
    }

    // Both files are needed from here on.
    if (!isRegularFile(options.isoPath) || !bootProgramReady || !isRegularFile(options.elfPath)) {
        const std::string iso = veskar2::toUtf8(options.isoPath);
        const std::string elf = veskar2::toUtf8(options.elfPath);
        veskar2::reportFailure(std::string(log::blocks::veskar2Err.tag) + "need the disc image (" +
                               iso + ") and the boot ELF (" + elf + ")");
        if (interactive) {
            const fs::path logs = veskar2::exeFolder() / "logs";
            std::error_code ec;
            fs::create_directories(logs, ec);
            std::ofstream file(logs / "start-error.txt", std::ios::binary | std::ios::trunc);
            if (file) {
                file << veskar2::redactUserPath("need the disc image (" + iso +
                                                ") and the boot program (" + elf +
                                                "); the reason is in veskar2.log")
                     << '\n';
            }
            // The box names the file that is missing: a boot program given
            // with --elf is the player's own file, not the disc's.
            const bool discMissing = !isRegularFile(options.isoPath) || !bootProgramReady;
            veskar2::showMessage(
                discMissing
                    ? "Veskar II PC could not start: the disc image or its boot program was not "
                      "found (" +
                          iso +
                          ").\n\nStart it with --iso <disc.iso>, or put your US disc image "
                          "(.iso) beside " +
                          programFileName() + "."
                    : "Veskar II PC could not start: the boot program given with --elf was not "
                      "found (" +
                          elf + ").",
                true);
        }
        return 2;
    }

    // The player's settings and environment, in interactive runs.
    veskar2::setFirstStartCpuDeviceProbe(veskar2::firstVulkanDeviceIsCpu);
    if (interactive && !veskar2::preparePlayerRun(options)) {
        endProcess(0);
    }

    // The run itself.
    return runGame(options, diagnostic);
}
