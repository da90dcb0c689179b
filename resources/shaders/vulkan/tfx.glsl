// The hardware draw's shaders; filled in with the hardware draw.
