// The CPU backend: binding local memory, the draw entry, transfers, clears,
// single-element access, CLUT state and the local-to-host packing.

#include "runtime/gs/gs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace veskar2 {
namespace {

// Transfer coordinates are 11 bits: a row running past x = 2047 goes on at
// x = 0 of the same row, in every direction of transfer.
uint32_t transferX(uint32_t x) {
    return x & 2047u;
}

std::atomic<uint64_t> clutVersionCounter{0};

// Values start at 1 and come from one counter for the whole program, so no two loads or resets
// share a version, even across backends. Relaxed order is enough because only uniqueness counts,
// not the order of other memory.
uint64_t nextClutVersion() {
    return clutVersionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Bytes per element of host-to-local data: 4, 3, 2, 1 (one element a byte)
// or 0 for two elements a byte; -1 drops the data.
int transferElementBytes(uint32_t dpsm) {
    switch (dpsm & 0x3F) {
    case gs::PSMCT32:
    case gs::PSMZ32:
        return 4;
    case gs::PSMCT24:
    case gs::PSMZ24:
        return 3;
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S:
        return 2;
    case gs::PSMT8:
    case gs::PSMT8H:
        return 1;
    case gs::PSMT4:
    case gs::PSMT4HL:
    case gs::PSMT4HH:
        return 0;
    default:
        return -1;
    }
}

bool isPaletted(uint32_t psm) {
    switch (psm & 0x3F) {
    case gs::PSMT4:
    case gs::PSMT8:
    case gs::PSMT8H:
    case gs::PSMT4HL:
    case gs::PSMT4HH:
        return true;
    default:
        return false;
    }
}

bool isFourBit(uint32_t psm) {
    const uint32_t p = psm & 0x3F;
    return p == gs::PSMT4 || p == gs::PSMT4HL || p == gs::PSMT4HH;
}

bool isClut16(uint32_t cpsm) {
    const uint32_t p = cpsm & 0x3F;
    return p == gs::PSMCT16 || p == gs::PSMCT16S;
}

// CT24 counts as a 32-bit CLUT because loadClut stores its entries the same way, split into two
// 16-bit halves. Only buildPalette tells the two apart, when it works out alpha.
bool isClut32(uint32_t cpsm) {
    const uint32_t p = cpsm & 0x3F;
    return p == gs::PSMCT32 || p == gs::PSMCT24;
}

} // namespace

GSCpuBackend::GSCpuBackend() {
    buildPageLayouts();
    // All 64 values get an entry, so any format masked with 0x3F can index these tables without a
    // range check.
    for (uint32_t psm = 0; psm < 64; ++psm) {
        pixelReaders[psm] = pixelReaderFor(psm);
        pixelWriters[psm] = pixelWriterFor(psm);
    }
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushOther);
    completeInFlight();
    resetTransferState();
}

GSCpuBackend::~GSCpuBackend() {
    // Async mode ends before lock_ is taken, since the bodies of queued commands take that lock
    // themselves. The workers go last, after completeInFlight has ended the work under way.
    setAsync(false);
    {
        std::lock_guard<std::mutex> guard(lock_);
        completeInFlight();
    }
    workers_.reset();
}

// The caller holds lock_, except that nothing here checks it. The CLUT is cleared along with the
// transfer, and it takes a new version so that the cleared entries are not mistaken for the old
// ones.
void GSCpuBackend::resetTransferState() {
    clut_.fill(0);
    clutBase0_ = 0;
    clutBase1_ = 0;
    clutVersion_ = nextClutVersion();
    serialWindow_.forgetPage();
    transfer_ = GSTransferSetup{};
    transfer_.xdir = 3;
    cursorX_ = cursorY_ = 0;
    totalElements_ = completedElements_ = 0;
    readbackPending_ = 0;
    // State 3 means that no transfer is active. transferDataBody accepts bytes only in state 0, so
    // data that arrives before the next beginTransfer is dropped.
    transferState_ = 3;
    readback_.clear();
    readbackPosition_ = 0;
    partialCount_ = 0;
}

