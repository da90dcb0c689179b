/*
 * Makes upscaled versions of the textures found on a disc image, in batches handed to Real-ESRGAN,
 * and reports progress as printed lines. A make can be stopped and run again: outputs that already
 * pass the check are kept and the rest are queued. Two text files carry state between runs: the
 * recipe line ties the outputs to one recipe, and the done mark is written once no texture is left
 * to make. A lock file keeps two makes from working in the same folders.
 */
#include "veskar2/hd_textures.h"
#include "veskar2/tool_steps.h"
#include "veskar2/upscaler.h"

#include "platform/file_lock.h"
#include "platform/log.h"
#include "platform/program_paths.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace veskar2 {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t largestBatch = 32;
constexpr const char* picturesModel = "realesr-animevideov3";
constexpr const char* palettedModel = "realesrgan-x4plus";

// A failure line as the launcher shows it; the tool's exit code.
int printFailure(const std::string& text) {
    log::print(log::blocks::out, "%s\n", text.c_str());
    log::flush(log::Stream::out);
    return 1;
}

bool fileNotEmpty(const fs::path& path) {
    std::error_code ec;
    // On an error file_size returns the largest value of its type, so the size alone would let a
    // missing file pass; ec has to be tested too.
    const std::uintmax_t size = fs::file_size(path, ec);
    return !ec && size > 0;
}

// Decides what a rerun skips. A texture with indices has to pass hudFileValid, while for one
// without them a PNG of any size above zero will do.
bool made(const DiscTexture& texture) {
    const fs::path file = hdTextureOutputPath(texture);
    if (texture.indices.empty()) {
        return fileNotEmpty(file);
    }
    return hudFileValid(texture, file);
}

// Removes what is there; a path that is not there is no error.
bool removeAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

bool removeFile(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    return !ec;
}

bool folderEmpty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    // A folder that cannot be opened counts as empty.
    return ec || entries == fs::directory_iterator();
}

bool writeLine(const fs::path& path, const char* line) {
    std::ofstream out(path, std::ios::trunc);
    out << line << '\n';
    // Closing writes out what is still buffered, so a full disk is seen by fail() and not lost in
    // the destructor.
    out.close();
    return !out.fail();
}

} // namespace

fs::path hdTexturesFolder() {
    return exeFolder() / "textures" / "SLUS-29713";
}
fs::path hdReplacementsFolder() {
    return hdTexturesFolder() / "replacements";
}
fs::path hdMapsFolder() {
    return hdTexturesFolder() / "maps";
}
fs::path hdWorkFolder() {
    return hdTexturesFolder() / "work";
}

fs::path hdTextureOutputPath(const DiscTexture& texture) {
    if (texture.indices.empty()) {
        return hdReplacementsFolder() / (texture.name + ".png");
    }
    // For a texture named "a" the path is replacements/a.png without indices, maps/a.qns with
    // indices but no palette, and maps/a.qnm with both.
    return hdMapsFolder() / (texture.name + (texture.palette.empty() ? ".qns" : ".qnm"));
}

