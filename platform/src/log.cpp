#include "platform/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace {

// Plain words in effect: relaxed atomics cost a plain load on x86-64 and keep
// a sink installed while engines run from being a data race.
std::atomic<LogCallback> g_sink{nullptr};
std::atomic<int> g_sinkLevel{0};
std::atomic<int> g_maxLevel{0};
// The host output of the GS core (set by the front that owns it): a second
// receiver beside the sink, with its own level.
std::atomic<LogCallback> g_host{nullptr};
std::atomic<int> g_hostLevel{0};

void refreshMaxLevel() {
    const int sinkLevel = g_sinkLevel.load(std::memory_order_relaxed);
    const int hostLevel = g_hostLevel.load(std::memory_order_relaxed);
    const int highest = sinkLevel > hostLevel ? sinkLevel : hostLevel;
    g_maxLevel.store(highest > 0 ? highest : 0, std::memory_order_relaxed);
}

constexpr std::size_t kStackFormatBytes = 512;
constexpr std::size_t kInlineFmtChars = 500;

void deliverPiece(int level, int colour, std::string_view piece) {
    LogCallback sink = g_sink.load(std::memory_order_relaxed);
    if (sink != nullptr && level <= g_sinkLevel.load(std::memory_order_relaxed)) {
        sink(level, colour, piece);
    }
    LogCallback host = g_host.load(std::memory_order_relaxed);
    if (host != nullptr && level <= g_hostLevel.load(std::memory_order_relaxed)) {
        host(level, colour, piece);
    }
}

} // namespace

namespace orvex_log_detail {
int maxLevel() noexcept {
    return g_maxLevel.load(std::memory_order_relaxed);
}
} // namespace orvex_log_detail

void logSetSink(int level, LogCallback sink) noexcept {
    const int sinkLevel = sink != nullptr ? level : 0;
    g_sink.store(sink, std::memory_order_relaxed);
    g_sinkLevel.store(sinkLevel, std::memory_order_relaxed);
    refreshMaxLevel();
}

void logSetHostOutput(int level, LogCallback output) noexcept {
    g_host.store(output, std::memory_order_relaxed);
    g_hostLevel.store(output != nullptr ? level : 0, std::memory_order_relaxed);
    refreshMaxLevel();
}

void logDispatch(int level, int colour, std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            deliverPiece(level, colour, text.substr(start));
            return;
        }
        deliverPiece(level, colour, text.substr(start, end - start));
        start = end + 1;
    }
}

void logWrite(int level, int colour, std::string_view text) {
    if (level > logMaxLevel()) {
        return;
    }
    logDispatch(level, colour, text);
}

void logWriteFmt(int level, int colour, fmt::string_view format, fmt::format_args args) {
    if (level > logMaxLevel()) {
        return;
    }
    fmt::basic_memory_buffer<char, kInlineFmtChars> buffer;
    fmt::vformat_to(std::back_inserter(buffer), format, args);
    logDispatch(level, colour, std::string_view(buffer.data(), buffer.size()));
}

void logWriteV(int level, int colour, const char* format, std::va_list args) {
    if (level > logMaxLevel()) {
        return;
    }
    std::va_list measureArgs;
    va_copy(measureArgs, args);
    char stackBuffer[kStackFormatBytes];
    const int length = std::vsnprintf(stackBuffer, sizeof(stackBuffer), format, measureArgs);
    va_end(measureArgs);
    if (length <= 0) {
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof(stackBuffer)) {
        logDispatch(level, colour, std::string_view(stackBuffer, static_cast<std::size_t>(length)));
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(length) + 1;
    char* heapBuffer = static_cast<char*>(std::malloc(bytes));
    if (heapBuffer == nullptr) {
        return;
    }
    std::va_list formatArgs;
    va_copy(formatArgs, args);
    const int written = std::vsnprintf(heapBuffer, bytes, format, formatArgs);
    va_end(formatArgs);
    if (written == length) {
        logDispatch(level, colour, std::string_view(heapBuffer, static_cast<std::size_t>(length)));
    }
    std::free(heapBuffer);
}

void logDev(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(4, 0, format, args);
    va_end(args);
}

void logDevWarning(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(4, 16, format, args);
    va_end(args);
}

void logDevColored(int colour, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(4, colour, format, args);
    va_end(args);
}

void logDevError(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(4, kLogColourError, format, args);
    va_end(args);
}

void logError(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(kLogLevelError, kLogColourError, format, args);
    va_end(args);
}

void logWarning(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(kLogLevelWarning, kLogColourWarning, format, args);
    va_end(args);
}

void logInfo(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(kLogLevelInfo, 0, format, args);
    va_end(args);
}

void logInfoColored(int colour, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logWriteV(kLogLevelInfo, colour, format, args);
    va_end(args);
}

namespace veskar2::log {

namespace {

std::ostream& streamOf(Stream stream) {
    return stream == Stream::out ? std::cout : std::cerr;
}

constexpr std::size_t kPrintStackBytes = 512;

} // namespace

void write(Stream stream, std::string_view text) {
    if (text.empty()) {
        return;
    }
    std::ostream& to = streamOf(stream);
    to.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void put(const Block& block, std::string_view text) {
    if (block.tag.empty()) {
        write(block.stream, text);
        return;
    }
    std::string line;
    line.reserve(block.tag.size() + text.size());
    line.append(block.tag).append(text);
    write(block.stream, line);
}

void vprint(const Block& block, const char* format, std::va_list args) {
    std::va_list measure;
    va_copy(measure, args);
    char stackText[kPrintStackBytes];
    const int length = std::vsnprintf(stackText, sizeof stackText, format, measure);
    va_end(measure);
    if (length <= 0) {
        // Nothing to write, or a format the C library refused; a tag alone
        // would be a line that says nothing.
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof stackText) {
        put(block, std::string_view(stackText, static_cast<std::size_t>(length)));
        return;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::va_list again;
    va_copy(again, args);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.pop_back();
    put(block, text);
}

void print(const Block& block, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vprint(block, format, args);
    va_end(args);
}

void flush(Stream stream) {
    streamOf(stream).flush();
}

} // namespace veskar2::log
