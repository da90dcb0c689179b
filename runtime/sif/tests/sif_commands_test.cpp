// SIF registers, SIF DMA and sceSifGetOtherData on the IOP facade's RAM, the
// two forms of sceSifSendCmd, and SIF commands sent from the IOP side.

#include "sif_fixture.h"

#include "runtime/core/iop_host_adapter.h"

#include <vector>

namespace sif_test {
namespace {

// Calls the SIF handlers as a guest would and checks what arrives in guest memory, IOP RAM and the
// scheduler's queue. The transfer tests write descriptors or stack words, call a handler and read
// the other side back. The command tests install a lookup that maps guest addresses to host
// functions, register those addresses as handlers, and only then send packets, which are queued as
// invocations. One test inspects the queued entry and another lets the scheduler run it; both
// remove the lookup at the end.
class SifCommandsTest : public SifFixture {
protected:
    std::vector<uint8_t> iopBytes(uint32_t address, uint32_t length) {
        std::vector<uint8_t> out(length);
        EXPECT_TRUE(runtime->iopRead(address, out.data(), length));
        return out;
    }
    // Fills one 16-byte descriptor, so a list of them advances by 0x10 per entry. A call reads as
    // many as its count argument says, starting at the address in a0.
    void descriptor(uint32_t at, uint32_t source, uint32_t destination, uint32_t size) {
        setWord(at, source);
        setWord(at + 4, destination);
        setWord(at + 8, size);
        setWord(at + 12, 0);
    }
};

TEST_F(SifCommandsTest, RegistersAndWords) {
    struct Step {
        Handler fn;
        uint32_t a0, a1;
        // Compared as 64 bits, so a 32-bit result must arrive sign-extended: 0x80000000 reads back
        // as -0x80000000.
        int64_t v0;
    };
    // The steps share state, so their order matters. A set returns the previous value: register 77
    // gives 0, then 5. sceSifExitCmd puts the start values back, which is why register 4 reads
    // 0x20000 again and the data table reads 0.
    const Step steps[] = {
        {ps2_stubs::sceSifGetReg, 4, 0, 0x20000},
        {ps2_stubs::sceSifGetReg, 0x80000001u, 0, 0},
        {ps2_stubs::sceSifSetReg, 4, 0x1234, 0x20000},
        {ps2_stubs::sceSifGetReg, 4, 0, 0x1234},
        {ps2_stubs::sceSifSetReg, 77, 5, 0},
        {ps2_stubs::sceSifSetReg, 77, 6, 5},
        {ps2_stubs::sceSifGetSreg, 3, 0, 0},
        {ps2_stubs::sceSifSetSreg, 3, 0x80000000u, 0},
        {ps2_stubs::sceSifGetSreg, 3, 0, -0x80000000ll},
        {ps2_stubs::sceSifSetCmdBuffer, 0x1000, 0, 0},
        {ps2_stubs::sceSifSetCmdBuffer, 0x2000, 0, 0x1000},
        {ps2_stubs::sceSifGetDataTable, 0, 0, 0x2000},
        {ps2_stubs::sceSifSetSysCmdBuffer, 0x3000, 0, 0},
        {ps2_stubs::sceSifSetSysCmdBuffer, 0, 0, 0x3000},
        {ps2_stubs::sceSifExitCmd, 0, 0, 0},
        {ps2_stubs::sceSifGetReg, 4, 0, 0x20000},
        {ps2_stubs::sceSifGetReg, 77, 0, 0},
        {ps2_stubs::sceSifGetDataTable, 0, 0, 0},
        {ps2_stubs::sceSifGetIopAddr, 0x1234, 9, 0x1234},
        {ps2_stubs::sceSifSetIopAddr, 9, 0x4321, 0x4321},
        {ps2_stubs::sceSifDmaStat, 0, 0, -1},
        {ps2_stubs::sceSifIsAliveIop, 0, 0, 1},
        {ps2_stubs::sceSifSyncIop, 0, 0, 1},
        {ps2_stubs::sceSifSearchModuleByAddress, 0x1234, 0, -202},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(call(s.fn, {s.a0, s.a1}), s.v0) << s.a0;
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
    }
    // The same handlers without a runtime give their failure values.
    ctx.gpr[PS2_A0].u64[0] = 64;
    ps2_stubs::sceSifAllocIopHeap(rdram, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], 0);
    ps2_stubs::sceSifFreeIopHeap(rdram, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], -1);
}

