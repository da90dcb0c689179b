/*
 * Pins down when checkBuiltGameCode accepts the code on disk as current and which exact reason it
 * gives otherwise. SetUp() lays out a program folder inside a temporary one and stamps it with
 * text derived from that same folder: the head from builtStampHead, then a digest line per code
 * file. A test then alters the stamp, an input or a code file and compares what check() returns.
 * Tests that loop over damaging changes call SetUp() again to get back to a matching state.
 */
#include "veskar2/built_stamp.h"

#include "abi/code_sets.h"
#include "build_fixture.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;

// 64 characters is the length of a SHA-256 in hex and 'b' is a hex digit, so this has the form of
// a digest without any file being hashed.
const std::string bootDigest(64, 'b');

// A program folder with a compiler folder and game code built and stamped.
class BuiltGameCode : public testing::Test {
public:
    void SetUp() override {
        paths_ = veskar2::buildPathsFor(dir_.path() / "program");
        vxtest::writeFile(paths_.compilerFolder / "manifest.txt", "# list\n");
        writeRows(R"({"boot_elf_sha256":")" + bootDigest + R"("})");
        for (std::string_view file : veskar2::codeSetFiles) {
            vxtest::writeFile(paths_.gameCodeFolder / file, "code of " + std::string(file));
        }
        // Last, because the text is computed from the compiler folder and the code files as they
        // are on disk at this moment.
        writeStamp(stampText());
    }

    void writeRows(const std::string& text) {
        vxtest::writeFile(paths_.compilerFolder / "rows" / "manifest.json", text);
    }

    // Hashes the files at the time of the call, in the order of codeSetFiles; the Incomplete test
    // shows that the check rejects another order.
    std::string dllLines(const std::string& lineEnd = "\n") const {
        std::string text;
        for (std::string_view file : veskar2::codeSetFiles) {
            text += "dll=" + std::string(file) + " " +
                    veskar2::sha256OfFile(paths_.gameCodeFolder / file) + lineEnd;
        }
        return text;
    }

    std::string stampText() const {
        return veskar2::builtStampHead(paths_.compilerFolder, bootDigest) + dllLines();
    }

    void writeStamp(const std::string& text) {
        vxtest::writeFile(paths_.gameCodeFolder / "built.txt", text);
    }

    // A pass gives "current " plus the reason, so "current untouched" also proves that success
    // leaves the reason alone. A failure gives the bare reason.
    std::string check() const {
        std::string reason = "untouched";
        return veskar2::checkBuiltGameCode(paths_, reason) ? "current " + reason : reason;
    }

    vxtest::TempFolder dir_;
    veskar2::BuildPaths paths_;
};

TEST_F(BuiltGameCode, FreshBuildIsCurrentAndLeavesTheReason) {
    EXPECT_EQ(check(), "current untouched");
}

TEST_F(BuiltGameCode, HeadLines) {
    const std::string head = veskar2::builtStampHead(paths_.compilerFolder, bootDigest);
    const std::string expected = "format=2\nabi=2\nboot_elf=" + bootDigest +
                                 "\ncompiler=" + veskar2::sha256OfBytes("# list\n") +
                                 "\nflags=" + veskar2::builtStampFlags(paths_.compilerFolder) +
                                 "\n";
    EXPECT_EQ(head, expected);
    // The offsets agree only if the missing list leaves "compiler=" directly before the line end
    // and the lines above it keep their length.
    EXPECT_EQ(veskar2::builtStampHead(dir_.path() / "none", bootDigest).find("compiler=\n"),
              head.find("compiler="))
        << "an unreadable list gives an empty digest";
}

TEST_F(BuiltGameCode, FlagsLeaveOutOnlyTheResourceFolder) {
    const std::string flags = veskar2::builtStampFlags(paths_.compilerFolder);
    const std::string resource = veskar2::clangResourceFolder(paths_.compilerFolder).string();
    EXPECT_EQ(flags.find(resource), std::string::npos);
    EXPECT_EQ(flags.find(dir_.path().string()), std::string::npos);
    // The option itself stays and only its value is dropped, so its neighbour follows after a
    // single space.
    EXPECT_NE(flags.find("-resource-dir -ffreestanding"), std::string::npos) << flags;

    std::string joined;
    for (const std::string& flag : veskar2::codeSetClangFlags("")) {
        if (!flag.empty()) {
            joined += (joined.empty() ? "" : " ") + flag;
        }
    }
    EXPECT_EQ(flags, joined) << "every other flag, in order";
    // Another folder gives the same flags, without which a moved program would lose its build.
    EXPECT_EQ(flags, veskar2::builtStampFlags("/elsewhere/compiler"));
}

TEST_F(BuiltGameCode, NoStamp) {
    fs::remove(paths_.gameCodeFolder / "built.txt");
    EXPECT_EQ(check(), "the game code has not been built yet");
}

