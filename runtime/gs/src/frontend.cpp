// The GS front end: GIF packet parsing, the GS registers and drawing
// contexts, the vertex queue, and the display frame hand-over.

#include "runtime/gs/gs.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/vif.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veskar2 {
namespace {

// Turns GIF packets and single register writes into draws, transfers and a finished display
// picture. Both kinds of input end in applyRegister, which latches state under stateLock_; vertex
// writes go on through queueVertex to kickVertex, which hands the backend a self-contained record
// once a primitive is complete. updateDisplayFrame copies the display registers under stateLock_,
// builds the picture under backendLock_ and publishes it under displayLock_, where
// copyDisplayFrame picks it up. Where locks nest, stateLock_ is taken first. Until initialize
// supplies the privileged block, display updates leave no valid frame.
constexpr int privPmode = 0;
constexpr int privSmode2 = 2;
constexpr int privDispfb1 = 7;
constexpr int privDisplay1 = 8;
constexpr int privDispfb2 = 9;
constexpr int privDisplay2 = 10;
constexpr int privBgcolor = 14;
constexpr int privCsr = 15;
constexpr int privVsyncCount = 16;
constexpr int privSiglblid = 19;

std::atomic<uint64_t> localReads{0};
std::atomic<uint64_t> localTransfers{0};

// Callers pass a count that starts at 1, so the first eight events are logged and then each
// 1024th.
bool worthLogging(uint64_t n) {
    return n <= 8 || n % 1024 == 0;
}

// memcpy lets the value sit at any alignment inside a packet.
uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

float asFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Masking off the sign makes both +0 and -0 (0x80000000) come out as 1.0; other bit patterns pass
// unchanged.
float qOf(uint32_t bits) {
    return (bits & 0x7FFFFFFFu) == 0 ? 1.0f : asFloat(bits);
}

// The block is plain memory shared between threads, so each slot is accessed atomically, and this
// acquire pairs with the release in storePriv. Slots are read one by one, so several loads
// together are not one snapshot.
uint64_t loadPriv(uint64_t* block, int slot) {
    return std::atomic_ref<uint64_t>(block[slot]).load(std::memory_order_acquire);
}

void storePriv(uint64_t* block, int slot, uint64_t value) {
    std::atomic_ref<uint64_t>(block[slot]).store(value, std::memory_order_release);
}

// The switch is read at the first call and keeps that value for the rest of the run.
bool syncPathNoWait() {
    static const bool on = veskar2::env::on("PLEXO_VU1_SYNCPATH_NOWAIT");
    return on;
}

// Gives the vertices that complete one primitive: 1 for a point, 2 for lines and sprites, 3 for
// triangles. Type 7 gives 0, which kickVertex takes as nothing to draw.
uint32_t neededVertices(uint8_t prim) {
    switch (prim) {
    case 0:
        return 1;
    case 1:
    case 2:
    case 6:
        return 2;
    case 3:
    case 4:
    case 5:
        return 3;
    default:
        return 0;
    }
}

} // namespace

GsFrontend::GsFrontend() : backend_(std::make_unique<GSCpuBackend>()) {
    reset();
}

GsFrontend::~GsFrontend() = default;

void GsFrontend::resetRegisters() {
    active_ = Attributes{};
    primFields_ = Attributes{};
    prmodeFields_ = Attributes{};
    r_ = g_ = b_ = a_ = 0x80;
    q_ = 1.0f;
    s_ = t_ = 0.0f;
    u_ = v_ = 0;
    fog_ = 0;
    fogcol_[0] = fogcol_[1] = fogcol_[2] = 0;
    // Starting at 1 makes PRIM supply the drawing attributes until register 0x1A selects PRMODE.
    ac_ = 1;
    pabe_ = 0;
    scanmsk_ = dimx_ = dthe_ = colclamp_ = 0;
    texa_ = TexaRecord{};
    texclut_ = TexClut{};
    transfer_ = GSTransferSetup{};
    // Direction 3 means no transfer is active.
    transfer_.xdir = 3;
    contexts_[0] = GSContext{};
    contexts_[1] = GSContext{};
    for (GSRasterVertex& v : queue_)
        v = GSRasterVertex{};
    vertexCount_ = 0;
    capture_ = BlitCapture{};
}

void GsFrontend::reset() {
    std::lock_guard<std::recursive_mutex> state(stateLock_);
    resetRegisters();
    if (backend_) {
        // Queued work has to finish before the backend's state is reset under it.
        backend_->sync();
        backend_->waitIdle(4);
        backend_->resetState();
    }
    std::lock_guard<std::mutex> display(displayLock_);
    lastFrame_ = DisplayFrame{};
    lastFrameValid_ = false;
}

// Both buffers are kept as bare pointers and not owned, so they must outlive their use here.
// setBackend needs the local memory pointer again later.
void GsFrontend::initialize(uint8_t* localMemory, uint32_t size, uint64_t* privilegedRegisters) {
    localMemory_ = localMemory;
    localMemorySize_ = size;
    privileged_ = privilegedRegisters;
    {
        std::lock_guard<std::recursive_mutex> state(stateLock_);
        if (!backend_)
            backend_ = std::make_unique<GSCpuBackend>();
        backend_->initialize(localMemory, size);
    }
    reset();
}

