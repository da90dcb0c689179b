/*
 * Connects the emulated IOP to its host: EE and IOP memory, scratch blocks, sound, host files,
 * memory cards, SIF commands and logging. A GuestScope takes the guest call lock and puts a
 * context, memory pointer and token in place; EE access then prefers that pointer to the
 * runtime's. EE reads, writes and clears check the whole range before a byte moves. Failures come
 * back as false, 0, -1 or an empty string, depending on the call. Memory-card and SIF handlers are
 * plugged in through atomic function pointers.
 */
#include "runtime/core/iop_host_adapter.h"

#include "platform/log.h"
#include "runtime/core/host_audio_output.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/iop/iop_device_path.h"
#include "runtime/memory/guest_address.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace veskar2 {
namespace {

// The two rings of EE scratch blocks; the arena holds their range.
constexpr uint32_t smallRingBase = 0x1F00000;
constexpr uint32_t smallBlockBytes = 64;
// 1024 blocks of 64 bytes fill 0x10000 bytes, so the small ring ends exactly where the large one
// begins; the large ring, 512 times 128, ends at 0x1F20000. Changing a size or count means
// checking the bases too.
constexpr uint32_t smallBlocks = 1024;
constexpr uint32_t largeRingBase = 0x1F10000;
constexpr uint32_t largeBlockBytes = 128;
constexpr uint32_t largeBlocks = 512;

std::atomic<uint32_t> smallRingCounter{0};
std::atomic<uint32_t> largeRingCounter{0};

int32_t memoryCardStandIn(uint8_t*, PS2Runtime*, uint32_t, R5900Context&) {
    static std::once_flag logged;
    std::call_once(logged, [] {
        log::print(log::blocks::mcErr,
                   "memory-card handlers not built yet: IOP card requests fail\n");
    });
    return -1;
}

std::atomic<MemoryCardCallFunction> memoryCardFunction{memoryCardStandIn};

bool inScratchpadWindow(uint32_t address) {
    // Dropping the top bit makes 0xF0000010 match like 0x70000010. The window is 0x4000 bytes
    // long, so 0x70004000 lies outside.
    const uint32_t low = address & 0x7FFFFFFF;
    return low >= 0x70000000 && low < 0x70004000;
}

// Set once by the SIF services; read by the thread that drives the IOP.
std::atomic<SifCommandDispatch> sifCommandDispatch{nullptr};

} // namespace

void setMemoryCardCallFunction(MemoryCardCallFunction function) {
    memoryCardFunction.store(function ? function : memoryCardStandIn, std::memory_order_release);
}

// ---- Construction and the guest scope --------------------------------------------

PS2IopHostAdapter::PS2IopHostAdapter(PS2Runtime* runtime)
    : runtime_(runtime), audio_(std::make_unique<HostAudioOutput>()) {}

PS2IopHostAdapter::~PS2IopHostAdapter() {
    {
        std::lock_guard<std::mutex> lock(hostFileLock_);
        for (auto& [handle, entry] : hostFiles_)
            if (entry.stream)
                std::fclose(entry.stream);
        hostFiles_.clear();
    }
    // Destroying the output here stops its stream, if it owns one, before the adapter's other
    // members go.
    audio_.reset();
}

PS2IopHostAdapter::GuestScope::GuestScope(PS2IopHostAdapter& adapter, R5900Context* ctx,
                                          uint8_t* rdram)
    : lock_(&adapter.guestCallLock_), adapter_(&adapter) {
    // The lock comes before the saves, since until it is held another scope may be changing these
    // three fields.
    lock_->lock();
    locked_ = true;
    savedContext_ = adapter.context_;
    savedRdram_ = adapter.rdram_;
    savedToken_ = adapter.token_;
    uint64_t token = adapter.tokenCounter_++;
    // Token 0 is skipped, also after the counter wraps, so the token a scope installs is nonzero.
    if (token == 0)
        token = adapter.tokenCounter_++;
    token_ = token;
    adapter.context_ = ctx;
    adapter.rdram_ = rdram;
    adapter.token_ = token;
}

PS2IopHostAdapter::GuestScope::~GuestScope() {
    if (adapter_) {
        // The earlier values return while the lock is still held; unlocking first would let
        // another thread save or overwrite half-restored state.
        adapter_->context_ = savedContext_;
        adapter_->rdram_ = savedRdram_;
        adapter_->token_ = savedToken_;
        adapter_ = nullptr;
    }
    if (locked_)
        lock_->unlock();
}

