// The scanline front: function maps, the code area's room, the reference
// override file, and the draw-scanline generator's routines.

#include "temp_folder.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "GSDrawScanline.h"
#include "GSDrawScanlineCodeGenerator.h"
#include "GSRasterizerList.h"
#include "platform/log.h"
#include "sw_jit_harness.h"

namespace {

using isa_native::GSDrawScanline;
using isa_native::GSDrawScanlineCodeGenerator;
using isa_native::GSRasterizerData;
using isa_native::ScanlineKey;
using isa_native::SwJitCodeArea;

ScanlineKey DrawKey() {
    ScanlineKey k;
    k.fwrite = 1;
    k.zw = 1;
    k.ztest = 1;
    k.ztst = 2;
    k.iip = 1;
    k.tfx = 0;
    k.prim = 2;
    return k;
}

// Where a generated draw-scanline function jumps to.
const void* JumpTarget(const void* code) {
    const auto* p = static_cast<const std::uint8_t*>(code);
    if (p[0] != 0xE9)
        return nullptr;
    std::int32_t rel;
    std::memcpy(&rel, p + 1, 4);
    return p + 5 + rel;
}

TEST(ScanlineFront, PrepareDrawFillsTheSlotsAndSharesSetupFunctions) {
    GSDrawScanline front;
    GSRasterizerData a, b, edge;
    a.scanData.key = DrawKey();
    ASSERT_TRUE(front.PrepareDraw(a));
    EXPECT_EQ(a.drawEdgeFn, nullptr);
    // The key's own code, not the jump to the reference path.
    EXPECT_EQ(JumpTarget(reinterpret_cast<const void*>(a.drawScanlineFn)), nullptr);

    // Different only outside the setup mask: same setup function.
    b.scanData.key = DrawKey();
    b.scanData.key.fpsm = 2;
    b.scanData.key.abe = 1;
    ASSERT_TRUE(front.PrepareDraw(b));
    EXPECT_EQ(b.setupPrimFn, a.setupPrimFn);
    EXPECT_NE(b.drawScanlineFn, a.drawScanlineFn);

    // aa1: the edge function is the key's own with zw off and edge on.
    edge.scanData.key = DrawKey();
    edge.scanData.key.aa1 = 1;
    ASSERT_TRUE(front.PrepareDraw(edge));
    ASSERT_NE(edge.drawEdgeFn, nullptr);
    EXPECT_NE(edge.drawEdgeFn, edge.drawScanlineFn);
    EXPECT_EQ(front.drawScanlineMap.Lookup(edge.scanData.key.EdgeKey().key), edge.drawEdgeFn);
    EXPECT_EQ(front.drawScanlineMap.generatedCode.count(edge.scanData.key.EdgeKey().key), 1u);
}

TEST(ScanlineFront, AFullAreaGivesNoFunctionUntilClearCode) {
    // Room for three budgets: two draws (setup and draw-scanline each) fail
    // on their second.
    SwJitCodeArea::LimitForTest(3 * SwJitCodeArea::kFunctionBudget);
    {
        GSDrawScanline front;
        GSRasterizerData d[2];
        d[0].scanData.key = DrawKey();
        d[1].scanData.key = DrawKey();
        d[1].scanData.key.tfx = 4;
        d[1].scanData.key.iip = 0;
        ASSERT_TRUE(front.PrepareDraw(d[0]));
        // Generated code is small: fill the area past its last budget.
        SwJitCodeArea::Advance(SwJitCodeArea::end - SwJitCodeArea::cursor - 100);
        EXPECT_FALSE(front.PrepareDraw(d[1]));
        EXPECT_FALSE(front.PrepareDraw(d[1])); // the failed entry stays failed
        front.ClearCode();
        EXPECT_TRUE(front.drawScanlineMap.entries.empty());
        ASSERT_TRUE(front.PrepareDraw(d[1]));
        EXPECT_EQ(reinterpret_cast<std::uint8_t*>(d[1].drawScanlineFn), SwJitCodeArea::start);
        // The first draw's functions come again, freshly generated.
        ASSERT_TRUE(front.PrepareDraw(d[0]));
        EXPECT_GT(reinterpret_cast<std::uint8_t*>(d[0].drawScanlineFn),
                  reinterpret_cast<std::uint8_t*>(d[1].setupPrimFn));
    }
    SwJitCodeArea::LimitForTest(0);
}

TEST(ScanlineFront, AnEncodingErrorGivesNoFunctionAndIsCleared) {
    GSDrawScanline front;
    // Leave the thread's error code set, as a generator cut at its capacity
    // would.
    std::uint8_t tiny[2];
    {
        isa_native::GSNewCodeGenerator g(tiny, sizeof tiny);
        g.mov(g.rax, 0x1234567890ull);
    }
    ASSERT_NE(isa_native::GSNewCodeGenerator::EncodingError(), 0);
    GSRasterizerData d;
    d.scanData.key = DrawKey();
    EXPECT_FALSE(front.PrepareDraw(d));
    EXPECT_EQ(isa_native::GSNewCodeGenerator::EncodingError(), 0);
    front.ClearCode();
    EXPECT_TRUE(front.PrepareDraw(d));
}

std::vector<std::string>& LoggedLines() {
    static std::vector<std::string> lines;
    return lines;
}

// The blend operand 3 that no guest register reaches (the ALPHA handler
// maps it to 2): the generator has no code for it, so the draw is refused
// before any generation, with one log line however often it comes, and the
// code area is not reset for it.
TEST(ScanlineFront, AKeyOutsideTheGeneratorsTableIsRefusedWithOneLogLine) {
    LoggedLines().clear();
    logSetSink(4, [](int, int, std::string_view text) { LoggedLines().emplace_back(text); });
    GSDrawScanline front;
    GSRasterizerData good;
    good.scanData.key = DrawKey();
    ASSERT_TRUE(front.PrepareDraw(good));
    const std::size_t entries = front.drawScanlineMap.entries.size();
    const std::uint8_t* cursor = SwJitCodeArea::cursor;

    ScanlineKey bad = DrawKey();
    bad.abe = 1;
    bad.abea = 3;
    bad.abeb = 2;
    ASSERT_NE(GSDrawScanline::KeyRefusal(bad), nullptr);
    std::unordered_set<std::uint64_t> warned;
    for (int i = 0; i < 3; i++) {
        GSRasterizerData d;
        d.scanData.key = bad;
        EXPECT_FALSE(isa_native::PrepareDrawOrReset(front, d, warned, nullptr, nullptr));
        EXPECT_EQ(d.drawScanlineFn, nullptr);
        EXPECT_EQ(d.setupPrimFn, nullptr);
    }
    bad.aa1 = 1;
    bad.abe = 0;
    GSRasterizerData d;
    d.scanData.key = bad;
    EXPECT_FALSE(front.PrepareDraw(d));
    logSetSink(0, nullptr);
    ASSERT_EQ(LoggedLines().size(), 2u);
    EXPECT_NE(LoggedLines()[0].find("refused (blend operand 3), draw dropped"), std::string::npos)
        << LoggedLines()[0];
    EXPECT_EQ(front.drawScanlineMap.entries.size(), entries);
    EXPECT_EQ(SwJitCodeArea::cursor, cursor);
    // The earlier draw's code stayed.
    EXPECT_TRUE(front.PrepareDraw(good));

    // Without blending the operands are not read: the front's own starting
    // value 3 in all four is drawn.
    GSRasterizerData plain;
    plain.scanData.key = DrawKey();
    plain.scanData.key.abea = plain.scanData.key.abeb = plain.scanData.key.abec =
        plain.scanData.key.abed = 3;
    EXPECT_TRUE(front.PrepareDraw(plain));
}

TEST(ScanlineFront, FormatScanlineKeyAndStatsHeading) {
    ScanlineKey k;
    k.fpsm = 2;
    k.ztest = 1;
    k.abe = 1;
    k.abea = 1;
    k.abed = 2;
    k.fge = 1;
    k.edge = 1;
    const std::string text = GSDrawScanline::FormatScanlineKey(k.key);
    EXPECT_EQ(text.rfind("fpsm:2 zpsm:0 ztst:0 ztest:1 atst:0", 0), 0u) << text;
    EXPECT_NE(text.find(" zb:2 zw:0 "), std::string::npos) << text;
    EXPECT_NE(text.find(" abe:1 1002 fge:1 "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 7), " edge:1");

    GSDrawScanline front;
    GSRasterizerData d;
    d.scanData.key = DrawKey();
    ASSERT_TRUE(front.PrepareDraw(d));
    testing::internal::CaptureStdout();
    front.ReportStats();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GS stats\n"
              "       key       | frames | prims |       runtime       |          pixels\n"
              "                 |        |  #/f  |   pct   ms/f  ns/px |    #/f   #/prim "
              "overdraw\n");
}

