/*
 * Backs a GS device with CPU memory, so tests can read what passes did to textures and in what
 * order they ran. Each texture holds a byte vector per level, a clear stays a pending state until
 * MaterializeClear writes it out, and a process-wide set tracks the textures that exist.
 * StretchRect, CopyRectangle and the download texture move real bytes; the other passes just log
 * or keep their arguments. Hardware draws are recorded first, then optionally run through the
 * shared draw sequence, which calls back into the logging steps near the end. Textures passed in
 * are cast to FakeGSTexture unchecked, so they must have been made as that type.
 */
#include "fake_gs_device.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vxtest {

using OrvexGs::GSTexture;
using OrvexGs::GSVector4;
using OrvexGs::GSVector4i;

int FakeGSTexture::liveCount = 0;

// The set is built on first use, so a texture made during static initialisation elsewhere still
// finds it ready. The constructor and destructor keep it in step with liveCount, and neither takes
// a lock, so textures must not be made or destroyed on two threads at once.
std::unordered_set<FakeGSTexture*>& FakeGSTexture::Live() {
    static std::unordered_set<FakeGSTexture*> live;
    return live;
}

FakeGSTexture::FakeGSTexture(int type, int width, int height, int levels, Format format) {
    m_type = static_cast<std::uint8_t>(type);
    m_width = width;
    m_height = height;
    m_levels = levels;
    m_format = format;
    // Only sizes are worked out here, and the members above must be set first because LevelPitch
    // reads them. Rows count whole blocks, rounded up: with a block edge of 4, a height of 10
    // gives heights 10, 5 and 2 for the first three levels, and so 3, 2 and 1 rows.
    for (int level = 0; level < levels; ++level) {
        const int edge = GetCompressedBlockSize();
        const int h = std::max(1, height >> level);
        const std::size_t rows = static_cast<std::size_t>((h + edge - 1) / edge);
        levelBytes_.push_back(rows * LevelPitch(level));
    }
    // Every level starts as an empty vector, which Storage takes to mean that its bytes have not
    // been made yet.
    levels_.resize(levelBytes_.size());
    ++liveCount;
    Live().insert(this);
}

FakeGSTexture::~FakeGSTexture() {
    --liveCount;
    Live().erase(this);
}

// This is const, with a mutable levels_, so that read-only callers such as Texel32 can trigger the
// allocation too. Nothing in the class resizes a level once it is filled, so a pointer handed out
// by Map stays good for the life of the texture. The level is not checked here; Update and Map ask
// HasLevel first.
std::vector<std::uint8_t>& FakeGSTexture::Storage(int level) const {
    const auto index = static_cast<std::size_t>(level);
    std::vector<std::uint8_t>& bytes = levels_[index];
    if (bytes.empty()) {
        bytes.assign(levelBytes_[index], 0);
    }
    return bytes;
}

// Only level 0 is filled. A texture whose format is not four bytes per texel is left alone and
// stays in ClearPending.
void FakeGSTexture::MaterializeClear() {
    if (m_state != State::ClearPending || GetCompressedBytesPerBlock() != 4) {
        return;
    }
    std::uint32_t v = m_clearValue;
    if (IsDepthStencil() || m_format == Format::R32F) {
        const double d = static_cast<double>(GetClearDepth()) * 4294967296.0;
        // The depth is scaled by 2^32, so 0.5 becomes 0x80000000. A depth of 1.0 would give
        // 4294967296, one more than 32 bits can hold, and converting that is undefined, so
        // anything from 4294967295 up becomes 0xFFFFFFFF.
        v = d >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(d);
    }
    std::vector<std::uint8_t>& level = Storage(0);
    for (std::size_t i = 0; i + 4 <= level.size(); i += 4) {
        std::memcpy(level.data() + i, &v, 4);
    }
    // Leaving ClearPending makes a second call return at once; otherwise it would paint the clear
    // over texels written since.
    m_state = State::Written;
}

// The width is held at 1 or more because small levels shift down to nothing: level 4 of a texture
// 8 wide would be 8 >> 4 = 0.
std::uint32_t FakeGSTexture::LevelPitch(int level) const {
    return GetCompressedBytesPerRow(static_cast<std::uint32_t>(std::max(1, m_width >> level)));
}

