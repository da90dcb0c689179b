#pragma once

// The CPU render device of the GS tests: textures are plain memory, download
// textures map at once, and every device operation leaves a line in a call
// log. Stretches move texels (nearest) through the convert shaders the
// texture cache uses (COPY, TRANSPARENCY_FILTER, DEPTH_COPY, the depth and
// colour conversions, RGB5A1 packing and the RTA corrections), so tests can
// see what reached a texture. Depth texels hold the depth times 2^32 as a
// 32-bit integer; a pending clear is written out when a stretch reads or
// partly writes the texture.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHardwareDraw.h"

namespace vxtest {

class FakeGSTexture final : public OrvexGs::GSTexture {
public:
    FakeGSTexture(int type, int width, int height, int levels, Format format);
    ~FakeGSTexture() override;

    void* ShaderHandle() const override { return const_cast<FakeGSTexture*>(this); }
    bool Update(const OrvexGs::GSVector4i& rect, const void* data, int pitch, int level) override;
    bool Map(OrvexGs::GSTextureMapping& mapping, const OrvexGs::GSVector4i* rect,
             int level) override;
    void Unmap() override;
    void BuildMipmaps() override { ++mipmapBuilds; }

    // Bytes per texel (block formats: per block) and the level's pitch.
    std::uint32_t LevelPitch(int level) const;
    std::vector<std::uint8_t>& Level(int level) { return Storage(level); }
    std::uint32_t Texel32(int x, int y) const;

    int mipmapBuilds = 0;
    int updates = 0;
    int maps = 0;
    bool mapped = false;
    // Tests: Map answers false, as on devices that cannot map.
    bool refuseMap = false;

    // Writes a pending clear into the texels (depth as the integer value).
    void MaterializeClear();

    static int liveCount;
    // Every fake texture that exists.
    static std::unordered_set<FakeGSTexture*>& Live();

private:
    // A level's texels, made (zeroed) the first time anything looks at them:
    // the pool's tests make thousands of textures a million texels wide that
    // nothing draws to, and zeroing their memory was most of those tests'
    // time (and under ThreadSanitizer, minutes).
    std::vector<std::uint8_t>& Storage(int level) const;

    std::vector<std::size_t> levelBytes_;
    mutable std::vector<std::vector<std::uint8_t>> levels_;
};

class FakeGSDownloadTexture final : public OrvexGs::GSDownloadTexture {
public:
    FakeGSDownloadTexture(std::uint32_t width, std::uint32_t height,
                          OrvexGs::GSTexture::Format format);
    ~FakeGSDownloadTexture() override;

    void ReadFromTexture(const OrvexGs::GSVector4i& dstRect, OrvexGs::GSTexture* source,
                         const OrvexGs::GSVector4i& srcRect, int srcLevel,
                         bool useTransferPitch) override;
    bool Map(const OrvexGs::GSVector4i& readRect) override;
    void Unmap() override;
    void FinishCopy() override { m_needsFlush = false; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t pitch_;
};

class FakeGSDevice final : public OrvexGs::GSDevice, public OrvexGs::GSHardwareDrawDevice {
public:
    FakeGSDevice(int maxTextureSize = 8192);
    ~FakeGSDevice() override;

