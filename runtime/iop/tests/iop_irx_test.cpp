/*
 * Loads IOP modules (IRX files) through the emulator and checks the whole life of a module:
 * finding the file, placing and relocating the image, running its start, serving its library and
 * RPC calls, stopping and reset. Fixture tests put kit modules on a temporary disc folder and read
 * the outcome from module records, IOP memory and the host's log. Starting a module and running
 * its threads are separate: a server appears only after time has been advanced. Further tests call
 * the placement, argument and relocation functions directly with images built by hand, and the
 * last groups damage a good module to check each refusal.
 */
#include "iop_emulator_impl.h"
#include "iop_rpc_request.h"
#include "irx_fixture.h"
#include "runtime/iop/iop_system.h"
#include "std_regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using iop_test::FileHost;
using iop_test::kitFile;
using iop_test::rpcRequest;
using iop_test::TemporaryFolder;
using iop_test::writeFile;
using plexo::iop::IopRpcReply;
using plexo::iop::IopSystem;
using plexo::iop::IrxLoadResult;
using plexo::iop::detail::IopEmulator;
using plexo::iop::detail::IrxPlacement;

// Both ids must equal the ones the kit modules register. The kernel-segment build has its own, so
// a test cannot reach the wrong server.
constexpr uint32_t kitSid = 0x4B495430;
constexpr uint32_t kitKseg0Sid = 0x4B49543B;

