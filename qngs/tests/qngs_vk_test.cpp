// The front on the Vulkan device (lavapipe, the validation layer on, any
// message a failure): a known picture read back through the front byte for
// byte, and the SMAA pass in the device's FXAA step with its shaders checked
// by spirv-val.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GSDeviceVK.h"
#include "VKShaderCache.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "qngs/front_parts.h"
#include "qngs/qngs.h"
#include "qngs/smaa_vk.h"
#include "temp_folder.h"
#include "vk_test_support.h"

using OrvexGs::GSDevice;
using OrvexGs::GSTexture;
using Pixels = std::vector<std::uint8_t>;

namespace {

std::string g_cacheFolder;

GSDevice* makeVulkanDevice(GSDevice::GraphicsApi api) {
    if (api != GSDevice::GraphicsApi::Vulkan) {
        return nullptr;
    }
    OrvexGs::vulkanDeviceFolders().cache = g_cacheFolder;
    OrvexGs::vulkanDeviceFolders().data = g_cacheFolder;
    return new OrvexGs::GSDeviceVK();
}

std::function<void()> g_work;
void runWork(std::uint64_t) {
    if (g_work) {
        g_work();
        g_work = nullptr;
    }
}

void barrier() {
    Pixels pixels;
    int w = 0;
    int h = 0;
    qngs_read_frame(pixels, w, h, 0, 0);
}

// Runs fn on the GS thread at the next vsync and returns when it has run.
void onGsThread(std::function<void()> fn) {
    g_work = std::move(fn);
    qngsSetVsyncObserverForTest(runWork);
    ASSERT_TRUE(qngs_vsync(0, true, false));
    barrier();
    qngsSetVsyncObserverForTest(nullptr);
    ASSERT_FALSE(g_work) << "the GS thread did not run the work";
}

// One device for the whole program: the front is opened once.
class QngsVulkan : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = new vxtest::TempFolder();
        g_cacheFolder = (s_folder->path() / "cache").string();
        std::filesystem::create_directories(g_cacheFolder);
        OrvexGs::GSSetDeviceFactoryForTest(makeVulkanDevice);
        qngsSetRendererTypeForTest(static_cast<int>(OrvexGs::GSRendererType::Null));
        qngsUseVulkanSmaa();
        s_open = openFront(VX_SOURCE_DIR "/resources");
    }
    static bool openFront(const std::string& resources) {
        QngsConfig config;
        config.resourcesDir = resources;
        config.cacheDir = g_cacheFolder;
        config.framesInFlight = 2;
        config.debugDevice = true;
        config.smaa = true;
        static std::uint8_t regs[0x2000] = {};
        std::string error;
        const bool open = qngs_open(nullptr, config, regs, &error);
        if (!open) {
            std::fprintf(stderr, "the front did not open on the Vulkan device: %s\n",
                         error.c_str());
        }
        vxvk::KeepVulkanLibrariesLoaded();
        return open;
    }
    static void TearDownTestSuite() {
        qngs_close();
        qngsSetSmaaRunner(nullptr);
        qngsSetSmaa(false);
        qngsSetRendererTypeForTest(0);
        OrvexGs::GSSetDeviceFactoryForTest(nullptr);
        // Objects left on the device are reported when it goes.
        EXPECT_EQ(vxvk::ValidationMessages(), 0u);
        delete s_folder;
        s_folder = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_open);
        m_messagesBefore = vxvk::ValidationMessages();
    }
    void TearDown() override {
        EXPECT_EQ(vxvk::ValidationMessages(), m_messagesBefore) << "validation messages";
        if (vxvk::ValidationMessages() != m_messagesBefore) {
            for (const std::string& line : vxvk::LogLines()) {
                if (line.find("VK: debug report:") != std::string::npos) {
                    ADD_FAILURE() << line;
                }
            }
        }
    }

    static inline vxtest::TempFolder* s_folder = nullptr;
    static inline bool s_open = false;
    std::uint32_t m_messagesBefore = 0;
};

// ---- Readback. ----

constexpr int kPatternW = 8;
constexpr int kPatternH = 4;

std::uint8_t patternByte(std::size_t i) {
    return static_cast<std::uint8_t>(i * 37u + 11u);
}

Pixels pattern() {
    Pixels p(kPatternW * kPatternH * 4);
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = patternByte(i);
    }
    return p;
}

GSTexture* g_shown = nullptr;

void showPicture(const Pixels& bytes, int w, int h) {
    GSDevice* device = OrvexGs::g_gs_device;
    g_shown = device->CreateRenderTarget(w, h, GSTexture::Format::Rgba8, false, false);
    ASSERT_NE(g_shown, nullptr);
    ASSERT_TRUE(g_shown->Update({0, 0, w, h}, bytes.data(), w * 4, 0));
    g_shown->SetState(GSTexture::State::Written);
    device->SetCurrent(g_shown);
}

void keepShown(std::uint64_t) {
    if (g_shown != nullptr) {
        OrvexGs::g_gs_device->SetCurrent(g_shown);
    }
}

void removePicture() {
    OrvexGs::g_gs_device->SetCurrent(nullptr);
    OrvexGs::g_gs_device->ReturnToPool(g_shown);
    g_shown = nullptr;
}

// The shown picture through a picture queue of `slots` slots: one vsync
// captures it; the queue is switched off again after the read.
bool readQueuedPicture(int slots, Pixels& pixels) {
    qngs_set_picture_queue(slots, kPatternW, kPatternH);
    qngsSetVsyncObserverForTest(keepShown);
    const bool vsynced = qngs_vsync(0, true, false);
    barrier();
    qngsSetVsyncObserverForTest(nullptr);
    std::int64_t first = 0;
    std::int64_t next = 0;
    qngs_picture_queue_state(first, next);
    int w = 0;
    int h = 0;
    const bool read = vsynced && qngs_read_picture(first, pixels, w, h) == 1;
    qngs_set_picture_queue(0, 0, 0);
    return read && w == kPatternW && h == kPatternH;
}

