// The display frame, each case against a picture computed here from local
// memory and the display registers.

#include "gs_manual.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace veskar2;
using gs_manual::dispfb;
using gs_manual::display;
using gs_manual::pmode;

namespace {

using Picture = std::vector<uint8_t>; // 640 x 512 RGBA

// Compares the display frame the backend builds with a picture worked out here independently. Each
// case fills local memory and a display record, then derives what should appear from that same
// memory, through `single` for one read circuit or `merged` for two, and DisplayEdges compares the
// two results byte by byte. Two further tests go through the front end, one checking the copied
// rows and one building frames while another thread uploads. A default Expected, with zero sizes
// and no pixels, stands for no picture at all.
struct Expected {
    uint32_t width = 0, height = 0;
    Picture pixels;
    uint32_t displayedBase = 0, shownBase = 0;
    uint8_t substituted = 0;
};

// One pixel of a frame buffer as the read circuit turns it into RGBA.
void expand(uint32_t psm, uint32_t v, bool keepAlpha, uint8_t* out) {
    if (psm == gs::PSMCT32 || psm == gs::PSMCT24) {
        out[0] = v & 0xFF;
        out[1] = (v >> 8) & 0xFF;
        out[2] = (v >> 16) & 0xFF;
        // A 24-bit pixel has no alpha of its own, so it is opaque even when the caller asks to
        // keep alpha.
        out[3] = keepAlpha && psm == gs::PSMCT32 ? v >> 24 : 255;
        return;
    }
    // 5 bits widened to 8 by repeating the top bits.
    const auto widen = [](uint32_t c) { return static_cast<uint8_t>(c << 3 | c >> 2); };
    // 31 becomes 255 and 16 becomes 132. The texture path in convertTexel leaves the low bits 0
    // instead, so the same 16-bit pixel gives different bytes there.
    out[0] = widen(v & 0x1F);
    out[1] = widen((v >> 5) & 0x1F);
    out[2] = widen((v >> 10) & 0x1F);
    // A set bit gives 0x80 and not 255, because `merged` doubles the alpha before it blends.
    out[3] = keepAlpha ? ((v & 0x8000) ? 0x80 : 0) : 255;
}

Picture readBuffer(const std::vector<uint8_t>& vram, uint32_t fbp, uint32_t fbw, uint32_t psm,
                   uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, bool keepAlpha) {
    // The picture has a fixed row length of 640 pixels and 512 rows whatever w and h are, so
    // neither may be larger. Pixels outside the w x h area stay zero, alpha included.
    Picture p(640 * 512 * 4, 0);
    for (uint32_t i = 0; i < h; ++i)
        for (uint32_t j = 0; j < w; ++j)
            expand(psm, pixelReaderFor(psm)(vram.data(), fbp * 32, fbw ? fbw : 10, x0 + j, y0 + i),
                   keepAlpha, &p[(i * 640 + j) * 4]);
    return p;
}

// Decodes DISPFB itself: page in bits 0 to 8, width from bit 9, format from bit 15, and the DBX
// and DBY origin from bits 32 and 43. Alpha is not kept, so shown pixels are opaque.
Expected single(const std::vector<uint8_t>& vram, uint64_t fb, uint32_t w, uint32_t h) {
    Expected e;
    e.width = w;
    e.height = h;
    const uint32_t fbp = fb & 0x1FF;
    e.pixels = readBuffer(vram, fbp, (fb >> 9) & 0x3F, (fb >> 15) & 0x1F, (fb >> 32) & 0x7FF,
                          (fb >> 43) & 0x7FF, w, h, false);
    // Both bases start equal; a case in which another buffer is shown overrides them afterwards.
    e.displayedBase = e.shownBase = fbp;
    return e;
}

struct Fixture {
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes, 0);
    DisplayRecord record;

    // `fbp` counts pages, and the pixel writer takes blocks, 32 to a page.
    void fill(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t w, uint32_t h,
              const std::function<uint32_t(uint32_t, uint32_t)>& colour) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                pixelWriterFor(psm)(vram.data(), fbp * 32, fbw, x, y, colour(x, y));
    }
};

