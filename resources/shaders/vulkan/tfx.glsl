// The hardware draw: one source for every vertex and pixel selector. The
// device prefixes the capability lines, the stage line and one definition
// per selector field; a field left undefined reads as 0, so any subset of
// definitions compiles.
//
// Colours are handled as GS values (0-255 per channel, alpha 0x80 = 1.0)
// and only turned into target values at the output.

#ifndef VS_FST
#define VS_FST 0
#endif
#ifndef VS_TME
#define VS_TME 0
#endif
#ifndef VS_IIP
#define VS_IIP 0
#endif
#ifndef VS_POINT_SIZE
#define VS_POINT_SIZE 0
#endif
#ifndef VS_EXPAND
#define VS_EXPAND 0
#endif
#ifndef VS_PROVOKING_VERTEX_LAST
#define VS_PROVOKING_VERTEX_LAST 0
#endif

#define EXPAND_NONE 0
#define EXPAND_POINT 1
#define EXPAND_LINE 2
#define EXPAND_SPRITE 3
#define EXPAND_LINE_AA1 4
#define EXPAND_TRIANGLE_AA1 5

// How far a primitive is moved up and left of the GS's position, in 12.4
// subpixels (position_of): 13/256, which the positions near the usual 2048
// offset hold exactly, so that the pixel shader can take back from depth
// just what was moved.
#define POSITION_NUDGE (13.0 / 256.0)

layout(std140, set = 0, binding = 0) uniform cb_vs
{
    vec2 VertexScale;
    vec2 VertexOffset;
    vec2 TextureScale;
    vec2 TextureOffset;
    vec2 PointSize;
    uint MaxDepth;
    float LineAA1Width;
};

// ---------------------------------------------------------------------------
#ifdef VERTEX_SHADER

// The 32-byte vertex: st, rgba (integers), q, xy (12.4), z, uv (10.4), fog.
struct RawVertex
{
    vec2 st;
    uint rgba;
    float q;
    uint xy;
    uint z;
    uint uv;
    uint fog;
};

#if VS_EXPAND == EXPAND_NONE
layout(location = 0) in vec2 a_st;
layout(location = 1) in uvec4 a_c;
// Q only for perspective texture coordinates: the pipeline declares the
// input exactly when the shader reads it.
#if VS_TME != 0 && VS_FST == 0
layout(location = 2) in float a_q;
#endif
layout(location = 3) in uvec2 a_p;
layout(location = 4) in uint a_z;
layout(location = 5) in uvec2 a_uv;
layout(location = 6) in vec4 a_f;
#else
layout(std430, set = 0, binding = 2) readonly buffer VertexBuffer
{
    RawVertex vertex_buffer[];
};
#if VS_EXPAND == EXPAND_TRIANGLE_AA1
// The draw's 16-bit indices, two a word.
layout(std430, set = 0, binding = 3) readonly buffer IndexBuffer
{
    uint index_words[];
};
#endif
layout(push_constant) uniform DrawConstants
{
    uint BaseVertex;
    uint BaseIndex;
    uint DrawPad0;
    uint DrawPad1;
};
#endif

layout(location = 0) out VSOutput
{
    vec4 t;
    vec4 ti;
#if VS_IIP != 0
    vec4 c;
#else
    flat vec4 c;
#endif
    float f;
    // Antialiased edges: the distance past the edge (or from a line) along
    // the edge's minor axis in GS pixels, and 1 on a triangle edge's pixels,
    // 2 on a line's.
    noperspective float aa1_d;
    flat float aa1_edge;
} vsOut;

struct Vertex
{
    vec2 st;
    vec4 c;
    float q;
    vec2 p;
    uint z;
    vec2 uv;
    float f;
};

vec4 position_of(vec2 p, uint z)
{
    // GS window coordinates (12.4) to clip space; depth as a fraction of 2^32.
    // The GS samples a pixel at its integer position, where a texture drawn
    // one texel a pixel sits exactly on a texel edge; moving the primitive a
    // small part of a subpixel up and left makes the host's interpolated
    // coordinate land inside the texel the GS reads, not a hair before it.
    vec4 pos;
    pos.xy = (p - POSITION_NUDGE) * VertexScale - VertexOffset;
    pos.z = float(min(z, MaxDepth)) * exp2(-32.0);
    pos.w = 1.0;
    return pos;
}

void write_vertex(Vertex v)
{
    gl_Position = position_of(v.p, v.z);
#if VS_TME != 0
    // TextureOffset is in the coordinates' own units: 12.4 texels for UV,
    // S and T (before the division by Q) for STQ.
#if VS_FST != 0
    vsOut.t = vec4((v.uv + TextureOffset) * TextureScale, 1.0, 1.0);
#else
    vsOut.t = vec4(v.st + TextureOffset, v.q, v.q);
#endif
#else
    vsOut.t = vec4(0.0, 0.0, 1.0, 1.0);
#endif
    vsOut.ti = vec4(v.uv, v.st);
    vsOut.c = v.c;
    vsOut.f = v.f;
    vsOut.aa1_d = 0.0;
    vsOut.aa1_edge = 0.0;
#if VS_POINT_SIZE != 0
    gl_PointSize = PointSize.x;
#endif
}

