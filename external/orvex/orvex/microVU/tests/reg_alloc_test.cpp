// The register allocator and its masked moves, run natively on a register
// block of the test's own, in both the SSE and the AVX forms.

#include "../MicroVuInternal.h"
#include "native_snippet.h"

#include "orvex/emitter/Simd.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace x86Emitter;
using mvu::VuRegAllocator;

namespace {

using snippet::hostHasAvx;
using snippet::runEmitted;

// Its address goes to the allocator in reset(), so emitted loads and stores act on this memory and
// the checks read the results from it.
VuRegisterBlock block;
std::uint32_t viSave;

// Gives each VF component its own bit pattern, so a value in the wrong lane or register shows up:
// VF5.y is 0x3F800000 + 5 * 16 + 1 = 0x3F800051. VF0 and VI0 get their fixed values after the
// loops, which would otherwise overwrite them.
void fillBlock() {
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    for (std::uint32_t r = 0; r < 32; ++r)
        for (std::uint32_t c = 0; c < 4; ++c)
            block.VF[r].u[c] = 0x3F800000u + r * 16 + c;
    block.VF[0] = VuVector{{0.0f, 0.0f, 0.0f, 1.0f}};
    for (std::uint32_t c = 0; c < 4; ++c)
        block.ACC.u[c] = 0x40000000u + c;
    // The 0xABCD upper half is a marker: a 16-bit store leaves it standing, a 32-bit one would
    // not. VI3 holds 0xABCD0333.
    for (std::uint32_t r = 0; r < 16; ++r)
        block.VI[r].u = 0xABCD0000u | (r * 0x111);
    block.VI[0].u = 0;
    block.VI[vuI].u = 0x41200000u;
}

// Lane 0 of r = value (the rest cleared).
void setLane0(RegOperand r, std::uint32_t value) {
    // Overwrites eax. The cleared upper lanes matter too: a partial write that wrongly stored them
    // would put zeros in memory.
    MovImm(eax, value);
    MoveToXmm(r, eax);
}

// The parameter picks the encoding for the emitted code: false for SSE, true for AVX.
class Alloc : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !hostHasAvx())
            GTEST_SKIP() << "no AVX on this host";
        fillBlock();
        viSave = 0;
    }
    VuRegAllocator a;
    // Comes before the first allocation in a test, and again for each pass that needs empty slots.
    void reset() { a.resetAllocator(1, &block, &viSave); }
};

TEST_P(Alloc, MaskedMovesTouchOnlyTheirComponents) {
    // Mask bits run from x = 8 down to w = 1, so 8u >> c selects component c; mask 10 writes x and
    // z.
    for (std::uint32_t mask = 1; mask < 16; ++mask) {
        fillBlock();
        // The 16-byte alignment is required by movaps, which faults on an unaligned memory
        // operand.
        alignas(16) static VuVector source;
        source = VuVector{};
        for (std::uint32_t c = 0; c < 4; ++c)
            source.u[c] = 0xC0000000u + c;
        runEmitted(GetParam(), [&] {
            MoveVector(movAlignedPs, xmm2, Mem(16, &source));
            mvu::storeMasked(xmm2, &block.VF[9], mask);
        });
        // With one mask bit the value is taken from lane 0, not from the component's own lane:
        // mask 4 puts 0xC0000000 into VF9.y, where mask 12 puts 0xC0000001.
        const bool single = mask == 8 || mask == 4 || mask == 2 || mask == 1;
        for (std::uint32_t c = 0; c < 4; ++c) {
            const bool written = mask & (8u >> c);
            const std::uint32_t want =
                written ? (single ? source.u[0] : source.u[c]) : 0x3F800000u + 9 * 16 + c;
            EXPECT_EQ(block.VF[9].u[c], want) << "mask " << mask << " component " << c;
        }
        // Blend of the same source into a copy of VF4, the lane-0 layout
        // for single components.
        fillBlock();
        runEmitted(GetParam(), [&] {
            MoveVector(movAlignedPs, xmm3, Mem(16, &block.VF[4]));
            MoveVector(movAlignedPs, xmm7, Mem(16, &source));
            mvu::blendMasked(xmm3, xmm7, mask, true);
            // The whole vector is stored, so the unmasked components keep their values only if the
            // blend left those lanes of xmm3 alone.
            MoveVector(movAlignedPs, Mem(16, &block.VF[4]), xmm3);
        });
        for (std::uint32_t c = 0; c < 4; ++c) {
            const bool written = mask & (8u >> c);
            const std::uint32_t want =
                written ? (single ? source.u[0] : source.u[c]) : 0x3F800000u + 4 * 16 + c;
            EXPECT_EQ(block.VF[4].u[c], want) << "blend mask " << mask << " component " << c;
        }
    }
}

