// The SIF ELF and module loading calls.

#include "runtime/syscalls/sif_loading.h"

#include "abi/guest_context.h"
#include "abi/host_handlers.h"
#include "platform/log.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/iop/iop_device_path.h"
#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/guest_records.h"
#include "runtime/syscalls/syscall_host.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace veskar2 {
namespace {

namespace fs = std::filesystem;
using plexo::iop::IopDeviceKind;

// The ELF structures are read as raw bytes and decoded at fixed offsets, so these sizes set how
// much each read must deliver before a field is looked at.
constexpr uint32_t elfHeaderBytes = 52;
constexpr uint32_t programHeaderBytes = 32;
constexpr uint32_t sectionHeaderBytes = 40;
constexpr uint32_t regInfoBytes = 24;
constexpr uint32_t programTypeLoad = 1;
constexpr uint32_t programTypeRegInfo = 0x70000000u;
constexpr uint32_t sectionTypeRegInfo = 0x70000006u;
// The same number as programTypeRegInfo but unrelated to it: this one is a guest address, the
// other a program header type. Change them separately.
constexpr uint32_t scratchpadWindow = 0x70000000u;
constexpr uint32_t guestPathMax = 252;
// Upper bound on a length the guest supplies, tested before a buffer of that length is allocated.
constexpr uint32_t moduleArgumentMax = 0x10000;

// unique_ptr calls its deleter only for a non-null pointer, so fclose never receives null here,
// and each early return of a loader still closes the file.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Assembles the value byte by byte, so neither host byte order nor alignment matters: the bytes 34
// 12 give 0x1234.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Succeeds only when the full length was read. Seeking past the end of a file can succeed, and it
// is the short fread that then reports the failure. The first test keeps the offset within the
// signed range fseeko takes.
bool readAt(std::FILE* f, uint64_t offset, void* out, size_t length) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
           std::fread(out, 1, length, f) == length;
}

// Changes A to Z only and ignores the host locale, so registry keys come out the same on each
// machine; bytes above 0x7F pass through as they are.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Log limits, per process; the calls run on the game thread.
unsigned sectionFilterLines = 0;
unsigned loadFailureLines = 0;
unsigned loadSuccessLines = 0;

fs::path currentFolder() {
    std::error_code error;
    // The error_code overload reports a missing or unreadable working directory without throwing;
    // "." then stands in for it.
    const fs::path here = fs::current_path(error);
    return error ? fs::path(".") : normalizePath(here);
}

// A path ending in a separator iterates with an empty last component, which would upset the
// comparison in liesInside. "/games/" becomes "/games", while a bare "/" has no relative part and
// is kept.
fs::path withoutTrailingSeparator(fs::path path) {
    path = path.lexically_normal();
    if (path.has_relative_path() && path.filename().empty())
        path = path.parent_path();
    return path;
}

// Whether the lexically normal path lies in root (or is root itself).
bool liesInside(const fs::path& path, const fs::path& root) {
    // Compares whole components, not characters, so "/games/ab" does not count as lying in
    // "/games/a" although the text begins the same way.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;
        if (p == path.end() || *p != *r)
            return false;
    }
    // The root has matched by now. A ".." left among the remaining components would climb back out
    // of it, so it fails the test.
    for (; p != path.end(); ++p)
        if (*p == "..")
            return false;
    return true;
}

// Returns an empty string when the guest path leaves the root. With root "/games/a", the rest
// "../b" normalizes to "/games/b" and is refused, while "data/../x" becomes "/games/a/x" and is
// accepted.
std::string joinGuestRelativePath(const fs::path& rootIn, const std::string& rest) {
    const fs::path root = withoutTrailingSeparator(rootIn);
    // This also strips leading slashes. Without that the rest could be an absolute path, and
    // operator/= would then replace the root instead of extending it.
    const std::string relative = normalizeGuestPath(rest);
    fs::path joined = root;
    if (!relative.empty())
        joined /= relative;
    joined = withoutTrailingSeparator(joined);
    if (!liesInside(joined, root))
        return {};
    return joined.string();
}

