// The whole game-code build, from the fixture disc to the three code-set
// libraries and built.txt, run as the program runs it and in-process, with
// the failure codes each real failure gives.
#include "game_code_build_support.h"

#include "abi/code_set_registration.h"
#include "abi/code_sets.h"
#include "overlay_registry.h"
#include "veskar2/built_stamp.h"
#include "veskar2/compiler_check.h"
#include "veskar2/game_code_build.h"

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// What a build says of a disc whose boot program is not the one its compiler
// folder was made for.
#ifdef VX_RELEASE_IDENTITY
constexpr const char* kAnotherDiscReason = "(its boot program differs from the US release's)";
#else
constexpr const char* kAnotherDiscReason = "(this build accepts only the project's demo disc)";
#endif
using vxtest::ProgramFolder;
using vxtest::readFile;
using vxtest::writeFile;

// Callers rely on an empty text giving no lines: the lock test waits for as long as the list is
// empty.
std::vector<std::string> linesOf(const std::string& text) {
    return veskar2::splitLines(text);
}

// Name -> start of the rows in a rows file.
std::map<std::string, std::uint32_t> rowStarts(const fs::path& rows) {
    // The start column is read as hexadecimal, with or without a 0x prefix. When a name appears
    // twice, the later row wins.
    std::map<std::string, std::uint32_t> starts;
    for (const std::string& line : linesOf(readFile(rows))) {
        std::istringstream fields(line);
        std::string name, start;
        // The heading row "Name,Start,End,Size" is dropped by its first field, before stoul could
        // throw on the word "Start". Lines with fewer than two fields are skipped as well.
        if (std::getline(fields, name, ',') && std::getline(fields, start, ',') && name != "Name") {
            starts[name] = static_cast<std::uint32_t>(std::stoul(start, nullptr, 16));
        }
    }
    return starts;
}

// Registers a code set of a library the way the runtime does: the range
// call, then the slots; gives the slots.
std::vector<HostHandler> registerSet(void* library, const char* exportName, const char* setId,
                                     std::uint32_t& start) {
    // The helper returns a value, so ASSERT_NE cannot be used here. The failure is recorded with
    // EXPECT_NE and an empty slot list goes back, which the callers' own index checks then meet.
    const auto fn = reinterpret_cast<Ps2RegisterFn>(::dlsym(library, exportName));
    EXPECT_NE(fn, nullptr) << exportName;
    if (fn == nullptr) {
        return {};
    }
    // The end address is exclusive and guest instructions are 4 bytes, so there is one slot per
    // possible function start. A range of 0x100000 to 0x100010 would give four slots. The start
    // goes back to the caller, who needs it to turn an address into a slot index.
    std::uint32_t end = 0;
    EXPECT_EQ(veskar2::queryCodeSetRange(fn, setId, start, end), PS2_REGISTER_OK) << setId;
    EXPECT_LT(start, end) << setId;
    std::vector<HostHandler> slots((end - start) / 4);
    EXPECT_EQ(veskar2::registerCodeSet(fn, setId, start, slots), PS2_REGISTER_OK) << setId;
    return slots;
}

