#include "veskar2/log_file.h"

#include "orvex/common/Assertions.h"
#include "platform/descriptors.h"
#include "platform/fs_path.h"
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <thread>

namespace veskar2 {
namespace {

constexpr std::string_view kMask = "<user>";

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (asciiLower(text[at + i]) != asciiLower(word[i])) {
            return false;
        }
    }
    return true;
}

// The masking rule works on any text with std::string's find and replace:
// std::string for the streams, FixedText where nothing may allocate.
template <std::size_t Capacity> class FixedText {
public:
    explicit FixedText(std::string_view from) { replace(0, 0, from); }
    std::size_t size() const { return length_; }
    const char* data() const { return text_; }
    char operator[](std::size_t i) const { return text_[i]; }
    operator std::string_view() const { return {text_, length_}; }
    std::size_t find(char c, std::size_t at = 0) const { return view().find(c, at); }
    std::size_t find(std::string_view s, std::size_t at = 0) const { return view().find(s, at); }
    // What does not fit is cut off the end.
    void replace(std::size_t at, std::size_t count, std::string_view with) {
        const std::size_t tail = length_ - at - count;
        const std::size_t keptWith = std::min(with.size(), Capacity - at);
        const std::size_t keptTail = std::min(tail, Capacity - at - keptWith);
        std::memmove(text_ + at + keptWith, text_ + at + count, keptTail);
        std::memcpy(text_ + at, with.data(), keptWith);
        length_ = at + keptWith + keptTail;
    }

private:
    std::string_view view() const { return {text_, length_}; }
    char text_[Capacity];
    std::size_t length_ = 0;
};

// End of the user name that starts at `start`: the next separator, or the
// end of the text less trailing quote characters.
template <typename Text> std::size_t nameEnd(const Text& text, std::size_t start) {
    for (std::size_t i = start; i < text.size(); ++i) {
        if (isSeparator(text[i])) {
            return i;
        }
    }
    std::size_t end = text.size();
    while (end > start && (text[end - 1] == '\'' || text[end - 1] == '"')) {
        --end;
    }
    return end;
}

