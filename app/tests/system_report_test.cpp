/*
 * Checks the system block written to stdout at startup, from its single facts up to the whole
 * text. Most facts have a parser that takes plain text or a folder, tested here with made-up
 * input, and a wrapper that asks the real machine, for which only loose checks are possible. The
 * facts meet in a SystemFacts value that systemReportText turns into lines. The shader compiler
 * probe fills its part of that value by loading libraries, so those tests copy or write files into
 * a temporary program folder.
 */
#include "veskar2/system_report.h"

#include "platform/system_info.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;

TEST(SystemReport, OsText) {
    // The last path component is 64 characters long, which is too long to be taken as a tool name,
    // so the matching case expects none.
    const std::string longName = "/" + std::string(64, 'p');
    struct Case {
        std::string osRelease;
        std::string kernel;
        const char* steamDeck;
        const char* compatTools;
        std::string text;
    };
    // PRETTY_NAME wins; without it NAME and VERSION are joined, with either kind of quote and a
    // carriage return removed. The kernel is added only when known, and a Steam Deck value of "0"
    // or "" does not count. For the compatibility tools, the first entry before the semicolon is
    // used, trailing slashes of both kinds are dropped and the last component is the name, so "/"
    // yields nothing.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18",
         nullptr, nullptr, "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18)"},
        {"NAME=SteamOS\nVERSION='3.5'\r\n", "", nullptr, nullptr, "SteamOS 3.5"},
        {"NAME=Arch\n", "", nullptr, nullptr, "Arch"},
        {"", "", nullptr, nullptr, "unknown"},
        {"PRETTY_NAME=X\n", "", "1", nullptr, "X, Steam Deck"},
        {"PRETTY_NAME=X\n", "", "0", nullptr, "X"},
        {"PRETTY_NAME=X\n", "", "", nullptr, "X"},
        {"PRETTY_NAME=X\n", "", nullptr, "/steam/compatibilitytools.d/GE-Proton9/;/other",
         "X, GE-Proton9"},
        {"PRETTY_NAME=X\n", "", nullptr, "C:\\tools\\Proton 8.0\\\\", "X, Proton 8.0"},
        {"PRETTY_NAME=X\n", "", nullptr, "/a/", "X, a"},
        {"PRETTY_NAME=X\n", "", nullptr, "/", "X"},
        {"PRETTY_NAME=X\n", "", nullptr, longName.c_str(), "X"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(veskar2::osTextFrom(c.osRelease, c.kernel, c.steamDeck, c.compatTools), c.text)
            << c.osRelease;
    }
}

TEST(SystemReport, OsTextOfThisMachineIsNotEmpty) {
    EXPECT_FALSE(veskar2::osText().empty());
}

TEST(SystemReport, CpuInfo) {
    const std::string cpuInfo = "processor\t: 0\nmodel name\t:  Some CPU @ 3.0GHz \n\n"
                                "processor\t: 1\nmodel name\t: Other\n";
    // The first model name is used even though the second processor has another, and the blanks
    // around it are trimmed.
    EXPECT_EQ(veskar2::cpuBrandFromCpuInfo(cpuInfo), "Some CPU @ 3.0GHz");
    EXPECT_EQ(veskar2::cpuThreadsFromCpuInfo(cpuInfo), 2u);
    EXPECT_EQ(veskar2::cpuBrandFromCpuInfo(""), "");
    // Only lines that begin with the word count as threads, not a value that happens to contain
    // it.
    EXPECT_EQ(veskar2::cpuThreadsFromCpuInfo("flags : processor\n"), 0u);
    EXPECT_GE(veskar2::cpuThreadCount(), 1u);
    EXPECT_FALSE(veskar2::cpuBrandText().empty());
}

