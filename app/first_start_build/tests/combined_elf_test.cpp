/*
 * Exercises embedOverlays, which writes overlays into the empty segments a boot ELF reserves for
 * them, and elfWordAt, which reads the word at a memory address through the loadable segments. The
 * fixture tests write the combined file to disk and compare it with what readelf and objdump
 * print, parsed by readElf() and objdumpWords(). The other tests build tiny ELF images in memory,
 * or overlays of chosen sizes, to reach the limits of size, alignment and 32-bit arithmetic.
 * Results of embedOverlays go through embed(), which turns a failure into text.
 */
#include "veskar2/combined_elf.h"

#include "build_fixture.h"
#include "elf_fixture.h"
#include "overlay_fixture.h"
#include "veskar2/recomp_config.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = VX_FIXTURE_DIR;

veskar2::OverlayFile overlayFile(const vxtest::OverlaySpec& spec) {
    veskar2::OverlayFile o;
    o.number = spec.number;
    o.loadAddress = spec.loadAddress;
    o.name = spec.name;
    o.fileName = vxtest::fileNameOf(spec);
    o.contents = vxtest::overlayBytes(spec);
    // Needs the contents first: the two lengths add up to the whole file, header included.
    o.firstLength = static_cast<std::uint32_t>(o.contents.size()) - spec.secondLength;
    o.secondLength = spec.secondLength;
    return o;
}

// The fixture overlays: their code as the cross compiler made it, behind
// the header.
veskar2::OverlayFile fixtureOverlay(const std::string& which) {
    // "app" keeps the defaults of OverlaySpec, which the tests below expect to mean number 1 at
    // 0x800000.
    vxtest::OverlaySpec spec;
    if (which == "two") {
        spec.number = 2;
        spec.loadAddress = 0x900000;
        spec.name = "two.bin";
    }
    spec.body = vxtest::readFile(fixtures / ("overlay_" + which + ".code"));
    return overlayFile(spec);
}

struct Section {
    std::string type;
    std::uint32_t addr = 0, offset = 0, size = 0;
    std::string flags;
};
struct Segment {
    std::uint32_t offset = 0, vaddr = 0, filesz = 0, memsz = 0;
    std::string flags;
};

// readelf's view of the file.
struct ReadElf {
    std::map<std::string, Section> sections;
    // In the order of the program header table; the tests pick segments by index.
    std::vector<Segment> loads;
};

ReadElf readElf(const fs::path& file) {
    std::string out;
    // -W keeps a table row on one line, which the parser below depends on. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    EXPECT_EQ(vxtest::runProgram({VX_READELF, "-lSW", file.string()}, &out), 0);
    ReadElf r;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string first;
        f >> first;
        if (first == "[") {
            f >> first; // "[ 1]" reads as "[" and "1]"
        }
        // Skips the column titles and section 0, whose empty name would shift the fields that
        // follow.
        if (first.size() > 1 && first.back() == ']' && first != "[Nr]" && first != "0]") {
            std::string name, addr, off, size, es;
            Section s;
            f >> name >> s.type >> addr >> off >> size >> es;
            std::string flags;
            // The flags column can be blank, so the rest of the line is taken and its first word
            // tested. With "AX 0 0 16" that word is "AX"; with "0 0 1" it is the number of the
            // next column, which holds no flag letter and is cleared.
            std::getline(f, flags);
            std::istringstream rest(flags);
            rest >> s.flags;
            if (s.flags.find_first_not_of("WAXMSILOGTCxoEDp") != std::string::npos) {
                s.flags.clear();
            }
            s.addr = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
            s.offset = static_cast<std::uint32_t>(std::stoul(off, nullptr, 16));
            s.size = static_cast<std::uint32_t>(std::stoul(size, nullptr, 16));
            r.sections[name] = s;
        } else if (first == "LOAD") {
            std::string off, vaddr, paddr, filesz, memsz;
            // The physical address is read just to step over its column.
            f >> off >> vaddr >> paddr >> filesz >> memsz;
            Segment g;
            g.offset = static_cast<std::uint32_t>(std::stoul(off, nullptr, 16));
            g.vaddr = static_cast<std::uint32_t>(std::stoul(vaddr, nullptr, 16));
            g.filesz = static_cast<std::uint32_t>(std::stoul(filesz, nullptr, 16));
            g.memsz = static_cast<std::uint32_t>(std::stoul(memsz, nullptr, 16));
            std::string rest;
            std::getline(f, rest);
            // The flags are printed with gaps and followed by the alignment: " R E 0x10000" is cut
            // to " R E " and then squeezed to "RE".
            g.flags = rest.substr(0, rest.find("0x"));
            g.flags.erase(std::remove(g.flags.begin(), g.flags.end(), ' '), g.flags.end());
            r.loads.push_back(g);
        }
    }
    return r;
}

