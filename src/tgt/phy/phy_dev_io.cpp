// The device data path: bounded synchronous reads and writes of tooth data,
// the count of application I/O that feeds copy throttling, the guard check
// before data reaches the device, zero padding of partial tooth writes,
// reads through the RAM read cache, the device's cache and guard settings,
// and the forwards of the dirty-region logs and of the tooth and comb maps.
#include <algorithm>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_net.h"
#include "ioh/ioh.h"
#include "mos_diag_counters.h"
#include "mos_t10dif.h"
#include "phy/phy_dev_intern.h"
#include "rcache/rcache.h"
#include "rcache/rcache_netbuf.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_t10dif/tgt_t10dif.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"
#include "mos_trace_conf.h"
#include "zmp/zmp.h"

namespace {

// Counts one application I/O in; copy I/O is not counted.
void phyDev_HighPrioStart(PhyDev *pDev, CombCopyReason copyReason)
{
    if (copyReason != COPY_TYPE__NONE) {
        return;
    }
    // The lock covers the count and the time stamp together, so that both change as one step.
    MosFastlockGuard guard(&pDev->limiterFastLock);
    pDev->curHighPrioOps++;
    pDev->lastHighPrioTimeStamp = mosTicks_GetCurrentTick();
}

// Counts one application I/O out; bFeed: it reached the device and feeds
// both copy limiters.
void phyDev_HighPrioEnd(PhyDev *pDev, CombCopyReason copyReason, UINT32 sizeInLbs, BOOL bFeed)
{
    if (copyReason != COPY_TYPE__NONE) {
        return;
    }
    MosFastlockGuard guard(&pDev->limiterFastLock);
    // Start and end must be called in pairs with the same copyReason; otherwise the count would
    // drop below zero here.
    MOS_ASSERT_DESC(pDev->curHighPrioOps != 0, "application I/O ends that never started");
    pDev->curHighPrioOps--;
    // phyDev_Write passes FALSE when the guard check stopped the data, as no device work was done
    // that could tell the limiters anything.
    if (bFeed) {
        phyDev_UpdateLimiterIODone(pDev, &pDev->rebuildLimiter, sizeInLbs, TRUE);
        phyDev_UpdateLimiterIODone(pDev, &pDev->rebalanceLimiter, sizeInLbs, TRUE);
    }
}

Cache *phyDev_Cache(PhyDev *pDev)
{
    return cont_GetReadCache(pDev->pCont);
}


// A gauge of the I/O handler's flow record, kept while tgt_probo__extra is set.
void phyDev_Gauge(PhyDev *pDev, UINT32 IohIoFlowQuery::*pField, INT32 delta)
{
    if (!tgtInitParam_G.bProboExtraInfo || pDev->pCont == nullptr) {
        return;
    }
    // A delta of -1 becomes 0xFFFFFFFF, and adding that wraps around to one less, so one unsigned
    // add serves both directions.
    __atomic_add_fetch(&(cont_GetIohIoFlow(pDev->pCont)->*pField), (UINT32)delta, __ATOMIC_RELAXED);
}

// Fills count LB of pData (and their guards) with zeros as stored under key.
void phyDev_FillZeroPad(UINT8 *pData, T10Dif *pDif, UINT32 count, UINT64 key, UINT64 combId, UINT32 offsetInComb)
{
    if (count == 0) {
        return;
    }
    // With a key, stored zeros are not zero bytes, so data and guards are both generated. Without
    // one only the guards are written and the data bytes are taken as zero already, which is why
    // phyDev_WriteWithZeroPadInternal clears what it used before giving the buffer back.
    if (key != 0) {
        mosT10Dif_CreateEncryptedZeroDataAndDif(pData, pDif, combId, 0, offsetInComb, count, key);
    } else {
        memset(pDif, 0, (size_t)count * sizeof(T10Dif));
    }
}

const CHAR_A *phyDev_RdFlagsStr(RdIoFlags flags, CHAR_A *pBuf, size_t size)
{
    snprintf(pBuf, size, "%s%s%s%s", flags.bPrimary ? "Pri " : "", flags.bLocalOnly ? "Lcl " : "",
             flags.bT10Dif ? "T10 " : "", flags.bIgnorePrevIoErr ? "IIE " : "");
    return pBuf;
}

} // namespace

