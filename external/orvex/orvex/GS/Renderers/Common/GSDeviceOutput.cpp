// The device's output chain: merge, deinterlace, FXAA, resize, CAS and the
// float copy of a depth buffer.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

// Position in the four-step cycle of interlace mode 3. It is shared by all devices in the process
// and advances only in ApplyInterlace.
int g_interlaceFieldIndex = 0;

// Lookup tables for float to half conversion, indexed by the float's sign and exponent, nine bits
// in all. The result is base plus the mantissa shifted right, so extra bits are cut off rather
// than rounded.
struct HalfTables {
    std::uint16_t base[512];
    std::uint8_t shift[512];
    HalfTables() {
        for (int i = 0; i < 256; ++i) {
            const int e = i - 127;
            std::uint16_t b;
            std::uint8_t sh;
            // Too small for even the smallest half subnormal. A shift of 24 clears the whole
            // 23-bit mantissa and leaves a signed zero.
            if (e < -24) {
                b = 0x0000;
                sh = 24;
            } else if (e < -14) {
                // Half subnormals: the implicit leading one has to appear as a real bit, moved
                // down by the missing exponent. For 2^-15 that is 0x0400 >> 1 = 0x0200.
                b = static_cast<std::uint16_t>(0x0400 >> (-e - 14));
                sh = static_cast<std::uint8_t>(-e - 1);
            } else if (e <= 15) {
                // Normal range: the exponent is rebiased from 127 to 15, and 13 of the 23 mantissa
                // bits are dropped to leave 10.
                b = static_cast<std::uint16_t>((e + 15) << 10);
                sh = 13;
            } else {
                // Past the half range, infinities and NaNs included: the
                // largest finite half.
                b = 0x7BFF;
                sh = 24;
            }
            base[i] = b;
            // The upper 256 entries serve negative inputs and differ only in the sign bit.
            base[i | 0x100] = static_cast<std::uint16_t>(b | 0x8000);
            shift[i] = sh;
            shift[i | 0x100] = sh;
        }
    }
};

const HalfTables& halfTables() {
    static const HalfTables tables;
    return tables;
}

// Copying the bytes avoids the undefined behaviour of reading a float through an integer pointer.
std::uint32_t floatBits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

bool isColourFormat(GSTexture::Format f) {
    return f == GSTexture::Format::Rgba8;
}

bool isDepthFormat(GSTexture::Format f) {
    return f == GSTexture::Format::D32S8 || f == GSTexture::Format::R32F;
}

} // namespace

// For -0.125 the index is 380, whose base is 0xB000, and the mantissa is zero, so the result is
// 0xB000.
std::uint16_t GSFloatToHalf(float value) {
    const std::uint32_t u = floatBits(value);
    const std::uint32_t index = u >> 23;
    const HalfTables& t = halfTables();
    return static_cast<std::uint16_t>(t.base[index] + ((u & 0x007FFFFF) >> t.shift[index]));
}

// Works like SelectConvertShader without bit depths: conversions between colour and depth are
// taken as 32-bit, and the mask covers all channels. An R32F destination gets a depth shader but
// no depth output flag, since only D32S8 sets it.
GSConvertConfig GSDevice::ConvertBetween(GSTexture::Format src, GSTexture::Format dst) {
    ShaderConvert shader = ShaderConvert::Invalid;
    if (src == GSTexture::Format::PrimitiveId) {
        shader = ShaderConvert::PRIMID_TO_RGBA8;
    } else if (isColourFormat(src) && isColourFormat(dst)) {
        shader = ShaderConvert::COPY;
    } else if (isColourFormat(src) && isDepthFormat(dst)) {
        shader = ShaderConvert::RGBA8_TO_DEPTH32;
    } else if (isDepthFormat(src) && isColourFormat(dst)) {
        shader = ShaderConvert::DEPTH32_TO_RGBA8;
    } else if (isDepthFormat(src) && isDepthFormat(dst)) {
        shader = ShaderConvert::DEPTH_COPY;
    }
    return GSMakeConvertConfig(shader, 0xF, dst == GSTexture::Format::D32S8, false);
}

const char* GSTimedPassName(GSTimedPass pass) {
    // Names follow the enum order. The array is sized by kPasses, so a new pass without a name
    // here would yield a null pointer, not the "?" fallback.
    static constexpr const char* kNames[GSPassTimes::kPasses] = {
        "merge", "interlace", "fxaa", "resize", "sharpen", "downscale", "readback_copy"};
    const auto index = static_cast<std::size_t>(pass);
    return index < std::size(kNames) ? kNames[index] : "?";
}

