// The write and trim roads of the I/O handler (rules in ioh_road.h).
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_head.h"
#include "cont/cont_vol.h"
#include "cont/cont_vtree.h"
#include "ioh/ioh_resp.h"
#include "ioh/ioh_road.h"
#include "ioh/ioh_road_intern.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_t10dif.h"
#include "raid/raid.h"
#include "rcache/rcache.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_t10dif/tgt_t10dif.h"
#include "umt/mos_umt_dynamic_mempool.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"

namespace {

// The range arithmetic in this file counts in logical blocks (LB) and only the buffer arithmetic
// counts in bytes. With a tooth of 2048 LB and 512 bytes per LB, kWrToothDataBytes is 1,048,576,
// which is also where the guards start in a copy-send unit.
constexpr UINT32 kWrToothLbs = IOH__TOOTH_LBS;
constexpr UINT32 kWrLbBytes = 512u;
constexpr UINT32 kWrToothDataBytes = kWrToothLbs * kWrLbBytes;

// A primary write's state between its steps.
struct IohPriWrite {
    Cont *pCont;
    IohComb *pComb;
    // The steps change the request as they go: the lock step can add bNewTooth to wrIoFlags, the
    // guard step can set a bit in reqFlags, and a matching test-and-set moves pData and pDifBuf
    // forward. A caller must not expect to find it as it was handed in.
    IohWriteReq *pReq;
    ContVol *pVol;
    ContVtree *pVtree;
    // The tooth the write goes to. When a new tooth was taken it equals newTooth.dstToothIndex,
    // which iohWriteStep asserts for partial writes.
    PhyToothIndex tooth;
    // The pair selects the kind of write. No destination means the data goes over the existing
    // tooth; a destination without a source means a fresh tooth with no earlier data; both set
    // means the source's content must be carried into the destination unless the write covers the
    // whole tooth.
    PhyCombTooth newTooth;
    // Zero until iohWritePrimaryChecks reads it from the volume tree. The preparation, the
    // comparison and the buffer descriptors all use this one value, so they agree on how the data
    // is stored.
    UINT64 key;
    MosTicks_Cnt startTick;
    BOOL bAddToIoLimiter; // a step sent data to a partner: charged at the end
};

// Step 7: guards by the sender's version.
Mos_RC iohGuardAgreement(IohWriteReq *pReq)
{
    // With an older sender, or with guards off for the comb, there is nothing to agree on and the
    // request goes on unchanged.
    if (pReq->peerVer < IOH__PEER_VER_WITH_DIF || !pReq->wrIoFlags.bT10Dif) {
        return MOS_RC__SUCCESS;
    }
    // A zero write needs no guards from its sender: they are cleared here and marked as attached,
    // so the test below accepts it. A write of 8 LB clears 8 guard entries.
    if (pReq->wrIoFlags.bZeroWrite) {
        memset(static_cast<void *>(pReq->pDifBuf), 0, (size_t)pReq->sizeInLbs * sizeof(T10Dif));
        pReq->reqFlags |= TGT_IO_WR__T10DIF_ATTACHED;
    }
    // Two answers pass: guards attached, or the sender saying that it tried and failed, which is
    // counted. Neither bit set means the two sides disagree about using guards, and the write is
    // refused before its data is touched.
    const BOOL bAttached = (pReq->reqFlags & TGT_IO_WR__T10DIF_ATTACHED) != 0;
    const BOOL bAttachFail = (pReq->reqFlags & TGT_IO_WR__T10DIF_ATTACH_FAIL) != 0;
    if (bAttached || bAttachFail) {
        if (!bAttached) {
            mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_WR_SUPPORT_ATTACH_FAIL);
        }
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW,
              "(T10DIF) Failing IO due to mismatch in T10DIF config:reqFlags=%x, peerVer=%x", pReq->reqFlags,
              pReq->peerVer);
    return MOS_RC__DIF_ATTACH_MISSING;
}

// Step 9: the data key and guards of the data (the compare half of a
// test-and-set). A zero write's own buffer is keyed like any data, so that
// it reads back as zeros under a key; the shared zero tooth a read's
// translation writes is never written to, and goes as it is.
Mos_RC iohPrepareData(Cont *pCont, IohWriteReq *pReq, void *pData, T10Dif *pDif, UINT64 key,
                      MosDiagCounterType failCounter)
{
    // The shared buffer is recognised by its address, so a zero write in any other buffer falls
    // through and is keyed. Keying the shared one would change the zeros that its other users rely
    // on.
    if (pReq->wrIoFlags.bZeroWrite) {
        UINT8 *pShared = nullptr;
        UINT8 *pSharedDif = nullptr;
        cont_GetZeroedBuffers(pCont, &pShared, &pSharedDif);
        if (pData == pShared) {
            return MOS_RC__SUCCESS;
        }
    }
    // From here on the buffer holds the data as it is stored. Later steps compare, overlay and
    // write it without applying the key again, so this must run exactly once for each half of a
    // test-and-set. The caller passes its own failCounter so that a failure on one half can be
    // told from the other.
    const Mos_RC rc = tgtT10Dif_HandleWritePri(pData, pDif, pReq->sizeInLbs, key, pReq->wrIoFlags, pReq->reqFlags);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "(T10DIF) T10 DIF Encrypt failure. rc=%u", rc);
        tgtT10Dif_VerifyFailure(failCounter);
    }
    return rc;
}

// Compares the keyed compare half against zeros as stored under the key.
Mos_RC iohCompareWithZeros(IohWriteReq *pReq, UINT64 key)
{
    // The compare half was already keyed by iohPrepareData, so plain zeros no longer look like
    // zeros in it. The test therefore needs the same key, and a mismatch is reported as a failed
    // comparison, not as an I/O error.
    if (!mos_IsZeroEncrypt(pReq->pData, pReq->sizeInLbs, key)) {
        return MOS_RC__IO_FAULT_TEST_FAILED;
    }
    // Guards are verified only after the data has matched, so a bad guard returns the
    // verification's own code and not a failed test.
    if (pReq->wrIoFlags.bT10Dif) {
        return mosT10Dif_VerifyT10DIF(pReq->pData, pReq->pDifBuf, 0, 0, 0, pReq->sizeInLbs, key);
    }
    return MOS_RC__SUCCESS;
}