// Replaces the name at `start`; returns the index just after what stands
// there now.
template <typename Text> std::size_t maskNameAt(Text& text, std::size_t start) {
    const std::size_t end = nameEnd(text, start);
    if (end <= start) {
        return start;
    }
    if (static_cast<std::string_view>(text).substr(start, end - start) == kMask) {
        return end;
    }
    text.replace(start, end - start, kMask);
    return start + kMask.size();
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

void writeAll(int fd, const char* data, std::size_t size) {
    writeAllBytes(fd, data, size);
}

// The line-wise masking shared by the C stdio streams and MaskBuf: complete
// lines are masked and passed on, the rest waits for its line break.
class LineMasker {
public:
    template <typename Sink> void add(const char* data, std::size_t n, Sink&& sink) {
        for (std::size_t i = 0; i < n; ++i) {
            pending_ += data[i];
            if (data[i] == '\n') {
                emit(sink);
            }
        }
    }
    // Passes the pending text on (masked) with a line break only if it had one.
    template <typename Sink> void emit(Sink&& sink) {
        if (pending_.empty()) {
            return;
        }
        const bool newline = pending_.back() == '\n';
        if (newline) {
            pending_.pop_back();
        }
        std::string out = redactUserPath(std::move(pending_));
        if (newline) {
            out += '\n';
        }
        pending_.clear();
        sink(out);
    }

private:
    std::string pending_;
};

// The log file's descriptor: close-on-exec, so that no child writes to it
// unmasked. -1 until the log is open; a later opening puts its file on the
// same number.
std::atomic<int> logFd{-1};

// Where standard output and standard error went before the log opened,
// when they keep their copy of everything (a file or a pipe): written
// unmasked, as they were before; -1 otherwise.
std::atomic<int> outputCopyFd{-1};
std::atomic<int> errorCopyFd{-1};
// Standard error as it was before the log took it, when the log is the only
// copy of the output (a start from a terminal): where the player looks.
std::atomic<int> terminalFd{-1};

// A copy that cannot be written stops there: a reader that went away (a
// pager that quit, a closed pipe) ends the copy, not the run, and the log
// keeps every line. The descriptor stays open, as another thread may be
// writing to it at this moment.
void writeCopy(std::atomic<int>& copy, const char* data, std::size_t n) {
    const int fd = copy.load();
    if (fd >= 0 && n > 0 && !writeAllBytesToReader(fd, data, n)) {
        copy.store(-1);
    }
}

constexpr std::size_t kBlockBytes = 65536;

// Masked text of one call, gathered and written in blocks of up to 64 KiB
// rather than one write per line.
class BlockWriter {
public:
    void add(const std::string& s) {
        out_ += s;
        while (out_.size() >= kBlockBytes) {
            writeAll(logFd.load(), out_.data(), kBlockBytes);
            out_.erase(0, kBlockBytes);
        }
    }
    void finish() {
        if (!out_.empty()) {
            writeAll(logFd.load(), out_.data(), out_.size());
            out_.clear();
        }
    }

private:
    std::string out_;
};

// C stdio: stdout and stderr are replaced by streams whose writes go through
// the masking to the log. glibc already holds a stream's lock around its
// write function; the cookie's own lock is the one that the drain at the end
// of the process and the sanitizers can see.
struct StdioCookie {
    std::mutex lock;
    LineMasker masker;
    std::atomic<int>* copy = nullptr;

    void add(const char* data, std::size_t n) {
        std::lock_guard<std::mutex> hold(lock);
        writeCopy(*copy, data, n);
        BlockWriter out;
        masker.add(data, n, [&](const std::string& s) { out.add(s); });
        out.finish();
    }
    void drain() {
        std::lock_guard<std::mutex> hold(lock);
        BlockWriter out;
        masker.emit([&](const std::string& s) { out.add(s); });
        out.finish();
    }
};

ssize_t cookieWrite(void* c, const char* data, std::size_t n) {
    static_cast<StdioCookie*>(c)->add(data, n);
    return static_cast<ssize_t>(n);
}

struct MaskedStdio {
    StdioCookie out;
    StdioCookie err;
    FILE* outFile = nullptr;
    FILE* errFile = nullptr;
};

MaskedStdio* maskedStdio = nullptr;

// Replaces stdout and stderr once for the process; later calls keep them.
bool installMaskedStdio() {
    static MaskedStdio* stdio = [] {
        auto* s = new MaskedStdio;
        s->out.copy = &outputCopyFd;
        s->err.copy = &errorCopyFd;
        const cookie_io_functions_t fns{nullptr, cookieWrite, nullptr, nullptr};
        s->outFile = fopencookie(&s->out, "w", fns);
        s->errFile = fopencookie(&s->err, "w", fns);
        if (s->outFile == nullptr || s->errFile == nullptr) {
            return static_cast<MaskedStdio*>(nullptr);
        }
        // glibc takes the size only with a buffer of the caller's; given
        // none, it picks a small one of its own.
        static char outBuffer[kBlockBytes];
        std::setvbuf(s->outFile, outBuffer, _IOFBF, sizeof outBuffer);
        std::setvbuf(s->errFile, nullptr, _IONBF, 0);
        // glibc's stdout and stderr are plain variables that printf, puts
        // and fprintf(stderr, ...) read at each call.
        stdout = s->outFile;
        stderr = s->errFile;
        return s;
    }();
    maskedStdio = stdio;
    return stdio != nullptr;
}

void drainCookie(FILE* f, StdioCookie& cookie) {
    std::fflush(f);
    cookie.drain();
}

// Descriptors 1 and 2: what reaches them without going through the streams
// (a raw write, and everything a child process writes, whether started by
// posix_spawn, system or a library) comes through this pipe, whose reader
// masks it line by line into the log.
class RawOutputPipe {
public:
    explicit RawOutputPipe(std::atomic<int>& copy) : copy_(copy) {}
    bool open() {
        if (!makeNonBlockingReadPipe(readFd_, writeFd_)) {
            return false;
        }
        std::thread([this] { readLoop(); }).detach();
        return true;
    }
    int writeFd() const { return writeFd_; }

    // Everything written so far, a last line without its break included. A
    // child that keeps writing does not hold the drain up: it takes what the
    // pipe held when it began.
    void drain() {
        std::lock_guard<std::mutex> hold(lock_);
        readAvailable(bytesWaiting(readFd_));
        BlockWriter out;
        masker_.emit([&](const std::string& s) { out.add(s); });
        out.finish();
    }

private:
    // Bytes are read only under the lock, so a drain never misses text that
    // the reader has taken but not yet written.
    void readLoop() {
        for (;;) {
            if (!waitReadable(readFd_)) {
                return;
            }
            std::lock_guard<std::mutex> hold(lock_);
            readAvailable(SIZE_MAX);
        }
    }
    void readAvailable(std::size_t limit) {
        char buffer[kBlockBytes];
        BlockWriter out;
        while (limit > 0) {
            const long n = readSomeBytes(readFd_, buffer, std::min(sizeof buffer, limit));
            if (n <= 0) {
                break;
            }
            writeCopy(copy_, buffer, static_cast<std::size_t>(n));
            masker_.add(buffer, static_cast<std::size_t>(n),
                        [&](const std::string& s) { out.add(s); });
            limit -= static_cast<std::size_t>(n);
        }
        out.finish();
    }

    std::atomic<int>& copy_;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::mutex lock_;
    LineMasker masker_;
};

// One pipe for each descriptor, so that each copy gets its own text.
RawOutputPipe* rawOutput = nullptr;
RawOutputPipe* rawErrors = nullptr;

// The buffer MaskBuf writes into: straight to the log, unbuffered.
class LogFdBuf : public std::streambuf {
protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return 0;
        }
        const char c = traits_type::to_char_type(ch);
        writeAll(logFd.load(), &c, 1);
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        writeAll(logFd.load(), s, static_cast<std::size_t>(n));
        return n;
    }
};

