#pragma once

// A buffer the emitter tests write into, and byte strings written as hex.

#include "orvex/emitter/Emitter.h"
#include "orvex/emitter/Simd.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace emittest {

using Bytes = std::vector<std::uint8_t>;

// "48 89 C8" -> {0x48, 0x89, 0xC8}.
inline Bytes hex(const char* text) {
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = text;; ++p) {
        const char c = *p;
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v >= 0) {
            value = value << 4 | static_cast<unsigned>(v);
            if (++digits == 2) {
                out.push_back(static_cast<std::uint8_t>(value));
                value = 0;
                digits = 0;
            }
        }
        if (c == '\0')
            break;
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes le32(std::int64_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

inline std::string toHex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}
inline std::string toHex(const Bytes& v) {
    return toHex(v.data(), v.size());
}

inline std::int64_t addr(const void* p) {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p));
}

inline const void* at(std::int64_t a) {
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a));
}

// Sets the emitter's per-thread state for one emission and restores it.
struct EmitScope {
    explicit EmitScope(std::uint8_t* at, bool avx = false, const void* rbxBase = nullptr)
        : start(at) {
        x86Emitter::SetCursor(at);
        x86Emitter::SetRbxBase(rbxBase);
        savedAvx = x86Emitter::avxEnabled;
        x86Emitter::avxEnabled = avx;
    }
    ~EmitScope() {
        x86Emitter::avxEnabled = savedAvx;
        x86Emitter::SetRbxBase(nullptr);
    }
    Bytes bytes() const { return Bytes(start, x86Emitter::GetCursor()); }
    std::uint8_t* start;
    bool savedAvx;
};

} // namespace emittest
