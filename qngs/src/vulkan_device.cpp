/*
 * Connects the GS core to its Vulkan device and lets a caller find out beforehand whether Vulkan
 * would run on the processor. The first part only registers a maker, which the core calls when it
 * wants a device. The probe is independent of it: it loads the Vulkan library, opens a short-lived
 * instance and looks at the listed devices.
 */
#include "qngs/vulkan_device.h"

#include "GSDeviceVK.h"
#include "orvex/GS/GS.h"
#include "orvex/common/SharedLibrary.h"
#include "qngs/front_parts.h"

#include <cstdint>
#include <vector>

namespace {

// Null tells the caller that this maker has no device for the requested API. The folders are set
// before the device is constructed.
OrvexGs::GSDevice* makeVulkanDevice(OrvexGs::GSDevice::GraphicsApi api) {
    if (api != OrvexGs::GSDevice::GraphicsApi::Vulkan) {
        return nullptr;
    }
    // The maker runs on the GS thread after the front has set up its
    // folders.
    OrvexGs::vulkanDeviceFolders().cache = qngsFolders().cache;
    OrvexGs::vulkanDeviceFolders().data = qngsFolders().cache;
    return new OrvexGs::GSDeviceVK();
}

} // namespace

void qngsUseVulkanDevice() {
    OrvexGs::GSSetDeviceMaker(makeVulkanDevice);
}

// False also covers no library, no instance and no usable device; deviceName is then left as it
// was.
bool qngsFirstVulkanDeviceIsCpu(std::string& deviceName) {
    // A loader of its own: the GS core's entry-point table belongs to its
    // one device, which may open later in the process.
    SharedLibrary library;
    if (!library.Load("libvulkan.so.1", nullptr) && !library.Load("libvulkan.so", nullptr)) {
        return false;
    }
    const auto getProc =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(library.FindSymbol("vkGetInstanceProcAddr"));
    // vkCreateInstance can be looked up without an instance; the functions below need the one it
    // creates.
    const auto createInstance =
        getProc != nullptr
            ? reinterpret_cast<PFN_vkCreateInstance>(getProc(VK_NULL_HANDLE, "vkCreateInstance"))
            : nullptr;
    bool cpu = false;
    VkInstance instance = VK_NULL_HANDLE;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Veskar II PC";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    if (createInstance != nullptr && createInstance(&info, nullptr, &instance) == VK_SUCCESS) {
        const auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
            getProc(instance, "vkEnumeratePhysicalDevices"));
        const auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
            getProc(instance, "vkGetPhysicalDeviceProperties"));
        const auto destroy =
            reinterpret_cast<PFN_vkDestroyInstance>(getProc(instance, "vkDestroyInstance"));
        std::uint32_t count = 0;
        std::vector<VkPhysicalDevice> devices;
        if (enumerate != nullptr && properties != nullptr &&
            enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
            devices.resize(count);
            if (enumerate(instance, &count, devices.data()) != VK_SUCCESS) {
                // An incomplete list counts as a failure too, and the resize below then empties
                // it.
                count = 0;
            }
            devices.resize(count);
        }
        for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceProperties p;
            properties(device, &p);
            // The GS passes over devices of Vulkan 1.0 only, as here.
            if (VK_API_VERSION_MAJOR(p.apiVersion) <= 1 &&
                VK_API_VERSION_MINOR(p.apiVersion) == 0) {
                continue;
            }
            // The first device that is not skipped decides. With a graphics card listed before a
            // software device the answer is false.
            cpu = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
            deviceName = p.deviceName;
            break;
        }
        // Destroyed while library is still in scope, since the function comes from it.
        if (destroy != nullptr) {
            destroy(instance, nullptr);
        }
    }
    return cpu;
}
