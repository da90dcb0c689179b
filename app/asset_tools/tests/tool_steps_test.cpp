// The launcher's tool steps against scripted children that stand in for the
// program's tool modes.
#include "asset_test_support.h"

#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"
#include "veskar2/tool_steps.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxtest::readFile;
using vxtest::writeFile;

struct Step {
    const char* name;
    void (*start)();
    void (*stop)();
    bool (*running)();
    bool (*failed)();
    float (*progress)();
    std::string (*status)();
    void (*setDisc)(const fs::path&);
    bool (*done)();
    const char* toolSwitch;
    const char* startFailure;
    fs::path doneFile;
};

const Step& hdStep() {
    static const Step step{"hd",
                           veskar2::startHdTextureStep,
                           veskar2::stopHdTextureStep,
                           veskar2::hdTextureStepRunning,
                           veskar2::hdTextureStepFailed,
                           veskar2::hdTextureStepProgress,
                           veskar2::hdTextureStepStatus,
                           veskar2::setHdTextureDisc,
                           veskar2::hdTexturesDone,
                           "--make-hd-textures",
                           "Could not start the HD texture step.",
                           fs::path("textures") / "SLUS-29713" / "done.txt"};
    return step;
}

const Step& movieStep() {
    static const Step step{"movie",
                           veskar2::startMovieStep,
                           veskar2::stopMovieStep,
                           veskar2::movieStepRunning,
                           veskar2::movieStepFailed,
                           veskar2::movieStepProgress,
                           veskar2::movieStepStatus,
                           veskar2::setMovieDisc,
                           veskar2::aiMoviesDone,
                           "--make-ai-movies",
                           "Could not start the movie step.",
                           fs::path("movies") / "ai" / "done.txt"};
    return step;
}

class ToolSteps : public vxtest::ProgramFolderTest {
protected:
    fs::path folder() const { return veskar2::exeFolder() / "steps"; }

