/*
 * Wraps POSIX descriptor calls for opening, reading, writing, piping and duplicating. Descriptors
 * opened here are close-on-exec, so a started program gets one only when duplicateOnto hands it
 * over without that flag. Callers own the descriptors they get back. The transfer loops carry on
 * after EINTR and short counts, and writeAllBytesToReader runs writeAllBytes inside a SIGPIPE
 * guard.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace veskar2 {

int openTruncatedForWriting(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

int openNullDevice(bool forWriting) {
    return ::open("/dev/null", (forWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
}

bool closeDescriptor(int fd) {
    return fd < 0 || ::close(fd) == 0;
}

bool descriptorIsFileOrPipe(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    return S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

bool isPlainFileStream(std::FILE* stream) {
    struct stat info {};
    return stream && ::fstat(::fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
}

int openForReading(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::optional<std::uint64_t> plainFileSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// pread leaves the descriptor's own position alone. End of file before size bytes is a failure
// here, and the buffer may then be partly filled.
bool readAllAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// End of file is no failure here: for 20 bytes at offset 90 of a 100-byte file the first pread
// gives 10, the next gives 0, and the result is 10.
long long readUpToAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

int openFolderNoFollow(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int duplicateDescriptor(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int openFolderInside(int folderFd, const std::string& name, bool makeWhenMissing) {
    // O_NOFOLLOW on both opens refuses a link at name, even one put there after mkdirat.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folderFd, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && makeWhenMissing) {
        // A dangling link in this place makes mkdirat fail with EEXIST.
        if (::mkdirat(folderFd, name.c_str(), 0755) != 0)
            return -1;
        fd = ::openat(folderFd, name.c_str(), flags);
    }
    return fd;
}

int createNewFileInside(int folderFd, const std::string& name, unsigned mode, bool& nameTaken) {
    const int fd =
        ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode));
    // Lets a caller tell a name in use, where another name may work, from other failures. O_EXCL
    // makes the check and the creation one step.
    nameTaken = fd < 0 && errno == EEXIST;
    return fd;
}

bool setDescriptorMode(int fd, unsigned mode) {
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

bool writeAllBytes(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves nothing would move nothing again.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAllBytesToReader(int fd, const void* data, std::size_t size) {
    // A write into a pipe without a reader raises SIGPIPE in the writing
    // thread: held back there for the write, and taken if the write raised
    // it, so that neither the process's handling of it nor that of the
    // programs it starts changes.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE already pending came from elsewhere, so it is left pending rather than taken
    // below.
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const bool written = writeAllBytes(fd, data, size);
    const int error = errno;
    if (!written && error == EPIPE && !pendingBefore) {
        // The zero timeout makes this a check without waiting. The signal has to be taken before
        // the old mask returns, since unblocking it while pending would deliver it.
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Puts back the write's errno, which sigtimedwait may have overwritten.
    errno = error;
    return written;
}

// 0 stands both for end of stream and for nothing to read yet on a non-blocking descriptor; a
// negative result is a real failure.
long readSomeBytes(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return static_cast<long>(n);
    }
}

std::size_t bytesWaiting(int fd) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

// Waits without a time limit. A signal or a hang-up also gives true, so the result doesn't promise
// that bytes are there.
bool waitReadable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

bool makeCloseOnExecPipe(int& readFd, int& writeFd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readFd = fds[0];
    writeFd = fds[1];
    return true;
}

bool makeNonBlockingReadPipe(int& readFd, int& writeFd) {
    // Only the read end becomes non-blocking: each end of a pipe has its own status flags, so
    // writes may still block.
    if (!makeCloseOnExecPipe(readFd, writeFd))
        return false;
    ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Takes the lowest free number above standard error, so putting other descriptors onto the
// standard streams can't overwrite the copy.
int duplicateAboveStandard(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, standardErrorDescriptor + 1);
}

// dup2 clears close-on-exec on the target, so that copy stays open in a program started by exec.
void duplicateOnto(int fd, int target, bool closeOnExec) {
    if (closeOnExec)
        ::dup3(fd, target, O_CLOEXEC);
    else
        ::dup2(fd, target);
}

} // namespace veskar2
