#pragma once

// Emitted code run natively: a body wrapped in the preserved-register frame
// of generated code and entered through an ms_abi pointer.

#include "orvex/common/ExecutableMemory.h"
#include "orvex/emitter/Emitter.h"
#include "orvex/emitter/Simd.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace snippet {

using namespace x86Emitter;

using Fn = void(__attribute__((ms_abi)) *)();

// The call sits in a function of its own: g++ 12 can address its locals
// from the wrong stack offset right after an ms_abi call it inlined.
__attribute__((noinline)) inline void callEmitted(const std::uint8_t* at) {
    reinterpret_cast<Fn>(const_cast<std::uint8_t*>(at))();
}

inline std::uint8_t* codeArea() {
    static auto* area = static_cast<std::uint8_t*>(
        MapExecutableNearImage(reinterpret_cast<const void*>(&codeArea), 1 << 20));
    return area;
}

inline bool hostHasAvx() {
    return __builtin_cpu_supports("avx");
}

// Emits `body` as a function with the preserved registers saved, runs it
// and gives the bytes the body itself emitted.
inline std::size_t runEmitted(bool avx, const std::function<void()>& body) {
    static std::size_t used = 0;
    if (used > (std::size_t{1} << 20) - 65536)
        used = 0;
    std::uint8_t* at = codeArea() + used;
    SetCursor(at);
    SetRbxBase(nullptr);
    const bool savedAvx = avxEnabled;
    avxEnabled = avx;
    std::size_t bodyBytes = 0;
    {
        StackFrameScope frame(false, true, 0);
        std::uint8_t* start = GetCursor();
        body();
        bodyBytes = static_cast<std::size_t>(GetCursor() - start);
    }
    Ret();
    avxEnabled = savedAvx;
    used = (static_cast<std::size_t>(GetCursor() - codeArea()) + 63) & ~std::size_t{63};
    callEmitted(at);
    return bodyBytes;
}

} // namespace snippet