// Copies the bytes because the offset need not be aligned. The caller must keep at + 4 within the
// vector, and the little-endian file fields read correctly only on a little-endian host.
uint32_t word(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

class IrxTest : public testing::Test {
protected:
    IrxTest() {
        // Only the disc subfolder is the disc root. Files written directly under disc.path lie
        // outside it, which the path tests rely on.
        host.cdromRoot = (disc.path / "disc").string();
        writeFile(disc.path / "disc" / "MODULES" / "KITSRV.IRX", kitFile("kitsrv.irx"));
        writeFile(disc.path / "disc" / "MODULES" / "KITUSER.IRX", kitFile("kituser.irx"));
        writeFile(disc.path / "disc" / "MODULES" / "KITSRV0.IRX", kitFile("kitsrv_k0.irx"));
    }
    IopEmulator::Impl& iop() { return emulator.impl(); }
    // Lets the module's threads run, as EE time would.
    void runIop() { emulator.advanceEeCycles(8 * 200000); }

    // The folder is declared first, so it outlives the host and the emulator that use its files.
    TemporaryFolder disc;
    FileHost host;
    IopEmulator emulator{host};
};

TEST_F(IrxTest, KitModuleLoadsFromTheDiscAndPrintsItsArguments) {
    // Two NUL-terminated pieces, which with the module's own name give the argc of 3 printed
    // below.
    const char arguments[] = {'a', 0, 'b', 0};
    const IrxLoadResult result =
        emulator.loadModule("cdrom0:\\MODULES\\KITSRV.IRX;1", arguments, sizeof arguments);
    EXPECT_EQ(result.kind, 1);
    EXPECT_EQ(result.moduleId, 1);
    EXPECT_EQ(result.startResult, 2);
    const plexo::iop::detail::IrxModuleRecord& record = iop().modules.at(1);
    EXPECT_EQ(record.name, "KITSRV.IRX;1");
    EXPECT_TRUE(record.resident);
    EXPECT_TRUE(record.ownsBlock);
    // Modules are placed on 256-byte boundaries.
    EXPECT_EQ(record.base % 256, 0u);
    EXPECT_TRUE(host.logged("[IOP printf] kitsrv KITSRV.IRX;1 argc=3\n"));
    EXPECT_TRUE(host.logged("[IOP printf] kitsrv arg 1=a|\n"));
    EXPECT_TRUE(host.logged("[IOP printf] kitsrv arg 2=b|\n"));
    // The log shows the NULs of the argument block as spaces, hence the space after b.
    char line[160];
    std::snprintf(line, sizeof line,
                  "[IOP] loaded IRX id=1 entry=0x%x base=0x%x start=2 exports=kitlib args=\"a b \"",
                  record.entry, record.base);
    EXPECT_TRUE(host.logged(line)) << line;
    // An address belongs to a module by its physical part, so the kernel-segment alias at
    // 0x80000000 finds it too. The end is exclusive: base + size is already outside.
    EXPECT_EQ(emulator.moduleIdAt(record.base + 0x10), 1);
    EXPECT_EQ(emulator.moduleIdAt(record.base + 0x80000000 + 0x10), 1);
    EXPECT_EQ(emulator.moduleIdAt(record.base + record.size), -1);
    // The argument block was given back after the entry returned.
    for (const plexo::iop::IopMemoryBlock& block : iop().memory.blocks())
        EXPECT_TRUE(block.start == record.base || block.size >= 0x800) << block.start;
}

// Uses the linker's own relocation listing as the reference. Each listed word in IOP memory is
// compared with the same word in the file and the base the loader chose.
TEST_F(IrxTest, RelocatedWordsMatchTheLinkerRelocations) {
    ASSERT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITSRV.IRX", nullptr, 0).moduleId, 1);
    const uint32_t base = iop().modules.at(1).base;
    const std::vector<uint8_t> image = kitFile("kitsrv.irx");
    // The loadable segment's file offset.
    const uint32_t phoff = word(image, 28);
    uint32_t loadOffset = 0;
    // In a program header the type is at +0 and the file offset at +4; type 1 is a loadable
    // segment.
    for (uint32_t i = 0; i < 2; ++i)
        if (word(image, phoff + 32 * i) == 1)
            loadOffset = word(image, phoff + 32 * i + 4);
    // The module is linked at 0, so one offset serves both sides: added to loadOffset it finds the
    // word in the file, added to base the word in IOP memory.
    auto linked = [&](uint32_t offset) { return word(image, loadOffset + offset); };
    auto placed = [&](uint32_t offset) { return iop().memory.read32(base + offset); };
    // Instructions sign-extend their low half, so an address must be put together with a signed
    // one.
    auto signedLow = [](uint32_t w) { return static_cast<int32_t>(static_cast<int16_t>(w)); };

    std::ifstream relocs(fs::path(IRX_DIR) / "kitsrv.relocs");
    ASSERT_TRUE(relocs);
    std::string text, section;
    int checked = 0;
    bool haveHigh = false;
    uint32_t highOffset = 0;
    // Group 1 is the offset in hex and group 2 the relocation type; headings and blank lines do
    // not match and are passed over.
    const std::regex entryLine("^([0-9a-f]{8})\\s+[0-9a-f]{8}\\s+(R_MIPS_\\w+)");
    const std::regex sectionLine("^Relocation section '([^']+)'");
    while (std::getline(relocs, text)) {
        std::smatch m;
        if (std::regex_search(text, m, sectionLine)) {
            section = m[1];
            // A high half pairs only within its own section, so one left over must not meet a low
            // half of the next.
            haveHigh = false;
            continue;
        }
        // These entries relocate the iopmod record and not the module's code or data.
        if (section == ".rel.iopmod" || !std::regex_search(text, m, entryLine))
            continue;
        const uint32_t offset = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
        const std::string type = m[2];
        SCOPED_TRACE(text);
        if (type == "R_MIPS_32") {
            EXPECT_EQ(placed(offset), linked(offset) + base);
        } else if (type == "R_MIPS_26") {
            // The jump field counts words, so it is turned into bytes, moved and turned back. A
            // field of 0x40 is byte 0x100; with a base of 0x10000 it becomes 0x10100 >> 2 =
            // 0x4040. The six opcode bits above must not change.
            const uint32_t target = ((linked(offset) & 0x3FFFFFF) * 4 + base) >> 2;
            EXPECT_EQ(placed(offset) & 0x3FFFFFF, target & 0x3FFFFFF);
            EXPECT_EQ(placed(offset) >> 26, linked(offset) >> 26);
        } else if (type == "R_MIPS_HI16") {
            // A high half cannot be judged alone, because its value depends on the sign of the low
            // half. It is kept until that arrives and is not counted as checked.
            haveHigh = true;
            highOffset = offset;
            continue;
        } else if (type == "R_MIPS_LO16") {
            // Modulo 0x10000 a low half moves by the low half of the base, with or without a high
            // half waiting.
            EXPECT_EQ((placed(offset) - linked(offset)) & 0xFFFF, base & 0xFFFF);
            if (haveHigh) {
                // Compares whole addresses, so the carry is included. A pair of 1 and 0x8000 means
                // 0x10000 - 0x8000 = 0x8000; with a base of 0x10000 the pair must become 2 and
                // 0x8000, which is 0x18000.
                const int64_t link =
                    (int64_t{linked(highOffset) & 0xFFFF} << 16) + signedLow(linked(offset));
                const int64_t now =
                    (int64_t{placed(highOffset) & 0xFFFF} << 16) + signedLow(placed(offset));
                EXPECT_EQ(static_cast<uint32_t>(now), static_cast<uint32_t>(link + base));
                // Only the first low half after a high half is compared as a pair; later ones get
                // the low-half check alone.
                haveHigh = false;
            }
        } else {
            ADD_FAILURE() << "relocation type the kit does not expect";
        }
        ++checked;
    }
    // Guards against a listing whose lines no longer match the patterns, which would pass with
    // nothing compared.
    EXPECT_GT(checked, 20);
}

TEST_F(IrxTest, ExportedLibraryServesAnotherModulesImport) {
    // The exporting module has to be loaded first, so that its library is registered when the
    // importing one is linked and run.
    ASSERT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITSRV.IRX;1", nullptr, 0).moduleId, 1);
    const IrxLoadResult user = emulator.loadModule("cdrom0:\\MODULES\\KITUSER.IRX;1", nullptr, 0);
    EXPECT_EQ(user.moduleId, 2);
    EXPECT_EQ(user.startResult, 1);
    // A start result of 1 means the module does not stay resident, yet it still gets an id and a
    // record.
    EXPECT_FALSE(iop().modules.at(2).resident);
    EXPECT_TRUE(host.logged("[IOP printf] kituser kit_add=1005\n"));
}

TEST_F(IrxTest, EeRpcThroughTheFacadeReachesTheModulesServer) {
    IopSystem facade(host);
    ASSERT_EQ(facade.loadModule("cdrom0:\\MODULES\\KITSRV.IRX;1", nullptr, 0).moduleId, 1);
    // Loading runs only the module's start. The server is registered by the module's thread, which
    // needs the cycles given on the next line.
    EXPECT_FALSE(facade.hasServer(kitSid));
    facade.advanceEeCycles(8 * 200000);
    ASSERT_TRUE(facade.hasServer(kitSid));
    host.setWord(0x1000, 21);
    // Fills the receive area, so that words the reply did not write would still read 0xEEEEEEEE.
    for (uint32_t i = 0; i < 16; ++i)
        host.setWord(0x2000 + 4 * i, 0xEEEEEEEE);
    const IopRpcReply reply = facade.callRpc(rpcRequest(kitSid, 3, 0x1000, 16, 0x2000, 64));
    EXPECT_EQ(reply.handled, 1);
    EXPECT_EQ(reply.dataAddress, 0x2000u);
    EXPECT_EQ(reply.status, 1u);
    EXPECT_EQ(reply.signal, 1);
    EXPECT_EQ(reply.signalIfNoWait, 1);
    // The answer fits twice the word sent plus the function number: 2 * 21 + 3 = 45.
    EXPECT_EQ(host.word(0x2000), 45u);
    EXPECT_EQ(host.word(0x2004), 0x600DF00Du);
    EXPECT_TRUE(host.logged("[IOP printf] kitsrv rpc 3 size 16 word 21\n"));
}

TEST_F(IrxTest, KernelSegmentRpcBufferGetsTheSendData) {
    ASSERT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITSRV0.IRX", nullptr, 0).moduleId, 1);
    runIop();
    ASSERT_TRUE(emulator.hasServer(kitKseg0Sid));
    // The server registered its receive buffer by a kernel-segment address. The send data must
    // still land in the RAM behind it, or the module would not compute 2 * 100 + 1 = 201 below.
    EXPECT_GE(iop().sif.servers().at(kitKseg0Sid).buffer, 0x80000000u);
    host.setWord(0x1000, 100);
    const IopRpcReply reply = emulator.callRpc(rpcRequest(kitKseg0Sid, 1, 0x1000, 8, 0x3000, 8));
    EXPECT_EQ(reply.handled, 1);
    EXPECT_EQ(host.word(0x3000), 201u);
}

TEST_F(IrxTest, StoppingAModuleEndsItsThreadsAndDropsItsServersAndLibraries) {
    ASSERT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITSRV.IRX;1", nullptr, 0).moduleId, 1);
    runIop();
    ASSERT_TRUE(emulator.hasServer(kitSid));
    ASSERT_EQ(iop().threadman.threads().size(), 1u);
    const uint32_t base = iop().modules.at(1).base;
    // A value the stop does not return, so that the 0 below proves that out was written.
    int32_t out = -5;
    EXPECT_TRUE(emulator.stopModule(1, &out));
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(emulator.hasServer(kitSid));
    EXPECT_TRUE(iop().threadman.threads().empty());
    // The module's memory is given back too, and its old address no longer maps to an id.
    EXPECT_FALSE(iop().memory.findBlock(base).has_value());
    EXPECT_EQ(emulator.moduleIdAt(base), -1);
    // Stopping is not repeatable: a module already stopped is refused like an id that was not
    // given out.
    EXPECT_FALSE(emulator.stopModule(1, &out));
    EXPECT_FALSE(emulator.stopModule(7, nullptr));
    // Its library is gone: the import now goes unanswered.
    host.logs.clear();
    // Ids are not reused after a stop, so this module is 2. Its kit_add result of 0 is what an
    // unanswered import gives.
    EXPECT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITUSER.IRX", nullptr, 0).moduleId, 2);
    EXPECT_TRUE(host.logged("[IOP printf] kituser kit_add=0\n"));
}

// The module registers its library and starts its thread, then its start
// ends in a breakpoint exception: nothing of it stays.
TEST_F(IrxTest, ModuleWhoseStartFaultsIsStoppedAndExportsNothing) {
    writeFile(disc.path / "disc" / "FAULT.IRX", kitFile("kitsrv_fault.irx"));
    // Taken before the load, so an equal count afterwards shows that the image, the argument block
    // and the thread's stack were all released.
    const size_t blocks = iop().memory.blocks().size();
    const IrxLoadResult result = emulator.loadModule("cdrom0:\\FAULT.IRX", nullptr, 0);
    EXPECT_EQ(result.moduleId, -1);
    EXPECT_EQ(result.startResult, -1);
    EXPECT_TRUE(host.logged("[IOP] rejected IRX 'cdrom0:\\FAULT.IRX': its start ended in a guest "
                            "exception"));
    EXPECT_TRUE(iop().modules.empty());
    EXPECT_TRUE(iop().threadman.threads().empty());
    EXPECT_EQ(iop().memory.blocks().size(), blocks);
    // Gives the thread that the start had created a chance to run. If it had survived, it would
    // register the server now.
    runIop();
    EXPECT_FALSE(emulator.hasServer(kitSid));
    host.logs.clear();
    // The failed module had already used up id 1.
    EXPECT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITUSER.IRX", nullptr, 0).moduleId, 2);
    EXPECT_TRUE(host.logged("[IOP printf] kituser kit_add=0\n"));
}

TEST_F(IrxTest, RelocatableObjectFromEeMemoryRuns) {
    const std::vector<uint8_t> object = kitFile("kitobj.o");
    // Keeps the copy at 0x4000 below 0xC000 in EE memory.
    ASSERT_LT(object.size(), 0x8000u);
    std::memcpy(host.ee.data() + 0x4000, object.data(), object.size());
    const IrxLoadResult result = emulator.loadModuleBuffer(0x4000, nullptr, 0);
    EXPECT_EQ(result.moduleId, 1);
    EXPECT_EQ(result.startResult, 15);
    EXPECT_TRUE(host.logged("[IOP printf] kitobj alpha beta counter=5 sum=10 twice=42\n"));
    const plexo::iop::detail::IrxModuleRecord& record = iop().modules.at(1);
    // A module loaded from memory has no file name, so its source address stands in for both path
    // and name.
    EXPECT_EQ(record.path, "buffer@0x4000");
    EXPECT_EQ(record.name, "buffer@0x4000");
    EXPECT_EQ(record.entry, record.base);
}

TEST_F(IrxTest, ModuleImageAlreadyInIopMemoryLoads) {
    const std::vector<uint8_t> image = kitFile("kituser.irx");
    // Reserving the range keeps the loader from placing the module over the image it is still
    // reading.
    const uint32_t at = iop().memory.allocate(static_cast<uint32_t>(image.size()), 16);
    ASSERT_NE(at, 0u);
    ASSERT_TRUE(iop().memory.writeBlock(at, image.data(), image.size()));
    // The buffer is given by its kernel-segment address, which must lead to the same IOP RAM.
    const IrxLoadResult result = emulator.loadModuleBuffer(at | 0x80000000, nullptr, 0);
    EXPECT_EQ(result.moduleId, 1);
    EXPECT_EQ(result.startResult, 1);
}

TEST_F(IrxTest, FailedLoadsSayWhy) {
    // At 300 bytes the file is longer than an ELF header, so it is refused for its content and not
    // for its length.
    writeFile(disc.path / "disc" / "JUNK.IRX", std::vector<uint8_t>(300, 0x41));
    // Outside the disc root, where a path that leaves it would land.
    writeFile(disc.path / "OUTSIDE.IRX", kitFile("kituser.irx"));
    struct Case {
        const char* path;
        const char* message;
        int level;
    };
    const Case cases[] = {
        {"cdrom0:\\NOPE.IRX;1", "[IOP] failed to open IRX 'cdrom0:\\NOPE.IRX;1'", 2},
        {"cdrom0:\\..\\OUTSIDE.IRX", "[IOP] failed to open IRX 'cdrom0:\\..\\OUTSIDE.IRX'", 2},
        {"cdrom0:\\JUNK.IRX", "[IOP] rejected invalid/non-MIPS IRX ELF", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared for each case, because exactly one line is expected from each failure.
        host.logs.clear();
        const IrxLoadResult result = emulator.loadModule(c.path, nullptr, 0);
        EXPECT_EQ(result.moduleId, -1);
        EXPECT_EQ(result.startResult, -1);
        ASSERT_EQ(host.logs.size(), 1u);
        EXPECT_EQ(host.logs[0].first, c.level);
        EXPECT_EQ(host.logs[0].second, c.message);
    }
    // The path that leaves the disc must be turned down before the host is asked to open it, not
    // after.
    for (const std::string& opened : host.opened)
        EXPECT_EQ(opened.find("OUTSIDE"), std::string::npos) << opened;

    host.logs.clear();
    // Neither memory holds an image at this address, and one message covers both searches.
    EXPECT_EQ(emulator.loadModuleBuffer(0x8000, nullptr, 0).moduleId, -1);
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0].second, "[IOP] no ELF image at buffer 0x8000 in IOP or EE memory");

    host.logs.clear();
    // Takes 4 KiB blocks until allocate answers 0, so the load that follows fails for want of room
    // and not because of its file.
    while (iop().memory.allocate(0x1000, 16) != 0) {
    }
    EXPECT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITUSER.IRX", nullptr, 0).moduleId, -1);
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0].first, 3);
    EXPECT_EQ(host.logs[0].second, "[IOP] module arena exhausted");
}