    OrvexGs::GSTexture* AllocateSurface(int type, int width, int height, int levels,
                                        OrvexGs::GSTexture::Format format) override;
    void RunMergeShader(OrvexGs::GSTexture* sTex[3], const OrvexGs::GSVector4* sRect,
                        OrvexGs::GSTexture* dTex, const OrvexGs::GSVector4* dRect,
                        std::uint64_t pmode, std::uint64_t extbuf, std::uint32_t bgColour,
                        bool linear) override;
    void RunInterlaceShader(OrvexGs::GSTexture* sTex, const OrvexGs::GSVector4& sRect,
                            OrvexGs::GSTexture* dTex, const OrvexGs::GSVector4& dRect, int shader,
                            bool linear, const float constants[4]) override;
    void DoFXAA(OrvexGs::GSTexture* sTex, OrvexGs::GSTexture* dTex) override;
    void RunShadeBoostShader(OrvexGs::GSTexture* sTex, OrvexGs::GSTexture* dTex,
                             const float params[4]) override;
    bool RunSharpenShader(OrvexGs::GSTexture* sTex, OrvexGs::GSTexture* dTex, bool sharpenOnly,
                          const std::uint32_t constants[10]) override;
    using OrvexGs::GSDevice::StretchRect;
    void StretchRect(OrvexGs::GSTexture* sTex, const OrvexGs::GSVector4& sRect,
                     OrvexGs::GSTexture* dTex, const OrvexGs::GSVector4& dRect,
                     OrvexGs::GSConvertConfig config, bool linear) override;
    bool HasPresentSurface() const override { return presentSurface; }
    void DestroyPresentSurface() override { log("DestroyPresentSurface"); }
    void SaveCachesForProcessEnd() override { log("SaveCachesForProcessEnd"); }
    bool UpdatePresentWindow() override;
    void ResizeWindow(int width, int height, float scale) override;
    bool CanUseExclusiveFullscreen() const override { return false; }
    PresentResult BeginPresent(bool frameSkip) override;
    void FinishPresent() override { log("FinishPresent"); }
    void SetVSyncMode(OrvexGs::PresentSyncMode mode, bool allowPresentThrottle) override;
    std::string GetDriverDescription() const override { return "fake CPU device"; }
    bool EnableGpuTiming(bool) override { return false; }
    float TakeGpuTime() override { return 0.0f; }
    bool EnablePipelineStats(bool) override { return false; }
    void TakePipelineStats(std::uint64_t out[2]) override { out[0] = out[1] = 0; }
    void BeginDebugGroup(const char*, ...) override {}
    void EndDebugGroup() override {}
    void AddDebugMarker(int, const char*, ...) override {}
    OrvexGs::GSDownloadTexture* CreateDownloadTexture(std::uint32_t width, std::uint32_t height,
                                                      OrvexGs::GSTexture::Format format) override;
    void CopyRectangle(OrvexGs::GSTexture* sTex, OrvexGs::GSTexture* dTex,
                       const OrvexGs::GSVector4i& rect, std::uint32_t destX,
                       std::uint32_t destY) override;
    void PresentTexture(OrvexGs::GSTexture* sTex, const OrvexGs::GSVector4& sRect,
                        OrvexGs::GSTexture* dTex, const OrvexGs::GSVector4& dRect,
                        OrvexGs::PresentShader shader, float shaderTime, bool linear) override;
    void RefreshPaletteTexture(OrvexGs::GSTexture* sTex, float scale, int offsetX, int offsetY,
                               OrvexGs::GSTexture* dTex, std::uint32_t firstEntry,
                               std::uint32_t count, bool row) override;
    void ConvertToPaletteIndices(OrvexGs::GSTexture* sTex, float scale, int offsetX, int offsetY,
                                 std::uint32_t sbw, std::uint32_t spsm, OrvexGs::GSTexture* dTex,
                                 std::uint32_t dbw, std::uint32_t dpsm) override;
    void DownsampleFiltered(OrvexGs::GSTexture* sTex, OrvexGs::GSTexture* dTex,
                            std::uint32_t factor, const OrvexGs::GSVector2i& clampMin,
                            const OrvexGs::GSVector4& dRect) override;
    void ExecuteHardwareDraw(OrvexGs::GSHardwareDrawSetup& setup) override;
    void ResetSamplerStates() override { log("ResetSamplerStates"); }

    // Every hardware draw handed over, with its own copy of the vertices and
    // indices the setup pointed at.
    struct KeptDraw {
        OrvexGs::GSHardwareDrawSetup setup;
        std::vector<OrvexGs::GSKickVertex> vertices;
        std::vector<std::uint16_t> indices;
    };
    std::vector<KeptDraw> draws;

    void DrawStretchBatch(const OrvexGs::GSStretchRect* rects, std::uint32_t count,
                          OrvexGs::GSTexture* dTex, OrvexGs::GSConvertConfig config) override;

    // Test controls.
    void SetFeatures(std::uint32_t bits) { m_features.bits = bits; }
    // Feature words and graphics interfaces like those of the real devices.
    enum class Profile { Vulkan, D3D11, D3D12 };
    void SetProfile(Profile profile);
    GraphicsApi GetGraphicsApi() const override { return api_; }
    // Textures the device has lent out: alive and not in its pool.
    std::vector<FakeGSTexture*> LentTextures() const;
    std::uint64_t PooledCount() const;
    // True when a texture sits in the pool more than once.
    bool PoolHasDuplicates() const;
    void SetMaxTextureSize(int size) { m_maxTextureSize = size; }
    void SetRefreshRate(float hz) { m_windowInfo.surfaceRefreshRate = hz; }
    // The next `count` AllocateSurface calls fail.
    void FailAllocations(int count) { failAllocations_ = count; }
    // The next `count` CreateDownloadTexture calls fail.
    void FailDownloads(int count) { failDownloads_ = count; }

