// The three texture finders over any disc bytes: headers, GIF tags and TEX0
// writes as a damaged or hostile image holds them. Whatever the bytes, the
// finders read only inside them and every texture they produce is whole.
#include "veskar2/hd_textures.h"

#include <cstdint>
#include <cstdlib>

namespace {

void checkTexture(const veskar2::DiscTexture& t) {
    const auto pixels = static_cast<std::size_t>(t.width) * static_cast<std::size_t>(t.height);
    if (t.width < 8 || t.height < 8 || t.width > 1024 || t.height > 1024 ||
        t.pixels.size() != pixels * 4 || (!t.indices.empty() && t.indices.size() != pixels) ||
        (!t.palette.empty() && t.palette.size() != 1024) || t.name.empty()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const veskar2::TextureCollector check = [](veskar2::DiscTexture&& t) { checkTexture(t); };
    veskar2::findMaps(data, size, check);
    veskar2::findSpriteSheets(data, size, check);
    veskar2::findPlainTextures(data, size, check);
    return 0;
}