TEST_F(IrxTest, FacadeFallsBackByNameWhenThePathLeavesTheDisc) {
    IopSystem facade(host);
    // The file does exist one level above the disc root. A loader that followed the path would run
    // it and return the small id 1.
    writeFile(disc.path / "LIBSD.IRX", kitFile("kituser.irx"));
    const IrxLoadResult result = facade.loadModule("cdrom0:\\..\\LIBSD.IRX;1", nullptr, 0);
    // An id far outside the 1, 2, 3 of loaded modules shows that the name alone was answered. The
    // log line shows that the real load was tried first and failed.
    EXPECT_EQ(result.moduleId, 0x40000000);
    EXPECT_TRUE(host.logged("[IOP] failed to open IRX 'cdrom0:\\..\\LIBSD.IRX;1'"));
}

TEST_F(IrxTest, UnsupportedRelocationIsReportedAndTheLoadGoesOn) {
    // The first relocation of the data section (an export-table word, which
    // nothing runs) gets a type the loader does not know.
    std::vector<uint8_t> image = kitFile("kitsrv.irx");
    const uint32_t shoff = word(image, 32);
    const uint16_t shnum = static_cast<uint16_t>(image[48] | image[49] << 8);
    bool patched = false;
    // Looks for a REL table (type 9) whose target section is both writable and allocated, flags 3,
    // and stops after the first.
    for (uint32_t i = 0; i < shnum && !patched; ++i) {
        const size_t sh = shoff + 40 * i;
        if (word(image, sh + 4) != 9 || word(image, sh + 32) == 0)
            continue;
        const uint32_t target = word(image, sh + 28);
        if ((word(image, shoff + 40 * target + 8) & 3) != 3)
            continue;
        // The low byte of an entry's second word is the relocation type. Changing only that byte
        // keeps the offset and the symbol.
        image[word(image, sh + 16) + 4] = 0x30;
        patched = true;
    }
    ASSERT_TRUE(patched);
    writeFile(disc.path / "disc" / "ODD.IRX", image);
    const IrxLoadResult result = emulator.loadModule("cdrom0:\\ODD.IRX", nullptr, 0);
    EXPECT_EQ(result.moduleId, 1);
    ASSERT_FALSE(host.logs.empty());
    EXPECT_TRUE(host.logged("[IOP] one or more IRX relocations were unsupported"));
}

