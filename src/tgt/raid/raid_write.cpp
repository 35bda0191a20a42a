// The mirrored write and trim of one comb. On the primary the range is
// marked dirty (and the marking hardened) before anything is written or sent,
// so that a write answered SUCCESS is on every copy or its range stays dirty
// with the partner out of NORMAL, and nothing clears those bits before a
// rebuild copied them. On the secondary only the local tooth is written.
//
// The peers' writes are sent asynchronously: for an existing tooth before
// the local write, so both proceed in parallel; for a new tooth only after
// the local write succeeded, so no peer ever holds a tooth this server
// failed to write.
#include <cstdlib>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_net.h"
#include "cont/cont_tgt.h"
#include "ioh/ioh.h"
#include "mos_assert.h"
#include "mos_t10dif.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "rcache/rcache.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_ticks.h"
#include "mos_timer.h"
#include "raid/raid.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_dynamic_mempool.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_trace.h"

// Takes one write or trim through a fixed sequence around a context on the stack: admit it, work
// out an action per protection slot, connect, count and mark it, make the attempts, put the
// outcome through the failure table, then clear what may be cleared. Slot i of the actions and of
// the protections belong together in all these steps. What a step learns of a peer stays in its
// action's flags and return code, which steer the retries, the table and the reports. A separate
// path pushes a range already read to one peer and ends in the same table and reports.
RaidDbgCounters raidDbgCounters_G;

namespace {

// States in which a protection receives every write.
constexpr UINT32 kRaidWriteStates = COMB_RAID_STATE__NORMAL | COMB_RAID_STATE__COPY | COMB_RAID_STATE__COPY_STARTED |
                                    COMB_RAID_STATE__COPY_DONE | COMB_RAID_STATE__NORMAL_NEED_REBUILD |
                                    COMB_RAID_STATE__COPY_ERROR | COMB_RAID_STATE__MM_NORMAL |
                                    COMB_RAID_STATE__MM_DIFF_SYNC;
// A whole tooth with its guard tags behind it.
constexpr UINT32 kToothBytes = PHY_DEV__TOOTH_LBS * 512u;
// Data first, tags directly after it: the tag of block n is entry n counted from byte kToothBytes.
// Both merge functions, raidSendOne and raidWriteLocal find the tags by this layout, so it has to
// change in all of them together.
constexpr UINT32 kToothBufBytes = kToothBytes + PHY_DEV__TOOTH_LBS * (UINT32)sizeof(T10Dif);

// A missing protection counts as being in none of the states, so callers can pass pRebuild or
// pMaintenance without a null check of their own.
BOOL raidWrIn(const RaidCombProt *pProt, UINT32 set)
{
    return pProt != nullptr && (pProt->combRaidState & set) != 0;
}

// One bit per tooth, highest bit first: tooth 10 is byte 1, mask 0x80 >> 2 = 0x20. raidFinalize
// walks the array with the same bit order to find the teeth whose bits it may reset.
void raidMarkDirtyArray(RaidComb *pComb, UINT32 toothInComb)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    pComb->dirtyArray[toothInComb / 8] |= (UINT8)(0x80u >> (toothInComb % 8));
}

// Flags the device of this comb with a write error; a comb without a container device has nowhere
// to report to and is passed over.
void raidReportWriteError(RaidComb *pComb)
{
    if (pComb->pContDev != nullptr) {
        contDev_UpdateDeviceError(pComb->pContDev, pComb->pCont, CONT_DEV_STATE__WRITE_ERROR);
    }
}

// Does nothing unless the write brought a newly allocated tooth with a valid index, so failure
// paths can call it for existing teeth and trims as well.
void raidRollbackNewTooth(RaidComb *pComb, UINT32 offsetInComb, const PhyCombTooth *pCombTooth, WrIoFlags flags)
{
    if (flags.bNewTooth && pCombTooth != nullptr && pCombTooth->dstToothIndex != PHY_TOOTH_INDEX__INVALID) {
        phyComb_RollbackAllocTooth(&pComb->phyComb, offsetInComb, pCombTooth->dstToothIndex);
    }
}

// Takes the comb lock itself, so it must not be called with that lock held. It has to run exactly
// once for each increment; an extra call trips the assertion.
void raidDecInFlight(RaidComb *pComb)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    MOS_ASSERT_DESC(pComb->inFlightWrites > 0, "in-flight writes below zero");
    pComb->inFlightWrites--;
}

PNet raidNet(Cont *pCont)
{
    return &pCont->contNet.net;
}

// A peer's own code as this side counts it: a peer that says it timed out
// is as good as unreachable.
Mos_RC raidPeerCode(UINT32 context)
{
    const Mos_RC rc = (Mos_RC)context;
    return rc == MOS_RC__TIMEOUT ? MOS_RC__IO_NET_ERROR : rc;
}

// State of one write, zeroed on the stack of raidComb_WriteInternal. The peers' messages and
// request records live inside it, so it must not go away before raidWaitForRemoteResponse has
// collected what was sent. The data, tags, tooth and tree pointers are the caller's and are not
// freed here.
struct RaidWriteCtx {
    Cont *pCont;
    RaidComb *pComb;
    RCacheIoBuf *pCacheIob;
    void *pData;
    T10Dif *pDifBuf;
    PhyToothIndex toothIndex;
    UINT32 offsetInComb;
    UINT32 sizeInLbs;
    CombCopyReason copyReason;
    PhyCombTooth *pCombTooth;
    Vtree *pVtree;
    VolId volId;
    WrIoFlags flags;
    // Set by the first send that got out and not reset by a retry, so the failure table learns
    // whether some peer may hold the write even if the last attempt sent nothing.
    BOOL bSecondaryWriteSent;
    // During a reverse rebuild: the holder's tooth with the write put over
    // it (a unit of the copy-send pool), which the local write writes whole.
    MosDynamicMemPool *pMergePool;
    // Holds a buffer only while pMergePool is not null; raidFreeMergeBuf gives it back.
    MosDynamicMemPool_Buffer mergeUnit;
    // Stays set over the retries, so the holder's tooth is read and merged once per write.
    BOOL bMerged;
    RaidRemoteAction actions[RAID_COMB__PROT_SLOTS];
    // The protection behind the action of the same index, filled for unused slots too, because the
    // result handling looks at every slot's type.
    RaidCombProt *pSlots[RAID_COMB__PROT_SLOTS];
};

// The request of an action from the write (its generation and random id
// refreshed on every attempt).
void raidFillRequest(RaidWriteCtx *pCtx, RaidRemoteAction *pAct, CombGenNum combGenNum, VtoOnDev vto)
{
    // Trim and write share this storage, and the write's flags are only or-ed in below, so
    // leftovers of either would end up in the message.
    memset(&pAct->req, 0, sizeof(pAct->req));
    if (pCtx->flags.bTrim) {
        TgtReq_TrimSec *pReq = &pAct->req.trim;
        pReq->combId = pCtx->pComb->combId;
        pReq->combGenNum = combGenNum;
        pReq->devVto = vto;
        pReq->offsetInComb = pCtx->offsetInComb;
        pReq->randId = pAct->randId;
        return;
    }
    // The trim has returned above: it may name a position without a tooth, whose identity is all
    // zero. A write has to name a real one.
    MOS_ASSERT_DESC(vto.time != 0, "a mirrored write of a tooth without a time");
    TgtReq_IoWriteSec *pReq = &pAct->req.write;
    pReq->combId = pCtx->pComb->combId;
    pReq->sizeInLbs = pCtx->sizeInLbs;
    pReq->offsetInComb = pCtx->offsetInComb;
    pReq->combGenNum = combGenNum;
    pReq->copyReason = COPY_TYPE__NONE;
    pReq->devVto = vto;
    // A zero write carries neither data nor tags, so it must not announce tags; it sets the flag
    // below instead.
    if (pCtx->flags.bT10Dif && !pCtx->flags.bZeroWrite) {
        pReq->flags |= TGT_IO_WR__T10DIF_ATTACHED;
    }
    if (pCtx->flags.bZeroWrite) {
        pReq->flags |= TGT_IO_WR__SEC_DO_OBFUSCATE;
    }
    pReq->volId = pCtx->volId;
    pReq->randId = pAct->randId;
}

// A new tooth enters the comb only after the local write, so its identity has to come from the
// allocation the caller handed in. An existing tooth is looked up in the device's tooth map.
VtoOnDev raidWrittenVto(RaidWriteCtx *pCtx)
{
    if (pCtx->flags.bNewTooth && pCtx->pCombTooth != nullptr) {
        return VtoOnDev{pCtx->pCombTooth->vtoId, pCtx->pCombTooth->time};
    }
    return raidToothVto(pCtx->pComb, pCtx->toothIndex);
}

