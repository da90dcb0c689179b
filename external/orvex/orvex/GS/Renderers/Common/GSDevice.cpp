/*
 * Implements the parts of the graphics device that do not depend on one API: a pool of reusable
 * textures, resizing, present throttling and the ImGui font texture. The Create functions lead to
 * AcquireTexture, which takes a fitting texture from the pool or allocates one, and ReturnToPool
 * takes it back. One pool holds sampled textures and the other holds the rest. Each is a list
 * ordered by time of return, with an array of packed shapes beside it that must change together
 * with the list. ExpirePoolEntries moves the frame number on which reuse and ageing depend.
 */
#include "orvex/GS/GSDevice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include <imgui.h>

#include "orvex/common/Assertions.h"
#include "orvex/common/Timer.h"
#include "platform/log.h"

namespace OrvexGs {

// May be null: GSRecycleTexture then deletes textures, and AcquireTexture uses the object's own
// size limit.
GSDevice* g_gs_device = nullptr;

void FastListReportMaxedOut(const char* function) {
    assertionFailed(__FILE__, __LINE__, function,
                    "FastList size maxed out at USHRT_MAX (65535) elements, cannot grow "
                    "futhermore.");
}

int GSMipmapLevelsForSize(int width, int height) {
    // The lower bound of 1 keeps the logarithm defined for empty sizes. 32x8 gives 6 levels, while
    // 256x64 would give 9 and is capped at 7.
    const int largest = std::max(std::max(width, height), 1);
    const int levels = static_cast<int>(std::floor(std::log2(static_cast<double>(largest)))) + 1;
    return std::min(levels, 7);
}

// Takes ownership of the texture, so the caller must not use it afterwards.
void GSRecycleTexture(GSTexture* tex) {
    if (tex == nullptr) {
        return;
    }
    if (g_gs_device != nullptr) {
        g_gs_device->ReturnToPool(tex);
    } else {
        delete tex;
    }
}

GSDevice::GSDevice() = default;

GSDevice::~GSDevice() {
    // The devices call Destroy first; what is still pooled now is theirs.
}

void GSDevice::DoStretchRect(GSTexture*, const GSVector4&, const GSVector4&, PresentShader, bool) {
    assertionFailed(__FILE__, __LINE__, "GSDevice::DoStretchRect", "Not implemented");
}

bool GSDevice::Create(PresentSyncMode vsyncMode, bool allowPresentThrottle) {
    m_vsyncMode = vsyncMode;
    m_allowPresentThrottle = allowPresentThrottle;
    return true;
}

void GSDevice::Destroy() {
    ReleaseOutputTextures();
    ReleaseDepthFloatCopy();
    // The pool goes last, so a texture handed back to it by an earlier step would be freed as
    // well.
    ClearTexturePool();
}

void GSDevice::DrawStretchBatch(const GSStretchRect* rects, std::uint32_t count, GSTexture* dTex,
                                GSConvertConfig config) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const GSStretchRect& r = rects[i];
        GSConvertConfig one = config;
        // Only these two shaders take the write mask of each rectangle; the others use the given
        // config unchanged.
        if (config.Shader() == ShaderConvert::COPY ||
            config.Shader() == ShaderConvert::RTA_CORRECTION) {
            one = GSMakeConvertConfig(config.Shader(), r.writeMask, config.DepthOutput(),
                                      config.Option());
        }
        StretchRect(r.tex, r.src, dTex, r.dst, one, r.linear != 0);
    }
}

void GSDevice::ReleaseOutputTextures() {
    // The depth float copy belongs to the draw that made it.
    for (GSTexture** slot : {&m_merge, &m_weavebob, &m_blend, &m_mad, &m_target_tmp, &m_cas}) {
        delete *slot;
        *slot = nullptr;
    }
    // Cleared without a delete, since this method frees the textures through their own slots.
    m_current = nullptr;
}

// ---- Texture pool ----

