#include "runtime/iop/iop_system.h"
#include "service_replies.h"

#include <array>

namespace plexo::iop::detail {
namespace {

constexpr uint32_t libSdSid = 0x80000701;
constexpr std::array<uint32_t, 1> libSdSids = {libSdSid};
constexpr std::array<std::string_view, 1> libSdModules = {"libsd"};

// The sound library's RPCs go to the sound bank, which plays the registered
// clips; the bank's reaction does not change the reply.
class LibSd final : public IopService {
public:
    explicit LibSd(IopHost& host) : host_(host) {}

    std::string_view name() const override { return "libsd"; }
    std::span<const uint32_t> sids() const override { return libSdSids; }
    std::span<const std::string_view> moduleNames() const override { return libSdModules; }
    void reset() override {}
    IopRpcReply handleRpc(const IopRpcRequest& request) override {
        if (request.sid != libSdSid)
            return {};
        host_.libSdRpc(libSdSid, request.function, {request.sendAddress, request.sendSize},
                       {request.receiveAddress, request.receiveSize});
        return servedReply(request);
    }
    void appendStats(std::vector<IopServiceStat>&) override {}

private:
    IopHost& host_;
};

} // namespace

std::unique_ptr<IopService> LibSdService::createService(IopHost& host) {
    return std::make_unique<LibSd>(host);
}

} // namespace plexo::iop::detail
