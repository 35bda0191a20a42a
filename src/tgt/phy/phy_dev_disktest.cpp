// The disk performance test of a device (see phy_dev.h).
#include <cstdlib>

#include "cont/cont.h"
#include "cont/cont_rud.h"
#include "mos_assert.h"
#include "phy/phy_dev_intern.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/mos_trace.h"

// ---- Disk test -------------------------------------------------------------------------------

static BOOL phyDev_TestIsWrite(UINT32 pattern)
{
    // Besides choosing the call that issues the I/O, the answer decides whether phyDev_TestIoCK
    // looks for combs before each step.
    return pattern == DEV_TEST_PATTERN_TYPE__WRITE_SEQ || pattern == DEV_TEST_PATTERN_TYPE__WRITE_RAND;
}

static BOOL phyDev_TestIsSequential(UINT32 pattern)
{
    return pattern == DEV_TEST_PATTERN_TYPE__WRITE_SEQ || pattern == DEV_TEST_PATTERN_TYPE__READ_SEQ;
}

// Sequential jobs advance their own cursor and go back to offsetInLbs when the next I/O would pass
// lastLB. Random ones scale the low 31 bits of r onto the region: with offsetInLbs 1000, lastLB
// 2000 and ioSizeLbs 100 the span is 900, and r = 0x40000000 gives 1000 + 450 = 1450. The span
// must not go below zero, which phyDev_TestStart ensures by refusing I/O sizes that do not fit
// behind teethOffsetInLbs.
UINT64 phyDev_TestNextOffset(PhyDev_TestJob *pJob, UINT32 pattern, UINT32 r)
{
    if (phyDev_TestIsSequential(pattern)) {
        UINT64 offset = pJob->nextOffset;
        if (offset + pJob->ioSizeLbs > pJob->lastLB) {
            offset = pJob->offsetInLbs;
        }
        pJob->nextOffset = offset + pJob->ioSizeLbs;
        return offset;
    }
    // Formed in 128 bits and never truncated: every LB of the largest device
    // can be drawn.
    UINT64 span = pJob->lastLB - pJob->ioSizeLbs - pJob->offsetInLbs;
    return pJob->offsetInLbs + (UINT64)(((unsigned __int128)span * (r & 0x7FFFFFFFu)) >> 31);
}

static void phyDev_TestJobEnd(PhyDev_TestJob *pJob)
{
    PhyDev_Test *pTest = pJob->pTest;
    // Added before the semaphore is raised, so that phyDev_TestEnd finds the full sum once it
    // holds a count from each job.
    __atomic_add_fetch(&pTest->numOfIos, pJob->doneCount, __ATOMIC_SEQ_CST);
    if (tgtInitParam_G.bDiskTestTrace) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Test sem increased to %u\n", mosUmtSem_GetCount(&pTest->sem) + 1);
    }
    // Last access to pTest by this job: after it phyDev_TestEnd may go on and destroy the
    // semaphore.
    mosUmtSem_Inc(&pTest->sem, 1);
}

