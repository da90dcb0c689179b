/*
 * Reads JSON text into a JsonValue tree by recursive descent, then turns such trees into the
 * recompiler overrides or a single digest string. The parser keeps one cursor into the text and
 * one success flag; a failed step drops the flag, and the loops test it before reading on, so the
 * first error ends the parse. Both file loaders go through parseJsonObjectText, which accepts one
 * object and nothing after it. The override functions fill a local result and hand it over once it
 * is complete.
 */
#include "veskar2/json_reader.h"

#include "veskar2/build_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace veskar2 {

namespace {

// The C library's white space in the "C" locale; bytes of 128 and above never are.
bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives -1 for a character that is no hexadecimal digit. Both letter cases count, so 'b' and 'B'
// each give 11.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The code comes from four hexadecimal digits, so it is at most 0xFFFF and three bytes are enough.
// For example 0xE9 takes the middle branch: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        // Surrogate halves are written as they stand, one escape at a time.
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace

// Searches in text order, so the first of two equal keys wins. A parsed value that is not an
// object has no members and gives null for any key, which lets callers look up keys without
// testing the kind first. The pointer leads into this value's own members and lives no longer than
// they do.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& member : members) {
        if (member.key == key) {
            return &member.value;
        }
    }
    return nullptr;
}

void JsonParser::skipWhiteSpace() {
    while (position_ < text_.size() && isJsonSpace(text_[position_])) {
        ++position_;
    }
}

void JsonParser::parseValue(JsonValue& value) {
    parseValue(value, 0);
}

void JsonParser::parseValue(JsonValue& value, int depth) {
    // Clears what the caller passed in: the branches below append to members, elements and string,
    // and the null and false branches rely on the defaults.
    value = JsonValue{};
    skipWhiteSpace();
    if (atEnd()) {
        fail();
        return;
    }
    const std::string_view rest = text_.substr(position_);
    const char c = rest.front();
    if (c == '{') {
        parseObject(value, depth);
    } else if (c == '[') {
        parseArray(value, depth);
    } else if (c == '"') {
        value.kind = JsonValue::String;
        parseString(value.string);
    } else if (rest.substr(0, 4) == "true") {
        // A prefix match is enough. In "truex" the x stays at the cursor, and the caller refuses
        // it where it expects a comma, a closing bracket or the end.
        value.kind = JsonValue::Bool;
        value.boolValue = true;
        position_ += 4;
    } else if (rest.substr(0, 5) == "false") {
        value.kind = JsonValue::Bool;
        position_ += 5;
    } else if (rest.substr(0, 4) == "null") {
        position_ += 4;
    } else {
        parseNumber(value);
    }
}

void JsonParser::parseObject(JsonValue& value, int depth) {
    value.kind = JsonValue::Object;
    // The outermost container has depth 0, so at most maxDepth of them nest. This bounds the
    // recursion, and with it the stack that deeply nested text can use.
    if (depth >= maxDepth) {
        fail();
        return;
    }
    ++position_;
    skipWhiteSpace();
    if (!atEnd() && text_[position_] == '}') {
        ++position_;
        return;
    }
    while (ok_) {
        skipWhiteSpace();
        std::string key;
        // The loop returns here after a comma, so {"a":1,} fails: the closing brace is not the
        // quote that starts a key.
        if (!parseString(key)) {
            return;
        }
        skipWhiteSpace();
        if (atEnd() || text_[position_] != ':') {
            fail();
            return;
        }
        ++position_;
        // The member is added first and its value parsed in place. The reference stays good
        // because the nested call grows only vectors inside the new value, not this one.
        value.members.push_back({std::move(key), JsonValue{}});
        parseValue(value.members.back().value, depth + 1);
        if (!ok_) {
            return;
        }
        skipWhiteSpace();
        if (atEnd()) {
            fail();
            return;
        }
        const char c = text_[position_++];
        if (c == '}') {
            return;
        }
        if (c != ',') {
            fail();
            return;
        }
    }
}

void JsonParser::parseArray(JsonValue& value, int depth) {
    value.kind = JsonValue::Array;
    if (depth >= maxDepth) {
        fail();
        return;
    }
    ++position_;
    skipWhiteSpace();
    if (!atEnd() && text_[position_] == ']') {
        ++position_;
        return;
    }
    while (ok_) {
        // In [1,] the second round finds the closing bracket where a value should start; it ends
        // up in parseNumber, which fails, so a trailing comma is an error.
        value.elements.emplace_back();
        parseValue(value.elements.back(), depth + 1);
        if (!ok_) {
            return;
        }
        skipWhiteSpace();
        if (atEnd()) {
            fail();
            return;
        }
        const char c = text_[position_++];
        if (c == ']') {
            return;
        }
        if (c != ',') {
            fail();
            return;
        }
    }
}

void JsonParser::parseNumber(JsonValue& value) {
    // strtod decides what a number is, over at most the next 32 characters.
    char buffer[33];
    // strtod needs a terminating NUL, which a string_view does not promise, hence the bounded
    // copy. A number of 40 digits is cut after 32, and the 8 left over then fail the parse in the
    // caller.
    const std::size_t length = std::min<std::size_t>(32, text_.size() - position_);
    std::memcpy(buffer, text_.data() + position_, length);
    buffer[length] = '\0';
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a good number fail.
    errno = 0;
    const double number = std::strtod(buffer, &end);
    if (end == buffer || errno == ERANGE) {
        fail();
        return;
    }
    value.kind = JsonValue::Number;
    value.number = number;
    // Moves past only what strtod used: two characters for "12, 3", leaving the comma to the
    // caller.
    position_ += static_cast<std::size_t>(end - buffer);
}

