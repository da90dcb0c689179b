#include "orvex/common/Threading.h"

#include "death_test_style.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

TEST(ThreadTest, JoinWaitsForTheFunctionAndTheObjectCanStartAgain) {
    Threading::Thread thread;
    std::atomic<int> runs{0};
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(thread.Start([&runs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++runs;
        }));
        thread.Join();
        EXPECT_EQ(runs.load(), round);
    }
}

TEST(ThreadTest, StackSizeIsPassedToTheThread) {
    Threading::Thread thread;
    thread.SetStackSize(1u << 20);
    std::size_t stackBytes = 0;
    ASSERT_TRUE(thread.Start([&stackBytes] {
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stackBytes);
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

TEST(ThreadRefTest, AffinityZeroMeansEveryProcessor) {
    std::thread([] {
        cpu_set_t initial;
        ASSERT_EQ(sched_getaffinity(0, sizeof(initial), &initial), 0);
        int first = 0;
        while (first < 64 && !CPU_ISSET(first, &initial)) {
            ++first;
        }
        ASSERT_LT(first, 64);

        const Threading::ThreadRef self = Threading::ThreadRef::CallingThread();
        ASSERT_TRUE(self.IsValid());
        ASSERT_TRUE(self.SetAffinity(std::uint64_t{1} << first));
        cpu_set_t pinned;
        sched_getaffinity(0, sizeof(pinned), &pinned);
        EXPECT_EQ(CPU_COUNT(&pinned), 1);

        ASSERT_TRUE(self.SetAffinity(0));
        cpu_set_t all;
        sched_getaffinity(0, sizeof(all), &all);
        EXPECT_TRUE(CPU_EQUAL(&all, &initial));
    }).join();
}

TEST(ThreadRefTest, MovingLeavesTheSourceEmpty) {
    Threading::ThreadRef a = Threading::ThreadRef::CallingThread();
    Threading::ThreadRef b(std::move(a));
    EXPECT_FALSE(a.IsValid());
    EXPECT_TRUE(b.IsValid());
}
