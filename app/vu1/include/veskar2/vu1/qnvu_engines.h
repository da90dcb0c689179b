#pragma once

namespace veskar2 {

// The program's VU engines (`--vu1 microvu`) and libvx_engine2.so's private
// qnvu copy run VU1 and VU0 on qnvu's recompiler.
inline constexpr bool kQnvuRecompilerComplete = true;

} // namespace veskar2
