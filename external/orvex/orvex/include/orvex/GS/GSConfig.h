#pragma once

// The options record of the Orvex GS and the emulator configuration that
// carries it. One current copy is read by all GS code; opening and updating
// the GS replace it whole.

#include <cstdint>
#include <optional>
#include <string>

namespace OrvexGs {

// Renderer types.
enum class GSRendererType : std::uint8_t {
    DX11 = 3,
    Null = 11,
    OpenGL = 12,
    SW = 13,
    VK = 14,
    DX12 = 15,
    Metal = 17,
    Auto = 255,
};

inline constexpr const char* GSDefaultAdapterName = "(Default)";

struct GSConfigOptions {
    GSConfigOptions();

    // Renderer and device.
    GSRendererType renderer = GSRendererType::Auto;
    std::string adapter;
    bool debugDevice = false;
    bool dx11SwapChainSwitch = false;
    bool noShaderCache = false;
    bool DisableFramebufferFetch = false;
    bool DisableVertexShaderExpand = false;
    bool edgeAntiAliasing = false;
    // The vertex shader may read the draw's indices from a storage buffer
    // (the device still decides whether it can).
    bool vsIndexFetch = false;
    std::int8_t featureOverrideA = -1;
    std::int8_t featureOverrideB = 1;
    std::int8_t exclusiveFullscreenControl = -1;
    bool vsyncEnable = false;
    bool gpuTiming = false;
    bool pipelineStatistics = false;
    bool vkReadbackSpin = false;
    bool commandBufferSwitch = false;
    // Integer scaling of the presented picture.
    bool presentDeviceSwitch = false;
    bool drawDeviceSwitch = false;

    // Resolution, filtering, texture cache and game switches.
    float upscaleMultiplier = 1.0f;
    std::uint8_t textureFiltering = 2;
    std::uint8_t maxAnisotropy = 0;
    bool hwMipmap = true;
    bool stateSwitchA = true;
    bool stateSwitchB = true;
    std::uint8_t blendingAccuracy = 1;
    std::uint8_t texturePreloading = 2;
    bool textureCacheSwitchA = false;
    bool textureCacheSwitchB = false;
    std::uint8_t textureCacheBytes[5] = {0xFF, 0, 0, 0, 0};
    std::uint8_t textureCacheExtraBytes[3] = {0, 0, 0};
    std::uint8_t nativeScaling = 0;
    std::uint8_t hwDrawByte = 2;
    std::uint8_t halfPixelOffset = 0;
    std::uint8_t UserHacks_RoundSprite = 0;
    std::int32_t UserHacks_TCOffsetX = 0;
    std::int32_t UserHacks_TCOffsetY = 0;
    bool UserHacks_AlignSpriteX = false;
    bool UserHacks_CPUFBConversion = false;
    bool UserHacks_ReadTCOnClose = false;
    bool UserHacks_DisableDepthSupport = false;
    bool UserHacks_DisablePartialInvalidation = false;
    bool UserHacks_DisableSafeFeatures = false;
    bool UserHacks_DisableRenderFixes = false;
    bool UserHacks_MergePPSprite = false;
    bool UserHacks_NativePaletteDraw = false;
    bool UserHacks_EstimateTextureRegion = false;
    bool UserHacks_DrawBuffering = false;
    // Texture feedback checks while drawing: a non-zero level turns them on
    // under a hardware renderer (1: sprites only); the software renderer has
    // its own switch.
    std::uint8_t OverlapFlushLevel = 0;
    bool OverlapFlushSoftware = true;
    // How a 32-bit depth is folded into 24 bits under a hardware renderer
    // (0: not folded).
    std::uint8_t DepthSqueezeMode = 0;
    std::int16_t gameFixOverrides[3] = {-1, -1, -1};
    std::int32_t gameFixValues[2] = {0, 0};
    bool hardwareSwitches[8] = {};
    std::uint8_t mipmapBytes[2] = {0, 0};
    std::uint16_t swThreads = 2;
    std::uint16_t swThreadsHeight = 4;

    // Display circuits and presentation.
    std::uint8_t aspectRatio = 1;
    std::uint8_t deinterlaceMode = 0;
    std::uint8_t tvShader = 0;
    std::int32_t crop[4] = {0, 0, 0, 0};
    std::uint8_t presentFilter = 1;
    float presentScale = 100.0f;
    bool fxaa = false;
    bool PCRTCAntiBlur = true;
    bool DisableInterlaceOffset = false;
    bool pcrtcOffsets = false;
    bool pcrtcOverscan = false;
    bool SkipDuplicateFrames = true;
    std::uint8_t casMode = 0;
    std::uint8_t casSharpness = 50;
    std::uint8_t presentationBytes[3] = {2, 0, 0};

    // Texture dumping.
    bool dumpReplaceableTextures = false;
    bool dumpReplaceableMipmaps = false;
    bool dumpTexturesWithFMVActive = false;
    bool dumpDirectTextures = true;
    bool dumpPaletteTextures = true;
    bool loadTextureReplacements = false;
    bool replacementSwitchA = true;
    bool replacementSwitchB = false;
    std::uint8_t dumpImageLevel = 1;

    // Draw dumps of the GS state: the switch, the windows of draw and frame
    // numbers (first, how many, every n-th) and what each dump holds.
    struct DumpWindow {
        std::uint64_t start = 0;
        std::uint64_t count = ~std::uint64_t{0};
        std::uint64_t step = 1;
        bool Contains(std::uint64_t n) const {
            return n >= start && n - start < count && (step <= 1 || (n - start) % step == 0);
        }
    };
    bool dumpGSData = false;
    DumpWindow drawDumpWindow;
    DumpWindow frameDumpWindow;
    bool dumpDrawText = false;
    bool saveTransferImages = false;
    bool saveDrawStats = false;
    std::string hwDumpDirectory;
    std::string swDumpDirectory;
    bool stripGroupingOff = false;
    // The software renderer's dumps inside the windows: render targets and
    // depth before and after each draw, textures, displayed frames; PNG
    // instead of BMP.
    bool dumpRenderTargets = false;
    bool dumpDepth = false;
    bool dumpTextures = false;
    bool dumpFrames = false;
    bool dumpPng = false;
    // The software renderer pins texture coordinates at 16 texture widths
    // instead of its own limit.
    bool fixLargeST = false;

    // Dumping is on and both numbers lie inside their windows.
    static bool InDumpWindow(const GSConfigOptions& options, std::uint64_t draw,
                             std::uint64_t frame);

    // True when both agree on everything that needs a new device.
    bool SameDeviceSettings(const GSConfigOptions& other) const;

    // Keeps the multiplier within what the current device can hold, with an
    // on-screen warning when it had to be lowered.
    void ClampUpscaleMultiplier();
};

// Negative: unset; 0: false; anything else: true.
std::optional<bool> GSOptionalBoolFromInt(int value);

// True unless the configured renderer is the software one.
bool GSUsesHardwareRenderer();

// The largest upscale multiplier a device's maximum texture size allows.
int GSMaxUpscaleMultiplierForTextureSize(int maxTextureSize);

struct EmulatorConfig {
    GSConfigOptions GS;
    std::uint8_t currentAspectRatio = 1;
    float customAspectRatio = 0.0f;
    bool swPinThreads = false;
};

extern EmulatorConfig EmuConfig;
// The current options of the GS core.
extern GSConfigOptions GSConfig;

} // namespace OrvexGs
