/*
 * Builds small ELF images, writes them to a scratch folder and has the SIF loading calls read them
 * into a fake host's guest memory, then checks the placed bytes, result records, log text and
 * refusals. The fixture points the process-wide runtime paths at that folder and empties the
 * module registry before each test, so guest names such as host0: and cdrom0: lead to directories
 * the test controls. Other tests call the ELF reader, the path functions and the registry
 * directly. The last test loads a separately built program and compares memory with its symbol
 * listing.
 */
#include "fake_host.h"
#include "temp_folder.h"

#include "runtime/core/runtime_paths.h"
#include "runtime/core/sdk_traces.h"
#include "runtime/syscalls/guest_records.h"
#include "runtime/syscalls/sif_loading.h"
#include "runtime/syscalls/syscalls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using veskar2::testing::callContext;
using veskar2::testing::FakeHost;
using veskar2::testing::v0;

// Writes the low byte first and drops everything above bit 15. The buffer must already reach at +
// 2, since nothing here grows it.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Patches four bytes in place, lowest first: 0x00100008 is stored as 08 00 10 00. Callers size the
// buffer beforehand.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The tests fill this by position, so the order of the fields is part of its use: type, address,
// bytes, memory size, claimed file size. A memory size above the number of bytes asks the loader
// to zero the rest.
struct Segment {
    // Type 1 is PT_LOAD, the kind the loader places in memory; a test below uses type 4 for a
    // segment it must pass over.
    uint32_t type = 1;
    uint32_t vaddr = 0;
    std::vector<uint8_t> bytes;
    uint32_t memorySize = 0;
    uint32_t fileSizeOverride = 0; // non-zero: claimed file size
};

// A little-endian ELF32 executable with the given segments and, when gp is
// set, a .reginfo section (or a register-information program header).
struct ElfBuilder {
    // ELF type 2 is an executable and machine 8 is MIPS. The reader refuses the image if either
    // differs, as the cases with type 1 and machine 3 show.
    uint16_t type = 2;
    uint16_t machine = 8;
    uint32_t entry = 0x00100008;
    std::vector<Segment> segments;
    bool withRegInfo = false;
    bool regInfoAsProgramHeader = false;
    uint32_t gp = 0;
    // Changes only the size stated in the ELF header. The table itself is still laid out in
    // 32-byte entries, so a test can make the header disagree with the file.
    uint16_t programHeaderSize = 32;
    uint16_t programHeaderCount = 0; // non-zero: claimed count

    // Lays out the 52-byte ELF header, the program header table, the payloads and then the
    // register information. Room for the table is reserved first and the rest is appended, so the
    // current size of the buffer is the file offset of whatever comes next. With one segment of
    // four bytes, the payload starts at 52 + 32 = 84 and a register record at 88.
    std::vector<uint8_t> build() const {
        // Register information given as a program header takes one more slot, after those of the
        // segments.
        const size_t phCount = segments.size() + (withRegInfo && regInfoAsProgramHeader ? 1 : 0);
        size_t offset = 52 + 32 * phCount;
        std::vector<uint8_t> out(offset);
        // The literal is split after \x7F because E is also a hexadecimal digit and would
        // otherwise be read as part of the escape. The last three bytes say 32-bit, little-endian
        // and version 1.
        std::memcpy(out.data(),
                    "\x7F"
                    "ELF\x01\x01\x01",
                    7);
        put16(out, 16, type);
        put16(out, 18, machine);
        put32(out, 20, 1);
        put32(out, 24, entry);
        put32(out, 28, 52);
        put16(out, 40, 52);
        put16(out, 42, programHeaderSize);
        // A claimed count replaces the true one only in this field; the number of entries written
        // stays the same.
        put16(out, 44, programHeaderCount ? programHeaderCount : static_cast<uint32_t>(phCount));
        put16(out, 46, 40);
        for (size_t i = 0; i < segments.size(); ++i) {
            const Segment& s = segments[i];
            const size_t ph = 52 + 32 * i;
            put32(out, ph, s.type);
            // The offset is the buffer's size before this segment's bytes are appended, so it has
            // to be taken ahead of the insert below.
            put32(out, ph + 4, static_cast<uint32_t>(out.size()));
            put32(out, ph + 8, s.vaddr);
            put32(out, ph + 16,
                  s.fileSizeOverride ? s.fileSizeOverride : static_cast<uint32_t>(s.bytes.size()));
            put32(out, ph + 20, s.memorySize);
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        }
        // The record is the 24-byte ELF32 register information, whose last word, at offset 20, is
        // gp. The first 20 bytes stay zero from the resize.
        if (withRegInfo) {
            const uint32_t record = static_cast<uint32_t>(out.size());
            out.resize(out.size() + 24);
            put32(out, record + 20, gp);
            if (regInfoAsProgramHeader) {
                // Uses the slot reserved after the last segment. Type 0x70000000 marks a MIPS
                // register-information header.
                const size_t ph = 52 + 32 * segments.size();
                put32(out, ph, 0x70000000u);
                put32(out, ph + 4, record);
                put32(out, ph + 16, 24);
            } else {
                // Two section headers of 40 bytes each: the first stays zero, as ELF requires of
                // section 0, and the second has the MIPS register-information type with the
                // record's offset and size. The section table's offset and count are set only on
                // this path and are zero otherwise.
                const uint32_t sections = static_cast<uint32_t>(out.size());
                out.resize(out.size() + 80);
                put32(out, sections + 40 + 4, 0x70000006u);
                put32(out, sections + 40 + 16, record);
                put32(out, sections + 40 + 20, 24);
                put32(out, 32, sections);
                put16(out, 48, 2);
            }
        }
        return out;
    }
};

