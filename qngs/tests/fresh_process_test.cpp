#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fresh_process.h"
#include "temp_folder.h"

// The fresh process ends with _Exit, so nothing destroys the folders made
// there (as a fixture's would be): they must not be left behind.
TEST(FreshProcess, RemovesTheFoldersMadeThere) {
    const vxtest::TempFolder record;
    ASSERT_FALSE(record.path().empty());
    // The fresh process runs this test again from the top: the record folder
    // reaches it through the environment.
    const char* const variable = "VX_FRESH_PROCESS_RECORD";
    if (std::getenv(variable) == nullptr) {
        ::setenv(variable, record.path().c_str(), 1);
    }
    const std::string note = std::string(std::getenv(variable)) + "/made";
    EXPECT_IN_FRESH_PROCESS([&] {
        const auto* made = new vxtest::TempFolder("vx_fresh");
        std::ofstream(note) << made->path().string();
        return made->path().empty() ? 1 : 0;
    });
    ::unsetenv(variable);
    std::string made;
    std::ifstream(note) >> made;
    ASSERT_FALSE(made.empty()) << "the fresh process wrote no note";
    EXPECT_FALSE(std::filesystem::exists(made)) << made;
}
