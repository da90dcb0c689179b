// The start-up road end to end: veskar2, copied into a folder of its own with
// a compiler folder, the rows manifest, the built stamp and the three code
// sets of a real R5900 boot program beside it, runs that program under its
// watchdog.
#include "temp_folder.h"
#include "veskar2/built_stamp.h"
#include "veskar2/json_reader.h"

#include "file_contents.h"
#include "platform/sha256.h"
#include "png_reader.h"
#include "road_program_symbols.h"
#include "x_window_close.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using vxtest::readFile;
using vxtest::writeFile;

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

class Veskar2RoadRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (vxtest::scratchBase() / "vx_road_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        fs::copy_file(VX_VESKAR2_PROGRAM, folder_ / "veskar2");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // The game code as a finished first-start build leaves it, with the
    // given game library.
    void buildGameCode(const char* gameSet, const char* auditSet = VX_ROAD_AUDIT_SET) {
        const fs::path compiler = folder_ / "compiler";
        writeFile(compiler / "manifest.txt", "# the road test's compiler folder\n");
        const std::string elfDigest = veskar2::sha256OfFile(VX_ROAD_ELF);
        writeFile(compiler / "rows" / "manifest.json",
                  "{\"boot_elf_sha256\": \"" + elfDigest + "\"}\n");
        const fs::path code = folder_ / "game" / "code";
        fs::create_directories(code);
        fs::copy_file(gameSet, code / "veskar2_game.so");
        fs::copy_file(VX_ROAD_OVERLAY_SET, code / "veskar2_overlays.so");
        fs::copy_file(auditSet, code / "veskar2_audit.so");
        std::string stamp = veskar2::builtStampHead(compiler, veskar2::rowsBootElfSha256(compiler));
        for (const char* file : {"veskar2_game.so", "veskar2_overlays.so", "veskar2_audit.so"}) {
            stamp += std::string("dll=") + file + " " + veskar2::sha256OfFile(code / file) + "\n";
        }
        writeFile(code / "built.txt", stamp);
        writeFile(folder_ / "disc.iso", "any existing file");
    }

    // `env` entries with an empty value are removed from the environment.
    // With `consoleOut` standard output is /dev/null, which counts as a
    // console: a player start then writes its log file.
    ProgramRun run(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env = {},
                   bool consoleOut = false) {
        return finish(start(std::move(args), std::move(env), consoleOut), consoleOut);
    }

    // The program started, not waited for.
    pid_t start(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {},
                bool consoleOut = false) {
        const fs::path outPath = consoleOut ? fs::path("/dev/null") : folder_ / "stdout.txt";
        const fs::path errPath = folder_ / "stderr.txt";
        std::vector<std::string> argStore{(folder_ / "veskar2").string()};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("VX_NO_MESSAGE_BOX", "1", 1);
            ::setenv("SDL_AUDIODRIVER", "dummy", 1);
            for (const auto& [k, v] : env) {
                if (v.empty()) {
                    ::unsetenv(k.c_str());
                } else {
                    ::setenv(k.c_str(), v.c_str(), 1);
                }
            }
            const int o = consoleOut ? ::open(outPath.c_str(), O_WRONLY)
                                     : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            if (::chdir(folder_.c_str()) != 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    ProgramRun finish(pid_t pid, bool consoleOut = false) {
        const fs::path outPath = folder_ / "stdout.txt";
        const fs::path errPath = folder_ / "stderr.txt";
        ProgramRun r;
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = consoleOut ? std::string() : readFile(outPath);
        r.err = readFile(errPath);
        return r;
    }

    // A windowed run that goes on until `ready` holds, then is ended by
    // closing its window; `ready` not reached is a failure that says `what`.
    ProgramRun runUntil(std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env,
                        const std::function<bool()>& ready, const std::string& what);

    fs::path folder_;
};

void xdotool(const std::string& arguments) {
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Whether the child has ended; it stays to be waited for.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Polls until `ready` holds, the program has ended or a generous limit has
// passed (a sanitizer build on a loaded machine takes minutes over what a
// plain one does in seconds); the caller says what was not reached. Runs
// that wait this way have a --seconds of their own or end when their window
// is closed. True when `ready` held.
bool waitUntil(pid_t pid, const std::function<bool()>& ready) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        if (ready()) {
            return true;
        }
        if (hasEnded(pid) || std::chrono::steady_clock::now() > limit) {
            return ready();
        }
        pause(100);
    }
}

// The program's window once it is shown; 0 when the program ended first.
unsigned long waitForWindow(pid_t pid) {
    unsigned long window = 0;
    waitUntil(pid, [&] {
        std::istringstream found(pngtest::commandOutput("xdotool search --onlyvisible --pid " +
                                                        std::to_string(pid) + " 2>/dev/null"));
        for (std::string line; std::getline(found, line);) {
            window = std::stoul(line);
        }
        return window != 0;
    });
    return window;
}

// A file's lines.
std::vector<std::string> fileLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

ProgramRun Veskar2RoadRun::runUntil(std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::string>> env,
                                    const std::function<bool()>& ready, const std::string& what) {
    const pid_t pid = start(std::move(args), std::move(env));
    const bool reached = waitUntil(pid, ready);
    const unsigned long window = reached ? waitForWindow(pid) : 0;
    if (window == 0 || !road_test::askWindowToClose(window)) {
        ::kill(pid, SIGKILL);
    }
    const ProgramRun r = finish(pid);
    EXPECT_TRUE(reached) << "the run ended or the wait's limit passed before " << what << "\n"
                         << r.out << r.err;
    EXPECT_NE(window, 0u) << "no window to close";
    return r;
}

TEST_F(Veskar2RoadRun, RunsTheGuestUntilTheWatchdogStopsIt) {
    buildGameCode(VX_ROAD_GAME_SET);
    const fs::path dump = folder_ / "ram.bin";
    const ProgramRun r = run({"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", "2"},
                             {{"PLEXO_RAM_DUMP", dump.string()}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // The road in its order, from the boot program to the end of the run.
    const std::vector<std::string> lines = {
        "[veskar2] soldier 3D distance 6000, 3D budget as the game\n",
        "[veskar2] elf=",
        "[veskar2] threads running=",
        "[veskar2] --seconds 2 reached, stopping\n",
        "[veskar2] RAM dump to " + dump.string() + " written\n",
        "[veskar2] stats seconds=",
        "[gs] CPU backend",
        "[spu2] toolkit",
        "[veskar2] run ended\n",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
        at = found + line.size();
    }
    EXPECT_EQ(r.out.find("did not stop in time"), std::string::npos);
    EXPECT_NE(r.out.find(" idle_skip=on host_catchup=on ee_cycles="), std::string::npos) << r.out;

    // The guest code ran: its counter moved on in guest memory.
    const std::string ram = readFile(dump);
    ASSERT_EQ(ram.size(), 33554432u);
    uint32_t counter = 0;
    std::memcpy(&counter, ram.data() + GUEST_COUNTER, sizeof counter);
    EXPECT_GT(counter, 0u);
}

// The self-test's lines in a run's output, in order.
std::vector<std::string> selfTestLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[selftest] "))
            lines.push_back(line);
    }
    return lines;
}

// The labels of the 24 checks, in their order.
const std::vector<std::string> selfTestLabels = {
    "pow(10, 0)",
    "pow(10, 1)",
    "pow(10, 2)",
    "pow(10, 3)",
    "pow(10, 4)",
    "pow(10, 5)",
    "log masking: user names in Windows and Linux paths",
    "mouse: steady speed",
    "mouse: a flick ends (frames)",
    "mouse: a one-frame click (frames held)",
    "mouse: two wheel notches",
    "mouse: a wheel notch never switches sticks",
    "mouse: middle held moves the left stick",
    "mouse: middle released moves the right stick",
    "fabs(-2.5)",
    "sceVu0MulMatrix (robe input), wrong words",
    "sceVu0ApplyMatrix (garbage row, w 0)",
    "sceVu0InterVector (garbage at weight 0)",
    "sceVu0Normalize (length 1e-7), x",
    "sceVu0InnerProduct (garbage times 0)",
    "sceVu0DivVector (by 0), x is the PS2 maximum",
    "sceVu0DivVectorXYZ (by 0), x is the PS2 maximum",
    "guest frame: call and return",
    "guest frame: host throw reaches the host catch",
};

// Each check's line, by label (the info and game-code lines left out).
std::map<std::string, std::string> checkLines(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> checks;
    for (const std::string& line : lines) {
        for (const std::string& label : selfTestLabels) {
            const std::string head = "[selftest] " + label + ": ";
            if (line.starts_with(head))
                checks[label] = line.substr(head.size());
        }
    }
    return checks;
}

TEST_F(Veskar2RoadRun, SelfTestPassesOnTheGameCodeWithoutAnAuditSet) {
    buildGameCode(VX_SELFTEST_GAME_SET, VX_SELFTEST_UNBUILT_AUDIT_SET);
    const ProgramRun r = run({"--selftest", "--iso", "disc.iso", "--elf", VX_ROAD_ELF});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<std::string> lines = selfTestLines(r.out);
    std::vector<std::string> labels;
    for (const std::string& line : lines) {
        for (const std::string& label : selfTestLabels) {
            if (line.starts_with("[selftest] " + label + ": ")) {
                labels.push_back(label);
                EXPECT_EQ(line.find(": FAIL "), std::string::npos) << line;
            }
        }
    }
    EXPECT_EQ(labels, selfTestLabels) << r.out;
    const std::map<std::string, std::string> checks = checkLines(lines);
    EXPECT_EQ(checks.at("pow(10, 5)"), "got 100000, want 100000");
    EXPECT_EQ(checks.at("fabs(-2.5)"), "got 2.5, want 2.5");
    EXPECT_EQ(checks.at("sceVu0InnerProduct (garbage times 0)"), "got 11, want 11");
    EXPECT_EQ(checks.at("sceVu0DivVector (by 0), x is the PS2 maximum"),
              "got 3.40282e+38, want 3.40282e+38");
    EXPECT_EQ(checks.at("guest frame: host throw reaches the host catch"), "got 1234, want 1234");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "[selftest] passed (0 failures)");
    EXPECT_EQ(lines.back(), "[selftest] HLE audit: not built");
    EXPECT_NE(r.out.find("[selftest] game code: code sets (.so)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[audit] not built with the audit set (tools/py/make_audit_set, then "
                         "reconfigure)\n"),
              std::string::npos)
        << r.out;
    // The game never started.
    EXPECT_EQ(r.out.find("[veskar2] elf="), std::string::npos) << r.out;
}