    // The child the steps start: a shell script that writes its arguments
    // and folder, then runs `body`.
    fs::path script(const std::string& body) {
        const fs::path path = folder() / ("child" + std::to_string(++serial_) + ".sh");
        writeFile(path, "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + (folder() / "args").string() +
                            "'\npwd >> '" + (folder() / "args").string() + "'\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        veskar2::setToolStepProgram(path);
        return path;
    }

    static void finish(const Step& step) {
        vxtest::waitFor([&] { return !step.running(); });
    }

    void TearDown() override {
        veskar2::setToolStepProgram({});
        vxtest::ProgramFolderTest::TearDown();
    }

    int serial_ = 0;
};

struct OutputCase {
    const char* name;
    bool movie;
    const char* body; // what the child does
    const char* status;
    double fraction;
    bool failed;
};

TEST_F(ToolSteps, FollowsTheChildsLines) {
    const OutputCase cases[] = {
        {"crlf", false, "printf 'progress 0.25 Reading\\r\\n'", "Reading", 0.25, false},
        {"two lines in one piece", false, "printf 'first\\nsecond\\n'", "second", 0, false},
        {"a line over two pieces", false, "printf 'progress 0.5 hal'; sleep 0.2; printf 'f way\\n'",
         "half way", 0.5, false},
        {"last fragment without a line feed", false, "printf 'shown\\nnot shown'", "shown", 0,
         false},
        {"fraction without text", false, "printf 'progress 0.5\\n'", "", 0.5, false},
        {"fraction above 1", false, "printf 'progress 1.7 over\\n'", "over", 1.7, false},
        {"no number", false, "printf 'progress x\\n'", "progress x", 0, false},
        {"log line", false, "printf 'kept\\n[hud] log\\n\\n'", "kept", 0, false},
        {"INFO in the HD step", false, "printf 'kept\\nINFO lines\\n'", "kept", 0, false},
        {"INFO in the movie step", true, "printf 'kept\\nINFO lines\\n'", "INFO lines", 0, false},
        {"movie log line", true, "printf 'progress 0.75 Movie 3\\n[ai-movies] x\\n'", "Movie 3",
         0.75, false},
        {"exit code 1", false, "printf 'progress 0.1 a\\nCould not read the disc.\\n'; exit 1",
         "Could not read the disc.", 0.1, true},
        {"movie exit code 3", true, "exit 3", "Starting", 0, true},
        {"killed by a signal", false, "kill -9 $$", "Starting", 0, true},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Step& step = c.movie ? movieStep() : hdStep();
        step.setDisc("disc.iso");
        script(c.body);
        step.start();
        finish(step);
        EXPECT_EQ(step.status(), c.status);
        EXPECT_FLOAT_EQ(step.progress(), static_cast<float>(c.fraction));
        EXPECT_EQ(step.failed(), c.failed);
        EXPECT_EQ(readFile(folder() / "args"), std::string(step.toolSwitch) + "\n--iso\n" +
                                                   (fs::current_path() / "disc.iso").string() +
                                                   "\n" + veskar2::exeFolder().string() + "\n");
    }
}

TEST_F(ToolSteps, AStartWhileRunningChangesNothing) {
    for (const Step* step : {&hdStep(), &movieStep()}) {
        SCOPED_TRACE(step->name);
        const fs::path gate = folder() / "gate";
        script("echo run >> '" + (folder() / "runs").string() + "'; printf 'progress 0.3 one\\n';" +
               " while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done");
        step->start();
        EXPECT_TRUE(step->running());
        vxtest::waitFor([&] { return step->status() == "one"; });
        step->start();
        EXPECT_EQ(step->status(), "one");
        writeFile(gate, "");
        finish(*step);
        EXPECT_EQ(readFile(folder() / "runs"), "run\n");
        EXPECT_FALSE(step->failed());
        std::error_code ec;
        fs::remove(folder() / "runs", ec);
        fs::remove(gate, ec);
    }
}

// What a stop leaves: no process of the child's group, and a failed run.
TEST_F(ToolSteps, AStopLeavesNoProcessOfItsGroup) {
    for (const Step* step : {&hdStep(), &movieStep()}) {
        SCOPED_TRACE(step->name);
        const fs::path pidFile = folder() / "pid";
        std::error_code ec;
        fs::remove(pidFile, ec);
        script("sleep 60 & echo $$ > '" + pidFile.string() + "'; printf 'progress 0.2 x\\n'; wait");
        step->start();
        vxtest::waitFor([&] { return fs::exists(pidFile) && step->status() == "x"; });
        const pid_t group = std::stoi(readFile(pidFile));
        step->stop();
        if (step == &hdStep()) {
            EXPECT_FALSE(step->running()) << "the HD stop waits for the child's end";
        }
        finish(*step);
        EXPECT_TRUE(step->failed());
        // Every member has had SIGKILL; one that the kernel has not yet run
        // (a busy machine) still shows until it does, so the test waits for
        // the group to go, and a member left alive hangs it.
        vxtest::waitFor([&] { return vxtest::liveGroupMembers(group) == 0; });
        step->stop(); // nothing running: nothing happens
    }
}

TEST_F(ToolSteps, AChildThatCannotStartFailsTheStart) {
    for (const Step* step : {&hdStep(), &movieStep()}) {
        SCOPED_TRACE(step->name);
        veskar2::setToolStepProgram(folder() / "missing");
        step->start();
        EXPECT_FALSE(step->running());
        EXPECT_TRUE(step->failed());
        EXPECT_EQ(step->status(), step->startFailure);
    }
}

TEST_F(ToolSteps, DoneWhenTheFirstLineIsTheRecipe) {
    struct DoneCase {
        const char* name;
        std::optional<std::string> firstLines; // nothing: no done.txt
        bool done;
    };
    for (const Step* step : {&hdStep(), &movieStep()}) {
        const std::string recipe =
            step == &hdStep() ? veskar2::hdTextureRecipeLine : veskar2::aiMovieRecipeLine;
        EXPECT_EQ(recipe.size(), step == &hdStep() ? 261u : 48u);
        const DoneCase cases[] = {
            {"missing", std::nullopt, false},
            {"recipe", recipe + "\n", true},
            {"recipe without a line feed", recipe, true},
            {"recipe and a carriage return", recipe + "\r\n", true},
            {"later lines are not read", recipe + "\nanything\n", true},
            {"one character more", recipe + "x\n", false},
            {"one character less", recipe.substr(1) + "\n", false},
            {"empty", std::string(), false},
        };
        for (const DoneCase& c : cases) {
            SCOPED_TRACE(std::string(step->name) + ": " + c.name);
            const fs::path done = veskar2::exeFolder() / step->doneFile;
            std::error_code ec;
            fs::remove(done, ec);
            if (c.firstLines) {
                writeFile(done, *c.firstLines);
            }
            EXPECT_EQ(step->done(), c.done);
        }
    }
}

TEST(ProgressLine, ClampsAndPrintsFourDigits) {
    struct LineCase {
        double fraction;
        const char* text;
        const char* line;
    };
    const LineCase cases[] = {
        {0.5, "Half", "progress 0.5000 Half\n"},
        {1.7, "Over", "progress 1.0000 Over\n"},
        {-0.2, "Under", "progress 0.0000 Under\n"},
        {0.12345, "Rounded", "progress 0.1235 Rounded\n"},
        {std::numeric_limits<double>::quiet_NaN(), "Not a number",
         "progress 0.0000 Not a number\n"},
        {1.0, "", "progress 1.0000 \n"},
    };
    for (const LineCase& c : cases) {
        const vxtest::ChildRun run =
            vxtest::inChild([&] { veskar2::printProgressLine(c.fraction, c.text); });
        EXPECT_EQ(run.out, c.line);
    }
}

} // namespace
