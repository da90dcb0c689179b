// Runs the real veskar2 program, copied into a folder of its own so that its
// logs folder lands there.
#include "veskar2/command_line.h"
#include "veskar2/cpu_gate.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    // Stays -1 when the program did not end by exiting, for instance when a signal killed it.
    int code = -1;
    std::string out;
    std::string err;
};

// Each test gets a fresh folder with its own copy of the program, and run() starts that copy as a
// child process with the folder as its working directory. Relative names in the arguments, such as
// disc.iso, therefore mean files the test has put there, and settings or logs of one test do not
// reach another.
class Veskar2Program : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = tmp_.path() / "veskar2";
        // VX_VESKAR2_PROGRAM is a path set by the build. This overload throws when the copy fails,
        // which fails the test before its body runs.
        fs::copy_file(VX_VESKAR2_PROGRAM, program_);
    }

    // Starts the program with args after its own path, waits for its end and returns the exit code
    // with both output streams. The streams go through files rather than pipes, so the child
    // cannot block on a full pipe while the parent waits.
    ProgramRun run(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
        const fs::path outPath = tmp_.path() / "stdout.txt";
        const fs::path errPath = tmp_.path() / "stderr.txt";
        // Owns the bytes that argv points to. It must be complete before the pointers are taken,
        // because a growing vector may move its strings and leave argv dangling.
        std::vector<std::string> argStore{program_.string()};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) {
            argv.push_back(a.data());
        }
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("VX_CPU_CHECK_TEST");
            ::setenv("VX_NO_MESSAGE_BOX", "1", 1);
            // Applied after the defaults above, so a test can set again what they cleared, as the
            // forced processor failure does with VX_CPU_CHECK_TEST.
            for (const auto& [k, v] : env) {
                ::setenv(k.c_str(), v.c_str(), 1);
            }
            // O_TRUNC matters when one test calls run() several times: the text of an earlier,
            // longer run must not remain behind the new one.
            const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            ::chdir(tmp_.path().c_str());
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ProgramRun r;
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A code of 127 means that execv itself failed and the child left through _exit, which
        // skips the exit handlers and stream flushes inherited from the test process.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = vxtest::readAll(outPath);
        r.err = vxtest::readAll(errPath);
        return r;
    }

    fs::path startError() const { return tmp_.path() / "logs" / "start-error.txt"; }

    vxtest::TempFolder tmp_;
    fs::path program_;
};

