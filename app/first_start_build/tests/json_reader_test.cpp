/*
 * Pins down how the build reads its JSON: first the parser itself, then the two readers on top of
 * it, for the recompilation overrides and for the boot ELF digest in the rows manifest. The parser
 * reports bad text by returning false, and the later tests build on that. The overrides reader
 * works on a parsed tree and has two ways to fail, an error text for a wrong shape and an
 * exception for a bad number. The digest reader has no error at all and answers with an empty
 * string. Looking up a key takes the first of several equal ones, which all the readers share.
 */
#include "veskar2/json_reader.h"

#include "build_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using veskar2::JsonValue;
using veskar2::parseJsonObjectText;

// The text must be one object with nothing but blanks around it. An array, a string or a number at
// the top is refused, as are a byte order mark and a second object.
TEST(JsonReader, WhichTextsAreOneObject) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The parser is looser than JSON in some places, and these cases hold it to that: \v and \f
    // count as blanks, and inf, nan and 0x10 are numbers. 1e999 is refused although inf is taken,
    // so it is the overflow that counts and not an infinite result. In nullx and truefalse the run
    // of letters is taken as one word, which matches none of the three.
    const Case cases[] = {
        {"{}", true},
        {"{} \t\r\n\v\f", true},
        {" \n{ \"a\" : 1 , \"b\" :[ 1 ,2 ] }", true},
        {"{\"a\":{\"b\":{}}}", true},
        {"{\"a\":true,\"b\":false,\"c\":null}", true},
        {"{\"a\":1,}", false},
        {"{,}", false},
        {"{\"a\":[1,]}", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"{\"a\":1", false},
        {"{\"a\":", false},
        {"{\"a", false},
        {"[]", false},
        {"\"text\"", false},
        {"1", false},
        {"", false},
        {"   ", false},
        {"{}x", false},
        {"{}{}", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":-}", false},
        // What strtod accepts is a number.
        {"{\"a\":+1,\"b\":0x10,\"c\":inf,\"d\":nan,\"e\":1e5}", true},
        {"{\"a\":1e999}", false},
        // The words are matched by their letters alone.
        {"{\"a\":nullx}", false},
        {"{\"a\":[truefalse]}", false},
        {"{\"a\":[true,falsenull]}", false},
    };
    for (const Case& c : cases) {
        JsonValue value;
        EXPECT_EQ(parseJsonObjectText(c.text, value), c.accepted) << c.text;
    }
}

// Members are kept as a list and not as a map, so their order and repeated keys survive.
TEST(JsonReader, ValuesAndMembersInFileOrder) {
    JsonValue root;
    ASSERT_TRUE(parseJsonObjectText(
        R"({"n":-2.5,"s":"x","b":true,"z":null,"a":[1,"two",[]],"o":{"k":"v"},"n":7})", root));
    // Seven counts both members named n. It is fatal because the lines below index up to member 6.
    ASSERT_EQ(root.members.size(), 7u);
    EXPECT_EQ(root.members[0].key, "n");
    EXPECT_EQ(root.members[6].key, "n") << "a repeated key is a second member";
    ASSERT_NE(root.find("n"), nullptr);
    EXPECT_EQ(root.find("n")->number, -2.5) << "the first member wins";
    EXPECT_EQ(root.find("s")->kind, JsonValue::String);
    EXPECT_EQ(root.find("s")->string, "x");
    EXPECT_TRUE(root.find("b")->boolValue);
    EXPECT_EQ(root.find("z")->kind, JsonValue::Null);
    const JsonValue& array = *root.find("a");
    ASSERT_EQ(array.elements.size(), 3u);
    EXPECT_EQ(array.elements[1].string, "two");
    EXPECT_EQ(array.elements[2].kind, JsonValue::Array);
    EXPECT_EQ(root.find("o")->find("k")->string, "v");
    EXPECT_EQ(root.find("missing"), nullptr);
    EXPECT_EQ(root.find("s")->find("x"), nullptr) << "a string has no members";
}

