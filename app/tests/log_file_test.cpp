/*
 * Checks that user names in paths are masked and unprintable bytes escaped, first on plain strings
 * and then in a real log file. Each log case fixes its path in the parent, lets a child open the
 * log and write to it, and has the child leave with _Exit. The child's exit code carries what only
 * the child can judge, and the log text, read once the child has ended, carries the rest. _Exit
 * flushes no stream, so a child that needs its last text in the log flushes first, unless the
 * automatic flush or the assertion path is what it tests.
 */
#include "veskar2/log_file.h"

#include "orvex/common/Assertions.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the spawned
// shell gets the same environment as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Rows whose two texts are equal mark where masking must stop. The root has to stand at the start
// of a path, so "my/home/x" and "D:\games\home\x" stay, and "C:\Usersx" is another folder. A root
// with no name after it stays too. A name may hold a space ("Ann Lee") and ends at a separator, a
// quote or the end of the text.
TEST(RedactUserPath, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\Users\\player\\x.log", "C:\\Users\\<user>\\x.log"},
        {"Z:\\home\\deck\\vx\\a", "Z:\\home\\<user>\\vx\\a"},
        {"Z:/run/media/deck/vx/a", "Z:/run/media/<user>/vx/a"},
        {"/home/deck/.steam/x", "/home/<user>/.steam/x"},
        {"/run/media/mmcblk0p1/vx", "/run/media/<user>/vx"},
        {"opened /home/deck", "opened /home/<user>"},
        {"D:\\games\\home\\x", "D:\\games\\home\\x"},
        {"/home/<user>/x", "/home/<user>/x"},
        {"c:/users/Player/", "c:/users/<user>/"},
        {"C:/USERS/Player/a", "C:/USERS/<user>/a"},
        {"my/home/x", "my/home/x"},
        {"x_/home/y", "x_/home/y"},
        {"a-/home/y", "a-/home/y"},
        {"a./home/y", "a./home/y"},
        {"'/home/deck'", "'/home/<user>'"},
        {"\"C:\\Users\\Ann Lee\"", "\"C:\\Users\\<user>\""},
        {"C:\\Users\\", "C:\\Users\\"},
        {"/home/", "/home/"},
        {"C:\\Usersx\\y", "C:\\Usersx\\y"},
        {"C:Users\\y", "C:Users\\y"},
        {"\\home\\deck\\x", "\\home\\<user>\\x"},
        {"\\run\\media\\deck", "\\run\\media\\<user>"},
        {"a /home/bob/x and /home/eve/y", "a /home/<user>/x and /home/<user>/y"},
        {"C:\\Users\\a\\b D:\\Users\\c\\d", "C:\\Users\\<user>\\b D:\\Users\\<user>\\d"},
        {"", ""},
        {":", ":"},
        {"x:/", "x:/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(veskar2::redactUserPath(c.in), c.out) << c.in;
        // Masking what is masked already changes nothing.
        EXPECT_EQ(veskar2::redactUserPath(c.out), c.out) << c.out;
    }
}

// A name that runs to the end of its line must end at the break and not swallow it: "player" is
// followed directly by a newline and then by the next path.
TEST(RedactUserPath, LinesKeepTheirBreaks) {
    EXPECT_EQ(veskar2::redactUserLines("path C:\\Users\\player\n/home/deck\nend"),
              "path C:\\Users\\<user>\n/home/<user>\nend");
    // Two breaks in, two breaks out: the empty last line is neither dropped nor given a break of
    // its own.
    EXPECT_EQ(veskar2::redactUserLines("a\n\n"), "a\n\n");
}

