// Generated draw-scanline functions against the reference draw-scanline:
// random valid selectors, spans and interpolants over a seeded local memory,
// each run once through the reference and once through the generated code
// (called through a thunk that checks the Windows x64 callee-saved
// registers), local memory equal byte for byte; the span edge cases; every
// generated function decoded by Zydis.

#include "temp_folder.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sw_draw_scanline_diff.h"
#include "sw_test_memory.h"

namespace {

using isa_native::DrawScanlineFn;
using isa_native::GSDrawScanline;
using isa_native::GSDrawScanlineCodeGenerator;
using isa_native::GSScanlineLocalData;
using isa_native::GSSetupPrimCodeGenerator;
using isa_native::GSVertexSW;
using isa_native::ScanlineDrawParams;
using isa_native::ScanlineKey;
using isa_native::SetupPrimFn;
using sw_test::Code;
using sw_test::Compare;
using sw_test::Draw;
using sw_test::FillDraw;
using sw_test::kBudget;
using sw_test::Outcome;
using sw_test::Scene;
using sw_test::Seed;
using sw_test::SetupPrim;
using sw_test::TextureSet;

// Turns the 0 that the shared generator returns after an encoding error into a test failure, but
// still returns it, so the caller goes on. Each call overwrites the function already at code.
std::size_t GenerateDraw(std::uint64_t key, std::uint8_t* code) {
    const std::size_t size = sw_test::GenerateDraw(key, code);
    EXPECT_NE(size, 0u) << std::hex << key;
    return size;
}

// Scene i of a seed: structured keys from the pixel model's chooser for even
// i, raw keys for odd i; spans start at 0-7 within any group and run 1-2048
// pixels.
Scene SeedScene(std::uint32_t seed, int i, TextureSet& texture) {
    // Both generators are seeded from seed and i alone, so the two numbers in a failure message
    // are enough to rebuild the scene without running those before it.
    std::mt19937 rng(seed * 7919u + static_cast<std::uint32_t>(i));
    std::mt19937_64 bits(seed * 104729ull + static_cast<std::uint64_t>(i));
    const bool textured = (rng() & 1) != 0;
    // Three spans in four are 1 to 64 pixels long, which gives short spans and partial groups most
    // of the weight. The rest may reach 2048.
    const int pixels =
        rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 2048) : 1 + static_cast<int>(rng() % 64);
    const int start = static_cast<int>(rng() % 8);
    // The left edge is the offset within a group plus a random number of whole groups. For 64
    // pixels and start 3, 1981 / 8 + 1 gives 248 choices, so left is at most 3 + 8 * 247 = 1979.
    // When the numerator is negative, at worst -7, the division truncates to 0 and the modulus is
    // still 1.
    const int left =
        start +
        8 * static_cast<int>(rng() % static_cast<std::uint32_t>((2048 - pixels - start) / 8 + 1));
    const int top = static_cast<int>(rng() % 2048);
    Scene sc = sw_test::RandomScene(rng, textured ? &texture : nullptr, pixels, left, top);
    if (i & 1) {
        // The key bits and the frame mask are drawn into locals first because C++ leaves the order
        // of evaluating call arguments open. Drawing them inside the call could give different
        // scenes under different compilers.
        const std::uint64_t raw = bits();
        const auto fm = static_cast<std::uint32_t>(bits());
        sc.key = sw_test::RawValidKey(raw, fm, static_cast<std::uint32_t>(bits()), sc);
        // The texture picked above went with the replaced key. A new one is attached below only if
        // the raw key samples a texture.
        sc.tex = nullptr;
        // A notest key draws whole groups of eight, so left is rounded down and the length up:
        // left 13 with 20 pixels becomes left 8 with 24. As left is then a multiple of 8, cutting
        // the length at 2048 still leaves whole groups.
        if (sc.key.notest) {
            sc.left &= ~7;
            sc.pixels = (sc.pixels + 7) & ~7;
            if (sc.left + sc.pixels > 2048)
                sc.pixels = 2048 - sc.left;
        }
        if (sc.key.fb() != 0 && sc.key.tfx != 4)
            sw_test::RandomTexture(rng, sc, texture, static_cast<float>(sc.pixels));
        if (sc.key.prim == 3) {
            sc.span.pos[3] = sc.span.tex[3];
            sc.span.texU[3] = static_cast<std::uint32_t>(rng());
        }
    }
    // With this bit set the generated function would begin with a trap instruction and stop the
    // run.
    sc.key.breakpoint = 0;
    return sc;
}

// Holds the memory both paths draw into and two full copies of it. After Compare, start is the
// memory before the draw and expected is what the reference made of it, while mem is left as the
// generated code wrote it. Tests read the copies to check single pixels, which makes sense only
// after a comparison has filled them.
class DrawScanlineJit : public ::testing::Test {
protected:
    // Compare copies as many bytes as these vectors hold, so they must have the full size of local
    // memory before the first comparison. The code buffers are checked here because later steps
    // write to them without looking.
    void SetUp() override {
        mem = &SharedLocalMemory();
        start.resize(OrvexGs::GSLocalMemory::kMemorySize);
        expected.resize(OrvexGs::GSLocalMemory::kMemorySize);
        ASSERT_NE(Code().draw, nullptr);
        ASSERT_NE(Code().setup, nullptr);
    }
    // A firstDifference of SIZE_MAX means that the two results are equal. Both checks are
    // non-fatal, so a test can go on to examine pixels after a failure.
    void Check(const Scene& sc, const std::string& what) {
        const Outcome o = Compare(*mem, sc, start, expected);
        EXPECT_TRUE(o.abiKept) << what << ": " << o.why;
        EXPECT_EQ(o.firstDifference, SIZE_MAX)
            << what << " key " << std::hex << sc.key.key << std::dec << " pixels " << sc.pixels
            << " left " << sc.left << " top " << sc.top << " byte " << o.firstDifference << " "
            << GSDrawScanline::FormatScanlineKey(sc.key.key);
    }
    OrvexGs::GSLocalMemory* mem = nullptr;
    std::vector<std::uint8_t> start, expected;
};

