// libmc on the host folders: every command finishes inside its call and
// leaves its command number and result for sceMcSync.

#include "abi/host_handlers.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "runtime/core/console_history.h"
#include "runtime/core/iop_host_adapter.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/mc/libmc.h"
#include "runtime/mc/mc_host_state.h"

#include "platform/rooted_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <system_error>

namespace fs = std::filesystem;
using namespace veskar2;

namespace veskar2 {

// Carries out the guest's memory-card calls on ordinary host folders. A command checks port and
// format state, turns the guest name into a path below the port's folder, does its work and
// records its number and result under the shared lock; sceMcSync later hands that pair over once.
// Writes go to a staging file that takes the card file's place only at a flush or close, so an
// interrupted save leaves the old file whole. The IOP's card service reaches the same handlers
// through a table indexed by service number.
bool matchMcWildcard(std::string_view pattern, std::string_view name) {
    size_t p = 0;
    size_t n = 0;
    size_t star = std::string_view::npos;
    size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for no bytes at all; its place and the name position are kept
            // for a retry.
            star = p++;
            starName = n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more byte and matching resumes behind it.
            // For "a*c" against "abc", "c" fails on "b", the star takes "b", and "c" then matches.
            // Without a star to fall back on, the name fails.
            p = star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars may remain: "a*" matches "a", but "a*b" does not.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

McDateTime toMcDateTime(std::time_t seconds) {
    // Byte 0 stays zero, and so does the whole record when the breakdown fails.
    McDateTime out{};
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return out;
    // tm_year counts from 1900 and tm_mon from 0. The year is stored low byte first: 2024 is
    // 0x07E8, giving 0xE8 and then 0x07.
    const unsigned year = static_cast<unsigned>(local.tm_year + 1900);
    out[1] = static_cast<uint8_t>(local.tm_sec);
    out[2] = static_cast<uint8_t>(local.tm_min);
    out[3] = static_cast<uint8_t>(local.tm_hour);
    out[4] = static_cast<uint8_t>(local.tm_mday);
    out[5] = static_cast<uint8_t>(local.tm_mon + 1);
    out[6] = static_cast<uint8_t>(year);
    out[7] = static_cast<uint8_t>(year >> 8);
    return out;
}

} // namespace veskar2

namespace {

// Takes no lock; callers hold S().lock while they use the state.
McHostState& S() {
    return mcHostState();
}

// Only the low 32 bits of the register count; callers cast to int32_t where a sign matters.
uint32_t arg(const R5900Context* ctx, int reg) {
    return static_cast<uint32_t>(ctx->gpr[reg].u64[0]);
}

// The value is sign-extended to 64 bits, so -1 is negative at either width, and the upper half of
// the register is cleared.
void setV0(R5900Context* ctx, int32_t value) {
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

// Ends a command under the lock.
void record(int32_t command, int32_t result) {
    // Only one result is kept: a second command before the next sync replaces the first.
    S().lastCommand = command;
    S().lastResult = result;
    S().pending = true;
}

bool validPort(uint32_t port, uint32_t slot) {
    // The port is unsigned, so a negative guest value becomes a large number and fails here before
    // it can index the ports array.
    return port < 2 && slot == 0;
}

std::string readName(uint8_t* rdram, PS2Runtime* runtime, uint32_t address) {
    return readGuestString(rdram, runtime, address, 1024);
}

// A guest record that lies wholly in one block, else null.
uint8_t* mapRecord(uint8_t* rdram, uint32_t address, uint32_t size) {
    // A record that starts in mapped memory but runs over its block's end also counts as unmapped:
    // 4 bytes wanted with 2 left gives null.
    uint8_t* host = ps2AddrToHostPtr(rdram, address);
    if (!host || guestBytesToRegionEnd(rdram, address) < size)
        return nullptr;
    return host;
}

// Guest outputs are optional. Address 0 or a place where the word does not fit is skipped without
// changing the command's result.
void storeWord(uint8_t* rdram, uint32_t address, int32_t value) {
    if (address == 0)
        return;
    if (uint8_t* host = mapRecord(rdram, address, 4))
        std::memcpy(host, &value, 4);
}

// One call's trace line, on standard output and in the console history.
void status(const std::string& text) {
    if (!sdkCallTraces())
        return;
    log::put(log::blocks::mcCall, text + '\n');
    log::flush(log::Stream::out);
    appendConsoleHistory(std::string(log::blocks::mcCall.tag) + text + '\n');
}

bool isDirectoryNoLinks(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the link itself, so a link to a folder is not a folder here.
    const fs::file_status st = fs::symlink_status(path, error);
    return !error && fs::is_directory(st);
}

// True for a dangling link as well, since the link itself occupies the name.
bool somethingAt(const fs::path& path) {
    std::error_code error;
    const fs::file_status st = fs::symlink_status(path, error);
    return !error && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// A card name below its port's folder. Every look at it goes by the names
// below the folder and follows no link on the way: a name through a link is
// refused as one outside the card and answers as a missing entry.
struct CardName {
    fs::path root;
    // Empty for the card's root, "/".
    fs::path relative;
    fs::path host; // empty when a component holds ":"
};

CardName cardName(int port, const std::string& normal) {
    return {mcPortFolder(port), mcRelativePath(normal), mcHostPath(port, normal)};
}

// A name that cannot be queried counts as missing, and "other" takes in plain files along with
// anything else that is neither folder nor link.
enum class CardEntry { missing, folder, link, other };

CardEntry queryCard(const CardName& name, const fs::path& relative, RootedEntry* facts = nullptr) {
    if (name.host.empty())
        return CardEntry::missing;
    RootedEntry entry;
    // Any error from the lookup counts as missing; facts is filled only when the entry was found.
    if (queryBelowRoot(name.root, relative, entry))
        return CardEntry::missing;
    if (facts)
        *facts = entry;
    return entry.isFolder ? CardEntry::folder : entry.isLink ? CardEntry::link : CardEntry::other;
}

CardEntry queryCard(const CardName& name, RootedEntry* facts = nullptr) {
    return queryCard(name, name.relative, facts);
}

// For a name directly on the card the parent path is empty, which queries the port's folder
// itself.
bool parentIsFolder(const CardName& name) {
    return queryCard(name, name.relative.parent_path()) == CardEntry::folder;
}

fs::path canonicalOrNormal(const fs::path& path) {
    std::error_code error;
    // weakly_canonical resolves links in the part that exists and accepts a tail that does not, so
    // a folder not yet created can be compared too. If it fails, the path is tidied by its text
    // alone.
    fs::path result = fs::weakly_canonical(path, error);
    if (error)
        result = fs::absolute(path, error).lexically_normal();
    return result;
}

// Whether `inner` is `outer` or lies inside it.
bool within(const fs::path& outer, const fs::path& inner) {
    if (outer.empty() || inner.empty())
        return false;
    const fs::path a = canonicalOrNormal(outer);
    const fs::path b = canonicalOrNormal(inner);
    // Comparing whole components keeps "/cards/mc10" from counting as inside "/cards/mc1", which a
    // comparison of characters would allow.
    auto ai = a.begin();
    auto bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (ai->empty())
            continue; // a trailing separator
        if (bi == b.end() || *ai != *bi)
            return false;
    }
    return true;
}

// sceMcFormat and sceMcUnformat: empty the port's folder in place. The
// program's folder and the boot program's folder are never emptied, nor is
// the other port's folder when it lies inside this one.
int32_t emptyPortFolder(int port) {
    const fs::path folder = mcPortFolder(port);
    const fs::path keep = mcPortFolder(1 - port);
    // Tested before anything is deleted. If the port's folder is, or contains, the folder of the
    // program or of the boot program, the command fails with -4 and touches nothing.
    if (within(folder, exeFolder()) || within(folder, getRuntimePaths().elfDirectory))
        return -4;
    std::error_code error;
    if (isDirectoryNoLinks(folder)) {
        const fs::path keepCanonical = canonicalOrNormal(keep);
        // The names are collected first and removed afterwards, so that the deletions do not
        // change the directory while it is being walked.
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            entries.push_back(it->path());
        for (const fs::path& entry : entries) {
            // A link is removed as a link, whatever it leads to: only the
            // card's own folders are walked.
            std::error_code kindError;
            const bool realFolder = fs::is_directory(fs::symlink_status(entry, kindError));
            if (realFolder && within(entry, keep)) {
                if (canonicalOrNormal(entry) == keepCanonical)
                    continue; // the other card itself
                // A folder on the way to the other card: empty it around it.
                std::vector<fs::path> inner;
                std::error_code innerError;
                for (fs::recursive_directory_iterator it(entry, innerError), end;
                     !innerError && it != end; it.increment(innerError)) {
                    // Skips the other card, what lies in it and the folders leading to it. With
                    // the other card at a/b/mc1, both a and a/b stay while a/x and a/b/y are
                    // collected.
                    if (within(it->path(), keep) || within(keep, it->path()))
                        continue;
                    inner.push_back(it->path());
                    std::error_code statusError;
                    // This folder goes as a whole, so there is no need to walk into it.
                    if (fs::is_directory(it->symlink_status(statusError)))
                        it.disable_recursion_pending();
                }
                for (const fs::path& p : inner)
                    fs::remove_all(p, innerError);
                continue;
            }
            fs::remove_all(entry, error); // a link goes as a link
        }
    } else if (somethingAt(folder)) {
        // A file or link sits where the port's folder belongs; only that entry is removed, to make
        // room for a real folder.
        fs::remove(folder, error);
    }
    error.clear();
    fs::create_directories(folder, error);
    // The answer rests on a real folder being there at the end, whether it was kept or newly made.
    return isDirectoryNoLinks(folder) ? 0 : -4;
}

// The port's descriptors are dropped before its files go, and their staged data is given up. The
// current directory returns to "/" because the folder it named is gone. Port state changes only if
// emptying worked, and v0 is 0 either way since the result travels through sceMcSync.
void formatPort(uint8_t*, R5900Context* ctx, bool formatted, int32_t command) {
    const uint32_t port = arg(ctx, PS2_A0);
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = -4;
    if (validPort(port, arg(ctx, PS2_A1))) {
        closeMcPortDescriptors(static_cast<int>(port));
        result = emptyPortFolder(static_cast<int>(port));
        if (result == 0) {
            S().ports[port].cwd.assign(1, '/');
            S().ports[port].formatted = formatted;
        }
    }
    record(command, result);
    setV0(ctx, 0);
}

// -4 / -2 / 0 for the port checks of a command on a formatted card.
int32_t checkFormatted(uint32_t port, uint32_t slot) {
    // This test comes first because the port indexes the array in the next one. The format flag is
    // shared state, so the caller holds the lock.
    if (!validPort(port, slot))
        return -4;
    if (!S().ports[port].formatted)
        return -2;
    return 0;
}

std::string lowerBytes(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

namespace ps2_stubs {

// Records nothing, so a result still waiting for sceMcSync is left as it was.
void sceMcChangeThreadPriority(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
}

void sceMcGetSlotMax(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // One slot per port, in line with validPort accepting only slot 0.
    setV0(ctx, 1);
}

// Clears the pending mark instead of recording a command, so a sync straight after it answers -1.
// Both ports return to "/" and formatted, even after an unformat. Descriptors close before
// leftover staging files are looked for, and the folders are made before they are searched.
void sceMcInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    {
        std::lock_guard<std::mutex> lock(S().lock);
        closeAllMcDescriptors();
        S().nextDescriptor = 1;
        S().lastCommand = 0;
        S().lastResult = 0;
        S().pending = false;
        for (McPortState& p : S().ports)
            p = McPortState{};
        mcEnsurePortFolder(0);
        mcEnsurePortFolder(1);
        removeStaleMcStagingFiles(0);
        removeStaleMcStagingFiles(1);
    }
    setV0(ctx, 0);
}

// Unlike sceMcInit this keeps each port's format flag, so an unformatted card stays so.
void sceMcEnd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    {
        std::lock_guard<std::mutex> lock(S().lock);
        closeAllMcDescriptors();
        S().nextDescriptor = 1;
        S().lastCommand = 0;
        S().lastResult = 0;
        S().pending = false;
        for (McPortState& p : S().ports)
            p.cwd.assign(1, '/');
    }
    setV0(ctx, 0);
}

// Commands have finished by the time they return, so there is nothing to wait for and the mode in
// a0 is not read. The first sync after a command answers 1 with its number and result; another
// without a new command answers -1 and leaves the guest's words alone.
void sceMcSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    bool pending;
    int32_t command;
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(S().lock);
        pending = S().pending;
        // Cleared in the same locked step that copies the pair, so one command is reported only
        // once.
        S().pending = false;
        command = S().lastCommand;
        result = S().lastResult;
    }
    if (!pending) {
        setV0(ctx, -1);
        return;
    }
    status("Sync cmd=" + std::to_string(command) + " result=" + std::to_string(result));
    storeWord(rdram, arg(ctx, PS2_A1), command);
    storeWord(rdram, arg(ctx, PS2_A2), result);
    setV0(ctx, 1);
}

void sceMcGetInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = arg(ctx, PS2_A0);
    int32_t type = 0, free = 0, format = 0, result = -4;
    {
        // An invalid port gives type 0 and -4. A valid one gives type 2, with 8192 free, format 1
        // and result 0 when formatted, or 0 free, format 0 and -2 when not.
        std::lock_guard<std::mutex> lock(S().lock);
        if (validPort(port, arg(ctx, PS2_A1))) {
            type = 2;
            if (S().ports[port].formatted) {
                free = 8192;
                format = 1;
                result = 0;
            } else {
                result = -2;
            }
        }
        record(1, result);
    }
    // The three outputs are written on failure too, with the values chosen above.
    storeWord(rdram, arg(ctx, PS2_A2), type);
    storeWord(rdram, arg(ctx, PS2_A3), free);
    storeWord(rdram, arg(ctx, PS2_T0), format);
    status("GetInfo port=" + std::to_string(static_cast<int32_t>(port)) +
           " type=" + std::to_string(type) + " free=" + std::to_string(free) +
           " format=" + std::to_string(format) + " result=" + std::to_string(result));
    setV0(ctx, 0);
}

