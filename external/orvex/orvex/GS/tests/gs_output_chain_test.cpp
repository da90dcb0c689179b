// The device's output chain on the tests' CPU device.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fake_gs_device.h"
#include "orvex/GS/GSConfig.h"
#include "temp_folder.h"

using namespace OrvexGs;
using vxtest::FakeGSDevice;

namespace {

// The global g_gs_device points at this device for as long as the Chain lives. The destructor body
// runs before the members are destroyed, so the pointer is null again before the device goes. Keep
// one Chain alive at a time: a second one would take over the pointer and leave it null for the
// first when it ends.
struct Chain {
    FakeGSDevice device;
    Chain() { g_gs_device = &device; }
    ~Chain() { g_gs_device = nullptr; }

    // A merge of one circuit into a frame of the given size.
    void merge(int w, int h) {
        // No source picture is passed, so what the tests get from a merge is a current output of w
        // by h, not its contents.
        GSTexture* sources[3] = {nullptr, nullptr, nullptr};
        GSVector4 rects[3] = {};
        device.ApplyMerge(sources, rects, rects, {w, h}, 0, 0, 0);
    }
};

// The CAS constants are words that mostly carry float bits. The bits are copied because reading
// the integer through a float pointer would break the aliasing rules.
float asFloat(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

} // namespace

TEST(OrvexGsOutputChain, MergeResizeAndFXAA) {
    Chain c;
    c.merge(640, 448);
    GSTexture* merged = c.device.GetCurrent();
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->GetSize(), (GSVector2i{640, 448}));

    // Once 640x448 covers neither 1000 nor 500; twice that, 1280x896, covers both.
    c.device.ResizeOutput(1000, 500);
    EXPECT_EQ(c.device.GetCurrent()->GetSize(), (GSVector2i{1280, 896}))
        << "the smallest multiple that covers";
    c.merge(640, 448);
    // A request below the merge size on both axes is expected at exactly its own size, not at a
    // multiple.
    c.device.ResizeOutput(600, 400);
    EXPECT_EQ(c.device.GetCurrent()->GetSize(), (GSVector2i{600, 400}));

    // FXAA alternates between the second target and the merge texture.
    c.merge(640, 448);
    merged = c.device.GetCurrent();
    c.device.ApplyFXAA();
    GSTexture* first = c.device.GetCurrent();
    EXPECT_NE(first, merged);
    c.device.ApplyFXAA();
    EXPECT_EQ(c.device.GetCurrent(), merged);
    c.device.ApplyFXAA();
    EXPECT_EQ(c.device.GetCurrent(), first);
    // An allocation failure leaves the current output where it was.
    c.device.ReleaseOutputTextures();
    // The release above drops the target that the FXAA passes had made, so the next pass has to
    // allocate and can be made to fail.
    c.merge(320, 240);
    GSTexture* before = c.device.GetCurrent();
    // Two failures are needed: the pool answers the first with a purge and a retry, so a single
    // one would not reach the caller.
    c.device.FailAllocations(2);
    c.device.ApplyFXAA();
    EXPECT_EQ(c.device.GetCurrent(), before);
}

TEST(OrvexGsOutputChain, InterlaceModes) {
    Chain c;
    c.merge(640, 224);
    // Mode 3 over four fields: field indices 0, 1, 2, 3, then 0 again.
    const int start = GSDevice::InterlaceFieldIndex();
    // The field index is static and outlives a device, so its start depends on what ran earlier in
    // the process. The exact sequence is therefore compared only when the start was 3, while the
    // per-pass checks follow whatever index each pass reports.
    std::vector<int> indices;
    for (int i = 0; i < 5; ++i) {
        // Cleared on each round so that entries 0 and 1 are the passes of this field.
        c.device.interlacePasses.clear();
        c.device.ApplyInterlace({640, 224}, i & 1, 3, 1.0f);
        ASSERT_EQ(c.device.interlacePasses.size(), 2u);
        const auto& history = c.device.interlacePasses[0];
        EXPECT_EQ(history.shader, 3);
        const int index = static_cast<int>(history.constants[0]);
        indices.push_back(index);
        // The history holds two field pairs, one per half.
        const float H = 448.0f;
        if (index >= 2) {
            EXPECT_FLOAT_EQ(history.dRect.top, H / 2 + static_cast<float>(i & 1));
        } else {
            EXPECT_FLOAT_EQ(history.dRect.bottom, H + static_cast<float>(i & 1) - H / 2);
        }
        EXPECT_EQ(c.device.interlacePasses[1].shader, 4);
        EXPECT_EQ(c.device.GetCurrent()->GetHeight(), 224);
    }
    if (start == 3) {
        EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3, 0}));
    }
    // Weave: shader 0 shifted by the field; the option takes the shift away.
    c.device.interlacePasses.clear();
    // Field 1 with an offset of 2 moves the weave down by two lines.
    c.device.ApplyInterlace({640, 224}, 1, 0, 2.0f);
    ASSERT_EQ(c.device.interlacePasses.size(), 1u);
    EXPECT_FLOAT_EQ(c.device.interlacePasses[0].dRect.top, 2.0f);
    EXPECT_FLOAT_EQ(c.device.interlacePasses[0].constants[1], 1.0f / 224);
    EXPECT_FLOAT_EQ(c.device.interlacePasses[0].constants[3], 0.08f);
    GSConfig.DisableInterlaceOffset = true;
    c.device.interlacePasses.clear();
    c.device.ApplyInterlace({640, 224}, 1, 0, 2.0f);
    EXPECT_FLOAT_EQ(c.device.interlacePasses[0].dRect.top, 0.0f);
    // GSConfig is global, so the option is put back for the code that runs after this.
    GSConfig.DisableInterlaceOffset = false;
    // Blend: two passes, the second into the blend texture.
    c.device.interlacePasses.clear();
    c.device.ApplyInterlace({640, 224}, 0, 2, 1.0f);
    ASSERT_EQ(c.device.interlacePasses.size(), 2u);
    EXPECT_EQ(c.device.interlacePasses[1].shader, 2);
    EXPECT_EQ(c.device.GetCurrent(), c.device.interlacePasses[1].target);
    // Any other mode leaves the merge texture current.
    c.device.ApplyInterlace({640, 224}, 0, 7, 1.0f);
    EXPECT_EQ(c.device.GetCurrent()->GetHeight(), 224);
}

