/*
 * Tests veskar2::unzipTo and the name, folder and link helpers beside it, on real archives on
 * disk. The suite setup runs a Python script once to make the archives in a scratch folder named
 * after the process, and each fixture test gets its own empty work folder inside it. Accepted
 * archives are compared with what the system's unzip makes of them, refused ones by their exact
 * error text. The suite needs python3 and unzip on the path, and its teardown removes archives and
 * work folders together.
 */
#include "temp_folder.h"
#include "veskar2/zip_unpacker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// 2^40 bytes, far above the 4 MiB that real_bomb.zip unpacks to, so a refusal under this limit has
// another cause than the total.
constexpr std::uint64_t kNoLimit = 1ull << 40;

class ZipUnpacker : public testing::Test {
protected:
    // The process id keeps test processes running at the same time out of each other's folders;
    // the remove_all clears what an earlier process with the same id may have left.
    static void SetUpTestSuite() {
        zips_ =
            new fs::path(vxtest::scratchBase() / ("vx_zip_tests_" + std::to_string(::getpid())));
        fs::remove_all(*zips_);
        // The folder was just removed, so the script has to create it. The quotes keep a path with
        // spaces as one argument.
        const std::string command =
            std::string("python3 '") + VX_ZIP_MAKER + "' '" + zips_->string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*zips_);
        delete zips_;
    }
    void SetUp() override {
        work_ = *zips_ / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
    }
    // Only joins the path and checks nothing; the missing.zip case relies on that.
    static fs::path zip(const std::string& name) { return *zips_ / name; }

    // Every path below `root` with "d" for a folder or the file's bytes and
    // its executable bit.
    static std::map<std::string, std::string> tree(const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string rel = entry.path().lexically_relative(root).string();
            // Links are tested first because is_directory follows them: a link to a folder would
            // otherwise be recorded as "d".
            if (entry.is_symlink()) {
                out[rel] = "link";
            } else if (entry.is_directory()) {
                out[rel] = "d";
            } else {
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream bytes;
                bytes << in.rdbuf();
                const bool exec = (fs::status(entry.path()).permissions() &
                                   fs::perms::owner_exec) != fs::perms::none;
                // An executable file holding "hi" becomes "x:hi", an empty plain file "-:". Only
                // the owner's executable bit is kept, so two trees still compare equal when their
                // other permission bits differ.
                out[rel] = (exec ? "x:" : "-:") + bytes.str();
            }
        }
        return out;
    }

    static inline fs::path* zips_ = nullptr;
    fs::path work_;
};

TEST_F(ZipUnpacker, AcceptedArchivesUnpackAsUnzipDoes) {
    for (const char* name : {"zipfile_tree.zip", "zip_stored.zip", "zip_best.zip",
                             "dos_link_bits.zip", "comment.zip", "ratio_at_bound.zip"}) {
        SCOPED_TRACE(name);
        const fs::path mine = work_ / (std::string(name) + ".mine");
        const fs::path theirs = work_ / (std::string(name) + ".unzip");
        std::string error;
        ASSERT_TRUE(veskar2::unzipTo(zip(name), mine, error, kNoLimit, nullptr, 0)) << error;
        // Any exit code but 0 fails the test, and unzip also returns non-zero for mere warnings,
        // so these archives must unpack without one.
        const std::string command =
            "unzip -qq -d '" + theirs.string() + "' '" + zip(name).string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(tree(mine), tree(theirs));
    }
}

