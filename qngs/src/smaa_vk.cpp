// The SMAA pass on the Vulkan device. Its objects follow one device: made at
// the first SMAA frame on it, the shaders and the two work textures remade
// when the picture size or threshold changes, and all released when a frame
// comes from another device or the device goes.

#include "qngs/smaa_vk.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKBuilders.h"
#include "VKShaderCache.h"
#include "platform/log.h"

using OrvexGs::GSDevice;
using OrvexGs::GSDeviceVK;
using OrvexGs::GSTexture;
using OrvexGs::GSTextureVK;
using OrvexGs::GSVector4i;
using namespace Vulkan;

namespace {

using L = GSTextureVK::TexLayout;

// Holds two groups with different lifetimes. The text, layouts and lookup tables last as long as
// the device; the pipelines and work textures last until the size or threshold changes. A non-null
// area means the first group is complete, and a non-null blend with a matching size means the
// second is.
struct SmaaObjects {
    GSDeviceVK* device = nullptr;
    bool textLoaded = false;
    std::string text;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    GSTexture* area = nullptr;
    GSTexture* search = nullptr;
    // Compiled for this size and threshold.
    int width = 0;
    int height = 0;
    float threshold = 0;
    VkPipeline edge = VK_NULL_HANDLE;
    VkPipeline weights = VK_NULL_HANDLE;
    VkPipeline blend = VK_NULL_HANDLE;
    GSTexture* edges = nullptr;
    GSTexture* blendWeights = nullptr;
};

SmaaObjects g_smaa;

// The GPU must be done with these objects. Null members are skipped, so a half-built set can be
// released too, and the zeroed size keeps prepare from taking the empty set for a match.
void releaseSized(SmaaObjects& s) {
    if (s.device != nullptr) {
        const VkDevice device = s.device->Device();
        for (VkPipeline p : {s.edge, s.weights, s.blend}) {
            if (p != VK_NULL_HANDLE) {
                vkDestroyPipeline(device, p, nullptr);
            }
        }
    }
    s.edge = s.weights = s.blend = VK_NULL_HANDLE;
    delete s.edges;
    delete s.blendWeights;
    s.edges = s.blendWeights = nullptr;
    s.width = s.height = 0;
}

// With the GPU idle (a new size waits for the frames that use the old
// objects) or at the device's end.
void releaseAll(SmaaObjects& s) {
    // Must come first: it needs s.device to destroy the pipelines, and that pointer is cleared at
    // the end of this function.
    releaseSized(s);
    if (s.device != nullptr) {
        const VkDevice device = s.device->Device();
        if (s.layout != VK_NULL_HANDLE) {
            vkDestroyPipelineLayout(device, s.layout, nullptr);
        }
        if (s.setLayout != VK_NULL_HANDLE) {
            vkDestroyDescriptorSetLayout(device, s.setLayout, nullptr);
        }
    }
    s.layout = VK_NULL_HANDLE;
    s.setLayout = VK_NULL_HANDLE;
    delete s.area;
    delete s.search;
    s.area = s.search = nullptr;
    s.text.clear();
    // The next device reads the shader file again.
    s.textLoaded = false;
    s.device = nullptr;
}

bool readText(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return in.good() || in.eof();
}

// Only the load operation differs between callers: kClear for the two work textures, kDontCare for
// the destination.
VkRenderPass colourPass(GSDeviceVK* d, std::uint32_t load) {
    return d->FindOrCreateRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, load,
                                     VK_ATTACHMENT_STORE_OP_STORE, GSDeviceVK::kDontCare,
                                     VK_ATTACHMENT_STORE_OP_DONT_CARE, GSDeviceVK::kDontCare,
                                     VK_ATTACHMENT_STORE_OP_DONT_CARE, false, false);
}

