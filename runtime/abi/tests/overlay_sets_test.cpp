/*
 * Checks how OverlaySets takes in a table of overlay sets and then turns a guest address into a
 * host function by reading the overlay header in guest memory. The OverlayLookup tests register a
 * table from a fixture library and write headers into a 32 MiB memory image, so the header alone
 * decides whose code an address means. The OverlayTable tests build small tables by hand, with
 * registration functions that are called first for their range and then to fill slots. Switches
 * are logged on stdout and refused sets on stderr, so tests capture the stream they compare.
 */
#include "abi/overlay_sets.h"

#include "fixture_libraries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using veskar2::OverlaySets;

// Region starts. A header takes the first 128 bytes, so the lowest address that can hold a
// function is 0x7F1800 + 0x80 = 0x7F1880 here, and 0x860080 in the other region.
constexpr uint32_t region0 = 0x7F1800;
constexpr uint32_t region1 = 0x860000;

// Guest addresses index the buffer directly and nothing is masked or checked, so address + 4 must
// stay within it. The word is stored in the host's byte order.
void putWord(std::vector<uint8_t>& rdram, uint32_t address, uint32_t value) {
    std::memcpy(&rdram[address], &value, 4);
}

// The game's overlay image header at the start of a region.
void loadOverlay(std::vector<uint8_t>& rdram, uint32_t region, uint32_t number, const char* name,
                 uint32_t loadAddress = 0) {
    // Clearing the whole header removes the previous overlay's name and also supplies the
    // terminator of the new one, which is copied without its own.
    std::memset(&rdram[region], 0, 128);
    putWord(rdram, region, veskar2::overlayMagic);
    putWord(rdram, region + 4, number);
    // A load address of 0 stands for "the region itself", so this helper cannot write a header
    // that really holds 0 there.
    putWord(rdram, region + 8, loadAddress != 0 ? loadAddress : region);
    std::memcpy(&rdram[region + 32], name, std::strlen(name));
}

// Memory and runtime are null, so this suits only handlers that work on the context alone. The
// fixture functions tell themselves apart by the value they leave in v0.
uint32_t runAndReadV0(HostHandler fn) {
    R5900Context ctx;
    fn(nullptr, &ctx, nullptr);
    return ctx.gpr[PS2_V0].u32[0];
}

// Each test gets a fresh object, so its counters start at zero and no region holds an overlay
// until loadOverlay writes one.
class OverlayLookup : public testing::Test {
protected:
    void SetUp() override {
        const auto* table =
            abi_test::fixtureSymbol<const VXOverlaySet*>("overlays_good", "vxOverlaySets");
        // A fatal failure here keeps the test body from running, so no test goes on with an
        // unregistered table.
        ASSERT_NE(table, nullptr);
        sets.registerTable(table);
    }

    HostHandler lookup(uint32_t address) { return sets.lookup(address, rdram.data()); }

    // 0x2000000 bytes is the console's 32 MiB of main memory, all zero, so no region carries the
    // magic at first.
    std::vector<uint8_t> rdram = std::vector<uint8_t>(0x2000000, 0);
    OverlaySets sets;
};

// The four functions are those the next tests reach: two in set 3, one in set 5 and one in set 7.
// Registering alone moves neither counter.
TEST_F(OverlayLookup, RegistersEveryRowOfTheTable) {
    EXPECT_EQ(sets.setCount(), 3u);
    EXPECT_EQ(sets.functionTotal(), 4u);
    EXPECT_EQ(sets.lookups(), 0u);
    EXPECT_EQ(sets.switches(), 0u);
}

// Nobody tells the table that an overlay was loaded: the lookup itself notices the new number in
// the header. The log line comes once for each change, not for each lookup, so two lookups in
// overlay 3 print one line.
TEST_F(OverlayLookup, FollowsTheHeaderInGuestMemory) {
    loadOverlay(rdram, region0, 3, "003_town");
    testing::internal::CaptureStdout();
    const HostHandler town0 = lookup(0x7F1880);
    const HostHandler town1 = lookup(0x7F18F0);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(town0, nullptr);
    ASSERT_NE(town1, nullptr);
    EXPECT_EQ(runAndReadV0(town0), 0x300u);
    EXPECT_EQ(runAndReadV0(town1), 0x301u);
    EXPECT_EQ(out, "[overlay] slot 0x7f1800 now holds #3 (003_town)\n");
    EXPECT_EQ(sets.switches(), 1u);
    // Switches and lookups count apart: one overlay appeared, and two functions were found in it.
    EXPECT_EQ(sets.lookups(), 2u);
    EXPECT_EQ(sets.inSlot(region0), 3u);

    // The game loads overlay 5 over it: the same address now means 5's code.
    loadOverlay(rdram, region0, 5, "005_field");
    testing::internal::CaptureStdout();
    // This address gave 0x300 above. Only the header has changed since, so a caller that kept the
    // earlier handler would still run overlay 3's code.
    const HostHandler field0 = lookup(0x7F1880);
    out = testing::internal::GetCapturedStdout();
    ASSERT_NE(field0, nullptr);
    EXPECT_EQ(runAndReadV0(field0), 0x500u);
    EXPECT_EQ(out, "[overlay] slot 0x7f1800 now holds #5 (005_field)\n");
    EXPECT_EQ(sets.switches(), 2u);

    // Overlay 5's slots end earlier than the region.
    EXPECT_EQ(lookup(0x7F18F0), nullptr);
}

