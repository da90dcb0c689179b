#pragma once

// The build's tools as child processes, and the pool that runs the
// translation and compilation jobs in parallel.
//
// Linux hands a child its arguments as a vector and parses no command line,
// so there is no quoting of arguments here.

#include "platform/process_job.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veskar2 {

// 0 = go on, anything else = stop. Set with an atomic exchange by the front
// end, by the first failing job and by the pool; only ever goes from 0 to 1
// within one build.
using BuildStopFlag = std::atomic<std::uint8_t>;

// How often a running tool is looked at, and so how soon a stop takes effect.
inline constexpr std::chrono::milliseconds toolPollInterval{200};
inline constexpr int toolNiceness = 10;

// Runs one tool to its end or until `stop` is set. argv[0] is the tool's
// path (compiler/<tool>), taken as it stands. The child starts in `job`, in
// `workingFolder`, with /dev/null as its input, its output and errors in
// `logPath` (created anew), no other descriptor, nice 10 and `environment`
// as its whole environment (null: this process's). Its exit code, or -1 when
// the log could not be created, the tool did not start, a signal ended it or
// the stop flag stopped it (its whole process group is killed, then waited
// for up to 5 s). The tool also ends when the calling thread or this
// process ends, however it ends (ProcessJob::Start::endWithParent): a build
// that is killed leaves no compiler running on. Only a caller whose thread
// ends before the tool may say otherwise.
int runTool(ProcessJob& job, const std::vector<std::string>& argv,
            const std::filesystem::path& workingFolder, const std::filesystem::path& logPath,
            const std::vector<std::string>* environment, BuildStopFlag& stop,
            bool endWithParent = true);

// The environment of every tool: this process's, in order, without the
// variables that would steer clang or the linker away from the build's own
// arguments (CPATH, C_INCLUDE_PATH, CPLUS_INCLUDE_PATH, OBJC_INCLUDE_PATH,
// INCLUDE, EXTERNAL_INCLUDE, CCC_OVERRIDE_OPTIONS, LINK and _LINK_, in any
// letter case).
std::vector<std::string> toolEnvironment();
// The same for a given list of NAME=VALUE entries.
std::vector<std::string> toolEnvironment(const std::vector<std::string>& entries);

// Runs task(0) .. task(taskCount - 1) on max(1, jobCount) threads; each
// thread takes the next index until none is left or `stop` is set. The first
// exception a task throws sets `stop` and is rethrown once every thread has
// been joined; later ones are dropped.
void runJobs(std::size_t taskCount, std::size_t jobCount, BuildStopFlag& stop,
             const std::function<void(std::size_t)>& task);

} // namespace veskar2
