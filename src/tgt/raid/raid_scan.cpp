// The background scan of one primary comb: every tooth is read here while
// the partner reads its copy (CHECK_FOR_ERROR), the two copies are compared
// by checksum when asked, and the side that failed or differs is repaired
// from the other. It runs on the device's scan uthread, one comb per call,
// with the copy jobs' buffer, connection and limiters (RaidCopyJob).
//
// Locks: per tooth the range is held for reading across the partner check,
// so writes to the tooth wait; a repair takes it for writing (a read lock
// does not keep other readers' write-backs to the partner out) and reads the
// local tooth again under it, since a write may slip in while the lock
// changes hands. The comb lock is taken only for state checks and iterator
// moves; nothing is held across the pause between compare reports.
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_net.h"
#include "cont/cont_rud.h"
#include "mos_assert.h"
#include "mos_crc.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "raid/raid_copy_intern.h"
#include "raid/raid_sync.h"
#include "rcache/rcache.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_dump_mgr/tgt_dump_mgr.h"
#include "umt/mos_umt_semaphore.h"
#include "umt/mos_umt_uthread.h"
#include "mos_timer.h"
#include "usr/mos_trace.h"

namespace {

constexpr UINT32 kScanLbs = PHY_DEV__TOOTH_LBS;
constexpr UINT32 kScanBytes = CONT__TOOTH_DATA_BYTES;
static_assert(kScanBytes == kScanLbs * 512u);

// One comb's scan: the copy-job state it borrows, and what the current
// tooth holds.
struct RaidScan {
    RaidCopyJob job;
    Cont *pCont;
    RaidComb *pComb;
    BOOL bCompare;
    RdIoFlags rdIoFlags;
    // The current tooth.
    PhyToothIndex toothIndex;
    UINT32 offsetInComb;
    VtoOnDev vto;
    BOOL bLocked;
    BOOL bWriteLocked;
};

enum RaidScanNext { RAID_SCAN__NEXT_TOOTH, RAID_SCAN__STOP };

BOOL raidScanAbort(const RaidComb *pComb)
{
    return __atomic_load_n(&pComb->bAbortScan, __ATOMIC_RELAXED);
}

RCacheIoBuf raidScanIob(RaidScan *pScan)
{
    RCacheIoBuf iob = {};
    iob.pNetBuf = raidCopy_Data(&pScan->job);
    iob.pDifBuf = raidCopy_Dif(&pScan->job);
    iob.bufSizeInLbs = kScanLbs;
    return iob;
}

void raidScanLock(RaidScan *pScan, BOOL bWrite)
{
    raidCopy_LockRange(pScan->pComb, bWrite, pScan->offsetInComb, kScanLbs);
    pScan->bLocked = TRUE;
    pScan->bWriteLocked = bWrite;
}

void raidScanUnlock(RaidScan *pScan)
{
    if (pScan->bLocked) {
        raidCopy_UnlockRange(pScan->pComb, pScan->bWriteLocked, pScan->offsetInComb, kScanLbs);
        pScan->bLocked = FALSE;
    }
}

// The local tooth read again under the write lock, into the buffer.
Mos_RC raidScanLockForRepair(RaidScan *pScan)
{
    raidScanUnlock(pScan);
    raidScanLock(pScan, TRUE);
    RCacheIoBuf iob = raidScanIob(pScan);
    return phyComb_ReadTooth(&pScan->pComb->phyComb, &iob, pScan->toothIndex, 0, kScanLbs, COPY_TYPE__SCAN,
                             pScan->rdIoFlags, pScan->offsetInComb);
}

// Releases the partner connection, the tooth's range lock and the buffer,
// each when held.
void raidScan_CleanupOneIteration(RaidScan *pScan)
{
    raidCopy_ReleaseCon(&pScan->job);
    raidScanUnlock(pScan);
    raidCopy_GiveBuffer(&pScan->job);
}

// CHECK_FOR_ERROR sent without waiting, the local read meanwhile, then the
// reply: *pRcSec the send, wait or reply code, *pSecChecksum the partner's
// checksum (0 when none came).
void raidScan_CheckSecondaryAndPrimary(RaidScan *pScan, Mos_RC *pRcPri, Mos_RC *pRcSec, UINT32 *pSecChecksum)
{
    RaidComb *pComb = pScan->pComb;
    PNet pNet = pScan->job.pNet;
    *pSecChecksum = 0;
    TgtReq_CheckForError req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.sizeInLbs = kScanLbs;
    req.offsetInComb = pScan->offsetInComb;
    req.combGenNum = raidComb_GetCombGenNum(pComb, TRUE);
    req.devVto = pScan->vto;
    req.bReturnChecksum = pScan->bCompare;
    NetRpcMsg msg;
    // The message owns the semaphore: destroying it destroys the semaphore.
    MosUmt_Sem semForRsp;
    mosUmtSem_Init(&semForRsp);
    PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, &semForRsp);
    pData->context = TGT_MSG_TYPE__CHECK_FOR_ERROR;
    pData->grpId = CONT_NET__RECV_GROUP__TGT_IO_MAIN;
    netIov_AddBuffer(&pData->iov, &req, sizeof(req), NET_IOV_BUF_TYPE__STATIC);
    const Mos_RC sendRc = netRpc_SendRequestWithTO(pNet, pScan->job.hCon, &msg, FALSE, MOS_TIMER_QUEUE_ID__1SEC);