    // The hardware draw: with `runHardwareSequence` set it runs the common
    // sequence and logs each device step as "HW ..."; else it logs one line.
    bool runHardwareSequence = false;
    bool hardwareBarriers = false;
    bool failGeometryUpload = false;
    OrvexGs::GSTexture* keptColclip = nullptr;
    OrvexGs::GSHardwareDrawDecisions lastDecisions;
    bool HasFeedbackBarrier() const override { return hardwareBarriers; }
    OrvexGs::GSTexture*& KeptColclipTarget() override { return keptColclip; }
    OrvexGs::GSTexture* CreateColclipTarget(int width, int height) override;
    OrvexGs::GSTexture* CreateDateImage(int width, int height) override;
    OrvexGs::GSTexture* CreateColourCopy(int width, int height,
                                         OrvexGs::GSTexture::Format format) override;
    void ReturnTexture(OrvexGs::GSTexture* tex) override;
    void FillColclip(OrvexGs::GSTexture*, OrvexGs::GSTexture*,
                     const OrvexGs::GSVector4i& area) override;
    void ResolveColclip(OrvexGs::GSTexture*, OrvexGs::GSTexture*,
                        const OrvexGs::GSVector4i& area) override;
    void StencilDateSetup(OrvexGs::GSTexture*, OrvexGs::GSTexture*, std::uint8_t datm,
                          const OrvexGs::GSVector4i& area) override;
    void StencilOneClear(const OrvexGs::GSVector4i& area) override;
    void DateImageInit(OrvexGs::GSTexture*, OrvexGs::GSTexture*, std::uint8_t datm,
                       const OrvexGs::GSVector4i& area) override;
    bool UploadGeometry(const OrvexGs::GSHardwareDrawSetup& setup) override;
    void PixelConstantsChanged(const OrvexGs::GSHardwarePixelConstants& cb) override;
    void SelectDrawState(OrvexGs::GSHardwarePass pass, const OrvexGs::PixelPermutationKey& ps,
                         OrvexGs::GSHardwareDepthStencilSelector depth,
                         const OrvexGs::GSHardwareBlendState& blend, std::uint8_t colormask,
                         OrvexGs::GSTexture* drawnColour, OrvexGs::GSTexture* drawnDepth,
                         OrvexGs::GSTexture* dateImage) override;
    void CopyForFeedback(OrvexGs::GSTexture*, OrvexGs::GSTexture*,
                         const OrvexGs::GSVector4i& rect) override;
    void FeedbackBarrier(bool colour, bool depth) override;
    void DrawIndices(std::uint32_t firstIndex, std::uint32_t count,
                     std::uint32_t vertexOffset) override;

    void log(std::string line) { calls.push_back(std::move(line)); }
    std::vector<std::string> calls;
    int allocations = 0;
    // What the last interlace and sharpen passes were given.
    struct InterlacePass {
        int shader;
        OrvexGs::GSVector4 dRect;
        float constants[4];
        OrvexGs::GSTexture* source;
        OrvexGs::GSTexture* target;
    };
    std::vector<InterlacePass> interlacePasses;
    struct MergePass {
        OrvexGs::GSTexture* sources[3];
        OrvexGs::GSVector4 sRect[3];
        OrvexGs::GSVector4 dRect[3];
        std::uint64_t pmode;
        std::uint64_t extbuf;
        std::uint32_t bgColour;
        OrvexGs::GSTexture* target;
        bool linear;
    };
    std::vector<MergePass> mergePasses;
    std::uint32_t sharpenConstants[10] = {};
    bool sharpenResult = true;
    PresentResult nextPresent = PresentResult::Ok;
    // Whether the device has a window's swap chain to present into.
    bool presentSurface = false;

private:
    int failAllocations_ = 0;
    int failDownloads_ = 0;
    GraphicsApi api_ = GraphicsApi::Vulkan;
};

} // namespace vxtest
