// fastJumpSet / fastJumpTo for the System V x86-64 ABI. The buffer layout is
// FastJumpBuffer in orvex/common/FastJump.h.

#if defined(__SANITIZE_ADDRESS__) || defined(VX_SANITIZER_ADDRESS)
#define VX_JUMP_TELLS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_JUMP_TELLS_ASAN 1
#endif
#endif

    .text

    .globl  fastJumpSet
    .type   fastJumpSet, @function
    .p2align 4
fastJumpSet:
    .cfi_startproc
    movq    (%rsp), %rax            // return address
    movq    %rax, 0(%rdi)
    movq    %rbx, 8(%rdi)
    leaq    8(%rsp), %rax           // the stack pointer once this call has returned
    movq    %rax, 16(%rdi)
    movq    %rbp, 24(%rdi)
    movq    %r12, 32(%rdi)
    movq    %r13, 40(%rdi)
    movq    %r14, 48(%rdi)
    movq    %r15, 56(%rdi)
    stmxcsr 64(%rdi)
    fnstcw  68(%rdi)
    xorl    %eax, %eax
    ret
    .cfi_endproc
    .size   fastJumpSet, .-fastJumpSet

    .globl  fastJumpTo
    .type   fastJumpTo, @function
    .p2align 4
fastJumpTo:
    .cfi_startproc
#ifdef VX_JUMP_TELLS_ASAN
    // The skipped frames' stack poisoning must go before their memory is
    // reused. Keep the arguments across the call, with the stack aligned.
    pushq   %rdi
    .cfi_adjust_cfa_offset 8
    pushq   %rsi
    .cfi_adjust_cfa_offset 8
    subq    $8, %rsp
    .cfi_adjust_cfa_offset 8
    call    __asan_handle_no_return@PLT
    addq    $8, %rsp
    .cfi_adjust_cfa_offset -8
    popq    %rsi
    .cfi_adjust_cfa_offset -8
    popq    %rdi
    .cfi_adjust_cfa_offset -8
#endif
    movl    %esi, %eax              // the value fastJumpSet returns, 0 included
    movq    8(%rdi), %rbx
    movq    24(%rdi), %rbp
    movq    32(%rdi), %r12
    movq    40(%rdi), %r13
    movq    48(%rdi), %r14
    movq    56(%rdi), %r15
    ldmxcsr 64(%rdi)
    fldcw   68(%rdi)
    movq    16(%rdi), %rsp
    jmpq    *0(%rdi)
    .cfi_endproc
    .size   fastJumpTo, .-fastJumpTo

    .section .note.GNU-stack, "", @progbits
