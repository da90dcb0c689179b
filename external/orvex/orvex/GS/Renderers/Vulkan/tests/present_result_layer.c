/* A Vulkan layer for the windowed device tests: on request it reports the
   next present as out of date, as a driver does whose window changed in a
   way its swap chain can no longer follow. The present itself goes through
   unchanged, so the image and its semaphore are used as the driver used
   them. Everything else passes straight through. One instance and one
   device at a time, as the tests make them. */

#include <stdint.h>
#include <string.h>

#include "test_layer_chain.h"

static PFN_vkQueuePresentKHR nextQueuePresent;

static uint32_t outOfDateLeft;
static uint32_t outOfDateGiven;

/* For the tests, found with dlsym. */
EXPORT void vxPresentResultOutOfDateNext(void) {
    ++outOfDateLeft;
}
EXPORT uint32_t vxPresentResultOutOfDateGiven(void) {
    return outOfDateGiven;
}

static VkResult VKAPI_CALL layerQueuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
    const VkResult res = nextQueuePresent(queue, info);
    if (outOfDateLeft == 0 || (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR))
        return res;
    --outOfDateLeft;
    ++outOfDateGiven;
    return VK_ERROR_OUT_OF_DATE_KHR;
}

static void layerInstanceMade(VkInstance instance) {
    (void)instance;
}

static void layerDeviceMade(VkDevice device) {
    nextQueuePresent = (PFN_vkQueuePresentKHR)nextDeviceProcAddr(device, "vkQueuePresentKHR");
    outOfDateLeft = 0;
}

static PFN_vkVoidFunction layerInstanceProc(const char* name) {
    (void)name;
    return NULL;
}

static PFN_vkVoidFunction layerDeviceProc(const char* name) {
    if (!strcmp(name, "vkQueuePresentKHR") && nextQueuePresent)
        return (PFN_vkVoidFunction)layerQueuePresent;
    return NULL;
}

TEST_LAYER_ENTRY_POINTS(vxPresentResultGetInstanceProcAddr, vxPresentResultGetDeviceProcAddr)