TEST(SystemReport, MemoryText) {
    // The sizes are kB divided by 1048576: 16252928 gives 15.5 and 8126464 gives 7.75, shown as
    // 7.8. The free part comes from MemAvailable, not MemFree, and reads as 0.0 when that line is
    // absent, as in the next check.
    EXPECT_EQ(veskar2::memoryTextFrom("MemTotal:       16252928 kB\nMemFree:  100 kB\n"
                                      "MemAvailable:    8126464 kB\n"),
              "15.5 GB (7.8 GB free)");
    EXPECT_EQ(veskar2::memoryTextFrom("MemTotal: 1048576 kB\n"), "1.0 GB (0.0 GB free)");
    EXPECT_EQ(veskar2::memoryTextFrom("garbage"), "unknown");
    EXPECT_NE(veskar2::memoryText(), "unknown");
}

TEST(SystemReport, DriveTypeFromSysBlock) {
    vxtest::TempFolder sys;
    // A small copy of the layout under /sys: device numbers link from dev/block to the device
    // folders, and a partition sits inside its disk's folder.
    const fs::path disk = sys.path() / "devices" / "pci0" / "block" / "sda";
    fs::create_directories(disk / "sda1");
    fs::create_directories(disk / "queue");
    fs::create_directories(sys.path() / "dev" / "block");
    // This file marks sda1 as a partition. It has no queue folder or removable file of its own, so
    // the answer for 8:1 has to come from the parent disk.
    vxtest::writeAll(disk / "sda1" / "partition", "1\n");
    vxtest::writeAll(disk / "removable", "0\n");
    // The link target is relative to dev/block, so two steps up reach the root of the temporary
    // tree and not the real /sys.
    fs::create_directory_symlink("../../devices/pci0/block/sda/sda1",
                                 sys.path() / "dev" / "block" / "8:1");
    fs::create_directory_symlink("../../devices/pci0/block/sda",
                                 sys.path() / "dev" / "block" / "8:0");

    vxtest::writeAll(disk / "queue" / "rotational", "0\n");
    EXPECT_EQ(veskar2::driveTypeFromSys(sys.path(), 8, 1), "SSD");
    EXPECT_EQ(veskar2::driveTypeFromSys(sys.path(), 8, 0), "SSD");
    vxtest::writeAll(disk / "queue" / "rotational", "1\n");
    EXPECT_EQ(veskar2::driveTypeFromSys(sys.path(), 8, 1), "hard disk");
    vxtest::writeAll(disk / "removable", "1\n");
    // Removable takes precedence: rotational is still 1 here, which alone would give "hard disk".
    EXPECT_EQ(veskar2::driveTypeFromSys(sys.path(), 8, 1), "removable drive");
    EXPECT_EQ(veskar2::driveTypeFromSys(sys.path(), 0, 42), "drive unknown");
    fs::remove(disk / "removable");
    fs::remove(disk / "queue" / "rotational");
    // With neither file to read the type is unknown; a missing rotational file must not pass for a
    // 0, which would say SSD.
    EXPECT_EQ(veskar2::driveTypeFromSys(sys.path(), 8, 1), "drive unknown");
}

TEST(SystemReport, DriveTypeOfARealFolderIsOneOfTheTexts) {
    vxtest::TempFolder dir;
    const std::string text = veskar2::driveTypeText(dir.path());
    // The drive under the temporary folder differs between machines, so any of the five texts is
    // accepted.
    EXPECT_TRUE(text == "SSD" || text == "hard disk" || text == "removable drive" ||
                text == "network drive" || text == "drive unknown")
        << text;
    EXPECT_EQ(veskar2::driveTypeText(dir.path() / "missing"), "drive unknown");
}

TEST(SystemReport, AudioOutputThroughTheMediaLayer) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // SDL's dummy driver needs no sound card, so the result is the same on machines without one.
    EXPECT_EQ(veskar2::audioOutputText(), "2 ch, 48000 Hz");
}

TEST(SystemReport, RefreshRate) {
    // Rates of 0 and 1 give no text. The leading space belongs to the result, so it can follow the
    // desktop size directly, as in "2560x1440 @ 144 Hz".
    EXPECT_EQ(veskar2::refreshRateText(0), "");
    EXPECT_EQ(veskar2::refreshRateText(1), "");
    EXPECT_EQ(veskar2::refreshRateText(60), " @ 60 Hz");
}