void GsFrontend::setBackend(std::unique_ptr<GSRasterBackend> backend) {
    if (!backend)
        backend = std::make_unique<GSCpuBackend>();
    std::lock_guard<std::recursive_mutex> state(stateLock_);
    // updateDisplayFrame uses backend_ while holding just this lock, so the swap must hold it as
    // well as stateLock_.
    std::lock_guard<std::mutex> backendGuard(backendLock_);
    if (backend_) {
        // The old backend is drained and its memory copied back before the new one starts on the
        // same buffer. Reversing the order would lose what had been drawn. The copy stops at the
        // smaller of the two sizes.
        backend_->sync();
        backend_->waitIdle(4);
        if (localMemory_ != nullptr) {
            std::vector<uint8_t> copy;
            backend_->copyLocalMemory(copy);
            std::memcpy(localMemory_, copy.data(), std::min<size_t>(localMemorySize_, copy.size()));
        }
    }
    backend_ = std::move(backend);
    backend_->initialize(localMemory_, localMemorySize_);
}

// ---- Packets ------------------------------------------------------------

bool GsFrontend::tryDirectUpload(const uint8_t* data, uint32_t size) {
    if (size < 96)
        return false;
    const uint64_t tagLo = load64(data);
    const uint64_t tagHi = load64(data + 8);
    const uint32_t nloop = tagLo & 0x7FFF;
    const uint32_t flg = (tagLo >> 58) & 3;
    const uint32_t nreg = (tagLo >> 60) & 0xF;
    if (nloop != 4 || flg != 0 || nreg != 1 || (tagHi & 0xF) != 0xE)
        return false;
    // The register address sits in byte 8 of each 16-byte entry, so these are bytes 24, 40, 56 and
    // 72.
    static constexpr uint8_t expected[4] = {0x50, 0x51, 0x52, 0x53};
    for (int i = 0; i < 4; ++i)
        if (data[16 + 16 * i + 8] != expected[i])
            return false;
    const uint64_t trxreg = load64(data + 48);
    const uint64_t trxdir = load64(data + 64);
    // Just host-to-local transfers of nonzero width and height qualify.
    if ((trxdir & 3) != 0 || (trxreg & 0xFFF) == 0 || ((trxreg >> 32) & 0xFFF) == 0)
        return false;
    const uint64_t imageTag = load64(data + 80);
    const uint32_t imageLoops = imageTag & 0x7FFF;
    // The size must match exactly: 2 image loops need 96 + 32 = 128 bytes. Trailing tags are left
    // to the general parser.
    if (((imageTag >> 58) & 3) != 2 || imageLoops == 0 || 96u + imageLoops * 16u != size)
        return false;
    // Register 0x53 comes last and begins the transfer, so the pixel data must follow this loop.
    for (int i = 0; i < 4; ++i)
        applyRegister(expected[i], load64(data + 16 + 16 * i));
    backend_->transferData(data + 96, imageLoops * 16u);
    return true;
}

void GsFrontend::processGifPacket(const uint8_t* data, uint32_t size) {
    // The lock is held for the whole packet, so register writes from another thread cannot land in
    // the middle of it.
    std::lock_guard<std::recursive_mutex> state(stateLock_);
    if (data == nullptr || size < 16 || !backend_)
        return;
    if (tryDirectUpload(data, size))
        return;
    uint32_t p = 0;
    while (p + 16 <= size) {
        const uint64_t tagLo = load64(data + p);
        const uint64_t regs = load64(data + p + 8);
        p += 16;
        // Each tag starts with Q at 1, so a value from an earlier tag does not leak into its
        // vertices.
        q_ = 1.0f;
        const uint32_t nloop = tagLo & 0x7FFF;
        const uint32_t flg = (tagLo >> 58) & 3;
        uint32_t nreg = (tagLo >> 60) & 0xF;
        // The field has four bits, so 16 registers are written as 0.
        if (nreg == 0)
            nreg = 16;
        // With bit 46 set, the tag itself carries a PRIM value, applied before the tag's data.
        // Like any PRIM write it also restarts the vertex queue.
        if ((tagLo >> 46) & 1)
            applyRegister(0x00, (tagLo >> 47) & 0x7FF);
        if (flg == 0) {
            for (uint32_t loop = 0; loop < nloop; ++loop) {
                for (uint32_t k = 0; k < nreg; ++k) {
                    // A packet that ends early stops here; what was applied before stays in
                    // effect.
                    if (p + 16 > size)
                        return;
                    // Descriptors are 4 bits each, lowest first, so k = 2 uses bits 8 to 11. The
                    // list starts again with each loop.
                    applyPacked((regs >> (4 * k)) & 0xF, data + p);
                    p += 16;
                }
            }
        } else if (flg == 1) {
            for (uint32_t loop = 0; loop < nloop; ++loop) {
                for (uint32_t k = 0; k < nreg; ++k) {
                    if (p + 8 > size)
                        return;
                    const uint8_t descriptor = (regs >> (4 * k)) & 0xF;
                    // Descriptors 0xE and 0xF have no register in this format, but their 8 bytes
                    // are still consumed to keep later values aligned.
                    if (descriptor < 0x0E)
                        applyRegister(descriptor, load64(data + p));
                    p += 8;
                }
            }
            // Data is padded to 16 bytes: 3 loops of 1 register use 24 bytes, and 8 are skipped
            // before the next tag.
            if ((nloop * nreg) & 1)
                p += 8;
        } else {
            // Formats 2 and 3 are both treated as image data, cut short if the packet ends first.
            uint32_t n = nloop * 16;
            if (p + n > size)
                n = size - p;
            backend_->transferData(data + p, n);
            p += n;
        }
    }
}

