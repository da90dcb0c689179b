#pragma once

// The GS register state machine under every renderer: it takes the GIF paths
// and the privileged register block, keeps the drawing environment,
// assembles kicked vertices into pending draws and hands each draw to the
// renderer with the reason it was flushed.
//
// Image data (IMAGE tags and HWREG) is written into local memory through
// the per-format writers; local-to-local moves copy inside it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSDrawingContext.h"
#include "orvex/GS/GSDump.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs {

class GSRenderer;
class GSState;

// The privileged registers as the hardware lays them out: one 64-bit
// register every 16 bytes from PMODE, the CSR group at 0x1000; 0x2000 bytes.
struct alignas(16) GSPrivilegedRegs {
    struct Reg {
        std::uint64_t u64;
        std::uint64_t pad;
    };
    Reg PMODE;    // 0x000: EN1 0, EN2 1, CRTMD 2-4, MMOD 5, AMOD 6, SLBG 7, ALP 8-15
    Reg SMODE1;   // 0x010: LC 3-9, CMOD 13-14
    Reg SMODE2;   // 0x020: INT 0, FFMD 1, DPMS 2-3
    Reg SRFSH;    // 0x030
    Reg SYNCH1;   // 0x040
    Reg SYNCH2;   // 0x050
    Reg SYNCV;    // 0x060
    Reg DISPFB1;  // 0x070: FBP 0-8, FBW 9-14, PSM 15-19, DBX 32-42, DBY 43-53
    Reg DISPLAY1; // 0x080: DX 0-11, DY 12-22, MAGH 23-26, MAGV 27-28, DW 32-43, DH 44-54
    Reg DISPFB2;  // 0x090
    Reg DISPLAY2; // 0x0A0
    Reg EXTBUF;   // 0x0B0: EXBP 0-13, EXBW 14-19, FBIN 20-21, WFFMD 22, WDX 32-42, WDY 43-53
    Reg EXTDATA;  // 0x0C0: SX 0-11, SY 12-22, SMPH 23-26, SMPV 27-28, WW 32-43, WH 44-54
    Reg EXTWRITE; // 0x0D0: WRITE 0
    Reg BGCOLOR;  // 0x0E0: R 0-7, G 8-15, B 16-23
    std::uint8_t reserved0[0x1000 - 0xF0];
    Reg CSR; // 0x1000
    Reg IMR; // 0x1010
    std::uint8_t reserved1[0x2000 - 0x1020];
};
static_assert(sizeof(GSPrivilegedRegs) == 0x2000);

// A field of a register: `bits` bits from bit `shift`.
inline std::uint32_t GSRegField(std::uint64_t reg, int shift, int bits) {
    return static_cast<std::uint32_t>((reg >> shift) & ((std::uint64_t{1} << bits) - 1));
}

// The two read circuits of the PCRTC, decoded from the privileged
// registers once per vsync, as the merge and the presentation read them.
class GSDisplayCircuits {
public:
    struct Circuit {
        bool enabled = false;
        GSVector4i displayRect;     // where the picture sits on the display
        GSVector4i framebufferRect; // the area read from the framebuffer
        // The framebuffer origin moved since the previous vsync.
        bool offsetChanged = false;
        // DISPFB as it was set.
        std::uint64_t dispfb = 0;
        std::uint32_t magh = 0;
        std::uint32_t magv = 0;
        std::uint32_t fbp = 0;
        std::uint32_t fbw = 0;
        std::uint32_t psm = 0;
        std::uint32_t dbx = 0;
        std::uint32_t dby = 0;
        // DBX in bits 0-10 and DBY in bits 11-21 before the last SetCircuit.
        std::uint32_t prevBufferOrigin = 0;
        std::int32_t displayOffset[2] = {};     // DX, DY
        std::uint32_t magnification[2] = {};    // MAGH + 1, MAGV + 1
        std::int32_t framebufferOffset[2] = {}; // DBX, DBY, wrapped and merged
    };

