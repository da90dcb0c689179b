// The dialogs: VX_NO_MESSAGE_BOX, the desktop's boxes without a display, the
// zenity picker (a fake zenity first on PATH) and the UTF-8 helpers.
#include "temp_folder.h"
#include "veskar2/dialogs.h"

#include "disc_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace disc_test;

// A host without a desktop: it counts the boxes, keeps the icon and buttons of the last one and
// gives the answer the test has set.
class CountingDialogs : public veskar2::DialogHost {
public:
    int boxes = 0;
    bool answer = true;
    veskar2::BoxIcon icon{};
    veskar2::BoxButtons buttons{};
    bool canAsk() override { return true; }
    bool showBox(std::string_view, std::string_view, veskar2::BoxIcon i,
                 veskar2::BoxButtons b) override {
        ++boxes;
        icon = i;
        buttons = b;
        return answer;
    }
    // Always picks the same file and leaves `boxes` alone, so the count covers message boxes only.
    fs::path pickFile(std::string_view, const fs::path&,
                      const std::vector<veskar2::FileFilter>&) override {
        return "/picked/card.ps2";
    }
};

TEST(Dialogs, NoMessageBoxSilencesTheBoxAndAnswersNo) {
    CountingDialogs host;
    {
        // The empty value is deliberate: the variable silences the boxes by being set, whatever it
        // holds.
        ScopedEnv noBox("VX_NO_MESSAGE_BOX", "");
        veskar2::showMessage(host, "text", true);
        EXPECT_FALSE(veskar2::askYesNo(host, "question?"));
        // Neither call reached the host. The "no" above came from the variable, as the host itself
        // would have answered yes.
        EXPECT_EQ(host.boxes, 0);
    }
    ScopedEnv boxes("VX_NO_MESSAGE_BOX", std::nullopt);
    veskar2::showMessage(host, "text", true);
    EXPECT_EQ(host.icon, veskar2::BoxIcon::error);
    EXPECT_EQ(host.buttons, veskar2::BoxButtons::ok);
    veskar2::showMessage(host, "text", false);
    EXPECT_EQ(host.icon, veskar2::BoxIcon::information);
    EXPECT_TRUE(veskar2::askYesNo(host, "question?"));
    EXPECT_EQ(host.icon, veskar2::BoxIcon::question);
    EXPECT_EQ(host.buttons, veskar2::BoxButtons::yesNo);
    host.answer = false;
    EXPECT_FALSE(veskar2::askYesNo(host, "question?"));
    // Two messages and two questions since the variable was removed; the silenced calls added
    // nothing.
    EXPECT_EQ(host.boxes, 4);

    fs::path chosen;
    EXPECT_TRUE(veskar2::browseForSaveFile(host, chosen));
    EXPECT_EQ(chosen, "/picked/card.ps2");
}

// Runs against the real system host with both display variables removed. The question must appear
// on standard error and count as no, and the picker must report one line and return an empty path.
TEST(Dialogs, WithoutADisplayAQuestionIsAnsweredNoOnStandardError) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv boxes("VX_NO_MESSAGE_BOX", std::nullopt);
    EXPECT_FALSE(veskar2::systemDialogs().canAsk());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(veskar2::askYesNo("Install the update?"));
    // Nothing of this text is in the expected output: without a display, a message that is plain
    // information is dropped.
    veskar2::showMessage("just information", false);
    EXPECT_TRUE(veskar2::browseForDiscImage(vxtest::scratchBase().string()).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Install the update?\n"
              "[veskar2] no display for the file picker: counted as cancelled\n");
}

// Checks the argument list without starting zenity. Each pattern is followed by its upper-case
// form, and "*.*", which has none, stays single. The folder gets a trailing slash, so "/games"
// becomes "/games/".
TEST(Dialogs, ZenityArgumentsWithUpperCasePatterns) {
    EXPECT_EQ(
        veskar2::zenityArguments("Choose your Veskar II (USA) disc image", "/games",
                                 {{"Disc images (*.iso)", "*.iso"}, {"All files (*.*)", "*.*"}}),
        (std::vector<std::string>{
            "--file-selection", "--title=Choose your Veskar II (USA) disc image",
            "--filename=/games/", "--file-filter=Disc images (*.iso) | *.iso *.ISO",
            "--file-filter=All files (*.*) | *.*"}));
    // An empty folder leaves out --filename altogether, and a filter with two patterns split by
    // ';' becomes four separated by spaces.
    EXPECT_EQ(veskar2::zenityArguments("t", "", {{"Saves", "*.ps2;*.psu"}}),
              (std::vector<std::string>{"--file-selection", "--title=t",
                                        "--file-filter=Saves | *.ps2 *.PS2 *.psu *.PSU"}));
}

