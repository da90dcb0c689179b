// The kernel-library components on their own: timers, interrupt lines and
// library linkage, driven through their import handlers.
#include "iop_interrupts.h"
#include "iop_library_registry.h"
#include "iop_timrman.h"
#include "line_counters.h"
#include "runtime/iop/iop_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using plexo::iop::IopMemory;
using plexo::iop::detail::IopCpuState;
using plexo::iop::detail::IopGuestExecutor;
using plexo::iop::detail::IopInterrupts;
using plexo::iop::detail::IopLibraryRegistry;
using plexo::iop::detail::IopTimrman;

// Stands in for guest code: both overrides append the call and return whatever `answer` gives, so
// a test picks the guest's result by replacing that function. The unnamed second to fourth
// arguments are dropped. `call` has no budget of its own and records defaultBudget in that place.
struct RecordingExecutor : IopGuestExecutor {
    struct Call {
        uint32_t entry, a0, gp, budget;
    };
    std::vector<Call> calls;
    std::function<int32_t()> answer = [] { return 0; };
    int32_t call(uint32_t entry, uint32_t a0, uint32_t, uint32_t, uint32_t, uint32_t gp) override {
        calls.push_back({entry, a0, gp, defaultBudget});
        return answer();
    }
    int32_t callWithBudget(uint32_t entry, uint32_t a0, uint32_t, uint32_t, uint32_t, uint32_t gp,
                           uint32_t budget) override {
        calls.push_back({entry, a0, gp, budget});
        return answer();
    }
};

// Goes through dispatchImport as a guest call would: arguments in registers 4 to 7, gp in 28,
// result from register 2. The register file is new for each call, so nothing leaks from one call
// to the next, and an index the library does not handle fails the test here.
uint32_t invoke(IopTimrman& timers, uint32_t index, uint64_t now, uint32_t a0 = 0, uint32_t a1 = 0,
                uint32_t a2 = 0, uint32_t a3 = 0, uint32_t gp = 0) {
    IopCpuState cpu;
    cpu.gpr[4] = a0;
    cpu.gpr[5] = a1;
    cpu.gpr[6] = a2;
    cpu.gpr[7] = a3;
    cpu.gpr[28] = gp;
    EXPECT_TRUE(timers.dispatchImport(index, cpu, now));
    return cpu.gpr[2];
}

// A running timer with a compare handler; returns its id.
uint32_t runningTimer(IopTimrman& timers, uint32_t source, uint32_t bits, uint32_t compare,
                      uint64_t now) {
    // Import 4 allocates, 20 installs the compare handler with its argument 7 and gp 0x99, 22 sets
    // the timer up and 23 starts it. Setup has to come before the start, which is otherwise
    // refused with -155. The cycle given to the start is the one the compare is counted from.
    const uint32_t id = invoke(timers, 4, now, source, bits, 1);
    EXPECT_EQ(invoke(timers, 20, now, id, compare, 0x4000, 7, 0x99), 0u);
    EXPECT_EQ(invoke(timers, 22, now, id, source, 0, 1), 0u);
    EXPECT_EQ(invoke(timers, 23, now, id), 0u);
    return id;
}

TEST(IopTimrmanTest, CompareEventsFallAtTheirSourceRate) {
    struct Case {
        uint32_t source;
        uint64_t ahead;
    };
    // Both cases count to 0x1000. Source 1 ticks once a cycle, so the event lies 4096 cycles
    // ahead. Source 4 needs 9596730 cycles for 4096 lines, about 2343 cycles a line, and the
    // fraction is not lost by rounding each line.
    for (const Case c : {Case{1, 4096}, Case{4, 9596730}}) {
        SCOPED_TRACE(c.source);
        IopTimrman timers;
        const uint32_t id = runningTimer(timers, c.source, 16, 0x1000, 1000);
        // Only timers 0 and 1 count horizontal lines; the system clock gets timer 2.
        EXPECT_EQ(id >> 28, c.source == 4 ? 2u : 3u);
        EXPECT_EQ(timers.nextEvent(~0ull), 1000 + c.ahead);
    }
}