int GSDevice::InterlaceFieldIndex() {
    return g_interlaceFieldIndex;
}

// First stage of the chain. The later stages read m_current and replace it with their own target
// when they succeed.
void GSDevice::ApplyMerge(GSTexture* sTex[3], const GSVector4* sRect, const GSVector4* dRect,
                          const GSVector2i& frameSize, std::uint64_t pmode, std::uint64_t extbuf,
                          std::uint32_t bgColour, bool linear) {
    const GSPassTimer timer(this, GSTimedPass::Merge);
    if (ResizeTexture(&m_merge, frameSize.x, frameSize.y, false, false)) {
        RunMergeShader(sTex, sRect, m_merge, dRect, pmode, extbuf, bgColour, linear);
    }
    // Assigned even when resizing failed, so m_current may be null here, which ApplyFXAA and
    // ResizeOutput check for.
    m_current = m_merge;
}

// Reads m_merge, so ApplyMerge has to run first. A failed allocation returns early and leaves
// m_current as it was, so the chain goes on with the picture it already had. The field is expected
// to be 0 or 1.
void GSDevice::ApplyInterlace(const GSVector2i& size, int field, int mode, float offset) {
    const GSPassTimer timer(this, GSTimedPass::Interlace);
    const float shift = GSConfig.DisableInterlaceOffset ? 0.0f : static_cast<float>(field) * offset;
    const GSVector4 full{0, 0, 1, 1};
    auto constants = [](float x, float h, float out[4]) {
        out[0] = x;
        out[1] = 1.0f / h;
        out[2] = h;
        out[3] = 0.08f;
    };
    float c[4];
    switch (mode) {
    case 0: {
        if (!ResizeTexture(&m_weavebob, size.x, size.y, true, false)) {
            return;
        }
        const float h = static_cast<float>(m_weavebob->GetHeight());
        constants(static_cast<float>(field), h, c);
        RunInterlaceShader(m_merge, full, m_weavebob,
                           {0, shift, static_cast<float>(size.x), h + shift}, 0, false, c);
        m_current = m_weavebob;
        return;
    }
    case 1: {
        if (!ResizeTexture(&m_weavebob, size.x, size.y, true, false)) {
            return;
        }
        const float h = static_cast<float>(m_weavebob->GetHeight());
        // The shift is taken from the opposite field, so field 0 moves by the full offset and
        // field 1 stays put.
        const float shift1 = static_cast<float>(1 - field) * offset;
        constants(0.0f, h, c);
        RunInterlaceShader(m_merge, full, m_weavebob,
                           {0, shift1, static_cast<float>(size.x), h + shift1}, 1, true, c);
        m_current = m_weavebob;
        return;
    }
    case 2: {
        if (!ResizeTexture(&m_weavebob, size.x, size.y, true, false)) {
            return;
        }
        float h = static_cast<float>(m_weavebob->GetHeight());
        constants(static_cast<float>(field), h, c);
        RunInterlaceShader(m_merge, full, m_weavebob,
                           {0, shift, static_cast<float>(size.x), h + shift}, 0, false, c);
        // The second pass reads what the first just wrote to m_weavebob, so it needs a separate
        // target. If that can't be had, the first pass is not shown either.
        if (!ResizeTexture(&m_blend, size.x, size.y, true, false)) {
            return;
        }
        h = static_cast<float>(m_blend->GetHeight());
        constants(0.0f, h, c);
        RunInterlaceShader(m_weavebob, full, m_blend, {0, 0, static_cast<float>(size.x), h}, 2,
                           true, c);
        m_current = m_blend;
        return;
    }
    case 3: {
        // Advances to the next field pair and puts the field in the low bit. Alternating fields 0,
        // 1, 0, 1 from index 0 give 0, 1, 2, 3, and the next field 0 wraps to 0.
        g_interlaceFieldIndex = (((g_interlaceFieldIndex + 1) & ~1) | field) & 3;
        const int index = g_interlaceFieldIndex;
        if (!ResizeTexture(&m_mad, size.x, static_cast<int>(static_cast<float>(size.y) * 2.0f),
                           true, false)) {
            return;
        }
        // The history holds two field pairs, one in each half.
        const float W = static_cast<float>(m_mad->GetWidth());
        const float H = static_cast<float>(m_mad->GetHeight());
        GSVector4 rect{0, shift, W, H + shift};
        if (index == 2 || index == 3) {
            rect.top = H / 2 + shift;
        } else {
            rect.bottom = H + shift - H / 2;
        }
        constants(static_cast<float>(index), H, c);
        RunInterlaceShader(m_merge, full, m_mad, rect, 3, false, c);
        if (!ResizeTexture(&m_weavebob, size.x, size.y, true, false)) {
            return;
        }
        const float h = static_cast<float>(m_weavebob->GetHeight());
        constants(static_cast<float>(index), h, c);
        // Builds the visible frame from the whole history. The index goes along in the constants
        // so that the shader knows which field is newest.
        RunInterlaceShader(m_mad, full, m_weavebob, {0, 0, static_cast<float>(size.x), h}, 4, false,
                           c);
        m_current = m_weavebob;
        return;
    }
    default:
        m_current = m_merge;
        return;
    }
}