// The start is rounded down to a page, so a first page that is only partly covered is dropped as
// well: with pages of 8 LB, offset 13 starts at 8. Long ranges go in pieces of at most
// RCACHE__MAX_IO_IN_LB. A device without a container has no cache to reach and is left alone.
void phyDev_InvalidateInCache(PhyDev *pDev, UINT64 offsetInLbs, UINT32 sizeInLbs)
{
    if (pDev->pCont == nullptr) {
        return;
    }
    // The cache takes ranges of whole pages up to its largest I/O.
    const UINT64 end = offsetInLbs + sizeInLbs;
    UINT64 lb = offsetInLbs / PHY_DEV__CACHE_PAGE_LBS * PHY_DEV__CACHE_PAGE_LBS;
    while (lb < end) {
        const UINT32 piece = (UINT32)std::min<UINT64>(RCACHE__MAX_IO_IN_LB, end - lb);
        (void)rcache_Invalidate(phyDev_Cache(pDev), pDev->header.devId, pDev->ramcacheGenNum, lb, piece);
        lb += RCACHE__MAX_IO_IN_LB;
    }
}

// ---- Reads and writes ---------------------------------------------------------------

Mos_RC phyDev_Read(PhyDev *pDev, void *pData, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs,
                   CombCopyReason copyReason, CombId combId, UINT32 offsetInComb, RdIoFlags rdIoFlags)
{
    // The limit is one tooth, the same as for writes; longer transfers have to be split by the
    // caller.
    MOS_ASSERT_DESC(sizeInLbs <= PHY_DEV__TOOTH_LBS, "device read above one tooth");
    phyDev_HighPrioStart(pDev, copyReason);
    Mos_RC rc = file_Read(pDev->pFile, pData, pDifBuf, offsetInLbs, sizeInLbs, FILE_IO_TYPE__IO, FALSE, combId,
                          offsetInComb, rdIoFlags);
    // A guard failure keeps its own code, so callers can tell damaged data from a failing device.
    // Every other error is folded into MOS_RC__IO_HARD_ERROR.
    if (rc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "(T10DIF) DIF Verification Failed: pData=%p, pDif=%p\n", pData,
                  (void *)pDifBuf);
        mosDiagCounters_Count(rdIoFlags.bPrimary ? MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_DISK_RD_PRI
                                                 : MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_DISK_RD_SEC);
    } else if (rc != MOS_RC__SUCCESS) {
        rc = MOS_RC__IO_HARD_ERROR;
    }
    phyDev_HighPrioEnd(pDev, copyReason, sizeInLbs, TRUE);
    return rc;
}

// With bT10Dif set the guards are checked first, and a mismatch returns before file_WriteEx,
// leaving the device's data as it was. Unlike phyDev_Read, this hands back the code of the file
// layer unchanged.
Mos_RC phyDev_Write(PhyDev *pDev, void *pData, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs,
                    WrIoFlags wrIoFlags, CombCopyReason copyReason, CombId combId, UINT32 offsetInComb,
                    UINT64 obfuscationKey)
{
    MOS_ASSERT_DESC(sizeInLbs <= PHY_DEV__TOOTH_LBS, "device write above one tooth");
    phyDev_HighPrioStart(pDev, copyReason);
    if (wrIoFlags.bT10Dif) {
        mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_VERIFY_WR_DISK);
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "(T10DIF) Verifying DIF: pData=%p, sizeInLbs=%u, pDif=%p\n",
                  pData, sizeInLbs, (void *)pDifBuf);
        // A zero write is verified without its data pointer; the check then gets only the guards,
        // the position and the key.
        Mos_RC rc = mosT10Dif_VerifyT10DIF(wrIoFlags.bZeroWrite ? nullptr : pData, pDifBuf, combId, 0, offsetInComb,
                                           sizeInLbs, obfuscationKey);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "(T10DIF) T10 DIF verification failure: sizeInLbs=%u\n",
                      sizeInLbs);
            tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_PHY_WRITE);
            // Every way out after phyDev_HighPrioStart has to count the I/O out again, or the
            // device would look busy with application I/O for good.
            phyDev_HighPrioEnd(pDev, copyReason, sizeInLbs, FALSE);
            return rc;
        }
    }
    Mos_RC rc = file_WriteEx(pDev->pFile, pData, offsetInLbs, sizeInLbs, FILE_IO_TYPE__IO, combId, offsetInComb,
                             (BOOL)wrIoFlags.bIgnorePrevIoErr);
    phyDev_HighPrioEnd(pDev, copyReason, sizeInLbs, TRUE);
    return rc;
}

