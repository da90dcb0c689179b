// The display merge and the presentation geometry against a model of the
// merge rules written here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSRenderer.h"

using namespace OrvexGs;
using vxtest::FakeGSDevice;
using vxtest::FakeGSTexture;

namespace {

// A renderer whose circuits show textures the test owns.
class CircuitRenderer final : public GSRenderer {
public:
    // The base class asks for this. The merge tests supply finished textures, so there is nothing
    // to draw.
    void Draw() override {}
    // Records the index before answering, so that a test can check which circuits were asked for
    // and in what order. A negative index is the single fetch for two circuits that show the same
    // picture, and it gets the texture of circuit 0.
    GSTexture* GetCircuitOutput(int index, float& scale, int& yOffset) override {
        fetched.push_back(index);
        scale = texScale;
        yOffset = yOff;
        return index < 0 ? textures[0] : textures[index];
    }
    GSTexture* GetFeedbackOutput(float& scale) override {
        scale = texScale;
        return feedback;
    }
    float UpscaleMultiplier() const override { return multiplier; }

    // Not owned: these point at the textures in Fixture, or are null for a circuit that has no
    // picture.
    GSTexture* textures[2] = {nullptr, nullptr};
    GSTexture* feedback = nullptr;
    float texScale = 1.0f;
    int yOff = 0;
    float multiplier = 1.0f;
    std::vector<int> fetched;
};

// Packs the frame base into the low bits, a fixed 10 at bit 9, and the x and y origin at bits 32
// and 43. The arguments are not masked, so a value too large for its place would spill into the
// next one.
std::uint64_t dispfbWord(std::uint64_t fbp, std::uint64_t dbx, std::uint64_t dby) {
    return fbp | (10ull << 9) | (dbx << 32) | (dby << 43);
}

// One circuit's input to both the model and the renderer. display says where the picture goes on
// screen, framebuffer which part of the texture is read, and fbp with the framebuffer's top left
// corner decides whether two circuits share a source.
struct Circuit {
    bool enabled;
    GSVector4i display;
    GSVector4i framebuffer;
    std::uint64_t fbp;
    bool offsetChanged;
    bool hasTexture;
};

// One complete input for a merge. setUp writes it to the registers and circuits, and model works
// out the expected result from the same values.
struct Scene {
    const char* name;
    std::uint32_t mmod, amod, slbg, alp;
    bool feedback;
    std::uint32_t fbin;
    Circuit c[2];
    int antiBlur;
    // 0 lets the merge choose and 1 turns deinterlacing off. From 2 up, the value minus 2 holds
    // the mode in its upper bits and the field order in its lowest: 5 means mode 1, order 1.
    std::uint8_t deinterlace;
    bool ffmdOddPorch; // SMODE2.FFMD with an odd vertical front porch
    float texScale;
    int yOff;
    float multiplier;
    std::uint32_t field;
    std::uint64_t extdata;
    std::uint64_t display1;
};

// ---- The model, from the merge rules. ----
struct Expected {
    bool result;
    std::vector<int> fetched;
    bool drop0;
    GSVector4 dst[2];
    // In texture coordinates from 0 to 1. It stays all zero for a circuit without a texture, and
    // the test takes a right edge of 0 as the sign of that.
    GSVector4 src[2];
    GSVector4 feedbackRect;
    GSVector2i display;
    bool interlace;
    int interlaceMode;
    int antiBlurAfter;
};

// Size of the fixture's textures. The model divides by it to get texture coordinates, so textures
// of another size would need the model changed too.
constexpr int kTexW = 1024;
constexpr int kTexH = 1024;

Expected model(const Scene& s) {
    Expected e{};
    // Only the base and the top left corner are compared, so two circuits of different size can
    // still share one fetch.
    const bool shares = s.c[0].enabled && s.c[1].enabled && s.c[0].fbp == s.c[1].fbp &&
                        s.c[0].framebuffer.left == s.c[1].framebuffer.left &&
                        s.c[0].framebuffer.top == s.c[1].framebuffer.top;
    bool has[2] = {false, false};
    if (shares && !s.feedback) {
        e.fetched = {-1};
        has[0] = has[1] = s.c[0].hasTexture;
    } else {
        // Circuit 0 is skipped when a constant blend factor of 0 hides its colour and the output
        // alpha comes from circuit 1. Feedback that reads circuit 0 (fbin 0) still forces the
        // fetch.
        const bool nothingFrom0 = s.mmod == 1 && s.alp == 0 && s.amod == 1;
        const bool f0 = s.c[0].enabled && (!nothingFrom0 || (s.feedback && s.fbin == 0));
        if (f0) {
            e.fetched.push_back(0);
            has[0] = s.c[0].hasTexture;
        }
        const GSVector4i& a = s.c[0].display;
        const GSVector4i& b = s.c[1].display;
        // Circuit 1 is hidden if circuit 0 was fetched, encloses it and is blended at a constant
        // 255. Example: 320 x 224 inside 640 x 448 with mmod 1 leaves a fetch of circuit 0 alone.
        const bool covers = f0 && b.left >= a.left && b.top >= a.top && b.right <= a.right &&
                            b.bottom <= a.bottom && s.mmod == 1 && s.alp == 255;
        // Even when its colour is hidden or replaced by the background (slbg 1), circuit 1 is
        // fetched if its alpha goes to the output or the feedback reads it.
        if (s.c[1].enabled &&
            ((s.slbg == 0 && !covers) || s.amod == 1 || (s.feedback && s.fbin == 1))) {
            e.fetched.push_back(1);
            has[1] = s.c[1].hasTexture;
        }
    }
    // An enabled circuit with no picture at all fails the merge. With both circuits off the merge
    // goes on and shows the background. The failure leaves the anti-blur count as it was and the
    // display at 0 x 0.
    if (!has[0] && !has[1] && (s.c[0].enabled || s.c[1].enabled)) {
        e.result = false;
        e.display = {0, 0};
        e.antiBlurAfter = s.antiBlur;
        return e;
    }
    e.result = true;
    // -1 means no deinterlacing.
    int mode = -1;
    int order = 0;
    // Automatic choice. While anti-blur is active, tops exactly one line apart are left to the
    // shift further down. Tops of 0 and 3 differ by 3, so that scene gets mode 3.
    if (s.deinterlace == 0) {
        if (s.c[0].offsetChanged != s.c[1].offsetChanged || s.ffmdOddPorch ||
            (s.antiBlur > 0 && std::abs(s.c[0].display.top - s.c[1].display.top) != 1)) {
            mode = 3;
        }
    } else {
        mode = (s.deinterlace - 2) >> 1;
        order = (s.deinterlace - 2) & 1;
    }
    const bool bob = s.deinterlace == 4 || s.deinterlace == 5;
    for (int i = 0; i < 2; ++i) {
        if (!has[i]) {
            continue;
        }
        const float k = s.texScale;
        const GSVector4i& d = s.c[i].display;
        const GSVector4i& f = s.c[i].framebuffer;
        // In a field-based picture one of the two fields moves down by a line, scaled with the
        // texture. With deinterlace 3 the order is 1, so field 0 gives 1 ^ 0 = 1, which is 2
        // pixels at scale 2. The bob modes take no such offset.
        float o = (s.ffmdOddPorch && !bob && s.deinterlace != 1)
                      ? static_cast<float>(order ^ static_cast<int>(s.field & 1)) * k
                      : 0.0f;
        float up = 0.0f;
        const int other = s.c[1 - i].display.top;
        // The lower circuit moves up by one line if the distance between the tops is odd. Tops of
        // 0 and 1 at scale 2 shift circuit 1 up by 2 pixels, level with circuit 0. An even
        // distance shifts nothing.
        if (s.antiBlur > 0 && d.top > other) {
            up = static_cast<float>((d.top - other) & 1) * k;
        }
        e.dst[i] = {d.left * k, d.top * k + o - up, d.right * k, d.bottom * k + o - up};
        // yOff is in unscaled lines, so it is added before scaling. Top 448 with offset 3 at scale
        // 2 gives 902 / 1024.
        e.src[i] = {f.left * k / kTexW, (f.top + s.yOff) * k / kTexH, f.right * k / kTexW,
                    (f.bottom + s.yOff) * k / kTexH};
    }
    if (s.feedback) {
        const int magh = static_cast<int>((s.display1 >> 23) & 15);
        const int smph = static_cast<int>((s.extdata >> 23) & 15);
        const int ww = static_cast<int>((s.extdata >> 32) & 0xFFF);
        const int wh = static_cast<int>((s.extdata >> 44) & 0x7FF);
        // The divisor is kept at 1 or more. SMPH 0 with MAGH 1 would give 0, so 1 is used and a
        // width field of 639 yields 640.
        const int hdiv = smph - magh + 1 > 0 ? smph - magh + 1 : 1;
        // The width is divided as integers before scaling. The height counts double: a field of
        // 223 gives 2 * 224 = 448 lines.
        e.feedbackRect = {0, 0, static_cast<float>((ww + 1) / hdiv) * s.texScale,
                          static_cast<float>(2 * (wh + 1)) * s.texScale};
    }
    int w = 0;
    int h = 0;
    // The largest width and height are taken separately, so they may come from different circuits.
    // Enabled circuits count whether or not they have a texture.
    for (const Circuit& c : s.c) {
        if (c.enabled) {
            w = std::max(w, c.display.right - c.display.left);
            h = std::max(h, c.display.bottom - c.display.top);
        }
    }
    // With no size at all the display falls back to 640 x 448. Otherwise each side is capped there
    // before the multiplier, so 2.5 gives at most 1600 x 1120.
    GSVector2i res =
        (w == 0 && h == 0) ? GSVector2i{640, 448} : GSVector2i{std::min(640, w), std::min(448, h)};
    e.display = {static_cast<int>(res.x * s.multiplier), static_cast<int>(res.y * s.multiplier)};
    // When one fetch served both circuits, drawing it twice adds nothing, so circuit 0 is left out
    // and circuit 1 draws it. Feedback or a background in place of circuit 1 (slbg 1) needs both.
    e.drop0 = has[0] && e.fetched.size() == 1 && e.fetched[0] == -1 && !s.feedback && s.slbg == 0;
    e.interlace = (has[0] || has[1]) && s.ffmdOddPorch && s.deinterlace != 1 && mode >= 0;
    e.interlaceMode = mode;
    // Each successful merge uses up one anti-blur frame, and the count stops at 0.
    e.antiBlurAfter = s.antiBlur > 0 ? s.antiBlur - 1 : 0;
    return e;
}

// Sets up the global state a renderer works with and puts it back afterwards, so one scene cannot
// affect the next. The device, registers and textures are members, which keeps them alive until
// the destructor body has deleted the renderer.
struct Fixture {
    FakeGSDevice device;
    GSPrivilegedRegs regs{};
    CircuitRenderer* renderer;
    FakeGSTexture tex0{GSTexture::TypeTarget, kTexW, kTexH, 1, GSTexture::Format::Rgba8};
    FakeGSTexture tex1{GSTexture::TypeTarget, kTexW, kTexH, 1, GSTexture::Format::Rgba8};
    FakeGSTexture fbTex{GSTexture::TypeTarget, kTexW, kTexH, 1, GSTexture::Format::Rgba8};

