#pragma once

// The rewriter's process-wide GS register tracking persists for the whole
// run; tests that want a fresh GS start from here.

namespace veskar2 {
namespace Wide2d {

// Forgets the tracked registers, pages, pending tag data and the HUD layout.
void resetTracking();

} // namespace Wide2d
} // namespace veskar2
