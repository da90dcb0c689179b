#pragma once

// A runtime with the console's guest memory, a fresh CD state, a private
// folder for images and loose files, and images made by xorriso the way a
// disc mastering tool makes them.

#include "guest_call_fixture.h"
#include "temp_folder.h"

#include "abi/host_handlers.h"
#include "runtime/cdvd/cd_host.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/iop/disc_read_hook.h"
#include "runtime/libc/guest_libc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace cd_test {

namespace fs = std::filesystem;

using guest_test::Handler;
using guest_test::rdramEnd;
using guest_test::scratchBase;

inline std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

inline std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// The source tree of the test image: nested folders, a README without an
// extension (recorded as "README.;1"), an empty file, a file of several
// sectors and a folder named like a file.
inline void writeImageTree(const fs::path& root) {
    writeFile(root / "README", {'r', 'e', 'a', 'd', ' ', 'm', 'e', '\n'});
    writeFile(root / "EMPTY.DAT", {});
    writeFile(root / "DATA" / "SUB" / "DEEP" / "BIG.BIN", patternBytes(5 * 2048 + 123, 1));
    writeFile(root / "DATA" / "TABLE.BIN", patternBytes(3000, 2));
    writeFile(root / "FILE.BIN" / "INNER.TXT", {'i', 'n', '\n'});
    writeFile(root / "MOVIE" / "OP.PSS", patternBytes(40 * 2048, 3));
}

inline bool makeIso(const fs::path& tree, const fs::path& image) {
    const std::string command = "xorriso -as mkisofs -quiet -o '" + image.string() + "' '" +
                                tree.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && fs::exists(image);
}

class CdFixture : public guest_test::GuestCallFixture {
protected:
    void SetUp() override {
        veskar2::resetCdHostStateForTest();
        plexo::iop::setDiscReadHook(nullptr);
        savedPaths = veskar2::getRuntimePaths();
        folder =
            vxtest::scratchBase() / ("vx_cdvd_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        veskar2::getRuntimePaths().discImagePath.clear();
        veskar2::getRuntimePaths().cdromRoot = folder / "loose";
        fs::create_directories(folder / "loose");
        GuestCallFixture::SetUp();
    }
    void TearDown() override {
        GuestCallFixture::TearDown();
        veskar2::getRuntimePaths() = savedPaths;
        veskar2::resetCdHostStateForTest();
        plexo::iop::setDiscReadHook(nullptr);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // The standard image, made once per test that asks for it.
    fs::path useStandardImage() {
        const fs::path tree = folder / "tree";
        writeImageTree(tree);
        const fs::path image = folder / "disc.iso";
        EXPECT_TRUE(makeIso(tree, image));
        veskar2::getRuntimePaths().discImagePath = image;
        return image;
    }

    veskar2::RuntimePaths savedPaths;
    fs::path folder;
};

} // namespace cd_test
