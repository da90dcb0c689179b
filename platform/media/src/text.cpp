#include "media/media.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <mutex>

namespace veskar2::media {

namespace {

// TTF_Init counts its calls; every open font holds one.
std::mutex g_ttfMutex;

TTF_Font* asFont(void* handle) {
    return static_cast<TTF_Font*>(handle);
}

} // namespace

Font::~Font() {
    if (handle_ != nullptr) {
        std::lock_guard<std::mutex> lock(g_ttfMutex);
        TTF_CloseFont(asFont(handle_));
        TTF_Quit();
    }
}

bool Font::open(const std::string& path, int pixelHeight) {
    std::lock_guard<std::mutex> lock(g_ttfMutex);
    if (handle_ != nullptr) {
        TTF_CloseFont(asFont(handle_));
        TTF_Quit();
        handle_ = nullptr;
    }
    if (TTF_Init() != 0) {
        return false;
    }
    // At 72 dots per inch a point is a pixel.
    TTF_Font* font = TTF_OpenFont(path.c_str(), pixelHeight);
    if (font == nullptr) {
        TTF_Quit();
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
    image = TextImage{};
    if (handle_ == nullptr || text.empty()) {
        return false;
    }
    SDL_Surface* drawn = TTF_RenderUTF8_Blended(asFont(handle_), text.c_str(),
                                                SDL_Color{color.r, color.g, color.b, color.a});
    if (drawn == nullptr) {
        return false;
    }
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
        const auto* row = static_cast<const std::uint8_t*>(rgba->pixels) + y * rgba->pitch;
        std::copy(row, row + rgba->w * 4,
                  image.rgba.begin() + static_cast<std::ptrdiff_t>(y) * rgba->w * 4);
    }
    SDL_UnlockSurface(rgba);
    SDL_FreeSurface(rgba);
    return true;
}

} // namespace veskar2::media