// The first search wants the whole line, with handler, result, cycle and timer address; the later
// ones count whatever carries the tag. A result of 16 therefore means one exact line and 15 more
// tagged lines after it. Without an exact line the result is 0.
size_t stoppedLines(const std::string& err) {
    size_t lines = 0;
    for (size_t at = err.find("[iop:timer] handler 0x4000 returned 0 at cycle 16: timer 0xbf8014a0 "
                              "stopped\n");
         at != std::string::npos; at = err.find("[iop:timer]", at + 1))
        ++lines;
    return lines;
}

TEST(IopTimrmanTest, HandlerResultSetsTheNextCompareAndZeroStops) {
    IopTimrman timers;
    RecordingExecutor executor;
    const uint32_t id = runningTimer(timers, 1, 32, 0x1000, 0);
    // A nonzero result becomes the next compare value, and the counter restarts from 0 at the
    // event. The next event is then 0x1000 + 0x2000 = 0x3000, and a read at 0x1800 gives 0x1800 -
    // 0x1000 = 0x800.
    executor.answer = [] { return 0x2000; };
    timers.service(0x1000, executor);
    ASSERT_EQ(executor.calls.size(), 1u);
    EXPECT_EQ(executor.calls[0].entry, 0x4000u);
    EXPECT_EQ(executor.calls[0].a0, 7u);
    EXPECT_EQ(executor.calls[0].gp, 0x99u);
    EXPECT_EQ(executor.calls[0].budget, 100000u);
    EXPECT_EQ(timers.nextEvent(~0ull), 0x1000u + 0x2000);
    EXPECT_EQ(invoke(timers, 10, 0x1800, id), 0x800u) << "counting from 0 after the handler";

    // Only the first 16 stops of the process are told, so they are counted
    // in a process of their own, whatever ran before in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary again and runs this test from its top, so the
    // child has its own report counter and has already made the one handler call above.
    EXPECT_EXIT(
        {
            executor.answer = [] { return 0; };
            bool stopped = true;
            for (int round = 0; round < 17; ++round) {
                // A fresh set of timers each round hands out the same timer again, so the reported
                // address stays the same. The 17th round goes one past the reporting limit: it
                // must still stop its timer, but without a line.
                IopTimrman again;
                runningTimer(again, 1, 32, 0x10, 0);
                again.service(0x10, executor);
                stopped = stopped && !again.timer(5).running && again.nextEvent(~0ull) == ~0ull;
            }
            std::exit(stopped && executor.calls.size() == 18 ? 0 : 1);
        },
        testing::ExitedWithCode(0), testing::ResultOf(stoppedLines, 16u));
}

TEST(IopTimrmanTest, ErrorsAndWidths) {
    IopTimrman timers;
    // One timer is taken through its life here, because the error codes depend on its state:
    // allocated, then set up, then running. The second allocation fails with -150 since the one
    // timer that fits is taken.
    const uint32_t t16 = invoke(timers, 4, 0, 1, 16, 8);
    EXPECT_EQ(t16 >> 28, 3u) << "prescale 8 on 16 bits: timer 2 only";
    EXPECT_EQ(static_cast<int32_t>(invoke(timers, 4, 0, 1, 16, 8)), -150);
    // Each of these three setups spoils one argument of the call that succeeds below: a2 = 9, then
    // a3 = 0, then a1 = 2. A refused setup leaves the timer not set up, which the -155 of the
    // start after them confirms.
    EXPECT_EQ(static_cast<int32_t>(invoke(timers, 22, 0, t16, 1, 9, 1)), -405);
    EXPECT_EQ(static_cast<int32_t>(invoke(timers, 22, 0, t16, 1, 1, 0)), -153);
    EXPECT_EQ(static_cast<int32_t>(invoke(timers, 22, 0, t16, 2, 1, 1)), -152);
    EXPECT_EQ(static_cast<int32_t>(invoke(timers, 23, 0, t16)), -155);
    EXPECT_EQ(static_cast<int32_t>(invoke(timers, 24, 0, t16)), -156);
    EXPECT_EQ(static_cast<int32_t>(invoke(timers, 10, 0, 0x1BF80110)), -151);
    EXPECT_EQ(invoke(timers, 22, 0, t16, 1, 1, 1), 0u);
    EXPECT_EQ(invoke(timers, 23, 100, t16), 0u);
    EXPECT_EQ(static_cast<int32_t>(invoke(timers, 23, 100, t16)), -154);
    // The setup used prescale 1, so the counter gains one each cycle from the start at 100. After
    // 0x10005 cycles it has passed 0xFFFF once and reads 5.
    EXPECT_EQ(invoke(timers, 10, 100 + 0x10005, t16), 5u) << "16-bit counters wrap";
    EXPECT_EQ(invoke(timers, 8, 0, t16), 0x80000001u);
}

