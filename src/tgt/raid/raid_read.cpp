// The mirrored read of one comb. The local copy answers, but the mirror
// makes it more than a device read: on the primary a failed local read is
// repaired from a partner in step; a read of a region the partner (or the
// maintenance holder) misses sends the whole tooth to it, so that reads help
// the rebuild; while the maintenance holder is synchronised back (reverse
// rebuild) it has the newer data and answers the read. The peer read
// (IO_READ_SEC) lives here too; the write-back is the write path's
// synchronous repair write.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_net.h"
#include "cont/cont_tgt.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "rcache/rcache.h"
#include "rcache/rcache_netbuf.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_dynamic_mempool.h"
#include "usr/mos_trace.h"

namespace {

constexpr UINT32 kLbBytes = 512u;
constexpr UINT32 kDifBytes = (UINT32)sizeof(T10Dif);
constexpr UINT32 kToothDataBytes = PHY_DEV__TOOTH_LBS * kLbBytes;

// A unit of the copy-send pool: one tooth of data, its guard tags behind it.
struct RaidScratch {
    MosDynamicMemPool *pPool = nullptr;
    MosDynamicMemPool_Buffer buf = {};

    BOOL Take(Cont *pCont)
    {
        pPool = cont_GetCopySndPool(pCont);
        if (mosUmtDynamicMemPool_AllocWait(pPool, &buf) != MOS_RC__SUCCESS) {
            pPool = nullptr;
            return FALSE;
        }
        return TRUE;
    }
    void Give()
    {
        if (pPool != nullptr) {
            (void)mosDynamicMemPool_Free(pPool, &buf);
            pPool = nullptr;
        }
    }
    UINT8 *Data() const { return static_cast<UINT8 *>(buf.pBuffer); }
    UINT8 *Dif() const { return Data() + kToothDataBytes; }
    // A read buffer over the unit.
    RCacheIoBuf Iob(UINT32 sizeInLbs) const
    {
        RCacheIoBuf iob = {};
        iob.pNetBuf = Data();
        iob.pDifBuf = Dif();
        iob.bufSizeInLbs = sizeInLbs;
        return iob;
    }
};

// The caller's buffer gets a flat buffer when it has none.
void raidAttachFlat(Cont *pCont, RCacheIoBuf *pIob, UINT32 sizeInLbs)
{
    if (pIob->pNetBuf != nullptr) {
        return;
    }
    UINT8 *pDif = nullptr;
    pIob->pNetBuf = rcacheNetBuf_Allocate(cont_GetCachePrimary(pCont), sizeInLbs, TRUE, &pDif);
    MOS_ASSERT_DESC(pIob->pNetBuf != nullptr, "no primary I/O buffer after waiting");
    pIob->pDifBuf = pDif;
    pIob->bufSizeInLbs = sizeInLbs;
}

// Copies len bytes of the vector from byte skip on into pDst.
void raidCopyFromIov(const NetSmallIov *pIov, UINT64 skip, UINT8 *pDst, UINT64 len)
{
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers && len != 0; i++) {
        const NetIovBuf *pBuf = netIov_lGet(const_cast<NetSmallIov *>(pIov), i);
        if (skip >= pBuf->iov_len) {
            skip -= pBuf->iov_len;
            continue;
        }
        const UINT64 n = std::min<UINT64>(pBuf->iov_len - skip, len);
        memcpy(pDst, static_cast<const UINT8 *>(pBuf->iov_base) + skip, n);
        pDst += n;
        len -= n;
        skip = 0;
    }
}

UINT64 raidToothLb(const RaidComb *pComb, PhyToothIndex toothIndex, UINT32 offsetInTooth)
{
    return pComb->phyComb.pDev->teethOffsetInLbs + (UINT64)toothIndex * PHY_DEV__TOOTH_LBS + offsetInTooth;
}

void raidReportReadError(Cont *pCont, RaidComb *pComb)
{
    if (pComb->pContDev != nullptr) {
        contDev_UpdateDeviceError(pComb->pContDev, pCont, CONT_DEV_STATE__READ_ERROR);
    }
}