// Reads level 0 as four-byte texels without checking the coordinates. It looks at the stored bytes
// alone, so a pending clear shows up only after MaterializeClear has run. The memcpy avoids an
// aliased or misaligned 32-bit read.
std::uint32_t FakeGSTexture::Texel32(int x, int y) const {
    std::uint32_t v = 0;
    std::memcpy(&v,
                Storage(0).data() + static_cast<std::size_t>(y) * LevelPitch(0) +
                    static_cast<std::size_t>(x) * 4,
                4);
    return v;
}

bool FakeGSTexture::Update(const GSVector4i& rect, const void* data, int pitch, int level) {
    if (!HasLevel(level)) {
        return false;
    }
    // An upload is counted once its level is known to exist, so one refused by the bounds test
    // below still counts.
    ++updates;
    const GSVector4i r = BlockAlignedRect(rect);
    const int edge = GetCompressedBlockSize();
    const std::uint32_t rowBytes = GetCompressedBytesPerRow(static_cast<std::uint32_t>(r.width()));
    const std::uint32_t dstPitch = LevelPitch(level);
    const int levelW = std::max(1, m_width >> level);
    const int levelH = std::max(1, m_height >> level);
    // The limits are the level's size rounded up to whole blocks, because the last block may hang
    // over the edge. With an edge of 4, a level 10 wide accepts a right side of up to (10 + 3) / 4
    // * 4 = 12.
    if (r.left < 0 || r.top < 0 || r.right > ((levelW + edge - 1) / edge) * edge ||
        r.bottom > ((levelH + edge - 1) / edge) * edge) {
        return false;
    }
    std::uint8_t* dst = Storage(level).data();
    const auto* src = static_cast<const std::uint8_t*>(data);
    const std::uint32_t colBytes = GetCompressedBytesPerRow(static_cast<std::uint32_t>(r.left));
    // One pass copies one row of blocks, and a partial last block counts as a row: a height of 10
    // with an edge of 4 gives 2 + 1 = 3 passes. The source pitch is therefore the distance between
    // block rows, not texel rows.
    for (int row = 0; row < r.height() / edge + (r.height() % edge != 0); ++row) {
        std::memcpy(dst + static_cast<std::size_t>(r.top / edge + row) * dstPitch + colBytes,
                    src + static_cast<std::size_t>(row) * static_cast<std::size_t>(pitch),
                    rowBytes);
    }
    // New level 0 texels make the smaller levels stale; an upload to a smaller level does not ask
    // for them to be rebuilt.
    if (level == 0) {
        m_needMipmapsGeneration = true;
    }
    m_state = State::Written;
    return true;
}

// Hands out a pointer straight into the level's storage, so the caller's writes land at once and
// Unmap has nothing to copy. A refused map leaves `maps` and the mapping untouched. The `mapped`
// flag covers the whole texture, so a second level cannot be mapped until the first is unmapped.
bool FakeGSTexture::Map(OrvexGs::GSTextureMapping& mapping, const GSVector4i* rect, int level) {
    if (refuseMap || !HasLevel(level)) {
        return false;
    }
    if (mapped) {
        // A second map of a mapped texture maps once.
        return false;
    }
    ++maps;
    const GSVector4i r =
        rect != nullptr ? BlockAlignedRect(*rect) : GSVector4i{0, 0, m_width, m_height};
    const int edge = GetCompressedBlockSize();
    mapping.pitch = LevelPitch(level);
    // Only the rectangle's top left corner matters: bits points at its first block, while the
    // pitch stays that of the whole level.
    mapping.bits = Storage(level).data() + static_cast<std::size_t>(r.top / edge) * mapping.pitch +
                   GetCompressedBytesPerRow(static_cast<std::uint32_t>(r.left));
    mapped = true;
    if (level == 0) {
        m_needMipmapsGeneration = true;
    }
    return true;
}

// Marks the texture as written whether or not the caller stored anything through the mapping.
void FakeGSTexture::Unmap() {
    mapped = false;
    m_state = State::Written;
}

// The buffer is sized in the body because bytes_ is declared before pitch_; in the initialiser
// list it would be built before the pitch was known.
FakeGSDownloadTexture::FakeGSDownloadTexture(std::uint32_t width, std::uint32_t height,
                                             GSTexture::Format format)
    : GSDownloadTexture(width, height, format), pitch_(TransferPitch(width, 64)) {
    bytes_.resize(static_cast<std::size_t>(pitch_) * height);
}

