#pragma once

// The SMAA pass on the Vulkan device: three full-target passes (edges,
// blending weights, neighbourhood blending) with the area and search tables
// built into the program. Registered as the front's SMAA runner.

#include <cstdint>
#include <string>

#include "qngs/front_parts.h"

// Makes the Vulkan pass the front's SMAA runner.
void qngsUseVulkanSmaa();

// The runner itself: false when the pass could not run (the front then
// copies the picture through).
bool qngsVulkanSmaa(OrvexGs::GSDevice* device, OrvexGs::GSTexture* source,
                    OrvexGs::GSTexture* destination, const QngsSmaaSettings& settings);

// The shader source the pass compiles for a picture size: the settings as
// definitions, then the SMAA text.
std::string qngsSmaaShaderSource(const std::string& smaaText, const QngsSmaaSettings& settings,
                                 int width, int height);
// The file of the SMAA text under the resources folder.
constexpr const char* kQngsSmaaShaderFile = "shaders/qngs/smaa.glsl";

// The tables: 160 x 560 texels of two bytes (area) and 64 x 16 bytes
// (search), rows packed.
constexpr int kQngsSmaaAreaWidth = 160;
constexpr int kQngsSmaaAreaHeight = 560;
constexpr int kQngsSmaaSearchWidth = 64;
constexpr int kQngsSmaaSearchHeight = 16;
extern const std::uint8_t kQngsSmaaAreaTable[kQngsSmaaAreaWidth * kQngsSmaaAreaHeight * 2];
extern const std::uint8_t kQngsSmaaSearchTable[kQngsSmaaSearchWidth * kQngsSmaaSearchHeight];
