/*
 * Runs loadElfImage on files made with ElfBuilder and checks the memory, the result and the
 * printed text. The fixture owns two buffers that stand for RDRAM and the scratchpad, and hands
 * the loader pointers to them, an address translation and a callback that collects code regions.
 * load() writes the file, runs the loader and returns what went to standard error, which is empty
 * on success in these tests. The last test covers the CRC-32 functions, which share nothing with
 * the loader but the folder.
 */
#include "runtime/core/elf_image.h"
#include "temp_folder.h"

#include "elf_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using core_test::ElfBuilder;

class ElfImage : public testing::Test {
protected:
    void SetUp() override {
        folder =
            vxtest::scratchBase() / ("vx_elf_image_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
        // Filled with 0xCC so that bytes the loader did not touch differ from both zeroed bytes
        // and the 0x5A payload.
        rdram.assign(0x2000000, 0xCC);
        scratchpad.assign(0x4000, 0xCC);
        target.rdram = rdram.data();
        target.scratchpad = scratchpad.data();
        // Turns a guest address into an offset. The unsigned subtraction checks both ends of the
        // scratchpad window at once, as a lower address wraps to a huge number. 0x70000010 gives
        // 0x10 and 0x80100000 gives 0x100000. The offset alone does not say which of the two
        // buffers is meant.
        target.translate = [](uint32_t a) -> uint32_t {
            if (a - 0x70000000u <= 0x3FFF)
                return a - 0x70000000u;
            // Must come before the TLB miss test: 0xF0000020 is above 0xC0000000 but belongs to
            // the scratchpad, at offset 0x20.
            if ((a & 0x80000000u) && (a & 0x7FFFFFFFu) - 0x70000000u <= 0x3FFF)
                return (a & 0x7FFFFFFFu) - 0x70000000u;
            if (a >= 0xC0000000u) {
                char text[64];
                std::snprintf(text, sizeof text, "TLB miss for address: 0x%x", a);
                throw std::runtime_error(text);
            }
            if (a >= 0x80000000u)
                return a & 0x1FFFFFFF;
            return a;
        };
        target.addCodeRegion = [this](uint32_t s, uint32_t e) { regions.push_back({s, e}); };
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string write(const std::vector<uint8_t>& bytes, const char* name = "boot.elf") {
        const fs::path p = folder / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }

    // Loads and returns the standard-error text.
    std::string load(const std::vector<uint8_t>& bytes, bool expectOk) {
        const std::string path = write(bytes);
        // Errors go to standard error and the progress lines to standard output, so the two are
        // captured apart; the second is kept in stdoutText.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const bool ok = veskar2::loadElfImage(path, target, result);
        stdoutText = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, expectOk) << err;
        return err;
    }

    // The file offset 52 + 32 = 84 is right behind a single program header, where the payload
    // starts. filesz is also the payload's length.
    static ElfBuilder oneSegment(uint32_t vaddr, uint32_t filesz, uint32_t memsz) {
        ElfBuilder b;
        b.payload.assign(filesz, 0x5A);
        b.segments.push_back({1, 52 + 32, vaddr, filesz, memsz, 5});
        return b;
    }

    fs::path folder;
    std::vector<uint8_t> rdram, scratchpad;
    // Holds plain pointers into the two vectors above, so these must not be resized after SetUp.
    veskar2::ElfLoadTarget target;
    veskar2::ElfImageResult result;
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    std::string stdoutText;
};

// Bytes 0 to 7 come from the file, 8 to 0x1F are zeroed and 0x20 is left alone. The high mark
// counts the zeroed tail and ends at 0x100020, while the code region covers the file bytes and
// ends at 0x100008.
TEST_F(ElfImage, LoadsSegmentsAndZeroesTheBssTail) {
    ElfBuilder b = oneSegment(0x100000, 8, 0x20);
    EXPECT_EQ(load(b.bytes(), true), "");
    EXPECT_EQ(result.entry, 0x100000u);
    EXPECT_EQ(rdram[0x100000], 0x5A);
    EXPECT_EQ(rdram[0x100007], 0x5A);
    for (uint32_t i = 8; i < 0x20; ++i)
        EXPECT_EQ(rdram[0x100000 + i], 0) << i;
    EXPECT_EQ(rdram[0x100020], 0xCC);
    EXPECT_EQ(result.rdramHighMark, 0x100020u);
    EXPECT_EQ(regions, (std::vector<std::pair<uint32_t, uint32_t>>{{0x100000, 0x100008}}));
    EXPECT_EQ(stdoutText, "Loading segment: 0x100000 - 0x100020 (filesz: 0x8, memsz: 0x20)\n");
}

TEST_F(ElfImage, ABssOnlySegmentMayLieAnywhereInTheFile) {
    ElfBuilder b = oneSegment(0x100000, 8, 8);
    // What the linker writes for a segment of .bss alone: no file bytes, an
    // offset past the end of the file.
    b.segments.push_back({1, 0x7FFFF000u, 0x200000, 0, 0x40, 6});
    EXPECT_EQ(load(b.bytes(), true), "");
    EXPECT_EQ(result.segmentsLoaded, 2u);
    for (uint32_t i = 0; i < 0x40; ++i)
        ASSERT_EQ(rdram[0x200000 + i], 0) << i;
    EXPECT_EQ(rdram[0x200040], 0xCC);
    EXPECT_EQ(result.rdramHighMark, 0x200040u);
}

// Each segment fits by itself; the running sum is what fails. Up to segment 2 it is 0x2000008,
// still below the 0x2004000 bytes of both memories, and segment 3 takes it to 0x3000008. The
// number in the message is that index.
TEST_F(ElfImage, SegmentsHoldingMoreThanGuestMemoryAreRefused) {
    ElfBuilder b = oneSegment(0x100000, 8, 8);
    // The same 16 MiB of bss, three times: more than RDRAM and the
    // scratchpad can hold together.
    for (int i = 0; i < 3; ++i)
        b.segments.push_back({1, 0, 0x200000, 0, 0x1000000, 6});
    EXPECT_EQ(load(b.bytes(), false), "ELF segments up to 3 hold more than guest memory.\n");
}

// With nothing loaded into RDRAM the high mark stays at 0x100000. No code region is reported, as
// the segment lacks the execute flag.
TEST_F(ElfImage, ScratchpadSegmentsDoNotMoveTheHighMark) {
    ElfBuilder b = oneSegment(0x70000010, 4, 16);
    b.segments[0].flags = 6; // not executable
    EXPECT_EQ(load(b.bytes(), true), "");
    EXPECT_EQ(scratchpad[0x10], 0x5A);
    EXPECT_EQ(scratchpad[0x14], 0);
    EXPECT_EQ(result.rdramHighMark, 0x100000u);
    EXPECT_TRUE(regions.empty());
}

// The second file starts at offset 0x3FFC and needs 8 bytes, so it ends at 0x4004, 4 bytes past
// the scratchpad.
TEST_F(ElfImage, TheUpperScratchpadWindowLoadsIntoTheScratchpadToo) {
    ElfBuilder b = oneSegment(0xF0000020u, 4, 8);
    EXPECT_EQ(load(b.bytes(), true), "");
    EXPECT_EQ(scratchpad[0x20], 0x5A);
    EXPECT_EQ(rdram[0x20], 0xCC);
    ElfBuilder past = oneSegment(0xF0003FFCu, 4, 8);
    EXPECT_EQ(load(past.bytes(), false),
              "ELF segment 0 exceeds scratchpad bounds (vaddr=0xf0003ffc memsz=0x8).\n");
}

TEST_F(ElfImage, SkipsEmptyAndOtherSegments) {
    ElfBuilder b = oneSegment(0x100000, 4, 4);
    b.segments.push_back({1, 0, 0x200000, 0, 0, 5}); // memsz 0
    b.segments.push_back({4, 0, 0x300000, 4, 4, 5}); // PT_NOTE
    EXPECT_EQ(load(b.bytes(), true), "");
    EXPECT_EQ(result.segmentsLoaded, 1u);
}

TEST_F(ElfImage, RefusesMalformedFilesWithTheirLine) {
    // Each case starts from a fresh file that would load and changes what its name says, so the
    // expected line can be put down to that change.
    const auto base = [] { return oneSegment(0x100000, 4, 4); };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string line;
    };
    std::vector<Case> cases;
    // One byte short of the 52-byte header. The line is followed by more text, which is why the
    // loop below compares just its beginning.
    cases.push_back({"51 bytes", std::vector<uint8_t>(51, 0), "ELF file is too small: "});
    {
        auto bytes = base().bytes();
        bytes[0] = 0x7E;
        cases.push_back({"magic", bytes, "Invalid ELF magic number\n"});
    }
    {
        ElfBuilder b = base();
        b.elfClass = 2;
        cases.push_back(
            {"class", b.bytes(), "Unsupported ELF format (expected 32-bit little-endian).\n"});
    }
    {
        ElfBuilder b = base();
        b.data = 2;
        cases.push_back(
            {"data", b.bytes(), "Unsupported ELF format (expected 32-bit little-endian).\n"});
    }
    {
        ElfBuilder b = base();
        b.machine = 3;
        cases.push_back({"machine", b.bytes(), "Not a MIPS executable ELF file\n"});
    }
    {
        ElfBuilder b = base();
        b.type = 3; // a position-independent executable
        cases.push_back({"type", b.bytes(), "Not a MIPS executable ELF file\n"});
    }
    {
        ElfBuilder b = base();
        b.phentsize = 16;
        cases.push_back(
            {"phentsize", b.bytes(), "Unsupported ELF program-header entry size: 16\n"});
    }
    {
        ElfBuilder b = base();
        // 0xFFFFFFF0 + 32 is 0x10 in 32 bits, which would seem to lie inside the file.
        b.phoff = 0xFFFFFFF0u; // wraps a 32-bit sum
        cases.push_back({"phoff", b.bytes(), "ELF program-header table is out of range.\n"});
    }
    {
        ElfBuilder b = base();
        // 0xFFFF entries of 0xFFFF bytes claim a table of nearly 4 GiB. The line expected is the
        // one about range, not the one about entry size.
        b.phnumOverride = 0xFFFF;
        b.phentsize = 0xFFFF;
        cases.push_back({"phnum", b.bytes(), "ELF program-header table is out of range.\n"});
    }
    {
        ElfBuilder b = base();
        b.segments[0].filesz = 8;
        cases.push_back({"filesz", b.bytes(), "ELF segment 0 has filesz > memsz.\n"});
    }
    {
        ElfBuilder b = base();
        b.segments[0].offset = 0xFFFFFFF0u; // offset + filesz wraps in 32 bits
        b.segments[0].filesz = 0x20;
        b.segments[0].memsz = 0x20;
        cases.push_back({"offset", b.bytes(), "ELF segment 0 exceeds file bounds.\n"});
    }
    {
        ElfBuilder b = base();
        b.segments[0].vaddr = 0x1FFFFF0;
        // The 32-bit sum is 0x1FFFFE0, below the end of RDRAM, so a check on a wrapped sum would
        // let it pass.
        b.segments[0].memsz = 0xFFFFFFF0u; // vaddr + memsz wraps in 32 bits
        cases.push_back(
            {"memsz", b.bytes(),
             "ELF segment 0 exceeds RDRAM bounds (vaddr=0x1fffff0 memsz=0xfffffff0).\n"});
    }
    {
        ElfBuilder b = base();
        b.segments[0].vaddr = 0x70003FF0;
        b.segments[0].memsz = 0x20;
        cases.push_back(
            {"scratchpad", b.bytes(),
             "ELF segment 0 exceeds scratchpad bounds (vaddr=0x70003ff0 memsz=0x20).\n"});
    }
    {
        ElfBuilder b = base();
        // Makes the fixture's translate throw. The loader has to catch that and put the
        // exception's text at the end of its own line.
        b.segments[0].vaddr = 0xC0001000u;
        cases.push_back({"tlb", b.bytes(),
                         "Failed to translate ELF segment 0 virtual address 0xc0001000: TLB miss "
                         "for address: 0xc0001000\n"});
    }
    {
        // A bare header of exactly 52 bytes passes the size check, and an empty table at its end
        // is in range.
        ElfBuilder b;
        cases.push_back({"no segments", b.bytes(), "ELF contains no loadable PT_LOAD segments.\n"});
    }
    for (const Case& c : cases) {
        const std::string err = load(c.bytes, false);
        EXPECT_EQ(err.substr(0, c.line.size()), c.line) << c.name;
    }
}

