// ---- Texture sampling ----

// REGION_REPEAT on a source that holds only its region (texels first to
// first + width of the GS texture): the mask and the fixed bits pick a GS
// texel, sampled at its centre in the source.
float region_repeat(float t, float first, float width, float msk, float fix)
{
    int u = int(floor(t * width + first));
    return (float((u & int(msk)) | int(fix)) - first + 0.5) / width;
}

// REGION_REPEAT on a source showing the GS texture from its first texel
// (texels of the texture per GS texel: `scale`): the mask and the fixed bits
// pick a GS texel, sampled at its centre.
float gs_repeat(float t, float texels, float scale, float msk, float fix)
{
    int u = int(floor(t * texels / scale));
    return (float((u & int(msk)) | int(fix)) + 0.5) * scale / texels;
}

// Region clamp and repeat of a coordinate, in fractions of the texture
// sampled (`grid` texels).
vec2 wrap_axis(vec2 uv, vec2 grid)
{
    vec2 t = uv;
    vec2 scale = WH.zw / max(WH.xy, vec2(1.0));
#if PS_WMS == 2
    t.x = clamp(t.x, MinMax.x, MinMax.z);
#elif PS_WMS == 3 && PS_ADJS != 0
    t.x = region_repeat(t.x, STRange.x * WH.x, WH.x / STRange.z, MinMax.x, MinMax.z);
#elif PS_WMS == 3
    t.x = gs_repeat(t.x, grid.x, scale.x, MinMax.x, MinMax.z);
#endif
#if PS_WMT == 2
    t.y = clamp(t.y, MinMax.y, MinMax.w);
#elif PS_WMT == 3 && PS_ADJT != 0
    t.y = region_repeat(t.y, STRange.y * WH.y, WH.y / STRange.w, MinMax.y, MinMax.w);
#elif PS_WMT == 3
    t.y = gs_repeat(t.y, grid.y, scale.y, MinMax.y, MinMax.w);
#endif
#if PS_REGION_RECT != 0
    // A target's texture holds more than the region: stay within the
    // region's first and last GS texels (STRange, their first texels in the
    // texture), on an axis that does not repeat.
    vec2 lo = (STRange.xy + 0.5) / grid;
    vec2 hi = (STRange.zw + scale - 0.5) / grid;
#if PS_WMS != 0
    t.x = clamp(t.x, lo.x, hi.x);
#endif
#if PS_WMT != 0
    t.y = clamp(t.y, lo.y, hi.y);
#endif
#endif
    return t;
}

vec4 sample_depth_as_colour(vec2 uv)
{
    // A depth target read as a colour texture: its bits split into channels.
    float d = textureLod(Texture, uv, 0.0).r;
#if PS_DEPTH_FMT == 1
    uint z = uint(d * exp2(32.0));
    return vec4(uvec4(z & 0xFFu, (z >> 8) & 0xFFu, (z >> 16) & 0xFFu, z >> 24));
#elif PS_DEPTH_FMT == 2
    uint z = uint(d * exp2(32.0)) & 0xFFFFu;
    return vec4(float((z & 0x1Fu) << 3), float(((z >> 5) & 0x1Fu) << 3),
                float(((z >> 10) & 0x1Fu) << 3), (z & 0x8000u) != 0u ? 128.0 : 0.0);
#else
    return floor(textureLod(Texture, uv, 0.0) * 255.0 + 0.5);
#endif
}

vec4 fetch_raw(vec2 uv)
{
#if PS_DEPTH_FMT != 0
    return sample_depth_as_colour(uv);
#elif PS_TEX_IS_FB != 0
    return read_rt();
#elif PS_MANUAL_LOD != 0
    // The GS level of detail K - 2^L x log2(Q) with the pixel's own Q,
    // within the draw's range (a single K where the draw fixes it).
    float lod = LODParams.x - LODParams.y * log2(abs(vsIn.t.w));
    lod = clamp(lod, LODParams.z, LODParams.w);
    return floor(textureLod(Texture, uv, lod) * 255.0 + 0.5);
#elif PS_AUTOMATIC_LOD != 0
    return floor(texture(Texture, uv) * 255.0 + 0.5);
#else
    return floor(textureLod(Texture, uv, 0.0) * 255.0 + 0.5);
#endif
}

