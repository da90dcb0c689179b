// The device as players run it: shaders compiled with optimisation, which
// drops inputs a shader never reads, with the validation layer loaded from
// the environment and writing to a file. Every pipeline made at start-up
// must pass it without a message.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "GSDeviceVK.h"
#include "orvex/GS/GSConfig.h"
#include "vk_test_support.h"

namespace {

TEST(OrvexVkDrawShaders, OptimisedStartUpPipelinesPassTheValidationLayer) {
    const std::string folder = vxvk::MakeTempFolder("optimised");
    const std::string log = folder + "/validation.txt";
    const std::string settings = folder + "/vk_layer_settings.txt";
    {
        std::ofstream out(settings);
        out << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.report_flags = error,warn,perf\n"
            << "khronos_validation.log_filename = " << log << "\n";
    }
    setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    OrvexGs::GSConfig.debugDevice = false;
    OrvexGs::vulkanDeviceFolders().cache = folder;
    OrvexGs::vulkanDeviceFolders().data = folder;
    OrvexGs::GSSetResourcesFolder(VX_SOURCE_DIR "/resources");
    auto* dev = new OrvexGs::GSDeviceVK();
    ASSERT_TRUE(dev->Create(OrvexGs::PresentSyncMode::Disabled, false));
    vxvk::KeepVulkanLibrariesLoaded();
    dev->Destroy();
    delete dev;
    std::ifstream in(log);
    ASSERT_TRUE(in.good()) << "the validation layer wrote no log: was it loaded?";
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    EXPECT_EQ(all.find("Validation"), std::string::npos) << all.substr(0, 3000);
}

} // namespace
