#pragma once

// A fresh folder under the system's temporary folder, removed with all it
// holds when the test is done with it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vxtest {

class TempFolder {
public:
    // The path stays empty when the folder cannot be made.
    TempFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "vx_test_XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) {
            path_ = name;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace vxtest