TEST(OrvexGsOutputChain, CasConstantsFollowThePublishedSetUp) {
    // The published set-up: scale = input / output, offset = 0.5 × scale
    // - 0.5, peak = -1 / lerp(8, 5, sharpness), 8 × scale.
    struct Case {
        // Sharpness is a percentage held to 100 at the top: 150 gives the same peak as 100, -1 /
        // 5. At 50 the lerp gives 6.5.
        int sharpness;
        float peak;
    } cases[] = {{0, -0.125f}, {100, -0.2f}, {150, -0.2f}, {50, -1.0f / 6.5f}};
    for (const Case& k : cases) {
        std::uint32_t w[10];
        // The source rectangle is left, top, right, bottom, so it is 640x448 in size and both
        // scales are 0.5. The offsets become -0.25, and 8 × scale becomes 4.
        GSDevice::ComputeCASConstants({10, 20, 650, 468}, 1280, 896, k.sharpness, w);
        EXPECT_FLOAT_EQ(asFloat(w[0]), 640.0f / 1280.0f);
        EXPECT_FLOAT_EQ(asFloat(w[1]), 448.0f / 896.0f);
        EXPECT_FLOAT_EQ(asFloat(w[2]), 0.5f * 0.5f - 0.5f);
        EXPECT_FLOAT_EQ(asFloat(w[3]), 0.5f * 0.5f - 0.5f);
        EXPECT_FLOAT_EQ(asFloat(w[4]), k.peak) << k.sharpness;
        // The half of the peak in the low 16 bits, the half of 0 above it.
        const std::uint16_t half = static_cast<std::uint16_t>(w[5]);
        // A half has five exponent bits with a bias of 15 and ten mantissa bits below an implied
        // 1. For -0.125 the stored exponent is 12, giving 2^-3. The sign comes from the minus in
        // the next statement, and the tolerance is there because -0.2 has no exact half.
        const int exponent = ((half >> 10) & 31) - 15;
        const float value =
            -(1.0f + static_cast<float>(half & 1023) / 1024.0f) * std::ldexp(1.0f, exponent);
        EXPECT_NEAR(value, k.peak, 1e-3f);
        EXPECT_EQ(w[5] >> 16, 0u);
        EXPECT_FLOAT_EQ(asFloat(w[6]), 8.0f * 0.5f);
        EXPECT_EQ(w[7], 0u);
        // The last two words are the source's left and top as plain integers, not float bits.
        EXPECT_EQ(w[8], 10u);
        EXPECT_EQ(w[9], 20u);
    }
    EXPECT_EQ(GSFloatToHalf(1.0f), 0x3C00);
    EXPECT_EQ(GSFloatToHalf(-2.0f), 0xC000);
    EXPECT_EQ(GSFloatToHalf(0.0f), 0x0000);
    EXPECT_EQ(GSFloatToHalf(65504.0f), 0x7BFF);
    EXPECT_EQ(GSFloatToHalf(1e9f), 0x7BFF) << "past the range: the largest finite half";
    // 2^-24 is the smallest subnormal half, so tiny values must not be flushed to zero.
    EXPECT_EQ(GSFloatToHalf(std::ldexp(1.0f, -24)), 0x0001);
}