// Both the first step and the completion of each I/O of a job: it judges the I/O that just ended,
// then ends the job or issues the next one with itself as callback. A job thus has at most one I/O
// in flight and raises the semaphore once, on whichever path ends it.
void phyDev_TestIoCK(MosAsyncObj *pAsyncObj)
{
    // The cast needs req.callerCK to sit at the very start of the job.
    PhyDev_TestJob *pJob = (PhyDev_TestJob *)pAsyncObj;
    PhyDev_Test *pTest = pJob->pTest;
    PhyDev *pDev = pJob->pDev;
    file_UpdateLastIoEndTick(pDev->pFile);
    if (tgtInitParam_G.bDiskTestTrace) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                  "devId %lx, doneCount %u, ioCount %u, ioSizeLbs %u, nextOffset %lu, offsetInLbs %lu, lastLB %lu\n",
                  pDev->lastTestResultsArr[0].devId, pJob->doneCount, pJob->ioCount, pJob->ioSizeLbs,
                  pJob->nextOffset, pJob->offsetInLbs, pJob->lastLB);
    }
    // A count of zero means the direct call from phyDev_TestStart, when no I/O has completed and
    // req holds no result yet.
    if (pJob->doneCount != 0) {
        BOOL bFailed = pJob->req.osRC != 0 || pJob->req.bytesIO != pJob->ioSizeLbs * 512u;
        if (bFailed || __atomic_load_n(&pDev->bAbortTest, __ATOMIC_RELAXED)) {
            // The flag is shared by the whole test, so one failed or aborted job makes the others
            // stop at their next completion.
            __atomic_store_n(&pTest->bIoErr, TRUE, __ATOMIC_SEQ_CST);
        }
    }
    BOOL bWrite = phyDev_TestIsWrite(pTest->pattern);
    MosTicks_Cnt elapsed = mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pTest->sTime);
    // The time limit is looked at only between I/Os, so an I/O already issued runs to its end even
    // when that is past the limit.
    if (__atomic_load_n(&pTest->bIoErr, __ATOMIC_SEQ_CST) || pJob->doneCount >= pJob->ioCount ||
        elapsed > pTest->limitInTicks || !tgtInitParam_G.bPhyDevIoEnabled) {
        phyDev_TestJobEnd(pJob);
        return;
    }
    UINT64 offset = phyDev_TestNextOffset(pJob, pTest->pattern, (UINT32)lrand48());
    if (pTest->pIssueHook != nullptr) {
        pTest->pIssueHook(pJob, offset);
    }
    // A comb that arrives while a write test runs must not be overwritten:
    // looked at right before each write, not once the one before completed.
    if (bWrite && __atomic_load_n(&pDev->devComb.curNumOfCombs, __ATOMIC_SEQ_CST) != 0) {
        __atomic_store_n(&pTest->bIoErr, TRUE, __ATOMIC_SEQ_CST);
        phyDev_TestJobEnd(pJob);
        return;
    }
    // Set before the I/O is issued, because its completion may run at once and reads doneCount.
    pJob->doneCount++;
    pJob->lastIoOffset = offset;
    Mos_RC rc = bWrite ? file_WriteZeroAsync(pDev->pFile, &pJob->req, phyDev_TestIoCK, offset, pJob->ioSizeLbs, FALSE,
                                             FILE_IO_TYPE__GENERAL)
                       : file_ReadAsync(pDev->pFile, &pJob->req, phyDev_TestIoCK, pJob->pBuff, offset,
                                        pJob->ioSizeLbs, FALSE, FILE_IO_TYPE__GENERAL);
    // Without a pending I/O no completion will come, so the job has to end here or phyDev_TestEnd
    // would wait for it forever.
    if (rc != MOS_RC__PENDING) {
        // A device that refuses I/O (it failed before) ends the test with an
        // error result rather than the process.
        __atomic_store_n(&pTest->bIoErr, TRUE, __ATOMIC_SEQ_CST);
        phyDev_TestJobEnd(pJob);
    }
}

