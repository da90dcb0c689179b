/*
 * Gives each memory test a newly built PS2Memory, and supplies builders for the DMA and GIF tag
 * layouts the tests feed in. Process-wide state is reset on both sides of a test, so nothing leaks
 * in or out. The helpers that write guest RAM need mem, so they work only between SetUp and
 * TearDown, and a derived fixture must call this SetUp first.
 */
#pragma once

#include "runtime/memory/dma.h"
#include "runtime/memory/ee_registers.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/switches.h"
#include "runtime/memory/vif.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace veskar2::test {

// A fresh, initialised memory with every process-wide hook and switch back at
// its default.
class MemoryTest : public ::testing::Test {
public:
    void SetUp() override {
        resetProcessState();
        mem = std::make_unique<PS2Memory>();
        ASSERT_TRUE(mem->initialize(PS2Memory::rdramSize));
    }
    void TearDown() override {
        // The memory is destroyed while the test's hooks are still installed; only then does the
        // shared state return to its defaults.
        mem.reset();
        resetProcessState();
    }
    static void resetProcessState() {
        setMemorySwitches(MemorySwitches{});
        setVif1SendHook(nullptr);
        setVifObserver(nullptr);
        setGsHooks(GsHooks{});
        setExternalVu0Memory(nullptr, nullptr);
        setExternalVu1Memory(nullptr, nullptr);
        resetDmaPoolState();
    }

    uint8_t* ram() { return mem->rdram(); }
    // Offsets are not range-checked, but memcpy lets them be unaligned.
    void put32(uint32_t offset, uint32_t v) { std::memcpy(ram() + offset, &v, 4); }
    void put64(uint32_t offset, uint64_t v) { std::memcpy(ram() + offset, &v, 8); }
    uint32_t get32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // A DMA tag: QWC, ID, IRQ, ADDR word.
    static uint64_t dmaTag(uint32_t qwc, uint32_t id, uint32_t addr, bool irq = false) {
        // QWC takes bits 0 to 15, ID bits 28 to 30, IRQ bit 31 and ADDR the upper half: dmaTag(2,
        // 7, 0x100, true) is 0x00000100F0000002.
        return uint64_t{qwc & 0xFFFF} | (uint64_t{id & 7} << 28) | (irq ? 1ull << 31 : 0) |
               (uint64_t{addr} << 32);
    }
    void putTag(uint32_t offset, uint32_t qwc, uint32_t id, uint32_t addr, bool irq = false,
                uint64_t upper = 0) {
        put64(offset, dmaTag(qwc, id, addr, irq));
        put64(offset + 8, upper);
    }
    // Fills QWC quadwords at the offset with bytes value, value+1, ...
    void fillPattern(uint32_t offset, uint32_t bytes, uint8_t first) {
        // The length counts bytes, and values wrap after 0xFF, so a first value of 0xFE gives FE,
        // FF, 00, 01.
        for (uint32_t i = 0; i < bytes; ++i) {
            ram()[offset + i] = static_cast<uint8_t>(first + i);
        }
    }

    std::unique_ptr<PS2Memory> mem;
};

// A GIF tag word pair.
inline std::vector<uint8_t> gifTag(uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg,
                                   uint64_t regs) {
    std::vector<uint8_t> v(16);
    // NLOOP sits in bits 0 to 14, EOP in bit 15, FLG in 58 to 59 and NREG in 60 to 63. One loop
    // with EOP, FLG 0 and NREG 1 gives 0x1000000000008001. An nreg of 16 is masked to 0, the tag's
    // encoding for 16.
    const uint64_t lo = uint64_t{nloop & 0x7FFF} | (eop ? 0x8000ull : 0) |
                        (uint64_t{flg & 3} << 58) | (uint64_t{nreg & 0xF} << 60);
    std::memcpy(v.data(), &lo, 8);
    std::memcpy(v.data() + 8, &regs, 8);
    return v;
}

inline void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    // The two arguments must be different vectors, since insert() does not allow a range from its
    // own container.
    out.insert(out.end(), more.begin(), more.end());
}
inline void append32(std::vector<uint8_t>& out, uint32_t v) {
    const size_t at = out.size();
    out.resize(at + 4);
    // The pointer is taken after resize(), which may move the buffer.
    std::memcpy(out.data() + at, &v, 4);
}

} // namespace veskar2::test