// Builds a whole tooth in a pool buffer, with zeros to the left and right of the caller's data,
// and writes it in one I/O. Whatever the device held in the rest of that tooth is replaced by
// zeros, so bZeroPad is only for teeth with nothing else worth keeping.
Mos_RC phyDev_WriteWithZeroPadInternal(PhyDev *pDev, void *pData, T10Dif *pDifBuf, UINT64 offsetInLbs,
                                       UINT32 sizeInLbs, WrIoFlags wrIoFlags, CombCopyReason copyReason,
                                       CombId combId, UINT32 offsetInComb, UINT64 obfuscationKey, Zmp *pZmp)
{
    // If a tooth were 2048 LB, a write of 16 LB at 5000 would give firstLb 4096 and lastLb 6143,
    // with 904 LB of padding on the left and 1128 on the right; 904 + 16 + 1128 = 2048.
    const UINT64 firstLb = offsetInLbs / PHY_DEV__TOOTH_LBS * PHY_DEV__TOOTH_LBS;
    const UINT64 lastLb = firstLb + PHY_DEV__TOOTH_LBS - 1;
    MOS_ASSERT_DESC(offsetInLbs + sizeInLbs <= lastLb + 1, "padded write crosses a tooth");
    UINT8 *pBuf = static_cast<UINT8 *>(zmp_Allocate(pZmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, TRUE));
    MOS_ASSERT_DESC(pBuf != nullptr, "no zero-pad buffer after waiting");
    // The buffer holds the data of one tooth followed by its guards, one T10Dif per LB, so both
    // are indexed by the same LB number.
    T10Dif *pGuards = reinterpret_cast<T10Dif *>(pBuf + PHY_DEV__TOOTH_LBS * 512);
    const UINT32 pad = (UINT32)PHY_DEV__TOOTH_LBS - sizeInLbs;
    // zeroIOSize grows by the whole tooth and zeroOverhead only by the padding, so the two
    // together show how much of the written volume was padding.
    __atomic_add_fetch(&pDev->zeroCount, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&pDev->zeroIOSize, (UINT32)PHY_DEV__TOOTH_LBS, __ATOMIC_RELAXED);
    __atomic_add_fetch(&pDev->zeroOverhead, pad, __ATOMIC_RELAXED);

    const UINT32 left = (UINT32)(offsetInLbs - firstLb);
    phyDev_FillZeroPad(pBuf, pGuards, left, obfuscationKey, combId, offsetInComb);
    memcpy(pBuf + (size_t)left * 512, pData, (size_t)sizeInLbs * 512);
    if (pDifBuf != nullptr) {
        memcpy(pGuards + left, pDifBuf, (size_t)sizeInLbs * sizeof(T10Dif));
    }
    const UINT32 right = (UINT32)(lastLb + 1 - offsetInLbs - sizeInLbs);
    // Padding on the right can fill the whole tooth only for an empty write at the tooth's start,
    // which is stopped here.
    MOS_ASSERT(right < PHY_DEV__TOOTH_LBS);
    phyDev_FillZeroPad(pBuf + (size_t)(left + sizeInLbs) * 512, pGuards + left + sizeInLbs, right,
                       obfuscationKey, combId, offsetInComb);
    MOS_ASSERT_DESC(left + sizeInLbs + right == PHY_DEV__TOOTH_LBS, "padded write is not one tooth");

    Mos_RC rc = phyDev_Write(pDev, pBuf, pGuards, firstLb, (UINT32)PHY_DEV__TOOTH_LBS, wrIoFlags, copyReason, combId,
                             offsetInComb, obfuscationKey);
    // The buffer goes back to the pool zeroed, since the next user without a key relies on it.
    // With a key the padding is not zero bytes either, so everything is cleared; without one only
    // the caller's data and the guards can differ from zero.
    if (obfuscationKey != 0) {
        memset(pBuf, 0, (size_t)ZMP__TOOTH_BUFFER_SIZE_IN_LBS * 512);
    } else {
        memset(pBuf + (size_t)left * 512, 0, (size_t)sizeInLbs * 512);
        memset(pGuards, 0, PHY_DEV__TOOTH_LBS * sizeof(T10Dif));
    }
    zmp_Free(pZmp, pBuf);
    // The zero I/O bandwidth counter belongs to server control's device
    // record, which is not part of this server yet (pDevBwc stays NULL).
    return rc;
}

