#include "platform/process_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace veskar2 {
namespace {

// The nice a child is given, never below the calling thread's own: a
// privileged process started at a lower priority than its tools' would
// otherwise hand them more of the processor than it has itself.
int childNiceness(int wanted) {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    return errno == 0 ? std::max(wanted, own) : wanted;
}

using Clock = std::chrono::steady_clock;

// The child's state without reaping it: 1 ended, 0 running, -1 no such
// child.
int peekEnded(pid_t pid, int& exitCode) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (info.si_pid != pid) {
        return 0;
    }
    exitCode = info.si_code == CLD_EXITED ? info.si_status : -1;
    return 1;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void failChild(int errorFd, int error) {
    while (::write(errorFd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Between fork and exec only async-signal-safe calls: everything the child
// needs is prepared before the fork.
[[noreturn]] void childEndingWithParent(const ProcessJob::Start& start, char** argv, char** env,
                                        pid_t starter, int errorFd) {
    const auto fail = [errorFd](int e) { failChild(errorFd, e); };
    if (::setpgid(0, 0) != 0) {
        fail(errno);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail(errno);
    }
    // The starter may have ended before the signal was asked for.
    if (::getppid() != starter) {
        ::_exit(127);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    if (start.stdinFd >= 0) {
        if (::dup2(start.stdinFd, STDIN_FILENO) < 0) {
            fail(errno);
        }
    } else {
        ::close(STDIN_FILENO);
    }
    if (start.outputFd >= 0) {
        if (::dup2(start.outputFd, STDOUT_FILENO) < 0 ||
            ::dup2(start.outputFd, STDERR_FILENO) < 0) {
            fail(errno);
        }
    }
    if (!start.workingFolder.empty() && ::chdir(start.workingFolder.c_str()) != 0) {
        fail(errno);
    }
    if (start.niceness != 0) {
        ::setpriority(PRIO_PROCESS, 0, childNiceness(start.niceness));
    }
    // Everything above the standard three goes but the error pipe, which
    // closes itself at the exec.
    if (errorFd > 3) {
        ::syscall(SYS_close_range, 3U, static_cast<unsigned>(errorFd - 1), 0U);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(errorFd + 1), ~0U, 0U);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, env);
    failChild(errorFd, errno);
}

// fork and exec with the parent-death signal; the exec's failure comes back
// through a close-on-exec pipe. 0 or the errno.
int forkEndingWithParent(const ProcessJob::Start& start, char** argv, char** env, pid_t& pid) {
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        return errno;
    }
    const pid_t starter = ::getpid();
    // No handler of this process runs in the child before the defaults are
    // back.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(errorPipe[0]);
        childEndingWithParent(start, argv, env, starter, errorPipe[1]);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(errorPipe[1]);
    if (child < 0) {
        ::close(errorPipe[0]);
        return forkError;
    }
    int childError = 0;
    ssize_t got = 0;
    while ((got = ::read(errorPipe[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(errorPipe[0]);
    if (got > 0) {
        reap(child);
        return childError != 0 ? childError : ECHILD;
    }
    pid = child;
    return 0;
}

} // namespace

ProcessJob::~ProcessJob() {
    close();
}

pid_t ProcessJob::spawn(const Start& start) {
    if (start.argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& a : start.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    char** env = environ;
    if (start.environment != nullptr) {
        for (const std::string& e : *start.environment) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        env = envp.data();
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int rc = 0;
    const auto step = [&rc](int r) {
        if (rc == 0) {
            rc = r;
        }
    };
    if (start.stdinFd >= 0) {
        step(posix_spawn_file_actions_adddup2(&actions, start.stdinFd, STDIN_FILENO));
    } else {
        step(posix_spawn_file_actions_addclose(&actions, STDIN_FILENO));
    }
    if (start.outputFd >= 0) {
        step(posix_spawn_file_actions_adddup2(&actions, start.outputFd, STDOUT_FILENO));
        step(posix_spawn_file_actions_adddup2(&actions, start.outputFd, STDERR_FILENO));
    }
    if (!start.workingFolder.empty()) {
        step(posix_spawn_file_actions_addchdir_np(&actions, start.workingFolder.c_str()));
    }
    // Nothing else reaches the child: not the build's lock, not another
    // job's log.
    step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
    // The job threads may block signals; the child starts with none blocked
    // and the usual dispositions.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr, &none));
    step(posix_spawnattr_setsigdefault(&attr, &all));
    step(posix_spawnattr_setpgroup(&attr, 0));
    step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF));

    pid_t pid = -1;
    if (rc == 0) {
        // Under the lock, so that close() never misses a group that is
        // being started.
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            rc = ECANCELED;
        } else {
            if (start.endWithParent) {
                // The nice is set in the child itself: a spawning thread of
                // its own would end at once and take the child with it.
                rc = forkEndingWithParent(start, argv.data(), env, pid);
            } else if (start.niceness != 0) {
                // The child takes the nice of the thread that spawns it, from
                // its first instruction (setting it afterwards let a tool
                // fork its own children at nice 0 first). A thread of its
                // own, since an unprivileged thread can raise its nice but
                // never lower it back.
                const int niceness = childNiceness(start.niceness);
                std::thread spawner([&] {
                    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), niceness);
                    rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
                });
                spawner.join();
            } else {
                rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
            }
            if (rc == 0) {
                groups_.insert(pid);
            }
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

bool ProcessJob::waitEnded(pid_t pid, std::chrono::milliseconds timeout, int& exitCode) {
    const auto deadline = Clock::now() + timeout;
    const int pidFd = openPidFd(pid);
    bool ended = false;
    for (;;) {
        const int state = peekEnded(pid, exitCode);
        if (state != 0) {
            // A child that can no longer be waited for (reaped elsewhere,
            // say with SIGCHLD ignored) has ended too, with nothing to tell.
            if (state < 0) {
                exitCode = -1;
            }
            ended = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    if (pidFd >= 0) {
        ::close(pidFd);
    }
    return ended;
}

bool ProcessJob::kill(pid_t pid, std::chrono::milliseconds timeout) {
    ::killpg(pid, SIGKILL);
    int exitCode = 0;
    if (!waitEnded(pid, timeout, exitCode)) {
        return false;
    }
    // Every member had the signal; the group goes with its leader's pid.
    reap(pid);
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.erase(pid);
    return true;
}

void ProcessJob::close() {
    std::set<pid_t> groups;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        groups.swap(groups_);
    }
    for (pid_t group : groups) {
        ::killpg(group, SIGKILL);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (pid_t group : groups) {
        int exitCode = 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (waitEnded(group, std::max(left, std::chrono::milliseconds(0)), exitCode)) {
            reap(group);
        }
    }
}

std::size_t ProcessJob::groupCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_.size();
}

} // namespace veskar2