// Both regions hold good headers, so each refusal below is due to the address, or to the null
// memory, and not to a missing overlay.
TEST_F(OverlayLookup, RefusesWhatHoldsNoFunction) {
    loadOverlay(rdram, region0, 3, "003_town");
    loadOverlay(rdram, region1, 7, "007_battle");
    testing::internal::CaptureStdout();
    EXPECT_EQ(lookup(region0 + 64), nullptr); // inside the header
    EXPECT_EQ(lookup(0x7F1884), nullptr);     // a word that starts no function
    EXPECT_EQ(lookup(0x7F1882), nullptr);     // unaligned
    // One word below region0.
    EXPECT_EQ(lookup(0x7F17FC), nullptr);     // below the regions
    EXPECT_EQ(lookup(0x95D000), nullptr);     // past them
    EXPECT_EQ(lookup(0x7F1900), nullptr);     // past overlay 3's slots
    // Null guest memory gives no function, even for an address where set 3 has one.
    EXPECT_EQ(sets.lookup(0x7F1880, nullptr), nullptr);
    // The refusals leave the table usable: the other region still answers.
    ASSERT_NE(lookup(0x860080), nullptr);
    EXPECT_EQ(runAndReadV0(lookup(0x860080)), 0x700u);
    // The text is not compared here, but the capture has to be ended, since GoogleTest allows only
    // one stdout capture at a time.
    testing::internal::GetCapturedStdout();
}

// A header that fails either check counts as no overlay at all: no function, no switch, and the
// slot still reads 0. This differs from a valid header with an unknown number, which is a switch.
TEST_F(OverlayLookup, HeaderMustCarryMagicAndItsOwnAddress) {
    loadOverlay(rdram, region0, 3, "003_town", 0x7F1000);
    EXPECT_EQ(lookup(0x7F1880), nullptr);
    // Writes a correct header again, so that the next refusal depends on the magic word alone.
    loadOverlay(rdram, region0, 3, "003_town");
    putWord(rdram, region0, 0x336F574E);
    EXPECT_EQ(lookup(0x7F1880), nullptr);
    EXPECT_EQ(sets.switches(), 0u);
    EXPECT_EQ(sets.inSlot(region0), 0u);
}

// An overlay without a registered set still takes the slot: it is logged once, counted as a switch
// and reported by inSlot, while its lookups give null.
TEST_F(OverlayLookup, UnknownOverlayIsLoggedAndCounted) {
    // The name fills bytes 32 to 63 of the header completely, so the log must print all 32
    // characters and stop there.
    loadOverlay(rdram, region1, 9, "009_a_name_of_exactly_32_chars__");
    testing::internal::CaptureStdout();
    EXPECT_EQ(lookup(0x860080), nullptr);
    EXPECT_EQ(lookup(0x860084), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[overlay] slot 0x860000 now holds #9 (009_a_name_of_exactly_32_chars__) - NOT "
              "RECOMPILED\n");
    EXPECT_EQ(sets.switches(), 1u);
    // Only lookups that find a function are counted, so two misses leave this at 0.
    EXPECT_EQ(sets.lookups(), 0u);
    EXPECT_EQ(sets.inSlot(region1), 9u);
}

// Two answers must be kept apart: 0 means a region in which no overlay has been seen yet,
// 0xFFFFFFFF means the address is not the start of a region. One word past a start already gives
// the second.
TEST_F(OverlayLookup, InSlotNamesRegionStartsOnly) {
    EXPECT_EQ(sets.inSlot(region1), 0u);
    EXPECT_EQ(sets.inSlot(region1 + 4), 0xFFFFFFFFu);
    EXPECT_EQ(sets.inSlot(0), 0xFFFFFFFFu);
}

