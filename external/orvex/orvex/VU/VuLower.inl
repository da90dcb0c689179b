// Lower instructions: moves, flags, the random unit, waits, VIF and GIF
// interface, FDIV and EFU, integer, memory and branch. Included by VuOps.cpp.

namespace orvex_vu {

inline std::int32_t imm11Of(uint32_t w) {
    return static_cast<std::int32_t>(w << 21) >> 21;
}
inline std::int32_t imm5Of(uint32_t w) {
    return static_cast<std::int32_t>(w << 21) >> 27;
}
inline uint32_t imm12Of(uint32_t w) {
    return ((w >> 10) & 0x800) | (w & 0x7FF);
}
inline uint32_t imm15Of(uint32_t w) {
    return ((w >> 10) & 0x7800) | (w & 0x7FF);
}

inline void setVi(VuRegisterBlock& b, uint32_t r, uint32_t value) {
    b.VI[r].us[0] = static_cast<std::uint16_t>(value);
}
inline uint32_t vi(const VuRegisterBlock& b, uint32_t r) {
    return b.VI[r].us[0];
}

// Keeps the value a register had before an integer write, for a
// conditional branch in the next pair.
inline void armViSave(VuRegisterBlock& b, uint32_t r) {
    if (b.viSaveCountdown != 0 && b.viSaveIndex == r) {
        b.viSaveCountdown = 2;
        return;
    }
    b.viSaveIndex = r;
    b.viSaveValue = vi(b, r);
    b.viSaveCountdown = 2;
}

// ---- moves ------------------------------------------------------------------

template <int VU> void MOVE() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    const VuVector s = b.VF[fsOf(w)];
    for (unsigned f = 0; f < 4; ++f)
        if (fieldSelected(w, f))
            b.VF[ft].u[f] = s.u[f];
}

template <int VU> void MR32() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    const VuVector s = b.VF[fsOf(w)];
    for (unsigned f = 0; f < 4; ++f)
        if (fieldSelected(w, f))
            b.VF[ft].u[f] = s.u[(f + 1) & 3];
}

template <int VU> void MFIR() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    const std::int32_t value = static_cast<std::int16_t>(vi(b, isOf(w)));
    for (unsigned f = 0; f < 4; ++f)
        if (fieldSelected(w, f))
            b.VF[ft].s[f] = value;
}

template <int VU> void MTIR() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t it = itOf(w);
    if (it == 0)
        return;
    armViSave(b, it);
    setVi(b, it, b.VF[fsOf(w)].u[fsfOf(w)] & 0xFFFF);
}

template <int VU> void MFP() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    for (unsigned f = 0; f < 4; ++f)
        if (fieldSelected(w, f))
            b.VF[ft].u[f] = b.VI[vuP].u;
}

// ---- flags ------------------------------------------------------------------

template <int VU> void FCEQ() {
    VuRegisterBlock& b = regs<VU>();
    setVi(b, 1, ((b.VI[vuClip].u ^ b.instrWord) & 0xFFFFFF) == 0);
}
template <int VU> void FCSET() {
    VuRegisterBlock& b = regs<VU>();
    b.newClip = b.instrWord & 0xFFFFFF;
}
template <int VU> void FCAND() {
    VuRegisterBlock& b = regs<VU>();
    setVi(b, 1, ((b.VI[vuClip].u & b.instrWord) & 0xFFFFFF) != 0);
}
template <int VU> void FCOR() {
    VuRegisterBlock& b = regs<VU>();
    setVi(b, 1, ((b.VI[vuClip].u | b.instrWord) & 0xFFFFFF) == 0xFFFFFF);
}
template <int VU> void FSEQ() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        setVi(b, itOf(w), (b.VI[vuStatus].u & 0xFFF) == imm12Of(w));
}
template <int VU> void FSSET() {
    VuRegisterBlock& b = regs<VU>();
    b.newStatus = (b.newStatus & 0x3F) | (imm12Of(b.instrWord) & 0xFC0);
}
template <int VU> void FSAND() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        setVi(b, itOf(w), b.VI[vuStatus].u & imm12Of(w));
}
template <int VU> void FSOR() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        setVi(b, itOf(w), (b.VI[vuStatus].u | imm12Of(w)) & 0xFFF);
}
template <int VU> void FMEQ() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        setVi(b, itOf(w), (b.VI[vuMac].u & 0xFFFF) == vi(b, isOf(w)));
}
template <int VU> void FMAND() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        setVi(b, itOf(w), b.VI[vuMac].u & vi(b, isOf(w)));
}
template <int VU> void FMOR() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        setVi(b, itOf(w), b.VI[vuMac].u | vi(b, isOf(w)));
}
template <int VU> void FCGET() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        setVi(b, itOf(w), b.VI[vuClip].u & 0xFFF);
}