// A fake zenity first on PATH records its arguments, one a line, and answers
// as ZENITY_ANSWER says: a path to print, or "cancel" for exit code 1.
class FakeZenity : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = t_.path() / "bin";
        fs::create_directories(bin_);
        const fs::path script = bin_ / "zenity";
        // The script overwrites the argument file on each run, so a test sees only the latest
        // call. It prints a second line after the path, which the picker must ignore.
        writeAll(script, "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ZENITY_ARGS\"\n"
                         "if [ \"$ZENITY_ANSWER\" = cancel ]; then exit 1; fi\n"
                         "printf '%s\\nsecond line\\n' \"$ZENITY_ANSWER\"\n");
        ::chmod(script.c_str(), 0755);
    }
    TempFolder t_;
    fs::path bin_;
    // Any value will do: it only has to make a display seem present, as the script never connects
    // to one.
    ScopedEnv display_{"DISPLAY", ":99"};
    ScopedEnv boxes_{"VX_NO_MESSAGE_BOX", std::nullopt};
};

TEST_F(FakeZenity, PrintsThePathOrCancels) {
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The fake's folder comes first, so it wins over an installed zenity, while the rest of PATH
    // stays usable.
    ScopedEnv path("PATH", bin_.string() + ":" + oldPath);
    ScopedEnv args("ZENITY_ARGS", (t_.path() / "args.txt").string());
    {
        // The space in the path shows that the answer is taken as a whole line and not split into
        // words.
        ScopedEnv answer("ZENITY_ANSWER", "/discs/My Disc.iso");
        EXPECT_EQ(veskar2::browseForDiscImage("/games"), fs::path("/discs/My Disc.iso"));
        EXPECT_EQ(readAll(t_.path() / "args.txt"),
                  "--file-selection\n--title=Choose your Veskar II (USA) disc image\n"
                  "--filename=/games/\n--file-filter=Disc images (*.iso) | *.iso *.ISO\n"
                  "--file-filter=All files (*.*) | *.*\n");
    }
    {
        ScopedEnv answer("ZENITY_ANSWER", "cancel");
        EXPECT_TRUE(veskar2::browseForDiscImage("/games").empty());
        // Starts with a value so that the test can tell a path left alone from one that was
        // cleared.
        fs::path chosen = "kept";
        EXPECT_FALSE(veskar2::browseForSaveFile(chosen));
        EXPECT_EQ(chosen, "kept");
        // The save picker passes no starting folder, so there is no --filename line here, unlike
        // in the disc picker's arguments above.
        EXPECT_EQ(readAll(t_.path() / "args.txt"),
                  "--file-selection\n"
                  "--title=Choose a PS2 memory card image (Orvex .ps2) or a PSU save\n"
                  "--file-filter=PS2 memory card or save (*.ps2;*.mc2;*.mcd;*.bin;*.psu) | "
                  "*.ps2 *.PS2 *.mc2 *.MC2 *.mcd *.MCD *.bin *.BIN *.psu *.PSU\n"
                  "--file-filter=All files (*.*) | *.*\n");
    }
}

// PATH names only a folder without zenity, so the start itself fails. That must end like a cancel,
// with one line on standard error, although a display is set.
TEST_F(FakeZenity, MissingZenityIsACancelWithOneLine) {
    ScopedEnv path("PATH", (t_.path() / "empty").string());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(veskar2::browseForDiscImage("/games").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[veskar2] zenity (the file picker) could not be started: counted as cancelled\n");
}

// Covers each way a sequence can be malformed, then the conversion. ED A0 80 would decode to D800
// and F4 90 80 80 to 0x110000, just past the last code point.
TEST(Utf8, ValidityAndWideText) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xf0\x9f\x8e\xae", true},
        {"\xc3", false},             // cut short
        {"\xc0\xaf", false},         // overlong
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\xff", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(veskar2::isValidUtf8(c.text), c.valid) << c.text;
    }
    EXPECT_EQ(veskar2::utf8ToWide(""), u"");
    EXPECT_EQ(veskar2::utf8ToWide("caf\xc3\xa9"), u"caf\u00e9");
    // One code point of four bytes becomes two UTF-16 units, a surrogate pair.
    EXPECT_EQ(veskar2::utf8ToWide("\xf0\x9f\x8e\xae"), u"\U0001F3AE");
    // Only the bad byte is replaced; the letters on both sides survive.
    EXPECT_EQ(veskar2::utf8ToWide("a\xffz"), u"a\uFFFDz");
    EXPECT_EQ(veskar2::pathToUtf8("/x/caf\xc3\xa9.iso"), "/x/caf\xc3\xa9.iso");
}

} // namespace
