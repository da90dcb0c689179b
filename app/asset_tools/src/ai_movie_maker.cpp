#include "veskar2/ai_movies.h"

#include "veskar2/hud_upscale.h"
#include "veskar2/tool_run.h"
#include "veskar2/tool_steps.h"

#include "platform/descriptors.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/log.h"
#include "platform/process_job.h"
#include "platform/program_paths.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace veskar2 {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t sectorBytes = 2048;
constexpr std::size_t blockBytes = 1 << 20;
constexpr const char* partSuffix = ".part";

void removeAllQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

void makeFoldersQuietly(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
}

bool holdsRecipe(const fs::path& file) {
    return readFirstLine(file) == aiMovieRecipeLine;
}

// The recipe line and a line end, replacing the file; false when the stream
// failed.
bool writeRecipe(const fs::path& file) {
    const std::string line = std::string(aiMovieRecipeLine) + "\r\n";
    return writeFileAtomically(file, {{line.data(), line.size()}});
}

// Leftovers of a move into movies/ai that did not finish.
void removePartFiles(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> parts;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > std::strlen(partSuffix) &&
            name.compare(name.size() - std::strlen(partSuffix), std::string::npos, partSuffix) ==
                0) {
            parts.push_back(it->path());
        }
    }
    for (const fs::path& part : parts) {
        std::error_code ignored;
        fs::remove(part, ignored);
    }
}

// The finished movie into place: first under a ".part" name in the target
// folder (a copy when the two folders lie on different volumes), then one
// rename, so that a stop at any moment leaves no half movie under its name.
bool moveIntoPlace(const fs::path& from, const fs::path& target) {
    fs::path part = target;
    part += partSuffix;
    std::error_code ec = renamePath(from, part);
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    }
    if (!ec) {
        ec = renamePath(part, target);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return false;
    }
    return true;
}

// What the movie finder needs of one sector of a program stream.
struct StreamSector {
    std::uint32_t sector = 0;
    bool systemHeader = false; // a pack header followed by a system header
    bool endCode = false;      // the stream's end code lies in this sector
    std::uint64_t clock = 0;   // the pack's system clock reference (base)
};

// An MPEG-2 pack, or a sector that starts with the end code (a muxer that
// fills whole packs writes the code after the last one); false for any
// other sector. The packets after the pack header are walked to find an end
// code that follows the last packet.
bool readStreamSector(const std::uint8_t* s, StreamSector& mark) {
    const auto startCode = [s](std::size_t at) {
        return s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1;
    };
    if (startCode(0) && s[3] == 0xB9) {
        mark.endCode = true;
        return true;
    }
    if (!startCode(0) || s[3] != 0xBA || (s[4] & 0xC0) != 0x40) {
        return false;
    }
    const auto byte = [s](int i) { return static_cast<std::uint64_t>(s[i]); };
    mark.clock = (byte(4) >> 3 & 7) << 30 | (byte(4) & 3) << 28 | byte(5) << 20 |
                 (byte(6) >> 3) << 15 | (byte(6) & 3) << 13 | byte(7) << 5 | byte(8) >> 3;
    std::size_t at = 14 + (s[13] & 7);
    mark.systemHeader = startCode(at) && s[at + 3] == 0xBB;
    // Packets (system header included) carry their length; another pack
    // header in the sector ends the walk.
    while (at + 6 <= sectorBytes && startCode(at) && s[at + 3] > 0xBA) {
        at += 6 + (std::size_t{s[at + 4]} << 8 | s[at + 5]);
    }
    mark.endCode = at + 4 <= sectorBytes && startCode(at) && s[at + 3] == 0xB9;
    return true;
}

} // namespace

fs::path aiMoviesFolder() {
    return exeFolder() / "movies" / "ai";
}

fs::path movieWorkFolder() {
    return exeFolder() / "movies" / "work";
}

bool aiMovieRecipeCurrent() {
    return holdsRecipe(aiMoviesFolder() / "recipe.txt");
}

