// Convert-shader choice and the device's drawing utilities.

#include <gtest/gtest.h>

#include <vector>

#include "fake_gs_device.h"
#include "temp_folder.h"

#include <fstream>

using namespace OrvexGs;
using Format = GSTexture::Format;

// Checks the device helpers that need no GPU: which convert shader fits a pair of formats, whether
// a blend state has an effect, how far a copy area is widened, and when a pending clear can stand
// in for a copy. Most inputs are tables or loops compared with expected values written beside
// them. Where a drawing call is involved, FakeGSDevice writes each call as a line of text, and the
// test compares the list, order included.
TEST(OrvexGsConvert, SelectConvertShader) {
    // Formats and bit counts choose the shader together. Only the COPY row keeps the caller's mask
    // (5 stays 5). Writing depth turns mask 3 into 15, and DEPTH32_TO_RGB8 gives 7 whatever was
    // asked, which leaves alpha alone. An R32F target uses a depth conversion but has no depth
    // output. Pairs without a conversion give Invalid with mask 15, so callers have to look at the
    // shader first.
    struct Case {
        Format src, dst;
        int srcBits, dstBits;
        std::uint32_t mask;
        ShaderConvert shader;
        std::uint32_t wantMask;
        bool depth;
    } cases[] = {
        {Format::Rgba8, Format::Rgba8, 32, 32, 5, ShaderConvert::COPY, 5, false},
        {Format::Rgba8, Format::D32S8, 16, 16, 15, ShaderConvert::RGB5A1_TO_DEPTH16, 15, true},
        {Format::Rgba8, Format::R32F, 32, 16, 15, ShaderConvert::RGBA8_TO_DEPTH16, 15, false},
        {Format::Rgba8, Format::D32S8, 32, 32, 3, ShaderConvert::RGBA8_TO_DEPTH32, 15, true},
        {Format::Rgba8, Format::D32S8, 32, 24, 15, ShaderConvert::RGBA8_TO_DEPTH24, 15, true},
        {Format::Rgba8, Format::D32S8, 32, 8, 15, ShaderConvert::Invalid, 15, false},
        {Format::D32S8, Format::Rgba8, 32, 24, 15, ShaderConvert::DEPTH32_TO_RGB8, 7, false},
        {Format::D32S8, Format::Rgba8, 32, 24, 1, ShaderConvert::DEPTH32_TO_RGB8, 7, false},
        {Format::D32S8, Format::Rgba8, 32, 32, 1, ShaderConvert::DEPTH32_TO_RGBA8, 15, false},
        {Format::R32F, Format::Rgba8, 32, 16, 15, ShaderConvert::DEPTH16_TO_RGB5A1, 15, false},
        {Format::D32S8, Format::D32S8, 32, 32, 15, ShaderConvert::DEPTH_COPY, 15, true},
        {Format::D32S8, Format::D32S8, 32, 24, 15, ShaderConvert::DEPTH32_TO_DEPTH24, 15, true},
        {Format::R32F, Format::D32S8, 32, 16, 15, ShaderConvert::Invalid, 15, false},
        {Format::PrimitiveId, Format::Rgba8, 32, 32, 15, ShaderConvert::PRIMID_TO_RGBA8, 15, false},
        {Format::Rgba16F, Format::Rgba8, 32, 32, 15, ShaderConvert::Invalid, 15, false},
    };
    for (const Case& c : cases) {
        const GSConvertConfig cfg =
            GSDevice::SelectConvertShader(c.src, c.dst, c.srcBits, c.dstBits, c.mask, false);
        EXPECT_EQ(cfg.Shader(), c.shader)
            << static_cast<int>(c.src) << "->" << static_cast<int>(c.dst) << " " << c.dstBits;
        EXPECT_EQ(cfg.WriteMask(), c.wantMask);
        EXPECT_EQ(cfg.DepthOutput(), c.depth);
        EXPECT_FALSE(cfg.Option());
    }
    // The flags passed in are not simply taken over. The last argument is true in the first two
    // calls, yet it survives for RGBA8_TO_DEPTH16 alone, and a true third argument does not make
    // COPY write depth.
    EXPECT_TRUE(GSMakeConvertConfig(ShaderConvert::RGBA8_TO_DEPTH16, 0, false, true).Option());
    EXPECT_FALSE(GSMakeConvertConfig(ShaderConvert::DEPTH32_TO_DEPTH24, 0, true, true).Option());
    EXPECT_FALSE(GSMakeConvertConfig(ShaderConvert::COPY, 15, true, false).DepthOutput());
}