// A program without the release's routines (the road's plain game code): the
// checks that call them are counted as not run, said as such, and the run
// still ends with 0 as nothing failed.
TEST_F(Veskar2RoadRun, SelfTestOnAnotherProgramCountsTheReleaseChecksAsNotRun) {
    buildGameCode(VX_ROAD_GAME_SET, VX_SELFTEST_UNBUILT_AUDIT_SET);
    const ProgramRun r = run({"--selftest", "--iso", "disc.iso", "--elf", VX_ROAD_ELF});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::map<std::string, std::string> checks = checkLines(selfTestLines(r.out));
    EXPECT_EQ(checks.size(), 24u) << r.out;
    int notRun = 0;
    for (const auto& [label, text] : checks) {
        EXPECT_FALSE(text.starts_with("FAIL ")) << label << ": " << text;
        notRun += text.starts_with("not run (no game routine at 0x") &&
                  text.ends_with(": the check needs the release's code)");
    }
    EXPECT_EQ(notRun, 14) << r.out;
    EXPECT_EQ(checks.at("fabs(-2.5)"),
              "not run (no game routine at 0x11B198: the check needs the release's code)");
    EXPECT_NE(r.out.find("[selftest] passed (0 failures, 14 not run: they need the release's "
                         "code)\n"),
              std::string::npos)
        << r.out;
}

// libvu0 routines on IEEE rules meet NaN x 0 in three checks; a game library
// without the probe fails both frame checks; a normalized x of 0.99 is too
// far from 1, 0.9995 is near enough.
TEST_F(Veskar2RoadRun, SelfTestFailuresDecideTheExitCode) {
    struct Case {
        const char* gameSet;
        std::map<std::string, std::string> failing;
        int failures;
    };
    const std::vector<Case> cases = {
        {VX_SELFTEST_NORMALIZE_099_GAME_SET,
         {{"sceVu0Normalize (length 1e-7), x", "FAIL got 0.99, want 1"}},
         1},
        {VX_SELFTEST_NORMALIZE_09995_GAME_SET, {}, 0},
        {VX_SELFTEST_IEEE_GAME_SET,
         {{"sceVu0MulMatrix (robe input), wrong words", "FAIL got 3, want 0"},
          {"sceVu0InterVector (garbage at weight 0)", "FAIL got 1, want 0"},
          {"sceVu0InnerProduct (garbage times 0)", "FAIL got nan, want 11"}},
         3},
        {VX_SELFTEST_NO_PROBE_GAME_SET,
         {{"guest frame: call and return", "FAIL got -1, want 42"},
          {"guest frame: host throw reaches the host catch", "FAIL got -1, want 1234"}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gameSet);
        fs::remove_all(folder_ / "game");
        fs::remove_all(folder_ / "compiler");
        buildGameCode(c.gameSet, VX_SELFTEST_UNBUILT_AUDIT_SET);
        const ProgramRun r = run({"--selftest", "--iso", "disc.iso", "--elf", VX_ROAD_ELF});
        EXPECT_EQ(r.code, c.failures == 0 ? 0 : 1) << r.out << r.err;
        const std::map<std::string, std::string> checks = checkLines(selfTestLines(r.out));
        EXPECT_EQ(checks.size(), 24u) << r.out;
        for (const auto& [label, text] : checks) {
            const auto failing = c.failing.find(label);
            if (failing != c.failing.end())
                EXPECT_EQ(text, failing->second) << label;
            else
                EXPECT_FALSE(text.starts_with("FAIL ")) << label << ": " << text;
        }
        const std::string summary =
            c.failures == 0 ? "[selftest] passed (0 failures)\n"
                            : "[selftest] FAILED (" + std::to_string(c.failures) + " failures)\n";
        EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[selftest] game code: code sets (.so)\n"), std::string::npos)
            << r.out;
    }
}

TEST_F(Veskar2RoadRun, SelfTestAuditMismatchesKeepCode0) {
    buildGameCode(VX_SELFTEST_GAME_SET, VX_SELFTEST_DIVIDE_AUDIT_SET);
    const ProgramRun r = run({"--selftest", "--iso", "disc.iso", "--elf", VX_ROAD_ELF});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[selftest] passed (0 failures)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[audit] __divdi3                 0x124498 cases=10  MISMATCH (3)\n"
                         "[audit]     -100/7: v0 host=0xfffffffffffffff2 game=0xe\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[audit] memcpy                   0x1202B8 unbound (the game's own code "
                         "runs)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[audit] 45 functions, 10 cases, 3 mismatching\n"), std::string::npos)
        << r.out;
    const std::vector<std::string> lines = selfTestLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[selftest] HLE audit: 3 mismatching cases");
}