// In a child with USE_C_DRAW_SCANLINE set: asks for the keys of VX_ASK_KEYS.
TEST(ScanlineFrontChild, AskKeys) {
    const char* keys = std::getenv("VX_ASK_KEYS");
    if (keys == nullptr)
        return;
    logSetSink(4, [](int, int, std::string_view text) {
        std::printf("log %.*s\n", static_cast<int>(text.size()), text.data());
    });
    std::istringstream in(keys);
    std::string k;
    while (in >> k) {
        const bool yes = GSDrawScanline::UseReferenceDrawScanline(std::stoull(k, nullptr, 16));
        std::printf("answer %s %d\n", k.c_str(), yes ? 1 : 0);
    }
    logSetSink(0, nullptr);
}

std::string RunAsk(const std::string& file, const std::string& keys) {
    return sw_test::RunThisProgram((file.empty() ? std::string("-u USE_C_DRAW_SCANLINE")
                                                 : "USE_C_DRAW_SCANLINE='" + file + "'") +
                                       " VX_ASK_KEYS='" + keys + "'",
                                   "ScanlineFrontChild.AskKeys");
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ScanlineFront, ReferenceOverrideFile) {
    const vxtest::TempFolder dir("vx_sw_override");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = (dir.path() / "keys.txt").string();

    // Unset: no file, every answer no.
    std::string out = RunAsk("", "1A");
    EXPECT_NE(out.find("answer 1A 0"), std::string::npos) << out;
    EXPECT_FALSE(std::ifstream(path).good());

    // The later line for a key wins; a bad answer is a warning and no; a
    // line without both fields is skipped with a warning.
    {
        std::ofstream f(path);
        f << "00000000000000AA y first\n00000000000000AA N second\n"
             "00000000000000BB Y\n00000000000000CC x\nnonsense\n";
    }
    out = RunAsk(path, "AA BB CC 5");
    EXPECT_NE(out.find("answer AA 0"), std::string::npos) << out;
    EXPECT_NE(out.find("answer BB 1"), std::string::npos) << out;
    EXPECT_NE(out.find("answer CC 0"), std::string::npos) << out;
    EXPECT_NE(out.find("answer 5 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to parse 00000000000000CC x: Not y/n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to process line nonsense"), std::string::npos) << out;
    // The new key 5 was added as N and the file rewritten in key order.
    const std::string text = ReadFile(path);
    const std::string expected = "0000000000000005 N " + GSDrawScanline::FormatScanlineKey(5) +
                                 "\n00000000000000AA N " + GSDrawScanline::FormatScanlineKey(0xAA) +
                                 "\n00000000000000BB Y " + GSDrawScanline::FormatScanlineKey(0xBB) +
                                 "\n00000000000000CC N " + GSDrawScanline::FormatScanlineKey(0xCC) +
                                 "\n";
    EXPECT_EQ(text, expected);
    std::remove(path.c_str());
}