TEST_F(QngsVulkan, KnownPictureReadsBackByteForByte) {
    const Pixels expected = pattern();
    onGsThread([&] { showPicture(expected, kPatternW, kPatternH); });
    Pixels pixels;
    int w = 0;
    int h = 0;
    ASSERT_TRUE(qngs_read_frame(pixels, w, h, 0, 0));
    EXPECT_EQ(w, kPatternW);
    EXPECT_EQ(h, kPatternH);
    EXPECT_EQ(pixels, expected) << "at its own size";

    // Halved, each pixel is the mean of four (bilinear at their shared
    // corner), within the filter's rounding.
    ASSERT_TRUE(qngs_read_frame_scaled(pixels, w, h, kPatternW / 2, kPatternH / 2));
    ASSERT_EQ(w, kPatternW / 2);
    ASSERT_EQ(h, kPatternH / 2);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) {
                const auto at = [&](int sx, int sy) {
                    return static_cast<int>(expected[(sy * kPatternW + sx) * 4 + c]);
                };
                const double mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) +
                                     at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) /
                                    4.0;
                EXPECT_NEAR(pixels[(y * w + x) * 4 + c], mean, 1.0) << x << "," << y << " " << c;
            }
        }
    }

    ASSERT_TRUE(readQueuedPicture(2, pixels));
    EXPECT_EQ(pixels, expected) << "from a queue slot";
    onGsThread(removePicture);
}

// The window's ring: the copy is started and its fence only looked at, so a
// call may find nothing finished yet; asked again, the picture arrives whole,
// the same as the waiting readback's, and the next picture after it.
TEST_F(QngsVulkan, RingDeliversEachShownPictureAsTheWaitingReadbackDoes) {
    const Pixels first = pattern();
    Pixels second = first;
    for (std::size_t i = 0; i < second.size(); i += 4) {
        second[i] = static_cast<std::uint8_t>(255 - second[i]);
    }
    std::uint64_t shown = 0;
    std::uint64_t serial = 0;
    for (const Pixels* picture : {&first, static_cast<const Pixels*>(&second)}) {
        ++serial;
        onGsThread([&] { showPicture(*picture, kPatternW, kPatternH); });
        for (const bool scaled : {false, true}) {
            const int box = scaled ? kPatternW / 2 : 0;
            const int boxH = scaled ? kPatternH / 2 : 0;
            Pixels expected;
            int ew = 0;
            int eh = 0;
            if (scaled) {
                ASSERT_TRUE(qngs_read_frame_scaled(expected, ew, eh, box, boxH));
            } else {
                expected = *picture;
                ew = kPatternW;
                eh = kPatternH;
            }
            Pixels pixels;
            int w = 0;
            int h = 0;
            std::uint64_t delivered = 0;
            std::int32_t result = 0;
            // A box change forgets the pictures of the old box.
            const std::uint64_t after = scaled ? 0 : shown;
            // Each call that finds nothing waits until the GS thread has
            // served its request, so the next one has the answer.
            for (int call = 0; call < 100000 && result == 0; ++call) {
                result = qngs_read_frame_ring(pixels, w, h, box, boxH, serial, after, delivered);
                if (result == 0) {
                    barrier();
                }
            }
            ASSERT_EQ(result, 1);
            EXPECT_EQ(delivered, serial);
            EXPECT_EQ(w, ew);
            EXPECT_EQ(h, eh);
            EXPECT_EQ(pixels, expected) << (scaled ? "scaled" : "at its own size");
            shown = delivered;
            EXPECT_EQ(qngs_read_frame_ring(pixels, w, h, box, boxH, serial, shown, delivered), 0)
                << "nothing newer";
        }
        onGsThread(removePicture);
    }
}

// Once the window's ring has named its box, each vsync starts the copy of
// its own picture by its number, and the GS thread hands the newest
// finished one over by itself: the window's next call takes it at once,
// without a request of its own waiting behind the queued vsyncs.
GSTexture* g_numbered[3] = {};
int g_numberedShown = 0;
void showNumbered(std::uint64_t) {
    OrvexGs::g_gs_device->SetCurrent(g_numbered[g_numberedShown]);
}

