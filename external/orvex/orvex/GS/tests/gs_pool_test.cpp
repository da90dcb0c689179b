// The texture pool of the device base, on the CPU device of the tests.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <cstring>

#include <imgui.h>

#include "AssertionsInternal.h"
#include "fake_gs_device.h"

using OrvexGs::GSTexture;
using vxtest::FakeGSDevice;
using vxtest::FakeGSTexture;
using Format = GSTexture::Format;

namespace {

// The device takes textures of up to 4096 per side, and g_gs_device points at it while the scope
// lives. Textures still in the pool are destroyed with the device, but one that a test holds
// belongs to that test, which must delete it or return it before the scope ends.
struct DeviceScope {
    FakeGSDevice device{4096};
    DeviceScope() { OrvexGs::g_gs_device = &device; }
    ~DeviceScope() { OrvexGs::g_gs_device = nullptr; }
};

// Kept across tests in one process, so a test that reads it sets it to 0 first.
int ignoreBoxes = 0;
// Stands in for the assertion box. Answering Ignore lets the code run on past a failed assertion,
// so a test can check how it refuses the work, and the count tells how often that happened. A test
// that installs it has to put nullptr back at its end.
orvex_assert_detail::Choice ignoreBox(const char*) {
    ++ignoreBoxes;
    return orvex_assert_detail::Choice::Ignore;
}

} // namespace

TEST(OrvexGsPool, SizesAreClampedPerAxis) {
    DeviceScope s;
    struct Case {
        // Each axis is held to 1 to 4096 without regard to the other: -5 becomes 1 while the 7
        // beside it stays.
        int w, h, wantW, wantH;
    } cases[] = {{0, 0, 1, 1}, {-5, 7, 1, 7}, {5000, 10, 4096, 10}, {10, 99999, 10, 4096}};
    for (const Case& c : cases) {
        GSTexture* t = s.device.AcquireTexture(0, c.w, c.h, 1, Format::Rgba8, false, false);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->GetWidth(), c.wantW) << c.w << "x" << c.h;
        EXPECT_EQ(t->GetHeight(), c.wantH) << c.w << "x" << c.h;
        // Deleted instead of returned, so the pool stays empty and the next case makes a new
        // texture.
        delete t;
    }
}

TEST(OrvexGsPool, ReuseWithinAFrameDependsOnPreferReuseAndCrowding) {
    DeviceScope s;
    GSTexture* a = s.device.AcquireTexture(0, 64, 64, 1, Format::Rgba8, false, false);
    s.device.ReturnToPool(a);
    // Returned this frame: not taken without prefer reuse.
    GSTexture* b = s.device.AcquireTexture(0, 64, 64, 1, Format::Rgba8, false, false);
    EXPECT_NE(b, a);
    // The texture a was passed over, not dropped: it is still in the pool.
    EXPECT_EQ(s.device.PoolSize(false), 1u);
    // With prefer reuse it is.
    GSTexture* c = s.device.AcquireTexture(0, 64, 64, 1, Format::Rgba8, false, true);
    EXPECT_EQ(c, a);
    s.device.ReturnToPool(b);
    s.device.ReturnToPool(c);
    // A later frame makes them reusable, most recently returned first.
    s.device.ExpirePoolEntries();
    // b was returned before c, so c is nearer the front and is found first.
    EXPECT_EQ(s.device.AcquireTexture(0, 64, 64, 1, Format::Rgba8, false, false), c);
    s.device.ReturnToPool(c);

    // A crowded list (300 or more) hands out a texture of this frame: the
    // first matching one from the front.
    std::vector<GSTexture*> many;
    // The heights run from 8 to 306, all different, so just one of these textures matches the 8x8
    // request below.
    for (int i = 0; i < 299; ++i) {
        many.push_back(s.device.AcquireTexture(0, 8, 8 + i, 1, Format::Rgba8, false, false));
    }
    for (GSTexture* t : many) {
        s.device.ReturnToPool(t);
    }
    // These are b and c plus the 299 just returned. The list is above 300, but nothing is trimmed
    // because no entry is old enough.
    ASSERT_EQ(s.device.PoolSize(false), 301u);
    // Prefer reuse is off, and many[0] came back in this very frame; it is the length of the list
    // that makes it available.
    GSTexture* fresh = s.device.AcquireTexture(0, 8, 8, 1, Format::Rgba8, false, false);
    EXPECT_EQ(fresh, many[0]);
    delete fresh;
}

