#pragma once

// The processor test. This header is also read by the gate's own units,
// which are built for baseline x86-64 and use no C++ library code, so it
// includes C headers only.
#include <stdint.h>

namespace veskar2 {

// The words of CPUID and XGETBV the test looks at.
struct CpuFeatureWords {
    int32_t maxBasicLeaf; // CPUID 0, EAX
    uint32_t leaf1Ecx;    // CPUID 1, ECX
    uint64_t xcr0;        // XGETBV 0; 0 when OSXSAVE is missing
    uint32_t leaf7Ebx;    // CPUID 7.0, EBX; 0 when leaf 7 is missing
    uint32_t ext1Ecx;     // CPUID 0x80000001, ECX
};

CpuFeatureWords readCpuFeatureWords();

// The x86-64-v3 test: SSE3 to SSE4.2, SSSE3, FMA, CMPXCHG16B, MOVBE, POPCNT,
// OSXSAVE, AVX, F16C with the SSE and AVX state saved by the system, BMI1,
// AVX2, BMI2, LAHF/SAHF and LZCNT.
bool cpuFeaturesMeetRequirements(const CpuFeatureWords& words);
bool cpuMeetsRequirements();

const char* cpuTooOldMessage();

// The gate's failure: the message box when a display exists and
// VX_NO_MESSAGE_BOX does not, otherwise the message on standard error; then
// the process ends at once with exit code 26.
[[noreturn]] void failProcessorGate();

// The gate itself, run before main by the program's static initialiser.
void runProcessorGate();

// main's repeat of the test. VX_CPU_CHECK_TEST=fail forces the failure.
// On failure the message goes to standard error and, unless
// VX_NO_MESSAGE_BOX exists, into a message box; the caller exits with 26.
bool checkCpuAvx2();

} // namespace veskar2