// Steps 2 to 4 of the test-and-set: the comparison's code.
Mos_RC iohTestAndSetCompare(IohPriWrite *pW)
{
    IohWriteReq *pReq = pW->pReq;
    MOS_ASSERT(pW->tooth != PHY_TOOTH_INDEX__INVALID);
    const PhyCombTooth *pNew = &pW->newTooth;
    // A fresh tooth without a source has never held data, so reading it would say nothing useful.
    // The initiator must then have expected zeros, and the compare half is checked against those.
    if (pNew->srcToothIndex == PHY_TOOTH_INDEX__INVALID && pNew->dstToothIndex != PHY_TOOTH_INDEX__INVALID) {
        return iohCompareWithZeros(pReq, pW->key);
    }
    // When the write is to copy a tooth, the current data is still in the source, as the new tooth
    // has not been written yet. Without a source the tooth is overwritten in place and is itself
    // the one to read.
    const PhyToothIndex from = pNew->srcToothIndex != PHY_TOOTH_INDEX__INVALID ? pNew->srcToothIndex : pW->tooth;
    RCacheIoBuf iob;
    rcacheIoBuf_Init(&iob);
    // The read lands in the separate compare buffers, so that both halves in pData stay intact:
    // the first is still needed for the comparison and the second is written if it matches.
    iob.pNetBuf = static_cast<PUINT8>(pReq->pTestASetBuf);
    iob.pDifBuf = reinterpret_cast<PUINT8>(pReq->pTestASetDif);
    iob.bufSizeInLbs = pReq->sizeInLbs;
    RdIoFlags rdFlags = {};
    rdFlags.bPrimary = 1;
    rdFlags.bLocalOnly = 1;
    rdFlags.bT10Dif = pReq->wrIoFlags.bT10Dif;
    // The version is taken from the tooth being read, not from the request: the source of a copy
    // may belong to another version than the one being written.
    const VtoOnDev vto = raidToothVto(pW->pComb->pRaid, from);
    BOOL bAddToIoLimiter = FALSE;
    Mos_RC rc = raidComb_Read(pW->pCont, pW->pComb->pRaid, &iob, from, vto.vtoId, vto.time, pReq->offsetInComb,
                              pReq->sizeInLbs, pReq->combGenNum, COPY_TYPE__NONE, rdFlags, &bAddToIoLimiter);
    // One write can make several calls that each report whether they sent data to a partner: the
    // compare read, the source read and the mirrored write. The results are ORed together, so a
    // later call cannot erase an earlier one.
    pW->bAddToIoLimiter |= bAddToIoLimiter;
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "Test&Set Read compare buffer. rc=%u, newTooth={src=%u. dst=%u}", rc,
              pNew->srcToothIndex, pNew->dstToothIndex);
    // The read found no stored data, which counts as zeros; the local buffer was not filled, so it
    // must not be compared byte by byte.
    if (rc == MOS_RC__IO_ZERO_BUF) {
        return iohCompareWithZeros(pReq, pW->key);
    }
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "Test&Set failed to read block(s) for comparison. rc=%u", rc);
        return rc;
    }
    // Both branches end in MOS_RC__TRUE or MOS_RC__FALSE, and the guarded comparison can also end
    // in a verification error. The tests below depend on this: FALSE becomes a failed test, and
    // any other code that is not TRUE goes back as it is.
    if (pReq->wrIoFlags.bT10Dif) {
        rc = mosT10Dif_CompareBuffer(pReq->pTestASetBuf, pReq->pTestASetDif, pReq->pData, pReq->pDifBuf,
                                     pReq->sizeInLbs);
    } else {
        rc = memcmp(pReq->pTestASetBuf, pReq->pData, (size_t)pReq->sizeInLbs * kWrLbBytes) == 0 ? MOS_RC__TRUE
                                                                                            : MOS_RC__FALSE;
    }
    MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_HIGH, "Test&Set compared buffers. rc=%u", rc);
    if (rc == MOS_RC__FALSE) {
        return MOS_RC__IO_FAULT_TEST_FAILED;
    }
    if (rc != MOS_RC__TRUE) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW,
                  "(T10DIF) T10 DIF verification failure over Test&Set comparison buffers. rc=%u", rc);
        tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__T10DIF_VERIFY_FAIL_IOH_TS_CMP);
        return rc;
    }
    return MOS_RC__SUCCESS;
}

// Step 11: a matching test-and-set goes on with its write half as the data.
Mos_RC iohTestAndSet(IohPriWrite *pW)
{
    IohWriteReq *pReq = pW->pReq;
    // Any code but success leaves here with nothing written, so a mismatch does not alter the
    // stored data. The whole-range write lock held by the caller keeps other writers out between
    // this read and the write that follows.
    Mos_RC rc = iohTestAndSetCompare(pW);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // The write half follows the compare half directly in both buffers. For 8 LB the data pointer
    // moves 8 * 512 = 4096 bytes and the guard pointer moves 8 entries, as pDifBuf already counts
    // in T10Dif units.
    pReq->pData = static_cast<UINT8 *>(pReq->pData) + (size_t)pReq->sizeInLbs * kWrLbBytes;
    pReq->pDifBuf = pReq->pDifBuf + pReq->sizeInLbs;
    mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_GEN_WR_PRI_TestAndSet);
    // Only the first half was keyed earlier, so the write half is prepared now. If this fails,
    // nothing has been written yet and the caller can still give back a new tooth.
    return iohPrepareData(pW->pCont, pReq, pReq->pData, pReq->pDifBuf, pW->key,
                          MOS_DIAG_COUNTER__VERIFY_FAIL_ENCRT_IOH_PRI_WR2);
}

// Steps 4 to 11, with the extent lock held.
Mos_RC iohWritePrimaryChecks(IohPriWrite *pW)
{
    IohWriteReq *pReq = pW->pReq;
    RaidComb *pRaid = pW->pComb->pRaid;
    // Everything in this method runs before the mirrored write, so each early return leaves the
    // stored data as it was. iohWritePrimaryLocked relies on that when it rolls back a newly taken
    // tooth.
    Mos_RC rc = iohRoad_HardenPendingFree(pRaid);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    rc = contVol_Validate(pW->pVol, pReq->volGenNum, pReq->scsiGenNum, pReq->regKey, pReq->pCurScsiGenNum);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED,
                  "Write primary of size %u - Validation error. Received: volume gen %lx scsi gen %lx regKey: %lx",
                  pReq->sizeInLbs, pReq->volGenNum, pReq->scsiGenNum, pReq->regKey);
        return rc;
    }
    // This must come before iohPrepareData, which is handed reqFlags and needs the attached bit
    // that a zero write only gets here.
    rc = iohGuardAgreement(pReq);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (cont_IsRudBlocked(pW->pCont)) {
        return MOS_RC__IO_FAULT_BLOCKED;
    }
    // The key must be read before the preparation below and before the test-and-set, which
    // compares against data stored under it.
    pW->key = contVtree_GetEncryption(pW->pVtree);
    rc = iohPrepareData(pW->pCont, pReq, pReq->pData, pReq->pDifBuf, pW->key,
                        MOS_DIAG_COUNTER__VERIFY_FAIL_ENCRT_IOH_PRI_WR1);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // The time waited for the extent lock is included here. The check stands before the comparison
    // and the write, so a request that has waited too long fails without having changed anything.
    if (ioh_IsTimeExceededUpToElock(pW->startTick, pRaid->combId, pReq->offsetInComb)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    return pReq->wrIoFlags.bTestAndSet ? iohTestAndSet(pW) : MOS_RC__SUCCESS;
}

