/*
 * Checks how PS2Memory maps guest addresses onto host blocks and registers, and what its faults
 * report. Most tests take the fixture's mem, store through one path (guest address, host pointer
 * or register call) and read back through another, so an error shared by a store and its matching
 * load still shows. Tables of cases cover address translation, access widths at region edges,
 * alignment faults and register rules. The lifetime tests build their own PS2Memory instead,
 * because they look at the object before initialize, after a second initialize and after
 * destruction. External VU blocks and hooks are set through free functions, outside the object.
 */
#include "memory_fixture.h"

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace veskar2::test {
namespace {

using MemoryMapTest = MemoryTest;

// Turns a fault into text so that one EXPECT_EQ covers both the throw and its message. Only
// GuestMemoryFault is caught; another exception type escapes and fails the test. The text is
// returned as a copy because the exception object ends with the handler. A missing throw gives
// "<no fault>", which matches no expected message.
std::string faultText(const std::function<void()>& access) {
    try {
        access();
    } catch (const GuestMemoryFault& e) {
        return e.what();
    }
    return "<no fault>";
}

// Lowercase and without leading zeros, as the fault texts print addresses: 0x100 gives "100".
// Eight digits and the terminator are the most a 32-bit value needs, so 16 bytes suffice.
std::string hexOf(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// ---- Translation ----------------------------------------------------------

struct TranslateCase {
    uint32_t address;
    uint32_t physical;
};

class TranslateTest : public MemoryTest, public ::testing::WithParamInterface<TranslateCase> {};

// The result is an offset within some block, not a unique place: 0x70000000 and 0x80000000 both
// give 0, one in the scratchpad and one in RDRAM. A caller therefore still needs the guest address
// to choose the block.
TEST_P(TranslateTest, FoldsToPhysicalOffset) {
    EXPECT_EQ(mem->translate(GetParam().address), GetParam().physical)
        << std::hex << GetParam().address;
}

// The mirror keeps the low 25 bits, so 0x3FFFFFFF & 0x01FFFFFF is 0x01FFFFFF. The KSEG views keep
// the low 29 bits, so 0xB0000000 & 0x1FFFFFFF is 0x10000000, and 0x82000000 stays at 0x02000000
// instead of wrapping to 0. Both sides of the scratchpad's upper limit are listed.
INSTANTIATE_TEST_SUITE_P(
    MemoryMap, TranslateTest,
    ::testing::Values(TranslateCase{0x00000010u, 0x00000010u}, // RDRAM as is
                      TranslateCase{0x1FFFFFFFu, 0x1FFFFFFFu},
                      TranslateCase{0x20000010u, 0x00000010u}, // mirror
                      TranslateCase{0x22000010u, 0x00000010u}, // mirror wraps on 32 MiB
                      TranslateCase{0x3FFFFFFFu, 0x01FFFFFFu},
                      TranslateCase{0x40000000u, 0x40000000u}, // passes unchanged
                      TranslateCase{0x6FFFFFFFu, 0x6FFFFFFFu},
                      TranslateCase{0x70000000u, 0x00000000u}, // scratchpad
                      TranslateCase{0x70003FFFu, 0x00003FFFu},
                      TranslateCase{0x70004000u, 0x70004000u}, // past the scratchpad
                      TranslateCase{0x80000000u, 0x00000000u}, // KSEG0
                      TranslateCase{0x82000000u, 0x02000000u},
                      TranslateCase{0xA0001000u, 0x00001000u}, // KSEG1
                      TranslateCase{0xB0000000u, 0x10000000u}, // registers through KSEG1
                      TranslateCase{0xBFFFFFFFu, 0x1FFFFFFFu},
                      TranslateCase{0xF0000005u, 0x00000005u}, // second scratchpad window
                      TranslateCase{0xF0003FFFu, 0x00003FFFu}));

// File reads copy into guest memory: each block starts on a page, zeroed,
// also after a second initialisation over a used one.
TEST_F(MemoryMapTest, GuestBlocksStartOnAPageAndStartZeroed) {
    // Asked at run time, since the host's page size is not fixed at 4 KiB.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The first round leaves 0x5A in the bytes it tested and then initialises again, so the second
    // round finds zeros only if initialize clears used blocks. The table is rebuilt in each round,
    // so it does not matter whether the blocks keep their addresses.
    for (int round = 0; round < 2; ++round) {
        const struct {
            const char* name;
            uint8_t* block;
            size_t bytes;
        } blocks[] = {
            {"RDRAM", mem->rdram(), PS2Memory::rdramSize},
            {"scratchpad", mem->scratchpad(), PS2Memory::scratchpadSize},
            {"IOP side", mem->iopSideBlock(), PS2Memory::iopSideBlockSize},
            {"GS local memory", mem->gsLocalMemory(), PS2Memory::gsLocalMemorySize},
        };
        for (const auto& b : blocks) {
            // An ASSERT, because the lines below dereference the pointer.
            ASSERT_NE(b.block, nullptr) << b.name;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.block) % page, 0u) << b.name;
            EXPECT_EQ(b.block[0], 0) << b.name;
            EXPECT_EQ(b.block[b.bytes / 2], 0) << b.name;
            EXPECT_EQ(b.block[b.bytes - 1], 0) << b.name;
            b.block[0] = b.block[b.bytes / 2] = b.block[b.bytes - 1] = 0x5A;
        }
        ASSERT_TRUE(mem->initialize(PS2Memory::rdramSize));
    }
}

// No TLB entry is set here, so these addresses have no mapping. 0xFFFFFFF0 lies above the second
// scratchpad window, which ends at 0xF0003FFF. The loads and stores must report the guest address
// in the same words as translate itself.
TEST_F(MemoryMapTest, TlbMissThrowsWithTheAddress) {
    EXPECT_EQ(faultText([&] { mem->translate(0xC0000000u); }), "TLB miss for address: 0xc0000000");
    EXPECT_EQ(faultText([&] { mem->read32(0xFFFFFFF0u); }), "TLB miss for address: 0xfffffff0");
    EXPECT_EQ(faultText([&] { mem->write8(0xE0001234u, 1); }), "TLB miss for address: 0xe0001234");
}

TEST_F(MemoryMapTest, TlbMapsPagesInTableOrder) {
    // 4 KiB page 0xC0001000 -> frame 0x00200 (RDRAM 0x200000).
    ASSERT_TRUE(mem->setTlbEntry(3, 0xC0001ABCu, 0xFFF00200u, 0, 1));
    // The entry is normalised when stored: the page address drops its low 12 bits (0xC0001ABC
    // becomes 0xC0001000) and the frame drops its top 12 (0xFFF00200 becomes 0x00200). Translation
    // is then frame << 12 plus the page offset: 0x200000 + 0x010.
    EXPECT_EQ(mem->tlb()[3].page, 0xC0001000u);
    EXPECT_EQ(mem->tlb()[3].frame, 0x00200u);
    EXPECT_EQ(mem->translate(0xC0001010u), 0x00200010u);
    EXPECT_THROW(mem->translate(0xC0002000u), GuestMemoryFault);

    // An earlier valid entry wins; an invalid one is skipped.
    ASSERT_TRUE(mem->setTlbEntry(0, 0xC0001000u, 0x00300u, 0, 0));
    // Entry 0 matches the address but its last argument, the valid flag, is 0, so the search goes
    // on to entry 3. Entry 1, set next, is valid and comes before 3, so the result moves to frame
    // 0x00300.
    EXPECT_EQ(mem->translate(0xC0001010u), 0x00200010u);
    ASSERT_TRUE(mem->setTlbEntry(1, 0xC0001000u, 0x00300u, 0, 1));
    EXPECT_EQ(mem->translate(0xC0001010u), 0x00300010u);

    // Mask bits widen the page; bit 12 must still match the page address.
    ASSERT_TRUE(mem->setTlbEntry(2, 0xD0000000u, 0x00400u, 0x00006000u | 0xFE000000u, 1));
    // Bits of the mask outside the page-size field are dropped on storing. With 0x6000 left, the
    // offset covers 0x6000 | 0xFFF = 0x6FFF, so 0xD0006FF0 gives 0x400000 + 0x6FF0.
    EXPECT_EQ(mem->tlb()[2].mask, 0x00006000u);
    EXPECT_EQ(mem->translate(0xD0006FF0u), 0x00406FF0u);
    EXPECT_THROW(mem->translate(0xD0001000u), GuestMemoryFault);

    // Stored at the physical RDRAM offset and read through the mapped page, which shows that loads
    // use the TLB result and not just translate.
    put32(0x00406FF0u, 0x12345678u);
    EXPECT_EQ(mem->read32(0xD0006FF0u), 0x12345678u);

    // Valid indexes are 0 to 47. The first one past the table is refused with false, and the table
    // does not grow.
    EXPECT_FALSE(mem->setTlbEntry(48, 0, 0, 0, 1));
    EXPECT_EQ(mem->tlb().size(), 48u);
}

// ---- Widths at region boundaries --------------------------------------------

struct Region {
    const char* name;
    uint32_t guestBase;
    uint32_t size;
    // A function instead of a pointer, because the host block exists only once a test has its own
    // PS2Memory. The lambdas capture nothing, so they convert to plain function pointers.
    uint8_t* (*block)(PS2Memory&);
};

// RDRAM and the scratchpad appear once per guest view with the same host block behind them. A test
// that walks this table must leave a block clean, or the next view would find the bytes of the
// last one.
const Region regions[] = {
    {"rdram", 0x00000000u, PS2Memory::rdramSize, [](PS2Memory& m) { return m.rdram(); }},
    {"rdram-kseg0", 0x80000000u, PS2Memory::rdramSize, [](PS2Memory& m) { return m.rdram(); }},
    {"rdram-kseg1", 0xA0000000u, PS2Memory::rdramSize, [](PS2Memory& m) { return m.rdram(); }},
    {"rdram-mirror", 0x20000000u, PS2Memory::rdramSize, [](PS2Memory& m) { return m.rdram(); }},
    {"scratchpad", 0x70000000u, PS2Memory::scratchpadSize,
     [](PS2Memory& m) { return m.scratchpad(); }},
    {"scratchpad-high", 0xF0000000u, PS2Memory::scratchpadSize,
     [](PS2Memory& m) { return m.scratchpad(); }},
    {"vu0-micro", 0x11000000u, PS2Memory::vu0MemorySize, [](PS2Memory& m) { return m.vu0Micro(); }},
    {"vu0-data", 0x11004000u, PS2Memory::vu0MemorySize, [](PS2Memory& m) { return m.vu0Data(); }},
    {"vu1-micro", 0x11008000u, PS2Memory::vu1MemorySize, [](PS2Memory& m) { return m.vu1Micro(); }},
    {"vu1-data", 0x1100C000u, PS2Memory::vu1MemorySize, [](PS2Memory& m) { return m.vu1Data(); }},
};

// Copies the bytes into the low end of a zeroed integer, which relies on a little-endian host: for
// width 2 the bytes A2 A3 become 0xA3A2, and write16 must put them back in that order.
void writeWidth(PS2Memory& m, unsigned width, uint32_t address, const uint8_t* bytes) {
    uint64_t v = 0;
    std::memcpy(&v, bytes, width < 8 ? width : 8);
    switch (width) {
    case 1:
        m.write8(address, static_cast<uint8_t>(v));
        break;
    case 2:
        m.write16(address, static_cast<uint16_t>(v));
        break;
    case 4:
        m.write32(address, static_cast<uint32_t>(v));
        break;
    case 8:
        m.write64(address, v);
        break;
    // Any width not named above lands here and reads 16 bytes from the caller, so the widths
    // passed in must be 1, 2, 4, 8 or 16.
    default: {
        Quad q;
        std::memcpy(q.bytes, bytes, 16);
        m.write128(address, q);
        break;
    }
    }
}

// The inverse of writeWidth: the value is widened to 64 bits and its low bytes are copied out in
// memory order. The result has exactly width elements, so it can be compared with the written
// pattern as a vector.
std::vector<uint8_t> readWidth(PS2Memory& m, unsigned width, uint32_t address) {
    std::vector<uint8_t> out(width);
    if (width == 16) {
        const Quad q = m.read128(address);
        std::memcpy(out.data(), q.bytes, 16);
        return out;
    }
    uint64_t v = width == 1   ? m.read8(address)
                 : width == 2 ? m.read16(address)
                 : width == 4 ? m.read32(address)
                              : m.read64(address);
    std::memcpy(out.data(), &v, width);
    return out;
}

TEST_F(MemoryMapTest, EveryWidthAtTheFirstAndLastBytesOfEveryRegion) {
    for (const Region& r : regions) {
        for (unsigned width : {1u, 2u, 4u, 8u, 16u}) {
            // The second offset makes the access end on the block's last byte: for 16 bytes in the
            // 0x4000-byte scratchpad it is 0x3FF0. That catches a bounds test that is off by one
            // and refuses the last valid access.
            for (uint32_t offset : {0u, r.size - width}) {
                SCOPED_TRACE(std::string(r.name) + " width " + std::to_string(width) + " offset " +
                             std::to_string(offset));
                std::vector<uint8_t> pattern(width);
                for (unsigned i = 0; i < width; ++i) {
                    // The pattern starts at a different value for each width (A1 for one byte, B0
                    // to BF for sixteen) and has no zero byte, so neither cleared memory nor
                    // leftovers of another width look right.
                    pattern[i] = static_cast<uint8_t>(0xA0 + i + width);
                }
                writeWidth(*mem, width, r.guestBase + offset, pattern.data());
                // The host block is compared before the guest read. A guest round trip alone would
                // also pass if the store and the load agreed on the same wrong place.
                EXPECT_EQ(std::memcmp(r.block(*mem) + offset, pattern.data(), width), 0);
                EXPECT_EQ(readWidth(*mem, width, r.guestBase + offset), pattern);
                // Clears what was written, because the following rows may be other views of this
                // block and must not pass on old bytes.
                std::memset(r.block(*mem) + offset, 0, width);
            }
        }
    }
}

TEST_F(MemoryMapTest, JustPastEachRegionNothingIsMapped) {
    // The first address after each block reads 0 and takes no writes.
    const uint32_t past[] = {0x02000000u, 0x82000000u, 0x70004000u, 0x11001000u,
                             0x11005000u, 0x11010000u, 0x40000000u};
    for (uint32_t address : past) {
        for (unsigned width : {1u, 2u, 4u, 8u, 16u}) {
            SCOPED_TRACE(std::to_string(width) + " at " + std::to_string(address));
            const uint8_t ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
            // Ones are stored first, so that a zero read back means the store was dropped and not
            // merely that the place was empty.
            writeWidth(*mem, width, address, ones);
            EXPECT_EQ(readWidth(*mem, width, address), std::vector<uint8_t>(width, 0));
        }
    }
    // Nothing leaked into the neighbouring blocks either.
    EXPECT_EQ(mem->vu0Micro()[0], 0);
    EXPECT_EQ(mem->vu0Data()[0], 0);
    EXPECT_EQ(mem->rdram()[0], 0);
}

TEST_F(MemoryMapTest, EdgeCasesOfTheMap) {
    put32(0x10, 0xCAFEF00Du);
    EXPECT_EQ(mem->read32(0x20000010u), 0xCAFEF00Du);
    EXPECT_EQ(mem->read32(0x22000010u), 0xCAFEF00Du);
    // A non-zero word at RDRAM 0 makes the next check count: if KSEG0 wrapped at 32 MiB as the
    // mirror does, 0x82000000 would read 0x11111111.
    put32(0, 0x11111111u);
    EXPECT_EQ(mem->read32(0x82000000u), 0u);

    mem->writeIORegister(0x10000000u, 0x1234u); // T0_COUNT
    EXPECT_EQ(mem->read32(0xB0000000u), 0x1234u);

    mem->scratchpad()[5] = 0x5A;
    EXPECT_EQ(mem->read8(0xF0000005u), 0x5Au);
}

// ---- Faults -----------------------------------------------------------------

struct UnalignedCase {
    const char* op;
    uint32_t address;
    const char* text;
};

class UnalignedTest : public MemoryTest, public ::testing::WithParamInterface<UnalignedCase> {};

// Runs the access named by the case and compares the whole message, so the width, the direction
// and the printed form of the address are all fixed.
TEST_P(UnalignedTest, ThrowsItsExactText) {
    const UnalignedCase& c = GetParam();
    // Held as a std::string so that == below compares characters and not pointers.
    const std::string op = c.op;
    const std::string text = faultText([&] {
        if (op == "read16") {
            mem->read16(c.address);
        } else if (op == "read32") {
            mem->read32(c.address);
        } else if (op == "read64") {
            mem->read64(c.address);
        } else if (op == "read128") {
            mem->read128(c.address);
        } else if (op == "write16") {
            mem->write16(c.address, 0);
        } else if (op == "write32") {
            mem->write32(c.address, 0);
        } else if (op == "write64") {
            mem->write64(c.address, 0);
        } else {
            // Takes every name not matched above, so a misspelt op runs as write128 and then fails
            // on the message text.
            mem->write128(c.address, Quad{});
        }
    });
    EXPECT_EQ(text, c.text);
}

// The cases cover memory, scratchpad, VU, GS, timer and FIFO addresses, because the alignment test
// must come before the choice of region. 0xffffffff has no mapping, and yet it reports its
// alignment and not a TLB miss.
INSTANTIATE_TEST_SUITE_P(
    MemoryMap, UnalignedTest,
    ::testing::Values(
        UnalignedCase{"read16", 0x101u, "Unaligned 16-bit read at address: 0x101"},
        UnalignedCase{"read32", 0x70000002u, "Unaligned 32-bit read at address: 0x70000002"},
        UnalignedCase{"read32", 0x12001001u, "Unaligned 32-bit read at address: 0x12001001"},
        UnalignedCase{"read64", 0x80000004u, "Unaligned 64-bit read at address: 0x80000004"},
        UnalignedCase{"read128", 0x1100c008u, "Unaligned 128-bit read at address: 0x1100c008"},
        UnalignedCase{"write16", 0xffffffffu, "Unaligned 16-bit write at address: 0xffffffff"},
        UnalignedCase{"write32", 0x10000002u, "Unaligned 32-bit write at address: 0x10000002"},
        UnalignedCase{"write64", 0x2000000cu, "Unaligned 64-bit write at address: 0x2000000c"},
        UnalignedCase{"write128", 0x10005004u, "Unaligned 128-bit write at address: 0x10005004"},
        // The alignment test comes before translation.
        UnalignedCase{"read128", 0xc0000001u, "Unaligned 128-bit read at address: 0xc0000001"}));

TEST_F(MemoryMapTest, EightBitAccessesHaveNoAlignmentTest) {
    mem->write8(0x70000003u, 7);
    EXPECT_EQ(mem->read8(0x70000003u), 7u);
}

TEST_F(MemoryMapTest, CheckRangeNamesTheAccess) {
    // The arguments are offset, width, block size, access name and guest address. 0x3FF8 + 8 is
    // exactly 0x4000 and passes; 0x3FFC + 8 is 0x4004 and faults.
    EXPECT_NO_THROW(PS2Memory::checkRange(0x3FF8, 8, 0x4000, "read64 scratchpad", 0x70003FF8u));
    EXPECT_EQ(faultText([] {
                  PS2Memory::checkRange(0x3FFC, 8, 0x4000, "read64 scratchpad", 0x70003FFCu);
              }),
              "read64 scratchpad out-of-bounds at address: 0x70003ffc");
    // In 32 bits 0xFFFFFFF0 + 16 wraps to 0, which would look in range. The check must refuse it
    // all the same.
    EXPECT_EQ(faultText([] {
                  PS2Memory::checkRange(0xFFFFFFF0u, 16, 0x2000000, "write128 rdram", 0xFFFFFFF0u);
              }),
              "write128 rdram out-of-bounds at address: 0xfffffff0");
    // Caught as std::runtime_error on purpose: code that knows only the standard type must still
    // receive the fault with its text.
    try {
        PS2Memory::checkRange(0x1000, 2, 0x1000, "write16 vu", 0x11001000u);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "write16 vu out-of-bounds at address: 0x11001000");
    }
}

