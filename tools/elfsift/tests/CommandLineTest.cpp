// The elfsift program as the build runs it: arguments, exit codes, what goes
// to standard output and standard error, and the configuration files it
// writes for the fixtures (compared with the reviewed golden files).

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string fixtures = ELFSIFT_FIXTURE_DIR;
const std::string golden = ELFSIFT_GOLDEN_DIR;

struct ProgramRun {
    int exitCode = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs elfsift in `workdir` with the arguments, capturing both streams.
ProgramRun runElfsift(const std::vector<std::string>& args, const fs::path& workdir) {
    const fs::path outFile = vxtest::scratchBase() / ("elfsift_out_" + std::to_string(::getpid()));
    const fs::path errFile = vxtest::scratchBase() / ("elfsift_err_" + std::to_string(::getpid()));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("MIPFORGE_SCE_SYMBOL_DB");
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(workdir.c_str()) != 0) {
            ::_exit(127);
        }
        std::vector<char*> argv;
        std::string program = ELFSIFT_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ProgramRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(outFile);
    run.err = slurp(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return run;
}

class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        work = vxtest::scratchBase() /
               ("elfsift_cli_" + std::to_string(::getpid()) + "_" +
                std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(work);
        fs::create_directories(work);
        fs::copy_file(fixtures + "/program_O2.elf", work / "program.elf");
    }
    void TearDown() override { fs::remove_all(work); }
    fs::path work;
};

const char* const usage =
    "PS2 ELF Analyzer\n"
    "A tool to analyze PS2 ELF files and generate TOML configuration for Mipforge\n"
    "\n"
    "Usage: elfsift <input_elf> <output_toml> [sce_symbol_db_dir]\n"
    "  input_elf    Path to the PS2 ELF file\n"
    "  output_toml  Path to output TOML configuration file\n"
    "  sce_symbol_db_dir  Optional override directory containing symbols.json and tree.json\n"
    "                     If omitted, the embedded SCE symbol database is used\n";

TEST_F(CommandLine, TooFewArgumentsPrintTheUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"program.elf"}}) {
        const ProgramRun run = runElfsift(args, work);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, usage);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

std::string banner(const std::string& input, const std::string& output, const std::string& db) {
    return "PS2 ELF Analyzer\n----------------\nInput ELF: " + input + "\nOutput TOML: " + output +
           "\n\nSCE symbol DB: " + db + "\n\n";
}

TEST_F(CommandLine, ASuccessfulRun) {
    const ProgramRun run = runElfsift({"program.elf", "out.toml"}, work);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(banner("program.elf", "out.toml", "embedded") +
                                "Analyzing ELF file: program.elf\n",
                            0),
              0u);
    const std::string closing = "Generated TOML configuration: out.toml\n"
                                "\n"
                                "Analysis complete\n"
                                "TOML configuration has been written to: out.toml\n"
                                "\n"
                                "Translate it with the project's recompiler, mipxlate (in "
                                "the program's compiler folder),\n"
                                "giving it the program's function rows:\n"
                                "  mipxlate --rows <function rows.csv> out.toml\n";
    ASSERT_GE(run.out.size(), closing.size());
    EXPECT_EQ(run.out.substr(run.out.size() - closing.size()), closing);
    EXPECT_NE(run.out.find("No SCE SDK symbols discovered from embedded database\n"),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(work / "out.toml"));
    EXPECT_TRUE(fs::is_directory(work / "output"));
}

TEST_F(CommandLine, TheDatabaseArgument) {
    ProgramRun run = runElfsift({"program.elf", "out.toml", "", "ignored", "also ignored"}, work);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind(banner("program.elf", "out.toml", "embedded"), 0), 0u);
    fs::remove(work / "out.toml");
    run = runElfsift({"program.elf", "out.toml", "sdk-db"}, work);
    EXPECT_EQ(run.out.rfind(banner("program.elf", "out.toml", "sdk-db"), 0), 0u);
    // A folder that holds no database ends the run: a configuration without
    // the names it was given to add would pass for a good one.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Failed to load SCE symbol database from sdk-db: unable to open "
                       "sdk-db/symbols.json\nFailed to analyze ELF file\n");
    EXPECT_EQ(run.out.find("SCE SDK symbol"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "out.toml"));
}

// A stripped program whose library routines only the database can name:
// the one the runtime serves becomes a stub.
TEST_F(CommandLine, TheDatabaseNamesAStrippedProgram) {
    fs::copy_file(fixtures + "/sce_linked_b_stripped.elf", work / "stripped.elf");
    const ProgramRun run = runElfsift({"stripped.elf", "out.toml", fixtures + "/scedb"}, work);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Discovered 4 SCE SDK symbol match(es) from " + fixtures + "/scedb\n"),
              std::string::npos);
    const std::string toml = slurp(work / "out.toml");
    EXPECT_NE(toml.find("stubs = [\n  \"sceGsSyncV@0x"), std::string::npos) << toml;
    EXPECT_NE(toml.find("  \"sceAsmLookup@0x00200150\",\n"), std::string::npos) << toml;
}

TEST_F(CommandLine, PathsThatBeginWithAHyphenArePaths) {
    fs::copy_file(work / "program.elf", work / "-program.elf");
    const ProgramRun run = runElfsift({"-program.elf", "-out.toml"}, work);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(work / "-out.toml"));
}

