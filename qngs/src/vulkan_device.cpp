#include "qngs/vulkan_device.h"

#include "GSDeviceVK.h"
#include "orvex/GS/GS.h"
#include "qngs/front_parts.h"

namespace {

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
