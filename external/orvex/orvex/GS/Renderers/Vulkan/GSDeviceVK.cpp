#include "GSDeviceVK.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "GSTextureVK.h"
#include "VKShaderCache.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Assertions.h"
#include "orvex/common/Error.h"
#include "orvex/common/Log.h"
#include "orvex/common/SpinWait.h"
#include "orvex/common/Timer.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

constexpr const char* kSourceUnit = "external/orvex/orvex/GS/Renderers/Vulkan/GSDeviceVK";

GSDeviceVK* s_current = nullptr;
std::mutex deviceLifetimeLock;

bool hasExtension(const std::vector<VkExtensionProperties>& list, const char* name) {
    return std::any_of(list.begin(), list.end(), [name](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, name) == 0;
    });
}

// "true", "yes", "on", "1", "enabled" over the value's own length; an empty
// value matches them all. Values matching neither list give false too.
bool environmentSaysTrue(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return false;
    const std::size_t n = std::strlen(value);
    for (const char* yes : {"true", "yes", "on", "1", "enabled"})
        if (strncasecmp(value, yes, n) == 0)
            return true;
    return false;
}

std::string formatV(const char* format, std::va_list args) {
    char buffer[512];
    std::va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (n < static_cast<int>(sizeof(buffer)))
        return std::string(buffer, static_cast<std::size_t>(n));
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

} // namespace

const char* const kSpinShaderSource = R"(#version 460 core
layout(set = 0, binding = 0) buffer SpinBuffer { uint spin[]; };
layout(push_constant) uniform SpinConstants { uint cycles; };
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
void main()
{
    uint value = spin[0];
    for (uint i = 0; i < cycles; i++)
        value = spin[value];
    spin[0] = value;
}
)";

VKDeviceFolders& vulkanDeviceFolders() {
    static VKDeviceFolders folders;
    return folders;
}

GSDeviceVK::GSDeviceVK() {
    s_current = this;
}

GSDeviceVK::~GSDeviceVK() {
    delete m_placeholderTexture;
    m_placeholderTexture = nullptr;
    if (s_current == this)
        s_current = nullptr;
}

GSDeviceVK* GSDeviceVK::Current() {
    return s_current;
}

void GSDeviceVK::NotBuiltYet(const char* operation) {
    // Each operation logs once per device, not once per frame.
    const std::uint64_t bit = 1ull << (std::hash<std::string_view>{}(operation) % 64);
    if (m_notBuiltLogged & bit)
        return;
    m_notBuiltLogged |= bit;
    logWarning("VK: %s is not built yet", operation);
}

// ---- Creation. ----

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
    m_placeholderTexture = GSTextureVK::Create(
        GSTexture::TypeTarget | GSTexture::TypeFeedback | GSTexture::TypeStorage,
        GSTexture::Format::Rgba8, 1, 1, 1);
    if (!m_placeholderTexture) {
        qngsReportError("GS", "Failed to create dummy texture");
        return false;
    }
    m_placeholderTexture->MoveToLayout(m_currentCommandBuffer,
                                       GSTextureVK::TexLayout::ClearTarget);
    const VkClearColorValue black{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(m_currentCommandBuffer, m_placeholderTexture->Image(),
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    m_placeholderTexture->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Generic);

    m_dummyFramebuffer = MakeAttachmentlessFramebuffer(std::max(1u, m_maxFramebufferWidth),
                                                       std::max(1u, m_maxFramebufferHeight));
    if (!m_dummyFramebuffer) {
        qngsReportError("GS", "Failed to create dummy framebuffer");
        return false;
    }
    std::optional<std::string> tfx = readResourceText("shaders/vulkan/tfx.glsl");
    if (!tfx) {
        qngsReportError("GS", "Failed to read shaders/vulkan/tfx.glsl.");
        return false;
    }
    m_tfxSource = std::move(*tfx);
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
    m_drawSampler = m_pointSampler;
    m_drawSamplerKey = 0;
    m_utilitySampler = m_pointSampler;
    ResetBindingState();
    BindVertexStream(m_currentCommandBuffer);
    return true;
}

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

    VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    limits.minUniformBufferOffsetAlignment =
        std::max<VkDeviceSize>(limits.minUniformBufferOffsetAlignment, 32);
    limits.minTexelBufferOffsetAlignment =
        std::max<VkDeviceSize>(limits.minTexelBufferOffsetAlignment, 32);
    limits.optimalBufferCopyOffsetAlignment =
        std::max<VkDeviceSize>(limits.optimalBufferCopyOffsetAlignment, 32);
    limits.bufferImageGranularity = std::max<VkDeviceSize>(limits.bufferImageGranularity, 32);
    VkDeviceSize pitch = 32;
    while (pitch < limits.optimalBufferCopyRowPitchAlignment)
        pitch <<= 1;
    limits.optimalBufferCopyRowPitchAlignment = pitch;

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
        VkResult res = vkCreateDebugUtilsMessengerEXT(m_instance, &mci, nullptr, &m_debugMessenger);
        if (res != VK_SUCCESS)
            ReportResult("EnableDebugUtils", res, "vkCreateDebugUtilsMessengerEXT failed: ");
    }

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

    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2},
                                    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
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
            m_gpuTimingSupported = false;
            return false;
        }
    }
    if (m_pipelineStatsSupported) {
        VkQueryPoolCreateInfo qpi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qpi.queryType = VK_QUERY_TYPE_PIPELINE_STATISTICS;
        qpi.queryCount = 3;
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
    ActivateCommandBuffer(0);
    VKShaderCache::Setup();
    return true;
}

VkInstance GSDeviceVK::CreateVulkanInstance(const HostWindowDesc& window, bool debugUtils,
                                            bool validation) {
    std::vector<const char*> extensions;
    if (!SelectInstanceExtensions(extensions, window, debugUtils))
        return VK_NULL_HANDLE;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Orvex";
    app.applicationVersion = VK_MAKE_VERSION(2, 0, 0);
    app.pEngineName = "Orvex";
    app.engineVersion = VK_MAKE_VERSION(2, 0, 0);
    app.apiVersion = VK_API_VERSION_1_1;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    ici.ppEnabledExtensionNames = extensions.data();
    ici.enabledLayerCount = validation ? 1 : 0;
    ici.ppEnabledLayerNames = validation ? &layer : nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkResult res = vkCreateInstance(&ici, nullptr, &instance);
    if (res != VK_SUCCESS) {
        ReportResult("CreateVulkanInstance", res, "vkCreateInstance failed: ");
        return VK_NULL_HANDLE;
    }
    m_instanceExtNames.assign(extensions.begin(), extensions.end());
    return instance;
}

bool GSDeviceVK::SelectInstanceExtensions(std::vector<const char*>& out,
                                          const HostWindowDesc& window, bool wantDebugUtils) {
    std::uint32_t count = 0;
    VkResult res = vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("SelectInstanceExtensions", res,
                     "vkEnumerateInstanceExtensionProperties failed: ");
        return false;
    }
    if (count == 0) {
        logError("VK: No extensions supported by instance.");
        return false;
    }
    std::vector<VkExtensionProperties> available(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
    available.resize(count);

    auto add = [&](const char* name, bool required) {
        if (!hasExtension(available, name)) {
            if (required)
                logError("VK: Missing required extension %s.", name);
            return false;
        }
        if (std::none_of(out.begin(), out.end(),
                         [name](const char* n) { return std::strcmp(n, name) == 0; })) {
            out.push_back(name);
            logDev("VK: Enabling extension: %s", name);
        }
        return true;
    };
    if (window.type != 0 && !add("VK_KHR_surface", true))
        return false;
    if (window.type == 1 && !add("VK_KHR_win32_surface", true))
        return false;
    if (window.type == kSdlWindowType) {
        for (const char* name : VKSwapChain::SdlInstanceExtensions(window))
            if (!add(name, true))
                return false;
    }
    if (wantDebugUtils && !add("VK_EXT_debug_utils", false))
        logWarning("VK: Debug report requested, but extension is not available.");
    if (window.type != 0) {
        m_extensions.Set(VkExtensionSet::kSwapChainMaintenance, true);
        if (add("VK_KHR_surface_maintenance1", false))
            m_extensions.Set(VkExtensionSet::kSwapChainMaintenanceKHR, true);
        else if (add("VK_EXT_surface_maintenance1", false))
            m_extensions.Set(VkExtensionSet::kSwapChainMaintenanceKHR, false);
        else
            m_extensions.Set(VkExtensionSet::kSwapChainMaintenanceKHR, true);
    } else {
        m_extensions.Set(VkExtensionSet::kSwapChainMaintenance, false);
    }
    // It extends VK_KHR_surface: asking for it without a window makes the
    // instance invalid.
    if (window.type != 0)
        add("VK_KHR_get_surface_capabilities2", false);
    return true;
}

