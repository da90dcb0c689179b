// The routines the audit checks and the guest state each case starts from.
// The order of adding fixes the case numbers that seed the memory patterns.

#include "veskar2/hle_audit.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace veskar2 {

namespace {

// Builds the audit's table of guest routines, each with its guest address and a list of labelled
// starting states. One function per group of routines adds its cases, and buildAuditCatalogue runs
// them all into one map. Nothing is executed here: each case keeps a setup closure that later
// writes the argument registers and, where needed, the work area. Closures therefore hold copies
// of their inputs, and those that fill the work area do so before placing strings, since the fill
// would overwrite them. Patterns come from fixed seeds, so a case starts the same way in each run.
constexpr uint32_t firstInput = 0x1F00000;
// The four addresses are 4 KiB apart and divide the 16 KiB work area evenly, the last part ending
// at 0x1F04000. Inputs and outputs have to stay within their part to keep clear of the next.
constexpr uint32_t secondInput = 0x1F01000;
constexpr uint32_t stringArgument = 0x1F02000;
constexpr uint32_t reentrancyRecord = 0x1F03000;

// Seven characters, so "%10s|" has to add three blanks. The string is constructed at program
// start, so the catalogue must not be built from a static initialiser in another file, which could
// run earlier.
const std::string nameText = "Tal Vor";

// Guest registers are 128 bits wide; clearing the upper half leaves no stale bits in an argument.
// A 32-bit value passed in arrives zero-extended, so negative numbers that need their sign have to
// be widened by the caller.
void setArg(R5900Context& ctx, unsigned reg, uint64_t value) {
    ctx.gpr[reg].u64[0] = value;
    ctx.gpr[reg].u64[1] = 0;
}

void setFloat(R5900Context& ctx, unsigned reg, float value) {
    ctx.fpr[reg].f = value;
}

// The guest address is used directly as an index into RDRAM, with no range check. No terminating
// zero is added; putString does that.
void put(uint8_t* rdram, uint32_t address, const std::string& bytes) {
    std::memcpy(rdram + address, bytes.data(), bytes.size());
}

// The text with its terminating zero.
void putString(uint8_t* rdram, uint32_t address, const std::string& text) {
    put(rdram, address, text);
    rdram[address + text.size()] = 0;
}

// Takes the length from the list, so embedded zeros and bytes above 0x7F survive.
std::string bytes(std::initializer_list<unsigned char> list) {
    return std::string(list.begin(), list.end());
}

// Six decimals, for labels only: a value near 1e-8 prints as 0.000000, so two cases can carry the
// same label.
std::string floatText(float x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(x));
    return buffer;
}

// The sprintf cases pass doubles in general registers, which need the raw 64 bits and not a
// converted integer.
uint64_t doubleBits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