// ---- GS privileged registers --------------------------------------------------

TEST_F(MemoryMapTest, GsPrivilegedSlots) {
    struct Case {
        uint32_t address;
        int slot;
    };
    // An address in the upper half of a register (0x12000004) gives the same slot as the lower
    // half, while the eight bytes after a register have none. CSR at 0x12001000 also gives -1,
    // although its value is stored under gsCsrSlot, so accesses must handle it apart from this
    // lookup.
    const Case cases[] = {
        {0x12000000u, gsPmode},    {0x12000004u, gsPmode},   {0x12000010u, gsSmode1},
        {0x12000070u, gsDispfb1},  {0x120000E0u, gsBgcolor}, {0x120000E4u, gsBgcolor},
        {0x12000008u, -1},         {0x120000E8u, -1},        {0x120000F0u, -1},
        {0x12001000u, -1},         {0x12001010u, gsImr},     {0x12001040u, gsBusdir},
        {0x12001080u, gsSiglblid}, {0x12001020u, -1},        {0x12001FF8u, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(PS2Memory::gsPrivSlot(c.address), c.slot) << std::hex << c.address;
    }
}

TEST_F(MemoryMapTest, GsPrivilegedDefaultsAndHalves) {
    // These values must be present without any guest write. The one at 0x12000080 sits entirely in
    // the upper word, so a 32-bit read at +4 returns it.
    EXPECT_EQ(mem->read64(0x12000070u), 0x1400u);
    EXPECT_EQ(mem->read64(0x12000090u), 0x1400u);
    EXPECT_EQ(mem->read64(0x12000080u), 0x001BF27F00000000ull);
    EXPECT_EQ(mem->read32(0x12000084u), 0x001BF27Fu);

    // The upper half is written first and must survive the write to the lower one: a 32-bit store
    // replaces its own half of the 64-bit slot and keeps the other.
    mem->write32(0x120000E4u, 0xAABBCCDDu);
    mem->write32(0x120000E0u, 0x11223344u);
    EXPECT_EQ(mem->gsPrivRegisters()[gsBgcolor], 0xAABBCCDD11223344ull);
    mem->write64(0x12001010u, 0xFF00FF00u);
    EXPECT_EQ(mem->read32(0x12001010u), 0xFF00FF00u);
    // Offsets without a slot read 0 and keep nothing.
    mem->write32(0x12000008u, 5);
    EXPECT_EQ(mem->read32(0x12000008u), 0u);
}

TEST_F(MemoryMapTest, NarrowAccessesSeeNothingOfTheGsBlock) {
    // The low byte is 0x78 and the low halfword 0x5678, so the zeros read below show that narrow
    // loads skip the block. The last read shows that narrow stores did not change it either.
    mem->write32(0x12000000u, 0x12345678u);
    EXPECT_EQ(mem->read8(0x12000000u), 0u);
    EXPECT_EQ(mem->read16(0x12000000u), 0u);
    mem->write8(0x12000000u, 0xFF);
    mem->write16(0x12000002u, 0xFFFF);
    EXPECT_EQ(mem->read32(0x12000000u), 0x12345678u);
}

// Bits 0 and 1 become before & ~value, and the rest of the written half takes the new value. In
// the 64-bit case, 3 & ~2 leaves 1, and the upper bits ...F0 are taken as written, which gives
// ...F1. With value 0 both flags stay set.
TEST_F(MemoryMapTest, CsrWriteOneToClear) {
    uint64_t* regs = mem->gsPrivRegisters();
    struct Case {
        uint64_t before;
        bool wide;
        uint32_t address;
        uint64_t value;
        uint64_t after;
    };
    const Case cases[] = {
        // 32-bit low half: bits 2-31 replaced, SIGNAL/FINISH cleared by 1.
        {0x3, false, 0x12001000u, 0x3, 0x0},
        {0x3, false, 0x12001000u, 0x1, 0x2},
        {0x3, false, 0x12001000u, 0x0, 0x3},
        {0x3, false, 0x12001000u, 0xFFFFFFF0u, 0xFFFFFFF3u},
        {0xAABBCCDD00000003ull, false, 0x12001000u, 0x10, 0xAABBCCDD00000013ull},
        // 32-bit high half: bits 32-63 replaced, low bits untouched.
        {0x3, false, 0x12001004u, 0x12345678u, 0x1234567800000003ull},
        // 64-bit: bits 2-63 replaced, bits 0-1 write one to clear.
        {0x3, true, 0x12001000u, 0xF0000000000000F2ull, 0xF0000000000000F1ull},
    };
    for (const Case& c : cases) {
        // Set through the host pointer, because a guest write would apply the clearing rule and
        // could not set up an arbitrary starting value.
        regs[gsCsrSlot] = c.before;
        if (c.wide) {
            mem->write64(c.address, c.value);
        } else {
            mem->write32(c.address, static_cast<uint32_t>(c.value));
        }
        EXPECT_EQ(mem->csr(), c.after) << std::hex << c.before << " " << c.value;
    }
    // Reads are plain and have no side effect: both halves and then the whole register return the
    // value set here.
    regs[gsCsrSlot] = 0x1122334455667788ull;
    EXPECT_EQ(mem->read32(0x12001000u), 0x55667788u);
    EXPECT_EQ(mem->read32(0x12001004u), 0x11223344u);
    EXPECT_EQ(mem->read64(0x12001000u), 0x1122334455667788ull);
}

// 0xB2000000 translates to 0x12000000 and still misses the registers, since the GS test looks at
// the address before translation. Timer registers differ: 0xB0000000 does reach 0x10000000.
TEST_F(MemoryMapTest, GsBlockIsTestedOnTheUntranslatedAddress) {
    mem->write32(0x12000000u, 0x77u);
    EXPECT_EQ(mem->read32(0xB2000000u), 0u);
    mem->write32(0xB2000000u, 0x99u);
    EXPECT_EQ(mem->read32(0x12000000u), 0x77u);
}

// ---- VU windows ----------------------------------------------------------------

TEST_F(MemoryMapTest, VuMicroStoresCountGenerations) {
    // The counts are compared as differences, so whatever initialisation has already counted does
    // not matter.
    const uint64_t vu1Before = mem->memoryStat(MemoryStat::vu1MicroGeneration);
    const uint64_t vu0Before = mem->memoryStat(MemoryStat::vu0MicroGeneration);
    mem->write32(0x11008000u, 0xDEADBEEFu);
    EXPECT_EQ(get32(mem->vu1Micro()), 0xDEADBEEFu);
    EXPECT_EQ(mem->memoryStat(MemoryStat::vu1MicroGeneration), vu1Before + 1);
    // The count rises by one per store, whatever its width: a byte and a quadword make two.
    mem->write8(0x11000001u, 1);
    mem->write128(0x11000010u, Quad{});
    EXPECT_EQ(mem->memoryStat(MemoryStat::vu0MicroGeneration), vu0Before + 2);
    // Data memory stores count nothing.
    mem->write32(0x1100C000u, 1);
    mem->write32(0x11004000u, 1);
    EXPECT_EQ(mem->memoryStat(MemoryStat::vu1MicroGeneration), vu1Before + 1);
    EXPECT_EQ(mem->memoryStat(MemoryStat::vu0MicroGeneration), vu0Before + 2);
    // Between VU0 micro and data memory there is no window.
    mem->write32(0x11001000u, 5);
    EXPECT_EQ(mem->read32(0x11001000u), 0u);
}

TEST_F(MemoryMapTest, Vu1WindowTellsTheObserverAndCountsWithThePerfLog) {
    std::vector<int> events;
    setVifObserver([&](int e) { events.push_back(e); });
    setMemorySwitches(MemorySwitches{.memoryPerfLog = true});
    // The counters may already hold earlier counts, so they are read before and after, and only
    // the difference of entry 0 is checked.
    uint64_t before[5], after[5];
    readRegisterPollCounters(before);
    mem->read32(0x1100C000u);
    mem->write32(0x11008010u, 1);
    mem->read32(0x11000000u); // VU0: neither
    readRegisterPollCounters(after);
    // One event for the data read and one for the micro store, so both directions and both VU1
    // blocks report. The VU0 read adds neither an event nor a count.
    EXPECT_EQ(events, (std::vector<int>{6, 6}));
    EXPECT_EQ(after[0] - before[0], 2u);
}

// ---- Register space through the memory paths --------------------------------------

TEST_F(MemoryMapTest, ChcrReadThroughSixtyFourBitsKeepsStr) {
    // DMAE off so that the CHCR write only stores.
    mem->write32(0x1000E000u, 0);
    mem->write32(0x10008000u, 0x105u);
    mem->write32(0x10008004u, 0x77u);
    // The order of these reads matters. The 64-bit read shows the stored word with bit 0x100 still
    // set; the 32-bit read returns it without that bit and also clears it in the store, which the
    // second 64-bit read shows as 0x005.
    EXPECT_EQ(mem->read64(0x10008000u), 0x0000007700000105ull);
    EXPECT_EQ(mem->read32(0x10008000u), 0x005u);
    EXPECT_EQ(mem->read64(0x10008000u), 0x0000007700000005ull);
    // The KSEG1 view goes through two register reads.
    mem->writeIORegister(0x10000010u, 0x83u); // T0_MODE
    EXPECT_EQ(mem->read64(0xB0000010u), 0x83u);
    // The raw view of a timer register shows the map, which timers bypass.
    EXPECT_EQ(mem->read64(0x10000010u), 0u);
}

TEST_F(MemoryMapTest, NarrowRegisterAccessesMergeIntoTheWord) {
    // Little-endian lanes: byte 1 of 0x11223344 is 0x33 and the halfword at +2 is 0x1122. Storing
    // 0xAA at +3 replaces only the top byte.
    mem->write32(0x10003000u, 0x11223344u); // GIF_CTRL: stored only
    EXPECT_EQ(mem->read8(0x10003001u), 0x33u);
    EXPECT_EQ(mem->read16(0x10003002u), 0x1122u);
    mem->write8(0x10003003u, 0xAA);
    EXPECT_EQ(mem->read32(0x10003000u), 0xAA223344u);
    mem->write16(0x10003000u, 0xBEEF);
    EXPECT_EQ(mem->read32(0x10003000u), 0xAA22BEEFu);
    // A byte write to a timer merges into the timer's own value.
    mem->write8(0x10000801u, 0x12);
    EXPECT_EQ(mem->timer(1).count, 0x1200u);
    // Register space through write128 becomes four word writes.
    mem->write128(0x10003040u, Quad::fromHalves(0x0000000200000001ull, 0x0000000400000003ull));
    EXPECT_EQ(mem->read32(0x10003040u), 1u);
    EXPECT_EQ(mem->read32(0x1000304Cu), 4u);
}

TEST_F(MemoryMapTest, FifoWritesRunTheVifStreams) {
    // STCYCL 0x0204 on VIF0 and VIF1.
    Quad q = Quad::fromHalves(0x01000204u, 0);
    mem->write128(0x10004000u, q);
    EXPECT_EQ(mem->vif0Regs().cycle, 0x0204u);
    // The FIFO is reached through KSEG1 too, so it is matched on the translated address.
    mem->write128(0xB0005000u, q);
    EXPECT_EQ(mem->vif1Regs().cycle, 0x0204u);

    // A send hook that takes the bytes keeps them from this thread.
    std::vector<std::vector<uint8_t>> taken;
    setVif1SendHook([&](PS2Memory&, std::vector<uint8_t>& bytes) {
        taken.push_back(std::move(bytes));
        return true;
    });
    mem->write128(0x10005000u, Quad::fromHalves(0x01000101u, 0));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].size(), 16u);
    // The hook took the new STCYCL, so the cycle register keeps 0x0204 instead of changing to
    // 0x0101.
    EXPECT_EQ(mem->vif1Regs().cycle, 0x0204u);
}

