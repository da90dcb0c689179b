// Makes the demo disc's files that are not code: the data file read through
// sceCdRead, the file read through the CD stream, the VAG tone and clip, the
// font, SYSTEM.CNF, the VU1 microprogram as a C header for the boot program,
// and LINKDATA.BNS from the overlay's code.
//
//   vx_demo_assets files <output folder>
//   vx_demo_assets clip <output VAG file>
//   vx_demo_assets vu1 <output header>
//   vx_demo_assets archive <overlay code> <output LINKDATA.BNS>
#include "demo_font_data.h"
#include "demo_layout.h" // IWYU pragma: keep
#include "demo_scenes.h"
#include "vu_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "vx_demo_assets: cannot write %s\n", path.string().c_str());
    }
    return static_cast<bool>(out);
}

void putLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value >> (8 * k));
    }
}
void putLe16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}
void putBe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value >> (24 - 8 * k));
    }
}

std::string patternFile(std::size_t size, unsigned (*byteAt)(unsigned)) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(byteAt(static_cast<unsigned>(i)));
    }
    return bytes;
}

// A sine tone as mono PS-ADPCM: filter 0, and per block the smallest shift
// loss that keeps its largest sample in range. A looped one loops from its
// first block to its last; another ends on its last.
std::string vagTone(unsigned hz, unsigned rate, unsigned ms, bool looped, const char* name) {
    const unsigned samples = rate * ms / 1000;
    const unsigned blocks = (samples + 27) / 28;
    std::string bytes(48 + 16 * static_cast<std::size_t>(blocks), '\0');
    bytes.replace(0, 4, "VAGp");
    putBe32(bytes, 4, 0x20);
    putBe32(bytes, 12, 16 * blocks);
    putBe32(bytes, 16, rate);
    bytes.replace(32, std::strlen(name), name);
    for (unsigned b = 0; b < blocks; ++b) {
        int pcm[28];
        int peak = 0;
        for (unsigned j = 0; j < 28; ++j) {
            const unsigned n = b * 28 + j;
            const double t = static_cast<double>(n) / rate;
            pcm[j] = n < samples
                         ? static_cast<int>(std::lround(12000.0 * std::sin(2.0 * M_PI * hz * t)))
                         : 0;
            peak = std::max(peak, std::abs(pcm[j]));
        }
        // A nibble n stands for n << (12 - shift).
        unsigned shift = 12;
        while (shift > 0 && (7 << (12 - shift)) < peak) {
            --shift;
        }
        std::string block(16, '\0');
        block[0] = static_cast<char>(shift & 0x0F);
        // The loop's start on the first block; on the last its end, with
        // the jump back, or the end alone.
        const unsigned last = looped ? 0x03 : 0x01;
        block[1] = static_cast<char>(b + 1 == blocks ? last : b == 0 && looped ? 0x04 : 0x00);
        for (unsigned j = 0; j < 28; ++j) {
            const double step = static_cast<double>(1 << (12 - shift));
            int n = static_cast<int>(std::lround(pcm[j] / step));
            n = std::clamp(n, -8, 7);
            const unsigned nibble = static_cast<unsigned>(n) & 0x0F;
            char& byte = block[2 + j / 2];
            byte = static_cast<char>(j % 2 == 0 ? (static_cast<unsigned char>(byte) & 0xF0) | nibble
                                                : (static_cast<unsigned char>(byte) & 0x0F) |
                                                      (nibble << 4));
        }
        bytes.replace(48 + 16 * static_cast<std::size_t>(b), 16, block);
    }
    return bytes;
}

