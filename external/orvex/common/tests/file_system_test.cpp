/*
 * Runs the file system functions against real files, folders and symbolic links in a fresh
 * temporary folder for each test. The fixture creates that folder, offers helpers that build trees
 * from relative names, and removes everything afterwards. Expected errors are compared by kind and
 * often by their full text, which follows Windows wording in several cases. Tests that change the
 * working directory or the open file limit affect the whole process, so they put the old value
 * back before they end.
 */
#include "orvex/common/FileSystem.h"
#include "temp_folder.h"

#include "orvex/common/Error.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A fresh folder under the temporary folder, removed afterwards.
class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string; afterwards it holds the real name.
        std::string pattern = (vxtest::scratchBase() / "orvex-fs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the teardown.
        std::filesystem::remove_all(m_root, ec);
    }

    std::string path(std::string_view relative) const {
        return m_root + "/" + std::string(relative);
    }

    // Creates the missing parent folders first. The default contents are 4 bytes long, which the
    // size check on search results relies on.
    void writeFile(std::string_view relative, std::string_view contents = "data") const {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream(path(relative), std::ios::binary) << contents;
    }
    void makeFolder(std::string_view relative) const {
        std::filesystem::create_directories(path(relative));
    }
    // The target is stored as given, and the system resolves it from the folder that holds the
    // link, not from the test's root.
    void link(std::string_view target, std::string_view relative) const {
        ASSERT_EQ(symlink(std::string(target).c_str(), path(relative).c_str()), 0);
    }

    // The names of the results, with the searched folder taken off.
    std::vector<std::string> names(const std::vector<FindResult>& results) const {
        std::vector<std::string> out;
        for (const FindResult& r : results) {
            std::string name = r.fileName;
            // Cuts the root only at the very start. A result of root + "\sub\a.dds" becomes
            // "\sub\a.dds" with its leading backslash kept, while relative results pass unchanged.
            if (name.rfind(m_root, 0) == 0) {
                name = name.substr(m_root.size());
            }
            out.push_back(name);
        }
        return out;
    }

    std::string m_root;
};

using Names = std::vector<std::string>;

} // namespace

TEST_F(FileSystemTest, ExistenceQueries) {
    writeFile("f.txt");
    makeFolder("d");
    EXPECT_TRUE(fsFileExists(path("f.txt").c_str()));
    EXPECT_FALSE(fsFileExists(path("d").c_str()));
    EXPECT_FALSE(fsFileExists(path("missing").c_str()));
    EXPECT_FALSE(fsFileExists(""));
    EXPECT_FALSE(fsFileExists(nullptr));
    EXPECT_TRUE(fsDirectoryExists(path("d").c_str()));
    EXPECT_FALSE(fsDirectoryExists(path("f.txt").c_str()));
    // Backslashes are separators on the way to the file system.
    const std::string backslashed = m_root + "\\d\\..\\f.txt";
    EXPECT_TRUE(fsFileExists(backslashed.c_str()));
}

TEST_F(FileSystemTest, FileInfo) {
    writeFile("f.bin", "12345");
    FileInfo info;
    ASSERT_TRUE(fsFileInfo(path("f.bin").c_str(), &info));
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.attributes & attrDirectory, 0u);
    const std::int64_t now = std::time(nullptr);
    // A minute of tolerance covers a slow machine and clock differences between the file system
    // and the process.
    EXPECT_LE(std::llabs(info.modificationTime - now), 60);
    EXPECT_LE(info.creationTime, info.modificationTime + 1);

    chmod(path("f.bin").c_str(), 0444);
    ASSERT_TRUE(fsFileInfo(path("f.bin").c_str(), &info));
    // With mode 0444 nobody has write permission, which must show as the read-only attribute.
    EXPECT_NE(info.attributes & attrReadOnly, 0u);

    makeFolder("d");
    ASSERT_TRUE(fsFileInfo(path("d").c_str(), &info));
    EXPECT_NE(info.attributes & attrDirectory, 0u);
    EXPECT_FALSE(fsFileInfo(path("missing").c_str(), &info));
    EXPECT_FALSE(fsFileInfo("", &info));
}

