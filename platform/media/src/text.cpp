/*
 * Draws and measures text with SDL_ttf in two ways. Typeface keeps one font file open at as many
 * pixel sizes as are asked for and draws glyph by glyph from cached textures on the window's
 * renderer; Font holds a single size and renders a whole string into an RGBA image without needing
 * a window. Each loaded Typeface and each open Font owns one start of the font library, which it
 * gives back after closing its fonts. Cached textures belong to one renderer generation and are
 * dropped when that changes.
 */
#include "media/media.h"
#include "media_internal.h"

#include "platform/log.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace veskar2::media {

namespace {

// A run resizing its window asks for many sizes; past this many glyphs the
// cache starts again rather than growing without end.
constexpr std::size_t kGlyphCacheLimit = 4096;
// The upper bound that pixelSize() puts on requested sizes.
constexpr int kLargestSize = 1024;

// TTF_Init counts its calls; every open font and typeface holds one.
std::mutex g_ttfMutex;

// Each success must be paired with one ttfStop(); a failed start leaves nothing to give back.
bool ttfStart() {
    std::lock_guard<std::mutex> lock(g_ttfMutex);
    if (TTF_Init() != 0) {
        log::print(log::blocks::media, "cannot start the font library: %s\n", TTF_GetError());
        return false;
    }
    return true;
}

void ttfStop() {
    std::lock_guard<std::mutex> lock(g_ttfMutex);
    TTF_Quit();
}

TTF_Font* asFont(void* handle) {
    return static_cast<TTF_Font*>(handle);
}

// The next code point of UTF-8 text; malformed bytes count as U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the ASCII
    // test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // The lead byte's top bits give the length and its low bits the first part of the value. For
    // C3 A9 the lead leaves 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text uses up all that is left and counts as one bad
    // character.
    if (i + static_cast<std::size_t>(length) > text.size()) {
        i = text.size();
        return 0xFFFD;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xC0) != 0x80) {
            // Stops on the offending byte rather than after it, so that it can begin the next
            // character: C3 41 yields U+FFFD and then A. The index still moves by at least one,
            // which keeps the callers' loops finite.
            i += static_cast<std::size_t>(k);
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    i += static_cast<std::size_t>(length);
    return cp;
}

// Rounds to the nearest whole size, with halves going up (11.5 becomes 12), and keeps the result
// within 1..1024. Nearby sizes thus share one open font and one set of glyphs.
int pixelSize(float size) {
    const int px = static_cast<int>(std::lround(size));
    return px < 1 ? 1 : (px > kLargestSize ? kLargestSize : px);
}

} // namespace

