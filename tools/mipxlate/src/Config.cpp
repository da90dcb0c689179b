#include "mipxlate/Config.h"

#include <cctype>
#include <cstdlib>

namespace mipxlate {
namespace {

// A TOML value as far as the configurations use them.
struct Value {
    enum Kind { String, Bool, Integer, Array, Table } kind = String;
    std::string text;
    bool flag = false;
    int64_t number = 0;
    std::vector<Value> items;
    std::map<std::string, Value> fields;
};

class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    bool run(Config& config, std::string& error) {
        std::string section;
        while (true) {
            skipBlankLines();
            if (atEnd())
                break;
            if (peek() == '[') {
                const bool arrayTable = s_.compare(pos_, 2, "[[") == 0;
                pos_ += arrayTable ? 2 : 1;
                std::string name;
                while (!atEnd() && peek() != ']' && peek() != '\n')
                    name += s_[pos_++];
                if (!consume(']') || (arrayTable && !consume(']')))
                    return fail(error, "unterminated section name");
                section = trim(name);
                if (arrayTable) {
                    if (section != "jump_tables.table")
                        return fail(error, "unknown table array [[" + section + "]]");
                    config.jumpTables.emplace_back();
                }
                if (!endOfLine())
                    return fail(error, "text after the section name");
                continue;
            }
            std::string key;
            if (!readKey(key))
                return fail(error, "a key was expected");
            skipSpaces();
            if (!consume('='))
                return fail(error, "'=' expected after " + key);
            Value value;
            if (!readValue(value, error))
                return false;
            if (!endOfLine())
                return fail(error, "text after the value of " + key);
            if (!apply(section, key, value, config, error))
                return false;
        }
        if (config.input.empty())
            return fail(error, "[general] has no input");
        return true;
    }

private:
    bool atEnd() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    bool consume(char c) {
        if (!atEnd() && peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void skipSpaces() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t'))
            ++pos_;
    }
    void skipComment() {
        if (!atEnd() && peek() == '#')
            while (!atEnd() && peek() != '\n')
                ++pos_;
    }
    // Spaces, comments and line ends, as between array elements.
    void skipWhitespace() {
        while (!atEnd()) {
            skipSpaces();
            skipComment();
            if (!atEnd() && (peek() == '\n' || peek() == '\r'))
                ++pos_;
            else
                break;
        }
    }
    void skipBlankLines() { skipWhitespace(); }
    bool endOfLine() {
        skipSpaces();
        skipComment();
        if (atEnd())
            return true;
        if (peek() == '\r')
            ++pos_;
        return consume('\n') || atEnd();
    }
    static std::string trim(const std::string& t) {
        size_t b = 0, e = t.size();
        while (b < e && (t[b] == ' ' || t[b] == '\t'))
            ++b;
        while (e > b && (t[e - 1] == ' ' || t[e - 1] == '\t'))
            --e;
        return t.substr(b, e - b);
    }
    bool readKey(std::string& key) {
        if (!atEnd() && peek() == '"') {
            Value v;
            std::string ignored;
            if (!readString(v, ignored))
                return false;
            key = v.text;
            return true;
        }
        while (!atEnd() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' ||
                            peek() == '-' || peek() == '.'))
            key += s_[pos_++];
        return !key.empty();
    }
    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool readHexDigits(int count, uint32_t& cp) {
        cp = 0;
        for (int i = 0; i < count; ++i) {
            if (atEnd() || !std::isxdigit(static_cast<unsigned char>(peek())))
                return false;
            const char c = s_[pos_++];
            cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : std::tolower(c) - 'a' + 10);
        }
        return true;
    }
    // Basic strings with their escapes, and literal strings.
    bool readString(Value& v, std::string& error) {
        v.kind = Value::String;
        const char quote = s_[pos_++];
        while (true) {
            if (atEnd() || peek() == '\n')
                return fail(error, "unterminated string");
            const char c = s_[pos_++];
            if (c == quote)
                return true;
            if (c != '\\' || quote == '\'') {
                v.text += c;
                continue;
            }
            if (atEnd())
                return fail(error, "unterminated string");
            const char e = s_[pos_++];
            uint32_t cp = 0;
            switch (e) {
            case 'b':
                v.text += '\b';
                break;
            case 't':
                v.text += '\t';
                break;
            case 'n':
                v.text += '\n';
                break;
            case 'f':
                v.text += '\f';
                break;
            case 'r':
                v.text += '\r';
                break;
            case '"':
                v.text += '"';
                break;
            case '\\':
                v.text += '\\';
                break;
            case 'u':
            case 'U':
                if (!readHexDigits(e == 'u' ? 4 : 8, cp) || cp > 0x10FFFF ||
                    (cp >= 0xD800 && cp < 0xE000))
                    return fail(error, "bad unicode escape in a string");
                appendUtf8(v.text, cp);
                break;
            default:
                return fail(error, std::string("unknown escape \\") + e + " in a string");
            }
        }
    }
    bool readValue(Value& v, std::string& error) {
        // The configurations nest two levels deep; a limit keeps hostile
        // text from exhausting the stack.
        struct Depth {
            int& d;
            explicit Depth(int& depth) : d(++depth) {}
            ~Depth() { --d; }
        } depth(depth_);
        if (depth_ > 16)
            return fail(error, "values nested too deeply");
        skipSpaces();
        if (atEnd())
            return fail(error, "a value was expected");
        const char c = peek();
        if (c == '"' || c == '\'')
            return readString(v, error);
        if (c == '[') {
            ++pos_;
            v.kind = Value::Array;
            while (true) {
                skipWhitespace();
                if (consume(']'))
                    return true;
                Value item;
                if (!readValue(item, error))
                    return false;
                v.items.push_back(std::move(item));
                skipWhitespace();
                if (consume(','))
                    continue;
                if (consume(']'))
                    return true;
                return fail(error, "',' or ']' expected in an array");
            }
        }
        if (c == '{') {
            ++pos_;
            v.kind = Value::Table;
            while (true) {
                skipSpaces();
                if (consume('}'))
                    return true;
                std::string key;
                if (!readKey(key))
                    return fail(error, "a key was expected in an inline table");
                skipSpaces();
                if (!consume('='))
                    return fail(error, "'=' expected in an inline table");
                Value item;
                if (!readValue(item, error))
                    return false;
                v.fields[key] = std::move(item);
                skipSpaces();
                if (consume(','))
                    continue;
                if (consume('}'))
                    return true;
                return fail(error, "',' or '}' expected in an inline table");
            }
        }
        std::string word;
        while (!atEnd() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' ||
                            peek() == '-' || peek() == '+'))
            word += s_[pos_++];
        if (word == "true" || word == "false") {
            v.kind = Value::Bool;
            v.flag = word == "true";
            return true;
        }
        char* end = nullptr;
        const long long n = std::strtoll(word.c_str(), &end, 0);
        if (word.empty() || end == nullptr || *end != '\0')
            return fail(error, "unknown value '" + word + "'");
        v.kind = Value::Integer;
        v.number = n;
        return true;
    }

    bool fail(std::string& error, const std::string& why) {
        size_t line = 1;
        for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
            line += s_[i] == '\n';
        error = "line " + std::to_string(line) + ": " + why;
        return false;
    }

    static bool asString(const Value& v, std::string& out) {
        if (v.kind != Value::String)
            return false;
        out = v.text;
        return true;
    }
    static bool asStrings(const Value& v, std::vector<std::string>& out) {
        if (v.kind != Value::Array)
            return false;
        out.clear();
        for (const Value& item : v.items) {
            if (item.kind != Value::String)
                return false;
            out.push_back(item.text);
        }
        return true;
    }
    static bool asWord(const Value& v, uint32_t& out) {
        int64_t n;
        if (v.kind == Value::Integer) {
            n = v.number;
        } else if (v.kind == Value::String) {
            char* end = nullptr;
            n = static_cast<int64_t>(std::strtoull(v.text.c_str(), &end, 0));
            if (v.text.empty() || *end != '\0')
                return false;
        } else {
            return false;
        }
        if (n < 0 || n > 0xFFFFFFFFll)
            return false;
        out = static_cast<uint32_t>(n);
        return true;
    }

    bool apply(const std::string& section, const std::string& key, const Value& v, Config& c,
               std::string& error) {
        auto bad = [&] { return fail(error, "bad value for " + key); };
        auto flag = [&](bool& out) {
            if (v.kind != Value::Bool)
                return bad();
            out = v.flag;
            return true;
        };
        if (section == "general" || section.empty()) {
            if (key == "input")
                return asString(v, c.input) || bad();
            if (key == "ghidra_output")
                return asString(v, c.functionRows) || bad();
            if (key == "output")
                return asString(v, c.output) || bad();
            if (key == "single_file_output")
                return flag(c.singleFileOutput);
            if (key == "guest_abi")
                return flag(c.guestAbi);
            if (key == "guest_set_id")
                return asString(v, c.guestSetId) || bad();
            if (key == "table_register_function")
                return asString(v, c.tableRegisterFunction) || bad();
            if (key == "symbol_prefix")
                return asString(v, c.symbolPrefix) || bad();
            if (key == "stubs")
                return asStrings(v, c.stubs) || bad();
            if (key == "untracked_stubs")
                return asStrings(v, c.untrackedStubs) || bad();
            if (key == "entry_points")
                return asStrings(v, c.entryPoints) || bad();
            if (key == "skip")
                return asStrings(v, c.skip) || bad();
            // The patch policy and anything else the build writes there.
            return true;
        }
        if (section == "patches") {
            if (key != "instructions")
                return true;
            if (v.kind != Value::Array)
                return bad();
            for (const Value& item : v.items) {
                InstructionPatch p;
                auto a = item.fields.find("address");
                auto w = item.fields.find("value");
                if (item.kind != Value::Table || a == item.fields.end() || w == item.fields.end() ||
                    !asWord(a->second, p.address) || !asWord(w->second, p.value))
                    return fail(error, "a patch needs a 32-bit address and value");
                c.patches.push_back(p);
            }
            return true;
        }
        if (section == "jump_tables.table") {
            if (c.jumpTables.empty())
                return fail(error, "[jump_tables.table] must be written [[jump_tables.table]]");
            JumpTable& table = c.jumpTables.back();
            if (key == "address")
                return asWord(v, table.address) || bad();
            if (key == "entries") {
                if (v.kind != Value::Array)
                    return bad();
                for (const Value& item : v.items) {
                    uint32_t index = 0, target = 0;
                    auto i = item.fields.find("index");
                    auto t = item.fields.find("target");
                    if (item.kind != Value::Table || i == item.fields.end() ||
                        t == item.fields.end() || !asWord(i->second, index) ||
                        !asWord(t->second, target))
                        return fail(error, "a jump-table entry needs an index and a target");
                    // No table the analyzer writes holds more entries; a
                    // larger index would size the table from hostile text.
                    if (index >= jumpTableEntryLimit)
                        return fail(error, "jump-table entry index " + std::to_string(index) +
                                               " is past the limit of " +
                                               std::to_string(jumpTableEntryLimit) + " entries");
                    if (index >= table.targets.size())
                        table.targets.resize(index + 1, 0);
                    table.targets[index] = target;
                }
            }
            return true;
        }
        // [mmio], [performance], [jump_tables] and other sections carry
        // nothing the translation needs.
        return true;
    }

    const std::string& s_;
    size_t pos_ = 0;
    int depth_ = 0;
};

