// isoFindFile over arbitrary image bytes: whatever the volume descriptor and
// the directory records claim, the walk reads only what the file holds and
// answers with an extent inside it, or with nothing.

#include "runtime/cdvd/cd_host.h"
#include "temp_folder.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::filesystem::path& imagePath() {
    static const std::filesystem::path path =
        vxtest::scratchBase() / ("vx_iso_find_fuzz_" + std::to_string(::getpid()) + ".iso");
    static const bool cleanup = std::atexit([] { std::filesystem::remove(imagePath()); }) == 0;
    (void)cleanup;
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (FILE* file = std::fopen(imagePath().c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    } else {
        return 0;
    }
    static const char* const paths[] = {"README.",        "DATA/SUB/DEEP/BIG.BIN",
                                        "MOVIE/OP.PSS;1", "FILE.BIN/INNER.TXT",
                                        "EMPTY.DAT",      "A/B/C/D/E/F"};
    for (const char* path : paths) {
        if (const auto extent = veskar2::isoFindFile(imagePath(), path)) {
            if (uint64_t{extent->lbn} * 2048 + extent->length > size)
                std::abort();
        }
    }
    return 0;
}