// Copies a guest range that may cross several host blocks by mapping again after each piece: for
// 100 bytes with 60 available in the first block it copies 60, then 40. On failure out already has
// its full size and may be partly filled.
bool readGuestByteVector(const GuestMemory& memory, uint32_t address, uint32_t length,
                         std::vector<uint8_t>& out) {
    out.resize(length);
    uint32_t done = 0;
    while (done < length) {
        const GuestSpan span = mapGuestAddress(memory, address + done);
        if (!span)
            return false;
        const uint32_t piece = std::min(span.available, length - done);
        std::memcpy(out.data() + done, span.data, piece);
        done += piece;
    }
    return true;
}

} // namespace

// Removes a trailing ";digits" only: "A.ELF;1" becomes "A.ELF", while "A.ELF;" and "A;1b" come
// back unchanged.
std::string stripVersionSuffix(const std::string& path) {
    const size_t semicolon = path.rfind(';');
    if (semicolon == std::string::npos || semicolon + 1 >= path.size())
        return path;
    for (size_t i = semicolon + 1; i < path.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(path[i])))
            return path;
    return path.substr(0, semicolon);
}

// Slashes are unified first, then the version suffix goes, then leading slashes: "\DIR\A.IRX;1"
// becomes "DIR/A.IRX". Letter case and any device prefix are kept, and a path of slashes alone
// yields an empty string.
std::string normalizeGuestPath(const std::string& path) {
    std::string text = path;
    for (char& c : text)
        if (c == '\\')
            c = '/';
    text = stripVersionSuffix(text);
    const size_t first = text.find_first_not_of("/\\");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// An empty result means the path has no usable host location, and loadGuestElf turns it into a
// failure. Nothing here checks that the file exists.
std::string resolveGuestPath(const std::string& guestPath) {
    if (guestPath.empty())
        return {};
    const plexo::iop::IopDevicePath parsed = plexo::iop::parseIopDevicePath(guestPath);
    const RuntimePaths& paths = getRuntimePaths();
    fs::path root;
    switch (parsed.kind) {
    case IopDeviceKind::host:
        // The order of preference is the configured root, then the folder of the ELF, then the
        // working directory. The cdrom case follows the same order.
        root = !paths.hostRoot.empty()       ? paths.hostRoot
               : !paths.elfDirectory.empty() ? paths.elfDirectory
                                             : currentFolder();
        break;
    case IopDeviceKind::cdrom:
        root = !paths.cdromRoot.empty()      ? paths.cdromRoot
               : !paths.elfDirectory.empty() ? paths.elfDirectory
                                             : currentFolder();
        break;
    case IopDeviceKind::memoryCard:
        // A configured card root is used as it stands; just the two fallbacks add an "mc0" folder,
        // which keeps card files apart from the program's own.
        root = !paths.memoryCardRoot.empty() ? paths.memoryCardRoot
               : !paths.elfDirectory.empty() ? paths.elfDirectory / "mc0"
                                             : currentFolder() / "mc0";
        break;
    default:
        // A drive path would name any host file at all; ROM and unknown
        // devices have no host folder.
        return {};
    }
    return joinGuestRelativePath(root, parsed.rest);
}

// Looks for a register info record, first through the program headers and then, if none was found,
// through the section headers. gp is written only on success, so a caller's default survives a
// false return. The header must hold the full 52 bytes already read.
bool findElfGp(std::FILE* file, const uint8_t* header, uint32_t& gp) {
    if (!file || !header)
        return false;
    uint64_t recordOffset = 0;
    bool found = false;
    const uint64_t phoff = loadLe32(header + 28);
    const uint64_t phentsize = le16(header + 42);
    const uint32_t phnum = le16(header + 44);
    for (uint32_t i = 0; i < phnum && !found; ++i) {
        uint8_t ph[programHeaderBytes];
        // The offset arithmetic is 64-bit: a table near the 4 GiB end of the 32-bit offset range
        // gives a large offset that readAt fails on, not one wrapped back to the file's start.
        if (!readAt(file, phoff + i * phentsize, ph, sizeof ph))
            return false;
        // The size test skips an entry too short to hold a whole record, and the search goes on
        // with the next one.
        if (loadLe32(ph) == programTypeRegInfo && loadLe32(ph + 16) >= regInfoBytes) {
            recordOffset = loadLe32(ph + 4);
            found = true;
        }
    }
    const uint64_t shoff = loadLe32(header + 32);
    const uint64_t shentsize = le16(header + 46);
    const uint32_t shnum = le16(header + 48);
    for (uint32_t i = 0; i < shnum && !found; ++i) {
        uint8_t sh[sectionHeaderBytes];
        if (!readAt(file, shoff + i * shentsize, sh, sizeof sh))
            return false;
        // In a section header the type, file offset and size sit at bytes 4, 16 and 20, unlike the
        // 0, 4 and 16 used for program headers above.
        if (loadLe32(sh + 4) == sectionTypeRegInfo && loadLe32(sh + 20) >= regInfoBytes) {
            recordOffset = loadLe32(sh + 16);
            found = true;
        }
    }
    uint8_t record[regInfoBytes];
    if (!found || !readAt(file, recordOffset, record, sizeof record))
        return false;
    // The gp value is the last word of the 24-byte record, after five 4-byte register masks: 5 * 4
    // = 20.
    gp = loadLe32(record + 20);
    return true;
}

// Loads straight into guest memory as it walks the headers, so a failure on a later segment leaves
// the earlier ones written. entry and gp are set only after the last segment has succeeded; on
// failure reason says why.
bool readElfSegments(const std::string& hostPath, uint8_t* rdram, const ElfLoadTarget& memory,
                     const std::string& sectionName, uint32_t& entry, uint32_t& gp,
                     std::string& reason) {
    if (hostPath.empty() || !rdram) {
        reason = "invalid path or RDRAM pointer";
        return false;
    }
    std::string path = hostPath;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        reason = "failed to open ELF";
        return false;
    }
    uint8_t header[elfHeaderBytes];
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) {
        reason = "failed to read ELF header";
        return false;
    }
    // The magic is 7F 'E' 'L' 'F' read as a little-endian word. Type 2 is an executable and
    // machine 8 is MIPS, so relocatable modules are turned away here.
    if (loadLe32(header) != 0x464C457Fu || le16(header + 16) != 2 || le16(header + 18) != 8) {
        reason = "not a MIPS executable ELF";
        return false;
    }
    // The section name never changes what is loaded; it only causes this notice, at most eight
    // times per process. "all" in any letter case stays silent.
    if (!sectionName.empty() && lowerAscii(sectionName) != "all" && sectionFilterLines < 8) {
        ++sectionFilterLines;
        log::print(log::blocks::sifLoadElfPartOut,
                   "section filter \"%s\" requested; loading PT_LOAD segments "
                   "only.\n",
                   sectionName.c_str());
    }
    const uint64_t phoff = loadLe32(header + 28);
    const uint64_t phentsize = le16(header + 42);
    const uint32_t phnum = le16(header + 44);
    if (phnum == 0) {
        reason = "ELF has no loadable segments";
        return false;
    }
    // Entries shorter than a program header overlap, and size 0 reads the
    // first one phnum times over: a tiny file could zero RDRAM 65,535 times.
    if (phentsize < programHeaderBytes) {
        reason = "failed to read ELF program headers";
        return false;
    }
    unsigned loaded = 0;
    for (uint32_t i = 0; i < phnum; ++i) {
        uint8_t ph[programHeaderBytes];
        if (!readAt(file.get(), phoff + i * phentsize, ph, sizeof ph)) {
            reason = "failed to read ELF program headers";
            return false;
        }
        const uint32_t type = loadLe32(ph);
        const uint64_t fileOffset = loadLe32(ph + 4);
        const uint32_t vaddr = loadLe32(ph + 8);
        const uint64_t fileSize = loadLe32(ph + 16);
        const uint64_t memorySize = loadLe32(ph + 20);
        // A segment with no memory size is skipped before the range checks and does not count as
        // loaded.
        if (type != programTypeLoad || memorySize == 0)
            continue;
        // Keeps the subtraction before the memset below from wrapping to a huge length, and keeps
        // the file read inside the range checked against memorySize.
        if (fileSize > memorySize) {
            reason = "ELF segment filesz > memsz";
            return false;
        }
        uint8_t* destination = nullptr;
        // Scratchpad addresses are recognised only when the target has a translator. Without one,
        // the address falls through to the RDRAM mask below.
        if (memory.translate && vaddr >= scratchpadWindow && vaddr < scratchpadWindow + 0x4000) {
            const uint64_t offset = vaddr - scratchpadWindow;
            // The sum is 64-bit and cannot wrap. A segment at 0x70003F00 with 0x200 bytes of
            // memory would end at offset 0x4100, beyond the 0x4000 window, even though its start
            // lies inside.
            if (!memory.scratchpad || offset + memorySize > guestScratchpadBytes) {
                reason = "ELF scratchpad segment out of range";
                return false;
            }
            destination = memory.scratchpad + offset;
        } else {
            uint64_t offset = 0;
            bool translated = true;
            if (memory.translate) {
                // An exception from the translator is caught here and becomes an ordinary load
                // failure with a reason, so it does not unwind through the syscall.
                try {
                    offset = memory.translate(vaddr);
                } catch (const std::exception&) {
                    translated = false;
                }
            } else {
                // Folds segment addresses onto RDRAM, which relies on guestRdramBytes being a
                // power of two. With 32 MiB, 0x80100000 becomes offset 0x100000.
                offset = vaddr & (guestRdramBytes - 1);
            }
            if (!translated || offset + memorySize > guestRdramBytes) {
                reason = "ELF RDRAM segment out of range";
                return false;
            }
            destination = rdram + offset;
        }
        // A segment without file bytes needs no read, and its file offset is then not looked at.
        if (fileSize > 0 && !readAt(file.get(), fileOffset, destination, fileSize)) {
            reason = "failed to read ELF segment payload";
            return false;
        }
        // Clears the part that exists only in memory: a file size of 0x1000 and a memory size of
        // 0x1800 leave 0x800 bytes to zero. Equal sizes give a length of 0.
        std::memset(destination + fileSize, 0, memorySize - fileSize);
        ++loaded;
    }
    if (loaded == 0) {
        reason = "ELF has no loadable segments";
        return false;
    }
    entry = loadLe32(header + 24);
    // A gp of 0 means that the file supplied none; loadGuestElf then substitutes the caller's
    // register.
    gp = 0;
    if (!findElfGp(file.get(), header, gp))
        gp = 0;
    return true;
}