// ---- random unit --------------------------------------------------------------

template <int VU> void RINIT() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    b.VI[vuR].u = 0x3F800000u | (b.VF[fsOf(w)].u[fsfOf(w)] & 0x7FFFFF);
}
template <int VU> void RXOR() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    b.VI[vuR].u = 0x3F800000u | ((b.VI[vuR].u ^ b.VF[fsOf(w)].u[fsfOf(w)]) & 0x7FFFFF);
}
template <int VU> void RGET() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    for (unsigned f = 0; f < 4; ++f)
        if (fieldSelected(w, f))
            b.VF[ft].u[f] = b.VI[vuR].u;
}
template <int VU> void RNEXT() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t ft = ftOf(w);
    if (ft == 0)
        return;
    const uint32_t r = b.VI[vuR].u;
    b.VI[vuR].u = 0x3F800000u | ((r << 1) & 0x7FFFFE) | (((r >> 4) ^ (r >> 22)) & 1);
    for (unsigned f = 0; f < 4; ++f)
        if (fieldSelected(w, f))
            b.VF[ft].u[f] = b.VI[vuR].u;
}

// The waits come from the stall model alone.
template <int VU> void WAITQ() {}
template <int VU> void WAITP() {}

// ---- VIF and GIF --------------------------------------------------------------

template <int VU> void XTOP() {
    if constexpr (VU == 1) {
        VuRegisterBlock& b = regs<VU>();
        const uint32_t it = itOf(b.instrWord);
        if (it != 0)
            setVi(b, it, qnvu::vif1Regs.reg[qnvu::vifTop].u & 0xFFFF);
    }
}
template <int VU> void XITOP() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t it = itOf(b.instrWord);
    if (it == 0)
        return;
    const qnvu::VifRegisterImage& image = VU == 1 ? qnvu::vif1Regs : qnvu::vif0Regs;
    setVi(b, it, image.reg[qnvu::vifItop].u & 0xFFFF);
}
template <int VU> void XGKICK() {
    if constexpr (VU == 1) {
        VuRegisterBlock& b = regs<VU>();
        if (b.kickPending != 0)
            advanceXgkick(0, true);
        b.kickAddress = (vi(b, isOf(b.instrWord)) & 0x3FF) * 16;
        b.kickBytesToEnd = 0x4000 - b.kickAddress;
        b.kickBytesLeft = 0;
        b.kickClock = b.cycleCount;
        b.kickCredit = 1;
        b.kickPending = 1;
        b.kickLastPacket = 0;
        control().VI[vuVpuStat].u |= 0x1000;
    }
}

// ---- FDIV ---------------------------------------------------------------------

inline bool isZero(uint32_t bits) {
    return (bits & 0x7FFFFFFFu) == 0;
}

template <int VU> void DIV() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t s = normalizeOperand(b.VF[fsOf(w)].u[fsfOf(w)], clampVu0);
    const uint32_t t = normalizeOperand(b.VF[ftOf(w)].u[ftfOf(w)], clampVu0);
    const uint32_t sign = (s ^ t) & 0x80000000u;
    b.newStatus &= ~0x30u;
    if (isZero(t)) {
        b.newStatus |= isZero(s) ? 0x10u : 0x20u;
        b.divResult = sign | 0x7F7FFFFFu;
        return;
    }
    b.divResult = normalizeOperand(asBits(asFloat(s) / asFloat(t)), clampVu0);
}

template <int VU> void SQRT() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t t = normalizeOperand(b.VF[ftOf(w)].u[ftfOf(w)], clampVu0);
    b.newStatus &= ~0x30u;
    if ((t >> 31) && !isZero(t))
        b.newStatus |= 0x10u;
    b.divResult = normalizeOperand(asBits(std::sqrt(asFloat(t & 0x7FFFFFFFu))), clampVu0);
}

