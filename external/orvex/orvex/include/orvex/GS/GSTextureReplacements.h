#pragma once

// Texture replacements and dumps: image files under
// textures/<serial>/replacements stand in for textures the game builds in
// local memory, and textures/<serial>/dumps receives the game's textures as
// PNG files under the names a replacement must bear. All state here is
// process-wide; everything but the loader jobs runs on the GS thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvex/GS/GSRegs.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs {
class GSLocalMemory;
struct GSConfigOptions;
} // namespace OrvexGs

namespace GSTextureReplacements {

// The fields of the hash cache's 40-byte key that names are built from, in
// the cache's own order, so the cache can take this type as its key.
struct HashCacheKey {
    std::uint64_t textureHash = 0;
    std::uint64_t clutHash = 0;
    std::uint64_t tex0Bits = 0;
    std::uint64_t texaBits = 0;
    std::uint32_t regionWidth = 0;
    std::uint32_t regionHeight = 0;
    bool operator==(const HashCacheKey&) const = default;
};
static_assert(sizeof(HashCacheKey) == 40);

// A texture's region in the cache's packed form: four signed 16-bit values,
// minimum x, maximum x, minimum y, maximum y from the low half-word up.
struct SourceRegion {
    std::uint64_t bits = 0;
    std::int32_t minX() const { return static_cast<std::int16_t>(bits & 0xFFFF); }
    std::int32_t maxX() const { return static_cast<std::int16_t>((bits >> 16) & 0xFFFF); }
    std::int32_t minY() const { return static_cast<std::int16_t>((bits >> 32) & 0xFFFF); }
    std::int32_t maxY() const { return static_cast<std::int16_t>((bits >> 48) & 0xFFFF); }
    bool hasX() const { return (bits & 0xFFFFFFFFu) != 0; }
    bool hasY() const { return (bits >> 32) != 0; }
};

struct TextureName {
    std::uint64_t textureHash = 0;
    std::uint64_t clutHash = 0;
    std::uint32_t regionWidth = 0;
    std::uint32_t regionHeight = 0;
    // PSM 0-5, TW 6-9, TH 10-13, bit 14 always clear, TA0 15-22, AEM 23,
    // TA1 24-31.
    std::uint32_t formatBits = 0;
    std::uint32_t mipLevel = 0;

    std::uint32_t psm() const { return formatBits & 0x3F; }
    std::uint32_t tw() const { return (formatBits >> 6) & 0xF; }
    std::uint32_t th() const { return (formatBits >> 10) & 0xF; }
    bool operator==(const TextureName&) const = default;
};
static_assert(sizeof(TextureName) == 32);

struct TextureNameHash {
    std::size_t operator()(const TextureName& name) const noexcept;
};

// True for formats that carry a palette (their palette hash is part of the
// name).
bool PsmHasPalette(std::uint32_t psm);
TextureName NameFromKey(const HashCacheKey& key, std::uint32_t level);
HashCacheKey KeyFromName(const TextureName& name);

struct LoadedMipLevel {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::vector<std::uint8_t> pixels;
};

struct LoadedTexture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    OrvexGs::GSTexture::Format format = OrvexGs::GSTexture::Format::Undefined;
    std::uint8_t alphaMin = 0;
    std::uint8_t alphaMax = 0;
    // Bytes per row of texels, or per row of 4x4 blocks for BC formats.
    std::uint32_t pitch = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<LoadedMipLevel> mips;
};

// ---- Names and folders ----

std::optional<TextureName> NameFromFileName(const std::string& fileName);
// The file name a dump of the name and level is written under.
std::string DumpFileName(const TextureName& name, std::uint32_t level);
// The dump file's full path, making the folders on the way; empty when no
// dump can be written.
std::string MakeDumpPath(const TextureName& name, std::uint32_t level);
std::string ReplacementFolder();
std::string DumpFolder();
// The folder the serial folders lie in ("textures" beside the program by
// default).
void SetTexturesFolder(std::string folder);
const std::string& TexturesFolder();
const std::string& GameSerial();

void Rescan();
bool AnyLoaded();
bool Has(const HashCacheKey& key);
std::size_t IndexedCount();

// ---- Image readers ----

using ImageReader = bool (*)(const std::string& path, LoadedTexture& out, bool baseLevelOnly);
ImageReader FindImageReader(const std::string& path);
bool ReadPngImage(const std::string& path, LoadedTexture& out, bool baseLevelOnly);
bool ReadDdsImage(const std::string& path, LoadedTexture& out, bool baseLevelOnly);

// Largest side an image may have, so sizes stay far from any overflow.
inline constexpr std::uint32_t kMaxImageSide = 16384;

// A replacement may be at most this many times its texture on a side (the
// largest upscale), and never more than kMaxReplacementSide.
inline constexpr std::uint32_t kReplacementScaleLimit = 8;
inline constexpr std::uint32_t kMaxReplacementSide = 8192;
// The largest width (from TW) or height (from TH) a replacement of that
// texture may have.
std::uint32_t ReplacementSideLimit(std::uint32_t sizeLog2);
// The size an image file gives in its header, read without decoding it;
// nothing when the header cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ReadImageSize(const std::string& path);