// Eight seeds of 250 scenes make 2000. The decoding test walks the same list, so it covers the
// keys that are executed here.
constexpr std::uint32_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34};
constexpr int kScenesPerSeed = 250;

TEST_F(DrawScanlineJit, RandomKeysAndSpansEqualTheReferenceByteForByte) {
    // Memory is seeded once, and each scene then draws over what the earlier ones left. Seed and i
    // rebuild a scene's key and span, but not the memory contents it met.
    Seed(*mem, 73);
    TextureSet texture;
    // Scenes by texture use: none, level 0, a fixed level, levels per lane.
    int classes[4] = {}, failures = 0;
    for (std::uint32_t seed : kSeeds) {
        // The failure count is not reset between seeds, so after ten failures the remaining seeds
        // run no scenes either.
        for (int i = 0; i < kScenesPerSeed && failures < 10; i++) {
            const Scene sc = SeedScene(seed, i, texture);
            const bool textured = sc.key.fb() != 0 && sc.key.tfx != 4;
            // Picks the first class that fits: an untextured key counts as 0 whatever its mmin and
            // lcm hold, and lcm matters only when mmin is not 0.
            classes[!textured ? 0 : sc.key.mmin == 0 ? 1 : sc.key.lcm ? 2 : 3]++;
            const Outcome o = Compare(*mem, sc, start, expected);
            if (!o.abiKept || o.firstDifference != SIZE_MAX)
                failures++;
            EXPECT_TRUE(o.abiKept) << o.why;
            EXPECT_EQ(o.firstDifference, SIZE_MAX)
                << "seed " << seed << " scene " << i << " key " << std::hex << sc.key.key
                << std::dec << " pixels " << sc.pixels << " left " << sc.left << " top " << sc.top
                << " byte " << o.firstDifference << "\n"
                << GSDrawScanline::FormatScanlineKey(sc.key.key);
        }
    }
    std::printf(
        "[ jit      ] scenes untextured %d, level 0 %d, fixed level %d, per-lane levels %d\n",
        classes[0], classes[1], classes[2], classes[3]);
    // Guards the coverage itself: if a change to the random choice starved one texture class, the
    // comparisons could still pass while testing little. Stopping early after ten failures can
    // trip this too.
    for (int n : classes)
        EXPECT_GT(n, 100);
}

// The same comparison with fused multiply-adds forced off and on.
TEST_F(DrawScanlineJit, EqualsTheReferenceWithFmaOffAndOn) {
    // The filter given to the children leaves this test out. The check matters when the whole
    // program is started with the variable already set.
    if (std::getenv("OVERRIDE_FMA") != nullptr)
        GTEST_SKIP() << "already a child run";
    for (const char* fma : {"OVERRIDE_FMA=0", "OVERRIDE_FMA=1"}) {
        // Each setting gets a process of its own, so nothing generated or decided in this one
        // carries over. The exact count of 2 in the output also catches a filter name that no
        // longer matches a test.
        const std::string out = sw_test::RunThisProgram(
            fma, "DrawScanlineJit.RandomKeysAndSpansEqualTheReferenceByteForByte:"
                 "DrawScanlineJit.LevelOfDetailFollowsTheFmaFlag");
        EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << fma << "\n" << out;
    }
}

// A scene with the key's fields and a span; everything else from the
// pixel model's chooser with a fixed seed.
Scene EdgeScene(std::uint64_t key, int pixels, int left, std::uint32_t frameMask = 0) {
    // The generator is made anew on each call, so calls with equal arguments give the same scene.
    std::mt19937 rng(120);
    Scene sc = sw_test::RandomScene(rng, nullptr, pixels, left, 9);
    sc.key = ScanlineKey(key);
    sc.pixels = pixels;
    sc.left = left;
    // A set mask bit keeps the old memory bit. A 16-bit frame must keep the upper half of the
    // word, and a key without depth writes keeps the whole depth word.
    sc.frameMask = frameMask | (sc.key.fpsm == 2 ? 0xFFFF0000u : 0);
    sc.depthMask = sc.key.zw ? 0 : 0xFFFFFFFFu;
    return sc;
}

// The base key that tests vary: untextured (tfx 4), interpolated colour, alpha test that passes
// every pixel (atst 1), frame writes on and no depth buffer (zpsm 3). A test that wants depth must
// set zpsm to 0, 1 or 2 as well as the depth bits.
ScanlineKey GouraudKey(unsigned fpsm) {
    ScanlineKey k;
    k.fpsm = fpsm;
    k.zpsm = 3;
    k.atst = 1;
    k.iip = 1;
    k.tfx = 4;
    k.prim = 2;
    k.fwrite = 1;
    return k;
}