TEST(IopTimrmanTest, CountOfATimerStartedAtBootHoursLater) {
    IopTimrman timers;
    const uint32_t id = invoke(timers, 4, 0, 1, 32, 1);
    EXPECT_EQ(invoke(timers, 22, 0, id, 1, 1, 1), 0u);
    EXPECT_EQ(invoke(timers, 23, 0, id), 0u);
    // Five hours at 36.864 MHz: (now * rate) no longer fits in 64 bits.
    const uint64_t now = 5ull * 3600 * 36864000;
    // now is 663552000000 cycles, and times 36864000 that is about 2.4e19, above the 64-bit limit
    // of about 1.8e19. The 32-bit counter shows the low half of the cycle count, 2127036416.
    EXPECT_EQ(invoke(timers, 10, now, id), static_cast<uint32_t>(now));
}

TEST(IopTimrmanTest, DescribeShowsAllocatedTimers) {
    IopTimrman timers;
    runningTimer(timers, 1, 32, 0x1000, 0);
    // Started at cycle 0 with compare 0x1000, the timer is due at 4096. It has a compare handler
    // and nothing for overflow, so overflowCycle prints as -1. The argument 5 shows up as now and
    // does not move the timer.
    EXPECT_EQ(timers.describe(5), "now=5 servicing=0 | timer 0xbf8014a0 running=1 compare=0x1000 "
                                  "handler=0x4000 compareCycle=4096 overflowCycle=-1");
}

// The interrupt counterpart of invoke. It passes the executor instead of a cycle, because these
// imports take no time.
uint32_t intrman(IopInterrupts& lines, RecordingExecutor& executor, uint32_t index, uint32_t a0,
                 uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t gp = 0) {
    IopCpuState cpu;
    cpu.gpr[4] = a0;
    cpu.gpr[5] = a1;
    cpu.gpr[6] = a2;
    cpu.gpr[7] = a3;
    cpu.gpr[28] = gp;
    EXPECT_TRUE(lines.dispatchImport(index, cpu, executor));
    return cpu.gpr[2];
}