TEST_F(CommandLine, AnInputThatIsNoMipsElfFails) {
    std::ofstream(work / "text.elf") << "not an elf\n";
    fs::copy_file(ELFSIFT_PROGRAM, work / "host.elf"); // an x86-64 ELF
    for (const std::string input : {"missing.elf", "text.elf", "host.elf"}) {
        const ProgramRun run = runElfsift({input, "out.toml"}, work);
        EXPECT_EQ(run.exitCode, 1) << input;
        EXPECT_EQ(run.err, "Failed to parse ELF file\nFailed to analyze ELF file\n") << input;
        EXPECT_NE(run.out.find("Analyzing ELF file: " + input + "\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(work / "out.toml"));
        EXPECT_FALSE(fs::exists(work / "output"));
    }
}

TEST_F(CommandLine, TruncatedInputFailsCleanly) {
    const std::string bytes = slurp(work / "program.elf");
    for (std::size_t length : {std::size_t{0}, std::size_t{10}, std::size_t{52}, std::size_t{400},
                               bytes.size() / 2, bytes.size() - 1}) {
        std::ofstream(work / "cut.elf", std::ios::binary) << bytes.substr(0, length);
        const ProgramRun run = runElfsift({"cut.elf", "out.toml"}, work);
        EXPECT_EQ(run.exitCode, 1) << length;
        EXPECT_EQ(run.err, "Failed to parse ELF file\nFailed to analyze ELF file\n") << length;
    }
}

TEST_F(CommandLine, AnOutputFolderThatDoesNotExistFails) {
    const ProgramRun run = runElfsift({"program.elf", "no/such/folder/out.toml"}, work);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Failed to open output file: no/such/folder/out.toml\n"
                       "Failed to generate TOML configuration\n");
    EXPECT_FALSE(fs::exists(work / "no"));
}

TEST_F(CommandLine, AFileSystemErrorEndsTheRunWithItsMessage) {
    fs::create_symlink(work / "output", work / "output"); // stat fails with a loop
    const ProgramRun run = runElfsift({"program.elf", "out.toml"}, work);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
    EXPECT_FALSE(fs::exists(work / "out.toml"));
    EXPECT_FALSE(fs::exists(work / "out.toml.part"));
}

TEST_F(CommandLine, TheOutputIsWrittenThroughLinksAndNeverReplacesOtherFiles) {
    // A link to a configuration elsewhere: the link stays, its target gets
    // the new text.
    fs::create_directories(work / "elsewhere");
    std::ofstream(work / "elsewhere" / "real.toml") << "old\n";
    fs::create_symlink("elsewhere/real.toml", work / "linked.toml");
    // A dangling link: its target is created.
    fs::create_symlink("elsewhere/new.toml", work / "dangling.toml");
    // A stale temporary that is a link to someone else's file must not be
    // written through.
    std::ofstream(work / "victim") << "keep\n";
    fs::create_symlink("victim", work / "plain.toml.part");

    for (const std::string name : {"linked.toml", "dangling.toml", "plain.toml"}) {
        const ProgramRun run = runElfsift({"program.elf", name}, work);
        EXPECT_EQ(run.exitCode, 0) << name << run.err;
    }
    EXPECT_TRUE(fs::is_symlink(work / "linked.toml"));
    EXPECT_EQ(slurp(work / "elsewhere" / "real.toml").rfind("# Mipforge configuration", 0), 0u);
    EXPECT_TRUE(fs::is_symlink(work / "dangling.toml"));
    EXPECT_EQ(slurp(work / "elsewhere" / "new.toml").rfind("# Mipforge configuration", 0), 0u);
    EXPECT_EQ(slurp(work / "plain.toml").rfind("# Mipforge configuration", 0), 0u);
    EXPECT_EQ(slurp(work / "victim"), "keep\n");
    EXPECT_TRUE(fs::is_symlink(work / "plain.toml.part"));
    for (const auto& entry : fs::directory_iterator(work / "elsewhere")) {
        EXPECT_EQ(entry.path().extension(), ".toml") << entry.path();
    }
}

TEST_F(CommandLine, AnOutputThatIsNoRegularFileIsRefused) {
    ASSERT_EQ(::mkfifo((work / "pipe.toml").c_str(), 0600), 0);
    fs::create_directories(work / "folder.toml");
    fs::create_symlink("pipe.toml", work / "to-pipe.toml");
    // A pipe stands for the devices: the tests run as root in places, and a
    // regression must not replace a real device of the machine.
    for (const std::string output : {"pipe.toml", "folder.toml", "to-pipe.toml"}) {
        const ProgramRun run = runElfsift({"program.elf", output}, work);
        EXPECT_EQ(run.exitCode, 1) << output;
        EXPECT_EQ(run.err, "Failed to open output file: " + output +
                               "\nFailed to generate TOML configuration\n")
            << output;
    }
    EXPECT_TRUE(fs::is_fifo(work / "pipe.toml"));
    EXPECT_TRUE(fs::is_directory(work / "folder.toml"));
    EXPECT_TRUE(fs::is_symlink(work / "to-pipe.toml"));
    EXPECT_FALSE(fs::exists(work / "pipe.toml.part"));
}

// The configuration of every fixture, byte for byte as reviewed.
class GoldenFiles : public testing::TestWithParam<std::string> {};

TEST_P(GoldenFiles, MatchTheReviewedConfiguration) {
    const std::string name = GetParam();
    const fs::path outDir = fs::path(fixtures) / "golden-out";
    fs::create_directories(outDir);
    const std::string output = "golden-out/" + name + ".toml";
    const ProgramRun run = runElfsift({name, output}, fixtures);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string expected = slurp(golden + "/" + name + ".toml");
    ASSERT_FALSE(expected.empty()) << "no golden file for " << name;
    EXPECT_EQ(slurp(fs::path(fixtures) / output), expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenFiles,
                         testing::Values("program_O0.elf", "program_O2.elf",
                                         "program_O2_stripped.elf", "program_O2_dwarf.elf",
                                         "program_O2_nosections.elf", "program_eabi.elf",
                                         "odd_names.elf", "all_sections.elf",
                                         "sce_linked_b_stripped.elf"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return n;
                         });

} // namespace