// Both kinds of primary write, the request's own range and a whole rebuilt tooth, reach
// raidComb_Write through here. The range and buffers are parameters because the whole-tooth case
// does not use those of the request; the target tooth and the new-tooth pair come from the shared
// state.
Mos_RC iohMirroredWrite(IohPriWrite *pW, RCacheIoBuf *pCacheIob, void *pData, T10Dif *pDif, UINT32 offsetInComb,
                        UINT32 sizeInLbs, WrIoFlags flags)
{
    IohWriteReq *pReq = pW->pReq;
    BOOL bAddToIoLimiter = FALSE;
    const Mos_RC rc = raidComb_Write(pW->pCont, pW->pComb->pRaid, pCacheIob, pData, pDif, pW->tooth, offsetInComb,
                                     sizeInLbs, pReq->combGenNum, pReq->copyReason, &pW->newTooth, pReq->volId,
                                     contVtree_Get(pW->pVtree), &bAddToIoLimiter, flags);
    pW->bAddToIoLimiter |= bAddToIoLimiter;
    return rc;
}

// Copy-on-write (or the rebuild of a tooth): the whole source tooth read
// into a copy-send unit, the write laid over it, 2048 LB written into the
// new tooth. *pbSourceFailed: the source could not be read.
Mos_RC iohWriteWholeTooth(IohPriWrite *pW, WrIoFlags flags, BOOL *pbSourceFailed)
{
    IohWriteReq *pReq = pW->pReq;
    MosDynamicMemPool *pPool = cont_GetCopySndPool(pW->pCont);
    MosDynamicMemPool_Buffer unit = {};
    // Failing to get a unit counts as a source failure: the mirrored write has not run, so the
    // caller must roll back the tooth allocated for this copy.
    if (mosUmtDynamicMemPool_AllocWait(pPool, &unit) != MOS_RC__SUCCESS) {
        *pbSourceFailed = TRUE;
        return MOS_RC__NO_RESOURCES;
    }
    UINT8 *pBuf = static_cast<UINT8 *>(unit.pBuffer);
    // The guards lie in the same unit directly behind the data, so a unit has to hold 1,048,576
    // bytes of data plus 2048 guard entries.
    T10Dif *pTags = reinterpret_cast<T10Dif *>(pBuf + kWrToothDataBytes);
    // The copy works on the whole tooth while the request covers part of it. For offsetInComb 5000
    // the tooth starts at 4096 and the new data goes in at LB 904, which is byte 462,848 of the
    // unit.
    const UINT32 toothStart = iohRoad_ToothStart(pReq->offsetInComb);
    const UINT32 offsetInTooth = pReq->offsetInComb - toothStart;
    RCacheIoBuf iob;
    rcacheIoBuf_Init(&iob);
    iob.pNetBuf = pBuf;
    iob.pDifBuf = reinterpret_cast<PUINT8>(pTags);
    iob.bufSizeInLbs = kWrToothLbs;
    RdIoFlags rdFlags = {};
    rdFlags.bPrimary = 1;
    rdFlags.bT10Dif = flags.bT10Dif;
    rdFlags.bElockWrite = 1; // the write holds the whole tooth
    const VtoOnDev vto = raidToothVto(pW->pComb->pRaid, pW->newTooth.srcToothIndex);
    BOOL bAddToIoLimiter = FALSE;
    // The source is read before the new data is laid over it; the other way round the read would
    // overwrite the client's data with the old content.
    Mos_RC rc = raidComb_Read(pW->pCont, pW->pComb->pRaid, &iob, pW->newTooth.srcToothIndex, vto.vtoId, vto.time,
                              toothStart, kWrToothLbs, pReq->combGenNum, COPY_TYPE__NONE, rdFlags, &bAddToIoLimiter);
    pW->bAddToIoLimiter |= bAddToIoLimiter;
    // The lock step named this tooth as a source, so it has to exist. An absent one would leave
    // the unit unfilled, and the copy would then carry whatever the unit held before.
    MOS_ASSERT_DESC(rc != MOS_RC__IO_ZERO_BUF, "the source tooth of a copy-on-write reads as absent");
    if (rc != MOS_RC__SUCCESS) {
        *pbSourceFailed = TRUE;
    } else {
        // A zero write's data is its zeros as stored under the key.
        memcpy(pBuf + (size_t)offsetInTooth * kWrLbBytes, pReq->pData, (size_t)pReq->sizeInLbs * kWrLbBytes);
        // Guards are laid over at the same LB index as the data, so that each block keeps its own
        // guard. In the example above they start at entry 904.
        if (flags.bT10Dif) {
            memcpy(pTags + offsetInTooth, pReq->pDifBuf, (size_t)pReq->sizeInLbs * sizeof(T10Dif));
        }
        // The tooth as a whole carries data now, also where the write was
        // a zero write.
        flags.bZeroWrite = 0;
        // The unit goes back to its pool: it is described as a network
        // buffer, which the read cache does not take over.
        RCacheIoBuf wholeIob;
        rcacheIoBuf_Init(&wholeIob);
        wholeIob.pNetBuf = pBuf;
        wholeIob.pDifBuf = reinterpret_cast<PUINT8>(pTags);
        wholeIob.bufSizeInLbs = kWrToothLbs;
        wholeIob.obfuscationKey = pW->key;
        // *pbSourceFailed stays FALSE from here on, even if this write fails, so the caller does
        // not roll back a tooth whose fate the mirrored write has already decided.
        rc = iohMirroredWrite(pW, &wholeIob, pBuf, pTags, toothStart, kWrToothLbs, flags);
    }
    (void)mosDynamicMemPool_Free(pPool, &unit);
    return rc;
}