TEST_F(QngsVulkan, RingHandsOverEachVsyncsPictureByItsNumberWithoutARequest) {
    Pixels pictures[3];
    for (int i = 0; i < 3; ++i) {
        pictures[i] = pattern();
        for (std::size_t b = 0; b < pictures[i].size(); b += 4) {
            pictures[i][b + static_cast<std::size_t>(i)] ^= 0xFF;
        }
    }
    onGsThread([&] {
        for (int i = 0; i < 3; ++i) {
            showPicture(pictures[i], kPatternW, kPatternH);
            g_numbered[i] = g_shown;
        }
        g_shown = nullptr;
    });
    Pixels pixels;
    int w = 0;
    int h = 0;
    std::uint64_t delivered = 0;
    // The first call names the box (the picture's own size); a request
    // hands over the picture shown then.
    std::int32_t result = 0;
    for (int call = 0; call < 100000 && result == 0; ++call) {
        result = qngs_read_frame_ring(pixels, w, h, 0, 0, 1, 0, delivered);
        if (result == 0) {
            barrier();
        }
    }
    ASSERT_EQ(result, 1);
    std::uint64_t shown = delivered;

    std::uint64_t numbers[3] = {};
    qngsSetVsyncObserverForTest(showNumbered);
    for (int i = 0; i < 3; ++i) {
        g_numberedShown = i;
        ASSERT_TRUE(qngs_vsync(0, true, false));
        numbers[i] = qngs_last_vsync_number();
        // Each waiting readback leaves the GPU with nothing before it.
        barrier();
    }
    qngsSetVsyncObserverForTest(nullptr);
    EXPECT_LT(shown, numbers[0]);
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(numbers[2], numbers[1] + 1);

    // The third vsync found the second one's copy finished.
    result = qngs_read_frame_ring(pixels, w, h, 0, 0, numbers[2], shown, delivered);
    ASSERT_EQ(result, 1) << "the newest finished picture waits for the call";
    EXPECT_EQ(delivered, numbers[1]);
    EXPECT_EQ(w, kPatternW);
    EXPECT_EQ(h, kPatternH);
    EXPECT_EQ(pixels, pictures[1]);
    shown = delivered;
    // The last one once a look at its fence has come.
    result = 0;
    for (int call = 0; call < 100000 && result == 0; ++call) {
        result = qngs_read_frame_ring(pixels, w, h, 0, 0, numbers[2], shown, delivered);
        if (result == 0) {
            barrier();
        }
    }
    ASSERT_EQ(result, 1);
    EXPECT_EQ(delivered, numbers[2]);
    EXPECT_EQ(pixels, pictures[2]);
    onGsThread([&] {
        OrvexGs::g_gs_device->SetCurrent(nullptr);
        for (GSTexture*& t : g_numbered) {
            OrvexGs::g_gs_device->ReturnToPool(t);
            t = nullptr;
        }
    });
}

// The display circuits' output has no transparency: a picture whose alpha
// is 0 reads back with its own colours, scaled and from a queue slot, not
// with what an earlier picture left in the reused targets.
TEST_F(QngsVulkan, TransparentPixelsReadBackWithTheirOwnColours) {
    const auto flat = [](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        Pixels p(kPatternW * kPatternH * 4);
        for (std::size_t i = 0; i < p.size(); i += 4) {
            p[i] = r;
            p[i + 1] = g;
            p[i + 2] = b;
            p[i + 3] = a;
        }
        return p;
    };
    Pixels pixels;
    int w = 0;
    int h = 0;
    for (const Pixels& picture : {flat(200, 30, 30, 255), flat(30, 200, 60, 0)}) {
        onGsThread([&] { showPicture(picture, kPatternW, kPatternH); });
        ASSERT_TRUE(qngs_read_frame_scaled(pixels, w, h, kPatternW / 2, kPatternH / 2));
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(w * h * 4));
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            ASSERT_EQ(Pixels(pixels.begin() + i, pixels.begin() + i + 3),
                      Pixels(picture.begin(), picture.begin() + 3))
                << "scaled, pixel " << i / 4 << " of the picture with alpha " << int(picture[3]);
        }
        ASSERT_TRUE(readQueuedPicture(1, pixels));
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            ASSERT_EQ(Pixels(pixels.begin() + i, pixels.begin() + i + 3),
                      Pixels(picture.begin(), picture.begin() + 3))
                << "queued, pixel " << i / 4 << " of the picture with alpha " << int(picture[3]);
        }
        onGsThread(removePicture);
    }
}

// ---- SMAA. ----

// The FXAA step of the device (which the front gave to SMAA) over a
// picture, read back.
Pixels fxaaStep(const Pixels& picture, int w, int h) {
    Pixels out;
    onGsThread([&] {
        GSDevice* device = OrvexGs::g_gs_device;
        GSTexture* source =
            device->CreateRenderTarget(w, h, GSTexture::Format::Rgba8, false, false);
        GSTexture* destination =
            device->CreateRenderTarget(w, h, GSTexture::Format::Rgba8, false, false);
        ASSERT_TRUE(source != nullptr && destination != nullptr);
        ASSERT_TRUE(source->Update({0, 0, w, h}, picture.data(), w * 4, 0));
        source->SetState(GSTexture::State::Written);
        ASSERT_TRUE(device->HasFXAAOverride());
        device->InvokeFXAA(source, destination);
        std::unique_ptr<OrvexGs::GSDownloadTexture> download(
            device->CreateDownloadTexture(static_cast<std::uint32_t>(w),
                                          static_cast<std::uint32_t>(h), GSTexture::Format::Rgba8));
        const OrvexGs::GSVector4i rect{0, 0, w, h};
        download->ReadFromTexture(rect, destination, rect, 0, true);
        download->FinishCopy();
        ASSERT_TRUE(download->Map(rect));
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = download->GetMapPointer() + y * download->GetMapPitch();
            out.insert(out.end(), row, row + w * 4);
        }
        device->ReturnToPool(source);
        device->ReturnToPool(destination);
    });
    return out;
}

constexpr std::uint8_t kLight = 200;
constexpr std::uint8_t kDark = 40;

Pixels grey(int w, int h, const std::function<bool(int, int)>& light) {
    Pixels p(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint8_t v = light(x, y) ? kLight : kDark;
            std::uint8_t* px = &p[(y * w + x) * 4];
            px[0] = px[1] = px[2] = v;
            px[3] = 255;
        }
    }
    return p;
}

TEST_F(QngsVulkan, SmaaLeavesAFlatPictureAlone) {
    Pixels flat(32 * 16 * 4);
    for (std::size_t i = 0; i < flat.size(); ++i) {
        flat[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : 90 + i % 4);
    }
    EXPECT_EQ(fxaaStep(flat, 32, 16), flat);
    EXPECT_FALSE(qngsSmaaFailed());
}

