#include "elfsift_analyzer/SceSymbolDatabase.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace mipforge {

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// A key converted as the C library's unsigned conversion does (leading
// blanks, a sign, a "0x" prefix where the base allows one, then the digits
// it can use), limited to 32 bits.
std::uint32_t parseUnsignedKey(const std::string& text, int base) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, base);
    if (end == begin) {
        throw std::invalid_argument("invalid stoul argument");
    }
    if (errno == ERANGE || value > 0xFFFFFFFFull) {
        throw std::out_of_range("stoul argument out of range");
    }
    return static_cast<std::uint32_t>(value);
}

// A JSON number as an unsigned 32-bit value. Negative, fractional and huge
// numbers are refused rather than wrapped; anything but a number gets the
// JSON library's own type error.
std::uint32_t toU32(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x > 0xFFFFFFFFull) {
            throw std::out_of_range("stoul argument out of range");
        }
        return static_cast<std::uint32_t>(x);
    }
    if (v.is_number_integer()) {
        const auto x = v.get<std::int64_t>();
        if (x < 0 || x > 0xFFFFFFFFll) {
            throw std::out_of_range("stoul argument out of range");
        }
        return static_cast<std::uint32_t>(x);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= 0.0 && d <= 4294967295.0)) {
            throw std::out_of_range("stoul argument out of range");
        }
        if (d != std::floor(d)) {
            throw std::invalid_argument("invalid stoul argument");
        }
        return static_cast<std::uint32_t>(d);
    }
    return v.get<std::uint32_t>(); // throws the library's type error
}

std::uint32_t memberU32(const Json& object, const char* key, std::uint32_t fallback) {
    if (!object.is_object()) {
        // Not an object: let the library report it as it reports value().
        return object.value(key, fallback);
    }
    const auto it = object.find(key);
    return it == object.end() ? fallback : toU32(*it);
}

