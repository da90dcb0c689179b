// The HLE audit over kit-built libraries: an audit set (the game's side) and
// a resident set (the runtime's side) that share one implementation of the
// audited routines, with single routines of the runtime's side swapped for
// faulty ones.

#include "veskar2/hle_audit.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "audit_routines.h"
#include "runtime/core/ps2_runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using veskar2::AuditRoutineMap;

constexpr size_t rdramBytes = 0x2000000;

Ps2RegisterFn loadRegisterFn(const char* path, const char* name) {
    std::string error;
    veskar2::GameCodeModule* module = veskar2::loadCodeSetLibrary(path, &error);
    EXPECT_NE(module, nullptr) << error;
    return module == nullptr ? nullptr : reinterpret_cast<Ps2RegisterFn>(module->findSymbol(name));
}

// Answers the range query, then refuses to fill the table.
int32_t registersNothing(const Ps2HostApi*, Ps2GuestTable* table) {
    if (table->slots == nullptr) {
        table->rangeStart = 0x100000;
        table->rangeEnd = 0x100010;
        return PS2_REGISTER_OK;
    }
    return PS2_REGISTER_OUT_OF_TABLE;
}

// The full audit set with one routine left bound, so that a case table
// runs the cases of the routine it looks at and no others.
Ps2RegisterFn fullGameSide = nullptr;
uint32_t onlyAddress = 0;
int32_t registersOneRoutine(const Ps2HostApi* api, Ps2GuestTable* table) {
    const int32_t result = fullGameSide(api, table);
    if (result == PS2_REGISTER_OK && table->slots != nullptr) {
        for (uint32_t i = 0; i < table->slotCount; ++i) {
            if (table->slotBase + 4 * i != onlyAddress)
                table->slots[i] = nullptr;
        }
    }
    return result;
}

struct AuditRun {
    int result = 0;
    std::string out;
    std::vector<std::string> lines;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class HleAuditTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        const Ps2RegisterFn resident = loadRegisterFn(VX_AUDIT_HOST_SET, "vxRegisterResident");
        ASSERT_NE(resident, nullptr);
        ASSERT_EQ(veskar2::registerResidentSet(resident), 0);
        gameSide = loadRegisterFn(VX_AUDIT_GAME_SET, "vxRegisterAudit");
        gameSideWithoutRand = loadRegisterFn(VX_AUDIT_WITHOUT_RAND_SET, "vxRegisterAudit");
        fullGameSide = gameSide;
    }

    void SetUp() override {
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(rdramBytes));
        rdram = runtime->memory().rdram();
        ASSERT_NE(gameSide, nullptr);
    }

    void TearDown() override {
        for (const auto& [address, fn] : replaced)
            veskar2::FunctionTable::process().replace(address, fn);
    }

    // Swaps the runtime's function at address for the test's, until the test ends.
    void replaceHost(uint32_t address, HostHandler fn) {
        if (replaced.count(address) == 0)
            replaced[address] = veskar2::FunctionTable::process().find(address);
        ASSERT_TRUE(runtime->replaceFunction(address, fn));
    }

    AuditRun audit(Ps2RegisterFn registerFn) {
        AuditRun run;
        ::testing::internal::CaptureStdout();
        run.result = veskar2::runHleAuditWith(*runtime, registerFn);
        run.out = ::testing::internal::GetCapturedStdout();
        run.lines = splitLines(run.out);
        return run;
    }

    // The function table at every slot the test libraries fill.
    static std::vector<HostHandler> tableEntries() {
        std::vector<HostHandler> entries;
        for (uint32_t address = 0x100000; address < 0x129000; address += 4)
            entries.push_back(veskar2::FunctionTable::process().find(address));
        return entries;
    }

    static inline Ps2RegisterFn gameSide = nullptr;
    static inline Ps2RegisterFn gameSideWithoutRand = nullptr;
    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    std::map<uint32_t, HostHandler> replaced;
};

