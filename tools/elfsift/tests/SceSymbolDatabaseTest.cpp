// The SCE symbol database: loading its two files, matching program code
// against it, and the analyzer's symbol pass, on small hand-made databases
// and on one generated from objects built with the MIPS cross compiler.

#include "temp_folder.h"

#include "TestElf.h"
#include "elfsift_analyzer/ElfAnalyzer.h"
#include "elfsift_analyzer/SceSymbolDatabase.h"
#include "elfsift_elf/ElfParser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace mipforge {
// Built by the embedding tool from fixtures/embed_sample.bin.
std::string embeddedSample();
} // namespace mipforge

using namespace mipforge;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const std::string fixtures = ELFSIFT_FIXTURE_DIR;

// Gives the digest as lowercase hex, two digits a byte, so 40 characters for SHA-1. The buffer
// holds two digits and the terminator.
std::string sha1Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// Reads a little-endian word; the caller must make sure that four bytes remain. The top byte is
// widened first, because a value of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t wordAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// One body of a hand-made database.
struct Body {
    // The defaults let a test name just the parts it cares about: Body{"f", code} has no
    // relocations, variant 0 and library libtest.
    Body(std::string name, std::vector<std::uint8_t> code,
         std::map<std::uint32_t, std::string> relocations = {}, std::uint32_t variant = 0,
         std::string library = "libtest")
        : name(std::move(name)), code(std::move(code)), relocations(std::move(relocations)),
          variant(variant), library(std::move(library)) {}
    std::string name;
    std::vector<std::uint8_t> code;
    std::map<std::uint32_t, std::string> relocations; // offset -> type name
    std::uint32_t variant;
    std::string library;

    // Digests a copy in which the bits filled in by a linker are cleared, so the result is the
    // same wherever the code was linked. With MIPS_26 at offset 0, the word 0x0C040000 is digested
    // as 0x0C000000.
    std::string sha1() const {
        std::vector<std::uint8_t> masked = code;
        for (const auto& [offset, type] : relocations) {
            // The sum is made in 64 bits. In 32 bits an offset of 4294967295 plus 4 would wrap to
            // 3 and pass the check. A relocation that does not fit the body is left out of the
            // masking.
            if (std::uint64_t{offset} + 4 <= masked.size()) {
                const std::uint32_t w =
                    wordAt(masked, offset) & sceRelocMask(sceRelocTypeFromName(type));
                elfsift_test::put32(masked, offset, w);
            }
        }
        return sha1Hex(masked);
    }
};

// symbols.json for the bodies, and a tree that tests the first word of each.
std::pair<std::string, std::string> databaseTexts(const std::vector<Body>& bodies) {
    // The symbols nest as library, name, digest, variant, so bodies that share a name stay apart
    // by digest or variant. Two bodies equal in all four would overwrite each other here, yet both
    // would get an edge in the tree.
    Json symbols = Json::object();
    Json root = {{"offset", 0}, {"next", Json::array()}};
    for (const Body& b : bodies) {
        Json relocations = Json::object();
        for (const auto& [offset, type] : b.relocations) {
            // Offsets become decimal text, because JSON object keys are strings.
            relocations[std::to_string(offset)] = {{"type", type}, {"symbol", "x"}};
        }
        char variant[16];
        // The variant is a hexadecimal key in symbols.json but a plain number in the tree's
        // reference below: 255 is "ff" here and 255 there.
        std::snprintf(variant, sizeof variant, "%x", b.variant);
        symbols[b.library][b.name][b.sha1()][variant] = {
            {"type", "FUNCTION"}, {"size", b.code.size()}, {"relocations", relocations}};
        // The edge tests the word at offset 0, so a relocation at that offset decides its mask.
        // Relocations further on affect the digest but not the tree.
        const auto first = b.relocations.find(0);
        const std::string type = first == b.relocations.end() ? "NONE" : first->second;
        // The value is stored already masked, so it can be compared with a program word put
        // through the same mask.
        Json match = {{"value", wordAt(b.code, 0) & sceRelocMask(sceRelocTypeFromName(type))}};
        if (type != "NONE") {
            match["relocation"] = {{"type", type}};
        }
        Json ref = {
            {"library", b.library}, {"name", b.name}, {"hash", b.sha1()}, {"variant", b.variant}};
        // The child has no edges of its own, so the tree narrows by the first word alone and
        // leaves the rest of the body to the other checks.
        Json child = {{"offset", 4}, {"symbols", Json::array({ref})}};
        root["next"].push_back({{"match", match}, {"child", child}});
    }
    return {symbols.dump(), root.dump()};
}

// Seed 1 gives 0x24420101, 0x24420102 and so on. Two calls with the same seed give the same start,
// which the tests use for prefixes and twins. No word is zero, so a body never ends in what could
// be taken for padding. The words differ in their low halves alone, so a HI16 or LO16 mask makes
// them all equal.
std::vector<std::uint8_t> distinctWords(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        elfsift_test::append32(out, 0x24420000u + seed * 0x100 + static_cast<std::uint32_t>(i) + 1);
    }
    return out;
}

// The section points into the given bytes and does not own them. The vector must outlive the
// section and must not be resized while the section is in use.
Section codeSection(const std::vector<std::uint8_t>& bytes, std::uint32_t address = 0x100000) {
    Section s;
    s.name = ".text";
    s.address = address;
    s.size = static_cast<std::uint32_t>(bytes.size());
    s.isCode = true;
    s.data = bytes.data();
    return s;
}

// --- the relocation kinds -----------------------------------------------------

