// Copy jobs: what every job shares (peer connection, copy buffer, the
// read of a range, the copy write to the peer, the limiters), the
// migration, the reverse rebuild on both sides, and the end-of-job reports.
#include <cstdlib>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_net.h"
#include "cont/cont_tgt.h"
#include "mos_assert.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "raid/raid_copy_intern.h"
#include "raid/raid_sync.h"
#include "rcache/rcache.h"
#include "umt/mos_umt_dynamic_mempool.h"
#include "umt/mos_umt_limiter.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_trace.h"

// ---- The peer connection ----------------------------------------------------------------

namespace {

// Default source of peer connections, used unless raid_SetCopyConSource installs another. *ppNet
// is written even when the lookup yields no connection, so callers have to test the returned
// handle and not the net.
HNetCon raidCopyRegistryAcquire(Cont *pCont, TgtId tgtId, PNet *ppNet)
{
    ContTgt *pTgt = nullptr;
    *ppNet = &pCont->contNet.net;
    return cont_AcquireTgtCon(pCont, tgtId, &pTgt);
}

void raidCopyRegistryRelease(Cont *pCont, TgtId tgtId)
{
    cont_ReleaseTgtCon(pCont, tgtId);
}

PRaid_AcquireCopyConCK raidCopyAcquireCK_G = raidCopyRegistryAcquire;
PRaid_ReleaseCopyConCK raidCopyReleaseCK_G = raidCopyRegistryRelease;

} // namespace

// A null argument puts the registry default back, so the two pointers are never null and the
// callers below need no check. Each argument is handled on its own: replacing just one would send
// releases to a different source than the acquires.
void raid_SetCopyConSource(PRaid_AcquireCopyConCK pAcquire, PRaid_ReleaseCopyConCK pRelease)
{
    raidCopyAcquireCK_G = pAcquire != nullptr ? pAcquire : raidCopyRegistryAcquire;
    raidCopyReleaseCK_G = pRelease != nullptr ? pRelease : raidCopyRegistryRelease;
}

// The job must not hold a connection already: conTgtId would be overwritten and the earlier
// connection never given back. On failure bCon is left alone, so a later raidCopy_ReleaseCon does
// nothing for a fresh job.
BOOL raidCopy_AcquireCon(RaidCopyJob *pJob, TgtId tgtId)
{
    pJob->hCon = raidCopyAcquireCK_G(pJob->pCont, tgtId, &pJob->pNet);
    if (pJob->hCon == NET_CON__INVALID_HCON) {
        return FALSE;
    }
    // Kept because the release goes by target id, not by handle.
    pJob->conTgtId = tgtId;
    pJob->bCon = TRUE;
    return TRUE;
}

// Probes by acquiring and releasing at once. No connection is held after the return, so the answer
// is only a snapshot and a job must still check its own acquire.
BOOL raid_IsPeerConnected(Cont *pCont, TgtId tgtId)
{
    PNet pNet = nullptr;
    if (raidCopyAcquireCK_G(pCont, tgtId, &pNet) == NET_CON__INVALID_HCON) {
        return FALSE;
    }
    raidCopyReleaseCK_G(pCont, tgtId);
    return TRUE;
}

// Can be called repeatedly: the jobs release right after their loop, and raidCopy_End releases
// again. Ownership is told by bCon, since hCon keeps its old value.
void raidCopy_ReleaseCon(RaidCopyJob *pJob)
{
    if (pJob->bCon) {
        raidCopyReleaseCK_G(pJob->pCont, pJob->conTgtId);
        pJob->bCon = FALSE;
    }
}

// ---- Job life ---------------------------------------------------------------------------

void raidCopy_Begin(RaidCopyJob *pJob, Cont *pCont, RaidComb *pComb, RaidCombProt *pProt)
{
    // Zeroing clears bCon and bBuf, which lets raidCopy_End run on a job that never got a
    // connection or a buffer. pProt is only stored and may be null, but such a job must not call
    // raidCopy_IsAborted, which dereferences it.
    memset(pJob, 0, sizeof(*pJob));
    pJob->pCont = pCont;
    pJob->pComb = pComb;
    pJob->pProt = pProt;
    pJob->pSync = &pCont->rud.syncPool;
    pJob->hCon = NET_CON__INVALID_HCON;
    pJob->startMillis = mosTicks_MonotonicMillis();
    pJob->bT10Dif = raidComb_IsT10DIFNonPersistentEnabled(pComb);
    pJob->rdIoFlags.word = 0;
    pJob->rdIoFlags.bT10Dif = pJob->bT10Dif ? 1 : 0;
    mosLimiter_Init(&pJob->jobLimiter, 0, RAID_SYNC__SLOT_MUL);
}