std::vector<GpuCandidate> GSDeviceVK::EnumerateGPUs(VkInstance instance) {
    std::vector<GpuCandidate> out;
    std::uint32_t count = 0;
    VkResult res = vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if ((res != VK_SUCCESS && res != VK_INCOMPLETE) || count == 0) {
        ReportResult("EnumerateGPUs", res, "vkEnumeratePhysicalDevices (1) failed: ");
        return out;
    }
    std::vector<VkPhysicalDevice> handles(count);
    const std::size_t first = count;
    res = vkEnumeratePhysicalDevices(instance, &count, handles.data());
    if (res == VK_INCOMPLETE) {
        logWarning("VK: First vkEnumeratePhysicalDevices() call returned %zu devices, but second "
                   "returned %u",
                   first, count);
    } else if (res != VK_SUCCESS) {
        ReportResult("EnumerateGPUs", res, "vkEnumeratePhysicalDevices (2) failed: ");
        return out;
    }
    handles.resize(std::min<std::size_t>(count, handles.size()));
    for (VkPhysicalDevice pd : handles) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(pd, &props);
        if (VK_API_VERSION_VARIANT(props.apiVersion) == 0 &&
            VK_API_VERSION_MAJOR(props.apiVersion) <= 1 &&
            VK_API_VERSION_MINOR(props.apiVersion) == 0) {
            logWriteFmt(3, 16, "VK: Ignoring GPU '{}' because it only claims support for Vulkan {}.{}.{}",
                        props.deviceName, VK_API_VERSION_MAJOR(props.apiVersion),
                        VK_API_VERSION_MINOR(props.apiVersion),
                        VK_API_VERSION_PATCH(props.apiVersion));
            continue;
        }
        std::uint32_t extCount = 0;
        res = vkEnumerateDeviceExtensionProperties(pd, nullptr, &extCount, nullptr);
        std::vector<VkExtensionProperties> exts(extCount);
        if (res == VK_SUCCESS)
            res = vkEnumerateDeviceExtensionProperties(pd, nullptr, &extCount, exts.data());
        if (res != VK_SUCCESS) {
            logWriteFmt(3, 16, "VK: Ignoring GPU '{}' because its extensions cannot be listed ({})",
                        props.deviceName, ResultName(res));
            continue;
        }
        if (!hasExtension(exts, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) {
            logWriteFmt(3, 16, "VK: Ignoring GPU '{}' because is is missing required extension {}",
                        props.deviceName, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
            continue;
        }
        GpuCandidate c;
        c.device = pd;
        c.name = props.deviceName;
        for (int n = 2; std::any_of(out.begin(), out.end(),
                                    [&](const GpuCandidate& o) { return o.name == c.name; });
             ++n)
            c.name = fmt::format("{} ({})", props.deviceName, n);
        c.maxTextureSize = std::min(props.limits.maxImageDimension2D, props.limits.maxFramebufferWidth);
        c.maxUpscaleMultiplier = std::max<std::uint32_t>(c.maxTextureSize / 1280, 1);
        out.push_back(std::move(c));
    }
    return out;
}

bool GSDeviceVK::CreateDevice(bool validation) {
    std::uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(m_physicalDevice, &familyCount, nullptr);
    if (familyCount == 0) {
        logError("No queue families found on specified vulkan physical device.");
        return false;
    }
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(m_physicalDevice, &familyCount, families.data());
    logDev("%u vulkan queue families", familyCount);

    std::uint32_t graphics = familyCount, spin = familyCount;
    bool secondQueue = false;
    for (std::uint32_t i = 0; i < familyCount; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            graphics = i;
            break;
        }
    }
    for (std::uint32_t i = 0; i < familyCount; ++i) {
        const VkQueueFamilyProperties& f = families[i];
        if (!(f.queueFlags & VK_QUEUE_COMPUTE_BIT) || f.timestampValidBits == 0)
            continue;
        if (i == graphics) {
            if (spin != familyCount)
                continue;
            spin = i;
            secondQueue = f.queueCount > 1;
        } else {
            spin = i;
            secondQueue = false;
        }
        if (!(f.queueFlags & VK_QUEUE_GRAPHICS_BIT))
            break;
    }
    if (graphics == familyCount) {
        logError("VK: Failed to find an acceptable graphics queue.");
        return false;
    }

    static const float priorities[2] = {1.0f, 0.0f};
    static const float lowPriority = 0.0f;
    VkDeviceQueueCreateInfo queues[2] = {};
    std::uint32_t queueCount = 1;
    queues[0] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queues[0].queueFamilyIndex = graphics;
    queues[0].queueCount = (spin == graphics && secondQueue) ? 2 : 1;
    queues[0].pQueuePriorities = priorities;
    if (spin != familyCount && spin != graphics) {
        queues[1] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queues[1].queueFamilyIndex = spin;
        queues[1].queueCount = 1;
        queues[1].pQueuePriorities = &lowPriority;
        queueCount = 2;
    }

    std::vector<const char*> extensions;
    if (!SelectDeviceExtensions(extensions, m_surface != VK_NULL_HANDLE))
        return false;

    VkPhysicalDeviceFeatures available;
    vkGetPhysicalDeviceFeatures(m_physicalDevice, &available);
    m_enabledFeatures = {};
    m_enabledFeatures.geometryShader = available.geometryShader;
    m_enabledFeatures.dualSrcBlend = available.dualSrcBlend;
    m_enabledFeatures.wideLines = available.wideLines;
    m_enabledFeatures.largePoints = available.largePoints;
    m_enabledFeatures.textureCompressionBC = available.textureCompressionBC;
    m_enabledFeatures.pipelineStatisticsQuery = available.pipelineStatisticsQuery;
    m_enabledFeatures.fragmentStoresAndAtomics = available.fragmentStoresAndAtomics;

    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = queueCount;
    dci.pQueueCreateInfos = queues;
    dci.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    dci.ppEnabledExtensionNames = extensions.data();
    dci.pEnabledFeatures = &m_enabledFeatures;
    const char* layer = "VK_LAYER_LUNARG_standard_validation";
    if (validation) {
        dci.enabledLayerCount = 1;
        dci.ppEnabledLayerNames = &layer;
    }

    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT};
    provoking.provokingVertexLast = VK_TRUE;
    VkPhysicalDeviceLineRasterizationFeaturesEXT line{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT};
    line.bresenhamLines = VK_TRUE;
    VkPhysicalDeviceRasterizationOrderAttachmentAccessFeaturesEXT rasterOrder{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_FEATURES_EXT};
    rasterOrder.rasterizationOrderColorAttachmentAccess = VK_TRUE;
    VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT};
    feedback.attachmentFeedbackLoopLayout = VK_TRUE;
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
    interlock.fragmentShaderPixelInterlock = VK_TRUE;
    if (m_extensions.Has(VkExtensionSet::kProvokingVertex))
        LinkStructure(&dci, &provoking);
    if (m_extensions.Has(VkExtensionSet::kLineRasterization))
        LinkStructure(&dci, &line);
    if (m_extensions.Has(VkExtensionSet::kRasterOrderAccess))
        LinkStructure(&dci, &rasterOrder);
    if (m_extensions.Has(VkExtensionSet::kFeedbackLoopLayout))
        LinkStructure(&dci, &feedback);
    if (m_extensions.Has(VkExtensionSet::kShaderInterlock))
        LinkStructure(&dci, &interlock);

    VkResult res = vkCreateDevice(m_physicalDevice, &dci, nullptr, &m_device);
    if (res != VK_SUCCESS) {
        ReportResult("CreateDevice", res, "vkCreateDevice failed: ");
        return false;
    }
    m_deviceExtNames.assign(extensions.begin(), extensions.end());
    if (!BindDeviceFunctions(m_device))
        return false;
    m_graphicsQueueFamily = graphics;
    vkGetDeviceQueue(m_device, graphics, 0, &m_graphicsQueue);
    m_graphicsTimestampBits = families[graphics].timestampValidBits;

    const VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    m_spinAvailable = spin != familyCount && m_graphicsTimestampBits != 0 &&
                      limits.timestampPeriod > 0.0f;
    m_spinSharesGraphicsQueue = spin == graphics && !secondQueue;
    m_spinQueueFamily = spin;
    m_gpuTimingSupported = limits.timestampComputeAndGraphics && m_graphicsTimestampBits != 0 &&
                           limits.timestampPeriod > 0.0f;
    logDev("GPU timing is %s (TS=%u TS valid bits=%u, TS period=%f)",
           m_gpuTimingSupported ? "supported" : "not supported",
           limits.timestampComputeAndGraphics, m_graphicsTimestampBits,
           static_cast<double>(limits.timestampPeriod));
    m_pipelineStatsSupported = m_enabledFeatures.pipelineStatisticsQuery != VK_FALSE;
    logDev("GPU pipeline statistics is %s", m_pipelineStatsSupported ? "supported" : "not supported");

    if (!ProbeDeviceCapabilities())
        return false;
    if (m_spinAvailable) {
        vkGetDeviceQueue(m_device, spin, secondQueue ? 1 : 0, &m_spinQueue);
        m_timestampPeriod = limits.timestampPeriod;
        if (m_extensions.Has(VkExtensionSet::kCalibratedTimestamps)) {
            m_performanceCounterPeriod = 1e9 / static_cast<double>(Timer::TickFrequency());
            CalibrateSpinTimestamp();
        }
    }
    return true;
}

bool GSDeviceVK::SelectDeviceExtensions(std::vector<const char*>& out, bool needSwapChain) {
    std::uint32_t count = 0;
    VkResult res = vkEnumerateDeviceExtensionProperties(m_physicalDevice, nullptr, &count, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("SelectDeviceExtensions", res, "vkEnumerateDeviceExtensionProperties failed: ");
        return false;
    }
    if (count == 0) {
        logError("VK: No extensions supported by device.");
        return false;
    }
    std::vector<VkExtensionProperties> available(count);
    vkEnumerateDeviceExtensionProperties(m_physicalDevice, nullptr, &count, available.data());
    available.resize(count);
    auto add = [&](const char* name, bool required) {
        if (!hasExtension(available, name)) {
            if (required)
                logError("VK: Missing required extension %s.", name);
            return false;
        }
        if (std::none_of(out.begin(), out.end(),
                         [name](const char* n) { return std::strcmp(n, name) == 0; })) {
            out.push_back(name);
            logDev("VK: Enabling extension: %s", name);
        }
        return true;
    };
    if (needSwapChain && !add(VK_KHR_SWAPCHAIN_EXTENSION_NAME, true))
        return false;
    if (!add(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, true))
        return false;
    using X = VkExtensionSet;
    m_extensions.Set(X::kProvokingVertex, add(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME, false));
    m_extensions.Set(X::kMemoryBudget, add(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME, false));
    m_extensions.Set(X::kCalibratedTimestamps,
                     add(VK_EXT_CALIBRATED_TIMESTAMPS_EXTENSION_NAME, false));
    m_extensions.Set(X::kRasterOrderAccess,
                     add(VK_EXT_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_EXTENSION_NAME, false));
    m_extensions.Set(X::kFeedbackLoopLayout,
                     add(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME, false));
    m_extensions.Set(X::kLineRasterization, add(VK_EXT_LINE_RASTERIZATION_EXTENSION_NAME, false));
    m_extensions.Set(X::kDriverProperties, add(VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME, false));
    if (m_extensions.Has(X::kSwapChainMaintenance)) {
        if (add("VK_KHR_swapchain_maintenance1", false)) {
            m_extensions.Set(X::kSwapChainMaintenance, true);
            m_extensions.Set(X::kSwapChainMaintenanceKHR, true);
        } else if (!m_extensions.Has(X::kSwapChainMaintenanceKHR) &&
                   add("VK_EXT_swapchain_maintenance1", false)) {
            m_extensions.Set(X::kSwapChainMaintenance, true);
            m_extensions.Set(X::kSwapChainMaintenanceKHR, false);
        } else {
            m_extensions.Set(X::kSwapChainMaintenance, false);
            m_extensions.Set(X::kSwapChainMaintenanceKHR, false);
        }
    }
    m_extensions.Set(X::kNonSemanticInfo,
                     environmentSaysTrue("USE_NON_SEMANTIC_DEBUG_INFO") &&
                         add(VK_KHR_SHADER_NON_SEMANTIC_INFO_EXTENSION_NAME, false));
    VKShaderCache::s_nonSemanticDebugInfo = m_extensions.Has(X::kNonSemanticInfo);
    m_extensions.Set(X::kFullScreenExclusive,
                     needSwapChain && add("VK_EXT_full_screen_exclusive", false));
    m_extensions.Set(X::kShaderInterlock,
                     add(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, false));
    return true;
}