// The font file the SDK's font routines read: texture size, line height
// (bit 30: no kerning table), the PSMT4 texels, and 256 glyph entries.
std::string fontFile() {
    const unsigned width = DEMO_FONT_WIDTH, height = DEMO_FONT_HEIGHT, cell = DEMO_FONT_CELL;
    const unsigned imageSize = width * height / 2;
    std::string texels(imageSize, '\0');
    std::string glyphs(8208, '\0');
    unsigned slot = 0;
    for (const demo_glyph& g : demo_glyphs) {
        const unsigned cx = (slot % (width / cell)) * cell;
        const unsigned cy = (slot / (width / cell)) * cell;
        for (unsigned row = 0; row < 7; ++row) {
            for (unsigned col = 0; col < 5; ++col) {
                if ((g.rows[row] >> (4 - col)) & 1) {
                    const unsigned x = cx + col + 1, y = cy + row;
                    const unsigned at = (y * width + x) / 2;
                    const unsigned char nibble = DEMO_FONT_NIBBLE;
                    texels[at] = static_cast<char>(
                        x % 2 == 0
                            ? (static_cast<unsigned char>(texels[at]) & 0xF0) | nibble
                            : (static_cast<unsigned char>(texels[at]) & 0x0F) | (nibble << 4));
                }
            }
        }
        const std::size_t e = static_cast<unsigned char>(g.c) * 32u;
        putLe16(glyphs, e + 0, static_cast<std::uint16_t>(cx * 16));
        putLe16(glyphs, e + 2, static_cast<std::uint16_t>(cy * 16));
        putLe16(glyphs, e + 4, static_cast<std::uint16_t>((cx + cell) * 16));
        putLe16(glyphs, e + 6, static_cast<std::uint16_t>((cy + cell) * 16));
        putLe16(glyphs, e + 8, 0);
        putLe16(glyphs, e + 10, 0);
        putLe16(glyphs, e + 12, static_cast<std::uint16_t>(cell * 16));
        putLe16(glyphs, e + 14, static_cast<std::uint16_t>(cell * 16));
        putLe16(glyphs, e + 24, static_cast<std::uint16_t>(cell * 16));
        ++slot;
    }
    std::string bytes(16, '\0');
    putLe32(bytes, 0, width);
    putLe32(bytes, 4, height);
    // The font routine puts a line's glyphs line height + 6 rows below the
    // y it is given, counted from the top of a 512-row drawing area, which
    // is 32 rows above the demo's 448-row one, and scissors the rows above
    // that y away: 26 puts the glyphs' tops at the y given.
    putLe32(bytes, 8, 26u | (1u << 30));
    putLe32(bytes, 12, imageSize);
    return bytes + texels + glyphs;
}

// The VU1 microprogram: moves the triangle's three vertices by the offset
// vector, turns them into the GS's 12.4 fixed point in place behind the
// GIF tag at address 0, and kicks that packet to the GIF over PATH1.
std::vector<vuasm::Pair> vu1Program() {
    using namespace vuasm;
    const uint32_t in = DEMO_VU1_INPUT, offset = DEMO_VU1_OFFSET;
    std::vector<Pair> p = {
        {lq(XYZW, 1, static_cast<int32_t>(offset), 0), nop()},
        {lq(XYZW, 2, static_cast<int32_t>(in + 0), 0), nop()},
        {lq(XYZW, 3, static_cast<int32_t>(in + 1), 0), nop()},
        {lq(XYZW, 4, static_cast<int32_t>(in + 2), 0), nop()},
        {nopLower(), add(XYZW, 2, 2, 1)},
        {nopLower(), add(XYZW, 3, 3, 1)},
        {nopLower(), add(XYZW, 4, 4, 1)},
        {nopLower(), ftoi(4, XYZW, 2, 2)},
        {nopLower(), ftoi(4, XYZW, 3, 3)},
        {nopLower(), ftoi(4, XYZW, 4, 4)},
        {sq(XYZW, 2, 2, 0), nop()},
        {sq(XYZW, 3, 4, 0), nop()},
        {sq(XYZW, 4, 6, 0), nop()},
        {xgkick(0), nop() | eBit},
        {nopLower(), nop()},
    };
    return p;
}

