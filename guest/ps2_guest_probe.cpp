// The guest probe of the resident code-set library. The runtime's self-test
// calls it to prove that a host function can be called from a code-set frame
// and that a host exception thrown there passes through that frame unchanged.

#include "ps2_guest_abi.h"

PS2_GUEST_EXPORT int32_t vx_guest_probe(void (*hostFunction)(void*), void* argument,
                                        int32_t value) {
    hostFunction(argument);
    // The add after the call keeps this a real frame rather than a tail call,
    // so an exception from the host function unwinds through it.
    return value + 1;
}