void PS2IopHostAdapter::resetScratchRings() {
    smallRingCounter.store(0, std::memory_order_relaxed);
    largeRingCounter.store(0, std::memory_order_relaxed);
}

// ---- EE memory ------------------------------------------------------------------

uint8_t* PS2IopHostAdapter::currentRdram() const {
    if (rdram_)
        return rdram_;
    return runtime_ ? runtime_->memory().rdram() : nullptr;
}

uint8_t* PS2IopHostAdapter::scratchpad() const {
    return runtime_ ? runtime_->memory().scratchpad() : nullptr;
}

uint8_t* PS2IopHostAdapter::eeRangeToHost(uint32_t address, uint64_t length) const {
    const GuestMemory memory{currentRdram(), scratchpad()};
    const GuestSpan first = mapGuestAddress(memory, address);
    if (!first)
        return nullptr;
    // A zero length needs just a mapped start, and must leave here before length - 1 is used
    // below.
    if (length == 0)
        return first.data;
    // The sum is 64-bit: 0x20 bytes from 0xFFFFFFF0 end at 0x10000000F, past the 32-bit space, and
    // are refused instead of wrapping to low addresses.
    const uint64_t lastAddress = uint64_t{address} + length - 1;
    if (lastAddress > 0xFFFFFFFFull)
        return nullptr;
    const GuestSpan last = mapGuestAddress(memory, static_cast<uint32_t>(lastAddress));
    // Both ends must map, and the last byte must follow the first in the same
    // block: a range that crosses a mirror wrap does not.
    if (!last || last.data != first.data + (length - 1))
        return nullptr;
    return first.data;
}

bool PS2IopHostAdapter::readEe(uint32_t address, void* destination, uint64_t length) {
    // A null buffer is accepted only with zero length, and even then the address must map for a
    // true result. writeEe keeps the same rule.
    if (!destination && length != 0)
        return false;
    uint8_t* host = eeRangeToHost(address, length);
    if (!host)
        return false;
    if (length)
        std::memcpy(destination, host, length);
    return true;
}

bool PS2IopHostAdapter::writeEe(uint32_t address, const void* source, uint64_t length) {
    if (!source && length != 0)
        return false;
    uint8_t* host = eeRangeToHost(address, length);
    if (!host)
        return false;
    if (length)
        std::memcpy(host, source, length);
    return true;
}

bool PS2IopHostAdapter::clearEe(uint32_t address, uint64_t length) {
    uint8_t* host = eeRangeToHost(address, length);
    if (!host)
        return false;
    if (length)
        std::memset(host, 0, length);
    return true;
}

bool PS2IopHostAdapter::eeRdramOffset(uint32_t address, uint32_t& offset) {
    offset = 0;
    if (inScratchpadWindow(address))
        return false;
    uint32_t value = 0;
    // Mirrors fold onto one offset: 0x20100000 and 0x80100000 both become 0x00100000.
    if (address < 0x20000000)
        value = address;
    else if ((address >= 0x20000000 && address < 0x40000000) ||
             (address >= 0x80000000 && address < 0xC0000000))
        value = address & 0x1FFFFFFF;
    if (value >= guestRdramBytes)
        value &= guestRdramBytes - 1;
    offset = value;
    return true;
}

// ---- IOP memory through the runtime ---------------------------------------------

bool PS2IopHostAdapter::readIop(uint32_t address, void* destination, uint64_t length) {
    // The length is checked before the cast: 0x100000004 would otherwise shrink to 4 and a partial
    // transfer could pass for a full one. The write and clear below do the same.
    return runtime_ && length <= 0xFFFFFFFFull &&
           runtime_->iopRead(address, destination, static_cast<uint32_t>(length));
}

bool PS2IopHostAdapter::writeIop(uint32_t address, const void* source, uint64_t length) {
    return runtime_ && length <= 0xFFFFFFFFull &&
           runtime_->iopWrite(address, source, static_cast<uint32_t>(length));
}

bool PS2IopHostAdapter::clearIop(uint32_t address, uint64_t length) {
    return runtime_ && length <= 0xFFFFFFFFull &&
           runtime_->iopClear(address, static_cast<uint32_t>(length));
}

bool PS2IopHostAdapter::iopPhysicalAddress(uint32_t address, uint32_t& physical) {
    // Length 0 asks about the address alone. If the runtime accepts 0xA0001000, the result is
    // 0x1000; a rejected address sets physical to 0.
    if (runtime_ && runtime_->iopRangeValid(address, 0)) {
        physical = address & 0x1FFFFFFF;
        return true;
    }
    physical = 0;
    return false;
}