// The buffer of cout, cerr and clog while the log is open. It keeps no put
// area, so every character arrives through overflow or xsputn. The lines
// one call completes reach the log together at its end.
class MaskBuf : public std::streambuf {
public:
    MaskBuf(std::streambuf* wrapped, std::atomic<int>& copy) : wrapped_(wrapped), copy_(copy) {}
    ~MaskBuf() override = default;

    // Writes a pending last line without its line break (for the end of
    // the process).
    void drain() {
        std::lock_guard<std::mutex> hold(lock_);
        std::string out;
        masker_.emit([&](const std::string& s) { out += s; });
        flushLines(out);
    }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return 0;
        }
        const char c = traits_type::to_char_type(ch);
        std::lock_guard<std::mutex> hold(lock_);
        writeCopy(copy_, &c, 1);
        std::string out;
        masker_.add(&c, 1, [&](const std::string& s) { out += s; });
        flushLines(out);
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> hold(lock_);
        writeCopy(copy_, s, static_cast<std::size_t>(n));
        std::string out;
        masker_.add(s, static_cast<std::size_t>(n), [&](const std::string& line) { out += line; });
        flushLines(out);
        return n;
    }

    int sync() override {
        std::lock_guard<std::mutex> hold(lock_);
        return wrapped_->pubsync();
    }

private:
    // Called with the lock held, with whole masked lines (or nothing).
    void flushLines(const std::string& lines) {
        if (lines.empty()) {
            return;
        }
        for (std::size_t at = 0; at < lines.size(); at += kBlockBytes) {
            const std::size_t n = std::min(kBlockBytes, lines.size() - at);
            wrapped_->sputn(lines.data() + at, static_cast<std::streamsize>(n));
        }
        wrapped_->pubsync();
    }

    std::streambuf* wrapped_;
    std::atomic<int>& copy_;
    std::mutex lock_;
    LineMasker masker_;
};

// cout's, and cerr's and clog's.
MaskBuf* maskBuf = nullptr;
MaskBuf* errorMaskBuf = nullptr;