// Admission and the remote actions, under the comb lock.
Mos_RC raidDetermineRemoteActions(RaidWriteCtx *pCtx, CombGenNum combGenNum)
{
    RaidComb *pComb = pCtx->pComb;
    // Admission takes the comb lock itself; a state change between it and
    // the actions is seen by the results' table.
    const Mos_RC rc = raidComb_IsIoValid(pComb, pCtx->flags.bPrimary, combGenNum);
    if (rc != MOS_RC__SUCCESS || !pCtx->flags.bPrimary) {
        return rc;
    }
    // Looked up before the comb lock is taken, so the tooth map's lock is not nested inside it
    // here.
    const VtoOnDev vto = pCtx->flags.bTrim || pCtx->toothIndex != PHY_TOOTH_INDEX__INVALID || pCtx->flags.bNewTooth
                             ? raidWrittenVto(pCtx)
                             : VtoOnDev{0, 0};
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        // A trim always counts as whole. For a write, one block less than a tooth is already
        // partial and may need the special handling of the maintenance holder below.
        const BOOL bPartial = !pCtx->flags.bTrim && pCtx->sizeInLbs < PHY_DEV__TOOTH_LBS;
        for (UINT32 i = 0; i < RAID_COMB__PROT_SLOTS; i++) {
            RaidCombProt *pProt = &pComb->protState[i];
            RaidRemoteAction *pAct = &pCtx->actions[i];
            pCtx->pSlots[i] = pProt;
            pAct->remoteRc = MOS_RC__SUCCESS;
            // Both generations are kept as of the start, and the report after the write carries
            // these and not the ones current by then.
            pAct->combGenOnIoStart = pComb->combGenNum;
            pAct->tgtCombGenOnIoStart = pComb->tgtCombCmdGenNum;
            pAct->protType = pProt->protType;
            // Such a slot keeps its zeroed flags: nothing is sent, retried or waited for. A
            // degraded partner falls in here, as its state is not in the set; the write reaches it
            // later through the dirty bits.
            if (pProt->protType == RAID_PROT_TYPE__NONE || !raidWrIn(pProt, kRaidWriteStates)) {
                continue;
            }
            pAct->bActionNeeded = TRUE;
            pAct->remoteTgtId = pProt->remoteTgtId;
            // Lets one try be told from another; raidAttempts draws a new one for each retry.
            pAct->randId = (UINT32)lrand48();
            // A partial write reaches the maintenance holder in one of two ways. In normal or
            // rebuild state it is widened to the whole local tooth. In a reverse rebuild the
            // holder's tooth is read and merged for the local write, while the holder is sent only
            // the written range.
            if (pProt->protType == RAID_PROT_TYPE__MAINTENANCE && bPartial) {
                pAct->bToothWriteNeeded =
                    raidComb_IsMaintNormal(pComb, FALSE) || raidComb_IsMaintRebuild(pComb, FALSE);
                pAct->bToothReadNeeded = raidComb_IsReverseRebuild(pComb, FALSE);
            }
            raidFillRequest(pCtx, pAct, combGenNum, vto);
        }
    }
    return MOS_RC__SUCCESS;
}

// A protection flag that asks for a change of the logs: the change runs,
// and its success clears the flag. TRUE while the flag stays set.
BOOL raidLogFlagStillSet(RaidComb *pComb, BOOL *pFlag, BOOL (*change)(PhyComb *))
{
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        if (!*pFlag) {
            return FALSE;
        }
    }
    // Runs without the comb lock, so two writes that both saw the flag set may both run the
    // change; a function passed here has to bear being run twice.
    if (!change(&pComb->phyComb)) {
        return TRUE;
    }
    MosFastlockGuard guard(&pComb->combFastLock);
    *pFlag = FALSE;
    return FALSE;
}

// The maintenance holder gets the whole tooth only while its logs cannot
// tell that it already has it.
void raidDetermineSingleMaintAction(RaidWriteCtx *pCtx, RaidRemoteAction *pAct)
{
    RaidComb *pComb = pCtx->pComb;
    // Only partial writes to the maintenance holder carry this flag, so other slots and
    // whole-tooth writes leave at once.
    if (!pAct->bToothWriteNeeded) {
        return;
    }
    // While the logs still have to be merged, the whole tooth goes.
    if (pComb->pMaintenance != nullptr &&
        raidLogFlagStillSet(pComb, &pComb->pMaintenance->bMutualOrDrls, phyComb_MutualOrActiveRebuild)) {
        return;
    }
    // The logs are asked before this write marks its own bits. Were it marked first, its REBUILD
    // bits would be set already, the test below could not succeed and the whole tooth would go
    // every time.
    const UINT32 tooth = phyComb_ToothInCombOf(pCtx->offsetInComb);
    const BOOL bActiveSet =
        !phyComb_IsRangeDrlReset(&pComb->phyComb, PHY_DEV_DRL_TYPE__ACTIVE, tooth, 1, 0, PHY_DEV__TOOTH_LBS);
    const BOOL bRebuildClear =
        phyComb_IsRangeDrlReset(&pComb->phyComb, PHY_DEV_DRL_TYPE__REBUILD, tooth, 1, 0, PHY_DEV__TOOTH_LBS);
    // Some ACTIVE bit of the tooth set and no REBUILD bit set means the holder already has the
    // tooth, so the written range is enough: a write of 8 blocks is then sent as 8 blocks. Any
    // other combination leaves the whole tooth to be sent.
    if (bActiveSet && bRebuildClear) {
        pAct->bToothWriteNeeded = FALSE;
    }
}

void raidDetermineMaintActions(RaidWriteCtx *pCtx)
{
    RaidComb *pComb = pCtx->pComb;
    if (pComb->pMaintenance != nullptr) {
        for (RaidRemoteAction &act : pCtx->actions) {
            raidDetermineSingleMaintAction(pCtx, &act);
        }
    }
    // The outcome is not needed here. A flag that stays set makes the next write try again, and
    // raidFinalize reads it when a write fails.
    if (pComb->pRebuild != nullptr) {
        (void)raidLogFlagStillSet(pComb, &pComb->pRebuild->bCopyActiveDrl, phyComb_CopyActiveToRebuild);
    }
}

// Goes by bConnected and not by reachability, because a peer found unreachable can still come with
// a held connection. Clearing the flag makes a second call harmless.
void raidReleaseConnections(RaidWriteCtx *pCtx)
{
    for (RaidRemoteAction &act : pCtx->actions) {
        if (act.bConnected) {
            cont_ReleaseTgtCon(pCtx->pCont, act.remoteTgtId);
            act.bConnected = FALSE;
        }
    }
}

// Connections to the peers and the degrade permits of the unreachable ones:
// SUCCESS to go on (*pbAborted: the permit was refused and the write goes
// straight to the results with a failed local side).
Mos_RC raidAcquire(RaidWriteCtx *pCtx, BOOL *pbAborted)
{
    RaidComb *pComb = pCtx->pComb;
    BOOL bAnyUnreachable = FALSE;
    for (RaidRemoteAction &act : pCtx->actions) {
        if (!act.bActionNeeded) {
            continue;
        }
        ContTgt *pTgt = nullptr;
        BOOL bNotReachable = FALSE;
        act.hRemoteCon = cont_AcquireTgtCon2(pCtx->pCont, act.remoteTgtId, &pTgt, &bNotReachable);
        act.bConnected = act.hRemoteCon != NET_CON__INVALID_HCON;
        // The return code set here outlives a granted permit, which is how the failure table later
        // hears of the peer that was skipped.
        if (act.hRemoteCon == NET_CON__INVALID_HCON || bNotReachable) {
            act.bNotReachable = TRUE;
            act.remoteRc = MOS_RC__IO_NET_ERROR;
            (void)cont_LogNetHiccup(pCtx->pCont, act.remoteTgtId);
            bAnyUnreachable = TRUE;
        }
    }
    if (!bAnyUnreachable) {
        return MOS_RC__SUCCESS;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
              "(combId=%lx) peer is unreachable (rc=%s), attempting to acquire degrade permits", pComb->combId,
              MOS_RC__GET_STR(MOS_RC__IO_NET_ERROR));
    // Permits are asked for only after every slot was tried, and only for the unreachable ones; a
    // write whose peers all answered has returned above.
    for (UINT32 i = 0; i < RAID_COMB__PROT_SLOTS; i++) {
        RaidRemoteAction *pAct = &pCtx->actions[i];
        if (!pAct->bActionNeeded || !pAct->bNotReachable) {
            continue;
        }
        const Mos_RC permit = raidComb_CheckDegradePermit(pCtx->pCont, pComb, pCtx->pSlots[i], MOS_RC__IO_NET_ERROR);
        if (permit == MOS_RC__SUCCESS) {
            // Done here means settled, not written: nothing is sent or retried, but remoteRc is
            // still the network error, so raidHandleWriteResults runs the table for this slot.
            pAct->bActionDone = TRUE;
        } else if (permit == MOS_RC__ABORTED) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "(combId=%lx) peer is unreachable and degrade permit denied (rc=%s)", pComb->combId,
                      MOS_RC__GET_STR(permit));
            *pbAborted = TRUE;
        } else {
            // Unlike a refused permit, any other answer ends the write before it was counted or
            // marked. The caller releases the connections and rolls back a new tooth.
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) acquire failed, aborting", pComb->combId);
            return MOS_RC__IO_HARD_ERROR;
        }
    }
    return MOS_RC__SUCCESS;
}

