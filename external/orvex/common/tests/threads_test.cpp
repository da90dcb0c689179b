/*
 * Runs the thread wrappers against real kernel threads: starting, joining, stack size, names and
 * processor affinity. Misuse is tested in death tests, since the assertion handler ends the
 * process with code 222. Name and affinity changes happen inside a short-lived std::thread, so the
 * thread running the tests keeps its own settings. The affinity test gets its expected set from
 * processorsAllowed, which combines the kernel lists that processorList parses.
 */
#include "orvex/common/Threading.h"

#include "death_test_style.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

TEST(ThreadTest, JoinWaitsForTheFunctionAndTheObjectCanStartAgain) {
    Threading::Thread thread;
    std::atomic<int> runs{0};
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(thread.Start([&runs] {
            // The delay makes a Join that does not wait visible, because the count would still be
            // one short.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++runs;
        }));
        thread.Join();
        EXPECT_EQ(runs.load(), round);
    }
}

TEST(ThreadTest, StackSizeIsPassedToTheThread) {
    Threading::Thread thread;
    // The size has to be set before Start, as a running thread's stack is fixed.
    thread.SetStackSize(1u << 20);
    std::size_t stackBytes = 0;
    ASSERT_TRUE(thread.Start([&stackBytes] {
        pthread_attr_t attributes;
        // A failed ASSERT here leaves only the lambda. The size then stays 0 and the check after
        // Join fails as well.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stackBytes);
        // The attributes filled in by pthread_getattr_np may own memory, so they must be
        // destroyed.
        pthread_attr_destroy(&attributes);
    }));
    thread.Join();
    EXPECT_GE(stackBytes, 1u << 20);
}

TEST(ThreadTest, MisuseEndsInTheAssertionHandler) {
    useThreadsafeDeathTests();
    EXPECT_EXIT(
        {
            Threading::Thread thread;
            thread.Join();
        },
        ::testing::ExitedWithCode(222), "Threading::Thread::Join: Can't join without a thread");
    EXPECT_EXIT(
        {
            Threading::Thread thread;
            std::atomic<bool> release{false};
            thread.Start([&release] {
                // The flag is never set, so the first thread is certainly still running when the
                // second Start comes.
                while (!release) {
                    std::this_thread::yield();
                }
            });
            thread.Start([] {});
        },
        ::testing::ExitedWithCode(222),
        "Threading::Thread::Start: Can't start an already-started thread");
    EXPECT_EXIT(
        {
            std::atomic<bool> release{false};
            Threading::Thread thread;
            thread.Start([&release] {
                // The thread is declared after the flag and so destroyed first, while it is still
                // running and the flag it reads still exists.
                while (!release) {
                    std::this_thread::yield();
                }
            });
        },
        ::testing::ExitedWithCode(222),
        "Threading::Thread::~Thread: Thread should be detached or joined at destruction");
}