void rotate(const std::filesystem::path& log) {
    std::error_code ec;
    for (int n = 3; n >= 1; --n) {
        const char suffix[] = {'.', static_cast<char>('0' + n), '\0'};
        const char previous[] = {'.', static_cast<char>('0' + n - 1), '\0'};
        std::filesystem::path source = log;
        if (n > 1) {
            source += previous;
        }
        std::filesystem::path target = log;
        target += suffix;
        if (std::filesystem::exists(std::filesystem::symlink_status(source, ec))) {
            std::filesystem::remove(target, ec);
            std::filesystem::rename(source, target, ec);
        }
    }
}

template <typename Text> void maskUserNames(Text& text) {
    // Drive paths: X:\Users\NAME and X:\home\NAME, the folder word in any case.
    for (std::size_t i = text.find(':'); i != std::string::npos; i = text.find(':', i + 1)) {
        if (i + 1 >= text.size() || !isSeparator(text[i + 1])) {
            continue;
        }
        const std::size_t word = i + 2;
        std::size_t after = std::string::npos;
        if (startsWithIgnoringCase(text, word, "Users")) {
            after = word + 5;
        } else if (startsWithIgnoringCase(text, word, "home")) {
            after = word + 4;
        }
        if (after < text.size() && isSeparator(text[after])) {
            maskNameAt(text, after + 1);
        }
    }
    // Unix-style paths, also as Windows sees them under a compatibility layer.
    for (std::string_view marker : {"/home/", "/run/media/", "\\home\\", "\\run\\media\\"}) {
        for (std::size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + marker.size())) {
            if (at > 0 && isNameChar(text[at - 1])) {
                continue;
            }
            maskNameAt(text, at + marker.size());
        }
    }
}

// The assertion handler's line, masked without allocating (the handler may
// run because memory ran out) and written to the log at once: the handler
// can end the process right after.
void writeAssertionLine(const char* line) {
    std::string_view text(line);
    const bool lineBreak = !text.empty() && text.back() == '\n';
    if (lineBreak) {
        text.remove_suffix(1);
    }
    FixedText<4096> masked(text);
    maskUserNames(masked);
    writeAll(logFd.load(), masked.data(), masked.size());
    if (lineBreak) {
        writeAll(logFd.load(), "\n", 1);
    }
}

} // namespace

std::string redactUserPath(std::string text) {
    maskUserNames(text);
    return text;
}

std::string printableText(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 3);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The length of a well-formed UTF-8 character here, 0 when none is.
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xF4) {
            length = lead < 0xE0 ? 2 : (lead < 0xF0 ? 3 : 4);
            code = lead & (0x7Fu >> length);
            for (std::size_t i = 1; i < length; ++i) {
                const auto next =
                    at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
                if ((next & 0xC0) != 0x80) {
                    length = 0;
                    break;
                }
                code = code << 6 | (next & 0x3Fu);
            }
            const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
            if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                length = 0;
            }
        }
        const std::size_t taken = length == 0 ? 1 : length;
        // C0 and C1 controls and DEL start the terminal's escape sequences;
        // they and the bytes of no character are shown by their values.
        const bool escaped = length == 0 || code < 0x20 || (code >= 0x7F && code < 0xA0);
        if (out.size() + (escaped ? 4 * taken : taken) > limit) {
            out += "...";
            break;
        }
        if (escaped) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            for (std::size_t i = 0; i < taken; ++i) {
                const auto byte = static_cast<unsigned char>(text[at + i]);
                out += "\\x";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            }
        } else {
            out.append(text.substr(at, length));
        }
        at += taken;
    }
    return out;
}

std::string redactUserLines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool hasBreak = nl != std::string::npos;
        if (!hasBreak) {
            nl = text.size();
        }
        out += redactUserPath(text.substr(start, nl - start));
        if (hasBreak) {
            out += '\n';
        }
        start = nl + 1;
    }
    return out;
}

bool stdoutIsConsole() {
    return !descriptorIsFileOrPipe(standardOutputDescriptor);
}