TEST(SceRelocTypes, NamesMasksAndWeights) {
    // Letter case and underscores vary between accepted spellings. HI16 and LO16 are also known
    // without the MIPS prefix, while 26 and GPREL16 are not. An unrecognised name becomes None,
    // which compares the whole word. The weight is the number of bits set in the mask, as with
    // 0xFC000000 and 6.
    const std::vector<std::tuple<std::string, SceRelocType, std::uint32_t, std::uint32_t>> cases = {
        {"NONE", SceRelocType::None, 0xFFFFFFFFu, 32},
        {"MIPS_26", SceRelocType::Mips26, 0xFC000000u, 6},
        {"mips26", SceRelocType::Mips26, 0xFC000000u, 6},
        {"LO16", SceRelocType::Lo16, 0xFFFF0000u, 16},
        {"MIPS_LO16", SceRelocType::Lo16, 0xFFFF0000u, 16},
        {"MipsLo16", SceRelocType::Lo16, 0xFFFF0000u, 16},
        {"mips_hi16", SceRelocType::Hi16, 0xFFFF0000u, 16},
        {"HI16", SceRelocType::Hi16, 0xFFFF0000u, 16},
        {"MIPS_32", SceRelocType::Mips32, 0, 0},
        {"MIPS32", SceRelocType::Mips32, 0, 0},
        {"MIPS_GPREL16", SceRelocType::Gprel16, 0xFFFF0000u, 16},
        {"mipsgprel16", SceRelocType::Gprel16, 0xFFFF0000u, 16},
        {"MIPS_LITERAL", SceRelocType::Literal, 0xFFFF0000u, 16},
        {"R_MIPS_HI16", SceRelocType::None, 0xFFFFFFFFu, 32},
        {"R_MIPS_26", SceRelocType::None, 0xFFFFFFFFu, 32},
        {"26", SceRelocType::None, 0xFFFFFFFFu, 32},
        {"GPREL16", SceRelocType::None, 0xFFFFFFFFu, 32},
        {"", SceRelocType::None, 0xFFFFFFFFu, 32},
    };
    for (const auto& [name, type, mask, weight] : cases) {
        EXPECT_EQ(sceRelocTypeFromName(name), type) << name;
        EXPECT_EQ(sceRelocMask(type), mask) << name;
        EXPECT_EQ(sceRelocWeight(type), weight) << name;
    }
}

TEST(SceSymbolDatabase, CompositeKeyAndSignificantBits) {
    // The variant is padded to eight hex digits, so 1f and 0000001f lead to the same key.
    EXPECT_EQ(sceCompositeKey("libc", "memcpy", "ab", 0x1f), "libc\nmemcpy\nab\n0000001f");
    SceSymbolEntry e;
    e.size = 40;
    e.relocations = {{0, SceRelocType::Hi16}, {4, SceRelocType::Lo16}};
    // 40 bytes are 320 bits, and each of the two 16-bit relocations takes 16 away, leaving 288.
    EXPECT_EQ(sceSignificantBits(e), 288u);
    e.size = 4;
    // Four bytes are 32 bits and the same relocations take all of them. The one at offset 4 counts
    // although it lies past the end of the entry.
    EXPECT_EQ(sceSignificantBits(e), 0u);
    e.size = 0xFFFFFFFFu; // no wrap in the bit count
    EXPECT_EQ(sceSignificantBits(e), 0xFFFFFFFFull * 8 - 32);
}

// --- loading ----------------------------------------------------------------------

