#pragma once

// The AI movies: the --make-ai-movies tool finds every MPEG movie on the
// disc image, cuts it out and has ffmpeg (beside the program) turn it into
// an H.264 MP4, deblocked, twice as wide and high (Lanczos) and sharpened,
// in movies/ai named by the movie's start sector. The in-game player shows
// the matching frame of such a file over the game's own movie picture.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veskar2 {

struct DiscMovie {
    std::uint32_t startSector = 0; // the pack that carries the system header
    std::uint32_t length = 0;      // sectors copied; the movie's weight in progress
    bool operator==(const DiscMovie&) const = default;
};

// The tool's main: 0 when the movies are made (or were already), else 1.
int makeAiMovies(const std::filesystem::path& discImage);

// In disc order; empty with the reason in error when there is none.
std::vector<DiscMovie> findDiscMovies(const std::filesystem::path& discImage, std::string& error);
bool copyDiscMovie(const std::filesystem::path& discImage, const DiscMovie& movie,
                   const std::filesystem::path& output);
// Prints its own failure line.
bool makeOneAiMovie(const std::filesystem::path& discImage, const DiscMovie& movie,
                    const std::filesystem::path& ffmpeg);
// ffmpeg's arguments for one movie.
std::vector<std::string> aiMovieArguments(const std::filesystem::path& pss,
                                          const std::filesystem::path& mp4);
// True when the child ran and exited with 0. It runs at nice 10 with its
// output discarded and ends with this process however that ends.
bool runHiddenChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& workingFolder);

std::filesystem::path aiMoviesFolder();
std::filesystem::path movieWorkFolder();
// movies/ai/recipe.txt names the recipe the files there were made with.
bool aiMovieRecipeCurrent();

// A progress line; the text is cut to 399 characters.
void printMovieProgress(double fraction, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A failure line for the launcher to show; cut to 511 characters.
void printToolError(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace veskar2
