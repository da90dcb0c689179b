// The Vulkan device's creation: the instance and its extensions, the GPU
// chosen among those present, the device with its extensions and queues,
// what the device can do, the allocator, and the feature set the GS core
// draws with.

#include "GSDeviceVK.h"

#include <algorithm>
#include <cstring>

#include "VKShaderCache.h"
#include "VKSwapChain.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "orvex/common/Timer.h"
#include "platform/env_switches.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace Vulkan;

namespace {

// Names are matched exactly and case-sensitively by content; an empty list gives false, which the
// callers treat as the extension not being offered.
bool hasExtension(const std::vector<VkExtensionProperties>& list, const char* name) {
    return std::any_of(list.begin(), list.end(), [name](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, name) == 0;
    });
}

// Adds name to the enabled list once, when the instance or device offers it;
// a missing required one is logged, a missing optional one only refused.
bool enableExtension(const std::vector<VkExtensionProperties>& available,
                     std::vector<const char*>& enabled, const char* name, bool required) {
    // The offered list is checked before anything is added, because vkCreateInstance and
    // vkCreateDevice fail as a whole when even one requested extension is unknown to them.
    if (!hasExtension(available, name)) {
        if (required)
            logError("VK: Missing required extension %s.", name);
        return false;
    }
    // The comparison is by text, not by pointer, since the same name can arrive from two sources,
    // for example VK_KHR_surface asked for directly and again in a window system's own list. A
    // repeat adds nothing but still returns true.
    if (std::none_of(enabled.begin(), enabled.end(),
                     [name](const char* n) { return std::strcmp(n, name) == 0; })) {
        // Only the pointer is stored, so the string behind name has to stay alive until the create
        // call has read the list.
        enabled.push_back(name);
        logDev("VK: Enabling extension: %s", name);
    }
    return true;
}

} // namespace

// Returns VK_NULL_HANDLE on any failure, after it has been logged or reported. Besides the handle
// it leaves state behind: SelectInstanceExtensions writes the swap-chain maintenance bits into
// m_extensions, and SelectDeviceExtensions reads them later, so the instance step has to come
// before CreateDevice.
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
    // Version 1.1 is what makes vkGetPhysicalDeviceFeatures2 and vkGetPhysicalDeviceProperties2
    // core calls, which ProbeDeviceCapabilities relies on. CreateAllocator passes the same
    // version, and EnumerateGPUs drops devices that claim only 1.0, so the three places have to
    // change together.
    app.apiVersion = VK_API_VERSION_1_1;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    ici.ppEnabledExtensionNames = extensions.data();
    // With validation on, vkCreateInstance fails if the layer is not installed; there is no second
    // attempt without it.
    ici.enabledLayerCount = validation ? 1 : 0;
    ici.ppEnabledLayerNames = validation ? &layer : nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkResult res = vkCreateInstance(&ici, nullptr, &instance);
    if (res != VK_SUCCESS) {
        ReportResult("CreateVulkanInstance", res, "vkCreateInstance failed: ");
        return VK_NULL_HANDLE;
    }
    // Recorded only after success, so a failed attempt leaves the member as it was.
    m_instanceExtNames.assign(extensions.begin(), extensions.end());
    return instance;
}