class SifLoading : public ::testing::Test {
protected:
    // As a member it is built before SetUp and destroyed after TearDown, so the setting covers the
    // whole test. The tests that compare the loader's printed lines depend on it.
    const veskar2::SdkCallTracesScope traces{true};
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders. Removing the folder first clears what an aborted run with the same name
        // may have left.
        folder = vxtest::scratchBase() /
                 ("vx_sif_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "host" / "DATA");
        fs::create_directories(folder / "disc" / "DATA");
        // The paths must be copied before setRuntimePaths replaces them, because TearDown writes
        // this copy back for the tests that follow.
        savedPaths = veskar2::getRuntimePaths();
        veskar2::RuntimePaths paths;
        paths.elfPath = folder / "boot.elf";
        paths.elfDirectory = folder;
        paths.hostRoot = folder / "host";
        paths.cdromRoot = folder / "disc";
        paths.memoryCardRoot = folder / "cards";
        veskar2::setRuntimePaths(paths);
        veskar2::SifModuleRegistry::instance().resetForTest();
    }
    void TearDown() override {
        veskar2::getRuntimePaths() = savedPaths;
        fs::remove_all(folder);
    }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // loader can open the complete file straight afterwards.
    void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // The extra byte is the terminating zero, which guest strings need; an empty text therefore
    // still writes one byte.
    void putString(uint32_t address, const std::string& text) {
        std::memcpy(host.rdram() + address, text.c_str(), text.size() + 1);
    }
    // Writes the image, expects the reader to refuse it and returns the reason it gave. Each call
    // overwrites the same t.elf, and an image that loads is reported as a failure here.
    std::string reasonFor(const ElfBuilder& elf) {
        writeFile(folder / "t.elf", elf.build());
        uint32_t entry = 0, gp = 0;
        std::string reason;
        EXPECT_FALSE(veskar2::readElfSegments((folder / "t.elf").string(), host.rdram(),
                                              host.elfTarget(host.rdram()), "all", entry, gp,
                                              reason));
        return reason;
    }

    fs::path folder;
    veskar2::RuntimePaths savedPaths;
    FakeHost host;
};

