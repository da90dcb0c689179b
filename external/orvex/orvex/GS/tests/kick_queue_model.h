#pragma once

// What the test models of the vertex kicks share: the indices an accepted
// primitive adds and where it leaves the queue marks, by PRIM type, from
// the kick's table; and a whole GIF packet sent down PATH3.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvex/GS/GSState.h"

namespace kick_model {

// `v` holds the queued vertices (any element type); the marks and indices
// are updated as the accepted primitive of type `prim` leaves them.
template <class Vertices>
void acceptPrimitive(int prim, Vertices& v, std::uint32_t& head, std::uint32_t& tail,
                     std::uint32_t& next, std::vector<std::uint16_t>& idx) {
    std::uint32_t h = head;
    const std::uint32_t t = tail;
    switch (prim) {
    case 0:
        idx.push_back(static_cast<std::uint16_t>(h));
        head = next = h + 1;
        break;
    case 1:
    case 6:
        idx.push_back(static_cast<std::uint16_t>(h));
        idx.push_back(static_cast<std::uint16_t>(h + 1));
        head = next = h + 2;
        break;
    case 2:
    case 4: {
        // A strip goes on at next: culled primitives leave no gap.
        const std::uint32_t m = prim == 2 ? 2 : 3;
        if (next < h) {
            for (std::uint32_t i = 0; i < m; ++i) {
                v[next + i] = v[h + i];
            }
            h = next;
            tail = h + m;
        }
        for (std::uint32_t i = 0; i < m; ++i) {
            idx.push_back(static_cast<std::uint16_t>(h + i));
        }
        head = h + 1;
        next = h + m;
        break;
    }
    case 3:
        for (std::uint32_t i = 0; i < 3; ++i) {
            idx.push_back(static_cast<std::uint16_t>(h + i));
        }
        head = next = h + 3;
        break;
    case 5:
        idx.push_back(static_cast<std::uint16_t>(h));
        idx.push_back(static_cast<std::uint16_t>(t - 2));
        idx.push_back(static_cast<std::uint16_t>(t - 1));
        next = t;
        break;
    default:
        break;
    }
}

// The packet as one PATH3 transfer, quadword-aligned as the ring hands it.
inline void sendPath3(OrvexGs::GSState& gs, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint64_t> aligned((bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    gs.TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                     static_cast<std::uint32_t>(bytes.size() / 16));
}

} // namespace kick_model
