// The IPU on the host: the bit reader over the input FIFO, the restartable
// commands, the MPEG variable-length code tables as direct lookups, the
// dequantisers, the IDCT and the colour converter.

#include "runtime/movie/ipu_core.h"
#include "runtime/movie/movie_pictures.h"

#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace veskar2 {
namespace {

// Turns command writes and a byte stream into decoded macroblocks, converted pixels or a single
// decoded value. A command is stored and run at once; its bits come through peekBits and getBits,
// and the bulk data it makes goes through appendOutput to output_, which readers see once tick has
// let enough cycles pass. When input runs out, the command stays pending with its place in
// progress_, and writeInFifo or resumeFromDma runs it again from the last finished step. A step
// therefore does its reads before it changes state that a second try would change twice. The
// lookup tables are built once and shared between cores.
constexpr uint32_t regCommand = 0x10002000;
constexpr uint32_t regControl = 0x10002010;
constexpr uint32_t regBitPosition = 0x10002020;
constexpr uint32_t regTop = 0x10002030;
// The control bits a write can set, 16-17 and 20-26. The decoders below read them as DC precision
// (16-17), alternate scan (20), second coefficient table (21), non-linear quantiser (22), the
// mpeg1 rules (23) and picture type (24-26). The error, start code and busy bits lie outside the
// mask because readRegister builds them from the core's own flags.
constexpr uint32_t controlMask = 0x07F30000;

// ---- Tables ------------------------------------------------------------------------

struct Code {
    // The code as a string of '0' and '1' characters, the first character being the bit that comes
    // first in the stream.
    const char* bits;
    int value;
};

// A direct lookup over the next `width` bits: length 0 marks no code.
struct Lookup {
    unsigned width = 0;
    std::vector<uint8_t> length;
    std::vector<int16_t> value;