vec4 palette_lookup(vec4 raw)
{
#if PS_PAL_FMT == 0
    return raw;
#else
    uint index = uint(raw.a);
#if PS_PAL_FMT == 1
    index = index & 0xFu;
#elif PS_PAL_FMT == 2
    index = index >> 4;
#endif
    return floor(texelFetch(Palette, ivec2(int(index), 0), 0) * 255.0 + 0.5);
#endif
}

// The top bit a 16-bit texel h gets from TEXA: bit 7 of TA1 for a set alpha
// bit, else bit 7 of TA0, or none for a black texel under AEM.
float texa_top_bit(uint h)
{
    float a = (h & 0x8000u) != 0u ? TA_MaxDepth_Af.y * 255.0 : TA_MaxDepth_Af.x * 255.0;
#if PS_AEM != 0
    if (h == 0u)
        a = 0.0;
#endif
    return floor(a + 0.5) >= 128.0 ? 128.0 : 0.0;
}

vec4 expand_alpha(vec4 t)
{
#if PS_RTA_SRC_CORRECTION != 0 && !(PS_CHANNEL_FETCH != 0 && PS_PAL_FMT != 0)
    // A target kept rescaled holds one (0x80) as 255: its alpha byte goes
    // back to what the GS stores before TEXA reads the bits of it.
    t.a = floor(t.a * 128.0 / 255.0 + 0.5);
#endif
    // TEXA: 24- and 16-bit texels take their alpha from TA0 and TA1.
#if PS_SHUFFLE != 0 && PS_READ16_SRC == 0 && PS_AEM_FMT == 2
    // A shuffle reads a 32-bit pixel as the two 16-bit texels it holds
    // (red and green, blue and alpha): each keeps its fifteen colour bits,
    // and its top bit is the top bit of the alpha TEXA gives it, as the GS
    // writes a 16-bit texel back to a 16-bit frame.
    t.g = mod(t.g, 128.0) + texa_top_bit(uint(t.r) | uint(t.g) << 8);
    t.a = mod(t.a, 128.0) + texa_top_bit(uint(t.b) | uint(t.a) << 8);
#elif PS_AEM_FMT == 1
    float a = TA_MaxDepth_Af.x * 255.0;
#if PS_AEM != 0
    if (all(equal(t.rgb, vec3(0.0))))
        a = 0.0;
#endif
    t.a = a;
#elif PS_AEM_FMT == 2
    float a = t.a >= 128.0 ? TA_MaxDepth_Af.y * 255.0 : TA_MaxDepth_Af.x * 255.0;
#if PS_AEM != 0
    if (t.a < 128.0 && all(equal(t.rgb, vec3(0.0))))
        a = 0.0;
#endif
    t.a = a;
#endif
    return t;
}

vec4 channel_fetch(vec4 t)
{
#if PS_CHANNEL_FETCH == 1
    return t.rrrr;
#elif PS_CHANNEL_FETCH == 2
    return t.gggg;
#elif PS_CHANNEL_FETCH == 3
    return t.bbbb;
#elif PS_CHANNEL_FETCH == 4
    return t.aaaa;
#elif PS_CHANNEL_FETCH == 5
    return vec4(t.rgb, t.a);
#elif PS_CHANNEL_FETCH == 6
    return vec4(t.g, t.g, t.b, t.b);
#else
    return t;
#endif
}

// The GS filters texels after TEXA and the palette have made them colours,
// so with either the bilinear taps are taken here, each one expanded.
#define PS_FILTER_IN_SHADER (PS_LTF != 0 && (PS_PAL_FMT != 0 || PS_AEM_FMT != 0 || PS_WMS >= 2 || PS_WMT >= 2))
#define PS_EXPAND_PER_TAP (PS_LTF != 0 && PS_AEM_FMT != 0)

// A channel shuffle through a palette: one byte of the 32-bit pixel is the
// 8-bit texel, so it is the palette index.
#define PS_CHANNEL_INDEX (PS_CHANNEL_FETCH != 0 && PS_PAL_FMT != 0)