void addBlockRoutines(AuditRoutineMap& map) {
    // Zero, sizes below a word, and sizes on and beside 8, 16 and 32, where a copy that works in
    // blocks changes over to its leftover bytes.
    constexpr std::array<uint32_t, 17> sizes = {0,  1,  2,  3,  4,  5,  7,   8,  15,
                                                16, 17, 31, 32, 33, 64, 100, 255};
    // Byte offsets of destination and source: both aligned, only the destination off, only the
    // source off, and both off.
    constexpr std::array<std::pair<uint32_t, uint32_t>, 4> offsets = {
        {{0, 0}, {1, 0}, {0, 3}, {2, 1}}};
    // Counts within this function alone; the other groups use fixed seeds. Inserting a size or an
    // offset shifts the patterns of the cases after it.
    uint32_t w = 0;
    for (const uint32_t n : sizes) {
        for (const auto& offset : offsets) {
            const uint32_t d = offset.first;
            const uint32_t s = offset.second;
            // One seed per size and offset pair, shared by the memcpy, memset and memclr cases
            // made from it.
            const uint32_t seed = auditSeed(++w);
            const std::string dn = "n=" + std::to_string(n) + " d+" + std::to_string(d);
            // The copied bytes are the fill pattern itself. At most 255 bytes from offset 3 are
            // read, far from the destination 4 KiB higher, so the two ranges do not overlap.
            addAuditCase(map, "memcpy", 0x1202B8,
                         {dn + " s+" + std::to_string(s), [=](R5900Context& ctx, uint8_t* rdram) {
                              fillAuditWorkArea(rdram, seed);
                              setArg(ctx, PS2_A0, secondInput + d);
                              setArg(ctx, PS2_A1, firstInput + s);
                              setArg(ctx, PS2_A2, n);
                          }});
            // The third pair hands over a value above a byte.
            const uint32_t c = s == 3 ? 421 : 90 * s;
            // The source offset is reused to pick the fill value: the four pairs give 0, 0, 421
            // and 90. memset writes the low byte of its value, so 421 (0x1A5) has to fill with
            // 0xA5.
            addAuditCase(map, "memset", 0x120470,
                         {dn + " c=" + std::to_string(c), [=](R5900Context& ctx, uint8_t* rdram) {
                              fillAuditWorkArea(rdram, seed);
                              setArg(ctx, PS2_A0, secondInput + d);
                              setArg(ctx, PS2_A1, c);
                              setArg(ctx, PS2_A2, n);
                          }});
            // This routine takes its length in the second argument register, not the third.
            addAuditCase(map, "memclr", 0x1015E8, {dn, [=](R5900Context& ctx, uint8_t* rdram) {
                                                       fillAuditWorkArea(rdram, seed);
                                                       setArg(ctx, PS2_A0, secondInput + d);
                                                       setArg(ctx, PS2_A1, n);
                                                   }});
        }
    }
    // Overlapping moves in both directions: "up" is spoiled by a plain forward copy, "down" by a
    // backward one. Only 7 bytes moved by 16 do not overlap. Both directions share a seed.
    for (const uint32_t n : {7u, 32u, 100u}) {
        for (const uint32_t k : {1u, 3u, 4u, 16u}) {
            const uint32_t seed = auditSeed(++w);
            const std::string nk = "n=" + std::to_string(n) + " k=" + std::to_string(k);
            addAuditCase(map, "memmove", 0x120368,
                         {"up " + nk, [=](R5900Context& ctx, uint8_t* rdram) {
                              fillAuditWorkArea(rdram, seed);
                              setArg(ctx, PS2_A0, firstInput + k);
                              setArg(ctx, PS2_A1, firstInput);
                              setArg(ctx, PS2_A2, n);
                          }});
            addAuditCase(map, "memmove", 0x120368,
                         {"down " + nk, [=](R5900Context& ctx, uint8_t* rdram) {
                              fillAuditWorkArea(rdram, seed);
                              setArg(ctx, PS2_A0, firstInput);
                              setArg(ctx, PS2_A1, firstInput + k);
                              setArg(ctx, PS2_A2, n);
                          }});
        }
    }
}

void addMemchr(AuditRoutineMap& map) {
    // No terminating zero: a routine that stops at the embedded zero differs.
    const std::string haystack =
        std::string("hello world", 11) + std::string(1, '\0') + "abc" + bytes({0x81, 0x40}) + "z";
    // The text is 18 bytes long. The "o" (111) at index 4 is the last byte inside n=5, and "z"
    // (122) at index 17 the last inside n=18. 385 is 0x181 and has to find the same byte as 129
    // (0x81), while -1 searches for 0xFF, which is absent.
    for (const int32_t c : {111, 122, 0, 129, 385, -1}) {
        for (const uint32_t n : {0u, 5u, 18u}) {
            addAuditCase(map, "memchr", 0x120140,
                         {"c=" + std::to_string(c) + " n=" + std::to_string(n),
                          [=](R5900Context& ctx, uint8_t* rdram) {
                              fillAuditWorkArea(rdram, 0x538453D8);
                              put(rdram, firstInput, haystack);
                              setArg(ctx, PS2_A0, firstInput);
                              setArg(ctx, PS2_A1, static_cast<uint32_t>(c));
                              setArg(ctx, PS2_A2, n);
                          }});
        }
    }
}