// Fills out with the extensions to enable and returns false when the list cannot be read, is empty
// or lacks a required name. Optional names that are missing do not fail it.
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
    // The second call writes back how many entries it filled; trimming to that number keeps blank
    // entries out of the name search.
    available.resize(count);

    auto add = [&](const char* name, bool required) {
        return enableExtension(available, out, name, required);
    };
    // A window type of 0 means there is nothing to present to, so no surface extension is
    // requested and the instance can be created on systems without any.
    if (window.type != 0 && !add("VK_KHR_surface", true))
        return false;
    if (window.type == 1 && !add("VK_KHR_win32_surface", true))
        return false;
    // The window system names what it needs, and each name is required: one refusal fails the
    // whole instance.
    if (window.type == kSdlWindowType) {
        for (const char* name : VKSwapChain::SdlInstanceExtensions(window))
            if (!add(name, true))
                return false;
    }
    // Losing debug output is not fatal; the instance is still created without it.
    if (wantDebugUtils && !add("VK_EXT_debug_utils", false))
        logWarning("VK: Debug report requested, but extension is not available.");
    if (window.type != 0) {
        // At this point the bit is a request rather than a finding. SelectDeviceExtensions looks
        // for the swap-chain maintenance extensions only when it is set, then overwrites it with
        // what the device offers.
        m_extensions.Set(VkExtensionSet::kSwapChainMaintenance, true);
        // The KHR name is tried first and the EXT one only when it is refused. The second bit
        // notes the family, and the device step considers the EXT swap-chain extension only when
        // that bit is false.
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

// Lists the devices the renderer could run on, in the order the driver reports them. An unsuitable
// device is logged and skipped rather than failing the list, so the result is empty both when
// enumeration fails and when every device is rejected.
std::vector<GpuCandidate> GSDeviceVK::EnumerateGPUs(VkInstance instance) {
    std::vector<GpuCandidate> out;
    std::uint32_t count = 0;
    VkResult res = vkEnumeratePhysicalDevices(instance, &count, nullptr);
    // Having no devices at all is treated as a failure, even when the call itself succeeded.
    if ((res != VK_SUCCESS && res != VK_INCOMPLETE) || count == 0) {
        ReportResult("EnumerateGPUs", res, "vkEnumeratePhysicalDevices (1) failed: ");
        return out;
    }
    std::vector<VkPhysicalDevice> handles(count);
    // The next call overwrites count with the number of handles written, so the first answer is
    // kept for the warning.
    const std::size_t first = count;
    res = vkEnumeratePhysicalDevices(instance, &count, handles.data());
    // VK_INCOMPLETE means more devices exist than the buffer holds, as when one appears between
    // the two calls. The handles that did fit are valid, so the listing goes on with them.
    if (res == VK_INCOMPLETE) {
        logWarning("VK: First vkEnumeratePhysicalDevices() call returned %zu devices, but second "
                   "returned %u",
                   first, count);
    } else if (res != VK_SUCCESS) {
        ReportResult("EnumerateGPUs", res, "vkEnumeratePhysicalDevices (2) failed: ");
        return out;
    }
    // The minimum lets the resize only shrink the vector; growing it would add null handles, which
    // the loop below would then query.
    handles.resize(std::min<std::size_t>(count, handles.size()));
    for (VkPhysicalDevice pd : handles) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(pd, &props);
        // A device reporting 1.0.x has minor version 0 and is skipped, while one reporting 1.1.x
        // has minor version 1 and passes. The renderer uses 1.1 core calls, so a 1.0 device could
        // not get through the later steps.
        if (VK_API_VERSION_VARIANT(props.apiVersion) == 0 &&
            VK_API_VERSION_MAJOR(props.apiVersion) <= 1 &&
            VK_API_VERSION_MINOR(props.apiVersion) == 0) {
            logWriteFmt(
                3, 16, "VK: Ignoring GPU '{}' because it only claims support for Vulkan {}.{}.{}",
                props.deviceName, VK_API_VERSION_MAJOR(props.apiVersion),
                VK_API_VERSION_MINOR(props.apiVersion), VK_API_VERSION_PATCH(props.apiVersion));
            continue;
        }
        std::uint32_t extCount = 0;
        res = vkEnumerateDeviceExtensionProperties(pd, nullptr, &extCount, nullptr);
        std::vector<VkExtensionProperties> exts(extCount);
        // The list is fetched only if counting worked, and res then holds the last result, so the
        // single test below covers a failure of either call.
        if (res == VK_SUCCESS)
            res = vkEnumerateDeviceExtensionProperties(pd, nullptr, &extCount, exts.data());
        if (res != VK_SUCCESS) {
            logWriteFmt(3, 16, "VK: Ignoring GPU '{}' because its extensions cannot be listed ({})",
                        props.deviceName, ResultName(res));
            continue;
        }
        // SelectDeviceExtensions requires this extension too. Testing it here keeps a device that
        // would fail creation from being listed.
        if (!hasExtension(exts, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) {
            logWriteFmt(3, 16, "VK: Ignoring GPU '{}' because is is missing required extension {}",
                        props.deviceName, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
            continue;
        }
        GpuCandidate c;
        c.device = pd;
        c.name = props.deviceName;
        // Makes names unique so that identical cards can be told apart. With three devices called
        // GPU, the first keeps its name, the second becomes GPU (2), and the third tries GPU (2),
        // finds it taken and becomes GPU (3). Each try starts again from the driver's name, so
        // suffixes do not pile up.
        for (int n = 2; std::any_of(out.begin(), out.end(),
                                    [&](const GpuCandidate& o) { return o.name == c.name; });
             ++n)
            c.name = fmt::format("{} ({})", props.deviceName, n);
        // A render target has to fit both the image limit and the framebuffer limit, so the
        // smaller one counts.
        c.maxTextureSize =
            std::min(props.limits.maxImageDimension2D, props.limits.maxFramebufferWidth);
        // Integer division rounds down: a limit of 16384 gives 12 and 4096 gives 3. A limit below
        // 1280 would give 0, which is raised to 1 so that native scale stays available.
        c.maxUpscaleMultiplier = std::max<std::uint32_t>(c.maxTextureSize / 1280, 1);
        out.push_back(std::move(c));
    }
    return out;
}

// Picks the queue families, creates the device, fetches its queues and probes what it can do.
// m_physicalDevice, m_deviceProperties and, when presenting, m_surface have to be set beforehand.
// A false return can come after vkCreateDevice has succeeded; m_device then stays set and is not
// destroyed here.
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

    // familyCount is one past the last valid index, so it serves as the value for "none found" in
    // both variables.
    std::uint32_t graphics = familyCount, spin = familyCount;
    bool secondQueue = false;
    for (std::uint32_t i = 0; i < familyCount; ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            graphics = i;
            break;
        }
    }
    // Looks for a family with compute and timestamps, preferably apart from graphics. With family
    // 0 offering graphics and compute on 16 queues and family 1 compute only, the first pass sets
    // spin to 0 and secondQueue to true; the second replaces them with 1 and false, then stops.
    // Without family 1 the result stays at family 0 with its second queue.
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
        // A compute family without graphics is the best match, so the search ends there. One that
        // also does graphics is kept, but a later family may still replace it.
        if (!(f.queueFlags & VK_QUEUE_GRAPHICS_BIT))
            break;
    }
    if (graphics == familyCount) {
        logError("VK: Failed to find an acceptable graphics queue.");
        return false;
    }

    // Graphics work gets the highest priority and the spin queue the lowest. The array has two
    // entries because the graphics family may supply both queues; when one is requested, only the
    // first entry is read.
    static const float priorities[2] = {1.0f, 0.0f};
    static const float lowPriority = 0.0f;
    VkDeviceQueueCreateInfo queues[2] = {};
    std::uint32_t queueCount = 1;
    queues[0] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queues[0].queueFamilyIndex = graphics;
    // Vulkan wants each family named once among the queue create infos, so a spin queue from the
    // graphics family is requested by raising this count, and only a different family gets an
    // entry of its own below.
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
    // Has to run before the feature structures are chained further down, since it sets the
    // m_extensions bits that decide which of them are linked.
    if (!SelectDeviceExtensions(extensions, m_surface != VK_NULL_HANDLE))
        return false;

    VkPhysicalDeviceFeatures available;
    vkGetPhysicalDeviceFeatures(m_physicalDevice, &available);
    // Features are copied one by one from what the device reports, because requesting an
    // unsupported one makes vkCreateDevice fail. The rest stay off. DeriveFeatureSet later reads
    // this member, so a feature it needs must be copied here first.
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

    // These structures are locals reached through the pNext chain of dci, so they have to stay in
    // scope until vkCreateDevice returns.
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
    // A feature structure may be chained only when the extension that defines it is being enabled,
    // hence one test per structure.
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
    // The device functions are bound before the first call that takes the new device.
    if (!BindDeviceFunctions(m_device))
        return false;
    m_graphicsQueueFamily = graphics;
    vkGetDeviceQueue(m_device, graphics, 0, &m_graphicsQueue);
    // A value of 0 means the family cannot write timestamps, which turns off both GPU timing and
    // the spin queue below.
    m_graphicsTimestampBits = families[graphics].timestampValidBits;

    const VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    m_spinAvailable =
        spin != familyCount && m_graphicsTimestampBits != 0 && limits.timestampPeriod > 0.0f;
    // True when the graphics family is the only choice and has a single queue. The queue fetched
    // below is then the graphics queue itself, and Vulkan requires that submissions to one queue
    // do not overlap.
    m_spinSharesGraphicsQueue = spin == graphics && !secondQueue;
    m_spinQueueFamily = spin;
    m_gpuTimingSupported = limits.timestampComputeAndGraphics && m_graphicsTimestampBits != 0 &&
                           limits.timestampPeriod > 0.0f;
    logDev("GPU timing is %s (TS=%u TS valid bits=%u, TS period=%f)",
           m_gpuTimingSupported ? "supported" : "not supported", limits.timestampComputeAndGraphics,
           m_graphicsTimestampBits, static_cast<double>(limits.timestampPeriod));
    m_pipelineStatsSupported = m_enabledFeatures.pipelineStatisticsQuery != VK_FALSE;
    logDev("GPU pipeline statistics is %s",
           m_pipelineStatsSupported ? "supported" : "not supported");

    // Has to come before the calibration test below, because probing withdraws the calibrated
    // timestamps bit when the needed clocks are missing.
    if (!ProbeDeviceCapabilities())
        return false;
    if (m_spinAvailable) {
        // Index 1 exists only because two queues were requested from the graphics family.
        // secondQueue is false whenever another family was chosen, so that family's only queue,
        // index 0, is taken.
        vkGetDeviceQueue(m_device, spin, secondQueue ? 1 : 0, &m_spinQueue);
        m_timestampPeriod = limits.timestampPeriod;
        if (m_extensions.Has(VkExtensionSet::kCalibratedTimestamps)) {
            // Nanoseconds per tick of the host timer: a frequency of 10,000,000 ticks a second
            // gives 100.0.
            m_performanceCounterPeriod = 1e9 / static_cast<double>(Timer::TickFrequency());
            CalibrateSpinTimestamp();
        }
    }
    return true;
}

