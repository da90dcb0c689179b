#include "orvex/common/Assertions.h"

#include "AssertionsInternal.h"

#include "platform/display_check.h"
#include "platform/early_exit.h"
#include "platform/env_switches.h"
#include "platform/system_info.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <SDL_messagebox.h>

namespace {

using orvex_assert_detail::Choice;

constexpr std::size_t kTextBytes = 512;

std::mutex g_assertionMutex;
// The thread that is handling an assertion, 0 when none is.
std::atomic<long> g_handlingThread{0};
std::atomic<orvex_assert_detail::BoxFunction> g_boxForTest{nullptr};
std::atomic<AssertionLineWriter> g_lineWriter{nullptr};

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

void writeStderr(const char* text) {
    if (AssertionLineWriter writer = g_lineWriter.load()) {
        writer(text);
        return;
    }
    veskar2::writeToStandardError(text, std::strlen(text));
}

// snprintf into the fixed buffer; a cut line still ends with its line feed.
void formatLine(char (&buffer)[kTextBytes], const char* file, int line, const char* function,
                const char* message) {
    const int length =
        std::snprintf(buffer, sizeof(buffer), "%s:%d: assertion failed in function %s: %s\n", file,
                      line, function, message);
    if (length >= static_cast<int>(sizeof(buffer))) {
        buffer[sizeof(buffer) - 2] = '\n';
    }
}

Choice showBox(const char* text) {
    if (orvex_assert_detail::BoxFunction box = g_boxForTest.load()) {
        return box(text);
    }
    if (veskar2::env::on("VX_NO_MESSAGE_BOX") || !veskar2::displayAvailable()) {
        return Choice::Abort;
    }
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Abort"},
        {0, 2, "Retry"},
        {0, 3, "Ignore"},
    };
    const SDL_MessageBoxData data = {
        SDL_MESSAGEBOX_ERROR, nullptr, "Error", text, 3, buttons, nullptr,
    };
    int button = -1;
    if (SDL_ShowMessageBox(&data, &button) < 0) {
        return Choice::Abort;
    }
    switch (button) {
    case 2:
        return Choice::Retry;
    case 3:
        return Choice::Ignore;
    default:
        return Choice::Abort;
    }
}

[[noreturn]] void abortProcess() {
    // No clean-up of any kind: the process state is not trusted any more.
    veskar2::exitAtOnce(static_cast<int>(kAssertionExitCode));
}

} // namespace

namespace orvex_assert_detail {

void setBoxForTest(BoxFunction box) {
    g_boxForTest.store(box);
}

} // namespace orvex_assert_detail

void setAssertionLineWriter(AssertionLineWriter writer) {
    g_lineWriter.store(writer);
}

void assertionFailed(const char* sourceFile, int line, const char* function, const char* message) {
    sourceFile = orEmpty(sourceFile);
    function = orEmpty(function);
    message = orEmpty(message);

    char text[kTextBytes];
    formatLine(text, sourceFile, line, function, message);

    // Other threads are never suspended: one of them could hold a lock the
    // output or the box needs (the heap, stdio, the display connection), and
    // the handler would then wait forever. Only assertion handling itself
    // takes this mutex. An assertion raised while this thread already shows
    // one cannot be answered and ends the process.
    const long self = veskar2::currentThreadId();
    if (g_handlingThread.load() == self) {
        writeStderr(text);
        abortProcess();
    }
    std::lock_guard<std::mutex> lock(g_assertionMutex);
    g_handlingThread.store(self);

    writeStderr(text);

    const int length = std::snprintf(
        text, sizeof(text),
        "Assertion failed in function %s (%s:%d):\n\n%s\n\nPress Abort to exit, Retry to break to "
        "debugger, or Ignore to attempt to continue.",
        function, sourceFile, line, message);
    (void)length;

    switch (showBox(text)) {
    case Choice::Retry:
        if (veskar2::debuggerAttached()) {
            std::raise(SIGTRAP);
        }
        break;
    case Choice::Ignore:
        break;
    case Choice::Abort:
        abortProcess();
    }
    g_handlingThread.store(0);
}
