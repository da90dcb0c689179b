// The demo disc as the program meets it: the image the build made, its boot
// program with every name of the handler lists, the disc check and the
// extraction, the overlay split against the compiler folder's rows
// manifest, and the build's inputs up to the translated sources; and the
// same disc damaged in the ways a player's copy can be.
#include "abi_names/abi_names.h"
#include "build_fixture.h"
#include "demo_layout.h"
#include "platform/sha256.h"
#include "runtime/sound/sound_bank.h"
#include "veskar2/build_files.h"
#include "veskar2/combined_elf.h"
#include "veskar2/compiler_check.h"
#include "veskar2/disc_image.h"
#include "veskar2/disc_reading.h"
#include "veskar2/iso9660.h"
#include "veskar2/json_reader.h"
#include "veskar2/recomp_config.h"
#include "veskar2/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const fs::path kIso = VX_DEMO_ISO;
const fs::path kBoot = VX_DEMO_BOOT_ELF;
const fs::path kCompiler = VX_DEMO_COMPILER;

// Returns the names of global (T) and local (t) text symbols. The lines are read as address, type,
// name, split at white space. An undefined symbol has no address and would shift every field after
// it, so --defined-only is needed. A failed run of nm is recorded with EXPECT, since ASSERT can't
// be used in a function that returns a value.
std::set<std::string> functionSymbols(const fs::path& elf) {
    std::string listing;
    EXPECT_EQ(vxtest::runProgram({VX_MIPS_NM, "--defined-only", elf.string()}, &listing), 0);
    std::set<std::string> names;
    std::istringstream lines(listing);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        if (type == "T" || type == "t") {
            names.insert(name);
        }
    }
    return names;
}

// An open image with its root directory. The stream stays open because the files' contents are
// read through it later, by the extents in the entries.
struct Root {
    std::ifstream image;
    std::uint64_t size = 0;
    std::vector<veskar2::IsoDirEntry> entries;
    // Gives a pointer into `entries`, so it is valid as long as this Root lives and its list isn't
    // changed, and null when the name isn't listed. If two entries match, the last one wins, as
    // the loop doesn't stop at the first.
    const veskar2::IsoDirEntry* file(const char* name) const {
        const veskar2::IsoDirEntry* found = nullptr;
        for (const veskar2::IsoDirEntry& e : entries) {
            if (veskar2::isoNameEquals(e.name, name)) {
                found = &e;
            }
        }
        return found;
    }
};

// Needs a fresh Root for each image: open() on a stream that is already open fails.
bool readRoot(const fs::path& iso, Root& root) {
    root.image.open(iso, std::ios::binary);
    return veskar2::readIsoRootDirectory(root.image, root.size, root.entries);
}

