// The movie library counts every picture fetch the game makes (retries
// included); any change of the count means a movie is on screen.
#include "runtime/movie/movie_pictures.h"

#include "runtime/movie/mpeg.h"

namespace veskar2 {

std::uint64_t moviePictureCount() {
    return mpegGetPictureCallCount();
}

} // namespace veskar2
