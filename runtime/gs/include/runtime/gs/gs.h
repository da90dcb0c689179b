#pragma once

// The CPU GS: the GS front end that parses GIF packets and keeps the GS
// registers, the raster backend interface behind it, and the CPU backend with
// GS local memory in the console's page/block/column arrangement, transfers,
// clears, CLUT state and the display frame.

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veskar2 {

// ---- Formats and local memory -------------------------------------------

namespace gs {
inline constexpr uint32_t localMemoryBytes = 0x400000u;
inline constexpr uint32_t pageBytes = 8192u;
inline constexpr uint32_t pageCount = 512u;
inline constexpr uint32_t displayPitch = 2560u; // 640 RGBA pixels
inline constexpr uint32_t displayFrameBytes = 640u * 512u * 4u;

enum Psm : uint8_t {
    PSMCT32 = 0x00,
    PSMCT24 = 0x01,
    PSMCT16 = 0x02,
    PSMCT16S = 0x0A,
    PSMT8 = 0x13,
    PSMT4 = 0x14,
    PSMT8H = 0x1B,
    PSMT4HL = 0x24,
    PSMT4HH = 0x2C,
    PSMZ32 = 0x30,
    PSMZ24 = 0x31,
    PSMZ16 = 0x32,
    PSMZ16S = 0x3A,
};

// The thirteen codes local memory knows, in table order.
inline constexpr std::array<uint8_t, 13> supportedFormats = {
    PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8,  PSMT4,   PSMT8H,
    PSMT4HL, PSMT4HH, PSMZ32,  PSMZ24,   PSMZ16, PSMZ16S,
};

// Flush reasons handed to the batch.
enum FlushReason : uint8_t {
    flushFull = 0,
    flushTargetChange = 1,
    flushTargetOverlap = 2,
    flushReadsPendingWrites = 3,
    flushWritesPendingReads = 4,
    flushTrackMismatch = 5,
    flushDrawAlone = 6,
    flushClut = 7,
    flushTransfer = 8,
    flushTextureFlush = 9,
    flushCapture = 10,
    flushIdle = 11,
    flushReadback = 12,
    flushOther = 13,
};
} // namespace gs

struct TexturePageWindow;

using PixelReader = uint32_t (*)(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x,
                                 uint32_t y);
using PixelWriter = void (*)(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
                             uint32_t value);
using PixelOffsetFunction = uint32_t (*)(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
using TexelReader = uint32_t (*)(TexturePageWindow* window, const uint8_t* memory, uint32_t bp,
                                 uint32_t bw, uint32_t x, uint32_t y);
using TexelQuadReader = void (*)(TexturePageWindow& window, const uint8_t* memory, uint32_t bp,
                                 uint32_t bw, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1,
                                 uint32_t out[4]);

// Fills the eight page layout tables; safe to call from any thread, any
// number of times (the work is done once).
void buildPageLayouts();

PixelReader pixelReaderFor(uint32_t psm);
PixelWriter pixelWriterFor(uint32_t psm);
PixelOffsetFunction selectPixelOffsetFunction(uint32_t psm);
TexelReader selectTexelReader(uint32_t psm);
TexelQuadReader selectTexelQuadReader(uint32_t psm);
uint32_t readPixelByFormat(TexturePageWindow* window, const uint8_t* memory, uint32_t psm,
                           uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);
uint32_t bitsPerPixel(uint32_t psm);

struct PageRange {
    uint32_t first = 0;
    uint32_t count = 0;
};

PageRange pageRangeOf(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t x1,
                      uint32_t y1);
// Two page ranges share a page (ranges wrap at the end of local memory).
bool pageRangesOverlap(PageRange a, PageRange b);

struct PageSet {
    uint64_t words[8] = {};

    static PageSet fromRange(PageRange range);
    bool intersects(PageRange range) const;
    bool intersects(const PageSet& other) const;
    bool contains(uint32_t page) const { return (words[(page & 511) >> 6] >> (page & 63)) & 1; }
    PageSet& operator|=(const PageSet& other);
    bool empty() const;
};

struct GSRasterPrim;

// The page cache through which texture reads and CLUT loads read local
// memory; it serves pages that the running draw writes from a private copy.
struct TexturePageWindow {
    static constexpr uint32_t none = 0xFFFFFFFFu;

    struct Access {
        uint32_t tagDraw = 0;
        uint32_t tagRow = 0;
        uint32_t tagColumn = 0;
        uint32_t number = 0;
        bool valid = false;
    };

    alignas(64) uint8_t copy[gs::pageBytes] = {};
    uint32_t currentPage = none;
    bool servingCopy = false;
    bool protect = false;
    bool trace = false;
    uint32_t tagDraw = 0;
    uint32_t tagRow = none;
    uint32_t tagColumn = none;
    uint32_t accessCount = 0;
    uint32_t lastTracedPage = none;
    Access lastAccess;
    Access previousAccess;
    bool previousSameTags = false;
    uint32_t rangeFirst[2] = {0, 0};
    uint32_t rangeCount[2] = {0, 0};

    // Where the element at this byte address is read.
    const uint8_t* lookup(const uint8_t* memory, uint32_t byteAddress);
    // Set-up before a draw runs on the serial path.
    void prepareForDraw(const uint8_t* memory, const GSRasterPrim& prim);
    // Before a write to this page range: keep the page the reader is on as it
    // was.
    void protectAgainst(const uint8_t* memory, PageRange written);
    void forgetPage() {
        currentPage = none;
        servingCopy = false;
    }
};

// ---- Records shared by the front end and the backend --------------------

struct GSRasterVertex {
    float x = 0.0f;
    float y = 0.0f;
    double z = 0.0;
    uint8_t r = 0, g = 0, b = 0, a = 0;
    float q = 1.0f;
    float s = 0.0f;
    float t = 0.0f;
    uint16_t u = 0;
    uint16_t v = 0;
    uint8_t f = 0;
};

struct TextureState {
    uint32_t tbp0 = 0;
    uint8_t tbw = 0;
    uint8_t psm = 0;
    uint8_t tw = 0;
    uint8_t th = 0;
    uint8_t tcc = 0;
    uint8_t tfx = 0;
    uint32_t cbp = 0;
    uint8_t cpsm = 0;
    uint8_t csm = 0;
    uint8_t csa = 0;
    uint8_t cld = 0;
};

struct TexClut {
    uint8_t cbw = 0;
    uint8_t cou = 0;
    uint16_t cov = 0;
};

struct TexaRecord {
    uint8_t ta0 = 0;
    uint8_t aem = 0;
    uint8_t ta1 = 0;
};

struct GSContext {
    // FRAME
    uint32_t fbp = 0;
    uint32_t fbw = 10;
    uint8_t framePsm = 0;
    uint32_t fbmsk = 0;
    // SCISSOR
    uint16_t scax0 = 0, scax1 = 639, scay0 = 0, scay1 = 447;
    // TEX0
    TextureState tex;
    // XYOFFSET (12.4 fixed point)
    uint16_t ofx = 0;
    uint16_t ofy = 0;
    // ZBUF
    uint32_t zbp = 0;
    uint8_t zbufPsm = 0x30;
    uint8_t zmsk = 0;
    // Raw registers.
    uint64_t tex1 = 0;
    uint64_t miptbp1 = 0;
    uint64_t miptbp2 = 0;
    uint64_t clamp = 0;
    uint64_t alpha = 0;
    uint64_t test = 0;
    uint64_t fba = 0;
};

struct GSRasterPrim {
    GSRasterVertex vertices[3];
    uint8_t vertexCount = 0;
    GSContext context;
    // Active primitive type, IIP, TME, FGE, ABE, AA1, FST, CTXT.
    uint8_t attributes[8] = {};
    uint8_t fix = 0;
    TexaRecord texa;
    TexClut texclut;
    uint8_t pabe = 0;
    uint64_t scanmsk = 0;
    uint64_t dimx = 0;
    uint64_t dthe = 0;
    uint64_t colclamp = 0;
    uint8_t fogcol[3] = {};
    uint16_t textureWidth = 1;
    uint16_t textureHeight = 1;
    uint8_t linearFilter = 0;
};

struct GSTransferSetup {
    uint32_t sbp = 0;
    uint8_t sbw = 0;
    uint8_t spsm = 0;
    uint32_t dbp = 0;
    uint8_t dbw = 0;
    uint8_t dpsm = 0;
    uint16_t ssax = 0, ssay = 0, dsax = 0, dsay = 0, dir = 0, rrw = 0, rrh = 0;
    uint32_t xdir = 3;
};

struct FrameCandidate {
    uint32_t base = 0; // pages for the contexts' frames, blocks for the capture
    uint32_t fbw = 0;
    uint8_t psm = 0;
    uint32_t extra = 0; // FBMSK of a context frame; 0 for the capture
};

struct DisplayRecord {
    uint64_t pmode = 0;
    uint64_t smode2 = 0;
    uint64_t dispfb1 = 0;
    uint64_t display1 = 0;
    uint64_t dispfb2 = 0;
    uint64_t display2 = 0;
    uint64_t bgcolor = 0;
    uint64_t vsyncCount = 0;
    FrameCandidate frameCandidates[3];
    uint32_t substituteTarget = 0;
    uint8_t substituteValid = 0;
};

struct DisplayFrame {
    std::vector<uint8_t> pixels; // RGBA rows, gs::displayPitch bytes apart
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t displayedBase = 0;
    uint32_t shownBase = 0;
    uint8_t substituted = 0;
    // The vertical blank whose display registers (and, from a capture, whose
    // local memory) the picture shows.
    uint64_t vsyncCount = 0;
};

struct TransferStatus {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t total = 0;
    uint32_t done = 0;
    uint32_t direction = 3;
    uint64_t remainingReadback = 0;
};

using Palette = std::array<uint32_t, 256>;

// ---- Rasterization core records -----------------------------------------

// The latest texture sample of a band: which draw, row and column sampled.
struct GSSampleMark {
    uint32_t drawIndex = 0;
    int32_t row = 0;
    int32_t column = 0;
    uint8_t valid = 0;
};

// One tracked write: where it went and the element's bytes before it. `size`
// is the element's own width in bytes (2 for the 16-bit formats, else 4), so
// a restore puts back exactly what the write replaced.
struct GSUndoRecord {
    uint32_t drawIndex = 0;
    int32_t row = 0;
    int32_t column = 0;
    uint32_t offset = 0;
    uint32_t previous = 0;
    uint8_t size = 4;
};

struct GSBandStats {
    uint64_t box = 0;
    uint64_t inside = 0;
    uint64_t written = 0;
    uint64_t texsamples = 0;
    uint64_t bigbox = 0;
    uint64_t biginside = 0;
};

// What one rasterizer call may touch: its rows and the buffers private to the
// band.
struct GSRasterBand {
    int32_t rowBegin = INT32_MIN;
    int32_t rowEnd = INT32_MAX;
    TexturePageWindow* pageWindow = nullptr;
    GSSampleMark* sampleMark = nullptr;
    uint32_t drawIndex = 0;
    const Palette* clutSnapshot = nullptr;
    bool tracked = false;
    std::vector<GSUndoRecord>* undoLog = nullptr;
    const PageSet* trackedPages = nullptr;
    GSBandStats* stats = nullptr;
    bool spansAllowed = false;
};

// The pixel pipeline's per-primitive set-up.
struct GSPixelSetup {
    const GSRasterPrim* state = nullptr;
    uint8_t fog = 0;
    uint32_t frameBase = 0;
    uint32_t frameWidth = 1;
    uint32_t framePsm = 0;
    uint32_t zBase = 0;
    uint32_t zPsm = 0;
    uint32_t depthTest = 0;
    // ZTE set and ZBUF.ZMSK clear: the pixels that pass store their depth.
    bool depthWrite = false;
    bool readForDestAlpha = false;
    bool frame16 = false;
    bool forceAlpha = false;
    uint8_t blendA = 0, blendB = 0, blendC = 0, blendD = 0;
    uint8_t blendFix = 0;
    // COLCLAMP.CLAMP: blended channels clamp to 0..255; without it they keep
    // their low 8 bits.
    bool colourClamp = true;
    PixelOffsetFunction frameOffset = nullptr;
    PixelOffsetFunction zOffset = nullptr;
    std::vector<GSUndoRecord>* undoLog = nullptr;
    const PageSet* trackedPages = nullptr;
    uint32_t drawIndex = 0;
};

// One axis of a texel position after wrapping.
struct GSTexelCoord {
    int32_t first = 0;
    int32_t second = 0;
    float fraction = 0.0f;
};

struct GSTextureSampler {
    const GSRasterPrim* state = nullptr;
    uint32_t format = 0;
    uint32_t textureBase = 0;
    uint32_t textureBufferWidth = 0;
    const Palette* palette = nullptr;
    TexturePageWindow* pageWindow = nullptr;
    TexelReader readTexel = nullptr;
    TexelQuadReader readTexelQuad = nullptr;
    uint32_t width = 1;
    uint32_t height = 1;
    uint8_t wrapU = 0, wrapV = 0;
    uint16_t minU = 0, maxU = 0, minV = 0, maxV = 0;
    uint8_t bilinear = 0;
};

// Up to 32 shaded pixels of one row for a batched writer.
struct GSSpanBatch {
    int32_t count = 0;
    int32_t column[32];
    uint32_t depth[32];
    uint8_t red[32], green[32], blue[32], alpha[32];
    uint8_t fog[32];
};

class GSCpuBackend;

// One row of a textured sprite for a sprite span variant; the columns' u
// positions come from the calling thread's column table.
struct GSSpriteSpan {
    const int32_t* first;
    const int32_t* last;
    const GSRasterBand* band;
    const int32_t* row;
    GSCpuBackend* backend;
    const GSTextureSampler* sampler;
    const GSTexelCoord* v;
    const TextureState* tex;
    const uint8_t* red;
    const uint8_t* green;
    const uint8_t* blue;
    const uint8_t* alpha;
    const uint32_t* depth;
    const GSRasterVertex* vertex;
    uint64_t* written;
    const GSPixelSetup* setup;
};

// One group of covered pixels of a textured triangle row.
struct GSTriangleSpan {
    const int32_t* count;
    const float* w0;
    const float* w1;
    const float* w2;
    const GSRasterVertex* v0;
    const GSRasterVertex* v1;
    const GSRasterVertex* v2;
    const GSRasterPrim* state;
    const uint32_t* texels;
    const GSRasterPrim* texState;
    const int32_t* columns;
    uint64_t* written;
    GSCpuBackend* backend;
    const GSPixelSetup* setup;
    const int32_t* row;
    const uint32_t* depth; // of the covered pixels, in column order
};

using SpriteSpanFunction = void (*)(const GSSpriteSpan& span);
using TriangleSpanFunction = void (*)(const GSTriangleSpan& span);
using SpanBatchWriter = uint32_t (*)(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                                     GSSpanBatch& batch);

// Wraps and clamps one texel-space coordinate by the wrap mode (0 REPEAT,
// 1 CLAMP, 2 REGION_CLAMP, 3 REGION_REPEAT).
GSTexelCoord wrapTexelCoord(float coordinate, uint32_t size, uint32_t mode, int32_t lo, int32_t hi,
                            bool bilinear);
// The texture function: the vertex colour with the texel, by TFX and TCC.
uint32_t combineTexel(const TextureState& tex, uint8_t rv, uint8_t gv, uint8_t bv, uint8_t av,
                      uint8_t rt, uint8_t gt, uint8_t bt, uint8_t at);
void initPixelSetup(GSPixelSetup& setup, const GSRasterPrim& prim);
void initBandPixelSetup(GSPixelSetup& setup, const GSRasterPrim& prim, const GSRasterBand& band);
bool passesDestinationAlphaTest(uint64_t test, uint32_t framePsm, uint32_t value);
uint32_t readPixelValue(uint32_t psm, const uint8_t* at);
void writePixelValue(uint32_t psm, uint8_t* at, uint32_t value);

void spriteSpanCT32Z32(const GSSpriteSpan& span);
void spriteSpanCT32Z24(const GSSpriteSpan& span);
void spriteSpanCT32Z16S(const GSSpriteSpan& span);
void spriteSpanCT24Z32(const GSSpriteSpan& span);
void spriteSpanCT24Z24(const GSSpriteSpan& span);
void spriteSpanCT24Z16S(const GSSpriteSpan& span);
void spriteSpanGeneral(const GSSpriteSpan& span);
void triangleSpanCT32Z32(const GSTriangleSpan& span);
void triangleSpanCT32Z24(const GSTriangleSpan& span);
void triangleSpanCT32Z16S(const GSTriangleSpan& span);
void triangleSpanCT24Z32(const GSTriangleSpan& span);
void triangleSpanCT24Z24(const GSTriangleSpan& span);
void triangleSpanCT24Z16S(const GSTriangleSpan& span);
void triangleSpanGeneral(const GSTriangleSpan& span);
uint32_t writeSpanBatchCT32Z32(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                               GSSpanBatch& batch);
uint32_t writeSpanBatchCT32Z24(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                               GSSpanBatch& batch);
uint32_t writeSpanBatchCT32Z16S(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                                GSSpanBatch& batch);
uint32_t writeSpanBatchCT24Z32(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                               GSSpanBatch& batch);
uint32_t writeSpanBatchCT24Z24(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                               GSSpanBatch& batch);
uint32_t writeSpanBatchCT24Z16S(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                                GSSpanBatch& batch);

// True when PLEXO_GS_STATS is in the environment (read once).
bool gsStatsEnabled();

// ---- Renderer statistics ------------------------------------------------

// Process-wide counters, read and zeroed by each report.
struct GSStatsCounters {
    std::atomic<uint64_t> primitives[8] = {};
    std::atomic<uint64_t> texturedDraws{0};
    std::atomic<uint64_t> batches[3] = {};
    std::atomic<uint64_t> batchDraws[3] = {};
    std::atomic<uint64_t> batchWork[3] = {};
    std::atomic<uint64_t> aloneDraws{0};
    std::atomic<uint64_t> trackedStarts[2] = {};
    std::atomic<uint32_t> lastTrackedStart[7] = {};
    std::atomic<uint64_t> flushes[14] = {};
    std::atomic<uint64_t> undoRecords{0};
    std::atomic<uint64_t> pixelCounts[6] = {};
    std::atomic<uint64_t> threadTime[12] = {};
    std::atomic<uint64_t> lastReport{0};
};

GSStatsCounters& gsStats();
// The steady clock in nanoseconds; tests put a clock of their own in.
using GsStatsClock = uint64_t (*)();
void setGsStatsClock(GsStatsClock clock);
uint64_t gsStatsNow();
void addBandStats(const GSBandStats& stats);
// Writes the six groups of "[gsstats]" lines when five seconds have passed.
void reportGsStats();

namespace gs {
enum TimeCategory : uint8_t {
    timeTracked = 0,
    timeUntracked = 1,
    timeSerialBatch = 2,
    timeAlone = 3,
    timeClut = 4,
    timeTransfer = 5,
    timeUpload = 6,
    timeCapture = 7,
    timeClear = 8,
    timeSubmitOther = 9,
    timeOther = 10,
    timeIdle = 11,
};
} // namespace gs

// Charges the time of a section, less its nested sections, to a category.
class GsTimeScope {
public:
    explicit GsTimeScope(uint8_t category);
    ~GsTimeScope() { end(); }
    GsTimeScope(const GsTimeScope&) = delete;
    GsTimeScope& operator=(const GsTimeScope&) = delete;
    void end();

private:
    uint8_t category_;
    bool enabled_;
    uint64_t start_ = 0;
    uint64_t savedNested_ = 0;
};

// ---- GS thread commands -------------------------------------------------

struct GSCommand {
    enum Kind : uint8_t {
        draw = 0,
        textureState = 1,
        beginTransfer = 2,
        transferData = 3,
        textureFlush = 4,
        clear = 5,
        writePixel = 6,
        capture = 7,
    };
    uint8_t kind = draw;
    GSRasterPrim prim;
    TextureState tex;
    TexClut texclut;
    GSTransferSetup transfer;
    std::vector<uint8_t> data;
    GSContext context;
    uint32_t colour = 0;
    uint32_t pixel[6] = {}; // PSM, base, width, x, y, value
    DisplayRecord record;
};

// ---- Raster backend -----------------------------------------------------

class GSRasterBackend {
public:
    virtual ~GSRasterBackend() = default;
    virtual void initialize(uint8_t* localMemory, uint32_t size) = 0;
    virtual void resetState() = 0;
    virtual void draw(const GSRasterPrim& prim) = 0;
    virtual void textureState(const TextureState& tex, const TexClut& texclut) = 0;
    virtual void beginTransfer(const GSTransferSetup& setup) = 0;
    virtual void transferData(const uint8_t* data, uint32_t size) = 0;
    virtual void sync() = 0;
    virtual void textureFlush() = 0;
    virtual void waitIdle(uint8_t reason) = 0;
    virtual DisplayFrame& buildDisplayFrame(DisplayFrame& out, const DisplayRecord& record) = 0;
    virtual bool clearFramebuffer(const GSContext& context, uint32_t rgba) = 0;
    virtual uint32_t readLocalToHost(uint8_t* destination, uint32_t capacity) = 0;
    virtual uint32_t readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                               uint32_t y) = 0;
    virtual void writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y,
                            uint32_t value) = 0;
    virtual void copyLocalMemory(std::vector<uint8_t>& out) = 0;
    virtual TransferStatus& transferStatus(TransferStatus& out) = 0;
};

