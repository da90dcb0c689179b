// The byte table: every encoding rule of the emitter with the bytes the
// processor manuals give for it.

#include "byte_table.h"

using namespace x86Emitter;
using namespace emittest;

namespace emittest {

std::uint8_t* byteTableBuffer() {
    alignas(4096) static std::uint8_t buffer[kByteTableBufferSize];
    return buffer;
}

namespace {

constexpr std::int64_t kFar = std::int64_t{1} << 40;

// The frame's bytes less its PUSH RBP / POP RBP.
Bytes withoutFirst(Bytes b) {
    b.erase(b.begin());
    return b;
}
Bytes withoutLast(Bytes b) {
    b.pop_back();
    return b;
}

} // namespace

// The dispatchers' frame: save-RBP, extra offset 0.
Bytes framePrologueSse() {
    return hex("55 53 41 54 41 55 41 56 41 57 57 56 48 83 C4 F8 48 81 EC A0 00 00 00"
               "0F 29 34 24 0F 29 7C 24 10 44 0F 29 44 24 20 44 0F 29 4C 24 30"
               "44 0F 29 54 24 40 44 0F 29 5C 24 50 44 0F 29 64 24 60 44 0F 29 6C 24 70"
               "44 0F 29 B4 24 80 00 00 00 44 0F 29 BC 24 90 00 00 00 48 83 EC 20");
}
Bytes frameEpilogueSse() {
    return hex("48 83 C4 20 0F 28 34 24 0F 28 7C 24 10 44 0F 28 44 24 20 44 0F 28 4C 24 30"
               "44 0F 28 54 24 40 44 0F 28 5C 24 50 44 0F 28 64 24 60 44 0F 28 6C 24 70"
               "44 0F 28 B4 24 80 00 00 00 44 0F 28 BC 24 90 00 00 00"
               "48 81 C4 A0 00 00 00 48 83 C4 08 5E 5F 41 5F 41 5E 41 5D 41 5C 5B 5D");
}

std::vector<ByteCase> byteTable() {
    std::uint8_t* const buf = byteTableBuffer();
    const std::int64_t b = addr(buf);
    const std::int64_t nearBase = b + 0x2000; // reachable from the code
    const std::int64_t farBase = b + kFar;    // not reachable RIP-relative
    const std::int64_t fn = b + 0x3000;
    std::vector<ByteCase> t = {
        // ---- ModRM, SIB, displacement ----
        {"mov eax,[rbp]", [] { Mov(eax, Mem(4, rbp)); }, hex("8B 45 00")},
        {"mov eax,[r13]", [] { Mov(eax, Mem(4, r13)); }, hex("41 8B 45 00")},
        {"mov eax,[rsp]", [] { Mov(eax, Mem(4, rsp)); }, hex("8B 04 24")},
        {"mov eax,[r12]", [] { Mov(eax, Mem(4, r12)); }, hex("41 8B 04 24")},
        {"disp 127", [] { Mov(eax, Mem(4, rax + 127)); }, hex("8B 40 7F")},
        {"disp -128", [] { Mov(eax, Mem(4, rax - 128)); }, hex("8B 40 80")},
        {"disp 128", [] { Mov(eax, Mem(4, rax + 128)); }, hex("8B 80 80 00 00 00")},
        {"disp -129", [] { Mov(eax, Mem(4, rax - 129)); }, hex("8B 80 7F FF FF FF")},
        {"disp 2^31-1", [] { Mov(eax, Mem(4, rcx + 0x7FFFFFFF)); }, hex("8B 81 FF FF FF 7F")},
        {"disp -2^31", [] { Mov(eax, Mem(4, rcx - 0x80000000LL)); }, hex("8B 81 00 00 00 80")},
        {"[rax*4] no base", [] { Mov(eax, Mem(4, rax * 4)); }, hex("8B 04 85 00 00 00 00")},
        {"[rcx*8+8]", [] { Mov(eax, Mem(4, rcx * 8 + 8)); }, hex("8B 04 CD 08 00 00 00")},
        {"[rax+rcx*4+8]", [] { Mov(eax, Mem(4, rcx * 4 + rax + 8)); }, hex("8B 44 88 08")},
        {"[rbp+rcx]", [] { Mov(eax, Mem(4, rbp + rcx)); }, hex("8B 44 0D 00")},
        {"[r13+r14*8]", [] { Mov(eax, Mem(4, r14 * 8 + r13)); }, hex("43 8B 44 F5 00")},
        {"[rsp+rax]", [] { Mov(eax, Mem(4, rsp + rax)); }, hex("8B 04 04")},
        {"[rsp+8]", [] { Mov(eax, Mem(4, rsp + 8)); }, hex("8B 44 24 08")},
        {"[r12+r12]", [] { Mov(eax, Mem(4, r12 + r12)); }, hex("43 8B 04 24")},
        {"rax*3", [] { Mov(eax, Mem(4, rax * 3)); }, hex("8B 04 40")},
        {"rax*9+16", [] { Mov(eax, Mem(4, rax * 9 + 16)); }, hex("8B 44 C0 10")},
        {"rcx*5", [] { Mov(eax, Mem(4, rcx * 5)); }, hex("8B 04 89")},
        {"rax+rax is rax*2", [] { Mov(eax, Mem(4, AddressExpr(rax, 0) + rax)); },
         hex("8B 04 45 00 00 00 00")},
        {"mov rax,[r8]", [] { Mov(rax, Mem(8, r8)); }, hex("49 8B 00")},
        {"mov r9,[rax+r10*2]", [] { Mov(r9, Mem(8, r10 * 2 + rax)); }, hex("4E 8B 0C 50")},
        {"mov sil,al", [] { Mov(sil, al); }, hex("40 88 C6")},
        {"mov ah,al", [] { Mov(ah, al); }, hex("88 C4")},
        {"mov dil,[rax]", [] { Mov(dil, Mem(1, rax)); }, hex("40 8A 38")},
        {"mov al,r8b", [] { Mov(al, r8b); }, hex("44 88 C0")},
        // ---- absolute addresses ----
        {"abs rbx+100", [=] { Mov(eax, Mem(4, at(nearBase + 100))); }, hex("8B 43 64"), false,
         nearBase},
        {"abs rbx-128", [=] { Mov(eax, Mem(4, at(nearBase - 128))); }, hex("8B 43 80"), false,
         nearBase},
        {"abs rbx+1000 far", [=] { Mov(eax, Mem(4, at(farBase + 1000))); },
         hex("8B 83 E8 03 00 00"), false, farBase},
        {"abs rip", [=] { Mov(eax, Mem(4, at(b + 0x800))); }, hex("8B 05") + le32(0x800 - 6)},
        {"abs rip before rbx+disp32", [=] { Mov(eax, Mem(4, at(nearBase + 1000))); },
         hex("8B 05") + le32(0x2000 + 1000 - 6), false, nearBase},
        {"abs rip imm8 trailing", [=] { ADD(Mem(4, at(b + 0x800)), 1); },
         hex("83 05") + le32(0x800 - 7) + hex("01")},
        {"abs rip imm32 trailing", [=] { Mov(Mem(4, at(b + 0x800)), 5); },
         hex("C7 05") + le32(0x800 - 10) + hex("05 00 00 00")},
        {"abs sib", [] { Mov(eax, Mem(4, at(0x7FFF0000))); }, hex("8B 04 25 00 00 FF 7F")},
        // ---- moves ----
        {"mov eax,eax", [] { Mov(eax, eax); }, {}},
        {"mov rax,rax", [] { Mov(rax, rax); }, {}},
        {"mov eax,ecx", [] { Mov(eax, ecx); }, hex("89 C8")},
        {"mov rax,rcx", [] { Mov(rax, rcx); }, hex("48 89 C8")},
        {"mov r8,rax", [] { Mov(r8, rax); }, hex("49 89 C0")},
        {"mov ax,bx", [] { Mov(ax, bx); }, hex("66 89 D8")},
        {"mov [rcx+8],eax", [] { Mov(Mem(4, rcx + 8), eax); }, hex("89 41 08")},
        {"mov ax,[rbx]", [] { Mov(ax, Mem(2, rbx)); }, hex("66 8B 03")},
        {"mov dword [rax],7", [] { Mov(Mem(4, rax), 7); }, hex("C7 00 07 00 00 00")},
        {"mov byte [rax],5", [] { Mov(Mem(1, rax), 5); }, hex("C6 00 05")},
        {"mov word [rax],0x1234", [] { Mov(Mem(2, rax), 0x1234); }, hex("66 C7 00 34 12")},
        {"mov qword [rax],-1", [] { Mov(Mem(8, rax), -1); }, hex("48 C7 00 FF FF FF FF")},
        {"mov rax,0", [] { MovImm(rax, 0); }, hex("31 C0")},
        {"mov rax,0 keep", [] { MovImm(rax, 0, true); }, hex("B8 00 00 00 00")},
        {"mov rax,-1", [] { MovImm(rax, -1); }, hex("48 C7 C0 FF FF FF FF")},
        {"mov rax,0x80000000", [] { MovImm(rax, 0x80000000LL); }, hex("B8 00 00 00 80")},
        {"mov r9d,5", [] { MovImm(r9d, 5); }, hex("41 B9 05 00 00 00")},
        {"mov r9b,5", [] { MovImm(r9b, 5); }, hex("41 B1 05")},
        {"mov rax,2^32+1", [] { MovImm(rax, (1LL << 32) + 1); },
         hex("48 B8 01 00 00 00 01 00 00 00")},
        {"mov r10,-2^32", [] { MovImm(r10, -(1LL << 32)); }, hex("49 BA 00 00 00 00 FF FF FF FF")},
        {"mov rax,2^32-1", [] { MovImm(rax, (1LL << 32) - 1); }, hex("B8 FF FF FF FF")},
        {"mov r12,0", [] { MovImm(r12, 0); }, hex("45 31 E4")},
        {"mov ax,0x1234", [] { MovImm(ax, 0x1234); }, hex("66 B8 34 12")},
        {"mov sil,7", [] { MovImm(sil, 7); }, hex("40 B6 07")},
        {"mov ah,0 keeps al", [] { MovImm(ah, 0); }, hex("30 E4")},
        {"mov ax,0", [] { MovImm(ax, 0); }, hex("66 31 C0")},
        {"movzx eax,cx", [] { Movzx(eax, cx); }, hex("0F B7 C1")},
        {"movzx rax,word [rdx]", [] { Movzx(rax, Mem(2, rdx)); }, hex("48 0F B7 02")},
        {"movsx r8d,ax", [] { Movsx(r8d, ax); }, hex("44 0F BF C0")},
        // ---- LEA ----
        {"lea eax,[rcx+8]", [] { LoadEffectiveAddress(eax, rcx + 8); }, hex("89 C8 83 C0 08")},
        {"lea eax,[rcx+8] keep", [] { LoadEffectiveAddress(eax, rcx + 8, true); }, hex("8D 41 08")},
        {"lea rax,[rcx]", [] { LoadEffectiveAddress(rax, AddressExpr(rcx)); }, hex("48 89 C8")},
        {"lea eax,[0x1234]", [] { LoadEffectiveAddress(eax, AddressExpr(0x1234)); },
         hex("B8 34 12 00 00")},
        {"lea eax,[0]", [] { LoadEffectiveAddress(eax, AddressExpr(0)); }, hex("31 C0")},
        {"lea eax,[0] keep", [] { LoadEffectiveAddress(eax, AddressExpr(0), true); },
         hex("B8 00 00 00 00")},
        {"lea rax,[rcx*4]", [] { LoadEffectiveAddress(rax, rcx * 4); },
         hex("48 89 C8 48 C1 E0 02")},
        {"lea rax,[rcx*4+8]", [] { LoadEffectiveAddress(rax, rcx * 4 + 8); },
         hex("48 8D 04 8D 08 00 00 00")},
        {"lea rax,[rsp+16]", [] { LoadEffectiveAddress(rax, rsp + 16); },
         hex("48 89 E0 48 83 C0 10")},
        {"lea rax,[rsp] keep", [] { LoadEffectiveAddress(rax, AddressExpr(rsp), true); },
         hex("48 89 E0")},
        {"lea rax,[rsp+16] keep", [] { LoadEffectiveAddress(rax, rsp + 16, true); },
         hex("48 8D 44 24 10")},
        {"lea rax,[rcx+rdx]", [] { LoadEffectiveAddress(rax, rcx + rdx); },
         hex("48 89 C8 48 01 D0")},
        {"lea rdx,[rcx+rdx]", [] { LoadEffectiveAddress(rdx, rcx + rdx); }, hex("48 8D 14 11")},
        {"lea rax,[rcx+rdx] keep", [] { LoadEffectiveAddress(rax, rcx + rdx, true); },
         hex("48 8D 04 11")},
        {"lea rax,[rcx+rdx+4]", [] { LoadEffectiveAddress(rax, rcx + rdx + 4); },
         hex("48 8D 44 11 04")},
        {"lea al,[rsi]", [] { LoadEffectiveAddress(al, AddressExpr(rsi)); }, hex("40 88 F0")},
        // ---- groups ----
        {"add eax,1000", [] { ADD(eax, 1000); }, hex("05 E8 03 00 00")},
        {"add ecx,1000", [] { ADD(ecx, 1000); }, hex("81 C1 E8 03 00 00")},
        {"add ecx,100", [] { ADD(ecx, 100); }, hex("83 C1 64")},
        {"add al,1", [] { ADD(al, 1); }, hex("04 01")},
        {"add rax,1000", [] { ADD(rax, 1000); }, hex("48 05 E8 03 00 00")},
        {"add rsp,0", [] { ADD(rsp, 0); }, hex("48 83 C4 00")},
        {"sub rsp,160", [] { SUB(rsp, 160); }, hex("48 81 EC A0 00 00 00")},
        {"cmp r10d,-1", [] { CMP(r10d, -1); }, hex("41 83 FA FF")},
        {"and ax,0x100", [] { AND(ax, 0x100); }, hex("66 25 00 01")},
        {"and cx,1", [] { AND(cx, 1); }, hex("66 83 E1 01")},
        {"xor cl,0x80", [] { XOR(cl, -128); }, hex("80 F1 80")},
        {"or rax,rcx", [] { OR(rax, rcx); }, hex("48 09 C8")},
        {"adc edx,r9d", [] { ADC(edx, r9d); }, hex("44 11 CA")},
        {"sbb spl,al", [] { SBB(spl, al); }, hex("40 18 C4")},
        {"sub [rax+4],edx", [] { SUB(Mem(4, rax + 4), edx); }, hex("29 50 04")},
        {"add edx,[rsi]", [] { ADD(edx, Mem(4, rsi)); }, hex("03 16")},
        {"cmp byte [rdi],3", [] { CMP(Mem(1, rdi), 3); }, hex("80 3F 03")},
        {"add dword [rbx],1000", [] { ADD(Mem(4, rbx), 1000); }, hex("81 03 E8 03 00 00")},
        {"add qword [rbx],1", [] { ADD(Mem(8, rbx), 1); }, hex("48 83 03 01")},
        {"sub word [rbx],300", [] { SUB(Mem(2, rbx), 300); }, hex("66 81 2B 2C 01")},
        {"shl eax,0", [] { SHL(eax, 0); }, {}},
        {"shl eax,1", [] { SHL(eax, 1); }, hex("D1 E0")},
        {"shl eax,3", [] { SHL(eax, 3); }, hex("C1 E0 03")},
        {"sar r11,63", [] { SAR(r11, 63); }, hex("49 C1 FB 3F")},
        {"shr edx,cl", [] { SHR(edx); }, hex("D3 EA")},
        {"rol al,2", [] { ROL(al, 2); }, hex("C0 C0 02")},
        {"ror ax,1", [] { ROR(ax, 1); }, hex("66 D1 C8")},
        {"not eax", [] { NOT(eax); }, hex("F7 D0")},
        {"neg r9", [] { NEG(r9); }, hex("49 F7 D9")},
        {"mul ecx", [] { MUL(ecx); }, hex("F7 E1")},
        {"idiv dword [rax]", [] { IDIV(Mem(4, rax)); }, hex("F7 38")},
        {"test eax,1", [] { Test(eax, 1); }, hex("A9 01 00 00 00")},
        {"test al,1", [] { Test(al, 1); }, hex("A8 01")},
        {"test rax,1", [] { Test(rax, 1); }, hex("48 A9 01 00 00 00")},
        {"test ecx,1", [] { Test(ecx, 1); }, hex("F7 C1 01 00 00 00")},
        {"test cl,1", [] { Test(cl, 1); }, hex("F6 C1 01")},
        {"test dword [rax],0x10", [] { Test(Mem(4, rax), 0x10); }, hex("F7 00 10 00 00 00")},
        {"test byte [rax+1],4", [] { Test(Mem(1, rax + 1), 4); }, hex("F6 40 01 04")},
        {"test rax,rax", [] { Test(rax, rax); }, hex("48 85 C0")},
        {"inc eax", [] { Inc(eax); }, hex("FF C0")},
        {"inc al", [] { Inc(al); }, hex("FE C0")},
        {"dec r8b", [] { Dec(r8b); }, hex("41 FE C8")},
        {"dec rdx", [] { Dec(rdx); }, hex("48 FF CA")},
        // ---- stack, calls, jumps ----
        {"push rbp", [] { Push(rbp); }, hex("55")},
        {"push r12", [] { Push(r12); }, hex("41 54")},
        {"pop r15", [] { Pop(r15); }, hex("41 5F")},
        {"pop rbx", [] { Pop(rbx); }, hex("5B")},
        {"ret", [] { Ret(); }, hex("C3")},
        {"leave", [] { Leave(); }, hex("C9")},
        {"call rax", [] { CallReg(rax); }, hex("FF D0")},
        {"call r11", [] { CallReg(r11); }, hex("41 FF D3")},
        {"jmp rax", [] { JmpReg(rax); }, hex("FF E0")},
        {"call [rax+8]", [] { CallMem(Mem(8, rax + 8)); }, hex("FF 50 08")},
        {"jmp [r9]", [] { JmpMem(Mem(8, r9)); }, hex("41 FF 21")},
        {"call known", [=] { CallKnown(at(fn)); }, hex("E8") + le32(0x3000 - 5)},
        {"jmp -128 short", [=] { JmpKnown(at(b + 2 - 128)); }, hex("EB 80")},
        {"jmp +127 short", [=] { JmpKnown(at(b + 2 + 127)); }, hex("EB 7F")},
        {"jmp -129 near", [=] { JmpKnown(at(b + 2 - 129)); }, hex("E9") + le32(2 - 129 - 5)},
        {"jmp +128 near", [=] { JmpKnown(at(b + 2 + 128)); }, hex("E9") + le32(2 + 128 - 5)},
        {"jne +8 short", [=] { JumpToKnownTarget(condNE, at(b + 10)); }, hex("75 08")},
        {"je near", [=] { JumpToKnownTarget(condE, at(b + 200)); }, hex("0F 84") + le32(194)},
        {"jrel32", [] { JumpRel32(condAlways, 0x100); }, hex("E9 00 01 00 00")},
        {"jg rel32", [] { JumpRel32(condG, -6); }, hex("0F 8F FA FF FF FF")},
        {"patch short",
         [] {
             const JumpPatch p = JumpPatch::Create(1, condAlways);
             for (int i = 0; i < 10; ++i)
                 Write8(0x90);
             p.SetTarget(1);
         },
         hex("EB 0A 90 90 90 90 90 90 90 90 90 90")},
        {"patch near jl",
         [] {
             const JumpPatch p = JumpPatch::Create(4, condL);
             Write8(0x90);
             Write8(0x90);
             Write8(0x90);
             p.SetTarget(4);
         },
         hex("0F 8C 03 00 00 00 90 90 90")},
        {"patch near jmp",
         [] {
             const JumpPatch p = JumpPatch::Create(4, condAlways);
             p.SetTarget(4);
         },
         hex("E9 00 00 00 00")},
        {"host call swap", [=] { EmitHostCall(at(fn), edx, ecx); },
         hex("52 89 CA 59 E8") + le32(0x3000 - 9)},
        {"host call 32", [=] { EmitHostCall(at(fn), eax, ebx); },
         hex("89 C1 89 DA E8") + le32(0x3000 - 9)},
        {"host call a2 in rcx", [=] { EmitHostCall(at(fn), rdi, rcx); },
         hex("48 89 CA 48 89 F9 E8") + le32(0x3000 - 11)},
        {"host call in place", [=] { EmitHostCall(at(fn), rcx, rdx); },
         hex("E8") + le32(0x3000 - 5)},
        {"host call imm", [=] { EmitHostCall(at(fn), 5, eax); },
         hex("89 C2 B9 05 00 00 00 E8") + le32(0x3000 - 12)},
        {"host call imm -1", [=] { EmitHostCall(at(fn), -1); },
         hex("48 C7 C1 FF FF FF FF E8") + le32(0x3000 - 12)},
        {"host call mem", [=] { EmitHostCall(at(fn), Mem(4, rax + 8)); },
         hex("8B 48 08 E8") + le32(0x3000 - 8)},
        {"host call far via rbx", [=] { EmitHostCall(at(farBase + 64)); }, hex("48 8D 43 40 FF D0"),
         false, farBase},
        // ---- SIMD ----
        {"sse addps 3-op", [] { Simd(ops::ADDPS, xmm1, xmm2, xmm3); }, hex("0F 28 CA 0F 58 CB")},
        {"sse addps swap", [] { Simd(ops::ADDPS, xmm1, xmm2, xmm1); }, hex("0F 58 CA")},
        {"sse addps 2-op", [] { Simd(ops::ADDPS, xmm1, xmm2); }, hex("0F 58 CA")},
        {"avx vaddps exchange", [] { Simd(ops::ADDPS, xmm1, xmm2, xmm9); }, hex("C5 B0 58 CA"),
         true},
        {"avx vsubps 3-byte", [] { Simd(ops::SUBPS, xmm1, xmm2, xmm9); }, hex("C4 C1 68 5C C9"),
         true},
        {"avx vaddps ymm", [] { Simd(ops::ADDPS, ymm1, ymm2, ymm3); }, hex("C5 EC 58 CB"), true},
        {"avx copy xmm1<-xmm9", [] { MoveVector(movPs, xmm1, xmm9); }, hex("C5 78 29 C9"), true},
        {"sse copy xmm1<-xmm9", [] { MoveVector(movPs, xmm1, xmm9); }, hex("41 0F 28 C9")},
        {"sse copy dq is movaps", [] { MoveVector(movDq, xmm2, xmm3); }, hex("0F 28 D3")},
        {"avx copy dq", [] { MoveVector(movDq, xmm2, xmm3); }, hex("C5 F9 6F D3"), true},
        {"copy self", [] { MoveVector(movPs, xmm4, xmm4); }, {}},
        {"sse load [rax] movups", [] { MoveVector(movPs, xmm1, Mem(16, rax)); }, hex("0F 10 08")},
        {"sse load [rax] aligned set", [] { MoveVector(movAlignedPs, xmm1, Mem(16, rax)); },
         hex("0F 28 08")},
        {"sse load dq [rax]", [] { MoveVector(movDq, xmm1, Mem(16, rax)); }, hex("0F 10 08")},
        {"sse load aligned abs", [=] { MoveVector(movPs, xmm1, Mem(16, at(b + 0x800))); },
         hex("0F 28 0D") + le32(0x800 - 7)},
        {"sse load aligned abs, aligned set",
         [=] { MoveVector(movAlignedPs, xmm1, Mem(16, at(b + 0x800))); },
         hex("0F 28 0D") + le32(0x800 - 7)},
        {"sse load unaligned abs", [=] { MoveVector(movPs, xmm1, Mem(16, at(b + 0x808))); },
         hex("0F 10 0D") + le32(0x808 - 7)},
        {"sse store [rcx]", [] { MoveVector(movPs, Mem(16, rcx), xmm2); }, hex("0F 11 11")},
        {"avx load dq [rax]", [] { MoveVector(movDq, xmm1, Mem(16, rax)); }, hex("C5 FA 6F 08"),
         true},
        {"avx load aligned dq [rax]", [] { MoveVector(movAlignedDq, xmm1, Mem(16, rax)); },
         hex("C5 F9 6F 08"), true},
        {"avx store pd [r8]", [] { MoveVector(movPd, Mem(16, r8), xmm3); }, hex("C4 C1 79 11 18"),
         true},
        {"movd eax,xmm0", [] { MoveFromXmm(eax, xmm0); }, hex("66 0F 7E C0")},
        {"movq rax,xmm0", [] { MoveFromXmm(rax, xmm0); }, hex("66 48 0F 7E C0")},
        {"vmovd eax,xmm0", [] { MoveFromXmm(eax, xmm0); }, hex("C5 F9 7E C0"), true},
        {"vmovq rax,xmm0", [] { MoveFromXmm(rax, xmm0); }, hex("C4 E1 F9 7E C0"), true},
        {"movd xmm1,[rcx]", [] { MoveToXmm(xmm1, Mem(4, rcx)); }, hex("66 0F 6E 09")},
        {"movd xmm9,r10d", [] { MoveToXmm(xmm9, r10d); }, hex("66 45 0F 6E CA")},
        {"psrld imm sse", [] { SimdShift(ops::PSRLD_I, xmm3, xmm5, 4); },
         hex("66 0F 6F DD 66 0F 72 D3 04")},
        {"psrld imm avx", [] { SimdShift(ops::PSRLD_I, xmm3, xmm5, 4); }, hex("C5 E1 72 D5 04"),
         true},
        {"pslld xmm9 imm sse", [] { SimdShift(ops::PSLLD_I, xmm9, xmm9, 1); },
         hex("66 41 0F 72 F1 01")},
        {"pshufd sse", [] { SimdImm(ops::PSHUFD, xmm0, xmm1, 0x1B); }, hex("66 0F 70 C1 1B")},
        {"pshufd avx", [] { SimdImm(ops::PSHUFD, xmm0, xmm1, 0x1B); }, hex("C5 F9 70 C1 1B"), true},
        {"blendps sse", [] { SimdImm(ops::BLENDPS, xmm1, xmm2, 5); }, hex("66 0F 3A 0C CA 05")},
        {"blendps avx", [] { SimdImm(ops::BLENDPS, xmm1, xmm2, 5); }, hex("C4 E3 71 0C CA 05"),
         true},
        {"blendps rip imm", [=] { SimdImm(ops::BLENDPS, xmm1, xmm1, Mem(16, at(b + 0x800)), 5); },
         hex("66 0F 3A 0C 0D") + le32(0x800 - 10) + hex("05")},
        {"cmpltps", [] { SimdCmp(ops::CMPPS, cmpLT, xmm0, xmm0, xmm1); }, hex("0F C2 C1 01")},
        {"cmpnless avx", [] { SimdCmp(ops::CMPSS, cmpNLE, xmm0, xmm1, xmm2); },
         hex("C5 F2 C2 C2 06"), true},
        {"movss 3-op", [] { MoveSS(xmm1, xmm2, xmm3); }, hex("0F 28 CA F3 0F 10 CB")},
        {"movss same", [] { MoveSS(xmm1, xmm1, xmm1); }, {}},
        {"movss copy", [] { MoveSS(xmm1, xmm2, xmm2); }, hex("0F 28 CA")},
        {"movss copy avx ext", [] { MoveSS(xmm1, xmm9, xmm9); }, hex("C5 78 29 C9"), true},
        {"vmovss store form", [] { MoveSS(xmm1, xmm2, xmm9); }, hex("C5 6A 11 C9"), true},
        {"vmovss", [] { MoveSS(xmm1, xmm2, xmm3); }, hex("C5 EA 10 CB"), true},
        {"movss load", [] { MoveSSLoad(xmm0, Mem(4, rcx)); }, hex("F3 0F 10 01")},
        {"movss store", [] { MoveSSStore(Mem(4, rcx), xmm2); }, hex("F3 0F 11 11")},
        {"pxor xmm8", [] { Simd(ops::PXOR, xmm8, xmm8); }, hex("66 45 0F EF C0")},
        {"pand copy movdqa", [] { Simd(ops::PAND, xmm1, xmm2, xmm3); },
         hex("66 0F 6F CA 66 0F DB CB")},
        {"maxpd copy movapd", [] { Simd(ops::MAXPD, xmm1, xmm2, xmm3); },
         hex("66 0F 28 CA 66 0F 5F CB")},
        {"pminsd 0F38", [] { Simd(ops::PMINSD, xmm1, xmm10); }, hex("66 41 0F 38 39 CA")},
        {"addps mem comm", [] { Simd(ops::ADDPS, xmm1, xmm2, Mem(16, rax)); },
         hex("0F 28 08 0F 58 CA")},
        {"subps mem", [] { Simd(ops::SUBPS, xmm1, xmm2, Mem(16, rax)); }, hex("0F 28 CA 0F 5C 08")},
        {"vaddps mem", [] { Simd(ops::ADDPS, xmm1, xmm2, Mem(16, rax + 16)); },
         hex("C5 E8 58 48 10"), true},
        {"vaddps [r8]", [] { Simd(ops::ADDPS, xmm1, Mem(16, r8)); }, hex("C4 C1 70 58 08"), true},
        {"vmulps sib ext index", [] { Simd(ops::MULPS, xmm0, Mem(16, r9 * 4 + rax)); },
         hex("C4 A1 78 59 04 88"), true},
        {"ldmxcsr", [] { Ldmxcsr(Mem(4, rax)); }, hex("0F AE 10")},
        {"stmxcsr", [] { Stmxcsr(Mem(4, rsp + 8)); }, hex("0F AE 5C 24 08")},
        {"vzeroupper", [] { Vzeroupper(); }, hex("C5 F8 77")},
        {"blendvps sse", [] { BlendV(ops::BLENDVPS, xmm1, xmm1, xmm2, xmm0); },
         hex("66 0F 38 14 CA")},
        {"blendvps avx", [] { BlendV(ops::BLENDVPS, xmm1, xmm2, xmm3, xmm4); },
         hex("C4 E3 69 4A CB 40"), true},
        {"movhps store", [] { MoveHalfStore(ops::MOVHPS, Mem(8, rax), xmm1); }, hex("0F 17 08")},
        {"sqrtps single source", [] { Simd(ops::SQRTPS, xmm1, xmm2); }, hex("0F 51 CA")},
        {"vsqrtps single source", [] { Simd(ops::SQRTPS, xmm1, xmm2); }, hex("C5 F8 51 CA"), true},
        {"ADD object carries addps", [] { Simd(ADD.ps, xmm0, xmm1); }, hex("0F 58 C1")},
        {"XOR object carries pxor", [] { Simd(XOR.pi, xmm0, xmm1); }, hex("66 0F EF C1")},
        // ---- far addresses ----
        {"complex below 2G",
         [] { Mov(eax, Mem(4, ComplexAddress(rcx, at(0x10000), AddressExpr(rax)))); },
         hex("8B 80 00 00 01 00")},
        {"complex rbx base",
         [=] { Mov(eax, Mem(4, ComplexAddress(rcx, at(farBase + 0x20), AddressExpr(rax)))); },
         hex("8B 44 03 20"), false, farBase},
        {"complex lea",
         [=] { Mov(eax, Mem(4, ComplexAddress(rcx, at(b + 0x800), AddressExpr(rax)))); },
         hex("48 8D 0D") + le32(0x800 - 7) + hex("8B 04 01")},
        {"far lea +100", [=] { LoadFarAddress(rax, at(b + 100)); }, hex("48 8D 05 5D 00 00 00")},
        {"far mov imm64", [=] { LoadFarAddress(rax, at(farBase)); },
         hex("48 B8") + le32(farBase) + le32(farBase >> 32)},
        {"far via rbx base", [=] { LoadFarAddress(rcx, at(farBase + 8)); }, hex("48 8D 4B 08"),
         false, farBase},
        {"far rbx itself", [=] { LoadFarAddress(rbx, at(nearBase)); },
         hex("48 8D 1D") + le32(0x2000 - 7), false, nearBase},
        // ---- entry and exit code ----
        {"frame save-rbp", [] { StackFrameScope frame(false, true, 0); },
         framePrologueSse() + frameEpilogueSse()},
        {"frame pointer", [] { StackFrameScope frame(true, false, 0); },
         hex("55 48 89 E5") + withoutFirst(framePrologueSse()) + withoutLast(frameEpilogueSse()) +
             hex("C9")},
        {"frame without rbp, extra 8", [] { StackFrameScope frame(false, false, 8); },
         withoutFirst(framePrologueSse()) + withoutLast(frameEpilogueSse())},
    };
    return t;
}

} // namespace emittest
