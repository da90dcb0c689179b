#pragma once

// The disc image the CD layer reads while one of these lives; the paths and
// the CD layer's state are put back as they were when it goes.

#include "runtime/cdvd/cd_host.h"
#include "runtime/core/runtime_paths.h"

#include <filesystem>

namespace movie_test {

class DiscImageInUse {
public:
    explicit DiscImageInUse(const std::filesystem::path& iso) : saved_(veskar2::getRuntimePaths()) {
        veskar2::resetCdHostStateForTest();
        veskar2::getRuntimePaths().discImagePath = iso;
    }
    ~DiscImageInUse() {
        veskar2::getRuntimePaths() = saved_;
        veskar2::resetCdHostStateForTest();
    }
    DiscImageInUse(const DiscImageInUse&) = delete;
    DiscImageInUse& operator=(const DiscImageInUse&) = delete;

private:
    veskar2::RuntimePaths saved_;
};

} // namespace movie_test