// While an admitted read runs, the I/O handler's flow counters show one more
// read (kept only with tgt_probo__extra).
class RaidReadGauge {
public:
    explicit RaidReadGauge(Cont *pCont)
        : pFlow_(tgtInitParam_G.bProboExtraInfo && pCont != nullptr ? cont_GetIohIoFlow(pCont) : nullptr)
    {
        if (pFlow_ != nullptr) {
            __atomic_add_fetch(&pFlow_->read, 1, __ATOMIC_RELAXED);
        }
    }
    ~RaidReadGauge()
    {
        if (pFlow_ != nullptr) {
            __atomic_sub_fetch(&pFlow_->read, 1, __ATOMIC_RELAXED);
        }
    }
    RaidReadGauge(const RaidReadGauge &) = delete;
    RaidReadGauge &operator=(const RaidReadGauge &) = delete;

private:
    IohIoFlowQuery *pFlow_;
};

// What the read decided at admission, under the comb lock.
struct RaidReadPlan {
    CombGenNum curGen;
    UINT16 curCmdGen;
    CombRAIDState secState;
    BOOL bMaint;
    BOOL bNS; // the partner misses regions
    BOOL bM;  // the maintenance holder is in step or being rebuilt
    BOOL bRB; // the tooth's REBUILD bits may be cleared after a write-back
    BOOL bR;  // the holder has the newer data
    BOOL bFetchRemoteDrl;
};

void raidPlanRead(RaidComb *pComb, BOOL bPrimary, RaidReadPlan *pPlan)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    RaidCombProt *pMaint = pComb->pMaintenance;
    pPlan->curGen = pComb->combGenNum;
    pPlan->curCmdGen = pComb->tgtCombCmdGenNum;
    pPlan->secState = pComb->pRebuild->combRaidState;
    pPlan->bMaint = pMaint != nullptr;
    pPlan->bFetchRemoteDrl = pComb->pRebuild->bFetchRemoteDrl;
    if (!bPrimary) {
        // What validation lets through on a secondary keeps every path off.
        pPlan->bNS = pPlan->bM = pPlan->bR = FALSE;
        pPlan->bRB = TRUE;
        return;
    }
    pPlan->bNS = raidComb_IsRebuildDerivedStates(pComb, FALSE);
    const BOOL bMaintRebuild = raidComb_IsMaintRebuild(pComb, FALSE);
    const BOOL bMmNormal = pMaint != nullptr && pMaint->combRaidState == COMB_RAID_STATE__MM_NORMAL;
    pPlan->bM = bMmNormal || bMaintRebuild;
    if (!pPlan->bM) {
        pPlan->bRB = TRUE;
    } else if (bMaintRebuild) {
        pPlan->bRB = FALSE;
    } else {
        pPlan->bRB = !pPlan->bNS && pPlan->secState != COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
    }
    pPlan->bR = raidComb_IsReverseRebuild(pComb, FALSE);
}

// Whether the maintenance holder needs the whole tooth: while the logs were
// never merged it always does; after that a tooth ACTIVE-dirty with clean
// REBUILD bits went to it whole before; a clean tooth is asked about.
BOOL raidMaintNeedsTooth(Cont *pCont, RaidComb *pComb, PhyToothIndex toothIndex, UINT32 offsetInComb, VtoOnDev vto)
{
    BOOL bMutual;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        bMutual = pComb->pMaintenance->bMutualOrDrls;
    }
    if (bMutual) {
        if (!phyComb_MutualOrActiveRebuild(&pComb->phyComb)) {
            return TRUE;
        }
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->pMaintenance->bMutualOrDrls = FALSE;
    }
    PhyDev *pDev = pComb->phyComb.pDev;
    const UINT64 lb = raidToothLb(pComb, toothIndex, 0);
    const BOOL bActiveClean = phyDev_IsAllClean(pDev, PHY_DEV_DRL_TYPE__ACTIVE, lb, PHY_DEV__TOOTH_LBS);
    const BOOL bRebuildClean = phyDev_IsAllClean(pDev, PHY_DEV_DRL_TYPE__REBUILD, lb, PHY_DEV__TOOTH_LBS);
    if (!bActiveClean && bRebuildClean) {
        return FALSE;
    }
    if (bActiveClean && bRebuildClean && raidComb_DoesTHaveTooth(pCont, pComb, offsetInComb, vto.vtoId, vto.time)) {
        return FALSE;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb: %lx Offset %d Need to write to T-KAV", pComb->combId,
              offsetInComb);
    return TRUE;
}