// The migration and the holder of a reverse rebuild call this before they lock a range, so a wait
// for the pool does not lengthen the time a range stays locked.
void raidCopy_TakeBuffer(RaidCopyJob *pJob)
{
    const Mos_RC rc = mosUmtDynamicMemPool_AllocWait(cont_GetCopySndPool(pJob->pCont), &pJob->buf);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS && pJob->buf.pBuffer != nullptr, "copy job without a copy buffer");
    pJob->bBuf = TRUE;
}

void raidCopy_GiveBuffer(RaidCopyJob *pJob)
{
    if (pJob->bBuf) {
        (void)mosDynamicMemPool_Free(cont_GetCopySndPool(pJob->pCont), &pJob->buf);
        pJob->bBuf = FALSE;
    }
}

// No raidCopy_Charge may follow, as the limiter is gone. The plain fields stay readable: jobs
// still use startMillis and bReadError afterwards.
void raidCopy_End(RaidCopyJob *pJob)
{
    raidCopy_ReleaseCon(pJob);
    mosLimiter_Destroy(&pJob->jobLimiter);
    raidCopy_GiveBuffer(pJob);
}

UINT32 raidCopy_ElapsedMillis(const RaidCopyJob *pJob)
{
    return (UINT32)(mosTicks_MonotonicMillis() - pJob->startMillis);
}

void raidCopy_TraceLong(RaidCopyJob *pJob, const CHAR_A *pWhat)
{
    // At 125000 ms this gives 2 and traces "120 Seconds"; a call at 170000 ms gives 2 again and
    // stays silent. Minutes that pass without a call are not traced later.
    const UINT32 minutes = raidCopy_ElapsedMillis(pJob) / 60000u;
    if (minutes > pJob->minutesTraced) {
        pJob->minutesTraced = minutes;
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "%s long %lx after %u Seconds (dit)", pWhat,
                  pJob->pComb->combId, minutes * 60u);
    }
}

BOOL raidCopy_IsAborted(RaidCopyJob *pJob, CombRAIDState expected)
{
    // The pool-wide flag is chosen by protection type, and everything that is not a migration
    // obeys the rebuild flag. It is an atomic read outside the comb lock; the caller must not hold
    // combFastLock, which is taken next.
    const BOOL bAbortAll = pJob->pProt->protType == RAID_PROT_TYPE__MIGRATE
                               ? __atomic_load_n(&pJob->pSync->bAbortAllMigrations, __ATOMIC_RELAXED)
                               : __atomic_load_n(&pJob->pSync->bAbortAllRebuilds, __ATOMIC_RELAXED);
    MosFastlockGuard guard(&pJob->pComb->combFastLock);
    // Jobs pass COPY before they start and COPY_STARTED while they run, so any state change made
    // by someone else counts as an abort.
    return pJob->pProt->combRaidState != expected || pJob->pProt->bAbortCopy || bAbortAll;
}

// ---- Locks, reads and the copy write -------------------------------------------------------

void raidCopy_LockAll(RaidComb *pComb, BOOL bWrite)
{
    // Without pElock nothing is locked. The unlock repeats the same test, so the pointer must not
    // appear or vanish between the two.
    if (pComb->pElock != nullptr) {
        elockComb_LockAll(pComb->pElock, bWrite);
    }
}

void raidCopy_UnlockAll(RaidComb *pComb, BOOL bWrite)
{
    if (pComb->pElock != nullptr) {
        elockComb_UnlockAll(pComb->pElock, bWrite);
    }
}

// Range locks need the server's lock arrays, which exist once a
// registration built them.
static Elock *raidCopyElock(RaidComb *pComb)
{
    return pComb->pElock != nullptr && pComb->pCont != nullptr ? cont_GetElock(pComb->pCont) : nullptr;
}

void raidCopy_LockRange(RaidComb *pComb, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    Elock *pElock = raidCopyElock(pComb);
    if (pElock != nullptr) {
        elockComb_Lock(pComb->pElock, pElock, bWrite, offsetInComb, sizeInLbs);
    }
}

void raidCopy_UnlockRange(RaidComb *pComb, BOOL bWrite, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    Elock *pElock = raidCopyElock(pComb);
    if (pElock != nullptr) {
        elockComb_Unlock(pComb->pElock, pElock, bWrite, offsetInComb, sizeInLbs);
    }
}

UINT8 *raidCopy_Data(RaidCopyJob *pJob)
{
    return static_cast<UINT8 *>(pJob->buf.pBuffer);
}