bool GSDeviceVK::ProbeDeviceCapabilities() {
    using X = VkExtensionSet;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT};
    VkPhysicalDeviceLineRasterizationFeaturesEXT line{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT};
    VkPhysicalDeviceRasterizationOrderAttachmentAccessFeaturesEXT rasterOrder{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_FEATURES_EXT};
    VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT};
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
    if (m_extensions.Has(X::kProvokingVertex))
        LinkStructure(&features, &provoking);
    if (m_extensions.Has(X::kLineRasterization))
        LinkStructure(&features, &line);
    if (m_extensions.Has(X::kRasterOrderAccess))
        LinkStructure(&features, &rasterOrder);
    if (m_extensions.Has(X::kFeedbackLoopLayout))
        LinkStructure(&features, &feedback);
    if (m_extensions.Has(X::kShaderInterlock))
        LinkStructure(&features, &interlock);
    vkGetPhysicalDeviceFeatures2(m_physicalDevice, &features);
    if (!provoking.provokingVertexLast)
        m_extensions.Set(X::kProvokingVertex, false);
    if (!rasterOrder.rasterizationOrderColorAttachmentAccess)
        m_extensions.Set(X::kRasterOrderAccess, false);
    if (!feedback.attachmentFeedbackLoopLayout)
        m_extensions.Set(X::kFeedbackLoopLayout, false);

    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    VkPhysicalDevicePushDescriptorPropertiesKHR push{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR};
    m_driverProperties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    if (m_extensions.Has(X::kDriverProperties))
        LinkStructure(&props, &m_driverProperties);
    LinkStructure(&props, &push);
    vkGetPhysicalDeviceProperties2(m_physicalDevice, &props);
    m_driverProperties.pNext = nullptr;
    const std::uint32_t maxPush = m_pushDescriptorOverride >= 0
                                      ? static_cast<std::uint32_t>(m_pushDescriptorOverride)
                                      : push.maxPushDescriptors;
    if (maxPush < 7) {
        logError("VK: maxPushDescriptors (%u) is below required (%u)", maxPush, 7u);
        return false;
    }
    if (m_extensions.Has(X::kLineRasterization) && !line.bresenhamLines) {
        logWarning("VK: bresenhamLines is not supported.");
        m_extensions.Set(X::kLineRasterization, false);
    }
    if (m_extensions.Has(X::kCalibratedTimestamps)) {
        std::uint32_t n = 0;
        vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(m_physicalDevice, &n, nullptr);
        std::vector<VkTimeDomainEXT> domains(n);
        vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(m_physicalDevice, &n, domains.data());
        auto has = [&](VkTimeDomainEXT d) {
            return std::find(domains.begin(), domains.end(), d) != domains.end();
        };
        // The host clock of this program is CLOCK_MONOTONIC.
        m_hostTimeDomain = has(VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT)
                               ? static_cast<std::uint32_t>(VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT)
                               : 0;
        if (!has(VK_TIME_DOMAIN_DEVICE_EXT) || m_hostTimeDomain == 0)
            m_extensions.Set(X::kCalibratedTimestamps, false);
    }
    m_extensions.Set(X::kSwapChainMaintenance, false);
    if (!interlock.fragmentShaderPixelInterlock)
        m_extensions.Set(X::kShaderInterlock, false);
    auto yes = [this](unsigned bit) { return m_extensions.Has(bit) ? "supported" : "NOT supported"; };
    logInfo("VK_EXT_provoking_vertex is %s", yes(X::kProvokingVertex));
    logInfo("VK_EXT_memory_budget is %s", yes(X::kMemoryBudget));
    logInfo("VK_EXT_calibrated_timestamps is %s", yes(X::kCalibratedTimestamps));
    logInfo("VK_EXT_rasterization_order_attachment_access is %s", yes(X::kRasterOrderAccess));
    logInfo("VK_%s_swapchain_maintenance1 is %s",
            m_extensions.Has(X::kSwapChainMaintenanceKHR) ? "KHR" : "EXT",
            yes(X::kSwapChainMaintenance));
    logInfo("VK_EXT_full_screen_exclusive is %s", yes(X::kFullScreenExclusive));
    logInfo("VK_KHR_driver_properties is %s", yes(X::kDriverProperties));
    logInfo("VK_EXT_attachment_feedback_loop_layout is %s", yes(X::kFeedbackLoopLayout));
    logInfo("VK_EXT_fragment_shader_interlock is %s", yes(X::kShaderInterlock));
    return true;
}

bool GSDeviceVK::CreateAllocator() {
    VmaAllocatorCreateInfo ci;
    ci.flags = VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT;
    if (m_extensions.Has(VkExtensionSet::kMemoryBudget))
        ci.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    ci.physicalDevice = m_physicalDevice;
    ci.device = m_device;
    ci.instance = m_instance;
    ci.vulkanApiVersion = VK_API_VERSION_1_1;
    VkDeviceSize limits[16];
    std::fill(std::begin(limits), std::end(limits), VK_WHOLE_SIZE);
    bool anyLimit = false;
    if (GSConfig.debugDevice) {
        VkPhysicalDeviceMemoryProperties mem;
        vkGetPhysicalDeviceMemoryProperties(m_physicalDevice, &mem);
        const VkMemoryPropertyFlags upload =
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
            const VkMemoryType& t = mem.memoryTypes[i];
            const VkDeviceSize heapSize = mem.memoryHeaps[t.heapIndex].size;
            if ((t.propertyFlags & upload) == upload && heapSize < 0x20000000 &&
                limits[t.heapIndex] == VK_WHOLE_SIZE) {
                logWarning("VK: Disabling allocation from upload heap #%u (%.2f MB) due to debug "
                           "device.",
                           t.heapIndex, static_cast<double>(heapSize) / 1048576.0);
                limits[t.heapIndex] = 0;
                anyLimit = true;
            }
        }
    }
    if (anyLimit)
        ci.pHeapSizeLimit = limits;
    VkResult res = vmaCreateAllocator(&ci, &m_allocator);
    if (res != VK_SUCCESS) {
        ReportResult("CreateAllocator", res, "vmaCreateAllocator failed: ");
        return false;
    }
    return true;
}

VkFormat GSDeviceVK::NativeFormatOf(GSTexture::Format format) const {
    switch (format) {
    case GSTexture::Format::Rgba8: return VK_FORMAT_R8G8B8A8_UNORM;
    case GSTexture::Format::Rgb10A2: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    case GSTexture::Format::Rgba16F: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case GSTexture::Format::Rgba16: return VK_FORMAT_R16G16B16A16_UNORM;
    case GSTexture::Format::D32S8:
        return m_featureFlags.Has(GSDeviceFeatureFlags::stencil_available)
                   ? VK_FORMAT_D32_SFLOAT_S8_UINT
                   : VK_FORMAT_D32_SFLOAT;
    case GSTexture::Format::R32F: return VK_FORMAT_R32_SFLOAT;
    case GSTexture::Format::U8: return VK_FORMAT_R8_UNORM;
    case GSTexture::Format::R16UI: return VK_FORMAT_R16_UINT;
    case GSTexture::Format::R32UI: return VK_FORMAT_R32_UINT;
    case GSTexture::Format::PrimitiveId: return VK_FORMAT_R32_SFLOAT;
    case GSTexture::Format::Bc1: return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case GSTexture::Format::Bc2: return VK_FORMAT_BC2_UNORM_BLOCK;
    case GSTexture::Format::Bc3: return VK_FORMAT_BC3_UNORM_BLOCK;
    case GSTexture::Format::Bc7: return VK_FORMAT_BC7_UNORM_BLOCK;
    default: return VK_FORMAT_UNDEFINED;
    }
}