TEST_F(DrawScanlineJit, SpanEdgesEqualTheReference) {
    Seed(*mem, 120);
    // The notest bit is allowed only for prim 3 without frame or depth tests, hence the change of
    // prim. Its spans must also be whole groups, which is why those cases draw 16 pixels from x =
    // 8.
    ScanlineKey sprite = GouraudKey(0);
    sprite.prim = 3;
    sprite.iip = 0;
    sprite.notest = 1;
    ScanlineKey sprite16 = sprite;
    sprite16.fpsm = 2;
    const struct {
        const char* what;
        std::uint64_t key;
        int pixels, left;
    } cases[] = {
        {"1 pixel at x = 7", GouraudKey(0).key, 1, 7},
        {"3 pixels at x = 8", GouraudKey(0).key, 3, 8},
        {"20 pixels at x = 5", GouraudKey(0).key, 20, 5},
        {"16-bit frame, 20 pixels at x = 5", GouraudKey(2).key, 20, 5},
        {"notest, 32-bit frame, 16 at x = 8", sprite.key, 16, 8},
        {"notest, 16-bit frame, 16 at x = 8", sprite16.key, 16, 8},
    };
    for (const auto& c : cases) {
        const Scene sc = EdgeScene(c.key, c.pixels, c.left);
        Check(sc, c.what);
        // Only the span's pixels changed: the frame is 32 or 16 bits at page 0.
        sw_test::PixelModel before(start);
        // The reference's image is enough here, because Check has just compared the generated
        // code's memory with it byte for byte.
        sw_test::PixelModel after(expected);
        // Looks 16 pixels, two groups, to either side of the span, clamped at column 0. For the
        // single pixel at x = 7 that is columns 0 to 23. Writes that spill from a partly covered
        // group would land there.
        for (int x = std::max(0, c.left - 16); x < c.left + c.pixels + 16; x++) {
            const bool inside = x >= c.left && x < c.left + c.pixels;
            const std::uint8_t psm = sw_test::kFramePsm[sc.key.fpsm];
            const std::uint32_t mask = sc.key.fpsm == 2 ? 0xFFFFu : 0xFFFFFFFFu;
            const std::uint32_t want = (after.Read(psm, sw_test::kFbp, x, sc.top) & mask);
            if (!inside) {
                EXPECT_EQ(want, before.Read(psm, sw_test::kFbp, x, sc.top) & mask)
                    << c.what << " x " << x;
            }
        }
    }
}

// A group whose eight pixels all fail can be skipped, but the loop must still step on to the next.
// A function that ended the span there would leave the second group's depth at 10.
TEST_F(DrawScanlineJit, GroupFailingDepthBeforeOneThatPasses) {
    Seed(*mem, 121);
    ScanlineKey k = GouraudKey(0);
    k.zpsm = 0;
    k.ztest = 1;
    k.ztst = 2;
    k.zw = 1;
    Scene sc = EdgeScene(k.key, 16, 0);
    // A depth of 1000 with no gradient holds for all 16 pixels. Under the GEQUAL test (ztst 2) it
    // fails against the stored 5000 and passes against 10.
    sc.span.p.zd = 1000.0;
    sc.grad.p.zd = 0.0;
    // The first group's stored depth is above the new one, the second's below.
    sw_test::PixelModel m(start);
    std::vector<std::uint8_t> image(mem->data(), mem->data() + OrvexGs::GSLocalMemory::kMemorySize);
    sw_test::PixelModel w(image);
    for (int x = 0; x < 16; x++)
        w.Write(sw_test::kDepthPsm[0], sw_test::kZbp, x, sc.top, x < 8 ? 5000u : 10u, 0);
    // The edited image has to be back in local memory before Check, which takes its starting copy
    // from there.
    std::memcpy(mem->data(), image.data(), image.size());
    Check(sc, "depth fails in the first group");
    sw_test::PixelModel ref(expected);
    for (int x = 0; x < 16; x++) {
        // The vector behind w is untouched by the draw, so it still gives the frame as it was
        // before.
        const std::uint32_t frameBefore = w.Read(sw_test::kFramePsm[0], sw_test::kFbp, x, sc.top);
        const std::uint32_t frameAfter = ref.Read(sw_test::kFramePsm[0], sw_test::kFbp, x, sc.top);
        const std::uint32_t depthAfter = ref.Read(sw_test::kDepthPsm[0], sw_test::kZbp, x, sc.top);
        if (x < 8) {
            EXPECT_EQ(frameAfter, frameBefore) << x;
            EXPECT_EQ(depthAfter, 5000u) << x;
        } else {
            EXPECT_EQ(depthAfter, 1000u) << x;
        }
    }
}

TEST_F(DrawScanlineJit, BreakpointKeyStartsWithTheTrapByte) {
    ScanlineKey k = GouraudKey(0);
    const std::size_t plain = GenerateDraw(k.key, Code().draw);
    // The plain function is copied out because the next generation writes to the same buffer.
    std::vector<std::uint8_t> body(Code().draw, Code().draw + plain);
    k.breakpoint = 1;
    const std::size_t trapped = GenerateDraw(k.key, Code().draw);
    EXPECT_EQ(Code().draw[0], 0xCC);
    // The rest is the same function, apart from the loop's alignment padding
    // and rip-relative displacements.
    const auto instructions = [](const std::uint8_t* code, std::size_t size) {
        // Only mnemonics are compared, with NOPs left out. The extra byte at the front shifts the
        // code, which changes padding and displacements but not the sequence of instructions.
        bool whole = false;
        std::vector<ZydisMnemonic> m;
        for (const auto& in : sw_test::Decode(code, size, &whole))
            if (in.mnemonic != ZYDIS_MNEMONIC_NOP)
                m.push_back(in.mnemonic);
        EXPECT_TRUE(whole);
        return m;
    };
    // The trapped function is taken from its second byte, with one byte less of size, to step over
    // the trap.
    EXPECT_EQ(instructions(body.data(), body.size()), instructions(Code().draw + 1, trapped - 1));
    // The trapped function is never called here: the trap would stop the run.
}