struct DdsImageInfo {
    std::uint32_t blockSize = 1;
    std::uint32_t bytesPerBlock = 4;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t levels = 1;
    OrvexGs::GSTexture::Format format = OrvexGs::GSTexture::Format::Undefined;
    std::uint64_t dataOffset = 0;
    std::uint64_t firstLevelSize = 0;
    std::uint32_t pitch = 0;
    // Turns a level into RGBA8 in place; may change the pitch.
    void (*convert)(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& pixels,
                    std::uint32_t& pitch) = nullptr;
};

// Which block formats the device can sample.
struct BlockFormatSupport {
    bool bc1To3 = false;
    bool bc7 = false;
};
// What the current device can sample; nothing without a device.
BlockFormatSupport DeviceBlockFormatSupport();
// Replaces the device's answer (tests, tools); cleared by passing nothing.
void OverrideBlockFormatSupport(std::optional<BlockFormatSupport> support);

std::optional<DdsImageInfo> ParseDdsHeader(std::FILE* file);
std::optional<DdsImageInfo> ParseDdsHeader(std::FILE* file, BlockFormatSupport support);
std::uint32_t FullMipCount(std::uint32_t width, std::uint32_t height);

// ---- BC block decoders (16 RGBA8 texels, red in the lowest byte) ----

void DecodeBc1Block(std::uint32_t x, std::uint32_t y, std::uint32_t pitch,
                    const std::uint8_t* block, std::uint8_t* dst);
void DecodeBc2Block(std::uint32_t x, std::uint32_t y, std::uint32_t pitch,
                    const std::uint8_t* block, std::uint8_t* dst);
void DecodeBc3Block(std::uint32_t x, std::uint32_t y, std::uint32_t pitch,
                    const std::uint8_t* block, std::uint8_t* dst);
// False (and 16 texels of 0) for a block without a valid mode.
bool DecodeBc7Block(const std::uint8_t* block, std::uint8_t* dst);

// ---- Loading ----

void MeasureAlphaRange(LoadedTexture& texture);
std::optional<LoadedTexture> ReadReplacementFile(const TextureName& name, const std::string& path,
                                                 bool baseLevelOnly);
OrvexGs::GSTexture* MakeDeviceTexture(const LoadedTexture& texture, bool mipmaps);
// A new device texture for the key's replacement, or null (then `pending`
// tells whether a background load is under way).
OrvexGs::GSTexture* Find(const HashCacheKey& key, bool mipmaps, bool& pending,
                         std::uint8_t alphaRange[2]);
// The caller holds the loaded-images lock (LoadedLockForTests in tests).
void QueueAsyncReplacementTextureLoad(const TextureName& name, const std::string& path,
                                      bool mipmaps, bool preload);
void TakeLoaded();
void PreloadAllReplacements();
void ForgetReplacements();

// Receives each texture finished in the background at the vsync hand-over;
// it takes the texture over. Without one the texture goes back to the pool.
using HashCacheInjector = std::function<void(const HashCacheKey& key, OrvexGs::GSTexture* texture,
                                             std::uint8_t alphaMin, std::uint8_t alphaMax)>;
void SetHashCacheInjector(HashCacheInjector injector);

// Bytes the decoded images take, BC images counted as 4 bytes a texel, mip
// levels left out.
std::uint64_t LoadedMemoryBytes();
// The decoded images are kept within this many bytes of pixels (all levels):
// the oldest go first and are read again when asked for; an image alone past
// it is not kept.
inline constexpr std::uint64_t kLoadedBytesLimit = std::uint64_t{1} << 30;
void SetLoadedBytesLimitForTest(std::uint64_t bytes);
std::size_t LoadedCount();
std::size_t PendingCount();

// ---- Loader thread and lifecycle ----

void PostLoaderJob(std::function<void()> job, bool priority);
void LaunchLoaderThread();
void HaltLoaderThread();
bool LoaderThreadRunning();
std::size_t QueuedJobCount();
void DropQueuedWork();
void ForgetDumpedNames();
void Start();
void Stop();
void OnConfigChange(const OrvexGs::GSConfigOptions& previous);

// ---- Dumps ----

void DumpTexture(const HashCacheKey& key, OrvexGs::GIFRegTEX0 tex0, OrvexGs::GIFRegTEXA texa,
                 SourceRegion region, const OrvexGs::GSLocalMemory& mem, std::uint32_t level);
bool WriteRgbaPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                  const std::uint8_t* texels, std::uint32_t pitch);

// ---- Test hooks ----

// Runs on the loader thread before each job; a test can hold a job there.
void SetLoaderJobHook(std::function<void()> hook);

} // namespace GSTextureReplacements
