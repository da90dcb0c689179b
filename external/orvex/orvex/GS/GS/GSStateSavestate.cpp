// The GS savestate: registers, the assembled vertex, the open image
// transfer, local memory, the GIF path states and the CLUT as one flat
// image, written in the current layout and read in every earlier one.

#include "orvex/GS/GSState.h"

#include "GSStateInternal.h"

#include <algorithm>
#include <cstring>

#include "orvex/GS/GSConfig.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace gs_detail;

namespace {

constexpr std::uint32_t kMemBytes = GSLocalMemory::kMemorySize;

// Offsets of the current layout: the registers from 4, the vertex from
// 316, 8 bytes from 348 holding what the open transfer keeps buffered of a
// pixel it has not received whole (zeros past it; older images have zeros
// and nothing buffered), the transfer from 356.
constexpr std::size_t kMemoryAt = 425;
constexpr std::size_t kPathsAt = kMemoryAt + kMemBytes;
constexpr std::size_t kPendingQAt = kPathsAt + 80;
// From version 10: the CLUT buffer's 512 halfwords, CBP0, CBP1 and the TEX0
// of the load that filled the buffer.
constexpr std::size_t kClutAt = kPendingQAt + 4;
constexpr std::size_t kClutEntries = 512;
static_assert(kClutAt + 2 * kClutEntries + 16 == GSState::kSavestateSize);

// Which fields a version has.
struct Layout {
    bool transferState; // the transfer fields past x and y (9 on)
    bool extraTex1;     // 8 bytes after PRIM and after each context's TEX1 (up to 6)
    bool extraZbuf;     // 28 bytes after each context's ZBUF (up to 4)
    bool clut;          // the CLUT after the paths (10 on)
};

Layout layoutOf(std::uint32_t v) {
    return {v >= 9, v <= 6, v <= 4, v >= 10};
}

class Writer {
public:
    explicit Writer(std::uint8_t* p) : m_p(p) {}
    void u64(std::uint64_t v) { put(&v, 8); }
    void u32(std::uint32_t v) { put(&v, 4); }
    void i32(std::int32_t v) { put(&v, 4); }
    void put(const void* s, std::size_t n) {
        std::memcpy(m_p + m_at, s, n);
        m_at += n;
    }
    std::size_t at() const { return m_at; }

private:
    std::uint8_t* m_p;
    std::size_t m_at = 0;
};

// Reads never pass `size`: a short read gives zeros and marks the reader
// failed (the callers check the size first, so this is a second guard).
class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t size) : m_p(p), m_size(size) {}
    void get(void* d, std::size_t n) {
        if (m_at > m_size || n > m_size - m_at) {
            std::memset(d, 0, n);
            m_failed = true;
            m_at = m_size;
            return;
        }
        std::memcpy(d, m_p + m_at, n);
        m_at += n;
    }
    std::uint64_t u64() {
        std::uint64_t v;
        get(&v, 8);
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v;
        get(&v, 4);
        return v;
    }
    std::int32_t i32() {
        std::int32_t v;
        get(&v, 4);
        return v;
    }
    void skip(std::size_t n) {
        if (m_at > m_size || n > m_size - m_at) {
            m_failed = true;
            m_at = m_size;
            return;
        }
        m_at += n;
    }
    const std::uint8_t* here() const { return m_p + m_at; }
    std::size_t at() const { return m_at; }
    bool failed() const { return m_failed; }

private:
    const std::uint8_t* m_p;
    std::size_t m_size;
    std::size_t m_at = 0;
    bool m_failed = false;
};

std::uint64_t* sharedRegs(GSDrawEnvRegs& e) {
    return &e.PRIM.U64;
}

std::uint64_t* contextRegs(GSDrawContextRegs& c) {
    return &c.XYOFFSET.U64;
}

// The register part in the order of the layout of `v`.
struct RegisterImage {
    std::uint64_t shared[10];
    std::uint64_t bitbltbuf, trxdir, trxpos, trxreg;
    std::uint64_t context[2][12];
};