// Push descriptors, and the swap chain when there is a surface, are required; everything else is
// optional and recorded as a bit in m_extensions. After this step a bit says the extension is
// enabled, not that its feature works, which ProbeDeviceCapabilities settles.
bool GSDeviceVK::SelectDeviceExtensions(std::vector<const char*>& out, bool needSwapChain) {
    std::uint32_t count = 0;
    VkResult res = vkEnumerateDeviceExtensionProperties(m_physicalDevice, nullptr, &count, nullptr);
    if (res != VK_SUCCESS) {
        ReportResult("SelectDeviceExtensions", res,
                     "vkEnumerateDeviceExtensionProperties failed: ");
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
        return enableExtension(available, out, name, required);
    };
    if (needSwapChain && !add(VK_KHR_SWAPCHAIN_EXTENSION_NAME, true))
        return false;
    if (!add(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, true))
        return false;
    using X = VkExtensionSet;
    // add returns true exactly when the name is in the enabled list, so its result can be stored
    // directly as the bit.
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
    // Reads the request left by SelectInstanceExtensions, which is false when there is no window.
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
    // The switch is tested first, so without it add is not called and the extension is not enabled
    // even where the device offers it.
    m_extensions.Set(X::kNonSemanticInfo,
                     veskar2::env::on("USE_NON_SEMANTIC_DEBUG_INFO") &&
                         add(VK_KHR_SHADER_NON_SEMANTIC_INFO_EXTENSION_NAME, false));
    // A static member, so the shader cache sees one value for the whole process, that of the
    // device selected last.
    VKShaderCache::s_nonSemanticDebugInfo = m_extensions.Has(X::kNonSemanticInfo);
    // The same short circuit: without a swap chain the extension is not requested.
    m_extensions.Set(X::kFullScreenExclusive,
                     needSwapChain && add("VK_EXT_full_screen_exclusive", false));
    m_extensions.Set(X::kShaderInterlock,
                     add(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, false));
    return true;
}