// The dirty range: a new tooth is dirty whole.
void raidDirtyRange(const RaidWriteCtx *pCtx, UINT32 *pOffsetInComb, UINT32 *pSizeInLbs)
{
    // Rounding down by mask relies on a tooth being a power of two in blocks. If a tooth had 256
    // blocks, a new tooth written at offset 700 would give 700 & ~255 = 512 with size 256, while
    // an existing tooth keeps the exact written range.
    if (pCtx->flags.bNewTooth) {
        *pOffsetInComb = pCtx->offsetInComb & ~(UINT32)(PHY_DEV__TOOTH_LBS - 1);
        *pSizeInLbs = PHY_DEV__TOOTH_LBS;
    } else {
        *pOffsetInComb = pCtx->offsetInComb;
        *pSizeInLbs = pCtx->sizeInLbs;
    }
}

// The local tooth read whole with the write's data (and guard tags) put
// over it, for the maintenance holder.
Mos_RC raidMergeWholeTooth(RaidWriteCtx *pCtx, RaidRemoteAction *pAct)
{
    RaidComb *pComb = pCtx->pComb;
    const UINT32 offsetInTooth = pCtx->offsetInComb % PHY_DEV__TOOTH_LBS;
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb: %lx Read tooth from %u (%u) for writing to T-KAV",
              pComb->combId, pCtx->offsetInComb, offsetInTooth);
    // Belongs to this function until it is stored in the action; from then on raidFreeToothBufs
    // frees it at the end of the attempt. A retry therefore reads the tooth afresh.
    UINT8 *pBuf = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(kToothBufBytes));
    RCacheIoBuf iob;
    memset(&iob, 0, sizeof(iob));
    iob.pNetBuf = pBuf;
    iob.pDifBuf = pBuf + kToothBytes;
    RdIoFlags rdFlags = {};
    rdFlags.bT10Dif = pCtx->flags.bT10Dif;
    // For an existing tooth this read comes before the local write, so the buffer still holds the
    // old blocks and the new ones have to be laid over them below.
    const Mos_RC rc = phyComb_ReadTooth(&pComb->phyComb, &iob, pCtx->toothIndex, 0, PHY_DEV__TOOTH_LBS,
                                        COPY_TYPE__NONE, rdFlags, pCtx->offsetInComb - offsetInTooth);
    if (rc != MOS_RC__SUCCESS) {
        mos_FreePageAligned(pBuf);
        return rc;
    }
    // If a tooth had 256 blocks, a write of 8 blocks at comb offset 522 would sit at block 10 of
    // its tooth: data from byte 5120, tags from entry 10, and the request below would go out with
    // offset 512 and size 256.
    const size_t at = (size_t)offsetInTooth * 512;
    const size_t bytes = (size_t)pCtx->sizeInLbs * 512;
    // A zero write's data holds its zeros as stored under the key.
    if (pCtx->pData == nullptr) {
        memset(pBuf + at, 0, bytes);
    } else {
        memcpy(pBuf + at, pCtx->pData, bytes);
    }
    T10Dif *pTags = reinterpret_cast<T10Dif *>(pBuf + kToothBytes);
    if (pCtx->flags.bT10Dif && pCtx->pDifBuf != nullptr && !pCtx->flags.bZeroWrite) {
        memcpy(pTags + offsetInTooth, pCtx->pDifBuf, (size_t)pCtx->sizeInLbs * sizeof(T10Dif));
    }
    pAct->pToothBuf = pBuf;
    pAct->req.write.offsetInComb = pCtx->offsetInComb - offsetInTooth;
    pAct->req.write.sizeInLbs = PHY_DEV__TOOTH_LBS;
    // The data now travels with the message, so the peer must no longer be told to treat it as a
    // bare zero write.
    pAct->req.write.flags &= ~TGT_IO_WR__SEC_DO_OBFUSCATE;
    return MOS_RC__SUCCESS;
}

// A write of part of a tooth during a reverse rebuild: the holder has the
// newer tooth, so it is read whole and the write's data (and guard tags)
// put over it; the local write then writes the whole merged tooth, and the
// holder itself is sent only the written range. MOS_RC__IO_ZERO_BUF: the
// holder has no such tooth.
Mos_RC raidMergeHolderTooth(RaidWriteCtx *pCtx, RaidCombProt *pHolder, CombGenNum combGenNum)
{
    RaidComb *pComb = pCtx->pComb;
    // The unit is kept when the read below fails, so a retry uses it again and does not take a
    // second one from the pool.
    if (pCtx->pMergePool == nullptr) {
        MosDynamicMemPool *pPool = cont_GetCopySndPool(pCtx->pCont);
        if (mosUmtDynamicMemPool_AllocWait(pPool, &pCtx->mergeUnit) != MOS_RC__SUCCESS) {
            return MOS_RC__NO_RESOURCES;
        }
        pCtx->pMergePool = pPool;
    }
    UINT8 *pBuf = static_cast<UINT8 *>(pCtx->mergeUnit.pBuffer);
    T10Dif *pTags = reinterpret_cast<T10Dif *>(pBuf + kToothBytes);
    const UINT32 offsetInTooth = pCtx->offsetInComb % PHY_DEV__TOOTH_LBS;
    const UINT32 toothStart = pCtx->offsetInComb - offsetInTooth;
    RCacheIoBuf iob;
    memset(&iob, 0, sizeof(iob));
    iob.pNetBuf = pBuf;
    iob.pDifBuf = reinterpret_cast<UINT8 *>(pTags);
    iob.bufSizeInLbs = PHY_DEV__TOOTH_LBS;
    RdIoFlags rdFlags = {};
    rdFlags.bT10Dif = pCtx->flags.bT10Dif;
    const VtoOnDev vto = raidWrittenVto(pCtx);
    const Mos_RC rc = raidComb_ReadFromRemote(pCtx->pCont, pComb, pHolder, &iob, vto.vtoId, vto.time, toothStart,
                                              PHY_DEV__TOOTH_LBS, rdFlags, combGenNum);
    // bMerged stays unset here, so the next attempt reads the holder again; the unit is given back
    // when raidAttempts ends.
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    UINT8 *pAt = pBuf + (size_t)offsetInTooth * 512;
    const UINT64 key = pCtx->pVtree != nullptr ? pCtx->pVtree->encryption : 0;
    if (pCtx->flags.bZeroWrite || pCtx->pData == nullptr) {
        // Zeros as the device keeps them under the tree's key.
        memset(pAt, 0, (size_t)pCtx->sizeInLbs * 512);
        memset(pTags + offsetInTooth, 0, (size_t)pCtx->sizeInLbs * sizeof(T10Dif));
        // Without a key the plain zeros and zero tags above are already the final content.
        if (key != 0) {
            mosT10Dif_CreateEncryptedZeroDataAndDif(pAt, pTags + offsetInTooth, pComb->combId, 0, pCtx->offsetInComb,
                                                    pCtx->sizeInLbs, key);
        }
    } else {
        memcpy(pAt, pCtx->pData, (size_t)pCtx->sizeInLbs * 512);
        if (pCtx->flags.bT10Dif && pCtx->pDifBuf != nullptr) {
            memcpy(pTags + offsetInTooth, pCtx->pDifBuf, (size_t)pCtx->sizeInLbs * sizeof(T10Dif));
        }
    }
    // Set last, once the buffer is complete: from here raidWriteLocal takes this buffer in place
    // of the client's data.
    pCtx->bMerged = TRUE;
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb: %lx offset %u merged into the T-KAV's tooth", pComb->combId,
              pCtx->offsetInComb);
    return MOS_RC__SUCCESS;
}

// Clearing the pool pointer marks the unit as returned, so a further call does nothing.
void raidFreeMergeBuf(RaidWriteCtx *pCtx)
{
    if (pCtx->pMergePool != nullptr) {
        (void)mosDynamicMemPool_Free(pCtx->pMergePool, &pCtx->mergeUnit);
        pCtx->pMergePool = nullptr;
    }
}

// Must not run before raidWaitForRemoteResponse, since a message still under way refers to these
// buffers.
void raidFreeToothBufs(RaidWriteCtx *pCtx)
{
    for (RaidRemoteAction &act : pCtx->actions) {
        if (act.pToothBuf != nullptr) {
            mos_FreePageAligned(act.pToothBuf);
            act.pToothBuf = nullptr;
        }
    }
}