// The figure scene's microprogram, started by MSCAL 0 once for the camera
// (vertex count 0: nothing drawn) and once for each part: the part's matrix
// to the screen (bone x object x the camera's second matrix), then for each
// vertex its colour and its screen position in 12.4 fixed point behind the
// GIF tag, and the kick of that packet.
std::vector<vuasm::Pair> figureProgram() {
    using namespace vuasm;
    auto at = [](std::uint32_t qword) { return static_cast<int32_t>(qword); };
    std::vector<Pair> p;
    p.push_back({ilw(X, 3, at(DEMO_FIG_COUNT), 0), nop()});
    for (std::uint32_t r = 0; r < 4; ++r)
        p.push_back({lq(XYZW, 1 + r, at(DEMO_FIG_VIEW + r), 0), nop()});
    // Vertex count 0: the end, its E bit two pairs on.
    const std::size_t skip = p.size();
    p.push_back({nopLower(), nop()});
    p.push_back({nopLower(), nop()});
    for (std::uint32_t r = 0; r < 4; ++r) {
        p.push_back({lq(XYZW, 5 + r, at(DEMO_FIG_OBJECT + r), 0), nop()});
        p.push_back({lq(XYZW, 9 + r, at(DEMO_FIG_BONE + r), 0), nop()});
    }
    p.push_back({lq(XYZW, 23, at(DEMO_FIG_COUNT + 1), 0), nop()});
    // Row r of a product A x B: A's row r spread over B's rows.
    auto product = [&p](std::uint32_t out, std::uint32_t a, std::uint32_t b) {
        for (std::uint32_t r = 0; r < 4; ++r) {
            p.push_back({nopLower(), mulabc(lx, XYZW, b + 0, a + r)});
            p.push_back({nopLower(), maddabc(ly, XYZW, b + 1, a + r)});
            p.push_back({nopLower(), maddabc(lz, XYZW, b + 2, a + r)});
            p.push_back({nopLower(), maddbc(lw, XYZW, out + r, b + 3, a + r)});
        }
    };
    product(13, 9, 5);  // bone x object
    product(17, 13, 1); // x the camera's screen matrix
    p.push_back({iaddiu(1, 0, DEMO_FIG_INPUT), nop()});
    p.push_back({iaddiu(2, 0, DEMO_FIG_OUTPUT), nop()});
    const std::size_t loop = p.size();
    p.push_back({lq(XYZW, 21, 0, 1), nop()});
    p.push_back({nopLower(), mulabc(lx, XYZW, 17, 21)});
    p.push_back({nopLower(), maddabc(ly, XYZW, 18, 21)});
    p.push_back({nopLower(), maddabc(lz, XYZW, 19, 21)});
    p.push_back({nopLower(), maddbc(lw, XYZW, 22, 20, 0)});
    p.push_back({nopLower(), ftoi(4, XYZW, 24, 22)});
    p.push_back({sq(XYZW, 23, 0, 2), nop()});
    p.push_back({sq(XYZW, 24, 1, 2), nop()});
    p.push_back({iaddiu(1, 1, 1), nop()});
    p.push_back({iaddiu(2, 2, 2), nop()});
    p.push_back({isubiu(3, 3, 1), nop()});
    p.push_back({nopLower(), nop()});
    const std::size_t branch = p.size();
    p.push_back({ibne(3, 0, static_cast<int32_t>(loop) - static_cast<int32_t>(branch + 1)), nop()});
    p.push_back({nopLower(), nop()});
    p.push_back({iaddiu(4, 0, DEMO_FIG_TAG), nop()});
    p.push_back({nopLower(), nop()});
    p.push_back({xgkick(4), nop()});
    const std::size_t end = p.size();
    p.push_back({nopLower(), nop() | eBit});
    p.push_back({nopLower(), nop()});
    p[skip].lower = ibeq(3, 0, static_cast<int32_t>(end) - static_cast<int32_t>(skip + 1));
    return p;
}

