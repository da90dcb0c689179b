// The AI movie player's per-frame inputs, read from the game: apart from
// the player itself, so that its tests fill the inputs themselves.
#include "veskar2/ai_movie_player.h"
#include "veskar2/asset_steps.h"
#include "veskar2/settings.h"

#include "runtime/cdvd/cd_host.h"
#include "runtime/kernel/present.h"
#include "runtime/movie/mpeg.h"

namespace veskar2 {

void updateAiMovie(bool moviePlaying) {
    AiMovieInputs in;
    in.aiMoviesOn = Settings::instance().aiMovies;
    in.pictureStamp = mpegPictureStamp();
    in.pictureHeight = mpegLastPictureHeight();
    in.streamStartSector = cdStreamStartLbn();
    const std::uint8_t* pixels = nullptr;
    PresentRect shown;
    PresentRect window;
    if (getPresentedPicture(&pixels, &in.width, &in.height, &shown, &window)) {
        in.pixels = pixels;
        in.shown = {shown.x, shown.y, shown.width, shown.height};
        in.window = {window.x, window.y, window.width, window.height};
    } else {
        in.width = 0;
        in.height = 0;
    }
    updateAiMovieWith(moviePlaying, in);
}

void stopAiMovie() {
    finishAiMovie();
}

} // namespace veskar2