    Fixture() {
        GSConfig = GSConfigOptions();
        GSConfig.renderer = GSRendererType::Null;
        EmuConfig = EmulatorConfig();
        // The device is in place before the renderer is built, and the destructor undoes the two
        // in reverse order.
        g_gs_device = &device;
        renderer = new CircuitRenderer();
        renderer->SetRegsMem(&regs);
        g_gs_renderer = renderer;
    }
    ~Fixture() {
        delete renderer;
        g_gs_renderer = nullptr;
        g_gs_device = nullptr;
        GSConfig = GSConfigOptions();
        EmuConfig = EmulatorConfig();
    }

    // Has to run before MergeCircuits. It fills the circuit state directly instead of having it
    // worked out from display registers, so a scene can combine values freely.
    void setUp(const Scene& s) {
        // The same bit positions the merge reads: the enables at bits 0 and 1, then mmod, amod and
        // slbg at 5, 6 and 7, and alp in the byte from bit 8.
        regs.PMODE.u64 = (s.c[0].enabled ? 1u : 0u) | (s.c[1].enabled ? 2u : 0u) | (s.mmod << 5) |
                         (s.amod << 6) | (s.slbg << 7) | (static_cast<std::uint64_t>(s.alp) << 8);
        regs.EXTWRITE.u64 = s.feedback ? 1 : 0;
        regs.EXTBUF.u64 = static_cast<std::uint64_t>(s.fbin) << 20;
        regs.EXTDATA.u64 = s.extdata;
        regs.DISPLAY1.u64 = s.display1;
        // The top byte is set on purpose. The merge has to drop it and put alp there, which the
        // test checks on the background colour.
        regs.BGCOLOR.u64 = 0xFF123456;
        // These registers are left at zero in the other scenes, since each fixture starts with
        // cleared ones.
        if (s.ffmdOddPorch) {
            regs.SMODE2.u64 = 2;
            regs.SYNCV.u64 = 1;
            regs.SMODE1.u64 = 3ull << 13;
        }
        GSDisplayCircuits& dc = renderer->DisplayCircuits();
        for (int i = 0; i < 2; ++i) {
            GSDisplayCircuits::Circuit& c = dc.circuit[i];
            c.enabled = s.c[i].enabled;
            c.displayRect = s.c[i].display;
            c.framebufferRect = s.c[i].framebuffer;
            c.offsetChanged = s.c[i].offsetChanged;
            c.dispfb = dispfbWord(s.c[i].fbp, static_cast<std::uint64_t>(s.c[i].framebuffer.left),
                                  static_cast<std::uint64_t>(s.c[i].framebuffer.top));
        }
        // Follows the loop so that both circuits already hold this scene's values when they are
        // compared.
        dc.CompareSources();
        dc.SetVideoMode(1);
        dc.antiBlurFrames = s.antiBlur;
        renderer->textures[0] = s.c[0].hasTexture ? &tex0 : nullptr;
        renderer->textures[1] = s.c[1].hasTexture ? &tex1 : nullptr;
        renderer->feedback = s.feedback ? &fbTex : nullptr;
        renderer->texScale = s.texScale;
        renderer->yOff = s.yOff;
        renderer->multiplier = s.multiplier;
        GSConfig.deinterlaceMode = s.deinterlace;
    }
};

// The full and the quarter-area picture. kHalf lies inside kFull, which the covering scene depends
// on.
const GSVector4i kFull{0, 0, 640, 448};
const GSVector4i kHalf{0, 0, 320, 224};

// clang-format off
const Scene kScenes[] = {
    {"both circuits off: background", 0, 0, 0, 0x80, false, 0,
     {{false, kFull, kFull, 0, false, true}, {false, kFull, kFull, 0, false, true}}, 0, 0, false, 1, 0, 1, 0, 0, 0},
    {"enabled circuit without texture", 0, 0, 0, 0, false, 0,
     {{true, kFull, kFull, 0, false, false}, {false, kFull, kFull, 0, false, false}}, 0, 0, false, 1, 0, 1, 0, 0, 0},
    {"identical circuits merge from circuit 1", 0, 0, 0, 0, false, 0,
     {{true, kFull, kFull, 5, false, true}, {true, kFull, kFull, 5, false, true}}, 0, 0, false, 1, 0, 1, 0, 0, 0},
    {"identical circuits with SLBG keep both", 0, 0, 1, 0, false, 0,
     {{true, kFull, kFull, 5, false, true}, {true, kFull, kFull, 5, false, true}}, 0, 0, false, 1, 0, 1, 0, 0, 0},
    {"two sources, scaled, offset", 0, 0, 0, 0, false, 0,
     {{true, kFull, {0, 448, 640, 896}, 0, false, true}, {true, kHalf, {0, 0, 320, 224}, 70, false, true}},
     0, 0, false, 2, 3, 2, 0, 0, 0},
    {"circuit 0 covers circuit 1", 1, 0, 0, 255, false, 0,
     {{true, kFull, kFull, 0, false, true}, {true, kHalf, kHalf, 70, false, true}}, 0, 0, false, 1, 0, 1, 0, 0, 0},
    {"circuit 0 adds nothing", 1, 1, 0, 0, false, 0,
     {{true, kFull, kFull, 0, false, true}, {true, kHalf, kHalf, 70, false, true}}, 0, 0, false, 1, 0, 1, 0, 0, 0},
    {"anti-blur: circuit 1 one line lower", 0, 0, 0, 0, false, 0,
     {{true, {0, 0, 640, 448}, kFull, 0, false, true}, {true, {0, 1, 640, 449}, kFull, 70, false, true}},
     2, 0, false, 2, 0, 1, 0, 0, 0},
    {"anti-blur: tops three apart deinterlace", 0, 0, 0, 0, false, 0,
     {{true, {0, 0, 640, 448}, kFull, 0, false, true}, {true, {0, 3, 640, 451}, kFull, 70, false, true}},
     1, 0, true, 1, 0, 1, 1, 0, 0},
    {"interlaced field offset, weave bottom first", 0, 0, 0, 0, false, 0,
     {{true, kFull, kFull, 0, false, true}, {false, kFull, kFull, 0, false, false}}, 0, 3, true, 2, 0, 1, 0, 0, 0},
    {"bob takes no field offset", 0, 0, 0, 0, false, 0,
     {{true, kFull, kFull, 0, false, true}, {false, kFull, kFull, 0, false, false}}, 0, 4, true, 2, 0, 1, 1, 0, 0},
    // SMPH 0 under MAGH 1: the width's divisor would be 0.
    {"feedback with sampling below magnification", 0, 0, 0, 0, true, 0,
     {{true, kFull, kFull, 0, false, true}, {false, kFull, kFull, 0, false, false}}, 0, 0, false, 1, 0, 1, 0,
     (0ull << 23) | (639ull << 32) | (223ull << 44), 1ull << 23},
    {"upscaled display size", 0, 0, 0, 0, false, 0,
     {{true, kFull, kFull, 0, false, true}, {false, kFull, kFull, 0, false, false}}, 0, 0, false, 3, 0, 2.5f, 0, 0, 0},
};
// clang-format on

} // namespace