TEST_F(SifCommandsTest, IopHeapOnTheFacade) {
    const int64_t block = call(ps2_stubs::sceSifAllocIopHeap, {0x1000});
    ASSERT_GT(block, 0);
    EXPECT_EQ(block % 64, 0);
    EXPECT_EQ(call(ps2_stubs::sceSifFreeIopHeap, {static_cast<uint32_t>(block)}), 0);
    const int64_t sys = call(ps2_stubs::sceSifAllocSysMemory, {0, 0x800});
    ASSERT_GT(sys, 0);
    EXPECT_EQ(call(ps2_stubs::sceSifFreeSysMemory, {static_cast<uint32_t>(sys)}), 0);
}

TEST_F(SifCommandsTest, DmaFromRdramAndScratchpadReadsBack) {
    std::vector<uint8_t> a(200), b(48);
    // No byte value repeats within either buffer, so a shifted copy cannot compare equal.
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<uint8_t>(i ^ 0x5A);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(0xF0 - i);
    put(0x100000, a.data(), a.size());
    put(0x70000200, b.data(), b.size());
    descriptor(0x200000, 0x100000, 0x80000, 200);
    descriptor(0x200010, 0x12345, 0x90000, 0); // skipped
    descriptor(0x200020, 0x70000200, 0x90100, 48);
    veskar2::setSifTransferIdForTest(7);
    // One id covers the whole call: three descriptors take 7, and the next accepted call gets 8.
    // The refused calls in between return 0 and use up no id.
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200000, 3}), 7);
    EXPECT_EQ(iopBytes(0x80000, 200), a);
    EXPECT_EQ(iopBytes(0x90100, 48), b);

    // Counts 0 and 33 do nothing; zero-size descriptors only take the next id.
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200000, 0}), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200000, 33}), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0, 1}), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200010, 1}), 8);
    EXPECT_EQ(call(ps2_stubs::isceSifSetDma, {0x200010, 1}), 9);

    // The id skips 0 when the counter wraps.
    veskar2::setSifTransferIdForTest(0xFFFFFFFFu);
    // 0xFFFFFFFF is still handed out and reads as -1 once sign-extended. An id of 0 would look the
    // same as a refused call.
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200010, 1}), -1);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200010, 1}), 1);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200010, 1}), 2);
}

TEST_F(SifCommandsTest, DmaValidatesEveryDescriptorFirst) {
    // The first descriptor stays valid in all three calls, so unchanged bytes at 0x80000 show that
    // a bad second descriptor holds back the first one too.
    const std::vector<uint8_t> before = iopBytes(0x80000, 16);
    uint8_t fill[16];
    std::memset(fill, 0xAB, sizeof fill);
    put(0x100000, fill, sizeof fill);
    descriptor(0x200000, 0x100000, 0x80000, 16);
    descriptor(0x200010, 0x100000, 0x7FFFF0, 16); // not IOP RAM
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200000, 2}), 0);
    EXPECT_EQ(iopBytes(0x80000, 16), before) << "nothing is copied before all are accepted";
    descriptor(0x200010, 0x40000000, 0x90000, 16); // unmapped source
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200000, 2}), 0);
    descriptor(0x200010, 0x100000, 0x90000, 0x2000001);
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200000, 2}), 0);
    EXPECT_EQ(iopBytes(0x80000, 16), before);
}

// A port whose IOP writes fail from the second one on.
class FailingWritePort : public veskar2::SifIopPort {
public:
    // The first write reaches the base class and lands in IOP RAM; later ones fail. The count is
    // not reset, so each sequence of writes needs a new port.
    bool write(PS2Runtime& runtime, uint32_t address, const void* bytes, uint32_t length) override {
        if (++writes > 1)
            return false;
        return SifIopPort::write(runtime, address, bytes, length);
    }
    void tick(PS2Runtime&, uint8_t*, const plexo::iop::SifDmaNotice& notice) override {
        notices.push_back(notice);
    }
    int writes = 0;
    std::vector<plexo::iop::SifDmaNotice> notices;
};

