// Input recording and replay through the runtime's pad input callback, and
// the check that replayed input reaches the game.

#include "diagnostics_internal.h"
#include "veskar2/diagnostics.h"

#include "platform/file_ops.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/pad/pad_library.h"
#include "veskar2/log_file.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veskar2 {
namespace {

// The leading '#' makes loadReplayFile skip this line, so a recording can be replayed without
// editing.
constexpr const char* kHeader = "# veskar2 input recording v1: <vsync> <pressed hex> <sticks hex>";
constexpr uint32_t kNeutralSticks = 0x80808080;

// One recorded state, in force from its vsync until the vsync of the next event. A set bit in
// pressed is a held button, the inverse of the pad report's button bytes. The lowest byte of
// sticks is left x, then left y, right x and right y.
struct ReplayInputEvent {
    uint64_t vsync;
    uint16_t pressed;
    uint32_t sticks;
};

// The recording grows in a file beside the one named and takes its name
// when the run ends, so a start that fails, or a --record that names the
// file being replayed, leaves what the name held as it was.
struct Recorder {
    // Guards the file, its two names and the state of the last written line. The latch fields are
    // used by the pad hook without it.
    std::mutex lock;
    std::FILE* file = nullptr;
    std::string path;
    std::string growing;
    // Atomic so that the pad hook can test it on each read without taking the lock.
    std::atomic<bool> recording{false};
    // False until the first data line is out, so the first report is written whatever lastPressed
    // and lastSticks still hold from an earlier recording.
    bool wroteLine = false;
    uint16_t lastPressed = 0;
    uint32_t lastSticks = 0;
    // The pad is read once a vsync while recording: every read of a vsync
    // gets what its first read got, so the line of that vsync is what the
    // game saw all through it, and a replay gives it back read for read.
    // Game thread only.
    bool latched = false;
    uint64_t latchedVsync = 0;
    uint16_t latchedPressed = 0;
    uint32_t latchedSticks = 0;
    // The pad hook ran for this read and recording wants its report.
    bool reportWanted = false;

    // A run that never reached its end (a start error) drops its recording.
    ~Recorder() {
        if (file != nullptr) {
            std::fclose(file);
            std::remove(growing.c_str());
        }
    }
};

// Counted without the newline but with a CR, which is removed only after the length check.
constexpr std::size_t kLongestLine = 4096;

// State of a running replay. An empty event list means that there is no replay, and the hook and
// the delivery check both rely on that. The events are in rising vsync order, with equal values
// allowed, and the cursor only moves forward through them.
struct Replay {
    std::vector<ReplayInputEvent> events;
    size_t cursor = 0;
    std::atomic<bool> finished{false};
    // Set when the hook hands out replayed values and cleared when a port 0 report is checked, so
    // a report cannot be matched against values from an earlier read.
    bool supplied = false;
    uint16_t suppliedPressed = 0;
    uint32_t suppliedSticks = kNeutralSticks;
    // Failed checks in a row; one match sets it back to 0.
    uint32_t misses = 0;
    uint64_t warnings = 0;
};

Recorder recorder;
Replay replay;
std::atomic<PS2Runtime*> hookRuntime{nullptr};
std::atomic<ChainedPadCallback> chainedPadCallback{nullptr};
std::atomic<VblankSource> vblankSource{nullptr};

// A source set for a test comes before the runtime's scheduler. With neither at hand the count is
// 0, so callers need no check of their own.
uint64_t currentVblank() {
    if (VblankSource source = vblankSource.load()) {
        return source();
    }
    PS2Runtime* runtime = hookRuntime.load();
    if (runtime == nullptr || runtime->scheduler() == nullptr) {
        return 0;
    }
    return runtime->scheduler()->vblankCount();
}

bool isSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

// One unsigned number of the given base at text[at], with no sign; false
// when none is there or it does not fit 64 bits.
bool readNumber(const std::string& text, size_t& at, int base, uint64_t& out) {
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    const size_t begin = at;
    uint64_t v = 0;
    while (at < text.size()) {
        const char ch = text[at];
        uint64_t digit;
        if (ch >= '0' && ch <= '9') {
            digit = static_cast<uint64_t>(ch - '0');
        } else if (base == 16 && ch >= 'a' && ch <= 'f') {
            digit = static_cast<uint64_t>(ch - 'a' + 10);
        } else if (base == 16 && ch >= 'A' && ch <= 'F') {
            digit = static_cast<uint64_t>(ch - 'A' + 10);
        } else {
            break;
        }
        // Tests before multiplying, so v cannot wrap. In base 10 with v at 1844674407370955161, a
        // digit of 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (v > (UINT64_MAX - digit) / static_cast<uint64_t>(base)) {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + digit;
        ++at;
    }
    // No digit at all fails, and so does a number that runs into other text: "12x" is refused, and
    // so is "0x1f", where reading stops at the x.
    if (at == begin || (at < text.size() && !isSpace(text[at]))) {
        return false;
    }
    out = v;
    return true;
}

// Reads "120 4000 80808080" as vsync 120, pressed 0x4000 and centred sticks. The vsync is decimal,
// the other two are hex without a prefix. The event is left untouched unless the whole line is
// good.
bool parseDataLine(const std::string& line, ReplayInputEvent& event) {
    size_t at = 0;
    uint64_t vsync = 0, pressed = 0, sticks = 0;
    if (!readNumber(line, at, 10, vsync) || !readNumber(line, at, 16, pressed) ||
        !readNumber(line, at, 16, sticks)) {
        return false;
    }
    // Only white space may follow the third number; a fourth field makes the line bad.
    while (at < line.size()) {
        if (!isSpace(line[at++])) {
            return false;
        }
    }
    // Checked before the casts below, which would cut a pressed value of 10000 down to 0.
    if (pressed > 0xFFFF || sticks > 0xFFFFFFFFull) {
        return false;
    }
    event = {vsync, static_cast<uint16_t>(pressed), static_cast<uint32_t>(sticks)};
    return true;
}

// Stick bytes near the centre are noise, not input: they are recorded and
// delivered as the centre.
uint32_t centreDeadZone(uint32_t sticks) {
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = sticks >> (8 * i) & 0xFF;
        // The range is 23 steps to either side of 0x80, and each axis is judged alone: 0x80FF7590
        // becomes 0x80FF8080, where only the pushed axis keeps its value.
        if (byte >= 0x69 && byte <= 0x97) {
            sticks = (sticks & ~(0xFFu << (8 * i))) | 0x80u << (8 * i);
        }
    }
    return sticks;
}