// Bit 0x2 of the mode means writing and bit 0x200 allows a new file. The result is a descriptor of
// 1 or more or a negative code, and it reaches the guest through sceMcSync, not v0.
void sceMcOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t port = arg(ctx, PS2_A0);
    const uint32_t mode = arg(ctx, PS2_A3);
    const std::string name = readName(rdram, runtime, arg(ctx, PS2_A2));
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = checkFormatted(port, arg(ctx, PS2_A1));
    if (result == 0) {
        const std::string normal = mcNormalizeGuestPath(static_cast<int>(port), name);
        const CardName card = cardName(static_cast<int>(port), normal);
        const fs::path& host = card.host;
        const CardEntry entry = queryCard(card);
        const bool existed = entry != CardEntry::missing;
        std::error_code error;
        // Such a name also queries as missing; testing it first refuses it even when the mode
        // allows creating.
        if (host.empty()) {
            result = -4;
        } else if (normal == "/") {
            result = -5;
        } else if (entry == CardEntry::folder) {
            result = -5;
        } else if (entry == CardEntry::link) {
            result = -4; // it could lead anywhere
        } else if (!existed && !(mode & 0x200)) {
            result = -4;
        } else if (!parentIsFolder(card)) {
            result = -4;
        } else {
            // Every write goes to a staging file that replaces the card file
            // whole at the commit; a new file appears only then.
            fs::path staging;
            bool stagingFailed = false;
            int why = 0;
            if (mode & 0x2) {
                // An existing file's contents are copied in first, so a guest that rewrites only
                // part of the file keeps the rest after the commit.
                staging = prepareMcStagingFile(host, existed);
                stagingFailed = staging.empty();
                // errno is read right after the failed call, before another library call can
                // change it.
                why = stagingFailed ? errno : 0;
            }
            std::FILE* file = nullptr;
            if (!stagingFailed && !staging.empty()) {
                file = openMcHostFile(staging, mode);
                why = file ? 0 : errno;
            } else if (!stagingFailed) {
                // Without the write bit the card file is opened in place, by its name below the
                // port's folder.
                file = openStreamBelowRoot(card.root, card.relative, mcHostOpenMode(mode, existed),
                                           error);
                why = file ? 0 : error.value();
            }
            // Only an open that wanted to write or create counts as a failed save. Mode 0x1 &
            // 0x202 is 0, so a failed plain read is not reported.
            if (!file && (mode & 0x202) != 0)
                reportMcSaveFailure(static_cast<int>(port), why);
            char flags[16];
            std::snprintf(flags, sizeof flags, "%x", mode);
            if (sdkCallTraces()) {
                log::put(log::blocks::mcOpen,
                         normal + " flags=0x" + flags + " existed=" + (existed ? "1" : "0") + '\n');
                log::flush(log::Stream::out);
            }
            if (!file) {
                // No descriptor will own this staging file, so nothing later would commit or
                // remove it.
                if (!staging.empty())
                    fs::remove(staging, error);
                result = existed ? -5 : -4;
            } else {
                result = registerMcDescriptor(file, static_cast<int32_t>(port), host);
                // Registration gives -7 when no number is free. The stream then has no owner and
                // is closed here along with its staging file.
                if (result < 0) {
                    std::fclose(file);
                    if (!staging.empty())
                        fs::remove(staging, error);
                } else {
                    // A non-empty path here is what makes close and flush commit; left empty, they
                    // treat the descriptor as one that reads in place.
                    S().descriptors[result].stagingPath = staging;
                }
            }
        }
    }
    record(2, result);
    setV0(ctx, 0);
}

