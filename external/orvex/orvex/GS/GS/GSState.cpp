// The GS state's life: construction, reset, the vertex buffers, the pending
// draws and their flush; and the display circuits and the savestate.

#include "orvex/GS/GSState.h"

#include "GSStateInternal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Assertions.h"
#include "platform/env_switches.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace gs_detail;

// The constructor zeroes the draw and transfer counters but leaves the frame counter alone. The
// draw and frame counters together decide whether a draw lies in the dump window.
std::uint64_t g_gs_draw_counter = 0;
std::uint64_t g_gs_transfer_counter = 0;
std::uint64_t g_gs_frame_counter = 0;

// ---- Fine depth ----

namespace {

// True if a draw with these registers can't change the frame buffer: either the alpha test always
// fails and failing pixels update depth only, or FBMSK covers each bit the format stores.
bool frameNotWritten(const GSDrawContextRegs& x) {
    if (x.TEST.ATE == 1 && x.TEST.ATST == 0 && x.TEST.AFAIL == 2) {
        return true;
    }
    return (GSPsmTable[x.FRAME.PSM].pixelMask & ~static_cast<std::uint32_t>(x.FRAME.FBMSK)) == 0;
}

// Returns null on failure instead of throwing, so callers have to check. The block must go back
// through alignedFree, which passes the same alignment to the matching operator delete.
void* alignedAlloc(std::size_t bytes) {
    return ::operator new (bytes, std::align_val_t{32}, std::nothrow);
}

void alignedFree(void* p) {
    if (p != nullptr) {
        ::operator delete (p, std::align_val_t{32});
    }
}

} // namespace

// -1 means not decided yet, 0 off and 1 on.
std::atomic<int> g_gs_fine_depth{-1};

// The first reader settles the value from the environment switch and the renderer in use; later
// readers get the stored result, even if the renderer setting changes afterwards.
bool GSFineDepthRead() {
    int v = g_gs_fine_depth.load(std::memory_order_acquire);
    if (v < 0) {
        v = (veskar2::env::on("VX_GS_FINE_DEPTH") && GSConfig.renderer != GSRendererType::SW) ? 1
                                                                                              : 0;
        int expected = -1;
        // If another thread has stored its answer first, the exchange fails and loads that answer
        // into expected. Taking it over keeps the threads in agreement.
        if (!g_gs_fine_depth.compare_exchange_strong(expected, v, std::memory_order_acq_rel)) {
            v = expected;
        }
    }
    return v == 1;
}

void GSFineDepthResetForTest() {
    g_gs_fine_depth.store(-1, std::memory_order_release);
}

std::uint32_t GSFineDepthMask(std::uint32_t zPsm) {
    // The low two bits of the format choose the width: 0 gives 0xFFFFFFFF, 1 gives 0x00FFFFFF and
    // 2 gives 0x0000FFFF.
    const std::uint32_t mask = 0xFFFFFFFFu >> (8 * (zPsm & 3));
    if (!GSFineDepthEnabled()) {
        return mask;
    }
    // Fine depth adds 4 low bits, all set: 0xFFFFFF becomes 0xFFFFFFF and 0xFFFF becomes 0xFFFFF.
    // A mask that already fills 32 bits has no room for them, and multiplying it would overflow.
    return mask < 0x10000000u ? mask * 16 + 15 : 0xFFFFFFFFu;
}

const char* GSFlushCauseName(std::uint32_t cause) {
    switch (cause) {
    case GSFlushReset:
        return "RESET";
    case GSFlushContextChange:
        return "CONTEXT CHANGE";
    case GSFlushClutChange:
        return "CLUT CHANGE (RELOAD REQ)";
    case GSFlushTransfer:
        return "GS TRANSFER";
    case GSFlushUploadTexture:
        return "GS UPLOAD OVERWRITES CURRENT TEXTURE OR CLUT";
    case GSFlushUploadFrame:
        return "GS UPLOAD OVERWRITES CURRENT FRAME BUFFER";
    case GSFlushUploadZ:
        return "GS UPLOAD OVERWRITES CURRENT ZBUFFER";
    case GSFlushLocalToLocal:
        return "GS LOCAL TO LOCAL OVERWRITES CURRENT TEXTURE OR CLUT";
    case GSFlushDownload:
        return "DOWNLOAD FIFO";
    case GSFlushSavestate:
        return "SAVESTATE";
    case GSFlushLoadSavestate:
        return "LOAD SAVESTATE";
    case GSFlushAutoFlush:
        return "AUTOFLUSH OVERLAP DETECTED";
    case GSFlushVsync:
        return "VSYNC";
    case GSFlushReopen:
        return "GS REOPEN";
    case GSFlushVertexCount:
        return "VERTEX COUNT";
    default:
        return "UNKNOWN";
    }
}