    // Left-aligns each code in a w-bit index and fills every index that begins with it, so one
    // read of w bits gives both value and length. With w = 11, "011" has prefix 3 and n = 3, so
    // entries 768 to 1023 get length 3 and value 2. No code may be longer than w, since w - n is
    // unsigned, and none may begin with another, since the later one would overwrite the earlier.
    void build(unsigned w, std::initializer_list<Code> codes) {
        width = w;
        length.assign(size_t{1} << w, 0);
        value.assign(size_t{1} << w, 0);
        for (const Code& c : codes) {
            const unsigned n = static_cast<unsigned>(std::strlen(c.bits));
            uint32_t prefix = 0;
            for (unsigned i = 0; i < n; ++i)
                prefix = (prefix << 1) | uint32_t(c.bits[i] == '1');
            const uint32_t first = prefix << (w - n);
            for (uint32_t k = 0; k < (1u << (w - n)); ++k) {
                length[first + k] = static_cast<uint8_t>(n);
                value[first + k] = static_cast<int16_t>(c.value);
            }
        }
    }
};

// A DCT coefficient code: kind 1 run/level (a sign bit follows), 2 escape,
// 3 end of block; 0 none.
struct DctEntry {
    uint8_t kind = 0;
    // Bits of the code itself; the sign bit of a run/level code and the run and level of an escape
    // are not counted and are read separately.
    uint8_t length = 0;
    uint8_t run = 0;
    uint8_t level = 0;
};

struct RunLevel {
    const char* bits;
    int run;
    int level;
};

// B.14 without its end-of-block, escape and first-coefficient codes.
constexpr RunLevel tableZero[] = {
    {"11", 0, 1},
    {"011", 1, 1},
    {"0100", 0, 2},
    {"0101", 2, 1},
    {"00101", 0, 3},
    {"00111", 3, 1},
    {"00110", 4, 1},
    {"000110", 1, 2},
    {"000111", 5, 1},
    {"000101", 6, 1},
    {"000100", 7, 1},
    {"0000110", 0, 4},
    {"0000100", 2, 2},
    {"0000111", 8, 1},
    {"0000101", 9, 1},
    {"00100110", 0, 5},
    {"00100001", 0, 6},
    {"00100101", 1, 3},
    {"00100100", 3, 2},
    {"00100111", 10, 1},
    {"00100011", 11, 1},
    {"00100010", 12, 1},
    {"00100000", 13, 1},
    {"0000001010", 0, 7},
    {"0000001100", 1, 4},
    {"0000001011", 2, 3},
    {"0000001111", 4, 2},
    {"0000001001", 5, 2},
    {"0000001110", 14, 1},
    {"0000001101", 15, 1},
    {"0000001000", 16, 1},
    {"000000011101", 0, 8},
    {"000000011000", 0, 9},
    {"000000010011", 0, 10},
    {"000000010000", 0, 11},
    {"000000011011", 1, 5},
    {"000000010100", 2, 4},
    {"000000011100", 3, 3},
    {"000000010010", 4, 3},
    {"000000011110", 6, 2},
    {"000000010101", 7, 2},
    {"000000010001", 8, 2},
    {"000000011111", 17, 1},
    {"000000011010", 18, 1},
    {"000000011001", 19, 1},
    {"000000010111", 20, 1},
    {"000000010110", 21, 1},
    {"0000000011010", 0, 12},
    {"0000000011001", 0, 13},
    {"0000000011000", 0, 14},
    {"0000000010111", 0, 15},
    {"0000000010110", 1, 6},
    {"0000000010101", 1, 7},
    {"0000000010100", 2, 5},
    {"0000000010011", 3, 4},
    {"0000000010010", 5, 3},
    {"0000000010001", 9, 2},
    {"0000000010000", 10, 2},
    {"0000000011111", 22, 1},
    {"0000000011110", 23, 1},
    {"0000000011101", 24, 1},
    {"0000000011100", 25, 1},
    {"0000000011011", 26, 1},
    {"00000000011111", 0, 16},
    {"00000000011110", 0, 17},
    {"00000000011101", 0, 18},
    {"00000000011100", 0, 19},
    {"00000000011011", 0, 20},
    {"00000000011010", 0, 21},
    {"00000000011001", 0, 22},
    {"00000000011000", 0, 23},
    {"00000000010111", 0, 24},
    {"00000000010110", 0, 25},
    {"00000000010101", 0, 26},
    {"00000000010100", 0, 27},
    {"00000000010011", 0, 28},
    {"00000000010010", 0, 29},
    {"00000000010001", 0, 30},
    {"00000000010000", 0, 31},
    {"000000000011000", 0, 32},
    {"000000000010111", 0, 33},
    {"000000000010110", 0, 34},
    {"000000000010101", 0, 35},
    {"000000000010100", 0, 36},
    {"000000000010011", 0, 37},
    {"000000000010010", 0, 38},
    {"000000000010001", 0, 39},
    {"000000000010000", 0, 40},
    {"000000000011111", 1, 8},
    {"000000000011110", 1, 9},
    {"000000000011101", 1, 10},
    {"000000000011100", 1, 11},
    {"000000000011011", 1, 12},
    {"000000000011010", 1, 13},
    {"000000000011001", 1, 14},
    {"0000000000010011", 1, 15},
    {"0000000000010010", 1, 16},
    {"0000000000010001", 1, 17},
    {"0000000000010000", 1, 18},
    {"0000000000010100", 6, 3},
    {"0000000000011010", 11, 2},
    {"0000000000011001", 12, 2},
    {"0000000000011000", 13, 2},
    {"0000000000010111", 14, 2},
    {"0000000000010110", 15, 2},
    {"0000000000010101", 16, 2},
    {"0000000000011111", 27, 1},
    {"0000000000011110", 28, 1},
    {"0000000000011101", 29, 1},
    {"0000000000011100", 30, 1},
    {"0000000000011011", 31, 1},
};

// B.15: the short codes of its own; the codes of 13 bits and more are those
// of B.14 (without its run 0, levels 12-15, which are short here).
constexpr RunLevel tableOne[] = {
    {"10", 0, 1},
    {"010", 1, 1},
    {"110", 0, 2},
    {"00101", 2, 1},
    {"0111", 0, 3},
    {"00111", 3, 1},
    {"000110", 4, 1},
    {"00110", 1, 2},
    {"000111", 5, 1},
    {"0000110", 6, 1},
    {"0000100", 7, 1},
    {"11100", 0, 4},
    {"0000111", 2, 2},
    {"0000101", 8, 1},
    {"1111000", 9, 1},
    {"11101", 0, 5},
    {"000101", 0, 6},
    {"1111001", 1, 3},
    {"00100110", 3, 2},
    {"1111010", 10, 1},
    {"00100001", 11, 1},
    {"00100101", 12, 1},
    {"00100100", 13, 1},
    {"000100", 0, 7},
    {"00100111", 1, 4},
    {"11111100", 2, 3},
    {"11111101", 4, 2},
    {"000000100", 5, 2},
    {"000000101", 14, 1},
    {"000000111", 15, 1},
    {"0000001101", 16, 1},
    {"1111011", 0, 8},
    {"1111100", 0, 9},
    {"00100011", 0, 10},
    {"00100010", 0, 11},
    {"00100000", 1, 5},
    {"0000001100", 2, 4},
    {"000000011100", 3, 3},
    {"000000010010", 4, 3},
    {"000000011110", 6, 2},
    {"000000010101", 7, 2},
    {"000000010001", 8, 2},
    {"000000011111", 17, 1},
    {"000000011010", 18, 1},
    {"000000011001", 19, 1},
    {"000000010111", 20, 1},
    {"000000010110", 21, 1},
    {"11111010", 0, 12},
    {"11111011", 0, 13},
    {"11111110", 0, 14},
    {"11111111", 0, 15},
};

struct Tables {
    Lookup dcLuma, dcChroma, addressIncrement, pattern, motion;
    // Indexed by the picture type from the control register; entry 0 repeats entry 1.
    Lookup macroblockType[5];
    std::vector<DctEntry> dct[2];
    int zigzag[64];
    int alternate[64];
    int nonLinear[32];
    double basis[8][8];
};

// Builds a 16-bit direct lookup in the way Lookup::build does, but with run and level in the
// entry. The escape "000001", for example, has prefix 1 and fills entries 1024 to 2047. The
// end-of-block code is a parameter because the two tables differ in it: "10" in the first, "0110"
// in the second.
void fillDct(std::vector<DctEntry>& table, const RunLevel* codes, size_t count,
             const char* endOfBlock) {
    table.assign(65536, DctEntry{});
    auto put = [&](const char* bits, DctEntry e) {
        const unsigned n = static_cast<unsigned>(std::strlen(bits));
        uint32_t prefix = 0;
        for (unsigned i = 0; i < n; ++i)
            prefix = (prefix << 1) | uint32_t(bits[i] == '1');
        const uint32_t first = prefix << (16 - n);
        e.length = static_cast<uint8_t>(n);
        for (uint32_t k = 0; k < (1u << (16 - n)); ++k)
            table[first + k] = e;
    };
    for (size_t i = 0; i < count; ++i)
        put(codes[i].bits, DctEntry{1, 0, uint8_t(codes[i].run), uint8_t(codes[i].level)});
    put("000001", DctEntry{2, 0, 0, 0});
    put(endOfBlock, DctEntry{3, 0, 0, 0});
}

// The lambda fills the static object under call_once, so cores on different threads can ask for
// the tables at the same time; afterwards they are read without a lock and must stay unchanged.
const Tables& tables() {
    static Tables t;
    static std::once_flag once;
    std::call_once(once, [] {
        t.dcLuma.build(10, {{"100", 0},
                            {"00", 1},
                            {"01", 2},
                            {"101", 3},
                            {"110", 4},
                            {"1110", 5},
                            {"11110", 6},
                            {"111110", 7},
                            {"1111110", 8},
                            {"11111110", 9},
                            {"111111110", 10},
                            {"111111111", 11}});
        t.dcChroma.build(10, {{"00", 0},
                              {"01", 1},
                              {"10", 2},
                              {"110", 3},
                              {"1110", 4},
                              {"11110", 5},
                              {"111110", 6},
                              {"1111110", 7},
                              {"11111110", 8},
                              {"111111110", 9},
                              {"1111111110", 10},
                              {"1111111111", 11}});
        // Values 34 and 35 are not increments: 34 is the escape that adds 33 to the next
        // increment, and 35 is stuffing that adds nothing. intraSliceDecode applies them;
        // variableLengthDecode reports them to the guest with the two numbers swapped.
        t.addressIncrement.build(11, {{"1", 1},
                                      {"011", 2},
                                      {"010", 3},
                                      {"0011", 4},
                                      {"0010", 5},
                                      {"00011", 6},
                                      {"00010", 7},
                                      {"0000111", 8},
                                      {"0000110", 9},
                                      {"00001011", 10},
                                      {"00001010", 11},
                                      {"00001001", 12},
                                      {"00001000", 13},
                                      {"00000111", 14},
                                      {"00000110", 15},
                                      {"0000010111", 16},
                                      {"0000010110", 17},
                                      {"0000010101", 18},
                                      {"0000010100", 19},
                                      {"0000010011", 20},
                                      {"0000010010", 21},
                                      {"00000100011", 22},
                                      {"00000100010", 23},
                                      {"00000100001", 24},
                                      {"00000100000", 25},
                                      {"00000011111", 26},
                                      {"00000011110", 27},
                                      {"00000011101", 28},
                                      {"00000011100", 29},
                                      {"00000011011", 30},
                                      {"00000011010", 31},
                                      {"00000011001", 32},
                                      {"00000011000", 33},
                                      {"00000001000", 34},
                                      {"00000001111", 35}});
        // The values are six-bit masks with block 0 in the highest bit (32) and block 5 in the
        // lowest. 60 is 111100, the four luminance blocks without chroma. The last code has the
        // value 0, so a valid code is told from an invalid one by its length, not its value.
        t.pattern.build(
            9, {{"111", 60},       {"1101", 4},       {"1100", 8},       {"1011", 16},
                {"1010", 32},      {"10011", 12},     {"10010", 48},     {"10001", 20},
                {"10000", 40},     {"01111", 28},     {"01110", 44},     {"01101", 52},
                {"01100", 56},     {"01011", 1},      {"01010", 61},     {"01001", 2},
                {"01000", 62},     {"001111", 24},    {"001110", 36},    {"001101", 3},
                {"001100", 63},    {"0010111", 5},    {"0010110", 9},    {"0010101", 17},
                {"0010100", 33},   {"0010011", 6},    {"0010010", 10},   {"0010001", 18},
                {"0010000", 34},   {"00011111", 7},   {"00011110", 11},  {"00011101", 19},
                {"00011100", 35},  {"00011011", 13},  {"00011010", 49},  {"00011001", 21},
                {"00011000", 41},  {"00010111", 14},  {"00010110", 50},  {"00010101", 22},
                {"00010100", 42},  {"00010011", 15},  {"00010010", 51},  {"00010001", 23},
                {"00010000", 43},  {"00001111", 25},  {"00001110", 37},  {"00001101", 26},
                {"00001100", 38},  {"00001011", 29},  {"00001010", 45},  {"00001001", 53},
                {"00001000", 57},  {"00000111", 30},  {"00000110", 46},  {"00000101", 54},
                {"00000100", 58},  {"000000111", 31}, {"000000110", 47}, {"000000101", 55},
                {"000000100", 59}, {"000000011", 27}, {"000000010", 39}, {"000000001", 0}});
        t.macroblockType[1].build(6, {{"1", 0x01}, {"01", 0x11}});
        t.macroblockType[2].build(6, {{"1", 0x0A},
                                      {"01", 0x02},
                                      {"001", 0x08},
                                      {"00011", 0x01},
                                      {"00010", 0x1A},
                                      {"00001", 0x12},
                                      {"000001", 0x11}});
        t.macroblockType[3].build(6, {{"10", 0x0C},
                                      {"11", 0x0E},
                                      {"010", 0x04},
                                      {"011", 0x06},
                                      {"0010", 0x08},
                                      {"0011", 0x0A},
                                      {"00011", 0x01},
                                      {"00010", 0x1E},
                                      {"000011", 0x1A},
                                      {"000010", 0x16},
                                      {"000001", 0x11}});
        t.macroblockType[4].build(6, {{"1", 0x01}});
        // A copy, so it has to come after entry 1 has been built.
        t.macroblockType[0] = t.macroblockType[1];
        // Magnitudes only; variableLengthDecode reads the sign as one more bit after the code.
        t.motion.build(10, {{"1", 0},
                            {"01", 1},
                            {"001", 2},
                            {"0001", 3},
                            {"000011", 4},
                            {"0000101", 5},
                            {"0000100", 6},
                            {"0000011", 7},
                            {"000001011", 8},
                            {"000001010", 9},
                            {"000001001", 10},
                            {"0000010001", 11},
                            {"0000010000", 12},
                            {"0000001111", 13},
                            {"0000001110", 14},
                            {"0000001101", 15},
                            {"0000001100", 16}});
        fillDct(t.dct[0], tableZero, sizeof tableZero / sizeof tableZero[0], "10");
        // The second table is its own short codes plus the long codes of the first. Run 0 with
        // levels 12 to 15 is left out of the copy, because otherwise level 12 would be reachable
        // both by "11111010" and by the 13-bit code of the first table.
        std::vector<RunLevel> one(std::begin(tableOne), std::end(tableOne));
        for (const RunLevel& code : tableZero)
            if (std::strlen(code.bits) >= 13 &&
                !(code.run == 0 && code.level >= 12 && code.level <= 15))
                one.push_back(code);
        fillDct(t.dct[1], one.data(), one.size(), "0110");
        static constexpr int zigzag[64] = {
            0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
        static constexpr int alternate[64] = {
            0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
            4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
            52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};
        static constexpr int nonLinear[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   10, 12,
                                              14, 16, 18, 20, 22, 24, 28, 32, 36,  40, 44,
                                              48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
        std::memcpy(t.zigzag, zigzag, sizeof zigzag);
        std::memcpy(t.alternate, alternate, sizeof alternate);
        std::memcpy(t.nonLinear, nonLinear, sizeof nonLinear);
        // The factor for frequency u at sample x, with the 1/sqrt(2) weight of u = 0 already
        // included, so inverseDct only multiplies and sums.
        for (int x = 0; x < 8; ++x)
            for (int u = 0; u < 8; ++u)
                t.basis[x][u] =
                    (u == 0 ? 1.0 / std::sqrt(2.0) : 1.0) * std::cos((2 * x + 1) * u * M_PI / 16.0);
    });
    return t;
}

// The IDCT of one block: two passes in double precision, then
// floor(sum x 0.25 + 0.5) and the clamp.
void inverseDct(const int16_t* in, int* out, int low, int high) {
    const Tables& t = tables();
    double rows[8][8];
    for (int v = 0; v < 8; ++v) {
        // A row of zeros needs no multiplications, which is common because high frequencies are
        // often absent; its eight sums stay 0.
        bool zero = true;
        for (int u = 0; u < 8; ++u)
            zero = zero && in[v * 8 + u] == 0;
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            if (!zero)
                for (int u = 0; u < 8; ++u)
                    sum += t.basis[x][u] * in[v * 8 + u];
            rows[v][x] = sum;
        }
    }
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v)
                sum += t.basis[y][v] * rows[v][x];
            const int value = static_cast<int>(std::floor(sum * 0.25 + 0.5));
            out[y * 8 + x] = std::clamp(value, low, high);
        }
    }
}