// Red follows x, green y and blue their sum, so a wrong origin or row length shows up in the
// colours: (300, 2) gives 44, 2 and 46. Alpha is 0x80, so a copy that failed to make it 255 would
// show as well.
uint32_t gradient(uint32_t x, uint32_t y) {
    return 0x80000000u | (x & 0xFF) | ((y & 0xFF) << 8) | (((x + y) & 0xFF) << 16);
}

// `expected` runs after `setup` and reads the memory that setup filled, so a case describes its
// buffers once.
struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::function<Expected(const Fixture&)> expected;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const uint64_t fb1 = dispfb(0, 10, gs::PSMCT32);
// A 640 x 448 32-bit buffer takes 10 x 14 = 140 pages, so one at page 0 reaches past page 100,
// where this one begins.
const uint64_t fb2 = dispfb(100, 10, gs::PSMCT32);

const Case cases[] = {
    {"DW 2559 MAGH 3 DH 447 is 640 x 448",
     [](Fixture& f) {
         f.fill(0, 10, gs::PSMCT32, 640, 512, gradient);
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = fb1;
         // The width is (2559 + 1) / (3 + 1) = 640, and the height is DH + 1.
         f.record.display1 = display(0, 0, 3, 0, 2559, 447);
     },
     [](const Fixture& f) { return single(f.vram, fb1, 640, 448); }},
    {"DW 1279 MAGH 1 is 640 wide",
     [](Fixture& f) {
         f.fill(0, 10, gs::PSMCT32, 640, 512, gradient);
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = fb1;
         // The same 640 pixels from other values: (1279 + 1) / (1 + 1).
         f.record.display1 = display(0, 0, 1, 0, 1279, 447);
     },
     [](const Fixture& f) { return single(f.vram, fb1, 640, 448); }},
    {"DH 223 is 224 high, MAGV ignored",
     [](Fixture& f) {
         f.fill(0, 10, gs::PSMCT32, 640, 512, gradient);
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = fb1;
         // Dividing by MAGV + 1, as is done for the width, would give 112 rows; the full 224 are
         // expected.
         f.record.display1 = display(0, 0, 0, 1, 639, 223);
     },
     [](const Fixture& f) { return single(f.vram, fb1, 640, 224); }},
    {"a width under 64 gives the default 640 x 448",
     [](Fixture& f) {
         f.fill(0, 10, gs::PSMCT32, 640, 512, gradient);
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = fb1;
         // (100 + 1) / 4 is 25 pixels, below the 64 limit, so the default size applies.
         f.record.display1 = display(0, 0, 3, 0, 100, 447);
     },
     [](const Fixture& f) { return single(f.vram, fb1, 640, 448); }},
    {"DH 599 is clamped to 512, with the DBX DBY origin",
     [](Fixture& f) {
         // With an origin of DBY 5 and 512 rows shown, rows 5 to 516 are read, so the fill has to
         // go beyond 512.
         f.fill(0, 10, gs::PSMCT32, 640, 600, gradient);
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = dispfb(0, 10, gs::PSMCT32, 3, 5);
         f.record.display1 = display(0, 0, 0, 0, 639, 599);
     },
     [](const Fixture& f) { return single(f.vram, dispfb(0, 10, gs::PSMCT32, 3, 5), 640, 512); }},
    {"EN1 with FBW, DW, DH and MAGH all 0 is off",
     [](Fixture& f) {
         // The buffer holds a visible picture, so the empty result can come only from the zero
         // registers.
         f.fill(0, 10, gs::PSMCT32, 640, 448, gradient);
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = dispfb(0, 0, gs::PSMCT32);
         f.record.display1 = 0;
     },
     [](const Fixture&) { return Expected{}; }},
    {"a PSMCT16 pixel 0x7FFF is white",
     [](Fixture& f) {
         // Bit 15 is clear in these pixels, yet they must come out opaque as well as white.
         f.fill(20, 10, gs::PSMCT16, 640, 448, [](uint32_t, uint32_t) { return 0x7FFFu; });
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = dispfb(20, 10, gs::PSMCT16);
         f.record.display1 = display(0, 0, 3, 0, 2559, 447);
     },
     [](const Fixture& f) {
         Expected e = single(f.vram, dispfb(20, 10, gs::PSMCT16), 640, 448);
         // These check the reference picture itself; without them a black reference and a black
         // result would agree.
         EXPECT_EQ(e.pixels[0], 255);
         EXPECT_EQ(e.pixels[2], 255);
         return e;
     }},
    {"a display format outside the four gives nothing",
     [](Fixture& f) {
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = dispfb(0, 10, gs::PSMT8);
         f.record.display1 = display(0, 0, 3, 0, 2559, 447);
     },
     [](const Fixture&) { return Expected{}; }},
    {"a black buffer at FBP 0 gives way to context 1's frame buffer",
     [](Fixture& f) {
         // Page 0 is left at zero, which makes it the black buffer. The frame buffer candidate
         // gives its base as page 150.
         f.fill(150, 10, gs::PSMCT32, 640, 448, gradient);
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = fb1;
         f.record.display1 = display(0, 0, 3, 0, 2559, 447);
         f.record.frameCandidates[0] = {150, 10, gs::PSMCT32, 0};
     },
     [](const Fixture& f) {
         Expected e = single(f.vram, dispfb(150, 10, gs::PSMCT32), 640, 448);
         // The registers still point at page 0, so displayedBase stays 0 while shownBase, set by
         // `single`, is 150.
         e.displayedBase = 0;
         return e;
     }},
    {"the recorded full-screen copy's source is shown for its target",
     [](Fixture& f) {
         f.fill(200, 10, gs::PSMCT32, 640, 448, gradient);
         // The target is dark grey, not black, so the rule for black buffers cannot be what brings
         // up the source.
         f.fill(0, 10, gs::PSMCT32, 640, 448, [](uint32_t, uint32_t) { return 0x00101010u; });
         f.record.pmode = pmode(true, false, false, false, false, 0);
         f.record.dispfb1 = fb1;
         f.record.display1 = display(0, 0, 3, 0, 2559, 447);
         // This candidate's base is in blocks, 200 * 32, and the shownBase expected below is in
         // blocks too, unlike the page number in the previous case.
         f.record.frameCandidates[2] = {200 * 32, 10, gs::PSMCT32, 0};
         f.record.substituteTarget = 0;
         f.record.substituteValid = 1;
     },
     [](const Fixture& f) {
         Expected e = single(f.vram, dispfb(200, 10, gs::PSMCT32), 640, 448);
         e.displayedBase = 0;
         e.shownBase = 200 * 32;
         e.substituted = 1;
         return e;
     }},
};

