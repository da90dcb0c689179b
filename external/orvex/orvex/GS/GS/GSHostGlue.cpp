// The fixed answers the GS core gives itself where an emulator host would
// answer, and the code area of the software renderer's code generator.

#include <mutex>

#include "orvex/GS/GSHost.h"
#include "orvex/common/ExecutableMemory.h"
#include "platform/descriptors.h"

namespace OrvexGs {

const char* GSHostGameSerial() {
    return "SLUS-29713";
}

int GSHostPacingMode() {
    return 0;
}

bool GSHostPresentQuery() {
    return false;
}

const std::vector<int>& GSProcessorList() {
    static const std::vector<int> none;
    return none;
}

void GSCloseHandle(std::uintptr_t, int* handle) {
    if (handle != nullptr && *handle >= 0) {
        veskar2::closeDescriptor(*handle);
        *handle = -1;
    }
}

void GSHostNotifyFrameStats(float, const std::uint64_t[2]) {}
void GSHostNotifyPresentation(bool, bool, bool) {}
void GSHostNotifySoftwareThreads(int) {}

void* ReserveNearImageCode(std::size_t offset) {
    static std::once_flag once;
    static std::uint8_t* area = nullptr;
    std::call_once(once, [] {
        // Anchored on this library's code, so generated code reaches it with
        // 32-bit displacements. It runs there and is never writable there:
        // the code generators write through its writable view.
        area = static_cast<std::uint8_t*>(MapExecutableNearImage(
            reinterpret_cast<const void*>(&ReserveNearImageCode), kNearImageCodeSize));
    });
    if (area == nullptr || offset < kNearImageCodeFirst || offset > kNearImageCodeLast) {
        return nullptr;
    }
    return area + (offset - kNearImageCodeFirst);
}

} // namespace OrvexGs
