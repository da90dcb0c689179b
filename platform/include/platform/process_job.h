#pragma once

// In place of a Windows job object: a record of the process groups of the
// children started through it. Every child starts in a process group of its
// own, so that stopping it reaches whatever it started too; closing the job
// sends SIGKILL to every group still recorded. Nothing kills the children
// when this process itself is killed with SIGKILL unless they are started
// with endWithParent: the others are then left to finish on their own.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace veskar2 {

class ProcessJob {
public:
    ProcessJob() = default;
    ~ProcessJob();
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;

    // What a child is started with. The program is argv[0] as it stands: no
    // search of PATH, no shell.
    struct Start {
        std::vector<std::string> argv;
        std::filesystem::path workingFolder;
        int stdinFd = -1;  // becomes descriptor 0; -1: the child has none
        int outputFd = -1; // becomes descriptors 1 and 2
        // NAME=VALUE entries; null: this process's environment.
        const std::vector<std::string>* environment = nullptr;
        // Set from the start, never below the caller's own; 0 leaves it.
        int niceness = 0;
        // The child gets SIGKILL when the thread that started it ends, and
        // so also when this process ends however it ends (a Windows job
        // with kill-on-close). The starting thread must outlive the child:
        // start it from the thread that waits for it.
        bool endWithParent = false;
    };

    // Starts the child in a new process group whose id is its pid, with
    // descriptors 0-2 as asked and every other descriptor closed, and
    // records the group. The pid, or -1 (errno set) when it did not start or
    // the job is closed.
    pid_t spawn(const Start& start);

    // Waits up to `timeout` for the child to end, without reaping it (its
    // pid keeps the group id from being reused while the group is
    // recorded). True when it ended, with its exit code in `exitCode`, or -1
    // when a signal ended it or it can no longer be waited for.
    static bool waitEnded(pid_t pid, std::chrono::milliseconds timeout, int& exitCode);

    // SIGKILL to the child's whole group, then up to `timeout` for the child
    // to end; when it did, it is reaped and its group forgotten. True when
    // it ended.
    bool kill(pid_t pid, std::chrono::milliseconds timeout);

    // SIGKILL to every recorded group, reaps the leaders (up to 5 s in all)
    // and refuses further starts. Also done by the destructor.
    void close();

    // The groups recorded now.
    std::size_t groupCount() const;

private:
    mutable std::mutex mutex_;
    std::set<pid_t> groups_;
    bool closed_ = false;
};

} // namespace veskar2
