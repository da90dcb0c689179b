// Saturation, brightness, contrast and gamma, each 1.0 at the neutral
// setting of 50.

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
layout(push_constant) uniform ShadeBoostConstants
{
    vec4 u_params;
};

void main()
{
    vec4 c = texture(samp0, v_tex);
    float saturation = u_params.x;
    float brightness = u_params.y;
    float contrast = u_params.z;
    float gamma = u_params.w;
    vec3 rgb = c.rgb * brightness;
    float luma = dot(rgb, vec3(0.2126, 0.7152, 0.0722));
    rgb = mix(vec3(luma), rgb, saturation);
    rgb = (rgb - 0.5) * contrast + 0.5;
    rgb = pow(clamp(rgb, 0.0, 1.0), vec3(1.0 / max(gamma, 0.001)));
    o_col = vec4(rgb, c.a);
}

#endif
