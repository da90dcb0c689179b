#pragma once

// The GS core opened with the software renderer on the tests' CPU device,
// and the toolkit's CPU GS beside it, both fed the same GIF streams.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "GSRasterizerList.h"
#include "GSRendererSW.h"
#include "fake_gs_device.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSRenderer.h"
#include "runtime/gs/gs.h"

namespace sw_test {

inline OrvexGs::GSDevice* MakeFakeDevice(OrvexGs::GSDevice::GraphicsApi api) {
    if (api != OrvexGs::GSDevice::GraphicsApi::Vulkan)
        return nullptr;
    return new vxtest::FakeGSDevice();
}

// NTSC: circuit 1 at line 25, four clocks a pixel, 640 × 448.
constexpr std::uint64_t kNtscSmode1 = 2ull << 13;
constexpr std::uint64_t kNtscDisplay = 25ull << 12 | 3ull << 23 | 2559ull << 32 | 447ull << 44;

class SoftwareGs {
public:
    // Opens the GS with renderer type 13 and `threads` rasterizer threads.
    bool Open(int threads, OrvexGs::GSConfigOptions options = OrvexGs::GSConfigOptions()) {
        isa_native::RegisterSoftwareRenderer();
        OrvexGs::GSSetDeviceFactoryForTest(MakeFakeDevice);
        std::memset(&regs, 0, sizeof(regs));
        options.renderer = OrvexGs::GSRendererType::SW;
        options.swThreads = static_cast<std::uint16_t>(threads);
        if (!OrvexGs::GSopen(options, OrvexGs::GSRendererType::SW, &regs,
                             OrvexGs::PresentSyncMode::Disabled, false))
            return false;
        renderer = dynamic_cast<isa_native::GSRendererSW*>(OrvexGs::g_gs_renderer);
        if (renderer == nullptr)
            return false;
        // The GS starts with the attributes taken from PRIM, as the CPU GS
        // does; the core's reset leaves PRMODECONT at 0.
        renderer->WriteRegister(0x1A, 1);
        return true;
    }
    // Back to the state after opening: registers, queued work and cached
    // textures gone.
    void Reset() {
        renderer->WaitRasterizer();
        renderer->Reset(true);
        renderer->WriteRegister(0x1A, 1);
    }
    void Close() {
        OrvexGs::GSclose();
        OrvexGs::GSSetDeviceFactoryForTest(nullptr);
        OrvexGs::GSConfig = OrvexGs::GSConfigOptions();
        renderer = nullptr;
    }
    ~SoftwareGs() {
        if (renderer != nullptr)
            Close();
    }

    void Send(const std::vector<std::uint8_t>& gif) {
        renderer->TransferPath3(gif.data(), static_cast<std::uint32_t>(gif.size() / 16));
    }
    // Draws what is pending and waits for the rasterizer.
    void Finish() {
        renderer->Flush(OrvexGs::GSFlushTransfer);
        renderer->WaitRasterizer();
    }
    std::uint8_t* Memory() { return renderer->LocalMemory().data(); }

    OrvexGs::GSPrivilegedRegs regs;
    isa_native::GSRendererSW* renderer = nullptr;
};

// The CPU GS with its own local memory.
class CpuGs {
public:
    explicit CpuGs(const std::vector<std::uint8_t>& start) : vram(start) {
        gs.initialize(vram.data(), veskar2::gs::localMemoryBytes, priv);
        auto owned = std::make_unique<veskar2::GSCpuBackend>();
        backend = owned.get();
        gs.setBackend(std::move(owned));
    }
    void Send(const std::vector<std::uint8_t>& gif) {
        gs.processGifPacket(gif.data(), static_cast<std::uint32_t>(gif.size()));
    }
    std::vector<std::uint8_t> Memory() {
        std::vector<std::uint8_t> out;
        backend->copyLocalMemory(out);
        return out;
    }

    std::vector<std::uint8_t> vram;
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend gs;
    veskar2::GSCpuBackend* backend = nullptr;
};

} // namespace sw_test
