// No movie pictures until the movie player is built.
#include "veskar2/movie_pictures.h"

namespace veskar2 {

std::uint64_t moviePictureCount() {
    return 0;
}

} // namespace veskar2