TEST(SystemReport, SettingsSummary) {
    EXPECT_EQ(veskar2::settingsSummary(""), "");
    // Text from # on is cut, then trailing blanks and carriage returns, and lines left empty are
    // dropped. The last line counts without a newline. Leading blanks stay, as the check after
    // this one shows.
    EXPECT_EQ(veskar2::settingsSummary("# comment only\r\n   \t\r\n"
                                       "aspect=16:9   # the ratio\r\n"
                                       "renderer=d3d11\t\r\n"
                                       "volume=100"),
              " | aspect=16:9 | renderer=d3d11 | volume=100");
    EXPECT_EQ(veskar2::settingsSummary("  lead=kept\n"), " |   lead=kept");
}

// The shader compiler fields are left at their defaults, which the report words as "not found";
// tests that need another outcome set them on their copy.
veskar2::SystemFacts sampleFacts() {
    veskar2::SystemFacts facts;
    facts.version = "1.0.3";
    facts.localTime = "2026-12-21 18:00:00";
    facts.programPath = "/home/ann/veskar2";
    facts.driveType = "SSD";
    facts.os = "Debian 12";
    facts.cpuBrand = "Some CPU";
    facts.cpuThreads = 16;
    facts.memory = "31.2 GB (20.0 GB free)";
    facts.hasDesktop = true;
    facts.desktopWidth = 2560;
    facts.desktopHeight = 1440;
    facts.desktopRefreshHz = 144;
    facts.audioOutput = "2 ch, 48000 Hz";
    facts.settingsText = "aspect=16:9\r\n";
    return facts;
}

TEST(SystemReport, BlockLines) {
    EXPECT_EQ(veskar2::systemReportText(sampleFacts()),
              "[veskar2] ---- system ----\n"
              "[veskar2] Veskar II PC v1.0.3, 2026-12-21 18:00:00\n"
              "[veskar2] Path: /home/ann/veskar2 (SSD)\n"
              "[veskar2] OS: Debian 12\n"
              "[veskar2] CPU: Some CPU (16 threads)\n"
              "[veskar2] RAM: 31.2 GB (20.0 GB free)\n"
              "[veskar2] Desktop: 2560x1440 @ 144 Hz\n"
              "[veskar2] Audio output: 2 ch, 48000 Hz\n"
              "[veskar2] Shader compiler: libshaderc.so.1 not found\n"
              "[veskar2] Settings: | aspect=16:9\n"
              "[veskar2] ---- end system ----\n");
}

TEST(SystemReport, ShaderCompilerLine) {
    const struct {
        const char* path;
        bool bundled;
        const char* line;
    } cases[] = {
        {"", false, "[veskar2] Shader compiler: libshaderc.so.1 not found\n"},
        {"/usr/lib/x86_64-linux-gnu/libshaderc.so.1", false,
         "[veskar2] Shader compiler: /usr/lib/x86_64-linux-gnu/libshaderc.so.1 (system copy)\n"},
        {"/home/ann/veskar2/libshaderc.so.1", true,
         "[veskar2] Shader compiler: /home/<user>/veskar2/libshaderc.so.1 (bundled, next to the "
         "program)\n"},
    };
    for (const auto& c : cases) {
        veskar2::SystemFacts facts = sampleFacts();
        facts.shaderCompilerPath = c.path;
        facts.shaderCompilerBundled = c.bundled;
        // Each expected text runs to its newline, so extra words at the end of the line would fail
        // the check too.
        EXPECT_NE(veskar2::systemReportText(facts).find(c.line), std::string::npos) << c.line;
    }
}