// Declared here because installInputHooks hands it out before its definition further down.
void padReportBuilt(int port, const uint8_t* report, bool backend, int reserved);

// One line of at most kLongestLine + 1 bytes; the rest of a longer line is
// not read.
bool readLine(std::istream& in, std::string& line) {
    line.clear();
    std::istream::int_type ch;
    while ((ch = in.get()) != std::istream::traits_type::eof()) {
        if (ch == '\n') {
            return true;
        }
        line += static_cast<char>(ch);
        // The line comes back one byte over the limit, which is how the caller tells that it is
        // too long.
        if (line.size() > kLongestLine) {
            return true;
        }
    }
    // A last line without a newline still counts as a line; false means that nothing was left to
    // read.
    return !line.empty();
}

// Reports the line and drops the events read so far, so a file that is bad halfway is not replayed
// in part.
void badLine(uint64_t number, const std::string& line) {
    log::put(log::blocks::veskar2Err, "--replay: bad line " + std::to_string(number) + ": " +
                                          printableText(line, kLongestLine) + '\n');
    replay.events.clear();
}

} // namespace

bool openRecordingFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(recorder.lock);
    const std::string growing = path + ".recording";
    // Opened before the recorder is changed, so a failure here leaves a recording in progress as
    // it was.
    std::FILE* file = std::fopen(growing.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    if (recorder.file != nullptr) {
        std::fclose(recorder.file);
        std::remove(recorder.growing.c_str());
    }
    recorder.file = file;
    recorder.path = path;
    recorder.growing = growing;
    // Without this, a read in the same vsync could be answered from the latch of the previous
    // recording.
    recorder.latched = false;
    recorder.reportWanted = false;
    std::fprintf(file, "%s\n", kHeader);
    std::fflush(file);
    recorder.wroteLine = false;
    // Set last, since the hook acts on this flag without the lock and needs the latch to be reset
    // by then.
    recorder.recording.store(true);
    return true;
}

bool loadReplayFile(const std::string& path) {
    // A device or a pipe may never end its line (/dev/zero).
    std::error_code ec;
    // With an error code passed in, a missing or unreadable path gives false instead of an
    // exception.
    if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec)) {
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    uint64_t number = 0;
    while (readLine(in, line)) {
        // Counts comments and blank lines too, so the number in an error message is the line's
        // place in the file.
        ++number;
        if (line.size() > kLongestLine) {
            badLine(number, line);
            return false;
        }
        // A file recorded on Windows ends its lines with CR LF.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        ReplayInputEvent event{};
        // The vsync may repeat but not go back, because the hook's cursor never does. Of several
        // events with the same vsync, the last one wins.
        if (!parseDataLine(line, event) ||
            (!replay.events.empty() && event.vsync < replay.events.back().vsync)) {
            badLine(number, line);
            return false;
        }
        replay.events.push_back(event);
    }
    // A file with nothing but comments and blank lines is a failure, since an empty list would
    // mean no replay.
    if (replay.events.empty()) {
        return false;
    }
    log::put(log::blocks::veskar2Out, "replay: " + std::to_string(replay.events.size()) +
                                          " events up to vsync " +
                                          std::to_string(replay.events.back().vsync) + '\n');
    return true;
}