// Padding needs the device setting, the caller's flag and a write shorter than a tooth; in all
// other cases the data goes out as it is and pZmp may be null.
Mos_RC phyDev_WriteWithZeroPad(PhyDev *pDev, void *pData, T10Dif *pDifBuf, UINT64 offsetInLbs, UINT32 sizeInLbs,
                               WrIoFlags wrIoFlags, CombCopyReason copyReason, CombId combId, UINT32 offsetInComb,
                               UINT64 obfuscationKey, Zmp *pZmp)
{
    Mos_RC rc;
    if (pDev->bDevZeroPadEnabled && sizeInLbs != PHY_DEV__TOOTH_LBS && wrIoFlags.bZeroPad) {
        MOS_ASSERT_DESC(pZmp != nullptr, "zero padding without a pool");
        rc = phyDev_WriteWithZeroPadInternal(pDev, pData, pDifBuf, offsetInLbs, sizeInLbs, wrIoFlags, copyReason,
                                             combId, offsetInComb, obfuscationKey, pZmp);
    } else {
        rc = phyDev_Write(pDev, pData, pDifBuf, offsetInLbs, sizeInLbs, wrIoFlags, copyReason, combId, offsetInComb,
                          obfuscationKey);
    }
    // Done after the write, so that old data put into the cache while the write was under way is
    // dropped too, and done whatever the result, as a failed write may have changed part of the
    // range.
    phyDev_InvalidateInCache(pDev, offsetInLbs, sizeInLbs);
    return rc;
}

// ---- Reads through the cache ----------------------------------------------------------

void phyDev_AlignToCache(PhyDev *pDev, RCacheIoBuf *pCacheIob, UINT64 offsetInLbs, UINT32 sizeInLbs)
{
    pCacheIob->devId = pDev->header.devId;
    pCacheIob->devGenNum = pDev->ramcacheGenNum;
    pCacheIob->devOffsetInLbs = offsetInLbs / PHY_DEV__CACHE_PAGE_LBS * PHY_DEV__CACHE_PAGE_LBS;
    pCacheIob->offsetInCacheBuffers = (UINT32)(offsetInLbs - pCacheIob->devOffsetInLbs);
    pCacheIob->bufSizeInLbs = (pCacheIob->offsetInCacheBuffers + sizeInLbs + PHY_DEV__CACHE_PAGE_LBS - 1) /
                              PHY_DEV__CACHE_PAGE_LBS * PHY_DEV__CACHE_PAGE_LBS;
}

