/*
 * Gives device backends two abstract bases: a texture the GPU samples or draws to, and a staging
 * texture whose contents the CPU can read. Each base keeps the size, format and status fields, and
 * answers questions about them without a virtual call where it can. Subclasses do the device work
 * through the pure virtual methods and write the protected fields, which the inline getters then
 * report. Pixels come back to the CPU when ReadFromTexture copies from a GSTexture into a
 * GSDownloadTexture, whose map pointer and pitch then describe the readable memory.
 */
#pragma once

// The device texture of the Orvex GS and the CPU-readable staging texture.
// Each device supplies subclasses; this base fixes the fields, the codes and
// the size arithmetic all devices share.

#include <cstdint>

namespace OrvexGs {

// Right and bottom are exclusive: {2, 0, 6, 4} is 4 wide and 4 high, covering columns 2 to 5. A
// default rectangle is empty.
struct GSVector4i {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    // Inverted rectangles count as empty too: {8, 0, 4, 4} has width() -4. Test this before
    // turning a width or height into an unsigned size.
    bool empty() const { return right <= left || bottom <= top; }
    bool operator==(const GSVector4i&) const = default;
};

// Equality compares the floats exactly, with no tolerance, so a rectangle holding a NaN is not
// even equal to itself.
struct GSVector4 {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    bool operator==(const GSVector4&) const = default;
};

struct GSVector2i {
    int x = 0;
    int y = 0;
    bool operator==(const GSVector2i&) const = default;
};

struct GSTextureMapping {
    std::uint8_t* bits = nullptr;
    std::uint32_t pitch = 0;
};

class GSTexture {
public:
    // These are bits to be combined, so a target with feedback is 2 | 4 = 6. TypeSampled is 0, the
    // absence of every bit, and cannot be tested with a mask.
    enum TextureType : std::uint8_t {
        TypeSampled = 0,
        TypeDepth = 1,
        TypeTarget = 2,
        TypeFeedback = 4,
        TypeStorage = 8,
        TypeDepthFeedback = TypeDepth | TypeFeedback,
        TypeTargetFeedback = TypeTarget | TypeFeedback,
    };

    enum class Format : std::uint8_t {
        Undefined = 0,
        Rgba8 = 1,
        Rgb10A2 = 2,
        Rgba16F = 3,
        Rgba16 = 4,
        D32S8 = 5,
        R32F = 6,
        U8 = 7,
        R16UI = 8,
        R32UI = 9,
        PrimitiveId = 10,
        Bc1 = 11,
        Bc2 = 12,
        Bc3 = 13,
        Bc7 = 14,
    };

    enum class State : std::uint8_t {
        Written = 0,
        ClearPending = 1,
        Discardable = 2,
    };

    GSTexture() = default;
    // Copying is disabled, so two objects can't end up standing for the same device texture; pass
    // textures by pointer or reference.
    GSTexture(const GSTexture&) = delete;
    GSTexture& operator=(const GSTexture&) = delete;
    virtual ~GSTexture();

    // The handle through which shaders sample the texture.
    virtual void* ShaderHandle() const = 0;
    // Uploads one level's rectangle; false when the level does not exist.
    virtual bool Update(const GSVector4i& rect, const void* data, int pitch, int level) = 0;
    // CPU write access to a rectangle; false sends the caller to Update.
    virtual bool Map(GSTextureMapping& mapping, const GSVector4i* rect, int level) = 0;
    virtual void Unmap() = 0;
    virtual void BuildMipmaps() = 0;
    // Virtual, unlike the other type queries, so a device can answer by something other than the
    // flag.
    virtual bool IsStorage() const { return (m_type & TypeStorage) != 0; }

    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    GSVector2i GetSize() const { return {m_width, m_height}; }
    int GetMipmapLevels() const { return m_levels; }
    std::uint8_t GetType() const { return m_type; }
    Format GetFormat() const { return m_format; }
    State GetState() const { return m_state; }
    void SetState(State state) { m_state = state; }
    std::uint32_t GetLastFrameUsed() const { return m_lastFrameUsed; }
    void SetLastFrameUsed(std::uint32_t frame) { m_lastFrameUsed = frame; }
    bool NeedsMipmapRebuild() const { return m_needMipmapsGeneration; }
    void SetNeedsMipmapRebuild(bool value) { m_needMipmapsGeneration = value; }
    std::uint32_t GetClearColor() const { return m_clearValue; }
    float GetClearDepth() const;
    void SetClearColor(std::uint32_t colour) { m_clearValue = colour; }
    void SetClearDepth(float depth);

