/*
 * Runs checkCompilerManifest over a throwaway compiler folder and compares its verdict, as text,
 * with the expected one. The fixture first writes a file for each required entry and collects a
 * matching digest line in memory; a test may then add files, edit them or reshape the lines. The
 * list reaches the disk through writeManifest, so a test that skips that call has a folder without
 * one. The first complaint of the check is the string compared.
 */
#include "veskar2/compiler_check.h"

#include "build_fixture.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A compiler folder whose files all exist, and a manifest line for each.
class CompilerFolder : public testing::Test {
protected:
    void SetUp() override {
        for (std::string_view entry : veskar2::requiredCompilerEntries) {
            add(std::string(entry), "bytes of " + std::string(entry));
        }
    }

    // The digest is of the bytes given here, so a later write to the same file makes the line
    // stale. After a call, the list must be written again to include the new line.
    void add(const std::string& path, const std::string& bytes) {
        vxtest::writeFile(folder() / path, bytes);
        lines_ += veskar2::sha256OfBytes(bytes) + " " + path + "\n";
    }

    fs::path folder() const { return dir_.path() / "compiler"; }
    const std::string& lines() const { return lines_; }

    void writeManifest(const std::string& text) {
        vxtest::writeFile(folder() / "manifest.txt", text);
    }

    std::string check(bool verify = true) {
        std::string error;
        const bool ok = veskar2::checkCompilerManifest(folder(), error, verify);
        return ok ? "ok" : error;
    }

private:
    vxtest::TempFolder dir_;
    std::string lines_;
};

TEST_F(CompilerFolder, CompleteFolderPasses) {
    writeManifest("# shipped files\n\n" + lines());
    EXPECT_EQ(check(), "ok");
}

TEST_F(CompilerFolder, MissingList) {
    EXPECT_EQ(check(false), "compiler/manifest.txt is missing");
    EXPECT_EQ(check(true), "compiler/manifest.txt is missing");
}

TEST_F(CompilerFolder, LightFormOnlyReadsTheList) {
    writeManifest("");
    EXPECT_EQ(check(false), "ok");
    writeManifest("garbage");
    EXPECT_EQ(check(false), "ok");
}

TEST_F(CompilerFolder, OnlyCommentsLacksTheFirstTool) {
    writeManifest("# nothing\n\n#\n");
    EXPECT_EQ(check(), "compiler/manifest.txt does not list mipxlate");
}

TEST_F(CompilerFolder, DamagedLines) {
    const std::string digest = veskar2::sha256OfBytes("x");
    // Each bad line follows a complete, correct list, so its own shape is the one reason to fail.
    const std::string cases[] = {
        digest + " ",                   // 65 characters, no path
        digest + "\trows/resident.csv", // tab for the space
        digest.substr(0, 63) + " a",    // short digest
        digest + " rows\\resident.csv", // backslash
        digest + " ../outside",         // leaves the folder
        digest + " rows/../clang",
        digest + " /etc/passwd", // absolute
        digest + " c:clang",     // drive colon
    };
    for (const std::string& bad : cases) {
        writeManifest(lines() + bad + "\n");
        EXPECT_EQ(check(), "compiler/manifest.txt is damaged") << bad;
    }
}

// 64 digest characters, the space and one path character make 66, the shortest entry line; at 65
// the path is empty.
TEST_F(CompilerFolder, OneCharacterPathIsAnEntry) {
    add("x", "short");
    writeManifest(lines());
    EXPECT_EQ(check(), "ok");
}

TEST_F(CompilerFolder, DuplicatePathIsDamagedEvenWithRightDigests) {
    add("extra.txt", "e");
    const std::string again = veskar2::sha256OfBytes("e") + " extra.txt\n";
    writeManifest(lines() + again);
    EXPECT_EQ(check(), "compiler/manifest.txt is damaged");
}

// This needs a file system that tells case apart: elsewhere the second write would replace "n1"
// and the first digest would no longer match.
TEST_F(CompilerFolder, PathsDifferingInCaseAreTwoEntries) {
    add("Notes.txt", "n1");
    add("notes.txt", "n2");
    writeManifest(lines());
    EXPECT_EQ(check(), "ok");
}

TEST_F(CompilerFolder, ChangedFile) {
    writeManifest(lines());
    // The edit is noticed because SetUp listed this path as a required entry, with the digest of
    // the old bytes.
    vxtest::writeFile(folder() / "rows/audit.csv", "edited");
    EXPECT_EQ(check(), "compiler/rows/audit.csv is missing or changed");
}

TEST_F(CompilerFolder, MissingFile) {
    writeManifest(lines());
    fs::remove(folder() / "clang");
    EXPECT_EQ(check(), "compiler/clang is missing or changed");
}

TEST_F(CompilerFolder, UpperCaseDigestNeverMatches) {
    std::string upper = veskar2::sha256OfBytes("bytes of mipxlate");
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // mipxlate is now listed twice, yet the mismatch is reported and not "damaged": the first
    // line's file is hashed before the duplicate further down counts.
    writeManifest(upper + " mipxlate\n" + lines());
    EXPECT_EQ(check(), "compiler/mipxlate is missing or changed");
}

TEST_F(CompilerFolder, ListedFilesAreHashedBeforeRequiredEntriesAreLookedFor) {
    // Most required entries are unlisted, yet the changed listed one is reported.
    writeManifest(veskar2::sha256OfBytes("stale") + " ld.lld\n");
    EXPECT_EQ(check(), "compiler/ld.lld is missing or changed");
}

TEST_F(CompilerFolder, EveryLineEndReadsTheSame) {
    // A carriage return left on a line would become part of the path, and no file has such a name.
    std::string crlf, cr;
    for (char c : lines()) {
        if (c == '\n') {
            crlf += "\r\n";
            cr += "\r";
        } else {
            crlf += c;
            cr += c;
        }
    }
    for (const std::string& text : {crlf, cr}) {
        writeManifest(text);
        EXPECT_EQ(check(), "ok");
    }
}

TEST_F(CompilerFolder, UnlistedRequiredEntryNamedInOrder) {
    std::string text;
    for (const std::string& line :
         {std::string("mipxlate"), std::string("elfsift"), std::string("clang")}) {
        text += veskar2::sha256OfBytes("bytes of " + line) + " " + line + "\n";
    }
    // The three listed digests are right, so hashing passes and the search for required entries
    // decides the answer.
    writeManifest(text);
    EXPECT_EQ(check(), "compiler/manifest.txt does not list ld.lld");
}

} // namespace