// The data ends up in one of two places. If pNetBuf is set on return, it holds exactly the
// requested range; otherwise cacheIov and cacheIovDif describe cache buffers for the page-aligned
// range, and the wanted part starts at offsetInCacheBuffers. A caller that brings its own buffers
// gets a plain phyDev_Read into them, without the cache.
Mos_RC phyDev_ReadWithCache(PhyDev *pDev, RCacheIoBuf *pCacheIob, UINT64 offsetInLbs, UINT32 sizeInLbs,
                            CombCopyReason copyReason, RdIoFlags rdIoFlags, CombId combId, UINT32 offsetInComb)
{
    MOS_ASSERT_DESC((pCacheIob->pNetBuf == nullptr) == (pCacheIob->pDifBuf == nullptr),
                    "a data buffer without its guard buffer or the reverse");
    if (mosTraceConf_GetComponentFreq(MOS_COMP_TGT_PHY) >= (UINT32)MOS_FREQ_HIGH) {
        CHAR_A flags[32];
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH, "pNetBuf=%p, sizeInLbs=%u, rdIoFlags=[%s]\n",
                  (void *)pCacheIob->pNetBuf, sizeInLbs, phyDev_RdFlagsStr(rdIoFlags, flags, sizeof(flags)));
    }
    if (pCacheIob->pNetBuf != nullptr) {
        return phyDev_Read(pDev, pCacheIob->pNetBuf, reinterpret_cast<T10Dif *>(pCacheIob->pDifBuf), offsetInLbs,
                           sizeInLbs, copyReason, combId, offsetInComb, rdIoFlags);
    }
    const UINT64 startMicros = phyDev_NowMicros();
    Cache *pCache = phyDev_Cache(pDev);
    phyDev_AlignToCache(pDev, pCacheIob, offsetInLbs, sizeInLbs);
    BOOL bCoalesced = FALSE;
    Mos_RC rc = rcache_RetrieveData(pCache, pCacheIob->devId, pCacheIob->devGenNum, pCacheIob->devOffsetInLbs,
                                    pCacheIob->bufSizeInLbs, pCacheIob->obfuscationKey, &pCacheIob->cacheIov,
                                    &pCacheIob->cacheIovDif, rdIoFlags, &bCoalesced);
    // A hit never reaches phyDev_Read, so it is not counted as application I/O and does not feed
    // the copy limiters.
    if (rc == MOS_RC__SUCCESS) {
        pCacheIob->flags.bFoundInCache = 1;
        pCacheIob->flags.bCacheMapped = 1;
        pCacheIob->flags.bIsCoalesced = bCoalesced ? 1 : 0;
        return MOS_RC__SUCCESS;
    }
    UINT8 *pData = nullptr;
    UINT8 *pDif = nullptr;
    // Only a clean miss tries for a cache buffer. Any other code from the lookup, or no buffer to
    // be had, leaves pData null and leads to the read outside the cache below.
    if (rc == MOS_RC__NOT_FOUND) {
        pData = rcache_AllocBuffer(pCache, pCacheIob->bufSizeInLbs, &pDif);
        MOS_ASSERT_DESC(pData == nullptr || pDif != nullptr, "cache buffer without its guard buffer");
    }
    UINT64 readOffset = pCacheIob->devOffsetInLbs;
    UINT32 readSize = pCacheIob->bufSizeInLbs;
    if (pData != nullptr) {
        phyDev_Gauge(pDev, &IohIoFlowQuery::cacheAlloc, 1);
        netIov_AddBuffer(&pCacheIob->cacheIov, pData, pCacheIob->bufSizeInLbs * 512u, CONT_NET_BUF_TYPE__RCACHE);
        netIov_AddBuffer(&pCacheIob->cacheIovDif, pDif, pCacheIob->bufSizeInLbs * (UINT32)sizeof(T10Dif),
                         CONT_NET_BUF_TYPE__RCACHE_DIF);
    } else {
        // Fallback to a primary I/O buffer: it is read for the requested range only, since nothing
        // will be inserted and page alignment is not needed. The iovs are emptied so that the
        // caller looks at pNetBuf. The buffer stays in pCacheIob even when the read fails; it is
        // not released here.
        netIov_Reset(&pCacheIob->cacheIov);
        netIov_Reset(&pCacheIob->cacheIovDif);
        pData = rcacheNetBuf_Allocate(cont_GetCachePrimary(pDev->pCont), sizeInLbs, TRUE, &pDif);
        MOS_ASSERT_DESC(pData != nullptr, "no primary I/O buffer after waiting");
        pCacheIob->pNetBuf = pData;
        pCacheIob->pDifBuf = pDif;
        pCacheIob->bufSizeInLbs = sizeInLbs;
        readOffset = offsetInLbs;
        readSize = sizeInLbs;
    }
    phyDev_Gauge(pDev, &IohIoFlowQuery::devRead, 1);
    rc = phyDev_Read(pDev, pData, reinterpret_cast<T10Dif *>(pDif), readOffset, readSize, copyReason, combId,
                     offsetInComb, rdIoFlags);
    phyDev_Gauge(pDev, &IohIoFlowQuery::devRead, -1);
    // A null pNetBuf now means that the read went into a cache buffer, which must be either kept
    // or freed.
    if (pCacheIob->pNetBuf == nullptr) {
        if (rc == MOS_RC__SUCCESS) {
            phyDev_Gauge(pDev, &IohIoFlowQuery::cacheInsert, 1);
            if (rdIoFlags.bT10Dif) {
                mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_GEN_READ_INTO_CACHE);
                MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_HIGH,
                          "(T10DIF) KAV Read (disk -> cache) Decrypt: sizeInLbs=%x, ObfsucationKey=%lx\n", readSize,
                          pCacheIob->obfuscationKey);
                // Applies the key to data and guards together, so the guards match the form in
                // which the data is cached. A guard mismatch found here turns the successful read
                // into a failure, and the buffer is freed below.
                rc = tgtT10Dif_EncryptIov(&pCacheIob->cacheIov, &pCacheIob->cacheIovDif, pCacheIob->obfuscationKey);
                MOS_ASSERT(rc == MOS_RC__SUCCESS || rc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
                if (rc != MOS_RC__SUCCESS) {
                    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW,
                              "Read into cache failed DIF verification over Decrypt: rc=%u\n", rc);
                    tgtT10Dif_VerifyFailure(rdIoFlags.bPrimary ? MOS_DIAG_COUNTER__VERIFY_FAIL_ENCRT_DISK_PRI_RD
                                                               : MOS_DIAG_COUNTER__VERIFY_FAIL_ENCRT_DISK_SEC_RD);
                }
            } else if (pCacheIob->obfuscationKey != 0) {
                // Without guards the key is applied to the data alone, in place, before the
                // insert.
                mos_Encrypt(pData, readSize, pCacheIob->obfuscationKey);
            }
            // A failed insert does not fail the read: rc stays a success and the iovs still carry
            // the data, but bCacheMapped stays unset, which tells the caller that the buffer did
            // not enter the cache.
            if (rc == MOS_RC__SUCCESS &&
                rcache_InsertData(pCache, pCacheIob->devId, pCacheIob->devGenNum, readOffset, readSize, pData,
                                  rdIoFlags.bT10Dif, FALSE) == MOS_RC__SUCCESS) {
                pCacheIob->flags.bCacheMapped = 1;
            }
            phyDev_Gauge(pDev, &IohIoFlowQuery::cacheInsert, -1);
        }
        // Reached after a failed read as well as after a failed guard check. The iovs are emptied
        // along with the buffer, as they would otherwise point at freed memory.
        if (rc != MOS_RC__SUCCESS) {
            rcache_FreeBuffer(pCache, pData, readSize, TRUE);
            netIov_Reset(&pCacheIob->cacheIov);
            netIov_Reset(&pCacheIob->cacheIovDif);
        }
        phyDev_Gauge(pDev, &IohIoFlowQuery::cacheAlloc, -1);
    }
    // The time covers the lookup, the device read and the insert. Hits and reads into the caller's
    // own buffers have returned earlier and are not part of these statistics.
    if (pDev->pCont != nullptr) {
        ioh_UpdateReadCacheStats(cont_GetIoh(pDev->pCont),
                                 (UINT32)(phyDev_NowMicros() - startMicros));
    }
    return rc;
}