// Run as a child with USE_C_DRAW_SCANLINE naming a file that sends the key to
// the reference path.
TEST_F(DrawScanlineJit, ReferenceKeyIsOnlyTheJump) {
    const ScanlineKey k = GouraudKey(0);
    // The variable decides which half runs. Without it the test writes the file and starts itself
    // as a child; with it the test checks the generated code, so the child starts no further
    // process.
    const char* path = std::getenv("USE_C_DRAW_SCANLINE");
    if (path == nullptr) {
        std::string file = (vxtest::scratchBase() / "vx_sw_c_draw_XXXXXX").string();
        // mkstemp replaces the six X characters in place, so it needs the string's writable
        // buffer, and file then holds the real name.
        const int fd = mkstemp(file.data());
        ASSERT_GE(fd, 0);
        char line[64];
        // The line is 16 hex digits, a space, Y and a newline: 19 characters, well within the
        // buffer.
        const int n =
            std::snprintf(line, sizeof line, "%016llX Y\n", static_cast<unsigned long long>(k.key));
        ASSERT_EQ(write(fd, line, static_cast<std::size_t>(n)), n);
        close(fd);
        const std::string out =
            sw_test::RunThisProgram(std::string("USE_C_DRAW_SCANLINE=") + file,
                                    "DrawScanlineJit.ReferenceKeyIsOnlyTheJump");
        // The child has finished by now. Removing the file before the check keeps a failed run
        // from leaving it behind.
        std::remove(file.c_str());
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    const std::size_t size = GenerateDraw(k.key, Code().draw);
    bool whole = false;
    const auto insns = sw_test::Decode(Code().draw, size, &whole);
    ASSERT_TRUE(whole);
    ASSERT_EQ(insns.size(), 1u) << insns[0].text;
    EXPECT_EQ(insns[0].mnemonic, ZYDIS_MNEMONIC_JMP);
    // A near jump is one opcode byte and a 32-bit displacement counted from the end of its five
    // bytes. A displacement of 0x100 would lead to draw + 0x105.
    std::int32_t rel = 0;
    std::memcpy(&rel, Code().draw + 1, 4);
    EXPECT_EQ(Code().draw + 5 + rel,
              reinterpret_cast<const std::uint8_t*>(&GSDrawScanline::ReferenceDrawScanline));
    // A key not in the file still gets generated code.
    ScanlineKey other = k;
    other.fpsm = 2;
    // The redirecting jump is a single instruction, so a size above 100 bytes shows that a full
    // function was generated.
    EXPECT_GT(GenerateDraw(other.key, Code().draw), 100u);
}

// Every function of the fixed seed list, and the largest combination,
// decodes whole, jumps only to instruction starts inside itself, uses no
// instruction set beyond AVX2, FMA and BMI2 and ends in its epilogue.
TEST_F(DrawScanlineJit, GeneratedFunctionsDecodeWholeUnderZydis) {
    // Keys are only generated and decoded here, never executed: the 2000 of the random comparison
    // and three built by hand.
    std::vector<std::uint64_t> keys;
    TextureSet texture;
    for (std::uint32_t seed : kSeeds)
        for (int i = 0; i < kScenesPerSeed; i++)
            keys.push_back(SeedScene(seed, i, texture).key.key);
    // Turns on as many features at once as the key allows, among them filtering, palette, fog,
    // destination alpha test, blending, antialiasing and dithering, to reach the longest
    // functions. That is what makes the size check at the end meaningful.
    ScanlineKey big;
    big.fpsm = 2;
    big.zpsm = 1;
    big.ztst = 2;
    big.atst = 4;
    big.afail = 3;
    big.iip = 1;
    big.tfx = 2;
    big.tcc = 1;
    big.ltf = 1;
    big.tlu = 1;
    big.fge = 1;
    big.date = 1;
    big.abe = 1;
    big.abea = 0;
    big.abeb = 1;
    big.abec = 1;
    big.abed = 1;
    big.pabe = 1;
    big.aa1 = 1;
    big.fwrite = big.ftest = big.rfb = big.zw = big.ztest = 1;
    big.zclamp = 1;
    big.dthe = 1;
    big.prim = 2;
    big.mmin = 2;
    big.lcm = 1;
    big.tw = 7;
    keys.push_back(big.key);
    // The same with a level per lane, loaded lane by lane through the palette.
    big.lcm = 0;
    keys.push_back(big.key);
    big.tlu = 0;
    keys.push_back(big.key);
    std::size_t largest = 0, generatedKeys = 0;
    for (std::uint64_t key : keys) {
        generatedKeys++;
        const std::size_t size = GenerateDraw(key, Code().draw);
        largest = std::max(largest, size);
        bool whole = false;
        const auto insns = sw_test::Decode(Code().draw, size, &whole);
        ASSERT_TRUE(whole) << std::hex << key;
        // All instruction starts are marked before any jump is examined, since a forward jump
        // leads to an instruction later in the list.
        std::vector<bool> starts(size + 1, false);
        for (const auto& in : insns)
            starts[in.offset] = true;
        for (const auto& in : insns) {
            EXPECT_TRUE(in.isaExt == ZYDIS_ISA_EXT_BASE || in.isaExt == ZYDIS_ISA_EXT_AVX ||
                        in.isaExt == ZYDIS_ISA_EXT_AVX2 || in.isaExt == ZYDIS_ISA_EXT_AVX2GATHER ||
                        in.isaExt == ZYDIS_ISA_EXT_FMA || in.isaExt == ZYDIS_ISA_EXT_BMI2 ||
                        in.isaExt == ZYDIS_ISA_EXT_LONGMODE)
                << in.text << " " << std::hex << key;
            // Zydis numbers its mnemonics in order of name, so the range from JB to JZ takes in
            // the conditional jumps.
            const bool jump =
                in.mnemonic == ZYDIS_MNEMONIC_JMP ||
                (in.mnemonic >= ZYDIS_MNEMONIC_JB && in.mnemonic <= ZYDIS_MNEMONIC_JZ);
            if (!jump)
                continue;
            ZydisDecoder decoder;
            ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
            ZydisDecodedInstruction insn;
            ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
            // The jump is decoded again to get its operands. Using the offset as the instruction's
            // address makes the target an offset too: a two-byte jump at 0x40 with displacement
            // -0x10 leads to 0x32.
            ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, Code().draw + in.offset,
                                                            size - in.offset, &insn, ops)));
            ZyanU64 target = 0;
            ASSERT_TRUE(ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &ops[0], in.offset, &target)))
                << in.text;
            // The target is unsigned, so a jump to before the function wraps to a huge value and
            // fails the same check. It must be fatal, because the target indexes starts next.
            ASSERT_LT(target, size) << in.text;
            EXPECT_TRUE(starts[target]) << in.text << " " << std::hex << key;
        }
        // The epilogue is read backwards by position, down to n - 9, so shorter code must stop
        // here.
        ASSERT_GE(insns.size(), 9u);
        const std::size_t n = insns.size();
        EXPECT_EQ(insns[n - 1].mnemonic, ZYDIS_MNEMONIC_RET);
        EXPECT_EQ(insns[n - 2].mnemonic, ZYDIS_MNEMONIC_VZEROUPPER);
        // In code order the ending is an add, six pops, vzeroupper and ret. Saving another
        // register in the generator means changing these positions and the minimum above.
        for (std::size_t p = 3; p <= 8; p++)
            EXPECT_EQ(insns[n - p].mnemonic, ZYDIS_MNEMONIC_POP) << std::hex << key;
        EXPECT_EQ(insns[n - 9].mnemonic, ZYDIS_MNEMONIC_ADD);
    }
    std::printf("[ jit      ] %zu generated functions decoded, the largest %zu bytes\n",
                generatedKeys, largest);
    EXPECT_LE(largest, kBudget);
}

