#pragma once

// For window tests under LeakSanitizer: the GL driver is unloaded whenever a
// window closes; LeakSanitizer then no longer sees the pointers the driver
// kept in its own data and reports them as leaks. Keeping every library that
// a window loads resident for the whole run keeps those reports away without
// hiding leaks of our own. Register it once per test program:
//
//   [[maybe_unused]] testing::Environment* const keep =
//       testing::AddGlobalTestEnvironment(new vxtest::KeepWindowLibrariesLoaded);

#include "media/media.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

namespace vxtest {

class KeepWindowLibrariesLoaded : public testing::Environment {
public:
    void SetUp() override {
        veskar2::media::WindowOptions options;
        options.title = "Veskar II PC";
        ASSERT_TRUE(veskar2::media::openWindow(options));
        veskar2::media::clearFrame({0, 0, 0, 255});
        veskar2::media::endFrame();
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void*) {
                if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
                }
                return 0;
            },
            nullptr);
        veskar2::media::closeWindow();
    }
};

} // namespace vxtest
