// The front's configuration as GS options, the developer overrides on top of
// them, and a configuration change on the running GS thread.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "front_state.h"
#include "orvex/GS/GS.h"
#include "platform/env_switches.h"
#include "qngs/front_parts.h"

using OrvexGs::GSConfigOptions;
using OrvexGs::GSRendererType;

namespace {

// The clamp runs in 32 bits before the cast, so an out-of-range value cannot wrap in a narrow
// type: 300 with a range of 0 to 16 gives 16, where a plain cast to uint8_t would give 44.
template <typename T> T clampTo(std::int32_t value, std::int32_t low, std::int32_t high) {
    return static_cast<T>(std::clamp(value, low, high));
}

struct Override {
    const char* name;
    void (*apply)(GSConfigOptions& o, int value);
};

// The field's own spelling becomes the name looked up in the text, so renaming a field renames its
// override. Any nonzero number turns the switch on, negative ones included.
#define QNGS_SWITCH(field)                                                                         \
    Override {                                                                                     \
#field, [](GSConfigOptions & o, int v) { o.field = v != 0; }                               \
    }

const Override kOverrides[] = {
    QNGS_SWITCH(DisableVertexShaderExpand),
    QNGS_SWITCH(DisableFramebufferFetch),
    QNGS_SWITCH(UserHacks_DisablePartialInvalidation),
    QNGS_SWITCH(UserHacks_DisableSafeFeatures),
    QNGS_SWITCH(UserHacks_DisableRenderFixes),
    QNGS_SWITCH(UserHacks_DisableDepthSupport),
    QNGS_SWITCH(UserHacks_NativePaletteDraw),
    QNGS_SWITCH(UserHacks_EstimateTextureRegion),
    QNGS_SWITCH(UserHacks_AlignSpriteX),
    QNGS_SWITCH(UserHacks_MergePPSprite),
    QNGS_SWITCH(UserHacks_DrawBuffering),
    QNGS_SWITCH(UserHacks_CPUFBConversion),
    QNGS_SWITCH(PCRTCAntiBlur),
    QNGS_SWITCH(DisableInterlaceOffset),
    QNGS_SWITCH(SkipDuplicateFrames),
    QNGS_SWITCH(UserHacks_ReadTCOnClose),
    Override{"UserHacks_RoundSprite",
             [](GSConfigOptions& o, int v) {
                 o.UserHacks_RoundSprite = clampTo<std::uint8_t>(v, 0, 2);
             }},
    Override{"UserHacks_TCOffsetX", [](GSConfigOptions& o, int v) { o.UserHacks_TCOffsetX = v; }},
    Override{"UserHacks_TCOffsetY", [](GSConfigOptions& o, int v) { o.UserHacks_TCOffsetY = v; }},
};

#undef QNGS_SWITCH

} // namespace

// Entries are name=value, split at commas and applied from left to right, so the last of several
// entries for one name wins. Names must match exactly, with no trimming of spaces, and an unknown
// name is passed over.
void qngsApplyGsOptionOverrides(std::string_view text, GSConfigOptions& options) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        // Without a comma the entry was the whole rest, and the empty view ends the loop. A
        // trailing comma also leaves an empty rest.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = entry.substr(0, equals);
        // atoi reads the leading decimal digits; it needs its own terminated copy.
        const std::string value(entry.substr(equals + 1));
        // Text that does not start with a number gives 0, so a switch written as "name=" or
        // "name=on" is turned off.
        const int number = std::atoi(value.c_str());
        for (const Override& o : kOverrides) {
            if (name == o.name) {
                o.apply(options, number);
                break;
            }
        }
    }
}

