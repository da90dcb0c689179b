/*
 * Follows the main HUD sheet from a draw to its pickup. In mode 2 a draw in the reference palette
 * leaves the expanded sheet pending, a take hands it over once, and pushed frames discard it and
 * end the capturing. Mode, pending words and generation count belong to the whole process, so each
 * test body runs in a fresh one and returns its number of failed checks.
 */
#include "fresh_process.h"
#include "qngs/hud.h"

#include <atomic>
#include <thread>

using namespace qnhud;

namespace {

// An indexed sheet with its palette; expanded() gives the words a capture of it must deliver.
struct Sheet {
    std::vector<std::uint8_t> indices = std::vector<std::uint8_t>(kSheetTexels);
    std::uint32_t palette[16];
    std::vector<std::uint32_t> expanded() const {
        std::vector<std::uint32_t> e(kSheetTexels);
        for (std::size_t i = 0; i < kSheetTexels; ++i) {
            e[i] = palette[indices[i] & 15];
        }
        return e;
    }
    Sheet() {
        for (std::size_t i = 0; i < kSheetTexels; ++i) {
            // Since 7 and 16 share no factor, 16 neighbouring texels use all 16 palette entries.
            // The row term shifts each row by one; without it all rows would be equal, as 512 * 7
            // is a multiple of 16.
            indices[i] = std::uint8_t((i * 7 + i / 512) % 16);
        }
        for (int k = 0; k < 16; ++k) {
            // The largest product, 15 * 0x0F0B07 = 0xE1A569, stays below the alpha byte, so the 16
            // colours are distinct and share alpha 0x80.
            palette[k] = 0x80000000u | std::uint32_t(k * 0x0F0B07);
        }
    }
};

// The drawn picture is dropped; the tests look only at what the draw leaves pending.
void drawMain(const Sheet& s, std::uint64_t paletteHash) {
    std::vector<std::uint32_t> out(kOutPixels);
    qnDrawHudSheet(kMainHudHash, paletteHash, s.indices.data(), s.palette, out.data());
}

// The two buffers differ in size: luma has one byte per output pixel, the words one per sheet
// texel.
void push(std::uint8_t luma, std::uint32_t word) {
    const std::vector<std::uint8_t> l(kOutPixels, luma);
    const std::vector<std::uint32_t> w(kSheetTexels, word);
    qnHudPushFrames(l.data(), w.data());
}

} // namespace

TEST(HudFrames, TakeWithNothingPendingLeavesTheDestination) {
    EXPECT_IN_FRESH_PROCESS([] {
        int failed = 0;
        std::vector<std::uint32_t> dst(kSheetTexels, 0x12345678u);
        FRESH_CHECK(failed, !qnHudTakePending(dst.data()));
        FRESH_CHECK(failed, dst == std::vector<std::uint32_t>(kSheetTexels, 0x12345678u));
        return failed;
    });
}

TEST(HudFrames, OneCaptureARunInTheReferencePalette) {
    EXPECT_IN_FRESH_PROCESS([] {
        int failed = 0;
        const Sheet s;
        qnHudSetMode(2);
        drawMain(s, 0x1111); // another palette: nothing
        std::vector<std::uint32_t> dst(kSheetTexels, 0);
        FRESH_CHECK(failed, !qnHudTakePending(dst.data()));
        drawMain(s, kReferencePaletteHash);
        FRESH_CHECK(failed, qnHudTakePending(dst.data()));
        FRESH_CHECK(failed, dst == s.expanded());
        FRESH_CHECK(failed, !qnHudTakePending(dst.data()));
        // Taken once: no capture again, also without any frames pushed.
        drawMain(s, kReferencePaletteHash);
        FRESH_CHECK(failed, !qnHudTakePending(dst.data()));
        return failed;
    });
}

TEST(HudFrames, APushEmptiesPendingWordsAndStopsCaptures) {
    EXPECT_IN_FRESH_PROCESS([] {
        int failed = 0;
        const Sheet s;
        qnHudSetMode(2);
        drawMain(s, kReferencePaletteHash);
        // Read after the draw, so that the count below covers the push alone.
        const int g = qnHudGeneration();
        push(100, 0x80FFFFFFu);
        FRESH_CHECK(failed, qnHudGeneration() == g + 1);
        std::vector<std::uint32_t> dst(kSheetTexels);
        FRESH_CHECK(failed, !qnHudTakePending(dst.data()));
        // Frames exist: no capture.
        drawMain(s, kReferencePaletteHash);
        FRESH_CHECK(failed, !qnHudTakePending(dst.data()));
        push(50, 0x80FFFFFFu);
        FRESH_CHECK(failed, qnHudGeneration() == g + 2);
        return failed;
    });
}

TEST(HudFrames, ModeAndGeneration) {
    EXPECT_IN_FRESH_PROCESS([] {
        int failed = 0;
        const Sheet s;
        FRESH_CHECK(failed, qnHudMode() == 0 && qnHudGeneration() == 0);
        qnHudSetMode(0);
        FRESH_CHECK(failed, qnHudGeneration() == 0);
        qnHudSetMode(1);
        FRESH_CHECK(failed, qnHudMode() == 1 && qnHudGeneration() == 1);
        // The address is kept to show that a later mode change does not replace the sheets object.
        const auto* sheets = &ensureHudSheets();
        qnHudSetMode(1);
        FRESH_CHECK(failed, qnHudGeneration() == 1);
        // Mode 1 never captures.
        drawMain(s, kReferencePaletteHash);
        std::vector<std::uint32_t> dst(kSheetTexels);
        FRESH_CHECK(failed, !qnHudTakePending(dst.data()));
        qnHudSetMode(2);
        FRESH_CHECK(failed, qnHudGeneration() == 2 && &ensureHudSheets() == sheets);
        return failed;
    });
}

TEST(HudFrames, PushTakeAndDrawFromThreeThreads) {
    EXPECT_IN_FRESH_PROCESS([] {
        int failed = 0;
        const Sheet s;
        qnHudSetMode(2);
        std::atomic<bool> taken{false}, drawn{false};
        std::thread taker([&] {
            std::vector<std::uint32_t> dst(kSheetTexels);
            for (bool last = false; !taken && !last;) {
                // The flag is read before the take, so one more attempt follows the last draw.
                // Read after it, a capture landing between a failed take and the flag would be
                // missed.
                last = drawn.load();
                taken = qnHudTakePending(dst.data());
                std::this_thread::yield();
            }
        });
        std::thread gs([&] {
            for (int i = 0; i < 6; ++i) {
                drawMain(s, kReferencePaletteHash);
            }
            drawn = true;
        });
        // Both threads must end before the pusher starts, because a push would empty the words the
        // taker is waiting for.
        gs.join();
        taker.join();
        std::thread pusher([] {
            for (int i = 0; i < 4; ++i) {
                push(std::uint8_t(i * 40), 0x80FFFFFFu);
            }
        });
        for (int i = 0; i < 4; ++i) {
            drawMain(s, kReferencePaletteHash);
        }
        pusher.join();
        FRESH_CHECK(failed, taken.load());
        // One step for the mode change and one for each of the four pushes; the draws running
        // beside them add none.
        FRESH_CHECK(failed, qnHudGeneration() == 1 + 4);
        return failed;
    });
}