TEST(OrvexGsMerge, CircuitsAgainstTheModel) {
    for (const Scene& s : kScenes) {
        SCOPED_TRACE(s.name);
        // A new fixture for each scene, so the recorded passes and fetches start empty.
        Fixture f;
        f.setUp(s);
        const Expected e = model(s);
        // The draw counter is global and keeps its value from earlier scenes, so the checks use
        // the difference.
        const std::uint64_t drawsBefore = g_gs_draw_counter;
        const bool result = f.renderer->MergeCircuits(s.field);
        EXPECT_EQ(result, e.result);
        EXPECT_EQ(f.renderer->fetched, e.fetched);
        EXPECT_EQ(f.renderer->DisplaySize(), e.display);
        EXPECT_EQ(f.renderer->DisplayCircuits().antiBlurFrames, e.antiBlurAfter);
        // A failed merge must leave no trace: no pass reaches the device and no draw is counted.
        if (!e.result) {
            EXPECT_TRUE(f.device.mergePasses.empty());
            EXPECT_EQ(g_gs_draw_counter, drawsBefore);
            continue;
        }
        EXPECT_EQ(g_gs_draw_counter, drawsBefore + 1);
        ASSERT_EQ(f.device.mergePasses.size(), 1u);
        const FakeGSDevice::MergePass& pass = f.device.mergePasses[0];
        // alp becomes the top byte over the low 24 bits of BGCOLOR, so 0x80 gives 0x80123456.
        EXPECT_EQ(pass.bgColour, (s.alp << 24) | 0x123456u);
        for (int i = 0; i < 2; ++i) {
            // A source is expected if the model gave the circuit a source rectangle and did not
            // drop circuit 0 as a duplicate. All scenes with a texture have a right edge above 0,
            // so that edge can serve as the mark.
            const bool wanted = !(i == 0 && e.drop0) && e.src[i].right != 0.0f;
            EXPECT_EQ(pass.sources[i] != nullptr, wanted) << "circuit " << i;
            if (wanted) {
                EXPECT_EQ(pass.dRect[i], e.dst[i]) << "circuit " << i;
                EXPECT_EQ(pass.sRect[i], e.src[i]) << "circuit " << i;
            }
        }
        if (s.feedback) {
            EXPECT_EQ(pass.sources[2], &f.fbTex);
            EXPECT_EQ(pass.dRect[2], e.feedbackRect);
        }
        EXPECT_EQ(!f.device.interlacePasses.empty(), e.interlace);
    }
}

