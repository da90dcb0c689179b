// Feeds arbitrary database texts to the SCE symbol database: loading must
// fail cleanly or succeed, and a loaded database must match code without
// crashing or reading outside it. The input is the symbols.json text, a NUL,
// the tree.json text, a NUL, then the code bytes.

#include "elfsift_analyzer/SceSymbolDatabase.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    if (first == std::string_view::npos) {
        return 0;
    }
    const std::size_t second = input.find('\0', first + 1);
    const std::string_view symbols = input.substr(0, first);
    const std::string_view tree = input.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    mipforge::SceSymbolDatabase db;
    if (!db.loadFromTexts(symbols, tree)) {
        if (db.lastError().empty() || db.hasTree() || !db.symbols().empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (second == std::string_view::npos) {
        return 0;
    }
    // A copy of exactly the code bytes, so reading past them is caught.
    const std::vector<std::uint8_t> code(data + second + 1, data + size);
    mipforge::Section section;
    section.name = ".text";
    section.address = 0xFFFFF000u; // near the top: sizes must not wrap
    section.size = static_cast<std::uint32_t>(code.size());
    section.isCode = true;
    section.data = code.data();
    std::uint32_t last = 0;
    for (const mipforge::SceSymbolMatch& m : db.match({section})) {
        if (m.address < last || m.size == 0) {
            __builtin_trap();
        }
        last = m.address;
    }
    return 0;
}
