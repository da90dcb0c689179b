/*
 * Finds indexed HUD pieces inside map files from a folder and builds enlarged images, from stored
 * colours for maps and from two-byte codes for sprite sheets. All of it shares one state object:
 * setting the folder empties that object, and the next query fills it again through loadHudMaps. A
 * successful search gives a map number and position, which buildSharpMapImage turns into a picture
 * that takes its colour from the file and its alpha from the caller's palette. Map indices stay in
 * memory, while the much larger colour layer is read on demand and kept for one map at a time.
 */
#include "qngs/hud.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>
#include <system_error>

#include "platform/log.h"

namespace qnhud {
namespace {

namespace log = veskar2::log;

constexpr std::size_t kQnmHeader = 12 + 1024;
// Two bytes for each of 2048 by 512 output pixels, 2,097,152 in all; the output is four times the
// header's 512 by 128 in both directions.
constexpr std::size_t kQnsCodes = std::size_t{2048} * 512 * 2;

struct MapsState {
    std::filesystem::path folder;
    std::vector<SharpMap> maps;
    std::vector<SpriteSheet> sheets;
    bool loaded = false;
    SharpMapHit lastHit;
    // Number of the map whose colours are in layer, or -1 when layer must be read before use.
    std::int32_t layerMap = -1;
    std::vector<std::uint32_t> layer;
};

MapsState& state() {
    static MapsState s;
    return s;
}

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// A short read counts as failure, so callers never go on to parse a partly filled buffer.
bool readExactly(std::ifstream& in, void* destination, std::size_t bytes) {
    in.read(static_cast<char*>(destination), std::streamsize(bytes));
    return in.gcount() == std::streamsize(bytes);
}

// The top byte is masked off, so 0xFF102030 and 0x00102030 count as equal and a differing alpha
// does not spoil a match. Both pointers must reach 256 entries.
bool sameColours(const std::uint32_t* a, const std::uint32_t* b) {
    for (int i = 0; i < 256; ++i) {
        if (((a[i] ^ b[i]) & 0x00FFFFFFu) != 0) {
            return false;
        }
    }
    return true;
}

bool regionMatches(const SharpMap& map, const std::uint8_t* piece, int w, int h, int x, int y) {
    // The search can propose negative positions, so the bounds are tested before any pointer is
    // formed. The sums are 64-bit to keep a large x or w from wrapping round the test.
    if (x < 0 || y < 0 || std::int64_t(x) + w > std::int64_t(map.width) ||
        std::int64_t(y) + h > std::int64_t(map.height)) {
        return false;
    }
    for (int i = 0; i < h; ++i) {
        const std::uint8_t* row = map.indices.data() + std::size_t(y + i) * map.width + x;
        if (std::memcmp(row, piece + std::size_t(i) * std::size_t(w), std::size_t(w)) != 0) {
            return false;
        }
    }
    return true;
}

// Sixteen hex digits fill exactly 64 bits, so a name that passes can go to stoull without making
// it throw.
bool isHexName(std::string_view name) {
    return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

} // namespace

std::optional<SharpMap> readSharpMap(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    unsigned char header[12];
    if (!readExactly(in, header, sizeof header) || std::memcmp(header, "QNM1", 4) != 0) {
        return std::nullopt;
    }
    SharpMap map;
    map.width = le32(header + 4);
    map.height = le32(header + 8);
    if (map.width < 128 || map.width > 1024 || map.height < 128 || map.height > 1024) {
        return std::nullopt;
    }
    const std::size_t area = std::size_t(map.width) * map.height;
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // The size must fit exactly: 1036 bytes of header and palette, one index byte per pixel, and
    // 16 colour bytes per pixel for a 2 by 2 block of 4-byte words. A 128 by 128 map takes 17 *
    // 16384 + 1036 = 279564 bytes. The colours are only measured here, not read.
    if (error || size != 17 * area + kQnmHeader) {
        return std::nullopt;
    }
    unsigned char palette[1024];
    map.indices.resize(area);
    if (!readExactly(in, palette, sizeof palette) || !readExactly(in, map.indices.data(), area)) {
        return std::nullopt;
    }
    map.palette.resize(256);
    for (int i = 0; i < 256; ++i) {
        map.palette[std::size_t(i)] = le32(palette + 4 * i);
    }
    // buildSharpMapImage opens the file again through this path to fetch the colour layer.
    map.path = file;
    return map;
}

std::optional<SpriteSheet> readSpriteSheet(const std::filesystem::path& file) {
    // The name is the texture hash; a name that is not one is a stray file.
    const std::string name = file.stem().string();
    if (!isHexName(name)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    unsigned char header[12];
    if (!readExactly(in, header, sizeof header) || std::memcmp(header, "QNS1", 4) != 0 ||
        le32(header + 4) != 512 || le32(header + 8) != 128) {
        return std::nullopt;
    }
    SpriteSheet sheet;
    sheet.hash = std::stoull(name, nullptr, 16);
    sheet.codes.resize(kQnsCodes);
    if (!readExactly(in, sheet.codes.data(), kQnsCodes)) {
        return std::nullopt;
    }
    return sheet;
}

// The path goes through char8_t so that it is read as UTF-8 whatever the system's narrow encoding
// is. Null gives an empty folder, with which the next load finds nothing.
void setHudMapsFolder(const char* utf8Path) {
    MapsState& s = state();
    s.folder =
        utf8Path
            ? std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8Path)))
            : std::filesystem::path();
    s.maps.clear();
    s.sheets.clear();
    s.loaded = false;
    // Both this hit and layerMap are numbers into maps, so they have to be dropped together with
    // it. A hit that a caller kept from the earlier folder no longer means anything.
    s.lastHit = SharpMapHit{};
    s.layerMap = -1;
    s.layer.clear();
    s.layer.shrink_to_fit();
}