// The CPU backend. Synchronous, every slot runs on the calling thread;
// asynchronous, command slots queue records for the backend's own GS thread
// and query slots wait for it. With two or more raster workers draws are
// collected into batches whose row bands run on a worker pool.
class alignas(64) GSCpuBackend : public GSRasterBackend {
public:
    GSCpuBackend();
    ~GSCpuBackend() override;
    GSCpuBackend(const GSCpuBackend&) = delete;
    GSCpuBackend& operator=(const GSCpuBackend&) = delete;

    static void* operator new(std::size_t size) {
        return ::operator new(size, std::align_val_t(64));
    }
    static void operator delete(void* p) { ::operator delete(p, std::align_val_t(64)); }

    void initialize(uint8_t* localMemory, uint32_t size) override;
    void resetState() override;
    void draw(const GSRasterPrim& prim) override;
    void textureState(const TextureState& tex, const TexClut& texclut) override;
    void beginTransfer(const GSTransferSetup& setup) override;
    void transferData(const uint8_t* data, uint32_t size) override;
    void sync() override;
    void textureFlush() override;
    void waitIdle(uint8_t reason) override;
    DisplayFrame& buildDisplayFrame(DisplayFrame& out, const DisplayRecord& record) override;
    bool clearFramebuffer(const GSContext& context, uint32_t rgba) override;
    uint32_t readLocalToHost(uint8_t* destination, uint32_t capacity) override;
    uint32_t readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                       uint32_t y) override;
    void writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y,
                    uint32_t value) override;
    void copyLocalMemory(std::vector<uint8_t>& out) override;
    TransferStatus& transferStatus(TransferStatus& out) override;

    uint32_t readPixelUnlocked(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                               uint32_t y) const;
    void writePixelProtected(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y,
                             uint32_t value);
    bool ClearFramebufferNow(const GSContext& context, uint32_t rgba);
    void resetTransferState();
    void resetBatchState();
    void flushBatch(uint8_t reason);
    void completeInFlight();
    // Raster participants: PLEXO_GS_THREADS (1-16), else the hardware
    // threads minus 2 (1-8); read once per process.
    static uint32_t workerCount();
    // The count for this variable text (null when unset) and machine.
    static uint32_t workerCountFor(const char* variable, unsigned hardwareThreads);

    // The GS thread.
    void setAsync(bool on);
    bool isAsync() const { return async_.load(std::memory_order_acquire); }
    void setGuestMemory(uint64_t* privileged);
    void submitCommand(std::unique_ptr<GSCommand> command);
    void waitForGsThread();
    void executeCommand(GSCommand& command);
    // The mutex every body and query takes (held by tests to stall the GS
    // thread).
    std::mutex& backendMutex() { return lock_; }
    uint64_t submittedCommands();
    uint64_t completedCommands();
    size_t queuedCommands();
    // The bytes of the commands submitted and not yet completed: those
    // queued and those the thread has taken.
    uint64_t queuedBytes();
    // The capture of local memory taken at the first command after a vblank.
    bool captureRecord(DisplayRecord& out);

    // The pool of band workers: the starting thread is participant 0.
    class RasterWorkers {
    public:
        explicit RasterWorkers(uint32_t participants);
        ~RasterWorkers();
        RasterWorkers(const RasterWorkers&) = delete;
        RasterWorkers& operator=(const RasterWorkers&) = delete;
        uint32_t participants() const { return participants_; }
        // Runs job(0) .. job(count - 1) on the participants that are awake
        // to take them.
        void runBands(uint32_t count, const std::function<void(uint32_t)>& job);
        void start(const std::function<void(uint32_t)>* job);
        void join();

    private:
        void workerMain(uint32_t index);
        uint32_t participants_;
        std::vector<std::thread> threads_;
        std::mutex lock_;
        std::condition_variable startCv_;
        std::condition_variable doneCv_;
        const std::function<void(uint32_t)>* job_ = nullptr;
        uint64_t generation_ = 0;
        uint32_t inside_ = 0; // workers running the current job
        bool stop_ = false;
    };

    // Batches.
    struct DrawBox {
        int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    };
    static DrawBox drawBox(const GSRasterPrim& prim);
    void queueDraw(const GSRasterPrim& prim);
    void LaunchInFlight(bool tracked, bool inlineRun);
    static void orderBandsByWork(const uint64_t* buckets,
                                 const std::vector<std::pair<int32_t, int32_t>>& bands,
                                 std::vector<uint32_t>& order);
    // Cuts the rows into bands of about equal work from the histogram.
    static void cutBands(const uint64_t* buckets, uint32_t bandCount,
                         std::vector<std::pair<int32_t, int32_t>>& bands);
    void runBand(uint32_t participant);
    void runBandAlone(uint32_t band);
    void restoreTrackedWindow();
    size_t pendingDrawCount() const { return pending_.draws.size(); }
    bool pendingTracked() const { return batchTracked_; }
    // The flush reasons seen by this backend, with or without statistics.
    std::array<uint64_t, 14> flushCounts{};
    std::array<uint64_t, 3> modeCounts{}; // tracked, untracked, serial
    std::array<uint64_t, 3> modeDraws{};
    uint64_t aloneCount = 0;

    // Rasterization.
    void DrawPrimitiveNow(const GSRasterPrim& prim, const Palette* clutSnapshot);
    void RasterizePrimitive(const GSRasterPrim& prim, const GSRasterBand& band);
    void RasterizeTriangle(const GSRasterPrim& prim, const GSRasterBand& band);
    void RasterizeSprite(const GSRasterPrim& prim, const GSRasterBand& band);
    void RasterizeLine(const GSRasterPrim& prim, const GSRasterBand& band);
    void PlotPoint(const GSRasterPrim& prim, const GSRasterBand& band, int32_t x, int32_t y,
                   uint32_t z, uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint8_t f);
    // One pixel through the pixel pipeline; true when it got past the tests.
    bool shadePixel(const GSPixelSetup& setup, int32_t x, int32_t y, uint8_t r, uint8_t g,
                    uint8_t b, uint8_t a, uint8_t f, uint32_t z);
    void setupSampler(GSTextureSampler& sampler, const GSRasterPrim& prim,
                      TexturePageWindow* window, const Palette* snapshot) const;
    uint32_t sampleTexture(const GSTextureSampler& sampler, const GSTexelCoord& u,
                           const GSTexelCoord& v) const;
    uint8_t* localMemoryForWrite() const { return memory_; }
    // The serial draws' pixel totals, kept while statistics are on.
    GSBandStats pixelTotals() const;
    // Adds a draw's or a band's counters to the totals (and to the
    // statistics when they are on).
    void addPixelTotals(const GSBandStats& stats);
    bool countPixels = gsStatsEnabled();
    // Every pixel through the one-pixel pipeline: no row paths and no span
    // variants (the tests compare the fast paths against it).
    bool forcePixelPath = false;

    // CLUT and texture state.
    void loadClutForTexture(const TextureState& tex, const TexClut& texclut);
    void loadClut(const TextureState& tex, const TexClut& texclut);
    void buildPalette(const TextureState& tex, const TexaRecord& texa, Palette& out) const;
    static uint32_t applyTexa(const TexaRecord& texa, uint32_t cpsm, uint32_t colour);
    static bool serialWindowMatchesMemory(const TexturePageWindow& window, const uint8_t* memory);
    void packLocalToHost();

    // Display.
    void composeDisplay(DisplayFrame& out, const DisplayRecord& record);

    const std::array<uint16_t, 512>& clut() const { return clut_; }
    uint64_t clutVersion() const { return clutVersion_; }
    uint32_t clutBase0() const { return clutBase0_; }
    uint32_t clutBase1() const { return clutBase1_; }
    uint64_t primitivesReceived() const { return primitivesReceived_.load(); }
    TexturePageWindow& serialWindow() { return serialWindow_; }
    const uint8_t* localMemory() const { return memory_; }

    std::array<PixelReader, 64> pixelReaders{};
    std::array<PixelWriter, 64> pixelWriters{};