class DatabaseFolder : public testing::Test {
protected:
    // Process id and test name keep tests that run at the same time out of each other's folders.
    // The removal clears what an aborted run with the same id may have left.
    void SetUp() override {
        dir = vxtest::scratchBase() /
              ("elfsift_scedb_" + std::to_string(::getpid()) + "_" +
               std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Parent folders are created first, so a test can write straight into a nested path. Binary
    // mode keeps the text byte for byte.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path dir;
};

TEST(SceSymbolDatabase, TheBuiltInCopyLoads) {
    SceSymbolDatabase db;
    // An empty folder name selects the embedded copy.
    ASSERT_TRUE(db.load(""));
    EXPECT_EQ(db.lastError(), "");
    EXPECT_TRUE(db.hasTree());
    EXPECT_TRUE(Json::parse(embeddedSceSymbolsJson()).is_object());
    EXPECT_TRUE(Json::parse(embeddedSceTreeJson()).is_object());
}

TEST(SceSymbolDatabase, TheEmbeddingToolKeepsEveryByte) {
    const std::vector<std::uint8_t> file = elfsift_test::readFile(fixtures + "/embed_sample.bin");
    // The size is checked first, so that an empty file and an empty embedded text cannot pass as
    // equal.
    ASSERT_EQ(file.size(), 20000u);
    const std::string text = embeddedSample();
    // Built from iterators, so zero bytes in the file do not end the string early.
    EXPECT_EQ(text, std::string(file.begin(), file.end()));
}

TEST_F(DatabaseFolder, OnlySymbolsJsonFailsOnTheTree) {
    const auto [symbols, tree] = databaseTexts({{"f", distinctWords(16, 1)}});
    write(dir / "symbols.json", symbols);
    SceSymbolDatabase db;
    // symbols.json is present and valid, so the load gets as far as tree.json. The symbols must
    // still be gone afterwards: a database is loaded whole or not at all.
    EXPECT_FALSE(db.load(dir.string()));
    EXPECT_EQ(db.lastError(), "unable to open " + (dir / "tree.json").string());
    EXPECT_TRUE(db.symbols().empty());
    EXPECT_FALSE(db.hasTree());
}

TEST_F(DatabaseFolder, TheNestedResourcesFolderIsUsedWhenTheFolderHasNeither) {
    const auto [symbols, tree] = databaseTexts({{"f", distinctWords(16, 1)}});
    // Both files lie in the nested folder and neither at the top. The test above has symbols.json
    // at the top, and there the error names the top folder's tree.json.
    const fs::path nested = dir / "symboldb" / "app" / "src" / "main" / "resources";
    write(nested / "symbols.json", symbols);
    write(nested / "tree.json", tree);
    SceSymbolDatabase db;
    ASSERT_TRUE(db.load(dir.string())) << db.lastError();
    EXPECT_EQ(db.symbols().size(), 1u);
    EXPECT_TRUE(db.hasTree());
    // A missing folder names its own symbols.json.
    EXPECT_FALSE(db.load((dir / "missing").string()));
    EXPECT_EQ(db.lastError(), "unable to open " + (dir / "missing" / "symbols.json").string());
}

TEST_F(DatabaseFolder, AFolderThatCannotBeTestedFailsWithTheSystemText) {
    // A link to itself cannot be resolved, so asking whether the folder exists gives a system
    // error instead of a plain no. The message wording belongs to the system, so the test looks
    // just for the path.
    fs::create_symlink(dir / "loop", dir / "loop");
    SceSymbolDatabase db;
    EXPECT_FALSE(db.load((dir / "loop").string()));
    EXPECT_NE(db.lastError().find("loop"), std::string::npos) << db.lastError();
}

// The second half holds the upper-case digits, so one entry exercises both cases: byte 13 is
// written AB.
const char* const sha40 = "0123456789abcdef0123456789ABCDEF01234567";

// A symbols.json with one entry under lib and fn. nlohmann::json reads a brace list as an object
// when every item is a pair starting with a string, hence the extra braces at each level.
std::string oneEntry(const std::string& sha, const std::string& variant, const Json& entry) {
    return Json{{"lib", {{"fn", {{sha, {{variant, entry}}}}}}}}.dump();
}

TEST(SceSymbolDatabase, EntryFieldsAreRead) {
    // Relocation keys are read with the base their prefix gives: "16", "0x10" and the octal "020"
    // all mean 16. They are different JSON keys, so three relocations at one offset remain. A
    // missing type and an unknown one both become None.
    const Json entry = {{"type", "Func"},
                        {"size", 0x80},
                        {"relocations",
                         {{"16", {{"type", "MIPS_26"}}},
                          {"0x10", {{"type", "mips_hi16"}}},
                          {"020", {{"type", "R_MIPS_HI16"}}},
                          {"4", Json::object()}}}};
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(oneEntry(sha40, "00ff", entry), "{}")) << db.lastError();
    ASSERT_EQ(db.symbols().size(), 1u);
    const SceSymbolEntry& e = db.symbols().begin()->second;
    // The variant text 00ff is normalised in the key, while the digest keeps the letter case it
    // had in the file.
    EXPECT_EQ(db.symbols().begin()->first, std::string("lib\nfn\n") + sha40 + "\n000000ff");
    EXPECT_EQ(e.library, "lib");
    EXPECT_EQ(e.name, "fn");
    EXPECT_EQ(e.variant, 0xFFu);
    EXPECT_EQ(e.size, 0x80u);
    EXPECT_TRUE(e.isFunction);
    EXPECT_EQ(e.sha1[0], 0x01);
    EXPECT_EQ(e.sha1[13], 0xAB);
    EXPECT_EQ(e.sha1[19], 0x67);
    // A multiset compares without regard to the order of relocations and would still show a
    // duplicate that should not be there.
    std::multiset<std::pair<std::uint32_t, int>> relocs;
    for (const SceRelocation& r : e.relocations) {
        relocs.insert({r.offset, static_cast<int>(r.type)});
    }
    EXPECT_EQ(relocs, (std::multiset<std::pair<std::uint32_t, int>>{{16, int(SceRelocType::Mips26)},
                                                                    {16, int(SceRelocType::Hi16)},
                                                                    {16, int(SceRelocType::None)},
                                                                    {4, int(SceRelocType::None)}}));
}

TEST(SceSymbolDatabase, FunctionTypes) {
    // Both the short and the long word count as a function in any of these letter cases; an empty
    // type does not.
    for (const auto& [type, isFunction] :
         std::vector<std::pair<std::string, bool>>{{"function", true},
                                                   {"Func", true},
                                                   {"FUNCTION", true},
                                                   {"OBJECT", false},
                                                   {"", false}}) {
        SceSymbolDatabase db;
        ASSERT_TRUE(db.loadFromTexts(oneEntry(sha40, "0", {{"type", type}}), "{}"));
        EXPECT_EQ(db.symbols().begin()->second.isFunction, isFunction) << type;
    }
}

// Malformed files fail the load with a reason and leave the database empty;
// none of them may crash or wrap a number round.
TEST(SceSymbolDatabase, MalformedFilesFailWithTheirReason) {
    // Each case breaks one file and pairs it with an empty object for the other, so the reason can
    // come from one place alone.
    const std::string tree = "{}";
    // Variants are hexadecimal and 100000000 is 2^32, one more than fits. stoul itself accepts
    // "-1" and turns it into a huge value, so a separate range check has to refuse it. Sizes are
    // JSON numbers and can also be negative, fractional or far too large. Several reasons are the
    // wording of nlohmann::json's own exceptions, so a change of that library may call for new
    // texts here.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {oneEntry(std::string(sha40).substr(0, 39), "0", Json::object()), tree,
         "invalid SHA-1 length"},
        {oneEntry(std::string(sha40) + "0", "0", Json::object()), tree, "invalid SHA-1 length"},
        {oneEntry("g123456789abcdef0123456789abcdef01234567", "0", Json::object()), tree,
         "invalid hex digit"},
        {oneEntry(sha40, "", Json::object()), tree, "invalid stoul argument"},
        {oneEntry(sha40, "zz", Json::object()), tree, "invalid stoul argument"},
        {oneEntry(sha40, "100000000", Json::object()), tree, "stoul argument out of range"},
        {oneEntry(sha40, "-1", Json::object()), tree, "stoul argument out of range"},
        {oneEntry(sha40, "ffffffffffffffffffff", Json::object()), tree,
         "stoul argument out of range"},
        {oneEntry(sha40, "0", {{"relocations", {{"x", Json::object()}}}}), tree,
         "invalid stoul argument"},
        {oneEntry(sha40, "0", {{"relocations", {{"4294967296", Json::object()}}}}), tree,
         "stoul argument out of range"},
        {oneEntry(sha40, "0", {{"size", 4294967296ull}}), tree, "stoul argument out of range"},
        {oneEntry(sha40, "0", {{"size", -4}}), tree, "stoul argument out of range"},
        {oneEntry(sha40, "0", {{"size", 1e300}}), tree, "stoul argument out of range"},
        {oneEntry(sha40, "0", {{"size", 1.5}}), tree, "invalid stoul argument"},
        {oneEntry(sha40, "0", {{"size", "12"}}), tree, "type must be number"},
        {oneEntry(sha40, "0", {{"type", 5}}), tree, "type must be string"},
        {oneEntry(sha40, "0", {{"relocations", {{"4", 7}}}}), tree, "cannot use value()"},
        {"[1, 2]", tree, "cannot use key() for non-object iterators"},
        {R"({"lib": [1]})", tree, "cannot use key() for non-object iterators"},
        {"{", tree, "parse error"},
        {"{} // comment", tree, "parse error"},
        {"{}", "[]", "cannot use value() with array"},
        {"{}", R"({"next": [{"child": {}}]})", "key 'match' not found"},
        {"{}", R"({"next": [{"match": {}}]})", "key 'child' not found"},
        {"{}", R"({"next": [{"match": 3, "child": {}}]})", "cannot use value() with number"},
        {"{}", R"({"offset": -1})", "stoul argument out of range"},
        {"{}", R"({"next": [{"match": {"value": 4294967296}, "child": {}}]})",
         "stoul argument out of range"},
        {"{}", R"({"symbols": [{"variant": "1"}]})", "type must be number"},
    };
    for (const auto& [symbols, treeText, reason] : cases) {
        SceSymbolDatabase db;
        // A good database is loaded first. Without it, the checks for emptiness below would pass
        // even if a failed load kept the earlier contents.
        ASSERT_TRUE(db.loadFromTexts(databaseTexts({{"f", distinctWords(16, 1)}}).first,
                                     databaseTexts({{"f", distinctWords(16, 1)}}).second));
        EXPECT_FALSE(db.loadFromTexts(symbols, treeText)) << symbols << " " << treeText;
        // Compared as a part of the message, because the JSON library puts its own prefix and
        // position around the reason.
        EXPECT_NE(db.lastError().find(reason), std::string::npos)
            << db.lastError() << " for " << symbols << " " << treeText;
        EXPECT_TRUE(db.symbols().empty());
        EXPECT_FALSE(db.hasTree());
    }
}

