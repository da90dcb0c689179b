#pragma once

// The blend and alpha-test configuration steps of a hardware draw. Each step
// reads what it needs of the draw from a small record the renderer fills
// from its register copies and the GS state, and writes the draw setup; the
// device's abilities come from its feature word alone, so one register state
// gives each device the configuration its features allow.

#include <cstdint>
#include <vector>

#include "orvex/GS/GSHardwareDrawSetup.h"

namespace OrvexGs {

// Device feature bits the configuration reads.
namespace GSHWFeature {
constexpr std::uint32_t kPrimitiveId = 1u << 2;
constexpr std::uint32_t kTextureBarrier = 1u << 3;
constexpr std::uint32_t kCopyBarrier = 1u << 4;
constexpr std::uint32_t kFramebufferFetch = 1u << 11;
constexpr std::uint32_t kStencilDate = 1u << 12;
constexpr std::uint32_t kOrderedAccess = 1u << 15;
constexpr std::uint32_t kAnyBarrier = kTextureBarrier | kCopyBarrier;
// How primitives may reach the device: expanded by the vertex shader,
// flat-shaded from the last vertex, as sized points and as wide lines.
constexpr std::uint32_t kVsExpand = 1u << 1;
constexpr std::uint32_t kProvokingVertexLast = 1u << 5;
constexpr std::uint32_t kPointExpand = 1u << 6;
constexpr std::uint32_t kLineExpand = 1u << 7;
} // namespace GSHWFeature

// Blend operand codes of A, B and D, and of C.
constexpr unsigned GSBlendCs = 0, GSBlendCd = 1, GSBlendZeroTerm = 2;
constexpr unsigned GSBlendAs = 0, GSBlendAd = 1, GSBlendFix = 2;

// One row of the blend table: flags, host operation and colour factors.
struct GSBlendTableRow {
    std::uint16_t flags;
    std::uint8_t op;
    std::uint8_t src;
    std::uint8_t dst;
};
// Indexed by A * 27 + B * 9 + C * 3 + D.
extern const GSBlendTableRow kGSBlendTable[81];

// Flag bits of the blend table rows.
namespace GSBlendFlag {
constexpr std::uint16_t kResultIsCd = 1u << 0;
constexpr std::uint16_t kSrcOneDstFactor = 1u << 1;
constexpr std::uint16_t kSrcAlphaDstFactor = 1u << 2;
constexpr std::uint16_t kSrcDouble = 1u << 3;
constexpr std::uint16_t kHwHelpDoubleSrc = 1u << 4;
constexpr std::uint16_t kAdOnlyHalf = 1u << 5;
constexpr std::uint16_t kAdHalfFix = 1u << 6;
constexpr std::uint16_t kAdSubtract = 1u << 7;
constexpr std::uint16_t kSrcAdPass = 1u << 8;
constexpr std::uint16_t kAdRevSubtract = 1u << 9;
constexpr std::uint16_t kAccumulate = 1u << 10;
constexpr std::uint16_t kHwHelpCs = 1u << 11;
constexpr std::uint16_t kHwHelpInvert = 1u << 12;
constexpr std::uint16_t kBlendMix = 1u << 13;
constexpr std::uint16_t kNoDestination = 1u << 14;
constexpr std::uint16_t kRtaSensitive = 1u << 15;
} // namespace GSBlendFlag

// What the blend step reads of a draw.
struct GSBlendDrawInputs {
    std::uint8_t a = 0, b = 0, c = 0, d = 0; // ALPHA
    std::uint8_t fix = 0;                    // ALPHA.FIX
    bool abe = false;                        // PRIM.ABE
    bool aa1LineOrTriangle = false;
    bool pabe = false;
    bool colclamp = false;
    std::uint32_t fbmsk = 0;
    bool frame16 = false; // a 16-bit frame format
    std::uint64_t frame = 0;
    bool tme = false;
    std::uint8_t tfx = 0;
    bool fge = false;
    bool fogcolZero = true;
    bool vertexRgbZero = false;   // every R, G and B bound of the vertex colours is 0
    bool vertexAlphaZero = false; // the vertex alpha bound is 0
    int srcAlphaMin = 0, srcAlphaMax = 255;
    int dstAlphaLow = 0, dstAlphaHigh = 255;
    bool rtaAllowed = false;
    bool targetCorrected = false; // the target already holds corrected alpha
    bool overlapFree = false;
    bool channelShuffle = false;
    // Step-19 conditions of a draw that leaves the target corrected.
    bool coversValidRect = false;
    bool afailFbOnly = false;
    bool dateOn = false;
    bool depthAlwaysPasses = false;
    bool dateReadsTarget = false; // primitive-ID tracking or barriers
    bool alphaTestKeepsNoAlpha = true;
    // The device's colour-clip target.
    bool colclipHeld = false;
    bool colclipSizeDiffers = false;
    bool nextDrawSharesFrame = false;
    std::uint8_t ditherLevel = 2;
};

// What the blend step leaves for the renderer and the destination-alpha
// step.
struct GSBlendOutcome {
    bool rtaCorrected = false;
    bool applyRtaCorrection = false;  // convert the target before the draw
    bool resolveColclipFirst = false; // the held colour-clip target is resolved and dropped
    bool dateToBarrier = false;       // destination alpha moves to barriers
    bool blendingOff = false;         // early exit: no blending at all
    bool resultIsCd = false;
    // The equation as finally simplified.
    std::uint8_t a = 0, b = 0, c = 0, d = 0, fix = 0;
};

// `rtaCorrected` is read as the draw's state on entry; `datePrimId` is
// Draw's primitive-ID flag of the destination-alpha test.
void GSSetupBlending(const GSBlendDrawInputs& in, std::uint32_t features, bool datePrimId,
                     GSHardwareDrawSetup& setup, GSBlendOutcome& out);

// ---- Alpha test ----

enum : std::uint8_t {
    GSAtstNever = 0,
    GSAtstAlways = 1,
    GSAtstLess = 2,
    GSAtstLequal = 3,
    GSAtstEqual = 4,
    GSAtstGequal = 5,
    GSAtstGreater = 6,
    GSAtstNotequal = 7,
};
enum : std::uint8_t {
    GSShaderAtstNone = 0,
    GSShaderAtstLequal = 1,
    GSShaderAtstGequal = 2,
    GSShaderAtstEqual = 3,
    GSShaderAtstNotequal = 4,
};
enum : std::uint8_t {
    GSAfailKeep = 0,
    GSAfailFbOnly = 1,
    GSAfailZbOnly = 2,
    GSAfailRgbOnly = 3,
    GSAfailRgbOnlyDsb = 4,
    GSAfailRgbOnlySwZ = 5,
};

struct GSShaderAlphaTest {
    std::uint8_t op;
    float ref;
};
GSShaderAlphaTest GSAlphaTestToShader(unsigned atst, unsigned aref, bool invert);

// Draw's four destination-alpha flags.
struct GSDateFlags {
    bool date = false;
    bool barrier = false;
    bool primId = false;
    bool one = false;
};

struct GSAlphaTestDrawInputs {
    std::uint64_t test = 0; // the renderer's TEST copy; ATST and AFAIL rewritten
    std::uint32_t framePsm = 0;
    bool zmsk = false;
    bool zConstant = false;
    bool overlapFree = false;
    std::uint8_t alphaC = 0; // ALPHA.C
};

// Sets `alpha_test_mode`, the shader test and the renderer's TEST copy
// (`in.test`). `shaderDepthTest` runs the shader depth-test step where the
// shader carries out the whole test.
void GSSetupAlphaTest(GSAlphaTestDrawInputs& in, std::uint32_t features, GSDateFlags& date,
                      GSHardwareDrawSetup& setup, void (*shaderDepthTest)(void*), void* context);
// The second pass of modes 3 to 6, after colour and depth are set up;
// `test` is the TEST copy as the first step left it.
void GSEmulateAlphaTestSecondPass(std::uint64_t test, GSHardwareDrawSetup& setup);

// ---- Shader depth test, sampling hazards and barriers ----

// The batch lists of a full barrier and how to build them: `build` cuts the
// draw into batches of primitives that do not overlap one another, filling
// the bounds (at `scale`) only when asked.
struct GSBarrierBatches {
    std::vector<std::uint64_t>* list = nullptr;
    std::vector<GSVector4i>* bounds = nullptr;
    void (*build)(void* context, float scale, bool withBounds, std::vector<std::uint64_t>& list,
                  std::vector<GSVector4i>& bounds) = nullptr;
    void* context = nullptr;
};

// What the depth and hazard steps read of a draw.
struct GSDepthDrawInputs {
    std::uint64_t test = 0; // the renderer's TEST copy
    bool zmsk = false;
    std::int32_t barrierOverlap = 0; // 2: no two primitives cover one pixel
    bool channelShuffle = false;
};

void GSSetupShaderDepthTest(const GSDepthDrawInputs& in, std::uint32_t features,
                            GSHardwareDrawSetup& setup);
// True: the draw samples `source_texture` as it is; false: the caller copies.
bool GSTrySampleTargetInPlace(const GSDepthDrawInputs& in, std::uint32_t features,
                              bool oneBarrierOnly, GSHardwareDrawSetup& setup);
unsigned GSCountBarrierBatches(GSBarrierBatches& batches, std::uint32_t features, float scale);
// `colourScale` and `depthScale` point at the targets' scales, null where the
// draw has no such target.
void GSResolveBarriers(const GSDepthDrawInputs& in, std::uint32_t features,
                       const float* colourScale, const float* depthScale, GSBarrierBatches& batches,
                       GSHardwareDrawSetup& setup);

// ---- Destination alpha test ----

struct GSDestinationAlphaInputs {
    bool datm = false;
    int targetAlphaMin = 0, targetAlphaMax = 255;
    int srcAlphaMin = 0, srcAlphaMax = 255;
    bool overlapFree = false;
    std::uint32_t fbmsk = 0;
    bool fba = false;
    bool needsCoverageAA1 = false;
    bool coverageAlphaSupported = false;
    std::uint64_t test = 0; // the TEST copy
    bool textureShuffle = false;
    bool sprite = false;
    std::uint32_t indexCount = 0;
    float targetScale = 1.0f;
};

// True: no pixel can pass, the draw is skipped.
bool GSResolveDestinationAlpha(const GSDestinationAlphaInputs& in, GSDateFlags& date);
void GSChooseDestinationAlphaMode(const GSDestinationAlphaInputs& in, std::uint32_t features,
                                  GSBarrierBatches& batches, GSDateFlags& date,
                                  GSHardwareDrawSetup& setup, int& alphaLow, int& alphaHigh);
// `takeDepthStencil` hands out a depth-stencil texture of the colour target's
// size for the stencil forms (null when it cannot).
void GSSetupDestinationAlpha(GSDateFlags& date, bool datm, bool rtaCorrection,
                             std::uint32_t features, GSHardwareDrawSetup& setup,
                             GSTexture* (*takeDepthStencil)(void* context), void* context);

// ---- Clears, depth, colour mask, dither and AA1 ----

struct GSClearDrawInputs {
    int primClass = 3;             // 0 point, 1 line, 2 triangle, 3 sprite
    bool axisAlignedQuads = false; // triangles that form axis-aligned quads
    std::uint32_t indexCount = 0;
    std::uint32_t vertexCount = 0;
    bool tme = false, fge = false, abe = false;
    std::uint32_t scanmsk = 0;
    std::uint64_t test = 0;
    bool constantColour = true;
    std::uint32_t fogMin = 255;
    std::uint8_t a = 0, b = 0, c = 0, d = 0, fix = 0;
    std::uint32_t fbmsk = 0;
    std::uint32_t channelMask = 0xFFFFFFFFu; // the frame format's written bits
};
// 0 not a clear, 1 every channel set to a constant, 2 part of the target kept.
int GSClassifyClear(const GSClearDrawInputs& in);

struct GSDepthSetupInputs {
    bool haveDepthTarget = false;
    std::uint64_t test = 0;
    bool zmsk = false;      // the working ZMSK; set here where depth is not written
    std::uint32_t zPsm = 0; // ZBUF.PSM
    int primClass = 2;
    bool aa1 = false;
    bool zConstant = false;
    double maxZ = 0.0; // the trace's largest Z
};
void GSSetupDepthTest(GSDepthSetupInputs& in, GSHardwareDrawSetup& setup);
// Lines and triangles with coverage alpha; `shaderDepthTest` as for the
// alpha test.
void GSSetupAA1(GSDepthSetupInputs& in, bool coverageAlphaSupported, bool abe,
                GSHardwareDrawSetup& setup, void (*shaderDepthTest)(void*), void* context);
// The colour mask of a draw without a texture shuffle.
void GSSetupColourMask(std::uint32_t channelMask, std::uint32_t formatClass, std::uint32_t fbmsk,
                       bool abe, std::uint32_t features, GSHardwareDrawSetup& setup);
// The colour mask of a texture shuffle of `channels` (the classifier's
// bits) on the shuffle's 32-bit view; `fbmsk16` is FBMSK packed to RGB5A1.
void GSSetupShuffleColourMask(std::uint32_t channels, bool special, bool dateOn,
                              std::uint32_t fbmsk16, GSHardwareDrawSetup& setup);
// `dimx` is the DIMX register: row y entry x in bits 16y + 4x .. +2.
void GSSetupDither(std::uint64_t dimx, GSHardwareDrawSetup& setup);

// ---- Target alpha range ----

// The alpha range a target may hold, as the texture cache keeps it.
struct GSTargetAlphaRange {
    std::int32_t alphaMinSeen = 0;
    std::int32_t alphaMaxSeen = 255;
    bool alphaNotUniform = false;
    bool formatFlag = true; // false while only 16-bit formats used the target
};

struct GSAlphaRangeInputs {
    bool stored24 = false;         // the target format stores 24 bits a pixel
    std::uint32_t fmtAlpha = 0xFF; // the target format's alpha bits
    bool frameHasAlpha = true;     // the FRAME format has an alpha channel
    bool fba = false;
    std::uint32_t shuffleKind = 0;
    int traceAlphaMin = 0, traceAlphaMax = 255;
    // The conditions under which the draw replaces every pixel's alpha.
    bool coversValidRect = false;
    bool overlapClass3 = false;
    bool dateOn = false;
    bool alphaTestKeepsNoAlpha = true;
    bool depthAlwaysPasses = false;
    std::int32_t barrierOverlap = 0;
    // Texture shuffles.
    int ta0 = 0, ta1 = 0;
    bool shuffleCoversValidRect = false;
    std::uint32_t fbmsk = 0;
};

// Draw's readMin, readMax, newMin and newMax start at 0, 255, 0 and 255.
void GSComputeTargetAlphaRange(const GSAlphaRangeInputs& in, const GSHardwareDrawSetup& setup,
                               GSTargetAlphaRange& target, int& readMin, int& readMax, int& newMin,
                               int& newMax);
// The depth target's range of the top byte of its depth values.
void GSComputeDepthAlphaRange(std::uint32_t zMin, std::uint32_t zMax, bool depth16,
                              GSTargetAlphaRange& depth);
// Pixels may be rejected by something other than the depth test.
bool GSMayDiscardPixels(std::uint32_t scanmsk, std::uint64_t test);

} // namespace OrvexGs