// A staircase falling one row every 8 columns. By the morphological rule each
// step is a Z: the silhouette runs from the middle of the rise at the step's
// left end (0.5 above the edge line) through the middle of the line to the
// middle of the next rise (0.5 below). In the left half the light row above
// the line takes dark by the area the silhouette cuts from its pixels, in the
// right half the dark row below takes light; at the picture's sides a step
// has no rise, so only its other half blends. The area table keeps
// distances by their square roots, which the bilinear read approximates:
// the two rows at the edge are held to the rule within 0.05 of the step, and
// every pixel two rows away keeps its value exactly.
TEST_F(QngsVulkan, SmaaSoftensAStaircaseWithinOnePixel) {
    constexpr int kW = 32;
    constexpr int kH = 12;
    constexpr int kStep = 8;
    const auto boundary = [](int x) { return 4 + x / kStep; };
    const Pixels picture = grey(kW, kH, [&](int x, int y) { return y < boundary(x); });
    const Pixels out = fxaaStep(picture, kW, kH);
    ASSERT_EQ(out.size(), picture.size());
    EXPECT_FALSE(qngsSmaaFailed());

    const double range = kLight - kDark;
    int blended = 0;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const int k = x / kStep;
            const int t = x % kStep;
            const int line = boundary(x); // the first dark row
            const std::uint8_t before = picture[(y * kW + x) * 4];
            double expected = before;
            const bool leftHalf = t < kStep / 2;
            if (y == line - 1 && leftHalf && k > 0) {
                expected = kLight - range * (0.5 - (t + 0.5) / kStep);
            } else if (y == line && !leftHalf && k + 1 < kW / kStep) {
                expected = kDark + range * ((t + 0.5) / kStep - 0.5);
            }
            const std::uint8_t* px = &out[(y * kW + x) * 4];
            if (y == line - 1 || y == line) {
                EXPECT_NEAR(px[0], expected, 0.05 * range) << x << "," << y;
                blended += std::abs(px[0] - before) >= 0.05 * range;
            } else {
                EXPECT_EQ(px[0], before) << x << "," << y << " is two pixels from the edge";
            }
            EXPECT_EQ(px[0], px[1]) << x << "," << y;
            EXPECT_EQ(px[0], px[2]) << x << "," << y;
            EXPECT_EQ(px[3], 255) << x << "," << y;
        }
    }
    // Every pixel the rule blends (four per half, six halves) moves by more
    // than the tolerance, the least by a sixteenth of the step.
    EXPECT_EQ(blended, 4 * 6);

    // The same staircase turned on its side goes through the vertical
    // search: the result is the first one turned, within the filter's
    // rounding.
    const Pixels turned = grey(kH, kW, [&](int x, int y) { return x < boundary(y); });
    const Pixels turnedOut = fxaaStep(turned, kH, kW);
    ASSERT_EQ(turnedOut.size(), out.size());
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            EXPECT_NEAR(turnedOut[(x * kH + y) * 4], out[(y * kW + x) * 4], 1) << x << "," << y;
        }
    }
}

// 45-degree staircases, falling (dark from x - y = 8) and rising (dark from
// x + y = 23), each the point-sampled picture of a half-plane whose edge
// runs through the middles of the steps. The exact
// share of each pixel on the light side of that edge is the model: every
// pixel touching the edge has an eighth of the other side. The steps are
// lone edge segments, which the diagonal search reads as one line through
// their middles; without it each step is a Z of one pixel, which the
// straight-line search reads as that same eighth.
// The tolerance of two levels covers the 8-bit area and weights textures and
// the output's rounding; pixels whose window reaches the picture's border,
// where the staircase ends, are left out; pixels the edge does not touch keep
// their value exactly.
TEST_F(QngsVulkan, SmaaSmoothsA45DegreeStaircaseToItsCoverage) {
    constexpr int kN = 32;
    // Area of the unit square with u - v < k.
    const auto share = [](double k) {
        if (k <= -1) {
            return 0.0;
        }
        if (k <= 0) {
            return (1 + k) * (1 + k) / 2;
        }
        return k >= 1 ? 1.0 : 1 - (1 - k) * (1 - k) / 2;
    };
    struct Case {
        const char* name;
        std::function<bool(int, int)> light;
        std::function<double(int, int)> lightShare;
    };
    const Case cases[] = {
        {"falling", [](int x, int y) { return x < y + 8; },
         // The edge x - y = 7.5.
         [&](int x, int y) { return share(7.5 - x + y); }},
        {"rising", [](int x, int y) { return x + y < 23; },
         // The edge x + y = 23.5; mirrored in x (u' = 1 - u) the same share.
         [&](int x, int y) { return share(22.5 - x - y); }},
    };
    const double range = kLight - kDark;
    for (const Case& c : cases) {
        const Pixels picture = grey(kN, kN, c.light);
        const Pixels out = fxaaStep(picture, kN, kN);
        ASSERT_EQ(out.size(), picture.size());
        int blended = 0;
        for (int y = 3; y < kN - 3; ++y) {
            for (int x = 3; x < kN - 3; ++x) {
                const double lightShare = c.lightShare(x, y);
                const double expected = kDark + range * lightShare;
                const std::uint8_t* px = &out[(y * kN + x) * 4];
                if (lightShare == 0 || lightShare == 1) {
                    EXPECT_EQ(px[0], expected) << c.name << " " << x << "," << y;
                } else {
                    EXPECT_NEAR(px[0], expected, 2.0) << c.name << " " << x << "," << y;
                }
                blended += px[0] != picture[(y * kN + x) * 4];
            }
        }
        EXPECT_GT(blended, 0) << c.name;
    }
    EXPECT_FALSE(qngsSmaaFailed());
}

