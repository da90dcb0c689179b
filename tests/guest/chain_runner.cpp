// The last link of the guest test chain: registers a translated code set as
// the resident set, loads the program's ELF into a runtime, runs it on the
// EE kernel until it publishes its results, and compares them with the
// host build's.
//
//   guest_chain_runner [--window <picture address>] <code set.so> <program.elf>
//                      <expected.txt> <results address> <state address>
//                      <timeout seconds> [<marked code address> <decimal byte count>]
//
// With the last two, the words of guest code that the run marked as
// modified must be exactly those of that range.
//
// With --window the program runs under PS2Runtime::run in a window, and the
// runner checks each picture the program announces (the picture handshake
// of tests/guest/gs_display.c) against what the window shows; on a mismatch
// it writes the expected and the shown picture as PNG files.

#include "guest_chain_run.h"

#include "abi/function_table.h"
#include "media/media.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/present.h"
#include "runtime/kernel/runtime_kernel.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

namespace {

using veskar2::guest_chain::doneMark;
using veskar2::guest_chain::guestWord;
using veskar2::guest_chain::parseWord;
using veskar2::guest_chain::setGuestWord;

// Prints the reason to standard error and gives back 1, so that main can end with "return
// fail(...)" as its exit status.
int fail(const std::string& why) {
    std::cerr << "guest_chain_runner: " << why << "\n";
    return 1;
}

// Expects rgba to hold width * height * 4 bytes with no padding between rows. Gives false when the
// file can't be opened or libpng reports an error; the file is closed on both paths that follow a
// successful open.
bool writePng(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by jumping back to this setjmp, so any failing call below ends in
    // this branch. A null info also covers a failed png, and testing it first keeps png_jmpbuf
    // away from a null pointer.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The row offset is computed in size_t: with a width of 640, row 2 starts at byte 5120.
    for (int y = 0; y < height; ++y)
        png_write_row(png, rgba.data() + size_t(y) * width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return true;
}

// The window side of the picture handshake. The program announces picture n
// in word 0 of its handshake block (address, width and height in words 2-4)
// and waits until word 1 says n; the window shows the picture scaled, so it
// is compared at the pixels whose neighbourhood in the picture is flat.
struct WindowCheck {
    uint8_t* rdram = nullptr;
    // Guest address of the handshake block, taken from the command line.
    uint32_t picture = 0;
    // Number of the last picture that matched. It starts at 0, which is also the value that means
    // nothing is announced.
    uint32_t acknowledged = 0;
    // Failed tries for the current picture; a match sets it back to 0.
    int framesTried = 0;
    // Once set it stays set: checkWindow does no more work, and the watcher in main ends the run.
    bool failed = false;
    // The latest window readback taken while the presented picture had the announced size; empty
    // until there has been one.
    std::vector<uint8_t> lastShown;
    int shownWidth = 0;
    int shownHeight = 0;
    std::vector<uint8_t> expected;
    int expectedWidth = 0;
    int expectedHeight = 0;
};
WindowCheck windowCheck;
constexpr int framesPerPicture = 180;

// Each call makes one attempt at the announced picture. A match answers the program, and a
// mismatch uses up one of the framesPerPicture tries. The hook's parameters carry no state of the
// runner's, so it works on the global windowCheck.
void checkWindow(PS2Runtime*, uint64_t) {
    WindowCheck& c = windowCheck;
    const uint32_t announced = guestWord(c.rdram, c.picture);
    if (announced == 0 || announced == c.acknowledged || c.failed)
        return;
    const uint32_t address = guestWord(c.rdram, c.picture + 8);
    const int w = static_cast<int>(guestWord(c.rdram, c.picture + 12));
    const int h = static_cast<int>(guestWord(c.rdram, c.picture + 16));
    c.expected.assign(size_t(w) * h * 4, 0);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        // The low byte of a guest word is red: 0x80112233 becomes 0x33, 0x22, 0x11. The top byte
        // is dropped and alpha set to 255, so the PNG comes out opaque.
        const uint32_t v = guestWord(c.rdram, address + 4 * static_cast<uint32_t>(i));
        c.expected[i * 4] = v & 0xFF;
        c.expected[i * 4 + 1] = (v >> 8) & 0xFF;
        c.expected[i * 4 + 2] = (v >> 16) & 0xFF;
        c.expected[i * 4 + 3] = 255;
    }
    c.expectedWidth = w;
    c.expectedHeight = h;

    veskar2::PresentRect source, destination;
    const uint8_t* presented = nullptr;
    int pw = 0, ph = 0;
    std::vector<uint8_t> shown;
    int sw = 0, sh = 0;
    bool same = false;
    // A presented picture of another size can't be the announced one, so it counts as a failed try
    // without reading the window back.
    if (veskar2::getPresentedPicture(&presented, &pw, &ph, &source, &destination) && pw == w &&
        ph == h && veskar2::media::readFramePixels(shown, sw, sh)) {
        c.lastShown = shown;
        c.shownWidth = sw;
        c.shownHeight = sh;
        same = true;
        int compared = 0;
        // Samples every fourth pixel, two in from each edge so that the 5 by 5 neighbourhood stays
        // inside the picture. With a width of 640, x runs from 2 to 634 and its neighbours reach
        // 636. A picture under 5 pixels in either direction has no samples and can't match.
        for (int y = 2; y < h - 2 && same; y += 4) {
            for (int x = 2; x < w - 2 && same; x += 4) {
                const uint8_t* e = &c.expected[(size_t(y) * w + x) * 4];
                bool flat = true;
                // Scaling may blend neighbouring pixels, so a shown colour is predictable only
                // where all 25 pixels have the same red, green and blue.
                for (int dy = -2; dy <= 2 && flat; ++dy)
                    for (int dx = -2; dx <= 2 && flat; ++dx)
                        flat =
                            std::memcmp(e, &c.expected[(size_t(y + dy) * w + x + dx) * 4], 3) == 0;
                if (!flat)
                    continue;
                // Maps the pixel's centre from the source rectangle to the destination. With both
                // starting at 0 and a width of 640 shown at 1280, x = 2 gives 2.5 * 2 = 5, so
                // column 5 is read.
                const float fx =
                    destination.x + (x + 0.5f - source.x) * destination.width / source.width;
                const float fy =
                    destination.y + (y + 0.5f - source.y) * destination.height / source.height;
                const int wx = static_cast<int>(fx), wy = static_cast<int>(fy);
                // A sample that falls outside the readback is skipped and not counted as compared.
                if (wx < 0 || wy < 0 || wx >= sw || wy >= sh)
                    continue;
                const uint8_t* g = &shown[(size_t(wy) * sw + wx) * 4];
                // Each colour channel may differ by 2: an expected 100 accepts 98 to 102.
                for (int k = 0; k < 3; ++k)
                    same = same && std::abs(int(g[k]) - int(e[k])) <= 2;
                ++compared;
            }
        }
        // Without this, a picture with no usable sample would pass with nothing checked.
        same = same && compared > 0;
    }
    if (same) {
        std::printf("picture %u shown after %d frames\n", announced, c.framesTried + 1);
        c.acknowledged = announced;
        c.framesTried = 0;
        // This write lets the waiting program go on, perhaps to its next picture, so it comes
        // after the runner's own bookkeeping.
        setGuestWord(c.rdram, c.picture + 4, announced);
        return;
    }
    if (++c.framesTried >= framesPerPicture) {
        c.failed = true;
        const std::string stem = "picture" + std::to_string(announced);
        writePng(stem + "_expected.png", c.expected, w, h);
        if (!c.lastShown.empty())
            writePng(stem + "_shown.png", c.lastShown, c.shownWidth, c.shownHeight);
        std::printf("picture %u was not shown within %d frames; wrote %s_expected.png and "
                    "%s_shown.png\n",
                    announced, framesPerPicture, stem.c_str(), stem.c_str());
    }
}

} // namespace