// objdump's words of one section, by address.
std::map<std::uint32_t, std::uint32_t> objdumpWords(const fs::path& file,
                                                    const std::string& section) {
    std::string out;
    // Without -z, objdump prints a run of zero words as "...", and those addresses would be absent
    // from the map.
    EXPECT_EQ(vxtest::runProgram({VX_MIPS_OBJDUMP, "-d", "-z", "-j", section, file.string()}, &out),
              0);
    std::map<std::uint32_t, std::uint32_t> words;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // An instruction row looks like "  800080:" then a tab and the word. Label rows start in
        // the first column and are dropped here.
        const std::size_t colon = line.find(":\t");
        if (colon == std::string::npos || line.empty() || line[0] != ' ') {
            continue;
        }
        std::istringstream rest(line.substr(colon + 2));
        std::string word;
        rest >> word;
        // An instruction is printed as eight hex digits, which leaves out rows of another shape.
        if (word.size() == 8) {
            words[static_cast<std::uint32_t>(std::stoul(line.substr(0, colon), nullptr, 16))] =
                static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
        }
    }
    return words;
}

// One string carries both outcomes. An ELF begins with byte 0x7f, so rfind("error", 0), which
// looks at position 0 alone, cannot mistake an image for a failure.
std::string embed(const std::string& boot, const veskar2::OverlayList& overlays) {
    std::string out;
    std::string error;
    return veskar2::embedOverlays(boot, overlays, out, error) ? out : "error: " + error;
}

// Guards what the later tests take for granted: segments 1 to 3 are the reservations, with room
// for 0x4000, 0x2000 and 0x1000 bytes, the last two sharing address 0x900000.
TEST(CombinedElf, TheFixtureReservesEmptySegmentsAndSections) {
    const ReadElf r = readElf(fixtures / "boot.elf");
    ASSERT_EQ(r.sections.count(".ovl001"), 1u);
    EXPECT_EQ(r.sections.at(".ovl001").addr, 0x800000u);
    EXPECT_EQ(r.sections.at(".ovl001").size, 0u);
    EXPECT_EQ(r.sections.at(".ovl002").addr, 0x900000u);
    EXPECT_EQ(r.sections.at(".ovl002b").addr, 0x900000u);
    // ASSERT, since the lines below index up to loads[3].
    ASSERT_EQ(r.loads.size(), 4u);
    EXPECT_EQ(r.loads[1].vaddr, 0x800000u);
    EXPECT_EQ(r.loads[1].filesz, 0u);
    EXPECT_EQ(r.loads[1].memsz, 0x4000u);
    EXPECT_EQ(r.loads[2].memsz, 0x2000u);
    EXPECT_EQ(r.loads[3].memsz, 0x1000u);
}

