#pragma once

// Returns once the texture-replacement loader has run every job posted
// before this call: a job of its own, posted behind them, tells when.

#include "orvex/GS/GSTextureReplacements.h"

#include <condition_variable>
#include <mutex>

namespace vxtest {

inline void waitForReplacementLoader() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    GSTextureReplacements::PostLoaderJob(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        },
        false);
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

} // namespace vxtest
