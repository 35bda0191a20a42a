/*
 * Hands out fixed-size zeroed buffers carved from one page-aligned allocation. A semaphore counts
 * the free buffers, while fastlock guards the free list and the counters. zmp_Allocate takes a
 * count before it unlinks a buffer, and zmp_Free links the buffer before it raises the count, so
 * the count never exceeds the length of the list.
 */
#include "zmp/zmp.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

void zmp_Init(Zmp *pZmp, UINT32 bufferSizeInLbs, UINT32 numOfBuffers, MosObj_Type *pObjType)
{
    MOS_ASSERT_DESC(pObjType != nullptr, "the server's debug types are not registered");
    // Widened before multiplying: 2056 LB give 1,052,672 bytes, and 4096 such buffers already pass
    // 32 bits.
    UINT64 bufferSizeInBytes = (UINT64)bufferSizeInLbs * ZMP__LB_SIZE;
    MOS_ASSERT(bufferSizeInBytes >= sizeof(ZmpFreeBuf));
    MOS_ASSERT(numOfBuffers > 0);
    memset(static_cast<void *>(pZmp), 0, sizeof(*pZmp));
    mosFastlock_Create(&pZmp->fastlock, 0);
    mosUmtSem_Init(&pZmp->freeWaitSem);

    UINT64 totalBytes = bufferSizeInBytes * numOfBuffers;
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_MED, "Allocate %u MB, for in memory ZMP - G3",
              (UINT32)(totalBytes / (1024 * 1024)));
    pZmp->pMemory = mos_AllocPageAligned(totalBytes);
    MOS_ASSERT_DESC(pZmp->pMemory != nullptr, "no memory for the zero-pad pool");
    memset(pZmp->pMemory, 0, totalBytes);
    for (UINT32 i = 0; i < numOfBuffers; i++) {
        void *pBuf = static_cast<UINT8 *>(pZmp->pMemory) + (UINT64)i * bufferSizeInBytes;
        MOS_SLIST__ADD_NODE_AT_TAIL(&pZmp->freeListAnchor, static_cast<ZmpFreeBuf *>(pBuf));
    }
    // Raised only after the list is filled, since each count promises a linked buffer.
    mosUmtSem_IncInter(&pZmp->freeWaitSem, numOfBuffers, TRUE);
    pZmp->dbgQuery.sizeOfBuffer = bufferSizeInLbs;
    pZmp->dbgQuery.totalSizeOfBuffers = numOfBuffers;
    pZmp->pObjType = pObjType;
    mosObjType_RegObj(pObjType, &pZmp->proboObj, nullptr);
}

void zmp_Destroy(Zmp *pZmp)
{
    MOS_ASSERT(pZmp->pMemory != nullptr);
    MOS_ASSERT(pZmp->dbgQuery.numOfAllocations == 0);
    // Unregistered before the lock goes, because zmp_Query takes it.
    mosObjType_UnregObj(pZmp->pObjType, &pZmp->proboObj);
    mosUmtSem_Destroy(&pZmp->freeWaitSem);
    mosFastlock_Destroy(&pZmp->fastlock);
    mos_FreePageAligned(pZmp->pMemory);
    pZmp->pMemory = nullptr;
}

void *zmp_Allocate(Zmp *pZmp, UINT32 bufferSizeInLbs, BOOL bWait)
{
    MOS_ASSERT(bufferSizeInLbs <= pZmp->dbgQuery.sizeOfBuffer);
    if (bWait) {
        Mos_RC rc = mosUmtSem_DecTimed(&pZmp->freeWaitSem, 1, 0);
        MOS_ASSERT(rc == MOS_RC__SUCCESS);
    } else if (mosUmtSem_TryDec(&pZmp->freeWaitSem, 1) != MOS_RC__SUCCESS) {
        return nullptr;
    }
    // Taken only after the wait; a waiter holding this lock would block the zmp_Free it waits for.
    MosFastlockGuard guard(&pZmp->fastlock);
    pZmp->dbgQuery.numOfAllocations++;
    MOS_ASSERT(pZmp->dbgQuery.numOfAllocations <= pZmp->dbgQuery.totalSizeOfBuffers);
    pZmp->dbgQuery.numOfAllocated++;
    // Removal clears the link word, the only part of the buffer that was not
    // zero while it was free.
    ZmpFreeBuf *pBuf = MOS_SLIST__REMOVE_NODE_AT_HEAD(&pZmp->freeListAnchor);
    MOS_ASSERT(pBuf != nullptr);
    return pBuf;
}

// TRUE when pData is the start of one of the pool's buffers.
static BOOL zmp_IsPoolBuffer(const Zmp *pZmp, const void *pData)
{
    UINT64 bufferSizeInBytes = (UINT64)pZmp->dbgQuery.sizeOfBuffer * ZMP__LB_SIZE;
    uintptr_t start = reinterpret_cast<uintptr_t>(pZmp->pMemory);
    uintptr_t addr = reinterpret_cast<uintptr_t>(pData);
    // The remainder test rejects pointers into the middle of a buffer: with 1,052,672-byte
    // buffers, offset 2,105,344 is the third buffer, 2,105,345 is none.
    return addr >= start && addr < start + bufferSizeInBytes * pZmp->dbgQuery.totalSizeOfBuffers &&
           (addr - start) % bufferSizeInBytes == 0;
}

void zmp_Free(Zmp *pZmp, void *pData)
{
    MOS_ASSERT_DESC(zmp_IsPoolBuffer(pZmp, pData), "not a buffer of this zero-pad pool");
    {
        MosFastlockGuard guard(&pZmp->fastlock);
        MOS_ASSERT(pZmp->dbgQuery.numOfAllocations > 0);
        ZmpFreeBuf *pBuf = static_cast<ZmpFreeBuf *>(pData);
        // Must precede the relinking below, which overwrites this same word.
        MOS_ASSERT_DESC(pBuf->pNext == nullptr, "zero-pad buffer returned without its zeros");
        pZmp->dbgQuery.numOfAllocations--;
        MOS_SLIST__ADD_NODE_AT_HEAD(&pZmp->freeListAnchor, pBuf);
    }
    // Raised after the lock is released, so a woken uthread finds the buffer linked and need not
    // wait for this holder.
    mosUmtSem_IncInter(&pZmp->freeWaitSem, 1, TRUE);
}

void zmp_Query(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    Zmp *pZmp = MOS_START_OF_STRUCT(pObj, Zmp, proboObj);
    MosFastlockGuard guard(&pZmp->fastlock);
    // Copied under the lock so that the counters belong to one moment; pData needs room for a
    // whole ZmpQuery.
    memcpy(pData, &pZmp->dbgQuery, sizeof(ZmpQuery));
}