    // `mode` as GSState::GetVideoMode gives it (0-6).
    void SetVideoMode(int mode) { videoMode = mode - 1; }
    void SetModes(std::uint64_t pmode, std::uint64_t smode2, bool oddPorch);
    void SetCircuit(int index, std::uint64_t display, std::uint64_t dispfb);
    void CompareSources();
    void ApplyDisplayOffsets(bool scanMaskActive);
    void UpdateOffsets(bool scanMaskActive, std::uint64_t dispfb1, std::uint64_t dispfb2);
    // The circuits whose x and y offsets the other one is placed against.
    GSVector2i PickReferenceCircuit() const;

    // Both circuits are on and read the same framebuffer.
    bool SharesSource() const { return sameSource; }
    // The circuits' framebuffer rectangles reach the 2048 edge.
    bool WrapsFramebuffer() const;
    std::uint32_t FramebufferBpp() const;
    // Circuit `index`'s framebuffer rectangle; -1 the union of both.
    GSVector4i FramebufferRect(int index) const;
    GSVector2i Resolution(int index) const;
    void StripOffset(int index);
    GSVector2i DisplaySize() const;
    // The video mode's standard size, limited to the enabled circuits'
    // display rectangles.
    GSVector2i OutputResolution() const;
    int VideoMode() const { return videoMode + 1; }

    // The mode table row of `videoMode`: the NTSC row for a mode without
    // one (reported once).
    int TableRow() const;

    Circuit circuit[2];
    // Frames left during which the anti-blur correction applies.
    int antiBlurFrames = 0;
    std::int32_t videoMode = -1;
    std::int32_t interlaced = 0;
    std::int32_t fieldMode = 0;
    bool sameSource = false;
    bool oddFrontPorch = false;
};

// The savestate record: its size and, unless only the size is asked, the
// bytes.
struct GSFreezeData {
    std::size_t size = 0;
    std::uint8_t* data = nullptr;
};

// Process-wide counters of the GS: draws and local-memory transfers, and the
// frames since the last savestate load.
extern std::uint64_t g_gs_draw_counter;
extern std::uint64_t g_gs_transfer_counter;
extern std::uint64_t g_gs_frame_counter;

// ---- Image transfers ----

// The host-to-local (or local-to-host) transfer opened by the last TRXDIR.
struct GSImageTransfer {
    std::int32_t x = 0; // cursor, advanced by the per-format writer
    std::int32_t y = 0;
    std::int32_t w = 0; // RRW, RRH
    std::int32_t h = 0;
    std::int32_t start = 0; // bytes written to local memory
    std::int32_t end = 0;   // bytes received
    std::int32_t total = 0; // bytes of the whole transfer; 0 before its first data
    std::uint8_t* buffer = nullptr;
    GSVector4i rect;
    GIFRegBITBLTBUF bitbltbuf;
    GIFRegTRXPOS trxpos;
    GIFRegTRXREG trxreg;
    bool writing = false;
};

// One recent local-memory write, for the texture cache, the renderers and
// the draw dumps; consecutive writes to one base extend one entry.
struct GSTransferRecord {
    GIFRegBITBLTBUF bitbltbuf;
    std::uint64_t drawNumber = 0; // the draw counter when made or last extended
    GSVector4i rect;              // destination, right and bottom exclusive
    std::uint32_t localMove = 0;  // 0 host to local, 1 local to local (3: a renderer's clear)
    std::uint8_t flag = 0;        // the readers' own
    // The rectangle is the union of several writes, which may lie apart.
    bool joined = false;
};

// The draw counter at the start of the latest host-to-local write or
// local-to-local move.
extern std::uint64_t GSLastTransferDraw;