bool GSDeviceVK::DeriveFeatureSet() {
    using F = GSDeviceFeatureFlags;
    F& f = m_featureFlags;
    // Sharpening is found by a later step of the bring-up; a derivation run
    // again keeps what that step found.
    const bool sharpening = f.Has(F::sharpening_available);
    f.bits = 0;
    f.Set(F::sharpening_available, sharpening);
    f.Set(F::framebuffer_fetch, m_extensions.Has(VkExtensionSet::kRasterOrderAccess) &&
                                    !GSConfig.DisableFramebufferFetch);
    // The texture-barrier override: -1 automatic, 0 off.
    f.Set(F::texture_barrier, GSConfig.featureOverrideA != 0);
    if (GSConfig.featureOverrideA == 0)
        logWarning("VK: Texture buffers are disabled. This may break some graphical effects.");
    f.Set(F::primitive_id, m_enabledFeatures.geometryShader != VK_FALSE);
    f.Set(F::fresh_textures_preferred, true);
    f.Set(F::provoking_vertex_last, m_extensions.Has(VkExtensionSet::kProvokingVertex));
    f.Set(F::vs_expand, !GSConfig.DisableVertexShaderExpand);

    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(m_physicalDevice, VK_FORMAT_D32_SFLOAT_S8_UINT, &fp);
    f.Set(F::stencil_available,
          (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0);
    f.Set(F::framebuffer_fetch, f.Has(F::framebuffer_fetch) && f.Has(F::texture_barrier));
    f.Set(F::depth_testing_and_sampling, true);
    if (f.Has(F::framebuffer_fetch))
        f.Set(F::stencil_available, false);

    const float scale = GSConfig.upscaleMultiplier;
    const VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    f.Set(F::wide_points_native, m_enabledFeatures.largePoints && limits.pointSizeRange[0] <= scale &&
                                     scale <= limits.pointSizeRange[1]);
    f.Set(F::wide_lines_native, m_enabledFeatures.wideLines && limits.lineWidthRange[0] <= scale &&
                                    scale <= limits.lineWidthRange[1]);
    f.Set(F::depth_feedback_target, f.Has(F::texture_barrier) || f.Has(F::batch_copy_barrier));
    // Index fetch in the vertex shader is not among this program's options.
    f.Set(F::vertex_index_buffer, false);
    logDev("Optional features:%s%s%s%s%s", f.Has(F::primitive_id) ? " primitive_id" : "",
           f.Has(F::texture_barrier) ? " texture_barrier" : "",
           f.Has(F::framebuffer_fetch) ? " framebuffer_fetch" : "",
           f.Has(F::provoking_vertex_last) ? " provoking_vertex_last" : "",
           f.Has(F::vs_expand) ? " vs_expand" : "");
    logDev("Using %s for point expansion and %s for line expansion.",
           f.Has(F::wide_points_native) ? "hardware" : "vertex expanding",
           f.Has(F::wide_lines_native) ? "hardware" : "vertex expanding");

    m_storageFormatsOk = true;
    for (unsigned i = 1; i <= 9; ++i) {
        const auto format = static_cast<GSTexture::Format>(i);
        const VkFormat vk = NativeFormatOf(format);
        vkGetPhysicalDeviceFormatProperties(m_physicalDevice, vk, &fp);
        const VkFormatFeatureFlags needs = format == GSTexture::Format::D32S8 ? 0x201u : 0x81u;
        if ((fp.optimalTilingFeatures & needs) != needs) {
            const std::string text = fmt::format(
                "Required format {} is missing bits, you may need to update your driver. (vk:{}, "
                "has:0x{:x}, needs:0x{:x})",
                i, static_cast<unsigned>(vk), fp.optimalTilingFeatures, needs);
            qngsReportError("VK: Renderer Unavailable", text);
            return false;
        }
        if ((format == GSTexture::Format::Rgba8 || format == GSTexture::Format::R32F) &&
            !(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
            m_storageFormatsOk = false;
    }
    f.Set(F::dxtn_compression, m_enabledFeatures.textureCompressionBC != VK_FALSE);
    f.Set(F::bc67_compression, m_enabledFeatures.textureCompressionBC != VK_FALSE);
    if (!f.Has(F::texture_barrier) && !f.Has(F::stencil_available))
        qngsHostAddOsdMessage("GSDeviceVK_NoTextureBarrierOrStencilBuffer",
                              "Stencil buffers and texture barriers are both unavailable, this "
                              "will break some graphical effects.",
                              10.0f);
    m_maxTextureSize = static_cast<std::int32_t>(limits.maxImageDimension2D);
    m_maxFramebufferWidth = limits.maxFramebufferWidth;
    m_maxFramebufferHeight = limits.maxFramebufferHeight;
    f.Set(F::rasterizer_ordered_views, m_extensions.Has(VkExtensionSet::kShaderInterlock) &&
                                           m_enabledFeatures.fragmentStoresAndAtomics &&
                                           m_storageFormatsOk && !f.Has(F::framebuffer_fetch));
    // The renderer reads the base's word: its first 16 bits mean there what
    // they mean here, the BC bits sit higher.
    m_features.bits = (f.bits & 0xFFFFu) |
                      (f.Has(F::dxtn_compression) ? GSDeviceFeatures::kBc1To3 : 0u) |
                      (f.Has(F::bc67_compression) ? GSDeviceFeatures::kBc7 : 0u);
    return true;
}

std::string GSDeviceVK::GetDriverDescription() const {
    const std::uint32_t dv = m_deviceProperties.driverVersion;
    const std::uint32_t av = m_deviceProperties.apiVersion;
    if (m_extensions.Has(VkExtensionSet::kDriverProperties)) {
        const VkConformanceVersion& c = m_driverProperties.conformanceVersion;
        return fmt::format("Driver {}.{}.{}\nVulkan {}.{}.{}\nConformance Version {}.{}.{}.{}\n{}\n{}\n{}",
                           dv >> 22, (dv >> 12) & 0x3FF, dv & 0xFFF, VK_API_VERSION_MAJOR(av),
                           VK_API_VERSION_MINOR(av), VK_API_VERSION_PATCH(av), c.major, c.minor,
                           c.subminor, c.patch, m_driverProperties.driverInfo,
                           m_driverProperties.driverName, m_deviceProperties.deviceName);
    }
    return fmt::format("Driver {}.{}.{}\nVulkan {}.{}.{}\n{}", dv >> 22, (dv >> 12) & 0x3FF,
                       dv & 0xFFF, VK_API_VERSION_MAJOR(av), VK_API_VERSION_MINOR(av),
                       VK_API_VERSION_PATCH(av), m_deviceProperties.deviceName);
}

VKAPI_ATTR VkBool32 VKAPI_CALL GSDeviceVK::OnDebugMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const std::string text = fmt::format("VK: debug report: ({}) {}",
                                         data->pMessageIdName ? data->pMessageIdName : "",
                                         data->pMessage ? data->pMessage : "");
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        logWrite(3, 12, text);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        logWrite(3, 16, text);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT)
        logWrite(3, 0, text);
    else
        logWrite(4, 0, text);
    return VK_FALSE;
}

// ---- Frame slots, submission and retirement. ----

bool GSDeviceVK::CreateFrameSlots() {
    for (FrameSlot& slot : m_frames) {
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.queueFamilyIndex = m_graphicsQueueFamily;
        VkResult res = vkCreateCommandPool(m_device, &pci, nullptr, &slot.pool);
        if (res != VK_SUCCESS) {
            ReportResult("CreateCommandBuffers", res, "vkCreateCommandPool failed: ");
            return false;
        }
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = slot.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 2;
        VkCommandBuffer buffers[2];
        res = vkAllocateCommandBuffers(m_device, &ai, buffers);
        if (res != VK_SUCCESS) {
            ReportResult("CreateCommandBuffers", res, "vkAllocateCommandBuffers failed: ");
            return false;
        }
        slot.prologue = buffers[0];
        slot.draw = buffers[1];
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        res = vkCreateFence(m_device, &fci, nullptr, &slot.fence);
        if (res != VK_SUCCESS) {
            ReportResult("CreateCommandBuffers", res, "vkCreateFence failed: ");
            return false;
        }
    }
    return true;
}

void GSDeviceVK::ActivateCommandBuffer(std::uint32_t i) {
    FrameSlot& slot = m_frames[i];
    if (m_completedFenceCounter < slot.fenceCounter)
        WaitForCommandBufferCompletion(i);
    VkResult res = vkResetFences(m_device, 1, &slot.fence);
    if (res != VK_SUCCESS)
        ReportResult("ActivateCommandBuffer", res, "vkResetFences failed: ");
    res = vkResetCommandPool(m_device, slot.pool, 0);
    if (res != VK_SUCCESS)
        ReportResult("ActivateCommandBuffer", res, "vkResetCommandPool failed: ");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    res = vkBeginCommandBuffer(slot.draw, &bi);
    const bool begun = res == VK_SUCCESS;
    if (!begun) {
        // Recording into a command buffer that never began would only hand
        // the driver garbage: the frame is dropped like on a lost device.
        ReportResult("ActivateCommandBuffer", res, "vkBeginCommandBuffer failed: ");
        m_deviceLost = true;
    }
    if (begun && (m_gpuTimingEnabled || m_spinCountdown != 0) && m_timestampQueryPool) {
        vkCmdResetQueryPool(slot.draw, m_timestampQueryPool, 2 * i, 2);
        vkCmdWriteTimestamp(slot.draw, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool,
                            2 * i);
        slot.timestampState = 1;
    }
    if (slot.statisticsState == 2) {
        slot.statisticsState = 0;
        std::uint64_t values[2];
        res = vkGetQueryPoolResults(m_device, m_statisticsQueryPool, i, 1, sizeof(values), values,
                                    sizeof(std::uint64_t),
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        if (res == VK_SUCCESS) {
            m_vertexInvocations += values[0];
            m_fragmentInvocations += values[1];
        } else {
            ReportResult("ActivateCommandBuffer", res, "vkGetQueryPoolResults failed: ");
        }
    }
    if (begun && m_pipelineStatsEnabled) {
        slot.statisticsState = 1;
        vkCmdResetQueryPool(slot.draw, m_statisticsQueryPool, i, 1);
        vkCmdBeginQuery(slot.draw, m_statisticsQueryPool, i, 0);
    }
    slot.fenceCounter = m_nextFenceCounter++;
    slot.prologueUsed = false;
    m_currentSlot = i;
    m_currentCommandBuffer = slot.draw;
    vmaSetCurrentFrameIndex(m_allocator, static_cast<std::uint32_t>(m_nextFenceCounter));
}

VkCommandBuffer GSDeviceVK::OpenPrologueCommandBuffer() {
    FrameSlot& slot = m_frames[m_currentSlot];
    if (!slot.prologueUsed) {
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VkResult res = vkBeginCommandBuffer(slot.prologue, &bi);
        if (res != VK_SUCCESS) {
            ReportResult("OpenPrologueCommandBuffer", res, "vkBeginCommandBuffer failed: ");
            m_deviceLost = true;
        }
        slot.prologueUsed = true;
    }
    return slot.prologue;
}

void GSDeviceVK::SubmitCommandBuffer() {
    const std::uint32_t i = m_currentSlot;
    FrameSlot& slot = m_frames[i];
    if (slot.prologueUsed) {
        VkResult res = vkEndCommandBuffer(slot.prologue);
        if (res != VK_SUCCESS) {
            ReportResult("SubmitCommandBuffer", res, "vkEndCommandBuffer failed: ");
            assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::SubmitCommandBuffer",
                            "Failed to end command buffer");
        }
    }
    if ((m_gpuTimingEnabled || m_spinCountdown != 0) && slot.timestampState == 1) {
        vkCmdWriteTimestamp(slot.draw, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool,
                            2 * i + 1);
        slot.timestampState = 2;
    }
    if (slot.statisticsState == 1) {
        slot.statisticsState = 2;
        vkCmdEndQuery(slot.draw, m_statisticsQueryPool, i);
    }
    VkResult res = vkEndCommandBuffer(slot.draw);
    if (res != VK_SUCCESS) {
        ReportResult("SubmitCommandBuffer", res, "vkEndCommandBuffer failed: ");
        assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::SubmitCommandBuffer",
                        "Failed to end command buffer");
    }

    std::uint32_t spin = 0;
    const bool spinArmed = m_spinCountdown != 0;
    slot.spinId = 0xFFFFFFFFu;
    if (spinArmed) {
        PollCompletedFences();
        for (std::uint32_t s = 0; s < kFrameSlots; ++s)
            if (m_spinSlots[s].inFlight &&
                vkGetFenceStatus(m_device, m_spinSlots[s].fence) == VK_SUCCESS)
                SpinCommandCompleted(s);
        const ReadbackSpinPredictor::Request req = m_spinPredictor.NoteSubmit(m_renderPassesSinceSubmit);
        slot.spinId = req.id;
        const double r = m_spinPredictor.Rate();
        std::uint32_t overhead = static_cast<std::uint32_t>(r * 400000);
        if (m_extensions.Has(VkExtensionSet::kCalibratedTimestamps))
            overhead /= 2;
        const std::uint32_t most = std::max<std::uint32_t>(1024, static_cast<std::uint32_t>(r * 16000000));
        const std::uint32_t threshold =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(r * 200000)) + overhead;
        if (req.cycles > threshold)
            spin = std::min(most, req.cycles - overhead);
    }
    m_renderPassesSinceSubmit = 0;

    if (spin > 0 && m_spinSlots[i].inFlight) {
        res = vkWaitForFences(m_device, 1, &m_spinSlots[i].fence, VK_TRUE, UINT64_MAX);
        if (res != VK_SUCCESS) {
            ReportResult("WaitForSpinCompletion", res, "vkWaitForFences failed: ");
            m_deviceLost = true;
        } else {
            SpinCommandCompleted(i);
        }
    }
    if (spinArmed && m_extensions.Has(VkExtensionSet::kCalibratedTimestamps))
        slot.submitTime = static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(static_cast<double>(Timer::CurrentTicks()) *
                                       m_performanceCounterPeriod));

    VkCommandBuffer buffers[2];
    std::uint32_t count = 0;
    if (slot.prologueUsed)
        buffers[count++] = slot.prologue;
    buffers[count++] = slot.draw;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = count;
    si.pCommandBuffers = buffers;
    VkSemaphore signals[2];
    std::uint32_t nSignals = 0;
    if (spin > 0 && !m_spinSharesGraphicsQueue)
        signals[nSignals++] = m_spinSlots[i].semaphore;
    if (m_submitSignal)
        signals[nSignals++] = m_submitSignal;
    si.signalSemaphoreCount = nSignals;
    si.pSignalSemaphores = nSignals ? signals : nullptr;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    if (m_submitWait) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &m_submitWait;
        si.pWaitDstStageMask = &waitStage;
    }
    res = vkQueueSubmit(m_graphicsQueue, 1, &si, slot.fence);
    if (res != VK_SUCCESS) {
        ReportResult("SubmitCommandBuffer", res, "vkQueueSubmit failed: ");
        m_deviceLost = true;
        return;
    }
    if (spin > 0)
        SubmitSpinCommand(i, spin);
}