TEST_F(Veskar2RoadRun, PerfLogPrintsTheReportEveryFiveSeconds) {
    buildGameCode(VX_ROAD_GAME_SET);
    const ProgramRun r = run({"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", "6"},
                             {{"PLEXO_PERF_LOG", "1"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::size_t at = 0;
    for (const char* line : {"[perf:cores] physical cores (logical cpus): {", "[perf:ee] vsync=",
                             "[perf:late] vsync=", "[perf:sync] vsync=", "[perf:frame] frames="}) {
        const std::size_t found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
        at = found;
    }
    // One interval in six seconds; the one cut short by the stop is not printed.
    EXPECT_EQ(r.err.find("[perf:ee]", r.err.find("[perf:ee]") + 1), std::string::npos) << r.err;
}

// The road program as a game's main loop under the game's patches: the frame
// hub opens and closes the frames of the frame-timing statistics, so every
// 5 s interval's report counts the frames the loop ran.
TEST_F(Veskar2RoadRun, PerfLogCountsTheFramesOfTheGamesMainLoop) {
    fs::copy_file(VX_VESKAR2_FRAME_LOOP, folder_ / "veskar2", fs::copy_options::overwrite_existing);
    buildGameCode(VX_ROAD_FRAME_LOOP_SET);
    fs::copy_file(VX_ROAD_ELF, folder_ / "FRAMELOOP.ELF");
    const ProgramRun r =
        run({"--iso", "disc.iso", "--elf", "FRAMELOOP.ELF", "--seconds", "11", "--no-idle-skip"},
            {{"PLEXO_PERF_LOG", "1"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[veskar2] override frame-busy getter 0x14D960: installed (idle skip "
                         "off)\n"),
              std::string::npos)
        << r.out;
    std::vector<double> fps;
    std::vector<unsigned long long> frames;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
        double value = 0;
        unsigned long long count = 0;
        const std::size_t game = line.find(" game_fps=");
        if (line.rfind("[perf:ee] ", 0) == 0 && game != std::string::npos &&
            std::sscanf(line.c_str() + game, " game_fps=%lf", &value) == 1) {
            fps.push_back(value);
        }
        if (std::sscanf(line.c_str(), "[perf:frame] frames=%llu ", &count) == 1) {
            frames.push_back(count);
        }
    }
    // Each whole 5 s interval reports its frames: eleven seconds hold two,
    // or one where a slow build spends seconds starting up; how many is the
    // machine's speed, not the count's.
    ASSERT_GE(fps.size(), 1u) << r.err;
    ASSERT_LE(fps.size(), 2u) << r.err;
    ASSERT_EQ(frames.size(), fps.size()) << r.err;
    for (std::size_t i = 0; i < fps.size(); ++i) {
        EXPECT_GT(fps[i], 1.0) << r.err;
        EXPECT_GT(frames[i], 5u) << r.err;
    }
}

TEST_F(Veskar2RoadRun, StubbornGuestEndsTheProcessWithCode3) {
    buildGameCode(VX_ROAD_STUBBORN_GAME_SET);
    // A limit reached before the guest's first instruction (a start slowed
    // by a busy machine or a sanitizer) ends the run before the stubborn
    // code is entered: the run is made again with a longer limit.
    ProgramRun r;
    std::string seconds;
    for (int limit = 1; limit <= 8; limit *= 2) {
        seconds = std::to_string(limit);
        r = run({"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", seconds});
        if (r.out.find(" ee_cycles=0 ") == std::string::npos) {
            break;
        }
        std::printf("the guest had not started within %s s; again with a longer limit\n",
                    seconds.c_str());
    }
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    const std::size_t stopping =
        r.out.find("[veskar2] --seconds " + seconds + " reached, stopping\n");
    ASSERT_NE(stopping, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[veskar2] did not stop in time, exiting\n", stopping), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[veskar2] run ended"), std::string::npos);
}

// A program named like the game's boot program is not the supported release
// unless its CRC-32 says so: the game's address patches stay off it.
TEST_F(Veskar2RoadRun, SameNamedProgramGetsNoGamePatches) {
    buildGameCode(VX_ROAD_GAME_SET);
    fs::copy_file(VX_ROAD_ELF, folder_ / "SLUS_297.13");
    const ProgramRun r = run({"--iso", "disc.iso", "--elf", "SLUS_297.13", "--seconds", "1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[game_overrides]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("the game's patches"), std::string::npos) << r.err;
}

// --shot-every 1 takes the first screenshot at the first frame, numbered from
// 0000 and named by the window's clock, then one a second.
TEST_F(Veskar2RoadRun, ScheduledScreenshotsFollowTheInterval) {
    buildGameCode(VX_ROAD_GAME_SET);
    const fs::path shots = folder_ / "shots";
    const ProgramRun r = run({"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", "2",
                              "--shots-dir", shots.string(), "--shot-every", "1"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shots))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_FALSE(names.empty()) << r.out << r.err;
    EXPECT_EQ(names[0].rfind("shot-0000-000", 0), 0u) << names[0];
    for (std::size_t i = 0; i < names.size(); ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "shot-%04zu-", i);
        EXPECT_EQ(names[i].rfind(expected, 0), 0u) << names[i];
        EXPECT_EQ(names[i].substr(names[i].size() - 5), "s.png") << names[i];
        EXPECT_EQ(readFile(shots / names[i]).substr(0, 8), "\x89PNG\r\n\x1a\n") << names[i];
    }
}

TEST_F(Veskar2RoadRun, ChangedGameCodeIsBuiltAgain) {
    buildGameCode(VX_ROAD_GAME_SET);
    writeFile(folder_ / "game" / "code" / "veskar2_audit.so", "changed");
    const ProgramRun r = run({"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", "2"});
    // The build starts, and fails here for want of a complete compiler folder.
    EXPECT_EQ(r.code, 25);
    EXPECT_NE(r.out.find("[veskar2] building the game code: a game code file is missing or "
                         "changed\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("[veskar2] The compiler folder is missing or damaged: unpack the release "
                         "again.\n"),
              std::string::npos)
        << r.err;
}

// A session without a display: SDL would come up on a driver that shows
// nothing, and the game would run unseen.
TEST_F(Veskar2RoadRun, NoDisplayIsAFailedStart) {
    buildGameCode(VX_ROAD_GAME_SET);
    const ProgramRun r = run({"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", "2"},
                             {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", ""}});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to initialize PS2 runtime: the window could not be opened\n"
                         "[veskar2] runtime initialisation failed\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("[veskar2] elf="), std::string::npos) << r.out;
}

// The boot program read from the disc lives in game/disc beside the program,
// which is also where the default --elf path points when the program starts
// in its own folder (as here). Its marker decides whether it still belongs
// to the disc image; one given with --elf is used as it stands.
TEST_F(Veskar2RoadRun, ExtractedBootProgramIsUsedOnlyWhileItsMarkerMatches) {
    buildGameCode(VX_ROAD_GAME_SET);
    const fs::path disc = folder_ / "game" / "disc";
    fs::create_directories(disc);
    fs::copy_file(VX_ROAD_ELF, disc / "SLUS_297.13");
    const std::string imageSize = std::to_string(fs::file_size(folder_ / "disc.iso"));
    const std::string bootLines = "boot_size=" + std::to_string(fs::file_size(VX_ROAD_ELF)) +
                                  "\nboot_sha256=" + veskar2::sha256OfFile(VX_ROAD_ELF) + "\n";
    const struct {
        const char* name;
        std::optional<std::string> marker; // nullopt: no marker file
        bool elfGiven;
        bool runs;
    } cases[] = {
        {"matching marker", "image_size=" + imageSize + "\n" + bootLines, false, true},
        {"marker of another image size", "image_size=5\n" + bootLines, false, false},
        {"marker without its last line break",
         "image_size=" + imageSize + "\n" + bootLines.substr(0, bootLines.size() - 1), false,
         false},
        {"marker of the image size alone", "image_size=" + imageSize + "\n", false, false},
        {"no marker", std::nullopt, false, false},
        {"given with --elf, stale marker", "image_size=5\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path marker = disc / "extracted.ok";
        std::error_code ec;
        fs::remove(marker, ec);
        if (c.marker) {
            writeFile(marker, *c.marker);
        }
        std::vector<std::string> args = {"--iso", "disc.iso", "--seconds", "1"};
        if (c.elfGiven) {
            args.insert(args.end(), {"--elf", "game/disc/SLUS_297.13"});
        }
        const ProgramRun r = run(args);
        // disc.iso is no image: an extraction, when tried, fails.
        const bool extracting =
            r.err.find("[veskar2] not an ISO 9660 disc image: disc.iso\n") != std::string::npos;
        EXPECT_EQ(extracting, !c.runs) << r.err;
        if (c.runs) {
            EXPECT_EQ(r.code, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("[veskar2] elf="), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.code, 2) << r.out << r.err;
            EXPECT_NE(r.err.find("[veskar2] need the disc image (disc.iso)"), std::string::npos)
                << r.err;
        }
    }
}

TEST_F(Veskar2RoadRun, BootProgramThatCannotLoad) {
    buildGameCode(VX_ROAD_GAME_SET);
    writeFile(folder_ / "bad.elf", "not an ELF");
    const ProgramRun r = run({"--iso", "disc.iso", "--elf", "bad.elf", "--seconds", "2"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("[veskar2] could not load bad.elf\n"), std::string::npos) << r.err;
}

// --- the disc image on the start-up road ---

const char* const kDefaultImage = "Veskar II (USA).iso";

// The disc the program as built accepts: the demo disc, whose boot program
// gives the build its disc identity unless a release's digest was set.
#ifdef VX_RELEASE_IDENTITY
#define VX_NEEDS_DEMO_IDENTITY() GTEST_SKIP() << "this build's disc identity is a release's"
constexpr const char* kAnotherDiscReason =
    "its boot program differs from the US release's (another release or a changed copy)";
#else
#define VX_NEEDS_DEMO_IDENTITY() (void)0
constexpr const char* kAnotherDiscReason =
    "this build accepts only the project's demo disc (a player's build is made for the US "
    "release's boot program: see the README)";
#endif

TEST_F(Veskar2RoadRun, FindDiscFindsTheImageBesideTheProgram) {
    VX_NEEDS_DEMO_IDENTITY();
    fs::copy_file(VX_DEMO_ISO, folder_ / kDefaultImage);
    const ProgramRun r = run({"--find-disc"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string path = (folder_ / kDefaultImage).string();
    EXPECT_EQ(r.out,
              "[veskar2] disc image (beside the program): " + path + "\ndisc " + path + "\n");
    EXPECT_FALSE(fs::exists(folder_ / "logs" / "veskar2.log"));
}

TEST_F(Veskar2RoadRun, FindDiscRefusesTheFixtureUnderTheReleaseIdentity) {
    fs::copy_file(VX_FIXTURE_ISO, folder_ / kDefaultImage);
    const ProgramRun r = run({"--find-disc"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("[veskar2] disc candidate rejected (beside the program): " +
                         (folder_ / kDefaultImage).string() + ": " + kAnotherDiscReason + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[veskar2] no disc image found, and no picker in an unattended run "
                         "(--iso <file.iso> names it)\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Veskar2RoadRun, IsoThatIsNotAnImageEndsWithCode2) {
    writeFile(folder_ / "not-an-iso", "some text");
    const ProgramRun r = run({"--iso", "not-an-iso"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    const std::string text = "The disc image not-an-iso cannot be used: it is not a disc image in "
                             ".iso form (ISO 9660).";
    EXPECT_NE(r.err.find("[veskar2] " + text + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(folder_ / "logs" / "start-error.txt"), text + "\n");
}

TEST_F(Veskar2RoadRun, UnattendedStartWithoutAnImageEndsWithCode2) {
    const ProgramRun r = run({});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("[veskar2] no disc image found, and no picker in an unattended run "
                         "(--iso <file.iso> names it). Start it again and choose your disc image, "
                         "or start it with --iso <disc.iso>, or put your US disc image (.iso) "
                         "beside veskar2.\n"),
              std::string::npos)
        << r.err;
}

// A diagnostic run has no disc check: veskar2 takes the fixture disc, warns
// that its boot program is not the release's, and runs it.
TEST_F(Veskar2RoadRun, DiagnosticRunExtractsTheBootProgram) {
    buildGameCode(VX_ROAD_GAME_SET);
    fs::copy_file(VX_FIXTURE_ISO, folder_ / "fixture.iso");
    const fs::path disc = folder_ / "game" / "disc";
    ProgramRun r = run({"--iso", "fixture.iso", "--seconds", "1"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[veskar2] boot program read from the disc image\n[veskar2] WARNING: the "
                         "boot program is not the one this build was made for (another release, "
                         "or a changed copy): expect problems\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[veskar2] elf=" + (disc / "SLUS_297.13").string() + " iso="),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readFile(disc / "SLUS_297.13"), readFile(VX_ROAD_ELF));
    EXPECT_TRUE(fs::is_regular_file(disc / "SYSTEM.CNF"));
    EXPECT_TRUE(fs::is_regular_file(disc / "MODULES" / "SIO2MAN.IRX"));
    EXPECT_EQ(readFile(disc / "extracted.ok"),
              "image_size=" + std::to_string(fs::file_size(VX_FIXTURE_ISO)) +
                  "\nboot_size=" + std::to_string(fs::file_size(VX_ROAD_ELF)) +
                  "\nboot_sha256=" + veskar2::sha256OfFile(VX_ROAD_ELF) + "\n");

    // The marker matches: the next start uses the copy as it is.
    r = run({"--iso", "fixture.iso", "--seconds", "1"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("boot program read"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[veskar2] elf=" + (disc / "SLUS_297.13").string()), std::string::npos);
}

// A player start with the image beside the program: the log file, masked,
// holds the road from the disc to the built check, and veskar2.ini is there.
TEST_F(Veskar2RoadRun, PlayerStartFindsExtractsAndWritesTheLog) {
    VX_NEEDS_DEMO_IDENTITY();
    fs::copy_file(VX_DEMO_ISO, folder_ / kDefaultImage);
    writeFile(folder_ / "veskar2.ini", "iso = \"/home/tester/moved/disc.iso\"\n");
    writeFile(folder_ / "logs" / "start-error.txt", "an old report\n");
    // The launcher's window has tests of its own.
    // The build then reports on the console: its window has tests of its own.
    const ProgramRun r = run({"--no-launcher"}, {{"DISPLAY", ""}}, true);
    // No game code was built, and the fixture program has no compiler folder.
    EXPECT_EQ(r.code, 25) << r.err;
    const std::string log = readFile(folder_ / "logs" / "veskar2.log");
    const std::vector<std::string> lines = {
        "[veskar2] remembered disc image has moved or was deleted: /home/<user>/moved/disc.iso\n",
        "[veskar2] disc image (beside the program): " + (folder_ / kDefaultImage).string() + "\n",
        "[veskar2] boot program read from the disc image\n",
        "[veskar2] ---- system ----\n",
        "[veskar2] Settings: | iso = \"/home/<user>/moved/disc.iso\"\n",
        "[veskar2] ---- end system ----\n",
        "[veskar2] player mode: ",
        "[veskar2] building the game code: ",
        "[veskar2] The compiler folder is missing or damaged: unpack the release again.\n",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
    EXPECT_EQ(log.find("/home/tester"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(folder_ / "logs" / "start-error.txt"));
    EXPECT_TRUE(fs::is_regular_file(folder_ / "game" / "disc" / "extracted.ok"));
    // Found, not picked: the remembered text stays as it was.
    EXPECT_EQ(readFile(folder_ / "veskar2.ini"), "iso = \"/home/tester/moved/disc.iso\"\n");
}

// A player's start from a terminal, whose output goes to the log: the
// terminal still says where the log is and, when the start fails, why.
TEST_F(Veskar2RoadRun, AFailedStartFromATerminalSaysWhyThere) {
    VX_NEEDS_DEMO_IDENTITY();
    fs::copy_file(VX_DEMO_ISO, folder_ / kDefaultImage);
    writeFile(folder_ / "veskar2.ini", "launcher = off\ncheck_updates = off\n");
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("VX_NO_MESSAGE_BOX", "1", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        if (::chdir(folder_.c_str()) != 0) {
            ::_exit(126);
        }
        const std::string program = (folder_ / "veskar2").string();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Everything the terminal shows, until the program's side closes.
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) != 0;) {
        if (n > 0) {
            shown.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break; // EIO: the program's side of the terminal is closed
        }
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // No game code was built, and the fixture program has no compiler folder.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 25) << shown;
    EXPECT_NE(shown.find("[veskar2] this run's log: " +
                         (folder_ / "logs" / "veskar2.log").string() + "\r\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("[veskar2] The compiler folder is missing or damaged: unpack the release "
                         "again.\r\n"),
              std::string::npos)
        << shown;
    // The rest went to the log only.
    EXPECT_EQ(shown.find("[veskar2] player mode: "), std::string::npos) << shown;
}

// --launcher shows the launcher; when it ends without a start (here the
// automatic picture ends it) the run ends with code 0.
TEST_F(Veskar2RoadRun, LauncherThatQuitsEndsTheRunWithCode0) {
    VX_NEEDS_DEMO_IDENTITY();
    fs::copy_file(VX_DEMO_ISO, folder_ / kDefaultImage);
    writeFile(folder_ / "veskar2.ini", "launcher = off\n");
    const ProgramRun r = run({"--launcher"}, {{"VX_LAUNCHER_SHOT", "launcher.png"}});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[veskar2] launcher: quit\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[veskar2] player mode: "), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(folder_ / "launcher.png"));
}

// Output sent to a file keeps every line there, unmasked as before, and the
// log file beside the program gets its masked copy, as on a console.
TEST_F(Veskar2RoadRun, PlayerStartIntoAFileAlsoWritesTheLog) {
    VX_NEEDS_DEMO_IDENTITY();
    fs::copy_file(VX_DEMO_ISO, folder_ / kDefaultImage);
    writeFile(folder_ / "logs" / "start-error.txt", "an old report\n");
    writeFile(folder_ / "veskar2.ini", "iso = \"/home/tester/moved/disc.iso\"\n");
    const ProgramRun r = run({"--no-launcher"}, {{"DISPLAY", ""}});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    const std::string found =
        "[veskar2] disc image (beside the program): " + (folder_ / kDefaultImage).string() +
        "\n[veskar2] boot program read from the disc image\n";
    EXPECT_NE(r.out.find(found), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[veskar2] remembered disc image has moved or was deleted: "
                         "/home/tester/moved/disc.iso\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[veskar2] ---- end system ----\n"), std::string::npos) << r.out;
    const std::string failed =
        "[veskar2] The compiler folder is missing or damaged: unpack the release again.\n";
    EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(failed), std::string::npos) << "each stream keeps its own lines";
    const std::string log = readFile(folder_ / "logs" / "veskar2.log");
    for (const std::string& line :
         {found, std::string("[veskar2] ---- end system ----\n"), failed,
          std::string("[veskar2] remembered disc image has moved or was deleted: "
                      "/home/<user>/moved/disc.iso\n")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("/home/tester"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(folder_ / "logs" / "start-error.txt"));
}

TEST_F(Veskar2RoadRun, PickedImageIsRemembered) {
    VX_NEEDS_DEMO_IDENTITY();
    const fs::path picked = folder_ / "discs" / "mine.iso";
    fs::create_directories(picked.parent_path());
    fs::copy_file(VX_DEMO_ISO, picked);
    ProgramRun r =
        run({"--no-launcher"}, {{"VX_TEST_PICK", picked.string()}, {"DISPLAY", ""}}, true);
    EXPECT_EQ(r.code, 25) << r.err;
    EXPECT_NE(readFile(folder_ / "logs" / "veskar2.log")
                  .find("[veskar2] disc image (chosen, remembered): " + picked.string() + "\n"),
              std::string::npos)
        << readFile(folder_ / "logs" / "veskar2.log");
    // The first start writes the whole settings file, the pick in it.
    const std::string ini = readFile(folder_ / "veskar2.ini");
    EXPECT_NE(ini.find("iso = \"" + picked.string() + "\"\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\naspect = 16:9 "), std::string::npos) << ini;

    // The next start finds it without a pick.
    r = run({"--find-disc"}, {{"VX_TEST_PICK", "cancel"}});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "[veskar2] disc image (remembered): " + picked.string() + "\ndisc " +
                         picked.string() + "\n");
}

// Input recorded by one run and replayed by the next reaches the game's pad
// reads: keys pressed in the window while the first run records, then the
// recording in place of the controller, which the pad service's delivery
// check confirms at every read; forced buttons on top of it are caught.
TEST_F(Veskar2RoadRun, RecordedInputIsReplayedVsyncForVsync) {
    buildGameCode(VX_ROAD_PAD_GAME_SET);
    const fs::path recording = folder_ / "input.txt";
    // The recording grows under another name until the run ends.
    const fs::path growing = recording.string() + ".recording";
    const fs::path dump = folder_ / "ram.bin";
    // The run's own limit only stops one that was never closed.
    const pid_t pid = start({"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", "900",
                             "--record", recording.string()},
                            {{"PLEXO_RAM_DUMP", dump.string()}});
    const unsigned long window = waitForWindow(pid);
    if (window == 0) {
        ::kill(pid, SIGKILL);
        const ProgramRun r = finish(pid);
        FAIL() << "no window\n" << r.out << r.err;
    }
    // The window gets the keyboard: X (cross), then the arrow up with it,
    // then both let go. Each state is held until the recording shows that a
    // pad read of the game got it, however slow the run.
    xdotool("windowfocus --sync " + std::to_string(window));
    struct Step {
        const char* keys;
        const char* pressed;
    };
    const std::vector<Step> steps = {{nullptr, "0000"},
                                     {"keydown x", "4000"},
                                     {"keydown Up", "4010"},
                                     {"keyup x", "0010"},
                                     {"keyup Up", "0000"}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].keys != nullptr) {
            xdotool(steps[i].keys);
        }
        // The header, then a line for the first read and one for each change.
        const std::string wanted = std::string(" ") + steps[i].pressed + " ";
        const bool got = waitUntil(pid, [&] {
            const std::vector<std::string> lines = fileLines(growing);
            return lines.size() >= i + 2 && lines[i + 1].find(wanted) != std::string::npos;
        });
        if (!got) {
            ::kill(pid, SIGKILL);
            const ProgramRun r = finish(pid);
            FAIL() << "the recording never showed the game's read of " << steps[i].pressed
                   << " as line " << i + 2 << ":\n"
                   << readFile(growing) << r.out << r.err;
        }
    }
    ASSERT_TRUE(road_test::askWindowToClose(window));
    ProgramRun r = finish(pid);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[veskar2] RAM dump to " + dump.string() + " written\n"),
              std::string::npos)
        << r.out;
    // The button words the game saw, in order (active low), from the log the
    // road's pad loop keeps in guest memory.
    const auto seen = [&dump] {
        const std::string ram = readFile(dump);
        std::vector<uint32_t> words;
        if (ram.size() != 33554432u) {
            return words;
        }
        constexpr std::size_t changes = 0x01E00000 + 40;
        uint32_t count = 0;
        std::memcpy(&count, ram.data() + changes, 4);
        for (uint32_t i = 0; i < count && i < 16; ++i) {
            uint32_t word = 0;
            std::memcpy(&word, ram.data() + changes + 8 + 4 * i, 4);
            words.push_back(word);
        }
        return words;
    };
    const std::vector<uint32_t> gameSaw = seen();
    ASSERT_EQ(gameSaw, (std::vector<uint32_t>{0xFFFF, 0xBFFF, 0xBFEF, 0xFFEF, 0xFFFF}));
    const std::string recorded = readFile(recording);
    // The first read, then each change the game saw.
    const std::vector<std::string> lines = fileLines(recording);
    ASSERT_EQ(lines.size(), gameSaw.size() + 1) << recorded;
    EXPECT_EQ(lines[0], "# veskar2 input recording v1: <vsync> <pressed hex> <sticks hex>");
    uint64_t previous = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        unsigned long long vsync = 0;
        char mask[8] = {};
        char sticks[16] = {};
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%llu %7s %15s", &vsync, mask, sticks), 3)
            << lines[i];
        char expected[8];
        std::snprintf(expected, sizeof(expected), "%04x", ~gameSaw[i - 1] & 0xFFFFu);
        EXPECT_STREQ(mask, expected) << recorded;
        EXPECT_STREQ(sticks, "80808080") << recorded;
        // A vsync's reads all get what its first one got: one line a vsync.
        if (i > 1) {
            EXPECT_GT(vsync, previous) << recorded;
        }
        previous = vsync;
    }

    fs::remove(dump);
    // The replay runs until it says it has handed the controller back.
    const std::string finished = "[veskar2] replay finished at vsync ";
    r = runUntil(
        {"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", "900", "--replay",
         recording.string()},
        {{"PLEXO_RAM_DUMP", dump.string()}},
        [&] { return readFile(folder_ / "stdout.txt").find(finished) != std::string::npos; },
        "the replay's end");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The replay gives the game exactly what the recording run saw.
    EXPECT_EQ(seen(), gameSaw);
    EXPECT_NE(r.out.find("[veskar2] replay: " + std::to_string(gameSaw.size()) +
                         " events up to vsync " + std::to_string(previous) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(finished + std::to_string(previous + 1) +
                         ": the controller is the player's again\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("REPLAY INPUT NOT REACHING THE GAME"), std::string::npos) << r.err;

    // Circle forced by a script on top of the replay: the game gets other
    // buttons than the recording's, and the check says so.
    const std::string warned = "[veskar2] REPLAY INPUT NOT REACHING THE GAME (warning 1, vsync ";
    r = runUntil(
        {"--iso", "disc.iso", "--elf", VX_ROAD_ELF, "--seconds", "900", "--replay",
         recording.string(), "--input", "0:circle/600"},
        {}, [&] { return readFile(folder_ / "stderr.txt").find(warned) != std::string::npos; },
        "the check's warning");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::size_t at = r.err.find(warned);
    ASSERT_NE(at, std::string::npos) << r.err;
    // The warning names the read that made it: the game got what the
    // recording gave at that vsync, with circle on top. Which of the
    // recording's states that is depends on how many reads came before the
    // first key went down, which is the machine's pace.
    unsigned long long vsync = 0;
    unsigned got = 0;
    unsigned supplied = 0;
    int end = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at + warned.size(),
                          "%llu): values differ; game got buttons=%4x sticks lx=80 ly=80 rx=80 "
                          "ry=80 mode=73, replay supplied pressed=%4x sticks=80808080. "
                          "Diagnostics from this run are not valid.%n",
                          &vsync, &got, &supplied, &end),
              3)
        << r.err;
    ASSERT_GT(end, 0) << r.err;
    // The recording's state at a vsync: its last line at or before it, none
    // pressed before the first. The read's own vsync may be the one before
    // the warning's, when a vertical blank came between the two.
    const auto recordedAt = [&lines](unsigned long long when) {
        unsigned pressed = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            unsigned long long v = 0;
            unsigned mask = 0;
            if (std::sscanf(lines[i].c_str(), "%llu %x", &v, &mask) == 2 && v <= when) {
                pressed = mask;
            }
        }
        return pressed;
    };
    EXPECT_TRUE(supplied == recordedAt(vsync) || (vsync > 0 && supplied == recordedAt(vsync - 1)))
        << r.err << recorded;
    constexpr unsigned circle = 0x2000;
    EXPECT_EQ(got, ~(supplied | circle) & 0xFFFFu) << r.err;
}

// A player run in its window, driven by xdotool as a player would: a key of
// the bindings file reaches the game's pad reads, the mouse once captured
// moves the right stick, and F12 saves the picture into Screenshots. Closing
// the window ends the run in order.
TEST_F(Veskar2RoadRun, PlayerRunTakesBindingsMouseAndF12) {
    VX_NEEDS_DEMO_IDENTITY();
    buildGameCode(VX_ROAD_FRAME_LOOP_SET);
    fs::copy_file(VX_ROAD_ELF, folder_ / "FRAMELOOP.ELF");
    writeFile(folder_ / "veskar2.ini", "launcher = off\ncheck_updates = off\ndisplay = windowed\n"
                                       "mouse = on\nkey_cross = B\n");
    fs::copy_file(VX_DEMO_ISO, folder_ / "disc.iso", fs::copy_options::overwrite_existing);
    const pid_t pid =
        start({"--iso", "disc.iso", "--elf", "FRAMELOOP.ELF"}, {{"PLEXO_PAD_LOG", "1"}});
    const unsigned long window = waitForWindow(pid);
    // The input starts once the window shows the game's first picture: a
    // start under a sanitizer on a loaded machine shows its window long
    // before that.
    const bool running =
        window != 0 && waitUntil(pid, [&] {
            return readFile(folder_ / "stderr.txt").find("[present] flip ") != std::string::npos;
        });
    if (!running) {
        ::kill(pid, SIGKILL);
        const ProgramRun r = finish(pid);
        FAIL() << (window == 0 ? "no window\n" : "no picture shown\n") << r.out << r.err;
    }
    const std::string w = std::to_string(window);
    xdotool("mousemove --window " + w + " 200 150");
    xdotool("windowfocus --sync " + w);
    // Each input is held until the pad log shows a read of the game that got
    // it, however slow the run: the log shows each report that differs from
    // the one before.
    std::size_t readFrom = 0;
    // Whether a pad read after the last one taken shows what is wanted; it
    // is then taken.
    const auto padSeen = [&](const std::function<bool(unsigned buttons, unsigned rx)>& wanted) {
        const std::string out = readFile(folder_ / "stdout.txt");
        for (std::size_t at = out.find("[pad] read ", readFrom); at != std::string::npos;
             at = out.find("[pad] read ", at + 1)) {
            unsigned buttons = 0, rx = 0;
            const std::size_t end = out.find('\n', at);
            if (end == std::string::npos) {
                break;
            }
            if (std::sscanf(out.c_str() + at, "[pad] read port=0 mode=0x%*x buttons=0x%x rx=%x",
                            &buttons, &rx) == 2 &&
                wanted(buttons, rx)) {
                readFrom = end + 1;
                return true;
            }
        }
        return false;
    };
    const auto padReads = [&](const std::function<bool(unsigned buttons, unsigned rx)>& wanted) {
        return waitUntil(pid, [&] { return padSeen(wanted); });
    };
    const auto crossHeld = [](unsigned buttons, unsigned) { return (buttons & 0x4000u) == 0; };
    const auto crossFree = [](unsigned buttons, unsigned) { return (buttons & 0x4000u) != 0; };
    const auto step = [&](const char* input, const std::function<bool(unsigned, unsigned)>& wanted,
                          const char* what) {
        if (input != nullptr) {
            xdotool(input);
        }
        if (!padReads(wanted)) {
            ::kill(pid, SIGKILL);
            const ProgramRun r = finish(pid);
            ADD_FAILURE() << "no pad read of the game showed " << what << "\n" << r.out << r.err;
            return false;
        }
        return true;
    };
    ASSERT_TRUE(step("keydown b", crossHeld, "B held as cross"));
    ASSERT_TRUE(step("keyup b", crossFree, "B let go"));
    // The capturing click is held until the player says it took the mouse,
    // and presses nothing. The first frames after the capture take no
    // motion: the mouse moves on at each look until a pad read shows the
    // right stick pushed.
    xdotool("mousedown 1");
    const bool captured = waitUntil(pid, [&] {
        return readFile(folder_ / "stdout.txt").find("[player] mouse captured") !=
               std::string::npos;
    });
    xdotool("mouseup 1");
    ASSERT_TRUE(captured) << "the click did not capture the mouse";
    const bool pushed = waitUntil(pid, [&] {
        xdotool("mousemove_relative -- 30 0");
        return padSeen([](unsigned, unsigned rx) { return rx > 0x80; });
    });
    if (!pushed) {
        ::kill(pid, SIGKILL);
        const ProgramRun r = finish(pid);
        FAIL() << "no pad read of the game showed the captured mouse pushing the right stick\n"
               << r.out << r.err;
    }
    // Captured: the left button's cross.
    ASSERT_TRUE(step("mousedown 1", crossHeld, "the left button held as cross"));
    ASSERT_TRUE(step("mouseup 1", crossFree, "the left button let go"));
    xdotool("key F12");
    const bool saved = waitUntil(pid, [&] {
        return readFile(folder_ / "stdout.txt").find("[player] screenshot ") != std::string::npos;
    });
    ASSERT_TRUE(road_test::askWindowToClose(window));
    const bool ended = waitUntil(pid, [&] { return hasEnded(pid); });
    if (!ended) {
        ::kill(pid, SIGKILL);
    }
    const ProgramRun r = finish(pid);
    EXPECT_TRUE(saved) << "no screenshot line before the window was closed";
    ASSERT_TRUE(ended) << "the closed window did not end the run\n" << r.out << r.err;
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // The pad log shows each report that differs from the one before, so a
    // press held while the stick moves shows more than once: presses are
    // counted where the cross bit (active low) goes down.
    int crossPresses = 0;
    bool crossDown = false;
    bool stickMoved = false;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
        unsigned buttons = 0, rx = 0;
        if (std::sscanf(line.c_str(), "[pad] read port=0 mode=0x%*x buttons=0x%x rx=%x", &buttons,
                        &rx) == 2) {
            const bool down = (buttons & 0x4000u) == 0;
            crossPresses += down && !crossDown ? 1 : 0;
            crossDown = down;
            stickMoved = stickMoved || rx > 0x80;
        }
    }
    // B, bound to cross, and the click after the capturing one; the
    // capturing click presses nothing.
    EXPECT_EQ(crossPresses, 2) << r.out;
    EXPECT_TRUE(stickMoved) << "the captured mouse never pushed the right stick\n" << r.out;
    EXPECT_NE(r.out.find("[player] screenshot saved: "), std::string::npos) << r.out;
    std::vector<fs::path> pictures;
    if (fs::is_directory(folder_ / "Screenshots")) {
        for (const auto& entry : fs::directory_iterator(folder_ / "Screenshots")) {
            pictures.push_back(entry.path());
        }
    }
    // One press, one picture: none of the window's own beside it.
    ASSERT_EQ(pictures.size(), 1u) << r.out;
    EXPECT_FALSE(fs::exists(folder_ / "screenshot000.png"));
    EXPECT_EQ(pictures[0].filename().string().rfind("Veskar2_", 0), 0u) << pictures[0];
    EXPECT_EQ(readFile(pictures[0]).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// A player run with a Direct3D renderer value in veskar2.ini, the GS
// shaders and the shader compiler beside the program: the Vulkan device
// opens, and the log says once why it is not Direct3D.
TEST_F(Veskar2RoadRun, PlayerRunWithADirect3DValueOpensVulkan) {
    VX_NEEDS_DEMO_IDENTITY();
    buildGameCode(VX_ROAD_FRAME_LOOP_SET);
    fs::copy_file(VX_ROAD_ELF, folder_ / "FRAMELOOP.ELF");
    fs::copy_file(VX_DEMO_ISO, folder_ / "disc.iso", fs::copy_options::overwrite_existing);
    const fs::path programFolder = fs::path(VX_VESKAR2_PROGRAM).parent_path();
    fs::create_directory_symlink(programFolder / "resources", folder_ / "resources");
    if (fs::exists(programFolder / "libshaderc_deps.so")) {
        fs::create_symlink(programFolder / "libshaderc_deps.so", folder_ / "libshaderc_deps.so");
    }
    for (const char* value : {"d3d12", "d3d11"}) {
        writeFile(folder_ / "veskar2.ini", std::string("launcher = off\ncheck_updates = off\n"
                                                       "card_backup = off\ndisplay = windowed\n"
                                                       "renderer = ") +
                                               value + "\n");
        const pid_t pid = start({"--iso", "disc.iso", "--elf", "FRAMELOOP.ELF"});
        // The start line comes once the device is open (or the line that
        // says it could not), before the first picture.
        const bool opened = waitUntil(pid, [&] {
            return readFile(folder_ / "stdout.txt").find("[gs] renderer: ") != std::string::npos ||
                   readFile(folder_ / "stderr.txt").find("Orvex GS could not open") !=
                       std::string::npos;
        });
        const unsigned long window = opened ? waitForWindow(pid) : 0;
        if (window == 0 || !road_test::askWindowToClose(window)) {
            ::kill(pid, SIGKILL);
        }
        const bool ended = waitUntil(pid, [&] { return hasEnded(pid); });
        if (!ended) {
            ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(opened) << "no renderer line";
        EXPECT_TRUE(ended) << "the closed window did not end the run";
        const ProgramRun r = finish(pid);
        const std::string line = std::string("[gs] renderer ") + value +
                                 ": Direct3D is not available on Linux, using Vulkan\n";
        const std::size_t said = r.out.find(line);
        EXPECT_NE(said, std::string::npos) << value << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("Direct3D is not available", said + line.size()), std::string::npos)
            << "once\n"
            << r.out;
        EXPECT_NE(r.out.find("[gs] renderer: Orvex hardware GS (qngs, Vulkan,", said),
                  std::string::npos)
            << value << "\n"
            << r.out << r.err;
        EXPECT_EQ(r.out.find("D3D1"), std::string::npos) << r.out;
    }
}

// A player start without a display ends as the diagnostic run does, with
// every thread it started stopped: the player's preparation starts the VU1
// worker before the window is tried.
TEST_F(Veskar2RoadRun, PlayerStartWithoutADisplayEndsWithCode1) {
    VX_NEEDS_DEMO_IDENTITY();
    buildGameCode(VX_ROAD_FRAME_LOOP_SET);
    fs::copy_file(VX_ROAD_ELF, folder_ / "FRAMELOOP.ELF");
    writeFile(folder_ / "veskar2.ini", "launcher = off\ncheck_updates = off\n");
    fs::copy_file(VX_DEMO_ISO, folder_ / "disc.iso", fs::copy_options::overwrite_existing);
    const ProgramRun r = run({"--iso", "disc.iso", "--elf", "FRAMELOOP.ELF", "--no-launcher"},
                             {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"SDL_VIDEODRIVER", ""}});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The worker ran, and was stopped: its report is printed as it stops.
    EXPECT_NE(r.err.find("[vu1] worker stream: sends 0,"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to initialize PS2 runtime: the window could not be opened\n"
                         "[veskar2] runtime initialisation failed\n"),
              std::string::npos)
        << r.err;
}

// The box of a start error, on the X server's 1280 x 1024 screen: an unknown
// switch's box says the error and where the switches are, and lies inside
// the screen (the usage text on one line made it 8,458 pixels wide).
TEST_F(Veskar2RoadRun, TheStartErrorBoxLiesInsideTheScreen) {
    const pid_t pid = start({"--bogus"}, {{"VX_NO_MESSAGE_BOX", ""}});
    // The box is the one window whose title is the program's name (a message
    // box names no process).
    unsigned long box = 0;
    waitUntil(pid, [&] {
        std::istringstream found(pngtest::commandOutput(
            "xdotool search --onlyvisible --name '^Veskar II PC$' 2>/dev/null"));
        for (std::string line; std::getline(found, line);) {
            box = std::stoul(line);
        }
        return box != 0;
    });
    if (box == 0) {
        ::kill(pid, SIGKILL);
        const ProgramRun r = finish(pid);
        FAIL() << "no box\n" << r.out << r.err;
    }
    const std::string geometry =
        pngtest::commandOutput("xdotool getwindowgeometry --shell " + std::to_string(box));
    int x = -1, y = -1, width = 0, height = 0;
    std::istringstream in(geometry);
    for (std::string line; std::getline(in, line);) {
        std::sscanf(line.c_str(), "X=%d", &x);
        std::sscanf(line.c_str(), "Y=%d", &y);
        std::sscanf(line.c_str(), "WIDTH=%d", &width);
        std::sscanf(line.c_str(), "HEIGHT=%d", &height);
    }
    xdotool("windowfocus --sync " + std::to_string(box));
    xdotool("key Return");
    const ProgramRun r = finish(pid);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_GT(width, 0) << geometry;
    EXPECT_GE(x, 0) << geometry;
    EXPECT_GE(y, 0) << geometry;
    EXPECT_LE(x + width, 1280) << geometry;
    EXPECT_LE(y + height, 1024) << geometry;
    EXPECT_NE(r.err.find("[veskar2] unknown argument --bogus"), std::string::npos) << r.err;
}

// --help prints the usage on standard output and ends the run with code 0,
// whatever follows it, with no start-error report.
TEST_F(Veskar2RoadRun, HelpPrintsTheUsageAndEndsWithCode0) {
    const ProgramRun r = run({"--help", "--bogus"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("usage: veskar2 [--iso <disc.iso>] ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" [--help]\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(folder_ / "logs"));
}

} // namespace