// A null pointer unbinds memory, and the drawing and pixel paths then return early. Only the
// pointer is kept, so the buffer must outlive its use here. A buffer that is too small throws
// before any state has changed.
void GSCpuBackend::initialize(uint8_t* localMemory, uint32_t size) {
    if (localMemory != nullptr && size < gs::localMemoryBytes)
        throw std::invalid_argument("GS CPU backend requires at least 4 MiB of VRAM");
    waitForGsThread();
    std::lock_guard<std::mutex> guard(lock_);
    completeInFlight();
    // The batch is reset here, where resetState flushes it. This happens before memory_ changes,
    // so nothing batched for the old buffer carries over to the new one.
    resetBatchState();
    memory_ = localMemory;
    memorySize_ = localMemory != nullptr ? size : 0;
    // clearFramebuffer reads this flag without lock_ when async is on, so it must be updated
    // whenever memory_ is.
    memoryBound_.store(localMemory != nullptr, std::memory_order_release);
    resetTransferState();
}

void GSCpuBackend::resetState() {
    waitForGsThread();
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushOther);
    completeInFlight();
    resetTransferState();
}

// Entry points that change state share this shape: with async on they copy their arguments into a
// command and return, otherwise they run the body at once. The body takes lock_, so it must not be
// called with the lock held.
void GSCpuBackend::draw(const GSRasterPrim& prim) {
    if (isAsync()) {
        if (prim.vertexCount == 0)
            return;
        auto command = std::make_unique<GSCommand>();
        command->kind = GSCommand::draw;
        command->prim = prim;
        submitCommand(std::move(command));
        return;
    }
    drawBody(prim);
}

void GSCpuBackend::drawBody(const GSRasterPrim& prim) {
    std::lock_guard<std::mutex> guard(lock_);
    if (memory_ == nullptr || prim.vertexCount == 0)
        return;
    primitivesReceived_.fetch_add(1, std::memory_order_relaxed);
    if (gsStatsEnabled()) {
        GSStatsCounters& s = gsStats();
        // The mask keeps the index within 0 to 7 whatever the attribute's upper bits hold.
        s.primitives[prim.attributes[0] & 7].fetch_add(1, std::memory_order_relaxed);
        if (prim.attributes[2] != 0)
            s.texturedDraws.fetch_add(1, std::memory_order_relaxed);
    }
    // Without band workers every draw runs here and now.
    if (workerCount() < 2)
        DrawPrimitiveNow(prim, nullptr);
    else
        queueDraw(prim);
}

// The CLUT load goes through the same queue as the draws, so it keeps its place between them:
// earlier draws see the old entries and later ones the new.
void GSCpuBackend::textureState(const TextureState& tex, const TexClut& texclut) {
    if (isAsync()) {
        auto command = std::make_unique<GSCommand>();
        command->kind = GSCommand::textureState;
        command->tex = tex;
        command->texclut = texclut;
        submitCommand(std::move(command));
        return;
    }
    textureStateBody(tex, texclut);
}

void GSCpuBackend::textureStateBody(const TextureState& tex, const TexClut& texclut) {
    std::lock_guard<std::mutex> guard(lock_);
    loadClutForTexture(tex, texclut);
}

// With async on this returns at once and waits for nothing. A caller that needs finished memory
// has to use waitIdle or one of the read functions.
void GSCpuBackend::sync() {
    if (isAsync())
        return;
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushIdle);
    completeInFlight();
}

void GSCpuBackend::textureFlush() {
    if (isAsync()) {
        auto command = std::make_unique<GSCommand>();
        command->kind = GSCommand::textureFlush;
        submitCommand(std::move(command));
        return;
    }
    textureFlushBody();
}

void GSCpuBackend::textureFlushBody() {
    std::lock_guard<std::mutex> guard(lock_);
    // The batched draws finish before the page is forgotten, because they may still read their
    // texture through what the window kept.
    flushBatch(gs::flushTextureFlush);
    completeInFlight();
    serialWindow_.forgetPage();
}

void GSCpuBackend::waitIdle(uint8_t reason) {
    // The display path does not wait for the GS thread.
    if (isAsync() && reason == 2)
        return;
    waitForGsThread();
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushReadback);
    completeInFlight();
}

// ---- Transfers ----------------------------------------------------------

void GSCpuBackend::beginTransfer(const GSTransferSetup& setup) {
    if (isAsync()) {
        auto command = std::make_unique<GSCommand>();
        command->kind = GSCommand::beginTransfer;
        command->transfer = setup;
        submitCommand(std::move(command));
        return;
    }
    beginTransferBody(setup);
}