// The lines that follow the routine line of name, up to the next routine.
std::vector<std::string> routineLines(const AuditRun& run, const std::string& name) {
    std::vector<std::string> lines;
    const std::string head = "[audit] " + name + " ";
    for (size_t i = 0; i < run.lines.size(); ++i) {
        if (!run.lines[i].starts_with(head))
            continue;
        lines.push_back(run.lines[i]);
        for (size_t j = i + 1; j < run.lines.size() && run.lines[j].starts_with("[audit]     ");
             ++j)
            lines.push_back(run.lines[j]);
        break;
    }
    return lines;
}

TEST(AuditCatalogue, HoldsTheRoutinesInByteOrderWithTheirCases) {
    const AuditRoutineMap map = veskar2::buildAuditCatalogue();
    const std::vector<std::tuple<std::string, uint32_t, size_t>> expected = {
        {"__divdi3", 0x124498, 10},
        {"__ieee754_rem_pio2f", 0x119DF0, 6},
        {"__kernel_cosf", 0x11A308, 10},
        {"__kernel_sinf", 0x11ADB0, 20},
        {"_mbtowc_r", 0x120100, 12},
        {"memchr", 0x120140, 18},
        {"memclr", 0x1015E8, 68},
        {"memcmp", 0x120220, 45},
        {"memcpy", 0x1202B8, 68},
        {"memmove", 0x120368, 24},
        {"memset", 0x120470, 68},
        {"rand", 0x122028, 1},
        {"sceVu0ApplyMatrix", 0x1278F8, 3},
        {"sceVu0CameraMatrix", 0x127F28, 3},
        {"sceVu0ClampVector", 0x127F00, 3},
        {"sceVu0ClipScreen", 0x1284A0, 3},
        {"sceVu0ClipScreen3", 0x1284E8, 3},
        {"sceVu0CopyMatrix", 0x127BB0, 3},
        {"sceVu0DivVector", 0x127AA8, 3},
        {"sceVu0DivVectorXYZ", 0x127AC8, 3},
        {"sceVu0DropShadowMatrix", 0x128208, 3},
        {"sceVu0InnerProduct", 0x127990, 3},
        {"sceVu0InterVector", 0x127AE8, 3},
        {"sceVu0InterVectorXYZ", 0x128458, 3},
        {"sceVu0InversMatrix", 0x127A38, 3},
        {"sceVu0LightColorMatrix", 0x128098, 3},
        {"sceVu0MulMatrix", 0x127928, 3},
        {"sceVu0NormalLightMatrix", 0x127FD8, 3},
        {"sceVu0Normalize", 0x1279B8, 3},
        {"sceVu0RotMatrix", 0x127EB0, 3},
        {"sceVu0RotMatrixX", 0x127D60, 3},
        {"sceVu0RotMatrixY", 0x127E08, 3},
        {"sceVu0RotMatrixZ", 0x127CB8, 3},
        {"sceVu0RotTransPers", 0x1283F0, 3},
        {"sceVu0RotTransPersN", 0x128398, 3},
        {"sceVu0TransMatrix", 0x127B70, 3},
        {"sceVu0TransposeMatrix", 0x1279F0, 3},
        {"sceVu0UnitMatrix", 0x127C18, 3},
        {"sceVu0ViewScreenMatrix", 0x128100, 3},
        {"sprintf", 0x122180, 23},
        {"strcat", 0x122360, 9},
        {"strcmp", 0x122490, 9},
        {"strcpy", 0x1225D8, 5},
        {"strlen", 0x1226F0, 5},
        {"strncpy", 0x122828, 20},
    };
    std::vector<std::tuple<std::string, uint32_t, size_t>> got;
    size_t cases = 0;
    for (const auto& [name, routine] : map) {
        got.emplace_back(name, routine.address, routine.cases.size());
        cases += routine.cases.size();
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(cases, 502u);
}

TEST(AuditCatalogue, LabelsCarryTheInputs) {
    const AuditRoutineMap map = veskar2::buildAuditCatalogue();
    const std::vector<std::tuple<std::string, size_t, std::string>> labels = {
        {"memcpy", 0, "n=0 d+0 s+0"},
        {"memcpy", 67, "n=255 d+2 s+1"},
        {"memset", 2, "n=0 d+0 c=421"},
        {"memset", 3, "n=0 d+2 c=90"},
        {"memclr", 1, "n=0 d+1"},
        {"memmove", 0, "up n=7 k=1"},
        {"memmove", 23, "down n=100 k=16"},
        {"memchr", 17, "c=-1 n=18"},
        {"memcmp", 30, "'Tal Vor' 'Tal Vor's' n=0"},
        {"strcat", 0, "'abcdef' + 'abcxef'"},
        {"strcmp", 2, "'' ''"},
        {"strncpy", 13, "len 300 n=3"},
        {"__divdi3", 7, "-1125899906842621/1048576"},
        {"sprintf", 22, "%s Shift-JIS"},
        {"_mbtowc_r", 5, "'\x82\xA0' n=2"},
        {"__kernel_cosf", 1, "0.000000,0.000000"},
        {"__kernel_sinf", 3, "0.000000,0.000000,1"},
        {"__ieee754_rem_pio2f", 5, "-1000000.000000"},
        {"sceVu0UnitMatrix", 2, "variant 2"},
    };
    for (const auto& [name, index, label] : labels)
        EXPECT_EQ(map.at(name).cases.at(index).label, label) << name << " " << index;
    EXPECT_TRUE(map.at("__kernel_cosf").cases[0].floatTolerance);
    EXPECT_FALSE(map.at("memcpy").cases[0].floatTolerance);
}

// The work-area fill and the libvu0 inputs against a model written apart
// from the program.
std::string model(const char* kind, uint32_t number) {
    const std::string command = std::string(VX_PYTHON) + " " + VX_AUDIT_PATTERN_MODEL + " " + kind +
                                " " + std::to_string(number);
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string hexOf(const uint8_t* bytes, size_t count) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

TEST(AuditCatalogue, PatternsFollowTheModel) {
    std::vector<uint8_t> memory(rdramBytes);
    uint8_t* rdram = memory.data();
    EXPECT_EQ(veskar2::auditSeed(1), 0x9E3779B2u);
    for (const uint32_t w : {1u, 69u, 80u}) {
        char seed[9];
        std::snprintf(seed, sizeof seed, "%08x", veskar2::auditSeed(w));
        EXPECT_EQ(model("seed", w), seed);
    }

    // Case 1 of the catalogue fills from seed(1).
    const AuditRoutineMap map = veskar2::buildAuditCatalogue();
    R5900Context ctx;
    map.at("memcpy").cases[0].setup(ctx, rdram);
    EXPECT_EQ(rdram[0x1F00000], 0x5F);
    EXPECT_EQ(hexOf(rdram + 0x1F00000, 0x4000), model("bytes", veskar2::auditSeed(1)));
    // memmove's first case is case number 69.
    map.at("memmove").cases[0].setup(ctx, rdram);
    EXPECT_EQ(hexOf(rdram + 0x1F00000, 0x4000), model("bytes", veskar2::auditSeed(69)));
    map.at("strcmp").cases[0].setup(ctx, rdram);
    EXPECT_EQ(hexOf(rdram + 0x1F02000, 0x2000),
              model("bytes", 0x2E2AC0EB).substr(2 * 0x2000, 2 * 0x2000));

    for (const int v : {0, 1, 2}) {
        SCOPED_TRACE(v);
        R5900Context vu0;
        veskar2::fillVu0AuditInputs(vu0, rdram, v, v == 1);
        EXPECT_EQ(hexOf(rdram + 0x1F00000, 0x4000), model("vu0", v));
        EXPECT_EQ(vu0.gpr[PS2_A3].u64[0], v == 1 ? 4u : 0x1F03000u);
        EXPECT_EQ(vu0.gpr[PS2_T0].u64[0], static_cast<uint64_t>(v & 1));
        EXPECT_EQ(vu0.fpr[12].f, (std::array<float, 3>{0.5f, 1.25f, -0.75f}[v]));
        EXPECT_EQ(vu0.fpr[19].f, (std::array<float, 3>{3.0f, 0.5f, 1.25f}[v]));
    }
    R5900Context vu0;
    veskar2::fillVu0AuditInputs(vu0, rdram, 0, false);
    float first;
    std::memcpy(&first, rdram + 0x1F00000, 4);
    EXPECT_EQ(first, 3.413f - 2.0f);
    EXPECT_NEAR(first, 1.413f, 1e-6f);
}

TEST(AuditCompare, CloseFloatsAndReturnKinds) {
    const auto bits = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    const std::vector<std::tuple<float, float, bool>> pairs = {
        {100.0f, 100.0009f, true},   {100.0f, 100.002f, false},  {0.0f, 0.000005f, true},
        {0.0f, 0.00002f, false},     {-3.0f, -3.00002f, true},   {1e30f, 1.000005e30f, true},
        {INFINITY, INFINITY, false}, {INFINITY, 3.4e38f, false}, {NAN, NAN, false},
    };
    for (const auto& [a, b, close] : pairs)
        EXPECT_EQ(veskar2::floatsClose(bits(a), bits(b)), close) << a << " " << b;

    const std::vector<std::pair<std::string, int>> kinds = {
        {"memcmp", 1},
        {"strcmp", 1},
        {"__kernel_cosf", 2},
        {"__kernel_sinf", 2},
        {"sceVu0InnerProduct", 2},
        {"sceVu0ClipScreen", 0},
        {"sceVu0ClipScreen3", 0},
        {"memclr", 3},
        {"sceVu0UnitMatrix", 3},
        {"memcpy", 0},
        {"strncpy", 0},
        {"__divdi3", 0},
    };
    for (const auto& [name, kind] : kinds)
        EXPECT_EQ(veskar2::auditReturnKind(name), kind) << name;
}

TEST_F(HleAuditTest, AlikeSidesGiveSameLinesInByteOrder) {
    std::vector<uint8_t> before(rdram, rdram + rdramBytes);
    for (uint32_t i = 0; i < 0x1000; ++i)
        rdram[0x1E10000 + i] = static_cast<uint8_t>(i * 7);
    before.assign(rdram, rdram + rdramBytes);
    const std::vector<HostHandler> table = tableEntries();

    const AuditRun run = audit(gameSide);
    EXPECT_EQ(run.result, 0);
    ASSERT_EQ(run.lines.size(), 46u) << run.out;
    EXPECT_EQ(run.lines[0], "[audit] __divdi3                 0x124498 cases=10  same");
    EXPECT_EQ(run.lines[4], "[audit] _mbtowc_r                0x120100 cases=12  same");
    EXPECT_EQ(run.lines[6], "[audit] memclr                   0x1015E8 cases=68  same");
    EXPECT_EQ(run.lines[44], "[audit] strncpy                  0x122828 cases=20  same");
    EXPECT_EQ(run.lines[45], "[audit] 45 functions, 502 cases, 0 mismatching");
    const AuditRoutineMap map = veskar2::buildAuditCatalogue();
    size_t i = 0;
    for (const auto& [name, routine] : map) {
        EXPECT_TRUE(run.lines[i].starts_with("[audit] " + name + " ")) << run.lines[i];
        EXPECT_TRUE(run.lines[i].ends_with(" same")) << run.lines[i];
        ++i;
    }

    EXPECT_TRUE(std::memcmp(before.data(), rdram, rdramBytes) == 0);
    EXPECT_EQ(tableEntries(), table);
}

// Runtime-side faults of single routines and what the audit says of them.
void saturatingMemset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t c = ctx->gpr[PS2_A1].u32[0];
    ctx->gpr[PS2_A1].u64[0] = c > 255 ? 255 : c;
    audit_kit::memsetRoutine(rdram, ctx, runtime);
}
void strcmpTimesSeven(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::strcmpRoutine(rdram, ctx, runtime);
    ctx->gpr[PS2_V0].s64[0] *= 7;
}
void strcmpNeverEqual(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::strcmpRoutine(rdram, ctx, runtime);
    if (ctx->gpr[PS2_V0].s64[0] == 0)
        ctx->gpr[PS2_V0].s64[0] = 1;
}
void strlenWithUpperHalf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::strlenRoutine(rdram, ctx, runtime);
    ctx->gpr[PS2_V0].u64[0] |= uint64_t{1} << 32;
}
void writeWords(uint8_t* rdram, uint32_t address, int count) {
    for (int k = 0; k < count; ++k) {
        const uint32_t value = 0x2A + k;
        std::memcpy(rdram + address + 4 * k, &value, 4);
    }
}
void sprintfBeyondWorkArea(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::sprintfRoutine(rdram, ctx, runtime);
    writeWords(rdram, 0x1F10000, 1);
}
void memcpyBeyondWorkArea(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::memcpyRoutine(rdram, ctx, runtime);
    writeWords(rdram, 0x1F10000, 1);
}
void memcpyBelowTheStack(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::memcpyRoutine(rdram, ctx, runtime);
    writeWords(rdram, 0x1FE0000, 4);
    writeWords(rdram, 0x1FEFFF0, 4);
}
void memmoveFourWords(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::memmoveRoutine(rdram, ctx, runtime);
    writeWords(rdram, 0x1F20000, 4);
}
void randThatNeverReturns(uint8_t*, R5900Context*, PS2Runtime*) {}
void cosfSlightlyOff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::kernelCosf(rdram, ctx, runtime);
    ctx->fpr[0].f *= 1.000003f;
}
void cosfOff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::kernelCosf(rdram, ctx, runtime);
    ctx->fpr[0].f += 0.001f;
}
void vu0SlightlyOff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    audit_kit::vu0Routine(rdram, ctx, runtime);
    float x;
    std::memcpy(&x, rdram + ctx->gpr[PS2_A0].u32[0], 4);
    x *= 1.000003f;
    std::memcpy(rdram + ctx->gpr[PS2_A0].u32[0], &x, 4);
}