void GsFrontend::applyPacked(uint8_t descriptor, const uint8_t* qw) {
    const uint64_t lo = load64(qw);
    const uint64_t hi = load64(qw + 8);
    switch (descriptor) {
    case 0x0:
        applyRegister(0x00, lo & 0x7FF);
        break;
    case 0x1:
        // Each component is the low byte of its own 32-bit word. q_ is not touched, unlike in a
        // direct write to register 0x01, so the Q from an earlier ST entry survives.
        r_ = qw[0];
        g_ = qw[4];
        b_ = qw[8];
        a_ = qw[12];
        break;
    case 0x2:
        s_ = asFloat(load32(qw));
        t_ = asFloat(load32(qw + 4));
        q_ = qOf(load32(qw + 8));
        break;
    case 0x3:
        u_ = lo & 0x3FFF;
        v_ = (lo >> 32) & 0x3FFF;
        break;
    case 0x4:
    case 0xC: {
        // Bit 47 of the high half suppresses drawing while the vertex still enters the queue.
        // Descriptor 0xC never draws.
        const bool kick = descriptor == 0x4 && ((hi >> 47) & 1) == 0;
        queueVertex(lo & 0xFFFF, (lo >> 32) & 0xFFFF, double((hi >> 4) & 0xFFFFFF),
                    static_cast<uint8_t>((hi >> 36) & 0xFF), kick);
        break;
    }
    case 0x5:
    case 0xD: {
        const bool kick = descriptor == 0x5 && ((hi >> 47) & 1) == 0;
        const uint32_t z = static_cast<uint32_t>(hi);
        // PACKED Z goes through single precision on its way in.
        queueVertex(lo & 0xFFFF, (lo >> 32) & 0xFFFF, double(static_cast<float>(z)), fog_, kick);
        break;
    }
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9:
        applyRegister(descriptor, lo);
        break;
    case 0xA:
        // Packed fog sits at bit 36 of the high half; the direct register form has it at bit 56.
        fog_ = static_cast<uint8_t>((hi >> 36) & 0xFF);
        break;
    case 0xB:
        applyRegister(0x0B, lo);
        break;
    case 0xE:
        // This form carries its own register address in the high half, which lets a packet reach
        // registers beyond the 4-bit descriptors.
        applyRegister(static_cast<uint8_t>(hi & 0xFF), lo);
        break;
    default:
        break;
    }
}

// ---- Vertices -----------------------------------------------------------

void GsFrontend::queueVertex(uint32_t x, uint32_t y, double z, uint8_t f, bool kick) {
    // For primitive type 7 the count keeps growing without a reset, so the modulo keeps the index
    // inside the queue.
    GSRasterVertex& v = queue_[vertexCount_ % 6];
    // Coordinates have 4 fraction bits, so 0x8008 becomes 2048.5. The window offset is still
    // included.
    v.x = float(x) / 16.0f;
    v.y = float(y) / 16.0f;
    v.z = z;
    v.r = r_;
    v.g = g_;
    v.b = b_;
    v.a = a_;
    v.q = q_;
    v.s = s_;
    v.t = t_;
    v.u = u_;
    v.v = v_;
    v.f = f;
    kickVertex(kick);
}

// Advances the queue whether or not the primitive is drawn, so a vertex without a kick skips one
// triangle of a strip and the next one still has its neighbours. Register values must be latched
// before the vertex arrives, because the draw uses them as they are now.
void GsFrontend::kickVertex(bool kick) {
    ++vertexCount_;
    const uint32_t needed = neededVertices(active_.prim);
    if (needed == 0 || vertexCount_ < needed)
        return;
    if (kick && backend_) {
        GSRasterPrim prim;
        buildDrawRecord(prim, needed);
        // This runs before the draw is handed over and looks at the finished record, not at the
        // live registers.
        updateBlitCapture(prim);
        backend_->draw(prim);
    }
    // Strips and fans keep the vertices their next primitive shares. A line strip keeps the last
    // one, a triangle strip the last two, and a fan its first and last. Five strip vertices
    // therefore give three triangles, while separate primitives start again from zero.
    switch (active_.prim) {
    case 2:
        queue_[0] = queue_[1];
        vertexCount_ = 1;
        break;
    case 4:
        queue_[0] = queue_[1];
        queue_[1] = queue_[2];
        vertexCount_ = 2;
        break;
    case 5:
        queue_[1] = queue_[2];
        vertexCount_ = 2;
        break;
    default:
        vertexCount_ = 0;
        break;
    }
}