TEST_F(IrxTest, ResetStartsModuleIdsAgain) {
    EXPECT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITUSER.IRX", nullptr, 0).moduleId, 1);
    // The same file loads again as a second module with its own id.
    EXPECT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITUSER.IRX", nullptr, 0).moduleId, 2);
    emulator.reset();
    EXPECT_TRUE(iop().modules.empty());
    EXPECT_EQ(emulator.loadModule("cdrom0:\\MODULES\\KITUSER.IRX", nullptr, 0).moduleId, 1);
}

// ---- Placement of hand-made images ----------------------------------------------

// A 32-bit MIPS ELF with one loadable segment.
std::vector<uint8_t> makeElf(uint16_t type, uint32_t vaddr, uint32_t filesz, uint32_t memsz) {
    // The file is a 52-byte ELF header, one 32-byte program header and the segment's bytes, which
    // therefore start at 84. All fields not set below stay zero, so there are no sections.
    std::vector<uint8_t> b(52 + 32 + filesz, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    put16(16, type);
    put16(18, 8);
    // The entry point is the segment's first address, so tests can compare the entry with the
    // base.
    put32(24, vaddr);
    put32(28, 52);
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put32(52, 1);
    put32(56, 84);
    put32(60, vaddr);
    put32(68, filesz);
    put32(72, memsz);
    // The bytes count up from 1, so a first byte of 1 shows that the copy began at the right
    // place.
    for (uint32_t i = 0; i < filesz; ++i)
        b[84 + i] = static_cast<uint8_t>(i + 1);
    return b;
}

// Each block uses fresh memory, so a reservation made by one placement cannot move the next.
TEST(IrxPlacementTest, BlocksAddressesAndRefusals) {
    using plexo::iop::IopMemory;
    using plexo::iop::detail::placeIrx;
    {
        IopMemory memory;
        // The 0x10010 bytes of memory are rounded up to a multiple of 256, giving 0x10100. Only
        // 0x10 of them come from the file.
        const IrxPlacement p = placeIrx(makeElf(0xFF80, 0, 0x10, 0x10010), memory);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.size, 0x10100u);
    }
    {
        IopMemory memory;
        // An executable (type 2) is linked to a fixed address and keeps it when the range is free,
        // unlike a relocatable module.
        const IrxPlacement p = placeIrx(makeElf(2, 0x100000, 0x40, 0x100), memory);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.base, 0x100000u);
        EXPECT_EQ(p.entry, 0x100000u);
        EXPECT_EQ(memory.read8(0x100000), 1);
    }
    {
        // A fixed executable whose range is taken is refused, not laid over
        // the block in use.
        IopMemory memory;
        ASSERT_EQ(memory.allocate(0x1000, 16, 0x100000), 0x100000u);
        memory.write32(0x100000, 0xCAFEF00D);
        const IrxPlacement p = placeIrx(makeElf(2, 0x100000, 0x40, 0x100), memory);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(memory.read32(0x100000), 0xCAFEF00Du);
    }
    {
        IopMemory memory;
        // An executable linked at 0x8000 still loads, but somewhere else, and its entry has to
        // move along with the block.
        const IrxPlacement p = placeIrx(makeElf(2, 0x8000, 0x40, 0x100), memory);
        EXPECT_EQ(p.status, 0);
        EXPECT_NE(p.base, 0x8000u);
        EXPECT_EQ(p.entry, p.base);
    }
    {
        IopMemory memory;
        std::vector<uint8_t> image = makeElf(0xFF80, 0, 0x40, 0x100);
        image[18] = 3; // not MIPS
        EXPECT_EQ(placeIrx(image, memory).status, 1);
        image.resize(40);
        EXPECT_EQ(placeIrx(image, memory).status, 1);
    }
    {
        // The segment's file range runs past the image.
        IopMemory memory;
        std::vector<uint8_t> image = makeElf(0xFF80, 0, 0x40, 0x100);
        // One byte short is enough: the segment needs 84 + 64 = 148 bytes and the file has 147.
        image.resize(image.size() - 1);
        EXPECT_EQ(placeIrx(image, memory).status, 3);
        // A refusal leaves no block reserved.
        EXPECT_TRUE(memory.blocks().empty());
    }
}

