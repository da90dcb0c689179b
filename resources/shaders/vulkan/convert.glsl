// Copies and format conversions between the GS's colour, depth and indexed
// textures, drawn as one quad per rectangle.

#ifndef HAS_BILN
#define HAS_BILN 0
#endif
#ifndef HAS_STENCIL_OUTPUT
#define HAS_STENCIL_OUTPUT 0
#endif
#ifndef HAS_INTEGER_OUTPUT
#define HAS_INTEGER_OUTPUT 0
#endif
#ifndef HAS_DEPTH_OUTPUT
#define HAS_DEPTH_OUTPUT 0
#endif
#ifndef HAS_FLOAT32_INPUT
#define HAS_FLOAT32_INPUT 0
#endif
#ifndef HAS_FLOAT32_OUTPUT
#define HAS_FLOAT32_OUTPUT 0
#endif

// Entries that place their pixels by the fragment position alone are built
// with POSITION_ONLY on both stages, so that neither has a texture
// coordinate the other lacks: the validation layer reports each mismatch,
// and an optimised fragment shader drops an input it never reads.
#ifndef POSITION_ONLY
#define POSITION_ONLY 0
#endif

#ifdef VERTEX_SHADER


layout(location = 0) in vec4 a_pos;
#if POSITION_ONLY == 0
layout(location = 1) in vec2 a_tex;
layout(location = 0) out vec2 v_tex;
#endif

void main()
{
    gl_Position = vec4(a_pos.x, -a_pos.y, a_pos.z, a_pos.w);
#if POSITION_ONLY == 0
    v_tex = a_tex;
#endif
}

#endif

#ifdef FRAGMENT_SHADER

#if POSITION_ONLY
#define v_tex vec2(0.0)
#else
layout(location = 0) in vec2 v_tex;
#endif
layout(set = 0, binding = 0) uniform sampler2D samp0;
layout(push_constant) uniform ConvertConstants
{
    ivec4 u_ints;
    vec4 u_floats;
};

#if HAS_DEPTH_OUTPUT
void write_float(float v) { gl_FragDepth = v; }
void write_uint(uint v) { gl_FragDepth = float(v) * exp2(-32.0); }
void write_vec4(vec4 v) { gl_FragDepth = v.r; }
#elif HAS_STENCIL_OUTPUT
void write_float(float v) {}
void write_uint(uint v) {}
void write_vec4(vec4 v) {}
#elif HAS_INTEGER_OUTPUT
layout(location = 0) out uint o_col;
void write_float(float v) { o_col = uint(v); }
void write_uint(uint v) { o_col = v; }
void write_vec4(vec4 v) { o_col = uint(v.r); }
#elif HAS_FLOAT32_OUTPUT
layout(location = 0) out float o_col;
void write_float(float v) { o_col = v; }
void write_uint(uint v) { o_col = float(v); }
void write_vec4(vec4 v) { o_col = v.r; }
#else
layout(location = 0) out vec4 o_col;
void write_float(float v) { o_col = vec4(v); }
void write_uint(uint v) { o_col = unpackUnorm4x8(v); }
void write_vec4(vec4 v) { o_col = v; }
#endif

vec4 sample_c(vec2 uv)
{
    return texture(samp0, uv);
}

uvec4 bytes_of(vec4 c)
{
    return uvec4(round(clamp(c, 0.0, 1.0) * 255.0));
}

// A 32-bit colour in the 16-bit form: five bits of red, green and blue
// and the top bit of alpha.
uint pack_16(vec4 c)
{
    uvec4 b = bytes_of(c);
    return (b.r >> 3) | ((b.g >> 3) << 5) | ((b.b >> 3) << 10) | ((b.a >> 7) << 15);
}

vec4 unpack_16(uint h)
{
    uvec4 b = uvec4((h & 31u) << 3, ((h >> 5) & 31u) << 3, ((h >> 10) & 31u) << 3,
                    (h & 0x8000u) != 0u ? 0x80u : 0u);
    return vec4(b) / 255.0;
}

// Depth in [0, 1) holds a 32-bit Z as Z / 2^32.
uint z_of(float d)
{
    return d >= 1.0 ? 0xFFFFFFFFu : uint(max(d, 0.0) * exp2(32.0));
}

float depth_of(uint z)
{
    return float(z) * exp2(-32.0);
}