// An upscaled display larger than the window's box is merged at the box's
// size (each side at most the box's), filtered, with the circuits'
// rectangles scaled to it, and FXAA works on that picture; at or within the
// box, or with the write-back circuit, the merge keeps the display size.
TEST(OrvexGsMerge, AnUpscaledDisplayLargerThanTheWindowsBoxIsMergedAtTheBoxsSize) {
    struct Case {
        const char* name;
        float multiplier;
        // The window's box. 0 x 0 stands for no box, and the merge then keeps the display size.
        GSVector2i limit;
        bool feedback;
        // The expected target size. Each side is limited by itself, so 3840 x 2688 in a 5000 x 720
        // box becomes 3840 x 720 and the proportions change.
        GSVector2i merged;
    };
    const Case cases[] = {
        {"6x into a 1280 x 720 box", 6.0f, {1280, 720}, false, {1280, 720}},
        {"6x into a box wider than the display", 6.0f, {5000, 720}, false, {3840, 720}},
        {"3x into a box that holds it", 3.0f, {1920, 1344}, false, {1920, 1344}},
        {"1x into a larger box", 1.0f, {1280, 720}, false, {640, 448}},
        {"6x without a box", 6.0f, {0, 0}, false, {3840, 2688}},
        {"6x with the write-back circuit", 6.0f, {1280, 720}, true, {3840, 2688}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // clang-format off
        Scene s{"", 0, 0, 0, 0, c.feedback, 0,
                {{true, kFull, kFull, 0, false, true}, {false, kFull, kFull, 0, false, false}},
                0, 0, false, c.multiplier, 0, c.multiplier, 0, 0, 0};
        // clang-format on
        if (c.feedback) {
            s.extdata = (639ull << 32) | (447ull << 44);
        }
        f.setUp(s);
        GSConfig.fxaa = true;
        f.renderer->SetOutputLimit(c.limit.x, c.limit.y);
        ASSERT_TRUE(f.renderer->MergeCircuits(0));
        const GSVector2i display{static_cast<int>(640 * c.multiplier),
                                 static_cast<int>(448 * c.multiplier)};
        // The reported display size stays the full upscaled one, even if the merge target is
        // smaller.
        EXPECT_EQ(f.renderer->DisplaySize(), display);
        ASSERT_EQ(f.device.mergePasses.size(), 1u);
        const FakeGSDevice::MergePass& pass = f.device.mergePasses[0];
        ASSERT_NE(pass.target, nullptr);
        EXPECT_EQ(pass.target->GetWidth(), c.merged.x);
        EXPECT_EQ(pass.target->GetHeight(), c.merged.y);
        const bool reduced = !(c.merged == display);
        // Filtering goes with the reduction: it is on exactly when the target differs from the
        // display size.
        EXPECT_EQ(pass.linear, reduced);
        // One factor for each axis, because the sides shrink independently. At 6x in 1280 x 720
        // the width shrinks to a third and the height to 720 / 2688. Where nothing is reduced both
        // are 1.
        const float sx = static_cast<float>(c.merged.x) / static_cast<float>(display.x);
        const float sy = static_cast<float>(c.merged.y) / static_cast<float>(display.y);
        const float k = c.multiplier;
        EXPECT_EQ(pass.dRect[0], (GSVector4{0, 0, 640 * k * sx, 448 * k * sy}));
        // FXAA's picture is the merge's size.
        ASSERT_NE(f.device.GetCurrent(), nullptr);
        EXPECT_EQ(f.device.GetCurrent()->GetWidth(), c.merged.x);
        EXPECT_EQ(f.device.GetCurrent()->GetHeight(), c.merged.y);
        EXPECT_NE(std::find(f.device.calls.begin(), f.device.calls.end(), "DoFXAA"),
                  f.device.calls.end());
    }
}

namespace {

// The draw rectangle, from the geometry rules.
GSVector4 modelDrawRect(float W, float H, float sw, float sh, float Sw, float Sh, int align,
                        bool flip, float target, bool integer, float resW, float resH) {
    // t compares the wanted picture shape with the window's, corrected for the part of the source
    // that is shown. A full 4:3 picture in 1920 x 1080 gives 0.75: the width becomes 1440 and the
    // bars are 240 wide. Above 1 the height shrinks instead: 16:9 in 800 x 600 gives 450 lines.
    const float t = ((sw / Sw) / (sh / Sh)) * target / (W / H);
    float w = W;
    float h = H;
    if (t < 1) {
        w = std::floor(t * W + 0.5f);
    } else if (t > 1) {
        h = std::floor(H / t + 0.5f);
    }
    // presentScale is a percentage and acts on the height alone.
    h = h * GSConfig.presentScale / 100.0f;
    if (integer) {
        // With filter 2, a window larger than the output resolution on either side takes the
        // whole-number factor from that resolution and not from the source rectangle.
        if (GSConfig.presentFilter == 2 && (W > resW || H > resH)) {
            sw = resW;
            sh = resH;
        }
        // The factor is cut down to a whole number along the longer side of the source. 1664 / 640
        // is 2.6, so both sides are multiplied by 2 / 2.6 and give 1280 x 960. Factors of 1 or
        // less are left alone.
        const float f = sw / sh >= 1 ? w / sw : h / sh;
        if (f > 1) {
            const float k = std::floor(f) / f;
            w *= k;
            h *= k;
        }
    }
    // Position along one axis. A picture as large as the window or larger is centred whatever the
    // alignment, so its start is zero or negative. Otherwise 0 centres, 2 aligns to the end and
    // other values start at 0.
    auto at = [&](float size, float window) {
        if (size >= window) {
            return -(size - window) / 2;
        }
        return align == 0 ? (window - size) / 2 : align == 2 ? window - size : 0.0f;
    };
    GSVector4 r{at(w, W), at(h, H), at(w, W) + w, at(h, H) + h};
    // Mirrors the rectangle for a vertical axis that runs the other way. A 450-line picture at the
    // end of 600 lines spans 150 to 600 and becomes 0 to 450.
    if (flip) {
        r = {r.left, H - r.bottom, r.right, H - r.top};
    }
    return r;
}

struct DrawCase {
    const char* name;
    int W, H;
    float sw, sh;
    int Sw, Sh;
    int align;
    bool flip;
    // In these cases 0 fills the window, 1 picks the ratio by itself, 2 is 4:3, 3 is 16:9 and 4 is
    // 10:7.
    std::uint8_t aspect;
    float custom;
    bool p480;
    bool integer;
    std::uint8_t filter;
    // The ratio the choice should lead to, written out by hand so that the model does not repeat
    // the selection made by the code under test.
    float target;
    GSVector4 literal; // the picture the case is about, where it has one
};

} // namespace

TEST(OrvexGsMerge, DrawRectanglesAgainstTheModel) {
    // clang-format off
    const DrawCase cases[] = {
        {"4:3 in 16:9, stretch fills", 1920, 1080, 640, 448, 640, 448, 0, false, 0, 0, false, false, 1, 1920.0f / 1080, {0, 0, 1920, 1080}},
        {"4:3 in 16:9, pillar-boxed and centred", 1920, 1080, 640, 448, 640, 448, 0, false, 2, 0, false, false, 1, 4.0f / 3, {240, 0, 1680, 1080}},
        {"integer 2.6x becomes 2x", 1664, 1248, 640, 480, 640, 480, 0, false, 2, 0, false, true, 1, 4.0f / 3, {192, 144, 1472, 1104}},
        {"integer with filter 2 takes the output resolution", 2000, 1500, 640, 448, 640, 448, 0, false, 2, 0, false, true, 2, 4.0f / 3, {}},
        {"16:9 in 4:3, end aligned, flipped", 800, 600, 640, 448, 640, 448, 2, true, 3, 0, false, false, 1, 16.0f / 9, {}},
        {"auto 480p is 3:2", 900, 600, 720, 480, 720, 480, 1, false, 1, 0, true, false, 1, 1.5f, {0, 0, 900, 600}},
        {"auto with a custom ratio", 1000, 500, 640, 448, 640, 448, 0, false, 1, 2.0f, false, false, 1, 2.0f, {0, 0, 1000, 500}},
        {"10:7 larger than the window", 100, 100, 640, 448, 640, 448, 0, false, 4, 0, false, false, 1, 10.0f / 7, {}},
    };
    // clang-format on
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        EmuConfig.currentAspectRatio = c.aspect;
        EmuConfig.customAspectRatio = c.custom;
        GSConfig.presentDeviceSwitch = c.integer;
        GSConfig.presentFilter = c.filter;
        // Gives the circuits a 640 x 448 output. This is the resolution passed to the model below,
        // and the filter 2 case depends on the two agreeing.
        f.renderer->DisplayCircuits().circuit[0] = {true, {0, 0, 640, 448}, {0, 0, 640, 448}};
        const GSVector4 got = GSRenderer::DisplayDrawRect(c.W, c.H, {0, 0, c.sw, c.sh},
                                                          {c.Sw, c.Sh}, c.align, c.flip, c.p480);
        const GSVector4 want = modelDrawRect(
            static_cast<float>(c.W), static_cast<float>(c.H), c.sw, c.sh, static_cast<float>(c.Sw),
            static_cast<float>(c.Sh), c.align, c.flip, c.target, c.integer, 640, 448);
        EXPECT_EQ(got, want);
        // The literal checks the result apart from the model, so a mistake made in both would
        // still show. A right edge of 0 marks a case without one.
        if (c.literal.right != 0.0f) {
            EXPECT_EQ(got, c.literal);
        }
    }
}

