// unzipTo over any archive bytes: the central directory, the local headers
// and the names as an attacker writes them. Whatever the archive holds, the
// unpack throws nothing, writes only below its own folder, leaves no link
// there, and stays within its size limit.
#include "temp_folder.h"
#include "veskar2/zip_unpacker.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxTotal = 8u << 20;

// The run's own folder, removed when the run ends.
struct WorkFolder {
    fs::path path = vxtest::scratchBase() / ("vx_zip_fuzz_" + std::to_string(::getpid()));
    WorkFolder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~WorkFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& work() {
    static const WorkFolder folder;
    return folder.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path zip = work() / "in.zip";
    const fs::path dest = work() / "out";
    {
        std::FILE* file = std::fopen(zip.c_str(), "wb");
        if (file == nullptr || (size != 0 && std::fwrite(data, 1, size, file) != size)) {
            std::abort();
        }
        std::fclose(file);
    }
    std::string error;
    const bool ok = veskar2::unzipTo(zip, dest, error, kMaxTotal, nullptr, 2000);
    if (!ok && error.empty()) {
        std::abort();
    }
    std::uint64_t written = 0;
    std::error_code ec;
    if (fs::exists(dest, ec)) {
        for (auto it = fs::recursive_directory_iterator(dest, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_symlink()) {
                std::abort();
            }
            if (it->is_regular_file()) {
                written += it->file_size();
            }
        }
    }
    if (written > kMaxTotal) {
        std::abort();
    }
    // Nothing but the archive and the unpack folder beside it.
    for (const auto& entry : fs::directory_iterator(work())) {
        if (entry.path() != zip && entry.path() != dest) {
            std::abort();
        }
    }
    fs::remove_all(dest);
    return 0;
}
