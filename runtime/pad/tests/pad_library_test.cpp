// The pad handlers through the stub table, with the report built from the
// media layer's keyboard and gamepad state on a real X server.

#include "abi/host_api.h"
#include "abi/host_handlers.h"
#include "media/media.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/pad/pad_library.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

using namespace veskar2;
using namespace std::chrono_literals;

// Indices into hostApi.stubTable. They must match the order of that table, or a test would call a
// different handler.
enum : int {
    slotPad2CreateSocket = 324,
    slotPad2DeleteSocket = 325,
    slotPad2Init = 329,
    slotPad2Read = 330,
    slotPadEnterPressMode = 332,
    slotPadGetFrameCount = 336,
    slotPadGetState = 341,
    slotPadInfoMode = 344,
    slotPadInit = 346,
    slotPadPortOpen = 349,
    slotPadRead = 350,
    slotPadSetActDirect = 353,
    slotPadSetButtonInfo = 354,
    slotPadSetMainMode = 355,
    slotPadStateIntToStr = 359,
};

// Guest addresses 0x100 apart, so the 32-byte reports and the 12-byte socket parameters cannot
// overlap.
constexpr uint32_t kReport = 0x100000;
constexpr uint32_t kParams = 0x100100;
constexpr uint32_t kDma = 0x100200;

// One window serves the whole suite, while each test gets its own runtime and guest memory. The
// ports, sockets and callbacks belong to the process, not to the runtime, so SetUp and TearDown
// have to reset them.
class Pad : public testing::Test {
protected:
    static void SetUpTestSuite() {
        media::WindowOptions options;
        ASSERT_TRUE(media::openWindow(options));
        // The GL driver is unloaded when the window closes, and LeakSanitizer
        // would then report the blocks it kept; keep every loaded library.
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void*) {
                // The main program is listed with an empty name and is skipped. RTLD_NOLOAD finds
                // a library that is already loaded without loading a new one, and RTLD_NODELETE
                // then keeps it mapped until the process ends.
                if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
                return 0;
            },
            nullptr);
    }
    static void TearDownTestSuite() { media::closeWindow(); }

    void SetUp() override {
        runtime = std::make_unique<PS2Runtime>();
        // 32 MiB, so guest RAM ends at 0x2000000; the tests of records near the end count back
        // from that address.
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        rdram = runtime->memory().rdram();
        // Must follow the assignment of rdram, which call passes on. The two inits clear the ports
        // and the socket table left by the test before.
        call(slotPadInit, {});
        call(slotPad2Init, {});
        releaseAll();
    }
    void TearDown() override {
        // The callbacks set by the tests write to statics of those tests; left in place they would
        // also count the reports of later ones.
        setPadReadHook(nullptr);
        setPadRumbleCallback(nullptr);
        releaseAll();
    }

    // Calls a handler as guest code would, with arguments from a0 upwards and the result from v0.
    // Registers beyond the given arguments keep what an earlier call in the same test put there.
    // useRuntime = false passes a null runtime, which selects the fallback input.
    int64_t call(int slot, std::initializer_list<uint32_t> args, PS2Runtime* rt = nullptr,
                 bool useRuntime = true) {
        int reg = PS2_A0;
        for (uint32_t a : args)
            ctx.gpr[reg++].s64[0] = static_cast<int32_t>(a);
        hostApi.stubTable[slot](rdram, &ctx, useRuntime ? (rt ? rt : runtime.get()) : nullptr);
        // Checked after every call, so a handler that leaves the upper half of v0 dirty fails in
        // whichever test uses it.
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
        return ctx.gpr[PS2_V0].s64[0];
    }
    std::vector<uint8_t> report(int port = 0, bool useRuntime = true) {
        // The fill value makes a byte that the handler failed to write stand out, since a neutral
        // report holds 0x00, 0x80 and 0xFF there.
        std::memset(ps2AddrToHostPtr(rdram, kReport), 0xEE, 32);
        EXPECT_EQ(call(slotPadRead, {uint32_t(port), 0, kReport}, nullptr, useRuntime), 1);
        const uint8_t* p = ps2AddrToHostPtr(rdram, kReport);
        return {p, p + 32};
    }
    // Pushes the event into SDL's queue and polls at once, so the media layer has seen the key by
    // the time the next report is read.
    static void key(SDL_Scancode scancode, bool down) {
        SDL_Event event{};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.scancode = scancode;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
        media::pollEvents();
    }
    // Sends a key-up for every scancode, so a test that stopped early with a key held does not
    // affect the next one.
    static void releaseAll() {
        for (int s = 0; s < SDL_NUM_SCANCODES; ++s) {
            SDL_Event event{};
            event.type = SDL_KEYUP;
            event.key.state = SDL_RELEASED;
            event.key.keysym.scancode = static_cast<SDL_Scancode>(s);
            SDL_PushEvent(&event);
        }
        media::pollEvents();
    }

    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    R5900Context ctx{};
};