// The mosaic's mesh: each vertex's position turned into the GS's 12.4
// fixed point in place behind its UV and RGBAQ, then the packet kicked.
std::vector<vuasm::Pair> meshProgram() {
    using namespace vuasm;
    std::vector<Pair> p;
    p.push_back({iaddiu(1, 0, DEMO_MESH_INPUT), nop()});
    p.push_back({iaddiu(2, 0, DEMO_MESH_TAG + 3), nop()});
    p.push_back({iaddiu(3, 0, DEMO_MESH_VERTICES), nop()});
    const std::size_t loop = p.size();
    p.push_back({lq(XYZW, 1, 0, 1), nop()});
    p.push_back({nopLower(), ftoi(4, XYZW, 2, 1)});
    p.push_back({sq(XYZW, 2, 0, 2), nop()});
    p.push_back({iaddiu(1, 1, 1), nop()});
    p.push_back({iaddiu(2, 2, 3), nop()});
    p.push_back({isubiu(3, 3, 1), nop()});
    p.push_back({nopLower(), nop()});
    const std::size_t branch = p.size();
    p.push_back({ibne(3, 0, static_cast<int32_t>(loop) - static_cast<int32_t>(branch + 1)), nop()});
    p.push_back({nopLower(), nop()});
    p.push_back({iaddiu(4, 0, DEMO_MESH_TAG), nop()});
    p.push_back({nopLower(), nop()});
    p.push_back({xgkick(4), nop()});
    p.push_back({nopLower(), nop() | eBit});
    p.push_back({nopLower(), nop()});
    return p;
}

void appendCode(std::string& text, const char* name, const char* pairs,
                const std::vector<vuasm::Pair>& program) {
    char line[96];
    std::snprintf(line, sizeof line, "#define %s %zu\n", pairs, program.size());
    text += line;
    std::snprintf(line, sizeof line,
                  "static const unsigned int %s[%s * 2] __attribute__((aligned(16))) = {\n", name,
                  pairs);
    text += line;
    for (const vuasm::Pair& pair : program) {
        std::snprintf(line, sizeof line, "    0x%08Xu, 0x%08Xu,\n", pair.lower, pair.upper);
        text += line;
    }
    text += "};\n";
}

// The mosaic's GIF packets as the boot program sends them (demo_scenes.h):
// the uploads, and a frame's two parts for each frame buffer, the part after
// the mesh also as the first frame draws it.
void appendWords(std::string& text, const char* name, const std::vector<std::uint32_t>& words,
                 unsigned count) {
    std::string upper = name;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    text += "#define " + upper + "_WORDS " + std::to_string(count) +
            "u\nstatic const unsigned int " + name + "[" + std::to_string(count) +
            "] __attribute__((aligned(16))) = {\n";
    char line[32];
    for (unsigned i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%s0x%08Xu,%s", i % 6 == 0 ? "    " : " ", words[i],
                      i % 6 == 5 || i + 1 == count ? "\n" : "");
        text += line;
    }
    text += "};\n";
}

std::string mosaicHeader() {
    std::string text =
        "/* Generated by vx_demo_assets: the mosaic's GIF packets (demo_scenes.h). */\n"
        "#ifndef DEMO_MOSAIC_PACKETS_H\n#define DEMO_MOSAIC_PACKETS_H\n";
    std::vector<std::uint32_t> words(1 << 16);
    appendWords(text, "demo_mosaic_setup_packet", words, demo_mosaic_setup(words.data()));
    appendWords(text, "demo_mosaic_before_0", words, demo_mosaic_before_mesh(words.data(), 0));
    appendWords(text, "demo_mosaic_before_140", words, demo_mosaic_before_mesh(words.data(), 140));
    appendWords(text, "demo_mosaic_first_0", words, demo_mosaic_after_mesh(words.data(), 0, 1));
    appendWords(text, "demo_mosaic_after_0", words, demo_mosaic_after_mesh(words.data(), 0, 0));
    appendWords(text, "demo_mosaic_after_140", words, demo_mosaic_after_mesh(words.data(), 140, 0));
    return text + "#endif\n";
}

