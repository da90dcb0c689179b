// libpad, libpad2 and the vibration routines: a small model of two ports that
// always hold a ready DualShock 2.

#include "runtime/pad/pad_library.h"
#include "abi/host_handlers.h"
#include "pad_internal.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace veskar2 {

namespace {

// Each of the two ports has one such record, shared by the libpad and libpad2 handlers. Opening a
// port or creating a socket on it assigns a fresh record, so a default given here is what the
// guest starts from: closed, digital, no pressure, full mask, nothing pending. Access to the table
// of records needs padLock.
struct PadPortState {
    bool open = false;
    bool analog = false;
    bool pressure = false;
    // Bit set means the button may report pressure. The mask gates the pressure bytes in
    // readPadReport and leaves the button word alone.
    uint16_t buttonMask = 0xFFFF;
    // Guest address kept so that scePadGetDmaStr can hand it back; reports go to the address given
    // with each read, not here.
    uint32_t dmaBuffer = 0;
    // Last value from scePadSetReqState, 0 or 1; a finished mode command puts it back to 0.
    int32_t requestState = 0;
    // One-shot state for scePadGetState. 0 means nothing is pending, which an open port reports as
    // 6; a command stores 5, which is reported once and then cleared.
    int32_t state = 0;
};

// A libpad2 handle is the index of its entry in the sockets table. Several entries may name the
// same port, and they then share that port's PadPortState.
struct Pad2Socket {
    bool used = false;
    uint32_t port = 0;
    uint32_t slot = 0;
};

// Guards ports and sockets. It is not recursive, so code that holds it must not call socketUsed,
// portOpen or resetPadPorts, which take it themselves.
std::mutex padLock;
PadPortState ports[2];
Pad2Socket sockets[8];
// Runs on across the init and end calls, which leave it alone; callers can rely on differences,
// not on a starting value.
std::atomic<uint32_t> frameCounter{0};
// Both callbacks are atomics so that they can be replaced without padLock. Users load the pointer
// once into a local and test that copy, so a concurrent reset to null cannot slip in between the
// test and the call.
std::atomic<PadReadHook> readHook{nullptr};
std::atomic<PadRumbleCallback> rumbleCallback{nullptr};

// Report log state (only used while PLEXO_PAD_LOG is on).
std::mutex logLock;
int sourceLines[2] = {0, 0};
// -1 matches neither 0 nor 1, so the first report of a port is logged whatever its source.
int lastSourceHook[2] = {-1, -1};
uint32_t readLines = 0;
bool readLogged[2] = {false, false};
uint8_t lastLogged[2][20];

// The switch is looked up once, on first use; changing the environment later has no effect.
bool padLogOn() {
    static const bool on = veskar2::env::on("PLEXO_PAD_LOG");
    return on;
}

// Takes the low 32 bits of the register, so a negative guest number arrives as a large unsigned
// one and fails the range checks.
uint32_t arg(const R5900Context* ctx, int reg) {
    return static_cast<uint32_t>(ctx->gpr[reg].u64[0]);
}

// Sign-extends the result to 64 bits and clears the upper half of the 128-bit register, so -1
// becomes 0xFFFFFFFFFFFFFFFF with zeros above it. Without the second store, stale upper bits would
// survive the call.
void setV0(R5900Context* ctx, int32_t value) {
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

bool validPort(uint32_t port, uint32_t slot) {
    return port < 2 && slot == 0;
}

// The host bytes of a guest record that lies wholly in one block; null when
// the address does not map or the record runs past the block's end.
uint8_t* mapRecord(uint8_t* rdram, uint32_t address, uint32_t size) {
    uint8_t* host = ps2AddrToHostPtr(rdram, address);
    // With 32 bytes wanted, an address 31 bytes before the end of RAM is refused and one 32 bytes
    // before it is accepted. Handlers can then write the whole record without further checks.
    if (!host || guestBytesToRegionEnd(rdram, address) < size)
        return nullptr;
    return host;
}

// The caller holds padLock. Kept apart from resetPadPorts so that scePad2End can clear ports and
// sockets under a single lock.
void resetPortsLocked() {
    for (PadPortState& p : ports)
        p = PadPortState{};
}

// Prints the argument registers as they stand when it is called. The first two appear as port and
// slot, so it suits libpad calls, not libpad2 ones, which pass a socket in a0.
void logCall(const char* name, const R5900Context* ctx, int32_t result) {
    if (!padLogOn())
        return;
    log::print(log::blocks::pad, "%s(port=%d slot=%d a2=0x%x a3=0x%x) -> %d ra=0x%x\n", name,
               static_cast<int>(arg(ctx, PS2_A0)), static_cast<int>(arg(ctx, PS2_A1)),
               arg(ctx, PS2_A2), arg(ctx, PS2_A3), result, arg(ctx, PS2_RA));
}

void logSource(int port, bool hookUsed, const PS2Runtime* runtime) {
    if (!padLogOn() || port < 0 || port > 1)
        return;
    std::lock_guard<std::mutex> lock(logLock);
    // A line is written when a port's source changes, up to 20 per port, so a steady source costs
    // one line however often the pad is read.
    if (sourceLines[port] >= 20 || lastSourceHook[port] == int(hookUsed))
        return;
    ++sourceLines[port];
    lastSourceHook[port] = int(hookUsed);
    log::print(log::blocks::pad, "source port=%d backend=%d override=%d runtime=%p\n", port,
               int(hookUsed), 0, static_cast<const void*>(runtime));
}

void logRead(int port, const uint8_t* r) {
    if (!padLogOn() || port < 0 || port > 1)
        return;
    std::lock_guard<std::mutex> lock(logLock);
    // Skips a report whose first 20 bytes equal the last one logged for the port. The limit of
    // 20000 lines is shared by both ports.
    if (readLines >= 20000 || (readLogged[port] && std::memcmp(lastLogged[port], r, 20) == 0))
        return;
    ++readLines;
    readLogged[port] = true;
    std::memcpy(lastLogged[port], r, 20);
    // Twelve bytes at two digits each plus the terminator. Each snprintf ends its pair with a zero
    // that the next pair overwrites.
    char press[25];
    for (int i = 8; i < 20; ++i)
        std::snprintf(press + 2 * (i - 8), 3, "%02x", r[i]);
    // The high button byte r[3] is printed before r[2], so the word reads as a normal hexadecimal
    // number.
    log::print(log::blocks::pad,
               "read port=%d mode=0x%02x buttons=0x%02x%02x rx=%02x ry=%02x lx=%02x ly=%02x "
               "press=%s\n",
               port, r[1], r[3], r[2], r[4], r[5], r[6], r[7], press);
}

// The pending state after a mode command; the caller holds the pad lock.
void commandDone(PadPortState& p) {
    p.requestState = 0;
    p.state = 5;
}

} // namespace

void setPadReadHook(PadReadHook hook) {
    readHook.store(hook);
}

void setPadRumbleCallback(PadRumbleCallback callback) {
    rumbleCallback.store(callback);
}

void resetPadPorts() {
    std::lock_guard<std::mutex> lock(padLock);
    resetPortsLocked();
}

// Builds one 32-byte report for an open port in slot 0; dest must have room for all of it. Both
// scePadRead and scePad2Read go through here. On false, dest is untouched and the read hook is not
// called.
bool readPadReport(int port, int slot, PS2Runtime* runtime, uint8_t* dest, uint32_t) {
    if (!dest || port < 0 || port > 1 || slot != 0)
        return false;
    PadPortState modes;
    {
        std::lock_guard<std::mutex> lock(padLock);
        if (!ports[port].open)
            return false;
        // Works on a copy so that padLock is free again before the input hook and the read hook
        // run; a hook that calls back into the pad functions would otherwise deadlock.
        modes = ports[port];
    }
    // Buttons are active low, so 0xFFFF is nothing pressed, and 0x80 is a centred stick. These
    // values stand whenever no input source supplies others, as for port 1 without a runtime.
    uint16_t buttons = 0xFFFF;
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    bool hookUsed = false;
    if (runtime) {
        uint8_t reply[32];
        if (runtime->padInputHook().buildReply(port, slot, reply, sizeof reply)) {
            // The low byte comes first: reply bytes 0xFE, 0xFF give 0xFFFE, which is bit 0
            // pressed.
            buttons = static_cast<uint16_t>(reply[2] | reply[3] << 8);
            std::memcpy(sticks, reply + 4, 4);
        }
        // Set even when buildReply declined and the report stays neutral; it tells which path was
        // taken, not whether there was input.
        hookUsed = true;
    } else if (port == 0) {
        readFallbackPadInput(modes.analog, buttons, sticks);
    }

    uint8_t report[32] = {};
    // The upper digit, 7 or 4, is the same id that scePadInfoMode returns, so the two must change
    // together.
    report[1] = modes.analog ? 0x73 : 0x41;
    report[2] = static_cast<uint8_t>(buttons);
    report[3] = static_cast<uint8_t>(buttons >> 8);
    std::memcpy(report + 4, sticks, 4);
    // Bytes 8-19: right, left, up, down, triangle, circle, cross, square,
    // L1, L2, R1, R2.
    static constexpr int pressureBits[12] = {5, 7, 4, 6, 12, 13, 14, 15, 10, 8, 11, 9};
    if (modes.pressure) {
        for (int i = 0; i < 12; ++i) {
            const uint16_t bit = static_cast<uint16_t>(1u << pressureBits[i]);
            // A button gets 0xFF when its mask bit is set and its active-low bit is clear. With
            // cross held, buttons is 0xBFFF; index 6 maps to bit 14, so byte 14 becomes 0xFF.
            // There are no values between 0 and full.
            if ((modes.buttonMask & bit) && !(buttons & bit))
                report[8 + i] = 0xFF;
        }
    }
    std::memcpy(dest, report, sizeof report);
    logSource(port, hookUsed, runtime);
    // Runs after the copy and with no lock held, so the hook sees exactly the bytes that were
    // stored in dest.
    if (PadReadHook hook = readHook.load())
        hook(port, dest, hookUsed, 255);
    return true;
}

} // namespace veskar2

