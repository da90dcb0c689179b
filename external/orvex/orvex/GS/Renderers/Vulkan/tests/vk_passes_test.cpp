// The shared shader selectors and the convert table, the assembled GLSL
// text, creation of the render passes and fixed pipelines, samplers, and the
// utility passes read back and compared with models of what they compute.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKShaderCache.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSDeviceSelectors.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/FileSystem.h"
#include "runtime/gs/gs.h"
#include "vk_test_support.h"

using namespace OrvexGs;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vxvk::DeviceEnvironment);

using S = ShaderConvert;
using Format = GSTexture::Format;

// ---- Selectors and the convert table. ----

TEST(OrvexVkPassesTables, ConvertSelectorPositionsFollowTheTable) {
    // A position of 255 marks a selector that has no row: COPY with the depth bit set, for
    // instance. Where a shader has a row for each write mask, the mask is simply added to the
    // shader's first row, so COPY with mask 5 is 41 + 5 = 46 and RTA_CORRECTION with mask 3 is 57
    // + 3 = 60.
    struct Case {
        S shader;
        std::uint32_t mask;
        bool depth, bilinear;
        std::uint32_t position;
    } const cases[] = {
        {S::DEPTH_COPY, 15, false, false, 0},
        {S::DEPTH_COPY, 15, true, false, 1},
        {S::RGB5A1_TO_16_BITS, 15, false, false, 2},
        {S::COLCLIP_RESOLVE, 15, false, false, 8},
        {S::RTA_DECORRECTION, 15, false, false, 9},
        {S::DEPTH32_TO_RGBA8, 15, false, false, 13},
        {S::DEPTH32_TO_RGB8, 7, false, false, 14},
        {S::DEPTH16_TO_RGB5A1, 15, false, false, 15},
        {S::RGBA8_TO_DEPTH32, 15, false, false, 16},
        {S::RGBA8_TO_DEPTH32, 15, true, true, 19},
        {S::RGBA8_TO_DEPTH24, 15, true, false, 21},
        {S::RGBA8_TO_DEPTH16, 15, false, true, 26},
        {S::RGB5A1_TO_DEPTH16, 15, true, true, 31},
        {S::DEPTH32_TO_DEPTH24, 15, true, false, 33},
        {S::PRIMID_TO_RGBA8, 15, false, false, 34},
        {S::YUV, 15, false, false, 40},
        {S::COPY, 0, false, false, 41},
        {S::COPY, 5, false, false, 46},
        {S::COPY, 15, false, false, 56},
        {S::RTA_CORRECTION, 0, false, false, 57},
        {S::RTA_CORRECTION, 3, false, false, 60},
        {S::COPY, 15, true, false, 255},
        {S::DEPTH32_TO_RGBA8, 15, true, false, 255},
    };
    for (const Case& c : cases) {
        // The selector is packed by hand, so the bit layout itself is under test: shader in the
        // low byte, write mask from bit 8, depth output in bit 16, bilinear in bit 17.
        // DEPTH32_TO_RGB8 with mask 7 thus becomes the shader number with 0x700 on top.
        const ConvertSelector sel{static_cast<std::uint32_t>(c.shader) | (c.mask << 8) |
                                  (c.depth ? 1u << 16 : 0u) | (c.bilinear ? 1u << 17 : 0u)};
        EXPECT_EQ(ConvertSelectorPosition(sel), c.position) << int(c.shader) << " " << c.mask;
        // 255 is no index into the rows, so the way back from position to shader and mask is
        // checked just for selectors that have a row.
        if (c.position != 255) {
            EXPECT_EQ(ConvertSelectorTable.rows[c.position].Shader(), c.shader);
            EXPECT_EQ(ConvertSelectorTable.rows[c.position].WriteMask(), c.mask);
        }
    }
    // Every row is found again at its own position.
    for (std::uint32_t i = 0; i < ConvertSelectorTableType::kRows; ++i)
        EXPECT_EQ(ConvertSelectorPosition(ConvertSelectorTable.rows[i]), i) << i;
    // The full mask depends on the shader: for DEPTH32_TO_RGB8 it must lead to row 14, which the
    // cases above list with mask 7 and not 15.
    EXPECT_EQ(ConvertSelectorPosition(ConvertSelectorFullMask(S::DEPTH32_TO_RGB8)), 14u);
    EXPECT_EQ(ConvertSelectorPosition(ConvertSelectorFullMask(S::CLUT_8)), 39u);
}

// Sizes and offsets are held to literal numbers, so that a field inserted, reordered or padded
// differently fails here by name instead of showing up as wrong values in a pass. A size alone
// would miss two fields of equal width changing places, hence the offset beside it.
TEST(OrvexVkPassesTables, ConstantBlocksHaveTheirSizesAndOffsets) {
    struct Case {
        const char* name;
        std::size_t size, offset, expectedSize, expectedOffset;
    } const cases[] = {
        {"present time", sizeof(PresentConstants), offsetof(PresentConstants, time), 96, 80},
        {"present source size", sizeof(PresentConstants), offsetof(PresentConstants, sourceSize),
         96, 64},
        {"merge EMODC", sizeof(MergeConstants), offsetof(MergeConstants, emodc), 32, 20},
        {"interlace", sizeof(InterlaceConstants), offsetof(InterlaceConstants, weight), 16, 12},
        {"shade boost", sizeof(ShadeBoostConstants), 0, 16, 0},
        {"sharpening top", sizeof(SharpeningConstants), offsetof(SharpeningConstants, regionTop),
         48, 36},
        {"downsample factor", sizeof(DownsampleConstants), offsetof(DownsampleConstants, factor),
         32, 24},
        {"clut start", sizeof(ClutConstants), offsetof(ClutConstants, destinationStart), 32, 24},
        {"indexed PSM", sizeof(IndexedTextureConstants),
         offsetof(IndexedTextureConstants, sourcePsm), 32, 24},
        {"stretch colour", sizeof(StretchVertex), offsetof(StretchVertex, colour), 32, 28},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.size, c.expectedSize) << c.name;
        EXPECT_EQ(c.offset, c.expectedOffset) << c.name;
    }
}

// The fields must tile the key: no bit may belong to two fields, and the bits claimed in each of
// the four words must add up to the totals below. A new field therefore needs free bits and a new
// total here.
TEST(OrvexVkPassesTables, PixelKeyFieldsCoverEveryReadBitOnce) {
    std::uint32_t seen[4] = {};
    for (const PixelKeyField& f : kPixelKeyFields) {
        // The mask is built in 32 bits, so a field has to be narrower than 32 and lie within one
        // word. A field 5 bits wide at shift 25 gives 0x1F << 25 = 0x3E000000.
        const std::uint32_t mask = ((1u << f.width) - 1) << f.shift;
        EXPECT_EQ(seen[f.word] & mask, 0u) << f.name;
        seen[f.word] |= mask;
    }
    EXPECT_EQ(seen[0], 0xFFFFFFFFu);
    EXPECT_EQ(seen[1], 0xFFFFFFFFu);
    // Bit 31 of word 2 and the bits of word 3 above bit 1 belong to no field.
    // TwoPixelKeysDifferingInAnUnreadBitAreTwoEntries sets such bits on purpose, so it has to
    // follow when these totals change.
    EXPECT_EQ(seen[2], 0x7FFFFFFFu);
    EXPECT_EQ(seen[3], 0x3u);
    PixelPermutationKey k;
    k.Set(PixelField::ANISOTROPIC_FILTERING, 0x1F);
    k.Set(PixelField::TFX, 4);
    EXPECT_EQ(k.words[2], 0x1Fu << 25);
    EXPECT_EQ(k.words[0], 4u << 24);
    EXPECT_EQ(k.Get(PixelField::ANISOTROPIC_FILTERING), 0x1Fu);
}

// ---- Shader text. ----

TEST(OrvexVkPassesShaderText, PrefixForEachCapabilityCombination) {
    const std::string base = "#version 460 core\n"
                             "#extension GL_EXT_samplerless_texture_functions : require\n";
    // Each of the low four bits switches one capability, so the sixteen rounds go through every
    // combination. The failure message prints the number: 5 would mean texture barrier and
    // framebuffer fetch without the other two.
    for (unsigned bits = 0; bits < 16; ++bits) {
        GlslCapabilities caps;
        caps.textureBarrier = bits & 1;
        caps.feedbackLoopLayout = bits & 2;
        caps.framebufferFetch = bits & 4;
        caps.rasterOrderViews = bits & 8;
        std::string expected = base;
        // A missing texture barrier outranks the feedback loop layout, and framebuffer fetch makes
        // the layout define unnecessary. So bits 2 gives just the DISABLE line, bits 3 gives
        // HAS_FEEDBACK_LOOP_LAYOUT, and bits 7 gives neither of the two.
        if (!caps.textureBarrier)
            expected += "#define DISABLE_TEXTURE_BARRIER 1\n";
        else if (caps.feedbackLoopLayout && !caps.framebufferFetch)
            expected += "#define HAS_FEEDBACK_LOOP_LAYOUT 1\n";
        // Raster order views are independent of the barrier branch: bits 8 yields the DISABLE line
        // followed by both extension lines. The order counts, since the whole text is compared.
        if (caps.rasterOrderViews)
            expected += "#extension GL_ARB_fragment_shader_interlock : require\n"
                        "#extension GL_ARB_shader_image_load_store : require\n";
        std::string text;
        GSDeviceVK::WriteGlslHeader(text, caps);
        EXPECT_EQ(text, expected) << bits;
        if (!caps.textureBarrier) {
            EXPECT_NE(text.find("#define DISABLE_TEXTURE_BARRIER 1\n"), std::string::npos);
            EXPECT_EQ(text.find("HAS_FEEDBACK_LOOP_LAYOUT"), std::string::npos);
        }
    }
}

