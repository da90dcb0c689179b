// The road program's loop with a controller: port 0 opens in analog mode on
// the first pass, then every 256th pass reads the pad through the SDK's
// scePadRead, as a game's frame loop does. The last report stays in guest
// memory at ROAD_PAD_REPORT, with the number of reads after it, and each new
// button word the game sees (active low) is logged after them, 16 at most.
// Included by the generated source that defines the GUEST_ addresses.

#include "code_set_kit/guest_kit.h"

constexpr uint32_t ROAD_PAD_REPORT = 0x01E00000u;
constexpr uint32_t ROAD_PAD_OPENED = ROAD_PAD_REPORT + 32;
constexpr uint32_t ROAD_PAD_READS = ROAD_PAD_REPORT + 36;
constexpr uint32_t ROAD_PAD_CHANGES = ROAD_PAD_REPORT + 40;
constexpr uint32_t ROAD_PAD_LOG = ROAD_PAD_REPORT + 48;

enum : unsigned { padPortOpen = 349, padRead = 350, padSetMainMode = 355 };

VX_GUEST_FUNCTION(guestStart) {
    vxkit::Guest g{rdram, ctx, runtime};
    if (g.read32(ROAD_PAD_OPENED) == 0) {
        g.setGpr(PS2_A0, 0);
        g.setGpr(PS2_A1, 0);
        g.setGpr(PS2_A2, ROAD_PAD_REPORT);
        g.sdkCall(padPortOpen);
        g.setGpr(PS2_A2, 1);
        g.setGpr(PS2_A3, 3);
        g.sdkCall(padSetMainMode);
        g.write32(ROAD_PAD_OPENED, 1);
    }
    for (;;) {
        const uint32_t counter = g.read32(GUEST_COUNTER) + 1;
        g.write32(GUEST_COUNTER, counter);
        if ((counter & 255) == 0) {
            g.setGpr(PS2_A0, 0);
            g.setGpr(PS2_A1, 0);
            g.setGpr(PS2_A2, ROAD_PAD_REPORT);
            g.sdkCall(padRead);
            g.write32(ROAD_PAD_READS, g.read32(ROAD_PAD_READS) + 1);
            const uint32_t buttons = g.read16(ROAD_PAD_REPORT + 2);
            const uint32_t changes = g.read32(ROAD_PAD_CHANGES);
            if (changes < 16 &&
                (changes == 0 || g.read32(ROAD_PAD_LOG + 4 * (changes - 1)) != buttons)) {
                g.write32(ROAD_PAD_LOG + 4 * changes, buttons);
                g.write32(ROAD_PAD_CHANGES, changes + 1);
            }
        }
        if (g.loopTick(8)) {
            ctx->pc = GUEST__START;
            return;
        }
    }
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x101000, {GUEST__START, &guestStart})
