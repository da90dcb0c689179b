#pragma once

// The software renderer of the Orvex GS: each flushed batch becomes one draw
// record (converted vertices, selector and draw data, textures, pages) that
// the rasterizer draws on its worker threads while the GS thread decodes on.
// Pages that queued draws write or read are counted so that the GS thread
// waits only when a draw, a transfer or a read-back would see stale memory.

#include <cstdint>
#include <memory>

#include "GSDisplayReadback.h"
#include "GSPageTracker.h"
#include "GSRasterizerData.h"
#include "GSRingHeap.h"
#include "GSVertexSW.h"
#include "orvex/GS/GSRenderer.h"

namespace isa_native {

class IRasterizer;
class GSTextureCacheSW;

class GSRendererSW : public OrvexGs::GSRenderer {
public:
    static GSVertexConverter vertexConverters[32];

    // Fills vertexConverters; idempotent and lock-free (the same values are
    // written every time).
    static void InitVertexConverters();

    // Expands DIMX (16 signed 3-bit entries, DMyx at bits 16y + 4x) into the
    // scanline code's four rows: DMy0, DMy0, ..., DMy3, DMy3, then DMy0, 0,
    // DMy1, 0, ..., DMy3, 0.
    static void BuildDitherRows(std::int16_t rows[4][2][8], std::uint64_t dimx);

    // One draw of this renderer: the rasterizer's record plus what the front
    // needs to keep draws and local-memory transfers apart.
    class SharedData;

    // threads <= 0 draws on the calling thread.
    explicit GSRendererSW(int threads);
    ~GSRendererSW() override;

    bool IsCoverageAlphaSupported() override { return IsAA1LineOrTriangle(); }
    void Reset(bool hardReset) override;
    void Draw() override { DrawBatch(); }
    void NotifyLocalMemoryWrite(OrvexGs::GIFRegBITBLTBUF bitbltbuf,
                                const OrvexGs::GSVector4i& rect) override {
        BeforeLocalMemoryWrite(bitbltbuf, rect);
    }
    void PrepareLocalMemoryRead(OrvexGs::GIFRegBITBLTBUF bitbltbuf, const OrvexGs::GSVector4i& rect,
                                bool) override {
        BeforeLocalMemoryRead(bitbltbuf, rect);
    }
    OrvexGs::GSTexture* GetCircuitOutput(int index, float& scale, int& yOffset) override {
        yOffset = 0;
        return DisplayOutput(index, &scale);
    }
    OrvexGs::GSTexture* GetFeedbackOutput(float& scale) override { return FeedbackOutput(&scale); }
    void FinishLocalMemoryWrites() override { WaitRasterizer(); }
    // Before the device goes away (or its textures are purged): the output
    // textures are the device's and are made again at the next read-back.
    void PurgeTextureCache(bool sources, bool targets, bool hashCache) override;
    void Destroy() override;
    bool VSync(std::uint32_t field, bool registersWritten, bool idleFrame) override;

    void DrawBatch();
    // Fills the record's selector, draw data and textures from the registers
    // and the vertex trace; false drops the draw.
    bool FillDrawSelector(SharedData& data);
    void SubmitDraw(const GSRingHeap::SharedPtr<SharedData>& data);
    void UpdateTextures(SharedData& data);
    void BeforeLocalMemoryWrite(OrvexGs::GIFRegBITBLTBUF bitbltbuf,
                                const OrvexGs::GSVector4i& rect);
    void BeforeLocalMemoryRead(OrvexGs::GIFRegBITBLTBUF bitbltbuf, const OrvexGs::GSVector4i& rect);
    // circuit: 0, 1, or negative for both at once (output slot 1).
    OrvexGs::GSTexture* DisplayOutput(int circuit, float* scale);
    OrvexGs::GSTexture* FeedbackOutput(float* scale);
    // Waits until every queued draw is drawn and counts its pixels.
    void WaitRasterizer();

    // Tests: called with every draw that is submitted, after its pages are
    // registered and before it is handed over.
    using DrawObserver = void (*)(const SharedData& data, void* context);
    static void SetDrawObserverForTest(DrawObserver observer, void* context);

    IRasterizer* Rasterizer() const { return m_rasterizer.get(); }
    GSTextureCacheSW* TextureCache() const { return m_textureCache.get(); }
    const GSPageTracker& Pages() const { return m_pages; }
    int ThreadCount() const { return m_threads; }

private:
    static void ReleaseDrawPages(SharedData& data);
    void RegisterPages(SharedData& data);
    bool CheckSourcePages(const SharedData& data);
    void DumpTargets(const SharedData& data, const OrvexGs::GSVector4i& rect, bool after);
    void DumpTextures(const SharedData& data);

    int m_threads = 0;
    std::unique_ptr<IRasterizer> m_rasterizer;
    std::unique_ptr<GSTextureCacheSW> m_textureCache;
    GSRingHeap m_drawHeap;
    OrvexGs::GSTexture* m_outputTextures[3] = {};
    std::unique_ptr<GSReadbackBuffer> m_readback;
    GSPageTracker m_pages;
    std::uint64_t m_ditherSource = 0;
    alignas(32) std::int16_t m_ditherRows[4][2][8] = {};
};

// Allocates and constructs the renderer; null when it cannot be allocated.
GSRendererSW* CreateSoftwareRenderer(int threads);

// Gives the GS core its creator for renderer type 13. It runs before main in
// every program that links this file; calling it again is harmless, and a
// program that only reaches the renderer through the GS core calls it once
// so that this file is linked in.
void RegisterSoftwareRenderer();

} // namespace isa_native