void setChainedPadCallback(ChainedPadCallback callback) {
    chainedPadCallback.store(callback);
}

// Call this after the recording is opened, the replay loaded or the chained callback set: with
// none of them present it leaves the runtime's pad input alone.
void installInputHooks(PS2Runtime* runtime) {
    if (runtime == nullptr) {
        return;
    }
    bool open = false;
    {
        std::lock_guard<std::mutex> hold(recorder.lock);
        open = recorder.file != nullptr;
    }
    if (!open && replay.events.empty() && chainedPadCallback.load() == nullptr) {
        return;
    }
    hookRuntime.store(runtime);
    PadInputHook& hook = runtime->padInputHook();
    hook.callback = recordReplayPadHook;
    hook.userData = nullptr;
    // A chained callback alone needs no look at the finished report; only recording and the
    // delivery check do.
    if (!replay.events.empty() || open) {
        setPadReadHook(padReportBuilt);
    }
}

// Ends the recording and gives the file its final name. A second call finds no file and does
// nothing.
void closeInputRecording() {
    // Cleared before the lock is taken, so the hook stops asking for reports while the file is
    // being closed.
    recorder.recording.store(false);
    std::lock_guard<std::mutex> hold(recorder.lock);
    if (recorder.file != nullptr) {
        std::fclose(recorder.file);
        recorder.file = nullptr;
        // The file is closed by now, as Windows does not normally rename an open one. A true
        // result is handled as a failure, and the data then stays under the growing name.
        if (renamePath(recorder.growing, recorder.path)) {
            log::put(log::blocks::veskar2Err, "--record: cannot write " + recorder.path +
                                                  " (the recording stays in " + recorder.growing +
                                                  ")\n");
        }
    }
}

// Settles what the pad read returns. The chained callback goes first, a running replay then
// overwrites its values, and recording comes last. While the replay supplies input the function
// returns early, so recording takes nothing until the replay has ended.
void recordReplayPadHook(void*, int, uint16_t* pressed, uint32_t* sticks) {
    if (ChainedPadCallback callback = chainedPadCallback.load()) {
        callback(0, pressed, sticks);
    }
    const uint64_t b = currentVblank();
    if (!replay.events.empty()) {
        const std::vector<ReplayInputEvent>& list = replay.events;
        // Moves to the latest event that is due, stepping over several if vsyncs went by without a
        // read. With events at 10, 20 and 30, a read at 25 stops at the event of 20.
        while (replay.cursor + 1 < list.size() && list[replay.cursor + 1].vsync <= b) {
            ++replay.cursor;
        }
        // True while a later event waits or the last event's vsync has not passed. With the last
        // event at 30, a read at 30 still gets it and a read at 31 ends the replay, so the last
        // event is not held beyond its own vsync.
        if (replay.cursor + 1 < list.size() || b <= list.back().vsync) {
            // Before the first event the game gets an idle pad, not the player's input.
            if (b < list.front().vsync) {
                *pressed = 0;
                *sticks = kNeutralSticks;
            } else {
                *pressed = list[replay.cursor].pressed;
                *sticks = list[replay.cursor].sticks;
            }
            // Kept for checkReplayDelivery, which compares them with the report the game receives.
            replay.suppliedPressed = *pressed;
            replay.suppliedSticks = *sticks;
            replay.supplied = true;
            return;
        }
        // The exchange lets the message through once, though each later read comes this way too.
        if (!replay.finished.exchange(true)) {
            log::print(
                log::blocks::veskar2Out,
                "replay finished at vsync %" PRIu64 ": the controller is the player's again\n", b);
            log::flush(log::Stream::out);
        }
        replay.supplied = false;
    }
    if (!recorder.recording.load()) {
        return;
    }
    if (!recorder.latched || recorder.latchedVsync != b) {
        recorder.latched = true;
        recorder.latchedVsync = b;
        recorder.latchedPressed = *pressed;
        recorder.latchedSticks = centreDeadZone(*sticks);
    }
    *pressed = recorder.latchedPressed;
    *sticks = recorder.latchedSticks;
    recorder.reportWanted = true;
}