void GSDeviceVK::WaitForCommandBufferCompletion(std::uint32_t i) {
    VkResult res = vkWaitForFences(m_device, 1, &m_frames[i].fence, VK_TRUE, UINT64_MAX);
    if (res != VK_SUCCESS) {
        ReportResult("WaitForCommandBufferCompletion", res, "vkWaitForFences failed: ");
        m_deviceLost = true;
        return;
    }
    const std::uint64_t counter = m_frames[i].fenceCounter;
    for (std::uint32_t j = (m_currentSlot + 1) % kFrameSlots; j != m_currentSlot;
         j = (j + 1) % kFrameSlots) {
        if (m_frames[j].fenceCounter > counter)
            break;
        if (m_frames[j].fenceCounter > m_completedFenceCounter)
            RetireFrame(j);
    }
    if (i == m_currentSlot && m_frames[i].fenceCounter > m_completedFenceCounter)
        RetireFrame(i);
    m_completedFenceCounter = counter;
}

void GSDeviceVK::RetireFrame(std::uint32_t j) {
    FrameSlot& slot = m_frames[j];
    std::vector<std::function<void()>> work;
    work.swap(slot.deferred);
    for (auto& f : work)
        f();
    if ((!m_gpuTimingEnabled && slot.spinId == 0xFFFFFFFFu) || slot.timestampState != 2) {
        slot.timestampState = 0;
        return;
    }
    std::uint64_t ticks[2];
    VkResult res = vkGetQueryPoolResults(m_device, m_timestampQueryPool, 2 * j, 2, sizeof(ticks),
                                         ticks, sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT);
    if (res != VK_SUCCESS) {
        ReportResult("ReadGPUTiming", res, "vkGetQueryPoolResults failed: ");
    } else {
        const double period = m_deviceProperties.limits.timestampPeriod;
        if (ticks[0] != 0 && m_gpuTimingEnabled)
            m_accumulatedGpuTime +=
                static_cast<float>(static_cast<double>(ticks[1] - ticks[0]) * period / 1000000.0);
        if (slot.spinId != 0xFFFFFFFFu) {
            if (m_extensions.Has(VkExtensionSet::kCalibratedTimestamps) && ticks[1] != 0) {
                m_spinPredictor.NoteSubmitTiming(
                    slot.spinId, slot.submitTime,
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                        static_cast<double>(ticks[1]) * m_timestampPeriod + m_hostTimestampOffset)));
            } else if (ticks[0] != 0) {
                m_spinPredictor.NoteSubmitTiming(
                    slot.spinId,
                    static_cast<std::uint32_t>(
                        static_cast<std::uint64_t>(static_cast<double>(ticks[0]) * m_timestampPeriod)),
                    static_cast<std::uint32_t>(
                        static_cast<std::uint64_t>(static_cast<double>(ticks[1]) * m_timestampPeriod)));
            }
        }
    }
    slot.timestampState = 0;
}

void GSDeviceVK::PollCompletedFences() {
    for (std::uint32_t j = (m_currentSlot + 1) % kFrameSlots; j != m_currentSlot;
         j = (j + 1) % kFrameSlots) {
        if (m_frames[j].fenceCounter <= m_completedFenceCounter)
            continue;
        if (vkGetFenceStatus(m_device, m_frames[j].fence) != VK_SUCCESS)
            break;
        RetireFrame(j);
        m_completedFenceCounter = m_frames[j].fenceCounter;
    }
}

void GSDeviceVK::WaitUntilCompleted(std::uint64_t counter) {
    if (m_completedFenceCounter >= counter)
        return;
    if (counter >= m_nextFenceCounter) {
        assertionFailed(kSourceUnit, __LINE__, "GSDeviceVK::WaitUntilCompleted",
                        "Waiting for a submission that was never made");
        return;
    }
    // The open slot's fence is signalled only once it is submitted: submit it
    // first instead of waiting on a fence that would never signal.
    if (counter == CurrentFenceCounter()) {
        const std::uint32_t slot = m_currentSlot;
        FlushCommandBuffer(FlushWait::NoWait);
        if (!m_deviceLost)
            WaitForCommandBufferCompletion(slot);
        return;
    }
    std::uint32_t target = m_currentSlot;
    for (std::uint32_t j = (m_currentSlot + 1) % kFrameSlots; j != m_currentSlot;
         j = (j + 1) % kFrameSlots) {
        if (m_frames[j].fenceCounter >= counter) {
            target = j;
            break;
        }
    }
    WaitForCommandBufferCompletion(target);
}

void GSDeviceVK::AdvanceFrame() {
    ActivateCommandBuffer((m_currentSlot + 1) % kFrameSlots);
    ResetBindingState();
    BindVertexStream(m_currentCommandBuffer);
}

FlushWait GSDeviceVK::OptionChosenWait() const {
    return FlushWait::BlockOnFence;
}

void GSDeviceVK::FlushCommandBuffer(FlushWait wait) {
    if (m_deviceLost)
        return;
    // A pass left open would be submitted unended, and the next close would
    // end it in the new command buffer, where it never began.
    CloseRenderPass();
    const std::uint32_t i = m_currentSlot;
    SubmitCommandBuffer();
    AdvanceFrame();
    if (wait != FlushWait::NoWait && !m_deviceLost) {
        if (m_recalibrateOnWait)
            CalibrateSpinTimestamp();
        if (wait == FlushWait::SpinOnFence)
            SpinOnFence(i);
        WaitForCommandBufferCompletion(i);
    }
    m_dirtyFlags |= 0x20000;
}

