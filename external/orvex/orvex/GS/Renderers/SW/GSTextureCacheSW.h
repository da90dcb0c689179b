#pragma once

// The software renderer's texture cache. Draw records only hold pointers to
// its textures so far; the cache itself fills this class.

namespace isa_native {

class GSTextureCacheSW {
public:
    class Texture;
};

} // namespace isa_native
