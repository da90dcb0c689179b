// The game's patches on the game-shaped guest program (tests/guest/
// game_shape*.{c,S,ld}), built by the MIPS cross compiler and translated by
// the guest chain: a descriptor for this program (its name, entry and
// CRC-32) applies the patches when the runtime loads it, the overlay library
// of tests/guest/game_shape_overlays.cpp is registered as main does it, the
// program runs on the EE kernel with its vblank handler pacing the frames,
// and the runner checks what the patches printed and what the program saw.
//
//   vx_game_shape_runner <code set.so> <program.elf> <scenario file>
//                        <results address> <state address> <timeout seconds>
//
// (the arguments of the guest chain's runner; the scenario file names the
// run: "lock30", "overlays" or "interval").
//   lock30, under PLEXO_ANIM_SCALE=1 PLEXO_FPS60_LOCK30=1
//   PLEXO_LOCK30_FAKE_WORK_MS=16: the 30 lock engages once and the frames
//   from then on come 2 vblanks apart.
//   overlays, under PLEXO_ANIM_SCALE=1 PLEXO_FORCE30_OVERLAYS=3,5,70
//   PLEXO_FORCE30_GLOBALS=1: overlay 3 holds the game at 2 vblanks a frame,
//   leaving it puts the frame-rate variables back to 60 fps, and the event
//   timeline of overlay 2 steps 900 after a frame of 45 vblanks.
//   interval, under PLEXO_FRAME_INTERVAL=1: the program asks for interval 0,
//   gets 1, and every frame comes 2 vblanks apart.

#include "veskar2/game_patches.h"

#include "guest_chain_run.h"

#include "abi/code_set_registration.h"
#include "abi/function_table.h"
#include "abi/overlay_sets.h"
#include "runtime/core/elf_image.h"
#include "runtime/core/game_overrides.h"
#include "runtime/core/ps2_runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using veskar2::guest_chain::parseWord;
// The lock needs 5 slow frames; the last frames must all be locked ones.
constexpr uint32_t lockedFramesChecked = 40;

int fail(const std::string& why) {
    std::cerr << "vx_game_shape_runner: " << why << "\n";
    return 1;
}

// Standard output as it goes, and a copy the checks read afterwards: the
// patches print from the main thread and the game thread.
class Tee : public std::streambuf {
public:
    explicit Tee(std::streambuf* out) : out_(out) {}
    std::string text() {
        std::lock_guard<std::mutex> guard(lock_);
        return copy_;
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> guard(lock_);
        copy_.append(s, static_cast<size_t>(n));
        return out_->sputn(s, n);
    }
    int sync() override { return out_->pubsync(); }

private:
    std::streambuf* out_;
    std::mutex lock_;
    std::string copy_;
};

