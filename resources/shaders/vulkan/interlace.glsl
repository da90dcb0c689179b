// Deinterlacing of the merged picture. The constants: x the field (or
// buffer) the mode works on, y one over the output height, z the height.
//   0 weave: only the lines of the field are written
//   1 bob: the field stretched over the whole picture
//   2 blend: each line averaged with the next
//   3 motion buffer: the field copied into the history
//   4 motion rebuild: the other field's lines from the lines around them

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
layout(push_constant) uniform InterlaceConstants
{
    vec4 u_params;
};

void ps_main0()
{
    if ((int(gl_FragCoord.y) & 1) != (int(u_params.x) & 1))
        discard;
    o_col = texture(samp0, v_tex);
}

void ps_main1()
{
    o_col = texture(samp0, v_tex);
}

void ps_main2()
{
    vec4 a = texture(samp0, v_tex);
    vec4 b = texture(samp0, v_tex + vec2(0.0, u_params.y));
    o_col = (a + b) * 0.5;
}

void ps_main3()
{
    o_col = texture(samp0, v_tex);
}

void ps_main4()
{
    if ((int(gl_FragCoord.y) & 1) == (int(u_params.x) & 1)) {
        o_col = texture(samp0, v_tex);
        return;
    }
    vec4 above = texture(samp0, v_tex - vec2(0.0, u_params.y));
    vec4 below = texture(samp0, v_tex + vec2(0.0, u_params.y));
    o_col = (above + below) * 0.5;
}

#endif
