// The register block's byte layout: fields written one by one land at the
// byte offsets the snapshot and the replay library copy.

#include "qnvu/VuRegisterBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Pins the register block to fixed byte offsets by writing fields through their C++ names and
// reading the block back as raw bytes. Each table entry pairs an expected offset and width with a
// small function that stores a value in one member. The first test runs every entry against a
// freshly zeroed block and compares all of its bytes, so an entry depends on no other. The two
// memory pointers and the total size are checked separately. Moving, resizing or inserting a
// member means changing the numbers here and whatever copies the block by offset.
struct Placed {
    const char* name;
    size_t offset;
    size_t width;
    void (*write)(VuRegisterBlock&, uint64_t);
};

// Builds one entry. The lambda captures nothing, which lets it convert to the plain function
// pointer in Placed. The cast cuts the 64-bit value down to the member's own type, so width must
// be that type's size. A one-byte member has to be an integer: a bool would store 1 instead of the
// pattern's low byte 0x11.
#define FIELD(name, off, width, member)                                                            \
    Placed {                                                                                       \
        name, off, width, [](VuRegisterBlock& b, uint64_t v) {                                     \
            b.member = static_cast<std::remove_reference_t<decltype(b.member)>>(v);                \
        }                                                                                          \
    }

// Each VF and VI register takes 16 bytes, so VI starts at 32 * 16 = 512 and TPC, VI26, is at 512 +
// 416 = 928. Queue entries are checked past index 0 to pin their stride as well: four FMAC entries
// of 48 bytes from 0x4F8 end at 0x5B8, where fmacHead sits, and four integer entries of 24 bytes
// from 0x618 end at 0x678, where intHead sits.
const Placed fields[] = {
    FIELD("VF5.y", 5 * 16 + 4, 4, VF[5].u[1]),
    FIELD("VI3", 512 + 3 * 16, 4, VI[3].u),
    FIELD("status", 512 + 16 * 16, 4, VI[16].u),
    FIELD("MAC", 512 + 17 * 16, 4, VI[17].u),
    FIELD("clip", 512 + 18 * 16, 4, VI[18].u),
    FIELD("R", 512 + 20 * 16, 4, VI[20].u),
    FIELD("I", 512 + 21 * 16, 4, VI[21].u),
    FIELD("Q", 512 + 22 * 16, 4, VI[22].u),
    FIELD("P", 512 + 23 * 16, 4, VI[23].u),
    FIELD("TPC", 512 + 26 * 16, 4, VI[26].u),
    FIELD("FBRST", 512 + 28 * 16, 4, VI[28].u),
    FIELD("VPU_STAT", 512 + 29 * 16, 4, VI[29].u),
    FIELD("ACC.w", 1024 + 12, 4, ACC.u[3]),
    FIELD("divResult", 1040, 4, divResult),
    FIELD("efuResult", 1056, 4, efuResult),
    FIELD("vu index", 1072, 4, vuIndex),
    FIELD("cycles", 1080, 8, cycleCount),
    FIELD("flags", 1088, 4, runFlags),
    FIELD("instrWord", 1092, 4, instrWord),
    FIELD("start address", 1096, 4, entryAddress),
    FIELD("branchCountdown", 1100, 4, branchCountdown),
    FIELD("pendingTarget", 1104, 4, pendingTarget),
    FIELD("chainedTarget", 1108, 4, chainedTarget),
    FIELD("chainedPending", 1112, 1, chainedPending),
    FIELD("endCountdown", 1116, 4, endCountdown),
    FIELD("pending Q", 1120, 4, pendingQ),
    FIELD("pending P", 1124, 4, pendingP),
    FIELD("MAC instance 2", 1136 + 8, 4, macInstances[2]),
    FIELD("clip instance 1", 1152 + 4, 4, clipInstances[1]),
    FIELD("status instance 3", 1168 + 12, 4, statusInstances[3]),
    FIELD("MAC word", 1184, 4, newMac),
    FIELD("status word", 1188, 4, newStatus),
    FIELD("clip word", 1192, 4, newClip),
    FIELD("eeCycleLead", 1200, 8, eeCycleLead),
    FIELD("XGKICK offset", 1224, 4, kickAddress),
    FIELD("XGKICK bytes to end", 1228, 4, kickBytesToEnd),
    FIELD("XGKICK bytes left", 1232, 4, kickBytesLeft),
    FIELD("kickClock", 1240, 8, kickClock),
    FIELD("XGKICK cycles available", 1248, 4, kickCredit),
    FIELD("XGKICK active", 1252, 4, kickPending),
    FIELD("XGKICK end of packet", 1256, 4, kickLastPacket),
    FIELD("viSaveCountdown", 0x4EC, 1, viSaveCountdown),
    FIELD("viSaveValue", 0x4F0, 4, viSaveValue),
    FIELD("viSaveIndex", 0x4F4, 4, viSaveIndex),
    FIELD("fmacQueue[1].startCycle", 0x4F8 + 48 + 24, 8, fmacQueue[1].startCycle),
    FIELD("fmacQueue[3].clipWord", 0x4F8 + 3 * 48 + 44, 4, fmacQueue[3].clipWord),
    FIELD("fmacHead", 0x5B8, 4, fmacHead),
    FIELD("fmacTail", 0x5BC, 4, fmacTail),
    FIELD("fmacQueued", 0x5C0, 4, fmacQueued),
    FIELD("fdivBusy", 0x5C8, 4, fdivBusy),
    FIELD("fdivValue", 0x5CC, 4, fdivValue),
    FIELD("fdivStart", 0x5E0, 8, fdivStart),
    FIELD("fdivLatency", 0x5E8, 4, fdivLatency),
    FIELD("fdivStatus", 0x5EC, 4, fdivStatus),
    FIELD("efuBusy", 0x5F0, 4, efuBusy),
    FIELD("efuValue", 0x5F4, 4, efuValue),
    FIELD("efuStart", 0x608, 8, efuStart),
    FIELD("efuLatency", 0x610, 4, efuLatency),
    FIELD("intQueue[2].intWrites", 0x618 + 48, 4, intQueue[2].intWrites),
    FIELD("intQueue[3].resultLatency", 0x618 + 72 + 16, 4, intQueue[3].resultLatency),
    FIELD("intHead", 0x678, 4, intHead),
    FIELD("intTail", 0x67C, 4, intTail),
    FIELD("intQueued", 0x680, 4, intQueued),
};