TEST(OrvexVkPassesShaderText, VertexDefinitionsInOrder) {
    GlslCapabilities caps;
    caps.textureBarrier = true;
    std::string header;
    GSDeviceVK::WriteGlslHeader(header, caps);
    // The cases pin the key's bits: 0x08 sets the point size alone, and 0x21 sets VS_FST through
    // bit 0 and VS_EXPAND to 2 through bits 4 to 6. In 0xF7 bit 7 is set as well, yet VS_EXPAND
    // stays 7, so that bit must be masked off. The provoking vertex comes from the separate
    // argument and not from the key.
    struct Case {
        std::uint8_t key;
        bool last;
        const char* lines;
    } const cases[] = {
        {0x08, false,
         "#define VS_TME 0\n#define VS_FST 0\n#define VS_IIP 0\n#define VS_POINT_SIZE 1\n"
         "#define VS_EXPAND 0\n#define VS_PROVOKING_VERTEX_LAST 0\n"},
        {0xF7, true,
         "#define VS_TME 1\n#define VS_FST 1\n#define VS_IIP 1\n#define VS_POINT_SIZE 0\n"
         "#define VS_EXPAND 7\n#define VS_PROVOKING_VERTEX_LAST 1\n"},
        {0x21, false,
         "#define VS_TME 0\n#define VS_FST 1\n#define VS_IIP 0\n#define VS_POINT_SIZE 0\n"
         "#define VS_EXPAND 2\n#define VS_PROVOKING_VERTEX_LAST 0\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GSDeviceVK::VertexShaderText(caps, VertexPermutationKey{c.key}, c.last, "BODY"),
                  header + "#define VERTEX_SHADER 1\n" + c.lines + "BODY")
            << int(c.key);
}

TEST(OrvexVkPassesShaderText, SixtyTwoFragmentLinesInOrder) {
    // The names stand in the order in which the defines must be written. The expected text is
    // built from this list and compared as one string, so a define that is moved, added or left
    // out needs the same change here and in the count below.
    static const char* const order[] = {"PS_FST",
                                        "PS_WMS",
                                        "PS_WMT",
                                        "PS_ADJS",
                                        "PS_ADJT",
                                        "PS_AEM_FMT",
                                        "PS_PAL_FMT",
                                        "PS_DST_FMT",
                                        "PS_DEPTH_FMT",
                                        "PS_CHANNEL_FETCH",
                                        "PS_URBAN_CHAOS_HLE",
                                        "PS_TALES_OF_ABYSS_HLE",
                                        "PS_AEM",
                                        "PS_TFX",
                                        "PS_TCC",
                                        "PS_ATST",
                                        "PS_AFAIL",
                                        "PS_FOG",
                                        "PS_BLEND_HW",
                                        "PS_A_MASKED",
                                        "PS_FBA",
                                        "PS_LTF",
                                        "PS_AUTOMATIC_LOD",
                                        "PS_MANUAL_LOD",
                                        "PS_COLCLIP",
                                        "PS_DATE",
                                        "PS_TCOFFSETHACK",
                                        "PS_REGION_RECT",
                                        "PS_BLEND_A",
                                        "PS_BLEND_B",
                                        "PS_BLEND_C",
                                        "PS_BLEND_D",
                                        "PS_BLEND_MIX",
                                        "PS_ROUND_INV",
                                        "PS_FIXED_ONE_A",
                                        "PS_IIP",
                                        "PS_SHUFFLE",
                                        "PS_SHUFFLE_SAME",
                                        "PS_PROCESS_BA",
                                        "PS_PROCESS_RG",
                                        "PS_SHUFFLE_ACROSS",
                                        "PS_READ16_SRC",
                                        "PS_WRITE_RG",
                                        "PS_FBMASK",
                                        "PS_COLCLIP_HW",
                                        "PS_RTA_CORRECTION",
                                        "PS_RTA_SRC_CORRECTION",
                                        "PS_DITHER",
                                        "PS_DITHER_ADJUST",
                                        "PS_ZCLAMP",
                                        "PS_ZFLOOR",
                                        "PS_PABE",
                                        "PS_SCANMSK",
                                        "PS_TEX_IS_FB",
                                        "PS_NO_COLOR",
                                        "PS_NO_COLOR1",
                                        "PS_ZTST",
                                        "PS_AA1",
                                        "PS_ABE",
                                        "PS_ANISOTROPIC_FILTERING",
                                        "PS_ROV_COLOR",
                                        "PS_ROV_DEPTH"};
    static_assert(std::size(order) == 62);
    std::mt19937 rng(65);
    for (int round = 0; round < 4; ++round) {
        // All 128 bits of the key are random, those that no field reads included, so a stray bit
        // leaking into a define would show. The fixed seed gives the same four keys on every run.
        PixelPermutationKey key;
        for (auto& w : key.words)
            w = static_cast<std::uint32_t>(rng());
        GlslCapabilities caps;
        std::string expected;
        GSDeviceVK::WriteGlslHeader(expected, caps);
        expected += "#define FRAGMENT_SHADER 1\n";
        for (const char* name : order) {
            // Fields are looked up by name, so the order of the defines is checked without relying
            // on the order of kPixelKeyFields.
            const PixelKeyField* f = std::find_if(
                std::begin(kPixelKeyFields), std::end(kPixelKeyFields),
                [&](const PixelKeyField& d) { return std::strcmp(d.name, name) == 0; });
            // This has to stop the test, because the next line reads through f and the end of the
            // table is not a field.
            ASSERT_NE(f, std::end(kPixelKeyFields)) << name;
            const std::uint32_t v = (key.words[f->word] >> f->shift) & ((1u << f->width) - 1);
            expected += fmt::format("#define {} {}\n", name, v);
        }
        expected += "TFX";
        EXPECT_EQ(GSDeviceVK::PixelShaderText(caps, key, "TFX"), expected);
    }
}

TEST(OrvexVkPassesShaderText, UtilityTextRenamesOnlyAGivenEntry) {
    GlslCapabilities caps;
    std::string header;
    GSDeviceVK::WriteGlslHeader(header, caps);
    EXPECT_EQ(GSDeviceVK::UtilityShaderText(caps, true, "SRC", nullptr),
              header + "#define FRAGMENT_SHADER 1\nSRC");
    EXPECT_EQ(GSDeviceVK::UtilityShaderText(caps, false, "SRC", nullptr),
              header + "#define VERTEX_SHADER 1\nSRC");
    // The define goes after the stage line and before the source, so the preprocessor renames the
    // chosen function to main, the entry name GLSL expects. One source can then hold several entry
    // functions and be compiled once for each of them.
    EXPECT_EQ(GSDeviceVK::UtilityShaderText(caps, true, "SRC", "ps_copy"),
              header + "#define FRAGMENT_SHADER 1\n#define ps_copy main\nSRC");
    EXPECT_EQ(GSDeviceVK::UtilityShaderText(caps, true, "SRC", nullptr).find(" main\n"),
              std::string::npos);
}

// ---- The device after creation. ----

class OrvexVkPassesCreate : public vxvk::VkDeviceTest {};

// Goes through every argument combination of TfxPass, 2 x 2 x 2 x 3 x 2 x 2 x 3 x 3 = 864 in all,
// and checks that a pass exists just where it should. After that come the fixed pipelines, the two
// standard samplers and the cache of passes by key.
TEST_F(OrvexVkPassesCreate, PassTableAndFixedPipelinesAreBuilt) {
    GSDeviceVK* dev = vxvk::Device();
    std::size_t filled = 0;
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned d = 0; d < 2; ++d)
            for (unsigned w = 0; w < 2; ++w)
                for (unsigned s = 0; s < 3; ++s)
                    for (unsigned cf = 0; cf < 2; ++cf)
                        for (unsigned df = 0; df < 2; ++df)
                            for (unsigned co = 0; co < 3; ++co)
                                for (unsigned dop = 0; dop < 3; ++dop) {
                                    const VkRenderPass p =
                                        dev->TfxPass(c, d, w, s, cf, df, co, dop);
                                    // The value 2 for the fourth argument is a hole in the table:
                                    // it must give a null handle whatever the other arguments are.
                                    if (s == 2) {
                                        EXPECT_EQ(p, VK_NULL_HANDLE);
                                    } else {
                                        EXPECT_NE(p, VK_NULL_HANDLE);
                                        ++filled;
                                    }
                                }
    // A third of the 864 combinations, 288, have s equal to 2 and stay empty, which leaves 576.
    EXPECT_EQ(filled, 576u);
    for (VkPipeline p : dev->FixedPipelines())
        EXPECT_NE(p, VK_NULL_HANDLE);
    EXPECT_TRUE(dev->FeatureFlags().Has(GSDeviceFeatureFlags::sharpening_available));
    EXPECT_NE(dev->PointSampler(), VK_NULL_HANDLE);
    EXPECT_NE(dev->LinearSampler(), VK_NULL_HANDLE);
    // The same key gives the same pass; a new key makes one more.
    const std::size_t before = dev->RenderPassCount();
    EXPECT_EQ(dev->RenderPassForKey(0x01B00025), dev->RenderPassForKey(0x01B00025));
    // The count was taken before the two calls above, so the key must have had its pass already,
    // from the device's creation or an earlier request; a first-time key would raise the count.
    EXPECT_EQ(dev->RenderPassCount(), before);
    // The low bits of the key carry the VkFormat. The expected growth by exactly one holds only as
    // long as nothing has asked this device for this key before.
    EXPECT_NE(dev->RenderPassForKey(0x01B20000 | VK_FORMAT_R8_UNORM), VK_NULL_HANDLE);
    EXPECT_EQ(dev->RenderPassCount(), before + 1);
}

