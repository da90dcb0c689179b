#pragma once

// One process-wide hook that sees every block read from the disc before the
// reader gets it and may rewrite the bytes in place.

#include <cstdint>

namespace plexo::iop {

using DiscReadHook = void (*)(uint32_t sector, uint8_t* bytes, uint64_t byteCount, uint32_t source);

// A later call replaces the hook.
void setDiscReadHook(DiscReadHook hook);
void invokeDiscReadHook(uint32_t sector, uint8_t* bytes, uint64_t byteCount, uint32_t source);

} // namespace plexo::iop