TEST_F(FileSystemTest, DeleteFile) {
    Error error;
    EXPECT_FALSE(fsDeleteFile("", &error));
    EXPECT_EQ(error.message, "Path is empty.");
    makeFolder("d");
    // A folder is not a file to this function, so it gets the same message as a missing path.
    EXPECT_FALSE(fsDeleteFile(path("d").c_str(), &error));
    EXPECT_EQ(error.message, "File does not exist.");
    EXPECT_EQ(error.kind, ErrorKind::Message);
    EXPECT_FALSE(fsDeleteFile(path("missing").c_str(), &error));
    EXPECT_EQ(error.message, "File does not exist.");

    writeFile("f.txt");
    EXPECT_TRUE(fsDeleteFile(path("f.txt").c_str(), &error));
    EXPECT_FALSE(fsFileExists(path("f.txt").c_str()));

    // A dangling link is a file of its own and can be deleted.
    link("nowhere", "dangling");
    // The check for existence must look at the link and not follow it, or the missing target would
    // make this fail. The error argument may be left out.
    EXPECT_TRUE(fsDeleteFile(path("dangling").c_str()));
}

TEST_F(FileSystemTest, RenameFile) {
    Error error;
    EXPECT_FALSE(fsRenameFile("", path("x").c_str(), &error));
    EXPECT_EQ(error.message, "Path is empty.");
    EXPECT_FALSE(fsRenameFile(path("missing").c_str(), path("x").c_str(), &error));
    EXPECT_EQ(error.kind, ErrorKind::Win32);

    writeFile("a.txt");
    makeFolder("d");
    // A backslash in the new name separates folders, so the file lands in d and is not given a
    // name containing a backslash.
    EXPECT_TRUE(fsRenameFile(path("a.txt").c_str(), (path("d") + "\\b.txt").c_str()));
    EXPECT_FALSE(fsFileExists(path("a.txt").c_str()));
    EXPECT_TRUE(fsFileExists((path("d") + "/b.txt").c_str()));
    // An existing file under the new name is replaced.
    writeFile("c.txt");
    // The previous rename left d/b.txt behind, so this one has to replace it.
    EXPECT_TRUE(fsRenameFile(path("c.txt").c_str(), (path("d") + "/b.txt").c_str()));
    EXPECT_FALSE(fsFileExists(path("c.txt").c_str()));
}

TEST_F(FileSystemTest, MakeDirectory) {
    Error error;
    const std::string nested = m_root + "\\t\\a\\b\\";
    // Without the recursive flag only the last folder may be created. Its parents t and a do not
    // exist yet, which gives error 3.
    EXPECT_FALSE(fsMakeDirectory(nested.c_str(), false, &error));
    EXPECT_EQ(error.kind, ErrorKind::Win32);
    EXPECT_EQ(error.message, "CreateDirectoryW() failed: Win32 Error 3: The system cannot find the "
                             "path specified.");

    makeFolder("t"); // some parents exist already
    EXPECT_TRUE(fsMakeDirectory(nested.c_str(), true, &error)) << error.message;
    EXPECT_TRUE(fsDirectoryExists(path("t/a/b").c_str()));
    // A folder that already exists counts as success, with or without the recursive flag.
    EXPECT_TRUE(fsMakeDirectory(path("t/a/b").c_str(), false, &error));
    EXPECT_TRUE(fsMakeDirectory(path("x/y/z").c_str(), true, &error)) << error.message;
    EXPECT_TRUE(fsDirectoryExists(path("x/y/z").c_str()));

    Error empty;
    EXPECT_FALSE(fsMakeDirectory("", true, &empty));
    EXPECT_EQ(empty.message, "Path is empty.");
}

