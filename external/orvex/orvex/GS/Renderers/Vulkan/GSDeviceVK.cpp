// The Vulkan device's life: the current device, its creation in order
// (library, instance, GPU, device, caches, swap chain, frame slots) and its
// teardown in the reverse order.

#include "GSDeviceVK.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "GSTextureVK.h"
#include "VKShaderCache.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "orvex/common/Error.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

// Set by the constructor and cleared by the destructor; the lock below does not cover it.
GSDeviceVK* s_current = nullptr;
// Held through the whole of BringUp, Destroy and SaveCachesForProcessEnd. It is not recursive, so
// none of the three may call another, directly or through a helper.
std::mutex deviceLifetimeLock;

// The draw shader keeps parts of itself in other files of its folder, each
// named by a line `#include "NAME"`. shaderc is given no include resolver, so
// each such line becomes the part's text here (a part's own include lines are
// left as they are). The shader cache keys on the whole text, so an edit to
// a part cannot be served a module compiled from the old one.
std::optional<std::string> readTfxSource() {
    std::optional<std::string> text = readResourceText("shaders/vulkan/tfx.glsl");
    if (!text) {
        qngsReportError("GS", "Failed to read shaders/vulkan/tfx.glsl.");
        return std::nullopt;
    }
    // The line must begin with exactly this text; an indented include is left as it is.
    constexpr std::string_view kOpen = "#include \"";
    std::size_t line = 0;
    while (line < text->size()) {
        const std::size_t newline = text->find('\n', line);
        // The end lies past the line break, so the replacement removes the break too. A part has
        // to end with its own break to keep the following line separate.
        const std::size_t end = newline == std::string::npos ? text->size() : newline + 1;
        const std::string_view current(text->data() + line, end - line);
        const std::size_t close = current.find('"', kOpen.size());
        // Only line breaks may follow the closing quote, so a trailing space or comment
        // disqualifies the line. For a line naming "a.glsl", the name starts at 10, the quote
        // closes at 16, and the path becomes shaders/vulkan/a.glsl.
        if (!current.starts_with(kOpen) || close == std::string_view::npos ||
            current.substr(close + 1).find_first_not_of('\n') != std::string_view::npos) {
            line = end;
            continue;
        }
        // The name is copied out now because current is a view into text, which the replacement
        // below changes.
        const std::string name =
            fmt::format("shaders/vulkan/{}", current.substr(kOpen.size(), close - kOpen.size()));
        std::optional<std::string> part = readResourceText(name.c_str());
        if (!part) {
            qngsReportError("GS", fmt::format("Failed to read {}.", name));
            return std::nullopt;
        }
        text->replace(line, end - line, *part);
        // Skips the inserted text, so include lines inside a part are not expanded and a part
        // naming itself cannot loop forever.
        line += part->size();
    }
    return text;
}

} // namespace

VKDeviceFolders& vulkanDeviceFolders() {
    static VKDeviceFolders folders;
    return folders;
}

// The device constructed last becomes the current one, before Create has run.
GSDeviceVK::GSDeviceVK() {
    s_current = this;
}

GSDeviceVK::~GSDeviceVK() {
    delete m_placeholderTexture;
    m_placeholderTexture = nullptr;
    // A newer device may have taken over the pointer already; then it must stay.
    if (s_current == this)
        s_current = nullptr;
}

GSDeviceVK* GSDeviceVK::Current() {
    return s_current;
}