// ---- EE scratch blocks and the arena -----------------------------------------------

uint32_t PS2IopHostAdapter::eeScratchBlock(uint32_t kind) {
    const GuestMemory memory{currentRdram(), scratchpad()};
    if (!memory.rdram)
        return 0;
    uint32_t address;
    uint32_t bytes;
    // Kind 1 takes the small ring and other kinds the large one. The counter's remainder picks the
    // block, so after a reset the 1025th small call returns the first block again, cleared. A
    // caller can rely on a block only until its ring comes round.
    if (kind == 1) {
        address = smallRingBase +
                  smallBlockBytes *
                      (smallRingCounter.fetch_add(1, std::memory_order_relaxed) % smallBlocks);
        bytes = smallBlockBytes;
    } else {
        address = largeRingBase +
                  largeBlockBytes *
                      (largeRingCounter.fetch_add(1, std::memory_order_relaxed) % largeBlocks);
        bytes = largeBlockBytes;
    }
    for (uint32_t i = 0; i < bytes; ++i)
        if (const GuestSpan byte = mapGuestAddress(memory, address + i))
            *byte.data = 0;
    return address;
}

uint32_t PS2IopHostAdapter::eeAlloc(uint32_t size, uint32_t alignment) {
    return runtime_ ? runtime_->guestArenaAlloc(size, alignment) : 0;
}

void PS2IopHostAdapter::eeFree(uint32_t address) {
    if (!runtime_ || address == 0)
        return;
    // The arena is asked first; an address it does not take back goes to the runtime's other free
    // call.
    if (!runtime_->guestArenaFree(address))
        runtime_->guestFree(address);
}

// ---- Sound ------------------------------------------------------------------------

void PS2IopHostAdapter::libSdRpc(uint32_t sid, uint32_t function, plexo::iop::EeSpan send,
                                 plexo::iop::EeSpan) {
    if (!runtime_)
        return;
    // The bank trusts the size it gets, so it never runs past the block the
    // send buffer lies in.
    const uint8_t* pointer = nullptr;
    uint32_t size = send.size;
    if (send.address != 0) {
        const GuestSpan span = mapGuestAddress({currentRdram(), scratchpad()}, send.address);
        if (span) {
            pointer = span.data;
            // A 100-byte send with 64 bytes left in its block is passed on as 64.
            size = std::min(size, span.available);
        }
    }
    runtime_->soundBank().handleLibSdRpc(sid, function, pointer, size);
}

void PS2IopHostAdapter::submitAudio(const int16_t* frames, uint64_t frameCount) {
    audio_->submit(frames, frameCount);
}

// ---- Host folders, paths and files ------------------------------------------------

std::string PS2IopHostAdapter::hostDirectory(uint32_t kind) {
    const RuntimePaths& paths = getRuntimePaths();
    switch (kind) {
    case 1:
        return paths.cdromRoot.string();
    case 2:
        return paths.discImagePath.string();
    case 3:
        return paths.hostRoot.string();
    case 4:
        return paths.memoryCardRoot.string();
    default:
        return paths.elfDirectory.string();
    }
}

std::string PS2IopHostAdapter::resolveGuestPath(std::string_view guestPath) {
    // A drive path would name any host file at all.
    if (plexo::iop::parseIopDevicePath(guestPath).kind == plexo::iop::IopDeviceKind::native)
        return {};
    const RuntimePaths& paths = getRuntimePaths();
    const GuestPathRoots roots{paths.hostRoot, paths.cdromRoot, paths.memoryCardRoot};
    // The host path is opened by name later: a link could lead anywhere.
    fs::path out;
    // An empty result stands for refusal, and openHostFile turns an empty path into handle 0, so
    // callers can chain the two.
    if (!translateLinkFreeGuestPath(guestPath, roots, out))
        return {};
    return out.string();
}

uint64_t PS2IopHostAdapter::openHostFile(std::string_view hostPath) {
    if (hostPath.empty())
        return 0;
    const fs::path path{std::string(hostPath)};
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (!stream)
        return 0;
    std::error_code error;
    // The size is taken once, at open, and hostFileSize reports that value later even if the file
    // grows. When it can't be read, the stream is closed here because no handle would own it.
    const uintmax_t size = fs::file_size(path, error);
    if (error) {
        std::fclose(stream);
        return 0;
    }
    std::lock_guard<std::mutex> lock(hostFileLock_);
    uint64_t handle = nextHandle_++;
    if (handle == 0)
        handle = nextHandle_++;
    hostFiles_[handle] = {stream, static_cast<uint64_t>(size)};
    return handle;
}