void addStringPairs(AuditRoutineMap& map) {
    // Bytes compare as unsigned, so 0x80 has to rank above 0x01; a signed comparison would turn
    // the result round. The first pair differs at index 3, which makes it equal for n=3 and
    // different for n=4.
    const std::array<std::pair<std::string, std::string>, 9> pairs = {{
        {"abcdef", "abcxef"},
        {"abc", "abc"},
        {"", ""},
        {"a", ""},
        {"", "a"},
        {bytes({0x80, 0x61}), bytes({0x01, 0x61})},
        {nameText, nameText + "'s"},
        {bytes({0x81, 0x40}), bytes({0x81, 0x41})},
        {"zzz", "aaa"},
    }};
    for (const auto& pair : pairs) {
        // Capturing these references with [=] copies the strings themselves, so the closures stay
        // valid after the array is gone.
        const auto& x = pair.first;
        const auto& y = pair.second;
        const std::string quoted = "'" + x + "' '" + y + "'";
        // For the short strings n=8 runs past both terminators, so fill bytes can decide the
        // result; the fixed seed keeps them the same in each run.
        for (const uint32_t n : {0u, 1u, 3u, 4u, 8u}) {
            addAuditCase(
                map, "memcmp", 0x120220,
                {quoted + " n=" + std::to_string(n), [=](R5900Context& ctx, uint8_t* rdram) {
                     fillAuditWorkArea(rdram, 0x8FF3473A);
                     putString(rdram, firstInput, x);
                     putString(rdram, secondInput, y);
                     setArg(ctx, PS2_A0, firstInput);
                     setArg(ctx, PS2_A1, secondInput);
                     setArg(ctx, PS2_A2, n);
                 }});
        }
        addAuditCase(map, "strcmp", 0x122490, {quoted, [=](R5900Context& ctx, uint8_t* rdram) {
                                                   fillAuditWorkArea(rdram, 0x2E2AC0EB);
                                                   putString(rdram, firstInput, x);
                                                   putString(rdram, secondInput, y);
                                                   setArg(ctx, PS2_A0, firstInput);
                                                   setArg(ctx, PS2_A1, secondInput);
                                               }});
        // Here x lies at the second address, because strcat appends to its first argument and the
        // result needs the room there.
        addAuditCase(map, "strcat", 0x122360,
                     {"'" + x + "' + '" + y + "'", [=](R5900Context& ctx, uint8_t* rdram) {
                          fillAuditWorkArea(rdram, 0xCC623A9C);
                          putString(rdram, secondInput, x);
                          putString(rdram, firstInput, y);
                          setArg(ctx, PS2_A0, secondInput);
                          setArg(ctx, PS2_A1, firstInput);
                      }});
    }
}

void addStrings(AuditRoutineMap& map) {
    // The 300 characters exceed the largest strncpy count. The last text is two double-byte
    // characters, and strlen has to count its 4 bytes.
    const std::array<std::string, 5> texts = {"", "a", "hello", std::string(300, 'x'),
                                              bytes({0x81, 0x40, 0x82, 0xA0})};
    for (const std::string& t : texts) {
        const std::string len = "len " + std::to_string(t.size());
        addAuditCase(map, "strlen", 0x1226F0, {len, [=](R5900Context& ctx, uint8_t* rdram) {
                                                   fillAuditWorkArea(rdram, 0x6A99B44D);
                                                   putString(rdram, firstInput, t);
                                                   setArg(ctx, PS2_A0, firstInput);
                                               }});
        addAuditCase(map, "strcpy", 0x1225D8, {len, [=](R5900Context& ctx, uint8_t* rdram) {
                                                   fillAuditWorkArea(rdram, 0x08D12DFE);
                                                   putString(rdram, firstInput, t);
                                                   // An odd destination.
                                                   setArg(ctx, PS2_A0, secondInput + 1);
                                                   setArg(ctx, PS2_A1, firstInput);
                                               }});
        // With "hello", n=3 copies three bytes and writes no terminator, while n=10 copies five
        // and pads with five zeros. Both effects show up in the memory comparison.
        for (const uint32_t n : {0u, 3u, 10u, 20u}) {
            addAuditCase(map, "strncpy", 0x122828,
                         {len + " n=" + std::to_string(n), [=](R5900Context& ctx, uint8_t* rdram) {
                              fillAuditWorkArea(rdram, 0xA708A7AF);
                              putString(rdram, firstInput, t);
                              setArg(ctx, PS2_A0, secondInput);
                              setArg(ctx, PS2_A1, firstInput);
                              setArg(ctx, PS2_A2, n);
                          }});
        }
    }
}

