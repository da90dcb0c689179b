// Code without exported names, as a game code set's: the sampler can only
// name its module.
#include <atomic>

namespace {

[[gnu::noinline]] unsigned spinHidden(const std::atomic<bool>& stop) {
    unsigned x = 1;
    while (!stop.load(std::memory_order_relaxed)) {
        x = x * 1664525u + 1013904223u;
    }
    return x;
}

} // namespace

__attribute__((visibility("default"))) unsigned vxSamplerHiddenSpin(const std::atomic<bool>& stop) {
    return spinHidden(stop);
}