TEST(OrvexGsMerge, CropSnapshotRatioAndOffsetBias) {
    Fixture f;
    // Crop margins scale with the texture and, on hardware renderers, with
    // the multiplier.
    FakeGSTexture out(GSTexture::TypeTarget, 1280, 896, 1, GSTexture::Format::Rgba8);
    // The margins are left, top, right and bottom, in unscaled display pixels.
    GSConfig.crop[0] = 10;
    GSConfig.crop[1] = 4;
    GSConfig.crop[2] = 6;
    GSConfig.crop[3] = 2;
    f.renderer->multiplier = 1.5f;
    // The texture is twice the display and the multiplier is 1.5, so margins count three times:
    // left 30, top 12, right 1280 - 18 and bottom 896 - 6. The software renderer below ignores the
    // multiplier and counts them twice.
    EXPECT_EQ(GSRenderer::DisplayCropRect(&out, {640, 448}), (GSVector4i{30, 12, 1262, 890}));
    GSConfig.renderer = GSRendererType::SW;
    EXPECT_EQ(GSRenderer::DisplayCropRect(&out, {640, 448}), (GSVector4i{20, 8, 1268, 892}));
    // A display of 0 × 0 divides by 0.1, not by zero.
    EXPECT_GT(GSRenderer::DisplayCropRect(&out, {0, 0}).left, 100000);
    // The fixture resets GSConfig only when it ends, so the margins are cleared here for the rest
    // of the test.
    for (int& m : GSConfig.crop) {
        m = 0;
    }

    struct Ratio {
        std::uint8_t choice;
        float custom;
        bool p480;
        float want;
    };
    // Unlike in the draw rectangle, 0 has no window to fill and acts as the automatic choice, 3:2
    // for 480p. A custom ratio wins over 480p under choice 1, a fixed choice ignores 480p, and the
    // unknown choice 9 falls back to 4:3.
    for (const Ratio& r :
         {Ratio{2, 0, false, 4.0f / 3}, Ratio{3, 0, true, 16.0f / 9}, Ratio{4, 0, false, 10.0f / 7},
          Ratio{0, 0, true, 1.5f}, Ratio{1, 0, false, 4.0f / 3}, Ratio{1, 1.6f, true, 1.6f},
          Ratio{9, 0, false, 4.0f / 3}}) {
        GSConfig.aspectRatio = r.choice;
        EmuConfig.customAspectRatio = r.custom;
        EXPECT_FLOAT_EQ(GSRenderer::SnapshotAspectRatio(r.p480), r.want) << int(r.choice);
    }
    EmuConfig.customAspectRatio = 0;

    struct Bias {
        std::uint8_t mode;
        float multiplier;
        float want;
    };
    // Mode 1 adds a small bias to an upscaling multiplier: 0.2 at 4, 0.3 at 5 and 0.1 at the other
    // values tried. A multiplier of 1, or modes 0 and 2, give 0.
    for (const Bias& b : {Bias{1, 3, 3.1f}, Bias{1, 5, 5.3f}, Bias{1, 4, 4.2f}, Bias{1, 1, 0},
                          Bias{1, 2.5f, 2.6f}, Bias{1, 7, 7.1f}, Bias{0, 3, 0}, Bias{2, 4, 0}}) {
        GSConfig.halfPixelOffset = b.mode;
        f.renderer->multiplier = b.multiplier;
        EXPECT_FLOAT_EQ(GSState::UpscaleOffsetBias(*f.renderer), b.want)
            << int(b.mode) << " " << b.multiplier;
    }
}