std::string vu1Header() {
    std::string text =
        "/* Generated by vx_demo_assets: the VU1 microprograms, lower word first. */\n"
        "#ifndef DEMO_VU1_H\n#define DEMO_VU1_H\n";
    appendCode(text, "demo_vu1_code", "DEMO_VU1_PAIRS", vu1Program());
    appendCode(text, "demo_fig_code", "DEMO_FIG_PAIRS", figureProgram());
    appendCode(text, "demo_mesh_code", "DEMO_MESH_PAIRS", meshProgram());
    text += "#endif\n";
    return text;
}

// LINKDATA.BNS: filler sectors, then the overlay behind its "MWo3" header
// at a sector start, then filler again.
std::string archive(const std::string& code) {
    std::string overlay(128, '\0');
    overlay.replace(0, 4, "MWo3");
    const auto total = static_cast<std::uint32_t>(128 + code.size());
    const std::uint32_t end = (DEMO_OVERLAY_ADDRESS + total + 127u) & ~127u;
    putLe32(overlay, 4, DEMO_OVERLAY_NUMBER);
    putLe32(overlay, 8, DEMO_OVERLAY_ADDRESS);
    putLe32(overlay, 12, total);
    putLe32(overlay, 16, 0);
    putLe32(overlay, 24, end);
    putLe32(overlay, 28, end);
    overlay.replace(32, std::strlen(DEMO_OVERLAY_NAME), DEMO_OVERLAY_NAME);
    overlay += code;

    std::string bytes;
    for (unsigned s = 0; s < DEMO_OVERLAY_SECTOR; ++s) {
        std::string sector(2048, static_cast<char>(0x40 + s));
        bytes += sector;
    }
    bytes += overlay;
    bytes.append((2048 - bytes.size() % 2048) % 2048, '\0');
    bytes += std::string(2048, '\x7E');
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "files" && argc == 3) {
        const fs::path out = argv[2];
        std::error_code ec;
        fs::create_directories(out / "DATA", ec);
        fs::create_directories(out / "SOUND", ec);
        const bool ok =
            writeFile(out / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_297.13;1\r\nVER = 1.00\r\n"
                                          "VMODE = NTSC\r\n") &&
            writeFile(out / "DATA" / "DEMO.DAT",
                      patternFile(DEMO_DATA_BYTES, [](unsigned i) { return DEMO_DATA_BYTE(i); })) &&
            writeFile(out / "DATA" / "STREAM.DAT",
                      patternFile(DEMO_STREAM_SECTORS * 2048u,
                                  [](unsigned i) { return DEMO_STREAM_BYTE(i); })) &&
            writeFile(out / "DATA" / "FONT.FNT", fontFile()) &&
            writeFile(out / "SOUND" / "TONE.VAG",
                      vagTone(DEMO_TONE_HZ, DEMO_TONE_RATE, DEMO_TONE_MS, true, "DEMOTONE"));
        return ok ? 0 : 1;
    }
    if (mode == "clip" && argc == 3) {
        return writeFile(argv[2],
                         vagTone(DEMO_CLIP_HZ, DEMO_CLIP_RATE, DEMO_CLIP_MS, false, "DEMOCLIP"))
                   ? 0
                   : 1;
    }
    if (mode == "vu1" && argc == 3) {
        return writeFile(argv[2], vu1Header()) ? 0 : 1;
    }
    if (mode == "mosaic" && argc == 3) {
        return writeFile(argv[2], mosaicHeader()) ? 0 : 1;
    }
    if (mode == "archive" && argc == 4) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::string code((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (!in && !in.eof()) {
            return 1;
        }
        if (code.empty() || 128 + code.size() > DEMO_OVERLAY_ROOM) {
            std::fprintf(stderr, "vx_demo_assets: the overlay's code does not fit its room\n");
            return 1;
        }
        return writeFile(argv[3], archive(code)) ? 0 : 1;
    }
    std::fprintf(stderr,
                 "usage: vx_demo_assets files <folder> | clip <VAG file> | "
                 "vu1 <header> | mosaic <header> | archive <overlay code> <LINKDATA.BNS>\n");
    return 2;
}
