#pragma once

// The HLE audit: the runtime's host versions of the game's SDK routines run
// side by side with the game's own compiled copies (the audit code set) from
// the same prepared guest state, and every result register and RDRAM word is
// compared.

#include "ps2_guest_abi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class PS2Runtime;

namespace veskar2 {

// One case: writes the argument registers and guest memory.
struct AuditCase {
    std::string label;
    std::function<void(R5900Context&, uint8_t*)> setup;
    // Close 32-bit floats (f0 and memory words) do not count as differences.
    bool floatTolerance = false;
};

struct AuditRoutine {
    uint32_t address = 0;
    std::vector<AuditCase> cases;
};

// Ordered by the bytes of the names, so the report is too.
using AuditRoutineMap = std::map<std::string, AuditRoutine>;

// Creates the routine's entry when needed, sets its address and appends the case.
void addAuditCase(AuditRoutineMap& map, const std::string& name, uint32_t address, AuditCase c);

// The whole catalogue of audited routines and their cases.
AuditRoutineMap buildAuditCatalogue();

// The guest places the cases use.
inline constexpr uint32_t auditWorkArea = 0x1F00000;
inline constexpr uint32_t auditWorkAreaBytes = 0x4000;

// The seed of the case numbered w (from 1).
uint32_t auditSeed(uint32_t w);
// Fills the 16 KiB work area with the byte pattern of a seed.
void fillAuditWorkArea(uint8_t* rdram, uint32_t seed);
// The libvu0 inputs of variant v (n: the vector-count form of RotTransPersN).
void fillVu0AuditInputs(R5900Context& ctx, uint8_t* rdram, int v, bool n);

// Which result register is compared: 0 v0 exactly, 1 the sign of v0, 2 f0, 3 none.
int auditReturnKind(const std::string& name);

// Two 32-bit words read as single floats: neither infinite nor NaN, and
// within max(1, |a|, |b|) x 1e-5 of each other.
bool floatsClose(uint32_t a, uint32_t b);

// Calls fn with ctx (pc first set to 0), then follows the guest functions
// it leaves for until ctx.pc is the return sentinel 0xFFF0, at most 10000
// more calls; true when it got there.
bool callGuestUntilReturn(PS2Runtime& runtime, HostHandler fn, R5900Context& ctx);

// The audit over the loaded audit set; the number of mismatching cases, or
// -1 when the audit set is missing or does not register.
int runHleAudit(PS2Runtime& runtime);
// The same with the given registration function (null: no audit set).
int runHleAuditWith(PS2Runtime& runtime, Ps2RegisterFn registerAudit);

} // namespace veskar2
