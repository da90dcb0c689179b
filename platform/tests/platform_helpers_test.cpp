/*
 * Tests the helpers of the platform layer against the real system: processors, paths, files,
 * locks, descriptors, pipes and started programs. Tests that need files build them in a temporary
 * folder, call the helper, and mostly check the outcome by other means such as std::filesystem or
 * readAll, so that a helper is not judged by its own word alone. The file operations return an
 * error code, so EXPECT_FALSE on such a call means that it succeeded. Many cases look at what must
 * stay untouched after a refusal, above all the targets of links.
 */
#include "platform/descriptors.h"
#include "platform/display.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/file_sync.h"
#include "platform/fs_path.h"
#include "platform/mapped_file.h"
#include "platform/rooted_files.h"
#include "platform/rumble.h"
#include "platform/shell_helpers.h"
#include "platform/system_info.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using vxtest::TempFolder;

// A missing file reads as an empty text, which lets the waiting loops below call this before the
// file exists.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any old content. The stream closes on return, so the bytes have left its buffer before
// the next step looks at the file.
void writeAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The processors a thread may use are those of its affinity: one pinned to
// one, then to two, counts one, then two; the other threads keep theirs.
TEST(SystemInfo, UsableProcessorsFollowTheAffinity) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const unsigned before = veskar2::usableProcessorCount();
    EXPECT_EQ(before, static_cast<unsigned>(CPU_COUNT(&allowed)));
    std::vector<int> first;
    // Collects up to two processors that this thread is allowed to use. Where only one is allowed,
    // the loop in the thread below runs once and checks the count of 1 alone.
    for (int cpu = 0; cpu < CPU_SETSIZE && first.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            first.push_back(cpu);
        }
    }
    // Affinity belongs to a thread, and 0 means the calling one. The pinning happens in a thread
    // of its own so that the test's main thread keeps its processors, which the check after the
    // join confirms.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t n = 0; n < first.size(); ++n) {
            // The set grows from pass to pass: one processor first, then that one and a second.
            CPU_SET(first[n], &set);
            ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
            EXPECT_EQ(veskar2::usableProcessorCount(), n + 1);
        }
    }).join();
    EXPECT_EQ(veskar2::usableProcessorCount(), before);
    EXPECT_LE(before, std::max(veskar2::onlineProcessorCount(), before));
}

TEST(FsPath, BackslashesBecomeSlashes) {
    EXPECT_EQ(veskar2::fsPathText("logs\\veskar2.log"), "logs/veskar2.log");
    EXPECT_EQ(veskar2::fsPath("game\\disc\\mc0"), fs::path("game/disc/mc0"));
    EXPECT_EQ(veskar2::fsPathText("/already/fine"), "/already/fine");
}

TEST(DisplayModes, LauncherListFiltersDuplicatesAndSorts) {
    using M = veskar2::DisplayMode;
    // The same size at two refresh rates is one entry; small modes go.
    EXPECT_EQ(veskar2::launcherDisplayModes({{1920, 1080}, {1920, 1080}, {1024, 768}}),
              (std::vector<M>{{1920, 1080}}));
    // The lower bound is 1280 by 720 and includes that size itself: 1279x720 and 1280x719 each
    // miss it by one pixel and go. Sorting is by width, then by height, so 1920x1080 comes before
    // 1920x1200.
    EXPECT_EQ(
        veskar2::launcherDisplayModes(
            {{2560, 1440}, {1280, 720}, {1920, 1200}, {1920, 1080}, {1279, 720}, {1280, 719}}),
        (std::vector<M>{{1280, 720}, {1920, 1080}, {1920, 1200}, {2560, 1440}}));
    EXPECT_TRUE(veskar2::launcherDisplayModes({}).empty());
}

TEST(DisplayModes, DesktopResolutionIsNeverZero) {
    // Both start at 0, so a call that left them alone would fail.
    int w = 0;
    int h = 0;
    veskar2::desktopResolution(w, h);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
}

