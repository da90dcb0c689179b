#pragma once

// A figure send whose microprogram kicks its bone matrix: the camera block,
// one part with its bone matrix at 35 and three vertices, each started by
// MSCAL 0. The kicked packet is an IMAGE tag and the matrix's four rows, so
// a replay shows the pose that the send (or its patch) carried.

#include "figure_scene.h"
#include "vu_encoder.h"

#include <cstdint>
#include <vector>

namespace vxtest {

// Where the kicked packet is built in VU1 data memory.
inline constexpr std::uint32_t kKickTag = 500;

// Copies the bone matrix at 35-38 behind an IMAGE tag at 500 and kicks the
// packet.
inline std::vector<std::uint64_t> kickBoneProgram() {
    using namespace vuasm;
    auto pair = [](std::uint32_t up, std::uint32_t low) { return (std::uint64_t{up} << 32) | low; };
    std::vector<std::uint64_t> p;
    for (std::uint32_t r = 0; r < 4; ++r)
        p.push_back(pair(nop(), lq(XYZW, 1 + r, 35 + r, 0)));
    for (std::uint32_t r = 0; r < 4; ++r)
        p.push_back(pair(nop(), sq(XYZW, 1 + r, kKickTag + 1 + r, 0)));
    p.push_back(pair(nop(), iaddiu(1, 0, kKickTag)));
    p.push_back(pair(nop(), xgkick(1)));
    p.push_back(pair(nop() | eBit, nopLower()));
    p.push_back(pair(nop(), nopLower()));
    return p;
}

// The figure at `deg` degrees about z, its origin moved `dx` along x.
inline std::vector<std::uint8_t> figureSend(double deg, double dx) {
    Vif1Encoder v;
    v.stcycl(1, 1);
    v.mpg(0, kickBoneProgram());
    const std::uint32_t tag[4] = {4u | (1u << 15), 2u << 26, 0, 0}; // NLOOP 4, EOP, IMAGE
    v.unpack(Vif1Encoder::V4_32, kKickTag, 1, tag, sizeof tag);
    const auto camera = cameraBlock(identityMat(), identityMat());
    v.unpackFloats(Vif1Encoder::V4_32, 0, std::vector<float>(camera.begin(), camera.end()));
    v.mscal(0);
    const Mat bone = rotationMat(0, 0, 1, deg, 100 + dx, 50, 0);
    v.unpackFloats(Vif1Encoder::V4_32, 35, std::vector<float>(bone.begin(), bone.end()));
    v.unpackFloats(Vif1Encoder::V3_32, 200, {0, 0, 0, 10, 0, 0, 0, 10, 0}, {.flg = true});
    v.mscal(0);
    return v.bytes;
}

} // namespace vxtest
