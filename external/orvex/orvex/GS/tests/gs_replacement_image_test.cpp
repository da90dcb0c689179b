// The PNG and DDS readers against files made by Pillow and ImageMagick, the
// DDS header rules as a table, and the dump writer read back by Pillow.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvex/GS/GSTextureReplacements.h"
#include "orvex/common/FileSystem.h"
#include "temp_folder.h"

using namespace GSTextureReplacements;
using OrvexGs::GSTexture;

namespace {

// Goes through the shell, so a program that is not installed gives a non-zero status and false,
// just like one that ran and failed. The tests wrap their calls in ASSERT_TRUE, which makes a
// missing tool a failure and not a skipped test.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// A file that cannot be opened reads as an empty vector, because the iterator of a failed stream
// equals the end iterator. A missing file therefore shows up as a size or content mismatch in the
// caller.
std::vector<std::uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of this statement and the file
// is complete before a reader or a child process opens it. An existing file is replaced, which
// lets a test reuse one name.
void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// googletest builds a new fixture object for each test, so every test has its own folder and fixed
// names such as t.dds cannot clash between tests.
class ReplacementImages : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes googletest skip the test body, so no test builds paths from
        // an empty folder name.
        ASSERT_FALSE(folder.path().empty());
        // Fixes the answer about block format support so that results do not depend on the
        // machine. The second flag is the BC7 one: clearing it is what makes the BC7 file refused
        // at the end of DdsHeaderAndLevels.
        OverrideBlockFormatSupport(BlockFormatSupport{true, true});
    }
    // Runs even after a failed ASSERT in the test body, so an override set in SetUp or changed
    // within a test does not stay in force for the next one.
    void TearDown() override { OverrideBlockFormatSupport(std::nullopt); }
    std::string path(const std::string& name) const { return (folder.path() / name).string(); }
    vxtest::TempFolder folder;
};

// A deterministic picture of the given mode, written by Pillow, and Pillow's
// own RGBA reading of it.
constexpr const char* kMakePngs = R"(
import sys
from PIL import Image
out = sys.argv[1]
def pic(mode, w, h):
    im = Image.new('RGBA', (w, h))
    im.putdata([((x * 37 + y * 11) % 256, (x * 5 + y * 73) % 256, (x * y * 3) % 256,
                 (x * 19 + y * 7 + 40) % 256) for y in range(h) for x in range(w)])
    return im
shots = {
    'rgb': pic('RGBA', 13, 7).convert('RGB'),
    'rgba': pic('RGBA', 13, 7),
    'grey': pic('RGBA', 5, 4).convert('L'),
    'pal': pic('RGBA', 5, 4).convert('RGB').convert('P'),
}
for name, im in shots.items():
    im.save(out + '/' + name + '.png')
    open(out + '/' + name + '.raw', 'wb').write(im.convert('RGBA').tobytes())
im = shots['rgb']
im.save(out + '/interlaced.png', interlace=1)
open(out + '/interlaced.raw', 'wb').write(im.convert('RGBA').tobytes())
# 16-bit RGB: every sample is the 8-bit value times 257.
import struct, zlib
w, h = 6, 3
rows = b''
ref = b''
for y in range(h):
    rows += b'\0'
    for x in range(w):
        r, g, b = (x * 40) % 256, (y * 90) % 256, (x * y * 30) % 256
        rows += struct.pack('>HHH', r * 257, g * 257, b * 257)
        ref += bytes([r, g, b, 0x80])
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 2, 0, 0, 0)) + \
      chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
open(out + '/deep.png', 'wb').write(png)
open(out + '/deep.raw', 'wb').write(ref)
Image.new('RGB', (16385, 1)).save(out + '/wide.png')
)";