// Both circuits: circuit 2 (or the background) under circuit 1, blended.
Expected merged(const Fixture& f, bool copyCircuit2) {
    const uint64_t pm = f.record.pmode;
    Expected e;
    e.width = 640;
    e.height = 448;
    // Alpha is kept here because with MMOD 0 it weights the blend.
    const Picture c1 = readBuffer(f.vram, f.record.dispfb1 & 0x1FF, 10,
                                  (f.record.dispfb1 >> 15) & 0x1F, 0, 0, 640, 448, true);
    const Picture c2 = readBuffer(f.vram, f.record.dispfb2 & 0x1FF, 10,
                                  (f.record.dispfb2 >> 15) & 0x1F, 0, 0, 640, 448, true);
    e.pixels.assign(640 * 512 * 4, 0);
    for (uint32_t i = 0; i < 640 * 448; ++i) {
        uint8_t* o = &e.pixels[i * 4];
        // The lower layer goes into the output first, and circuit 1 is then blended over it in
        // place.
        for (int k = 0; k < 3; ++k)
            o[k] = copyCircuit2 ? c2[i * 4 + k] : static_cast<uint8_t>(f.record.bgcolor >> (8 * k));
        // With MMOD set, the constant ALP is the weight. Otherwise it is twice the pixel's alpha,
        // so 0x80 means fully opaque: 256, limited to 255.
        const int a = (pm >> 5) & 1 ? int((pm >> 8) & 0xFF) : std::min(2 * c1[i * 4 + 3], 255);
        // The difference can be negative, and integer division truncates towards zero: from 0 to
        // 255 at weight 128 gives 128, from 255 to 0 gives 127.
        for (int k = 0; k < 3; ++k)
            o[k] = static_cast<uint8_t>(o[k] + a * (c1[i * 4 + k] - o[k]) / 255);
        o[3] = 255;
    }
    e.displayedBase = e.shownBase = f.record.dispfb1 & 0x1FF;
    return e;
}

