/*
 * Turns guest paths into open files and serves the guest's reads, writes and seeks on them by
 * descriptor. A path is first split into device and rest. locateGuestPath then picks the device's
 * root and refuses a rest that leaves it, and the below-root calls take root and relative name
 * separately, so that links on the way can be refused. openGuestFile hands the finished file
 * object to a GuestFileTable, which owns it until the guest closes the descriptor. The card write
 * opener is process-wide and affects only the opens that come after it is set.
 */
#include "runtime/files/guest_files.h"

#include "runtime/files/sandboxed_path.h"
#include "runtime/iop/iop_device_path.h"

#include "platform/file_ops.h"
#include "platform/rooted_files.h"

#include <atomic>

#include <cerrno>
#include <climits>
#include <cstring>

namespace veskar2 {
namespace fs = std::filesystem;
using plexo::iop::IopDeviceKind;

// ---- Open files ---------------------------------------------------------------------

HostOpenFile::~HostOpenFile() {
    // fclose must not be given a null pointer, and the constructor accepts one.
    if (stream_)
        std::fclose(stream_);
}

int64_t readHostStream(std::FILE* stream, void* buffer, uint64_t count) {
    if ((!buffer && count > 0) || !stream)
        return -1;
    const size_t moved = std::fread(buffer, 1, count, stream);
    // A short count alone is only the end of the file: 100 bytes asked for with 30 left gives 30.
    // With the error flag set the answer is -1, even if some bytes did arrive.
    if (moved < count && std::ferror(stream)) {
        std::clearerr(stream);
        return -1;
    }
    return static_cast<int64_t>(moved);
}

int64_t writeHostStream(std::FILE* stream, const void* buffer, uint64_t count) {
    // A null buffer passes only with a count of 0, where nothing is read from it.
    if ((!buffer && count > 0) || !stream)
        return -1;
    const size_t moved = std::fwrite(buffer, 1, count, stream);
    if (moved < count && std::ferror(stream)) {
        std::clearerr(stream);
        return -1;
    }
    return static_cast<int64_t>(moved);
}

int64_t HostOpenFile::read(void* buffer, uint64_t count) {
    return readHostStream(stream_, buffer, count);
}

int64_t HostOpenFile::write(const void* buffer, uint64_t count) {
    return writeHostStream(stream_, buffer, count);
}

int64_t HostOpenFile::seek(int64_t offset, int whence) {
    return seekHostStream(stream_, offset, whence);
}

int64_t seekHostStream(std::FILE* stream, int64_t offset, int whence) {
    if (!stream || offset < INT32_MIN || offset > INT32_MAX)
        return -1;
    // An unknown whence falls to SEEK_END here but does no harm, because the next line tests the
    // range before it calls fseeko.
    const int origin = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    if (whence < 0 || whence > 2 || fseeko(stream, offset, origin) != 0)
        return -1;
    // A position past 2 GiB has no 32-bit form: cut down, 4 GiB + 5 would
    // read as 5.
    const off_t position = ftello(stream);
    // An offset in range can still end too far: from 2147483640, 8 bytes on is 2147483648, one
    // past the limit, and gives -1.
    return position < 0 || position > INT32_MAX ? -1 : static_cast<int64_t>(position);
}

int64_t MemoryOpenFile::read(void* buffer, uint64_t count) {
    if (!buffer && count > 0)
        return -1;
    const uint64_t size = content_.size();
    // The comparison keeps the unsigned subtraction from wrapping. With 10 bytes of content,
    // position 8 and a count of 5, 2 bytes are available and moved; the next read gives 0.
    const uint64_t available = position_ >= size ? 0 : size - position_;
    const uint64_t moved = count < available ? count : available;
    // With a count of 0 the buffer may be null, and memcpy must not get a null pointer even for no
    // bytes.
    if (moved > 0)
        std::memcpy(buffer, content_.data() + position_, moved);
    position_ += moved;
    return static_cast<int64_t>(moved);
}

// The table does not look at the open flags, so a guest write to a rom0: descriptor arrives here
// and is refused.
int64_t MemoryOpenFile::write(const void*, uint64_t) {
    return -1;
}

int64_t MemoryOpenFile::seek(int64_t offset, int whence) {
    const int64_t size = static_cast<int64_t>(content_.size());
    int64_t target;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        target = static_cast<int64_t>(position_) + offset;
        break;
    case 2:
        target = size + offset;
        break;
    default:
        return -1;
    }
    // The end itself is a valid position, anything past it is not. For 10 bytes, whence 2 with
    // offset -3 gives 7 and with offset 1 gives -1. A refused seek leaves the position as it was.
    if (target < 0 || target > size)
        return -1;
    position_ = static_cast<uint64_t>(target);
    return target;
}