TEST(OrvexGsPool, ClearStatesOfTakenTextures) {
    DeviceScope s;
    struct Case {
        int type;
        bool clear;
        // Types that can be drawn to become ClearPending or Discardable, depending on the clear
        // flag. The sampled and storage types have no such choice and come out as Written.
        GSTexture::State want;
    } cases[] = {
        {GSTexture::TypeTarget, true, GSTexture::State::ClearPending},
        {GSTexture::TypeTarget, false, GSTexture::State::Discardable},
        {GSTexture::TypeTargetFeedback, true, GSTexture::State::ClearPending},
        {GSTexture::TypeDepth, true, GSTexture::State::ClearPending},
        {GSTexture::TypeDepthFeedback, false, GSTexture::State::Discardable},
        {GSTexture::TypeSampled, true, GSTexture::State::Written},
        {GSTexture::TypeStorage, false, GSTexture::State::Written},
    };
    for (const Case& c : cases) {
        GSTexture* t = s.device.AcquireTexture(c.type, 16, 16, 1, Format::Rgba8, c.clear, false);
        // A colour other than 0, so that a take which failed to reset it would be noticed.
        t->SetClearColor(0x12345678);
        s.device.ReturnToPool(t);
        // Ends the frame. Without prefer reuse, a texture returned in the same frame would not be
        // taken, and the check would see a new texture instead of a pooled one.
        s.device.ExpirePoolEntries();
        GSTexture* again =
            s.device.AcquireTexture(c.type, 16, 16, 1, Format::Rgba8, c.clear, false);
        ASSERT_EQ(again, t);
        EXPECT_EQ(again->GetState(), c.want) << "type " << c.type << " clear " << c.clear;
        // The clear colour is compared only where a clear is pending on a type that can be
        // cleared.
        if (c.clear && c.type != 0 && c.type != GSTexture::TypeStorage) {
            EXPECT_EQ(again->GetClearColor(), 0u);
        }
        delete again;
    }
}

TEST(OrvexGsPool, ExpiryAfterTenAndTwentyVsyncs) {
    DeviceScope s;
    GSTexture* sampled = s.device.AcquireTexture(0, 32, 32, 1, Format::Rgba8, false, false);
    GSTexture* target = s.device.CreateRenderTarget(32, 32, Format::Rgba8, false, false);
    s.device.ReturnToPool(sampled);
    s.device.ReturnToPool(target);
    const int before = FakeGSTexture::liveCount;
    // Each call counts as one vsync. The sampled texture is still there after the 9th and gone
    // after the 10th; the target is there after the 19th and gone after the 20th.
    for (int v = 1; v <= 20; ++v) {
        s.device.ExpirePoolEntries();
        EXPECT_EQ(s.device.PoolSize(false), v < 10 ? 1u : 0u) << "vsync " << v;
        EXPECT_EQ(s.device.PoolSize(true), v < 20 ? 1u : 0u) << "vsync " << v;
    }
    EXPECT_EQ(FakeGSTexture::liveCount, before - 2);
    // Expiry has to take the textures' bytes off the total as well, or the figure would drift
    // upwards.
    EXPECT_EQ(s.device.GetPoolMemoryUsage(), 0u);
}

TEST(OrvexGsPool, TrimAboveThreeHundredKeepsFreshTextures) {
    DeviceScope s;
    std::vector<GSTexture*> textures;
    for (int i = 0; i < 301; ++i) {
        // The heights differ, so no texture can stand in for another when the list is filled
        // again.
        textures.push_back(s.device.AcquireTexture(0, 4, 4 + i, 1, Format::U8, false, false));
    }
    // All fresh: 301 stay.
    for (GSTexture* t : textures) {
        s.device.ReturnToPool(t);
    }
    EXPECT_EQ(s.device.PoolSize(false), 301u);
    std::uint64_t bytes = 0;
    for (int i = 0; i < 301; ++i) {
        // U8 takes one byte per texel, so a texture counts width times height: 16 bytes for the
        // first, 4 × 304 = 1216 for the last, 185416 in all.
        bytes += 4u * (4u + i);
    }
    EXPECT_EQ(s.device.GetPoolMemoryUsage(), bytes);
    // Empties the lists so that the second half starts its count from 0.
    s.device.ClearTexturePool();

    // Old back entries go while the list is above 300 and they are old enough.
    textures.clear();
    for (int i = 0; i < 300; ++i) {
        textures.push_back(s.device.AcquireTexture(0, 4, 4 + i, 1, Format::U8, false, false));
    }
    for (GSTexture* t : textures) {
        s.device.ReturnToPool(t);
    }
    // Nine frames bring the 300 entries to one short of the age at which sampled textures expire.
    for (int v = 0; v < 9; ++v) {
        s.device.ExpirePoolEntries();
    }
    ASSERT_EQ(s.device.PoolSize(false), 300u);
    // No pooled texture is 1x1, so this makes a new one and returns it at once as the 301st. That
    // return runs the trim with old entries at the back.
    s.device.ReturnToPool(s.device.AcquireTexture(0, 1, 1, 1, Format::U8, false, false));
    EXPECT_EQ(s.device.PoolSize(false), 301u) << "nine frames old is not old enough";
    s.device.ExpirePoolEntries(); // would expire everything but the 301st...
    // The tenth frame expires the 300 old entries; the 1x1 texture is only one frame old and
    // stays.
    EXPECT_EQ(s.device.PoolSize(false), 1u);
}