// Earlier draws finish first, so they neither miss the old memory nor write over the new.
// Direction 2 copies everything here and direction 1 packs the whole readback here, while
// direction 0 only sets the cursor and waits for transferData.
void GSCpuBackend::beginTransferBody(const GSTransferSetup& setup) {
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushTransfer);
    completeInFlight();
    transfer_ = setup;
    cursorX_ = setup.dsax;
    cursorY_ = setup.dsay;
    totalElements_ = uint32_t(setup.rrw) * setup.rrh;
    completedElements_ = 0;
    transferState_ = setup.xdir;
    readbackPending_ = 0;
    // Bytes of an unfinished element belong to the previous transfer and would shift every element
    // of this one.
    partialCount_ = 0;

    if (setup.xdir == 2) {
        if (memory_ == nullptr)
            return;
        serialWindow_.forgetPage();
        const PixelReader read = pixelReaders[setup.spsm & 0x3F];
        const uint32_t sbw = std::max<uint32_t>(setup.sbw, 1);
        const uint32_t dbw = std::max<uint32_t>(setup.dbw, 1);
        // A zero rrw makes the total zero, so the loop body never divides by it. Elements move one
        // at a time, so where source and destination overlap, a read sees the writes made before
        // it.
        for (uint32_t i = 0; i < totalElements_; ++i) {
            uint32_t ox = i % setup.rrw;
            uint32_t oy = i / setup.rrw;
            // The same offset serves source and destination, so dir changes the order of the copy
            // and does not mirror the picture. With rrw 4 and bit 1 set, columns go 3, 2, 1, 0.
            // That order decides the result when the two areas overlap.
            if (setup.dir & 2)
                ox = setup.rrw - 1 - ox;
            if (setup.dir & 1)
                oy = setup.rrh - 1 - oy;
            const uint32_t value =
                read(memory_, setup.sbp, sbw, transferX(setup.ssax + ox), setup.ssay + oy);
            writePixelProtected(setup.dpsm, setup.dbp, dbw, transferX(setup.dsax + ox),
                                setup.dsay + oy, value);
        }
        completedElements_ = totalElements_;
        transferState_ = 3;
    } else if (setup.xdir == 1) {
        packLocalToHost();
    }
}

// Progress is clamped to the total. On completion the total becomes 0, which makes
// transferDataBody ignore further bytes, and the cursor stays where it was. Otherwise the cursor
// follows from the count: with rrw 4 and 5 elements done it stands at dsax + 1, dsay + 1.
// transferDataBody has already refused a zero rrw.
void GSCpuBackend::advanceTransfer(uint32_t n) {
    completedElements_ = std::min(completedElements_ + n, totalElements_);
    if (completedElements_ >= totalElements_) {
        transferState_ = 3;
        totalElements_ = 0;
        return;
    }
    cursorX_ = transfer_.dsax + completedElements_ % transfer_.rrw;
    cursorY_ = transfer_.dsay + completedElements_ / transfer_.rrw;
}

void GSCpuBackend::writeTransferElement(uint32_t value) {
    writePixelProtected(transfer_.dpsm, transfer_.dbp, std::max<uint32_t>(transfer_.dbw, 1),
                        transferX(cursorX_), cursorY_, value);
}

void GSCpuBackend::transferData(const uint8_t* data, uint32_t size) {
    if (isAsync()) {
        auto command = std::make_unique<GSCommand>();
        command->kind = GSCommand::transferData;
        // The bytes are copied into the command, so the caller may reuse its buffer once this
        // returns. An empty upload is queued as well, since its body still flushes the batch and
        // forgets the page.
        if (data != nullptr && size != 0)
            command->data.assign(data, data + size);
        submitCommand(std::move(command));
        return;
    }
    transferDataBody(data, size);
}