// A 45-degree side between two straight sides: the light region lies above
// b(u) = 6 up to u = 8.5, then b rises with slope 1 to 18 at u = 20.5, and
// stays 18. Its corners lie at the middles of the straight sides' last
// pixel edges, which is where the point-sampled picture puts them as drawn
// by the diagonal's line through the middles of its steps. The model is
// each pixel's exact share of the light region (by 64 x 64 samples); the
// same shape is checked turned on its side (the diagonal meets vertical
// sides), mirrored (a rising diagonal) and both. The straight sides stay
// sharp up to the corners and every step of the diagonal takes its eighth.
// The tolerance of 2.5 levels covers the 8-bit tables and weights, the
// output's rounding and the sampled model; pixels within 3 of the picture's
// side are left out. With QNGS_SMAA_DIAG=0 the straight sides round off
// towards the diagonal as before, far from the model.
struct DiagonalShape {
    const char* name;
    bool turned;
    bool mirrored;
};

constexpr int kDiagN = 32;

constexpr DiagonalShape kDiagonalShapes[] = {
    {"falling", false, false},
    {"falling turned", true, false},
    {"rising", false, true},
    {"rising turned", true, true},
};

double rampEdge(double u) {
    return std::clamp(6.0 + (u - 8.5), 6.0, 18.0);
}

// The shape's point in the untransformed frame for a point (u, v) of the
// picture.
void untransform(const DiagonalShape& s, double& u, double& v) {
    if (s.turned) {
        std::swap(u, v);
    }
    if (s.mirrored) {
        u = kDiagN - u;
    }
}

Pixels rampPicture(const DiagonalShape& s) {
    return grey(kDiagN, kDiagN, [&](int x, int y) {
        double u = x + 0.5;
        double v = y + 0.5;
        untransform(s, u, v);
        return v < rampEdge(u);
    });
}

// Pixel (x, y)'s share of a region, by 64 x 64 samples.
constexpr int kShareSamples = 64;
double sampledShare(int x, int y, const std::function<bool(double, double)>& inside) {
    int in = 0;
    for (int j = 0; j < kShareSamples; ++j) {
        for (int i = 0; i < kShareSamples; ++i) {
            in += inside(x + (i + 0.5) / kShareSamples, y + (j + 0.5) / kShareSamples);
        }
    }
    return static_cast<double>(in) / (kShareSamples * kShareSamples);
}

// Compares the pass's output with each pixel's share of a light region,
// pixels within 3 of the picture's side left out: exact where the share is
// 0 or 1, else within 2.5 levels (the 8-bit tables and weights, the output's
// rounding and the sampled model). Counts the pixels of a partial share.
int expectLightShares(const Pixels& out, const std::function<bool(double, double)>& light,
                      const std::string& name) {
    const double range = kLight - kDark;
    int partial = 0;
    for (int y = 3; y < kDiagN - 3; ++y) {
        for (int x = 3; x < kDiagN - 3; ++x) {
            const double share = sampledShare(x, y, light);
            const std::uint8_t* px = &out[(y * kDiagN + x) * 4];
            if (share == 0 || share == 1) {
                EXPECT_EQ(px[0], kDark + range * share) << name << " " << x << "," << y;
            } else {
                EXPECT_NEAR(px[0], kDark + range * share, 2.5) << name << " " << x << "," << y;
                ++partial;
            }
            EXPECT_EQ(px[0], px[1]) << name << " " << x << "," << y;
            EXPECT_EQ(px[0], px[2]) << name << " " << x << "," << y;
        }
    }
    return partial;
}

TEST_F(QngsVulkan, SmaaMatchesTheCoverageWhereADiagonalMeetsStraightSides) {
    for (const DiagonalShape& s : kDiagonalShapes) {
        const Pixels out = fxaaStep(rampPicture(s), kDiagN, kDiagN);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(kDiagN * kDiagN * 4));
        const int blended = expectLightShares(
            out,
            [&](double u, double v) {
                untransform(s, u, v);
                return v < rampEdge(u);
            },
            s.name);
        // Two pixels at each of the 12 steps, near the corners included.
        EXPECT_EQ(blended, 24) << s.name;
    }
    EXPECT_FALSE(qngsSmaaFailed());
}

// A dark wedge below v = |u - 16.5| + 6: two diagonals meet at its tip, the
// top edge of pixel (16, 6), which ends each of them there (nothing follows
// on its far side). The pixel above the tip stays as it is, and each step
// of both sides takes its eighth, to the coverage model within 2.5 levels.
// The tip pixel is cut at both top corners, one eighth by each diagonal: it
// takes 1/4 from the pixel above, as the published algorithm adds the
// weights of both diagonals.
TEST_F(QngsVulkan, SmaaEndsDiagonalsAtAWedgesTip) {
    const auto edge = [](double u) { return std::abs(u - 16.5) + 6.0; };
    const Pixels picture =
        grey(kDiagN, kDiagN, [&](int x, int y) { return y + 0.5 < edge(x + 0.5); });
    const Pixels out = fxaaStep(picture, kDiagN, kDiagN);
    ASSERT_EQ(out.size(), picture.size());
    const double range = kLight - kDark;
    for (int y = 3; y < kDiagN - 3; ++y) {
        for (int x = 3; x < kDiagN - 3; ++x) {
            double share = sampledShare(x, y, [&](double u, double v) { return v < edge(u); });
            const std::uint8_t* px = &out[(y * kDiagN + x) * 4];
            if (x == 16 && y == 6) {
                EXPECT_NEAR(share, 0.25, 1.0 / kShareSamples);
                share = 0.25;
            }
            if (share == 0 || share == 1) {
                EXPECT_EQ(px[0], kDark + range * share) << x << "," << y;
            } else {
                EXPECT_NEAR(px[0], kDark + range * share, 2.5) << x << "," << y;
            }
        }
    }
    EXPECT_FALSE(qngsSmaaFailed());
}

