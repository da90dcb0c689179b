// The renderer base: the per-vsync merge, sharpening and present, with the
// recovery from a lost device.

#include "orvex/GS/GSRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "orvex/GS/GSOverlay.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Assertions.h"
#include "orvex/common/Timer.h"

namespace OrvexGs {

namespace {

constexpr const char* kRendererSource = "external/orvex/orvex/GS/Renderers/Common/GSRenderer";

// Null means the real timer. A replacement has to count in Timer ticks, since its values are
// compared with Timer::TickFrequency.
GSRendererClock g_clock = nullptr;
// Process-wide: a second loss soon after the first counts even across a
// reopen.
std::uint64_t g_lastDeviceLoss = 0;
// Limits the missing sharpening notice to once per process rather than once per frame.
bool g_casMessageShown = false;
std::uint64_t g_constructions = 0;

std::uint64_t clockNow() {
    return g_clock != nullptr ? g_clock() : Timer::CurrentTicks();
}

} // namespace

void GSRendererSetClockForTest(GSRendererClock clock) {
    g_clock = clock;
}

// Forgets the last device loss and the shown notice. The clock and the construction count stay as
// they are.
void GSRendererResetProcessStateForTest() {
    g_lastDeviceLoss = 0;
    g_casMessageShown = false;
}

// The start time comes from Timer directly, not from the replaceable clock, and VSync subtracts it
// from the same source.
GSRenderer::GSRenderer() : m_shaderStartTime(Timer::CurrentTicks()) {
    ++g_constructions;
}

std::uint64_t GSRendererConstructionsForTest() {
    return g_constructions;
}

GSRenderer::~GSRenderer() = default;

// A soft reset leaves the device's textures in place and resets just the state.
void GSRenderer::Reset(bool hardReset) {
    if (hardReset && g_gs_device != nullptr) {
        // What a device reset drops: the output chain and the pooled textures.
        g_gs_device->ReleaseOutputTextures();
        g_gs_device->ClearTexturePool();
    }
    GSState::Reset(hardReset);
}

// The base has no write-back picture. The scale is left untouched, so the caller's 1.0 stands.
GSTexture* GSRenderer::GetFeedbackOutput(float&) {
    return nullptr;
}

void GSRenderer::Destroy() {}

void GSRenderer::UpdateGameFixes() {}

// The base has no render targets to offer; null says so, and the reference arguments keep their
// values.
GSTexture* GSRenderer::TargetTextureForClut(std::uint32_t, std::uint32_t, int, GSVector2i&, float&,
                                            const GSVector2i&) {
    return nullptr;
}

// A frame is idle if neither counter has moved since VSync last stored them.
bool GSRendererIsIdleFrame(const GSRenderer& renderer) {
    return g_gs_draw_counter == renderer.LastDrawNumber() &&
           g_gs_transfer_counter == renderer.LastTransferNumber();
}

// Returns true if a frame was opened, in which case the caller must end it with FinishPresent. A
// skipped frame still closes and reopens the overlay frame. A lost device is recreated here and
// this frame is given up, so the caller must not go on to draw it.
bool GSRenderer::BeginPresentFrame(bool frameSkip) {
    GSHostPresentQuery();
    switch (g_gs_device->BeginPresent(frameSkip)) {
    case GSDevice::PresentResult::Ok:
        return true;
    case GSDevice::PresentResult::FrameSkipped:
        GSOverlaySkippedFrame();
        return false;
    case GSDevice::PresentResult::DeviceLost:
        break;
    }
    const std::uint64_t now = clockNow();
    // Zero means no loss so far. A second loss less than 15 seconds after the previous one is
    // reported as a failure; at 15 seconds or more it counts as a fresh one.
    if (g_lastDeviceLoss != 0 && now - g_lastDeviceLoss < 15 * Timer::TickFrequency()) {
        assertionFailed(kRendererSource, 551, "GSRenderer::BeginPresentFrame",
                        "Host GPU lost too many times, device is probably completely wedged.");
    }
    g_lastDeviceLoss = now;
    // The device goes away here; nothing below may use it.
    if (!GSreopen(true, false, GSCurrentRendererType(), std::nullopt)) {
        assertionFailed(kRendererSource, 559, "GSRenderer::BeginPresentFrame",
                        "Failed to recreate GS device after loss.");
    } else {
        qngsHostAddOsdMessage("GSDeviceLost",
                              "Host GPU device encountered an error and was recovered. This may "
                              "have broken rendering.",
                              20.0f);
    }
    return false;
}

// Runs one display refresh: merge the circuits, then either a throttled present or the full path
// with crop, sharpening and present. Returns true if a full present took place; a throttled one
// reports false even when it reached the screen.
bool GSRenderer::VSync(std::uint32_t field, bool registersWritten, bool idleFrame) {
    const bool blitFrame = g_gs_statistics.displayedBufferDraws > 0;
    g_gs_statistics.displayedBufferDraws = 0;

    // Duplicate frames are only skipped under the host pacing modes 1 and 2,
    // and this host paces with mode 0.
    const bool merged = MergeCircuits(field);
    // Stored after the merge, so whatever the merge itself counted does not make the next frame
    // look busy.
    m_lastDraw = g_gs_draw_counter;
    m_lastTransfer = g_gs_transfer_counter;

    GSDevice* device = g_gs_device;
    if (device == nullptr) {
        return false;
    }
    // This path opens and ends the present without drawing the picture, and skips pool expiry and
    // the statistics.
    if (device->ShouldThrottlePresent()) {
        if (BeginPresentFrame(true)) {
            GSHostPresentQuery();
            g_gs_device->FinishPresent();
            GSOverlayNextFrame();
        }
        GSHostNotifyPresentation(registersWritten, blitFrame, true);
        return false;
    }

    // Idle frames do not age the pool, so a still picture does not push out textures the next busy
    // frame may reuse.
    if (!idleFrame) {
        device->ExpirePoolEntries();
    }
    g_gs_statistics.EndFrame(idleFrame);
    if (g_gs_statistics.frame % 32 == 0) {
        g_gs_statistics.Update();
    }

    GSTexture* output = device->GetCurrent();
    // The device can still hold an output from an earlier frame, so a failed merge has to suppress
    // drawing as well.
    const bool draw = output != nullptr && merged;
    GSVector4 srcNorm;
    GSVector4 dRect;
    if (draw) {
        GSVector4i crop = DisplayCropRect(output, m_displaySize);
        const float tw = static_cast<float>(output->GetWidth());
        const float th = static_cast<float>(output->GetHeight());
        // The present takes texture coordinates from 0 to 1: a crop starting at pixel 64 of 1280
        // begins at 0.05.
        srcNorm = {static_cast<float>(crop.left) / tw, static_cast<float>(crop.top) / th,
                   static_cast<float>(crop.right) / tw, static_cast<float>(crop.bottom) / th};
        const HostWindowDesc& window = device->GetWindowInfo();
        dRect = DisplayDrawRect(window.surfaceWidth, window.surfaceHeight,
                                {static_cast<float>(crop.left), static_cast<float>(crop.top),
                                 static_cast<float>(crop.right), static_cast<float>(crop.bottom)},
                                output->GetSize(), 0, false, GetVideoMode() == 4);
        // The sharpened picture is only drawn into the window's swap chain;
        // a device without one presents nothing and is read back unsharpened.
        if ((GSConfig.casMode == 1 || GSConfig.casMode == 2) && device->HasPresentSurface()) {
            if (device->Features().casSupported()) {
                // Mode 1 keeps the size. Mode 2 does too if the output exceeds the window both
                // ways; a 1280 by 960 output in a 1920 by 1080 window does not, so there the flag
                // is false.
                const bool sharpenOnly =
                    GSConfig.casMode == 1 || (output->GetWidth() > window.surfaceWidth &&
                                              output->GetHeight() > window.surfaceHeight);
                // The output pointer is passed by address and may be replaced, so code below must
                // use the variable and not a saved pointer.
                device->ApplySharpening(&output, crop, srcNorm, dRect, sharpenOnly);
            } else if (!g_casMessageShown) {
                g_casMessageShown = true;
                qngsHostAddOsdMessage("CASUnsupported",
                                      "CAS is not available, your graphics driver does not "
                                      "support the required functionality.",
                                      10.0f);
            }
        }
    }

    bool presented = false;
    // Recovery from a lost device makes the local device pointer stale. It may be used inside this
    // branch because true means that no recovery ran.
    if (BeginPresentFrame(false)) {
        presented = true;
        // With nothing to draw the frame is still opened and finished, which keeps the overlay
        // frames moving.
        if (draw) {
            // Seconds since the renderer was built, the time input of the present shader.
            const double seconds = static_cast<double>(Timer::CurrentTicks() - m_shaderStartTime) /
                                   static_cast<double>(Timer::TickFrequency());
            // A setting beyond the last shader falls back to the last one.
            const auto shader = static_cast<PresentShader>(
                std::min<int>(GSConfig.tvShader, static_cast<int>(PresentShader::Count) - 1));
            device->PresentTexture(output, srcNorm, nullptr, dRect, shader,
                                   static_cast<float>(seconds), GSConfig.presentFilter != 0);
        }
        GSHostPresentQuery();
        device->FinishPresent();
        GSOverlayNextFrame();
        std::uint64_t stats[2] = {0, 0};
        const float gpuTime = device->TakeGpuTime();
        device->TakePipelineStats(stats);
        GSHostNotifyFrameStats(gpuTime, stats);
    }
    GSHostNotifyPresentation(registersWritten, blitFrame, false);
    return presented;
}

// ---- Display merge ----

bool GSRenderer::MergeCircuits(std::uint32_t field) {
    // Builds the output picture from the two display circuits and the optional write-back, then
    // deinterlaces, smooths and resizes it in that order. Returns false if there is no device, no
    // registers, or an enabled circuit yielded no texture while the other gave none either.
    GSDevice* device = g_gs_device;
    if (device == nullptr || privRegs == nullptr) {
        return false;
    }
    const GSPrivilegedRegs& r = *privRegs;
    const std::uint64_t pmode = r.PMODE.u64;
    // The arguments are the value, the first bit and the width. A PMODE whose low 16 bits are
    // 0x8060 gives mmod 1, amod 1, slbg 0 and alp 128.
    const std::uint32_t mmod = GSRegField(pmode, 5, 1);
    const std::uint32_t amod = GSRegField(pmode, 6, 1);
    const std::uint32_t slbg = GSRegField(pmode, 7, 1);
    const std::uint32_t alp = GSRegField(pmode, 8, 8);
    const std::uint64_t extbuf = r.EXTBUF.u64;
    const std::uint32_t fbin = GSRegField(extbuf, 20, 2);
    const std::uint32_t wffmd = GSRegField(extbuf, 22, 1);
    const bool ffmd = (r.SMODE2.u64 & 2) != 0;
    const bool feedback = (r.EXTWRITE.u64 & 1) != 0;
    GSDisplayCircuits& dc = display;
    const GSDisplayCircuits::Circuit* c = dc.circuit;

    GSTexture* tex[3] = {nullptr, nullptr, nullptr};
    float scale[3] = {1.0f, 1.0f, 1.0f};
    int yOffset[2] = {0, 0};
    // Both circuits show the same memory, so it is fetched once and used for both. Wrapping and
    // write-back need separate fetches.
    if (dc.SharesSource() && !dc.WrapsFramebuffer() && !feedback) {
        tex[0] = GetCircuitOutput(-1, scale[0], yOffset[0]);
        tex[1] = tex[0];
        scale[1] = scale[0];
        yOffset[1] = yOffset[0];
    } else {
        bool fetch0 = c[0].enabled;
        if (mmod == 1 && alp == 0 && amod == 1) {
            // Circuit 0 adds nothing to the picture; only the write-back can
            // need it.
            fetch0 = c[0].enabled && feedback && fbin == 0;
        }
        if (fetch0) {
            tex[0] = GetCircuitOutput(0, scale[0], yOffset[0]);
        }
        const GSVector4i& d0 = c[0].displayRect;
        const GSVector4i& d1 = c[1].displayRect;
        const bool inside = d1.left >= d0.left && d1.top >= d0.top && d1.right <= d0.right &&
                            d1.bottom <= d0.bottom;
        // Circuit 0 hides circuit 1 if it is fetched, encloses it and blends with a fixed alpha of
        // 255.
        const bool covers = fetch0 && inside && mmod == 1 && alp == 255;
        // Circuit 1 is needed for its colour unless it is hidden or the background replaces it
        // (slbg 1). It is fetched regardless of that if amod is 1 or the write-back reads it.
        if (c[1].enabled && ((slbg == 0 && !covers) || amod == 1 || (feedback && fbin == 1))) {
            tex[1] = GetCircuitOutput(1, scale[1], yOffset[1]);
        }
        if (feedback) {
            tex[2] = GetFeedbackOutput(scale[2]);
        }
    }

    // An enabled circuit without a texture ends the merge with an empty display size. With both
    // circuits disabled the code goes on, and the merge has just the background colour to show.
    if (tex[0] == nullptr && tex[1] == nullptr) {
        const int mode = GSConfig.deinterlaceMode;
        // Settings 1 to 7 leave the merge texture as it was; for others it is cleared so that the
        // old picture does not stay.
        if ((mode < 1 || mode > 7) && device->GetMergeTexture() != nullptr) {
            device->ClearRenderTarget(device->GetMergeTexture(), 0);
        }
        if (c[0].enabled || c[1].enabled) {
            m_displaySize = {0, 0};
            return false;
        }
    }

    CountDraw();

    const int setting = GSConfig.deinterlaceMode;
    int mode;
    int fieldOrder;
    // Setting 0 chooses by itself: mode 3 if just one circuit's offset changed, if ffmd is set, or
    // while anti-blur runs and the tops are not exactly one line apart. Otherwise the mode is -1.
    if (setting == 0) {
        const bool topsOneApart = std::abs(c[0].displayRect.top - c[1].displayRect.top) == 1;
        if (c[0].offsetChanged != c[1].offsetChanged || ffmd ||
            (dc.antiBlurFrames > 0 && !topsOneApart)) {
            mode = 3;
            fieldOrder = 0;
        } else {
            mode = -1;
            fieldOrder = 0;
        }
    } else {
        // Settings from 2 on come in pairs, one per field order: 4 and 5 give mode 1 with orders 0
        // and 1, and 7 gives mode 2 with order 1. Setting 1 gives mode -1, and the interlace step
        // below is skipped for it.
        mode = (setting - 2) >> 1;
        fieldOrder = (setting - 2) & 1;
    }
    const bool bob = setting == 4 || setting == 5;
    const int parity = static_cast<int>(field & 1);
    const bool interlaced = HasOddVerticalFrontPorch();

    GSVector4 src[3] = {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};
    GSVector4 dst[3];
    for (int i = 0; i < 2; ++i) {
        if (tex[i] == nullptr) {
            continue;
        }
        const float s = scale[i];
        const GSVector4i& d = c[i].displayRect;
        const GSVector4i& f = c[i].framebufferRect;
        // Display rectangles are in unscaled pixels, so 640 by 448 at scale 2 fills 1280 by 896.
        // The source is scaled likewise and then divided by the texture size.
        dst[i] = {static_cast<float>(d.left) * s, static_cast<float>(d.top) * s,
                  static_cast<float>(d.right) * s, static_cast<float>(d.bottom) * s};
        const float tw = static_cast<float>(tex[i]->GetWidth());
        const float th = static_cast<float>(tex[i]->GetHeight());
        src[i] = {static_cast<float>(f.left) * s / tw,
                  static_cast<float>(f.top + yOffset[i]) * s / th,
                  static_cast<float>(f.right) * s / tw,
                  static_cast<float>(f.bottom + yOffset[i]) * s / th};
        float o = 0.0f;
        // Moves the picture down by one scaled line on alternate fields. Bob is left out because
        // it passes its own offset to ApplyInterlace.
        if (interlaced && ffmd && !bob && !GSConfig.DisableInterlaceOffset && setting != 1) {
            o = static_cast<float>(fieldOrder ^ parity) * s;
        }
        dst[i].top += o;
        dst[i].bottom += o;
        const int other = c[1 - i].displayRect.top;
        // Circuits an odd number of lines apart are brought together by moving the lower one up a
        // line. With tops 51 and 50 circuit 0 moves by 1; with 52 and 50 nothing moves.
        if (dc.antiBlurFrames > 0 && d.top > other) {
            const int dd = (d.top - other) & 1;
            dst[i].top -= static_cast<float>(dd) * s;
            dst[i].bottom -= static_cast<float>(dd) * s;
        }
    }

    if (feedback && tex[2] != nullptr) {
        const std::uint64_t display = fbin == 0 ? r.DISPLAY1.u64 : r.DISPLAY2.u64;
        const int magh = static_cast<int>(GSRegField(display, 23, 4));
        const int magv = static_cast<int>(GSRegField(display, 27, 2));
        const std::uint64_t extdata = r.EXTDATA.u64;
        const int smph = static_cast<int>(GSRegField(extdata, 23, 4));
        const int smpv = static_cast<int>(GSRegField(extdata, 27, 2));
        const int ww = static_cast<int>(GSRegField(extdata, 32, 12));
        const int wh = static_cast<int>(GSRegField(extdata, 44, 11));
        // A sampling rate below the display magnification is no rate at all;
        // it must not divide by zero or go negative.
        const int hdiv = std::max(1, smph - magh + 1);
        const int vdiv = std::max(1, smpv - magv + 1);
        const int w = (ww + 1) / hdiv;
        // Multiplied before dividing, to keep precision: wh 223 with wffmd 0 and vdiv 1 gives 448
        // lines, and wffmd 1 halves that.
        const int h = (2 - static_cast<int>(wffmd)) * (wh + 1) / vdiv;
        dst[2] = {0.0f, 0.0f, static_cast<float>(w) * scale[2], static_cast<float>(h) * scale[2]};
    }

    const GSVector2i res = dc.OutputResolution();
    const float mult = UpscaleMultiplier();
    // The display size is the resolution times the upscale, truncated: 640 by 448 at 2 becomes
    // 1280 by 896. Cropping relies on it later.
    m_displaySize = {static_cast<int>(static_cast<float>(res.x) * mult),
                     static_cast<int>(static_cast<float>(res.y) * mult)};

    // Blending a picture with itself changes nothing, so one circuit is enough. Circuit 1 is the
    // one kept, and the offset for bob below follows from that. Background blending or a
    // write-back would make the two differ.
    if (tex[0] != nullptr && tex[0] == tex[1] && src[0] == src[1] && dst[0] == dst[1] &&
        c[0].displayRect == c[1].displayRect && c[0].framebufferRect == c[1].framebufferRect &&
        !feedback && slbg == 0) {
        tex[0] = nullptr;
    }

    // An upscaled display larger than the window's box is merged at the box's
    // size, filtered as the box's readback would scale it, so that FXAA and
    // what follows work on the window's pixels. The write-back circuit and
    // interlaced output keep the display size: both read the merge's rows.
    GSVector2i frame = m_displaySize;
    if (m_outputLimit.x > 0 && m_outputLimit.y > 0 && !feedback && !interlaced &&
        (m_outputLimit.x < frame.x || m_outputLimit.y < frame.y)) {
        // The axes are limited separately. A 2560 by 1792 display in a 1920 by 1080 box gets a
        // frame of that box, with sx 0.75 and sy about 0.6. m_displaySize keeps the full size, and
        // DisplayCropRect makes up the difference.
        frame = GSVector2i{std::min(frame.x, m_outputLimit.x), std::min(frame.y, m_outputLimit.y)};
        const float sx = static_cast<float>(frame.x) / static_cast<float>(m_displaySize.x);
        const float sy = static_cast<float>(frame.y) / static_cast<float>(m_displaySize.y);
        for (int i = 0; i < 2; ++i) {
            dst[i] = {dst[i].left * sx, dst[i].top * sy, dst[i].right * sx, dst[i].bottom * sy};
        }
    }
    // The fixed alpha goes in the top byte above the 24-bit colour: alp 0x80 and 0x102030 give
    // 0x80102030.
    const std::uint32_t bg = (alp << 24) | static_cast<std::uint32_t>(r.BGCOLOR.u64 & 0xFFFFFF);
    // The last argument is true when the frame was reduced above.
    device->ApplyMerge(tex, src, dst, frame, pmode, extbuf, bg, !(frame == m_displaySize));

    if ((tex[0] != nullptr || tex[1] != nullptr) && interlaced && setting != 1) {
        // Bob shifts by one line at the scale of the circuit that was merged, circuit 1 if it is
        // there.
        const float offset = bob ? (tex[1] != nullptr ? scale[1] : scale[0]) : 0.0f;
        device->ApplyInterlace(m_displaySize, fieldOrder ^ parity, mode, offset);
    }
    if (GSConfig.fxaa) {
        device->ApplyFXAA();
    }
    if (GSConfig.presentFilter == 2) {
        const HostWindowDesc& window = device->GetWindowInfo();
        // One axis larger in the window is enough to resize. DisplayDrawRect repeats this test, so
        // the two have to change together.
        if (window.surfaceWidth > m_displaySize.x || window.surfaceHeight > m_displaySize.y) {
            device->ResizeOutput(window.surfaceWidth, window.surfaceHeight);
        }
    }
    // Counts merged frames, since the failing returns above leave it alone.
    if (dc.antiBlurFrames > 0) {
        --dc.antiBlurFrames;
    }
    return true;
}

// ---- Presentation geometry ----

GSVector4i GSRenderer::DisplayCropRect(const GSTexture* output, const GSVector2i& displaySize) {
    const float tw = static_cast<float>(output->GetWidth());
    const float th = static_cast<float>(output->GetHeight());
    // The display size can be {0,0} after a merge without a picture, and the lower bound keeps the
    // division finite.
    const float sx = tw / std::max(0.1f, static_cast<float>(displaySize.x));
    const float sy = th / std::max(0.1f, static_cast<float>(displaySize.y));
    const float k = GSUsesHardwareRenderer() && g_gs_renderer != nullptr
                        ? g_gs_renderer->UpscaleMultiplier()
                        : 1.0f;
    const int* crop = GSConfig.crop;
    // Crop values are in unscaled pixels, in the order left, top, right, bottom. A left crop of 8
    // at upscale 2 starts at pixel 16 of a 1280 wide output; at a display size twice the output's,
    // sx halves that to 8.
    return {static_cast<int>(static_cast<float>(crop[0]) * sx * k),
            static_cast<int>(static_cast<float>(crop[1]) * sy * k),
            static_cast<int>(tw - static_cast<float>(crop[2]) * sx * k),
            static_cast<int>(th - static_cast<float>(crop[3]) * sy * k)};
}

// Finds where the picture goes in a window: fit to the aspect ratio, apply the vertical scale,
// round down to a whole multiple if asked, then place and flip.
GSVector4 GSRenderer::DisplayDrawRect(int windowWidth, int windowHeight, const GSVector4& srcRect,
                                      const GSVector2i& srcSize, int alignment, bool flip,
                                      bool progressive480p) {
    const float W = static_cast<float>(windowWidth);
    const float H = static_cast<float>(windowHeight);
    const float windowRatio = W / H;
    float target;
    switch (EmuConfig.currentAspectRatio) {
    case 1:
        // A custom ratio wins; otherwise progressive 480 lines give 3:2 and the rest 4:3.
        target = EmuConfig.customAspectRatio > 0.0f ? EmuConfig.customAspectRatio
                                                    : (progressive480p ? 1.5f : 4.0f / 3.0f);
        break;
    case 2:
        target = 4.0f / 3.0f;
        break;
    case 3:
        target = 16.0f / 9.0f;
        break;
    case 4:
        target = 10.0f / 7.0f;
        break;
    default:
        target = windowRatio;
        break;
    }
    float sw = srcRect.right - srcRect.left;
    float sh = srcRect.bottom - srcRect.top;
    // Compares the picture's shape, adjusted for the share left by the crop, with the window's. An
    // uncropped 4:3 picture in 1920 by 1080 gives 0.75, so the width becomes 1440. A 16:9 picture
    // in 900 by 900 gives about 1.78, so the height becomes 506.
    const float t = ((sw / static_cast<float>(srcSize.x)) / (sh / static_cast<float>(srcSize.y))) *
                    target / windowRatio;
    float w = W;
    float h = H;
    if (t < 1.0f) {
        w = std::floor(t * W + 0.5f);
    } else if (t > 1.0f) {
        h = std::floor(H / t + 0.5f);
    }
    // A percentage that stretches the height alone; 100 changes nothing.
    h = h * GSConfig.presentScale / 100.0f;

    if (GSConfig.presentDeviceSwitch) {
        // The source rectangle may come from an output that was resized to the window, which would
        // hide the true scale. The display resolution times the upscale stands in for it.
        if (GSConfig.presentFilter == 2 && sw > 0.0f && sh > 0.0f && g_gs_renderer != nullptr) {
            const GSVector2i res = g_gs_renderer->DisplayCircuits().OutputResolution();
            const float m = g_gs_renderer->UpscaleMultiplier();
            const float rw = static_cast<float>(res.x) * m;
            const float rh = static_cast<float>(res.y) * m;
            if (W > rw || H > rh) {
                sw = rw;
                sh = rh;
            }
        }
        if (sw > 0.0f && sh > 0.0f) {
            // Both sides shrink by the same factor, so the shape is kept. A 640 wide source drawn
            // 1440 by 1080 has a factor of 2.25, which is cut to 2 and gives 1280 by 960. At a
            // factor of 1 or less the size is left alone.
            const float f = sw / sh >= 1.0f ? w / sw : h / sh;
            if (f > 1.0f) {
                const float k = std::floor(f) / f;
                w *= k;
                h *= k;
            }
        }
    }

    auto place = [alignment](float size, float window) {
        // A picture larger than the window is centred whatever the alignment, with the excess cut
        // off evenly: 1200 in 1000 starts at -100.
        if (size >= window) {
            return -(size - window) / 2.0f;
        }
        switch (alignment) {
        case 0:
            return (window - size) / 2.0f;
        case 2:
            return window - size;
        default:
            return 0.0f;
        }
    };
    const float x = place(w, W);
    const float y = place(h, H);
    GSVector4 out{x, y, x + w, y + h};
    if (flip) {
        // Both values are taken from the old rectangle before either is stored. In a window 1080
        // high, 100 to 500 becomes 580 to 980.
        const float top = H - out.bottom;
        const float bottom = H - out.top;
        out.top = top;
        out.bottom = bottom;
    }
    return out;
}

// There is no window to fill here, so settings other than the three fixed ratios use the custom
// ratio or the default one.
float GSRenderer::SnapshotAspectRatio(bool progressive480p) {
    switch (GSConfig.aspectRatio) {
    case 2:
        return 4.0f / 3.0f;
    case 3:
        return 16.0f / 9.0f;
    case 4:
        return 10.0f / 7.0f;
    default:
        if (EmuConfig.customAspectRatio > 0.0f) {
            return EmuConfig.customAspectRatio;
        }
        return progressive480p ? 1.5f : 4.0f / 3.0f;
    }
}

// Draws the current output into a temporary target, reads it back and stores it as 32-bit pixels
// without gaps between rows. On failure both sizes are 0, the pixel list is empty and the result
// is false.
bool GSRenderer::RenderSnapshotToMemory(std::uint32_t width, std::uint32_t height, bool applyAspect,
                                        bool exactSize, std::uint32_t* outWidth,
                                        std::uint32_t* outHeight,
                                        std::vector<std::uint32_t>* pixels) {
    GSDevice* device = g_gs_device;
    GSTexture* output = device != nullptr ? device->GetCurrent() : nullptr;
    auto fail = [&]() {
        *outWidth = 0;
        *outHeight = 0;
        pixels->clear();
        return false;
    };
    if (output == nullptr) {
        return fail();
    }
    const float tw = static_cast<float>(output->GetWidth());
    const float th = static_cast<float>(output->GetHeight());
    const GSVector4i crop = DisplayCropRect(output, m_displaySize);
    const GSVector4 srcNorm{static_cast<float>(crop.left) / tw, static_cast<float>(crop.top) / th,
                            static_cast<float>(crop.right) / tw,
                            static_cast<float>(crop.bottom) / th};
    const bool p480 = GetVideoMode() == 4;
    GSVector4 drawn;
    if (width != 0 && height != 0) {
        // Just the size of this rectangle is used; the centring is done below.
        drawn = DisplayDrawRect(static_cast<int>(width), static_cast<int>(height),
                                {static_cast<float>(crop.left), static_cast<float>(crop.top),
                                 static_cast<float>(crop.right), static_cast<float>(crop.bottom)},
                                output->GetSize(), 1, false, p480);
    } else if (applyAspect) {
        const float ratio = SnapshotAspectRatio(p480);
        // Grows one side instead of shrinking the other: 1280 by 720 at 4:3 becomes 1280 by 960,
        // while 640 by 448 at 16:9 becomes 796 by 448 after truncation.
        if (ratio <= tw / th) {
            drawn = {0, 0, tw, tw / ratio};
        } else {
            drawn = {0, 0, th * ratio, th};
        }
    } else {
        drawn = {0, 0, tw, th};
    }
    const int dw = static_cast<int>(drawn.right - drawn.left);
    const int dh = static_cast<int>(drawn.bottom - drawn.top);
    if (dw <= 0 || dh <= 0) {
        return fail();
    }
    // Unless the exact size is wanted, the image is at least as large as requested: 1440 drawn for
    // a width of 1920 leaves a border of 240 on either side. A requested width of 0 adds no
    // border.
    const std::uint32_t iw = exactSize ? static_cast<std::uint32_t>(dw)
                                       : std::max(static_cast<std::uint32_t>(dw), width);
    const std::uint32_t ih = exactSize ? static_cast<std::uint32_t>(dh)
                                       : std::max(static_cast<std::uint32_t>(dh), height);

    GSTexture* target = device->CreateRenderTarget(dw, dh, GSTexture::Format::Rgba8, false, true);
    GSDownloadTexture* download =
        target != nullptr ? device->CreateDownloadTexture(static_cast<std::uint32_t>(dw),
                                                          static_cast<std::uint32_t>(dh),
                                                          GSTexture::Format::Rgba8)
                          : nullptr;
    if (target == nullptr || download == nullptr) {
        device->ReturnToPool(target);
        delete download;
        return fail();
    }
    const GSVector4i whole{0, 0, dw, dh};
    // The filter discards transparent pixels, and a target from the pool
    // holds what its last user drew there: they read as transparent black.
    device->ClearRenderTarget(target, 0);
    device->StretchRect(output, srcNorm, target,
                        {0.0f, 0.0f, static_cast<float>(dw), static_cast<float>(dh)},
                        GSConvertConfig{0xF0B}, true);
    // The copy has to be finished before the buffer is mapped, or the rows read below might not be
    // there yet.
    download->ReadFromTexture(whole, target, whole, 0, true);
    download->FinishCopy();
    if (!download->Map(whole)) {
        device->ReturnToPool(target);
        delete download;
        return fail();
    }
    // Filled with zeros, so the border stays transparent black.
    pixels->assign(static_cast<std::size_t>(iw) * ih, 0u);
    const std::uint32_t ox = (iw - static_cast<std::uint32_t>(dw)) / 2;
    const std::uint32_t oy = (ih - static_cast<std::uint32_t>(dh)) / 2;
    const std::uint8_t* row = download->GetMapPointer();
    for (int y = 0; y < dh; ++y) {
        // Copied row by row, because the mapped rows are spaced by the map pitch and the image
        // rows by iw.
        std::memcpy(pixels->data() +
                        static_cast<std::size_t>(oy + static_cast<std::uint32_t>(y)) * iw + ox,
                    row + static_cast<std::size_t>(y) * download->GetMapPitch(),
                    static_cast<std::size_t>(dw) * 4);
    }
    download->Unmap();
    device->ReturnToPool(target);
    delete download;
    *outWidth = iw;
    *outHeight = ih;
    return true;
}

// ---- The null renderer ----

bool GSRendererNull::VSync(std::uint32_t field, bool registersWritten, bool idleFrame) {
    // The recorded transfers last until the end of the refresh, so the base class runs first. They
    // are cleared even when nothing was presented.
    const bool presented = GSRenderer::VSync(field, registersWritten, idleFrame);
    transfers.clear();
    return presented;
}

} // namespace OrvexGs