int hexDigit(char c) {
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

void decodeSha1(const std::string& text, std::uint8_t (&out)[20]) {
    if (text.size() != 40) {
        throw std::runtime_error("invalid SHA-1 length");
    }
    for (std::size_t i = 0; i < 20; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            throw std::runtime_error("invalid hex digit");
        }
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
}

std::uint32_t readWordAt(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void readSymbols(const Json& root, std::unordered_map<std::string, SceSymbolEntry>& table) {
    // it.key() rather than items(): a level that is not an object must fail
    // the load, and items() would hand out array indices as keys.
    for (auto lib = root.begin(); lib != root.end(); ++lib) {
        const std::string& library = lib.key();
        for (auto sym = lib->begin(); sym != lib->end(); ++sym) {
            const std::string& name = sym.key();
            for (auto digest = sym->begin(); digest != sym->end(); ++digest) {
                const std::string& sha1Text = digest.key();
                for (auto variant = digest->begin(); variant != digest->end(); ++variant) {
                    SceSymbolEntry entry;
                    entry.library = library;
                    entry.name = name;
                    entry.sha1Text = sha1Text;
                    decodeSha1(sha1Text, entry.sha1);
                    entry.variant = parseUnsignedKey(variant.key(), 16);
                    const Json& e = variant.value();
                    const std::string type = upperCase(e.value("type", std::string()));
                    entry.isFunction = type == "FUNCTION" || type == "FUNC";
                    entry.size = memberU32(e, "size", 0);
                    const auto relocations = e.find("relocations");
                    if (relocations != e.end()) {
                        for (auto r = relocations->begin(); r != relocations->end(); ++r) {
                            SceRelocation reloc;
                            reloc.offset = parseUnsignedKey(r.key(), 0);
                            reloc.type =
                                sceRelocTypeFromName(r->value("type", std::string("none")));
                            entry.relocations.push_back(reloc);
                        }
                    }
                    std::string key = sceCompositeKey(library, name, entry.sha1Text, entry.variant);
                    table.insert_or_assign(std::move(key), std::move(entry));
                }
            }
        }
    }
}

// Depth-first like the file, but with a stack of its own: the tree's depth
// comes from the file and must not decide how deep this thread's stack goes.
void readTree(const Json& root, SceSymbolTree& tree) {
    struct Pending {
        const Json* json;
        std::uint32_t node;
        std::size_t depth;
    };
    tree.nodes.emplace_back();
    std::vector<Pending> stack{{&root, 0, 0}};
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const Json& j = *p.json;
        tree.nodes[p.node].offset = memberU32(j, "offset", 0);
        const auto symbols = j.find("symbols");
        if (symbols != j.end()) {
            for (const Json& ref : *symbols) {
                SceSymbolRef r;
                r.library = ref.value("library", std::string());
                r.name = ref.value("name", std::string());
                r.sha1Text = ref.value("hash", std::string());
                r.variant = memberU32(ref, "variant", 0);
                tree.nodes[p.node].symbols.push_back(std::move(r));
            }
        }
        const auto next = j.find("next");
        if (next == j.end()) {
            continue;
        }
        for (const Json& edgeJson : *next) {
            const Json& match = edgeJson.at("match");
            const Json& child = edgeJson.at("child");
            SceTreeEdge edge;
            edge.value = memberU32(match, "value", 0);
            const auto relocation = match.find("relocation");
            if (relocation != match.end() && relocation->is_object()) {
                const auto type = relocation->find("type");
                if (type != relocation->end()) {
                    edge.relocation = sceRelocTypeFromName(type->get<std::string>());
                }
            }
            if (p.depth + 1 > SceSymbolDatabase::maxTreeDepth) {
                throw std::runtime_error("tree.json nests its nodes deeper than " +
                                         std::to_string(SceSymbolDatabase::maxTreeDepth) +
                                         " levels");
            }
            edge.child = static_cast<std::uint32_t>(tree.nodes.size());
            tree.nodes.emplace_back();
            tree.nodes[p.node].edges.push_back(edge);
            stack.push_back({&child, edge.child, p.depth + 1});
        }
    }
}

constexpr std::size_t indexedEdgeCount = 8;

void indexTree(SceSymbolTree& tree, const std::unordered_map<std::string, SceSymbolEntry>& table) {
    for (SceTreeNode& node : tree.nodes) {
        for (SceSymbolRef& ref : node.symbols) {
            const auto it =
                table.find(sceCompositeKey(ref.library, ref.name, ref.sha1Text, ref.variant));
            ref.entry = it == table.end() ? nullptr : &it->second;
        }
        if (node.edges.size() <= indexedEdgeCount) {
            continue;
        }
        for (std::uint32_t e = 0; e < node.edges.size(); ++e) {
            const std::uint32_t mask = sceRelocMask(node.edges[e].relocation);
            auto group =
                std::find_if(node.index.begin(), node.index.end(),
                             [&](const SceTreeNode::MaskGroup& g) { return g.mask == mask; });
            if (group == node.index.end()) {
                node.index.push_back({mask, {}});
                group = node.index.end() - 1;
            }
            group->valueToEdge.emplace_back(node.edges[e].value & mask, e);
        }
        for (SceTreeNode::MaskGroup& group : node.index) {
            std::sort(group.valueToEdge.begin(), group.valueToEdge.end());
        }
    }
}

Json parseText(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
}

bool verify(const SceSymbolEntry& e, const std::uint8_t* bytes) {
    std::vector<std::uint8_t> copy(bytes, bytes + e.size);
    for (const SceRelocation& r : e.relocations) {
        if (std::uint64_t{r.offset} + 4 > e.size) {
            continue;
        }
        const std::uint32_t w = readWordAt(copy.data() + r.offset) & sceRelocMask(r.type);
        for (int i = 0; i < 4; ++i) {
            copy[r.offset + i] = static_cast<std::uint8_t>(w >> (8 * i));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(copy.data(), copy.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
        length != 20) {
        return false;
    }
    return std::memcmp(digest, e.sha1, 20) == 0;
}

} // namespace

SceRelocType sceRelocTypeFromName(std::string_view name) {
    const std::string n = upperCase(name);
    if (n == "MIPS_26" || n == "MIPS26") {
        return SceRelocType::Mips26;
    }
    if (n == "LO16" || n == "MIPS_LO16" || n == "MIPSLO16") {
        return SceRelocType::Lo16;
    }
    if (n == "HI16" || n == "MIPS_HI16" || n == "MIPSHI16") {
        return SceRelocType::Hi16;
    }
    if (n == "MIPS_32" || n == "MIPS32") {
        return SceRelocType::Mips32;
    }
    if (n == "MIPS_GPREL16" || n == "MIPSGPREL16") {
        return SceRelocType::Gprel16;
    }
    if (n == "MIPS_LITERAL" || n == "MIPSLITERAL") {
        return SceRelocType::Literal;
    }
    return SceRelocType::None;
}

std::uint32_t sceRelocMask(SceRelocType type) {
    switch (type) {
    case SceRelocType::None:
        return 0xFFFFFFFFu;
    case SceRelocType::Mips26:
        return 0xFC000000u;
    case SceRelocType::Mips32:
        return 0;
    case SceRelocType::Lo16:
    case SceRelocType::Hi16:
    case SceRelocType::Gprel16:
    case SceRelocType::Literal:
        return 0xFFFF0000u;
    }
    return 0xFFFFFFFFu;
}

std::uint32_t sceRelocWeight(SceRelocType type) {
    return static_cast<std::uint32_t>(__builtin_popcount(sceRelocMask(type)));
}

std::uint64_t sceSignificantBits(const SceSymbolEntry& entry) {
    const std::uint64_t bits = std::uint64_t{entry.size} * 8;
    std::uint64_t cleared = 0;
    for (const SceRelocation& r : entry.relocations) {
        cleared += sceRelocWeight(r.type);
    }
    return cleared >= bits ? 0 : bits - cleared;
}

std::string sceCompositeKey(std::string_view library, std::string_view name,
                            std::string_view sha1Text, std::uint32_t variant) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", variant);
    std::string key;
    key.reserve(library.size() + name.size() + sha1Text.size() + 11);
    key.append(library).append(1, '\n').append(name).append(1, '\n').append(sha1Text);
    key.append(1, '\n').append(hex, 8);
    return key;
}

void SceSymbolDatabase::clear() {
    table.clear();
    tree.nodes.clear();
}

bool SceSymbolDatabase::loadFromTexts(std::string_view symbolsJson, std::string_view treeJson) {
    error.clear();
    clear();
    try {
        readSymbols(parseText(symbolsJson), table);
        readTree(parseText(treeJson), tree);
        indexTree(tree, table);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        clear();
        return false;
    }
}

bool SceSymbolDatabase::load(const std::string& directory) {
    if (directory.empty()) {
        return loadFromTexts(embeddedSceSymbolsJson(), embeddedSceTreeJson());
    }
    error.clear();
    clear();
    try {
        fs::path root(directory);
        const fs::path nested = root / "symboldb" / "app" / "src" / "main" / "resources";
        if (!(fs::exists(root / "symbols.json") && fs::exists(root / "tree.json")) &&
            fs::exists(nested / "symbols.json") && fs::exists(nested / "tree.json")) {
            root = nested;
        }
        const auto parseFile = [](const fs::path& path) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                throw std::runtime_error("unable to open " + path.string());
            }
            return Json::parse(in, nullptr, true, false);
        };
        readSymbols(parseFile(root / "symbols.json"), table);
        readTree(parseFile(root / "tree.json"), tree);
        indexTree(tree, table);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        clear();
        return false;
    }
}

