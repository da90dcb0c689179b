// Random GIF streams into the GS core with the hardware renderer on the CPU
// device: drawing-register writes, vertices near the drawing area, raw GIF
// packets, host-to-local, local-to-local and local-to-host transfers, and
// vsyncs over random display registers. Whatever comes in, nothing faults,
// and once the renderer is gone the device has every texture it lent back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_gs_device.h"
#include "gs_manual.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::FakeGSDevice;

namespace {

// The drawing registers the A+D records write.
constexpr std::uint8_t kRegisters[] = {
    0x00, // PRIM
    0x01, // RGBAQ
    0x02, // ST
    0x03, // UV
    0x06, // TEX0_1
    0x07, // TEX0_2
    0x08, // CLAMP_1
    0x14, // TEX1_1
    0x16, // TEX2_1
    0x18, // XYOFFSET_1
    0x1A, // PRMODECONT
    0x1B, // PRMODE
    0x1C, // TEXCLUT
    0x22, // SCANMSK
    0x34, // MIPTBP1_1
    0x36, // MIPTBP2_1
    0x3B, // TEXA
    0x3D, // FOGCOL
    0x3F, // TEXFLUSH
    0x40, // SCISSOR_1
    0x42, // ALPHA_1
    0x44, // DIMX
    0x45, // DTHE
    0x46, // COLCLAMP
    0x47, // TEST_1
    0x49, // PABE
    0x4A, // FBA_1
    0x4C, // FRAME_1
    0x4D, // FRAME_2
    0x4E, // ZBUF_1
    0x4F, // ZBUF_2
    0x60, // SIGNAL
    0x61, // FINISH
};

// Bounds that keep one input fast: image bytes per transfer and operations.
constexpr std::uint32_t kMaxTransferSide = 128;
constexpr std::size_t kMaxOps = 512;
// The CPU device copies texel by texel: a device limit below the real ones
// (still enough for upscale 2), and a bound on the texels its stretches may
// have touched, keep an input within a second or two.
constexpr int kMaxTextureSize = 2560;
constexpr double kStretchTexelBudget = 16.0 * 1024 * 1024;

// What the device's copies have cost so far, from its call log: each
// stretch counted at the largest surface made before it.
class DeviceWork {
public:
    explicit DeviceWork(const FakeGSDevice& device) : device_(device) {}
    bool overBudget() {
        for (; seen_ < device_.calls.size(); ++seen_) {
            const std::string& line = device_.calls[seen_];
            int type = 0, w = 0, h = 0;
            if (std::sscanf(line.c_str(), "AllocateSurface %d %dx%d", &type, &w, &h) == 3) {
                largest_ = std::max(largest_, double(w) * double(h));
            } else if (line.rfind("StretchRect", 0) == 0 ||
                       line.rfind("MultiStretchRects", 0) == 0) {
                spent_ += largest_;
            }
        }
        return spent_ > kStretchTexelBudget;
    }

private:
    const FakeGSDevice& device_;
    std::size_t seen_ = 0;
    double largest_ = 0;
    double spent_ = 0;
};

std::uint64_t load(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint64_t take(std::size_t n) {
        n = std::min(n, size_ - at_);
        const std::uint64_t v = load(data_ + at_, n);
        at_ += n;
        return v;
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(take(1)); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

void send(GSRendererHW& r, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return;
    }
    std::vector<std::uint64_t> aligned((bytes.size() + 15) / 16 * 2);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    r.TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                    static_cast<std::uint32_t>(aligned.size() / 2));
}

void transferRegisters(GifWriter& g, std::uint64_t bitbltbuf, std::uint64_t trxpos,
                       std::uint64_t trxreg, std::uint32_t dir) {
    g.tag(4, gs_manual::packed, {0xE})
        .ad(0x50, bitbltbuf)
        .ad(0x51, trxpos)
        .ad(0x52, trxreg)
        .ad(0x53, dir);
}

// A rectangle in local memory from 8 input bytes: mostly small, anywhere.
struct Area {
    std::uint32_t sx, sy, dx, dy, w, h;
};
Area area(std::uint64_t v) {
    Area a;
    a.sx = static_cast<std::uint32_t>(v & 0x7FF);
    a.sy = static_cast<std::uint32_t>((v >> 11) & 0x7FF);
    a.dx = static_cast<std::uint32_t>((v >> 22) & 0x7FF);
    a.dy = static_cast<std::uint32_t>((v >> 33) & 0x7FF);
    a.w = 1 + static_cast<std::uint32_t>((v >> 44) % kMaxTransferSide);
    a.h = 1 + static_cast<std::uint32_t>((v >> 52) % kMaxTransferSide);
    if ((v >> 63) == 0) {
        // Most transfers start where the draws are.
        a.sx &= 0x3FF;
        a.sy &= 0x1FF;
        a.dx &= 0x3FF;
        a.dy &= 0x1FF;
    }
    return a;
}

// The block pointer, width and format fields of BITBLTBUF from 6 input bytes.
std::uint64_t bitbltbuf(std::uint64_t v) {
    constexpr std::uint32_t kFormats[] = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B,
                                          0x24, 0x2C, 0x30, 0x31, 0x32, 0x3A};
    const auto f = [&](int shift) { return kFormats[((v >> shift) & 0xFF) % std::size(kFormats)]; };
    return gs_manual::bitbltbuf(static_cast<std::uint32_t>(v & 0x3FFF),
                                static_cast<std::uint32_t>((v >> 14) & 0x3F), f(20),
                                static_cast<std::uint32_t>((v >> 28) & 0x3FFF),
                                static_cast<std::uint32_t>((v >> 42) & 0x3F), f(48)) |
           // Now and then a width past what the fields above give.
           (((v >> 56) & 0xF) == 0xF ? std::uint64_t{0x3F} << 48 : 0);
}