#if VS_EXPAND != EXPAND_NONE
Vertex load_vertex(uint index)
{
    RawVertex r = vertex_buffer[BaseVertex + index];
    Vertex v;
    v.st = r.st;
    v.c = vec4(uvec4(r.rgba & 0xFFu, (r.rgba >> 8) & 0xFFu, (r.rgba >> 16) & 0xFFu, r.rgba >> 24));
    v.q = r.q;
    v.p = vec2(float(r.xy & 0xFFFFu), float(r.xy >> 16));
    v.z = r.z;
    v.uv = vec2(float(r.uv & 0xFFFFu), float(r.uv >> 16));
    v.f = float(r.fog >> 24) / 255.0;
    return v;
}
#endif

#if VS_EXPAND == EXPAND_TRIANGLE_AA1
uint index_at(uint i)
{
    uint w = index_words[i >> 1];
    return (i & 1u) != 0u ? w >> 16 : w & 0xFFFFu;
}
#endif

#if VS_EXPAND == EXPAND_TRIANGLE_AA1
// The values the edge from a to b has at the fraction u along it.
Vertex along_edge(Vertex a, Vertex b, float u)
{
    if (u <= 0.0)
        return a;
    if (u >= 1.0)
        return b;
    Vertex v = a;
    v.st = mix(a.st, b.st, u);
    v.c = mix(a.c, b.c, u);
    v.q = mix(a.q, b.q, u);
    v.p = mix(a.p, b.p, u);
    v.z = uint(mix(float(a.z), float(b.z), u));
    v.uv = mix(a.uv, b.uv, u);
    v.f = mix(a.f, b.f, u);
    return v;
}
#endif

