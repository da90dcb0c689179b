// The IPU driven as a guest drives it: registers, the input FIFO and ticks.
// Intra-only streams made by ffmpeg are cut into slices by the test, which
// sets the control bits and the matrix from their headers; each slice's
// colour-converted macroblocks are compared with ffmpeg's own decode.

#include "movie_streams.h"

#include "runtime/movie/ipu_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace veskar2;
using namespace movie_test;

namespace {

constexpr uint32_t regCommand = 0x10002000;
constexpr uint32_t regControl = 0x10002010;
constexpr uint32_t regBitPosition = 0x10002020;
constexpr uint32_t regTop = 0x10002030;

void feed(IpuCore& ipu, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 16) {
        uint8_t quad[16] = {};
        std::memcpy(quad, bytes.data() + i, std::min<size_t>(16, bytes.size() - i));
        ipu.writeInFifo(quad);
    }
}

std::vector<uint8_t> drain(IpuCore& ipu) {
    ipu.tick(64);
    std::vector<uint8_t> out;
    uint8_t quad[16];
    while (ipu.popOutputQuadword(quad)) {
        out.insert(out.end(), quad, quad + 16);
        ipu.tick(64);
    }
    return out;
}

struct BitReader {
    const uint8_t* p;
    size_t bit = 0;
    uint32_t get(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit)
            v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    }
};

constexpr uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The standard's default intra matrix, in raster order.
constexpr uint8_t defaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

struct Slice {
    size_t start; // the byte after the slice start code
    size_t end;   // the next start code
    int row;
};

struct Picture {
    int width = 0, height = 0;
    uint8_t intraZigzag[64];
    // The control register's bits for the picture, and whether each
    // macroblock carries a DCT type bit.
    uint32_t control = 0;
    bool dctTypePresent = false;
    std::vector<Slice> slices;
    // Picture coding type (1 I, 2 P, 3 B), the f codes (forward and
    // backward, horizontal and vertical) and the place in display order.
    uint32_t type = 1;
    uint32_t fCode[2][2] = {{1, 1}, {1, 1}};
    size_t display = 0;
};

// The headers the unit needs, by the MPEG-1 and MPEG-2 video standards:
// size and matrix from the sequence header, MPEG-2 from its sequence
// extension, the picture's coding extension and a quantiser matrix
// extension; then every picture's slices.
std::vector<Picture> parseStream(const std::vector<uint8_t>& s) {
    std::vector<Picture> pictures;
    Picture sequence;
    bool mpeg2 = false;
    size_t gopStart = 0;
    for (int i = 0; i < 64; ++i)
        sequence.intraZigzag[i] = defaultIntra[zigzag[i]];
    std::vector<size_t> codes;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
            codes.push_back(i);
    codes.push_back(s.size());
    for (size_t k = 0; k + 1 < codes.size(); ++k) {
        const size_t at = codes[k];
        const uint8_t id = s[at + 3];
        BitReader r{s.data() + at + 4};
        if (id == 0xB3) {
            sequence.width = int(r.get(12));
            sequence.height = int(r.get(12));
            r.get(4 + 4 + 18 + 1 + 10 + 1);
            if (r.get(1))
                for (int i = 0; i < 64; ++i)
                    sequence.intraZigzag[i] = uint8_t(r.get(8));
            else
                for (int i = 0; i < 64; ++i)
                    sequence.intraZigzag[i] = defaultIntra[zigzag[i]];
        } else if (id == 0xB5) {
            const uint32_t extension = r.get(4);
            if (extension == 1)
                mpeg2 = true;
            if (extension == 3 && !pictures.empty() && r.get(1))
                for (int i = 0; i < 64; ++i)
                    pictures.back().intraZigzag[i] = uint8_t(r.get(8));
            if (extension == 8 && !pictures.empty()) {
                Picture& p = pictures.back();
                for (auto& direction : p.fCode)
                    for (uint32_t& code : direction)
                        code = r.get(4);
                const uint32_t dcPrecision = r.get(2);
                r.get(2 + 1); // picture structure, top field first
                const uint32_t framePredFrameDct = r.get(1);
                r.get(1); // concealment motion vectors
                const uint32_t qScaleType = r.get(1);
                const uint32_t intraVlc = r.get(1);
                const uint32_t alternateScan = r.get(1);
                p.control = dcPrecision << 16 | alternateScan << 20 | intraVlc << 21 |
                            qScaleType << 22 | p.type << 24;
                p.dctTypePresent = framePredFrameDct == 0;
            }
        } else if (id == 0xB8) {
            gopStart = pictures.size();
        } else if (id == 0x00) {
            pictures.push_back(sequence);
            Picture& p = pictures.back();
            p.slices.clear();
            p.display = gopStart + r.get(10); // temporal reference
            p.type = r.get(3);
            r.get(16); // vbv delay
            for (uint32_t direction = 0; direction + 1 < p.type && direction < 2; ++direction) {
                r.get(1); // full-pel vectors: ffmpeg writes half-pel ones
                p.fCode[direction][0] = p.fCode[direction][1] = r.get(3);
            }
            p.control = mpeg2 ? p.type << 24 : (1u << 23 | p.type << 24);
        } else if (id >= 0x01 && id <= 0xAF && !pictures.empty()) {
            pictures.back().slices.push_back({at + 4, codes[k + 1], id - 1});
        }
    }
    return pictures;
}

void setControl(IpuCore& ipu, uint32_t bits) {
    ipu.writeRegister(regControl, 0x40000000);
    ipu.writeRegister(regControl, bits);
}

void loadIntraMatrix(IpuCore& ipu, const uint8_t* zigzagOrder) {
    ipu.writeRegister(regCommand, 0); // clear input
    feed(ipu, std::vector<uint8_t>(zigzagOrder, zigzagOrder + 64));
    ipu.writeRegister(regCommand, 0x50000000);
}

// A 320x240 test pattern of `frames` pictures, encoded by ffmpeg with
// `options` as `name` in the test's folder, once a process. One thread and
// a slice for each of the 15 macroblock rows: left to itself ffmpeg cuts a
// slice for each processor it may use, so the stream would change with the
// machine.
fs::path testPattern(const std::string& name, int frames, const std::string& options) {
    const fs::path path = folder() / name;
    if (!fs::exists(path))
        run("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v " + std::to_string(frames) +
            " -threads 1 -slices 15 " + options + " " + q(path));
    return path;
}

// ffmpeg's yuv420p decode of a stream, its pictures one after another.
std::vector<uint8_t> yuvDecode(const fs::path& stream) {
    const fs::path ref = fs::path(stream.string() + ".yuv");
    if (!fs::exists(ref))
        run("-i " + q(stream) + " -fps_mode passthrough -pix_fmt yuv420p -f rawvideo " + q(ref));
    return readBytes(ref);
}

// A slice's bytes after its start code up to and with the next start code;
// the stream's last slice gets a sequence end code after it.
std::vector<uint8_t> sliceBytes(const std::vector<uint8_t>& s, const Slice& slice) {
    std::vector<uint8_t> data(s.begin() + slice.start,
                              s.begin() + std::min(slice.end + 4, s.size()));
    if (slice.end == s.size())
        data.insert(data.end(), {0, 0, 1, 0xB7});
    return data;
}

// A slice fed for decoding macroblock by macroblock, as a guest decoder
// starts one: the input cleared, the slice's bytes in the FIFO and its
// quantiser scale peeked. The scale and the extra bit are still to be
// skipped (6 bits).
uint32_t startSlice(IpuCore& ipu, const std::vector<uint8_t>& s, const Slice& slice) {
    ipu.writeRegister(regCommand, 0);
    feed(ipu, sliceBytes(s, slice));
    ipu.writeRegister(regCommand, 0x40000000); // the slice's quantiser scale
    return ipu.readRegister(regCommand) >> 27;
}

