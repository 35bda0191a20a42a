/*
 * Pairs a scheduler of exactly one OS thread with a single uthread that runs on it. Creation
 * starts the scheduler first and the uthread second, and teardown goes the other way: join the
 * uthread, then destroy the scheduler.
 */
#include "umt/mos_umt_bound.h"

#include "mos_assert.h"

// CPU numbers a bound thread accepts: the two 64-bit words of the
// configuration's masks.
#define MOS_UMT_BOUND__MAX_CPUS 128

Mos_RC mosUmtBound_CreateEx(MosUmt_Bound *pUmtBound, const char *pName, PMosUmt_StartFunc pStartFunc, void *pArg,
                            MosUmt_Allocator *pAlloc, BOOL bHighPrioThrds, MosUmtClassId classId)
{
    // Cleared first, so the handle is null on both failure returns.
    pUmtBound->hUmt = nullptr;
    Mos_RC rc = mosUmtSchedThrd_CreateEx(&pUmtBound->sched, pName, 1, 1, 0, bHighPrioThrds, FALSE);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Set before the uthread exists, so the threshold is already in place when pStartFunc begins.
    mosUmtSchedThrd_SetLivnessThresholdCK(&pUmtBound->sched.base, 0);
    pUmtBound->hUmt = mosUmt_CreateUThreadEx(pStartFunc, pArg, &pUmtBound->sched.base, pAlloc, TRUE, classId);
    if (pUmtBound->hUmt == nullptr) {
        mosUmtSchedThrd_Destroy(&pUmtBound->sched);
        return MOS_RC__NO_RESOURCES;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosUmtBound_Create(MosUmt_Bound *pUmtBound, const char *pName, PMosUmt_StartFunc pStartFunc, void *pArg,
                          MosUmt_Allocator *pAlloc, MosUmtClassId classId)
{
    return mosUmtBound_CreateEx(pUmtBound, pName, pStartFunc, pArg, pAlloc, FALSE, classId);
}

Mos_RC mosUmtBound_BindToCpu(MosUmt_Bound *pUmtBound, UINT32 cpu)
{
    // CPU 127 is the last one passed on; 128 is refused here.
    if (cpu >= MOS_UMT_BOUND__MAX_CPUS) {
        return MOS_RC__INVALID;
    }
    return mosOsThrd_BindToCpu(&pUmtBound->sched.pThrds[0].osThrd, cpu);
}

void mosUmtBound_Destroy(MosUmt_Bound *pUmtBound, BOOL bBlockOs)
{
    // The scheduler's thread must stay until the uthread has ended, since the uthread has no other
    // thread to run on.
    if (bBlockOs) {
        mosUmt_JoinSync(pUmtBound->hUmt);
    } else {
        mosUmt_JoinUThread(pUmtBound->hUmt);
    }
    pUmtBound->hUmt = nullptr;
    mosUmtSchedThrd_Destroy(&pUmtBound->sched);
}