// One bit per command code, set at its first use, so an unsupported command repeated for each
// picture is logged once per process and not once per core.
std::atomic<uint32_t> unsupportedLogged{0};

} // namespace

// Both matrices start flat at 16 and are changed only by command 5, as reset() leaves them alone.
// Asking for the tables here builds them before the first command needs them.
IpuCore::IpuCore() {
    intraMatrix_.fill(16);
    nonIntraMatrix_.fill(16);
    tables();
}

std::unique_ptr<IpuDevice> makeIpuCore() {
    return std::make_unique<IpuCore>();
}

// ---- Registers and FIFOs ---------------------------------------------------------------

void IpuCore::reset() {
    command_ = 0;
    result_ = 0;
    control_ = 0;
    busy_ = pending_ = error_ = startCode_ = false;
    input_.clear();
    bitPos_ = 0;
    output_.clear();
    outputHead_ = 0;
    visibleOutput_ = 0;
    cycleAccumulator_ = 0;
    colourTable_.fill(0);
    threshold0_ = threshold1_ = 0;
    dcPredictor_.fill(0);
    quantiserScale_ = 0;
    progress_.step = 0;
    commit();
}

// The subtraction is unsigned, so an address below the register wraps to a large number and one
// comparison covers its four bytes. A new command replaces one still waiting for input: step 0
// makes it start from its own beginning, while the bit position stays where the old one left it.
// The command runs as far as the input allows before the write returns.
void IpuCore::writeRegister(uint32_t address, uint32_t value) {
    if (address - regCommand <= 3) {
        command_ = value;
        busy_ = pending_ = true;
        progress_.step = 0;
        commit();
        runPendingCommand();
    } else if (address - regControl <= 3) {
        // Bit 30 asks for a reset. It has to run before control_ is stored, because reset() clears
        // that field.
        if ((value & 0x40000000u) != 0)
            reset();
        control_ = value & controlMask;
    }
}