// Copies the state by value, so later register writes cannot change a draw already handed to the
// backend.
void GsFrontend::buildDrawRecord(GSRasterPrim& prim, uint32_t needed) const {
    for (uint32_t i = 0; i < needed; ++i)
        prim.vertices[i] = queue_[i];
    prim.vertexCount = static_cast<uint8_t>(needed);
    const GSContext& c = contexts_[active_.ctxt & 1];
    prim.context = c;
    // The positions are a fixed order that updateBlitCapture also relies on; moving one means
    // changing both.
    prim.attributes[0] = active_.prim;
    prim.attributes[1] = active_.iip;
    prim.attributes[2] = active_.tme;
    prim.attributes[3] = active_.fge;
    prim.attributes[4] = active_.abe;
    prim.attributes[5] = active_.aa1;
    prim.attributes[6] = active_.fst;
    prim.attributes[7] = active_.ctxt;
    prim.fix = active_.fix;
    prim.texa = texa_;
    prim.texclut = texclut_;
    prim.pabe = pabe_;
    prim.scanmsk = scanmsk_;
    prim.dimx = dimx_;
    prim.dthe = dthe_;
    prim.colclamp = colclamp_;
    std::memcpy(prim.fogcol, fogcol_, 3);
    // Sizes are stored as powers of two and capped at 1024: tw 8 gives 256, and tw 12 also gives
    // 1024.
    prim.textureWidth = static_cast<uint16_t>(1u << std::min<uint32_t>(c.tex.tw, 10));
    prim.textureHeight = static_cast<uint16_t>(1u << std::min<uint32_t>(c.tex.th, 10));
    const uint32_t mmag = (c.tex1 >> 5) & 1;
    const uint32_t mmin = (c.tex1 >> 6) & 7;
    // One flag serves both filters: linear magnification, or a minification mode of 1 or 4 to 7,
    // turns it on.
    prim.linearFilter = (mmag != 0 || mmin == 1 || (mmin & 4) != 0) ? 1 : 0;
}

// Watches for a sprite that blends a texture over the full screen, and remembers its source and
// target. updateDisplayFrame passes them on so that readCircuit can show the source when the
// display points at the target.
void GsFrontend::updateBlitCapture(const GSRasterPrim& prim) {
    const GSContext& c = prim.context;
    // A new draw into the remembered target makes the record stale. A matching blend clears it
    // here too, then sets it again at the end.
    if (capture_.valid && c.fbp == capture_.fbp)
        capture_.valid = false;
    // The draw must be a textured, blended sprite with UV coordinates in the second context.
    if (prim.attributes[0] != 6 || prim.vertexCount < 2 || prim.attributes[2] != 1 ||
        prim.attributes[4] != 1 || prim.attributes[6] != 1 || prim.attributes[7] != 1)
        return;
    // In two-bit fields from the bottom, 0x64 selects source, destination, fixed factor,
    // destination: (Cs - Cd) * FIX / 128 + Cd. The factors accepted below, 0x60 and 0x80, weigh
    // the source at 75% and 100%.
    if ((c.alpha & 0xFF) != 0x64)
        return;
    const uint32_t fix = (c.alpha >> 32) & 0xFF;
    if (fix != 0x60 && fix != 0x80)
        return;
    if (c.fbp == c.tex.tbp0)
        return;
    // The offset has 4 fraction bits like the vertices: ofx 0x6C00 is 1728, so a vertex at x 1728
    // lands on screen column 0.
    const int x0 = int(std::trunc(prim.vertices[0].x)) - (c.ofx >> 4);
    const int x1 = int(std::trunc(prim.vertices[1].x)) - (c.ofx >> 4);
    const int y0 = int(std::trunc(prim.vertices[0].y)) - (c.ofy >> 4);
    const int y1 = int(std::trunc(prim.vertices[1].y)) - (c.ofy >> 4);
    const int minX = std::min(x0, x1);
    const int minY = std::min(y0, y1);
    const int w = std::max(std::abs(x1 - x0), 1);
    const int h = std::max(std::abs(y1 - y0), 1);
    // The sprite must cover columns 0 to 639 and rows 0 to 447. Corners at 0 and 640 give 0 + 640
    // - 1 = 639 and pass; corners at 0 and 639 fall one short.
    if (minX > 0 || minY > 0 || minX + w - 1 < 639 || minY + h - 1 < 447)
        return;
    capture_.valid = true;
    capture_.tbp0 = c.tex.tbp0;
    capture_.tbw = c.tex.tbw;
    capture_.psm = c.tex.psm;
    capture_.fbp = c.fbp;
}

