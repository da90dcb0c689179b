// A whole code set from rows and an image: the register table, stubs by
// name and address, the skip list, patches and the honest counts.

#include "mipxlate/CodeSet.h"

#include "elfsift_analyzer/LibraryFunctionClassifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace mipxlate;

namespace {

constexpr uint32_t nop = 0;
constexpr uint32_t jrRa = 0x03E00008;

GuestImage imageOf(uint32_t base, const std::vector<uint32_t>& words) {
    GuestImage image;
    GuestImage::Segment s;
    s.address = base;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            s.bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    image.segments.push_back(std::move(s));
    return image;
}

Config residentConfig() {
    Config c;
    c.input = "program.elf";
    c.guestAbi = true;
    c.guestSetId = "resident";
    c.tableRegisterFunction = "vxRegisterResident";
    return c;
}

const OutputFile* find(const std::vector<OutputFile>& files, const std::string& name) {
    for (const OutputFile& f : files)
        if (f.name == name)
            return &f;
    return nullptr;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(CodeSet, RegistersEveryEntryAndBindsStubs) {
    // f at 0x100000: jal g; nop; jr ra; nop. CreateSema at 0x100010, memset
    // at 0x100018, skipped at 0x100020.
    const GuestImage image =
        imageOf(0x100000, {0x0C040004, nop, jrRa, nop, jrRa, nop, jrRa, nop, jrRa, nop});
    Config c = residentConfig();
    c.stubs = {"CreateSema@0x00100010", "memset"};
    c.skip = {"@0x00100020"};
    const std::vector<FunctionRow> rows = {{"f", 0x100000, 0x100010},
                                           {"CreateSema", 0x100010, 0x100018},
                                           {"memset", 0x100018, 0x100020},
                                           {"skipped", 0x100020, 0x100028}};
    std::vector<OutputFile> files;
    CodeSetReport report;
    std::string error;
    ASSERT_TRUE(buildCodeSet(c, rows, image, files, report, error)) << error;
    EXPECT_EQ(report.recompiled, 1u);
    EXPECT_EQ(report.stubs, 2u);
    EXPECT_EQ(report.leftOut, 1u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(report.unhandled, 0u);
    EXPECT_EQ(report.entries, 4u); // f, its resume point, two stubs

    const OutputFile* reg = find(files, "register_functions.cpp");
    ASSERT_NE(reg, nullptr);
    EXPECT_TRUE(contains(reg->text, "PS2_GUEST_EXPORT int32_t vxRegisterResident(const Ps2HostApi* "
                                    "api, Ps2GuestTable* table)"));
    EXPECT_TRUE(contains(reg->text, "{\"resident\", 0x00100000u, 0x0010001Cu,"));
    EXPECT_TRUE(contains(reg->text, "{0x00100008u, &mx_f_00100008}"));
    EXPECT_FALSE(contains(reg->text, "00100020u, &"));
    ASSERT_NE(find(files, "mipxlate_guest.h"), nullptr);
    const OutputFile* code = find(files, "functions_0000.cpp");
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(contains(code->text, "syscallTable[27]"));
    EXPECT_TRUE(contains(code->text, "stubTable[49]"));
}

TEST(CodeSet, PatchesReplaceWordsBeforeTranslation) {
    // An invalid word patched into a nop translates cleanly.
    const GuestImage image = imageOf(0x100000, {0x4C000000u, jrRa, nop});
    Config c = residentConfig();
    std::vector<OutputFile> files;
    CodeSetReport report;
    std::string error;
    ASSERT_TRUE(buildCodeSet(c, {{"f", 0x100000, 0x10000C}}, image, files, report, error));
    EXPECT_EQ(report.decodeFailures, 1u);
    c.patches = {{0x100000, 0}};
    ASSERT_TRUE(buildCodeSet(c, {{"f", 0x100000, 0x10000C}}, image, files, report = {}, error));
    EXPECT_EQ(report.decodeFailures, 0u);
}

TEST(CodeSet, CountsRowsAndStubsItCannotServe) {
    const GuestImage image = imageOf(0x100000, {jrRa, nop});
    Config c = residentConfig();
    c.stubs = {"noSuchHandler@0x00100000", "bad@0xzz"};
    const std::vector<FunctionRow> rows = {
        {"outside", 0x200000, 0x200008}, // no bytes in the image
        {"empty", 0x100004, 0x100004},
        {"odd", 0x100002, 0x100008},
        {"past the end", 0x100000, 0x10000C},
    };
    std::vector<OutputFile> files;
    CodeSetReport report;
    std::string error;
    ASSERT_TRUE(buildCodeSet(c, rows, image, files, report, error)) << error;
    EXPECT_EQ(report.skipped, 4u);
    EXPECT_EQ(report.unhandled, 2u);
    EXPECT_EQ(report.recompiled, 0u);
}

TEST(CodeSet, RefusesConfigurationsItCannotServe) {
    const GuestImage image = imageOf(0x100000, {jrRa, nop});
    struct Case {
        void (*change)(Config&);
        const char* error;
    } const cases[] = {
        {[](Config& c) { c.guestAbi = false; }, "only guest_abi = true"},
        {[](Config& c) { c.tableRegisterFunction = "a b"; }, "table_register_function"},
        {[](Config& c) { c.tableRegisterFunction.clear(); }, "table_register_function"},
        {[](Config& c) { c.guestSetId.clear(); }, "guest_set_id"},
        {[](Config& c) { c.symbolPrefix = "o-1"; }, "symbol_prefix"},
    };
    for (const Case& k : cases) {
        Config c = residentConfig();
        k.change(c);
        std::vector<OutputFile> files;
        CodeSetReport report;
        std::string error;
        EXPECT_FALSE(buildCodeSet(c, {{"f", 0x100000, 0x100008}}, image, files, report, error));
        EXPECT_TRUE(contains(error, k.error)) << error;
    }
}

TEST(CodeSet, ThePrefixKeepsSetsApart) {
    const GuestImage image = imageOf(0x860080, {jrRa, nop});
    Config c = residentConfig();
    c.symbolPrefix = "ovl003_";
    c.guestSetId = "ovl003";
    c.tableRegisterFunction = "vxRegisterOvl003";
    std::vector<OutputFile> files;
    CodeSetReport report;
    std::string error;
    ASSERT_TRUE(buildCodeSet(c, {{"f", 0x860080, 0x860088}}, image, files, report, error));
    ASSERT_NE(find(files, "ovl003_functions_0000.cpp"), nullptr);
    const OutputFile* reg = find(files, "register_functions.cpp");
    ASSERT_NE(reg, nullptr);
    EXPECT_TRUE(contains(reg->text, "&mx_ovl003_f_00860080"));
    EXPECT_TRUE(contains(reg->text, "vxRegisterOvl003"));
}

TEST(CodeSet, BindsEveryStubNameTheAnalyzerLists) {
    // The analyzer lists a name as a stub when it has a runtime handler by
    // its name rule (one leading underscore tolerated on either side); the
    // set must bind exactly those names and refuse the others.
    struct Case {
        const char* name;
        const char* handler; // the call the stub makes, or null
    } const cases[] = {
        {"malloc_r", "stubTable[7]"},
        {"_malloc_r", "stubTable[7]"},
        {"__malloc_r", nullptr},
        {"__malloc_lock", "stubTable[12]"},
        {"___malloc_lock", "stubTable[12]"},
        {"_malloc_lock", nullptr},
        {"_CreateSema", "syscallTable[27]"},
        {"__CreateSema", nullptr},
    };
    const GuestImage image = imageOf(0x100000, {jrRa, nop});
    for (const Case& k : cases) {
        ASSERT_EQ(mipforge::hasRuntimeHandler(k.name), k.handler != nullptr) << k.name;
        Config c = residentConfig();
        c.stubs = {std::string(k.name) + "@0x00100000"};
        std::vector<OutputFile> files;
        CodeSetReport report;
        std::string error;
        ASSERT_TRUE(buildCodeSet(c, {{k.name, 0x100000, 0x100008}}, image, files, report, error))
            << error;
        const OutputFile* code = find(files, "functions_0000.cpp");
        ASSERT_NE(code, nullptr);
        if (k.handler) {
            EXPECT_EQ(report.stubs, 1u) << k.name;
            EXPECT_EQ(report.unhandled, 0u) << k.name;
            EXPECT_TRUE(report.warnings.empty()) << k.name;
            EXPECT_TRUE(contains(code->text, std::string("ps2HostApi->") + k.handler + "("))
                << k.name;
        } else {
            EXPECT_EQ(report.stubs, 0u) << k.name;
            EXPECT_EQ(report.unhandled, 1u) << k.name;
        }
    }
}

TEST(CodeSet, ARowInsideAnotherIsServedByItOrCounted) {
    // outer at 0x100000: a loop (an entry at its back edge target, which
    // also lies inside the rows that start inside outer), then jr ra.
    //   0x00: addiu t0, zero, 3      0x04: addiu t0, t0, -1
    //   0x08: bne t0, zero, 0x04     0x0C: nop
    //   0x10: jr ra                  0x14: nop
    const GuestImage image =
        imageOf(0x100000, {0x24080003, 0x2508FFFF, 0x1500FFFE, nop, jrRa, nop, jrRa, nop});
    struct Case {
        const char* what;
        FunctionRow inner;
        bool stub;
        uint32_t recompiled, skipped;
    } const cases[] = {
        {"nested", {"inner", 0x100004, 0x100018}, false, 2, 0},
        {"nested at the loop", {"inner", 0x100004, 0x100010}, false, 2, 0},
        {"past the end", {"inner", 0x100004, 0x100020}, false, 1, 1},
        {"a stub inside", {"CreateSema", 0x100004, 0x100008}, true, 1, 1},
    };
    for (const Case& k : cases) {
        Config c = residentConfig();
        if (k.stub)
            c.stubs = {"CreateSema@0x00100004"};
        std::vector<OutputFile> files;
        CodeSetReport report;
        std::string error;
        ASSERT_TRUE(
            buildCodeSet(c, {{"outer", 0x100000, 0x100018}, k.inner}, image, files, report, error))
            << error;
        EXPECT_EQ(report.recompiled, k.recompiled) << k.what;
        EXPECT_EQ(report.skipped, k.skipped) << k.what;
        EXPECT_EQ(report.warnings.size(), k.skipped) << k.what;
        // Every registered entry has exactly one definition.
        const OutputFile* reg = find(files, "register_functions.cpp");
        ASSERT_NE(reg, nullptr);
        std::string code;
        for (const OutputFile& f : files)
            if (f.name.rfind("functions_", 0) == 0)
                code += f.text;
        for (uint32_t e : {0x100000u, 0x100004u}) {
            char symbol[32];
            std::snprintf(symbol, sizeof symbol, "mx_f_%08X", e);
            EXPECT_TRUE(contains(reg->text, std::string("&") + symbol + "}")) << k.what << symbol;
            size_t definitions = 0;
            for (size_t at = code.find(std::string("void ") + symbol + "(");
                 at != std::string::npos;
                 at = code.find(std::string("void ") + symbol + "(", at + 1))
                ++definitions;
            EXPECT_EQ(definitions, 1u) << k.what << " " << symbol;
        }
    }
}

// A large set spreads over enough sources that the build's batches of 64
// outnumber its jobs (15 on a machine of 16 cores), while a small one stays
// in one batch.
TEST(CodeSet, ALargeSetGivesMoreBatchesThanJobs) {
    for (const uint32_t functions : {10u, 2000u}) {
        // Each function: 48 times addiu v0, v0, 1, then jr ra; nop.
        std::vector<uint32_t> words;
        std::vector<FunctionRow> rows;
        for (uint32_t f = 0; f < functions; ++f) {
            const uint32_t start = 0x100000 + 4 * static_cast<uint32_t>(words.size());
            for (int k = 0; k < 48; ++k)
                words.push_back(0x24420001);
            words.push_back(jrRa);
            words.push_back(nop);
            char name[16];
            std::snprintf(name, sizeof name, "f%u", f);
            rows.push_back({name, start, 0x100000 + 4 * static_cast<uint32_t>(words.size())});
        }
        std::vector<OutputFile> files;
        CodeSetReport report;
        std::string error;
        ASSERT_TRUE(
            buildCodeSet(residentConfig(), rows, imageOf(0x100000, words), files, report, error))
            << error;
        size_t sources = 0;
        for (const OutputFile& f : files)
            sources += f.name.rfind("functions_", 0) == 0 ? 1 : 0;
        const size_t batches = (sources + 1 + 63) / 64; // and the register table
        if (functions == 10u)
            EXPECT_EQ(batches, 1u);
        else
            EXPECT_GE(batches, 15u) << sources << " sources for 100000 instructions";
    }
}

// A set too short to fill batches by its length but with pieces enough
// (a boot program: a long main among many small functions) still spreads
// over several batches of 64 sources, with the long function's host
// functions dealt to all of them and each batch given about its share.
TEST(CodeSet, ALongFunctionInASmallSetIsSpreadOverTheBatches) {
    std::vector<uint32_t> words;
    std::vector<FunctionRow> rows;
    constexpr uint32_t base = 0x100000, longLength = 2400;
    for (uint32_t k = 0; k < longLength - 2; ++k)
        words.push_back(0x24420001); // addiu v0, v0, 1
    words.push_back(jrRa);
    words.push_back(nop);
    rows.push_back({"main", base, base + 4 * longLength});
    for (uint32_t f = 0; f < 200; ++f) {
        const uint32_t start = base + 4 * static_cast<uint32_t>(words.size());
        words.insert(words.end(), {0x24420001, jrRa, nop});
        char name[16];
        std::snprintf(name, sizeof name, "f%u", f);
        rows.push_back({name, start, start + 12});
    }
    std::vector<OutputFile> files;
    CodeSetReport report;
    std::string error;
    ASSERT_TRUE(buildCodeSet(residentConfig(), rows, imageOf(base, words), files, report, error))
        << error;
    // The sources in the build's order, cut as it cuts them.
    std::vector<const OutputFile*> sources;
    for (const OutputFile& f : files)
        if (f.name.rfind("functions_", 0) == 0)
            sources.push_back(&f);
    std::sort(sources.begin(), sources.end(),
              [](const OutputFile* a, const OutputFile* b) { return a->name < b->name; });
    const size_t batches = (sources.size() + 63) / 64;
    ASSERT_GE(batches, 3u) << sources.size() << " sources";
    std::vector<size_t> mainParts(batches, 0), adds(batches, 0);
    size_t definitions = 0;
    for (size_t s = 0; s < sources.size(); ++s) {
        const std::string& text = sources[s]->text;
        for (size_t at = text.find("\nvoid mx_b_00100000"); at != std::string::npos;
             at = text.find("\nvoid mx_b_00100000", at + 1))
            if (text[text.find('\n', at + 1) - 1] == '{') {
                ++mainParts[s / 64];
                ++definitions;
            }
        for (size_t at = text.find("mxW2 + 0x1u"); at != std::string::npos;
             at = text.find("mxW2 + 0x1u", at + 1))
            ++adds[s / 64];
    }
    EXPECT_GE(definitions, longLength / 128);
    size_t all = 0;
    for (size_t b = 0; b < batches; ++b) {
        EXPECT_GE(mainParts[b], 1u) << "batch " << b;
        all += adds[b];
    }
    EXPECT_EQ(all, longLength - 2 + 200);
    for (size_t b = 0; b < batches; ++b) {
        EXPECT_LE(adds[b], 2 * all / batches) << "batch " << b;
        EXPECT_GE(adds[b], all / batches / 2) << "batch " << b;
    }
}