// Step 12, inside the flush bracket.
Mos_RC iohWriteStep(IohPriWrite *pW, BOOL *pbSourceFailed)
{
    IohWriteReq *pReq = pW->pReq;
    // Changes are made on a copy, so the request keeps its bNewTooth and bZeroWrite as they were
    // for the rollback test in iohWritePrimaryLocked. The padding flag is cleared whatever the
    // caller passed and set again only for a partial write to a new tooth.
    WrIoFlags flags = pReq->wrIoFlags;
    flags.bPrimary = 1;
    flags.bZeroPad = 0;
    Mos_RC rc;
    // The start and end calls must stay paired. There is no return between them, and a new branch
    // added here must not introduce one.
    ioh_UpdateFlushInfoStartQuery(cont_GetIoh(pW->pCont));
    // The request's own buffers are enough when an existing tooth is overwritten, or when the
    // write covers the whole tooth: a write of 2048 LB leaves nothing of a source to preserve, so
    // no copy is made even when there is one.
    if (pW->newTooth.dstToothIndex == PHY_TOOTH_INDEX__INVALID || pReq->sizeInLbs >= kWrToothLbs) {
        pReq->pCacheIob->obfuscationKey = pW->key;
        rc = iohMirroredWrite(pW, pReq->pCacheIob, pReq->pData, pReq->pDifBuf, pReq->offsetInComb, pReq->sizeInLbs,
                              flags);
    } else {
        MOS_ASSERT(pW->newTooth.dstToothIndex == pW->tooth);
        // A partial write into a new tooth leaves blocks it does not cover. 8 LB in a tooth of
        // 2048 leave 2040 with no data from the client, and the flag tells the mirrored write
        // about them.
        flags.bZeroPad = 1;
        if (pW->newTooth.srcToothIndex == PHY_TOOTH_INDEX__INVALID) {
            pReq->pCacheIob->obfuscationKey = pW->key;
            rc = iohMirroredWrite(pW, pReq->pCacheIob, pReq->pData, pReq->pDifBuf, pReq->offsetInComb,
                                  pReq->sizeInLbs, flags);
        } else {
            rc = iohWriteWholeTooth(pW, flags, pbSourceFailed);
        }
    }
    ioh_UpdateFlushInfoEndQuery(cont_GetIoh(pW->pCont));
    return rc;
}

// Steps 3 to 12 with the volume held; on return the lock the extent-lock
// step left is described by the three out-values.
Mos_RC iohWritePrimaryLocked(IohPriWrite *pW, BOOL bSkipElock, UINT32 *pLockOffset, UINT32 *pLockSize,
                             BOOL *pbLockWrite)
{
    IohWriteReq *pReq = pW->pReq;
    // Both indexes start as invalid because the steps below read them as a choice of write path. A
    // leftover value would be taken for a tooth to copy from or to roll back.
    pW->newTooth.srcToothIndex = PHY_TOOTH_INDEX__INVALID;
    pW->newTooth.dstToothIndex = PHY_TOOTH_INDEX__INVALID;
    Mos_RC rc = iohComb_TakeElocks(pW->pCont, pW->pComb, contVtree_Get(pW->pVtree), pReq->offsetInComb,
                                   pReq->sizeInLbs, pReq->combGenNum, pReq->vtoId, TRUE, FALSE, bSkipElock,
                                   &pReq->wrIoFlags, &pW->newTooth, &pW->tooth, pLockOffset, pLockSize, pbLockWrite);
    // The rollback below is skipped here, but the extent lock is still held, and the out-values
    // tell the caller what to release.
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    rc = iohWritePrimaryChecks(pW);
    BOOL bSourceFailed = FALSE;
    if (rc == MOS_RC__SUCCESS) {
        rc = iohWriteStep(pW, &bSourceFailed);
    } else {
        bSourceFailed = TRUE; // nothing reached the mirrored write
    }
    // A failure before the mirrored write ran gives back the tooth taken
    // for it; the mirrored write decides itself what of a failed write
    // remains.
    if (rc != MOS_RC__SUCCESS && bSourceFailed && pReq->wrIoFlags.bNewTooth) {
        phyComb_RollbackAllocTooth(&pW->pComb->pRaid->phyComb, pReq->offsetInComb, pW->newTooth.dstToothIndex);
    }
    return rc;
}

} // namespace

// Takes the volume and its tree, lets iohWritePrimaryLocked do the locking and writing, then
// releases everything on one common way out. With bSkipElock the caller owns all of these holds,
// so none is taken or released here. Returns before the volume is acquired need no cleanup.
Mos_RC iohComb_WritePrimary(Cont *pCont, IohComb *pComb, IohWriteReq *pReq, IohResp *pIoRes, MosTicks_Cnt startTick,
                            BOOL bSkipElock, ContVol *pVol, ContVtree *pVtree)
{
    if (pIoRes != nullptr) {
        pIoRes->bDelayResp = FALSE;
    }
    if (ioh_IsQuiesced(cont_GetIoh(pCont))) {
        return MOS_RC__IO_FAULT_IS_QUIESCED;
    }
    IohPriWrite w = {pCont, pComb, pReq, pVol, pVtree, PHY_TOOTH_INDEX__INVALID, {}, 0, startTick, FALSE};
    if (!bSkipElock) {
        w.pVol = cont_AcquireVolForRead(pCont, pReq->volId);
        if (w.pVol == nullptr) {
            return MOS_RC__IO_FAULT_NO_VOL;
        }
        w.pVtree = cont_AcquireVtreeFromVol(pCont, w.pVol);
    }
    // This preset is the answer when the volume was found but has no tree. The volume is still
    // released below.
    Mos_RC rc = MOS_RC__IO_FAULT_NO_VOL;
    BOOL bLocked = FALSE;
    // These start as the request's own range in write mode and are updated by the lock step. For 8
    // LB at offset 5000 they may come back as 4096 and 2048, and the unlock at the end must use
    // those values, not the request's.
    UINT32 lockOffset = pReq->offsetInComb;
    UINT32 lockSize = pReq->sizeInLbs;
    BOOL bLockWrite = TRUE;
    // The state is sampled before the write and tested again after it. The response is delayed
    // only when the volume was quiesced both times, so a quiesce that began or ended during the
    // write does not hold it back.
    const BOOL bQuiesced = contVol_IsQuiesced(w.pVol);
    if (w.pVtree != nullptr) {
        // The first access runs before any extent lock is taken. With bSkipElock the caller
        // already holds the whole tooth, so the call is left out.
        if (!bSkipElock && !raidComb_FirstAccess(pComb->pRaid, &pCont->phy)) {
            rc = MOS_RC__IO_HARD_ERROR;
        } else {
            if (!bSkipElock) {
                // A client write goes to the volume's current VTO, whatever the request carried,
                // and it is read while the volume is held. A caller that passes bSkipElock chooses
                // the VTO itself.
                pReq->vtoId = contVol_GetVto(w.pVol);
            }
            rc = iohWritePrimaryLocked(&w, bSkipElock, &lockOffset, &lockSize, &bLockWrite);
            // Set whatever the result was, because the lock step leaves its lock held on failure
            // too.
            bLocked = !bSkipElock;
        }
    }
    if (pIoRes != nullptr && bQuiesced && contVol_IsQuiesced(w.pVol)) {
        contVol_DelayResponse(w.pVol, pIoRes);
    }
    if (!bSkipElock) {
        if (w.pVtree != nullptr) {
            cont_ReleaseVtree(pCont, w.pVtree);
        }
        cont_ReleaseVolForRead(pCont, w.pVol);
    }
    if (bLocked) {
        elockComb_Unlock(pComb->pElock, cont_GetElock(pCont), bLockWrite, lockOffset, lockSize);
    }
    // Charged once, after all holds taken here are released, and with the size of the request even
    // when a whole tooth was copied for it.
    if (w.bAddToIoLimiter) {
        raidComb_AddToIoLimiter(pComb->pRaid, pReq->sizeInLbs);
    }
    return rc;
}

