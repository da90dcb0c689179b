/*
 * Checks that console output held back during startup comes out again, and how a failed start is
 * reported. A stream grab goes in before the capture begins, so what the capture gives back lands
 * in the grab and can be compared. The captured text is either replayed to stdout or passed to the
 * error report, which writes it to stderr and to a file.
 */
#include "veskar2/command_line.h"
#include "veskar2/startup_output.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace fs = std::filesystem;

TEST(StartupCapture, CatchesBothStreamsUntilRestored) {
    vxtest::StreamGrab outside(std::cout);
    std::streambuf* before = std::cout.rdbuf();
    veskar2::StartupCapture capture;
    capture.begin();
    std::cout << "one\n";
    std::cerr << "two\n";
    EXPECT_EQ(capture.text(), "one\ntwo\n");
    veskar2::restoreConsoleStreams(capture);
    EXPECT_EQ(std::cout.rdbuf(), before);
    EXPECT_EQ(capture.text(), "");
    // The stderr line comes out on stdout as well: the replay sends the whole captured text there,
    // in the order it was written.
    EXPECT_EQ(outside.text(), "one\ntwo\n");
}

TEST(StartupCapture, TakeEmpties) {
    veskar2::StartupCapture capture;
    capture.begin();
    std::cerr << "x";
    EXPECT_EQ(capture.take(), "x");
    EXPECT_EQ(capture.take(), "");
    capture.restoreBuffers();
}

TEST(ReportStartError, WritesStderrFileAndReturnsTwo) {
    vxtest::TempFolder t;
    // Neither folder exists yet, so the report has to create both levels.
    const fs::path logs = t.path() / "deep" / "logs";
    vxtest::StreamGrab err(std::cerr);
    veskar2::StartupCapture capture;
    capture.begin();
    std::cout << "[veskar2] remembered disc image has moved: /home/deck/a.iso\n";
    const int code = veskar2::reportStartError(
        capture, "The disc image C:\\Users\\player\\d.iso cannot be used: gone.", false, logs);
    EXPECT_EQ(code, 2);
    // The console keeps the paths; the file that players pass on does not.
    EXPECT_EQ(err.text(),
              "[veskar2] remembered disc image has moved: /home/deck/a.iso\n"
              "[veskar2] The disc image C:\\Users\\player\\d.iso cannot be used: gone.\n");
    // The user's folder name is masked under both /home and C:\Users, and the reason goes in
    // without the [veskar2] prefix it has on the console.
    EXPECT_EQ(vxtest::readAll(logs / "start-error.txt"),
              "[veskar2] remembered disc image has moved: /home/<user>/a.iso\n"
              "The disc image C:\\Users\\<user>\\d.iso cannot be used: gone.\n");
    // The capture is left as it was.
    EXPECT_EQ(capture.text(), "[veskar2] remembered disc image has moved: /home/deck/a.iso\n");
}

TEST(ReportStartError, UnwritableFolderStillReports) {
    vxtest::TempFolder t;
    // A plain file in the folder's place makes the log impossible to write; the reason must still
    // reach stderr, with no second message, and the result stays 2.
    vxtest::writeAll(t.path() / "logs", "a file, not a folder");
    vxtest::StreamGrab err(std::cerr);
    veskar2::StartupCapture capture;
    capture.begin();
    EXPECT_EQ(veskar2::reportStartError(capture, "reason", false, t.path() / "logs"), 2);
    EXPECT_EQ(err.text(), "[veskar2] reason\n");
}

// The box holds the error's own lines, not the usage text, each wrapped to
// the box's width; a long path is cut rather than widening the box.
TEST(StartErrorBox, SaysTheErrorInLinesThatFit) {
    const std::string usage = veskar2::usageText();
    const std::string path(100, 'p');
    const std::string rooted = std::string(1, '/').append(path);
    struct Case {
        std::string reason;
        std::vector<std::string> lines;
    };
    // Lines break at 72 columns. In the second case the text up to "200" is 69 long and " per"
    // would make it 73. In the third, the slash and 71 letters fill a line, and the other 29 start
    // the next.
    const Case cases[] = {
        {"[veskar2] unknown argument --bogus" + usage,
         {"Veskar II PC could not start:", "", "unknown argument --bogus", "",
          "See veskar2 --help for the switches it takes."}},
        {"[veskar2] bad value for --ui-scale: 99 (it takes a whole number from 100 to 200 per "
         "cent)",
         {"Veskar II PC could not start:", "",
          "bad value for --ui-scale: 99 (it takes a whole number from 100 to 200", "per cent)"}},
        {"The disc image " + rooted + " cannot be used: gone.\nSecond line.",
         {"Veskar II PC could not start:", "", "The disc image", rooted.substr(0, 72),
          path.substr(71) + " cannot be used: gone.", "Second line."}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        std::istringstream text(veskar2::startErrorBoxText(c.reason));
        for (std::string line; std::getline(text, line);) {
            EXPECT_LE(line.size(), veskar2::kStartErrorBoxColumns) << line;
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines) << c.reason;
    }
}

} // namespace