// ---- Life ----

GSState::GSState() {
    // Failure to get this buffer ends construction with an exception, so a finished object always
    // has one.
    transferBuffer = static_cast<std::uint8_t*>(alignedAlloc(kTransferBufferBytes));
    if (transferBuffer == nullptr) {
        logError("GS: failed to allocate %zu bytes for %s.", kTransferBufferBytes, "transfers");
        throw std::bad_alloc();
    }
    imageTransfer.buffer = transferBuffer;
    std::memset(&kickVertex, 0, sizeof(kickVertex));
    pendingQ = 1.0f;
    curEnv.Reset();
    drawEnv.Reset();
    savedEnv.Reset();
    activeEnv = &curEnv;
    activeContext = &curEnv.CTXT[0];
    nativeScale = GSConfig.upscaleMultiplier == 1.0f;
    mipmapOption = GSConfig.hwMipmap;
    g_gs_draw_counter = 0;
    g_gs_transfer_counter = 0;
    // Local memory starts zeroed: a fresh mapping is.
    kickVertex.q = 1.0f;
    g_gs_statistics.Reset();
    g_gs_statistics.displayedBufferDraws = 0;
    // Reset starts with a Flush, which reads the current slot's record and index list. The slots
    // and their buffers therefore have to exist before it is called.
    ResetDrawSlots();
    Reset(false);
    ResetHandlers();
    m_lastFlushReason = 0;
}

// The object owns the buffers of all three slots, the spares and the transfer buffer.
// imageTransfer.buffer only aliases transferBuffer and must not be freed as well.
GSState::~GSState() {
    for (int i = 0; i < 3; ++i) {
        alignedFree(queues[i].vertices);
        alignedFree(queues[i].vertexScratch);
        alignedFree(indexLists[i].indices);
    }
    alignedFree(spareQueue.vertices);
    alignedFree(spareIndexList.indices);
    alignedFree(transferBuffer);
}

// activeContext, offsetVec and scissorEmpty are copies derived from activeEnv. They go stale when
// activeEnv is pointed elsewhere or its context bit or registers change, so this has to run after
// each such change.
void GSState::RefreshActiveContext() {
    activeContext = &activeEnv->CTXT[activeEnv->PRIM.CTXT];
    for (int i = 0; i < 4; ++i) {
        offsetVec[i] = static_cast<std::int32_t>(activeContext->offsetPair[i]);
    }
    const std::int32_t* r = activeContext->scissorRect;
    // Right and bottom are exclusive: a rectangle with equal left and right holds no pixel and
    // counts as empty.
    scissorEmpty = r[2] <= r[0] || r[3] <= r[1];
}

void GSState::Reset(bool hardReset) {
    // Draws already queued are finished with the registers they were queued under, before anything
    // below clears them.
    Flush(GSFlushReset);
    for (GifPathState& p : paths) {
        p = GifPathState{};
    }
    std::memset(&kickVertex, 0, sizeof(kickVertex));
    curEnv.Reset();
    mem.clut().Reset();
    activeEnv = &curEnv;
    RefreshActiveContext();
    SelectKickHandlers();
    for (int c = 0; c < 2; ++c) {
        GSDrawContextRegs& x = curEnv.CTXT[c];
        x.ComputeScissor();
        if (!hardReset && GSConfig.renderer != GSRendererType::SW) {
            for (std::int32_t& v : x.scissorBox) {
                v = -1;
            }
        }
        bindFrameZ(*this, x);
    }
    // The scissor has been computed again since the earlier refresh, so the values derived from
    // the context are taken once more.
    RefreshActiveContext();
    curQueue->head = curQueue->tail = curQueue->next = 0;
    curIndexList->count = 0;
    texFlushSeen = false;
    scanMaskFrames = 0;
    dirtyRegs = 0;
    drawContext = -1;
    // With drawEnv equal to curEnv and no dirty bits, the first draw after a reset sees no state
    // change that would need a flush.
    drawEnv = curEnv;
    ResetDrawSlots();
    g_gs_statistics.Reset();
    perfDrawLast = GSStatistics{};
}

// The argument is ignored and the global GSConfig is read, so the global has to be updated before
// this call.
void GSState::UpdateSettings(const GSConfigOptions&) {
    mipmapOption = GSConfig.hwMipmap;
}