std::vector<SceSymbolMatch> SceSymbolDatabase::match(const std::vector<Section>& sections) const {
    std::vector<SceSymbolMatch> matches;
    if (tree.nodes.empty()) {
        return matches;
    }
    struct Candidate {
        const SceSymbolEntry* entry;
        std::uint32_t size;
    };
    std::unordered_map<std::uint32_t, std::map<std::string, Candidate>> candidates;
    std::vector<std::uint32_t> stack;
    std::vector<const SceSymbolEntry*> yielded;

    for (const Section& section : sections) {
        if (!section.isCode || !section.data || section.size < 4) {
            continue;
        }
        const std::uint64_t size = section.size;
        const std::uint8_t* bytes = section.data;
        for (std::uint64_t s = 0; s + 4 <= size; s += 4) {
            yielded.clear();
            stack.assign(1, 0);
            while (!stack.empty()) {
                const SceTreeNode& node = tree.nodes[stack.back()];
                stack.pop_back();
                if (s + node.offset + 4 > size) {
                    continue;
                }
                const std::uint32_t word = readWordAt(bytes + s + node.offset);
                const auto follow = [&](const SceTreeEdge& edge) {
                    const SceTreeNode& child = tree.nodes[edge.child];
                    for (const SceSymbolRef& ref : child.symbols) {
                        if (ref.entry) {
                            yielded.push_back(ref.entry);
                        }
                    }
                    if (!child.edges.empty()) {
                        stack.push_back(edge.child);
                    }
                };
                if (node.index.empty()) {
                    for (const SceTreeEdge& edge : node.edges) {
                        const std::uint32_t mask = sceRelocMask(edge.relocation);
                        if ((edge.value & mask) == (word & mask)) {
                            follow(edge);
                        }
                    }
                } else {
                    for (const SceTreeNode::MaskGroup& group : node.index) {
                        const std::uint32_t key = word & group.mask;
                        auto it =
                            std::lower_bound(group.valueToEdge.begin(), group.valueToEdge.end(),
                                             std::pair<std::uint32_t, std::uint32_t>{key, 0});
                        for (; it != group.valueToEdge.end() && it->first == key; ++it) {
                            follow(node.edges[it->second]);
                        }
                    }
                }
            }
            // One entry can be reached by several paths; hash it once.
            std::sort(yielded.begin(), yielded.end());
            yielded.erase(std::unique(yielded.begin(), yielded.end()), yielded.end());
            for (const SceSymbolEntry* e : yielded) {
                if (!e->isFunction || e->size == 0 || s + e->size > size) {
                    continue;
                }
                if (!verify(*e, bytes + s)) {
                    continue;
                }
                std::uint64_t m = e->size;
                while (s + m + 4 <= size && readWordAt(bytes + s + m) == 0) {
                    m += 4;
                }
                const auto address = static_cast<std::uint32_t>(section.address + s);
                candidates[address].insert_or_assign(
                    sceCompositeKey(e->library, e->name, e->sha1Text, e->variant),
                    Candidate{e, static_cast<std::uint32_t>(m)});
            }
        }
    }

    for (const auto& [address, byKey] : candidates) {
        const Candidate* best = nullptr;
        const SceSymbolEntry* identity = nullptr;
        bool ambiguous = false;
        for (const auto& [key, candidate] : byKey) {
            const std::uint64_t bits = sceSignificantBits(*candidate.entry);
            if (bits < 256) {
                continue;
            }
            if (identity && (identity->library != candidate.entry->library ||
                             identity->name != candidate.entry->name)) {
                ambiguous = true;
                break;
            }
            identity = candidate.entry;
            if (!best || candidate.size > best->size ||
                (candidate.size == best->size && bits > sceSignificantBits(*best->entry))) {
                best = &candidate;
            }
        }
        if (ambiguous || !best) {
            continue;
        }
        matches.push_back({address, best->size, best->entry->name, best->entry->library,
                           best->entry->sha1Text, best->entry->variant});
    }
    std::sort(matches.begin(), matches.end(), [](const SceSymbolMatch& a, const SceSymbolMatch& b) {
        return a.address < b.address;
    });
    return matches;
}

} // namespace mipforge
