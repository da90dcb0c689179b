// The register-usage analysers, one per instruction and engine; the VU0 and
// VU1 analysers of an instruction produce the same record. Included by
// VuOps.cpp only.

namespace orvex_vu {

inline uint32_t bcFieldOf(uint32_t w) {
    return 8u >> (w & 3);
}
inline uint8_t fsfFieldOf(uint32_t w) {
    return static_cast<uint8_t>(8u >> fsfOf(w));
}
inline uint8_t ftfFieldOf(uint32_t w) {
    return static_cast<uint8_t>(8u >> ftfOf(w));
}
inline uint32_t viBit(uint32_t r) {
    return 1u << r;
}

// Upper FMAC-unit forms. SRC as in the handlers; ACC_READ for the
// multiply-add forms; TO_ACC for the accumulator forms.
template <int VU, int SRC, bool ACC_READ, bool TO_ACC> void anFmac(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    const uint32_t dest = destOf(w);
    r->opUnit = vuUnitFmac;
    r->vfDest = TO_ACC ? 0 : static_cast<uint8_t>(fdOf(w));
    r->vfDestFields = static_cast<uint8_t>(dest);
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = static_cast<uint8_t>(dest);
    if constexpr (SRC == srcPlain) {
        r->vfSrc1 = static_cast<uint8_t>(ftOf(w));
        r->vfSrc1Fields = static_cast<uint8_t>(dest);
    } else if constexpr (SRC == srcBc) {
        r->vfSrc1 = static_cast<uint8_t>(ftOf(w));
        r->vfSrc1Fields = static_cast<uint8_t>(bcFieldOf(w));
    }
    uint32_t reads = 0;
    if constexpr (SRC == srcQ)
        reads |= vuRegQ;
    if constexpr (SRC == srcI)
        reads |= vuRegI;
    if constexpr (ACC_READ)
        reads |= vuRegAcc;
    if constexpr (TO_ACC) {
        r->viWrites = vuRegAcc;
        if (!ACC_READ && dest != 15)
            reads |= vuRegAcc;
    }
    r->viReads = reads;
}

template <int VU> void anOpmsub(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfDest = static_cast<uint8_t>(fdOf(w));
    r->vfDestFields = 14;
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = 14;
    r->vfSrc1 = static_cast<uint8_t>(ftOf(w));
    r->vfSrc1Fields = 14;
    r->viReads = vuRegAcc;
}
template <int VU> void anOpmula(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfDestFields = 14;
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = 14;
    r->vfSrc1 = static_cast<uint8_t>(ftOf(w));
    r->vfSrc1Fields = 14;
    r->viWrites = vuRegAcc;
    r->viReads = vuRegAcc;
}
// ITOF, FTOI and ABS: ft from fs.
template <int VU> void anConvert(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfDest = static_cast<uint8_t>(ftOf(w));
    r->vfDestFields = static_cast<uint8_t>(destOf(w));
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = static_cast<uint8_t>(destOf(w));
}
template <int VU> void anClip(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = 14;
    r->vfSrc1 = static_cast<uint8_t>(ftOf(w));
    r->vfSrc1Fields = 1;
    r->viWrites = vuRegClip;
    r->viReads = vuRegClip;
}
template <int VU> void anNop(VuOpRegisterUse* r) {
    *r = VuOpRegisterUse{};
}

// ---- lower ----------------------------------------------------------------------

template <int VU> void anLoad(VuOpRegisterUse* r) { // LQ
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfDest = static_cast<uint8_t>(ftOf(w));
    r->vfDestFields = static_cast<uint8_t>(destOf(w));
    r->viReads = viBit(isOf(w));
}
template <int VU> void anStore(VuOpRegisterUse* r) { // SQ
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = static_cast<uint8_t>(destOf(w));
    r->viReads = viBit(itOf(w));
}
template <int VU> void anLoadStep(VuOpRegisterUse* r) { // LQI, LQD
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfDest = static_cast<uint8_t>(ftOf(w));
    r->vfDestFields = static_cast<uint8_t>(destOf(w));
    r->viWrites = viBit(isOf(w));
    r->viReads = viBit(isOf(w));
}
template <int VU> void anStoreStep(VuOpRegisterUse* r) { // SQI, SQD
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = static_cast<uint8_t>(destOf(w));
    r->viWrites = viBit(itOf(w));
    r->viReads = viBit(itOf(w));
}
template <int VU> void anMove(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = ftOf(w) != 0 ? vuUnitFmac : vuUnitNone;
    r->vfDest = static_cast<uint8_t>(ftOf(w));
    r->vfDestFields = static_cast<uint8_t>(destOf(w));
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = static_cast<uint8_t>(destOf(w));
}
template <int VU> void anMr32(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    const uint32_t dest = destOf(w);
    r->opUnit = vuUnitFmac;
    r->vfDest = static_cast<uint8_t>(ftOf(w));
    r->vfDestFields = static_cast<uint8_t>(dest);
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = static_cast<uint8_t>((dest >> 1) | ((dest & 1) << 3));
}
template <int VU> void anMfir(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfDest = static_cast<uint8_t>(ftOf(w));
    r->vfDestFields = static_cast<uint8_t>(destOf(w));
    r->viReads = viBit(isOf(w));
}
template <int VU> void anMtir(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = fsfFieldOf(w);
    r->viWrites = viBit(itOf(w));
}
// MFP, RNEXT, RGET: ft written, a special register read.
template <int VU, uint32_t WRITES, uint32_t READS> void anToVf(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfDest = static_cast<uint8_t>(ftOf(w));
    r->vfDestFields = static_cast<uint8_t>(destOf(w));
    r->viWrites = WRITES;
    r->viReads = READS;
}
template <int VU, uint32_t READS> void anRandomSeed(VuOpRegisterUse* r) { // RINIT, RXOR
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = fsfFieldOf(w);
    r->viWrites = vuRegR;
    r->viReads = READS;
}
// Flag instructions. IT_WRITE: the VI[it] result; VI1 otherwise when W1.
template <int VU, bool IT_WRITE, bool VI1_WRITE, uint32_t WRITES, uint32_t READS, bool IS_READ>
void anFlag(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFmac;
    uint32_t writes = WRITES, reads = READS;
    if constexpr (IT_WRITE)
        writes |= viBit(itOf(w));
    if constexpr (VI1_WRITE)
        writes |= viBit(1);
    if constexpr (IS_READ)
        reads |= viBit(isOf(w));
    r->viWrites = writes;
    r->viReads = reads;
}
template <int VU, bool FS_READ, uint32_t LATENCY> void anFdiv(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitFdiv;
    if constexpr (FS_READ) {
        r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
        r->vfSrc0Fields = fsfFieldOf(w);
    }
    r->vfSrc1 = static_cast<uint8_t>(ftOf(w));
    r->vfSrc1Fields = ftfFieldOf(w);
    r->viWrites = vuRegQ;
    r->resultLatency = LATENCY;
}
template <int VU> void anWaitq(VuOpRegisterUse* r) {
    r->opUnit = vuUnitFdiv;
}
// EFU: VECTOR reads fs by dest, else fs.fsf.
template <int VU, bool VECTOR, uint32_t LATENCY> void anEfu(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitEfu;
    r->vfSrc0 = static_cast<uint8_t>(fsOf(w));
    r->vfSrc0Fields = VECTOR ? static_cast<uint8_t>(destOf(w)) : fsfFieldOf(w);
    r->viWrites = vuRegP;
    r->resultLatency = LATENCY;
}
template <int VU> void anWaitp(VuOpRegisterUse* r) {
    r->opUnit = vuUnitEfu;
}
template <int VU> void anIntLoad(VuOpRegisterUse* r) { // ILW, ILWR
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitInteger;
    r->viWrites = viBit(itOf(w));
    r->viReads = viBit(isOf(w));
    r->resultLatency = 4;
}
template <int VU> void anIntStore(VuOpRegisterUse* r) { // ISW, ISWR
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitInteger;
    r->viReads = viBit(isOf(w)) | viBit(itOf(w));
}
template <int VU> void anIntImmediate(VuOpRegisterUse* r) { // IADDIU, ISUBIU, IADDI
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitInteger;
    r->viWrites = viBit(itOf(w));
    r->viReads = viBit(isOf(w));
}
template <int VU> void anIntRegister(VuOpRegisterUse* r) { // IADD, ISUB, IAND, IOR
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitInteger;
    r->viWrites = viBit(idOf(w));
    r->viReads = viBit(isOf(w)) | viBit(itOf(w));
}
template <int VU> void anVifTop(VuOpRegisterUse* r) { // XTOP, XITOP
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitInteger;
    r->viWrites = viBit(itOf(w));
}
template <int VU, bool IT_WRITE, bool IS_READ, bool IT_READ> void anBranch(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitBranch;
    if constexpr (IT_WRITE)
        r->viWrites = viBit(itOf(w));
    uint32_t reads = 0;
    if constexpr (IS_READ)
        reads |= viBit(isOf(w));
    if constexpr (IT_READ)
        reads |= viBit(itOf(w));
    r->viReads = reads;
}
template <int VU> void anXgkick(VuOpRegisterUse* r) {
    const uint32_t w = regs<VU>().instrWord;
    r->opUnit = vuUnitXgkick;
    r->viReads = viBit(isOf(w));
}

} // namespace orvex_vu