void GSCpuBackend::transferDataBody(const uint8_t* data, uint32_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushTransfer);
    completeInFlight();
    // No draw is left to need the page as it was: a kept copy would give the
    // next CLUT load or draw the bytes from before the upload.
    serialWindow_.forgetPage();
    // These tests come after the flush, so even refused data ends the batch. Only state 0, a
    // host-to-local transfer still under way, accepts bytes.
    if (data == nullptr || size == 0 || memory_ == nullptr || transferState_ != 0 ||
        transfer_.rrw == 0 || transfer_.rrh == 0 || totalElements_ == 0)
        return;
    const int bytes = transferElementBytes(transfer_.dpsm);
    if (bytes < 0)
        return;
    uint32_t p = 0;
    if (bytes >= 2) {
        // An element may be split between two calls. With 3-byte elements and 4 bytes sent, one
        // element is written and one byte is kept; the first two bytes of the next call complete
        // it. If the call is too short for that, the bytes stay in partial_ for a later one.
        if (partialCount_ != 0) {
            while (partialCount_ < uint32_t(bytes) && partialCount_ < sizeof(partial_) && p < size)
                partial_[partialCount_++] = data[p++];
            if (partialCount_ < uint32_t(bytes))
                return;
            uint32_t value = 0;
            for (int i = 0; i < bytes; ++i)
                value |= uint32_t(partial_[i]) << (8 * i);
            partialCount_ = 0;
            writeTransferElement(value);
            advanceTransfer(1);
        }
        while (transferState_ == 0 && size - p >= uint32_t(bytes)) {
            uint32_t value = 0;
            for (int i = 0; i < bytes; ++i)
                value |= uint32_t(data[p + i]) << (8 * i);
            p += bytes;
            writeTransferElement(value);
            advanceTransfer(1);
        }
        // Fewer bytes than one element are left here, and they wait for the next call. Once the
        // transfer is complete, surplus bytes are dropped instead, so they cannot leak into the
        // next transfer.
        if (transferState_ == 0) {
            while (p < size && partialCount_ < sizeof(partial_))
                partial_[partialCount_++] = data[p++];
        }
    } else if (bytes == 1) {
        while (transferState_ == 0 && p < size) {
            writeTransferElement(data[p++]);
            advanceTransfer(1);
        }
    } else {
        const uint32_t dbw = std::max<uint32_t>(transfer_.dbw, 1);
        while (transferState_ == 0 && p < size) {
            const uint8_t byte = data[p++];
            // The low nibble is the first pixel: byte 0x21 writes 1, then 2. When the total is
            // odd, the high nibble of the last byte has no pixel and is skipped.
            writeTransferElement(byte & 0xF);
            const uint32_t remaining = totalElements_ - completedElements_;
            if (remaining >= 2) {
                // The second pixel's place is worked out from the count because the cursor moves
                // only once for both. It may fall on the next row: with rrw 5 and 4 elements done,
                // next is 5, which is column 0 of row 1.
                const uint32_t next = completedElements_ + 1;
                writePixelProtected(transfer_.dpsm, transfer_.dbp, dbw,
                                    transferX(transfer_.dsax + next % transfer_.rrw),
                                    transfer_.dsay + next / transfer_.rrw, byte >> 4);
            }
            advanceTransfer(std::min<uint32_t>(2, remaining));
        }
    }
}

// The whole rectangle is packed when the transfer begins, so readback_ is a snapshot that later
// draws do not alter. readLocalToHost then hands it out in pieces. The caller holds lock_ and has
// finished the batch.
void GSCpuBackend::packLocalToHost() {
    readback_.clear();
    readbackPosition_ = 0;
    if (memory_ == nullptr)
        return;
    uint32_t bits = 32;
    switch (transfer_.spsm & 0x3F) {
    case gs::PSMCT24:
    case gs::PSMZ24:
        bits = 24;
        break;
    default:
        bits = bitsPerPixel(transfer_.spsm);
        break;
    }
    const uint32_t rrw = transfer_.rrw;
    const uint32_t pixels = rrw * transfer_.rrh;
    // The size rounds up to whole bytes: five 4-bit pixels are 20 bits and take 3 bytes. The
    // 64-bit product keeps the bit count from overflowing.
    readback_.reserve((uint64_t(bits) * pixels + 7) / 8);
    const PixelReader read = pixelReaders[transfer_.spsm & 0x3F];
    const uint32_t sbw = std::max<uint32_t>(transfer_.sbw, 1);
    auto at = [&](uint32_t n) {
        return read(memory_, transfer_.sbp, sbw, transferX(transfer_.ssax + n % rrw),
                    transfer_.ssay + n / rrw);
    };
    for (uint32_t n = 0; n < pixels; ++n) {
        // Two pixels share a byte, the even one in the low nibble. An odd count leaves the last
        // high nibble 0.
        if (bits == 4) {
            if ((n & 1) == 0) {
                const uint32_t lo = at(n) & 0xF;
                const uint32_t hi = n + 1 < pixels ? (at(n + 1) & 0xF) : 0;
                readback_.push_back(static_cast<uint8_t>(lo | (hi << 4)));
            }
            continue;
        }
        const uint32_t value = at(n);
        for (uint32_t i = 0; i < bits / 8; ++i)
            readback_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    completedElements_ = pixels;
    readbackPending_ = readback_.size();
}

// Each call continues where the last one stopped and returns the bytes copied, which may be fewer
// than capacity. It returns 0 when the data is used up or there is no room to copy into.
uint32_t GSCpuBackend::readLocalToHost(uint8_t* destination, uint32_t capacity) {
    // The wait comes before the lock, here and in the other functions that read state back. The
    // queued commands need lock_ to run, so waiting with it held could block both sides.
    waitForGsThread();
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushReadback);
    completeInFlight();
    if (destination == nullptr || capacity == 0 || readbackPosition_ >= readback_.size())
        return 0;
    const uint64_t n = std::min<uint64_t>(readback_.size() - readbackPosition_, capacity);
    std::memcpy(destination, readback_.data() + readbackPosition_, n);
    readbackPosition_ += n;
    readbackPending_ = readback_.size() - readbackPosition_;
    return static_cast<uint32_t>(n);
}