void readRegisters(Reader& r, const Layout& l, RegisterImage& out) {
    for (int i = 0; i < 10; ++i) {
        out.shared[i] = r.u64();
        if (i == 0 && l.extraTex1) {
            r.skip(8);
        }
    }
    out.bitbltbuf = r.u64();
    out.trxdir = r.u64();
    out.trxpos = r.u64();
    out.trxreg = r.u64();
    out.trxreg = r.u64(); // the second copy is the one kept
    for (auto& c : out.context) {
        for (int i = 0; i < 12; ++i) {
            c[i] = r.u64();
            if (i == 2 && l.extraTex1) {
                r.skip(8);
            }
        }
        if (l.extraZbuf) {
            r.skip(28);
        }
        // XYOFFSET keeps OFX and OFY only.
        c[0] &= 0x0000FFFF0000FFFFull;
    }
}

struct PathImage {
    std::uint64_t tag[2];
    std::uint32_t regIndex;
};

// A path record as the image gives it, or false when its register
// position lies outside the tag's register list.
bool decodePath(const PathImage& in, GifPathState& out) {
    GifPathState p;
    GSState::DecodePathTag(p, in.tag[0], in.tag[1]);
    if ((in.tag[0] & 0x7FFF) == 0) {
        // A finished path keeps the register list of its last tag, so that
        // saving it again gives the bytes it was loaded from.
        const auto nreg = static_cast<std::uint32_t>(in.tag[0] >> 60);
        p.regCount = nreg == 0 ? 16 : nreg;
        for (std::uint32_t i = 0; i < p.regCount; ++i) {
            p.regIds[i] = static_cast<std::uint8_t>((in.tag[1] >> (4 * i)) & 0xF);
        }
    }
    std::uint32_t index = in.regIndex;
    if (index >= 16) {
        return false;
    }
    if ((in.tag[0] & 0x7FFF) != 0) {
        const auto nreg = static_cast<std::uint32_t>(in.tag[0] >> 60);
        const std::uint32_t listed = nreg == 0 ? 16 : nreg;
        if (index >= listed) {
            return false;
        }
        if (p.regCount == 3 && listed > 3) {
            // A repeated ST, RGBAQ, XYZF2 list runs as one of three
            // registers: a position in the long list is loops already
            // done and a position in the short one.
            p.loopsLeft -= index / 3;
            index %= 3;
        }
    }
    p.regIndex = index;
    out = p;
    return true;
}

} // namespace

std::size_t GSState::SavestateSize(std::uint32_t version) {
    if (version >= 10) {
        return kSavestateSize;
    }
    if (version == 9) {
        return kClutAt;
    }
    if (version >= 7) {
        return 4194752;
    }
    if (version >= 5) {
        return 4194776;
    }
    return 4194832;
}