// The level of detail as the rules give it, with each multiply-add fused or
// with a rounding after every multiply and add.
float Log2Model(float q, bool fused) {
    std::uint32_t bits;
    std::memcpy(&bits, &q, 4);
    const std::uint32_t mb = (bits & 0x007FFFFFu) | 0x3F800000u;
    float m;
    std::memcpy(&m, &mb, 4);
    // The left shift drops the sign bit, so only the eight exponent bits remain before the bias of
    // 127 is taken off.
    const auto e = static_cast<float>(static_cast<std::int32_t>((bits << 1) >> 24) - 127);
    const float c0 = 0.2044460028409958f, c1 = -1.0491305589675903f, c2 = 2.2833027839660645f;
    if (fused)
        return std::fmaf(std::fmaf(std::fmaf(c0, m, c1), m, c2), m - 1.0f, e);
    // Each product and the sum that uses it stand in separate statements, so a compiler that fuses
    // within one expression cannot turn them into a multiply-add.
    const float p1 = c0 * m;
    const float p2 = (p1 + c1) * m;
    const float p3 = (p2 + c2) * (m - 1.0f);
    return p3 + e;
}

std::int32_t LodModel(float q, float scale, float bias, float max, bool fused) {
    float lod;
    if (fused) {
        lod = std::fmaf(Log2Model(q, true), scale, bias);
    } else {
        const float ls = Log2Model(q, false) * scale;
        lod = ls + bias;
    }
    // The comparison is written so that a NaN fails it and becomes 0. The result is then held to
    // max and rounded to the nearest integer.
    lod = lod > 0.0f ? lod : 0.0f;
    lod = lod < max ? lod : max;
    return static_cast<std::int32_t>(std::nearbyint(lod));
}