// Slopes from 2:1 to near 45 degrees: the light region above
// v = 4.123 + k u. Its point-sampled picture is a staircase of lone rises
// joined by runs of one or two pixels; for k below 1 the runs of one and the
// rises make 45-degree diagonals, broken by the runs of two. By the
// morphological rule each run of two is a Z from the middle of one rise to
// the middle of the next, also where a diagonal goes on from its ends, and
// the diagonals run through the middles of their segments, which for a
// 45-degree staircase is the same line: the silhouette is the polyline
// through the rises' middles. The model is each pixel's share of the region
// above that polyline, checked falling and rising and turned on its side,
// within 2.5 levels; pixels within 3 of the picture's side are left out. At
// k = 1/2 the polyline is the straight line and the runs' Z shapes alone
// draw it (the rises do not start a diagonal).
TEST_F(QngsVulkan, SmaaFollowsSlopesUpTo45DegreesThroughTheRisesMiddles) {
    for (const double slope : {1.0 / 2, 2.0 / 3, 3.0 / 4, 4.0 / 5}) {
        // In the shape's own frame.
        const auto above = [&](double u, double v) { return v < 4.123 + slope * u; };
        const auto firstBelow = [&](int column) {
            int y = 0;
            while (above(column + 0.5, y + 0.5)) {
                ++y;
            }
            return y;
        };
        std::vector<std::pair<double, double>> middles;
        for (int c = 1; c < kDiagN; ++c) {
            const int rise = firstBelow(c - 1);
            ASSERT_LE(firstBelow(c) - rise, 1) << "a staircase of lone rises";
            if (firstBelow(c) == rise + 1) {
                middles.emplace_back(c, rise + 0.5);
            }
        }
        ASSERT_GE(middles.size(), 2u);
        const auto abovePolyline = [&](double u, double v) {
            std::size_t k = 0;
            while (k + 2 < middles.size() && middles[k + 1].first < u) {
                ++k;
            }
            const auto [u0, v0] = middles[k];
            const auto [u1, v1] = middles[k + 1];
            return v < v0 + (v1 - v0) * (u - u0) / (u1 - u0);
        };
        for (const DiagonalShape& s : kDiagonalShapes) {
            const Pixels picture = grey(kDiagN, kDiagN, [&](int x, int y) {
                double u = x + 0.5;
                double v = y + 0.5;
                untransform(s, u, v);
                return above(u, v);
            });
            const Pixels out = fxaaStep(picture, kDiagN, kDiagN);
            ASSERT_EQ(out.size(), picture.size());
            const int partial = expectLightShares(
                out,
                [&](double u, double v) {
                    untransform(s, u, v);
                    return abovePolyline(u, v);
                },
                std::to_string(slope) + " " + s.name);
            EXPECT_GT(partial, 0) << slope << " " << s.name;
        }
    }
    EXPECT_FALSE(qngsSmaaFailed());
}

// QNGS_SMAA_DIAG=0 compiles the pass without diagonals (read when the pass
// compiles, here for new picture sizes): the straight sides then run into
// the diagonal's first step as a crossing edge and blend away from the
// corners, as the straight rule alone does; the plain 45-degree staircase,
// whose steps are each a Z of one pixel, comes out the same either way.
TEST_F(QngsVulkan, SmaaDiagonalsCanBeSwitchedOff) {
    const DiagonalShape falling{"falling", false, false};
    const auto padded = [](const Pixels& p, int w, int h, int extra) {
        Pixels out;
        for (int y = 0; y < h; ++y) {
            out.insert(out.end(), p.begin() + y * w * 4, p.begin() + (y + 1) * w * 4);
            for (int i = 0; i < extra; ++i) {
                const std::uint8_t* last = &p[((y + 1) * w - 1) * 4];
                out.insert(out.end(), last, last + 4);
            }
        }
        return out;
    };
    const auto cropped = [](const Pixels& p, int w, int h, int keep) {
        Pixels out;
        for (int y = 0; y < h; ++y) {
            out.insert(out.end(), p.begin() + y * w * 4, p.begin() + (y * w + keep) * 4);
        }
        return out;
    };
    const Pixels ramp = rampPicture(falling);
    const Pixels stair = grey(kDiagN, kDiagN, [](int x, int y) { return x < y + 8; });
    const Pixels rampOn = fxaaStep(ramp, kDiagN, kDiagN);
    const Pixels stairOn = fxaaStep(stair, kDiagN, kDiagN);

    setenv("QNGS_SMAA_DIAG", "0", 1);
    // One more column, a copy of the last, so the pass compiles again; it
    // only touches pixels near the right side, which are not compared.
    const Pixels rampOff = cropped(fxaaStep(padded(ramp, kDiagN, kDiagN, 1), kDiagN + 1, kDiagN),
                                   kDiagN + 1, kDiagN, kDiagN);
    const Pixels stairOff = cropped(fxaaStep(padded(stair, kDiagN, kDiagN, 1), kDiagN + 1, kDiagN),
                                    kDiagN + 1, kDiagN, kDiagN);
    unsetenv("QNGS_SMAA_DIAG");
    ASSERT_EQ(rampOff.size(), ramp.size());
    ASSERT_EQ(stairOff.size(), stair.size());

    // Away from the picture's sides, where the staircase is cut off.
    int stairDiffers = 0;
    for (int y = 3; y < kDiagN - 3; ++y) {
        for (int x = 3; x < kDiagN - 3; ++x) {
            const std::size_t at = (y * kDiagN + x) * 4;
            stairDiffers += std::abs(stairOn[at] - stairOff[at]) > 1;
        }
    }
    EXPECT_EQ(stairDiffers, 0);
    // Where the staircase leaves through the top side its line runs on: the
    // first step takes its eighth on both sides.
    const double eighth = (kLight - kDark) / 8.0;
    EXPECT_NEAR(stairOn[7 * 4], kLight - eighth, 2.5);
    EXPECT_NEAR(stairOn[8 * 4], kDark + eighth, 2.5);
    // The straight side on row 6 runs to x = 8; without diagonals its right
    // half takes from the dark row by the straight rule's L.
    const double range = kLight - kDark;
    for (int x = 5; x <= 8; ++x) {
        const std::size_t at = (6 * kDiagN + x) * 4;
        const double lShare = x < 8 ? 0 : 1.0 / 8; // the model, as in the test above
        EXPECT_NEAR(rampOn[at], kDark + range * lShare, 2.5) << x;
        EXPECT_GT(std::abs(rampOff[at] - rampOn[at]), 0.05 * range) << x;
    }
    EXPECT_FALSE(qngsSmaaFailed());
}

