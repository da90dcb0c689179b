#pragma once

namespace veskar2 {

// qnvu's recompiler does not have every instruction yet: every engine
// choice runs VU1 and VU0 on qnvu's interpreter meanwhile, the program's and
// libvx_engine2.so's alike. The lines, the worker and the routing stay those
// of the chosen engine.
inline constexpr bool kQnvuRecompilerComplete = false;

} // namespace veskar2