namespace {

std::atomic<bool> g_poolWalksTextures{false};

// Equal for equal shapes; two shapes that differ may still pack alike when
// a size passes 20 bits, so a match is checked on the texture itself. The
// top bit stays clear, so no shape is kNoShape.
constexpr std::uint64_t kNoShape = ~std::uint64_t{0};

// Height takes bits 0 to 19, width 20 to 39, levels 40 to 47, format 48 to 55 and type 56 to 62.
// Widths 1 and 1048577 pack alike, which is why callers still compare the texture.
std::uint64_t packShape(int type, GSTexture::Format format, int width, int height, int levels) {
    return (static_cast<std::uint64_t>(type & 0x7F) << 56) |
           (static_cast<std::uint64_t>(format) & 0xFF) << 48 |
           (static_cast<std::uint64_t>(levels & 0xFF) << 40) |
           (static_cast<std::uint64_t>(width & 0xFFFFF) << 20) |
           static_cast<std::uint64_t>(height & 0xFFFFF);
}

// The first index from `from` on whose shape is `shape`, or the size; the
// size is a whole number of 4-shape groups.
std::size_t findShape(const std::vector<std::uint64_t>& shapes, std::size_t from,
                      std::uint64_t shape) {
    const std::size_t n = shapes.size();
    const __m256i want = _mm256_set1_epi64x(static_cast<long long>(shape));
    const auto* data = reinterpret_cast<const __m256i*>(shapes.data());
    const auto hitsAt = [&](std::size_t group) {
        return static_cast<unsigned>(_mm256_movemask_pd(
            _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_loadu_si256(data + group), want))));
    };
    // The search begins at the start of the group that holds from, and the mask drops earlier
    // lanes. For from = 6 the group starts at 4 and lanes 0 and 1 are ignored.
    std::size_t i = from & ~std::size_t{3};
    if (i < n) {
        const unsigned hits = hitsAt(i / 4) & (~0u << (from - i));
        if (hits != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(hits));
        }
        i += 4;
    }
    // Most groups hold no match (the asked shape is usually the one or two
    // pooled textures of it): four groups are tested at once, and only a
    // block with a match is looked at group by group.
    for (; i + 16 <= n; i += 16) {
        const __m256i* g = data + i / 4;
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi64(_mm256_loadu_si256(g), want),
                                            _mm256_cmpeq_epi64(_mm256_loadu_si256(g + 1), want)),
                            _mm256_or_si256(_mm256_cmpeq_epi64(_mm256_loadu_si256(g + 2), want),
                                            _mm256_cmpeq_epi64(_mm256_loadu_si256(g + 3), want)));
        // testz returns 1 when no bit is set, so 0 means that one of the four groups matched.
        if (_mm256_testz_si256(any, any) == 0) {
            break;
        }
    }
    // Finds the exact place in the matching block, or searches the last groups that do not fill a
    // block of 16.
    for (; i < n; i += 4) {
        const unsigned hits = hitsAt(i / 4);
        if (hits != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(hits));
        }
    }
    return n;
}

} // namespace

// Switches AcquireTexture between the shape scan and a plain walk of the whole list.
void GSSetPoolWalksTexturesForTest(bool walkTextures) {
    g_poolWalksTextures.store(walkTextures, std::memory_order_relaxed);
}

// Node and shape must go together: findShape would otherwise report a node whose texture has left
// the pool.
void GSDevice::ErasePooled(int pool, std::uint16_t index) {
    m_pool[pool].Erase(index);
    m_poolShapes[pool][index] = kNoShape;
}

void GSDevice::DestroyPooled(int pool, std::uint16_t index) {
    GSTexture* tex = m_pool[pool].Value(index);
    // The size has to be read while the texture still exists, so the delete comes last.
    m_poolMemoryUsage -= tex->PoolByteSize();
    ErasePooled(pool, index);
    delete tex;
}

