#include "platform/process_job.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process counts as gone once it no longer exists or is only a zombie
// waiting for a reaper that a container may not have.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits for the process to go; one that never goes is a hang the test's
// time limit reports.
void waitGone(pid_t pid) {
    while (!processGone(pid)) {
        std::this_thread::sleep_for(10ms);
    }
}

// A middle process starts a sleep past any test's time limit through a job
// and is then killed with SIGKILL, so that nothing of it runs any more: only
// the parent-death signal can still end the sleep.
TEST(ProcessJobEndWithParent, TheChildDiesWithAKilledStarterOnlyWhenAsked) {
    for (const bool endWithParent : {false, true}) {
        SCOPED_TRACE(endWithParent ? "endWithParent" : "plain");
        int pidPipe[2];
        ASSERT_EQ(::pipe(pidPipe), 0);
        const pid_t middle = ::fork();
        ASSERT_GE(middle, 0);
        if (middle == 0) {
            veskar2::ProcessJob job;
            veskar2::ProcessJob::Start start;
            start.argv = {"/bin/sleep", "900"};
            start.endWithParent = endWithParent;
            const pid_t child = job.spawn(start);
            (void)!::write(pidPipe[1], &child, sizeof child);
            ::pause();
            ::_exit(0);
        }
        ::close(pidPipe[1]);
        pid_t child = -1;
        ASSERT_EQ(::read(pidPipe[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(pidPipe[0]);
        ASSERT_GT(child, 0);
        ::kill(middle, SIGKILL);
        ::waitpid(middle, nullptr, 0);
        if (endWithParent) {
            waitGone(child);
        } else {
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(processGone(child)) << "without the signal the child stays";
            ::kill(child, SIGKILL);
        }
    }
}

// The fork path starts the child as the other path does: its own group,
// the folder, the descriptors, the nice and nothing else inherited.
TEST(ProcessJobEndWithParent, StartsLikeTheSpawnPath) {
    vxtest::TempFolder tmp;
    const fs::path log = tmp.path() / "log.txt";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    // A descriptor without close-on-exec must not reach the child either.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    veskar2::ProcessJob job;
    veskar2::ProcessJob::Start start;
    start.argv = {"/bin/sh", "-c",
                  "pwd; nice; cut -d\" \" -f5 /proc/$$/stat; echo $$; ls /proc/$$/fd"};
    start.workingFolder = tmp.path();
    start.outputFd = out;
    start.niceness = 10;
    start.endWithParent = true;
    const pid_t pid = job.spawn(start);
    ::close(out);
    ::close(stray);
    ASSERT_GT(pid, 0);
    int exitCode = -1;
    ASSERT_TRUE(veskar2::ProcessJob::waitEnded(pid, 10s, exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(job.kill(pid, 1s));
    std::ifstream in(log);
    std::string folder, nice, group, self, fds;
    std::getline(in, folder);
    std::getline(in, nice);
    std::getline(in, group);
    std::getline(in, self);
    for (std::string fd; std::getline(in, fd);) {
        fds += (fds.empty() ? "" : " ") + fd;
    }
    EXPECT_EQ(fs::path(folder), fs::canonical(tmp.path()));
    // Never below the nice this test runs at (a run under `nice -n 19`).
    EXPECT_EQ(nice, std::to_string(std::max(10, ::getpriority(PRIO_PROCESS, 0))));
    EXPECT_EQ(group, self) << "a group of its own";
    EXPECT_EQ(group, std::to_string(pid));
    // The shell holds 1 and 2 only: 0 is closed, the rest never arrived. The
    // list is written by ls itself, not through a pipe: a pipeline's read end
    // stays open in the shell until it has started the reader, and ls could
    // list it then.
    EXPECT_EQ(fds, "1 2");
}

TEST(ProcessJobEndWithParent, AProgramThatCannotRunIsNoStart) {
    veskar2::ProcessJob job;
    veskar2::ProcessJob::Start start;
    start.argv = {"/nonexistent/program"};
    start.endWithParent = true;
    errno = 0;
    EXPECT_EQ(job.spawn(start), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(job.groupCount(), 0u);
    job.close();
    start.argv = {"/bin/true"};
    EXPECT_EQ(job.spawn(start), -1) << "a closed job starts nothing";
}

} // namespace