TEST(OrvexGsPool, AFailedAllocationPurgesOnceAndRetries) {
    DeviceScope s;
    // An 8x8 texture cannot serve the 64x64 requests below, so it is left for the purge to remove.
    s.device.ReturnToPool(s.device.AcquireTexture(0, 8, 8, 1, Format::Rgba8, false, false));
    ASSERT_EQ(s.device.PoolSize(false), 1u);
    // The next allocation fails, the pool is emptied, and the retry succeeds.
    s.device.FailAllocations(1);
    GSTexture* t = s.device.AcquireTexture(0, 64, 64, 1, Format::Rgba8, false, false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(s.device.PoolSize(false), 0u) << "the pool was purged";
    delete t;
    // Now the retry fails too. There is no third attempt, and the caller gets null.
    s.device.FailAllocations(2);
    EXPECT_EQ(s.device.AcquireTexture(0, 64, 64, 1, Format::Rgba8, false, false), nullptr);
}

TEST(OrvexGsPool, ResizeTexture) {
    DeviceScope s;
    GSTexture* slot = s.device.CreateRenderTarget(100, 50, Format::Rgba8, false, false);
    // Set so that the next check can see the state change. At an unchanged size the texture itself
    // is kept, and as its picture is not wanted, it is marked Discardable.
    slot->SetState(GSTexture::State::Written);
    const int allocations = s.device.allocations;
    EXPECT_TRUE(s.device.ResizeTexture(&slot, 100, 50, false, true));
    EXPECT_EQ(slot->GetState(), GSTexture::State::Discardable);
    EXPECT_EQ(s.device.allocations, allocations);

    // A bigger size with copy: the old picture is stretched in at its size.
    auto* old = static_cast<FakeGSTexture*>(slot);
    const std::uint32_t red = 0xFF0000FF;
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 100; ++x) {
            // Rows are found by the level's pitch, which need not equal 100 × 4 bytes.
            std::memcpy(old->Level(0).data() + y * old->LevelPitch(0) + x * 4, &red, 4);
        }
    }
    s.device.calls.clear();
    // On success the slot holds the new texture and the old one belongs to the pool, so old must
    // not be deleted here.
    EXPECT_TRUE(s.device.ResizeTexture(&slot, 200, 80, true, true));
    EXPECT_EQ(slot->GetWidth(), 200);
    // (99, 49) is the last texel of the 100x50 picture and (100, 49) the first one beside it. The
    // picture was thus not scaled up to 200x80, and the rest was cleared.
    EXPECT_EQ(static_cast<FakeGSTexture*>(slot)->Texel32(99, 49), red);
    EXPECT_EQ(static_cast<FakeGSTexture*>(slot)->Texel32(100, 49), 0u);
    EXPECT_EQ(s.device.PoolSize(true), 1u) << "the old one went back to the pool";

    // One failure for the first attempt and one for the retry after the purge.
    s.device.FailAllocations(2);
    GSTexture* keep = slot;
    EXPECT_FALSE(s.device.ResizeTexture(&slot, 300, 300, false, false));
    // A failed resize leaves the slot as it was, so the caller still owns a usable texture.
    EXPECT_EQ(slot, keep);
    delete slot;

    GSTexture* empty = nullptr;
    // An empty slot gets an Rgba8 target. Copying was asked for, but there is no old picture, so
    // the new texture is left with a clear pending.
    EXPECT_TRUE(s.device.ResizeTexture(&empty, 10, 10, true, false));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetType(), GSTexture::TypeTarget);
    EXPECT_EQ(empty->GetFormat(), Format::Rgba8);
    EXPECT_EQ(empty->GetState(), GSTexture::State::ClearPending);
    delete empty;
}