TEST_F(SifCommandsTest, CopyPhaseFailureKeepsEarlierTransfers) {
    FailingWritePort port;
    veskar2::setSifIopPort(&port);
    uint8_t fill[32];
    std::memset(fill, 0x3C, sizeof fill);
    put(0x100000, fill, sizeof fill);
    descriptor(0x200000, 0x100000, 0x80000, 32);
    descriptor(0x200010, 0x100000, 0x90000, 32);
    // The result is 0 although the first transfer has already landed: a failure while copying is
    // not rolled back, so 0 does not prove that IOP RAM is unchanged.
    EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {0x200000, 2}), 0);
    EXPECT_EQ(iopBytes(0x80000, 32), std::vector<uint8_t>(fill, fill + 32));
    // Both notes of the first transfer, the first note of the second.
    ASSERT_EQ(port.notices.size(), 3u);
    // A finished transfer gives two notices, with flags 0 and then 1. The failed write still gets
    // its first notice but not its second, hence three and not four.
    EXPECT_EQ(port.notices[0].flags, 0u);
    EXPECT_EQ(port.notices[1].flags, 1u);
    EXPECT_EQ(port.notices[2].destination, 0x90000u);
    for (const auto& n : port.notices)
        EXPECT_EQ(n.kind, 0u);
}

TEST_F(SifCommandsTest, GetOtherDataCopiesIopBytesAndFillsTheRecord) {
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 3);
    ASSERT_TRUE(runtime->iopWrite(0xA0000, bytes.data(), 100));
    EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, {0x300000, 0xA0000, 0x70000400, 100}), 0);
    EXPECT_EQ(std::memcmp(host(0x70000400), bytes.data(), 100), 0);
    // The arguments are the record, the IOP source, the EE destination and the size; the last
    // three are stored in the record from offset 0x10.
    EXPECT_EQ(word(0x300010), 0xA0000u);
    EXPECT_EQ(word(0x300014), 0x70000400u);
    EXPECT_EQ(word(0x300018), 100u);

    // This marker shows that a zero size succeeds without touching the destination.
    setWord(0x301000, 0x11111111);
    EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, {0x300000, 0xA0000, 0x301000, 0}), 0);
    EXPECT_EQ(word(0x301000), 0x11111111u);
    // Here 0 means success and -1 failure, unlike sceSifSetDma, where 0 is the refusal. The first
    // call fails on its IOP range, the second on its EE destination.
    EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, {0x300000, 0x7FFFF0, 0x301000, 64}), -1);
    EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, {0x300000, 0xA0000, 0xF0000000, 16}), -1);

    // The oversize line is written for the first 32 such calls of the process.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, {0x300000, 0xA0000, 0x301000, 0x2000001}),
                  -1);
    const std::string lines = testing::internal::GetCapturedStderr();
    size_t count = 0;
    // The step past each match is needed, or find would return the same position forever.
    for (size_t at = 0;
         (at = lines.find("sceSifGetOtherData rejected oversized transfer size=0x2000001\n", at)) !=
         std::string::npos;
         ++at)
        ++count;
    // The limit counts over the whole process, so oversize calls made earlier in it would lower
    // this number.
    EXPECT_EQ(count, 32u);
}