TEST_F(ElfImage, ProgramHeaderTableCutShort) {
    ElfBuilder b = oneSegment(0x100000, 4, 4);
    b.segments.push_back({1, 0, 0x100010, 0, 4, 5});
    auto bytes = b.bytes();
    // Keeps the first program header and half of the second: 100 bytes, where the table needs 116.
    bytes.resize(52 + 32 + 16);
    EXPECT_EQ(load(bytes, false), "ELF program-header table is out of range.\n");
}

TEST_F(ElfImage, NoDestinationMemory) {
    target.rdram = nullptr;
    EXPECT_EQ(load(oneSegment(0x100000, 4, 4).bytes(), false),
              "ELF segment 0 has no destination memory backing.\n");
}

TEST_F(ElfImage, MissingFileAndFolder) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(veskar2::loadElfImage((folder / "none.elf").string(), target, result));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open ELF file: " + (folder / "none.elf").string() + "\n");
    testing::internal::CaptureStderr();
    // On Linux a folder can be opened for reading, so the loader must turn it away with the same
    // line as a missing file.
    EXPECT_FALSE(veskar2::loadElfImage(folder.string(), target, result));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open ELF file: " + folder.string() + "\n");
}

// 0xCBF43926 is the well-known check value of CRC-32 for these nine digits, with 0 as the starting
// value. The 40000-byte file must give the same sum as one pass over the buffer, however crc32File
// splits its reads. A file that is not there gives false.
TEST_F(ElfImage, Crc32OfKnownText) {
    const std::string text = "123456789";
    EXPECT_EQ(veskar2::crc32Update(0, reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              0xCBF43926u);
    std::vector<uint8_t> big(40000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    uint32_t crc = 0;
    ASSERT_TRUE(veskar2::crc32File(write(big, "big.bin"), crc));
    EXPECT_EQ(crc, veskar2::crc32Update(0, big.data(), big.size()));
    EXPECT_FALSE(veskar2::crc32File((folder / "none").string(), crc));
}

} // namespace