// A square's corners: the crossing edge at each end of a side runs on past
// the next row, so the corner is real and keeps all but SMAA_CORNER_ROUNDING
// percent of its blending. With corner detection off (read when the pass
// compiles, here for a new picture size) the corner pixel blends fully. By
// the rule the side of 16 pixels is a U: its first pixel takes 0.5 - 1/32 of
// the dark outside.
TEST_F(QngsVulkan, SmaaRoundsRealCornersByTheCornerSetting) {
    const auto cornerChange = [](int w) {
        const Pixels square =
            grey(w, 32, [](int x, int y) { return x >= 8 && x < 24 && y >= 8 && y < 24; });
        const Pixels out = fxaaStep(square, w, 32);
        const std::size_t at = (8 * static_cast<std::size_t>(w) + 8) * 4;
        return out.size() == square.size() ? square[at] - out[at] : -1;
    };
    const double range = kLight - kDark;
    const double full = 0.5 - 1.0 / 32;
    EXPECT_NEAR(cornerChange(32), range * full * 0.25, 0.05 * range);
    setenv("QNGS_SMAA_CORNER", "100", 1);
    const int off = cornerChange(33);
    unsetenv("QNGS_SMAA_CORNER");
    EXPECT_NEAR(off, range * full, 0.05 * range);
    EXPECT_FALSE(qngsSmaaFailed());
}

// Without the SMAA text the pass cannot run on this device: one line names
// the file, the failure latches, and frames are copied through unchanged.
// The front is opened again on a resources folder without it, and then as
// before.
TEST_F(QngsVulkan, MissingSmaaTextPassesFramesThrough) {
    ASSERT_TRUE(qngs_close());
    const std::filesystem::path resources = s_folder->path() / "no_smaa";
    std::filesystem::create_directories(resources / "shaders");
    for (const char* sub : {"vulkan", "common"}) {
        std::filesystem::create_directory_symlink(
            std::filesystem::path(VX_SOURCE_DIR "/resources/shaders") / sub,
            resources / "shaders" / sub);
    }
    s_open = openFront(resources.string());
    ASSERT_TRUE(s_open);
    vxvk::ClearLog();
    const Pixels picture = grey(16, 8, [](int x, int y) { return x > y; });
    EXPECT_EQ(fxaaStep(picture, 16, 8), picture);
    EXPECT_TRUE(qngsSmaaFailed());
    const std::string path = resources.string() + "/" + kQngsSmaaShaderFile;
    EXPECT_EQ(vxvk::LogCount("qngs SMAA: " + path + " is missing"), 1u);
    EXPECT_EQ(vxvk::LogCount("qngs: SMAA failed, frames pass through unchanged"), 1u);
    EXPECT_EQ(fxaaStep(picture, 16, 8), picture);
    EXPECT_EQ(vxvk::LogCount("is missing"), 1u) << "later frames do not try again";

    ASSERT_TRUE(qngs_close());
    s_open = openFront(VX_SOURCE_DIR "/resources");
    ASSERT_TRUE(s_open);
    EXPECT_FALSE(qngsSmaaFailed()) << "switching SMAA on clears the latch";
}

// The four entries as the pass compiles them, for a picture size, with the
// default settings (diagonal and corner detection on) and with both
// detections switched off, pass spirv-val.
TEST_F(QngsVulkan, SmaaShadersPassSpirvVal) {
    std::ifstream in(std::string(VX_SOURCE_DIR "/resources/") + kQngsSmaaShaderFile);
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QngsSmaaSettings plain;
    QngsSmaaSettings off = qngsSmaaSettingsFrom("0.05", "4", "0", "100");
    ASSERT_TRUE(off.disableCorner);
    const std::string folder = (s_folder->path() / "spirv").string();
    std::filesystem::create_directories(folder);
    int n = 0;
    for (const QngsSmaaSettings& settings : {plain, off}) {
        const std::string source = qngsSmaaShaderSource(text, settings, 1280, 896);
        for (const char* entry : {"vs_tri", "ps_edge", "ps_weights", "ps_blend"}) {
            const bool fragment = entry[0] == 'p';
            const std::string full = OrvexGs::GSDeviceVK::UtilityShaderText(
                OrvexGs::GlslCapabilities{}, fragment, source, entry);
            const auto spirv = OrvexGs::VKShaderCache::CompileShaderToSPV(
                fragment ? OrvexGs::VKShaderCache::Fragment : OrvexGs::VKShaderCache::Vertex, full,
                false);
            ASSERT_TRUE(spirv.has_value()) << entry;
            const std::string path = folder + "/" + std::to_string(n++) + ".spv";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(spirv->data()),
                       static_cast<std::streamsize>(spirv->size() * 4));
            EXPECT_EQ(std::system(("spirv-val --target-env vulkan1.1 '" + path + "'").c_str()), 0)
                << entry;
        }
    }
}