TEST(OrvexGsOutputChain, SharpeningReusesItsTextureAndLeavesFailuresAlone) {
    Chain c;
    c.device.SetFeatures(GSDeviceFeatures::kCasSupported);
    c.merge(640, 448);
    GSTexture* slot = c.device.GetCurrent();
    GSVector4i src{0, 0, 640, 448};
    GSVector4 norm{0, 0, 1, 1};
    // Counted after the merge, so that only textures made by the sharpening show up in the
    // differences below.
    const int allocations = c.device.allocations;
    // The pointer and src are both in and out: on success they become the sharpened texture and
    // its full rectangle. Both are therefore set up again before each further call.
    c.device.ApplySharpening(&slot, src, norm, {0, 0, 1280, 896}, false);
    GSTexture* cas = slot;
    EXPECT_EQ(cas->GetSize(), (GSVector2i{1280, 896}));
    EXPECT_EQ(src, (GSVector4i{0, 0, 1280, 896}));
    EXPECT_EQ(c.device.allocations, allocations + 1);
    GSTexture* again = c.device.GetCurrent();
    src = {0, 0, 640, 448};
    c.device.ApplySharpening(&again, src, norm, {0, 0, 1280, 896}, false);
    EXPECT_EQ(again, cas) << "the same size reuses the CAS texture";
    EXPECT_EQ(c.device.allocations, allocations + 1);
    GSTexture* sharpenOnly = c.device.GetCurrent();
    src = {0, 0, 640, 448};
    // With the last argument true the result keeps the source size, 640x448, instead of the
    // 1280x896 of the draw rectangle. The kept CAS texture no longer fits, hence one more
    // allocation.
    c.device.ApplySharpening(&sharpenOnly, src, norm, {0, 0, 1280, 896}, true);
    EXPECT_EQ(sharpenOnly->GetSize(), (GSVector2i{640, 448}));
    EXPECT_EQ(c.device.allocations, allocations + 2);
    // Makes the device's pass report failure. The caller must then be able to go on with the
    // unsharpened texture and its old rectangle.
    c.device.sharpenResult = false;
    GSTexture* failed = c.device.GetCurrent();
    src = {0, 0, 640, 448};
    c.device.ApplySharpening(&failed, src, norm, {0, 0, 1280, 896}, true);
    EXPECT_EQ(failed, c.device.GetCurrent()) << "a failed pass changes nothing";
    EXPECT_EQ(src, (GSVector4i{0, 0, 640, 448}));
}

TEST(OrvexGsOutputChain, CasShaderSourceAndDepthCopy) {
    vxtest::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "shaders/common");
    GSSetResourcesFolder(folder.path().string());
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the loader reads it. Only one of the two headers exists yet, and the load must fail
    // without leaving a half-spliced text.
    std::ofstream(folder.path() / "shaders/common/ffx_a.h") << "// A\n";
    std::string text = "#include \"ffx_a.h\"\n#include \"ffx_cas.h\"\nvoid main() {}\n";
    const std::string original = text;
    EXPECT_FALSE(GSDevice::LoadCASShaderSource(text));
    EXPECT_EQ(text, original);
    std::ofstream(folder.path() / "shaders/common/ffx_cas.h") << "// CAS\n";
    EXPECT_TRUE(GSDevice::LoadCASShaderSource(text));
    // A header's text replaces its include directive but not the line end after it, so a header
    // ending in a newline leaves an empty line.
    EXPECT_EQ(text, "// A\n\n// CAS\n\nvoid main() {}\n");
    // The tree's own headers splice in and name the filter.
    GSSetResourcesFolder((std::filesystem::path(VX_SOURCE_DIR) / "resources").string());
    std::string shader = "#include \"ffx_a.h\"\n#include \"ffx_cas.h\"\n";
    EXPECT_TRUE(GSDevice::LoadCASShaderSource(shader));
    EXPECT_NE(shader.find("void CasFilter("), std::string::npos);
    // The resources folder is global state; it is reset so that later tests don't look in this
    // one.
    GSSetResourcesFolder({});

    Chain c;
    vxtest::FakeGSTexture depth(GSTexture::TypeDepth, 64, 32, 1, GSTexture::Format::D32S8);
    GSTexture* copy = c.device.CopyDepthToFloatTarget(&depth, {0, 0, 32, 16});
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetFormat(), GSTexture::Format::R32F);
    EXPECT_EQ(c.device.calls.back(), "StretchRect shader=1 mask=15 depth=0 linear=0");
    c.device.ReleaseOutputTextures();
    // No merge was made on this device, so the copy is the one target that can reach the pool, and
    // the release must return it there instead of destroying it.
    c.device.ReleaseDepthFloatCopy();
    EXPECT_EQ(c.device.PoolSize(true), 1u);
}
