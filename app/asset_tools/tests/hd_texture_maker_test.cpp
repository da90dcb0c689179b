// The --make-hd-textures tool end to end: the program itself in a program
// folder of its own with the stand-in upscaler installed, on generated disc
// images; and the launcher's step running it.

#include "asset_test_support.h"
#include "hd_texture_support.h"

#include "gs_manual.h"
#include "hw_picture_pair.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "platform/file_lock.h"
#include "qngs/hud.h"
#include "replacement_loader_wait.h"
#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"
#include "veskar2/tool_steps.h"
#include "vk_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

namespace {

namespace fs = std::filesystem;
using vxtest::ExpectedTexture;

struct MakerRun {
    int code = -1;
    std::vector<std::string> lines;
    bool printed(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool printedStart(const std::string& start) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    }
};

class HdTextureMaker : public vxtest::ProgramFolderTest {
protected:
    void SetUp() override {
        ProgramFolderTest::SetUp();
        program_ = veskar2::exeFolder() / "veskar2";
        fs::copy_file(VX_VESKAR2, program_, fs::copy_options::overwrite_existing);
        vxtest::installStandIn(veskar2::upscalerFolder());
        images_ = veskar2::exeFolder() / "images";
        fs::create_directories(images_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(images_, ec);
        fs::remove(program_, ec);
        ProgramFolderTest::TearDown();
    }

    // The generator's image and the names it expects.
    fs::path image(const std::string& scenario, std::vector<ExpectedTexture>* expected = nullptr) {
        const std::string tag = std::to_string(count_++);
        const fs::path file = images_ / (tag + ".img");
        EXPECT_TRUE(vxtest::makeImage(scenario, file, images_ / tag));
        if (expected != nullptr) {
            *expected = vxtest::expectedTextures(images_ / tag);
        }
        return file;
    }

    MakerRun make(const fs::path& disc, const std::string& mode = "") {
        const fs::path out = images_ / "out.txt";
        std::string command = "cd " + vxtest::shellQuoted(veskar2::exeFolder().string()) + " && ";
        if (!mode.empty()) {
            command += "FAKE_REALESRGAN=" + mode + " ";
        }
        command += "./veskar2 --make-hd-textures --iso " + vxtest::shellQuoted(disc.string()) +
                   " > " + vxtest::shellQuoted(out.string()) + " 2>/dev/null";
        const int status = std::system(command.c_str());
        MakerRun run;
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream in(vxtest::readFile(out));
        for (std::string line; std::getline(in, line);) {
            run.lines.push_back(line);
        }
        return run;
    }

    std::vector<std::vector<std::string>> upscalerRuns() {
        return vxtest::standInRuns(veskar2::upscalerFolder());
    }

    static std::string modelOf(const std::vector<std::string>& run) {
        const auto at = std::find(run.begin(), run.end(), "-n");
        return at != run.end() && at + 1 != run.end() ? *(at + 1) : "";
    }

    static fs::path outputOf(const ExpectedTexture& e) {
        if (e.kind == "map") {
            return veskar2::hdMapsFolder() / (e.name + ".qnm");
        }
        if (e.kind == "sheet") {
            return veskar2::hdMapsFolder() / (e.name + ".qns");
        }
        return veskar2::hdReplacementsFolder() / (e.name + ".png");
    }

    fs::path program_;
    fs::path images_;
    int count_ = 0;
};

const std::string recipe = veskar2::hdTextureRecipeLine;

TEST_F(HdTextureMaker, MakesEveryTextureUnderItsNameAndNothingOnTheNextRun) {
    std::vector<ExpectedTexture> expected;
    const fs::path disc = image("maker:3:2:1", &expected);
    ASSERT_EQ(expected.size(), 6u);
    const MakerRun first = make(disc);
    EXPECT_EQ(first.code, 0);
    ASSERT_FALSE(first.lines.empty());
    EXPECT_EQ(first.lines.front(), "progress 0.0100 Finding the textures on the disc");
    EXPECT_TRUE(first.printed("progress 0.0150 Getting the AI upscaler"));
    EXPECT_EQ(first.lines.back(), "progress 1.0000 Done: 6 textures");
    const fs::path folder = veskar2::hdTexturesFolder();
    EXPECT_EQ(recipe.size(), 261u);
    EXPECT_EQ(vxtest::readFile(folder / "done.txt"), recipe + "\n");
    EXPECT_EQ(vxtest::readFile(folder / "recipe.txt"), recipe + "\n");
    EXPECT_FALSE(fs::exists(veskar2::hdWorkFolder()));
    EXPECT_TRUE(veskar2::hdTexturesDone());
    for (const ExpectedTexture& e : expected) {
        const fs::path file = outputOf(e);
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        if (e.kind == "map") {
            const std::optional<qnhud::SharpMap> map = qnhud::readSharpMap(file);
            ASSERT_TRUE(map.has_value());
            EXPECT_EQ(map->width, 640u);
        } else {
            EXPECT_EQ(pngtest::commandOutput("pngcheck -q " + vxtest::shellQuoted(file.string())),
                      "")
                << file;
        }
    }
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 6u + 3u); // and make.lock, recipe.txt, done.txt
    const std::vector<std::vector<std::string>> runs = upscalerRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(modelOf(runs[0]), "realesr-animevideov3");
    EXPECT_EQ(modelOf(runs[1]), "realesrgan-x4plus");
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"-i", (veskar2::hdWorkFolder() / "in").string(), "-o",
                                        (veskar2::hdWorkFolder() / "out").string(), "-n",
                                        "realesr-animevideov3", "-s", "4", "-f", "png"}));

    // Nothing to do: not even the upscaler is looked at.
    fs::remove_all(veskar2::exeFolder() / "tools");
    const MakerRun second = make(disc);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.lines,
              (std::vector<std::string>{"progress 0.0100 Finding the textures on the disc",
                                        "progress 1.0000 Done: 6 textures"}));
    EXPECT_EQ(vxtest::readFile(folder / "done.txt"), recipe + "\n");
}