void GSState::PurgeTextureCache(bool, bool, bool) {}
void GSState::ReadbackTextureCache() {}
void GSState::NotifyLocalMemoryWrite(GIFRegBITBLTBUF, const GSVector4i&) {}
void GSState::PrepareLocalMemoryRead(GIFRegBITBLTBUF, const GSVector4i&, bool) {}

// Reads activeEnv, which is drawEnv while a queued draw is being carried out and curEnv otherwise.
// Points and sprites give false even with AA1 set.
bool GSState::IsAA1LineOrTriangle() const {
    const GIFRegPRIM prim = activeEnv->PRIM;
    const int c = GSPrimClassFromPrim(static_cast<std::uint32_t>(prim.PRIM));
    return prim.AA1 != 0 && (c == 1 || c == 2);
}

// ---- Vertex and index buffers ----

void GSState::GrowBuffer(void** buffer, std::size_t keepBytes, std::size_t newBytes,
                         bool isVertices) {
    // The new block is obtained before the old one is released, since the first keepBytes bytes
    // are copied across. keepBytes may exceed neither block. Pointers into the old block are
    // invalid afterwards.
    void* p = alignedAlloc(newBytes);
    if (p == nullptr) {
        logError("GS: failed to allocate %zu bytes for %s.", newBytes,
                 isVertices ? "vertices" : "indices");
        assertionFailed("external/orvex/orvex/GS/GSState", 3874, "GrowBuffer",
                        "Memory allocation failed");
        // Going on without the buffer would write through a null pointer.
        std::abort();
    }
    if (*buffer != nullptr) {
        if (keepBytes != 0) {
            std::memcpy(p, *buffer, keepBytes);
        }
        alignedFree(*buffer);
    }
    *buffer = p;
}

// Grows all slots and the spares to one common size, which lets RecordDrawContext copy any slot
// into any other. From capacity 0 the size is 10000 vertices and the capacity 9997; the next call
// gives 3 * 9997 / 2 = 14995 and 14992. Each vertex gets room for six 16-bit indices.
void GSState::GrowVertexBuffer() {
    const std::uint32_t n = std::max<std::uint32_t>((3u * vertexCapacity) / 2u, 10000u);
    const std::size_t vbytes = std::size_t{n} * sizeof(GSKickVertex);
    const std::size_t ibytes = std::size_t{n} * 6 * sizeof(std::uint16_t);
    for (int i = 0; i < 3; ++i) {
        GSVertexQueue& q = queues[i];
        GrowBuffer(reinterpret_cast<void**>(&q.vertices),
                   std::size_t{q.tail} * sizeof(GSKickVertex), vbytes, true);
        // Scratch contents aren't kept, so the old block goes first and the two never take up
        // memory together. The pointer is cleared because GrowBuffer would otherwise free it a
        // second time.
        alignedFree(q.vertexScratch);
        q.vertexScratch = nullptr;
        GrowBuffer(reinterpret_cast<void**>(&q.vertexScratch), 0, vbytes, true);
        GSIndexList& l = indexLists[i];
        GrowBuffer(reinterpret_cast<void**>(&l.indices), std::size_t{l.count} * 2, ibytes, false);
    }
    // The copy is capped at the old allocation, vertexCapacity + 3 entries. That is why
    // vertexCapacity may only be updated after both spare buffers have grown.
    GrowBuffer(reinterpret_cast<void**>(&spareQueue.vertices),
               std::size_t{std::min(curQueue->tail, vertexCapacity + 3)} * sizeof(GSKickVertex),
               vbytes, true);
    GrowBuffer(reinterpret_cast<void**>(&spareIndexList.indices),
               std::size_t{std::min(curIndexList->count, (vertexCapacity + 3) * 6)} * 2, ibytes,
               false);
    vertexCapacity = n - 3;
}

void GSState::ResetDrawSlots() {
    slotCount = 1;
    // Zero capacity makes GrowVertexBuffer fall back to its minimum size, and the cleared counts
    // below mean it copies no old vertices or indices.
    vertexCapacity = 0;
    for (int i = 0; i < 3; ++i) {
        indexLists[i].count = 0;
        GSVertexQueue& q = queues[i];
        q.head = q.tail = q.next = q.ringCount = 0;
        std::memset(q.ring, 0, sizeof(q.ring));
        std::memset(q.ringCenter, 0, sizeof(q.ringCenter));
        records[i] = GSPendingDraw{};
        records[i].savedDirty = 0xFFFF;
    }
    // A temporary binding, so that GrowVertexBuffer has a queue to read. RecordDrawContext then
    // rebinds to slot 0, because slotCount is 1.
    curQueue = &queues[2];
    curIndexList = &indexLists[2];
    GrowVertexBuffer();
    RecordDrawContext();
}