// Cuts every shader out of the cache's blob file by the offset and length in the index, writes
// each to a file of its own and runs the SPIR-V validator over them all. This covers the stored
// bytes and the index together: a wrong offset would hand the validator a broken module.
TEST_F(OrvexVkPassesCreate, EveryStoredBlobPassesSpirvVal) {
    ASSERT_NE(vulkanShaderCache, nullptr);
    const std::string blobPath =
        pathCombine(vulkanDeviceFolders().cache, "vulkan_shaders_debug.bin");
    std::optional<std::vector<std::uint8_t>> blob = fsReadFileBytes(blobPath.c_str());
    ASSERT_TRUE(blob.has_value());
    const std::string folder = vxvk::MakeTempFolder("spirv");
    std::size_t n = 0;
    std::string files;
    for (const auto& [key, stored] : vulkanShaderCache->Entries()) {
        // The range is checked before the pointer below is formed from it. The length is counted
        // in 32-bit words, and 4ull makes the sum 64 bits wide so that a corrupt entry cannot wrap
        // round and pass.
        ASSERT_LE(stored.offset + stored.words * 4ull, blob->size());
        const std::string path = fmt::format("{}/{}.spv", folder, n++);
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the file is complete before the validator opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(blob->data() + stored.offset), stored.words * 4);
        files += " " + path;
    }
    // Without a lower bound an empty cache would pass, since a loop over no files prints nothing
    // either.
    ASSERT_GT(n, 60u);
    // Success is silence. Error output is folded in by 2>&1, and the echo makes a non-zero exit
    // visible even if the tool prints nothing; a validator that is not installed therefore fails
    // the test as well.
    const std::string out = vxvk::RunCommand(
        "for f in" + files + "; do spirv-val --target-env vulkan1.1 $f || echo BAD $f; done 2>&1");
    EXPECT_EQ(out, "");
}

// Modules are cached by the whole key and not by the text it produces: a, b and c differ only in
// bits that no field reads. The text of a and b is compared to show that, and still each of the
// three must get an entry of its own.
TEST_F(OrvexVkPassesCreate, TwoPixelKeysDifferingInAnUnreadBitAreTwoEntries) {
    GSDeviceVK* dev = vxvk::Device();
    PixelPermutationKey a, b;
    a.Set(PixelField::TFX, 2);
    b = a;
    // Bit 31 of word 2, and bit 9 of word 3 for c below, lie outside the totals that
    // PixelKeyFieldsCoverEveryReadBitOnce checks.
    b.words[2] |= 1u << 31;
    PixelPermutationKey c = a;
    c.words[3] |= 1u << 9;
    const GlslCapabilities caps = dev->ShaderCapabilities();
    EXPECT_EQ(GSDeviceVK::PixelShaderText(caps, a, dev->TfxSource()),
              GSDeviceVK::PixelShaderText(caps, b, dev->TfxSource()));
    const std::size_t before = dev->FragmentModuleCount();
    // Each key is an entry of its own and is not built again.
    dev->FragmentModuleFor(a);
    dev->FragmentModuleFor(b);
    dev->FragmentModuleFor(c);
    // Taken after all three keys have been asked for, so that the repeated request for b is the
    // only thing that could still raise the count.
    const std::uint32_t compiles = VKShaderCache::s_compileCount;
    dev->FragmentModuleFor(b);
    EXPECT_EQ(VKShaderCache::s_compileCount, compiles);
    // Three new entries are right only if none of the three keys was requested from this device
    // before; a test that used TFX 2 alone on the same device would change the sum.
    EXPECT_EQ(dev->FragmentModuleCount(), before + 3);
}

// The compile count is a static of the cache class and so outlives the device. If it stands still
// over the second creation, every shader needed at start-up came out of what the first run stored,
// and the pipelines below show that those stored shaders still build.
TEST_F(OrvexVkPassesCreate, ASecondCreateCompilesNothing) {
    const std::uint32_t compiles = VKShaderCache::s_compileCount;
    ASSERT_TRUE(vxvk::RecreateDevice());
    EXPECT_EQ(VKShaderCache::s_compileCount, compiles);
    for (VkPipeline p : vxvk::Device()->FixedPipelines())
        EXPECT_NE(p, VK_NULL_HANDLE);
}

// ---- Samplers. ----

VkSamplerCreateInfo g_lastSampler;
// Holds the driver's function while the hook is installed; the hook calls it, so it has to be set
// before Vulkan::vkCreateSampler is replaced.
PFN_vkCreateSampler g_realCreateSampler = nullptr;
bool g_failSampler = false;

// Stands in for vkCreateSampler: it records the create info, then either reports a failure or
// passes the call on. The record is made first, so a failed attempt is visible too. The copy is
// shallow, and a pNext chain must not be followed after the call has returned.
VKAPI_ATTR VkResult VKAPI_CALL capturingCreateSampler(VkDevice device,
                                                      const VkSamplerCreateInfo* info,
                                                      const VkAllocationCallbacks* alloc,
                                                      VkSampler* out) {
    g_lastSampler = *info;
    if (g_failSampler)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return g_realCreateSampler(device, info, alloc, out);
}

// Swaps the global function pointer for the length of one test. Every later sampler creation goes
// through the same pointer, so it must be put back whatever the test did, which is why this sits
// in SetUp and TearDown and not in the test bodies.
class OrvexVkPassesSamplers : public vxvk::VkDeviceTest {
protected:
    void SetUp() override {
        VkDeviceTest::SetUp();
        // The order matters: saving the pointer after the replacement would store the hook itself,
        // and the hook would then call itself without end.
        g_realCreateSampler = Vulkan::vkCreateSampler;
        Vulkan::vkCreateSampler = capturingCreateSampler;
        // The flag is a global and would carry over from a test that ended with it still set.
        g_failSampler = false;
    }
    void TearDown() override {
        Vulkan::vkCreateSampler = g_realCreateSampler;
        VkDeviceTest::TearDown();
    }
};