// Turns "extension enabled" into "feature usable" by asking the device and clearing the bits whose
// feature is absent. The device already exists by now, so a cleared bit stops the renderer from
// using the extension but does not disable it. Returns false only when there are too few push
// descriptors.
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
    // A structure that was not linked keeps its zero initial value, so a missing extension and an
    // unsupported feature both read as false here and need no separate case.
    if (!provoking.provokingVertexLast)
        m_extensions.Set(X::kProvokingVertex, false);
    if (!rasterOrder.rasterizationOrderColorAttachmentAccess)
        m_extensions.Set(X::kRasterOrderAccess, false);
    if (!feedback.attachmentFeedbackLoopLayout)
        m_extensions.Set(X::kFeedbackLoopLayout, false);

    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    VkPhysicalDevicePushDescriptorPropertiesKHR push{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR};
    // Without the driver properties extension, everything but the structure type stays zero;
    // GetDriverDescription checks the same bit before reading it.
    m_driverProperties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    if (m_extensions.Has(X::kDriverProperties))
        LinkStructure(&props, &m_driverProperties);
    LinkStructure(&props, &push);
    vkGetPhysicalDeviceProperties2(m_physicalDevice, &props);
    // The member outlives this call while push is a local, so a link left in pNext could point to
    // a structure that is gone.
    m_driverProperties.pNext = nullptr;
    // A negative override means "use the driver's number"; zero or more replaces it. An override
    // of 4 fails the check below even on a device that reports 32.
    const std::uint32_t maxPush = m_pushDescriptorOverride >= 0
                                      ? static_cast<std::uint32_t>(m_pushDescriptorOverride)
                                      : push.maxPushDescriptors;
    if (maxPush < 7) {
        logError("VK: maxPushDescriptors (%u) is below required (%u)", maxPush, 7u);
        return false;
    }
    // The extension can be present without this line mode. Testing the bit first keeps the warning
    // away from devices that lack the extension altogether.
    if (m_extensions.Has(X::kLineRasterization) && !line.bresenhamLines) {
        logWarning("VK: bresenhamLines is not supported.");
        m_extensions.Set(X::kLineRasterization, false);
    }
    if (m_extensions.Has(X::kCalibratedTimestamps)) {
        std::uint32_t n = 0;
        vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(m_physicalDevice, &n, nullptr);
        std::vector<VkTimeDomainEXT> domains(n);
        vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(m_physicalDevice, &n, domains.data());
        // Calibration relates the GPU clock to the host clock, so both time domains have to be
        // offered.
        auto has = [&](VkTimeDomainEXT d) {
            return std::find(domains.begin(), domains.end(), d) != domains.end();
        };
        // The host clock of this program is CLOCK_MONOTONIC.
        m_hostTimeDomain = has(VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT)
                               ? static_cast<std::uint32_t>(VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT)
                               : 0;
        // Zero can stand for "no host clock" because it is the value of VK_TIME_DOMAIN_DEVICE_EXT,
        // which is not a host clock.
        if (!has(VK_TIME_DOMAIN_DEVICE_EXT) || m_hostTimeDomain == 0)
            m_extensions.Set(X::kCalibratedTimestamps, false);
    }
    m_extensions.Set(X::kSwapChainMaintenance, false);
    if (!interlock.fragmentShaderPixelInterlock)
        m_extensions.Set(X::kShaderInterlock, false);
    // The log comes after the adjustments above, so it tells what the renderer will use rather
    // than what the driver advertises.
    auto yes = [this](unsigned bit) {
        return m_extensions.Has(bit) ? "supported" : "NOT supported";
    };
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