// ---- Pending draws ----

bool GSState::NeedsFlushForStateChange() {
    // Decides whether the registers written since the last check matter to the queued primitives,
    // whose registers are in drawEnv. The tests read this snapshot, as the PRIM bit may be cleared
    // from dirtyRegs on the way. A false result leaves dirtyRegs at 0; a true one leaves the
    // remaining bits for the caller to save.
    const std::uint32_t d = dirtyRegs;
    const GIFRegPRIM p = drawEnv.PRIM;
    const GIFRegPRIM c = curEnv.PRIM;
    const GSDrawContextRegs& x = drawEnv.CTXT[p.CTXT];
    if (d & GSDirtyPRIM) {
        // A change of type within one class can share a draw: going from 3 to 4, triangles to a
        // strip, passes this test, while going from 1 to 3 doesn't.
        if (GSPrimClassFromPrim(static_cast<std::uint32_t>(p.PRIM)) !=
            GSPrimClassFromPrim(static_cast<std::uint32_t>(c.PRIM))) {
            return true;
        }
        // 0x7F8 covers bits 3 to 10, the PRIM fields above the 3-bit type. Switching on texturing,
        // fog or blending later therefore flushes by itself, which is what allows writes to their
        // registers to be ignored below while they are off.
        if (((p.U64 ^ c.U64) & 0x7F8) != 0) {
            return true;
        }
        dirtyRegs &= ~GSDirtyPRIM;
        if (dirtyRegs == 0) {
            return false;
        }
    }
    if (d & (GSDirtyDTHE | GSDirtySCANMSK | GSDirtySCISSOR | GSDirtyTEST | GSDirtyXYOFFSET)) {
        return true;
    }
    if ((d & GSDirtyDIMX) && drawEnv.DTHE.DTHE == 1) {
        return true;
    }
    if (p.ABE && (d & (GSDirtyALPHA | GSDirtyPABE))) {
        return true;
    }
    if (p.FGE && (d & GSDirtyFOGCOL)) {
        return true;
    }
    const GIFRegTEST t = x.TEST;
    // An alpha test that never passes, with an AFAIL that keeps the frame, writes no colour, so
    // frame registers may change freely. DATE has to be off too, because it reads alpha from the
    // frame buffer.
    const bool noFrame = t.ATE == 1 && t.ATST == 0 && (t.AFAIL & 1) == 0 && t.DATE == 0;
    if (!noFrame && (d & (GSDirtyCOLCLAMP | GSDirtyFBA | GSDirtyFRAME))) {
        return true;
    }
    // With the same failing test, only AFAIL 2 still writes depth.
    const bool noDepth = t.ATE == 1 && t.ATST == 0 && t.AFAIL != 2;
    if (!noDepth && (d & GSDirtyZBUF)) {
        return true;
    }
    if (p.TME) {
        if (d & (GSDirtyCLAMP | GSDirtyTEX0 | GSDirtyTEX1 | GSDirtyTEXA)) {
            return true;
        }
        // The mipmap base registers count only if the texture uses levels above 0.
        if (x.TEX1.MXL != 0 && (d & (GSDirtyMIPTBP1 | GSDirtyMIPTBP2))) {
            return true;
        }
    }
    dirtyRegs = 0;
    return false;
}

void GSState::FlushIfContextChangedSlow() {
    if (!NeedsFlushForStateChange()) {
        return;
    }
    GSPendingDraw& r = records[curSlot];
    // Dirty bits and rectangle go into the record before anything else, because FlushPendingDraws
    // with several slots, and RecordDrawContext, load them back from there.
    r.savedDirty = dirtyRegs;
    std::memcpy(r.rect, drawRect, sizeof(drawRect));
    if (TryBufferDraw()) {
        return;
    }
    FlushPendingDraws(false, false, GSFlushContextChange);
    RecordDrawContext();
}

// Draws everything pending. A VSYNC flush may still leave a draw queued, and the record filled
// here is what RecordDrawContext then restores its dirty bits and rectangle from.
void GSState::Flush(std::uint32_t reason) {
    m_lastFlushReason = reason;
    GSPendingDraw& r = records[curSlot];
    r.savedDirty = dirtyRegs;
    std::memcpy(r.rect, drawRect, sizeof(drawRect));
    CompleteImageWrite();
    FlushPendingDraws(false, true, reason);
    RecordDrawContext();
}