void main()
{
#if VS_EXPAND == EXPAND_NONE
    Vertex v;
    v.st = a_st;
    v.c = vec4(a_c);
#if VS_TME != 0 && VS_FST == 0
    v.q = a_q;
#else
    v.q = 1.0;
#endif
    v.p = vec2(a_p);
    v.z = a_z;
    v.uv = vec2(a_uv);
    v.f = a_f.a;
    write_vertex(v);
#elif VS_EXPAND == EXPAND_POINT
    // One quad per point: corner bit 0 is right, bit 1 is bottom.
    uint vid = uint(gl_VertexIndex);
    Vertex v = load_vertex(vid >> 2);
    vec2 corner = vec2(float(vid & 1u), float((vid >> 1) & 1u));
    write_vertex(v);
    gl_Position.xy += (corner * 2.0 - 1.0) * PointSize * 0.5;
#elif VS_EXPAND == EXPAND_LINE || VS_EXPAND == EXPAND_LINE_AA1
    // The renderer's index list names 4 x vertex + corner, a line (a, b)
    // as the quad 4a, 4a+1, 4b+2, 4b+3. Corners 0-1 sit at the line's
    // first vertex and 2-3 at its second, so the other end is the
    // neighbouring stored vertex: the next one from the first vertex, the
    // one before from the second, as in the GS's line lists and strips.
    uint vid = uint(gl_VertexIndex);
    uint vertex = vid >> 2;
    uint corner = vid & 3u;
    bool second = corner >= 2u;
    Vertex v = load_vertex(vertex);
    Vertex other = load_vertex(second ? vertex - 1u : vertex + 1u);
    // A flat line takes its last vertex's colour on every corner.
#if VS_IIP == 0
    if (!second)
        v.c = other.c;
#endif
#if VS_EXPAND == EXPAND_LINE
    // The GS lights one pixel per step along the line's major axis, from
    // the pixel its first vertex lies in to the one its last lies in, the
    // nearest to the line through their centres. The quad is those pixels'
    // column: from the first pixel's outer edge to the last one's along the
    // major axis, one pixel thick across it, about the line through the
    // centres. A pixel centre exactly halfway between two rows (columns)
    // belongs to the one the line runs towards: the quad leans a hair that
    // way instead of the hair up and left of position_of.
    vec2 first = floor((second ? other.p : v.p) / 16.0);
    vec2 last = floor((second ? v.p : other.p) / 16.0);
    vec2 d = last - first;
    vec2 towards = vec2(d.x < 0.0 ? -1.0 : 1.0, d.y < 0.0 ? -1.0 : 1.0);
    vec2 end = second ? last : first;
    float out_along = second ? 0.5 : -0.5;
    float side = (corner & 1u) != 0u ? 0.5 : -0.5;
    vec2 p;
    if (abs(d.x) >= abs(d.y))
    {
        float slope = d.x != 0.0 ? d.y / d.x : 0.0;
        float along = out_along * towards.x;
        p = vec2(end.x + 0.5 + along, end.y + 0.5 + along * slope + side + towards.y / 512.0);
    }
    else
    {
        float slope = d.x / d.y;
        float along = out_along * towards.y;
        p = vec2(end.x + 0.5 + along * slope + side + towards.x / 512.0, end.y + 0.5 + along);
    }
    v.p = p * 16.0 + 0.05;
    write_vertex(v);
#else
    // Across the line in GS pixels, then one GS pixel's size in clip space
    // per axis; corners 0 and 2 lie on one side, 1 and 3 on the other.
    vec2 dir = second ? v.p - other.p : other.p - v.p;
    // The GS draws an antialiased line as the two pixels about it in each
    // step along its major axis, each covered by one less its distance
    // from the line along the minor axis: a band one pixel to either side
    // along that axis, the distance interpolated across it. The band
    // reaches a little past a pixel so that the pixel a whole pixel on
    // (which the GS draws, with no coverage) is inside it.
    bool xMajor = abs(dir.x) >= abs(dir.y);
    float side = (corner & 1u) != 0u ? 1.0 + 1.0 / 256.0 : -1.0 - 1.0 / 256.0;
    v.p += xMajor ? vec2(0.0, 16.0 * side) : vec2(16.0 * side, 0.0);
    write_vertex(v);
    vsOut.aa1_d = side;
    vsOut.aa1_edge = 2.0;
#endif
#elif VS_EXPAND == EXPAND_SPRITE
    // One quad per sprite from its two corner vertices.
    uint vid = uint(gl_VertexIndex);
    uint quad = vid >> 2;
    Vertex a = load_vertex(quad * 2u);
    Vertex b = load_vertex(quad * 2u + 1u);
    bool right = (vid & 1u) != 0u;
    bool bottom = (vid & 2u) != 0u;
    Vertex v = b;
    v.p = vec2(right ? b.p.x : a.p.x, bottom ? b.p.y : a.p.y);
    v.uv = vec2(right ? b.uv.x : a.uv.x, bottom ? b.uv.y : a.uv.y);
    v.st = vec2(right ? b.st.x : a.st.x, bottom ? b.st.y : a.st.y);
    write_vertex(v);
#elif VS_EXPAND == EXPAND_TRIANGLE_AA1
    // TriangleAA1: thirteen triangles a GS triangle, the triangle itself
    // and then four for each edge. The GS draws, in each step along an
    // edge's major axis, the first pixel past the edge along the minor
    // axis, covered by one less its distance past the edge, where the pixel
    // is still inside the other two edges: a band one pixel wide outside
    // the edge, cut by the lines of the other two edges, which the first
    // two triangles of the edge cover; the other two are empty. The band's
    // pixels take the edge's own values at their step.
    uint vid = uint(gl_VertexIndex);
    uint tri = vid / 39u;
    uint within = vid - 39u * tri;
    uint part = within / 3u;
    uint corner = within - 3u * part;
    uint first = BaseIndex + 3u * tri;
    if (part == 0u) {
        write_vertex(load_vertex(index_at(first + corner)));
    } else {
        uint side = (part - 1u) >> 2;
        uint piece = (part - 1u) & 3u;
        Vertex a = load_vertex(index_at(first + side));
        Vertex b = load_vertex(index_at(first + (side + 1u) % 3u));
        Vertex r = load_vertex(index_at(first + (side + 2u) % 3u));
        // Major axis A, minor axis B (x for an edge steeper than 45 degrees).
        vec2 dir = b.p - a.p;
        bool xMajor = abs(dir.x) >= abs(dir.y);
        vec2 pa = xMajor ? a.p : a.p.yx, pb = xMajor ? b.p : b.p.yx, pr = xMajor ? r.p : r.p.yx;
        float run = pb.x - pa.x;
        // How far the third vertex lies from the edge's line along B.
        float h = run != 0.0 ? pr.y - (pa.y + (pr.x - pa.x) * (pb.y - pa.y) / run) : 0.0;
        // Corners of the band: a, b, then its far side from b back to a,
        // one pixel away from the third vertex, between the fractions
        // where the lines from the third vertex through b and a meet it.
        uint band = piece == 0u ? corner : (corner == 0u ? 0u : corner + 1u);
        Vertex v = a;
        float far = 0.0;
        bool empty = piece >= 2u || abs(h) < 1.0 / 64.0;
        if (!empty && band == 1u) {
            v = b;
        } else if (!empty && band >= 2u) {
            float toward = 16.0 / abs(h);
            float u = band == 2u ? min(1.0, 1.0 + (pb.x - pr.x) * toward / run)
                                 : max(0.0, (pa.x - pr.x) * toward / run);
            v = along_edge(a, b, u);
            vec2 step = vec2(0.0, h > 0.0 ? -16.0 : 16.0);
            v.p += xMajor ? step : step.yx;
            far = 1.0;
        }
        write_vertex(v);
        vsOut.aa1_d = far;
        vsOut.aa1_edge = 1.0;
    }
#else
    // A mode the renderer does not make: the stored vertex as it is.
    write_vertex(load_vertex(uint(gl_VertexIndex)));
#endif
}

#endif // VERTEX_SHADER

// ---------------------------------------------------------------------------
#ifdef FRAGMENT_SHADER