void GSDeviceVK::SpinOnFence(std::uint32_t slot) {
    while (vkGetFenceStatus(m_device, m_frames[slot].fence) == VK_NOT_READY)
        SpinPause();
}

void GSDeviceVK::FlushEndingPass(bool wait) {
    CloseRenderPass();
    FlushCommandBuffer(wait ? OptionChosenWait() : FlushWait::NoWait);
}

void GSDeviceVK::FlushWithReason(bool wait, const char* reason, ...) {
    std::va_list args;
    va_start(args, reason);
    const std::string text = formatV(reason, args);
    va_end(args);
    logWarning("VK: Executing command buffer due to '%s'", text.c_str());
    FlushEndingPass(wait);
}

void GSDeviceVK::FlushWithReasonInPresentPass(bool wait, const char* reason, ...) {
    std::va_list args;
    va_start(args, reason);
    const std::string text = formatV(reason, args);
    va_end(args);
    logWarning("VK: Executing command buffer due to '%s'", text.c_str());
    // Without a swap chain there is no present pass to end and reopen.
    FlushEndingPass(wait);
}

void GSDeviceVK::FlushKeepingRenderPass(bool wait, const char* reason) {
    logWarning("VK: Executing command buffer due to '%s'", reason);
    // No render pass is ever open before the pipelines exist.
    FlushEndingPass(wait);
}

void GSDeviceVK::FlushForReadback() {
    CloseRenderPass();
    FlushCommandBuffer(OptionChosenWait());
    if (m_spinAvailable && GSConfig.vkReadbackSpin) {
        m_spinCountdown = kSpinCountdownFrames;
        m_spinPredictor.NoteReadback();
        if (!m_extensions.Has(VkExtensionSet::kCalibratedTimestamps) && !m_calibratedWarningShown) {
            m_calibratedWarningShown = true;
            qngsHostAddOsdMessage("GSDeviceVK_NoCalibratedTimestamps",
                                  "Spin GPU During Readbacks is enabled, but calibrated "
                                  "timestamps are unavailable.  This might be really slow.",
                                  10.0f);
        }
    }
}

void GSDeviceVK::DeferBufferDestruction(VkBuffer buffer, VmaAllocation allocation) {
    VmaAllocator a = m_allocator;
    m_frames[m_currentSlot].deferred.push_back(
        [a, buffer, allocation]() { vmaDestroyBuffer(a, buffer, allocation); });
}

void GSDeviceVK::DeferFramebufferDestruction(VkFramebuffer framebuffer) {
    VkDevice d = m_device;
    m_frames[m_currentSlot].deferred.push_back(
        [d, framebuffer]() { vkDestroyFramebuffer(d, framebuffer, nullptr); });
}

void GSDeviceVK::DeferImageDestruction(VkImage image, VmaAllocation allocation) {
    VmaAllocator a = m_allocator;
    m_frames[m_currentSlot].deferred.push_back(
        [a, image, allocation]() { vmaDestroyImage(a, image, allocation); });
}

void GSDeviceVK::DeferImageViewDestruction(VkImageView view) {
    VkDevice d = m_device;
    m_frames[m_currentSlot].deferred.push_back(
        [d, view]() { vkDestroyImageView(d, view, nullptr); });
}

void GSDeviceVK::ResetBindingState() {
    m_dirtyFlags = 0x3FF7F;
    for (GSTextureVK*& t : m_boundTextures)
        t = m_placeholderTexture;
    m_utilityTexture = m_placeholderTexture;
    m_utilityLayoutBound = false;
    m_hwLayoutBound = false;
    m_currentColourTarget = nullptr;
    m_currentDepthTarget = nullptr;
    m_currentFramebuffer = VK_NULL_HANDLE;
    m_currentFeedbackFlags = 0;
}

void GSDeviceVK::BindVertexStream(VkCommandBuffer cmd) {
    if (!m_streamBuffers[0].Buffer() || m_deviceLost)
        return;
    const VkBuffer buffer = m_streamBuffers[0].Buffer();
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offset);
}

void GSDeviceVK::ForgetTextureBindings(GSTextureVK* tex) {
    for (std::uint32_t i = 0; i < 8; ++i) {
        if (m_boundTextures[i] == tex) {
            m_boundTextures[i] = m_placeholderTexture;
            m_dirtyFlags |= 1u << (i < 7 ? i : 8);
        }
    }
    if (m_utilityTexture == tex) {
        m_utilityTexture = m_placeholderTexture;
        m_dirtyFlags |= DirtyUtilityTexture;
    }
    if (tex == m_currentColourTarget || tex == m_currentDepthTarget) {
        CloseRenderPass();
        m_currentFramebuffer = VK_NULL_HANDLE;
        m_currentColourTarget = nullptr;
        m_currentDepthTarget = nullptr;
    }
}

void GSDeviceVK::CloseRenderPass() {
    if (!m_currentRenderPass)
        return;
    vkCmdEndRenderPass(m_currentCommandBuffer);
    m_currentRenderPass = VK_NULL_HANDLE;
    g_gs_statistics.Add(GSPerfCounter::RenderPasses, 1.0);
}

void GSDeviceVK::WaitIdle() {
    vkDeviceWaitIdle(m_device);
}

// ---- Buffers made at creation. ----

bool GSDeviceVK::AllocateStreamBuffers() {
    const bool expand = m_featureFlags.Has(GSDeviceFeatureFlags::vs_expand);
    const bool indexFetch = m_featureFlags.Has(GSDeviceFeatureFlags::vertex_index_buffer);
    struct Spec {
        VkBufferUsageFlags usage;
        std::uint32_t size;
        const char* failure;
    } const specs[6] = {
        {VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
             (expand ? VkBufferUsageFlags(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) : VkBufferUsageFlags(0)),
         kVertexBufferSize, "Failed to allocate vertex buffer"},
        {VK_BUFFER_USAGE_INDEX_BUFFER_BIT, kIndexBufferSize, "Failed to allocate index buffer"},
        {VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, indexFetch ? kIndexBufferSize : 4u,
         "Failed to allocate expansion index buffer (VS resource)"},
        {VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kUniformBufferSize,
         "Failed to allocate vertex uniform buffer"},
        {VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kUniformBufferSize,
         "Failed to allocate fragment uniform buffer"},
        {VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kTextureUploadBufferSize,
         "Failed to allocate texture upload buffer"},
    };
    for (unsigned i = 0; i < 6; ++i) {
        if (!m_streamBuffers[i].Create(specs[i].usage, specs[i].size)) {
            qngsReportError("GS", specs[i].failure);
            return false;
        }
    }
    if (!AllocatePreinitializedGPUBuffer(
            kQuadIndexCount * sizeof(std::uint16_t), &m_expandIndexBuffer,
            &m_expandIndexAllocation, VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
            [](void* p) { FillQuadIndexBuffer(static_cast<std::uint16_t*>(p)); })) {
        qngsReportError("GS", "Failed to allocate expansion index buffer");
        return false;
    }
    return true;
}

bool GSDeviceVK::AllocatePreinitializedGPUBuffer(std::uint32_t size, VkBuffer* buffer,
                                                 VmaAllocation* allocation,
                                                 VkBufferUsageFlags usage,
                                                 const std::function<void(void*)>& fill) {
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo aci;
    aci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    aci.usage = VMA_MEMORY_USAGE_CPU_ONLY;
    VkBuffer staging = VK_NULL_HANDLE;
    VmaAllocation stagingAlloc = nullptr;
    VmaAllocationInfo info;
    VkResult res = vmaCreateBuffer(m_allocator, &bci, &aci, &staging, &stagingAlloc, &info);
    if (res != VK_SUCCESS) {
        ReportResult("AllocatePreinitializedGPUBuffer", res,
                     "vmaCreateBuffer() for CPU expand buffer failed: ");
        return false;
    }
    bci.usage = usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo gci;
    gci.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    gci.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    res = vmaCreateBuffer(m_allocator, &bci, &gci, buffer, allocation, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("AllocatePreinitializedGPUBuffer", res,
                     "vmaCreateBuffer() for expand buffer failed: ");
        vmaDestroyBuffer(m_allocator, staging, stagingAlloc);
        return false;
    }
    fill(info.pMappedData);
    vmaFlushAllocation(m_allocator, stagingAlloc, 0, size);
    const VkBufferCopy region{0, 0, size};
    vkCmdCopyBuffer(OpenPrologueCommandBuffer(), staging, *buffer, 1, &region);
    DeferBufferDestruction(staging, stagingAlloc);
    return true;
}

// ---- Presentation. ----

bool GSDeviceVK::CreateSwapChainForWindow() {
    VkBool32 supported = VK_FALSE;
    const VkResult res = vkGetPhysicalDeviceSurfaceSupportKHR(
        m_physicalDevice, m_graphicsQueueFamily, m_surface, &supported);
    PresentSyncMode vsync = m_vsyncMode;
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    if (res == VK_SUCCESS && supported && VKSwapChain::SelectPresentMode(m_surface, vsync, mode)) {
        m_presentModes = VKSwapChain::ListPresentModes(m_surface);
        m_swapChain = VKSwapChain::Make(m_windowInfo, m_surface, mode);
    }
    if (!m_swapChain) {
        logWrite(1, 12, "Failed to create swap chain");
        VKSwapChain::DestroySurfaceHandle(m_instance, m_surface);
        m_surface = VK_NULL_HANDLE;
        return false;
    }
    // The swap chain owns the surface from here on.
    m_surface = VK_NULL_HANDLE;
    m_vsyncMode = vsync;
    m_windowInfo = m_swapChain->Window();
    return true;
}