void printMovieProgress(double fraction, const char* format, ...) {
    char text[400];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    printProgressLine(fraction, text);
}

void printToolError(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    log::print(log::blocks::out, "%s\n", text);
    log::flush(log::Stream::out);
}

std::vector<DiscMovie> findDiscMovies(const fs::path& discImage, std::string& error) {
    std::vector<DiscMovie> movies;
    const int fd = openForReading(discImage);
    if (fd < 0) {
        error = "Could not open the disc image.";
        return movies;
    }
    // Muxers repeat the system header all through a movie, so only a header
    // outside a running movie starts one, or one whose clock went back (a
    // new stream written straight after an old one that had no end code).
    bool running = false;
    std::uint64_t start = 0;
    std::uint64_t last = 0;
    std::uint64_t clock = 0;
    const auto finish = [&](std::uint64_t end) {
        movies.push_back(
            {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
        running = false;
    };
    const auto follow = [&](const StreamSector& mark) {
        if (running && (mark.sector - last > 64 || (mark.systemHeader && mark.clock < clock))) {
            finish(std::min<std::uint64_t>(last + 8, mark.sector));
        }
        if (!running) {
            if (!mark.systemHeader) {
                return;
            }
            running = true;
            start = mark.sector;
        }
        last = mark.sector;
        clock = mark.clock;
        if (mark.endCode) {
            finish(last + 1);
        }
    };
    std::vector<std::uint8_t> block(blockBytes);
    std::uint64_t sector = 0;
    for (;;) {
        const long long got = readUpToAt(fd, sector * sectorBytes, block.data(), block.size());
        if (got < static_cast<long long>(sectorBytes)) {
            break;
        }
        const std::uint64_t whole = static_cast<std::uint64_t>(got) / sectorBytes;
        for (std::uint64_t i = 0; i < whole; ++i, ++sector) {
            StreamSector mark;
            if (readStreamSector(block.data() + i * sectorBytes, mark)) {
                mark.sector = static_cast<std::uint32_t>(sector);
                follow(mark);
            }
        }
        if (whole < blockBytes / sectorBytes) {
            break;
        }
    }
    closeDescriptor(fd);
    // The margin ends at the image's last whole sector: past it nothing
    // could be copied.
    if (running) {
        finish(std::min<std::uint64_t>(last + 8, sector));
    }
    if (movies.empty()) {
        error = "No movies found on the disc image.";
    }
    return movies;
}

bool copyDiscMovie(const fs::path& discImage, const DiscMovie& movie, const fs::path& output) {
    const int fd = openForReading(discImage);
    if (fd < 0) {
        return false;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    std::vector<char> block(blockBytes);
    std::uint64_t at = std::uint64_t{movie.startSector} * sectorBytes;
    std::uint64_t remaining = std::uint64_t{movie.length} * sectorBytes;
    bool complete = true;
    while (remaining > 0) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, blockBytes));
        const long long got = readUpToAt(fd, at, block.data(), chunk);
        if (got > 0) {
            out.write(block.data(), static_cast<std::streamsize>(got));
        }
        if (got < static_cast<long long>(chunk)) {
            complete = false;
            break;
        }
        at += chunk;
        remaining -= chunk;
    }
    closeDescriptor(fd);
    out.close();
    return complete && !out.fail();
}

std::vector<std::string> aiMovieArguments(const fs::path& pss, const fs::path& mp4) {
    return {"-v",
            "error",
            "-xerror",
            "-abort_on",
            "empty_output",
            "-y",
            "-i",
            pss.string(),
            "-an",
            "-fps_mode",
            "passthrough",
            "-vf",
            "deblock=filter=weak:block=8,scale=iw*2:ih*2:flags=lanczos,cas=0.6",
            "-c:v",
            "libx264",
            "-b:v",
            "8M",
            "-pix_fmt",
            "nv12",
            mp4.string()};
}