TEST_F(SifLoading, LoadElfPlacesSegmentsAndFillsTheResultRecord) {
    ElfBuilder elf;
    // The file holds 0x100 bytes but the segment occupies 0x200. So 0x100000 to 0x1000FF come from
    // the file, 0x100100 to 0x1001FF are zeroed, and 0x100200 onward must stay as it was.
    elf.segments.push_back({1, 0x00100000, std::vector<uint8_t>(0x100, 0x5A), 0x200, 0});
    elf.withRegInfo = true;
    elf.gp = 0x00187FF0;
    writeFile(folder / "host" / "DATA" / "OVL.ELF", elf.build());
    // The 0xEE fill tells a byte the loader zeroed from one it never touched, and it reaches 0x100
    // bytes past the segment's end.
    std::memset(host.rdram() + 0x100000, 0xEE, 0x300);

    putString(0x2000, "host0:DATA\\OVL.ELF");
    R5900Context ctx = callContext(0x2000, 0x3000);
    ctx.gpr[PS2_SP].u64[0] = 0x01FFF000;
    // Differs from the gp in the image, so the record shows which of the two was used.
    ctx.gpr[PS2_GP].u64[0] = 0x00111111;
    testing::internal::CaptureStdout();
    ps2_syscalls::sceSifLoadElf(host.rdram(), &ctx, host.runtime());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(v0(ctx), 0);
    EXPECT_EQ(out, "[SifLoadElfPart] loaded \"host0:DATA\\OVL.ELF\" epc=0x100008 gp=0x187FF0\n");
    EXPECT_EQ(host.rdram()[0x1000FF], 0x5A);
    EXPECT_EQ(host.rdram()[0x100100], 0);
    EXPECT_EQ(host.rdram()[0x1001FF], 0);
    EXPECT_EQ(host.rdram()[0x100200], 0xEE) << "nothing past the memory size";
    // The result record is four words: entry point, gp, the caller's stack pointer and zero.
    EXPECT_EQ(host.word(0x3000), 0x00100008u);
    EXPECT_EQ(host.word(0x3004), 0x00187FF0u);
    EXPECT_EQ(host.word(0x3008), 0x01FFF000u);
    EXPECT_EQ(host.word(0x300C), 0u);
}

TEST_F(SifLoading, WithoutRegisterInformationTheCallersGpStands) {
    ElfBuilder elf;
    elf.segments.push_back({1, 0x00100000, {1, 2, 3, 4}, 4, 0});
    writeFile(folder / "disc" / "A.ELF", elf.build());
    // The ;1 version suffix and the backslash are resolved away, which leads to A.ELF directly
    // under the disc folder.
    putString(0x2000, "cdrom0:\\A.ELF;1");
    R5900Context ctx = callContext(0x2000, 0x3000);
    ctx.gpr[PS2_GP].u64[0] = 0x00111110;
    testing::internal::CaptureStdout();
    ps2_syscalls::sceSifLoadElf(host.rdram(), &ctx, host.runtime());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(v0(ctx), 0);
    // The image has no register information, so the record takes gp from the caller's register.
    EXPECT_EQ(host.word(0x3004), 0x00111110u);
}

TEST_F(SifLoading, GpFromARegisterInformationProgramHeader) {
    ElfBuilder elf;
    elf.segments.push_back({1, 0x00100000, {1, 2, 3, 4}, 4, 0});
    elf.withRegInfo = true;
    elf.regInfoAsProgramHeader = true;
    elf.gp = 0x00123450;
    writeFile(folder / "t.elf", elf.build());
    uint32_t entry = 0, gp = 0;
    std::string reason;
    ASSERT_TRUE(veskar2::readElfSegments((folder / "t.elf").string(), host.rdram(),
                                         host.elfTarget(host.rdram()), "all", entry, gp, reason))
        << reason;
    EXPECT_EQ(gp, 0x00123450u);
}

