/*
 * Answers memory card RPCs by turning each one into a host memoryCardCall or a fixed reply.
 * handleRpc maps the function number to an operation, then passes it to nameOperation or
 * requestOperation, depending on which block layout the guest sent. The result goes into the first
 * word of the receive buffer, while the RPC reply itself says handled even when the operation
 * failed. The mutex guards only the count of logged unknown calls and is released before the host
 * is called.
 */
#include "runtime/iop/iop_system.h"
#include "service_replies.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace plexo::iop::detail {
namespace {

constexpr std::array<uint32_t, 2> mcservSids = {0x80000400, 0x80000480};
constexpr std::array<std::string_view, 2> mcservModules = {"mcserv", "xmcserv"};
constexpr int32_t badRequest = -5;

// Operation numbers for the host call, unrelated to the RPC function numbers: RPC function 12
// changes directory and becomes type 8, while type 12 formats.
enum McType : uint32_t {
    mcInit = 0,
    mcGetInfo = 1,
    mcOpen = 2,
    mcClose = 3,
    mcSeek = 4,
    mcRead = 5,
    mcWrite = 6,
    mcFlush = 7,
    mcChdir = 8,
    mcSetFileInfo = 10,
    mcDelete = 11,
    mcFormat = 12,
    mcUnformat = 13,
    mcMkdir = 14,
};

// What a request asks for, whichever numbering it came in. getDir, getEntSpace and nothing have no
// McType, because they are answered here with fixed values.
enum class Op {
    init,
    getInfo,
    open,
    close,
    seek,
    read,
    write,
    flush,
    chdir,
    getDir,
    setFileInfo,
    remove,
    format,
    unformat,
    getEntSpace,
    nothing,
    unknown,
};

// The numbering matters beyond the lookup: it sets how many words init returns and how much of a
// result area is cleared.
struct Choice {
    Op op;
    bool old; // the first interface's numbering
};

// Both numberings lead to the same operations, so 5 and 0x73 are both reads. The two sets don't
// overlap, which lets one switch tell them apart.
Choice choose(uint32_t function) {
    switch (function) {
    case 254:
        return {Op::init, true};
    case 0x70:
        return {Op::init, false};
    case 1:
        return {Op::getInfo, true};
    case 0x78:
        return {Op::getInfo, false};
    case 2:
        return {Op::open, true};
    case 0x71:
        return {Op::open, false};
    case 3:
        return {Op::close, true};
    case 0x72:
        return {Op::close, false};
    case 4:
        return {Op::seek, true};
    case 0x75:
        return {Op::seek, false};
    case 5:
        return {Op::read, true};
    case 0x73:
        return {Op::read, false};
    case 6:
        return {Op::write, true};
    case 0x74:
        return {Op::write, false};
    case 10:
        return {Op::flush, true};
    case 0x7A:
        return {Op::flush, false};
    case 12:
        return {Op::chdir, true};
    case 0x7B:
        return {Op::chdir, false};
    case 13:
        return {Op::getDir, true};
    case 0x76:
        return {Op::getDir, false};
    case 14:
        return {Op::setFileInfo, true};
    case 0x7C:
        return {Op::setFileInfo, false};
    case 15:
        return {Op::remove, true};
    case 0x79:
        return {Op::remove, false};
    case 16:
        return {Op::format, true};
    case 0x77:
        return {Op::format, false};
    case 17:
        return {Op::unformat, true};
    case 0x80:
        return {Op::unformat, false};
    case 18:
        return {Op::getEntSpace, true};
    case 20:
        return {Op::nothing, true};
    default:
        return {Op::unknown, false};
    }
}

// Must agree with the switch in nameOperation. An operation handled there but not listed here
// would be read with the wrong layout and end as a bad request.
bool usesNameBlock(Op op) {
    return op == Op::open || op == Op::chdir || op == Op::getDir || op == Op::setFileInfo ||
           op == Op::remove || op == Op::getEntSpace;
}

// Copies the word because the byte block has no alignment guarantee. The caller must keep offset +
// 4 inside the block.
uint32_t wordAt(const uint8_t* block, size_t offset) {
    uint32_t value;
    std::memcpy(&value, block + offset, 4);
    return value;
}

// Eight words, then 16 bytes at offset 32 that a write can use for inline data.
constexpr uint32_t requestBlockBytes = 48;
// Five words, then 1024 bytes from offset 20, where the name starts.
constexpr uint32_t nameBlockBytes = 1044;

class Mcserv final : public IopService {
public:
    explicit Mcserv(IopHost& host) : host_(host) {}

