/*
 * Answers RPC calls for one SID on the host: the check-version call fills the caller's receive
 * buffer with the reported version, and other functions are only acknowledged and logged.
 * handleRpc makes a single reply up front and returns it on each path for that SID, so a failed
 * buffer write shows in the counters and not in the reply. The mutex guards the three counters
 * that handleRpc, reset and appendStats share.
 */
#include "runtime/iop/iop_system.h"
#include "service_replies.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace plexo::iop::detail {
namespace {

constexpr uint32_t dbcmanSid = 0x80001300;
constexpr uint32_t checkVersion = 0x80001363;
constexpr uint32_t reportedVersion = 0x310;
constexpr std::array<uint32_t, 1> dbcmanSids = {dbcmanSid};
constexpr std::array<std::string_view, 3> dbcmanModules = {"dbcman", "dbcm", "dbcmserv"};

class Dbcman final : public IopService {
public:
    explicit Dbcman(IopHost& host) : host_(host) {}

    std::string_view name() const override { return "dbcman"; }
    std::span<const uint32_t> sids() const override { return dbcmanSids; }
    std::span<const std::string_view> moduleNames() const override { return dbcmanModules; }

    void reset() override {
        std::lock_guard<std::mutex> lock(mutex_);
        unknownRpcLogs_ = 0;
        versionQueries_ = 0;
        failedVersionReplies_ = 0;
    }

    IopRpcReply handleRpc(const IopRpcRequest& request) override {
        if (request.sid != dbcmanSid)
            return {};
        const IopRpcReply reply = servedReply(request);
        // Without a receive buffer there is nowhere to put an answer, so such a call is neither
        // counted nor logged, even when it asks for the version.
        if (request.receiveAddress == 0 || request.receiveSize == 0)
            return reply;
        if (request.function == checkVersion) {
            // Whole words only, four at most: a 10-byte buffer gets 2 words and a 64-byte one gets
            // 4. Bytes after them stay untouched.
            const uint32_t count = std::min<uint32_t>(request.receiveSize / 4, 4);
            bool written = false;
            if (wordsFit(request.receiveAddress, count)) {
                uint32_t words[4];
                std::fill(words, words + 4, reportedVersion);
                written = host_.writeEe(request.receiveAddress, words, 4ull * count);
            }
            // The flag is decided under the lock, so one caller alone sees the zero count, while
            // the host's log call runs after the lock is released.
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                first = versionQueries_ == 0;
                ++versionQueries_;
                if (!written)
                    ++failedVersionReplies_;
            }
            if (first)
                host_.log(1, "[DBCMAN:HLE] check-version reply=0x" + hex(reportedVersion));
            return reply;
        }
        bool say = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // At most 32 such lines are logged until reset sets the count back to zero.
            if (unknownRpcLogs_ < 32) {
                ++unknownRpcLogs_;
                say = true;
            }
        }
        if (say)
            host_.log(1, "[DBCMAN:stub] sid=0x" + hex(request.sid) + " rpc=0x" +
                             hex(request.function) + " send=0x" + hex(request.sendAddress) +
                             " sendSize=0x" + hex(request.sendSize) + " recv=0x" +
                             hex(request.receiveAddress) + " recvSize=0x" +
                             hex(request.receiveSize));
        return reply;
    }

    void appendStats(std::vector<IopServiceStat>& stats) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stats.push_back({"reported_version", reportedVersion, 1});
        stats.push_back({"version_queries", versionQueries_, 0});
        stats.push_back({"failed_version_replies", failedVersionReplies_, 0});
        stats.push_back({"unknown_rpc_logs", unknownRpcLogs_, 0});
    }

private:
    IopHost& host_;
    std::mutex mutex_;
    uint32_t unknownRpcLogs_ = 0;
    uint64_t versionQueries_ = 0;
    uint64_t failedVersionReplies_ = 0;
};

} // namespace

std::unique_ptr<IopService> DbcmanService::createService(IopHost& host) {
    return std::make_unique<Dbcman>(host);
}

} // namespace plexo::iop::detail