bool makeTables(SmaaObjects& s) {
    GSDeviceVK* d = s.device;
    // No two-channel format among the device's textures: the area table
    // goes in the first two channels of four.
    std::vector<std::uint8_t> area(kQngsSmaaAreaWidth * kQngsSmaaAreaHeight * 4, 0);
    // Spreads two bytes per texel to four: texel 5 takes table bytes 10 and 11 and puts them at 20
    // and 21, leaving 22 and 23 at 0.
    for (int i = 0; i < kQngsSmaaAreaWidth * kQngsSmaaAreaHeight; ++i) {
        area[i * 4] = kQngsSmaaAreaTable[i * 2];
        area[i * 4 + 1] = kQngsSmaaAreaTable[i * 2 + 1];
    }
    s.area = d->AllocateSurface(GSTexture::TypeSampled, kQngsSmaaAreaWidth, kQngsSmaaAreaHeight, 1,
                                GSTexture::Format::Rgba8);
    // One channel, which the device's view of it shows as alpha.
    s.search = d->AllocateSurface(GSTexture::TypeSampled, kQngsSmaaSearchWidth,
                                  kQngsSmaaSearchHeight, 1, GSTexture::Format::U8);
    // One of the two may exist here; prepare deletes both after a failure.
    if (s.area == nullptr || s.search == nullptr) {
        return false;
    }
    // The row pitch is in bytes: four per texel for the area table, one for the search table.
    return s.area->Update({0, 0, kQngsSmaaAreaWidth, kQngsSmaaAreaHeight}, area.data(),
                          kQngsSmaaAreaWidth * 4, 0) &&
           s.search->Update({0, 0, kQngsSmaaSearchWidth, kQngsSmaaSearchHeight},
                            kQngsSmaaSearchTable, kQngsSmaaSearchWidth, 0);
}

bool makeLayouts(SmaaObjects& s) {
    OrvexGs::VKSetLayoutDesc sl;
    // Push descriptors are written straight into the command buffer, so draw needs no descriptor
    // pool or allocated sets.
    sl.MarkPushDescriptor();
    // One layout serves all three passes. The weights pass fills the three bindings, the blend
    // pass two and the edge pass one.
    for (std::uint32_t b = 0; b < 3; ++b) {
        sl.DeclareBinding(b, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                          VK_SHADER_STAGE_FRAGMENT_BIT);
    }
    s.setLayout = sl.Build(s.device->Device());
    if (s.setLayout == VK_NULL_HANDLE) {
        return false;
    }
    OrvexGs::VKPipelineLayoutDesc pl;
    pl.AppendSetLayout(s.setLayout);
    s.layout = pl.Build(s.device->Device());
    return s.layout != VK_NULL_HANDLE;
}

// The vertex module stays the caller's, since three pipelines share it; the fragment module is
// made and destroyed here. Returns a null handle on failure.
VkPipeline makePipeline(SmaaObjects& s, const std::string& source, VkShaderModule vs,
                        const char* entry) {
    const VkShaderModule fs = s.device->UtilityFragmentModule(source, entry);
    if (fs == VK_NULL_HANDLE) {
        logError("qngs SMAA: shader %s failed: %s", entry, "?");
        return VK_NULL_HANDLE;
    }
    OrvexGs::VKGraphicsPipelineDesc desc;
    desc.UseLayout(s.layout);
    desc.UseNoCull();
    // Viewport and scissor are not baked in, so draw has to set both before each draw call.
    desc.UseDynamicViewportScissor();
    desc.UseTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false);
    desc.UseNoDepth();
    desc.UseNoStencil();
    desc.UseNoBlend();
    desc.PutShader(VK_SHADER_STAGE_VERTEX_BIT, vs, "main");
    desc.PutShader(VK_SHADER_STAGE_FRAGMENT_BIT, fs, "main");
    // This pass is also good for the clearing draws: Vulkan ignores load and store operations when
    // it decides whether a pipeline fits a render pass.
    desc.UseRenderPass(colourPass(s.device, GSDeviceVK::kDontCare), 0);
    const VkPipeline pipeline = desc.Build(
        s.device->Device(), OrvexGs::vulkanShaderCache->PipelineCacheHandle(true), false);
    // Vulkan needs a shader module only while the pipeline is being created.
    vkDestroyShaderModule(s.device->Device(), fs, nullptr);
    return pipeline;
}

