// Presentation of the finished picture to the window or a texture, with
// the display filters.

#ifdef VERTEX_SHADER

layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec2 a_tex;
layout(location = 0) out vec2 v_tex;

void main()
{
    gl_Position = vec4(a_pos.x, -a_pos.y, a_pos.z, a_pos.w);
    v_tex = a_tex;
}

#endif

#ifdef FRAGMENT_SHADER

layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 o_col;
layout(set = 0, binding = 0) uniform sampler2D samp0;
layout(push_constant) uniform PresentConstants
{
    vec4 u_source_rect;
    vec4 u_target_rect;
    vec2 u_source_region;
    vec2 u_target_rect_size;
    vec2 u_target_size;
    vec2 u_target_size_rcp;
    vec2 u_source_size;
    vec2 u_source_size_rcp;
    vec4 u_time;
};

void ps_copy()
{
    o_col = texture(samp0, v_tex);
}

// Every other line of the output at half brightness.
void ps_filter_scanlines()
{
    vec4 c = texture(samp0, v_tex);
    float k = (int(gl_FragCoord.y) & 1) == 0 ? 1.0 : 0.5;
    o_col = vec4(c.rgb * k, c.a);
}

// A shadow mask of diagonal stripes three pixels apart.
void ps_filter_diagonal()
{
    vec4 c = texture(samp0, v_tex);
    int i = (int(gl_FragCoord.x) + int(gl_FragCoord.y)) % 3;
    vec3 mask = i == 0 ? vec3(1.0, 0.7, 0.7) : i == 1 ? vec3(0.7, 1.0, 0.7) : vec3(0.7, 0.7, 1.0);
    o_col = vec4(c.rgb * mask, c.a);
}

// A triad mask whose rows are offset by half a triad.
void ps_filter_triangular()
{
    vec4 c = texture(samp0, v_tex);
    int x = int(gl_FragCoord.x) + ((int(gl_FragCoord.y) >> 1) & 1) * 2;
    int i = (x >> 1) % 3;
    vec3 mask = i == 0 ? vec3(1.0, 0.6, 0.6) : i == 1 ? vec3(0.6, 1.0, 0.6) : vec3(0.6, 0.6, 1.0);
    o_col = vec4(c.rgb * mask, c.a);
}

// Scanlines whose strength follows the brightness of the line.
void ps_filter_complex()
{
    vec4 c = texture(samp0, v_tex);
    float phase = fract(v_tex.y * u_source_size.y);
    float luma = dot(c.rgb, vec3(0.299, 0.587, 0.114));
    float beam = mix(0.55, 1.0, luma);
    float k = mix(beam, 1.0, 1.0 - abs(phase - 0.5) * 2.0);
    o_col = vec4(c.rgb * k, c.a);
}

// Gaussian scanlines from the distance to the source line's centre.
void ps_filter_lottes()
{
    vec2 pos = v_tex * u_source_size;
    float centre = floor(pos.y) + 0.5;
    float d = pos.y - centre;
    float k = exp2(-12.0 * d * d) * 0.5 + 0.5;
    vec4 c = texture(samp0, vec2(v_tex.x, centre * u_source_size_rcp.y));
    o_col = vec4(c.rgb * k, c.a);
}

// Four samples on a rotated grid inside the output pixel.
void ps_4x_rgss()
{
    vec2 d = dFdx(v_tex) + dFdy(v_tex);
    vec2 e = vec2(0.125, 0.375);
    vec4 s = texture(samp0, v_tex + d * vec2(-e.x, -e.y));
    s += texture(samp0, v_tex + d * vec2(e.y, -e.x));
    s += texture(samp0, v_tex + d * vec2(-e.y, e.x));
    s += texture(samp0, v_tex + d * vec2(e.x, e.y));
    o_col = s * 0.25;
}

// The box of source texels the output pixel covers, each by its overlap.
void ps_automagical_supersampling()
{
    vec2 ratio = u_source_region / max(u_target_rect_size, vec2(1.0));
    vec2 lo = v_tex * u_source_size - ratio * 0.5;
    vec2 hi = lo + ratio;
    ivec2 a = ivec2(floor(lo));
    ivec2 b = ivec2(ceil(hi));
    vec4 sum = vec4(0.0);
    float weight = 0.0;
    ivec2 size = textureSize(samp0, 0);
    for (int y = a.y; y < b.y && y < a.y + 8; ++y)
        for (int x = a.x; x < b.x && x < a.x + 8; ++x) {
            vec2 overlap = min(hi, vec2(x + 1, y + 1)) - max(lo, vec2(x, y));
            float w = max(overlap.x, 0.0) * max(overlap.y, 0.0);
            sum += texelFetch(samp0, clamp(ivec2(x, y), ivec2(0), size - 1), 0) * w;
            weight += w;
        }
    o_col = weight > 0.0 ? sum / weight : texture(samp0, v_tex);
}

#endif