// Runs an emitted routine on two 32-byte inputs in ymm1 and ymm2 and returns
// ymm1, ymm2 and ymm3 after it.
struct Lanes {
    std::uint16_t w[3][16];
};
Lanes RunRoutine(std::uint32_t level, const std::function<void(GSDrawScanlineCodeGenerator&)>& body,
                 const std::uint16_t in1[16], const std::uint16_t in2[16]) {
    static std::uint8_t* buf = sw_test::JitBuffer(4096);
    isa_native::VectorIsaChoice isa;
    isa.level = level;
    using namespace Xbyak::util;
    {
        GSDrawScanlineCodeGenerator g(0, buf, 4096, isa);
        // System V: rdi = out, rsi = in1, rdx = in2; 128-bit lanes at SSE.
        if (level >= 1) {
            g.vmovdqu(ymm1, g.ptr[g.rsi]);
            g.vmovdqu(ymm2, g.ptr[g.rdx]);
            g.vpxor(ymm3, ymm3, ymm3);
        } else {
            g.movdqu(xmm1, g.ptr[g.rsi]);
            g.movdqu(xmm2, g.ptr[g.rdx]);
            g.pxor(xmm3, xmm3);
        }
        body(g);
        if (level >= 1) {
            g.vmovdqu(g.ptr[g.rdi], ymm1);
            g.vmovdqu(g.ptr[g.rdi + 32], ymm2);
            g.vmovdqu(g.ptr[g.rdi + 64], ymm3);
            g.vzeroupper();
        } else {
            g.movdqu(g.ptr[g.rdi], xmm1);
            g.movdqu(g.ptr[g.rdi + 32], xmm2);
            g.movdqu(g.ptr[g.rdi + 64], xmm3);
        }
        g.ret();
        EXPECT_EQ(GSDrawScanlineCodeGenerator::EncodingError(), 0);
        GSDrawScanlineCodeGenerator::ClearEncodingError();
    }
    Lanes out{};
    reinterpret_cast<void (*)(Lanes*, const std::uint16_t*, const std::uint16_t*)>(buf)(&out, in1,
                                                                                        in2);
    return out;
}