// The steps build on each other: BringUp supplies the device and an open command buffer, which the
// placeholder clear records into. A failing step returns false at once and undoes nothing here;
// Destroy checks the main handles, so it can release a partly built device.
bool GSDeviceVK::Create(PresentSyncMode vsyncMode, bool allowPresentThrottle) {
    if (!GSDevice::Create(vsyncMode, allowPresentThrottle))
        return false;
    if (!BringUp())
        return false;
    if (!DeriveFeatureSet()) {
        qngsReportError("GS", "Your GPU does not support the required Vulkan features.");
        return false;
    }

    delete m_placeholderTexture;
    m_placeholderTexture = GSTextureVK::Create(GSTexture::TypeTarget | GSTexture::TypeFeedback |
                                                   GSTexture::TypeStorage,
                                               GSTexture::Format::Rgba8, 1, 1, 1);
    if (!m_placeholderTexture) {
        qngsReportError("GS", "Failed to create dummy texture");
        return false;
    }
    // The clear command names the transfer destination layout, so the image has to be in it first.
    // Afterwards it moves to the generic layout for its later uses.
    m_placeholderTexture->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::ClearTarget);
    // Zero in all four components, alpha included.
    const VkClearColorValue black{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(m_currentCommandBuffer, m_placeholderTexture->Image(),
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    m_placeholderTexture->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Generic);

    // Vulkan does not accept a framebuffer with a zero width or height, hence the minimum of 1.
    m_dummyFramebuffer = MakeAttachmentlessFramebuffer(std::max(1u, m_maxFramebufferWidth),
                                                       std::max(1u, m_maxFramebufferHeight));
    if (!m_dummyFramebuffer) {
        qngsReportError("GS", "Failed to create dummy framebuffer");
        return false;
    }
    std::optional<std::string> tfx = readTfxSource();
    if (!tfx)
        return false;
    m_tfxSource = std::move(*tfx);
    // Layouts and render passes come before the pipelines, which are created against them.
    if (!BuildPipelineLayouts()) {
        qngsReportError("GS", "Failed to create pipeline layouts");
        return false;
    }
    if (!PrebuildRenderPasses()) {
        qngsReportError("GS", "Failed to create render passes");
        return false;
    }
    if (!AllocateStreamBuffers())
        return false;
    // The chain stops at the first failure, and one message stands for all six steps.
    if (!BuildConvertPipelines() || !BuildPresentPipelines() || !BuildInterlacePipelines() ||
        !BuildMergePipelines() || !BuildPostPipelines() || !InitSpinResources()) {
        qngsReportError("GS", "Failed to compile utility pipelines");
        return false;
    }
    if (!CreatePersistentDescriptorSet()) {
        qngsReportError("GS", "Failed to create persistent descriptor sets");
        return false;
    }
    if (!BuildCASPipelines() || !BuildImGuiPipeline()) {
        qngsReportError("GS", "Failed to compile utility pipelines");
        return false;
    }
    m_currentFramebuffer = VK_NULL_HANDLE;
    m_currentRenderPass = VK_NULL_HANDLE;
    m_pointSampler = GetSampler(SamplerKey{0});
    m_linearSampler = GetSampler(SamplerKey{4});
    // The draw sampler and its key must change together: key 0 is the point sampler fetched above.
    m_drawSampler = m_pointSampler;
    m_drawSamplerKey = 0;
    m_utilitySampler = m_pointSampler;
    ResetBindingState();
    BindVertexStream(m_currentCommandBuffer);
    return true;
}