GSTexture* GSDevice::AcquireTexture(int type, int width, int height, int levels,
                                    GSTexture::Format format, bool clear, bool preferReuse) {
    // Sizes are forced into the range from 1 to the device limit, so a width of 0 becomes 1. The
    // inner max keeps the upper bound from falling below the lower one, which std::clamp does not
    // allow.
    const int maxSize = g_gs_device != nullptr ? g_gs_device->m_maxTextureSize : m_maxTextureSize;
    width = std::clamp(width, 1, std::max(maxSize, 1));
    height = std::clamp(height, 1, std::max(maxSize, 1));

    const int pool = type == 0 ? 0 : 1;
    FastList<GSTexture*>& list = m_pool[pool];
    const auto fits = [&](const GSTexture* t) {
        return t->GetType() == type && t->GetFormat() == format && t->GetWidth() == width &&
               t->GetHeight() == height && t->GetMipmapLevels() == levels;
    };
    GSTexture* tex = nullptr;
    // Node 0 marks the end of the list and is not a valid entry, so 0 can stand for no fallback.
    std::uint16_t fallback = 0;
    // The first fitting texture from the front is taken, or, if it was
    // returned this frame, kept as the fallback. A few nodes from the front
    // are walked (the texture returned last is the one most often asked
    // for); past them, a scan of the shapes in order of memory finds whether
    // one fitting texture is left, whose place in the list then does not
    // matter. Only with more left does the walk go on.
    const bool byShape = !g_poolWalksTextures.load(std::memory_order_relaxed);
    constexpr int kWalkedFirst = 8;
    std::uint16_t i = list.Front();
    for (int walked = 0; i != 0 && tex == nullptr && (!byShape || walked < kWalkedFirst);
         ++walked) {
        GSTexture* t = list.Value(i);
        // The next node is read first, because taking the texture erases the current one.
        const std::uint16_t next = list.Next(i);
        if (fits(t)) {
            if (preferReuse || t->GetLastFrameUsed() != m_poolFrame) {
                tex = t;
                m_poolMemoryUsage -= t->PoolByteSize();
                ErasePooled(pool, i);
            } else if (fallback == 0) {
                fallback = i;
            }
        }
        i = next;
    }
    // Here i is the first node not yet visited. It is 0 when the list was walked to its end, as in
    // the mode without shapes, and then there is nothing left to scan.
    if (tex == nullptr && i != 0) {
        // The fitting textures among the nodes walked are this frame's; a
        // fitting one not walked is another.
        const std::uint64_t shape = packShape(type, format, width, height, levels);
        const std::vector<std::uint64_t>& shapes = m_poolShapes[pool];
        std::uint16_t only = 0;
        int unwalked = 0;
        // Starts at 1 because node 0 is not an entry, and stops at the second hit because list
        // order matters from then on.
        for (std::size_t k = findShape(shapes, 1, shape); k < shapes.size() && unwalked < 2;
             k = findShape(shapes, k + 1, shape)) {
            GSTexture* t = list.Value(static_cast<std::uint16_t>(k));
            // A texture returned this frame counts only while there is no fallback. This keeps
            // walked nodes out of the count: any of them that fits was returned this frame and has
            // already set the fallback.
            if (fits(t) && (preferReuse || t->GetLastFrameUsed() != m_poolFrame || fallback == 0)) {
                only = static_cast<std::uint16_t>(k);
                ++unwalked;
            }
        }
        // The single candidate was returned this frame, so it is only kept in reserve, just as the
        // walk would have done.
        if (unwalked == 1 && fallback == 0 && !preferReuse &&
            list.Value(only)->GetLastFrameUsed() == m_poolFrame) {
            fallback = only;
        } else if (unwalked == 1) {
            tex = list.Value(only);
            m_poolMemoryUsage -= tex->PoolByteSize();
            ErasePooled(pool, only);
        } else if (unwalked > 1) {
            // With two or more candidates the one nearest the front must win, so the walk resumes
            // where it stopped.
            for (; i != 0; i = list.Next(i)) {
                GSTexture* t = list.Value(i);
                if (!fits(t)) {
                    continue;
                }
                if (preferReuse || t->GetLastFrameUsed() != m_poolFrame) {
                    tex = t;
                    m_poolMemoryUsage -= t->PoolByteSize();
                    ErasePooled(pool, i);
                    break;
                }
                if (fallback == 0) {
                    fallback = i;
                }
            }
        }
    }
    // A texture returned this frame is reused only when the pool is crowded; below that size a new
    // one is allocated instead. With preferReuse the fallback stays 0, since a fitting texture is
    // taken at once.
    if (tex == nullptr && list.Size() >= kPoolCrowded && fallback != 0) {
        tex = list.Value(fallback);
        m_poolMemoryUsage -= tex->PoolByteSize();
        ErasePooled(pool, fallback);
    }
    if (tex == nullptr) {
        tex = AllocateSurface(type, width, height, levels, format);
        if (tex == nullptr) {
            logFormat(kLogLevelError, kLogColourError,
                      "GS: Memory allocation failure for {}x{} texture. Purging pool and "
                      "retrying.",
                      width, height);
            // Emptying both pools may free enough memory for a second try. If that fails too, the
            // caller gets null and must handle it.
            ClearTexturePool();
            tex = AllocateSurface(type, width, height, levels, format);
            if (tex == nullptr) {
                logFormat(kLogLevelError, kLogColourError,
                          "GS: Memory allocation failure for {}x{} texture after purging pool.",
                          width, height);
                return nullptr;
            }
        }
    }

    // A pooled texture keeps the state of its last use, so it is set anew for targets and depth
    // textures. A clear is only recorded as pending here. Without one, the old contents are marked
    // as not worth keeping. Sampled textures get no new state.
    if ((type & GSTexture::TypeTarget) != 0) {
        if (clear) {
            tex->SetClearColor(0);
            tex->SetState(GSTexture::State::ClearPending);
        } else {
            tex->SetState(GSTexture::State::Discardable);
        }
    } else if ((type & GSTexture::TypeDepth) != 0) {
        if (clear) {
            tex->SetClearDepth(0.0f);
            tex->SetState(GSTexture::State::ClearPending);
        } else {
            tex->SetState(GSTexture::State::Discardable);
        }
    }
    return tex;
}