TEST_F(HdTextureMaker, TenFoundFourMissingStartsAtSixOfTen) {
    std::vector<ExpectedTexture> expected;
    const fs::path disc = image("maker:10:0", &expected);
    ASSERT_EQ(make(disc).code, 0);
    for (std::size_t i : {1u, 4u, 5u, 9u}) {
        fs::remove(outputOf(expected[i]));
    }
    const MakerRun again = make(disc);
    EXPECT_EQ(again.code, 0);
    EXPECT_TRUE(again.printed("progress 0.6080 Upscaling textures: 6 of 10"));
    EXPECT_EQ(upscalerRuns().size(), 2u);
    for (const ExpectedTexture& e : expected) {
        EXPECT_TRUE(fs::is_regular_file(outputOf(e)));
    }
}

TEST_F(HdTextureMaker, FortyPicturesAndFivePalettedMakeThreeBatches) {
    const MakerRun run = make(image("maker:40:5"));
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.printed("progress 0.0200 Upscaling textures: 0 of 45"));
    EXPECT_TRUE(run.printedStart("progress 0.7169 Upscaling textures: 32 of 45"));
    EXPECT_TRUE(run.printedStart("progress 0.8911 Upscaling textures: 40 of 45"));
    const std::vector<std::vector<std::string>> runs = upscalerRuns();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(modelOf(runs[0]), "realesr-animevideov3");
    EXPECT_EQ(modelOf(runs[1]), "realesr-animevideov3");
    EXPECT_EQ(modelOf(runs[2]), "realesrgan-x4plus");
}

TEST_F(HdTextureMaker, SecondMakerGetsTheLockMessage) {
    const fs::path disc = image("maker:1:0");
    fs::create_directories(veskar2::hdTexturesFolder());
    veskar2::FileLock held;
    ASSERT_EQ(held.take(veskar2::hdTexturesFolder() / "make.lock"), veskar2::FileLockResult::taken);
    const MakerRun run = make(disc);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"The HD textures are already being made (or "
                                                   "the textures folder cannot be written)."}));
    held.release();
    EXPECT_EQ(make(disc).code, 0);
    // The lock file stays; the next maker takes it.
    EXPECT_TRUE(fs::is_regular_file(veskar2::hdTexturesFolder() / "make.lock"));
}

