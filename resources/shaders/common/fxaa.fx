// Fast approximate anti-aliasing after the published algorithm: where the
// luma of a pixel and its four diagonal neighbours spans enough contrast,
// the edge direction is estimated from those lumas and the colour is
// averaged along it, with the wider average dropped when it leaves the
// local luma range. Pixels whose neighbourhood holds no edge stay as they
// are, so only pixels next to an edge change.

#ifndef FXAA_GLSL_VK
#define FXAA_GLSL_VK 0
#endif

#if FXAA_GLSL_VK && defined(FRAGMENT_SHADER)

layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 o_col;
layout(set = 0, binding = 0) uniform sampler2D samp0;

const float kEdgeThreshold = 0.125;
const float kEdgeThresholdMin = 0.0312;
const float kReduceMul = 1.0 / 8.0;
const float kReduceMin = 1.0 / 128.0;
const float kSpanMax = 8.0;

float fxaa_luma(vec3 c)
{
    return dot(c, vec3(0.299, 0.587, 0.114));
}

void ps_main()
{
    vec2 texel = 1.0 / vec2(textureSize(samp0, 0));
    vec4 centre = texture(samp0, v_tex);
    float lNW = fxaa_luma(texture(samp0, v_tex + vec2(-0.5, -0.5) * texel).rgb);
    float lNE = fxaa_luma(texture(samp0, v_tex + vec2(0.5, -0.5) * texel).rgb);
    float lSW = fxaa_luma(texture(samp0, v_tex + vec2(-0.5, 0.5) * texel).rgb);
    float lSE = fxaa_luma(texture(samp0, v_tex + vec2(0.5, 0.5) * texel).rgb);
    float lM = fxaa_luma(centre.rgb);
    float lMin = min(lM, min(min(lNW, lNE), min(lSW, lSE)));
    float lMax = max(lM, max(max(lNW, lNE), max(lSW, lSE)));
    if (lMax - lMin < max(kEdgeThresholdMin, lMax * kEdgeThreshold)) {
        o_col = centre;
        return;
    }
    vec2 dir = vec2(-((lNW + lNE) - (lSW + lSE)), (lNW + lSW) - (lNE + lSE));
    float reduce = max((lNW + lNE + lSW + lSE) * 0.25 * kReduceMul, kReduceMin);
    float scale = 1.0 / (min(abs(dir.x), abs(dir.y)) + reduce);
    dir = clamp(dir * scale, vec2(-kSpanMax), vec2(kSpanMax)) * texel;
    vec3 near = 0.5 * (texture(samp0, v_tex + dir * (1.0 / 3.0 - 0.5)).rgb +
                       texture(samp0, v_tex + dir * (2.0 / 3.0 - 0.5)).rgb);
    vec3 far = near * 0.5 + 0.25 * (texture(samp0, v_tex - dir * 0.5).rgb +
                                    texture(samp0, v_tex + dir * 0.5).rgb);
    float lFar = fxaa_luma(far);
    o_col = vec4((lFar < lMin || lFar > lMax) ? near : far, centre.a);
}

#endif