bool parseHex(const std::string& text, uint32_t& out) {
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\t'))
        t.pop_back();
    size_t b = 0;
    while (b < t.size() && t[b] == ' ')
        ++b;
    t = t.substr(b);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    if (t.empty() || t.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : t) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : std::tolower(c) - 'a' + 10);
    }
    out = v;
    return true;
}

} // namespace

bool parseConfig(const std::string& text, Config& config, std::string& error) {
    Reader reader(text);
    return reader.run(config, error);
}

bool parseFunctionRows(const std::string& text, std::vector<FunctionRow>& rows,
                       std::string& error) {
    rows.clear();
    size_t pos = 0, lineNumber = 0;
    bool header = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!header) {
            if (line != "Name,Start,End,Size") {
                error = "line 1: the header Name,Start,End,Size is missing";
                return false;
            }
            header = true;
            continue;
        }
        if (line.empty())
            continue;
        const size_t c1 = line.find(',');
        const size_t c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
        const size_t c3 = c2 == std::string::npos ? c2 : line.find(',', c2 + 1);
        FunctionRow row;
        if (c3 == std::string::npos || !parseHex(line.substr(c1 + 1, c2 - c1 - 1), row.start) ||
            !parseHex(line.substr(c2 + 1, c3 - c2 - 1), row.end)) {
            error = "line " + std::to_string(lineNumber) + ": not a Name,Start,End,Size row";
            return false;
        }
        row.name = line.substr(0, c1);
        rows.push_back(std::move(row));
    }
    if (!header) {
        error = "line 1: the header Name,Start,End,Size is missing";
        return false;
    }
    return true;
}

std::optional<NamedEntry> parseNamedEntry(const std::string& element) {
    NamedEntry entry;
    const size_t at = element.find('@');
    entry.name = element.substr(0, at);
    if (at == std::string::npos)
        return entry;
    uint32_t address = 0;
    if (!parseHex(element.substr(at + 1), address))
        return std::nullopt;
    entry.address = address;
    return entry;
}

} // namespace mipxlate