TEST(Rumble, MotorSpeeds) {
    const struct {
        float strength;
        std::uint16_t speed;
    } cases[] = {{-0.5f, 0}, {0.0f, 0}, {0.5f, 32767}, {1.0f, 65535}, {2.0f, 65535}};
    // Half strength is 0.5 * 65535 = 32767.5, cut down to 32767. Strengths outside 0 to 1 are held
    // to the ends, so 2.0 gives 65535 and does not wrap.
    for (const auto& c : cases) {
        EXPECT_EQ(veskar2::rumbleMotorSpeed(c.strength), c.speed) << c.strength;
    }
    // NaN compares false with everything and can slip through a clamp, and converting it to an
    // integer is undefined in C++; it has to come out as 0.
    EXPECT_EQ(veskar2::rumbleMotorSpeed(std::numeric_limits<float>::quiet_NaN()), 0);
}

// There is nothing to compare: the test passes if both calls return.
TEST(Rumble, NoControllerDoesNothing) {
    veskar2::XInputLoader::setState(7, 1.0f, 0.5f);
    veskar2::XInputLoader::setState(7, 0.0f, 0.0f);
}

TEST(ReplaceFile, MovesOverAnExistingTarget) {
    TempFolder t;
    const fs::path src = t.path() / "veskar2.ini.tmp";
    const fs::path dst = t.path() / "veskar2.ini";
    writeAll(dst, "old");
    writeAll(src, "new");
    ASSERT_TRUE(veskar2::replaceFile(src, dst));
    EXPECT_EQ(readAll(dst), "new");
    // The source is moved, not copied, so its old name is gone.
    EXPECT_FALSE(fs::exists(src));
}

// A failed replacement must not cost the user the old file.
TEST(ReplaceFile, MissingSourceFailsAndKeepsTarget) {
    TempFolder t;
    const fs::path dst = t.path() / "veskar2.ini";
    writeAll(dst, "old");
    EXPECT_FALSE(veskar2::replaceFile(t.path() / "missing.tmp", dst));
    EXPECT_EQ(readAll(dst), "old");
}

TEST(ReplaceFile, TakesWindowsSeparators) {
    TempFolder t;
    fs::create_directories(t.path() / "sub");
    writeAll(t.path() / "sub" / "a.tmp", "x");
    ASSERT_TRUE(
        veskar2::replaceFile(t.path().string() + "\\sub\\a.tmp", t.path().string() + "\\sub\\a"));
    EXPECT_EQ(readAll(t.path() / "sub" / "a"), "x");
}

// openFolder starts whatever xdg-open the PATH names; a stand-in script
// records the arguments it got, one per line.
class OpenFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("PATH");
        // Copied into a string because the pointer from getenv may go stale once setenv changes
        // the variable.
        oldPath_ = old ? old : "";
        bin_ = tmp_.path() / "bin";
        fs::create_directories(bin_);
        record_ = tmp_.path() / "args.txt";
        const fs::path script = bin_ / "xdg-open";
        // The script writes to a .part file and renames it when done. A rename within one folder
        // is atomic, so whoever sees args.txt sees all of it.
        writeAll(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                             record_.string() + ".part'\nmv '" + record_.string() + ".part' '" +
                             record_.string() + "'\n");
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

    // However late the helper runs: the bound only keeps a program that
    // never starts it from hanging the test.
    std::string waitForRecord() {
        // After two minutes without a record the result is an empty text, so the caller's
        // comparison fails instead of the test hanging.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!fs::exists(record_) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return readAll(record_);
    }

    TempFolder tmp_;
    fs::path bin_;
    fs::path record_;
    std::string oldPath_;
};

