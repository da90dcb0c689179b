// A game that drives the IPU itself decodes its movie pictures a macroblock
// a command (or a slice), with no library call that says a picture was
// shown; its macroblocks are what tells a movie from the game's own frames.
#include "runtime/movie/movie_pictures.h"

#include "runtime/movie/mpeg.h"

#include "runtime/kernel/present.h"

#include <atomic>

namespace veskar2 {

namespace {
std::atomic<std::uint64_t> g_ipuMacroblocks{0};
std::atomic<std::uint64_t> g_lastPictureFlips{0};
} // namespace

std::uint64_t moviePictureCount() {
    return mpegGetPictureCallCount() + g_ipuMacroblocks.load(std::memory_order_relaxed);
}

std::uint64_t movieLastPictureFlips() {
    return g_lastPictureFlips.load(std::memory_order_relaxed);
}

void noteMoviePictureFlips() {
    g_lastPictureFlips.store(displayFlipCount(), std::memory_order_relaxed);
}

void countIpuMovieMacroblock() {
    noteMoviePictureFlips();
    g_ipuMacroblocks.fetch_add(1, std::memory_order_relaxed);
}

} // namespace veskar2