// Neighbouring cases isolate single bits of the key: 0x2C and 0x28 differ in bit 2 alone, which
// switches the magnification filter, and 0x28 and 0x68 in bit 6, which lowers maxLod from 1000 to
// 0.25. 0x12 sets bit 1 without bit 0 and so repeats in V but not in U.
TEST_F(OrvexVkPassesSamplers, KeysGiveTheirCreateInfo) {
    GSDeviceVK* dev = vxvk::Device();
    struct Case {
        std::uint8_t key;
        VkFilter mag, min;
        VkSamplerMipmapMode mip;
        VkSamplerAddressMode u, v;
        // A limit of 0.25 rather than 0 keeps the minification filter reachable, since Vulkan
        // magnifies at a level of detail of 0 or below. With nearest mipmapping 0.25 still rounds
        // to level 0, so no smaller level is read.
        float maxLod;
    } const cases[] = {
        {0x07, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST,
         VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT, 0.25f},
        {0x2C, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1000.0f},
        {0x28, VK_FILTER_NEAREST, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1000.0f},
        {0x68, VK_FILTER_NEAREST, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.25f},
        {0x0C, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.25f},
        {0x12, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000.0f},
    };
    for (const Case& c : cases) {
        // The record is cleared so that it can hold nothing but this key's call. That relies on
        // the key not being cached yet: a cached sampler does not reach the hook, and the
        // comparisons would then see zeros.
        g_lastSampler = {};
        ASSERT_NE(dev->GetSampler(SamplerKey{c.key}), VK_NULL_HANDLE);
        const VkSamplerCreateInfo& i = g_lastSampler;
        EXPECT_EQ(i.magFilter, c.mag) << int(c.key);
        EXPECT_EQ(i.minFilter, c.min) << int(c.key);
        EXPECT_EQ(i.mipmapMode, c.mip) << int(c.key);
        EXPECT_EQ(i.addressModeU, c.u) << int(c.key);
        EXPECT_EQ(i.addressModeV, c.v) << int(c.key);
        EXPECT_EQ(i.addressModeW, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
        EXPECT_EQ(i.maxLod, c.maxLod) << int(c.key);
        EXPECT_EQ(i.minLod, 0.0f);
        EXPECT_EQ(i.maxAnisotropy, 1.0f);
        EXPECT_FALSE(i.anisotropyEnable);
        EXPECT_FALSE(i.compareEnable);
        EXPECT_EQ(i.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
    }
    // A second request is answered from the cache.
    g_lastSampler = {};
    dev->GetSampler(SamplerKey{0x07});
    // A filled-in create info carries the sampler structure type, which is not 0, so a zero here
    // proves that the hook was not called.
    EXPECT_EQ(g_lastSampler.sType, 0);
}

// A failure must leave no entry behind. Otherwise the null handle would be handed out for this key
// from then on, and the second request, made once creation works again, could not succeed.
TEST_F(OrvexVkPassesSamplers, AFailedCreationIsNotCached) {
    GSDeviceVK* dev = vxvk::Device();
    const std::size_t before = dev->SamplerCount();
    g_failSampler = true;
    vxvk::ClearLog();
    EXPECT_EQ(dev->GetSampler(SamplerKey{0x51}), VK_NULL_HANDLE);
    EXPECT_TRUE(vxvk::LogHas("(GetSampler) vkCreateSampler() failed: "));
    EXPECT_EQ(dev->SamplerCount(), before);
    g_failSampler = false;
    EXPECT_NE(dev->GetSampler(SamplerKey{0x51}), VK_NULL_HANDLE);
    EXPECT_EQ(dev->SamplerCount(), before + 1);
}

// The sampler for 0x33 is there to be dropped: after the reset the cache holds exactly the point
// and linear samplers, and both must already exist again without anyone asking for them.
TEST_F(OrvexVkPassesSamplers, ResetRecreatesThePointAndLinearSamplers) {
    GSDeviceVK* dev = vxvk::Device();
    dev->GetSampler(SamplerKey{0x33});
    dev->ResetSamplerStates();
    EXPECT_EQ(dev->SamplerCount(), 2u);
    EXPECT_NE(dev->PointSampler(), VK_NULL_HANDLE);
    EXPECT_NE(dev->LinearSampler(), VK_NULL_HANDLE);
}

// ---- Swap chain. ----

TEST(OrvexVkPassesSwapChain, PresentModeFromTheListAndTheVsyncChoice) {
    using M = VkPresentModeKHR;
    using V = PresentSyncMode;
    // Three kinds of surface: one that offers everything, one with FIFO alone, and one with
    // mailbox but no immediate mode. They drive the fallbacks: disabled goes from immediate to
    // mailbox to FIFO, and mailbox goes to FIFO.
    const std::vector<M> all{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                             VK_PRESENT_MODE_FIFO_KHR};
    const std::vector<M> fifo{VK_PRESENT_MODE_FIFO_KHR};
    const std::vector<M> mailbox{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
    // ChoosePresentMode also rewrites the vsync choice it is given, so that the caller knows what
    // it really got: disabled on the FIFO-only list comes back as FIFO. The field after holds that
    // value, and a null warning means that no fallback may be logged.
    struct Case {
        const std::vector<M>* modes;
        V vsync;
        M mode;
        V after;
        const char* warning;
    } const cases[] = {
        {&all, V::Disabled, VK_PRESENT_MODE_IMMEDIATE_KHR, V::Disabled, nullptr},
        {&all, V::FIFO, VK_PRESENT_MODE_FIFO_KHR, V::FIFO, nullptr},
        {&all, V::Mailbox, VK_PRESENT_MODE_MAILBOX_KHR, V::Mailbox, nullptr},
        {&fifo, V::Disabled, VK_PRESENT_MODE_FIFO_KHR, V::FIFO,
         "Mailbox not supported for vsync-disabled, using FIFO."},
        {&fifo, V::Mailbox, VK_PRESENT_MODE_FIFO_KHR, V::FIFO,
         "Mailbox not supported for vsync-mailbox, using FIFO."},
        {&mailbox, V::Disabled, VK_PRESENT_MODE_MAILBOX_KHR, V::Mailbox,
         "Immediate not supported for vsync-disabled, using mailbox."},
        {&mailbox, V::FIFO, VK_PRESENT_MODE_FIFO_KHR, V::FIFO, nullptr},
    };
    for (const Case& c : cases) {
        vxvk::ClearLog();
        V vsync = c.vsync;
        // Starts as a value that no case expects, so a call that returned true without setting the
        // mode would fail the comparison.
        M mode = VK_PRESENT_MODE_MAX_ENUM_KHR;
        ASSERT_TRUE(VKSwapChain::ChoosePresentMode(*c.modes, vsync, mode));
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(vsync, c.after);
        if (c.warning) {
            EXPECT_TRUE(vxvk::LogHas(c.warning)) << c.warning;
        } else {
            EXPECT_FALSE(vxvk::LogHas("not supported for vsync"));
        }
    }
    V vsync = V::FIFO;
    M mode = VK_PRESENT_MODE_MAX_ENUM_KHR;
    // With an empty list there is nothing to fall back to, not even FIFO, and the result must be
    // false.
    EXPECT_FALSE(VKSwapChain::ChoosePresentMode({}, vsync, mode));
}

// ---- Pixels. ----

constexpr int kW = 16;
constexpr int kH = 8;

// Reads four bytes with the first as the lowest, so red is the low byte: 80 70 60 FF becomes
// 0xFF607080. The last byte is widened to unsigned first, because shifting an int left by 24 could
// run into its sign bit.
std::uint32_t wordOf(const std::uint8_t* c) {
    return c[0] | (c[1] << 8) | (c[2] << 16) | (std::uint32_t{c[3]} << 24);
}

// Maps a 32-bit depth onto 0 to 1, so 0x80000000 becomes 0.5. A float keeps 24 significant bits,
// and larger values are rounded: 0x12345678 comes back from zOf as 0x12345680, and 0xFFFFFFFF
// becomes exactly 1.0.
float depthOf(std::uint32_t z) {
    return static_cast<float>(z) * 0x1p-32f;
}

// The way back from depthOf. 1.0 has to be caught first, since 2 to the power of 32 does not fit
// the result type and the conversion would be undefined; negative input is raised to 0 for the
// same reason.
std::uint32_t zOf(float d) {
    return d >= 1.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(std::max(d, 0.0f) * 0x1p32f);
}

// Keeps the top five bits of each colour and the top bit of alpha, dropping the rest without
// rounding. FF 80 08 80 gives 31 | 16 << 5 | 1 << 10 | 1 << 15 = 0x861F.
std::uint32_t pack16(const std::uint8_t* c) {
    return (c[0] >> 3) | ((c[1] >> 3) << 5) | ((c[2] >> 3) << 10) | ((c[3] >> 7) << 15);
}

// Widens by shifting alone, leaving the low three bits zero, so a full 31 becomes 0xF8 and not
// 0xFF, and a set alpha bit becomes 0x80. 0x861F gives F8 80 08 80.
void unpack16(std::uint32_t h, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>((h & 31) << 3);
    out[1] = static_cast<std::uint8_t>(((h >> 5) & 31) << 3);
    out[2] = static_cast<std::uint8_t>(((h >> 10) & 31) << 3);
    out[3] = (h & 0x8000) ? 0x80 : 0;
}

class OrvexVkPassesPixels : public vxvk::VkDeviceTest {
protected:
    // The null check is an EXPECT because an ASSERT returns without a value and so cannot be used
    // in a function that returns one. The test goes on after a failure here.
    static std::unique_ptr<GSTexture> make(int type, Format f, int w = kW, int h = kH) {
        std::unique_ptr<GSTexture> t(vxvk::Device()->AllocateSurface(type, w, h, 1, f));
        EXPECT_NE(t, nullptr);
        return t;
    }
    static std::unique_ptr<GSTexture>
    withData(int type, Format f, const std::vector<std::uint8_t>& d, int w = kW, int h = kH) {
        std::unique_ptr<GSTexture> t = make(type, f, w, h);
        // For the uncompressed formats used here a block is one pixel, so this is the pixel size
        // and the row pitch follows from it: 16 pixels of Rgba16 make 128 bytes. The data must
        // hold h such rows without padding.
        const int bpp = static_cast<int>(GSTexture::GetCompressedBytesPerBlock(f));
        EXPECT_TRUE(t->Update({0, 0, w, h}, d.data(), w * bpp, 0));
        return t;
    }
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes with
    // every library and a failing pixel number can be reproduced.
    static std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<std::uint8_t> v(n);
        for (auto& b : v)
            b = static_cast<std::uint8_t>(rng());
        return v;
    }
    static std::vector<std::uint8_t> floats(const std::vector<float>& f) {
        std::vector<std::uint8_t> v(f.size() * 4);
        std::memcpy(v.data(), f.data(), v.size());
        return v;
    }
    static std::vector<std::uint8_t> flat(std::uint32_t rgba, int w = kW, int h = kH) {
        std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h * 4);
        for (std::size_t i = 0; i < v.size(); i += 4)
            std::memcpy(&v[i], &rgba, 4);
        return v;
    }
    // Destination rectangles are given in pixels, whereas the source rectangles in these tests run
    // from 0 to 1.
    static GSVector4 whole(GSTexture* t) {
        return {0, 0, static_cast<float>(t->GetWidth()), static_cast<float>(t->GetHeight())};
    }
};

// Each convert row over a random source, against the per-pixel rule.
TEST_F(OrvexVkPassesPixels, ConvertRowsGiveTheirModelPictures) {
    GSDeviceVK* dev = vxvk::Device();
    enum Source { Colour, Depth32, Depth16, Wide, PrimId };
    // A row names a shader, its write mask and filter, the picture it reads and the target it
    // draws into. The tolerance is in steps of a stored channel, except for R32F targets, where
    // any non-zero value just selects the small float margin used in the comparison.
    struct Row {
        S shader;
        std::uint32_t mask;
        bool bilinear;
        Source source;
        Format target;
        int tolerance;
    };
    std::vector<Row> rows = {
        {S::DEPTH_COPY, 15, false, Depth32, Format::R32F, 0},
        {S::RGB5A1_TO_16_BITS, 15, false, Colour, Format::R16UI, 0},
        {S::COLCLIP_INIT, 15, false, Colour, Format::Rgba16, 1},
        {S::COLCLIP_RESOLVE, 15, false, Wide, Format::Rgba8, 0},
        {S::RTA_DECORRECTION, 15, false, Colour, Format::Rgba8, 1},
        {S::TRANSPARENCY_FILTER, 15, false, Colour, Format::Rgba8, 0},
        {S::DEPTH32_TO_16_BITS, 15, false, Depth16, Format::R16UI, 0},
        {S::DEPTH32_TO_32_BITS, 15, false, Depth32, Format::R32UI, 0},
        {S::DEPTH32_TO_RGBA8, 15, false, Depth32, Format::Rgba8, 0},
        {S::DEPTH32_TO_RGB8, 7, false, Depth32, Format::Rgba8, 0},
        {S::DEPTH16_TO_RGB5A1, 15, false, Depth32, Format::Rgba8, 0},
        {S::DEPTH32_TO_DEPTH24, 15, false, Depth32, Format::R32F, 0},
        {S::PRIMID_TO_RGBA8, 15, false, PrimId, Format::Rgba8, 0},
    };
    // Each of the four colour-to-depth shaders runs with and without bilinear reading. The target
    // is R32F, so these are the rows that output depth as a colour.
    for (S s :
         {S::RGBA8_TO_DEPTH32, S::RGBA8_TO_DEPTH24, S::RGBA8_TO_DEPTH16, S::RGB5A1_TO_DEPTH16})
        for (bool b : {false, true})
            rows.push_back({s, 15, b, Colour, Format::R32F, b ? 16 : 0});
    // Every write mask from 0 to 15 is tried for the two shaders that have a row for each. Mask 0
    // must leave the target as it was. With these the list comes to 13 + 8 + 32 = 53 rows.
    for (std::uint32_t m = 0; m < 16; ++m) {
        rows.push_back({S::COPY, m, false, Colour, Format::Rgba8, 0});
        rows.push_back({S::RTA_CORRECTION, m, false, Colour, Format::Rgba8, 1});
    }
    const std::size_t n = kW * kH;
    std::vector<std::uint8_t> colour = randomBytes(n * 4, 7);
    // Every fifth pixel, 26 of the 128, gets an alpha of 0, because TRANSPARENCY_FILTER treats
    // exactly that value differently and random bytes would hit it only about once in 256 pixels.
    for (std::size_t i = 0; i < n; i += 5)
        colour[i * 4 + 3] = 0;
    std::vector<float> depth32(n), depth16(n), prim(n);
    std::mt19937 rng(9);
    // The 16-bit depths and the 24-bit primitive numbers fit a float exactly, so their rows can be
    // compared without a margin. The 32-bit depths are rounded on the way in, and the model works
    // from the rounded float, just as the shader does.
    for (std::size_t i = 0; i < n; ++i) {
        depth32[i] = depthOf(static_cast<std::uint32_t>(rng()));
        depth16[i] = depthOf(static_cast<std::uint32_t>(rng()) & 0xFFFF);
        prim[i] = static_cast<float>(rng() & 0xFFFFFF);
    }
    const std::vector<std::uint8_t> wide = randomBytes(n * 8, 11);
    // The targets start out random, so a channel or pixel that a row should leave alone can be
    // told from one that was written.
    const std::vector<std::uint8_t> before = randomBytes(n * 8, 13);

    for (const Row& r : rows) {
        SCOPED_TRACE(
            fmt::format("shader {} mask {} bilinear {}", int(r.shader), r.mask, r.bilinear));
        std::unique_ptr<GSTexture> src;
        switch (r.source) {
        case Colour:
            src = withData(GSTexture::TypeSampled, Format::Rgba8, colour);
            break;
        case Depth32:
            src = withData(GSTexture::TypeSampled, Format::R32F, floats(depth32));
            break;
        case Depth16:
            src = withData(GSTexture::TypeSampled, Format::R32F, floats(depth16));
            break;
        case Wide:
            src = withData(GSTexture::TypeSampled, Format::Rgba16, wide);
            break;
        case PrimId:
            src = withData(GSTexture::TypeSampled, Format::R32F, floats(prim));
            break;
        }
        const std::uint32_t bpp = GSTexture::GetCompressedBytesPerBlock(r.target);
        std::vector<std::uint8_t> start(before.begin(), before.begin() + n * bpp);
        std::unique_ptr<GSTexture> dst = withData(GSTexture::TypeTarget, r.target, start);
        const ConvertSelector sel{static_cast<std::uint32_t>(r.shader) | (r.mask << 8) |
                                  (r.bilinear ? 1u << 17 : 0u)};
        ASSERT_NE(dev->ConvertPipelineFor(sel), VK_NULL_HANDLE);
        dev->StretchRect(src.get(), {0, 0, 1, 1}, dst.get(), whole(dst.get()), sel, false);
        const std::vector<std::uint8_t> got = vxvk::ReadBack(dst.get(), {0, 0, kW, kH});
        ASSERT_EQ(got.size(), n * bpp);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* c = &colour[i * 4];
            std::uint8_t e[8];
            // The expected pixel starts as what the target held, and each model below overwrites
            // just the bytes its shader writes. Masked channels and discarded pixels are thereby
            // checked to be unchanged.
            std::memcpy(e, &start[i * bpp], bpp);
            auto putWord = [&](std::uint32_t v) { std::memcpy(e, &v, 4); };
            auto putFloat = [&](float v) { std::memcpy(e, &v, 4); };
            switch (r.shader) {
            case S::DEPTH_COPY:
                putFloat(depth32[i]);
                break;
            case S::RGB5A1_TO_16_BITS: {
                const std::uint16_t h = static_cast<std::uint16_t>(pack16(c));
                std::memcpy(e, &h, 2);
                break;
            }
            case S::COLCLIP_INIT:
                // The 8-bit value is stored as the same number in 16 bits and is not stretched to
                // the wider range: 200 stays 200.
                for (int k = 0; k < 4; ++k) {
                    const std::uint16_t v = c[k];
                    std::memcpy(e + 2 * k, &v, 2);
                }
                break;
            case S::COLCLIP_RESOLVE:
                // Just the low byte of each 16-bit channel survives, so values wrap instead of
                // clamping: 0x1234 becomes 0x34. The low byte comes first in memory, hence the
                // step of two.
                for (int k = 0; k < 4; ++k)
                    e[k] = wide[i * 8 + 2 * k];
                break;
            case S::RTA_DECORRECTION:
                std::memcpy(e, c, 3);
                // Scales alpha so that full 255 becomes 128, the reverse of RTA_CORRECTION; 128
                // becomes 64. The rounding may differ by one from the GPU's, which the row's
                // tolerance allows.
                e[3] = static_cast<std::uint8_t>(std::lround(c[3] * 128.0 / 255.0));
                break;
            case S::TRANSPARENCY_FILTER:
                // A pixel with alpha 0 is discarded, so the expected value stays what the target
                // held before.
                if (c[3] != 0)
                    std::memcpy(e, c, 4);
                break;
            case S::DEPTH32_TO_16_BITS: {
                const std::uint16_t z = static_cast<std::uint16_t>(zOf(depth16[i]));
                std::memcpy(e, &z, 2);
                break;
            }
            case S::DEPTH32_TO_32_BITS:
                putWord(zOf(depth32[i]));
                break;
            case S::DEPTH32_TO_RGBA8:
                putWord(zOf(depth32[i]));
                break;
            case S::DEPTH32_TO_RGB8: {
                const std::uint32_t z = zOf(depth32[i]);
                // Three bytes only: the row has mask 7, and the target's alpha must survive.
                std::memcpy(e, &z, 3);
                break;
            }
            case S::DEPTH16_TO_RGB5A1:
                unpack16(zOf(depth32[i]) & 0xFFFF, e);
                break;
            case S::DEPTH32_TO_DEPTH24:
                // The top eight bits are dropped and not shifted out, so the result lies below 2
                // to the power of -8: 0x80000001 would leave the depth of 1.
                putFloat(depthOf(zOf(depth32[i]) & 0xFFFFFF));
                break;
            case S::PRIMID_TO_RGBA8:
                putWord(static_cast<std::uint32_t>(prim[i]));
                break;
            case S::RGBA8_TO_DEPTH32:
                putFloat(depthOf(wordOf(c)));
                break;
            case S::RGBA8_TO_DEPTH24:
                putFloat(depthOf(wordOf(c) & 0xFFFFFF));
                break;
            case S::RGBA8_TO_DEPTH16:
                putFloat(depthOf(wordOf(c) & 0xFFFF));
                break;
            case S::RGB5A1_TO_DEPTH16:
                putFloat(depthOf(pack16(c)));
                break;
            case S::COPY:
            case S::RTA_CORRECTION:
                for (int k = 0; k < 4; ++k) {
                    if (!((r.mask >> k) & 1))
                        continue;
                    e[k] = c[k];
                    // Alpha is scaled by 255 / 128 and capped: 128 becomes 255, and 200 would be
                    // 398 and is held at 255. This applies only when bit 3 of the mask let the
                    // channel through.
                    if (k == 3 && r.shader == S::RTA_CORRECTION)
                        e[3] = static_cast<std::uint8_t>(
                            std::min<long>(std::lround(c[3] * 255.0 / 128.0), 255));
                }
                break;
            default:
                FAIL() << "no model";
            }
            const std::uint8_t* g = &got[i * bpp];
            if (r.target == Format::R32F) {
                float gv, ev;
                std::memcpy(&gv, g, 4);
                std::memcpy(&ev, e, 4);
                // Exact, except where a bilinear read may blend in a
                // neighbour by a rounding-sized weight.
                EXPECT_NEAR(gv, ev, r.tolerance ? 1e-6f : 0.0f) << "pixel " << i;
                // The bit patterns are compared as well, because a difference of zero does not
                // tell 0.0 from -0.0.
                if (!r.tolerance) {
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(gv), std::bit_cast<std::uint32_t>(ev))
                        << "pixel " << i;
                }
            } else if (r.target == Format::Rgba16) {
                for (int k = 0; k < 4; ++k) {
                    std::uint16_t gv, ev;
                    std::memcpy(&gv, g + 2 * k, 2);
                    std::memcpy(&ev, e + 2 * k, 2);
                    EXPECT_LE(std::abs(int(gv) - int(ev)), r.tolerance) << "pixel " << i;
                }
            } else {
                for (std::uint32_t k = 0; k < bpp; ++k)
                    EXPECT_LE(std::abs(int(g[k]) - int(e[k])), r.tolerance)
                        << "pixel " << i << " byte " << k;
            }
            // One wrong shader would otherwise report up to 128 pixels for each remaining row, so
            // the test ends at the first bad pixel.
            if (HasFailure())
                return;
        }
    }
}