// A connection to the protection's peer for a peer read;
// NET_CON__INVALID_HCON, traced and logged as a network hiccup, when there
// is none or the peer is unreachable.
HNetCon raidAcquirePeer(Cont *pCont, RaidComb *pComb, RaidCombProt *pProt, UINT32 offsetInComb, TgtId *pTgtId)
{
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        *pTgtId = pProt->remoteTgtId;
    }
    ContTgt *pTgt = nullptr;
    BOOL bNotReachable = FALSE;
    const HNetCon hCon = cont_AcquireTgtCon2(pCont, *pTgtId, &pTgt, &bNotReachable);
    if (hCon != NET_CON__INVALID_HCON && !bNotReachable) {
        return hCon;
    }
    if (hCon != NET_CON__INVALID_HCON) {
        cont_ReleaseTgtCon(pCont, *pTgtId);
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx failed to read from tgt %lx offset %d - no connection",
              pComb->combId, *pTgtId, offsetInComb);
    (void)cont_LogNetHiccup(pCont, *pTgtId);
    return NET_CON__INVALID_HCON;
}

// A failed local read on the primary with the partner in step: the range
// comes from the partner and is written back here. The repair must own what
// it rewrites, so that no other read of the range runs while the tooth is
// rewritten and no write slips in between the partner's read and the
// rewrite: a reader's read lock (of the range or of the whole tooth, as the
// flags tell) is swapped for a write lock of the same extent and back; a
// reader that holds it for writing already owns it. The check read goes to
// scratch: whatever it finds, the caller keeps the partner's data.
Mos_RC raidRepairFromPartner(Cont *pCont, RaidComb *pComb, RCacheIoBuf *pIob, PhyToothIndex toothIndex,
                             VtoId vtoId, VtoTime time, UINT32 offsetInComb, UINT32 sizeInLbs,
                             CombGenNum combGenNum, RdIoFlags rdIoFlags)
{
    const UINT32 offsetInTooth = offsetInComb % PHY_DEV__TOOTH_LBS;
    Elock *pElock = pComb->pElock != nullptr && !rdIoFlags.bElockWrite ? cont_GetElock(pCont) : nullptr;
    const UINT32 lockOffset = rdIoFlags.bElockTooth ? offsetInComb - offsetInTooth : offsetInComb;
    const UINT32 lockSize = rdIoFlags.bElockTooth ? PHY_DEV__TOOTH_LBS : sizeInLbs;
    if (pElock != nullptr) {
        elockComb_Unlock(pComb->pElock, pElock, FALSE, lockOffset, lockSize);
        elockComb_Lock(pComb->pElock, pElock, TRUE, lockOffset, lockSize);
    }
    Mos_RC rc = raidComb_ReadFromRemote(pCont, pComb, pComb->pRebuild, pIob, vtoId, time, offsetInComb, sizeInLbs,
                                        rdIoFlags, combGenNum);
    if (rc == MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb: %lx Fix local in offset %d", pComb->combId, offsetInComb);
        WrIoFlags wf = {};
        wf.bT10Dif = rdIoFlags.bT10Dif;
        Mos_RC fixRc = phyComb_WriteTooth(&pComb->phyComb, pIob->pNetBuf,
                                          rdIoFlags.bT10Dif ? reinterpret_cast<T10Dif *>(pIob->pDifBuf) : nullptr,
                                          toothIndex, offsetInTooth, sizeInLbs, wf, COPY_TYPE__NONE, offsetInComb, 0,
                                          nullptr);
        RaidScratch scratch;
        if (fixRc == MOS_RC__SUCCESS) {
            if (scratch.Take(pCont)) {
                RCacheIoBuf check = scratch.Iob(sizeInLbs);
                fixRc = phyComb_ReadTooth(&pComb->phyComb, &check, toothIndex, offsetInTooth, sizeInLbs,
                                          COPY_TYPE__NONE, rdIoFlags, offsetInComb);
                scratch.Give();
            } else {
                fixRc = MOS_RC__NO_RESOURCES;
            }
            if (fixRc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                          "Comb %lx, offset %u - failed to read from local after trying to fix (rc = %d)",
                          pComb->combId, offsetInComb, (int)fixRc);
            }
        }
        if (fixRc == MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, offset %u - succeeded to fix local", pComb->combId,
                      offsetInComb);
            raidComb_IncLocalDiskFixesCounter(pComb, 1);
        } else {
            raidReportReadError(pCont, pComb);
        }
    } else {
        raidReportReadError(pCont, pComb);
    }
    if (pElock != nullptr) {
        elockComb_Unlock(pComb->pElock, pElock, TRUE, lockOffset, lockSize);
        elockComb_Lock(pComb->pElock, pElock, FALSE, lockOffset, lockSize);
    }
    return rc;
}

} // namespace