TEST(SystemReport, ShaderCompilerThatDoesNotLoad) {
    veskar2::SystemFacts facts = sampleFacts();
    // The path stays empty and only the error is set, which gives "cannot be loaded" in place of
    // "not found". The loader's text is cleaned on the way: the home folder name is masked and the
    // escape byte is spelled out as \x1B, so it cannot act on a terminal.
    facts.shaderCompilerError = "/home/ann/lib/libshaderc.so.1: undefined symbol: \x1b[2J";
    EXPECT_NE(veskar2::systemReportText(facts).find(
                  "[veskar2] Shader compiler: libshaderc.so.1 cannot be loaded "
                  "(/home/<user>/lib/libshaderc.so.1: undefined symbol: \\x1B[2J)\n"),
              std::string::npos);
}

// Libraries loaded by name as the loader finds them: one beside the program
// is bundled, a system one is a system copy; what is not there, or does not
// load, says so.
TEST(SystemReport, ShaderCompilerProbe) {
    vxtest::TempFolder program;
    // zlib stands in for the compiler, as the probe takes any library name. Its real location is
    // looked up first because it varies between systems.
    const fs::path zlib = veskar2::probeSharedLibrary("libz.so.1").path;
    ASSERT_TRUE(fs::is_regular_file(zlib)) << zlib;
    fs::copy_file(zlib, program.path() / "libz.so.1");
    const std::string beside = (program.path() / "libz.so.1").string();
    veskar2::SystemFacts facts;
    veskar2::probeShaderCompiler(facts, beside.c_str(), program.path());
    EXPECT_EQ(facts.shaderCompilerPath, beside);
    EXPECT_TRUE(facts.shaderCompilerBundled);
    // The same facts are used again, so each probe has to overwrite what the one before it left.
    // The bare name leads to the system's zlib even though the program folder holds a copy.
    veskar2::probeShaderCompiler(facts, "libz.so.1", program.path());
    EXPECT_EQ(fs::path(facts.shaderCompilerPath), zlib);
    EXPECT_FALSE(facts.shaderCompilerBundled);
    EXPECT_EQ(facts.shaderCompilerError, "");
    veskar2::probeShaderCompiler(facts, "libno-such-library.so.1", program.path());
    EXPECT_EQ(facts.shaderCompilerPath, "");
    // A library that is not there leaves both path and error empty; an error is kept for one that
    // was found and would not load.
    EXPECT_EQ(facts.shaderCompilerError, "");
    // Found but not loadable: a file that is no library.
    vxtest::writeAll(program.path() / "libbroken.so.1", "not a library");
    const std::string broken = (program.path() / "libbroken.so.1").string();
    veskar2::probeShaderCompiler(facts, broken.c_str(), program.path());
    EXPECT_EQ(facts.shaderCompilerPath, "");
    EXPECT_NE(facts.shaderCompilerError.find("libbroken.so.1"), std::string::npos)
        << facts.shaderCompilerError;
    // This machine's compiler, whichever of the three it is.
    facts = veskar2::gatherSystemFacts("no-such-settings.ini");
    const std::string text = veskar2::systemReportText(facts);
    EXPECT_NE(text.find("[veskar2] Shader compiler: "), std::string::npos);
    EXPECT_EQ(text.find("d3dcompiler"), std::string::npos);
}

