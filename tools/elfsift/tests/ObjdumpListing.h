/*
 * Turns the instruction lines of a listing into ListedInstruction records. Each line is split at
 * its tabs, the pieces are stripped of spaces, and address and word are parsed as hexadecimal.
 * Lines of another shape are skipped, and a path that cannot be opened gives an empty list.
 */
#pragma once

// Reads the instruction lines of a binutils disassembly listing: the word
// and the mnemonic binutils gave it.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace elfsift_test {

struct ListedInstruction {
    std::uint32_t address = 0;
    std::uint32_t word = 0;
    std::string mnemonic;
    std::string operands;
};

inline std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) {
        fields.push_back(field);
    }
    return fields;
}

inline std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" ");
    if (begin == std::string::npos) {
        return {};
    }
    return s.substr(begin, s.find_last_not_of(" ") - begin + 1);
}

// Lines of the form "   addr:\tword \tmnemonic\toperands".
inline std::vector<ListedInstruction> readObjdumpListing(const std::string& path) {
    std::vector<ListedInstruction> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = splitTabs(line);
        // A heading such as "00100000 <fn>:" has no tabs and so forms a single field.
        if (fields.size() < 3 || fields[0].empty() || fields[0].back() != ':') {
            continue;
        }
        const std::string word = trim(fields[1]);
        // Measured after trimming, since the column is padded; a 32-bit word is eight hex digits.
        if (word.size() != 8) {
            continue;
        }
        ListedInstruction insn;
        insn.address = static_cast<std::uint32_t>(std::stoul(trim(fields[0]), nullptr, 16));
        insn.word = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
        insn.mnemonic = trim(fields[2]);
        // An instruction without operands may end after its mnemonic.
        insn.operands = fields.size() > 3 ? trim(fields[3]) : "";
        out.push_back(insn);
    }
    return out;
}

} // namespace elfsift_test