TEST_F(SifLoading, BrokenElfsGiveTheirReasons) {
    struct Case {
        const char* name;
        ElfBuilder elf;
        const char* reason;
    };
    std::vector<Case> cases;
    {
        ElfBuilder e;
        // The end would be 0x70003F00 + 0x200 = 0x70004100, past the scratchpad's end at
        // 0x70004000. The 0x10 file bytes alone would fit, so the check has to use the memory
        // size.
        e.segments.push_back({1, 0x70003F00, std::vector<uint8_t>(0x10), 0x200, 0});
        cases.push_back({"scratchpad overrun", e, "ELF scratchpad segment out of range"});
    }
    {
        ElfBuilder e;
        e.type = 1;
        e.segments.push_back({1, 0x00100000, {1}, 1, 0});
        cases.push_back({"relocatable", e, "not a MIPS executable ELF"});
    }
    {
        ElfBuilder e;
        // There are no segments either, yet the machine is the reason given: the header is judged
        // before the program headers.
        e.machine = 3;
        cases.push_back({"other machine", e, "not a MIPS executable ELF"});
    }
    {
        ElfBuilder e;
        cases.push_back({"no program headers", e, "ELF has no loadable segments"});
    }
    {
        ElfBuilder e;
        e.segments.push_back({4, 0x00100000, {1}, 1, 0});
        // A PT_LOAD segment with no memory size does not count as loadable, so the image is
        // refused although its type is right.
        e.segments.push_back({1, 0x00100000, {}, 0, 0});
        cases.push_back({"nothing loadable", e, "ELF has no loadable segments"});
    }
    {
        ElfBuilder e;
        e.segments.push_back({1, 0x00100000, {1, 2}, 1, 0});
        cases.push_back({"file size above memory size", e, "ELF segment filesz > memsz"});
    }
    {
        ElfBuilder e;
        // 0x01FFFF00 + 0x101 = 0x02000001, one byte beyond the 32 MiB of RDRAM.
        e.segments.push_back({1, 0x01FFFF00, std::vector<uint8_t>(0x10), 0x101, 0});
        cases.push_back({"past RDRAM", e, "ELF RDRAM segment out of range"});
    }
    {
        ElfBuilder e;
        // The claimed 0xFFF0 bytes stay below the memory size of 0x10000 and the range lies in
        // RDRAM, so the earlier checks pass and only the read itself fails, after two bytes.
        e.segments.push_back({1, 0x00100000, {1, 2}, 0x10000, 0xFFF0});
        cases.push_back({"payload beyond the file", e, "failed to read ELF segment payload"});
    }
    {
        // Entries of size 0 would read the first header phnum times: a
        // 100-byte file could zero 32 MiB 65,535 times over.
        ElfBuilder e;
        e.segments.push_back({1, 0x00100000, {1}, 0x1000000, 0});
        e.programHeaderSize = 0;
        e.programHeaderCount = 0xFFFF;
        cases.push_back({"program headers of size 0", e, "failed to read ELF program headers"});
        // The vector holds copies, so changing the builder now leaves the case already stored as
        // it was. 31 is one byte less than an ELF32 program header.
        e.programHeaderSize = 31;
        e.programHeaderCount = 1;
        cases.push_back({"program headers of 31 bytes", e, "failed to read ELF program headers"});
    }
    for (const Case& c : cases)
        EXPECT_EQ(reasonFor(c.elf), c.reason) << c.name;

    // Only the magic number is present, so the read of the 52-byte header comes up short.
    std::vector<uint8_t> shortFile = {0x7F, 'E', 'L', 'F'};
    writeFile(folder / "short.elf", shortFile);
    uint32_t entry = 0, gp = 0;
    std::string reason;
    EXPECT_FALSE(veskar2::readElfSegments((folder / "short.elf").string(), host.rdram(), {}, "",
                                          entry, gp, reason));
    EXPECT_EQ(reason, "failed to read ELF header");
    EXPECT_FALSE(veskar2::readElfSegments((folder / "none.elf").string(), host.rdram(), {}, "",
                                          entry, gp, reason));
    EXPECT_EQ(reason, "failed to open ELF");
    EXPECT_FALSE(veskar2::readElfSegments("", host.rdram(), {}, "", entry, gp, reason));
    EXPECT_EQ(reason, "invalid path or RDRAM pointer");
}

TEST_F(SifLoading, WithoutGuestMemoryAddressesKeepTheirLow25Bits) {
    ElfBuilder elf;
    // No guest memory target is passed here, so the address is reduced by masking: 0x72000010 &
    // 0x01FFFFFF = 0x10.
    elf.segments.push_back({1, 0x72000010, {9, 8, 7}, 3, 0});
    writeFile(folder / "t.elf", elf.build());
    uint32_t entry = 0, gp = 0;
    std::string reason;
    ASSERT_TRUE(veskar2::readElfSegments((folder / "t.elf").string(), host.rdram(), {}, "all",
                                         entry, gp, reason));
    EXPECT_EQ(host.rdram()[0x10], 9);
}

TEST_F(SifLoading, SectionFilterIsLoggedAndIgnored) {
    ElfBuilder elf;
    elf.segments.push_back({1, 0x00100000, {1, 2, 3, 4}, 4, 0});
    writeFile(folder / "host" / "P.ELF", elf.build());
    putString(0x2000, "host0:P.ELF");
    struct Case {
        // Only a filter that names a real section is logged. "ALL" and an empty string both ask
        // for everything, and the load succeeds in each case.
        const char* section;
        bool logged;
    } cases[] = {{".text", true}, {"ALL", false}, {"", false}};
    for (const Case& c : cases) {
        putString(0x2100, c.section);
        R5900Context ctx = callContext(0x2000, 0x2100, 0);
        testing::internal::CaptureStdout();
        ps2_syscalls::SifLoadElfPart(host.rdram(), &ctx, host.runtime());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(v0(ctx), 0) << c.section;
        EXPECT_EQ(out.find("[SifLoadElfPart] section filter \".text\" requested; loading PT_LOAD "
                           "segments only.\n") != std::string::npos,
                  c.logged)
            << c.section;
    }
}