// One local-to-local move as a copy loop takes it.
struct GSMoveJob {
    GSState* state = nullptr;
    std::uint32_t sbp = 0;
    std::uint32_t dbp = 0;
    int sx = 0, sy = 0;
    int dx = 0, dy = 0;
    int w = 0, h = 0;
    int rowStep = 1;
    int columnStep = 1;
    bool overlap = false;
};

// The first and one past the last value of (u & mask) | fix for u in
// [low, high]; false when that value is u itself for every u.
bool GSRegionRepeatRange(std::uint32_t fix, std::uint32_t mask, int low, int high, int& first,
                         int& end);

// A texel rectangle a draw reads and the edges (1 left, 2 top, 4 right,
// 8 bottom) its coordinates reach or pass.
struct GSTextureUsage {
    GSVector4i rect;
    std::uint32_t edges = 0;
};

// A dump file's name, formatted printf-style, in the dump folder of the
// configured renderer.
std::string GSDumpFilePath(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Vertices, queues and pending draws ----

// The vertex as the register handlers build it and the queues hold it.
struct alignas(16) GSKickVertex {
    float s;
    float t;
    std::uint8_t r, g, b, a;
    float q;
    std::uint16_t x; // 12.4, before the offset
    std::uint16_t y;
    std::uint32_t z;
    std::uint16_t u; // 10.4
    std::uint16_t v;
    std::uint32_t fog;
};
static_assert(sizeof(GSKickVertex) == 32);

struct GSVertexQueue {
    GSKickVertex* vertices = nullptr;
    GSKickVertex* vertexScratch = nullptr;
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::uint32_t next = 0;
    std::uint32_t ringCount = 0;
    // The last four positions relative to the window origin, as
    // (x, y, x, y) in 1/16 pixel; the k-th append goes to entry k & 3.
    alignas(16) std::int32_t ring[4][4] = {};
    alignas(16) std::int32_t ringCenter[4] = {};
};

struct GSIndexList {
    std::uint16_t* indices = nullptr;
    std::uint32_t count = 0;
};

struct GSPendingDraw {
    GSDrawEnvRegs env;
    std::int32_t contextIndex = 0;
    std::uint32_t savedDirty = 0;
    std::int32_t rect[4] = {};
};

// Why a pending draw was drawn.
enum GSFlushCause : std::uint32_t {
    GSFlushNone = 1,
    GSFlushReset = 2,
    GSFlushContextChange = 4,
    GSFlushClutChange = 8,
    GSFlushTransfer = 16,
    GSFlushUploadTexture = 32,
    GSFlushUploadFrame = 64,
    GSFlushUploadZ = 128,
    GSFlushLocalToLocal = 256,
    GSFlushDownload = 512,
    GSFlushSavestate = 1024,
    GSFlushLoadSavestate = 2048,
    GSFlushAutoFlush = 4096,
    GSFlushVsync = 8192,
    GSFlushReopen = 0x4000,
    GSFlushVertexCount = 0x8000,
};
const char* GSFlushCauseName(std::uint32_t cause);

// The issue tracker that the lines asking for a report name.
extern const char* const kGSIssueTracker;

// One bit per register whose value differs from the pending draw's.
enum GSDirtyRegs : std::uint32_t {
    GSDirtyALPHA = 1u << 0,
    GSDirtyCLAMP = 1u << 1,
    GSDirtyCOLCLAMP = 1u << 2,
    GSDirtyDIMX = 1u << 3,
    GSDirtyDTHE = 1u << 4,
    GSDirtyFBA = 1u << 5,
    GSDirtyFOGCOL = 1u << 6,
    GSDirtyFRAME = 1u << 7,
    GSDirtyMIPTBP1 = 1u << 8,
    GSDirtyMIPTBP2 = 1u << 9,
    GSDirtyPABE = 1u << 10,
    GSDirtyPRIM = 1u << 11,
    GSDirtySCANMSK = 1u << 12,
    GSDirtySCISSOR = 1u << 13,
    GSDirtyTEST = 1u << 14,
    GSDirtyTEX0 = 1u << 15,
    GSDirtyTEX1 = 1u << 16,
    GSDirtyTEXA = 1u << 17,
    GSDirtyXYOFFSET = 1u << 18,
    GSDirtyZBUF = 1u << 19,
};

// 0 point, 1 line, 2 triangle, 3 sprite, 7 none.
constexpr int GSPrimClassFromPrim(std::uint32_t type) {
    switch (type) {
    case 0:
        return 0;
    case 1:
    case 2:
        return 1;
    case 3:
    case 4:
    case 5:
        return 2;
    case 6:
        return 3;
    default:
        return 7;
    }
}

// Depth is widened by 4 bits under a hardware renderer when VX_GS_FINE_DEPTH
// starts with '1'; read once.
extern std::atomic<int> g_gs_fine_depth; // -1 until read
bool GSFineDepthRead();
inline bool GSFineDepthEnabled() {
    const int v = g_gs_fine_depth.load(std::memory_order_relaxed);
    return v >= 0 ? v == 1 : GSFineDepthRead();
}
std::uint32_t GSFineDepthMask(std::uint32_t zPsm);
// Tests: forget the first reading so the next call reads the variable again.
void GSFineDepthResetForTest();
// Tests: local-to-local moves copy every pixel, never whole blocks.
void GSSetMovesByPixelForTest(bool byPixel);

// ---- The GIF paths ----

enum GifPathLoopKind : std::uint32_t {
    GifLoopGeneric = 0,
    GifLoopAdOnly = 1,
    GifLoopStqRgbaXyzf2 = 2,
    GifLoopStqRgbaXyz2 = 3,
};

struct GifPathState {
    std::uint64_t tag[2] = {};
    std::uint32_t loopsLeft = 0;
    std::uint32_t regCount = 0;
    std::uint32_t regIndex = 0;
    std::uint32_t loopKind = 0;
    std::uint8_t regIds[16] = {};
};

using GSPackedRegHandler = void (*)(GSState& gs, const std::uint8_t* quadword);
using GSRegHandler = void (*)(GSState& gs, const std::uint64_t* value);
using GSCombinedHandler = void (*)(GSState& gs, const std::uint8_t* data, std::uint32_t count);

// ---- The bounds of a draw's vertices ----

class GSVertexBounds {
public:
    explicit GSVertexBounds(GSState* owner);

    void Update(const GSKickVertex* vertices, const std::uint16_t* indices,
                std::uint32_t vertexCount, std::uint32_t indexCount, int primClass);

    // The table slot of a draw's attributes.
    static int PassIndex(int primClass, GIFRegPRIM prim, GIFRegTEX0 tex0);

    using Pass = void (*)(GSVertexBounds& b, const GSKickVertex* v, const std::uint16_t* idx,
                          std::uint32_t count);

    bool overflowReported = false;
    GSState* state = nullptr;
    Pass passes[64] = {};
    std::int32_t primClass = 7;
    std::int32_t minColour[4] = {};
    float minPos[4] = {};
    float minTex[4] = {};
    std::int32_t maxColour[4] = {};
    float maxPos[4] = {};
    float maxTex[4] = {};
    std::int32_t alphaRange[4] = {};
    bool alphaRangeValid = false;
    std::uint32_t equal = 0;
    std::uint32_t nanTex = 0;
    std::uint32_t filter = 0;
    float lodMin = 0.0f;
    float lodMax = 0.0f;
};

// ---- The state ----

class GSState : public GSAlignedClass<32> {
public:
    static constexpr std::uint32_t kSavestateVersion = 10;
    static constexpr std::size_t kSavestateSize = 4195853;
    static constexpr std::size_t kTransferBufferBytes = 4 * 1024 * 1024;

    // Flush reasons the entry points pass.
    static constexpr std::uint32_t kFlushReopen = GSFlushReopen;
    static constexpr std::uint32_t kFlushVsync = GSFlushVsync;

    GSState();
    virtual ~GSState();
    GSState(const GSState&) = delete;
    GSState& operator=(const GSState&) = delete;

    // ---- Virtual operations, in slot order after the destructor. ----
    // Renderers that draw antialiased edges by coverage say so; the base
    // draws none.
    virtual bool IsCoverageAlphaSupported() { return false; }
    virtual void Reset(bool hardReset);
    virtual void UpdateSettings(const GSConfigOptions& old);
    virtual void Draw() = 0;
    virtual void PurgeTextureCache(bool sources, bool targets, bool hashCache);
    virtual void ReadbackTextureCache();
    virtual void NotifyLocalMemoryWrite(GIFRegBITBLTBUF bitbltbuf, const GSVector4i& rect);
    virtual void PrepareLocalMemoryRead(GIFRegBITBLTBUF bitbltbuf, const GSVector4i& rect,
                                        bool clutOnly);
    virtual void Move();
    // Before local memory is read whole (a savestate): renderers that draw
    // into it on other threads finish what they have queued. The base draws
    // on the caller's thread and has nothing to wait for.
    virtual void FinishLocalMemoryWrites() {}
    // After a CSM1 CLUT load from local memory: a renderer whose targets
    // hold pixels local memory does not takes the palette from the target
    // at CBP instead. The base's local memory is current.
    virtual void LoadClutFromTarget(GIFRegTEX0) {}

    void SetRegsMem(GSPrivilegedRegs* regs) { privRegs = regs; }
    GSPrivilegedRegs* Regs() const { return privRegs; }

    // ---- GIF paths ----
    void TransferPath1(const std::uint8_t* data, std::uint32_t count);
    void TransferPath2(const std::uint8_t* data, std::uint32_t count);
    void TransferPath3(const std::uint8_t* data, std::uint32_t count);
    // A path's record as reading the tag (lo, hi) leaves it; a PACKED list of
    // ST, RGBAQ, XYZF2 repeated three or four times becomes one of three
    // registers with as many more loops.
    static void DecodePathTag(GifPathState& path, std::uint64_t lo, std::uint64_t hi);
    // The GIF soft reset of the paths in `mask`.
    void SoftResetPaths(std::uint8_t mask);
    std::uint8_t LastSoftResetMask() const { return m_lastSoftResetMask; }

    // ---- Handler tables ----
    void ResetHandlers();
    void InstallKickHandlersSet1();
    void InstallKickHandlersSet2();
    void SelectKickHandlers();
    void ApplyTEX0(int context, GIFRegTEX0 value);
    // The register write of `address` with `value`, as an A+D quadword makes it.
    void WriteRegister(std::uint32_t address, std::uint64_t value) {
        regHandlers[address & 0x7F](*this, &value);
    }
    // The PRIM write of a register or of a tag's PRIM field.
    void WritePRIM(std::uint64_t value);

    // ---- Pending draws ----
    bool NeedsFlushForStateChange();
    void FlushIfContextChanged() {
        if (dirtyRegs != 0 && curIndexList->count != 0) {
            FlushIfContextChangedSlow();
        }
    }
    void FlushIfContextChangedSlow();
    // Draws what is pending.
    void Flush(std::uint32_t reason);
    void FlushPendingDraws(bool onlyFirst, bool useReason, std::uint32_t reason);
    void DrawPendingDraw(std::uint32_t reason);
    void DrawQueuedPrimitives();
    void RecordDrawContext();
    void SaveContextToRecord();
    bool TryBufferDraw();
    void OpenPendingDraw();
    bool TestPrimitiveOverlap(std::uint32_t n);
    void GrowVertexBuffer();
    void ResetDrawSlots();
    // The vertex registers written by A+D or REGLIST, one per PRIM type and
    // handler set.
    template <int Row, int Set> static void SetXYZF2AD(GSState& s, const std::uint64_t* v);
    template <int Row, int Set> static void SetXYZF3AD(GSState& s, const std::uint64_t* v);
    template <int Row, int Set> static void SetXYZ2AD(GSState& s, const std::uint64_t* v);
    template <int Row, int Set> static void SetXYZ3AD(GSState& s, const std::uint64_t* v);
    template <int Row, int Set, bool F>
    static void SetXYZ2FormAD(GSState& s, const std::uint64_t* v);
    template <int Row, bool F> static void SetXYZ3FormAD(GSState& s, const std::uint64_t* v);
    // Set 1's check that a primitive samples what the pending draw writes.
    template <int Prim> void AutoFlushOverlapCheck();
    // True for antialiased lines and triangles.
    bool IsAA1LineOrTriangle() const;
    void CountExtraDraw() { ++g_gs_draw_counter; }

    // The last reason `Flush` was called with (0 before the first one after
    // construction).
    std::uint32_t LastFlushReason() const { return m_lastFlushReason; }

    // With `sizeOnly` stores the savestate size in `data.size`; otherwise
    // writes the savestate into `data.data` (at least that many bytes). 0 on
    // success, -1 for a missing or short buffer.
    int Freeze(GSFreezeData& data, bool sizeOnly);
    // Loads an image of any version up to the current one. A missing, short,
    // newer or damaged image is refused (-1) and leaves the state as it was.
    int Defrost(const GSFreezeData& data);
    // The image size of savestate version `version` (newer ones as the
    // current one).
    static std::size_t SavestateSize(std::uint32_t version);

    // From SMODE1 and SMODE2: 1 NTSC, 2 PAL, 4 progressive 480p, 5 and 6
    // the HD modes, 0 and 3 modes without a table row.
    int GetVideoMode() const;
    // The video mode's refresh rate; 0 (with a log line) for a mode without
    // one.
    float DisplayRefreshRate() const;
    bool HasOddVerticalFrontPorch() const;
    bool IsInterlaced() const;
    void ResetDisplayCircuits();

    void CountDraw() { ++g_gs_draw_counter; }

    // The offset that keeps upscaled sprites on their texels, from the
    // half-pixel offset mode.
    static float UpscaleOffsetBias(const GSRenderer& renderer);

    GSDisplayCircuits& DisplayCircuits() { return display; }
    const GSDisplayCircuits& DisplayCircuits() const { return display; }
    GSLocalMemory& LocalMemory() { return mem; }

    // ---- Image transfers ----
    // Host-to-local bytes of an IMAGE tag or HWREG.
    void WriteImageData(const std::uint8_t* data, std::uint32_t bytes);
    // Writes what the open host-to-local transfer has buffered.
    void CompleteImageWrite();
    // Flushes the pending draws the transfer in BITBLTBUF, TRXPOS and TRXREG
    // would disturb, and marks the CLUT stale where it writes its source.
    void CheckTransferOverlap(bool localMove);
    // The TRXDIR write: opens, moves or ends a transfer.
    void WriteTRXDIR(std::uint64_t value);

    // ---- Draw dumps of the draw being drawn ----
    void DumpDrawText(bool writeContext, bool writeVertices, bool writeTransfers);
    void DumpVertexText(const char* path) const;
    // Nothing is created when no transfer was recorded since the last draw.
    void DumpTransferText(const char* path) const;
    void DumpTransfers() const;
    // The counters' change since the previous statistics file.
    void DumpDrawStatistics();

    // ---- Texture-area queries of the current draw ----
    // TEX0 of mipmap level `level` (0-6) of the active context.
    GIFRegTEX0 MipLevelTEX0(int level) const;
    GSTextureUsage TextureUsageRect(GIFRegTEX0 tex0, GIFRegCLAMP clamp, bool linear,
                                    bool clampToSize);
    // Two triangles (six indices) that make one axis-aligned rectangle, as
    // the two corners of the equivalent sprite; sprites are copied out.
    bool TrianglePairToSprite(const GSKickVertex* vertices, const std::uint16_t* indices,
                              GSKickVertex& first, GSKickVertex& second) const;
    // The draw's triangles pair up into rectangles (variant1: the variant
    // whose pairs continue 8 pixels apart); cached per draw.
    bool IsAxisAlignedQuadList(bool variant1);
    // ---- Batches of primitives that cannot overlap ----
    // 2 when the draw is one batch, 1 when it splits. With recordSizes the
    // batch sizes go to batchSizes; with recordRects their pixel rectangles
    // (scaled) to batchRects; with limit (and no sizes) batches are counted
    // up to *limit and the count stored there.
    int PrimClassBounds(bool recordSizes, bool recordRects, float scale, std::uint32_t* limit);
    int SplitPointBatches(bool recordSizes, bool recordRects, float scale, std::uint32_t* limit);
    int SplitLineBatches(bool recordSizes, bool recordRects, float scale, std::uint32_t* limit);
    int SplitTriangleBatches(bool recordSizes, bool recordRects, float scale, std::uint32_t* limit);
    int SplitSpriteBatches(bool recordSizes, bool recordRects, float scale, std::uint32_t* limit);
    // 2 when the draw cannot overlap itself, 1 when a sprite draw splits,
    // 0 when undecided.
    int QuickOverlapCheck(bool recordSizes);
    // Sets overlapKind for the current draw.
    void ClassifyOverlap();
    // The sprites form a column, a row, or page-high columns (the last sets
    // spriteStripKind to 2).
    bool DetectSpriteStrip();
    // A triangle strip run from index `start`: its index count (0: none).
    std::uint32_t MatchTriangleStrip(std::uint32_t start) const;
    // A run of strip triangles: indices [start, start + count).
    struct StripRun {
        std::uint32_t start = 0;
        std::uint32_t count = 0;
    };
    // Strip runs side by side from `start`, as the rows of a grid lie: the
    // index count of the chain (0: no run there). The run found after the
    // chain, not joined, is left in `carried` so the next call at its start
    // need not match it again.
    std::uint32_t MatchStripChain(std::uint32_t start, StripRun& carried) const;

    // Pixel box P and (for textured triangles and sprites) texel box T of
    // two vertices: per-axis minimum and maximum, or with keepOrder the two
    // vertices in order with an axis swapped in both where the second lies
    // before the first.
    void PrimitivePixelAndTexBounds(const GSKickVertex& first, const GSKickVertex& second,
                                    float pixels[4], float texels[4], bool keepOrder) const;
    // Snaps a sprite's pixel box to the first and last pixel centres it
    // covers and moves its texel box alike; true when its y order was
    // reversed.
    static bool SnapSpriteToPixels(float pixels[4], float texels[4], bool restoreOrder);
    // Rewrites a draw whose S/Q or T/Q reach `limits` (S, T in S/Q units;
    // with clampAware only the clamped axes count) or are NaN: each such
    // primitive's coordinate is pinned to the limit (0 when it spans both),
    // on de-indexed vertices.
    void RewriteLargeSTForPrim(const float limits[4], bool clampAware);

    // ---- Alpha and blend queries of the current draw ----
    // texMax above 499: the texture's alpha comes from its format.
    void CalcAlphaRange(int texMin, int texMax);
    const std::int32_t* GetAlphaRange();
    void ClampAlphaRangeToTest(int atst, int aref);
    // True when the alpha test answers alike for every pixel; the failing
    // pixels' action is then folded into the masks (zMask -1: no depth
    // writes).
    bool TryAlphaTest(std::uint32_t& frameMask, int& zMask);
    bool BlendKeepsSourceColour();
    bool NeedsCoverageAA1();
    bool PrimitivesHaveFlatColor() const;
    bool IsMipmapping() const;
    bool IsMipmapFilter() const;

    // ---- Handler tables ----
    GSPackedRegHandler packedHandlers[16] = {};
    GSPackedRegHandler kickPackedHandlers[8][4] = {};
    GSRegHandler regHandlers[256] = {};
    GSRegHandler kickRegHandlers[8][4] = {};
    GSCombinedHandler stqRgbaXyzf2Handler = nullptr;
    GSCombinedHandler stqRgbaXyz2Handler = nullptr;
    GSCombinedHandler stqRgbaXyzf2Handlers[8] = {};
    GSCombinedHandler stqRgbaXyz2Handlers[8] = {};

    std::uint8_t* transferBuffer = nullptr;

    alignas(16) GSKickVertex kickVertex = {};
    float pendingQ = 1.0f;
    alignas(16) std::int32_t offsetVec[4] = {};

    std::int32_t slotCount = 1;
    std::int32_t curSlot = 0;
    bool overlapTestPending = false;
    std::uint32_t vertexCapacity = 0;

    GSVertexQueue queues[3];
    GSVertexQueue* curQueue = &queues[0];
    GSIndexList indexLists[3];
    GSIndexList* curIndexList = &indexLists[0];
    GSVertexQueue spareQueue;
    GSIndexList spareIndexList;
    GSPendingDraw records[3];

    GSVertexBounds vertexTrace{this};
    GifPathState paths[4];
    GSDrawEnvRegs* activeEnv = nullptr;
    GSPrivilegedRegs* privRegs = nullptr;
    GSLocalMemory mem;
    GSDrawEnvRegs curEnv;
    GSDrawEnvRegs drawEnv;
    GSDrawEnvRegs savedEnv;
    GSDrawContextRegs* activeContext = nullptr;
    std::int32_t drawRect[4] = {};

    bool scissorEmpty = false;
    bool nativeScale = true;
    bool mipmapOption = false;
    bool texFlushSeen = false;
    bool clutBaseChanged = false;
    std::uint8_t scanMaskFrames = 0;

    std::uint32_t dirtyRegs = 0;
    std::int32_t drawContext = -1;

    GSImageTransfer imageTransfer;
    // The GS dump being recorded, if any: every GIF path transfer is
    // appended to it as it was consumed.
    std::unique_ptr<GSDumpBase> dumpWriter;
    // Local-memory writes recorded since the renderer last emptied the list.
    std::vector<GSTransferRecord> transfers;
    // The answers of IsAxisAlignedQuadList for the current draw, per variant.
    bool quadCacheValid[2] = {};
    bool quadCacheAnswer[2] = {};
    // How the current draw may overlap itself (1, 2 or 3), kept by the
    // renderers.
    std::int32_t overlapKind = 1;
    // Kept by the hardware renderer for the overlap queries.
    std::int32_t hwDrawRect[4] = {};
    std::int32_t stripSize[2] = {};
    std::int32_t spriteStripKind = 0;
    // The batches of the current draw (PrimClassBounds).
    std::vector<std::uint64_t> batchSizes;
    std::vector<GSVector4i> batchRects;
    // The performance counters at the last draw-statistics file.
    GSStatistics perfDrawLast = {};

    std::uint32_t flushReason = GSFlushNone;
    GSDisplayCircuits display;

    // Refreshes `activeContext`, `offsetVec` and `scissorEmpty` from the
    // environment `activeEnv` points at.
    void RefreshActiveContext();

protected:
    template <int Path> void Transfer(const std::uint8_t* data, std::uint32_t count);
    void SwitchToSlot(int j);
    // Marks the CLUT stale where a pending draw may write its source blocks.
    void MarkClutSourceOverwrites();
    void GrowBuffer(void** buffer, std::size_t keepBytes, std::size_t newBytes, bool isVertices);

    std::uint32_t m_lastFlushReason = 0;
    std::uint8_t m_lastSoftResetMask = 0;
};

} // namespace OrvexGs