std::filesystem::path defaultFontFile() {
    return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

// Everything a loaded typeface owns: its open fonts, its glyph textures and one start of the font
// library, which load() takes before creating this object.
struct Typeface::Impl {
    struct Glyph {
        SDL_Texture* texture = nullptr;
        int width = 0;
        int height = 0;
        // A glyph reaching left of its origin (an italic f) is rendered with
        // its origin this far inside the picture.
        int originX = 0;
    };

    std::filesystem::path file;
    // Open fonts by pixel size, kept until the typeface is unloaded.
    std::map<int, TTF_Font*> sizes;
    // Keyed by pixel size and code point, since the same character has a separate picture at each
    // size.
    std::map<std::pair<int, char32_t>, Glyph> glyphs;
    // The renderer generation on which the cached textures were made.
    std::uint32_t generation = 0;

    // The order matters: fonts must be closed while the library is still running, so giving back
    // the start comes last.
    ~Impl() {
        forgetGlyphs();
        for (auto& [size, font] : sizes) {
            TTF_CloseFont(font);
        }
        ttfStop();
    }

    void forgetGlyphs() {
        // Textures of a closed window went with its renderer.
        if (generation == detail::rendererGeneration() && detail::sdlRenderer() != nullptr) {
            for (auto& [key, glyph] : glyphs) {
                if (glyph.texture != nullptr) {
                    SDL_DestroyTexture(glyph.texture);
                }
            }
        }
        // The entries go even when their textures were not destroyed above, as those pointers are
        // no longer usable.
        glyphs.clear();
    }

    TTF_Font* atSize(int px) {
        auto found = sizes.find(px);
        if (found != sizes.end()) {
            return found->second;
        }
        TTF_Font* font = TTF_OpenFont(file.c_str(), px);
        if (font == nullptr) {
            // A failure is not remembered, so the next request for this size tries to open the
            // file again.
            return nullptr;
        }
        sizes.emplace(px, font);
        return font;
    }

    float advance(TTF_Font* font, char32_t cp) {
        int advance = 0;
        if (TTF_GlyphMetrics32(font, static_cast<Uint32>(cp), nullptr, nullptr, nullptr, nullptr,
                               &advance) != 0) {
            return 0.0f;
        }
        return static_cast<float>(advance);
    }

    // Returns the cached glyph, making it on first use, or null without a renderer. The pointer
    // holds only until the cache is next cleared, which a later call may do, so use it before
    // asking for another glyph.
    const Glyph* glyph(TTF_Font* font, int px, char32_t cp) {
        SDL_Renderer* renderer = detail::sdlRenderer();
        if (renderer == nullptr) {
            return nullptr;
        }
        if (generation != detail::rendererGeneration() || glyphs.size() >= kGlyphCacheLimit) {
            // Must run before the generation is updated: forgetGlyphs() compares the old number
            // with the current one to tell whether the textures still exist.
            forgetGlyphs();
            generation = detail::rendererGeneration();
        }
        const auto key = std::make_pair(px, cp);
        auto found = glyphs.find(key);
        if (found != glyphs.end()) {
            return &found->second;
        }
        Glyph made;
        int minX = 0;
        if (TTF_GlyphMetrics32(font, static_cast<Uint32>(cp), &minX, nullptr, nullptr, nullptr,
                               nullptr) == 0 &&
            minX < 0) {
            // With a minX of -2 the origin lies 2 pixels inside the picture, and draw() moves the
            // picture 2 pixels left to make up for it.
            made.originX = -minX;
        }
        // White, so that the vertex colour gives the text its colour.
        SDL_Surface* surface =
            TTF_RenderGlyph32_Blended(font, static_cast<Uint32>(cp), SDL_Color{255, 255, 255, 255});
        if (surface != nullptr) {
            made.texture = SDL_CreateTextureFromSurface(renderer, surface);
            made.width = surface->w;
            made.height = surface->h;
            SDL_FreeSurface(surface);
            if (made.texture != nullptr) {
                SDL_SetTextureBlendMode(made.texture, SDL_BLENDMODE_BLEND);
                SDL_SetTextureScaleMode(made.texture, SDL_ScaleModeLinear);
            }
        }
        // A glyph that could not be rendered is stored too, with a null texture, so it is not
        // tried again for every frame. draw() skips the picture but still advances.
        return &glyphs.emplace(key, made).first->second;
    }
};

// These are defaulted here, below the definition of Impl, because destroying the held Impl needs
// the complete type.
Typeface::Typeface() = default;
Typeface::~Typeface() = default;
Typeface::Typeface(Typeface&& other) noexcept = default;
Typeface& Typeface::operator=(Typeface&& other) noexcept = default;

bool Typeface::load(const std::filesystem::path& file) {
    // The old font goes first, so a failed load leaves the typeface empty rather than with its
    // former font.
    unload();
    if (!ttfStart()) {
        return false;
    }
    // A size of its own proves that the file is a font at all.
    TTF_Font* probe = TTF_OpenFont(file.c_str(), 16);
    if (probe == nullptr) {
        log::print(log::blocks::media, "cannot load the font %s: %s\n", file.c_str(),
                   TTF_GetError());
        ttfStop();
        return false;
    }
    impl_ = std::make_unique<Impl>();
    impl_->file = file;
    // The probe is kept as the font for size 16 instead of being opened twice. From here on Impl
    // closes it and gives back the library start.
    impl_->sizes.emplace(16, probe);
    return true;
}

bool Typeface::loadDefault() {
    return load(defaultFontFile());
}

void Typeface::unload() {
    impl_.reset();
}

bool Typeface::valid() const {
    return impl_ != nullptr;
}

const std::filesystem::path& Typeface::file() const {
    // Gives the returned reference something lasting to refer to when no font is loaded.
    static const std::filesystem::path none;
    return impl_ != nullptr ? impl_->file : none;
}

float Typeface::measure(std::string_view text, float size, float spacing) const {
    if (impl_ == nullptr || text.empty()) {
        return 0.0f;
    }
    TTF_Font* font = impl_->atSize(pixelSize(size));
    if (font == nullptr) {
        return 0.0f;
    }
    float width = 0.0f;
    int count = 0;
    for (std::size_t i = 0; i < text.size();) {
        width += impl_->advance(font, nextCodePoint(text, i));
        ++count;
    }
    // Spacing falls between characters only: three characters of advance 10 with spacing 2 measure
    // 34. The empty text returned earlier, so the count is at least 1.
    return width + spacing * static_cast<float>(count - 1);
}

void Typeface::draw(std::string_view text, Point topLeft, float size, float spacing,
                    Color color) const {
    SDL_Renderer* renderer = detail::sdlRenderer();
    if (impl_ == nullptr || renderer == nullptr || text.empty() || color.a == 0) {
        return;
    }
    const int px = pixelSize(size);
    TTF_Font* font = impl_->atSize(px);
    if (font == nullptr) {
        return;
    }
    // The glyph textures are white, so multiplying by this colour tints them, alpha included.
    const SDL_Color tint{color.r, color.g, color.b, color.a};
    float x = topLeft.x;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = nextCodePoint(text, i);
        const Impl::Glyph* g = impl_->glyph(font, px, cp);
        if (g != nullptr && g->texture != nullptr) {
            const float x0 = x - static_cast<float>(g->originX);
            const float y0 = topLeft.y;
            const float x1 = x0 + static_cast<float>(g->width);
            const float y1 = y0 + static_cast<float>(g->height);
            const SDL_Vertex corners[4] = {
                {{x0, y0}, tint, {0.0f, 0.0f}},
                {{x1, y0}, tint, {1.0f, 0.0f}},
                {{x1, y1}, tint, {1.0f, 1.0f}},
                {{x0, y1}, tint, {0.0f, 1.0f}},
            };
            // Two triangles sharing the diagonal from top left to bottom right make up the glyph's
            // rectangle.
            const int indices[6] = {0, 1, 2, 0, 2, 3};
            SDL_RenderGeometry(renderer, g->texture, corners, 4, indices, 6);
        }
        // Advances by the same amounts that measure() adds up, whether or not a picture was drawn,
        // so drawn and measured text stay in step.
        x += impl_->advance(font, cp) + spacing;
    }
}

