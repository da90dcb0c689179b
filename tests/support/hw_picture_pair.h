#pragma once

// The hardware renderer on the test binary's Vulkan device (lavapipe with
// the validation layer) beside the toolkit's CPU GS, each with a local
// memory of its own: GIF streams go to both or to one, the renderer's frame
// is written back into its local memory, and the two frames are compared
// pixel by pixel away from primitive edges. The frame is a game's: 640 x 448
// PSMCT32 at block 0.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDump.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "runtime/gs/gs.h"
#include "temp_folder.h"
#include "vk_test_support.h"

namespace vxtest {

constexpr std::size_t kPictureMemory = 4 * 1024 * 1024;
constexpr int kPictureWidth = 640;
constexpr int kPictureHeight = 448;

// TEST with the depth test always passing; ZBUF at 0x100 with its writes
// masked.
constexpr std::uint64_t kAlways = 1ull << 16 | 1ull << 17;
constexpr std::uint64_t kZMasked = 0x100 | 1ull << 32;

// The frame's drawing environment by A+D: vertex coordinates offset by
// 2048, the scissor on the whole frame, and the given TEST, ZBUF and ALPHA.
inline void frameEnvironment(gs_manual::GifWriter& g, std::uint64_t test, std::uint64_t zbuf,
                             std::uint64_t alpha) {
    g.tag(7, gs_manual::packed, {0xE})
        .ad(0x1A, 1)                                          // PRMODECONT
        .ad(0x18, 2048 * 16 | std::uint64_t(2048 * 16) << 32) // XYOFFSET
        .ad(0x40, gs_manual::scissor(0, kPictureWidth - 1, 0, kPictureHeight - 1))
        .ad(0x4C, gs_manual::frame(0, kPictureWidth / 64, 0))
        .ad(0x4E, zbuf)   // ZBUF
        .ad(0x47, test)   // TEST
        .ad(0x42, alpha); // ALPHA
}

class HwPicturePair {
public:
    // The options the pair runs with: `options` as given, on the device
    // made for debugging. The options in force before come back at close.
    void useOptions(OrvexGs::GSConfigOptions options) {
        saved_ = OrvexGs::GSConfig;
        options.debugDevice = saved_.debugDevice;
        OrvexGs::GSConfig = options;
    }

    // The renderer on the device (made under the options in force) and the
    // CPU GS, both with cleared local memory.
    void open() {
        messages_ = vxvk::ValidationMessages();
        OrvexGs::g_gs_device = vxvk::Device();
        makeRenderer();
        cpu.initialize(vram.data(), kPictureMemory, priv);
    }

    // Fails the test when the device reported a validation message since
    // the pair was opened.
    void close() {
        r.reset();
        GSTextureReplacements::Stop();
        OrvexGs::g_gs_device = nullptr;
        OrvexGs::GSConfig = saved_;
        EXPECT_EQ(vxvk::ValidationMessages(), messages_) << "a validation message";
    }

    void send(const gs_manual::GifWriter& g) {
        sendToOrvex(g);
        sendToCpu(g);
    }

    void sendToOrvex(const gs_manual::GifWriter& g) {
        std::vector<std::uint64_t> aligned((g.bytes.size() + 15) / 16 * 2);
        std::memcpy(aligned.data(), g.bytes.data(), g.bytes.size());
        r->TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                         static_cast<std::uint32_t>(aligned.size() / 2));
    }

    void sendToCpu(const gs_manual::GifWriter& g) {
        cpu.processGifPacket(g.bytes.data(), static_cast<std::uint32_t>(g.bytes.size()));
        cpu.backend()->waitIdle(0);
    }

    // A new renderer at another internal resolution, for a stream drawn
    // again by it alone.
    void remakeRenderer(float upscale) {
        r.reset();
        OrvexGs::GSConfig.upscaleMultiplier = upscale;
        makeRenderer();
    }

    // Both frames as RGBA words, row by row, the renderer's drawn and
    // written back first.
    void frames(std::vector<std::uint32_t>& ours, std::vector<std::uint32_t>& theirs) {
        r->Flush(OrvexGs::GSFlushDownload);
        OrvexGs::g_texture_cache->DownloadAllTargets();
        localFrames(ours, theirs);
    }

    // Both frames as the two local memories hold them now.
    void localFrames(std::vector<std::uint32_t>& ours, std::vector<std::uint32_t>& theirs) {
        const OrvexGs::GSAddressTable t = OrvexGs::GSPsmTable[0].Bind(0, kPictureWidth / 64, 0);
        const auto* mine = reinterpret_cast<const std::uint32_t*>(r->LocalMemory().data());
        const auto* other = reinterpret_cast<const std::uint32_t*>(vram.data());
        for (int y = 0; y < kPictureHeight; ++y) {
            for (int x = 0; x < kPictureWidth; ++x) {
                const std::uint32_t a = t.PixelAddress(x, y);
                ours.push_back(mine[a]);
                theirs.push_back(other[a]);
            }
        }
    }