TEST_F(HdTextureMaker, ChangedOrEmptyRecipeClearsTheResults) {
    const fs::path disc = image("maker:2:1");
    for (const char* old : {"4: an older recipe\n", ""}) {
        SCOPED_TRACE(old);
        ASSERT_EQ(make(disc).code, 0);
        const std::size_t runsBefore = upscalerRuns().size();
        vxtest::writeFile(veskar2::hdReplacementsFolder() / "stray.png", "x");
        vxtest::writeFile(veskar2::hdMapsFolder() / "stray.qnm", "x");
        vxtest::writeFile(veskar2::hdTexturesFolder() / "recipe.txt", old);
        const MakerRun run = make(disc);
        EXPECT_EQ(run.code, 0);
        EXPECT_FALSE(fs::exists(veskar2::hdReplacementsFolder() / "stray.png"));
        EXPECT_FALSE(fs::exists(veskar2::hdMapsFolder() / "stray.qnm"));
        EXPECT_EQ(upscalerRuns().size(), runsBefore + 2);
        EXPECT_EQ(vxtest::readFile(veskar2::hdTexturesFolder() / "recipe.txt"), recipe + "\n");
    }
}

TEST_F(HdTextureMaker, MapOneByteShortIsMadeAgain) {
    std::vector<ExpectedTexture> expected;
    const fs::path disc = image("maker:1:0:1", &expected);
    ASSERT_EQ(make(disc).code, 0);
    const fs::path map = outputOf(expected.at(0));
    ASSERT_EQ(expected[0].kind, "map");
    const std::uintmax_t size = fs::file_size(map);
    EXPECT_EQ(size, veskar2::sharpMapFileSize(640, 512));
    fs::resize_file(map, size - 1);
    // A replacement PNG of any size above 0 counts as made.
    fs::resize_file(outputOf(expected.at(1)), 1);
    const MakerRun run = make(disc);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.printed("progress 0.5100 Upscaling textures: 1 of 2"));
    EXPECT_EQ(fs::file_size(map), size);
    EXPECT_EQ(fs::file_size(outputOf(expected.at(1))), 1u);
    EXPECT_EQ(modelOf(upscalerRuns().back()), "realesrgan-x4plus");
}

TEST_F(HdTextureMaker, OneSkippedTextureFailsAndTheNextRunMakesOnlyIt) {
    const fs::path disc = image("maker:10:0");
    const MakerRun failed = make(disc, "skip");
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.lines.back(),
              "1 of 10 textures could not be made; run Make again to retry them.");
    EXPECT_FALSE(fs::exists(veskar2::hdTexturesFolder() / "done.txt"));
    EXPECT_FALSE(veskar2::hdTexturesDone());
    const MakerRun retry = make(disc);
    EXPECT_EQ(retry.code, 0);
    EXPECT_TRUE(retry.printed("progress 0.9020 Upscaling textures: 9 of 10"));
    EXPECT_EQ(upscalerRuns().size(), 2u);
    EXPECT_TRUE(veskar2::hdTexturesDone());
}

TEST_F(HdTextureMaker, FailuresAndTheirMessages) {
    struct Case {
        const char* name;
        std::string scenario;
        std::string mode;
        bool removeUpscaler;
        std::string message;
    };
    const Case cases[] = {
        {"no texture on the image", "", "", false, "No textures found on the disc image."},
        {"too many texture pixels", "over-budget", "", false,
         "The disc image holds more texture pixels than the maker can take."},
        {"the upscaler makes nothing", "maker:2:0", "fail", false,
         "Real-ESRGAN failed (it needs a Vulkan graphics driver)."},
        {"no upscaler and none to download", "maker:2:0", "", true,
         "Could not get the AI upscaler. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (vxtest::hugeImagesTooSlow && c.scenario == "over-budget") {
            continue;
        }
        fs::path disc = images_ / "empty.img";
        vxtest::writeFile(disc, "");
        if (!c.scenario.empty()) {
            disc = image(c.scenario);
        }
        if (c.removeUpscaler) {
            fs::remove_all(veskar2::exeFolder() / "tools");
        }
        const MakerRun run = make(disc, c.mode);
        EXPECT_EQ(run.code, 1);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back().substr(0, c.message.size()), c.message);
        EXPECT_FALSE(veskar2::hdTexturesDone());
        vxtest::installStandIn(veskar2::upscalerFolder());
    }
}

