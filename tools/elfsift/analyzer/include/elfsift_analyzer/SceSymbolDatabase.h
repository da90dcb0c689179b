#pragma once

// The database of known SCE SDK routine bodies, and the matching that finds
// them in a program's code without any symbol information.
//
// Each known body is described by the SHA-1 of its bytes with the relocated
// fields cleared, its size and its relocations; a decision tree over the
// first distinguishing instruction words says which bodies a position can
// hold, so only those are hashed.

#include "elfsift_elf/ProgramRecords.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mipforge {

enum class SceRelocType : std::uint8_t {
    None = 0,
    Mips26 = 1,
    Lo16 = 2,
    Hi16 = 3,
    Mips32 = 4,
    Gprel16 = 5,
    Literal = 6,
};

// The type a relocation name of the database files denotes (compared after
// upper-casing); None for names it does not know.
SceRelocType sceRelocTypeFromName(std::string_view name);
// The instruction-word bits that keep their value under the relocation.
std::uint32_t sceRelocMask(SceRelocType type);
// The number of bits the mask keeps.
std::uint32_t sceRelocWeight(SceRelocType type);

struct SceRelocation {
    std::uint32_t offset = 0; // bytes from the function start
    SceRelocType type = SceRelocType::None;
};

struct SceSymbolEntry {
    std::string library;
    std::string name;
    std::string sha1Text; // as written in symbols.json
    std::uint8_t sha1[20] = {};
    std::uint32_t variant = 0;
    std::uint32_t size = 0;
    bool isFunction = false;
    std::vector<SceRelocation> relocations;
};

// The size in bits less the bits the relocations clear; 0 when they clear
// everything.
std::uint64_t sceSignificantBits(const SceSymbolEntry& entry);

// library, name, SHA-1 text and variant (eight lower-case hex digits),
// joined by line feeds: the key of the symbol table.
std::string sceCompositeKey(std::string_view library, std::string_view name,
                            std::string_view sha1Text, std::uint32_t variant);

struct SceSymbolRef {
    std::string library;
    std::string name;
    std::string sha1Text;
    std::uint32_t variant = 0;
    // The table entry the reference names, resolved when the database is
    // loaded; null when it names none (the matching skips it).
    const SceSymbolEntry* entry = nullptr;
};

struct SceTreeEdge {
    std::uint32_t value = 0; // the expected word, relocated field cleared
    SceRelocType relocation = SceRelocType::None;
    std::uint32_t child = 0; // index of the child in SceSymbolTree::nodes
};

struct SceTreeNode {
    std::uint32_t offset = 0; // of the word the edges test, from the candidate start
    std::vector<SceTreeEdge> edges;
    std::vector<SceSymbolRef> symbols;
    // For nodes with many edges: the edges grouped by mask and sorted by
    // masked value, so a word finds its edges by binary search.
    struct MaskGroup {
        std::uint32_t mask = 0;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> valueToEdge;
    };
    std::vector<MaskGroup> index;
};

// The nodes live in one array (root first) and edges name their children by
// index, so neither building nor freeing a deep tree recurses.
struct SceSymbolTree {
    std::vector<SceTreeNode> nodes;
};

struct SceSymbolMatch {
    std::uint32_t address = 0;
    std::uint32_t size = 0; // the entry's size plus absorbed zero words
    std::string name;
    std::string library;
    std::string sha1Text;
    std::uint32_t variant = 0;
};

class SceSymbolDatabase {
public:
    // tree.json nests its nodes at most this deep; the SDK's own tree is 16
    // edges deep.
    static constexpr std::size_t maxTreeDepth = 1024;

    // Loads symbols.json and tree.json from the directory (or, when the text
    // is empty, the copy built into the program), replacing any earlier
    // content. False, with the reason in lastError(), on any failure; the
    // database is then empty.
    bool load(const std::string& directory);
    // The same from the two texts themselves.
    bool loadFromTexts(std::string_view symbolsJson, std::string_view treeJson);

    const std::string& lastError() const { return error; }

    // Every position of every code section where a known body lies, at most
    // one per address, ascending by address. Empty without a tree.
    std::vector<SceSymbolMatch> match(const std::vector<Section>& sections) const;

    const std::unordered_map<std::string, SceSymbolEntry>& symbols() const { return table; }
    bool hasTree() const { return !tree.nodes.empty(); }
    const SceSymbolTree& symbolTree() const { return tree; }

private:
    void clear();

    std::unordered_map<std::string, SceSymbolEntry> table;
    SceSymbolTree tree;
    std::string error;
};

// The built-in copy of the two database texts.
std::string embeddedSceSymbolsJson();
std::string embeddedSceTreeJson();

} // namespace mipforge