// The rows that write depth, into a depth target read back as floats; the
// stencil rows draw into one as well (their stencil is not read back).
TEST_F(OrvexVkPassesPixels, DepthOutputRowsWriteTheirDepth) {
    GSDeviceVK* dev = vxvk::Device();
    const std::size_t n = kW * kH;
    const std::vector<std::uint8_t> colour = randomBytes(n * 4, 61);
    std::vector<float> depth(n);
    std::mt19937 rng(62);
    for (float& d : depth)
        d = depthOf(static_cast<std::uint32_t>(rng()));
    std::unique_ptr<GSTexture> fromColour = withData(GSTexture::TypeSampled, Format::Rgba8, colour);
    std::unique_ptr<GSTexture> fromDepth =
        withData(GSTexture::TypeSampled, Format::R32F, floats(depth));
    int rows = 0;
    // The rows come from the table itself and not from a list, so a depth row added there is drawn
    // here too; it then needs a model below and a new total at the end.
    for (std::uint32_t i = 0; i < ConvertSelectorTableType::kRows; ++i) {
        const ConvertSelector sel = ConvertSelectorTable.rows[i];
        const S s = sel.Shader();
        // The range test relies on the DATM shaders standing next to each other in the
        // enumeration, and the one for the colour sources below does the same for the four
        // colour-to-depth shaders. An enumerator inserted between them would change what is drawn.
        const bool datm = s >= S::DATM_1 && s <= S::DATM_0_RTA_CORRECTION;
        if (!sel.DepthOutput() && !datm)
            continue;
        SCOPED_TRACE(fmt::format("row {}", i));
        ++rows;
        const bool colourSource = datm || (s >= S::RGBA8_TO_DEPTH32 && s <= S::RGB5A1_TO_DEPTH16);
        std::unique_ptr<GSTexture> d = make(GSTexture::TypeDepth, Format::D32S8);
        dev->ClearDepth(d.get(), 0.0f);
        dev->StretchRect(colourSource ? fromColour.get() : fromDepth.get(), {0, 0, 1, 1}, d.get(),
                         whole(d.get()), sel, false);
        const std::vector<std::uint8_t> got = vxvk::ReadBack(d.get(), {0, 0, kW, kH});
        ASSERT_EQ(got.size(), n * 4);
        // The stencil rows leave depth undefined over a whole-target draw.
        for (std::size_t k = 0; k < n && !datm; ++k) {
            const std::uint8_t* c = &colour[k * 4];
            float e = 0.0f;
            switch (s) {
            case S::DEPTH_COPY:
                e = depth[k];
                break;
            case S::DEPTH32_TO_DEPTH24:
                e = depthOf(zOf(depth[k]) & 0xFFFFFF);
                break;
            case S::RGBA8_TO_DEPTH32:
                e = depthOf(wordOf(c));
                break;
            case S::RGBA8_TO_DEPTH24:
                e = depthOf(wordOf(c) & 0xFFFFFF);
                break;
            case S::RGBA8_TO_DEPTH16:
                e = depthOf(wordOf(c) & 0xFFFF);
                break;
            case S::RGB5A1_TO_DEPTH16:
                e = depthOf(pack16(c));
                break;
            default:
                // Zero is what the target was cleared to, so a depth row without a model fails
                // unless its output happens to be zero.
                e = 0.0f;
                break;
            }
            float g;
            std::memcpy(&g, &got[k * 4], 4);
            ASSERT_NEAR(g, e, sel.Option() ? 1e-6f : 0.0f) << "pixel " << k;
        }
    }
    // Four stencil rows and ten depth rows: DEPTH_COPY, DEPTH32_TO_DEPTH24, and the four
    // colour-to-depth shaders with and without bilinear reading. The count guards against the
    // filter above silently skipping rows.
    EXPECT_EQ(rows, 4 + 10);
}

