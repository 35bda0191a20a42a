// Context save and resume for user-mode threads; layout in mos_jmp.h.

    .text

// int mos_Setjmp(MosJmpBuf *pCtx /* rdi */)
    .globl mos_Setjmp
    .type mos_Setjmp, @function
    .p2align 4
mos_Setjmp:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    leaq 8(%rsp), %rax          // the stack pointer as the caller sees it after the return
    movq %rax, 8(%rdi)
    movq %rbp, 16(%rdi)
    movq %r12, 24(%rdi)
    movq %r13, 32(%rdi)
    movq %r14, 40(%rdi)
    movq %r15, 48(%rdi)
    movq (%rsp), %rax           // resume address: where this call returns to
    movq %rax, 56(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size mos_Setjmp, .-mos_Setjmp

// void mos_Longjmp(const MosJmpBuf *pCtx /* rdi */, int value /* esi, unused */)
    .globl mos_Longjmp
    .type mos_Longjmp, @function
    .p2align 4
mos_Longjmp:
    .cfi_startproc
    movq 0(%rdi), %rbx
    movq 16(%rdi), %rbp
    movq 24(%rdi), %r12
    movq 32(%rdi), %r13
    movq 40(%rdi), %r14
    movq 48(%rdi), %r15
    movq 8(%rdi), %rsp
    movl $1, %eax
    // A jump, not a push and a return: the return would never match a call
    // and costs a mispredicted return on every switch.
    jmpq *56(%rdi)
    .cfi_endproc
    .size mos_Longjmp, .-mos_Longjmp

// First code of a fresh stack (see mos_JmpInitContext): r12 holds the
// argument, r13 the entry function. The entry never returns; should it, the
// process stops here at once.
    .globl mos_JmpEntryStub
    .type mos_JmpEntryStub, @function
    .p2align 4
mos_JmpEntryStub:
    .cfi_startproc
    .cfi_undefined rip          // unwinders stop here: nothing called this frame
    xorl %ebp, %ebp
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size mos_JmpEntryStub, .-mos_JmpEntryStub

// void mos_JmpInitContext(MosJmpBuf *pCtx /* rdi */, void *pStackTop /* rsi */,
//                         PMosJmp_EntryFunc pEntry /* rdx */, void *pArg /* rcx */)
    .globl mos_JmpInitContext
    .type mos_JmpInitContext, @function
    .p2align 4
mos_JmpInitContext:
    .cfi_startproc
    andq $-16, %rsi
    xorl %eax, %eax
    movq %rax, 0(%rdi)
    movq %rsi, 8(%rdi)
    movq %rax, 16(%rdi)         // frame pointer 0 ends frame walks
    movq %rcx, 24(%rdi)         // r12: argument
    movq %rdx, 32(%rdi)         // r13: entry
    movq %rax, 40(%rdi)
    movq %rax, 48(%rdi)
    leaq mos_JmpEntryStub(%rip), %rax
    movq %rax, 56(%rdi)
    ret
    .cfi_endproc
    .size mos_JmpInitContext, .-mos_JmpInitContext

    .section .note.GNU-stack,"",@progbits