bool runHiddenChild(const fs::path& program, const std::vector<std::string>& arguments,
                    const fs::path& workingFolder) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessJob job;
    BuildStopFlag noStop{0};
    return runTool(job, argv, workingFolder, "/dev/null", nullptr, noStop, true) == 0;
}

bool makeOneAiMovie(const fs::path& discImage, const DiscMovie& movie, const fs::path& ffmpeg) {
    const fs::path work = movieWorkFolder();
    removeAllQuietly(work);
    makeFoldersQuietly(work);
    const fs::path pss = work / "movie.pss";
    const fs::path mp4 = work / "movie.mp4";
    if (!copyDiscMovie(discImage, movie, pss)) {
        printToolError("Could not read movie %u from the disc image.", movie.startSector);
        return false;
    }
    if (!runHiddenChild(ffmpeg, aiMovieArguments(pss, mp4), work)) {
        printToolError("FFmpeg could not make movie %u (its libx264 H.264 encoder is needed).",
                       movie.startSector);
        return false;
    }
    makeFoldersQuietly(aiMoviesFolder());
    if (!moveIntoPlace(mp4, aiMoviesFolder() / (std::to_string(movie.startSector) + ".mp4"))) {
        printToolError("Could not write movie %u into movies/ai.", movie.startSector);
        return false;
    }
    removeAllQuietly(work);
    return true;
}

int makeAiMovies(const fs::path& discImage) {
    const fs::path ffmpeg = exeFolder() / "ffmpeg";
    std::error_code ec;
    if (!fs::exists(fs::status(ffmpeg, ec))) {
        printToolError("ffmpeg is missing next to veskar2: unpack the release again.");
        return 1;
    }
    const fs::path movies = exeFolder() / "movies";
    makeFoldersQuietly(movies);
    // Held until the process ends; the system lets it go however that ends.
    static FileLock lock;
    if (lock.take(movies / "make.lock") != FileLockResult::taken) {
        printToolError(
            "The movies are already being made (or the movies folder cannot be written).");
        return 1;
    }
    const fs::path ai = aiMoviesFolder();
    if (holdsRecipe(ai / "done.txt")) {
        printMovieProgress(1.0, "Already made");
        return 0;
    }
    printMovieProgress(0.0, "Finding the movies on the disc");
    std::string error;
    const std::vector<DiscMovie> list = findDiscMovies(discImage, error);
    if (list.empty()) {
        printToolError("%s", error.c_str());
        return 1;
    }
    if (!aiMovieRecipeCurrent()) {
        std::error_code removal;
        fs::remove_all(ai, removal);
        makeFoldersQuietly(ai);
        if (removal || !writeRecipe(ai / "recipe.txt")) {
            printToolError("Could not replace the old movies in movies/ai: close anything "
                           "using them and try again.");
            return 1;
        }
    }
    removePartFiles(ai);

    std::uint64_t total = 0;
    for (const DiscMovie& movie : list) {
        total += movie.length;
    }
    std::uint64_t done = 0;
    int failures = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const DiscMovie& movie = list[i];
        const fs::path target = ai / (std::to_string(movie.startSector) + ".mp4");
        std::error_code exists;
        if (!fs::exists(fs::symlink_status(target, exists))) {
            printMovieProgress(total == 0 ? 0.0
                                          : static_cast<double>(done) / static_cast<double>(total),
                               "Sharpening movie %zu of %zu", i + 1, list.size());
            if (!makeOneAiMovie(discImage, movie, ffmpeg)) {
                ++failures;
            }
        }
        done += movie.length;
    }
    removeAllQuietly(movieWorkFolder());
    if (failures > 0) {
        printToolError("%d of %zu movies could not be made; run Make again to retry them.",
                       failures, list.size());
        return 1;
    }
    if (!writeRecipe(ai / "done.txt")) {
        printToolError("Could not write movies/ai/done.txt: run Make again.");
        return 1;
    }
    printMovieProgress(1.0, "Done: %zu movies", list.size());
    return 0;
}

} // namespace veskar2