// Goes from loading the library to an open command buffer, with the lifetime lock held throughout.
// On failure it returns with the handles made so far still set, for Destroy to release.
bool GSDeviceVK::BringUp() {
    std::lock_guard<std::mutex> lock(deviceLifetimeLock);
    Error error;
    if (!LoadVulkanLibrary(&error)) {
        qngsReportError("Error", std::string("Failed to load Vulkan library. Does your GPU and/or "
                                             "driver support Vulkan?\nThe error was:\n") +
                                     error.message);
        return false;
    }
    if (!AcquireWindow(true))
        return false;

    bool debug = GSConfig.debugDevice;
    m_instance = CreateVulkanInstance(m_windowInfo, debug, debug);
    // Debug layers are often not installed, so a failed debug instance is retried without them.
    // The local flag then drops to false, which keeps m_debugEnabled truthful and skips the
    // messenger below.
    if (!m_instance && debug) {
        m_instance = CreateVulkanInstance(m_windowInfo, false, false);
        if (m_instance) {
            logWrite(1, 12,
                     "VK: validation/debug layers requested but are unavailable. Creating "
                     "non-debug device.");
            debug = false;
        }
    }
    if (!m_instance) {
        qngsReportError("Error",
                        "Failed to create Vulkan instance. Does your GPU and/or driver support "
                        "Vulkan?");
        return false;
    }
    m_debugEnabled = debug;
    // Listing the GPUs already needs instance-level functions, so they are bound first.
    if (!BindInstanceFunctions(m_instance)) {
        logWrite(1, 12, "Failed to load Vulkan instance functions");
        return false;
    }

    std::vector<GpuCandidate> gpus = EnumerateGPUs(m_instance);
    if (gpus.empty()) {
        qngsReportError("Error",
                        "No physical devices found. Does your GPU and/or driver support Vulkan?");
        return false;
    }
    const std::string& wanted = GSConfig.adapter;
    // Index 0 is the fallback for an empty name, the default name and a name that no GPU has.
    std::size_t chosen = 0;
    if (wanted.empty() || wanted == GSDefaultAdapterName) {
        if (logMaxLevel() > 2)
            logWriteFmt(3, 10, "{} GPU requested, using first ({})",
                        wanted.empty() ? "No" : "Default", gpus[0].name);
    } else {
        bool found = false;
        for (std::size_t i = 0; i < gpus.size(); ++i) {
            if (logMaxLevel() > 3)
                logWriteFmt(4, 17, "GPU {}: {}", i, gpus[i].name);
            // The match is on the exact name; of two GPUs with the same name the first is taken.
            if (gpus[i].name == wanted) {
                chosen = i;
                found = true;
                break;
            }
        }
        if (!found && logMaxLevel() >= 2)
            logWriteFmt(2, 16, "Requested GPU '{}' not found, using first ({})", wanted,
                        gpus[0].name);
    }
    m_physicalDevice = gpus[chosen].device;
    vkGetPhysicalDeviceProperties(m_physicalDevice, &m_deviceProperties);
    m_name = m_deviceProperties.deviceName;

    // A reference into the member, so the raised values below are what later readers of
    // m_deviceProperties see.
    VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    // These alignments are only ever raised, to at least 32. Between powers of two the larger is a
    // multiple of the smaller, so the device's own requirement still holds.
    limits.minUniformBufferOffsetAlignment =
        std::max<VkDeviceSize>(limits.minUniformBufferOffsetAlignment, 32);
    limits.minTexelBufferOffsetAlignment =
        std::max<VkDeviceSize>(limits.minTexelBufferOffsetAlignment, 32);
    limits.optimalBufferCopyOffsetAlignment =
        std::max<VkDeviceSize>(limits.optimalBufferCopyOffsetAlignment, 32);
    limits.bufferImageGranularity = std::max<VkDeviceSize>(limits.bufferImageGranularity, 32);
    // Rounds the row pitch up to a power of two of at least 32: 1 gives 32, 128 stays 128, and 200
    // would give 256.
    VkDeviceSize pitch = 32;
    while (pitch < limits.optimalBufferCopyRowPitchAlignment)
        pitch <<= 1;
    limits.optimalBufferCopyRowPitchAlignment = pitch;

    // The entry points are null when the debug extension is absent, so they are tested before use.
    if (debug && !m_debugMessenger && vkCreateDebugUtilsMessengerEXT &&
        vkDestroyDebugUtilsMessengerEXT && vkSubmitDebugUtilsMessageEXT) {
        VkDebugUtilsMessengerCreateInfoEXT mci{
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mci.pfnUserCallback = OnDebugMessage;
        // A failure here is only reported; the device comes up without the messenger.
        VkResult res = vkCreateDebugUtilsMessengerEXT(m_instance, &mci, nullptr, &m_debugMessenger);
        if (res != VK_SUCCESS)
            ReportResult("EnableDebugUtils", res, "vkCreateDebugUtilsMessengerEXT failed: ");
    }

    // Other window types get no surface, and the swap chain step below is then skipped. The
    // surface precedes the device because Vulkan answers whether a queue can present for a
    // particular surface.
    if (m_windowInfo.type == kSdlWindowType) {
        m_surface = VKSwapChain::CreateVulkanSurface(
            m_instance, static_cast<SDL_Window*>(m_windowInfo.windowHandle));
        if (!m_surface)
            return false;
    }
    if (!CreateDevice(debug) || !CreateAllocator())
        return false;
    if (m_surface && !CreateSwapChainForWindow())
        return false;

    // The counts are totals for the whole pool, not per set. A further set with such buffers needs
    // larger numbers here, whatever maxSets allows.
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2},
                                    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Lets single sets be freed; without it the pool could only be reset or destroyed as a whole.
    dpi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    dpi.maxSets = 1024;
    dpi.poolSizeCount = 2;
    dpi.pPoolSizes = sizes;
    VkResult res = vkCreateDescriptorPool(m_device, &dpi, nullptr, &m_globalDescriptorPool);
    if (res != VK_SUCCESS) {
        ReportResult("CreateGlobalDescriptorPool", res, "vkCreateDescriptorPool failed: ");
        return false;
    }
    if (m_gpuTimingSupported) {
        VkQueryPoolCreateInfo qpi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qpi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qpi.queryCount = 12;
        res = vkCreateQueryPool(m_device, &qpi, nullptr, &m_timestampQueryPool);
        if (res != VK_SUCCESS) {
            ReportResult("CreateGlobalDescriptorPool", res, "vkCreateQueryPool failed: ");
            // The flag is cleared as well as failing the bring-up, so it never claims timing
            // without a query pool.
            m_gpuTimingSupported = false;
            return false;
        }
    }
    if (m_pipelineStatsSupported) {
        VkQueryPoolCreateInfo qpi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qpi.queryType = VK_QUERY_TYPE_PIPELINE_STATISTICS;
        qpi.queryCount = 3;
        // Each query yields two values in the order of the flag bits: vertex invocations, then
        // fragment invocations. Another statistic would change that layout for whoever reads the
        // results.
        qpi.pipelineStatistics = VK_QUERY_PIPELINE_STATISTIC_VERTEX_SHADER_INVOCATIONS_BIT |
                                 VK_QUERY_PIPELINE_STATISTIC_FRAGMENT_SHADER_INVOCATIONS_BIT;
        res = vkCreateQueryPool(m_device, &qpi, nullptr, &m_statisticsQueryPool);
        if (res != VK_SUCCESS) {
            ReportResult("CreateGlobalDescriptorPool", res, "vkCreateQueryPool failed: ");
            m_pipelineStatsSupported = false;
            return false;
        }
    }
    if (!CreateFrameSlots())
        return false;
    // Needs the frame slots just made, and gives Create the command buffer it records into.
    ActivateCommandBuffer(0);
    VKShaderCache::Setup();
    return true;
}