using namespace veskar2;

namespace ps2_stubs {

// ---- libpad2 ----------------------------------------------------------------

void scePad2CreateSocket(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // -1 covers a parameter record that does not map, a port or slot out of range, and a full
    // table.
    int32_t result = -1;
    if (const uint8_t* params = mapRecord(rdram, arg(ctx, PS2_A0), 12)) {
        uint32_t port = 0;
        uint32_t slot = 0;
        // The port is the second word of the guest record and the slot the third; the first is not
        // read.
        std::memcpy(&port, params + 4, 4);
        std::memcpy(&slot, params + 8, 4);
        std::lock_guard<std::mutex> lock(padLock);
        if (port < 2 && slot == 0) {
            // The lowest free index wins, so a deleted handle is the next to be reused once those
            // below it are taken.
            for (int i = 0; i < 8; ++i) {
                if (sockets[i].used)
                    continue;
                sockets[i] = {true, port, slot};
                PadPortState& p = ports[port];
                // Creating a socket restarts the port even if another socket already uses it: mask
                // and pending state go back to their defaults. Unlike scePadPortOpen, it then
                // turns analog and pressure on.
                p = PadPortState{};
                p.open = true;
                p.analog = true;
                p.pressure = true;
                p.dmaBuffer = arg(ctx, PS2_A1);
                result = i;
                break;
            }
        }
    }
    setV0(ctx, result);
}

void scePad2DeleteSocket(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t socket = arg(ctx, PS2_A0);
    std::lock_guard<std::mutex> lock(padLock);
    if (socket < 8 && sockets[socket].used) {
        // Frees the handle but leaves the port open, since other sockets may still refer to it.
        sockets[socket] = Pad2Socket{};
        setV0(ctx, 1);
    } else {
        setV0(ctx, 0);
    }
}

void scePad2End(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    std::lock_guard<std::mutex> lock(padLock);
    resetPortsLocked();
    for (Pad2Socket& s : sockets)
        s = Pad2Socket{};
    setV0(ctx, 1);
}

// Init is the same reset as End. As the ports are shared, it also closes those opened through
// libpad.
void scePad2Init(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    scePad2End(rdram, ctx, runtime);
}

namespace {
// Takes padLock itself, so callers must not hold it. out is written only on success and receives a
// copy that stays valid if the socket is deleted afterwards.
bool socketUsed(uint32_t socket, Pad2Socket* out = nullptr) {
    std::lock_guard<std::mutex> lock(padLock);
    if (socket >= 8 || !sockets[socket].used)
        return false;
    if (out)
        *out = sockets[socket];
    return true;
}
} // namespace

void scePad2GetButtonProfile(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* profile = mapRecord(rdram, arg(ctx, PS2_A1), 4);
    if (socketUsed(arg(ctx, PS2_A0)) && profile) {
        const uint32_t all = 0xFFFFFFFFu;
        std::memcpy(profile, &all, 4);
        setV0(ctx, 4);
    } else {
        setV0(ctx, 0);
    }
}

void scePad2GetState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, socketUsed(arg(ctx, PS2_A0)) ? 1 : 0);
}

