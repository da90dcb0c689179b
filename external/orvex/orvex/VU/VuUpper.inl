// Upper instructions: the FMAC families, the outer product, MAX and MINI,
// ABS, the conversions, CLIP and NOP. Included by VuOps.cpp only.

namespace orvex_vu {

enum FmacOp { opAdd, opSub, opMul, opMadd, opMsub };
enum Operand { srcPlain, srcBc, srcQ, srcI };

template <int VU, int OP, int SRC, bool TO_ACC> void fmac() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t fs = fsOf(w), ft = ftOf(w), fd = fdOf(w);
    uint32_t captured = 0;
    if constexpr (SRC == srcBc)
        captured = b.VF[ft].u[w & 3];
    else if constexpr (SRC == srcQ)
        captured = b.VI[vuQ].u;
    else if constexpr (SRC == srcI)
        captured = b.VI[vuI].u;
    uint32_t* dest = TO_ACC ? b.ACC.u : (fd != 0 ? b.VF[fd].u : nullptr);
    for (unsigned f = 0; f < 4; ++f) {
        if (!fieldSelected(w, f)) {
            clearMacField(b, f);
            continue;
        }
        const float s = asFloat(normalizeOperand(b.VF[fs].u[f], clampVu0));
        const float t =
            asFloat(normalizeOperand(SRC == srcPlain ? b.VF[ft].u[f] : captured, clampVu0));
        float r;
        double exact;
        const double ds = s, dt = t;
        if constexpr (OP == opAdd) {
            r = s + t;
            exact = ds + dt;
        } else if constexpr (OP == opSub) {
            r = s - t;
            exact = ds - dt;
        } else if constexpr (OP == opMul) {
            r = s * t;
            exact = ds * dt;
        } else {
            const float acc = asFloat(normalizeOperand(b.ACC.u[f], clampVu0));
            const float product = s * t;
            r = OP == opMadd ? acc + product : acc - product;
            exact = OP == opMadd ? double{acc} + ds * dt : double{acc} - ds * dt;
        }
        const uint32_t stored = flagResultField(b, r, exact, f);
        if (dest != nullptr)
            dest[f] = stored;
    }
    statusFromMac(b);
}

template <int VU> void OPMULA() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const VuVector& s = b.VF[fsOf(w)];
    const VuVector& t = b.VF[ftOf(w)];
    auto n = [](uint32_t bits) { return asFloat(normalizeOperand(bits, clampVu0)); };
    auto product = [&](unsigned i, unsigned j) {
        return std::pair{n(s.u[i]) * n(t.u[j]), double{n(s.u[i])} * n(t.u[j])};
    };
    const auto [x, ex] = product(1, 2);
    const auto [y, ey] = product(2, 0);
    const auto [z, ez] = product(0, 1);
    b.ACC.u[0] = flagResultX(b, x, ex);
    b.ACC.u[1] = flagResultY(b, y, ey);
    b.ACC.u[2] = flagResultZ(b, z, ez);
    statusFromMac(b);
}

template <int VU> void OPMSUB() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t fd = fdOf(w);
    auto n = [](uint32_t bits) { return asFloat(normalizeOperand(bits, clampVu0)); };
    const float sx = n(b.VF[fsOf(w)].u[0]), sy = n(b.VF[fsOf(w)].u[1]), sz = n(b.VF[fsOf(w)].u[2]);
    const float tx = n(b.VF[ftOf(w)].u[0]), ty = n(b.VF[ftOf(w)].u[1]), tz = n(b.VF[ftOf(w)].u[2]);
    auto lane = [&](unsigned f, float a, float c) {
        const float acc = n(b.ACC.u[f]);
        return std::pair{acc - a * c, double{acc} - double{a} * c};
    };
    const auto [rx, ex] = lane(0, sy, tz);
    const auto [ry, ey] = lane(1, sz, tx);
    const auto [rz, ez] = lane(2, sx, ty);
    const uint32_t x = flagResultX(b, rx, ex);
    const uint32_t y = flagResultY(b, ry, ey);
    const uint32_t z = flagResultZ(b, rz, ez);
    if (fd != 0) {
        b.VF[fd].u[0] = x;
        b.VF[fd].u[1] = y;
        b.VF[fd].u[2] = z;
    }
    statusFromMac(b);
}

// Orders float patterns as signed integers: both negative reverses the order.
template <int VU, bool IS_MAX, int SRC> void minMax() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t fd = fdOf(w);
    if (fd == 0)
        return;
    const uint32_t fs = fsOf(w), ft = ftOf(w);
    uint32_t captured = 0;
    if constexpr (SRC == srcBc)
        captured = b.VF[ft].u[w & 3];
    else if constexpr (SRC == srcI)
        captured = b.VI[vuI].u;
    VuVector result = b.VF[fd];
    for (unsigned f = 0; f < 4; ++f) {
        if (!fieldSelected(w, f))
            continue;
        const std::int32_t a = b.VF[fs].s[f];
        const std::int32_t c =
            static_cast<std::int32_t>(SRC == srcPlain ? b.VF[ft].u[f] : captured);
        std::int32_t r;
        if (a < 0 && c < 0)
            r = IS_MAX ? (c < a ? c : a) : (c > a ? c : a);
        else
            r = IS_MAX ? (c > a ? c : a) : (c < a ? c : a);
        result.s[f] = r;
    }
    b.VF[fd] = result;
}

template <int VU> void ABS() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    const VuVector s = b.VF[fsOf(w)];
    for (unsigned f = 0; f < 4; ++f)
        if (fieldSelected(w, f))
            b.VF[ft].u[f] = s.u[f] & 0x7FFFFFFFu;
}

template <int VU, int SHIFT> void FTOI() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    const VuVector s = b.VF[fsOf(w)];
    for (unsigned f = 0; f < 4; ++f) {
        if (!fieldSelected(w, f))
            continue;
        float v = s.f[f];
        if constexpr (SHIFT != 0)
            v = v * static_cast<float>(1u << SHIFT);
        const uint32_t bits = asBits(v);
        std::int32_t r;
        if ((bits & 0x7F800000u) >= 0x4F000000u)
            r = (bits >> 31) ? INT32_MIN : INT32_MAX;
        else
            r = static_cast<std::int32_t>(v);
        b.VF[ft].s[f] = r;
    }
}

template <int VU, int SHIFT> void ITOF() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    const VuVector s = b.VF[fsOf(w)];
    for (unsigned f = 0; f < 4; ++f) {
        if (!fieldSelected(w, f))
            continue;
        float v = static_cast<float>(s.s[f]);
        if constexpr (SHIFT != 0)
            v = v * (1.0f / static_cast<float>(1u << SHIFT));
        b.VF[ft].f[f] = v;
    }
}

template <int VU> void CLIP() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const VuVector& s = b.VF[fsOf(w)];
    uint32_t bound = b.VF[ftOf(w)].u[3];
    bound = (bound & 0x7F800000u) ? (bound & 0x7FFFFFFFu) : 0x007FFFFFu;
    const std::int32_t t = static_cast<std::int32_t>(bound);
    uint32_t judgement = 0;
    for (unsigned f = 0; f < 3; ++f) {
        const std::int32_t c = s.s[f];
        const std::int32_t flipped = static_cast<std::int32_t>(s.u[f] ^ 0x80000000u);
        if (c > t)
            judgement |= 1u << (2 * f);
        if (flipped > t)
            judgement |= 2u << (2 * f);
    }
    b.newClip = ((b.newClip << 6) | judgement) & 0x00FFFFFFu;
}

template <int VU> void NOP() {}

} // namespace orvex_vu
