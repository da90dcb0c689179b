#pragma once

// VIF1 command streams for the tests: a word builder, the demo's sends and
// random valid streams (register codes, UNPACKs of every format with skip
// and fill cycles, MPGs that wrap, DIRECTs whose IMAGE runs past the send).

#include "veskar2/vu1/kick_capture.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace vu1_test {

inline std::uint32_t vifCode(std::uint32_t cmd, std::uint32_t imm, std::uint32_t num = 0) {
    return (cmd << 24) | ((num & 0xFF) << 16) | (imm & 0xFFFF);
}

struct Stream {
    std::vector<std::uint8_t> bytes;
    void word(std::uint32_t w) {
        const std::size_t at = bytes.size();
        bytes.resize(at + 4);
        std::memcpy(bytes.data() + at, &w, 4);
    }
    void words(std::initializer_list<std::uint32_t> ws) {
        for (std::uint32_t w : ws)
            word(w);
    }
    void quad(std::uint64_t low, std::uint64_t high) {
        word(static_cast<std::uint32_t>(low));
        word(static_cast<std::uint32_t>(low >> 32));
        word(static_cast<std::uint32_t>(high));
        word(static_cast<std::uint32_t>(high >> 32));
    }
    // Pads with NOPs to a quadword boundary plus the given word count.
    void alignTo(unsigned wordsBefore) {
        while ((bytes.size() / 4) % 4 != (4 - wordsBefore) % 4)
            word(0);
    }
};

inline std::uint64_t gifTag(std::uint32_t nloop, bool eop, std::uint32_t flg, std::uint32_t nreg) {
    return (nloop & 0x7FFF) | (eop ? 0x8000ull : 0) | (std::uint64_t{flg} << 58) |
           (std::uint64_t{nreg & 15} << 60);
}

// One random valid send. `cycle` follows STCYCL so the UNPACK sizes are right.
inline Stream randomSend(std::mt19937& rng, std::uint32_t& cycle) {
    Stream s;
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::uint32_t commands = 1 + pick(12);
    for (std::uint32_t c = 0; c < commands; ++c) {
        switch (pick(12)) {
        case 0: {
            const std::uint32_t cl = 1 + pick(4);
            const std::uint32_t wl = 1 + pick(4);
            cycle = cl | (wl << 8);
            s.word(vifCode(0x01, cycle));
            break;
        }
        case 1:
            s.word(vifCode(0x05, pick(4)));
            break;
        case 2:
            s.words({vifCode(0x20, 0), static_cast<std::uint32_t>(rng())});
            break;
        case 3:
            s.words({vifCode(pick(2) ? 0x30 : 0x31, 0), static_cast<std::uint32_t>(rng()),
                     static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                     static_cast<std::uint32_t>(rng())});
            break;
        case 4:
            s.words({vifCode(0x03, pick(1024)), vifCode(0x02, pick(1024))});
            break;
        case 5:
            s.words({vifCode(0x00, 0), vifCode(0x07, pick(65536)), vifCode(0x11, 0),
                     vifCode(0x04, pick(1024))});
            break;
        case 6: {
            const std::uint32_t num = 1 + pick(8);
            s.word(vifCode(0x4A, pick(2) ? 0x7FF - pick(4) : pick(0x800), num));
            for (std::uint32_t i = 0; i < num * 2; ++i)
                s.word(static_cast<std::uint32_t>(rng()));
            break;
        }
        case 7: {
            // DIRECT: a packed tag, then maybe an IMAGE that runs on.
            s.alignTo(1);
            const std::uint32_t image = pick(6);
            const bool cut = pick(2) != 0;
            const std::uint32_t sent = cut && image > 0 ? pick(image) : image;
            s.word(vifCode(0x50, 2 + (image > 0 ? 1 + sent : 0)));
            s.quad(gifTag(1, image == 0, 0, 1), 0x0E);
            s.quad(rng(), rng());
            if (image > 0) {
                s.quad(gifTag(image, true, 2, 0), 0);
                for (std::uint32_t i = 0; i < sent; ++i)
                    s.quad(rng(), rng());
            }
            break;
        }
        default: {
            const std::uint32_t vn = pick(4);
            const std::uint32_t vl = pick(4);
            const std::uint32_t num = 1 + pick(20);
            const bool masked = pick(3) == 0;
            const std::uint32_t imm = pick(1024) | (pick(2) ? 0x4000 : 0) | (pick(4) ? 0 : 0x8000);
            const std::uint32_t cmd = 0x60 | (masked ? 0x10 : 0) | (vn << 2) | vl;
            s.word(vifCode(cmd, imm, num));
            const std::uint32_t cl = (cycle & 0xFF) ? cycle & 0xFF : 1;
            const std::uint32_t wl = ((cycle >> 8) & 0xFF) ? (cycle >> 8) & 0xFF : 1;
            const std::uint32_t sources = cl < wl ? cl * (num / wl) + std::min(cl, num % wl) : num;
            const std::uint32_t bytes = (veskar2::unpackVectorBytes(vl, vn) * sources + 3) & ~3u;
            for (std::uint32_t i = 0; i < bytes / 4; ++i)
                s.word(static_cast<std::uint32_t>(rng()));
            break;
        }
        }
    }
    return s;
}

// The bytes of a record that a replay defines: the packets with their
// order, kinds, starts and replay values, the call starts, the VIF
// registers. The program numbers are left out: the record's counters count
// on from call to call.
struct Packet {
    int kind; // 1 XGKICK, 2 DIRECT
    std::vector<std::uint8_t> bytes;
    bool operator==(const Packet&) const = default;
};

// The capture's packets in the order they were made, from entry `fromOrder`.
inline std::vector<Packet> capturedPackets(const veskar2::KickCapture& k,
                                           std::size_t fromOrder = 0) {
    std::vector<Packet> out;
    for (std::size_t i = fromOrder; i < k.order.size(); ++i) {
        const veskar2::KickOrder& o = k.order[i];
        const veskar2::KickEntry& e =
            o.kind == veskar2::kKickFromXgkick ? k.kickEntries[o.index] : k.directEntries[o.index];
        const std::vector<std::uint8_t>& from =
            o.kind == veskar2::kKickFromXgkick ? k.kickBytes : k.directBytes;
        out.push_back({o.kind, std::vector<std::uint8_t>(from.begin() + e.offset,
                                                         from.begin() + e.offset + e.size)});
    }
    return out;
}

inline std::vector<std::uint8_t> recordImage(const veskar2::KickCapture& k) {
    std::vector<std::uint8_t> out;
    auto add = [&out](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    add(&k, 72);
    add(k.kickBytes.data(), k.kickBytes.size());
    add(k.directBytes.data(), k.directBytes.size());
    add(k.kickEntries.data(), k.kickEntries.size() * sizeof(veskar2::KickEntry));
    add(k.directEntries.data(), k.directEntries.size() * sizeof(veskar2::KickEntry));
    add(k.kickStarts.data(), k.kickStarts.size() * 4);
    add(k.order.data(), k.order.size() * sizeof(veskar2::KickOrder));
    add(k.kickReplayValues.data(), k.kickReplayValues.size() * 4);
    add(k.callStarts.data(), k.callStarts.size() * 8);
    add(&k.stopped, 1);
    return out;
}

} // namespace vu1_test