// Returns 0 on success and -1 on each failure, the form in which the handlers hand it to the
// guest. The record with entry, gp and sp goes to resultAddress, and an address of 0 skips it.
int32_t loadGuestElf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t pathAddress,
                     const std::string& sectionName, uint32_t resultAddress) {
    if (!rdram || !ctx)
        return -1;
    const std::string guestPath = readGuestCString(rdram, pathAddress, guestPathMax);
    if (guestPath.empty())
        return -1;
    const std::string hostPath = resolveGuestPath(guestPath);
    if (hostPath.empty())
        return -1;

    SyscallHost* host = syscallHost(runtime);
    const ElfLoadTarget target = host ? host->elfTarget(rdram) : ElfLoadTarget{};
    uint32_t entry = 0;
    uint32_t gp = 0;
    std::string reason;
    if (!readElfSegments(hostPath, rdram, target, sectionName, entry, gp, reason)) {
        // Only the log line is limited; after 16 failures the call still returns -1, silently.
        if (loadFailureLines < 16) {
            ++loadFailureLines;
            log::print(log::blocks::sifLoadElfPartErr, "failed path=\"%s\" host=\"%s\" reason=%s\n",
                       guestPath.c_str(), hostPath.c_str(), reason.c_str());
        }
        return -1;
    }
    ElfLoadRecord record;
    record.entry = entry;
    // The loaded file's own gp wins when it has one. The stack pointer is always the caller's
    // current one.
    record.gp = gp != 0 ? gp : ctx->gpr[PS2_GP].u32[0];
    record.sp = ctx->gpr[PS2_SP].u32[0];
    if (resultAddress != 0) {
        const GuestSpan span = mapGuestAddress(guestMemoryOf(rdram, runtime), resultAddress);
        // The whole record must fit in one contiguous block. The segments are already in memory at
        // this point, so -1 here does not undo the load.
        if (!span.holds(ElfLoadRecord::bytes))
            return -1;
        record.write(span.data);
    }
    if (loadSuccessLines < 16) {
        ++loadSuccessLines;
        log::print(log::blocks::sifLoadElfPartOut, "loaded \"%s\" epc=0x%X gp=0x%X\n",
                   guestPath.c_str(), record.entry, record.gp);
    }
    return 0;
}

