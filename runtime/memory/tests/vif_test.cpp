/*
 * Feeds hand-built VIF command streams to PS2Memory and checks what they leave in VU memory, in
 * the VIF registers and in the GIF packets sent on. The helpers encode command words and join them
 * to their data, and one run1 or run0 call is one block of the stream. Many streams end with a
 * harmless register code: it takes effect only if the command before it consumed the right number
 * of bytes. Register state stays between calls within a test, and the later DIRECT tests depend on
 * an unfinished image continuing from one block to the next.
 */
#include "memory_fixture.h"

#include <array>

namespace veskar2::test {
namespace {

using Words = std::array<uint32_t, 4>;

// The top byte is 0x60 plus the mask flag, vn and vl; the count, flags and 10-bit address follow
// below it. unpackCode(3, 0, 5, 0, true) gives 0x7C050000. The count is cut to 8 bits, so 256
// encodes as 0.
constexpr uint32_t unpackCode(uint32_t vn, uint32_t vl, uint32_t num, uint32_t address,
                              bool mask = false, bool usn = false, bool flg = false) {
    return ((0x60u | (mask ? 0x10u : 0) | (vn << 2) | vl) << 24) | ((num & 0xFF) << 16) |
           (flg ? 0x8000u : 0) | (usn ? 0x4000u : 0) | (address & 0x3FF);
}
// Command in the top byte, count in bits 16 to 23, immediate in the low half: vifCode(0x4A, 0x7FF,
// 2) is 0x4A0207FF.
constexpr uint32_t vifCode(uint32_t cmd, uint32_t imm, uint32_t num = 0) {
    return (cmd << 24) | ((num & 0xFF) << 16) | (imm & 0xFFFF);
}

class VifTest : public MemoryTest {
public:
    // The base SetUp must come first, because mem is used right after it. The callback copies the
    // bytes, so packets does not depend on the sender's buffer.
    void SetUp() override {
        MemoryTest::SetUp();
        mem->setGifPacketCallback(
            [this](const uint8_t* p, uint32_t n) { packets.emplace_back(p, p + n); });
    }
    void run1(const std::vector<uint8_t>& bytes) {
        mem->processVif1Data(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    void run0(const std::vector<uint8_t>& bytes) {
        mem->processVif0Data(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // Takes a quadword index, not a byte offset. There is no bounds check, so the index must stay
    // below 0x400 here and below 0x100 for vu0.
    Words vu1(uint32_t quad) {
        Words w;
        std::memcpy(w.data(), mem->vu1Data() + quad * 16, 16);
        return w;
    }
    Words vu0(uint32_t quad) {
        Words w;
        std::memcpy(w.data(), mem->vu0Data() + quad * 16, 16);
        return w;
    }
    // Gives the destination a known non-zero value, so a field that was skipped can be told from
    // one written as zero.
    void fillVu1(uint32_t value) {
        for (uint32_t i = 0; i < PS2Memory::vu1MemorySize / 4; ++i) {
            std::memcpy(mem->vu1Data() + i * 4, &value, 4);
        }
    }
    std::vector<std::vector<uint8_t>> packets;
};

std::vector<uint8_t> bytesOf(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        append32(out, w);
    }
    return out;
}

// ---- UNPACK formats --------------------------------------------------------------

struct FormatCase {
    const char* name;
    // vn + 1 is the number of fields and 32 >> vl their width in bits, except for vn 3 with vl 3,
    // which packs four fields into 16 bits.
    uint32_t vn, vl;
    bool usn;
    std::vector<uint8_t> data; // one vector, padded to 4 bytes
    Words expected;            // over a destination of 0xAAAAAAAA
};

class UnpackFormatTest : public VifTest,
                         public ::testing::WithParamInterface<std::tuple<FormatCase, bool>> {};

// Unpacks one vector to quadword 5 and checks its neighbours too, so that a write which is too
// long or misplaced shows.
TEST_P(UnpackFormatTest, WritesTheFields) {
    const FormatCase& c = std::get<0>(GetParam());
    const bool viaMask = std::get<1>(GetParam());
    fillVu1(0xAAAAAAAAu);
    // STMASK 0 then a masked UNPACK takes the general path with the same result.
    std::vector<uint8_t> stream = bytesOf({vifCode(0x20, 0), 0});
    append32(stream, unpackCode(c.vn, c.vl, 1, 5, viaMask, c.usn));
    append(stream, c.data);
    // Read as a code only if UNPACK consumed the data and its padding exactly. V3-16, for example,
    // has 6 bytes of data and must step over 8.
    append32(stream, vifCode(0x07, 0x1234)); // MARK after the padded data
    run1(stream);
    EXPECT_EQ(vu1(5), c.expected);
    EXPECT_EQ(vu1(4), (Words{0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu}));
    EXPECT_EQ(vu1(6), (Words{0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu}));
    EXPECT_EQ(mem->vif1Regs().mark, 0x1234u);
}

// The fill value under a short name; in the expected vectors it marks fields that must stay
// untouched.
constexpr uint32_t A = 0xAAAAAAAAu;

// Each format runs plain and masked. Single values spread to all four fields, while two- and
// three-field formats leave the rest alone. Without usn, narrow fields are sign-extended: 0x8000
// becomes 0xFFFF8000. The mixed V4-5 case is 0x0C41, which is 1 + (2 << 5) + (3 << 10), and so
// gives 1, 2, 3 and 0.
INSTANTIATE_TEST_SUITE_P(
    Vif, UnpackFormatTest,
    ::testing::Combine(
        ::testing::Values(
            FormatCase{"S32",
                       0,
                       0,
                       false,
                       bytesOf({0x12345678u}),
                       {0x12345678u, 0x12345678u, 0x12345678u, 0x12345678u}},
            FormatCase{"S16",
                       0,
                       1,
                       false,
                       {0x00, 0x80, 0, 0},
                       {0xFFFF8000u, 0xFFFF8000u, 0xFFFF8000u, 0xFFFF8000u}},
            FormatCase{"S16u",
                       0,
                       1,
                       true,
                       {0x00, 0x80, 0, 0},
                       {0x00008000u, 0x00008000u, 0x00008000u, 0x00008000u}},
            FormatCase{"S8",
                       0,
                       2,
                       false,
                       {0x80, 0, 0, 0},
                       {0xFFFFFF80u, 0xFFFFFF80u, 0xFFFFFF80u, 0xFFFFFF80u}},
            FormatCase{"S8u", 0, 2, true, {0x80, 0, 0, 0}, {0x80u, 0x80u, 0x80u, 0x80u}},
            FormatCase{"V2_32", 1, 0, false, bytesOf({1, 2}), {1, 2, A, A}},
            FormatCase{"V2_16", 1, 1, false, {0xFF, 0xFF, 0x02, 0x00}, {0xFFFFFFFFu, 2, A, A}},
            FormatCase{"V2_8", 1, 2, true, {0xFE, 0x7F, 0, 0}, {0xFE, 0x7F, A, A}},
            FormatCase{"V3_32", 2, 0, false, bytesOf({1, 2, 3}), {1, 2, 3, A}},
            FormatCase{"V3_16",
                       2,
                       1,
                       false,
                       {0x01, 0x00, 0x00, 0x80, 0x03, 0x00, 0, 0},
                       {1, 0xFFFF8000u, 3, A}},
            FormatCase{"V3_8", 2, 2, false, {0x81, 0x02, 0x03, 0}, {0xFFFFFF81u, 2, 3, A}},
            FormatCase{"V4_32", 3, 0, false, bytesOf({1, 2, 3, 4}), {1, 2, 3, 4}},
            FormatCase{"V4_16",
                       3,
                       1,
                       false,
                       {0x01, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x80},
                       {1, 0xFFFFFFFFu, 3, 0xFFFF8000u}},
            FormatCase{"V4_16u",
                       3,
                       1,
                       true,
                       {0x01, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x80},
                       {1, 0xFFFF, 3, 0x8000}},
            FormatCase{
                "V4_8", 3, 2, false, {0x80, 0x7F, 0xFF, 0x01}, {0xFFFFFF80u, 0x7F, 0xFFFFFFFFu, 1}},
            FormatCase{"V4_8u", 3, 2, true, {0x80, 0x7F, 0xFF, 0x01}, {0x80, 0x7F, 0xFF, 1}},
            // V4-5 keeps its 5-bit fields unscaled.
            FormatCase{"V4_5_all", 3, 3, false, {0xFF, 0xFF, 0, 0}, {31, 31, 31, 1}},
            FormatCase{"V4_5_mixed", 3, 3, false, {0x41, 0x0C, 0, 0}, {1, 2, 3, 0}}),
        ::testing::Bool()),
    [](const auto& info) {
        // Test names must be unique, and each format occurs twice, hence the suffix.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_masked" : "_plain");
    });

TEST_F(VifTest, UndefinedFormatsCopyRawBytesOrNothing) {
    fillVu1(A);
    // vl 3, vn 1: 4 raw bytes over the start of the destination.
    run1(bytesOf({unpackCode(1, 3, 1, 0), 0x44332211u}));
    EXPECT_EQ(vu1(0), (Words{0x44332211u, A, A, A}));
    // With the mask flag they supply nothing: mask 0 keeps the destination.
    run1(bytesOf({vifCode(0x20, 0), 0, unpackCode(1, 3, 1, 1, true), 0x44332211u}));
    // Mask 0 selects data for every field, but this format offers none on the masked path, so the
    // fields keep their value.
    EXPECT_EQ(vu1(1), (Words{A, A, A, A}));
}

// ---- Masks, modes and cycles -------------------------------------------------------

TEST_F(VifTest, MaskSelectsDataRowColumnOrKeep) {
    fillVu1(A);
    // Cycle 0: x data, y row, z column, w keep; cycle 1: all column;
    // cycle 2: all row; cycle 3 and later: all data.
    const uint32_t mask =
        (0 | 1 << 2 | 2 << 4 | 3 << 6) | (0xAAu << 8) | (0x55u << 16) | (0u << 24);
    // With CL and WL at 5 the five vectors form a single write cycle, so the write number runs
    // from 0 to 4 and reaches every byte of the mask. The mask has two bits per field, x lowest: 0
    // data, 1 row, 2 column, 3 keep.
    std::vector<uint8_t> s = bytesOf({vifCode(0x01, 0x0505)}); // CL = WL = 5
    append(s, bytesOf({vifCode(0x20, 0), mask}));
    append(s, bytesOf({vifCode(0x30, 0), 10, 11, 12, 13})); // row
    append(s, bytesOf({vifCode(0x31, 0), 20, 21, 22, 23})); // column
    append32(s, unpackCode(3, 0, 5, 0, true));
    for (uint32_t v = 0; v < 5; ++v) {
        append(s, bytesOf({100 + v, 200 + v, 300 + v, 400 + v}));
    }
    run1(s);
    // A row value is chosen by field, so y gets row[1] = 11. A column value is chosen by write
    // number, so z gets column[0] = 20, and the next write gets 21 in all its fields.
    EXPECT_EQ(vu1(0), (Words{100, 11, 20, A}));
    EXPECT_EQ(vu1(1), (Words{21, 21, 21, 21}));
    EXPECT_EQ(vu1(2), (Words{10, 11, 12, 13}));
    EXPECT_EQ(vu1(3), (Words{103, 203, 303, 403}));
    // The fifth write has no mask byte of its own and uses the fourth again.
    EXPECT_EQ(vu1(4), (Words{104, 204, 304, 404}));
}

TEST_F(VifTest, OffsetAndDifferenceModesAddTheRow) {
    std::vector<uint8_t> s = bytesOf({vifCode(0x30, 0), 1, 2, 3, 4, vifCode(0x05, 1)});
    append32(s, unpackCode(3, 0, 2, 0));
    append(s, bytesOf({10, 20, 30, 40, 10, 20, 30, 40}));
    run1(s);
    // Mode 1 adds the row and leaves it unchanged, so equal data gives equal results twice.
    EXPECT_EQ(vu1(0), (Words{11, 22, 33, 44}));
    EXPECT_EQ(vu1(1), (Words{11, 22, 33, 44}));

    s = bytesOf({vifCode(0x05, 2)});
    append32(s, unpackCode(3, 0, 2, 2));
    append(s, bytesOf({10, 20, 30, 40, 10, 20, 30, 40}));
    run1(s);
    // Mode 2 stores each sum back into the row: x goes 1 + 10 = 11, then 11 + 10 = 21, and w ends
    // at 4 + 40 + 40 = 84. The row values are still those loaded by the first block.
    EXPECT_EQ(vu1(2), (Words{11, 22, 33, 44}));
    EXPECT_EQ(vu1(3), (Words{21, 42, 63, 84}));
    EXPECT_EQ(mem->vif1Regs().row[3], 84u);

    // V4-5 never adds the row.
    run1(bytesOf({unpackCode(3, 3, 1, 4), 0xFFFFu}));
    EXPECT_EQ(vu1(4), (Words{31, 31, 31, 1}));
}

TEST_F(VifTest, FillingWriteUsesTheRowWithoutConsumingData) {
    fillVu1(A);
    std::vector<uint8_t> s = bytesOf({vifCode(0x30, 0), 7, 7, 7, 7, vifCode(0x01, 0x0402)});
    append32(s, unpackCode(0, 0, 8, 0)); // S-32, CL 2, WL 4, num 8: 4 data vectors
    append(s, bytesOf({1, 2, 3, 4}));
    append32(s, vifCode(0x07, 0x55)); // MARK right after the 4 data words
    run1(s);
    // NUM counts the filled writes as well, so 8 writes are two cycles of four. Writes 2, 3, 6 and
    // 7 come from the row and take nothing from the stream.
    const uint32_t expectedX[8] = {1, 2, 7, 7, 3, 4, 7, 7};
    for (uint32_t g = 0; g < 8; ++g) {
        EXPECT_EQ(vu1(g)[0], expectedX[g]) << g;
        EXPECT_EQ(vu1(g)[3], expectedX[g]) << g;
    }
    EXPECT_EQ(vu1(8)[0], A);
    EXPECT_EQ(mem->vif1Regs().mark, 0x55u);
}

// Filling writes whose NUM is not a whole number of write cycles: the last,
// partial cycle takes data only for its first CL writes.
struct FillingCase {
    uint32_t cl, wl, num;
};

// googletest finds this overload by argument lookup and prints the case in words instead of raw
// bytes.
void PrintTo(const FillingCase& c, std::ostream* out) {
    *out << "CL " << c.cl << ", WL " << c.wl << ", NUM " << c.num;
}

class FillingRemainderTest : public VifTest, public ::testing::WithParamInterface<FillingCase> {};

TEST_P(FillingRemainderTest, TakesDataOnlyForTheFirstClWritesOfEachCycle) {
    const FillingCase& c = GetParam();
    fillVu1(A);
    // Each data word would be an STCYCL code if it were read as one.
    const auto dataWord = [](uint32_t k) { return vifCode(0x01, k); };
    std::vector<uint32_t> expectedX;
    uint32_t next = 1;
    for (uint32_t g = 0; g < c.num; ++g) {
        // A write takes data while its place in the cycle is below CL. For CL 2, WL 4, NUM 7 the
        // sequence is data, data, 7, 7, data, data, 7, which makes four data words.
        expectedX.push_back(g % c.wl < c.cl ? dataWord(next++) : 7u);
    }
    const uint32_t dataWords = next - 1;
    const uint32_t cycle = (c.wl << 8) | c.cl;
    std::vector<uint8_t> s = bytesOf({vifCode(0x30, 0), 7, 7, 7, 7, vifCode(0x01, cycle)});
    append32(s, unpackCode(0, 0, c.num, 0)); // S-32
    for (uint32_t k = 1; k <= dataWords; ++k) {
        append32(s, dataWord(k));
    }
    append32(s, vifCode(0x07, 0x55)); // MARK right after the data
    run1(s);
    for (uint32_t g = 0; g < c.num; ++g) {
        EXPECT_EQ(vu1(g)[0], expectedX[g]) << g;
    }
    EXPECT_EQ(vu1(c.num)[0], A);
    // The two checks catch opposite errors. If too few words are consumed, a leftover one runs as
    // STCYCL and overwrites the cycle; if too many are, MARK is swallowed and its value is
    // missing.
    EXPECT_EQ(mem->vif1Regs().cycle, cycle) << "no data word is read as a code";
    EXPECT_EQ(mem->vif1Regs().mark, 0x55u) << "the code after the data is read as a code";
}

// The last cycles stop at different places: NUM 7 ends inside the filled part, NUM 5 with CL 2
// after a single data write. The data words needed are 4, 3, 2 and 6.
INSTANTIATE_TEST_SUITE_P(Cycles, FillingRemainderTest,
                         ::testing::Values(FillingCase{2, 4, 7}, FillingCase{2, 4, 5},
                                           FillingCase{1, 3, 5}, FillingCase{3, 5, 9}),
                         [](const ::testing::TestParamInfo<FillingCase>& info) {
                             const FillingCase& c = info.param;
                             return "cl" + std::to_string(c.cl) + "_wl" + std::to_string(c.wl) +
                                    "_num" + std::to_string(c.num);
                         });

TEST_F(VifTest, SkippingWriteLeavesGaps) {
    fillVu1(A);
    // After WL writes the address jumps to the next multiple of CL, so quadwords 0, 1, 4 and 5 are
    // written. NUM counts only real writes, and all four data words are used.
    std::vector<uint8_t> s = bytesOf({vifCode(0x01, 0x0204)}); // CL 4, WL 2
    append32(s, unpackCode(0, 0, 4, 0));
    append(s, bytesOf({1, 2, 3, 4}));
    run1(s);
    EXPECT_EQ(vu1(0)[0], 1u);
    EXPECT_EQ(vu1(1)[0], 2u);
    EXPECT_EQ(vu1(2)[0], A);
    EXPECT_EQ(vu1(3)[0], A);
    EXPECT_EQ(vu1(4)[0], 3u);
    EXPECT_EQ(vu1(5)[0], 4u);
}

TEST_F(VifTest, FlgAddsTopsAndAddressesWrap) {
    run1(bytesOf({vifCode(0x03, 0x3FE), vifCode(0x02, 0), // BASE, OFFSET: TOPS := BASE
                  unpackCode(0, 0, 3, 1, false, false, true), 5, 6, 7}));
    EXPECT_EQ(mem->vif1Regs().tops, 0x3FEu);
    // The start is 0x3FE + 1 = 0x3FF, the last quadword. The next address, 0x400, wraps to 0, so
    // the three values land at 0x3FF, 0 and 1.
    EXPECT_EQ(vu1(0x3FF)[0], 5u);
    EXPECT_EQ(vu1(0)[0], 6u);
    EXPECT_EQ(vu1(1)[0], 7u);
}

TEST_F(VifTest, ShortDataStopsTheBlock) {
    fillVu1(A);
    run1(bytesOf({unpackCode(3, 0, 2, 0), 1, 2, 3, 4, 5}));
    // Two V4-32 vectors need eight words and five are present. Not even the complete first vector
    // is written, so the length is tested before any store.
    EXPECT_EQ(vu1(0)[0], A);
    // NUM 0 means 256 vectors.
    run1(bytesOf({unpackCode(0, 0, 0, 0), 1}));
    EXPECT_EQ(vu1(0)[0], A);
}

// ---- VIF0 -----------------------------------------------------------------------------

TEST_F(VifTest, Vif0UnpacksOnlyThirtyTwoBitFormats) {
    // VIF0 differs from VIF1 in several ways: S-32 fills x only, an address past the end is
    // dropped instead of wrapping, and filling writes leave memory alone. Skipped V4-16 data must
    // still be stepped over, or its words would be read as codes.
    std::memset(mem->vu0Data(), 0xAA, PS2Memory::vu0MemorySize);
    run0(bytesOf({unpackCode(3, 0, 1, 0), 1, 2, 3, 4,               // V4-32
                  unpackCode(0, 0, 1, 1), 9,                        // S-32: x only
                  unpackCode(3, 1, 1, 2), 0x00020001u, 0x00040003u, // V4-16 skipped
                  unpackCode(0, 0, 2, 0xFF), 5, 6,                  // 0x100 is past VU0 data
                  vifCode(0x01, 0x0402),                            // CL 2, WL 4: no fill
                  unpackCode(0, 0, 4, 0x10), 7, 8}));
    EXPECT_EQ(vu0(0), (Words{1, 2, 3, 4}));
    EXPECT_EQ(vu0(1), (Words{9, A, A, A}));
    EXPECT_EQ(vu0(2), (Words{A, A, A, A}));
    EXPECT_EQ(vu0(0xFF)[0], 5u);
    // With CL 2 and WL 4, NUM 4 consumes two data words. They go to 0x10 and 0x11, and the two
    // filled places keep their old value.
    EXPECT_EQ(vu0(0x10)[0], 7u);
    EXPECT_EQ(vu0(0x11)[0], 8u);
    EXPECT_EQ(vu0(0x12)[0], A);
    EXPECT_EQ(vu0(0x13)[0], A);
}

// Command 0x14 starts a microprogram on VIF1 and 0x50 is DIRECT there. VIF0 stops at either one,
// so the STCYCL behind it has no effect, while the one before it has already run.
TEST_F(VifTest, Vif0EndsAtCodesItDoesNotKnow) {
    run0(bytesOf({vifCode(0x01, 0x0101), vifCode(0x14, 0), vifCode(0x01, 0x0202)}));
    EXPECT_EQ(mem->vif0Regs().cycle, 0x0101u);
    run0(bytesOf({vifCode(0x50, 1), vifCode(0x01, 0x0303)}));
    EXPECT_EQ(mem->vif0Regs().cycle, 0x0101u);
}

// The immediate counts 8-byte instructions: 0x7FF * 8 is 0x3FF8, so the second instruction wraps
// to offset 0. On VIF0 0x1FF * 8 is 0xFF8 and wraps at 0x1000. An upload counts as one generation
// whatever its length, and only VIF1 tells the observer.
TEST_F(VifTest, MpgUploadsWrapAndCount) {
    std::vector<int> events;
    setVifObserver([&](int e) { events.push_back(e); });
    const uint64_t before = mem->memoryStat(MemoryStat::vu1MicroGeneration);
    std::vector<uint8_t> s = bytesOf({vifCode(0x4A, 0x7FF, 2)});
    append(s, bytesOf({1, 2, 3, 4}));
    run1(s);
    EXPECT_EQ(get32(mem->vu1Micro() + 0x3FF8), 1u);
    EXPECT_EQ(get32(mem->vu1Micro() + 0), 3u);
    EXPECT_EQ(mem->memoryStat(MemoryStat::vu1MicroGeneration), before + 1);
    EXPECT_EQ(events, (std::vector<int>{1}));

    s = bytesOf({vifCode(0x4A, 0x1FF, 2)});
    append(s, bytesOf({5, 6, 7, 8}));
    run0(s);
    EXPECT_EQ(get32(mem->vu0Micro() + 0xFF8), 5u);
    EXPECT_EQ(get32(mem->vu0Micro() + 0), 7u);
    EXPECT_EQ(events, (std::vector<int>{1}));
    // Too short: nothing is copied.
    run1(bytesOf({vifCode(0x4A, 0x10, 2), 9}));
    // The target would be 0x10 * 8 = 0x80. Two instructions need four words and one is present, so
    // the copy is dropped as a whole.
    EXPECT_EQ(get32(mem->vu1Micro() + 0x80), 0u);
}

// ---- Register codes and microprogram starts ---------------------------------------------

TEST_F(VifTest, MscalDoubleBuffersAndStartsVu1) {
    // The three starts are traced below: TOPS begins at BASE = 0x100, and each start hands over
    // the current value and then switches between BASE and BASE + OFFSET = 0x180. The program
    // address is the immediate times 8, so 0x10 becomes 0x80.
    std::vector<std::array<uint32_t, 3>> starts;
    std::vector<std::array<uint32_t, 2>> continues;
    mem->setVu1StartCallback([&](uint32_t a, uint32_t top, uint32_t itop) {
        starts.push_back({a, top, itop});
    });
    mem->setVu1ContinueCallback([&](uint32_t top, uint32_t itop) {
        continues.push_back({top, itop});
    });
    run1(bytesOf({vifCode(0x03, 0x100), vifCode(0x02, 0x80), vifCode(0x04, 0x12),
                  vifCode(0x14, 0x10), vifCode(0x15, 0x20), vifCode(0x17, 0)}));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], (std::array<uint32_t, 3>{0x80, 0x100, 0x12}));
    EXPECT_EQ(starts[1], (std::array<uint32_t, 3>{0x100, 0x180, 0x12}));
    ASSERT_EQ(continues.size(), 1u);
    // A continue switches the buffers like a start does. It receives 0x100, and after this third
    // switch TOPS is 0x180 with the DBF bit set.
    EXPECT_EQ(continues[0], (std::array<uint32_t, 2>{0x100, 0x12}));
    EXPECT_EQ(mem->vif1Regs().tops, 0x180u);
    EXPECT_EQ(mem->vif1Regs().stat & vifStatDbf, vifStatDbf);
}

TEST_F(VifTest, RegisterCodesAndStatBits) {
    // Mode keeps two bits, so 7 is stored as 3. Bit 31 of a code raises the interrupt bit in stat,
    // and MARK raises its own.
    run1(bytesOf({vifCode(0x05, 7) | 0x80000000u, vifCode(0x07, 0xBEEF), vifCode(0x20, 0),
                  0x12345678u, vifCode(0x31, 0), 1, 2, 3, 4, vifCode(0x13, 0), 0x5F000000u}));
    VifRegisters& r = mem->vif1Regs();
    EXPECT_EQ(r.mode, 3u);
    EXPECT_EQ(r.mark, 0xBEEFu);
    EXPECT_EQ(r.mask, 0x12345678u);
    EXPECT_EQ(r.col[3], 4u);
    EXPECT_EQ(r.stat & (vifStatMrk | vifStatInt), vifStatMrk | vifStatInt);
    EXPECT_EQ(r.code, 0x5F000000u);
    // A code whose operand is cut off stops the block.
    run1(bytesOf({vifCode(0x30, 0), 9, 9}));
    // STROW needs four words and gets two, so not even the first row register changes.
    EXPECT_EQ(r.row[0], 0u);
}

TEST_F(VifTest, ObserverSeesTheEventsInOrder) {
    std::vector<int> events;
    setVifObserver([&](int e) { events.push_back(e); });
    std::vector<uint8_t> s =
        bytesOf({vifCode(0x11, 0), unpackCode(0, 0, 1, 0), 1, vifCode(0x00, 0), vifCode(0x50, 1)});
    append(s, gifTag(0, true, 2, 0, 0));
    run1(s);
    // Four codes give three events, in stream order; the no-op 0x00 reports nothing.
    EXPECT_EQ(events, (std::vector<int>{2, 8, 3}));
}

// ---- DIRECT and the PATH3 mask ---------------------------------------------------------

TEST_F(VifTest, DirectSendsPath2AndContinuesAnImage) {
    GifPacketBatcher batcher;
    std::vector<std::vector<uint8_t>> delivered;
    batcher.setSink([&](const uint8_t* p, uint32_t n) { delivered.emplace_back(p, p + n); });
    mem->setGifBatcher(&batcher);

    // DIRECT of 41 quadwords: an IMAGE tag of 100 quadwords and 40 of them.
    std::vector<uint8_t> s = bytesOf({0, 0, 0, vifCode(0x51, 41)});
    // The 41 quadwords are the tag and 40 of the 100 it announces, so 60 are still due when the
    // block ends. The reader must remember that number and that the command was 0x51, the HL form.
    append(s, gifTag(100, true, 2, 0, 0));
    for (int i = 0; i < 40; ++i) {
        s.insert(s.end(), 16, static_cast<uint8_t>(i));
    }
    run1(s);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), 41u * 16);
    EXPECT_EQ(mem->directRemaining(), 60u);
    EXPECT_TRUE(mem->directRemainingHl());