// ---- Host views -------------------------------------------------------------------

TEST_F(MemoryMapTest, GuestQuadPointerAndCopyGuestRange) {
    // Here 0x80000010 means the scratchpad, while read32 treats the same range as RDRAM. Only the
    // low offsets behave so: 0x81FFFFF0 below resolves to RDRAM. A full 16 bytes must fit, so
    // 0x3FF8 + 16 gives null, as do registers and unmapped addresses, which do not throw here.
    EXPECT_EQ(mem->guestQuadPointer(0x80000010u), mem->scratchpad() + 0x10); // DMA convention
    EXPECT_EQ(mem->guestQuadPointer(0x70003FF0u), mem->scratchpad() + 0x3FF0);
    EXPECT_EQ(mem->guestQuadPointer(0x70003FF8u), nullptr);
    EXPECT_EQ(mem->guestQuadPointer(0x81FFFFF0u), mem->rdram() + 0x1FFFFF0);
    EXPECT_EQ(mem->guestQuadPointer(0x01FFFFF8u), nullptr);
    EXPECT_EQ(mem->guestQuadPointer(0x10000000u), nullptr);
    EXPECT_EQ(mem->guestQuadPointer(0xC0000000u), nullptr); // TLB miss

    fillPattern(0x100, 32, 1);
    // One byte is already present, to show that the copy appends: 1 + 32 gives 33 elements.
    std::vector<uint8_t> out{9};
    EXPECT_TRUE(mem->copyGuestRange(0x20000100u, 32, out));
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[32], 32);
    // One byte too many at the end of RDRAM, a range running past the scratchpad and an unmapped
    // address. Each returns false and leaves out as it was, with no partial copy.
    EXPECT_FALSE(mem->copyGuestRange(0x01FFFFF0u, 17, out));
    EXPECT_FALSE(mem->copyGuestRange(0x80003FF0u, 32, out));
    EXPECT_FALSE(mem->copyGuestRange(0xE0000000u, 16, out));
    EXPECT_EQ(out.size(), 33u);
    EXPECT_TRUE(mem->copyGuestRange(0x01FFFFF0u, 16, out));
}