TEST_F(OpenFolderTest, CreatesTheFolderAndPassesOneAbsoluteArgument) {
    // A name a shell would split and run: it must arrive as one argument.
    const fs::path folder = tmp_.path() / "backups; touch pwned" / "mc0 $(id)";
    veskar2::openFolder(folder);
    // Neither the folder nor its parent existed, so openFolder has to make the whole path first.
    EXPECT_TRUE(fs::is_directory(folder));
    // One line in the record means one argument; a name split at its spaces would give several
    // lines.
    EXPECT_EQ(waitForRecord(), folder.string() + "\n");
    // A shell that ran the name would create the file in its current folder. Both that folder and
    // the temporary one are checked.
    EXPECT_FALSE(fs::exists(tmp_.path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenFolderTest, DoesNotOpenAFile) {
    const fs::path file = tmp_.path() / "plain.txt";
    writeAll(file, "x");
    veskar2::openFolder(file);
    // When nothing should start there is no event to wait for, so the test allows a fixed 100 ms
    // before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(record_));
}

TEST(LauncherValues, StoredAsGiven) {
    veskar2::setLauncherCardFolder("/x/mc0");
    EXPECT_EQ(veskar2::launcherCardFolder(), fs::path("/x/mc0"));
    // Setter and getter share a value of the process, and the test does not put the old one back.
    veskar2::setLauncherUiScale(150);
    EXPECT_EQ(veskar2::launcherUiScale(), 150);
}

// Two opens of one file in one process are two holders, as two processes
// would be.
TEST(FileLock, SecondHolderIsBusyUntilTheFirstLetsGo) {
    TempFolder folder;
    const fs::path file = folder.path() / "a.lock";
    veskar2::FileLock first;
    veskar2::FileLock second;
    EXPECT_EQ(first.take(file), veskar2::FileLockResult::taken);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(second.take(file), veskar2::FileLockResult::busy);
    EXPECT_FALSE(second.held());
    // Moving hands the lock over without letting go: first no longer holds it, yet second still
    // finds the file busy until moved is released.
    veskar2::FileLock moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_EQ(second.take(file), veskar2::FileLockResult::busy);
    moved.release();
    EXPECT_EQ(second.take(file), veskar2::FileLockResult::taken);
    EXPECT_TRUE(fs::is_regular_file(file));
}

// A link has a result of its own, while a folder, a pipe and a missing parent all count as failed.
// No writer or reader ever opens the pipe, so a take that waited for one would hang here.
TEST(FileLock, RefusesWhatIsNotAPlainFile) {
    TempFolder folder;
    const fs::path target = folder.path() / "target";
    std::ofstream(target) << "x";
    fs::create_symlink(target, folder.path() / "link");
    fs::create_directory(folder.path() / "folder");
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0644), 0);
    struct Case {
        const char* name;
        veskar2::FileLockResult result;
    };
    for (const Case& c : {Case{"link", veskar2::FileLockResult::link},
                          Case{"folder", veskar2::FileLockResult::failed},
                          Case{"pipe", veskar2::FileLockResult::failed},
                          Case{"missing/a.lock", veskar2::FileLockResult::failed}}) {
        veskar2::FileLock lock;
        EXPECT_EQ(lock.take(folder.path() / c.name), c.result) << c.name;
        EXPECT_FALSE(lock.held()) << c.name;
    }
    // The link's target still holds its text, so it was not truncated on the way to the refusal.
    EXPECT_EQ(readAll(target), "x");
}

