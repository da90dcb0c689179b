#pragma once

// .qnm and .qns files as the HD-texture maker writes them, with knobs to
// break them, for the maps tests and the fuzz target's seeds.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace hudtest {

inline void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(char((v >> (8 * i)) & 0xFF));
    }
}

struct MapFile {
    std::uint32_t width = 128, height = 128;
    std::vector<std::uint32_t> palette = std::vector<std::uint32_t>(256);
    std::vector<std::uint8_t> indices;
    std::vector<std::uint32_t> layer; // (2w) x (2h)
    std::string magic = "QNM1";
    long sizeChange = 0; // bytes added (or, negative, cut) at the end

    std::string bytes() const {
        std::string out = magic;
        put32(out, width);
        put32(out, height);
        for (std::uint32_t p : palette) {
            put32(out, p);
        }
        out.append(reinterpret_cast<const char*>(indices.data()), indices.size());
        for (std::uint32_t p : layer) {
            put32(out, p);
        }
        if (sizeChange > 0) {
            out.append(std::size_t(sizeChange), '\0');
        } else {
            out.resize(out.size() - std::size_t(-sizeChange));
        }
        return out;
    }
};

// Sized for its width and height, with indices and layer made from the
// position so every place is told apart.
inline MapFile makeMap(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    MapFile m;
    m.width = w;
    m.height = h;
    for (std::uint32_t i = 0; i < 256; ++i) {
        m.palette[i] = 0x80000000u | (i * 0x010305u + seed);
    }
    m.indices.resize(std::size_t(w) * h);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& v : m.indices) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = std::uint8_t(x);
    }
    m.layer.resize(std::size_t(4) * w * h);
    for (std::size_t i = 0; i < m.layer.size(); ++i) {
        m.layer[i] = 0xFF000000u | std::uint32_t(i * 2246822519u) >> 8;
    }
    return m;
}

inline std::string spriteBytes(std::uint32_t width = 512, std::uint32_t height = 128,
                               std::size_t codes = std::size_t{2048} * 512, std::size_t extra = 0) {
    std::string out = "QNS1";
    put32(out, width);
    put32(out, height);
    for (std::size_t i = 0; i < codes; ++i) {
        const std::uint16_t code = std::uint16_t(i * 40503u);
        out.push_back(char(code & 0xFF));
        out.push_back(char(code >> 8));
    }
    out.append(extra, 'x');
    return out;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

} // namespace hudtest