// One asynchronous send: a zero write as its header, a write with its data
// (and guard tags), a trim as its header.
void raidSendOne(RaidWriteCtx *pCtx, RaidRemoteAction *pAct)
{
    PNet pNet = raidNet(pCtx->pCont);
    UINT32 type;
    UINT32 grpId = RAID__PEER_GROUP_MAIN;
    // A zero write widened to a whole tooth has real data to carry, so it goes out as an ordinary
    // write and not as a header.
    const BOOL bTooth = pAct->pToothBuf != nullptr;
    if (pCtx->flags.bTrim) {
        type = TGT_MSG_TYPE__TRIM_SEC;
    } else if (pCtx->flags.bZeroWrite && !bTooth) {
        type = TGT_MSG_TYPE__IO_WRITE_SEC_ZERO;
    } else {
        type = TGT_MSG_TYPE__IO_WRITE_SEC;
        // Goes by the size in the request, so a small write that was widened also uses the group
        // for whole teeth.
        grpId = pAct->req.write.sizeInLbs == PHY_DEV__TOOTH_LBS ? RAID__PEER_GROUP_TOOTH : RAID__PEER_GROUP_MAIN;
    }
    mosUmtSem_Init(&pAct->semForRsp);
    PNetRpcData pReq = netMsgSndAsync_Init(&pAct->msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, &pAct->semForRsp);
    pReq->context = type;
    pReq->grpId = grpId;
    // The record, the data and the tags stay with the write context or the client. They have to
    // remain valid and unchanged until the answer was collected.
    netIov_AddBuffer(&pReq->iov, &pAct->req, TGT_IO_RECORD__BYTES, NET_IOV_BUF_TYPE__STATIC);
    if (type == TGT_MSG_TYPE__IO_WRITE_SEC) {
        // Taken from the request and not from the context, because raidMergeWholeTooth may have
        // raised it to a whole tooth.
        const UINT32 lbs = pAct->req.write.sizeInLbs;
        UINT8 *pData = bTooth ? pAct->pToothBuf : static_cast<UINT8 *>(pCtx->pData);
        netIov_AddBuffer(&pReq->iov, pData, lbs * 512u, NET_IOV_BUF_TYPE__STATIC);
        if ((pAct->req.write.flags & TGT_IO_WR__T10DIF_ATTACHED) != 0) {
            UINT8 *pTags = bTooth ? pAct->pToothBuf + kToothBytes : reinterpret_cast<UINT8 *>(pCtx->pDifBuf);
            netIov_AddBuffer(&pReq->iov, pTags, lbs * (UINT32)sizeof(T10Dif), NET_IOV_BUF_TYPE__STATIC);
        }
    }
    // Counted before the send and taken back at once if that fails; for a message that got out,
    // raidWaitForRemoteResponse takes it back.
    __atomic_add_fetch(&raidDbgCounters_G.asyncWriteSec, 1, __ATOMIC_RELAXED);
    if (netRpc_SendRequest(pNet, pAct->hRemoteCon, &pAct->msg, FALSE) != MOS_RC__SUCCESS) {
        __atomic_sub_fetch(&raidDbgCounters_G.asyncWriteSec, 1, __ATOMIC_RELAXED);
        // The message is torn down right here and bSent stays unset, so the wait skips it and does
        // not destroy it twice. The action is not done either, which makes it due for a retry.
        pAct->remoteRc = MOS_RC__IO_NET_ERROR;
        (void)cont_LogNetHiccup(pCtx->pCont, pAct->remoteTgtId);
        netIov_Reset(&pAct->msg.msgSnd.rpcReq.iov);
        netMsgSndAsync_Destroy(&pAct->msg);
        return;
    }
    pAct->bSent = TRUE;
    pCtx->bSecondaryWriteSent = TRUE;
}

// Sends to every peer that still needs the write.
void raidDoRemoteWriteActions(RaidWriteCtx *pCtx)
{
    for (UINT32 i = 0; i < RAID_COMB__PROT_SLOTS; i++) {
        RaidRemoteAction &act = pCtx->actions[i];
        // Called again on a retry, so peers that already have the write are passed over, as are
        // those skipped under a degrade permit.
        if (!act.bActionNeeded || act.bActionDone || !act.bConnected || act.bNotReachable) {
            continue;
        }
        if (act.bToothReadNeeded && !pCtx->bMerged) {
            const Mos_RC rc = raidMergeHolderTooth(pCtx, pCtx->pSlots[i], act.req.write.combGenNum);
            if (rc == MOS_RC__IO_ZERO_BUF) {
                // The holder never had the tooth: it has nothing to merge
                // and nothing to receive.
                act.bActionNeeded = FALSE;
                continue;
            }
            // Nothing is sent to this peer in this attempt. The code left in the action makes it
            // due for a retry and, if it remains, for the failure table.
            if (rc != MOS_RC__SUCCESS) {
                act.remoteRc = rc;
                continue;
            }
        }
        // The buffer is freed after each attempt while the flag stays, so this branch is also
        // taken on a retry.
        if (act.bToothWriteNeeded && act.pToothBuf == nullptr) {
            const Mos_RC rc = raidMergeWholeTooth(pCtx, &act);
            if (rc != MOS_RC__SUCCESS) {
                act.remoteRc = rc;
                continue;
            }
        }
        raidSendOne(pCtx, &act);
    }
}

// Collects every message that was sent and turns its outcome into the action's return code and
// done flag. Clearing bSent makes a second call find nothing, which raidAttempts relies on: a trim
// waits once before the local part and passes the common wait as well.
void raidWaitForRemoteResponse(RaidWriteCtx *pCtx)
{
    PNet pNet = raidNet(pCtx->pCont);
    for (RaidRemoteAction &act : pCtx->actions) {
        if (!act.bSent) {
            continue;
        }
        Mos_RC rc = netRpc_WaitForResponse(pNet, &act.msg);
        __atomic_sub_fetch(&raidDbgCounters_G.asyncWriteSec, 1, __ATOMIC_RELAXED);
        // Two layers can fail: the transport, whose network errors are folded into one code, or
        // the peer, whose own answer arrives in the response context and counts only if the
        // transport worked.
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) write to tgtId=%lx failed (rc=%s)",
                      pCtx->pComb->combId, act.remoteTgtId, MOS_RC__GET_STR(rc));
            if (raid_IsNetworkRelatedError(rc)) {
                rc = MOS_RC__IO_NET_ERROR;
            }
        } else {
            rc = raidPeerCode(act.msg.msgSnd.rpcRes.context);
        }
        // Must follow the reading of the answer above, because it destroys the message that holds
        // it.
        raidFreeReply(pNet, act.msg.msgSnd.rpcReq.grpId, &act.msg);
        act.bSent = FALSE;
        act.remoteRc = rc;
        if (raid_IsNetworkRelatedError(rc)) {
            (void)cont_LogNetHiccup(pCtx->pCont, act.remoteTgtId);
        }
        if (rc == MOS_RC__SUCCESS) {
            act.bActionDone = TRUE;
        }
    }
}

// Also TRUE when no slot has an action, so a trim without a partner goes on to its local part at
// once.
BOOL raidAllRemoteDone(const RaidWriteCtx *pCtx)
{
    for (const RaidRemoteAction &act : pCtx->actions) {
        if (act.bActionNeeded && !act.bActionDone) {
            return FALSE;
        }
    }
    return TRUE;
}

// An unfinished action: needed, not done, and not answered with a device
// error (which no retry mends).
BOOL raidShouldRetryRemote(RaidWriteCtx *pCtx)
{
    BOOL bRetry = FALSE;
    for (const RaidRemoteAction &act : pCtx->actions) {
        // All other codes are retried, a peer without space among them.
        if (act.bActionNeeded && !act.bActionDone && act.remoteRc != MOS_RC__IO_FAULT_DEVICE_ERROR) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) remote write failed, allowing retry",
                      pCtx->pComb->combId);
            bRetry = TRUE;
        }
    }
    return bRetry;
}

// Frees the tooth in two steps: under the comb lock it goes to the pending free list, then that
// list is hardened with the lock released. raidAttempts repeats the whole function after either
// failure, within its limits.
Mos_RC raidTrimLocal(RaidWriteCtx *pCtx)
{
    RaidComb *pComb = pCtx->pComb;
    BOOL bFreed;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        bFreed = phyComb_FreeEntireTooth(&pComb->phyComb, phyComb_ToothInCombOf(pCtx->offsetInComb), pCtx->pVtree,
                                         FALSE, &pComb->pendingFreeTeeth);
    }
    if (!bFreed) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to trim (active iter): comb %lx offsetInComb %u",
                  pComb->combId, pCtx->offsetInComb);
        return MOS_RC__RETRY;
    }
    if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to harden tooth array. comb %lx offsetInComb %u",
                  pComb->combId, pCtx->offsetInComb);
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}