    std::string_view name() const override { return "MCSERV"; }
    std::span<const uint32_t> sids() const override { return mcservSids; }
    std::span<const std::string_view> moduleNames() const override { return mcservModules; }

    void reset() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unknownRpcLogs_ = 0;
        }
        // Made after the lock is released, so the host is not called with the mutex held.
        call(mcInit, 0, 0, 0, 0, 0);
    }

    IopRpcReply handleRpc(const IopRpcRequest& request) override {
        const IopRpcReply reply = servedReply(request);
        const Choice choice = choose(request.function);
        if (choice.op == Op::init) {
            const int32_t r = call(mcInit, 0, 0, 0, 0, 0);
            const uint32_t words[3] = {static_cast<uint32_t>(r), 0x205, 0x206};
            // Clipped to what the receive buffer holds: an old-style init with room for 8 bytes
            // gets two words. With less than 4 bytes the count is 0, wordsFit refuses it and
            // nothing is written.
            const uint32_t count = std::min<uint32_t>(choice.old ? 3 : 1, request.receiveSize / 4);
            if (wordsFit(request.receiveAddress, count))
                host_.writeEe(request.receiveAddress, words, 4ull * count);
            return reply;
        }
        // Stays in place for an unknown function, so the guest reads -5.
        int32_t result = badRequest;
        if (choice.op == Op::unknown) {
            sayUnknown(request);
        } else if (usesNameBlock(choice.op)) {
            result = nameOperation(choice.op, request);
        } else {
            result = requestOperation(choice, request);
        }
        // A missing or too small receive buffer only loses the result word; the operation has
        // already been carried out.
        if (request.receiveSize >= 4 && wordsFit(request.receiveAddress, 1)) {
            const uint32_t word = static_cast<uint32_t>(result);
            host_.writeEe(request.receiveAddress, &word, 4);
        }
        return reply;
    }

    void appendStats(std::vector<IopServiceStat>& stats) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stats.push_back({"unknown_rpc_logs", unknownRpcLogs_, 0});
    }

