// Recording fakes of the HUD rebuild's two calls, in place of the shell's
// forwarders to it.
#include "asset_test_support.h"

#include <cstring>

namespace vxtest {

HudFake& hudFake() {
    static HudFake fake;
    return fake;
}

} // namespace vxtest

namespace veskar2 {

void pushHudFrames(const std::uint8_t* lumaMap, const std::uint32_t* sourceWords) {
    vxtest::HudFake& fake = vxtest::hudFake();
    while (fake.holdPush.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::lock_guard<std::mutex> hold(fake.mutex);
    fake.pushedLumas.emplace_back(lumaMap, lumaMap + hudLumaBytes);
    fake.pushedSources.emplace_back(sourceWords, sourceWords + hudSourceWords);
}

bool takeHudPending(std::uint32_t* destination) {
    vxtest::HudFake& fake = vxtest::hudFake();
    const std::lock_guard<std::mutex> hold(fake.mutex);
    ++fake.takeCalls;
    if (!fake.pending) {
        return false;
    }
    std::memcpy(destination, fake.pending->data(), hudSourceBytes);
    fake.pending.reset();
    return true;
}

} // namespace veskar2