int GSState::Freeze(GSFreezeData& data, bool sizeOnly) {
    if (sizeOnly) {
        data.size = kSavestateSize;
        return 0;
    }
    if (data.data == nullptr || data.size < kSavestateSize) {
        return -1;
    }
    Flush(GSFlushSavestate);
    if (GSConfig.UserHacks_ReadTCOnClose) {
        ReadbackTextureCache();
    }
    // The flush may have only queued its draw; the image must hold its pixels.
    FinishLocalMemoryWrites();
    Writer w(data.data);
    w.u32(kSavestateVersion);
    const std::uint64_t* shared = sharedRegs(curEnv);
    for (int i = 0; i < 10; ++i) {
        w.u64(shared[i]);
    }
    w.u64(curEnv.BITBLTBUF.U64);
    w.u64(curEnv.TRXDIR.U64);
    w.u64(curEnv.TRXPOS.U64);
    w.u64(curEnv.TRXREG.U64);
    w.u64(curEnv.TRXREG.U64);
    for (GSDrawContextRegs& c : curEnv.CTXT) {
        const std::uint64_t* regs = contextRegs(c);
        for (int i = 0; i < 12; ++i) {
            w.u64(regs[i]);
        }
    }
    const auto* kv = reinterpret_cast<const std::uint8_t*>(&kickVertex);
    w.put(kv + 8, 8);
    w.put(kv + 0, 8);
    w.put(kv + 24, 4);
    w.put(kv + 28, 4);
    w.put(kv + 16, 8);
    const GSImageTransfer& t = imageTransfer;
    // The flush handed the writer every whole pixel: at most the bytes of
    // one split pixel are left.
    std::uint8_t pending[8] = {};
    const std::int32_t buffered = t.writing ? t.end - t.start : 0;
    if (buffered > 0) {
        std::memcpy(pending, transferBuffer + t.start,
                    static_cast<std::size_t>(std::min<std::int32_t>(buffered, 8)));
    }
    w.put(pending, 8);
    w.i32(t.x);
    w.i32(t.y);
    w.i32(t.w);
    w.i32(t.h);
    w.u64(t.bitbltbuf.U64);
    w.u64(t.trxpos.U64);
    w.u64(t.trxreg.U64);
    w.i32(t.rect.left);
    w.i32(t.rect.top);
    w.i32(t.rect.right);
    w.i32(t.rect.bottom);
    w.i32(t.total);
    w.i32(t.start);
    w.i32(t.end);
    const std::uint8_t writing = t.writing ? 1 : 0;
    w.put(&writing, 1);
    w.put(mem.data(), kMemBytes);
    // Written from a copy: saving leaves the live paths as they are.
    for (const GifPathState& p : paths) {
        std::uint64_t lo = p.tag[0] & ~(0x7FFFull | 0xFull << 60);
        std::uint64_t hi = 0;
        std::uint32_t nreg = p.regCount & 0xF;
        std::uint32_t nloop = p.loopsLeft & 0x7FFF;
        std::uint32_t index = p.regIndex;
        std::uint32_t ids = p.regCount;
        if (p.loopKind == GifLoopStqRgbaXyzf2 && p.regCount == 3 && p.loopsLeft > 0x7FFF) {
            // More loops than a tag can count: the list of twelve it came
            // from, with the loops already done of the current one in the
            // register position (the loader takes them off again).
            nloop = (p.loopsLeft + 3) / 4;
            index = 3 * (nloop * 4 - p.loopsLeft) + p.regIndex;
            nreg = 12;
            ids = 12;
        }
        for (std::uint32_t i = 0; i < ids && i < 16; ++i) {
            const std::uint8_t id = ids == p.regCount ? p.regIds[i] : p.regIds[i % 3];
            hi |= std::uint64_t{static_cast<std::uint8_t>(id & 0xF)} << (4 * i);
        }
        lo |= nloop | std::uint64_t{nreg} << 60;
        w.u64(lo);
        w.u64(hi);
        w.u32(index);
    }
    std::uint32_t q;
    std::memcpy(&q, &pendingQ, 4);
    w.u32(q);
    const GSClut& clut = mem.clut();
    w.put(clut.Buffer(), 2 * kClutEntries);
    w.u32(clut.Cbp0());
    w.u32(clut.Cbp1());
    w.u64(clut.LastLoadTEX0().U64);
    return 0;
}