// The descriptor is gone afterwards whatever the outcome, so a second close of the same number
// answers -4.
void sceMcClose(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t descriptor = static_cast<int32_t>(arg(ctx, PS2_A0));
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = -4;
    auto it = S().descriptors.find(descriptor);
    if (it != S().descriptors.end()) {
        // The entry is moved out first because erasing destroys the one in the map.
        McOpenFile entry = std::move(it->second);
        S().descriptors.erase(it);
        if (entry.file) {
            if (entry.stagingPath.empty()) {
                result = std::fclose(entry.file) == 0 ? 0 : -4;
            } else {
                // The order protects the card file: data reaches the disk, the stream closes, and
                // only then does the rename replace the old file. If a step fails, the rename is
                // not tried and the old contents stay.
                const bool forced = forceMcStreamToDisk(entry.file);
                // The first failure's errno is kept, since fclose may overwrite it.
                int why = forced ? 0 : errno;
                const bool closed = std::fclose(entry.file) == 0;
                if (!closed && why == 0)
                    why = errno;
                if (forced && closed && commitMcStagedFile(entry.stagingPath, entry.hostPath))
                    result = 0;
                else
                    reportMcSaveFailure(entry.port, why != 0 ? why : errno);
            }
        }
    }
    record(3, result);
    setV0(ctx, 0);
}