#ifndef PS_FST
#define PS_FST 0
#endif
#ifndef PS_WMS
#define PS_WMS 0
#endif
#ifndef PS_WMT
#define PS_WMT 0
#endif
#ifndef PS_ADJS
#define PS_ADJS 0
#endif
#ifndef PS_ADJT
#define PS_ADJT 0
#endif
#ifndef PS_AEM_FMT
#define PS_AEM_FMT 0
#endif
#ifndef PS_PAL_FMT
#define PS_PAL_FMT 0
#endif
#ifndef PS_DST_FMT
#define PS_DST_FMT 0
#endif
#ifndef PS_DEPTH_FMT
#define PS_DEPTH_FMT 0
#endif
#ifndef PS_CHANNEL_FETCH
#define PS_CHANNEL_FETCH 0
#endif
#ifndef PS_URBAN_CHAOS_HLE
#define PS_URBAN_CHAOS_HLE 0
#endif
#ifndef PS_TALES_OF_ABYSS_HLE
#define PS_TALES_OF_ABYSS_HLE 0
#endif
#ifndef PS_AEM
#define PS_AEM 0
#endif
#ifndef PS_TFX
#define PS_TFX 0
#endif
#ifndef PS_TCC
#define PS_TCC 0
#endif
#ifndef PS_ATST
#define PS_ATST 0
#endif
#ifndef PS_AFAIL
#define PS_AFAIL 0
#endif
#ifndef PS_FOG
#define PS_FOG 0
#endif
#ifndef PS_BLEND_HW
#define PS_BLEND_HW 0
#endif
#ifndef PS_A_MASKED
#define PS_A_MASKED 0
#endif
#ifndef PS_FBA
#define PS_FBA 0
#endif
#ifndef PS_LTF
#define PS_LTF 0
#endif
#ifndef PS_AUTOMATIC_LOD
#define PS_AUTOMATIC_LOD 0
#endif
#ifndef PS_MANUAL_LOD
#define PS_MANUAL_LOD 0
#endif
#ifndef PS_COLCLIP
#define PS_COLCLIP 0
#endif
#ifndef PS_DATE
#define PS_DATE 0
#endif
#ifndef PS_TCOFFSETHACK
#define PS_TCOFFSETHACK 0
#endif
#ifndef PS_REGION_RECT
#define PS_REGION_RECT 0
#endif
#ifndef PS_BLEND_A
#define PS_BLEND_A 0
#endif
#ifndef PS_BLEND_B
#define PS_BLEND_B 0
#endif
#ifndef PS_BLEND_C
#define PS_BLEND_C 0
#endif
#ifndef PS_BLEND_D
#define PS_BLEND_D 0
#endif
#ifndef PS_BLEND_MIX
#define PS_BLEND_MIX 0
#endif
#ifndef PS_ROUND_INV
#define PS_ROUND_INV 0
#endif
#ifndef PS_FIXED_ONE_A
#define PS_FIXED_ONE_A 0
#endif
#ifndef PS_IIP
#define PS_IIP 0
#endif
#ifndef PS_SHUFFLE
#define PS_SHUFFLE 0
#endif
#ifndef PS_SHUFFLE_SAME
#define PS_SHUFFLE_SAME 0
#endif
#ifndef PS_PROCESS_BA
#define PS_PROCESS_BA 0
#endif
#ifndef PS_PROCESS_RG
#define PS_PROCESS_RG 0
#endif
#ifndef PS_SHUFFLE_ACROSS
#define PS_SHUFFLE_ACROSS 0
#endif
#ifndef PS_READ16_SRC
#define PS_READ16_SRC 0
#endif
#ifndef PS_WRITE_RG
#define PS_WRITE_RG 0
#endif
#ifndef PS_FBMASK
#define PS_FBMASK 0
#endif
#ifndef PS_COLCLIP_HW
#define PS_COLCLIP_HW 0
#endif
#ifndef PS_RTA_CORRECTION
#define PS_RTA_CORRECTION 0
#endif
#ifndef PS_RTA_SRC_CORRECTION
#define PS_RTA_SRC_CORRECTION 0
#endif
#ifndef PS_DITHER
#define PS_DITHER 0
#endif
#ifndef PS_DITHER_ADJUST
#define PS_DITHER_ADJUST 0
#endif
#ifndef PS_ZCLAMP
#define PS_ZCLAMP 0
#endif
#ifndef PS_ZFLOOR
#define PS_ZFLOOR 0
#endif
#ifndef PS_PABE
#define PS_PABE 0
#endif
#ifndef PS_SCANMSK
#define PS_SCANMSK 0
#endif
#ifndef PS_TEX_IS_FB
#define PS_TEX_IS_FB 0
#endif
#ifndef PS_NO_COLOR
#define PS_NO_COLOR 0
#endif
#ifndef PS_NO_COLOR1
#define PS_NO_COLOR1 0
#endif
#ifndef PS_ZTST
#define PS_ZTST 0
#endif
#ifndef PS_AA1
#define PS_AA1 0
#endif
#ifndef PS_ABE
#define PS_ABE 0
#endif
#ifndef PS_ANISOTROPIC_FILTERING
#define PS_ANISOTROPIC_FILTERING 0
#endif
#ifndef PS_ROV_COLOR
#define PS_ROV_COLOR 0
#endif
#ifndef PS_ROV_DEPTH
#define PS_ROV_DEPTH 0
#endif

// Selector values by name.
#define TFX_MODULATE 0
#define TFX_DECAL 1
#define TFX_HIGHLIGHT 2
#define TFX_HIGHLIGHT2 3
#define TFX_NONE 4

#define ATST_NONE 0
#define ATST_LEQUAL 1
#define ATST_GEQUAL 2
#define ATST_EQUAL 3
#define ATST_NOTEQUAL 4

#define AFAIL_KEEP 0
#define AFAIL_FB_ONLY 1
#define AFAIL_ZB_ONLY 2
#define AFAIL_RGB_ONLY 3
#define AFAIL_RGB_ONLY_DSB 4
#define AFAIL_RGB_ONLY_SW_Z 5

#define ZTST_NEVER 0
#define ZTST_ALWAYS 1
#define ZTST_GEQUAL 2
#define ZTST_GREATER 3

#define DATE_OFF 0
#define DATE_PRIMID_INIT_0 1
#define DATE_PRIMID_INIT_1 2
#define DATE_PRIMID_MAIN 3
#define DATE_BARRIER_0 5
#define DATE_BARRIER_1 6

#define AA1_NONE 0
#define AA1_LINE 1
#define AA1_TRIANGLE 2
#define AA1_TRIANGLE_SW_Z 3