// One slice through IDEC to RGB32: the bytes after the start code up to and
// with the next start code. Skipped first: the slice's quantiser scale, its
// extra bit and the first macroblock address increment ('1').
std::vector<uint8_t> decodeSlice(IpuCore& ipu, const std::vector<uint8_t>& s, const Slice& slice,
                                 bool quadAtATime, bool dctTypePresent = false) {
    const std::vector<uint8_t> data = sliceBytes(s, slice);
    const uint32_t scale = data[0] >> 3;
    const uint32_t command = 0x10000000 | scale << 16 | 7 | (dctTypePresent ? 1u << 24 : 0);
    ipu.writeRegister(regCommand, 0);
    std::vector<uint8_t> out;
    if (!quadAtATime) {
        feed(ipu, data);
        ipu.writeRegister(regCommand, command);
        return drain(ipu);
    }
    ipu.writeRegister(regCommand, command);
    for (size_t i = 0; i < data.size(); i += 16) {
        std::vector<uint8_t> quad(data.begin() + i, data.begin() + std::min(data.size(), i + 16));
        feed(ipu, quad);
        ipu.tick(7);
        const std::vector<uint8_t> part = drain(ipu);
        out.insert(out.end(), part.begin(), part.end());
    }
    const std::vector<uint8_t> rest = drain(ipu);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(IpuCoreStreams, IntraSlicesToRgb32AreFfmpegsPictures) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    struct Case {
        const char* name;
        std::string options;
    };
    std::string matrix;
    for (int i = 0; i < 64; ++i) {
        if (i)
            matrix += ',';
        matrix += std::to_string(8 + (i * 7) % 40);
    }
    const std::vector<Case> cases = {
        {"mpeg1 intra", "-c:v mpeg1video -g 1 -q:v 4 -f mpeg1video"},
        {"mpeg1 intra, fine quantiser", "-c:v mpeg1video -g 1 -q:v 1 -f mpeg1video"},
        {"mpeg2 intra", "-c:v mpeg2video -g 1 -q:v 4 -f mpeg2video"},
        {"mpeg2 non-linear quantiser",
         "-c:v mpeg2video -g 1 -non_linear_quant 1 -qmax 28 -f mpeg2video"},
        {"mpeg2 alternate scan", "-c:v mpeg2video -g 1 -q:v 3 -alternate_scan 1 -f mpeg2video"},
        {"mpeg2 dc 9", "-c:v mpeg2video -g 1 -q:v 3 -dc 9 -f mpeg2video"},
        {"mpeg2 dc 10", "-c:v mpeg2video -g 1 -q:v 3 -dc 10 -f mpeg2video"},
        {"mpeg2 dc 11", "-c:v mpeg2video -g 1 -q:v 2 -dc 11 -f mpeg2video"},
        {"mpeg2 field dct", "-c:v mpeg2video -g 1 -q:v 3 -flags +ildct -f mpeg2video"},
        {"mpeg2 intra matrix",
         "-c:v mpeg2video -g 1 -q:v 3 -intra_matrix " + matrix + " -f mpeg2video"},
        {"mpeg2 intra vlc", "-c:v mpeg2video -g 1 -q:v 2 -intra_vlc 1 -f mpeg2video"},
        {"mpeg2 intra vlc, coarse", "-c:v mpeg2video -g 1 -q:v 8 -intra_vlc 1 -f mpeg2video"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path =
            testPattern("ipu_case" + std::to_string(&c - cases.data()) + ".mpv", 3, c.options);
        const fs::path ref = fs::path(path.string() + ".rgba");
        if (!fs::exists(ref))
            run("-i " + q(path) +
                " -fps_mode passthrough -sws_flags neighbor+accurate_rnd+full_chroma_int "
                "-pix_fmt rgba -f rawvideo " +
                q(ref));
        const std::vector<uint8_t> stream = readBytes(path);
        const std::vector<uint8_t> reference = readBytes(ref);
        const std::vector<Picture> pictures = parseStream(stream);
        ASSERT_EQ(pictures.size(), 3u);
        IpuCore ipu;
        int largest = 0;
        size_t picturesChecked = 0;
        for (size_t p = 0; p < pictures.size(); ++p) {
            const Picture& picture = pictures[p];
            ASSERT_EQ(picture.width, 320);
            const int mbw = picture.width / 16;
            setControl(ipu, picture.control);
            loadIntraMatrix(ipu, picture.intraZigzag);
            const uint8_t* want = reference.data() + p * 320 * 240 * 4;
            for (const Slice& slice : picture.slices) {
                const std::vector<uint8_t> out =
                    decodeSlice(ipu, stream, slice, false, picture.dctTypePresent);
                ASSERT_EQ(out.size() % 1024, 0u);
                const int before = largest;
                largest = 0;
                for (size_t m = 0; m < out.size() / 1024; ++m) {
                    const int address = slice.row * mbw + int(m);
                    const int mx = address % mbw, my = address / mbw;
                    // Interlaced pictures are coded in a height raised to
                    // 32 lines: the rows below the picture are not shown.
                    if (my * 16 >= picture.height)
                        continue;
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x)
                            for (int k = 0; k < 3; ++k) {
                                const int d = std::abs(
                                    int(out[m * 1024 + (y * 16 + x) * 4 + k]) -
                                    int(want[((my * 16 + y) * 320 + mx * 16 + x) * 4 + k]));
                                largest = std::max(largest, d);
                            }
                }
                largest = std::max(largest, before);
            }
            ++picturesChecked;
        }
        EXPECT_EQ(picturesChecked, 3u);
        EXPECT_LE(largest, 3);
    }
}

TEST(IpuCoreStreams, QuadwordsFedOneAtATimeGiveTheSameOutput) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const fs::path path = testPattern("ipu_0.m1v", 3, "-c:v mpeg1video -g 1 -q:v 4 -f mpeg1video");
    const std::vector<uint8_t> stream = readBytes(path);
    const std::vector<Picture> pictures = parseStream(stream);
    ASSERT_FALSE(pictures.empty());
    IpuCore whole, pieces;
    for (IpuCore* ipu : {&whole, &pieces}) {
        setControl(*ipu, 1u << 23 | 1u << 24);
        loadIntraMatrix(*ipu, pictures[0].intraZigzag);
    }
    for (const Slice& slice : pictures[0].slices) {
        const std::vector<uint8_t> a = decodeSlice(whole, stream, slice, false);
        const std::vector<uint8_t> b = decodeSlice(pieces, stream, slice, true);
        ASSERT_FALSE(a.empty());
        ASSERT_TRUE(a == b) << "slice row " << slice.row;
        EXPECT_EQ(whole.dcPredictors(), pieces.dcPredictors());
    }
}

// The unit's edge cases.
TEST(IpuCore, TopRegisterWithTooFewBitsReadsZero) {
    IpuCore ipu;
    EXPECT_EQ(ipu.readRegister(regTop), 0u);
    const uint8_t quad[16] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    ipu.writeInFifo(quad);
    ipu.writeRegister(regCommand, 0x00000000 | 4); // clear input, bit position 4
    ipu.writeInFifo(quad);
    EXPECT_EQ(ipu.readRegister(regTop), 0x23456789u);
    EXPECT_EQ(ipu.readRegister(regBitPosition) & 0x7F, 4u);
    // 124 bits left: fine; past them, nothing, and the position stays.
    ipu.writeRegister(regCommand, 0x00000000 | 120);
    ipu.writeInFifo(quad);
    EXPECT_EQ(ipu.readRegister(regTop), 0u);
    EXPECT_EQ(ipu.readRegister(regBitPosition) & 0x7F, 120u);
}

TEST(IpuCore, ResetKeepsTheMatricesAndFixedLengthDecodePeeks) {
    IpuCore ipu;
    uint8_t matrix[64];
    for (int i = 0; i < 64; ++i)
        matrix[i] = uint8_t(i + 1);
    loadIntraMatrix(ipu, matrix);
    ipu.writeRegister(regControl, 0x40000000);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(ipu.intraMatrix()[zigzag[i]], i + 1);
    EXPECT_EQ(ipu.nonIntraMatrix()[5], 16);
    ipu.writeRegister(regCommand, 0);
    feed(ipu, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67});
    ipu.writeRegister(regCommand, 0x40000008); // fixed length, skip 8
    EXPECT_EQ(ipu.readRegister(regCommand), 0xADBEEF01u);
    EXPECT_EQ(ipu.readRegister(regBitPosition) & 0x7F, 8u);
}

TEST(IpuCore, UnsupportedCommandsSetTheErrorAndLogOnce) {
    IpuCore ipu;
    testing::internal::CaptureStderr();
    ipu.writeRegister(regCommand, 0x80000000);
    ipu.writeRegister(regControl, 0);
    ipu.writeRegister(regCommand, 0x80000000);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[IPU] command 0x8 is not emulated; completing it with ECD set"),
              std::string::npos);
    EXPECT_EQ(log.find("command 0x8", log.find("command 0x8") + 1), std::string::npos);
    EXPECT_NE(ipu.readRegister(regControl) & (1u << 14), 0u);
    EXPECT_FALSE(ipu.busy());
}

// A block decode written before its data completes once the data is there;
// its output is counted only 64 cycles later, while busy already sees it.
TEST(IpuCore, BlockDecodeWaitsForInputAndOutputFor64Cycles) {
    IpuCore ipu;
    setControl(ipu, 1u << 23 | 1u << 24);
    ipu.writeRegister(regCommand, 0);
    // Intra macroblock: DC size 0 ('100') and end of block ('10') for the
    // four luminance blocks, DC size 0 ('00') and '10' for both chroma.
    ipu.writeRegister(regCommand, 0x20000000 | 1u << 27 | 1u << 26 | 1u << 16);
    EXPECT_NE(ipu.readRegister(regControl) & 0x80000000u, 0u);
    // 100 10 x4, 00 10 x2, zero bits to the byte, then a start code.
    const std::vector<uint8_t> bits = {0x94, 0xA5, 0x22, 0x20, 0x00, 0x00, 0x01, 0xB3};
    feed(ipu, bits);
    EXPECT_FALSE(ipu.busy());
    EXPECT_EQ((ipu.readRegister(regControl) >> 4) & 0xF, 0u);
    EXPECT_NE(ipu.readRegister(0x10002004), 0u); // 768 bytes waiting: busy
    ipu.tick(63);
    EXPECT_EQ((ipu.readRegister(regControl) >> 4) & 0xF, 0u);
    ipu.tick(1);
    EXPECT_EQ((ipu.readRegister(regControl) >> 4) & 0xF, 8u);
    uint8_t quad[16];
    ASSERT_TRUE(ipu.popOutputQuadword(quad));
    // Every sample is the DC predictor 128 (8 x 16 / 8 through the IDCT).
    EXPECT_EQ(quad[0], 128);
    EXPECT_EQ(quad[1], 0);
    EXPECT_NE(ipu.readRegister(regControl) & (1u << 15), 0u);
}

} // namespace

