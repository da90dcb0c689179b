#pragma once

// Fakes of the asset-tool steps and the save import that the launcher's tests
// link in their place; the tests set what they answer and read what was asked.

#include "veskar2/save_import.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vxtest {

struct FakeStep {
    bool running = false;
    bool failed = false;
    bool done = false;
    float progress = 0.0f;
    std::string status;
    int starts = 0;
    int stops = 0;
};

struct FakeUpscaler {
    bool running = false;
    bool installed = false;
    // A build that names the upscaler's address.
    bool downloadable = true;
    std::string status;
    int starts = 0;
    int stops = 0;
};

struct ImportCall {
    std::filesystem::path source;
    std::filesystem::path cardFolder;
    veskar2::ImportOptions options;
};

struct FakeImport {
    // Answers in call order; the last one repeats.
    struct Answer {
        bool ok = false;
        std::string message;
        std::string error;
    };
    std::vector<Answer> answers;
    std::vector<ImportCall> calls;
};

struct LauncherFakes {
    FakeStep hd;
    FakeStep movie;
    FakeUpscaler upscaler;
    FakeImport import;
};

// Back to nothing running, nothing made, no calls.
LauncherFakes& fakes();
void resetFakes();

} // namespace vxtest