#define ROV_NONE 0
#define ROV_READ_WRITE 1
#define ROV_READ_ONLY 2

// Which reads of the targets the selector needs.
#define PS_DATE_BARRIER (PS_DATE == DATE_BARRIER_0 || PS_DATE == DATE_BARRIER_1)
#define PS_BLEND_READS_CD                                                                           \
    (((PS_BLEND_A != 0 || PS_BLEND_B != 0 || PS_BLEND_D != 0) &&                                   \
      (PS_BLEND_A == 1 || PS_BLEND_B == 1 || PS_BLEND_D == 1 || PS_BLEND_C == 1)) ||               \
     (PS_A_MASKED != 0 && PS_BLEND_C == 1))
#define PS_SW_BLEND (PS_BLEND_A != PS_BLEND_B || PS_BLEND_D != 0) && PS_BLEND_HW == 0 && PS_BLEND_MIX == 0
#define PS_AFAIL_READS_RT                                                                          \
    (PS_AFAIL == AFAIL_ZB_ONLY || PS_AFAIL == AFAIL_RGB_ONLY || PS_AFAIL == AFAIL_RGB_ONLY_SW_Z)
#define PS_NEEDS_RT                                                                                \
    (PS_TEX_IS_FB != 0 || PS_FBMASK != 0 || PS_DATE_BARRIER || PS_BLEND_READS_CD ||                \
     PS_AFAIL_READS_RT || PS_ROV_COLOR != 0)
#define PS_SW_DEPTH                                                                                \
    (PS_AFAIL == AFAIL_FB_ONLY || PS_AFAIL == AFAIL_RGB_ONLY_SW_Z || PS_ZTST == ZTST_GEQUAL ||     \
     PS_ZTST == ZTST_GREATER || PS_AA1 == AA1_TRIANGLE_SW_Z)
#define PS_NEEDS_DEPTH (PS_SW_DEPTH || PS_ROV_DEPTH != ROV_NONE)
#define PS_WRITES_DEPTH                                                                            \
    (PS_ZCLAMP != 0 || PS_ZFLOOR != 0 || PS_AFAIL == AFAIL_FB_ONLY ||                              \
     PS_AFAIL == AFAIL_RGB_ONLY_SW_Z || PS_AA1 == AA1_TRIANGLE_SW_Z)

layout(location = 0) in VSOutput
{
    vec4 t;
    vec4 ti;
#if PS_IIP != 0
    vec4 c;
#else
    flat vec4 c;
#endif
    float f;
    noperspective float aa1_d;
    flat float aa1_edge;
} vsIn;

#if PS_ROV_COLOR != 0
#define PS_COLOR_OUTPUT 0
#else
#define PS_COLOR_OUTPUT (PS_NO_COLOR == 0)
#endif

#if PS_COLOR_OUTPUT
layout(location = 0, index = 0) out vec4 o_col0;
#if PS_NO_COLOR1 == 0
layout(location = 0, index = 1) out vec4 o_col1;
#endif
#endif

layout(std140, set = 0, binding = 1) uniform cb_ps
{
    vec4 FogColor_AREF;
    vec4 WH;
    vec4 TA_MaxDepth_Af;
    ivec4 FbMask;
    vec4 HalfTexel;
    vec4 MinMax;
    vec4 LODParams;
    vec4 STRange;
    ivec4 ChannelShuffle;
    vec2 ChannelShuffleOffset;
    vec2 TCOffsetHack;
    vec2 STScale;
    vec2 PsPad0;
    mat4 DitherMatrix;
    vec4 ScaleFactor;
    float LineCovScale;
};

layout(set = 1, binding = 0) uniform sampler2D Texture;
layout(set = 1, binding = 1) uniform texture2D Palette;
layout(set = 1, binding = 3) uniform texture2D PrimMinTexture;

// The colour and depth targets read back: an input attachment inside the
// render pass, or a texture (a copy, or the target in a feedback-loop layout).
#if defined(DISABLE_TEXTURE_BARRIER) || defined(HAS_FEEDBACK_LOOP_LAYOUT)
layout(set = 1, binding = 2) uniform texture2D RtTexture;
layout(set = 1, binding = 4) uniform texture2D DepthTexture;
vec4 fetch_rt() { return texelFetch(RtTexture, ivec2(gl_FragCoord.xy), 0); }
float fetch_depth() { return texelFetch(DepthTexture, ivec2(gl_FragCoord.xy), 0).r; }
#else
layout(input_attachment_index = 0, set = 1, binding = 2) uniform subpassInput RtInput;
layout(input_attachment_index = 1, set = 1, binding = 4) uniform subpassInput DepthInput;
vec4 fetch_rt() { return subpassLoad(RtInput); }
float fetch_depth() { return subpassLoad(DepthInput).r; }
#endif

#if PS_ROV_COLOR != 0
layout(set = 1, binding = 5, rgba8) uniform coherent image2D RovColor;
#endif
#if PS_ROV_DEPTH != ROV_NONE
layout(set = 1, binding = 6, r32f) uniform coherent image2D RovDepth;
#endif
#if PS_ROV_COLOR != 0 || PS_ROV_DEPTH != ROV_NONE
layout(pixel_interlock_ordered) in;
#endif