// A number of 32 ones is about 1.1e31, far within the range of a double, so the 33rd character is
// refused for the length alone.
TEST(JsonReader, NumbersStopAfterThirtyTwoCharacters) {
    JsonValue root;
    const std::string digits32(32, '1');
    EXPECT_TRUE(parseJsonObjectText("{\"a\":" + digits32 + "}", root));
    EXPECT_FALSE(parseJsonObjectText("{\"a\":" + digits32 + "1}", root));
}

TEST(JsonReader, StringEscapes) {
    struct Case {
        std::string escaped;
        std::string bytes;
    };
    const Case cases[] = {
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(\"\\\/\q)", "\"\\/q"},
        {R"(\u0041)", "A"},
        {R"(\u00e9)", "\xC3\xA9"},
        {R"(\u00E9)", "\xC3\xA9"},
        {R"(\u20AC)", "\xE2\x82\xAC"},
        {R"(\uD83D)", "\xED\xA0\xBD"},
        {R"(\u0000x)", std::string("\0x", 2)},
        {"tab\there", "tab\there"},
    };
    for (const Case& c : cases) {
        JsonValue root;
        ASSERT_TRUE(parseJsonObjectText("{\"k\":\"" + c.escaped + "\"}", root)) << c.escaped;
        EXPECT_EQ(root.find("k")->string, c.bytes) << c.escaped;
    }
}

TEST(JsonReader, BadUnicodeEscapesAreSyntaxErrorsNotExceptions) {
    const char* texts[] = {
        R"({"k":"\uzzzz"})", R"({"k":"\u12"})",   R"({"k":"\u12zz"})", R"({"k":"\u-001"})",
        R"({"k":"\u 123"})", R"({"k":"\u0x41"})", "{\"k\":\"\\u",      "{\"k\":\"\\",
    };
    for (const char* text : texts) {
        JsonValue root;
        // Starts as true so that a call that throws, and so assigns nothing, also fails the check
        // after it.
        bool accepted = true;
        EXPECT_NO_THROW(accepted = parseJsonObjectText(text, root)) << text;
        EXPECT_FALSE(accepted) << text;
    }
}

TEST(JsonReader, NestingIsBounded) {
    // The outer object is the first level, so depth - 1 arrays go inside it: nested(3) is
    // {"a":[[1]]}. maxDepth itself is therefore still accepted, and one level more is not.
    auto nested = [](int depth) {
        std::string text = "{\"a\":";
        for (int i = 1; i < depth; ++i) {
            text += "[";
        }
        text += "1";
        for (int i = 1; i < depth; ++i) {
            text += "]";
        }
        return text + "}";
    };
    JsonValue root;
    EXPECT_TRUE(parseJsonObjectText(nested(veskar2::JsonParser::maxDepth), root));
    EXPECT_FALSE(parseJsonObjectText(nested(veskar2::JsonParser::maxDepth + 1), root));
    // Far deeper than any stack would take by recursion.
    EXPECT_FALSE(parseJsonObjectText(std::string(1000000, '['), root));
    EXPECT_FALSE(parseJsonObjectText("{\"a\":" + std::string(1000000, '{'), root));
}

TEST(JsonReader, FileMustBeReadable) {
    vxtest::TempFolder dir;
    JsonValue root;
    EXPECT_FALSE(veskar2::readJsonObjectFile(dir.path() / "missing.json", root));
    vxtest::writeFile(dir.path() / "ok.json", "{\"a\":1}\n");
    EXPECT_TRUE(veskar2::readJsonObjectFile(dir.path() / "ok.json", root));
}

// ---- recomp_overrides.json -------------------------------------------------

std::string overridesText(const std::string& patches, const std::string& format = "1",
                          const std::string& lists = R"("skip":[{"entry":"@0x100","why":"a"}],
                              "extra_stubs":[{"entry":"memcpy@1f00","why":"b"}],
                              "unbind":[])") {
    // The arguments go in as raw JSON, so a format of "\"1\"" makes a string and not a number.
    // Empty lists or patches leave their keys out altogether, which is how the cases for missing
    // members are made.
    std::string text = "{\"format\":" + format;
    if (!lists.empty()) {
        text += "," + lists;
    }
    if (!patches.empty()) {
        text += ",\"patches\":" + patches;
    }
    return text + "}";
}