void openLogFile(const std::filesystem::path& logPath, bool keepStandardOutput) {
    const std::filesystem::path log = fsPath(logPath);
    std::error_code ec;
    if (log.has_parent_path()) {
        std::filesystem::create_directories(log.parent_path(), ec);
    }
    rotate(log);

    int fd = openTruncatedForWriting(log);
    if (fd < 0) {
        return;
    }
    if (fd <= standardErrorDescriptor) {
        // A standard descriptor was closed: keep the log clear of them.
        const int high = duplicateAboveStandard(fd);
        closeDescriptor(fd);
        if (high < 0) {
            return;
        }
        fd = high;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (keepStandardOutput && outputCopyFd.load() < 0) {
        outputCopyFd.store(duplicateAboveStandard(standardOutputDescriptor));
        errorCopyFd.store(duplicateAboveStandard(standardErrorDescriptor));
    }
    if (!keepStandardOutput && terminalFd.load() < 0) {
        terminalFd.store(duplicateAboveStandard(standardErrorDescriptor));
    }
    const int current = logFd.load();
    if (current < 0) {
        logFd.store(fd);
    } else {
        duplicateOnto(fd, current, true);
        closeDescriptor(fd);
    }

    // Descriptors 1 and 2, which child processes inherit, become the masking
    // pipe; without one they go nowhere rather than into the log unmasked.
    const auto openPipe = [](std::atomic<int>& copy) {
        auto* p = new RawOutputPipe(copy);
        if (p->open()) {
            return p;
        }
        delete p;
        return static_cast<RawOutputPipe*>(nullptr);
    };
    static RawOutputPipe* outPipe = openPipe(outputCopyFd);
    static RawOutputPipe* errPipe = openPipe(errorCopyFd);
    rawOutput = outPipe;
    rawErrors = errPipe;
    if (outPipe != nullptr && errPipe != nullptr) {
        duplicateOnto(outPipe->writeFd(), standardOutputDescriptor, false);
        duplicateOnto(errPipe->writeFd(), standardErrorDescriptor, false);
    } else {
        const int null = openNullDevice(true);
        if (null >= 0) {
            duplicateOnto(null, standardOutputDescriptor, false);
            duplicateOnto(null, standardErrorDescriptor, false);
            closeDescriptor(null);
        }
    }
    ::setAssertionLineWriter(&writeAssertionLine);

    if (!installMaskedStdio()) {
        return;
    }
    // Neither buffer is ever destroyed: the standard streams are flushed
    // after every static object has gone, and must still find both.
    static LogFdBuf* logBuf = new LogFdBuf;
    static MaskBuf* buf = new MaskBuf(logBuf, outputCopyFd);
    static MaskBuf* errorBuf = new MaskBuf(logBuf, errorCopyFd);
    maskBuf = buf;
    errorMaskBuf = errorBuf;
    std::cout.rdbuf(buf);
    std::cerr.rdbuf(errorBuf);
    std::clog.rdbuf(errorBuf);

    log::put(log::blocks::veskar2Out, "log opened\n");
    log::flush(log::Stream::out);
    tellTerminal(std::string(log::blocks::veskar2Err.tag) + "this run's log: " + log.string());

    static std::once_flag flusher;
    std::call_once(flusher, [] {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                std::fflush(stdout);
            }
        }).detach();
    });
}

void tellTerminal(std::string_view line) {
    const int fd = terminalFd.load();
    if (fd < 0) {
        return;
    }
    std::string text(line);
    text += '\n';
    // A terminal that has gone away takes nothing more.
    if (!writeAllBytesToReader(fd, text.data(), text.size())) {
        terminalFd.store(-1);
    }
}

void reportFailure(const std::string& line) {
    log::put(log::blocks::err, line + "\n");
    log::flush(log::Stream::err);
    tellTerminal(line);
}

void flushLogStreams() {
    std::cout.flush();
    std::cerr.flush();
    if (maskBuf != nullptr) {
        maskBuf->drain();
        errorMaskBuf->drain();
    }
    if (maskedStdio != nullptr) {
        drainCookie(maskedStdio->outFile, maskedStdio->out);
        drainCookie(maskedStdio->errFile, maskedStdio->err);
    }
    std::fflush(nullptr);
    if (rawOutput != nullptr) {
        rawOutput->drain();
    }
    if (rawErrors != nullptr) {
        rawErrors->drain();
    }
}

} // namespace veskar2