    RCacheIoBuf iob = raidScanIob(pScan);
    *pRcPri = phyComb_ReadTooth(&pComb->phyComb, &iob, pScan->toothIndex, 0, kScanLbs, COPY_TYPE__SCAN,
                                pScan->rdIoFlags, pScan->offsetInComb);

    Mos_RC rcSec = sendRc;
    if (sendRc == MOS_RC__SUCCESS) {
        rcSec = netRpc_WaitForResponse(pNet, &msg);
        if (rcSec == MOS_RC__SUCCESS) {
            rcSec = (Mos_RC)msg.msgSnd.rpcRes.context;
        }
        if (rcSec == MOS_RC__SUCCESS && pScan->bCompare) {
            // A success without the checksum asked for cannot be compared:
            // the partner broke the protocol, its read counts as failed.
            if (raid_IovBytes(&msg.msgSnd.rpcRes.iov) < sizeof(UINT32)) {
                rcSec = MOS_RC__INTERFACE_ERROR;
            } else {
                raid_IovCopy(&msg.msgSnd.rpcRes.iov, pSecChecksum, sizeof(UINT32));
            }
        }
    }
    raidFreeReply(pNet, CONT_NET__RECV_GROUP__TGT_IO_MAIN, &msg);
    *pRcSec = rcSec;
}

// WRITE_SEC_COPY of the buffer to the partner, the caller holding the write
// lock: the send code, else the reply's code.
Mos_RC raidScan_FixSecondaryByPrimary(RaidScan *pScan, BOOL bIncLocalFixesCounter)
{
    TgtRes_WriteSecCopy rsp;
    Mos_RC sendRc;
    const Mos_RC rc = raidCopy_SendWriteSecEx(&pScan->job, pScan->job.pNet, pScan->job.hCon, pScan->offsetInComb,
                                              kScanLbs, COPY_TYPE__SCAN, pScan->vto, bIncLocalFixesCounter, &rsp,
                                              &sendRc);
    raidCopy_NetError(&pScan->job, pScan->job.conTgtId, rc);
    return rc;
}

// The partner's copy rewritten with this side's, under the write lock, for a
// compare error (bCompareError) or a failed partner read.
void raidScanRepairSecondary(RaidScan *pScan, BOOL bCompareError)
{
    RaidComb *pComb = pScan->pComb;
    const CHAR_A *pWhat = bCompareError ? "compare error - " : "";
    Mos_RC rc = raidScanLockForRepair(pScan);
    if (rc == MOS_RC__SUCCESS) {
        rc = raidScan_FixSecondaryByPrimary(pScan, !bCompareError);
    }
    if (rc == MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, offset %u - %ssucceeded to fix the secondary by the primary",
                  pComb->combId, pScan->offsetInComb, pWhat);
    } else {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Comb %lx, offset %u - %sfailed to fix the secondary by the primary, rc = %u", pComb->combId,
                  pScan->offsetInComb, pWhat, (UINT32)rc);
    }
}

// The compare report, again every RAID_SCAN__REPORT_GAP_MS while it times
// out, at most RAID_SCAN__REPORT_ATTEMPTS times, and never once the manager
// link is blocked or an abort is asked: the caller holds the tooth's lock,
// and writes to the tooth wait for it.
Mos_RC raidScanReport(RaidScan *pScan)
{
    RaidComb *pComb = pScan->pComb;
    Mos_RC rc = MOS_RC__TIMEOUT;
    for (UINT32 attempt = 1;; attempt++) {
        rc = raidScan_UpdateRudOnCompareError(pScan->pCont, pComb, pScan->offsetInComb);
        if (rc != MOS_RC__TIMEOUT || raidScanAbort(pComb)) {
            return rc;
        }
        if (cont_IsRudBlocked(pScan->pCont) || attempt >= RAID_SCAN__REPORT_ATTEMPTS) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Comb %lx, offset %u - compare error not reported after %u attempts%s, the scan of the comb stops",
                      pComb->combId, pScan->offsetInComb, attempt,
                      cont_IsRudBlocked(pScan->pCont) ? " (Tgt blocked)" : "");
            return rc;
        }
        mosUmt_SleepByQ(mosTimer_GetClosestQ(RAID_SCAN__REPORT_GAP_MS));
    }
}

