// The self-test: the game's own double and libvu0 routines through the
// runtime, the masking of user names, the mouse as a controller and the
// crossing of host calls and exceptions through a game-code frame; then the
// HLE audit.

#include "veskar2/diagnostics.h"
#include "veskar2/hle_audit.h"
#include "veskar2/log_file.h"
#include "veskar2/mouse_pad.h"
#include "veskar2/settings.h"

#include "abi/code_set_registration.h"
#include "abi/host_handlers.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace veskar2 {

namespace {

// Runs groups of checks in sequence and turns them into log lines and an exit status. Checks
// report through reportCheck, which counts failures, or are skipped by releaseRoutineThere, which
// counts them as not run; both counters are globals that runSelfTest clears first. A call into
// game code writes its inputs to guest RAM, fills the argument registers of a fresh context and
// runs the routine; most callers then take a pc equal to the sentinel as proof of return. The HLE
// audit comes last, and its count is logged without changing the exit status.
constexpr uint32_t returnSentinel = 0xFFF0;
constexpr double frameTime = 1.0 / 60.0;
constexpr uint16_t leftButtonBit = 0x10;
constexpr uint16_t wheelUpBit = 0x100;
// An index into mouseBindings, while the two constants above are masks for the pad's pressed bits.
constexpr int wheelUpBinding = 5;

constexpr uint32_t powAddress = 0x11C038;
constexpr uint32_t fabsAddress = 0x11B198;
constexpr uint32_t mulMatrixAddress = 0x127928;
constexpr uint32_t applyMatrixAddress = 0x1278F8;
constexpr uint32_t interVectorAddress = 0x127AE8;
constexpr uint32_t normalizeAddress = 0x1279B8;
constexpr uint32_t innerProductAddress = 0x127990;
constexpr uint32_t divVectorAddress = 0x127AA8;
constexpr uint32_t divVectorXyzAddress = 0x127AC8;

// What the throwing callback throws, carrying the int it was pointed at.
struct Thrown {
    int value;
};

int failures = 0;
int notRun = 0;

// False, with the check's line saying why it was not run, when the game code
// has no routine at the release's address (another disc's program, such as
// the demo's): such a check neither passes nor fails.
bool releaseRoutineThere(PS2Runtime& runtime, const std::string& label, uint32_t address) {
    if (runtime.hasFunction(address))
        return true;
    // "0x", eight hex digits and the terminator need 11 bytes, so any 32-bit address fits.
    char where[16];
    std::snprintf(where, sizeof where, "0x%X", address);
    log::put(log::blocks::selftest, label + ": not run (no game routine at " + where +
                                        ": the check needs the release's code)\n");
    ++notRun;
    return false;
}

// The passed flag alone decides; got and want are only printed. A check with a range can therefore
// pass with different numbers, such as a flick that ends after 9 frames and prints "got 9, want
// 12".
void reportCheck(const std::string& label, bool passed, double got, double want) {
    // %g is how a stream shows a double by default.
    log::print(log::blocks::selftest, "%s: %sgot %g, want %g\n", label.c_str(),
               passed ? "" : "FAIL ", got, want);
    if (!passed)
        ++failures;
}

// Loading ra with the sentinel makes an ordinary return leave pc at 0xFFF0, which callers test.
// The stack starts at 0x01FF0000 and grows down towards the vectors that the checks keep from
// 0x1FE0000 up, so new scratch data should stay near that lower end. The flag gives vf0 its w of
// 1, because the hardware's constant register (0, 0, 0, 1) is plain storage here.
R5900Context freshContext(bool withVf0) {
    R5900Context ctx;
    ctx.gpr[PS2_SP].u64[0] = 0x01FF0000;
    ctx.gpr[PS2_RA].u64[0] = returnSentinel;
    if (withVf0)
        ctx.vf[0].f[3] = 1.0f;
    return ctx;
}

// The PS2's main CPU has no double-precision hardware, so doubles travel as 64-bit patterns in
// integer registers. Copying the bytes keeps the exact bits, where a cast would convert the value.
uint64_t bitsOf(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

double doubleOf(uint64_t u) {
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

float floatAt(const uint8_t* rdram, uint32_t address) {
    float f;
    std::memcpy(&f, rdram + address, 4);
    return f;
}

// The address is used directly as an offset into guest RAM, without masking, so it must already
// lie inside it. Words are stored in the host's byte order.
void putWords(uint8_t* rdram, uint32_t address, std::initializer_list<uint32_t> words) {
    std::memcpy(rdram + address, words.begin(), 4 * words.size());
}

// Gives a float's bit pattern, so the tables below can mix real numbers with raw garbage words:
// w(1) is 0x3F800000.
uint32_t w(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// False means that the routine is absent or did not come back; result is then left untouched, and
// the callers print 0.0 in its place.
bool callGuestDouble(PS2Runtime& runtime, uint32_t address, uint64_t first, uint64_t second,
                     uint64_t& result) {
    if (!runtime.hasFunction(address))
        return false;
    R5900Context ctx = freshContext(false);
    ctx.gpr[PS2_A0].u64[0] = first;
    ctx.gpr[PS2_A1].u64[0] = second;
    ctx.pc = address;
    runtime.lookupFunction(address)(runtime.memory().rdram(), &ctx, &runtime);
    // The routine is entered just once, so a pc anywhere else means it left for another address
    // instead of returning.
    if (ctx.pc != returnSentinel)
        return false;
    result = ctx.gpr[PS2_V0].u64[0];
    return true;
}

// The "robe input" and "garbage row" matrix, the matrix it multiplies, the
// garbage vector and the two plain vectors.
void writeMatrixA(uint8_t* rdram, uint32_t address) {
    // The first three rows are the identity and the fourth is garbage. The last word has all
    // exponent bits set, which the host reads as NaN, while the PS2's float units have no NaN and
    // get 0 when they multiply it by 0.
    putWords(rdram, address,
             {w(1), 0, 0, 0, 0, w(1), 0, 0, 0, 0, w(1), 0, 0x70003DB0, 0, 0x42BC261E, 0x7FDB7045});
}
void writeMatrixB(uint8_t* rdram, uint32_t address) {
    putWords(rdram, address,
             {w(1.125f), 0, 0, 0, 0, w(1.125f), 0, 0, 0, 0, w(1.125f), 0, 0x4820C3D0, 0xC44FF01A,
              0x47EEDA5A, w(1.0f)});
}
void writeGarbage(uint8_t* rdram, uint32_t address) {
    putWords(rdram, address, {0x7FDB7045, 0x7FDB7045, 0x7FDB7045, 0x7FDB7045});
}
void writeV(uint8_t* rdram, uint32_t address) {
    putWords(rdram, address, {w(1), w(2), w(3), 0});
}
void writeW(uint8_t* rdram, uint32_t address) {
    putWords(rdram, address, {0x7FDB7045, w(3), w(4), 0});
}

// Multiplies in place: a0 and a2 are both matrix B and a1 is matrix A. B's first three rows have a
// w of 0, so A's garbage row must drop out and its identity rows must give those rows back
// unchanged. B's fourth row has a w of 1 and does pick up the garbage, so it is not compared.
int runMulMatrixCheck(PS2Runtime& runtime, HostHandler fn) {
    uint8_t* rdram = runtime.memory().rdram();
    writeMatrixA(rdram, 0x1FE0000);
    writeMatrixB(rdram, 0x1FE0040);
    std::array<uint8_t, 48> want;
    // Saved before the call because the product overwrites B. The 48 bytes are three rows of four
    // words.
    std::memcpy(want.data(), rdram + 0x1FE0040, want.size());
    R5900Context ctx = freshContext(false);
    ctx.gpr[PS2_A0].u64[0] = 0x1FE0040;
    ctx.gpr[PS2_A1].u64[0] = 0x1FE0000;
    ctx.gpr[PS2_A2].u64[0] = 0x1FE0040;
    ctx.pc = mulMatrixAddress;
    fn(rdram, &ctx, &runtime);
    int wrong = 0;
    // Compares bits, not values, so a NaN or a zero of the wrong sign counts as a wrong word.
    for (uint32_t i = 0; i < 12; ++i)
        wrong += std::memcmp(rdram + 0x1FE0040 + 4 * i, want.data() + 4 * i, 4) != 0;
    return wrong;
}

// One setup serves two routines, since both must return V's x, y and z of 1, 2, 3. ApplyMatrix
// multiplies the garbage row by V's w of 0, and InterVector gives the garbage vector the weight 0
// from f12.
void runVu0VectorCheck(PS2Runtime& runtime, const std::string& label, uint32_t address) {
    if (!releaseRoutineThere(runtime, label, address))
        return;
    uint8_t* rdram = runtime.memory().rdram();
    // The matrix takes 64 bytes and ends at 0x1FE0180, exactly where V begins; a larger input here
    // would overlap it.
    if (address == applyMatrixAddress)
        writeMatrixA(rdram, 0x1FE0140);
    else
        writeGarbage(rdram, 0x1FE0140);
    writeV(rdram, 0x1FE0180);
    R5900Context ctx = freshContext(true);
    ctx.gpr[PS2_A0].u64[0] = 0x1FE0100;
    ctx.gpr[PS2_A1].u64[0] = 0x1FE0140;
    ctx.gpr[PS2_A2].u64[0] = 0x1FE0180;
    ctx.fpr[12].f = 0.0f;
    ctx.pc = address;
    runtime.lookupFunction(address)(rdram, &ctx, &runtime);
    const bool same = std::memcmp(rdram + 0x1FE0100, rdram + 0x1FE0180, 12) == 0;
    const bool passed = ctx.pc == returnSentinel && same;
    // The number printed tells only whether the vectors differ, so a FAIL line with "got 0" means
    // the output matched but the routine did not return.
    reportCheck(label, passed, same ? 0 : 1, 0);
}

// Calls the routine at address with a0 and a1 on the vectors the check put
// in place; true when it came back.
bool callVectorRoutine(PS2Runtime& runtime, uint32_t address, uint32_t a0, uint32_t a1,
                       R5900Context& ctx) {
    // Replaces the whole context, so a caller can reuse one ctx for several routines and still
    // read result registers such as f0 afterwards. It looks the address up without a check, so the
    // caller must have asked releaseRoutineThere first.
    ctx = freshContext(true);
    ctx.gpr[PS2_A0].u64[0] = a0;
    ctx.gpr[PS2_A1].u64[0] = a1;
    ctx.fpr[12].f = 0.0f;
    ctx.pc = address;
    runtime.lookupFunction(address)(runtime.memory().rdram(), &ctx, &runtime);
    return ctx.pc == returnSentinel;
}

// The comparison is exact because the powers from 1 to 100000 are whole numbers that a double
// holds without rounding. When the routine is missing, the loop still logs a line for each
// exponent and adds six to the not-run count.
void checkPow(PS2Runtime& runtime) {
    for (int n = 0; n <= 5; ++n) {
        char label[32];
        std::snprintf(label, sizeof label, "pow(10, %d)", n);
        if (!releaseRoutineThere(runtime, label, powAddress))
            continue;
        uint64_t bits = 0;
        const bool returned = callGuestDouble(runtime, powAddress, bitsOf(10.0),
                                              bitsOf(static_cast<double>(n)), bits);
        const double want = std::pow(10.0, n);
        const double got = returned ? doubleOf(bits) : 0.0;
        reportCheck(label, returned && got == want, got, want);
    }
}

void checkMasking() {
    // The last two pairs must come back unchanged: a "home" folder that is not at the drive's root
    // is no user path, and a path already masked must not be masked again.
    const std::array<std::pair<std::string, std::string>, 8> pairs = {{
        {"C:\\Users\\Marden\\x.log", "C:\\Users\\<user>\\x.log"},
        {"Z:\\home\\deck\\vx\\a", "Z:\\home\\<user>\\vx\\a"},
        {"Z:/run/media/deck/vx/a", "Z:/run/media/<user>/vx/a"},
        {"/home/deck/.steam/x", "/home/<user>/.steam/x"},
        {"/run/media/mmcblk0p1/vx", "/run/media/<user>/vx"},
        {"opened /home/deck", "opened /home/<user>"},
        {"D:\\games\\home\\x", "D:\\games\\home\\x"},
        {"/home/<user>/x", "/home/<user>/x"},
    }};
    int mismatches = 0;
    for (const auto& [input, expected] : pairs) {
        const std::string result = redactUserPath(input);
        // Pairs that differ are logged one by one, since the single check line below gives just
        // their number.
        if (result != expected) {
            ++mismatches;
            log::put(log::blocks::selftest, "mask: " + input + " -> " + result + '\n');
        }
    }
    reportCheck("log masking: user names in Windows and Linux paths", mismatches == 0, mismatches,
                0);
}

MouseInput motion(float dx) {
    MouseInput in;
    in.motionX = dx;
    in.timeStep = frameTime;
    return in;
}

MouseInput still() {
    return motion(0.0f);
}

void checkMouse() {
    // Default settings, so the expected stick values and frame counts below depend on those
    // defaults. Each block builds its own pad, because a pad carries state from one update to the
    // next.
    const Settings settings;
    {
        MousePad pad;
        MousePadReport out;
        // Half a second of equal motion lets the stick settle; only the last report is judged, and
        // 209 to 213 passes.
        for (int i = 0; i < 30; ++i)
            out = pad.update(motion(10.0f), settings);
        const bool passed = out.stickActive && out.rightStick && std::abs(out.stickX - 211) <= 2 &&
                            out.stickY == 128;
        reportCheck("mouse: steady speed", passed, out.stickX, 211);
    }
    {
        MousePad pad;
        pad.update(motion(5000.0f), settings);
        // Starts at 1 for the frame with the motion, then adds each still frame that leaves the
        // stick active. The limit of 120 ends the loop if the stick never comes to rest.
        int count = 1;
        while (count < 120 && pad.update(still(), settings).stickActive)
            ++count;
        reportCheck("mouse: a flick ends (frames)", count >= 6 && count <= 21, count, 12);
    }
    {
        MousePad pad;
        MouseInput click = still();
        click.held[0] = true;
        // The button is down for this update only, so the frames counted after it show how long
        // the pad stretches the press.
        int count = pad.update(click, settings).pressed != 0 ? 1 : 0;
        while (count < 60 && (pad.update(still(), settings).pressed & leftButtonBit) != 0)
            ++count;
        reportCheck("mouse: a one-frame click (frames held)", count >= 4 && count <= 6, count, 5);
    }
    {
        MousePad pad;
        int presses = 0;
        bool before = false;
        for (int i = 0; i < 60; ++i) {
            MouseInput in = still();
            if (i == 0)
                in.wheelNotches = 2;
            const bool now = (pad.update(in, settings).pressed & wheelUpBit) != 0;
            // Counts rising edges. Both notches arrive in the first frame, so the pad must release
            // the bit between them; one long press would count as 1.
            presses += now && !before;
            before = now;
        }
        reportCheck("mouse: two wheel notches", presses == 2, presses, 2);
    }
    {
        Settings wheelSwitches = settings;
        wheelSwitches.mouseBindings[wheelUpBinding] = kMouseOtherStick;
        MousePad pad;
        MouseInput wheel = still();
        wheel.wheelNotches = 2;
        // This report is dropped: what matters is whether the notch changes the stick that the
        // next motion moves.
        pad.update(wheel, wheelSwitches);
        const MousePadReport out = pad.update(motion(10.0f), wheelSwitches);
        reportCheck("mouse: a wheel notch never switches sticks", out.stickActive && out.rightStick,
                    out.rightStick ? 1 : 0, 1);
    }
    {
        MousePad pad;
        MouseInput held = motion(10.0f);
        held.held[2] = true;
        MousePadReport out = pad.update(held, settings);
        reportCheck("mouse: middle held moves the left stick",
                    out.stickActive && !out.rightStick && out.pressed == 0, out.rightStick ? 1 : 0,
                    0);
        // Uses the same pad on purpose, to show that the switch ends with the button.
        out = pad.update(motion(10.0f), settings);
        reportCheck("mouse: middle released moves the right stick",
                    out.stickActive && out.rightStick, out.rightStick ? 1 : 0, 1);
    }
}

void checkFabs(PS2Runtime& runtime) {
    if (!releaseRoutineThere(runtime, "fabs(-2.5)", fabsAddress))
        return;
    uint64_t bits = 0;
    const bool returned = callGuestDouble(runtime, fabsAddress, bitsOf(-2.5), 0, bits);
    const double got = returned ? doubleOf(bits) : 0.0;
    reportCheck("fabs(-2.5)", returned && got == 2.5, got, 2.5);
}

void checkVu0(PS2Runtime& runtime) {
    uint8_t* rdram = runtime.memory().rdram();
    const char* const mulMatrixLabel = "sceVu0MulMatrix (robe input), wrong words";
    if (releaseRoutineThere(runtime, mulMatrixLabel, mulMatrixAddress)) {
        const int wrong = runMulMatrixCheck(runtime, runtime.lookupFunction(mulMatrixAddress));
        reportCheck(mulMatrixLabel, wrong == 0, wrong, 0);
    }
    // Runs the host handler directly, so it needs no game routine, and its result is information
    // that never counts as a failure.
    const int toolkitWrong = runMulMatrixCheck(runtime, &ps2_stubs::sceVu0MulMatrix);
    log::print(log::blocks::selftest, "(info) toolkit handler on the same input, wrong words: %d\n",
               toolkitWrong);

    runVu0VectorCheck(runtime, "sceVu0ApplyMatrix (garbage row, w 0)", applyMatrixAddress);
    runVu0VectorCheck(runtime, "sceVu0InterVector (garbage at weight 0)", interVectorAddress);

    R5900Context ctx;
    const char* const normalizeLabel = "sceVu0Normalize (length 1e-7), x";
    if (releaseRoutineThere(runtime, normalizeLabel, normalizeAddress)) {
        putWords(rdram, 0x1FE0240, {0x33D6BF95, 0, 0, 0});
        writeW(rdram, 0x1FE0280);
        // The output slot is shared by the checks below, so it is cleared lest an earlier result
        // be read as this one. The fallback of -1 for a routine that did not return cannot pass.
        std::memset(rdram + 0x1FE0200, 0, 16);
        const float x = callVectorRoutine(runtime, normalizeAddress, 0x1FE0200, 0x1FE0240, ctx)
                            ? floatAt(rdram, 0x1FE0200)
                            : -1.0f;
        reportCheck(normalizeLabel, std::fabs(x - 1.0f) < 0.001f, x, 1.0);
    }

    const char* const innerProductLabel = "sceVu0InnerProduct (garbage times 0)";
    if (releaseRoutineThere(runtime, innerProductLabel, innerProductAddress)) {
        // The expected 11 is 0 times garbage, plus 1 * 3, plus 2 * 4; a NaN from the first product
        // would fail the comparison.
        putWords(rdram, 0x1FE0240, {0, w(1), w(2), 0});
        writeW(rdram, 0x1FE0280);
        std::memset(rdram + 0x1FE0200, 0, 16);
        const float dot = callVectorRoutine(runtime, innerProductAddress, 0x1FE0240, 0x1FE0280, ctx)
                              ? ctx.fpr[0].f
                              : -1.0f;
        reportCheck(innerProductLabel, dot == 11.0f, dot, 11);
    }

    const std::array<std::pair<const char*, uint32_t>, 2> divisions = {{
        {"sceVu0DivVector (by 0), x is the PS2 maximum", divVectorAddress},
        {"sceVu0DivVectorXYZ (by 0), x is the PS2 maximum", divVectorXyzAddress},
    }};
    for (const auto& [label, address] : divisions) {
        if (!releaseRoutineThere(runtime, label, address))
            continue;
        // V's x is 1 and the divisor in f12 is 0. The PS2 has no infinity and gives its largest
        // float, about 3.4e38.
        writeV(rdram, 0x1FE0240);
        writeW(rdram, 0x1FE0280);
        std::memset(rdram + 0x1FE0200, 0, 16);
        const float x = callVectorRoutine(runtime, address, 0x1FE0200, 0x1FE0240, ctx)
                            ? floatAt(rdram, 0x1FE0200)
                            : -1.0f;
        reportCheck(label, x > 3.0e38f, x, 3.40282e38);
    }
}

void emptyHostFunction(void*) {}

void throwingCallback(void* argument) {
    throw Thrown{*static_cast<int*>(argument)};
}

void checkGuestFrames() {
    // Both results start at -1, so without a probe both checks fail; they have no not-run case.
    int callResult = -1;
    int throwResult = -1;
    if (const GuestProbeFn probe = findGuestProbe()) {
        // The probe is expected to return its last argument plus one after calling the host
        // function, hence 42.
        callResult = probe(&emptyHostFunction, nullptr, 41);
        int value = 1234;
        // The exception must unwind through the probe's frame to get here. If it never arrives,
        // throwResult stays -1.
        try {
            probe(&throwingCallback, &value, 7);
        } catch (const Thrown& thrown) {
            throwResult = thrown.value;
        }
    }
    log::print(log::blocks::selftest, "game code: %s\n", gameCodeSetsLabel());
    reportCheck("guest frame: call and return", callResult == 42, callResult, 42);
    reportCheck("guest frame: host throw reaches the host catch", throwResult == 1234, throwResult,
                1234);
}

} // namespace

// The runtime is dereferenced at once and must not be null.
int runSelfTest(PS2Runtime* runtime) {
    failures = 0;
    notRun = 0;
    checkPow(*runtime);
    checkMasking();
    checkMouse();
    checkFabs(*runtime);
    checkVu0(*runtime);
    checkGuestFrames();
    std::string summary = std::string(failures == 0 ? "passed" : "FAILED") + " (" +
                          std::to_string(failures) + " failures";
    // With none of the routines present, fourteen checks are skipped and the run can still pass.
    if (notRun != 0)
        summary += ", " + std::to_string(notRun) + " not run: they need the release's code";
    summary += ")\n";
    log::put(log::blocks::selftest, summary);
    // Flushed before the audit starts, so these results are already out if it does not finish.
    log::flush(log::Stream::out);

    // A negative count means that the audit is not built in.
    const int mismatches = runHleAudit(*runtime);
    log::put(log::blocks::selftest,
             "HLE audit: " +
                 (mismatches >= 0 ? std::to_string(mismatches) + " mismatching cases"
                                  : std::string("not built")) +
                 '\n');
    log::flush(log::Stream::out);
    return failures == 0 ? 0 : 1;
}

bool selfTestAvailable() {
    return true;
}

} // namespace veskar2