GSDevice::PresentResult GSDeviceVK::BeginPresent(bool frameSkip) {
    CloseRenderPass();
    if (m_deviceLost)
        return PresentResult::DeviceLost;
    if (frameSkip)
        return PresentResult::FrameSkipped;
    if (m_swapChain)
        return BeginWindowPresent();
    FlushCommandBuffer(FlushWait::NoWait);
    // Nothing else ends a frame without a window: the spin's frame records
    // rotate and its countdown runs down here too.
    if (m_spinAvailable) {
        m_spinPredictor.EndFrame();
        if (m_spinCountdown > 0)
            --m_spinCountdown;
        m_recalibrateOnWait = m_extensions.Has(VkExtensionSet::kCalibratedTimestamps);
    }
    return m_deviceLost ? PresentResult::DeviceLost : PresentResult::FrameSkipped;
}

GSDevice::PresentResult GSDeviceVK::BeginWindowPresent() {
    VkResult res = m_swapChain->AcquireImage();
    if (res == VK_ERROR_OUT_OF_DATE_KHR || res == VK_SUBOPTIMAL_KHR) {
        if (res == VK_SUBOPTIMAL_KHR)
            m_swapChain->ReleaseCurrentImage();
        else
            m_swapChain->ForgetAcquireResult();
        if (!m_swapChain->Resize(0, 0, m_windowInfo.surfaceScale))
            return PresentResult::FrameSkipped;
        res = m_swapChain->AcquireImage();
    }
    if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR) {
        m_swapChain->ForgetAcquireResult();
        ReportResult("BeginPresent", res, "vkAcquireNextImageKHR() failed: ");
        return PresentResult::FrameSkipped;
    }
    GSTextureVK* image = m_swapChain->CurrentImage();
    m_currentFramebuffer = image->GetLinkedFramebuffer(nullptr, false, false);
    m_currentColourTarget = nullptr;
    m_currentDepthTarget = nullptr;
    image->AssumeLayout(GSTextureVK::TexLayout::Unset);
    image->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::ColourTarget);
    const GSVector4i area{0, 0, image->GetWidth(), image->GetHeight()};
    VkClearValue black{};
    OpenRenderPassWithClear(RenderPassForKey(0x01810000u | image->VulkanFormat()), area, &black,
                            1);
    const VkViewport vp{0.0f, 0.0f, static_cast<float>(area.right),
                        static_cast<float>(area.bottom), 0.0f, 1.0f};
    const VkRect2D sc{{0, 0},
                      {static_cast<std::uint32_t>(area.right),
                       static_cast<std::uint32_t>(area.bottom)}};
    vkCmdSetViewport(m_currentCommandBuffer, 0, 1, &vp);
    vkCmdSetScissor(m_currentCommandBuffer, 0, 1, &sc);
    m_viewport = vp;
    m_scissor = area;
    m_dirtyFlags &= ~(DirtyViewport | DirtyScissor);
    m_presentPassOpen = true;
    return PresentResult::Ok;
}

void GSDeviceVK::FinishPresent() {
    if (!m_swapChain || !m_presentPassOpen)
        return;
    DrawImGuiData();
    CloseRenderPass();
    m_presentPassOpen = false;
    GSTextureVK* image = m_swapChain->CurrentImage();
    image->MoveToLayout(m_currentCommandBuffer, GSTextureVK::TexLayout::Presentable);
    m_currentFramebuffer = VK_NULL_HANDLE;
    m_submitWait = m_swapChain->ImageAvailable();
    m_submitSignal = m_swapChain->RenderingFinished();
    SubmitCommandBuffer();
    m_submitWait = m_submitSignal = VK_NULL_HANDLE;
    if (!m_deviceLost) {
        const VkSwapchainKHR chain = m_swapChain->Handle();
        const std::uint32_t index = m_swapChain->CurrentImageIndex();
        const VkSemaphore finished = m_swapChain->RenderingFinished();
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &finished;
        pi.swapchainCount = 1;
        pi.pSwapchains = &chain;
        pi.pImageIndices = &index;
        const VkResult res = vkQueuePresentKHR(m_graphicsQueue, &pi);
        if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR && res != VK_ERROR_OUT_OF_DATE_KHR)
            ReportResult("FinishPresent", res, "vkQueuePresentKHR() failed: ");
    }
    m_swapChain->ForgetAcquireResult();
    AdvanceFrame();
}

void GSDeviceVK::DestroyPresentSurface() {
    if (m_device)
        vkDeviceWaitIdle(m_device);
    m_swapChain.reset();
}

bool GSDeviceVK::UpdatePresentWindow() {
    if (m_device)
        vkDeviceWaitIdle(m_device);
    if (!AcquireWindow(false))
        return false;
    if (m_windowInfo.type == 0)
        return true;
    NotBuiltYet("the swap chain");
    return false;
}

void GSDeviceVK::ResizeWindow(int width, int height, float scale) {
    m_windowInfo.surfaceScale = scale;
    if (!m_swapChain)
        return;
    vkDeviceWaitIdle(m_device);
    if (!m_swapChain->Resize(static_cast<std::uint32_t>(std::max(width, 0)),
                             static_cast<std::uint32_t>(std::max(height, 0)), scale))
        logError("VK: Failed to resize swap chain");
    m_windowInfo = m_swapChain->Window();
}

void GSDeviceVK::SetVSyncMode(PresentSyncMode mode, bool allowPresentThrottle) {
    m_allowPresentThrottle = allowPresentThrottle;
    m_vsyncMode = mode;
    if (!m_swapChain)
        return;
    VkPresentModeKHR present = VK_PRESENT_MODE_FIFO_KHR;
    if (!VKSwapChain::ChoosePresentMode(m_presentModes, m_vsyncMode, present))
        return;
    vkDeviceWaitIdle(m_device);
    if (!m_swapChain->ChangePresentMode(present))
        logError("VK: Failed to change present mode");
}

bool GSDeviceVK::EnableGpuTiming(bool enable) {
    m_gpuTimingEnabled = enable && m_gpuTimingSupported;
    return enable ? m_gpuTimingEnabled : true;
}

float GSDeviceVK::TakeGpuTime() {
    const float t = m_accumulatedGpuTime;
    m_accumulatedGpuTime = 0.0f;
    return t;
}

bool GSDeviceVK::EnablePipelineStats(bool enable) {
    m_pipelineStatsEnabled = enable && m_pipelineStatsSupported;
    return enable ? m_pipelineStatsEnabled : true;
}

void GSDeviceVK::TakePipelineStats(std::uint64_t out[2]) {
    out[0] = m_vertexInvocations;
    out[1] = m_fragmentInvocations;
    m_vertexInvocations = m_fragmentInvocations = 0;
}

// ---- Textures. ----

GSTexture* GSDeviceVK::AllocateSurface(int type, int width, int height, int levels,
                                       GSTexture::Format format) {
    GSTextureVK* tex = GSTextureVK::Create(type, format, width, height, levels);
    if (tex)
        return tex;
    ClearTexturePool();
    FlushKeepingRenderPass(true, "Couldn't allocate texture.");
    return GSTextureVK::Create(type, format, width, height, levels);
}

GSDownloadTexture* GSDeviceVK::CreateDownloadTexture(std::uint32_t width, std::uint32_t height,
                                                     GSTexture::Format format) {
    return GSDownloadTextureVK::Create(width, height, format);
}

// ---- Operations of the passes and the draw, not built yet. ----



// ---- Teardown. ----

void GSDeviceVK::Destroy() {
    std::lock_guard<std::mutex> lock(deviceLifetimeLock);
    GSDevice::Destroy();
    CloseRenderPass();
    if (m_currentCommandBuffer && m_device) {
        FlushCommandBuffer(FlushWait::NoWait);
        vkDeviceWaitIdle(m_device);
    }
    if (m_device) {
        std::vector<std::function<void()>> releases;
        releases.swap(m_atDestroy);
        for (auto& release : releases)
            release();
        ReleaseSpinObjects();
        ReleaseDeviceObjects();
    }
    m_atDestroy.clear();
    VKShaderCache::Teardown();
    if (m_device) {
        vkDestroyDevice(m_device, nullptr);
        m_device = VK_NULL_HANDLE;
    }
    if (m_debugMessenger) {
        vkDestroyDebugUtilsMessengerEXT(m_instance, m_debugMessenger, nullptr);
        m_debugMessenger = VK_NULL_HANDLE;
    }
    if (m_instance) {
        vkDestroyInstance(m_instance, nullptr);
        m_instance = VK_NULL_HANDLE;
    }
    m_currentCommandBuffer = VK_NULL_HANDLE;
    ReleaseVulkanLibrary();
}

void GSDeviceVK::SaveCachesForProcessEnd() {
    std::lock_guard<std::mutex> lock(deviceLifetimeLock);
    // The pipeline cache is host-side state: it is read and written while the
    // GPU still runs what was submitted.
    VKShaderCache::Teardown();
}

void GSDeviceVK::ReleaseDeviceObjects() {
    m_swapChain.reset();
    if (m_surface)
        VKSwapChain::DestroySurfaceHandle(m_instance, m_surface);
    m_surface = VK_NULL_HANDLE;
    ReleasePipelineObjects();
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
        m_placeholderTexture = nullptr;
        delete placeholder;
    }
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
    if (m_globalDescriptorPool)
        vkDestroyDescriptorPool(m_device, m_globalDescriptorPool, nullptr);
    m_timestampQueryPool = m_statisticsQueryPool = VK_NULL_HANDLE;
    m_globalDescriptorPool = VK_NULL_HANDLE;
    if (m_allocator) {
        vmaDestroyAllocator(m_allocator);
        m_allocator = nullptr;
    }
}

// ---- Readback spin. ----