// Exits with 0 only when the program finished, its results match and, where asked for, the marked
// words match too; every other outcome gives 1.
int main(int argc, char** argv) {
    uint32_t pictureAddress = 0;
    const bool window = argc > 2 && std::strcmp(argv[1], "--window") == 0;
    if (window) {
        if (!parseWord(argv[2], pictureAddress))
            return fail("the picture address is a hexadecimal word");
        // Drops the option and its value so that the positional arguments keep the same indexes
        // with and without --window.
        argv += 2;
        argc -= 2;
    }
    if (argc != 7 && argc != 9)
        return fail("usage: <code set.so> <program.elf> <expected.txt> <results address> "
                    "<state address> <timeout seconds> [<marked code address> <byte count>]");
    uint32_t resultsAddress = 0, stateAddress = 0, markedAddress = 0, markedBytes = 0;
    if (!parseWord(argv[4], resultsAddress) || !parseWord(argv[5], stateAddress))
        return fail("the addresses are hexadecimal words");
    const bool checkMarks = argc == 9;
    if (checkMarks) {
        char* end = nullptr;
        const unsigned long bytes = std::strtoul(argv[8], &end, 10);
        // The count must have at least one digit and nothing after it, so "12x" is refused, as is
        // anything above 16777216 bytes.
        if (!parseWord(argv[7], markedAddress) || end == argv[8] || *end != '\0' ||
            bytes > 0x1000000ul)
            return fail("the marked code range is a hexadecimal address and a decimal count");
        markedBytes = static_cast<uint32_t>(bytes);
    }
    const double timeout = std::atof(argv[6]);

    const std::vector<uint32_t> expected = veskar2::guest_chain::readExpectedWords(argv[3]);
    // With no expected words, there would be nothing for the run to be checked against.
    if (expected.empty())
        return fail(std::string("no expected results in ") + argv[3]);

    if (const std::string error = veskar2::guest_chain::registerResidentCodeSet(argv[1]);
        !error.empty())
        return fail(error);
    const veskar2::FunctionTable& table = veskar2::FunctionTable::process();
    std::printf("code set: %u slots from 0x%x\n", table.slotCount(), table.base());

    auto runtime = std::make_unique<PS2Runtime>();
    if (window) {
        runtime->setHooks([](PS2Runtime*, uint64_t) {}, &checkWindow, nullptr, 0);
        if (!runtime->initialize("guest chain"))
            return fail("the runtime's window could not be opened");
    } else if (!veskar2::guest_chain::setUpGuestMemory(*runtime)) {
        return fail("guest memory could not be set up");
    }
    if (!runtime->loadELF(argv[2]))
        return fail(std::string("the runtime could not load ") + argv[2]);
    uint8_t* rdram = runtime->memory().rdram();
    veskar2::EeScheduler* scheduler = veskar2::guest_chain::prepareBoot(*runtime);
    if (scheduler == nullptr)
        return fail("the runtime has no EE kernel");

    // The watcher and waitForDone both measure from this point, so the two share one time limit.
    const auto begin = std::chrono::steady_clock::now();
    // Started only without --window; in a window, runtime->run() runs the program instead.
    veskar2::guest_chain::GameThread game;
    std::thread watcher;
    std::atomic<bool> watching{true};
    if (window) {
        windowCheck.rdram = rdram;
        windowCheck.picture = pictureAddress;
        // The present loop runs on this thread; the watcher ends it when the
        // program is done, a picture failed or the time is up.
        watcher = std::thread([&] {
            while (watching.load() && guestWord(rdram, stateAddress) != doneMark &&
                   !windowCheck.failed &&
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() <
                       timeout)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            runtime->requestStop();
        });
        runtime->run();
        // run() may also return before the watcher asks for it. Clearing the flag lets the watcher
        // leave its loop, so the join need not wait out the time limit.
        watching = false;
        watcher.join();
        if (windowCheck.failed)
            return fail("a picture did not reach the window");
    } else {
        game.start(*scheduler, *runtime);
    }
    const veskar2::guest_chain::Wait wait = veskar2::guest_chain::waitForDone(
        *runtime, stateAddress, begin, timeout, std::chrono::microseconds(200));
    // The thread is joined before its error and the results are read. The error is tested ahead of
    // the time limit so that a run that broke off reports its own cause.
    game.join();
    if (!game.error().empty())
        return fail("the guest run ended with: " + game.error());
    if (!wait.done)
        return fail("the program did not finish within the time limit");
    std::printf("guest run: %.6f s\n", wait.seconds);
    if (!window)
        std::printf("game thread CPU: %.6f s\n", game.cpuSeconds());

    int mismatches =
        veskar2::guest_chain::countMismatches(rdram, resultsAddress, stateAddress, expected, true);
    if (checkMarks) {
        // Bit i of a region stands for the word at start + 4 * i: bit 3 of a region at 0x100000 is
        // 0x10000c. The comparison below is by position, so the marked words must come out in
        // ascending order, as the wanted ones do.
        std::vector<uint32_t> marked;
        for (const veskar2::CodeRegion& region : runtime->memory().codeRegions())
            for (size_t bit = 0; bit < region.modified.size(); ++bit)
                if (region.modified[bit])
                    marked.push_back(region.start + 4 * static_cast<uint32_t>(bit));
        std::vector<uint32_t> wanted;
        // Steps by whole words: 8 bytes from 0x100000 want 0x100000 and 0x100004, and a count of 0
        // demands that nothing was marked.
        for (uint32_t offset = 0; offset < markedBytes; offset += 4)
            wanted.push_back(markedAddress + offset);
        if (marked != wanted) {
            std::printf("%zu code words marked as modified, expected the %zu from 0x%x\n",
                        marked.size(), wanted.size(), markedAddress);
            for (uint32_t address : marked)
                std::printf("  marked 0x%x\n", address);
            // Counts as one mismatch however many words differ.
            ++mismatches;
        }
    }
    if (mismatches != 0)
        return 1;
    std::printf("all %zu results match the host build\n", expected.size());
    return 0;
}