void run(GSRendererHW& r, GSPrivilegedRegs& regs, Input& in, DeviceWork& work) {
    // Every input starts from a drawing environment on the usual frame.
    GifWriter env;
    env.tag(6, gs_manual::packed, {0xE})
        .ad(0x1A, 1)
        .ad(0x18, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
        .ad(0x40, gs_manual::scissor(0, 639, 0, 447))
        .ad(0x4C, gs_manual::frame(0, 10, 0))
        .ad(0x4E, 0x1C0 | std::uint64_t(1) << 32)
        .ad(0x47, 0x30000);
    send(r, env.bytes);

    for (std::size_t op = 0; op < kMaxOps && !in.empty() && !work.overBudget(); ++op) {
        const std::uint8_t sel = in.byte();
        switch (sel % 10) {
        case 0:
        case 1: { // register writes
            GifWriter g;
            const std::uint32_t n = 1 + (sel >> 4);
            g.tag(n, gs_manual::packed, {0xE});
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint8_t reg = kRegisters[in.byte() % std::size(kRegisters)];
                g.ad(reg, in.take(8));
            }
            send(r, g.bytes);
            break;
        }
        case 2:
        case 3:
        case 4: { // vertices: colour, texture coordinates, position near the area
            const std::uint32_t n = 1 + (sel >> 4);
            GifWriter g;
            g.tag(n * 3, gs_manual::packed, {0xE});
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint64_t p = in.take(8);
                const auto x =
                    static_cast<std::uint32_t>(((p & 0x3FFF) + 2048 * 16 - 0x400) & 0xFFFF);
                const auto y =
                    static_cast<std::uint32_t>((((p >> 14) & 0x3FFF) + 2048 * 16 - 0x400) & 0xFFFF);
                const std::uint64_t z = (p >> 28) & 0xFFFFFFFF;
                const std::uint64_t c = in.take(4);
                g.ad(0x01, c | std::uint64_t{0x3F800000} << 32);
                g.ad(0x03, (((p >> 60) * 0x123) & 0x3FFF) | (((p >> 56) * 0x97) & 0x3FFF) << 16);
                g.ad((p >> 61) == 7 ? 0x0D : 0x05, x | std::uint64_t(y) << 16 | z << 32);
            }
            send(r, g.bytes);
            break;
        }
        case 5: { // a raw GIF packet of up to 16 quadwords
            const std::size_t q = 1 + (sel >> 4);
            std::vector<std::uint8_t> bytes(q * 16);
            for (auto& b : bytes) {
                b = in.byte();
            }
            send(r, bytes);
            break;
        }
        case 6: { // host to local
            const std::uint64_t b = bitbltbuf(in.take(8));
            const Area a = area(in.take(8));
            GifWriter g;
            transferRegisters(g, b, gs_manual::trxpos(0, 0, a.dx, a.dy),
                              gs_manual::trxreg(a.w, a.h), 0);
            const std::uint32_t bits = GSPsmTable[(b >> 48) & 0x3F].transferBitsPerPixel;
            const std::size_t bytes = std::size_t{a.w} * a.h * (bits == 0 ? 32 : bits) / 8;
            // Short now and then: the transfer stays open for the next one.
            const std::size_t qwords = (sel & 0x10) ? (bytes / 2 + 15) / 16 : (bytes + 15) / 16;
            g.tag(static_cast<std::uint32_t>(std::min<std::size_t>(qwords, 0x7FFF)),
                  gs_manual::image, {});
            const std::uint64_t seed = in.take(4);
            for (std::size_t i = 0; i < std::min<std::size_t>(qwords, 0x7FFF); ++i) {
                g.qword(seed * (2 * i + 1) * 0x9E3779B97F4A7C15ull,
                        (seed + i) * 0xC2B2AE3D27D4EB4Full);
            }
            send(r, g.bytes);
            break;
        }
        case 7: { // local to local, or local to host
            const std::uint64_t b = bitbltbuf(in.take(8));
            const Area a = area(in.take(8));
            const std::uint32_t dirs = (sel >> 4) & 3;
            GifWriter g;
            transferRegisters(g, b,
                              gs_manual::trxpos(a.sx, a.sy, a.dx, a.dy) | std::uint64_t(dirs) << 59,
                              gs_manual::trxreg(a.w, a.h), (sel & 0x40) ? 1 : 2);
            send(r, g.bytes);
            if (sel & 0x40) {
                // The read's caller asks the renderer for the area first.
                const GSVector4i rect{static_cast<int>(a.sx), static_cast<int>(a.sy),
                                      static_cast<int>(a.sx + a.w), static_cast<int>(a.sy + a.h)};
                r.PrepareLocalMemoryRead(r.curEnv.BITBLTBUF, rect, (sel & 0x80) != 0);
            }
            break;
        }
        case 8: { // a vsync over display registers from the input
            const std::uint64_t d = in.take(8);
            // Both circuits on or one of them, with the blend and alpha bits.
            regs.PMODE.u64 = ((d & 3) == 0 ? 1 : (d & 3)) | (d & 0xFFE0);
            regs.SMODE1.u64 = 0;
            regs.SMODE2.u64 = (d >> 16) & 3;
            const std::uint64_t fb = in.take(4);
            constexpr std::uint32_t kDisplayFormats[] = {0x00, 0x01, 0x02, 0x0A};
            const std::uint32_t psm = kDisplayFormats[(fb >> 15) & 3];
            regs.DISPFB1.u64 = gs_manual::dispfb(static_cast<std::uint32_t>(fb & 0x1FF),
                                                 static_cast<std::uint32_t>((fb >> 9) & 0x3F), psm,
                                                 static_cast<std::uint32_t>((fb >> 17) & 0x3F), 0);
            regs.DISPFB2.u64 = regs.DISPFB1.u64 ^ ((fb >> 28) << 9);
            const std::uint64_t dp = in.take(6);
            const auto dw = static_cast<std::uint32_t>((dp & 0xFFF) | 0x3F);
            const auto dh = static_cast<std::uint32_t>((dp >> 12) & 0x7FF);
            regs.DISPLAY1.u64 =
                gs_manual::display(static_cast<std::uint32_t>((dp >> 23) & 0x3FF),
                                   static_cast<std::uint32_t>((dp >> 33) & 0x3F),
                                   static_cast<std::uint32_t>((dp >> 39) & 0xF), 0, dw, dh);
            regs.DISPLAY2.u64 = regs.DISPLAY1.u64;
            r.VSync(static_cast<std::uint32_t>(sel >> 7), (sel & 0x10) != 0, (sel & 0x20) != 0);
            break;
        }
        default: // what a transfer or a context change would draw now
            r.Flush(GSFlushTransfer);
            break;
        }
    }
    r.Flush(GSFlushTransfer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Input in(data, size);
    // The first byte: upscale, hardware sequence, feedback barriers, mipmaps
    // and draw buffering.
    const std::uint8_t mode = in.byte();
    GSConfig = GSConfigOptions();
    GSConfig.upscaleMultiplier = (mode & 1) ? 2.0f : 1.0f;
    GSConfig.UserHacks_DrawBuffering = (mode & 8) != 0;
    auto device = std::make_unique<FakeGSDevice>(kMaxTextureSize);
    device->SetProfile(FakeGSDevice::Profile::Vulkan);
    device->runHardwareSequence = (mode & 2) != 0;
    device->hardwareBarriers = (mode & 4) != 0;
    g_gs_device = device.get();
    auto regs = std::make_unique<GSPrivilegedRegs>();
    std::memset(regs.get(), 0, sizeof(*regs));
    {
        auto r = std::make_unique<GSRendererHW>();
        r->SetRegsMem(regs.get());
        g_gs_renderer = r.get();
        r->ResetDisplayCircuits();
        r->UpdateGameFixes();
        DeviceWork work(*device);
        run(*r, *regs, in, work);
        g_gs_renderer = nullptr;
        r->Destroy();
    }
    GSTextureReplacements::Stop();
    device->ReleaseOutputTextures();
    if (g_texture_cache != nullptr || !device->LentTextures().empty()) {
        __builtin_trap();
    }
    g_gs_device = nullptr;
    return 0;
}