void addDivisionAndRand(AuditRoutineMap& map) {
    // Quotients have to be cut toward zero. The dividend -1125899906842621 is 3 above -2^50, so
    // dividing by 2^20 gives -1073741823, where an arithmetic shift would give -1073741824.
    // Several values need more than 32 bits; no pair divides by zero.
    const std::array<std::pair<int64_t, int64_t>, 10> pairs = {{
        {100, 7},
        {-100, 7},
        {100, -7},
        {-100, -7},
        {1099511627776, 3},
        {0, 5},
        {7, 100},
        {-1125899906842621, 1048576},
        {9223372036854775807, 2},
        {123456789012345, -98765},
    }};
    for (const auto& pair : pairs) {
        const auto a = pair.first;
        const auto b = pair.second;
        addAuditCase(
            map, "__divdi3", 0x124498,
            {std::to_string(a) + "/" + std::to_string(b), [=](R5900Context& ctx, uint8_t*) {
                 setArg(ctx, PS2_A0, static_cast<uint64_t>(a));
                 setArg(ctx, PS2_A1, static_cast<uint64_t>(b));
             }});
    }
    // The setup writes nothing, so the routine works from the generator state that guest memory
    // already holds.
    addAuditCase(map, "rand", 0x122028, {"first call", [](R5900Context&, uint8_t*) {}});
}

void addSprintf(AuditRoutineMap& map) {
    // A format and up to three arguments, which go to a2, a3 and t0 as raw 64-bit values; unused
    // ones stay zero.
    struct Row {
        const char* format;
        uint64_t x = 0;
        uint64_t y = 0;
        uint64_t z = 0;
    };
    // Widened as a signed number first, so the register holds the sign in its upper 32 bits too.
    const uint64_t minus42 = static_cast<uint64_t>(int64_t{-42});
    // Among the edge cases, "%hd" has to cut 70000 down to 4464 (70000 - 65536), and "%05d" of -42
    // has to count the sign in the width, giving "-0042".
    const std::array<Row, 22> rows = {{
        {"%d", 0},
        {"%d", minus42},
        {"%5d|", 42},
        {"%-5d|", 42},
        {"%05d", minus42},
        {"%x", 0xBEEF},
        {"%08X", 0xBEEF},
        {"%u", 0xFFFFFFFF},
        {"%c", 75},
        {"%s", stringArgument},
        {"%10s|", stringArgument},
        {"%-10s|", stringArgument},
        {"100%%"},
        {"%d/%d", 7, 9},
        {"%ld", 123456789},
        {"%hd", 70000},
        {"%.2f", doubleBits(3.14159)},
        {"%f", doubleBits(-0.5)},
        {"%e", doubleBits(12345.678)},
        {"%3d%%", 85},
        {"%s from %d to %d.", stringArgument, 7, 9},
        {"%2d:%02d", 5, 7},
    }};
    for (const Row& row : rows) {
        const std::string format = row.format;
        addAuditCase(map, "sprintf", 0x122180, {format, [=](R5900Context& ctx, uint8_t* rdram) {
                                                    fillAuditWorkArea(rdram, 0x45402160);
                                                    putString(rdram, firstInput, format);
                                                    // Written for each row, even where the format has no
                                                    // string, so memory differs between rows only by the
                                                    // format.
                                                    putString(rdram, stringArgument, nameText);
                                                    setArg(ctx, PS2_A0, secondInput);
                                                    setArg(ctx, PS2_A1, firstInput);
                                                    setArg(ctx, PS2_A2, row.x);
                                                    setArg(ctx, PS2_A3, row.y);
                                                    setArg(ctx, PS2_T0, row.z);
                                                    // No format here takes a fourth value, so this
                                                    // register is just given a known content.
                                                    setArg(ctx, PS2_T1, 0);
                                                }});
    }
    addAuditCase(map, "sprintf", 0x122180,
                 {"%s Shift-JIS", [](R5900Context& ctx, uint8_t* rdram) {
                      fillAuditWorkArea(rdram, 0xE3779B11);
                      putString(rdram, firstInput, "[%s]");
                      // put adds no terminator, so the list ends with its own zero.
                      put(rdram, stringArgument, bytes({0x81, 0x40, 0x8A, 0xD6, 0x89, 0x48, 0x00}));
                      setArg(ctx, PS2_A0, secondInput);
                      setArg(ctx, PS2_A1, firstInput);
                      setArg(ctx, PS2_A2, stringArgument);
                  }});
}