// On failure the objects made so far stay in s, and the caller must run releaseSized.
bool makeSized(SmaaObjects& s, int width, int height, const QngsSmaaSettings& settings) {
    const std::string source = qngsSmaaShaderSource(s.text, settings, width, height);
    const VkShaderModule vs = s.device->UtilityVertexModule(source, "vs_tri");
    if (vs == VK_NULL_HANDLE) {
        logError("qngs SMAA: shader %s failed: %s", "vs_tri", "?");
        return false;
    }
    s.edge = makePipeline(s, source, vs, "ps_edge");
    // Each pipeline is tried only if the one before it was made, so a non-null blend proves that
    // all three exist.
    s.weights = s.edge ? makePipeline(s, source, vs, "ps_weights") : VK_NULL_HANDLE;
    s.blend = s.weights ? makePipeline(s, source, vs, "ps_blend") : VK_NULL_HANDLE;
    vkDestroyShaderModule(s.device->Device(), vs, nullptr);
    if (s.blend == VK_NULL_HANDLE) {
        return false;
    }
    const int target = GSTexture::TypeTarget;
    s.edges = s.device->AllocateSurface(target, width, height, 1, GSTexture::Format::Rgba8);
    s.blendWeights = s.device->AllocateSurface(target, width, height, 1, GSTexture::Format::Rgba8);
    if (s.edges == nullptr || s.blendWeights == nullptr) {
        return false;
    }
    // Recorded last, so a set that failed halfway never matches a later request.
    s.width = width;
    s.height = height;
    s.threshold = settings.threshold;
    return true;
}

// Makes sure g_smaa fits this device, size and threshold before anything is drawn. The usual frame
// falls through to the comparison and returns without building anything.
bool prepare(GSDeviceVK* device, int width, int height, const QngsSmaaSettings& settings) {
    SmaaObjects& s = g_smaa;
    if (s.device != device) {
        releaseAll(s);
        s.device = device;
        device->AtDestroy([device] {
            // By the time this device goes, g_smaa may belong to another one, whose objects must
            // stay.
            if (g_smaa.device == device) {
                releaseAll(g_smaa);
            }
        });
    }
    // The area table is made after the text and layouts, so it stands for the whole group. The
    // text and layouts have their own tests, so a retry after a later failure reuses them.
    if (s.area == nullptr) {
        if (!s.textLoaded) {
            const std::string path = qngsFolders().resources + "/" + kQngsSmaaShaderFile;
            if (!readText(path, s.text)) {
                logError("qngs SMAA: %s is missing", path.c_str());
                return false;
            }
            s.textLoaded = true;
        }
        if (s.layout == VK_NULL_HANDLE && !makeLayouts(s)) {
            return false;
        }
        if (!makeTables(s)) {
            // With area back at null, the next call tries the tables again.
            delete s.area;
            delete s.search;
            s.area = s.search = nullptr;
            return false;
        }
    }
    if (s.blend != VK_NULL_HANDLE && s.width == width && s.height == height &&
        s.threshold == settings.threshold) {
        return true;
    }
    if (s.edge != VK_NULL_HANDLE || s.edges != nullptr) {
        // The frames in flight still use the old pipelines and textures.
        device->CloseRenderPass();
        // A command buffer can't be submitted with a render pass open, hence the close above. The
        // flush matters because recorded but unsubmitted draws may still name the objects about to
        // be destroyed.
        device->FlushCommandBuffer(OrvexGs::FlushWait::BlockOnFence);
        device->WaitIdle();
    }
    releaseSized(s);
    if (!makeSized(s, width, height, settings)) {
        // No draw has used the partial set, so it can go without waiting. The next call then
        // starts from nothing.
        releaseSized(s);
        return false;
    }
    return true;
}

// An unchecked cast: the textures must come from the Vulkan device, which qngsVulkanSmaa has
// established for its own device argument.
GSTextureVK* vk(GSTexture* t) {
    return static_cast<GSTextureVK*>(t);
}