TransferStatus& GSCpuBackend::transferStatus(TransferStatus& out) {
    waitForGsThread();
    std::lock_guard<std::mutex> guard(lock_);
    out.x = cursorX_;
    out.y = cursorY_;
    // The total is computed again from the setup because advanceTransfer sets totalElements_ to 0
    // on completion. A finished upload of 4 by 2 thus reports 8 of 8.
    out.total = uint32_t(transfer_.rrw) * transfer_.rrh;
    out.done = completedElements_;
    out.direction = transferState_;
    out.remainingReadback =
        readbackPosition_ >= readback_.size() ? 0 : readback_.size() - readbackPosition_;
    return out;
}

// ---- Pixels, clears, copies ---------------------------------------------

uint32_t GSCpuBackend::readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                                 uint32_t y) {
    waitForGsThread();
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushReadback);
    completeInFlight();
    return readPixelUnlocked(psm, base, width, x, y);
}

// It neither locks nor flushes, so the caller must hold lock_ and have finished the pending draws
// if it wants their pixels. Without bound memory the result is 0.
uint32_t GSCpuBackend::readPixelUnlocked(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                                         uint32_t y) const {
    if (memory_ == nullptr)
        return 0;
    return pixelReaders[psm & 0x3F](memory_, base, width, x, y);
}

void GSCpuBackend::writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y,
                              uint32_t value) {
    if (isAsync()) {
        auto command = std::make_unique<GSCommand>();
        command->kind = GSCommand::writePixel;
        // The fields travel in parameter order, and whatever runs the command has to unpack them
        // in the same order.
        const uint32_t fields[6] = {psm, base, width, x, y, value};
        std::copy(fields, fields + 6, command->pixel);
        submitCommand(std::move(command));
        return;
    }
    writePixelBody(psm, base, width, x, y, value);
}

void GSCpuBackend::writePixelBody(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                                  uint32_t y, uint32_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushReadback);
    completeInFlight();
    writePixelProtected(psm, base, width, x, y, value);
}

// The caller holds lock_. The window is told before the write, since afterwards the page's old
// bytes would be gone. Every single-element write in the transfers goes through here for that
// reason.
void GSCpuBackend::writePixelProtected(uint32_t psm, uint32_t base, uint32_t width, uint32_t x,
                                       uint32_t y, uint32_t value) {
    if (memory_ == nullptr)
        return;
    // The page range matters only while the window reads a page in place.
    if (!serialWindow_.servingCopy && serialWindow_.currentPage != TexturePageWindow::none)
        serialWindow_.protectAgainst(memory_, pageRangeOf(base, width, psm, x, y, x, y));
    pixelWriters[psm & 0x3F](memory_, base, width, x, y, value);
}

void GSCpuBackend::copyLocalMemory(std::vector<uint8_t>& out) {
    waitForGsThread();
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushReadback);
    completeInFlight();
    if (memory_ == nullptr || memorySize_ == 0) {
        out.clear();
        return;
    }
    // The copy covers the whole bound size, which may be more than gs::localMemoryBytes.
    out.assign(memory_, memory_ + memorySize_);
}

bool GSCpuBackend::clearFramebuffer(const GSContext& context, uint32_t rgba) {
    if (isAsync()) {
        const uint32_t psm = context.framePsm & 0x3F;
        auto command = std::make_unique<GSCommand>();
        command->kind = GSCommand::clear;
        command->context = context;
        command->colour = rgba;
        submitCommand(std::move(command));
        // The clear has not run yet, so the result is predicted from the tests ClearFramebufferNow
        // will make. The two lists of formats must stay in step, or the caller is told the wrong
        // outcome.
        return memoryBound_.load(std::memory_order_acquire) && context.fbw != 0 &&
               (psm == gs::PSMCT32 || psm == gs::PSMCT24 || psm == gs::PSMCT16 ||
                psm == gs::PSMCT16S);
    }
    return ClearFramebufferNow(context, rgba);
}