TEST(SceSymbolDatabase, LargeUnsignedValuesAreKept) {
    // 4294967295 and 3000000000 lie above the signed 32-bit range, so reading them as int would
    // change them. The second is 0xb2d05e00, the variant key used in symbols.json below.
    const std::string tree =
        R"({"next": [{"match": {"value": 4294967295, "relocation": {"type": "MIPS_26"}},
                      "child": {"offset": 4, "symbols": [{"library": "lib", "name": "fn",
                                "hash": "h", "variant": 3000000000}]}},
                     {"match": {"value": 7, "relocation": "MIPS_26"}, "child": {}}]})";
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(oneEntry(sha40, "b2d05e00", Json::object()), tree))
        << db.lastError();
    EXPECT_EQ(db.symbols().begin()->second.variant, 3000000000u);
    // Node 0 is the root, and an edge gives its child as an index into the same list.
    const SceTreeNode& root = db.symbolTree().nodes.at(0);
    ASSERT_EQ(root.edges.size(), 2u);
    EXPECT_EQ(root.edges[0].value, 0xFFFFFFFFu);
    EXPECT_EQ(root.edges[0].relocation, SceRelocType::Mips26);
    EXPECT_EQ(root.edges[1].relocation, SceRelocType::None); // not an object
    const SceTreeNode& child = db.symbolTree().nodes.at(root.edges[0].child);
    EXPECT_EQ(child.offset, 4u);
    ASSERT_EQ(child.symbols.size(), 1u);
    EXPECT_EQ(child.symbols[0].variant, 3000000000u);
    // The reference has the hash "h" where the entry has sha40, so the lookup finds nothing.
    EXPECT_EQ(child.symbols[0].entry, nullptr); // names no entry: kept, skipped
}

// Builds a chain of depth edges, which makes depth + 1 nodes. Every level opens a node, its edge
// list and an edge, and the second loop closes them in reverse. Loops keep the helper itself free
// of recursion.
std::string nestedTree(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += R"({"next": [{"match": {"value": 1}, "child": )";
    }
    text += "{}";
    for (std::size_t i = 0; i < depth; ++i) {
        text += "}]}";
    }
    return text;
}