// ---- Module registry ------------------------------------------------------------

SifModuleRegistry& SifModuleRegistry::instance() {
    static SifModuleRegistry registry;
    return registry;
}

// Maps spellings of one path to one key: "\MODULES\PAD.IRX;1" and "modules/pad.irx" both become
// "modules/pad.irx". A device prefix remains part of the key.
std::string SifModuleRegistry::keyOf(const std::string& path) {
    return lowerAscii(normalizeGuestPath(path));
}

// Keeps two maps in step: byId_ holds the records and byKey_ names the id that currently owns a
// path. Returns the id, or -1 for an id below 1 or a path with an empty key, such as "/".
int32_t SifModuleRegistry::registerModule(const std::string& path, int32_t id) {
    if (path.empty() || id <= 0)
        return -1;
    const std::string key = keyOf(path);
    if (key.empty())
        return -1;
    std::lock_guard<std::mutex> lock(lock_);
    const auto existing = byId_.find(id);
    if (existing != byId_.end()) {
        // The same module under the same id is a further load: the count goes up and the path
        // first registered stays.
        if (existing->second.key == key) {
            existing->second.loaded = true;
            ++existing->second.referenceCount;
            return id;
        }
        const auto oldKey = byKey_.find(existing->second.key);
        // The id now stands for another path. Its old key is dropped only if it still points to
        // this id, since another module may have taken that key over in the meantime.
        if (oldKey != byKey_.end() && oldKey->second == id)
            byKey_.erase(oldKey);
    }
    const auto keyed = byKey_.find(key);
    // The path moves to a new id. After id 3 and then id 5 are registered for one path, record 3
    // is marked unloaded with a count of 0 but can still be found by id, and the key leads to 5.
    if (keyed != byKey_.end() && keyed->second != id) {
        const auto other = byId_.find(keyed->second);
        if (other != byId_.end()) {
            other->second.loaded = false;
            other->second.referenceCount = 0;
        }
    }
    byKey_[key] = id;
    byId_[id] = SifModuleRecord{id, path, key, 1, true};
    if (nextId_ <= id)
        nextId_ = id + 1;
    return id;
}