TEST_F(SifCommandsTest, SendCmdWritesTheExtraDataIntoIopMemory) {
    const char extra[] = "extra data for the IOP";
    put(0x100000, extra, sizeof extra);
    // 0x150000 is an address in both memories, so this snapshot catches extra data written to the
    // wrong one.
    const std::vector<uint8_t> eeBefore(host(0x150000), host(0x150000) + 64);
    for (Handler fn : {ps2_stubs::sceSifSendCmd, ps2_syscalls::sceSifSendCmd}) {
        // Clearing the range makes the second pass prove its own write instead of finding the
        // bytes of the first.
        ASSERT_TRUE(runtime->iopClear(0x150000, 64));
        // The extra data's source is in a3, but its IOP destination and size come from the stack,
        // at sp+16 and sp+20.
        stackWord(16, 0x150000);
        stackWord(20, sizeof extra);
        EXPECT_EQ(call(fn, {0x12, 0x200000, 16, 0x100000}), 1);
        const std::vector<uint8_t> got = iopBytes(0x150000, sizeof extra);
        EXPECT_EQ(std::memcmp(got.data(), extra, sizeof extra), 0);
        EXPECT_EQ(std::vector<uint8_t>(host(0x150000), host(0x150000) + 64), eeBefore)
            << "EE RAM at the IOP address stays as it was";
        // A size of 4 GiB fails on the IOP range, before any buffer is made.
        stackWord(20, 0xFFFFFFFFu);
        EXPECT_EQ(call(fn, {0x12, 0x200000, 16, 0x100000}), 0);
        stackWord(20, 0);
        EXPECT_EQ(call(fn, {0x12, 0x200000, 16, 0x100000}), 1);
    }
}

// Does nothing, because its test inspects the queued invocation and never runs the scheduler.
HostHandler testHandlerFn = [](uint8_t*, R5900Context*, PS2Runtime*) {};
constexpr uint32_t handlerPc = 0x123400;

// Any other pc gives nullptr, so 0x555500 can be registered below but has no function behind it.
HostHandler lookupTestHandler(uint32_t pc, uint8_t*, void*) {
    return pc == handlerPc ? testHandlerFn : nullptr;
}

TEST_F(SifCommandsTest, CommandsFromTheIopSide) {
    veskar2::setFallbackLookup(lookupTestHandler, nullptr);
    uint8_t packet[112];
    for (size_t i = 0; i < sizeof packet; ++i)
        packet[i] = static_cast<uint8_t>(i + 1);
    // Registration accepts even a zero address and one that the lookup cannot resolve; both are
    // turned down only at dispatch.
    EXPECT_EQ(call(ps2_stubs::sceSifAddCmdHandler, {0x80000010u, handlerPc, 0xCAFE}), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifAddCmdHandler, {0x11, 0, 0}), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifAddCmdHandler, {0x12, 0x555500, 0}), 0);

    struct Refusal {
        uint32_t id;
        uint64_t size;
    };
    // The first two vary the size alone: 113 is refused, while 112 goes through below. The others
    // fail on the handler: none registered for 0x13, a zero address for 0x11, an unresolved one
    // for 0x12.
    for (const Refusal r : {Refusal{0x80000010u, 15}, Refusal{0x80000010u, 113}, Refusal{0x13, 16},
                            Refusal{0x11, 16}, Refusal{0x12, 16}})
        EXPECT_FALSE(ps2_stubs::dispatchSifCommand(rdram, runtime.get(), r.id, packet, r.size))
            << r.id << "/" << r.size;
    EXPECT_FALSE(ps2_stubs::dispatchSifCommand(rdram, runtime.get(), 0x80000010u, nullptr, 16));

    veskar2::EeScheduler* scheduler = veskar2::eeScheduler(runtime.get());
    ASSERT_NE(scheduler, nullptr);
    const size_t queued = scheduler->pendingInvocations().size();
    // Through the adapter's slot 23, as the IOP side sends it.
    ASSERT_TRUE(runtime->iopAdapter()->sifCommand(0x80000010u, packet, 112));
    ASSERT_EQ(scheduler->pendingInvocations().size(), queued + 1);
    const veskar2::GuestInvocation& inv = scheduler->pendingInvocations().back();
    EXPECT_EQ(inv.kind, veskar2::eeInvocationKind::sifCommand);
    EXPECT_EQ(inv.key, 0x80000010u);
    EXPECT_EQ(inv.context.pc, handlerPc);
    EXPECT_EQ(inv.context.gpr[PS2_A1].u32[0], 0xCAFEu);
    EXPECT_EQ(inv.context.gpr[PS2_SP].u64[0], 0u);
    EXPECT_EQ(inv.context.gpr[PS2_RA].u64[0], 0u);
    // The handler is given the address of a guest copy, so the sender's packet need not outlive
    // the call that queues it.
    const uint32_t block = inv.context.gpr[PS2_A0].u32[0];
    EXPECT_EQ(std::memcmp(host(block), packet, 112), 0);
    // The continuation gives the arena block back: the next block of that
    // size is the same one.
    R5900Context scratchCtx{};
    inv.continuation(inv.context, scratchCtx);
    const uint32_t again = runtime->guestArenaAlloc(112, 16);
    EXPECT_EQ(again, block);
    runtime->guestFree(again);

    EXPECT_EQ(call(ps2_stubs::sceSifRemoveCmdHandler, {0x80000010u}), 0);
    EXPECT_FALSE(ps2_stubs::dispatchSifCommand(rdram, runtime.get(), 0x80000010u, packet, 16));
    veskar2::setFallbackLookup(nullptr, nullptr);
}

} // namespace
} // namespace sif_test