    bool IsRenderTarget() const { return (m_type & TypeTarget) != 0; }
    bool IsDepthStencil() const { return (m_type & TypeDepth) != 0; }
    // The mask is 3, so a target with feedback (6) passes through its target bit, while storage
    // alone (8) does not.
    bool IsRenderTargetOrDepthStencil() const { return (m_type & (TypeTarget | TypeDepth)) != 0; }
    bool IsCompressedFormat() const { return IsCompressedFormat(m_format); }

    // Static, so the format rules can be applied before a texture exists; the overloads without
    // arguments pass in m_format.
    static bool IsCompressedFormat(Format format);
    static int GetCompressedBlockSize(Format format);
    int GetCompressedBlockSize() const { return GetCompressedBlockSize(m_format); }
    static std::uint32_t GetCompressedBytesPerBlock(Format format);
    std::uint32_t GetCompressedBytesPerBlock() const {
        return GetCompressedBytesPerBlock(m_format);
    }
    std::uint32_t GetCompressedBytesPerRow(std::uint32_t width) const;
    std::uint32_t RowLengthFromPitch(std::uint32_t pitch) const;
    static std::uint32_t RowLengthFromPitchForFormat(Format format, std::uint32_t pitch);
    std::uint32_t CalcMapSize(std::uint32_t height, std::uint32_t pitch) const;
    static std::uint32_t UploadByteSize(std::uint32_t width, std::uint32_t height, Format format,
                                        std::uint32_t alignment);
    void RefreshMipmaps();
    static bool IsColorOrFloatFormat(Format format);

    // Bytes the texture pool counts for a texture of this size and format.
    std::uint64_t PoolByteSize() const;

    // Rules every device's textures share. An update box is rounded out to
    // whole 4×4 blocks for block formats; levels run 0 .. levels-1.
    GSVector4i BlockAlignedRect(const GSVector4i& rect) const;
    // With 3 levels, 0 to 2 pass. While m_levels is still 0, every level is refused.
    bool HasLevel(int level) const { return level >= 0 && level < m_levels; }

protected:
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::int32_t m_levels = 0;
    std::uint8_t m_type = 0;
    Format m_format = Format::Undefined;
    State m_state = State::Written;
    std::uint32_t m_lastFrameUsed = 0;
    // Starts true, so a new texture reports that its mipmaps need building until the flag is
    // cleared.
    bool m_needMipmapsGeneration = true;
    // The colour accessors pass these 32 bits through unconverted.
    std::uint32_t m_clearValue = 0;
};

class GSDownloadTexture {
public:
    // Sets only size and format. The map pointer stays null, so the object begins unmapped.
    GSDownloadTexture(std::uint32_t width, std::uint32_t height, GSTexture::Format format)
        : m_width(width), m_height(height), m_format(format) {}
    GSDownloadTexture(const GSDownloadTexture&) = delete;
    GSDownloadTexture& operator=(const GSDownloadTexture&) = delete;
    virtual ~GSDownloadTexture();

    virtual void ReadFromTexture(const GSVector4i& dstRect, GSTexture* source,
                                 const GSVector4i& srcRect, int srcLevel,
                                 bool useTransferPitch) = 0;
    virtual bool Map(const GSVector4i& readRect) = 0;
    virtual void Unmap() = 0;
    virtual void FinishCopy() = 0;
    // Hands the recorded copy to the GPU without waiting for it.
    virtual void SubmitCopy() {}
    // Whether the last copy has finished, without waiting; after true, Map
    // does not wait either.
    virtual bool CopyFinished() { return true; }

    std::uint32_t GetWidth() const { return m_width; }
    std::uint32_t GetHeight() const { return m_height; }
    GSTexture::Format GetFormat() const { return m_format; }
    const std::uint8_t* GetMapPointer() const { return m_mapPointer; }
    std::uint32_t GetMapPitch() const { return m_currentPitch; }
    bool NeedsFlush() const { return m_needsFlush; }
    // Derived from the pointer, with no separate flag: a subclass has to set m_mapPointer when
    // mapping and null it when unmapping, or this answer goes stale.
    bool IsMapped() const { return m_mapPointer != nullptr; }

    static std::uint32_t TransferPitch(GSTexture::Format format, std::uint32_t width,
                                       std::uint32_t alignment);
    std::uint32_t TransferPitch(std::uint32_t width, std::uint32_t alignment) const {
        return TransferPitch(m_format, width, alignment);
    }
    void TransferSize(const GSVector4i& rect, std::uint32_t* offset, std::uint32_t* rowBytes,
                      std::uint32_t* rows) const;

protected:
    std::uint32_t m_width;
    std::uint32_t m_height;
    GSTexture::Format m_format;
    // Points to const because the mapping is for reading; m_currentPitch belongs with it, so the
    // two need to change together.
    const std::uint8_t* m_mapPointer = nullptr;
    std::uint32_t m_currentPitch = 0;
    bool m_needsFlush = false;
};

} // namespace OrvexGs
