// Contrast adaptive sharpening as a full-screen pass; the set-up words come
// as push constants (scale and offset, peak, source region origin).

#ifdef FRAGMENT_SHADER

// The pass addresses pixels by their position: its vertex shader passes no
// texture coordinate.
layout(location = 0) out vec4 o_col;
layout(set = 0, binding = 0) uniform sampler2D samp0;
layout(push_constant) uniform SharpeningConstants
{
    uvec4 const0;
    uvec4 const1;
    ivec4 region;
};

#include "ffx_a.h"

AF3 CasLoad(ASU2 p)
{
    return texelFetch(samp0, clamp(p + region.xy, ivec2(0), textureSize(samp0, 0) - 1), 0).rgb;
}

void CasInput(inout AF3 c)
{
}

#include "ffx_cas.h"

void main()
{
    AF1 r, g, b;
    CasFilter(r, g, b, AU2(gl_FragCoord.xy), const0, const1, CAS_SHARPEN_ONLY != 0);
    ivec2 at = clamp(ivec2(gl_FragCoord.xy) + region.xy, ivec2(0), textureSize(samp0, 0) - 1);
    o_col = vec4(r, g, b, texelFetch(samp0, at, 0).a);
}

#endif
