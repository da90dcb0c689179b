#pragma once

namespace veskar2 {

// The program's VU engines: `--vu1 microvu` runs VU1 and VU0 on qnvu's
// recompiler.
inline constexpr bool kQnvuRecompilerComplete = true;

// libvx_engine2.so replays on its private qnvu copy's interpreter: compiled
// code in that copy still faults in its program search (the replay beside the
// program's own copy shows it). The interpreter gives the same packets.
inline constexpr bool kEngine2UsesRecompiler = false;

} // namespace veskar2
