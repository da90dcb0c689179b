/*
 * Import handlers of the IOP libraries are called directly here, without a guest program issuing
 * the calls. A test loads arguments into the registers of one `IopCpuState`, dispatches an import
 * by index and reads the answer from register 2, then checks guest memory, the library's own
 * tables or what the recording host received. Where a library calls back into guest code, as RPC
 * servers and device init routines do, the fixture has placed tiny routines at fixed addresses.
 * Register values persist between calls within a test.
 */
#include "iop_emulator_impl.h"
#include "iop_rpc_request.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using iop_test::rpcRequest;
using plexo::iop::IopRpcReply;
using plexo::iop::detail::IopCpuState;
using plexo::iop::detail::IopEmulator;
using plexo::iop::detail::IopSif;

// Keeps a copy of each packet, so tests can examine the bytes after the sending call has returned,
// and accepts every command.
class SifHost : public iop_test::RecordingHost {
public:
    bool sifCommand(uint32_t commandId, const void* packet, uint64_t length) override {
        const auto* bytes = static_cast<const uint8_t*>(packet);
        commands.push_back({commandId, std::vector<uint8_t>(bytes, bytes + length)});
        return true;
    }
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> commands;
};

class IopLibrariesTest : public testing::Test {
protected:
    IopLibrariesTest() : emulator(host), iop(emulator.impl()) {
        // The 64 KiB from 0x20000 hold the routines, the structures at hand-picked addresses such
        // as 0x21000, and the stack pointer at 0x2F000.
        block = iop.memory.allocate(0x10000, 16, 0x20000);
        cpu.gpr[29] = 0x2F000;
        // A server function: stores the size it was given at the buffer and
        // answers 0 (reply from its own buffer).
        const uint32_t code[] = {0xACA60000, 0x00001021, 0x03E00008, 0x00000000};
        iop.memory.writeBlock(serverCode, code, sizeof code);
        // A device init routine that fails.
        const uint32_t failing[] = {0x2402FFFF, 0x03E00008, 0x00000000};
        iop.memory.writeBlock(failingInit, failing, sizeof failing);
        // The counterpart that succeeds by answering 0.
        const uint32_t fine[] = {0x00001021, 0x03E00008, 0x00000000};
        iop.memory.writeBlock(fineInit, fine, sizeof fine);
    }
    // Passes the first four arguments in registers 4 to 7 and the rest on the stack at 4 x index,
    // so the fifth lands at sp + 16; the 16 bytes below it belong to the register arguments.
    // Registers without an argument keep what the previous call left. A false result from the
    // dispatcher means it does not handle the index.
    uint32_t call(bool (IopSif::*dispatch)(uint32_t, IopCpuState&), uint32_t index,
                  std::vector<uint32_t> arguments) {
        for (size_t i = 0; i < arguments.size(); ++i) {
            if (i < 4)
                cpu.gpr[4 + i] = arguments[i];
            else
                iop.memory.write32(cpu.gpr[29] + 4 * static_cast<uint32_t>(i), arguments[i]);
        }
        EXPECT_TRUE((iop.sif.*dispatch)(index, cpu));
        return cpu.gpr[2];
    }
    uint32_t sifcmd(uint32_t index, std::vector<uint32_t> arguments) {
        return call(&IopSif::dispatchSifcmd, index, std::move(arguments));
    }
    uint32_t sifman(uint32_t index, std::vector<uint32_t> arguments) {
        return call(&IopSif::dispatchSifman, index, std::move(arguments));
    }
    void registerServer(uint32_t sd, uint32_t sid, uint32_t buffer) {
        sifcmd(17, {sd, sid, serverCode, buffer, 0, 0, 0});
    }

    static constexpr uint32_t serverCode = 0x20000;
    static constexpr uint32_t failingInit = 0x20100;
    static constexpr uint32_t fineInit = 0x20200;
    SifHost host;
    IopEmulator emulator;
    IopEmulator::Impl& iop;
    IopCpuState cpu;
    uint32_t block = 0;
};

