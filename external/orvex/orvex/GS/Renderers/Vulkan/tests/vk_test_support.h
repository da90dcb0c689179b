#pragma once

// What the Vulkan device tests share: lavapipe with the validation layer and
// synchronisation validation, a log sink that keeps every line, and one
// device per test binary (the entry-point table is process-wide).

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GSDeviceVK.h"

namespace vxvk {

// Points the loader at lavapipe and turns the validation features on; runs
// before main, so every test binary that links this is set up alike.
void ConfigureVulkanEnvironment();

// Every log line since the start (or the last Clear).
std::vector<std::string> LogLines();
void ClearLog();
bool LogHas(const std::string& part);
std::size_t LogCount(const std::string& part);
// Warnings and errors of the validation layer seen so far.
std::uint32_t ValidationMessages();

std::string MakeTempFolder(const char* tag);
std::string RunCommand(const std::string& command);

// For LeakSanitizer: the Vulkan loader unloads the driver and the layer when
// the device goes; the pointers they keep in their own data would then be
// reported as leaks. Keeping every loaded library resident keeps those
// reports away without hiding leaks of our own.
void KeepVulkanLibrariesLoaded();

// The device of the binary, made by the environment below.
OrvexGs::GSDeviceVK* Device();
// A rectangle of a texture read back through a read-back texture, rows
// packed.
std::vector<std::uint8_t> ReadBack(OrvexGs::GSTexture* tex, const OrvexGs::GSVector4i& rect);

// Destroys the device and makes it again with the same cache folder.
bool RecreateDevice();

class DeviceEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// Fails a test that left a validation message behind.
class VkDeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::uint32_t m_messagesBefore = 0;
};

} // namespace vxvk