// A replacement goes into the registered set, not into the loaded overlay, so it works before the
// overlay is in memory and shows up once it is. The result is the function that stood there, or
// null when nothing was replaced.
TEST_F(OverlayLookup, ReplaceOneFunction) {
    // Held as a HostHandler so that the pointer given to replace can be compared with the one
    // lookup returns. The function is not run here.
    static const HostHandler patched = [](uint8_t*, R5900Context* ctx, PS2Runtime*) {
        ctx->gpr[PS2_V0].u64[0] = 0xABC;
    };
    const HostHandler previous = sets.replace(3, 0x7F1880, patched);
    ASSERT_NE(previous, nullptr);
    // The old handler stays callable, so a replacement can wrap it.
    EXPECT_EQ(runAndReadV0(previous), 0x300u);

    loadOverlay(rdram, region0, 3, "003_town");
    testing::internal::CaptureStdout();
    EXPECT_EQ(lookup(0x7F1880), patched);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(sets.replace(4, 0x7F1880, patched), nullptr);         // no such set
    // Replacing never adds: a slot that exists but holds no function is refused.
    EXPECT_EQ(sets.replace(3, 0x7F1884, patched), nullptr);         // empty slot
    EXPECT_EQ(sets.replace(3, 0x7F1840, patched), nullptr);         // header
    EXPECT_EQ(sets.replace(3, 0x7F1882, patched), nullptr);         // unaligned
    EXPECT_EQ(sets.replace(3, 0x7F1900, patched), nullptr);         // past the set
    // Sets 3 and 5 share this address, and the change made to 3 leaves 5 with a function of its
    // own.
    EXPECT_EQ(sets.replace(5, 0x7F1880, patched) != nullptr, true); // 5 is its own set
}

// A registration function of the host's own, for the host's checks: set
// "ovl002" is always good, every other set answers as badOverlay says.
struct FakeOverlay {
    // The range that the fake reports when queried, end exclusive, followed by the result of its
    // fill call.
    uint32_t start;
    uint32_t end;
    int32_t fillResult;
};
// A registration function receives no user pointer, so the test passes its wishes through this
// global and must set it before registerTable runs.
FakeOverlay badOverlay;

void fakeFunction(uint8_t*, R5900Context*, PS2Runtime*) {}

// Answers both steps of the protocol: null slots ask for the address range, anything else is the
// table to fill.
int32_t fakeRegister(const Ps2HostApi*, Ps2GuestTable* table) {
    const FakeOverlay set =
        std::string(table->setId) == "ovl002" ? FakeOverlay{0x860080, 0x860100, 0} : badOverlay;
    // The query reports success even for a senseless range, so rejecting the range is left to the
    // host.
    if (table->slots == nullptr) {
        table->rangeStart = set.start;
        table->rangeEnd = set.end;
        return 0;
    }
    // On success only the last slot is filled, which shows where the host let the table end.
    if (set.fillResult == 0)
        table->slots[table->slotCount - 1] = &fakeFunction;
    return set.fillResult;
}

// The row with null pointers ends the table, so a table that starts with it is valid and empty.
TEST(OverlayTable, EmptyTableRegistersNothing) {
    const VXOverlaySet table[] = {{0, nullptr, 0, nullptr, nullptr}};
    OverlaySets sets;
    sets.registerTable(table);
    EXPECT_EQ(sets.setCount(), 0u);
    EXPECT_EQ(sets.functionTotal(), 0u);
}