// --- Fonts of one height ---------------------------------------------------------

Font::~Font() {
    // The handle is set only while the font holds a library start, so this one test decides both
    // releases.
    if (handle_ != nullptr) {
        TTF_CloseFont(asFont(handle_));
        ttfStop();
    }
}

bool Font::open(const std::string& path, int pixelHeight) {
    // Reopening releases the previous font and its start first; if the new file then fails, the
    // object is left closed.
    if (handle_ != nullptr) {
        TTF_CloseFont(asFont(handle_));
        ttfStop();
        handle_ = nullptr;
    }
    if (!ttfStart()) {
        return false;
    }
    // At 72 dots per inch a point is a pixel.
    TTF_Font* font = TTF_OpenFont(path.c_str(), pixelHeight);
    if (font == nullptr) {
        ttfStop();
        return false;
    }
    handle_ = font;
    return true;
}

int Font::measure(const std::string& text) const {
    int width = 0;
    int height = 0;
    if (handle_ == nullptr || TTF_SizeUTF8(asFont(handle_), text.c_str(), &width, &height) != 0) {
        return 0;
    }
    return width;
}

bool Font::render(const std::string& text, Color color, TextImage& image) const {
    // Cleared before any check, so no failure leaves an earlier picture in the caller's image.
    image = TextImage{};
    if (handle_ == nullptr || text.empty()) {
        return false;
    }
    SDL_Surface* drawn = TTF_RenderUTF8_Blended(asFont(handle_), text.c_str(),
                                                SDL_Color{color.r, color.g, color.b, color.a});
    if (drawn == nullptr) {
        return false;
    }
    // RGBA32 means the bytes lie in the order R, G, B, A on any machine, which the copy below
    // relies on.
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(drawn, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(drawn);
    if (rgba == nullptr) {
        return false;
    }
    image.width = rgba->w;
    image.height = rgba->h;
    image.rgba.resize(static_cast<std::size_t>(rgba->w) * static_cast<std::size_t>(rgba->h) * 4);
    SDL_LockSurface(rgba);
    for (int y = 0; y < rgba->h; ++y) {
        // Surface rows may be padded, so the source steps by pitch while the image takes only
        // width * 4 bytes a row; a 3-pixel row gives 12 bytes whatever its pitch.
        const auto* row = static_cast<const std::uint8_t*>(rgba->pixels) + y * rgba->pitch;
        std::copy(row, row + rgba->w * 4,
                  image.rgba.begin() + static_cast<std::ptrdiff_t>(y) * rgba->w * 4);
    }
    SDL_UnlockSurface(rgba);
    SDL_FreeSurface(rgba);
    return true;
}

} // namespace veskar2::media