FakeGSDownloadTexture::~FakeGSDownloadTexture() {
    if (IsMapped()) {
        Unmap();
    }
}

// Copies straight away, using the size of srcRect and just the position of dstRect. Both sides are
// stepped with this texture's bytes per texel, so the source format must have the same texel size.
// The last argument is ignored, and rows are always laid out with pitch_.
void FakeGSDownloadTexture::ReadFromTexture(const GSVector4i& dstRect, GSTexture* source,
                                            const GSVector4i& srcRect, int srcLevel, bool) {
    auto* tex = static_cast<FakeGSTexture*>(source);
    const std::uint32_t bpp = GSTexture::GetCompressedBytesPerBlock(m_format);
    const std::uint32_t srcPitch = tex->LevelPitch(srcLevel);
    const std::vector<std::uint8_t>& level = tex->Level(srcLevel);
    for (int y = 0; y < srcRect.height(); ++y) {
        std::memcpy(bytes_.data() + static_cast<std::size_t>(dstRect.top + y) * pitch_ +
                        static_cast<std::size_t>(dstRect.left) * bpp,
                    level.data() + static_cast<std::size_t>(srcRect.top + y) * srcPitch +
                        static_cast<std::size_t>(srcRect.left) * bpp,
                    static_cast<std::size_t>(srcRect.width()) * bpp);
    }
    // The bytes have already arrived, but the flag is raised so that callers go through the same
    // flush step as with a delayed copy; FinishCopy lowers it.
    m_needsFlush = true;
}

// The requested rectangle is ignored: the pointer is to the start of the buffer, so callers must
// add their own offset using the current pitch.
bool FakeGSDownloadTexture::Map(const GSVector4i&) {
    if (IsMapped()) {
        return true;
    }
    m_mapPointer = bytes_.data();
    m_currentPitch = pitch_;
    return true;
}

void FakeGSDownloadTexture::Unmap() {
    m_mapPointer = nullptr;
}

FakeGSDevice::FakeGSDevice(int maxTextureSize) {
    m_name = "Fake";
    m_maxTextureSize = maxTextureSize;
}

// Destroy is called here because, once the base destructor runs, virtual calls no longer reach
// this class's overrides.
FakeGSDevice::~FakeGSDevice() {
    Destroy();
}

GSTexture* FakeGSDevice::AllocateSurface(int type, int width, int height, int levels,
                                         GSTexture::Format format) {
    log(fmt::format("AllocateSurface {} {}x{} {} {}", type, width, height, levels,
                    static_cast<int>(format)));
    // The request is logged before this test, so a refused one leaves a line in the log but is not
    // added to `allocations`. After FailAllocations(2), two calls return null and the third
    // succeeds.
    if (failAllocations_ > 0) {
        --failAllocations_;
        return nullptr;
    }
    ++allocations;
    return new FakeGSTexture(type, width, height, levels, format);
}

// All three entries of sTex, sRect and dRect are read, so the arrays must be full length even when
// a source is null. Rectangles are copied, while textures are kept as bare pointers that do not
// keep them alive.
void FakeGSDevice::RunMergeShader(GSTexture* sTex[3], const GSVector4* sRect, GSTexture* dTex,
                                  const GSVector4* dRect, std::uint64_t pmode, std::uint64_t extbuf,
                                  std::uint32_t bgColour, bool linear) {
    log("RunMergeShader");
    MergePass pass{};
    for (int i = 0; i < 3; ++i) {
        pass.sources[i] = sTex[i];
        pass.sRect[i] = sRect[i];
        pass.dRect[i] = dRect[i];
    }
    pass.pmode = pmode;
    pass.extbuf = extbuf;
    pass.bgColour = bgColour;
    pass.target = dTex;
    pass.linear = linear;
    mergePasses.push_back(pass);
}

void FakeGSDevice::RunInterlaceShader(GSTexture* sTex, const GSVector4&, GSTexture* dTex,
                                      const GSVector4& dRect, int shader, bool,
                                      const float constants[4]) {
    log(fmt::format("RunInterlaceShader {}", shader));
    InterlacePass pass{
        shader, dRect, {constants[0], constants[1], constants[2], constants[3]}, sTex, dTex};
    interlacePasses.push_back(pass);
}

