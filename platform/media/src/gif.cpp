/*
 * Records pictures into a looping animated GIF. Opening writes the header, each added frame is
 * fitted to the recording's size, reduced to at most 256 colours, compressed with LZW and written
 * with its own palette, and closing adds the trailer. Frames are built in memory and pass through
 * one write method, which remembers a failure until the close reports it. Calls go open, add
 * frames, close; the destructor closes a recording left open.
 */
#include "media/media.h"
#include "media_internal.h"

#include "platform/log.h"
#include "platform/program_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>

namespace veskar2::media::detail {

namespace {

void putBytes(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        out.push_back(b);
    }
}

// Low byte first, as GIF stores its numbers: 300 becomes 0x2C, 0x01.
void putU16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// LZW codes packed low bit first into the 255-byte sub-blocks of GIF.
class CodeWriter {
public:
    explicit CodeWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    // The code must fit in the given number of bits. Fewer than 8 bits stay behind after a call,
    // so a 12-bit code brings the total to at most 19 and the 32-bit store cannot overflow.
    void put(unsigned code, unsigned size) {
        bits_ |= static_cast<std::uint32_t>(code) << count_;
        count_ += size;
        while (count_ >= 8) {
            byte(static_cast<std::uint8_t>(bits_ & 0xFF));
            bits_ >>= 8;
            count_ -= 8;
        }
    }
    // Pads the last byte with zero bits, writes the partly filled block and ends the data with an
    // empty one. Must be called once, after the last code.
    void finish() {
        if (count_ > 0) {
            byte(static_cast<std::uint8_t>(bits_ & 0xFF));
        }
        if (used_ > 0) {
            flushBlock();
        }
        out_.push_back(0);
    }

private:
    void byte(std::uint8_t b) {
        block_[used_++] = b;
        // Flushed as soon as it is full, because the block's length has to fit in one byte.
        if (used_ == 255) {
            flushBlock();
        }
    }
    void flushBlock() {
        out_.push_back(static_cast<std::uint8_t>(used_));
        out_.insert(out_.end(), block_, block_ + used_);
        used_ = 0;
    }
    std::vector<std::uint8_t>& out_;
    std::uint32_t bits_ = 0;
    unsigned count_ = 0;
    std::uint8_t block_[255];
    unsigned used_ = 0;
};

// GIF codes are at most 12 bits wide.
constexpr unsigned kMaxCodes = 4096;

} // namespace

// Every index must be below 1 << minCodeSize, or the table lookup leaves its row. With a
// minCodeSize of 2, clear is 4, end is 5, new strings start at 6 and codes begin 3 bits wide.
void gifCompress(const std::vector<std::uint8_t>& indices, unsigned minCodeSize,
                 std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(minCodeSize));
    CodeWriter writer(out);
    const unsigned clear = 1u << minCodeSize;
    const unsigned end = clear + 1;
    const unsigned alphabet = 1u << minCodeSize;
    // child[code * alphabet + symbol]: the code of that string plus one
    // symbol, 0 when it is not in the table yet (no string has code 0 as a
    // successor, since the roots are never added).
    std::vector<std::uint16_t> child(static_cast<std::size_t>(kMaxCodes) * alphabet, 0);
    unsigned next = end + 1;
    unsigned size = minCodeSize + 1;
    writer.put(clear, size);
    if (indices.empty()) {
        writer.put(end, size);
        writer.finish();
        return;
    }
    unsigned prefix = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const unsigned symbol = indices[i];
        std::uint16_t& slot = child[static_cast<std::size_t>(prefix) * alphabet + symbol];
        // The string is known, so it grows by this symbol and nothing is written yet.
        if (slot != 0) {
            prefix = slot;
            continue;
        }
        writer.put(prefix, size);
        // The decoder adds its entries one code late: it widens its codes
        // when the table it has reaches the next power of two.
        if (next >= (1u << size) && size < 12) {
            ++size;
        }
        // A clear before the last code, as common encoders do, so that no
        // decoder meets a full table.
        if (next < kMaxCodes - 1) {
            slot = static_cast<std::uint16_t>(next++);
        } else {
            // The clear still goes out at the current width; the decoder narrows its codes only
            // after reading it.
            writer.put(clear, size);
            std::fill(child.begin(), child.end(), 0);
            next = end + 1;
            size = minCodeSize + 1;
        }
        // The symbol that ended the match begins the next string.
        prefix = symbol;
    }
    writer.put(prefix, size);
    // The decoder adds an entry for the last string too, so the end code may need the wider size.
    if (next >= (1u << size) && size < 12) {
        ++size;
    }
    writer.put(end, size);
    writer.finish();
}