namespace {

// The same streams driven macroblock by macroblock as a guest decoder does:
// variable-length decodes for the address increment and the macroblock type,
// fixed-length decodes for the quantiser scale and the DCT type, and a block
// decode per macroblock whose samples are ffmpeg's yuv420p decode within 2.
TEST(IpuCoreStreams, BlockDecodesPerMacroblockAreFfmpegsSamples) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"mpeg1", "-c:v mpeg1video -g 1 -q:v 3 -f mpeg1video"},
        {"mpeg2", "-c:v mpeg2video -g 1 -q:v 3 -f mpeg2video"},
        {"mpeg2 field dct", "-c:v mpeg2video -g 1 -q:v 3 -flags +ildct -f mpeg2video"},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        const fs::path path = testPattern("bdec_" + std::string(name).substr(0, 5) +
                                              std::to_string(options.size()) + ".mpv",
                                          2, options);
        const std::vector<uint8_t> stream = readBytes(path);
        const std::vector<uint8_t> yuv = yuvDecode(path);
        const std::vector<Picture> pictures = parseStream(stream);
        ASSERT_EQ(pictures.size(), 2u);
        IpuCore ipu;
        int largest = 0;
        size_t macroblocks = 0;
        for (size_t p = 0; p < pictures.size(); ++p) {
            const Picture& picture = pictures[p];
            const int W = picture.width, H = picture.height, mbw = W / 16;
            const uint8_t* Y = yuv.data() + p * W * H * 3 / 2;
            const uint8_t* U = Y + W * H;
            const uint8_t* V = U + W * H / 4;
            setControl(ipu, picture.control);
            loadIntraMatrix(ipu, picture.intraZigzag);
            for (const Slice& slice : picture.slices) {
                if (slice.row * 16 >= H)
                    continue;
                uint32_t scale = startSlice(ipu, stream, slice);
                uint32_t skip = 6; // the scale and the extra bit
                int address = slice.row * mbw - 1;
                for (bool first = true;; first = false) {
                    ipu.writeRegister(regCommand, 0x30000000 | skip); // address increment
                    const uint32_t increment = ipu.readRegister(regCommand);
                    ASSERT_EQ(increment & 0xFFFF, 1u);
                    address += 1;
                    ipu.writeRegister(regCommand, 0x34000000); // macroblock type
                    const uint32_t type = ipu.readRegister(regCommand) & 0xFFFF;
                    ASSERT_TRUE(type == 0x01 || type == 0x11) << type;
                    skip = 0;
                    bool field = false;
                    if (picture.dctTypePresent) {
                        ipu.writeRegister(regCommand, 0x40000000);
                        field = (ipu.readRegister(regCommand) >> 31) != 0;
                        skip = 1;
                    }
                    if (type & 0x10) {
                        ipu.writeRegister(regCommand, 0x40000000 | skip);
                        scale = ipu.readRegister(regCommand) >> 27;
                        skip = 5;
                    }
                    ipu.writeRegister(regCommand, 0x20000000 | 1u << 27 | (first ? 1u << 26 : 0) |
                                                      (field ? 1u << 25 : 0) | scale << 16 | skip);
                    skip = 0;
                    const std::vector<uint8_t> out = drain(ipu);
                    ASSERT_EQ(out.size(), 768u);
                    ++macroblocks;
                    const int mx = address % mbw, my = address / mbw;
                    auto sample = [&](size_t i) {
                        return int(int16_t(out[2 * i] | out[2 * i + 1] << 8));
                    };
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x)
                            largest =
                                std::max(largest, std::abs(sample(y * 16 + x) -
                                                           Y[(my * 16 + y) * W + mx * 16 + x]));
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x) {
                            const int at = (my * 8 + y) * (W / 2) + mx * 8 + x;
                            largest = std::max(largest, std::abs(sample(256 + y * 8 + x) - U[at]));
                            largest = std::max(largest, std::abs(sample(320 + y * 8 + x) - V[at]));
                        }
                    if (ipu.readRegister(regControl) & (1u << 15))
                        break;
                    ASSERT_EQ(ipu.readRegister(regControl) & (1u << 14), 0u);
                }
            }
        }
        EXPECT_EQ(macroblocks, size_t(2 * 20 * 15));
        EXPECT_LE(largest, 2);
    }
}

} // namespace

namespace {

// Colour conversion of one macroblock of constant samples, by the unit's
// formula, with the alpha thresholds and both output formats.
TEST(IpuCore, ColourConversionFormulaThresholdsAndFormats) {
    struct Case {
        uint8_t y, cb, cr;
        uint32_t thresholds; // set alpha thresholds command's low bits
        bool rgb16, dither;
    };
    const std::vector<Case> cases = {
        {16, 128, 128, 0, false, false},          {235, 128, 128, 0, false, false},
        {81, 90, 240, 0, false, false},           {145, 54, 34, 0, false, false},
        {30, 128, 128, 0x0100000A, false, false}, {30, 128, 128, 0x01000001, false, false},
        {120, 100, 160, 0, true, false},          {120, 100, 160, 0x00FF0000, true, false},
        {120, 100, 160, 0, true, true},
    };
    for (const Case& c : cases) {
        IpuCore ipu;
        ipu.writeRegister(regCommand, 0x90000000 | c.thresholds);
        ipu.writeRegister(regCommand, 0);
        std::vector<uint8_t> block(384, c.y);
        std::fill(block.begin() + 256, block.begin() + 320, c.cb);
        std::fill(block.begin() + 320, block.end(), c.cr);
        feed(ipu, block);
        ipu.writeRegister(regCommand,
                          0x70000001 | (c.rgb16 ? 1u << 27 : 0) | (c.dither ? 1u << 26 : 0));
        const std::vector<uint8_t> out = drain(ipu);
        ASSERT_EQ(out.size(), c.rgb16 ? 512u : 1024u);
        const int y = 149 * (c.y - 16), cb = c.cb - 128, cr = c.cr - 128;
        const int r = std::clamp((y + 204 * cr) >> 7, 0, 255);
        const int g = std::clamp((y - 50 * cb - 104 * cr) >> 7, 0, 255);
        const int b = std::clamp((y + 258 * cb) >> 7, 0, 255);
        const uint32_t t0 = c.thresholds & 0x1FF, t1 = (c.thresholds >> 16) & 0x1FF;
        const uint8_t a = (uint32_t(r) < t0 && uint32_t(g) < t0 && uint32_t(b) < t0)   ? 0
                          : (uint32_t(r) < t1 && uint32_t(g) < t1 && uint32_t(b) < t1) ? 0x40
                                                                                       : 0x80;
        static constexpr int d[4][4] = {
            {-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
        for (int row = 0; row < 16; ++row) {
            for (int column = 0; column < 16; ++column) {
                const int i = row * 16 + column;
                if (!c.rgb16) {
                    EXPECT_EQ(out[4 * i], r);
                    EXPECT_EQ(out[4 * i + 1], g);
                    EXPECT_EQ(out[4 * i + 2], b);
                    EXPECT_EQ(out[4 * i + 3], a);
                    continue;
                }
                const int k = c.dither ? d[row % 4][column % 4] : 0;
                const int R = std::clamp(r + k, 0, 255), G = std::clamp(g + k, 0, 255),
                          B = std::clamp(b + k, 0, 255);
                const uint16_t want =
                    uint16_t((R >> 3) | (G >> 3) << 5 | (B >> 3) << 10 | (a == 0x40 ? 0x8000 : 0));
                ASSERT_EQ(uint16_t(out[2 * i] | out[2 * i + 1] << 8), want) << row << "," << column;
            }
        }
    }
}

// Variable-length decodes by table: result = length << 16 | value.
TEST(IpuCore, VariableLengthDecodes) {
    struct Case {
        const char* name;
        uint32_t control;
        uint32_t selector;
        std::vector<uint8_t> bytes;
        uint32_t result;
        bool error;
    };
    const std::vector<Case> cases = {
        {"address increment 1", 0, 0, {0x80}, 1u << 16 | 1, false},
        {"address increment 33", 0, 0, {0x03, 0x00}, 11u << 16 | 33, false},
        {"address escape", 0, 0, {0x01, 0x00}, 11u << 16 | 35, false},
        {"stuffing in MPEG-1", 1u << 23, 0, {0x01, 0xE0}, 11u << 16 | 34, false},
        {"stuffing in MPEG-2", 0, 0, {0x01, 0xE0}, 0, true},
        {"I type quant", 1u << 24, 1, {0x40}, 2u << 16 | 0x11, false},
        {"P type forward pattern", 2u << 24, 1, {0x80}, 1u << 16 | 0x0A, false},
        {"B type quant intra", 3u << 24, 1, {0x04}, 6u << 16 | 0x11, false},
        {"B type invalid", 3u << 24, 1, {0x00}, 0, true},
        {"motion 0", 0, 2, {0x80}, 1u << 16 | 0, false},
        {"motion -3", 0, 2, {0x18}, 5u << 16 | 0xFFFD, false},
        {"motion 16", 0, 2, {0x03, 0x00}, 11u << 16 | 16, false},
        {"dmvector 0", 0, 3, {0x00}, 1u << 16 | 0, false},
        {"dmvector 1", 0, 3, {0x80}, 2u << 16 | 1, false},
        {"dmvector -1", 0, 3, {0xC0}, 2u << 16 | 0xFFFF, false},
    };
    for (const Case& c : cases) {
        IpuCore ipu;
        setControl(ipu, c.control);
        ipu.writeRegister(regCommand, 0);
        std::vector<uint8_t> bytes = c.bytes;
        bytes.resize(16, 0xFF);
        feed(ipu, bytes);
        ipu.writeRegister(regCommand, 0x30000000 | c.selector << 26);
        EXPECT_EQ(ipu.readRegister(regCommand), c.result) << c.name;
        EXPECT_EQ((ipu.readRegister(regControl) >> 14) & 1, c.error ? 1u : 0u) << c.name;
    }
}

} // namespace

namespace {

// Non-intra block decodes: the coded-block pattern says which blocks carry
// coefficients, the first coefficient's '1s' code, the non-intra
// dequantiser and mismatch control; uncoded blocks stay zero.
TEST(IpuCore, NonIntraBlockDecodeFollowsTheCodedBlockPattern) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bits;
        int block;  // the coded block, -1 for none
        int sample; // its samples
    };
    const std::vector<Case> cases = {
        // '1010' block 0, '10' +1 at DC, '10' end: ((2 + 1) x 16 x 16) >> 5 = 24.
        {"block 0 only", {0xAA, 0x00, 0x00, 0x01, 0xB3}, 0, 3},
        // '01011' block 5 (Cr), '11' -1 at DC, '10' end.
        {"Cr only", {0x5F, 0x00, 0x00, 0x00, 0x01, 0xB3}, 5, -3},
        // No valid pattern code: no blocks.
        {"invalid pattern", {0x00, 0x00, 0x00, 0x01, 0xB3}, -1, 0},
    };
    for (const Case& c : cases) {
        IpuCore ipu;
        setControl(ipu, 2u << 24); // a P picture, MPEG-2
        ipu.writeRegister(regCommand, 0);
        feed(ipu, c.bits);
        ipu.writeRegister(regCommand, 0x20000000 | 8u << 16); // non-intra, scale code 8
        const std::vector<uint8_t> out = drain(ipu);
        ASSERT_EQ(out.size(), 768u) << c.name;
        EXPECT_NE(ipu.readRegister(regControl) & (1u << 15), 0u) << c.name;
        EXPECT_EQ(ipu.readRegister(regControl) & (1u << 14), 0u) << c.name;
        for (int i = 0; i < 384; ++i) {
            const int value = int16_t(out[2 * i] | out[2 * i + 1] << 8);
            int block = i < 256 ? ((i / 16) / 8) * 2 + (i % 16) / 8 : i < 320 ? 4 : 5;
            ASSERT_EQ(value, block == c.block ? c.sample : 0) << c.name << " sample " << i;
        }
    }
}

} // namespace