uint16_t buttonsOf(const std::vector<uint8_t>& r) {
    return static_cast<uint16_t>(r[2] | r[3] << 8);
}

// Follows the pending state through an open and a mode command: opening leaves nothing pending, so
// the first answer is 6, while the mode command gives 5 once and then 6 again.
TEST_F(Pad, StatesAfterOpenAndCommands) {
    EXPECT_EQ(call(slotPadGetState, {0, 0}), 0); // closed
    ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1);
    EXPECT_EQ(call(slotPadGetState, {0, 0}), 6);
    EXPECT_EQ(call(slotPadInfoMode, {0, 0, 1, 0}), 4);
    // A freshly opened port is digital, which shows both as id 4 and as mode byte 0x41.
    EXPECT_EQ(report()[1], 0x41);
    EXPECT_EQ(call(slotPadSetMainMode, {0, 0, 1, 3}), 1);
    EXPECT_EQ(call(slotPadGetState, {0, 0}), 5);
    EXPECT_EQ(call(slotPadGetState, {0, 0}), 6);
    EXPECT_EQ(call(slotPadInfoMode, {0, 0, 1, 0}), 7);
    EXPECT_EQ(report()[1], 0x73);
    EXPECT_EQ(call(slotPadGetState, {0, 1}), 0);       // slot 1 does not exist
    EXPECT_EQ(call(slotPadPortOpen, {2, 0, kDma}), 0); // nor port 2
    // Compared with the first value because the counter is not reset between tests.
    const int64_t first = call(slotPadGetFrameCount, {});
    EXPECT_EQ(call(slotPadGetFrameCount, {}), first + 1);
    EXPECT_EQ(call(slotPadGetFrameCount, {}), first + 2);
}

TEST_F(Pad, RecordsRunningPastTheBlockAreRefused) {
    ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1);
    // The boundary from both sides: 31 bytes remain here and 32 on the next line, for a record of
    // 32.
    EXPECT_EQ(call(slotPadRead, {0, 0, 0x2000000 - 31}), 0);
    EXPECT_EQ(call(slotPadRead, {0, 0, 0x2000000 - 32}), 1);
    EXPECT_EQ(call(slotPadPortOpen, {0, 0, 0x2000000 - 16}), 0);
    // The word and its terminator would fit in the 8 bytes left, but the handler wants room for
    // its whole 32-byte field.
    EXPECT_EQ(call(slotPadStateIntToStr, {6, 0x2000000 - 8}), -1);
    EXPECT_EQ(call(slotPadStateIntToStr, {6, kReport}), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(ps2AddrToHostPtr(rdram, kReport)), "STABLE");
}

// bit is the button's position in the active-low word, where bits 0-7 come from report byte 2 and
// bits 8-15 from byte 3.
struct KeyCase {
    SDL_Scancode scancode;
    int bit;
};

