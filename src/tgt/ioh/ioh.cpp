/*
 * Counts the data path's I/Os and latencies with relaxed atomics, and keeps the quiesce state and
 * the flush state under two separate locks. An I/O within the size range goes to a size class and
 * a type counter, a latency to a histogram bucket, and the debug query copies all of them out as
 * one record. Quiesce requests are accepted or refused by generation number. The flush part
 * combines the I/Os now in progress with those started since a flush began.
 */
#include "ioh/ioh.h"

#include <cstring>

#include "mos_assert.h"
#include "mos_bit.h"
#include "net_msg_types.h"
#include "usr/mos_trace.h"

#define IOH__LOCK_ID 0

void ioh_Init(Ioh *pIoh, MosObj_Type *pObjType)
{
    memset(static_cast<void *>(pIoh), 0, sizeof(*pIoh));
    mosFastlock_Create(&pIoh->fastLock, IOH__LOCK_ID);
    mosFastlock_Create(&pIoh->flushInfo.fastLock, IOH__LOCK_ID);
    pIoh->pObjType = pObjType;
    // Registration comes last, when the locks exist and the counters are zeroed, since a debug
    // query can reach the object from then on.
    if (pObjType != nullptr) {
        mosObjType_RegObj(pObjType, &pIoh->proboObj, nullptr);
    }
}

void ioh_Destroy(Ioh *pIoh)
{
    // The object is unregistered before its locks are destroyed, the reverse of the order in
    // ioh_Init.
    if (pIoh->pObjType != nullptr) {
        mosObjType_UnregObj(pIoh->pObjType, &pIoh->proboObj);
    }
    mosFastlock_Destroy(&pIoh->flushInfo.fastLock);
    mosFastlock_Destroy(&pIoh->fastLock);
}

void ioh_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    const Ioh *pIoh = MOS_START_OF_STRUCT(pObj, Ioh, proboObj);
    // The counters keep moving during the copy, so the fields of one snapshot need not agree with
    // each other.
    memcpy(pData, &pIoh->query, sizeof(pIoh->query));
}

void iohComb_Init(IohComb *pComb, struct _RaidComb *pRaidComb, struct _ElockComb *pElock)
{
    pComb->pRaid = pRaidComb;
    pComb->pElock = pElock;
}

void iohComb_Destroy(IohComb *pComb)
{
    pComb->pRaid = nullptr;
    pComb->pElock = nullptr;
}

static inline void ioh_AtomicAdd(UINT32 *pCounter, UINT32 value)
{
    __atomic_fetch_add(pCounter, value, __ATOMIC_RELAXED);
}

// The number of bits needed to hold value (0 for 0).
static inline UINT32 ioh_BitLength(UINT32 value)
{
    return 32u - mosBit_MsbSetBitOfUINT32(value);
}

INT32 ioh_SizeClass(UINT32 sizeInLbs)
{
    if (sizeInLbs < IOH__MIN_IO_SIZE_IN_LBS || sizeInLbs > IOH__MAX_IO_SIZE_IN_LBS) {
        return -1;
    }
    // Sizes round down to a power of two: 8 to 15 LBs have 4 bits and give class 0, and 2048 LBs
    // have 12 bits and give class 8, the last.
    return (INT32)(ioh_BitLength(sizeInLbs) - 1 - IOH__POWER_OF_MIN_IO_SIZE_IN_LBS);
}

UINT32 ioh_LatBucket(UINT32 ioLatMicro)
{
    const UINT32 bits = ioh_BitLength(ioLatMicro);
    // Everything under 128 us shares the first bucket, everything from
    // 131072 us up the last.
    if (bits <= IOH__POWER_OF_MIN_IO_LAT_IN_USEC + 1) {
        return 0;
    }
    if (bits > IOH__POWER_OF_MAX_IO_LAT_IN_USEC) {
        return IOH__NUM_LAT_BUCKETS - 1;
    }
    // 200 us has 8 bits and gives bucket 1 (128 to 255 us); 131071 us has 17 bits and gives bucket
    // 10.
    return bits - IOH__POWER_OF_MIN_IO_LAT_IN_USEC - 1;
}