TEST(ThreadTest, NamesAreCutToFifteenBytesAtACharacterBoundary) {
    struct Case {
        const char* name;
        const char* kept;
    };
    // Linux keeps 16 bytes for a thread name including the terminator, which leaves 15.
    // "GameThreadWithALongName" is therefore cut after its first "A".
    const Case cases[] = {
        {"GS-SW-3", "GS-SW-3"},
        {"GameThreadWithALongName", "GameThreadWithA"},
        // 14 ASCII bytes then a two-byte character: the character is dropped whole.
        {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        char name[32] = {};
        std::thread([&] {
            Threading::NameCallingThread(c.name);
            pthread_getname_np(pthread_self(), name, sizeof(name));
        }).join();
        EXPECT_STREQ(name, c.kept);
    }
}

namespace {

// A kernel processor list ("0-3,8,10-11") as a set; empty when unreadable.
cpu_set_t processorList(const std::string& file) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    // An unreadable file leaves the text empty, so the loop is skipped and the set stays empty.
    std::size_t at = 0;
    while (at < text.size()) {
        char* end = nullptr;
        // With "0-3,8" the first pass reads 0, stops at the dash and reads 3, then moves past the
        // comma to the 8, which is a range of one.
        const long first = std::strtol(text.c_str() + at, &end, 10);
        long last = first;
        if (*end == '-')
            last = std::strtol(end + 1, &end, 10);
        // cpu_set_t has a fixed size, so processors beyond CPU_SETSIZE must not be set.
        for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
            CPU_SET(static_cast<int>(cpu), &set);
        at = static_cast<std::size_t>(end - text.c_str());
        if (at < text.size() && text[at] != ',')
            break;
        ++at;
    }
    return set;
}

// The processors a thread of this process may be given: those online, less
// those its cpuset leaves out where the cpuset can be read.
cpu_set_t processorsAllowed() {
    cpu_set_t online = processorList("/sys/devices/system/cpu/online");
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // "0::/path" (unified) or "N:cpuset:/path".
        const std::size_t colon = line.find(':');
        // If no first colon was found, colon + 1 wraps to 0 and the search is harmless; the check
        // below then skips the line.
        const std::size_t second = line.find(':', colon + 1);
        if (colon == std::string::npos || second == std::string::npos)
            continue;
        // In "0::/path" the colons are adjacent, so this is empty, which marks the unified
        // hierarchy.
        const std::string kinds = line.substr(colon + 1, second - colon - 1);
        const std::string path = line.substr(second + 1);
        std::string file;
        if (kinds.empty())
            file = "/sys/fs/cgroup" + path + "/cpuset.cpus.effective";
        else if (kinds == "cpuset")
            file = "/sys/fs/cgroup/cpuset" + path + "/cpuset.effective_cpus";
        else
            continue;
        const cpu_set_t cpuset = processorList(file);
        // An empty set means the file could not be used. Intersecting with it would wrongly leave
        // no processor at all.
        if (CPU_COUNT(&cpuset) > 0)
            CPU_AND(&online, &online, &cpuset);
    }
    return online;
}

} // namespace

// The process may have been started on fewer processors than the machine
// has (taskset, a job runner): 0 widens the thread to every processor the
// kernel allows, not back to the set the process started with.
TEST(ThreadRefTest, AffinityZeroMeansEveryProcessor) {
    std::thread([] {
        cpu_set_t initial;
        ASSERT_EQ(sched_getaffinity(0, sizeof(initial), &initial), 0);
        int first = 0;
        // Pinning works only on a processor this thread may use, so the first one is looked up
        // rather than assuming 0. The search ends at 64 because the affinity mask has 64 bits.
        while (first < 64 && !CPU_ISSET(first, &initial)) {
            ++first;
        }
        ASSERT_LT(first, 64);

        const Threading::ThreadRef self = Threading::ThreadRef::CallingThread();
        ASSERT_TRUE(self.IsValid());
        // Narrowing to one processor first gives the later call with 0 something to widen.
        ASSERT_TRUE(self.SetAffinity(std::uint64_t{1} << first));
        cpu_set_t pinned;
        sched_getaffinity(0, sizeof(pinned), &pinned);
        EXPECT_EQ(CPU_COUNT(&pinned), 1);

        ASSERT_TRUE(self.SetAffinity(0));
        cpu_set_t all;
        sched_getaffinity(0, sizeof(all), &all);
        cpu_set_t allowed = processorsAllowed();
        ASSERT_GT(CPU_COUNT(&allowed), 0);
        EXPECT_TRUE(CPU_EQUAL(&all, &allowed))
            << CPU_COUNT(&all) << " processors given, " << CPU_COUNT(&allowed) << " allowed";
        cpu_set_t kept;
        // If the intersection equals the starting set, every processor of that set is still
        // included.
        CPU_AND(&kept, &all, &initial);
        EXPECT_TRUE(CPU_EQUAL(&kept, &initial)) << "a processor the process started on was lost";
    }).join();
}

TEST(ThreadRefTest, MovingLeavesTheSourceEmpty) {
    Threading::ThreadRef a = Threading::ThreadRef::CallingThread();
    Threading::ThreadRef b(std::move(a));
    EXPECT_FALSE(a.IsValid());
    EXPECT_TRUE(b.IsValid());
}