TEST(OrvexGsMerge, SnapshotIsPaddedAroundTheCentredPicture) {
    Fixture f;
    GSConfig.renderer = GSRendererType::SW;
    FakeGSTexture out(GSTexture::TypeTarget, 8, 6, 1, GSTexture::Format::Rgba8);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Each pixel holds its own position, so a shifted or swapped one is noticed. The set
            // top byte keeps even pixel 0 apart from the zero padding.
            const std::uint32_t v = 0xFF000000u | static_cast<std::uint32_t>(y * 16 + x);
            std::memcpy(out.Level(0).data() + y * out.LevelPitch(0) + x * 4, &v, 4);
        }
    }
    // Filled with leftovers so that the failed call below can be seen to reset the width and empty
    // the pixels.
    std::uint32_t w = 99;
    std::uint32_t h = 99;
    std::vector<std::uint32_t> pixels{1, 2, 3};
    // No output yet.
    EXPECT_FALSE(f.renderer->RenderSnapshotToMemory(16, 6, false, false, &w, &h, &pixels));
    EXPECT_EQ(w, 0u);
    EXPECT_TRUE(pixels.empty());

    f.device.SetCurrent(&out);
    EmuConfig.currentAspectRatio = 2; // 4:3 of an 8 × 6 picture in 16 × 6
    ASSERT_TRUE(f.renderer->RenderSnapshotToMemory(16, 6, false, false, &w, &h, &pixels));
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 6u);
    ASSERT_EQ(pixels.size(), 96u);
    for (std::uint32_t y = 0; y < 6; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            // At 6 lines, 4:3 is 8 pixels wide, so 4 columns of zeros are left on each side.
            // Column 4 of the result is column 0 of the picture.
            const std::uint32_t want = (x >= 4 && x < 12) ? 0xFF000000u | (y * 16 + x - 4) : 0;
            EXPECT_EQ(pixels[y * 16 + x], want) << x << "," << y;
        }
    }
    // The exact size keeps only the picture.
    ASSERT_TRUE(f.renderer->RenderSnapshotToMemory(16, 6, false, true, &w, &h, &pixels));
    // The padding is gone, so the width drops from 16 to 8 and the picture's first pixel comes
    // first.
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(pixels[0], 0xFF000000u);
    // Aspect applied without a size: 8 × 6 is already 4:3; 16:9 widens it.
    GSConfig.aspectRatio = 3;
    ASSERT_TRUE(f.renderer->RenderSnapshotToMemory(0, 0, true, false, &w, &h, &pixels));
    // Six lines at 16:9 would be 10.67 pixels wide, and the fraction is cut off.
    EXPECT_EQ(w, 10u);
    EXPECT_EQ(h, 6u);
    // out is declared after the fixture and so destroyed before it. Clearing the pointer keeps the
    // device from holding a texture that is gone.
    f.device.SetCurrent(nullptr);
}