// ---- Registers ----------------------------------------------------------

GSTransferSetup GsFrontend::transferSetup() const {
    return transfer_;
}

void GsFrontend::sendTextureState(int n) {
    backend_->textureState(contexts_[n].tex, texclut_);
}

// The caller must hold stateLock_, since this changes the shared registers without locking. Many
// registers come in pairs, one address per context, so address minus the pair's base gives the
// context index.
void GsFrontend::applyRegister(uint8_t address, uint64_t value) {
    // PRIM and PRMODE share this bit layout; for PRMODE the primitive type is overwritten
    // afterwards.
    auto primFieldsOf = [](uint64_t v) {
        Attributes a;
        a.prim = v & 7;
        a.iip = (v >> 3) & 1;
        a.tme = (v >> 4) & 1;
        a.fge = (v >> 5) & 1;
        a.abe = (v >> 6) & 1;
        a.aa1 = (v >> 7) & 1;
        a.fst = (v >> 8) & 1;
        a.ctxt = (v >> 9) & 1;
        a.fix = (v >> 10) & 1;
        return a;
    };
    switch (address) {
    case 0x00:
        primFields_ = primFieldsOf(value);
        // With AC at 0 just the primitive type is taken from PRIM, and the other attributes stay
        // those of PRMODE.
        if (ac_ == 1)
            active_ = primFields_;
        else
            active_.prim = primFields_.prim;
        // Vertices queued for the previous primitive must not become part of the new one.
        vertexCount_ = 0;
        break;
    case 0x01:
        r_ = value & 0xFF;
        g_ = (value >> 8) & 0xFF;
        b_ = (value >> 16) & 0xFF;
        a_ = (value >> 24) & 0xFF;
        q_ = qOf(static_cast<uint32_t>(value >> 32));
        break;
    case 0x02:
        s_ = asFloat(static_cast<uint32_t>(value));
        t_ = asFloat(static_cast<uint32_t>(value >> 32));
        break;
    case 0x03:
        u_ = value & 0x3FFF;
        v_ = (value >> 16) & 0x3FFF;
        break;
    case 0x04:
    case 0x0C:
        // Here Z has 24 bits and fog the top 8. Address 0x04 may draw, while 0x0C just queues the
        // vertex.
        queueVertex(value & 0xFFFF, (value >> 16) & 0xFFFF, double((value >> 32) & 0xFFFFFF),
                    static_cast<uint8_t>(value >> 56), address == 0x04);
        break;
    case 0x05:
    case 0x0D:
        // Z keeps its full 32 bits, since a double holds them exactly; the packed form rounds
        // through a float. Fog comes from the last fog write.
        queueVertex(value & 0xFFFF, (value >> 16) & 0xFFFF, double(uint32_t(value >> 32)), fog_,
                    address == 0x05);
        break;
    case 0x06:
    case 0x07: {
        TextureState& t = contexts_[address - 0x06].tex;
        t.tbp0 = value & 0x3FFF;
        t.tbw = (value >> 14) & 0x3F;
        t.psm = (value >> 20) & 0x3F;
        t.tw = (value >> 26) & 0xF;
        t.th = (value >> 30) & 0xF;
        t.tcc = (value >> 34) & 1;
        t.tfx = (value >> 35) & 3;
        t.cbp = (value >> 37) & 0x3FFF;
        t.cpsm = (value >> 51) & 0xF;
        t.csm = (value >> 55) & 1;
        t.csa = (value >> 56) & 0x1F;
        t.cld = (value >> 61) & 7;
        // Sent after the last field is stored, so the backend gets the complete new state.
        sendTextureState(address - 0x06);
        break;
    }
    case 0x08:
    case 0x09:
        contexts_[address - 0x08].clamp = value;
        break;
    case 0x0A:
        fog_ = static_cast<uint8_t>(value >> 56);
        break;
    case 0x14:
    case 0x15:
        contexts_[address - 0x14].tex1 = value;
        break;
    case 0x16:
    case 0x17: {
        TextureState& t = contexts_[address - 0x16].tex;
        // This register replaces the format and palette fields alone; texture address, width, size
        // and function keep their values from 0x06 or 0x07.
        t.psm = (value >> 20) & 0x3F;
        t.cbp = (value >> 37) & 0x3FFF;
        t.cpsm = (value >> 51) & 0xF;
        t.csm = (value >> 55) & 1;
        t.csa = (value >> 56) & 0x1F;
        t.cld = (value >> 61) & 7;
        sendTextureState(address - 0x16);
        break;
    }
    case 0x18:
    case 0x19:
        contexts_[address - 0x18].ofx = value & 0xFFFF;
        contexts_[address - 0x18].ofy = (value >> 32) & 0xFFFF;
        break;
    case 0x1A:
        ac_ = value & 1;
        active_ = ac_ == 1 ? primFields_ : prmodeFields_;
        // PRMODE has no primitive type of its own, so PRIM supplies it in both modes.
        active_.prim = primFields_.prim;
        break;
    case 0x1B:
        // Stored even while PRIM is in charge, so a later switch through 0x1A finds it.
        prmodeFields_ = primFieldsOf(value);
        if (ac_ == 0) {
            active_ = prmodeFields_;
            active_.prim = primFields_.prim;
        }
        break;
    case 0x1C:
        texclut_.cbw = value & 0x3F;
        texclut_.cou = (value >> 6) & 0x3F;
        texclut_.cov = (value >> 12) & 0x3FF;
        break;
    case 0x22:
        scanmsk_ = value;
        break;
    case 0x34:
    case 0x35:
        contexts_[address - 0x34].miptbp1 = value;
        break;
    case 0x36:
    case 0x37:
        contexts_[address - 0x36].miptbp2 = value;
        break;
    case 0x3B:
        texa_.ta0 = value & 0xFF;
        texa_.aem = (value >> 15) & 1;
        texa_.ta1 = (value >> 32) & 0xFF;
        break;
    case 0x3D:
        fogcol_[0] = value & 0xFF;
        fogcol_[1] = (value >> 8) & 0xFF;
        fogcol_[2] = (value >> 16) & 0xFF;
        break;
    case 0x3F:
        backend_->textureFlush();
        break;
    case 0x40:
    case 0x41: {
        GSContext& c = contexts_[address - 0x40];
        c.scax0 = value & 0x7FF;
        c.scax1 = (value >> 16) & 0x7FF;
        c.scay0 = (value >> 32) & 0x7FF;
        c.scay1 = (value >> 48) & 0x7FF;
        break;
    }
    case 0x42:
    case 0x43:
        contexts_[address - 0x42].alpha = value;
        break;
    case 0x44:
        dimx_ = value;
        break;
    case 0x45:
        dthe_ = value;
        break;
    case 0x46:
        colclamp_ = value;
        break;
    case 0x47:
    case 0x48:
        contexts_[address - 0x47].test = value;
        break;
    case 0x49:
        pabe_ = value & 1;
        break;
    case 0x4A:
    case 0x4B:
        contexts_[address - 0x4A].fba = value;
        break;
    case 0x4C:
    case 0x4D: {
        GSContext& c = contexts_[address - 0x4C];
        c.fbp = value & 0x1FF;
        c.fbw = (value >> 16) & 0x3F;
        c.framePsm = (value >> 24) & 0x3F;
        c.fbmsk = static_cast<uint32_t>(value >> 32);
        break;
    }
    case 0x4E:
    case 0x4F: {
        GSContext& c = contexts_[address - 0x4E];
        c.zbp = value & 0x1FF;
        // Four bits are stored, and adding 0x30 gives the full depth format code: 0xA becomes
        // 0x3A.
        c.zbufPsm = static_cast<uint8_t>(((value >> 24) & 0xF) + 0x30);
        c.zmsk = (value >> 32) & 1;
        break;
    }
    case 0x50:
        transfer_.sbp = value & 0x3FFF;
        transfer_.sbw = (value >> 16) & 0x3F;
        transfer_.spsm = (value >> 24) & 0x3F;
        transfer_.dbp = (value >> 32) & 0x3FFF;
        transfer_.dbw = (value >> 48) & 0x3F;
        transfer_.dpsm = (value >> 56) & 0x3F;
        break;
    case 0x51:
        transfer_.ssax = value & 0x7FF;
        transfer_.ssay = (value >> 16) & 0x7FF;
        transfer_.dsax = (value >> 32) & 0x7FF;
        transfer_.dsay = (value >> 48) & 0x7FF;
        transfer_.dir = (value >> 59) & 3;
        break;
    case 0x52:
        transfer_.rrw = value & 0xFFF;
        transfer_.rrh = (value >> 32) & 0xFFF;
        break;
    case 0x53:
        // Writing the direction starts the transfer with what 0x50 to 0x52 hold at that moment, so
        // those must be written first.
        transfer_.xdir = value & 3;
        if (transfer_.xdir == 1) {
            const uint64_t number = localTransfers.fetch_add(1) + 1;
            if (worthLogging(number))
                log::print(log::blocks::gsErr,
                           "local-to-host transfer #%llu: sbp=0x%x sbw=%u spsm=0x%x %ux%u at "
                           "(%u,%u)\n",
                           static_cast<unsigned long long>(number), transfer_.sbp,
                           unsigned(transfer_.sbw), unsigned(transfer_.spsm),
                           unsigned(transfer_.rrw), unsigned(transfer_.rrh),
                           unsigned(transfer_.ssax), unsigned(transfer_.ssay));
        }
        backend_->beginTransfer(transferSetup());
        break;
    case 0x54: {
        uint8_t bytes[8];
        std::memcpy(bytes, &value, 8);
        backend_->transferData(bytes, 8);
        break;
    }
    case 0x59:
        if (privileged_ != nullptr)
            storePriv(privileged_, privDispfb1, value);
        break;
    case 0x5A:
        if (privileged_ != nullptr)
            storePriv(privileged_, privDisplay1, value);
        break;
    case 0x5B:
        if (privileged_ != nullptr)
            storePriv(privileged_, privDispfb2, value);
        break;
    case 0x5C:
        if (privileged_ != nullptr)
            storePriv(privileged_, privDisplay2, value);
        break;
    case 0x5F:
        if (privileged_ != nullptr)
            storePriv(privileged_, privBgcolor, value);
        break;
    case 0x60:
        if (privileged_ != nullptr) {
            const uint64_t mask = value >> 32;
            // Replaces just the masked bits of the low half: old 0x3456, value 0x12 and mask 0xFF
            // give 0x3412. The loop retries with the fresh value if another thread changed the
            // word, so the label in the high half is not lost.
            std::atomic_ref<uint64_t> sig(privileged_[privSiglblid]);
            uint64_t old = sig.load(std::memory_order_acquire);
            uint64_t next;
            do {
                const uint64_t id = (old & 0xFFFFFFFFull & ~mask) | (value & mask & 0xFFFFFFFFull);
                next = (old & 0xFFFFFFFF00000000ull) | id;
            } while (!sig.compare_exchange_weak(old, next, std::memory_order_acq_rel));
            // The status bit is raised after the id is stored, so a thread that sees the bit with
            // acquire ordering can read the new id.
            std::atomic_ref<uint64_t>(privileged_[privCsr]).fetch_or(1, std::memory_order_acq_rel);
        }
        break;
    case 0x61:
        // The finish bit tells the guest that earlier drawing is done, so the backend is drained
        // before it is raised.
        backend_->sync();
        backend_->waitIdle(0);
        if (privileged_ != nullptr)
            std::atomic_ref<uint64_t>(privileged_[privCsr]).fetch_or(2, std::memory_order_acq_rel);
        break;
    case 0x62:
        if (privileged_ != nullptr) {
            const uint64_t mask = value >> 32;
            std::atomic_ref<uint64_t> sig(privileged_[privSiglblid]);
            uint64_t old = sig.load(std::memory_order_acquire);
            uint64_t next;
            do {
                // The same masked update for the high half, keeping the signal id in the low half.
                // No status bit is raised.
                const uint64_t id = ((old >> 32) & ~mask) | (value & mask & 0xFFFFFFFFull);
                next = (old & 0xFFFFFFFFull) | (id << 32);
            } while (!sig.compare_exchange_weak(old, next, std::memory_order_acq_rel));
        }
        break;
    default:
        break;
    }
}

