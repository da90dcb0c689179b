// Small stand-ins for libvx_engine2.so, one behaviour each (chosen when the
// test builds them): its picture is the send's first 32 bytes as one XGKICK
// packet.

#include "veskar2/vu1/kick_capture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Kept past the exit's destructors: a thread left behind may still write it.
alignas(veskar2::KickCapture) unsigned char storage[sizeof(veskar2::KickCapture)];
veskar2::KickCapture& record = *new (storage) veskar2::KickCapture;

[[maybe_unused]] bool cancelled(std::uint8_t* cancel) {
    return cancel != nullptr && std::atomic_ref<std::uint8_t>(*cancel).load() != 0;
}

[[maybe_unused]] std::atomic<bool> released{false};

} // namespace

#ifdef STUB_STUCK
// The stuck engine ignores the cancel until the test lets it go, however
// fast or slow the machine is.
extern "C" __attribute__((visibility("default"))) void vxe2StubReleaseForTest() {
    released.store(true);
}
#endif

extern "C" __attribute__((visibility("default"))) bool vxe2Init2(const char** error,
                                                                 std::uint64_t version) {
#ifdef STUB_INIT_FAILS
    (void)version;
    if (error != nullptr)
        *error = "no engine here";
    return false;
#else
    return version == veskar2::kReplayVersionWord || (error != nullptr && (*error = "version"));
#endif
}

#ifndef STUB_LACKS_REPLAY
extern "C" __attribute__((visibility("default"))) veskar2::KickCapture*
vxe2Replay(const veskar2::Vu1State*, const std::uint8_t* bytes, std::uint32_t size, std::int32_t,
           std::uint8_t* cancel, std::uint8_t* result) {
#ifdef STUB_REFUSES
    return nullptr;
#endif
    [[maybe_unused]] static int calls = 0;
    calls += 1;
    std::uint8_t ran = 1;
#ifdef STUB_STUCK
    // Bounded all the same, so that a test that fails before it lets the
    // engine go does not leave a thread spinning for ever.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!released.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
#endif
#if defined(STUB_SLOW) || defined(STUB_FIRST_WAITS)
#ifdef STUB_SLOW
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
#else
    // A send starting with 0x81 (the test's first in-between copy) lasts
    // until a newer job cancels it, however slowly that job comes; the
    // others end at once.
    const bool waits = size > 0 && bytes[0] == 0x81;
    const auto until = std::chrono::steady_clock::now() +
                       (waits ? std::chrono::seconds(30) : std::chrono::seconds(0));
#endif
    while (!cancelled(cancel) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ran = cancelled(cancel) ? 0 : 1;
#else
    (void)cancelled;
    (void)cancel;
#endif
    record.clear();
    std::uint8_t packet[32] = {};
    std::memcpy(packet, bytes, size < 32 ? size : 32);
#ifdef STUB_DIFFERS
    packet[0] ^= static_cast<std::uint8_t>(calls);
#endif
    record.collect(packet, 32, 0);
    if (result != nullptr)
        *result = ran;
    return &record;
}
#endif