// Two solid levels blended by the per-pixel weight: for q where the fused
// and the rounded forms give different colours, the reference gives the one
// the processor's flag selects, as the generated code does.
TEST_F(DrawScanlineJit, LevelOfDetailFollowsTheFmaFlag) {
    Seed(*mem, 122);
    ScanlineKey k = GouraudKey(0);
    k.iip = 0;
    k.tfx = 1;
    k.tcc = 1;
    k.mmin = 2;
    k.tw = 0;
    TextureSet t;
    t.logW = t.logH = 3;
    t.mxl = 1;
    std::mt19937 fill(1);
    t.Fill(fill, 8);
    // With level 0 all zero and level 1 all 0xFE, every channel of a pixel depends on the blend
    // weight alone, whatever texel is sampled.
    std::fill(t.level32[0].begin(), t.level32[0].end(), 0u);
    std::fill(t.level32[1].begin(), t.level32[1].end(), 0xFEFEFEFEu);
    // The scale of 2^31 makes rounding visible. Near 0.38 the last bit of the logarithm is worth
    // 2^-25, which becomes 64 units of level of detail, or about a quarter of a colour step.
    const float scale = 2147483648.0f;
    const float q0 = 1.3f;
    // The sweep starts near the middle of level 0's weights.
    const float bias = -Log2Model(q0, false) * scale + 32768.0f;
    const bool fused = isa_native::JitVectorIsa().fma;
    int differing = 0;
    float q = q0;
    // Moves q by one representable float at a time. Each step raises the weight by some hundreds
    // of units, and once both forms reach the maximum of 65535 their colours are equal and nothing
    // more is drawn.
    for (int i = 0; i < 2000 && differing < 12; i++, q = std::nextafter(q, 2.0f)) {
        // The low 16 bits are the weight between the levels, reduced to 15 bits. A level of detail
        // of 32768 gives w = 16384 and (508 * 16384) >> 16 = 127, half of 254.
        const auto colour = [&](bool f) {
            const std::int32_t lod = LodModel(q, scale, bias, 65535.0f, f);
            const int w = (lod & 0xFFFF) >> 1;
            return static_cast<std::uint32_t>((254 * 2 * w) >> 16);
        };
        if (colour(true) == colour(false))
            continue;
        differing++;
        Scene sc = EdgeScene(k.key, 8, 16);
        sc.tex = &t;
        sc.span.tex[0] = sc.span.tex[1] = 0.0f;
        sc.span.tex[2] = q;
        // With no gradients all eight pixels share one q, so reading a single pixel is enough for
        // the colour check.
        sc.grad = GSVertexSW{};
        alignas(32) static Draw draw;
        alignas(32) static GSScanlineLocalData local;
        // TextureParams' LOD terms replaced by the sweep's.
        struct Patch {
            static void Apply(ScanlineDrawParams& p, float s, float b) {
                for (int j = 0; j < 8; j++) {
                    p.lodScale[j] = s;
                    p.lodBias[j] = b;
                    p.lodMax[j] = 65535.0f;
                }
            }
        };
        // Compare cannot be used here: it fills the draw data itself, which would replace the
        // sweep's level-of-detail terms. Its steps are repeated, with the patch applied after
        // every FillDraw.
        std::memcpy(start.data(), mem->data(), start.size());
        FillDraw(*mem, sc, draw, local);
        Patch::Apply(draw.params, scale, bias);
        SetupPrim(sc, local);
        GSDrawScanline::ReferenceDrawScanline(sc.pixels, sc.left, sc.top, sc.span, local);
        std::vector<std::uint8_t> after(mem->data(), mem->data() + start.size());
        sw_test::PixelModel out(after);
        const std::uint32_t pixel = out.Read(sw_test::kFramePsm[0], sw_test::kFbp, 16, sc.top);
        EXPECT_EQ(pixel & 0xFF, colour(fused)) << "q " << q << " fused " << fused;
        // The generated code gives the same bytes.
        std::memcpy(mem->data(), start.data(), start.size());
        // The reference worked on the same local data, so both the draw data and the set-up are
        // made again before the generated function runs.
        FillDraw(*mem, sc, draw, local);
        Patch::Apply(draw.params, scale, bias);
        SetupPrim(sc, local);
        GenerateDraw(sc.key.key, Code().draw);
        alignas(32) static GSVertexSW span;
        span = sc.span;
        std::string why;
        EXPECT_TRUE(sw_test::CallWin64(Code().draw, 8, 16, static_cast<std::uint64_t>(sc.top),
                                       reinterpret_cast<std::uint64_t>(&span), &why,
                                       reinterpret_cast<std::uint64_t>(&local)))
            << why;
        EXPECT_EQ(std::memcmp(mem->data(), after.data(), after.size()), 0) << "q " << q;
    }
    // Without enough differing q the loop above would check little or nothing and still pass.
    EXPECT_GE(differing, 4) << "the sweep found too few q where the two forms differ";
}

