/* The shared object is glslang and SPIRV-Tools themselves; this unit is empty. */
int vx_shaderc_deps_marker;
