/*
 * Gives tests a PS2Runtime whose scheduler only records calls. SetUp installs the factory, the
 * runtime's construction makes a RecordingScheduler through it, and the fixture finds that object
 * through the static last pointer. Guest memory is initialised before syncCoreSubsystems, which
 * has nothing to bind without it. The runtime owns the scheduler and the memory, so the scheduler
 * and rdram pointers end with it.
 */
#pragma once

// A runtime with its guest memory but no window, the boot program's code set
// and a scheduler that records what the runtime asks of it.

#include "runtime/core/ps2_runtime.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace core_test {

class RecordingScheduler final : public veskar2::EeSchedulerBase {
public:
    static inline RecordingScheduler* last = nullptr;

    RecordingScheduler() { last = this; }
    ~RecordingScheduler() override {
        // A newer scheduler may have taken over last, so only the one it points at clears it.
        if (last == this)
            last = nullptr;
    }

    bool chargeCycles(uint32_t cycles) override {
        charges.push_back(cycles);
        return leave;
    }
    void requestStop() override { ++stops; }
    uint64_t vblankCount() const override { return vblanks; }
    // Must not return, so it stores its arguments and throws; tests catch the logic_error and then
    // read them.
    [[noreturn]] void waitVblankThen(uint64_t target, int32_t result,
                                     veskar2::GuestContinuation continuation) override {
        waitTarget = target;
        waitResult = result;
        waitContinuation = std::move(continuation);
        throw std::logic_error("left for the scheduler");
    }
    R5900Context* currentThreadContext() override { return current; }

    std::vector<uint32_t> charges;
    bool leave = false;
    int stops = 0;
    uint64_t vblanks = 0;
    uint64_t waitTarget = 0;
    int32_t waitResult = 0;
    veskar2::GuestContinuation waitContinuation;
    R5900Context* current = nullptr;
};

inline std::unique_ptr<veskar2::EeSchedulerBase> makeRecordingScheduler(PS2Runtime&) {
    return std::make_unique<RecordingScheduler>();
}

// Registers the boot program's code set as the resident set (once).
inline bool registerBootCodeSet() {
    // A function-local static runs once, so a failed load is remembered and reported only by the
    // first call.
    static const bool registered = [] {
        std::string error;
        veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(VX_BOOT_CODE_SET, &error);
        if (module == nullptr) {
            ADD_FAILURE() << error;
            return false;
        }
        auto fn = reinterpret_cast<Ps2RegisterFn>(module->findSymbol("vxRegisterResident"));
        return fn != nullptr && veskar2::registerResidentSet(fn) == PS2_REGISTER_OK;
    }();
    return registered;
}

class RuntimeFixture : public testing::Test {
protected:
    void SetUp() override {
        // Has to come before the runtime is built, or last would not point at its scheduler.
        veskar2::setSchedulerFactory(&makeRecordingScheduler);
        runtime = std::make_unique<PS2Runtime>();
        scheduler = RecordingScheduler::last;
        ASSERT_NE(scheduler, nullptr);
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        ASSERT_TRUE(runtime->syncCoreSubsystems());
        rdram = runtime->memory().rdram();
        // 0x100 bytes below the top of the 32 MB.
        ctx.gpr[PS2_SP].u64[0] = 0x1FFFF00;
    }
    void TearDown() override {
        runtime.reset();
        veskar2::setSchedulerFactory(nullptr);
    }

    // offset counts bytes; memcpy lets it be unaligned.
    uint32_t rdramWord(uint32_t offset) const {
        uint32_t value;
        std::memcpy(&value, rdram + offset, 4);
        return value;
    }
    void setRdramWord(uint32_t offset, uint32_t value) { std::memcpy(rdram + offset, &value, 4); }

    std::unique_ptr<PS2Runtime> runtime;
    RecordingScheduler* scheduler = nullptr;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

} // namespace core_test