// Checks the block handed to a module's start: a table of argument pointers, closed by a null,
// followed by the strings. The module's name is always the first of the pieces.
TEST(IrxArgumentBlockTest, PiecesSplitAtEveryNul) {
    using plexo::iop::detail::buildArgumentBlock;
    struct Case {
        std::string arguments;
        std::vector<std::string> pieces;
    };
    // The lengths are given because the strings hold NULs. A NUL ends a piece, so the last one in
    // "a\0b\0" does not start an empty third piece, while two in a row do make an empty piece. A
    // last piece without a NUL still counts.
    const Case cases[] = {
        {std::string("a\0b\0", 4), {"MOD.IRX;1", "a", "b"}},
        {std::string("a\0\0b", 4), {"MOD.IRX;1", "a", "", "b"}},
        {std::string(), {"MOD.IRX;1"}},
    };
    for (const Case& c : cases) {
        const auto block = buildArgumentBlock("MOD.IRX;1", c.arguments.data(),
                                              static_cast<int32_t>(c.arguments.size()), 0x1000);
        ASSERT_EQ(block.argc, c.pieces.size());
        EXPECT_EQ(word(block.bytes, 4 * block.argc), 0u);
        for (size_t j = 0; j < c.pieces.size(); ++j) {
            // The table holds guest addresses for a block at 0x1000; taking that away gives the
            // position in the host's copy.
            const uint32_t at = word(block.bytes, 4 * j) - 0x1000;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.bytes.data() + at)),
                      c.pieces[j]);
        }
    }
}

} // namespace