// ---- Secondary write ------------------------------------------------------------------------

namespace {

// A range of the secondary write locked for writing; with bNoWait only when
// it can be had at once (MOS_RC__RETRY when not, nothing held).
Mos_RC iohSecondaryLock(IohComb *pComb, Elock *pElock, BOOL bNoWait, UINT32 offsetInComb, UINT32 sizeInLbs,
                        UINT32 *pLockOffset, UINT32 *pLockSize)
{
    if (!bNoWait) {
        elockComb_Lock(pComb->pElock, pElock, TRUE, offsetInComb, sizeInLbs);
    } else if (elockComb_TryLock(pComb->pElock, pElock, TRUE, offsetInComb, sizeInLbs) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Comb %lx offset %u busy, the holder is asked to push again",
                  pComb->pRaid->combId, offsetInComb);
        // The out-values are left untouched, so the caller's lock size remains zero and it will
        // not unlock a range it never got.
        return MOS_RC__RETRY;
    }
    *pLockOffset = offsetInComb;
    *pLockSize = sizeInLbs;
    return MOS_RC__SUCCESS;
}

// Step 4 of the secondary write: the tooth of the data version, the range or
// the whole tooth locked for writing, a tooth allocated when there is none.
// A tooth the maintenance holder pushes in a reverse rebuild never waits for
// its range: the holder keeps its own copy read-locked while the push is in
// flight, and a client write holding this range may be waiting to write
// that copy. Such a push answers MOS_RC__RETRY and is pushed again.
Mos_RC iohSecondaryTooth(Cont *pCont, IohComb *pComb, UINT32 offsetInComb, UINT32 sizeInLbs, VtoId vtoId,
                         VtoTime time, BOOL bNoWait, PhyToothIndex *pTooth, BOOL *pbNewTooth, UINT32 *pLockOffset,
                         UINT32 *pLockSize)
{
    RaidComb *pRaid = pComb->pRaid;
    Elock *pElock = cont_GetElock(pCont);
    *pbNewTooth = FALSE;
    *pTooth = phyComb_GetToothIndex(&pRaid->phyComb, vtoId, time, offsetInComb);
    if (*pTooth != PHY_TOOTH_INDEX__INVALID) {
        return iohSecondaryLock(pComb, pElock, bNoWait, offsetInComb, sizeInLbs, pLockOffset, pLockSize);
    }
    // Allocation needs the whole tooth locked, not only the I/O's range: two writers to different
    // blocks of the same absent tooth would otherwise not exclude each other, and each could
    // allocate one.
    const UINT32 toothStart = iohRoad_ToothStart(offsetInComb);
    Mos_RC rc = iohSecondaryLock(pComb, pElock, bNoWait, toothStart, kWrToothLbs, pLockOffset, pLockSize);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    *pTooth = phyComb_GetToothIndex(&pRaid->phyComb, vtoId, time, offsetInComb);
    // Another I/O may have allocated the tooth while this one waited for the lock, so the lookup
    // is repeated and the wide lock is exchanged for the narrow one. The lock size is zeroed in
    // between because the second attempt can answer MOS_RC__RETRY with nothing held.
    if (*pTooth != PHY_TOOTH_INDEX__INVALID) {
        elockComb_Unlock(pComb->pElock, pElock, TRUE, toothStart, kWrToothLbs);
        *pLockSize = 0;
        return iohSecondaryLock(pComb, pElock, bNoWait, offsetInComb, sizeInLbs, pLockOffset, pLockSize);
    }
    rc = phyComb_AllocTooth(&pRaid->phyComb, offsetInComb, pTooth);
    // Both the code and the index are checked. A success code without a tooth is turned into
    // MOS_RC__IO_FAULT_NO_SPACE, so the caller cannot go on with an invalid index. The whole tooth
    // stays locked and the caller releases it from the out-values.
    if (*pTooth == PHY_TOOTH_INDEX__INVALID || rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Tooth allocation failed. combId=%lx offsetInComb=%u",
                  pRaid->combId, offsetInComb);
        *pTooth = PHY_TOOTH_INDEX__INVALID;
        return rc == MOS_RC__SUCCESS ? MOS_RC__IO_FAULT_NO_SPACE : rc;
    }
    *pbNewTooth = TRUE;
    return MOS_RC__SUCCESS;
}

// Steps 5 to 11 of the secondary write.
Mos_RC iohSecondaryChecks(Cont *pCont, RaidComb *pRaid, void *pData, T10Dif *pDifBuf, UINT32 sizeInLbs,
                          CombGenNum combGenNum, CombCopyReason copyReason, WrIoFlags flags, UINT32 reqFlags,
                          UINT64 key, MosTicks_Cnt startTick, UINT32 offsetInComb)
{
    Mos_RC rc = iohRoad_HardenPendingFree(pRaid);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // A reverse rebuild pushes data to a comb that need not be in the secondary role, so only that
    // copy reason is let through.
    if (!raidComb_IsSecondary(pRaid, TRUE) && copyReason != COPY_TYPE__REVERSE_REBUILD) {
        return MOS_RC__IO_FAULT_NOT_SEC;
    }
    if (cont_IsRudBlocked(pCont)) {
        return MOS_RC__IO_FAULT_BLOCKED;
    }
    // Role and generation are checked with the extent lock held and before the data is keyed or
    // written, so a request from an earlier generation changes nothing.
    if (!raidComb_ValidateCombGen(pRaid, combGenNum, TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED,
                  "Write sec received request from old comb generation combId %lx combGen:%lu", pRaid->combId,
                  combGenNum);
        return MOS_RC__IO_FAULT_WRONG_COMB_GEN;
    }
    if (flags.bZeroWrite && flags.bT10Dif) {
        memset(static_cast<void *>(pDifBuf), 0, (size_t)sizeInLbs * sizeof(T10Dif));
    }
    // A zero write's buffer, zeroed on receipt, is keyed as well: the
    // primary asks for it so that both copies hold zeros under the key.
    if (reqFlags & TGT_IO_WR__SEC_DO_OBFUSCATE) {
        if (!flags.bT10Dif) {
            mos_Encrypt(pData, sizeInLbs, key);
        } else {
            rc = mosT10Dif_Encrypt(pData, pDifBuf, 0, 0, 0, sizeInLbs, key);
            if (rc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_LOW, "Write on Sec failed DIF verification over encrypt: rc=%u",
                          rc);
                tgtT10Dif_VerifyFailure(MOS_DIAG_COUNTER__VERIFY_FAIL_ENCRT_IOH_SEC_WR);
                return rc;
            }
        }
    }
    if (ioh_IsTimeExceededUpToElock(startTick, pRaid->combId, offsetInComb)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}

} // namespace

