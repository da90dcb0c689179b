/*
 * Checks the path helpers as text in and text out: joining, cutting apart, cleaning file names and
 * producing host form. Where a rule has many cases the test loops over a table, so a new case is
 * one more row. Both slash kinds are accepted as separators; pathCombine writes backslashes, while
 * fsToWin32Path and fsWidePath write forward slashes.
 */
#include "orvex/common/FileSystem.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(PathTextTest, Combine) {
    struct Case {
        std::string_view base;
        std::string_view relative;
        std::string_view combined;
    };
    // Runs of either slash become one backslash and a trailing one is dropped, but the double
    // backslash that opens a share name is kept. An empty base still gets a separator, so "" and
    // "x" give "\x".
    const Case cases[] = {
        {"C:\\dir\\", "/sub//x/", "C:\\dir\\sub\\x"},
        {"", "x", "\\x"},
        {"textures", "SLUS-29713", "textures\\SLUS-29713"},
        {"/home/p/dumps/", "a.gs", "\\home\\p\\dumps\\a.gs"},
        {"\\\\srv\\share", "f", "\\\\srv\\share\\f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pathCombine(c.base, c.relative), c.combined);
    }
}

TEST(PathTextTest, AppendPathPart) {
    struct Case {
        std::string_view start;
        std::string_view part;
        std::string_view result;
    };
    // The append adds no separator of its own: "a" and "b//c\/d" give "ab\c\d". Exactly two
    // backslashes at the start of an empty path survive as a share prefix; three, or two forward
    // slashes, shrink to one.
    const Case cases[] = {
        {"", "\\\\server\\share", "\\\\server\\share"},
        {"", "\\\\\\server", "\\server"},
        {"", "//server", "\\server"},
        {"a\\", "\\\\b", "a\\b"},
        {"a/", "/b", "a/\\b"}, // only a backslash at the end absorbs the run
        {"a", "b//c\\/d", "ab\\c\\d"},
    };
    for (const Case& c : cases) {
        std::string path(c.start);
        fsAppendPathPart(path, c.part);
        EXPECT_EQ(path, c.result) << "'" << c.start << "' + '" << c.part << "'";
    }
}

TEST(PathTextTest, PartsOfAPath) {
    EXPECT_EQ(fsGetDirectory("a/b\\c.txt"), "a/b");
    EXPECT_EQ(fsGetDirectory("c.txt"), "");
    EXPECT_EQ(fsGetFileName("a/b\\c.txt"), "c.txt");
    EXPECT_EQ(fsGetFileName("c.txt"), "c.txt");
    EXPECT_EQ(fsGetFileName("dir/"), "");
    // The title ends at the last dot of the name, and the dot in the directory "a.d" does not
    // count.
    EXPECT_EQ(fsGetFileTitle("a\\c.tar.gz"), "c.tar");
    EXPECT_EQ(fsGetFileTitle("a.d\\noext"), "noext");
    // The extension is cut at the last dot of the whole text, so here it runs across the
    // separator.
    EXPECT_EQ(fsGetExtension("a.b\\c"), "b\\c");
    EXPECT_EQ(fsGetExtension("abc"), "");
    EXPECT_EQ(fsReplaceFileName("a\\b.txt", "c.png"), "a\\c.png");
    EXPECT_EQ(fsReplaceFileName("b.txt", "c.png"), "c.png");
    EXPECT_EQ(fsReplaceFileName("x/y/", "z"), "x/y/z");
}

TEST(PathTextTest, Split) {
    using Parts = std::vector<std::string_view>;
    EXPECT_EQ(fsSplitPath("C:\\\\a//b\\"), (Parts{"C:", "a", "b"}));
    // The share prefix stays attached to the first part, while a single leading slash, as in
    // "/home/p", leaves no trace in the result.
    EXPECT_EQ(fsSplitPath("\\\\srv\\share\\x"), (Parts{"\\\\srv", "share", "x"}));
    EXPECT_EQ(fsSplitPath("/home/p"), (Parts{"home", "p"}));
    EXPECT_EQ(fsSplitPath("\\\\"), (Parts{}));
    EXPECT_EQ(fsSplitPath(""), (Parts{}));
}

TEST(PathTextTest, SanitizeFileName) {
    struct Case {
        std::string_view name;
        bool stripSlashes;
        std::string_view result;
    };
    // Each refused character turns into one underscore, so the length in characters stays the
    // same. Malformed UTF-8 is replaced byte by byte: the two bytes of the cut sequence give two
    // U+FFFD.
    const Case cases[] = {
        {"a:b?.", false, "a_b__"},
        {"a/b", false, "a/b"},
        {"a/b\\c", true, "a_b_c"},
        {"tab\there\x01", false, "tab_here_"},
        {"<\"*|>", false, "_____"},
        {"caf\xC3\xA9", false, "caf\xC3\xA9"},
        {"bad\xFFz", false, "bad\xEF\xBF\xBDz"},
        {"cut\xE2\x82", false, "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string name(c.name);
        fsSanitizeFileName(name, c.stripSlashes);
        EXPECT_EQ(name, c.result) << "'" << c.name << "'";
    }
}

TEST(PathTextTest, HostPaths) {
    struct Case {
        std::string_view path;
        std::string_view host;
    };
    // In absolute paths the dot segments are resolved as text, and ".." at the root stays at the
    // root. A trailing separator survives, so "/a/b/..\" gives "/a/".
    const Case cases[] = {
        {"\\home\\p\\x.bin", "/home/p/x.bin"},
        {"/a/./b//c/../d", "/a/b/d"},
        {"/a/b/../../..", "/"},
        {"/..", "/"},
        {"\\\\srv\\share\\x", "/srv/share/x"},
        {"/a/b/", "/a/b/"},
        {"/a/b/..\\", "/a/"},
        {"rel\\..\\x", "rel/../x"}, // relative paths keep their segments
        {"C:\\t", "C:/t"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Starting with old text shows that the output is replaced, even for an empty path.
        std::string host = "junk";
        EXPECT_TRUE(fsToWin32Path(host, c.path)) << c.path;
        EXPECT_EQ(host, c.host) << c.path;
        EXPECT_EQ(fsWidePath(c.path), c.host);
    }
    std::string host = "junk";
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL inside the view; a plain literal would end at "/a". Such a path
    // must fail and clear the output, because a C call would silently see only "/a".
    EXPECT_FALSE(fsToWin32Path(host, "/a\0b"sv));
    EXPECT_TRUE(host.empty());
    EXPECT_EQ(fsWidePath("/a\0b"sv), "");
}