void GSDevice::ApplyFXAA() {
    if (m_current == nullptr) {
        return;
    }
    const GSPassTimer timer(this, GSTimedPass::Fxaa);
    // Input and output must be different textures, so the stage switches between m_target_tmp and
    // m_merge, taking whichever is not current. This also keeps ResizeTexture from touching the
    // picture about to be read.
    GSTexture** target = m_current == m_target_tmp ? &m_merge : &m_target_tmp;
    if (!ResizeTexture(target, m_current->GetWidth(), m_current->GetHeight(), false, false)) {
        return;
    }
    InvokeFXAA(m_current, *target);
    m_current = *target;
}

void GSDevice::ResizeOutput(int width, int height) {
    if (m_current == nullptr) {
        return;
    }
    const GSPassTimer timer(this, GSTimedPass::Resize);
    GSTexture** target = m_current == m_target_tmp ? &m_merge : &m_target_tmp;
    const int cw = m_current->GetWidth();
    const int ch = m_current->GetHeight();
    int nw = width;
    int nh = height;
    // When either axis has to grow, both are scaled by the same whole factor until the request is
    // covered, which can overshoot. From 640x448 to 1920x1080 the loop stops at 3x, 1920x1344. A
    // request no larger than the current size on both axes is used exactly.
    if (width > cw || height > ch) {
        nw = cw;
        nh = ch;
        while (width > nw || height > nh) {
            nw += cw;
            nh += ch;
        }
    }
    if (!ResizeTexture(target, nw, nh, false, false)) {
        return;
    }
    StretchRect(m_current, GSVector4{0, 0, 1, 1}, *target,
                GSVector4{0, 0, static_cast<float>(nw), static_cast<float>(nh)},
                ConvertBetween(m_current->GetFormat(), (*target)->GetFormat()), false);
    m_current = *target;
}

// Fills the ten words the sharpening shader takes; floats are stored as raw bits. Both output
// dimensions must be nonzero because they are divisors.
void GSDevice::ComputeCASConstants(const GSVector4i& src, int ow, int oh, int sharpness,
                                   std::uint32_t out[10]) {
    const float sw = static_cast<float>(src.width());
    const float sh = static_cast<float>(src.height());
    const float s = std::clamp(static_cast<float>(sharpness) * 0.01f, 0.0f, 1.0f);
    // Sharpness 0 gives -1/8 and 100 gives -1/5. The clamp on s keeps the divisor between 5 and 8.
    const float sharp = -1.0f / (8.0f - 3.0f * s);
    // Scale per axis, then the offset that lines up pixel centres. Going from 640 to 1280 wide
    // gives scale 0.5 and offset -0.25, so output pixel 0 samples at -0.25.
    const float values[5] = {sw / static_cast<float>(ow), sh / static_cast<float>(oh),
                             0.5f * sw / static_cast<float>(ow) - 0.5f,
                             0.5f * sh / static_cast<float>(oh) - 0.5f, sharp};
    for (int i = 0; i < 5; ++i) {
        std::memcpy(&out[i], &values[i], 4);
    }
    // The same sharpness again as a half float in the low 16 bits, with a zero half above it.
    out[5] = static_cast<std::uint32_t>(GSFloatToHalf(sharp)) |
             (static_cast<std::uint32_t>(GSFloatToHalf(0.0f)) << 16);
    const float eight = 8.0f * sw / static_cast<float>(ow);
    std::memcpy(&out[6], &eight, 4);
    out[7] = 0;
    out[8] = static_cast<std::uint32_t>(src.left);
    out[9] = static_cast<std::uint32_t>(src.top);
}