namespace {

// A forward-predicted sample: the reference at a vector in half samples,
// averaged with its neighbours at the half positions, the MPEG video
// standards' way. A field of a frame is the plane from its first line with
// twice the line step and half the height.
int predictSample(const uint8_t* plane, int w, int h, int x, int y, int mvx, int mvy,
                  int stride = 0) {
    const int ix = x + (mvx >> 1), iy = y + (mvy >> 1);
    auto at = [&](int xx, int yy) {
        return int(plane[std::clamp(yy, 0, h - 1) * (stride != 0 ? stride : w) +
                         std::clamp(xx, 0, w - 1)]);
    };
    if ((mvx & 1) == 0 && (mvy & 1) == 0)
        return at(ix, iy);
    if ((mvy & 1) == 0)
        return (at(ix, iy) + at(ix + 1, iy) + 1) >> 1;
    if ((mvx & 1) == 0)
        return (at(ix, iy) + at(ix, iy + 1) + 1) >> 1;
    return (at(ix, iy) + at(ix + 1, iy) + at(ix, iy + 1) + at(ix + 1, iy + 1) + 2) >> 2;
}

// P and B pictures driven as a guest decoder drives them: the unit decodes
// the macroblock header codes, the motion codes and the blocks; the test
// forms the prediction from ffmpeg's reference pictures. The result is
// ffmpeg's yuv420p decode within 2. Interlaced frame pictures add field
// prediction (each field of the macroblock from a field of the reference)
// and field DCT (the unit's luminance blocks in alternate lines).
TEST(IpuCoreStreams, PredictedPicturesAreFfmpegsWithTheUnitsResiduals) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"mpeg2", "-c:v mpeg2video -g 7 -bf 0 -q:v 3 -f mpeg2video"},
        {"mpeg2 rate-controlled", "-c:v mpeg2video -g 7 -bf 0 -b:v 250k -f mpeg2video"},
        {"mpeg2 wide vectors", "-c:v mpeg2video -g 7 -bf 0 -q:v 4 -me_range 64 -f mpeg2video"},
        {"mpeg2 B pictures", "-c:v mpeg2video -g 7 -bf 2 -q:v 3 -f mpeg2video"},
        // Noise that no prediction follows: intra macroblocks among the
        // predicted ones.
        {"mpeg2 noise", "-vf noise=alls=80:allf=t+u -c:v mpeg2video -g 7 -bf 2 -q:v 3 "
                        "-f mpeg2video"},
        {"mpeg1", "-c:v mpeg1video -g 7 -bf 0 -q:v 3 -f mpeg1video"},
        {"mpeg1 B pictures", "-c:v mpeg1video -g 7 -bf 2 -b:v 250k -f mpeg1video"},
        {"mpeg1 noise", "-vf noise=alls=80:allf=t+u -c:v mpeg1video -g 7 -bf 2 -q:v 3 "
                        "-f mpeg1video"},
        // Two moments of the pattern woven into each picture, so that the
        // encoder finds fields that move apart. An interlaced sequence
        // codes whole pairs of macroblock rows: 224 lines leave no coded
        // lines below the picture that the decode would not show.
        {"mpeg2 interlaced", "-vf tinterlace=interleave_top,crop=320:224:0:0 -c:v mpeg2video "
                             "-flags +ildct+ilme -threads 1 -slices 14 -g 7 -bf 0 -q:v 3 "
                             "-f mpeg2video"},
        {"mpeg2 interlaced B pictures",
         "-vf tinterlace=interleave_top,crop=320:224:0:0,noise=alls=30:allf=t+u -c:v mpeg2video "
         "-flags +ildct+ilme -threads 1 -slices 14 -g 7 -bf 2 -q:v 3 -f mpeg2video"},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        const fs::path path =
            testPattern("pdec_" + std::to_string(&name - &cases[0].first) + ".mpv", 7, options);
        const std::vector<uint8_t> stream = readBytes(path);
        const std::vector<uint8_t> yuv = yuvDecode(path);
        const std::vector<Picture> pictures = parseStream(stream);
        ASSERT_EQ(pictures.size(), 7u);
        const int W = pictures[0].width, H = pictures[0].height, mbw = W / 16, mbh = H / 16;
        const size_t frameBytes = size_t(W) * H * 3 / 2;
        ASSERT_EQ(yuv.size(), 7 * frameBytes);
        IpuCore ipu;
        int largest = 0;
        size_t predicted = 0, coded = 0, moved = 0, intra = 0, skipped = 0, bidirectional = 0;
        size_t fieldPredicted = 0, fieldDct = 0;
        // The anchors in display order: the one before the last, the last.
        size_t anchors[2] = {0, 0};
        for (const Picture& picture : pictures) {
            ASSERT_LT(picture.display, 7u);
            const bool interlaced = std::string(name).find("interlaced") != std::string::npos;
            ASSERT_EQ(picture.dctTypePresent, interlaced);
            if (picture.type == 1) {
                anchors[0] = anchors[1];
                anchors[1] = picture.display;
                continue;
            }
            ASSERT_TRUE(picture.type == 2 || picture.type == 3);
            const bool b = picture.type == 3;
            const uint8_t* frame = yuv.data() + picture.display * frameBytes;
            const uint8_t* forward = yuv.data() + anchors[b ? 0 : 1] * frameBytes;
            const uint8_t* backward = yuv.data() + anchors[1] * frameBytes;
            auto plane = [&](const uint8_t* f, int c) {
                return f + (c == 0 ? 0 : c == 1 ? W * H : W * H * 5 / 4);
            };
            setControl(ipu, picture.control);
            loadIntraMatrix(ipu, picture.intraZigzag);
            // The default non-intra matrix: 16 throughout.
            ipu.writeRegister(regCommand, 0);
            feed(ipu, std::vector<uint8_t>(64, 16));
            ipu.writeRegister(regCommand, 0x50000000 | 1u << 27);

            // The vector predictions [first or second vector][forward or
            // backward][horizontal or vertical], a field vector's vertical
            // part kept in frame units (twice the field's), the field each
            // field vector reads and the motion type (2 frame, 1 field).
            struct Motion {
                int pmv[2][2][2] = {};
                int select[2][2] = {};
                uint32_t type = 2;
            };

            // One macroblock: the unit's samples (intra) or residuals over
            // the prediction in the directions of `type` (forward 0x08,
            // backward 0x04; neither: forward at vector 0), against ffmpeg's
            // picture.
            auto check = [&](int address, const std::vector<uint8_t>* out, uint32_t type,
                             const Motion& motion) {
                const int mx = address % mbw, my = address / mbw;
                auto sample = [&](size_t i) {
                    return out == nullptr ? 0
                                          : int(int16_t((*out)[2 * i] | (*out)[2 * i + 1] << 8));
                };
                for (int c = 0; c < 3; ++c) {
                    const int n = c == 0 ? 16 : 8, pw = c == 0 ? W : W / 2, ph = c == 0 ? H : H / 2;
                    const size_t base = c == 0 ? 0 : c == 1 ? 256 : 320;
                    // One direction's prediction; chroma vectors are
                    // halved, towards zero. A field vector predicts the
                    // lines of its own field from the field it selects.
                    auto from = [&](const uint8_t* f, int direction, bool moving, int px, int py) {
                        if (!moving)
                            return predictSample(plane(f, c), pw, ph, px, py, 0, 0);
                        if (motion.type == 1) {
                            const int field = py & 1;
                            const int* v = motion.pmv[field][direction];
                            const int vy = v[1] >> 1;
                            return predictSample(plane(f, c) + motion.select[field][direction] * pw,
                                                 pw, ph / 2, px, py >> 1, c == 0 ? v[0] : v[0] / 2,
                                                 c == 0 ? vy : vy / 2, 2 * pw);
                        }
                        const int* v = motion.pmv[0][direction];
                        return predictSample(plane(f, c), pw, ph, px, py, c == 0 ? v[0] : v[0] / 2,
                                             c == 0 ? v[1] : v[1] / 2);
                    };
                    for (int y = 0; y < n; ++y)
                        for (int x = 0; x < n; ++x) {
                            const int px = mx * n + x, py = my * n + y;
                            const int s = sample(base + size_t(y * n + x));
                            int value = s;
                            if ((type & 0x01) == 0) {
                                int prediction;
                                if ((type & 0x0C) == 0x0C)
                                    prediction = (from(forward, 0, true, px, py) +
                                                  from(backward, 1, true, px, py) + 1) >>
                                                 1;
                                else if (type & 0x04)
                                    prediction = from(backward, 1, true, px, py);
                                else
                                    prediction = from(forward, 0, (type & 0x08) != 0, px, py);
                                value = std::clamp(prediction + s, 0, 255);
                            }
                            largest =
                                std::max(largest, std::abs(value - plane(frame, c)[py * pw + px]));
                        }
                }
            };

            int macroblocks = 0;
            for (const Slice& slice : picture.slices) {
                if (slice.row >= mbh)
                    continue;
                uint32_t scale = startSlice(ipu, stream, slice);
                uint32_t skip = 6; // the scale and the extra bit
                int address = slice.row * mbw - 1;
                Motion motion;
                uint32_t previousType = 0;
                for (bool first = true;; first = false) {
                    if (!first) {
                        // The next 23 bits all zero: the slice has ended.
                        ipu.writeRegister(regCommand, 0x40000000 | skip);
                        skip = 0;
                        if ((ipu.readRegister(regCommand) >> 9) == 0)
                            break;
                    }
                    int increment = 0;
                    for (;;) {
                        ipu.writeRegister(regCommand, 0x30000000 | skip);
                        skip = 0;
                        const uint32_t v = ipu.readRegister(regCommand) & 0xFFFF;
                        ASSERT_EQ(ipu.readRegister(regControl) & (1u << 14), 0u);
                        if (v == 34) // stuffing
                            continue;
                        increment += int(v == 35 ? 33 : v);
                        if (v != 35)
                            break;
                    }
                    // Skipped macroblocks: in a P picture the reference at
                    // vector 0, in a B picture the previous macroblock's
                    // prediction.
                    for (int k = 1; !first && k < increment; ++k) {
                        if (b) {
                            ASSERT_EQ(previousType & 0x01, 0u);
                            check(address + k, nullptr, previousType & 0x0C, motion);
                        } else {
                            motion = Motion{};
                            check(address + k, nullptr, 0, motion);
                        }
                        ++skipped;
                        ++macroblocks;
                    }
                    const bool resetDc = first || increment > 1 || (previousType & 0x01) == 0;
                    address += increment;
                    ipu.writeRegister(regCommand, 0x34000000); // macroblock type
                    const uint32_t type = ipu.readRegister(regCommand) & 0xFFFF;
                    ASSERT_EQ(ipu.readRegister(regControl) & (1u << 14), 0u);
                    const bool isIntra = (type & 0x01) != 0;
                    // Without frame-only prediction and DCT: the motion type
                    // of a predicted macroblock and the DCT type of a coded
                    // one, read as fixed-length codes.
                    motion.type = 2;
                    bool fieldBlocks = false;
                    if (picture.dctTypePresent && (type & 0x0C)) {
                        ipu.writeRegister(regCommand, 0x40000000 | skip);
                        motion.type = ipu.readRegister(regCommand) >> 30;
                        skip = 2;
                        ASSERT_TRUE(motion.type == 1 || motion.type == 2)
                            << "motion type " << motion.type;
                    }
                    if (picture.dctTypePresent && (type & 0x03)) {
                        ipu.writeRegister(regCommand, 0x40000000 | skip);
                        fieldBlocks = (ipu.readRegister(regCommand) >> 31) != 0;
                        skip = 1;
                    }
                    if (type & 0x10) {
                        ipu.writeRegister(regCommand, 0x40000000 | skip);
                        scale = ipu.readRegister(regCommand) >> 27;
                        skip = 5;
                    }
                    for (int direction = 0; direction < 2; ++direction) {
                        if ((type & (direction == 0 ? 0x08 : 0x04)) == 0)
                            continue;
                        for (int r = 0; r < (motion.type == 1 ? 2 : 1); ++r) {
                            if (motion.type == 1) {
                                ipu.writeRegister(regCommand, 0x40000000 | skip); // field select
                                motion.select[r][direction] =
                                    int(ipu.readRegister(regCommand) >> 31);
                                skip = 1;
                            }
                            for (int k = 0; k < 2; ++k) {
                                ipu.writeRegister(regCommand, 0x38000000 | skip); // motion code
                                skip = 0;
                                const int code = int16_t(ipu.readRegister(regCommand) & 0xFFFF);
                                const int rSize = int(picture.fCode[direction][k]) - 1;
                                int delta = code;
                                if (rSize > 0 && code != 0) {
                                    ipu.writeRegister(regCommand, 0x40000000);
                                    const int residual =
                                        int(ipu.readRegister(regCommand) >> (32 - rSize));
                                    skip = uint32_t(rSize);
                                    delta = ((std::abs(code) - 1) << rSize) + residual + 1;
                                    if (code < 0)
                                        delta = -delta;
                                }
                                const int f = 1 << rSize;
                                // A field vector's vertical part is predicted
                                // from half the kept one and kept doubled.
                                const bool halved = motion.type == 1 && k == 1;
                                int& kept = motion.pmv[r][direction][k];
                                int vector = (halved ? kept >> 1 : kept) + delta;
                                if (vector < -16 * f)
                                    vector += 32 * f;
                                if (vector > 16 * f - 1)
                                    vector -= 32 * f;
                                kept = halved ? vector * 2 : vector;
                            }
                        }
                        // A frame vector is the prediction of both.
                        if (motion.type == 2)
                            std::memcpy(motion.pmv[1][direction], motion.pmv[0][direction],
                                        sizeof motion.pmv[0][direction]);
                        for (int r = 0; r < 2; ++r)
                            moved += motion.pmv[r][direction][0] != 0 ||
                                     motion.pmv[r][direction][1] != 0;
                        fieldPredicted += motion.type == 1;
                    }
                    // Intra macroblocks reset the predictions, and so does a
                    // P picture's macroblock without a forward vector.
                    if (isIntra || (!b && (type & 0x08) == 0))
                        motion = Motion{};
                    std::vector<uint8_t> out;
                    if (type & 0x03) {
                        ipu.writeRegister(regCommand, 0x20000000 | (isIntra ? 1u << 27 : 0) |
                                                          (isIntra && resetDc ? 1u << 26 : 0) |
                                                          (fieldBlocks ? 1u << 25 : 0) |
                                                          scale << 16 | skip);
                        fieldDct += fieldBlocks;
                        skip = 0;
                        out = drain(ipu);
                        ASSERT_EQ(out.size(), 768u);
                        ASSERT_EQ(ipu.readRegister(regControl) & (1u << 14), 0u);
                    }
                    check(address, out.empty() ? nullptr : &out, type, motion);
                    ++macroblocks;
                    ++predicted;
                    coded += !isIntra && (type & 0x02);
                    intra += isIntra;
                    bidirectional += (type & 0x0C) == 0x0C;
                    previousType = type;
                }
                ASSERT_EQ(address, slice.row * mbw + mbw - 1) << "slice row " << slice.row;
            }
            EXPECT_EQ(macroblocks, mbw * mbh);
            if (picture.type == 2) {
                anchors[0] = anchors[1];
                anchors[1] = picture.display;
            }
        }
        EXPECT_LE(largest, 2);
        // The pictures had what the check is about: coded residuals, moved
        // predictions and, where asked for, both directions and intra
        // macroblocks.
        EXPECT_GT(coded, 0u);
        EXPECT_GT(moved, 0u);
        if (std::string(name).find("noise") != std::string::npos) {
            EXPECT_GT(intra, 0u);
        }
        if (options.find("-bf 2") != std::string::npos) {
            EXPECT_GT(bidirectional, 0u);
        }
        if (options.find("ildct") != std::string::npos) {
            EXPECT_GT(fieldPredicted, 0u);
            EXPECT_GT(fieldDct, 0u);
        }
        std::printf("%s: %zu macroblocks (%zu coded, %zu moved, %zu in both directions, %zu "
                    "intra, %zu field-predicted, %zu with field DCT) and %zu skipped, within "
                    "%d\n",
                    name, predicted, coded, moved, bidirectional, intra, fieldPredicted, fieldDct,
                    skipped, largest);
    }
}

} // namespace

