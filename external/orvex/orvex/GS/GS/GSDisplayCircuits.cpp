// The display circuits: the video mode from SMODE1 and SMODE2, and where
// each read circuit takes its picture from and puts it on the display.

#include "orvex/GS/GSState.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "orvex/GS/GSConfig.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

void logUnknownMode() {
    logError("GS: Unknown video mode. Please report: %s", kGSIssueTracker);
}

// Per row (video mode − 1): horizontal divisor − 1, vertical divisor − 1,
// largest x, largest y.
constexpr int kClock[6][4] = {{3, 0, 2559, 239}, {3, 0, 2559, 287}, {1, 0, 1279, 479},
                              {1, 0, 1439, 479}, {0, 0, 1279, 719}, {0, 0, 1919, 1079}};
// Width, height, x start, y start.
constexpr int kStandard[6][4] = {{640, 224, 642, 25}, {640, 256, 676, 36},  {640, 480, 276, 34},
                                 {720, 480, 232, 35}, {1280, 720, 302, 24}, {1920, 540, 238, 40}};
// Only the first two rows differ from kStandard. In row 0 the area grows from 224 to 240 lines and
// starts 8 lines earlier, at 17 instead of 25.
constexpr int kOverscan[6][4] = {{711, 240, 498, 17}, {711, 288, 532, 21},  {640, 480, 276, 34},
                                 {720, 480, 232, 35}, {1280, 720, 302, 24}, {1920, 540, 238, 40}};

// Lets TableRow log the fallback once per process. The atomic exchange there keeps two threads
// from both seeing false.
std::atomic<bool> g_unknownModeTold{false};

// Takes a table row number as TableRow uses it, not a GetVideoMode result.
bool interlacedMode(int vm) {
    return vm == 0 || vm == 1 || vm == 5;
}

const int* areaRow(int row) {
    return GSConfig.pcrtcOverscan ? kOverscan[row] : kStandard[row];
}

// Formats match if equal or if listed as a pair, in either order: 0x01 with 0x00 passes, 0x00 with
// 0x02 does not.
bool sameLayout(std::uint32_t a, std::uint32_t b) {
    if (a == b) {
        return true;
    }
    static constexpr std::uint32_t kPairs[][2] = {{0x00, 0x01}, {0x02, 0x0A}, {0x30, 0x31},
                                                  {0x32, 0x3A}, {0x10, 0x11}, {0x12, 0x1A}};
    for (const auto& p : kPairs) {
        if ((a == p[0] && b == p[1]) || (a == p[1] && b == p[0])) {
            return true;
        }
    }
    return false;
}

// Bounding box of both rectangles. It does not look at the enabled flags, so a disabled circuit's
// rectangle still widens the result.
GSVector4i unionOf(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

void moveY(GSVector4i& r, int d) {
    r.top += d;
    r.bottom += d;
}

void moveX(GSVector4i& r, int d) {
    r.left += d;
    r.right += d;
}

bool softwareRenderer() {
    return GSConfig.renderer == GSRendererType::SW;
}

} // namespace

// ---- Video mode ----

int GSState::GetVideoMode() const {
    // Without registers, the answer is the same mode that CMOD 2 selects.
    if (privRegs == nullptr) {
        return 1;
    }
    const std::uint64_t smode1 = privRegs->SMODE1.u64;
    const std::uint32_t inter = privRegs->SMODE2.u64 & 1;
    // CMOD (bits 13 and 14) settles the mode when it is not 0. Otherwise LC and the interlace bit
    // tell the remaining modes apart: LC 22 gives 5 when progressive and 6 when interlaced, and a
    // pair not listed gives 3.
    const std::uint32_t lc = GSRegField(smode1, 3, 7);
    switch (GSRegField(smode1, 13, 2)) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    default:
        if (inter == 0 && lc == 32) {
            return 4;
        }
        if (inter == 0 && lc == 22) {
            return 5;
        }
        if (inter == 1 && lc == 22) {
            return 6;
        }
        return 3;
    }
}

