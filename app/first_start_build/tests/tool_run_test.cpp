#include "veskar2/tool_run.h"

#include "build_fixture.h"
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string helper = VX_TOOL_HELPER;

// A process is gone when /proc no longer has it, or only its zombie waits
// for a reaper that is not us.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits for the process to go; a process that never goes is a hang that
// the test's own time limit reports.
void waitGone(pid_t pid) {
    while (!gone(pid)) {
        std::this_thread::sleep_for(5ms);
    }
}

// Field 19 of /proc/<pid>/stat.
int niceOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int k = 3; k <= 19 && fields >> field; ++k) {
    }
    return std::stoi(field);
}

// The pids a sleeping helper wrote on its first line; none when `ended`
// says the helper ended before it wrote them.
std::vector<pid_t> waitForPids(const fs::path& log, const std::function<bool()>& ended) {
    for (;;) {
        const bool over = ended();
        const std::string text = vxtest::readFile(log);
        if (text.find('\n') != std::string::npos) {
            std::istringstream in(text);
            std::vector<pid_t> pids;
            pid_t pid = 0;
            while (in >> pid) {
                pids.push_back(pid);
            }
            return pids;
        }
        if (over) {
            return {};
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool isReady(const std::future<int>& result) {
    return result.wait_for(0s) == std::future_status::ready;
}

class ToolRun : public testing::Test {
protected:
    int run(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr) {
        std::vector<std::string> argv = {helper};
        argv.insert(argv.end(), args.begin(), args.end());
        return veskar2::runTool(job_, argv, dir_.path(), log(), env, stop_);
    }
    fs::path log() const { return dir_.path() / "tool.log"; }
    std::string logText() const { return vxtest::readFile(log()); }

    vxtest::TempFolder dir_;
    veskar2::ProcessJob job_;
    veskar2::BuildStopFlag stop_{0};
};

TEST_F(ToolRun, ResultsAndLogs) {
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{"exit", "0"}, 0, ""},
        {{"exit", "3"}, 3, ""},
        {{"exit", "255"}, 255, ""},
        {{"signal"}, -1, ""},
        // Both streams reach the log; the input is empty, not closed.
        {{"talk"}, 0, "to stdout\nto stderr\nstdin 0\n"},
        // Nothing but 0-2 reaches the tool (the test's own descriptors
        // stay behind).
        {{"fds"}, 0, "0\n1\n2\n"},
        {{"cwd"}, 0, fs::canonical(dir_.path()).string() + "\n"},
    };
    // A descriptor of ours without close-on-exec, as a lock file might be.
    const int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 3);
    for (const Case& c : cases) {
        vxtest::writeFile(log(), "old contents of the log\n");
        EXPECT_EQ(run(c.args), c.result) << c.args[0];
        EXPECT_EQ(logText(), c.log) << c.args[0];
    }
    ::close(open);
}

// From its first instruction: a compiler driver forks its compiler at once,
// and the child keeps the nice it was forked with.
TEST_F(ToolRun, ToolsRunAtNiceTen) {
    auto result = std::async(std::launch::async, [&] { return run({"fork-sleep"}); });
    const std::vector<pid_t> pids = waitForPids(log(), [&] { return isReady(result); });
    ASSERT_EQ(pids.size(), 2u) << logText();
    // Never above this process's own nice, which an unprivileged process
    // cannot go below.
    const int expected = std::max(veskar2::toolNiceness, niceOf(::getpid()));
    EXPECT_EQ(niceOf(pids[0]), expected);
    EXPECT_EQ(niceOf(pids[1]), expected) << "the tool's own child";
    stop_.exchange(1);
    EXPECT_EQ(result.get(), -1);
}

// The helper and its child sleep for a minute and then end with 0, so a run
// that gives -1 was ended by the stop at one of its polls, not by the tool.
TEST_F(ToolRun, StopEndsTheWholeGroupAtTheNextPoll) {
    auto result = std::async(std::launch::async, [&] { return run({"fork-sleep"}); });
    const std::vector<pid_t> pids = waitForPids(log(), [&] { return isReady(result); });
    ASSERT_EQ(pids.size(), 2u) << logText();
    EXPECT_FALSE(gone(pids[0]));
    EXPECT_FALSE(gone(pids[1]));
    stop_.exchange(1);
    EXPECT_EQ(result.get(), -1);
    // Both were killed with the group; the child goes once whoever inherited
    // it reaps it.
    waitGone(pids[0]);
    waitGone(pids[1]);
    EXPECT_EQ(job_.groupCount(), 0u);
}

