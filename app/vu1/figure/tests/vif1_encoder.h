#pragma once

// A VIF1 command-stream writer for tests, from the VIF's public description:
// a VIFcode is IMMEDIATE (bits 0-15), NUM (16-23), CMD (24-30) and the
// interrupt bit 31, followed by its data. UNPACK is CMD 0b011m_vnvl with
// ADDR in IMMEDIATE bits 0-9, USN bit 14 and FLG bit 15; its data length
// follows the write cycle (CL, WL) set by STCYCL and is padded to a word.

#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vxtest {

struct UnpackFlags {
    bool flg = false;
    bool usn = false;
    bool mask = false;
};

class Vif1Encoder {
public:
    using UnpackFlags = vxtest::UnpackFlags;
    enum Format : std::uint32_t {
        S_32 = 0x0,
        S_16 = 0x1,
        S_8 = 0x2,
        V2_32 = 0x4,
        V2_16 = 0x5,
        V2_8 = 0x6,
        V3_32 = 0x8,
        V3_16 = 0x9,
        V3_8 = 0xA,
        V4_32 = 0xC,
        V4_16 = 0xD,
        V4_8 = 0xE,
        V4_5 = 0xF,
    };

    std::vector<std::uint8_t> bytes;

    void code(std::uint32_t cmd, std::uint32_t num, std::uint32_t imm, bool irq = false) {
        word((irq ? 0x80000000u : 0u) | (cmd & 0x7F) << 24 | (num & 0xFF) << 16 | (imm & 0xFFFF));
    }
    void word(std::uint32_t w) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        }
    }
    void nop() { code(0x00, 0, 0); }
    void stcycl(std::uint32_t cl, std::uint32_t wl) {
        code(0x01, 0, (cl & 0xFF) | (wl & 0xFF) << 8);
        cl_ = cl == 0 ? 1 : cl;
        wl_ = wl == 0 ? 1 : wl;
    }
    void stmod(std::uint32_t mode) { code(0x05, 0, mode & 3); }
    void flush() { code(0x11, 0, 0); }
    void stmask(std::uint32_t mask) {
        code(0x20, 0, 0);
        word(mask);
    }
    void strow(const std::uint32_t r[4]) {
        code(0x30, 0, 0);
        for (int i = 0; i < 4; ++i) {
            word(r[i]);
        }
    }
    void stcol(const std::uint32_t c[4]) {
        code(0x31, 0, 0);
        for (int i = 0; i < 4; ++i) {
            word(c[i]);
        }
    }
    // Micro instructions (64 bits each) loaded at loadAddress x 8 bytes.
    void mpg(std::uint32_t loadAddress, const std::vector<std::uint64_t>& instructions) {
        assert(!instructions.empty() && instructions.size() <= 256);
        code(0x4A, static_cast<std::uint32_t>(instructions.size() & 0xFF), loadAddress);
        for (std::uint64_t i : instructions) {
            word(static_cast<std::uint32_t>(i));
            word(static_cast<std::uint32_t>(i >> 32));
        }
    }
    void mscal(std::uint32_t address) { code(0x14, 0, address); }
    void mscalf(std::uint32_t address) { code(0x15, 0, address); }
    void mscnt() { code(0x17, 0, 0); }
    // A GIF packet through PATH2; its data starts on a quadword boundary.
    void direct(const std::vector<std::uint8_t>& quadwords) {
        assert(quadwords.size() % 16 == 0 && quadwords.size() / 16 <= 65535);
        while (bytes.size() % 16 != 12) {
            nop();
        }
        code(0x50, 0, static_cast<std::uint32_t>(quadwords.size() / 16));
        bytes.insert(bytes.end(), quadwords.begin(), quadwords.end());
    }

    // Bytes of data an UNPACK of `num` vectors reads under the current cycle.
    std::size_t unpackLength(Format f, std::uint32_t num) const {
        const std::uint32_t n = num == 0 ? 256 : num;
        const std::uint32_t vectors = cl_ >= wl_ ? n : cl_ * (n / wl_) + std::min(cl_, n % wl_);
        const std::uint32_t vn = (f >> 2) & 3, vl = f & 3;
        static constexpr std::uint32_t widths[4] = {32, 16, 8, 16};
        const std::uint32_t bits = f == V4_5 ? 16 : (vn + 1) * widths[vl];
        return (std::size_t(bits / 8) * vectors + 3) & ~std::size_t{3};
    }
    // Writes the code and its data (zero-filled past `data`); returns the
    // data's offset in the send.
    std::uint32_t unpack(Format f, std::uint32_t addr, std::uint32_t num, const void* data,
                         std::size_t dataBytes, UnpackFlags flags = {}) {
        const std::uint32_t cmd = 0x60 | (flags.mask ? 0x10 : 0) | f;
        code(cmd, num, (addr & 0x3FF) | (flags.usn ? 0x4000 : 0) | (flags.flg ? 0x8000 : 0));
        const auto offset = static_cast<std::uint32_t>(bytes.size());
        const std::size_t length = unpackLength(f, num);
        bytes.resize(bytes.size() + length, 0);
        std::memcpy(bytes.data() + offset, data, std::min(length, dataBytes));
        return offset;
    }
    std::uint32_t unpackFloats(Format f, std::uint32_t addr, const std::vector<float>& values,
                               UnpackFlags flags = {}) {
        const std::uint32_t per = ((f >> 2) & 3) + 1;
        const auto num = static_cast<std::uint32_t>(values.size() / per);
        return unpack(f, addr, num, values.data(), values.size() * 4, flags);
    }
    // The last `n` bytes dropped: a send cut inside a code's data.
    void dropLast(std::size_t n) {
        assert(n <= bytes.size());
        bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end());
    }

private:
    std::uint32_t cl_ = 1;
    std::uint32_t wl_ = 1;
};

} // namespace vxtest
