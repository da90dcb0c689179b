// Scripted input: buttons and stick directions held at given guest times,
// written once per frame into the runtime's pad input as forced values.

#include "diagnostics_internal.h"
#include "veskar2/diagnostics.h"

#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace veskar2 {
namespace {

// Input held from start up to, but not including, start plus duration, in seconds. A stick byte of
// 0x80 means that the event leaves that axis alone.
struct InputScriptEvent {
    double start = 0;
    double duration = 0;
    uint16_t buttons = 0;
    uint32_t sticks = 0x80808080;
};

// One name a script may use. A button has its bit and axis -1; a stick direction has the byte it
// sets and the value for it, 0x00 or 0xFF for the two ends.
struct InputName {
    const char* name;
    uint16_t button;
    int axis; // stick byte 0-3, -1 for a button
    uint8_t value;
};

constexpr InputName kNames[] = {
    {"select", 0x0001, -1, 0},   {"l3", 0x0002, -1, 0},     {"r3", 0x0004, -1, 0},
    {"start", 0x0008, -1, 0},    {"up", 0x0010, -1, 0},     {"right", 0x0020, -1, 0},
    {"down", 0x0040, -1, 0},     {"left", 0x0080, -1, 0},   {"l2", 0x0100, -1, 0},
    {"r2", 0x0200, -1, 0},       {"l1", 0x0400, -1, 0},     {"r1", 0x0800, -1, 0},
    {"triangle", 0x1000, -1, 0}, {"circle", 0x2000, -1, 0}, {"cross", 0x4000, -1, 0},
    {"square", 0x8000, -1, 0},   {"lleft", 0, 0, 0x00},     {"lright", 0, 0, 0xFF},
    {"lup", 0, 1, 0x00},         {"ldown", 0, 1, 0xFF},     {"rleft", 0, 2, 0x00},
    {"rright", 0, 2, 0xFF},      {"rup", 0, 3, 0x00},       {"rdown", 0, 3, 0xFF},
};

// In the order the script gives them, not sorted by time; that order decides which event wins when
// two move the same axis.
std::vector<InputScriptEvent> events;
// The state last applied, starting as an idle pad, so frames without a change cost no log line and
// no store.
uint16_t lastButtons = 0;
uint32_t lastSticks = 0x80808080;

// Parses start:names/duration*count, where the last two parts are optional. "2.5:cross+lup/0.5*3"
// adds three events at 2.5, 3.5 and 4.5, each half a second long with buttons 0x4000 and sticks
// 0x80800080.
bool parseToken(const std::string& token) {
    const size_t colon = token.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string startText = token.substr(0, colon);
    char* end = nullptr;
    const double start = std::strtod(startText.c_str(), &end);
    // The whole text before the colon must be a number. Written as !(start >= 0) so that NaN is
    // refused along with negative values.
    if (startText.empty() || end != startText.c_str() + startText.size() || !(start >= 0)) {
        return false;
    }
    std::string rest = token.substr(colon + 1);
    long count = 1;
    // The count is cut off before the slash is looked for, so it belongs at the end of the token.
    if (const size_t star = rest.find('*'); star != std::string::npos) {
        const std::string countText = rest.substr(star + 1);
        count = std::strtol(countText.c_str(), &end, 10);
        if (end == countText.c_str() || count < 1 || count > 1000) {
            return false;
        }
        rest.resize(star);
    }
    double duration = 0.25;
    if (const size_t slash = rest.find('/'); slash != std::string::npos) {
        const std::string durationText = rest.substr(slash + 1);
        duration = std::strtod(durationText.c_str(), &end);
        // The negated test refuses NaN too, and the upper bound refuses infinity.
        if (end == durationText.c_str() || !(duration > 0) || duration > 600) {
            return false;
        }
        rest.resize(slash);
    }
    InputScriptEvent event;
    event.start = start;
    event.duration = duration;
    size_t at = 0;
    // Takes one name per pass. An empty name, as after the plus in "cross+", matches nothing and
    // fails the token.
    while (true) {
        const size_t plus = rest.find('+', at);
        std::string name =
            rest.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
        for (char& ch : name) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        const InputName* found = nullptr;
        for (const InputName& n : kNames) {
            if (name == n.name) {
                found = &n;
                break;
            }
        }
        if (found == nullptr) {
            return false;
        }
        if (found->axis < 0) {
            event.buttons = static_cast<uint16_t>(event.buttons | found->button);
        } else {
            const int shift = 8 * found->axis;
            // Replaces the byte instead of merging it, so the later of two names on one axis wins:
            // "lleft+lright" ends at 0xFF.
            event.sticks = (event.sticks & ~(0xFFu << shift)) | uint32_t(found->value) << shift;
        }
        if (plus == std::string::npos) {
            break;
        }
        at = plus + 1;
    }
    // Repeats start one second apart. Nothing is added before this point, so a bad token leaves no
    // events of its own; a duration over one second makes the repeats overlap into one long hold.
    for (long i = 0; i < count; ++i) {
        InputScriptEvent e = event;
        e.start = start + static_cast<double>(i);
        events.push_back(e);
    }
    return true;
}

std::string hex(uint32_t v) {
    std::ostringstream text;
    text << std::hex << v;
    return text.str();
}

} // namespace

bool parseInputScript(const std::string& text) {
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        if (!parseToken(token)) {
            return false;
        }
    }
    return !events.empty();
}

bool hasInputScript() {
    return !events.empty();
}

// Combines the events active at this time: buttons add up, and on a shared axis the event later in
// the list wins.
ScriptedPad scriptedPadAt(double seconds) {
    ScriptedPad pad;
    for (const InputScriptEvent& e : events) {
        if (e.start <= seconds && seconds < e.start + e.duration) {
            pad.buttons = static_cast<uint16_t>(pad.buttons | e.buttons);
            for (int i = 0; i < 4; ++i) {
                const uint32_t byte = e.sticks >> (8 * i) & 0xFF;
                // Skipping centred bytes lets separate events steer separate axes: 0x80808000 and
                // 0x80800080 together give 0x80800000.
                if (byte != 0x80) {
                    pad.sticks = (pad.sticks & ~(0xFFu << (8 * i))) | byte << (8 * i);
                }
            }
        }
    }
    return pad;
}

void applyInputScript(PS2Runtime* runtime, double seconds) {
    const ScriptedPad pad = scriptedPadAt(seconds);
    if (pad.buttons == lastButtons && pad.sticks == lastSticks) {
        return;
    }
    // A return to the idle pad is not logged but still reaches the stores below; without them the
    // last forced input would stay held.
    if (pad.buttons != 0 || pad.sticks != 0x80808080) {
        std::ostringstream line;
        line << "input t=" << seconds << " buttons=0x" << hex(pad.buttons) << " sticks=0x"
             << hex(pad.sticks) << '\n';
        log::put(log::blocks::veskar2Out, line.str());
        log::flush(log::Stream::out);
    }
    lastButtons = pad.buttons;
    lastSticks = pad.sticks;
    if (runtime != nullptr) {
        PadInputHook& hook = runtime->padInputHook();
        hook.scriptedButtons.store(pad.buttons, std::memory_order_relaxed);
        hook.scriptedSticks.store(pad.sticks, std::memory_order_relaxed);
    }
}

size_t inputScriptEventCount() {
    return events.size();
}

void resetInputScriptForTest() {
    events.clear();
    lastButtons = 0;
    lastSticks = 0x80808080;
}

} // namespace veskar2