// Puts data just written into the cache, and has to run after phyDev_WriteWithZeroPad, whose
// invalidation would otherwise drop the new entry. pData must be a cache buffer, as it is inserted
// without a copy being made here and then listed in cacheIov as one.
void phyDev_UpdateCacheAfterWrite(PhyDev *pDev, RCacheIoBuf *pCacheIob, UINT64 offsetInLbs, UINT32 sizeInLbs,
                                  void *pData, WrIoFlags wrIoFlags)
{
    // A set pNetBuf means that the I/O ran outside the cache buffers, so there is nothing to
    // insert.
    if (pCacheIob->pNetBuf != nullptr) {
        return;
    }
    // This passes on whether a key is set and applies none itself, whereas phyDev_ReadWithCache
    // applies the key first and passes FALSE. When the insert fails, pCacheIob is left untouched
    // and bCacheMapped stays as it was.
    if (rcache_InsertData(phyDev_Cache(pDev), pDev->header.devId, pDev->ramcacheGenNum, offsetInLbs, sizeInLbs,
                          static_cast<PUINT8>(pData), wrIoFlags.bT10Dif,
                          pCacheIob->obfuscationKey != 0) != MOS_RC__SUCCESS) {
        return;
    }
    phyDev_AlignToCache(pDev, pCacheIob, offsetInLbs, sizeInLbs);
    pCacheIob->flags.bCacheMapped = 1;
    netIov_AddBuffer(&pCacheIob->cacheIov, pData, sizeInLbs * 512u, CONT_NET_BUF_TYPE__RCACHE);
}