TEST_F(IopLibrariesTest, SendCmdChecksPacketsAndNumbersTransfers) {
    const uint32_t packet = 0x21000;
    const uint8_t bytes[112] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xAA, 0xBB, 0xCC, 0xDD};
    iop.memory.writeBlock(packet, bytes, sizeof bytes);
    // Sizes 15 and 113 lie just outside the accepted range. A refused packet answers 0, reaches no
    // host and uses up no transfer id, which is why the first good one gets 1.
    EXPECT_EQ(sifcmd(12, {0x80000010, packet, 15, 0, 0, 0}), 0u);
    EXPECT_EQ(sifcmd(12, {0x80000010, packet, 113, 0, 0, 0}), 0u);
    EXPECT_EQ(sifcmd(12, {0x80000010, 0x180000, 16, 0, 0, 0}), 0u); // never written
    EXPECT_TRUE(host.commands.empty());
    EXPECT_EQ(sifcmd(12, {0x80000010, packet, 16, 0, 0, 0}), 1u);
    ASSERT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(host.commands[0].first, 0x80000010u);
    const std::vector<uint8_t>& sent = host.commands[0].second;
    ASSERT_EQ(sent.size(), 16u);
    uint32_t header[4];
    std::memcpy(header, sent.data(), 16);
    EXPECT_EQ(header[0], 16u);
    EXPECT_EQ(header[2], 0x80000010u);
    // The send fills in the size and the command id but leaves the fourth word to the caller:
    // bytes AA BB CC DD read as 0xDDCCBBAA in little-endian order.
    EXPECT_EQ(header[3], 0xDDCCBBAAu);
    // With data: it goes to the EE first, and the header counts it.
    EXPECT_EQ(sifcmd(13, {7, packet, 32, packet + 12, 0x800, 8}), 2u);
    EXPECT_EQ(host.word(0x800), 0xDDCCBBAAu);
    std::memcpy(header, host.commands[1].second.data(), 16);
    // The data size sits above the low 8 bits, which hold the packet size: 8 << 8 | 32 = 0x820.
    // The next word is the data's address on the EE.
    EXPECT_EQ(header[0], (8u << 8) | 32u);
    EXPECT_EQ(header[1], 0x800u);
    // Ids wrap from 0x7FFFFFFF to 1. They skip 0, which means failure, and stay positive when read
    // as signed.
    iop.sif.setNextTransferIdForTest(0x7FFFFFFF);
    EXPECT_EQ(sifcmd(12, {1, packet, 16, 0, 0, 0}), 0x7FFFFFFFu);
    EXPECT_EQ(sifcmd(12, {1, packet, 16, 0, 0, 0}), 1u);
}