// In this process, where a test's own sheet band counts as known: maps and
// sheets land as files the HUD rebuild reads.
TEST_F(HdTextureMaker, SheetsAndMapsLandAsFilesTheHudRebuildReads) {
    std::vector<ExpectedTexture> sheets;
    const fs::path sheetDisc = image("hud", &sheets);
    const vxtest::ChildRun run = vxtest::inChild([&] {
        vxtest::knowSheets(sheets);
        EXPECT_EQ(veskar2::makeHdTextures(sheetDisc), 0);
    });
    ASSERT_EQ(run.code, 0) << run.out;
    int maps = 0;
    int sheetFiles = 0;
    for (const ExpectedTexture& e : sheets) {
        const fs::path file = outputOf(e);
        if (e.kind == "map") {
            EXPECT_TRUE(qnhud::readSharpMap(file).has_value()) << file;
            ++maps;
        } else if (e.kind == "sheet") {
            const std::optional<qnhud::SpriteSheet> sheet = qnhud::readSpriteSheet(file);
            ASSERT_TRUE(sheet.has_value()) << file;
            EXPECT_EQ(sheet->hash, std::stoull(e.name, nullptr, 16));
            ++sheetFiles;
        } else {
            EXPECT_TRUE(fs::is_regular_file(file)) << file;
        }
    }
    EXPECT_EQ(maps, 1);
    EXPECT_EQ(sheetFiles, 2);
    EXPECT_EQ(sheets.size(), 4u);
    EXPECT_TRUE(veskar2::hdTexturesDone());
}

TEST_F(HdTextureMaker, LauncherStepRunsTheMakerToDone) {
    const fs::path disc = image("maker:3:1");
    veskar2::setToolStepProgram(program_);
    veskar2::setHdTextureDisc(disc);
    EXPECT_FALSE(veskar2::hdTexturesDone());
    veskar2::startHdTextureStep();
    vxtest::waitFor([] { return !veskar2::hdTextureStepRunning(); });
    EXPECT_FALSE(veskar2::hdTextureStepFailed());
    EXPECT_EQ(veskar2::hdTextureStepStatus(), "Done: 4 textures");
    EXPECT_FLOAT_EQ(veskar2::hdTextureStepProgress(), 1.0f);
    EXPECT_TRUE(veskar2::hdTexturesDone());
    veskar2::setToolStepProgram({});
}

TEST_F(HdTextureMaker, StopInABatchLeavesNoUpscalerAndTheNextRunGoesOn) {
    std::vector<ExpectedTexture> expected;
    const fs::path disc = image("maker:10:0", &expected);
    ASSERT_EQ(make(disc).code, 0);
    for (std::size_t i : {0u, 7u}) {
        fs::remove(outputOf(expected[i]));
    }
    const vxtest::ChildRun stopped = vxtest::inChild([&] {
        ::setenv("FAKE_REALESRGAN", "hang", 1);
        veskar2::setToolStepProgram(program_);
        veskar2::setHdTextureDisc(disc);
        veskar2::startHdTextureStep();
        const fs::path pidFile = veskar2::upscalerFolder() / "hang.pid";
        vxtest::waitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; });
        const pid_t hung = std::stoi(vxtest::readFile(pidFile));
        veskar2::stopHdTextureStep();
        EXPECT_FALSE(veskar2::hdTextureStepRunning());
        vxtest::waitFor([&] {
            const std::string stat = vxtest::readFile("/proc/" + std::to_string(hung) + "/stat");
            const std::size_t close = stat.rfind(')');
            return stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                                    (stat[close + 2] == 'Z' || stat[close + 2] == 'X'));
        }); // the stand-in is gone
    });
    EXPECT_EQ(stopped.code, 0) << stopped.out;
    EXPECT_FALSE(veskar2::hdTexturesDone());
    const MakerRun next = make(disc);
    EXPECT_EQ(next.code, 0);
    EXPECT_TRUE(next.printed("progress 0.8040 Upscaling textures: 8 of 10"));
    EXPECT_TRUE(veskar2::hdTexturesDone());
}

