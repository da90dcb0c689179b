#pragma once

// Synthetic figure sends in the layout the scan reads: a microprogram at
// micro address 0, a camera block of 12 quadwords to VU1 address 0, object
// matrices to 21 each followed by its key unpack, and figure parts whose
// bone matrices go to consecutive addresses from 35 with their vertices
// after them, each part started by MSCAL 0.

#include "vif1_encoder.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vxtest {

using Mat = std::array<float, 16>;

inline Mat identityMat() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Rotation by `deg` about a unit axis, row-vector convention, then a move.
inline Mat rotationMat(double ax, double ay, double az, double deg, double tx = 0, double ty = 0,
                       double tz = 0) {
    const double r = deg * 3.141592653589793 / 180.0;
    const double c = std::cos(r), s = std::sin(r), k = 1 - c;
    // Column-vector rotation matrix, transposed into rows.
    const double m[3][3] = {{c + ax * ax * k, ax * ay * k - az * s, ax * az * k + ay * s},
                            {ay * ax * k + az * s, c + ay * ay * k, ay * az * k - ax * s},
                            {az * ax * k - ay * s, az * ay * k + ax * s, c + az * az * k}};
    Mat out{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i * 4 + j] = static_cast<float>(m[j][i]);
        }
    }
    out[12] = static_cast<float>(tx);
    out[13] = static_cast<float>(ty);
    out[14] = static_cast<float>(tz);
    out[15] = 1;
    return out;
}

struct ScenePart {
    std::vector<Mat> bones;
    std::uint32_t firstAddress = 35;
    std::vector<std::array<float, 3>> vertices;
};

struct Scene {
    std::array<float, 48> camera{}; // 12 quadwords: view, second matrix, 4 more rows
    std::vector<Mat> objects;
    std::vector<std::uint32_t> objectKeys; // NUM of each object's key unpack
    std::vector<ScenePart> parts;
};

inline std::array<float, 48> cameraBlock(const Mat& view, const Mat& second) {
    std::array<float, 48> c{};
    for (int i = 0; i < 16; ++i) {
        c[i] = view[i];
        c[16 + i] = second[i];
    }
    for (int i = 32; i < 48; ++i) {
        c[i] = static_cast<float>(i);
    }
    return c;
}

inline std::vector<std::uint64_t> sceneProgram() {
    return {0x8000033C000002FFull, 0x400002FF000002FFull, 0x000002FF000002FFull};
}

inline std::vector<std::uint8_t> sceneMicroMemory() {
    return std::vector<std::uint8_t>(16384, 0);
}

inline void encodeScene(const Scene& scene, Vif1Encoder& vif) {
    vif.stcycl(1, 1);
    vif.mpg(0, sceneProgram());
    vif.unpackFloats(Vif1Encoder::V4_32, 0,
                     std::vector<float>(scene.camera.begin(), scene.camera.end()));
    vif.mscal(0);
    for (std::size_t i = 0; i < scene.objects.size(); ++i) {
        vif.unpackFloats(Vif1Encoder::V4_32, 21,
                         std::vector<float>(scene.objects[i].begin(), scene.objects[i].end()));
        const std::uint32_t n = i < scene.objectKeys.size() ? scene.objectKeys[i] : 3;
        std::vector<float> key(3 * n, 0.0f);
        key[0] = static_cast<float>(n);
        vif.unpackFloats(Vif1Encoder::V3_32, 100, key, {.flg = true});
    }
    for (const ScenePart& part : scene.parts) {
        for (std::size_t b = 0; b < part.bones.size(); ++b) {
            vif.unpackFloats(Vif1Encoder::V4_32, part.firstAddress + 4 * std::uint32_t(b),
                             std::vector<float>(part.bones[b].begin(), part.bones[b].end()));
        }
        if (!part.vertices.empty()) {
            std::vector<float> v;
            for (const auto& p : part.vertices) {
                v.insert(v.end(), p.begin(), p.end());
            }
            vif.unpackFloats(Vif1Encoder::V3_32, 200, v, {.flg = true});
        }
        vif.mscal(0);
    }
}

inline std::vector<std::uint8_t> encodeScene(const Scene& scene) {
    Vif1Encoder vif;
    encodeScene(scene, vif);
    return vif.bytes;
}

} // namespace vxtest
