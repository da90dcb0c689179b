// The IPU stand-in used until the movie services install their engine, and
// the factory through which they install it.

#include "platform/log.h"
#include "runtime/memory/ipu_device.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace veskar2 {

namespace {

// Behaves as an idle device whose registers read 0 and whose output stays empty. The input source
// is stored but never called.
class AbsentIpu final : public IpuDevice {
public:
    void tick(uint64_t) override {}
    uint32_t readRegister(uint32_t) override { return 0; }
    void writeRegister(uint32_t address, uint32_t) override {
        // The unsigned difference wraps for lower addresses, so only 0x10002000 to 0x10002003
        // triggers the report.
        if (address - 0x10002000u <= 3) {
            reportOnce();
        }
    }
    bool popOutputQuadword(uint8_t destination[16]) override {
        // Zeroed even though the pop fails, so a caller that ignores the result still reads
        // defined bytes.
        std::memset(destination, 0, 16);
        return false;
    }
    uint32_t readOutput(uint8_t*, uint32_t) override { return 0; }
    uint32_t readyOutputBytes() const override { return 0; }
    void writeInFifo(const uint8_t*) override { reportOnce(); }
    void resumeFromDma() override {}
    void setInputSource(IpuInputSource source) override { source_ = std::move(source); }

private:
    static void reportOnce() {
        static std::atomic<bool> reported{false};
        // exchange lets exactly one caller print, across all instances and threads.
        if (!reported.exchange(true)) {
            log::print(log::blocks::ipuAbsent,
                       "no IPU engine installed: commands and input are dropped\n");
        }
    }
    IpuInputSource source_;
};

} // namespace

std::unique_ptr<IpuDevice> makeAbsentIpu() {
    return std::make_unique<AbsentIpu>();
}

namespace {
std::atomic<IpuFactory> installedFactory{nullptr};
} // namespace

// Affects later makeIpu calls only; devices already made stay in use, and null brings back the
// absent one.
void setIpuFactory(IpuFactory factory) {
    installedFactory.store(factory, std::memory_order_release);
}

std::unique_ptr<IpuDevice> makeIpu() {
    const IpuFactory factory = installedFactory.load(std::memory_order_acquire);
    std::unique_ptr<IpuDevice> ipu = factory != nullptr ? factory() : nullptr;
    // A factory that returns null also ends here, so PS2Memory can use the device without a null
    // test.
    return ipu ? std::move(ipu) : makeAbsentIpu();
}

} // namespace veskar2