TEST_F(FileSystemTest, MakeDirectoryFailsWhenAFileIsInTheWay) {
    writeFile("file");
    Error error;
    // A file that has the wanted name itself gives error 183, unlike a file further up the path.
    EXPECT_FALSE(fsMakeDirectory(path("file").c_str(), false, &error));
    EXPECT_EQ(error.message, "CreateDirectoryW() failed: Win32 Error 183: Cannot create a file "
                             "when that file already exists.");
    writeFile("p/q");
    EXPECT_FALSE(fsMakeDirectory(path("p/q").c_str(), true, &error));
    // A trailing slash must not hide that the last name belongs to a file.
    EXPECT_FALSE(fsMakeDirectory(path("p/q/").c_str(), true, &error));
    // Here the file stands where a parent folder is needed, so even the recursive form reports
    // error 3, path not found.
    EXPECT_FALSE(fsMakeDirectory(path("file/sub/deeper").c_str(), true, &error));
    EXPECT_EQ(error.message.rfind("CreateDirectoryW() failed: Win32 Error 3:", 0), 0u)
        << error.message;
}

TEST_F(FileSystemTest, EnsureDirectory) {
    makeFolder("here");
    EXPECT_TRUE(fsEnsureDirectory(path("here").c_str(), false));
    EXPECT_TRUE(fsEnsureDirectory(path("new/deep").c_str(), true));
    EXPECT_TRUE(fsDirectoryExists(path("new/deep").c_str()));
}

TEST_F(FileSystemTest, WholeFiles) {
    const std::string file = path("w.bin");
    // The zero in the middle shows that the length decides how much is written and read, not a
    // terminator.
    const char bytes[] = {1, 2, 3, 0, 5};
    ASSERT_TRUE(fsWriteBinaryFile(file.c_str(), bytes, sizeof(bytes)));
    const auto read = fsReadFileBytes(file.c_str());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (std::vector<std::uint8_t>{1, 2, 3, 0, 5}));
    // The expected string is built with an explicit length; from the pointer alone it would end
    // after three characters.
    EXPECT_EQ(fsReadFileToString(file.c_str()), std::string(bytes, sizeof(bytes)));

    // Null data is accepted with a size of 0. Reading the file back must give an empty value,
    // which differs from the missing value for a file that cannot be read.
    ASSERT_TRUE(fsWriteBinaryFile(path("empty").c_str(), nullptr, 0));
    const auto empty = fsReadFileBytes(path("empty").c_str());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    EXPECT_FALSE(fsReadFileBytes(path("missing").c_str()).has_value());
    EXPECT_FALSE(fsReadFileToString(path("missing").c_str()).has_value());
    // Writing does not create missing parent folders.
    EXPECT_FALSE(fsWriteBinaryFile(path("no/such/folder/f").c_str(), bytes, sizeof(bytes)));
}

TEST_F(FileSystemTest, AWriteThatFailsOnlyAtCloseIsAFailure) {
    // /dev/full accepts the buffered write and refuses it when flushed.
    ASSERT_TRUE(fsFileExists("/dev/full"));
    const char bytes[16] = {};
    EXPECT_FALSE(fsWriteBinaryFile("/dev/full", bytes, sizeof(bytes)));
}

TEST_F(FileSystemTest, OpenFileAndSizes) {
    Error error;
    EXPECT_EQ(fsOpenFile(path("missing").c_str(), "rb", &error), nullptr);
    EXPECT_EQ(error.kind, ErrorKind::Errno);
    EXPECT_EQ(error.message, "errno 2: No such file or directory");

    writeFile("s.bin", "0123456789");
    OwnedCFile file = fsOpenOwnedFile(path("s.bin").c_str(), "rb", &error);
    ASSERT_TRUE(file);
    // Moves away from the start so that the next checks can tell whether the size query disturbs
    // the position.
    ASSERT_EQ(fsSeek64(file.get(), 3, SEEK_SET), 0);
    EXPECT_EQ(fsGetFileSize64(file.get()), 10);
    EXPECT_EQ(ftello(file.get()), 3); // the position stays
    // All 10 bytes come back although the position was 3, so the read covers the file from its
    // start.
    const auto whole = fsReadBinaryFile(file.get());
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 10u);
}

TEST_F(FileSystemTest, WorkingDirectoryAndModulePath) {
    EXPECT_EQ(fsWorkingDirectory(), std::filesystem::current_path().string());
    const std::string module = fsModulePath();
    // Compares with the name of the test program, so renaming that program means changing this
    // line too.
    EXPECT_EQ(fsGetFileName(module), "orvex_common_tests");
    EXPECT_TRUE(fsFileExists(module.c_str()));
}