TEST(OrvexGsConvert, ShaderNames) {
    EXPECT_STREQ(GSShaderConvertName(0), "COPY");
    EXPECT_STREQ(GSShaderConvertEntryName(13), "ps_convert_depth32_32bits");
    // Two shader numbers may share one entry point, so an entry name does not lead back to a
    // single shader.
    EXPECT_STREQ(GSShaderConvertEntryName(12), GSShaderConvertEntryName(13));
    EXPECT_STREQ(GSShaderConvertEntryName(15), "ps_convert_depth32_rgba8");
    EXPECT_STREQ(GSShaderConvertEntryName(28), "ps_yuv");
    // 28 is the last convert shader. Past it the entry name is a placeholder text, while the plain
    // name is a null pointer that must not be printed unchecked.
    EXPECT_STREQ(GSShaderConvertEntryName(29), "ShaderConvertUnknownShader");
    EXPECT_EQ(GSShaderConvertName(29), nullptr);
    EXPECT_STREQ(GSPresentShaderEntryName(7), "ps_automagical_supersampling");
    EXPECT_STREQ(GSPresentShaderEntryName(8), "DisplayShaderUnknownShader");
    for (unsigned s = 0; s < 29; ++s) {
        const bool depth = s == 1 || (s >= 17 && s <= 21);
        EXPECT_EQ(convertShaderHasDepthOutput(static_cast<ShaderConvert>(s)), depth) << s;
    }
}

// Goes through all 16 × 16 factor pairs, 16 write masks and both alpha settings, 8192 states, and
// compares each with a small model of the rule.
TEST(OrvexGsConvert, BlendStateIsActiveAgainstAModel) {
    for (int src = 0; src < 16; ++src) {
        for (int dst = 0; dst < 16; ++dst) {
            for (std::uint32_t mask = 0; mask < 16; ++mask) {
                for (int alphaPlain = 0; alphaPlain < 2; ++alphaPlain) {
                    GSBlendStateBytes state;
                    state.enable = 1;
                    // The source factor sits in the low four bits and the target factor in the
                    // high four. Source 14 with target 15 packs to 0xFE, the one pair that counts
                    // as no blending; the alpha byte below uses that value for its plain setting.
                    state.colourFactors = static_cast<std::uint8_t>(src | (dst << 4));
                    state.alphaFactors = alphaPlain ? 0xFE : state.colourFactors;
                    const bool colourBlends = !(src == 14 && dst == 15);
                    const bool alphaBlends = alphaPlain ? false : colourBlends;
                    // Bits 0 to 2 of the mask are colour and bit 3 is alpha. A factor pair counts
                    // only if the mask writes its channels: mask 8 with plain alpha is inactive
                    // whatever the colour factors are.
                    const bool want = ((mask & 7) && colourBlends) || ((mask & 8) && alphaBlends);
                    ASSERT_EQ(GSDevice::BlendStateIsActive(state, mask), want)
                        << src << " " << dst << " mask " << mask;
                    state.enable = 0;
                    ASSERT_FALSE(GSDevice::BlendStateIsActive(state, mask));
                }
            }
        }
    }
}

TEST(OrvexGsConvert, ComputeCopyArea) {
    const GSVector4i full{0, 0, 640, 448};
    // Edges are rounded outwards to multiples of 4, so 5, 6, 101, 99 becomes 4, 4, 104, 100. In
    // the first case rounding alone would give 4, 4, 636, 448, but an area so close to the full
    // one is replaced by the full one. An empty rectangle comes back unrounded, since rounding
    // would give it a width.
    struct Case {
        GSVector4i draw, want;
    } cases[] = {
        {{5, 5, 635, 445}, full},
        {{10, 10, 630, 440}, {8, 8, 632, 440}},
        {{5, 6, 101, 99}, {4, 4, 104, 100}},
        {{5, 5, 5, 100}, {5, 5, 5, 100}},
        {{630, 440, 639, 447}, {628, 440, 640, 448}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GSDevice::ComputeCopyArea(full, c.draw), c.want)
            << c.draw.left << "," << c.draw.top << "," << c.draw.right << "," << c.draw.bottom;
    }
}