TEST_P(Alloc, ASecondReadReusesTheRegister) {
    reset();
    RegOperand first, second;
    std::size_t secondBytes = 0;
    runEmitted(GetParam(), [&] {
        first = a.allocVf(5);
        // Ends the use of the register but not its link to VF5, which lets the next read find it.
        a.clearNeeded(first);
        // The cursor distance across the second allocation is the size of the code it emitted;
        // zero bytes means no reload and no move.
        std::uint8_t* before = GetCursor();
        second = a.allocVf(5);
        secondBytes = static_cast<std::size_t>(GetCursor() - before);
        a.clearNeeded(second);
        a.writeBackAll(true);
    });
    EXPECT_EQ(first.id, second.id);
    EXPECT_EQ(secondBytes, 0u);
}

TEST_P(Alloc, AWriteAfterAReadCopiesOrTakesOver) {
    for (bool copy : {true, false}) {
        fillBlock();
        reset();
        RegOperand read, written;
        runEmitted(GetParam(), [&] {
            read = a.allocVf(5);
            a.clearNeeded(read);
            // Reads VF5 and writes its x. With copy set, the clean register survives beside a new
            // one; without it, the write takes the read's register. Memory must end the same
            // either way.
            written = a.allocVf(5, 5, 8, copy);
            setLane0(written, 0x12345678u);
            a.clearNeeded(written);
            a.writeBackAll(true);
        });
        if (copy)
            EXPECT_NE(read.id, written.id);
        else
            EXPECT_EQ(read.id, written.id);
        EXPECT_EQ(block.VF[5].u[0], 0x12345678u) << copy;
        for (std::uint32_t c = 1; c < 4; ++c)
            EXPECT_EQ(block.VF[5].u[c], 0x3F800000u + 5 * 16 + c) << copy;
    }
}

TEST_P(Alloc, ASingleComponentWriteArrivesInLaneZero) {
    reset();
    alignas(16) static std::uint32_t seen;
    runEmitted(GetParam(), [&] {
        const RegOperand r = a.allocVf(6, 6, 4);
        // Stores lane 0 before it is overwritten, to show that the old y (0x3F800061) was brought
        // there on loading.
        MoveSSStore(Mem(4, &seen), r);
        setLane0(r, 0xCAFEF00Du);
        a.clearNeeded(r);
        a.writeBackAll(true);
    });
    EXPECT_EQ(seen, 0x3F800000u + 6 * 16 + 1);
    const std::uint32_t want[4] = {0x3F800000u + 96, 0xCAFEF00Du, 0x3F800000u + 98,
                                   0x3F800000u + 99};
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(block.VF[6].u[c], want[c]) << c;
}

TEST_P(Alloc, Vf0IsNeverStored) {
    reset();
    runEmitted(GetParam(), [&] {
        const RegOperand r = a.allocVf(3, 0, 15);
        setLane0(r, 0x11111111u);
        a.clearNeeded(r);
        // The lambda's checks see the allocator while code is being emitted. The slot is already
        // unlinked from VF0, so the flush after it has nothing to store there.
        EXPECT_EQ(a.vector(r.id).vf, -1);
        a.writeBackAll(true);
    });
    EXPECT_EQ(block.VF[0].f[3], 1.0f);
    EXPECT_EQ(block.VF[0].u[0], 0u);
}

TEST_P(Alloc, APartialWriteMergesIntoTheCleanCopy) {
    reset();
    int copyId = -1, writeId = -1;
    runEmitted(GetParam(), [&] {
        const RegOperand clean = a.allocVf(7);
        a.clearNeeded(clean);
        const RegOperand w = a.allocVf(7, 7, 8, true);
        copyId = clean.id;
        writeId = w.id;
        setLane0(w, 0x0BADF00Du);
        a.clearNeeded(w);
        // Releasing the x write merges it into the clean register, which now holds all four
        // current components and is marked dirty in full, while the write's own slot is freed.
        EXPECT_EQ(a.vector(clean.id).dirtyMask, 15u);
        EXPECT_EQ(a.vector(w.id).vf, -1);
        a.writeBackAll(true);
    });
    EXPECT_NE(copyId, writeId);
    EXPECT_EQ(block.VF[7].u[0], 0x0BADF00Du);
    for (std::uint32_t c = 1; c < 4; ++c)
        EXPECT_EQ(block.VF[7].u[c], 0x3F800000u + 7 * 16 + c);
}

