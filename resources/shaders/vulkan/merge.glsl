// Circuit 1 blended over what the target holds (circuit 2 or the
// background): MMOD 0 takes the circuit's own alpha, doubled so that 0x80
// is opaque; MMOD 1 the fixed ALP carried in the background's alpha.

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
layout(push_constant) uniform MergeConstants
{
    vec4 u_background;
};

void ps_main0()
{
    vec4 c = texture(samp0, v_tex);
    o_col = vec4(c.rgb, min(2.0 * c.a, 1.0));
}

void ps_main1()
{
    vec4 c = texture(samp0, v_tex);
    o_col = vec4(c.rgb, u_background.a);
}

#endif