TEST(OrvexGsConvert, CopyClearState) {
    vxtest::FakeGSTexture src(GSTexture::TypeTarget, 8, 8, 1, Format::Rgba8);
    vxtest::FakeGSTexture dst(GSTexture::TypeTarget, 8, 8, 1, Format::Rgba8);
    src.SetClearColor(0x11223344);
    src.SetState(GSTexture::State::ClearPending);
    // With true as the last argument the target takes over the pending clear and its colour,
    // whatever it held before.
    EXPECT_TRUE(GSDevice::CopyClearState(&src, &dst, true));
    EXPECT_EQ(dst.GetState(), GSTexture::State::ClearPending);
    EXPECT_EQ(dst.GetClearColor(), 0x11223344u);
    dst.SetState(GSTexture::State::Written);
    // With false the target is not changed to match. The call succeeds only if the target already
    // waits for a clear to the same value, so written contents, or a colour that differs by one,
    // give false.
    EXPECT_FALSE(GSDevice::CopyClearState(&src, &dst, false));
    dst.SetState(GSTexture::State::ClearPending);
    EXPECT_TRUE(GSDevice::CopyClearState(&src, &dst, false));
    dst.SetClearColor(0x11223345);
    EXPECT_FALSE(GSDevice::CopyClearState(&src, &dst, false));

    vxtest::FakeGSTexture ds(GSTexture::TypeDepth, 8, 8, 1, Format::D32S8);
    vxtest::FakeGSTexture dd(GSTexture::TypeDepth, 8, 8, 1, Format::D32S8);
    ds.SetClearDepth(0.5f);
    dd.SetClearDepth(0.5f);
    dd.SetState(GSTexture::State::ClearPending);
    EXPECT_TRUE(GSDevice::CopyClearState(&ds, &dd, false));
    ds.SetClearDepth(std::numeric_limits<float>::quiet_NaN());
    dd.SetClearDepth(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(GSDevice::CopyClearState(&ds, &dd, false)) << "NaN equals nothing";
}

TEST(OrvexGsConvert, StretchFormsAndBatches) {
    vxtest::FakeGSDevice device;
    vxtest::FakeGSTexture colour(GSTexture::TypeTarget, 8, 8, 1, Format::Rgba8);
    vxtest::FakeGSTexture depth(GSTexture::TypeDepth, 8, 8, 1, Format::D32S8);
    // The short forms all end in one StretchRect on the device. 32 to 16 bits into a depth texture
    // picks shader 19, and the four channel flags true, false, true, false become mask 1 + 4 = 5.
    device.ConvertFormatTexture(&colour, &depth, true, 32, 16);
    device.StretchRectChannels(&colour, {0, 0, 1, 1}, &colour, {0, 0, 8, 8}, true, false, true,
                               false, 32, 32);
    device.StretchRect(&colour, &colour, GSVector4{0, 0, 4, 4},
                       GSMakeConvertConfig(ShaderConvert::COPY, 15, false, false), true);
    EXPECT_EQ(device.calls,
              (std::vector<std::string>{"StretchRect shader=19 mask=15 depth=1 linear=0",
                                        "StretchRect shader=0 mask=5 depth=0 linear=0",
                                        "StretchRect shader=0 mask=15 depth=0 linear=1"}));

    GSStretchRect rects[4];
    // These addresses are made up and serve as sort keys only; the sort must not look inside the
    // textures.
    auto* a = reinterpret_cast<GSTexture*>(0x2000);
    auto* b = reinterpret_cast<GSTexture*>(0x1000);
    rects[0].tex = a;
    rects[0].linear = 1;
    rects[1].tex = b;
    rects[2].tex = a;
    rects[2].linear = 0;
    rects[3].tex = b;
    rects[3].linear = 1;
    // The order is by texture address and then by the linear flag, which puts rects that share
    // texture and filter side by side. rects[1] has no flag set here and relies on its default of
    // 0 to come before rects[3].
    GSDevice::SortStretchBatch(rects, 4);
    EXPECT_EQ(rects[0].tex, b);
    EXPECT_EQ(rects[0].linear, 0u);
    EXPECT_EQ(rects[1].tex, b);
    EXPECT_EQ(rects[2].tex, a);
    EXPECT_EQ(rects[2].linear, 0u);
    EXPECT_EQ(rects[3].linear, 1u);
}

TEST(OrvexGsConvert, QuadIndicesAndResourceText) {
    std::vector<std::uint16_t> indices(GSDevice::kQuadIndexCount);
    GSDevice::FillQuadIndexBuffer(indices.data());
    // 98298 is 16383 quads of 6 indices. The last quad starts at vertex 16382 × 4 = 65528 and ends
    // at 65531. One quad more would use 65535, the value that means primitive restart for 16-bit
    // indices.
    EXPECT_EQ(indices.size(), 98298u);
    EXPECT_EQ((std::vector<std::uint16_t>(indices.begin(), indices.begin() + 12)),
              (std::vector<std::uint16_t>{0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7}));
    EXPECT_EQ(indices.back(), 65535u - 4);

    vxtest::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "shaders/common");
    // The stream is a temporary, so it is closed at the end of this statement and the text is on
    // disk before it is read.
    std::ofstream(folder.path() / "shaders/common/fxaa.fx") << "float4 ps_main();\n";
    GSSetResourcesFolder(folder.path().string());
    EXPECT_EQ(readResourceText("shaders/common/fxaa.fx"),
              std::optional<std::string>("float4 ps_main();\n"));
    EXPECT_FALSE(readResourceText("shaders/common/missing.fx").has_value());
    // The folder setting is global, and the temporary folder belongs to this test alone.
    GSSetResourcesFolder({});
}