TEST(CombinedElf, TheOverlaysCodeIsLoadableAtItsAddress) {
    const std::string boot = vxtest::readFile(fixtures / "boot.elf");
    const veskar2::OverlayFile app = fixtureOverlay("app");
    const veskar2::OverlayFile two = fixtureOverlay("two");
    vxtest::TempFolder dir;
    const fs::path out = dir.path() / "SLUS_297.13.ovl002.elf";
    const std::string combined = embed(boot, {app, two});
    ASSERT_EQ(combined.rfind("error", 0), std::string::npos) << combined;
    vxtest::writeFile(out, combined);

    const ReadElf r = readElf(out);
    struct Expect {
        const char* section;
        const veskar2::OverlayFile* overlay;
        std::size_t load;
    };
    // Pairs a section with the segment that must describe the same bytes; both tables have to be
    // updated together.
    for (const Expect& e : {Expect{".ovl001", &app, 1}, Expect{".ovl002", &two, 2}}) {
        const Section& s = r.sections.at(e.section);
        EXPECT_EQ(s.type, "PROGBITS");
        EXPECT_EQ(s.flags, "AX") << e.section;
        EXPECT_EQ(s.size, e.overlay->contents.size());
        // Both load addresses are multiples of 0x10000, so a matching file offset is one too.
        EXPECT_EQ(s.offset % 0x10000, 0u) << "aligned like its address";
        const Segment& g = r.loads[e.load];
        EXPECT_EQ(g.offset, s.offset);
        EXPECT_EQ(g.filesz, e.overlay->contents.size());
        EXPECT_EQ(g.flags, "RE");
        EXPECT_EQ(combined.substr(s.offset, s.size), e.overlay->contents);
    }
    // The second reservation at 0x900000 is still free.
    EXPECT_EQ(r.sections.at(".ovl002b").size, 0u);
    EXPECT_EQ(r.loads[3].filesz, 0u);

    // objdump sees the overlays' code where their own links put it, and the
    // configuration's word reader agrees with it word for word.
    for (const auto& [section, which] :
         {std::pair<std::string, std::string>{".ovl001", "app"}, {".ovl002", "two"}}) {
        const auto words = objdumpWords(out, section);
        const auto own = objdumpWords(fixtures / ("overlay_" + which + ".elf"), ".text");
        // An empty map would let the loop below pass without comparing a word.
        ASSERT_FALSE(own.empty());
        // Goes from the overlay's own link to the combined file, not the reverse: the section also
        // holds the header, which the own .text lacks.
        for (const auto& [address, word] : own) {
            ASSERT_EQ(words.count(address), 1u) << std::hex << address;
            EXPECT_EQ(words.at(address), word) << std::hex << address;
        }
        // Here the header's words are covered as well, since they are part of the embedded
        // section.
        for (const auto& [address, word] : words) {
            std::uint32_t read = 0;
            EXPECT_TRUE(veskar2::elfWordAt(combined, address, read)) << std::hex << address;
            EXPECT_EQ(read, word) << std::hex << address;
        }
    }
    // Never read: memory past a segment's file bytes.
    std::uint32_t word = 0;
    // The first address is just behind the overlay but within the 0x4000 bytes of memory. The
    // second is where the code starts after the 0x80 byte header, in a boot file whose segment
    // still has no file bytes.
    EXPECT_FALSE(veskar2::elfWordAt(combined, 0x800000 + app.contents.size(), word));
    EXPECT_FALSE(veskar2::elfWordAt(boot, 0x800080, word));
}