uint word_of(vec4 c)
{
    uvec4 b = bytes_of(c);
    return b.r | (b.g << 8) | (b.b << 16) | (b.a << 24);
}

void ps_copy()
{
    write_vec4(sample_c(v_tex));
}

void ps_depth_copy()
{
    write_float(sample_c(v_tex).r);
}

void ps_convert_rgb5a1_16bits()
{
    write_uint(pack_16(sample_c(v_tex)));
}

void ps_datm1()
{
    if (sample_c(v_tex).a < 127.5 / 255.0)
        discard;
}

void ps_datm0()
{
    if (sample_c(v_tex).a > 127.5 / 255.0)
        discard;
}

void ps_datm1_rta_correction()
{
    if (sample_c(v_tex).a < 254.5 / 255.0)
        discard;
}

void ps_datm0_rta_correction()
{
    if (sample_c(v_tex).a > 254.5 / 255.0)
        discard;
}

// The wide target keeps colour values past 255 so that wrapping happens
// only when the colour is resolved back to 8 bits.
void ps_colclip_init()
{
    write_vec4(vec4(bytes_of(sample_c(v_tex))) / 65535.0);
}

void ps_colclip_resolve()
{
    uvec4 v = uvec4(round(sample_c(v_tex) * 65535.0));
    write_vec4(vec4(v & 255u) / 255.0);
}

// Alpha 0x80 means one: the corrected form spreads it over the full range.
void ps_rta_correction()
{
    vec4 c = sample_c(v_tex);
    write_vec4(vec4(c.rgb, min(c.a * (255.0 / 128.0), 1.0)));
}

void ps_rta_decorrection()
{
    vec4 c = sample_c(v_tex);
    write_vec4(vec4(c.rgb, c.a * (128.0 / 255.0)));
}

void ps_filter_transparency()
{
    vec4 c = sample_c(v_tex);
    if (c.a == 0.0)
        discard;
    write_vec4(c);
}

void ps_convert_depth32_32bits()
{
    write_uint(z_of(sample_c(v_tex).r));
}

void ps_convert_depth32_rgba8()
{
    write_vec4(unpackUnorm4x8(z_of(sample_c(v_tex).r)));
}

void ps_convert_depth16_rgb5a1()
{
    write_vec4(unpack_16(z_of(sample_c(v_tex).r) & 0xFFFFu));
}

// Colour-to-depth conversions read whole texels; the bilinear form blends
// the converted values of the four nearest texels.
float depth_from_colour(vec4 c, int kind)
{
    if (kind == 0)
        return depth_of(word_of(c));
    if (kind == 1)
        return depth_of(word_of(c) & 0xFFFFFFu);
    if (kind == 2)
        return depth_of(word_of(c) & 0xFFFFu);
    return depth_of(pack_16(c));
}

float colour_to_depth(int kind)
{
#if HAS_BILN
    ivec2 size = textureSize(samp0, 0);
    vec2 pos = v_tex * vec2(size) - 0.5;
    ivec2 base = ivec2(floor(pos));
    vec2 f = pos - vec2(base);
    ivec2 lo = clamp(base, ivec2(0), size - 1);
    ivec2 hi = clamp(base + 1, ivec2(0), size - 1);
    float d00 = depth_from_colour(texelFetch(samp0, ivec2(lo.x, lo.y), 0), kind);
    float d10 = depth_from_colour(texelFetch(samp0, ivec2(hi.x, lo.y), 0), kind);
    float d01 = depth_from_colour(texelFetch(samp0, ivec2(lo.x, hi.y), 0), kind);
    float d11 = depth_from_colour(texelFetch(samp0, ivec2(hi.x, hi.y), 0), kind);
    return mix(mix(d00, d10, f.x), mix(d01, d11, f.x), f.y);
#else
    ivec2 size = textureSize(samp0, 0);
    ivec2 at = clamp(ivec2(v_tex * vec2(size)), ivec2(0), size - 1);
    return depth_from_colour(texelFetch(samp0, at, 0), kind);
#endif
}

void ps_convert_rgba8_depth32()
{
    write_float(colour_to_depth(0));
}

void ps_convert_rgba8_depth24()
{
    write_float(colour_to_depth(1));
}

void ps_convert_rgba8_depth16()
{
    write_float(colour_to_depth(2));
}

void ps_convert_rgb5a1_depth16()
{
    write_float(colour_to_depth(3));
}