// Commits what has been written so far while leaving the descriptor usable. The staging file
// cannot be renamed itself because later writes still go to it, so a copy is renamed over the card
// file instead. An unknown descriptor gives -4, any failed step -5.
void sceMcFlush(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t descriptor = static_cast<int32_t>(arg(ctx, PS2_A0));
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = -4;
    auto it = S().descriptors.find(descriptor);
    if (it != S().descriptors.end() && it->second.file) {
        McOpenFile& entry = it->second;
        result = -5;
        // A descriptor that reads in place has nothing to commit.
        if (entry.stagingPath.empty()) {
            if (std::fflush(entry.file) == 0)
                result = 0;
        } else if (!forceMcStreamToDisk(entry.file)) {
            reportMcSaveFailure(entry.port, errno);
        } else {
            fs::path copy = entry.stagingPath;
            // Adding a letter at the end leaves the start of the extension alone, which is the
            // part isMcStagingName looks at.
            copy += "f";
            std::error_code error;
            // Whatever has the copy's name goes first, so that the copy is
            // never written through a link.
            fs::remove(copy, error);
            int why = 0;
            if (fs::copy_file(entry.stagingPath, copy, fs::copy_options::overwrite_existing,
                              error)) {
                // "r+b" opens the copy for forcing to disk without cutting it to nothing, as "wb"
                // would.
                if (std::FILE* f = std::fopen(copy.c_str(), "r+b")) {
                    const bool forced = forceMcStreamToDisk(f);
                    why = forced ? 0 : errno;
                    const bool closed = std::fclose(f) == 0;
                    if (!closed && why == 0)
                        why = errno;
                    // As in close, the copy is on disk and closed before it replaces the card
                    // file; errno from the commit is used only if no earlier step gave a reason.
                    if (forced && closed && commitMcStagedFile(copy, entry.hostPath))
                        result = 0;
                    else if (why == 0)
                        why = errno;
                } else {
                    why = errno;
                }
            } else {
                why = error.value();
            }
            if (result != 0)
                reportMcSaveFailure(entry.port, why);
        }
    }
    record(10, result);
    setV0(ctx, 0);
}