TEST(RecompOverrides, ReadsEveryListInFileOrder) {
    veskar2::JsonValue root;
    ASSERT_TRUE(parseJsonObjectText(
        overridesText(R"([{"address":"0x00100008","original":"27bdfff0","value":"0","why":"p"},
                         {"address":"100010","original":"0X0","value":"FFFFFFFF","why":"q"}])"),
        root));
    veskar2::RecompOverrides overrides;
    std::string error;
    ASSERT_TRUE(veskar2::recompOverridesFromJson(root, overrides, error)) << error;
    ASSERT_EQ(overrides.skip.size(), 1u);
    EXPECT_EQ(overrides.skip[0].entry, "@0x100");
    EXPECT_EQ(overrides.skip[0].why, "a");
    ASSERT_EQ(overrides.extraStubs.size(), 1u);
    EXPECT_EQ(overrides.extraStubs[0].entry, "memcpy@1f00");
    // An empty list is fine, but the key has to be there: ErrorTexts has a text without "unbind"
    // that is refused.
    EXPECT_TRUE(overrides.unbind.empty());
    ASSERT_EQ(overrides.patches.size(), 2u);
    // Addresses and words are given as strings and read as hexadecimal, so "100010" is 0x100010
    // and not a decimal number.
    EXPECT_EQ(overrides.patches[0].address, 0x100008u);
    EXPECT_EQ(overrides.patches[0].original, 0x27bdfff0u);
    EXPECT_EQ(overrides.patches[1].address, 0x100010u) << "with or without 0x";
    EXPECT_EQ(overrides.patches[1].value, 0xFFFFFFFFu);
    EXPECT_EQ(overrides.patches[1].why, "q");
}

