/*
 * Points the Vulkan loader and the log at the test setup before main, then gives the tests one
 * shared device and a record of everything logged. A static object installs the environment and
 * the sink; the sink stores lines and counts validation messages under one mutex that the log
 * readers also take. The global test environment creates the device and destroys it at the end,
 * and the per-test fixture compares the message count before and after each test. Creation and
 * teardown assume that the sink is already in place.
 */
#include "vk_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VKShaderCache.h"
#include "orvex/GS/GSConfig.h"
#include "platform/log.h"
#include "temp_folder.h"

namespace vxvk {

namespace {

// Guards g_lines and g_validation. All three are defined above g_setter, so they are constructed
// before its constructor installs the sink.
std::mutex g_logMutex;
std::vector<std::string> g_lines;
std::uint32_t g_validation = 0;
OrvexGs::GSDeviceVK* g_device = nullptr;

void sink(int, int colour, std::string_view text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_lines.emplace_back(text);
    // Both the prefix and one of the two colours are needed to count a line; a debug report in
    // another colour is stored without raising the count.
    if (text.find("VK: debug report:") != std::string_view::npos &&
        (colour == 12 || colour == 16)) {
        ++g_validation;
        // Kept on stderr too: a test may clear the log before anyone reads it.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
}

struct EnvironmentSetter {
    EnvironmentSetter() { ConfigureVulkanEnvironment(); }
} g_setter;

} // namespace

void ConfigureVulkanEnvironment() {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    // Keeps the loader's own chatter and the Mesa device-select layer out.
    setenv("VK_LOADER_LAYERS_DISABLE", "VK_LAYER_MESA_device_select", 1);
    // An XDG_RUNTIME_DIR that is already set is kept, unlike the variables above, which are
    // overwritten.
    if (!std::getenv("XDG_RUNTIME_DIR"))
        setenv("XDG_RUNTIME_DIR", vxtest::scratchRoot().c_str(), 1);
    logSetSink(4, sink);
}

// Returns a copy, so a caller can walk the lines while other threads go on logging.
std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_lines;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    // The validation count is left alone: the fixture compares two readings of it, and a reset
    // between them would upset the comparison.
    g_lines.clear();
}

bool LogHas(const std::string& part) {
    // Takes no lock here, because LogCount locks the same non-recursive mutex.
    return LogCount(part) > 0;
}

std::size_t LogCount(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the part twice adds one, and an empty part
    // matches every line.
    for (const std::string& line : g_lines)
        n += line.find(part) != std::string::npos;
    return n;
}

std::uint32_t ValidationMessages() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_validation;
}

std::string MakeTempFolder(const char* tag) {
    // Every run of the Vulkan tests would otherwise leave a pipeline and
    // shader cache behind.
    const std::filesystem::path made = vxtest::folderUntilExit(std::string("orvex_vk_") + tag);
    if (made.empty())
        return vxtest::scratchRoot().string();
    return made.string();
}