namespace {

// After the pad service built the report: a recording keeps what the game
// got (scripted buttons and sticks included), not what the hook handed on.
void recordReport(int port, const uint8_t* report, bool backend) {
    // The order of the tests matters: a report for another port leaves the flag set for port 0,
    // while a port 0 report uses it up even when the backend was not used.
    if (port != 0 || !std::exchange(recorder.reportWanted, false) || !backend ||
        report == nullptr) {
        return;
    }
    // A held button is a 0 bit in the report, so the bits are inverted: bytes 0xFF and 0xBF give
    // 0xBFFF, which becomes pressed 0x4000.
    const auto pressed = static_cast<uint16_t>(~(report[2] | report[3] << 8));
    // The report has the right stick in bytes 4 and 5 and the left in 6 and 7; the shifts put the
    // left stick lowest, as in the hook's value.
    const uint32_t sticks = uint32_t(report[6]) | uint32_t(report[7]) << 8 |
                            uint32_t(report[4]) << 16 | uint32_t(report[5]) << 24;
    std::lock_guard<std::mutex> hold(recorder.lock);
    if (recorder.file == nullptr) {
        return;
    }
    // Only changes are written, as a replay holds each state until the next event: a button held
    // for 60 vsyncs takes one line.
    if (!recorder.wroteLine || pressed != recorder.lastPressed || sticks != recorder.lastSticks) {
        // Uses the vsync latched at the read, not the current count, which may have moved on
        // since.
        std::fprintf(recorder.file, "%" PRIu64 " %04x %08x\n", recorder.latchedVsync,
                     static_cast<unsigned>(pressed), static_cast<unsigned>(sticks));
        // Flushed line by line, so the growing file is up to date while the run goes on.
        std::fflush(recorder.file);
        recorder.lastPressed = pressed;
        recorder.lastSticks = sticks;
        recorder.wroteLine = true;
    }
}

void padReportBuilt(int port, const uint8_t* report, bool backend, int reserved) {
    recordReport(port, report, backend);
    checkReplayDelivery(port, report, backend, reserved);
}

} // namespace

// Compares each port 0 report with what the hook last supplied, until the replay finishes. A miss
// is a difference, a report without a hook call before it, or one made without the backend.
void checkReplayDelivery(int port, const uint8_t* report, bool backend, int) {
    if (port != 0 || replay.events.empty() || replay.finished.load() || report == nullptr) {
        return;
    }
    const char* reason = nullptr;
    if (backend && replay.supplied) {
        const uint16_t buttons = static_cast<uint16_t>(report[2] | report[3] << 8);
        bool match = buttons == static_cast<uint16_t>(~replay.suppliedPressed);
        // Sticks are compared only when the high half of the mode byte is 7, as in 0x73 or 0x79;
        // in other modes matching buttons are enough.
        if (match && (report[1] >> 4) == 7) {
            const uint32_t got = uint32_t(report[6]) | uint32_t(report[7]) << 8 |
                                 uint32_t(report[4]) << 16 | uint32_t(report[5]) << 24;
            match = got == replay.suppliedSticks;
        }
        if (match) {
            replay.misses = 0;
            replay.supplied = false;
            return;
        }
        reason = "values differ";
    } else {
        reason = backend ? "the replay hook did not run" : "the pad backend was not used";
    }
    replay.supplied = false;
    // Warns on exactly the tenth miss in a row. Shorter runs pass silently, and a longer one gives
    // no second warning until a match has reset the count.
    if (++replay.misses != 10) {
        return;
    }
    const uint64_t warning = ++replay.warnings;
    // Prints warnings 1 to 5, then only 100, 200 and so on.
    if (warning > 5 && warning % 100 != 0) {
        return;
    }
    log::print(log::blocks::veskar2Err,
               "REPLAY INPUT NOT REACHING THE GAME (warning %" PRIu64 ", vsync %" PRIu64
               "): %s; game got buttons=%02x%02x sticks lx=%02x ly=%02x rx=%02x ry=%02x "
               "mode=%02x, replay supplied pressed=%04x sticks=%08x. Diagnostics from this run "
               "are not valid.\n",
               warning, currentVblank(), reason, report[3], report[2], report[6], report[7],
               report[4], report[5], report[1], static_cast<unsigned>(replay.suppliedPressed),
               static_cast<unsigned>(replay.suppliedSticks));
}

void resetInputReplayForTest() {
    // Called before the lock is taken below, because it locks the same mutex itself, and
    // std::mutex cannot be locked twice by one thread.
    closeInputRecording();
    {
        std::lock_guard<std::mutex> hold(recorder.lock);
        recorder.wroteLine = false;
        recorder.lastPressed = 0;
        recorder.lastSticks = 0;
        recorder.latched = false;
        recorder.reportWanted = false;
    }
    replay.events.clear();
    replay.cursor = 0;
    replay.finished.store(false);
    replay.supplied = false;
    replay.suppliedPressed = 0;
    replay.suppliedSticks = kNeutralSticks;
    replay.misses = 0;
    replay.warnings = 0;
    hookRuntime.store(nullptr);
    chainedPadCallback.store(nullptr);
    setPadReadHook(nullptr);
}

// A null source goes back to the scheduler's count.
void setVblankSourceForTest(VblankSource source) {
    vblankSource.store(source);
}

} // namespace veskar2