// Input counts leave out the quadwords the bit position has already passed: at bit 300 two
// quadwords, or 32 bytes, are gone. Both counts are in quadwords and stop at 8, although the
// buffers behind them can hold more. Unread output above 128 bytes reports busy even after the
// command has finished, so the guest keeps draining.
uint32_t IpuCore::readRegister(uint32_t address) {
    const uint64_t passed = bitPos_ / 128 * 16;
    const uint64_t inputCount =
        std::min<uint64_t>((input_.size() > passed ? input_.size() - passed : 0) / 16, 8);
    const uint64_t outputCount =
        std::min<uint64_t>(std::min<uint64_t>(visibleOutput_, outputSize()) / 16, 8);
    const bool busy = busy_ || outputSize() > 128;
    switch (address) {
    case regCommand:
        return result_;
    case 0x10002004:
    case 0x10002034:
        return busy ? 0x80000000u : 0;
    case regControl:
        return uint32_t(inputCount) | uint32_t(outputCount) << 4 | uint32_t(error_) << 14 |
               uint32_t(startCode_) << 15 | (control_ & controlMask) | (busy ? 0x80000000u : 0);
    case regBitPosition:
        // The low seven bits are the position within the current quadword: bit 133 reads as 5.
        return uint32_t(inputCount) << 8 | (bitPos_ & 0x7F);
    case regTop:
        // Shows the next 32 bits without consuming them. With fewer than 32 bits to be had the
        // read gives 0, and the exception must be caught here because no command is there to be
        // retried.
        pullInput();
        try {
            return peekBits(32);
        } catch (const Ps2Ipu::NeedInput&) {
            return 0;
        }
    default:
        return 0;
    }
}

// Takes the quadword whatever the fill level, then gives a waiting command another try, which may
// still end up waiting.
void IpuCore::writeInFifo(const uint8_t quad[16]) {
    input_.insert(input_.end(), quad, quad + 16);
    if (pending_)
        runPendingCommand();
}

// Fills the input even with no command pending, so that the counts and the next command find data.
void IpuCore::resumeFromDma() {
    pullInput();
    if (pending_)
        runPendingCommand();
}

// Hands out a whole quadword or nothing: with fewer than 16 visible bytes the destination is
// zeroed and the bytes stay queued.
bool IpuCore::popOutputQuadword(uint8_t destination[16]) {
    if (std::min<uint64_t>(visibleOutput_, outputSize()) < 16) {
        std::memset(destination, 0, 16);
        return false;
    }
    readOutput(destination, 16);
    return true;
}

// Takes the smallest of the bytes asked for, visible and held, and returns that number, which may
// be 0 and need not be a multiple of 16. Reading only advances outputHead_; the storage is emptied
// once the head reaches the end, which saves moving the rest at each read.
uint32_t IpuCore::readOutput(uint8_t* destination, uint32_t byteCount) {
    const auto n = static_cast<uint32_t>(
        std::min<uint64_t>({byteCount, visibleOutput_, uint64_t{outputSize()}}));
    if (n == 0)
        return 0;
    std::memcpy(destination, output_.data() + outputHead_, n);
    outputHead_ += n;
    visibleOutput_ -= n;
    if (outputHead_ == output_.size()) {
        output_.clear();
        outputHead_ = 0;
    }
    return n;
}

uint32_t IpuCore::readyOutputBytes() const {
    return static_cast<uint32_t>(std::min<uint64_t>(visibleOutput_, outputSize()));
}

// New output is hidden until at least 64 cycles have been counted, then everything held appears at
// once. Two ticks of 40 cycles reach 80 and reveal it; the surplus 16 are dropped. Output added
// during the wait joins it without restarting the count. With nothing hidden the count is zeroed,
// so the next output waits its full time.
void IpuCore::tick(uint64_t eeCycles) {
    if (visibleOutput_ < outputSize()) {
        cycleAccumulator_ += eeCycles;
        if (cycleAccumulator_ >= 64) {
            cycleAccumulator_ = 0;
            visibleOutput_ = outputSize();
        }
    } else {
        cycleAccumulator_ = 0;
    }
}

// Leaves visibleOutput_ alone on purpose; tick() is what makes these bytes readable.
void IpuCore::appendOutput(const uint8_t* bytes, size_t n) {
    output_.insert(output_.end(), bytes, bytes + n);
}

// ---- Bit reader --------------------------------------------------------------------------

void IpuCore::pullInput() {
    if (!inputSource_)
        return;
    for (;;) {
        const size_t passed = bitPos_ / 128 * 16;
        const size_t beyond = input_.size() > passed ? input_.size() - passed : 0;
        if (beyond >= 128)
            return;
        const auto wanted = static_cast<uint32_t>((128 - beyond) / 16);
        if (wanted == 0)
            return;
        // The source writes straight into input_, so it must not call back into the core and
        // resize the vector while it fills. The buffer is enlarged first and then cut to what
        // arrived; std::min limits a source that reports more than was asked.
        const size_t at = input_.size();
        input_.resize(at + size_t{wanted} * 16);
        const uint32_t delivered = std::min(inputSource_(input_.data() + at, wanted), wanted);
        input_.resize(at + size_t{delivered} * 16);
        if (delivered == 0)
            return;
    }
}