Mos_RC phyDev_TestStart(PhyDev *pDev, PhyDev_Test *pTest, UINT32 pattern, UINT32 ioSizeLbs, UINT64 totalIoSizeLbs,
                        UINT32 limitInSeconds, UINT32 testNum)
{
    UINT32 numOfJobs = (UINT32)tgtInitParam_G.diskTestNumJobs;
    // Checked before anything is changed: a refused test takes no lock and no buffer, so
    // phyDev_TestEnd must not be called for it.
    if (ioSizeLbs == 0 || ioSizeLbs > PHY_DEV_TEST__MAX_IO_SIZE_LBS || numOfJobs == 0 ||
        numOfJobs > PHY_DEV_TEST__MAX_JOBS || testNum == 0 || pattern < DEV_TEST_PATTERN_TYPE__WRITE_SEQ ||
        pattern > DEV_TEST_PATTERN_TYPE__READ_RAND || pDev->teethOffsetInLbs + ioSizeLbs >= pDev->totalSizeInLbs) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Disk test refused: pattern %u ioSizeLbs %u jobs %u testNum %u\n",
                  pattern, ioSizeLbs, numOfJobs, testNum);
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    // The total is split evenly over the jobs and rounded down, with at least one I/O each:
    // 1048576 LB in I/Os of 8 LB by 32 jobs makes 4096 I/Os per job.
    UINT64 ioCount = totalIoSizeLbs / ((UINT64)ioSizeLbs * numOfJobs);
    if (ioCount == 0) {
        ioCount = 1;
    }
    if (ioCount > 0xFFFFFFFFull) {
        ioCount = 0xFFFFFFFFull;
    }
    // The two result slots are used in turn, so the previous test's result stays in place while
    // this one runs.
    pDev->nextTest = 1 - pDev->nextTest;
    memset(&pDev->lastTestResultsArr[pDev->nextTest], 0, sizeof(MultiDevTestResult));
    // Shared by every job until phyDev_TestEnd takes it back.
    StmpScratch buff(PHY_DEV_TEST__MAX_IO_SIZE_LBS, TRUE);
    void *pBuff = buff.Release();
    // Held until phyDev_TestEnd unlocks the file; the combs are counted under it, and a device
    // that has any gets the matching read test instead of a write test.
    file_Lock(pDev->pFile);
    if (__atomic_load_n(&pDev->devComb.curNumOfCombs, __ATOMIC_SEQ_CST) != 0) {
        if (pattern == DEV_TEST_PATTERN_TYPE__WRITE_SEQ) {
            pattern = DEV_TEST_PATTERN_TYPE__READ_SEQ;
        } else if (pattern == DEV_TEST_PATTERN_TYPE__WRITE_RAND) {
            pattern = DEV_TEST_PATTERN_TYPE__READ_RAND;
        }
    }
    // The hook is set by the caller before the start and has to outlive the clearing of the
    // record.
    void (*pIssueHook)(PhyDev_TestJob *, UINT64) = pTest->pIssueHook;
    memset(pTest, 0, sizeof(*pTest));
    pTest->pIssueHook = pIssueHook;
    mosUmtSem_Init(&pTest->sem);
    pTest->pattern = pattern;
    pTest->testNum = testNum;
    pTest->bIoErr = FALSE;
    pTest->sTime = mosTicks_GetCurrentTick();
    pTest->limitInTicks =
        limitInSeconds == 0 ? PHY_DEV_TEST__NO_LIMIT : mosTicks_MillisToTicks((UINT64)limitInSeconds * 1000);
    pTest->numOfJobs = numOfJobs;
    // All jobs are filled in before the first one starts. Each has its own cursor from the same
    // start, so sequential jobs run over the same LBs.
    for (UINT32 i = 0; i < numOfJobs; i++) {
        PhyDev_TestJob *pJob = &pTest->reqArr[i];
        pJob->pTest = pTest;
        pJob->pDev = pDev;
        pJob->pBuff = pBuff;
        pJob->ioCount = (UINT32)ioCount;
        pJob->ioSizeLbs = ioSizeLbs;
        pJob->offsetInLbs = pDev->teethOffsetInLbs;
        pJob->nextOffset = pDev->teethOffsetInLbs;
        pJob->lastLB = pDev->totalSizeInLbs;
    }
    for (UINT32 i = 0; i < numOfJobs; i++) {
        if (tgtInitParam_G.bDiskTestTrace) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "Now running test job #%d\n", (int)i);
        }
        phyDev_TestIoCK(&pTest->reqArr[i].req.callerCK);
    }
    return MOS_RC__SUCCESS;
}

void phyDev_TestEnd(PhyDev *pDev, PhyDev_Test *pTest, UINT32 pattern, UINT32 ioSizeLbs)
{
    // Takes one count for each job, so the code below runs only when no job can touch the record
    // or the shared buffer any more.
    MOS_ASSERT(mosUmtSem_Dec(&pTest->sem, pTest->numOfJobs) == MOS_RC__SUCCESS);
    file_UnLock(pDev->pFile);
    StmpScratch buff(pTest->reqArr[0].pBuff, PHY_DEV_TEST__MAX_IO_SIZE_LBS);
    mosUmtSem_Destroy(&pTest->sem);
    MOS_ASSERT(pTest->testNum != 0);
    MultiDevTestResult *pResult = &pDev->lastTestResultsArr[pDev->nextTest];
    MosTicks_Cnt elapsed = mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), pTest->sTime);
    pResult->devId = pDev->header.devId;
    pResult->results.rc = pTest->bIoErr ? MOS_RC__ERROR : MOS_RC__SUCCESS;
    pResult->results.testNum = pTest->testNum;
    // One is added so that a test shorter than a millisecond does not report a time of zero.
    pResult->results.millis = (UINT32)mosTicks_TicksToMillis(elapsed) + 1;
    pResult->results.numOfIos = pTest->numOfIos;
    pResult->results.totalLbs = (UINT64)ioSizeLbs * pTest->numOfIos;
    pResult->results.pattern = pattern;
}