std::uint32_t g_indexedDraws = 0;
PFN_vkCmdDrawIndexed g_realDrawIndexed = nullptr;

// Counts the indexed draws and passes each one on unchanged, so the pictures can be checked along
// with the count.
VKAPI_ATTR void VKAPI_CALL countingDrawIndexed(VkCommandBuffer cmd, std::uint32_t indexCount,
                                               std::uint32_t instances, std::uint32_t firstIndex,
                                               std::int32_t vertexOffset,
                                               std::uint32_t firstInstance) {
    ++g_indexedDraws;
    g_realDrawIndexed(cmd, indexCount, instances, firstIndex, vertexOffset, firstInstance);
}

// A batch may be drawn in one go only as long as neighbouring rectangles share a texture. Order
// must be kept, so a, b, a takes three draws although it has just two textures, while a, a, b
// takes two.
TEST_F(OrvexVkPassesPixels, BatchesSplitWhereTheSourceChanges) {
    GSDeviceVK* dev = vxvk::Device();
    std::unique_ptr<GSTexture> a =
        withData(GSTexture::TypeSampled, Format::Rgba8, flat(0xFF0000FFu));
    std::unique_ptr<GSTexture> b =
        withData(GSTexture::TypeSampled, Format::Rgba8, flat(0xFF00FF00u));
    std::unique_ptr<GSTexture> d = withData(GSTexture::TypeTarget, Format::Rgba8, flat(0));
    auto rect = [](GSTexture* t, float x) {
        GSStretchRect r;
        r.src = {0, 0, 1, 1};
        r.dst = {x, 0, x + 4, 4};
        r.tex = t;
        r.linear = 0;
        r.writeMask = 0xF;
        return r;
    };
    // Installed after the uploads and taken out at the end of the test. The checks in between are
    // EXPECTs, which do not leave the function, so the pointer is restored even after a failure.
    g_realDrawIndexed = Vulkan::vkCmdDrawIndexed;
    Vulkan::vkCmdDrawIndexed = countingDrawIndexed;
    struct Case {
        GSTexture* t[3];
        std::uint32_t draws;
    } const cases[] = {{{a.get(), b.get(), a.get()}, 3},
                       {{a.get(), a.get(), a.get()}, 1},
                       {{a.get(), a.get(), b.get()}, 2}};
    for (const Case& c : cases) {
        const GSStretchRect rects[3] = {rect(c.t[0], 0), rect(c.t[1], 4), rect(c.t[2], 8)};
        g_indexedDraws = 0;
        dev->DrawStretchBatch(rects, 3, d.get(), ConvertSelectorFullMask(S::COPY));
        EXPECT_EQ(g_indexedDraws, c.draws);
        if (c.draws == 1) {
            EXPECT_EQ(dev->IndexCount(), 17u);
        }
        const std::vector<std::uint8_t> got = vxvk::ReadBack(d.get(), {0, 0, kW, kH});
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t want = c.t[k] == a.get() ? 0xFF0000FFu : 0xFF00FF00u;
            // Looks at one pixel inside each 4 x 4 rectangle, at x = 1, 5 and 9 in the top row.
            // The sources are single-coloured, so the colour tells which texture was bound for
            // that rectangle.
            EXPECT_EQ(wordOf(&got[(k * 4 + 1) * 4]), want) << k;
        }
        // Pixel (1, 5) lies below the rectangles, which end at y = 4, and must keep the target's
        // initial zero through all the cases.
        EXPECT_EQ(wordOf(&got[(5 * kW + 1) * 4]), 0u);
    }
    Vulkan::vkCmdDrawIndexed = g_realDrawIndexed;
}

TEST_F(OrvexVkPassesPixels, CopiesOfClearedAndWrittenSources) {
    GSDeviceVK* dev = vxvk::Device();
    const std::vector<std::uint8_t> pattern = randomBytes(kW * kH * 4, 21);
    // A part of a cleared source clears just that rectangle.
    std::unique_ptr<GSTexture> s = make(GSTexture::TypeTarget, Format::Rgba8);
    dev->ClearRenderTarget(s.get(), 0x80402010u);
    std::unique_ptr<GSTexture> d = withData(GSTexture::TypeTarget, Format::Rgba8, pattern);
    // The source rectangle is 4 wide and 3 high, so the clear colour must cover x 5 to 8 and y 3
    // to 5 of the target and nothing beside it.
    dev->CopyRectangle(s.get(), d.get(), {2, 1, 6, 4}, 5, 3);
    std::vector<std::uint8_t> got = vxvk::ReadBack(d.get(), {0, 0, kW, kH});
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool inside = x >= 5 && x < 9 && y >= 3 && y < 6;
            const std::size_t i = (y * kW + x) * 4;
            EXPECT_EQ(wordOf(&got[i]), inside ? 0x80402010u : wordOf(&pattern[i])) << x << "," << y;
        }
    // The whole of it hands the clear on without drawing.
    std::unique_ptr<GSTexture> whole = withData(GSTexture::TypeTarget, Format::Rgba8, pattern);
    dev->CopyRectangle(s.get(), whole.get(), {0, 0, kW, kH}, 0, 0);
    // The pending clear moves to the target as state and colour. No read-back may come before this
    // check, as reading the texture would need the clear to be carried out.
    EXPECT_EQ(whole->GetState(), GSTexture::State::ClearPending);
    EXPECT_EQ(whole->GetClearColor(), 0x80402010u);
    // A written source is copied; an empty rectangle does nothing.
    std::unique_ptr<GSTexture> w = withData(GSTexture::TypeSampled, Format::Rgba8, pattern);
    std::unique_ptr<GSTexture> e =
        withData(GSTexture::TypeTarget, Format::Rgba8, flat(0x11223344u));
    // Left equals right, so the rectangle is empty although its height is 4. A copy that went by
    // the height alone would spoil column 0, which the check below expects to be untouched.
    dev->CopyRectangle(w.get(), e.get(), {4, 2, 4, 6}, 0, 0);
    dev->CopyRectangle(w.get(), e.get(), {4, 2, 10, 6}, 1, 0);
    got = vxvk::ReadBack(e.get(), {0, 0, kW, kH});
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool inside = x >= 1 && x < 7 && y < 4;
            const std::size_t at = (y * kW + x) * 4;
            // The copy moves (4, 2) to (1, 0), so the source of a target pixel lies 3 further
            // right and 2 further down. Outside the rectangle this index can point past the
            // picture, and it is used only inside.
            const std::size_t from = ((y + 2) * kW + x + 3) * 4;
            EXPECT_EQ(wordOf(&got[at]), inside ? wordOf(&pattern[from]) : 0x11223344u)
                << x << "," << y;
        }
    // A copy inside one texture.
    std::unique_ptr<GSTexture> self = withData(GSTexture::TypeTarget, Format::Rgba8, pattern);
    // Source and target areas do not overlap: x 0 to 3 against 10 to 13. All other pixels, the
    // source area included, must come through unchanged.
    dev->CopyRectangle(self.get(), self.get(), {0, 0, 4, 4}, 10, 2);
    got = vxvk::ReadBack(self.get(), {0, 0, kW, kH});
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool inside = x >= 10 && x < 14 && y >= 2 && y < 6;
            const std::size_t at = (y * kW + x) * 4;
            const std::size_t from = inside ? ((y - 2) * kW + x - 10) * 4 : at;
            EXPECT_EQ(wordOf(&got[at]), wordOf(&pattern[from])) << x << "," << y;
        }
}

