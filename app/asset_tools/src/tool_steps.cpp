/*
 * Starts a tool program as a child process and turns the lines it prints into a fraction, a status
 * text and a failed flag that other threads can poll. ToolStep::start prepares the arguments and a
 * pipe, then a detached thread spawns the child and stays in watch until the child has ended,
 * passing each complete line to acceptLine. The status, the disc path and the job pointer are
 * shared under mutex_, while the flags and the fraction are atomics. The disc must be set before
 * start, which copies it into the arguments.
 */
#include "tool_step_record.h"

#include "veskar2/asset_tools.h"
#include "veskar2/tool_steps.h"

#include "platform/descriptors.h"
#include "platform/log.h"
#include "platform/program_paths.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

namespace veskar2 {
namespace fs = std::filesystem;

const char* const hdTextureRecipeLine =
    "5: realesrgan-x4plus x4, pad 8 (wrap where it repeats), hidden colours kept, colour level "
    "of the original, originals where grain is lost; maps whole, 2x; sprite sheets as palette "
    "blends, 4x, 3; full-colour pictures: realesr-animevideov3, matched to the original";
const char* const aiMovieRecipeLine = "2: deblock weak, lanczos x2, cas 0.6, libx264 8M";

namespace {

std::mutex programMutex;
fs::path& programOverride() {
    static fs::path program;
    return program;
}

// Returns a copy made under the lock, so a later setToolStepProgram cannot change a path already
// being used. An empty override means modulePath().
fs::path stepProgram() {
    {
        const std::lock_guard<std::mutex> hold(programMutex);
        if (!programOverride().empty()) {
            return programOverride();
        }
    }
    return modulePath();
}

} // namespace

void printProgressLine(double fraction, const std::string& text) {
    // Written as a negated comparison so that NaN, which fails every comparison, becomes 0 along
    // with the negative values.
    if (!(fraction >= 0.0)) {
        fraction = 0.0;
    } else if (fraction > 1.0) {
        fraction = 1.0;
    }
    log::print(log::blocks::buildProgress, "%.4f %s\n", fraction, text.c_str());
    log::flush(log::Stream::out);
}

// A file that cannot be opened and one with an empty first line both give an empty string. Binary
// mode may leave a carriage return at the line's end, so it is cut off here.
std::string readFirstLine(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return {};
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

void setToolStepProgram(const fs::path& program) {
    const std::lock_guard<std::mutex> hold(programMutex);
    programOverride() = program;
}

ToolStep::ToolStep(const char* toolSwitch, const char* startFailure, bool skipsInfoLines,
                   bool stopWaits)
    : toolSwitch_(toolSwitch), startFailure_(startFailure), skipsInfoLines_(skipsInfoLines),
      stopWaits_(stopWaits) {}

void ToolStep::setDisc(const fs::path& disc) {
    // Made absolute here because the child runs in exeFolder(), where a relative path would lead
    // to another place.
    const fs::path absolute = fs::absolute(disc);
    const std::lock_guard<std::mutex> hold(mutex_);
    disc_ = absolute;
}

std::string ToolStep::status() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return status_;
}

void ToolStep::setStatus(std::string text) {
    const std::lock_guard<std::mutex> hold(mutex_);
    status_ = std::move(text);
}

void ToolStep::fail() {
    failed_.exchange(true);
    setStatus(startFailure_);
}

void ToolStep::acceptLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    double value = 0.0;
    int used = 0;
    // %n is not counted in sscanf's result, so used tells whether the match got past the number.
    // For "progress 0.2500 Sharpening" it is 16, and the status becomes "Sharpening".
    if (std::sscanf(line.c_str(), "progress %lf %n", &value, &used) == 1 && used > 0) {
        fraction_.exchange(value);
        setStatus(line.substr(static_cast<std::size_t>(used)));
        return;
    }
    // Empty lines and those opening with a bracket leave the last status standing.
    if (line.empty() || line[0] == '[') {
        return;
    }
    if (skipsInfoLines_ && line.compare(0, 4, "INFO") == 0) {
        return;
    }
    setStatus(std::move(line));
}