// Both reads succeeded: the checksums compared when asked; a difference is
// dumped, counted, reported and repaired on the partner.
RaidScanNext raidScanCompare(RaidScan *pScan, UINT32 secChecksum)
{
    if (!pScan->bCompare) {
        return RAID_SCAN__NEXT_TOOTH;
    }
    RaidComb *pComb = pScan->pComb;
    const UINT8 *pData = raidCopy_Data(&pScan->job);
    const UINT32 priChecksum = mosCrc_CalcCrc32Start(pData, kScanBytes);
    if (priChecksum == secChecksum) {
        return RAID_SCAN__NEXT_TOOTH;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
              "Comb %lx, offset %u - primary and secondary checksums are different (pri=%u, sec=%u) ", pComb->combId,
              pScan->offsetInComb, priChecksum, secChecksum);
    if (tgtInitParam_G.bPrintCompareErrorTeethData &&
        dumpMgr_WriteCompareFile(cont_GetDumpMgr(pScan->pCont), pComb->combId, pScan->offsetInComb,
                                 DUMP_MGR__COMPARE_SIDE_PRI, pData, kScanBytes) != MOS_RC__SUCCESS) {
        CHAR_A name[DUMP_MGR__NAME_PART_MAX_LEN];
        (void)dumpMgr_BuildCompareFileName(name, sizeof(name), pComb->combId, pScan->offsetInComb,
                                           DUMP_MGR__COMPARE_SIDE_PRI);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to write the data of the tooth to %s", name);
    }
    phyDev_IncreaseScanCompareErrorsCounter(pComb->phyComb.pDev);
    if (raidScanReport(pScan) == MOS_RC__TIMEOUT) {
        // Unreported, the difference stays for the next turn to find.
        return RAID_SCAN__STOP;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, offset %u - Sent a message to the RUD on compare error",
              pComb->combId, pScan->offsetInComb);
    raidScanRepairSecondary(pScan, TRUE);
    return RAID_SCAN__NEXT_TOOTH;
}

// A failed local read with the partner's read good: the tooth comes from
// the partner under the write lock and is written here even when failed
// reads made the handle refuse writes. STOP when the partner's read failed.
RaidScanNext raidScanRepairPrimary(RaidScan *pScan, Mos_RC rcPri)
{
    RaidComb *pComb = pScan->pComb;
    const UINT32 offset = pScan->offsetInComb;
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
              "Comb %lx, offset %u - primary read failed (rc = %d), trying to fix the primary by the secondary",
              pComb->combId, offset, (int)rcPri);
    raidScanUnlock(pScan);
    raidScanLock(pScan, TRUE);
    RCacheIoBuf iob = raidScanIob(pScan);
    Mos_RC rc = raidComb_ReadFromRemoteOn(pScan->pCont, pComb, pScan->job.pNet, pScan->job.hCon,
                                          pScan->job.conTgtId, &iob, pScan->vto, offset, kScanLbs,
                                          pScan->rdIoFlags, raidComb_GetCombGenNum(pComb, TRUE), COPY_TYPE__SCAN);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Comb %lx, offset %u - failed to fix the primary by the secondary (read from the secondary failed), ",
                  pComb->combId, offset);
        return RAID_SCAN__STOP;
    }
    WrIoFlags wf = {};
    wf.bPrimary = 1;
    wf.bZeroPad = 1;
    wf.bT10Dif = pScan->rdIoFlags.bT10Dif;
    wf.bIgnorePrevIoErr = 1;
    rc = phyComb_WriteTooth(&pComb->phyComb, iob.pNetBuf,
                            pScan->rdIoFlags.bT10Dif ? reinterpret_cast<T10Dif *>(iob.pDifBuf) : nullptr,
                            pScan->toothIndex, 0, kScanLbs, wf, COPY_TYPE__SCAN, offset, 0, nullptr);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Comb %lx, offset %u - failed to fix the primary by the secondary (write to the primary failed), ",
                  pComb->combId, offset);
        return RAID_SCAN__NEXT_TOOTH;
    }
    rc = phyComb_ReadTooth(&pComb->phyComb, &iob, pScan->toothIndex, 0, kScanLbs, COPY_TYPE__SCAN, pScan->rdIoFlags,
                           offset);
    if (rc == MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, offset %u - succeeded to fix the primary by the secondary",
                  pComb->combId, offset);
        raidComb_IncLocalDiskFixesCounter(pComb, 1);
    } else {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Comb %lx, offset %u - failed to read from the primary after trying to fix (rc = %d) - update on a "
                  "device error",
                  pComb->combId, offset, (int)rc);
        if (pComb->pContDev != nullptr) {
            contDev_UpdateDeviceError(pComb->pContDev, pScan->pCont, CONT_DEV_STATE__WRITE_ERROR);
        }
    }
    return RAID_SCAN__NEXT_TOOTH;
}

