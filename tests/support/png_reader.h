#pragma once

// Pictures the program writes, as outside programs (ffprobe, ffmpeg) read
// them: the window tests check what a player's viewer would see, not what
// our own writer believes it wrote.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

namespace pngtest {

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << '(' << p.r << ',' << p.g << ',' << p.b << ')';
}

struct Png {
    int width = 0;
    int height = 0;
    // Rows top to bottom, four bytes a pixel.
    std::string rgba;
    Pixel at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {static_cast<unsigned char>(rgba[i]), static_cast<unsigned char>(rgba[i + 1]),
                static_cast<unsigned char>(rgba[i + 2])};
    }
};

// What the command writes on its standard output.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, got);
        }
        ::pclose(pipe);
    }
    return out;
}

// An empty picture when the file cannot be read whole.
inline Png readPng(const std::filesystem::path& file) {
    Png png;
    const std::string size = commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x '" +
        file.string() + "' 2>/dev/null");
    if (std::sscanf(size.c_str(), "%dx%d", &png.width, &png.height) != 2) {
        return {};
    }
    png.rgba = commandOutput("ffmpeg -v error -i '" + file.string() +
                             "' -f rawvideo -pix_fmt rgba - 2>/dev/null");
    if (png.rgba.size() != static_cast<std::size_t>(png.width) * png.height * 4) {
        return {};
    }
    return png;
}

} // namespace pngtest