namespace {

// Covers the pairing rule of REL tables: the high half is written only once a low half has
// supplied its part of the addend, and further low halves are then patched alone.
TEST(IrxRelocationTest, HighHalvesPairWithTheirFirstLowHalf) {
    using plexo::iop::detail::IrxSection;
    using plexo::iop::detail::relocate;
    // A REL table of three entries against symbol 1 (0x12348000): a high
    // half at +0, then low halves at +4 and +8.
    std::vector<uint8_t> image(0x100, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(image.data() + at, &v, 4); };
    // Both tables lie inside the 0x100-byte image, the entries at 0x40 and the symbols at 0x80.
    const uint32_t rel = 0x40, symbols = 0x80;
    put32(rel + 0, 0);
    // The second word of an entry is the symbol index times 256 plus the type; type 5 is a high
    // half and type 6 a low half.
    put32(rel + 4, 1u << 8 | 5);
    put32(rel + 8, 4);
    put32(rel + 12, 1u << 8 | 6);
    put32(rel + 16, 8);
    put32(rel + 20, 1u << 8 | 6);
    // Symbols take 16 bytes each, so symbol 1 starts at +16 and its value is at +4.
    put32(symbols + 16 + 4, 0x12348000);
    image[symbols + 16 + 14] = 0xF1; // an absolute symbol
    image[symbols + 16 + 15] = 0xFF;
    // Index 0 stays the empty section that ELF demands. Section 1 is the code to patch, 2 the
    // symbols and 3 the REL table, which names the symbols in link and its target in info.
    std::vector<IrxSection> sections(4);
    sections[1].type = 1;
    sections[1].flags = 2;
    sections[1].addr = 0x20000;
    sections[1].size = 16;
    sections[2].type = 2;
    sections[2].entsize = 16;
    sections[2].offset = symbols;
    sections[2].size = 32;
    sections[3].type = 9;
    sections[3].link = 2;
    sections[3].info = 1;
    sections[3].offset = rel;
    sections[3].size = 24;
    sections[3].entsize = 8;

    plexo::iop::IopMemory memory;
    memory.write32(0x20000, 0x3C010000); // lui at, 0
    memory.write32(0x20004, 0x24210000); // addiu at, at, 0
    memory.write32(0x20008, 0x8C220000); // lw v0, 0(at)
    const auto relocated = relocate(sections, image, 0, 0x20000, 16, false, false, memory);
    EXPECT_TRUE(relocated.supported);
    EXPECT_TRUE(relocated.inside);
    // The low half 0x8000 counts as -0x8000 when the instruction adds it, so the high half must be
    // 0x1235: 0x12350000 - 0x8000 = 0x12348000.
    EXPECT_EQ(memory.read32(0x20000), 0x3C011235u) << "rounded up once for the negative low half";
    EXPECT_EQ(memory.read32(0x20004), 0x24218000u);
    // The second low half uses the same high half, which must not be rounded up a second time.
    EXPECT_EQ(memory.read32(0x20008), 0x8C228000u);

    // An unknown type writes nothing and says so; a word just past the
    // 16-byte image is left alone and ends the relocation.
    put32(rel + 4, 1u << 8 | 9);
    put32(rel + 8, 16);
    put32(rel + 12, 1u << 8 | 2);
    // Two entries now, so the third one from the first run is not read again.
    sections[3].size = 16;
    // Puts back the word that the first run patched, so that an unwanted write would show.
    memory.write32(0x20000, 0x3C010000);
    memory.write32(0x20010, 0x5A5A5A5A);
    const auto refused = relocate(sections, image, 0, 0x20000, 16, false, false, memory);
    EXPECT_FALSE(refused.supported);
    EXPECT_FALSE(refused.inside);
    EXPECT_EQ(memory.read32(0x20000), 0x3C010000u);
    EXPECT_EQ(memory.read32(0x20010), 0x5A5A5A5Au);
}

} // namespace

namespace {

// An IRX of hand-written code at 0 with an iopmod record (entry 0 and the
// given gp) and a register-information segment (its gp).
std::vector<uint8_t> makeModule(const std::vector<uint32_t>& code, uint32_t moduleGp,
                                uint32_t registerGp) {
    // The three program headers are followed by the code, the 12-byte module record and the 24
    // bytes of register information. With three code words the code is at 148, the record at 160,
    // the register information at 172 and the end at 196.
    const uint32_t phnum = 3, codeAt = 52 + 32 * phnum;
    const uint32_t codeBytes = static_cast<uint32_t>(4 * code.size());
    const uint32_t moduleAt = codeAt + codeBytes, registerAt = moduleAt + 12;
    std::vector<uint8_t> b(registerAt + 24, 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put16(16, 0xFF80);
    put16(18, 8);
    put32(28, 52);
    put16(40, 52);
    put16(42, 32);
    put16(44, static_cast<uint16_t>(phnum));
    // Each row gives type, file offset, address, file size and memory size. Only the first row, of
    // type 1, is loaded into IOP memory; the other two only inform the loader.
    const uint32_t headers[3][6] = {{1, codeAt, 0, codeBytes, codeBytes, 0},
                                    {0x70000080, moduleAt, 0, 12, 0, 0},
                                    {0x70000000, registerAt, 0, 24, 0, 0}};
    for (uint32_t i = 0; i < phnum; ++i) {
        put32(52 + 32 * i, headers[i][0]);
        put32(52 + 32 * i + 4, headers[i][1]);
        put32(52 + 32 * i + 8, headers[i][2]);
        put32(52 + 32 * i + 16, headers[i][3]);
        put32(52 + 32 * i + 20, headers[i][4]);
    }
    for (size_t i = 0; i < code.size(); ++i)
        put32(codeAt + 4 * i, code[i]);
    put32(moduleAt, 0xFFFFFFFF);
    // The record's entry, at +4, keeps its zero, which is the start of the code.
    put32(moduleAt + 8, moduleGp);
    put32(registerAt + 20, registerGp);
    return b;
}

// addiu v0, zero, value; jr ra; nop
std::vector<uint32_t> returning(int16_t value) {
    // The cast to 16 bits keeps a negative value out of the opcode: -1 gives 0x2402FFFF, and addiu
    // extends it to -1 again when it runs.
    return {0x24020000u | static_cast<uint16_t>(value), 0x03E00008, 0};
}

TEST_F(IrxTest, StartValuesDecideResidence) {
    struct Case {
        int16_t start;
        bool resident;
    };
    // Results 0 and 2 leave the module resident, while 1 and -1 do not.
    const Case cases[] = {{0, true}, {1, false}, {2, true}, {-1, false}};
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const std::vector<uint8_t> image = makeModule(returning(c.start), 0, 0);
        std::memcpy(host.ee.data() + 0x6000, image.data(), image.size());
        host.logs.clear();
        const IrxLoadResult result = emulator.loadModuleBuffer(0x6000, nullptr, 0);
        // Non-resident modules use up an id as well, so the ids run from 1 to 4 without a gap.
        EXPECT_EQ(result.moduleId, ++id);
        EXPECT_EQ(result.startResult, c.start);
        const auto& record = iop().modules.at(id);
        EXPECT_EQ(record.resident, c.resident);
        char line[128];
        std::snprintf(line, sizeof line, "[IOP] loaded IRX id=%d entry=0x%x base=0x%x start=%d", id,
                      record.entry, record.base, c.start);
        ASSERT_EQ(host.logs.size(), 1u);
        // Compared whole: without arguments and exports the line must end right after the start
        // value.
        EXPECT_EQ(host.logs[0].second, line);
    }
    // The records of modules that did not stay resident are kept too.
    EXPECT_EQ(iop().modules.size(), 4u);
}

TEST(IrxPlacementTest, GpComesFromTheModuleRecordElseTheRegisterInformation) {
    using plexo::iop::detail::placeIrx;
    {
        plexo::iop::IopMemory memory;
        // Both sources give a gp here, and the module record's 0x8000 wins over 0x4000. The value
        // is an offset from the module's start, so the base is added.
        const IrxPlacement p = placeIrx(makeModule(returning(0), 0x8000, 0x4000), memory);
        EXPECT_EQ(p.gp, p.base + 0x8000);
        EXPECT_EQ(p.entry, p.base);
    }
    {
        plexo::iop::IopMemory memory;
        // A zero in the record counts as no gp, so the register information is used.
        const IrxPlacement p = placeIrx(makeModule(returning(0), 0, 0x4000), memory);
        EXPECT_EQ(p.gp, p.base + 0x4000);
    }
    {
        plexo::iop::IopMemory memory;
        const IrxPlacement p = placeIrx(makeModule(returning(0), 0, 0), memory);
        // With neither source the gp is plain 0 and not the base.
        EXPECT_EQ(p.gp, 0u);
    }
}

} // namespace