TEST_F(FileSystemTest, RealPath) {
    makeFolder("real/inner");
    link("real", "alias");
    // The scratch folder may itself lie behind a link, so the expected path is resolved
    // independently first.
    const std::string real = std::filesystem::canonical(path("real")).string();
    EXPECT_EQ(fsRealPath(path("alias/inner")), real + "/inner");
    EXPECT_EQ(fsRealPath(m_root + "\\alias\\inner\\.."), real);
    // A missing end is kept as text after the part that exists.
    EXPECT_EQ(fsRealPath(path("alias/missing/x/../y")), real + "/missing/y");

    const std::string cwd = std::filesystem::current_path().string();
    // A relative path is resolved from the working directory, here entered through the link, yet
    // the result must name the real folder.
    ASSERT_EQ(chdir(path("alias").c_str()), 0);
    EXPECT_EQ(fsRealPath("inner"), real + "/inner");
    ASSERT_EQ(chdir(cwd.c_str()), 0);

    // The two links point at each other and never reach a file. The result is an empty string, for
    // the loop itself and for a name below it.
    link("loop_b", "loop_a");
    link("loop_a", "loop_b");
    EXPECT_EQ(fsRealPath(path("loop_a")), "");
    EXPECT_EQ(fsRealPath(path("loop_a/x")), "");
    EXPECT_EQ(fsRealPath(""), "");
}

TEST_F(FileSystemTest, FindMatchesWithWildcardsCaseInsensitively) {
    writeFile("sub/a.dds");
    writeFile("sub/b.png");
    writeFile("top.DDS");
    std::vector<FindResult> results;
    ASSERT_TRUE(fsFindFiles(m_root.c_str(), "*.DDS", findRecursive | findFiles, &results));
    // The match ignores case in both directions, and a backslash joins the names after the
    // searched folder. The system paths used below must still accept them.
    EXPECT_EQ(names(results), (Names{"\\sub\\a.dds", "\\top.DDS"}));
    for (const FindResult& r : results) {
        EXPECT_TRUE(fsFileExists(r.fileName.c_str())) << r.fileName;
        EXPECT_EQ(r.size, 4u);
    }
    // Without wildcards the name must be equal, case included.
    EXPECT_FALSE(fsFindFiles(m_root.c_str(), "A.dds", findRecursive | findFiles, &results));
    // The search that found nothing also cleared the two results left from the one before.
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(fsFindFiles(m_root.c_str(), "a.dds", findRecursive | findFiles, &results));
    EXPECT_EQ(names(results), (Names{"\\sub\\a.dds"}));
}

TEST_F(FileSystemTest, FindFlags) {
    writeFile("d1/d2/f3");
    writeFile("f1");
    writeFile(".hidden");
    std::vector<FindResult> results;

    ASSERT_TRUE(fsFindFiles(m_root.c_str(), "*", findFiles, &results));
    // Without the recursive and folder flags, d1 is neither entered nor listed, and the name
    // starting with a dot is left out.
    EXPECT_EQ(names(results), (Names{"\\f1"}));
    ASSERT_TRUE(fsFindFiles(m_root.c_str(), "*", findFiles | findHiddenFiles, &results));
    EXPECT_EQ(names(results), (Names{"\\.hidden", "\\f1"}));

    // Folders come after their contents; relative names leave the origin out.
    ASSERT_TRUE(fsFindFiles(m_root.c_str(), "*",
                            findRecursive | findFolders | findFiles | findRelativePaths, &results));
    // The deepest entry comes first: f3, then d2 that holds it, then d1. Handling the results in
    // this order empties a folder before reaching it.
    EXPECT_EQ(names(results), (Names{"d1\\d2\\f3", "d1\\d2", "d1", "f1"}));
    EXPECT_EQ(results[1].attributes & attrDirectory, attrDirectory);
    EXPECT_EQ(results[1].size, 0u);

    ASSERT_TRUE(
        fsFindFiles(m_root.c_str(), "f*", findRecursive | findFiles | findKeepResults, &results));
    // The four results from before stay, and f3 and f1 are added: 4 + 2 = 6.
    EXPECT_EQ(results.size(), 6u);

    std::vector<FindResult> untouched(1);
    // An empty folder name is refused before the results are touched, so the one entry stays. A
    // missing folder fails only after they were cleared.
    EXPECT_FALSE(fsFindFiles("", "*", findFiles, &untouched));
    EXPECT_EQ(untouched.size(), 1u);
    EXPECT_FALSE(fsFindFiles(path("missing").c_str(), "*", findFiles, &untouched));
    EXPECT_TRUE(untouched.empty());
}