// Replays the slots in the order they were filled. Afterwards dirtyRegs and drawRect belong to the
// last slot drawn; both callers shown here, Flush and FlushIfContextChangedSlow, follow with
// RecordDrawContext to set them again.
void GSState::FlushPendingDraws(bool onlyFirst, bool useReason, std::uint32_t reason) {
    if (slotCount <= 1) {
        DrawPendingDraw(useReason || reason == GSFlushVsync ? reason : GSFlushContextChange);
        return;
    }
    savedEnv = curEnv;
    const int c = curSlot;
    const int n = onlyFirst ? 1 : slotCount;
    for (int i = 0; i < n; ++i) {
        curSlot = i;
        curQueue = &queues[i];
        curIndexList = &indexLists[i];
        drawContext = records[i].contextIndex;
        dirtyRegs = records[i].savedDirty;
        std::memcpy(drawRect, records[i].rect, sizeof(drawRect));
        copyDrawState(drawEnv, records[i].env, records[i].contextIndex);
        // DrawQueuedPrimitives looks at curEnv to learn which primitive type comes next, so curEnv
        // has to hold the following slot's registers. With three slots, draw 0 sees record 1, draw
        // 1 sees record 2 and draw 2 sees the real current registers.
        if (i + 1 < slotCount) {
            copyRegisters(curEnv, records[i + 1].env);
        } else {
            curEnv = savedEnv;
        }
        // Only the slot that was current is flushed for the caller's reason; earlier ones count as
        // context changes. VSYNC applies to all slots, since each needs the display overlap test.
        const bool own = useReason && (i == c || reason == GSFlushVsync);
        DrawPendingDraw(own ? reason : GSFlushContextChange);
    }
    curSlot = c;
    curQueue = &queues[c];
    curIndexList = &indexLists[c];
    copyDrawState(drawEnv, records[c].env, records[c].contextIndex);
    // After a partial flush curEnv still holds the next slot's registers. After a full one the
    // last pass has already put the real ones back.
    if (n < slotCount) {
        curEnv = savedEnv;
    }
}