TEST(SceSymbolDatabase, TheTreeDepthIsLimited) {
    SceSymbolDatabase db;
    // The limit is inclusive: exactly maxTreeDepth levels still load, one more does not.
    EXPECT_TRUE(db.loadFromTexts("{}", nestedTree(SceSymbolDatabase::maxTreeDepth)))
        << db.lastError();
    EXPECT_EQ(db.symbolTree().nodes.size(), SceSymbolDatabase::maxTreeDepth + 1);
    const std::string tooDeep = "tree.json nests its nodes deeper than " +
                                std::to_string(SceSymbolDatabase::maxTreeDepth) + " levels";
    EXPECT_FALSE(db.loadFromTexts("{}", nestedTree(SceSymbolDatabase::maxTreeDepth + 1)));
    EXPECT_EQ(db.lastError(), tooDeep);
    // Far deeper than any stack would take by recursion.
    EXPECT_FALSE(db.loadFromTexts("{}", nestedTree(200000)));
    EXPECT_EQ(db.lastError(), tooDeep);
}

// --- matching -------------------------------------------------------------------

TEST(SceMatching, NothingWithoutATreeOrOutsideCode) {
    const Body body{"fn", distinctWords(16, 1)};
    const auto [symbols, tree] = databaseTexts({body});
    SceSymbolDatabase db;
    // Matching before any load gives an empty result, not a failure.
    EXPECT_TRUE(db.match({codeSection(body.code)}).empty());
    ASSERT_TRUE(db.loadFromTexts(symbols, tree));
    // Shows that the unchanged section does match, so the empty result at the end comes from the
    // three changes and not from the database.
    EXPECT_EQ(db.match({codeSection(body.code)}).size(), 1u);
    Section data = codeSection(body.code);
    data.isCode = false;
    Section empty = codeSection(body.code);
    empty.data = nullptr;
    Section tiny = codeSection(body.code);
    // Three bytes are less than one instruction word.
    tiny.size = 3;
    EXPECT_TRUE(db.match({data, empty, tiny}).empty());
}

TEST(SceMatching, SignificantBitsDecide) {
    // 24 bytes are 192 bits, too few to be reported. The 40-byte body has 320 - 32 = 288 bits and
    // is enough, even with its two relocations.
    const Body short24{"short24", distinctWords(6, 1)};
    Body long40{"long40", distinctWords(10, 2)};
    long40.relocations = {{0, "MIPS_HI16"}, {4, "HI16"}};
    const auto [symbols, tree] = databaseTexts({short24, long40});
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(symbols, tree));
    std::vector<std::uint8_t> code = short24.code;
    std::vector<std::uint8_t> relocated = long40.code;
    // The changed bits all lie in the low half, which a HI16 relocation masks out, so the edge and
    // the digest still see the same values.
    elfsift_test::put32(relocated, 0, wordAt(relocated, 0) ^ 0x1234); // other addresses
    elfsift_test::put32(relocated, 4, wordAt(relocated, 4) ^ 0xFFFF);
    code.insert(code.end(), relocated.begin(), relocated.end());
    // Masked by HI16, the first word of long40 is 0x24420000, and so is every word of this code.
    // The tree therefore cannot tell the positions apart, and a match at the right address shows
    // that the digest was checked too.
    const auto matches = db.match({codeSection(code)});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].name, "long40");
    // The 24 bytes of short24 come first, hence 0x100000 + 0x18.
    EXPECT_EQ(matches[0].address, 0x100018u);
    EXPECT_EQ(matches[0].size, 40u);
    EXPECT_EQ(matches[0].library, "libtest");
    EXPECT_EQ(matches[0].sha1Text, long40.sha1());
}

TEST(SceMatching, ZeroWordsAfterABodyAreAbsorbed) {
    const Body body{"fn", distinctWords(12, 1)};
    const auto [symbols, tree] = databaseTexts({body});
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(symbols, tree));
    std::vector<std::uint8_t> code = body.code;
    // The three zero words right after the body add 12 bytes. The non-zero word ends the run, so
    // the zero after it does not count.
    for (std::uint32_t w : {0u, 0u, 0u, 0x03E00008u, 0u}) {
        elfsift_test::append32(code, w);
    }
    auto matches = db.match({codeSection(code)});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].size, 48u + 12u);
    matches = db.match({codeSection(body.code)}); // ends at the section end
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].size, 48u);
}

TEST(SceMatching, ANodePastTheSectionEndContributesNothing) {
    const Body body{"fn", distinctWords(12, 1)};
    const auto [symbols, tree] = databaseTexts({body});
    // The root tests the word at offset 0x100, beyond the 48-byte section.
    Json t = Json::parse(tree);
    // The edge still holds the body's first word; the offset alone makes the tested word
    // unreachable. Every position in the section must fail the bounds check before anything is
    // read.
    t["offset"] = 0x100;
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(symbols, t.dump()));
    EXPECT_TRUE(db.match({codeSection(body.code)}).empty());
}

TEST(SceMatching, AMips26EdgeComparesTheTopSixBits) {
    Body body{"caller", distinctWords(12, 1)};
    elfsift_test::put32(body.code, 0, 0x0C000000u | 0x40000);
    body.relocations = {{0, "MIPS_26"}};
    const auto [symbols, tree] = databaseTexts({body});
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(symbols, tree));
    std::vector<std::uint8_t> code = body.code;
    // The body has 0x0C040000 and the program 0x0FFFFFFF. Their top six bits agree, so the call
    // matches with any target.
    elfsift_test::put32(code, 0, 0x0C000000u | 0x3FFFFFF);
    ASSERT_EQ(db.match({codeSection(code)}).size(), 1u);
    // This keeps the body's target and changes the top six bits, the part that is compared.
    elfsift_test::put32(code, 0, 0x08000000u | 0x40000); // J, not JAL
    EXPECT_TRUE(db.match({codeSection(code)}).empty());
}