TEST_F(OrvexVkPassesPixels, FlatPicturesStayFlatUnderThePostPasses) {
    GSDeviceVK* dev = vxvk::Device();
    const std::uint32_t grey = 0xFF607080u;
    std::unique_ptr<GSTexture> s = withData(GSTexture::TypeSampled, Format::Rgba8, flat(grey));
    // Two checks in one: every pixel must equal the first one exactly, and then the first one is
    // compared with the grey it came from, within the tolerance. A pass may thus round the colour,
    // but must do so evenly over the picture. Alpha is not compared.
    auto check = [&](GSTexture* d, const char* what, int tolerance) {
        const std::vector<std::uint8_t> got = vxvk::ReadBack(d, {0, 0, kW, kH});
        for (std::size_t i = 0; i < got.size(); i += 4)
            for (int k = 0; k < 3; ++k)
                ASSERT_LE(std::abs(int(got[i + k]) - int(got[k])), 0) << what << " pixel " << i / 4;
        for (int k = 0; k < 3; ++k)
            EXPECT_LE(std::abs(int(got[k]) - int((grey >> (8 * k)) & 0xFF)), tolerance) << what;
    };
    {
        std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8);
        dev->DoFXAA(s.get(), d.get());
        check(d.get(), "FXAA", 0);
    }
    {
        std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8);
        std::uint32_t constants[10];
        GSDevice::ComputeCASConstants({0, 0, kW, kH}, kW, kH, 50, constants);
        for (bool sharpenOnly : {false, true}) {
            EXPECT_TRUE(dev->RunSharpenShader(s.get(), d.get(), sharpenOnly, constants));
            check(d.get(), "CAS", 1);
        }
    }
    {
        std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8);
        const float neutral[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        dev->RunShadeBoostShader(s.get(), d.get(), neutral);
        check(d.get(), "shade boost", 1);
    }
    for (int mode = 0; mode < 5; ++mode) {
        // The target starts with the same grey because a deinterlace mode may leave lines alone or
        // mix with what is there; such lines then already hold the right colour. Both fields are
        // run into the same target, as in use.
        std::unique_ptr<GSTexture> d = withData(GSTexture::TypeTarget, Format::Rgba8, flat(grey));
        for (float field : {0.0f, 1.0f}) {
            // The field number, the height of one line as a fraction of the picture (1 / 8 =
            // 0.125) and the height in lines; these must agree with the target's size.
            const float constants[4] = {field, 1.0f / kH, float(kH), 0.08f};
            dev->RunInterlaceShader(s.get(), {0, 0, 1, 1}, d.get(), whole(d.get()), mode, false,
                                    constants);
            check(d.get(), "deinterlace", 0);
        }
    }
}

TEST_F(OrvexVkPassesPixels, FXAAChangesOnlyPixelsNearAHardEdge) {
    GSDeviceVK* dev = vxvk::Device();
    constexpr int w = 32, h = 16;
    std::vector<std::uint8_t> picture(w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A slanted edge: the dark part ends at x = 14 in the top row and one pixel further
            // left every second row. The steps are what the filter has something to smooth at.
            const std::uint32_t c = (x + y / 2) < 14 ? 0xFF101010u : 0xFFF0F0F0u;
            std::memcpy(&picture[(y * w + x) * 4], &c, 4);
        }
    std::unique_ptr<GSTexture> s = withData(GSTexture::TypeSampled, Format::Rgba8, picture, w, h);
    std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8, w, h);
    dev->DoFXAA(s.get(), d.get());
    const std::vector<std::uint8_t> got = vxvk::ReadBack(d.get(), {0, 0, w, h});
    int changed = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = (y * w + x) * 4;
            if (wordOf(&got[i]) == wordOf(&picture[i]))
                continue;
            ++changed;
            // Distance to the nearest pixel of the other colour.
            int nearest = 99;
            // Searches the whole picture for the nearest pixel of the other colour, counting a
            // diagonal step as one. The starting value of 99 is larger than any distance in a 32 x
            // 16 picture, so it would fail the limit if no such pixel were found.
            for (int v = 0; v < h; ++v)
                for (int u = 0; u < w; ++u)
                    if (wordOf(&picture[(v * w + u) * 4]) != wordOf(&picture[i]))
                        nearest = std::min(nearest, std::max(std::abs(u - x), std::abs(v - y)));
            EXPECT_LE(nearest, 2) << x << "," << y;
        }
    // A plain copy of the source would pass the distance check, so at least one pixel has to have
    // changed.
    EXPECT_GT(changed, 0);
}

// The composition of the two circuits against the CPU GS for the same
// pictures in its local memory.
TEST_F(OrvexVkPassesPixels, MergeMatchesTheCpuComposition) {
    GSDeviceVK* dev = vxvk::Device();
    constexpr int n = 64;
    const std::vector<std::uint8_t> c1 = randomBytes(n * n * 4, 31);
    const std::vector<std::uint8_t> c2 = randomBytes(n * n * 4, 32);
    std::vector<std::uint8_t> memory(veskar2::gs::localMemoryBytes, 0);
    veskar2::GSCpuBackend cpu;
    cpu.initialize(memory.data(), static_cast<std::uint32_t>(memory.size()));
    // Frame bases in pages of 32 blocks, which is why writePixel gets them times 32. A 64 x 64
    // picture of 32-bit pixels fills two pages, so the second frame at page 4 does not touch the
    // first.
    constexpr std::uint32_t fbp1 = 0, fbp2 = 4;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            cpu.writePixel(veskar2::gs::PSMCT32, fbp1 * 32, 1, x, y, wordOf(&c1[(y * n + x) * 4]));
            cpu.writePixel(veskar2::gs::PSMCT32, fbp2 * 32, 1, x, y, wordOf(&c2[(y * n + x) * 4]));
        }
    std::unique_ptr<GSTexture> t1 = withData(GSTexture::TypeSampled, Format::Rgba8, c1, n, n);
    std::unique_ptr<GSTexture> t2 = withData(GSTexture::TypeSampled, Format::Rgba8, c2, n, n);
    // The display register holds width and height less one, from bit 32 and bit 44, so 63 in each
    // stands for the 64 x 64 picture that the frame size check below expects.
    const std::uint64_t display = (std::uint64_t{n - 1} << 32) | (std::uint64_t{n - 1} << 44);
    struct Case {
        bool en1, en2, mmod, slbg;
        std::uint32_t alp;
    } const cases[] = {
        {true, true, false, false, 0},   {true, true, true, false, 0x40},
        {true, true, true, true, 0xC0},  {true, true, false, true, 0},
        {false, true, false, false, 0},  {true, false, true, false, 0xFF},
        {true, true, true, false, 0xFF},
    };
    for (const Case& c : cases)
        for (std::uint32_t bg : {0x000000u, 0x403020u, 0xFFFFFFu}) {
            SCOPED_TRACE(fmt::format("en {}{} mmod {} slbg {} alp {} bg {:06x}", c.en1, c.en2,
                                     c.mmod, c.slbg, c.alp, bg));
            // Built as the register is laid out: the two circuit enables in bits 0 and 1, mmod in
            // bit 5, slbg in bit 7 and the fixed alpha from bit 8. The second case gives 1 | 2 | 4
            // | 0x20 | 0x4000 = 0x4027. The same value drives both the CPU and the GPU side.
            const std::uint64_t pmode = (c.en1 ? 1u : 0u) | (c.en2 ? 2u : 0u) | (1u << 2) |
                                        (c.mmod ? 1u << 5 : 0u) | (c.slbg ? 1u << 7 : 0u) |
                                        (c.alp << 8);
            veskar2::DisplayRecord record;
            record.pmode = pmode;
            // Bit 9 starts the frame width in units of 64 pixels; 1 matches the width given to
            // writePixel above.
            record.dispfb1 = fbp1 | (1u << 9);
            record.dispfb2 = fbp2 | (1u << 9);
            record.display1 = record.display2 = display;
            record.bgcolor = bg;
            veskar2::DisplayFrame frame;
            cpu.composeDisplay(frame, record);
            ASSERT_EQ(frame.width, std::uint32_t{n});
            ASSERT_EQ(frame.height, std::uint32_t{n});

            std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8, n, n);
            // A circuit that is switched off is passed as a null texture as well as with its
            // enable bit clear, and the empty third place means that no write-back is made.
            GSTexture* sources[3] = {c.en1 ? t1.get() : nullptr, c.en2 ? t2.get() : nullptr,
                                     nullptr};
            const GSVector4 sRect[3] = {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};
            const GSVector4 dRect[3] = {{0, 0, n, n}, {0, 0, n, n}, {0, 0, n, n}};
            // The fixed alpha travels in the top byte of the background colour as well as in
            // pmode: alpha 0x40 over 0x403020 is passed as 0x40403020.
            dev->RunMergeShader(sources, sRect, d.get(), dRect, pmode, 0, (c.alp << 24) | bg,
                                false);
            const std::vector<std::uint8_t> got = vxvk::ReadBack(d.get(), {0, 0, n, n});
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    for (int k = 0; k < 3; ++k) {
                        const int g = got[(y * n + x) * 4 + k];
                        // The CPU frame has a row pitch of its own, which is not the picture's
                        // width times four, so it is indexed differently from the read-back. One
                        // step of difference is allowed for the GPU's rounding.
                        const int e = frame.pixels[y * veskar2::gs::displayPitch + x * 4 + k];
                        ASSERT_LE(std::abs(g - e), 1) << x << "," << y << " channel " << k;
                    }
        }
}