    // 25 quadwords later in another block, then the last 35.
    std::vector<uint8_t> more(25 * 16, 0x77);
    run1(more);
    ASSERT_EQ(delivered.size(), 2u);
    // The block holds raw image data without a tag, so one is put in front: 25 + 1 quadwords. Its
    // count is the 25 that follow it, and bit 15, the end flag, stays clear because 60 - 25 = 35
    // are still due.
    EXPECT_EQ(delivered[1].size(), 26u * 16);
    uint64_t tag;
    std::memcpy(&tag, delivered[1].data(), 8);
    EXPECT_EQ(tag, 25u | (2ull << 58));
    EXPECT_EQ(delivered[1][16], 0x77);
    EXPECT_EQ(mem->directRemaining(), 35u);

    std::vector<uint8_t> last(35 * 16, 0x66);
    // Placed directly after the last image bytes: it is read as a code only if the remaining count
    // ends the image at exactly 35 quadwords.
    append(last, bytesOf({vifCode(0x01, 0x0909)}));
    run1(last);
    ASSERT_EQ(delivered.size(), 3u);
    std::memcpy(&tag, delivered[2].data(), 8);
    // The piece that completes the image carries the end flag 0x8000, taken over from the first
    // tag.
    EXPECT_EQ(tag, 35u | 0x8000u | (2ull << 58));
    EXPECT_EQ(mem->directRemaining(), 0u);
    EXPECT_FALSE(mem->directRemainingHl());
    // The code after the image ran.
    EXPECT_EQ(mem->vif1Regs().cycle, 0x0909u);
    // The batcher is a local, so the memory must let go of its pointer before the test returns.
    mem->setGifBatcher(nullptr);
}

TEST_F(VifTest, DirectZeroMeansTheMostAndIsCutToTheData) {
    // Three zero words put the DIRECT data on a 16-byte boundary. An immediate of 0 asks for the
    // largest size, which is cut to the whole quadwords present: tag and one data quadword, 32
    // bytes. The 4-byte tail belongs to the DIRECT, so its STCYCL does not run.
    std::vector<uint8_t> s = bytesOf({0, 0, 0, vifCode(0x50, 0)});
    append(s, gifTag(1, true, 0, 1, 0));
    s.insert(s.end(), 16, 0);
    append(s, bytesOf({vifCode(0x01, 0x0505)})); // part of the cut DIRECT's tail
    run1(s);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 32u);
    EXPECT_EQ(mem->vif1Regs().cycle, 0u);
    EXPECT_EQ(mem->directRemaining(), 0u);
}