void GsFrontend::writeRegister(uint8_t address, uint64_t value) {
    // A host register write reaches the GS as a PATH3 transfer would: after
    // the PATH1 packets of VU1 work handed over before it, which the VU1
    // worker may still be about to kick.
    notifyVifObserver(syncPathNoWait() ? VifEvent::path2 : VifEvent::gifTransfers);
    const GsHooks* hooks = getGsHooks();
    if (hooks != nullptr && hooks->onGifPacket != nullptr) {
        uint8_t packet[32];
        // Wraps the write as a one-register packet for the hook: the tag has one loop, the end bit
        // 0x8000 and one descriptor, 0xE. The value and its address follow as the second 16 bytes.
        const uint64_t tagLo = 0x1000000000008001ull;
        const uint64_t tagHi = 0xE;
        const uint64_t addr = address;
        std::memcpy(packet, &tagLo, 8);
        std::memcpy(packet + 8, &tagHi, 8);
        std::memcpy(packet + 16, &value, 8);
        std::memcpy(packet + 24, &addr, 8);
        hooks->onGifPacket(hooks->hookUser, 3, packet, 32);
        // Signal, finish and label still run here when the CPU backend is skipped, because they
        // update the privileged registers the guest reads.
        if (hooks->skipCpuBackend && address != 0x60 && address != 0x61 && address != 0x62)
            return;
    }
    std::lock_guard<std::recursive_mutex> state(stateLock_);
    applyRegister(address, value);
}