void FakeGSDevice::DoFXAA(GSTexture*, GSTexture*) {
    log("DoFXAA");
}

void FakeGSDevice::RunShadeBoostShader(GSTexture*, GSTexture*, const float[4]) {
    log("RunShadeBoostShader");
}

bool FakeGSDevice::RunSharpenShader(GSTexture*, GSTexture*, bool sharpenOnly,
                                    const std::uint32_t constants[10]) {
    log(fmt::format("RunSharpenShader {}", sharpenOnly ? 1 : 0));
    // The size is taken from the member array, 10 * 4 = 40 bytes, since the parameter is really a
    // pointer and its sizeof would be the pointer's.
    std::memcpy(sharpenConstants, constants, sizeof(sharpenConstants));
    return sharpenResult;
}

namespace {

// Keeps the top five bits of each colour and the top bit of alpha. For 0xFF8040C8 the fields are
// 25, 8, 16 and 1, which pack to 0xC119.
std::uint32_t packRgb5a1(std::uint32_t c) {
    return ((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10) |
           (((c >> 31) & 1) << 15);
}

// Puts the fields back at the top of their bytes and leaves the low bits zero, so a round trip
// loses precision: 0xC119 gives 0x808040C8, and a full 31 comes back as 248, not 255.
std::uint32_t unpackRgb5a1(std::uint32_t d) {
    return ((d & 0x1F) << 3) | (((d >> 5) & 0x1F) << 11) | (((d >> 10) & 0x1F) << 19) |
           (((d >> 15) & 1) << 31);
}

// The caller must keep `a` within 0 to 255, as higher bits are shifted out and the alpha would
// wrap.
std::uint32_t withAlpha(std::uint32_t c, std::uint32_t a) {
    return (c & 0x00FFFFFFu) | (a << 24);
}

// One texel through a convert shader; false for shaders the fake leaves to
// the call log.
bool convertTexel(OrvexGs::ShaderConvert shader, std::uint32_t in, std::uint32_t& out) {
    using OrvexGs::ShaderConvert;
    switch (shader) {
    // Depth texels are 32-bit integers here, so moving between depth and RGBA8 is a plain copy of
    // the bits.
    case ShaderConvert::COPY:
    case ShaderConvert::TRANSPARENCY_FILTER:
    case ShaderConvert::DEPTH_COPY:
    case ShaderConvert::DEPTH32_TO_32_BITS:
    case ShaderConvert::RGBA8_TO_DEPTH32:
    case ShaderConvert::DEPTH32_TO_RGBA8:
        out = in;
        return true;
    // The top byte is dropped, so 0x12345678 becomes 0x00345678.
    case ShaderConvert::RGBA8_TO_DEPTH24:
    case ShaderConvert::DEPTH32_TO_DEPTH24:
    case ShaderConvert::DEPTH32_TO_RGB8:
        out = in & 0x00FFFFFF;
        return true;
    case ShaderConvert::RGBA8_TO_DEPTH16:
        out = in & 0xFFFF;
        return true;
    case ShaderConvert::RGB5A1_TO_DEPTH16:
        out = packRgb5a1(in);
        return true;
    case ShaderConvert::DEPTH16_TO_RGB5A1:
        out = unpackRgb5a1(in & 0xFFFF);
        return true;
    case ShaderConvert::RTA_CORRECTION:
        // Rescales alpha so that 128 becomes full: 64 gives (64 * 255 + 64) / 128 = 128, and 128
        // gives 255. Inputs above 128 would pass 255 (200 gives 398), hence the cap.
        out = withAlpha(in, std::min(255u, ((in >> 24) * 255 + 64) / 128));
        return true;
    case ShaderConvert::RTA_DECORRECTION:
        // The way back: 255 gives (255 * 128 + 127) / 255 = 128, and 128 gives 64, so an alpha of
        // 64 survives the round trip.
        out = withAlpha(in, ((in >> 24) * 128 + 127) / 255);
        return true;
    default:
        return false;
    }
}

} // namespace

void FakeGSDevice::StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex,
                               const GSVector4& dRect, OrvexGs::GSConvertConfig config,
                               bool linear) {
    log(fmt::format("StretchRect shader={} mask={} depth={} linear={}",
                    static_cast<int>(config.Shader()), config.WriteMask(),
                    config.DepthOutput() ? 1 : 0, linear ? 1 : 0));
    // Converting a zero texel is just a way to ask whether the shader is supported. An unsupported
    // shader, a missing texture or a format that is not four plain bytes ends the call with the
    // log line alone. The null tests must stay first, as the later ones use the textures.
    std::uint32_t probe = 0;
    if (sTex == nullptr || dTex == nullptr || !convertTexel(config.Shader(), 0, probe) ||
        GSTexture::GetCompressedBytesPerBlock(sTex->GetFormat()) != 4 ||
        GSTexture::GetCompressedBytesPerBlock(dTex->GetFormat()) != 4 ||
        sTex->IsCompressedFormat() || dTex->IsCompressedFormat()) {
        return;
    }
    auto* src = static_cast<FakeGSTexture*>(sTex);
    auto* dst = static_cast<FakeGSTexture*>(dTex);
    // The target's clear is written out as well, because texels outside dRect and channels the
    // mask leaves out must keep the cleared value once the state becomes Written.
    src->MaterializeClear();
    dst->MaterializeClear();
    // Colour outputs keep the channels the mask leaves out; depth outputs
    // are written whole.
    std::uint32_t keep = 0;
    if (!dst->IsDepthStencil() && dst->GetFormat() != GSTexture::Format::R32F) {
        for (std::uint32_t c = 0; c < 4; ++c) {
            // Each channel missing from the mask adds its byte to `keep`: a mask of 7 leaves out
            // the fourth channel and gives 0xFF000000.
            if ((config.WriteMask() & (1u << c)) == 0) {
                keep |= 0xFFu << (c * 8);
            }
        }
    }
    // The loops stay inside the target. An empty or reversed dRect gives no passes, so the
    // divisions by its width and height below are not reached with zero.
    const int x0 = std::max(0, static_cast<int>(dRect.left));
    const int y0 = std::max(0, static_cast<int>(dRect.top));
    const int x1 = std::min(dst->GetWidth(), static_cast<int>(dRect.right));
    const int y1 = std::min(dst->GetHeight(), static_cast<int>(dRect.bottom));
    // Pitches and rows are taken once: a full-target pass is a few hundred
    // thousand texels, and the fuzzers make many of them.
    const std::size_t srcPitch = src->LevelPitch(0);
    const std::size_t dstPitch = dst->LevelPitch(0);
    const std::uint8_t* const srcBase = src->Level(0).data();
    std::uint8_t* const dstBase = dst->Level(0).data();
    for (int y = y0; y < y1; ++y) {
        // Samples at the texel's centre, measured from the unclipped dRect so that clipping does
        // not shift the picture. With dRect from 0 to 4, sRect from 0 to 1 and a source 8 high, y
        // = 1 gives 1.5 / 4 = 0.375 and so source row 3. Coordinates outside the source repeat its
        // edge row.
        const float v = sRect.top + (sRect.bottom - sRect.top) *
                                        ((y - dRect.top + 0.5f) / (dRect.bottom - dRect.top));
        const int sy = std::clamp(static_cast<int>(v * src->GetHeight()), 0, src->GetHeight() - 1);
        const std::uint8_t* const srcRow = srcBase + static_cast<std::size_t>(sy) * srcPitch;
        std::uint8_t* const dstRow = dstBase + static_cast<std::size_t>(y) * dstPitch;
        for (int x = x0; x < x1; ++x) {
            const float u = sRect.left + (sRect.right - sRect.left) *
                                             ((x - dRect.left + 0.5f) / (dRect.right - dRect.left));
            const int sx =
                std::clamp(static_cast<int>(u * src->GetWidth()), 0, src->GetWidth() - 1);
            std::uint32_t in = 0;
            std::memcpy(&in, srcRow + static_cast<std::size_t>(sx) * 4, 4);
            std::uint32_t texel = 0;
            convertTexel(config.Shader(), in, texel);
            std::uint8_t* p = dstRow + static_cast<std::size_t>(x) * 4;
            std::uint32_t before = 0;
            std::memcpy(&before, p, 4);
            texel = (texel & ~keep) | (before & keep);
            std::memcpy(p, &texel, 4);
        }
    }
    dst->SetState(GSTexture::State::Written);
}

