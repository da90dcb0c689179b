#pragma once

// One block of shared memory shown several times in a row inside one
// reserved address range, so that an access running past the end of one view
// continues in the next, which shows the same bytes: wrap-around addressing
// done by the processor.

#include <cstddef>

namespace veskar2 {

enum class WrappedMemoryStep {
    None,
    CreateMapping, // the shared memory object
    Reserve,       // the address range of all views
    MapRepeat,     // one view
};

struct WrappedMemoryFailure {
    WrappedMemoryStep step = WrappedMemoryStep::None;
    std::size_t repeat = 0; // the view that failed, for MapRepeat
    int error = 0;          // errno of the failed call
};

// Maps `count` views of one `size`-byte shared memory block (size a multiple
// of the page size) and returns the first view's address; null on failure,
// with everything made so far released and `failure` filled.
void* mapWrappedViews(std::size_t size, std::size_t count, WrappedMemoryFailure* failure);

// Releases what mapWrappedViews made.
void unmapWrappedViews(void* base, std::size_t size, std::size_t count);

// Tests: the next mapWrappedViews fails at `step` (for MapRepeat at view
// `repeat`) with ENOMEM, as the system would. None clears it.
void failNextWrappedMappingForTest(WrappedMemoryStep step, std::size_t repeat);

} // namespace veskar2