// Bytes that are no UTF-8 character, and the controls that start a
// terminal's escape sequences or break the line, are shown as \xNN, one for
// each byte; a text cut at its limit keeps whole characters and escapes.
TEST(PrintableText, BytesThatAreNotPrintableAreEscaped) {
    const struct {
        // A std::string and not a C string, because one row holds a NUL byte in the middle and
        // passes its length of 7 explicitly.
        std::string in;
        // The most bytes of output before the dots, which are not counted themselves: "abcdef"
        // with 4 gives "abcd...". An escape takes four bytes, so "ab\xff" needs 2 + 4 = 6; with 5
        // the whole escape goes and "ab..." is left.
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"plain = 1", 64, "plain = 1"},
        {"\xff\xfe=\x01", 64, "\\xFF\\xFE=\\x01"},
        {"\x80", 64, "\\x80"},
        {"\x1b[31mred\x1b[0m", 64, "\\x1B[31mred\\x1B[0m"},
        {"a\tb\rc\nd", 64, "a\\x09b\\x0Dc\\x0Ad"},
        {std::string("nul\0end", 7), 64, "nul\\x00end"},
        {"\x7f", 64, "\\x7F"},
        {"/home/\xc3\xa9l\xc3\xa8ve", 64, "/home/\xc3\xa9l\xc3\xa8ve"},
        {"\xe2\x82\xac \xf0\x9f\x8e\xae", 64, "\xe2\x82\xac \xf0\x9f\x8e\xae"},
        // C1 controls: well-formed, but terminals act on them.
        {"\xc2\x85\xc2\x9b", 64, "\\xC2\\x85\\xC2\\x9B"},
        {"\xc2\xa0", 64, "\xc2\xa0"},
        // Cut short, overlong, a surrogate, above U+10FFFF, a lone lead.
        {"\xc3", 64, "\\xC3"},
        {"\xe2\x82", 64, "\\xE2\\x82"},
        {"\xc0\xaf", 64, "\\xC0\\xAF"},
        {"\xe0\x80\xaf", 64, "\\xE0\\x80\\xAF"},
        {"\xed\xa0\x80", 64, "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", 64, "\\xF4\\x90\\x80\\x80"},
        {"\xf5x", 64, "\\xF5x"},
        {"\xc3(", 64, "\\xC3("},
        // The limit counts what is written.
        {"abcdef", 4, "abcd..."},
        {"ab\xff", 5, "ab..."},
        {"ab\xff", 6, "ab\\xFF"},
        {"a\xc3\xa9", 2, "a..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(veskar2::printableText(c.in, c.limit), c.out) << c.in;
    }
}

