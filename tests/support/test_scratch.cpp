// Linked into every gtest program: each test's scratch folders sit in a
// folder named after it, removed when it passes and kept when it fails.

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A program ctest runs as shards (GTEST_TOTAL_SHARDS) has chosen its cases
// before the first one starts. The variables go then, as a case that runs
// itself again in a child with a filter for its own name would otherwise
// have the child take only its shard's part of that one case: nothing.
// Skipped and disabled cases are named on lines of their own, since ctest
// sees the whole shard as one test and would count none of them.
bool disabledName(std::string_view name) {
    // The forms GoogleTest leaves out unless asked: "DISABLED_*", "*/DISABLED_*".
    return name.starts_with("DISABLED_") || name.find("/DISABLED_") != std::string_view::npos;
}

class ShardListener : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest&) override {
        const char* index = std::getenv("GTEST_SHARD_INDEX");
        if (std::getenv("GTEST_TOTAL_SHARDS") == nullptr || index == nullptr) {
            return;
        }
        sharded_ = true;
        firstShard_ = std::string_view(index) == "0";
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
    }
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        if (!sharded_) {
            return;
        }
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const testing::TestInfo& info = *suite.GetTestInfo(t);
                const std::string name = std::string(suite.name()) + "." + info.name();
                if (info.should_run() && info.result()->Skipped()) {
                    std::printf("vx-shard: skipped %s\n", name.c_str());
                } else if (firstShard_ &&
                           (disabledName(suite.name()) || disabledName(info.name()))) {
                    std::printf("vx-shard: disabled %s\n", name.c_str());
                }
            }
        }
        std::fflush(stdout);
    }
    bool sharded_ = false;
    bool firstShard_ = false;
};

class ScratchListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override {
        vxtest::beginScratchTest(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        vxtest::endScratchTest(info.result()->Failed());
    }
};

bool currentTestFailed() {
    return testing::UnitTest::GetInstance()->current_test_info() != nullptr &&
           testing::Test::HasFailure();
}

const bool registered = [] {
    vxtest::detail::madeFolders().currentTestFailed = &currentTestFailed;
    testing::UnitTest::GetInstance()->listeners().Append(new ShardListener);
    testing::UnitTest::GetInstance()->listeners().Append(new ScratchListener);
    return true;
}();

} // namespace