// The section edge cases: each scene drawn by both paths (equal bytes), some
// also checked against the value the rules give.
TEST_F(DrawScanlineJit, SectionEdgeCasesEqualTheReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::function<void(ScanlineKey&)> key;
        std::function<void(Scene&)> scene;
        // Depth word and frame word of the first pixel the reference wrote,
        // or nothing; the memory before the draw, the memory after.
        std::function<void(const sw_test::PixelModel&, const sw_test::PixelModel&, const Scene&)>
            expect;
    };
    const auto depthKey = [](unsigned zpsm) {
        return [zpsm](ScanlineKey& k) {
            k.zpsm = zpsm;
            k.zw = 1;
        };
    };
    const auto flatZ = [](double z) {
        return [z](Scene& sc) {
            // Holds one depth over the whole span and masks the bits that the depth format does
            // not own. It reads the key, so the scene function must run after the final key is
            // stored.
            sc.span.p.zd = z;
            sc.grad.p.zd = 0.0;
            sc.depthMask = sc.key.zpsm == 1 ? 0xFF000000u : sc.key.zpsm == 2 ? 0xFFFF0000u : 0;
        };
    };
    const auto depthIs = [](std::uint32_t want) {
        return [want](const sw_test::PixelModel&, const sw_test::PixelModel& after,
                      const Scene& sc) {
            EXPECT_EQ(after.Read(sw_test::kDepthPsm[sc.key.zpsm], sw_test::kZbp, sc.left, sc.top),
                      want);
        };
    };
    const auto red = [](int value) {
        return [value](Scene& sc) {
            // Colour is carried in units of 1/128, so 260 goes in as 33280. Without clamping, the
            // frame keeps the low eight bits, 260 - 256 = 4; with it, 255.
            sc.span.rgba[0] = static_cast<float>(value * 128);
            sc.grad.rgba[0] = 0.0f;
        };
    };
    const auto frameRedIs = [](std::uint32_t want) {
        return [want](const sw_test::PixelModel&, const sw_test::PixelModel& after,
                      const Scene& sc) {
            EXPECT_EQ(after.Read(sw_test::kFramePsm[sc.key.fpsm], sw_test::kFbp, sc.left, sc.top) &
                          0xFF,
                      want);
        };
    };
    const auto textured = [](unsigned mmin, bool ltf, float q) {
        return [=](ScanlineKey& k) {
            k.tfx = 1;
            k.tcc = 1;
            k.mmin = mmin;
            k.ltf = ltf;
            k.tw = 0;
            (void)q;
        };
    };
    const auto withQ = [](float q) {
        return [q](Scene& sc) {
            sc.span.tex[2] = q;
            sc.grad.tex[2] = 0.0f;
        };
    };
    std::vector<Case> cases = {
        {"32-bit depth 0xFFFFFFF0 against 0x10 fails GEQUAL",
         [](ScanlineKey& k) {
             // The comparison must be unsigned: as signed words 0xFFFFFFF0 is -16, and a depth of
             // 16 would wrongly pass GEQUAL.
             k.zpsm = 0;
             k.ztest = 1;
             k.ztst = 2;
             k.zw = 1;
         },
         flatZ(16.0),
         [](const sw_test::PixelModel&, const sw_test::PixelModel& after, const Scene& sc) {
             EXPECT_EQ(after.Read(sw_test::kDepthPsm[0], sw_test::kZbp, sc.left, sc.top),
                       0xFFFFFFF0u);
         }},
        {"zoverflow 4294967295.75",
         [](ScanlineKey& k) {
             // The value lies above the signed 32-bit range and must be truncated. Rounding up
             // would carry out of 32 bits.
             k.zpsm = 0;
             k.zw = 1;
             k.zoverflow = 1;
         },
         flatZ(4294967295.75), depthIs(0xFFFFFFFFu)},
        {"zoverflow 2147483648.7",
         [](ScanlineKey& k) {
             // Just past the signed range, with a fraction that would give 0x80000001 if it were
             // rounded to nearest.
             k.zpsm = 0;
             k.zw = 1;
             k.zoverflow = 1;
         },
         flatZ(2147483648.7), depthIs(0x80000000u)},
        {"zclamp 24-bit 0x01234567",
         [](ScanlineKey& k) {
             k.zpsm = 1;
             k.zw = 1;
             k.zclamp = 1;
         },
         flatZ(static_cast<double>(0x01234567)), nullptr},
        {"24-bit depth written without a read", depthKey(1), flatZ(1234.0), nullptr},
        {"16-bit depth written with a read",
         [](ScanlineKey& k) {
             k.zpsm = 2;
             k.zw = 1;
             k.ztest = 1;
             k.ztst = 2;
         },
         flatZ(70.0), nullptr},
        {"constant depth of 9.21e18",
         [](ScanlineKey& k) {
             // The depth is a little below 2^63, far outside 32 bits. No value is stated for it;
             // both paths just have to agree.
             k.zpsm = 0;
             k.zw = 1;
             k.zequal = 1;
         },
         flatZ(9.21e18), nullptr},
        {"constant depth of NaN",
         [](ScanlineKey& k) {
             k.zpsm = 0;
             k.zw = 1;
             k.zequal = 1;
         },
         flatZ(std::numeric_limits<double>::quiet_NaN()), depthIs(0)},
        {"frame mask 0xFF000000 keeps alpha", [](ScanlineKey& k) { k.rfb = 1; },
         [](Scene& sc) { sc.frameMask = 0xFF000000u; },
         [](const sw_test::PixelModel& before, const sw_test::PixelModel& after, const Scene& sc) {
             EXPECT_EQ(after.Read(0, sw_test::kFbp, sc.left, sc.top) >> 24,
                       before.Read(0, sw_test::kFbp, sc.left, sc.top) >> 24);
         }},
        {"channel 260 without cclamp", [](ScanlineKey& k) { k.cclamp = 0; }, red(260),
         frameRedIs(4)},
        {"channel 260 with cclamp", [](ScanlineKey& k) { k.cclamp = 1; }, red(260),
         frameRedIs(255)},
        {"dithered 16-bit frame",
         [](ScanlineKey& k) {
             k.fpsm = 2;
             k.dthe = 1;
         },
         [](Scene& sc) {
             sc.frameMask = 0xFFFF0000u;
             sc.top = 6;
         },
         nullptr},
        {"modulate of texel 255 with vertex 255",
         [](ScanlineKey& k) {
             k.tfx = 0;
             k.tcc = 1;
         },
         red(255), nullptr},
        {"highlight 200 + 100",
         [](ScanlineKey& k) {
             k.tfx = 2;
             k.tcc = 1;
         },
         nullptr, nullptr},
        {"alpha LEQUAL 0x7F with alpha 0x80",
         [](ScanlineKey& k) {
             // Alpha 0x80 is one above the reference value, so every pixel fails, and afail 0 then
             // keeps both frame and depth.
             k.atst = 3;
             k.afail = 0;
             k.ftest = 1;
         },
         [](Scene& sc) {
             sc.alphaRef = 0x7F;
             sc.span.rgba[3] = 0x80 * 128;
             sc.grad.rgba[3] = 0.0f;
         },
         nullptr},
        {"RGB_ONLY on a 32-bit frame",
         [](ScanlineKey& k) {
             // With atst 0 no pixel passes, so all of them take the RGB_ONLY path. Frame alpha
             // must survive, which is why the frame is read back.
             k.atst = 0;
             k.afail = 3;
             k.ftest = 1;
             k.rfb = 1;
             k.zpsm = 0;
             k.zw = 1;
         },
         nullptr, nullptr},
        {"aa1 edge without abe",
         [](ScanlineKey& k) {
             k.aa1 = 1;
             k.edge = 1;
         },
         [](Scene& sc) { sc.span.pos[0] = 1.0e-40f; }, nullptr},
        {"date, datm 0, 16-bit frame",
         [](ScanlineKey& k) {
             k.fpsm = 2;
             k.date = 1;
             k.datm = 0;
             k.rfb = 1;
             k.ftest = 1;
         },
         [](Scene& sc) { sc.frameMask = 0xFFFF0000u; }, nullptr},
        {"blend (Cs - Cd) As + Cd",
         [](ScanlineKey& k) {
             k.abe = 1;
             k.abea = 0;
             k.abeb = 1;
             k.abec = 0;
             k.abed = 1;
             k.rfb = 1;
         },
         nullptr, nullptr},
        {"blend A = B, D = zero",
         [](ScanlineKey& k) {
             // Equal A and B make the product zero and D adds zero, so the colour is 0 whatever
             // the frame holds.
             k.abe = 1;
             k.abea = 1;
             k.abeb = 1;
             k.abed = 2;
         },
         nullptr, nullptr},
        {"pabe with alpha 0x7F",
         [](ScanlineKey& k) {
             k.abe = 1;
             k.pabe = 1;
             k.abea = 1;
             k.abeb = 0;
             k.abec = 2;
             k.abed = 0;
             k.rfb = 1;
         },
         [](Scene& sc) {
             // Alpha starts one below 0x80 and rises along the span, so pixels on both sides of
             // the blending threshold are drawn.
             sc.span.rgba[3] = 0x7F * 128;
             sc.grad.rgba[3] = 256.0f;
         },
         nullptr},
        {"fog factor 0", [](ScanlineKey& k) { k.fge = 1; },
         [](Scene& sc) {
             sc.span.tex[3] = 0.0f;
             sc.grad.tex[3] = 0.0f;
         },
         nullptr},
    };
    // Eight values of q, two mmin settings and two filters add 32 cases. They cover results the
    // logarithm cannot represent, such as those of NaN, zeros and infinities.
    for (float q : {nan, 0.0f, -0.0f, inf, -inf, 1.0f, 1.0e-30f, 3.0e38f}) {
        for (unsigned mmin : {1u, 2u})
            for (bool ltf : {false, true})
                cases.push_back(
                    {"mip level from an edge q", textured(mmin, ltf, q), withQ(q), nullptr});
    }
    // One generator serves all cases in turn, so adding or moving a case changes the random scenes
    // of those after it.
    std::mt19937 rng(123);
    TextureSet texture;
    for (std::size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        // The 24 pixels from x = 13 end before x = 37, so the span has a partial group at both
        // ends.
        Scene sc = sw_test::RandomScene(rng, &texture, 24, 13, 40);
        ScanlineKey k = GouraudKey(0);
        if (c.key)
            c.key(k);
        if (k.tfx != 4) {
            if (k.mmin == 0)
                k.fst = 1;
            sc.key = k;
            sw_test::RandomTexture(rng, sc, texture, 24.0f);
            // The key is read back because choosing the texture may set fields in it. Otherwise
            // the store below would put the old key over them.
            k = sc.key;
        } else {
            sc.tex = nullptr;
        }
        sc.key = k;
        // The masks from RandomScene belonged to its own key, so they are derived again from this
        // one. This comes before the case's scene function, which may set its own.
        sc.frameMask = k.fpsm == 2 ? 0xFFFF0000u : 0;
        sc.depthMask = k.zw ? (k.zpsm == 1   ? 0xFF000000u
                               : k.zpsm == 2 ? 0xFFFF0000u
                                             : 0)
                            : 0xFFFFFFFFu;
        if (c.scene)
            c.scene(sc);
        // A hand-built key that breaks the selector rules stops the test before any code is
        // generated for it.
        ASSERT_TRUE(isa_native::ScanlineKeyValid(sc.key)) << c.what;
        // Fresh memory for each case keeps its result independent of what earlier cases wrote.
        Seed(*mem, 200 + static_cast<std::uint32_t>(i));
        // This case is recognised by its text, so renaming it would drop the preset depth and
        // leave random words under the span.
        if (std::string(c.what).find("0xFFFFFFF0") != std::string::npos) {
            std::vector<std::uint8_t> image(mem->data(),
                                            mem->data() + OrvexGs::GSLocalMemory::kMemorySize);
            sw_test::PixelModel w(image);
            for (int x = sc.left; x < sc.left + sc.pixels; x++)
                w.Write(sw_test::kDepthPsm[0], sw_test::kZbp, x, sc.top, 0xFFFFFFF0u, 0);
            std::memcpy(mem->data(), image.data(), image.size());
        }
        Check(sc, c.what);
        // Runs after Check because that is what fills start and expected with this case's memory.
        if (c.expect)
            c.expect(sw_test::PixelModel(start), sw_test::PixelModel(expected), sc);
    }
}

} // namespace