TEST_F(ReplacementImages, PngAgainstPillow) {
    // strlen reaches the end of the script because the literal is raw: the \0 in it is a backslash
    // and a digit, not a terminating byte.
    writeAll(path("make.py"),
             std::vector<std::uint8_t>(kMakePngs, kMakePngs + std::strlen(kMakePngs)));
    ASSERT_TRUE(run("/usr/bin/python3 '" + path("make.py") + "' '" + folder.path().string() + "'"));
    struct Case {
        const char* name;
        bool zero;      // grey and palette rows stay zero
        bool halfAlpha; // RGB files get alpha 0x80
    };
    // "deep" needs neither adjustment, as its reference is written by the script with alpha 0x80
    // already in place. Its samples are value times 257, so both bytes of a sample are equal: 40
    // becomes 10280, or 0x2828.
    const Case cases[] = {{"rgb", false, true},        {"rgba", false, false},
                          {"grey", true, false},       {"pal", true, false},
                          {"interlaced", false, true}, {"deep", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedTexture t;
        ASSERT_TRUE(ReadPngImage(path(std::string(c.name) + ".png"), t, false));
        std::vector<std::uint8_t> want = readAll(path(std::string(c.name) + ".raw"));
        ASSERT_EQ(t.format, GSTexture::Format::Rgba8);
        ASSERT_EQ(t.pitch, t.width * 4);
        ASSERT_EQ(t.pixels.size(), want.size());
        for (std::size_t i = 0; i < want.size(); i++) {
            // For these rows only the texels are expected to be zero. Format, pitch and size were
            // checked above against the real picture, so a 5x4 file must still give 80 bytes.
            if (c.zero) {
                // Pillow's RGBA reading of an RGB file has alpha 255, so the alpha bytes of the
                // reference are replaced below before the whole buffers are compared.
                want[i] = 0;
            } else if (c.halfAlpha && i % 4 == 3) {
                want[i] = 0x80;
            }
        }
        EXPECT_EQ(t.pixels, want);
        EXPECT_TRUE(t.mips.empty());
    }
    // Three ways to fail: an image 16385 texels wide, a file that exists but is Python text, and a
    // path with no file.
    LoadedTexture t;
    EXPECT_FALSE(ReadPngImage(path("wide.png"), t, false));
    EXPECT_FALSE(ReadPngImage(path("make.py"), t, false));
    EXPECT_FALSE(ReadPngImage(path("missing.png"), t, false));
}

// The match ignores case and needs the whole extension, so "pn" and "pngx" both fail. A dot in a
// folder name does not count, as "dir.png/tex" shows.
TEST_F(ReplacementImages, ReaderByExtension) {
    EXPECT_EQ(FindImageReader("a/tex.PNG"), &ReadPngImage);
    EXPECT_EQ(FindImageReader("tex.Dds"), &ReadDdsImage);
    for (const char* name : {"tex.pn", "tex.p", "tex.pngx", "tex", "tex.", "dir.png/tex"}) {
        EXPECT_EQ(FindImageReader(name), nullptr) << name;
    }
}

// ---- DDS ----

struct Dds {
    std::uint32_t flags = 0x1 | 0x2 | 0x4 | 0x1000;
    std::uint32_t width = 4, height = 4, pitch = 0, levels = 0;
    std::uint32_t pfFlags = 0x4, fourCc = 0, bits = 0, masks[4] = {};
    bool dx10 = false;
    std::uint32_t dxgi = 0, dimension = 3, arraySize = 1;
    std::vector<std::uint8_t> data;

    // Builds the file image from the fields without checking them against each other, so a case
    // can claim sizes or levels that its data does not hold. Fields that are not put stay zero.
    // The header takes 128 bytes, or 148 with the DX10 part, and the data follows directly.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> f(dx10 ? 148 : 128, 0);
        auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
        put(0, 0x20534444);
        put(4, 124);
        put(8, flags);
        put(12, height);
        put(16, width);
        put(20, pitch);
        put(28, levels);
        put(76, 32);
        put(80, pfFlags);
        // With dx10 set the fourCc field is ignored, which is why the BC7 case can be built with
        // code 0.
        put(84, dx10 ? 0x30315844 : fourCc);
        put(88, bits);
        for (int i = 0; i < 4; i++) {
            put(92 + 4 * i, masks[i]);
        }
        if (dx10) {
            put(128, dxgi);
            put(132, dimension);
            put(140, arraySize);
        }
        f.insert(f.end(), data.begin(), data.end());
        return f;
    }
};