TEST(OrvexGsPool, WrappersAndLevels) {
    DeviceScope s;
    GSTexture* ds = s.device.CreateDepthStencil(8, 8, true, false);
    EXPECT_EQ(ds->GetType(), GSTexture::TypeDepth);
    EXPECT_EQ(ds->GetFormat(), Format::D32S8);
    // Turned on between the two calls: the same kind of request then gives the feedback type.
    s.device.SetFeatures(OrvexGs::GSDeviceFeatures::kDepthFeedback);
    GSTexture* dsf = s.device.CreateDepthStencilOfSize({8, 8}, true, false);
    EXPECT_EQ(dsf->GetType(), GSTexture::TypeDepthFeedback);
    GSTexture* mip = s.device.CreateSampledTexture(300, 20, -1, Format::Rgba8, false);
    // A count of -1 asks for the levels to be worked out. Halving 300 down to 1 would take nine
    // levels, but the result is held to 7.
    EXPECT_EQ(mip->GetMipmapLevels(), 7);
    EXPECT_EQ(OrvexGs::GSMipmapLevelsForSize(1, 1), 1);
    // The longer side decides: 8, 4, 2, 1 makes four levels.
    EXPECT_EQ(OrvexGs::GSMipmapLevelsForSize(8, 3), 4);
    GSTexture* like = s.device.CreateLike(dsf, false, false);
    EXPECT_EQ(like->GetType(), dsf->GetType());
    EXPECT_EQ(like->GetSize(), dsf->GetSize());
    for (GSTexture* t : {ds, dsf, mip, like}) {
        delete t;
    }
}

// Returning far more textures than a list can hold: the list stops at its
// cap, the extra textures are destroyed, nothing is written past the block.
TEST(OrvexGsPool, SeventyThousandReturnsStayInsideTheList) {
    orvex_assert_detail::setBoxForTest(ignoreBox);
    ignoreBoxes = 0;
    {
        // The inner block destroys the device before the last count, which shows that the pool
        // freed what it still held.
        DeviceScope s;
        for (int i = 0; i < 70000; ++i) {
            // The pool takes ownership even when it refuses the texture, so a refused one has to
            // be destroyed there. No frame ends in this loop, so every entry is fresh and the trim
            // above 300 removes nothing.
            s.device.ReturnToPool(new FakeGSTexture(0, 1, 1, 1, Format::U8));
        }
        EXPECT_EQ(s.device.PoolSize(false), 65534u);
        // The live count is shared by all tests in the process, so the exact figure also relies on
        // earlier tests having freed their textures.
        EXPECT_EQ(FakeGSTexture::liveCount, 65534);
        // One assertion for each refused return, 4466 in all.
        EXPECT_EQ(ignoreBoxes, 70000 - 65534);
        // Each 1x1 U8 texture is one byte, so the total must equal the number kept; refused
        // textures must not be counted.
        EXPECT_EQ(s.device.GetPoolMemoryUsage(), 65534u);
    }
    EXPECT_EQ(FakeGSTexture::liveCount, 0);
    orvex_assert_detail::setBoxForTest(nullptr);
}

