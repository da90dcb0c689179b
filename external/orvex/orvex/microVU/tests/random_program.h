#pragma once

// Random programs of the instructions the recompiler compiles on its own:
// NOPs, I-bit pairs, integer arithmetic on VI1-VI6, every branch and jump,
// E, T and (VU0) M bits; memory beyond the program is filled with E-bit
// pairs so that every jump ends soon. Shapes whose outcome the recompiler
// may give differently from the interpreter are left out: a branch
// directly after a branch, an E bit on a branch, in a delay slot or right after
// an E bit,
// a T or M bit on a branch or in a delay slot or
// beside an E bit, an M bit right before a branch, and I values that are not finite.

#include "vu_differential.h"

#include <cstddef>
#include <cstdint>

namespace vudiff {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint32_t next(std::uint32_t range) {
        std::uint32_t v = 0;
        for (int i = 0; i < 2; ++i)
            v = v << 8 | (at_ < size_ ? data_[at_++] : 0);
        return range == 0 ? v : v % range;
    }
    bool done() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

inline Setup randomProgram(ByteReader& in) {
    using namespace vuasm;
    Setup s;
    s.vu = static_cast<int>(in.next(2));
    const std::uint32_t pairCount = s.vu == 1 ? 2048 : 512;
    const bool tEnable = in.next(2) != 0;
    s.fbrst = tEnable ? (s.vu == 0 ? 0x8 : 0x800) : 0;
    s.budget = 20000;
    for (int n = 1; n < 7; ++n)
        s.vi[n] = static_cast<std::uint16_t>(in.next(4) == 0 ? in.next(0) : in.next(12));
    const std::uint32_t length = 2 + in.next(40);
    // E bits on every other pair: an E bit in an E bit's delay slot is one
    // of the shapes left out.
    s.pairs.assign(pairCount, {nopLower(), nop()});
    for (std::uint32_t p = 0; p < pairCount; p += 2)
        s.pairs[p].upper |= eBit;
    bool prevBranch = false, prevE = false;
    std::uint32_t p = 0;
    for (; p < length && !in.done(); ++p) {
        const std::uint32_t choice = in.next(16);
        const auto vi = [&] { return 1 + in.next(6); };
        const auto off = [&] { return static_cast<std::int32_t>(in.next(24)) - 12; };
        Pair pair{nopLower(), nop()};
        bool branch = false;
        switch (choice) {
        case 0:
            break;
        case 1:
            pair = {iaddiu(vi(), vi(), in.next(0x8000)), nop()};
            break;
        case 2:
            pair = {isubiu(vi(), vi(), in.next(0x8000)), nop()};
            break;
        case 3:
            pair = {iaddi(vi(), vi(), static_cast<std::int32_t>(in.next(32)) - 16), nop()};
            break;
        case 4:
            pair = {iadd(vi(), vi(), vi()), nop()};
            break;
        case 5:
            pair = {isub(vi(), vi(), vi()), nop()};
            break;
        case 6:
            pair = {bits(static_cast<float>(in.next(0)) - 100.0f), nop() | iBit};
            break;
        case 7:
            pair = {b(off()), nop()};
            branch = true;
            break;
        case 8:
            pair = {bal(in.next(7), off()), nop()};
            branch = true;
            break;
        case 9:
            pair = {ibeq(vi(), vi(), off()), nop()};
            branch = true;
            break;
        case 10:
            pair = {ibne(vi(), vi(), off()), nop()};
            branch = true;
            break;
        case 11: {
            const std::uint32_t r = vi();
            const std::int32_t o = off();
            const std::uint32_t kind = in.next(4);
            pair = {kind == 0   ? ibltz(r, o)
                    : kind == 1 ? ibgtz(r, o)
                    : kind == 2 ? iblez(r, o)
                                : ibgez(r, o),
                    nop()};
            branch = true;
            break;
        }
        case 12:
            pair = {jr(vi()), nop()};
            branch = true;
            break;
        case 13:
            pair = {jalr(in.next(7), vi()), nop()};
            branch = true;
            break;
        default:
            pair = {iaddiu(vi(), vi(), in.next(8)), nop()};
            break;
        }
        if (branch && prevBranch)
            pair = {iaddiu(vi(), vi(), 1), nop()}, branch = false;
        if (branch && prevE)
            pair = {isubiu(vi(), vi(), 1), nop()}, branch = false;
        const std::uint32_t bitsChoice = in.next(16);
        const bool e = (bitsChoice == 0 || bitsChoice == 1) && !prevE && !branch && !prevBranch;
        if (e)
            pair.upper |= eBit;
        if (bitsChoice == 2 && !branch && !prevBranch && !prevE)
            pair.upper |= tBit;
        if (bitsChoice == 3 && s.vu == 0 && !branch && !prevBranch && !prevE)
            pair.upper |= mBit;
        s.pairs[p] = pair;
        prevBranch = branch;
        prevE = e;
    }
    // An M-bit stop splits the block, and a branch's VI delay does not look
    // back past a block's start: no M bit right before a branch.
    for (std::uint32_t q = 0; q + 1 < p; ++q) {
        const std::uint32_t op = s.pairs[q + 1].lower >> 25;
        if (op >= 0x20 && op <= 0x2F)
            s.pairs[q].upper &= ~mBit;
    }
    // The pair after the program: no branch, and no E bit right after one.
    s.pairs[p] = {nopLower(), prevE || prevBranch ? nop() : nop() | eBit};
    s.pairs[p + 1] = {nopLower(), nop() | (prevE || prevBranch ? eBit : 0)};
    s.pairs[p + 2] = {nopLower(), nop()};
    return s;
}

} // namespace vudiff
