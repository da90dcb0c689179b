// The guest C library's stdio streams on host files. A guest FILE* is a
// small handle into GuestStdioTable.
//
// fopen is rooted at the host0: folder of the runtime paths and takes only
// the C standard's modes, so a guest can neither reach files beside that
// folder (the settings, the built game code), by name or through a link, nor
// pass the host library's own mode letters; only a plain file opens.

#include "internal.h"

#include "abi/host_handlers.h"
#include "runtime/core/console_history.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/files/sandboxed_path.h"

#include "platform/log.h"
#include "platform/rooted_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

using namespace veskar2;

namespace veskar2 {

namespace {

// lock guards both the map and nextHandle. Each entry owns an open host file until fclose removes
// it, and handle 0 is never in the map because it stands for the guest's null FILE*.
struct GuestStdioTable {
    std::mutex lock;
    std::unordered_map<uint32_t, FILE*> streams;
    uint32_t nextHandle = 1;
};

// The table is built on first use, and C++ makes that initialisation thread-safe. Everything here
// reaches the streams through this one instance.
GuestStdioTable& stdioTable() {
    static GuestStdioTable table;
    return table;
}

} // namespace

// Gives null for handle 0 and for a handle that is not open. The table keeps ownership, so a
// caller must not close the file it gets.
FILE* lookupGuestStdio(uint32_t handle) {
    if (handle == 0)
        return nullptr;
    GuestStdioTable& table = stdioTable();
    std::lock_guard<std::mutex> guard(table.lock);
    // find is used because operator[] would add an empty entry for each unknown handle.
    const auto it = table.streams.find(handle);
    return it == table.streams.end() ? nullptr : it->second;
}

// After the first letter, '+' and 'b' may each appear once in either order: "rb+" and "r+b" pass,
// while "rw", "r++" and an empty mode do not.
bool isPlainFopenMode(const std::string& mode) {
    if (mode.empty() || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a'))
        return false;
    int plus = 0, binary = 0;
    for (size_t i = 1; i < mode.size(); ++i) {
        if (mode[i] == '+')
            ++plus;
        else if (mode[i] == 'b')
            ++binary;
        else
            return false;
    }
    return plus <= 1 && binary <= 1;
}

} // namespace veskar2

namespace ps2_stubs {

namespace {

void writeTrace(const std::string& text) {
    log::put(log::blocks::out, text);
    appendConsoleHistory(text);
}

void transferError(const char* routine, uint32_t buffer, bool bufferValid, uint32_t handle,
                   bool fileValid, uint32_t size, uint32_t count) {
    log::print(log::blocks::err,
               "%s error: Invalid arguments. Ptr: 0x%x (host ptr valid: %d), Handle: 0x%x (file "
               "valid: %d), Size: %u, Count: %u\n",
               routine, buffer, bufferValid ? 1 : 0, handle, fileValid ? 1 : 0, size, count);
}

// Carries both fread and fwrite, which take the same four arguments; the parameter picks the
// direction at compile time. The host call works directly on guest memory, with no buffer in
// between.
template <bool writing> void transfer(uint8_t* rdram, R5900Context* ctx) {
    const uint32_t buffer = argWord(ctx, PS2_A0);
    const uint32_t size = argWord(ctx, PS2_A1);
    const uint32_t count = argWord(ctx, PS2_A2);
    const uint32_t handle = argWord(ctx, PS2_A3);
    const GuestSpan span = mapGuestAddress(libcGuestMemory(rdram), buffer);
    FILE* file = lookupGuestStdio(handle);
    // A size of 0 has to be refused before the division below. Every refusal reports 0 items
    // moved.
    if (!span || file == nullptr || size == 0 || count == 0) {
        transferError(writing ? "fwrite" : "fread", buffer, bool(span), handle, file != nullptr,
                      size, count);
        setResult(ctx, 0);
        return;
    }
    // Only the whole items that fit in the buffer's block move.
    const uint64_t fitting = std::min<uint64_t>(count, span.available / size);
    const size_t moved = writing ? std::fwrite(span.data, size, fitting, file)
                                 : std::fread(span.data, size, fitting, file);
    // The result counts whole items, not bytes, and can be lower than asked at the end of the file
    // or of the block.
    setResult(ctx, static_cast<int32_t>(moved));
}

} // namespace

void fopen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const GuestMemory memory = libcGuestMemory(rdram);
    const uint32_t pathAddress = argWord(ctx, PS2_A0);
    const uint32_t modeAddress = argWord(ctx, PS2_A1);
    const GuestSpan pathSpan = mapGuestAddress(memory, pathAddress);
    const GuestSpan modeSpan = mapGuestAddress(memory, modeAddress);
    if (!pathSpan || !modeSpan) {
        log::print(log::blocks::err,
                   "fopen error: Invalid address provided for path or mode. Path: 0x%x (host "
                   "ptr valid: %d), Mode: 0x%x (host ptr valid: %d)\n",
                   pathAddress, pathSpan ? 1 : 0, modeAddress, modeSpan ? 1 : 0);
        setResult(ctx, 0);
        return;
    }
    const std::string path = boundedString(pathSpan);
    const std::string mode = boundedString(modeSpan);
    // Traced before any check, so refused paths show up as well.
    writeTrace("ps2_stub fopen: path='" + path + "', mode='" + mode + "'");

