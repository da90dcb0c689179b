#pragma once

// A GS state whose draw keeps what it was handed: the environment, the
// queued vertices, the indices, the draw rectangle, the vertex bounds and
// the flush cause, for the tests of the GS state and its vertex kicks.

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvex/GS/GSState.h"

namespace vxtest {

// The GS options with the renderer type a test runs under, put back as they
// were when the test is done.
class ScopedGSConfig {
public:
    explicit ScopedGSConfig(OrvexGs::GSRendererType type = OrvexGs::GSRendererType::SW)
        : saved_(OrvexGs::GSConfig) {
        OrvexGs::GSConfig.renderer = type;
    }
    ~ScopedGSConfig() { OrvexGs::GSConfig = saved_; }
    ScopedGSConfig(const ScopedGSConfig&) = delete;
    ScopedGSConfig& operator=(const ScopedGSConfig&) = delete;

private:
    OrvexGs::GSConfigOptions saved_;
};

struct RecordedGSDraw {
    OrvexGs::GSDrawEnvRegs env;
    int context = 0;
    std::vector<OrvexGs::GSKickVertex> vertices; // the queue up to its tail
    std::vector<std::uint16_t> indices;
    std::int32_t drawRect[4] = {};
    std::uint32_t flushReason = 0;
    int primClass = 7;
    float minPos[4] = {};
    float maxPos[4] = {};
    std::uint32_t equal = 0;

    // The vertex an index names.
    const OrvexGs::GSKickVertex& at(std::size_t i) const { return vertices[indices[i]]; }
};

struct RecordedClutRead {
    OrvexGs::GIFRegBITBLTBUF area;
    OrvexGs::GSVector4i rect;
    bool clutOnly = false;
};

class RecordingGSRenderer : public OrvexGs::GSState {
public:
    void Draw() override {
        RecordedGSDraw d;
        d.env = *activeEnv;
        d.context = static_cast<int>(activeEnv->PRIM.CTXT);
        d.vertices.assign(curQueue->vertices, curQueue->vertices + curQueue->tail);
        d.indices.assign(curIndexList->indices, curIndexList->indices + curIndexList->count);
        std::memcpy(d.drawRect, drawRect, sizeof(d.drawRect));
        d.flushReason = flushReason;
        d.primClass = vertexTrace.primClass;
        std::memcpy(d.minPos, vertexTrace.minPos, sizeof(d.minPos));
        std::memcpy(d.maxPos, vertexTrace.maxPos, sizeof(d.maxPos));
        d.equal = vertexTrace.equal;
        if (keepDraws) {
            draws.push_back(std::move(d));
        }
        ++drawCalls;
    }

    void PrepareLocalMemoryRead(OrvexGs::GIFRegBITBLTBUF area, const OrvexGs::GSVector4i& rect,
                                bool clutOnly) override {
        clutReads.push_back({area, rect, clutOnly});
    }

    // Register writes as A+D quadwords make them.
    void Write(std::uint32_t address, std::uint64_t value) { WriteRegister(address, value); }

    std::vector<RecordedGSDraw> draws;
    std::vector<RecordedClutRead> clutReads;
    std::uint64_t drawCalls = 0;
    bool keepDraws = true;
};

} // namespace vxtest