// Takes lock_ itself, and the mutex is not recursive, so call it only after a registry method has
// returned. Lines count towards the limit of 24 only while traces are on.
void SifModuleRegistry::log(const char* event, int32_t id, const std::string& path,
                            int32_t referenceCount) {
    std::lock_guard<std::mutex> lock(lock_);
    if (logLines_ >= 24 || !sdkCallTraces())
        return;
    ++logLines_;
    log::print(log::blocks::sifModule, "%s id=%d ref=%d path=\"%s\"\n", event, id, referenceCount,
               path.c_str());
}

bool SifModuleRegistry::find(int32_t id, SifModuleRecord& record) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = byId_.find(id);
    if (it == byId_.end())
        return false;
    record = it->second;
    return true;
}

// Drops one reference: a count of 2 becomes 1 and the module stays loaded, 1 becomes 0 and it is
// unloaded, and 0 stays 0. The record is kept in each case, and after is a copy taken under the
// lock.
bool SifModuleRegistry::noteStopped(int32_t id, SifModuleRecord& after) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = byId_.find(id);
    if (it == byId_.end())
        return false;
    SifModuleRecord& entry = it->second;
    if (entry.referenceCount > 0)
        --entry.referenceCount;
    entry.loaded = entry.referenceCount > 0;
    after = entry;
    return true;
}

std::vector<SifModuleRecord> SifModuleRegistry::loadedModules() {
    std::vector<SifModuleRecord> modules;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& [id, entry] : byId_)
            if (entry.loaded)
                modules.push_back(entry);
    }
    // Gives callers ascending ids whatever order the map has. It works on copies, so the lock is
    // already released.
    std::sort(modules.begin(), modules.end(),
              [](const SifModuleRecord& a, const SifModuleRecord& b) { return a.id < b.id; });
    return modules;
}

// Expects a key already in the form keyOf produces, as it is compared unchanged. 0 can mean "none"
// because registerModule accepts only positive ids.
int32_t SifModuleRegistry::idForKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = byKey_.find(key);
    return it == byKey_.end() ? 0 : it->second;
}

