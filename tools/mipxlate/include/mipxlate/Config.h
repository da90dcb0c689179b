#pragma once

// The recompiler configuration (the TOML a build writes per code set) and
// the function rows it names.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mipxlate {

struct InstructionPatch {
    uint32_t address = 0;
    uint32_t value = 0;
};

// The most entries a jump table has; the reader refuses an index past it.
inline constexpr uint32_t jumpTableEntryLimit = 999;

struct JumpTable {
    uint32_t address = 0;
    std::vector<uint32_t> targets; // in entry order
};

struct Config {
    std::string input;        // the ELF, relative to the working folder
    std::string functionRows; // ghidra_output: the Name,Start,End,Size rows
    std::string output;       // output folder
    bool singleFileOutput = false;
    bool guestAbi = false;
    std::string guestSetId;
    std::string tableRegisterFunction;
    std::string symbolPrefix;
    std::vector<std::string> stubs;
    std::vector<std::string> untrackedStubs;
    std::vector<std::string> entryPoints;
    std::vector<std::string> skip;
    std::vector<InstructionPatch> patches;
    std::vector<JumpTable> jumpTables;
};

// Reads the configuration text. False with a one-line reason in error for
// text that is not the TOML subset the build writes, for values of the wrong
// type and for a missing [general] input.
bool parseConfig(const std::string& text, Config& config, std::string& error);

// One function row: the guest range [start, end).
struct FunctionRow {
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
};

// Reads "Name,Start,End,Size" rows (numbers in hexadecimal, with or without
// 0x). The header line is required; false with the line number in error for
// a row that does not parse.
bool parseFunctionRows(const std::string& text, std::vector<FunctionRow>& rows, std::string& error);

// A name list element: the name before the first "@", and the hexadecimal
// address after it when there is one.
struct NamedEntry {
    std::string name;
    std::optional<uint32_t> address;
};
std::optional<NamedEntry> parseNamedEntry(const std::string& element);

} // namespace mipxlate