template <int VU> void RSQRT() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t s = normalizeOperand(b.VF[fsOf(w)].u[fsfOf(w)], clampVu0);
    const uint32_t t = normalizeOperand(b.VF[ftOf(w)].u[ftfOf(w)], clampVu0);
    b.newStatus &= ~0x30u;
    // The root of either zero is +0, so fs is divided by +0 as DIV divides
    // by a zero: the largest float with fs's own sign, and 0 / 0 is the
    // invalid operation, not a division by zero.
    if (isZero(t)) {
        b.newStatus |= isZero(s) ? 0x10u : 0x20u;
        b.divResult = (s & 0x80000000u) | 0x7F7FFFFFu;
        return;
    }
    if (t >> 31)
        b.newStatus |= 0x10u;
    const float root = std::sqrt(asFloat(t & 0x7FFFFFFFu));
    b.divResult = normalizeOperand(asBits(asFloat(s) / root), clampVu0);
}

// ---- EFU ----------------------------------------------------------------------

inline float normalized(uint32_t bits) {
    return asFloat(normalizeOperand(bits, clampVu0));
}
inline double coefficient(uint32_t bits) {
    return static_cast<double>(asFloat(bits));
}

// The console's arctangent, in single precision step by step: the series
// of u (odd powers to the 15th) plus pi/4, where u is (x - 1) / (x + 1)
// for EATAN and (y - x) / (x + y) for EATANxy. The powers, the sums and the
// quotient are limited to the finite range, a NaN to +FLT_MAX; the products
// with the coefficients and the last addition are not.
inline float efuLimit(float v) {
    if (v != v)
        return asFloat(0x7F7FFFFFu);
    return std::fmax(std::fmin(v, asFloat(0x7F7FFFFFu)), asFloat(0xFF7FFFFFu));
}

inline float atanSeries(float u) {
    static constexpr uint32_t coefficients[8] = {0x3F7FFFF5u, 0xBEAAA61Cu, 0x3E4C40A6u,
                                                 0xBE0E6C63u, 0x3DC577DFu, 0xBD6501C4u,
                                                 0x3CB31652u, 0xBB84D7E7u};
    float sum = u * asFloat(coefficients[0]);
    float power = u;
    for (int k = 1; k < 8; ++k) {
        power = efuLimit(power * u);
        power = efuLimit(power * u);
        const float term = power * asFloat(coefficients[k]);
        sum = efuLimit(sum + term);
    }
    return sum + asFloat(0x3F490FDBu);
}

// atan(other / x) as the series of (other - x) / (x + other).
inline float atanPair(float x, float other) {
    const float difference = efuLimit(other - x);
    const float total = efuLimit(x + other);
    return atanSeries(efuLimit(difference / total));
}

inline float sinSeries(float v) {
    double a = v;
    const double x = v;
    a = a - std::pow(x, 3.0) * coefficient(0x3E2AAAA4u);
    a = a + std::pow(x, 5.0) * coefficient(0x3C08873Eu);
    a = a - std::pow(x, 7.0) * coefficient(0x394FB21Fu);
    a = a + std::pow(x, 9.0) * coefficient(0x362E9C14u);
    return static_cast<float>(a);
}

inline float expSeries(float v) {
    const float product = v * asFloat(0x3E7FFFA8u);
    const float b = product + 1.0f;
    const double x = v;
    double a = std::pow(x, 2.0) * coefficient(0x3D0007F4u) + static_cast<double>(b);
    a = a + std::pow(x, 3.0) * coefficient(0x3B29D3FFu);
    a = a + std::pow(x, 4.0) * coefficient(0x3933E553u);
    a = a + std::pow(x, 5.0) * coefficient(0x36B63510u);
    a = a + std::pow(x, 6.0) * coefficient(0x353961ACu);
    const double widened = static_cast<float>(a);
    return static_cast<float>(std::pow(widened, 4.0));
}

inline float sumOfSquares(const VuVector& v) {
    const float x = normalized(v.u[0]), y = normalized(v.u[1]), z = normalized(v.u[2]);
    const float yy = y * y, xx = x * x, zz = z * z;
    const float partial = yy + xx;
    return partial + zz;
}

