// The vector level chosen before main: each case runs this program again
// with its environment and reads the child's log line and record.

#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "GSSetupPrimCodeGenerator.h"
#include "VectorIsaChoice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "platform/log.h"
#include "sw_jit_harness.h"

namespace {

// In a child started by the cases below: prints the record.
TEST(VectorIsaChoiceChild, PrintRecord) {
    // Both child cases return at once, and so pass, in an ordinary run of the program; they do
    // their work when a parent case sets this variable.
    if (std::getenv("VX_ISA_CHOICE_CHILD") == nullptr)
        return;
    // The parent expects exactly one ISA line, so the second call must add none.
    isa_native::ReportVectorIsaChoice();
    isa_native::ReportVectorIsaChoice(); // once a process
    // The five numbers must keep the order that the sscanf in RunChild reads. The last comes from
    // OrvexGs' own accessor, so the parent can check that both agree.
    const auto& c = isa_native::CurrentVectorIsa();
    std::printf("record %u %d %d %d %d\n", c.level, c.fma ? 1 : 0, c.bmi2 ? 1 : 0,
                c.slowGather ? 1 : 0, OrvexGs::GSCurrentVectorIsa().slowGather ? 1 : 0);
}

// In a child: generates two setup functions at the JIT's level and prints
// their sizes and the log.
TEST(VectorIsaChoiceChild, GenerateSetup) {
    if (std::getenv("VX_ISA_CHOICE_CHILD") == nullptr)
        return;
    isa_native::ReportVectorIsaChoice();
    // The "log " prefix marks text that came through the sink, and the parent searches for it. A
    // string_view need not end in a zero byte, hence the explicit length.
    logSetSink(4, [](int, int, std::string_view text) {
        std::printf("log %.*s\n", static_cast<int>(text.size()), text.data());
    });
    // Both functions are generated into this one buffer, the second over the first; only their
    // sizes and error codes are compared.
    static std::uint8_t code[8192];
    // The first key sets bits 32 and 11, the second bit 35. Two generators in one process also let
    // the parent check that the AVX2 warning is logged once.
    for (std::uint64_t key : {0x100000000ull | (1ull << 11), 0x800000000ull}) {
        isa_native::GSSetupPrimCodeGenerator g(key, code, sizeof code);
        g.EmitSetupFunction();
        std::printf("size %zu error %d\n", g.getSize(),
                    isa_native::GSNewCodeGenerator::EncodingError());
    }
    logSetSink(0, nullptr);
}

// The defaults match no expected value, so a child that prints no record fails the comparisons
// instead of passing by accident.
struct Child {
    std::string line;
    int lines = 0;
    unsigned level = 9;
    int fma = -1, bmi2 = -1, slowGather = -1, memorySlowGather = -1;
};

Child RunChild(const std::string& env) {
    // The four overrides are unset first, so that one present in the parent's environment can't
    // change a case; env then adds those under test.
    const std::string out = sw_test::RunThisProgram(
        "-u OVERRIDE_VECTOR_ISA -u OVERRIDE_FMA -u OVERRIDE_BMI2 -u OVERRIDE_SLOW_GATHER "
        "VX_ISA_CHOICE_CHILD=1 " +
            env,
        "VectorIsaChoiceChild.PrintRecord");
    Child c;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("[qngs] vector ISA:", 0) == 0) {
            c.lines += 1;
            if (c.line.empty())
                c.line = line;
        }
        // Lines that don't start with "record" match nothing and leave the fields as they are.
        // "record 2 1 1 0 0" gives level 2, fma and bmi2 1, and both gather flags 0.
        std::sscanf(line.c_str(), "record %u %d %d %d %d", &c.level, &c.fma, &c.bmi2, &c.slowGather,
                    &c.memorySlowGather);
    }
    return c;
}

struct Cpu {
    unsigned level;
    bool fma, bmi2, intel, haswell;
};

// The processor's own report, for the cases without overrides.
Cpu ReadCpuid() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    Cpu cpu{};
    __get_cpuid(0, &a, &b, &c, &d);
    cpu.intel = b == 0x756E6547 && d == 0x49656E69 && c == 0x6C65746E; // "GenuineIntel"
    __get_cpuid(1, &a, &b, &c, &d);
    // AVX counts only if the system has also enabled XSAVE. This must be read here, since the leaf
    // 7 query below overwrites c.
    const bool avx = (c & bit_AVX) && (c & bit_OSXSAVE);
    cpu.fma = c & bit_FMA;
    // The extended model in bits 16-19 becomes the model's high digit. For a = 0x306C3, family is
    // 6 and model is 0xC | 0x30 = 0x3C, which is in the list below.
    const unsigned family = (a >> 8) & 15, model = ((a >> 4) & 15) | ((a >> 12) & 0xF0);
    cpu.haswell = family == 6 && (model == 0x3C || model == 0x3F || model == 0x45 || model == 0x46);
    __get_cpuid_count(7, 0, &a, &b, &c, &d);
    cpu.bmi2 = (b & bit_BMI) && (b & bit_BMI2);
    // Without usable AVX the level is 0, even if the AVX2 bit is set.
    cpu.level = !avx ? 0 : (b & bit_AVX2) ? 2 : 1;
    return cpu;
}