// ---- The table ----------------------------------------------------------------------

int32_t GuestFileTable::add(std::unique_ptr<IPS2OpenFile> file) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The number only counts up: after opens that gave 3 and 4 and a close of 3, the next open
    // gives 5. A stale descriptor therefore cannot reach a newer file.
    const int32_t descriptor = next_ > 3 ? next_ : 3;
    next_ = descriptor + 1;
    files_[descriptor] = std::move(file);
    return descriptor;
}

int64_t GuestFileTable::read(int32_t descriptor, void* buffer, uint64_t count) {
    // The lock is held through the read itself, since another thread's close would otherwise
    // destroy the file in the middle of it. A slow host read thus holds up the other calls on this
    // table.
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = files_.find(descriptor);
    return found == files_.end() ? -1 : found->second->read(buffer, count);
}

int64_t GuestFileTable::write(int32_t descriptor, const void* buffer, uint64_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = files_.find(descriptor);
    return found == files_.end() ? -1 : found->second->write(buffer, count);
}

int64_t GuestFileTable::seek(int32_t descriptor, int64_t offset, int whence) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = files_.find(descriptor);
    return found == files_.end() ? -1 : found->second->seek(offset, whence);
}

int32_t GuestFileTable::close(int32_t descriptor) {
    std::unique_ptr<IPS2OpenFile> file;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = files_.find(descriptor);
    if (found == files_.end())
        return -1;
    // The entry leaves the table before close() runs, so a descriptor whose close fails is gone
    // all the same. Closing it again gives -1, as for one that was never open.
    file = std::move(found->second);
    files_.erase(found);
    const int32_t result = file->close();
    // HostOpenFile closes its stream in the destructor, so this is where the fclose happens, still
    // under the lock and before the guest gets its answer.
    file.reset();
    return result < 0 ? -1 : 0;
}

// The descriptor the next add will give. It is not reserved: another thread's open may take it
// first.
int32_t GuestFileTable::nextDescriptor() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return next_;
}

size_t GuestFileTable::openCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return files_.size();
}

// ---- Paths --------------------------------------------------------------------------

namespace {

// Missing and failed are kept apart because an open may create a missing name but has to give up
// on a failed one.
enum class EntryState { missing, directory, other, failed };

// Missing is what the host says of a name that leads nowhere; any other
// failure of the query is an error of its own, and so is a link, which could
// lead out of the root.
EntryState queryEntry(const GuestHostName& name, PathFacts* facts) {
    RootedEntry entry;
    const std::error_code failure = queryBelowRoot(name.root, name.relative, entry);
    // The facts are copied even when the query failed, so a caller may use them only after the
    // answer directory or other.
    if (facts)
        *facts = entry.facts;
    if (!failure) {
        if (entry.isLink)
            return EntryState::failed;
        return entry.isFolder ? EntryState::directory : EntryState::other;
    }
    // A name below a plain file, such as save.bin/x, or one too long for the host cannot exist, so
    // both count as missing.
    if (failure == std::errc::no_such_file_or_directory || failure == std::errc::not_a_directory ||
        failure == std::errc::filename_too_long)
        return EntryState::missing;
    return EntryState::failed;
}

// Tells a path refused for a link from an ordinary host failure, which callers report differently.
bool isLinkError(const std::error_code& error) {
    return error == std::errc::too_many_symbolic_link_levels;
}

// Null means that card writes use an ordinary host stream. It is atomic because it may be set
// while another thread opens a file.
std::atomic<CardWriteOpener> cardWriteOpener{nullptr};

// The stdio mode nearest to the guest's flags. "r+b" keeps the content but never creates a file,
// so openGuestFile has to handle read, write and create (0x0203) on a missing name itself.
const char* hostOpenMode(uint32_t flags) {
    const bool write = flags & fioFlagWrite;
    const bool read = flags & fioFlagRead;
    const bool append = flags & fioFlagAppend;
    const bool create = flags & fioFlagCreate;
    const bool truncate = flags & fioFlagTruncate;
    // Without the write flag the create, truncate and append flags change nothing: 0x0201 still
    // gives "rb", which fails on a missing file.
    if (!write)
        return "rb";
    if (read) {
        // With read and write, truncate wins over append: 0x0503 gives "w+b". Without read, append
        // is tested first, and 0x0502 gives "ab".
        if (truncate)
            return "w+b";
        return append ? "a+b" : "r+b";
    }
    if (append)
        return "ab";
    return create || truncate ? "wb" : "r+b";
}

} // namespace