int GSState::Defrost(const GSFreezeData& data) {
    if (data.data == nullptr || data.size == 0) {
        return -1;
    }
    if (data.size < 4) {
        return -1;
    }
    std::uint32_t version;
    std::memcpy(&version, data.data, 4);
    if (data.size < SavestateSize(version)) {
        return -1;
    }
    if (version > kSavestateVersion) {
        logError("GS: Savestate version is incompatible.  Load aborted.");
        return -1;
    }
    const Layout l = layoutOf(version);

    // Everything is read and checked before the state is touched.
    Reader r(data.data, data.size);
    r.skip(4);
    RegisterImage regs;
    readRegisters(r, l, regs);
    std::uint8_t vertexBytes[32];
    r.get(vertexBytes + 8, 8);
    r.get(vertexBytes + 0, 8);
    r.get(vertexBytes + 24, 4);
    r.get(vertexBytes + 28, 4);
    r.get(vertexBytes + 16, 8);
    std::uint8_t pending[8];
    r.get(pending, 8);
    GSImageTransfer t;
    t.x = r.i32();
    t.y = r.i32();
    if (l.transferState) {
        t.w = r.i32();
        t.h = r.i32();
        t.bitbltbuf.U64 = r.u64();
        t.trxpos.U64 = r.u64();
        t.trxreg.U64 = r.u64();
        t.rect.left = r.i32();
        t.rect.top = r.i32();
        t.rect.right = r.i32();
        t.rect.bottom = r.i32();
        t.total = r.i32();
        t.start = r.i32();
        t.end = r.i32();
        std::uint8_t writing = 0;
        r.get(&writing, 1);
        t.writing = writing != 0;
    } else {
        t.bitbltbuf.U64 = regs.bitbltbuf;
        t.trxpos.U64 = regs.trxpos;
        t.trxreg.U64 = regs.trxreg;
        t.w = static_cast<std::int32_t>(t.trxreg.RRW);
        t.h = static_cast<std::int32_t>(t.trxreg.RRH);
        const auto dx = static_cast<std::int32_t>(t.trxpos.DSAX);
        const auto dy = static_cast<std::int32_t>(t.trxpos.DSAY);
        t.rect = {dx, dy, dx + t.w, dy + t.h};
        t.start = t.end = t.total = 0;
        t.writing = true;
    }
    const std::uint8_t* memory = r.here();
    r.skip(kMemBytes);
    GifPathState loaded[4];
    bool pathsOk = true;
    for (GifPathState& p : loaded) {
        PathImage pi;
        pi.tag[0] = r.u64();
        pi.tag[1] = r.u64();
        pi.regIndex = r.u32();
        pathsOk = pathsOk && decodePath(pi, p);
    }
    const std::uint32_t qBits = r.u32();
    std::uint16_t clutEntries[kClutEntries] = {};
    std::uint32_t cbp0 = 0;
    std::uint32_t cbp1 = 0;
    GIFRegTEX0 lastLoad{};
    if (l.clut) {
        r.get(clutEntries, sizeof(clutEntries));
        cbp0 = r.u32();
        cbp1 = r.u32();
        lastLoad.U64 = r.u64();
    }

    // The transfer counts index the 4 MiB buffer; the cursor stays within
    // what a transfer rectangle can reach.
    const bool transferOk = t.total >= 0 && t.total <= static_cast<std::int32_t>(kMemBytes) &&
                            t.start >= 0 && t.start <= t.end && t.end <= t.total && t.x >= 0 &&
                            t.x < 8192 && t.y >= 0 && t.y < 8192 &&
                            (!t.writing || t.end - t.start <= 8);
    if (r.failed() || !pathsOk || !transferOk) {
        logError("GS: Savestate is damaged.  Load aborted.");
        return -1;
    }

    Flush(GSFlushLoadSavestate);
    Reset(true);

    std::memcpy(sharedRegs(curEnv), regs.shared, sizeof(regs.shared));
    curEnv.BITBLTBUF.U64 = regs.bitbltbuf;
    curEnv.TRXDIR.U64 = regs.trxdir;
    curEnv.TRXPOS.U64 = regs.trxpos;
    curEnv.TRXREG.U64 = regs.trxreg;
    for (int c = 0; c < 2; ++c) {
        std::memcpy(contextRegs(curEnv.CTXT[c]), regs.context[c], sizeof(regs.context[c]));
    }
    std::memcpy(&kickVertex, vertexBytes, sizeof(vertexBytes));
    t.buffer = transferBuffer;
    imageTransfer = t;
    if (t.writing && t.end > t.start) {
        std::memcpy(transferBuffer + t.start, pending, static_cast<std::size_t>(t.end - t.start));
    }
    std::memcpy(mem.data(), memory, kMemBytes);
    for (int i = 0; i < 4; ++i) {
        paths[i] = loaded[i];
    }
    std::memcpy(&pendingQ, &qBits, 4);

    drawEnv = curEnv;
    activeEnv = &curEnv;
    RefreshActiveContext();
    SelectKickHandlers();
    for (GSDrawContextRegs& x : curEnv.CTXT) {
        x.ComputeScissor();
        bindFrameZ(*this, x);
    }
    RefreshActiveContext();
    if (l.clut) {
        // The palette in use comes back as it was: loading it again from
        // local memory would take what was written there after the load.
        mem.clut().Restore(clutEntries, cbp0, cbp1, lastLoad);
    } else {
        mem.clut().Reset();
        const int ctxt = static_cast<int>(curEnv.PRIM.CTXT);
        ApplyTEX0(ctxt, curEnv.CTXT[ctxt].TEX0);
    }
    g_gs_frame_counter = 0;
    ResetDisplayCircuits();
    return 0;
}

} // namespace OrvexGs
