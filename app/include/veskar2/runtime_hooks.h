#pragma once

// What main lays into the runtime for the game: the far-soldier block in
// guest memory before the game starts, and the hooks the runtime calls.

#include <cstdint>

class PS2Runtime;

namespace veskar2 {

// The far-soldier block at guest 0x000F0000, from VX_FAR_SOLDIERS and
// VX_SOLDIER_DISTANCE, with its line on standard output.
void setupFarSoldiers(uint8_t* rdram);

// The hooks main gives the runtime when something needs them.
void onWindowReady(PS2Runtime* runtime, uint64_t user);
void onFrame(PS2Runtime* runtime, uint64_t user);
void onShutdown(PS2Runtime* runtime, uint64_t user);

} // namespace veskar2