void FakeGSDevice::DrawStretchBatch(const OrvexGs::GSStretchRect* rects, std::uint32_t count,
                                    GSTexture* dTex, OrvexGs::GSConvertConfig config) {
    log(fmt::format("MultiStretchRects {} shader={}", count, static_cast<int>(config.Shader())));
    // The qualified name runs the base class's batch code; a plain call would come back here
    // without end.
    OrvexGs::GSDevice::DrawStretchBatch(rects, count, dTex, config);
}

// Replaces the whole feature word, so bits given to SetFeatures earlier are lost; a test wanting
// extra bits must set them afterwards.
void FakeGSDevice::SetProfile(Profile profile) {
    using F = OrvexGs::GSDeviceFeatures;
    switch (profile) {
    case Profile::Vulkan:
        api_ = GraphicsApi::Vulkan;
        // Texture barriers, primitive ids and stencil.
        m_features.bits = F::kDepthFeedback | F::kBc1To3 | F::kBc7 | F::kCasSupported | (1u << 2) |
                          (1u << 3) | (1u << 12);
        break;
    case Profile::D3D11:
        api_ = GraphicsApi::D3D11;
        // Barriers by copying the target, stencil, no primitive ids.
        m_features.bits = F::kBc1To3 | F::kBc7 | (1u << 4) | (1u << 12);
        break;
    case Profile::D3D12:
        api_ = GraphicsApi::D3D12;
        // Barriers by copying, primitive ids and stencil.
        m_features.bits = F::kAvoidTextureReuse | F::kBc1To3 | F::kBc7 | F::kCasSupported |
                          (1u << 2) | (1u << 4) | (1u << 12);
        break;
    }
}