template <int VU> void ESADD() {
    VuRegisterBlock& b = regs<VU>();
    b.efuResult = asBits(sumOfSquares(b.VF[fsOf(b.instrWord)]));
}
template <int VU> void ERSADD() {
    VuRegisterBlock& b = regs<VU>();
    const float s = sumOfSquares(b.VF[fsOf(b.instrWord)]);
    b.efuResult = asBits(s == 0.0f ? s : 1.0f / s);
}
template <int VU> void ELENG() {
    VuRegisterBlock& b = regs<VU>();
    const float s = sumOfSquares(b.VF[fsOf(b.instrWord)]);
    b.efuResult = asBits(s >= 0.0f ? std::sqrt(s) : s);
}
template <int VU> void ERLENG() {
    VuRegisterBlock& b = regs<VU>();
    const float s = sumOfSquares(b.VF[fsOf(b.instrWord)]);
    if (s >= 0.0f) {
        const float r = std::sqrt(s);
        b.efuResult = asBits(r == 0.0f ? r : 1.0f / r);
    } else {
        b.efuResult = asBits(s);
    }
}
template <int VU> void ESUM() {
    VuRegisterBlock& b = regs<VU>();
    const VuVector& v = b.VF[fsOf(b.instrWord)];
    const float x = normalized(v.u[0]), y = normalized(v.u[1]), z = normalized(v.u[2]),
                wv = normalized(v.u[3]);
    const float yx = y + x;
    const float yxz = yx + z;
    b.efuResult = asBits(yxz + wv);
}
// The EFU's square roots take the magnitude: a negative operand gives the
// root of its absolute value, and the reciprocal of a zero root is limited
// to +FLT_MAX.
template <int VU> void ESQRT() {
    VuRegisterBlock& b = regs<VU>();
    const float v = normalized(b.VF[fsOf(b.instrWord)].u[fsfOf(b.instrWord)]);
    b.efuResult = asBits(std::sqrt(std::fabs(v)));
}
template <int VU> void ERSQRT() {
    VuRegisterBlock& b = regs<VU>();
    const float v = normalized(b.VF[fsOf(b.instrWord)].u[fsfOf(b.instrWord)]);
    b.efuResult = asBits(efuLimit(1.0f / std::sqrt(std::fabs(v))));
}
template <int VU> void ERCPR() {
    VuRegisterBlock& b = regs<VU>();
    const float v = normalized(b.VF[fsOf(b.instrWord)].u[fsfOf(b.instrWord)]);
    b.efuResult = asBits(v == 0.0f ? v : static_cast<float>(1.0 / static_cast<double>(v)));
}
template <int VU> void EATAN() {
    VuRegisterBlock& b = regs<VU>();
    const float v = normalized(b.VF[fsOf(b.instrWord)].u[fsfOf(b.instrWord)]);
    const float u = efuLimit((v - 1.0f) / (v + 1.0f));
    b.efuResult = normalizeOperand(asBits(atanSeries(u)), clampVu0);
}
template <int VU, unsigned OTHER> void EATANpair() {
    VuRegisterBlock& b = regs<VU>();
    const VuVector& v = b.VF[fsOf(b.instrWord)];
    const float r = atanPair(normalized(v.u[0]), normalized(v.u[OTHER]));
    b.efuResult = normalizeOperand(asBits(r), clampVu0);
}
template <int VU> void ESIN() {
    VuRegisterBlock& b = regs<VU>();
    const float v = normalized(b.VF[fsOf(b.instrWord)].u[fsfOf(b.instrWord)]);
    b.efuResult = normalizeOperand(asBits(sinSeries(v)), clampVu0);
}
template <int VU> void EEXP() {
    VuRegisterBlock& b = regs<VU>();
    const float v = normalized(b.VF[fsOf(b.instrWord)].u[fsfOf(b.instrWord)]);
    const uint32_t r = normalizeOperand(asBits(expSeries(v)), clampVu0);
    b.efuResult = asBits(1.0f / asFloat(r));
}

// ---- integer ------------------------------------------------------------------