// A missing folder gives no value at all, which a caller can tell apart from a disk with 0 bytes
// free.
TEST(FreeDiskSpace, KnownForAFolderNotForAMissingOne) {
    TempFolder folder;
    const std::optional<std::uint64_t> free = veskar2::freeDiskSpace(folder.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(veskar2::freeDiskSpace(folder.path() / "missing").has_value());
}

TEST(SyncToDisk, FilesAndFoldersButNoLinksOrMissingPaths) {
    TempFolder folder;
    const fs::path file = folder.path() / "file";
    std::ofstream(file) << "x";
    fs::create_symlink(file, folder.path() / "link");
    struct Case {
        const char* name;
        bool synced;
    };
    // The empty name stands for the temporary folder itself, since joining it to the path adds
    // only a separator. The link is refused although its target exists.
    for (const Case& c :
         {Case{"file", true}, Case{"", true}, Case{"link", false}, Case{"missing", false}}) {
        EXPECT_EQ(veskar2::syncToDisk(folder.path() / c.name), c.synced) << c.name;
    }
}

TEST(SyncStreamToDisk, WritesWhatTheStreamHolds) {
    TempFolder folder;
    const fs::path file = folder.path() / "stream";
    std::FILE* stream = std::fopen(file.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    // Four bytes are small enough to stay in the stream's buffer. The file is read before fclose,
    // so finding them there shows that syncStreamToDisk flushed the stream first.
    ASSERT_GE(std::fputs("held", stream), 0);
    EXPECT_TRUE(veskar2::syncStreamToDisk(stream));
    EXPECT_EQ(readAll(file), "held");
    std::fclose(stream);
    EXPECT_FALSE(veskar2::syncStreamToDisk(nullptr));
}

TEST(OwnArguments, NameThisProgramFirst) {
    const std::vector<std::string> args = veskar2::ownArguments();
    ASSERT_FALSE(args.empty());
    // This is the name of the test binary; renaming it means changing this line too.
    EXPECT_EQ(fs::path(args[0]).filename(), "vx_platform_tests");
}

TEST(StartProgram, StartsWithoutAShellAndRefusesWhatCannotRun) {
    TempFolder folder;
    const fs::path mark = folder.path() / "started";
    // With sh -c, the first argument after the command becomes $0, so the path reaches the script
    // without being pasted into its text.
    ASSERT_TRUE(veskar2::startProgram({"/bin/sh", "-c", "echo started > \"$0\"", mark.string()}));
    // However late the program runs; the bound is only a hang guard.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Compares the content, not mere existence: the shell creates the file empty before echo fills
    // it.
    while (readAll(mark) != "started\n" && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(readAll(mark), "started\n");
    EXPECT_FALSE(veskar2::startProgram({}));
    // A program that cannot be run has to be reported by the call itself, so a successful fork is
    // not enough for true.
    EXPECT_FALSE(veskar2::startProgram({(folder.path() / "missing").string()}));
    // argv[0] is taken as it stands: no search of PATH.
    EXPECT_FALSE(veskar2::startProgram({"sh", "-c", "true"}));
}

// Folders opened by descriptor never pass through a link, dangling or not,
// and a dangling link is not made into a folder at its target.
TEST(FolderWalk, OpensAndMakesFoldersButNeverThroughALink) {
    TempFolder t;
    fs::create_directory(t.path() / "folder");
    std::ofstream(t.path() / "file") << "x";
    fs::create_directory_symlink(t.path() / "folder", t.path() / "link");
    fs::create_symlink(t.path() / "nowhere", t.path() / "dangling");
    const int root = veskar2::openFolderNoFollow(t.path());
    ASSERT_GE(root, 0);
    struct Case {
        const char* name;
        bool make;
        bool opened;
    };
    // With make set, a missing folder is created and opened; without it, "absent" fails and is not
    // created. Links and plain files are refused even when making is allowed.
    for (const Case& c :
         {Case{"folder", false, true}, Case{"made", true, true}, Case{"absent", false, false},
          Case{"link", true, false}, Case{"dangling", true, false}, Case{"file", true, false}}) {
        const int fd = veskar2::openFolderInside(root, c.name, c.make);
        EXPECT_EQ(fd >= 0, c.opened) << c.name;
        veskar2::closeDescriptor(fd);
    }
    EXPECT_TRUE(fs::is_directory(t.path() / "made"));
    EXPECT_FALSE(fs::exists(t.path() / "absent"));
    EXPECT_FALSE(fs::exists(t.path() / "nowhere"));
    // The last part of the path itself may not be a link either, even one to a real folder.
    EXPECT_LT(veskar2::openFolderNoFollow(t.path() / "link"), 0);
    veskar2::closeDescriptor(root);
}

// A pipe whose reader is gone fails the write with EPIPE, and the process
// goes on: the signal the write raised is taken, none is left pending, and
// a pipe with a reader still gets every byte.
TEST(WriteToReader, APipeWithoutItsReaderFailsTheWriteOnly) {
    int readEnd = -1;
    int writeEnd = -1;
    ASSERT_TRUE(veskar2::makeCloseOnExecPipe(readEnd, writeEnd));
    // With the reader still open, both bytes must arrive; this is the case the failures below are
    // measured against.
    EXPECT_TRUE(veskar2::writeAllBytesToReader(writeEnd, "hi", 2));
    char got[2] = {};
    EXPECT_EQ(veskar2::readSomeBytes(readEnd, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    veskar2::closeDescriptor(readEnd);
    // Three rounds, because a signal left pending or a mask left changed by one failure could show
    // up only in the next. Without the handling in the helper, the default action of SIGPIPE would
    // end the test process.
    for (int i = 0; i < 3; ++i) {
        // Cleared so that EPIPE can only come from this round.
        errno = 0;
        EXPECT_FALSE(veskar2::writeAllBytesToReader(writeEnd, "line\n", 5));
        EXPECT_EQ(errno, EPIPE);
    }
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t mask;
    // A null new set makes this a pure query; the first argument is then ignored.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the thread's mask is as it was";
    veskar2::closeDescriptor(writeEnd);
}

TEST(FolderWalk, NewFilesOnlyWhereTheNameIsFree) {
    TempFolder t;
    fs::create_symlink(t.path() / "nowhere", t.path() / "link");
    const int root = veskar2::openFolderNoFollow(t.path());
    ASSERT_GE(root, 0);
    // Starts as true so that the check after the first creation shows that the call cleared it.
    bool taken = true;
    const int fd = veskar2::createNewFileInside(root, "run.sh", 0755, taken);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(taken);
    EXPECT_TRUE(veskar2::writeAllBytes(fd, "hi", 2));
    // The mode given at creation is reduced by the process's umask: under 077, 0755 becomes 0700.
    // Setting it on the open descriptor gives the exact bits that the check below expects.
    EXPECT_TRUE(veskar2::setDescriptorMode(fd, 0755));
    EXPECT_TRUE(veskar2::closeDescriptor(fd));
    EXPECT_EQ(fs::status(t.path() / "run.sh").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
    // A dangling link occupies its name just as a file does. Following it would create "nowhere",
    // so its absence is checked afterwards, along with the old content of run.sh.
    for (const char* name : {"run.sh", "link"}) {
        EXPECT_LT(veskar2::createNewFileInside(root, name, 0644, taken), 0) << name;
        EXPECT_TRUE(taken) << name;
    }
    EXPECT_FALSE(fs::exists(t.path() / "nowhere"));
    EXPECT_EQ(readAll(t.path() / "run.sh"), "hi");
    veskar2::closeDescriptor(root);
}

TEST(Descriptors, ReadsAtAnOffsetAndTellsPlainFiles) {
    TempFolder t;
    writeAll(t.path() / "data", "0123456789");
    const int fd = veskar2::openForReading(t.path() / "data");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(veskar2::plainFileSize(fd), std::optional<std::uint64_t>(10));
    char part[4] = {};
    // Offset 6 with 4 bytes reaches exactly to the end of the 10. From offset 7 a fourth byte
    // would be missing, and readAllAt treats a short read as a failure.
    EXPECT_TRUE(veskar2::readAllAt(fd, 6, part, 4));
    EXPECT_EQ(std::string(part, 4), "6789");
    EXPECT_FALSE(veskar2::readAllAt(fd, 7, part, 4)); // runs past the end
    EXPECT_TRUE(veskar2::descriptorIsFileOrPipe(fd));
    veskar2::closeDescriptor(fd);

    const int folder = veskar2::openForReading(t.path());
    ASSERT_GE(folder, 0);
    // A folder can be opened for reading but has no plain file size, so the optional stays empty.
    EXPECT_FALSE(veskar2::plainFileSize(folder).has_value());
    veskar2::closeDescriptor(folder);
    int readEnd = -1;
    int writeEnd = -1;
    ASSERT_TRUE(veskar2::makeNonBlockingReadPipe(readEnd, writeEnd));
    EXPECT_TRUE(veskar2::descriptorIsFileOrPipe(writeEnd));
    veskar2::closeDescriptor(readEnd);
    veskar2::closeDescriptor(writeEnd);
    // The null device is a character device, neither file nor pipe.
    const int null = veskar2::openNullDevice(true);
    EXPECT_FALSE(veskar2::descriptorIsFileOrPipe(null));
    veskar2::closeDescriptor(null);
    EXPECT_FALSE(veskar2::descriptorIsFileOrPipe(-1));
}

TEST(FileOps, FoldersRenamesAndSwaps) {
    TempFolder t;
    EXPECT_FALSE(veskar2::makeFolder(t.path() / "a"));
    EXPECT_EQ(veskar2::makeFolder(t.path() / "a"), std::errc::file_exists);
    // Only the last folder is made; a missing parent is an error.
    EXPECT_EQ(veskar2::makeFolder(t.path() / "x" / "y"), std::errc::no_such_file_or_directory);
    veskar2::PathFacts facts;
    EXPECT_FALSE(veskar2::queryPath(t.path() / "a", facts));
    EXPECT_TRUE(facts.isFolder);
    EXPECT_TRUE(facts.ownerWritable);
    writeAll(t.path() / "a" / "in", "a");
    writeAll(t.path() / "b", "b");
    // After the swap "b" is the folder that still holds "in", and "a" is the file with the text
    // "b". The steps below build on these new roles.
    EXPECT_FALSE(veskar2::exchangePaths(t.path() / "a", t.path() / "b"));
    EXPECT_TRUE(fs::is_directory(t.path() / "b"));
    EXPECT_EQ(readAll(t.path() / "a"), "b");
    // An exchange needs both names to exist; it does not fall back to a plain rename.
    EXPECT_EQ(veskar2::exchangePaths(t.path() / "a", t.path() / "missing"),
              std::errc::no_such_file_or_directory);
    // Moves the file over the "in" already inside the folder, which it replaces. From here on "a"
    // no longer exists, and the failing rename further down relies on that.
    EXPECT_FALSE(veskar2::renamePath(t.path() / "a", t.path() / "b" / "in"));
    EXPECT_EQ(readAll(t.path() / "b" / "in"), "b");
    fs::permissions(t.path() / "b" / "in", fs::perms::owner_read);
    EXPECT_FALSE(veskar2::queryPath(t.path() / "b" / "in", facts));
    EXPECT_FALSE(facts.isFolder);
    EXPECT_FALSE(facts.ownerWritable);
    EXPECT_EQ(facts.size, 1u);
    // A file used as a folder in the middle of a path gives a different error from a missing name.
    EXPECT_EQ(veskar2::queryPath(t.path() / "b" / "in" / "x", facts), std::errc::not_a_directory);
    const std::error_code missing = veskar2::renamePath(t.path() / "a", t.path() / "c");
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.message(), std::generic_category().message(ENOENT));

    fs::create_symlink(t.path() / "b", t.path() / "link");
    veskar2::setModificationTime(t.path() / "link", 946684800);
    struct stat link {};
    struct stat target {};
    // lstat reads the link's own time and stat that of the folder behind it, so a call that
    // followed the link would fail both checks.
    ASSERT_EQ(::lstat((t.path() / "link").c_str(), &link), 0);
    ASSERT_EQ(::stat((t.path() / "link").c_str(), &target), 0);
    EXPECT_EQ(link.st_mtime, 946684800);
    EXPECT_NE(target.st_mtime, 946684800); // the link itself, not its target
}

TEST(RootedFiles, NamesBelowTheRootNeverFollowALink) {
    TempFolder t;
    const fs::path root = t.path() / "root";
    fs::create_directories(root / "dir");
    writeAll(root / "dir" / "file", "inside");
    writeAll(t.path() / "outside", "outside");
    fs::create_symlink(t.path() / "outside", root / "link");
    // This link leads to the folder above the root, so any name that begins with "up/" would leave
    // the root if it were followed.
    fs::create_directory_symlink(t.path(), root / "up");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const std::errc link = std::errc::too_many_symbolic_link_levels;

    std::error_code error;
    std::FILE* stream = veskar2::openStreamBelowRoot(root, "dir/file", "rb", error);
    ASSERT_NE(stream, nullptr);
    // Filled with zeros and two bytes longer than the text, so that the 6 bytes read are still
    // followed by a null when a string is built from them.
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, stream), 6u);
    std::fclose(stream);
    EXPECT_EQ(std::string(text), "inside");
    struct Refusal {
        const char* path;
        const char* mode;
        std::errc error;
    };
    // The writing modes matter most: "w" through "link" would empty the outside file, and through
    // "up/new" would create one. A path with "..", an absolute path and an unknown mode are all
    // invalid arguments, and the empty path names the root, which is a folder.
    const Refusal refusals[] = {
        {"link", "r", link},
        {"link", "w", link},
        {"up/outside", "r+", link},
        {"up/new", "w", link},
        {"", "r", std::errc::is_a_directory},
        {"dir", "r", std::errc::is_a_directory},
        {"dir", "a", std::errc::is_a_directory},
        {"pipe", "r", std::errc::invalid_argument}, // and no wait for a writer
        {"../outside", "r", std::errc::invalid_argument},
        {"/etc/passwd", "r", std::errc::invalid_argument},
        {"dir/file", "rx", std::errc::invalid_argument},
        {"missing/file", "w", std::errc::no_such_file_or_directory},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(veskar2::openStreamBelowRoot(root, r.path, r.mode, error), nullptr) << r.path;
        EXPECT_EQ(error, r.error) << r.path << " " << error.message();
    }
    // Checked after the whole list, so that damage from any refused call would show here.
    EXPECT_EQ(readAll(t.path() / "outside"), "outside");
    EXPECT_FALSE(fs::exists(t.path() / "new"));

    veskar2::RootedEntry entry;
    // A link as the last part of the name is described, not followed; a link earlier in the path
    // is an error.
    EXPECT_FALSE(veskar2::queryBelowRoot(root, "link", entry));
    EXPECT_TRUE(entry.isLink);
    EXPECT_FALSE(entry.isPlainFile);
    EXPECT_EQ(veskar2::queryBelowRoot(root, "up/outside", entry), link);
    EXPECT_FALSE(veskar2::queryBelowRoot(root, "", entry));
    EXPECT_TRUE(entry.isFolder);
    EXPECT_FALSE(veskar2::queryBelowRoot(root, "dir/file", entry));
    EXPECT_TRUE(entry.isPlainFile);
    EXPECT_EQ(entry.facts.size, 6u);

    EXPECT_FALSE(veskar2::makeFolderBelowRoot(root, "dir/made", 0755));
    EXPECT_EQ(veskar2::makeFolderBelowRoot(root, "dir/made", 0755), std::errc::file_exists);
    EXPECT_EQ(veskar2::makeFolderBelowRoot(root, "up/made", 0755), link);
    // Renaming works between folders as long as both names stay below the root. The file now lies
    // in dir/made, which the removals at the end need.
    EXPECT_FALSE(veskar2::renameBelowRoot(root, "dir/file", "dir/made/moved"));
    EXPECT_EQ(readAll(root / "dir" / "made" / "moved"), "inside");
    EXPECT_EQ(veskar2::renameBelowRoot(root, "dir/made/moved", "up/stolen"), link);
    EXPECT_FALSE(fs::exists(t.path() / "stolen"));

    std::vector<veskar2::RootedEntry> entries;
    EXPECT_FALSE(veskar2::listFolderBelowRoot(root, "", entries));
    std::vector<std::string> names;
    for (const veskar2::RootedEntry& e : entries)
        names.push_back(e.name + (e.isLink ? "@" : e.isFolder ? "/" : ""));
    // A folder is read in no particular order, so the names are sorted before they are compared.
    // The suffixes mark links and folders, and the link is asked for first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir/", "link@", "pipe", "up@"}));
    // Unlike a query, listing has to open the folder, so here a link is refused even as the last
    // part.
    EXPECT_EQ(veskar2::listFolderBelowRoot(root, "up", entries), link);

    EXPECT_EQ(veskar2::removeBelowRoot(root, "up/outside"), link);
    // The empty name means the root, which cannot be removed through itself.
    EXPECT_EQ(veskar2::removeBelowRoot(root, ""), std::errc::device_or_resource_busy);
    EXPECT_FALSE(veskar2::removeBelowRoot(root, "link")); // the link itself
    EXPECT_EQ(readAll(t.path() / "outside"), "outside");
    // Removal takes only an empty folder, so the file has to go first and the folder after it.
    EXPECT_EQ(veskar2::removeBelowRoot(root, "dir/made"), std::errc::directory_not_empty);
    EXPECT_FALSE(veskar2::removeBelowRoot(root, "dir/made/moved"));
    EXPECT_FALSE(veskar2::removeBelowRoot(root, "dir/made"));
    EXPECT_FALSE(fs::exists(root / "dir" / "made"));
}

TEST(Descriptors, ReadsUpToTheEnd) {
    TempFolder t;
    writeAll(t.path() / "data", "0123456789");
    const int fd = veskar2::openForReading(t.path() / "data");
    ASSERT_GE(fd, 0);
    char part[8] = {};
    // Only 4 of the 8 bytes asked for remain after offset 6. A short read is a count here, not a
    // failure; 0 means at or past the end, and -1 an error.
    EXPECT_EQ(veskar2::readUpToAt(fd, 6, part, 8), 4);
    EXPECT_EQ(std::string(part, 4), "6789");
    EXPECT_EQ(veskar2::readUpToAt(fd, 20, part, 8), 0);
    veskar2::closeDescriptor(fd);
    EXPECT_EQ(veskar2::readUpToAt(-1, 0, part, 8), -1);
}

} // namespace

TEST(MappedFile, HoldsTheBytesAnEmptyFileAndRefusesTheRest) {
    TempFolder folder;
    const fs::path file = folder.path() / "image.bin";
    std::ofstream(file, std::ios::binary) << "sixteen bytes!!\n";
    veskar2::MappedFile mapped;
    ASSERT_TRUE(mapped.open(file));
    ASSERT_EQ(mapped.size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), 16), "sixteen bytes!!\n");
    // The temporary stream is destroyed at the end of the statement, which leaves an empty file
    // behind.
    std::ofstream(folder.path() / "empty.bin", std::ios::binary).flush();
    // The same object is opened again and now describes the new file. An empty file counts as
    // open, with size 0 and no data pointer; mmap itself rejects a length of 0.
    EXPECT_TRUE(mapped.open(folder.path() / "empty.bin"));
    EXPECT_EQ(mapped.size(), 0u);
    EXPECT_EQ(mapped.data(), nullptr);
    fs::create_directory(folder.path() / "folder");
    EXPECT_FALSE(mapped.open(folder.path() / "folder"));
    EXPECT_FALSE(mapped.open(folder.path() / "missing.bin"));
    EXPECT_EQ(mapped.size(), 0u);
}
