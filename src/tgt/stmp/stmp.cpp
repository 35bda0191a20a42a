/*
 * Pairs a counting semaphore with the general allocator: an allocation takes its blocks from the
 * semaphore first and its memory second, and a free gives back the memory first and the blocks
 * last. The counters in dbgQuery follow under the fastlock, except the waiter count, which is
 * atomic. stmp_Init has to come before the other calls, which assert the magic number it sets.
 * StmpScratch ties one buffer of stmp_g to a scope through the same two functions.
 */
#include "stmp/stmp.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

Stmp stmp_g;

void stmp_Init(Stmp *pStmp, UINT32 sizeInLbs, MosObj_Type *pObjType)
{
    // The magic is read before anything is cleared, so the struct must start out zeroed, as stmp_g
    // does through its static storage.
    if (pStmp->dbgMagic == TGT_STMP__INIT_MAGIC) {
        return;
    }
    MOS_ASSERT_DESC(pObjType != nullptr, "the server's debug types are not registered");
    MOS_ASSERT(sizeInLbs > 0);
    memset(static_cast<void *>(pStmp), 0, sizeof(*pStmp));
    pStmp->dbgMagic = TGT_STMP__INIT_MAGIC;
    mosFastlock_Create(&pStmp->fastlock, 0);
    mosUmtSem_Init(&pStmp->freeWaitSem);
    // One unit goes in per LB, so a request takes as many units as it has blocks.
    mosUmtSem_IncInter(&pStmp->freeWaitSem, sizeInLbs, TRUE);
    pStmp->dbgQuery.totalSizeInLbs = sizeInLbs;
    pStmp->pObjType = pObjType;
    mosObjType_RegObj(pObjType, &pStmp->proboObj, nullptr);
}

void stmp_Destroy(Stmp *pStmp)
{
    MOS_ASSERT(pStmp->dbgMagic == TGT_STMP__INIT_MAGIC);
    MOS_ASSERT(pStmp->dbgQuery.numOfAllocations == 0 && pStmp->dbgQuery.currentAllocatedInLbs == 0);
    mosObjType_UnregObj(pStmp->pObjType, &pStmp->proboObj);
    mosUmtSem_Destroy(&pStmp->freeWaitSem);
    mosFastlock_Destroy(&pStmp->fastlock);
    pStmp->dbgMagic = 0;
}

UINT32 stmp_GetTotalSizeInLbs(const Stmp *pStmp)
{
    MOS_ASSERT(pStmp->dbgMagic == TGT_STMP__INIT_MAGIC);
    return pStmp->dbgQuery.totalSizeInLbs;
}

// Takes sizeInLbs blocks of the budget: TRUE when they are held.
static BOOL stmp_TakeBlocks(Stmp *pStmp, UINT32 sizeInLbs, BOOL bWait)
{
    if (!bWait) {
        return mosUmtSem_TryDec(&pStmp->freeWaitSem, sizeInLbs) == MOS_RC__SUCCESS;
    }
    // Counted around the wait so that a query made meanwhile shows this uthread. It is atomic
    // because the fastlock is not held here.
    __atomic_add_fetch(&pStmp->dbgQuery.numOfWaitings, 1, __ATOMIC_RELAXED);
    Mos_RC rc = mosUmtSem_DecTimed(&pStmp->freeWaitSem, sizeInLbs, 0);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    __atomic_sub_fetch(&pStmp->dbgQuery.numOfWaitings, 1, __ATOMIC_RELAXED);
    return TRUE;
}