private:
    // Addresses in the arguments are guest addresses, passed on as numbers. Unused places are 0.
    int32_t call(uint32_t type, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
        McHostRequest request;
        request.type = type;
        request.arguments[0] = a;
        request.arguments[1] = b;
        request.arguments[2] = c;
        request.arguments[3] = d;
        request.arguments[4] = e;
        return host_.memoryCardCall(request);
    }

    void sayUnknown(const IopRpcRequest& request) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Test and increment share one lock, so concurrent calls can't log more than 32 lines
            // between resets. The reported statistic stops at 32 as well.
            if (unknownRpcLogs_ >= 32)
                return;
            ++unknownRpcLogs_;
        }
        host_.log(2, "MCSERV unknown RPC sid=0x" + hex(request.sid) + " function=0x" +
                         hex(request.function) + " send=0x" + hex(request.sendAddress) +
                         " size=0x" + hex(request.sendSize));
    }

    // Reads the whole name block before acting, so a null, short or unreadable one gives -5 even
    // for operations with a fixed answer.
    int32_t nameOperation(Op op, const IopRpcRequest& request) {
        uint8_t block[nameBlockBytes];
        if (request.sendAddress == 0 || request.sendSize < nameBlockBytes ||
            !host_.readEe(request.sendAddress, block, nameBlockBytes))
            return badRequest;
        const uint32_t port = wordAt(block, 0);
        const uint32_t slot = wordAt(block, 4);
        const uint32_t flags = wordAt(block, 8);
        const uint32_t resultAddress = wordAt(block, 16);
        // The host gets the name's address in guest memory, not the local copy in block.
        const uint32_t name = request.sendAddress + 20;
        switch (op) {
        case Op::open:
            // Bit 0x40 turns an open into making a directory, whatever other flags are set.
            if (flags & 0x40)
                return call(mcMkdir, port, slot, name, 0, 0);
            return call(mcOpen, port, slot, name, flags, 0);
        case Op::chdir:
            return call(mcChdir, port, slot, name, resultAddress, 0);
        case Op::getDir:
            return 0;
        case Op::setFileInfo:
            return call(mcSetFileInfo, port, slot, name, 0, 0);
        case Op::remove:
            return call(mcDelete, port, slot, name, 0, 0);
        case Op::getEntSpace:
            return 1024;
        default:
            return badRequest;
        }
    }

    // All of these operations share one layout but use its words differently: the word called
    // origin is the seek origin for a seek and the inline byte count for a write.
    int32_t requestOperation(Choice choice, const IopRpcRequest& request) {
        uint8_t block[requestBlockBytes];
        if (request.sendAddress == 0 || request.sendSize < requestBlockBytes ||
            !host_.readEe(request.sendAddress, block, requestBlockBytes))
            return badRequest;
        const uint32_t descriptor = wordAt(block, 0);
        const uint32_t port = wordAt(block, 4);
        const uint32_t slot = wordAt(block, 8);
        const int32_t size = static_cast<int32_t>(wordAt(block, 12));
        const uint32_t offset = wordAt(block, 16);
        const uint32_t origin = wordAt(block, 20);
        const uint32_t buffer = wordAt(block, 24);
        const uint32_t parameter = wordAt(block, 28);
        // A negative size becomes a length of 0 instead of a huge unsigned number.
        const uint32_t length = static_cast<uint32_t>(std::max(size, 0));
        const uint64_t clearBytes = choice.old ? 192 : 64;
        switch (choice.op) {
        case Op::getInfo:
            if (parameter == 0)
                return call(mcGetInfo, port, slot, 0, 0, 0);
            // Cleared before the call, since clearing afterwards would wipe what the host stored
            // there. The third result address, at offset 144, lies inside the 192 bytes of the old
            // layout but beyond the 64 of the new one, which passes 0.
            host_.clearEe(parameter, clearBytes);
            return call(mcGetInfo, port, slot, parameter, parameter + 4,
                        choice.old ? parameter + 144 : 0);
        case Op::close:
            return call(mcClose, descriptor, 0, 0, 0, 0);
        case Op::seek:
            return call(mcSeek, descriptor, offset, origin, 0, 0);
        case Op::read:
            if (parameter != 0)
                host_.clearEe(parameter, clearBytes);
            return call(mcRead, descriptor, buffer, length, 0, 0);
        case Op::write: {
            const uint32_t head = origin;
            // A write may carry its first 1 to 16 bytes in the request block itself. With 3 there
            // and a size of 100, 3 bytes are written from offset 32, then 100 from the buffer, and
            // full success returns 103. Any other count writes the buffer alone.
            if (head >= 1 && head <= 16) {
                const int32_t first =
                    call(mcWrite, descriptor, request.sendAddress + 32, head, 0, 0);
                // A failed first part skips the second, which would otherwise land at the wrong
                // place in the file. If only the second fails, its error is returned although the
                // first bytes were written.
                if (first < 0)
                    return first;
                const int32_t second = call(mcWrite, descriptor, buffer, length, 0, 0);
                return second < 0 ? second : first + second;
            }
            return call(mcWrite, descriptor, buffer, length, 0, 0);
        }
        case Op::flush:
            return call(mcFlush, descriptor, 0, 0, 0, 0);
        case Op::format:
            return call(mcFormat, port, slot, 0, 0, 0);
        case Op::unformat:
            return call(mcUnformat, port, slot, 0, 0, 0);
        case Op::nothing:
            return 0;
        default:
            return badRequest;
        }
    }

    // Held by reference, so the host must outlive the service.
    IopHost& host_;
    std::mutex mutex_;
    uint32_t unknownRpcLogs_ = 0;
};

} // namespace

std::unique_ptr<IopService> McservService::createService(IopHost& host) {
    return std::make_unique<Mcserv>(host);
}

} // namespace plexo::iop::detail