// Each key of the keyboard table clears exactly its button's bit.
TEST_F(Pad, KeyboardButtonsAreActiveLow) {
    const KeyCase cases[] = {
        {SDL_SCANCODE_UP, 4},     {SDL_SCANCODE_W, 4},      {SDL_SCANCODE_DOWN, 6},
        {SDL_SCANCODE_S, 6},      {SDL_SCANCODE_LEFT, 7},   {SDL_SCANCODE_A, 7},
        {SDL_SCANCODE_RIGHT, 5},  {SDL_SCANCODE_D, 5},      {SDL_SCANCODE_X, 14},
        {SDL_SCANCODE_SPACE, 14}, {SDL_SCANCODE_C, 13},     {SDL_SCANCODE_ESCAPE, 13},
        {SDL_SCANCODE_Z, 15},     {SDL_SCANCODE_KP_0, 15},  {SDL_SCANCODE_V, 12},
        {SDL_SCANCODE_KP_1, 12},  {SDL_SCANCODE_Q, 10},     {SDL_SCANCODE_E, 11},
        {SDL_SCANCODE_LSHIFT, 8}, {SDL_SCANCODE_RSHIFT, 9}, {SDL_SCANCODE_RETURN, 3},
        {SDL_SCANCODE_TAB, 0},
    };
    // Escape is one of the keys under test, so it must not act as the window's exit key meanwhile;
    // the default is put back at the end.
    media::setExitKey(0);
    ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1);
    EXPECT_EQ(buttonsOf(report()), 0xFFFF);
    for (const KeyCase& c : cases) {
        key(c.scancode, true);
        const auto r = report();
        // For bit 14 the expected word is 0xBFFF. The cast drops the upper half that ~ sets in the
        // 32-bit value.
        EXPECT_EQ(buttonsOf(r), static_cast<uint16_t>(~(1u << c.bit))) << "scancode " << c.scancode;
        // With a runtime, W, A, S and D act as the direction buttons and the sticks stay centred;
        // on the fallback path D moves the left stick instead.
        EXPECT_EQ(r[4], 0x80);
        EXPECT_EQ(r[6], 0x80);
        key(c.scancode, false);
    }
    media::setExitKey(media::KeyEscape);
}

struct PressureCase {
    SDL_Scancode scancode;
    int byte; // report byte that carries the pressure
    int bit;
};

// With pressure on, the pressed button's byte is 0xFF while its mask bit is
// set; L1, L2, R1, R2 lie in bytes 16-19 in that order.
TEST_F(Pad, PressureBytesFollowTheMask) {
    const PressureCase cases[] = {
        {SDL_SCANCODE_RIGHT, 8, 5},   {SDL_SCANCODE_LEFT, 9, 7}, {SDL_SCANCODE_UP, 10, 4},
        {SDL_SCANCODE_DOWN, 11, 6},   {SDL_SCANCODE_V, 12, 12},  {SDL_SCANCODE_C, 13, 13},
        {SDL_SCANCODE_X, 14, 14},     {SDL_SCANCODE_Z, 15, 15},  {SDL_SCANCODE_Q, 16, 10},
        {SDL_SCANCODE_LSHIFT, 17, 8}, {SDL_SCANCODE_E, 18, 11},  {SDL_SCANCODE_RSHIFT, 19, 9},
    };
    ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1);
    for (const PressureCase& c : cases) {
        key(c.scancode, true);
        auto r = report();
        // Bytes 20-31 are included because the report is zeroed past the pressure bytes, in either
        // mode.
        for (int i = 8; i < 32; ++i)
            EXPECT_EQ(r[i], 0) << "pressure off, byte " << i;
        ASSERT_EQ(call(slotPadEnterPressMode, {0, 0}), 1);
        call(slotPadSetButtonInfo, {0, 0, 0xFFFF});
        r = report();
        for (int i = 8; i < 32; ++i)
            EXPECT_EQ(r[i], i == c.byte ? 0xFF : 0) << "byte " << i;
        // Clears just this button's mask bit; for Up, bit 4, the mask is 0xFFEF. The pressure byte
        // must drop to 0 while the button word still shows the press.
        call(slotPadSetButtonInfo, {0, 0, 0xFFFFu & ~(1u << c.bit)});
        r = report();
        EXPECT_EQ(r[c.byte], 0);
        EXPECT_EQ(buttonsOf(r), static_cast<uint16_t>(~(1u << c.bit)));
        key(c.scancode, false);
        ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1); // pressure off again
    }
}