// Finds a key by a linear search and gives the first match, or null. The pointer leads into
// `object`, which must outlive it, so don't pass a temporary.
const veskar2::JsonValue* member(const veskar2::JsonValue& object, const char* key) {
    for (const auto& [k, v] : object.members) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

// A manifest that can't be read is recorded as a failure but still returned. Callers must
// therefore check what member() finds in it before they use it.
veskar2::JsonValue rowsManifest() {
    veskar2::JsonValue manifest;
    EXPECT_TRUE(veskar2::readJsonObjectFile(kCompiler / "rows" / "manifest.json", manifest));
    return manifest;
}

TEST(DemoDisc, HoldsTheGamesFilesAndItsBootProgram) {
    Root root;
    ASSERT_TRUE(readRoot(kIso, root));
    for (const char* name : {"SLUS_297.13", "LINKDATA.BNS", "SYSTEM.CNF"}) {
        const veskar2::IsoDirEntry* e = root.file(name);
        // ASSERT, because the next line dereferences the entry. It also covers the boot program
        // and SYSTEM.CNF, whose lookups are dereferenced further down without another check.
        ASSERT_NE(e, nullptr) << name;
        EXPECT_FALSE(e->isDirectory) << name;
    }
    for (const char* name : {"DATA", "SOUND", "MODULES"}) {
        const veskar2::IsoDirEntry* e = root.file(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_TRUE(e->isDirectory) << name;
    }
    std::vector<std::uint8_t> boot;
    ASSERT_TRUE(veskar2::readIsoFile(root.image, *root.file("SLUS_297.13"), boot));
    EXPECT_EQ(std::string(boot.begin(), boot.end()), vxtest::readFile(kBoot));
    std::vector<std::uint8_t> cnf;
    ASSERT_TRUE(veskar2::readIsoFile(root.image, *root.file("SYSTEM.CNF"), cnf));
    // rfind with position 0 can match at the start alone, so this is a prefix test: the BOOT2 line
    // must come first, with its CR LF, and the lines after it are free.
    EXPECT_EQ(std::string(cnf.begin(), cnf.end()).rfind("BOOT2 = cdrom0:\\SLUS_297.13;1\r\n", 0),
              0u);
}

// Power of the tone at `hz`, by the Goertzel recurrence.
double powerAt(const std::vector<std::int16_t>& samples, double rate, double hz) {
    // The angle the tone advances per sample, in radians: 1000 Hz at 48000 samples a second gives
    // about 0.131.
    const double w = 2.0 * M_PI * hz / rate;
    double s1 = 0, s2 = 0;
    for (std::int16_t x : samples) {
        const double s0 = x + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude from the last two states. It isn't divided by the number of samples,
    // so a result means something only beside another one from the same clip.
    return s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
}

// The disc's VAG files, decoded as the sound bank decodes them: loud, as
// long as made, and their main frequency the one made.
TEST(DemoDisc, ToneAndClipDecodeToTheirFrequencies) {
    struct Case {
        const char* folder;
        const char* name;
        unsigned rate, ms;
        double hz;
    };
    const Case cases[] = {
        {"SOUND", "TONE.VAG", DEMO_TONE_RATE, DEMO_TONE_MS, DEMO_TONE_HZ},
        {"MODULES", "CLIP.VAG", DEMO_CLIP_RATE, DEMO_CLIP_MS, DEMO_CLIP_HZ},
    };
    Root root;
    ASSERT_TRUE(readRoot(kIso, root));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<veskar2::IsoDirEntry> entries;
        const veskar2::IsoDirEntry* folder = root.file(c.folder);
        ASSERT_NE(folder, nullptr);
        // Root::file searches the root directory alone, so the folder's own extent is read into a
        // list here and searched by hand. `vag` points into that list, which must stay in scope
        // until the file is read.
        ASSERT_TRUE(veskar2::readIsoDirectory(root.image, root.size, folder->extentLba,
                                              folder->size, entries));
        const veskar2::IsoDirEntry* vag = nullptr;
        for (const veskar2::IsoDirEntry& e : entries) {
            if (veskar2::isoNameEquals(e.name, c.name)) {
                vag = &e;
            }
        }
        ASSERT_NE(vag, nullptr);
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(veskar2::readIsoFile(root.image, *vag, bytes));
        veskar2::SoundClip clip;
        ASSERT_TRUE(veskar2::decodeVag(bytes.data(), bytes.size(), clip));
        EXPECT_EQ(clip.sampleRate, c.rate);
        // The samples the clip was made with, rounded down: 22050 Hz for 1500 ms gives 33075. The
        // rate is widened before the multiplication.
        const std::size_t made = std::size_t{c.rate} * c.ms / 1000;
        EXPECT_GE(clip.samples.size(), made);
        // A VAG block holds 28 samples and the last one is filled up, so at most 27 samples are
        // added. 33075 samples need 1182 blocks, which decode to 33096, 21 more than made.
        EXPECT_LT(clip.samples.size(), made + 28);
        double energy = 0;
        for (std::int16_t x : clip.samples) {
            energy += static_cast<double>(x) * x;
        }
        // The root mean square, on the 16-bit scale; a sine reaches 4000 at a peak of about 5657.
        // An empty clip gives 0/0, a NaN, and fails here as well.
        EXPECT_GT(std::sqrt(energy / static_cast<double>(clip.samples.size())), 4000.0);
        const double tone = powerAt(clip.samples, clip.sampleRate, c.hz);
        // The neighbours at 0.8 and 1.25 catch a shifted pitch, the multiples and the half catch
        // distortion. Each must have less than a fiftieth of the tone's power.
        for (double other : {c.hz * 0.5, c.hz * 0.8, c.hz * 1.25, c.hz * 2.0, c.hz * 3.0}) {
            EXPECT_GT(tone, 50 * powerAt(clip.samples, clip.sampleRate, other)) << other << " Hz";
        }
    }
}

// The SDK is made from the handler lists: every name of both tables is a
// function of the boot program, for the analyzer to find.
TEST(DemoDisc, BootProgramHasEveryHandlerName) {
    const std::set<std::string> symbols = functionSymbols(kBoot);
    std::vector<std::string> missing;
    for (std::string_view name : veskar2::syscallHandlerNames) {
        // The set is keyed by std::string and has no lookup by string_view, hence the copy.
        if (symbols.count(std::string(name)) == 0) {
            missing.emplace_back(name);
        }
    }
    for (std::string_view name : veskar2::stubHandlerNames) {
        if (symbols.count(std::string(name)) == 0) {
            missing.emplace_back(name);
        }
    }
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, the first " << missing.front();
}

TEST(DemoDisc, TheDiscCheckAcceptsItAndExtractsTheBootProgram) {
    std::string reason;
#ifdef VX_RELEASE_IDENTITY
    // Returns from the test, so in such a build the checks below are compiled but don't run.
    GTEST_SKIP() << "this build's disc identity is a release's, not the demo disc's";
#endif
    EXPECT_TRUE(veskar2::checkDiscImage(kIso, reason)) << reason;
    vxtest::TempFolder dir;
    // The folders game/disc aren't made here: the extraction has to create them. It also puts
    // SYSTEM.CNF and the MODULES folder beside the boot program, as the checks below expect.
    const fs::path target = dir.path() / "game" / "disc" / "SLUS_297.13";
    std::string error, warning;
    ASSERT_TRUE(veskar2::extractBootProgram(kIso, target, error, warning)) << error;
    EXPECT_EQ(warning, "");
    EXPECT_EQ(vxtest::readFile(target), vxtest::readFile(kBoot));
    EXPECT_TRUE(fs::is_regular_file(target.parent_path() / "SYSTEM.CNF"));
    for (const char* module :
         {"SIO2MAN.IRX", "PADMAN.IRX", "MCMAN.IRX", "MCSERV.IRX", "LIBSD.IRX", "CLIP.VAG"}) {
        EXPECT_TRUE(fs::is_regular_file(target.parent_path() / "MODULES" / module)) << module;
    }
}

// From the disc and the compiler folder to the translated sources, the way
// the build's first steps take them.
TEST(DemoDisc, BuildInputsFromTheDiscAndTheCompilerFolder) {
    std::string error;
    ASSERT_TRUE(veskar2::checkCompilerManifest(kCompiler, error, true)) << error;
    veskar2::RecompOverrides overrides;
    ASSERT_TRUE(veskar2::loadRecompOverrides(kCompiler / "recomp_overrides.json", overrides, error))
        << error;
    const veskar2::JsonValue manifest = rowsManifest();
    const veskar2::JsonValue* rows = member(manifest, "rows_sha256");
    const veskar2::JsonValue* overlays = member(manifest, "overlay_files_sha256");
    const veskar2::JsonValue* bootDigest = member(manifest, "boot_elf_sha256");
    // The three pointers lead into `manifest`, which therefore stays in scope for the whole test.
    ASSERT_TRUE(rows != nullptr && overlays != nullptr && bootDigest != nullptr);
    for (const auto& [name, digest] : rows->members) {
        EXPECT_EQ(digest.string, veskar2::sha256OfFile(kCompiler / "rows" / name)) << name;
    }

    Root root;
    ASSERT_TRUE(readRoot(kIso, root));
    std::vector<std::uint8_t> bootBytes;
    ASSERT_TRUE(veskar2::readIsoFile(root.image, *root.file("SLUS_297.13"), bootBytes));
    const std::string boot(bootBytes.begin(), bootBytes.end());
    // Ties the rows to this boot program: their addresses describe these exact bytes and no
    // others.
    EXPECT_EQ(veskar2::sha256OfBytes(boot), bootDigest->string);
    // Nothing in this test raises the flag, so the split and both tool runs go on to their end.
    veskar2::BuildStopFlag stop{0};
    std::vector<veskar2::OverlayFile> split;
    ASSERT_TRUE(veskar2::splitOverlayArchive(root.image, *root.file("LINKDATA.BNS"), *overlays,
                                             stop, split, error))
        << error;
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].fileName, "001_app.bin");
    EXPECT_EQ(split[0].loadAddress, 0x800000u);

    // The app ELF, elfsift from the compiler folder, and the resident
    // configuration.
    vxtest::TempFolder dir;
    // The tools run inside these folders and get relative names: elfsift works in ana, mipxlate in
    // gen, and their output is looked for there. Renaming a folder means changing the ../ana paths
    // below too.
    const fs::path work = dir.path() / "build.tmp";
    for (const char* sub : {"ana", "gen", "logs"}) {
        fs::create_directories(work / sub);
    }
    std::string appElf;
    ASSERT_TRUE(veskar2::embedOverlays(boot, {split[0]}, appElf, error)) << error;
    ASSERT_TRUE(veskar2::writeWholeFile(work / "ana" / "SLUS_297.13.app.elf", appElf));
    veskar2::ProcessJob job;
    const std::vector<std::string> environment = veskar2::toolEnvironment();
    ASSERT_EQ(veskar2::runTool(job,
                               {(kCompiler / "elfsift").string(), "SLUS_297.13.app.elf",
                                "veskar2_analyzer.toml"},
                               work / "ana", work / "logs" / "analyzer.log", &environment, stop),
              0)
        << vxtest::readFile(work / "logs" / "analyzer.log");
    const std::string analyzer = vxtest::readFile(work / "ana" / "veskar2_analyzer.toml");
    bool found = false;
    const std::vector<std::string> stubs =
        veskar2::tomlStringArray(veskar2::splitLines(analyzer), "stubs", found);
    ASSERT_TRUE(found);
    // A floor instead of an exact count, so that the handler lists can change without touching
    // this test.
    EXPECT_GE(stubs.size(), 200u);

    const std::string residentRows = vxtest::readFile(kCompiler / "rows" / "resident.csv");
    std::set<std::uint32_t> starts;
    for (const std::string& line : veskar2::splitLines(residentRows)) {
        const std::size_t a = line.find(',');
        const std::size_t b = line.find(',', a + 1);
        // Takes the second column as hex: "f,0x800080,0x8000A0,0x20" has its commas at 1 and 10
        // and yields 0x800080. The heading must be skipped, since stoul throws on "Start". A line
        // without a comma leaves both positions at npos.
        if (a != std::string::npos && b != std::string::npos && line != "Name,Start,End,Size") {
            starts.insert(
                static_cast<std::uint32_t>(std::stoul(line.substr(a + 1, b - a - 1), nullptr, 16)));
        }
    }
    ASSERT_TRUE(veskar2::writeWholeFile(work / "ana" / "resident.csv", residentRows));
    std::string resident;
    // The paths go into the configuration as written and are resolved from gen, where mipxlate
    // runs, not from ana, where the configuration is stored.
    ASSERT_TRUE(veskar2::makeResidentConfig(analyzer, "../ana/SLUS_297.13.app.elf",
                                            "../ana/resident.csv", ".", appElf, overrides, starts,
                                            resident, error))
        << error;
    ASSERT_TRUE(veskar2::writeWholeFile(work / "ana" / "veskar2.toml", resident));

    // The app overlay is translated with the resident set: its entry is a
    // resident row, and no overlay set names it, since a set's combined ELF
    // holds the app overlay beside the set's own overlay, as the build
    // makes it.
    EXPECT_EQ(starts.count(split[0].loadAddress + 128), 1u);
    for (const auto& [name, digest] : rows->members) {
        // Eleven characters are "ovl/", three digits and a four-character ending; "ovl/001.csv"
        // gives the number 1. Other names in the manifest are passed over.
        if (name.size() == 11 && name.rfind("ovl/", 0) == 0) {
            const unsigned long number = std::stoul(name.substr(4, 3));
            const auto own = std::find_if(split.begin(), split.end(), [&](const auto& overlay) {
                return overlay.number == number;
            });
            ASSERT_NE(own, split.end()) << name;
            std::string combined;
            EXPECT_TRUE(veskar2::embedOverlays(boot, {split[0], *own}, combined, error))
                << name << ": " << error;
        }
    }

    // mipxlate from the compiler folder translates the resident set.
    const fs::path log = work / "logs" / "resident.log";
    EXPECT_EQ(veskar2::runTool(job, {(kCompiler / "mipxlate").string(), "../ana/veskar2.toml"},
                               work / "gen", log, &environment, stop),
              0)
        << vxtest::readFile(log);
    EXPECT_TRUE(fs::exists(work / "gen" / "register_functions.cpp"));
}