bool locateGuestPath(std::string_view guestPath, const GuestPathRoots& roots, GuestHostName& out) {
    // Cleared first, so a refused path leaves empty names behind; translateGuestPath relies on
    // this.
    out = GuestHostName{};
    const plexo::iop::IopDevicePath parsed = plexo::iop::parseIopDevicePath(guestPath);
    const fs::path* root = nullptr;
    switch (parsed.kind) {
    case IopDeviceKind::host:
        root = &roots.hostRoot;
        break;
    case IopDeviceKind::cdrom:
        root = &roots.cdromRoot;
        break;
    case IopDeviceKind::memoryCard:
        root = &roots.memoryCardRoot;
        break;
    default:
        // rom0: files have no host path, and a drive path would name any
        // host file at all.
        return false;
    }
    // Joined to an empty root, the rest would be looked up in the process's working directory.
    if (root->empty())
        return false;
    fs::path relative;
    if (!isSandboxedRelativePath(parsed.rest, relative))
        return false;
    out.root = *root;
    out.relative = relative;
    // Joining an empty path would add a separator to the root's end, so the root is taken alone.
    out.hostPath =
        relative.empty() ? root->lexically_normal() : (*root / relative).lexically_normal();
    return true;
}

bool translateGuestPath(void*, std::string_view guestPath, const GuestPathRoots& roots,
                        fs::path& out) {
    GuestHostName name;
    const bool translated = locateGuestPath(guestPath, roots, name);
    out = std::move(name.hostPath);
    return translated;
}

bool translateLinkFreeGuestPath(std::string_view guestPath, const GuestPathRoots& roots,
                                fs::path& out) {
    out.clear();
    GuestHostName name;
    if (!locateGuestPath(guestPath, roots, name))
        return false;
    RootedEntry entry;
    const std::error_code error = queryBelowRoot(name.root, name.relative, entry);
    // A link can show as the query's error or as the entry found. Any other error, a missing name
    // included, is left for the caller to meet when it opens the path.
    if (isLinkError(error) || (!error && entry.isLink))
        return false;
    out = std::move(name.hostPath);
    return true;
}

GuestEntryChange makeGuestFolder(std::string_view guestPath, const GuestPathRoots& roots,
                                 unsigned mode) {
    GuestEntryChange change;
    GuestHostName name;
    if (!locateGuestPath(guestPath, roots, name))
        return change;
    change.hostPath = name.hostPath;
    change.error = makeFolderBelowRoot(name.root, name.relative, mode);
    // The host gives this error for whatever holds the name. A folder turns it into success, a
    // plain file keeps it, and it also stands when the query fails.
    if (change.error == std::errc::file_exists) {
        RootedEntry entry;
        if (!queryBelowRoot(name.root, name.relative, entry)) {
            // A fresh result, because hostPath is already filled in and a refused path must not
            // show it.
            if (entry.isLink)
                return GuestEntryChange{};
            if (entry.isFolder)
                change.error.clear();
        }
    }
    if (isLinkError(change.error))
        return GuestEntryChange{};
    // True even with an error set: the path was accepted and the host then failed. Callers need to
    // look at both fields.
    change.translated = true;
    return change;
}

GuestEntryChange removeGuestEntry(std::string_view guestPath, const GuestPathRoots& roots) {
    GuestEntryChange change;
    GuestHostName name;
    if (!locateGuestPath(guestPath, roots, name))
        return change;
    change.hostPath = name.hostPath;
    change.error = removeBelowRoot(name.root, name.relative);
    // A link in the last place is removed as itself, so this error means one further up the path.
    if (isLinkError(change.error))
        return GuestEntryChange{};
    change.translated = true;
    return change;
}

// Null puts card writes back on ordinary host streams; files already open keep the object they
// have.
void setCardWriteOpener(CardWriteOpener opener) {
    cardWriteOpener.store(opener);
}