struct GamepadCase {
    SDL_GameControllerButton button;
    int bit;
};

TEST_F(Pad, GamepadButtonsAndStickBytes) {
    // A joystick simulated by SDL, declared as a game controller with every standard axis and
    // button, so the test needs no hardware.
    const int device = SDL_JoystickAttachVirtual(
        SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX, SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(device, 0) << SDL_GetError();
    SDL_Joystick* joystick = SDL_JoystickOpen(device);
    ASSERT_NE(joystick, nullptr);
    // However late the attach event comes; one that never comes is a hang
    // the test's time limit reports.
    while (!media::isGamepadAvailable(0)) {
        media::pollEvents();
        SDL_Delay(5);
    }
    ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1);

    const GamepadCase buttons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 4},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 5},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 6},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 7},
        {SDL_CONTROLLER_BUTTON_Y, 12},
        {SDL_CONTROLLER_BUTTON_B, 13},
        {SDL_CONTROLLER_BUTTON_A, 14},
        {SDL_CONTROLLER_BUTTON_X, 15},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 10},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 11},
        {SDL_CONTROLLER_BUTTON_BACK, 0},
        {SDL_CONTROLLER_BUTTON_START, 3},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, 1},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 2},
    };
    for (const GamepadCase& c : buttons) {
        SDL_JoystickSetVirtualButton(joystick, c.button, SDL_PRESSED);
        media::pollEvents();
        media::pollEvents();
        // Exact equality also shows that the button before was released and that no other bit is
        // affected.
        EXPECT_EQ(buttonsOf(report()), static_cast<uint16_t>(~(1u << c.bit))) << c.button;
        SDL_JoystickSetVirtualButton(joystick, c.button, SDL_RELEASED);
        media::pollEvents();
        media::pollEvents();
    }
    // While a gamepad is there the keyboard is not read.
    key(SDL_SCANCODE_X, true);
    EXPECT_EQ(buttonsOf(report()), 0xFFFF);
    key(SDL_SCANCODE_X, false);

    // Axis -1, 0, 1 give 1, 128, 255; each axis lands in its own byte.
    struct AxisCase {
        SDL_GameControllerAxis axis;
        int byte;
    };
    const AxisCase axes[] = {{SDL_CONTROLLER_AXIS_LEFTX, 6},
                             {SDL_CONTROLLER_AXIS_LEFTY, 7},
                             {SDL_CONTROLLER_AXIS_RIGHTX, 4},
                             {SDL_CONTROLLER_AXIS_RIGHTY, 5}};
    // The raw extremes of a signed 16-bit axis. The expected bytes follow 128 + 127 * axis, so the
    // lowest is 1 and not 0.
    const struct {
        Sint16 raw;
        uint8_t expected;
    } values[] = {{-32768, 1}, {0, 128}, {32767, 255}};
    for (const AxisCase& a : axes) {
        for (const auto& v : values) {
            SDL_JoystickSetVirtualAxis(joystick, a.axis, v.raw);
            media::pollEvents();
            media::pollEvents();
            const auto r = report();
            // The other three axes must stay at 128, which catches swapped sticks as well as wrong
            // values.
            for (int b = 4; b < 8; ++b)
                EXPECT_EQ(r[b], b == a.byte ? v.expected : 128)
                    << "axis " << a.axis << " raw " << v.raw << " byte " << b;
        }
        // Centred again before the next axis, whose checks expect this byte to be 128.
        SDL_JoystickSetVirtualAxis(joystick, a.axis, 0);
    }
    media::pollEvents();
    // Port 1 stays neutral whatever port 0's controller does.
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    media::pollEvents();
    media::pollEvents();
    // The buffer lies 64 bytes on, because opening a port clears 32 bytes at its address and port
    // 0's buffer is at kDma.
    ASSERT_EQ(call(slotPadPortOpen, {1, 0, kDma + 64}), 1);
    const auto neutral = report(1);
    EXPECT_EQ(buttonsOf(neutral), 0xFFFF);
    for (int b = 4; b < 8; ++b)
        EXPECT_EQ(neutral[b], 0x80);

    SDL_JoystickClose(joystick);
    SDL_JoystickDetachVirtual(device);
    // Waits until the media layer has noticed the removal. While it still sees a gamepad the
    // keyboard is not read, and the keyboard tests after this one would fail.
    while (media::isGamepadAvailable(0))
        media::pollEvents();
}

