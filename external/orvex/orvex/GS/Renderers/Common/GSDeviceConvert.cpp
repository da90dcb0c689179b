/*
 * Chooses the shader that converts one texture format to another, packs the choice into a config
 * word and passes it to the full StretchRect overload. SelectConvertShader decides from the two
 * formats and their bit depths, and GSMakeConvertConfig encodes the result with the write mask and
 * flags. The ConvertFormat functions and StretchRectChannels are thin layers that differ in the
 * rectangles and masks they supply. The remaining functions are helpers for batching, copy areas,
 * clears, blending and quad indices, plus a resource folder that has to be set before shader text
 * is read.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvex/GS/GSDevice.h"
#include "orvex/common/FileSystem.h"

namespace OrvexGs {

namespace {

struct ConvertNames {
    const char* macro;
    const char* entry;
};

// Indexed by the numeric value of ShaderConvert, so the rows must stay in enum order. Rows may
// share an entry point: DEPTH32_TO_RGBA8 and DEPTH32_TO_RGB8 run the same shader and differ in the
// write mask that GSMakeConvertConfig gives them.
constexpr ConvertNames kConvertNames[] = {
    {"COPY", "ps_copy"},
    {"DEPTH_COPY", "ps_depth_copy"},
    {"RGB5A1_TO_16_BITS", "ps_convert_rgb5a1_16bits"},
    {"DATM_1", "ps_datm1"},
    {"DATM_0", "ps_datm0"},
    {"DATM_1_RTA_CORRECTION", "ps_datm1_rta_correction"},
    {"DATM_0_RTA_CORRECTION", "ps_datm0_rta_correction"},
    {"COLCLIP_INIT", "ps_colclip_init"},
    {"COLCLIP_RESOLVE", "ps_colclip_resolve"},
    {"RTA_CORRECTION", "ps_rta_correction"},
    {"RTA_DECORRECTION", "ps_rta_decorrection"},
    {"TRANSPARENCY_FILTER", "ps_filter_transparency"},
    {"DEPTH32_TO_16_BITS", "ps_convert_depth32_32bits"},
    {"DEPTH32_TO_32_BITS", "ps_convert_depth32_32bits"},
    {"DEPTH32_TO_RGBA8", "ps_convert_depth32_rgba8"},
    {"DEPTH32_TO_RGB8", "ps_convert_depth32_rgba8"},
    {"DEPTH16_TO_RGB5A1", "ps_convert_depth16_rgb5a1"},
    {"RGBA8_TO_DEPTH32", "ps_convert_rgba8_depth32"},
    {"RGBA8_TO_DEPTH24", "ps_convert_rgba8_depth24"},
    {"RGBA8_TO_DEPTH16", "ps_convert_rgba8_depth16"},
    {"RGB5A1_TO_DEPTH16", "ps_convert_rgb5a1_depth16"},
    {"DEPTH32_TO_DEPTH24", "ps_convert_depth32_depth24"},
    {"PRIMID_TO_RGBA8", "ps_convert_primid_rgba8"},
    {"DOWNSAMPLE_COPY", "ps_downsample_copy"},
    {"RGBA_TO_8I", "ps_convert_rgba_8i"},
    {"RGB5A1_TO_8I", "ps_convert_rgb5a1_8i"},
    {"CLUT_4", "ps_convert_clut_4"},
    {"CLUT_8", "ps_convert_clut_8"},
    {"YUV", "ps_yuv"},
};
// Stops the build when a row is missing or extra. Two swapped rows would still pass and yield the
// wrong names.
static_assert(std::size(kConvertNames) == static_cast<std::size_t>(ShaderConvert::Count));

// The position is the value given to GSPresentShaderEntryName, so 8 is the first value that gets
// the fallback name.
constexpr const char* kPresentEntries[] = {
    "ps_copy",
    "ps_filter_scanlines",
    "ps_filter_diagonal",
    "ps_filter_triangular",
    "ps_filter_complex",
    "ps_filter_lottes",
    "ps_4x_rgss",
    "ps_automagical_supersampling",
};

bool isColour(GSTexture::Format f) {
    return f == GSTexture::Format::Rgba8;
}

// R32F counts as depth, so copies to and from it use the depth shaders, although
// GSMakeConvertConfig is asked for a depth output only when the destination is D32S8.
bool isDepth(GSTexture::Format f) {
    return f == GSTexture::Format::D32S8 || f == GSTexture::Format::R32F;
}

std::string& resourcesFolder() {
    static std::string folder;
    return folder;
}

} // namespace

// Returns null for a value past the table, while the two entry name lookups return a placeholder
// string, so callers have to test this one.
const char* GSShaderConvertName(unsigned value) {
    return value < std::size(kConvertNames) ? kConvertNames[value].macro : nullptr;
}

const char* GSShaderConvertEntryName(unsigned value) {
    return value < std::size(kConvertNames) ? kConvertNames[value].entry
                                            : "ShaderConvertUnknownShader";
}

const char* GSPresentShaderEntryName(unsigned value) {
    return value < std::size(kPresentEntries) ? kPresentEntries[value]
                                              : "DisplayShaderUnknownShader";
}

// Depends on enum order: the range runs from RGBA8_TO_DEPTH32 to DEPTH32_TO_DEPTH24, and
// DEPTH_COPY lies outside it and needs its own test.
bool convertShaderHasDepthOutput(ShaderConvert shader) {
    return shader == ShaderConvert::DEPTH_COPY || (shader >= ShaderConvert::RGBA8_TO_DEPTH32 &&
                                                   shader <= ShaderConvert::DEPTH32_TO_DEPTH24);
}

// Packs the shader into the low byte, the channel mask into bits 8 to 11, depth output into bit 16
// and the option into bit 17. For example, DEPTH32_TO_RGB8 contributes 7 << 8, or 0x700, on top of
// its shader number.
GSConvertConfig GSMakeConvertConfig(ShaderConvert shader, std::uint32_t writeMask, bool depthOutput,
                                    bool option) {
    std::uint32_t mask = 0xF;
    // Only these two shaders honour the caller's mask; the others write all four channels, or red,
    // green and blue for DEPTH32_TO_RGB8.
    if (shader == ShaderConvert::COPY || shader == ShaderConvert::RTA_CORRECTION) {
        mask = writeMask & 0xF;
    } else if (shader == ShaderConvert::DEPTH32_TO_RGB8) {
        mask = 7;
    }
    std::uint32_t word = static_cast<std::uint32_t>(shader) | (mask << 8);
    if (depthOutput && convertShaderHasDepthOutput(shader)) {
        word |= 1u << 16;
    }
    // The option applies to colour-to-depth conversions alone. DEPTH32_TO_DEPTH24 has a depth
    // output but sits just past this range, so the flag is dropped for it.
    if (option && shader >= ShaderConvert::RGBA8_TO_DEPTH32 &&
        shader <= ShaderConvert::RGB5A1_TO_DEPTH16) {
        word |= 1u << 17;
    }
    return GSConvertConfig{word};
}

// A PrimitiveId source wins before the destination is looked at. Otherwise the colour or depth
// class of both formats picks a branch, and dstBits picks the shader inside it. Combinations
// without a match, such as depth to depth at 16 bits, leave the shader Invalid.
GSConvertConfig GSDevice::SelectConvertShader(GSTexture::Format srcFormat,
                                              GSTexture::Format dstFormat, int srcBits, int dstBits,
                                              std::uint32_t writeMask, bool option) {
    ShaderConvert shader = ShaderConvert::Invalid;
    if (srcFormat == GSTexture::Format::PrimitiveId) {
        shader = ShaderConvert::PRIMID_TO_RGBA8;
    } else if (isColour(srcFormat) && isColour(dstFormat)) {
        shader = ShaderConvert::COPY;
    } else if (isColour(srcFormat) && isDepth(dstFormat)) {
        switch (dstBits) {
        case 32:
            shader = ShaderConvert::RGBA8_TO_DEPTH32;
            break;
        case 24:
            shader = ShaderConvert::RGBA8_TO_DEPTH24;
            break;
        case 16:
            // This is the one case where srcBits matters: a 16-bit source is read as RGB5A1, any
            // other as RGBA8.
            shader =
                srcBits == 16 ? ShaderConvert::RGB5A1_TO_DEPTH16 : ShaderConvert::RGBA8_TO_DEPTH16;
            break;
        default:
            break;
        }
    } else if (isDepth(srcFormat) && isColour(dstFormat)) {
        switch (dstBits) {
        case 32:
            shader = ShaderConvert::DEPTH32_TO_RGBA8;
            break;
        case 24:
            shader = ShaderConvert::DEPTH32_TO_RGB8;
            break;
        case 16:
            shader = ShaderConvert::DEPTH16_TO_RGB5A1;
            break;
        default:
            break;
        }
    } else if (isDepth(srcFormat) && isDepth(dstFormat)) {
        switch (dstBits) {
        case 32:
            shader = ShaderConvert::DEPTH_COPY;
            break;
        case 24:
            shader = ShaderConvert::DEPTH32_TO_DEPTH24;
            break;
        default:
            break;
        }
    }
    return GSMakeConvertConfig(shader, writeMask, dstFormat == GSTexture::Format::D32S8, option);
}

// The source rectangle is normalised, so 0 to 1 covers the whole texture, while destination
// rectangles are in pixels.
void GSDevice::StretchRect(GSTexture* sTex, GSTexture* dTex, const GSVector4& dRect,
                           GSConvertConfig config, bool linear) {
    StretchRect(sTex, GSVector4{0, 0, 1, 1}, dTex, dRect, config, linear);
}

void GSDevice::ConvertFormatStretch(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                                    const GSVector4& dRect, bool linear, int srcBits, int dstBits) {
    const GSConvertConfig config =
        SelectConvertShader(sTex->GetFormat(), dTex->GetFormat(), srcBits, dstBits, 0xF, false);
    const ShaderConvert shader = config.Shader();
    if (shader >= ShaderConvert::RGBA8_TO_DEPTH32 && shader <= ShaderConvert::RGB5A1_TO_DEPTH16) {
        // Depth values must not be blended between texels.
        linear = false;
    }
    StretchRect(sTex, sRect, dTex, dRect, config, linear);
}

void GSDevice::ConvertFormatToRect(GSTexture* sTex, GSTexture* dTex, const GSVector4& dRect,
                                   bool linear, int srcBits, int dstBits) {
    ConvertFormatStretch(sTex, GSVector4{0, 0, 1, 1}, dTex, dRect, linear, srcBits, dstBits);
}

void GSDevice::ConvertFormatTexture(GSTexture* sTex, GSTexture* dTex, bool linear, int srcBits,
                                    int dstBits) {
    ConvertFormatStretch(sTex, GSVector4{0, 0, 1, 1}, dTex,
                         GSVector4{0, 0, static_cast<float>(dTex->GetWidth()),
                                   static_cast<float>(dTex->GetHeight())},
                         linear, srcBits, dstBits);
}

void GSDevice::StretchRectChannels(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                                   const GSVector4& dRect, bool red, bool green, bool blue,
                                   bool alpha, int srcBits, int dstBits) {
    // Bit order is red 1, green 2, blue 4, alpha 8, so red plus alpha gives 9. The mask takes
    // effect only when SelectConvertShader settles on COPY.
    const std::uint32_t mask =
        (red ? 1u : 0u) | (green ? 2u : 0u) | (blue ? 4u : 0u) | (alpha ? 8u : 0u);
    StretchRect(
        sTex, sRect, dTex, dRect,
        SelectConvertShader(sTex->GetFormat(), dTex->GetFormat(), srcBits, dstBits, mask, false),
        false);
}

// Puts rectangles with the same texture next to each other, unfiltered before linear. The sort is
// stable, so rectangles equal in both keep their submitted order, which matters where they
// overlap.
void GSDevice::SortStretchBatch(GSStretchRect* rects, std::uint32_t count) {
    std::stable_sort(rects, rects + count, [](const GSStretchRect& a, const GSStretchRect& b) {
        const auto ta = reinterpret_cast<std::uintptr_t>(a.tex);
        const auto tb = reinterpret_cast<std::uintptr_t>(b.tex);
        if (ta != tb) {
            return ta < tb;
        }
        return a.linear < b.linear;
    });
}

// Widens a draw rectangle to the area worth copying. From 95% coverage the full rectangle is
// returned: 640x430 in 640x448 is about 96%. Below that, edges move outwards to multiples of 4, so
// 5 to 10 becomes 4 to 12, and are then clamped because rounding can pass the border. An empty
// draw is returned unchanged.
GSVector4i GSDevice::ComputeCopyArea(const GSVector4i& full, const GSVector4i& draw) {
    if (draw.empty()) {
        return draw;
    }
    // Multiplying as double keeps large dimensions from overflowing int.
    const double drawArea = static_cast<double>(draw.width()) * draw.height();
    const double fullArea = static_cast<double>(full.width()) * full.height();
    if (fullArea > 0 && static_cast<float>(drawArea) / static_cast<float>(fullArea) >= 0.95f) {
        return full;
    }
    GSVector4i r{draw.left & ~3, draw.top & ~3, (draw.right + 3) & ~3, (draw.bottom + 3) & ~3};
    r.left = std::clamp(r.left, full.left, full.right);
    r.top = std::clamp(r.top, full.top, full.bottom);
    r.right = std::clamp(r.right, full.left, full.right);
    r.bottom = std::clamp(r.bottom, full.top, full.bottom);
    return r;
}

// Resolves a copy through clear values alone and returns true when that was enough. It reads the
// source's clear value without checking its state, so the caller must know that the source is a
// pending clear.
bool GSDevice::CopyClearState(GSTexture* sTex, GSTexture* dTex, bool wholeCopy) {
    if (wholeCopy) {
        dTex->SetClearColor(sTex->GetClearColor());
        dTex->SetState(GSTexture::State::ClearPending);
        return true;
    }
    // A partial copy changes nothing if the destination is pending a clear to the same value;
    // otherwise the caller still has to copy.
    if (dTex->GetState() != GSTexture::State::ClearPending) {
        return false;
    }
    if (dTex->IsDepthStencil()) {
        return sTex->GetClearDepth() == dTex->GetClearDepth();
    }
    return sTex->GetClearColor() == dTex->GetClearColor();
}

// Blending counts as active only if a channel group that is actually written has factors other
// than kOneZero, so an enabled state with a zero write mask reports false.
bool GSDevice::BlendStateIsActive(const GSBlendStateBytes& state, std::uint32_t writeMask) {
    if ((state.enable & 1) == 0) {
        return false;
    }
    // One factor per nibble, 14 low and 15 high, giving 0xFE.
    constexpr std::uint8_t kOneZero = 14 | (15 << 4);
    if ((writeMask & 7) != 0 && state.colourFactors != kOneZero) {
        return true;
    }
    if ((writeMask & 8) != 0 && state.alphaFactors != kOneZero) {
        return true;
    }
    return false;
}

// Writes 98298 indices, which the buffer must have room for. Each quad becomes triangles 0-1-2 and
// 1-2-3 sharing the edge 1-2, so quad 1 yields 4, 5, 6, 5, 6, 7. The last vertex used is 16382 * 4
// + 3 = 65531, which still fits 16 bits.
void GSDevice::FillQuadIndexBuffer(std::uint16_t* indices) {
    for (std::uint32_t q = 0; q < 16383; ++q) {
        const std::uint16_t b = static_cast<std::uint16_t>(q * 4);
        std::uint16_t* out = indices + q * 6;
        out[0] = b;
        out[1] = static_cast<std::uint16_t>(b + 1);
        out[2] = static_cast<std::uint16_t>(b + 2);
        out[3] = static_cast<std::uint16_t>(b + 1);
        out[4] = static_cast<std::uint16_t>(b + 2);
        out[5] = static_cast<std::uint16_t>(b + 3);
    }
}

void GSSetResourcesFolder(std::string folder) {
    resourcesFolder() = std::move(folder);
}

// Returns a reference to the stored folder, so a later GSSetResourcesFolder changes what the
// holder sees.
const std::string& GSResourcesFolder() {
    return resourcesFolder();
}

std::optional<std::string> readResourceText(const char* name) {
    const std::string path = pathCombine(resourcesFolder(), name);
    return fsReadFileToString(path.c_str());
}

} // namespace OrvexGs
