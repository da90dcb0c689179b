#pragma once

// The Vulkan device of the GS core. The core cannot link the device
// library, so the program hands it this maker before the front opens.

// Makes the front's GS open its Vulkan device type on GSDeviceVK, with the
// shader and pipeline caches in the front's cache folder.
void qngsUseVulkanDevice();

#include <string>

// Whether the device the GS would open first draws on the processor
// (VK_PHYSICAL_DEVICE_TYPE_CPU), with its name; false when there is no
// Vulkan device at all.
bool qngsFirstVulkanDeviceIsCpu(std::string& deviceName);