// ---- Settings ------------------------------------------------------------------------------

void phyDev_UpdateDevRamcacheUse(PhyDev *pDev, BOOL bUseCache, BOOL bReconfigInProgress)
{
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "devId %lx: device will %s RAM Read Cache\n", pDev->header.devId,
              bUseCache ? "use" : "not use");
    if (bUseCache) {
        rcache_AddDevice(phyDev_Cache(pDev), pDev->header.devId, bReconfigInProgress);
    } else {
        rcache_RemoveDevice(phyDev_Cache(pDev), pDev->header.devId);
        // Lookups, inserts and invalidations all carry this number, so raising it after the
        // removal sets later cache use apart from what was cached before.
        __atomic_add_fetch(&pDev->ramcacheGenNum, 1, __ATOMIC_SEQ_CST);
    }
}

void phyDev_UpdateDevRamcacheWriteMode(PhyDev *pDev, UINT32 mode)
{
    // Takes effect in memory only; data that is already cached is not touched.
    pDev->ramcacheWriteMode = mode;
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "devId %lx: RAM Read Cache write mode changed to %d\n",
              pDev->header.devId, (int)mode);
}

Mos_RC phyDev_UpdateT10DIFNonPersistent(PhyDev *pDev, UINT32 bChecksumEnabled)
{
    // The value comes from the manager: anything but 0 or 1 is its error,
    // not a reason to stop the server.
    if (bChecksumEnabled > 1) {
        MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "devId %lx: NonPersistent T10 DIF value %u refused\n",
                  pDev->header.devId, bChecksumEnabled);
        return MOS_RC__INVALID;
    }
    MOS_TRACE(MOS_COMP_TGT_PHY, MOS_FREQ_LOW, "devId %lx: set NonPersistent T10 DIF to %sabled\n",
              pDev->header.devId, bChecksumEnabled ? "en" : "dis");
    // Only the record in memory changes and the device header is not written, so the setting has
    // to be given again after a restart.
    pDev->bChecksumEnabled = (BOOL)bChecksumEnabled;
    return MOS_RC__SUCCESS;
}

// ---- Dirty-region logs ------------------------------------------------------------------------

static PhyDevBm *phyDev_Bm(PhyDev *pDev, PhyDevDrlType type)
{
    // The cast to unsigned makes a negative type fail the range check as well, before it is used
    // as an index.
    MOS_ASSERT((UINT32)type < PHY_DEV__NUM_OF_DRLS);
    return &pDev->drls[type];
}

BOOL phyDev_IsClean(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs)
{
    // The queries ask the log directly and do not look at bEnabled, unlike the changes further
    // down.
    return drl_IsClean(&phyDev_Bm(pDev, type)->drl, offsetInLbs);
}

