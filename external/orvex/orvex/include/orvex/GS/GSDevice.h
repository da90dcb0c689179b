#pragma once

// The render-device interface of the Orvex GS: the operations every device
// implements, the texture pool that recycles device textures between draws
// and frames, deferred clears, present throttling and the window
// description. One device exists at a time (`g_gs_device`); everything here
// runs on the GS thread.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "orvex/GS/GSFastList.h"
#include "orvex/GS/GSHost.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs {

struct GSHardwareDrawSetup;

// Objects allocated `Alignment`-byte aligned.
template <std::size_t Alignment> struct GSAlignedClass {
    static void* operator new(std::size_t size) {
        return ::operator new (size, std::align_val_t{Alignment});
    }
    static void operator delete(void* p) { ::operator delete (p, std::align_val_t{Alignment}); }
};

// The convert shader of a stretch.
enum class ShaderConvert : std::uint8_t {
    COPY = 0,
    DEPTH_COPY,
    RGB5A1_TO_16_BITS,
    DATM_1,
    DATM_0,
    DATM_1_RTA_CORRECTION,
    DATM_0_RTA_CORRECTION,
    COLCLIP_INIT,
    COLCLIP_RESOLVE,
    RTA_CORRECTION,
    RTA_DECORRECTION,
    TRANSPARENCY_FILTER,
    DEPTH32_TO_16_BITS,
    DEPTH32_TO_32_BITS,
    DEPTH32_TO_RGBA8,
    DEPTH32_TO_RGB8,
    DEPTH16_TO_RGB5A1,
    RGBA8_TO_DEPTH32,
    RGBA8_TO_DEPTH24,
    RGBA8_TO_DEPTH16,
    RGB5A1_TO_DEPTH16,
    DEPTH32_TO_DEPTH24,
    PRIMID_TO_RGBA8,
    DOWNSAMPLE_COPY,
    RGBA_TO_8I,
    RGB5A1_TO_8I,
    CLUT_4,
    CLUT_8,
    YUV,
    Count,
    Invalid = 255,
};

// The present shaders.
enum class PresentShader : std::uint8_t {
    COPY = 0,
    SCANLINE,
    DIAGONAL_FILTER,
    TRIANGULAR_FILTER,
    COMPLEX_FILTER,
    LOTTES_FILTER,
    SUPERSAMPLE_4xRGSS,
    SUPERSAMPLE_AUTO,
    Count,
};

const char* GSShaderConvertName(unsigned value);
const char* GSShaderConvertEntryName(unsigned value);
const char* GSPresentShaderEntryName(unsigned value);
bool convertShaderHasDepthOutput(ShaderConvert shader);

// The steps from a finished frame to the window's picture whose GPU time a
// device can measure one by one.
enum class GSTimedPass : std::uint8_t {
    Merge = 0,
    Interlace,
    Fxaa,
    Resize,
    Sharpen,
    Downscale,
    ReadbackCopy,
    Count,
};

// GPU milliseconds of the timed passes and of whole command buffers, summed
// over the buffers the GPU finished since the last take.
struct GSPassTimes {
    static constexpr int kPasses = static_cast<int>(GSTimedPass::Count);
    double passMs[kPasses] = {};
    std::uint64_t passRuns[kPasses] = {};
    double bufferMs = 0.0;
    std::uint64_t buffers = 0;
};

// "merge", "interlace", "fxaa", "resize", "sharpen", "downscale",
// "readback_copy".
const char* GSTimedPassName(GSTimedPass pass);

// What a stretch does: bits 0-7 the shader, 8-11 the write mask (red, green,
// blue, alpha), 16 depth output, 17 the colour-to-depth option.
struct GSConvertConfig {
    std::uint32_t word = 0;

    ShaderConvert Shader() const { return static_cast<ShaderConvert>(word & 0xFF); }
    std::uint32_t WriteMask() const { return (word >> 8) & 0xF; }
    bool DepthOutput() const { return (word >> 16) & 1; }
    bool Option() const { return (word >> 17) & 1; }
    bool operator==(const GSConvertConfig&) const = default;
};

GSConvertConfig GSMakeConvertConfig(ShaderConvert shader, std::uint32_t writeMask, bool depthOutput,
                                    bool option);

// One rectangle of a stretch batch.
struct GSStretchRect {
    GSVector4 src;
    GSVector4 dst;
    GSTexture* tex = nullptr;
    std::uint32_t linear = 0;
    std::uint8_t writeMask = 0xF;
};