TEST(SceMatching, VariantsOfOneNameGiveOneMatch) {
    // All three start with the same words and so match at one address: full has 64 bytes and 512
    // bits, fewerBits 64 bytes and 496 bits, prefix 40 bytes and 320 bits.
    const Body full{"fn", distinctWords(16, 1), {}, 0};
    const Body prefix{
        "fn", std::vector<std::uint8_t>(full.code.begin(), full.code.begin() + 40), {}, 1};
    Body fewerBits{"fn", full.code, {{8, "MIPS_LO16"}}, 2};
    // The best variant is put last, so a matcher that kept the first one it met would fail.
    auto [symbols, tree] = databaseTexts({prefix, fewerBits, full});
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(symbols, tree));
    auto matches = db.match({codeSection(full.code)});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].variant, 0u); // the larger size, then the more significant bits
    EXPECT_EQ(matches[0].size, 64u);
    // Without the full variant, fewerBits wins over the prefix with 64 bytes against 40.
    std::tie(symbols, tree) = databaseTexts({prefix, fewerBits});
    ASSERT_TRUE(db.loadFromTexts(symbols, tree));
    matches = db.match({codeSection(full.code)});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].variant, 2u);
}

TEST(SceMatching, OneBodyUnderTwoNamesIsAmbiguous) {
    const Body a{"twinA", distinctWords(16, 1)};
    const Body b{"twinB", distinctWords(16, 1), {}, 0, "libother"};
    const Body small{"tiny", distinctWords(4, 1)}; // same start, too few bits to count
    const auto [symbols, tree] = databaseTexts({a, b});
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(symbols, tree));
    // Both names fit the same bytes equally well and nothing favours either, so neither is
    // reported.
    EXPECT_TRUE(db.match({codeSection(a.code)}).empty());
    // The four-word body has 128 bits. It is dropped before names are compared and so does not
    // make twinA ambiguous.
    const auto [symbols2, tree2] = databaseTexts({a, small});
    ASSERT_TRUE(db.loadFromTexts(symbols2, tree2));
    EXPECT_EQ(db.match({codeSection(a.code)}).size(), 1u);
}

// Sizes and relocation offsets near 2^32 must be seen not to fit, not
// wrapped into small numbers.
TEST(SceMatching, HugeSizesAndOffsetsNeverWrap) {
    const Body body{"fn", distinctWords(16, 1)};
    auto [symbols, tree] = databaseTexts({body});
    Json s = Json::parse(symbols);
    // A reference into s, so the changes made through it, here and further down, show up in the
    // next s.dump(). The tree can stay as it is, because its reference goes by name, hash and
    // variant.
    Json& entry = s["libtest"]["fn"][body.sha1()]["0"];
    // Adding 4 to these offsets in 32 bits gives 0 and 3, which would look like places inside the
    // body. The entry is still filed under the digest of the unmasked body, so it matches only if
    // neither offset leads to a masked word.
    entry["relocations"] = {{"4294967292", {{"type", "MIPS_32"}}}, {"4294967295", Json::object()}};
    SceSymbolDatabase db;
    ASSERT_TRUE(db.loadFromTexts(s.dump(), tree)) << db.lastError();
    // The relocations lie outside the body and are ignored by the digest;
    // their weights still count against it (64 bytes, 512 - 64 bits).
    auto matches = db.match({codeSection(body.code)});
    ASSERT_EQ(matches.size(), 1u);
    // In 32 bits, 0xFFFFFF00 plus this size wraps to 0xFFFFFEFF, below the start of the section. A
    // check done that way could take the entry as fitting.
    entry["size"] = 4294967295u;
    ASSERT_TRUE(db.loadFromTexts(s.dump(), tree));
    std::vector<std::uint8_t> code = body.code;
    // The zero words give the section room after the body, and the section still ends at
    // 0xFFFFFF80, below the top of the address space.
    code.resize(code.size() + 64, 0);
    Section top = codeSection(code, 0xFFFFFF00u);
    EXPECT_TRUE(db.match({top}).empty());
}

// --- the generated database on re-linked programs ------------------------------

struct NmSymbol {
    std::uint32_t address;
    std::string name;
};

// Reads the output of nm as address, type and name, and keeps the code symbols, global (T) and
// local (t).
std::vector<NmSymbol> readNm(const std::string& path) {
    std::ifstream in(path);
    std::vector<NmSymbol> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // An undefined symbol has no address, so its line yields two fields and the third read
        // fails. That keeps its type letter from reaching stoul, which would throw on it.
        if (fields >> address >> type >> name && (type == "T" || type == "t")) {
            out.push_back({static_cast<std::uint32_t>(std::stoul(address, nullptr, 16)), name});
        }
    }
    return out;
}

// Has to stay below fixtures: variables at namespace scope in one file are initialised in the
// order of their definitions.
const std::string generatedDb = fixtures + "/scedb";

TEST(GeneratedDatabase, CoversEveryRelocationKind) {
    SceSymbolDatabase db;
    ASSERT_TRUE(db.load(generatedDb)) << db.lastError();
    std::set<SceRelocType> kinds;
    for (const auto& [key, entry] : db.symbols()) {
        for (const SceRelocation& r : entry.relocations) {
            kinds.insert(r.type);
        }
    }
    // The sets must be equal, so None may not occur either. A relocation name in the generated
    // file that the loader does not know would become None and fail here.
    EXPECT_EQ(kinds, (std::set<SceRelocType>{SceRelocType::Mips26, SceRelocType::Lo16,
                                             SceRelocType::Hi16, SceRelocType::Mips32,
                                             SceRelocType::Gprel16, SceRelocType::Literal}));
}

