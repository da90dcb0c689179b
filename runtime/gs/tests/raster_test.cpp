// The CPU rasterizer against the tests' reference rasterizer: each scene's
// GIF packets go through a front end with the CPU backend, and the same
// packets' primitives through the reference; local memory must then equal the
// reference image byte for byte. On a mismatch both pictures are written as
// PNG files. Further: the span variants and batched writers against the
// pixel pipeline, the pixel counters, and the conversions of out-of-range
// texture coordinates.

#include "gs_manual.h"
#include "raster_reference.h"
#include "raster_scenes.h"
#include "recording_backend.h"
#include "runtime/gs/gs.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Failure lines name the scene rather than dumping its bytes.
namespace raster_scenes {
// Runs each scene through the CPU backend and a reference rasterizer and compares their memory and
// pixel counts. The setup packet goes through the backend first, and the memory it leaves becomes
// the reference's starting image, so only the drawing is compared. A second front end with a
// recording backend turns the same draw packet into the primitives that the reference draws in
// order. Pictures and a list of differing pixels are made only on a mismatch, while the counts are
// checked either way.
void PrintTo(const Scene& scene, std::ostream* os) {
    *os << scene.name;
}
} // namespace raster_scenes

namespace {

using namespace veskar2;
using gs_manual::GifWriter;

using namespace raster_scenes;

// Decodes the 256 x 256 pixels at block 0 in the given format, so it shows the frame only when the
// frame buffer starts there.
void writePng(const std::string& path, const std::vector<uint8_t>& memory, uint8_t psm) {
    std::vector<uint8_t> rgba(256 * 256 * 4);
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            uint32_t v =
                gs_manual::readAt(memory.data(), psm, gs_manual::locate(psm, 0, frameWidth, x, y));
            if (gs_reference::is16(psm))
                v = gs_reference::expand16(v);
            // Alpha is forced to opaque so that pixels with low GS alpha stay visible in the
            // picture.
            v |= 0xFF000000u;
            std::memcpy(&rgba[(y * 256 + x) * 4], &v, 4);
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 256;
    image.height = 256;
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 tells libpng that the rows are packed without gaps.
    png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
}

class RasterScenes : public testing::TestWithParam<Scene> {};

TEST_P(RasterScenes, LocalMemoryEqualsTheReference) {
    const Scene& scene = GetParam();
    const std::vector<uint8_t> setup = setupStream();
    const std::vector<uint8_t> draws = drawStream(scene);

    std::vector<uint8_t> vram = startImage();
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    auto owned = std::make_unique<GSCpuBackend>();
    // Ownership moves to the front end below, so this pointer is good only while gs lives. The
    // counting flag is set before any packet is drawn, so that the totals cover the scene.
    GSCpuBackend* backend = owned.get();
    backend->countPixels = true;
    gs.setBackend(std::move(owned));
    gs.processGifPacket(setup.data(), uint32_t(setup.size()));
    std::vector<uint8_t> start;
    backend->copyLocalMemory(start);
    gs.processGifPacket(draws.data(), uint32_t(draws.size()));
    std::vector<uint8_t> actual;
    backend->copyLocalMemory(actual);

    gs_test::Recorded log;
    GsFrontend recorder;
    recorder.setBackend(std::make_unique<gs_test::RecordingBackend>(log));
    // The recorder never sees the setup packet, so whatever state the primitives need has to be
    // set within the draw packet itself.
    recorder.processGifPacket(draws.data(), uint32_t(draws.size()));
    // Without draws both images would match trivially, and the code below takes log.draws.back().
    ASSERT_FALSE(log.draws.empty());

    gs_reference::Image reference;
    reference.bytes = start;
    gs_reference::Counts counts;
    for (const GSRasterPrim& prim : log.draws)
        gs_reference::draw(reference, reference, prim, counts);

    // The count is bumped only on a mismatch, so the index is stored once, for the first differing
    // byte.
    size_t differences = 0, firstDifference = 0;
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != reference.bytes[i] && differences++ == 0)
            firstDifference = i;
    if (differences != 0) {
        // The last primitive's format decodes both pictures, even if the scene drew in several.
        const uint8_t psm = log.draws.back().context.framePsm;
        writePng(scene.name + "_backend.png", actual, psm);
        writePng(scene.name + "_reference.png", reference.bytes, psm);
    }
    std::string where;
    if (differences != 0) {
        const GSContext& c = log.draws.back().context;
        // Pass 0 lists frame pixels and pass 1 Z values, as backend/reference. The length is
        // tested before each append, so the text stops soon after 400 characters.
        for (int buffer = 0; buffer < 2 && where.size() < 400; ++buffer) {
            const uint8_t psm = buffer == 0 ? c.framePsm : c.zbufPsm;
            const uint32_t bp = buffer == 0 ? 0 : zPage * 32;
            for (uint32_t y = 0; y < 256 && where.size() < 400; ++y)
                for (uint32_t x = 0; x < 256 && where.size() < 400; ++x) {
                    const auto at = gs_manual::locate(psm, bp, frameWidth, x, y);
                    const uint32_t a = gs_manual::readAt(actual.data(), psm, at);
                    const uint32_t r = gs_manual::readAt(reference.bytes.data(), psm, at);
                    if (a != r)
                        where += (buffer ? " z(" : " frame(") + std::to_string(x) + "," +
                                 std::to_string(y) + ")=" + std::to_string(a) + "/" +
                                 std::to_string(r);
                }
        }
    }
    // A difference outside the two listed areas leaves the list empty; the byte offset still
    // locates it.
    EXPECT_EQ(differences, 0u) << where << "; first at 0x" << std::hex << firstDifference
                               << "; pictures in " << scene.name << "_backend.png and "
                               << scene.name << "_reference.png";
    // Equal memory doesn't prove equal work: a pixel written twice with the same value shows only
    // in the counts.
    const GSBandStats totals = backend->pixelTotals();
    EXPECT_EQ(totals.box, counts.box);
    EXPECT_EQ(totals.inside, counts.inside);
    EXPECT_EQ(totals.written, counts.written);
    EXPECT_EQ(totals.texsamples, counts.texsamples);
    EXPECT_EQ(totals.bigbox, counts.bigbox);
    EXPECT_EQ(totals.biginside, counts.biginside);
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, RasterScenes, testing::ValuesIn(scenes()),
                         [](const testing::TestParamInfo<Scene>& info) { return info.param.name; });

} // namespace
