// libvx_engine2.so: a second VU1 engine of its own (a private qnvu copy) and
// one replay record behind two exports. The program loads it from its own
// folder and calls both from one thread.

#include "veskar2/vu1/kick_capture.h"
#include "veskar2/vu1/qnvu_engines.h"

#include "qnvu/Qnvu.h"

#include <cstdint>
#include <string>

namespace {

veskar2::KickCapture record;
std::string lastError;

} // namespace

extern "C" {

__attribute__((visibility("default"))) bool vxe2Init2(const char** error, std::uint64_t version) {
    if (version != veskar2::kReplayVersionWord) {
        if (error != nullptr)
            *error = "libvx_engine2.so was built from another version of the replay types";
        return false;
    }
    QnvuConfig config;
    config.vu1Recompiler = veskar2::kQnvuRecompilerComplete ? 1 : 0;
    config.vu1ClampMode = 1;
    config.iBitHack = 0;
    config.statusFlagHack = 1;
    config.xgkickSync = 0;
    config.sink = veskar2::KickCapture::collectSink;
    config.sinkContext = &record;
    config.vu0Recompiler = veskar2::kQnvuRecompilerComplete ? 1 : 0;
    config.vu0ClampMode = -1;
    config.vu1CacheMiB = 0;
    if (!qnvuInit(config, &lastError)) {
        if (error != nullptr)
            *error = lastError.c_str();
        return false;
    }
    record.dataMemory = qnvuVu1DataMemory();
    record.microMemory = qnvuVu1MicroMemory();
    record.timing = 0;
    record.cycleSlice = 2048;
    return true;
}

__attribute__((visibility("default"))) veskar2::KickCapture*
vxe2Replay(const veskar2::Vu1State* state, const std::uint8_t* bytes, std::uint32_t size,
           std::int32_t fbrst, std::uint8_t* cancel, std::uint8_t* result) {
    if (state == nullptr || !record.loadState(*state))
        return nullptr;
    record.clear();
    record.cancel = cancel;
    record.fbrst = static_cast<std::uint32_t>(fbrst);
    record.stopped = 0;
    const bool ended = record.replaySend(bytes, size);
    if (result != nullptr)
        *result = ended ? 1 : 0;
    record.cancel = nullptr;
    return &record;
}

} // extern "C"
