// The program on bad input: a clear message and exit code 1, never a crash.

#include "temp_folder.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process in a folder of its own, so a test sees the real exit
// code and printed text. SetUp makes the folder, write puts input files in it, run starts the
// program there and TearDown deletes it all.
class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep runs at the same time apart; what an earlier run with
        // the same id left is removed below.
        dir =
            vxtest::scratchBase() / ("mipxlate_cli_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // Runs mipxlate in the test folder; the exit code, with its output in out.
    int run(const std::string& config, std::string& out) {
        // The relative paths in a config resolve against the folder entered here. Standard error
        // is redirected last so that it joins standard output in out.txt.
        const std::string command =
            "cd '" + dir.string() + "' && '" MIPXLATE_PATH "' " + config + " > out.txt 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(dir / "out.txt");
        out.assign(std::istreambuf_iterator<char>(in), {});
        // A crash cannot pass for exit code 1: the shell reports 128 plus the signal number, and a
        // shell that is itself killed gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string config(const std::string& input) {
        return "[general]\ninput = \"" + input +
               "\"\nghidra_output = \"rows.csv\"\noutput = \"./\"\nguest_abi = true\n"
               "guest_set_id = \"resident\"\ntable_register_function = \"vxRegisterResident\"\n";
    }

    fs::path dir;
};

} // namespace

// The order matters: each step adds the input the step before it lacked, so the run gets further
// and fails for the next reason.
TEST_F(CommandLine, BadInputEndsWithAMessage) {
    std::string out;
    EXPECT_EQ(run("missing.toml", out), 1);
    EXPECT_NE(out.find("cannot read missing.toml"), std::string::npos) << out;

    write("broken.toml", "[general]\ninput = \"x\n");
    EXPECT_EQ(run("broken.toml", out), 1);
    EXPECT_NE(out.find("broken.toml: line 2"), std::string::npos) << out;

    write("c.toml", config("program.elf"));
    EXPECT_EQ(run("c.toml", out), 1);
    EXPECT_NE(out.find("cannot read the function rows"), std::string::npos) << out;

    write("rows.csv", "Name,Start,End,Size\nf,0x100000,0x100008,0x8\n");
    EXPECT_EQ(run("c.toml", out), 1);
    EXPECT_NE(out.find("program.elf is not a readable ELF file"), std::string::npos) << out;

    // A truncated ELF header and a big-endian one.
    write("program.elf", std::string("\x7F"
                                     "ELF\x01\x01\x01",
                                     7));
    EXPECT_EQ(run("c.toml", out), 1);
    // 52 bytes is the full size of a 32-bit ELF header, so this file does not fail for being
    // short; its sixth byte, 2, marks big-endian data.
    std::string header(52, '\0');
    header.replace(0, 7,
                   "\x7F"
                   "ELF\x01\x02\x01");
    write("program.elf", header);
    EXPECT_EQ(run("c.toml", out), 1);

    // With no config argument at all the exit code is 2, apart from the 1 for bad input.
    EXPECT_EQ(run("", out), 2);
}