TEST_F(ToolRun, ClosingTheJobKillsWhatIsStillRunning) {
    const int logFd = ::open(log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(logFd, 0);
    veskar2::ProcessJob::Start start;
    start.argv = {helper, "fork-sleep"};
    start.outputFd = logFd;
    const pid_t leader = job_.spawn(start);
    ::close(logFd);
    ASSERT_GT(leader, 0);
    const std::vector<pid_t> pids = waitForPids(log(), [&] { return gone(leader); });
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(job_.groupCount(), 1u);
    job_.close();
    waitGone(pids[0]);
    waitGone(pids[1]);
    EXPECT_EQ(job_.groupCount(), 0u);
    // A closed job starts nothing.
    EXPECT_EQ(run({"exit", "0"}), -1);
}

TEST_F(ToolRun, NothingStartsWithoutALogOrATool) {
    std::vector<std::string> argv = {helper, "exit", "0"};
    EXPECT_EQ(veskar2::runTool(job_, argv, dir_.path(), dir_.path() / "missing" / "tool.log",
                               nullptr, stop_),
              -1);
    EXPECT_EQ(job_.groupCount(), 0u);
    // No search of PATH: a bare name is not found.
    argv = {"true"};
    EXPECT_EQ(veskar2::runTool(job_, argv, dir_.path(), log(), nullptr, stop_), -1);
    argv = {(dir_.path() / "compiler" / "mipxlate").string()};
    EXPECT_EQ(veskar2::runTool(job_, argv, dir_.path(), log(), nullptr, stop_), -1);
    EXPECT_EQ(job_.groupCount(), 0u);
}

TEST_F(ToolRun, TheEnvironmentIsTheBlockGiven) {
    const std::vector<std::string> env =
        veskar2::toolEnvironment({"PATH=/usr/bin", "Include=/x", "INCLUDE_DIR=/y", "HOME=/h"});
    EXPECT_EQ(run({"env"}, &env), 0);
    EXPECT_EQ(logText(), "PATH=/usr/bin\nINCLUDE_DIR=/y\nHOME=/h\n");
}

// With SIGCHLD ignored the kernel reaps the tool itself; the run still ends.
TEST_F(ToolRun, AToolReapedElsewhereStillEnds) {
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
    const int result = run({"exit", "0"});
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_TRUE(result == 0 || result == -1) << result;
}

TEST(ToolEnvironment, DropsTheCompilerVariablesInAnyCase) {
    const std::vector<std::string> in = {
        "Include=/a",
        "link=/b",
        "Cpath=/c",
        "c_include_path=x",
        "CPLUS_INCLUDE_PATH=x",
        "objc_include_path=x",
        "External_Include=x",
        "ccc_override_options=x",
        "_link_=x",
        "INCLUDE_DIR=/kept",
        "LINKER=kept",
        "MIPFORGE_SCE_SYMBOL_DB=/db",
        "=C:=C:\\folder",
        "=",
        "INCLUDE",
        "A=b=c",
    };
    const std::vector<std::string> expected = {
        "INCLUDE_DIR=/kept", "LINKER=kept", "MIPFORGE_SCE_SYMBOL_DB=/db",
        "=C:=C:\\folder",    "=",           "A=b=c",
    };
    EXPECT_EQ(veskar2::toolEnvironment(in), expected);
}

TEST(ToolEnvironment, TakesThisProcessesEnvironment) {
    ::setenv("VX_TOOL_RUN_TEST_KEEP", "1", 1);
    ::setenv("cPaTh", "/dropped", 1);
    const std::vector<std::string> env = veskar2::toolEnvironment();
    EXPECT_NE(std::find(env.begin(), env.end(), "VX_TOOL_RUN_TEST_KEEP=1"), env.end());
    EXPECT_EQ(std::find(env.begin(), env.end(), "cPaTh=/dropped"), env.end());
    ::unsetenv("VX_TOOL_RUN_TEST_KEEP");
    ::unsetenv("cPaTh");
}

std::size_t machineJobs() {
    const unsigned n = veskar2::usableProcessorCount();
    return n == 0 ? 2 : n;
}

TEST(RunJobs, RunsEveryTaskOnceOrNone) {
    for (const std::size_t tasks : {std::size_t{0}, std::size_t{1}, std::size_t{97}}) {
        for (const std::size_t jobs : {std::size_t{0}, std::size_t{1}, machineJobs()}) {
            veskar2::BuildStopFlag stop{0};
            std::vector<std::atomic<int>> runs(tasks);
            veskar2::runJobs(tasks, jobs, stop, [&](std::size_t i) { runs.at(i)++; });
            for (std::size_t i = 0; i < tasks; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << tasks << " tasks, " << jobs << " jobs, task " << i;
            }
            EXPECT_EQ(stop.load(), 0);
        }
    }
}

TEST(RunJobs, AThrowingTaskStopsThePoolAndIsRethrown) {
    veskar2::BuildStopFlag stop{0};
    std::atomic<std::size_t> started{0};
    // Every other task holds its worker until the stop, so however the
    // machine schedules them, each worker holds at most one task.
    EXPECT_THROW(veskar2::runJobs(1000, machineJobs(), stop,
                                  [&](std::size_t i) {
                                      ++started;
                                      if (i == 0) {
                                          throw std::runtime_error("task 0");
                                      }
                                      while (stop.load() == 0) {
                                          std::this_thread::sleep_for(1ms);
                                      }
                                  }),
                 std::runtime_error);
    EXPECT_EQ(stop.load(), 1);
    // Each worker finishes the task it holds and takes no other.
    EXPECT_LE(started.load(), machineJobs());
    // Only the first exception comes out.
    veskar2::BuildStopFlag again{0};
    std::atomic<int> seen{0};
    try {
        veskar2::runJobs(8, 1, again, [&](std::size_t i) {
            ++seen;
            throw std::runtime_error("task " + std::to_string(i));
        });
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 0");
    }
    EXPECT_EQ(seen.load(), 1);
}

TEST(RunJobs, AStopTakesNoFurtherIndex) {
    veskar2::BuildStopFlag stop{0};
    std::atomic<std::size_t> highest{0};
    std::atomic<int> count{0};
    veskar2::runJobs(1000, 1, stop, [&](std::size_t i) {
        ++count;
        highest = i;
        if (i == 10) {
            stop.exchange(1);
        }
    });
    EXPECT_EQ(count.load(), 11);
    EXPECT_EQ(highest.load(), 10u);
    // Already set: nothing runs.
    count = 0;
    veskar2::runJobs(1000, machineJobs(), stop, [&](std::size_t) { ++count; });
    EXPECT_EQ(count.load(), 0);
}

} // namespace