// The counter of msgType, after checking the direction and role it was
// counted with.
static UINT32 *ioh_TypeCounter(IohQuery *pQuery, UINT32 msgType, BOOL bWrite, BOOL bPrimary)
{
    struct Row {
        UINT32 msgType;
        BOOL bWrite;
        BOOL bPrimary;
        UINT32 IohQuery::*pCounter;
    };
    static const Row rows[] = {
        {TGT_MSG_TYPE__IO_READ_PRI, FALSE, TRUE, &IohQuery::readCountPri},
        {TGT_MSG_TYPE__IO_READ_SEC, FALSE, FALSE, &IohQuery::readCountSec},
        {TGT_MSG_TYPE__IO_WRITE_PRI, TRUE, TRUE, &IohQuery::writeCountPri},
        {TGT_MSG_TYPE__IO_WRITE_SEC, TRUE, FALSE, &IohQuery::writeCountSec},
        {TGT_MSG_TYPE__IO_WRITE_PRI_ZERO, TRUE, TRUE, &IohQuery::writeZeroCountPri},
        {TGT_MSG_TYPE__IO_WRITE_SEC_ZERO, TRUE, FALSE, &IohQuery::writeZeroCountSec},
        {TGT_MSG_TYPE__IO_WRITE_TEST_A_SET, TRUE, TRUE, &IohQuery::writeTestAndSetCountPri},
        {TGT_MSG_TYPE__TRIM_PRI, TRUE, TRUE, &IohQuery::trimCountPri},
        {TGT_MSG_TYPE__TRIM_SEC, TRUE, FALSE, &IohQuery::trimCountSec},
    };
    for (const Row &row : rows) {
        if (row.msgType == msgType) {
            MOS_ASSERT_DESC(row.bWrite == bWrite && row.bPrimary == bPrimary, "I/O counted with a wrong direction");
            return &(pQuery->*row.pCounter);
        }
    }
    // A type without a row, such as the secondary copy write, ends here, so callers must not count
    // it by type.
    MOS_PANIC("not a data-path I/O type");
    return nullptr;
}

void ioh_UpdateStats(Ioh *pIoh, UINT32 sizeInLbs, UINT32 msgType, BOOL bWrite, BOOL bPrimary, UINT32 ioLatMicro)
{
    IohQuery *pQuery = &pIoh->query;
    // One call records either a latency or an I/O. A latency ignores size and type, and a latency
    // of 0 cannot be recorded because it selects the I/O branch.
    if (ioLatMicro != 0) {
        UINT32 *pHist = bWrite ? pQuery->ioLatWrite : pQuery->ioLatRead;
        ioh_AtomicAdd(&pHist[ioh_LatBucket(ioLatMicro)], 1);
        return;
    }
    // The total is raised before the size test, so small or oversized I/Os are part of it although
    // they get no class and no type counter.
    ioh_AtomicAdd(&pQuery->totalInLbs, sizeInLbs);
    const INT32 sizeClass = ioh_SizeClass(sizeInLbs);
    if (sizeClass < 0) {
        ioh_AtomicAdd(&pQuery->smallIosCount, 1);
        return;
    }
    ioh_AtomicAdd(&pQuery->ioCount[sizeClass], 1);
    ioh_AtomicAdd(ioh_TypeCounter(pQuery, msgType, bWrite, bPrimary), 1);
}

void ioh_UpdateReadCacheStats(Ioh *pIoh, UINT32 ioLatMicro)
{
    ioh_AtomicAdd(&pIoh->query.ioLatReadCache[ioh_LatBucket(ioLatMicro)], 1);
}

void ioh_UpdateFlushInfoStartQuery(Ioh *pIoh)
{
    IohFlushInfo *pInfo = &pIoh->flushInfo;
    mosFastlock_Acquire(&pInfo->fastLock);
    pInfo->currentIoCnt++;
    pInfo->ioStartedWhileFlushCnt++;
    // An I/O clears the flag as soon as it starts, and the count raised above keeps a flush that
    // is now running from setting it again at its end.
    pInfo->bIsFlushed = FALSE;
    mosFastlock_Release(&pInfo->fastLock);
}

void ioh_UpdateFlushInfoEndQuery(Ioh *pIoh)
{
    IohFlushInfo *pInfo = &pIoh->flushInfo;
    mosFastlock_Acquire(&pInfo->fastLock);
    MOS_ASSERT_DESC(pInfo->currentIoCnt > 0, "I/O ended that never started");
    pInfo->currentIoCnt--;
    mosFastlock_Release(&pInfo->fastLock);
}

void ioh_UpdateFlushInfoStartFlush(Ioh *pIoh)
{
    IohFlushInfo *pInfo = &pIoh->flushInfo;
    mosFastlock_Acquire(&pInfo->fastLock);
    pInfo->ioStartedWhileFlushCnt = 0;
    mosFastlock_Release(&pInfo->fastLock);
}

