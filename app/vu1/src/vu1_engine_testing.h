#pragma once

// What the tests of the VU1 engine reach besides its public header.

#include "vu1_worker.h"

#include <cstdint>

struct R5900Context;
class PS2Runtime;

namespace veskar2 {

// Forgets every choice and counter and reads the environment again (a
// worker still running is stopped first).
void resetVu1ForTest();
// Makes the next qnvu start fail with the given text (null: start normally).
void failQnvuStartForTest(const char* reason);
// The module's worker.
Vu1Worker& vu1WorkerForTest();
int vu1EngineNumber();
bool vu1QnvuActive();

// The runtime hooks as installVu1 binds them.
bool vu1OnVif1Send(PS2Runtime& runtime, std::vector<std::uint8_t>& bytes);
void vu1WaitHook(std::uint64_t reason);
void vu1XgkickSink(void* runtime, const std::uint8_t* packet, std::uint32_t bytes,
                   std::uint32_t vu1Offset);
bool vu0MicroCall(PS2Runtime* runtime, R5900Context* context, std::uint32_t address,
                  std::uint32_t rawArgument);
void callVu0OnQnvu(R5900Context& context, std::uint32_t address);

struct Vu0Counters {
    std::uint64_t calls;
    std::uint64_t verified;
    std::uint64_t mismatches;
};
Vu0Counters vu0Counters();
struct Vu1WaitCounts {
    std::uint64_t calls[9];
    std::uint64_t blocked[9];
};
Vu1WaitCounts vu1WaitCounts();
class FigShadow;
FigShadow& figShadowForTest();

// One event into the worker's ring, as the hooks record them.
void recordVu1EventForTest(std::uint64_t time, std::uint64_t duration, std::uint32_t a,
                           std::uint32_t b, std::uint32_t c, char kind);
// Changes the interpreter's result of a verified VU0 call before it is
// compared (null: none).
void setVu0ReferenceEditForTest(void (*edit)(R5900Context& reference));

} // namespace veskar2