void addMbtowc(AuditRoutineMap& map) {
    // A single-byte character, a complete double-byte one, an empty string and a lead byte with
    // nothing but the terminator behind it. With n=1 the second text is cut after its lead byte.
    const std::array<std::string, 4> texts = {"A", bytes({0x82, 0xA0}), "", bytes({0x81})};
    for (const std::string& s : texts) {
        for (const uint32_t n : {0u, 1u, 2u}) {
            addAuditCase(
                map, "_mbtowc_r", 0x120100,
                {"'" + s + "' n=" + std::to_string(n), [=](R5900Context& ctx, uint8_t* rdram) {
                     fillAuditWorkArea(rdram, 0x81AF14C2);
                     // Has to follow the fill: the record would otherwise start with pattern bytes
                     // where the routine may keep conversion state.
                     std::memset(rdram + reentrancyRecord, 0, 1024);
                     putString(rdram, firstInput, s);
                     setArg(ctx, PS2_A0, reentrancyRecord);
                     setArg(ctx, PS2_A1, secondInput);
                     setArg(ctx, PS2_A2, firstInput);
                     setArg(ctx, PS2_A3, n);
                 }});
        }
    }
}

void addFloatKernels(AuditRoutineMap& map) {
    // Given as bits to fix the exact value, about 1e-8: a small tail to add to x, as the kernels
    // expect.
    uint32_t tinyBits = 0x322BCC77;
    float tiny;
    std::memcpy(&tiny, &tinyBits, 4);
    // The kernels work on arguments reduced to within pi/4, about 0.7854, so 0.785 sits just
    // inside the limit.
    for (const float x : {0.0f, 0.1f, 0.5f, 0.785f, -0.3f}) {
        for (const float y : {0.0f, tiny}) {
            const std::string base = floatText(x) + "," + floatText(y);
            // Copied into each setup below together with x and y. The tail goes into both f13 and
            // f14, so a routine that reads either gets the same value.
            const auto registers = [=](R5900Context& ctx) {
                setFloat(ctx, 12, x);
                setFloat(ctx, 13, y);
                setFloat(ctx, 14, y);
            };
            addAuditCase(map, "__kernel_cosf", 0x11A308,
                         {base, [=](R5900Context& ctx, uint8_t*) { registers(ctx); }, true});
            // The flag tells the sine kernel whether to use the tail; with 0 it takes the tail as
            // zero, so both settings are run with both tails.
            for (const uint32_t a0 : {0u, 1u}) {
                addAuditCase(map, "__kernel_sinf", 0x11ADB0,
                             {base + "," + std::to_string(a0),
                              [=](R5900Context& ctx, uint8_t*) {
                                  registers(ctx);
                                  setArg(ctx, PS2_A0, a0);
                              },
                              true});
            }
        }
    }
    // 0.5 is below pi/4 and needs no reduction; the others do, in both signs and up to a million.
    for (const float x : {0.5f, 2.0f, -4.0f, 100.0f, 12345.0f, -1000000.0f}) {
        addAuditCase(map, "__ieee754_rem_pio2f", 0x119DF0,
                     {floatText(x),
                      [=](R5900Context& ctx, uint8_t* rdram) {
                          fillAuditWorkArea(rdram, 0x1FE68E73);
                          setFloat(ctx, 12, x);
                          // The output address goes into both registers, so the reduced parts land
                          // in the second input area.
                          setArg(ctx, PS2_A0, secondInput);
                          setArg(ctx, PS2_A1, secondInput);
                      },
                      true});
    }
}

void addVu0(AuditRoutineMap& map) {
    const std::array<std::pair<const char*, uint32_t>, 27> routines = {{
        {"sceVu0ApplyMatrix", 0x1278F8},      {"sceVu0CameraMatrix", 0x127F28},
        {"sceVu0ClampVector", 0x127F00},      {"sceVu0ClipScreen3", 0x1284E8},
        {"sceVu0ClipScreen", 0x1284A0},       {"sceVu0CopyMatrix", 0x127BB0},
        {"sceVu0DivVectorXYZ", 0x127AC8},     {"sceVu0DivVector", 0x127AA8},
        {"sceVu0DropShadowMatrix", 0x128208}, {"sceVu0InnerProduct", 0x127990},
        {"sceVu0InterVectorXYZ", 0x128458},   {"sceVu0InterVector", 0x127AE8},
        {"sceVu0InversMatrix", 0x127A38},     {"sceVu0LightColorMatrix", 0x128098},
        {"sceVu0MulMatrix", 0x127928},        {"sceVu0NormalLightMatrix", 0x127FD8},
        {"sceVu0Normalize", 0x1279B8},        {"sceVu0RotMatrixX", 0x127D60},
        {"sceVu0RotMatrixY", 0x127E08},       {"sceVu0RotMatrixZ", 0x127CB8},
        {"sceVu0RotMatrix", 0x127EB0},        {"sceVu0RotTransPersN", 0x128398},
        {"sceVu0RotTransPers", 0x1283F0},     {"sceVu0TransMatrix", 0x127B70},
        {"sceVu0TransposeMatrix", 0x1279F0},  {"sceVu0UnitMatrix", 0x127C18},
        {"sceVu0ViewScreenMatrix", 0x128100},
    }};
    for (const auto& [name, address] : routines) {
        // The names are char pointers, so one side has to become a string for the text to be
        // compared and not the addresses.
        const bool vectorCount = std::string(name) == "sceVu0RotTransPersN";
        for (const int v : {0, 1, 2}) {
            // All routines share one setup that fills more registers than a single routine needs,
            // so a new routine takes just a line in the table.
            addAuditCase(map, name, address,
                         {"variant " + std::to_string(v),
                          [=](R5900Context& ctx, uint8_t* rdram) {
                              fillVu0AuditInputs(ctx, rdram, v, vectorCount);
                          },
                          true});
        }
    }
}

} // namespace