TEST(IopInterruptsTest, LinesRegisterEnableAndCount) {
    IopMemory memory;
    IopInterrupts lines(memory);
    RecordingExecutor executor;
    // The counters cover the whole process, so only what this test adds counts.
    const iop_test::LineCounts before = iop_test::readLineCounts();
    intrman(lines, executor, 4, 9, 0, 0x1000, 1, 2);
    intrman(lines, executor, 4, 9, 0, 0x2000, 3, 4);
    intrman(lines, executor, 6, 9);
    EXPECT_EQ(memory.interruptMask(), 1u << 9);
    EXPECT_TRUE(lines.raise(9, executor));
    ASSERT_EQ(executor.calls.size(), 1u);
    EXPECT_EQ(executor.calls[0].entry, 0x2000u);
    EXPECT_EQ(executor.calls[0].a0, 3u);
    EXPECT_EQ(executor.calls[0].gp, 4u);

    intrman(lines, executor, 4, 40, 0, 0x3000, 0, 0);
    intrman(lines, executor, 6, 40);
    EXPECT_EQ(memory.interruptMask(), 1u << 9) << "no mask bit above 31";
    EXPECT_TRUE(lines.raise(40, executor));
    intrman(lines, executor, 4, 70, 0, 0x3000, 0, 0);
    intrman(lines, executor, 6, 70);
    EXPECT_TRUE(lines.raise(70, executor)) << "runs, but counts nothing";
    EXPECT_FALSE(lines.raise(3, executor));
    intrman(lines, executor, 6, 5);
    EXPECT_FALSE(lines.raise(5, executor));
    EXPECT_EQ(
        iop_test::gainedSince(before),
        (iop_test::LineCounts{{3, {0, 1, 0}}, {5, {0, 0, 1}}, {9, {1, 0, 0}}, {40, {1, 0, 0}}}));

    const uint64_t writes = memory.ramWriteCount();
    intrman(lines, executor, 7, 9, 0);
    EXPECT_EQ(memory.ramWriteCount(), writes) << "a1 = 0 writes nothing";
    EXPECT_EQ(memory.interruptMask(), 1u << 5);
    // Import 17 saves the interrupt control at the address in a0 and then clears it; import 18
    // takes the saved value and puts it back. The pair nests because the old value is restored,
    // not a fixed 1.
    intrman(lines, executor, 17, 0x100);
    EXPECT_EQ(memory.read32(0x100), 1u);
    EXPECT_EQ(memory.interruptControl(), 0u);
    intrman(lines, executor, 18, memory.read32(0x100));
    EXPECT_EQ(memory.interruptControl(), 1u);
    IopCpuState cpu;
    EXPECT_FALSE(lines.dispatchImport(10, cpu, executor));
}

// IOP RAM writers for hand-made tables.
void put32(IopMemory& m, uint32_t at, uint32_t v) {
    m.write32(at, v);
}
// Table names are fields of 8 bytes: shorter names are padded with zeros, longer ones cut, and a
// name of exactly 8 characters has no terminator.
void putName(IopMemory& m, uint32_t at, const char* name) {
    uint8_t bytes[8] = {};
    std::memcpy(bytes, name, std::min<size_t>(std::strlen(name), 8));
    m.writeBlock(at, bytes, 8);
}
// The header takes 20 bytes: magic, a zero word, version at +8, mode at +10 and the name at +12.
// Export addresses follow until a zero word. Export i points to 0x5000 + 4 * i, so an address
// tells its index: export 3 is 0x500C.
void exportTable(IopMemory& m, uint32_t at, const char* name, uint16_t version, uint32_t count) {
    put32(m, at, IopLibraryRegistry::exportMagic);
    put32(m, at + 4, 0);
    m.write16(at + 8, version);
    m.write16(at + 10, 0);
    putName(m, at + 12, name);
    for (uint32_t i = 0; i < count; ++i)
        put32(m, at + 20 + 4 * i, 0x5000 + 4 * i);
    put32(m, at + 20 + 4 * count, 0);
}
// An import table with `stubs` stubs of indices 0..stubs-1; returns the first stub.
uint32_t importTable(IopMemory& m, uint32_t at, const char* name, uint16_t version,
                     uint32_t stubs) {
    put32(m, at, IopLibraryRegistry::importMagic);
    m.write16(at + 8, version);
    putName(m, at + 12, name);
    for (uint32_t i = 0; i < stubs; ++i) {
        // A stub is two instructions, jr ra and in its delay slot addiu zero, zero, i. The second
        // has no effect when run; its low 16 bits carry the import index. Two zero words end the
        // table.
        put32(m, at + 20 + 8 * i, 0x03E00008);
        put32(m, at + 24 + 8 * i, 0x24000000 | i);
    }
    put32(m, at + 20 + 8 * stubs, 0);
    put32(m, at + 24 + 8 * stubs, 0);
    return at + 20;
}