GSTexture* GSDevice::CreateSimilar(GSTexture* tex, const GSVector2i& size, bool clear,
                                   bool preferReuse) {
    // The copy has a single level, whatever the number of levels in tex.
    return AcquireTexture(tex->GetType(), size.x, size.y, 1, tex->GetFormat(), clear, preferReuse);
}

GSTexture* GSDevice::CreateSimilarSized(GSTexture* tex, int width, int height, bool clear,
                                        bool preferReuse) {
    return AcquireTexture(tex->GetType(), width, height, 1, tex->GetFormat(), clear, preferReuse);
}

GSTexture* GSDevice::CreateLike(GSTexture* tex, bool clear, bool preferReuse) {
    return AcquireTexture(tex->GetType(), tex->GetWidth(), tex->GetHeight(), 1, tex->GetFormat(),
                          clear, preferReuse);
}

GSTexture* GSDevice::CreateDepthStencil(int width, int height, bool clear, bool preferReuse) {
    // The type depends on a device feature and is part of the match, so depth textures must be
    // requested with the same type to be found in the pool.
    return AcquireTexture(DepthStencilTextureType(), width, height, 1, GSTexture::Format::D32S8,
                          clear, preferReuse);
}

GSTexture* GSDevice::CreateDepthStencilOfSize(const GSVector2i& size, bool clear,
                                              bool preferReuse) {
    return CreateDepthStencil(size.x, size.y, clear, preferReuse);
}

GSTexture* GSDevice::CreateRenderTarget(int width, int height, GSTexture::Format format, bool clear,
                                        bool preferReuse) {
    return AcquireTexture(GSTexture::TypeTarget, width, height, 1, format, clear, preferReuse);
}

GSTexture* GSDevice::CreateFeedbackTarget(int width, int height, GSTexture::Format format,
                                          bool clear, bool preferReuse) {
    return AcquireTexture(GSTexture::TypeTargetFeedback, width, height, 1, format, clear,
                          preferReuse);
}