TEST_F(FileSystemTest, FindSortsFoldersFirstThenByNameIgnoringCase) {
    makeFolder("b");
    makeFolder("A");
    writeFile("c");
    writeFile("B");
    std::vector<FindResult> results;
    ASSERT_TRUE(fsFindFiles(m_root.c_str(), "*",
                            findFolders | findFiles | findRelativePaths | findSortByName,
                            &results));
    // Folder b precedes file B because folders form the first group; within the groups A comes
    // before b and B before c. The test needs a file system that keeps b and B apart.
    EXPECT_EQ(names(results), (Names{"A", "b", "B", "c"}));
}

TEST_F(FileSystemTest, FindEntersALinkLoopOnlyOnce) {
    // back -> the searched folder itself; ring -> a folder above it in the tree.
    writeFile("a/f.txt");
    writeFile("a/b/g.txt");
    // Resolved from the folder a, ".." is the searched folder itself. From a/b, "../../a" leads
    // back to a.
    link("..", "a/back");
    link("../../a", "a/b/ring");
    // Points at itself and cannot be resolved, so it must neither stop the search nor show up as a
    // folder.
    link("self_loop", "self_loop");
    std::vector<FindResult> results;
    ASSERT_TRUE(fsFindFiles(m_root.c_str(), "*.txt", findRecursive | findFiles | findRelativePaths,
                            &results));
    // Each file appears once. Entering the links would add paths such as a\back\a\f.txt without
    // end.
    EXPECT_EQ(names(results), (Names{"a\\b\\g.txt", "a\\f.txt"}));

    // Folders reached through a link are listed, but not entered again.
    ASSERT_TRUE(fsFindFiles(m_root.c_str(), "*", findRecursive | findFolders | findRelativePaths,
                            &results));
    EXPECT_EQ(names(results), (Names{"a\\b\\ring", "a\\b", "a\\back", "a"}));
}

TEST_F(FileSystemTest, FindOnARelativeFolder) {
    writeFile("r/x.txt");
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    std::vector<FindResult> results;
    const bool found = fsFindFiles("r", "*", findRecursive | findFiles, &results);
    // The working directory is put back before the outcome is checked, so a failed search does not
    // leave later tests in a folder about to be removed.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_TRUE(found);
    // The searched folder stays in front of the name just as it was given, relative and not made
    // absolute.
    EXPECT_EQ(names(results), (Names{"r\\x.txt"}));
}

TEST_F(FileSystemTest, FindReachesTheBottomOfATreeDeeperThanTheOpenFileLimit) {
    // One file on each of 120 levels, searched with room for only a few more
    // open files than the process holds now.
    constexpr int depth = 120;
    std::string relative;
    for (int level = 0; level < depth; ++level) {
        relative += "d/";
        // The path grows by one folder each round: d/f0.txt, then d/d/f1.txt, down to f119.txt.
        writeFile(relative + "f" + std::to_string(level) + ".txt");
    }
    // open returns the lowest free descriptor, so the number tells roughly how many are in use. It
    // is closed at once, as only the number matters.
    const int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // The limit is one above the highest descriptor allowed. With a probe of 5 it is 21, leaving 5
    // to 20, at most 16 more. A search that kept a folder open on each of the 120 levels would run
    // out.
    tight.rlim_cur = static_cast<rlim_t>(probe) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<FindResult> results;
    const bool found = fsFindFiles(m_root.c_str(), "*.txt", findRecursive | findFiles, &results);
    // Restored before the results are checked, so that neither a failure report nor later tests
    // run short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(results.size(), static_cast<std::size_t>(depth));
}