// The movie tool with the system's ffmpeg beside the program: both movies of
// an image of two tiny clips, made twice as large with every frame.
TEST_F(Veskar2Program, MakesTheAiMoviesOfADisc) {
    // Returns what the command prints. A failed popen counts as -1 and a failing command gives a
    // nonzero pclose status, so both fail the test with the command as the message, yet the test
    // goes on.
    const auto shell = [](const std::string& command) {
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        char piece[512];
        for (std::size_t got;
             pipe != nullptr && (got = std::fread(piece, 1, sizeof piece, pipe)) > 0;) {
            out.append(piece, got);
        }
        EXPECT_EQ(pipe == nullptr ? -1 : ::pclose(pipe), 0) << command;
        return out;
    };
    const fs::path folder = tmp_.path();
    std::string image;
    // The two clips differ in their frame counts, which lets the check at the end tell which movie
    // came from which clip.
    for (const int frames : {4, 3}) {
        const fs::path clip = folder / "clip.mpg";
        shell("ffmpeg -v quiet -y -f lavfi -i testsrc=size=640x448:rate=30 -frames:v " +
              std::to_string(frames) + " -threads 1 -c:v mpeg2video -f vob '" + clip.string() +
              "'");
        // Starts each clip on a 2048-byte sector boundary after a gap of zeros. The first begins
        // at 100 * 2048 = 204800. If it were 5000 bytes long, the image would hold 209800 bytes,
        // 102 whole sectors, and the second would begin at 202 * 2048 = 413696.
        image.resize((image.size() / 2048 + 100) * 2048, '\0');
        image += vxtest::readAll(clip);
    }
    // Zeros also follow the second clip, so its end is not the end of the image.
    image.resize(image.size() + 50 * 2048, '\0');
    vxtest::writeAll(folder / "disc.iso", image);
    // The tool looks for ffmpeg next to the program, so the link has to be in place before the
    // run. The shell commands of this test take ffmpeg and ffprobe from the search path instead.
    fs::create_symlink("/usr/bin/ffmpeg", folder / "ffmpeg");
    const ProgramRun r = run({"--make-ai-movies", "--iso", "disc.iso"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("progress 1.0000 Done: 2 movies\n"), std::string::npos) << r.out;
    std::vector<std::string> made;
    // Throws when the folder does not exist, so a run that made nothing fails here. Files other
    // than .mp4, such as done.txt, are passed over.
    for (const auto& entry : fs::directory_iterator(folder / "movies" / "ai")) {
        if (entry.path().extension() == ".mp4") {
            made.push_back(shell("ffprobe -v error -count_frames -show_entries "
                                 "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                 entry.path().string() + "'"));
        }
    }
    // Directory order is unspecified. Sorting the probe lines puts the movie of 3 frames before
    // that of 4.
    std::sort(made.begin(), made.end());
    // 640x448 doubled is 1280x896, and the frame counts equal those of the clips, so no frame was
    // lost or added.
    EXPECT_EQ(made, (std::vector<std::string>{"h264,1280,896,3\n", "h264,1280,896,4\n"}));
    // The file is read in binary, so the carriage return is part of what must match.
    EXPECT_EQ(vxtest::readAll(folder / "movies" / "ai" / "done.txt"),
              "2: deblock weak, lanczos x2, cas 0.6, libx264 8M\r\n");
}

TEST_F(Veskar2Program, ForcedProcessorFailureExits26) {
    const ProgramRun r = run({}, {{"VX_CPU_CHECK_TEST", "fail"}});
    EXPECT_EQ(r.code, 26);
    // The whole of stderr is compared, so any further line would fail the test. This exit also
    // leaves no start-error report, unlike the bad switches below.
    EXPECT_EQ(r.err, std::string("[veskar2] ") + veskar2::cpuTooOldMessage() + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(startError()));
}

TEST_F(Veskar2Program, BadSwitchIsAStartError) {
    const ProgramRun r = run({"--rumble", "on", "--bogus"});
    EXPECT_EQ(r.code, 2);
    // One tag, however the message reached the report.
    std::string usage = veskar2::usageText();
    // Drops the last character of the usage text, since the expected texts below add the closing
    // newline themselves.
    usage.pop_back();
    const std::string reason = "[veskar2] unknown argument --bogus" + usage;
    EXPECT_EQ(r.err, reason + "\n");
    EXPECT_EQ(vxtest::readAll(startError()), reason + "\n");
}

TEST_F(Veskar2Program, StartErrorFileIsMasked) {
    const ProgramRun r = run({"--seconds", "5", "/home/deck/Veskar II (USA).iso"});
    EXPECT_EQ(r.code, 2);
    // The terminal still shows the path as it was typed; only the report file has the user's name
    // masked.
    EXPECT_NE(r.err.find("unknown argument /home/deck/Veskar"), std::string::npos) << r.err;
    const std::string file = vxtest::readAll(startError());
    // rfind with position 0 can match only at the very start, so this tests for a prefix and lets
    // more text follow.
    EXPECT_EQ(file.rfind("[veskar2] unknown argument /home/<user>/Veskar II (USA).iso\n", 0), 0u)
        << file;
    EXPECT_EQ(file.find("deck"), std::string::npos);
}

// A recording takes its file's name only when the run ends: a start that
// fails, or a --record naming the file being replayed, leaves the file as it
// was and no half-written recording beside it.
TEST_F(Veskar2Program, FailedStartsLeaveTheRecordedFileAlone) {
    const std::string take = "# veskar2 input recording v1: <vsync> <pressed hex> <sticks hex>\n"
                             "12 4000 80808080\n";
    const fs::path file = tmp_.path() / "take1.txt";
    // The first two cases name one file in both orders of the switches. In the second the
    // spellings differ, ./take1.txt against take1.txt, so a plain comparison of the texts would
    // not find them equal. The third fails on another switch after --record has been given.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--record", "take1.txt", "--replay", "take1.txt"},
         "[veskar2] --record: take1.txt is the --replay file\n"},
        {{"--replay", "take1.txt", "--record", "./take1.txt"},
         "[veskar2] --record: ./take1.txt is the --replay file\n"},
        {{"--record", "take1.txt", "--gs", "bogus"}, "[veskar2] --gs takes cpu or orvex\n"},
    };
    for (const auto& c : cases) {
        // Written anew for each case, so that damage done by one case cannot show up in the next.
        vxtest::writeAll(file, take);
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(vxtest::readAll(file), take) << c.err;
        EXPECT_FALSE(fs::exists(tmp_.path() / "take1.txt.recording")) << c.err;
    }
}

TEST_F(Veskar2Program, MissingValue) {
    const ProgramRun r = run({"--iso"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "[veskar2] missing value for --iso\n");
}

TEST_F(Veskar2Program, InteractiveRunRefusesAnIsoThatIsNotThere) {
    const ProgramRun r = run({"--iso", "disc.iso", "--no-launcher"});
    EXPECT_EQ(r.code, 2);
    // Here the report holds the bare reason and only stderr carries the [veskar2] tag, whereas for
    // an unknown argument the tag stands in both.
    const std::string reason = "The disc image disc.iso cannot be used: the file does not exist.";
    EXPECT_EQ(r.err, "[veskar2] " + reason + "\n");
    EXPECT_EQ(vxtest::readAll(startError()), reason + "\n");
}

// --find-disc with nothing to find: the unattended picker's reason, without
// the player's hint, through the start-error report.
TEST_F(Veskar2Program, FindDiscWithoutAnImage) {
    const ProgramRun r = run({"--find-disc"});
    EXPECT_EQ(r.code, 2);
    const std::string reason =
        "no disc image found, and no picker in an unattended run (--iso <file.iso> names it)";
    EXPECT_EQ(r.err, "[veskar2] " + reason + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(vxtest::readAll(startError()), reason + "\n");
}

// The voice check takes the Japanese disc that veskar2.ini remembers, as a
// player's run does, when --japanese-iso names none.
TEST_F(Veskar2Program, VoiceCheckTakesTheJapaneseDiscOfTheSettingsFile) {
    // An assertion rather than an expectation, because the run below means nothing without the
    // images the script makes. The macro must expand to a string literal, as it is joined to its
    // neighbours.
    ASSERT_EQ(
        std::system(
            ("python3 " VX_MAKE_VOICE_DISCS " '" + tmp_.path().string() + "' >/dev/null").c_str()),
        0);
    // No file of this name is there, and the error naming it is the proof that the setting was
    // read. The U.S. image must open first, or the message would name that one, as in
    // VoiceCheckWithoutImages.
    vxtest::writeAll(tmp_.path() / "veskar2.ini", "japanese_disc = remembered-japan.iso\n");
    const ProgramRun r = run({"--check-japanese-voice", "--iso", "us.img"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[voice] cannot open remembered-japan.iso\n[voice] Japanese voices not "
                     "available: English voices stay\n");
}

// The roads that end before the runtime is built, each with its exit code and
// its last line.
struct RoadCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    std::vector<std::string> args;
    bool makeFiles; // disc.iso and boot.elf exist beside the program
    int code;
    // This and err are looked for anywhere in their stream, not compared with all of it, so a case
    // may give just the part that matters.
    const char* out;
    const char* err;
};

// Joins the fixture's run() and folder with GetParam(), so each case starts from a folder of its
// own.
class Veskar2Road : public Veskar2Program, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(Veskar2Road, EndsWithItsCode) {
    const RoadCase& c = GetParam();
    if (c.makeFiles) {
        // Both files exist but hold no valid data: checks for presence pass, and a road that reads
        // the content fails there, as DiagnosticWithoutBootProgram expects.
        vxtest::writeAll(tmp_.path() / "disc.iso", "not a disc");
        vxtest::writeAll(tmp_.path() / "boot.elf", "not an elf");
    }
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Tool and diagnostic runs leave no start-error report.
    EXPECT_FALSE(fs::exists(startError()));
}

// The exit code depends on the tool as well as on the fault: a missing image gives 21 from
// --build-game-code and --prepare, 2 from the movie and texture tools and 1 from the voice check.
// Missing build tools give 25, both from --build-game-code and from a diagnostic run that has to
// build first.
INSTANTIATE_TEST_SUITE_P(
    Roads, Veskar2Road,
    ::testing::Values(
        RoadCase{"BuildWithoutImage",
                 {"--build-game-code"},
                 false,
                 21,
                 "The disc image was not found: game/Veskar II (USA).iso\n",
                 ""},
        RoadCase{"PrepareWithoutImage",
                 {"--prepare", "--iso", "none.iso"},
                 false,
                 21,
                 "The disc image was not found: none.iso\n",
                 ""},
        RoadCase{"BuildWithoutCompilerFolder",
                 {"--build-game-code", "--iso", "disc.iso"},
                 true,
                 25,
                 "progress 0.0000 Checking the build tools\ncompiler/manifest.txt is missing\n",
                 ""},
        RoadCase{"MoviesWithoutImage",
                 {"--make-ai-movies", "--iso", "none.iso"},
                 false,
                 2,
                 "The disc image was not found: none.iso\n",
                 ""},
        RoadCase{"VoiceCheckWithoutImages",
                 {"--check-japanese-voice", "--iso", "none.iso", "--japanese-iso", "jp.iso"},
                 false,
                 1,
                 "",
                 "[voice] cannot open none.iso\n[voice] Japanese voices not available: English "
                 "voices stay\n"},
        RoadCase{"MoviesWithoutFfmpeg",
                 {"--make-ai-movies", "--iso", "disc.iso"},
                 true,
                 1,
                 "ffmpeg is missing next to veskar2: unpack the release again.\n",
                 ""},
        RoadCase{"TexturesWithoutImage",
                 {"--make-hd-textures"},
                 false,
                 2,
                 "The disc image was not found: game/Veskar II (USA).iso\n",
                 ""},
        RoadCase{"ImportBeforeDisc",
                 {"--import-card", "card.ps2"},
                 false,
                 1,
                 "Import failed: the file was not found: card.ps2\n",
                 ""},
        // With a make tool the HUD tool's result waits for it, behind its
        // disc check.
        RoadCase{"HudThenTexturesWithoutImage",
                 {"--get-ai-hud", "--make-hd-textures", "--iso", "none.iso"},
                 false,
                 2,
                 "The disc image was not found: none.iso\n",
                 ""},
        RoadCase{"HudThenFailingMovies",
                 {"--get-ai-hud", "--make-ai-movies", "--iso", "disc.iso"},
                 true,
                 1,
                 "ffmpeg is missing next to veskar2: unpack the release again.\n",
                 ""},
        RoadCase{"HudTool",
                 {"--get-ai-hud"},
                 false,
                 1,
                 "progress 0.1 Getting the HUD upscaler\n[hud] This build cannot download the "
                 "AI upscaler. Choose Sharp",
                 ""},
        RoadCase{"DiagnosticWithoutFiles",
                 {"--seconds", "2", "--iso", "none.iso"},
                 false,
                 2,
                 "",
                 "[veskar2] need the disc image (none.iso) and the boot ELF "
                 "(game/disc/SLUS_297.13)\n"},
        RoadCase{"DiagnosticWithoutBootProgram",
                 {"--seconds", "2", "--iso", "disc.iso"},
                 true,
                 2,
                 "",
                 "[veskar2] not an ISO 9660 disc image: disc.iso\n[veskar2] need the disc "
                 "image (disc.iso)"},
        RoadCase{"DiagnosticWithoutGameCode",
                 {"--seconds", "2", "--iso", "disc.iso", "--elf", "boot.elf"},
                 true,
                 25,
                 "[veskar2] building the game code: the game code has not been built yet\n"
                 "progress 0.0000 Checking the build tools\n",
                 "[veskar2] The compiler folder is missing or damaged: unpack the release "
                 "again.\n"}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

} // namespace