// Returns the next n bits, at most 32, without moving. It tries the source once when too few are
// held and then throws NeedInput, which runPendingCommand turns into a wait. Callers that peek a
// full table width need that many bits even for a short code, so a one-bit code at the very end of
// the input waits for more data.
uint32_t IpuCore::peekBits(unsigned n) {
    if (n == 0)
        return 0;
    if (bitsHeld() < uint64_t{bitPos_} + n)
        pullInput();
    if (bitsHeld() < uint64_t{bitPos_} + n)
        throw Ps2Ipu::NeedInput{};
    // Five bytes form a 40-bit window, enough because 7 bits of offset plus 32 wanted bits make
    // 39. At bit 13 with n = 4 the window starts at byte 1, moves up by 5 and is shifted down by
    // 36. The mask removes the bits that were pushed above bit 39. Bytes past the end count as
    // zero, but the check above keeps them out of the result.
    uint64_t window = 0;
    const uint32_t first = bitPos_ / 8;
    for (uint32_t i = 0; i < 5 && first + i < input_.size(); ++i)
        window |= uint64_t{input_[first + i]} << (32 - 8 * i);
    window <<= bitPos_ % 8;
    return static_cast<uint32_t>((window >> (40 - n)) & ((uint64_t{1} << n) - 1));
}

uint32_t IpuCore::getBits(unsigned n) {
    // peekBits may throw, so the position moves only after it has succeeded.
    const uint32_t value = peekBits(n);
    bitPos_ += n;
    bitsTaken_ += n;
    return value;
}

// Splits the skip because peekBits handles 32 bits at most, while commands ask for up to 63.
void IpuCore::skipBits(unsigned n) {
    while (n > 0) {
        const unsigned step = std::min(n, 32u);
        getBits(step);
        n -= step;
    }
}

// ---- Commands ------------------------------------------------------------------------------

void IpuCore::runPendingCommand() {
    if (!pending_)
        return;
    try {
        if (execute())
            busy_ = pending_ = false;
    } catch (const Ps2Ipu::NeedInput&) {
        // The step that ran out is taken again from its start; the steps
        // before it stay done.
        bitPos_ = resumeBitPos_;
    }
    dropPassedInput();
    // A finished command leaves the input topped up for the next one; a waiting command has
    // already tried the source itself.
    if (!pending_)
        pullInput();
}

// Removes whole quadwords behind the bit position and rebases it: at bit 300 with four held, 32
// bytes go and the position becomes 44. The minimum matters after command 0, which can set a
// position in data that has not arrived yet. commit() is needed because the saved position counted
// from the old front.
void IpuCore::dropPassedInput() {
    const size_t quads = std::min<size_t>(bitPos_ / 128, input_.size() / 16);
    input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(quads * 16));
    bitPos_ -= static_cast<uint32_t>(quads * 128);
    commit();
}

// Code 10 gives 20 on the linear scale and 12 on the non-linear one; code 31 gives 62 or 112.
int32_t IpuCore::quantiserScale(uint32_t code) const {
    code &= 31;
    return (control_ & (1u << 22)) != 0 ? tables().nonLinear[code] : int32_t(2 * code);
}

// The start value grows with the precision, 128 for 0 and 512 for 2, and decodeBlock shifts by 3
// minus the precision. The resulting DC is therefore 1024 at each setting, which the IDCT turns
// into mid-grey 128.
void IpuCore::resetDcPredictors() {
    const int precision = (control_ >> 16) & 3;
    dcPredictor_.fill(1 << (precision + 7));
}

// Does the command's leading skip of 0 to 63 bits a single time. If the bits run out midway, step
// is still 0 and the whole skip is retried; once done, step 1 keeps a rerun from skipping again.
// It also empties the byte count for gatherBytes.
void IpuCore::skipOnce() {
    if (progress_.step != 0)
        return;
    skipBits(command_ & 0x3F);
    progress_.step = 1;
    progress_.gathered = 0;
    commit();
}

// Collects bytes into progress_.bytes and keeps them across calls, so a large transfer can arrive
// in pieces. The caller zeroes gathered before a new batch and must not ask for more than the
// buffer holds. Off a byte boundary it goes through getBits a byte at a time and may throw; on one
// it copies whole runs and returns false when the input is empty.
bool IpuCore::gatherBytes(uint32_t count) {
    Progress& p = progress_;
    while (p.gathered < count) {
        if (bitPos_ % 8 != 0) {
            p.bytes[p.gathered] = static_cast<uint8_t>(getBits(8));
            ++p.gathered;
            commit();
            continue;
        }
        const size_t at = bitPos_ / 8;
        if (at >= input_.size())
            pullInput();
        if (at >= input_.size())
            return false;
        const size_t n = std::min<size_t>(input_.size() - at, count - p.gathered);
        std::memcpy(p.bytes.data() + p.gathered, input_.data() + at, n);
        p.gathered += static_cast<uint32_t>(n);
        bitPos_ += static_cast<uint32_t>(n * 8);
        bitsTaken_ += n * 8;
        commit();
    }
    return true;
}

// Returns true when the command is over, with or without an error, and false when gatherBytes
// needs more input. startCode_ is cleared by command 0 and by reset(); error_ is cleared by those
// two and by a successful variableLengthDecode.
bool IpuCore::execute() {
    const uint32_t code = command_ >> 28;
    Progress& p = progress_;
    switch (code) {
    case 0:
        // Discards the input and sets the position, 0 to 127, at which the data to come will be
        // read.
        input_.clear();
        error_ = startCode_ = false;
        bitPos_ = command_ & 0x7F;
        commit();
        return true;
    case 1:
        intraSliceDecode();
        return true;
    case 2:
        blockDecode();
        return true;
    case 3:
        skipOnce();
        variableLengthDecode();
        return true;
    case 4:
        skipOnce();
        // Peeked, not read: the bits stay for the next command.
        result_ = peekBits(32);
        return true;
    case 5: {
        skipOnce();
        if (!gatherBytes(64))
            return false;
        std::array<uint8_t, 64>& matrix = (command_ & (1u << 27)) ? nonIntraMatrix_ : intraMatrix_;
        // The bytes arrive in zigzag order and are stored by raster position, so the third byte
        // goes to entry 8. The alternate scan bit has no influence here.
        for (int i = 0; i < 64; ++i)
            matrix[tables().zigzag[i]] = p.bytes[i];
        return true;
    }
    case 6:
        skipOnce();
        if (!gatherBytes(32))
            return false;
        for (int i = 0; i < 16; ++i)
            colourTable_[i] = static_cast<uint16_t>(p.bytes[2 * i] | p.bytes[2 * i + 1] << 8);
        return true;
    case 7: {
        const uint32_t count = command_ & 0x7FF;
        // This command has no leading skip. Setting step to 1 first lets a rerun keep the number
        // of macroblocks already converted and the bytes of the one in progress.
        if (p.step == 0) {
            p.step = 1;
            p.unit = 0;
            p.gathered = 0;
        }
        while (p.unit < count) {
            // 384 bytes make one macroblock: 256 luminance, then 64 Cb at offset 256 and 64 Cr at
            // offset 320.
            if (!gatherBytes(384))
                return false;
            colourConvert(p.bytes.data(), p.bytes.data() + 256, p.bytes.data() + 320,
                          (command_ & (1u << 27)) != 0, (command_ & (1u << 26)) != 0);
            ++p.unit;
            p.gathered = 0;
        }
        return true;
    }
    case 9:
        threshold0_ = command_ & 0x1FF;
        threshold1_ = (command_ >> 16) & 0x1FF;
        return true;
    default:
        if ((unsupportedLogged.fetch_or(1u << code) & (1u << code)) == 0)
            log::print(log::blocks::ipu,
                       "command 0x%x is not emulated; completing it with ECD set\n", code);
        // Completing with an error keeps a guest that polls the busy bit from waiting forever.
        error_ = true;
        return true;
    }
}