TEST_P(Alloc, EvictionTakesTheOldestAndTheHighestOnATie) {
    reset();
    int evicted = -1, tied = -1;
    runEmitted(GetParam(), [&] {
        // VF1 to VF15 fill the slots from 0 upwards, so VF16 has to displace one, and VF1 in slot
        // 0 is the oldest.
        for (int vf = 1; vf <= 15; ++vf)
            a.clearNeeded(a.allocVf(vf));
        const RegOperand r = a.allocVf(16);
        evicted = r.id;
        a.clearNeeded(r);
        a.writeBackAll(true);
        // Fifteen full writes flushed together: equal ages.
        for (int vf = 1; vf <= 15; ++vf)
            a.clearNeeded(a.allocVf(vf, vf, 15, false));
        // Once the copies share an age, the order of their allocation no longer decides, and the
        // highest slot is taken.
        a.writeBackAll(false);
        const RegOperand t = a.allocVf(20);
        tied = t.id;
        a.clearNeeded(t);
        a.writeBackAll(true);
    });
    EXPECT_EQ(evicted, 0);
    EXPECT_EQ(tied, VuRegAllocator::kVectorSlots - 1);
}

TEST_P(Alloc, AccAndIRegisterLoads) {
    reset();
    alignas(16) static VuVector acc, ibc;
    runEmitted(GetParam(), [&] {
        const RegOperand r = a.allocVf(VuRegAllocator::kAcc);
        MoveVector(movAlignedPs, Mem(16, &acc), r);
        a.clearNeeded(r);
        const RegOperand i = a.allocVf(VuRegAllocator::kI);
        MoveVector(movAlignedPs, Mem(16, &ibc), i);
        a.clearNeeded(i);
        // ACC.z written through lane 0.
        const RegOperand w = a.allocVf(VuRegAllocator::kAcc, VuRegAllocator::kAcc, 2, false);
        setLane0(w, 0x77777777u);
        a.clearNeeded(w);
        a.writeBackAll(true);
    });
    for (std::uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(acc.u[c], 0x40000000u + c);
        EXPECT_EQ(ibc.u[c], 0x41200000u);
    }
    EXPECT_EQ(block.ACC.u[2], 0x77777777u);
    EXPECT_EQ(block.ACC.u[1], 0x40000001u);
    EXPECT_EQ(block.ACC.u[3], 0x40000003u);
}

TEST_P(Alloc, CallerSavedSlotsAreStoredAndForgotten) {
    reset();
    runEmitted(GetParam(), [&] {
        for (int vf = 1; vf <= 8; ++vf) {
            const RegOperand r = a.allocVf(vf, vf, 15, false);
            setLane0(r, 0xD0000000u + static_cast<std::uint32_t>(vf));
            a.clearNeeded(r);
        }
        // VF1 to VF8 sit in slots 0 to 7. Slots 0 to 5 are stored and unlinked; 6 and 7 stay dirty
        // until the final flush.
        a.spillCallerSaved(false);
        for (int i = 0; i <= 5; ++i)
            EXPECT_EQ(a.vector(i).vf, -1) << i;
        for (int i = 6; i <= 7; ++i)
            EXPECT_EQ(a.vector(i).dirtyMask, 15u) << i;
        a.writeBackAll(true);
    });
    for (std::uint32_t vf = 1; vf <= 8; ++vf) {
        EXPECT_EQ(block.VF[vf].u[0], 0xD0000000u + vf);
        // The zero comes from setLane0 clearing the upper lanes, and proves that the full vector
        // was stored.
        EXPECT_EQ(block.VF[vf].u[1], 0u);
    }
}

TEST_P(Alloc, ViRegisters) {
    reset();
    alignas(16) static std::uint32_t loaded;
    runEmitted(GetParam(), [&] {
        // A load zero-extends: VI3's memory word has other bits above.
        const RegOperand r = a.allocVi(3);
        // A 32-bit store, so any upper bits left in the register would be seen.
        Mov(Mem(4, &loaded), r);
        a.releaseVi(r);
        // VI4 = VI3 + 0x10005: only the low 16 bits reach VI4.
        const RegOperand w = a.allocVi(3, 4, true, false);
        // 0x333 + 0x10005 = 0x10338; the carry above bit 15 is dropped and VI4 becomes 0xABCD0338.
        ADD(w, 0x10005);
        a.releaseVi(w);
        // A write to VI0 never reaches memory.
        const RegOperand z = a.allocVi(5, 0);
        MovImm(z, 0x1234);
        a.releaseVi(z);
        a.writeBackAll(true);
    });
    EXPECT_EQ(loaded, 0x333u);
    EXPECT_EQ(block.VI[4].u, 0xABCD0000u | static_cast<std::uint16_t>(0x333 + 5));
    EXPECT_EQ(block.VI[0].u, 0u);
    // The addition ran on a register loaded from VI3, yet VI3 itself must not change.
    EXPECT_EQ(block.VI[3].u, 0xABCD0333u);
    // The low half of VI4 from before the write, kept in viSave.
    EXPECT_EQ(viSave, 0x444u);
}

INSTANTIATE_TEST_SUITE_P(Forms, Alloc, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Avx" : "Sse");
                         });

} // namespace