TEST(DrawScanlineRoutines, SplitWordBytesWithSourceAsLoOrHi) {
    std::uint16_t in[16], zero[16] = {};
    for (int i = 0; i < 16; i++)
        in[i] = static_cast<std::uint16_t>(0x1234 * (i + 1) + 0x81);
    using namespace Xbyak::util;
    struct Case {
        const char* name;
        int loReg, hiReg; // registers 1 (holds src) to 3
    };
    const Case cases[] = {{"src is lo", 1, 3}, {"src is hi", 3, 1}, {"src apart", 2, 3}};
    for (std::uint32_t level : {0u, 2u}) {
        const int lanes = level == 0 ? 8 : 16;
        for (const Case& c : cases) {
            if (level == 0 && c.loReg != 1 && c.hiReg != 1)
                continue; // no SSE sequence; raises the assertion
            SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
            const Lanes out = RunRoutine(
                level,
                [&](GSDrawScanlineCodeGenerator& g) {
                    const auto reg = [&](int r) -> Xbyak::Xmm {
                        return level == 0 ? Xbyak::Xmm(r) : Xbyak::Ymm(r);
                    };
                    g.EmitSplitWordBytes(reg(c.loReg), reg(c.hiReg), reg(1));
                },
                in, c.loReg == 2 ? in : zero);
            for (int i = 0; i < lanes; i++) {
                EXPECT_EQ(out.w[c.loReg - 1][i], in[i] & 0xFF) << "lo lane " << i;
                EXPECT_EQ(out.w[c.hiReg - 1][i], in[i] >> 8) << "hi lane " << i;
            }
        }
    }
}

TEST(DrawScanlineRoutines, WordArithmetic) {
    std::uint16_t a[16], b[16];
    for (int i = 0; i < 16; i++) {
        a[i] = static_cast<std::uint16_t>(i * 300 + 7);
        b[i] = static_cast<std::uint16_t>(4000 - i * 97);
    }
    using namespace Xbyak::util;
    for (std::uint32_t level : {0u, 2u}) {
        const int lanes = level == 0 ? 8 : 16;
        const auto reg = [level](int r) -> Xbyak::Xmm {
            return level == 0 ? Xbyak::Xmm(r) : Xbyak::Ymm(r);
        };
        // Q4: a = b + (((a - b) * f) >> 4), f in ymm2 = b here.
        Lanes out = RunRoutine(
            level,
            [&](GSDrawScanlineCodeGenerator& g) {
                g.EmitInterpolateWordsQ4(reg(1), reg(3), reg(2));
            },
            a, b);
        for (int i = 0; i < lanes; i++) {
            const auto prod = static_cast<std::int16_t>(static_cast<std::int16_t>(a[i]) *
                                                        static_cast<std::int16_t>(b[i]));
            EXPECT_EQ(out.w[0][i], static_cast<std::uint16_t>(prod >> 4)) << level << " " << i;
        }
        // Saturation to bytes keeps lanes in place.
        out = RunRoutine(
            level,
            [&](GSDrawScanlineCodeGenerator& g) { g.EmitSaturateWordsToBytes(reg(1), reg(3)); }, a,
            b);
        for (int i = 0; i < lanes; i++) {
            const int v = static_cast<std::int16_t>(a[i]);
            EXPECT_EQ(out.w[0][i], v < 0 ? 0 : v > 255 ? 255 : v) << level << " " << i;
        }
    }
}

} // namespace

namespace {

TEST(DrawScanlineRoutinesDeath, SplitWordBytesWithoutAvxNeedsSourceAsLoOrHi) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("VX_NO_MESSAGE_BOX", "1", 1);
    EXPECT_EXIT(
        {
            std::uint8_t buf[64];
            isa_native::VectorIsaChoice sse4;
            GSDrawScanlineCodeGenerator g(0, buf, sizeof buf, sse4);
            g.EmitSplitWordBytes(Xbyak::util::xmm1, Xbyak::util::xmm2, Xbyak::util::xmm3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0xDE),
        "assertion failed in function GSNewCodeGenerator::vpsrlw: used AVX instruction in SSE "
        "code");
}

} // namespace
