// The display frame: what the console's two read circuits would show, built
// on the calling thread by a private backend over a copy of local memory.

#include "runtime/gs/gs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace veskar2 {
namespace {

// Decides which of the two read circuits are on, turns the rectangle of local memory each one
// names into 8-bit RGBA, and delivers one picture. buildDisplayFrame picks the memory and
// registers to work from and passes them to composeDisplay on a per-thread backend, which goes
// through readCircuit to readFrameRectangle. With both circuits on, circuit 1 is blended over
// circuit 2 or the background colour; with one on, readCircuit may show a different buffer from
// the one named. Rows in a picture lie displayPitch bytes apart whatever the width, so copies must
// step by the pitch.
struct Circuit {
    uint32_t fbp, fbw, psm, dbx, dby;
    uint32_t dw, dh, magh;
};

Circuit decode(uint64_t dispfb, uint64_t display) {
    Circuit c;
    c.fbp = dispfb & 0x1FF;
    c.fbw = (dispfb >> 9) & 0x3F;
    c.psm = (dispfb >> 15) & 0x1F;
    c.dbx = (dispfb >> 32) & 0x7FF;
    c.dby = (dispfb >> 43) & 0x7FF;
    c.magh = (display >> 23) & 0xF;
    c.dw = (display >> 32) & 0xFFF;
    c.dh = (display >> 44) & 0x7FF;
    return c;
}

Circuit circuitOf(const DisplayRecord& r, int n) {
    return n == 1 ? decode(r.dispfb1, r.display1) : decode(r.dispfb2, r.display2);
}

// The registers hold each value less one: dw 2559 with magh 3 gives 2560 / 4 = 640, and dh 447
// gives 448. Zeroed registers would give a width of 1, so tiny sizes fall back to 640x448. The
// caps bound the loops in readFrameRectangle, which does no range check of its own.
void circuitSize(const Circuit& c, uint32_t& width, uint32_t& height) {
    width = (c.dw + 1) / (c.magh + 1);
    height = c.dh + 1;
    if (width < 64 || c.dh < 63) {
        width = 640;
        height = 448;
    }
    width = std::min(width, 640u);
    height = std::min(height, 512u);
}

bool displayFormat(uint32_t psm) {
    return psm == gs::PSMCT32 || psm == gs::PSMCT24 || psm == gs::PSMCT16 || psm == gs::PSMCT16S;
}

// Alpha is left out of the test, so opaque black counts as dark.
uint32_t countLitPixels(const std::vector<uint8_t>& picture, uint32_t width, uint32_t height) {
    uint32_t lit = 0;
    for (uint32_t i = 0; i < height; ++i) {
        const uint8_t* row = picture.data() + size_t(i) * gs::displayPitch;
        for (uint32_t j = 0; j < width; ++j)
            if (row[j * 4] | row[j * 4 + 1] | row[j * 4 + 2])
                ++lit;
    }
    return lit;
}

void opaque(std::vector<uint8_t>& picture, uint32_t width, uint32_t height) {
    for (uint32_t i = 0; i < height; ++i)
        for (uint32_t j = 0; j < width; ++j)
            picture[size_t(i) * gs::displayPitch + j * 4 + 3] = 255;
}

// The display's own copy of local memory and its backend, one per thread.
struct DisplayWorkspace {
    std::vector<uint8_t> copy;
    std::unique_ptr<GSCpuBackend> backend;
};
// Being thread-local, it needs no lock, and the backend is built once per thread and then reused.
thread_local DisplayWorkspace workspace;

} // namespace

bool GSCpuBackend::readFrameRectangle(std::vector<uint8_t>& picture, const FrameCandidate& record,
                                      bool baseInPages, uint32_t width, uint32_t height,
                                      uint32_t x0, uint32_t y0, bool keepAlpha) const {
    if (memory_ == nullptr)
        return false;
    // The format is checked before it indexes pixelReaders, so an unsupported one ends here with
    // an empty picture and false.
    const uint32_t psm = record.psm & 0x3F;
    if (!displayFormat(psm)) {
        picture.clear();
        return false;
    }
    picture.assign(gs::displayFrameBytes, 0);
    // Frame registers count pages and texture registers count blocks, 32 to a page: page 70 is
    // block 2240. The reader takes blocks, so the caller must say which unit the record uses.
    const uint32_t base = baseInPages ? record.base * 32 : record.base;
    // A buffer width of 0 is read as 10 units of 64 pixels, a 640-pixel row.
    const uint32_t bw = record.fbw == 0 ? 10 : record.fbw;
    const PixelReader read = pixelReaders[psm];
    for (uint32_t i = 0; i < height; ++i) {
        uint8_t* row = picture.data() + size_t(i) * gs::displayPitch;
        for (uint32_t j = 0; j < width; ++j) {
            const uint32_t v = read(memory_, base, bw, x0 + j, y0 + i);
            uint8_t* px = row + j * 4;
            if (psm == gs::PSMCT32 || psm == gs::PSMCT24) {
                px[0] = v & 0xFF;
                px[1] = (v >> 8) & 0xFF;
                px[2] = (v >> 16) & 0xFF;
                px[3] = (keepAlpha && psm == gs::PSMCT32) ? (v >> 24) & 0xFF : 255;
            } else {
                // Five bits widen to eight by repeating the top three at the bottom, so 31 becomes
                // 248 + 7 = 255 and 16 becomes 128 + 4 = 132. Shifting alone would leave white at
                // 248.
                px[0] = static_cast<uint8_t>((v & 0x1F) * 8 + ((v >> 2) & 7));
                px[1] = static_cast<uint8_t>(((v >> 5) & 0x1F) * 8 + ((v >> 7) & 7));
                px[2] = static_cast<uint8_t>(((v >> 10) & 0x1F) * 8 + ((v >> 12) & 7));
                // The single alpha bit becomes 0x80, which composeDisplay doubles and caps to full
                // weight.
                px[3] = keepAlpha ? ((v & 0x8000) ? 0x80 : 0) : 255;
            }
        }
    }
    return true;
}