void loadHudMaps() {
    MapsState& s = state();
    if (s.loaded) {
        return;
    }
    // Set before the folder is looked at, so an empty or unreadable folder is not tried again by
    // every query. Only setHudMapsFolder clears it.
    s.loaded = true;
    if (s.folder.empty()) {
        return;
    }
    std::error_code error;
    // The error-code forms are used so that a folder that cannot be opened ends the loop instead
    // of throwing. What was read before an error stays in use.
    for (std::filesystem::directory_iterator it(s.folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path& file = it->path();
        const std::string extension = file.extension().string();
        if (extension == ".qns") {
            if (auto sheet = readSpriteSheet(file)) {
                s.sheets.push_back(std::move(*sheet));
            }
        } else if (extension == ".qnm") {
            if (auto map = readSharpMap(file)) {
                s.maps.push_back(std::move(*map));
            }
        }
    }
    log::print(log::blocks::maps, "%zu sharp maps, %zu sprite sheets\n", s.maps.size(),
               s.sheets.size());
}

bool sharpMapPaletteMatches(const std::uint32_t* palette) {
    loadHudMaps();
    const MapsState& s = state();
    return std::any_of(s.maps.begin(), s.maps.end(),
                       [&](const SharpMap& m) { return sameColours(m.palette.data(), palette); });
}

bool findInSharpMaps(const std::uint8_t* indices, int width, int height,
                     const std::uint32_t* palette, SharpMapHit* hit) {
    loadHudMaps();
    MapsState& s = state();
    // The search key below is a run of 64 indices in one row, so a narrower piece cannot supply
    // one.
    if (width < 64 || height < 1) {
        return false;
    }
    const SharpMapHit& last = s.lastHit;
    // A piece that has not moved since the last hit is confirmed by one comparison, without a
    // search. The palette is compared again because the same indices may now arrive with other
    // colours.
    if (last.map >= 0 && std::size_t(last.map) < s.maps.size()) {
        const SharpMap& map = s.maps[std::size_t(last.map)];
        if (sameColours(map.palette.data(), palette) &&
            regionMatches(map, indices, width, height, last.x, last.y)) {
            *hit = last;
            return true;
        }
    }
    int best = 0, nx = 0, ny = 0;
    // Picks the run with the most distinct indices as search key, since a varied run turns up in
    // fewer wrong places. Runs start every 32 pixels, at 0, 32 and 64 for a width of 128. The scan
    // stops after the first row that yields 32 or more distinct values. A piece whose sampled runs
    // each hold a single value gives no key and is reported as not found.
    for (int y = 0; y < height && best < 32; ++y) {
        const std::uint8_t* row = indices + std::size_t(y) * std::size_t(width);
        for (int x = 0; x + 64 <= width; x += 32) {
            bool seen[256] = {};
            int distinct = 0;
            for (int k = 0; k < 64; ++k) {
                if (!seen[row[x + k]]) {
                    seen[row[x + k]] = true;
                    ++distinct;
                }
            }
            if (distinct >= 2 && distinct > best) {
                best = distinct;
                nx = x;
                ny = y;
            }
        }
    }
    if (best == 0) {
        return false;
    }
    const std::uint8_t* needle = indices + std::size_t(ny) * std::size_t(width) + std::size_t(nx);
    // The searcher keeps pointers into the caller's indices, not a copy, and is prepared once for
    // all maps.
    const std::boyer_moore_horspool_searcher searcher(needle, needle + 64);
    for (std::size_t m = 0; m < s.maps.size(); ++m) {
        const SharpMap& map = s.maps[m];
        if (!sameColours(map.palette.data(), palette)) {
            continue;
        }
        const std::uint8_t* begin = map.indices.data();
        const std::uint8_t* end = begin + map.indices.size();
        for (const std::uint8_t* at = begin; at < end;) {
            const auto found = std::search(at, end, searcher);
            if (found == end) {
                break;
            }
            // Turns the key's offset into the position of the whole piece. With map width 256, p =
            // 1330 and a key at (32, 2), the key lies at (50, 5) and the piece at (18, 3). A match
            // that runs over the end of a map row is rejected by regionMatches, because the piece
            // would then cross the right edge.
            const std::size_t p = std::size_t(found - begin);
            const int x = int(p % map.width) - nx;
            const int y = int(p / map.width) - ny;
            if (regionMatches(map, indices, width, height, x, y)) {
                s.lastHit = {std::int32_t(m), x, y};
                *hit = s.lastHit;
                return true;
            }
            // Advances by one index, not by 64, so overlapping occurrences of the key are tried
            // too.
            at = found + 1;
        }
    }
    return false;
}

// Writes 2 * width by 2 * height words, tightly packed, so the destination must have room for four
// times the piece's pixels. The hit is checked against the current maps before use.
bool buildSharpMapImage(const SharpMapHit& hit, int width, int height, const std::uint32_t* palette,
                        std::uint32_t* destination) {
    loadHudMaps();
    MapsState& s = state();
    if (hit.map < 0 || std::size_t(hit.map) >= s.maps.size() || hit.x < 0 || hit.y < 0 ||
        width < 0 || height < 0) {
        return false;
    }
    const SharpMap& map = s.maps[std::size_t(hit.map)];
    if (std::int64_t(map.width) < std::int64_t(width) + hit.x ||
        std::int64_t(map.height) < std::int64_t(height) + hit.y) {
        return false;
    }
    if (s.layerMap != hit.map) {
        // Marked as unloaded before reading, so a failed read leaves no map number beside the
        // wrong colours and the next call tries again.
        s.layerMap = -1;
        const std::size_t area = std::size_t(map.width) * map.height;
        std::vector<std::uint32_t> layer(4 * area);
        std::ifstream in(map.path, std::ios::binary);
        if (!in || !in.seekg(std::streamoff(kQnmHeader + area)) ||
            !readExactly(in, layer.data(), layer.size() * 4)) {
            s.layer.clear();
            return false;
        }
        s.layer = std::move(layer);
        s.layerMap = hit.map;
    }
    const std::size_t layerStride = 2 * std::size_t(map.width);
    for (int i = 0; i < 2 * height; ++i) {
        const std::uint8_t* row = map.indices.data() + std::size_t(hit.y + i / 2) * map.width;
        const std::uint32_t* sharp = s.layer.data() + std::size_t(2 * hit.y + i) * layerStride;
        std::uint32_t* out = destination + std::size_t(i) * std::size_t(2 * width);
        for (int j = 0; j < 2 * width; ++j) {
            // Each index covers a 2 by 2 block of output. With hit.x = 10 and j = 5, alpha comes
            // from index column 12 and colour from layer column 25.
            const std::uint32_t v = palette[row[hit.x + j / 2]];
            out[j] = (v & 0xFF000000u) | (sharp[2 * hit.x + j] & 0x00FFFFFFu);
        }
    }
    return true;
}

bool hasSpriteSheet(std::uint64_t hash) {
    loadHudMaps();
    const MapsState& s = state();
    return std::any_of(s.sheets.begin(), s.sheets.end(),
                       [hash](const SpriteSheet& sheet) { return sheet.hash == hash; });
}

bool buildSpriteSheetImage(std::uint64_t hash, const std::uint32_t* palette,
                           std::uint32_t* destination) {
    loadHudMaps();
    const MapsState& s = state();
    const auto sheet = std::find_if(s.sheets.begin(), s.sheets.end(),
                                    [hash](const SpriteSheet& sh) { return sh.hash == hash; });
    if (sheet == s.sheets.end()) {
        return false;
    }
    static std::vector<std::uint32_t> table(65536);
    // A code holds two palette slots in its low byte and the weight of the second in its high
    // byte. All 65536 results are worked out on every call because the palette may have changed;
    // the static vector only saves the allocation.
    for (std::uint32_t code = 0; code < 65536; ++code) {
        const std::uint32_t a = palette[code & 0x0F];
        const std::uint32_t b = palette[(code >> 4) & 0x0F];
        const std::uint32_t k = code >> 8;
        // A colour with zero alpha is not blended, which would let its hidden colour bleed into
        // the edge. The nearer of the two is taken whole.
        if (a < 0x01000000u || b < 0x01000000u) {
            table[code] = k < 128 ? a : b;
            continue;
        }
        std::uint32_t word = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const std::uint32_t ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
            // Adding 127 rounds to nearest. For channels 200 and 100 with k = 64 this is (38200 +
            // 6400 + 127) / 255 = 175.
            word |= ((ca * (255 - k) + cb * k + 127) / 255) << shift;
        }
        table[code] = word;
    }
    const std::uint8_t* codes = sheet->codes.data();
    for (std::size_t i = 0; i < kOutPixels; ++i) {
        destination[i] = table[std::uint32_t(codes[2 * i]) | std::uint32_t(codes[2 * i + 1]) << 8];
    }
    return true;
}

} // namespace qnhud