Mos_RC raidComb_ReadFromRemote(Cont *pCont, RaidComb *pComb, RaidCombProt *pProt, RCacheIoBuf *pCacheIob,
                               VtoId vtoId, VtoTime time, UINT32 offsetInComb, UINT32 sizeInLbs, RdIoFlags rdIoFlags,
                               CombGenNum combGenNum)
{
    TgtId tgtId;
    const HNetCon hCon = raidAcquirePeer(pCont, pComb, pProt, offsetInComb, &tgtId);
    if (hCon == NET_CON__INVALID_HCON) {
        return MOS_RC__IO_NET_ERROR;
    }
    const VtoOnDev vto = {vtoId, time};
    const Mos_RC rc = raidComb_ReadFromRemoteOn(pCont, pComb, &pCont->contNet.net, hCon, tgtId, pCacheIob, vto,
                                                offsetInComb, sizeInLbs, rdIoFlags, combGenNum, COPY_TYPE__NONE);
    cont_ReleaseTgtCon(pCont, tgtId);
    return rc;
}

Mos_RC raidComb_ReadFromRemoteOn(Cont *pCont, RaidComb *pComb, PNet pNet, HNetCon hCon, TgtId tgtId,
                                 RCacheIoBuf *pCacheIob, VtoOnDev devVto, UINT32 offsetInComb, UINT32 sizeInLbs,
                                 RdIoFlags rdIoFlags, CombGenNum combGenNum, CombCopyReason copyReason)
{
    const VtoId vtoId = devVto.vtoId;
    const VtoTime time = devVto.time;
    TgtReq_IoReadSec req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.sizeInLbs = sizeInLbs;
    req.offsetInComb = offsetInComb;
    req.combGenNum = combGenNum;
    req.devVto.vtoId = vtoId;
    req.devVto.time = time;
    req.copyReason = copyReason;
    NetRpcMsg msg;
    PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
    pData->context = TGT_MSG_TYPE__IO_READ_SEC;
    pData->grpId = CONT_NET__RECV_GROUP__TGT_IO_MAIN;
    netIov_AddBuffer(&pData->iov, &req, sizeof(req), NET_IOV_BUF_TYPE__STATIC);
    Mos_RC rc = copyReason == COPY_TYPE__NONE
                    ? netRpc_SendRequest(pNet, hCon, &msg, TRUE)
                    : netRpc_SendRequestWithTO(pNet, hCon, &msg, TRUE, MOS_TIMER_QUEUE_ID__1SEC);
    if (rc != MOS_RC__SUCCESS) {
        rc = MOS_RC__IO_NET_ERROR;
    } else {
        rc = (Mos_RC)msg.msgSnd.rpcRes.context;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb %lx Read from tgt %lx, offset %d, vtoId %d, time %d returned: %s",
              pComb->combId, tgtId, offsetInComb, (int)vtoId, (int)time, MOS_RC__GET_STR(rc));
    if (rc == MOS_RC__SUCCESS) {
        const NetSmallIov *pIov = &msg.msgSnd.rpcRes.iov;
        const UINT64 got = netIov_lGetSize(const_cast<NetSmallIov *>(pIov));
        const UINT64 dataBytes = (UINT64)sizeInLbs * kLbBytes;
        const UINT64 withDif = (UINT64)sizeInLbs * (kLbBytes + kDifBytes);
        if (rdIoFlags.bT10Dif && got == dataBytes) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "(T10DIF) Primary with DIF enabled Read from Sec with no DIF in response (config mismatch): "
                      "combId=%lx, offsetInComb=%u, sizeInLbs=%x, newDataSize=%x",
                      pComb->combId, offsetInComb, sizeInLbs, (UINT32)got);
            mosDiagCounters_Count(MOS_DIAG_COUNTER__T10DIF_RD_SEC_DIF_MISSING);
            rc = MOS_RC__DIF_ATTACH_MISSING;
        } else if (got != withDif && (rdIoFlags.bT10Dif || got != dataBytes)) {
            // Data of another size cannot be placed in the read's buffer:
            // the peer broke the protocol, the read fails and the server
            // goes on.
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Comb %lx Read from tgt %lx, offset %d: reply of %lu bytes for %u LB", pComb->combId, tgtId,
                      offsetInComb, got, sizeInLbs);
            rc = MOS_RC__INTERFACE_ERROR;
        } else {
            raidAttachFlat(pCont, pCacheIob, sizeInLbs);
            raidCopyFromIov(pIov, 0, pCacheIob->pNetBuf, dataBytes);
            if (rdIoFlags.bT10Dif) {
                raidCopyFromIov(pIov, dataBytes, pCacheIob->pDifBuf, (UINT64)sizeInLbs * kDifBytes);
            }
        }
    }
    raidFreeReply(pNet, CONT_NET__RECV_GROUP__TGT_IO_MAIN, &msg);
    if (raid_IsNetworkRelatedError(rc)) {
        (void)cont_LogNetHiccup(pCont, tgtId);
    }
    return rc;
}

