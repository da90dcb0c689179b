/*
 * Works out block-aware sizes, pitches and offsets for texture uploads and downloads, along with
 * clear depth, mipmap refresh and pool accounting. Sizes start from a format's block edge and
 * bytes per block: texels are rounded up to whole blocks, then turned into bytes. Plain formats
 * use an edge of 1, so the same arithmetic serves both kinds. Download offsets also depend on the
 * current pitch, which has to be set before TransferSize runs.
 */
#include "orvex/GS/GSTexture.h"

#include <cstring>

#include "orvex/common/Assertions.h"

namespace OrvexGs {

namespace {

// Rounds up, so a partly filled block counts as a whole one: 5 texels over an edge of 4 give 2.
// The divisor must not be zero, and n + d - 1 must fit in 32 bits.
std::uint32_t ceilDiv(std::uint32_t n, std::uint32_t d) {
    return (n + d - 1) / d;
}

// The mask trick holds only for a power-of-two alignment: 100 aligned to 64 is 163 with its low
// six bits cleared, 128.
std::uint32_t alignUp(std::uint32_t n, std::uint32_t alignment) {
    return (n + alignment - 1) & ~(alignment - 1);
}

} // namespace

GSTexture::~GSTexture() = default;

// The clear value holds the raw float bits, so memcpy reads them back without a numeric conversion
// or an aliasing violation.
float GSTexture::GetClearDepth() const {
    float depth;
    std::memcpy(&depth, &m_clearValue, sizeof(depth));
    return depth;
}

void GSTexture::SetClearDepth(float depth) {
    std::memcpy(&m_clearValue, &depth, sizeof(depth));
}

bool GSTexture::IsCompressedFormat(Format format) {
    // Relies on the block formats being contiguous in the enum, from Bc1 to Bc7.
    return format >= Format::Bc1 && format <= Format::Bc7;
}

int GSTexture::GetCompressedBlockSize(Format format) {
    return IsCompressedFormat(format) ? 4 : 1;
}

std::uint32_t GSTexture::GetCompressedBytesPerBlock(Format format) {
    // Bytes per texel for plain formats, per 4×4 block for block formats. The
    // depth entry serves only the pitch arithmetic of staging copies.
    static constexpr std::uint8_t kBytes[] = {1, 4, 4, 8, 8, 4, 4, 1, 2, 4, 4, 8, 16, 16, 16};
    // The enum value is the table index, so the table must follow the enum's order. One-byte
    // entries make sizeof the entry count.
    const auto index = static_cast<std::uint32_t>(format);
    if (index >= sizeof(kBytes)) {
        assertionFailed(__FILE__, __LINE__, "GSTexture::GetCompressedBytesPerBlock",
                        "Invalid texture format");
        // A non-zero fallback matters because RowLengthFromPitchForFormat divides by this result.
        return 1;
    }
    return kBytes[index];
}

std::uint32_t GSTexture::GetCompressedBytesPerRow(std::uint32_t width) const {
    const std::uint32_t edge = static_cast<std::uint32_t>(GetCompressedBlockSize());
    return ceilDiv(width, edge) * GetCompressedBytesPerBlock();
}

// Inverse of the row size calculation, in whole blocks: a pitch of 48 with 16-byte blocks is 3
// blocks, or 12 texels, even if the width was 10.
std::uint32_t GSTexture::RowLengthFromPitchForFormat(Format format, std::uint32_t pitch) {
    const std::uint32_t edge = static_cast<std::uint32_t>(GetCompressedBlockSize(format));
    return ceilDiv(pitch, GetCompressedBytesPerBlock(format)) * edge;
}

std::uint32_t GSTexture::RowLengthFromPitch(std::uint32_t pitch) const {
    return RowLengthFromPitchForFormat(m_format, pitch);
}

// The pitch covers one row of blocks, so a height of 10 in a block format needs 3 pitches.
std::uint32_t GSTexture::CalcMapSize(std::uint32_t height, std::uint32_t pitch) const {
    return ceilDiv(height, static_cast<std::uint32_t>(GetCompressedBlockSize())) * pitch;
}

std::uint32_t GSTexture::UploadByteSize(std::uint32_t width, std::uint32_t height, Format format,
                                        std::uint32_t alignment) {
    const std::uint32_t edge = static_cast<std::uint32_t>(GetCompressedBlockSize(format));
    // Each row is aligned before multiplying, the last one included: 10×10 texels in 16-byte
    // blocks take 48 bytes a row, 256 once aligned to 256, and 768 in total.
    const std::uint32_t row = ceilDiv(width, edge) * GetCompressedBytesPerBlock(format);
    return ceilDiv(height, edge) * alignUp(row, alignment);
}

void GSTexture::RefreshMipmaps() {
    if (m_needMipmapsGeneration && m_levels > 1 && !IsCompressedFormat()) {
        // Cleared before building, so a request raised during BuildMipmaps is not lost. Block
        // formats never get here and keep their flag.
        m_needMipmapsGeneration = false;
        BuildMipmaps();
    }
}

bool GSTexture::IsColorOrFloatFormat(Format format) {
    return format == Format::Rgba8 || format == Format::R32F;
}

std::uint64_t GSTexture::PoolByteSize() const {
    const std::uint64_t texels =
        static_cast<std::uint64_t>(m_width) * static_cast<std::uint64_t>(m_height);
    return m_format == Format::U8 ? texels : texels * 4;
}

GSVector4i GSTexture::BlockAlignedRect(const GSVector4i& rect) const {
    if (!IsCompressedFormat()) {
        return rect;
    }
    // Grows the rectangle outwards to 4-texel edges: left 5 becomes 4 and right 9 becomes 12.
    return {rect.left & ~3, rect.top & ~3, (rect.right + 3) & ~3, (rect.bottom + 3) & ~3};
}

GSDownloadTexture::~GSDownloadTexture() = default;

std::uint32_t GSDownloadTexture::TransferPitch(GSTexture::Format format, std::uint32_t width,
                                               std::uint32_t alignment) {
    const std::uint32_t edge =
        static_cast<std::uint32_t>(GSTexture::GetCompressedBlockSize(format));
    return alignUp(ceilDiv(width, edge) * GSTexture::GetCompressedBytesPerBlock(format), alignment);
}

// Expects right >= left and bottom >= top, since the unsigned differences would wrap. With 16-byte
// blocks and a pitch of 256, the rectangle (4, 8) to (12, 16) gives 32 row bytes, 2 rows and
// offset 2 * 256 + 16 = 528.
void GSDownloadTexture::TransferSize(const GSVector4i& rect, std::uint32_t* offset,
                                     std::uint32_t* rowBytes, std::uint32_t* rows) const {
    const std::uint32_t edge =
        static_cast<std::uint32_t>(GSTexture::GetCompressedBlockSize(m_format));
    const std::uint32_t block = GSTexture::GetCompressedBytesPerBlock(m_format);
    const auto left = static_cast<std::uint32_t>(rect.left);
    const auto top = static_cast<std::uint32_t>(rect.top);
    const auto right = static_cast<std::uint32_t>(rect.right);
    const auto bottom = static_cast<std::uint32_t>(rect.bottom);
    *rowBytes = ceilDiv(right - left, edge) * block;
    *offset = ceilDiv(top, edge) * m_currentPitch + ceilDiv(left, edge) * block;
    *rows = ceilDiv(bottom - top, edge);
}

} // namespace OrvexGs