vec4 texel_tap(vec2 uv)
{
#if PS_CHANNEL_FETCH != 0
    // A channel shuffle reads the pixel at its own position in the other
    // target, moved by the distance between the two buffers' pages.
    uv = (floor(gl_FragCoord.xy + ChannelShuffleOffset) + 0.5) / vec2(textureSize(Texture, 0));
#endif
#if PS_CHANNEL_INDEX
    vec4 raw = fetch_raw(uv);
#if PS_RTA_SRC_CORRECTION != 0
    raw.a = floor(raw.a * 128.0 / 255.0 + 0.5);
#endif
    vec4 t = palette_lookup(channel_fetch(raw));
#else
    vec4 t = palette_lookup(fetch_raw(uv));
#endif
#if PS_EXPAND_PER_TAP
    t = expand_alpha(t);
#endif
    return t;
}

vec4 sample_texture()
{
    vec2 uv;
#if PS_FST != 0
    uv = vsIn.t.xy;
#else
    uv = vsIn.t.xy / (vsIn.t.z != 0.0 ? vsIn.t.z : 1.0);
#endif
#if PS_TCOFFSETHACK != 0
    uv += TCOffsetHack;
#endif
    // S and T are fractions of the GS texture; UV come already scaled to the
    // host texture. A source holding only its region moves the coordinates
    // onto it from the GS texture's fractions, which takes the scale too.
    vec2 scale = STScale.x != 0.0 ? STScale : vec2(1.0);
#if PS_FST != 0
#if PS_ADJS != 0
    uv.x /= scale.x;
#endif
#if PS_ADJT != 0
    uv.y /= scale.y;
#endif
#else
#if PS_ADJS == 0
    uv.x *= scale.x;
#endif
#if PS_ADJT == 0
    uv.y *= scale.y;
#endif
#endif
#if PS_ADJS != 0
    uv.x = (uv.x - STRange.x) * STRange.z;
#endif
#if PS_ADJT != 0
    uv.y = (uv.y - STRange.y) * STRange.w;
#endif
    vec2 grid = vec2(textureSize(Texture, 0));
    vec4 t;
#if PS_FILTER_IN_SHADER
    // Bilinear filtering done here: the sampler cannot wrap by region,
    // filter palette indices or expand alpha before filtering. The taps step
    // by the texels of the texture sampled, as the sampler's would (a source
    // holding only its region, or a target wider than the GS texture, is not
    // the GS texture's size), and each tap is wrapped, not the coordinate,
    // which clamped or repeated first would lose its fraction.
    vec2 texel = uv * grid - 0.5;
    vec2 frac_part = fract(texel);
    vec2 base = floor(texel);
    vec4 t00 = texel_tap(wrap_axis((base + vec2(0.5, 0.5)) / grid, grid));
    vec4 t10 = texel_tap(wrap_axis((base + vec2(1.5, 0.5)) / grid, grid));
    vec4 t01 = texel_tap(wrap_axis((base + vec2(0.5, 1.5)) / grid, grid));
    vec4 t11 = texel_tap(wrap_axis((base + vec2(1.5, 1.5)) / grid, grid));
    t = floor(mix(mix(t00, t10, frac_part.x), mix(t01, t11, frac_part.x), frac_part.y));
#else
    uv = wrap_axis(uv, grid);
    t = texel_tap(uv);
#endif
#if PS_ANISOTROPIC_FILTERING != 0
    // More taps along the longer screen-space axis of the footprint.
    vec2 dx = dFdx(uv);
    vec2 dy = dFdy(uv);
    vec2 axis = dot(dx, dx) > dot(dy, dy) ? dx : dy;
    vec4 sum = t;
    for (int i = 1; i < PS_ANISOTROPIC_FILTERING; ++i)
        sum += fetch_raw(uv + axis * (float(i) / float(PS_ANISOTROPIC_FILTERING) - 0.5));
    t = floor(sum / float(PS_ANISOTROPIC_FILTERING));
#endif
#if PS_URBAN_CHAOS_HLE != 0 || PS_TALES_OF_ABYSS_HLE != 0
    // A depth source read as one 16-bit half: green and blue carry it.
    t = vec4(t.g, t.b, t.g, t.b);
#endif
#if !PS_CHANNEL_INDEX
    t = channel_fetch(t);
#endif
#if PS_EXPAND_PER_TAP
    return t;
#else
    return expand_alpha(t);
#endif
}