void ToolStep::start() {
    if (running_.load()) {
        return;
    }
    const fs::path program = stepProgram();
    if (program.empty()) {
        fail();
        return;
    }
    int readFd = -1;
    int writeFd = -1;
    if (!makeCloseOnExecPipe(readFd, writeFd)) {
        fail();
        return;
    }
    const int nullFd = openNullDevice(false);
    ProcessJob::Start start;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        start.argv = {program.string(), toolSwitch_, "--iso", disc_.string()};
    }
    start.workingFolder = exeFolder();
    start.stdinFd = nullFd;
    start.outputFd = writeFd;
    start.endWithParent = true;
    auto job = std::make_shared<ProcessJob>();

    // The watcher starts the child itself: the child lives no longer than
    // the thread that started it, and the watcher waits for its end.
    std::promise<bool> startedPromise;
    std::future<bool> started = startedPromise.get_future();
    try {
        std::thread([this, job, start, readFd, writeFd, nullFd,
                     promise = std::move(startedPromise)]() mutable {
            const pid_t pid = job->spawn(start);
            // The parent's copy of the write end has to go, or watch would never see the end of
            // the output after the child exits.
            closeDescriptor(writeFd);
            closeDescriptor(nullFd);
            if (pid < 0) {
                closeDescriptor(readFd);
                promise.set_value(false);
                return;
            }
            {
                const std::lock_guard<std::mutex> hold(mutex_);
                job_ = job;
            }
            // Everything is reset before the promise is fulfilled, so a caller returning from a
            // successful start does not see the previous run's failure or fraction.
            fraction_.exchange(0.0);
            failed_.exchange(false);
            running_.exchange(true);
            setStatus("Starting");
            promise.set_value(true);
            watch(std::move(job), pid, readFd);
        }).detach();
    } catch (const std::system_error&) {
        // No thread exists to own the descriptors when its construction throws, so they are closed
        // here; otherwise the thread closes them.
        closeDescriptor(readFd);
        closeDescriptor(writeFd);
        closeDescriptor(nullFd);
        fail();
        return;
    }
    // Blocks only until the spawn has succeeded or failed, not until the child ends.
    if (!started.get()) {
        fail();
    }
}

void ToolStep::watch(std::shared_ptr<ProcessJob> job, pid_t pid, int readFd) {
    LineSplitter lines;
    char piece[512];
    for (;;) {
        const long got = readSomeBytes(readFd, piece, sizeof piece);
        if (got <= 0) {
            break;
        }
        lines.feed(std::string_view(piece, static_cast<std::size_t>(got)),
                   [this](std::string line) { acceptLine(std::move(line)); });
    }
    closeDescriptor(readFd);
    // Starts as a failure, so the run counts as good only if waitEnded reports 0. The loop repeats
    // the one-hour wait for as long as the child lives.
    int exitCode = 1;
    while (!ProcessJob::waitEnded(pid, std::chrono::hours(1), exitCode)) {
    }
    // Whatever the child left running in its group goes with it.
    job->close();
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        job_.reset();
    }
    // The result is stored before running_ is cleared: whoever sees the step stopped also sees how
    // it ended. The thread touches no member after that.
    failed_.exchange(exitCode != 0);
    running_.exchange(false);
}

void ToolStep::stop() {
    std::shared_ptr<ProcessJob> job;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        // Copied under the lock but closed outside it, since watch needs the same mutex to finish.
        // The copy keeps the job alive even if watch resets job_ meanwhile.
        job = job_;
    }
    if (job) {
        job->close();
    }
    if (!stopWaits_) {
        return;
    }
    // Ends when watch clears running_, after the child has been waited for and its group closed.
    while (running_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ToolStep& hdTextureStep() {
    static ToolStep step("--make-hd-textures", "Could not start the HD texture step.", true, true);
    return step;
}

ToolStep& movieStep() {
    static ToolStep step("--make-ai-movies", "Could not start the movie step.", false, false);
    return step;
}

void setHdTextureDisc(const fs::path& disc) {
    hdTextureStep().setDisc(disc);
}

void setMovieDisc(const fs::path& disc) {
    movieStep().setDisc(disc);
}

} // namespace veskar2
