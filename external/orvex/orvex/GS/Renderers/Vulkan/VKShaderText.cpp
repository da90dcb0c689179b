// The GLSL text of the hardware-draw and utility shaders: a prefix from the
// device's capabilities, the stage line, one definition per selector field
// and the source; then SPIR-V and a module through the shader cache.

#include <fmt/format.h>

#include "GSDeviceVK.h"
#include "VKShaderCache.h"

namespace OrvexGs {

namespace {

using F = PixelField;

// The order of the fragment definitions is part of the shader cache key.
constexpr PixelField kFragmentOrder[] = {
    F::FST,
    F::WMS,
    F::WMT,
    F::ADJS,
    F::ADJT,
    F::AEM_FMT,
    F::PAL_FMT,
    F::DST_FMT,
    F::DEPTH_FMT,
    F::CHANNEL_FETCH,
    F::URBAN_CHAOS_HLE,
    F::TALES_OF_ABYSS_HLE,
    F::AEM,
    F::TFX,
    F::TCC,
    F::ATST,
    F::AFAIL,
    F::FOG,
    F::BLEND_HW,
    F::A_MASKED,
    F::FBA,
    F::LTF,
    F::AUTOMATIC_LOD,
    F::MANUAL_LOD,
    F::COLCLIP,
    F::DATE,
    F::TCOFFSETHACK,
    F::REGION_RECT,
    F::BLEND_A,
    F::BLEND_B,
    F::BLEND_C,
    F::BLEND_D,
    F::BLEND_MIX,
    F::ROUND_INV,
    F::FIXED_ONE_A,
    F::IIP,
    F::SHUFFLE,
    F::SHUFFLE_SAME,
    F::PROCESS_BA,
    F::PROCESS_RG,
    F::SHUFFLE_ACROSS,
    F::READ16_SRC,
    F::WRITE_RG,
    F::FBMASK,
    F::COLCLIP_HW,
    F::RTA_CORRECTION,
    F::RTA_SRC_CORRECTION,
    F::DITHER,
    F::DITHER_ADJUST,
    F::ZCLAMP,
    F::ZFLOOR,
    F::PABE,
    F::SCANMSK,
    F::TEX_IS_FB,
    F::NO_COLOR,
    F::NO_COLOR1,
    F::ZTST,
    F::AA1,
    F::ABE,
    F::ANISOTROPIC_FILTERING,
    F::ROV_COLOR,
    F::ROV_DEPTH,
};
// The count catches a field added to or dropped from the list without a change here. It does not
// notice a field that is listed twice.
static_assert(std::size(kFragmentOrder) == 62);

// Appends one line with the value in decimal: define(out, "VS_TME", 1) adds "#define VS_TME 1" and
// a line break.
void define(std::string& out, std::string_view name, std::uint32_t value) {
    fmt::format_to(std::back_inserter(out), "#define {} {}\n", name, value);
}

} // namespace

// GLSL wants #version ahead of everything but comments and white space, so the callers here run
// this on a string that is still empty and append their own definitions afterwards.
void GSDeviceVK::WriteGlslHeader(std::string& out, const GlslCapabilities& caps) {
    out += "#version 460 core\n";
    out += "#extension GL_EXT_samplerless_texture_functions : require\n";
    // A device without texture barriers gets the disabling definition even if it has the feedback
    // loop layout. With barriers, the layout is announced only when framebuffer fetch is absent;
    // with barriers and fetch together neither line is written.
    if (!caps.textureBarrier)
        out += "#define DISABLE_TEXTURE_BARRIER 1\n";
    else if (caps.feedbackLoopLayout && !caps.framebufferFetch)
        out += "#define HAS_FEEDBACK_LOOP_LAYOUT 1\n";
    // "require" makes compilation fail where the extension is unknown, so these lines appear only
    // for devices that report ordered views.
    if (caps.rasterOrderViews) {
        out += "#extension GL_ARB_fragment_shader_interlock : require\n";
        out += "#extension GL_ARB_shader_image_load_store : require\n";
    }
}

// The feedback loop layout is read from the enabled extensions, the other three from the feature
// flags. The text builders take the result as an argument, so their output depends on nothing but
// what they are passed.
GlslCapabilities GSDeviceVK::ShaderCapabilities() const {
    GlslCapabilities caps;
    caps.textureBarrier = m_featureFlags.Has(GSDeviceFeatureFlags::texture_barrier);
    caps.feedbackLoopLayout = m_extensions.Has(VkExtensionSet::kFeedbackLoopLayout);
    caps.framebufferFetch = m_featureFlags.Has(GSDeviceFeatureFlags::framebuffer_fetch);
    caps.rasterOrderViews = m_featureFlags.Has(GSDeviceFeatureFlags::rasterizer_ordered_views);
    return caps;
}

void GSDeviceVK::WriteGlslHeader(std::string& out) const {
    WriteGlslHeader(out, ShaderCapabilities());
}

std::string GSDeviceVK::PixelShaderText(const GlslCapabilities& caps,
                                        const PixelPermutationKey& key, std::string_view tfx) {
    std::string text;
    text.reserve(tfx.size() + 2048);
    WriteGlslHeader(text, caps);
    text += "#define FRAGMENT_SHADER 1\n";
    // Each listed field is written, zeros included, so the shader source can compare the names in
    // #if without testing first whether they are defined.
    for (PixelField f : kFragmentOrder)
        define(text, kPixelKeyFields[static_cast<std::size_t>(f)].name, key.Get(f));
    text += tfx;
    return text;
}

// The provoking vertex convention is a property of the device and not part of the key, so it comes
// in as a separate argument.
std::string GSDeviceVK::VertexShaderText(const GlslCapabilities& caps, VertexPermutationKey key,
                                         bool provokingVertexLast, std::string_view tfx) {
    std::string text;
    text.reserve(tfx.size() + 512);
    WriteGlslHeader(text, caps);
    text += "#define VERTEX_SHADER 1\n";
    define(text, "VS_TME", key.tme());
    define(text, "VS_FST", key.fst());
    define(text, "VS_IIP", key.iip());
    define(text, "VS_POINT_SIZE", key.point_size());
    define(text, "VS_EXPAND", key.expand());
    define(text, "VS_PROVOKING_VERTEX_LAST", provokingVertexLast ? 1 : 0);
    text += tfx;
    return text;
}

std::string GSDeviceVK::UtilityShaderText(const GlslCapabilities& caps, bool fragment,
                                          std::string_view source, const char* entry) {
    std::string text;
    text.reserve(source.size() + 512);
    WriteGlslHeader(text, caps);
    text += fragment ? "#define FRAGMENT_SHADER 1\n" : "#define VERTEX_SHADER 1\n";
    // One source can hold several entry points: with entry "ps_copy" the line "#define ps_copy
    // main" turns that function into main. A null entry adds no line, and the source must then
    // define main itself.
    if (entry)
        fmt::format_to(std::back_inserter(text), "#define {} main\n", entry);
    text += source;
    return text;
}

// Looks in the device's own map first and builds the text only on a miss.
VkShaderModule GSDeviceVK::FragmentModuleFor(const PixelPermutationKey& key) {
    if (auto it = m_fragmentModules.find(key); it != m_fragmentModules.end())
        return it->second;
    const VkShaderModule module = vulkanShaderCache
                                      ? vulkanShaderCache->FragmentModule(
                                            PixelShaderText(ShaderCapabilities(), key, m_tfxSource))
                                      : VK_NULL_HANDLE;
    // The handle is stored even when it is null, so later requests for this key return null from
    // the map without building the text again.
    m_fragmentModules.emplace(key, module);
    return module;
}

VkShaderModule GSDeviceVK::VertexModuleFor(VertexPermutationKey key) {
    if (auto it = m_vertexModules.find(key.key); it != m_vertexModules.end())
        return it->second;
    // This flag is missing from the map key. That works only as long as it keeps its value while
    // m_vertexModules holds entries, since a stored module is returned without looking at it.
    const bool last = m_featureFlags.Has(GSDeviceFeatureFlags::provoking_vertex_last);
    const VkShaderModule module =
        vulkanShaderCache ? vulkanShaderCache->VertexModule(
                                VertexShaderText(ShaderCapabilities(), key, last, m_tfxSource))
                          : VK_NULL_HANDLE;
    m_vertexModules.emplace(key.key, module);
    return module;
}

// No map is kept for utility shaders: each call builds the full text and asks the shader cache, so
// a caller that needs the module often should hold on to the handle.
VkShaderModule GSDeviceVK::UtilityFragmentModule(std::string_view source, const char* entry) {
    if (!vulkanShaderCache)
        return VK_NULL_HANDLE;
    return vulkanShaderCache->FragmentModule(
        UtilityShaderText(ShaderCapabilities(), true, source, entry));
}

VkShaderModule GSDeviceVK::UtilityVertexModule(std::string_view source, const char* entry) {
    if (!vulkanShaderCache)
        return VK_NULL_HANDLE;
    return vulkanShaderCache->VertexModule(
        UtilityShaderText(ShaderCapabilities(), false, source, entry));
}

} // namespace OrvexGs