void twoCircuits(Fixture& f, uint64_t pm, uint32_t psm1, uint32_t colour1) {
    f.fill(0, 10, psm1, 640, 448, [colour1](uint32_t, uint32_t) { return colour1; });
    // When circuit 1 is 32-bit the buffers overlap from page 100 on, and this later fill wins
    // there. `merged` reads memory after both fills, so the expectation follows; swapping the two
    // would change the picture.
    f.fill(100, 10, gs::PSMCT32, 640, 448, gradient);
    f.record.pmode = pm;
    f.record.dispfb1 = dispfb(0, 10, psm1);
    f.record.display1 = display(0, 0, 3, 0, 2559, 447);
    f.record.dispfb2 = fb2;
    f.record.display2 = display(0, 0, 3, 0, 2559, 447);
    f.record.bgcolor = 0x405060;
}

const Case mergeCases[] = {
    {"MMOD 1 ALP 0x80 lands halfway",
     [](Fixture& f) {
         twoCircuits(f, pmode(true, true, true, false, false, 0x80), gs::PSMCT32, 0xFFFFFFFF);
     },
     [](const Fixture& f) {
         Expected e = merged(f, true);
         // The gradient's red is 0 at pixel 0, so this should land near 127; the reference formula
         // gives 128.
         EXPECT_NEAR(e.pixels[0], (255 + 0) / 2, 2);
         return e;
     }},
    {"MMOD 1 ALP 0xFF is circuit 1",
     [](Fixture& f) {
         // The pixels have alpha 0, so they show up only if ALP, and not the pixel's alpha, is the
         // weight.
         twoCircuits(f, pmode(true, true, true, false, false, 0xFF), gs::PSMCT32, 0x00332211);
     },
     [](const Fixture& f) {
         Expected e = merged(f, true);
         EXPECT_EQ(e.pixels[0], 0x11);
         return e;
     }},
    {"MMOD 0 with a 16-bit circuit 1 without its alpha bit is invisible",
     [](Fixture& f) {
         // The clear alpha bit gives weight 0, so circuit 2 is left unchanged.
         twoCircuits(f, pmode(true, true, false, false, false, 0), gs::PSMCT16, 0x7FFF);
     },
     [](const Fixture& f) { return merged(f, true); }},
    {"MMOD 0 with the alpha bit set replaces circuit 2",
     [](Fixture& f) {
         twoCircuits(f, pmode(true, true, false, false, false, 0), gs::PSMCT16, 0xFFFF);
     },
     [](const Fixture& f) {
         Expected e = merged(f, true);
         // Byte 100 is the red of pixel 25, where the gradient alone would give 25.
         EXPECT_EQ(e.pixels[100], 255);
         return e;
     }},
    {"SLBG blends circuit 1 over the background colour",
     [](Fixture& f) {
         // The background's red is 0x60 = 96, so at weight 64 the red is 96 + 64 * 159 / 255 =
         // 135.
         twoCircuits(f, pmode(true, true, true, false, true, 0x40), gs::PSMCT32, 0xFF0000FF);
     },
     [](const Fixture& f) { return merged(f, false); }},
};

class DisplayEdges : public testing::TestWithParam<Case> {};

TEST_P(DisplayEdges, Case) {
    Fixture f;
    GetParam().setup(f);
    // Computed before the backend exists, so nothing the backend does to memory can influence the
    // expectation.
    const Expected want = GetParam().expected(f);
    GSCpuBackend backend;
    backend.initialize(f.vram.data(), gs::localMemoryBytes);
    DisplayFrame got;
    backend.buildDisplayFrame(got, f.record);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.displayedBase, want.displayedBase);
    EXPECT_EQ(got.shownBase, want.shownBase);
    EXPECT_EQ(got.substituted, want.substituted);
    // Has to stop the test on a mismatch, since the loop below indexes both pictures by the size
    // of one.
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    // Counts the differing bytes and reports once, as a full picture has over 1.3 million of them.
    size_t wrong = 0;
    for (size_t i = 0; i < got.pixels.size(); ++i)
        wrong += got.pixels[i] != want.pixels[i];
    EXPECT_EQ(wrong, 0u);
}

