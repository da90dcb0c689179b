#pragma once

// A model of where the GS samples a texture and depth for a pixel, written
// from the GS manual's facts: a pixel's attributes are those of its integer
// position in window coordinates (the integer points of the 12.4 positions
// after the offset); depth is the plane there with its fraction dropped;
// texture coordinates are planes over the primitive, U and V as
// they stand, S, T and Q divided per pixel (U = S / Q x width); nearest
// takes the texel the coordinate falls in, bilinear weighs the four texels
// whose centres (at half-integer coordinates) surround it. Everything is in
// double precision, so the model's only rounding is the caller's.

#include <cmath>
#include <cstdint>

namespace sample_model {

// A corner of a primitive in pixels, with its texture attribute a.
struct Plane {
    double x[3], y[3], a[3];
    // The plane's value at (px, py).
    double at(double px, double py) const {
        const double d = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
        const double l1 = ((px - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (py - y[0])) / d;
        const double l2 = ((x[1] - x[0]) * (py - y[0]) - (px - x[0]) * (y[1] - y[0])) / d;
        return a[0] + (a[1] - a[0]) * l1 + (a[2] - a[0]) * l2;
    }
};

// The texel a nearest sample reads at texel-space (u, v); fetch(u, v) wraps.
template <class Fetch> std::uint32_t nearest(const Fetch& fetch, double u, double v) {
    return fetch(static_cast<int>(std::floor(u)), static_cast<int>(std::floor(v)));
}

// The four channels (R, G, B, A) a bilinear sample weighs at (u, v), not yet
// rounded; fetch(u, v) returns the RGBA word of a texel and wraps.
template <class Fetch> void bilinear(const Fetch& fetch, double u, double v, double out[4]) {
    const double bu = u - 0.5, bv = v - 0.5;
    const int u0 = static_cast<int>(std::floor(bu)), v0 = static_cast<int>(std::floor(bv));
    const double fu = bu - u0, fv = bv - v0;
    for (int ch = 0; ch < 4; ++ch)
        out[ch] = 0;
    for (int k = 0; k < 4; ++k) {
        const double w = ((k & 1) ? fu : 1 - fu) * ((k & 2) ? fv : 1 - fv);
        const std::uint32_t t = fetch(u0 + (k & 1), v0 + (k >> 1));
        for (int ch = 0; ch < 4; ++ch)
            out[ch] += w * static_cast<double>((t >> (8 * ch)) & 0xFF);
    }
}

} // namespace sample_model