GSCpuBackend::CircuitRead GSCpuBackend::readCircuit(const DisplayRecord& record, int circuit,
                                                    uint32_t width, uint32_t height,
                                                    bool allowSubstitute, bool keepAlpha) const {
    const Circuit c = circuitOf(record, circuit);
    const FrameCandidate self{c.fbp, c.fbw, static_cast<uint8_t>(c.psm), 0};
    CircuitRead out;
    out.width = width;
    out.height = height;
    out.shownBase = c.fbp;
    FrameCandidate shown = self;
    bool read = false;
    const FrameCandidate& copySource = record.frameCandidates[2];
    // The front end records the source of a full-screen blend into a buffer. If this circuit shows
    // that buffer, the source is read in its place, from its origin and with a block base,
    // ignoring dbx and dby. A failed read falls through to the buffer the register names.
    if (allowSubstitute && record.substituteValid && c.fbp == record.substituteTarget &&
        (copySource.fbw != 0 || copySource.base != c.fbp)) {
        if (readFrameRectangle(out.picture, copySource, false, width, height, 0, 0, keepAlpha)) {
            shown = copySource;
            out.shownBase = copySource.base;
            out.substituted = true;
            read = true;
        }
    }
    if (!read) {
        if (!readFrameRectangle(out.picture, self, true, width, height, c.dbx, c.dby, keepAlpha))
            return out;
    }
    out.ok = true;
    // The search for another buffer runs just for base 0 with a black picture. A dark picture at
    // another base, or one already substituted, is taken as it stands.
    if (out.substituted || c.fbp != 0 || countLitPixels(out.picture, width, height) != 0)
        return out;
    for (int k = 0; k < 2; ++k) {
        const FrameCandidate& candidate = record.frameCandidates[k];
        // Reading the same buffer in the same layout again would be wasted work.
        if (candidate.base == shown.base && candidate.fbw == shown.fbw &&
            candidate.psm == shown.psm)
            continue;
        if (!displayFormat(candidate.psm & 0x3F))
            continue;
        // A separate buffer keeps the black picture intact, so it is still returned with ok set if
        // neither candidate has a lit pixel.
        std::vector<uint8_t> fresh;
        if (!readFrameRectangle(fresh, candidate, true, width, height, 0, 0, keepAlpha))
            continue;
        if (countLitPixels(fresh, width, height) != 0) {
            out.picture.swap(fresh);
            out.shownBase = candidate.base;
            return out;
        }
    }
    return out;
}