// A recorded pattern of takes and returns over 1,000 frames, as a renderer
// makes them: nothing leaks (LeakSanitizer) and the pool stays bounded.
TEST(OrvexGsPool, AThousandFramesOfTakesAndReturnsLeakNothing) {
    {
        DeviceScope s;
        // A fixed seed, and mt19937 gives the same numbers with each standard library, so a
        // failure can be repeated.
        std::mt19937 rng(7);
        std::vector<GSTexture*> held;
        std::size_t largest = 0;
        for (int frame = 0; frame < 1000; ++frame) {
            const int draws = 5 + static_cast<int>(rng() % 20);
            for (int d = 0; d < draws; ++d) {
                const int kind = static_cast<int>(rng() % 3);
                const int w = 64 << (rng() % 4);
                GSTexture* t =
                    kind == 0   ? s.device.CreateSampledTexture(w, w, 1, Format::Rgba8, false)
                    : kind == 1 ? s.device.CreateRenderTarget(w, w / 2, Format::Rgba8, true, false)
                                : s.device.CreateDepthStencil(w, w / 2, true, false);
                held.push_back(t);
            }
            // Ten textures stay out from one frame to the next, picked at random, so the pool gets
            // back textures held for different lengths of time.
            while (held.size() > 10) {
                const std::size_t i = rng() % held.size();
                s.device.ReturnToPool(held[i]);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            }
            s.device.ExpirePoolEntries();
            largest =
                std::max<std::size_t>(largest, s.device.PoolSize(false) + s.device.PoolSize(true));
        }
        // What is still held goes to the pool, whose destruction then frees it.
        for (GSTexture* t : held) {
            s.device.ReturnToPool(t);
        }
        // Well under the 300 at which trimming starts, so it is reuse and expiry by age that keep
        // the pool small here.
        EXPECT_LT(largest, 120u);
    }
    EXPECT_EQ(FakeGSTexture::liveCount, 0);
}

TEST(OrvexGsPool, FastListGrowsAndRefusesAtTheCap) {
    orvex_assert_detail::setBoxForTest(ignoreBox);
    ignoreBoxes = 0;
    OrvexGs::FastList<int*> list;
    EXPECT_EQ(list.Capacity(), 4);
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < 65534; ++i) {
        // The values 1 to 65534 are only stored and compared as pointers, never followed. An id of
        // 0 means that nothing was inserted, so a valid entry must not get it.
        ids.push_back(list.InsertFront(reinterpret_cast<int*>(static_cast<std::uintptr_t>(i + 1))));
        ASSERT_NE(ids.back(), 0);
    }
    // One slot more than the entries held, as id 0 is not given out. That leaves 65534 usable ids
    // in 16 bits.
    EXPECT_EQ(list.Capacity(), 65535);
    // The refusal is the returned 0, not the null value: null can be stored like any other
    // pointer, as the insert after the erase shows.
    EXPECT_EQ(list.InsertFront(nullptr), 0);
    EXPECT_EQ(ignoreBoxes, 1);
    // Front to back is newest to oldest.
    EXPECT_EQ(list.Value(list.Front()), reinterpret_cast<int*>(65534));
    EXPECT_EQ(list.Value(list.Back()), reinterpret_cast<int*>(1));
    // The entry is taken from the middle of the list, so the freed slot is at neither end.
    list.Erase(ids[100]);
    EXPECT_NE(list.InsertFront(nullptr), 0) << "a freed slot is used again";
    orvex_assert_detail::setBoxForTest(nullptr);
}

TEST(OrvexGsPool, ShouldThrottlePresent) {
    DeviceScope s;
    // Throttling needs both FIFO and the flag. Mailbox with the flag and FIFO without it are each
    // tried first, and neither may skip a present.
    s.device.SetVSyncMode(OrvexGs::PresentSyncMode::Mailbox, true);
    EXPECT_FALSE(s.device.ShouldThrottlePresent());
    s.device.SetVSyncMode(OrvexGs::PresentSyncMode::FIFO, false);
    EXPECT_FALSE(s.device.ShouldThrottlePresent());
    s.device.SetVSyncMode(OrvexGs::PresentSyncMode::FIFO, true);
    s.device.SetRefreshRate(0.0f); // 60 Hz then
    // Only a second call within the 16.7 ms period is skipped, so only a
    // trial whose two calls came within 10 ms can tell; a preempted trial is
    // made again once its period is over.
    bool told = false;
    for (int trial = 0; trial < 20 && !told; ++trial) {
        if (trial > 0) {
            // 20 ms is longer than the 16.7 ms period, so the first call of the new trial is due
            // again.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Read before the first call and again after the second, so the measured time encloses
        // both. Under 10 ms in total means the gap between the two calls was shorter still.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.device.ShouldThrottlePresent()) << "the first present goes";
        const bool second = s.device.ShouldThrottlePresent();
        if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(10)) {
            EXPECT_TRUE(second) << "a second one within 1/60 s is skipped";
            told = true;
        }
    }
    EXPECT_TRUE(told) << "no trial of 20 made its two calls within 10 ms";
    // The new rate is applied to the time since the last present that went ahead, so no further
    // present is needed before this check.
    s.device.SetRefreshRate(0.001f); // a period of 1000 s
    EXPECT_TRUE(s.device.ShouldThrottlePresent()) << "within the period, whatever the load";
    s.device.SetRefreshRate(1e9f); // a period of one tick
    EXPECT_FALSE(s.device.ShouldThrottlePresent());
}