// One full-target triangle with `pipeline` into `target`, reading the given
// textures (bilinear, clamped) at bindings 0, 1, 2.
void draw(GSDeviceVK* d, VkPipeline pipeline, GSTexture* target, bool clear,
          std::initializer_list<GSTexture*> inputs) {
    const VkCommandBuffer cmd0 = d->CurrentCommandBuffer();
    // The layout changes below are barriers, which can't be recorded freely inside a render pass,
    // so an open one is ended first.
    d->CloseRenderPass();
    for (GSTexture* t : inputs) {
        vk(t)->MoveToLayout(cmd0, L::Sampled);
        vk(t)->SetLastUseFenceCounter(d->CurrentFenceCounter());
    }
    GSTextureVK* out = vk(target);
    const GSVector4i full{0, 0, out->GetWidth(), out->GetHeight()};
    d->BindTargets(out, nullptr, full, 0);
    // With clear, pixels the shader leaves unwritten read as 0 in the next pass. Without it their
    // old content is undefined, so the shader must write the full target.
    if (clear) {
        VkClearValue zero{};
        d->OpenRenderPassWithClear(colourPass(d, GSDeviceVK::kClear), full, &zero, 1);
    } else {
        d->OpenRenderPass(colourPass(d, GSDeviceVK::kDontCare), full);
    }
    out->SetState(GSTexture::State::Written);
    out->SetLastUseFenceCounter(d->CurrentFenceCounter());
    // Fetched after the pass is open, so that the binds and the draw go into the buffer that is
    // current then.
    const VkCommandBuffer cmd = d->CurrentCommandBuffer();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    OrvexGs::VKDescriptorWriter w;
    std::uint32_t binding = 0;
    // The order of the list sets the binding numbers: {edges, area, search} become 0, 1 and 2. The
    // layout written here is the one the loop above moved each texture to.
    for (GSTexture* t : inputs) {
        w.WriteImageSampler(VK_NULL_HANDLE, binding++, vk(t)->View(), d->LinearSampler(),
                            vk(t)->CurrentVkImageLayout());
    }
    w.Push(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_smaa.layout, 0, true);
    const VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(full.right), static_cast<float>(full.bottom), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    const VkRect2D scissor{
        {0, 0}, {static_cast<std::uint32_t>(full.right), static_cast<std::uint32_t>(full.bottom)}};
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // Three vertices with no vertex buffer bound; the vertex shader has to make the triangle by
    // itself.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    d->CloseRenderPass();
    // Leaves the target readable, for the next pass or for whoever samples the destination. It
    // follows the close because the texture is still an attachment until then.
    out->MoveToLayout(cmd, L::Sampled);
}

} // namespace

// The macros go ahead of the SMAA text so that they are defined when it is compiled. A line
// "SMAA_THRESHOLD 0.1000" becomes "#define SMAA_THRESHOLD 0.1000".
std::string qngsSmaaShaderSource(const std::string& smaaText, const QngsSmaaSettings& settings,
                                 int width, int height) {
    std::string source;
    std::istringstream macros(qngsSmaaMacroText(settings, width, height));
    for (std::string line; std::getline(macros, line);) {
        source += "#define " + line + "\n";
    }
    source += smaaText;
    return source;
}

bool qngsVulkanSmaa(GSDevice* device, GSTexture* source, GSTexture* destination,
                    const QngsSmaaSettings& settings) {
    auto* d = dynamic_cast<GSDeviceVK*>(device);
    // A pass can't sample the texture it writes, so source and destination must differ. The
    // destination must be an Rgba8 render target because the pipelines are built for that one
    // colour format.
    if (d == nullptr || d->Device() == VK_NULL_HANDLE || d->IsDeviceLost() || source == nullptr ||
        destination == nullptr || source == destination ||
        source->GetState() != GSTexture::State::Written ||
        source->GetWidth() != destination->GetWidth() ||
        source->GetHeight() != destination->GetHeight() ||
        destination->GetFormat() != GSTexture::Format::Rgba8 || !destination->IsRenderTarget()) {
        return false;
    }
    const int width = source->GetWidth();
    const int height = source->GetHeight();
    // All that can report failure comes before the first draw, so on false the destination is
    // untouched and the caller can still copy the source into it.
    if (!prepare(d, width, height, settings)) {
        return false;
    }
    SmaaObjects& s = g_smaa;
    // Each pass reads what the one before it wrote: edges come from the source, weights from the
    // edges and the two tables, and the blend applies the weights to the source again. The order
    // can't change.
    draw(d, s.edge, s.edges, true, {source});
    draw(d, s.weights, s.blendWeights, true, {s.edges, s.area, s.search});
    draw(d, s.blend, destination, false, {source, s.blendWeights});
    // The passes bound their own pipelines and descriptors behind the
    // device's back.
    d->ResetBindingState();
    return true;
}

// Call this before qngsSmaaInstall, which does nothing while no runner is set.
void qngsUseVulkanSmaa() {
    qngsSetSmaaRunner(qngsVulkanSmaa);
}
