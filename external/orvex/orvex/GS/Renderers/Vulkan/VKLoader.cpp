/*
 * Builds the global Vulkan pointers and a table of their addresses from one entry list, then fills
 * the table by group. LoadVulkanLibrary has to succeed before the two bind functions run, because
 * those look names up through pointers of the same table. ReleaseVulkanLibrary empties the table
 * and closes the library again.
 */
#include "VKLoader.h"

#include <string>

#include "orvex/common/Assertions.h"
#include "orvex/common/SharedLibrary.h"
#include "platform/log.h"

namespace Vulkan {

#define VK_MODULE(name) PFN_##name name = nullptr;
#define VK_INSTANCE(name, req) PFN_##name name = nullptr;
#define VK_DEVICE(name, req) PFN_##name name = nullptr;
#include "VKEntryPoints.inl"
#undef VK_MODULE
#undef VK_INSTANCE
#undef VK_DEVICE

namespace {

// Each row pairs a name with the address of its pointer, so loops can fill or clear the globals
// without naming them. The null name in the last row ends those loops, and module entries always
// count as required.
const EntryPointInfo kEntries[] = {
#define VK_MODULE(name) {#name, reinterpret_cast<void**>(&name), 0, true},
#define VK_INSTANCE(name, req) {#name, reinterpret_cast<void**>(&name), 1, (req) != 0},
#define VK_DEVICE(name, req) {#name, reinterpret_cast<void**>(&name), 2, (req) != 0},
#include "VKEntryPoints.inl"
#undef VK_MODULE
#undef VK_INSTANCE
#undef VK_DEVICE
    {nullptr, nullptr, 0, false},
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == kEntryPointCount + 1);

SharedLibrary& library() {
    static SharedLibrary lib;
    return lib;
}

std::string& firstName() {
    static std::string name = SharedLibrary::VersionedFileName("vulkan", 1, -1);
    return name;
}

std::string& secondName() {
    static std::string name = SharedLibrary::VersionedFileName("vulkan", -1, -1);
    return name;
}

// Goes on after a missing function, so one pass logs every required name that is absent. A missing
// optional function just leaves its slot null, which callers must test before use.
template <typename Lookup> bool bindGroup(unsigned char group, const char* what, Lookup lookup) {
    bool ok = true;
    for (const EntryPointInfo* e = kEntries; e->name; ++e) {
        if (e->group != group)
            continue;
        *e->slot = reinterpret_cast<void*>(lookup(e->name));
        if (!*e->slot && e->required) {
            veskar2::log::print(veskar2::log::blocks::vulkanLoader,
                                "Failed to load required %s function %s\n", what, e->name);
            ok = false;
        }
    }
    return ok;
}

} // namespace

const EntryPointInfo* EntryPoints() {
    return kEntries;
}

void SetLibraryNamesForTesting(const char* first, const char* second) {
    firstName() = first;
    secondName() = second;
}

bool IsVulkanLibraryLoaded() {
    return library().IsOpen();
}

bool LoadVulkanLibrary(Error* error) {
    if (library().IsOpen()) {
        assertionFailed("external/orvex/orvex/GS/Renderers/Vulkan/VKLoader", __LINE__,
                        "Vulkan::LoadVulkanLibrary", "Vulkan library is already loaded");
        return false;
    }
    if (!library().Load(firstName().c_str(), error) && !library().Load(secondName().c_str(), error))
        return false;

    bool ok = true;
    for (const EntryPointInfo* e = kEntries; e->name; ++e) {
        if (e->group != 0)
            continue;
        *e->slot = library().FindSymbol(e->name);
        if (!*e->slot) {
            logWriteFmt(1, 12, "Vulkan: Failed to load required module function {}", e->name);
            ok = false;
        }
    }
    // A partial load is undone completely, and the slots are cleared before the library they point
    // into is closed.
    if (!ok) {
        ClearFunctionTable();
        library().Close();
        return false;
    }
    return true;
}

bool BindInstanceFunctions(VkInstance instance) {
    return bindGroup(1, "instance", [instance](const char* name) {
        return vkGetInstanceProcAddr(instance, name);
    });
}

// Pointers from vkGetDeviceProcAddr are valid for this device only, so another device needs a new
// bind.
bool BindDeviceFunctions(VkDevice device) {
    return bindGroup(2, "device",
                     [device](const char* name) { return vkGetDeviceProcAddr(device, name); });
}

void ClearFunctionTable() {
    for (const EntryPointInfo* e = kEntries; e->name; ++e)
        *e->slot = nullptr;
}

// Destroy the device and instance first, since their destroy calls also go through these pointers.
void ReleaseVulkanLibrary() {
    ClearFunctionTable();
    library().Close();
}

} // namespace Vulkan
