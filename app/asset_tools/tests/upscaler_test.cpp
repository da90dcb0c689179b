// The upscaler's download and install from a loopback HTTPS server, with the
// stand-in upscaler's zip and the pin set by the test.
#include "asset_test_support.h"
#include "local_https.h"
#include "temp_folder.h"

#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"
#include "veskar2/hud_upscale.h"
#include "veskar2/upscaler.h"

#include "platform/system_info.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veskar2::test::LocalHttps;
using vxtest::inChild;
using vxtest::readFile;
using vxtest::writeFile;

std::string bodyBytes(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

TEST(UpscalerDownloadText, FortyFiveMebibytes) {
    constexpr std::uint64_t mib = 1048576;
    constexpr std::uint64_t total = 45 * mib;
    std::uint64_t last = ~std::uint64_t{0};
    std::vector<std::string> shown;
    // Pieces of 16 KiB as the transfer hands them over.
    for (std::uint64_t received = 16384; received <= total; received += 16384) {
        const std::string text = veskar2::upscalerDownloadText(received, total, last);
        if (!text.empty()) {
            shown.push_back(text);
        }
    }
    std::vector<std::string> expected;
    for (int m = 0; m <= 44; m += 4) {
        expected.push_back("Downloading Real-ESRGAN (" + std::to_string(m) + " of 45 MB)");
    }
    expected.push_back("Downloading Real-ESRGAN (45 of 45 MB)");
    EXPECT_EQ(shown, expected);

    struct TextCase {
        std::uint64_t received, total, lastBefore;
        const char* text;
    };
    const TextCase cases[] = {
        {5 * mib, 0, ~0ull, ""},                                              // no length: nothing
        {4 * mib, 45 * mib, 4, ""},                                           // shown already
        {5 * mib, 45 * mib, 4, ""},                                           // not a multiple of 4
        {5 * mib + 7, 5 * mib + 7, 4, "Downloading Real-ESRGAN (5 of 5 MB)"}, // the end
        {8 * mib + 1, 45 * mib, 4, "Downloading Real-ESRGAN (8 of 45 MB)"},
        // Below a mebibyte: the end alone, in kilobytes rounded up.
        {50 * 1024, 100 * 1024, ~0ull, ""},
        {100 * 1024, 100 * 1024, ~0ull, "Downloading Real-ESRGAN (100 of 100 KB)"},
        {100 * 1024, 100 * 1024, 0, ""}, // told already
        {20, 20, ~0ull, "Downloading Real-ESRGAN (1 of 1 KB)"},
    };
    for (const TextCase& c : cases) {
        std::uint64_t lastMiB = c.lastBefore;
        EXPECT_EQ(veskar2::upscalerDownloadText(c.received, c.total, lastMiB), c.text);
    }
}

class Upscaler : public vxtest::ProgramFolderTest {
protected:
    static void SetUpTestSuite() {
        veskar2::test::clearProxies();
        zips_ = new vxtest::TempFolder;
        for (const char* kind : {"good", "empty-model", "missing-model", "big"}) {
            const std::string command = std::string("python3 '") + VX_MAKE_UPSCALER_ZIP + "' '" +
                                        (zips_->path() / (std::string(kind) + ".zip")).string() +
                                        "' '" + VX_FAKE_REALESRGAN + "' " + kind;
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        server_ = new LocalHttps("good", zips_->path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete zips_;
    }

    static veskar2::UpscalerSource source(const std::string& kind) {
        return {server_->url("/files/" + kind + ".zip"),
                veskar2::sha256OfFile(zips_->path() / (kind + ".zip")), LocalHttps::caFile()};
    }
    static fs::path tools() { return veskar2::exeFolder() / "tools"; }
    static fs::path folder() { return veskar2::upscalerFolder(); }
    // What the tools folder holds, the lock file aside.
    static std::vector<std::string> toolsEntries() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tools(), ec)) {
            if (e.path().filename() != "realesrgan.lock") {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline vxtest::TempFolder* zips_ = nullptr;
    static inline LocalHttps* server_ = nullptr;
};

// Each case in a process of its own, from a clean program folder.
struct InstallCase {
    const char* name;
    std::function<void(Upscaler*)> body;
};

TEST_F(Upscaler, InstallCases) {
    const auto expectInstalled = [] {
        EXPECT_TRUE(veskar2::upscalerInstalled());
        struct stat st {};
        ASSERT_EQ(::stat(veskar2::upscalerExePath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_TRUE(veskar2::upscalerDigestsMatch(veskar2::upscalerFolder()));
        std::istringstream list(readFile(veskar2::upscalerFolder() / "files.sha256"));
        int lines = 0;
        for (std::string line; std::getline(list, line);) {
            EXPECT_EQ(line.find("  " + std::string(veskar2::upscalerFiles[lines])), 64u) << line;
            ++lines;
        }
        EXPECT_EQ(lines, 7);
        EXPECT_EQ(veskar2::upscalerStatusText(), "");
    };
    const InstallCase cases[] = {
        {"a stop first: nothing happens",
         [](Upscaler*) {
             veskar2::setUpscalerSource(source("good"));
             veskar2::stopHudUpscaler();
             EXPECT_FALSE(veskar2::getUpscaler());
             EXPECT_FALSE(fs::exists(tools()));
             EXPECT_EQ(veskar2::upscalerStatusText(), "");
             std::string error = "before";
             EXPECT_FALSE(veskar2::ensureUpscaler(&error));
             EXPECT_EQ(error, "");
         }},
        {"the download installs it",
         [&](Upscaler*) {
             veskar2::setUpscalerSource(source("good"));
             EXPECT_TRUE(veskar2::upscalerDownloadable());
             EXPECT_FALSE(veskar2::upscalerInstalled());
             EXPECT_TRUE(veskar2::getUpscaler());
             expectInstalled();
             EXPECT_EQ(toolsEntries(), std::vector<std::string>{"realesrgan"});
         }},
        {"installed: no request",
         [&](Upscaler*) {
             vxtest::installStandIn(folder());
             veskar2::setUpscalerSource(
                 {"https://127.0.0.1:9/none.zip", std::string(64, 'a'), LocalHttps::caFile()});
             EXPECT_TRUE(veskar2::getUpscaler());
             EXPECT_EQ(veskar2::upscalerStatusText(), "");
         }},
        {"no pin: nothing fetched",
         [](Upscaler*) {
             veskar2::setUpscalerSource({source("good").url, "", LocalHttps::caFile()});
             EXPECT_FALSE(veskar2::upscalerDownloadable());
             EXPECT_FALSE(veskar2::getUpscaler());
             EXPECT_EQ(veskar2::upscalerStatusText(),
                       "This build cannot download the AI upscaler. Choose Sharp for the redrawn "
                       "names and numbers without it.");
             EXPECT_EQ(toolsEntries(), std::vector<std::string>{});
         }},
        {"no address: nothing fetched",
         [](Upscaler*) {
             veskar2::setUpscalerSource({"", std::string(64, 'a'), LocalHttps::caFile()});
             EXPECT_FALSE(veskar2::upscalerDownloadable());
             EXPECT_FALSE(veskar2::getUpscaler());
             EXPECT_EQ(toolsEntries(), std::vector<std::string>{});
         }},
        {"a model of 0 bytes in the zip",
         [](Upscaler*) {
             veskar2::setUpscalerSource(source("empty-model"));
             EXPECT_FALSE(veskar2::getUpscaler());
             EXPECT_EQ(veskar2::upscalerStatusText(),
                       "Could not unpack Real-ESRGAN: files missing");
             EXPECT_EQ(toolsEntries(), std::vector<std::string>{});
         }},
        {"a model missing from the zip",
         [](Upscaler*) {
             veskar2::setUpscalerSource(source("missing-model"));
             EXPECT_FALSE(veskar2::getUpscaler());
             EXPECT_EQ(veskar2::upscalerStatusText(),
                       "Could not unpack Real-ESRGAN: files missing");
             EXPECT_EQ(toolsEntries(), std::vector<std::string>{});
         }},
        {"an installed model of 0 bytes: downloaded again",
         [&](Upscaler*) {
             vxtest::installStandIn(folder());
             writeFile(folder() / "models" / "realesrgan-x4plus.bin", "");
             writeFile(folder() / "stale.txt", "old");
             EXPECT_FALSE(veskar2::upscalerInstalled());
             veskar2::setUpscalerSource(source("good"));
             EXPECT_TRUE(veskar2::getUpscaler());
             expectInstalled();
             EXPECT_FALSE(fs::exists(folder() / "stale.txt")) << "the whole folder is replaced";
         }},
        {"a wrong pin",
         [](Upscaler*) {
             veskar2::UpscalerSource s = source("good");
             s.sha256 = std::string(64, '0');
             veskar2::setUpscalerSource(s);
             EXPECT_FALSE(veskar2::getUpscaler());
             EXPECT_EQ(veskar2::upscalerStatusText().rfind(
                           "Could not download Real-ESRGAN: the download does not match its "
                           "SHA-256 checksum (got ",
                           0),
                       0u)
                 << veskar2::upscalerStatusText();
             EXPECT_EQ(toolsEntries(), std::vector<std::string>{});
         }},
        {"a staging folder left behind",
         [&](Upscaler*) {
             const fs::path staging = tools() / ("realesrgan" + veskar2::processTag() + ".part");
             writeFile(staging / "left.txt", "from an earlier process");
             veskar2::setUpscalerSource(source("good"));
             EXPECT_FALSE(veskar2::getUpscaler());
             EXPECT_EQ(veskar2::upscalerStatusText().rfind("Could not unpack Real-ESRGAN: ", 0),
                       0u);
             EXPECT_FALSE(fs::exists(staging));
             EXPECT_TRUE(veskar2::getUpscaler());
             expectInstalled();
         }},
        {"no Content-Length: only the first text",
         [](Upscaler*) {
             const std::string body = bodyBytes(3 * 1048576);
             veskar2::setUpscalerSource({server_->url("/nolength/" + std::to_string(body.size())),
                                         veskar2::sha256OfBytes(body), LocalHttps::caFile()});
             EXPECT_FALSE(veskar2::getUpscaler()); // no zip
         }},
        {"nine mebibytes",
         [&](Upscaler*) {
             veskar2::setUpscalerSource(source("big"));
             EXPECT_TRUE(veskar2::getUpscaler());
             expectInstalled();
         }},
    };
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        const vxtest::ChildRun run = inChild([&] { c.body(this); });
        EXPECT_EQ(run.code, 0) << run.out;
        if (std::string(c.name) == "no Content-Length: only the first text") {
            EXPECT_EQ(run.out.find("[hud] Downloading Real-ESRGAN ("),
                      run.out.rfind("[hud] Downloading Real-ESRGAN ("))
                << run.out;
            EXPECT_NE(run.out.find("[hud] Downloading Real-ESRGAN\n[hud] Could not unpack "
                                   "Real-ESRGAN: "),
                      std::string::npos)
                << run.out;
        }
        if (std::string(c.name) == "nine mebibytes") {
            EXPECT_EQ(run.out, "[hud] Downloading Real-ESRGAN\n"
                               "[hud] Downloading Real-ESRGAN (0 of 9 MB)\n"
                               "[hud] Downloading Real-ESRGAN (4 of 9 MB)\n"
                               "[hud] Downloading Real-ESRGAN (8 of 9 MB)\n"
                               "[hud] Downloading Real-ESRGAN (9 of 9 MB)\n");
        }
    }
}

// The number of a process that has ended and been reaped.
long endedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A kill during the download or the unpack leaves the archive and the
// staging folder, and one before a rename its temporary: the next run
// removes those of ended processes and keeps those of running ones.
TEST_F(Upscaler, NamesOfEndedProcessesAreRemovedAndThoseOfRunningOnesKept) {
    const auto tagOf = [](long id) { return std::string(1, '.').append(std::to_string(id)); };
    const std::string ended = tagOf(endedProcessId());
    const std::string running = tagOf(::getpid());
    const vxtest::ChildRun run = inChild([&] {
        ASSERT_FALSE(veskar2::processRunning(std::stol(ended.substr(1))));
        ASSERT_TRUE(veskar2::processRunning(std::stol(running.substr(1))));
        writeFile(tools() / ("realesrgan" + ended + ".zip"), "half an archive");
        writeFile(tools() / ("realesrgan" + ended + ".part") / "models" / "x.bin", "unpacked");
        writeFile(tools() / ("realesrgan" + running + ".zip"), "a download going on");
        fs::create_directories(tools() / ("realesrgan" + running + ".part"));
        writeFile(tools() / ("realesrgan" + ended + ".txt"), "not a staging name");
        writeFile(tools() / "realesrgan.0123.zip", "not a tag");
        veskar2::setUpscalerSource(source("good"));
        EXPECT_TRUE(veskar2::getUpscaler());
        EXPECT_TRUE(veskar2::upscalerInstalled());
        std::vector<std::string> kept = {
            folder().filename().string(), "realesrgan" + running + ".part",
            "realesrgan" + running + ".zip", "realesrgan" + ended + ".txt", "realesrgan.0123.zip"};
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(toolsEntries(), kept);

        const fs::path hud = veskar2::hudFolder();
        writeFile(hud / ("source.bin" + ended + ".tmp"), "killed before its rename");
        writeFile(hud / ("source.bin" + running + ".tmp"), "being written");
        writeFile(hud / ("frames.bin" + ended + ".tmp"), "another file's");
        EXPECT_TRUE(veskar2::writeFileAtomically(hud / "source.bin", {{"new", 3}}));
        EXPECT_EQ(readFile(hud / "source.bin"), "new");
        EXPECT_FALSE(fs::exists(hud / ("source.bin" + ended + ".tmp")));
        EXPECT_TRUE(fs::exists(hud / ("source.bin" + running + ".tmp")));
        EXPECT_TRUE(fs::exists(hud / ("frames.bin" + ended + ".tmp")));
    });
    EXPECT_EQ(run.code, 0) << run.out;
}

TEST_F(Upscaler, TwoProcessesAtOnceBothSucceed) {
    veskar2::setUpscalerSource(source("good"));
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(veskar2::getUpscaler() ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(toolsEntries(), std::vector<std::string>{"realesrgan"});
    EXPECT_TRUE(veskar2::upscalerDigestsMatch(folder()));
}

TEST_F(Upscaler, AStopWhileDownloadingEndsItAndEveryLaterRun) {
    const vxtest::ChildRun run = inChild([&] {
        const std::string body = bodyBytes(20);
        veskar2::setUpscalerSource(
            {server_->url("/slow"), veskar2::sha256OfBytes(body), LocalHttps::caFile()});
        veskar2::startGetUpscaler();
        veskar2::startGetUpscaler(); // busy: no second thread
        EXPECT_TRUE(veskar2::getUpscalerRunning());
        vxtest::waitFor([] { return veskar2::upscalerStatusText().rfind("Downloading", 0) == 0; });
        // The server never sends the whole body, so the stop comes while it
        // is under way; a stop that only took effect at its end would never
        // end the download.
        veskar2::stopHudUpscaler();
        EXPECT_FALSE(veskar2::getUpscalerRunning());
        EXPECT_EQ(veskar2::upscalerStatusText(), "Could not download Real-ESRGAN: stopped");
        // After the stop nothing starts, not even a program that is there.
        vxtest::installStandIn(folder());
        EXPECT_FALSE(veskar2::runUpscalerProcess(
            veskar2::upscalerExePath(), {"-i", "a", "-o", "b", "-n", "m", "-s", "4"}, folder()));
        EXPECT_FALSE(veskar2::runRealEsrgan({"-i", "a"}));
        EXPECT_FALSE(fs::exists(folder() / "argv.log"));
        std::string error;
        EXPECT_FALSE(veskar2::ensureUpscaler(&error));
        EXPECT_EQ(error, "Could not download Real-ESRGAN: stopped");
        veskar2::stopHudUpscaler(); // again, with nothing running
    });
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out,
              "[hud] Downloading Real-ESRGAN\n" // stopped before the body's end
              "[hud] Could not download Real-ESRGAN: stopped\n");
}

// A process killed with SIGKILL while the upscaler runs takes it along.
TEST_F(Upscaler, AKilledProcessLeavesNoUpscalerRunning) {
    vxtest::installStandIn(folder());
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("FAKE_REALESRGAN", "hang", 1);
        std::thread([] {
            veskar2::runRealEsrgan(
                {"-i", "a.png", "-o", "b.png", "-n", "realesrgan-x4plus-anime", "-s", "4"});
        }).join();
        ::_exit(0);
    }
    const fs::path pidFile = folder() / "hang.pid";
    vxtest::waitFor([&] { return readFile(pidFile).find('\n') != std::string::npos; });
    const pid_t upscaler = std::stoi(readFile(pidFile));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    vxtest::waitFor([&] { return vxtest::liveGroupMembers(upscaler) == 0; });
    ::kill(upscaler, SIGKILL);
}

// A damaged model makes the real upscaler give garbage: the files are
// checked against their digests once a process, and a mismatch downloads
// them again.
TEST_F(Upscaler, AChangedModelByteMakesTheNextCallDownloadAgain) {
    veskar2::setUpscalerSource(source("good"));
    EXPECT_EQ(inChild([] { EXPECT_TRUE(veskar2::getUpscaler()); }).code, 0);
    const fs::path model = folder() / "models" / "realesrgan-x4plus-anime.bin";
    std::string bytes = readFile(model);
    bytes[bytes.size() / 2] ^= 1;
    writeFile(model, bytes);

    const vxtest::ChildRun damaged = inChild([&] {
        EXPECT_TRUE(veskar2::upscalerInstalled()) << "present until the first run checks";
        EXPECT_FALSE(veskar2::runRealEsrgan({"-i", "a.png", "-o", "b.png"}));
        EXPECT_FALSE(fs::exists(folder() / "argv.log"));
        EXPECT_FALSE(veskar2::upscalerInstalled());
    });
    EXPECT_EQ(damaged.code, 0) << damaged.out;
    EXPECT_EQ(damaged.out,
              "[hud] Real-ESRGAN's files do not match files.sha256: it is downloaded again\n");

    const vxtest::ChildRun again = inChild([&] {
        EXPECT_TRUE(veskar2::getUpscaler());
        EXPECT_TRUE(veskar2::upscalerInstalled());
        EXPECT_TRUE(veskar2::upscalerDigestsMatch(folder()));
    });
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("[hud] Downloading Real-ESRGAN\n"), std::string::npos) << again.out;
    EXPECT_NE(readFile(model), bytes);

    // A folder without the digest list is not installed.
    fs::remove(folder() / "files.sha256");
    EXPECT_FALSE(veskar2::upscalerInstalled());
    EXPECT_TRUE(veskar2::upscalerFilesPresent(folder()));
}

// The whole road on loopback: the zip installs the stand-in, a sheet the HUD
// rebuild offers becomes hud/frames.bin, and the next start loads it.
TEST_F(Upscaler, InstalledFromLoopbackItMakesTheFramesTheNextStartLoads) {
    std::vector<std::uint32_t> words(veskar2::hudSourceWords);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = i % 7 == 0 ? 0xff000000u | static_cast<std::uint32_t>(i * 2654435761u >> 8) : 0u;
    }
    const vxtest::ChildRun made = inChild([&] {
        veskar2::setUpscalerSource(source("good"));
        ASSERT_TRUE(veskar2::getUpscaler());
        {
            const std::lock_guard<std::mutex> hold(vxtest::hudFake().mutex);
            vxtest::hudFake().pending = words;
        }
        veskar2::pollHudUpscale();
        vxtest::waitFor([] { return !veskar2::hudUpscalerState().busy.load(); });
        EXPECT_EQ(vxtest::hudFake().pushedLumas.size(), 1u);
    });
    EXPECT_EQ(made.code, 0) << made.out;
    EXPECT_NE(made.out.find("[hud] upscaled frames made\n"), std::string::npos) << made.out;
    const std::string frames = readFile(veskar2::exeFolder() / "hud" / "frames.bin");
    ASSERT_EQ(frames.size(), veskar2::hudFramesFileSize);
    EXPECT_EQ(frames.substr(0, 8), "VXHUD001");
    EXPECT_EQ(frames.compare(8, veskar2::hudSourceBytes,
                             std::string(reinterpret_cast<const char*>(words.data()),
                                         veskar2::hudSourceBytes)),
              0);
    const vxtest::ChildRun loaded = inChild([] { veskar2::loadUpscaledHudFrames(); });
    EXPECT_EQ(loaded.out, "[hud] upscaled frames loaded\n");
}

// With VX_REAL_UPSCALER_DIR naming a folder of the real upscaler: its
// command lines, sizes and exit codes (never its pixels, which differ from
// driver to driver).
class SlowRealUpscaler : public vxtest::ProgramFolderTest {
protected:
    void SetUp() override {
        const char* dir = std::getenv("VX_REAL_UPSCALER_DIR");
        if (dir == nullptr || *dir == '\0') {
            GTEST_SKIP() << "VX_REAL_UPSCALER_DIR names no real upscaler";
        }
        vxtest::ProgramFolderTest::SetUp();
        const fs::path folder = veskar2::upscalerFolder();
        fs::create_directories(folder.parent_path());
        fs::copy(dir, folder, fs::copy_options::recursive);
        std::string list;
        for (const char* file : veskar2::upscalerFiles) {
            list += veskar2::sha256OfFile(folder / file) + "  " + file + "\n";
        }
        writeFile(folder / veskar2::upscalerDigestFile, list);
    }
};

TEST_F(SlowRealUpscaler, TheHudSheetComesBackAt2048By512) {
    std::vector<std::uint32_t> words(veskar2::hudSourceWords, 0xff336699u);
    const vxtest::ChildRun run = inChild([&] {
        bool saved = false;
        EXPECT_TRUE(veskar2::upscaleHudFrames(words.data(), &saved));
        EXPECT_TRUE(saved);
    });
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(fs::file_size(veskar2::exeFolder() / "hud" / "frames.bin"),
              veskar2::hudFramesFileSize);
}

TEST_F(SlowRealUpscaler, AModelItDoesNotHaveIsAFailedRun) {
    const vxtest::ChildRun run = inChild([] {
        EXPECT_FALSE(veskar2::runRealEsrgan(
            {"-i", "missing.png", "-o", "out.png", "-n", "no-such-model", "-s", "4"}));
    });
    EXPECT_EQ(run.code, 0) << run.out;
}

} // namespace