// Takes every live texture and leaves out those found in the pool lists. The live set is shared by
// the whole process, so textures of another device, or ones a test built directly, are returned
// too. The order is unspecified.
std::vector<FakeGSTexture*> FakeGSDevice::LentTextures() const {
    std::unordered_set<const GSTexture*> pooled;
    for (const auto& list : m_pool) {
        // The lists link their entries by index, and index 0 marks the end.
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            pooled.insert(list.Value(i));
        }
    }
    std::vector<FakeGSTexture*> lent;
    for (FakeGSTexture* t : FakeGSTexture::Live()) {
        if (pooled.count(t) == 0) {
            lent.push_back(t);
        }
    }
    return lent;
}

std::uint64_t FakeGSDevice::PooledCount() const {
    return static_cast<std::uint64_t>(m_pool[0].Size()) + m_pool[1].Size();
}

// One set spans all the lists, so a texture held once in each of two lists is also reported.
bool FakeGSDevice::PoolHasDuplicates() const {
    std::unordered_set<const GSTexture*> seen;
    for (const auto& list : m_pool) {
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            if (!seen.insert(list.Value(i)).second) {
                return true;
            }
        }
    }
    return false;
}

bool FakeGSDevice::UpdatePresentWindow() {
    log("UpdatePresentWindow");
    return AcquireWindow(false);
}

void FakeGSDevice::ResizeWindow(int width, int height, float scale) {
    log(fmt::format("ResizeWindow {}x{} {}", width, height, scale));
    m_windowInfo.surfaceWidth = width;
    m_windowInfo.surfaceHeight = height;
    m_windowInfo.surfaceScale = scale;
}

OrvexGs::GSDevice::PresentResult FakeGSDevice::BeginPresent(bool frameSkip) {
    log(fmt::format("BeginPresent {}", frameSkip ? 1 : 0));
    // A skipped frame takes priority over nextPresent, which is not used up and answers each later
    // call until a test changes it.
    return frameSkip ? PresentResult::FrameSkipped : nextPresent;
}

void FakeGSDevice::SetVSyncMode(OrvexGs::PresentSyncMode mode, bool allowPresentThrottle) {
    log(fmt::format("SetVSyncMode {} {}", static_cast<int>(mode), allowPresentThrottle ? 1 : 0));
    m_vsyncMode = mode;
    m_allowPresentThrottle = allowPresentThrottle;
}

OrvexGs::GSDownloadTexture* FakeGSDevice::CreateDownloadTexture(std::uint32_t width,
                                                                std::uint32_t height,
                                                                GSTexture::Format format) {
    log(fmt::format("CreateDownloadTexture {}x{}", width, height));
    if (failDownloads_ > 0) {
        --failDownloads_;
        return nullptr;
    }
    return new FakeGSDownloadTexture(width, height, format);
}