// The two conversions differ at the low end: the plain one gives 1 for -1, the rounded one uses
// the full range from 0. Both put the centre at 128. An input beyond the range, such as -3, is
// clamped to 0 by the rounded one.
TEST_F(Pad, StickConversions) {
    EXPECT_EQ(padAxisToStickByte(-1.0f), 1);
    EXPECT_EQ(padAxisToStickByte(0.0f), 128);
    EXPECT_EQ(padAxisToStickByte(1.0f), 255);
    EXPECT_EQ(padAxisToStickByteRounded(-1.0f), 0);
    EXPECT_EQ(padAxisToStickByteRounded(0.0f), 128);
    EXPECT_EQ(padAxisToStickByteRounded(1.0f), 255);
    EXPECT_EQ(padAxisToStickByteRounded(-3.0f), 0);
}

// The starting port of -1 cannot come from a real call, so a callback that did not run is told
// apart from one for port 0.
struct CallbackSeen {
    int calls = 0;
    int port = -1;
    uint16_t buttons = 0;
    uint32_t sticks = 0;
};

TEST_F(Pad, InputCallbackAndScriptedInput) {
    ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1);
    // Static, so the record outlives the test body, and cleared on the next line in case the test
    // runs more than once in a process.
    static CallbackSeen seen;
    seen = {};
    PadInputHook& hook = runtime->padInputHook();
    hook.userData = &seen;
    // The callback works with 1 = pressed, the reverse of the report. Its sticks word holds, from
    // the lowest byte up, left X, left Y, right X and right Y.
    hook.callback = [](void* user, int port, uint16_t* buttons, uint32_t* sticks) {
        auto* s = static_cast<CallbackSeen*>(user);
        ++s->calls;
        s->port = port;
        s->buttons = *buttons;
        s->sticks = *sticks;
        *buttons = 0x0001;     // Select pressed, the incoming word replaced
        *sticks = 0x80804010u; // left X 0x10, left Y 0x40
    };
    key(SDL_SCANCODE_X, true); // Cross reaches the callback as 1 = pressed
    auto r = report();
    key(SDL_SCANCODE_X, false);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.port, 0);
    EXPECT_EQ(seen.buttons, 1u << 14);
    EXPECT_EQ(seen.sticks, 0x80808080u);
    // The callback's 0x0001 is inverted to 0xFFFE. Cross, still held during this read, is gone,
    // because the callback's word replaces the keyboard's.
    EXPECT_EQ(buttonsOf(r), 0xFFFE);
    EXPECT_EQ(r[6], 0x10);
    EXPECT_EQ(r[7], 0x40);
    EXPECT_EQ(r[4], 0x80);

    // Scripted sticks replace only their non-0x80 bytes; scripted buttons
    // are forced pressed on top of the callback's.
    hook.scriptedSticks = 0x80FF8080u; // right X 0xFF
    hook.scriptedButtons = 1u << 13;
    r = report();
    EXPECT_EQ(r[4], 0xFF);
    EXPECT_EQ(r[5], 0x80);
    EXPECT_EQ(r[6], 0x10);
    // Bit 0 comes from the callback and bit 13 from the script, giving 0xDFFE.
    EXPECT_EQ(buttonsOf(r), static_cast<uint16_t>(~(1u | 1u << 13)));

    // Port 1: neither the callback nor the script.
    ASSERT_EQ(call(slotPadPortOpen, {1, 0, kDma + 64}), 1);
    r = report(1);
    EXPECT_EQ(buttonsOf(r), 0xFFFF);
    EXPECT_EQ(r[4], 0x80);
    // Still 2 from the reads of port 0, so the read of port 1 did not reach the callback.
    EXPECT_EQ(seen.calls, 2);
    hook.callback = nullptr;
}

