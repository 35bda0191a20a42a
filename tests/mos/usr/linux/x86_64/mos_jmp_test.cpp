#include <gtest/gtest.h>

#include <cstdint>

#include "usr/linux/x86_64/mos_jmp.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Each round in a frame of its own: nothing of the caller lives across the
// second return.
__attribute__((noinline)) void ResumeOnce(int value)
{
    MosJmpBuf ctx;
    volatile int returns = 0;
    volatile int kept = 41;
    int rc = mos_Setjmp(&ctx);
    returns = returns + 1;
    if (rc == 0) {
        kept = kept + 1;
        mos_Longjmp(&ctx, value);
    }
    EXPECT_EQ(rc, 1) << "value " << value;
    EXPECT_EQ(returns, 2);
    EXPECT_EQ(kept, 42);
}

TEST(JmpTest, ResumedContextReturnsOneWhateverValueIsPassedAndKeepsItsLocals)
{
    for (int value : {0, 1, 7}) {
        ResumeOnce(value);
    }
}

// What the function run by mos_SaveAndCall found.
struct SaveProbe {
    MosJmpBuf saved;
    int runs;
    uintptr_t returnAddress;
    uintptr_t frame;
};

__attribute__((noinline)) void ResumeSaved(void *pArg)
{
    SaveProbe *pProbe = static_cast<SaveProbe *>(pArg);
    pProbe->runs++;
    pProbe->returnAddress = (uintptr_t)__builtin_return_address(0);
    pProbe->frame = (uintptr_t)__builtin_frame_address(0);
    mos_Longjmp(&pProbe->saved, 0);
}

__attribute__((noinline)) void SaveAndResumeOnce(int seed)
{
    SaveProbe probe = {};
    // Values the compiler keeps in callee-saved registers or the frame
    // across the call; both must come back as they were.
    volatile int source = seed;
    int a = source * 3;
    int b = source + 11;
    int c = source ^ 0x5a;
    int d = source - 7;
    mos_SaveAndCall(&probe.saved, ResumeSaved, &probe);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(a, seed * 3);
    EXPECT_EQ(b, seed + 11);
    EXPECT_EQ(c, seed ^ 0x5a);
    EXPECT_EQ(d, seed - 7);
    // The function ran in the call's place: called from where the call
    // returns to, its frame right below the stack the call returns with.
    EXPECT_EQ(probe.returnAddress, probe.saved.words[MOS_JMP__RIP]);
    EXPECT_EQ(probe.frame, probe.saved.words[MOS_JMP__RSP] - 16);
}

TEST(JmpTest, SaveAndCallRunsTheFunctionInItsPlaceAndReturnsWhenTheContextIsResumed)
{
    for (int seed : {1, 1000, -5}) {
        SaveAndResumeOnce(seed);
    }
}

// What the entry of a fresh context found.
struct EntryProbe {
    MosJmpBuf back;
    uintptr_t frame;
    uintptr_t callerFrame;
    uintptr_t stackTop;
    uintptr_t stackBottom;
    // The address sanitizer is told about both switches.
    void *pFakeStack;
    const void *pCallerBottom;
    size_t callerSize;
};

__attribute__((noinline)) void ProbeEntry(void *pArg)
{
    EntryProbe *pProbe = static_cast<EntryProbe *>(pArg);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &pProbe->pCallerBottom, &pProbe->callerSize);
    __sanitizer_start_switch_fiber(nullptr, pProbe->pCallerBottom, pProbe->callerSize);
#endif
    pProbe->frame = (uintptr_t)__builtin_frame_address(0);
    pProbe->callerFrame = *(uintptr_t *)__builtin_frame_address(0);
    mos_Longjmp(&pProbe->back, 1);
}

__attribute__((noinline)) void RunFreshContext(uintptr_t skew)
{
    alignas(16) static UINT8 stack[16384];
    {
        EntryProbe probe = {};
        probe.stackBottom = (uintptr_t)stack;
        probe.stackTop = (uintptr_t)stack + sizeof(stack) - skew;
        MosJmpBuf fresh;
        mos_JmpInitContext(&fresh, (void *)probe.stackTop, ProbeEntry, &probe);
        EXPECT_EQ(fresh.words[MOS_JMP__RBP], 0u);
        if (mos_Setjmp(&probe.back) == 0) {
#if defined(__SANITIZE_ADDRESS__)
            __sanitizer_start_switch_fiber(&probe.pFakeStack, stack, sizeof(stack));
#endif
            mos_Longjmp(&fresh, 0);
        }
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_finish_switch_fiber(probe.pFakeStack, nullptr, nullptr);
#endif
        EXPECT_GT(probe.frame, probe.stackBottom) << "skew " << skew;
        EXPECT_LT(probe.frame, probe.stackTop) << "skew " << skew;
        // After the entry's own push of the frame pointer the frame is
        // 16-byte aligned exactly when the call was.
        EXPECT_EQ(probe.frame % 16, 0u) << "skew " << skew;
        EXPECT_EQ(probe.callerFrame, 0u) << "frame walks must end at the entry";
    }
}

TEST(JmpTest, FreshContextRunsItsEntryOnTheGivenStackAlignedAsACallWithAnEmptyFrameChain)
{
    // Odd tops: the context must round them down itself.
    for (uintptr_t skew : {0, 3, 8, 13}) {
        RunFreshContext(skew);
    }
}

} // namespace