constexpr std::uint32_t kDxt1 = 0x31545844, kDxt5 = 0x35545844;

// Bytes of a tightly packed block chain. A 16x16 image with 5 levels at 16 bytes a block takes 256
// + 64 + 16 + 16 + 16 = 368. The lower bound of 1 matters once a side shifts down to 0, as the
// height of 256x64 does at level 7. Zero levels give zero bytes.
std::uint64_t chainBytes(std::uint32_t w, std::uint32_t h, std::uint32_t levels,
                         std::uint32_t bpb) {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < levels; i++) {
        total += std::uint64_t{std::max(1u, ((w >> i) + 3) / 4)} *
                 std::max(1u, ((h >> i) + 3) / 4) * bpb;
    }
    return total;
}

TEST_F(ReplacementImages, DdsHeaderAndLevels) {
    struct Case {
        const char* what;
        Dds dds;
        bool ok;
        std::vector<std::uint32_t> widths; // first level, then the mips
        std::uint32_t pitch;
        GSTexture::Format format;
    };
    // levels is what the header claims and storedLevels is how many levels of data follow, so the
    // two can disagree. Any code other than kDxt1 gets 16 bytes a block.
    auto bc = [](std::uint32_t code, std::uint32_t w, std::uint32_t h, std::uint32_t levels,
                 std::uint32_t storedLevels) {
        Dds d;
        d.fourCc = code;
        d.width = w;
        d.height = h;
        d.flags |= 0x20000;
        d.levels = levels;
        d.data.assign(chainBytes(w, h, storedLevels, code == kDxt1 ? 8 : 16), 0x11);
        return d;
    };
    auto rgba = [](std::uint32_t w, std::uint32_t h, std::uint32_t bits, std::uint32_t flags,
                   std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
        Dds d;
        d.pfFlags = flags;
        d.width = w;
        d.height = h;
        d.bits = bits;
        d.masks[0] = r;
        d.masks[1] = g;
        d.masks[2] = b;
        d.masks[3] = a;
        // Rows are packed without padding: 3x2 at 24 bits is 18 bytes in the file, although the
        // reader is expected to return rows of 12 bytes after widening texels to four bytes.
        d.data.assign(std::size_t{w} * h * (bits / 8), 0x40);
        return d;
    };
    Dds shortPitch = bc(kDxt5, 16, 16, 1, 1);
    shortPitch.flags |= 0x8 | 0x80000;
    shortPitch.pitch = 16; // one block where four are needed
    Dds givenPitch = bc(kDxt5, 16, 16, 1, 1);
    givenPitch.flags |= 0x8 | 0x80000;
    // A row of four blocks needs 64 bytes, so each of the four block rows carries 16 spare bytes.
    // The reader must keep 80 as the pitch.
    givenPitch.pitch = 80;
    givenPitch.data.assign(4 * 80, 0x22);
    Dds bc7 = bc(0, 8, 8, 1, 1);
    bc7.dx10 = true;
    bc7.dxgi = 98;
    // Copied from the accepted BC7 case with one field changed, so a refusal can only come from
    // the array size.
    Dds bc7Array = bc7;
    bc7Array.arraySize = 2;
    Dds volume = bc(kDxt1, 4, 4, 1, 1);
    volume.flags |= 0x800000;
    Dds headerOnly = bc(kDxt1, 4, 4, 1, 0);
    // An empty width list goes with a refused file. With 5 levels claimed and 3 stored the data is
    // 256 + 64 + 16 bytes, so the widths stop at 4. A side of 30 is refused for blocks but
    // accepted for plain texels, while block mips of 2 and 1 texels are fine.
    const Case cases[] = {
        {"16x16 dxt5 with 5 levels",
         bc(kDxt5, 16, 16, 5, 5),
         true,
         {16, 8, 4, 2, 1},
         64,
         GSTexture::Format::Bc3},
        {"count 0 is the full chain",
         bc(kDxt1, 256, 64, 0, 9),
         true,
         {256, 128, 64, 32, 16, 8, 4, 2, 1},
         512,
         GSTexture::Format::Bc1},
        {"a huge count is cut to the full chain",
         bc(kDxt1, 8, 8, 0xFFFFFFFF, 4),
         true,
         {8, 4, 2, 1},
         16,
         GSTexture::Format::Bc1},
        {"count 40 is cut to the full chain",
         bc(kDxt1, 8, 8, 40, 4),
         true,
         {8, 4, 2, 1},
         16,
         GSTexture::Format::Bc1},
        {"missing levels end the list",
         bc(kDxt5, 16, 16, 5, 3),
         true,
         {16, 8, 4},
         64,
         GSTexture::Format::Bc3},
        {"30x30 dxt1 has a partial block", bc(kDxt1, 30, 30, 1, 1), false, {}, 0, {}},
        {"no texels", headerOnly, false, {}, 0, {}},
        {"pitch below the row", shortPitch, false, {}, 0, {}},
        {"pitch above the row", givenPitch, true, {16}, 80, GSTexture::Format::Bc3},
        {"bc7", bc7, true, {8}, 32, GSTexture::Format::Bc7},
        {"bc7 array", bc7Array, false, {}, 0, {}},
        {"volume", volume, false, {}, 0, {}},
        {"too wide", bc(kDxt1, 16388, 4, 1, 1), false, {}, 0, {}},
        {"30x30 a8r8g8b8",
         rgba(30, 30, 32, 0x41, 0xFF0000, 0xFF00, 0xFF, 0xFF000000),
         true,
         {30},
         120,
         GSTexture::Format::Rgba8},
        {"r8g8b8 width 3",
         rgba(3, 2, 24, 0x40, 0xFF0000, 0xFF00, 0xFF, 0),
         true,
         {3},
         12,
         GSTexture::Format::Rgba8},
        {"unknown masks",
         rgba(4, 4, 32, 0x41, 0xFF00, 0xFF, 0xFF0000, 0xFF000000),
         false,
         {},
         0,
         {}},
        {"unknown fourcc", bc(0x31495441, 4, 4, 1, 1), false, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(path("t.dds"), c.dds.bytes());
        LoadedTexture t;
        ASSERT_EQ(ReadDdsImage(path("t.dds"), t, false), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(t.format, c.format);
        EXPECT_EQ(t.pitch, c.pitch);
        // The first level lives in the texture itself and not in mips, so 5 widths mean 4 mips.
        // This has to be fatal, because the loop below indexes widths by mip.
        ASSERT_EQ(t.mips.size() + 1, c.widths.size());
        EXPECT_EQ(t.width, c.widths[0]);
        for (std::size_t i = 0; i < t.mips.size(); i++) {
            EXPECT_EQ(t.mips[i].width, c.widths[i + 1]);
            // Even a mip narrower than a block occupies a whole one: width 2 gives (2 + 3) / 4 = 1
            // block. The formula holds for block formats only, and the plain-texel cases have no
            // mips to reach it.
            const std::uint32_t blocks = std::max(1u, (t.mips[i].width + 3) / 4);
            EXPECT_EQ(t.mips[i].pitch, blocks * (c.format == GSTexture::Format::Bc1 ? 8u : 16u));
            EXPECT_EQ(t.mips[i].pixels.size(),
                      std::size_t{t.mips[i].pitch} * std::max(1u, (t.mips[i].height + 3) / 4));
        }
        // With the last argument true the reader returns the first level alone, and its texels
        // must equal those of the full read.
        LoadedTexture base;
        ASSERT_TRUE(ReadDdsImage(path("t.dds"), base, true));
        EXPECT_TRUE(base.mips.empty());
        EXPECT_EQ(base.pixels, t.pixels);
    }
    // The R8G8B8 texels come out opaque with red and blue in place.
    Dds bgr = rgba(3, 1, 24, 0x40, 0xFF0000, 0xFF00, 0xFF, 0);
    bgr.data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    writeAll(path("bgr.dds"), bgr.bytes());
    LoadedTexture t;
    ASSERT_TRUE(ReadDdsImage(path("bgr.dds"), t, false));
    EXPECT_EQ(t.pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}));
    // Without device support for BC7 the header is refused.
    OverrideBlockFormatSupport(BlockFormatSupport{true, false});
    // The same bytes were accepted in the table above, so the changed support flag is the only
    // reason for the refusal.
    writeAll(path("bc7.dds"), bc7.bytes());
    EXPECT_FALSE(ReadDdsImage(path("bc7.dds"), t, false));
}

