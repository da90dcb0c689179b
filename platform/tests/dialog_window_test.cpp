// The system message box on a real X server (Xvfb, started by
// with_xvfb.sh), answered by keys as a player answers it.

#include "platform/dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

namespace {

using veskar2::BoxButtons;
using veskar2::BoxIcon;

// In a box whose way forward is OK, Return takes it and Escape backs out.
TEST(SystemBox, KeysAnswerAsTheBoxMeans) {
    struct Case {
        const char* name;
        BoxButtons buttons;
        const char* key;
        bool answer;
    };
    const Case cases[] = {
        {"OK box, Return", BoxButtons::ok, "Return", true},
        {"OK/Cancel box, Return", BoxButtons::okCancel, "Return", true},
        {"OK/Cancel box, Escape", BoxButtons::okCancel, "Escape", false},
    };
    for (const Case& c : cases) {
        const std::string caption = std::string("Box test: ") + c.name;
        std::future<bool> answer = std::async(std::launch::async, [&] {
            return veskar2::systemDialogs().showBox(caption, "Choose.", BoxIcon::information,
                                                    c.buttons);
        });
        // xdotool waits for the box's window to be shown, however long it
        // takes; the key goes through the keyboard to the focused box, as a
        // player's does (a key sent to the window alone fails once the box
        // closes on the press, before the release).
        const std::string command = "xdotool search --sync --onlyvisible --name '^" + caption +
                                    "$' windowfocus --sync && xdotool key " + c.key;
        ASSERT_EQ(std::system(command.c_str()), 0) << c.name;
        EXPECT_EQ(answer.get(), c.answer) << c.name;
    }
}

} // namespace