uint32_t elfEntry(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t header[28] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    uint32_t entry = 0;
    std::memcpy(&entry, header + 24, 4);
    return entry;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

int expectLines(const std::string& printed, std::initializer_list<const char*> lines) {
    int failures = 0;
    for (const char* line : lines) {
        if (printed.find(line) == std::string::npos) {
            std::printf("missing line: %s\n", line);
            ++failures;
        }
    }
    if (occurrences(printed, "FAILED") != 0) {
        std::printf("an install step failed\n");
        ++failures;
    }
    return failures;
}

// Frames first..last (frame i's gap is from frame i - 1) come `gap`
// vblanks apart.
int expectGaps(const std::vector<uint32_t>& vblanks, size_t first, size_t last, uint32_t gap) {
    int failures = 0;
    for (size_t i = first; i <= last && i < vblanks.size(); ++i) {
        if (vblanks[i] - vblanks[i - 1] != gap) {
            std::printf("frames %zu and %zu are %u vblanks apart, not %u\n", i - 1, i,
                        vblanks[i] - vblanks[i - 1], gap);
            ++failures;
        }
    }
    return failures;
}

void printFrames(const std::vector<uint32_t>& vblanks) {
    std::printf("frame vblanks:");
    for (uint32_t v : vblanks)
        std::printf(" %u", v);
    std::printf("\n");
}

constexpr size_t frames = 60;

int checkLock30(const std::string& printed, const std::vector<uint32_t>& results) {
    int failures = expectLines(
        printed, {"[veskar2] override sceVu0MulMatrix 0x127928 (PS2 floats): installed\n",
                  "[veskar2] override sceSifFreeSysMemory 0x111618 (host IOP heap): installed\n",
                  "[veskar2] override frame-busy getter 0x14D960: installed\n",
                  "at 30 steps a second): installed\n", " FAKE WORK ADDED\n"});
    if (occurrences(printed, "[veskar2] 30 lock: engaged (backoff x1)\n") != 1 ||
        occurrences(printed, "30 lock: released") != 0) {
        std::printf("the 30 lock did not engage exactly once and stay engaged\n");
        ++failures;
    }
    if (results.size() != frames)
        return failures + 1;
    printFrames(results);
    // Unlocked, the first frames come a vblank apart; five slow frames
    // engage the lock, and the last 40 frames are all locked ones.
    failures += expectGaps(results, 1, 4, 1);
    failures += expectGaps(results, frames - 40, frames - 1, 2);
    return failures;
}

int checkInterval(const std::string& printed, const std::vector<uint32_t>& results) {
    int failures =
        expectLines(printed, {"[veskar2] override frame-interval setter 0x14D8A0 = 1: installed\n",
                              "[veskar2] frame interval: game asks 0, using 1 (gp="});
    if (results.size() != frames)
        return failures + 1;
    printFrames(results);
    // The setter ran before the vblank handler was installed.
    return failures + expectGaps(results, 2, frames - 1, 2);
}

uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

int checkOverlays(const std::string& printed, const std::vector<uint32_t>& results) {
    int failures =
        expectLines(printed, {"[veskar2] 30 fps forced in overlays (globals 30), mask 0x28\n",
                              "[veskar2] anim scale: event timeline 0x7F5260 (overlay #2) hooked\n",
                              "[veskar2] 30 lock: overlay #3 forces 30 fps\n",
                              "[veskar2] 30 lock: overlay #4 left, back to normal\n"});
    if (results.size() != frames + 9)
        return failures + 1;
    const std::vector<uint32_t> vblanks(results.begin(), results.begin() + frames);
    printFrames(vblanks);
    // Overlay 3 is seen from frame 10 on and noticed at frame 11's start;
    // overlay 4 comes at frame 30 and is noticed at frame 31's.
    failures += expectGaps(vblanks, 1, 10, 1);
    failures += expectGaps(vblanks, 12, 31, 2);
    failures += expectGaps(vblanks, 32, 45, 1);
    // Leaving with the variables forced: 60 frames a second again.
    const float fps = 60.0f;
    const float spf = 1.0f / fps;
    const uint32_t variables[4] = {floatBits(fps), floatBits(spf), floatBits(fps * fps),
                                   floatBits(spf * spf)};
    const char* names[4] = {"frames per second", "seconds per frame", "its square", "its square"};
    for (size_t k = 0; k < 4; ++k) {
        if (results[frames + k] != variables[k]) {
            std::printf("%s: 0x%08x, expected 0x%08x\n", names[k], results[frames + k],
                        variables[k]);
            ++failures;
        }
    }
    // The frame after 45 vblanks moves the timeline 30 x 30 (the step's
    // bound); an ordinary frame moves it the game's own 30.
    const uint32_t timeline[3] = {floatBits(900.0f), floatBits(900.0f), floatBits(30.0f)};
    const char* steps[3] = {"T1 after the long frame", "T2 after the long frame",
                            "T1 in an ordinary frame"};
    for (size_t k = 0; k < 3; ++k) {
        if (results[frames + 4 + k] != timeline[k]) {
            float got;
            std::memcpy(&got, &results[frames + 4 + k], sizeof got);
            std::printf("%s moved %g, expected %g\n", steps[k], static_cast<double>(got),
                        k < 2 ? 900.0 : 30.0);
            ++failures;
        }
    }
    if (results[frames + 7] != 3 || results[frames + 8] != 4) {
        std::printf("the second region's routine answered %u and %u, not 3 and 4\n",
                    results[frames + 7], results[frames + 8]);
        ++failures;
    }
    return failures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7)
        return fail("usage: <code set.so> <program.elf> <scenario file> <results address> "
                    "<state address> <timeout seconds>");
    uint32_t resultsAddress = 0, stateAddress = 0;
    if (!parseWord(argv[4], resultsAddress) || !parseWord(argv[5], stateAddress))
        return fail("the addresses are hexadecimal words");
    const double timeout = std::atof(argv[6]);
    const std::string elf = argv[2];
    std::string scenario;
    std::ifstream(argv[3]) >> scenario;
    if (scenario != "lock30" && scenario != "overlays" && scenario != "interval")
        return fail(std::string("no scenario in ") + argv[3]);

    // Never destroyed: the standard streams' last flush at exit goes
    // through it.
    Tee& tee = *new Tee(std::cout.rdbuf());
    std::cout.rdbuf(&tee);

    uint32_t crc = 0;
    if (!veskar2::crc32File(elf, crc))
        return fail("cannot read " + elf);
    veskar2::GameOverrideDescriptor descriptor;
    descriptor.displayName = "game-shaped test program";
    descriptor.bootFileName = "program.elf";
    descriptor.entryPoint = elfEntry(elf);
    descriptor.crc32 = crc;
    descriptor.apply = &veskar2::applyGamePatches;
    veskar2::registerGameOverride(descriptor);

    std::string error = veskar2::guest_chain::registerResidentCodeSet(argv[1]);
    if (!error.empty())
        return fail(error);

    auto runtime = std::make_unique<PS2Runtime>();
    if (!veskar2::guest_chain::setUpGuestMemory(*runtime))
        return fail("guest memory could not be set up");
    if (!runtime->loadELF(elf))
        return fail("the runtime could not load " + elf);
    // The overlay sets after the boot program, as main registers them.
    veskar2::GameCodeModule* overlays = veskar2::loadCodeSetLibrary(VX_GAME_SHAPE_OVERLAYS, &error);
    if (overlays == nullptr)
        return fail(error);
    const auto* table = static_cast<const VXOverlaySet*>(overlays->findSymbol("vxOverlaySets"));
    if (table == nullptr)
        return fail("the overlay library has no vxOverlaySets");
    veskar2::OverlaySets::process().registerTable(table);
    veskar2::FunctionTable::process().setFallbackLookup(&veskar2::overlayLookup, nullptr);
    veskar2::installAnimScaleTimelineHook(runtime.get());
    veskar2::EeScheduler* scheduler = veskar2::guest_chain::prepareBoot(*runtime);
    if (scheduler == nullptr)
        return fail("the runtime has no EE kernel");

    veskar2::guest_chain::GameThread game;
    game.start(*scheduler, *runtime);
    const veskar2::guest_chain::Wait wait =
        veskar2::guest_chain::waitForDone(*runtime, stateAddress, std::chrono::steady_clock::now(),
                                          timeout, std::chrono::milliseconds(1));
    game.join();
    std::cout.flush();
    const std::string printed = tee.text();

    if (!game.error().empty())
        return fail("the guest run ended with: " + game.error());
    if (!wait.done)
        return fail("the program did not finish within the time limit");

    const std::vector<uint32_t> results = veskar2::guest_chain::publishedResults(
        runtime->memory().rdram(), resultsAddress, stateAddress);
    const int failures = scenario == "lock30"     ? checkLock30(printed, results)
                         : scenario == "overlays" ? checkOverlays(printed, results)
                                                  : checkInterval(printed, results);
    if (failures != 0)
        return 1;
    std::printf("%s: every check passed\n", scenario.c_str());
    return 0;
}
