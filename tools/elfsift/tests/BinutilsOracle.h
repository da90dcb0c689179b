/*
 * Parses text dumps saved from binutils into plain records, using only the standard library. The
 * section, symbol, relocation and nm readers work one line at a time: they split a row into
 * whitespace-separated columns, skip rows whose shape does not fit, and pick fields by position.
 * The DWARF reader instead carries state across lines, because one entry spans many of them.
 * Records keep the order of the dump, and a path that cannot be opened yields an empty vector, not
 * an error.
 */
#pragma once

// Readers for what binutils (readelf, nm, objdump --dwarf) says about a
// fixture: the independent answers the ELF reader is checked against.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace elfsift_test {

inline std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string t;
    while (in >> t) {
        out.push_back(t);
    }
    return out;
}

// Accepts digits with or without a 0x prefix and keeps the low 32 bits. Text that does not start
// with a hex number makes std::stoull throw, so callers filter rows first.
inline std::uint32_t hexValue(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoull(text, nullptr, 16));
}

struct ReadelfSection {
    std::string name;
    std::string type;
    std::uint32_t address = 0, offset = 0, size = 0;
    std::string flags;
};

// readelf -S -W
inline std::vector<ReadelfSection> readelfSections(const std::string& path) {
    std::vector<ReadelfSection> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto open = line.find('[');
        const auto close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            line.find("Nr]") != std::string::npos) {
            continue;
        }
        const std::string index = line.substr(open + 1, close - open - 1);
        // Single-digit indexes are padded, as in "[ 1]", so spaces must pass here; std::stoi later
        // skips them.
        if (index.find_first_not_of(" 0123456789") != std::string::npos) {
            continue;
        }
        std::vector<std::string> t = tokens(line.substr(close + 1));
        ReadelfSection s;
        // Section 0 has no name, so its first token is already the type. Removing the name from
        // the other rows gives them all the same column positions.
        if (std::stoi(index) != 0) {
            s.name = t.front();
            t.erase(t.begin());
        }
        if (t.size() < 8) {
            continue;
        }
        s.type = t[0];
        s.address = hexValue(t[1]);
        s.offset = hexValue(t[2]);
        s.size = hexValue(t[3]);
        // An empty flags column vanishes when the row is split: 9 tokens mean flags are present at
        // t[5], while with 8 that slot already holds the next column.
        s.flags = t.size() == 9 ? t[5] : "";
        out.push_back(s);
    }
    return out;
}

struct ReadelfSymbol {
    std::uint32_t value = 0, size = 0;
    std::string type, bind, ndx, name;
};

// readelf -s -W: every table, in order.
inline std::vector<ReadelfSymbol> readelfSymbols(const std::string& path) {
    std::vector<ReadelfSymbol> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> t = tokens(line);
        // Rows start with an index such as "12:"; the "Num:" heading ends in a colon too and needs
        // its own test. Seven tokens are enough because a symbol may be nameless.
        if (t.size() < 7 || t[0].back() != ':' || t[0] == "Num:") {
            continue;
        }
        ReadelfSymbol s;
        s.value = hexValue(t[1]);
        // Base 0 takes both decimal and 0x-prefixed sizes.
        s.size = static_cast<std::uint32_t>(std::stoul(t[2], nullptr, 0));
        s.type = t[3];
        s.bind = t[4];
        s.ndx = t[6];
        s.name = t.size() > 7 ? t[7] : "";
        out.push_back(s);
    }
    return out;
}

struct ReadelfRelocation {
    std::uint32_t offset = 0, info = 0;
    std::string symbolName;
};

// readelf -r -W
inline std::vector<ReadelfRelocation> readelfRelocations(const std::string& path) {
    std::vector<ReadelfRelocation> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> t = tokens(line);
        // Two 8-character columns, the first all lowercase hex, mark a 32-bit relocation row and
        // rule out headings.
        if (t.size() < 3 || t[0].size() != 8 || t[1].size() != 8 ||
            t[0].find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        ReadelfRelocation r;
        r.offset = hexValue(t[0]);
        r.info = hexValue(t[1]);
        // Relocations without a symbol end after the type column, which leaves the name empty.
        r.symbolName = t.size() > 4 ? t[4] : "";
        out.push_back(r);
    }
    return out;
}

struct NmSymbol {
    std::uint32_t address = 0;
    char type = 0;
    std::string name;
};

// nm -n
inline std::vector<NmSymbol> nmSymbols(const std::string& path) {
    std::vector<NmSymbol> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> t = tokens(line);
        // Undefined symbols have no address, so they split into two tokens and are dropped here.
        if (t.size() != 3 || t[1].size() != 1) {
            continue;
        }
        out.push_back({hexValue(t[0]), t[1][0], t[2]});
    }
    return out;
}

struct DwarfSubprogram {
    std::string name;
    std::uint64_t lowPc = 0, highPc = 0;
    // hasLowPc tells an entry with no code address from one whose address is 0.
    bool hasLowPc = false, highIsLength = false;
};

// Searching from "DW_AT" finds the separator after the attribute name. For "DW_AT_name : (indirect
// string, offset: 0x1c): main" the first cut leaves "(indirect string, offset: 0x1c): main", and
// the second leaves "main".
inline std::string afterColon(const std::string& line) {
    const auto colon = line.find(": ", line.find("DW_AT"));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
    const auto indirect = value.rfind("): ");
    if (value.rfind("(indirect", 0) == 0 && indirect != std::string::npos) {
        value = value.substr(indirect + 3);
    }
    while (!value.empty() && value.back() == ' ') {
        value.pop_back();
    }
    return value;
}

// objdump --dwarf=info: the subprogram entries with their name and pcs.
inline std::vector<DwarfSubprogram> dwarfSubprograms(const std::string& path) {
    std::vector<DwarfSubprogram> out;
    std::ifstream in(path);
    std::string line;
    bool inSubprogram = false;
    while (std::getline(in, line)) {
        if (line.find("Abbrev Number:") != std::string::npos) {
            // Every entry header resets the state, so a nested parameter's or variable's name
            // cannot land in the enclosing subprogram.
            inSubprogram = line.find("(DW_TAG_subprogram)") != std::string::npos;
            if (inSubprogram) {
                out.emplace_back();
            }
            continue;
        }
        if (!inSubprogram) {
            continue;
        }
        DwarfSubprogram& s = out.back();
        // The linkage name wins in either order: it overwrites a plain name, and a plain name only
        // fills an empty slot.
        if (line.find("DW_AT_name") != std::string::npos && s.name.empty()) {
            s.name = afterColon(line);
        } else if (line.find("DW_AT_linkage_name") != std::string::npos) {
            s.name = afterColon(line);
        } else if (line.find("DW_AT_low_pc") != std::string::npos) {
            s.lowPc = std::stoull(afterColon(line), nullptr, 0);
            s.hasLowPc = true;
        } else if (line.find("DW_AT_high_pc") != std::string::npos) {
            const std::string v = afterColon(line);
            s.highPc = std::stoull(v, nullptr, 0);
            // A high pc below the low pc cannot be an end address, so it is taken as a length: low
            // 0x8048100 with high 0x2a sets the flag. highPc itself stays as printed, and low_pc
            // must have been read first.
            s.highIsLength = s.hasLowPc && s.highPc < s.lowPc;
        }
    }
    return out;
}

} // namespace elfsift_test