struct FaultCase {
    const char* what;
    const char* routine;
    uint32_t address;
    HostHandler fault;
    bool spinFlag; // the game's rand spins
    int mismatches;
    std::vector<std::string> lines; // the routine line and its messages
};

TEST_F(HleAuditTest, FaultsShowInTheirRoutinesLines) {
    const std::vector<FaultCase> cases = {
        {"memset using more than the low byte of c",
         "memset",
         0x120470,
         &saturatingMemset,
         false,
         16,
         {"[audit] memset                   0x120470 cases=68  MISMATCH (16)",
          "[audit]     n=1 d+0 c=421: mem[0x01F01000] host=",
          "[audit]     n=2 d+0 c=421: mem[0x01F01000] host=",
          "[audit]     n=3 d+0 c=421: mem[0x01F01000] host=",
          "[audit]     n=4 d+0 c=421: mem[0x01F01000] host="}},
        {"strcmp's -1 and -7 are alike",
         "strcmp",
         0x122490,
         &strcmpTimesSeven,
         false,
         0,
         {"[audit] strcmp                   0x122490 cases=9   same"}},
        {"strcmp's 0 and 1 are not",
         "strcmp",
         0x122490,
         &strcmpNeverEqual,
         false,
         2,
         {"[audit] strcmp                   0x122490 cases=9   MISMATCH (2)",
          "[audit]     'abc' 'abc': v0 host=0x1 game=0x0",
          "[audit]     '' '': v0 host=0x1 game=0x0"}},
        {"five failing cases, four shown, the upper half of v0",
         "strlen",
         0x1226F0,
         &strlenWithUpperHalf,
         false,
         5,
         {"[audit] strlen                   0x1226F0 cases=5   MISMATCH (5)",
          "[audit]     len 0: v0 host=0x100000000 game=0x0(upper half only)",
          "[audit]     len 1: v0 host=0x100000001 game=0x1(upper half only)",
          "[audit]     len 5: v0 host=0x100000005 game=0x5(upper half only)",
          "[audit]     len 300: v0 host=0x10000012c game=0x12c(upper half only)"}},
        {"sprintf beyond the work area",
         "sprintf",
         0x122180,
         &sprintfBeyondWorkArea,
         false,
         0,
         {"[audit] sprintf                  0x122180 cases=23  same"}},
        {"memcpy beyond the work area",
         "memcpy",
         0x1202B8,
         &memcpyBeyondWorkArea,
         false,
         68,
         {"[audit] memcpy                   0x1202B8 cases=68  MISMATCH (68)",
          "[audit]     n=0 d+0 s+0: mem[0x01F10000] host=0000002A game=00000000",
          "[audit]     n=0 d+1 s+0: mem[0x01F10000] host=0000002A game=00000000",
          "[audit]     n=0 d+0 s+3: mem[0x01F10000] host=0000002A game=00000000",
          "[audit]     n=0 d+2 s+1: mem[0x01F10000] host=0000002A game=00000000"}},
        {"memcpy below the stack top",
         "memcpy",
         0x1202B8,
         &memcpyBelowTheStack,
         false,
         0,
         {"[audit] memcpy                   0x1202B8 cases=68  same"}},
        {"more than three words",
         "memmove",
         0x120368,
         &memmoveFourWords,
         false,
         24,
         {"[audit] memmove                  0x120368 cases=24  MISMATCH (24)",
          "[audit]     up n=7 k=1: mem[0x01F20000] host=0000002A game=00000000 "
          "mem[0x01F20004] host=0000002B game=00000000 mem[0x01F20008] host=0000002C "
          "game=00000000 (+1 more words)",
          "[audit]     down n=7 k=1: mem[0x01F20000] host=0000002A game=00000000 "
          "mem[0x01F20004] host=0000002B game=00000000 mem[0x01F20008] host=0000002C "
          "game=00000000 (+1 more words)",
          "[audit]     up n=7 k=3: mem[0x01F20000] host=0000002A game=00000000 "
          "mem[0x01F20004] host=0000002B game=00000000 mem[0x01F20008] host=0000002C "
          "game=00000000 (+1 more words)",
          "[audit]     down n=7 k=3: mem[0x01F20000] host=0000002A game=00000000 "
          "mem[0x01F20004] host=0000002B game=00000000 mem[0x01F20008] host=0000002C "
          "game=00000000 (+1 more words)"}},
        {"the host does not return",
         "rand",
         0x122028,
         &randThatNeverReturns,
         false,
         1,
         {"[audit] rand                     0x122028 cases=1   MISMATCH (1) no-return=1",
          "[audit]     first call: did-not-return(host ) v0 host=0x0 game=0x41c6"}},
        {"the game does not return",
         "rand",
         0x122028,
         &audit_kit::randRoutine,
         true,
         1,
         {"[audit] rand                     0x122028 cases=1   MISMATCH (1) no-return=1",
          "[audit]     first call: did-not-return(game) v0 host=0x41c6 game=0x0"}},
        {"neither returns",
         "rand",
         0x122028,
         &randThatNeverReturns,
         true,
         1,
         {"[audit] rand                     0x122028 cases=1   MISMATCH (1) no-return=1",
          "[audit]     first call: did-not-return(host game)"}},
        {"close floats in f0",
         "__kernel_cosf",
         0x11A308,
         &cosfSlightlyOff,
         false,
         0,
         {"[audit] __kernel_cosf            0x11A308 cases=10  same close-floats=10"}},
        {"far floats in f0",
         "__kernel_cosf",
         0x11A308,
         &cosfOff,
         false,
         10,
         {"[audit] __kernel_cosf            0x11A308 cases=10  MISMATCH (10)",
          "[audit]     0.000000,0.000000: f0 host=1.001 game=1",
          "[audit]     0.000000,0.000000: f0 host=1.001 game=1",
          "[audit]     0.100000,0.000000: f0 host=0.996 game=0.995",
          "[audit]     0.100000,0.000000: f0 host=0.996 game=0.995"}},
        {"close floats in memory",
         "sceVu0CopyMatrix",
         0x127BB0,
         &vu0SlightlyOff,
         false,
         0,
         {"[audit] sceVu0CopyMatrix         0x127BB0 cases=3   same close-floats=3"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        replaceHost(c.address, c.fault);
        const uint32_t flag = c.spinFlag ? audit_kit::spinFlagValue : 0;
        std::memcpy(rdram + audit_kit::spinFlag, &flag, 4);
        onlyAddress = c.address;
        const AuditRun run = audit(&registersOneRoutine);
        EXPECT_EQ(run.result, c.mismatches);
        const std::vector<std::string> lines = routineLines(run, c.routine);
        ASSERT_EQ(lines.size(), c.lines.size()) << run.out;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i] << "\nwant\n" << c.lines[i];
        const size_t cases = veskar2::buildAuditCatalogue().at(c.routine).cases.size();
        EXPECT_EQ(run.lines.back(), "[audit] 45 functions, " + std::to_string(cases) + " cases, " +
                                        std::to_string(c.mismatches) + " mismatching");
        replaceHost(c.address, replaced.at(c.address));
    }
}

// A routine the runtime has no function for: its side does not return, and
// the table's empty slot stays empty.
TEST_F(HleAuditTest, RoutineWithoutHostFunctionKeepsItsEmptySlot) {
    replaceHost(0x122028, nullptr);
    onlyAddress = 0x122028;
    const AuditRun run = audit(&registersOneRoutine);
    EXPECT_EQ(run.result, 1);
    const std::vector<std::string> lines = routineLines(run, "rand");
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0],
              "[audit] rand                     0x122028 cases=1   MISMATCH (1) no-return=1");
    EXPECT_EQ(lines[1], "[audit]     first call: did-not-return(host ) v0 host=0x0 game=0x41c6");
    EXPECT_EQ(veskar2::FunctionTable::process().find(0x122028), nullptr);
}

