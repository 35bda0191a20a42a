/*
 * Checks, generates and re-keys the guards that go with message buffer lists, leaving the
 * per-buffer work to the runtime. Verification walks the data and guard lists through a cursor, so
 * their element boundaries may differ, whereas generation and keying pair elements strictly by
 * index. The primary write path works on a single buffer and chooses between keying alone,
 * re-keying attached guards, and keying followed by generation. The only state kept between calls
 * is the restart setting, written at start-up and read when a caller reports a bad guard.
 */
#include "tgt_t10dif/tgt_t10dif.h"

#include <algorithm>

#include "mos_assert.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"

static BOOL tgtT10DifRestartWhenVerifyFail_G = T10DIF_CONF__DEFAULT_RESTART_WHEN_VERIFY_FAIL;

void tgtT10Dif_Init(BOOL bRestartWhenVerifyFail)
{
    tgtT10DifRestartWhenVerifyFail_G = bRestartWhenVerifyFail;
}

void tgtT10Dif_VerifyFailure(MosDiagCounterType diagCounter)
{
    // The error line goes out before the panic because the panic text does not name the counter;
    // on this path the counter itself is not counted.
    if (tgtT10DifRestartWhenVerifyFail_G) {
        MOS_ERROR(MOS_COMP_T10DIF, "(T10DIF) verification failed (counter %u): restarting", (UINT32)diagCounter);
        MOS_PANIC("T10-DIF verification failed and t10dif_restart_when_verify_fail is set");
    }
    mosDiagCounters_Count(diagCounter);
}

// The LB of one data element, which must be whole LB: a partial block would
// be read past its end.
static UINT32 tgtT10Dif_ElementLbs(NetSmallIov *pIov, UINT32 index)
{
    UINT32 len = NET_IOV__GET_LEN_OF_ELEMENT(pIov, index);
    MOS_ASSERT(len % MOS_T10DIF__LB_SIZE == 0);
    return len / MOS_T10DIF__LB_SIZE;
}

static UINT64 tgtT10Dif_TotalLen(NetSmallIov *pIov)
{
    UINT64 total = 0;
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
        total += NET_IOV__GET_LEN_OF_ELEMENT(pIov, i);
    }
    return total;
}

// Where the walk over a guard list stands.
struct TgtT10Dif_GuardCursor {
    NetSmallIov *pIov;
    UINT32 index;  // guard element
    UINT32 offset; // bytes of it already consumed
};

// Up to maxLbs guards from the cursor's element, moving to the next element
// when this one is used up; sets *pNumLbs to how many were taken.
static T10Dif *tgtT10Dif_TakeGuards(TgtT10Dif_GuardCursor *pCursor, UINT32 maxLbs, UINT32 *pNumLbs)
{
    // The loop has no end-of-list test: it relies on the caller having matched the total guard
    // length to the data, so a request for at least one LB finds a guard before the list runs out.
    for (;;) {
        NetIovBuf *pBuf = NET_IOV__GET(pCursor->pIov, pCursor->index);
        MOS_ASSERT(pBuf->iov_len % sizeof(T10Dif) == 0);
        UINT32 available = (UINT32)((pBuf->iov_len - pCursor->offset) / sizeof(T10Dif));
        // True for an empty element or one the previous call used up. Stepping on here, not when
        // the last guard is taken, keeps the cursor from moving past the list at the end of a
        // walk.
        if (available == 0) {
            pCursor->index++;
            pCursor->offset = 0;
            continue;
        }
        *pNumLbs = std::min(maxLbs, available);
        T10Dif *pGuards = reinterpret_cast<T10Dif *>(static_cast<UINT8 *>(pBuf->iov_base) + pCursor->offset);
        pCursor->offset += *pNumLbs * sizeof(T10Dif);
        return pGuards;
    }
}

Mos_RC tgtT10Dif_VerifyT10DIFIov(NetSmallIov *pCacheIovData, NetSmallIov *pCacheIovDif)
{
    UINT64 dataLen = tgtT10Dif_TotalLen(pCacheIovData);
    // Rounded up, so 1000 bytes would call for 2 guards; whole-LB elements are enforced later, one
    // by one, in tgtT10Dif_ElementLbs.
    UINT64 dataLbs = (dataLen + MOS_T10DIF__LB_SIZE - 1) / MOS_T10DIF__LB_SIZE;
    MOS_ASSERT_DESC(tgtT10Dif_TotalLen(pCacheIovDif) == dataLbs * sizeof(T10Dif),
                    "guard list does not hold two bytes per LB of the data list");

    TgtT10Dif_GuardCursor cursor = {pCacheIovDif, 0, 0};
    for (UINT32 i = 0; i < pCacheIovData->numOfUsedBuffers; i++) {
        const UINT8 *pData = static_cast<const UINT8 *>(NET_IOV__GET(pCacheIovData, i)->iov_base);
        UINT32 lbsLeft = tgtT10Dif_ElementLbs(pCacheIovData, i);
        // One data element may need several runs. With data elements of 4096 and 8192 bytes (8 and
        // 16 LB) over guard elements of 20 and 28 bytes (10 and 14 guards), the runs are 8, then
        // 2, then 14 LB.
        while (lbsLeft > 0) {
            UINT32 numLbs;
            const T10Dif *pGuards = tgtT10Dif_TakeGuards(&cursor, lbsLeft, &numLbs);
            Mos_RC rc = mosT10Dif_VerifyT10DIFBuffer(pData, pGuards, 0, 0, 0, numLbs);
            if (rc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW, "(T10DIF) DIF verification failed:index=%u", i);
                return rc;
            }
            pData += (UINT64)numLbs * MOS_T10DIF__LB_SIZE;
            lbsLeft -= numLbs;
        }
    }
    return MOS_RC__SUCCESS;
}