TEST_F(IopLibrariesTest, RpcServersAndDelivery) {
    const uint32_t sd = 0x21000;
    registerServer(sd, 0x1234, 0x22000);
    EXPECT_EQ(iop.memory.read32(sd + 32), 0x1234u);
    EXPECT_EQ(iop.memory.read32(sd + 40), serverCode);
    EXPECT_EQ(iop.memory.read32(sd + 44), 0x22000u);
    // Registering the same id with another structure replaces the entry instead of adding a second
    // one.
    registerServer(sd + 0x100, 0x1234, 0x23000);
    ASSERT_EQ(iop.sif.servers().size(), 1u);
    EXPECT_EQ(iop.sif.servers().at(0x1234).buffer, 0x23000u);
    EXPECT_EQ(iop.sif.serverPriority(0x1234), -1);
    EXPECT_EQ(iop.sif.serverPriority(0x999), -1);

    // More send data than fits above the buffer: what fits is copied, the
    // function still gets the size asked for.
    const uint32_t topBuffer = 0x1FFFF0;
    registerServer(0, 0x77, topBuffer);
    for (uint32_t i = 0; i < 16; ++i)
        host.setWord(0x100 + 4 * i, 0x01010101 * (i + 1));
    const IopRpcReply reply = emulator.callRpc(rpcRequest(0x77, 5, 0x100, 64, 0x400, 64));
    EXPECT_EQ(reply.handled, 1);
    EXPECT_EQ(iop.memory.read32(topBuffer), 64u) << "the function stored its size there";
    EXPECT_EQ(iop.memory.read32(topBuffer + 4), 0x02020202u);
    EXPECT_EQ(iop.memory.read32(topBuffer + 12), 0x04040404u);
    // The reply comes from the buffer; what lies past RAM is cleared.
    EXPECT_EQ(host.word(0x400), 64u);
    EXPECT_EQ(host.word(0x404), 0x02020202u);
    ASSERT_FALSE(host.clears.empty());
    // The 16 bytes that exist go to 0x400; the other 48 are cleared from 0x410, so the caller does
    // not see stale data in its reply area.
    EXPECT_EQ(host.clears.back(), (std::pair<uint32_t, uint32_t>{0x410, 48}));

    emulator.callRpc(rpcRequest(0x77, 5, 0, 0, 0, 0));
    EXPECT_NE(IopSif::recentRpcText().find(" 77:5#2"), std::string::npos)
        << IopSif::recentRpcText();
    EXPECT_NE(iop.threadman.describe().find("rpc_recent: "), std::string::npos);

    // Removal goes by the server structure, here the one that registered last. After it a call
    // reports itself unhandled.
    EXPECT_EQ(sifcmd(24, {sd + 0x100, 0}), 0u);
    EXPECT_FALSE(emulator.hasServer(0x1234));
    EXPECT_EQ(emulator.callRpc(rpcRequest(0x1234, 1, 0, 0, 0, 0)).handled, 0);
    // Servers are matched by the address of their function: 0x77 keeps its buffer at 0x1FFFF0, far
    // outside this range, yet it is dropped.
    iop.sif.dropServersInRange(serverCode, 0x10);
    EXPECT_FALSE(emulator.hasServer(0x77));
}

TEST_F(IopLibrariesTest, GetOtherDataIsBoundedByIopRam) {
    host.setWord(0x200, 0xFEEDBEEF);
    EXPECT_EQ(sifcmd(23, {0, 0x200, 0x24000, 4, 0}), 0u);
    EXPECT_EQ(iop.memory.read32(0x24000), 0xFEEDBEEFu);
    // An empty transfer succeeds.
    EXPECT_EQ(sifcmd(23, {0, 0x200, 0x24000, 0, 0}), 0u);
    // A size far past IOP RAM, or a range that leaves it, is refused before
    // anything is sized from it.
    EXPECT_EQ(sifcmd(23, {0, 0x200, 0x24000, 0x7FFFFFFF, 0}), static_cast<uint32_t>(-1));
    // 0x1FFFFE + 4 is 0x200002, two bytes past the end of RAM, though the start is valid.
    EXPECT_EQ(sifcmd(23, {0, 0x200, 0x1FFFFE, 4, 0}), static_cast<uint32_t>(-1));
    // A range that leaves EE memory.
    EXPECT_EQ(sifcmd(23, {0, 0xFFF0, 0x24000, 0x100, 0}), static_cast<uint32_t>(-1));
}

TEST_F(IopLibrariesTest, SetDmaCopiesWrittenRangesToTheEe) {
    const uint32_t list = 0x25000;
    iop.memory.write32(0x26000, 0xABCDEF01);
    // Four words per transfer: source, destination on the EE, size and attributes. The second has
    // size 0 and must not spoil the list.
    const uint32_t transfers[8] = {0x26000, 0x300, 4, 0, 0x26000, 0x310, 0, 0};
    iop.memory.writeBlock(list, transfers, sizeof transfers);
    EXPECT_EQ(sifman(7, {list, 2}), 1u);
    EXPECT_EQ(host.word(0x300), 0xABCDEF01u);
    // A list of 0 or 33 entries is refused with 0, the value no successful transfer returns.
    EXPECT_EQ(sifman(7, {list, 0}), 0u);
    EXPECT_EQ(sifman(7, {list, 33}), 0u);
    // Import 29 tells whether import 5 has run, so it changes from 0 to 1 around that call.
    EXPECT_EQ(sifman(29, {}), 0u);
    EXPECT_EQ(sifman(5, {}), 0u);
    EXPECT_EQ(sifman(29, {}), 1u);
    EXPECT_EQ(sifman(8, {}), static_cast<uint32_t>(-1));
}