TEST(CombinedElf, SizesAndSharedAddresses) {
    const std::string boot = vxtest::readFile(fixtures / "boot.elf");
    // The length is that of the whole file. The header takes 128 bytes of it, so 0x4000 gives a
    // body of 0x3F80; a length under 128 would wrap.
    const auto sized = [](std::uint32_t address, std::size_t length, std::uint32_t number) {
        vxtest::OverlaySpec spec;
        spec.number = number;
        spec.loadAddress = address;
        spec.body = std::string(length - 128, '\x11');
        return overlayFile(spec);
    };
    const veskar2::OverlayFile exact = sized(0x800000, 0x4000, 1);
    const veskar2::OverlayFile over = sized(0x800000, 0x4001, 1);
    const veskar2::OverlayFile at9a = sized(0x900000, 0x1000, 2);
    const veskar2::OverlayFile at9b = sized(0x900000, 0x1000, 3);
    const veskar2::OverlayFile at9c = sized(0x900000, 0x800, 4);
    // Fits the 0x2000 reservation but not the 0x1000 one, which makes the order of the list
    // matter.
    const veskar2::OverlayFile at9big = sized(0x900000, 0x1800, 5);
    const veskar2::OverlayFile nowhere = sized(0xA00000, 0x200, 6);
    struct Case {
        const char* what;
        veskar2::OverlayList overlays;
        std::string error; // empty: it is placed
    };
    // Overlays are placed in list order and are not rearranged to fit. With at9b first, its 0x1000
    // bytes occupy the 0x2000 segment, and at9big is left with 0x1000 for its 0x1800 bytes. The
    // error names the overlay that found no place, not the one that took it.
    const std::vector<Case> cases = {
        {"exactly the segment's size", {exact}, ""},
        {"one byte more",
         {over},
         "001_app.bin: no empty segment at its load address is large enough"},
        {"two at one address use both reservations", {at9a, at9b}, ""},
        {"a third finds none free",
         {at9a, at9b, at9c},
         "004_app.bin: no empty segment at its load address is large enough"},
        // The first free segment that is large enough is taken: 0x1800
        // only fits the first.
        {"the larger one first", {at9big, at9b}, ""},
        {"the smaller one first takes the larger segment",
         {at9b, at9big},
         "005_app.bin: no empty segment at its load address is large enough"},
        {"no reservation at the address",
         {nowhere},
         "006_app.bin: no empty segment at its load address is large enough"},
        {"nothing to place", {}, ""},
    };
    for (const Case& c : cases) {
        const std::string out = embed(boot, c.overlays);
        if (c.error.empty()) {
            EXPECT_EQ(out.rfind("error", 0), std::string::npos) << c.what << ": " << out;
        } else {
            EXPECT_EQ(out, "error: " + c.error) << c.what;
        }
    }
    // The input stays as it was, and a second call gives the same bytes.
    const std::string before = boot;
    EXPECT_EQ(embed(boot, {exact, at9a}), embed(boot, {exact, at9a}));
    EXPECT_EQ(boot, before);
    // With nothing to place, not even padding is added.
    EXPECT_EQ(embed(boot, {}), boot);
}