// The guards of data element index: its guard element, which must hold one
// guard per LB of it.
static T10Dif *tgtT10Dif_PairedGuards(NetSmallIov *pCacheIovDif, UINT32 index, UINT32 numLbs)
{
    NetIovBuf *pBuf = NET_IOV__GET(pCacheIovDif, index);
    // A longer guard element passes, unlike in verification, where the totals must match exactly.
    MOS_ASSERT(pBuf->iov_len >= (UINT64)numLbs * sizeof(T10Dif));
    return static_cast<T10Dif *>(pBuf->iov_base);
}

void tgtT10Dif_GenT10DIFIov(NetSmallIov *pCacheIovData, NetSmallIov *pCacheIovDif, UINT32 numIovElements)
{
    MOS_ASSERT(pCacheIovData->numOfUsedBuffers == pCacheIovDif->numOfUsedBuffers);
    MOS_ASSERT(numIovElements <= pCacheIovData->numOfUsedBuffers);
    for (UINT32 i = 0; i < numIovElements; i++) {
        UINT32 numLbs = tgtT10Dif_ElementLbs(pCacheIovData, i);
        mosT10Dif_GenT10DIF(NET_IOV__GET(pCacheIovData, i)->iov_base, tgtT10Dif_PairedGuards(pCacheIovDif, i, numLbs),
                            0, 0, 0, numLbs);
    }
}

Mos_RC tgtT10Dif_EncryptIov(NetSmallIov *pCacheIovData, NetSmallIov *pCacheIovDif, UINT64 obfuscationKey)
{
    if (obfuscationKey == 0) {
        return MOS_RC__SUCCESS;
    }
    UINT32 numIovElements = pCacheIovData->numOfUsedBuffers;
    MOS_ASSERT(numIovElements == pCacheIovDif->numOfUsedBuffers);
    for (UINT32 i = 0; i < numIovElements; i++) {
        UINT32 numLbs = tgtT10Dif_ElementLbs(pCacheIovData, i);
        Mos_RC rc = mosT10Dif_Encrypt(NET_IOV__GET(pCacheIovData, i)->iov_base,
                                      tgtT10Dif_PairedGuards(pCacheIovDif, i, numLbs), 0, 0, 0, numLbs,
                                      obfuscationKey);
        // Elements before this one are already re-keyed and are not rolled back, so after a
        // failure the list holds a mix of old and new keying.
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_LOW, "(T10DIF) DIF Encrypt of IOV element %u failed: numIovElements=%u",
                      i, numIovElements);
            return rc;
        }
    }
    return MOS_RC__SUCCESS;
}

Mos_RC tgtT10Dif_HandleWritePri(void *pData, T10Dif *pDifBuf, UINT32 sizeInLbs, UINT64 obfuscationKey,
                                WrIoFlags flags, UINT32 reqFlags)
{
    if (!flags.bT10Dif) {
        mos_Encrypt(pData, sizeInLbs, obfuscationKey);
        return MOS_RC__SUCCESS;
    }
    if (reqFlags & TGT_IO_WR__T10DIF_ATTACHED) {
        if (obfuscationKey == 0) {
            return MOS_RC__SUCCESS;
        }
        // Counted before the outcome is known, so a write whose attached guards fail the check
        // counts too.
        mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_ENCRYPT_WR_PRI);
        return mosT10Dif_Encrypt(pData, pDifBuf, 0, 0, 0, sizeInLbs, obfuscationKey);
    }
    // Keying comes first because the guards must cover the keyed bytes, not the client's plain
    // ones.
    mos_Encrypt(pData, sizeInLbs, obfuscationKey);
    mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_GEN_WR_PRI);
    // Zeros under a key are data like any other; only plain zeros have the
    // guard of a zero block.
    mosT10Dif_GenT10DIF(flags.bZeroWrite && obfuscationKey == 0 ? nullptr : pData, pDifBuf, 0, 0, 0, sizeInLbs);
    return MOS_RC__SUCCESS;
}
