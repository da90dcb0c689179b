/* A stand-in Vulkan library with five of the six module functions: the one
   the loader must refuse. vkEnumerateInstanceVersion is missing. */
int vkCreateInstance(void) {
    return -3;
}
void* vkGetInstanceProcAddr(void) {
    return 0;
}
int vkEnumerateInstanceExtensionProperties(void) {
    return -3;
}
int vkEnumerateInstanceLayerProperties(void) {
    return -3;
}
void vkDestroyInstance(void) {}