private:
    struct CircuitRead {
        bool ok = false;
        std::vector<uint8_t> picture;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t shownBase = 0;
        bool substituted = false;
    };
    bool readFrameRectangle(std::vector<uint8_t>& picture, const FrameCandidate& record,
                            bool baseInPages, uint32_t width, uint32_t height, uint32_t x0,
                            uint32_t y0, bool keepAlpha) const;
    CircuitRead readCircuit(const DisplayRecord& record, int circuit, uint32_t width,
                            uint32_t height, bool allowSubstitute, bool keepAlpha) const;
    void writeTransferElement(uint32_t value);
    void advanceTransfer(uint32_t n);

    void drawBody(const GSRasterPrim& prim);
    void textureStateBody(const TextureState& tex, const TexClut& texclut);
    void beginTransferBody(const GSTransferSetup& setup);
    void transferDataBody(const uint8_t* data, uint32_t size);
    void textureFlushBody();
    void writePixelBody(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y,
                        uint32_t value);
    void captureBody(const DisplayRecord& record);
    void gsThreadMain();
    RasterWorkers& workers();
    void clearRowsParallel(uint32_t y0, uint32_t y1, const std::function<void(uint32_t)>& rows);
    void clearPending();
    void runDrawAlone(const GSRasterPrim& prim);
    void serialDraw(const GSRasterPrim& prim, const Palette* palette);

    std::mutex lock_;
    uint8_t* memory_ = nullptr;
    uint32_t memorySize_ = 0;

    // Whether local memory is bound, for the asynchronous clear's answer.
    std::atomic<bool> memoryBound_{false};

    // GS thread and queue.
    std::atomic<bool> async_{false};
    std::thread thread_;
    std::mutex queueLock_;
    std::condition_variable workCv_;
    std::condition_variable progressCv_;
    std::deque<std::unique_ptr<GSCommand>> queue_;
    uint64_t submitted_ = 0;
    uint64_t completed_ = 0;
    uint64_t queuedBytes_ = 0;
    bool stop_ = false;
    uint64_t* guestMemory_ = nullptr;
    uint64_t lastVblank_ = 0;

    std::mutex captureLock_;
    std::vector<uint8_t> captured_;
    std::vector<uint8_t> spare_;
    DisplayRecord captureRecord_;
    bool captureValid_ = false;

    std::unique_ptr<RasterWorkers> workers_;

    // The lists of a batch: pending, and the one in flight.
    struct BatchLists {
        std::vector<GSRasterPrim> draws;
        std::vector<Palette> palettes;
        std::vector<int32_t> paletteIndex;
        std::vector<std::pair<int32_t, int32_t>> rowRanges;
        uint32_t clutDrawIndex = 0;
        void clear() {
            draws.clear();
            palettes.clear();
            paletteIndex.clear();
            rowRanges.clear();
            clutDrawIndex = 0;
        }
    };
    BatchLists pending_;
    BatchLists inFlight_;
    uint64_t workHistogram_[256] = {};
    uint64_t workTotal_ = 0;
    PageSet writtenPages_, frameWrittenPages_, zWrittenPages_, byte3WrittenPages_, texturePages_,
        lowTexturePages_;
    bool targetValid_ = false;
    uint32_t targetKey_[5] = {};
    uint32_t trackedKey_[4] = {};
    bool batchTracked_ = false;
    bool batchTrackable_ = true;
    uint64_t lastPaletteVersion_ = ~0ull;
    uint64_t lastPaletteKey_ = 0;

    bool inFlightActive_ = false;
    bool inFlightTracked_ = false;
    bool inFlightInline_ = false;
    std::vector<std::pair<int32_t, int32_t>> bandRanges_;
    std::vector<uint32_t> bandOrder_;
    std::vector<std::unique_ptr<TexturePageWindow>> bandWindows_;
    std::vector<GSSampleMark> sampleMarks_;
    std::vector<std::vector<GSUndoRecord>> undoLogs_;
    std::vector<GSBandStats> bandStats_;
    PageSet readWrittenPages_;
    uint32_t windowPageAtLaunch_ = ~0u;
    std::atomic<uint32_t> nextBand_{0};
    uint32_t bandCount_ = 0;
    std::vector<uint8_t> pageCopy_ = std::vector<uint8_t>(gs::pageBytes);
    std::function<void(uint32_t)> bandJob_;

    std::array<uint16_t, 512> clut_{};
    uint32_t clutBase0_ = 0;
    uint32_t clutBase1_ = 0;
    uint64_t clutVersion_ = 0;

    TexturePageWindow serialWindow_;

    GSTransferSetup transfer_;
    uint32_t cursorX_ = 0;
    uint32_t cursorY_ = 0;
    uint32_t totalElements_ = 0;
    uint32_t completedElements_ = 0;
    uint32_t transferState_ = 3;
    uint64_t readbackPending_ = 0;
    std::vector<uint8_t> readback_;
    uint64_t readbackPosition_ = 0;
    uint8_t partial_[4] = {};
    uint32_t partialCount_ = 0;

    std::atomic<uint64_t> primitivesReceived_{0};
    std::atomic<uint64_t> totalBox_{0}, totalInside_{0}, totalWritten_{0}, totalTexsamples_{0},
        totalBigbox_{0}, totalBiginside_{0};
};