namespace {

// Commands written before their data, the data then arriving a quadword at a
// time through the input FIFO.

// Each macroblock of a colour conversion is output as soon as its 384 bytes
// are in, and each input byte is taken once.
TEST(IpuCore, ColourConversionThroughTheFifoOutputsEachMacroblockOnceItsBytesAreIn) {
    constexpr uint32_t count = 32;
    std::vector<uint8_t> input(count * 384);
    std::mt19937 random(7);
    for (uint8_t& b : input)
        b = static_cast<uint8_t>(random());
    for (const uint32_t format : {0u, 1u << 27 | 1u << 26}) {
        SCOPED_TRACE(format != 0 ? "16-bit, dithered" : "32-bit");
        IpuCore whole;
        whole.writeRegister(regCommand, 0);
        feed(whole, input);
        whole.writeRegister(regCommand, 0x70000000 | format | count);
        const std::vector<uint8_t> want = drain(whole);
        const size_t perMacroblock = format != 0 ? 512 : 1024;
        ASSERT_EQ(want.size(), count * perMacroblock);

        IpuCore ipu;
        ipu.writeRegister(regCommand, 0);
        ipu.writeRegister(regCommand, 0x70000000 | format | count);
        std::vector<uint8_t> got;
        for (size_t q = 0; q < input.size() / 16; ++q) {
            ipu.writeInFifo(input.data() + 16 * q);
            ipu.tick(64);
            const size_t complete = (q + 1) / 24;
            ASSERT_EQ(got.size() + ipu.readyOutputBytes(), complete * perMacroblock)
                << "after quadword " << q;
            std::vector<uint8_t> part(ipu.readyOutputBytes());
            ipu.readOutput(part.data(), static_cast<uint32_t>(part.size()));
            got.insert(got.end(), part.begin(), part.end());
            EXPECT_EQ(ipu.busy(), complete < count);
        }
        EXPECT_TRUE(got == want);
        EXPECT_EQ(ipu.bitsTaken(), uint64_t{count} * 384 * 8);
    }
}

// Output reads with nothing to read, before any output and after all of it
// was read, copy nothing (the output store is empty then).
TEST(IpuCore, OutputReadsWithNothingToReadCopyNothing) {
    IpuCore ipu;
    uint8_t buffer[32];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(ipu.readOutput(buffer, sizeof buffer), 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    std::vector<uint8_t> input(384, 0x80);
    ipu.writeRegister(regCommand, 0);
    feed(ipu, input);
    ipu.writeRegister(regCommand, 0x70000001);
    ipu.tick(64);
    std::vector<uint8_t> all(2048);
    EXPECT_EQ(ipu.readOutput(all.data(), static_cast<uint32_t>(all.size())), 1024u);
    EXPECT_EQ(ipu.readOutput(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(ipu.popOutputQuadword(buffer));
    EXPECT_EQ(buffer[0], 0);
}

// A block decode's macroblock is output while the unit still looks for the
// start code after it.
TEST(IpuCore, BlockDecodeOutputsItsMacroblockBeforeTheStartCodeArrives) {
    IpuCore ipu;
    setControl(ipu, 1u << 23 | 1u << 24);
    ipu.writeRegister(regCommand, 0);
    ipu.writeRegister(regCommand, 0x20000000 | 1u << 27 | 1u << 26 | 1u << 16);
    // The intra macroblock of BlockDecodeWaitsForInputAndOutputFor64Cycles,
    // zero bytes to the quadword's end; the start code in the next one.
    const uint8_t first[16] = {0x94, 0xA5, 0x22, 0x20};
    ipu.writeInFifo(first);
    ipu.tick(64);
    EXPECT_TRUE(ipu.busy());
    EXPECT_EQ(ipu.readyOutputBytes(), 768u);
    const uint8_t second[16] = {0x00, 0x00, 0x01, 0xB3};
    ipu.writeInFifo(second);
    EXPECT_FALSE(ipu.busy());
    EXPECT_NE(ipu.readRegister(regControl) & (1u << 15), 0u);
    EXPECT_EQ(ipu.readRegister(regControl) & (1u << 14), 0u);
    EXPECT_EQ(ipu.readyOutputBytes(), 768u);
}

// Bits given as '0' and '1' characters, after `offset` zero bits, up to the
// next byte, then the bytes of a picture start code.
std::vector<uint8_t> bitsThenStartCode(unsigned offset, const std::string& bits) {
    std::vector<uint8_t> out;
    size_t n = 0;
    auto put = [&](bool bit) {
        if (n % 8 == 0)
            out.push_back(0);
        if (bit)
            out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    };
    for (unsigned i = 0; i < offset; ++i)
        put(false);
    for (char c : bits)
        put(c == '1');
    out.insert(out.end(), {0x00, 0x00, 0x01, 0x00});
    return out;
}

// A block decode that runs out of input at any bit of its data resumes to the
// result of one run over all of it, taking again at most the step it was in.
TEST(IpuCore, BlockDecodeResumesAtEveryBitOfItsInput) {
    struct Case {
        const char* name;
        uint32_t control;
        uint32_t command;
        std::string bits;
    };
    const std::string plainLuma = "10010";
    const std::string plainChroma = "0010";
    const std::vector<Case> cases = {
        {"non-intra, block 0", 2u << 24, 0x20000000 | 8u << 16,
         "1010"
         "10"
         "10"},
        {"non-intra, Cr, a second coefficient", 2u << 24, 0x20000000 | 8u << 16,
         "01011"
         "11"
         "0101"
         "0"
         "10"},
        // Luminance DC size 5 (differential 10110), an escape of run 3 and
        // level -300, run 0 level 2 ('0100' '0'), end of block.
        {"intra, MPEG-2, DC and escape", 1u << 24, 0x20000000 | 1u << 27 | 1u << 26 | 4u << 16,
         "1110"
         "10110"
         "000001"
         "000011"
         "111011010100"
         "01000"
         "10" +
             plainLuma + plainLuma + plainLuma +
             "01"
             "1"
             "10" +
             plainChroma},
        // MPEG-1: an escape of level 200 (0x00 then 8 bits).
        {"intra, MPEG-1, long escape", 1u << 23 | 1u << 24,
         0x20000000 | 1u << 27 | 1u << 26 | 2u << 16,
         "100"
         "000001"
         "000000"
         "00000000"
         "11001000"
         "10" +
             plainLuma + plainLuma + plainLuma + plainChroma + plainChroma},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned offset = 0; offset < 128; ++offset) {
            SCOPED_TRACE(offset);
            const std::vector<uint8_t> input = bitsThenStartCode(offset, c.bits);
            IpuCore whole, pieces;
            for (IpuCore* ipu : {&whole, &pieces}) {
                setControl(*ipu, c.control);
                ipu->writeRegister(regCommand, offset); // clear input, bit position
            }
            feed(whole, input);
            whole.writeRegister(regCommand, c.command);
            pieces.writeRegister(regCommand, c.command);
            feed(pieces, input);
            const std::vector<uint8_t> want = drain(whole);
            ASSERT_EQ(want.size(), 768u);
            ASSERT_EQ(whole.readRegister(regControl) & 3u << 14, 1u << 15); // start code only
            ASSERT_TRUE(drain(pieces) == want);
            EXPECT_EQ(pieces.readRegister(regControl), whole.readRegister(regControl));
            EXPECT_EQ(pieces.dcPredictors(), whole.dcPredictors());
            EXPECT_LE(pieces.bitsTaken(), whole.bitsTaken() + 64);
        }
    }
}

// Intra slices of several streams fed a quadword at a time: the output and
// predictors of one run over the whole slice, macroblocks output before the
// slice's last quadword, and at most the step that ran out taken again at
// each quadword.
TEST(IpuCoreStreams, IntraSlicesThroughTheFifoTakeEachInputBitOnce) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"mpeg1, fine quantiser", "-c:v mpeg1video -g 1 -q:v 1 -f mpeg1video"},
        {"mpeg2 intra vlc", "-c:v mpeg2video -g 1 -q:v 2 -intra_vlc 1 -f mpeg2video"},
        {"mpeg2 alternate scan", "-c:v mpeg2video -g 1 -q:v 3 -alternate_scan 1 -f mpeg2video"},
        {"mpeg2 field dct", "-c:v mpeg2video -g 1 -q:v 3 -flags +ildct -f mpeg2video"},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        const fs::path path =
            testPattern("fifo_" + std::to_string(&name - &cases[0].first) + ".mpv", 1, options);
        const std::vector<uint8_t> stream = readBytes(path);
        const std::vector<Picture> pictures = parseStream(stream);
        ASSERT_EQ(pictures.size(), 1u);
        const Picture& picture = pictures[0];
        IpuCore whole, pieces;
        for (IpuCore* ipu : {&whole, &pieces}) {
            setControl(*ipu, picture.control);
            loadIntraMatrix(*ipu, picture.intraZigzag);
        }
        size_t early = 0;
        for (const Slice& slice : picture.slices) {
            SCOPED_TRACE(slice.row);
            const uint64_t wholeBefore = whole.bitsTaken();
            const std::vector<uint8_t> want =
                decodeSlice(whole, stream, slice, false, picture.dctTypePresent);
            const uint64_t wholeTaken = whole.bitsTaken() - wholeBefore;
            ASSERT_FALSE(want.empty());

            const std::vector<uint8_t> data = sliceBytes(stream, slice);
            const uint64_t before = pieces.bitsTaken();
            pieces.writeRegister(regCommand, 0);
            pieces.writeRegister(regCommand, 0x10000000 | uint32_t(data[0] >> 3) << 16 | 7 |
                                                 (picture.dctTypePresent ? 1u << 24 : 0));
            std::vector<uint8_t> got;
            size_t quads = 0;
            for (size_t i = 0; i < data.size(); i += 16, ++quads) {
                uint8_t quad[16] = {};
                std::memcpy(quad, data.data() + i, std::min<size_t>(16, data.size() - i));
                pieces.writeInFifo(quad);
                const std::vector<uint8_t> part = drain(pieces);
                if (!part.empty() && i + 16 < data.size())
                    ++early;
                got.insert(got.end(), part.begin(), part.end());
            }
            EXPECT_FALSE(pieces.busy());
            ASSERT_TRUE(got == want);
            EXPECT_EQ(pieces.dcPredictors(), whole.dcPredictors());
            EXPECT_LE(pieces.bitsTaken() - before, wholeTaken + 64 * quads);
        }
        EXPECT_GT(early, picture.slices.size());
    }
}

} // namespace

