// Bytes as a DDS file and as a PNG file into the replacement readers, then
// the alpha range of whatever they accepted.

#include "temp_folder.h"
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvex/GS/GSTextureReplacements.h"

using namespace GSTextureReplacements;

namespace {

// Writes the input unchanged to a scratch file, first as .dds and then as .png, because the image
// readers take a path. A picture that a reader accepts goes on to MeasureAlphaRange, and each file
// is removed before the next step. The base path is made once per process, so the inputs reuse the
// same two names.
std::string scratchPath(const char* extension) {
    static const std::string base =
        (vxtest::folderUntilExit("vx_replacement_fuzz") / "image").string();
    return base + extension;
}

bool writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose stands first so that the file is closed after a short write too; its result also
    // tells of buffered bytes that could not be written.
    return std::fclose(f) == 0 && ok;
}

void measure(LoadedTexture& texture) {
    MeasureAlphaRange(texture);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    OverrideBlockFormatSupport(BlockFormatSupport{true, true});
    const std::string dds = scratchPath(".dds");
    if (writeFile(dds, data, size)) {
        if (std::FILE* f = std::fopen(dds.c_str(), "rb")) {
            (void)ParseDdsHeader(f);
            std::fclose(f);
        }
        LoadedTexture texture;
        // The size is tested first because an empty input has no data[0] to take the flag from.
        if (ReadDdsImage(dds, texture, size > 0 && (data[0] & 1) != 0)) {
            measure(texture);
        }
        std::remove(dds.c_str());
    }
    const std::string png = scratchPath(".png");
    if (writeFile(png, data, size)) {
        LoadedTexture texture;
        if (ReadPngImage(png, texture, false)) {
            measure(texture);
        }
        std::remove(png.c_str());
    }
    return 0;
}
