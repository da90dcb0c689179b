#pragma once

// The guest file layer: guest device paths (host0:, cdrom0:, mc0:, rom0: and
// plain relative names) turned into host files inside the runtime's three
// host folders or into in-memory copies of rom0: files, and the table of open
// guest files with their descriptors.

#include "runtime/files/rom_profiles.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace veskar2 {

// The host folders of the three devices; an empty one means the device has
// no folder.
struct GuestPathRoots {
    std::filesystem::path hostRoot;
    std::filesystem::path cdromRoot;
    std::filesystem::path memoryCardRoot;
};

// fio open flags as the guest passes them; other bits are ignored.
inline constexpr uint32_t fioFlagRead = 0x0001;
inline constexpr uint32_t fioFlagWrite = 0x0002;
inline constexpr uint32_t fioFlagAppend = 0x0100;
inline constexpr uint32_t fioFlagCreate = 0x0200;
inline constexpr uint32_t fioFlagTruncate = 0x0400;
inline constexpr uint32_t fioFlagExclusive = 0x0800;

struct GuestStat {
    bool isDirectory = false;
    bool readOnly = false;
    uint64_t size = 0;
    int64_t creationTime = 0; // seconds since 1970-01-01 00:00 UTC
    int64_t accessTime = 0;
    int64_t modificationTime = 0;
};

class IPS2OpenFile {
public:
    virtual ~IPS2OpenFile() = default;
    // Bytes moved, or -1.
    virtual int64_t read(void* buffer, uint64_t count) = 0;
    virtual int64_t write(const void* buffer, uint64_t count) = 0;
    // Whence 0 from the start, 1 from the position, 2 from the end; the new
    // position, or -1.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    // Runs once when the guest closes the descriptor; -1 when the file's
    // data could not be kept.
    virtual int32_t close() { return 0; }
};

// A read or write on a host stream as IPS2OpenFile reports it: the bytes
// moved, or -1 on an error (whose flag is then cleared, so that the next call
// starts clean).
int64_t readHostStream(std::FILE* stream, void* buffer, uint64_t count);
int64_t writeHostStream(std::FILE* stream, const void* buffer, uint64_t count);
// A seek on a host stream as IPS2OpenFile reports it: -1 for a missing
// stream, an offset outside the signed 32-bit range, an unknown whence, a
// failed seek or a position past the signed 32-bit range.
int64_t seekHostStream(std::FILE* stream, int64_t offset, int whence);

class HostOpenFile final : public IPS2OpenFile {
public:
    explicit HostOpenFile(std::FILE* stream) : stream_(stream) {}
    ~HostOpenFile() override;
    HostOpenFile(const HostOpenFile&) = delete;
    HostOpenFile& operator=(const HostOpenFile&) = delete;

    int64_t read(void* buffer, uint64_t count) override;
    int64_t write(const void* buffer, uint64_t count) override;
    int64_t seek(int64_t offset, int whence) override;

private:
    std::FILE* stream_;
};

// A read-only copy of a rom0: file.
class MemoryOpenFile final : public IPS2OpenFile {
public:
    explicit MemoryOpenFile(std::vector<uint8_t> content) : content_(std::move(content)) {}

    int64_t read(void* buffer, uint64_t count) override;
    int64_t write(const void* buffer, uint64_t count) override;
    int64_t seek(int64_t offset, int whence) override;

private:
    std::vector<uint8_t> content_;
    uint64_t position_ = 0;
};

// Descriptors are 3, 4, 5, ... in the order of successful opens and are never
// handed out twice. One lock serialises every operation, host I/O included.
class GuestFileTable {
public:
    int32_t add(std::unique_ptr<IPS2OpenFile> file);
    int64_t read(int32_t descriptor, void* buffer, uint64_t count);
    int64_t write(int32_t descriptor, const void* buffer, uint64_t count);
    int64_t seek(int32_t descriptor, int64_t offset, int whence);
    // 0, or -1 when the descriptor is not open.
    int32_t close(int32_t descriptor);

    int32_t nextDescriptor() const;
    size_t openCount() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<int32_t, std::unique_ptr<IPS2OpenFile>> files_;
    int32_t next_ = 3;
};

// The host path of a host0:, cdrom0:, mc0: or colon-free guest path, in
// lexically normal form inside its root. False (and an empty path) for rom0:,
// a drive path, an unknown device, an empty root or a rest that leaves its
// root; such a path never reaches the file system. The context is unused.
bool translateGuestPath(void* context, std::string_view guestPath, const GuestPathRoots& roots,
                        std::filesystem::path& out);

// A translated guest path as its root and the names below it, with the
// joined host path translateGuestPath gives.
struct GuestHostName {
    std::filesystem::path root;
    std::filesystem::path relative; // empty for the root itself
    std::filesystem::path hostPath;
};
// False, as translateGuestPath, for a path that never reaches the file system.
bool locateGuestPath(std::string_view guestPath, const GuestPathRoots& roots, GuestHostName& out);

// translateGuestPath for a caller that opens the host path itself: also
// false when a link lies on the way to the name or in its place (a missing
// name is no refusal).
bool translateLinkFreeGuestPath(std::string_view guestPath, const GuestPathRoots& roots,
                                std::filesystem::path& out);

// Every call below reaches the host by the names below the root, none of
// them through a link: a path through one is refused like one that leaves
// its root.

// What a folder step on a guest path came to.
struct GuestEntryChange {
    // False for a path that was refused (and reached nothing).
    bool translated = false;
    std::filesystem::path hostPath;
    std::error_code error; // the host's, none on success
};
// One folder, its parent existing; a folder already there is no error.
GuestEntryChange makeGuestFolder(std::string_view guestPath, const GuestPathRoots& roots,
                                 unsigned mode);
// A file or an empty folder (a link as itself); never the root.
GuestEntryChange removeGuestEntry(std::string_view guestPath, const GuestPathRoots& roots);

// Opens a memory-card file for writing in place of openGuestFile's own fopen,
// with the stdio mode that fopen would have had; the memory-card layer
// installs one that stages the writes. Null when the open fails.
using CardWriteOpener = std::unique_ptr<IPS2OpenFile> (*)(const std::filesystem::path& hostPath,
                                                          const char* mode, bool exists);
void setCardWriteOpener(CardWriteOpener opener);

// A descriptor (3 or more) or -1. Only a plain file opens.
int32_t openGuestFile(GuestFileTable& table, std::string_view guestPath, uint32_t flags,
                      const GuestPathRoots& roots, const RomProfiles& rom);

bool statGuestPath(std::string_view guestPath, const GuestPathRoots& roots, const RomProfiles& rom,
                   GuestStat& out);

} // namespace veskar2
