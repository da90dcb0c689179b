/*
 * Checks the memory layout of the guest context, its starting values and the helpers that work on
 * it. The layout tests read raw bytes at fixed offsets, so a field that moves fails here even
 * though code that uses it by name still compiles. The exception test runs enterGuestException
 * over a list of cases, and the last test covers reading and writing registers.
 */
#include "abi/guest_context.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// Copies four bytes out, which avoids alignment and aliasing trouble with a cast pointer. The
// offset must leave four bytes inside the context.
uint32_t wordAt(const R5900Context& ctx, size_t offset) {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(&ctx) + offset, 4);
    return word;
}

TEST(GuestContext, ResetStateIsZeroButFourFields) {
    // Dirty the storage first, so the check does not pass on fresh zero pages.
    alignas(R5900Context) unsigned char storage[sizeof(R5900Context)];
    std::memset(storage, 0xA5, sizeof storage);
    const R5900Context* ctx = new (storage) R5900Context();

    EXPECT_EQ(wordAt(*ctx, 1120), 0x3F800000u); // vuQ = 1.0
    EXPECT_EQ(wordAt(*ctx, 1280), 47u);         // cop0Random
    EXPECT_EQ(wordAt(*ctx, 1320), 0x10001u);    // cop0Status
    EXPECT_EQ(wordAt(*ctx, 1332), 0x2E20u);     // cop0PrId
    // Walks the whole object word by word, padding included, so a new field with a nonzero start
    // value fails until its offset is added to the exceptions.
    for (size_t offset = 0; offset < sizeof(R5900Context); offset += 4) {
        if (offset == 1120 || offset == 1280 || offset == 1320 || offset == 1332)
            continue;
        EXPECT_EQ(wordAt(*ctx, offset), 0u) << "offset " << offset;
    }
}

TEST(GuestContext, NamedFieldsSitAtTheirOffsets) {
    R5900Context ctx;
    ctx.pc = 0x11111111;
    ctx.gpr[PS2_SP].u32[0] = 0x22222222;
    ctx.vf[1].u32[0] = 0x33333333;
    ctx.inDelaySlot = 1;
    ctx.branchPc = 0x44444444;
    ctx.fpr[12].u = 0x55555555;
    ctx.cop0Epc = 0x66666666;
    EXPECT_EQ(wordAt(ctx, 512), 0x11111111u);
    // General registers take 16 bytes each, so SP, register 29, sits at 29 * 16 = 464, and pc
    // follows all 32 of them at 512.
    EXPECT_EQ(wordAt(ctx, 464), 0x22222222u);
    EXPECT_EQ(wordAt(ctx, 592), 0x33333333u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&ctx)[1372], 1u);
    EXPECT_EQ(wordAt(ctx, 1376), 0x44444444u);
    EXPECT_EQ(wordAt(ctx, 1556), 0x55555555u);
    EXPECT_EQ(wordAt(ctx, 1328), 0x66666666u);
}

TEST(GuestContext, ExceptionEntry) {
    // The fields up to refill are the input; epc, newCause and newPc are the state expected after
    // entry.
    struct Case {
        const char* what;
        bool inDelaySlot;
        uint32_t status;
        uint32_t cause;
        int32_t code;
        bool refill;
        uint32_t epc;
        uint32_t newCause;
        uint32_t newPc;
    };
    const uint32_t pc = 0x00123450;
    // The branch is the instruction just before pc, and it must become the EPC when the fault is
    // in its delay slot.
    const uint32_t branch = 0x0012344C;
    // 0x7FFFFF83 sets each cause bit except the code field and bit 31, so all of them must
    // survive. 0x8000007C sets only those replaced bits, so none may linger. Code 0x24 keeps its
    // low five bits and becomes 4.
    const Case cases[] = {
        {"load error", false, 0x10001, 0, 4, false, pc, 4u << 2, 0x80000080},
        {"store error in a delay slot", true, 0x10001, 0, 5, false, branch, (5u << 2) | (1u << 31),
         0x80000080},
        {"breakpoint keeps other cause bits", false, 0x10001, 0x7FFFFF83u, 9, false, pc,
         0x7FFFFF83u | (9u << 2), 0x80000080},
        {"clears a stale BD bit and code", false, 0x10001, 0x8000007Cu, 4, false, pc, 4u << 2,
         0x80000080},
        {"TLB refill", false, 0x10001, 0, 2, true, pc, 2u << 2, 0x80000000},
        {"BEV wins over refill", true, 0x10001 | (1u << 22), 0, 2, true, branch,
         (2u << 2) | (1u << 31), 0xBFC00200},
        {"code is cut to five bits", false, 0x10001, 0, 0x24, false, pc, 4u << 2, 0x80000080},
    };
    for (const Case& c : cases) {
        R5900Context ctx;
        ctx.pc = pc;
        ctx.branchPc = branch;
        ctx.inDelaySlot = c.inDelaySlot ? 1 : 0;
        ctx.cop0Status = c.status;
        ctx.cop0Cause = c.cause;
        veskar2::enterGuestException(ctx, c.code, c.refill);
        EXPECT_EQ(ctx.cop0Epc, c.epc) << c.what;
        EXPECT_EQ(ctx.cop0Cause, c.newCause) << c.what;
        EXPECT_EQ(ctx.cop0Status, c.status | 2u) << c.what;
        EXPECT_EQ(ctx.inDelaySlot, 0u) << c.what;
        EXPECT_EQ(ctx.pc, c.newPc) << c.what;
    }
}

TEST(GuestContext, RegisterHelpers) {
    R5900Context ctx;
    // The upper halves are filled with ones to show that only the low word is read. Register 0
    // holds 0x100 here and must still read as 0, as must number 32, which does not exist.
    for (unsigned r = 0; r < 32; ++r)
        ctx.gpr[r].u64[0] = 0xFFFFFFFF00000000ull | (0x100u + r);
    EXPECT_EQ(veskar2::readGprLow32(ctx, 0), 0u);
    EXPECT_EQ(veskar2::readGprLow32(ctx, 4), 0x104u);
    EXPECT_EQ(veskar2::readGprLow32(ctx, 31), 0x11Fu);
    EXPECT_EQ(veskar2::readGprLow32(ctx, 32), 0u);

    // Dirties the upper 64 bits first: the write must sign-extend to 64 bits and clear the rest,
    // so -2 does not spread into them.
    ctx.gpr[PS2_V0].u64[1] = 0x1234;
    veskar2::setGprS32(ctx, PS2_V0, -2);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
    veskar2::setGprS32(ctx, PS2_V0, 0x7FFFFFFF);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x7FFFFFFFull);
}

} // namespace