TEST_F(IopLibrariesTest, Dmacman) {
    // Sets all four argument registers and the fifth argument's stack slot on every call, so
    // nothing carries over from the call before.
    auto dmac = [&](uint32_t index, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0,
                    uint32_t fifth = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        cpu.gpr[7] = a3;
        iop.memory.write32(cpu.gpr[29] + 16, fifth);
        EXPECT_TRUE(iop.dmacman.dispatchImport(index, cpu));
        return cpu.gpr[2];
    };
    const std::pair<uint32_t, uint32_t> setups[] = {{0, 0x40000200}, {1, 0x201}, {2, 0x200}};
    for (const auto& [fifth, control] : setups) {
        // The address keeps its low 24 bits, 0x1234567 becoming 0x234567. The block register joins
        // count and size: 4 << 16 | 0x10 = 0x40010. The fifth argument selects the control word.
        EXPECT_EQ(dmac(28, 3, 0x1234567, 0x10, 4, fifth), 1u);
        EXPECT_EQ(dmac(9, 3), control);
        EXPECT_EQ(dmac(5, 3), 0x234567u);
        EXPECT_EQ(dmac(7, 3), 0x40010u);
    }
    // Channel 6 refuses this setup, and reading channel 13 answers 0.
    EXPECT_EQ(dmac(28, 6, 1, 1, 1, 0), 0u);
    EXPECT_EQ(dmac(9, 13), 0u);
    iop.memory.write32(0x1F801570, 0xFFFFF0FF);
    dmac(33, 9, 5);
    // Channel 9 owns bits 8 to 11 of this register, so priority 5 replaces that digit and leaves
    // the others alone.
    EXPECT_EQ(iop.memory.read32(0x1F801570), 0xFFFFF5FFu);
    dmac(35, 9);
    EXPECT_EQ(iop.memory.read32(0x1F801570), 0xFFFFF5FFu & ~0x800u);
    dmac(34, 2);
    // Channel 2 has bits 8 to 11 here, and the top one, 0x800, enables it.
    EXPECT_EQ(iop.memory.read32(0x1F8010F0) & 0x800, 0x800u);
    dmac(18, 0xCAFE);
    EXPECT_EQ(iop.memory.read32(0x1F8015F0), 0xCAFEu);
    EXPECT_EQ(dmac(19, 0), 0xCAFEu);
}

TEST_F(IopLibrariesTest, HeaplibAndIomanDevices) {
    cpu.gpr[5] = 1;
    ASSERT_TRUE(iop.heaplib.dispatchImport(6, cpu));
    const uint32_t small = cpu.gpr[2];
    EXPECT_EQ(small % 16, 0u);
    // A request for one byte is rounded up to a 16-byte block.
    EXPECT_EQ(iop.memory.findBlock(small)->size, 16u);
    // An address inside the block is enough to ask for its size, but freeing below insists on the
    // block's start.
    cpu.gpr[4] = small + 4;
    ASSERT_TRUE(iop.heaplib.dispatchImport(15, cpu));
    EXPECT_EQ(cpu.gpr[2], 16u);
    cpu.gpr[5] = small + 4;
    ASSERT_TRUE(iop.heaplib.dispatchImport(7, cpu));
    EXPECT_EQ(cpu.gpr[2], static_cast<uint32_t>(-1));
    EXPECT_FALSE(iop.heaplib.dispatchImport(9, cpu));

    // Device structures: name pointer at +0, operations at +16.
    auto device = [&](uint32_t at, const char* name, uint32_t init) {
        iop.memory.writeBlock(at + 0x40, name, std::strlen(name) + 1);
        iop.memory.write32(at, at + 0x40);
        iop.memory.write32(at + 16, at + 0x80);
        iop.memory.write32(at + 0x80, init);
        iop.memory.write32(at + 0x84, 0);
    };
    auto add = [&](uint32_t at) {
        cpu.gpr[4] = at;
        EXPECT_TRUE(iop.ioman.dispatchImport(20, cpu, iop));
        return cpu.gpr[2];
    };
    device(0x27000, "bad", failingInit);
    EXPECT_EQ(add(0x27000), static_cast<uint32_t>(-1));
    // A device whose init fails must not stay in the table.
    EXPECT_TRUE(iop.ioman.devices().empty());
    device(0x27100, "cdfs", fineInit);
    EXPECT_EQ(add(0x27100), 0u);
    // Device names are compared with case, unlike the library names in the loadcore test, so this
    // removal finds nothing.
    iop.memory.writeBlock(0x27F00, "CDFS", 5);
    cpu.gpr[4] = 0x27F00;
    ASSERT_TRUE(iop.ioman.dispatchImport(21, cpu, iop));
    EXPECT_EQ(cpu.gpr[2], static_cast<uint32_t>(-1));
    // Fifteen more, with equal names and no init routine, join "cdfs" to fill the table at 16. The
    // next add is refused.
    for (uint32_t i = 1; i < 16; ++i) {
        device(0x28000 + 0x100 * i, "dev", 0);
        EXPECT_EQ(add(0x28000 + 0x100 * i), 0u);
    }
    device(0x2A000, "more", 0);
    EXPECT_EQ(add(0x2A000), static_cast<uint32_t>(-1));
    iop.memory.writeBlock(0x27F00, "cdfs", 5);
    cpu.gpr[4] = 0x27F00;
    ASSERT_TRUE(iop.ioman.dispatchImport(21, cpu, iop));
    EXPECT_EQ(cpu.gpr[2], 0u);
    EXPECT_EQ(iop.ioman.devices().size(), 15u);
}