UINT8 *raidCopy_Dif(RaidCopyJob *pJob)
{
    // The tags sit behind the space for a full tooth, whatever the size of the transfer. A shorter
    // range leaves a gap between data and tags, which is why they are sent as separate pieces.
    return raidCopy_Data(pJob) + CONT__TOOTH_DATA_BYTES;
}

// The range is locked on return even when the read failed, so every path of the caller must unlock
// it. Throttling starts before the lock, so waiting there does not hold the range. The range must
// lie within one tooth.
Mos_RC raidCopy_ReadRange(RaidCopyJob *pJob, PhyToothIndex toothIndex, UINT32 offsetInComb, UINT32 sizeInLbs,
                          CombCopyReason copyReason, BOOL bAsPrimary)
{
    RaidComb *pComb = pJob->pComb;
    PhyDev *pDev = pComb->phyComb.pDev;
    if (bAsPrimary) {
        phyDev_StartThrottling(pDev, sizeInLbs, copyReason, TRUE);
    } else {
        raidComb_StartThrottlingSecondary(pComb, sizeInLbs, copyReason);
    }
    raidCopy_LockRange(pComb, FALSE, offsetInComb, sizeInLbs);
    RCacheIoBuf iob = {};
    iob.pNetBuf = raidCopy_Data(pJob);
    iob.pDifBuf = raidCopy_Dif(pJob);
    // The position inside the tooth is the remainder: with teeth of 2048 LB, comb offset 5000
    // becomes 904.
    const Mos_RC rc = phyComb_ReadTooth(&pComb->phyComb, &iob, toothIndex, offsetInComb % PHY_DEV__TOOTH_LBS,
                                        sizeInLbs, copyReason, pJob->rdIoFlags, offsetInComb);
    phyDev_EndThrottling(pDev, sizeInLbs, copyReason);
    return rc;
}


// The pieces are added by reference, so the caller's memory must stay valid until the return. The
// result may be the transport's code or the peer's; a caller that must tell them apart tests
// *pSendRc first.
Mos_RC raidCopy_Rpc(PNet pNet, HNetCon hCon, UINT32 msgType, const void *pReq, UINT32 reqLen, const void *pData,
                    UINT32 dataLen, const void *pDif, UINT32 difLen, void *pRsp, UINT32 rspLen, Mos_RC *pSendRc)
{
    NetRpcMsg msg;
    PNetRpcData pData2 = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
    pData2->context = msgType;
    pData2->grpId = CONT_NET__RECV_GROUP__TGT_IO_COPY;
    // The order of the pieces is the layout of the message: request record, data, tags. Empty
    // pieces are left out.
    netIov_AddBuffer(&pData2->iov, const_cast<void *>(pReq), reqLen, NET_IOV_BUF_TYPE__STATIC);
    if (dataLen != 0) {
        netIov_AddBuffer(&pData2->iov, const_cast<void *>(pData), dataLen, NET_IOV_BUF_TYPE__STATIC);
    }
    if (difLen != 0) {
        netIov_AddBuffer(&pData2->iov, const_cast<void *>(pDif), difLen, NET_IOV_BUF_TYPE__STATIC);
    }
    *pSendRc = netRpc_SendRequest(pNet, hCon, &msg, TRUE);
    Mos_RC rc = *pSendRc;
    if (rc == MOS_RC__SUCCESS) {
        // The exchange itself worked; the peer's own result comes in the context of the reply.
        rc = (Mos_RC)msg.msgSnd.rpcRes.context;
        if (rc == MOS_RC__SUCCESS && rspLen != 0) {
            // A peer's reply shorter than its record is not taken.
            if (raid_IovBytes(&msg.msgSnd.rpcRes.iov) < rspLen) {
                rc = MOS_RC__INTERFACE_ERROR;
            } else {
                raid_IovCopy(&msg.msgSnd.rpcRes.iov, pRsp, rspLen);
            }
        }
    }
    // Runs after the copy to pRsp and for error replies too, since the buffers belong to the
    // receive group and must go back to it.
    if (msg.msgSnd.rpcRes.iov.numOfUsedBuffers != 0) {
        netRecvGroup_FreeBuffer(net_GetRecvGroup(pNet, CONT_NET__RECV_GROUP__TGT_IO_COPY),
                                CONT_NET__RECV_GROUP__TGT_IO_COPY, &msg.msgSnd.rpcRes.iov);
    }
    netIov_Reset(&msg.msgSnd.rpcReq.iov);
    netMsgSndAsync_Destroy(&msg);
    return rc;
}

