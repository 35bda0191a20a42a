// Saved execution contexts of user-mode threads: the registers the x86-64
// calling convention makes callee-saved, the stack pointer and the resume
// address, eight words in all. A switch saves one context and resumes
// another without entering the kernel: no signal mask and no floating-point
// control state travel with a context, so code must not change either and
// expect it to follow a user-mode thread to another OS thread.
#pragma once

#include <cstddef>

#include "mos_types.h"

// Word numbers. The frame pointer sits where the backtrace of a suspended
// user-mode thread starts its walk.
#define MOS_JMP__RBX 0
#define MOS_JMP__RSP 1
#define MOS_JMP__RBP 2
#define MOS_JMP__R12 3
#define MOS_JMP__R13 4
#define MOS_JMP__R14 5
#define MOS_JMP__R15 6
#define MOS_JMP__RIP 7
#define MOS_JMP__NUM_WORDS 8

typedef struct _MosJmpBuf {
    UINT64 words[MOS_JMP__NUM_WORDS];
} MosJmpBuf;

static_assert(sizeof(MosJmpBuf) == 64, "a context is eight words");
static_assert(offsetof(MosJmpBuf, words[MOS_JMP__RSP]) == 8, "the assembly reads the stack pointer here");
static_assert(offsetof(MosJmpBuf, words[MOS_JMP__RBP]) == 16, "the assembly reads the frame pointer here");
static_assert(offsetof(MosJmpBuf, words[MOS_JMP__RIP]) == 56, "the assembly reads the resume address here");

typedef void (*PMosJmp_EntryFunc)(void *pArg);

extern "C" {
// Saves the caller's context in *pCtx and returns 0; returns again, with 1,
// each time the context is resumed.
int mos_Setjmp(MosJmpBuf *pCtx) __attribute__((returns_twice, nothrow));

// Saves the caller's context in *pCtx as it will be when this call has
// returned, then runs pFunc(pArg) in the call's place. pFunc must not
// return; it leaves the stack by resuming another context. This call
// returns when *pCtx is resumed, as an ordinary call returns: the
// callee-saved registers and the stack as they were, the others undefined.
void mos_SaveAndCall(MosJmpBuf *pCtx, PMosJmp_EntryFunc pFunc, void *pArg) __attribute__((nothrow));

// Makes *pCtx the first context of a fresh stack whose highest usable
// address is pStackTop (rounded down to 16 bytes): resuming it calls pEntry(pArg)
// with the stack pointer aligned as at any call and a zero frame pointer, so
// that frame walks end there. pEntry must never return.
void mos_JmpInitContext(MosJmpBuf *pCtx, void *pStackTop, PMosJmp_EntryFunc pEntry, void *pArg)
    __attribute__((nothrow));
}

// Resumes *pCtx: the registers and stack pointer are restored, the resume
// address is written onto the top of the saved stack and returned through,
// so the matching mos_Setjmp returns 1 whatever value is, and a
// mos_SaveAndCall returns. Inline, so that no call of its own comes between
// a save and the switch: a context saved by mos_SaveAndCall and resumed
// from the pFunc of another mos_SaveAndCall at the same call site then
// returns to the address the processor predicts.
[[noreturn]] static inline __attribute__((always_inline)) void mos_Longjmp(const MosJmpBuf *pCtx, int value)
{
    (void)value;
    // The registers overwritten are not declared: nothing of this frame runs
    // again. The memory clobber makes every store before it happen first.
    __asm__ volatile("movq 0(%0), %%rbx\n\t"
                     "movq 16(%0), %%rbp\n\t"
                     "movq 24(%0), %%r12\n\t"
                     "movq 32(%0), %%r13\n\t"
                     "movq 40(%0), %%r14\n\t"
                     "movq 48(%0), %%r15\n\t"
                     "movq 8(%0), %%rsp\n\t"
                     "pushq 56(%0)\n\t"
                     "movl $1, %%eax\n\t"
                     "ret"
                     :
                     : "D"(pCtx)
                     : "memory");
    __builtin_unreachable();
}