int makeHdTextures(const fs::path& image) {
    const fs::path folder = hdTexturesFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Held to the end of the make; the system lets go of it when the process
    // ends, however it ends.
    FileLock lock;
    if (lock.take(folder / "make.lock") != FileLockResult::taken) {
        return printFailure(
            "The HD textures are already being made (or the textures folder cannot be written).");
    }
    printProgressLine(0.01, "Finding the textures on the disc");
    std::vector<DiscTexture> found;
    bool overBudget = false;
    if (!findTextures(image, found, &overBudget)) {
        return printFailure(
            overBudget
                ? "The disc image holds more texture pixels than the maker can take."
                : "Could not read the textures from the disc image (is it the right disc?).");
    }
    if (found.empty()) {
        return printFailure("No textures found on the disc image.");
    }

    const fs::path recipe = folder / "recipe.txt";
    const fs::path doneMark = folder / "done.txt";
    // The done mark goes first and the new recipe is written after the removals. A run stopped in
    // between still finds the old recipe next time and clears the folders again, so outputs of two
    // recipes do not mix.
    if (readFirstLine(recipe) != hdTextureRecipeLine) {
        if (!removeFile(doneMark) || !removeAll(hdReplacementsFolder()) ||
            !removeAll(hdMapsFolder())) {
            return printFailure(
                "Could not replace the old HD textures: close the game and try again.");
        }
    }
    fs::create_directories(hdReplacementsFolder(), ec);
    fs::create_directories(hdMapsFolder(), ec);
    if (!writeLine(recipe, hdTextureRecipeLine)) {
        return printFailure("Could not write into the textures folder.");
    }

    std::vector<const DiscTexture*> toDo;
    for (const DiscTexture& texture : found) {
        if (!made(texture)) {
            // These pointers lead into found, which must not grow or shrink from here on.
            toDo.push_back(&texture);
        }
    }
    const std::size_t total = found.size();
    std::size_t done = total - toDo.size();
    std::size_t failures = 0;
    if (!toDo.empty()) {
        // Taken away before any texture is made, so that a make stopped halfway leaves no done
        // mark behind.
        if (!removeFile(doneMark)) {
            return printFailure(
                "Could not write into the textures folder: close the game and try again.");
        }
        printProgressLine(0.015, "Getting the AI upscaler");
        std::string error;
        if (!ensureUpscaler(&error)) {
            return printFailure("Could not get the AI upscaler. " +
                                (error.empty() ? std::string("(no reason given)") : error));
        }
    }
    // Brings the textures with paletteSize 0 to the front, each group keeping its order, so that
    // the batches below are cut across at most one change of model.
    std::stable_partition(toDo.begin(), toDo.end(),
                          [](const DiscTexture* texture) { return texture->paletteSize == 0; });

    const fs::path work = hdWorkFolder();
    const fs::path in = work / "in";
    const fs::path out = work / "out";
    for (std::size_t first = 0; first < toDo.size();) {
        const bool paletted = toDo[first]->paletteSize != 0;
        std::size_t end = first;
        // A batch ends at 32 textures or where the model changes: 40 textures without a palette
        // size followed by 5 with one give batches of 32, 8 and 5.
        while (end < toDo.size() && end - first < largestBatch &&
               (toDo[end]->paletteSize != 0) == paletted) {
            ++end;
        }
        // Maps the finished share onto 0.02 to 1.0: 50 of 100 gives 0.51.
        printProgressLine(static_cast<double>(done) * 0.98 / static_cast<double>(total) + 0.02,
                          "Upscaling textures: " + std::to_string(done) + " of " +
                              std::to_string(total));
        // The upscaler is given the whole input folder, so leftovers of the last batch would be
        // upscaled again, and old results could pass for new ones.
        if (!removeAll(work)) {
            return printFailure(
                "Could not clear the textures work folder: close anything using it and try again.");
        }
        fs::create_directories(in, ec);
        fs::create_directories(out, ec);
        for (std::size_t i = first; i < end; ++i) {
            if (!writePaddedInput(*toDo[i], in / (toDo[i]->name + ".png"))) {
                return printFailure(
                    "Could not write into the textures folder (is the disk full?).");
            }
        }
        const bool ran =
            runRealEsrgan({"-i", in.string(), "-o", out.string(), "-n",
                           paletted ? palettedModel : picturesModel, "-s", "4", "-f", "png"});
        // A first batch without any output means the upscaler does not work here, so the make
        // stops. In other cases the batch goes on, and each texture that finishTexture rejects is
        // counted.
        if (!ran && first == 0 && folderEmpty(out)) {
            return printFailure("Real-ESRGAN failed (it needs a Vulkan graphics driver).");
        }
        for (std::size_t i = first; i < end; ++i) {
            const DiscTexture& texture = *toDo[i];
            if (!finishTexture(texture, out / (texture.name + ".png"),
                               hdTextureOutputPath(texture))) {
                ++failures;
            }
            // Counts failed textures too, so the progress keeps moving.
            ++done;
        }
        first = end;
    }
    removeAll(work);

    // Returns before the done mark is written; the next run queues the textures whose outputs are
    // still missing or invalid.
    if (failures != 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%zu of %zu textures could not be made; run Make again to retry them.",
                      failures, total);
        return printFailure(text);
    }
    if (!writeLine(doneMark, hdTextureRecipeLine)) {
        return printFailure("Could not write the textures' done mark: run Make again.");
    }
    printProgressLine(1.0, "Done: " + std::to_string(total) + " textures");
    return 0;
}

} // namespace veskar2
