#pragma once

// The GS state under every renderer: the privileged register block it reads,
// the display circuits, the draw and transfer counters, the flush, and the
// savestate of the registers and local memory.
//
// This is the part of the GS state the renderer base and the entry points
// stand on. It has no GIF paths, no register handlers and draws nothing yet;
// it says so once in the log when the first one is made.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs {

class GSRenderer;

// The privileged registers as the hardware lays them out: one 64-bit
// register every 16 bytes from PMODE, the CSR group at 0x1000; 0x2000 bytes.
struct alignas(16) GSPrivilegedRegs {
    struct Reg {
        std::uint64_t u64;
        std::uint64_t pad;
    };
    Reg PMODE;    // 0x000: EN1 0, EN2 1, CRTMD 2-4, MMOD 5, AMOD 6, SLBG 7, ALP 8-15
    Reg SMODE1;   // 0x010: LC 3-9, CMOD 13-14
    Reg SMODE2;   // 0x020: INT 0, FFMD 1, DPMS 2-3
    Reg SRFSH;    // 0x030
    Reg SYNCH1;   // 0x040
    Reg SYNCH2;   // 0x050
    Reg SYNCV;    // 0x060
    Reg DISPFB1;  // 0x070: FBP 0-8, FBW 9-14, PSM 15-19, DBX 32-42, DBY 43-53
    Reg DISPLAY1; // 0x080: DX 0-11, DY 12-22, MAGH 23-26, MAGV 27-28, DW 32-43, DH 44-54
    Reg DISPFB2;  // 0x090
    Reg DISPLAY2; // 0x0A0
    Reg EXTBUF;   // 0x0B0: EXBP 0-13, EXBW 14-19, FBIN 20-21, WFFMD 22, WDX 32-42, WDY 43-53
    Reg EXTDATA;  // 0x0C0: SX 0-11, SY 12-22, SMPH 23-26, SMPV 27-28, WW 32-43, WH 44-54
    Reg EXTWRITE; // 0x0D0: WRITE 0
    Reg BGCOLOR;  // 0x0E0: R 0-7, G 8-15, B 16-23
    std::uint8_t reserved0[0x1000 - 0xF0];
    Reg CSR;      // 0x1000
    Reg IMR;      // 0x1010
    std::uint8_t reserved1[0x2000 - 0x1020];
};
static_assert(sizeof(GSPrivilegedRegs) == 0x2000);

// A field of a register: `bits` bits from bit `shift`.
inline std::uint32_t GSRegField(std::uint64_t reg, int shift, int bits) {
    return static_cast<std::uint32_t>((reg >> shift) & ((std::uint64_t{1} << bits) - 1));
}

// The two read circuits of the PCRTC as the merge reads them.
class GSDisplayCircuits {
public:
    struct Circuit {
        bool enabled = false;
        GSVector4i displayRect;
        GSVector4i framebufferRect;
        bool offsetChanged = false;
        // DISPFB as it was set, for the source comparison.
        std::uint64_t dispfb = 0;
        std::uint32_t magh = 0;
        std::uint32_t magv = 0;
    };

    void SetVideoMode(int videoMode) { m_videoMode = videoMode; }
    void SetModes(std::uint64_t pmode, std::uint64_t smode2, bool oddFrontPorch);
    void SetCircuit(int index, std::uint64_t display, std::uint64_t dispfb);
    void CompareSources();
    void ComputeDisplayRects(bool interlaced);
    void UpdateOffsets(bool interlaced, std::uint64_t dispfb1, std::uint64_t dispfb2);

    // Both circuits are on and read the same framebuffer.
    bool SharesSource() const { return m_sharesSource; }
    // An enabled circuit's framebuffer rectangle reaches past 2047.
    bool WrapsFramebuffer() const;
    // The video mode's standard size, limited to the enabled circuits'
    // display rectangles.
    GSVector2i OutputResolution() const;
    int VideoMode() const { return m_videoMode; }