namespace sif_test {
namespace {

// What the handlers of the run test saw.
struct SeenCommand {
    uint32_t packet = 0;
    uint32_t argument = 0;
    uint8_t firstBytes[4] = {0, 0, 0, 0};
    bool blockFreeAtSecond = false;
};
// The handlers receive only guest state and the runtime, so they report to the test through this
// variable.
SeenCommand seenFirst;

constexpr uint32_t firstHandlerPc = 0x123500;
constexpr uint32_t lastHandlerPc = 0x123600;

void firstHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    seenFirst.packet = ctx->gpr[PS2_A0].u32[0];
    seenFirst.argument = ctx->gpr[PS2_A1].u32[0];
    std::memcpy(seenFirst.firstBytes, veskar2::ps2AddrToHostPtr(rdram, seenFirst.packet), 4);
    // Does the work of a guest function's return jump; without it pc would stay at the handler's
    // own address.
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

// Runs after the first handler's invocation has finished: its packet block
// is free again, so the arena hands the same block out; then the run stops.
void lastHandler(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // The second packet is also 32 bytes but was queued while the first still held its block, so
    // this request can match the first block only if that one has been released.
    const uint32_t block = runtime->guestArenaAlloc(32, 16);
    seenFirst.blockFreeAtSecond = block == seenFirst.packet;
    runtime->guestFree(block);
    runtime->requestStop();
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

HostHandler lookupRunHandlers(uint32_t pc, uint8_t*, void*) {
    if (pc == firstHandlerPc)
        return firstHandler;
    if (pc == lastHandlerPc)
        return lastHandler;
    return nullptr;
}

TEST_F(SifCommandsTest, QueuedCommandRunsTheGamesHandler) {
    veskar2::setFallbackLookup(lookupRunHandlers, nullptr);

    EXPECT_EQ(call(ps2_stubs::sceSifAddCmdHandler, {0x20, firstHandlerPc, 0xBEEF}), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifAddCmdHandler, {0x21, lastHandlerPc, 0}), 0);
    uint8_t packet[32] = {0x11, 0x22, 0x33, 0x44};
    veskar2::EeScheduler* scheduler = veskar2::eeScheduler(runtime.get());
    ASSERT_NE(scheduler, nullptr);
    // The game thread is attached first (and ends at once: its pc is 0).
    scheduler->bindCallerContext(ctx, rdram);
    // Both commands are queued before run(), so the first handler finishes before the second
    // checks its block.
    ASSERT_TRUE(runtime->iopAdapter()->sifCommand(0x20, packet, sizeof packet));
    ASSERT_TRUE(runtime->iopAdapter()->sifCommand(0x21, packet, sizeof packet));
    scheduler->run();
    EXPECT_NE(seenFirst.packet, 0u);
    EXPECT_EQ(seenFirst.argument, 0xBEEFu);
    EXPECT_EQ(std::memcmp(seenFirst.firstBytes, packet, 4), 0);
    EXPECT_TRUE(seenFirst.blockFreeAtSecond);
    veskar2::setFallbackLookup(nullptr, nullptr);
}

} // namespace
} // namespace sif_test
