/*
 * Tests the adapter through which the IOP side reaches the host: EE memory, scratch blocks, guest
 * paths, the sound bank and the memory card. Some tests call the adapter directly. Others load a
 * module into the runtime and send it an RPC request, then look at the reply, at RDRAM or at what
 * the sound bank recorded. The card handler, the runtime paths and the scratch ring positions are
 * shared between tests, so the tests that touch them set or restore them.
 */
#include "iop_rpc_request.h"
#include "runtime_fixture.h"
#include "temp_folder.h"

#include "runtime/core/iop_host_adapter.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/iop/iop_system.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

using core_test::RuntimeFixture;

class IopAdapter : public RuntimeFixture {
protected:
    // The handler is removed before the fixture goes down, so that teardown cannot call into a
    // test's handler.
    void TearDown() override {
        veskar2::setMemoryCardCallFunction(nullptr);
        RuntimeFixture::TearDown();
    }
    veskar2::PS2IopHostAdapter& adapter() { return *runtime->iopAdapter(); }
    // Sends one request to the server with this sid. A module that provides the server has to be
    // loaded first.
    plexo::iop::IopRpcReply call(uint32_t sid, uint32_t function, uint32_t send, uint32_t sendSize,
                                 uint32_t receive, uint32_t receiveSize) {
        plexo::iop::IopRpcRequest request =
            iop_test::rpcRequest(sid, function, send, sendSize, receive, receiveSize);
        plexo::iop::IopRpcReply reply;
        return runtime->iopCallRpc(reply, rdram, &ctx, request);
    }
};