// Shared by both tables; the Single and Merge prefixes keep their tests apart.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Single, DisplayEdges, testing::ValuesIn(cases), caseName);
INSTANTIATE_TEST_SUITE_P(Merge, DisplayEdges, testing::ValuesIn(mergeCases), caseName);

TEST(DisplayThroughTheFrontEnd, UpdateThenCopyGivesTheRowsWithoutPitch) {
    std::vector<uint8_t> vram(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    std::vector<uint8_t> image(640 * 224 * 4);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    auto packet = gs_manual::uploadPacket(0, 10, gs::PSMCT32, 0, 0, 640, 224, image);
    gs.processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    // PMODE is set in the privileged register block passed to initialize, while DISPFB1 and
    // DISPLAY1 go through writeRegister.
    priv[0] = pmode(true, false, false, false, false, 0);
    gs.writeRegister(0x59, dispfb(0, 10, gs::PSMCT32));
    gs.writeRegister(0x5A, display(0, 0, 0, 0, 639, 223));
    gs.updateDisplayFrame();
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    // The 9s are values the copy must overwrite; starting from 0, the checks below would pass even
    // if nothing were written.
    uint32_t displayed = 9, shown = 9;
    uint8_t substituted = 9;
    ASSERT_TRUE(gs.copyDisplayFrame(pixels, w, h, &displayed, &shown, &substituted));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 224);
    EXPECT_EQ(displayed, 0u);
    EXPECT_EQ(shown, 0u);
    EXPECT_EQ(substituted, 0);
    // The copy holds exactly 640 x 224 pixels, without the unused rows up to 512 that the
    // backend's picture carries.
    ASSERT_EQ(pixels.size(), image.size());
    // Every fourth byte is alpha, which the display makes opaque whatever was uploaded.
    for (size_t i = 0; i < image.size(); ++i)
        if ((i & 3) == 3)
            image[i] = 255;
    EXPECT_EQ(pixels, image);
}

} // namespace

namespace {

// The main thread builds display frames while the game thread uploads and
// writes registers: the front end's locks keep them apart.
TEST(DisplayConcurrency, FramesBuildWhilePacketsArrive) {
    std::vector<uint8_t> vram(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    std::atomic_ref<uint64_t>(priv[0]).store(pmode(true, false, false, false, false, 0));
    gs.writeRegister(0x59, dispfb(0, 4, gs::PSMCT32));
    gs.writeRegister(0x5A, display(0, 0, 0, 0, 255, 63));
    std::atomic<bool> done{false};
    std::thread game([&] {
        for (uint32_t round = 0; round < 40; ++round) {
            // One byte value fills the whole image, running from 1 to 196 over the 40 rounds, so
            // each round differs and none is black.
            const std::vector<uint8_t> image(256 * 64 * 4, static_cast<uint8_t>(round * 5 + 1));
            const auto packet = gs_manual::uploadPacket(0, 4, gs::PSMCT32, 0, 0, 256, 64, image);
            gs.processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
            gs.writeRegister(0x4C, gs_manual::frame(round & 7, 4, 0));
        }
        done = true;
    });
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    int frames = 0;
    // The second condition keeps the loop going until one frame has been copied, even if the game
    // thread finishes first.
    while (!done.load() || frames == 0) {
        gs.updateDisplayFrame();
        if (gs.copyDisplayFrame(pixels, w, h, nullptr, nullptr, nullptr))
            ++frames;
    }
    // Joining first makes sure the last upload is in before the final frame is built. It also
    // precedes the ASSERT, since returning with the thread still joinable would terminate the
    // program.
    game.join();
    gs.updateDisplayFrame();
    ASSERT_TRUE(gs.copyDisplayFrame(pixels, w, h, nullptr, nullptr, nullptr));
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 64);
    EXPECT_EQ(pixels[0], 39 * 5 + 1) << "the last upload is shown";
}

} // namespace