namespace {

// MPEG-2 bits written most significant first.
struct BitWriter {
    std::vector<uint8_t> bytes;
    unsigned used = 0; // bits used in the last byte
    void put(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            if (used == 0)
                bytes.push_back(0);
            bytes.back() |= uint8_t(((value >> i) & 1) << (7 - used));
            used = (used + 1) & 7;
        }
    }
    void startCode(uint8_t id) {
        used = 0;
        bytes.insert(bytes.end(), {0, 0, 1, id});
    }
    void dmvector(int value) { value == 0 ? put(0, 1) : put(value > 0 ? 2 : 3, 2); }
    // A P picture's header (temporal reference 1) and its coding extension:
    // forward f codes 1, the given picture structure, top field first, field
    // prediction and field DCT allowed, nothing else set.
    void predictedPictureHeaders(uint32_t structure) {
        startCode(0x00);
        put(1, 10);
        put(2, 3);
        put(0xFFFF, 16);
        put(0, 1); // full-pel forward vectors: no
        put(7, 3); // forward f code: in the extension
        put(0, 1);
        startCode(0xB5); // picture coding extension
        put(8, 4);
        put(1, 4); // forward f codes 1, backward 15
        put(1, 4);
        put(15, 4);
        put(15, 4);
        put(0, 2);             // intra DC precision
        put(structure, 2);     // 1 top field, 2 bottom field, 3 frame
        put(1, 1);             // top field first
        put(0, 1 + 1 + 1 + 1); // frame-only prediction, concealment, scale type, intra VLC
        put(0, 1 + 1 + 1);     // alternate scan, repeat first field, 4:2:0 type
        put(0, 1 + 1);         // progressive frame, composite display
    }
    // A motion code of the standard's table for -3..3, its sign after it.
    void motionCode(int value) {
        if (value == 0)
            return put(1, 1);
        put(1, unsigned(std::abs(value)) + 1);
        put(value < 0 ? 1 : 0, 1);
    }
};

// The stream without the sequence end code ffmpeg closes it with. Erased
// rather than resized: a resize can grow, and g++ 12 with -fsanitize=address
// then warns of a fill bound it cannot see is never taken.
void dropSequenceEnd(std::vector<uint8_t>& stream) {
    const uint8_t end[4] = {0, 0, 1, 0xB7};
    if (stream.size() >= 4 && std::equal(end, end + 4, stream.end() - 4))
        stream.erase(stream.end() - 4, stream.end());
}

