#pragma once

// A light setjmp/longjmp pair for leaving a C library (libjpeg) from its
// fatal-error callback. fastJumpTo skips the frames in between without
// unwinding them: their destructors do not run, and the frame that called
// fastJumpSet must still be live.

#include <cstddef>
#include <cstdint>

// The context of one fastJumpSet call: its return address, the callee-saved
// registers of the System V x86-64 ABI with the stack pointer after the call
// returns, and the MXCSR and x87 control words.
struct alignas(16) FastJumpBuffer {
    std::uint64_t returnAddress;
    std::uint64_t rbx;
    std::uint64_t rsp;
    std::uint64_t rbp;
    std::uint64_t r12;
    std::uint64_t r13;
    std::uint64_t r14;
    std::uint64_t r15;
    std::uint32_t mxcsr;
    std::uint16_t x87ControlWord;
    std::uint16_t reserved;
};

// The assembly depends on this layout.
static_assert(offsetof(FastJumpBuffer, rbx) == 8);
static_assert(offsetof(FastJumpBuffer, rsp) == 16);
static_assert(offsetof(FastJumpBuffer, r15) == 56);
static_assert(offsetof(FastJumpBuffer, mxcsr) == 64);
static_assert(offsetof(FastJumpBuffer, x87ControlWord) == 68);

extern "C" {
// Saves the context and returns 0; returns again, with the value given to
// fastJumpTo, after a jump.
__attribute__((returns_twice)) int fastJumpSet(FastJumpBuffer* buffer);
// Restores the context so that the earlier fastJumpSet returns `value`
// (0 is passed on unchanged).
[[noreturn]] void fastJumpTo(const FastJumpBuffer* buffer, int value);
}