TEST_F(SifLoading, FailedLoadsReturnMinusOneAndSayWhy) {
    putString(0x2000, "host0:missing.elf");
    R5900Context ctx = callContext(0x2000, 0x3000);
    testing::internal::CaptureStderr();
    ps2_syscalls::sceSifLoadElf(host.rdram(), &ctx, host.runtime());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v0(ctx), -1);
    // The message carries both the guest's spelling and the resolved host path, so a wrong mapping
    // can be told from a missing file.
    EXPECT_EQ(err, "[SifLoadElfPart] failed path=\"host0:missing.elf\" host=\"" +
                       (folder / "host" / "missing.elf").string() +
                       "\" reason=failed to open ELF\n");

    // A result record that would run past the scratchpad.
    ElfBuilder elf;
    elf.segments.push_back({1, 0x00100000, {1, 2, 3, 4}, 4, 0});
    writeFile(folder / "host" / "ok.elf", elf.build());
    putString(0x2000, "host0:ok.elf");
    // The ELF itself loads, so the refusal comes from the record: 16 bytes from 0x70003FF8 would
    // end at 0x70004008, eight past the scratchpad.
    ctx = callContext(0x2000, 0x70003FF8);
    testing::internal::CaptureStdout();
    ps2_syscalls::sceSifLoadElf(host.rdram(), &ctx, host.runtime());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(v0(ctx), -1);

    // One example for each kind of refusal: an unserved device, a host drive letter, a path that
    // climbs out of its root and an empty name.
    for (const char* refused : {"rom0:OVL.ELF", "C:\\OVL.ELF", "host0:../escape.elf", ""}) {
        putString(0x2000, refused);
        ctx = callContext(0x2000, 0x3000);
        ps2_syscalls::sceSifLoadElf(host.rdram(), &ctx, host.runtime());
        EXPECT_EQ(v0(ctx), -1) << refused;
    }
}