// ---- The tables. ----

// Spot values of the area table against the closed form of the rule for
// lines whose distances sit on texels, and the search table's steps.
TEST(QngsSmaaTables, AreaAndSearchEntries) {
    const auto area = [](int subtable, int code1, int code2, int tx, int ty, int channel) {
        const int x = 16 * code1 + tx;
        const int y = subtable * 80 + 16 * code2 + ty;
        return kQngsSmaaAreaTable[(y * kQngsSmaaAreaWidth + x) * 2 + channel];
    };
    const auto byte = [](double v) { return static_cast<int>(std::lround(v * 255.0)); };
    // No crossing edge, or crossings both ways at both ends: nothing blends.
    for (int tx = 0; tx < 16; ++tx) {
        for (int ty = 0; ty < 16; ++ty) {
            for (int c : {0, 1}) {
                EXPECT_EQ(area(0, 0, 0, tx, ty, c), 0);
                EXPECT_EQ(area(0, 4, 4, tx, ty, c), 0);
                EXPECT_EQ(area(0, 2, 3, tx, ty, c), 0) << "code 2 does not occur";
            }
        }
    }
    // Z from up (left) to down (right) with 9 pixels to the right, d = 10:
    // the first pixel takes 0.5 - 0.5/10 above the line; with 4 pixels to
    // the left (d = 14) the pixel takes 0.5 - 4.5/14 above.
    EXPECT_EQ(area(0, 1, 3, 0, 3, 1), byte(0.5 - 0.5 / 10));
    EXPECT_EQ(area(0, 1, 3, 0, 3, 0), 0);
    EXPECT_EQ(area(0, 1, 3, 2, 3, 1), byte(0.5 - 4.5 / 14));
    // The same line mirrored (down at the left): the current row takes it.
    EXPECT_EQ(area(0, 3, 1, 0, 3, 0), byte(0.5 - 0.5 / 10));
    // An L (down at the left only): the right half stays on the line.
    EXPECT_EQ(area(0, 3, 0, 3, 1, 0), 0) << "distance 9 of 11 is in the right half";
    EXPECT_EQ(area(0, 3, 0, 1, 3, 0), byte(0.5 - 1.5 / 11));
    // A subsample offset moves the crossing's middle: 0.5 + 0.25 at the left.
    EXPECT_EQ(area(2, 3, 0, 0, 3, 0), byte((0.75 + 0.75 * (1 - 1.0 / 5)) / 2));

    // The diagonal tiles: every part of a step cuts an eighth, less where a
    // free end (kind 0) has no part; with the subsample offset 0.25 the legs
    // are 0.75 and 0.25.
    EXPECT_EQ(area(0, 5, 0, 0, 0, 0), 0) << "free at both ends, first segment";
    EXPECT_EQ(area(0, 5, 0, 0, 0, 1), 0);
    EXPECT_EQ(area(0, 5, 0, 1, 0, 0), byte(1.0 / 8));
    EXPECT_EQ(area(0, 5, 0, 1, 0, 1), 0);
    EXPECT_EQ(area(0, 6, 1, 0, 0, 0), byte(1.0 / 8)) << "running on at both ends";
    EXPECT_EQ(area(0, 6, 1, 0, 0, 1), byte(1.0 / 8));
    EXPECT_EQ(area(0, 5, 1, 3, 0, 1), byte(1.0 / 8));
    EXPECT_EQ(area(2, 6, 1, 2, 2, 0), byte(0.75 * 0.25 / 2));

    const auto search = [](int half, int crossing, int line) {
        return kQngsSmaaSearchTable[std::min(line >> 1, 15) * kQngsSmaaSearchWidth + half * 32 +
                                    std::min(crossing, 31)];
    };
    // Line codes: 21 near, 7 far (current row), 3 and 1 the other row.
    EXPECT_EQ(search(0, 0, 28), 2) << "both on the line";
    EXPECT_EQ(search(1, 0, 28), 2);
    EXPECT_EQ(search(0, 0, 21), 1) << "the far one is off";
    EXPECT_EQ(search(1, 0, 21 + 3), 1);
    EXPECT_EQ(search(0, 0, 7), 0) << "the near one is off";
    EXPECT_EQ(search(1, 0, 7 + 1), 0);
    // Towards lower coordinates a crossing ends the line after its pixel,
    // towards higher before it.
    EXPECT_EQ(search(0, 21, 28), 1);
    EXPECT_EQ(search(1, 21, 28), 0);
    EXPECT_EQ(search(0, 3, 28), 1) << "a crossing in the other row too";
    EXPECT_EQ(search(0, 7, 28), 2);
    EXPECT_EQ(search(1, 7, 28), 1);
    EXPECT_EQ(search(1, 1, 28 + 3), 1);
    EXPECT_EQ(search(1, 32, 32), 0);
}

} // namespace