GSTexture* GSDevice::CreateSampledTexture(int width, int height, int levels,
                                          GSTexture::Format format, bool preferReuse) {
    // A negative count asks for the full chain: -1 for a 16x4 texture gives 5 levels. Zero is
    // passed on unchanged.
    if (levels < 0) {
        levels = GSMipmapLevelsForSize(width, height);
    }
    // Unless the device wants to avoid it, a sampled texture returned this same frame may be
    // handed out again at once.
    if (!m_features.avoidTextureReuse()) {
        preferReuse = true;
    }
    return AcquireTexture(GSTexture::TypeSampled, width, height, levels, format, false,
                          preferReuse);
}

int GSDevice::DepthStencilTextureType() const {
    return m_features.depthFeedback() ? GSTexture::TypeDepthFeedback : GSTexture::TypeDepth;
}

// Takes ownership: from here on the texture may be handed to someone else or deleted, even before
// this call returns.
void GSDevice::ReturnToPool(GSTexture* tex) {
    if (tex == nullptr) {
        return;
    }
    // Stamped before the insertion at the front, so the stamps do not rise from front to back. The
    // trimming loops rely on this and stop at the first young entry.
    tex->SetLastFrameUsed(m_poolFrame);
    const bool targets = tex->GetType() != 0;
    const int pool = targets ? 1 : 0;
    FastList<GSTexture*>& list = m_pool[pool];
    const std::uint16_t node = list.InsertFront(tex);
    if (node == 0) {
        // The list is at its cap: the texture is not pooled.
        delete tex;
        return;
    }
    std::vector<std::uint64_t>& shapes = m_poolShapes[pool];
    if (shapes.size() <= node) {
        // Rounded up to a multiple of 4, as findShape reads whole groups: a capacity of 18 gives
        // 20 shapes. The added ones match no request.
        shapes.resize((static_cast<std::size_t>(list.Capacity()) + 3) & ~std::size_t{3}, kNoShape);
    }
    // Must be packed from the same five properties that AcquireTexture uses, or the scan would
    // miss this texture.
    shapes[node] = packShape(tex->GetType(), tex->GetFormat(), tex->GetWidth(), tex->GetHeight(),
                             tex->GetMipmapLevels());
    m_poolMemoryUsage += tex->PoolByteSize();
    const std::uint32_t expiry = targets ? kTargetExpiryFrames : kSampledExpiryFrames;
    // Trims from the oldest end, and only while the pool is over its crowded size. Recent textures
    // stay even then.
    while (list.Size() > kPoolCrowded) {
        const std::uint16_t back = list.Back();
        if (m_poolFrame - list.Value(back)->GetLastFrameUsed() < expiry) {
            break;
        }
        DestroyPooled(pool, back);
    }
}

void GSDevice::ExpirePoolEntries() {
    // Ages are counted in calls of this method. With a limit of 10, a texture returned at frame
    // 100 is destroyed by the call that reaches 110.
    ++m_poolFrame;
    for (int i = 0; i < 2; ++i) {
        FastList<GSTexture*>& list = m_pool[i];
        const std::uint32_t expiry = i == 0 ? kSampledExpiryFrames : kTargetExpiryFrames;
        // Unlike ReturnToPool, this removes aged textures however few the pool holds.
        while (!list.Empty()) {
            const std::uint16_t back = list.Back();
            if (m_poolFrame - list.Value(back)->GetLastFrameUsed() < expiry) {
                break;
            }
            DestroyPooled(i, back);
        }
    }
}

void GSDevice::ClearTexturePool() {
    for (int pool = 0; pool < 2; ++pool) {
        FastList<GSTexture*>& list = m_pool[pool];
        // The textures are deleted while the links are still intact, and the list is reset
        // afterwards.
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            delete list.Value(i);
        }
        list.Reinitialise();
        // An empty array makes findShape return at once; ReturnToPool sizes it again on the next
        // insertion.
        m_poolShapes[pool].clear();
    }
    m_poolMemoryUsage = 0;
}

void GSDevice::ClearRenderTarget(GSTexture* tex, std::uint32_t colour) {
    // Nothing is drawn here: the colour and the pending state are stored on the texture.
    tex->SetClearColor(colour);
    tex->SetState(GSTexture::State::ClearPending);
}