// The target's value as GS colour (0-255, alpha 0-255 where 0x80 is one).
vec4 target_to_gs(vec4 v)
{
#if PS_COLCLIP_HW != 0
    vec4 c = floor(v * 65535.0 + 0.5);
#if PS_RTA_CORRECTION != 0
    // The wide target keeps the corrected alpha byte of the target it was
    // filled from and is resolved into.
    c.a = floor(c.a * (128.0 / 255.0) + 0.5);
#endif
    return c;
#else
    vec4 c = floor(v * 255.0 + 0.5);
#if PS_RTA_CORRECTION != 0
    c.a = floor(v.a * 128.0 + 0.5);
#endif
    return c;
#endif
}

vec4 gs_to_target(vec4 c)
{
#if PS_COLCLIP_HW != 0
    vec4 v = c / 65535.0;
#if PS_RTA_CORRECTION != 0
    v.a = min(floor(c.a * (255.0 / 128.0) + 0.5), 255.0) / 65535.0;
#endif
    return v;
#else
    vec4 v = c / 255.0;
#if PS_RTA_CORRECTION != 0
    v.a = c.a / 128.0;
#endif
    return v;
#endif
}

vec4 read_rt()
{
#if PS_ROV_COLOR != 0
    return target_to_gs(imageLoad(RovColor, ivec2(gl_FragCoord.xy)));
#elif PS_NEEDS_RT
    return target_to_gs(fetch_rt());
#else
    return vec4(0.0);
#endif
}

float read_depth()
{
#if PS_ROV_DEPTH != ROV_NONE
    return imageLoad(RovDepth, ivec2(gl_FragCoord.xy)).r;
#elif PS_NEEDS_DEPTH
    return fetch_depth();
#else
    return 0.0;
#endif
}

#include "tfx_sampling.glsl"

// ---- The texture function (GS TFX with TCC) ----

vec4 texture_function(vec4 t, vec4 f)
{
    vec4 c = f;
#if PS_TFX == TFX_MODULATE
    c.rgb = min(floor(f.rgb * t.rgb / 128.0), vec3(255.0));
#if PS_TCC != 0
    c.a = min(floor(f.a * t.a / 128.0), 255.0);
#endif
#elif PS_TFX == TFX_DECAL
    c.rgb = t.rgb;
#if PS_TCC != 0
    c.a = t.a;
#endif
#elif PS_TFX == TFX_HIGHLIGHT
    c.rgb = min(floor(f.rgb * t.rgb / 128.0) + f.a, vec3(255.0));
#if PS_TCC != 0
    c.a = min(t.a + f.a, 255.0);
#endif
#elif PS_TFX == TFX_HIGHLIGHT2
    c.rgb = min(floor(f.rgb * t.rgb / 128.0) + f.a, vec3(255.0));
#if PS_TCC != 0
    c.a = t.a;
#endif
#endif
    return c;
}

// ---- Alpha test ----

bool alpha_test(float a)
{
    float aref = FogColor_AREF.w;
#if PS_ATST == ATST_LEQUAL
    return a <= aref;
#elif PS_ATST == ATST_GEQUAL
    return a >= aref;
#elif PS_ATST == ATST_EQUAL
    return a == aref;
#elif PS_ATST == ATST_NOTEQUAL
    return a != aref;
#else
    return true;
#endif
}

// ---- Blending (A - B) * C >> 7 + D ----

vec3 blend_term(int sel, vec3 cs, vec3 cd)
{
    return sel == 0 ? cs : (sel == 1 ? cd : vec3(0.0));
}

vec4 shader_blend(vec4 cs, vec4 cd)
{
    vec3 a = blend_term(PS_BLEND_A, cs.rgb, cd.rgb);
    vec3 b = blend_term(PS_BLEND_B, cs.rgb, cd.rgb);
    vec3 d = blend_term(PS_BLEND_D, cs.rgb, cd.rgb);
    float c;
#if PS_BLEND_C == 0
    c = cs.a;
#elif PS_BLEND_C == 1
    c = cd.a;
#else
    // The Af lane holds FIX / 128.
    c = TA_MaxDepth_Af.w * 128.0;
#endif
#if PS_FIXED_ONE_A != 0
    c = 128.0;
#endif
    vec3 diff = (a - b) * c;
#if PS_ROUND_INV != 0
    vec3 scaled = -floor(-diff / 128.0);
#else
    vec3 scaled = floor(diff / 128.0);
#endif
    vec4 r = cs;
    r.rgb = scaled + d;
    return r;
}

// ---- The pixel ----

