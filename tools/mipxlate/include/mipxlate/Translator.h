#pragma once

// Translation of guest functions into C++ on R5900Context, and the sources
// of one code set.

#include "mipxlate/Config.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mipxlate {

// The guest words a translation reads: the ELF's loadable file bytes with
// the configuration's patches applied.
using WordReader = std::function<std::optional<uint32_t>(uint32_t address)>;

// A function bound to a host handler instead of being translated.
struct StubBinding {
    bool syscallTable = false; // table A, else table B
    uint32_t index = 0;
    std::string name;
};

// What the translation of one set knows beyond the function itself.
struct SetContext {
    std::string symbolPrefix;
    // Every function start of the set: jumps there leave through the branch
    // service rather than being followed in line.
    std::set<uint32_t> functionStarts;
    // Indirect-jump targets known from the jump tables.
    std::set<uint32_t> jumpTableTargets;
    // The words of the image outside every function row that hold an
    // address inside one: the tables of an indirect jump that no jump table
    // describes are among them.
    std::set<uint32_t> codeAddressesInData;
    // The most instructions one host function holds: a longer guest
    // function is written as several host functions that go on in one
    // another, since the compiler's time on one host function grows
    // faster than its length.
    uint32_t partInstructions = 128;
};

// A piece of a translated function that may be compiled apart from the
// rest of it: its C++ text (with the declarations it needs) and the guest
// instructions it holds.
struct TranslatedPart {
    std::string code;
    uint32_t instructions = 0;
};

struct TranslatedFunction {
    std::string code; // the C++ text
    // The same function cut where its host functions meet, so that the
    // parts of a long one can go to different sources (and compile jobs);
    // a function written as one host function is one part.
    std::vector<TranslatedPart> parts;
    std::vector<uint32_t> entries; // guest addresses with a host entry, the start first
    uint32_t instructions = 0;     // words translated
    uint32_t unhandled = 0;        // instructions that could not be translated
    uint32_t decodeFailures = 0;   // words that are no instruction or were unreadable
};

// Host symbol of the entry at a guest address.
std::string entrySymbol(const std::string& prefix, uint32_t address);

// Translates the guest function [row.start, row.end). Every function start
// of the set inside the range becomes one of its entries (a row inside
// another one is served by it). An indirect jump other than a return can go
// to every address inside the function that its code (a LUI with its
// ADDIU or ORI) or the set's data refers to: each of them becomes an entry.
TranslatedFunction translateFunction(const FunctionRow& row, const SetContext& set,
                                     const WordReader& words);

// A host function that calls a handler of table A or B.
TranslatedFunction stubFunction(const FunctionRow& row, const SetContext& set,
                                const StubBinding& binding);

// The handler a stub name binds to, through the ABI's name lists and the
// analyzer's name rule; table B first for the few names both tables carry
// (those are the SDK routines).
std::optional<StubBinding> findStubBinding(const std::string& name);

} // namespace mipxlate