// Writes the data first and enters a new tooth into the comb only afterwards, so the comb never
// points at a tooth whose write failed. If either step fails, a new tooth is rolled back and the
// code returned.
Mos_RC raidWriteLocal(RaidWriteCtx *pCtx)
{
    RaidComb *pComb = pCtx->pComb;
    const UINT32 offsetInTooth = pCtx->offsetInComb % PHY_DEV__TOOTH_LBS;
    const UINT64 key = pCtx->pVtree != nullptr ? pCtx->pVtree->encryption : 0;
    // A merged tooth is written whole, as data.
    void *pData = pCtx->pData;
    T10Dif *pDif = pCtx->pDifBuf;
    UINT32 at = offsetInTooth;
    UINT32 lbs = pCtx->sizeInLbs;
    WrIoFlags wf = pCtx->flags;
    // The buffer already holds the zeros of a zero write, so the zero flags are dropped; left set,
    // they would have the tooth treated as zeros and not as the merged data.
    if (pCtx->bMerged) {
        pData = pCtx->mergeUnit.pBuffer;
        pDif = reinterpret_cast<T10Dif *>(static_cast<UINT8 *>(pData) + kToothBytes);
        at = 0;
        lbs = PHY_DEV__TOOTH_LBS;
        wf.bZeroWrite = 0;
        wf.bZeroPad = 0;
    }
    Mos_RC rc = MOS_RC__IO_HARD_ERROR;
    // A guard mismatch is not tried again, since the same data and tags would be compared once
    // more. Other failures use up the tries.
    for (UINT32 t = 0; t < RAID__LOCAL_WRITE_TRIES; t++) {
        // The comb offset follows the chosen start. With offset 522 at block 10 of its tooth, a
        // plain write passes 522 - 10 + 10 = 522 and a merged one 522 - 10 + 0 = 512, the start of
        // the tooth.
        rc = phyComb_WriteTooth(&pComb->phyComb, pData, pDif, pCtx->toothIndex, at, lbs, wf, pCtx->copyReason,
                                pCtx->offsetInComb - offsetInTooth + at, key,
                                cont_getZmp(pCtx->pCont, pCtx->flags.bPrimary));
        if (rc == MOS_RC__SUCCESS || rc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED) {
            break;
        }
    }
    MOS_ASSERT_DESC(rc != MOS_RC__LOGICAL_BLOCK_CHECK_APP_TAG_FAILED && rc != MOS_RC__LOGICAL_BLOCK_CHECK_REF_TAG_FAILED,
                    "the device part answered a tag the write does not carry");
    if (rc != MOS_RC__SUCCESS) {
        raidRollbackNewTooth(pComb, pCtx->offsetInComb, pCtx->pCombTooth, pCtx->flags);
        return rc;
    }
    if (pCtx->flags.bNewTooth) {
        const PhyCombTooth *pNew = pCtx->pCombTooth;
        rc = raidComb_UpdateTooth(pComb, pCtx->offsetInComb, pNew->vtoId, pNew->time, pNew->dstToothIndex, TRUE,
                                  pCtx->pVtree, pCtx->flags.bPrimary);
        if (rc != MOS_RC__SUCCESS) {
            raidRollbackNewTooth(pComb, pCtx->offsetInComb, pCtx->pCombTooth, pCtx->flags);
            return rc;
        }
    }
    // The device write dropped the tooth from the read cache; the client's
    // buffer covers only part of a merged tooth.
    if (pCtx->flags.bPrimary && pCtx->pCacheIob != nullptr && !pCtx->flags.bZeroWrite && !pCtx->bMerged) {
        PhyDev *pDev = pComb->phyComb.pDev;
        // The index is widened to 64 bits before multiplying, so a high tooth index does not
        // overflow. With 256 blocks per tooth, index 3 and block 10 lie 3 * 256 + 10 = 778 blocks
        // into the teeth area.
        const UINT64 lb = pDev->teethOffsetInLbs + (UINT64)pCtx->toothIndex * PHY_DEV__TOOTH_LBS + offsetInTooth;
        phyDev_UpdateCacheAfterWrite(pDev, pCtx->pCacheIob, lb, pCtx->sizeInLbs, pCtx->pData, pCtx->flags);
    }
    return rc;
}

// The flow pointer is fetched once, so the increment and the decrement hit the same counter or
// neither does, even if the setting changes during the write.
Mos_RC raidLocal(RaidWriteCtx *pCtx)
{
    IohIoFlowQuery *pFlow = tgtInitParam_G.bProboExtraInfo ? cont_GetIohIoFlow(pCtx->pCont) : nullptr;
    if (pFlow != nullptr) {
        __atomic_add_fetch(&pFlow->write, 1, __ATOMIC_RELAXED);
    }
    const Mos_RC rc = pCtx->flags.bTrim ? raidTrimLocal(pCtx) : raidWriteLocal(pCtx);
    if (pFlow != nullptr) {
        __atomic_sub_fetch(&pFlow->write, 1, __ATOMIC_RELAXED);
    }
    return rc;
}

// The attempts of a primary write or trim; the local result (SUCCESS when
// the local part never ran: its failure is not what the table must see).
Mos_RC raidAttempts(RaidWriteCtx *pCtx)
{
    RaidComb *pComb = pCtx->pComb;
    const WrIoFlags flags = pCtx->flags;
    Mos_RC localRc = MOS_RC__SUCCESS;
    // The two sides are tracked apart, so a retry repeats only what is missing: a local write that
    // succeeded is not made again because a peer failed.
    BOOL bLocalDue = TRUE;
    BOOL bRemoteDue = TRUE;
    const UINT64 firstMs = mosTicks_MonotonicMillis();
    UINT64 attemptMs = firstMs;
    for (UINT32 attempt = 1;; attempt++) {
        // For an existing tooth this has to precede the local part for another reason too: a merge
        // with the holder's tooth happens in here, and raidWriteLocal must find it finished.
        if (!flags.bNewTooth && bRemoteDue) {
            raidDoRemoteWriteActions(pCtx);
            // A trim needs the peers' answers now, since the check below lets the local tooth go
            // only when every needed peer has finished.
            if (flags.bTrim) {
                raidWaitForRemoteResponse(pCtx);
            }
        }
        BOOL bLocalTried = FALSE;
        if (bLocalDue && (!flags.bTrim || raidAllRemoteDone(pCtx))) {
            localRc = raidLocal(pCtx);
            bLocalTried = TRUE;
        }
        // The peers never get a new tooth this server failed to write.
        if (flags.bNewTooth && bRemoteDue && localRc == MOS_RC__SUCCESS) {
            raidDoRemoteWriteActions(pCtx);
        }
        // Runs even when the local part failed, so no message is left referring to buffers that
        // are about to be freed.
        raidWaitForRemoteResponse(pCtx);
        raidFreeToothBufs(pCtx);

        // raidWriteLocal has used up its own tries by now. A trim is not stopped here, as its
        // local part may succeed on a later attempt.
        if (bLocalTried && localRc != MOS_RC__SUCCESS && !flags.bTrim) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) local attempt failed, retry is not allowed",
                      pComb->combId);
            break;
        }
        // If the local part was held back, it stays due.
        if (bLocalTried) {
            bLocalDue = localRc != MOS_RC__SUCCESS;
        }
        bRemoteDue = raidShouldRetryRemote(pCtx);
        if (!bLocalDue && !bRemoteDue) {
            break;
        }
        const UINT64 now = mosTicks_MonotonicMillis();
        // The time limit is only checked between attempts, so one that is running is not cut short
        // and the total can exceed it.
        if (attempt >= RAID__WRITE_ATTEMPTS || now - firstMs > tgtInitParam_G.ioTimeLimit) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "(combId=%lx) allowed attempts or total time exhausted, retry is not allowed. num "
                      "attempts: %u, total time: %lu millis",
                      pComb->combId, attempt, now - firstMs);
            break;
        }
        // The gap runs from the start of one attempt to the start of the next: with a gap of 100
        // ms, an attempt that took 30 would be followed by a sleep of about 70, and one that took
        // 120 by none.
        if (now - attemptMs < RAID__WRITE_ATTEMPT_GAP_MS) {
            mosUmt_SleepByQ(mosTimer_GetClosestQ(RAID__WRITE_ATTEMPT_GAP_MS - (UINT32)(now - attemptMs)));
        }
        attemptMs = mosTicks_MonotonicMillis();
        // The comb's generation may have moved on during the attempt, and the peer's admission
        // check is given the one in the request, so a retry carries the current one.
        const CombGenNum gen = raidComb_GetCombGenNum(pComb, TRUE);
        for (RaidRemoteAction &act : pCtx->actions) {
            if (act.bActionNeeded && !act.bActionDone) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                          "(combId=%lx) retrying write attempt %u to remote tgt %lx remote rc %s", pComb->combId,
                          attempt + 1, act.remoteTgtId, MOS_RC__GET_STR(act.remoteRc));
                // Forgets the failure of the last attempt, so the code seen at the end belongs to
                // the last one made.
                act.remoteRc = MOS_RC__SUCCESS;
                act.randId = (UINT32)lrand48();
                if (flags.bTrim) {
                    act.req.trim.combGenNum = gen;
                    act.req.trim.randId = act.randId;
                } else {
                    act.req.write.combGenNum = gen;
                    act.req.write.randId = act.randId;
                }
            }
        }
    }
    // Only now, since any attempt may still use the merged tooth as the source of the local write.
    raidFreeMergeBuf(pCtx);
    return localRc;
}