void GSDevice::ClearDepth(GSTexture* tex, float depth) {
    tex->SetClearDepth(depth);
    tex->SetState(GSTexture::State::ClearPending);
}

void GSDevice::InvalidateRenderTarget(GSTexture* tex) {
    tex->SetState(GSTexture::State::Discardable);
}

bool GSDevice::ResizeTexture(GSTexture** slot, int width, int height, bool copyContents,
                             bool returnOldToPool) {
    GSTexture* old = *slot;
    // With the right size already, the texture stays in its slot. If the caller does not need the
    // contents, they are marked as discardable.
    if (old != nullptr && old->GetWidth() == width && old->GetHeight() == height) {
        if (!copyContents) {
            old->SetState(GSTexture::State::Discardable);
        }
        return true;
    }
    // An empty slot gets a plain Rgba8 render target; otherwise type and format carry over from
    // the old texture.
    const int type =
        old != nullptr ? static_cast<int>(old->GetType()) : static_cast<int>(GSTexture::TypeTarget);
    const GSTexture::Format format = old != nullptr ? old->GetFormat() : GSTexture::Format::Rgba8;
    GSTexture* fresh =
        AcquireTexture(type, width, height, 1, format, !(copyContents && old != nullptr), false);
    // On failure the slot still holds the old texture, which remains usable.
    if (fresh == nullptr) {
        logInfo("%dx%d texture allocation failed in ResizeTexture()", width, height);
        return false;
    }
    if (copyContents && old != nullptr) {
        // The source covers the whole old texture in normalised units, and the target rectangle
        // has the old size in pixels. The image is therefore copied at its own scale from the
        // origin: 640x448 stays 640x448 inside a 1280x896 texture.
        StretchRect(old, GSVector4{0, 0, 1, 1}, fresh,
                    GSVector4{0, 0, static_cast<float>(old->GetWidth()),
                              static_cast<float>(old->GetHeight())},
                    GSMakeConvertConfig(ShaderConvert::COPY, 0xF, false, false), true);
    }
    // The copy reads the old texture, so it can be given up only now.
    if (old != nullptr) {
        if (returnOldToPool) {
            ReturnToPool(old);
        } else {
            delete old;
        }
    }
    *slot = fresh;
    return true;
}

// Returns true when a present should be skipped because less than one refresh period has passed
// since the last one let through. Only FIFO mode with throttling allowed is limited.
bool GSDevice::ShouldThrottlePresent() {
    if (!m_allowPresentThrottle || m_vsyncMode != PresentSyncMode::FIFO) {
        return false;
    }
    // An unknown refresh rate counts as 60. With 1000000000 ticks a second the period is then
    // 16666666 ticks.
    const double refresh =
        m_windowInfo.surfaceRefreshRate > 0.0f ? m_windowInfo.surfaceRefreshRate : 60.0;
    const std::uint64_t period =
        static_cast<std::uint64_t>(static_cast<double>(Timer::TickFrequency()) / refresh);
    const std::uint64_t now = Timer::CurrentTicks();
    const std::uint64_t elapsed = now - m_lastThrottledPresent;
    if (static_cast<double>(period) > static_cast<double>(elapsed)) {
        return true;
    }
    // Only a present that is let through restarts the period, so a false result changes state and
    // should be followed by a present.
    m_lastThrottledPresent = now;
    return false;
}

bool GSDevice::AcquireWindow(bool recreate) {
    std::optional<HostWindowDesc> window = qngsHostAcquireRenderWindow(recreate);
    if (!window.has_value()) {
        logError("Failed to acquire render window.");
        qngsReportError("Error", "Failed to acquire render window. The log may have more "
                                 "information.");
        return false;
    }
    // Reached only on success, so a failed attempt leaves the previous window description in
    // place.
    m_windowInfo = *window;
    return true;
}