void FakeGSDevice::CopyRectangle(GSTexture* sTex, GSTexture* dTex, const GSVector4i& rect,
                                 std::uint32_t destX, std::uint32_t destY) {
    log(fmt::format("CopyRectangle {},{},{},{} -> {},{}", rect.left, rect.top, rect.right,
                    rect.bottom, destX, destY));
    // Returns before either texture's pending clear or state is touched.
    if (rect.empty()) {
        return;
    }
    if (sTex->GetState() == GSTexture::State::ClearPending &&
        dTex->IsRenderTargetOrDepthStencil()) {
        // True when the copy replaces every texel of the target. For a 640x448 target, a rectangle
        // of that size from 0,0 to 0,0 is whole; the same rectangle placed at 0,1 is not.
        const bool whole = destX == 0 && destY == 0 && rect.left == 0 && rect.top == 0 &&
                           rect.width() == dTex->GetWidth() && rect.height() == dTex->GetHeight();
        // When this returns true the clear has been dealt with as state and no texels are needed;
        // otherwise the copy goes on below with both clears written out.
        if (CopyClearState(sTex, dTex, whole)) {
            return;
        }
    }
    auto* src = static_cast<FakeGSTexture*>(sTex);
    auto* dst = static_cast<FakeGSTexture*>(dTex);
    src->MaterializeClear();
    dst->MaterializeClear();
    const std::uint32_t bpp = GSTexture::GetCompressedBytesPerBlock(src->GetFormat());
    for (int y = 0; y < rect.height(); ++y) {
        std::memcpy(dst->Level(0).data() + (destY + y) * dst->LevelPitch(0) + destX * bpp,
                    src->Level(0).data() +
                        static_cast<std::size_t>(rect.top + y) * src->LevelPitch(0) +
                        static_cast<std::size_t>(rect.left) * bpp,
                    static_cast<std::size_t>(rect.width()) * bpp);
    }
    dst->SetState(GSTexture::State::Written);
}

void FakeGSDevice::PresentTexture(GSTexture*, const GSVector4&, GSTexture*, const GSVector4&,
                                  OrvexGs::PresentShader shader, float, bool) {
    log(fmt::format("PresentTexture {}", static_cast<int>(shader)));
}

void FakeGSDevice::RefreshPaletteTexture(GSTexture*, float, int, int, GSTexture*, std::uint32_t,
                                         std::uint32_t count, bool) {
    log(fmt::format("RefreshPaletteTexture {}", count));
}

void FakeGSDevice::ConvertToPaletteIndices(GSTexture*, float, int, int, std::uint32_t,
                                           std::uint32_t spsm, GSTexture*, std::uint32_t,
                                           std::uint32_t) {
    log(fmt::format("ConvertToPaletteIndices {}", spsm));
}

void FakeGSDevice::DownsampleFiltered(GSTexture*, GSTexture*, std::uint32_t factor,
                                      const OrvexGs::GSVector2i& clampMin, const GSVector4&) {
    log(fmt::format("DownsampleFiltered {} offset={},{}", factor, clampMin.x, clampMin.y));
}

// The draw is kept before the sequence runs, since that takes the setup by non-const reference and
// could change it. The copied setup still holds the caller's pointers, so tests should read
// geometry from the vectors beside it, which stay valid after the call.
void FakeGSDevice::ExecuteHardwareDraw(OrvexGs::GSHardwareDrawSetup& setup) {
    log("ExecuteHardwareDraw");
    KeptDraw kept;
    kept.setup = setup;
    if (setup.vertices != nullptr) {
        kept.vertices.assign(setup.vertices, setup.vertices + setup.vertex_count);
    }
    if (setup.indices != nullptr) {
        kept.indices.assign(setup.indices, setup.indices + setup.index_count);
    }
    draws.push_back(std::move(kept));
    // Passing the device itself makes the sequence call the "HW" steps below. Without the flag,
    // lastDecisions keeps its earlier value.
    if (runHardwareSequence)
        lastDecisions = OrvexGs::RunHardwareDrawSequence(setup, *this, "FAKE: ");
}