TEST(IopLibraryRegistryTest, VersionRuleAndExportLimits) {
    IopMemory memory;
    IopLibraryRegistry registry(memory);
    // The two names differ in case alone and count as the same library. A request for 0x10101 gets
    // the table of version 0x102, while 0x10201 gets none, its second byte being 2 where both
    // tables have 1. The first table is registered through its 0x80000000 mirror address.
    exportTable(memory, 0x1000, "sifcmd", 0x101, 4);
    exportTable(memory, 0x2000, "SIFCMD", 0x102, 4);
    ASSERT_TRUE(registry.registerLibrary(0x80001000));
    ASSERT_TRUE(registry.registerLibrary(0x2000));
    EXPECT_EQ(registry.libraryTableAddress("sifcmd", 0x10101), 0x2000u);
    EXPECT_EQ(registry.libraryTableAddress("sifcmd", 0x10201), 0u);
    EXPECT_EQ(registry.exportAddress("SifCmd", 3, 0x10101), 0x5000u + 12);
    EXPECT_EQ(registry.exportAddress("SifCmd", 4, 0x10101), 0u);

    exportTable(memory, 0x10000, "big", 0x101, 1024);
    EXPECT_TRUE(registry.registerLibrary(0x10000));
    exportTable(memory, 0x20000, "bigger", 0x101, 1025);
    EXPECT_FALSE(registry.registerLibrary(0x20000));
    // The address is 16 bytes below the end of the 2 MiB RAM, too few for the 20-byte header.
    EXPECT_FALSE(registry.registerLibrary(0x1FFFF0)) << "too close to the end of RAM";
    // A null table gives -214 and an address where no library is registered gives -213. A valid
    // mode goes into the halfword at +10 of the guest's own table.
    EXPECT_EQ(registry.setLibraryMode(0, 2), -214);
    EXPECT_EQ(registry.setLibraryMode(0x3000, 2), -213);
    EXPECT_EQ(registry.setLibraryMode(0x1000, 6), 0);
    EXPECT_EQ(memory.read16(0x100A), 6u);
}

TEST(IopLibraryRegistryTest, StubsResolveThroughTheirTable) {
    IopMemory memory;
    IopLibraryRegistry registry(memory);
    const uint32_t first = importTable(memory, 0x4000, "thbase", 0x101, 40);
    // Stub 33 lies at 0x4014 + 8 * 33 = 0x411C and is asked for through the 0x80000000 mirror,
    // which must resolve to the same table.
    const auto r = registry.resolveImportStub(0x80000000 | (first + 8 * 33));
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.library, "thbase");
    EXPECT_EQ(r.index, 33u);
    EXPECT_EQ(r.version, 0x101u);

    // Another module's table now lies there: the stub is resolved again.
    importTable(memory, 0x4000, "thsemap", 0x102, 40);
    const auto again = registry.resolveImportStub(first + 8 * 33);
    EXPECT_EQ(again.library, "thsemap");
    EXPECT_EQ(again.version, 0x102u);

    put32(memory, 0x6000, 0x03E00008);
    put32(memory, 0x6004, 0x00000000);
    EXPECT_FALSE(registry.resolveImportStub(0x6000).found) << "jr ra; nop is no stub";

    // A stub more than 64 KiB behind its table header is not found.
    const uint32_t far = importTable(memory, 0x40000, "far", 0x101, 8200);
    // Stub 8000 begins 20 + 64000 = 64020 bytes after the header, inside the 65536 that are
    // searched. Stub 8191 begins at 20 + 65528 = 65548, just outside, although the table really
    // holds it.
    EXPECT_TRUE(registry.resolveImportStub(far + 8 * 8000).found);
    EXPECT_FALSE(registry.resolveImportStub(far + 8 * 8191).found);
}

} // namespace