TEST(VuRegisterBlockLayout, EachFieldLandsAtItsByteOffset) {
    for (const Placed& field : fields) {
        auto block = std::make_unique<VuRegisterBlock>();
        // Clears the padding too. Every byte is compared below, so a stray value between two
        // fields would fail the test.
        std::memset(static_cast<void*>(block.get()), 0, sizeof(VuRegisterBlock));
        // Eight different non-zero bytes, so a field that is shifted, too narrow or too wide
        // cannot pass by chance.
        const uint64_t pattern = 0x8877665544332211ull;
        field.write(*block, pattern);
        const auto* raw = reinterpret_cast<const uint8_t*>(block.get());
        for (size_t at = 0; at < sizeof(VuRegisterBlock); ++at) {
            const bool inside = at >= field.offset && at < field.offset + field.width;
            // The lowest byte is expected first, as on a little-endian host. For the VU index at
            // 1072, bytes 1072 to 1075 must be 11, 22, 33 and 44 in hex, and 1076 must be 0 again.
            // The shift stays below 64 because no width exceeds 8.
            const uint8_t expected = inside ? uint8_t(pattern >> (8 * (at - field.offset))) : 0;
            ASSERT_EQ(raw[at], expected) << field.name << " byte " << at;
        }
    }
}

// The pointers have a test of their own because FIELD's static_cast cannot turn an integer into a
// pointer.
TEST(VuRegisterBlockLayout, MemoryPointersFollowTheFlagWords) {
    auto block = std::make_unique<VuRegisterBlock>();
    std::memset(static_cast<void*>(block.get()), 0, sizeof(VuRegisterBlock));
    // Only the addresses of these two bytes matter. They differ, so swapped pointers are noticed.
    uint8_t data = 0, micro = 0;
    block->dataMemoryBase = &data;
    block->microMemoryBase = &micro;
    const auto* raw = reinterpret_cast<const uint8_t*>(block.get());
    uint8_t* readData;
    uint8_t* readMicro;
    // The pointers take 8 bytes each, at 1208 and 1216, and end at 1224, where kickAddress begins.
    // A build with 4-byte pointers would not fit this layout.
    std::memcpy(&readData, raw + 1208, sizeof(readData));
    std::memcpy(&readMicro, raw + 1216, sizeof(readMicro));
    EXPECT_EQ(readData, &data);
    EXPECT_EQ(readMicro, &micro);
    // The last field in the table ends at 0x684, or 1668; the remaining 12 bytes bring the size to
    // a multiple of 16.
    EXPECT_EQ(sizeof(VuRegisterBlock), 1680u);
}

} // namespace