// The parameter is the common stem of a program's fixture files: the stripped ELF and the nm
// listing of its symbols.
class RelinkedProgram : public testing::TestWithParam<std::string> {};

TEST_P(RelinkedProgram, LibraryFunctionsAreFoundWhereTheLinkerPutThem) {
    const std::string stem = fixtures + "/" + GetParam();
    // The listing supplies the addresses the linker chose. The matcher sees just the stripped
    // program, so the two sources are independent.
    std::map<std::string, std::uint32_t> expected;
    for (const NmSymbol& s : readNm(stem + ".elf.nm")) {
        expected[s.name] = s.address;
    }
    ElfParser parser(stem + "_stripped.elf");
    ASSERT_TRUE(parser.parse());
    SceSymbolDatabase db;
    ASSERT_TRUE(db.load(generatedDb)) << db.lastError();
    std::map<std::string, SceSymbolMatch> found;
    for (const SceSymbolMatch& m : db.match(parser.getSections())) {
        // Keyed by name, so the count below is of distinct names; a later match under the same
        // name would replace the earlier one.
        found[m.name] = m;
    }
    // The twins share a body and sceGraphTiny is too short to tell apart.
    EXPECT_EQ(found.size(), 4u);
    for (const std::string name :
         {"sceGraphChecksum", "sceGraphStore", "sceGsSyncV", "sceAsmLookup"}) {
        ASSERT_EQ(found.count(name), 1u) << name;
        EXPECT_EQ(found[name].address, expected.at(name)) << name;
    }
    // The full body wins over its 32-byte prefix; of one body under two
    // variant keys the first key stays.
    EXPECT_EQ(found["sceGraphChecksum"].variant, 0u);
    // Works because sceGraphStore directly follows in these programs. Zero words that pad the gap
    // are absorbed into the match, so its size reaches up to the next function.
    EXPECT_EQ(found["sceGraphChecksum"].size,
              expected.at("sceGraphStore") - expected.at("sceGraphChecksum"));
    EXPECT_EQ(found["sceGraphStore"].variant, 0u);
    EXPECT_EQ(found["sceAsmLookup"].library, "libasm");
}

TEST_P(RelinkedProgram, TheSymbolPassNamesTheStrippedProgram) {
    const std::string stem = fixtures + "/" + GetParam();
    ElfAnalyzer analyzer(stem + "_stripped.elf");
    analyzer.setSceSymbolDbDir(generatedDb);
    // The summary goes to standard output, so capturing has to start before the analysis.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(analyzer.analyze());
    const std::string out = testing::internal::GetCapturedStdout();
    // Four renamed and none added means that the analyzer already had functions starting at all
    // four addresses and the pass just gave them names.
    EXPECT_NE(out.find("Discovered 4 SCE SDK symbol match(es) from " + generatedDb +
                       "\n- renamed 4 existing function(s)\n- added 0 function(s)\n"),
              std::string::npos)
        << out;
    std::map<std::string, std::uint32_t> expected;
    for (const NmSymbol& s : readNm(stem + ".elf.nm")) {
        expected[s.name] = s.address;
    }
    std::map<std::string, std::uint32_t> named;
    for (const Function& f : analyzer.getProgram().functions) {
        named[f.name] = f.start;
    }
    for (const std::string name :
         {"sceGraphChecksum", "sceGraphStore", "sceGsSyncV", "sceAsmLookup"}) {
        // A name that is absent gives address 0 through the map's operator[], so the test reports
        // a mismatch and goes on to the next name.
        EXPECT_EQ(named[name], expected.at(name)) << name;
    }
    // The twins are ambiguous, so the analyzer must not pick one of their names.
    EXPECT_EQ(named.count("sceGraphTwinA"), 0u);
    EXPECT_EQ(analyzer.getSdkMatchedNames(),
              (std::unordered_set<std::string>{"sceGraphChecksum", "sceGraphStore", "sceGsSyncV",
                                               "sceAsmLookup"}));
    // Matched names are library functions: served by the runtime or kept
    // behind exact entries.
    EXPECT_EQ(analyzer.getLibraryFunctionsToStub(),
              (std::unordered_set<std::string>{"sceGsSyncV"}));
    // Together with the set above this splits the four matched names in two, with no name in both.
    EXPECT_EQ(
        analyzer.getUnhandledLibraryFunctions(),
        (std::unordered_set<std::string>{"sceGraphChecksum", "sceGraphStore", "sceAsmLookup"}));
    // Counts how often the symbol occurs, so that a second entry for the same function would fail
    // the test.
    std::size_t added = 0;
    for (const Symbol& s : analyzer.getProgram().symbols) {
        if (s.name == "sceGsSyncV") {
            EXPECT_EQ(s.address, expected.at("sceGsSyncV"));
            EXPECT_TRUE(s.isFunction && s.isExported && !s.isImported);
            ++added;
        }
    }
    EXPECT_EQ(added, 1u);
}

// Runs each RelinkedProgram test once per program.
INSTANTIATE_TEST_SUITE_P(Layouts, RelinkedProgram, testing::Values("sce_linked_a", "sce_linked_b"));

// --- the symbol pass --------------------------------------------------------------