Mos_RC raidCopy_SendWriteSec(RaidCopyJob *pJob, PNet pNet, HNetCon hCon, UINT32 offsetInComb, UINT32 sizeInLbs,
                             CombCopyReason copyReason, VtoOnDev devVto, TgtRes_WriteSecCopy *pRsp,
                             Mos_RC *pSendRc)
{
    return raidCopy_SendWriteSecEx(pJob, pNet, hCon, offsetInComb, sizeInLbs, copyReason, devVto, FALSE, pRsp,
                                   pSendRc);
}

Mos_RC raidCopy_SendWriteSecEx(RaidCopyJob *pJob, PNet pNet, HNetCon hCon, UINT32 offsetInComb, UINT32 sizeInLbs,
                               CombCopyReason copyReason, VtoOnDev devVto, BOOL bScanIncLocalFixesCounter,
                               TgtRes_WriteSecCopy *pRsp, Mos_RC *pSendRc)
{
    TgtReq_IoWriteSec req;
    // Fields not set below go out as zero instead of stack content.
    memset(&req, 0, sizeof(req));
    req.combId = pJob->pComb->combId;
    req.sizeInLbs = sizeInLbs;
    req.offsetInComb = offsetInComb;
    // Read anew for each request, so a generation change during a long job is picked up.
    req.combGenNum = raidComb_GetCombGenNum(pJob->pComb, TRUE);
    req.copyReason = copyReason;
    req.devVto = devVto;
    req.flags = pJob->bT10Dif ? TGT_IO_WR__T10DIF_ATTACHED : 0;
    req.bScanIncLocalFixesCounter = bScanIncLocalFixesCounter;
    req.randId = (UINT32)lrand48();
    memset(pRsp, 0, sizeof(*pRsp));
    // Each LB is 512 bytes of data and 2 bytes of tag: 2048 LB send 1048576 and 4096 bytes.
    // Without checksums the tag length is 0 and that piece is dropped.
    return raidCopy_Rpc(pNet, hCon, TGT_MSG_TYPE__IO_WRITE_SEC_COPY, &req, sizeof(req), raidCopy_Data(pJob),
                        sizeInLbs * 512u, raidCopy_Dif(pJob), pJob->bT10Dif ? sizeInLbs * 2u : 0u, pRsp,
                        sizeof(*pRsp), pSendRc);
}

void raidCopy_NetError(RaidCopyJob *pJob, TgtId tgtId, Mos_RC rc)
{
    if (raid_IsNetworkRelatedError(rc)) {
        (void)cont_LogNetHiccup(pJob->pCont, tgtId);
    }
}

// Callers charge after a chunk has gone through, with the limit from the reply to that chunk. The
// limiter is reconfigured only when the limit differs from the last one.
void raidCopy_Charge(RaidCopyJob *pJob, UINT32 perJobLimit, UINT32 sizeInLbs, UINT32 copyReason)
{
    if (perJobLimit != pJob->perJobLimit) {
        pJob->perJobLimit = perJobLimit;
        mosLimiter_UpdateLimits(&pJob->jobLimiter, perJobLimit, RAID_SYNC__SLOT_MUL);
    }
    mosUmtLimiter_Add(&pJob->jobLimiter, sizeInLbs);
    raidSyncPool_AddToCopyLimiter(pJob->pSync, sizeInLbs, copyReason);
    raidSyncPool_AddToIoLimiter(pJob->pSync, sizeInLbs);
}

// Called for the record that the lookup fills in, not for the next index it returns. The record is
// zeroed first, so one left unfilled shows a time of 0.
VtoOnDev raidCopy_ToothVto(RaidComb *pComb, PhyToothIndex toothIndex)
{
    PhyToothData rec;
    memset(&rec, 0, sizeof(rec));
    (void)phyToothMap_GetNext(&pComb->phyComb.pDev->toothMap, toothIndex, &rec);
    return rec.devVto;
}

void raidCopy_MarkReadError(RaidCopyJob *pJob)
{
    if (pJob->pComb->pContDev != nullptr) {
        contDev_UpdateDeviceError(pJob->pComb->pContDev, pJob->pCont, CONT_DEV_STATE__READ_ERROR);
    }
}

// Must be a job's last step on the comb, since the tokens let waiters proceed. The guard's scope
// ends before the semaphore is raised, so a woken waiter finds the flag down and the lock free.
void raidCopy_GiveTokens(RaidComb *pComb, UINT32 tokens, BOOL bRebuild)
{
    if (bRebuild) {
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->bRebuildRunning = FALSE;
    }
    mosUmtSem_Inc(&pComb->abortCopySem, tokens);
}