// The blend state as the devices hand it to BlendStateIsActive: byte 0 bit 0
// enable; byte 1 colour factors (source low nibble, destination high); byte
// 2 alpha factors. Factor 14 is one, 15 zero.
struct GSBlendStateBytes {
    std::uint8_t enable = 0;
    std::uint8_t colourFactors = 0;
    std::uint8_t alphaFactors = 0;
};

// Feature bits the devices set while they are created.
struct GSDeviceFeatures {
    std::uint32_t bits = 0;

    static constexpr std::uint32_t kAvoidTextureReuse = 1u << 8;
    static constexpr std::uint32_t kCasSupported = 1u << 13;
    static constexpr std::uint32_t kDepthFeedback = 1u << 15;
    static constexpr std::uint32_t kBc1To3 = 1u << 16;
    static constexpr std::uint32_t kBc7 = 1u << 17;
    // Bit 0 of the second feature byte: AA1 coverage drawn as alpha.
    static constexpr std::uint32_t kCoverageAlpha = 1u << 24;

    bool avoidTextureReuse() const { return (bits & kAvoidTextureReuse) != 0; }
    bool casSupported() const { return (bits & kCasSupported) != 0; }
    bool depthFeedback() const { return (bits & kDepthFeedback) != 0; }
    bool bc1To3() const { return (bits & kBc1To3) != 0; }
    bool bc7() const { return (bits & kBc7) != 0; }
    bool coverageAlpha() const { return (bits & kCoverageAlpha) != 0; }
};

enum class PresentSyncMode : std::uint8_t { Disabled = 0, FIFO = 1, Mailbox = 2 };

class GSDevice : public GSAlignedClass<32> {
public:
    enum class GraphicsApi : std::uint8_t {
        None = 0,
        D3D11 = 1,
        Metal = 2,
        D3D12 = 3,
        Vulkan = 4,
        OpenGL = 5,
    };
    enum class PresentResult : std::uint8_t { Ok = 0, FrameSkipped = 1, DeviceLost = 2 };

    static constexpr int kPoolCrowded = 300;
    static constexpr std::uint32_t kSampledExpiryFrames = 10;
    static constexpr std::uint32_t kTargetExpiryFrames = 20;

    GSDevice();
    GSDevice(const GSDevice&) = delete;
    GSDevice& operator=(const GSDevice&) = delete;