TEST(VectorIsaChoice, DetectionAndOverrides) {
    const Cpu cpu = ReadCpuid();
    const char* names[] = {"sse4", "avx", "avx2"};
    const std::string detected = names[cpu.level];
    struct Case {
        const char* env;
        std::string line;
        unsigned level;
        int fma, bmi2, slowGather; // -1: the processor's value
    };
    // An unknown name such as neon keeps the detected level, yet the line still carries the
    // override suffix. AVX512F ends at avx2, and "true" counts as off for OVERRIDE_FMA.
    const Case cases[] = {
        {"", "[qngs] vector ISA: " + detected, cpu.level, -1, -1, -1},
        {"OVERRIDE_VECTOR_ISA=AVX512F", "[qngs] vector ISA: avx2 (OVERRIDE_VECTOR_ISA)", 2, -1, -1,
         -1},
        {"OVERRIDE_VECTOR_ISA=Avx", "[qngs] vector ISA: avx (OVERRIDE_VECTOR_ISA)", 1, -1, -1, 0},
        {"OVERRIDE_VECTOR_ISA=sse4", "[qngs] vector ISA: sse4 (OVERRIDE_VECTOR_ISA)", 0, -1, -1, 0},
        {"OVERRIDE_VECTOR_ISA=neon", "[qngs] vector ISA: " + detected + " (OVERRIDE_VECTOR_ISA)",
         cpu.level, -1, -1, -1},
        {"OVERRIDE_FMA=yes", "[qngs] vector ISA: " + detected, cpu.level, 1, -1, -1},
        {"OVERRIDE_FMA=no", "[qngs] vector ISA: " + detected, cpu.level, 0, -1, -1},
        {"OVERRIDE_FMA=0", "[qngs] vector ISA: " + detected, cpu.level, 0, -1, -1},
        {"OVERRIDE_FMA=true", "[qngs] vector ISA: " + detected, cpu.level, 0, -1, -1},
        {"OVERRIDE_BMI2=1", "[qngs] vector ISA: " + detected, cpu.level, -1, 1, -1},
        {"OVERRIDE_BMI2=n", "[qngs] vector ISA: " + detected, cpu.level, -1, 0, -1},
        {"OVERRIDE_VECTOR_ISA=sse4 OVERRIDE_SLOW_GATHER=1",
         "[qngs] vector ISA: sse4 (OVERRIDE_VECTOR_ISA)", 0, -1, -1, 1},
        {"OVERRIDE_VECTOR_ISA=avx2 OVERRIDE_SLOW_GATHER=0",
         "[qngs] vector ISA: avx2 (OVERRIDE_VECTOR_ISA)", 2, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const Child child = RunChild(c.env);
        EXPECT_EQ(child.line, c.line);
        EXPECT_EQ(child.lines, 1);
        EXPECT_EQ(child.level, c.level);
        EXPECT_EQ(child.fma, c.fma < 0 ? int(cpu.fma) : c.fma);
        EXPECT_EQ(child.bmi2, c.bmi2 < 0 ? int(cpu.bmi2) : c.bmi2);
        // Without a fixed value, gathers are expected to be slow only at level 2, on non-Intel
        // processors or the listed Haswell models. An Intel model outside that list gives 0.
        const int expectGather = c.slowGather >= 0
                                     ? c.slowGather
                                     : (c.level == 2 && (!cpu.intel || cpu.haswell) ? 1 : 0);
        EXPECT_EQ(child.slowGather, expectGather);
        // Local memory's palette reads follow the same choice.
        EXPECT_EQ(child.memorySlowGather, expectGather);
    }
}

TEST(VectorIsaChoice, AForcedLowerLevelKeepsItsRecordAndTheJitEmitsAvx2) {
    // This run is the reference: the lower levels below must produce the same size and error
    // lines.
    const std::string avx2 = sw_test::RunThisProgram(
        "VX_ISA_CHOICE_CHILD=1 OVERRIDE_VECTOR_ISA=avx2", "VectorIsaChoiceChild.GenerateSetup");
    for (const char* level : {"sse4", "avx"}) {
        SCOPED_TRACE(level);
        const std::string out = sw_test::RunThisProgram(
            std::string("VX_ISA_CHOICE_CHILD=1 OVERRIDE_VECTOR_ISA=") + level,
            "VectorIsaChoiceChild.GenerateSetup");
        EXPECT_NE(out.find(std::string("[qngs] vector ISA: ") + level + " (OVERRIDE_VECTOR_ISA)"),
                  std::string::npos)
            << out;
        const std::string warning = "log The software renderer's generated code needs AVX2";
        const auto at = out.find(warning);
        EXPECT_NE(at, std::string::npos) << out;
        // If the first search failed, at + 1 wraps to 0 and this search finds nothing either, so
        // only the check above fails.
        EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << "logged once";
        // The same functions as at AVX2, without errors.
        const auto sizes = [](const std::string& s) {
            std::string r;
            std::istringstream in(s);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("size ", 0) == 0)
                    r += line + "\n";
            return r;
        };
        EXPECT_EQ(sizes(out), sizes(avx2));
        // Two outputs without size lines would also compare equal; this requires at least one
        // function generated without error.
        EXPECT_NE(sizes(out).find("error 0"), std::string::npos);
    }
    EXPECT_EQ(avx2.find("needs AVX2"), std::string::npos);
}

} // namespace
