/*
 * Each recorded override appends its slot name to one shared call list, and those that carry state
 * also copy their arguments into a list of their own. A test owns the log, passes it to the
 * backend, drives the front end and then reads the log. The call list alone gives the order
 * between different kinds of call.
 */
#pragma once

// A raster backend that only records what the front end hands it.

#include "runtime/gs/gs.h"

#include <string>
#include <vector>

namespace gs_test {

struct Recorded {
    std::vector<veskar2::GSRasterPrim> draws;
    std::vector<std::pair<veskar2::TextureState, veskar2::TexClut>> textures;
    std::vector<veskar2::GSTransferSetup> transfers;
    // One entry per transferData call, never merged, so a transfer sent in two pieces leaves two
    // entries here.
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::string> calls; // slot names in call order
    // Set by the test before the front end reads back; readLocalToHost returns it as is.
    uint32_t readbackBytes = 0;
};

class RecordingBackend : public veskar2::GSRasterBackend {
public:
    // Keeps a reference, so the log must outlive the backend.
    explicit RecordingBackend(Recorded& log) : log_(log) {}

    void initialize(uint8_t*, uint32_t) override { log_.calls.push_back("initialize"); }
    void resetState() override { log_.calls.push_back("resetState"); }
    void draw(const veskar2::GSRasterPrim& prim) override {
        log_.calls.push_back("draw");
        log_.draws.push_back(prim);
    }
    void textureState(const veskar2::TextureState& tex, const veskar2::TexClut& clut) override {
        log_.calls.push_back("textureState");
        log_.textures.emplace_back(tex, clut);
    }
    void beginTransfer(const veskar2::GSTransferSetup& setup) override {
        log_.calls.push_back("beginTransfer");
        log_.transfers.push_back(setup);
    }
    void transferData(const uint8_t* data, uint32_t size) override {
        log_.calls.push_back("transferData");
        // Copies the bytes, so the record stays valid after the caller reuses its buffer; a size
        // of 0 still adds an empty entry.
        log_.data.emplace_back(data, data + size);
    }
    void sync() override { log_.calls.push_back("sync"); }
    void textureFlush() override { log_.calls.push_back("textureFlush"); }
    void waitIdle(uint8_t reason) override {
        // The reason becomes part of the name as a decimal number: 3 is recorded as "waitIdle3".
        log_.calls.push_back("waitIdle" + std::to_string(reason));
    }
    veskar2::DisplayFrame& buildDisplayFrame(veskar2::DisplayFrame& out,
                                             const veskar2::DisplayRecord&) override {
        log_.calls.push_back("buildDisplayFrame");
        return out;
    }
    bool clearFramebuffer(const veskar2::GSContext&, uint32_t) override {
        log_.calls.push_back("clearFramebuffer");
        return true;
    }
    uint32_t readLocalToHost(uint8_t*, uint32_t) override {
        log_.calls.push_back("readLocalToHost");
        // The destination buffer is left unwritten, whatever count is returned.
        return log_.readbackBytes;
    }
    // Pixel access and transferStatus leave no trace in the call list.
    uint32_t readPixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    void writePixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void copyLocalMemory(std::vector<uint8_t>& out) override {
        log_.calls.push_back("copyLocalMemory");
        out.clear();
    }
    veskar2::TransferStatus& transferStatus(veskar2::TransferStatus& out) override { return out; }

private:
    Recorded& log_;
};

} // namespace gs_test