// The steps share one program folder and build on each other: a first build, a start that finds
// it, a run with it, a look inside the three libraries, then two rebuilds forced by deleting
// built.txt. Moving a step changes what the later ones find.
TEST(GameCodeBuild, TheProgramBuildsTheCodeSetsAndTheNextStartRunsThem) {
    ProgramFolder program;
    // Started from a thread kept off one of the test's processors, the build
    // inherits that affinity and counts only the cores it may use.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int usable = CPU_COUNT(&allowed);
    vxtest::RunResult first;
    // On Linux the affinity set here belongs to the calling thread and passes to the processes it
    // starts. A short-lived thread therefore narrows the build only, and the rest of the test
    // keeps all its processors. An ASSERT that fails inside leaves the lambda, not the test.
    std::thread([&] {
        if (usable >= 3) {
            cpu_set_t fewer = allowed;
            // Clears the highest processor in the set and stops. With processors 0 to 7 allowed, 7
            // is dropped and the log has to say "cores 7".
            for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
                if (CPU_ISSET(cpu, &fewer)) {
                    CPU_CLR(cpu, &fewer);
                    break;
                }
            }
            ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
        }
        first = vxtest::buildIn(program);
    }).join();
    ASSERT_EQ(first.code, 0) << first.output << readFile(program.buildLog());
    // With one or two usable processors the affinity was left as it was, so there is no reduced
    // count to look for.
    if (usable >= 3) {
        EXPECT_NE(readFile(program.buildLog())
                      .find("[build] cores " + std::to_string(usable - 1) + ", available memory "),
                  std::string::npos)
            << readFile(program.buildLog());
    }
    // 4 translation jobs (resident, audit, 005, 012) and a batch at least
    // for each of the resident set, 005, 012, the registry and the audit set
    // (the translator spreads a set with enough functions over several, so
    // the log's count is taken); linking at 0.95 repeats the last fraction
    // and is not printed.
    const std::string log = readFile(program.buildLog());
    const std::size_t counted = log.find(" batches\n");
    ASSERT_NE(counted, std::string::npos) << log;
    // Steps back from " batches" to the nearest "[build] " before it and skips that tag's 8
    // characters, so stoi starts at the number. For "[build] 7 batches" it reads 7.
    const int batches = std::stoi(log.substr(log.rfind("[build] ", counted) + 8));
    EXPECT_GE(batches, 5);
    // The four translation lines divide the stretch from 0.04 to 0.15 evenly: 0.04 + 0.11 * k / 4
    // gives 0.0675, 0.0950, 0.1225 and 0.1500.
    std::vector<std::string> expected = {
        "progress 0.0000 Checking the build tools",
        "progress 0.0100 Reading the disc image",
        "progress 0.0200 Preparing the game's code",
        "progress 0.0300 Analysing the game's code",
        "progress 0.0675 Translating the game's code (1 of 4)",
        "progress 0.0950 Translating the game's code (2 of 4)",
        "progress 0.1225 Translating the game's code (3 of 4)",
        "progress 0.1500 Translating the game's code (4 of 4)",
    };
    // Compiling fills the stretch from 0.15 to 0.95. With 5 batches the lines show 0.3100, 0.4700,
    // 0.6300, 0.7900 and 0.9500. The product 0.8 * k is a double before the division, so nothing
    // is lost to integer division.
    for (int k = 1; k <= batches; ++k) {
        char line[96];
        std::snprintf(line, sizeof line, "progress %.4f Compiling the game's code (%d of %d)",
                      0.15 + 0.8 * k / batches, k, batches);
        expected.push_back(line);
    }
    std::vector<std::string> lines = linesOf(first.output);
    // The one extra line is the closing "Built in" line. Its text goes on after the prefix with
    // something that varies, so it is checked by its start and removed before the exact
    // comparison. This assertion also makes sure that back() has a line to return.
    ASSERT_EQ(lines.size(), expected.size() + 1) << first.output;
    EXPECT_TRUE(vxtest::startsWithText(lines.back(), "progress 1.0000 Built in ")) << lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, expected);
    for (std::string_view file : veskar2::codeSetFiles) {
        EXPECT_TRUE(fs::is_regular_file(program.gameCode() / file)) << file;
    }
    std::string reason;
    EXPECT_TRUE(veskar2::checkBuiltGameCode(veskar2::buildPathsFor(program.root()), reason))
        << reason;
    // A build that succeeds clears its work folder; the last build of this test shows how to keep
    // it.
    EXPECT_FALSE(fs::exists(program.work()));
    // The fixture's compiler folder brings digests that match none of the three libraries, hence
    // "0 of 3". A difference is only a warning: the build above still ended with 0.
    EXPECT_NE(
        log.find("[build] WARNING: the game code sets differ from the developer build (0 of 3 "
                 "identical): please include this log in a bug report"),
        std::string::npos)
        << log;

    // The next start finds it built.
    const vxtest::RunResult second = vxtest::buildIn(program);
    // A start that finds the game code built ends with 0 and this single line, with no step of the
    // build reported.
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.output, "progress 1 Already built\n");

    // ... and runs it, without building again.
    const fs::path boot = vxtest::gameCodeFixture / "programs" / "boot.elf";
    const vxtest::RunResult run =
        vxtest::runIn(program.root(),
                      {VX_WITH_XVFB, (program.root() / "veskar2").string(), "--iso", "fixture.iso",
                       "--elf", boot.string(), "--seconds", "2"},
                      {}, true);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(run.output.find("building the game code"), std::string::npos) << run.output;
    // Both overlay sets, 005 and 012, have to be found by the running program, which shows that it
    // loaded the overlay library just built.
    EXPECT_NE(run.output.find("[overlay] 2 overlay set(s)"), std::string::npos) << run.output;

    // Each library registers through the two calls.
    const auto resident = rowStarts(program.compiler() / "rows" / "resident.csv");
    // RTLD_NOW makes an unresolved symbol fail here, where dlerror can name it, and not at a later
    // call. RTLD_LOCAL keeps each library's symbols out of the lookups made for the others.
    void* game = ::dlopen((program.gameCode() / "veskar2_game.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(game, nullptr) << ::dlerror();
    std::uint32_t start = 0;
    std::vector<HostHandler> slots = registerSet(game, "vxRegisterResident", "resident", start);
    // A function's slot is its distance from the set's start divided by 4: with a start of
    // 0x100000, a function at 0x100010 has slot 4. The lower bound is asserted first because the
    // subtraction is unsigned and would wrap for a smaller address.
    for (const char* name : {"_start", "vx_boot_twice", "vx_app_square", "vx_entry"}) {
        const std::uint32_t at = resident.at(name);
        ASSERT_GE(at, start) << name;
        ASSERT_LT((at - start) / 4, slots.size()) << name;
        EXPECT_NE(slots[(at - start) / 4], nullptr) << name;
    }
    EXPECT_NE(::dlsym(game, "vx_guest_probe"), nullptr);
    void* audit =
        ::dlopen((program.gameCode() / "veskar2_audit.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(audit, nullptr) << ::dlerror();
    // This call overwrites start with the audit set's own start. The address of vx_boot_twice
    // still comes from the resident rows, so the check shows that the audit set holds a function
    // at the same guest address.
    slots = registerSet(audit, "vxRegisterAudit", "audit", start);
    EXPECT_NE(slots[(resident.at("vx_boot_twice") - start) / 4], nullptr);

    // The overlay table matches the generated rows.
    void* overlays =
        ::dlopen((program.gameCode() / "veskar2_overlays.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(overlays, nullptr) << ::dlerror();
    // The symbol is the table itself, so dlsym gives a pointer to its first entry. The table
    // carries no count; its end is marked by an entry, checked after the loop.
    const auto* table = static_cast<const VXOverlaySet*>(::dlsym(overlays, "vxOverlaySets"));
    ASSERT_NE(table, nullptr);
    struct Row {
        std::uint32_t index;
        const char* name;
        const char* id;
        const char* rows;
    };
    // Listed in the order the table must have, with set 5 before set 12. The id is the index
    // padded to three digits, and it also names the rows file.
    const Row rows[] = {{5, "five", "005", "ovl/005.csv"}, {12, "twelve", "012", "ovl/012.csv"}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(table[i].index, rows[i].index);
        EXPECT_STREQ(table[i].name, rows[i].name);
        EXPECT_EQ(table[i].address, 0x900000u);
        EXPECT_STREQ(table[i].id, rows[i].id);
        ASSERT_NE(table[i].registerFn, nullptr);
        // The function in the table and the one exported by name have to be the same, so a set can
        // be reached by either way.
        EXPECT_EQ(reinterpret_cast<void*>(table[i].registerFn),
                  ::dlsym(overlays, veskar2::overlayRegisterExport(rows[i].index).c_str()));
        std::uint32_t setStart = 0;
        // The set id joins "ovl" and the three digits: index 5 registers as "ovl005".
        const std::string setId = std::string("ovl") + rows[i].id;
        const std::vector<HostHandler> set =
            registerSet(overlays, veskar2::overlayRegisterExport(rows[i].index).c_str(),
                        setId.c_str(), setStart);
        for (const auto& [name, at] : rowStarts(program.compiler() / "rows" / rows[i].rows)) {
            // An address below setStart would wrap to an index of around a thousand million, so
            // this one upper bound catches addresses on both sides of the range.
            ASSERT_LT((at - setStart) / 4, set.size()) << name;
            EXPECT_NE(set[(at - setStart) / 4], nullptr) << rows[i].id << " " << name;
        }
    }
    // The entry after the last set has index 0 and no register function, which is how a reader of
    // the table knows where to stop.
    EXPECT_EQ(table[2].index, 0u);
    EXPECT_EQ(table[2].registerFn, nullptr);

    // Without the developer build's digests nothing is compared, so nothing
    // is reported either.
    fs::remove(program.compiler() / "expected_dlls.txt");
    // While built.txt stands, a start answers "Already built" and does no work, so it is deleted
    // to force a build. No relist() follows the changes to expected_dlls.txt, and the builds still
    // succeed: that file may come and go without the compiler folder counting as changed.
    fs::remove(program.gameCode() / "built.txt");
    ASSERT_EQ(vxtest::buildIn(program).code, 0);
    const std::string uncompared = readFile(program.buildLog());
    EXPECT_EQ(uncompared.find("developer build"), std::string::npos) << uncompared;

    // With the developer build's digests the log says so; VX_BUILD_KEEP
    // keeps the work folder.
    std::string developer;
    // Turns each "dll=A B" line of built.txt into "B A", the field order that expected_dlls.txt
    // uses. The 4 is the length of "dll=".
    for (const std::string& line : linesOf(readFile(program.gameCode() / "built.txt"))) {
        if (vxtest::startsWithText(line, "dll=")) {
            const std::size_t space = line.find(' ');
            developer += line.substr(space + 1) + " " + line.substr(4, space - 4) + "\n";
        }
    }
    writeFile(program.compiler() / "expected_dlls.txt", developer);
    fs::remove(program.gameCode() / "built.txt");
    // The digests come from the build just before this one, so the "byte-identical" line can
    // appear only if a rebuild from the same inputs gives the same bytes in all three libraries.
    ASSERT_EQ(vxtest::buildIn(program, "fixture.iso", {"VX_BUILD_KEEP="}).code, 0);
    EXPECT_NE(readFile(program.buildLog())
                  .find("[build] the game code sets are byte-identical to the developer build "
                        "(tested code)"),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(program.work() / "obj" / "resident" / "batch0000.obj"));
    EXPECT_TRUE(fs::is_regular_file(program.work() / "logs" / "recomp-ovl012.log"));
    // The overlay's input ELF does not stay; its rows and config do.
    EXPECT_FALSE(fs::exists(program.work() / "elf" / "005" / "SLUS_297.13.ovl005.elf"));
    EXPECT_TRUE(fs::is_regular_file(program.work() / "elf" / "005" / "overlay.toml"));
}

// Every failure that a real run meets, by its result code and the line the
// console prints.
TEST(GameCodeBuild, ResultCodesOfRealRuns) {
    // The change may be empty, for cases where only the disc differs. The message is searched for
    // inside the output, so it may be just a part of the printed line.
    struct Case {
        const char* what;
        std::function<void(ProgramFolder&)> change;
        const char* disc;
        int code;
        const char* message;
    };
    const std::string discMessage = "This is not the US Veskar II disc (SLUS-29713). Veskar II PC "
                                    "needs a disc image of the US release.";
    // The newline after "US release." in the second case shows that no reason in brackets follows
    // there. Of the three compiler folder cases only the overrides one calls relist(): its digest
    // is right again, so the build gets as far as reading the content and refuses the format. The
    // other two are refused because the file no longer matches its recorded digest.
    const std::vector<Case> cases = {
        {"another boot program", {}, "other_boot.iso", 21, kAnotherDiscReason},
        {"no LINKDATA.BNS", {}, "no_linkdata.iso", 21, "needs a disc image of the US release.\n"},
        {"an overlay that differs", {}, "overlay_differs.iso", 21, "005_five.bin"},
        {"a changed compiler file",
         [](ProgramFolder& p) {
             writeFile(p.compiler() / "include" / "ps2_guest_abi.h", "// changed\n");
         },
         "fixture.iso", 25, "compiler/include/ps2_guest_abi.h is missing or changed"},
        {"a bad overrides file",
         [](ProgramFolder& p) {
             writeFile(p.compiler() / "recomp_overrides.json", "{\"format\": 2}");
             p.relist();
         },
         "fixture.iso", 25, "compiler/unknown overrides format"},
        {"a changed row file",
         [](ProgramFolder& p) {
             writeFile(p.compiler() / "rows" / "ovl" / "012.csv", "Name,Start,End,Size\n");
         },
         "fixture.iso", 25, "compiler/rows/ovl/012.csv is missing or changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh folder, so neither a changed compiler file nor a leftover log
        // reaches the next one.
        ProgramFolder program;
        if (c.change) {
            c.change(program);
        }
        const vxtest::RunResult run = vxtest::buildIn(program, c.disc);
        EXPECT_EQ(run.code, c.code) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // A failed build must leave no built.txt, since a later start would take it as a sign of
        // finished game code.
        EXPECT_FALSE(fs::exists(program.gameCode() / "built.txt"));
        EXPECT_FALSE(fs::exists(program.work()));
        const std::string log = readFile(program.buildLog());
        EXPECT_NE(log.find("[build] FAILED (" + std::to_string(c.code) + "): "), std::string::npos)
            << log;
    }
}

// The rows list names files inside compiler/rows only: a key that climbs
// out or is absolute is a damaged folder, even with the right digest.
TEST(GameCodeBuild, RowKeysOutsideTheRowsFolderAreRefused) {
    // Both keys lead to the same file, compiler/recomp_overrides.json: the first climbs out at
    // once, the second goes into ovl and then up twice. A check of the key's beginning alone would
    // let the second one through.
    for (const std::string key : {"../recomp_overrides.json", "ovl/../../recomp_overrides.json"}) {
        SCOPED_TRACE(key);
        ProgramFolder program;
        const fs::path manifest = program.compiler() / "rows" / "manifest.json";
        std::string text = readFile(manifest);
        // The digest is the real one of the file the key reaches, so a digest comparison would
        // pass and only the path itself can be the ground for refusal.
        const std::string digest =
            veskar2::sha256OfFile(program.compiler() / "recomp_overrides.json");
        const std::string members = "\"rows_sha256\": {";
        const std::size_t at = text.find(members);
        ASSERT_NE(at, std::string::npos);
        // The new member goes right after the opening brace and ends with a comma, so the rows
        // already listed there follow it and the JSON stays well formed.
        text.insert(at + members.size(), "\"" + key + "\": \"" + digest + "\", ");
        writeFile(manifest, text);
        // The manifest was just rewritten. Without renewing the list, the build could stop at the
        // manifest's own digest and never look at the key.
        program.relist();
        const vxtest::RunResult run = vxtest::buildIn(program);
        EXPECT_EQ(run.code, 25) << run.output;
        EXPECT_NE(run.output.find("compiler/rows/manifest.json is damaged"), std::string::npos)
            << run.output;
        EXPECT_FALSE(fs::exists(program.gameCode() / "built.txt"));
    }
    EXPECT_FALSE(veskar2::isSafeListedPath("/etc/hostname"));
    // The length is given because a plain C string would end at the zero byte and test only "ovl".
    // The six characters are o, v, l, the zero byte, the slash and x.
    EXPECT_FALSE(veskar2::isSafeListedPath(std::string_view("ovl\0/x", 6)));
}

// A root that lists the boot program twice is refused whichever copy is the
// genuine one, as the disc check and the extraction refuse it.
TEST(GameCodeBuild, ARootListingTheBootProgramTwiceIsNotTheUsDisc) {
    ProgramFolder program;
    const fs::path files = program.root() / "fixture_files";
    // Unpacks the fixture disc, so that the new image can be made of the same files with only the
    // second boot entry added.
    ASSERT_EQ(vxtest::runProgram({VX_XORRISO, "-osirrox", "on", "-indev", program.disc().string(),
                                  "-extract", "/", files.string()}),
              0);
    const fs::path other = vxtest::gameCodeFixture / "programs" / "other_boot.elf";
    // Both orders are needed: code that takes the first match would accept one image, and code
    // that takes the last match would accept the other.
    for (const bool genuineFirst : {true, false}) {
        SCOPED_TRACE(genuineFirst ? "genuine copy first" : "genuine copy last");
        // Both entries carry the same disc name and differ only in the file on the host that
        // supplies their bytes.
        const auto boot = [](const fs::path& file) {
            return R"({"name": "SLUS_297.13;1", "file": ")" + file.string() + "\"}";
        };
        const std::string first = boot(genuineFirst ? files / "SLUS_297.13" : other);
        const std::string second = boot(genuineFirst ? other : files / "SLUS_297.13");
        const fs::path spec = program.root() / "doubled.json";
        writeFile(spec, R"({"root": [)" + first + ", " + second +
                            R"(, {"name": "LINKDATA.BNS;1", "file": ")" +
                            (files / "LINKDATA.BNS").string() +
                            R"("}, {"name": "SYSTEM.CNF;1", "file": ")" +
                            (files / "SYSTEM.CNF").string() + R"("}]})");
        ASSERT_EQ(vxtest::runProgram({VX_PYTHON, VX_ISO_TOOL, "write",
                                      (program.root() / "doubled.iso").string(), spec.string()}),
                  0);
        const vxtest::RunResult run = vxtest::buildIn(program, "doubled.iso");
        EXPECT_EQ(run.code, 21) << run.output;
        EXPECT_NE(run.output.find("needs a disc image of the US release. (SLUS_297.13 is listed "
                                  "twice)"),
                  std::string::npos)
            << run.output;
        EXPECT_FALSE(fs::exists(program.gameCode() / "built.txt"));
    }
}

// The first build runs as a separate process, because the test has to kill it outright and then
// see what its lock file does to a later build.
TEST(GameCodeBuild, TheLockLetsOneBuildRunAndDiesWithItsHolder) {
    ProgramFolder program;
    const fs::path lockPath = program.root() / "game" / "build-game-code.lock";
    const fs::path pids = program.root() / "pids";
    // The first build waits in its recompilers until they are killed.
    program.fakeTool("mipxlate", "echo $$ >> '" + pids.string() + "'\nexec sleep 900\n");
    // Between fork and exec the child leaves only through _exit, so it never returns into the test
    // program or runs its exit handlers.
    const pid_t first = ::fork();
    if (first == 0) {
        if (::chdir(program.root().c_str()) != 0) {
            ::_exit(126);
        }
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execl((program.root() / "veskar2").c_str(), "veskar2", "--build-game-code", "--iso",
                "fixture.iso", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Once a recompiler runs the first build holds the lock. (How many run
    // at once follows the processors this process may use.)
    while (linesOf(readFile(pids)).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A second process meanwhile: 24, and the first one's log is left alone.
    const std::string log = readFile(program.buildLog());
    // The lock has to be tried before the log is opened for writing; otherwise this refused build
    // would wipe the log of the one that is running.
    const vxtest::RunResult busy = vxtest::buildIn(program);
    EXPECT_EQ(busy.code, 24);
    EXPECT_EQ(busy.output, "The game code is already being built (or " +
                               (program.root() / "game").string() + " cannot be written).\n");
    EXPECT_EQ(readFile(program.buildLog()), log);

    // Killed, the first build leaves its lock file, which blocks nothing.
    ::kill(first, SIGKILL);
    // Waiting for the killed process makes sure that it is gone before the next build tries the
    // lock.
    int status = 0;
    ::waitpid(first, &status, 0);
    // SIGKILL gives the build no chance to end its tools, so the sleeping recompilers are killed
    // by the ids they noted.
    for (const std::string& pid : linesOf(readFile(pids))) {
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    EXPECT_TRUE(fs::exists(lockPath));
    // Puts the real recompiler back. create_symlink fails if the name is taken, so the script goes
    // first, and relist() makes the folder's list agree with the link again.
    fs::remove(program.compiler() / "mipxlate");
    fs::create_symlink(VX_MIPXLATE, program.compiler() / "mipxlate");
    program.relist();
    const vxtest::RunResult next = vxtest::buildIn(program);
    EXPECT_EQ(next.code, 0) << next.output;
    EXPECT_TRUE(fs::exists(lockPath));
}

// Only the program folder is set. The other members keep their defaults, among them freeSpace,
// which the disk space test replaces with its own.
veskar2::BuildSetup setupFor(const ProgramFolder& program) {
    veskar2::BuildSetup setup;
    setup.programFolder = program.root();
    return setup;
}

TEST(GameCodeBuild, TooLittleFreeSpaceStopsBeforeTheGameCodeChanges) {
    ProgramFolder program;
    veskar2::BuildSetup setup = setupFor(program);
    fs::path asked;
    // Stands in for the query of the disk: it notes which folder was asked about and answers one
    // byte less than 2 GiB, that is 2147483647. Together with the exact 2 GiB below, this pins the
    // limit to the byte.
    setup.freeSpace = [&](const fs::path& folder) -> std::optional<std::uint64_t> {
        asked = folder;
        return 0x80000000ull - 1;
    };
    fs::create_directories(program.gameCode());
    writeFile(program.gameCode() / "built.txt", "old\n");
    veskar2::BuildStopFlag stop{0};
    std::string message;
    EXPECT_EQ(veskar2::runGameCodeBuild(setup, program.disc(), {}, stop, message), 22);
    EXPECT_EQ(asked, program.root());
    EXPECT_EQ(message, "Not enough disk space: building the game code needs about 2 GB free in " +
                           program.root().string() + ".");
    // The earlier built.txt is unchanged, so the space check comes before anything in the game
    // code folder is touched.
    EXPECT_EQ(readFile(program.gameCode() / "built.txt"), "old\n");

    // Exactly 2 GiB is enough.
    setup.freeSpace = [](const fs::path&) -> std::optional<std::uint64_t> { return 0x80000000ull; };
    stop = 0;
    EXPECT_EQ(veskar2::runGameCodeBuild(setup, program.disc(), {}, stop, message), 0) << message;
}

// The tool sleeps past any test's time limit: only the stop can end the run.
TEST(GameCodeBuild, AStopDuringAToolEndsItAndGivesStopped) {
    ProgramFolder program;
    const fs::path marker = program.root() / "started";
    program.fakeTool("mipxlate", "touch '" + marker.string() + "'\nexec sleep 900\n");
    veskar2::BuildStopFlag stop{0};
    std::string message;
    int code = -1;
    // Set when the build returns, so the wait below also ends if the build fails before any
    // recompiler has written the marker.
    std::atomic<bool> ended{false};
    std::thread build([&] {
        code = veskar2::runGameCodeBuild(setupFor(program), program.disc(), {}, stop, message);
        ended = true;
    });
    while (!fs::exists(marker) && !ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the marker is not there, the loop ended through the flag, which is set after the build
    // has written its message. That is why the message can be printed here before the join.
    EXPECT_TRUE(fs::exists(marker)) << message;
    stop.exchange(1);
    // The code is a plain int written by the other thread, so it is read only after the join.
    build.join();
    EXPECT_EQ(code, 23);
    EXPECT_EQ(message, "Stopped.");
    EXPECT_FALSE(fs::exists(program.work()));
    EXPECT_NE(readFile(program.buildLog()).find("[build] FAILED (23): Stopped."),
              std::string::npos);
}

// Recompilers that fall short, each for the resident set only (the other
// sets run the real one).
TEST(GameCodeBuild, RecompilerOutputThatFallsShortFailsItsSet) {
    const std::string real = VX_MIPXLATE;
    // An empty script means that the set runs the real recompiler. With code 0 the build has to
    // succeed and the message is not looked at.
    struct Case {
        const char* what;
        std::string resident; // shell run in place of the resident translation
        std::string audit;
        int code;
        const char* message;
    };
    // Runs the real recompiler with its output kept in out.txt and its exit code in rc, so that
    // the sed, cat and rm which follow cannot replace that code. A case can then spoil one thing
    // while the tool still ends with 0.
    const std::string runReal = "'" + real + "' \"$1\" > out.txt; rc=$?; ";
    // Apart from "exit 1", the failing cases are found only by reading what the tool printed or
    // wrote: a count in its summary, an absent register_functions.cpp or an error line in a
    // source. X.CPP holds an error line too and still passes, since only names ending in
    // lower-case .cpp count as sources.
    const std::vector<Case> cases = {
        {"exit 1", "exit 1", "", 20, "(resident set: exit code 1)"},
        {"a skipped function",
         runReal +
             "sed 's/skipped: 0, decode failures: 0/skipped: 2, decode failures: 0/' out.txt; "
             "rm out.txt; exit $rc",
         "", 20,
         "(resident set: the recompiler reported unhandled instructions or skipped "
         "functions)"},
        {"no register_functions.cpp",
         runReal + "cat out.txt; rm out.txt register_functions.cpp; exit $rc", "", 20,
         "(resident set: no register_functions.cpp)"},
        {"an error line",
         runReal + "cat out.txt; rm out.txt; echo '// ERROR' >> extra.cpp; exit $rc", "", 20,
         "(resident set: // ERROR in extra.cpp)"},
        {"an error line in X.CPP",
         runReal + "cat out.txt; rm out.txt; echo '// ERROR' > X.CPP; exit $rc", "", 0, ""},
        {"one audit function short", "",
         runReal + "sed 's/recompiled: 3, stubs: 0/recompiled: 2, stubs: 0/' out.txt; rm out.txt; "
                   "exit $rc",
         20, "(audit set: not every audited function was recompiled)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFolder program;
        // The recompiler gets its config file as the first argument, and the script tells the sets
        // apart by that relative path. If the build passed another path, no pattern would match,
        // the real tool would run for each set and the failing cases would end with 0.
        std::string script = "case \"$1\" in\n";
        if (!c.resident.empty()) {
            script += "../ana/veskar2.toml) " + c.resident + " ;;\n";
        }
        if (!c.audit.empty()) {
            script += "../../ana/audit.toml) " + c.audit + " ;;\n";
        }
        script += "*) exec '" + real + "' \"$1\" ;;\nesac\n";
        program.fakeTool("mipxlate", script);
        veskar2::BuildStopFlag stop{0};
        std::string message;
        const int code =
            veskar2::runGameCodeBuild(setupFor(program), program.disc(), {}, stop, message);
        EXPECT_EQ(code, c.code) << message;
        if (c.code != 0) {
            EXPECT_EQ(message, std::string("The game code could not be built ") + c.message +
                                   ": see logs/build-game-code.log");
            EXPECT_FALSE(fs::exists(program.work()));
            const std::string log = readFile(program.buildLog());
            EXPECT_NE(log.find("---- analyzer.log (last 3000 bytes)\n"), std::string::npos) << log;
        }
    }
}

// One batch fails with a long log while the others are still compiling: the
// first 4000 bytes of its log and one error are kept, the others are ended.
// The failing batch is the first one queued, so it starts however few jobs
// the build takes from the cores it may use; a later one could wait behind
// batches that never end.
TEST(GameCodeBuild, AFailingBatchEndsTheOthersAndKeepsItsLogStart) {
    ProgramFolder program;
    std::string longLog;
    // The loop stops by length, not by count, so the text is sure to pass the 4000 bytes that the
    // log keeps. The numbers make the lines differ, so its beginning can be found in one way only.
    for (int i = 0; longLog.size() < 6000; ++i) {
        longLog += "error line " + std::to_string(i) + " of a long clang log\n";
    }
    writeFile(program.root() / "long.txt", longLog);
    // The link's target has to be read before fakeTool puts the script in its place; the script
    // passes its other calls on to this compiler.
    const std::string real = fs::read_symlink(program.compiler() / "clang").string();
    // The failing batch first sleeps for a second, which gives other batches time to start if the
    // build runs several jobs. Calls that name no batch source, such as the checks of the tools,
    // reach the real compiler.
    program.fakeTool("clang", "for a in \"$@\"; do case \"$a\" in\n"
                              "*/obj/resident/batch0000.cpp) sleep 1; cat '" +
                                  (program.root() / "long.txt").string() +
                                  "' >&2; exit 1 ;;\n"
                                  "*/obj/*/batch*.cpp) exec sleep 900 ;;\n"
                                  "esac; done\nexec '" +
                                  real + "' \"$@\"\n");
    // The other batches sleep past any test's time limit: the run ends only
    // when the failure ends them.
    veskar2::BuildStopFlag stop{0};
    std::string message;
    EXPECT_EQ(veskar2::runGameCodeBuild(setupFor(program), program.disc(), {}, stop, message), 20);
    EXPECT_EQ(message, "The game code could not be built (compiling resident/batch0000.obj failed "
                       "(exit 1)): see logs/build-game-code.log");
    const std::string log = readFile(program.buildLog());
    EXPECT_NE(log.find(longLog.substr(0, 4000) + "\n"), std::string::npos);
    EXPECT_EQ(log.find(longLog.substr(0, 4001)), std::string::npos);
    // Batches that were ended because of the failure must not be logged as failures of their own;
    // one of them would raise this count.
    std::size_t errors = 0;
    for (std::size_t at = log.find("failed (exit"); at != std::string::npos;
         at = log.find("failed (exit", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 2u) << log; // the [build] line and the FAILED line
    const std::size_t failed = log.find("[build] FAILED (20): ");
    ASSERT_NE(failed, std::string::npos);
    // The search begins at the FAILED line, since the tail of the analyzer's log has to come after
    // it.
    EXPECT_NE(log.find("---- analyzer.log (last 3000 bytes)\n", failed), std::string::npos);
    EXPECT_FALSE(fs::exists(program.work()));
}

// 64 sources make one batch, 65 two; include lines name every source.
TEST(GameCodeBuild, SourcesAreCompiledInBatchesOf64) {
    for (const int sources : {64, 65}) {
        SCOPED_TRACE(sources);
        ProgramFolder program;
        const std::string real = VX_MIPXLATE;
        // The resident set's real output in one source (the translator's
        // own file count follows the code's size and is not fixed), padded
        // with empty sources so that with the probe the set holds this many.
        program.fakeTool("mipxlate", "[ \"$1\" != ../ana/veskar2.toml ] || sed -i "
                                     "'s/^single_file_output = false/single_file_output = "
                                     "true/' \"$1\" || exit $?\n'" +
                                         real +
                                         "' \"$1\" || exit $?\n"
                                         "[ \"$1\" = ../ana/veskar2.toml ] || exit 0\n"
                                         "n=$(ls -1 *.cpp | wc -l); i=0; while [ $((n+i+1)) -lt " +
                                         std::to_string(sources) +
                                         " ]; do echo '// empty' > \"zz_$i.cpp\"; i=$((i+1)); "
                                         "done\n");
        // Without VX_BUILD_KEEP the work folder would be gone after the build, and with it the
        // batch files read below.
        ASSERT_EQ(vxtest::buildIn(program, "fixture.iso", {"VX_BUILD_KEEP=1"}).code, 0)
            << readFile(program.buildLog());
        const fs::path resident = program.work() / "obj" / "resident";
        EXPECT_EQ(linesOf(readFile(resident / "batch0000.cpp")).size(), 64u);
        if (sources == 64) {
            EXPECT_FALSE(fs::exists(resident / "batch0001.cpp"));
        } else {
            // The probe comes after all the translated sources, so as number 65 it is alone in the
            // second batch. It is included from the compiler folder, not from the recompiler's
            // output.
            EXPECT_EQ(readFile(resident / "batch0001.cpp"),
                      "#include \"" +
                          (program.compiler() / "guest" / "ps2_guest_probe.cpp").string() + "\"\n");
        }
    }
}

// The filter remembers what it printed last, so the reports form one sequence and their order
// matters. 0.0110 is dropped although its text is new, being only 0.0010 past the printed 0.0100,
// while 0.0130 is far enough. At 1.0 a new text is printed without any advance, and a step back to
// 0.5 is dropped.
TEST(GameCodeBuild, ConsoleReportsThatOnlyRepeatAreDropped) {
    veskar2::ConsoleProgressFilter filter;
    struct Report {
        double fraction;
        const char* text;
        bool printed;
    };
    const Report reports[] = {
        {0.0100, "a", true}, {0.0110, "b", false}, {0.0130, "c", true}, {0.0130, "c", false},
        {1.0, "d", true},    {1.0, "d", false},    {1.0, "e", true},    {0.5, "f", false},
    };
    for (const Report& r : reports) {
        EXPECT_EQ(filter.accept(r.fraction, r.text), r.printed) << r.fraction << " " << r.text;
    }
}

// The lower of the two limits decides, and the result is at least 1. With 16 threads, 6000 MiB
// allow 10 jobs and 1024 MiB only one, while a single thread gives 1 however much memory there is.
// Zero threads matters because the standard library may report 0 when it cannot tell the number.
TEST(GameCodeBuild, JobCountFollowsCoresAndMemory) {
    const std::uint64_t mib = 1048576;
    struct Case {
        unsigned threads;
        std::uint64_t memory;
        std::size_t jobs;
    };
    for (const Case& c : {Case{4, 2048 * mib, 3}, Case{16, 1024 * mib, 1}, Case{1, 64000 * mib, 1},
                          Case{0, 64000 * mib, 1}, Case{16, 0, 1}, Case{16, 6000 * mib, 10}}) {
        EXPECT_EQ(veskar2::buildJobCount(c.threads, c.memory), c.jobs)
            << c.threads << " " << c.memory;
    }
}

TEST(GameCodeBuild, ListsOnlyTheCppFilesOfAFolderInCodeUnitOrder) {
    vxtest::TempFolder dir;
    for (const char* file : {"a.cpp", "B.cpp", "b.CPP", ".cpp", "c.cpp.txt", "ab.cpp"}) {
        writeFile(dir.path() / file, "");
    }
    fs::create_directories(dir.path() / "x.cpp");
    std::vector<std::string> names;
    for (const fs::path& p : veskar2::listCppFiles(dir.path())) {
        EXPECT_EQ(p.parent_path(), dir.path());
        names.push_back(p.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B.cpp", "a.cpp", "ab.cpp"}));
    EXPECT_TRUE(veskar2::listCppFiles(dir.path() / "none").empty());
}

// Codes of the build's own, such as 23 and 25, pass through unchanged. Any other number tried here
// becomes 20, and so does 0, so a step that failed while reporting 0 cannot end the program as if
// it had succeeded.
TEST(GameCodeBuild, AFailureNeverReadsAsSuccess) {
    struct Case {
        int step;
        int result;
    };
    for (const Case& c : {Case{0, 20}, Case{-1, 20}, Case{1, 20}, Case{19, 20}, Case{20, 20},
                          Case{23, 23}, Case{25, 25}, Case{26, 20}, Case{126, 20}}) {
        EXPECT_EQ(veskar2::failureResultCode(c.step), c.result) << c.step;
    }
}

TEST(GameCodeBuild, FailureTextsOfTheResultCodes) {
    EXPECT_EQ(veskar2::buildFailureText(0), "");
    EXPECT_EQ(veskar2::buildFailureText(23),
              "Building the game code was stopped. It starts again the next time you play.");
    EXPECT_EQ(veskar2::buildFailureText(24), "The game code is already being built.");
    // A code without a text of its own gets the general failure text, so no failure is shown as an
    // empty message.
    EXPECT_EQ(veskar2::buildFailureText(20), veskar2::buildFailureText(99));
}

// A damaged compiler folder: a player unpacks the release again; a program
// folder inside a build folder of the tree builds it with its target.
TEST(GameCodeBuild, TheCompilerFolderTextSaysHowToMendIt) {
    vxtest::TempFolder folder("vx_compiler_folder_text");
    ASSERT_FALSE(folder.path().empty());
    const fs::path program = folder.path() / "build" / "dev" / "bin";
    // The program sits one level below the build folder. No CMakeCache.txt exists yet, so the
    // first call has nothing that marks a source tree and gives the release text.
    fs::create_directories(program);
    EXPECT_EQ(veskar2::buildFailureText(25, program),
              "The compiler folder is missing or damaged: unpack the release again.");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the next call looks for it. A build with the release identity gives the release text
    // even with the cache present.
    std::ofstream(folder.path() / "build" / "dev" / "CMakeCache.txt") << "# the build's cache\n";
#ifdef VX_RELEASE_IDENTITY
    EXPECT_EQ(veskar2::buildFailureText(25, program),
              "The compiler folder is missing or damaged: unpack the release again.");
#else
    EXPECT_EQ(veskar2::buildFailureText(25, program),
              "The compiler folder is missing or damaged: this program was built from the source "
              "tree, so build the folder with: cmake --build " +
                  (folder.path() / "build" / "dev").string() + " --target vx_demo_disc");
#endif
}

// The README's list of exit codes names every result code of the build,
// which a start ends with when its build fails.
TEST(GameCodeBuild, TheReadmeListsEveryResultCode) {
    std::ifstream in(VX_README_FILE);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Line breaks become spaces, so a list that wraps in the README still matches the searches
    // below.
    for (char& c : text) {
        c = c == '\n' ? ' ' : c;
    }
    const std::size_t from = text.find("Exit codes: ");
    ASSERT_NE(from, std::string::npos);
    // The list runs up to the first full stop followed by a space, so numbers later in the README
    // cannot satisfy the check.
    const std::string list = text.substr(from, text.find(". ", from) - from);
    for (const int code :
         {veskar2::buildFailed, veskar2::buildWrongDisc, veskar2::buildNoSpace,
          veskar2::buildStopped, veskar2::buildBusy, veskar2::buildCompilerDamaged}) {
        // The comma and the spaces around the number keep a code from matching inside a longer
        // one: ", 20 " is not found in ", 200 ".
        EXPECT_NE(list.find(", " + std::to_string(code) + " "), std::string::npos)
            << code << " in: " << list;
    }
}

} // namespace
