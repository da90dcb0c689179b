// The GS state the renderer base stands on: display circuits, counters,
// flush and the savestate.

#include "orvex/GS/GSState.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Log.h"

namespace OrvexGs {

std::uint64_t g_gs_draw_counter = 0;
std::uint64_t g_gs_transfer_counter = 0;
std::uint64_t g_gs_frame_counter = 0;

// ---- Display circuits ----

void GSDisplayCircuits::SetModes(std::uint64_t pmode, std::uint64_t, bool oddFrontPorch) {
    circuit[0].enabled = (pmode & 1) != 0;
    circuit[1].enabled = (pmode & 2) != 0;
    m_oddFrontPorch = oddFrontPorch;
}

void GSDisplayCircuits::SetCircuit(int index, std::uint64_t display, std::uint64_t dispfb) {
    Circuit& c = circuit[index & 1];
    c.dispfb = dispfb;
    c.magh = GSRegField(display, 23, 4);
    c.magv = GSRegField(display, 27, 2);
    const int w = static_cast<int>((GSRegField(display, 32, 12) + 1) / (c.magh + 1));
    const int h = static_cast<int>((GSRegField(display, 44, 11) + 1) / (c.magv + 1));
    const int dbx = static_cast<int>(GSRegField(dispfb, 32, 11));
    const int dby = static_cast<int>(GSRegField(dispfb, 43, 11));
    const GSVector4i fb{dbx, dby, dbx + w, dby + h};
    c.offsetChanged = c.framebufferRect.left != fb.left || c.framebufferRect.top != fb.top;
    c.framebufferRect = fb;
    c.displayRect = {0, 0, w, h};
}

void GSDisplayCircuits::CompareSources() {
    // FBP, FBW, PSM and the origin: the same picture in memory.
    constexpr std::uint64_t kSource = 0x003FFFFF000FFFFFull;
    m_sharesSource = circuit[0].enabled && circuit[1].enabled &&
                     (circuit[0].dispfb & kSource) == (circuit[1].dispfb & kSource);
}

void GSDisplayCircuits::ComputeDisplayRects(bool) {}

void GSDisplayCircuits::UpdateOffsets(bool, std::uint64_t, std::uint64_t) {}

bool GSDisplayCircuits::WrapsFramebuffer() const {
    for (const Circuit& c : circuit) {
        if (c.enabled && (c.framebufferRect.right > 2048 || c.framebufferRect.bottom > 2048)) {
            return true;
        }
    }
    return false;
}

GSVector2i GSDisplayCircuits::OutputResolution() const {
    GSVector2i standard{640, 448};
    if (m_videoMode == 2) {
        standard = {640, 512};
    } else if (m_videoMode == 4) {
        standard = {720, 480};
    }
    int w = 0;
    int h = 0;
    for (const Circuit& c : circuit) {
        if (c.enabled) {
            w = std::max(w, c.displayRect.width());
            h = std::max(h, c.displayRect.height());
        }
    }
    if (w == 0 && h == 0) {
        return standard;
    }
    return {std::min(standard.x, w), std::min(standard.y, h)};
}

// ---- GSState ----

GSState::GSState() {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        logWarning("GS: this GS state keeps registers, memory and display circuits only; "
                   "GIF transfers are not drawn.");
    }
    g_gs_statistics.Reset();
    g_gs_statistics.displayedBufferDraws = 0;
}

GSState::~GSState() = default;

void GSState::Reset(bool) {
    g_gs_statistics.Reset();
}

void GSState::UpdateSettings(const GSConfigOptions&) {}
void GSState::PurgeTextureCache(bool, bool, bool) {}
void GSState::ReadbackTextureCache() {}
void GSState::InvalidateLocalMemoryRead() {}
void GSState::InvalidateLocalMemoryWrite() {}
void GSState::Move() {}

void GSState::Flush(std::uint32_t reason) {
    m_lastFlushReason = reason;
}

int GSState::Freeze(GSFreezeData& data, bool sizeOnly) {
    if (sizeOnly) {
        data.size = kSavestateSize;
        return 0;
    }
    if (data.data == nullptr || data.size < kSavestateSize) {
        return -1;
    }
    std::uint8_t* out = data.data;
    const std::uint32_t version = kSavestateVersion;
    std::memcpy(out, &version, 4);
    std::memcpy(out + 4, m_registerState, kRegisterStateBytes);
    std::memcpy(out + 4 + kRegisterStateBytes, m_mem.data(), GSLocalMemory::kMemorySize);
    return 0;
}

int GSState::Defrost(const GSFreezeData& data) {
    if (data.data == nullptr || data.size < kSavestateSize) {
        return -1;
    }
    std::uint32_t version;
    std::memcpy(&version, data.data, 4);
    if (version > kSavestateVersion) {
        return -1;
    }
    std::memcpy(m_registerState, data.data + 4, kRegisterStateBytes);
    std::memcpy(m_mem.data(), data.data + 4 + kRegisterStateBytes, GSLocalMemory::kMemorySize);
    g_gs_frame_counter = 0;
    return 0;
}

int GSState::GetVideoMode() const {
    if (m_regs == nullptr) {
        return 0;
    }
    const std::uint64_t smode1 = m_regs->SMODE1.u64;
    switch (GSRegField(smode1, 13, 2)) {
    case 3:
        return 1;
    case 2:
        return 2;
    case 0:
        // The 480p timing: 32 lines per clock, non-interlaced.
        if (GSRegField(smode1, 3, 7) == 32 && (m_regs->SMODE2.u64 & 1) == 0) {
            return 4;
        }
        return 0;
    default:
        return 0;
    }
}

bool GSState::HasOddVerticalFrontPorch() const {
    return m_regs != nullptr && (m_regs->SYNCV.u64 & 1) != 0 &&
           GSRegField(m_regs->SMODE1.u64, 13, 2) != 0;
}

bool GSState::IsInterlaced() const {
    return m_regs != nullptr && (m_regs->SMODE2.u64 & 1) != 0;
}

void GSState::ResetDisplayCircuits() {
    if (m_regs == nullptr) {
        return;
    }
    m_circuits.SetVideoMode(GetVideoMode());
    m_circuits.SetModes(m_regs->PMODE.u64, m_regs->SMODE2.u64, HasOddVerticalFrontPorch());
    m_circuits.SetCircuit(0, m_regs->DISPLAY1.u64, m_regs->DISPFB1.u64);
    m_circuits.SetCircuit(1, m_regs->DISPLAY2.u64, m_regs->DISPFB2.u64);
    m_circuits.CompareSources();
    m_circuits.ComputeDisplayRects(IsInterlaced());
    m_circuits.UpdateOffsets(IsInterlaced(), m_regs->DISPFB1.u64, m_regs->DISPFB2.u64);
}

void GSState::SoftResetPaths(std::uint8_t mask) {
    m_lastSoftResetMask = mask;
}

float GSState::UpscaleOffsetBias(const GSRenderer& renderer) {
    if (GSConfig.halfPixelOffset != 1) {
        return 0.0f;
    }
    const float m = renderer.UpscaleMultiplier();
    const int n = static_cast<int>(std::floor(m + 0.5f));
    if (n <= 1) {
        return 0.0f;
    }
    if (n % 2 == 0) {
        return m + 0.2f;
    }
    return n % 4 == 3 ? m + 0.1f : m + 0.3f;
}

} // namespace OrvexGs