class SymbolPass : public DatabaseFolder {
protected:
    // Runs the whole analyzer on a file and returns its standard output. The parameter dir hides
    // the fixture's folder of the same name; when it is empty no folder is set, and the
    // environment or the embedded copy decides.
    std::string analyze(const std::string& elf, const std::string& dir, std::string* err = nullptr,
                        bool analysed = true) {
        ElfAnalyzer analyzer(elf);
        if (!dir.empty()) {
            analyzer.setSceSymbolDbDir(dir);
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // An EXPECT, because ASSERT macros need a function returning void. It also lets the code
        // below go on and end both captures.
        EXPECT_EQ(analyzer.analyze(), analysed);
        // Fetched even if the caller does not want it: GoogleTest allows one capture of a stream
        // at a time, and the next call of this helper would start another.
        const std::string errText = testing::internal::GetCapturedStderr();
        if (err) {
            *err = errText;
        }
        // Kept in the fixture, because the analyzer is destroyed on return.
        functions = analyzer.getProgram().functions;
        return testing::internal::GetCapturedStdout();
    }
    std::vector<Function> functions;
};

TEST_F(SymbolPass, TheCommandLineFolderWinsOverTheEnvironment) {
    const std::string elf = fixtures + "/sce_linked_a_stripped.elf";
    ::setenv("MIPFORGE_SCE_SYMBOL_DB", (dir / "nothing-here").c_str(), 1);
    std::string err;
    // The variable names a folder that does not exist, so an empty error text shows that it was
    // not tried once a folder had been given.
    std::string out = analyze(elf, generatedDb, &err);
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("SCE SDK symbol match(es) from " + generatedDb + "\n"), std::string::npos);
    // With no folder given the variable takes effect, and the analysis is expected to fail.
    out = analyze(elf, "", &err, false);
    EXPECT_EQ(err, "Failed to load SCE symbol database from " + (dir / "nothing-here").string() +
                       ": unable to open " + (dir / "nothing-here" / "symbols.json").string() +
                       "\n");
    // A named folder that does not load ends the analysis: the
    // configuration would lack the names it was meant to add.
    EXPECT_EQ(out.find("Analysis completed\n"), std::string::npos);
    ::setenv("MIPFORGE_SCE_SYMBOL_DB", "", 1);
    // An empty variable counts as not set, so the embedded copy is used and the analysis succeeds
    // again.
    out = analyze(elf, "", &err);
    EXPECT_NE(out.find("No SCE SDK symbols discovered from embedded database\n"),
              std::string::npos);
    ::unsetenv("MIPFORGE_SCE_SYMBOL_DB");
}

// A match inside a function adds a second, overlapping function; a match at
// a function's start widens it but never shortens it.
TEST_F(SymbolPass, MatchesRenameWidenAndAddFunctions) {
    const Body inner{"sceInner", distinctWords(12, 3)};
    const Body wide{"sceWide", distinctWords(16, 4)};
    std::vector<std::uint8_t> code;
    // This word puts the start of inner 4 bytes into the function outer, so its match cannot be a
    // rename.
    elfsift_test::append32(code, 0x27BDFFF0); // a function of its own
    code.insert(code.end(), inner.code.begin(), inner.code.end());
    // A non-zero word straight after the body stops the absorbing of zero words, so the match
    // keeps its 48 bytes. The same word after wide keeps that one at 64.
    elfsift_test::append32(code, 0x03E00008);
    elfsift_test::append32(code, 0);
    // 4 + 48 + 8 = 60 bytes, so wide starts at 0x10003C.
    const std::size_t wideAt = code.size();
    code.insert(code.end(), wide.code.begin(), wide.code.end());
    elfsift_test::append32(code, 0x03E00008);
    elfsift_test::append32(code, 0x24020001);

    std::vector<std::uint8_t> table;
    // ELF reserves the first symbol table entry as a null symbol.
    elfsift_test::appendSymbol(table, 0, 0, 0, 0, 0);
    elfsift_test::appendSymbol(table, 1, 0x100000, static_cast<std::uint32_t>(wideAt), 0x12, 1);
    // The table gives sceWide 8 bytes, far less than the 64 of its body, so the pass has something
    // to widen. Its name starts at byte 7 of the string table, after a zero byte, "outer" and
    // another zero byte.
    elfsift_test::appendSymbol(table, 7, 0x100000 + static_cast<std::uint32_t>(wideAt), 8, 0x12, 1);
    // The length is given because the text starts with a zero byte; without it the string would be
    // empty.
    const std::string strings("\0outer\0sceWide\0", 15);
    elfsift_test::TestElf elf;
    elf.sections.push_back({".text", 1, elfsift_test::code, 0x100000, code});
    elf.sections.push_back({".symtab", 2, 0, 0, table, 0, 3, 0, 16});
    elf.sections.push_back({".strtab", 3, 0, 0, {strings.begin(), strings.end()}});
    const auto [symbols, tree] = databaseTexts({inner, wide});
    write(dir / "symbols.json", symbols);
    write(dir / "tree.json", tree);

    const std::string out =
        analyze(elfsift_test::writeTempFile("symbol_pass.elf", elf.build()), dir.string());
    // Two matches but one change in the counts: sceWide already has its name, so it is neither
    // renamed nor added, although its end moves.
    EXPECT_NE(out.find("Discovered 2 SCE SDK symbol match(es) from " + dir.string() +
                       "\n- renamed 0 existing function(s)\n- added 1 function(s)\n"),
              std::string::npos)
        << out;
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> got;
    for (const Function& f : functions) {
        got.emplace_back(f.name, f.start, f.end);
    }
    const auto w = static_cast<std::uint32_t>(0x100000 + wideAt);
    // outer still ends at w and so overlaps sceInner, which lies inside it. sceWide now ends at w
    // + 64 and no longer at w + 8.
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>{
                       {"outer", 0x100000, w},
                       {"sceInner", 0x100004, 0x100004 + 48},
                       {"sceWide", w, w + 64}}));
}

} // namespace
