// veskar2: the program's entry after the C run-time start-up and the static
// initialisers, of which the processor gate runs first.
#include "veskar2/command_line.h"
#include "veskar2/cpu_gate.h"
#include "veskar2/run_helpers.h"

#include <cstring>
#include <iostream>
#include <string>

namespace {

// Runs that never show a start-error box: tools and diagnostic runs are
// started by scripts, which read standard error instead.
bool startErrorBoxWanted(int argc, char** argv) {
    static const char* const quiet[] = {
        "--build-game-code",  "--prepare",        "--get-ai-hud",
        "--make-hd-textures", "--make-ai-movies", "--check-japanese-voice",
        "--find-disc",        "--import-card",    "--seconds",
        "--replay",           "--selftest",       "--input",
    };
    for (int i = 1; i < argc; ++i) {
        for (const char* q : quiet) {
            if (argv[i] != nullptr && std::strcmp(argv[i], q) == 0) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!veskar2::checkCpuAvx2()) {
        return 26;
    }

    veskar2::CommandLineOptions options;

    veskar2::StartupCapture capture;
    capture.begin();

    if (!veskar2::parseCommandLine(argc, argv, options)) {
        std::string reason = capture.take();
        if (reason.empty()) {
            reason = "the command line is not valid";
        }
        return veskar2::reportStartError(capture, reason, startErrorBoxWanted(argc, argv));
    }

    veskar2::restoreConsoleStreams(capture);
    std::cerr << "[veskar2] the player is not available in this build yet\n";
    return 1;
}