// The checks before the partner is asked: NEXT_TOOTH to go on with the
// tooth, STOP to end the comb's scan; *pbSkip for a tooth not to scan.
RaidScanNext raidScanAdmit(RaidScan *pScan, BOOL *pbSkip)
{
    RaidComb *pComb = pScan->pComb;
    *pbSkip = FALSE;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        if (pComb->pMigrate != nullptr || raidScanAbort(pComb)) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx is during migration, skipping the scan", pComb->combId);
            return RAID_SCAN__STOP;
        }
        // A read error leaves the scan on: it is how the device's teeth get
        // repaired.
        const BOOL bDevError = pComb->pContDev != nullptr && contDev_IsInWriteError(pComb->pContDev);
        if (pComb->combState != COMB_STATE__PRIMARY || pComb->pRebuild->combRaidState != COMB_RAID_STATE__NORMAL ||
            bDevError) {
            if (bDevError) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx: device is in write error", pComb->combId);
            } else {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx's state is %d", pComb->combId,
                          (int)pComb->pRebuild->combRaidState);
            }
            return RAID_SCAN__STOP;
        }
    }
    pScan->vto = raidCopy_ToothVto(pComb, pScan->toothIndex);
    if (pScan->vto.time == 0) {
        // A tooth map record without a time names no version the partner
        // could read; the tooth is left alone.
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, offset %u: tooth %u has no time in the tooth map, skipped",
                  pComb->combId, pScan->offsetInComb, (UINT32)pScan->toothIndex);
        *pbSkip = TRUE;
        return RAID_SCAN__NEXT_TOOTH;
    }
    TgtId partner;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        partner = pComb->pRebuild->remoteTgtId;
    }
    if (!raidCopy_AcquireCon(&pScan->job, partner) || raidScanAbort(pComb)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx: Can't acquire a TGT connection", pComb->combId);
        return RAID_SCAN__STOP;
    }
    return RAID_SCAN__NEXT_TOOTH;
}

// The reads of both sides and what follows from them.
RaidScanNext raidScanCheck(RaidScan *pScan)
{
    RaidComb *pComb = pScan->pComb;
    Mos_RC rcPri;
    Mos_RC rcSec;
    UINT32 secChecksum;
    raidScan_CheckSecondaryAndPrimary(pScan, &rcPri, &rcSec, &secChecksum);
    if (rcSec == MOS_RC__ERROR || rcSec == MOS_RC__TIMEOUT || rcSec == MOS_RC__BUSY) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx: remote TGT disconnection", pComb->combId);
        raidCopy_NetError(&pScan->job, pScan->job.conTgtId, rcSec);
        return RAID_SCAN__STOP;
    }
    if (rcSec == MOS_RC__IO_FAULT_NO_VOL) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, offset: %u: vtree is being deleted in secondary",
                  pComb->combId, pScan->offsetInComb);
        return RAID_SCAN__STOP;
    }
    if (rcPri == MOS_RC__SUCCESS) {
        if (rcSec == MOS_RC__SUCCESS) {
            return raidScanCompare(pScan, secChecksum);
        }
        if (rcSec == MOS_RC__IO_HARD_ERROR) {
            raidScanRepairSecondary(pScan, FALSE);
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, offset %u - secondary read returned %s",
                      pComb->combId, pScan->offsetInComb, MOS_RC__GET_STR(rcSec));
        }
        return RAID_SCAN__NEXT_TOOTH;
    }
    if (rcSec == MOS_RC__SUCCESS) {
        return raidScanRepairPrimary(pScan, rcPri);
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
              "Comb %lx, offset %u - primary and secondary reads failed (rcPrimary = %d, rcSecondary = %d)",
              pComb->combId, pScan->offsetInComb, (int)rcPri, (int)rcSec);
    return RAID_SCAN__STOP;
}