// A new tooth that a peer had no room for is given back here too, so the
// write can answer no space without any protection changing.
BOOL raidNoSpaceRule(RaidWriteCtx *pCtx, Mos_RC *pLocalRc, Mos_RC *pResult)
{
    // TRUE from this function means no slot goes through the failure table on account of its peer.
    // The result may be no space even when it returns FALSE.
    BOOL bAllNoSpace = TRUE;
    BOOL bAnyNoSpace = FALSE;
    BOOL bAnyNeeded = FALSE;
    for (const RaidRemoteAction &act : pCtx->actions) {
        if (!act.bActionNeeded) {
            continue;
        }
        bAnyNeeded = TRUE;
        const BOOL bNoSpace = act.remoteRc == MOS_RC__IO_FAULT_NO_SPACE;
        bAllNoSpace = bAllNoSpace && bNoSpace;
        bAnyNoSpace = bAnyNoSpace || bNoSpace;
    }
    if (!bAnyNeeded) {
        return TRUE;
    }
    // On an existing tooth the peer simply missed the write: the table
    // must take the partner out of NORMAL, or the bits would be cleared and
    // the write lost on a failover.
    if (!bAnyNoSpace || !pCtx->flags.bNewTooth || *pLocalRc != MOS_RC__SUCCESS) {
        return FALSE;
    }
    RaidComb *pComb = pCtx->pComb;
    // Relies on the caller handing in the allocated tooth whenever bNewTooth is set.
    const UINT32 tooth = pCtx->pCombTooth->dstToothIndex;
    Mos_RC freeRc;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        freeRc = raidComb_FreeToothPending(pComb, pCtx->pVtree, pCtx->offsetInComb, tooth);
    }
    // The tooth could not be given back, so the result stays as it is and the table deals with the
    // peer that had no room.
    if (freeRc != MOS_RC__SUCCESS) {
        return FALSE;
    }
    if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to harden tooth array. comb %lx, offset %u tooth index %u",
                  pComb->combId, pCtx->offsetInComb, tooth);
        *pLocalRc = MOS_RC__IO_HARD_ERROR;
        // The local side now counts as failed, which brings the table into play for every slot
        // with an action.
        return FALSE;
    }
    *pResult = MOS_RC__IO_FAULT_NO_SPACE;
    // If one of two peers wrote the tooth and the other had no room, the client is answered no
    // space, but this returns FALSE and the table still runs for the peer without room.
    return bAllNoSpace;
}

// With bTable the failed-write table runs for the protection (its result)
// and the report carries the state it left; else the report carries the
// protection as it stands (SUCCESS).
Mos_RC raidTableAndParams(RaidComb *pComb, RaidCombProt *pProt, BOOL bTable, Mos_RC localRc, Mos_RC remoteRc,
                          BOOL bSecondaryWriteSent, BOOL bTrim, UpdateRaidStateParams *pParams)
{
    // Only the state part of the report is filled in here; the callers add the generations before
    // sending it.
    if (!bTable) {
        MosFastlockGuard guard(&pComb->combFastLock);
        raidComb_FillRudParams(pComb, pProt, pParams);
        return MOS_RC__SUCCESS;
    }
    // The table hands back what it decided, and that goes into the report as it is. Reading the
    // protection again could pick up a change made by another write in the meantime.
    CombRAIDState state;
    RaidProtType type;
    UINT64 counter;
    const Mos_RC rc = raidComb_UpdateWriteError(pComb, pProt, localRc, remoteRc, bSecondaryWriteSent, bTrim, &state,
                                                &type, &counter);
    pParams->raidState = state;
    pParams->raidProtType = type;
    pParams->rudStateCounter = counter;
    return rc;
}

// The failed-write table per slot and the reports; the write's result.
Mos_RC raidHandleWriteResults(RaidWriteCtx *pCtx, Mos_RC localRc)
{
    RaidComb *pComb = pCtx->pComb;
    Mos_RC result = localRc;
    const BOOL bNoDegrade = raidNoSpaceRule(pCtx, &localRc, &result);
    // raidNoSpaceRule may have changed either value: a result of no space is kept, while a local
    // failure it caused is taken over here.
    if (result == MOS_RC__SUCCESS) {
        result = localRc;
    }
    for (UINT32 i = 0; i < RAID_COMB__PROT_SLOTS; i++) {
        RaidCombProt *pProt = pCtx->pSlots[i];
        RaidRemoteAction *pAct = &pCtx->actions[i];
        BOOL bTable;
        // A slot with an action needs the table when either side failed. The write can still
        // succeed: with the local side done and the peer unreachable, the result stays SUCCESS if
        // the table and the report succeed.
        if (pAct->bActionNeeded && !bNoDegrade) {
            bTable = localRc != MOS_RC__SUCCESS || pAct->remoteRc != MOS_RC__SUCCESS;
        } else {
            // Without an action of its own, a slot is affected only by a local failure, and then
            // only as the partner.
            bTable = localRc != MOS_RC__SUCCESS && pProt->protType == RAID_PROT_TYPE__SECONDARY;
        }
        UpdateRaidStateParams params;
        if (raidTableAndParams(pComb, pProt, bTable, localRc, pAct->remoteRc, pCtx->bSecondaryWriteSent,
                               pCtx->flags.bTrim, &params) != MOS_RC__SUCCESS) {
            result = MOS_RC__IO_HARD_ERROR;
        }
        // Replaces whatever result was reached so far, so the client learns that its data and tags
        // do not match.
        if (localRc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED ||
            pAct->remoteRc == MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED) {
            result = MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED;
        }
        if (pProt->protType == RAID_PROT_TYPE__NONE) {
            continue;
        }
        // The generations from the start of the write, so a receiver can tell which state of the
        // comb the report refers to.
        params.primaryTgtGenNum = pAct->combGenOnIoStart;
        params.tgtCombCmdGenNum = pAct->tgtCombGenOnIoStart;
        // A report that could not be delivered fails the write, even if all copies were written.
        if (raidComb_SendRudCombStateIfNeeded(pCtx->pCont, pComb, pProt, &params) != MOS_RC__SUCCESS) {
            result = MOS_RC__IO_HARD_ERROR;
        }
    }
    if (result == MOS_RC__SUCCESS && localRc != MOS_RC__SUCCESS) {
        result = MOS_RC__IO_HARD_ERROR;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "local rc: %s, result rc= %s", MOS_RC__GET_STR(localRc),
              MOS_RC__GET_STR(result));
    return result;
}
// Clears what the end of this write allows and ends its in-flight count.
void raidFinalize(RaidWriteCtx *pCtx, Mos_RC result, UINT32 dirtyOffset, UINT32 dirtySize)
{
    RaidComb *pComb = pCtx->pComb;
    PhyComb *pPhyComb = &pComb->phyComb;
    // A failed write clears nothing: its ACTIVE bits stay. If the partner is waiting for a
    // rebuild, the range also has to be in the REBUILD log.
    if (result != MOS_RC__SUCCESS) {
        BOOL bNeedRebuildBits;
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            // While a copy of the ACTIVE log into the REBUILD log is still pending, that copy will
            // bring this range along, so marking it here is not needed.
            bNeedRebuildBits = raidWrIn(pComb->pRebuild, COMB_RAID_STATE__NORMAL_NEED_REBUILD) &&
                               !pComb->pRebuild->bCopyActiveDrl;
        }
        if (bNeedRebuildBits && pCtx->toothIndex != PHY_TOOTH_INDEX__INVALID &&
            !raidComb_SetDirtyForIO(pComb, pCtx->toothIndex, PHY_DEV_DRL_TYPE__REBUILD, dirtyOffset, dirtySize)) {
            // Marking failed, so a full copy of the ACTIVE log is asked for in its place;
            // raidDetermineMaintActions of a later write carries it out.
            MosFastlockGuard guard(&pComb->combFastLock);
            pComb->pRebuild->bCopyActiveDrl = TRUE;
        }
        raidDecInFlight(pComb);
        return;
    }
    // Lock order: the device's log lock first, then the comb lock, released in reverse. Both are
    // held over the checks and the clearing, so neither the state nor the bits can change in
    // between.
    phyDev_LockDrl(pPhyComb->pDev, FALSE);
    mosFastlock_Acquire(&pComb->combFastLock);
    MOS_ASSERT_DESC(pComb->inFlightWrites > 0, "in-flight writes below zero");
    // Written out because raidDecInFlight takes the comb lock, which is already held here. It
    // comes first, so the checks below no longer count this write.
    pComb->inFlightWrites--;
    const BOOL bTooth = pCtx->toothIndex != PHY_TOOTH_INDEX__INVALID;
    // Clears only the range of this write, which for a new tooth is the whole tooth.
    if (bTooth && tgtInitParam_G.bAllowFineDrl && raidComb_IsResetFineBitsAllowed(pComb, TRUE, FALSE)) {
        (void)phyComb_ResetFineDirty(pPhyComb, pCtx->toothIndex, PHY_DEV_DRL_TYPE__ACTIVE,
                                     dirtyOffset % PHY_DEV__TOOTH_LBS, dirtySize);
    }
    // Clears the bits of every tooth recorded in the dirty array, so also those left by earlier
    // writes.
    if (raidComb_IsResetBitsAllowed(pComb, TRUE, FALSE) && tgtInitParam_G.raidResetBitsOnLastIo) {
        BOOL bAll = TRUE;
        for (UINT32 t = 0; t < RAID_COMB__DIRTY_ARRAY_BYTES * 8; t++) {
            if ((pComb->dirtyArray[t / 8] & (0x80u >> (t % 8))) != 0) {
                // The reset stands before bAll in the expression so that it runs for the remaining
                // teeth even after one has failed.
                bAll = phyComb_ResetEntireToothBits(pPhyComb, PHY_DEV_DRL_TYPE__ACTIVE, t, FALSE) && bAll;
            }
        }
        // One failed reset keeps all the marks, and a later write goes over the same teeth again.
        if (bAll) {
            memset(pComb->dirtyArray, 0, sizeof(pComb->dirtyArray));
        }
    }
    // The holder has the tooth now, but its REBUILD bits may still be the
    // partner's only record of what it misses: cleared only when the partner
    // needs no rebuild and is not degraded, and never during a maintenance
    // rebuild.
    RaidCombProt *pMaint = pComb->pMaintenance;
    RaidCombProt *pSec = pComb->pRebuild;
    const BOOL bPartnerInStep =
        !raidComb_IsRebuildDerivedStates(pComb, FALSE) && !raidWrIn(pSec, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    if (bTooth && raidWrIn(pMaint, COMB_RAID_STATE__MM_NORMAL) && !raidComb_IsMaintRebuild(pComb, FALSE) &&
        !pMaint->bMutualOrDrls && bPartnerInStep) {
        (void)phyComb_ResetDirty(pPhyComb, pCtx->toothIndex, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS, FALSE);
    }
    mosFastlock_Release(&pComb->combFastLock);
    phyDev_UnlockDrl(pPhyComb->pDev, FALSE);
}