// Slot, srcRect and srcNorm are updated together and only on success, so after a failure the
// caller still holds a consistent, unsharpened picture. With sharpenOnly the source size is kept;
// otherwise the output takes the destination size, rounded up.
void GSDevice::ApplySharpening(GSTexture** slot, GSVector4i& srcRect, GSVector4& srcNorm,
                               const GSVector4& dRect, bool sharpenOnly) {
    const GSPassTimer timer(this, GSTimedPass::Sharpen);
    const int ow =
        sharpenOnly ? srcRect.width() : static_cast<int>(std::ceil(dRect.right - dRect.left));
    const int oh =
        sharpenOnly ? srcRect.height() : static_cast<int>(std::ceil(dRect.bottom - dRect.top));
    // The texture is reused until the output size changes. The device owns it and the slot merely
    // borrows it, so a pointer from an earlier call dangles once this delete runs.
    if (m_cas != nullptr && (m_cas->GetWidth() != ow || m_cas->GetHeight() != oh)) {
        delete m_cas;
        m_cas = nullptr;
    }
    if (m_cas == nullptr) {
        m_cas = AllocateSurface(GSTexture::TypeTarget, ow, oh, 1, GSTexture::Format::Rgba8);
        if (m_cas == nullptr) {
            logError("GS: Failed to allocate CAS texture.");
            return;
        }
    }
    std::uint32_t constants[10];
    ComputeCASConstants(srcRect, ow, oh, GSConfig.casSharpness, constants);
    if (!RunSharpenShader(*slot, m_cas, sharpenOnly, constants)) {
        logWarning("GS: Applying CAS failed.");
        return;
    }
    *slot = m_cas;
    srcRect = {0, 0, ow, oh};
    srcNorm = {0, 0, 1, 1};
}

// Pastes the two headers into the shader text in place of their include lines. If either can't be
// read, it returns false before touching the text.
bool GSDevice::LoadCASShaderSource(std::string& text) {
    const std::optional<std::string> a = readResourceText("shaders/common/ffx_a.h");
    const std::optional<std::string> cas = readResourceText("shaders/common/ffx_cas.h");
    if (!a.has_value() || !cas.has_value()) {
        return false;
    }
    auto replaceAll = [&](const std::string& line, const std::string& with) {
        std::size_t at = 0;
        while ((at = text.find(line, at)) != std::string::npos) {
            text.replace(at, line.size(), with);
            // Skips past the inserted text, so a header that contains the searched line itself
            // can't cause an endless loop.
            at += with.size();
        }
    };
    // The order matters: ffx_a.h is expanded first, so an include of it inside ffx_cas.h would
    // stay unexpanded.
    replaceAll("#include \"ffx_a.h\"", *a);
    replaceAll("#include \"ffx_cas.h\"", *cas);
    return true;
}

// The copy has the size of the whole depth texture, but only rect is written, at the same position
// as in the source. Returns null if no texture could be acquired. Each call overwrites
// m_depthFloatCopy, so ReleaseDepthFloatCopy has to run before the next one to give the previous
// texture back.
GSTexture* GSDevice::CopyDepthToFloatTarget(GSTexture* depth, const GSVector4i& rect) {
    GSDevice* device = g_gs_device != nullptr ? g_gs_device : this;
    m_depthFloatCopy =
        device->AcquireTexture(GSTexture::TypeTargetFeedback, depth->GetWidth(), depth->GetHeight(),
                               1, GSTexture::Format::R32F, false, true);
    if (m_depthFloatCopy == nullptr) {
        return nullptr;
    }
    const float w = static_cast<float>(depth->GetWidth());
    const float h = static_cast<float>(depth->GetHeight());
    const GSVector4 pixels{static_cast<float>(rect.left), static_cast<float>(rect.top),
                           static_cast<float>(rect.right), static_cast<float>(rect.bottom)};
    // Source coordinates are normalised by the texture size while the destination stays in pixels.
    // Both describe the same rectangle, so texels map one to one without filtering.
    StretchRect(depth,
                GSVector4{pixels.left / w, pixels.top / h, pixels.right / w, pixels.bottom / h},
                m_depthFloatCopy, pixels,
                ConvertBetween(depth->GetFormat(), GSTexture::Format::R32F), false);
    return m_depthFloatCopy;
}

// Clearing the pointer makes a repeated call harmless and prevents returning the texture twice.
void GSDevice::ReleaseDepthFloatCopy() {
    if (m_depthFloatCopy != nullptr) {
        ReturnToPool(m_depthFloatCopy);
        m_depthFloatCopy = nullptr;
    }
}

} // namespace OrvexGs