// One tooth from the limiter to the clean-up; STOP ends the comb's scan.
RaidScanNext raidScanTooth(RaidScan *pScan)
{
    RaidComb *pComb = pScan->pComb;
    if (cont_IsRudBlocked(pScan->pCont)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx scan %lx failed - Tgt blocked (keep-alive)", pComb->combId,
                  raidComb_GetDevId(pComb));
        return RAID_SCAN__STOP;
    }
    PhyDev *pDev = pComb->phyComb.pDev;
    if (!raidScanAbort(pComb)) {
        phyDev_AddToScanLimiter(pDev, kScanLbs);
    }
    raidCopy_TakeBuffer(&pScan->job);
    raidScanLock(pScan, FALSE);
    BOOL bSkip = FALSE;
    RaidScanNext next = raidScanAdmit(pScan, &bSkip);
    if (next == RAID_SCAN__STOP || bSkip) {
        raidScan_CleanupOneIteration(pScan);
        return next;
    }
    next = raidScanCheck(pScan);
    raidScan_CleanupOneIteration(pScan);
    phyDev_IncreaseMBsScannedCounter(pDev);
    if (!raidScanAbort(pComb)) {
        raidSyncPool_AddToIoLimiter(pScan->job.pSync, kScanLbs);
    }
    if (next == RAID_SCAN__STOP) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx: primary and secondary build failed - abort the scan",
                  pComb->combId);
    }
    return next;
}

} // namespace

Mos_RC raidScan_UpdateRudOnCompareError(Cont *pCont, RaidComb *pComb, UINT32 offsetInComb)
{
    RudTgtReq_UpdateCompareError req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.offsetInComb = offsetInComb;
    req.devId = raidComb_GetDevId(pComb);
    mosUmtRWLock_AcquireWriteLock(&pComb->combRudNotifyLock);
    Mos_RC rc = contRud_SendRequest(pCont, RUD_MSG_TYPE__UPDATE_COMPARE_ERROR, RAID__RUD_RECV_GROUP, &req, sizeof(req));
    mosUmtRWLock_ReleaseWriteLock(&pComb->combRudNotifyLock);
    if (rc == MOS_RC__ERROR || rc == MOS_RC__RETRY || rc == MOS_RC__TIMEOUT) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "raidScan_UpdateRudOnCompareError: Comb %lx, rc is %s (dit)",
                  pComb->combId, MOS_RC__GET_STR(rc));
        rc = MOS_RC__TIMEOUT;
    }
    return rc;
}

void raidScan_Start(Cont *pCont, ContDev *pContDev, RaidComb *pComb, BOOL bCompareChecksums)
{
    if (pContDev != nullptr) {
        contDev_SetCombIdInScan(pContDev, pComb->combId);
    }
    (void)raidComb_ValidateTeethInComb(pComb, TRUE);
    RaidScan scan;
    memset(static_cast<void *>(&scan), 0, sizeof(scan));
    raidCopy_Begin(&scan.job, pCont, pComb, pComb->pRebuild);
    scan.pCont = pCont;
    scan.pComb = pComb;
    scan.bCompare = bCompareChecksums;
    scan.rdIoFlags.bPrimary = 1;
    scan.rdIoFlags.bT10Dif = scan.job.bT10Dif ? 1 : 0;

    PhyCombItr itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
    raidComb_LockComb(pComb);
    phyComb_StartIter(&pComb->phyComb, &itr);
    raidComb_UnlockComb(pComb);
    while (itr.toothIndex != PHY_TOOTH_INDEX__INVALID) {
        scan.toothIndex = itr.toothIndex;
        scan.offsetInComb = itr.toothInComb * kScanLbs + itr.offsetInTooth;
        if (raidScanTooth(&scan) == RAID_SCAN__STOP) {
            break;
        }
        raidComb_LockComb(pComb);
        const BOOL bAbort = raidScanAbort(pComb);
        if (!bAbort) {
            phyComb_SkipNextLb(&pComb->phyComb, &itr, kScanLbs);
        }
        raidComb_UnlockComb(pComb);
        if (bAbort) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx: scan should be aborted", pComb->combId);
            break;
        }
    }
    raidComb_LockComb(pComb);
    phyComb_EndItr(&pComb->phyComb, &itr);
    raidComb_UnlockComb(pComb);
    raidCopy_End(&scan.job);
    if (pContDev != nullptr) {
        contDev_SetCombIdInScan(pContDev, 0);
    }
}