// Neither marks bits nor talks to peers. A refused request leaves before it is counted, and the
// count covers just the local part.
Mos_RC raidWriteSecondary(RaidWriteCtx *pCtx, CombGenNum combGenNum)
{
    RaidComb *pComb = pCtx->pComb;
    const Mos_RC admit = raidComb_IsIoValid(pComb, FALSE, combGenNum);
    if (admit != MOS_RC__SUCCESS) {
        return admit;
    }
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->inFlightWrites++;
    }
    const Mos_RC rc = raidLocal(pCtx);
    raidDecInFlight(pComb);
    return rc;
}

} // namespace

// The identity of a tooth of this comb as the device tooth map records it.
VtoOnDev raidToothVto(RaidComb *pComb, PhyToothIndex toothIndex)
{
    // The zero pair stands for no tooth. Writes to a peer assert that the time is not zero, so
    // only a trim may be sent with it.
    VtoOnDev vto = {0, 0};
    if (toothIndex == PHY_TOOTH_INDEX__INVALID) {
        return vto;
    }
    PhyToothMap *pMap = &pComb->phyComb.pDev->toothMap;
    MosFastlockGuard guard(&pMap->mapFastlock);
    return pMap->pCombTidArray[toothIndex].devVto;
}

// Gives the reply's buffers back and destroys the message, which must not be read afterwards. The
// group has to be the one the request was sent with, since the buffers return to that group; a
// request that got no reply has none to give back.
void raidFreeReply(PNet pNet, UINT32 grpId, PNetRpcMsg pMsg)
{
    if (pMsg->msgSnd.rpcRes.iov.numOfUsedBuffers != 0) {
        netRecvGroup_FreeBuffer(net_GetRecvGroup(pNet, grpId), grpId, &pMsg->msgSnd.rpcRes.iov);
    }
    netIov_Reset(&pMsg->msgSnd.rpcReq.iov);
    netMsgSndAsync_Destroy(pMsg);
}

// Reports both protections as they stand, with the comb's current generations.
void raidComb_ReportCurrentStates(Cont *pCont, RaidComb *pComb)
{
    RaidCombProt *prots[] = {pComb->pRebuild, pComb->pMaintenance};
    for (RaidCombProt *pProt : prots) {
        if (pProt == nullptr) {
            continue;
        }
        UpdateRaidStateParams params;
        {
            // The state is copied under the lock and sent after it is released, so the lock is not
            // held over the network.
            MosFastlockGuard guard(&pComb->combFastLock);
            raidComb_FillRudParams(pComb, pProt, &params);
        }
        (void)raidComb_SendRudCombStateIfNeeded(pCont, pComb, pProt, &params);
    }
}

// Marks a range of one tooth and returns TRUE only when the log took it; on FALSE the caller must
// not write. The offset is reduced to its place in the tooth, so the range must not run past the
// tooth's end. When all tries fail, the device is flagged with a write error.
BOOL raidComb_SetDirtyForIO(RaidComb *pComb, PhyToothIndex toothIndex, PhyDevDrlType type, UINT32 offsetInComb,
                            UINT32 sizeInLbs)
{
    for (UINT32 t = 0; t < RAID__SET_DIRTY_TRIES; t++) {
        if (phyComb_SetDirty(&pComb->phyComb, toothIndex, type, offsetInComb % PHY_DEV__TOOTH_LBS, sizeInLbs)) {
            // Only after the log has the bits, so the array names no tooth on the strength of a
            // failed mark.
            raidMarkDirtyArray(pComb, phyComb_ToothInCombOf(offsetInComb));
            return TRUE;
        }
    }
    raidReportWriteError(pComb);
    return FALSE;
}

// The tree is required, because it decides whether the tooth is entered as thin.
Mos_RC raidComb_UpdateTooth(RaidComb *pComb, UINT32 offsetInComb, VtoId vtoId, VtoTime time,
                            PhyToothIndex toothIndex, BOOL bHardenTooth, Vtree *pVtree, BOOL bLeaveRemainder)
{
    MOS_ASSERT_DESC(pVtree != nullptr, "a written tooth without its volume tree");
    return phyComb_UpdateTooth(&pComb->phyComb, pVtree, offsetInComb, vtoId, time, toothIndex, bHardenTooth,
                               pVtree->bThin, FALSE, bLeaveRemainder);
}

// The common path of writes and trims. The order matters: the maintenance decision reads the logs
// before this write marks them, the peers are connected before anything is marked, and the
// clearing at the end depends on the result the table has reached.
Mos_RC raidComb_WriteInternal(Cont *pCont, RaidComb *pComb, RCacheIoBuf *pCacheIob, void *pData, T10Dif *pDifBuf,
                              PhyToothIndex toothIndex, UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                              CombCopyReason copyReason, PhyCombTooth *pCombTooth, VolId volId, Vtree *pVtree,
                              WrIoFlags wrIoFlags)
{
    // Zeroing matters: slots without an action are told apart by flags that were never set, and
    // the free functions go by null pointers.
    RaidWriteCtx ctx = {};
    ctx.pCont = pCont;
    ctx.pComb = pComb;
    ctx.pCacheIob = pCacheIob;
    ctx.pData = pData;
    ctx.pDifBuf = pDifBuf;
    ctx.toothIndex = toothIndex;
    ctx.offsetInComb = offsetInComb;
    ctx.sizeInLbs = sizeInLbs;
    ctx.copyReason = copyReason;
    ctx.pCombTooth = pCombTooth;
    ctx.pVtree = pVtree;
    ctx.volId = volId;
    ctx.flags = wrIoFlags;
    if (!wrIoFlags.bPrimary) {
        return raidWriteSecondary(&ctx, combGenNum);
    }

    Mos_RC rc = raidDetermineRemoteActions(&ctx, combGenNum);
    if (rc != MOS_RC__SUCCESS) {
        // Tells the partners' current states even though nothing was written, then gives up a
        // tooth allocated for this write.
        raidComb_ReportCurrentStates(pCont, pComb);
        raidRollbackNewTooth(pComb, offsetInComb, pCombTooth, wrIoFlags);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) setup failed, aborting", pComb->combId);
        return rc;
    }
    raidDetermineMaintActions(&ctx);
    UINT32 dirtyOffset;
    UINT32 dirtySize;
    raidDirtyRange(&ctx, &dirtyOffset, &dirtySize);

    BOOL bAborted = FALSE;
    rc = raidAcquire(&ctx, &bAborted);
    if (rc != MOS_RC__SUCCESS) {
        raidReleaseConnections(&ctx);
        raidRollbackNewTooth(pComb, offsetInComb, pCombTooth, wrIoFlags);
        return rc;
    }
    {
        // From here on each way out has to lower the count once: raidDecInFlight if marking fails,
        // otherwise raidFinalize.
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->inFlightWrites++;
    }

    // Stays like this if a degrade permit was refused: nothing is marked, sent or written, and the
    // results are handled as those of a failed local side.
    Mos_RC localRc = MOS_RC__IO_NET_ERROR;
    if (!bAborted) {
        const BOOL bMaint = pComb->pMaintenance != nullptr;
        // A trim of a position without a tooth here has nothing to mark.
        const BOOL bMark = toothIndex != PHY_TOOTH_INDEX__INVALID;
        // With a maintenance protection both logs are marked, REBUILD first. If that fails, ACTIVE
        // is not tried and the write ends below.
        const BOOL bMarked =
            !bMark ||
            ((!bMaint || raidComb_SetDirtyForIO(pComb, toothIndex, PHY_DEV_DRL_TYPE__REBUILD, dirtyOffset, dirtySize)) &&
             raidComb_SetDirtyForIO(pComb, toothIndex, PHY_DEV_DRL_TYPE__ACTIVE, dirtyOffset, dirtySize));
        if (!bMarked) {
            raidRollbackNewTooth(pComb, offsetInComb, pCombTooth, wrIoFlags);
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "(combId=%lx) set DRL failed, aborting", pComb->combId);
            raidDecInFlight(pComb);
            raidReleaseConnections(&ctx);
            return MOS_RC__IO_HARD_ERROR;
        }
        localRc = raidAttempts(&ctx);
    }

    Mos_RC result = raidHandleWriteResults(&ctx, localRc);
    raidFinalize(&ctx, result, dirtyOffset, dirtySize);
    raidReleaseConnections(&ctx);
    // A trim that got this far answers SUCCESS whatever came of it, as its failures have gone
    // through the table and the reports. Only the earlier returns pass it an error.
    return wrIoFlags.bTrim ? MOS_RC__SUCCESS : result;
}