TEST_F(SifLoading, GuestPathsResolveInsideTheirRoots) {
    const fs::path disc = folder / "disc";
    const fs::path hostRoot = folder / "host";
    // An empty expected string means the path is refused. Device names match in either case, and a
    // path without a device belongs to the disc. A .. is accepted while the result stays inside
    // the root, so sub\..\a.bin becomes a.bin, whereas ../x is refused.
    struct Case {
        const char* guest;
        std::string expected;
    } cases[] = {
        {"cdrom0:\\DATA\\OVL.ELF;1", (disc / "DATA/OVL.ELF").string()},
        {"cdrom:DATA/OVL.ELF", (disc / "DATA/OVL.ELF").string()},
        {"\\DATA\\X.BIN", (disc / "DATA/X.BIN").string()},
        {"HOST0:sub\\..\\a.bin", (hostRoot / "a.bin").string()},
        {"host:a.bin", (hostRoot / "a.bin").string()},
        {"mc0:/BASLUS/icon.sys", (folder / "cards" / "BASLUS/icon.sys").string()},
        {"host0:../x", ""},
        {"cdrom0:\\DATA\\..\\..\\x", ""},
        {"mc0:..", ""},
        {"C:\\Windows\\x.dll", ""},
        {"d:/x", ""},
        {"rom0:XMCSERV", ""},
        {"mc1:/save", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(veskar2::resolveGuestPath(c.guest), c.expected) << c.guest;
    // A bare device name gives the root folder itself, without a trailing separator.
    EXPECT_EQ(veskar2::resolveGuestPath("host0:"), hostRoot.string());
}

TEST_F(SifLoading, NormalisedGuestPaths) {
    // Backslashes become slashes, leading separators go, and one final semicolon followed by
    // digits is cut. "a;1;2" therefore keeps its first suffix, while "x;" and "a;b" are left alone
    // because no digits follow.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"\\DATA\\OVL.ELF;1", "DATA/OVL.ELF"},
                 {"//a;b", "a;b"},
                 {"x;", "x;"},
                 {"x;12", "x"},
                 {"a;1;2", "a;1"},
                 {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(veskar2::normalizeGuestPath(c.in), c.out) << c.in;
}

TEST_F(SifLoading, ModuleRegistryCountsAndReplaces) {
    auto& registry = veskar2::SifModuleRegistry::instance();
    EXPECT_EQ(veskar2::registerSifModule("cdrom0:\\MOD\\A.IRX;1", 5), 5);
    // Both spellings reduce to the same key, without case, backslashes or version suffix, so this
    // counts as a second reference to id 5, not as a new module.
    EXPECT_EQ(veskar2::registerSifModule("cdrom0:/mod/a.irx", 5), 5);
    veskar2::SifModuleRecord record;
    ASSERT_TRUE(registry.find(5, record));
    EXPECT_EQ(record.referenceCount, 2);
    EXPECT_EQ(record.key, "cdrom0:/mod/a.irx");
    // The next free id moves past an id that was registered explicitly: 5 gives 6.
    EXPECT_EQ(registry.nextId(), 6);

    // Another key under the same id replaces the record: the count starts again at 1 and the old
    // key no longer leads to any id, which idForKey reports as 0.
    EXPECT_EQ(veskar2::registerSifModule("host0:b.irx", 5), 5);
    ASSERT_TRUE(registry.find(5, record));
    EXPECT_EQ(record.path, "host0:b.irx");
    EXPECT_EQ(record.referenceCount, 1);
    EXPECT_EQ(registry.idForKey("cdrom0:/mod/a.irx"), 0);

    // The key moves to another id: the old one is no longer loaded.
    EXPECT_EQ(veskar2::registerSifModule("host0:b.irx", 9), 9);
    // The old id can still be found after its key has moved, so callers must look at the loaded
    // flag and not only at the result of find.
    ASSERT_TRUE(registry.find(5, record));
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.referenceCount, 0);
    EXPECT_EQ(registry.idForKey("host0:b.irx"), 9);

    // Refused are an empty path, id 0 and a path made of separators alone.
    EXPECT_EQ(veskar2::registerSifModule("", 3), -1);
    EXPECT_EQ(veskar2::registerSifModule("x", 0), -1);
    EXPECT_EQ(veskar2::registerSifModule("///", 3), -1);
}

TEST_F(SifLoading, LoadModuleBufferHashesTheImageAndPassesArguments) {
    host.iopAnswer = {1, 5, 0};
    // The zero bytes inside show that the arguments are passed on by their length of 4 and not as
    // a string that ends at the first zero.
    const uint8_t arguments[] = {'a', 0, 'b', 0};
    std::memcpy(host.rdram() + 0x4000, arguments, sizeof arguments);
    R5900Context ctx = callContext(0x10000, sizeof arguments, 0x4000);
    testing::internal::CaptureStdout();
    ps2_syscalls::sceSifLoadModuleBuffer(host.rdram(), &ctx, host.runtime());
    // The same image gives the same hash and so the same registry key, which is why the record
    // ends with two references.
    ps2_syscalls::sceSifLoadModuleBuffer(host.rdram(), &ctx, host.runtime());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v0(ctx), 5);
    EXPECT_EQ(host.lastImage, 0x10000u);
    EXPECT_EQ(host.lastArguments, std::vector<uint8_t>(arguments, arguments + 4));

    // FNV-1a over 2048 zero bytes.
    uint64_t hash = 0xCBF29CE484222325ull;
    // FNV-1a first XORs in each byte, and XOR with zero changes nothing, so only the
    // multiplication is left. The unsigned product wraps at 64 bits, as the hash requires.
    for (int i = 0; i < 2048; ++i)
        hash *= 0x100000001B3ull;
    char key[64];
    std::snprintf(key, sizeof key, "iopbuf:fnv64:%016llx", static_cast<unsigned long long>(hash));
    EXPECT_EQ(out, std::string("[SIF module] load-buffer-emulated id=5 ref=1 path=\"") + key +
                       "\"\n[SIF module] load-buffer-emulated id=5 ref=1 path=\"" + key + "\"\n");
    veskar2::SifModuleRecord record;
    ASSERT_TRUE(veskar2::SifModuleRegistry::instance().find(5, record));
    EXPECT_EQ(record.referenceCount, 2);
}

TEST_F(SifLoading, LoadModuleBufferRefusals) {
    host.iopAnswer = {1, 5, 0};
    struct Case {
        const char* name;
        uint32_t image, length, arguments;
    } cases[] = {
        {"no image", 0, 0, 0},
        {"arguments too long", 0x10000, 0x10001, 0x4000},
        {"length without address", 0x10000, 4, 0},
        {"arguments in a missing scratchpad", 0x10000, 4, 0x70000000},
    };
    // Switched off before the loop so that the last case's address, 0x70000000, maps to nothing.
    host.withScratchpad = false;
    for (const Case& c : cases) {
        R5900Context ctx = callContext(c.image, c.length, c.arguments);
        ps2_syscalls::sceSifLoadModuleBuffer(host.rdram(), &ctx, host.runtime());
        EXPECT_EQ(v0(ctx), -1) << c.name;
    }
    // Bad arguments must be refused before the IOP is asked to load anything.
    EXPECT_EQ(host.iopLoads, 0);

    host.iopAnswer = {1, -1, -1};
    R5900Context ctx = callContext(0x10000, 0, 0);
    ps2_syscalls::sceSifLoadModuleBuffer(host.rdram(), &ctx, host.runtime());
    EXPECT_EQ(v0(ctx), -1) << "the IOP refused";
}

} // namespace