// Numbers from the configuration are brought into range here. Order matters in two places: the
// renderer is settled before the SMAA test reads it, and the overrides come last.
GSConfigOptions qngsBuildGsOptions(const QngsConfig& c) {
    GSConfigOptions o;
    // This platform has Vulkan and the software renderer only.
    o.renderer = c.renderer == 3 ? GSRendererType::SW : GSRendererType::VK;
    o.upscaleMultiplier = static_cast<float>(std::clamp(c.upscale, 1, 8));
    o.textureFiltering = clampTo<std::uint8_t>(c.textureFiltering, 0, 3);
    o.maxAnisotropy = clampTo<std::uint8_t>(c.anisotropy, 0, 16);
    // A request for SMAA also raises the fxaa option, but only with the Vulkan renderer and when
    // SMAA is available. With the software renderer, only c.fxaa counts.
    o.fxaa = c.fxaa || (c.smaa && o.renderer == GSRendererType::VK && qngsSmaaAvailable());
    o.loadTextureReplacements = c.hdTextures;
    o.dumpReplaceableTextures = c.dumpTextures;
    o.dumpTexturesWithFMVActive = c.dumpTextures;
    o.dumpDirectTextures = c.dumpTextures;
    o.dumpPaletteTextures = c.dumpTextures;
    o.edgeAntiAliasing = c.edgeAntiAliasing;
    // Antialiased triangles are expanded by a vertex shader that reads their
    // indices; every device that can gets the index stream.
    o.vsIndexFetch = true;
    o.aspectRatio = c.aspectRatio == 1 ? 3 : c.aspectRatio == 2 ? 0 : 2;
    o.vsyncEnable = c.vsync;
    // presentSharp matters only while presentFilter is on: off gives 0, on gives 1, on and sharp
    // gives 2.
    o.presentFilter = !c.presentFilter ? 0 : c.presentSharp ? 2 : 1;
    // Sharpening happens either here or on readback, not both: qngsTakeFrontSwitches uses the same
    // two settings with the readback test the other way round.
    o.casMode = (c.sharpen >= 1 && !c.sharpenOnReadback) ? 1 : 0;
    o.casSharpness = clampTo<std::uint8_t>(c.sharpen, 0, 100);
    for (int i = 0; i < 4; ++i) {
        o.crop[i] = std::max(c.crop[i], 0);
    }
    o.DisableVertexShaderExpand = !c.vertexShaderExpand;
    o.PCRTCAntiBlur = c.pcrtcAntiBlur;
    o.deinterlaceMode = clampTo<std::uint8_t>(c.interlaceMode, 0, 9);
    o.halfPixelOffset = clampTo<std::uint8_t>(c.halfPixelOffset, 0, 5);
    o.nativeScaling = clampTo<std::uint8_t>(c.nativeScaling, 0, 4);
    o.UserHacks_RoundSprite = clampTo<std::uint8_t>(c.spriteRounding, 0, 2);
    o.adapter = c.useBasicRenderDriver ? std::string("Microsoft Basic Render Driver") : c.adapter;
    o.noShaderCache = c.disableShaderCache;
    o.debugDevice = c.debugDevice;
    // Applied after every field is filled, so an override replaces what the configuration asked
    // for.
    if (const char* overrides = veskar2::env::text("QNGS_GS_OPTS")) {
        qngsApplyGsOptionOverrides(overrides, o);
    }
    return o;
}

void qngsTakeFrontSwitches(const QngsConfig& c) {
    QngsFront& f = qngsFront();
    // Zero or a negative count of frames in flight is raised to 1.
    f.vsyncLimit.store(std::max(c.framesInFlight, 1), std::memory_order_relaxed);
    f.resetPathAtTransferEnd = c.resetPathAtTransferEnd;
    qngsSetSmaa(c.smaa);
    f.sharpenOnReadback = c.sharpenOnReadback && c.sharpen > 0;
}

void qngsStoreGsOptions(const GSConfigOptions& options) {
    OrvexGs::EmuConfig.GS = options;
    OrvexGs::EmuConfig.currentAspectRatio = options.aspectRatio;
}

// Takes ownership of config and frees it on return, so the caller must not use the pointer
// afterwards.
void qngsApplyConfig(QngsConfig* config) {
    std::unique_ptr<QngsConfig> owned(config);
    GSConfigOptions options = qngsBuildGsOptions(*owned);
    qngsApplyRendererForTest(options);
    // Compared before GSUpdateConfig receives the new options, while GSConfig can still tell the
    // old setting. The sync mode is then set only on a real change.
    const bool vsyncChanged = options.vsyncEnable != OrvexGs::GSConfig.vsyncEnable;
    qngsStoreGsOptions(options);
    qngsTakeFrontSwitches(*owned);
    OrvexGs::GSUpdateConfig(options);
    qngsSmaaInstall();
    if (vsyncChanged) {
        OrvexGs::GSSetVSyncMode(options.vsyncEnable ? OrvexGs::PresentSyncMode::FIFO
                                                    : OrvexGs::PresentSyncMode::Disabled,
                                false);
    }
}