// Releases from the inside out: GPU work, objects of the device, shader cache, device, messenger,
// instance, library. Handles are tested and then cleared, so a bring-up that stopped halfway can
// be torn down too.
void GSDeviceVK::Destroy() {
    std::lock_guard<std::mutex> lock(deviceLifetimeLock);
    GSDevice::Destroy();
    CloseRenderPass();
    if (m_currentCommandBuffer && m_device) {
        // Vulkan forbids destroying objects the GPU still uses, so recorded work is submitted and
        // then waited for before any release.
        FlushCommandBuffer(FlushWait::NoWait);
        vkDeviceWaitIdle(m_device);
    }
    if (m_device) {
        std::vector<std::function<void()>> releases;
        // The list is moved out first, so a callback that touches m_atDestroy cannot disturb the
        // loop.
        releases.swap(m_atDestroy);
        for (auto& release : releases)
            release();
        ReleaseSpinObjects();
        ReleaseDeviceObjects();
    }
    m_atDestroy.clear();
    // Has to precede vkDestroyDevice, since a pipeline cache belongs to the device.
    VKShaderCache::Teardown();
    if (m_device) {
        vkDestroyDevice(m_device, nullptr);
        m_device = VK_NULL_HANDLE;
    }
    // The messenger is a child of the instance, so it goes first, but after the device, whose
    // destruction it can still report on.
    if (m_debugMessenger) {
        vkDestroyDebugUtilsMessengerEXT(m_instance, m_debugMessenger, nullptr);
        m_debugMessenger = VK_NULL_HANDLE;
    }
    if (m_instance) {
        vkDestroyInstance(m_instance, nullptr);
        m_instance = VK_NULL_HANDLE;
    }
    m_currentCommandBuffer = VK_NULL_HANDLE;
    // Comes last because the Vulkan functions called above live in this library.
    ReleaseVulkanLibrary();
}

