#pragma once

// Raw file descriptors for the log's masking pipe, the build's tool runs and
// the unpacking of downloads: every descriptor made here is close-on-exec, so
// no child inherits one it was not handed on purpose.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace veskar2 {

inline constexpr int standardOutputDescriptor = 1;
inline constexpr int standardErrorDescriptor = 2;

// A file created or truncated for writing (mode 0644); -1 on failure.
int openTruncatedForWriting(const std::filesystem::path& path);
// /dev/null for reading or writing; -1 on failure.
int openNullDevice(bool forWriting);
// False when the system reported an error on closing (written data may be
// lost); nothing to close is no error.
bool closeDescriptor(int fd);

// Whether fd names a plain file, a pipe or a socket (somewhere a program
// keeps or reads the bytes, not a screen); false when the system cannot tell.
bool descriptorIsFileOrPipe(int fd);
// Whether the open stream is a plain file: not a folder, device or pipe.
bool isPlainFileStream(std::FILE* stream);

// A file opened for reading; -1 on failure.
int openForReading(const std::filesystem::path& path);
// The size of the plain file fd names; nothing when it is no plain file or
// the system cannot tell.
std::optional<std::uint64_t> plainFileSize(int fd);
// Exactly size bytes from the offset, retrying short and interrupted reads,
// without moving the descriptor's position; false on an error or at the end.
bool readAllAt(int fd, std::uint64_t offset, void* buffer, std::size_t size);
// Up to size bytes from the offset, retrying short and interrupted reads,
// without moving the descriptor's position: the bytes read (fewer only at the
// end of the file), or -1 on an error.
long long readUpToAt(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// Folders walked by descriptor, so that a name is looked up only inside the
// folder already opened and a link is never followed at any step.
// The folder itself, which must not be a link; -1 on failure.
int openFolderNoFollow(const std::filesystem::path& folder);
// Another descriptor for what fd names; -1 on failure.
int duplicateDescriptor(int fd);
// The folder `name` inside the open folder, made (mode 0755) when missing and
// asked for; -1 when it could not be opened or made, or is a link (a dangling
// one too).
int openFolderInside(int folderFd, const std::string& name, bool makeWhenMissing);
// Creates the file `name` inside the open folder for writing; it must not
// exist yet, and a link in its place is never followed. -1 on failure, with
// `nameTaken` telling whether something already had the name.
int createNewFileInside(int folderFd, const std::string& name, unsigned mode, bool& nameTaken);
// Sets fd's permission bits as given, whatever the process's file mask says.
bool setDescriptorMode(int fd, unsigned mode);

// All of a buffer, retrying short and interrupted writes; false on an error.
bool writeAllBytes(int fd, const void* data, std::size_t size);
// The same to a descriptor whose reader may be gone (a pipe to a pager that
// quit): a closed pipe fails the write (EPIPE) rather than raising the
// signal that ends the process.
bool writeAllBytesToReader(int fd, const void* data, std::size_t size);
// One read, retried when interrupted: the bytes read, 0 at the end or when
// nothing is waiting on a non-blocking descriptor, -1 on an error.
long readSomeBytes(int fd, void* buffer, std::size_t size);
// Bytes waiting to be read, 0 when it cannot tell.
std::size_t bytesWaiting(int fd);
// Blocks until fd has something to read (or its writer is gone); false on an
// error other than an interruption.
bool waitReadable(int fd);

// A pipe whose two ends are closed in programs this one starts (a child is
// handed its end explicitly).
bool makeCloseOnExecPipe(int& readFd, int& writeFd);
// A pipe whose read end does not block.
bool makeNonBlockingReadPipe(int& readFd, int& writeFd);
// A copy of fd numbered above the standard descriptors; -1 on failure.
int duplicateAboveStandard(int fd);
// Makes target name what fd names; the copy stays close-on-exec when asked.
void duplicateOnto(int fd, int target, bool closeOnExec);

} // namespace veskar2