// Finds or allocates the tooth under an extent lock, runs the checks, then writes with no
// read-cache descriptor. The caller holds the volume tree, whose key and Vtree are used here.
// Unlike the primary write there is no source to copy: a missing tooth is simply created for the
// given VTO and time.
Mos_RC iohComb_WriteSecondary(Cont *pCont, IohComb *pComb, ContVtree *pVtree, void *pData, T10Dif *pDifBuf,
                              UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, VtoId vtoId,
                              VtoTime time, CombCopyReason copyReason, WrIoFlags wrIoFlags, UINT32 reqFlags,
                              UINT32 *pLbsPerRebuildJobLimit, UINT32 *pLbsPerRebalanceJobLimit,
                              MosTicks_Cnt startTick)
{
    RaidComb *pRaid = pComb->pRaid;
    if (!raidComb_FirstAccess(pRaid, &pCont->phy)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    PhyToothIndex tooth = PHY_TOOTH_INDEX__INVALID;
    BOOL bNewTooth = FALSE;
    UINT32 lockOffset = 0;
    // Zero means that no extent lock is held. iohSecondaryTooth sets it along with each lock it
    // gets, also when it then fails, and the end of this method unlocks by this value.
    UINT32 lockSize = 0;
    Mos_RC rc = iohSecondaryTooth(pCont, pComb, offsetInComb, sizeInLbs, vtoId, time,
                                  copyReason == COPY_TYPE__REVERSE_REBUILD, &tooth, &bNewTooth, &lockOffset,
                                  &lockSize);
    if (rc == MOS_RC__SUCCESS) {
        WrIoFlags flags = wrIoFlags;
        flags.bPrimary = 0;
        // Padding is needed only when a new tooth is not fully covered: 8 LB into a new tooth give
        // 1, while 2048 LB into it or any size into an existing tooth give 0.
        flags.bZeroPad = bNewTooth && sizeInLbs < kWrToothLbs ? 1 : 0;
        flags.bNewTooth = bNewTooth ? 1 : 0;
        rc = iohSecondaryChecks(pCont, pRaid, pData, pDifBuf, sizeInLbs, combGenNum, copyReason, flags, reqFlags,
                                contVtree_GetEncryption(pVtree), startTick, offsetInComb);
        if (rc == MOS_RC__SUCCESS) {
            // The source index is invalid in every case, and the destination is set only for a
            // tooth allocated by this write.
            PhyCombTooth newTooth = {PHY_TOOTH_INDEX__INVALID, bNewTooth ? tooth : PHY_TOOTH_INDEX__INVALID, 0, time,
                                     vtoId};
            BOOL bAddToIoLimiter = FALSE;
            ioh_UpdateFlushInfoStartQuery(cont_GetIoh(pCont));
            rc = raidComb_Write(pCont, pRaid, nullptr, pData, pDifBuf, tooth, offsetInComb, sizeInLbs, combGenNum,
                                copyReason, &newTooth, 0, contVtree_Get(pVtree), &bAddToIoLimiter, flags);
            ioh_UpdateFlushInfoEndQuery(cont_GetIoh(pCont));
            // The job limits are returned only after a successful write and only to a caller that
            // passed a place for them. The rebuild pointer is the one tested, so a caller gives
            // both or neither.
            if (rc == MOS_RC__SUCCESS && pLbsPerRebuildJobLimit != nullptr) {
                phyDev_GetLbsPerRebJob(pRaid->phyComb.pDev, pLbsPerRebuildJobLimit, pLbsPerRebalanceJobLimit);
            }
        } else if (bNewTooth) {
            phyComb_RollbackAllocTooth(&pRaid->phyComb, offsetInComb, tooth);
        }
    }
    if (lockSize != 0) {
        elockComb_Unlock(pComb->pElock, cont_GetElock(pCont), TRUE, lockOffset, lockSize);
    }
    return rc;
}

// ---- Trims ------------------------------------------------------------------------------------

namespace {

// Steps 4 to 11 of the primary trim, with the volume and tree held.
Mos_RC iohTrimPrimaryLocked(Cont *pCont, IohComb *pComb, ContVol *pVol, ContVtree *pVtree, UINT32 offsetInComb,
                            CombGenNum combGenNum, MosTicks_Cnt startTick, BOOL *pbLocked)
{
    RaidComb *pRaid = pComb->pRaid;
    if (!raidComb_FirstAccess(pRaid, &pCont->phy)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    // The trim frees a whole tooth, so the whole tooth is locked for writing. *pbLocked is set at
    // once because every return below leaves the lock for the caller to release.
    elockComb_Lock(pComb->pElock, cont_GetElock(pCont), TRUE, offsetInComb, kWrToothLbs);
    *pbLocked = TRUE;
    // A client's trim is served by the primary only: on a secondary it would
    // trim that copy, and through it the partner's.
    if (!raidComb_IsPrimary(pRaid, TRUE)) {
        return MOS_RC__IO_FAULT_NOT_PRI;
    }
    if (contVtree_HasSnapshots(pVtree)) {
        return MOS_RC__IO_FAULT_VOL_HAS_SNAPSHOTS;
    }
    if (!contVtree_IsThin(pVtree)) {
        return MOS_RC__IO_FAULT_VOL_NOT_THIN;
    }
    // A comb that is to skip trims answers success with nothing freed, and the volume's trim
    // counter is not increased.
    if (raidComb_ShouldSkipTrim(pRaid, TRUE)) {
        return MOS_RC__SUCCESS;
    }
    Vtree *pTree = contVtree_Get(pVtree);
    // During a reverse rebuild the tooth list is first read from the partner, so that the lookup
    // below works on it. If that fails, the trim is dropped and answered as success: the data
    // simply stays allocated.
    if (raidComb_IsReverseRebuild(pRaid, TRUE)) {
        const Mos_RC rc = raidComb_ReadRemoteToothList(pCont, pRaid, pTree, offsetInComb, FALSE, 0, 0);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Trim - Comb %lx, offset %u Failed to read T-KAV tooth list (rc=%s)",
                      pRaid->combId, offsetInComb, MOS_RC__GET_STR(rc));
            return MOS_RC__SUCCESS;
        }
    }
    Mos_RC rc = iohRoad_HardenPendingFree(pRaid);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    VtreeWriteBuildData buildData[PHY_COMB__MAX_TEETH_PER_POS];
    UINT32 numOfTeeth = 0;
    BOOL bFoundUnused = FALSE;
    PhyCombTooth toothPair = {};
    const PhyToothIndex tooth =
        phyComb_GetToothIndexWithVtree(&pRaid->phyComb, pTree, contVol_GetVto(pVol), offsetInComb, TRUE, FALSE,
                                       &toothPair, buildData, &numOfTeeth, &bFoundUnused, &rc);
    // The lookup reports errors through rc and absence through the index, so both must be tested.
    // An absent tooth has nothing to free and counts as success.
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (tooth == PHY_TOOTH_INDEX__INVALID) {
        return MOS_RC__SUCCESS;
    }
    if (ioh_IsTimeExceededUpToElock(startTick, pRaid->combId, offsetInComb)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    rc = raidComb_Trim(pCont, pRaid, tooth, offsetInComb, combGenNum, TRUE, pTree, &toothPair);
    // Counts only trims that reached raidComb_Trim and succeeded; the earlier success returns,
    // which freed nothing, are left out.
    if (rc == MOS_RC__SUCCESS) {
        contVol_IncreaseTrimCounter(pVol);
    }
    return rc;
}

} // namespace

// Holds the volume and its tree around iohTrimPrimaryLocked. The volume is validated before any
// extent lock is taken, so a stale request is refused without waiting for other I/O.
Mos_RC iohComb_TrimPrimary(Cont *pCont, IohComb *pComb, UINT32 offsetInComb, CombGenNum combGenNum, VolId volId,
                           GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, GenNum *pCurScsiGenNum,
                           IohResp *pIoRes, MosTicks_Cnt startTick)
{
    if (pIoRes != nullptr) {
        pIoRes->bDelayResp = FALSE;
    }
    ContVol *pVol = cont_AcquireVolForRead(pCont, volId);
    if (pVol == nullptr) {
        return MOS_RC__IO_FAULT_NO_VOL;
    }
    Mos_RC rc = contVol_Validate(pVol, volGenNum, scsiGenNum, regKey, pCurScsiGenNum);
    BOOL bLocked = FALSE;
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Trim primary - Validation error. Received: volume gen %lx scsi gen %lx regKey: %lx",
                  volGenNum, scsiGenNum, regKey);
    } else {
        const BOOL bQuiesced = contVol_IsQuiesced(pVol);
        ContVtree *pVtree = cont_AcquireVtreeFromVol(pCont, pVol);
        if (pVtree == nullptr) {
            rc = MOS_RC__IO_FAULT_NO_VOL;
        } else {
            rc = iohTrimPrimaryLocked(pCont, pComb, pVol, pVtree, offsetInComb, combGenNum, startTick, &bLocked);
            cont_ReleaseVtree(pCont, pVtree);
        }
        // As in the primary write, the response is delayed only when the volume was quiesced both
        // before and after the work. A request that failed validation is answered at once.
        if (pIoRes != nullptr && bQuiesced && contVol_IsQuiesced(pVol)) {
            contVol_DelayResponse(pVol, pIoRes);
        }
    }
    cont_ReleaseVolForRead(pCont, pVol);
    if (bLocked) {
        elockComb_Unlock(pComb->pElock, cont_GetElock(pCont), TRUE, offsetInComb, kWrToothLbs);
    }
    return rc;
}

