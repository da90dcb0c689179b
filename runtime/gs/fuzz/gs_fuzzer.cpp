// Feeds arbitrary GIF packets and GS register writes to a front end with a
// real CPU backend and 4 MiB of local memory. Every count, size, base,
// width and coordinate is input-controlled; none may reach past local memory
// or the packet, or hang.
//
// Input: a sequence of commands. Command byte c: c % 5 == 0 a packet (two
// length bytes, then that many packet bytes), 1 a register write (address
// byte, 8 value bytes), 2 a display frame update and copy, 3 a local-to-host
// read (two capacity bytes), 4 a frame-buffer clear (context byte, 4 colour
// bytes). Only the first two display updates and clears of an input run.
//
// One front end, backend and local memory serve every input; each input
// starts from the registers' reset state, but with a 64 x 64 scissor in both
// contexts instead of the reset's 640 x 448: clears of the reset frame took
// most of an input's time. An input sets any scissor it likes with a
// register write; clears of 128 x 128 and more run on the band workers.

#include "runtime/gs/gs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace veskar2;

namespace {

struct Machine {
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;
    std::vector<uint8_t> readBuffer = std::vector<uint8_t>(1 << 16);
    std::vector<uint8_t> frame;
    Machine() { gs.initialize(vram.data(), gs::localMemoryBytes, priv); }

    // The state an input starts from; local memory keeps what earlier inputs
    // left there.
    void startInput() {
        gs.reset();
        constexpr uint64_t scissor = uint64_t{63} << 16 | uint64_t{63} << 48;
        gs.writeRegister(0x40, scissor);
        gs.writeRegister(0x41, scissor);
    }
};

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool take(size_t n, const uint8_t** out) {
        if (size - at < n)
            return false;
        *out = data + at;
        at += n;
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Machine* machine = new Machine;
    Machine& m = *machine;
    m.startInput();
    Reader in{data, size};
    const uint8_t* p = nullptr;
    int displays = 0;
    int clears = 0;
    while (in.take(1, &p)) {
        switch (*p % 5) {
        case 0: {
            if (!in.take(2, &p))
                return 0;
            const size_t n = std::min<size_t>(p[0] | p[1] << 8, size - in.at);
            // A copy of exactly the packet's bytes, so reading past it is caught.
            std::vector<uint8_t> packet(data + in.at, data + in.at + n);
            in.at += n;
            m.gs.processGifPacket(packet.empty() ? nullptr : packet.data(),
                                  static_cast<uint32_t>(packet.size()));
            break;
        }
        case 1: {
            if (!in.take(9, &p))
                return 0;
            uint64_t value;
            std::memcpy(&value, p + 1, 8);
            m.gs.writeRegister(p[0], value);
            break;
        }
        case 2: {
            // A display build copies all of local memory: a few per input.
            if (++displays > 2)
                break;
            m.gs.updateDisplayFrame();
            int w = 0, h = 0;
            m.gs.copyDisplayFrame(m.frame, w, h, nullptr, nullptr, nullptr);
            break;
        }
        case 3: {
            if (!in.take(2, &p))
                return 0;
            const uint32_t capacity = p[0] | p[1] << 8;
            m.gs.readLocalToHost(m.readBuffer.data(), capacity);
            break;
        }
        default: {
            if (!in.take(5, &p))
                return 0;
            uint32_t rgba;
            std::memcpy(&rgba, p + 1, 4);
            // A clear may fill a whole frame buffer: a few per input.
            if (++clears <= 2)
                m.gs.clearFramebuffer(p[0] & 1, rgba);
            break;
        }
        }
    }
    return 0;
}
