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

extern "C" {
// Saves the caller's context in *pCtx and returns 0; returns again, with 1,
// each time the context is resumed.
int mos_Setjmp(MosJmpBuf *pCtx) __attribute__((returns_twice, nothrow));
// Resumes *pCtx: the registers and stack pointer are restored and execution
// jumps to the resume address, so the matching mos_Setjmp returns 1 whatever
// value is.
[[noreturn]] void mos_Longjmp(const MosJmpBuf *pCtx, int value) __attribute__((nothrow));

typedef void (*PMosJmp_EntryFunc)(void *pArg);

// Makes *pCtx the first context of a fresh stack whose highest usable
// address is pStackTop (rounded down to 16 bytes): resuming it calls pEntry(pArg)
// with the stack pointer aligned as at any call and a zero frame pointer, so
// that frame walks end there. pEntry must never return.
void mos_JmpInitContext(MosJmpBuf *pCtx, void *pStackTop, PMosJmp_EntryFunc pEntry, void *pArg)
    __attribute__((nothrow));
}