std::string RunCommand(const std::string& command) {
    std::string out;
    // Captures standard output alone. The exit status is dropped, so a command that prints nothing
    // and a popen that fails both give an empty string.
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

void KeepVulkanLibrariesLoaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            // RTLD_NOLOAD loads nothing new and just finds the library already present, while
            // RTLD_NODELETE pins it. The handle is dropped on purpose. Entries without a name,
            // such as the main program, are passed over.
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

OrvexGs::GSDeviceVK* Device() {
    return g_device;
}

namespace {

// A separate void function because a failed ASSERT returns from it at once;
// DeviceEnvironment::SetUp then looks for the fatal failure.
void setUpDevice() {
    OrvexGs::GSConfig.debugDevice = true;
    const std::string folder = MakeTempFolder("device");
    OrvexGs::vulkanDeviceFolders().cache = folder;
    OrvexGs::vulkanDeviceFolders().data = folder;
    OrvexGs::GSSetResourcesFolder(VX_SOURCE_DIR "/resources");
    g_device = new OrvexGs::GSDeviceVK();
    const bool created = g_device->Create(OrvexGs::PresentSyncMode::Disabled, false);
    ASSERT_TRUE(created) << [] {
        std::string all;
        for (const std::string& line : LogLines())
            all += line + "\n";
        return all;
    }();
    ASSERT_NE(g_device->Device(), VK_NULL_HANDLE);
    ASSERT_NE(g_device->CurrentCommandBuffer(), VK_NULL_HANDLE);
    // Comes after Create, when the driver and the layer have been loaded and can be found among
    // the loaded libraries.
    KeepVulkanLibrariesLoaded();
}

} // namespace

std::vector<std::uint8_t> ReadBack(OrvexGs::GSTexture* tex, const OrvexGs::GSVector4i& rect) {
    std::unique_ptr<OrvexGs::GSDownloadTexture> dl(Device()->CreateDownloadTexture(
        static_cast<std::uint32_t>(tex->GetWidth()), static_cast<std::uint32_t>(tex->GetHeight()),
        tex->GetFormat()));
    EXPECT_NE(dl, nullptr);
    if (!dl)
        return {};
    // The copy lands at the origin of the read-back texture, wherever rect lies in the source.
    const OrvexGs::GSVector4i at{0, 0, rect.width(), rect.height()};
    dl->ReadFromTexture(at, tex, rect, 0, true);
    dl->FinishCopy();
    EXPECT_TRUE(dl->Map(at));
    const std::uint32_t bpp = OrvexGs::GSTexture::GetCompressedBytesPerBlock(tex->GetFormat());
    std::vector<std::uint8_t> out;
    // Copies row by row because the map pitch may exceed the packed row. An 8 by 2 rectangle at 4
    // bytes a pixel gives 64 bytes whatever the pitch is.
    for (int y = 0; y < rect.height(); ++y) {
        const std::uint8_t* row =
            dl->GetMapPointer() + static_cast<std::size_t>(y) * dl->GetMapPitch();
        out.insert(out.end(), row, row + static_cast<std::size_t>(rect.width()) * bpp);
    }
    return out;
}

// Pointers obtained from Device() before this call dangle afterwards. When Create fails the new
// object stays in g_device, and TearDown deletes it.
bool RecreateDevice() {
    if (g_device) {
        g_device->Destroy();
        delete g_device;
    }
    g_device = new OrvexGs::GSDeviceVK();
    return g_device->Create(OrvexGs::PresentSyncMode::Disabled, false);
}

void DeviceEnvironment::SetUp() {
    setUpDevice();
    // Without the device every test would be skipped, which reads as clean:
    // a device that does not come up fails the whole program instead.
    if (::testing::Test::HasFatalFailure()) {
        std::fprintf(stderr, "the Vulkan device did not come up: no device test can run\n");
        std::fflush(stderr);
        // _Exit runs no static destructors or exit handlers, so the folders have to be removed
        // here.
        vxtest::TempFolder::removeAllMadeHere();
        std::_Exit(1);
    }
}

void DeviceEnvironment::TearDown() {
    if (g_device) {
        // The device goes before the count is read, so messages raised by its destruction fail the
        // run too.
        g_device->Destroy();
        delete g_device;
        g_device = nullptr;
    }
    EXPECT_EQ(ValidationMessages(), 0u);
    if (ValidationMessages() != 0)
        for (const std::string& line : LogLines())
            if (line.find("VK: debug report:") != std::string::npos)
                ADD_FAILURE() << line;
}

void VkDeviceTest::SetUp() {
    ASSERT_NE(Device(), nullptr);
    ASSERT_NE(Device()->Device(), VK_NULL_HANDLE);
    // The count runs across the whole program; this baseline keeps an earlier test's messages from
    // failing this one.
    m_messagesBefore = ValidationMessages();
}

void VkDeviceTest::TearDown() {
    EXPECT_EQ(ValidationMessages(), m_messagesBefore) << "validation messages were reported";
    if (ValidationMessages() != m_messagesBefore)
        for (const std::string& line : LogLines())
            if (line.find("VK: debug report:") != std::string::npos)
                ADD_FAILURE() << line;
}

} // namespace vxvk