// A copy of the image with `count` bytes at `offset` changed, or cut short.
fs::path damagedCopy(const fs::path& folder, std::uint64_t offset, std::size_t count,
                     bool truncate) {
    // Each call reuses this one name and overwrites the copy before it. A Root opened on an
    // earlier copy must be gone by then, which is why the cases below stand in blocks of their
    // own.
    const fs::path copy = folder / "damaged.iso";
    fs::copy_file(kIso, copy, fs::copy_options::overwrite_existing);
    // Here `offset` is the new length of the file, and `count` isn't used.
    if (truncate) {
        fs::resize_file(copy, offset);
        return copy;
    }
    // Opened for both reading and writing, which keeps the contents; with out alone the file would
    // be emptied.
    std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    f.read(bytes.data(), static_cast<std::streamsize>(count));
    for (char& c : bytes) {
        // XOR with a value other than zero changes every byte, whatever it held: 0x00 becomes
        // 0x5A, and 0x5A becomes 0x00.
        c = static_cast<char>(c ^ 0x5A);
    }
    // The read moved the position that reading and writing share, so it goes back to `offset`. A
    // file stream also needs a seek between a read and a write.
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(count));
    return copy;
}

TEST(DemoDisc, DamagedCopiesAreRefusedWithTheirReasons) {
    Root good;
    ASSERT_TRUE(readRoot(kIso, good));
    const veskar2::IsoDirEntry archive = *good.file("LINKDATA.BNS");
    // Widened to 64 bits first: a 32-bit product would wrap from sector 2097152 on, at 4 GiB.
    const std::uint64_t overlayAt = static_cast<std::uint64_t>(archive.extentLba) * 2048 +
                                    2 * 2048; // the overlay's sector in the archive
    const veskar2::JsonValue manifest = rowsManifest();
    const veskar2::JsonValue* overlays = member(manifest, "overlay_files_sha256");
    ASSERT_NE(overlays, nullptr);
    veskar2::BuildStopFlag stop{0};
    vxtest::TempFolder dir;

    // One byte of the overlay's code.
    {
        Root root;
        // Byte 130 is the third byte behind the 128-byte header. The header stays intact, so the
        // split gets as far as comparing the digest.
        ASSERT_TRUE(readRoot(damagedCopy(dir.path(), overlayAt + 130, 1, false), root));
        std::vector<veskar2::OverlayFile> split;
        std::string error;
        EXPECT_FALSE(veskar2::splitOverlayArchive(root.image, *root.file("LINKDATA.BNS"), *overlays,
                                                  stop, split, error));
        EXPECT_EQ(error, "001_app.bin differs");
    }
    // The overlay's header: its end addresses no longer agree.
    {
        Root root;
        ASSERT_TRUE(readRoot(damagedCopy(dir.path(), overlayAt + 24, 4, false), root));
        std::vector<veskar2::OverlayFile> split;
        std::string error;
        EXPECT_FALSE(veskar2::splitOverlayArchive(root.image, *root.file("LINKDATA.BNS"), *overlays,
                                                  stop, split, error));
        // The digest of these bytes is wrong too; this message shows that the header is checked
        // before it.
        EXPECT_EQ(error, "overlay 1: unexpected header layout");
    }
    // A boot program other than the one the rows manifest pins.
    {
        Root root;
        ASSERT_TRUE(readRoot(
            damagedCopy(dir.path(),
                        static_cast<std::uint64_t>(good.file("SLUS_297.13")->extentLba) * 2048 +
                            0x1000,
                        4, false),
            root));
        std::vector<std::uint8_t> boot;
        ASSERT_TRUE(veskar2::readIsoFile(root.image, *root.file("SLUS_297.13"), boot));
        EXPECT_NE(veskar2::sha256OfBytes(std::string(boot.begin(), boot.end())),
                  member(manifest, "boot_elf_sha256")->string);
        std::string reason;
#ifndef VX_RELEASE_IDENTITY
        EXPECT_FALSE(veskar2::checkDiscImage(dir.path() / "damaged.iso", reason));
        EXPECT_EQ(reason, "this build accepts only the project's demo disc (a player's build is "
                          "made for the US release's boot program: see the README)");
#endif
    }
    // Cut short inside LINKDATA.BNS: the archive is no longer listed, and the
    // disc check calls the image incomplete.
    {
        // The cut falls two sectors into the archive, so its directory entry now describes an
        // extent that runs past the end of the file.
        const fs::path cut = damagedCopy(dir.path(), overlayAt, 0, true);
        Root root;
        ASSERT_TRUE(readRoot(cut, root));
        EXPECT_EQ(root.file("LINKDATA.BNS"), nullptr);
        std::string reason;
        EXPECT_FALSE(veskar2::checkDiscImage(cut, reason));
        EXPECT_EQ(reason, "the file is incomplete (shorter than the disc it describes)");
    }
}

} // namespace