// Descriptor 1 is pointed at one kind of target after another, and each answer is kept in a bool.
// The expectations come only after the real stdout is back, since gtest would otherwise report a
// failure into the file, the pipe or the closed descriptor.
TEST(StdoutIsConsole, FilesAndPipesAreNotConsoles) {
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // Text still buffered for the real stdout has to leave now, or a later flush would send it to
    // whatever descriptor 1 points at by then.
    std::fflush(stdout);
    vxtest::TempFolder t;
    const int file = ::open((t.path() / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    ::dup2(file, STDOUT_FILENO);
    const bool fileIsConsole = veskar2::stdoutIsConsole();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::dup2(fds[1], STDOUT_FILENO);
    const bool pipeIsConsole = veskar2::stdoutIsConsole();
    // /dev/null is a character device but no terminal. It counts as a console here, so the answer
    // cannot rest on a terminal check alone.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    const bool charDeviceIsConsole = veskar2::stdoutIsConsole();
    ::close(STDOUT_FILENO);
    const bool closedIsConsole = veskar2::stdoutIsConsole();
    ::dup2(saved, STDOUT_FILENO);
    // Descriptor 1 already refers to the real stdout again, so closing the saved duplicate loses
    // nothing.
    for (int fd : {saved, file, fds[0], fds[1], null}) {
        ::close(fd);
    }
    EXPECT_FALSE(fileIsConsole);
    EXPECT_FALSE(pipeIsConsole);
    EXPECT_TRUE(charDeviceIsConsole);
    EXPECT_TRUE(closedIsConsole);
}

// openLogFile takes over the process's standard streams, so each case runs
// in a forked child and the parent reads the log afterwards (the fork keeps
// the fixture's folder; a re-executed child would make a new one).
class LogFile : public ::testing::Test {
protected:
    // gtest restores its flags after each test, so the style has to be set anew for every case of
    // this fixture.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    // The logs folder is not made here. Cases that do not create it themselves rely on openLogFile
    // to do so.
    fs::path log() const { return tmp_.path() / "logs" / "veskar2.log"; }
    // The parent owns the folder. A child that ends through _Exit runs no destructors, so it
    // cannot delete the folder before the parent has read the log.
    vxtest::TempFolder tmp_;
};

// Sends paths through each C++ and C stream call in turn, then through names cut in two between
// calls. The last two texts have no line break, so they reach the file only because
// flushLogStreams is called before _Exit.
TEST_F(LogFile, MasksCppStreamsAndCStdioAlike) {
    const fs::path path = log();
    // The last argument is a pattern for the child's stderr. It is empty because that output goes
    // to the log and is checked there.
    EXPECT_EXIT(
        {
            veskar2::openLogFile(path);
            std::cout << "cout C:\\Users\\player\\x.log\n";
            std::cerr << "cerr /home/deck/.steam/x" << std::endl;
            std::clog << "clog Z:\\home\\deck\\vx\\a\n";
            std::printf("printf %s\n", "/run/media/deck/vx");
            std::fprintf(stderr, "fprintf c:/users/Player/\n");
            std::puts("puts /home/deck");
            std::fputs("fputs '/home/deck'\n", stdout);
            // Split across calls: the name must still be masked whole.
            std::cout << "split /home/de";
            std::cout << "ck/y\n";
            std::printf("psplit /home/de");
            std::printf("ck/z\n");
            std::cout << "tail C:\\Users\\player";
            std::printf("ptail /home/deck");
            veskar2::flushLogStreams();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = vxtest::readAll(path);
    // rfind with position 0 can match only at the start, so this tests that the log begins with
    // the line.
    EXPECT_EQ(text.rfind("[veskar2] log opened\n", 0), 0u) << text;
    for (const char* line :
         {"cout C:\\Users\\<user>\\x.log\n", "cerr /home/<user>/.steam/x\n",
          "clog Z:\\home\\<user>\\vx\\a\n", "printf /run/media/<user>/vx\n",
          "fprintf c:/users/<user>/\n", "puts /home/<user>\n", "fputs '/home/<user>'\n",
          "split /home/<user>/y\n", "psplit /home/<user>/z\n", "tail C:\\Users\\<user>",
          "ptail /home/<user>"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- log:\n" << text;
    }
    // The loop shows that the masked lines are there; these two searches show that no unmasked
    // copy stands beside them.
    EXPECT_EQ(text.find("deck"), std::string::npos) << text;
    EXPECT_EQ(text.find("player"), std::string::npos) << text;
}

// The end of a line may still be half a name, so it is held back even when the stream is flushed.
// Only the child can look at the file between its two writes, so it reads the log itself and exits
// with 0 if "half" was absent at first and the joined line is there later.
TEST_F(LogFile, LineWithoutBreakWaitsForIt) {
    const fs::path path = log();
    EXPECT_EXIT(
        {
            veskar2::openLogFile(path);
            std::cout << "half" << std::flush;
            std::fflush(stdout);
            const bool early = vxtest::readAll(path).find("half") != std::string::npos;
            std::cout << " whole\n";
            std::fflush(stdout);
            const bool later = vxtest::readAll(path).find("half whole\n") != std::string::npos;
            std::_Exit(!early && later ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, RotatesThreeOlderLogs) {
    fs::create_directories(log().parent_path());
    vxtest::writeAll(log(), "current");
    // Each file's content names its old place, so the checks below can follow where it went.
    for (int n = 1; n <= 3; ++n) {
        vxtest::writeAll(log().string() + "." + std::to_string(n), "old" + std::to_string(n));
    }
    const fs::path path = log();
    EXPECT_EXIT(
        {
            veskar2::openLogFile(path);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Every log moves up by one: the current one to .1, old1 to .2, old2 to .3. What was in .3 is
    // dropped, and no .4 appears.
    EXPECT_EQ(vxtest::readAll(log().string() + ".1"), "current");
    EXPECT_EQ(vxtest::readAll(log().string() + ".2"), "old1");
    EXPECT_EQ(vxtest::readAll(log().string() + ".3"), "old2");
    EXPECT_FALSE(fs::exists(log().string() + ".4"));
    // The log itself starts afresh; "current" is not carried over into it.
    EXPECT_EQ(vxtest::readAll(log()), "[veskar2] log opened\n");
}

// The child calls neither fflush nor flushLogStreams, so its one short line reaches the file only
// if the process flushes stdout by itself.
TEST_F(LogFile, FlushThreadWritesBufferedStdio) {
    const fs::path path = log();
    EXPECT_EXIT(
        {
            veskar2::openLogFile(path);
            std::printf("buffered /home/deck/x\n");
            // However long the flush takes on a busy machine; a flush that
            // never comes is a hang the test's time limit reports.
            while (vxtest::readAll(path).find("buffered /home/<user>/x\n") == std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, ThreadsWriteWholeMaskedLines) {
    const fs::path path = log();
    EXPECT_EXIT(
        {
            veskar2::openLogFile(path);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                // The number is captured by value, because the loop goes on changing its variable
                // while the threads run.
                threads.emplace_back([t] {
                    for (int i = 0; i < 200; ++i) {
                        char line[32];
                        std::snprintf(line, sizeof line, "t%d /home/deck/f\n", t);
                        // Text and break go out in one insertion. With two, another thread could
                        // write between them.
                        std::cerr << std::string(line);
                        std::fprintf(stderr, "s%d /home/deck/g\n", t);
                    }
                });
            }
            for (auto& th : threads) {
                th.join();
            }
            veskar2::flushLogStreams();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = vxtest::readAll(path);
    // A name torn apart by another thread's text would escape the masking and show up here.
    EXPECT_EQ(text.find("deck"), std::string::npos);
    std::size_t lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    // One opening line, then 4 threads times 200 rounds times 2 lines: 1601 in all. A failure
    // prints only the first 4000 characters.
    EXPECT_EQ(lines, 1u + 4u * 200u * 2u) << text.substr(0, 4000);
}

// The child's side of RawWritesAndChildProcessesAreMasked.
[[noreturn]] void writeRawAndRunChildren(const fs::path& path) {
    veskar2::openLogFile(path);
    const char raw[] = "raw /home/deck/a\n";
    // Bypasses both stdio and the C++ streams. The size leaves out the literal's closing NUL,
    // which would otherwise land in the log.
    if (::write(STDERR_FILENO, raw, sizeof raw - 1) < 0) {
        std::_Exit(2);
    }
    // The Windows path is an argument of %s and not part of the format, so the shell's printf
    // leaves its backslashes alone.
    if (std::system("echo system /home/deck/b; "
                    "printf '%s\\n' 'system-err C:\\Users\\player\\x' >&2") != 0) {
        std::_Exit(3);
    }
    // Arrays and not literals, because the argument list of posix_spawnp takes pointers to
    // non-const characters.
    char sh[] = "sh";
    char dashC[] = "-c";
    char script[] = "echo spawn /home/deck/d; printf 'tail /run/media/deck' >&2";
    char* argv[] = {sh, dashC, script, nullptr};
    pid_t pid = 0;
    // With no file actions given, the shell inherits descriptors 1 and 2 as openLogFile left them.
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) {
        std::_Exit(4);
    }
    // The shell must have ended before the flush below, because its last text has no line break
    // and has to be complete by then.
    int status = 0;
    ::waitpid(pid, &status, 0);
    veskar2::flushLogStreams();
    std::_Exit(0);
}

// What reaches descriptors 1 and 2 without the streams: a raw write, and the
// output of child processes, however they were started.
TEST_F(LogFile, RawWritesAndChildProcessesAreMasked) {
    const fs::path path = log();
    EXPECT_EXIT(writeRawAndRunChildren(path), ::testing::ExitedWithCode(0), "");
    const std::string text = vxtest::readAll(path);
    for (const char* line :
         {"raw /home/<user>/a\n", "system /home/<user>/b\n", "system-err C:\\Users\\<user>\\x\n",
          "spawn /home/<user>/d\n", "tail /run/media/<user>"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- log:\n" << text;
    }
    EXPECT_EQ(text.find("deck"), std::string::npos) << text;
    EXPECT_EQ(text.find("player"), std::string::npos) << text;
}

// assertionFailed has to end the process itself; the _Exit(0) after it would fail the test. The
// expected code is cut to its low eight bits, which are all that a parent sees of an exit status.
// The child flushes nothing itself, so the line must be in the log by the time the process ends.
TEST_F(LogFile, AssertionLineIsMaskedBeforeTheProcessEnds) {
    const fs::path path = log();
    EXPECT_EXIT(
        {
            ::setenv("VX_NO_MESSAGE_BOX", "1", 1);
            veskar2::openLogFile(path);
            assertionFailed("/home/deck/src/x.cpp", 7, "f", "at C:\\Users\\player");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(kAssertionExitCode & 0xFF), "");
    const std::string text = vxtest::readAll(path);
    EXPECT_NE(
        text.find(
            "/home/<user>/src/x.cpp:7: assertion failed in function f: at C:\\Users\\<user>\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("deck"), std::string::npos) << text;
    EXPECT_EQ(text.find("player"), std::string::npos) << text;
}

// Write system calls of this process so far.
long writeCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = -1;
    while (io >> key >> value) {
        if (key == "syscw:") {
            return value;
        }
    }
    return -1;
}

// Masked lines of one call go out together, in blocks of up to 64 KiB.
TEST_F(LogFile, ManyLinesTakeFewWrites) {
    const fs::path path = log();
    EXPECT_EXIT(
        {
            veskar2::openLogFile(path);
            std::string many;
            for (int i = 0; i < 10000; ++i) {
                // Built before the first count and sent with a single insertion, whereas the
                // printf lines are gathered by the stdio buffer.
                many += "cout /home/deck/" + std::to_string(i) + "\n";
            }
            const long before = writeCalls();
            for (int i = 0; i < 10000; ++i) {
                std::printf("printf /home/deck/%d\n", i);
            }
            std::fflush(stdout);
            std::cout << many;
            const long after = writeCalls();
            veskar2::flushLogStreams();
            // About 300 KiB of printf lines and 200 KiB of cout lines.
            std::_Exit(before >= 0 && after - before <= 20
                           ? 0
                           : static_cast<int>(std::min(after - before, 250L)));
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = vxtest::readAll(path);
    EXPECT_NE(text.find("printf /home/<user>/9999\n"), std::string::npos);
    EXPECT_NE(text.find("cout /home/<user>/9999\n"), std::string::npos);
    EXPECT_EQ(text.find("deck"), std::string::npos);
    std::size_t lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    EXPECT_EQ(lines, 1u + 20000u);
}

TEST_F(LogFile, UnopenableLogLeavesTheStreamsAlone) {
    // A plain file in the folder's place makes the log impossible to open. The child's stderr then
    // still leads to gtest, whose pattern finds the path unmasked: nothing was put between the
    // stream and its old target.
    vxtest::writeAll(tmp_.path() / "logs", "a file where the folder should be");
    const fs::path path = log();
    EXPECT_EXIT(
        {
            veskar2::openLogFile(path);
            std::cerr << "still on stderr /home/deck\n";
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "still on stderr /home/deck");
}

} // namespace
