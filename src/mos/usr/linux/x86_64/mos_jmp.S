// Context save for user-mode threads; layout in mos_jmp.h, resumption
// (mos_Longjmp) inline there.

    .text

// Saves the callee-saved registers, the stack pointer as the caller sees it
// after the return, and the return address as the resume address, into the
// context at rdi. Only rax is changed.
.macro MOS_JMP_SAVE_CONTEXT
    movq %rbx, 0(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 8(%rdi)
    movq %rbp, 16(%rdi)
    movq %r12, 24(%rdi)
    movq %r13, 32(%rdi)
    movq %r14, 40(%rdi)
    movq %r15, 48(%rdi)
    movq (%rsp), %rax
    movq %rax, 56(%rdi)
.endm

// int mos_Setjmp(MosJmpBuf *pCtx /* rdi */)
    .globl mos_Setjmp
    .type mos_Setjmp, @function
    .p2align 4
mos_Setjmp:
    .cfi_startproc
    MOS_JMP_SAVE_CONTEXT
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size mos_Setjmp, .-mos_Setjmp

// void mos_SaveAndCall(MosJmpBuf *pCtx /* rdi */, PMosJmp_EntryFunc pFunc /* rsi */, void *pArg /* rdx */)
// pFunc runs in this call's place, with its return address: nothing but
// that one return address is pushed on the return-prediction stack between
// the save and the switch pFunc makes, so the return that resumes this
// context later is predicted.
    .globl mos_SaveAndCall
    .type mos_SaveAndCall, @function
    .p2align 4
mos_SaveAndCall:
    .cfi_startproc
    MOS_JMP_SAVE_CONTEXT
    movq %rdx, %rdi
    jmpq *%rsi
    .cfi_endproc
    .size mos_SaveAndCall, .-mos_SaveAndCall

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