TEST_F(ReplacementImages, DdsFromImageMagick) {
    ASSERT_TRUE(run("convert -size 32x16 gradient:red-blue -alpha set -channel A -evaluate set 60% "
                    "+channel -define dds:compression=dxt1 -define dds:mipmaps=5 '" +
                    path("a.dds") +
                    "' && convert -size 32x16 gradient:red-blue -alpha set "
                    "-define dds:compression=dxt5 -define dds:mipmaps=5 '" +
                    path("b.dds") + "'"));
    for (const char* name : {"a.dds", "b.dds"}) {
        SCOPED_TRACE(name);
        LoadedTexture t;
        ASSERT_TRUE(ReadDdsImage(path(name), t, false));
        EXPECT_EQ(t.width, 32u);
        EXPECT_EQ(t.height, 16u);
        // The five mips come on top of the 32x16 level: widths 16, 8, 4, 2, 1 and heights 8, 4, 2,
        // 1, 1. The height thus reaches 1 one level before the width does.
        ASSERT_EQ(t.mips.size(), 5u);
        EXPECT_EQ(t.mips[4].width, 1u);
        EXPECT_EQ(t.mips[3].height, 1u);
    }
}

// ---- The dump writer ----

TEST_F(ReplacementImages, WrittenPngReadsBackThroughPillow) {
    // A row has 28 bytes of texels and 12 of padding. The padding is filled with the pattern too,
    // so a writer that ignored the pitch would give a different picture.
    const std::uint32_t w = 7, h = 5, pitch = 40;
    std::vector<std::uint8_t> texels(pitch * h);
    for (std::size_t i = 0; i < texels.size(); i++) {
        texels[i] = static_cast<std::uint8_t>(i * 29 + 3);
    }
    const std::string out = path("d.png");
    ASSERT_TRUE(WriteRgbaPng(out, w, h, texels.data(), pitch));
    ASSERT_TRUE(
        run("/usr/bin/python3 -c \"from PIL import Image; import sys; "
            "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" '" +
            out + "' '" + path("d.raw") + "'"));
    std::vector<std::uint8_t> want;
    for (std::uint32_t y = 0; y < h; y++) {
        want.insert(want.end(), texels.begin() + y * pitch, texels.begin() + y * pitch + w * 4);
    }
    EXPECT_EQ(readAll(path("d.raw")), want);
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

TEST_F(ReplacementImages, FailedPngWriteLeavesNoFile) {
    // libpng refuses a 0x0 image after the file was opened.
    std::uint8_t texel[4] = {};
    const std::string out = path("bad.png");
    EXPECT_FALSE(WriteRgbaPng(out, 0, 0, texel, 4));
    EXPECT_FALSE(std::filesystem::exists(out));
    // Looks at the whole folder and not just the target name, so a leftover temporary file of any
    // name would fail the test too.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

} // namespace