Mos_RC raidComb_Read(Cont *pCont, RaidComb *pComb, RCacheIoBuf *pCacheIob, PhyToothIndex toothIndex, VtoId vtoId,
                     VtoTime time, UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                     CombCopyReason copyReason, RdIoFlags rdIoFlags, BOOL *pbAddToIoLimiter)
{
    *pbAddToIoLimiter = FALSE;
    const Mos_RC admit = raidComb_IsIoValid(pComb, rdIoFlags.bPrimary, combGenNum);
    if (admit != MOS_RC__SUCCESS) {
        raidComb_ReportCurrentStates(pCont, pComb);
        return admit;
    }
    RaidReadPlan plan;
    raidPlanRead(pComb, rdIoFlags.bPrimary, &plan);
    const RaidReadGauge gauge(pCont);
    const UINT32 offsetInTooth = offsetInComb % PHY_DEV__TOOTH_LBS;
    PhyDev *pDev = pComb->phyComb.pDev;
    Mos_RC rc;

    if (plan.bR) {
        rc = raidComb_ReadFromRemote(pCont, pComb, pComb->pMaintenance, pCacheIob, vtoId, time, offsetInComb,
                                     sizeInLbs, rdIoFlags, combGenNum);
        if (rc == MOS_RC__IO_ZERO_BUF) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb: %lx T-KAV doesn't have the data, read locally from %d",
                      pComb->combId, offsetInComb);
            rc = phyComb_ReadTooth(&pComb->phyComb, pCacheIob, toothIndex, offsetInTooth, sizeInLbs, copyReason,
                                   rdIoFlags, offsetInComb);
            if (rc != MOS_RC__SUCCESS) {
                raidComb_UpdateIoBwc(pComb, CONT_BWC_IO_COUNTER__IO_ERRORS, 1, sizeInLbs);
                raidReportReadError(pCont, pComb);
            }
        }
        return rc;
    }

    // Does the read help a copy that misses the region?
    if (plan.bNS && !plan.bFetchRemoteDrl) {
        const UINT64 lb = raidToothLb(pComb, toothIndex, offsetInTooth);
        plan.bNS = !phyDev_IsClean(pDev, PHY_DEV_DRL_TYPE__ACTIVE, lb) ||
                   !phyDev_IsClean(pDev, PHY_DEV_DRL_TYPE__REBUILD, lb);
        if (plan.bNS) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb: %lx Offset %d Need to write to secondary",
                      pComb->combId, offsetInComb);
        }
    }
    if (plan.bM) {
        plan.bM = raidMaintNeedsTooth(pCont, pComb, toothIndex, offsetInComb, raidToothVto(pComb, toothIndex));
    }
    BOOL bWB = (plan.bNS || plan.bM) && !rdIoFlags.bLocalOnly;
    RaidCombProt *pTarget = plan.bM ? pComb->pMaintenance : pComb->pRebuild;

    RaidScratch scratch;
    RCacheIoBuf toothIob = {};
    RCacheIoBuf *pWbIob = pCacheIob;
    if (bWB && sizeInLbs < PHY_DEV__TOOTH_LBS) {
        if (scratch.Take(pCont)) {
            toothIob = scratch.Iob(PHY_DEV__TOOTH_LBS);
            pWbIob = &toothIob;
            rc = phyComb_ReadTooth(&pComb->phyComb, &toothIob, toothIndex, 0, PHY_DEV__TOOTH_LBS, COPY_TYPE__NONE,
                                   rdIoFlags, offsetInComb - offsetInTooth);
            if (rc == MOS_RC__SUCCESS) {
                raidAttachFlat(pCont, pCacheIob, sizeInLbs);
                memcpy(pCacheIob->pNetBuf, scratch.Data() + (size_t)offsetInTooth * kLbBytes,
                       (size_t)sizeInLbs * kLbBytes);
                if (rdIoFlags.bT10Dif) {
                    memcpy(pCacheIob->pDifBuf, scratch.Dif() + (size_t)offsetInTooth * kDifBytes,
                           (size_t)sizeInLbs * kDifBytes);
                }
            }
        } else {
            // No whole tooth to send: a plain read, the bits stay for the copy.
            bWB = FALSE;
            rc = phyComb_ReadTooth(&pComb->phyComb, pCacheIob, toothIndex, offsetInTooth, sizeInLbs, copyReason,
                                   rdIoFlags, offsetInComb);
        }
    } else {
        rc = phyComb_ReadTooth(&pComb->phyComb, pCacheIob, toothIndex, offsetInTooth, sizeInLbs, copyReason,
                               rdIoFlags, offsetInComb);
    }

    if (rc == MOS_RC__SUCCESS && bWB && rdIoFlags.bPrimary) {
        TgtId target;
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            target = pTarget->remoteTgtId;
        }
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb: %lx Offset %d write tooth %d to remote KAV (ID 0x%lx}",
                  pComb->combId, offsetInComb, (int)toothIndex, target);
        rc = raidComb_WriteToRemote(pCont, pComb, pTarget, pWbIob, toothIndex, offsetInComb - offsetInTooth,
                                    PHY_DEV__TOOTH_LBS, combGenNum, rdIoFlags, plan.curGen, plan.curCmdGen,
                                    pbAddToIoLimiter);
        if (rc == MOS_RC__SUCCESS && plan.bRB) {
            (void)phyComb_ResetDirty(&pComb->phyComb, toothIndex, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS,
                                     TRUE);
        }
    } else if (rc != MOS_RC__SUCCESS) {
        raidComb_UpdateIoBwc(pComb, CONT_BWC_IO_COUNTER__IO_ERRORS, 1, sizeInLbs);
        if (rdIoFlags.bPrimary && plan.secState == COMB_RAID_STATE__NORMAL && !plan.bMaint &&
            !rdIoFlags.bLocalOnly) {
            rc = raidRepairFromPartner(pCont, pComb, pCacheIob, toothIndex, vtoId, time, offsetInComb, sizeInLbs,
                                       combGenNum, rdIoFlags);
        } else {
            raidReportReadError(pCont, pComb);
        }
    }
    scratch.Give();

    if (rc == MOS_RC__SUCCESS && rdIoFlags.bPrimary && !plan.bMaint &&
        plan.secState == COMB_RAID_STATE__DEGRADED_REMOTE_ERROR &&
        !raidComb_SetDirtyForIO(pComb, toothIndex, PHY_DEV_DRL_TYPE__ACTIVE, offsetInComb, sizeInLbs)) {
        return MOS_RC__IO_HARD_ERROR;
    }
    return rc;
}
