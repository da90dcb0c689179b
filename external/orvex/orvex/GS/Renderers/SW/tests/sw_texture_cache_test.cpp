// The software texture cache and its page lists.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "GSTextureCacheSW.h"
#include "orvex/GS/GSFastList.h"
#include "sw_test_memory.h"

namespace {

using isa_native::GSTextureCacheSW;
using OrvexGs::GIFRegTEX0;
using OrvexGs::GIFRegTEXA;

GIFRegTEX0 Tex0(std::uint32_t tbp, std::uint32_t tbw, std::uint32_t psm, std::uint32_t tw,
                std::uint32_t th, bool tcc = false) {
    GIFRegTEX0 t;
    t.TBP0 = tbp;
    t.TBW = tbw;
    t.PSM = psm;
    t.TW = tw;
    t.TH = th;
    t.TCC = tcc ? 1 : 0;
    return t;
}

// The cache moves a hit to the front of its page lists and keeps the node
// indices it stored.
TEST(FastList, GrowsAndKeepsNodeIndices) {
    OrvexGs::FastList<int> l;
    std::vector<std::uint16_t> nodes;
    std::vector<std::uint32_t> capacities;
    for (int i = 0; i < 10; i++) {
        nodes.push_back(l.InsertFront(i));
        capacities.push_back(l.Capacity());
    }
    EXPECT_EQ(capacities[2], 4u);
    EXPECT_EQ(capacities[3], 8u);
    EXPECT_EQ(capacities[7], 16u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(l.Value(nodes[i]), i);
    // Front to back: the latest first; moving and erasing keep the order.
    l.MoveFront(nodes[0]);
    l.Erase(nodes[9]);
    std::vector<int> order;
    for (auto i = l.Front(); i != 0; i = l.Next(i))
        order.push_back(l.Value(i));
    EXPECT_EQ(order, (std::vector<int>{0, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(l.InsertFront(42), nodes[9]); // the freed node is reused
}

TEST(FastListDeath, TheLimitRaisesTheAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("VX_NO_MESSAGE_BOX", "1", 1);
    EXPECT_EXIT(
        {
            OrvexGs::FastList<int> l;
            for (int i = 0; i < 65535; i++)
                l.InsertFront(i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0xDE), "FastList size maxed out at USHRT_MAX \\(65535\\)");
}

class TextureCache : public ::testing::Test {
protected:
    void SetUp() override {
        mem = &SharedLocalMemory();
        std::mt19937 rng(9);
        auto* p = reinterpret_cast<std::uint32_t*>(mem->data());
        for (std::size_t i = 0; i < OrvexGs::GSLocalMemory::kMemorySize / 4; i++)
            p[i] = rng();
    }
    OrvexGs::GSLocalMemory* mem = nullptr;
};

TEST_F(TextureCache, LookupMatchesByTex0TexaAndWidthHint) {
    GSTextureCacheSW cache(*mem);
    GIFRegTEXA a, b;
    a.TA0 = 1;
    b.TA0 = 2;
    struct Case {
        std::uint32_t psm;
        bool tcc;
        std::size_t textures;
    };
    for (const Case& c : {Case{0x00, true, 1}, Case{0x02, true, 2}, Case{0x02, false, 1}}) {
        cache.RemoveAll();
        auto* t1 = cache.Lookup(Tex0(0, 1, c.psm, 6, 6, c.tcc), a, 0);
        auto* t2 = cache.Lookup(Tex0(0, 1, c.psm, 6, 6, c.tcc), b, 0);
        EXPECT_EQ(cache.Count(), c.textures) << c.psm << " tcc " << c.tcc;
        EXPECT_EQ(t1 == t2, c.textures == 1);
    }
    cache.RemoveAll();
    auto* t3 = cache.Lookup(Tex0(64, 1, 0, 2, 2), a, 0);
    EXPECT_EQ(t3->tw, 3u);
    EXPECT_NE(cache.Lookup(Tex0(64, 1, 0, 2, 2), a, 5), t3);
    EXPECT_EQ(cache.Lookup(Tex0(64, 1, 0, 2, 2), a, 3), t3);
}

TEST_F(TextureCache, UpdateReadsTheTexelsAndInvalidationFollowsTheFormats) {
    GSTextureCacheSW cache(*mem);
    GIFRegTEXA texa;
    // A 4 × 4 32-bit texture is complete after one update of its area.
    auto* small = cache.Lookup(Tex0(0, 1, 0x00, 2, 2), texa, 0);
    ASSERT_TRUE(small->Update({0, 0, 4, 4}));
    EXPECT_TRUE(small->complete);

    // 64 × 64 24-bit texture: texels equal the format's own reads.
    const GIFRegTEX0 t24 = Tex0(32 * 40, 1, 0x01, 6, 6);
    auto* t = cache.Lookup(t24, texa, 0);
    ASSERT_TRUE(t->Update({0, 0, 64, 64}));
    ASSERT_TRUE(t->complete);
    const int pitch = 4 << t->tw;
    for (int y = 0; y < 64; y += 7)
        for (int x = 0; x < 64; x += 5) {
            std::uint32_t got;
            std::memcpy(&got, t->buffer + y * pitch + x * 4, 4);
            EXPECT_EQ(got, OrvexGs::GSPsmTable[0x01].ReadTexel(*mem, x, y, t24, texa))
                << x << "," << y;
        }
    // An 8-bit-high write leaves it; a 32-bit write clears its blocks.
    const auto range = OrvexGs::GSPsmTable[0].Bind(32 * 40, 1, 0).PageRange({0, 0, 64, 32});
    cache.InvalidatePages(range, 0x1B);
    EXPECT_TRUE(t->complete);
    cache.InvalidatePages(range, 0x00);
    EXPECT_FALSE(t->complete);
    EXPECT_EQ(t->valid[40], 0u);
}

TEST_F(TextureCache, AgingDeletesAfterElevenFrames) {
    GSTextureCacheSW cache(*mem);
    GIFRegTEXA texa;
    const GIFRegTEX0 t0 = Tex0(0, 1, 0, 5, 5);
    cache.Lookup(t0, texa, 0);
    for (int i = 0; i < 10; i++)
        cache.IncreaseAge();
    EXPECT_EQ(cache.Count(), 1u);
    cache.Lookup(t0, texa, 0); // a hit: age 0 again
    for (int i = 0; i < 10; i++)
        cache.IncreaseAge();
    EXPECT_EQ(cache.Count(), 1u);
    cache.IncreaseAge();
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(cache.PageList(0).Size(), 0u);
}

// Textures of one page fill its list; before the list would reach the
// limit it cannot grow past, the cache lets the renderer finish the queued
// draws (the handler) and then empties itself, and the new texture is the
// only one left.
TEST_F(TextureCache, AFullPageListCallsTheHandlerThenEmptiesTheCache) {
    GSTextureCacheSW cache(*mem);
    struct Handler {
        GSTextureCacheSW* cache;
        int calls = 0;
        std::size_t countAtCall = 0;
    } h{&cache};
    cache.SetFullHandler(
        [](void* p) {
            Handler& x = *static_cast<Handler*>(p);
            x.calls++;
            x.countAtCall = x.cache->Count();
        },
        &h);
    // Texture i is one texel wide and two pages high, its base page b one of
    // 449..511 and its buffer width 512 - b pages, so its second page row
    // wraps onto page 0: page 0's list holds every texture while a lookup
    // walks only the short list of its base page. Within a base, TEXA (a
    // 16-bit format with TCC) tells the textures apart.
    const auto texture = [](std::size_t i, GIFRegTEXA& texa) {
        const std::uint32_t base = 449 + static_cast<std::uint32_t>(i % 63);
        texa.U64 = i / 63;
        return Tex0(base * 32, 512 - base, 0x02, 0, 7, true);
    };
    const std::size_t fits = OrvexGs::FastList<GSTextureCacheSW::Texture*>::kMaxCapacity - 2;
    GIFRegTEXA texa;
    for (std::size_t i = 0; i < fits; i++) {
        const GIFRegTEX0 t = texture(i, texa);
        ASSERT_NE(cache.Lookup(t, texa, 0), nullptr) << i;
    }
    EXPECT_EQ(h.calls, 0);
    EXPECT_EQ(cache.Count(), fits);
    EXPECT_EQ(cache.PageList(0).Size(), fits);
    // A hit adds nothing.
    EXPECT_EQ(cache.PageList(449).Size(), (fits + 62) / 63);
    GIFRegTEX0 t = texture(7, texa);
    auto* hit = cache.Lookup(t, texa, 0);
    EXPECT_EQ(cache.PageList(456).Value(cache.PageList(456).Front()), hit);
    EXPECT_EQ(cache.Count(), fits);
    EXPECT_EQ(h.calls, 0);

    t = texture(fits, texa);
    auto* last = cache.Lookup(t, texa, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(h.countAtCall, fits); // the handler runs before anything goes
    EXPECT_EQ(cache.Count(), 1u);
    ASSERT_EQ(cache.PageList(0).Size(), 1u);
    EXPECT_EQ(cache.PageList(0).Value(cache.PageList(0).Front()), last);
    EXPECT_EQ(last->pageNodes[0], cache.PageList(0).Front());
    EXPECT_EQ(cache.PageList(449 + fits % 63).Size(), 1u);
    EXPECT_TRUE(last->Update({0, 0, 1, 128}));
    t = texture(7, texa);
    EXPECT_NE(cache.Lookup(t, texa, 0), nullptr);
    EXPECT_EQ(cache.Count(), 2u);
    EXPECT_EQ(h.calls, 1);
}

} // namespace
