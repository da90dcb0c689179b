#pragma once

// The C++ text of single guest instructions, shared by the parts of the
// translator: the register operands, the code of plain instructions and
// branch conditions.

#include "elfsift_decoder/R5900Decoder.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace mipxlate::xlate {

using mipforge::Instruction;
using mipforge::InstructionId;
using Id = mipforge::InstructionId;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The guest registers of the function being written live in host locals
// from its entry on: mxR<n> holds the low 64 bits, mxW<n> the low word of
// the same value, so that 32-bit work carries no sign extension from pass
// to pass (the compiler drops whichever form nothing reads). The accessors
// below name them and note which registers the function reads and writes,
// so that its prologue loads them and MX_SPILL and MX_FILL move them to and
// from the context around everything outside the function that can read or
// change them there.
struct RegisterUse {
    std::set<unsigned> used; // every register with locals
    // What the code written since the last reset reads and writes, as masks
    // of register numbers.
    uint32_t reads = 0;
    uint32_t writes = 0;
    bool paused = false;
};
extern thread_local RegisterUse* registerUse;

void noteUse(unsigned r, bool write);
std::string wide(unsigned r, bool write = false);
std::string word(unsigned r, bool write = false);

// Register operands as C++ expressions; register 0 reads as zero.
std::string u64(unsigned r);
std::string s64(unsigned r);
std::string u32(unsigned r);
std::string s32(unsigned r);
// Writes of a register's full 64 bits, of its sign-extended low word, and
// of the low word alone.
std::string set32(unsigned r, const std::string& v);
std::string set64(unsigned r, const std::string& v);
std::string setLow32(unsigned r, const std::string& v);
std::string discard(const std::string& v);
std::string address(const Instruction& in);
std::string hex(uint32_t v);
std::string vfRead(unsigned r);
std::string raise(uint32_t at, int code);

constexpr int exceptionOverflow = 12;
constexpr int exceptionTrap = 13;

// The code of an instruction that does not change control flow; nothing
// when it cannot be translated.
std::optional<std::string> plainCode(const Instruction& in);
std::string guardAccesses(const std::string& code);
bool needsContext(const std::string& code);
// The code of a plain instruction in the function's body.
std::optional<std::string> bodyCode(const Instruction& in);

bool isControl(const Instruction& in);
std::optional<std::string> branchCondition(const Instruction& in);
bool branchLinks(Id id);
bool isLikely(Id id);

} // namespace mipxlate::xlate