void scePad2Read(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    Pad2Socket socket;
    uint8_t* data = mapRecord(rdram, arg(ctx, PS2_A1), 18);
    uint8_t report[32];
    // The order of the tests matters: socketUsed fills socket before its port is used, and an
    // unmapped buffer stops the chain before a report is built and the read hook called.
    if (socketUsed(arg(ctx, PS2_A0), &socket) && data &&
        readPadReport(static_cast<int>(socket.port), static_cast<int>(socket.slot), runtime, report,
                      0)) {
        // Skips the two leading bytes of the report, so the guest gets 2 button bytes, 4 stick
        // bytes and 12 pressure bytes, 18 in all.
        std::memcpy(data, report + 2, 18);
        setV0(ctx, 18);
    } else {
        setV0(ctx, 0);
    }
}

// ---- libpad -----------------------------------------------------------------

void scePadEnd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Closes the ports but leaves the libpad2 sockets in their table; a read through one of them
    // gives 0 until its port is opened again.
    resetPadPorts();
    setV0(ctx, 1);
}

void scePadInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    scePadEnd(rdram, ctx, runtime);
}

void scePadInit2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    scePadEnd(rdram, ctx, runtime);
}

namespace {

// Runs a mode command on an open port; v0 = 1 when it ran, else 0.
template <typename Change>
void modeCommand(const char* name, R5900Context* ctx, Change change, bool answerOneAlways) {
    const uint32_t port = arg(ctx, PS2_A0);
    const uint32_t slot = arg(ctx, PS2_A1);
    bool ran = false;
    {
        std::lock_guard<std::mutex> lock(padLock);
        if (validPort(port, slot) && ports[port].open) {
            // change runs under padLock, so it must touch just the record it is given and not call
            // functions that lock.
            change(ports[port]);
            commandDone(ports[port]);
            ran = true;
        }
    }
    // answerOneAlways makes v0 1 even for a closed or invalid port, although nothing was changed
    // there.
    const int32_t result = (ran || answerOneAlways) ? 1 : 0;
    setV0(ctx, result);
    logCall(name, ctx, result);
}

bool portOpen(uint32_t port, uint32_t slot, PadPortState* out = nullptr) {
    std::lock_guard<std::mutex> lock(padLock);
    if (!validPort(port, slot) || !ports[port].open)
        return false;
    if (out)
        *out = ports[port];
    return true;
}

void writeStateText(uint8_t* rdram, R5900Context* ctx, const char* text) {
    // The full 32 bytes must map however short the text is.
    uint8_t* out = mapRecord(rdram, arg(ctx, PS2_A1), 32);
    if (!out) {
        setV0(ctx, -1);
        return;
    }
    // Clearing first and copying at most 31 characters leaves the last byte zero, so the text is
    // terminated.
    std::memset(out, 0, 32);
    std::strncpy(reinterpret_cast<char*>(out), text, 31);
    setV0(ctx, 0);
}

} // namespace

void scePadEnterPressMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    modeCommand(
        "scePadEnterPressMode", ctx, [](PadPortState& p) { p.pressure = true; }, false);
}

void scePadExitPressMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    modeCommand(
        "scePadExitPressMode", ctx, [](PadPortState& p) { p.pressure = false; }, false);
}

void scePadGetButtonMask(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = arg(ctx, PS2_A0);
    std::lock_guard<std::mutex> lock(padLock);
    // Needs a valid port but not an open one; closing a port keeps its mask. The result is 65535,
    // not -1, as the mask widens to a positive int.
    setV0(ctx, validPort(port, arg(ctx, PS2_A1)) ? ports[port].buttonMask : 0xFFFF);
}

void scePadGetDmaStr(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = arg(ctx, PS2_A0);
    std::lock_guard<std::mutex> lock(padLock);
    // An invalid call hands back what the caller passed in a2.
    const uint32_t value =
        validPort(port, arg(ctx, PS2_A1)) ? ports[port].dmaBuffer : arg(ctx, PS2_A2);
    setV0(ctx, static_cast<int32_t>(value));
}

void scePadGetFrameCount(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Gives the value before the increment. It counts calls to this function across both ports,
    // and wraps to 0 after 0xFFFFFFFF.
    setV0(ctx, static_cast<int32_t>(frameCounter.fetch_add(1)));
}