// One bad row refuses the whole table. The exception names the set, while the reason goes to
// stderr, so both are checked.
TEST(OverlayTable, RefusedSetsNameThemselves) {
    const std::string misfit = "[overlay] set 009 (bad): its addresses do not fit the table\n";
    struct Case {
        const char* what;
        uint32_t base;
        FakeOverlay fake;
        bool hasFunction;
        std::string line;
    };
    // Each range breaks one rule. 0x7F187C is the last header word, just below 0x7F1880, and
    // 0x2000004 lies one word past the 32 MiB. For the wrapping base, 0xFFFFFFF0 + 128 is 0x70 in
    // 32 bits, so a start of 0x100 would seem to lie behind the header if the sum were not
    // guarded. The last two rows are refused for reasons other than their addresses.
    const Case cases[] = {
        {"start inside the header", 0x7F1800, {0x7F187C, 0x7F1900, 0}, true, misfit},
        {"end past RDRAM", 0x1FFFF00, {0x1FFFF80, 0x2000004, 0}, true, misfit},
        {"empty range", 0x7F1800, {0x7F1880, 0x7F1880, 0}, true, misfit},
        {"unaligned end", 0x7F1800, {0x7F1880, 0x7F1882, 0}, true, misfit},
        {"base so high that base + 128 wraps", 0xFFFFFFF0u, {0x100, 0x200, 0}, true, misfit},
        {"fill refused",
         0x7F1800,
         {0x7F1880, 0x7F1900, 3},
         true,
         "[overlay] set 009 (bad): is another set than the one asked for (a renamed or swapped "
         "game file: rebuild the game code)\n"},
        {"no register function",
         0x7F1800,
         {0, 0, 0},
         false,
         "[overlay] set 009 (bad): no register function\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before registerTable, because fakeRegister reads it during that call.
        badOverlay = c.fake;
        // A good set first: the refusal must not leave it registered.
        const VXOverlaySet table[] = {
            {2, "good", 0x860000, "002", &fakeRegister},
            {9, "bad", c.base, "009", c.hasFunction ? &fakeRegister : nullptr},
            {0, nullptr, 0, nullptr, nullptr},
        };
        OverlaySets sets;
        testing::internal::CaptureStderr();
        try {
            sets.registerTable(table);
            // Reached only if nothing was thrown. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "overlay set 009 could not be loaded");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(sets.setCount(), 0u);
        // 0x8600FC is where set 2 had its function, so null here shows that the good row was
        // dropped along with the bad one.
        EXPECT_EQ(sets.replace(2, 0x8600FC, &fakeFunction), nullptr);
    }
}

// Both rows carry number 2 and differ only in name, so the log line further down tells which of
// them was kept.
TEST(OverlayTable, SlotsCountFromTheRowBaseAndDuplicatesKeepTheFirst) {
    const VXOverlaySet table[] = {
        {2, "first", 0x860000, "002", &fakeRegister},
        {2, "second", 0x860000, "002", &fakeRegister},
        {0, nullptr, 0, nullptr, nullptr},
    };
    OverlaySets sets;
    sets.registerTable(table);
    EXPECT_EQ(sets.setCount(), 1u);
    // Each row filled one slot, and both are counted although only one set remains.
    EXPECT_EQ(sets.functionTotal(), 2u);
    // (0x860100 - 0x860000) / 4 = 64 slots; the fake fills the last one.
    EXPECT_EQ(sets.replace(2, 0x8600FC, &fakeFunction), &fakeFunction);

    std::vector<uint8_t> rdram(0x2000000, 0);
    loadOverlay(rdram, region1, 2, "first");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sets.lookup(0x8600FC, rdram.data()), &fakeFunction);
    // The end address is exclusive: the last slot is 63, at 0x860000 + 63 * 4 = 0x8600FC.
    EXPECT_EQ(sets.lookup(0x860100, rdram.data()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[overlay] slot 0x860000 now holds #2 (first)\n");
}

// A set whose registration also writes the slot of a header word: the
// registration checks only that each address has a slot, and slots count
// from the region's start, so nothing before the lookup keeps it out.
int32_t headerWordRegister(const Ps2HostApi*, Ps2GuestTable* table) {
    if (table->slots == nullptr) {
        table->rangeStart = 0x860080;
        table->rangeEnd = 0x860100;
        return 0;
    }
    // 64 / 4 is slot 16, counted from the region start and not from rangeStart.
    table->slots[64 / 4] = &fakeFunction;               // 0x860040, inside the header
    table->slots[table->slotCount - 1] = &fakeFunction; // 0x8600FC
    return 0;
}

TEST(OverlayTable, TheHeaderHoldsNoFunctionWhateverTheSetRegistered) {
    const VXOverlaySet table[] = {
        {4, "header", 0x860000, "004", &headerWordRegister},
        {0, nullptr, 0, nullptr, nullptr},
    };
    OverlaySets sets;
    // Registration accepts this set, so the refusals below come from lookup and replace
    // themselves.
    sets.registerTable(table);
    std::vector<uint8_t> rdram(0x2000000, 0);
    loadOverlay(rdram, region1, 4, "header");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sets.lookup(0x8600FC, rdram.data()), &fakeFunction);
    EXPECT_EQ(sets.lookup(0x860040, rdram.data()), nullptr);
    // The last word of the header, one word before the first address that may hold a function.
    EXPECT_EQ(sets.lookup(0x86007C, rdram.data()), nullptr);
    testing::internal::GetCapturedStdout();
    // The slot does hold a function, yet replace refuses it because it belongs to the header.
    EXPECT_EQ(sets.replace(4, 0x860040, &fakeFunction), nullptr);
    EXPECT_EQ(sets.lookups(), 1u);
}

} // namespace
