// The fio calls: guest-side checks and their lines, the guest's stat record,
// directory calls, and the capture of VAG files read by the guest, which the
// sound bank gets when the file is closed.

#include "runtime/fio/fio_calls.h"

#include "abi/host_handlers.h"
#include "platform/log.h"
#include "runtime/core/console_history.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/files/guest_files.h"
#include "runtime/libc/guest_libc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace veskar2 {
namespace {

namespace fs = std::filesystem;

// What one descriptor has read so far. The address is that of the first captured read, and the
// clip is registered under it however many buffers the later reads use.
struct VagCapture {
    uint32_t guestAddress = 0;
    std::vector<uint8_t> bytes;
};

// Keyed by descriptor. An entry lives from the first read that starts with the VAG magic to the
// close of its descriptor, and the lock is held for each access to the map.
struct VagReadCapture {
    std::mutex lock;
    std::unordered_map<int32_t, VagCapture> entries;
};

// One instance for the process, made on first use.
VagReadCapture& vagReadCapture() {
    static VagReadCapture capture;
    return capture;
}

// Reads four bytes without a length, so the caller checks that they exist. The magic counts in
// either byte order.
bool startsWithVagMagic(const uint8_t* p) {
    return std::memcmp(p, "VAGp", 4) == 0 || std::memcmp(p, "pGAV", 4) == 0;
}

// Adds a finished read to the descriptor's capture, or starts one. For a file read in 2048-byte
// pieces the first piece has to show the magic, and the rest are appended without a look at their
// contents.
void captureRead(int32_t descriptor, uint32_t guestAddress, const uint8_t* bytes, size_t n) {
    VagReadCapture& capture = vagReadCapture();
    std::lock_guard<std::mutex> guard(capture.lock);
    const auto found = capture.entries.find(descriptor);
    if (found != capture.entries.end()) {
        // The sum is tested before the insert, so a capture never grows past vagCaptureLimit.
        if (found->second.bytes.size() + n <= vagCaptureLimit)
            found->second.bytes.insert(found->second.bytes.end(), bytes, bytes + n);
        return;
    }
    // Tested on each read until one matches, not just at the start of the file, so a VAG inside a
    // larger file is caught when a read begins on it.
    if (n < 4 || !startsWithVagMagic(bytes))
        return;
    VagCapture& entry = capture.entries[descriptor];
    entry.guestAddress = guestAddress;
    if (n <= vagCaptureLimit)
        entry.bytes.assign(bytes, bytes + n);
}

// Just the low 32 bits of the register; callers cast to int32_t where a negative value has a
// meaning.
uint32_t arg(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u32[0];
}

// The value is sign-extended to 64 bits, so -1 fills the low half with ones, and the upper half of
// the 128-bit register is cleared.
void setResult(R5900Context* ctx, int32_t value) {
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

// A guest string wholly inside its block; false for an address that does not
// map or a string without its zero byte before the block ends.
bool guestPathAt(uint8_t* rdram, uint32_t address, std::string& path) {
    const uint8_t* host = ps2AddrToHostPtr(rdram, address);
    if (!host)
        return false;
    const size_t room = guestBytesToRegionEnd(rdram, address);
    // The search is bounded by the block, so a string without a terminator ends in a refusal and
    // not in a read past the block.
    const void* end = std::memchr(host, 0, room);
    if (!end)
        return false;
    path.assign(reinterpret_cast<const char*>(host), static_cast<const uint8_t*>(end) - host);
    return true;
}

// Fetched anew for each call, so a change of the runtime paths counts from the next call on.
GuestPathRoots currentRoots() {
    const RuntimePaths& paths = getRuntimePaths();
    return {paths.hostRoot, paths.cdromRoot, paths.memoryCardRoot};
}

std::string hostMessage(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// Adds no newline: the text goes out as it is given, is flushed at once and is then kept in the
// console history.
void writeSuccessLine(const std::string& line) {
    log::put(log::blocks::out, line);
    log::flush(log::Stream::out);
    appendConsoleHistory(line);
}

// Low byte first whatever the host's byte order: 2004 = 0x07D4 in two bytes is D4 07.
void storeLe(uint8_t* p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

void toFioTime(int64_t seconds, uint8_t out[8]) {
    std::memset(out, 0, 8);
    const std::time_t time = static_cast<std::time_t>(seconds);
    // localtime_r fills this local record, so calls on different threads share no buffer.
    struct tm local {};
    if (!localtime_r(&time, &local))
        return;
    out[1] = static_cast<uint8_t>(local.tm_sec);
    out[2] = static_cast<uint8_t>(local.tm_min);
    out[3] = static_cast<uint8_t>(local.tm_hour);
    out[4] = static_cast<uint8_t>(local.tm_mday);
    // The C library counts months from 0 and years from 1900: June 2004 arrives as 5 and 104 and
    // is stored as 6 and 2004.
    out[5] = static_cast<uint8_t>(local.tm_mon + 1);
    storeLe(out + 6, static_cast<uint16_t>(local.tm_year + 1900), 2);
}

size_t vagCapturesOpen() {
    VagReadCapture& capture = vagReadCapture();
    std::lock_guard<std::mutex> guard(capture.lock);
    return capture.entries.size();
}

} // namespace veskar2

namespace ps2_syscalls {

using namespace veskar2;

// The path is checked before the runtime, so a bad address prints its line even when there is no
// runtime.
void fioOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    std::string path;
    if (!guestPathAt(rdram, arg(ctx, PS2_A0), path)) {
        log::print(log::blocks::err, "fioOpen error: Invalid path address\n");
        setResult(ctx, -1);
        return;
    }
    if (!runtime) {
        setResult(ctx, -1);
        return;
    }
    setResult(ctx, openGuestFile(runtime->fileTable(), path, arg(ctx, PS2_A1), currentRoots(),
                                 runtime->romProfiles()));
}

void fioClose(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (!runtime) {
        setResult(ctx, -1);
        return;
    }
    const int32_t descriptor = static_cast<int32_t>(arg(ctx, PS2_A0));
    // The table closes first. A descriptor that is not open ends the call here, so a second close
    // cannot register the clip again.
    if (runtime->fileTable().close(descriptor) < 0) {
        setResult(ctx, -1);
        return;
    }
    VagReadCapture& capture = vagReadCapture();
    {
        // Held while the sound bank takes the bytes. The mutex is not recursive, so registerVag
        // must not come back into the capture functions.
        std::lock_guard<std::mutex> guard(capture.lock);
        const auto found = capture.entries.find(descriptor);
        if (found != capture.entries.end()) {
            const std::vector<uint8_t>& bytes = found->second.bytes;
            // 48 bytes is the VAG header. A shorter capture, such as a 40-byte file, is not handed
            // over but is still dropped below.
            if (bytes.size() >= 48 && startsWithVagMagic(bytes.data()))
                runtime->soundBank().registerVag(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                 found->second.guestAddress);
            // Comes after the registration, which reads from the entry's own vector.
            capture.entries.erase(found);
        }
    }
    setResult(ctx, 0);
}

void fioRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const int32_t descriptor = static_cast<int32_t>(arg(ctx, PS2_A0));
    const uint32_t address = arg(ctx, PS2_A1);
    uint8_t* buffer = ps2AddrToHostPtr(rdram, address);
    if (!buffer) {
        log::print(log::blocks::err, "fioRead error: Invalid buffer address for fd %d\n",
                   descriptor);
        setResult(ctx, -1);
        return;
    }
    if (!runtime) {
        setResult(ctx, -1);
        return;
    }
    uint32_t count = arg(ctx, PS2_A2);
    // Answered before the descriptor is looked at, so a count of 0 gives 0 even for one that was
    // never open.
    if (count == 0) {
        setResult(ctx, 0);
        return;
    }
    // A read never runs past the block the buffer lies in.
    const uint32_t room = guestBytesToRegionEnd(rdram, address);
    if (count > room)
        count = room;
    // Reads straight into guest memory, with no copy between.
    const int64_t n = runtime->fileTable().read(descriptor, buffer, count);
    if (n < 0) {
        setResult(ctx, -1);
        return;
    }
    // The bytes are taken now because the guest may use the same buffer for its next piece. At the
    // end of the file n is 0 and nothing is added.
    captureRead(descriptor, address, buffer, static_cast<size_t>(n));
    setResult(ctx, static_cast<int32_t>(n));
}

// Unlike fioRead, a bad buffer address is answered with -1 and no line.
void fioWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    if (!runtime) {
        setResult(ctx, -1);
        return;
    }
    const uint32_t address = arg(ctx, PS2_A1);
    const uint8_t* buffer = ps2AddrToHostPtr(rdram, address);
    if (!buffer) {
        setResult(ctx, -1);
        return;
    }
    uint32_t count = arg(ctx, PS2_A2);
    if (count == 0) {
        setResult(ctx, 0);
        return;
    }
    const uint32_t room = guestBytesToRegionEnd(rdram, address);
    // The cut is not an error: with 30 bytes left in the block, a count of 4096 writes 30 and
    // answers 30.
    if (count > room)
        count = room;
    const int64_t n =
        runtime->fileTable().write(static_cast<int32_t>(arg(ctx, PS2_A0)), buffer, count);
    setResult(ctx, n < 0 ? -1 : static_cast<int32_t>(n));
}

void fioLseek(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    if (!runtime) {
        setResult(ctx, -1);
        return;
    }
    const int32_t descriptor = static_cast<int32_t>(arg(ctx, PS2_A0));
    // Signed, so 0xFFFFFFFB with whence 2 means 5 bytes before the end.
    const int32_t offset = static_cast<int32_t>(arg(ctx, PS2_A1));
    const int32_t whence = static_cast<int32_t>(arg(ctx, PS2_A2));
    // Comes before the table sees the descriptor, so a bad whence prints its line even for one
    // that is not open.
    if (whence < 0 || whence > 2) {
        log::print(log::blocks::err, "fioLseek error: Invalid whence value %d for fd %d\n", whence,
                   descriptor);
        setResult(ctx, -1);
        return;
    }
    const int64_t position = runtime->fileTable().seek(descriptor, offset, whence);
    if (position < 0) {
        setResult(ctx, -1);
        return;
    }
    // From 0x80000000 on, the position would turn negative in the signed 32-bit result and read as
    // an error code.
    if (position >= 0x80000000LL) {
        log::print(log::blocks::err, "fioLseek warning: New position exceeds 32-bit for fd %d\n",
                   descriptor);
        setResult(ctx, -1);
        return;
    }
    setResult(ctx, static_cast<int32_t>(position));
}

void fioMkdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    std::string path;
    if (!guestPathAt(rdram, arg(ctx, PS2_A0), path)) {
        log::print(log::blocks::err, "fioMkdir error: Invalid path address\n");
        setResult(ctx, -1);
        return;
    }
    const GuestEntryChange made = makeGuestFolder(path, currentRoots(), 0777);
    // A path that leads out of its root or names a device without folders stops here; the host
    // path and error below count only after a translation.
    if (!made.translated) {
        log::print(log::blocks::err, "fioMkdir error: Failed to translate path '%s'\n",
                   path.c_str());
        setResult(ctx, -1);
        return;
    }
    const std::filesystem::path& host = made.hostPath;
    const int error = made.error.value();
    // A folder that already exists arrives here with no error, so making it twice succeeds twice.
    // A file of that name gives "File exists".
    if (error != 0) {
        log::print(log::blocks::err, "fioMkdir error: create_directory failed for '%s': %s\n",
                   host.c_str(), hostMessage(error).c_str());
        setResult(ctx, -1);
        return;
    }
    writeSuccessLine("fioMkdir: Created directory '" + host.string() + "'");
    setResult(ctx, 0);
}

