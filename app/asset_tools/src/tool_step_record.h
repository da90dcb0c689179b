#pragma once

// One launcher step that runs the program itself as a tool child and
// follows its progress lines.

#include "platform/process_job.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace veskar2 {

class ToolStep {
public:
    ToolStep(const char* toolSwitch, const char* startFailure, bool skipsInfoLines, bool stopWaits);

    void setDisc(const std::filesystem::path& disc);
    // Nothing while a child runs.
    void start();
    void stop();
    bool running() const { return running_.load(); }
    bool failed() const { return failed_.load(); }
    double fraction() const { return fraction_.load(); }
    std::string status();

    // One line of the child's output, without its line feed.
    void acceptLine(std::string line);

private:
    void fail();
    void watch(std::shared_ptr<ProcessJob> job, pid_t pid, int readFd);
    void setStatus(std::string text);

    const char* toolSwitch_;
    const char* startFailure_;
    const bool skipsInfoLines_;
    const bool stopWaits_;
    std::atomic<bool> running_{false};
    std::atomic<bool> failed_{false};
    std::atomic<double> fraction_{0.0};
    std::mutex mutex_;
    std::string status_;
    std::shared_ptr<ProcessJob> job_;
    std::filesystem::path disc_;
};

ToolStep& hdTextureStep();
ToolStep& movieStep();

// The output's complete lines, in order, from pieces as they arrive; a
// last fragment without a line feed is kept back.
class LineSplitter {
public:
    template <typename Sink> void feed(std::string_view piece, Sink&& sink) {
        pending_.append(piece);
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            sink(pending_.substr(start, end - start));
        }
        pending_.erase(0, start);
    }

private:
    std::string pending_;
};

} // namespace veskar2