// The compiler as the Vulkan device loads it: its dependencies from beside
// the program first, so that a system compiler which needs them loads; the
// second name when the first is not there.
TEST(SystemReport, ShaderCompilerProbeLoadsAsTheDevice) {
#ifndef VX_SHADERC_DEPS
    GTEST_SKIP() << "this build stages no shader compiler dependencies";
#else
    vxtest::TempFolder program;
    veskar2::SystemFacts facts;
    // Alone, the system's compiler loads or fails as the loader says.
    const veskar2::SharedLibraryProbe alone =
        veskar2::probeSharedLibrary(veskar2::shaderCompilerLibrary);
    // With no dependencies staged and no second name given, the result has to match the plain
    // probe above.
    veskar2::probeShaderCompiler(facts, veskar2::shaderCompilerLibrary, program.path());
    EXPECT_EQ(facts.shaderCompilerPath, alone.path.string());
    // Found is not the same as loaded: a compiler that is present but lacks its dependencies goes
    // on to the steps below, which supply them.
    if (!alone.found) {
        GTEST_SKIP() << "no " << veskar2::shaderCompilerLibrary << " on this machine";
    }
    fs::copy_file(VX_SHADERC_DEPS, program.path() / veskar2::shaderCompilerDependencies);
    veskar2::probeShaderCompiler(facts, veskar2::shaderCompilerLibrary, program.path(),
                                 veskar2::shaderCompilerSecondLibrary);
    EXPECT_EQ(facts.shaderCompilerError, "");
    EXPECT_FALSE(facts.shaderCompilerPath.empty());
    // Only the dependencies lie beside the program. The flag is about the compiler itself, which
    // still comes from the system.
    EXPECT_FALSE(facts.shaderCompilerBundled);
    const std::string text = veskar2::systemReportText(facts);
    EXPECT_EQ(text.find("cannot be loaded"), std::string::npos) << text;
    // A first name that is not there gives way to the second; one found
    // but broken keeps its reason while the second is not there either.
    veskar2::probeShaderCompiler(facts, "libno-such-library.so.1", program.path(), "libz.so.1");
    EXPECT_EQ(fs::path(facts.shaderCompilerPath), veskar2::probeSharedLibrary("libz.so.1").path);
    vxtest::writeAll(program.path() / "libbroken.so.1", "not a library");
    const std::string broken = (program.path() / "libbroken.so.1").string();
    veskar2::probeShaderCompiler(facts, broken.c_str(), program.path(), "libno-such-library.so.1");
    EXPECT_EQ(facts.shaderCompilerPath, "");
    EXPECT_NE(facts.shaderCompilerError.find("libbroken.so.1"), std::string::npos)
        << facts.shaderCompilerError;
#endif
}

// Whatever the settings file holds, the report's line stays one printable
// line of bounded length.
TEST(SystemReport, SettingsOfAnyBytes) {
    const std::string huge(2'000'000, 'x');
    // Control bytes and bytes that are not valid UTF-8 become \x with two capital hex digits,
    // while the valid two-byte letters in the last check pass unchanged.
    EXPECT_EQ(veskar2::settingsSummary("iso=\x1b[31mred\x1b[0m\x01\xff\n"),
              " | iso=\\x1B[31mred\\x1B[0m\\x01\\xFF");
    // The limit counts from the start of the line, so "iso=" uses 4 of it, and the three dots come
    // on top. It applies to each line separately, which is why volume=80 still appears.
    EXPECT_EQ(veskar2::settingsSummary("iso=" + huge + "\nvolume=80\n"),
              " | iso=" + huge.substr(0, veskar2::settingsLineLimit - 4) + "... | volume=80");
    EXPECT_EQ(veskar2::settingsSummary("iso=/home/\xc3\xa9l\xc3\xa8ve/x.iso\n"),
              " | iso=/home/\xc3\xa9l\xc3\xa8ve/x.iso");
}

TEST(SystemReport, NoDisplayAndNoSettingsFile) {
    veskar2::SystemFacts facts = sampleFacts();
    // The width and height are still set in the facts, so this flag alone has to remove the
    // Desktop line.
    facts.hasDesktop = false;
    facts.settingsText.clear();
    const std::string text = veskar2::systemReportText(facts);
    EXPECT_EQ(text.find("Desktop:"), std::string::npos);
    // Each setting brings its own " | ", so with none the label ends at the colon, without a
    // trailing blank.
    EXPECT_NE(text.find("[veskar2] Settings:\n"), std::string::npos);
}

TEST(SystemReport, WrittenToStandardOutput) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    vxtest::StreamGrab out(std::cout);
    veskar2::writeSystemReport();
    const std::string text = out.text();
    // An rfind limited to position 0 tests for a prefix, so nothing may be printed before the
    // block. The time that follows changes from run to run and is left out.
    EXPECT_EQ(text.rfind("[veskar2] ---- system ----\n[veskar2] Veskar II PC v1.0.3, ", 0), 0u)
        << text;
    EXPECT_NE(text.find("\n[veskar2] ---- end system ----\n"), std::string::npos);
}

} // namespace