template <int VU, int OP> void intRegister() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t id = idOf(w);
    if (id == 0)
        return;
    const uint32_t s = vi(b, isOf(w)), t = vi(b, itOf(w));
    armViSave(b, id);
    uint32_t r;
    if constexpr (OP == 0)
        r = s + t;
    else if constexpr (OP == 1)
        r = s - t;
    else if constexpr (OP == 2)
        r = s & t;
    else
        r = s | t;
    setVi(b, id, r);
}
template <int VU> void IADDI() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t it = itOf(w);
    if (it == 0)
        return;
    const uint32_t s = vi(b, isOf(w));
    armViSave(b, it);
    setVi(b, it, s + static_cast<uint32_t>(imm5Of(w)));
}
template <int VU> void IADDIU() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t it = itOf(w);
    if (it == 0)
        return;
    const uint32_t s = vi(b, isOf(w));
    armViSave(b, it);
    setVi(b, it, s + imm15Of(w));
}
template <int VU> void ISUBIU() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t it = itOf(w);
    if (it == 0)
        return;
    const uint32_t s = vi(b, isOf(w));
    armViSave(b, it);
    setVi(b, it, s - imm15Of(w));
}

// ---- memory -------------------------------------------------------------------

// Calls access with the 16 bytes of the quadword at byte address a. On VU0,
// bit 14 selects the window onto the VU1 registers, taken under the VU1 lock.
template <int VU, typename Access> inline void withQuad(uint32_t a, Access&& access) {
    if constexpr (VU == 1) {
        access(qnvu::vu1Block.dataMemoryBase + (a & 0x3FF0));
    } else if (a & 0x4000) {
        std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
        access(reinterpret_cast<std::uint8_t*>(&qnvu::vu1Block) + (a & 0x3F0));
    } else {
        access(qnvu::vu0Block.dataMemoryBase + (a & 0xFF0));
    }
}

inline uint32_t offsetAddress(const VuRegisterBlock& b, uint32_t base, uint32_t w) {
    const uint32_t q = (vi(b, base) + static_cast<uint32_t>(imm11Of(w))) & 0xFFFF;
    return (q * 16) & 0xFFFF;
}
inline uint32_t registerAddress(const VuRegisterBlock& b, uint32_t base) {
    return (vi(b, base) * 16) & 0xFFFF;
}

template <int VU> inline void loadQuad(VuRegisterBlock& b, uint32_t w, uint32_t a) {
    VuVector& dest = b.VF[ftOf(w)];
    withQuad<VU>(a, [&](const std::uint8_t* q) {
        for (unsigned f = 0; f < 4; ++f)
            if (fieldSelected(w, f))
                std::memcpy(&dest.u[f], q + 4 * f, 4);
    });
}
template <int VU> inline void storeQuad(VuRegisterBlock& b, uint32_t w, uint32_t a) {
    const VuVector source = b.VF[fsOf(w)];
    withQuad<VU>(a, [&](std::uint8_t* q) {
        for (unsigned f = 0; f < 4; ++f)
            if (fieldSelected(w, f))
                std::memcpy(q + 4 * f, &source.u[f], 4);
    });
}
template <int VU> inline void loadInteger(VuRegisterBlock& b, uint32_t w, uint32_t a) {
    uint32_t value = vi(b, itOf(w));
    withQuad<VU>(a, [&](const std::uint8_t* q) {
        for (unsigned f = 0; f < 4; ++f)
            if (fieldSelected(w, f))
                std::memcpy(&value, q + 4 * f, 4);
    });
    setVi(b, itOf(w), value);
}
template <int VU> inline void storeInteger(VuRegisterBlock& b, uint32_t w, uint32_t a) {
    const uint32_t value = vi(b, itOf(w));
    withQuad<VU>(a, [&](std::uint8_t* q) {
        for (unsigned f = 0; f < 4; ++f)
            if (fieldSelected(w, f))
                std::memcpy(q + 4 * f, &value, 4);
    });
}