// Answers whether the path is an existing folder. Nothing is stored, so the call has no effect on
// how later paths are resolved.
void fioChdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    std::string path;
    if (!guestPathAt(rdram, arg(ctx, PS2_A0), path)) {
        log::print(log::blocks::err, "fioChdir error: Invalid path address\n");
        setResult(ctx, -1);
        return;
    }
    if (!runtime) {
        setResult(ctx, -1);
        return;
    }
    GuestStat stat;
    const bool ok = statGuestPath(path, currentRoots(), runtime->romProfiles(), stat);
    setResult(ctx, ok && stat.isDirectory ? 0 : -1);
}

namespace {

// Does the work of both fioRmdir and fioRemove. The flag picks the wording alone: either call
// removes a file or an empty folder.
void removeEntry(uint8_t* rdram, R5900Context* ctx, bool directoryCall) {
    const char* name = directoryCall ? "fioRmdir" : "fioRemove";
    std::string path;
    if (!guestPathAt(rdram, arg(ctx, PS2_A0), path)) {
        log::print(log::blocks::err, directoryCall ? "fioRmdir error: Invalid path address\n"
                                                   : "fioRemove error: Invalid path\n");
        setResult(ctx, -1);
        return;
    }
    const GuestEntryChange removed = removeGuestEntry(path, currentRoots());
    if (!removed.translated) {
        if (directoryCall)
            log::print(log::blocks::err, "fioRmdir error: Failed to translate path '%s'\n",
                       path.c_str());
        else
            log::print(log::blocks::err, "fioRemove error: Path translate fail\n");
        setResult(ctx, -1);
        return;
    }
    const std::filesystem::path& host = removed.hostPath;
    // A missing entry is nothing removed, not an error of its own.
    const std::error_code error =
        removed.error == std::errc::no_such_file_or_directory ? std::error_code() : removed.error;
    // Looks at the untouched error, not the softened one. A missing entry therefore still answers
    // -1, while its line is made from code 0 and ends in "Success".
    if (!removed.error) {
        writeSuccessLine(std::string(name) +
                         (directoryCall ? ": Removed directory '" : ": Removed file '") +
                         host.string() + "'");
        setResult(ctx, 0);
        return;
    }
    log::print(log::blocks::err, "%s error: remove failed for '%s': %s\n", name, host.c_str(),
               hostMessage(error.value()).c_str());
    setResult(ctx, -1);
}

} // namespace

void fioRmdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    removeEntry(rdram, ctx, true);
}

void fioRemove(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    removeEntry(rdram, ctx, false);
}

void fioGetstat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    std::string path;
    if (!guestPathAt(rdram, arg(ctx, PS2_A0), path)) {
        log::print(log::blocks::err, "fioGetstat error: Invalid path addr\n");
        setResult(ctx, -1);
        return;
    }
    // The whole record lies in the block the buffer starts in.
    const uint32_t bufferAddress = arg(ctx, PS2_A1);
    uint8_t* record = ps2AddrToHostPtr(rdram, bufferAddress);
    // Checked before anything is looked up, so the writes below need no further bounds checks: the
    // last field ends at 36 + 4 = 40.
    if (!record || guestBytesToRegionEnd(rdram, bufferAddress) < fioStatBytes) {
        log::print(log::blocks::err, "fioGetstat error: Invalid buffer addr\n");
        setResult(ctx, -1);
        return;
    }
    if (!runtime) {
        setResult(ctx, -1);
        return;
    }
    GuestStat stat;
    // A failed lookup leaves the guest's record as it was.
    if (!statGuestPath(path, currentRoots(), runtime->romProfiles(), stat)) {
        setResult(ctx, -1);
        return;
    }
    // The high digit is the kind, 1 for a file and 2 for a folder; the low digit is 7, or 5
    // without the write bit. A ROM file gives 0x15 and a writable folder 0x27.
    const uint32_t mode = (stat.isDirectory ? 0x20u : 0x10u) | (stat.readOnly ? 0x5u : 0x7u);
    storeLe(record, mode, 4);
    storeLe(record + 4, 0, 4);
    storeLe(record + 8, static_cast<uint32_t>(stat.size), 4);
    toFioTime(stat.creationTime, record + 12);
    toFioTime(stat.accessTime, record + 20);
    toFioTime(stat.modificationTime, record + 28);
    // The size is split over two fields: 0x140000000 bytes puts 0x40000000 at offset 8 and 1 here.
    storeLe(record + 36, static_cast<uint32_t>(stat.size >> 32), 4);
    setResult(ctx, 0);
}

// Writes no result, so the guest finds V0 as it was before the call.
void Deci2Call(uint8_t*, R5900Context*, PS2Runtime*) {}

} // namespace ps2_syscalls