// Decodes one code, chosen by command bits 26-27, into result_: bits used in the upper half, value
// in the lower half as 16-bit two's complement. "011" as an address increment gives 0x00030002.
// The failing paths return before consuming bits. Nothing is committed inside, so a shortage
// retries the whole code, and start is taken after the leading skip so that those bits are not
// counted.
void IpuCore::variableLengthDecode() {
    const Tables& t = tables();
    const uint32_t start = bitPos_;
    const unsigned selector = (command_ >> 26) & 3;
    auto fail = [&] {
        result_ = 0;
        error_ = true;
    };
    auto succeed = [&](int value) {
        result_ = (bitPos_ - start) << 16 | (static_cast<uint32_t>(value) & 0xFFFF);
        error_ = false;
    };
    const bool mpeg1 = (control_ & (1u << 23)) != 0;
    switch (selector) {
    case 0: {
        const uint32_t bits = peekBits(11);
        const unsigned n = t.addressIncrement.length[bits];
        const int value = t.addressIncrement.value[bits];
        // Stuffing is accepted under the mpeg1 rules only; otherwise it fails like an unknown
        // code.
        if (n == 0 || (value == 35 && !mpeg1))
            return fail();
        skipBits(n);
        // The escape is reported as 35 and stuffing as 34.
        return succeed(value == 34 ? 35 : value == 35 ? 34 : value);
    }
    case 1: {
        const unsigned type = (control_ >> 24) & 7;
        const Lookup& table = t.macroblockType[type >= 1 && type <= 4 ? type : 1];
        const uint32_t bits = peekBits(6);
        if (table.length[bits] == 0)
            return fail();
        skipBits(table.length[bits]);
        return succeed(table.value[bits]);
    }
    case 2: {
        if (peekBits(1) == 1) {
            skipBits(1);
            return succeed(0);
        }
        const uint32_t bits = peekBits(10);
        const unsigned n = t.motion.length[bits];
        // A length of 0 means no code. The one-bit code for 0 was dealt with above, so what
        // remains is a magnitude followed by its sign: "0001" and then 1 is -3, five bits,
        // reported as 0x0005FFFD.
        if (n <= 1)
            return fail();
        skipBits(n);
        const int magnitude = t.motion.value[bits];
        return succeed(getBits(1) ? -magnitude : magnitude);
    }
    default: {
        // "0" is 0, "10" is 1 and "11" is -1.
        if (getBits(1) == 0)
            return succeed(0);
        return succeed(getBits(1) ? -1 : 1);
    }
    }
}

// ---- Blocks --------------------------------------------------------------------------------

// Decodes block number `block` of the macroblock into progress_.coefficients,
// one coefficient a step. False for undecodable data.
bool IpuCore::decodeBlock(int block, bool intra) {
    const Tables& t = tables();
    Progress& p = progress_;
    const bool mpeg1 = (control_ & (1u << 23)) != 0;
    const int precision = (control_ >> 16) & 3;
    if (!p.blockStarted) {
        int16_t dc = 0;
        int differential = 0;
        // Predictor 0 serves the four luminance blocks, 1 and 2 serve blocks 4 and 5.
        const int component = block < 4 ? 0 : block - 3;
        if (intra) {
            const Lookup& sizes = block < 4 ? t.dcLuma : t.dcChroma;
            const uint32_t bits = peekBits(10);
            if (sizes.length[bits] == 0)
                return false;
            skipBits(sizes.length[bits]);
            const int size = sizes.value[bits];
            if (size > 0) {
                differential = static_cast<int>(getBits(size));
                // A value whose top bit is clear is negative. With size 3, the bits 010 are 2,
                // less than 4, so the result is 2 + 1 - 8 = -5. The predictor is updated after the
                // last read of this step, so a retry cannot add the difference twice. From 128 at
                // precision 0 it becomes 123, and the DC is 123 << 3 = 984.
                if (differential < (1 << (size - 1)))
                    differential += 1 - (1 << size);
            }
            dcPredictor_[component] += differential;
            dc = static_cast<int16_t>(dcPredictor_[component] << (3 - precision));
        }
        p.coefficients.fill(0);
        p.coefficients[0] = dc;
        // The position of the last coefficient written. An intra block already has its DC at 0;
        // starting a non-intra block at -1 lets a first run of 0 land on position 0.
        p.position = intra ? 0 : -1;
        p.firstCoefficient = !intra;
        p.blockStarted = true;
        commit();
    }
    const int* scan = (control_ & (1u << 20)) ? t.alternate : t.zigzag;
    const std::array<uint8_t, 64>& matrix = intra ? intraMatrix_ : nonIntraMatrix_;
    const bool tableOne = intra && (control_ & (1u << 21)) != 0 && !mpeg1;
    const std::vector<DctEntry>& table = t.dct[tableOne ? 1 : 0];
    int16_t* c = p.coefficients.data();
    for (;;) {
        int run = 0, level = 0;
        // Has to be tested before the table lookup, where "10" means end of block; as the first
        // code of a non-intra block it is +1 instead.
        if (p.firstCoefficient && peekBits(1) == 1) {
            // The first coefficient of a non-intra block: '1s' is run 0, level 1.
            skipBits(1);
            level = getBits(1) ? -1 : 1;
        } else {
            const DctEntry& e = table[peekBits(16)];
            if (e.kind == 0)
                return false;
            skipBits(e.length);
            // The end code is consumed without a commit, which is fine because no further bits are
            // read before placeDecodedBlock commits.
            if (e.kind == 3)
                break;
            if (e.kind == 1) {
                run = e.run;
                level = getBits(1) ? -int(e.level) : int(e.level);
            } else {
                run = static_cast<int>(getBits(6));
                if (mpeg1) {
                    // The byte is signed, and two values of it announce a second byte for larger
                    // levels: 0x80 then 56 is 56 - 256 = -200, while 0 then 200 is 200.
                    level = static_cast<int8_t>(getBits(8));
                    if (level == -128)
                        level = static_cast<int>(getBits(8)) - 256;
                    else if (level == 0)
                        level = static_cast<int>(getBits(8));
                } else {
                    // Twelve bits of two's complement: 4095 becomes -1.
                    level = static_cast<int>(getBits(12));
                    if (level >= 2048)
                        level -= 4096;
                }
            }
        }
        const int position = p.position + run + 1;
        // Runs can add up past the end of the block in damaged data; stopping here keeps the scan
        // index within its 64 entries.
        if (position > 63)
            return false;
        const int at = scan[position];
        const int magnitude = std::abs(level);
        // Works on the magnitude so that the shift rounds towards zero for both signs. With level
        // 3, matrix entry 16 and scale 10, intra gives 480 >> 4 = 30 and non-intra gives 1120 >> 5
        // = 35. Under the mpeg1 rules an even result is then moved one towards zero, 30 to 29,
        // before the sign is put back.
        int value = intra ? (magnitude * matrix[at] * quantiserScale_) >> 4
                          : ((2 * magnitude + 1) * matrix[at] * quantiserScale_) >> 5;
        if (mpeg1 && value != 0 && (value & 1) == 0)
            value -= 1;
        if (level < 0)
            value = -value;
        c[at] = static_cast<int16_t>(std::clamp(value, -2048, 2047));
        p.position = position;
        p.firstCoefficient = false;
        commit();
    }
    // Keeps the sum of the coefficients odd: a block with only a DC of 1024 has an even sum, so
    // its last coefficient becomes 1. The mpeg1 rules use the odd values above instead.
    if (!mpeg1) {
        int sum = 0;
        for (int i = 0; i < 64; ++i)
            sum += c[i];
        if ((sum & 1) == 0)
            c[63] ^= 1;
    }
    return true;
}