// Field pictures, which ffmpeg's encoder does not make: the test writes a P
// frame as two P field pictures after an intra frame of ffmpeg's. Each
// macroblock is predicted from the field its select names (for the second
// field the first field of the same frame or the other parity field of the
// intra frame) at a vector of the test's; every other macroblock also codes
// a residual in its first luminance block. The unit decodes the macroblock
// codes and the blocks; the prediction formed from ffmpeg's pictures plus
// the unit's residuals is ffmpeg's decode within 2.
TEST(IpuCoreStreams, FieldPicturesAreFfmpegsWithTheUnitsResiduals) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const fs::path intraPath =
        testPattern("field_i.mpv", 1,
                    "-vf tinterlace=interleave_top,crop=320:224:0:0 -c:v mpeg2video -flags "
                    "+ildct+ilme -threads 1 -slices 14 -g 1 -q:v 3 -f mpeg2video");
    std::vector<uint8_t> stream = readBytes(intraPath);
    dropSequenceEnd(stream);
    const int W = 320, H = 224, mbw = W / 16, fieldRows = H / 32;
    const uint32_t scaleCode = 8;

    // Vectors [field][row][column], in half samples of the field, kept
    // inside the field; each differs from the one before it in its slice
    // by at most 3 in each part, as the motion codes written allow.
    struct Vector {
        int x, y, select;
        bool coded;
        // Dual prime: the differential vector, 0 or +-1 in each part.
        bool dual;
        int dmv[2];
    };
    std::mt19937 random(7);
    std::vector<Vector> vectors;
    for (int field = 0; field < 2; ++field)
        for (int row = 0; row < fieldRows; ++row) {
            int px = 0, py = 0;
            for (int column = 0; column < mbw; ++column) {
                // A step of at most 3 from the previous vector within the
                // range that keeps the reads inside the field: the first
                // column or row may not look left or up, the last not right
                // or down.
                auto pick = [&](int previous, int low, int high) {
                    low = std::max(low, previous - 3);
                    high = std::min(high, previous + 3);
                    return low + int(random() % unsigned(high - low + 1));
                };
                px = pick(px, column == 0 ? 0 : -2, column + 1 == mbw ? -2 : 1);
                py = pick(py, row == 0 ? 0 : -3, row + 1 == fieldRows ? -2 : 3);
                // Dual prime away from the picture's edges, whose other
                // parity vector may reach a line further.
                const bool dual = column % 3 == 2 && row > 0 && row + 1 < fieldRows;
                vectors.push_back({px,
                                   py,
                                   int(random() % 2),
                                   column % 2 == 1,
                                   dual,
                                   {int(random() % 3) - 1, int(random() % 3) - 1}});
            }
        }

    BitWriter w{stream};
    for (int field = 0; field < 2; ++field) {
        w.predictedPictureHeaders(uint32_t(field + 1)); // top field, then bottom field
        for (int row = 0; row < fieldRows; ++row) {
            w.startCode(uint8_t(row + 1));
            w.put(scaleCode, 5);
            w.put(0, 1);
            int px = 0, py = 0;
            for (int column = 0; column < mbw; ++column) {
                const Vector& v = vectors[size_t((field * fieldRows + row) * mbw + column)];
                w.put(1, 1);               // address increment 1
                w.put(1, v.coded ? 1 : 3); // '1' coded with a vector, '001' vector only
                if (v.dual) {
                    w.put(3, 2); // dual prime
                    w.motionCode(v.x - px);
                    w.dmvector(v.dmv[0]);
                    w.motionCode(v.y - py);
                    w.dmvector(v.dmv[1]);
                } else {
                    w.put(1, 2);                  // field motion
                    w.put(unsigned(v.select), 1); // the reference field
                    w.motionCode(v.x - px);
                    w.motionCode(v.y - py);
                }
                px = v.x;
                py = v.y;
                if (v.coded) {
                    w.put(0xA, 4);                     // block 0 only
                    w.put(column % 4 == 1 ? 2 : 3, 2); // first coefficient +1 or -1
                    w.put(2, 2);                       // end of block
                }
            }
        }
    }
    w.startCode(0xB7);
    const fs::path path = folder() / "field_p.mpv";
    writeBytes(path, w.bytes);
    const std::vector<uint8_t> yuv = yuvDecode(path);
    const size_t frameBytes = size_t(W) * H * 3 / 2;
    ASSERT_EQ(yuv.size(), 2 * frameBytes);
    const uint8_t* intraFrame = yuv.data();
    const uint8_t* frame = yuv.data() + frameBytes;
    auto plane = [&](const uint8_t* f, int c) {
        return f + (c == 0 ? 0 : c == 1 ? W * H : W * H * 5 / 4);
    };

    const std::vector<Picture> pictures = parseStream(w.bytes);
    ASSERT_EQ(pictures.size(), 3u);
    IpuCore ipu;
    int largest = 0;
    size_t checked = 0, coded = 0, duals = 0;
    for (int field = 0; field < 2; ++field) {
        const Picture& picture = pictures[size_t(field + 1)];
        ASSERT_EQ(picture.type, 2u);
        ASSERT_EQ(picture.slices.size(), size_t(fieldRows));
        setControl(ipu, picture.control);
        ipu.writeRegister(regCommand, 0);
        feed(ipu, std::vector<uint8_t>(64, 16));
        ipu.writeRegister(regCommand, 0x50000000 | 1u << 27);
        for (const Slice& slice : picture.slices) {
            uint32_t scale = startSlice(ipu, w.bytes, slice);
            ASSERT_EQ(scale, scaleCode);
            uint32_t skip = 6;
            int pmv[2] = {0, 0};
            for (int column = 0; column < mbw; ++column) {
                const Vector& want =
                    vectors[size_t((field * fieldRows + slice.row) * mbw + column)];
                ipu.writeRegister(regCommand, 0x30000000 | skip); // address increment
                skip = 0;
                ASSERT_EQ(ipu.readRegister(regCommand) & 0xFFFF, 1u);
                ipu.writeRegister(regCommand, 0x34000000); // macroblock type
                const uint32_t type = ipu.readRegister(regCommand) & 0xFFFF;
                ASSERT_EQ(type, want.coded ? 0x0Au : 0x08u);
                ipu.writeRegister(regCommand, 0x40000000); // field motion type, select
                const uint32_t top = ipu.readRegister(regCommand);
                const bool dual = (top >> 30) == 3;
                ASSERT_TRUE((top >> 30) == 1 || dual);
                // Dual prime reads the field of its own parity.
                const int select = dual ? field : int(top >> 29) & 1;
                skip = dual ? 2 : 3;
                int dmv[2] = {0, 0};
                for (int k = 0; k < 2; ++k) {
                    ipu.writeRegister(regCommand, 0x38000000 | skip);
                    skip = 0;
                    int vector = pmv[k] + int16_t(ipu.readRegister(regCommand) & 0xFFFF);
                    if (vector < -16)
                        vector += 32;
                    if (vector > 15)
                        vector -= 32;
                    pmv[k] = vector;
                    if (dual) {
                        ipu.writeRegister(regCommand, 0x3C000000);
                        dmv[k] = int16_t(ipu.readRegister(regCommand) & 0xFFFF);
                    }
                }
                ASSERT_EQ(pmv[0], want.x);
                ASSERT_EQ(pmv[1], want.y);
                ASSERT_EQ(dual, want.dual);
                if (dual) {
                    ASSERT_EQ(dmv[0], want.dmv[0]);
                    ASSERT_EQ(dmv[1], want.dmv[1]);
                    ++duals;
                } else {
                    ASSERT_EQ(select, want.select);
                }
                std::vector<uint8_t> out;
                if (type & 0x02) {
                    ipu.writeRegister(regCommand, 0x20000000 | scale << 16);
                    out = drain(ipu);
                    ASSERT_EQ(out.size(), 768u);
                    ASSERT_EQ(ipu.readRegister(regControl) & (1u << 14), 0u);
                    ++coded;
                }
                // The reference field: the intra frame's, or for the second
                // field's top-field reference the first field just made.
                const uint8_t* reference = field == 1 && select == 0 ? frame : intraFrame;
                // Dual prime's other prediction: the field of the other
                // parity (for the second field the first one), at the vector
                // scaled to its distance, half the vector rounded away from
                // zero, with the differential and a line towards the field
                // predicted.
                const uint8_t* other = field == 1 ? frame : intraFrame;
                const int otherVector[2] = {((pmv[0] + (pmv[0] > 0)) >> 1) + dmv[0],
                                            ((pmv[1] + (pmv[1] > 0)) >> 1) + dmv[1] +
                                                (field == 0 ? -1 : 1)};
                for (int c = 0; c < 3; ++c) {
                    const int n = c == 0 ? 16 : 8, pw = c == 0 ? W : W / 2, ph = c == 0 ? H : H / 2;
                    const size_t base = c == 0 ? 0 : c == 1 ? 256 : 320;
                    const int vx = c == 0 ? pmv[0] : pmv[0] / 2, vy = c == 0 ? pmv[1] : pmv[1] / 2;
                    for (int y = 0; y < n; ++y)
                        for (int x = 0; x < n; ++x) {
                            const int fx = column * n + x, fy = slice.row * n + y;
                            const size_t i = base + size_t(y * n + x);
                            const int residual =
                                out.empty() ? 0 : int(int16_t(out[2 * i] | out[2 * i + 1] << 8));
                            int prediction = predictSample(plane(reference, c) + select * pw, pw,
                                                           ph / 2, fx, fy, vx, vy, 2 * pw);
                            if (dual) {
                                const int ox = c == 0 ? otherVector[0] : otherVector[0] / 2;
                                const int oy = c == 0 ? otherVector[1] : otherVector[1] / 2;
                                prediction = (prediction +
                                              predictSample(plane(other, c) + (1 - field) * pw, pw,
                                                            ph / 2, fx, fy, ox, oy, 2 * pw) +
                                              1) >>
                                             1;
                            }
                            const int value = std::clamp(prediction + residual, 0, 255);
                            const int shown = plane(frame, c)[(2 * fy + field) * pw + fx];
                            largest = std::max(largest, std::abs(value - shown));
                        }
                }
                ++checked;
                // The slice's last macroblock: the next 23 bits are zero.
                if (column + 1 == mbw) {
                    ipu.writeRegister(regCommand, 0x40000000 | skip);
                    EXPECT_EQ(ipu.readRegister(regCommand) >> 9, 0u);
                }
            }
        }
    }
    EXPECT_EQ(checked, size_t(2 * fieldRows * mbw));
    EXPECT_GT(coded, 0u);
    EXPECT_GT(duals, 0u);
    EXPECT_LE(largest, 2);
    std::printf("field pictures: %zu macroblocks (%zu coded, %zu dual prime), within %d\n", checked,
                coded, duals, largest);
}