TEST(OrvexGsPool, WindowAndApiNames) {
    DeviceScope s;
    EXPECT_TRUE(s.device.Create(OrvexGs::PresentSyncMode::FIFO, true));
    EXPECT_TRUE(s.device.AcquireWindow(false));
    EXPECT_EQ(s.device.GetWindowInfo().type, 0u);
    EXPECT_STREQ(OrvexGs::GSDevice::GraphicsApiName(OrvexGs::GSDevice::GraphicsApi::Vulkan),
                 "Vulkan");
    // 9 is not one of the enumerators; the name lookup must still return a string, not null.
    EXPECT_STREQ(OrvexGs::GSDevice::GraphicsApiName(static_cast<OrvexGs::GSDevice::GraphicsApi>(9)),
                 "Unknown");
    EXPECT_FALSE(s.device.IsOpenGLApi());
}

TEST(OrvexGsPool, FXAAOverrideTakesThePlaceOfTheDevicesOwn) {
    DeviceScope s;
    EXPECT_EQ(OrvexGs::GSDevice::FindDoFXAAVtableSlot(), 3);
    int calls = 0;
    s.device.InvokeFXAA(nullptr, nullptr);
    EXPECT_EQ(s.device.calls.back(), "DoFXAA");
    // The lambda captures nothing, so it can be passed as a plain function pointer; its counter
    // travels through the context argument. The counter must outlive the override.
    s.device.SetFXAAOverride([](void* context, OrvexGs::GSDevice*, GSTexture*,
                                GSTexture*) { ++*static_cast<int*>(context); },
                             &calls);
    // Cleared so that an empty list afterwards proves that the device's own pass did not run in
    // addition to the override.
    s.device.calls.clear();
    s.device.InvokeFXAA(nullptr, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.device.calls.empty());
    // A null function removes the override and brings the device's own pass back.
    s.device.SetFXAAOverride(nullptr, nullptr);
    s.device.InvokeFXAA(nullptr, nullptr);
    EXPECT_EQ(s.device.calls.back(), "DoFXAA");
}

// The overlay's one font-atlas texture: made at the first frame with an
// overlay context, given back to the pool at shutdown.
TEST(OrvexGsPool, OverlayFontTexture) {
    DeviceScope s;
    // ImGui::GetIO needs a current context, so the update has to look for one before it touches
    // the fonts.
    s.device.UpdateImGuiTextures();
    EXPECT_EQ(s.device.allocations, 0) << "no overlay context, no texture";
    ImGui::CreateContext();
    s.device.UpdateImGuiTextures();
    ASSERT_EQ(s.device.allocations, 1);
    // The ID is the texture pointer itself, which is why it can be cast back below.
    ImTextureID id = ImGui::GetIO().Fonts->TexID;
    ASSERT_NE(id, nullptr);
    auto* tex = static_cast<FakeGSTexture*>(id);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    EXPECT_EQ(tex->GetWidth(), w);
    // Compares the whole atlas in one go, which relies on the rows of level 0 being packed at w ×
    // 4 bytes.
    EXPECT_EQ(std::memcmp(tex->Level(0).data(), pixels, static_cast<std::size_t>(w) * h * 4), 0);
    s.device.UpdateImGuiTextures();
    EXPECT_EQ(s.device.allocations, 1) << "made once";
    // Has to come before DestroyContext, because it resets the ID in the context's font atlas. The
    // texture goes to the pool and is not destroyed here.
    s.device.ReleaseImGuiTextures();
    EXPECT_EQ(ImGui::GetIO().Fonts->TexID, nullptr);
    EXPECT_EQ(s.device.PoolSize(false), 1u);
    ImGui::DestroyContext();
}

