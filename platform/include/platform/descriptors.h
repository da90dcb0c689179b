#pragma once

// Raw file descriptors for the log's masking pipe and the build's tool runs:
// every descriptor made here is close-on-exec, so no child inherits one it
// was not handed on purpose.

#include <cstddef>
#include <cstdio>
#include <filesystem>

namespace veskar2 {

inline constexpr int standardOutputDescriptor = 1;
inline constexpr int standardErrorDescriptor = 2;

// A file created or truncated for writing (mode 0644); -1 on failure.
int openTruncatedForWriting(const std::filesystem::path& path);
// /dev/null for reading or writing; -1 on failure.
int openNullDevice(bool forWriting);
void closeDescriptor(int fd);

// Whether fd names a plain file, a pipe or a socket (somewhere a program
// keeps or reads the bytes, not a screen); false when the system cannot tell.
bool descriptorIsFileOrPipe(int fd);
// Whether the open stream is a plain file: not a folder, device or pipe.
bool isPlainFileStream(std::FILE* stream);

// All of a buffer, retrying short and interrupted writes; false on an error.
bool writeAllBytes(int fd, const void* data, std::size_t size);
// One read, retried when interrupted: the bytes read, 0 at the end or when
// nothing is waiting on a non-blocking descriptor, -1 on an error.
long readSomeBytes(int fd, void* buffer, std::size_t size);
// Bytes waiting to be read, 0 when it cannot tell.
std::size_t bytesWaiting(int fd);
// Blocks until fd has something to read (or its writer is gone); false on an
// error other than an interruption.
bool waitReadable(int fd);

// A pipe whose read end does not block.
bool makeNonBlockingReadPipe(int& readFd, int& writeFd);
// A copy of fd numbered above the standard descriptors; -1 on failure.
int duplicateAboveStandard(int fd);
// Makes target name what fd names; the copy stays close-on-exec when asked.
void duplicateOnto(int fd, int target, bool closeOnExec);

} // namespace veskar2