void ioh_UpdateFlushInfoEndFlush(Ioh *pIoh)
{
    IohFlushInfo *pInfo = &pIoh->flushInfo;
    mosFastlock_Acquire(&pInfo->fastLock);
    if (pInfo->ioStartedWhileFlushCnt == 0) {
        pInfo->bIsFlushed = TRUE;
    }
    mosFastlock_Release(&pInfo->fastLock);
}

BOOL ioh_QueryIsQuietAndFlushed(Ioh *pIoh)
{
    IohFlushInfo *pInfo = &pIoh->flushInfo;
    mosFastlock_Acquire(&pInfo->fastLock);
    // Both fields are read under one hold of the lock, so the answer belongs to a single moment.
    const BOOL bQuiet = pInfo->currentIoCnt == 0 && pInfo->bIsFlushed;
    mosFastlock_Release(&pInfo->fastLock);
    return bQuiet;
}

Mos_RC ioh_StartQuiesce(Ioh *pIoh, UINT32 quiesceGenerationNum)
{
    Mos_RC rc = MOS_RC__WRONG_QUIESCE_GEN;
    mosFastlock_Acquire(&pIoh->fastLock);
    // Generations are compared as serial numbers, so that a generation past
    // the 32-bit wrap is still newer.
    if ((INT32)(quiesceGenerationNum - pIoh->quiesceGenerationNum) > 0) {
        // From 4294967295 to 1 the difference is 2, so generation 1 counts as newer; from 5 to 4
        // it is -1 and the request is refused.
        pIoh->quiesceGenerationNum = quiesceGenerationNum;
        // The data path loads this flag without the lock; the release store pairs with the acquire
        // load in ioh_IsQuiesced.
        __atomic_store_n(&pIoh->bQuiesced, TRUE, __ATOMIC_RELEASE);
        rc = MOS_RC__SUCCESS;
    } else if (quiesceGenerationNum == pIoh->quiesceGenerationNum && pIoh->bQuiesced) {
        // A repeated start succeeds while the quiesce lasts. After a stop the same generation is
        // refused, so a late duplicate cannot quiesce the server again.
        rc = MOS_RC__SUCCESS;
    }
    mosFastlock_Release(&pIoh->fastLock);
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Start quiesce gen %u: %s", quiesceGenerationNum, MOS_RC__GET_STR(rc));
    return rc;
}

Mos_RC ioh_StopQuiesce(Ioh *pIoh, UINT32 quiesceGenerationNum)
{
    Mos_RC rc = MOS_RC__WRONG_QUIESCE_GEN;
    mosFastlock_Acquire(&pIoh->fastLock);
    // Only the exact generation may stop. The number itself stays, so the next start needs a newer
    // one.
    if (quiesceGenerationNum == pIoh->quiesceGenerationNum) {
        __atomic_store_n(&pIoh->bQuiesced, FALSE, __ATOMIC_RELEASE);
        rc = MOS_RC__SUCCESS;
    }
    mosFastlock_Release(&pIoh->fastLock);
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Stop quiesce gen %u: %s", quiesceGenerationNum, MOS_RC__GET_STR(rc));
    return rc;
}

void ioh_UpdateQuiesce(Ioh *pIoh, UINT32 quiesceGenerationNum, BOOL bQuiesced)
{
    mosFastlock_Acquire(&pIoh->fastLock);
    // The generation is not compared here and may also move backwards.
    pIoh->quiesceGenerationNum = quiesceGenerationNum;
    __atomic_store_n(&pIoh->bQuiesced, bQuiesced, __ATOMIC_RELEASE);
    mosFastlock_Release(&pIoh->fastLock);
}

UINT32 ioh_GetQuiesceGenNum(Ioh *pIoh)
{
    mosFastlock_Acquire(&pIoh->fastLock);
    const UINT32 gen = pIoh->quiesceGenerationNum;
    mosFastlock_Release(&pIoh->fastLock);
    return gen;
}

BOOL ioh_IsQuiesced(Ioh *pIoh)
{
    return __atomic_load_n(&pIoh->bQuiesced, __ATOMIC_ACQUIRE);
}

IohIoFlowQuery *ioh_GetIoFlow(Ioh *pIoh)
{
    // The caller gets the live counters, not a copy, and changes them in place.
    return &pIoh->query.ioFlow;
}