TEST(CombinedElf, AlignmentAndHeaderChecks) {
    vxtest::OverlaySpec spec;
    spec.body = std::string(0x100, '\x22');
    const veskar2::OverlayFile overlay = overlayFile(spec);
    // The length sets the size of the image, and the overlay lands at that size rounded up to the
    // alignment. One program header and one section header put the tables at 52 and 84, which the
    // offsets checked below rely on.
    const auto elfWith = [](std::uint32_t phAlign, std::uint32_t shAlign, std::size_t length) {
        vxtest::ProgramHeader p;
        p.vaddr = 0x800000;
        p.memsz = 0x1000;
        p.align = phAlign;
        vxtest::SectionHeader s;
        s.addr = 0x800000;
        s.addralign = shAlign;
        return vxtest::smallElf({p}, {s}, length);
    };
    struct Case {
        const char* what;
        std::string elf;
        std::string error;
        std::uint32_t offset; // where the overlay lands
    };
    std::string notElf = elfWith(16, 1, 0x400);
    // These copies each spoil one header field. Byte 4 is the class, where 2 means 64-bit, and
    // byte 5 the byte order, where 2 means big-endian.
    notElf[0] = 'X';
    std::string bigEndian = elfWith(16, 1, 0x400);
    bigEndian[5] = 2;
    std::string elf64 = elfWith(16, 1, 0x400);
    elf64[4] = 2;
    std::string phSize = elfWith(16, 1, 0x400);
    // Offset 42 is e_phentsize; 56 is the size of a 64-bit program header, where 32 is expected.
    phSize[42] = 56;
    std::string phWraps = elfWith(16, 1, 0x400);
    // Offset 28 is e_phoff. A bound checked in 32 bits would see an end of 16 and accept the
    // table.
    vxtest::putLe32(phWraps, 28, 0xFFFFFFF0u); // + 1 × 32 wraps to 16 in 32 bits
    std::string shWraps = elfWith(16, 1, 0x400);
    vxtest::putLe32(shWraps, 32, 0xFFFFFFE0u); // + 1 × 40 wraps to 8 in 32 bits
    // With length 0 the image ends with the section header table, so one byte less cuts into it.
    std::string shPast = elfWith(16, 1, 0);
    shPast.resize(shPast.size() - 1);
    // The alignment used is the largest of the segment's, the section's and 16: from 0x1234, 0x80
    // gives 0x1280, 0x100 gives 0x1300 and 16 gives 0x1240. The "short" image has a valid magic,
    // class and byte order, so its length alone is at fault; its literal is split because the E
    // would otherwise be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"0x80 aligned, from 0x1234", elfWith(0x80, 1, 0x1234), "", 0x1280},
        {"already aligned", elfWith(0x80, 1, 0x1280), "", 0x1280},
        {"the section's alignment counts too", elfWith(1, 0x100, 0x1234), "", 0x1300},
        {"0 and 1 still give 16", elfWith(0, 1, 0x1234), "", 0x1240},
        {"1 MiB", elfWith(0x100000, 1, 0x1234), "", 0x100000},
        {"over 1 MiB", elfWith(0x200000, 1, 0x1234), "001_app.bin: odd alignment", 0},
        {"not a power of two", elfWith(48, 1, 0x1234), "001_app.bin: odd alignment", 0},
        {"short",
         std::string("\x7f"
                     "ELF\x01\x01",
                     6),
         "the boot program is not a 32-bit little-endian ELF", 0},
        {"no magic", notElf, "the boot program is not a 32-bit little-endian ELF", 0},
        {"big-endian", bigEndian, "the boot program is not a 32-bit little-endian ELF", 0},
        {"64-bit", elf64, "the boot program is not a 32-bit little-endian ELF", 0},
        {"program header size", phSize, "unexpected ELF header sizes", 0},
        {"program headers wrap", phWraps, "unexpected ELF header sizes", 0},
        {"section headers wrap", shWraps, "unexpected ELF header sizes", 0},
        {"section headers past the end", shPast, "unexpected ELF header sizes", 0},
    };
    for (const Case& c : cases) {
        const std::string out = embed(c.elf, {overlay});
        if (!c.error.empty()) {
            EXPECT_EQ(out, "error: " + c.error) << c.what;
            continue;
        }
        ASSERT_EQ(out.rfind("error", 0), std::string::npos) << c.what << ": " << out;
        // The overlay is the last thing in the file, with nothing after it.
        EXPECT_EQ(out.size(), c.offset + overlay.contents.size()) << c.what;
        EXPECT_EQ(out.substr(c.offset), overlay.contents) << c.what;
        // The gap up to the aligned offset must be zeros: from 0x1234 to 0x1280 that is 0x4C
        // bytes.
        EXPECT_EQ(out.substr(c.elf.size(), c.offset - c.elf.size()),
                  std::string(c.offset - c.elf.size(), '\0'))
            << c.what;
        // Program header fields, from 52: p_offset at 4, p_filesz at 16, p_memsz at 20 and p_flags
        // at 24, where 5 is read plus execute.
        EXPECT_EQ(vxtest::wordAt(out, 52 + 4), c.offset) << c.what;
        EXPECT_EQ(vxtest::wordAt(out, 52 + 16), overlay.contents.size()) << c.what;
        EXPECT_EQ(vxtest::wordAt(out, 52 + 24), 5u) << c.what;
        EXPECT_EQ(vxtest::wordAt(out, 52 + 20), 0x1000u) << c.what << ": p_memsz stays";
        // Section header fields, from 84: sh_type at 4, where 1 is PROGBITS, sh_flags at 8, where
        // 6 is alloc plus execute, sh_offset at 16 and sh_size at 20.
        EXPECT_EQ(vxtest::wordAt(out, 84 + 4), 1u) << c.what;
        EXPECT_EQ(vxtest::wordAt(out, 84 + 8), 6u) << c.what;
        EXPECT_EQ(vxtest::wordAt(out, 84 + 16), c.offset) << c.what;
        EXPECT_EQ(vxtest::wordAt(out, 84 + 20), overlay.contents.size()) << c.what;
    }
}

