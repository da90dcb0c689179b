// Test helpers for the context jump, in assembly so that the callee-saved
// registers hold known values across fastJumpSet and fastJumpTo.

    .text

// int fastJumpProbe(FastJumpBuffer* buffer, uint64_t* out)
// Fills RBX, RBP, R12-R15, MXCSR and the x87 control word with patterns,
// calls fastJumpSet, and on its first return calls fastJumpClobberAndJump,
// which changes them all and jumps back with the value 7. On the second
// return it stores what the registers hold: out[0..5] RBX, RBP, R12-R15,
// out[6] the stack pointer at the first return, out[7] at the second,
// out[8] MXCSR, out[9] the x87 control word. Returns the second result.
    .globl  fastJumpProbe
    .type   fastJumpProbe, @function
fastJumpProbe:
    pushq   %rbx
    pushq   %rbp
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    subq    $40, %rsp               // 16-byte aligned for the calls
    movq    %rdi, 0(%rsp)           // buffer
    movq    %rsi, 8(%rsp)           // out
    stmxcsr 16(%rsp)                // the caller's MXCSR
    fnstcw  20(%rsp)                // the caller's x87 control word
    movl    $0x7F80, 24(%rsp)       // round toward zero, all exceptions masked
    ldmxcsr 24(%rsp)
    movw    $0x0F7F, 28(%rsp)       // x87: round toward zero, 64-bit precision
    fldcw   28(%rsp)
    movabsq $0x1111111111111111, %rbx
    movabsq $0x2222222222222222, %rbp
    movabsq $0x3333333333333333, %r12
    movabsq $0x4444444444444444, %r13
    movabsq $0x5555555555555555, %r14
    movabsq $0x6666666666666666, %r15
    movq    0(%rsp), %rdi
    call    fastJumpSet
    testl   %eax, %eax
    jnz     .Lsecond
    movq    8(%rsp), %rcx
    movq    %rsp, 48(%rcx)
    movq    0(%rsp), %rdi
    call    fastJumpClobberAndJump
    ud2
.Lsecond:
    movq    8(%rsp), %rcx
    movq    %rbx, 0(%rcx)
    movq    %rbp, 8(%rcx)
    movq    %r12, 16(%rcx)
    movq    %r13, 24(%rcx)
    movq    %r14, 32(%rcx)
    movq    %r15, 40(%rcx)
    movq    %rsp, 56(%rcx)
    stmxcsr 64(%rcx)
    fnstcw  72(%rcx)
    ldmxcsr 16(%rsp)
    fldcw   20(%rsp)
    addq    $40, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbp
    popq    %rbx
    ret
    .size   fastJumpProbe, .-fastJumpProbe

// Changes every saved register and the control words, moves the stack
// pointer, then jumps with the value 7.
    .type   fastJumpClobberAndJump, @function
fastJumpClobberAndJump:
    subq    $56, %rsp
    movabsq $0xAAAAAAAAAAAAAAAA, %rbx
    movabsq $0xBBBBBBBBBBBBBBBB, %rbp
    movabsq $0xCCCCCCCCCCCCCCCC, %r12
    movabsq $0xDDDDDDDDDDDDDDDD, %r13
    movabsq $0xEEEEEEEEEEEEEEEE, %r14
    movabsq $0xFFFFFFFFFFFFFFFF, %r15
    movl    $0x1F80, 0(%rsp)
    ldmxcsr 0(%rsp)
    movw    $0x037F, 8(%rsp)
    fldcw   8(%rsp)
    movl    $7, %esi
    call    fastJumpTo
    ud2
    .size   fastJumpClobberAndJump, .-fastJumpClobberAndJump

    .section .note.GNU-stack, "", @progbits