Mos_RC raidComb_Write(Cont *pCont, RaidComb *pComb, RCacheIoBuf *pCacheIob, void *pData, T10Dif *pDifBuf,
                      PhyToothIndex toothIndex, UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                      CombCopyReason copyReason, PhyCombTooth *pCombTooth, VolId volId, Vtree *pVtree,
                      BOOL *pbAddToIoLimiter, WrIoFlags wrIoFlags)
{
    // This entry is for writes only: a trim flag left in by the caller would free the tooth
    // instead of writing it.
    wrIoFlags.bTrim = 0;
    const Mos_RC rc = raidComb_WriteInternal(pCont, pComb, pCacheIob, pData, pDifBuf, toothIndex, offsetInComb,
                                             sizeInLbs, combGenNum, copyReason, pCombTooth, volId, pVtree, wrIoFlags);
    *pbAddToIoLimiter = rc == MOS_RC__SUCCESS && wrIoFlags.bPrimary;
    return rc;
}

// Covers one whole tooth and carries no data. bNewTooth stays unset, so the rollback paths leave
// pCombTooth alone.
Mos_RC raidComb_Trim(Cont *pCont, RaidComb *pComb, PhyToothIndex toothIndex, UINT32 offsetInComb,
                     CombGenNum combGenNum, BOOL bPrimary, Vtree *pVtree, PhyCombTooth *pCombTooth)
{
    WrIoFlags flags = {};
    flags.bPrimary = bPrimary ? 1 : 0;
    flags.bTrim = 1;
    return raidComb_WriteInternal(pCont, pComb, nullptr, nullptr, nullptr, toothIndex, offsetInComb,
                                  PHY_DEV__TOOTH_LBS, combGenNum, COPY_TYPE__NONE, pCombTooth, 0, pVtree, flags);
}

// Sends a range that was already read here to one peer and waits for the answer; nothing is
// written locally. It makes a single try, and a failure goes through the same table as a failed
// mirrored write.
Mos_RC raidComb_WriteToRemote(Cont *pCont, RaidComb *pComb, RaidCombProt *pProt, RCacheIoBuf *pReadBuf,
                              PhyToothIndex toothIndex, UINT32 offsetInComb, UINT32 sizeInLbs, CombGenNum combGenNum,
                              RdIoFlags rdIoFlags, CombGenNum curCombGen, UINT16 curCmdGen, BOOL *pbAddToIoLimiter)
{
    TgtId peer;
    {
        // Read once under the lock, so connecting, sending and releasing all use the same peer
        // even if the protection is changed meanwhile.
        MosFastlockGuard guard(&pComb->combFastLock);
        peer = pProt->remoteTgtId;
    }
    TgtReq_IoWriteSec req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.sizeInLbs = sizeInLbs;
    req.offsetInComb = offsetInComb;
    req.combGenNum = combGenNum;
    req.copyReason = COPY_TYPE__NONE;
    req.devVto = raidToothVto(pComb, toothIndex);
    MOS_ASSERT_DESC(req.devVto.time != 0, "a repair write of a tooth without a time");
    req.randId = (UINT32)lrand48();
    const UINT32 grpId = sizeInLbs == PHY_DEV__TOOTH_LBS ? RAID__PEER_GROUP_TOOTH : RAID__PEER_GROUP_MAIN;

    Mos_RC rc;
    ContTgt *pTgt = nullptr;
    BOOL bNotReachable = FALSE;
    const HNetCon hCon = cont_AcquireTgtCon2(pCont, peer, &pTgt, &bNotReachable);
    if (hCon == NET_CON__INVALID_HCON || bNotReachable) {
        if (hCon != NET_CON__INVALID_HCON) {
            cont_ReleaseTgtCon(pCont, peer); // the peer object stays held with its connection
        }
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx failed to write to tgt %lx offset %d - no connection",
                  pComb->combId, peer, (INT32)offsetInComb);
        (void)cont_LogNetHiccup(pCont, peer);
        rc = MOS_RC__IO_NET_ERROR;
    } else {
        PNet pNet = raidNet(pCont);
        NetRpcMsg msg;
        PNetRpcData pReq = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
        pReq->context = TGT_MSG_TYPE__IO_WRITE_SEC;
        pReq->grpId = grpId;
        netIov_AddBuffer(&pReq->iov, &req, sizeof(req), NET_IOV_BUF_TYPE__STATIC);
        // The data comes either from a plain buffer or from cache buffers, and the two are sent
        // with different flags.
        if (pReadBuf->pNetBuf != nullptr) {
            if (rdIoFlags.bT10Dif) {
                req.flags |= TGT_IO_WR__T10DIF_ATTACHED;
            }
            netIov_AddBuffer(&pReq->iov, pReadBuf->pNetBuf, sizeInLbs * 512u, NET_IOV_BUF_TYPE__STATIC);
            if (rdIoFlags.bT10Dif) {
                netIov_AddBuffer(&pReq->iov, pReadBuf->pDifBuf, sizeInLbs * (UINT32)sizeof(T10Dif),
                                 NET_IOV_BUF_TYPE__STATIC);
            }
        } else {
            req.flags |= TGT_IO_WR__SEC_DO_OBFUSCATE;
            // An offset in blocks, scaled for each list: offset 4 starts at byte 4 * 512 = 2048 of
            // the data and at tag entry 4, byte 32 with tags of 8 bytes.
            const size_t lbOffset = pReadBuf->offsetInCacheBuffers;
            rcacheIov_AddRange(&pReq->iov, &pReadBuf->cacheIov, lbOffset * 512, (size_t)sizeInLbs * 512,
                               NET_IOV_BUF_TYPE__STATIC);
            if (rdIoFlags.bT10Dif) {
                req.flags |= TGT_IO_WR__T10DIF_ATTACHED;
                rcacheIov_AddRange(&pReq->iov, &pReadBuf->cacheIovDif, lbOffset * sizeof(T10Dif),
                                   (size_t)sizeInLbs * sizeof(T10Dif), NET_IOV_BUF_TYPE__STATIC);
            }
        }
        __atomic_add_fetch(&raidDbgCounters_G.syncWriteSec, 1, __ATOMIC_RELAXED);
        rc = netRpc_SendRequest(pNet, hCon, &msg, TRUE);
        __atomic_sub_fetch(&raidDbgCounters_G.syncWriteSec, 1, __ATOMIC_RELAXED);
        // Success here only means that the exchange worked, so the limiter is told to count the
        // write even if the peer answered with an error.
        if (rc == MOS_RC__SUCCESS) {
            *pbAddToIoLimiter = TRUE;
            rc = raidPeerCode(msg.msgSnd.rpcRes.context);
        } else {
            (void)cont_LogNetHiccup(pCont, peer);
            rc = MOS_RC__IO_NET_ERROR;
        }
        // Runs after a failed send as well, since the message has to be destroyed either way.
        raidFreeReply(pNet, grpId, &msg);
        cont_ReleaseTgtCon(pCont, peer);
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb %lx Write to tgt %lx, offset %d randId: %u chan: %u returned: %s",
              pComb->combId, peer, (INT32)offsetInComb, req.randId, grpId, MOS_RC__GET_STR(rc));

    UpdateRaidStateParams params;
    // The table runs only if the peer's write failed. The local side is passed as SUCCESS because
    // this call has no local write that could fail.
    if (raidTableAndParams(pComb, pProt, rc != MOS_RC__SUCCESS, MOS_RC__SUCCESS, rc, TRUE, FALSE, &params) !=
        MOS_RC__SUCCESS) {
        rc = MOS_RC__IO_HARD_ERROR;
    }
    // The caller's generations, not the current ones, so the report belongs to the state in which
    // its operation began.
    params.primaryTgtGenNum = curCombGen;
    params.tgtCombCmdGenNum = curCmdGen;
    if (raidComb_SendRudCombStateIfNeeded(pCont, pComb, pProt, &params) != MOS_RC__SUCCESS) {
        rc = MOS_RC__IO_HARD_ERROR;
    }
    return rc;
}