TEST_F(HleAuditTest, UnboundRoutineRunsNoCases) {
    ASSERT_NE(gameSideWithoutRand, nullptr);
    const AuditRun run = audit(gameSideWithoutRand);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(routineLines(run, "rand"),
              std::vector<std::string>{
                  "[audit] rand                     0x122028 unbound (the game's own code runs)"});
    EXPECT_EQ(run.lines.back(), "[audit] 45 functions, 501 cases, 0 mismatching");
}

TEST_F(HleAuditTest, MissingOrRefusingAuditSetIsNotBuilt) {
    const std::vector<std::tuple<Ps2RegisterFn, std::string>> cases = {
        {nullptr, "[audit] not built with the audit set (tools/py/make_audit_set, then "
                  "reconfigure)\n"},
        {&registersNothing, "[audit] the audit set did not register\n"},
    };
    for (const auto& [registerFn, out] : cases) {
        const AuditRun run = audit(registerFn);
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.out, out);
    }
}

// A routine that throws leaves the audit with the runtime's own table and
// the RDRAM the audit found, on either side.
void throwsOut(uint8_t*, R5900Context*, PS2Runtime*) {
    throw std::runtime_error("an unimplemented routine");
}

TEST_F(HleAuditTest, ThrowingCaseLeavesTableAndMemoryAsFound) {
    const std::vector<std::tuple<const char*, uint32_t, uint32_t>> cases = {
        {"the runtime's memcpy throws", 0x1202B8, 0x1202B8},
        // The game's strcat jumps to the helper while the game's own table is in.
        {"the game's strcat reaches a throwing helper", 0x122360, audit_kit::strcatHelper},
    };
    for (const auto& [what, routine, address] : cases) {
        SCOPED_TRACE(what);
        replaceHost(address, &throwsOut);
        for (uint32_t i = 0; i < 0x4000; ++i)
            rdram[0x1F00000 + i] = static_cast<uint8_t>(i ^ 0x5A);
        const std::vector<uint8_t> before(rdram, rdram + rdramBytes);
        const std::vector<HostHandler> table = tableEntries();
        ::testing::internal::CaptureStdout();
        onlyAddress = routine;
        EXPECT_THROW(veskar2::runHleAuditWith(*runtime, &registersOneRoutine), std::runtime_error);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::memcmp(before.data(), rdram, rdramBytes) == 0);
        EXPECT_TRUE(tableEntries() == table);
        replaceHost(address, replaced.at(address));
    }
}

} // namespace