void GSDevice::UpdateImGuiTextures() {
    // The font texture is built once; later calls return here until ReleaseImGuiTextures clears
    // the pointer.
    if (ImGui::GetCurrentContext() == nullptr || m_imguiFontTexture != nullptr) {
        return;
    }
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // ImGui owns the pixel buffer, so it is not freed here.
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (pixels == nullptr || width <= 0 || height <= 0) {
        return;
    }
    GSTexture* tex =
        AcquireTexture(GSTexture::TypeSampled, width, height, 1, GSTexture::Format::Rgba8, false,
                       !m_features.avoidTextureReuse());
    if (tex == nullptr) {
        assertionFailed(__FILE__, __LINE__, "GSDevice::UpdateImGuiTextures",
                        "Failed to create ImGui texture");
        return;
    }
    const int rowBytes = width * 4;
    GSTextureMapping mapping;
    const GSVector4i rect{0, 0, width, height};
    if (tex->Map(mapping, &rect, 0)) {
        // Copied row by row because the mapped pitch may differ from width * 4.
        for (int y = 0; y < height; ++y) {
            std::memcpy(mapping.bits + static_cast<std::size_t>(y) * mapping.pitch,
                        pixels + static_cast<std::size_t>(y) * rowBytes,
                        static_cast<std::size_t>(rowBytes));
        }
        tex->Unmap();
    } else {
        // When the texture cannot be mapped, each row goes up as its own rectangle of height 1.
        for (int y = 0; y < height; ++y) {
            tex->Update(GSVector4i{0, y, width, y + 1},
                        pixels + static_cast<std::size_t>(y) * rowBytes, rowBytes, 0);
        }
    }
    m_imguiFontTexture = tex;
    // ImGui passes this handle back with its draw commands, so the texture has to stay alive as
    // long as the atlas refers to it.
    atlas->SetTexID(static_cast<ImTextureID>(tex->ShaderHandle()));
}

void GSDevice::ReleaseImGuiTextures() {
    if (m_imguiFontTexture == nullptr) {
        return;
    }
    ReturnToPool(m_imguiFontTexture);
    m_imguiFontTexture = nullptr;
    // The context may already be gone at shutdown. If it still exists, the atlas must drop the
    // handle, because the pool may now give the texture to another user.
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGui::GetIO().Fonts->SetTexID(nullptr);
    }
}

// ---- FXAA ----

void GSDevice::SetFXAAOverride(FXAAOverride function, void* context) {
    m_fxaaOverride = function;
    // Removing the override also drops its context, so no stale pointer is kept.
    m_fxaaOverrideContext = function != nullptr ? context : nullptr;
}

// The override fully replaces DoFXAA for this call and receives the device along with both
// textures.
void GSDevice::InvokeFXAA(GSTexture* sTex, GSTexture* dTex) {
    if (m_fxaaOverride != nullptr) {
        m_fxaaOverride(m_fxaaOverrideContext, this, sTex, dTex);
    } else {
        DoFXAA(sTex, dTex);
    }
}

int GSDevice::FindDoFXAAVtableSlot() {
    // A pointer to a virtual member holds 1 + the operation's byte offset in
    // the table (the Itanium C++ ABI); anything else means no table entry.
    void (GSDevice::*member)(GSTexture*, GSTexture*) = &GSDevice::DoFXAA;
    std::uintptr_t words[2];
    // The member pointer must be exactly two words, the function part and the adjustment of this,
    // for the copy to be valid.
    static_assert(sizeof(member) == sizeof(words));
    std::memcpy(words, &member, sizeof(words));
    if ((words[0] & 1) == 0) {
        return -1;
    }
    // With 8-byte pointers a first word of 41 means byte offset 40, which is slot 5.
    return static_cast<int>((words[0] - 1) / sizeof(void*));
}

const char* GSDevice::GraphicsApiName(GraphicsApi api) {
    switch (api) {
    case GraphicsApi::None:
        return "None";
    case GraphicsApi::D3D11:
        return "D3D11";
    case GraphicsApi::Metal:
        return "Metal";
    case GraphicsApi::D3D12:
        return "D3D12";
    case GraphicsApi::Vulkan:
        return "Vulkan";
    case GraphicsApi::OpenGL:
        return "OpenGL";
    default:
        return "Unknown";
    }
}

} // namespace OrvexGs