void *stmp_Allocate(Stmp *pStmp, UINT32 sizeInLbs, BOOL bWait, BOOL bAlign)
{
    MOS_ASSERT(pStmp->dbgMagic == TGT_STMP__INIT_MAGIC);
    MOS_ASSERT(sizeInLbs > 0);
    UINT32 totalSizeInLbs = pStmp->dbgQuery.totalSizeInLbs;
    // Such a request would wait for blocks that never exist; refusing it
    // lets the caller fall back to slices instead of hanging or ending the
    // server.
    if (sizeInLbs > totalSizeInLbs) {
        MOS_WARNING(MOS_COMP_TGT_GENERAL, "scratch request of %u LB refused: the budget holds %u LB", sizeInLbs,
                    totalSizeInLbs);
        return nullptr;
    }
    if (!stmp_TakeBlocks(pStmp, sizeInLbs, bWait)) {
        return nullptr;
    }
    {
        // The lock comes after the wait: stmp_Free needs it before it returns blocks, so waiting
        // with it held could block the very free being waited for.
        MosFastlockGuard guard(&pStmp->fastlock);
        StmpQuery *pQuery = &pStmp->dbgQuery;
        pQuery->currentAllocatedInLbs += sizeInLbs;
        MOS_ASSERT(pQuery->currentAllocatedInLbs <= totalSizeInLbs);
        if (pQuery->currentAllocatedInLbs > pQuery->maxAllocatedInLbs) {
            pQuery->maxAllocatedInLbs = pQuery->currentAllocatedInLbs;
        }
        pQuery->numOfAllocations++;
        pQuery->numOfAllocated++;
    }
    // Widened before multiplying: in 32 bits, 8388608 LB times 512 would wrap to 0.
    UINT64 sizeInBytes = (UINT64)sizeInLbs * TGT_STMP__LB_SIZE;
    // The budget, not the allocator's per-call limit, bounds these buffers.
    return bAlign ? mos_AllocPageAlignedOrPanic(sizeInBytes)
                  : mos_MemMalloc(sizeInBytes, MOS_MEM__NO_MAX_SIZE, __func__, FALSE);
}

void stmp_Free(Stmp *pStmp, void *pData, UINT32 sizeInLbs, BOOL bAligned)
{
    MOS_ASSERT(pStmp->dbgMagic == TGT_STMP__INIT_MAGIC);
    MOS_ASSERT(pData != nullptr);
    MOS_ASSERT(sizeInLbs > 0 && sizeInLbs <= pStmp->dbgQuery.totalSizeInLbs);
    if (bAligned) {
        mos_FreePageAligned(pData);
    } else {
        mos_MemFree(pData);
    }
    {
        MosFastlockGuard guard(&pStmp->fastlock);
        StmpQuery *pQuery = &pStmp->dbgQuery;
        MOS_ASSERT(pQuery->currentAllocatedInLbs >= sizeInLbs && pQuery->numOfAllocations > 0);
        pQuery->currentAllocatedInLbs -= sizeInLbs;
        pQuery->numOfAllocations--;
    }
    // The blocks go back last. With a budget of 100 LB and 60 + 40 out, freeing 40 first lowers
    // the count to 60, so a waiter that then takes 40 brings it to 100 and the limit assert in
    // stmp_Allocate holds.
    mosUmtSem_IncInter(&pStmp->freeWaitSem, sizeInLbs, TRUE);
}

StmpScratch::StmpScratch(UINT32 sizeInLbs, BOOL bZero) : sizeInLbs_(sizeInLbs)
{
    p_ = stmp_Allocate(&stmp_g, sizeInLbs, TRUE, TRUE);
    MOS_ASSERT_DESC(p_ != nullptr, "scratch request larger than the whole budget");
    if (bZero) {
        memset(p_, 0, (size_t)sizeInLbs * TGT_STMP__LB_SIZE);
    }
}

StmpScratch::~StmpScratch()
{
    // Null after Release(), when the buffer belongs to someone else.
    if (p_ != nullptr) {
        stmp_Free(&stmp_g, p_, sizeInLbs_, TRUE);
    }
}

void stmp_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    Stmp *pStmp = MOS_START_OF_STRUCT(pObj, Stmp, proboObj);
    MosFastlockGuard guard(&pStmp->fastlock);
    memcpy(pData, &pStmp->dbgQuery, sizeof(StmpQuery));
}
