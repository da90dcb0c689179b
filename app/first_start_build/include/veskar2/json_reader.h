#pragma once

// The build's own small JSON reader, and the two JSON files of the compiler
// folder it reads: rows/manifest.json and recomp_overrides.json.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

struct JsonMember;

struct JsonValue {
    enum Kind : int { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    Kind kind = Null;
    bool boolValue = false;
    double number = 0.0;
    std::string string; // UTF-8, escapes resolved
    std::vector<JsonValue> elements;
    // In file order; a repeated key is a second member.
    std::vector<JsonMember> members;

    // The first member with exactly this key, or null (also for non-objects).
    const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// A lenient reader: numbers are whatever strtod takes from the next 32
// characters, any escaped character but b f n r t u stands for itself, and
// control characters in strings are kept. A syntax error clears ok() and the
// parse unwinds; the reader never says where.
class JsonParser {
public:
    // Nesting deeper than this is refused, so that a hostile file cannot
    // exhaust the stack.
    static constexpr int maxDepth = 256;

    explicit JsonParser(std::string_view text) : text_(text) {}

    // Parses one value at the current position into `value`.
    void parseValue(JsonValue& value);
    // Parses a string at the current position, appending its bytes to `out`.
    bool parseString(std::string& out);
    void skipWhiteSpace();

    bool ok() const { return ok_; }
    bool atEnd() const { return position_ >= text_.size(); }
    std::size_t position() const { return position_; }

private:
    void parseValue(JsonValue& value, int depth);
    void parseObject(JsonValue& value, int depth);
    void parseArray(JsonValue& value, int depth);
    void parseNumber(JsonValue& value);
    bool fail() {
        ok_ = false;
        return false;
    }

    std::string_view text_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// True when the text is one JSON object with nothing but white space after it.
bool parseJsonObjectText(std::string_view text, JsonValue& value);
// The same for a whole file; false also when it cannot be read.
bool readJsonObjectFile(const std::filesystem::path& path, JsonValue& value);

// recomp_overrides.json.
struct OverrideEntry {
    std::string entry;
    std::string why;
};
struct OverridePatch {
    std::uint32_t address = 0;
    std::uint32_t original = 0;
    std::uint32_t value = 0;
    std::string why;
};
struct RecompOverrides {
    std::vector<OverrideEntry> skip;
    std::vector<OverrideEntry> extraStubs;
    std::vector<OverrideEntry> unbind;
    std::vector<OverridePatch> patches;
};

// The array under `key`, each element an object with string members "entry"
// and "why"; false when any of that does not hold.
bool readOverrideList(const JsonValue& root, std::string_view key,
                      std::vector<OverrideEntry>& list);

// Fills `overrides` from the file. False with the error text "unreadable
// recomp_overrides.json", "unknown overrides format", "overrides: bad list",
// "overrides: no patches" or "overrides: bad patch". A patch number without
// any hexadecimal digit throws std::invalid_argument, one above 32 bits
// std::out_of_range; the build turns either into its failure.
bool loadRecompOverrides(const std::filesystem::path& path, RecompOverrides& overrides,
                         std::string& error);
// The same for a parsed root object.
bool recompOverridesFromJson(const JsonValue& root, RecompOverrides& overrides, std::string& error);

// A hexadecimal number as the standard unsigned conversion reads it (leading
// white space, a sign and "0x" allowed; it ends at the first non-digit),
// limited to 32 bits; throws as loadRecompOverrides says.
std::uint32_t parseHex32(const std::string& text);

// "boot_elf_sha256" of rows/manifest.json in the compiler folder; "" when the
// file is unreadable or not an object, or the member is missing or not a
// string. Never throws.
std::string rowsBootElfSha256(const std::filesystem::path& compilerFolder);

} // namespace veskar2
