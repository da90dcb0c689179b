/*
 * Pins down the 64-bit ScanlineKey that selects generated code: where its fields sit, which keys
 * are derived from it and which combinations count as valid. Each test builds its own keys field
 * by field, then looks at the raw value, a derived key or the verdict of ScanlineKeyValid. The
 * layout and validity tests are driven by tables whose rows carry a small function that changes a
 * key. The last test covers the alignment of the records used with the key.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "GSScanlineData.h"

namespace {

using isa_native::ScanlineKey;

// One row of the layout table. The store goes through a function because a bit-field cannot be
// reached by a pointer to member.
struct FieldCase {
    const char* name;
    int bit;
    int width;
    void (*set)(ScanlineKey&, std::uint64_t);
};

// Uses the field name both as text for messages and as the member to assign; the lambda captures
// nothing, so it converts to the plain function pointer.
#define VX_FIELD(f, b, w)                                                                          \
    {                                                                                              \
#f, b, w, [](ScanlineKey & k, std::uint64_t v) { k.f = v; }                                \
    }

// Each field alone, at its largest value, lands exactly on its bits.
TEST(ScanlineKeyTest, EveryFieldSitsAtItsBits) {
    const FieldCase fields[] = {
        VX_FIELD(fpsm, 0, 2),    VX_FIELD(zpsm, 2, 2),        VX_FIELD(ztst, 4, 2),
        VX_FIELD(atst, 6, 3),    VX_FIELD(afail, 9, 2),       VX_FIELD(iip, 11, 1),
        VX_FIELD(tfx, 12, 3),    VX_FIELD(tcc, 15, 1),        VX_FIELD(fst, 16, 1),
        VX_FIELD(ltf, 17, 1),    VX_FIELD(tlu, 18, 1),        VX_FIELD(fge, 19, 1),
        VX_FIELD(date, 20, 1),   VX_FIELD(abe, 21, 1),        VX_FIELD(abea, 22, 2),
        VX_FIELD(abeb, 24, 2),   VX_FIELD(abec, 26, 2),       VX_FIELD(abed, 28, 2),
        VX_FIELD(pabe, 30, 1),   VX_FIELD(aa1, 31, 1),        VX_FIELD(fwrite, 32, 1),
        VX_FIELD(ftest, 33, 1),  VX_FIELD(rfb, 34, 1),        VX_FIELD(zw, 35, 1),
        VX_FIELD(ztest, 36, 1),  VX_FIELD(zoverflow, 37, 1),  VX_FIELD(zclamp, 38, 1),
        VX_FIELD(wms, 39, 2),    VX_FIELD(wmt, 41, 2),        VX_FIELD(datm, 43, 1),
        VX_FIELD(cclamp, 44, 1), VX_FIELD(fba, 45, 1),        VX_FIELD(dthe, 46, 1),
        VX_FIELD(prim, 47, 2),   VX_FIELD(edge, 49, 1),       VX_FIELD(tw, 50, 3),
        VX_FIELD(lcm, 53, 1),    VX_FIELD(mmin, 54, 2),       VX_FIELD(notest, 56, 1),
        VX_FIELD(zequal, 57, 1), VX_FIELD(breakpoint, 58, 1),
    };
    // Collects the bits claimed so far, to find overlaps and gaps.
    std::uint64_t covered = 0;
    for (const FieldCase& f : fields) {
        ScanlineKey k;
        // All ones is cut to the field's own width, so a field that is too narrow or too wide
        // misses the mask. For tfx, bit 12 and width 3 give 0x7000.
        f.set(k, ~std::uint64_t{0});
        const std::uint64_t mask = ((std::uint64_t{1} << f.width) - 1) << f.bit;
        // Also needs a new key to start with every other bit at zero.
        EXPECT_EQ(k.key, mask) << f.name;
        EXPECT_EQ(covered & mask, 0u) << f.name;
        covered |= mask;
    }
    // The fields fill bits 0 to 58 without a gap. A new field needs a row above and a higher count
    // here.
    EXPECT_EQ(covered, (std::uint64_t{1} << 59) - 1);
    ScanlineKey k;
    k.fwrite = 1;
    // fwrite is the low bit of fb() and ftest the next one; zb() puts ztest in its second bit
    // likewise.
    EXPECT_EQ(k.fb(), 1u);
    k.ftest = 1;
    EXPECT_EQ(k.fb(), 3u);
    k.ztest = 1;
    EXPECT_EQ(k.zb(), 2u);
}

TEST(ScanlineKeyTest, SetupSelectorIgnoresBlendingAlphaTestAndFrameFormat) {
    ScanlineKey a;
    a.prim = 2;
    a.iip = 1;
    a.tfx = 0;
    a.fwrite = 1;
    a.zw = 1;
    a.ztest = 1;
    ScanlineKey b = a;
    b.abe = 1;
    b.abea = 1;
    b.abed = 1;
    b.atst = 5;
    b.fpsm = 2;
    EXPECT_NE(a.key, b.key);
    // Equal setup keys let draws that differ in these fields share one setup function, so a field
    // that setup reads must not be masked out; fge below is such a field.
    EXPECT_EQ(a.SetupPrimKey(), b.SetupPrimKey());
    ScanlineKey c = a;
    c.fge = 1;
    EXPECT_NE(a.SetupPrimKey(), c.SetupPrimKey());

    ScanlineKey aa = a;
    aa.aa1 = 1;
    // The edge key has to drop zw, because the checker refuses edge together with a depth write.
    const ScanlineKey e = aa.EdgeKey();
    EXPECT_EQ(e.zw, 0u);
    EXPECT_EQ(e.edge, 1u);
    EXPECT_TRUE(isa_native::ScanlineKeyValid(e));
}

// Each case breaks a fresh copy of one valid key, so the refusal can be put down to that single
// change.
TEST(ScanlineKeyTest, CheckerRefusesBrokenRules) {
    ScanlineKey good;
    good.prim = 3;
    good.tfx = 0;
    good.fst = 1;
    good.fwrite = 1;
    good.fpsm = 0;
    // Stands for no depth format, allowed while zw and ztest are off. Cases that turn depth on set
    // zpsm to 0, or the missing format alone would have them refused.
    good.zpsm = 3;
    ASSERT_TRUE(isa_native::ScanlineKeyValid(good));

    struct Case {
        const char* what;
        void (*breakIt)(ScanlineKey&);
    };
    const Case cases[] = {
        {"mmin 3", [](ScanlineKey& k) { k.mmin = 3; }},
        {"reserved bits", [](ScanlineKey& k) { k.key |= std::uint64_t{1} << 60; }},
        {"tfx 5", [](ScanlineKey& k) { k.tfx = 5; }},
        {"sprite without fst", [](ScanlineKey& k) { k.fst = 0; }},
        {"notest on a triangle",
         [](ScanlineKey& k) {
             k.notest = 1;
             k.prim = 2;
         }},
        {"notest with ftest",
         [](ScanlineKey& k) {
             k.notest = 1;
             k.ftest = 1;
         }},
        {"notest with ztest",
         [](ScanlineKey& k) {
             k.notest = 1;
             k.ztest = 1;
             k.zpsm = 0;
         }},
        {"edge without aa1", [](ScanlineKey& k) { k.edge = 1; }},
        {"edge with depth write",
         [](ScanlineKey& k) {
             k.edge = 1;
             k.aa1 = 1;
             k.zw = 1;
             k.zpsm = 0;
         }},
        {"depth without format", [](ScanlineKey& k) { k.zw = 1; }},
        {"frame without format", [](ScanlineKey& k) { k.fpsm = 3; }},
        {"blend operand 3", [](ScanlineKey& k) { k.abeb = 3; }},
    };
    for (const Case& c : cases) {
        ScanlineKey k = good;
        c.breakIt(k);
        EXPECT_FALSE(isa_native::ScanlineKeyValid(k)) << c.what;
    }
    // Allowed: a mipmapped sprite with STQ, an untextured sprite, notest on a
    // plain sprite, the fixed-alpha operand 3 (read as 0).
    ScanlineKey k = good;
    k.fst = 0;
    // The nonzero mmin is what permits fst 0 here; the same sprite with mmin 0 is refused in the
    // table above.
    k.mmin = 1;
    EXPECT_TRUE(isa_native::ScanlineKeyValid(k));
    k = good;
    k.tfx = 4;
    k.fst = 0;
    EXPECT_TRUE(isa_native::ScanlineKeyValid(k));
    k = good;
    k.notest = 1;
    k.abec = 3;
    EXPECT_TRUE(isa_native::ScanlineKeyValid(k));
}

TEST(ScanlineKeyTest, RecordsAreAlignedForVectorLoads) {
    EXPECT_EQ(alignof(isa_native::ScanlineDrawParams), 32u);
    EXPECT_EQ(alignof(isa_native::GSScanlineLocalData), 32u);
    // A real object, so that member addresses can be checked as well as the type's alignment.
    static isa_native::ScanlineDrawParams params;
    const auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    EXPECT_EQ(at(&params.key), at(&params));
    EXPECT_EQ(at(params.lodMax) % 32, 0u);
    EXPECT_EQ(at(params.alphaRef) % 16, 0u);
    // A size that is a multiple of 32 keeps every element of an array as well aligned as its
    // first.
    EXPECT_EQ(sizeof(isa_native::ScanlineStartSteps) % 32, 0u);
}

} // namespace
