/*
 * Runs external programs as children of a ProcessJob and spreads numbered tasks over threads, with
 * one stop flag tying the two together. A run sends its output to a log file and is polled until
 * it ends or the flag is set. The pool hands out task numbers while the flag is clear; a task that
 * throws sets the flag, so tools running on other workers are killed after their next poll. The
 * environment filter makes the list a caller can pass to a run.
 */
#include "veskar2/tool_run.h"

#include "platform/descriptors.h"

#include <array>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace veskar2 {
namespace {

// Owns one descriptor for a scope. Copying is deleted because two owners would close the same
// number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { closeDescriptor(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Names must be in upper case here, because isDropped folds an entry's name to upper case before
// comparing. Compilers take extra include folders and options from variables such as CPATH and
// CCC_OVERRIDE_OPTIONS, so a user's shell could otherwise change what a tool produces.
constexpr std::array<std::string_view, 9> droppedNames = {
    "CPATH",   "C_INCLUDE_PATH",   "CPLUS_INCLUDE_PATH",   "OBJC_INCLUDE_PATH",
    "INCLUDE", "EXTERNAL_INCLUDE", "CCC_OVERRIDE_OPTIONS", "LINK",
    "_LINK_"};

bool isDropped(std::string_view entry) {
    // The name ends at the first "=" after the first character, so that a
    // leading "=" belongs to the name.
    std::string_view name = entry;
    // "cpath=/x" gives the name "cpath" and is dropped, while "=C:=x" gives "=C:" and is kept. An
    // entry with no such "=" is compared whole.
    if (entry.size() >= 2) {
        const std::size_t equals = entry.find('=', 1);
        if (equals != std::string_view::npos) {
            name = entry.substr(0, equals);
        }
    }
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (std::string_view dropped : droppedNames) {
        if (upper == dropped) {
            return true;
        }
    }
    return false;
}

} // namespace

// Gives the tool's exit code, or -1 when the log cannot be opened, the spawn fails or the stop
// flag ends the run. A caller that must tell a stop from a failure has to look at the flag, as
// translateSet does.
int runTool(ProcessJob& job, const std::vector<std::string>& argv,
            const std::filesystem::path& workingFolder, const std::filesystem::path& logPath,
            const std::vector<std::string>* environment, BuildStopFlag& stop, bool endWithParent) {
    const Fd log(openTruncatedForWriting(logPath));
    if (log.get() < 0) {
        return -1;
    }
    // Without /dev/null the tool runs with no standard input at all.
    const Fd null(openNullDevice(false));
    ProcessJob::Start start;
    start.argv = argv;
    start.workingFolder = workingFolder;
    start.stdinFd = null.get();
    start.outputFd = log.get();
    start.environment = environment;
    start.niceness = toolNiceness;
    start.endWithParent = endWithParent;
    const pid_t pid = job.spawn(start);
    if (pid < 0) {
        return -1;
    }
    for (;;) {
        int exitCode = 0;
        // The flag is read after a wait that saw the tool still running, so a tool that has ended
        // reports its own code even when a stop was asked for meanwhile.
        if (ProcessJob::waitEnded(pid, toolPollInterval, exitCode)) {
            return exitCode;
        }
        if (stop.load(std::memory_order_relaxed) != 0) {
            job.kill(pid, std::chrono::seconds(5));
            return -1;
        }
    }
}

std::vector<std::string> toolEnvironment(const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const std::string& entry : entries) {
        if (!isDropped(entry)) {
            kept.push_back(entry);
        }
    }
    return kept;
}

std::vector<std::string> toolEnvironment() {
    std::vector<std::string> entries;
    // environ ends with a null entry and can itself be null, for instance after clearenv.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        entries.emplace_back(*e);
    }
    return toolEnvironment(entries);
}

// Returns once every worker has ended, then rethrows the first exception a task threw. When the
// flag is set from outside, the tasks not yet started are left out and the return is a normal one,
// so the caller has to check the flag.
void runJobs(std::size_t taskCount, std::size_t jobCount, BuildStopFlag& stop,
             const std::function<void(std::size_t)>& task) {
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    std::exception_ptr first;
    const auto worker = [&] {
        while (stop.load(std::memory_order_relaxed) == 0) {
            // The atomic step gives each number to one worker. With 3 tasks and 2 workers, 0 to 2
            // are run and the numbers 3 and 4 end the workers.
            const std::uint64_t i = next.fetch_add(1);
            if (i >= taskCount) {
                return;
            }
            try {
                task(static_cast<std::size_t>(i));
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!first) {
                    first = std::current_exception();
                }
                stop.exchange(1);
                return;
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t count = jobCount < 1 ? 1 : jobCount;
        try {
            for (std::size_t t = 0; t < count; ++t) {
                threads.emplace_back(worker);
            }
        } catch (...) {
            // The workers already started use this call's locals, so they must end before the
            // exception leaves. Setting the flag first lets them finish after their current task
            // instead of working through the whole list.
            stop.exchange(1);
            for (std::jthread& t : threads) {
                t.join();
            }
            throw;
        }
        for (std::jthread& t : threads) {
            t.join();
        }
    }
    // Needs no lock, as the workers have been joined.
    if (first) {
        std::rethrow_exception(first);
    }
}

} // namespace veskar2
