// Built for baseline x86-64 (see CMakeLists.txt): this code runs before the
// program knows that the processor can run the rest. No C++ library code
// runs here, only C headers and SDL's C interface; the log's table is read
// at compile time only.
#include "veskar2/cpu_gate.h"

#include "platform/display_check.h"
#include "platform/early_exit.h"
#include "platform/env_switches.h"
#include "platform/log.h"

#include <SDL.h>
#include <cpuid.h>
#include <stdlib.h>
#include <string.h>

#define VX_CPU_MESSAGE                                                                             \
    "This PC's processor is too old for Veskar II PC.\n\nIt needs AVX2 (Intel Core 4th "           \
    "generation \"Haswell\", 2013, or AMD \"Excavator\" / Ryzen, 2015, or newer)."

namespace veskar2 {
namespace {

const char kCaption[] = "Veskar II PC";
constexpr char kMessage[] = VX_CPU_MESSAGE;

// The line for standard error, joined before the program runs: the gate
// writes it unbuffered, perhaps before the standard streams are set up.
struct ErrorLine {
    // The message's terminating zero makes room for the line feed.
    char text[log::blocks::veskar2Err.tag.size() + sizeof kMessage];
};

consteval ErrorLine joinErrorLine() {
    ErrorLine line{};
    size_t n = 0;
    for (const char c : log::blocks::veskar2Err.tag) {
        line.text[n++] = c;
    }
    for (size_t i = 0; i + 1 < sizeof kMessage; ++i) {
        line.text[n++] = kMessage[i];
    }
    line.text[n] = '\n';
    return line;
}

constexpr ErrorLine kErrorLine = joinErrorLine();

constexpr uint32_t kLeaf1EcxMask = 0x38D83201u;
constexpr uint32_t kLeaf7EbxMask = 0x128u;
constexpr uint32_t kExt1EcxMask = 0x21u; // LAHF/SAHF (bit 0), LZCNT (bit 5)
constexpr uint64_t kXcr0SseAvx = 0x6u;   // SSE (bit 1) and AVX (bit 2) state
constexpr uint32_t kOsxsave = 1u << 27;

uint64_t readXcr0() {
    uint32_t eax = 0;
    uint32_t edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

bool boxWanted() {
    return !env::on("VX_NO_MESSAGE_BOX") && displayAvailable();
}

bool showBox() {
    return boxWanted() &&
           SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, kCaption, kMessage, nullptr) == 0;
}

void writeErrorLine() {
    writeToStandardError(kErrorLine.text, sizeof kErrorLine.text);
}

} // namespace

CpuFeatureWords readCpuFeatureWords() {
    CpuFeatureWords w{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    w.maxBasicLeaf = static_cast<int32_t>(a);
    __cpuid(1, a, b, c, d);
    w.leaf1Ecx = c;
    if ((w.leaf1Ecx & kOsxsave) != 0) {
        w.xcr0 = readXcr0();
    }
    if (w.maxBasicLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        w.leaf7Ebx = b;
    }
    // Every x86-64 processor has the extended leaf 0x80000001.
    __cpuid(0x80000001u, a, b, c, d);
    w.ext1Ecx = c;
    return w;
}

bool cpuFeaturesMeetRequirements(const CpuFeatureWords& w) {
    return w.maxBasicLeaf >= 7 && (w.leaf1Ecx & kLeaf1EcxMask) == kLeaf1EcxMask &&
           (w.xcr0 & kXcr0SseAvx) == kXcr0SseAvx && (w.leaf7Ebx & kLeaf7EbxMask) == kLeaf7EbxMask &&
           (w.ext1Ecx & kExt1EcxMask) == kExt1EcxMask;
}

bool cpuMeetsRequirements() {
    return cpuFeaturesMeetRequirements(readCpuFeatureWords());
}

const char* cpuTooOldMessage() {
    return kMessage;
}

void failProcessorGate() {
    if (!showBox()) {
        writeErrorLine();
    }
    exitAtOnce(26);
}

void runProcessorGate() {
    if (!cpuMeetsRequirements()) {
        failProcessorGate();
    }
}

bool checkCpuAvx2() {
    const bool ok = cpuMeetsRequirements();
    const char* test = env::text("VX_CPU_CHECK_TEST");
    if (ok && (test == nullptr || strcmp(test, "fail") != 0)) {
        return true;
    }
    writeErrorLine();
    showBox();
    return false;
}

} // namespace veskar2