void GSCpuBackend::composeDisplay(DisplayFrame& out, const DisplayRecord& record) {
    // Clearing first means that each early return leaves an empty frame, which the front end
    // treats as no picture.
    out = DisplayFrame{};
    const Circuit c1 = circuitOf(record, 1);
    const Circuit c2 = circuitOf(record, 2);
    uint32_t w1, h1, w2, h2;
    circuitSize(c1, w1, h1);
    circuitSize(c2, w2, h2);
    const bool en1 = record.pmode & 1;
    const bool en2 = (record.pmode >> 1) & 1;
    // An enabled circuit whose size, magnification and buffer width are all zero has not been set
    // up and counts as off.
    const bool on1 = en1 && !(c1.fbw == 0 && c1.dw == 0 && c1.dh == 0 && c1.magh == 0);
    const bool on2 = en2 && (c2.fbw != 0 || c2.dw != 0 || c2.dh != 0 || c2.magh != 0);
    if (!on1 && !on2)
        return;
    if (on1 && on2) {
        // Blending needs the stored alpha, so it is kept here, and buffer substitution is turned
        // off for both circuits. If either read fails, control drops to the single-circuit path
        // below, which tries circuit 1.
        CircuitRead r1 = readCircuit(record, 1, w1, h1, false, true);
        CircuitRead r2 = readCircuit(record, 2, w2, h2, false, true);
        if (r1.ok && r2.ok) {
            const uint32_t W = std::max(w1, w2);
            const uint32_t H = std::max(h1, h2);
            std::vector<uint8_t> picture(gs::displayFrameBytes, 0);
            const uint8_t bg[3] = {static_cast<uint8_t>(record.bgcolor & 0xFF),
                                   static_cast<uint8_t>((record.bgcolor >> 8) & 0xFF),
                                   static_cast<uint8_t>((record.bgcolor >> 16) & 0xFF)};
            // Three bytes per pixel are enough, since opaque fills in the alpha at the end. The
            // background stays visible where neither circuit reaches.
            for (uint32_t i = 0; i < H; ++i)
                for (uint32_t j = 0; j < W; ++j)
                    std::memcpy(&picture[size_t(i) * gs::displayPitch + j * 4], bg, 3);
            // When this bit is set, circuit 1 blends with the background and circuit 2 is not
            // drawn.
            const bool slbg = (record.pmode >> 7) & 1;
            if (!slbg)
                for (uint32_t i = 0; i < h2; ++i)
                    std::memcpy(&picture[size_t(i) * gs::displayPitch],
                                &r2.picture[size_t(i) * gs::displayPitch], size_t(w2) * 4);
            const bool mmod = (record.pmode >> 5) & 1;
            const int alp = (record.pmode >> 8) & 0xFF;
            for (uint32_t i = 0; i < h1; ++i) {
                for (uint32_t j = 0; j < w1; ++j) {
                    uint8_t* o = &picture[size_t(i) * gs::displayPitch + j * 4];
                    const uint8_t* s = &r1.picture[size_t(i) * gs::displayPitch + j * 4];
                    // The weight is either the constant from pmode or twice the pixel's alpha,
                    // because 0x80 stands for full: 0x40 gives 128 and 0x80 gives 256, capped to
                    // 255.
                    const int a = mmod ? alp : std::min(2 * int(s[3]), 255);
                    for (int k = 0; k < 3; ++k) {
                        // Signed arithmetic matters because the difference can be negative. With a
                        // = 128, going from 100 towards 200 gives 100 + 12800 / 255 = 150, and
                        // from 200 towards 100 also gives 150.
                        const int v = int(o[k]) + a * (int(s[k]) - int(o[k])) / 255;
                        o[k] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                    }
                }
            }
            opaque(picture, W, H);
            out.pixels = std::move(picture);
            out.width = W;
            out.height = H;
            out.displayedBase = c1.fbp;
            out.shownBase = r1.shownBase;
            out.substituted = 0;
            return;
        }
    }
    const int n = on1 ? 1 : 2;
    const Circuit& c = n == 1 ? c1 : c2;
    CircuitRead r = readCircuit(record, n, n == 1 ? w1 : w2, n == 1 ? h1 : h2, true, false);
    if (!r.ok)
        return;
    opaque(r.picture, r.width, r.height);
    out.pixels = std::move(r.picture);
    out.width = r.width;
    out.height = r.height;
    out.displayedBase = c.fbp;
    out.shownBase = r.shownBase;
    out.substituted = r.substituted ? 1 : 0;
}

DisplayFrame& GSCpuBackend::buildDisplayFrame(DisplayFrame& out, const DisplayRecord& record) {
    // While the GS thread is behind, or for the vblank it captured, the
    // picture comes from the capture; otherwise from local memory now.
    DisplayWorkspace& ws = workspace;
    const bool busy = isAsync() && completedCommands() < submittedCommands();
    DisplayRecord request = record;
    bool fromCapture = false;
    {
        // Memory and registers are copied under one lock, so both belong to the same captured
        // blank. The frame candidates and the substitute fields still come from the caller's
        // record.
        std::lock_guard<std::mutex> guard(captureLock_);
        if (captureValid_ && (captureRecord_.vsyncCount == record.vsyncCount || busy)) {
            ws.copy = captured_;
            request.pmode = captureRecord_.pmode;
            request.smode2 = captureRecord_.smode2;
            request.dispfb1 = captureRecord_.dispfb1;
            request.display1 = captureRecord_.display1;
            request.dispfb2 = captureRecord_.dispfb2;
            request.display2 = captureRecord_.display2;
            request.bgcolor = captureRecord_.bgcolor;
            // The frame must carry the age of what it shows, since updateDisplayFrame compares
            // this count to reject older pictures.
            request.vsyncCount = captureRecord_.vsyncCount;
            fromCapture = true;
        }
    }
    if (!fromCapture)
        copyLocalMemory(ws.copy);
    out = DisplayFrame{};
    if (ws.copy.empty())
        return out;
    if (!ws.backend)
        ws.backend = std::make_unique<GSCpuBackend>();
    if (ws.copy.size() < gs::localMemoryBytes)
        throw std::invalid_argument("GS CPU backend requires at least 4 MiB of VRAM");
    // The pointer is passed on each call because filling ws.copy may have moved its buffer.
    ws.backend->initialize(ws.copy.data(), static_cast<uint32_t>(ws.copy.size()));
    ws.backend->composeDisplay(out, request);
    out.vsyncCount = request.vsyncCount;
    return out;
}

} // namespace veskar2
