// Linked into every gtest program: each test's scratch folders sit in a
// folder named after it, removed when it passes and kept when it fails.

#include "temp_folder.h"

#include <gtest/gtest.h>

namespace {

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
    testing::UnitTest::GetInstance()->listeners().Append(new ScratchListener);
    return true;
}();

} // namespace