    std::unique_ptr<OrvexGs::GSRendererHW> r;
    veskar2::GsFrontend cpu;
    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kPictureMemory, 0);
    std::uint64_t priv[20] = {};

private:
    void makeRenderer() {
        std::memset(&regs_, 0, sizeof(regs_));
        r = std::make_unique<OrvexGs::GSRendererHW>();
        r->SetRegsMem(&regs_);
        r->ResetDisplayCircuits();
        r->UpdateGameFixes();
    }

    OrvexGs::GSConfigOptions saved_;
    OrvexGs::GSPrivilegedRegs regs_;
    std::uint32_t messages_ = 0;
};

// Each channel within 2 of the other's.
inline bool near(std::uint32_t a, std::uint32_t b) {
    for (int c = 0; c < 4; ++c) {
        const int d =
            static_cast<int>((a >> (8 * c)) & 0xFF) - static_cast<int>((b >> (8 * c)) & 0xFF);
        if (d > 2 || d < -2) {
            return false;
        }
    }
    return true;
}

// Both frames as PNGs, named after the test, for a look at a mismatch.
inline void writeFrames(const std::vector<std::uint32_t>& ours,
                        const std::vector<std::uint32_t>& theirs) {
    const char* dir = std::getenv("TEST_UNDECLARED_OUTPUTS_DIR");
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
        c = (c == '/' || c == '.') ? '_' : c;
    }
    const std::string base =
        std::string(dir != nullptr ? dir : vxtest::scratchBase().string()) + "/" + name;
    for (int which = 0; which < 2; ++which) {
        std::vector<std::uint32_t> pixels = which == 0 ? ours : theirs;
        for (std::uint32_t& p : pixels) {
            p |= 0xFF000000u;
        }
        const std::string file = base + (which == 0 ? "_orvex.png" : "_cpu_gs.png");
        OrvexGs::GSPngWriter::Write(OrvexGs::GSPngWriter::RGB_PNG, file, pixels.data(),
                                    kPictureWidth, kPictureHeight, kPictureWidth * 4, 1);
        std::printf("  wrote %s\n", file.c_str());
    }
}

// Fails the test where the frames differ away from primitive edges.
inline void expectSameFrames(const std::vector<std::uint32_t>& ours,
                             const std::vector<std::uint32_t>& theirs) {
    int close = 0, edge = 0, wrong = 0, drawn = 0;
    for (int y = 0; y < kPictureHeight; ++y) {
        for (int x = 0; x < kPictureWidth; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kPictureWidth + x;
            drawn += theirs[i] != 0;
            if (near(ours[i], theirs[i])) {
                ++close;
                continue;
            }
            // Within one pixel of a primitive edge: the CPU GS's own picture
            // changes there.
            bool atEdge = false;
            for (int dy = -1; dy <= 1 && !atEdge; ++dy) {
                for (int dx = -1; dx <= 1 && !atEdge; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < kPictureWidth && ny < kPictureHeight &&
                        theirs[static_cast<std::size_t>(ny) * kPictureWidth + nx] != theirs[i]) {
                        atEdge = true;
                    }
                }
            }
            if (atEdge) {
                ++edge;
            } else {
                if (wrong < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << ours[i]
                                  << " for " << theirs[i];
                }
                ++wrong;
            }
        }
    }
    EXPECT_GT(drawn, 0) << "the CPU GS drew nothing: the scene is wrong";
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(close * 1000, kPictureWidth * kPictureHeight * 995)
        << edge << " pixels differ at edges";
    if (wrong != 0 || close * 1000 < kPictureWidth * kPictureHeight * 995) {
        writeFrames(ours, theirs);
    }
}

// Fails the test at every word where the frames differ: for pictures whose
// every pixel is a texel or colour taken as it is, with nothing to round.
inline void expectEqualFrames(const std::vector<std::uint32_t>& ours,
                              const std::vector<std::uint32_t>& theirs) {
    int wrong = 0, drawn = 0;
    for (int y = 0; y < kPictureHeight; ++y) {
        for (int x = 0; x < kPictureWidth; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kPictureWidth + x;
            drawn += theirs[i] != 0;
            if (ours[i] != theirs[i] && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << ours[i] << " for "
                              << theirs[i];
            }
        }
    }
    EXPECT_GT(drawn, 0) << "the CPU GS drew nothing: the scene is wrong";
    EXPECT_EQ(wrong, 0);
    if (wrong != 0) {
        writeFrames(ours, theirs);
    }
}

} // namespace vxtest