BOOL phyDev_IsAllDirty(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs, UINT32 *pGranularity)
{
    Drl *pDrl = &phyDev_Bm(pDev, type)->drl;
    *pGranularity = drl_GetGranularity(pDrl);
    // The granularity is handed out whatever the answer is, so that the caller can step through
    // the range in the log's own units; pGranularity must not be null.
    return drl_IsAllDirty(pDrl, offsetInLbs, sizeInLbs);
}

BOOL phyDev_IsAllClean(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs)
{
    return drl_IsAllClean(&phyDev_Bm(pDev, type)->drl, offsetInLbs, sizeInLbs);
}

BOOL phyDev_SetDirty(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bHarden,
                     UINT32 offsetInTooth, BOOL bIsFine)
{
    PhyDevBm *pBm = phyDev_Bm(pDev, type);
    // A disabled log answers TRUE without recording anything, so callers can treat FALSE as a real
    // failure and need not ask whether the log is in use.
    return !pBm->bEnabled || drl_SetDirty(&pBm->drl, offsetInLbs, sizeInLbs, bHarden, offsetInTooth, bIsFine);
}

BOOL phyDev_ResetDirty(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs, BOOL bHarden,
                       BOOL bLock)
{
    PhyDevBm *pBm = phyDev_Bm(pDev, type);
    // As with setting, a disabled log has nothing to reset and reports success.
    return !pBm->bEnabled || drl_ResetDirty(&pBm->drl, offsetInLbs, sizeInLbs, bHarden, bLock);
}

BOOL phyDev_ResetFineDirty(PhyDev *pDev, PhyDevDrlType type, UINT64 offsetInLbs, UINT32 sizeInLbs,
                           UINT32 offsetInToothLbs)
{
    PhyDevBm *pBm = phyDev_Bm(pDev, type);
    return !pBm->bEnabled || drl_ResetFineDirty(&pBm->drl, offsetInLbs, sizeInLbs, offsetInToothLbs);
}

// Copies the fine bits of the region that holds offsetInLbs from one log to the other. Only the
// destination's bEnabled is looked at, and nothing is reported when it is off.
void phyDev_CopyBits(PhyDev *pDev, PhyDevDrlType srcType, PhyDevDrlType destType, UINT64 offsetInLbs)
{
    PhyDevBm *pDest = phyDev_Bm(pDev, destType);
    if (!pDest->bEnabled) {
        return;
    }
    Drl *pDestDrl = &pDest->drl;
    // The region's number counts from the start of the protected range: with protectedOffsetInLbs
    // 1000 and a granularity of 256, offset 1600 gives 600 / 256 = 2. An offset below the
    // protected range would wrap around. The key and the bit count come from the destination, so
    // the source needs the same start and granularity for the bits to mean the same LBs.
    const UINT32 key = (UINT32)((offsetInLbs - pDestDrl->protectedOffsetInLbs) / drl_GetGranularity(pDestDrl));
    drl_CopyFineBits(&phyDev_Bm(pDev, srcType)->drl, pDestDrl, key, drl_GetFineDrlNumBits(pDestDrl));
}

BOOL phyDev_FlushBm(PhyDev *pDev, PhyDevDrlType type, BOOL bLock)
{
    PhyDevBm *pBm = phyDev_Bm(pDev, type);
    // TRUE for a disabled log means that there was nothing to flush, not that anything was
    // written.
    return !pBm->bEnabled || drl_Flush(&pBm->drl, bLock);
}

void phyDev_LockDrl(PhyDev *pDev, BOOL bWrite)
{
    // Takes the lock of the active log only, so the rebuild log is not covered by it. The matching
    // phyDev_UnlockDrl has to get the same bWrite.
    drl_Lock(&pDev->drls[PHY_DEV_DRL_TYPE__ACTIVE].drl, bWrite);
}

void phyDev_UnlockDrl(PhyDev *pDev, BOOL bWrite)
{
    drl_Unlock(&pDev->drls[PHY_DEV_DRL_TYPE__ACTIVE].drl, bWrite);
}
