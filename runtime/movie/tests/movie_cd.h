#pragma once

// What the CD does in the movie tests: the stream's bytes into the guest's
// ring as the drive delivers them, and a disc image for the CD layer.

#include "runtime/cdvd/cd_host.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/movie/mpeg.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace movie_test {

// `n` more bytes of `stream` into the ring of `ringSize` bytes at `ring`,
// going on at its start past its end, and told to the movie library as
// the stream's; `delivered` counts the bytes so far.
inline void deliverToRing(uint8_t* rdram, const std::vector<uint8_t>& stream, uint32_t& delivered,
                          uint32_t ring, uint32_t ringSize, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        *veskar2::ps2AddrToHostPtr(rdram, ring + (delivered + i) % ringSize) =
            stream[delivered + i];
    delivered += n;
    if (n > 0)
        veskar2::mpegNoteStreamBytes(n, delivered == stream.size());
}

// The disc image the CD layer reads while one of these lives; the paths and
// the CD layer's state are put back as they were when it goes.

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
