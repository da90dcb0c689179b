#pragma once

// Overlay archives for the tests: "MWo3" overlays at sector starts with
// filler sectors between them, as LINKDATA.BNS holds them, and the
// "overlay_files_sha256" object that pins them.

#include "platform/sha256.h"
#include "veskar2/json_reader.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vxtest {

inline void putLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value >> (8 * k));
    }
}

struct OverlaySpec {
    std::uint32_t number = 1;
    std::uint32_t loadAddress = 0x800000;
    std::string name = "app.bin";
    std::string body;               // the bytes after the 128-byte header
    std::uint32_t secondLength = 0; // the last bytes of the body count here
    std::int32_t endSkew = 0;       // added to the first end address
    std::int32_t end2Skew = 0;      // added to the second
};

// The overlay's bytes, header included.
inline std::string overlayBytes(const OverlaySpec& spec) {
    std::string bytes(128, '\0');
    bytes.replace(0, 4, "MWo3");
    const auto total = static_cast<std::uint32_t>(128 + spec.body.size());
    const std::uint32_t first = total - spec.secondLength;
    const std::uint32_t end = (spec.loadAddress + total + 127u) & ~127u;
    putLe32(bytes, 4, spec.number);
    putLe32(bytes, 8, spec.loadAddress);
    putLe32(bytes, 12, first);
    putLe32(bytes, 16, spec.secondLength);
    putLe32(bytes, 24, end + static_cast<std::uint32_t>(spec.endSkew));
    putLe32(bytes, 28, end + static_cast<std::uint32_t>(spec.end2Skew));
    bytes.replace(32, std::min<std::size_t>(spec.name.size(), 32), spec.name, 0, 32);
    return bytes + spec.body;
}

inline std::string fileNameOf(const OverlaySpec& spec) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03u_", spec.number);
    return std::string(prefix).append(spec.name);
}

// A body of `size` bytes that holds "MWo3" off every sector start.
inline std::string patternBody(std::size_t size, std::uint32_t seed) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    for (std::size_t at = 300; at + 4 <= size; at += 2048) {
        body.replace(at, 4, "MWo3");
    }
    return body;
}

class ArchiveBuilder {
public:
    // One overlay from the next sector start on.
    ArchiveBuilder& overlay(const std::string& bytes) {
        bytes_ += bytes;
        pad();
        return *this;
    }
    // Sectors that hold no overlay (never "MWo3" at their start).
    ArchiveBuilder& filler(std::size_t sectors) {
        for (std::size_t s = 0; s < sectors; ++s) {
            std::string sector(2048, static_cast<char>(0x5A + s));
            sector.replace(17, 4, "MWo3");
            bytes_ += sector;
        }
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    void pad() { bytes_.append((2048 - bytes_.size() % 2048) % 2048, '\0'); }
    std::string bytes_;
};

// {"<file name>": "<digest>", ...} as the rows manifest pins them.
inline veskar2::JsonValue digestsOf(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text = "{";
    for (const auto& [name, bytes] : files) {
        if (text.size() > 1) {
            text += ",";
        }
        text.append("\"").append(name).append("\": \"");
        text.append(veskar2::sha256OfBytes(bytes)).append("\"");
    }
    text += "}";
    veskar2::JsonValue value;
    veskar2::parseJsonObjectText(text, value);
    return value;
}

} // namespace vxtest