// ---- Lifetime ----------------------------------------------------------------------

TEST(MemoryLifetime, ExternalVuBlocksAreUsedClearedAndNotFreed) {
    // Filled with 0xEE so that the zeros found later prove that initialize cleared the borrowed
    // blocks.
    std::vector<uint8_t> vu0m(0x1000, 0xEE), vu0d(0x1000, 0xEE);
    std::vector<uint8_t> vu1m(0x4000, 0xEE), vu1d(0x4000, 0xEE);
    // The blocks must be handed over before initialize, which is where the memory takes them up.
    // The caller keeps ownership and must keep them alive as long as the PS2Memory using them.
    setExternalVu0Memory(vu0m.data(), vu0d.data());
    setExternalVu1Memory(vu1m.data(), vu1d.data());
    {
        PS2Memory m;
        ASSERT_TRUE(m.initialize(PS2Memory::rdramSize));
        EXPECT_EQ(m.vu0Micro(), vu0m.data());
        EXPECT_EQ(m.vu1Data(), vu1d.data());
        EXPECT_TRUE(m.vu1Borrowed());
        EXPECT_EQ(vu0m[5], 0);
        EXPECT_EQ(vu1d[0x3FFF], 0);
        m.write32(0x11008000u, 0x42);
        EXPECT_EQ(vu1m[0], 0x42);
    }
    // Still ours after the memory is gone (ASan would flag a free of them).
    vu1m[0] = 1;
    // Takes back the shared setting before the vectors go away, so that the next memory, here and
    // in later tests, allocates its own blocks.
    setExternalVu0Memory(nullptr, nullptr);
    setExternalVu1Memory(nullptr, nullptr);
    PS2Memory m;
    ASSERT_TRUE(m.initialize(PS2Memory::rdramSize));
    EXPECT_FALSE(m.vu1Borrowed());
    EXPECT_NE(m.vu0Micro(), vu0m.data());
}