void ps_convert_depth32_depth24()
{
    write_float(depth_of(z_of(sample_c(v_tex).r) & 0xFFFFFFu));
}

void ps_convert_primid_rgba8()
{
    write_vec4(unpackUnorm4x8(uint(max(sample_c(v_tex).r, 0.0))));
}

// Averages factor x factor source texels per target pixel, starting no
// lower than the clamp minimum.
void ps_downsample_copy()
{
    ivec2 clamp_min = u_ints.xy;
    int factor = max(u_ints.z, 1);
    int step = max(int(u_floats.y), 1);
    ivec2 size = textureSize(samp0, 0);
    ivec2 base = max(ivec2(gl_FragCoord.xy) * factor, clamp_min);
    vec4 sum = vec4(0.0);
    float n = 0.0;
    for (int y = 0; y < factor; y += step)
        for (int x = 0; x < factor; x += step) {
            sum += texelFetch(samp0, min(base + ivec2(x, y), size - 1), 0);
            n += 1.0;
        }
    write_vec4(sum / n);
}

// Where a byte of an 8-bit texture stored in local memory lives: the block
// grid of a page and the byte order inside a block.
const int block_grid[32] = int[32](0, 1, 4, 5, 16, 17, 20, 21, 2, 3, 6, 7, 18, 19, 22, 23,
                                   8, 9, 12, 13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31);
const int grid16[32] = int[32](0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15,
                               16, 18, 24, 26, 17, 19, 25, 27, 20, 22, 28, 30, 21, 23, 29, 31);
const int grid16s[32] = int[32](0, 2, 16, 18, 1, 3, 17, 19, 8, 10, 24, 26, 9, 11, 25, 27,
                                4, 6, 20, 22, 5, 7, 21, 23, 12, 14, 28, 30, 13, 15, 29, 31);

int byte_of_t8(ivec2 p, int width)
{
    int pages_per_row = max(width / 128, 1);
    int page = (p.y >> 6) * pages_per_row + (p.x >> 7);
    int block = block_grid[((p.y >> 4) & 3) * 8 + ((p.x >> 4) & 7)];
    int x = p.x & 15;
    int y = p.y & 15;
    int r = y & 3;
    int c = y >> 2;
    int g = ((x >> 2) & 1) ^ (r >> 1) ^ (c & 1);
    int w = (x & 1) + 4 * ((x >> 1) & 1) + 8 * g + 2 * (r & 1);
    int k = 2 * (x >> 3) + (r >> 1);
    return page * 8192 + block * 256 + 64 * c + 4 * w + k;
}

int find_block(int block, int kind, out int bx, out int by)
{
    for (int i = 0; i < 32; ++i) {
        int v = kind == 0 ? block_grid[i] : kind == 1 ? grid16[i] : grid16s[i];
        if (v == block) {
            if (kind == 0) {
                by = i >> 3;
                bx = i & 7;
            } else {
                by = i >> 2;
                bx = i & 3;
            }
            return 1;
        }
    }
    bx = 0;
    by = 0;
    return 0;
}

// The 32-bit pixel that holds a word address of a 32-bit buffer.
ivec2 pixel_of_word(int word, int width)
{
    int pages_per_row = max(width / 64, 1);
    int page = word >> 11;
    int bx, by;
    find_block((word >> 6) & 31, 0, bx, by);
    int u = word & 63;
    int x = ((u >> 2) & 3) * 2 + (u & 1);
    int y = (u >> 4) * 2 + ((u >> 1) & 1);
    return ivec2((page % pages_per_row) * 64 + bx * 8 + x, (page / pages_per_row) * 32 + by * 8 + y);
}

// The 16-bit pixel that holds a halfword address of a 16-bit buffer.
ivec2 pixel_of_halfword(int half_word, int width, int kind)
{
    int pages_per_row = max(width / 64, 1);
    int page = half_word >> 12;
    int bx, by;
    find_block((half_word >> 7) & 31, kind, bx, by);
    int u = half_word & 127;
    int x = ((u >> 3) & 3) * 2 + ((u >> 1) & 1) + (u & 1) * 8;
    int y = (u >> 5) * 2 + ((u >> 2) & 1);
    return ivec2((page % pages_per_row) * 64 + bx * 16 + x, (page / pages_per_row) * 64 + by * 8 + y);
}

