#include "runtime/core/engine_standins.h"

#include <cstdio>
#include <mutex>

namespace veskar2 {
namespace {

void logOnce(std::once_flag& flag, const char* line) {
    std::call_once(flag, [line] { std::fprintf(stderr, "%s\n", line); });
}

std::once_flag vuLogged[2];

} // namespace

VuInterpreter::VuInterpreter(int unit) : unit_(unit) {
    reset();
}

void VuInterpreter::reset() {
    registers_ = VuRegisterState{};
    registers_.vf[0].f[3] = 1.0f;
    registers_.q = 1.0f;
}

VuRunResult VuInterpreter::runMicroProgram(uint8_t*, uint32_t, uint8_t*, uint32_t, GsFrontend*,
                                           void*, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++programsRefused_;
    logOnce(vuLogged[unit_ & 1],
            unit_ == 0 ? "[vu0] VU interpreter not built yet: micro programs do not run"
                       : "[vu1] VU interpreter not built yet: micro programs do not run");
    return {};
}

VuRunResult VuInterpreter::continueMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data,
                                                uint32_t dataSize, GsFrontend* gs, void* memory,
                                                uint32_t top, uint32_t itop, uint32_t cycleBudget) {
    return runMicroProgram(micro, microSize, data, dataSize, gs, memory, 0, top, itop, cycleBudget);
}

} // namespace veskar2

namespace ps2_stubs {

bool dispatchSifCommand(uint8_t*, PS2Runtime*, uint32_t, const void*, uint64_t) {
    static std::once_flag logged;
    veskar2::logOnce(logged, "[sif] SIF command handlers not built yet: IOP commands are not "
                             "handled");
    return false;
}

} // namespace ps2_stubs
