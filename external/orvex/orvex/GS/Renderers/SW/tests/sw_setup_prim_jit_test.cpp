// Generated setup-prim functions: over every setup key and random gradients
// the local data equals the scalar setup's byte for byte, called through a
// thunk that checks the Windows x64 callee-saved registers; each distinct
// function decodes whole within AVX2, FMA and BMI2 and ends in its epilogue.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>

#include "GSSetupPrimCodeGenerator.h"
#include "sw_jit_harness.h"
#include "sw_scalar_setup.h"

namespace {

using isa_native::GSScanlineLocalData;
using isa_native::GSSetupPrimCodeGenerator;
using isa_native::GSVertexSW;
using isa_native::ScanlineKey;

// Capacity given to the generator for one function, in bytes. The exhaustive test holds the
// largest function under a quarter of it.
constexpr std::size_t kBudget = 8192;

// Input for one setup call. The vertices and the gradient are aligned to 32 bytes, the width of a
// ymm register.
struct Scene {
    alignas(32) GSVertexSW vertices[4];
    std::uint16_t index[4];
    alignas(32) GSVertexSW gradient;
};

// Mixes ordinary values with ones that show conversion mistakes, about one draw in ten for each
// special kind. Zero times a negative lane offset gives -0.0f, which a byte comparison tells from
// 0.0f.
float RandomFloat(std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<float> small(-300.0f, 300.0f);
    switch (kind(rng)) {
    case 0:
        // Reaches about 5.0e9 in size; magnitudes of 128 and up before scaling land at or beyond
        // 2^31.
        return std::ldexp(small(rng), 24); // past the 32-bit integers
    case 1:
        return 0.0f;
    case 2:
        // Truncates to -1, while rounding down or to nearest would give -2.
        return -1.5f;
    default:
        return small(rng);
    }
}

Scene RandomScene(std::mt19937& rng) {
    Scene s{};
    for (auto& v : s.vertices) {
        for (float& f : v.pos)
            f = RandomFloat(rng);
        for (float& f : v.tex)
            f = RandomFloat(rng);
        // The top is 255 * 128, a full colour with seven fraction bits.
        for (float& f : v.rgba)
            f = std::uniform_real_distribution<float>(0.0f, 32640.0f)(rng);
        // Any 32-bit pattern will do, as a sprite's depth is copied without conversion.
        v.texU[3] = static_cast<std::uint32_t>(rng());
    }
    // Each index names a different vertex so that the chosen one shows.
    s.index[0] = 2;
    s.index[1] = 0;
    s.index[2] = 3;
    s.index[3] = 1;
    for (float& f : s.gradient.tex)
        f = RandomFloat(rng);
    // Divided by 8 so that the group step, eight times the gradient, falls back on RandomFloat's
    // own values, -1.5 and the overflowing ones included.
    for (float& f : s.gradient.rgba)
        f = RandomFloat(rng) / 8.0f;
    // Often needs more digits than a float holds, which shows whether the group step is computed
    // in double and the lanes in float. The added 0.125 keeps a zero draw from giving a zero step.
    s.gradient.p.zd = static_cast<double>(RandomFloat(rng)) * 1.0e3 + 0.125;
    return s;
}

// Fills the record with a pattern fixed by the seed; seed 1 starts 0, 16, 32. Two records filled
// from one seed are equal, so afterwards a write made by just one of the two setups shows up, and
// so does a field that one of them forgot.
void Garbage(GSScanlineLocalData& local, std::uint32_t seed) {
    auto* b = reinterpret_cast<std::uint8_t*>(&local);
    for (std::size_t i = 0; i < sizeof local; i++)
        b[i] = static_cast<std::uint8_t>((seed + i * 131) >> 3);
}

// Every key the setup-prim map keeps.
std::vector<std::uint64_t> AllSetupKeys() {
    // The high mask covers the key's upper 32 bits, hence the shift.
    const std::uint64_t mask = ScanlineKey::kSetupLowMask | (ScanlineKey::kSetupHighMask << 32);
    std::vector<std::uint64_t> keys;
    std::uint64_t k = 0;
    do {
        keys.push_back(k);
        // Subtracting the mask carries through the bits outside it. For mask 101 in binary, k runs
        // 000, 001, 100, 101 and then 0 again, which ends the loop. Zero is itself a key, so the
        // test comes after the push.
        k = (k - mask) & mask; // next subset of the mask
    } while (k != 0);
    return keys;
}

// Holds one code buffer that every Generate call overwrites, so Run always calls the function
// generated last.
class SetupPrimJit : public ::testing::Test {
protected:
    void SetUp() override {
        m_code = sw_test::JitBuffer(kBudget);
        ASSERT_NE(m_code, nullptr);
    }
    // Generates the key's function into the buffer; its size.
    std::size_t Generate(std::uint64_t key) {
        // The error code outlives the generator, so it is cleared after the check; otherwise one
        // bad key would make the following ones fail too.
        GSSetupPrimCodeGenerator g(key, m_code, kBudget);
        g.EmitSetupFunction();
        EXPECT_EQ(GSSetupPrimCodeGenerator::EncodingError(), 0) << std::hex << key;
        GSSetupPrimCodeGenerator::ClearEncodingError();
        return g.getSize();
    }
    // Passes the arguments in the order vertices, index, gradient, local. False means the callee
    // did not preserve a register, which is named in why.
    bool Run(const Scene& s, GSScanlineLocalData& local, std::string* why) {
        return sw_test::CallWin64(m_code, reinterpret_cast<std::uint64_t>(s.vertices),
                                  reinterpret_cast<std::uint64_t>(s.index),
                                  reinterpret_cast<std::uint64_t>(&s.gradient),
                                  reinterpret_cast<std::uint64_t>(&local), why);
    }
    std::uint8_t* m_code = nullptr;
};

TEST_F(SetupPrimJit, EveryKeyMatchesTheScalarSetupByteForByte) {
    const auto keys = AllSetupKeys();
    // 2^16 subsets, so the setup mask has 16 bits; a change to the mask changes this number.
    ASSERT_EQ(keys.size(), 65536u);
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(69);
    std::unordered_set<std::string> distinct;
    std::size_t largest = 0;
    int failures = 0;
    static GSScanlineLocalData jit, ref;
    for (std::uint64_t key : keys) {
        const std::size_t size = Generate(key);
        largest = std::max(largest, size);
        // Many keys yield identical code, so the set saves decoding the same bytes again.
        distinct.insert(std::string(reinterpret_cast<const char*>(m_code), size));
        // After ten failures the comparisons stop, but generation goes on, so the size and
        // decoding checks still see all keys.
        for (int round = 0; round < 2 && failures < 10; round++) {
            const Scene s = RandomScene(rng);
            const auto seed = static_cast<std::uint32_t>(rng());
            Garbage(jit, seed);
            Garbage(ref, seed);
            std::string why;
            if (!Run(s, jit, &why)) {
                ADD_FAILURE() << std::hex << key << ": changed " << why;
                failures++;
            }
            sw_test::ScalarSetupPrim(ScanlineKey(key), s.vertices, s.index, s.gradient, ref);
            // Compares the entire record, including fields the key leaves untouched and the sign
            // of zeros.
            if (std::memcmp(&jit, &ref, sizeof jit) != 0) {
                const auto* a = reinterpret_cast<const std::uint8_t*>(&jit);
                const auto* b = reinterpret_cast<const std::uint8_t*>(&ref);
                std::size_t at = 0;
                // Needs no bound, since memcmp has already found a difference.
                while (a[at] == b[at])
                    at++;
                ADD_FAILURE() << "key " << std::hex << key << " differs at byte " << std::dec << at;
                failures++;
            }
        }
    }
    // The largest combination stays well inside the budget.
    EXPECT_LT(largest, 2048u);

    std::vector<std::uint8_t> all;
    std::vector<std::string> zydis;
    for (const auto& code : distinct) {
        // The code and the mnemonics are appended in the same order, so one objdump run over the
        // joined bytes can be compared with the whole list.
        all.insert(all.end(), code.begin(), code.end());
        bool whole = false;
        const auto insns = sw_test::Decode(reinterpret_cast<const std::uint8_t*>(code.data()),
                                           code.size(), &whole);
        ASSERT_TRUE(whole);
        // Guards the n - 3 index below.
        ASSERT_GE(insns.size(), 3u);
        for (const auto& i : insns) {
            // Keeps the mnemonic alone; for text without a space, such as ret, find gives npos and
            // the whole text is kept.
            zydis.push_back(i.text.substr(0, i.text.find(' ')));
            const bool allowed = i.isaExt == ZYDIS_ISA_EXT_BASE || i.isaExt == ZYDIS_ISA_EXT_AVX ||
                                 i.isaExt == ZYDIS_ISA_EXT_AVX2 || i.isaExt == ZYDIS_ISA_EXT_FMA ||
                                 i.isaExt == ZYDIS_ISA_EXT_BMI2;
            EXPECT_TRUE(allowed) << i.text << " is " << ZydisISAExtGetString(i.isaExt);
        }
        const std::size_t n = insns.size();
        // rfind with position 0 tests for a prefix, leaving the frame size open because it varies
        // with the key.
        EXPECT_EQ(insns[n - 3].text.rfind("add rsp, ", 0), 0u) << insns[n - 3].text;
        EXPECT_EQ(insns[n - 2].text, "vzeroupper");
        EXPECT_EQ(insns[n - 1].text, "ret");
        EXPECT_EQ(insns[0].text.rfind("sub rsp, ", 0), 0u) << insns[0].text;
    }
    // objdump reads the same instructions in the same bytes.
    EXPECT_EQ(sw_test::ObjdumpMnemonics(all), zydis);
}

// Keys spelled out by field.
std::uint64_t Key(std::initializer_list<std::pair<const char*, unsigned>> fields) {
    // Fields not named stay 0, so a key without prim is a point and one without tfx counts as
    // textured when fwrite is set.
    ScanlineKey k;
    for (const auto& [name, v] : fields) {
        // Made a string so that == compares the text and not the pointers.
        const std::string f = name;
        if (f == "fwrite")
            k.fwrite = v;
        else if (f == "zw")
            k.zw = v;
        else if (f == "fge")
            k.fge = v;
        else if (f == "tfx")
            k.tfx = v;
        else if (f == "tcc")
            k.tcc = v;
        else if (f == "iip")
            k.iip = v;
        else if (f == "fst")
            k.fst = v;
        else if (f == "prim")
            k.prim = v;
        else if (f == "notest")
            k.notest = v;
        else
            ADD_FAILURE() << "no field " << f;
    }
    return k.key;
}

// Checks chosen results against values written out by hand, so a mistake shared by the generator
// and the scalar setup would still show.
TEST_F(SetupPrimJit, TheSetupRulesCaseByCase) {
    static GSScanlineLocalData local;
    Scene s{};
    // Index and vertex numbers differ on purpose: the second index picks vertex 0 and the third
    // picks vertex 3.
    s.index[0] = 2;
    s.index[1] = 0;
    s.index[2] = 3;
    for (int v = 0; v < 4; v++) {
        s.vertices[v].pos[3] = 10.0f * static_cast<float>(v) + 5.75f;
        s.vertices[v].texU[3] = 0xABCD0000u + static_cast<std::uint32_t>(v);
        // Steps of 128 make each channel of each vertex distinct after the shift by 7: vertex 0
        // gives 255, 254, 253, 252 and vertex 3 gives 243 down to 240.
        for (int c = 0; c < 4; c++)
            s.vertices[v].rgba[c] = 32640.0f - static_cast<float>(128 * (v * 4 + c));
    }
    s.gradient.rgba[0] = -1.5f;
    s.gradient.rgba[2] = 2.0f;
    s.gradient.p.zd = 1.0e9;
    s.gradient.tex[2] = 0.5f;
    std::string why;

    // A sprite with depth and fog: the second index's values, no steps.
    Generate(Key({{"fwrite", 1}, {"zw", 1}, {"fge", 1}, {"tfx", 4}, {"prim", 3}, {"iip", 1}}));
    Garbage(local, 1);
    const GSScanlineLocalData before = local;
    ASSERT_TRUE(Run(s, local, &why)) << why;
    EXPECT_EQ(local.spriteZ, 0xABCD0000u);
    // Vertex 0's fog of 5.75, truncated; rounding would give 6.
    EXPECT_EQ(local.spriteF, 5u);
    EXPECT_EQ(std::memcmp(local.startSteps[0].z, before.startSteps[0].z, 32), 0);
    EXPECT_EQ(local.groupStep.rb & 0xFFFF, 0xFFF4u); // trunc(8 * -1.5) as 16 bits

    // Flat colour from index 2 (vertex 3) for triangles, 1 for lines and
    // sprites, 0 for points; tfx 4 scales 32640 down to 255.
    struct FlatCase {
        // vertex is the expected vertex itself, after going through the index list.
        unsigned prim, tfx;
        int vertex;
        bool scaled;
    };
    for (const FlatCase& c : {FlatCase{2, 4, 3, true}, FlatCase{1, 0, 0, false},
                              FlatCase{3, 0, 0, false}, FlatCase{0, 4, 2, true}}) {
        Generate(Key({{"fwrite", 1}, {"tfx", c.tfx}, {"prim", c.prim}}));
        Garbage(local, 2);
        ASSERT_TRUE(Run(s, local, &why)) << why;
        const float* rgba = s.vertices[c.vertex].rgba;
        const auto word = [&](int ch) {
            const auto v = static_cast<std::uint16_t>(rgba[ch]);
            return c.scaled ? v >> 7 : v;
        };
        // Even words hold red or green and odd words blue or alpha; looking at both ends of the
        // arrays shows that the colour was spread over all lanes.
        EXPECT_EQ(local.flatRB[0], word(0)) << "prim " << c.prim;
        EXPECT_EQ(local.flatRB[15], word(2));
        EXPECT_EQ(local.flatGA[14], word(1));
        EXPECT_EQ(local.flatGA[1], word(3));
    }
    // A sprite without texture: vertex 0's red of 32640 is stored as 255.
    Generate(Key({{"fwrite", 1}, {"tfx", 4}, {"prim", 3}}));
    ASSERT_TRUE(Run(s, local, &why)) << why;
    EXPECT_EQ(local.flatRB[0], 255u);
    EXPECT_EQ(local.flatRB[1], 253u); // blue 32384
    // tfx 1 with tcc: no colour output at all.
    Generate(Key({{"fwrite", 1}, {"tfx", 1}, {"tcc", 1}, {"iip", 1}}));
    Garbage(local, 3);
    GSScanlineLocalData untouched = local;
    ASSERT_TRUE(Run(s, local, &why)) << why;
    // iip asks for colour steps, yet the key's tfx and tcc switch the colour block off, so neither
    // steps nor flat colour may change.
    EXPECT_EQ(std::memcmp(local.startSteps[3].rb, untouched.startSteps[3].rb, 32), 0);
    EXPECT_EQ(std::memcmp(local.flatRB, untouched.flatRB, 32), 0);
    // fst: q stays as it was.
    EXPECT_NE(std::memcmp(local.startSteps[1].s, untouched.startSteps[1].s, 32), 0);
    Generate(Key({{"fwrite", 1}, {"tfx", 0}, {"fst", 1}}));
    Garbage(local, 4);
    untouched = local;
    ASSERT_TRUE(Run(s, local, &why)) << why;
    // The gradient for q is 0.5, so writing it would replace the garbage with visible steps.
    EXPECT_EQ(std::memcmp(local.startSteps[5].q, untouched.startSteps[5].q, 32), 0);
    // Depth 1.0e9: the group step is 8.0e9 exactly.
    Generate(Key({{"zw", 1}}));
    ASSERT_TRUE(Run(s, local, &why)) << why;
    EXPECT_EQ(local.groupStep.z, 8.0e9);
    // Lane 3 of start 0 lies three pixels along; 3.0e9 is still exact in a float.
    EXPECT_EQ(local.startSteps[0].z[3], 3.0f * 1.0e9f);
    // notest: only start position 0.
    Generate(Key({{"fwrite", 1}, {"zw", 1}, {"fge", 1}, {"tfx", 0}, {"iip", 1}, {"notest", 1}}));
    Garbage(local, 5);
    untouched = local;
    ASSERT_TRUE(Run(s, local, &why)) << why;
    EXPECT_NE(
        std::memcmp(&local.startSteps[0], &untouched.startSteps[0], sizeof local.startSteps[0]), 0);
    // The seven remaining entries lie next to each other in the array, so one comparison covers
    // them.
    EXPECT_EQ(
        std::memcmp(&local.startSteps[1], &untouched.startSteps[1], 7 * sizeof local.startSteps[0]),
        0);
}

// Ties the stack frame to the registers a key needs. On entry rsp is 8 past a multiple of 16, so
// each frame is a multiple of 16 plus 8, which aligns the vmovdqa stores. 0x78, 0x38 and 0x18
// leave room for seven, three and one xmm registers.
TEST_F(SetupPrimJit, SavedRegisterCountFollowsTheKey) {
    struct Case {
        std::uint64_t key;
        // Expected only for the textured key with all eight start positions; notest or tfx 4
        // brings it back to false.
        bool many;
        const char* firstStore; // the first instruction after sub rsp
        const char* frame;
    };
    const Case cases[] = {
        {Key({{"fwrite", 1}, {"tfx", 0}}), true, "vmovdqa xmmword ptr [rsp], xmm6",
         "sub rsp, 0x78"},
        {Key({{"fwrite", 1}, {"tfx", 0}, {"notest", 1}}), false, "vmovdqa xmmword ptr [rsp], xmm6",
         "sub rsp, 0x18"},
        {Key({{"fwrite", 1}, {"tfx", 4}}), false, "vmovdqa xmmword ptr [rsp], xmm6",
         "sub rsp, 0x38"},
        {0, false, "vmovdqa xmmword ptr [rsp], xmm6", "sub rsp, 0x38"},
    };
    for (const Case& c : cases) {
        // Built here and not through Generate, because ManyRegisters is asked of the generator
        // object itself.
        GSSetupPrimCodeGenerator g(c.key, m_code, kBudget);
        g.EmitSetupFunction();
        EXPECT_EQ(g.ManyRegisters(), c.many);
        const auto insns = sw_test::Decode(m_code, g.getSize());
        ASSERT_GE(insns.size(), 2u);
        EXPECT_EQ(insns[0].text, c.frame);
        EXPECT_EQ(insns[1].text, c.firstStore);
    }
}

} // namespace