// False means nothing was cleared here, either because a packet hook replaces the CPU backend or
// because the backend is absent or declined.
bool GsFrontend::clearFramebuffer(bool secondContext, uint32_t rgba) {
    const GsHooks* hooks = getGsHooks();
    if (hooks != nullptr && hooks->onGifPacket != nullptr && hooks->skipCpuBackend)
        return false;
    // The clear comes after what earlier VU1 work still draws.
    notifyVifObserver(VifEvent::gifTransfers);
    std::lock_guard<std::recursive_mutex> state(stateLock_);
    if (!backend_)
        return false;
    return backend_->clearFramebuffer(contexts_[secondContext ? 1 : 0], rgba);
}

uint32_t GsFrontend::readLocalToHost(uint8_t* destination, uint32_t capacity) {
    std::lock_guard<std::recursive_mutex> state(stateLock_);
    if (!backend_)
        return 0;
    const uint32_t n = backend_->readLocalToHost(destination, capacity);
    // Empty reads are not counted, so they do not use up the first logged events.
    if (n > 0) {
        const uint64_t number = localReads.fetch_add(1) + 1;
        if (worthLogging(number))
            log::print(log::blocks::gsErr,
                       "local-to-host read #%llu: %u bytes handed to the guest\n",
                       static_cast<unsigned long long>(number), n);
    }
    return n;
}

