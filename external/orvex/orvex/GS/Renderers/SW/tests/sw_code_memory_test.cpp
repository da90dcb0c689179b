// Generated code memory as a whole process sees it: after the VU
// recompiler and the draw-scanline generator have both written and run
// code, no mapping of the process is writable and executable at once; the
// code runs from read-execute views near the image and is written through
// read-write views of the same memory.

#include "GSDrawScanline.h"
#include "GSDrawScanlineCodeGenerator.h"
#include "GSFunctionMap.h"
#include "GSScanlineData.h"
#include "orvex/common/ExecutableMemory.h"
#include "qnvu/Qnvu.h"
#include "vu_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Mapping {
    std::uintptr_t start = 0, end = 0;
    std::string perms, line;
};

std::vector<Mapping> processMappings() {
    std::vector<Mapping> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        Mapping m;
        m.line = line;
        std::istringstream in(line);
        std::string range;
        in >> range >> m.perms;
        const std::size_t dash = range.find('-');
        m.start = std::stoull(range.substr(0, dash), nullptr, 16);
        m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        out.push_back(m);
    }
    return out;
}

const Mapping* holding(const std::vector<Mapping>& maps, const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (const Mapping& m : maps)
        if (at >= m.start && at < m.end)
            return &m;
    return nullptr;
}

TEST(CodeMemory, NoMappingIsWritableAndExecutableAfterVuAndDrawScanlineCode) {
    // VU1 code: compiled and run.
    QnvuConfig config;
    config.vu1Recompiler = 1;
    config.vu0Recompiler = 1;
    config.vu1CacheMiB = 4;
    std::string error;
    ASSERT_TRUE(qnvuInit(config, &error)) << error;
    using namespace vuasm;
    place(qnvuVu1MicroMemory(), 0,
          {{iaddiu(1, 0, 42), nop()}, {nopLower(), nop() | eBit}, {nopLower(), nop()}});
    qnvuMicroMemoryChanged(0);
    qnvuExecVu1(0, 100000);
    EXPECT_EQ(qnvuReadVu1Vi(1), 42u);
    std::uint64_t vuBytes = 0;
    std::uint32_t programs = 0;
    qnvuCacheUsage(&vuBytes, &programs);
    EXPECT_GT(vuBytes, 0u);

    // Draw-scanline code in the renderer's own area, found where it runs.
    isa_native::SwJitCodeArea::Rewind();
    ASSERT_TRUE(isa_native::SwJitCodeArea::HasRoom());
    std::uint8_t* code =
        isa_native::SwJitCodeArea::Cursor(isa_native::SwJitCodeArea::kFunctionBudget);
    isa_native::ScanlineKey key;
    key.fpsm = 0;
    key.zpsm = 3;
    key.atst = 1;
    key.iip = 1;
    key.tfx = 4;
    key.prim = 2;
    key.fwrite = 1;
    std::size_t drawBytes = 0;
    {
        isa_native::GSDrawScanlineCodeGenerator g(key.key, code,
                                                  isa_native::SwJitCodeArea::kFunctionBudget);
        g.Generate();
        drawBytes = g.getSize();
        ASSERT_EQ(isa_native::GSDrawScanlineCodeGenerator::EncodingError(), 0);
        // The bytes went to the writable view and are the ones that run.
        EXPECT_NE(static_cast<const void*>(g.getCode()), static_cast<const void*>(code));
        EXPECT_EQ(std::memcmp(g.getCode(), code, drawBytes), 0);
    }
    EXPECT_GT(drawBytes, 64u);

    const std::vector<Mapping> maps = processMappings();
    for (const Mapping& m : maps)
        EXPECT_FALSE(m.perms.size() >= 3 && m.perms[1] == 'w' && m.perms[2] == 'x') << m.line;
    for (const void* running :
         {static_cast<const void*>(code), static_cast<const void*>(qnvu::codeCacheBase())}) {
        const Mapping* m = holding(maps, running);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->perms.substr(0, 3), "r-x") << m->line;
        const Mapping* w = holding(maps, static_cast<const std::uint8_t*>(running) +
                                             ExecutableWriteOffset(running));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->perms.substr(0, 3), "rw-") << w->line;
    }
}

} // namespace
