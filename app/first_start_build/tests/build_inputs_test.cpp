// From a disc image made of the fixture boot program and its overlays to
// every input of the translation step, each checked by its oracle: readelf
// for the combined files, Python's tomllib and mipxlate for the
// configurations, clang for the registry source.
#include "build_fixture.h"
#include "overlay_fixture.h"
#include "veskar2/build_files.h"
#include "veskar2/combined_elf.h"
#include "veskar2/disc_reading.h"
#include "veskar2/iso9660.h"
#include "veskar2/overlay_registry_source.h"
#include "veskar2/recomp_config.h"
#include "veskar2/tool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = VX_FIXTURE_DIR;

// Name,Start,End,Size rows of a program's functions, from its symbols.
std::string functionRows(const fs::path& elf, std::set<std::uint32_t>* starts = nullptr,
                         const std::string& only = "") {
    std::string listing;
    // The -n option sorts by address, so the rows come out in ascending order of start.
    EXPECT_EQ(
        vxtest::runProgram({VX_MIPS_NM, "-S", "-n", "--defined-only", elf.string()}, &listing), 0);
    std::string rows = "Name,Start,End,Size\r\n";
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string start, size, type, name;
        // A symbol without a size has three fields instead of four: "00800000 T name" runs out
        // before the name is read and is skipped. Types T and t are global and local code.
        if (!(f >> start >> size >> type >> name) || (type != "T" && type != "t") ||
            (!only.empty() && name != only)) {
            continue;
        }
        const auto s = static_cast<std::uint32_t>(std::stoul(start, nullptr, 16));
        const auto n = static_cast<std::uint32_t>(std::stoul(size, nullptr, 16));
        char row[256];
        // End is the first address after the function: start 0x800010 with size 0x20 gives
        // "name,0x00800010,0x00800030,0x20".
        std::snprintf(row, sizeof row, "%s,0x%08X,0x%08X,0x%X\r\n", name.c_str(), s, s + n, n);
        rows += row;
        if (starts != nullptr) {
            starts->insert(s);
        }
    }
    return rows;
}

// The fixture overlays' bytes: their code behind an "MWo3" header.
std::string fixtureOverlay(std::uint32_t number, std::uint32_t address, const std::string& name,
                           const std::string& which) {
    vxtest::OverlaySpec spec;
    spec.number = number;
    spec.loadAddress = address;
    spec.name = name;
    // The parameter picks the code file, such as overlay_app.code, and is independent of the name
    // stored in the header.
    spec.body = vxtest::readFile(fixtures / ("overlay_" + which + ".code"));
    return vxtest::overlayBytes(spec);
}

// When a name occurs more than once, the last file wins; directories are passed over, and null
// means no match. The result points into the vector, so the vector must outlive it unchanged.
const veskar2::IsoDirEntry* lastFile(const std::vector<veskar2::IsoDirEntry>& entries,
                                     const char* name) {
    const veskar2::IsoDirEntry* found = nullptr;
    for (const veskar2::IsoDirEntry& e : entries) {
        if (!e.isDirectory && veskar2::isoNameEquals(e.name, name)) {
            found = &e;
        }
    }
    return found;
}