TEST(RecompOverrides, ErrorTexts) {
    const std::string goodPatch = R"([{"address":"1","original":"2","value":"3","why":"w"}])";
    struct Case {
        std::string text;
        const char* error; // nullptr: accepted
    };
    // The format is compared as a number, so 1.0 passes and the string "1" does not. The text with
    // only "patches" lacks the lists too but reports the format, so that is tested first. In the
    // last case the format is given as 1 and then as 2, and the first one counts.
    const Case cases[] = {
        {overridesText("[]"), nullptr},
        {overridesText("[]", "1.0"), nullptr},
        {overridesText("[]", "\"1\""), "unknown overrides format"},
        {overridesText("[]", "2"), "unknown overrides format"},
        {R"({"patches":[]})", "unknown overrides format"},
        {overridesText("[]", "1", R"("skip":[],"extra_stubs":[])"), "overrides: bad list"},
        {overridesText("[]", "1", R"("skip":{},"extra_stubs":[],"unbind":[])"),
         "overrides: bad list"},
        {overridesText("[]", "1", R"("skip":[1],"extra_stubs":[],"unbind":[])"),
         "overrides: bad list"},
        {overridesText("[]", "1", R"("skip":[{"entry":"x"}],"extra_stubs":[],"unbind":[])"),
         "overrides: bad list"},
        {overridesText("[]", "1", R"("skip":[{"entry":1,"why":"x"}],"extra_stubs":[],"unbind":[])"),
         "overrides: bad list"},
        {overridesText(""), "overrides: no patches"},
        {overridesText("{}"), "overrides: no patches"},
        {overridesText(R"([{"address":"1","original":"2","value":"3"}])"), "overrides: bad patch"},
        {overridesText(R"([{"address":1,"original":"2","value":"3","why":"w"}])"),
         "overrides: bad patch"},
        {overridesText("[7]"), "overrides: bad patch"},
        {R"({"format":1,"format":2,"skip":[],"extra_stubs":[],"unbind":[],"patches":)" + goodPatch +
             "}",
         nullptr},
    };
    for (const Case& c : cases) {
        veskar2::JsonValue root;
        // Each text is valid JSON, so a refusal below comes from the overrides reader and not from
        // the parser.
        ASSERT_TRUE(parseJsonObjectText(c.text, root)) << c.text;
        veskar2::RecompOverrides overrides;
        std::string error;
        const bool ok = veskar2::recompOverridesFromJson(root, overrides, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.text << ": " << error;
        } else {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

// Here the shape of the patch is right and only its address is bad, which throws instead of
// setting the error text; a caller needs a handler besides testing the result. 100000000 is 2 to
// the power of 32, one more than a 32-bit word holds, and -1 counts as out of range rather than as
// no number.
TEST(RecompOverrides, BadPatchNumbersThrowForTheBuildToReport) {
    struct Case {
        const char* address;
        bool outOfRange;
    };
    const Case cases[] = {{"zz", false}, {"", false}, {"100000000", true}, {"-1", true}};
    for (const Case& c : cases) {
        veskar2::JsonValue root;
        ASSERT_TRUE(
            parseJsonObjectText(overridesText(std::string(R"([{"address":")") + c.address +
                                              R"(","original":"0","value":"0","why":"w"}])"),
                                root));
        veskar2::RecompOverrides overrides;
        std::string error;
        if (c.outOfRange) {
            EXPECT_THROW(veskar2::recompOverridesFromJson(root, overrides, error),
                         std::out_of_range)
                << c.address;
        } else {
            EXPECT_THROW(veskar2::recompOverridesFromJson(root, overrides, error),
                         std::invalid_argument)
                << c.address;
        }
    }
    // Leading blanks, a plus sign and 0x are skipped, and reading stops at the first character
    // that is no hex digit: 1f is taken and zz is dropped without an error.
    EXPECT_EQ(veskar2::parseHex32("  +0x1fzz"), 0x1Fu);
    EXPECT_EQ(veskar2::parseHex32("ffffffff"), 0xFFFFFFFFu);
}

TEST(RecompOverrides, UnreadableFileNamesIt) {
    vxtest::TempFolder dir;
    veskar2::RecompOverrides overrides;
    std::string error;
    EXPECT_FALSE(
        veskar2::loadRecompOverrides(dir.path() / "recomp_overrides.json", overrides, error));
    // The message holds the file's name without its folder.
    EXPECT_EQ(error, "unreadable recomp_overrides.json");
    vxtest::writeFile(dir.path() / "recomp_overrides.json", overridesText("[]"));
    EXPECT_TRUE(
        veskar2::loadRecompOverrides(dir.path() / "recomp_overrides.json", overrides, error));
}

// ---- rows/manifest.json ----------------------------------------------------

TEST(RowsBootElfSha256, OnlyAStringMemberCounts) {
    vxtest::TempFolder dir;
    const auto manifest = dir.path() / "rows" / "manifest.json";
    // Has to come before the loop, which writes the manifest.
    EXPECT_EQ(veskar2::rowsBootElfSha256(dir.path()), "") << "no file";
    struct Case {
        std::string text;
        std::string digest;
    };
    // A fault anywhere in the file voids the digest: with one x after the object, "abc" is not
    // returned although it was complete.
    const Case cases[] = {
        {R"({"boot_elf_sha256":"abc","boot_elf_sha256":"def"})", "abc"},
        {R"({"boot_elf_sha256":12})", ""},
        {R"({"other":"abc"})", ""},
        {R"(["abc"])", ""},
        {R"({"boot_elf_sha256":"ab\uzzzz"})", ""},
        {R"({"boot_elf_sha256":"abc"}x)", ""},
    };
    for (const Case& c : cases) {
        vxtest::writeFile(manifest, c.text);
        // A value that no case expects. If the call throws, it stays, and the comparison fails
        // even where an empty digest is the right answer.
        std::string digest = "unset";
        EXPECT_NO_THROW(digest = veskar2::rowsBootElfSha256(dir.path())) << c.text;
        EXPECT_EQ(digest, c.digest) << c.text;
    }
}

} // namespace