TEST_F(ZipUnpacker, ModesAreRunnableOrPlainAndBackslashesAreFolders) {
    std::string error;
    ASSERT_TRUE(
        veskar2::unzipTo(zip("zipfile_tree.zip"), work_ / "a", error, kNoLimit, nullptr, 0));
    struct stat info {};
    ASSERT_EQ(::stat((work_ / "a/top/run.sh").c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the check also
    // demands that those are clear.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((work_ / "a/top/readme.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_TRUE(veskar2::unzipTo(zip("backslash.zip"), work_ / "b", error, kNoLimit, nullptr, 0));
    EXPECT_TRUE(fs::is_regular_file(work_ / "b/win/style.txt"));
}

TEST_F(ZipUnpacker, HostileArchivesAreRefusedWithTheirMessage) {
    struct Case {
        const char* zip;
        std::uint64_t maxTotal;
        const char* error;
    };
    // Messages are compared whole, with the entry name after the colon. Two rows set a real limit:
    // real_bomb.zip gets 4194303 bytes, one less than its content, and shared_local.zip gets 16
    // MiB yet must fail for its overlap.
    const Case cases[] = {
        {"zip_link.zip", kNoLimit, "the zip holds a link, which is never followed: a/link"},
        {"unix_link.zip", kNoLimit, "the zip holds a link, which is never followed: l"},
        {"zip_password.zip", kNoLimit, "encrypted zip entries are not supported: a/text.txt"},
        {"zip64_count.zip", kNoLimit, "zip64 archives are not supported"},
        {"zip64_csize.zip", kNoLimit, "zip64 entries are not supported: a"},
        {"zip64_usize.zip", kNoLimit, "zip64 entries are not supported: a"},
        {"zip64_offset.zip", kNoLimit, "zip64 entries are not supported: a"},
        {"stored_sizes_differ.zip", kNoLimit, "damaged or oversized zip entry (sizes): a"},
        {"ratio_over.zip", kNoLimit, "damaged or oversized zip entry (sizes): z"},
        {"real_bomb.zip", (4u << 20) - 1, "the zip unpacks to more than the allowed size"},
        {"shared_local.zip", 16u << 20,
         "damaged zip entry (its data overlaps another entry's): a1"},
        {"overlap_bomb.zip", kNoLimit, "damaged zip entry (its data overlaps another entry's): b"},
        {"overlap_header.zip", kNoLimit,
         "damaged zip entry (its data overlaps another entry's): c"},
        {"overlap_header_first.zip", kNoLimit,
         "damaged zip entry (its data overlaps another entry's): a"},
        {"short_inflate.zip", kNoLimit, "damaged zip entry (cannot unpack): a"},
        {"bad_crc.zip", kNoLimit, "damaged zip entry (checksum): a"},
        {"method_12.zip", kNoLimit, "unsupported zip compression (method 12): a"},
        {"out_of_range.zip", kNoLimit, "damaged zip entry (out of range): a"},
        {"twice.zip", kNoLimit, "the zip lists a file twice: a.txt"},
        {"folder_then_file.zip", kNoLimit, "the zip lists a file twice: x"},
        {"escape.zip", kNoLimit, "the zip holds an unsafe path: ../evil.txt"},
        {"not_utf8.zip", kNoLimit, "unpacking failed: the name is not UTF-8: bad\xff.txt"},
        {"after_comment.zip", kNoLimit, "not a zip file (no end record)"},
        {"too_short.zip", kNoLimit, "not a usable zip file"},
        {"missing.zip", kNoLimit, "cannot open the zip file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zip);
        // The extra "inner" level keeps an escape by one or two folders inside work_, where the
        // checks after the loop can find it.
        const fs::path dest = work_ / "inner" / c.zip;
        std::string error;
        // EXPECT lets the remaining rows run after a failure, and the fresh error string keeps one
        // row's message out of the next.
        EXPECT_FALSE(veskar2::unzipTo(zip(c.zip), dest, error, c.maxTotal, nullptr, 0));
        EXPECT_EQ(error, c.error);
    }
    // Nothing was written beside the unpack folders.
    EXPECT_FALSE(fs::exists(work_ / "evil.txt"));
    // This is where ../evil.txt would land, seen from the unpack folder inner/escape.zip.
    EXPECT_FALSE(fs::exists(work_ / "inner" / "evil.txt"));
}

// The limit is inclusive: 4194304 bytes pass with a limit of 4194304, while the table of refused
// archives shows the same zip failing with one byte less.
TEST_F(ZipUnpacker, TotalsAtTheLimitAndTheEmptyArchive) {
    std::string error;
    EXPECT_TRUE(veskar2::unzipTo(zip("real_bomb.zip"), work_ / "a", error, 4u << 20, nullptr, 0))
        << error;
    EXPECT_EQ(fs::file_size(work_ / "a/z"), 4u << 20);
    // An empty archive totals 0 bytes and so fits a limit of 0. Its folder is still made, along
    // with the missing parent "new".
    EXPECT_TRUE(veskar2::unzipTo(zip("empty.zip"), work_ / "new/empty", error, 0, nullptr, 0));
    EXPECT_TRUE(fs::is_directory(work_ / "new/empty"));
}

TEST_F(ZipUnpacker, TheUnpackFolderMustBeNewAndEmptyAndNoLink) {
    std::string error;
    fs::create_directories(work_ / "full");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // unpack looks at the folder.
    std::ofstream(work_ / "full/x") << "x";
    EXPECT_FALSE(veskar2::unzipTo(zip("comment.zip"), work_ / "full", error, kNoLimit, nullptr, 0));
    EXPECT_EQ(error, "the unpack folder must be new and empty");
    EXPECT_FALSE(
        veskar2::unzipTo(zip("comment.zip"), work_ / "full/x", error, kNoLimit, nullptr, 0));
    EXPECT_EQ(error, "the unpack folder must be new and empty");
    fs::create_directories(work_ / "empty");
    // The link points to an empty folder, so only its being a link can cause the refusal, which
    // has its own message.
    fs::create_directory_symlink(work_ / "empty", work_ / "link");
    EXPECT_FALSE(veskar2::unzipTo(zip("comment.zip"), work_ / "link", error, kNoLimit, nullptr, 0));
    EXPECT_EQ(error, "the unpack folder is a link");
    EXPECT_TRUE(fs::is_empty(work_ / "empty"));
    // The same folder is accepted by its real path: one that already exists will do as long as it
    // is empty.
    EXPECT_TRUE(veskar2::unzipTo(zip("comment.zip"), work_ / "empty", error, kNoLimit, nullptr, 0));
}

TEST_F(ZipUnpacker, AStopFlagEndsTheUnpackEvenAfterTheLastEntry) {
    // Set before the call, so the outcome does not depend on thread timing.
    std::atomic<bool> stop{true};
    std::string error;
    EXPECT_FALSE(veskar2::unzipTo(zip("comment.zip"), work_ / "a", error, kNoLimit, &stop, 0));
    EXPECT_EQ(error, "stopped or out of time while unpacking");
    EXPECT_FALSE(fs::exists(work_ / "a/a"));
}

TEST_F(ZipUnpacker, FoldersAreNeverMadeThroughLinks) {
    fs::create_directories(work_ / "root");
    fs::create_directories(work_ / "outside");
    fs::create_directory_symlink(work_ / "outside", work_ / "root/l");
    fs::create_symlink(work_ / "nowhere", work_ / "root/dangling");
    std::ofstream(work_ / "root/file") << "f";
    // The refusals in turn: a link to a real folder, a dangling link, a plain file in the way, a
    // target outside the root, and a root that is itself a link.
    EXPECT_FALSE(veskar2::createDirsInside(work_ / "root", work_ / "root/l/x"));
    EXPECT_FALSE(veskar2::createDirsInside(work_ / "root", work_ / "root/dangling/x"));
    EXPECT_FALSE(veskar2::createDirsInside(work_ / "root", work_ / "root/file/x"));
    EXPECT_FALSE(veskar2::createDirsInside(work_ / "root", work_ / "elsewhere"));
    EXPECT_FALSE(veskar2::createDirsInside(work_ / "root/l", work_ / "root/l/x"));
    EXPECT_TRUE(fs::is_empty(work_ / "outside"));
    // Following the dangling link would have created this folder.
    EXPECT_FALSE(fs::exists(work_ / "nowhere"));
    // A "." inside the path is skipped here, whereas isSafeZipName refuses it in an entry name.
    EXPECT_TRUE(veskar2::createDirsInside(work_ / "root", work_ / "root/a/./b"));
    EXPECT_TRUE(fs::is_directory(work_ / "root/a/b"));
    EXPECT_TRUE(veskar2::isReparsePoint(work_ / "root/l"));
    EXPECT_FALSE(veskar2::isReparsePoint(work_ / "root/a"));
}

TEST(ZipNames, TheNameRule) {
    struct Case {
        const char* name;
        bool safe;
        // Null where the table makes no claim about the name after the call.
        const char* rewritten;
    };
    // The rules apply to each part of the path: "dir./x" fails for the dot ending its first part.
    // Device names match in any case and up to the first dot, so "a/Nul.tar.gz" fails while
    // "console" passes.
    const Case cases[] = {
        {"dir/sub/", true, "dir/sub/"},
        {"dir\\file.txt", true, "dir/file.txt"},
        {"\xc3\xa9t\xc3\xa9.txt", true, nullptr},
        {"a.b.c", true, nullptr},
        {"", false, nullptr},
        {"../x", false, nullptr},
        {"a/../b", false, nullptr},
        {"./a", false, nullptr},
        {"a/.", false, nullptr},
        {"a//b", false, nullptr},
        {"/abs", false, nullptr},
        {"\\abs", false, nullptr},
        {"C:/x", false, nullptr},
        {"C:x", false, nullptr},
        {"x.", false, nullptr},
        {"x ", false, nullptr},
        {"dir./x", false, nullptr},
        {"con.txt", false, nullptr},
        {"LPT1", false, nullptr},
        {"a/Nul.tar.gz", false, nullptr},
        {"conin$", false, nullptr},
        {"COM0", true, nullptr},
        {"console", true, nullptr},
        {"a\"b", false, nullptr},
        {"a*b", false, nullptr},
        {"a<b", false, nullptr},
        {"a>b", false, nullptr},
        {"a?b", false, nullptr},
        {"a|b", false, nullptr},
        {"tab\there", false, nullptr},
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        // Has to run before the comparison below, as it replaces backslashes in the string it is
        // given.
        EXPECT_EQ(veskar2::isSafeZipName(name), c.safe) << c.name;
        if (c.rewritten != nullptr) {
            EXPECT_EQ(name, c.rewritten);
        }
    }
    // The explicit length keeps the zero byte; without it the string would end there and become
    // the harmless name "a".
    std::string withZero("a\0b", 3);
    EXPECT_FALSE(veskar2::isSafeZipName(withZero));
}

} // namespace