TEST_F(BuiltGameCode, CompilerListUnreadable) {
    fs::remove(paths_.compilerFolder / "manifest.txt");
    EXPECT_EQ(check(), "compiler/manifest.txt is missing");
}

TEST_F(BuiltGameCode, AnotherVersion) {
    struct Case {
        const char* what;
        // Gets the fixture as a BuiltGameCode&; code in the derived test class could not reach
        // protected members that way, so the fixture's members are public.
        std::function<void(BuiltGameCode&)> change;
    };
    const Case cases[] = {
        {"compiler list replaced",
         [](BuiltGameCode& t) {
             vxtest::writeFile(t.paths_.compilerFolder / "manifest.txt", "# other list\n");
         }},
        {"expected boot digest changed",
         [](BuiltGameCode& t) {
             t.writeRows(R"({"boot_elf_sha256":")" + std::string(64, 'c') + R"("})");
         }},
        {"rows manifest with a bad escape",
         [](BuiltGameCode& t) { t.writeRows(R"({"boot_elf_sha256":"\uzzzz"})"); }},
        {"rows manifest unreadable",
         [](BuiltGameCode& t) { fs::remove(t.paths_.compilerFolder / "rows" / "manifest.json"); }},
        {"another format",
         [](BuiltGameCode& t) {
             std::string text = t.stampText();
             // "format=" fills indexes 0 to 6, so index 7 is the digit.
             text[7] = '3';
             t.writeStamp(text);
         }},
        {"a flag edited",
         [](BuiltGameCode& t) {
             std::string text = t.stampText();
             text.replace(text.find("-O2"), 3, "-O3");
             t.writeStamp(text);
         }},
        {"head with CR LF",
         [](BuiltGameCode& t) {
             std::string text = t.stampText();
             text.replace(text.find("\nabi="), 1, "\r\n");
             t.writeStamp(text);
         }},
        {"cut inside the head",
         [](BuiltGameCode& t) { t.writeStamp(t.stampText().substr(0, 20)); }},
        {"empty stamp", [](BuiltGameCode& t) { t.writeStamp(""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case, such as a removed rows manifest, so that one change at a time
        // is judged.
        SetUp();
        c.change(*this);
        EXPECT_EQ(check(), "the game code was built by another version");
    }
}

TEST_F(BuiltGameCode, Incomplete) {
    const std::string head = veskar2::builtStampHead(paths_.compilerFolder, bootDigest);
    const std::string dlls = dllLines();
    const std::string first = dlls.substr(0, dlls.find('\n') + 1);
    const std::string rest = dlls.substr(first.size());
    // The head and the files on disk stay good, so the verdict comes from the dll lines alone. The
    // second case has two valid lines and still fails, so it relies on codeSetFiles naming more
    // than two files. For the digit counts, size() - 2 cuts the last digit and the newline, while
    // size() - 1 cuts just the newline before a "0" is added.
    const std::string cases[] = {
        head,
        head + first + rest.substr(0, rest.find('\n') + 1),
        head + dlls + first,
        head + first + "\n" + rest,
        head + rest + first,                                    // wrong order
        head + first + rest.substr(0, rest.size() - 2) + "\n",  // 63 digits
        head + first + rest.substr(0, rest.size() - 1) + "0\n", // 65 digits
        head + "x" + dlls,
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        writeStamp(cases[i]);
        EXPECT_EQ(check(), "built.txt is incomplete") << i;
    }
}

TEST_F(BuiltGameCode, DllLinesWithCrLfPass) {
    writeStamp(veskar2::builtStampHead(paths_.compilerFolder, bootDigest) + dllLines("\r\n"));
    EXPECT_EQ(check(), "current untouched");
    writeStamp(stampText().substr(0, stampText().size() - 1));
    EXPECT_EQ(check(), "current untouched") << "the last line needs no terminator";
}

TEST_F(BuiltGameCode, MissingOrChangedFile) {
    for (std::string_view file : veskar2::codeSetFiles) {
        SCOPED_TRACE(std::string(file));
        // Puts back the file deleted in the round before; otherwise that one would cause the
        // failure for the files after it.
        SetUp();
        vxtest::writeFile(paths_.gameCodeFolder / file, "code of " + std::string(file) + "!");
        EXPECT_EQ(check(), "a game code file is missing or changed");
        fs::remove(paths_.gameCodeFolder / file);
        EXPECT_EQ(check(), "a game code file is missing or changed");
    }
}

TEST_F(BuiltGameCode, MovingTheProgramFolderKeepsTheBuild) {
    const fs::path moved = dir_.path() / "moved" / "elsewhere";
    // rename() does not create the parent of its target.
    fs::create_directories(moved.parent_path());
    fs::rename(dir_.path() / "program", moved);
    std::string reason;
    EXPECT_TRUE(veskar2::checkBuiltGameCode(veskar2::buildPathsFor(moved), reason)) << reason;
}

} // namespace