float GSState::DisplayRefreshRate() const {
    switch (GetVideoMode()) {
    case 1:
    case 4: {
        // These bits are the float just above 59.94, the 60/1.001 rate; memcpy reinterprets them
        // without an aliasing violation.
        const std::uint32_t bits = 0x426FC29Eu;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    case 2:
        return 50.0f;
    case 5:
    case 6:
        return 60.0f;
    default:
        logUnknownMode();
        // Modes 0 and 3 end here, so a caller that divides by the rate has to handle zero.
        return 0.0f;
    }
}

// Needs both an odd SYNCV value and a nonzero CMOD; SetModes narrows it further to the interlaced
// table rows.
bool GSState::HasOddVerticalFrontPorch() const {
    return privRegs != nullptr && (privRegs->SYNCV.u64 & 1) != 0 &&
           GSRegField(privRegs->SMODE1.u64, 13, 2) != 0;
}

// The raw SMODE2 bit. The display's own interlaced field also requires a mode from interlacedMode,
// so the two can differ.
bool GSState::IsInterlaced() const {
    return privRegs != nullptr && (privRegs->SMODE2.u64 & 1) != 0;
}

void GSState::ResetDisplayCircuits() {
    if (privRegs == nullptr) {
        return;
    }
    // The order matters. SetModes tests videoMode, and SetCircuit reads videoMode, interlaced,
    // fieldMode and oddFrontPorch. SetCircuit may also clear an enabled flag, which a later
    // SetModes would turn back on.
    display.SetVideoMode(GetVideoMode());
    display.SetModes(privRegs->PMODE.u64, privRegs->SMODE2.u64, HasOddVerticalFrontPorch());
    display.SetCircuit(0, privRegs->DISPLAY1.u64, privRegs->DISPFB1.u64);
    display.SetCircuit(1, privRegs->DISPLAY2.u64, privRegs->DISPFB2.u64);
}

// ---- Circuits ----

int GSDisplayCircuits::TableRow() const {
    // The range check keeps lookups in the six-row tables within bounds.
    if (videoMode >= 0 && videoMode <= 5) {
        return videoMode;
    }
    // A mode without a row (SMODE1.CMOD 1, or a bad value set by hand)
    // reads the NTSC row; videoMode keeps its value for the callers.
    if (!g_unknownModeTold.exchange(true)) {
        logUnknownMode();
    }
    return 0;
}

void GSDisplayCircuits::SetModes(std::uint64_t pmode, std::uint64_t smode2, bool oddPorch) {
    circuit[0].enabled = (pmode & 1) != 0;
    circuit[1].enabled = (pmode & 2) != 0;
    // Kept as 0 or 1 because other methods use it as a shift count and a multiplier, for example
    // to double the vertical start line.
    interlaced = (smode2 & 1) != 0 && interlacedMode(videoMode) ? 1 : 0;
    fieldMode = (smode2 & 2) != 0 ? 1 : 0;
    oddFrontPorch = oddPorch && interlacedMode(videoMode);
}

void GSDisplayCircuits::SetCircuit(int index, std::uint64_t display, std::uint64_t dispfb) {
    Circuit& c = circuit[index & 1];
    // Saved before dbx and dby are overwritten, as x in the low 11 bits and y above them.
    // UpdateOffsets later uses it to see which circuit's DBY has changed.
    c.prevBufferOrigin = c.dbx | c.dby << 11;
    c.dispfb = dispfb;
    c.fbp = GSRegField(dispfb, 0, 9);
    c.fbw = GSRegField(dispfb, 9, 6);
    c.psm = GSRegField(dispfb, 15, 5);
    c.dbx = GSRegField(dispfb, 32, 11);
    c.dby = GSRegField(dispfb, 43, 11);
    c.offsetChanged = (c.dbx | c.dby << 11) != c.prevBufferOrigin;
    const std::uint32_t dx = GSRegField(display, 0, 12);
    const std::uint32_t dy = GSRegField(display, 12, 11);
    const std::uint32_t magh = GSRegField(display, 23, 4);
    const std::uint32_t magv = GSRegField(display, 27, 2);
    const std::uint32_t dw = GSRegField(display, 32, 12);
    const std::uint32_t dh = GSRegField(display, 44, 11);
    c.magh = magh;
    c.magv = magv;
    // An all-zero setup turns the circuit off even if PMODE enabled it. The rectangles and offsets
    // keep their earlier values on this path.
    if (c.fbw == 0 && dw == 0 && dh == 0 && magh == 0) {
        c.enabled = false;
        return;
    }
    c.magnification[0] = magh + 1;
    c.magnification[1] = magv + 1;
    // Size in framebuffer pixels, after removing this circuit's own magnification. DW and DH hold
    // the size minus one: DW 2559 with MAGH 3 gives 2560 / 4 = 640.
    const std::uint32_t w = (dw + 1) / (magh + 1);
    const std::uint32_t h = (dh + 1) / (magv + 1);
    const int* clock = kClock[TableRow()];
    // Size on the display, from the mode's fixed divisors rather than the magnification. In row 0,
    // DW 2559 with MAGH 4 reads 512 pixels but covers 640.
    std::uint32_t W = (dw + 1) / static_cast<std::uint32_t>(clock[0] + 1);
    std::uint32_t H = (dh + 1) / static_cast<std::uint32_t>(clock[1] + 1);
    // Without offsets the picture is not stretched beyond the pixels it reads, so the example
    // above becomes 512 wide.
    if (!GSConfig.pcrtcOffsets) {
        W = std::min(W, w);
        H = std::min(H, h);
    }
    // In interlaced field mode a field reads half the lines, rounded up: 448 becomes 224 and 449
    // becomes 225.
    const std::uint32_t fh = interlaced == 1 && fieldMode == 1 ? (h + 1) >> 1 : h;
    c.framebufferRect = {0, 0, static_cast<int>(w), static_cast<int>(fh)};
    c.framebufferOffset[0] = static_cast<std::int32_t>(c.dbx);
    c.framebufferOffset[1] = static_cast<std::int32_t>(c.dby);
    // Comes after the limit to h above; doubling first would let that limit cut the height back.
    if (interlaced == 0 && oddFrontPorch && GSConfig.deinterlaceMode != 1) {
        H *= 2;
    }
    c.displayRect = {0, 0, static_cast<int>(W), static_cast<int>(H)};
    c.displayOffset[0] = static_cast<std::int32_t>(dx);
    c.displayOffset[1] = static_cast<std::int32_t>(dy);
}

void GSDisplayCircuits::CompareSources() {
    // From DISPFB as set (the decoded fields hold the same bits).
    const std::uint64_t a = circuit[0].dispfb;
    const std::uint64_t b = circuit[1].dispfb;
    // Compares base, width and format but not DBX and DBY, so circuits reading the same buffer at
    // different origins still match. Run it after both SetCircuit calls, which set dispfb and may
    // clear enabled.
    sameSource = circuit[0].enabled && circuit[1].enabled &&
                 GSRegField(a, 0, 9) == GSRegField(b, 0, 9) &&
                 GSRegField(a, 9, 6) == GSRegField(b, 9, 6) &&
                 sameLayout(GSRegField(a, 15, 5), GSRegField(b, 15, 5));
}

// Returns a circuit index per axis: the one whose offset lies nearest the mode's standard start.
// The axes may name different circuits, and a tie goes to circuit 1. With one circuit enabled, it
// is the reference for both.
GSVector2i GSDisplayCircuits::PickReferenceCircuit() const {
    const bool e0 = circuit[0].enabled;
    const bool e1 = circuit[1].enabled;
    if (!e0 && !e1) {
        return {1, 1};
    }
    if (e0 != e1) {
        const int k = e0 ? 0 : 1;
        return {k, k};
    }
    const int* a = kStandard[TableRow()];
    const int xs = a[2];
    // Interlaced start lines are doubled, so row 0 uses 50 instead of 25.
    const int ys = a[3] << interlaced;
    const int x =
        std::abs(circuit[0].displayOffset[0] - xs) < std::abs(circuit[1].displayOffset[0] - xs) ? 0
                                                                                                : 1;
    const int y =
        std::abs(circuit[0].displayOffset[1] - ys) < std::abs(circuit[1].displayOffset[1] - ys) ? 0
                                                                                                : 1;
    return {x, y};
}

// Places displayRect from the display offsets. With pcrtcOffsets off, the circuits are placed
// relative to each other and small vertical shifts are kept; with it on, both are placed relative
// to the mode's start. The moves add to the rectangles SetCircuit made, so a second call without a
// new setup shifts them again.
void GSDisplayCircuits::ApplyDisplayOffsets(bool scanMaskActive) {
    const int row = TableRow();
    const int* a = areaRow(row);
    const int hd = kClock[row][0] + 1;
    const int vd = kClock[row][1] + 1;
    const int y0 = a[3] * (interlaced + 1);
    const bool merge = GSConfig.PCRTCAntiBlur && !scanMaskActive;
    const bool both = circuit[0].enabled && circuit[1].enabled;
    // Picked before the vertical offsets are merged below, so the choice rests on the values the
    // registers gave.
    const GSVector2i ref = PickReferenceCircuit();
    const int rx = ref.x;
    const int ry = ref.y;
    std::int32_t& dy0 = circuit[0].displayOffset[1];
    std::int32_t& dy1 = circuit[1].displayOffset[1];
    // Starts fewer than 4 lines apart become the earlier one: 50 and 52 both become 50.
    if (both && merge && std::abs(dy1 - dy0) < 4) {
        dy0 = dy1 = std::min(dy0, dy1);
    }
    if (!GSConfig.pcrtcOffsets) {
        int adj[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            if (!circuit[i].enabled) {
                continue;
            }
            const int e = (circuit[i].displayOffset[1] - y0) / vd;
            if (e <= 4) {
                // Keeps just the odd line of a small shift. With y0 50 and a divisor of 1, an
                // offset of 53 gives e = 3 and a move of 1; an offset of 49 gives -1.
                adj[i] = e % 2;
                moveY(circuit[i].displayRect, adj[i]);
            }
        }
        if (both) {
            // The circuit that is not the reference on that axis is the one that moves.
            const int ox = 1 - rx;
            const int oy = 1 - ry;
            const int dx = (circuit[ox].displayOffset[0] - circuit[rx].displayOffset[0]) / hd;
            const int dy = (circuit[oy].displayOffset[1] - circuit[ry].displayOffset[1]) / vd;
            // When merging, a distance below 4 is dropped so that the pictures overlap. This
            // includes negative distances.
            if (!(dx < 4 && merge)) {
                moveX(circuit[ox].displayRect, dx);
            }
            if (!(dy < 4 && merge)) {
                moveY(circuit[oy].displayRect, dy - adj[oy]);
            }
        }
        // Shifts both circuits by the reference's distance from the start line. Subtracting adj
        // leaves the reference moved by exactly g in total.
        const int g = (circuit[ry].displayOffset[1] - y0) / vd;
        if (g <= 4 && g != 0) {
            moveY(circuit[1].displayRect, g - adj[1]);
            moveY(circuit[0].displayRect, g - adj[0]);
        }
        return;
    }
    for (Circuit& c : circuit) {
        // In row 0 the divisor is 4, so an offset 8 clocks past the start moves the picture 2
        // pixels right.
        moveX(c.displayRect, (c.displayOffset[0] - a[2]) / hd);
        moveY(c.displayRect, (c.displayOffset[1] - y0) / vd);
    }
    if (both && GSConfig.PCRTCAntiBlur) {
        Circuit& ox = circuit[1 - rx];
        const int da = ox.displayRect.left - circuit[rx].displayRect.left;
        // Only a circuit 1 to 3 pixels right of the reference is pulled back. Left edges at 3 and
        // 1 give da = 2, and subtracting da from the right edge keeps the width.
        if (da >= 1 && da <= 3) {
            ox.displayRect.left = circuit[rx].displayRect.left;
            ox.displayRect.right -= da;
        }
        Circuit& oy = circuit[1 - ry];
        const int db = oy.displayRect.top - circuit[ry].displayRect.top;
        if (db >= 1 && db <= 3) {
            moveY(oy.displayRect, -db);
        }
    }
}

// Moves framebufferRect from the origin to where each circuit reads, then aligns circuits that
// show nearly the same picture. It relies on sameSource, so CompareSources has to run first, and
// its moves accumulate if it is repeated without SetCircuit.
void GSDisplayCircuits::UpdateOffsets(bool scanMaskActive, std::uint64_t dispfb1,
                                      std::uint64_t dispfb2) {
    const bool merge = GSConfig.PCRTCAntiBlur && !scanMaskActive;
    for (Circuit& c : circuit) {
        // Buffer coordinates wrap at 2048. An offset of 2000 with a right edge of 640 reaches
        // 2640, so the offset becomes -48.
        if (c.framebufferOffset[0] + c.displayRect.right > 2048) {
            c.framebufferOffset[0] -= 2048;
        }
        if (c.framebufferOffset[1] + c.displayRect.bottom > 2048) {
            c.framebufferOffset[1] -= 2048;
        }
    }
    std::int32_t& x0 = circuit[0].framebufferOffset[0];
    std::int32_t& x1 = circuit[1].framebufferOffset[0];
    // A one-pixel difference in the source is removed only when both pictures start at the same
    // display column.
    if (merge && sameSource && std::abs(x0 - x1) == 1 &&
        circuit[0].displayRect.left == circuit[1].displayRect.left) {
        x0 = x1 = std::min(x0, x1);
    }
    for (Circuit& c : circuit) {
        moveX(c.framebufferRect, c.framebufferOffset[0]);
        moveY(c.framebufferRect, c.framebufferOffset[1]);
    }
    if (merge && sameSource &&
        std::abs(circuit[0].framebufferOffset[1] - circuit[1].framebufferOffset[1]) <= 1) {
        const bool changed0 = GSRegField(dispfb1, 43, 11) != (circuit[0].prevBufferOrigin >> 11);
        const bool changed1 = GSRegField(dispfb2, 43, 11) != (circuit[1].prevBufferOrigin >> 11);
        const auto t0 = static_cast<std::uint32_t>(circuit[0].framebufferRect.top);
        const auto t1 = static_cast<std::uint32_t>(circuit[1].framebufferRect.top);
        int moved;
        // If exactly one circuit has a new DBY, that one moves to the other. If both or neither
        // changed, the one with the larger top moves, and a tie moves circuit 1.
        if (changed0 != changed1) {
            moved = changed0 ? 0 : 1;
        } else {
            moved = t0 > t1 ? 0 : 1;
        }
        GSVector4i& m = circuit[moved].framebufferRect;
        const GSVector4i& o = circuit[1 - moved].framebufferRect;
        // The comparison is unsigned, so a negative top counts as very large: tops of -1 and 0 are
        // not aligned.
        const std::uint32_t tm = static_cast<std::uint32_t>(m.top);
        const std::uint32_t to = static_cast<std::uint32_t>(o.top);
        if ((tm > to ? tm - to : to - tm) <= 4) {
            const int d = o.top - m.top;
            moveY(m, d);
        }
    }
}

bool GSDisplayCircuits::WrapsFramebuffer() const {
    const GSVector4i u = FramebufferRect(-1);
    return u.right >= 2048 || u.bottom >= 2048;
}

std::uint32_t GSDisplayCircuits::FramebufferBpp() const {
    for (const Circuit& c : circuit) {
        if (c.enabled) {
            // The first enabled circuit decides, even if the other uses a different format. The
            // mask keeps the index within 0 to 63.
            return GSPsmTable[c.psm & 63].bitsPerPixel;
        }
    }
    return 32;
}

GSVector4i GSDisplayCircuits::FramebufferRect(int index) const {
    if (index >= 0) {
        return circuit[index & 1].framebufferRect;
    }
    return unionOf(circuit[0].framebufferRect, circuit[1].framebufferRect);
}

GSVector2i GSDisplayCircuits::Resolution(int index) const {
    const int* a = areaRow(TableRow());
    const bool field = fieldMode == 1 && interlaced == 1;
    // Tables hold field heights for interlaced modes; in row 0 the limit is 224 lines in field
    // mode and 448 otherwise.
    const int h0 = field ? a[1] : a[1] * 2;
    auto halved = [&](int t) { return field ? (t - 1) / 2 : t; };
    if (index >= 0) {
        const Circuit& c = circuit[index & 1];
        const GSVector4i r = c.framebufferRect;
        // Normally measured from the buffer origin, so the right edge serves as the width. A
        // rectangle that reaches 2048 is measured by its own extent instead.
        const int width = r.right >= 2048 ? r.right - r.left : r.right;
        const int height = r.bottom >= 2048 ? r.bottom - r.top : r.bottom;
        const int m = std::max(1, static_cast<int>(c.magv) + 1);
        const int t = halved(c.displayRect.top);
        return {width, std::min(height, (r.top + h0) / m - t)};
    }
    const GSVector4i u = FramebufferRect(-1);
    const bool sw = softwareRenderer();
    int width = u.right;
    if (width >= 2048) {
        // Past the wrap, software measures from the larger left edge, while hardware keeps just
        // the part beyond 2048.
        width -=
            sw ? std::max(circuit[0].framebufferRect.left, circuit[1].framebufferRect.left) : 2048;
    }
    int height = u.bottom;
    int topTerm = u.top;
    if (height >= 2048) {
        height -=
            sw ? std::max(circuit[0].framebufferRect.top, circuit[1].framebufferRect.top) : 2048;
        // Once the height has been rebased, the old top no longer fits it and is left out of the
        // limit below.
        topTerm = 0;
    }
    const int m = std::max(1, static_cast<int>(std::min(circuit[0].magv, circuit[1].magv)) + 1);
    const int t = halved(std::min(circuit[0].displayRect.top, circuit[1].displayRect.top));
    if (!sw) {
        width += std::max(circuit[0].framebufferOffset[0], circuit[1].framebufferOffset[0]);
        height += std::max(circuit[0].framebufferOffset[1], circuit[1].framebufferOffset[1]);
    }
    return {width, std::min(height, (topTerm + h0) / m - t)};
}

void GSDisplayCircuits::StripOffset(int index) {
    const bool sw = softwareRenderer();
    if (index >= 0) {
        Circuit& c = circuit[index & 1];
        GSVector4i& f = c.framebufferRect;
        if (!sw) {
            if (f.right >= 2048) {
                // Moves the picture right by the pixels lying before the wrap. A rectangle from
                // 2000 to 2640 moves it by 48 and becomes 0 to 592. This must read f.left before
                // it is set to 0.
                moveX(c.displayRect, 2048 - f.left);
                f.right -= 2048;
                f.left = 0;
            }
            if (f.bottom >= 2048) {
                moveY(c.displayRect, 2048 - f.top);
                f.bottom -= 2048;
                f.top = 0;
            }
            return;
        }
        const GSPsmInfo& p = GSPsmTable[c.psm & 63];
        // Rounds down to a block edge, which needs power-of-two block sizes. With 64-wide blocks,
        // a left of 70 gives bx = 64, and the rectangle keeps the 6 pixels inside the block.
        const int bx = f.left & ~(static_cast<int>(p.blockSize[0]) - 1);
        const int by = f.top & ~(static_cast<int>(p.blockSize[1]) - 1);
        moveX(f, -bx);
        moveY(f, -by);
        return;
    }
    if (!sw) {
        return;
    }
    // One common shift, taken from the union, preserves the distance between the circuits. Circuit
    // 1's format sets the block size for both.
    const GSVector4i u = FramebufferRect(-1);
    const GSPsmInfo& p = GSPsmTable[circuit[1].psm & 63];
    const int bx = u.left & ~(static_cast<int>(p.blockSize[0]) - 1);
    const int by = u.top & ~(static_cast<int>(p.blockSize[1]) - 1);
    for (Circuit& c : circuit) {
        moveX(c.framebufferRect, -bx);
        moveY(c.framebufferRect, -by);
    }
}

GSVector2i GSDisplayCircuits::DisplaySize() const {
    const int* a = areaRow(TableRow());
    const int w = a[0];
    const int h = a[1];
    const int d = interlaced == 1 || oddFrontPorch || GSConfig.deinterlaceMode == 1 ? 1 : 0;
    int bw = w;
    // Doubles the field height for a full frame: 224 becomes 448 in row 0.
    int bh = h << d;
    if (!GSConfig.pcrtcOffsets) {
        const bool e0 = circuit[0].enabled;
        const bool e1 = circuit[1].enabled;
        // Without offsets the size follows the placed pictures, capped by the mode's area. If
        // neither circuit is enabled, the full area stands.
        if (e0 && e1) {
            const GSVector4i u = unionOf(circuit[0].displayRect, circuit[1].displayRect);
            bw = u.width();
            bh = u.height();
        } else if (e0 || e1) {
            const GSVector4i& r = circuit[e0 ? 0 : 1].displayRect;
            bw = r.width();
            bh = r.height();
        }
    }
    return {std::min(w, bw), std::min(h * (1 + d), bh)};
}

GSVector2i GSDisplayCircuits::OutputResolution() const {
    GSVector2i standard{640, 448};
    if (videoMode == 1) {
        standard = {640, 512};
    } else if (videoMode == 3) {
        standard = {720, 480};
    }
    int w = 0;
    int h = 0;
    for (const Circuit& c : circuit) {
        if (c.enabled) {
            // Width and height are maximized separately, so they may come from different circuits.
            w = std::max(w, c.displayRect.width());
            h = std::max(h, c.displayRect.height());
        }
    }
    if (w == 0 && h == 0) {
        return standard;
    }
    return {std::min(standard.x, w), std::min(standard.y, h)};
}

} // namespace OrvexGs