bool PS2IopHostAdapter::hostFileSize(uint64_t handle, uint64_t& size) {
    size = 0;
    std::lock_guard<std::mutex> lock(hostFileLock_);
    const auto it = hostFiles_.find(handle);
    if (it == hostFiles_.end())
        return false;
    size = it->second.size;
    return true;
}

bool PS2IopHostAdapter::readHostFile(uint64_t handle, uint64_t offset, void* buffer,
                                     uint64_t length, uint64_t& bytesRead) {
    bytesRead = 0;
    if (!buffer && length != 0)
        return false;
    // The lock is held through seek and read: a handle's users share one file position, and
    // closeHostFile must not close the stream midway.
    std::lock_guard<std::mutex> lock(hostFileLock_);
    const auto it = hostFiles_.find(handle);
    if (it == hostFiles_.end() || static_cast<int64_t>(offset) < 0)
        return false;
    std::FILE* stream = it->second.stream;
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    if (length == 0)
        return true;
    const size_t got = std::fread(buffer, 1, length, stream);
    bytesRead = got;
    // A short read at the end of the file is a success: 20 bytes at offset 90 of a 100-byte file
    // give bytesRead 10 and true. Clearing the error flag keeps it from failing a later short
    // read.
    if (got < length && std::ferror(stream)) {
        std::clearerr(stream);
        return false;
    }
    return true;
}

void PS2IopHostAdapter::closeHostFile(uint64_t handle) {
    std::FILE* stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(hostFileLock_);
        const auto it = hostFiles_.find(handle);
        if (it == hostFiles_.end())
            return;
        stream = it->second.stream;
        // Erasing under the lock makes this call the stream's sole owner, so fclose can run
        // outside it without holding up other files. A second close finds no entry and returns.
        hostFiles_.erase(it);
    }
    if (stream)
        std::fclose(stream);
}

// ---- Memory cards, guest functions, SIF commands, log ---------------------------

int32_t PS2IopHostAdapter::memoryCardCall(const plexo::iop::McHostRequest& request) {
    if (request.type > 14)
        return -1;
    R5900Context ctx;
    for (int i = 0; i < 5; ++i) {
        ctx.gpr[4 + i] = Ps2Reg128{};
        // Arguments go to registers 4 to 8, sign-extended, so 0xFFFFFFFF becomes -1 in 64 bits.
        // The context is a local one, which leaves the current scope's registers alone.
        ctx.gpr[4 + i].s64[0] = static_cast<int32_t>(request.arguments[i]);
    }
    // Every facade reset reaches this through MCSERV's reset, so a handler's
    // failure must not leave through here.
    try {
        return memoryCardFunction.load(std::memory_order_acquire)(currentRdram(), runtime_,
                                                                  request.type, ctx);
    } catch (const std::exception& error) {
        static std::once_flag logged;
        std::call_once(logged, [&] {
            log(3, "[mc] memory-card operation " + std::to_string(request.type) +
                       " failed: " + error.what());
        });
        return -1;
    }
}

bool PS2IopHostAdapter::hasGuestFunction(uint32_t address) {
    return runtime_ && runtime_->hasFunction(address);
}

bool PS2IopHostAdapter::reservedQuery(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t* out) {
    if (out)
        *out = 0;
    return false;
}

void setSifCommandDispatch(SifCommandDispatch dispatch) {
    sifCommandDispatch.store(dispatch, std::memory_order_release);
}

bool PS2IopHostAdapter::sifCommand(uint32_t commandId, const void* packet, uint64_t length) {
    // One load serves both the test and the call, so a dispatch replaced in between can't turn the
    // call into one through null. With none set, the command reports false.
    const SifCommandDispatch dispatch = sifCommandDispatch.load(std::memory_order_acquire);
    return dispatch != nullptr && dispatch(currentRdram(), runtime_, commandId, packet, length);
}

void PS2IopHostAdapter::log(int level, std::string_view text) {
    const log::Block& block = level == 2   ? log::blocks::plexoIopWarning
                              : level == 3 ? log::blocks::plexoIopError
                                           : log::blocks::plexoIop;
    // The precision bounds the print because a string_view need not end in a zero byte. Name
    // lookup before :: ignores functions, so log here is the namespace, not this method.
    log::print(block, "%.*s\n", static_cast<int>(text.size()), text.data());
    log::flush(log::Stream::err);
}

} // namespace veskar2
