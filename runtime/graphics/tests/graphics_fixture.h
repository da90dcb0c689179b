#pragma once

// A runtime with the console's guest memory and its core bound (so the CPU GS
// takes GIF transfers), a recording sink on the GS hand-over for every GIF
// packet, and the graphics library's process state back at its start.

#include "abi/host_handlers.h"
#include "runtime/core/console_history.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/graphics/graphics.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/gif.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace graphics_test {

using Handler = void (*)(uint8_t*, R5900Context*, PS2Runtime*);

struct GifRecord {
    uint8_t path;
    std::vector<uint8_t> bytes;
};

inline std::mutex recordLock;
inline std::vector<GifRecord> recorded;

inline void recordPacket(uint64_t, uint8_t path, const uint8_t* packet, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(recordLock);
    recorded.push_back({path, std::vector<uint8_t>(packet, packet + bytes)});
}

class GraphicsFixture : public testing::Test {
protected:
    void SetUp() override {
        ps2_syscalls::installSyscallHooks();
        veskar2::resetDmaLibraryForTest();
        veskar2::graphicsParams() = veskar2::GraphicsParams{};
        veskar2::GsHooks hooks{};
        hooks.onGifPacket = &recordPacket;
        veskar2::setGsHooks(hooks);
        {
            std::lock_guard<std::mutex> lock(recordLock);
            recorded.clear();
        }
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        ASSERT_TRUE(runtime->syncCoreSubsystems());
        rdram = runtime->memory().rdram();
        scratch = runtime->memory().scratchpad();
        ctx = R5900Context{};
        ctx.gpr[PS2_SP].u64[0] = 0x1F0000;
    }
    void TearDown() override {
        runtime.reset();
        veskar2::setGsHooks(veskar2::GsHooks{});
    }

    int64_t call(Handler fn, std::initializer_list<uint64_t> args) {
        int reg = PS2_A0;
        for (uint64_t a : args) {
            ctx.gpr[reg].u64[0] = a;
            ctx.gpr[reg].u64[1] = 0;
            ++reg;
        }
        fn(rdram, &ctx, runtime.get());
        return ctx.gpr[PS2_V0].s64[0];
    }

    std::vector<GifRecord> takeRecorded() {
        std::lock_guard<std::mutex> lock(recordLock);
        std::vector<GifRecord> out;
        out.swap(recorded);
        return out;
    }
    // All bytes delivered on one path, in order.
    std::vector<uint8_t> deliveredOn(uint8_t path) {
        std::vector<uint8_t> all;
        for (const GifRecord& r : takeRecorded())
            if (r.path == path)
                all.insert(all.end(), r.bytes.begin(), r.bytes.end());
        return all;
    }

    uint8_t* host(uint32_t address) { return veskar2::ps2AddrToHostPtr(rdram, address); }
    uint32_t word(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, host(address), 4);
        return v;
    }
    uint64_t dword(uint32_t address) {
        uint64_t v;
        std::memcpy(&v, host(address), 8);
        return v;
    }
    void setWord(uint32_t address, uint32_t value) { std::memcpy(host(address), &value, 4); }
    void setDword(uint32_t address, uint64_t value) { std::memcpy(host(address), &value, 8); }
    void setQuad(uint32_t address, uint64_t lo, uint64_t hi) {
        setDword(address, lo);
        setDword(address + 8, hi);
    }
    uint32_t reg(uint32_t address) { return runtime->memory().readIORegister(address); }
    uint64_t priv(int slot) { return runtime->memory().gsPrivLoad(slot); }

    // The console lines written since the mark.
    size_t historyMark() { return veskar2::consoleHistory().size(); }
    std::vector<std::string> historySince(size_t mark) {
        std::vector<std::string> lines;
        const auto all = veskar2::consoleHistory();
        for (size_t i = mark; i < all.size(); ++i)
            lines.push_back(all[i].text);
        return lines;
    }

    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    uint8_t* scratch = nullptr;
    R5900Context ctx;
};

// The public DMA tag, VIF code and GIF tag formats, read back from guest
// memory: what a source chain hands its channel, and the GIF data inside.
struct ChainWalk {
    std::vector<uint8_t> payload; // the data the channel moves, in order
    std::vector<uint32_t> tagQwc; // each tag's QWC
    bool ended = false;
};

// Follows cnt (1), next (2), ref (3), refe (0) and end (7) tags from the
// address; each tag's data must lie in RDRAM.
inline ChainWalk walkSourceChain(const uint8_t* rdram, uint32_t tadr, bool vifTags) {
    ChainWalk walk;
    for (int guard = 0; guard < 10000 && !walk.ended; ++guard) {
        uint64_t tag;
        std::memcpy(&tag, rdram + (tadr & 0x1FFFFFF), 8);
        const uint32_t qwc = uint32_t(tag & 0xFFFF);
        const uint32_t id = uint32_t(tag >> 28) & 7;
        const uint32_t addr = uint32_t(tag >> 32) & 0x7FFFFFF0;
        walk.tagQwc.push_back(qwc);
        if (vifTags) // the tag's upper half carries two VIF codes
            walk.payload.insert(walk.payload.end(), rdram + (tadr & 0x1FFFFFF) + 8,
                                rdram + (tadr & 0x1FFFFFF) + 16);
        const uint8_t* data = nullptr;
        uint32_t next = tadr;
        switch (id) {
        case 0: // refe
            data = rdram + addr;
            walk.ended = true;
            break;
        case 1: // cnt
            data = rdram + (tadr & 0x1FFFFFF) + 16;
            next = tadr + 16 + 16 * qwc;
            break;
        case 2: // next
            data = rdram + (tadr & 0x1FFFFFF) + 16;
            next = addr;
            break;
        case 3: // ref
            data = rdram + addr;
            next = tadr + 16;
            break;
        case 7: // end
            data = rdram + (tadr & 0x1FFFFFF) + 16;
            walk.ended = true;
            break;
        default:
            return walk;
        }
        walk.payload.insert(walk.payload.end(), data, data + 16 * qwc);
        tadr = next;
    }
    return walk;
}

} // namespace graphics_test