void GSState::DrawPendingDraw(std::uint32_t reason) {
    CompleteImageWrite();
    if (curIndexList->count == 0) {
        flushReason = GSFlushNone;
        return;
    }
    const GSDrawContextRegs& dx = drawEnv.CTXT[drawEnv.PRIM.CTXT];
    const GSVector4i rect{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    if (reason == GSFlushVsync) {
        // FBP counts pages of 32 blocks, so FBP 70 starts at block 2240.
        const auto fbp = static_cast<std::uint32_t>(dx.FRAME.FBP) * 32;
        const auto fbw = static_cast<std::uint32_t>(dx.FRAME.FBW);
        const auto psm = static_cast<std::uint32_t>(dx.FRAME.PSM);
        const std::uint32_t b0 = GSLocalMemory::RectStartBlock(fbp, fbw, psm, rect);
        const std::uint32_t b1 = GSLocalMemory::RectLastBlock(fbp, fbw, psm, rect);
        bool overlaps = false;
        for (const GSDisplayCircuits::Circuit& cc : display.circuit) {
            if (!cc.enabled) {
                continue;
            }
            const std::uint32_t cbp = GSRegField(cc.dispfb, 0, 9) * 32;
            const std::uint32_t cbw = GSRegField(cc.dispfb, 9, 6);
            const std::uint32_t cpsm = GSRegField(cc.dispfb, 15, 5);
            const std::uint32_t c0 =
                GSLocalMemory::RectStartBlock(cbp, cbw, cpsm, cc.framebufferRect);
            const std::uint32_t c1 =
                GSLocalMemory::RectLastBlock(cbp, cbw, cpsm, cc.framebufferRect);
            // Both ranges include their last block, so sharing a single block is enough to count
            // as overlap.
            if (c0 <= b1 && c1 >= b0) {
                overlaps = true;
            }
        }
        if (!overlaps) {
            // Leaves the draw queued, with its indices, rectangle and dirty bits untouched: it
            // doesn't reach a displayed buffer and can go on collecting primitives.
            return;
        }
    }
    flushReason = reason;
    GSClut& clut = mem.clut();
    if ((clut.StateFlags() & 2) == 0) {
        MarkClutSourceOverwrites();
    }
    // The queued primitives have to be drawn with the registers they were queued under. Each
    // switch of activeEnv needs its own refresh, or the context pointer, offsets and scissor flag
    // would still describe the other environment.
    activeEnv = &drawEnv;
    RefreshActiveContext();
    DrawQueuedPrimitives();
    activeEnv = &curEnv;
    RefreshActiveContext();
    drawContext = -1;
    dirtyRegs = 0;
    drawRect[0] = drawRect[1] = drawRect[2] = drawRect[3] = 0;
    flushReason = GSFlushNone;
}

void GSState::MarkClutSourceOverwrites() {
    GSClut& clut = mem.clut();
    const auto type = static_cast<std::uint32_t>(drawEnv.PRIM.PRIM);
    // One vertex less than the first primitive of the type needs: 0 for points, 2 for triangles, 1
    // for lines and sprites. A slot without indices is still looked at if exactly that many
    // vertices wait in it.
    const std::uint32_t k = (type == 0 || type == 7)                ? 0
                            : (type == 3 || type == 4 || type == 5) ? 2
                                                                    : 1;
    for (int i = 0; i < slotCount; ++i) {
        // The current slot's registers are in drawEnv; the other slots have theirs in their
        // records.
        const GSDrawEnvRegs& e = i == curSlot ? drawEnv : records[i].env;
        const GSDrawContextRegs& x = e.CTXT[e.PRIM.CTXT];
        if (indexLists[i].count == 0 && queues[i].tail != k) {
            continue;
        }
        if (GSPsmTable[x.TEX0.PSM].paletteSize != 0 && e.PRIM.TME) {
            continue;
        }
        if (frameNotWritten(x)) {
            continue;
        }
        // The format of the load whose source blocks are watched: before a
        // load, the one about to be made, not the last one made.
        if (GSPsmTable[clut.WatchedCPSM()].bitsPerPixel != GSPsmTable[x.FRAME.PSM].bitsPerPixel) {
            continue;
        }
        const GSPsmInfo& f = GSPsmTable[x.FRAME.PSM];
        const auto fbp = static_cast<std::uint32_t>(x.FRAME.FBP) * 32;
        const auto fbw = static_cast<std::uint32_t>(x.FRAME.FBW);
        const std::uint32_t s = f.BlockIndex(drawRect[0], drawRect[1], fbp, fbw);
        // The rectangle's right and bottom are exclusive, so the last pixel is one less on each
        // axis: {0, 0, 64, 32} ends at pixel (63, 31).
        std::uint32_t en = f.BlockIndex(drawRect[2] - 1, drawRect[3] - 1, fbp, fbw);
        if (type == 0 && indexLists[i].count <= 1) {
            en = s;
        }
        if (clut.InvalidateRange(s, en, 1)) {
            break;
        }
    }
}

// Expects activeEnv to be drawEnv and curEnv to hold the registers of what follows. It picks out
// the vertices the next primitive still needs, draws, and then restarts the queue with just those.
void GSState::DrawQueuedPrimitives() {
    GSIndexList& il = *curIndexList;
    GSVertexQueue& q = *curQueue;
    if (il.count == 0) {
        return;
    }
    const GIFRegPRIM prim = activeEnv->PRIM;
    if (prim.TME) {
        texFlushSeen = false;
    }
    if (privRegs != nullptr) {
        const std::uint64_t pmode = privRegs->PMODE.u64;
        const auto fbp = static_cast<std::uint32_t>(activeContext->FRAME.FBP);
        if (((pmode & 1) && GSRegField(privRegs->DISPFB1.u64, 0, 9) == fbp) ||
            ((pmode & 2) && GSRegField(privRegs->DISPFB2.u64, 0, 9) == fbp)) {
            ++g_gs_statistics.displayedBufferDraws;
        }
    }
    ++g_gs_draw_counter;

    const std::uint32_t h = q.head;
    const std::uint32_t t = q.tail;
    const std::uint32_t x = q.next;
    // Copied before the texture coordinates are rounded in place further down, so the next draw
    // starts from the values as they were queued.
    GSKickVertex carried[2];
    std::uint32_t carriedCount = 0;
    const auto nextType = static_cast<std::uint32_t>(curEnv.PRIM.PRIM);
    if (t > h) {
        switch (nextType) {
        case 1:
        case 2:
        case 6:
            carried[carriedCount++] = q.vertices[t - 1];
            break;
        case 3:
        case 4: {
            // Takes the last two vertices, or the only one. With head 0 and tail 5 these are
            // vertices 3 and 4, in their old order.
            const std::uint32_t m = std::min<std::uint32_t>(t - h, 2);
            for (std::uint32_t i = 0; i < m; ++i) {
                carried[carriedCount++] = q.vertices[t - m + i];
            }
            break;
        }
        case 5:
            carried[carriedCount++] = q.vertices[h];
            // With a single vertex queued, the centre is also the last one and must not be carried
            // twice.
            if (t - 1 > h) {
                carried[carriedCount++] = q.vertices[t - 1];
            }
            break;
        default:
            break;
        }
    }

    curEnv.CTXT[prim.CTXT].ComputeScissor();
    quadCacheValid[0] = quadCacheValid[1] = false;
    batchSizes.clear();
    batchRects.clear();
    const int cls = GSPrimClassFromPrim(static_cast<std::uint32_t>(prim.PRIM));
    vertexTrace.Update(q.vertices, il.indices, t, il.count, cls);

    if (prim.TME && !prim.FST && (cls == 3 || (vertexTrace.equal & (1u << 18)) != 0)) {
        const float tw = std::ldexp(1.0f, static_cast<int>(activeContext->TEX0.TW));
        const float th = std::ldexp(1.0f, static_cast<int>(activeContext->TEX0.TH));
        // Runs backwards so that a sprite's second vertex is rounded before its first copies the
        // q. A vertex used by several indices is rounded more than once, which changes nothing
        // further, as exponents are kept.
        for (std::uint32_t i = il.count; i-- > 0;) {
            GSKickVertex& v = q.vertices[il.indices[i]];
            const bool spriteFirst = cls == 3 && (i & 1) == 0;
            if (spriteFirst && i + 1 < il.count) {
                v.q = q.vertices[il.indices[i + 1]].q;
            }
            std::uint32_t sb, tb, qb;
            std::memcpy(&sb, &v.s, 4);
            std::memcpy(&tb, &v.t, 4);
            std::memcpy(&qb, &v.q, 4);
            const int es = static_cast<int>((sb >> 23) & 0xFF);
            const int et = static_cast<int>((tb >> 23) & 0xFF);
            const int eq = static_cast<int>((qb >> 23) & 0xFF);
            // Clears at least 9 low mantissa bits, plus one for each step the coordinate's
            // exponent lies below that of q. For s = 0.5 and q = 1.0 the exponents are 126 and
            // 127, so 10 bits go. The cap of 23 protects exponent and sign.
            const int cs = std::min(std::max(es, eq) - es + 9, 23);
            const int ct = std::min(std::max(et, eq) - et + 9, 23);
            sb &= ~((1u << cs) - 1);
            tb &= ~((1u << ct) - 1);
            // The first vertex of a sprite has just taken a q that is already rounded.
            if (!spriteFirst) {
                qb &= ~0xFFu;
            }
            std::memcpy(&v.s, &sb, 4);
            std::memcpy(&v.t, &tb, 4);
            std::memcpy(&v.q, &qb, 4);
            const float ms = tw * v.s / v.q;
            const float mt = th * v.t / v.q;
            // Rounding can move a coordinate below the minimum that vertexTrace.Update found, so
            // the minimum is lowered to match.
            if (ms < vertexTrace.minTex[0]) {
                vertexTrace.minTex[0] = ms;
            }
            if (mt < vertexTrace.minTex[1]) {
                vertexTrace.minTex[1] = mt;
            }
        }
    }

    // A depth test that never passes lets no pixel through, so Draw is skipped. The draw counter,
    // the statistics and the carrying over of vertices go on as usual.
    const bool noDraw = activeContext->TEST.ZTE == 1 && activeContext->TEST.ZTST == 0;
    if (GSConfigOptions::InDumpWindow(GSConfig, g_gs_draw_counter, g_gs_frame_counter)) {
        if (GSConfig.dumpDrawText) {
            DumpDrawText(!noDraw, !noDraw, true);
        }
        if (GSConfig.saveTransferImages) {
            DumpTransfers();
        }
    }
    if (!noDraw) {
        Draw();
    }
    // Indices per primitive, so 12 triangle indices count as 4 primitives. The 0 for any other
    // class keeps it out of the division.
    const std::uint32_t m = cls == 0 ? 1 : (cls == 1 || cls == 3) ? 2 : cls == 2 ? 3 : 0;
    g_gs_statistics.Add(GSPerfCounter::Draw, 1);
    if (m != 0) {
        g_gs_statistics.Add(GSPerfCounter::Prim, static_cast<double>(il.count / m));
    }
    if (GSConfig.saveDrawStats &&
        GSConfigOptions::InDumpWindow(GSConfig, g_gs_draw_counter, g_gs_frame_counter)) {
        DumpDrawStatistics();
    }

    il.count = 0;
    q.head = 0;
    if (carriedCount != 0) {
        for (std::uint32_t i = 0; i < carriedCount; ++i) {
            q.vertices[i] = carried[i];
        }
        q.tail = carriedCount;
        // A fan's centre stays at head, so its next lies a whole fan past
        // head: no more than the carried vertices were referenced.
        q.next = std::min(x > h ? x - h : 0, carriedCount);
        if (nextType == 5) {
            // Rebuilds the fan's ring from the carried vertices, as positions relative to the
            // offset. Entry 0 is the centre, because the fan case above carries the vertex at head
            // first.
            for (std::uint32_t j = 0; j < carriedCount; ++j) {
                std::int32_t* e = q.ring[j & 3];
                e[0] = e[2] = static_cast<std::int32_t>(carried[j].x) - offsetVec[0];
                e[1] = e[3] = static_cast<std::int32_t>(carried[j].y) - offsetVec[1];
            }
            std::memcpy(q.ringCenter, q.ring[0], sizeof(q.ringCenter));
            q.ringCount = carriedCount;
        }
    } else {
        q.tail = 0;
        q.next = 0;
    }
}

// Closes the gaps that drawn slots leave and binds the queue and index list to the current slot.
// With slot 0 drawn, slot 1 full and slot 2 current, 1 moves to 0, 2 moves to 1, curSlot becomes 1
// and slotCount 2.
void GSState::RecordDrawContext() {
    if (GSConfig.UserHacks_DrawBuffering && slotCount > 1) {
        int k = 0;
        for (int j = 0; j < slotCount; ++j) {
            // An empty slot is dropped unless it is the current one, which stays so that at least
            // one slot is left to collect primitives.
            if (indexLists[j].count == 0 && j != curSlot) {
                indexLists[j].count = 0;
                GSVertexQueue& q = queues[j];
                q.head = q.tail = q.next = q.ringCount = 0;
                records[j] = GSPendingDraw{};
                continue;
            }
            if (indexLists[j].count == 0) {
                std::memset(records[j].rect, 0, sizeof(records[j].rect));
            }
            // k never runs ahead of j, so the target slot has already been moved or dropped and no
            // waiting vertices are overwritten.
            if (k != j) {
                GSVertexQueue& src = queues[j];
                GSVertexQueue& dst = queues[k];
                std::memcpy(dst.vertices, src.vertices,
                            std::size_t{src.tail} * sizeof(GSKickVertex));
                dst.head = src.head;
                dst.tail = src.tail;
                dst.next = src.next;
                std::memcpy(indexLists[k].indices, indexLists[j].indices,
                            std::size_t{indexLists[j].count} * 2);
                indexLists[k].count = indexLists[j].count;
                if (src.tail != 0) {
                    std::memcpy(dst.ring, src.ring, sizeof(dst.ring));
                    std::memcpy(dst.ringCenter, src.ringCenter, sizeof(dst.ringCenter));
                    dst.ringCount = src.ringCount;
                } else {
                    dst.ringCount = 0;
                }
                records[k] = records[j];
                if (j == curSlot) {
                    curSlot = k;
                }
                // The slot now lies past the last one in use; opening it
                // again must not find the indices it gave away.
                indexLists[j].count = 0;
                src.head = src.tail = src.next = src.ringCount = 0;
            }
            ++k;
        }
        slotCount = k;
    } else {
        curSlot = 0;
        slotCount = 1;
    }
    curQueue = &queues[curSlot];
    curIndexList = &indexLists[curSlot];
    // With nothing queued there is no draw context to compare against. Otherwise the dirty bits
    // and rectangle come back from the record, so callers have to save them there first.
    if (curIndexList->count == 0) {
        drawContext = -1;
        dirtyRegs = 0;
    } else {
        dirtyRegs = records[curSlot].savedDirty;
        std::memcpy(drawRect, records[curSlot].rect, sizeof(drawRect));
    }
}

// Stores the registers as they are now; FlushPendingDraws later copies them into drawEnv to replay
// this slot.
void GSState::SaveContextToRecord() {
    records[curSlot].env = curEnv;
    records[curSlot].contextIndex = drawContext;
}

float GSState::UpscaleOffsetBias(const GSRenderer& renderer) {
    if (GSConfig.halfPixelOffset != 1) {
        return 0.0f;
    }
    const float m = renderer.UpscaleMultiplier();
    // The rounded factor only chooses the case; the bias is added to the exact one. Factor 2 gives
    // 2.2, 3 gives 3.1 and 5 gives 5.3, while 2.5 rounds to 3 and gives 2.6.
    const int n = static_cast<int>(std::floor(m + 0.5f));
    if (n <= 1) {
        return 0.0f;
    }
    if (n % 2 == 0) {
        return m + 0.2f;
    }
    return n % 4 == 3 ? m + 0.1f : m + 0.3f;
}

} // namespace OrvexGs