// Turns RGBA pixels into palette indices and ignores alpha. The palette is filled up with black to
// 1 << depth entries, with depth from 1 to 8.
void gifQuantize(const std::uint8_t* rgba, std::size_t pixels, std::vector<std::uint8_t>& palette,
                 std::vector<std::uint8_t>& indices, unsigned& depth) {
    indices.resize(pixels);
    palette.clear();
    // Exact colours while there are at most 256 of them.
    std::unordered_map<std::uint32_t, std::uint8_t> seen;
    bool exact = true;
    for (std::size_t i = 0; i < pixels && exact; ++i) {
        const std::uint8_t* p = rgba + i * 4;
        const std::uint32_t key = p[0] | (p[1] << 8) | (p[2] << 16);
        auto it = seen.find(key);
        if (it == seen.end()) {
            // The 257th colour gives up the exact palette; the indices set so far are all
            // rewritten below.
            if (seen.size() == 256) {
                exact = false;
                break;
            }
            it = seen.emplace(key, static_cast<std::uint8_t>(seen.size())).first;
            putBytes(palette, {p[0], p[1], p[2]});
        }
        indices[i] = it->second;
    }
    if (!exact) {
        // Otherwise 8 levels of red and green and 4 of blue, the nearest.
        palette.clear();
        for (unsigned i = 0; i < 256; ++i) {
            palette.push_back(static_cast<std::uint8_t>((i >> 5) * 255 / 7));
            palette.push_back(static_cast<std::uint8_t>(((i >> 2) & 7) * 255 / 7));
            palette.push_back(static_cast<std::uint8_t>((i & 3) * 255 / 3));
        }
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* p = rgba + i * 4;
            // Half the divisor is added to round to the nearest level. The colour (100, 100, 100)
            // gives levels 3, 3 and 1, so index 109, whose palette entry is (109, 109, 85).
            const unsigned r = (p[0] * 7u + 127) / 255;
            const unsigned g = (p[1] * 7u + 127) / 255;
            const unsigned b = (p[2] * 3u + 127) / 255;
            indices[i] = static_cast<std::uint8_t>(r << 5 | g << 2 | b);
        }
    }
    depth = 1;
    // Five colours take 15 bytes: depth 2 holds 12 and is too small, so depth becomes 3 with 8
    // entries.
    while ((1u << depth) * 3 < palette.size()) {
        ++depth;
    }
    palette.resize((std::size_t{1} << depth) * 3, 0);
}

bool GifWriter::open(const std::filesystem::path& file, int width, int height) {
    // Finishes a recording that is still running before its fields are reused.
    close();
    // The format stores width and height in 16 bits each.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) {
        log::print(log::blocks::media, "cannot record %s: the window has no usable size\n",
                   file.c_str());
        return false;
    }
    file_ = std::fopen(file.c_str(), "wb");
    if (file_ == nullptr) {
        log::print(log::blocks::media, "cannot record %s: %s\n", file.c_str(),
                   std::strerror(errno));
        return false;
    }
    path_ = file;
    width_ = width;
    height_ = height;
    frames_ = 0;
    failed_ = false;
    std::vector<std::uint8_t> head{'G', 'I', 'F', '8', '9', 'a'};
    putU16(head, static_cast<unsigned>(width));
    putU16(head, static_cast<unsigned>(height));
    putBytes(head, {0x00, 0x00, 0x00}); // no global colour table
    // Played in a loop, as recordings are shown.
    const char* loop = "NETSCAPE2.0";
    putBytes(head, {0x21, 0xFF, 0x0B});
    head.insert(head.end(), loop, loop + 11);
    // The zero count of repeats means without end.
    putBytes(head, {0x03, 0x01, 0x00, 0x00, 0x00});
    write(head);
    return !failed_;
}

void GifWriter::addFrame(const Picture& picture, unsigned delayCentiseconds) {
    if (file_ == nullptr) {
        return;
    }
    // A window resized while recording keeps the recording's size: the
    // picture is cut or padded with black at its right and bottom.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width_) * height_ * 4, 0);
    const int rows = std::min(height_, picture.height);
    const int cols = std::min(width_, picture.width);
    // The test on cols avoids taking the address of a pixel in an empty picture.
    for (int y = 0; y < rows && cols > 0; ++y) {
        std::memcpy(&rgba[static_cast<std::size_t>(y) * width_ * 4],
                    &picture.rgba[static_cast<std::size_t>(y) * picture.width * 4],
                    static_cast<std::size_t>(cols) * 4);
    }
    std::vector<std::uint8_t> palette;
    std::vector<std::uint8_t> indices;
    unsigned depth = 1;
    gifQuantize(rgba.data(), static_cast<std::size_t>(width_) * height_, palette, indices, depth);
    std::vector<std::uint8_t> out;
    putBytes(out, {0x21, 0xF9, 0x04, 0x04}); // each frame replaces the last
    putU16(out, delayCentiseconds);
    putBytes(out, {0x00, 0x00});
    out.push_back(0x2C);
    putU16(out, 0);
    putU16(out, 0);
    putU16(out, static_cast<unsigned>(width_));
    putU16(out, static_cast<unsigned>(height_));
    // The top bit announces a palette for this frame and the low bits hold depth - 1, so 256
    // colours give 0x87.
    out.push_back(static_cast<std::uint8_t>(0x80 | (depth - 1)));
    out.insert(out.end(), palette.begin(), palette.end());
    // GIF asks for a code size of at least 2, even with a palette of two colours.
    gifCompress(indices, std::max(depth, 2u), out);
    write(out);
    ++frames_;
}

// Returns true only when every write and the final flush succeeded, and false when nothing was
// open.
bool GifWriter::close() {
    if (file_ == nullptr) {
        return false;
    }
    write({0x3B});
    const bool closed = std::fclose(file_) == 0;
    // The stream is gone even if fclose failed, so the pointer must not be used again.
    file_ = nullptr;
    if (!closed || failed_) {
        log::print(log::blocks::media, "cannot write %s: %s\n", path_.c_str(),
                   std::strerror(errno));
        return false;
    }
    return true;
}

void GifWriter::write(const std::vector<std::uint8_t>& bytes) {
    // After one failure nothing more is written.
    if (!failed_ && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        failed_ = true;
    }
}

GifWriter::~GifWriter() {
    close();
}

} // namespace veskar2::media::detail