    std::filesystem::path relative;
    const std::filesystem::path root = getRuntimePaths().hostRoot;
    // The check also fills in relative, which the open below depends on. With no root configured,
    // every path is refused, as there would be nothing to confine it to.
    if (!isSandboxedRelativePath(path, relative) || root.empty()) {
        setResult(ctx, 0);
        return;
    }
    FILE* file = nullptr;
    // The preset error serves a refused mode: the open is skipped, file stays null, and the
    // failure branch below reports an invalid argument.
    std::error_code error = std::make_error_code(std::errc::invalid_argument);
    if (isPlainFopenMode(mode))
        file = openStreamBelowRoot(root, relative, mode.c_str(), error);
    // A link could lead anywhere: refused as a path outside the root.
    if (file == nullptr && error == std::errc::too_many_symbolic_link_levels) {
        setResult(ctx, 0);
        return;
    }
    if (file == nullptr) {
        log::print(log::blocks::err,
                   "ps2_stub fopen error: Failed to open '%s' with mode '%s'. Error: %s\n",
                   path.c_str(), mode.c_str(), std::strerror(error.value()));
        setResult(ctx, 0);
        return;
    }
    // The lock is taken only after the file is open, so a slow open does not hold up other
    // streams.
    GuestStdioTable& table = stdioTable();
    std::lock_guard<std::mutex> guard(table.lock);
    uint32_t handle = 0;
    // Numbers go upwards and wrap from 0xFFFFFFFF to 1, skipping 0. After a wrap a number may
    // still belong to an open stream, so the search goes on until it finds a free one.
    while (true) {
        handle = table.nextHandle;
        table.nextHandle = handle == 0xFFFFFFFFu ? 1 : handle + 1;
        if (handle != 0 && table.streams.count(handle) == 0)
            break;
    }
    table.streams[handle] = file;
    char text[32];
    std::snprintf(text, sizeof text, "  -> handle=0x%x", handle);
    writeTrace(text);
    setResult(ctx, static_cast<int32_t>(handle));
}

void fclose(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = argWord(ctx, PS2_A0);
    // Closing a null stream does nothing and counts as success.
    if (handle == 0) {
        setResult(ctx, 0);
        return;
    }
    GuestStdioTable& table = stdioTable();
    // The lock is held over the search, the removal and the close, so no other thread can look up
    // the handle while its file is being closed.
    std::lock_guard<std::mutex> guard(table.lock);
    const auto it = table.streams.find(handle);
    if (it == table.streams.end()) {
        log::print(log::blocks::err, "ps2_stub fclose error: Invalid file handle 0x%x\n", handle);
        setResult(ctx, -1);
        return;
    }
    // The pointer is copied out first, since erase makes the iterator invalid. The entry goes even
    // if the close then reports an error, because a FILE* may not be used again after fclose
    // either way.
    FILE* file = it->second;
    table.streams.erase(it);
    setResult(ctx, std::fclose(file));
}

void fflush(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = argWord(ctx, PS2_A0);
    if (handle == 0) {
        // A null FILE* means every open output stream in C, and on the host that includes streams
        // the guest did not open.
        setResult(ctx, std::fflush(nullptr));
        return;
    }
    FILE* file = lookupGuestStdio(handle);
    if (file == nullptr) {
        log::print(log::blocks::err, "fflush error: Invalid file handle 0x%x\n", handle);
        setResult(ctx, -1);
        return;
    }
    setResult(ctx, std::fflush(file));
}

void fread(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    transfer<false>(rdram, ctx);
}

void fwrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    transfer<true>(rdram, ctx);
}

void fseek(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = argWord(ctx, PS2_A0);
    // The offset is signed, so that 0xFFFFFFFF moves back by one byte.
    const auto offset = static_cast<int32_t>(argWord(ctx, PS2_A1));
    const uint32_t whence = argWord(ctx, PS2_A2);
    FILE* file = lookupGuestStdio(handle);
    if (file == nullptr) {
        log::print(log::blocks::err, "fseek error: Invalid file handle 0x%x\n", handle);
        setResult(ctx, -1);
        return;
    }
    // The unsigned comparison also catches negative values: -1 arrives as 0xFFFFFFFF and is
    // refused.
    if (whence > 2) {
        log::print(log::blocks::err, "fseek error: Invalid whence value: %d\n",
                   static_cast<int32_t>(whence));
        setResult(ctx, -1);
        return;
    }
    // The guest's 0, 1 and 2 are translated by name, so the code does not depend on the host's
    // values for these constants.
    const int origin = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    setResult(ctx, std::fseek(file, offset, origin));
}

void ftell(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = argWord(ctx, PS2_A0);
    FILE* file = lookupGuestStdio(handle);
    if (file == nullptr) {
        log::print(log::blocks::err, "ftell error: Invalid file handle 0x%x\n", handle);
        setResult(ctx, -1);
        return;
    }
    // A position past 2 GiB has no 32-bit form.
    const long position = std::ftell(file);
    // INT32_MAX itself is still reported, but position 0x80000000 gives -1, the same as a failed
    // ftell, because the cast would make it negative.
    setResult(ctx, position < 0 || position > INT32_MAX ? -1 : static_cast<int32_t>(position));
}

} // namespace ps2_stubs