namespace {

// Overwrites four bytes in place without a bounds check, so the position must come from a header
// found in the same image.
void put32At(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

// The program or section header of a kit module with the given type.
size_t programHeaderOf(const std::vector<uint8_t>& image, uint32_t type) {
    // Program headers are 32 bytes long and begin with their type. Section headers, used below,
    // are 40 bytes long and have it at +4.
    const uint32_t phoff = word(image, 28);
    const uint16_t phnum = static_cast<uint16_t>(image[44] | image[45] << 8);
    for (uint32_t i = 0; i < phnum; ++i)
        if (word(image, phoff + 32 * i) == type)
            return phoff + 32 * i;
    // Throwing stops a test whose kit file has changed, before it damages some other field.
    throw std::runtime_error("no such program header");
}
// `skip` passes over that many earlier headers of the type.
size_t sectionHeaderOf(const std::vector<uint8_t>& image, uint32_t type, int skip = 0) {
    const uint32_t shoff = word(image, 32);
    const uint16_t shnum = static_cast<uint16_t>(image[48] | image[49] << 8);
    // The skip count goes down only on headers of the wanted type, because the type is compared
    // first. With skip 1 the second such header is returned.
    for (uint32_t i = 0; i < shnum; ++i)
        if (word(image, shoff + 40 * i + 4) == type && skip-- == 0)
            return shoff + 40 * i;
    throw std::runtime_error("no such section header");
}

// Damaged copies of a module that loads: each is refused with its reason,
// nothing of it runs, no block stays reserved and another module's memory,
// where a place 1 MiB past the image lands, keeps its bytes.
TEST_F(IrxTest, DamagedModulesAreRefusedWithTheirReason) {
    const std::vector<uint8_t> good = kitFile("kitsrv.irx");
    // The guard covers 0x100000 to 0x180000. A module placed below 0x80000 has the address 1 MiB
    // above its base inside the guard, so a stray relocation write would change a guard byte.
    constexpr uint32_t guardAt = 0x100000, guardBytes = 0x80000;
    ASSERT_EQ(iop().memory.allocate(guardBytes, 16, guardAt), guardAt);
    const std::vector<uint8_t> guard(guardBytes, 0x5A);
    const uint8_t* const guarded = iop().memory.ram() + guardAt;
    // The module's loadable segment is all of its image.
    const uint32_t imageBytes = word(good, programHeaderOf(good, 1) + 20);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string line;
    };
    // Two forms of message: faults found while reading the ELF tables give the reason in
    // parentheses, and faults found later name the module's path.
    const std::string rejected = "[IOP] rejected invalid/non-MIPS IRX ELF (";
    const std::string refused = "[IOP] rejected IRX 'cdrom0:\\BAD.IRX': ";
    const Case cases[] = {
        {"cut to its ELF header", [](std::vector<uint8_t>& b) { b.resize(52); },
         rejected + "program header table outside the file)"},
        {"cut to 60 %", [](std::vector<uint8_t>& b) { b.resize(b.size() * 6 / 10); },
         rejected + "section header table outside the file)"},
        {"no program headers and no sections",
         [](std::vector<uint8_t>& b) {
             // These are the counts of program headers and section headers; with both at zero
             // nothing describes what to load.
             b[44] = b[45] = 0;
             b[48] = b[49] = 0;
         },
         rejected + "nothing to load)"},
        {"relocation table past the end",
         [](std::vector<uint8_t>& b) {
             // The second table relocates the code (the first, the iopmod record).
             put32At(b, sectionHeaderOf(b, 9, 1) + 16, static_cast<uint32_t>(b.size()));
         },
         rejected + "relocation table outside the file)"},
        {"relocation section naming itself",
         [](std::vector<uint8_t>& b) {
             const size_t table = sectionHeaderOf(b, 9, 1);
             const uint32_t shoff = word(b, 32);
             // The field at +28 is the index of the section to relocate, found here as the
             // header's distance from the table's start divided by 40.
             put32At(b, table + 28, static_cast<uint32_t>((table - shoff) / 40));
         },
         refused + "a relocation section names itself as its target"},
        {"relocation section aimed at the symbol table",
         [](std::vector<uint8_t>& b) {
             const uint32_t shoff = word(b, 32);
             const size_t symbols = sectionHeaderOf(b, 2);
             put32At(b, sectionHeaderOf(b, 9, 1) + 28,
                     static_cast<uint32_t>((symbols - shoff) / 40));
         },
         refused + "a relocation section's target is not a loadable section"},
        {"symbol table past the end",
         [](std::vector<uint8_t>& b) { put32At(b, sectionHeaderOf(b, 2) + 20, 0x100000); },
         rejected + "symbol table outside the file)"},
        {"segment past the end",
         [](std::vector<uint8_t>& b) {
             // File size and memory size are raised together, so the check that the first is not
             // above the second still passes. The segment starts after the ELF header, so a length
             // equal to the whole file must run past its end.
             const size_t load = programHeaderOf(b, 1);
             put32At(b, load + 16, static_cast<uint32_t>(b.size()));
             put32At(b, load + 20, static_cast<uint32_t>(b.size()));
         },
         refused + "a segment runs past the end of the file"},
        {"file size above memory size",
         [](std::vector<uint8_t>& b) { put32At(b, programHeaderOf(b, 1) + 20, 0x10); },
         refused + "a segment's file size is above its memory size"},
        {"entry outside the module",
         [](std::vector<uint8_t>& b) {
             // The entry point is the second word of the iopmod record, which has its own program
             // header type.
             const uint32_t record = word(b, programHeaderOf(b, 0x70000080) + 4);
             put32At(b, record + 4, 0x100000);
         },
         refused + "entry point outside the module"},
        // The code's first relocation, a jump target, moved to other places.
        {"relocation aimed 1 MiB past the image",
         [](std::vector<uint8_t>& b) {
             // The first word of a relocation entry is the place to patch, here moved 1 MiB on.
             put32At(b, word(b, sectionHeaderOf(b, 9, 1) + 16), 0x100000);
         },
         refused + "a relocation's place lies outside the module"},
        {"relocation across the image's end",
         [&](std::vector<uint8_t>& b) {
             // The place begins inside the image, but two of its four bytes lie beyond the end. A
             // check of the start address alone would let it through.
             put32At(b, word(b, sectionHeaderOf(b, 9, 1) + 16), imageBytes - 2);
         },
         refused + "a relocation's place lies outside the module"},
        {"REL entries of 0xFFFFFFFF bytes",
         [](std::vector<uint8_t>& b) { put32At(b, sectionHeaderOf(b, 9, 1) + 36, 0xFFFFFFFF); },
         refused + "a REL table's entries are not 8 bytes"},
        {"REL entries of 16 bytes",
         [](std::vector<uint8_t>& b) { put32At(b, sectionHeaderOf(b, 9, 1) + 36, 16); },
         refused + "a REL table's entries are not 8 bytes"},
        {"RELA table of 8-byte entries",
         [](std::vector<uint8_t>& b) { put32At(b, sectionHeaderOf(b, 9, 1) + 4, 4); },
         refused + "a RELA table's entries are not 12 bytes"},
        {"segment larger than IOP RAM",
         [](std::vector<uint8_t>& b) { put32At(b, programHeaderOf(b, 1) + 20, 0x200100); },
         refused + "the module is larger than IOP RAM"},
        {"sections larger than IOP RAM",
         [](std::vector<uint8_t>& b) {
             // Without program headers the loader works from the sections. The zero-filled one
             // (type 8) is then made 256 bytes larger than the 2 MiB of IOP RAM.
             b[44] = b[45] = 0;
             put32At(b, sectionHeaderOf(b, 8) + 20, 0x200100);
         },
         refused + "the module is larger than IOP RAM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a fresh copy, so the faults do not add up.
        std::vector<uint8_t> image = good;
        c.damage(image);
        writeFile(disc.path / "disc" / "BAD.IRX", image);
        host.logs.clear();
        // Filled again for each case, so a write made during one does not fail the ones after it.
        ASSERT_TRUE(iop().memory.writeBlock(guardAt, guard.data(), guard.size()));
        const size_t blocks = iop().memory.blocks().size();
        const uint64_t ran = iop().instructions;
        const IrxLoadResult result = emulator.loadModule("cdrom0:\\BAD.IRX", nullptr, 0);
        EXPECT_EQ(result.moduleId, -1);
        EXPECT_EQ(result.startResult, -1);
        // An equal instruction count shows that no guest code ran before the refusal.
        EXPECT_EQ(iop().instructions, ran);
        EXPECT_EQ(iop().memory.blocks().size(), blocks);
        EXPECT_TRUE(std::equal(guard.begin(), guard.end(), guarded));
        // One reason is reported for each module; further lines would mean that loading went on
        // after the refusal.
        ASSERT_EQ(host.logs.size(), 1u);
        EXPECT_EQ(host.logs[0].first, 3);
        EXPECT_EQ(host.logs[0].second, c.line);
    }
    EXPECT_TRUE(iop().modules.empty());
}

TEST(IrxRelocationTest, HighHalfThatNeverMeetsItsLowHalfIsUnsupported) {
    using plexo::iop::detail::IrxSection;
    using plexo::iop::detail::relocate;
    std::vector<uint8_t> image(0x100, 0);
    const uint32_t rel = 0x40;
    put32At(image, rel, 0);
    // The table's one entry is a high half. Without a low half its carry is unknown, so the right
    // value cannot be worked out.
    put32At(image, rel + 4, 1u << 8 | 5);
    std::vector<IrxSection> sections(3);
    sections[1].type = 1;
    sections[1].flags = 2;
    sections[1].addr = 0x20000;
    sections[1].size = 16;
    sections[2].type = 9;
    sections[2].info = 1;
    sections[2].offset = rel;
    sections[2].size = 8;
    sections[2].entsize = 8;
    plexo::iop::IopMemory memory;
    memory.write32(0x20000, 0x3C010000);
    EXPECT_FALSE(relocate(sections, image, 0, 0x20000, 16, false, false, memory).supported);
    // The lui keeps its old immediate: nothing is written on a guess, and the caller learns of it
    // through supported.
    EXPECT_EQ(memory.read32(0x20000), 0x3C010000u);
}

} // namespace