TEST(MemoryLifetime, ScratchpadIsPublishedWhileTheMemoryLives) {
    // On the heap so that reset can end its life in mid-test. The pointer is null after
    // construction, set by initialize and null again after destruction.
    auto m = std::make_unique<PS2Memory>();
    EXPECT_EQ(publishedScratchpad(), nullptr);
    ASSERT_TRUE(m->initialize(PS2Memory::rdramSize));
    EXPECT_EQ(publishedScratchpad(), m->scratchpad());
    m.reset();
    EXPECT_EQ(publishedScratchpad(), nullptr);
}

TEST(MemoryLifetime, SmallRdramRequestStillCoversTheWholeMap) {
    PS2Memory m;
    ASSERT_TRUE(m.initialize(0x1000));
    // The last word of 32 MiB, far beyond the 0x1000 bytes requested.
    m.write32(0x01FFFFFCu, 0x5555AAAAu);
    EXPECT_EQ(m.read32(0x01FFFFFCu), 0x5555AAAAu);
}

TEST(MemoryLifetime, AccessesBeforeInitializeAreMemoryFaults) {
    PS2Memory m;
    const Quad q{};
    // Both RDRAM and scratchpad are tried in both directions. The fault must carry the guest
    // address as given, so 0x80000100 is expected and not the translated 0x100.
    const struct {
        const char* name;
        std::function<void()> access;
        uint32_t address;
    } cases[] = {
        {"read8 rdram", [&] { m.read8(0x100); }, 0x100},
        {"read16 scratchpad", [&] { m.read16(0x70000010u); }, 0x70000010u},
        {"read32 rdram", [&] { m.read32(0x80000100u); }, 0x80000100u},
        {"read64 scratchpad", [&] { m.read64(0xF0000008u); }, 0xF0000008u},
        {"read128 rdram", [&] { m.read128(0x1000); }, 0x1000},
        {"write8 scratchpad", [&] { m.write8(0x70000001u, 1); }, 0x70000001u},
        {"write16 rdram", [&] { m.write16(0x102, 1); }, 0x102},
        {"write32 scratchpad", [&] { m.write32(0x70003FFCu, 1); }, 0x70003FFCu},
        {"write64 rdram", [&] { m.write64(0x108, 1); }, 0x108},
        {"write128 rdram", [&] { m.write128(0x110, q); }, 0x110},
    };
    for (const auto& c : cases) {
        try {
            c.access();
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no fault";
        } catch (const GuestMemoryFault& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("not initialized"), std::string::npos) << c.name << ": " << text;
            EXPECT_TRUE(text.ends_with("0x" + hexOf(c.address))) << c.name << ": " << text;
            EXPECT_EQ(e.address(), c.address) << c.name;
        }
    }
    // Devices without a block of their own answer as ever, and DMA starts
    // find no memory to move.
    m.writeIORegister(0x10000020u, 0x55);
    EXPECT_EQ(m.read32(0x10000020u), 0x55u);
    // The register at +0x20 or +0x30 is set before the control register, because writing the
    // control word with bit 0x100 starts the transfer at once. There is no result to compare; the
    // starts must simply return without a fault.
    m.writeIORegister(0x1000D400u + 0x20, 4); // toSPR, normal, 4 quadwords
    m.writeIORegister(0x1000D400u, 0x100);
    m.writeIORegister(0x1000D000u + 0x20, 4); // fromSPR
    m.writeIORegister(0x1000D000u, 0x100);
    m.writeIORegister(0x1000D400u + 0x30, 0x1000); // toSPR chain
    m.writeIORegister(0x1000D400u, 0x104);
    m.writeIORegister(0x10008000u + 0x30, 0x1000); // VIF0 chain
    m.writeIORegister(0x10008000u, 0x104);
    EXPECT_EQ(m.guestQuadPointer(0x1000), nullptr);
}

TEST(MemoryLifetime, InitializeClearsTheMachine) {
    PS2Memory m;
    ASSERT_TRUE(m.initialize(PS2Memory::rdramSize));
    // Puts something in RDRAM, in a register and in the code region list, so that the second
    // initialize has to clear all three.
    m.write32(0x100, 1);
    m.write32(0x10003000u, 7);
    m.registerCodeRegion(0x1000, 0x2000);
    ASSERT_TRUE(m.initialize(PS2Memory::rdramSize));
    EXPECT_EQ(m.read32(0x100), 0u);
    EXPECT_EQ(m.read32(0x10003000u), 0u);
    EXPECT_TRUE(m.codeRegions().empty());
    EXPECT_EQ(m.csr(), 0u);
}

} // namespace
} // namespace veskar2::test