namespace {

// One block's samples into the macroblock: luminance blocks in their 16 x 16
// quarter (field DCT: every other line), chroma blocks in their own 8 x 8.
void placeBlock(int block, bool fieldDct, const int* samples, int* y, int* cb, int* cr) {
    if (block >= 4) {
        std::memcpy(block == 4 ? cb : cr, samples, 64 * sizeof(int));
        return;
    }
    const int column = 8 * (block & 1);
    const int row = fieldDct ? (block >> 1) : 8 * (block >> 1);
    const int step = fieldDct ? 32 : 16;
    for (int r = 0; r < 8; ++r)
        std::memcpy(y + row * 16 + column + r * step, samples + r * 8, 8 * sizeof(int));
}

} // namespace

// The decoded block through the IDCT into the macroblock; the next block is
// the current one.
void IpuCore::placeDecodedBlock(bool intra) {
    Progress& p = progress_;
    int samples[64];
    // Intra blocks are finished samples and must fit a byte; the others are differences to be
    // added to a prediction, so they keep a sign.
    if (intra)
        inverseDct(p.coefficients.data(), samples, 0, 255);
    else
        inverseDct(p.coefficients.data(), samples, -256, 255);
    placeBlock(p.block, p.fieldDct, samples, p.y.data(), p.cb.data(), p.cr.data());
    ++p.block;
    p.blockStarted = false;
    commit();
}

// Decodes one macroblock to signed 16-bit samples and then looks at what follows it.
// progress_.step says where a retry goes on: skip and setup, pattern, blocks, trailer, start code
// search. Unless command bit 26 is set, the DC predictors carry over from the previous command.
void IpuCore::blockDecode() {
    Progress& p = progress_;
    const bool intra = (command_ & (1u << 27)) != 0;
    enum : uint8_t { pattern = 1, blocks, trailer, startCodeSearch };
    if (p.step == 0) {
        skipBits(command_ & 0x3F);
        quantiserScale_ = quantiserScale((command_ >> 16) & 31);
        if (command_ & (1u << 26))
            resetDcPredictors();
        p.step = pattern;
        commit();
    }
    if (p.step == pattern) {
        p.pattern = 0x3F;
        if (!intra) {
            // An invalid code means no blocks.
            const Lookup& codes = tables().pattern;
            const uint32_t bits = peekBits(9);
            p.pattern = 0;
            if (codes.length[bits] != 0) {
                skipBits(codes.length[bits]);
                p.pattern = static_cast<unsigned>(codes.value[bits]);
            }
        }
        p.fieldDct = (command_ & (1u << 25)) != 0;
        p.block = 0;
        p.blockStarted = false;
        // Blocks missing from the pattern are never written, so they must start at zero; a pattern
        // of 0 still outputs a full macroblock of zeros.
        p.y.fill(0);
        p.cb.fill(0);
        p.cr.fill(0);
        p.step = blocks;
        commit();
    }
    if (p.step == blocks) {
        while (p.block < 6) {
            if ((p.pattern & (32u >> p.block)) == 0) {
                ++p.block;
                continue;
            }
            if (!decodeBlock(p.block, intra)) {
                error_ = true;
                return;
            }
            placeDecodedBlock(intra);
        }
        // 768 bytes are 384 little-endian samples: luminance in the first 512, Cb from 512 and Cr
        // from 640.
        uint8_t out[768];
        for (int i = 0; i < 256; ++i) {
            out[2 * i] = static_cast<uint8_t>(p.y[i]);
            out[2 * i + 1] = static_cast<uint8_t>(p.y[i] >> 8);
        }
        for (int i = 0; i < 64; ++i) {
            out[512 + 2 * i] = static_cast<uint8_t>(p.cb[i]);
            out[512 + 2 * i + 1] = static_cast<uint8_t>(p.cb[i] >> 8);
            out[640 + 2 * i] = static_cast<uint8_t>(p.cr[i]);
            out[640 + 2 * i + 1] = static_cast<uint8_t>(p.cr[i] >> 8);
        }
        appendOutput(out, sizeof out);
        countIpuMovieMacroblock();
        // Set before the next read can throw; otherwise a retry would append and count the same
        // macroblock again.
        p.step = trailer;
    }
    if (p.step == trailer) {
        // A non-zero next byte means more macroblock data follows, and the command is done. The
        // command stays busy until these eight bits arrive, even though its output is already
        // queued.
        if (peekBits(8) != 0)
            return;
        bitPos_ = (bitPos_ + 7) & ~7u;
        p.step = startCodeSearch;
        commit();
    }
    // Steps over zero bytes to the start code prefix 00 00 01. Anything else at this point is an
    // error, unlike in intraSliceDecode, which searches on.
    while (peekBits(24) == 0) {
        skipBits(8);
        commit();
    }
    if (peekBits(24) == 1)
        startCode_ = true;
    else
        error_ = true;
}