vec4 fetch_scaled(ivec2 p)
{
    ivec2 size = textureSize(samp0, 0);
    ivec2 at = ivec2(vec2(p) * u_floats.x);
    return texelFetch(samp0, clamp(at, ivec2(0), size - 1), 0);
}

void ps_convert_rgba_8i()
{
    int byte_address = byte_of_t8(ivec2(gl_FragCoord.xy), u_ints.y);
    uvec4 b = bytes_of(fetch_scaled(pixel_of_word(byte_address >> 2, u_ints.x)));
    int lane = byte_address & 3;
    uint index = lane == 0 ? b.r : lane == 1 ? b.g : lane == 2 ? b.b : b.a;
    write_vec4(vec4(float(index) / 255.0));
}

void ps_convert_rgb5a1_8i()
{
    int byte_address = byte_of_t8(ivec2(gl_FragCoord.xy), u_ints.y);
    int kind = (u_ints.z & 8) != 0 ? 2 : 1;
    uint h = pack_16(fetch_scaled(pixel_of_halfword(byte_address >> 1, u_ints.x, kind)));
    uint index = (byte_address & 1) != 0 ? (h >> 8) : (h & 255u);
    write_vec4(vec4(float(index) / 255.0));
}

// Palette entries in local memory. A row load (u_ints.w set) reads entry i
// from pixel i of the row. Otherwise 16 entries are 8 x 2 pixels and 256
// entries 16 x 16 pixels with the second group of eight of every 16 on the
// next row; u_ints.z is the first entry a 256-entry 32-bit load takes: the
// groups from there on fill the palette, and where they run out the last
// group repeats.
void clut_entry(int n)
{
    int i = int(gl_FragCoord.x);
    ivec2 p;
    if (u_ints.w != 0)
    {
        p = ivec2(i, 0);
    }
    else if (n == 16)
    {
        p = ivec2(i & 7, i >> 3);
    }
    else
    {
        int e = min(u_ints.z + (i & 0xF0), 240) | (i & 15);
        p = ivec2((e & 7) | ((e & 16) >> 1), ((e >> 5) << 1) | ((e >> 3) & 1));
    }
    write_vec4(fetch_scaled(u_ints.xy + p));
}

void ps_convert_clut_4()
{
    clut_entry(16);
}

void ps_convert_clut_8()
{
    clut_entry(256);
}

// Feedback write of the merge circuit: EMODC picks the colour (as is,
// luma, YCbCr, or alpha), EMODA the alpha (as is, luma, half luma, zero).
void ps_yuv()
{
    vec4 c = sample_c(v_tex);
    float y = dot(c.rgb, vec3(0.299, 0.587, 0.114));
    float cb = 0.5 + dot(c.rgb, vec3(-0.168736, -0.331264, 0.5));
    float cr = 0.5 + dot(c.rgb, vec3(0.5, -0.418688, -0.081312));
    vec4 o;
    int emodc = u_ints.y;
    int emoda = u_ints.x;
    if (emodc == 0)
        o.rgb = c.rgb;
    else if (emodc == 1)
        o.rgb = vec3(y);
    else if (emodc == 2)
        o.rgb = vec3(cr, y, cb);
    else
        o.rgb = vec3(c.a);
    if (emoda == 0)
        o.a = c.a;
    else if (emoda == 1)
        o.a = y;
    else if (emoda == 2)
        o.a = y * 0.5;
    else
        o.a = 0.0;
    write_vec4(o);
}

// Primitive-id images: the first primitive that writes each pixel, with
// PRIMID_MAX where none has and PRIMID_MIN where the pixel is excluded.
#ifdef PRIMID_MAX
void primid_init(bool keep_when_set)
{
    vec4 c = sample_c(v_tex);
    bool set = c.a > 127.5 / 255.0;
    write_float(set == keep_when_set ? float(PRIMID_MAX) : float(PRIMID_MIN));
}

void ps_primid_image_init_0()
{
    primid_init(false);
}

void ps_primid_image_init_1()
{
    primid_init(true);
}

void ps_primid_image_init_2()
{
    vec4 c = sample_c(v_tex);
    write_float(c.a > 254.5 / 255.0 ? float(PRIMID_MIN) : float(PRIMID_MAX));
}

void ps_primid_image_init_3()
{
    vec4 c = sample_c(v_tex);
    write_float(c.a > 254.5 / 255.0 ? float(PRIMID_MAX) : float(PRIMID_MIN));
}
#endif

#endif