// ---- Front end ----------------------------------------------------------

class GsFrontend {
public:
    GsFrontend();
    ~GsFrontend();
    GsFrontend(const GsFrontend&) = delete;
    GsFrontend& operator=(const GsFrontend&) = delete;

    void initialize(uint8_t* localMemory, uint32_t size, uint64_t* privilegedRegisters);
    void setBackend(std::unique_ptr<GSRasterBackend> backend);
    void processGifPacket(const uint8_t* data, uint32_t size);
    void writeRegister(uint8_t address, uint64_t value);
    bool clearFramebuffer(bool secondContext, uint32_t rgba);
    uint32_t readLocalToHost(uint8_t* destination, uint32_t capacity);
    void updateDisplayFrame();
    bool copyDisplayFrame(std::vector<uint8_t>& pixels, int& width, int& height,
                          uint32_t* displayedBase, uint32_t* shownBase, uint8_t* substituted);
    bool copyDisplayFrame(std::vector<uint8_t>& pixels, int& width, int& height,
                          uint32_t& displayedBase, uint32_t& shownBase, uint8_t& substituted) {
        return copyDisplayFrame(pixels, width, height, &displayedBase, &shownBase, &substituted);
    }
    // The vertical blank the last display frame shows (0 without one).
    uint64_t displayFrameVsync();
    void reset();