namespace {

// "<value> <type> <name>" lines of nm.
uint32_t symbolValue(const std::string& listing, const std::string& name) {
    // Reads three words at a time, so every line of the listing must have exactly a value, a type
    // and a name.
    std::istringstream lines(listing);
    std::string value, type, symbol;
    while (lines >> value >> type >> symbol)
        if (symbol == name)
            return static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    // Zero stands for a name that is not listed, which is why the test below asserts that the
    // values of _gp and "values" are not zero.
    return 0;
}

// A file that cannot be opened gives an empty string; for the header text this shows up as the
// missing entry-point line.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SifLoading, ASecondProgramFromTheHostFolder) {
    const fs::path built = VX_SECOND_ELF_FOLDER;
    const std::string symbols = readText(built / "second_symbols.txt");
    const std::string header = readText(built / "second_header.txt");
    const uint32_t gp = symbolValue(symbols, "_gp");
    const uint32_t values = symbolValue(symbols, "values");
    const uint32_t zeros = symbolValue(symbols, "zeros");
    const size_t entryAt = header.find("Entry point address:");
    ASSERT_NE(entryAt, std::string::npos);
    // 20 is the length of "Entry point address:". The conversion skips the blanks after it and
    // accepts a 0x prefix in base 16.
    const uint32_t entry =
        static_cast<uint32_t>(std::stoul(header.substr(entryAt + 20), nullptr, 16));
    ASSERT_NE(gp, 0u);
    ASSERT_NE(values, 0u);

    fs::create_directories(folder / "host" / "BIN");
    fs::copy_file(built / "SECOND.ELF", folder / "host" / "BIN" / "SECOND.ELF");
    // Filled beforehand so that the zeros read at the end, in the first and the last word of the
    // 128 bytes, must come from the loader.
    std::memset(host.rdram() + zeros, 0xEE, 128);

    putString(0x2000, "host0:\\BIN\\SECOND.ELF");
    R5900Context ctx = callContext(0x2000, 0x70000100);
    ctx.gpr[PS2_SP].u64[0] = 0x01FF0000;
    testing::internal::CaptureStdout();
    ps2_syscalls::sceSifLoadElf(host.rdram(), &ctx, host.runtime());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(v0(ctx), 0);

    // The record went to 0x70000100, so it is read at offset 0x100 of the scratchpad block and not
    // from RDRAM.
    const uint8_t* record = host.scratchpadBlock.data() + 0x100;
    EXPECT_EQ(veskar2::loadLe32(record), entry);
    EXPECT_EQ(veskar2::loadLe32(record + 4), gp);
    EXPECT_EQ(veskar2::loadLe32(record + 8), 0x01FF0000u);
    EXPECT_EQ(host.word(values + 4), 0x22222222u);
    EXPECT_EQ(host.word(zeros), 0u);
    EXPECT_EQ(host.word(zeros + 124), 0u);
}

} // namespace