TEST_F(IopAdapter, EeRangesMustLieInOneBlock) {
    uint8_t buffer[32] = {};
    struct Case {
        uint32_t address;
        uint64_t length;
        bool ok;
    };
    // A range may end exactly at the end of its block but not one byte later: 0x70003FF0 leaves 16
    // bytes of the 16 KiB scratchpad, so 17 fail. Length 0 succeeds at both addresses tried.
    const Case cases[] = {
        {0x01FFFFF0, 16, true},  {0x01FFFFF0, 17, false}, // the mapping wraps at 32 MiB
        {0x81FFFFF0, 16, true},  {0x70003FF0, 16, true},
        {0x70003FF0, 17, false}, {0xFFFFFFF0, 32, false}, // past 4 GiB
        {0x40000000, 0, true},   {0x00000000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Read, write and clear must agree on each range. No accepted length is larger than the
        // 32-byte buffer.
        EXPECT_EQ(adapter().readEe(c.address, buffer, c.length), c.ok);
        EXPECT_EQ(adapter().writeEe(c.address, buffer, c.length), c.ok);
        EXPECT_EQ(adapter().clearEe(c.address, c.length), c.ok);
    }
    EXPECT_FALSE(adapter().readEe(0x100, nullptr, 4));
    EXPECT_TRUE(adapter().writeEe(0x80000100, "abcd", 4));
    // The write through 0x80000100 lands at 0x100, and the little-endian word holds "a" in its
    // lowest byte.
    EXPECT_EQ(rdramWord(0x100), 0x64636261u);
}

TEST_F(IopAdapter, ScratchRingsWrapAndZeroTheirBlocks) {
    // The positions are static and may have been moved by an earlier test, so the fixed addresses
    // below need a reset first.
    veskar2::PS2IopHostAdapter::resetScratchRings();
    // Dirties the first block, so the zero read later must come from the call.
    setRdramWord(0x1F00000, 0xFFFFFFFF);
    EXPECT_EQ(adapter().eeScratchBlock(1), 0x1F00000u);
    EXPECT_EQ(rdramWord(0x1F00000), 0u);
    // With the call above this makes 1024 blocks of 64 bytes, which use up the 0x10000 bytes of
    // this ring.
    for (int i = 1; i < 1024; ++i)
        adapter().eeScratchBlock(1);
    EXPECT_EQ(adapter().eeScratchBlock(1), 0x1F00000u) << "the 1025th call";
    EXPECT_EQ(adapter().eeScratchBlock(0), 0x1F10000u);
    // The argument 7 takes the same ring as 0, whose blocks are 128 bytes apart.
    EXPECT_EQ(adapter().eeScratchBlock(7), 0x1F10080u);
    // Two calls were made already, so this completes 512 and the next one wraps.
    for (int i = 2; i < 512; ++i)
        adapter().eeScratchBlock(0);
    EXPECT_EQ(adapter().eeScratchBlock(0), 0x1F10000u);
    // Without the reset the next block would be 0x1F10080.
    veskar2::PS2IopHostAdapter::resetScratchRings();
    EXPECT_EQ(adapter().eeScratchBlock(0), 0x1F10000u);
    // The arena never hands out a block inside the rings.
    const uint32_t block = runtime->guestArenaAlloc(64, 16);
    EXPECT_TRUE(block == 0 || block >= 0x1F20000u);
}

TEST_F(IopAdapter, LibSdRpcReachesTheBankWithItsSizeCutAtTheBlockEnd) {
    plexo::iop::IrxLoadResult module;
    EXPECT_EQ(runtime->iopLoadModule(module, "cdrom0:\\MODULES\\LIBSD.IRX;1", nullptr, 0).moduleId,
              0x40000000);
    EXPECT_TRUE(runtime->iopHasServer(0x80000701));
    // The send address is a mirror of RDRAM, 16 bytes before its end, so the bank must get a host
    // pointer at 0x1FFFFF0 and a size cut from 64.
    const plexo::iop::IopRpcReply reply = call(0x80000701, 0x8105, 0x81FFFFF0, 64, 0x2000, 16);
    EXPECT_EQ(reply.handled, 1);
    EXPECT_EQ(reply.dataAddress, 0x2000u);
    EXPECT_EQ(reply.status, 0u);
    const veskar2::LibSdRequest& seen = runtime->soundBank().lastLibSdRequest();
    EXPECT_EQ(seen.sid, 0x80000701u);
    EXPECT_EQ(seen.function, 0x8105u);
    EXPECT_EQ(seen.send, rdram + 0x1FFFFF0);
    EXPECT_EQ(seen.sendSize, 16u) << "16 bytes are left before the end of RDRAM";
    call(0x80000701, 0x8010, 0x70003F00, 0x400, 0, 0);
    EXPECT_EQ(runtime->soundBank().lastLibSdRequest().sendSize, 0x100u) << "scratchpad end";
    // A send address of 0 reaches the bank as a null pointer while the size stays 40, so the size
    // alone does not show that there is data.
    call(0x80000701, 0x8010, 0, 40, 0, 0);
    EXPECT_EQ(runtime->soundBank().lastLibSdRequest().send, nullptr);
    EXPECT_EQ(runtime->soundBank().lastLibSdRequest().sendSize, 40u);
}

TEST_F(IopAdapter, GuestPathsResolveInsideTheRuntimesFolders) {
    // A copy, not a reference, because the shared paths are replaced below and put back at the
    // end.
    const veskar2::RuntimePaths saved = veskar2::getRuntimePaths();
    veskar2::RuntimePaths paths;
    paths.elfDirectory = "/vx/game";
    paths.hostRoot = "/vx/host";
    paths.cdromRoot = "/vx/cd";
    paths.memoryCardRoot = "/vx/mc0";
    veskar2::setRuntimePaths(paths);
    struct Case {
        const char* guest;
        const char* host; // empty: not mapped
    };
    // Backslashes become slashes, the ";1" version is dropped, and a path without a device belongs
    // to the disc folder. Climbing out with ".." and devices that have no folder here give an
    // empty string.
    const Case cases[] = {
        {"host0:dir\\file.bin", "/vx/host/dir/file.bin"},
        {"cdrom0:\\MODULES\\SIO2MAN.IRX;1", "/vx/cd/MODULES/SIO2MAN.IRX"},
        {"MODULES/LIBSD.IRX", "/vx/cd/MODULES/LIBSD.IRX"},
        {"mc0:/BASLUS/icon.sys", "/vx/mc0/BASLUS/icon.sys"},
        {"host0:../x", ""},
        {"C:/x", ""},
        {"rom0:ROMVER", ""},
        {"mc1:x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adapter().resolveGuestPath(c.guest), c.host) << c.guest;
    veskar2::getRuntimePaths() = saved;
}

TEST_F(IopAdapter, GuestPathsThroughLinksResolveToNothing) {
    const veskar2::RuntimePaths saved = veskar2::getRuntimePaths();
    // The process id keeps test processes that run at the same time out of each other's folders.
    const std::filesystem::path base =
        vxtest::scratchBase() / ("vx_iop_links_" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "host" / "MODULES");
    std::filesystem::create_directories(base / "outside");
    std::ofstream(base / "outside" / "X.IRX") << "x";
    std::ofstream(base / "host" / "MODULES" / "A.IRX") << "a";
    // One link stands in the middle of a path and one at its end. Neither path contains "..", so a
    // check of the text alone would accept both.
    std::filesystem::create_directory_symlink(base / "outside", base / "host" / "UP");
    std::filesystem::create_symlink(base / "outside" / "X.IRX", base / "host" / "B.IRX");
    veskar2::RuntimePaths paths;
    paths.hostRoot = base / "host";
    veskar2::setRuntimePaths(paths);
    EXPECT_EQ(adapter().resolveGuestPath("host0:MODULES/A.IRX"),
              (base / "host" / "MODULES" / "A.IRX").string());
    // A file that does not exist yet still resolves, as long as no link is on the way.
    EXPECT_EQ(adapter().resolveGuestPath("host0:MODULES/NEW.IRX"),
              (base / "host" / "MODULES" / "NEW.IRX").string());
    EXPECT_EQ(adapter().resolveGuestPath("host0:UP/X.IRX"), "");
    EXPECT_EQ(adapter().resolveGuestPath("host0:B.IRX"), "");
    veskar2::getRuntimePaths() = saved;
    std::filesystem::remove_all(base);
}

// Answers an open with port plus flags, so the result shows that both arguments reached their
// registers.
int32_t cardAnswer(uint8_t*, PS2Runtime*, uint32_t type, R5900Context& ctx) {
    // The open: a0 port, a1 slot, a2 name, a3 flags, sign-extended.
    if (type == 2)
        return static_cast<int32_t>(ctx.gpr[4].s64[0] + ctx.gpr[7].s64[0]);
    return 0;
}

TEST_F(IopAdapter, McservAnswerLandsInRdram) {
    veskar2::setMemoryCardCallFunction(cardAnswer);
    plexo::iop::IrxLoadResult module;
    EXPECT_GT(runtime->iopLoadModule(module, "rom0:XMCSERV", nullptr, 0).moduleId, 0);
    // The request starts with the port, and the flags follow at offset 8; -2 also checks that a
    // negative port survives the trip.
    setRdramWord(0x10000, 0xFFFFFFFE); // port -2
    setRdramWord(0x10008, 0x3);        // flags
    const plexo::iop::IopRpcReply reply = call(0x80000400, 0x71, 0x10000, 1044, 0x20000, 4);
    EXPECT_EQ(reply.handled, 1);
    EXPECT_EQ(rdramWord(0x20000), 1u) << "-2 + 3 from the card layer";
}

int32_t throwingCard(uint8_t*, PS2Runtime*, uint32_t, R5900Context&) {
    throw std::runtime_error("card folder gone");
}

TEST_F(IopAdapter, AFacadeResetWhoseCardHandlerThrowsDoesNotThrow) {
    veskar2::setMemoryCardCallFunction(throwingCard);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(runtime->iopReset());
    // The second reset shows that the first failure left the facade usable.
    EXPECT_NO_THROW(runtime->iopReset());
    // Ends the capture and drops the text, which is not part of the check.
    testing::internal::GetCapturedStderr();
    plexo::iop::McHostRequest request;
    // The adapter catches the exception and turns it into -1 for its caller.
    EXPECT_EQ(adapter().memoryCardCall(request), -1);
}

TEST_F(IopAdapter, IopRamThroughTheRuntime) {
    const uint32_t block = runtime->iopAlloc(256, 64);
    EXPECT_EQ(block, 0x10000u);
    // The third argument asks for a fixed address, and 0x10010 lies inside the block just taken.
    EXPECT_EQ(runtime->iopAlloc(16, 16, 0x10010), 0u) << "overlaps";
    // Rounding this size up to 16 would wrap to 0.
    EXPECT_EQ(runtime->iopAlloc(0xFFFFFFF8, 16), 0u);
    EXPECT_TRUE(runtime->iopWrite(0x80000000 | block, "IOP!", 4));
    char back[4] = {};
    EXPECT_TRUE(runtime->iopRead(block, back, 4));
    EXPECT_EQ(std::string(back, 4), "IOP!");
    uint8_t viaSlot[4] = {};
    // The 0x80000000 and 0xA0000000 views reach the same IOP RAM as the plain address.
    EXPECT_TRUE(adapter().readIop(0xA0000000 | block, viaSlot, 4));
    EXPECT_EQ(viaSlot[3], '!');
    uint32_t phys = 0;
    EXPECT_TRUE(adapter().iopPhysicalAddress(0x80010000, phys));
    EXPECT_EQ(phys, 0x10000u);
    // The first address past the 2 MiB of IOP RAM.
    EXPECT_FALSE(adapter().iopPhysicalAddress(0x00200000, phys));
    EXPECT_TRUE(runtime->iopClear(block, 4));
    EXPECT_TRUE(runtime->iopRead(block, back, 4));
    EXPECT_EQ(back[0], 0);
    // Two of the four bytes would lie past the end, so the read is refused as a whole.
    EXPECT_FALSE(runtime->iopRead(0x1FFFFE, back, 4));
    EXPECT_TRUE(runtime->iopRangeValid(0x1FFFFC, 4));
    EXPECT_FALSE(runtime->iopRangeValid(0x1FFFFC, 5));
    EXPECT_TRUE(runtime->iopFree(block));
    // The block is already gone, so a second free reports failure.
    EXPECT_FALSE(runtime->iopFree(block));
    int32_t result = 5;
    // No module has this id.
    EXPECT_FALSE(runtime->iopStopModule(77, result));
    plexo::iop::SifDmaNotice notice;
    runtime->iopTick(rdram, &notice);
    EXPECT_EQ(runtime->iopAdviseRpcCall({}), 0);
}

} // namespace