// Decodes intra macroblocks one after the other and converts each to pixels, until the slice ends
// or the data is bad. Each state of the loop can be resumed. The predictors are reset once at the
// start and then run on through the slice, as does the quantiser scale until a macroblock brings
// its own.
void IpuCore::intraSliceDecode() {
    Progress& p = progress_;
    const bool rgb16 = (command_ & (1u << 27)) != 0;
    const bool dither = (command_ & (1u << 26)) != 0;
    enum : uint8_t { header = 1, blocks, macroblockEnd, sliceEnd, addressIncrement };
    if (p.step == 0) {
        skipBits(command_ & 0x3F);
        quantiserScale_ = quantiserScale((command_ >> 16) & 31);
        resetDcPredictors();
        p.step = header;
        commit();
    }
    for (;;) {
        switch (p.step) {
        case header: {
            bool quant = false;
            // "1" is a macroblock that keeps the scale, "01" one that brings a new scale, and "00"
            // is invalid. The field DCT bit, present only if command bit 24 says so, comes before
            // the five bits of the scale. The reads share one step, so a shortage repeats the
            // header as a whole.
            if (getBits(1) == 0) {
                if (getBits(1) == 0) {
                    error_ = true;
                    return;
                }
                quant = true;
            }
            bool fieldDct = false;
            if (command_ & (1u << 24))
                fieldDct = getBits(1) != 0;
            if (quant)
                quantiserScale_ = quantiserScale(getBits(5));
            p.fieldDct = fieldDct;
            p.block = 0;
            p.blockStarted = false;
            p.step = blocks;
            commit();
            break;
        }
        case blocks: {
            while (p.block < 6) {
                if (!decodeBlock(p.block, true)) {
                    error_ = true;
                    return;
                }
                placeDecodedBlock(true);
            }
            uint8_t Y[256], Cb[64], Cr[64];
            for (int i = 0; i < 256; ++i)
                Y[i] = static_cast<uint8_t>(p.y[i]);
            for (int i = 0; i < 64; ++i) {
                Cb[i] = static_cast<uint8_t>(p.cb[i]);
                Cr[i] = static_cast<uint8_t>(p.cr[i]);
            }
            colourConvert(Y, Cb, Cr, rgb16, dither);
            countIpuMovieMacroblock();
            // Moved on before the peek in the next state, so a shortage there does not convert
            // this macroblock twice.
            p.step = macroblockEnd;
            break;
        }
        case macroblockEnd:
            // 23 zero bits cannot begin a valid increment and mark the end of the slice.
            if (peekBits(23) == 0) {
                bitPos_ = (bitPos_ + 7) & ~7u;
                p.step = sliceEnd;
            } else {
                p.increment = 0;
                p.step = addressIncrement;
            }
            commit();
            break;
        case sliceEnd:
            // Passes over whatever bytes come until the start code prefix, and waits for more
            // input if it has not arrived.
            while (peekBits(24) != 1) {
                skipBits(8);
                commit();
            }
            startCode_ = true;
            return;
        default: {
            const Tables& t = tables();
            const uint32_t bits = peekBits(11);
            const unsigned n = t.addressIncrement.length[bits];
            if (n == 0) {
                error_ = true;
                return;
            }
            skipBits(n);
            const int value = t.addressIncrement.value[bits];
            // Stuffing is skipped, and the total is kept in progress_ because each code is its own
            // step. It has to come to exactly 1: the command has no way to output skipped
            // macroblocks, so an escape, which makes the total at least 34, ends in an error.
            if (value == 34) {
                p.increment += 33;
            } else if (value != 35) {
                p.increment += value;
                if (p.increment != 1) {
                    error_ = true;
                    return;
                }
                p.step = header;
            }
            commit();
            break;
        }
        }
    }
}

// ---- Colour conversion ---------------------------------------------------------------------

void IpuCore::colourConvert(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, bool rgb16,
                            bool dither) {
    static constexpr int ditherMatrix[4][4] = {
        {-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    uint8_t out[1024];
    size_t n = 0;
    for (int row = 0; row < 16; ++row) {
        for (int column = 0; column < 16; ++column) {
            // The factors are in 128ths: luminance 16 gives 0, and 126 gives 149 * 110 >> 7 = 128.
            // One chroma sample serves a square of 2 x 2 pixels. Sums can go below 0 or above 255,
            // so the clamp follows the shift.
            const int y = 149 * (int(Y[row * 16 + column]) - 16);
            const int cb = int(Cb[(row / 2) * 8 + column / 2]) - 128;
            const int cr = int(Cr[(row / 2) * 8 + column / 2]) - 128;
            int r = std::clamp((y + 204 * cr) >> 7, 0, 255);
            int g = std::clamp((y - 50 * cb - 104 * cr) >> 7, 0, 255);
            int b = std::clamp((y + 258 * cb) >> 7, 0, 255);
            uint8_t a = 0x80;
            // Alpha is decided on the colour before dithering, and all three components must lie
            // below a threshold. The first threshold wins, and a threshold of 0 matches nothing
            // because the comparison is unsigned.
            if (uint32_t(r) < threshold0_ && uint32_t(g) < threshold0_ && uint32_t(b) < threshold0_)
                a = 0;
            else if (uint32_t(r) < threshold1_ && uint32_t(g) < threshold1_ &&
                     uint32_t(b) < threshold1_)
                a = 0x40;
            if (!rgb16) {
                out[n++] = uint8_t(r);
                out[n++] = uint8_t(g);
                out[n++] = uint8_t(b);
                out[n++] = a;
                continue;
            }
            // The offset has to be added before the low three bits are dropped: a value of 6 with
            // offset 3 becomes 9 and keeps 1 after the shift, where 6 alone would give 0.
            if (dither) {
                const int d = ditherMatrix[row % 4][column % 4];
                r = std::clamp(r + d, 0, 255);
                g = std::clamp(g + d, 0, 255);
                b = std::clamp(b + d, 0, 255);
            }
            // Five bits per component with red lowest: 255, 128, 0 gives 31 + (16 << 5) = 0x021F,
            // stored as 1F 02. The top bit stands for the middle alpha 0x40 alone; 0 and 0x80 both
            // leave it clear.
            uint16_t pixel = uint16_t((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10);
            if (a == 0x40)
                pixel |= 0x8000;
            out[n++] = uint8_t(pixel);
            out[n++] = uint8_t(pixel >> 8);
        }
    }
    appendOutput(out, n);
}

} // namespace veskar2