TEST(ElfWordAt, SegmentsAndBounds) {
    struct Case {
        const char* what;
        std::vector<vxtest::ProgramHeader> phs;
        std::uint32_t address;
        bool found;
        std::uint32_t word;
    };
    // The file's words at 0x100 hold their own offsets.
    const auto ph = [](std::uint32_t type, std::uint32_t offset, std::uint32_t vaddr,
                       std::uint32_t filesz, std::uint32_t memsz) {
        vxtest::ProgramHeader p;
        p.type = type;
        p.offset = offset;
        p.vaddr = vaddr;
        p.filesz = filesz;
        p.memsz = memsz;
        return p;
    };
    // A hit is read at offset + (address - vaddr): for the last word, 0x100 + 0xFC = 0x1FC. For
    // address 0x10 below the segment at 0xFFFFF000, that distance wraps to 0x1010 in 32 bits,
    // which is under 0x2000, so the address must be compared with the start first. In the last
    // case 0x3FE + 4 is 0x402, past the 0x400 bytes of the file.
    const std::vector<Case> cases = {
        {"first word", {ph(1, 0x100, 0x400000, 0x100, 0x100)}, 0x400000, true, 0x100},
        {"last word", {ph(1, 0x100, 0x400000, 0x100, 0x100)}, 0x4000FC, true, 0x1FC},
        {"past the file bytes, inside memory",
         {ph(1, 0x100, 0x400000, 0x100, 0x200)},
         0x400100,
         false,
         0},
        {"below the segment", {ph(1, 0x100, 0x400000, 0x100, 0x100)}, 0x3FFFFC, false, 0},
        {"not loadable is passed over",
         {ph(4, 0x180, 0x400000, 0x100, 0x100), ph(1, 0x100, 0x400000, 0x100, 0x100)},
         0x400000,
         true,
         0x100},
        {"the first loadable one wins",
         {ph(1, 0x180, 0x400000, 0x10, 0x10), ph(1, 0x100, 0x400000, 0x100, 0x100)},
         0x400000,
         true,
         0x180},
        // In 32 bits the offset + 4 wraps to 2 and passes the bound.
        {"offset at the top", {ph(1, 0xFFFFFFFEu, 0x400000, 0x100, 0x100)}, 0x400000, false, 0},
        // In 32 bits 0x80000000 + 0x80000000 wraps to the file's start.
        {"offset plus distance wraps",
         {ph(1, 0x80000000u, 0x10000000u, 0x90000000u, 0x90000000u)},
         0x90000000u,
         false,
         0},
        // In 32 bits the end wraps to 0x1000 and the address is not held;
        // in 64 bits it is held, and its offset lies in the file.
        {"a segment whose end passes 4 GiB",
         {ph(1, 0x100, 0xFFFFF000u, 0x2000, 0x2000)},
         0xFFFFF000u,
         true,
         0x100},
        {"a wrapping segment holds nothing below its start",
         {ph(1, 0x100, 0xFFFFF000u, 0x2000, 0x2000)},
         0x10,
         false,
         0},
        {"the word crosses the end", {ph(1, 0x3FE, 0x400000, 0x100, 0x100)}, 0x400000, false, 0},
    };
    for (const Case& c : cases) {
        std::string elf = vxtest::smallElf(c.phs, {}, 0x400);
        // Starts at 0x100 to leave the headers intact. As a word equals its offset, the result
        // shows exactly where it was read, and so which segment was used.
        for (std::uint32_t at = 0x100; at + 4 <= 0x400; at += 4) {
            vxtest::putLe32(elf, at, at);
        }
        std::uint32_t word = 0;
        EXPECT_EQ(veskar2::elfWordAt(elf, c.address, word), c.found) << c.what;
        // On a miss the content of word is left unchecked.
        if (c.found) {
            EXPECT_EQ(word, c.word) << c.what;
        }
    }
    // A program header table that leaves the image ends the walk.
    std::string elf =
        vxtest::smallElf({ph(4, 0, 0, 0, 0), ph(1, 0x100, 0x400000, 0x100, 0x100)}, {}, 0x400);
    vxtest::putLe32(elf, 28, 0x3F0); // the second header would end past 0x400
    std::uint32_t word = 0;
    EXPECT_FALSE(veskar2::elfWordAt(elf, 0x400000, word));
    // 20 bytes are fewer than the 52 of an ELF header, so the answer must be false without reading
    // the table fields at 28 and beyond.
    EXPECT_FALSE(veskar2::elfWordAt(std::string(20, '\0'), 0, word));
}

} // namespace