// The circuit-1 write-back lands over its rectangle of the feedback
// texture, which is smaller than the output.
TEST_F(OrvexVkPassesPixels, MergeWriteBackFillsItsFeedbackRectangle) {
    GSDeviceVK* dev = vxvk::Device();
    constexpr int n = 48, f = 16;
    const std::vector<std::uint8_t> c1 = randomBytes(n * n * 4, 41);
    std::unique_ptr<GSTexture> t1 = withData(GSTexture::TypeSampled, Format::Rgba8, c1, n, n);
    // Filled with 0x55 so that a feedback pixel the write-back misses stands out against the
    // random picture.
    std::unique_ptr<GSTexture> feedback =
        withData(GSTexture::TypeTarget, Format::Rgba8, flat(0x55555555u, f, f), f, f);
    std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8, n, n);
    GSTexture* sources[3] = {t1.get(), nullptr, feedback.get()};
    const GSVector4 sRect[3] = {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};
    const GSVector4 dRect[3] = {{0, 0, n, n}, {0, 0, n, n}, {0, 0, f, f}};
    const std::uint64_t pmode = 1u | (1u << 2) | (1u << 5) | (0xFFu << 8);
    dev->RunMergeShader(sources, sRect, d.get(), dRect, pmode, 0, 0xFF000000u, false);
    const std::vector<std::uint8_t> out = vxvk::ReadBack(d.get(), {0, 0, n, n});
    const std::vector<std::uint8_t> got = vxvk::ReadBack(feedback.get(), {0, 0, f, f});
    for (int y = 0; y < f; ++y)
        for (int x = 0; x < f; ++x) {
            // The output shrinks from 48 to 16, three pixels to one. The centre of feedback pixel
            // x falls at 3 x (x + 0.5) = 3x + 1.5, which is inside output pixel 3x + 1, the middle
            // one of each 3 x 3 box; x = 2 reads pixel 7.
            const std::uint8_t* e = &out[((3 * y + 1) * n + 3 * x + 1) * 4];
            const std::uint8_t* g = &got[(y * f + x) * 4];
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(g[k], e[k]) << x << "," << y << " channel " << k;
        }
}

TEST_F(OrvexVkPassesPixels, PaletteIndexAndDownsamplePasses) {
    GSDeviceVK* dev = vxvk::Device();
    constexpr int w = 64, h = 32;
    const std::vector<std::uint8_t> picture = randomBytes(w * h * 4, 51);
    std::unique_ptr<GSTexture> s = withData(GSTexture::TypeSampled, Format::Rgba8, picture, w, h);
    auto at = [&](int x, int y) { return &picture[(y * w + x) * 4]; };
    // Palettes: 16 entries as 8 x 2 pixels, 256 as 16 x 16 in local-memory
    // order (from group 5 on, the last group repeating past the end), or a
    // row, from an offset into the source.
    struct PaletteLayout {
        std::uint32_t entries;
        std::uint32_t first;
        bool row;
    };
    for (const PaletteLayout l :
         {PaletteLayout{16, 0, false}, PaletteLayout{256, 0, false}, PaletteLayout{256, 80, false},
          PaletteLayout{16, 0, true}, PaletteLayout{32, 0, true}}) {
        std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8, l.entries, 1);
        dev->RefreshPaletteTexture(s.get(), 1.0f, 4, 2, d.get(), l.first, l.entries, l.row);
        const std::vector<std::uint8_t> got = vxvk::ReadBack(d.get(), {0, 0, int(l.entries), 1});
        for (std::uint32_t i = 0; i < l.entries; ++i) {
            // The start is added in whole groups of 16, and the group is capped at the last one,
            // 240. With a start of 80, entry 0 reads 80 and entry 175 reads 255; from entry 176 on
            // the sum passes 255, and group 240 is read again.
            const std::uint32_t e = std::min(l.first + (i & 0xF0), 240u) | (i & 15);
            // The 256-entry palette is stored in 8 x 2 groups, two side by side: bit 4 of the
            // index picks the right-hand group, bit 3 the lower line. Entry 80 lies at x = 8, y =
            // 4, which with the source offset of (4, 2) is pixel (12, 6).
            const int x = l.row ? int(i) : l.entries == 16 ? (i & 7) : ((e & 7) | ((e & 16) >> 1));
            const int y = l.row             ? 0
                          : l.entries == 16 ? (i >> 3)
                                            : (((e >> 5) << 1) | ((e >> 3) & 1));
            EXPECT_EQ(wordOf(&got[i * 4]), wordOf(at(4 + x, 2 + y)))
                << l.entries << " " << l.first << " " << l.row << " " << i;
        }
    }
    // An 8-bit texture read out of a 32-bit frame: each texel is one byte of
    // the local memory the frame occupies, laid out as the CPU GS lays it.
    {
        std::vector<std::uint8_t> memory(veskar2::gs::localMemoryBytes, 0);
        veskar2::GSCpuBackend cpu;
        cpu.initialize(memory.data(), static_cast<std::uint32_t>(memory.size()));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                cpu.writePixel(veskar2::gs::PSMCT32, 0, 1, x, y, wordOf(at(x, y)));
        constexpr int tw = 128, th = 16;
        std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8, tw, th);
        dev->ConvertToPaletteIndices(s.get(), 1.0f, 0, 0, w, 0, d.get(), tw, 19);
        const std::vector<std::uint8_t> got = vxvk::ReadBack(d.get(), {0, 0, tw, th});
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x) {
                const std::uint32_t index = cpu.readPixel(veskar2::gs::PSMT8, 0, 2, x, y);
                // The memory written as 32-bit pixels is read again as 8-bit ones from the same
                // base, with a width of 2 x 64 = 128 pixels. The CPU's own addressing thus
                // supplies the expected byte, and only the red channel of the result is compared
                // with it.
                ASSERT_EQ(got[(y * tw + x) * 4], index) << x << "," << y;
            }
    }
    // Two by two boxes averaged.
    {
        std::unique_ptr<GSTexture> d = make(GSTexture::TypeTarget, Format::Rgba8, w / 2, h / 2);
        dev->DownsampleFiltered(s.get(), d.get(), 2, {0, 0}, {0, 0, w / 2, h / 2});
        const std::vector<std::uint8_t> got = vxvk::ReadBack(d.get(), {0, 0, w / 2, h / 2});
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x)
                for (int k = 0; k < 4; ++k) {
                    // The mean is formed from the stored bytes without any gamma step, alpha
                    // included: 10, 20, 30 and 41 average to 25.25, and any byte within 1 of that
                    // passes.
                    const double e = (at(2 * x, 2 * y)[k] + at(2 * x + 1, 2 * y)[k] +
                                      at(2 * x, 2 * y + 1)[k] + at(2 * x + 1, 2 * y + 1)[k]) /
                                     4.0;
                    ASSERT_LE(std::abs(got[(y * (w / 2) + x) * 4 + k] - e), 1.0) << x << "," << y;
                }
    }
}

// Timed passes come back once the GPU has finished their buffer: each run
// of a pass counted once (a pass inside one of its kind is the outer one's),
// within the buffer's own time, and nothing is timed while it is off.
TEST_F(OrvexVkPassesPixels, TimedPassesComeBackWithTheirBuffers) {
    GSDeviceVK* dev = vxvk::Device();
    std::unique_ptr<GSTexture> src =
        withData(GSTexture::TypeSampled, Format::Rgba8, randomBytes(kW * kH * 4, 5));
    std::unique_ptr<GSTexture> dst = make(GSTexture::TypeTarget, Format::Rgba8);
    const GSConvertConfig copy = GSMakeConvertConfig(S::COPY, 15, false, false);
    // Every slot's buffer submitted and finished, so the times of the
    // buffers before are in.
    const auto finishAll = [&] {
        // One round more than there are slots, so the rings comes back to the slot in use at the
        // start and every slot has been finished at least once.
        for (std::uint32_t i = 0; i <= GSDeviceVK::kFrameSlots; ++i)
            vxvk::ReadBack(dst.get(), {0, 0, 1, 1});
    };
    GSPassTimes times;
    // On comes first, so the round with timing off also shows that no result from the earlier
    // round is left over or still being gathered.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        if (!dev->EnablePassTiming(on))
            GTEST_SKIP() << "the device has no timestamps";
        finishAll();
        // Throws away what was gathered before this point, so the counts below belong to the two
        // blocks that follow. It has to come after finishAll, or times still on their way would
        // turn up later.
        dev->TakePassTimes(times);
        {
            // Two timers of the same kind, one inside the other; they end in reverse order at the
            // closing brace, before the buffers are finished. Just one run may be counted, else
            // the time of the draw would be added twice.
            const GSPassTimer merge(dev, GSTimedPass::Merge);
            const GSPassTimer inner(dev, GSTimedPass::Merge);
            dev->StretchRect(src.get(), {0, 0, 1, 1}, dst.get(), whole(dst.get()), copy, false);
        }
        {
            const GSPassTimer downscale(dev, GSTimedPass::Downscale);
            dev->StretchRect(src.get(), {0, 0, 1, 1}, dst.get(), whole(dst.get()), copy, true);
        }
        finishAll();
        dev->TakePassTimes(times);
        const auto runs = [&](GSTimedPass pass) { return times.passRuns[static_cast<int>(pass)]; };
        const auto ms = [&](GSTimedPass pass) { return times.passMs[static_cast<int>(pass)]; };
        EXPECT_EQ(runs(GSTimedPass::Merge), on ? 1u : 0u);
        EXPECT_EQ(runs(GSTimedPass::Downscale), on ? 1u : 0u);
        EXPECT_EQ(runs(GSTimedPass::Fxaa), 0u);
        if (on) {
            EXPECT_GE(times.buffers, 1u);
            EXPECT_GE(ms(GSTimedPass::Merge), 0.0);
            EXPECT_GE(ms(GSTimedPass::Downscale), 0.0);
            // The two passes do not overlap, so their sum must fit into the time of the buffers
            // that held them. Counting the inner merge timer separately could break this bound.
            EXPECT_GE(times.bufferMs, ms(GSTimedPass::Merge) + ms(GSTimedPass::Downscale));
        }
    }
    EXPECT_STREQ(GSTimedPassName(GSTimedPass::ReadbackCopy), "readback_copy");
    // Count is one past the last real pass and must give the placeholder name instead of reading
    // beyond the names.
    EXPECT_STREQ(GSTimedPassName(GSTimedPass::Count), "?");
}

} // namespace
