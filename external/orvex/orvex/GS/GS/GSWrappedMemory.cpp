/*
 * Hands out memory whose one block appears several times in a row, and finds the alpha range of a
 * block of 32-bit pixels. A range from GSAllocateWrappedMemory must go back through
 * GSFreeWrappedMemory with the same size and count, which are passed on to the unmapping. An
 * atomic count of live ranges ties the two together.
 */
#include "orvex/GS/GSUtil.h"

#include <atomic>

#include <immintrin.h>

#include "orvex/common/Assertions.h"
#include "platform/log.h"
#include "platform/wrapped_memory.h"

namespace OrvexGs {

namespace {

// Each range has its own mapping, so several can live at once (a new GS
// state is built before the old one is freed); the count only catches a
// free without a range.
std::atomic<int> g_mappings{0};
// Counts successful mappings and is not lowered by a free, unlike g_mappings.
std::atomic<std::uint64_t> g_maps{0};

} // namespace

void* GSAllocateWrappedMemory(std::size_t size, std::size_t count) {
    veskar2::WrappedMemoryFailure failure;
    void* base = veskar2::mapWrappedViews(size, count, &failure);
    // Each failing step gets its own message, and the caller receives null. The counters are
    // raised only after success, so a failed call needs no free.
    if (base == nullptr) {
        const unsigned error = static_cast<unsigned>(failure.error);
        switch (failure.step) {
        case veskar2::WrappedMemoryStep::CreateMapping:
            logError("Failed to create file mapping of size %zu. WIN API ERROR:%u", size, error);
            break;
        case veskar2::WrappedMemoryStep::MapRepeat:
            logError("Failed to map repeat %zu of size %zu.", failure.repeat, size);
            logError("Failed to reserve VA space of size %zu. WIN API ERROR:%u", size, error);
            break;
        default:
            logError("Failed to reserve VA space of size %zu. WIN API ERROR:%u", size, error);
            break;
        }
        return nullptr;
    }
    g_mappings.fetch_add(1);
    g_maps.fetch_add(1, std::memory_order_relaxed);
    return base;
}

std::uint64_t GSWrappedMemoryMapsForTest() {
    return g_maps.load(std::memory_order_relaxed);
}

void GSFreeWrappedMemory(void* base, std::size_t size, std::size_t count) {
    // The count is lowered only after a real unmapping, so a rejected call leaves it as it was.
    if (base == nullptr || g_mappings.load() <= 0) {
        assertionFailed("external/orvex/orvex/GS/GS", __LINE__, "GSFreeWrappedMemory",
                        "Has a file mapping");
        return;
    }
    veskar2::unmapWrappedViews(base, size, count);
    g_mappings.fetch_sub(1);
}

void GSComputeAlphaMinMax(std::uint8_t* out, const void* pixels, int width, int rows,
                          std::ptrdiff_t pitch) {
    // The top byte decides the unsigned order, so the smallest and largest
    // pixels carry the smallest and largest alpha.
    __m128i lo = _mm_set1_epi32(-1);
    // These starting values survive when there are no pixels, giving 255 and 0 in out, which must
    // have room for two bytes.
    __m128i hi = _mm_setzero_si128();
    const int whole = width & ~3;
    const int rest = width & 3;
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    // A width of 7 gives one full group and a rest of 3, so lanes 0, 1 and 2 are switched on.
    const __m128i restMask = _mm_cmpgt_epi32(_mm_set1_epi32(rest), lanes);
    const char* row = static_cast<const char*>(pixels);
    for (int y = 0; y < rows; ++y, row += pitch) {
        const std::uint32_t* p = reinterpret_cast<const std::uint32_t*>(row);
        for (int x = 0; x < whole; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
            lo = _mm_min_epu32(lo, v);
            hi = _mm_max_epu32(hi, v);
        }
        if (rest != 0) {
            // A masked load reads nothing past the last pixel.
            const __m128i v = _mm_maskload_epi32(reinterpret_cast<const int*>(p + whole), restMask);
            // The masked load fills the unused lanes with zero, which would win the minimum. They
            // are set to all ones here; for the maximum, zero is already harmless.
            lo = _mm_min_epu32(lo, _mm_or_si128(v, _mm_andnot_si128(restMask, _mm_set1_epi32(-1))));
            hi = _mm_max_epu32(hi, _mm_and_si128(v, restMask));
        }
    }
    // Comparing with the halves swapped, then with neighbours swapped, brings the result of all
    // four lanes into lane 0.
    lo = _mm_min_epu32(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
    lo = _mm_min_epu32(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(2, 3, 0, 1)));
    hi = _mm_max_epu32(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
    hi = _mm_max_epu32(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 0, 1)));
    out[0] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(lo)) >> 24);
    out[1] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(hi)) >> 24);
}

} // namespace OrvexGs