bool GSDeviceVK::InitSpinResources() {
    if (!m_spinAvailable)
        return true;
    VKSetLayoutDesc sl;
    sl.DeclareBinding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT);
    VkResult res = vkCreateDescriptorSetLayout(m_device, &sl.Info(), nullptr, &m_spinSetLayout);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vkCreateDescriptorSetLayout failed: ");
        return false;
    }
    VKPipelineLayoutDesc pl;
    pl.AppendSetLayout(m_spinSetLayout);
    pl.AppendPushRange(VK_SHADER_STAGE_COMPUTE_BIT, 0, 4);
    res = vkCreatePipelineLayout(m_device, &pl.Info(), nullptr, &m_spinPipelineLayout);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vkCreatePipelineLayout failed: ");
        return false;
    }
    VkShaderModule module = vulkanShaderCache ? vulkanShaderCache->ComputeModule(kSpinShaderSource)
                                              : VK_NULL_HANDLE;
    if (!module)
        return false;
    VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cpi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = module;
    cpi.stage.pName = "main";
    cpi.layout = m_spinPipelineLayout;
    res = vkCreateComputePipelines(m_device, VK_NULL_HANDLE, 1, &cpi, nullptr, &m_spinPipeline);
    vkDestroyShaderModule(m_device, module, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vkCreateComputePipelines failed: ");
        return false;
    }
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = 4;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo aci;
    aci.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    res = vmaCreateBuffer(m_allocator, &bci, &aci, &m_spinBuffer, &m_spinBufferAllocation, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vmaCreateBuffer failed: ");
        return false;
    }
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dai.descriptorPool = m_globalDescriptorPool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &m_spinSetLayout;
    res = vkAllocateDescriptorSets(m_device, &dai, &m_spinDescriptorSet);
    if (res != VK_SUCCESS) {
        ReportResult("InitSpinResources", res, "vkAllocateDescriptorSets failed: ");
        return false;
    }
    // The descriptor writer's range is 32 bits; the whole buffer is named here.
    VkDescriptorBufferInfo whole{m_spinBuffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = m_spinDescriptorSet;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &whole;
    vkUpdateDescriptorSets(m_device, 1, &w, 0, nullptr);
    for (SpinSlot& s : m_spinSlots) {
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.queueFamilyIndex = m_spinQueueFamily;
        res = vkCreateCommandPool(m_device, &pci, nullptr, &s.pool);
        if (res != VK_SUCCESS) {
            ReportResult("InitSpinResources", res, "vkCreateCommandPool failed: ");
            return false;
        }
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = s.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        res = vkAllocateCommandBuffers(m_device, &ai, &s.cmd);
        if (res != VK_SUCCESS) {
            ReportResult("InitSpinResources", res, "vkAllocateCommandBuffers failed: ");
            return false;
        }
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        res = vkCreateFence(m_device, &fci, nullptr, &s.fence);
        if (res != VK_SUCCESS) {
            ReportResult("InitSpinResources", res, "vkCreateFence failed: ");
            return false;
        }
        if (!m_spinSharesGraphicsQueue) {
            VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
            res = vkCreateSemaphore(m_device, &sci, nullptr, &s.semaphore);
            if (res != VK_SUCCESS) {
                ReportResult("InitSpinResources", res, "vkCreateSemaphore failed: ");
                return false;
            }
        }
    }
    return true;
}

void GSDeviceVK::SubmitSpinCommand(std::uint32_t i, std::uint32_t cycles) {
    SpinSlot& s = m_spinSlots[i];
    VkResult res = vkResetFences(m_device, 1, &s.fence);
    if (res != VK_SUCCESS)
        ReportResult("SubmitSpinCommand", res, "vkResetFences failed: ");
    res = vkResetCommandPool(m_device, s.pool, 0);
    if (res != VK_SUCCESS)
        ReportResult("SubmitSpinCommand", res, "vkResetCommandPool failed: ");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    res = vkBeginCommandBuffer(s.cmd, &bi);
    if (res != VK_SUCCESS)
        ReportResult("SubmitSpinCommand", res, "vkBeginCommandBuffer failed: ");
    if (!m_spinBufferCleared) {
        m_spinBufferCleared = true;
        vkCmdFillBuffer(s.cmd, m_spinBuffer, 0, VK_WHOLE_SIZE, 0);
        VkBufferMemoryBarrier b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        b.srcQueueFamilyIndex = m_spinQueueFamily;
        b.dstQueueFamilyIndex = m_spinQueueFamily;
        b.buffer = m_spinBuffer;
        b.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(s.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 1, &b, 0,
                             nullptr);
    }
    {
        // The spins of earlier submissions wrote the same buffer: order those
        // writes before this one's reads and write.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(s.cmd,
                             m_spinSharesGraphicsQueue ? VK_PIPELINE_STAGE_ALL_COMMANDS_BIT
                                                       : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &mb, 0, nullptr, 0,
                             nullptr);
    }
    vkCmdResetQueryPool(s.cmd, m_timestampQueryPool, 6 + 2 * i, 2);
    vkCmdWriteTimestamp(s.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestampQueryPool, 6 + 2 * i);
    vkCmdPushConstants(s.cmd, m_spinPipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &cycles);
    vkCmdBindPipeline(s.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_spinPipeline);
    vkCmdBindDescriptorSets(s.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_spinPipelineLayout, 0, 1,
                            &m_spinDescriptorSet, 0, nullptr);
    vkCmdDispatch(s.cmd, 1, 1, 1);
    vkCmdWriteTimestamp(s.cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, m_timestampQueryPool,
                        7 + 2 * i);
    res = vkEndCommandBuffer(s.cmd);
    if (res != VK_SUCCESS)
        ReportResult("SubmitSpinCommand", res, "vkEndCommandBuffer failed: ");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &s.cmd;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    if (!m_spinSharesGraphicsQueue) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &s.semaphore;
        si.pWaitDstStageMask = &waitStage;
    }
    res = vkQueueSubmit(m_spinQueue, 1, &si, s.fence);
    if (res != VK_SUCCESS) {
        // Its fence will not signal: the slot is not in flight.
        ReportResult("SubmitSpinCommand", res, "vkQueueSubmit failed: ");
        return;
    }
    s.cycles = cycles;
    s.inFlight = true;
    ++m_spinSubmissions;
}

void GSDeviceVK::SpinCommandCompleted(std::uint32_t i) {
    SpinSlot& s = m_spinSlots[i];
    s.inFlight = false;
    std::uint64_t ticks[2];
    VkResult res = vkGetQueryPoolResults(m_device, m_timestampQueryPool, 6 + 2 * i, 2,
                                         sizeof(ticks), ticks, sizeof(std::uint64_t),
                                         VK_QUERY_RESULT_64_BIT);
    if (res != VK_SUCCESS) {
        ReportResult("SpinCommandCompleted", res, "vkGetQueryPoolResults failed: ");
        return;
    }
    double begin = static_cast<double>(ticks[0]) * m_timestampPeriod;
    double end = static_cast<double>(ticks[1]) * m_timestampPeriod;
    if (m_extensions.Has(VkExtensionSet::kCalibratedTimestamps)) {
        begin += m_hostTimestampOffset;
        end += m_hostTimestampOffset;
    }
    m_spinPredictor.NoteSpinTiming(s.cycles,
                                   static_cast<std::uint32_t>(static_cast<std::uint64_t>(begin)),
                                   static_cast<std::uint32_t>(static_cast<std::uint64_t>(end)));
}

void GSDeviceVK::CalibrateSpinTimestamp() {
    if (!m_extensions.Has(VkExtensionSet::kCalibratedTimestamps) || !vkGetCalibratedTimestampsEXT)
        return;
    VkCalibratedTimestampInfoEXT infos[2] = {{VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT},
                                             {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT}};
    infos[0].timeDomain = VK_TIME_DOMAIN_DEVICE_EXT;
    infos[1].timeDomain = static_cast<VkTimeDomainEXT>(m_hostTimeDomain);
    std::uint64_t ts[2] = {};
    std::uint64_t deviation = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        VkResult res = vkGetCalibratedTimestampsEXT(m_device, 2, infos, ts, &deviation);
        if (res != VK_SUCCESS) {
            ReportResult("CalibrateSpinTimestamp", res, "vkGetCalibratedTimestampsEXT failed: ");
            return;
        }
        if (deviation < 100000)
            break;
        if (attempt == 3)
            logWarning("vkGetCalibratedTimestampsEXT returned high max deviation of %lluus",
                       static_cast<unsigned long long>(deviation / 1000));
    }
    m_hostTimestampOffset = static_cast<double>(ts[1]) * m_performanceCounterPeriod -
                            static_cast<double>(ts[0]) * m_timestampPeriod;
}

void GSDeviceVK::ReleaseSpinObjects() {
    if (m_spinBuffer) {
        vmaDestroyBuffer(m_allocator, m_spinBuffer, m_spinBufferAllocation);
        m_spinBuffer = VK_NULL_HANDLE;
        m_spinBufferAllocation = nullptr;
    }
    if (m_spinPipeline)
        vkDestroyPipeline(m_device, m_spinPipeline, nullptr);
    if (m_spinPipelineLayout)
        vkDestroyPipelineLayout(m_device, m_spinPipelineLayout, nullptr);
    if (m_spinSetLayout)
        vkDestroyDescriptorSetLayout(m_device, m_spinSetLayout, nullptr);
    if (m_spinDescriptorSet)
        vkFreeDescriptorSets(m_device, m_globalDescriptorPool, 1, &m_spinDescriptorSet);
    m_spinPipeline = VK_NULL_HANDLE;
    m_spinPipelineLayout = VK_NULL_HANDLE;
    m_spinSetLayout = VK_NULL_HANDLE;
    m_spinDescriptorSet = VK_NULL_HANDLE;
    for (SpinSlot& s : m_spinSlots) {
        if (s.semaphore)
            vkDestroySemaphore(m_device, s.semaphore, nullptr);
        if (s.fence)
            vkDestroyFence(m_device, s.fence, nullptr);
        if (s.cmd)
            vkFreeCommandBuffers(m_device, s.pool, 1, &s.cmd);
        if (s.pool)
            vkDestroyCommandPool(m_device, s.pool, nullptr);
        s = SpinSlot{};
    }
}

} // namespace OrvexGs