int32_t openGuestFile(GuestFileTable& table, std::string_view guestPath, uint32_t flags,
                      const GuestPathRoots& roots, const RomProfiles& rom) {
    const plexo::iop::IopDevicePath parsed = plexo::iop::parseIopDevicePath(guestPath);
    if (parsed.kind == IopDeviceKind::none || parsed.kind == IopDeviceKind::native)
        return -1;
    if (parsed.kind == IopDeviceKind::rom) {
        // The access bits must be read alone: 0x0001 opens, while 0x0003 and 0x0201 give -1.
        if ((flags & 3) != fioFlagRead || (flags & (fioFlagCreate | fioFlagTruncate)))
            return -1;
        std::vector<uint8_t> content;
        if (!rom.readFile(parsed.rest, content))
            return -1;
        return table.add(std::make_unique<MemoryOpenFile>(std::move(content)));
    }

    GuestHostName name;
    if (!locateGuestPath(guestPath, roots, name))
        return -1;
    const fs::path& hostPath = name.hostPath;
    // The state is needed before the open, since the modes used here cannot say "only if new" and
    // some of them empty an existing file.
    const EntryState state = queryEntry(name, nullptr);
    if (state == EntryState::failed)
        return -1;
    const bool exists = state != EntryState::missing;
    // The exclusive flag counts only together with create.
    if (exists && (flags & fioFlagCreate) && (flags & fioFlagExclusive))
        return -1;
    // The C library would open a directory for reading; a guest file is
    // never one.
    if (state == EntryState::directory)
        return -1;

    if (parsed.kind == IopDeviceKind::memoryCard && (flags & fioFlagWrite)) {
        // Loaded once, so that the pointer tested is the one called even if the opener is replaced
        // meanwhile.
        if (const CardWriteOpener opener = cardWriteOpener.load()) {
            const char* mode = hostOpenMode(flags);
            // For 0x0203 on a missing name the opener gets "r+b" with exists false, and has to
            // create the file itself. Without create, the same mode on a missing name is refused
            // below.
            const bool createFallback = (flags & fioFlagCreate) && (flags & 3) == 3 &&
                                        !(flags & (fioFlagAppend | fioFlagTruncate));
            // Only what fopen would have created may appear.
            if (!exists && mode[0] == 'r' && !createFallback)
                return -1;
            std::unique_ptr<IPS2OpenFile> file = opener(hostPath, mode, exists);
            return file ? table.add(std::move(file)) : -1;
        }
    }
    std::error_code error;
    std::FILE* stream = openStreamBelowRoot(name.root, name.relative, hostOpenMode(flags), error);
    // The second try is for a name that was missing before. An existing file whose open failed
    // must not get here, because "w+b" would empty it.
    if (!stream && !exists && (flags & fioFlagCreate) && (flags & 3) == 3 &&
        !(flags & (fioFlagAppend | fioFlagTruncate)))
        stream = openStreamBelowRoot(name.root, name.relative, "w+b", error);
    if (!stream)
        return -1;
    // The new object owns the stream from here on and closes it when the descriptor is closed or
    // the table goes.
    return table.add(std::make_unique<HostOpenFile>(stream));
}

bool statGuestPath(std::string_view guestPath, const GuestPathRoots& roots, const RomProfiles& rom,
                   GuestStat& out) {
    out = GuestStat{};
    const plexo::iop::IopDevicePath parsed = plexo::iop::parseIopDevicePath(guestPath);
    if (parsed.kind == IopDeviceKind::none || parsed.kind == IopDeviceKind::native)
        return false;
    if (parsed.kind == IopDeviceKind::rom) {
        uint64_t size = 0;
        if (!rom.fileSize(parsed.rest, size))
            return false;
        // A ROM file has no host times, so the three times stay 0.
        out.readOnly = true;
        out.size = size;
        return true;
    }

    GuestHostName name;
    if (!locateGuestPath(guestPath, roots, name))
        return false;
    PathFacts facts;
    const EntryState state = queryEntry(name, &facts);
    // A link counts as failed, so the guest is told there is nothing, and out keeps its defaults.
    if (state == EntryState::missing || state == EntryState::failed)
        return false;
    out.isDirectory = state == EntryState::directory;
    out.readOnly = !facts.ownerWritable;
    // A folder reports size 0, whatever the host gives for it.
    if (!out.isDirectory)
        out.size = facts.size;
    // The host's modification time serves for all three times.
    out.creationTime = out.accessTime = out.modificationTime = facts.modified;
    return true;
}

} // namespace veskar2