bool GSCpuBackend::ClearFramebufferNow(const GSContext& context, uint32_t rgba) {
    std::lock_guard<std::mutex> guard(lock_);
    flushBatch(gs::flushOther);
    completeInFlight();
    const uint32_t psm = context.framePsm & 0x3F;
    if (memory_ == nullptr || context.fbw == 0 ||
        (psm != gs::PSMCT32 && psm != gs::PSMCT24 && psm != gs::PSMCT16 && psm != gs::PSMCT16S))
        return false;
    const uint32_t x0 = context.scax0;
    // Both edges are inclusive, and max keeps a reversed scissor from giving an empty or wrapped
    // range: scax0 10 with scax1 5 clears column 10 alone.
    const uint32_t x1 = std::max(context.scax0, context.scax1);
    const uint32_t y0 = context.scay0;
    const uint32_t y1 = std::max(context.scay0, context.scay1);
    const uint32_t r = rgba & 0xFF;
    const uint32_t g = (rgba >> 8) & 0xFF;
    const uint32_t b = (rgba >> 16) & 0xFF;
    uint32_t a = (rgba >> 24) & 0xFF;
    if ((context.fba & 1) && psm != gs::PSMCT24)
        a |= 0x80;
    // The pixel functions take a base in the same unit as sbp and dbp, while fbp counts steps of
    // 32 of those: fbp 3 gives base 96.
    const uint32_t base = context.fbp * 32;
    const uint32_t width = context.fbw;
    // The window has to be protected before any pixel changes. The loop stops as soon as the
    // window serves a copy or holds no page, because later rows can no longer affect it. The fill
    // itself writes directly and does not touch the window, which lets it run on several workers.
    for (uint32_t y = y0; y <= y1; ++y) {
        if (serialWindow_.servingCopy || serialWindow_.currentPage == TexturePageWindow::none)
            break;
        serialWindow_.protectAgainst(memory_, pageRangeOf(base, width, psm, x0, y, x1, y));
    }
    uint32_t value;
    uint32_t mask;
    if (psm == gs::PSMCT32 || psm == gs::PSMCT24) {
        value = a << 24 | b << 16 | g << 8 | r;
        mask = context.fbmsk;
    } else {
        value = (r >> 3) | (g >> 3) << 5 | (b >> 3) << 10;
        if (a >= 0x40)
            value |= 0x8000;
        mask = context.fbmsk & 0xFFFF;
    }
    const PixelReader read = pixelReaders[psm];
    const PixelWriter write = pixelWriters[psm];
    uint8_t* memory = memory_;
    auto fillRows = [&](uint32_t first, uint32_t last) {
        for (uint32_t y = first; y <= last; ++y) {
            for (uint32_t x = x0; x <= x1; ++x) {
                uint32_t v = value;
                // Bits set in the mask keep what memory holds. Without a mask the read is skipped.
                if (mask != 0)
                    v = (value & ~mask) | (read(memory, base, width, x, y) & mask);
                write(memory, base, width, x, y, v);
            }
        }
    };
    const uint64_t pixels = uint64_t(x1 - x0 + 1) * (y1 - y0 + 1);
    // Chunks of rows run side by side only when no two rows share a word.
    const uint32_t pagesPerRow = (width * 64) >> 6;
    // The first test keeps x1 within the buffer width, so a row does not run into pages of another
    // row. The second refuses a range that covers all of memory, where rows could wrap onto each
    // other.
    const bool rowsDisjoint = (x1 >> 6) < pagesPerRow &&
                              pageRangeOf(base, width, psm, 0, 0, x1, y1).count < gs::pageCount;
    if (pixels >= 0x4000 && workerCount() >= 2 && rowsDisjoint) {
        // Each chunk takes eight rows and the last one the rest: y0 0 and y1 20 give three chunks,
        // rows 0 to 7, 8 to 15 and 16 to 20.
        const uint32_t chunks = ((y1 - y0) >> 3) + 1;
        workers().runBands(chunks,
                           [&](uint32_t k) { fillRows(y0 + 8 * k, std::min(y0 + 8 * k + 7, y1)); });
    } else {
        fillRows(y0, y1);
    }
    return true;
}