template <int VU> void LQ() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (ftOf(w) != 0)
        loadQuad<VU>(b, w, offsetAddress(b, isOf(w), w));
}
template <int VU> void SQ() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    storeQuad<VU>(b, w, offsetAddress(b, itOf(w), w));
}
template <int VU> void ILW() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        loadInteger<VU>(b, w, offsetAddress(b, isOf(w), w));
}
template <int VU> void ISW() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    storeInteger<VU>(b, w, offsetAddress(b, isOf(w), w));
}
template <int VU> void ILWR() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    if (itOf(w) != 0)
        loadInteger<VU>(b, w, registerAddress(b, isOf(w)));
}
template <int VU> void ISWR() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    storeInteger<VU>(b, w, registerAddress(b, isOf(w)));
}
// The address register is the field & 15: a field of 16 names VI0, which
// must keep reading 0, so the post-increment and pre-decrement test it so.
template <int VU> void LQI() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t is = isOf(w);
    armViSave(b, is);
    if (ftOf(w) != 0)
        loadQuad<VU>(b, w, registerAddress(b, is));
    if (is != 0)
        setVi(b, is, vi(b, is) + 1);
}
template <int VU> void SQI() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t it = itOf(w);
    armViSave(b, it);
    storeQuad<VU>(b, w, registerAddress(b, it));
    if (it != 0)
        setVi(b, it, vi(b, it) + 1);
}
template <int VU> void LQD() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t is = isOf(w);
    armViSave(b, is);
    if (is != 0)
        setVi(b, is, vi(b, is) - 1);
    if (ftOf(w) != 0)
        loadQuad<VU>(b, w, registerAddress(b, is));
}
template <int VU> void SQD() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const uint32_t it = itOf(w);
    armViSave(b, it);
    if (it != 0)
        setVi(b, it, vi(b, it) - 1);
    storeQuad<VU>(b, w, registerAddress(b, it));
}

// ---- branches -----------------------------------------------------------------

inline void takeBranch(VuRegisterBlock& b, uint32_t target) {
    if (b.branchCountdown == 1) {
        b.chainedTarget = target;
        b.chainedPending = 1;
    } else {
        b.branchCountdown = 2;
        b.pendingTarget = target;
    }
}
template <int VU> inline uint32_t relativeTarget(const VuRegisterBlock& b, uint32_t w) {
    return (b.VI[vuTpc].u + static_cast<uint32_t>(imm11Of(w)) * 8) & (VU == 1 ? 0x3FFF : 0xFFF);
}
// The link names the pair after the delay slot, in pairs.
inline void writeLink(VuRegisterBlock& b, uint32_t it) {
    if (it == 0)
        return;
    const uint32_t base = b.branchCountdown == 1 ? b.pendingTarget : b.VI[vuTpc].u;
    setVi(b, it, (base + 8) / 8);
}
// A register written by an integer instruction of the pair before reads
// its old value.
inline std::int16_t branchOperand(const VuRegisterBlock& b, uint32_t r) {
    if (b.viSaveCountdown != 0 && b.viSaveIndex == r)
        return static_cast<std::int16_t>(b.viSaveValue);
    return b.VI[r].ss[0];
}

template <int VU> void B() {
    VuRegisterBlock& b = regs<VU>();
    takeBranch(b, relativeTarget<VU>(b, b.instrWord));
}
template <int VU> void BAL() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t target = relativeTarget<VU>(b, b.instrWord);
    writeLink(b, itOf(b.instrWord));
    takeBranch(b, target);
}
template <int VU> void JR() {
    VuRegisterBlock& b = regs<VU>();
    takeBranch(b, vi(b, isOf(b.instrWord)) * 8);
}
template <int VU> void JALR() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t target = vi(b, isOf(b.instrWord)) * 8;
    writeLink(b, itOf(b.instrWord));
    takeBranch(b, target);
}

enum Condition { condEq, condNe, condLtz, condGtz, condLez, condGez };
template <int VU, int COND> void conditionalBranch() {
    VuRegisterBlock& b = regs<VU>();
    const uint32_t w = b.instrWord;
    const std::int16_t s = branchOperand(b, isOf(w));
    bool taken;
    if constexpr (COND == condEq)
        taken = branchOperand(b, itOf(w)) == s;
    else if constexpr (COND == condNe)
        taken = branchOperand(b, itOf(w)) != s;
    else if constexpr (COND == condLtz)
        taken = s < 0;
    else if constexpr (COND == condGtz)
        taken = s > 0;
    else if constexpr (COND == condLez)
        taken = s <= 0;
    else
        taken = s >= 0;
    if (taken)
        takeBranch(b, relativeTarget<VU>(b, w));
}

} // namespace orvex_vu