// One long chain in which each step feeds the next: disc image, overlays, combined ELFs,
// configurations, translation, registry. Steps whose result is needed later use ASSERT, so that a
// break stops the test where it happened.
TEST(BuildInputs, FromADiscImageToEveryConfiguration) {
    vxtest::TempFolder dir;
    const fs::path work = dir.path() / "build.tmp";
    // Made up front because writeWholeFile does not create parent folders and the tools are
    // started inside some of these.
    for (const char* sub : {"ana", "gen/audit", "gen/ovl/002", "elf/002", "logs"}) {
        fs::create_directories(work / sub);
    }

    // The disc: the boot program, its archive and a little more.
    const std::string boot = vxtest::readFile(fixtures / "boot.elf");
    // The load addresses lie 0x100000 apart, so both overlays fit into one ELF without overlapping
    // and the readelf check below can tell them apart.
    const std::string app = fixtureOverlay(1, 0x800000, "app.bin", "app");
    const std::string two = fixtureOverlay(2, 0x900000, "two.bin", "two");
    const fs::path staging = dir.path() / "disc";
    vxtest::writeFile(staging / "SLUS_297.13", boot);
    vxtest::writeFile(staging / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_297.13;1\n");
    // Filler stands before, between and after the overlays, so the splitter has to find them among
    // other content.
    vxtest::writeFile(
        staging / "LINKDATA.BNS",
        vxtest::ArchiveBuilder().filler(3).overlay(app).filler(5).overlay(two).filler(2).bytes());
    const fs::path image = dir.path() / "disc.iso";
    // The image is written by xorriso, so the ISO reader is tested against a writer that is not
    // part of this project.
    ASSERT_EQ(vxtest::runProgram(
                  {VX_XORRISO, "-as", "mkisofs", "-quiet", "-o", image.string(), staging.string()}),
              0);

    // The root, the boot program and the overlays.
    std::ifstream disc(image, std::ios::binary);
    std::uint64_t imageSize = 0;
    std::vector<veskar2::IsoDirEntry> root;
    ASSERT_TRUE(veskar2::readIsoRootDirectory(disc, imageSize, root));
    // Both pointers lead into root, which therefore has to stay unchanged until the archive has
    // been split.
    const veskar2::IsoDirEntry* bootEntry = lastFile(root, "SLUS_297.13");
    const veskar2::IsoDirEntry* archive = lastFile(root, "LINKDATA.BNS");
    ASSERT_TRUE(bootEntry != nullptr && archive != nullptr);
    std::vector<std::uint8_t> bootBytes;
    ASSERT_TRUE(veskar2::readIsoFile(disc, *bootEntry, bootBytes));
    ASSERT_EQ(std::string(bootBytes.begin(), bootBytes.end()), boot);
    // One flag serves the splitting, the tools and the parallel runs. It starts clear and is set
    // here only if a task of runJobs throws.
    veskar2::BuildStopFlag stop{0};
    std::vector<veskar2::OverlayFile> overlays;
    std::string error;
    ASSERT_TRUE(veskar2::splitOverlayArchive(
        disc, *archive, vxtest::digestsOf({{"001_app.bin", app}, {"002_two.bin", two}}), stop,
        overlays, error))
        << error;
    ASSERT_EQ(overlays.size(), 2u);
    // References into the vector: adding to overlays after this point could leave them dangling.
    const veskar2::OverlayFile& appOverlay = overlays[0];
    const veskar2::OverlayFile& twoOverlay = overlays[1];
    ASSERT_EQ(appOverlay.fileName, "001_app.bin");
    ASSERT_EQ(twoOverlay.fileName, "002_two.bin");

    // The app ELF and the overlay set's ELF.
    std::string appElf;
    // The app overlay goes in alone here and together with the second one below, the same two
    // combinations that the resident and overlay translations use.
    ASSERT_TRUE(veskar2::embedOverlays(boot, {appOverlay}, appElf, error)) << error;
    const fs::path appElfPath = work / "ana" / "SLUS_297.13.app.elf";
    ASSERT_TRUE(veskar2::writeWholeFile(appElfPath, appElf));
    std::string ovlElf;
    ASSERT_TRUE(veskar2::embedOverlays(boot, {appOverlay, twoOverlay}, ovlElf, error)) << error;
    ASSERT_TRUE(veskar2::writeWholeFile(work / "elf/002/SLUS_297.13.ovl002.elf", ovlElf));
    // Pairs each ELF with the load addresses its program headers must list.
    for (const auto& [file, loads] :
         {std::pair<fs::path, std::vector<std::string>>{appElfPath, {"0x00800000"}},
          {work / "elf/002/SLUS_297.13.ovl002.elf", {"0x00800000", "0x00900000"}}}) {
        std::string out;
        ASSERT_EQ(vxtest::runProgram({VX_READELF, "-lW", file.string()}, &out), 0);
        for (const std::string& address : loads) {
            // readelf prints the virtual and the physical address side by side, and the two are
            // equal here, so searching for the pair finds the segment's own line and not the entry
            // point.
            const std::size_t at = out.find(address + " " + address);
            ASSERT_NE(at, std::string::npos) << out;
            // Two addresses of 10 characters with a space after each make 22, which is where the
            // size in the file begins. 128 + 48 = 176 = 0xb0, printed as the seven characters
            // "0x000b0".
            EXPECT_EQ(out.substr(at + 22, 7), "0x000b0") << out; // 128 + 48 bytes
        }
    }

    // elfsift on the app ELF, as the build runs it.
    veskar2::ProcessJob job;
    // Runs get a pointer to this list, so it has to live until the last of them has ended.
    const std::vector<std::string> environment = veskar2::toolEnvironment();
    // File names are given without a folder because the tool works inside ana; the second is the
    // output that is read next.
    ASSERT_EQ(veskar2::runTool(job, {VX_ELFSIFT, "SLUS_297.13.app.elf", "veskar2_analyzer.toml"},
                               work / "ana", work / "logs" / "analyzer.log", &environment, stop),
              0)
        << vxtest::readFile(work / "logs" / "analyzer.log");
    const std::string analyzer = vxtest::readFile(work / "ana" / "veskar2_analyzer.toml");

    // The resident configuration with a few overrides.
    std::set<std::uint32_t> starts;
    // One call gives both the CSV rows and the set of function starts, so the two inputs of the
    // resident configuration agree.
    const std::string rows = functionRows(appElfPath, &starts);
    ASSERT_TRUE(veskar2::writeWholeFile(work / "ana" / "resident.csv", rows));
    bool found = false;
    const std::vector<std::string> stubs =
        veskar2::tomlStringArray(veskar2::splitLines(analyzer), "stubs", found);
    // Also makes sure that the first stub, which the override below takes, exists.
    ASSERT_GE(stubs.size(), 201u);
    veskar2::RecompOverrides overrides;
    // Unbinding takes one name off the stub list, which is why the count Python prints later is
    // one less than the analyzer's.
    overrides.unbind = {{stubs[0], "the guest copy is kept"}};
    std::set<std::uint32_t> twiceStart;
    // Called for the collected start alone; the returned rows are not needed.
    functionRows(appElfPath, &twiceStart, "vx_boot_twice");
    // Exactly one start must be found, otherwise the patch address taken from the set would be
    // missing or ambiguous.
    ASSERT_EQ(twiceStart.size(), 1u);
    const std::uint32_t twice = *twiceStart.begin();
    std::uint32_t word = 0;
    ASSERT_TRUE(veskar2::elfWordAt(appElf, twice, word));
    // The word read from the ELF stands in both places, so the patch goes through the
    // configuration without changing the function.
    overrides.patches = {{twice, word, word, "the same word again"}};
    std::string resident;
    ASSERT_TRUE(veskar2::makeResidentConfig(analyzer, "../ana/SLUS_297.13.app.elf",
                                            "../ana/resident.csv", ".", appElf, overrides, starts,
                                            resident, error))
        << error;
    ASSERT_TRUE(veskar2::writeWholeFile(work / "ana" / "veskar2.toml", resident));

    // The audit set and the overlay set.
    ASSERT_TRUE(veskar2::writeWholeFile(work / "ana" / "audit.csv",
                                        functionRows(appElfPath, nullptr, "vx_boot_twice")));
    ASSERT_TRUE(veskar2::writeWholeFile(work / "ana" / "audit.toml", veskar2::auditConfigText()));
    // The rows come from the symbols of the overlay's own ELF, while the configuration below names
    // the combined ELF as the program to translate. Both must use the same addresses.
    ASSERT_TRUE(veskar2::writeWholeFile(work / "elf/002/overlay.csv",
                                        functionRows(fixtures / "overlay_two.elf")));
    // The paths are seen from gen/ovl/002, where mipxlate runs, and not from the folder of
    // overlay.toml. Climbing three levels from elf/002 would lead out of build.tmp.
    ASSERT_TRUE(veskar2::writeWholeFile(
        work / "elf/002/overlay.toml",
        veskar2::overlayConfigText(twoOverlay, "002", "../../../elf/002/SLUS_297.13.ovl002.elf",
                                   "../../../elf/002/overlay.csv", ".")));
    ASSERT_TRUE(veskar2::writeWholeFile(work / "gen/ovl/overlay_registry.cpp",
                                        veskar2::overlayRegistrySource({twoOverlay})));

    // Python reads every configuration as TOML.
    std::string out;
    // Errors are captured along with the output, so a TOML parse failure shows its traceback in
    // the message.
    EXPECT_EQ(vxtest::runProgram(
                  {VX_PYTHON, "-c",
                   "import sys, tomllib\n"
                   "for p in sys.argv[1:]:\n"
                   "    c = tomllib.load(open(p, 'rb'))\n"
                   "    print(c['general']['guest_set_id'], len(c['general']['stubs']))\n",
                   (work / "ana/veskar2.toml").string(), (work / "ana/audit.toml").string(),
                   (work / "elf/002/overlay.toml").string()},
                  &out, true),
              0)
        << out;
    // The lines follow the order of the arguments. A wrong set id, a stub too many or a missing
    // configuration each changes this text.
    EXPECT_EQ(out, "resident " + std::to_string(stubs.size() - 1) + "\naudit 0\novl002 0\n");

    // mipxlate translates each set in its own folder, the three in parallel.
    struct Set {
        // The folder is both where the tool runs and where its sources are expected, so parallel
        // runs do not write over each other; config is relative to it.
        fs::path folder;
        std::string config;
        std::string log;
    };
    const std::vector<Set> sets = {
        {work / "gen", "../ana/veskar2.toml", "recomp-resident.log"},
        {work / "gen/audit", "../../ana/audit.toml", "recomp-audit.log"},
        {work / "gen/ovl/002", "../../../elf/002/overlay.toml", "recomp-ovl002.log"},
    };
    // Neither an exit code nor runTool's -1, so a set that was never started can be told from one
    // that failed.
    std::vector<int> results(sets.size(), -2);
    veskar2::runJobs(
        sets.size(), std::max(1u, std::thread::hardware_concurrency()), stop, [&](std::size_t i) {
            // Each task writes its own element of a vector sized beforehand, so the results need
            // no lock. The job is shared by all the runs.
            results[i] = veskar2::runTool(job, {VX_MIPXLATE, sets[i].config}, sets[i].folder,
                                          work / "logs" / sets[i].log, &environment, stop);
        });
    for (std::size_t i = 0; i < sets.size(); ++i) {
        EXPECT_EQ(results[i], 0) << sets[i].config << "\n"
                                 << vxtest::readFile(work / "logs" / sets[i].log);
        EXPECT_TRUE(fs::exists(sets[i].folder / "register_functions.cpp")) << sets[i].config;
    }

    // The registry compiles as a code-set unit.
    const fs::path rsp = dir.path() / "clang.rsp";
    // Writes the compiler arguments of a code set into a response file, so the compile below uses
    // those flags and not a second list kept in the test.
    ASSERT_EQ(
        vxtest::runProgram({VX_CODE_SET_ARGS, "clang", VX_CODE_SET_RESOURCE_DIR, rsp.string()}), 0);
    // Compiles without linking: the registry may refer to functions that are defined in other
    // units.
    EXPECT_EQ(vxtest::runProgram({VX_CLANGXX, std::string("@").append(rsp.string()), "-c",
                                  (work / "gen/ovl/overlay_registry.cpp").string(), "-o",
                                  (dir.path() / "registry.o").string(),
                                  std::string("-I").append(VX_GUEST_INCLUDE)},
                                 &out, true),
              0)
        << out;
}

} // namespace