    // ---- The operations every device implements, in table order. ----
    virtual GSTexture* AllocateSurface(int type, int width, int height, int levels,
                                       GSTexture::Format format) = 0;
    virtual void RunMergeShader(GSTexture* sTex[3], const GSVector4* sRect, GSTexture* dTex,
                                const GSVector4* dRect, std::uint64_t pmode, std::uint64_t extbuf,
                                std::uint32_t bgColour, bool linear) = 0;
    virtual void RunInterlaceShader(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                                    const GSVector4& dRect, int shader, bool linear,
                                    const float constants[4]) = 0;
    virtual void DoFXAA(GSTexture* sTex, GSTexture* dTex) = 0;
    virtual void RunShadeBoostShader(GSTexture* sTex, GSTexture* dTex, const float params[4]) = 0;
    virtual bool RunSharpenShader(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly,
                                  const std::uint32_t constants[10]) = 0;
    virtual void DoStretchRect(GSTexture* sTex, const GSVector4& sRect, const GSVector4& dRect,
                               PresentShader shader, bool linear);
    virtual void StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                             const GSVector4& dRect, GSConvertConfig config, bool linear) = 0;
    virtual ~GSDevice();
    virtual GSTexture* CopyDepthToFloatTarget(GSTexture* depth, const GSVector4i& rect);
    virtual bool Create(PresentSyncMode vsyncMode, bool allowPresentThrottle);
    virtual void Destroy();
    // For a process that ends without the device's teardown: writes what the
    // device keeps on disk (its pipeline cache) without waiting for the GPU's
    // queued work, which Destroy waits for.
    virtual void SaveCachesForProcessEnd() {}
    virtual GraphicsApi GetGraphicsApi() const = 0;
    virtual bool HasPresentSurface() const = 0;
    virtual void DestroyPresentSurface() = 0;
    virtual bool UpdatePresentWindow() = 0;
    virtual void ResizeWindow(int width, int height, float scale) = 0;
    virtual bool CanUseExclusiveFullscreen() const = 0;
    virtual PresentResult BeginPresent(bool frameSkip) = 0;
    virtual void FinishPresent() = 0;
    virtual void SetVSyncMode(PresentSyncMode mode, bool allowPresentThrottle) = 0;
    virtual std::string GetDriverDescription() const = 0;
    virtual bool EnableGpuTiming(bool enable) = 0;
    virtual float TakeGpuTime() = 0;
    virtual bool EnablePipelineStats(bool enable) = 0;
    virtual void TakePipelineStats(std::uint64_t out[2]) = 0;
    virtual void BeginDebugGroup(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void EndDebugGroup() = 0;
    virtual void AddDebugMarker(int category, const char* format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual GSDownloadTexture* CreateDownloadTexture(std::uint32_t width, std::uint32_t height,
                                                     GSTexture::Format format) = 0;
    virtual void CopyRectangle(GSTexture* sTex, GSTexture* dTex, const GSVector4i& rect,
                               std::uint32_t destX, std::uint32_t destY) = 0;
    virtual void PresentTexture(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                                const GSVector4& dRect, PresentShader shader, float shaderTime,
                                bool linear) = 0;
    virtual void DrawStretchBatch(const GSStretchRect* rects, std::uint32_t count, GSTexture* dTex,
                                  GSConvertConfig config);
    // `count` entries from (offsetX, offsetY) of sTex: a row of them when
    // `row` is set, else in a CSM1 load's layout, whose 256-entry 32-bit form
    // starts at entry `firstEntry` (CSA x 16).
    virtual void RefreshPaletteTexture(GSTexture* sTex, float scale, int offsetX, int offsetY,
                                       GSTexture* dTex, std::uint32_t firstEntry,
                                       std::uint32_t count, bool row) = 0;
    virtual void ConvertToPaletteIndices(GSTexture* sTex, float scale, int offsetX, int offsetY,
                                         std::uint32_t sbw, std::uint32_t spsm, GSTexture* dTex,
                                         std::uint32_t dbw, std::uint32_t dpsm) = 0;
    virtual void DownsampleFiltered(GSTexture* sTex, GSTexture* dTex, std::uint32_t factor,
                                    const GSVector2i& clampMin, const GSVector4& dRect) = 0;
    virtual void ExecuteHardwareDraw(GSHardwareDrawSetup& setup) = 0;
    virtual void ResetSamplerStates() = 0;
    // Timestamps around single passes of the command buffer being recorded,
    // where the device has them; the times come back once the GPU has
    // finished the buffers. Off by default, and free when off.
    virtual bool EnablePassTiming(bool enable) {
        (void)enable;
        return false;
    }
    virtual void MarkPass(GSTimedPass pass, bool end) {
        (void)pass;
        (void)end;
    }
    virtual void TakePassTimes(GSPassTimes& out) { out = GSPassTimes{}; }

    // ---- The texture pool. ----
    GSTexture* AcquireTexture(int type, int width, int height, int levels, GSTexture::Format format,
                              bool clear, bool preferReuse);
    GSTexture* AcquireTexture(int type, const GSVector2i& size, int levels,
                              GSTexture::Format format, bool clear, bool preferReuse) {
        return AcquireTexture(type, size.x, size.y, levels, format, clear, preferReuse);
    }
    GSTexture* CreateSimilar(GSTexture* tex, const GSVector2i& size, bool clear, bool preferReuse);
    GSTexture* CreateSimilarSized(GSTexture* tex, int width, int height, bool clear,
                                  bool preferReuse);
    GSTexture* CreateLike(GSTexture* tex, bool clear, bool preferReuse);
    GSTexture* CreateDepthStencil(int width, int height, bool clear, bool preferReuse);
    GSTexture* CreateDepthStencilOfSize(const GSVector2i& size, bool clear, bool preferReuse);
    GSTexture* CreateRenderTarget(int width, int height, GSTexture::Format format, bool clear,
                                  bool preferReuse);
    GSTexture* CreateFeedbackTarget(int width, int height, GSTexture::Format format, bool clear,
                                    bool preferReuse);
    GSTexture* CreateSampledTexture(int width, int height, int levels, GSTexture::Format format,
                                    bool preferReuse);
    int DepthStencilTextureType() const;
    // Gives a texture back (null is ignored). A texture the pool cannot take
    // (a list at its 65535-slot cap) is destroyed.
    void ReturnToPool(GSTexture* tex);
    void ExpirePoolEntries();
    void ClearTexturePool();

    void ClearRenderTarget(GSTexture* tex, std::uint32_t colour);
    void ClearDepth(GSTexture* tex, float depth);
    void InvalidateRenderTarget(GSTexture* tex);

    bool ResizeTexture(GSTexture** slot, int width, int height, bool copyContents,
                       bool returnOldToPool);
    bool ShouldThrottlePresent();
    bool AcquireWindow(bool recreate);

    // The overlay library's font atlas texture: made at the first frame that
    // has an overlay context, given back at shutdown.
    void UpdateImGuiTextures();
    void ReleaseImGuiTextures();

    // ---- The output chain: each step reads the current output and writes
    // one of the device's chain textures, which becomes the current output.
    // linear: the sources are sampled with filtering (a merge smaller than
    // the frames it reads).
    void ApplyMerge(GSTexture* sTex[3], const GSVector4* sRect, const GSVector4* dRect,
                    const GSVector2i& frameSize, std::uint64_t pmode, std::uint64_t extbuf,
                    std::uint32_t bgColour, bool linear = false);
    void ApplyInterlace(const GSVector2i& frameSize, int field, int mode, float offset);
    void ApplyFXAA();
    void ResizeOutput(int width, int height);
    void ApplySharpening(GSTexture** slot, GSVector4i& srcRect, GSVector4& srcNorm,
                         const GSVector4& dRect, bool sharpenOnly);
    // Splices the CAS include files into a shader's text; false (text
    // unchanged) when either is missing.
    static bool LoadCASShaderSource(std::string& text);
    // The ten words of the CAS set-up for a source rectangle, an output size
    // and a sharpness of 0-100.
    static void ComputeCASConstants(const GSVector4i& srcRect, int outWidth, int outHeight,
                                    int sharpness, std::uint32_t out[10]);
    void ReleaseDepthFloatCopy();
    GSTexture* GetCurrent() const { return m_current; }
    GSTexture* GetMergeTexture() const { return m_merge; }
    void SetCurrent(GSTexture* tex) { m_current = tex; }
    static int InterlaceFieldIndex();

    // The output-chain textures this device owns.
    void ReleaseOutputTextures();

    // ---- Convert shaders and drawing utilities. ----
    static GSConvertConfig SelectConvertShader(GSTexture::Format srcFormat,
                                               GSTexture::Format dstFormat, int srcBits,
                                               int dstBits, std::uint32_t writeMask, bool option);
    void StretchRect(GSTexture* sTex, GSTexture* dTex, const GSVector4& dRect,
                     GSConvertConfig config, bool linear);
    void ConvertFormatStretch(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                              const GSVector4& dRect, bool linear, int srcBits, int dstBits);
    void ConvertFormatToRect(GSTexture* sTex, GSTexture* dTex, const GSVector4& dRect, bool linear,
                             int srcBits, int dstBits);
    void ConvertFormatTexture(GSTexture* sTex, GSTexture* dTex, bool linear, int srcBits,
                              int dstBits);
    void StretchRectChannels(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                             const GSVector4& dRect, bool red, bool green, bool blue, bool alpha,
                             int srcBits, int dstBits);
    static void SortStretchBatch(GSStretchRect* rects, std::uint32_t count);
    static GSVector4i ComputeCopyArea(const GSVector4i& full, const GSVector4i& draw);
    static bool CopyClearState(GSTexture* sTex, GSTexture* dTex, bool wholeCopy);
    static bool BlendStateIsActive(const GSBlendStateBytes& state, std::uint32_t writeMask);
    static constexpr std::uint32_t kQuadIndexCount = 16383 * 6;
    static void FillQuadIndexBuffer(std::uint16_t* indices);
    // The convert shader between two formats without bit depths (colour is
    // Rgba8, depth D32S8 or R32F), all channels, depth output into D32S8.
    static GSConvertConfig ConvertBetween(GSTexture::Format src, GSTexture::Format dst);

    // ---- FXAA. ----
    // The SMAA pass takes the place of the device's FXAA through this hook;
    // the device's own DoFXAA stays for its fallback.
    using FXAAOverride = void (*)(void* context, GSDevice* device, GSTexture* sTex,
                                  GSTexture* dTex);
    void SetFXAAOverride(FXAAOverride function, void* context);
    bool HasFXAAOverride() const { return m_fxaaOverride != nullptr; }
    // The override when set, otherwise the device's DoFXAA.
    void InvokeFXAA(GSTexture* sTex, GSTexture* dTex);
    // The position of DoFXAA among the operations, or -1 when it cannot be
    // found; a non-negative answer also says the FXAA override can be set.
    static int FindDoFXAAVtableSlot();

    static const char* GraphicsApiName(GraphicsApi api);
    bool IsOpenGLApi() const { return GetGraphicsApi() == GraphicsApi::OpenGL; }

    // ---- Accessors. ----
    const std::string& GetName() const { return m_name; }
    const GSDeviceFeatures& Features() const { return m_features; }
    int GetMaxTextureSize() const { return m_maxTextureSize; }
    std::uint32_t GetPoolFrame() const { return m_poolFrame; }
    std::uint64_t GetPoolMemoryUsage() const { return m_poolMemoryUsage; }
    std::uint32_t PoolSize(bool targets) const { return m_pool[targets ? 1 : 0].Size(); }
    const HostWindowDesc& GetWindowInfo() const { return m_windowInfo; }
    PresentSyncMode GetVSyncMode() const { return m_vsyncMode; }
    bool AllowsPresentThrottle() const { return m_allowPresentThrottle; }

protected:
    void DestroyPooled(int pool, std::uint16_t index);
    void ErasePooled(int pool, std::uint16_t index);

    std::string m_name = "Unknown";
    GSDeviceFeatures m_features;
    std::int32_t m_maxTextureSize = 0;
    std::uint32_t m_poolFrame = 0;
    FastList<GSTexture*> m_pool[2];
    // The packed shape of each pooled texture by its list node, or kNoShape
    // for a free node: a take scans these in order of memory, and walks the
    // list only when more than one texture fits.
    std::vector<std::uint64_t> m_poolShapes[2];
    std::uint64_t m_poolMemoryUsage = 0;
    HostWindowDesc m_windowInfo;
    PresentSyncMode m_vsyncMode = PresentSyncMode::Disabled;
    bool m_allowPresentThrottle = false;
    std::uint64_t m_lastThrottledPresent = 0;

    GSTexture* m_merge = nullptr;
    GSTexture* m_weavebob = nullptr;
    GSTexture* m_blend = nullptr;
    GSTexture* m_mad = nullptr;
    GSTexture* m_target_tmp = nullptr;
    GSTexture* m_current = nullptr;
    GSTexture* m_cas = nullptr;
    GSTexture* m_depthFloatCopy = nullptr;

    GSTexture* m_imguiFontTexture = nullptr;
    FXAAOverride m_fxaaOverride = nullptr;
    void* m_fxaaOverrideContext = nullptr;
};

// A float as a 16-bit half by the table method of the CAS headers; values
// beyond the half range give the largest finite half.
std::uint16_t GSFloatToHalf(float value);

// min(floor(log2(max(w, h))) + 1, 7).
int GSMipmapLevelsForSize(int width, int height);

// The one device of the process, set and cleared by the GS entry points.
extern GSDevice* g_gs_device;

// Tests: a pool take looks at every pooled texture instead of the shapes
// kept beside them.
void GSSetPoolWalksTexturesForTest(bool walkTextures);

// Gives a texture back to the process-wide device's pool.
void GSRecycleTexture(GSTexture* tex);

// The shader sources' folder, set by the front that owns the GS.
void GSSetResourcesFolder(std::string folder);
const std::string& GSResourcesFolder();
// The whole text of a file under the resources folder; empty when it cannot
// be read.
std::optional<std::string> readResourceText(const char* name);

// Times one pass of the device's command buffer from construction to
// destruction (nothing when the device is null or does not time passes).
class GSPassTimer {
public:
    GSPassTimer(GSDevice* device, GSTimedPass pass) : m_device(device), m_pass(pass) {
        if (m_device != nullptr) {
            m_device->MarkPass(m_pass, false);
        }
    }
    ~GSPassTimer() {
        if (m_device != nullptr) {
            m_device->MarkPass(m_pass, true);
        }
    }
    GSPassTimer(const GSPassTimer&) = delete;
    GSPassTimer& operator=(const GSPassTimer&) = delete;

private:
    GSDevice* m_device;
    GSTimedPass m_pass;
};

} // namespace OrvexGs