// The hook is a plain function pointer, so its lambda cannot capture and has to count in statics,
// which are reset at the start.
TEST_F(Pad, ReadHookSeesEveryReport) {
    static int hookCalls;
    static bool lastHookUsed;
    hookCalls = 0;
    setPadReadHook([](int, const uint8_t* report, bool used, int reserved) {
        ++hookCalls;
        lastHookUsed = used;
        EXPECT_EQ(reserved, 255);
        EXPECT_NE(report, nullptr);
    });
    ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1);
    report();
    EXPECT_EQ(hookCalls, 1);
    // True because a runtime was passed, although no input callback is set on it.
    EXPECT_TRUE(lastHookUsed);
    report(0, false); // without a runtime: the fallback input
    EXPECT_EQ(hookCalls, 2);
    EXPECT_FALSE(lastHookUsed);
}

TEST_F(Pad, FallbackWithoutRuntime) {
    ASSERT_EQ(call(slotPadPortOpen, {0, 0, kDma}), 1);
    // The port's analog flag is handed to the fallback reader, so the mode is set before the keys
    // are read.
    call(slotPadSetMainMode, {0, 0, 1});
    key(SDL_SCANCODE_D, true);
    key(SDL_SCANCODE_1, true); // L2 on the fallback's keys
    const auto r = report(0, false);
    EXPECT_EQ(r[6], 255); // D pushes the left stick right
    EXPECT_EQ(r[7], 128);
    // Bit 8 is the one bit cleared: D moved the stick and did not also press the right direction
    // button.
    EXPECT_EQ(buttonsOf(r), static_cast<uint16_t>(~(1u << 8)));
    key(SDL_SCANCODE_D, false);
    key(SDL_SCANCODE_1, false);
}

TEST_F(Pad, SocketsOfLibpad2) {
    // The words after the first are port and slot, both 0 here.
    uint32_t params[3] = {0, 0, 0};
    std::memcpy(ps2AddrToHostPtr(rdram, kParams), params, sizeof params);
    // All eight sockets name port 0, which shows that a port can have several. The handles start
    // at 0 because SetUp emptied the table.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(call(slotPad2CreateSocket, {kParams, kDma}), i);
    EXPECT_EQ(call(slotPad2CreateSocket, {kParams, kDma}), -1); // a ninth
    EXPECT_EQ(call(slotPad2DeleteSocket, {3}), 1);
    // Handle 3 is the single free entry, so it is given out again.
    EXPECT_EQ(call(slotPad2CreateSocket, {kParams, kDma}), 3);

    uint8_t* out = ps2AddrToHostPtr(rdram, kReport);
    std::memset(out, 0xEE, 32);
    EXPECT_EQ(call(slotPad2Read, {0, kReport}), 18);
    EXPECT_EQ(out[0], 0xFF); // the button word comes first
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[18], 0xEE); // nothing past 18 bytes
    // 17 bytes remain for a record of 18, so nothing is read and the count is 0.
    EXPECT_EQ(call(slotPad2Read, {0, 0x2000000 - 17}), 0);
}

TEST_F(Pad, RumbleOnlyWithCallbackAndWholeRecord) {
    EXPECT_EQ(call(slotPadSetActDirect, {0, 0, kDma}), 1); // no callback: nothing
    static int rumbles;
    static uint32_t lastAddress;
    rumbles = 0;
    // Counts the calls and keeps the guest address, which the handler passes along with the host
    // pointer.
    setPadRumbleCallback([](int, const uint8_t* bytes, uint32_t address) {
        ++rumbles;
        lastAddress = address;
        EXPECT_NE(bytes, nullptr);
    });
    EXPECT_EQ(call(slotPadSetActDirect, {0, 0, kDma}), 1);
    EXPECT_EQ(rumbles, 1);
    EXPECT_EQ(lastAddress, kDma);
    // Two bytes remain of the six needed: the callback is not run, so the count stays at 1, yet
    // the guest still gets 1.
    EXPECT_EQ(call(slotPadSetActDirect, {0, 0, 0x2000000 - 2}), 1);
    EXPECT_EQ(rumbles, 1);
}

} // namespace
