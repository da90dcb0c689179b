#pragma once

// A hardware renderer over the CPU device with default options, pointed at
// its own drawing environment and context 0, for tests of the renderer's
// draw steps. `Renderer` may be a test subclass.

#include <gtest/gtest.h>

#include <memory>

#include "fake_gs_device.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHardwareDrawSetup.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureReplacements.h"

namespace vxtest {

template <class Renderer = OrvexGs::GSRendererHW> class HwRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = OrvexGs::GSConfig;
        OrvexGs::GSConfig = OrvexGs::GSConfigOptions();
        device_ = std::make_unique<FakeGSDevice>();
        device_->SetFeatures(0);
        OrvexGs::g_gs_device = device_.get();
        r = std::make_unique<Renderer>();
        r->activeEnv = &r->curEnv;
        r->activeContext = &r->curEnv.CTXT[0];
        r->drawContext = 0;
        OrvexGs::GSHardwareDrawSetupClearDrawFields(r->setup);
    }
    void TearDown() override {
        r->Destroy();
        r.reset();
        GSTextureReplacements::Stop();
        OrvexGs::g_gs_device = nullptr;
        device_.reset();
        OrvexGs::GSConfig = saved_;
    }

    OrvexGs::GSConfigOptions saved_;
    std::unique_ptr<FakeGSDevice> device_;
    std::unique_ptr<Renderer> r;
};

} // namespace vxtest