namespace {

std::string rectText(const OrvexGs::GSVector4i& r) {
    return fmt::format("{},{},{},{}", r.left, r.top, r.right, r.bottom);
}

const char* passName(OrvexGs::GSHardwarePass pass) {
    switch (pass) {
    case OrvexGs::GSHardwarePass::Main:
        return "Main";
    case OrvexGs::GSHardwarePass::PrimId:
        return "PrimId";
    case OrvexGs::GSHardwarePass::BlendSecond:
        return "BlendSecond";
    case OrvexGs::GSHardwarePass::AlphaSecond:
        return "AlphaSecond";
    }
    // Reached only by a value outside the four enumerators, so the log still gets a printable
    // name.
    return "?";
}

} // namespace

// This and the next two return real textures, although the steps that would draw into them merely
// log.
GSTexture* FakeGSDevice::CreateColclipTarget(int width, int height) {
    log("HW CreateColclip");
    return CreateFeedbackTarget(width, height, GSTexture::Format::Rgba16, false, true);
}

GSTexture* FakeGSDevice::CreateDateImage(int width, int height) {
    log("HW CreateDateImage");
    return CreateRenderTarget(width, height, GSTexture::Format::PrimitiveId, false, true);
}

GSTexture* FakeGSDevice::CreateColourCopy(int width, int height, GSTexture::Format format) {
    log("HW CreateCopy");
    return CreateSampledTexture(width, height, 1, format, true);
}

// Writes no log line, unlike the steps around it; use LentTextures or PooledCount to see whether a
// texture was given back.
void FakeGSDevice::ReturnTexture(GSTexture* tex) {
    ReturnToPool(tex);
}

void FakeGSDevice::FillColclip(GSTexture*, GSTexture*, const GSVector4i& area) {
    log("HW FillColclip " + rectText(area));
}

void FakeGSDevice::ResolveColclip(GSTexture*, GSTexture*, const GSVector4i& area) {
    log("HW ResolveColclip " + rectText(area));
}

void FakeGSDevice::StencilDateSetup(GSTexture*, GSTexture*, std::uint8_t datm,
                                    const GSVector4i& area) {
    log(fmt::format("HW StencilSetup datm={} {}", datm, rectText(area)));
}

void FakeGSDevice::StencilOneClear(const GSVector4i& area) {
    log("HW StencilOne " + rectText(area));
}

void FakeGSDevice::DateImageInit(GSTexture*, GSTexture*, std::uint8_t datm,
                                 const GSVector4i& area) {
    log(fmt::format("HW DateImageInit datm={} {}", datm, rectText(area)));
}

bool FakeGSDevice::UploadGeometry(const OrvexGs::GSHardwareDrawSetup& setup) {
    log(fmt::format("HW Upload {} {}", setup.vertex_count, setup.index_count));
    // The flag is not used up, so uploads keep failing until a test clears it.
    return !failGeometryUpload;
}

void FakeGSDevice::PixelConstantsChanged(const OrvexGs::GSHardwarePixelConstants& cb) {
    // Only this one component is logged, so changes to other constants give identical lines.
    log(fmt::format("HW PixelConstants aref={}", cb.FogColor_AREF[3]));
}

void FakeGSDevice::SelectDrawState(OrvexGs::GSHardwarePass pass,
                                   const OrvexGs::PixelPermutationKey& ps,
                                   OrvexGs::GSHardwareDepthStencilSelector,
                                   const OrvexGs::GSHardwareBlendState&, std::uint8_t colormask,
                                   GSTexture*, GSTexture*, GSTexture* dateImage) {
    // The mask is printed in hexadecimal, so 15 reads "mask=f", and the last word appears only
    // when an image was passed in.
    log(fmt::format("HW State {} date={} colclip={} mask={:x}{}", passName(pass),
                    ps.Get(OrvexGs::PixelField::DATE), ps.Get(OrvexGs::PixelField::COLCLIP_HW),
                    colormask, dateImage ? " dateImage" : ""));
}

void FakeGSDevice::CopyForFeedback(GSTexture*, GSTexture*, const GSVector4i& rect) {
    log("HW Copy " + rectText(rect));
}

void FakeGSDevice::FeedbackBarrier(bool colour, bool depth) {
    log(fmt::format("HW Barrier{}{}", colour ? " colour" : "", depth ? " depth" : ""));
}

void FakeGSDevice::DrawIndices(std::uint32_t firstIndex, std::uint32_t count,
                               std::uint32_t vertexOffset) {
    log(fmt::format("HW Draw {} {} +{}", firstIndex, count, vertexOffset));
}

} // namespace vxtest