// ---- CLUT ---------------------------------------------------------------

void GSCpuBackend::loadClutForTexture(const TextureState& tex, const TexClut& texclut) {
    completeInFlight();
    if (!pending_.draws.empty()) {
        // These bounds cover the area a CLUT load can read: a 16 by 16 block, or with csm set the
        // row cov with 256 entries from cou * 16. The batch is flushed only if its draws write to
        // those pages or the window's copy is out of date; otherwise it can go on growing.
        uint32_t width = 1, x1 = 15, y1 = 15;
        if (tex.csm != 0) {
            width = texclut.cbw == 0 ? 1 : texclut.cbw;
            x1 = uint32_t(texclut.cou) * 16 + 255;
            y1 = texclut.cov;
        }
        const PageRange range = pageRangeOf(tex.cbp, width, tex.cpsm, 0, 0, x1, y1);
        if (writtenPages_.intersects(range) || !serialWindowMatchesMemory(serialWindow_, memory_)) {
            flushBatch(gs::flushClut);
            completeInFlight();
        }
    }
    if (memory_ == nullptr || !isPaletted(tex.psm))
        return;
    bool load = false;
    // Values 2 and 3 load and remember the address; 4 and 5 load only if the address differs from
    // the remembered one. After cld 2 with cbp 100, cld 4 with cbp 100 loads nothing and with 101
    // it loads. Only addresses are compared, so new entries at the same address go unnoticed by 4
    // and 5.
    switch (tex.cld & 7) {
    case 1:
        load = true;
        break;
    case 2:
        load = true;
        clutBase0_ = tex.cbp;
        break;
    case 3:
        load = true;
        clutBase1_ = tex.cbp;
        break;
    case 4:
        if (tex.cbp != clutBase0_) {
            clutBase0_ = tex.cbp;
            load = true;
        }
        break;
    case 5:
        if (tex.cbp != clutBase1_) {
            clutBase1_ = tex.cbp;
            load = true;
        }
        break;
    default:
        break;
    }
    if (!load || (!isClut16(tex.cpsm) && !isClut32(tex.cpsm)))
        return;
    if (batchTracked_ && !serialWindowMatchesMemory(serialWindow_, memory_)) {
        flushBatch(gs::flushClut);
        completeInFlight();
    }
    // A copy that differs from the page was kept for the texture reads of
    // draws that have all run now; the load reads the entries they wrote.
    if (!serialWindowMatchesMemory(serialWindow_, memory_))
        serialWindow_.forgetPage();
    loadClut(tex, texclut);
    // Draws queued from this index on come after the load, those below it came before.
    pending_.clutDrawIndex = static_cast<uint32_t>(pending_.draws.size());
}

void GSCpuBackend::loadClut(const TextureState& tex, const TexClut& texclut) {
    const bool fourBit = isFourBit(tex.psm);
    const bool clut16 = isClut16(tex.cpsm);
    if (!clut16 && !isClut32(tex.cpsm))
        return;
    clutVersion_ = nextClutVersion();
    // csa selects a start in steps of 16 entries. A 16-bit CLUT can start anywhere in the 512
    // slots, a 32-bit one only in the first 256, because the upper 256 hold its high halves: csa
    // 17 gives 272 for the former and 16 for the latter.
    const uint32_t base = (uint32_t(tex.csa) * 16) & (clut16 ? 0x1F0u : 0xF0u);
    const bool direct = tex.csm == 0 && !clut16 && !fourBit;
    const uint32_t count = fourBit ? 16 : 256;
    const uint32_t slotMask = clut16 ? 511 : 255;
    // In the direct case entry i goes to slot i, so loading starts at base and the entries before
    // it are left alone. In the other cases all entries load, shifted by base and wrapped by
    // slotMask.
    for (uint32_t i = direct ? base : 0; i < count; ++i) {
        uint32_t x, y, width;
        if (tex.csm != 0) {
            x = uint32_t(texclut.cou) * 16 + i;
            y = texclut.cov;
            width = texclut.cbw == 0 ? 1 : texclut.cbw;
        } else {
            width = 1;
            // Bits 3 and 4 of the index trade places in this layout. Entry 8 becomes 16 and is
            // read at x 0, y 1; entry 16 becomes 8 and is read at x 8, y 0. A 16-entry CLUT
            // therefore occupies 8 by 2 pixels.
            const uint32_t swapped = (i & ~0x18u) | ((i & 0x08u) << 1) | ((i & 0x10u) >> 1);
            x = swapped % 16;
            y = swapped / 16;
        }
        const uint32_t value =
            readPixelByFormat(&serialWindow_, memory_, tex.cpsm, tex.cbp, width, x, y);
        const uint32_t slot = (direct ? i : i + base) & slotMask;
        clut_[slot] = static_cast<uint16_t>(value);
        if (!clut16)
            clut_[(slot + 256) & 511] = static_cast<uint16_t>(value >> 16);
    }
}