// Closes only the shader cache and leaves device, instance and library alone. The lock keeps it
// from overlapping a bring-up or teardown on another thread.
void GSDeviceVK::SaveCachesForProcessEnd() {
    std::lock_guard<std::mutex> lock(deviceLifetimeLock);
    // The pipeline cache is host-side state: it is read and written while the
    // GPU still runs what was submitted.
    VKShaderCache::Teardown();
}

// Called by Destroy with the device idle and still alive, since nearly every call here needs
// m_device or m_allocator.
void GSDeviceVK::ReleaseDeviceObjects() {
    // Vulkan requires a surface's swap chain to be gone before the surface is.
    m_swapChain.reset();
    if (m_surface)
        VKSwapChain::DestroySurfaceHandle(m_instance, m_surface);
    m_surface = VK_NULL_HANDLE;
    ReleasePipelineObjects();
    // Names each index from 0 to 5 once; an added stream buffer needs an entry here as well.
    static const unsigned order[6] = {5, 4, 3, 1, 0, 2};
    for (unsigned i : order)
        m_streamBuffers[i].Release(false);
    if (m_expandIndexBuffer) {
        vmaDestroyBuffer(m_allocator, m_expandIndexBuffer, m_expandIndexAllocation);
        m_expandIndexBuffer = VK_NULL_HANDLE;
        m_expandIndexAllocation = nullptr;
    }
    if (m_placeholderTexture) {
        m_placeholderTexture->FreeObjects(false);
        GSTextureVK* placeholder = m_placeholderTexture;
        // With the member cleared, the destructor of the device later deletes nothing a second
        // time.
        m_placeholderTexture = nullptr;
        delete placeholder;
    }
    // Runs each slot's postponed work before its fence and pool go. It has to happen while the
    // allocator exists, because that work may free memory belonging to it.
    for (FrameSlot& slot : m_frames) {
        std::vector<std::function<void()>> work;
        work.swap(slot.deferred);
        for (auto& f : work)
            f();
        if (slot.fence)
            vkDestroyFence(m_device, slot.fence, nullptr);
        if (slot.pool) {
            VkCommandBuffer buffers[2] = {slot.prologue, slot.draw};
            vkFreeCommandBuffers(m_device, slot.pool, 2, buffers);
            vkDestroyCommandPool(m_device, slot.pool, nullptr);
        }
        slot.fence = VK_NULL_HANDLE;
        slot.pool = VK_NULL_HANDLE;
        slot.prologue = slot.draw = VK_NULL_HANDLE;
    }
    if (m_timestampQueryPool)
        vkDestroyQueryPool(m_device, m_timestampQueryPool, nullptr);
    if (m_statisticsQueryPool)
        vkDestroyQueryPool(m_device, m_statisticsQueryPool, nullptr);
    if (m_passQueryPool)
        vkDestroyQueryPool(m_device, m_passQueryPool, nullptr);
    m_passQueryPool = VK_NULL_HANDLE;
    m_passTimingEnabled = false;
    // Returns the timing records to their defaults, as the queries they went with are gone.
    for (PassSlot& pass : m_passSlots)
        pass = PassSlot{};
    // Destroying the pool also frees every descriptor set allocated from it.
    if (m_globalDescriptorPool)
        vkDestroyDescriptorPool(m_device, m_globalDescriptorPool, nullptr);
    m_timestampQueryPool = m_statisticsQueryPool = VK_NULL_HANDLE;
    m_globalDescriptorPool = VK_NULL_HANDLE;
    // Goes last: buffers and images made through the allocator must be freed before it is.
    if (m_allocator) {
        vmaDestroyAllocator(m_allocator);
        m_allocator = nullptr;
    }
}

} // namespace OrvexGs