TEST_F(VifTest, DirectWithATruncatedPackedTagLeavesNoContinuation) {
    std::vector<uint8_t> s = bytesOf({0, 0, 0, vifCode(0x50, 2)});
    // The tag announces four loops and only one quadword follows. Unlike an IMAGE tag, a cut
    // PACKED one leaves nothing due, so the next block starts with codes again. What was present
    // is still sent.
    append(s, gifTag(4, true, 0, 1, 0));
    s.insert(s.end(), 16, 0);
    run1(s);
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(mem->directRemaining(), 0u);
}

TEST_F(VifTest, MaskedPath3IsHeldAndDeliveredInOrder) {
    const std::vector<uint8_t> a = gifTag(0, false, 0, 1, 0x11);
    const std::vector<uint8_t> b = gifTag(0, false, 0, 1, 0x22);
    const std::vector<uint8_t> c = gifTag(0, false, 0, 1, 0x33);
    // Bit 15 of this code's immediate sets the mask and 0 clears it. While it is set, PATH3
    // packets wait in a queue and PATH2 goes straight through, so c arrives first.
    run1(bytesOf({vifCode(0x06, 0x8000)}));
    EXPECT_TRUE(mem->path3Masked());
    mem->submitGifPacket(3, a.data(), 16, false, false);
    mem->submitGifPacket(3, b.data(), 16, false, false);
    mem->submitGifPacket(2, c.data(), 16, false, false); // other paths pass
    EXPECT_EQ(packets, (std::vector<std::vector<uint8_t>>{c}));
    EXPECT_EQ(mem->heldPath3Packets(), 2u);
    run1(bytesOf({vifCode(0x06, 0)}));
    // Submitted after the unmasking, so it must come behind the held a and b. Sending it ahead of
    // them would break PATH3 order.
    mem->submitGifPacket(3, c.data(), 16, false, false);
    EXPECT_EQ(packets, (std::vector<std::vector<uint8_t>>{c, a, b, c}));

    // A VIF1 reset unmasks and delivers what was held.
    packets.clear();
    run1(bytesOf({vifCode(0x06, 0x8000)}));
    mem->submitGifPacket(3, a.data(), 16, false, false);
    // The reset drops the mask but must not drop the queue: the held packet still arrives.
    mem->writeIORegister(0x10003C10u, 1);
    EXPECT_FALSE(mem->path3Masked());
    EXPECT_EQ(packets, (std::vector<std::vector<uint8_t>>{a}));
}

// A packet needs at least one 16-byte tag, so 15 bytes are refused, and so is a null pointer even
// with a sufficient size.
TEST_F(VifTest, ShortPacketsAreNotSent) {
    const std::vector<uint8_t> a = gifTag(0, false, 0, 1, 0);
    mem->submitGifPacket(1, a.data(), 15, true, false);
    mem->submitGifPacket(1, nullptr, 16, true, false);
    EXPECT_TRUE(packets.empty());
}

} // namespace
} // namespace veskar2::test