// Needs the instance and the device, and has to follow the extension selection, whose memory
// budget bit it reads.
bool GSDeviceVK::CreateAllocator() {
    VmaAllocatorCreateInfo ci;
    // VMA takes no locks of its own with this flag, so callers must not use the allocator from two
    // threads at once.
    ci.flags = VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT;
    // VMA accepts this flag only when the matching extension was enabled on the device.
    if (m_extensions.Has(VkExtensionSet::kMemoryBudget))
        ci.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    ci.physicalDevice = m_physicalDevice;
    ci.device = m_device;
    ci.instance = m_instance;
    ci.vulkanApiVersion = VK_API_VERSION_1_1;
    VkDeviceSize limits[16];
    // One entry per possible memory heap; VK_WHOLE_SIZE tells VMA that the heap has no limit.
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
            // Targets small heaps that are both device-local and visible to the host: 0x20000000
            // bytes is 512 MB, so a 256 MB upload window is closed while an 8 GB one is left
            // alone. Several memory types can share a heap; the last test makes the warning and
            // the limit apply once per heap.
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

// The depth format depends on the stencil_available flag, so its answer is settled only once
// DeriveFeatureSet has decided that flag. Unknown formats give VK_FORMAT_UNDEFINED.
VkFormat GSDeviceVK::NativeFormatOf(GSTexture::Format format) const {
    switch (format) {
    case GSTexture::Format::Rgba8:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case GSTexture::Format::Rgb10A2:
        return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    case GSTexture::Format::Rgba16F:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case GSTexture::Format::Rgba16:
        return VK_FORMAT_R16G16B16A16_UNORM;
    case GSTexture::Format::D32S8:
        return m_featureFlags.Has(GSDeviceFeatureFlags::stencil_available)
                   ? VK_FORMAT_D32_SFLOAT_S8_UINT
                   : VK_FORMAT_D32_SFLOAT;
    case GSTexture::Format::R32F:
        return VK_FORMAT_R32_SFLOAT;
    case GSTexture::Format::U8:
        return VK_FORMAT_R8_UNORM;
    case GSTexture::Format::R16UI:
        return VK_FORMAT_R16_UINT;
    case GSTexture::Format::R32UI:
        return VK_FORMAT_R32_UINT;
    // Primitive numbers are kept as 32-bit floats, which hold whole numbers exactly up to
    // 16,777,216.
    case GSTexture::Format::PrimitiveId:
        return VK_FORMAT_R32_SFLOAT;
    case GSTexture::Format::Bc1:
        return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case GSTexture::Format::Bc2:
        return VK_FORMAT_BC2_UNORM_BLOCK;
    case GSTexture::Format::Bc3:
        return VK_FORMAT_BC3_UNORM_BLOCK;
    case GSTexture::Format::Bc7:
        return VK_FORMAT_BC7_UNORM_BLOCK;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Combines extensions, enabled features, format support and settings into m_featureFlags, then
// publishes the result in m_features for the renderer. It has to follow CreateDevice, and the
// order inside matters because later flags are built from earlier ones. Returns false when a
// required format is unusable, in which case m_features is not updated.
bool GSDeviceVK::DeriveFeatureSet() {
    using F = GSDeviceFeatureFlags;
    F& f = m_featureFlags;
    // Sharpening is found by a later step of the bring-up; a derivation run
    // again keeps what that step found.
    const bool sharpening = f.Has(F::sharpening_available);
    // Starting from zero keeps flags of an earlier derivation from surviving a change of settings.
    f.bits = 0;
    f.Set(F::sharpening_available, sharpening);
    f.Set(F::framebuffer_fetch, m_extensions.Has(VkExtensionSet::kRasterOrderAccess) &&
                                    !GSConfig.DisableFramebufferFetch);
    // The texture-barrier override: -1 automatic, 0 off.
    f.Set(F::texture_barrier, GSConfig.featureOverrideA != 0);
    if (GSConfig.featureOverrideA == 0)
        logWarning("VK: Texture buffers are disabled. This may break some graphical effects.");
    // A fragment shader that reads the primitive number needs the geometry capability, even when
    // no geometry shader is used.
    f.Set(F::primitive_id, m_enabledFeatures.geometryShader != VK_FALSE);
    f.Set(F::fresh_textures_preferred, true);
    f.Set(F::provoking_vertex_last, m_extensions.Has(VkExtensionSet::kProvokingVertex));
    f.Set(F::vs_expand, !GSConfig.DisableVertexShaderExpand);

    VkFormatProperties fp;
    // Vulkan does not oblige a device to support this combined format, so it is asked for. Without
    // it NativeFormatOf falls back to depth alone.
    vkGetPhysicalDeviceFormatProperties(m_physicalDevice, VK_FORMAT_D32_SFLOAT_S8_UINT, &fp);
    f.Set(F::stencil_available,
          (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0);
    // The first setting of this flag knew only the extension and the user's choice; here it is
    // also tied to texture barriers. It has to be final before the stencil decision just below.
    f.Set(F::framebuffer_fetch, f.Has(F::framebuffer_fetch) && f.Has(F::texture_barrier));
    f.Set(F::depth_testing_and_sampling, true);
    // Framebuffer fetch gives up stencil even where the device supports it, so depth targets
    // become D32_SFLOAT. This has to happen before the format check further down, which gets its
    // depth format from NativeFormatOf.
    if (f.Has(F::framebuffer_fetch))
        f.Set(F::stencil_available, false);

    const float scale = GSConfig.upscaleMultiplier;
    const VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    // Hardware points serve only if the device can draw them at the upscale factor. With a range
    // of 1 to 64 a scale of 4 qualifies; with lines limited to 7.5, a scale of 8 fails the
    // matching test below and lines are expanded by the vertex shader.
    f.Set(F::wide_points_native, m_enabledFeatures.largePoints &&
                                     limits.pointSizeRange[0] <= scale &&
                                     scale <= limits.pointSizeRange[1]);
    f.Set(F::wide_lines_native, m_enabledFeatures.wideLines && limits.lineWidthRange[0] <= scale &&
                                    scale <= limits.lineWidthRange[1]);
    f.Set(F::depth_feedback_target, f.Has(F::texture_barrier) || f.Has(F::batch_copy_barrier));
    // The index stream lives beside the expansion's vertex stream, and the
    // antialiased draws it serves read their targets back.
    f.Set(F::vertex_index_buffer, GSConfig.vsIndexFetch && f.Has(F::vs_expand) &&
                                      (f.Has(F::texture_barrier) || f.Has(F::batch_copy_barrier)));
    logDev("Optional features:%s%s%s%s%s", f.Has(F::primitive_id) ? " primitive_id" : "",
           f.Has(F::texture_barrier) ? " texture_barrier" : "",
           f.Has(F::framebuffer_fetch) ? " framebuffer_fetch" : "",
           f.Has(F::provoking_vertex_last) ? " provoking_vertex_last" : "",
           f.Has(F::vs_expand) ? " vs_expand" : "");
    logDev("Using %s for point expansion and %s for line expansion.",
           f.Has(F::wide_points_native) ? "hardware" : "vertex expanding",
           f.Has(F::wide_lines_native) ? "hardware" : "vertex expanding");

    // Assumed true until a format in the loop disproves it. Unlike the other format checks this
    // one is not fatal and only costs rasterizer_ordered_views.
    m_storageFormatsOk = true;
    // The counter is cast to the enum, so the loop depends on the numeric values of Format:
    // inserting or reordering an enumerator changes which formats are required.
    for (unsigned i = 1; i <= 9; ++i) {
        const auto format = static_cast<GSTexture::Format>(i);
        const VkFormat vk = NativeFormatOf(format);
        vkGetPhysicalDeviceFormatProperties(m_physicalDevice, vk, &fp);
        // 0x201 is sampling plus depth-stencil attachment, and 0x81 is sampling plus colour
        // attachment. Both bits must be present: a colour format that has only 0x1 gives 0x1 after
        // masking, which differs from 0x81, and is rejected.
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
    // One Vulkan feature covers all the BC formats, so both flags follow it.
    f.Set(F::dxtn_compression, m_enabledFeatures.textureCompressionBC != VK_FALSE);
    f.Set(F::bc67_compression, m_enabledFeatures.textureCompressionBC != VK_FALSE);
    // This needs barriers to be switched off and the combined depth-stencil format to be missing.
    // Framebuffer fetch cannot cause it, because fetch is dropped whenever barriers are off.
    if (!f.Has(F::texture_barrier) && !f.Has(F::stencil_available))
        qngsHostAddOsdMessage("GSDeviceVK_NoTextureBarrierOrStencilBuffer",
                              "Stencil buffers and texture barriers are both unavailable, this "
                              "will break some graphical effects.",
                              10.0f);
    // Image and framebuffer limits are kept apart here, while EnumerateGPUs folds them into one
    // number for its list.
    m_maxTextureSize = static_cast<std::int32_t>(limits.maxImageDimension2D);
    m_maxFramebufferWidth = limits.maxFramebufferWidth;
    m_maxFramebufferHeight = limits.maxFramebufferHeight;
    // Ordered access needs the interlock, writes from fragment shaders and storage support in both
    // checked formats. Framebuffer fetch takes precedence where both would be possible.
    f.Set(F::rasterizer_ordered_views, m_extensions.Has(VkExtensionSet::kShaderInterlock) &&
                                           m_enabledFeatures.fragmentStoresAndAtomics &&
                                           m_storageFormatsOk && !f.Has(F::framebuffer_fetch));
    // The renderer reads the base's word: its first 16 bits mean there what
    // they mean here, the BC bits and coverage as alpha sit higher. Edge
    // anti-aliasing draws coverage as alpha where the vertex shader can
    // expand triangle edges from the indices it reads.
    m_features.bits = (f.bits & 0xFFFFu) |
                      (f.Has(F::dxtn_compression) ? GSDeviceFeatures::kBc1To3 : 0u) |
                      (f.Has(F::bc67_compression) ? GSDeviceFeatures::kBc7 : 0u) |
                      (GSConfig.edgeAntiAliasing && f.Has(F::vertex_index_buffer)
                           ? GSDeviceFeatures::kCoverageAlpha
                           : 0u);
    return true;
}

// Builds a multi-line text for display. The conformance version and the driver's name and details
// come from an extension, so without it the shorter form is returned.
std::string GSDeviceVK::GetDriverDescription() const {
    const std::uint32_t dv = m_deviceProperties.driverVersion;
    const std::uint32_t av = m_deviceProperties.apiVersion;
    if (m_extensions.Has(VkExtensionSet::kDriverProperties)) {
        const VkConformanceVersion& c = m_driverProperties.conformanceVersion;
        // The driver version is unpacked as 10, 10 and 12 bits: 0x00402003 prints as 1.2.3.
        return fmt::format(
            "Driver {}.{}.{}\nVulkan {}.{}.{}\nConformance Version {}.{}.{}.{}\n{}\n{}\n{}",
            dv >> 22, (dv >> 12) & 0x3FF, dv & 0xFFF, VK_API_VERSION_MAJOR(av),
            VK_API_VERSION_MINOR(av), VK_API_VERSION_PATCH(av), c.major, c.minor, c.subminor,
            c.patch, m_driverProperties.driverInfo, m_driverProperties.driverName,
            m_deviceProperties.deviceName);
    }
    return fmt::format("Driver {}.{}.{}\nVulkan {}.{}.{}\n{}", dv >> 22, (dv >> 12) & 0x3FF,
                       dv & 0xFFF, VK_API_VERSION_MAJOR(av), VK_API_VERSION_MINOR(av),
                       VK_API_VERSION_PATCH(av), m_deviceProperties.deviceName);
}

// Vulkan calls this from inside the call that caused the message, on that call's thread, so it can
// run on any thread that uses Vulkan.
VKAPI_ATTR VkBool32 VKAPI_CALL GSDeviceVK::OnDebugMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // The message name may be null, and a null string cannot be formatted, so an empty one takes
    // its place.
    const std::string text =
        fmt::format("VK: debug report: ({}) {}", data->pMessageIdName ? data->pMessageIdName : "",
                    data->pMessage ? data->pMessage : "");
    // Severities are tested from the gravest down, so a message is logged once, at the highest
    // level it carries.
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        logWrite(3, 12, text);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        logWrite(3, 16, text);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT)
        logWrite(3, 0, text);
    else
        logWrite(4, 0, text);
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask the layer
    // to abort it.
    return VK_FALSE;
}

} // namespace OrvexGs