// Dual prime in a frame picture, which ffmpeg's encoder does not make
// either: after ffmpeg's interlaced intra frame the test writes a P frame
// picture whose inner macroblocks take dual-prime prediction (each field of
// the macroblock the average of the same-parity field at the coded vector
// and the other-parity field at that vector scaled to the fields' distance,
// with the differential and a line towards the field predicted) and whose
// others take frame prediction. The unit decodes the codes and the blocks;
// the prediction from ffmpeg's intra frame plus the unit's residuals is
// ffmpeg's decode of the test's picture within 2.
TEST(IpuCoreStreams, DualPrimeInFramePicturesIsFfmpegsWithTheUnitsResiduals) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
    const fs::path intraPath =
        testPattern("frame_dual_i.mpv", 1,
                    "-vf tinterlace=interleave_top,crop=320:224:0:0 -c:v mpeg2video -flags "
                    "+ildct+ilme -threads 1 -slices 14 -g 1 -q:v 3 -f mpeg2video");
    std::vector<uint8_t> stream = readBytes(intraPath);
    dropSequenceEnd(stream);
    const int W = 320, H = 224, mbw = W / 16, mbh = H / 16;
    const uint32_t scaleCode = 8;

    // Per macroblock: dual prime (x and the field vector's y, in half
    // samples, and the differential) or frame prediction (x and y in frame
    // half samples). Each motion code stays within +-3 of its prediction:
    // the slice's previous vector, a field vector's vertical part kept in
    // frame units. The picture's first and last rows and columns take frame
    // prediction at vector 0, so no read leaves the picture.
    struct Vector {
        bool dual, coded;
        int x, y;
        int dmv[2];
    };
    std::mt19937 random(11);
    std::vector<Vector> vectors;
    for (int row = 0; row < mbh; ++row) {
        int px = 0, pyFrame = 0;
        for (int column = 0; column < mbw; ++column) {
            Vector v{false, column % 2 == 1, 0, 0, {0, 0}};
            const bool inner = row > 0 && row + 1 < mbh && column > 0 && column + 1 < mbw;
            auto pick = [&](int previous, int low, int high) {
                low = std::max(low, previous - 3);
                high = std::min(high, previous + 3);
                return low + int(random() % unsigned(high - low + 1));
            };
            if (inner) {
                v.dual = column % 3 != 0;
                v.x = pick(px, -3, 3);
                // The last inner one keeps the vertical part within 3 in
                // frame units, so the edge after it can code 0.
                const int reach = column + 2 == mbw ? 1 : 3;
                if (v.dual) {
                    v.y = pick(pyFrame >> 1, -reach, reach);
                    v.dmv[0] = int(random() % 3) - 1;
                    v.dmv[1] = int(random() % 3) - 1;
                    pyFrame = 2 * v.y;
                } else {
                    v.y = pick(pyFrame, -3, 3);
                    pyFrame = v.y;
                }
            } else {
                // Back to vector 0 in steps the codes allow: the picture's
                // edge macroblocks come after an inner one only at a row's
                // end, and there the next slice starts again from 0.
                v.x = 0;
                v.y = 0;
                if (std::abs(px) > 3 || std::abs(pyFrame) > 3) {
                    ADD_FAILURE() << "a vector the codes cannot reach 0 from";
                    return;
                }
                pyFrame = 0;
            }
            px = v.x;
            vectors.push_back(v);
        }
    }

    BitWriter w{stream};
    w.predictedPictureHeaders(3); // a frame picture
    for (int row = 0; row < mbh; ++row) {
        w.startCode(uint8_t(row + 1));
        w.put(scaleCode, 5);
        w.put(0, 1);
        int px = 0, pyFrame = 0;
        for (int column = 0; column < mbw; ++column) {
            const Vector& v = vectors[size_t(row * mbw + column)];
            w.put(1, 1);               // address increment 1
            w.put(1, v.coded ? 1 : 3); // '1' coded with a vector, '001' vector only
            w.put(v.dual ? 3 : 2, 2);  // dual prime or frame motion
            if (v.coded)
                w.put(0, 1); // frame DCT
            if (v.dual) {
                w.motionCode(v.x - px);
                w.dmvector(v.dmv[0]);
                w.motionCode(v.y - (pyFrame >> 1));
                w.dmvector(v.dmv[1]);
                pyFrame = 2 * v.y;
            } else {
                w.motionCode(v.x - px);
                w.motionCode(v.y - pyFrame);
                pyFrame = v.y;
            }
            px = v.x;
            if (v.coded) {
                w.put(0xA, 4);                     // block 0 only
                w.put(column % 4 == 1 ? 2 : 3, 2); // first coefficient +1 or -1
                w.put(2, 2);                       // end of block
            }
        }
    }
    w.startCode(0xB7);
    const fs::path path = folder() / "frame_dual_p.mpv";
    writeBytes(path, w.bytes);
    const std::vector<uint8_t> yuv = yuvDecode(path);
    const size_t frameBytes = size_t(W) * H * 3 / 2;
    ASSERT_EQ(yuv.size(), 2 * frameBytes);
    const uint8_t* reference = yuv.data();
    const uint8_t* frame = yuv.data() + frameBytes;
    auto plane = [&](const uint8_t* f, int c) {
        return f + (c == 0 ? 0 : c == 1 ? W * H : W * H * 5 / 4);
    };

    const std::vector<Picture> pictures = parseStream(w.bytes);
    ASSERT_EQ(pictures.size(), 2u);
    const Picture& picture = pictures[1];
    ASSERT_EQ(picture.type, 2u);
    ASSERT_TRUE(picture.dctTypePresent);
    ASSERT_EQ(picture.slices.size(), size_t(mbh));
    IpuCore ipu;
    setControl(ipu, picture.control);
    ipu.writeRegister(regCommand, 0);
    feed(ipu, std::vector<uint8_t>(64, 16));
    ipu.writeRegister(regCommand, 0x50000000 | 1u << 27);
    int largest = 0;
    size_t checked = 0, coded = 0, duals = 0;
    for (const Slice& slice : picture.slices) {
        uint32_t scale = startSlice(ipu, w.bytes, slice);
        ASSERT_EQ(scale, scaleCode);
        uint32_t skip = 6;
        int pmv[2] = {0, 0}; // the vertical part in frame units
        for (int column = 0; column < mbw; ++column) {
            const Vector& want = vectors[size_t(slice.row * mbw + column)];
            ipu.writeRegister(regCommand, 0x30000000 | skip); // address increment
            skip = 0;
            ASSERT_EQ(ipu.readRegister(regCommand) & 0xFFFF, 1u);
            ipu.writeRegister(regCommand, 0x34000000); // macroblock type
            const uint32_t type = ipu.readRegister(regCommand) & 0xFFFF;
            ASSERT_EQ(type, want.coded ? 0x0Au : 0x08u);
            // The motion type, then for a coded macroblock the DCT type.
            ipu.writeRegister(regCommand, 0x40000000);
            const uint32_t modes = ipu.readRegister(regCommand);
            const uint32_t motionType = modes >> 30;
            ASSERT_TRUE(motionType == 2 || motionType == 3) << "motion type " << motionType;
            const bool dual = motionType == 3;
            ASSERT_EQ(dual, want.dual);
            if (type & 0x02) {
                ASSERT_EQ((modes >> 29) & 1, 0u) << "frame DCT";
                skip = 3;
            } else {
                skip = 2;
            }
            int vector[2] = {0, 0};
            int dmv[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                ipu.writeRegister(regCommand, 0x38000000 | skip);
                skip = 0;
                const int delta = int16_t(ipu.readRegister(regCommand) & 0xFFFF);
                const bool halved = dual && k == 1;
                int v = (halved ? pmv[k] >> 1 : pmv[k]) + delta;
                if (v < -16)
                    v += 32;
                if (v > 15)
                    v -= 32;
                pmv[k] = halved ? 2 * v : v;
                vector[k] = v;
                if (dual) {
                    ipu.writeRegister(regCommand, 0x3C000000);
                    dmv[k] = int16_t(ipu.readRegister(regCommand) & 0xFFFF);
                }
            }
            ASSERT_EQ(vector[0], want.x);
            ASSERT_EQ(vector[1], want.y);
            if (dual) {
                ASSERT_EQ(dmv[0], want.dmv[0]);
                ASSERT_EQ(dmv[1], want.dmv[1]);
                ++duals;
            }
            std::vector<uint8_t> out;
            if (type & 0x02) {
                ipu.writeRegister(regCommand, 0x20000000 | scale << 16);
                out = drain(ipu);
                ASSERT_EQ(out.size(), 768u);
                ASSERT_EQ(ipu.readRegister(regControl) & (1u << 14), 0u);
                ++coded;
            }
            for (int c = 0; c < 3; ++c) {
                const int n = c == 0 ? 16 : 8, pw = c == 0 ? W : W / 2, ph = c == 0 ? H : H / 2;
                const size_t base = c == 0 ? 0 : c == 1 ? 256 : 320;
                // Chroma vectors are halved, towards zero.
                auto scaled = [&](int v) { return c == 0 ? v : v / 2; };
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x) {
                        const int fx = column * n + x, fy = slice.row * n + y;
                        const size_t i = base + size_t(y * n + x);
                        const int residual =
                            out.empty() ? 0 : int(int16_t(out[2 * i] | out[2 * i + 1] << 8));
                        int prediction;
                        if (dual) {
                            // The line's field, and its line within the
                            // field; the other parity's vector: m is 1 for
                            // the top field (from the bottom one, the top
                            // coming first) and 3 for the bottom field.
                            const int field = fy & 1, line = fy >> 1;
                            const int m = field == 0 ? 1 : 3;
                            const int other[2] = {((vector[0] * m + (vector[0] > 0)) >> 1) + dmv[0],
                                                  ((vector[1] * m + (vector[1] > 0)) >> 1) +
                                                      dmv[1] + (field == 0 ? -1 : 1)};
                            const int same =
                                predictSample(plane(reference, c) + field * pw, pw, ph / 2, fx,
                                              line, scaled(vector[0]), scaled(vector[1]), 2 * pw);
                            const int opposite =
                                predictSample(plane(reference, c) + (1 - field) * pw, pw, ph / 2,
                                              fx, line, scaled(other[0]), scaled(other[1]), 2 * pw);
                            prediction = (same + opposite + 1) >> 1;
                        } else {
                            prediction = predictSample(plane(reference, c), pw, ph, fx, fy,
                                                       scaled(vector[0]), scaled(vector[1]));
                        }
                        const int value = std::clamp(prediction + residual, 0, 255);
                        const int shown = plane(frame, c)[fy * pw + fx];
                        largest = std::max(largest, std::abs(value - shown));
                    }
            }
            ++checked;
            if (column + 1 == mbw) {
                ipu.writeRegister(regCommand, 0x40000000 | skip);
                EXPECT_EQ(ipu.readRegister(regCommand) >> 9, 0u);
            }
        }
    }
    EXPECT_EQ(checked, size_t(mbw * mbh));
    EXPECT_GT(coded, 0u);
    EXPECT_GT(duals, 0u);
    EXPECT_LE(largest, 2);
    std::printf("dual prime in a frame picture: %zu macroblocks (%zu coded, %zu dual prime), "
                "within %d\n",
                checked, coded, duals, largest);
}

} // namespace