// Appends to out without clearing it, so callers pass an empty string. Bytes other than the quote
// and the backslash are copied unchanged, line breaks included. After a failure out holds what was
// decoded up to that point.
bool JsonParser::parseString(std::string& out) {
    if (atEnd() || text_[position_] != '"') {
        return fail();
    }
    ++position_;
    while (position_ < text_.size()) {
        const char c = text_[position_++];
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (atEnd()) {
            break;
        }
        const char e = text_[position_++];
        switch (e) {
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            // Exactly four hexadecimal digits. Anything else is a syntax
            // error, never an exception: the start-up check reads this file
            // and must not end the program over an edited escape.
            if (text_.size() - position_ < 4) {
                return fail();
            }
            unsigned code = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexDigitValue(text_[position_ + static_cast<std::size_t>(i)]);
                if (digit < 0) {
                    return fail();
                }
                // Earlier digits move up by four bits: for 00e9 the code runs 0, 0, 14, 233.
                code = code * 16 + static_cast<unsigned>(digit);
            }
            position_ += 4;
            appendUtf8(out, code);
            break;
        }
        default:
            // Covers the quote, the backslash and the slash, which stand for themselves. Other
            // letters not listed above are kept too, without their backslash.
            out.push_back(e);
            break;
        }
    }
    // Reached when the text ends before the closing quote or straight after a backslash.
    return fail();
}

bool parseJsonObjectText(std::string_view text, JsonValue& value) {
    JsonParser parser(text);
    parser.parseValue(value);
    if (!parser.ok()) {
        return false;
    }
    // Only white space may follow the value. A text such as [] parses but is refused, as its root
    // is no object.
    parser.skipWhiteSpace();
    return parser.atEnd() && value.kind == JsonValue::Object;
}

bool readJsonObjectFile(const std::filesystem::path& path, JsonValue& value) {
    std::string text;
    if (!readWholeFile(path, text)) {
        return false;
    }
    return parseJsonObjectText(text, value);
}

// The entries are collected aside, so list changes only when each element is an object with string
// members "entry" and "why". An empty array is valid and empties list.
bool readOverrideList(const JsonValue& root, std::string_view key,
                      std::vector<OverrideEntry>& list) {
    const JsonValue* array = root.find(key);
    if (array == nullptr || array->kind != JsonValue::Array) {
        return false;
    }
    std::vector<OverrideEntry> read;
    for (const JsonValue& element : array->elements) {
        const JsonValue* entry = element.find("entry");
        const JsonValue* why = element.find("why");
        if (entry == nullptr || why == nullptr || entry->kind != JsonValue::String ||
            why->kind != JsonValue::String) {
            return false;
        }
        read.push_back({entry->string, why->string});
    }
    list = std::move(read);
    return true;
}

std::uint32_t parseHex32(const std::string& text) {
    const unsigned long number = std::stoul(text, nullptr, 16);
    // Needed where unsigned long has 64 bits: there 100000000 fits, and the cast would cut it to
    // 0. With 32 bits stoul throws std::out_of_range itself. Text without hexadecimal digits
    // throws std::invalid_argument, which the override loaders here let through.
    if (number > 0xFFFFFFFFul) {
        throw std::out_of_range("parseHex32");
    }
    return static_cast<std::uint32_t>(number);
}

bool recompOverridesFromJson(const JsonValue& root, RecompOverrides& overrides,
                             std::string& error) {
    const JsonValue* format = root.find("format");
    if (format == nullptr || format->kind != JsonValue::Number || format->number != 1.0) {
        error = "unknown overrides format";
        return false;
    }
    RecompOverrides read;
    if (!readOverrideList(root, "skip", read.skip) ||
        !readOverrideList(root, "extra_stubs", read.extraStubs) ||
        !readOverrideList(root, "unbind", read.unbind)) {
        error = "overrides: bad list";
        return false;
    }
    const JsonValue* patches = root.find("patches");
    if (patches == nullptr || patches->kind != JsonValue::Array) {
        error = "overrides: no patches";
        return false;
    }
    for (const JsonValue& element : patches->elements) {
        const JsonValue* address = element.find("address");
        const JsonValue* original = element.find("original");
        const JsonValue* value = element.find("value");
        const JsonValue* why = element.find("why");
        // Tests the four pointers before the code below dereferences them.
        for (const JsonValue* member : {address, original, value, why}) {
            if (member == nullptr || member->kind != JsonValue::String) {
                error = "overrides: bad patch";
                return false;
            }
        }
        read.patches.push_back({parseHex32(address->string), parseHex32(original->string),
                                parseHex32(value->string), why->string});
    }
    // Assigned last, so refused overrides leave the caller's copy as it was.
    overrides = std::move(read);
    return true;
}

bool loadRecompOverrides(const std::filesystem::path& path, RecompOverrides& overrides,
                         std::string& error) {
    JsonValue root;
    if (!readJsonObjectFile(path, root)) {
        error = "unreadable " + path.filename().string();
        return false;
    }
    return recompOverridesFromJson(root, overrides, error);
}

// An empty string means that no digest could be read: the manifest is unreadable, is not a JSON
// object, or lacks the string member.
std::string rowsBootElfSha256(const std::filesystem::path& compilerFolder) {
    try {
        JsonValue root;
        if (!readJsonObjectFile(compilerFolder / "rows" / "manifest.json", root)) {
            return {};
        }
        const JsonValue* digest = root.find("boot_elf_sha256");
        if (digest == nullptr || digest->kind != JsonValue::String) {
            return {};
        }
        return digest->string;
    } catch (...) {
        // Only memory exhaustion is left to throw here; the start-up check
        // answers "build again" rather than ending the program.
        return {};
    }
}

} // namespace veskar2
