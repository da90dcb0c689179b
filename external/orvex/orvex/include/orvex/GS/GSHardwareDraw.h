#pragma once

// What every device does with a hardware draw setup record before its own
// API calls: colour clipping through a 16-bit target, the destination-alpha
// test, the feedback reads of the targets, the split into batches and
// expansion draws, the two second passes and the resolve. The steps run here
// once; a device fills in the `GSHardwareDrawDevice` half.
//
// Also the pipeline key of the devices that build whole pipelines per draw
// state, with its hash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvex/GS/GSHardwareDrawSetup.h"

namespace OrvexGs {

// ---- The pipeline key ----

// 32 bytes compared bytewise; the padding is always zero. The meaning of
// `target_bits` belongs to each device (topology in bits 0-1 for all).
struct TfxPipelineKey {
    PixelPermutationKey ps;
    std::uint32_t target_bits = 0;
    GSHardwareBlendState blend;
    std::uint8_t vs = 0;
    std::uint8_t depth = 0;
    std::uint8_t colormask = 0;
    std::uint8_t zero[5] = {0, 0, 0, 0, 0};

    bool operator==(const TfxPipelineKey& o) const {
        return std::memcmp(this, &o, sizeof(*this)) == 0;
    }
};
static_assert(sizeof(TfxPipelineKey) == 32);
static_assert(offsetof(TfxPipelineKey, target_bits) == 16);
static_assert(offsetof(TfxPipelineKey, blend) == 20);
static_assert(offsetof(TfxPipelineKey, vs) == 24);
static_assert(offsetof(TfxPipelineKey, depth) == 25);
static_assert(offsetof(TfxPipelineKey, colormask) == 26);

struct TfxPipelineKeyHash {
    std::size_t operator()(const TfxPipelineKey& key) const;
};

// ---- The rules every device shares ----

// The blend reads the destination colour or alpha.
bool HardwareBlendReadsDestination(const PixelPermutationKey& ps);
// A pixel selector reads the colour or the depth target; the hazard of the
// draw's source texture counts when `withHazard` is set.
bool HardwareNeedsColourRead(const PixelPermutationKey& ps, std::int32_t texHazard);
bool HardwareNeedsDepthRead(const PixelPermutationKey& ps, std::int32_t texHazard, bool withHazard);

// The areas a feedback copy covers: the union of the sample and draw areas,
// or both separately when they are far apart (their areas sum to less than
// the union's). Returns the number of rectangles written (0 to 2).
int HardwareFeedbackCopyAreas(const GSVector4i& samplearea, const GSVector4i& drawarea,
                              GSVector4i out[2]);

GSVector4i HardwareRectUnion(const GSVector4i& a, const GSVector4i& b);
GSVector4i HardwareRectClamp(const GSVector4i& r, const GSVector4i& bounds);

// The expansion index buffer holds this many quads; larger expanded draws
// are split.
constexpr std::uint32_t kHardwareExpandQuads = 16383;
constexpr std::uint32_t kHardwareExpandIndices = kHardwareExpandQuads * 6;

// ---- The device's half ----

enum class GSHardwarePass : std::uint8_t { Main, PrimId, BlendSecond, AlphaSecond };

class GSHardwareDrawDevice {
public:
    virtual ~GSHardwareDrawDevice() = default;

    // The feedback feature: reads of a bound target through barriers.
    virtual bool HasFeedbackBarrier() const = 0;
    // The colour-clip target kept between draws (null when none).
    virtual GSTexture*& KeptColclipTarget() = 0;
    virtual GSTexture* CreateColclipTarget(int width, int height) = 0;
    virtual GSTexture* CreateDateImage(int width, int height) = 0;
    virtual GSTexture* CreateColourCopy(int width, int height, GSTexture::Format format) = 0;
    virtual void ReturnTexture(GSTexture* tex) = 0;
    // Fill the colour-clip target from the colour target, and back.
    virtual void FillColclip(GSTexture* colclip, GSTexture* colour, const GSVector4i& area) = 0;
    virtual void ResolveColclip(GSTexture* colclip, GSTexture* colour, const GSVector4i& area) = 0;
    // Stencil destination-alpha setup over `area`, sampling `colour`.
    virtual void StencilDateSetup(GSTexture* colour, GSTexture* depth, std::uint8_t datm,
                                  const GSVector4i& area) = 0;
    // The stencil of the drawn depth target set to 1 right before the draw.
    virtual void StencilOneClear(const GSVector4i& area) = 0;
    // The DATE image's init pass (the primitive-id pass is a draw of its own).
    virtual void DateImageInit(GSTexture* image, GSTexture* colour, std::uint8_t datm,
                               const GSVector4i& area) = 0;
    virtual bool UploadGeometry(const GSHardwareDrawSetup& setup) = 0;
    // The pixel constants were changed by the draw (alpha second pass).
    virtual void PixelConstantsChanged(const GSHardwarePixelConstants& cb) = 0;
    // The state of the next draws.
    virtual void SelectDrawState(GSHardwarePass pass, const PixelPermutationKey& ps,
                                 GSHardwareDepthStencilSelector depth,
                                 const GSHardwareBlendState& blend, std::uint8_t colormask,
                                 GSTexture* drawnColour, GSTexture* drawnDepth,
                                 GSTexture* dateImage) = 0;
    // Copy `rect` of the drawn colour target into the colour copy.
    virtual void CopyForFeedback(GSTexture* copy, GSTexture* colour, const GSVector4i& rect) = 0;
    virtual void FeedbackBarrier(bool colour, bool depth) = 0;
    // One draw call; `vertexOffset` moves expansion draws past the quads of
    // the earlier parts.
    virtual void DrawIndices(std::uint32_t firstIndex, std::uint32_t count,
                             std::uint32_t vertexOffset) = 0;
};

// What the sequence decided, for the devices' own parts and the tests.
struct GSHardwareDrawDecisions {
    bool dropped = false;
    bool barrierWanted = false;
    bool colourRead = false; // main or alpha second pass
    bool depthRead = false;  // main or alpha second pass
    bool colourCopy = false;
    bool shortBatchRects = false;
};

// Runs the common sequence. `prefix` begins the log lines ("VK: " etc.).
GSHardwareDrawDecisions RunHardwareDrawSequence(GSHardwareDrawSetup& setup,
                                                GSHardwareDrawDevice& device, const char* prefix);

} // namespace OrvexGs
