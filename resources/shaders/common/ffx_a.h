// Portable types and helpers for the sharpening pass, in GLSL.
//
// The set-up constants are computed on the CPU (four 32-bit words of
// scale and offset, the sharpness as a float and as a packed half pair);
// this file gives the shader side the names they are read with.

#ifndef FFX_A_H
#define FFX_A_H

#define AF1 float
#define AF2 vec2
#define AF3 vec3
#define AF4 vec4
#define AU1 uint
#define AU2 uvec2
#define AU4 uvec4
#define ASU2 ivec2

AF1 AF1_AU1(AU1 x) { return uintBitsToFloat(x); }
AF2 AF2_AU2(AU2 x) { return uintBitsToFloat(x); }
AF3 ASatF3(AF3 x) { return clamp(x, AF3(0.0), AF3(1.0)); }
AF1 AMin3F1(AF1 x, AF1 y, AF1 z) { return min(x, min(y, z)); }
AF3 AMin3F3(AF3 x, AF3 y, AF3 z) { return min(x, min(y, z)); }
AF3 AMax3F3(AF3 x, AF3 y, AF3 z) { return max(x, max(y, z)); }
// An approximate reciprocal, as precise as the pass needs.
AF3 APrxMedRcpF3(AF3 x) { return AF3(1.0) / x; }
AF1 APrxMedRcpF1(AF1 x) { return 1.0 / x; }
AF3 APrxLoRsqF3(AF3 x) { return inversesqrt(x); }
AF3 APrxLoSqrtF3(AF3 x) { return sqrt(x); }

#endif