void sceMcSeek(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t descriptor = static_cast<int32_t>(arg(ctx, PS2_A0));
    const int32_t offset = static_cast<int32_t>(arg(ctx, PS2_A1));
    const uint32_t origin = arg(ctx, PS2_A2);
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = -4;
    auto it = S().descriptors.find(descriptor);
    if (it != S().descriptors.end() && it->second.file) {
        // Origins other than 1 and 2, not just 0, count from the start of the file.
        const int whence = origin == 1 ? SEEK_CUR : (origin == 2 ? SEEK_END : SEEK_SET);
        if (std::fseek(it->second.file, offset, whence) != 0) {
            result = -5;
        } else {
            const long position = std::ftell(it->second.file);
            // The result doubles as the new position, so one that does not fit a positive int32_t
            // answers -5 instead of appearing as some other negative code.
            result = (position < 0 || position > INT32_MAX) ? -5 : static_cast<int32_t>(position);
        }
    }
    record(4, result);
    setV0(ctx, 0);
}

namespace {

// Shared by read and write; the result is the number of bytes moved. A size of zero or less
// answers 0 without looking at the descriptor or buffer. Otherwise an unknown descriptor gives -4
// before an unmapped buffer gives -5.
void transfer(uint8_t* rdram, R5900Context* ctx, bool write) {
    const int32_t descriptor = static_cast<int32_t>(arg(ctx, PS2_A0));
    const uint32_t address = arg(ctx, PS2_A1);
    const int32_t size = static_cast<int32_t>(arg(ctx, PS2_A2));
    uint8_t* buffer = nullptr;
    uint32_t room = 0;
    if (size > 0 && rdram) {
        buffer = ps2AddrToHostPtr(rdram, address);
        room = guestBytesToRegionEnd(rdram, address);
    }
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = 0;
    if (size > 0) {
        auto it = S().descriptors.find(descriptor);
        if (it == S().descriptors.end() || !it->second.file) {
            result = -4;
        } else if (!buffer) {
            result = -5;
        } else {
            std::FILE* file = it->second.file;
            // Never past the end of the buffer's block.
            const size_t count = std::min<size_t>(static_cast<size_t>(size), room);
            // With 4096 bytes asked for and 100 left in the block, 100 are moved. A read that
            // meets the end of the file also just returns a smaller count.
            const size_t moved =
                write ? std::fwrite(buffer, 1, count, file) : std::fread(buffer, 1, count, file);
            if (std::ferror(file)) {
                if (write)
                    reportMcSaveFailure(it->second.port, errno);
                // The error mark stays on a stream until cleared and would make the next transfer
                // fail as well.
                std::clearerr(file);
                result = -5;
            } else {
                result = static_cast<int32_t>(moved);
                if (write && std::fflush(file) != 0)
                    reportMcSaveFailure(it->second.port, errno);
            }
        }
    }
    record(write ? 6 : 5, result);
    setV0(ctx, 0);
}

} // namespace

void sceMcRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    transfer(rdram, ctx, false);
}

void sceMcWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    transfer(rdram, ctx, true);
}

void sceMcChdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t port = arg(ctx, PS2_A0);
    // Address 0 and an empty string both ask for the current directory without changing it.
    const std::string target =
        arg(ctx, PS2_A2) != 0 ? readName(rdram, runtime, arg(ctx, PS2_A2)) : std::string();
    std::string reported = "/";
    int32_t result = -4;
    {
        std::lock_guard<std::mutex> lock(S().lock);
        if (validPort(port, arg(ctx, PS2_A1))) {
            McPortState& p = S().ports[port];
            // Set before the checks, so a failed change still tells the guest where it is; an
            // invalid port reports "/".
            reported = p.cwd;
            if (!p.formatted) {
                result = -2;
            } else {
                // Recreates the folder if it has vanished from the host, so that "/" can still be
                // entered.
                mcEnsurePortFolder(static_cast<int>(port));
                const std::string normal =
                    target.empty() ? p.cwd : mcNormalizeGuestPath(static_cast<int>(port), target);
                // The current directory changes only to an existing real folder; files, links and
                // missing names leave it alone and answer -4.
                if (queryCard(cardName(static_cast<int>(port), normal)) == CardEntry::folder) {
                    p.cwd = normal;
                    reported = normal;
                    result = 0;
                }
            }
        }
        record(12, result);
    }
    status("Chdir port=" + std::to_string(static_cast<int32_t>(port)) + " '" + target +
           "' -> result=" + std::to_string(result) + " cwd='" + reported + "'");
    const uint32_t out = arg(ctx, PS2_A3);
    if (out != 0) {
        // The terminator counts towards the size, and a path that does not fit whole is not
        // written at all.
        if (uint8_t* host = mapRecord(rdram, out, static_cast<uint32_t>(reported.size() + 1)))
            std::memcpy(host, reported.c_str(), reported.size() + 1);
    }
    setV0(ctx, 0);
}

void sceMcGetDir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t port = arg(ctx, PS2_A0);
    const std::string name = readName(rdram, runtime, arg(ctx, PS2_A2));
    const int32_t maxEntries = static_cast<int32_t>(arg(ctx, PS2_T0));
    const uint32_t table = arg(ctx, PS2_T1);
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(S().lock);
        result = checkFormatted(port, arg(ctx, PS2_A1));
        if (result == 0) {
            const int p = static_cast<int>(port);
            mcEnsurePortFolder(p);
            // An empty name lists the current directory.
            const std::string normal = mcNormalizeGuestPath(p, name.empty() ? "." : name);
            const bool wildcard = normal.find_first_of("*?") != std::string::npos;
            // Dropping the leading "/" leaves a path relative to the card; "/" itself becomes
            // empty.
            const std::string rel = normal.substr(1);
            std::string directory;
            std::string pattern;
            auto splitLast = [&] {
                const size_t slash = rel.rfind('/');
                directory = slash == std::string::npos ? "" : rel.substr(0, slash);
                pattern = slash == std::string::npos ? rel : rel.substr(slash + 1);
            };
            if (wildcard) {
                splitLast();
            } else if (queryCard(cardName(p, normal)) == CardEntry::folder) {
                // A plain name that is a folder lists its contents. Any other plain name is looked
                // for in its parent, so a file yields its own record and a missing name yields
                // none, with result 0.
                directory = rel;
                pattern = "*";
            } else {
                splitLast();
            }
            if (pattern.empty())
                pattern = "*";
            const CardName listed = cardName(p, "/" + directory);
            if (queryCard(listed) != CardEntry::folder) {
                result = -4;
            } else {
                std::vector<McDirEntry> records;
                const std::time_t now = std::time(nullptr);
                auto add = [&records](const McDateTime& time, uint32_t size, uint16_t attributes,
                                      const std::string& entryName) {
                    // Starts zeroed, and at most 31 of the 32 name bytes are filled, so a long
                    // name is cut but still terminated.
                    McDirEntry entry{};
                    std::memcpy(entry.created, time.data(), 8);
                    std::memcpy(entry.modified, time.data(), 8);
                    entry.size = size;
                    entry.attributes = attributes;
                    std::memcpy(entry.name, entryName.data(),
                                std::min<size_t>(31, entryName.size()));
                    records.push_back(entry);
                };
                // The dot entries pass through the pattern as well: "*" lists both, "B*" neither.
                // They come first and count towards the guest's limit.
                for (const char* dot : {".", ".."})
                    if (matchMcWildcard(pattern, dot))
                        add(toMcDateTime(now), 0, 0x80A3, dot);
                std::vector<RootedEntry> found;
                const std::error_code listError =
                    listFolderBelowRoot(listed.root, listed.relative, found);
                std::vector<RootedEntry> entries;
                for (RootedEntry& entry : found) {
                    // A link is no card entry: nothing may be reached through it.
                    if (!isMcStagingName(entry.name) && !entry.isLink)
                        entries.push_back(std::move(entry));
                }
                // A folder that cannot be read lists nothing; one that
                // fails part way is an error.
                if (listError && !found.empty()) {
                    result = -5;
                } else {
                    // Sorting lower-cased names with their index gives an order that ignores case;
                    // names differing only in case keep the order in which they were listed.
                    std::vector<std::pair<std::string, size_t>> keys;
                    for (size_t i = 0; i < entries.size(); ++i)
                        keys.emplace_back(lowerBytes(entries[i].name), i);
                    std::sort(keys.begin(), keys.end());
                    for (const auto& [key, index] : keys) {
                        const RootedEntry& entry = entries[index];
                        // Matching uses the name as stored, so it respects case even though the
                        // sorting does not.
                        if (!matchMcWildcard(pattern, entry.name))
                            continue;
                        // Folders report 0, and an entry that is neither folder nor plain file
                        // reports 0xFFFFFFFF.
                        uint32_t size = 0;
                        if (!entry.isFolder)
                            size = entry.isPlainFile ? static_cast<uint32_t>(entry.facts.size)
                                                     : 0xFFFFFFFFu;
                        add(toMcDateTime(static_cast<std::time_t>(entry.facts.modified)), size,
                            entry.isFolder ? 0x80A3 : 0x8093, entry.name);
                    }
                    // A negative limit counts as 0. With 103 records and a limit of 20, the first
                    // 20 are given.
                    const int32_t n = std::min<int32_t>(std::max(maxEntries, 0),
                                                        static_cast<int32_t>(records.size()));
                    result = n;
                    // Without a table the count is still answered, so a guest can ask how many
                    // entries there are within its limit.
                    if (n > 0 && table != 0) {
                        // All n records of 64 bytes must fit in one memory block; if not, none is
                        // copied and the result becomes -5.
                        uint8_t* host = mapRecord(rdram, table, static_cast<uint32_t>(n) * 64);
                        if (!host)
                            result = -5;
                        else
                            std::memcpy(host, records.data(), static_cast<size_t>(n) * 64);
                    }
                }
            }
        }
        record(13, result);
    }
    status("GetDir port=" + std::to_string(static_cast<int32_t>(port)) + " '" + name +
           "' maxent=" + std::to_string(maxEntries) + " -> result=" + std::to_string(result));
    setV0(ctx, 0);
}

void sceMcMkdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t port = arg(ctx, PS2_A0);
    const std::string name = readName(rdram, runtime, arg(ctx, PS2_A2));
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = checkFormatted(port, arg(ctx, PS2_A1));
    if (result == 0) {
        const int p = static_cast<int>(port);
        mcEnsurePortFolder(p);
        const CardName card = cardName(p, mcNormalizeGuestPath(p, name));
        const CardEntry entry = queryCard(card);
        if (card.host.empty()) {
            result = -4;
        } else if (entry != CardEntry::missing) {
            // Making a folder that already exists succeeds, but a file or link under that name
            // gives -5.
            result = entry == CardEntry::folder ? 0 : -5;
        } else if (const std::error_code made = makeFolderBelowRoot(card.root, card.relative, 0777);
                   !made) {
            result = 0;
        } else {
            // A missing parent gives -4 and any other cause -5; the host's own reason goes to the
            // failure report.
            result = parentIsFolder(card) ? -5 : -4;
            reportMcSaveFailure(p, made.value());
        }
    }
    record(11, result);
    setV0(ctx, 0);
}

void sceMcDelete(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t port = arg(ctx, PS2_A0);
    const std::string name = readName(rdram, runtime, arg(ctx, PS2_A2));
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = checkFormatted(port, arg(ctx, PS2_A1));
    if (result == 0) {
        const int p = static_cast<int>(port);
        const std::string normal = mcNormalizeGuestPath(p, name);
        const CardName card = cardName(p, normal);
        // The root is treated as missing, so the card's folder itself cannot be deleted.
        const CardEntry entry = normal == "/" ? CardEntry::missing : queryCard(card);
        if (entry == CardEntry::missing) {
            result = -4;
        } else if (entry == CardEntry::folder) {
            std::vector<RootedEntry> inside;
            // sceMcGetDir hides staging names, so a folder that looks empty to the guest could
            // still hold some. They are removed first, and the second listing decides whether the
            // folder is empty.
            listFolderBelowRoot(card.root, card.relative, inside);
            for (const RootedEntry& e : inside)
                if (isMcStagingName(e.name))
                    removeBelowRoot(card.root, card.relative / e.name);
            const std::error_code listError = listFolderBelowRoot(card.root, card.relative, inside);
            if (listError || !inside.empty()) {
                // Also the answer when the folder cannot be listed, so one whose contents are
                // unknown is kept.
                result = -6;
            } else {
                // Written before the removal is tried, and whether or not SDK call traces are on.
                log::put(log::blocks::mcDelete, normal + '\n');
                log::flush(log::Stream::out);
                result = removeBelowRoot(card.root, card.relative) ? -5 : 0;
            }
        } else {
            log::put(log::blocks::mcDelete, normal + '\n');
            log::flush(log::Stream::out);
            // A link arrives in this branch too, and goes by its own name below the card's folder.
            result = removeBelowRoot(card.root, card.relative) ? -5 : 0;
        }
    }
    record(15, result);
    setV0(ctx, 0);
}