TEST_F(IopLibrariesTest, LoadcoreLibraries) {
    const uint32_t table = 0x29000;
    const uint32_t words[] = {0x41C00000, 0, 0x0102, 0, 0, 0x30000, 0x30010, 0};
    iop.memory.writeBlock(table, words, sizeof words);
    // Overwrites five of the eight name bytes at +12; the zeros already there pad the rest.
    // Exports start at +20 and end with a zero word.
    iop.memory.writeBlock(table + 12, "mylib", 5);
    auto loadcore = [&](uint32_t index, uint32_t a0, uint32_t a1 = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        EXPECT_TRUE(iop.loadcore.dispatchImport(index, cpu)) << index;
        return cpu.gpr[2];
    };
    EXPECT_EQ(loadcore(6, table), 0u);
    // Nothing was written at 0x29800, so there is no table header to accept.
    EXPECT_EQ(loadcore(6, 0x29800), static_cast<uint32_t>(-1));
    // An import table naming the library finds its first export word.
    const uint32_t import = 0x29400;
    const uint32_t importWords[] = {0x41E00000, 0, 0x0101, 0, 0};
    iop.memory.writeBlock(import, importWords, sizeof importWords);
    iop.memory.writeBlock(import + 12, "MYLIB", 5);
    // Found although the case differs and the import asks for version 0x0101 while the library has
    // 0x0102.
    EXPECT_EQ(loadcore(11, import), table + 20);
    EXPECT_EQ(loadcore(11, 0), 0u);
    // The 20-byte table would run past the end of RAM, where 16 bytes remain.
    EXPECT_EQ(loadcore(11, 0x1FFFF0), 0u);
    EXPECT_EQ(loadcore(27, table, 6), 0u);
    // The flags are the halfword after the version, at +10.
    EXPECT_EQ(iop.memory.read16(table + 10), 6u);
    EXPECT_EQ(loadcore(27, 0, 6), static_cast<uint32_t>(-214));
    EXPECT_EQ(loadcore(7, table), 0u);
    // The first release took the library out of the list, so a second one fails.
    EXPECT_EQ(loadcore(7, table), static_cast<uint32_t>(-1));
    EXPECT_EQ(loadcore(3, 0), 0u);
    // Indexes the library does not implement return false instead of an error code in register 2.
    EXPECT_FALSE(iop.loadcore.dispatchImport(18, cpu));
    EXPECT_FALSE(iop.loadcore.dispatchImport(28, cpu));
}

} // namespace