// Reports the number without reserving it; it moves on only when registerModule accepts an id at
// or above it.
int32_t SifModuleRegistry::nextId() {
    std::lock_guard<std::mutex> lock(lock_);
    return nextId_;
}

void SifModuleRegistry::resetForTest() {
    std::lock_guard<std::mutex> lock(lock_);
    byId_.clear();
    byKey_.clear();
    nextId_ = 1;
    logLines_ = 0;
}

int32_t registerSifModule(const std::string& path, int32_t id) {
    return SifModuleRegistry::instance().registerModule(path, id);
}

void logSifModule(const char* event, int32_t id, const std::string& path, int32_t referenceCount) {
    SifModuleRegistry::instance().log(event, id, path, referenceCount);
}

} // namespace veskar2

// ---- Handlers -------------------------------------------------------------------

namespace ps2_syscalls {

using veskar2::setGprS32;

void SifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    std::string section = veskar2::readGuestCString(rdram, ctx->gpr[PS2_A1].u32[0], 252);
    // An absent section name is treated as "all", which also keeps the section filter notice out
    // of the log.
    if (section.empty())
        section = "all";
    setGprS32(*ctx, PS2_V0,
              veskar2::loadGuestElf(rdram, ctx, runtime, ctx->gpr[PS2_A0].u32[0], section,
                                    ctx->gpr[PS2_A2].u32[0]));
}

void sceSifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SifLoadElfPart(rdram, ctx, runtime);
}

void sceSifLoadElf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // This variant has no section argument, so the result address is in a1, not in a2 as for
    // SifLoadElfPart.
    setGprS32(*ctx, PS2_V0,
              veskar2::loadGuestElf(rdram, ctx, runtime, ctx->gpr[PS2_A0].u32[0], "all",
                                    ctx->gpr[PS2_A1].u32[0]));
}

void sceSifLoadModuleBuffer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t image = ctx->gpr[PS2_A0].u32[0];
    const uint32_t argumentLength = ctx->gpr[PS2_A1].u32[0];
    const uint32_t argumentAddress = ctx->gpr[PS2_A2].u32[0];
    veskar2::SyscallHost* host = veskar2::syscallHost(runtime);
    if (image == 0 || !rdram || !host) {
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    // A module in a buffer has no path, so a key is made from its first 2048 bytes: the same image
    // at another address gets the same key, and images that differ only later share one. The mask
    // wraps the read at the end of RDRAM.
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint32_t i = 0; i < 2048; ++i) {
        hash ^= rdram[(image + i) & (veskar2::guestRdramBytes - 1)];
        hash *= 0x100000001B3ull;
    }
    char key[96];
    // The fixed 16 hex digits make a key of 29 characters, well within the buffer, and lower-case
    // digits pass through keyOf unchanged.
    std::snprintf(key, sizeof key, "iopbuf:fnv64:%016llx", static_cast<unsigned long long>(hash));

    std::vector<uint8_t> arguments;
    if (argumentLength != 0) {
        // The order of these tests matters: the length is bounded before readGuestByteVector sizes
        // its vector, so a guest length near 4 GiB is refused without the allocation.
        if (argumentLength > veskar2::moduleArgumentMax || argumentAddress == 0 ||
            !veskar2::readGuestByteVector(veskar2::guestMemoryOf(rdram, runtime), argumentAddress,
                                          argumentLength, arguments)) {
            setGprS32(*ctx, PS2_V0, -1);
            return;
        }
    }
    const plexo::iop::IrxLoadResult result =
        host->iopLoadModuleBuffer(image, arguments.empty() ? nullptr : arguments.data(),
                                  static_cast<uint32_t>(arguments.size()));
    // Ids of 0 and below are all reported to the guest as -1; the registry would not accept them
    // either.
    if (result.moduleId <= 0) {
        setGprS32(*ctx, PS2_V0, -1);
        return;
    }
    veskar2::registerSifModule(key, result.moduleId);
    veskar2::logSifModule("load-buffer-emulated", result.moduleId, key, 1);
    setGprS32(*ctx, PS2_V0, result.moduleId);
}

} // namespace ps2_syscalls