// Wraps modulo 2^32: case 1 gives 0x9E3779B2 and case 2 gives 0x3C6EF363. The multiplier is odd,
// so different case numbers give different seeds.
uint32_t auditSeed(uint32_t w) {
    return 1u + w * 0x9E3779B1u;
}

// A linear congruential generator whose bits 16 to 23 are stored, because the lowest bits of such
// a generator repeat after a few steps. Seed 1 leads to 0x41C67EA6 and a first byte of 0xC6.
// Memory outside the work area is not touched.
void fillAuditWorkArea(uint8_t* rdram, uint32_t seed) {
    uint32_t s = seed;
    for (uint32_t i = 0; i < auditWorkAreaBytes; ++i) {
        s = s * 1103515245u + 12345u;
        rdram[auditWorkArea + i] = static_cast<uint8_t>((s >> 16) & 0xFF);
    }
}

// Fills the work area with floats instead of bytes, so the inputs hold no NaN or infinity. The
// remainder runs from 0 to 4000, which gives -2 to 2 in steps of 0.001: 3250 becomes 1.25.
void fillVu0AuditInputs(R5900Context& ctx, uint8_t* rdram, int v, bool n) {
    // Unsigned arithmetic wraps, so each variant gets a seed of its own.
    uint32_t s = 0x501B1683u - static_cast<uint32_t>(v) * 0x7A143589u;
    for (uint32_t address = auditWorkArea; address < auditWorkArea + auditWorkAreaBytes;
         address += 4) {
        s = s * 1664525u + 1013904223u;
        // The w lane of every vector is 1.
        const float value =
            (address & 0xF) == 0xC ? 1.0f : static_cast<float>((s >> 8) % 4001) / 1000.0f - 2.0f;
        std::memcpy(rdram + address, &value, 4);
    }
    setArg(ctx, PS2_A0, firstInput);
    setArg(ctx, PS2_A1, secondInput);
    setArg(ctx, PS2_A2, stringArgument);
    // The counted form takes a number of vectors here, 4 of them, where the others get a fourth
    // address.
    setArg(ctx, PS2_A3, n ? 4 : reentrancyRecord);
    setArg(ctx, PS2_T0, static_cast<uint32_t>(v) & 1);
    constexpr std::array<float, 8> t = {0.5f, 1.25f, -0.75f, 0.3f, 2.0f, -1.5f, 0.125f, 3.0f};
    // Variant v starts the table at entry v and wraps round: variant 1 puts 1.25 into f12 and 0.5
    // into f19. No entry is zero, so a routine that divides by one stays finite.
    for (int k = 0; k < 8; ++k)
        setFloat(ctx, 12 + k, t[(v + k) % 8]);
}

// Gives 502 cases: 228 for the block routines, 18 memchr, 63 string pairs, 30 strings, 11 division
// and rand, 23 sprintf, 12 _mbtowc_r, 36 float kernels and 81 vector routines. The audit benchmark
// divides by this total, so its constant has to change along with the tables.
AuditRoutineMap buildAuditCatalogue() {
    AuditRoutineMap map;
    addBlockRoutines(map);
    addMemchr(map);
    addStringPairs(map);
    addStrings(map);
    addDivisionAndRand(map);
    addSprintf(map);
    addMbtowc(map);
    addFloatKernels(map);
    addVu0(map);
    return map;
}

} // namespace veskar2