// A 16-bit colour arrives widened, with its alpha bit in bit 31. If the bit is set, alpha is ta1
// and aem plays no part. If it is clear, or the format has 24 bits, alpha is ta0, or the whole
// colour is 0 when aem is set and the RGB is black. Other formats pass through unchanged.
uint32_t GSCpuBackend::applyTexa(const TexaRecord& texa, uint32_t cpsm, uint32_t colour) {
    // The texture unit reads a depth format as the colour format of its
    // width (Z24 as CT24, Z16 and Z16S as CT16 and CT16S), TEXA included.
    const uint32_t p = cpsm & 0x3F;
    if (p == gs::PSMCT16 || p == gs::PSMCT16S || p == gs::PSMZ16 || p == gs::PSMZ16S) {
        if (colour & 0x80000000u)
            return (colour & 0xFFFFFFu) | uint32_t(texa.ta1) << 24;
    } else if (p != gs::PSMCT24 && p != gs::PSMZ24) {
        return colour;
    }
    if (texa.aem && (colour & 0xFFFFFFu) == 0)
        return 0;
    return (colour & 0xFFFFFFu) | uint32_t(texa.ta0) << 24;
}

// The slots must be found the way loadClut filled them. All 256 outputs are written: a 4-bit
// texture repeats its 16 entries, so an index with stray upper bits still finds its colour.
void GSCpuBackend::buildPalette(const TextureState& tex, const TexaRecord& texa,
                                Palette& out) const {
    const bool clut16 = isClut16(tex.cpsm);
    const uint32_t base = (uint32_t(tex.csa) * 16) & (clut16 ? 0x1F0u : 0xF0u);
    const uint32_t psm = tex.psm & 0x3F;
    const uint32_t cpsm = tex.cpsm & 0x3F;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t d = isFourBit(psm) ? i % 16 : i;
        uint32_t slot = (base + d) & (clut16 ? 511u : 255u);
        // This goes with the direct load, which fills no slot past 255. Rows beyond the end stay
        // on the last row of 16 and do not wrap: with base 32 and i 0xF5, s is 272, so the slot is
        // 240 | 5, or 245.
        if (isClut32(cpsm) && tex.csm == 0 && (psm == gs::PSMT8 || psm == gs::PSMT8H)) {
            const uint32_t s = base + (d & 0xF0);
            slot = (s < 256 ? s : 240) | (i % 16);
        }
        uint32_t colour;
        if (cpsm == gs::PSMCT32) {
            colour = clut_[slot] | uint32_t(clut_[slot + 256]) << 16;
        } else if (cpsm == gs::PSMCT24) {
            colour = applyTexa(texa, cpsm,
                               (clut_[slot] | uint32_t(clut_[slot + 256]) << 16) & 0xFFFFFFu);
        } else if (clut16) {
            const uint32_t v = clut_[slot];
            // Five-bit channels are multiplied by 8, so 31 becomes 248 and not 255. The alpha bit
            // moves to bit 31, where applyTexa looks for it.
            colour = ((v & 0x1F) * 8) | (((v >> 5) & 0x1F) * 8) << 8 |
                     (((v >> 10) & 0x1F) * 8) << 16 | ((v >> 15) & 1) << 31;
            colour = applyTexa(texa, cpsm, colour);
        } else {
            // A CLUT format that is not supported still fills the palette, with one fixed opaque
            // magenta.
            colour = 0xFFFF00FFu;
        }
        out[i] = colour;
    }
}

// A window that holds no page or reads it in place matches by definition. Only a kept copy is
// compared, byte for byte over one page; currentPage is a byte offset into memory.
bool GSCpuBackend::serialWindowMatchesMemory(const TexturePageWindow& window,
                                             const uint8_t* memory) {
    if (!window.servingCopy || window.currentPage == TexturePageWindow::none || memory == nullptr)
        return true;
    return std::memcmp(window.copy, memory + window.currentPage, gs::pageBytes) == 0;
}

} // namespace veskar2
