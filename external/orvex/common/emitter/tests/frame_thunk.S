// Calls generated code the way the recompiler's callers do (Windows x64
// convention) with every register it must keep filled with a pattern, and
// reports which ones came back changed.
//
// uint64_t vx_frame_thunk(void* fn, uint64_t* out)   (System V)
//   out[0] = what fn returned in RAX
//   result: bit 0-7 RBX RBP RDI RSI R12 R13 R14 R15, bit 8-17 XMM6-XMM15,
//   bit 20 RSP, set when the register changed.
//
// void vx_probe_rsp(void)            (Windows x64; stores RSP at its entry)
// uint64_t vx_probed_rsp(void)       (System V)

    .intel_syntax noprefix
    .text

    .globl vx_frame_thunk
    .type vx_frame_thunk, @function
vx_frame_thunk:
    push rbp
    push rbx
    push r12
    push r13
    push r14
    push r15
    push rsi
    sub rsp, 32
    mov r11, rdi
    mov [rip + saved_rsp], rsp
    movabs rbx, 0x1111111111111101
    movabs rbp, 0x2222222222222202
    movabs rdi, 0x3333333333333303
    movabs rsi, 0x4444444444444404
    movabs r12, 0x5555555555555505
    movabs r13, 0x6666666666666606
    movabs r14, 0x7777777777777707
    movabs r15, 0x8888888888888808
    movdqu xmm6, [rip + patterns + 0]
    movdqu xmm7, [rip + patterns + 16]
    movdqu xmm8, [rip + patterns + 32]
    movdqu xmm9, [rip + patterns + 48]
    movdqu xmm10, [rip + patterns + 64]
    movdqu xmm11, [rip + patterns + 80]
    movdqu xmm12, [rip + patterns + 96]
    movdqu xmm13, [rip + patterns + 112]
    movdqu xmm14, [rip + patterns + 128]
    movdqu xmm15, [rip + patterns + 144]
    call r11
    mov rcx, [rsp + 32]
    mov [rcx], rax
    xor edx, edx

    .macro CHECK_GPR reg, pattern, bit
    movabs rax, \pattern
    cmp \reg, rax
    je 1f
    or edx, 1 << \bit
1:
    .endm
    CHECK_GPR rbx, 0x1111111111111101, 0
    CHECK_GPR rbp, 0x2222222222222202, 1
    CHECK_GPR rdi, 0x3333333333333303, 2
    CHECK_GPR rsi, 0x4444444444444404, 3
    CHECK_GPR r12, 0x5555555555555505, 4
    CHECK_GPR r13, 0x6666666666666606, 5
    CHECK_GPR r14, 0x7777777777777707, 6
    CHECK_GPR r15, 0x8888888888888808, 7

    .macro CHECK_XMM reg, offset, bit
    movdqu xmm0, [rip + patterns + \offset]
    pcmpeqb xmm0, \reg
    pmovmskb eax, xmm0
    cmp eax, 0xFFFF
    je 1f
    or edx, 1 << \bit
1:
    .endm
    CHECK_XMM xmm6, 0, 8
    CHECK_XMM xmm7, 16, 9
    CHECK_XMM xmm8, 32, 10
    CHECK_XMM xmm9, 48, 11
    CHECK_XMM xmm10, 64, 12
    CHECK_XMM xmm11, 80, 13
    CHECK_XMM xmm12, 96, 14
    CHECK_XMM xmm13, 112, 15
    CHECK_XMM xmm14, 128, 16
    CHECK_XMM xmm15, 144, 17

    cmp rsp, [rip + saved_rsp]
    je 1f
    or edx, 1 << 20
1:
    mov eax, edx
    add rsp, 32
    pop rsi
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbx
    pop rbp
    ret
    .size vx_frame_thunk, . - vx_frame_thunk

    .globl vx_probe_rsp
    .type vx_probe_rsp, @function
vx_probe_rsp:
    mov [rip + probed_rsp], rsp
    ret
    .size vx_probe_rsp, . - vx_probe_rsp

    .globl vx_probed_rsp
    .type vx_probed_rsp, @function
vx_probed_rsp:
    mov rax, [rip + probed_rsp]
    ret
    .size vx_probed_rsp, . - vx_probed_rsp

    .section .rodata
    .balign 16
patterns:
    .quad 0x0606060606060606, 0xF6F6F6F6F6F6F6F6
    .quad 0x0707070707070707, 0xF7F7F7F7F7F7F7F7
    .quad 0x0808080808080808, 0xF8F8F8F8F8F8F8F8
    .quad 0x0909090909090909, 0xF9F9F9F9F9F9F9F9
    .quad 0x0A0A0A0A0A0A0A0A, 0xFAFAFAFAFAFAFAFA
    .quad 0x0B0B0B0B0B0B0B0B, 0xFBFBFBFBFBFBFBFB
    .quad 0x0C0C0C0C0C0C0C0C, 0xFCFCFCFCFCFCFCFC
    .quad 0x0D0D0D0D0D0D0D0D, 0xFDFDFDFDFDFDFDFD
    .quad 0x0E0E0E0E0E0E0E0E, 0xFEFEFEFEFEFEFEFE
    .quad 0x0F0F0F0F0F0F0F0F, 0xFFFFFFFFFFFFFFF0

    .bss
    .balign 8
saved_rsp:
    .quad 0
probed_rsp:
    .quad 0

    .section .note.GNU-stack, "", @progbits
