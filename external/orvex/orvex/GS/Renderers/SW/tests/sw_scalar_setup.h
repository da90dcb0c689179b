/*
 * Works out with plain float and integer arithmetic what a primitive needs before its spans are
 * drawn, and stores it in a record owned by the caller. ScalarSetupPrim first turns the key into
 * four yes or no choices (fog, depth, texture, colour), then runs one independent block for each.
 * A block that is not chosen writes nothing, so its fields keep their earlier contents. Trunc and
 * Nearest do the float to integer conversions and give INT32_MIN for values that do not fit.
 */
#pragma once

// The setup-prim step in plain scalar code, from the setup rules: it fills
// the local data's start steps, group step, sprite values and flat colour for
// one primitive, so the reference span path can be driven without generated
// code.

#include <cmath>
#include <cstdint>

#include "GSScanlineData.h"

namespace sw_test {

// The negated range test also catches NaN, for which a plain cast would be undefined. The lower
// literal rounds to -2147483648.0f, so exactly -2^31 takes the early return, with the same result
// as the cast.
inline std::int32_t Trunc(float v) {
    if (!(v > -2147483649.0f && v < 2147483648.0f))
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}
// Rounds in the current mode, by default ties to even (2.5 gives 2, 3.5 gives 4), and checks the
// range after rounding.
inline std::int32_t Nearest(float v) {
    const float r = std::nearbyint(v);
    if (!(r >= -2147483648.0f && r < 2147483648.0f))
        return INT32_MIN;
    return static_cast<std::int32_t>(r);
}

inline void ScalarSetupPrim(isa_native::ScanlineKey key, const isa_native::GSVertexSW* vertices,
                            const std::uint16_t* index, const isa_native::GSVertexSW& grad,
                            isa_native::GSScanlineLocalData& local) {
    const bool fb = key.fb() != 0;
    const bool depth = key.zb() != 0;
    const bool fog = fb && key.fge;
    const bool texture = fb && key.tfx != 4;
    // tfx 1 drops the colour only together with tcc; without tcc the colour is still filled.
    const bool colour = fb && !(key.tfx == 1 && key.tcc);
    // With notest just start position 0 is written and entries 1 to 7 stay as they were.
    const int starts = key.notest ? 1 : 8;
    // Distance in pixels of lane i from start s: start 3 gives -3 to 4.
    const auto lane = [](int i, int s) { return static_cast<float>(i - s); };
    if (fog) {
        if (key.prim == 3) {
            local.spriteF = static_cast<std::uint32_t>(Trunc(vertices[index[1]].pos[3]));
        } else {
            // The group step rounds while the lanes below truncate: a gradient of 0.2 gives a step
            // of 2 (from 1.6), but lane 7 of start 0 gets 1 (from 1.4).
            local.groupStep.f = static_cast<std::uint32_t>(Nearest(8.0f * grad.tex[3]));
            for (int s = 0; s < starts; s++)
                for (int i = 0; i < 8; i++) {
                    // Keeps the low 16 bits, so negatives stay two's complement and an
                    // out-of-range INT32_MIN becomes 0.
                    const auto f = static_cast<std::uint16_t>(Trunc(lane(i, s) * grad.tex[3]));
                    local.startSteps[s].f[2 * i] = f;
                    local.startSteps[s].f[2 * i + 1] = f;
                }
        }
    }
    if (depth) {
        if (key.prim == 3) {
            local.spriteZ = vertices[index[1]].texU[3];
        } else {
            local.groupStep.z = grad.p.zd * 8.0;
            // The lanes use the gradient narrowed to float; the group step above stays in double.
            const auto dz = static_cast<float>(grad.p.zd);
            for (int s = 0; s < starts; s++)
                for (int i = 0; i < 8; i++)
                    local.startSteps[s].z[i] = lane(i, s) * dz;
        }
    }
    if (texture) {
        // Runs over all four components, so tex[3], the fog gradient, is scaled here too, even
        // with fog off.
        for (int c = 0; c < 4; c++) {
            const float g8 = grad.tex[c] * 8.0f;
            if (key.fst)
                local.groupStep.uv[c] = Trunc(g8);
            else
                local.groupStep.stq[c] = g8;
        }
        for (int s = 0; s < starts; s++)
            for (int i = 0; i < 8; i++) {
                const float o = lane(i, s);
                // Integer coordinates have no q, which is left alone.
                if (key.fst) {
                    local.startSteps[s].u[i] = Trunc(o * grad.tex[0]);
                    local.startSteps[s].v[i] = Trunc(o * grad.tex[1]);
                } else {
                    local.startSteps[s].s[i] = o * grad.tex[0];
                    local.startSteps[s].t[i] = o * grad.tex[1];
                    local.startSteps[s].q[i] = o * grad.tex[2];
                }
            }
    }
    if (colour) {
        // Masking stops a negative low half from filling the high half: -12 becomes 0xFFF4.
        const auto lo = [](std::int32_t v) { return static_cast<std::uint32_t>(v) & 0xFFFF; };
        if (key.iip) {
            local.groupStep.rb = lo(Trunc(8.0f * grad.rgba[0])) | lo(Trunc(8.0f * grad.rgba[2]))
                                                                      << 16;
            local.groupStep.ga = lo(Trunc(8.0f * grad.rgba[1])) | lo(Trunc(8.0f * grad.rgba[3]))
                                                                      << 16;
            for (int s = 0; s < starts; s++)
                for (int i = 0; i < 8; i++) {
                    const float o = lane(i, s);
                    local.startSteps[s].rb[2 * i] =
                        static_cast<std::uint16_t>(Trunc(o * grad.rgba[0]));
                    local.startSteps[s].rb[2 * i + 1] =
                        static_cast<std::uint16_t>(Trunc(o * grad.rgba[2]));
                    local.startSteps[s].ga[2 * i] =
                        static_cast<std::uint16_t>(Trunc(o * grad.rgba[1]));
                    local.startSteps[s].ga[2 * i + 1] =
                        static_cast<std::uint16_t>(Trunc(o * grad.rgba[3]));
                }
        } else {
            // Position in the index list of the vertex giving the flat colour, by prim: point,
            // line, triangle, sprite.
            static constexpr int kLast[4] = {0, 1, 2, 1};
            const isa_native::GSVertexSW& v = vertices[index[kLast[key.prim]]];
            std::uint16_t c[4];
            for (int i = 0; i < 4; i++) {
                c[i] = static_cast<std::uint16_t>(Trunc(v.rgba[i]));
                // Drops seven fraction bits: 32640 becomes 255.
                if (key.tfx == 4)
                    c[i] = static_cast<std::uint16_t>(c[i] >> 7);
            }
            for (int i = 0; i < 8; i++) {
                local.flatRB[2 * i] = c[0];
                local.flatRB[2 * i + 1] = c[2];
                local.flatGA[2 * i] = c[1];
                local.flatGA[2 * i + 1] = c[3];
            }
        }
    }
}

} // namespace sw_test