// The shapes kept beside the pooled textures against a walk that looks at
// every texture: the same random takes, returns and frames on two devices
// must hand out the same textures in the same order, including shapes whose
// sizes pass the packed fields.
TEST(OrvexGsPool, TakesByShapeMatchTakesByTexture) {
    // What two runs are compared by: the number of each texture taken, in order, and the size of
    // both pool lists after each step.
    struct Run {
        std::vector<int> taken;
        std::vector<std::size_t> poolSizes;
    };
    // Plays one fixed script with one of the two ways of searching the pool. The switch is global,
    // so it is set before the device is made and turned off again at the end. Pointers differ
    // between runs, hence the numbering.
    const auto play = [](bool walkTextures) {
        OrvexGs::GSSetPoolWalksTexturesForTest(walkTextures);
        DeviceScope s;
        Run run;
        std::mt19937 rng(93);
        // A texture's number is given when it is made: a pointer seen again
        // after its texture was destroyed is a new texture.
        std::unordered_map<const GSTexture*, int> ids;
        // The textures believed to be in the pool. This is what tells a reused texture from a new
        // one that happens to get an old address.
        std::unordered_set<const GSTexture*> pooled;
        int made = 0;
        std::vector<GSTexture*> held;
        const int types[] = {0, GSTexture::TypeTarget, GSTexture::TypeDepth};
        const Format formats[] = {Format::Rgba8, Format::U8, Format::D32S8};
        const auto idOf = [&](GSTexture* t) {
            // If the texture was in the pool it keeps its number. Otherwise it was just made, and
            // a fresh number replaces whatever an earlier texture at this address had.
            if (pooled.erase(t) == 0) {
                ids[t] = made++;
            }
            return ids[t];
        };
        // A pooled texture the device let go is gone: its pointer is only
        // compared, never cast (a cast would read the freed object). Returns
        // and expiries make no textures, so an unchanged count means none went.
        const auto forgetGone = [&](int liveBefore) {
            if (FakeGSTexture::liveCount == liveBefore) {
                return;
            }
            const auto& live = FakeGSTexture::Live();
            const std::unordered_set<const GSTexture*> liveTextures(live.begin(), live.end());
            std::erase_if(pooled, [&](const GSTexture* p) { return liveTextures.count(p) == 0; });
        };
        const auto pool = [&](GSTexture* t) {
            // Entered before the return, because the return itself may destroy this texture or
            // others; forgetGone then takes out those that went.
            pooled.insert(t);
            const int liveBefore = FakeGSTexture::liveCount;
            s.device.ReturnToPool(t);
            forgetGone(liveBefore);
        };
        for (int step = 0; step < 20000; ++step) {
            if (step % 16 == 0) {
                // Shapes that pack like (8, 8) and (8, 16): only the texture
                // tells them apart.
                pool(new FakeGSTexture(0, (1 << 20) | 8, 8, 1, Format::U8));
                pool(new FakeGSTexture(0, 8, (1 << 20) | 16, 1, Format::U8));
            }
            // Few frames end, so the lists grow long and hold many
            // textures returned in the current frame.
            const unsigned op = rng() % 50;
            // Of 50 values, 22 take a texture, 27 return one and one ends the frame. A return with
            // nothing held ends a frame too.
            if (op < 22) {
                const int type = types[rng() % 3];
                const Format format = formats[rng() % 3];
                const int w = 8 << (rng() % 3);
                const int h = rng() % 4 == 0 ? 1 : 8 << (rng() % 3);
                const int levels = 1 + static_cast<int>(rng() % 2);
                GSTexture* t =
                    s.device.AcquireTexture(type, w, h, levels, format, false, rng() % 2 == 0);
                run.taken.push_back(idOf(t));
                held.push_back(t);
            } else if (op < 49 && !held.empty()) {
                const std::size_t k = rng() % held.size();
                pool(held[k]);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                const int liveBefore = FakeGSTexture::liveCount;
                s.device.ExpirePoolEntries();
                forgetGone(liveBefore);
            }
            // Both sizes in one number: 312 sampled and 45 targets give 312045.
            run.poolSizes.push_back(s.device.PoolSize(false) * 1000 + s.device.PoolSize(true));
        }
        // Held textures are not the pool's, so they are deleted by hand before the device goes.
        for (GSTexture* t : held) {
            delete t;
        }
        OrvexGs::GSSetPoolWalksTexturesForTest(false);
        return run;
    };
    const Run byShape = play(false);
    const Run byTexture = play(true);
    EXPECT_EQ(byShape.taken, byTexture.taken);
    EXPECT_EQ(byShape.poolSizes, byTexture.poolSizes);
    // About 20000 × 22 / 50 = 8800 takes are expected. The bound makes sure the two runs agree
    // over a long sequence and not over a nearly empty one.
    EXPECT_GT(byShape.taken.size(), 8000u);
}