// From the maker's file to the GS: a disc holding a 32-bit texture and 8-
// and 4-bit ones with 32- and 16-bit palettes, each in the game's own
// texture header, is made into replacements; then the GS gets each texture
// as the game uploads it (its pixels and its palette by image transfers,
// the palette loaded through TEX0) and, asked for it as a draw asks, must
// take the maker's image for it. Each texture spans blocks whose order in
// GS memory is not their order on the picture, so a name made from another
// layout than the GS's finds no file.
TEST_F(HdTextureMaker, TheGsTakesTheMakersImageForTheTextureTheGameUploads) {
    namespace gm = gs_manual;
    struct Texture {
        int width;
        int height;
        int bits;                          // 32, 8 or 4
        bool shortColours;                 // a 16-bit palette
        std::vector<std::uint8_t> palette; // as stored: CSM1 order for 256 entries
        std::vector<std::uint8_t> pixels;  // as stored, rows from the top
    };
    std::mt19937 rng(29);
    const auto randomBytes = [&](std::size_t n) {
        std::vector<std::uint8_t> out(n);
        for (std::uint8_t& b : out) {
            b = static_cast<std::uint8_t>(rng());
        }
        return out;
    };
    std::vector<Texture> textures = {
        {64, 32, 32, false, {}, randomBytes(64 * 32 * 4)},
        {64, 32, 8, false, randomBytes(256 * 4), randomBytes(64 * 32)},
        {64, 32, 4, true, randomBytes(16 * 2), randomBytes(64 * 32 / 2)},
    };
    for (std::size_t i = 3; i < textures[0].pixels.size(); i += 4) {
        textures[0].pixels[i] &= 0x7F; // alpha within the console's range
    }
    for (std::size_t i = 3; i < textures[1].palette.size(); i += 4) {
        textures[1].palette[i] &= 0x7F;
    }
    std::vector<std::uint8_t> disc(64 * 1024);
    std::size_t at = 4096;
    const auto put16 = [&](std::size_t offset, int value) {
        disc[offset] = static_cast<std::uint8_t>(value);
        disc[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    for (const Texture& t : textures) {
        disc[at] = 0xFF;
        disc[at + 1] = 0xFF;
        disc[at + 2] = t.bits == 32 ? 0 : t.bits == 8 ? 3 : 4;
        disc[at + 3] = 0xFF;
        put16(at + 6, t.width);
        put16(at + 8, t.height);
        std::size_t data = at + 48;
        if (t.bits != 32) {
            put16(at + 12, t.bits == 8 ? 256 : 16);
            put16(at + 14, static_cast<int>(t.palette.size() / 16));
            std::memcpy(&disc[at + 16], t.palette.data(), t.palette.size());
            data = at + 16 + t.palette.size();
        }
        std::memcpy(&disc[data], t.pixels.data(), t.pixels.size());
        at = (data + t.pixels.size() + 64 + 15) & ~std::size_t{15};
    }
    const fs::path discFile = images_ / "uploads.img";
    {
        std::ofstream out(discFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(disc.data()),
                  static_cast<std::streamsize>(disc.size()));
    }
    const MakerRun run = make(discFile);
    ASSERT_EQ(run.code, 0);
    ASSERT_TRUE(run.printed("progress 1.0000 Done: 3 textures"));

    // The GS: the hardware renderer on the Vulkan device with the
    // replacements of the program folder's textures folder, and the CPU GS,
    // which draws the same sprites from the maker's images. Both sample the
    // nearest texel at the native resolution (see the sprite below).

    // The device's shader compiler opens its dependencies from beside the
    // program, as the player's program folder holds them.
    const fs::path compilerDependencies =
        veskar2::exeFolder() / fs::path(VX_SHADERC_DEPS).filename();
    fs::copy_file(VX_SHADERC_DEPS, compilerDependencies, fs::copy_options::overwrite_existing);
    vxvk::DeviceEnvironment device;
    device.SetUp();
    vxtest::HwPicturePair pair;
    OrvexGs::GSConfigOptions options;
    options.loadTextureReplacements = true;
    options.upscaleMultiplier = 1.0f;
    options.textureFiltering = 0;
    pair.useOptions(options);
    GSTextureReplacements::SetTexturesFolder((veskar2::exeFolder() / "textures").string());
    pair.open();
    // Without replacements the loader does not run, and the waits for it
    // below would not end.
    ASSERT_EQ(GSTextureReplacements::IndexedCount(), 3u);

    // TA0 and TA1 128, AEM on: a 16-bit colour is opaque unless it is 0.
    const std::uint64_t texaBits = 0x80 | (std::uint64_t{1} << 15) | (std::uint64_t{0x80} << 32);
    // Past the frame (640 x 448 at block 0).
    const std::uint32_t textureBase = 0x2000;
    const std::uint32_t paletteBase = 0x3000;
    // The sprite shows the texture four times larger, 16 pixels in: each
    // pixel of it one texel of the maker's image.
    constexpr int scale = 4;
    constexpr int inset = 16;
    const auto sprite = [&](gm::GifWriter& g, std::uint64_t tex0Bits, int u1, int v1, int x1,
                            int y1) {
        const auto xy = [](int x, int y) {
            return std::uint64_t((2048 + inset + x) * 16) | std::uint64_t((2048 + inset + y) * 16)
                                                                << 16;
        };
        // PRIM: a sprite, textured, with UV.
        g.tag(8, gm::packed, {0xE})
            .ad(0x14, 0) // TEX1: nearest
            .ad(0x3B, texaBits)
            .ad(0x06, tex0Bits)
            .ad(0x00, 6 | 1u << 4 | 1u << 8)
            .ad(0x03, 0)
            .ad(0x05, xy(0, 0))
            .ad(0x03, std::uint64_t(u1 * 16) | std::uint64_t(v1 * 16) << 16)
            .ad(0x05, xy(x1, y1));
    };
    for (const Texture& t : textures) {
        SCOPED_TRACE(std::to_string(t.bits) + "-bit texture");
        const std::uint32_t psm = t.bits == 32 ? gm::PSMCT32 : t.bits == 8 ? gm::PSMT8 : gm::PSMT4;
        const std::uint32_t tbw = static_cast<std::uint32_t>(t.width / 64);
        gm::GifWriter upload;
        vxtest::frameEnvironment(upload, vxtest::kAlways, vxtest::kZMasked, 0);
        upload.raw(gm::uploadPacket(textureBase, tbw, psm, 0, 0,
                                    static_cast<std::uint32_t>(t.width),
                                    static_cast<std::uint32_t>(t.height), t.pixels));
        std::uint32_t cpsm = 0;
        if (t.bits == 8) {
            upload.raw(gm::uploadPacket(paletteBase, 1, gm::PSMCT32, 0, 0, 16, 16, t.palette));
        } else if (t.bits == 4) {
            cpsm = gm::PSMCT16;
            upload.raw(gm::uploadPacket(paletteBase, 1, gm::PSMCT16, 0, 0, 8, 2, t.palette));
        }
        // TCC on, DECAL: the frame takes the texel as it is.
        const std::uint64_t tex0Bits = gm::tex0(textureBase, tbw, psm, 6, 5, paletteBase, cpsm, 0,
                                                0, t.bits == 32 ? 0 : 1, 1, 1);
        gm::GifWriter draw;
        sprite(draw, tex0Bits, t.width, t.height, t.width * scale, t.height * scale);
        pair.sendToOrvex(upload);
        pair.sendToOrvex(draw);
        pair.r->Flush(OrvexGs::GSFlushContextChange);

        OrvexGs::GIFRegTEX0 tex0;
        tex0.U64 = tex0Bits;
        OrvexGs::GIFRegTEXA texa;
        texa.U64 = texaBits;
        const std::uint32_t* clut = nullptr;
        if (t.bits != 32) {
            pair.r->LocalMemory().clut().Read32(tex0, texa);
            clut = pair.r->LocalMemory().clut().Clut32();
        }
        const OrvexGs::GSTextureCache::HashCacheKey key =
            OrvexGs::GSTextureCache::MakeHashCacheKey(tex0, texa, clut, nullptr, {});
        const std::string file =
            GSTextureReplacements::DumpFileName(GSTextureReplacements::NameFromKey(key, 0), 0);
        EXPECT_TRUE(fs::is_regular_file(veskar2::hdReplacementsFolder() / file))
            << file << " is not among the maker's files";

        // The draw asked for the texture: the game's texture stood in until
        // the image is loaded; at the next hand-over the entry holds the
        // image.
        vxtest::waitForReplacementLoader();
        GSTextureReplacements::TakeLoaded();
        OrvexGs::GSTextureCache::HashCacheEntry* entry =
            OrvexGs::g_texture_cache->FindHashCacheEntry(key);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->second.countsAsReplacement);
        const pngtest::Png made = pngtest::readPng(veskar2::hdReplacementsFolder() / file);
        ASSERT_EQ(made.width, t.width * scale);
        ASSERT_EQ(made.height, t.height * scale);
        OrvexGs::GSTexture* texture = entry->second.texture;
        ASSERT_NE(texture, nullptr);
        ASSERT_EQ(texture->GetWidth(), made.width);
        ASSERT_EQ(texture->GetHeight(), made.height);
        const std::vector<std::uint8_t> held =
            vxvk::ReadBack(texture, OrvexGs::GSVector4i{0, 0, made.width, made.height});
        EXPECT_TRUE(
            std::equal(made.rgba.begin(), made.rgba.end(), held.begin(), held.end(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            << "the entry holds another image than the maker's";

        // The draw again, now replaced, and the CPU GS's draw of the
        // maker's image, uploaded as a 32-bit texture of its own size, over
        // the same pixels with UVs four times as large. Both take the same
        // texel for each pixel: the replaced draw samples with normalised
        // coordinates at the fragment's centre, x + 1/2 for pixel x of the
        // 4w pixels, so at u = (x + 1/2) / 4w of the 4w-texel image, the
        // centre of its texel x; the GS samples a pixel at its own
        // coordinate, x, with UVs 0 to 4w over those pixels u = x, and its
        // texel x spans x to x + 1 (whole numbers, nothing rounded). Rows
        // alike. Nearest sampling at the native resolution keeps each pixel
        // on that one texel.
        pair.sendToOrvex(draw);
        std::vector<std::uint8_t> image(made.rgba.size());
        std::memcpy(image.data(), made.rgba.data(), image.size());
        gm::GifWriter oracle;
        vxtest::frameEnvironment(oracle, vxtest::kAlways, vxtest::kZMasked, 0);
        oracle.raw(gm::uploadPacket(textureBase, static_cast<std::uint32_t>(made.width / 64),
                                    gm::PSMCT32, 0, 0, static_cast<std::uint32_t>(made.width),
                                    static_cast<std::uint32_t>(made.height), image));
        const auto log2 = [](int n) {
            return static_cast<std::uint32_t>(std::countr_zero(unsigned(n)));
        };
        sprite(oracle,
               gm::tex0(textureBase, static_cast<std::uint32_t>(made.width / 64), gm::PSMCT32,
                        log2(made.width), log2(made.height), 0, 0, 0, 0, 0, 1, 1),
               made.width, made.height, made.width, made.height);
        pair.sendToCpu(oracle);
        std::vector<std::uint32_t> ours, theirs;
        pair.frames(ours, theirs);
        // The sprite's corners lie on whole pixels, so both cover the same
        // pixels, and DECAL takes the texels as they are: the frames are
        // equal word for word.
        vxtest::expectEqualFrames(ours, theirs);
    }
    pair.close();
    GSTextureReplacements::ForgetReplacements();
    GSTextureReplacements::SetTexturesFolder({});
    device.TearDown();
    fs::remove(compilerDependencies);
}

} // namespace