    uint8_t* localMemory() const { return localMemory_; }
    uint64_t* privilegedRegisters() const { return privileged_; }

    // Read-only views for diagnostics and tests.
    struct BlitCapture {
        uint32_t tbp0 = 0;
        uint32_t tbw = 0;
        uint8_t psm = 0;
        uint32_t fbp = 0;
        bool valid = false;
    };
    const GSContext& context(int n) const { return contexts_[n & 1]; }
    const BlitCapture& blitCapture() const { return capture_; }
    float currentQ() const { return q_; }
    uint32_t vertexCount() const { return vertexCount_; }
    GSRasterBackend* backend() const { return backend_.get(); }

private:
    struct Attributes {
        uint8_t prim = 0, iip = 0, tme = 0, fge = 0, abe = 0, aa1 = 0, fst = 0, ctxt = 0, fix = 0;
    };

    void resetRegisters();
    void applyRegister(uint8_t address, uint64_t value);
    void applyPacked(uint8_t descriptor, const uint8_t* quadword);
    void queueVertex(uint32_t x, uint32_t y, double z, uint8_t f, bool kick);
    void kickVertex(bool kick);
    void buildDrawRecord(GSRasterPrim& prim, uint32_t needed) const;
    void updateBlitCapture(const GSRasterPrim& prim);
    bool tryDirectUpload(const uint8_t* data, uint32_t size);
    GSTransferSetup transferSetup() const;
    void sendTextureState(int n);

    std::recursive_mutex stateLock_;
    std::mutex backendLock_;
    std::mutex displayLock_;

    Attributes active_;
    Attributes primFields_;
    Attributes prmodeFields_;
    uint8_t r_ = 0x80, g_ = 0x80, b_ = 0x80, a_ = 0x80;
    float q_ = 1.0f;
    float s_ = 0.0f, t_ = 0.0f;
    uint16_t u_ = 0, v_ = 0;
    uint8_t fog_ = 0;
    uint8_t fogcol_[3] = {};
    uint8_t ac_ = 1;
    uint8_t pabe_ = 0;
    uint64_t scanmsk_ = 0, dimx_ = 0, dthe_ = 0, colclamp_ = 0;
    TexaRecord texa_;
    TexClut texclut_;
    GSTransferSetup transfer_;
    GSContext contexts_[2];
    GSRasterVertex queue_[6];
    uint32_t vertexCount_ = 0;
    BlitCapture capture_;

    DisplayFrame lastFrame_;
    bool lastFrameValid_ = false;

    uint8_t* localMemory_ = nullptr;
    uint32_t localMemorySize_ = 0;
    uint64_t* privileged_ = nullptr;
    std::unique_ptr<GSRasterBackend> backend_;
};

} // namespace veskar2
