/*
 * Loads a saved MXCSR value, clearing the reserved upper sixteen bits because setting them faults.
 */
#include "orvex/common/Mxcsr.h"

#include <immintrin.h>

void restoreMxcsr(const std::uint32_t* saved) {
    _mm_setcsr(*saved & 0xFFFFu);
}
