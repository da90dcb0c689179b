#include "veskar2/log_file.h"

#include "platform/fs_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

// End of the user name that starts at `start`: the next separator, or the
// end of the text less trailing quote characters.
std::size_t nameEnd(const std::string& text, std::size_t start) {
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
std::size_t maskNameAt(std::string& text, std::size_t start) {
    const std::size_t end = nameEnd(text, start);
    if (end <= start) {
        return start;
    }
    if (std::string_view(text).substr(start, end - start) == kMask) {
        return end;
    }
    text.replace(start, end - start, kMask);
    return start + kMask.size();
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Writes all of a buffer to a descriptor, retrying short writes.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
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

// C stdio: stdout and stderr are replaced by streams whose writes go through
// the masking to the log's descriptors. glibc already holds a stream's lock
// around its write function; the cookie's own lock is the one that the
// drain at the end of the process and the sanitizers can see.
struct StdioCookie {
    explicit StdioCookie(int f) : fd(f) {}
    int fd;
    std::mutex lock;
    LineMasker masker;

    void add(const char* data, std::size_t n) {
        std::lock_guard<std::mutex> hold(lock);
        masker.add(data, n, [&](const std::string& s) { writeAll(fd, s.data(), s.size()); });
    }
    void drain() {
        std::lock_guard<std::mutex> hold(lock);
        masker.emit([&](const std::string& s) { writeAll(fd, s.data(), s.size()); });
    }
};

ssize_t cookieWrite(void* c, const char* data, std::size_t n) {
    static_cast<StdioCookie*>(c)->add(data, n);
    return static_cast<ssize_t>(n);
}

struct MaskedStdio {
    StdioCookie out{STDOUT_FILENO};
    StdioCookie err{STDERR_FILENO};
    FILE* outFile = nullptr;
    FILE* errFile = nullptr;
};

MaskedStdio* maskedStdio = nullptr;

// Replaces stdout and stderr once for the process; later calls keep them.
bool installMaskedStdio() {
    static MaskedStdio* stdio = [] {
        auto* s = new MaskedStdio;
        const cookie_io_functions_t fns{nullptr, cookieWrite, nullptr, nullptr};
        s->outFile = fopencookie(&s->out, "w", fns);
        s->errFile = fopencookie(&s->err, "w", fns);
        if (s->outFile == nullptr || s->errFile == nullptr) {
            return static_cast<MaskedStdio*>(nullptr);
        }
        std::setvbuf(s->outFile, nullptr, _IOFBF, 65536);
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

// The buffer of cout, cerr and clog while the log is open. It keeps no put
// area, so every character arrives through overflow or xsputn.
class MaskBuf : public std::streambuf {
public:
    explicit MaskBuf(std::streambuf* wrapped) : wrapped_(wrapped) {}
    ~MaskBuf() override = default;

    // Writes a pending last line without its line break (for the end of
    // the process).
    void drain() {
        std::lock_guard<std::mutex> hold(lock_);
        masker_.emit([&](const std::string& s) { put(s); });
        wrapped_->pubsync();
    }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return 0;
        }
        const char c = traits_type::to_char_type(ch);
        std::lock_guard<std::mutex> hold(lock_);
        masker_.add(&c, 1, [&](const std::string& s) { flushLine(s); });
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> hold(lock_);
        masker_.add(s, static_cast<std::size_t>(n),
                    [&](const std::string& line) { flushLine(line); });
        return n;
    }

    int sync() override {
        std::lock_guard<std::mutex> hold(lock_);
        return wrapped_->pubsync();
    }

private:
    void put(const std::string& s) {
        wrapped_->sputn(s.data(), static_cast<std::streamsize>(s.size()));
    }
    // Called with the lock held, with one masked line and its line break.
    void flushLine(const std::string& line) {
        put(line);
        wrapped_->pubsync();
    }

    std::streambuf* wrapped_;
    std::mutex lock_;
    LineMasker masker_;
};

MaskBuf* maskBuf = nullptr;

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

} // namespace

std::string redactUserPath(std::string text) {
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
    return text;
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
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) {
        return true;
    }
    return !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void openLogFile(const std::filesystem::path& logPath) {
    const std::filesystem::path log = fsPath(logPath);
    std::error_code ec;
    if (log.has_parent_path()) {
        std::filesystem::create_directories(log.parent_path(), ec);
    }
    rotate(log);

    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Both standard descriptors become the log; child processes inherit them.
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);

    if (!installMaskedStdio()) {
        return;
    }
    static MaskBuf* buf = new MaskBuf(std::cerr.rdbuf());
    maskBuf = buf;
    std::cout.rdbuf(buf);
    std::cerr.rdbuf(buf);
    std::clog.rdbuf(buf);

    std::fputs("[veskar2] log opened\n", stdout);
    std::fflush(stdout);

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

void flushLogStreams() {
    std::cout.flush();
    std::cerr.flush();
    if (maskBuf != nullptr) {
        maskBuf->drain();
    }
    if (maskedStdio != nullptr) {
        drainCookie(maskedStdio->outFile, maskedStdio->out);
        drainCookie(maskedStdio->errFile, maskedStdio->err);
    }
    std::fflush(nullptr);
}

} // namespace veskar2
