#pragma once

// Writes the recompiler's TOML configuration from the analyzer's results.
// The layout is a contract with its readers, so the file is written line by
// line rather than through a TOML library.

#include "elfsift_analyzer/AnalysisRecords.h"
#include "elfsift_elf/ProgramRecords.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mipforge {

struct TomlView {
    const std::string& inputPath;
    const std::vector<Function>& functions;
    const std::unordered_set<std::string>& stubNames;
    const std::unordered_set<std::string>& entryPointNames;
    const std::unordered_map<std::uint32_t, std::uint32_t>& mmioAccesses;
    const std::vector<JumpTable>& jumpTables;
    const std::map<std::uint32_t, std::uint32_t>& patches;
    const std::map<std::uint32_t, std::string>& patchReasons;
    const std::map<std::uint32_t, std::string>& performanceCritical;
};

class TomlWriter {
public:
    // Writes the file through a temporary name beside it and renames it into
    // place, so a failed write never leaves a truncated file behind. False,
    // with the reason on standard error, when the file cannot be opened or
    // written; a file-system error while creating the output folder throws
    // std::filesystem::filesystem_error.
    static bool write(const TomlView& view, const std::string& tomlPath);

    // The file's text, and the output folder it names (as written, with "/"
    // separators and a final "/").
    static std::string render(const TomlView& view, const std::string& tomlPath);
    static std::string outputDirectoryValue(const std::string& tomlPath);
};

// The text of a TOML basic string (without its quotes). Backslashes are
// doubled; a double quote, every control character and every byte that is
// not part of valid UTF-8 become \uXXXX escapes (an invalid byte is taken as
// the code point of the same value). No double-quote character is ever
// written, so a reader that takes the text between the first two quotes of a
// line still sees the whole value.
std::string tomlBasicString(std::string_view text);

// Text safe inside a TOML comment: control characters other than tab, and
// bytes that are not valid UTF-8, are written as visible \uXXXX sequences.
std::string tomlCommentText(std::string_view text);

} // namespace mipforge