// Trims the tooth of the given data version under a write lock on the whole tooth. A version
// without a tooth here is a success, so repeating a trim that already took effect does no harm.
// Every path after the lock reaches the single unlock at the end.
Mos_RC iohComb_TrimSecondary(Cont *pCont, IohComb *pComb, ContVtree *pVtree, UINT32 offsetInComb,
                             CombGenNum combGenNum, VtoId vtoId, VtoTime time, MosTicks_Cnt startTick)
{
    RaidComb *pRaid = pComb->pRaid;
    if (!raidComb_FirstAccess(pRaid, &pCont->phy)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    elockComb_Lock(pComb->pElock, cont_GetElock(pCont), TRUE, offsetInComb, kWrToothLbs);
    Mos_RC rc = iohRoad_HardenPendingFree(pRaid);
    if (rc == MOS_RC__SUCCESS) {
        const PhyToothIndex tooth = phyComb_GetToothIndex(&pRaid->phyComb, vtoId, time, offsetInComb);
        if (tooth != PHY_TOOTH_INDEX__INVALID) {
            rc = ioh_IsTimeExceededUpToElock(startTick, pRaid->combId, offsetInComb)
                     ? MOS_RC__IO_HARD_ERROR
                     : raidComb_Trim(pCont, pRaid, tooth, offsetInComb, combGenNum, FALSE, contVtree_Get(pVtree),
                                     nullptr);
        }
    }
    elockComb_Unlock(pComb->pElock, cont_GetElock(pCont), TRUE, offsetInComb, kWrToothLbs);
    return rc;
}

// ---- Entries ----------------------------------------------------------------------------------

namespace {

// The head's volume tree at the offset, for a secondary road; NULL when
// the offset has none.
ContVtree *iohAcquireSecondaryVtree(Cont *pCont, CombId combId, UINT32 offsetInComb, ContHead **ppHead)
{
    *ppHead = cont_AcquireHead(pCont, COMBID__GET_MULTI_HEAD_ID(combId));
    return *ppHead != nullptr ? cont_AcquireVtreeFromHead(pCont, *ppHead, offsetInComb) : nullptr;
}

// Accepts what iohAcquireSecondaryVtree left behind, including a head without a tree or neither,
// so callers can call it on each outcome. The tree goes first because it was acquired through the
// head.
void iohReleaseSecondaryVtree(Cont *pCont, ContHead *pHead, ContVtree *pVtree)
{
    if (pVtree != nullptr) {
        cont_ReleaseVtree(pCont, pVtree);
    }
    if (pHead != nullptr) {
        cont_ReleaseHead(pCont, pHead);
    }
}

UINT32 iohWriteStatsType(WrIoFlags flags)
{
    // The order of the tests matters: a test-and-set is counted as such before the zero and
    // primary flags are looked at.
    if (flags.bTestAndSet) {
        return TGT_MSG_TYPE__IO_WRITE_TEST_A_SET;
    }
    if (flags.bZeroWrite) {
        return flags.bPrimary ? TGT_MSG_TYPE__IO_WRITE_PRI_ZERO : TGT_MSG_TYPE__IO_WRITE_SEC_ZERO;
    }
    return flags.bPrimary ? TGT_MSG_TYPE__IO_WRITE_PRI : TGT_MSG_TYPE__IO_WRITE_SEC;
}

} // namespace

// Checks the range, acquires the comb and sends the write down the primary or the secondary road.
// Throttling, the I/O counters and the release of the comb are handled here for both roads, so
// neither road does it itself.
Mos_RC ioh_Write(Cont *pCont, CombId combId, RCacheIoBuf *pCacheIob, void *pData, T10Dif *pDifBuf,
                 UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum, VolId volId, GenNum volGenNum,
                 GenNum scsiGenNum, ScsiRegKey regKey, GenNum *pCurScsiGenNum, VtoId vtoId, VtoTime time,
                 CombCopyReason copyReason, UINT32 bwcIoCounter, IohResp *pIoRes, WrIoFlags wrIoFlags,
                 UINT32 reqFlags, UINT32 peerVer, UINT32 *pLbsPerRebuildJobLimit, UINT32 *pLbsPerRebalanceJobLimit,
                 void *pTestASetBuf, T10Dif *pTestASetDif)
{
    const MosTicks_Cnt startTick = mosTicks_GetCurrentTick();
    // The sum is made in 64 bits so that a large offset cannot wrap past the comb's end. An I/O
    // must also stay within one tooth: offset 4000 with 96 LB gives 1952 + 96 = 2048 and passes,
    // while offset 2000 with 100 LB gives 2100 and is refused.
    if ((UINT64)offsetInComb + sizeInLbs > combSizeInLbs_g || sizeInLbs == 0 ||
        (offsetInComb % kWrToothLbs) + sizeInLbs > kWrToothLbs) {
        return MOS_RC__INVALID;
    }
    if (tgtInitParam_G.bProboExtraInfo) {
        ioh_UpdateStats(cont_GetIoh(pCont), sizeInLbs, iohWriteStatsType(wrIoFlags), TRUE, wrIoFlags.bPrimary, 0);
    }
    IohComb *pComb = nullptr;
    Mos_RC rc = iohRoad_AcquireComb(pCont, combId, &pComb);
    if (rc == MOS_RC__SUCCESS) {
        RaidComb *pRaid = pComb->pRaid;
        if (wrIoFlags.bThrottle) {
            raidComb_StartThrottlingSecondary(pRaid, sizeInLbs, copyReason);
        }
        // The comb's setting decides about guards, whatever the caller passed in this flag.
        wrIoFlags.bT10Dif = raidComb_IsT10DIFNonPersistentEnabled(pRaid) ? 1 : 0;
        if (!wrIoFlags.bPrimary) {
            // A secondary write without guards goes on without them and is counted, where the
            // primary road would refuse it. Zero writes keep the flag, since iohSecondaryChecks
            // clears their guards itself.
            if (!(reqFlags & TGT_IO_WR__T10DIF_ATTACHED) && wrIoFlags.bT10Dif && !wrIoFlags.bZeroWrite) {
                mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_WR_SEC_DIF_MISSING);
                wrIoFlags.bT10Dif = 0;
            }
            ContHead *pHead = nullptr;
            ContVtree *pVtree = iohAcquireSecondaryVtree(pCont, combId, offsetInComb, &pHead);
            if (pVtree == nullptr) {
                MOS_TRACE(MOS_COMP_TGT_IOH, MOS_FREQ_MED, "Write %u - No vtree, offset %u", sizeInLbs, offsetInComb);
                rc = MOS_RC__IO_FAULT_NO_VOL;
            } else if (contVtree_IsDeleting(pVtree)) {
                // Data for a tree that is being deleted is no longer needed, so the write is
                // dropped and answered as success.
                rc = MOS_RC__SUCCESS;
            } else {
                rc = iohComb_WriteSecondary(pCont, pComb, pVtree, pData, pDifBuf, offsetInComb, sizeInLbs, combGenNum,
                                            vtoId, time, copyReason, wrIoFlags, reqFlags, pLbsPerRebuildJobLimit,
                                            pLbsPerRebalanceJobLimit, startTick);
            }
            iohReleaseSecondaryVtree(pCont, pHead, pVtree);
        } else {
            // The request takes wrIoFlags by value, so flags that the primary road adds, such as
            // bNewTooth, do not come back into this method.
            IohWriteReq req = {pCacheIob, pData, pDifBuf, offsetInComb, sizeInLbs, combGenNum, volId, volGenNum,
                               scsiGenNum, regKey, pCurScsiGenNum, vtoId, copyReason, wrIoFlags, reqFlags, peerVer,
                               pTestASetBuf, pTestASetDif};
            rc = iohComb_WritePrimary(pCont, pComb, &req, pIoRes, startTick, FALSE, nullptr, nullptr);
        }
        if (rc == MOS_RC__SUCCESS) {
            raidComb_UpdateIoBwc(pRaid, bwcIoCounter, 0, sizeInLbs);
        }
        // Must test the same flag as the start above and run on failure too, or the throttled
        // amount would never be given back.
        if (wrIoFlags.bThrottle) {
            raidComb_EndThrottling(pRaid, sizeInLbs, copyReason);
        }
    }
    // Stands outside the success block because iohRoad_AcquireComb can return an error and still
    // hand over a comb, for example when its device is in error.
    if (pComb != nullptr) {
        cont_ReleaseIohComb(pCont, pComb);
    }
    return rc;
}

