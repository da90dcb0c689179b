// Entry and exit code of generated functions and operands for 64-bit host
// addresses.

#include "EmitterInternal.h"
#include "orvex/emitter/Simd.h"

#include <initializer_list>

namespace x86Emitter {

namespace {

std::int64_t addressOf(const void* p) {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Always a LEA: LoadEffectiveAddress would turn an address that fits in 32
// bits into a MOV.
void lea(RegOperand reg, const void* address) {
    const MemOperand m = Mem(0, address);
    WriteRexPrefix(reg, m);
    Write8(0x8D);
    EmitAddress(reg.id, m, 0);
}

// With the RBX base out of the way, so the operand is RIP-relative rather
// than relative to the register being loaded.
void leaWithoutBase(RegOperand reg, const void* address) {
    const void* saved = GetRbxBase();
    SetRbxBase(nullptr);
    lea(reg, address);
    SetRbxBase(saved);
}

} // namespace

AddressExpr ComplexAddress(RegOperand scratch, const void* address, const AddressExpr& offset) {
    const std::int64_t a = addressOf(address);
    if (fitsInt32(a))
        return AddressExpr(offset) + a;
    if (const void* base = GetRbxBase(); base != nullptr && fitsInt32(a - addressOf(base)))
        return (AddressExpr(offset) + rbx) + (a - addressOf(base));
    LoadEffectiveAddress(scratch.r64(), Mem(0, address), false);
    return AddressExpr(offset) + scratch.r64();
}

void LoadFarAddress(RegOperand reg, const void* address) {
    const std::int64_t a = addressOf(address);
    const std::int64_t rip = a - (addressOf(GetCursor()) + 7);
    const void* base = GetRbxBase();
    const bool baseReaches = base != nullptr && reg.id != rbx.id && fitsInt32(a - addressOf(base));
    if (fitsInt32(rip) || baseReaches) {
        if (reg.id == rbx.id && base != nullptr) {
            leaWithoutBase(reg.r64(), address);
        } else {
            lea(reg.r64(), address);
        }
        return;
    }
    MovImm(reg.r64(), a);
}

StackFrameScope::StackFrameScope(bool framePointer, bool saveRbp, std::int32_t extraOffset)
    : framePointer_(framePointer), saveRbp_(saveRbp), offset_(extraOffset + 8), pad_(0) {
    if (framePointer_) {
        Push(rbp);
        Mov(rbp, rsp);
        offset_ += 8;
    } else if (saveRbp_) {
        Push(rbp);
        offset_ += 8;
    }
    for (RegOperand r : {rbx, r12, r13, r14, r15, rdi, rsi})
        Push(r);
    offset_ += 56;
    pad_ = (16 - offset_ % 16) % 16;
    ADD(rsp, -pad_);
    SUB(rsp, 160);
    for (int i = 6; i <= 15; ++i)
        MoveVector(movAlignedPs, Mem(16, rsp + 16 * (i - 6)), xmm(i));
    SUB(rsp, 32);
    if (const void* base = GetRbxBase()) {
        const std::int64_t rip = addressOf(base) - (addressOf(GetCursor()) + 7);
        if (fitsInt32(rip))
            leaWithoutBase(rbx, base);
        else
            MovImm(rbx, addressOf(base));
    }
}

StackFrameScope::~StackFrameScope() {
    ADD(rsp, 32);
    for (int i = 6; i <= 15; ++i)
        MoveVector(movAlignedPs, xmm(i), Mem(16, rsp + 16 * (i - 6)));
    ADD(rsp, 160);
    ADD(rsp, pad_);
    for (RegOperand r : {rsi, rdi, r15, r14, r13, r12, rbx})
        Pop(r);
    if (framePointer_)
        Leave();
    else if (saveRbp_)
        Pop(rbp);
}

} // namespace x86Emitter
