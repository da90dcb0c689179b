/*
 * Tests the tagged log blocks in two ways. Short tests swap the buffers of std::cout and std::cerr
 * for strings and compare the whole text. The threaded test sends the real stderr descriptor to a
 * file instead, since only there do C stdio and the log meet, and then reads the file back line by
 * line.
 */
#include "platform/log.h"

#include "../../tests/support/temp_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace log = veskar2::log;

constexpr log::Block kTagged{"[tagged] ", log::Stream::err};
constexpr log::Block kTaggedOut{"[out] ", log::Stream::out};

// Both standard streams' buffers replaced for the test's length.
class CapturedStreams {
public:
    CapturedStreams()
        : out_(std::cout.rdbuf(outText_.rdbuf())), err_(std::cerr.rdbuf(errText_.rdbuf())) {}
    // Puts the old buffers back before the string streams are destroyed; std::cout and std::cerr
    // would otherwise point at freed buffers.
    ~CapturedStreams() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    std::string out() const { return outText_.str(); }
    std::string err() const { return errText_.str(); }

private:
    // Declared ahead of the saved pointers because members are built in this order and the
    // initialisers of those pointers already use both string streams.
    std::ostringstream outText_;
    std::ostringstream errText_;
    std::streambuf* out_;
    std::streambuf* err_;
};

// A standard descriptor sent to a file for the test's length, as a start
// with its output in a file has it.
class DescriptorInFile {
public:
    DescriptorInFile(int fd, const std::filesystem::path& file) : fd_(fd) {
        // Text still buffered from before belongs to the old target, so it is flushed before the
        // descriptor changes.
        std::fflush(nullptr);
        saved_ = ::dup(fd);
        const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(into, fd);
        ::close(into);
    }
    ~DescriptorInFile() {
        // The same in reverse: what was written during the redirection must reach the file before
        // the old descriptor returns.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    int fd_;
    int saved_;
};

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(LogBlocks, EachCallWritesItsTagAndTextToItsBlocksStream) {
    CapturedStreams streams;
    log::put(kTagged, "one\n");
    log::print(kTaggedOut, "%d and %s\n", 2, "two");
    log::print(log::blocks::out, "plain %x", 0xABu);
    log::put(log::blocks::err, "open line ");
    log::put(log::blocks::err, "ended\n");
    log::write(log::Stream::out, "\n");
    // An empty text writes nothing, not even the tag.
    log::print(kTagged, "%s", "");
    log::put(kTagged, "");
    EXPECT_EQ(streams.out(), "[out] 2 and two\nplain ab\n");
    // Two empty texts went to kTagged, yet one bare tag ends the expected text: put and print
    // differ on an empty text.
    EXPECT_EQ(streams.err(), "[tagged] one\nopen line ended\n[tagged] ");
}

TEST(LogBlocks, ALongFormattedTextIsWrittenWhole) {
    CapturedStreams streams;
    const std::string long_(5000, 'x');
    log::print(kTagged, "%s|%d\n", long_.c_str(), 7);
    EXPECT_EQ(streams.err(), "[tagged] " + long_ + "|7\n");
}

// Through the standard streams as the program's start leaves them (in step
// with C stdio, on a file): lines that many threads write at once each
// arrive whole, and C stdio's lines keep their places among them.
TEST(LogBlocks, LinesOfManyThreadsArriveWholeOnTheDescriptor) {
    vxtest::TempFolder folder("log_threads");
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path file = folder.path() / "stderr.txt";
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    {
        // The inner scope ends the redirection, and so flushes the file, before it is read and
        // before any check reports on stderr.
        DescriptorInFile onFile(STDERR_FILENO, file);
        std::fprintf(stderr, "first\n");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    log::print(kTagged, "thread %d line %d %s\n", t, i,
                               std::string(60, 'a' + t).c_str());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::fprintf(stderr, "last\n");
    }
    std::istringstream lines(readAll(file));
    std::string line;
    // The next line number due from each thread. Threads may interleave freely, but the lines of
    // one thread must keep their order.
    std::vector<int> next(kThreads, 0);
    int count = 0;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "first");
    while (std::getline(lines, line) && line != "last") {
        int t = -1;
        int i = -1;
        // Room for the 127 characters that sscanf may store and the null after them.
        char rest[128] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "[tagged] thread %d line %d %127s", &t, &i, rest), 3)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        // Thread 0 writes sixty a's, thread 7 sixty h's, so a line mixed from two threads shows.
        EXPECT_EQ(std::string(rest), std::string(60, 'a' + t)) << line;
        ++count;
    }
    EXPECT_EQ(line, "last");
    // 8 times 400, so 3200 lines: none lost, none split.
    EXPECT_EQ(count, kThreads * kLines);
}