Mos_RC ioh_Trim(Cont *pCont, CombId combId, UINT32 offsetInComb, CombGenNum combGenNum, VolId volId,
                GenNum volGenNum, GenNum scsiGenNum, ScsiRegKey regKey, GenNum *pCurScsiGenNum, VtoId vtoId,
                VtoTime time, BOOL bPrimary, IohResp *pIoRes)
{
    const MosTicks_Cnt startTick = mosTicks_GetCurrentTick();
    // A trim must name the start of a tooth: offsets 0, 2048 and 4096 pass, while 5000 is refused
    // and not rounded down, which would free blocks in front of the requested offset.
    if (offsetInComb % kWrToothLbs != 0 || (UINT64)offsetInComb + kWrToothLbs > combSizeInLbs_g) {
        return MOS_RC__INVALID;
    }
    if (tgtInitParam_G.bProboExtraInfo) {
        ioh_UpdateStats(cont_GetIoh(pCont), kWrToothLbs, bPrimary ? TGT_MSG_TYPE__TRIM_PRI : TGT_MSG_TYPE__TRIM_SEC,
                        TRUE, bPrimary, 0);
    }
    IohComb *pComb = nullptr;
    Mos_RC rc = iohRoad_AcquireComb(pCont, combId, &pComb);
    if (rc == MOS_RC__SUCCESS) {
        if (bPrimary) {
            rc = iohComb_TrimPrimary(pCont, pComb, offsetInComb, combGenNum, volId, volGenNum, scsiGenNum, regKey,
                                     pCurScsiGenNum, pIoRes, startTick);
        } else {
            // An offset no volume tree owns has nothing a trim could free
            // on its tree's account: answered as the secondary write is.
            ContHead *pHead = nullptr;
            ContVtree *pVtree = iohAcquireSecondaryVtree(pCont, combId, offsetInComb, &pHead);
            // The tree must outlive the trim that uses it, so tree and head are released only
            // after the result is in rc.
            rc = pVtree == nullptr ? MOS_RC__IO_FAULT_NO_VOL
                                   : iohComb_TrimSecondary(pCont, pComb, pVtree, offsetInComb, combGenNum, vtoId,
                                                           time, startTick);
            iohReleaseSecondaryVtree(pCont, pHead, pVtree);
        }
    }
    if (pComb != nullptr) {
        cont_ReleaseIohComb(pCont, pComb);
    }
    return rc;
}