void sceMcRename(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t port = arg(ctx, PS2_A0);
    const std::string oldName = readName(rdram, runtime, arg(ctx, PS2_A2));
    const std::string newName = readName(rdram, runtime, arg(ctx, PS2_A3));
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = checkFormatted(port, arg(ctx, PS2_A1));
    if (result == 0) {
        const int p = static_cast<int>(port);
        // Both names are resolved against the port's current directory, so the new name is a full
        // path, not just a new last component, and may move the entry to another folder.
        const CardName from = cardName(p, mcNormalizeGuestPath(p, oldName));
        const CardName to = cardName(p, mcNormalizeGuestPath(p, newName));
        // The new name's parent must already exist as a folder; renaming does not create one.
        if (to.host.empty() || queryCard(from) == CardEntry::missing || !parentIsFolder(to)) {
            result = -4;
        } else {
            result = renameBelowRoot(from.root, from.relative, to.relative) ? -5 : 0;
        }
    }
    record(19, result);
    setV0(ctx, 0);
}

// Only checks that the entry exists. The information the guest passes is not read and nothing on
// the host changes.
void sceMcSetFileInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t port = arg(ctx, PS2_A0);
    const std::string name = readName(rdram, runtime, arg(ctx, PS2_A2));
    std::lock_guard<std::mutex> lock(S().lock);
    int32_t result = checkFormatted(port, arg(ctx, PS2_A1));
    if (result == 0) {
        const int p = static_cast<int>(port);
        result =
            queryCard(cardName(p, mcNormalizeGuestPath(p, name))) != CardEntry::missing ? 0 : -4;
    }
    record(14, result);
    setV0(ctx, 0);
}

void sceMcFormat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    formatPort(rdram, ctx, true, 16);
}

// Empties the card just as sceMcFormat does, but leaves it marked unformatted, so commands that
// check the format answer -2 until a format or sceMcInit.
void sceMcUnformat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    formatPort(rdram, ctx, false, 17);
}

void sceMcGetEntSpace(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    {
        std::lock_guard<std::mutex> lock(S().lock);
        // A fixed answer for any port, slot or path; no argument is read.
        record(18, 1024);
    }
    setV0(ctx, 0);
}

} // namespace ps2_stubs

namespace veskar2 {

int32_t runMcServiceCall(uint8_t* rdram, PS2Runtime* runtime, uint32_t serviceNumber,
                         R5900Context& ctx) {
    using Handler = void (*)(uint8_t*, R5900Context*, PS2Runtime*);
    // The position in this table is the service number, so reordering it would send services to
    // the wrong handler: number 2 must stay sceMcOpen.
    static constexpr Handler handlers[15] = {
        ps2_stubs::sceMcInit,   ps2_stubs::sceMcGetInfo,     ps2_stubs::sceMcOpen,
        ps2_stubs::sceMcClose,  ps2_stubs::sceMcSeek,        ps2_stubs::sceMcRead,
        ps2_stubs::sceMcWrite,  ps2_stubs::sceMcFlush,       ps2_stubs::sceMcChdir,
        ps2_stubs::sceMcGetDir, ps2_stubs::sceMcSetFileInfo, ps2_stubs::sceMcDelete,
        ps2_stubs::sceMcFormat, ps2_stubs::sceMcUnformat,    ps2_stubs::sceMcMkdir,
    };
    // Tested before the number is used as an index.
    if (serviceNumber >= 15)
        return -1;
    if (!rdram && runtime)
        rdram = runtime->memory().rdram();
    handlers[serviceNumber](rdram, &ctx, runtime);
    // The handlers leave v0 at 0, so the answer comes from the recorded result: an open returns
    // its descriptor here. The handler has let go of the lock by now, which matters because the
    // snapshot takes it again. The pending mark is left as the handler set it.
    return snapshotMcState().lastResult;
}

namespace {

// The IOP's card service (slot 20 of its host) reaches these handlers once
// the card layer is part of the program.
[[maybe_unused]] const bool serviceCallInstalled = [] {
    // Runs while the program's static objects are initialised; the bool exists only to give the
    // call a place to run.
    setMemoryCardCallFunction(runMcServiceCall);
    return true;
}();

} // namespace

} // namespace veskar2