void scePadGetModVersion(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0x200);
}

void scePadGetPortMax(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 2);
}

void scePadGetSlotMax(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}

void scePadGetReqState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = arg(ctx, PS2_A0);
    std::lock_guard<std::mutex> lock(padLock);
    setV0(ctx, validPort(port, arg(ctx, PS2_A1)) ? ports[port].requestState : 0);
}

void scePadGetState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = arg(ctx, PS2_A0);
    std::lock_guard<std::mutex> lock(padLock);
    if (!validPort(port, arg(ctx, PS2_A1)) || !ports[port].open) {
        setV0(ctx, 0);
        return;
    }
    PadPortState& p = ports[port];
    const int32_t state = p.state != 0 ? p.state : 6;
    // Reading consumes the pending state: after scePadSetMainMode the first call gives 5 and the
    // next gives 6. Test and clear share one lock, so two threads cannot both see the 5.
    p.state = 0;
    setV0(ctx, state);
}

void scePadInfoAct(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    int32_t result = 0;
    if (portOpen(arg(ctx, PS2_A0), arg(ctx, PS2_A1))) {
        const int32_t actuator = static_cast<int32_t>(arg(ctx, PS2_A2));
        // A negative index gives 2, the indices 0 and 1 give 1, and higher ones give 0.
        result = actuator < 0 ? 2 : (actuator <= 1 ? 1 : 0);
    }
    setV0(ctx, result);
    logCall("scePadInfoAct", ctx, result);
}

void scePadInfoComb(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
    logCall("scePadInfoComb", ctx, 0);
}

void scePadInfoMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    int32_t result = 0;
    PadPortState p;
    if (portOpen(arg(ctx, PS2_A0), arg(ctx, PS2_A1), &p)) {
        const int32_t id = p.analog ? 7 : 4;
        const uint32_t term = arg(ctx, PS2_A2);
        const int32_t index = static_cast<int32_t>(arg(ctx, PS2_A3));
        if (term == 1 || term == 2)
            result = id;
        else if (term == 4)
            result = index == -1 ? 1 : (index == 0 ? id : 0);
    }
    setV0(ctx, result);
    logCall("scePadInfoMode", ctx, result);
}

void scePadInfoPressMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t result = portOpen(arg(ctx, PS2_A0), arg(ctx, PS2_A1)) ? 1 : 0;
    setV0(ctx, result);
    logCall("scePadInfoPressMode", ctx, result);
}

void scePadPortClose(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = arg(ctx, PS2_A0);
    std::lock_guard<std::mutex> lock(padLock);
    if (!validPort(port, arg(ctx, PS2_A1))) {
        setV0(ctx, 0);
        return;
    }
    PadPortState& p = ports[port];
    // The mode, mask and buffer address stay behind until the next open replaces the record.
    // Closing a port that is already closed also answers 1.
    p.open = false;
    p.pressure = false;
    p.requestState = 0;
    p.state = 0;
    setV0(ctx, 1);
}

void scePadPortOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = arg(ctx, PS2_A0);
    const uint32_t buffer = arg(ctx, PS2_A2);
    uint8_t* host = mapRecord(rdram, buffer, 32);
    int32_t result = 0;
    // A buffer address of 0 is accepted; another address must have 32 mapped bytes, or the open
    // fails and the port keeps its earlier state.
    if (validPort(port, arg(ctx, PS2_A1)) && (buffer == 0 || host)) {
        {
            std::lock_guard<std::mutex> lock(padLock);
            PadPortState& p = ports[port];
            // Reopening an open port is a full reset to digital mode, without pressure.
            p = PadPortState{};
            p.open = true;
            p.dmaBuffer = buffer;
        }
        if (host)
            std::memset(host, 0, 32);
        result = 1;
    }
    setV0(ctx, result);
    logCall("scePadPortOpen", ctx, result);
}

void scePadRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t port = arg(ctx, PS2_A0);
    const uint32_t address = arg(ctx, PS2_A2);
    uint8_t* data = mapRecord(rdram, address, 32);
    // The report is written straight into guest memory. A port above 0x7FFFFFFF turns negative in
    // the cast and is refused by the range check in readPadReport.
    if (data && readPadReport(static_cast<int>(port), static_cast<int>(arg(ctx, PS2_A1)), runtime,
                              data, address)) {
        logRead(static_cast<int>(port), data);
        setV0(ctx, 1);
    } else {
        setV0(ctx, 0);
    }
}

void scePadReqIntToStr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    writeStateText(rdram, ctx, arg(ctx, PS2_A0) != 0 ? "BUSY" : "COMPLETE");
}

void scePadStateIntToStr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const char* text = "UNKNOWN";
    switch (static_cast<int32_t>(arg(ctx, PS2_A0))) {
    case 6:
        text = "STABLE";
        break;
    case 1:
        text = "FINDPAD";
        break;
    case 5:
        text = "EXECCMD";
        break;
    case 0:
        text = "DISCONNECTED";
        break;
    default:
        break;
    }
    writeStateText(rdram, ctx, text);
}

void scePadSetActAlign(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
    logCall("scePadSetActAlign", ctx, 1);
}

void scePadSetActDirect(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    // The SDK's actuator record is six bytes.
    const uint32_t address = arg(ctx, PS2_A2);
    // v0 is 1 whether or not a callback is set or the record maps; the guest cannot tell that
    // nothing was driven.
    if (PadRumbleCallback callback = rumbleCallback.load()) {
        if (const uint8_t* bytes = mapRecord(rdram, address, 6))
            callback(static_cast<int>(arg(ctx, PS2_A0)), bytes, address);
    }
    setV0(ctx, 1);
}

void scePadSetButtonInfo(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // Taken out of the register before the command runs, so the lambda carries a plain 16-bit
    // value; higher bits of a2 are dropped.
    const uint16_t mask = static_cast<uint16_t>(arg(ctx, PS2_A2));
    modeCommand(
        "scePadSetButtonInfo", ctx, [mask](PadPortState& p) { p.buttonMask = mask; }, true);
}

void scePadSetMainMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const bool analog = arg(ctx, PS2_A2) != 0;
    modeCommand(
        "scePadSetMainMode", ctx, [analog](PadPortState& p) { p.analog = analog; }, false);
}

void scePadSetReqState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t state = arg(ctx, PS2_A2) != 0 ? 1 : 0;
    // The request state is what the caller set, not the completed command's 0.
    const uint32_t port = arg(ctx, PS2_A0);
    {
        std::lock_guard<std::mutex> lock(padLock);
        if (validPort(port, arg(ctx, PS2_A1)) && ports[port].open) {
            // Written directly instead of through modeCommand, whose commandDone would overwrite
            // the value with 0.
            ports[port].requestState = state;
            ports[port].state = 5;
        }
    }
    setV0(ctx, 1);
    logCall("scePadSetReqState", ctx, 1);
}

void scePadSetVrefParam(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 1);
}

void scePadSetWarningLevel(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, 0);
}

// ---- Vibration --------------------------------------------------------------

void sceVibGetProfile(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    uint8_t* profile = mapRecord(rdram, arg(ctx, PS2_A1), 1);
    if (socketUsed(arg(ctx, PS2_A0)) && profile) {
        *profile = 3;
        setV0(ctx, 1);
    } else {
        setV0(ctx, 0);
    }
}

void sceVibSetActParam(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // The actuator parameters are not used; the answer tells just whether the socket exists.
    setV0(ctx, socketUsed(arg(ctx, PS2_A0)) ? 1 : 0);
}

} // namespace ps2_stubs