// ---- Display ------------------------------------------------------------

void GsFrontend::updateDisplayFrame() {
    DisplayRecord record;
    {
        std::lock_guard<std::recursive_mutex> state(stateLock_);
        // Without a backend or registers the previous picture is dropped too, so copyDisplayFrame
        // reports none.
        if (!backend_ || privileged_ == nullptr) {
            std::lock_guard<std::mutex> display(displayLock_);
            lastFrame_ = DisplayFrame{};
            lastFrameValid_ = false;
            return;
        }
        record.pmode = loadPriv(privileged_, privPmode);
        record.smode2 = loadPriv(privileged_, privSmode2);
        record.dispfb1 = loadPriv(privileged_, privDispfb1);
        record.display1 = loadPriv(privileged_, privDisplay1);
        record.dispfb2 = loadPriv(privileged_, privDispfb2);
        record.display2 = loadPriv(privileged_, privDisplay2);
        record.bgcolor = loadPriv(privileged_, privBgcolor);
        record.vsyncCount = loadPriv(privileged_, privVsyncCount);
        // The two contexts' frame buffers serve readCircuit as places to look when the buffer at
        // base 0 is black.
        for (int i = 0; i < 2; ++i)
            record.frameCandidates[i] = {contexts_[i].fbp, contexts_[i].fbw, contexts_[i].framePsm,
                                         contexts_[i].fbmsk};
        // This base counts blocks, as texture registers do, while the two candidates before it
        // count pages.
        record.frameCandidates[2] = {capture_.tbp0, capture_.tbw, capture_.psm, 0};
        record.substituteTarget = capture_.fbp;
        record.substituteValid = capture_.valid ? 1 : 0;
    }
    DisplayFrame frame;
    {
        // stateLock_ is already released, so packets can be parsed while the picture is built.
        // This lock keeps setBackend from replacing the backend meanwhile.
        std::lock_guard<std::mutex> backendGuard(backendLock_);
        backend_->sync();
        backend_->waitIdle(2);
        backend_->buildDisplayFrame(frame, record);
    }
    // Worked out before frame is moved from. An invalid frame skips the age test below and clears
    // the stored one.
    const bool valid = !frame.pixels.empty() && frame.width != 0 && frame.height != 0;
    std::lock_guard<std::mutex> display(displayLock_);
    // A GS thread that is behind hands over the picture it captured at the
    // last vertical blank it reached, which may be older than the one built
    // from local memory before: the window keeps the newer picture rather
    // than step back to it.
    if (valid && lastFrameValid_ && frame.vsyncCount < lastFrame_.vsyncCount)
        return;
    lastFrame_ = std::move(frame);
    lastFrameValid_ = valid;
}

// Returns 0 when there is no valid frame, which a caller cannot tell from a frame with count 0.
uint64_t GsFrontend::displayFrameVsync() {
    std::lock_guard<std::mutex> display(displayLock_);
    return lastFrameValid_ ? lastFrame_.vsyncCount : 0;
}

bool GsFrontend::copyDisplayFrame(std::vector<uint8_t>& pixels, int& width, int& height,
                                  uint32_t* displayedBase, uint32_t* shownBase,
                                  uint8_t* substituted) {
    std::lock_guard<std::mutex> display(displayLock_);
    // On failure the outputs are cleared, so a caller never keeps a size that does not match its
    // pixels. The three pointers are optional.
    auto none = [&] {
        pixels.clear();
        width = height = 0;
        if (displayedBase)
            *displayedBase = 0;
        if (shownBase)
            *shownBase = 0;
        if (substituted)
            *substituted = 0;
        return false;
    };
    if (!lastFrameValid_ || lastFrame_.pixels.empty())
        return none();
    const uint32_t w = lastFrame_.width;
    const uint32_t h = lastFrame_.height;
    // The result is tightly packed: 640x448 takes 1,146,880 bytes, with w * 4 per row in place of
    // the wider source pitch.
    pixels.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        const size_t from = size_t(y) * gs::displayPitch;
        // Checked per row, because the last row needs just its visible bytes, not a full pitch.
        // Failing partway discards the rows already copied.
        if (from + size_t(w) * 4 > lastFrame_.pixels.size())
            return none();
        std::memcpy(pixels.data() + size_t(y) * w * 4, lastFrame_.pixels.data() + from,
                    size_t(w) * 4);
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    if (displayedBase)
        *displayedBase = lastFrame_.displayedBase;
    if (shownBase)
        *shownBase = lastFrame_.shownBase;
    if (substituted)
        *substituted = lastFrame_.substituted;
    return true;
}

} // namespace veskar2