    Circuit circuit[2];
    // Frames left during which the anti-blur correction applies.
    int antiBlurFrames = 0;

private:
    int m_videoMode = 0;
    bool m_sharesSource = false;
    bool m_oddFrontPorch = false;
};

// The savestate record: its size and, unless only the size is asked, the
// bytes.
struct GSFreezeData {
    std::size_t size = 0;
    std::uint8_t* data = nullptr;
};

// Process-wide counters of the GS: draws and local-memory transfers, and the
// frames since the last savestate load.
extern std::uint64_t g_gs_draw_counter;
extern std::uint64_t g_gs_transfer_counter;
extern std::uint64_t g_gs_frame_counter;

class GSState : public GSAlignedClass<32> {
public:
    static constexpr std::uint32_t kSavestateVersion = 9;
    static constexpr std::size_t kRegisterStateBytes = 505;
    static constexpr std::size_t kSavestateSize =
        4 + kRegisterStateBytes + GSLocalMemory::kMemorySize;

    // Flush reasons the entry points pass.
    static constexpr std::uint32_t kFlushReopen = 0x4000;
    static constexpr std::uint32_t kFlushVsync = 0x2000;

    GSState();
    virtual ~GSState();
    GSState(const GSState&) = delete;
    GSState& operator=(const GSState&) = delete;

    // ---- Virtual operations, in slot order after the destructor. ----
    virtual bool IsCoverageAlphaSupported() { return false; }
    virtual void Reset(bool hardReset);
    virtual void UpdateSettings(const GSConfigOptions& old);
    virtual void Draw() = 0;
    virtual void PurgeTextureCache(bool sources, bool targets, bool hashCache);
    virtual void ReadbackTextureCache();
    virtual void InvalidateLocalMemoryRead();
    virtual void InvalidateLocalMemoryWrite();
    virtual void Move();

    void SetRegsMem(GSPrivilegedRegs* regs) { m_regs = regs; }
    GSPrivilegedRegs* Regs() const { return m_regs; }

    // Draws what is pending.
    void Flush(std::uint32_t reason);
    std::uint32_t LastFlushReason() const { return m_lastFlushReason; }

    // With `sizeOnly` stores the savestate size in `data.size`; otherwise
    // writes the savestate into `data.data` (at least that many bytes). 0 on
    // success.
    int Freeze(GSFreezeData& data, bool sizeOnly);
    int Defrost(const GSFreezeData& data);

    // 0 unknown, 1 NTSC, 2 PAL, 4 progressive 480p (from SMODE1/SMODE2).
    int GetVideoMode() const;
    bool HasOddVerticalFrontPorch() const;
    bool IsInterlaced() const;
    void ResetDisplayCircuits();

    // The GIF soft reset of the paths in `mask`.
    void SoftResetPaths(std::uint8_t mask);
    std::uint8_t LastSoftResetMask() const { return m_lastSoftResetMask; }

    void CountDraw() { ++g_gs_draw_counter; }

    // The offset that keeps upscaled sprites on their texels, from the
    // half-pixel offset mode.
    static float UpscaleOffsetBias(const GSRenderer& renderer);

    GSDisplayCircuits& DisplayCircuits() { return m_circuits; }
    const GSDisplayCircuits& DisplayCircuits() const { return m_circuits; }
    GSLocalMemory& LocalMemory() { return m_mem; }
    std::uint8_t* RegisterState() { return m_registerState; }

    // Local-memory transfers recorded since the last vsync: (base, size).
    struct Transfer {
        std::uint32_t blockBase;
        std::uint32_t bytes;
    };
    std::vector<Transfer> transfers;

protected:
    GSPrivilegedRegs* m_regs = nullptr;
    GSDisplayCircuits m_circuits;
    GSLocalMemory m_mem;
    std::uint8_t m_registerState[kRegisterStateBytes] = {};
    std::uint32_t m_lastFlushReason = 0;
    std::uint8_t m_lastSoftResetMask = 0;
};

} // namespace OrvexGs