void main()
{
#if PS_ZFLOOR != 0
    // The primitive sits a small part of a subpixel up and left of where
    // the GS has it (POSITION_NUDGE), so the depth interpolated here is the
    // plane's value that far past the pixel's integer position, where the GS
    // takes it: take off the plane's rise over that distance (in host pixels
    // at the target's scale). The slopes are taken before any lane is
    // discarded.
    float zNudge = (dFdx(gl_FragCoord.z) + dFdy(gl_FragCoord.z)) *
                   (POSITION_NUDGE / 16.0) * ScaleFactor.z;
#endif
#if PS_SCANMSK == 2
    if ((int(gl_FragCoord.y) & 1) == 0)
        discard;
#elif PS_SCANMSK == 3
    if ((int(gl_FragCoord.y) & 1) != 0)
        discard;
#endif

#if PS_ROV_COLOR != 0 || PS_ROV_DEPTH != ROV_NONE
    beginInvocationInterlockARB();
#endif

    float z = gl_FragCoord.z;
#if PS_ZFLOOR != 0
    z = floor((z - zNudge) * exp2(32.0)) * exp2(-32.0);
#endif
#if PS_ZCLAMP != 0
    z = min(z, float(MaxDepth) * exp2(-32.0));
#endif

    // Depth test done here.
    bool depth_pass = true;
#if PS_SW_DEPTH || PS_ROV_DEPTH != ROV_NONE
    float zd = read_depth();
#if PS_ZTST == ZTST_GEQUAL
    depth_pass = z >= zd;
#elif PS_ZTST == ZTST_GREATER
    depth_pass = z > zd;
#endif
    if (!depth_pass)
        discard;
#endif

    vec4 cd = read_rt();

    // Destination alpha test read from the target or the primitive-id image.
#if PS_DATE_BARRIER
    {
        bool msb = cd.a >= 128.0;
#if PS_DATE == DATE_BARRIER_0
        if (msb)
            discard;
#else
        if (!msb)
            discard;
#endif
    }
#elif PS_DATE == DATE_PRIMID_MAIN
    if (float(gl_PrimitiveID) > texelFetch(PrimMinTexture, ivec2(gl_FragCoord.xy), 0).r)
        discard;
#endif

    vec4 f = floor(vsIn.c + 0.5);
#if PS_TFX != TFX_NONE
    vec4 c = texture_function(sample_texture(), f);
#else
    vec4 c = f;
#endif

#if PS_SHUFFLE != 0
    // 16-bit pixels handled as halves of 32-bit ones: red/green hold one
    // half, blue/alpha the other.
    {
        uvec4 u = uvec4(c);
#if PS_READ16_SRC != 0
        uint v16 = ((u.r >> 3) & 0x1Fu) | (((u.g >> 3) & 0x1Fu) << 5) |
                   (((u.b >> 3) & 0x1Fu) << 10) | (u.a >= 128u ? 0x8000u : 0u);
        u = uvec4(v16 & 0xFFu, v16 >> 8, v16 & 0xFFu, v16 >> 8);
#endif
#if PS_SHUFFLE_SAME != 0
        u = uvec4(u.r, u.g, u.r, u.g);
#elif PS_SHUFFLE_ACROSS != 0
        // The halves written take the bytes of the halves read (bit 0 of
        // PS_PROCESS_BA and PS_PROCESS_RG): each the other's when both are
        // read, else both the one read. The colour mask keeps what is not
        // written.
#if (PS_PROCESS_BA & 1) != 0 && (PS_PROCESS_RG & 1) != 0
        u = u.barg;
#elif (PS_PROCESS_BA & 1) != 0
        u = u.baba;
#else
        u = u.rgrg;
#endif
#endif
        c = vec4(u);
    }
#endif

#if PS_FOG != 0
    {
        float fog = floor(vsIn.f * 255.0 + 0.5);
        c.rgb = floor((c.rgb * fog + FogColor_AREF.rgb * (255.0 - fog)) / 256.0);
    }
#endif

#if PS_AA1 != AA1_NONE
    // The GS's coverage replaces the alpha (with blending on, only an alpha
    // of 1.0): 1.0 inside, seven bits of it on the edges' pixels.
    {
        float coverage = 128.0;
        if (vsIn.aa1_edge != 0.0) {
            float d = vsIn.aa1_d;
            uint covered = uint(clamp(1.0 - abs(d), 0.0, 1.0) * 65535.0) >> 9;
            // A triangle's band ends a pixel past its edge, where the device
            // may still draw. A line's two pixels a step are the nearest
            // and the next one on the side the line passes it, a whole
            // pixel on when it runs through a pixel's centre: the band's
            // upper end belongs to the line, its lower end does not.
            if (vsIn.aa1_edge == 1.0 ? d >= 1.0 - 1.0 / 4096.0
                                      : d <= -1.0 + 1.0 / 4096.0 || d > 1.0 + 1.0 / 4096.0)
                discard;
            coverage = float(covered);
        }
#if PS_ABE != 0
        if (c.a == 128.0)
#endif
            c.a = coverage;
    }
#endif

    bool atst_pass = alpha_test(c.a);
    bool write_rgb = true;
    bool write_a = true;
    bool write_z = true;
#if PS_AA1 == AA1_TRIANGLE_SW_Z
    // Edge pixels keep the depth they had.
    if (vsIn.aa1_edge != 0.0)
        write_z = false;
#endif
#if PS_ATST != ATST_NONE
    if (!atst_pass) {
#if PS_AFAIL == AFAIL_KEEP
        discard;
#elif PS_AFAIL == AFAIL_FB_ONLY
        write_z = false;
#elif PS_AFAIL == AFAIL_ZB_ONLY
        write_rgb = false;
        write_a = false;
#elif PS_AFAIL == AFAIL_RGB_ONLY_DSB
        // The blender keeps the old alpha through the second output.
#else
        write_a = false;
#if PS_AFAIL == AFAIL_RGB_ONLY_SW_Z || PS_AFAIL == AFAIL_RGB_ONLY
        write_z = false;
#endif
#endif
    }
#endif

#if PS_DATE == DATE_PRIMID_INIT_0 || PS_DATE == DATE_PRIMID_INIT_1
    // The primitive-id pass: the first primitive that writes a pixel's
    // alpha (the blender keeps the minimum) is the last one the main pass
    // lets through there.
    if (!write_a)
        discard;
#if PS_COLOR_OUTPUT
    o_col0 = vec4(float(gl_PrimitiveID));
#endif
    return;
#endif

    float as = c.a;
    vec4 result = c;
    bool do_blend = true;
#if PS_PABE != 0
    do_blend = as >= 128.0;
#endif

#if PS_SW_BLEND
    if (do_blend)
        result = shader_blend(c, cd);
#endif

#if PS_DITHER != 0
    {
        float dither = DitherMatrix[int(gl_FragCoord.y) & 3][int(gl_FragCoord.x) & 3];
#if PS_DITHER == 2
        dither *= (as / 128.0);
#endif
#if PS_DITHER_ADJUST != 0
        dither = floor(dither);
#endif
        result.rgb += dither;
    }
#endif

    // COLCLAMP: wrap in the shader, else clamp (the colour-clip target
    // keeps the unwrapped value for the resolve).
#if PS_COLCLIP != 0
    // Below 0 wraps too: -5 is written as 251.
    result.rgb = vec3(uvec3(ivec3(floor(result.rgb))) & 0xFFu);
#elif PS_COLCLIP_HW != 0
    result.rgb = clamp(result.rgb, vec3(0.0), vec3(65535.0));
#else
    result.rgb = clamp(result.rgb, vec3(0.0), vec3(255.0));
#endif

#if PS_DST_FMT == 2
    result.rgb = vec3(uvec3(result.rgb) & 0xF8u);
#endif

#if PS_FBA != 0
    result.a = (result.a >= 128.0 ? result.a : result.a + 128.0);
#endif

    // Host blender preparation. The factor the shader applies is C: the
    // source alpha, or FIX from the Af lane (FIX / 128).
#if PS_BLEND_C == 2
    float factor = TA_MaxDepth_Af.w * 128.0;
#else
    float factor = as;
#endif
    vec4 second = vec4(factor / 128.0);
#if PS_BLEND_MIX != 0
#if PS_BLEND_HW == 2
    result.rgb = floor(result.rgb * factor / 128.0);
#elif PS_BLEND_HW == 3
    result.rgb *= 2.0;
#endif
#else
    // Without the blend mix the host factors are fixed by the equation and
    // the colour and second output are what they multiply: constants taken
    // from C where the factors hold Cd, the source scaled where they hold
    // the source. The constant colours are rounded down to the target's
    // steps so that the host's sum rounds above the GS's truncated product
    // less often; the scaled source stays unrounded, as rounding it before
    // the host's own rounding and the doubling draw adds to the error.
#if PS_COLCLIP_HW != 0
    const float steps = 65535.0;
#else
    const float steps = 255.0;
#endif
    const float above = max(factor - 128.0, 0.0);
#if PS_BLEND_HW == 1
    // Cd * 1 + Cd * C.
    result.rgb = vec3(steps);
#elif PS_BLEND_HW == 2
    // Cd * C as Cd times the part of C above one plus Cd times the rest.
    result.rgb = vec3(floor(above * (steps / 128.0)));
    second = vec4(min(factor, 128.0) / 128.0);
#elif PS_BLEND_HW == 3
    result.rgb *= 2.0;
#elif PS_BLEND_HW == 4
    // Halves of 1 and C for the host's Cd * 1 + Cd * C (or - Cd * Ad); a
    // second draw doubles the sum.
    result.rgb = vec3(floor(steps * 0.5));
    second = vec4(factor / 256.0);
#elif PS_BLEND_HW == 5
    // Half of Cs * C - Cd * (C - 1); a second draw doubles it.
    result.rgb = result.rgb * factor / 256.0;
    second = vec4(above / 256.0);
#elif PS_BLEND_HW == 6
    // Half of Cd * C - Cs * (C - 1); a second draw doubles it.
    result.rgb = result.rgb * above / 256.0;
    second = vec4(factor / 256.0);
#endif
#endif
#if PS_BLEND_MIX != 0
    result.rgb = floor(result.rgb * min(factor, 128.0) / 128.0);
#endif
#if PS_AFAIL == AFAIL_RGB_ONLY_DSB
    // Alpha factors As1 and 1 - As1: a failing pixel keeps its alpha.
    second.a = atst_pass ? 1.0 : 0.0;
#endif

#if PS_FBMASK != 0
    {
        uvec4 src = uvec4(clamp(result, 0.0, 255.0));
        uvec4 dst = uvec4(cd);
        uvec4 mask = uvec4(FbMask);
        result = vec4((src & ~mask) | (dst & mask));
    }
#endif

    if (!write_rgb)
        result.rgb = cd.rgb;
    if (!write_a)
        result.a = cd.a;

#if PS_A_MASKED != 0
    result.a = cd.a;
#endif

    result.a = clamp(result.a, 0.0, 255.0);

#if PS_ROV_COLOR != 0
    imageStore(RovColor, ivec2(gl_FragCoord.xy), gs_to_target(result));
#elif PS_COLOR_OUTPUT
    o_col0 = gs_to_target(result);
#if PS_NO_COLOR1 == 0
    o_col1 = second;
#endif
#endif

#if PS_ROV_DEPTH == ROV_READ_WRITE
    if (write_z)
        imageStore(RovDepth, ivec2(gl_FragCoord.xy), vec4(z));
#endif
#if PS_WRITES_DEPTH && PS_ROV_DEPTH == ROV_NONE
    gl_FragDepth = write_z ? z : read_depth();
#endif

#if PS_ROV_COLOR != 0 || PS_ROV_DEPTH != ROV_NONE
    endInvocationInterlockARB();
#endif
}

#endif // FRAGMENT_SHADER
