// Teeth freed by cleaning and by writes wait on the comb's pending-free
// list until the device's tooth map records their release. A tooth handed
// to the free list before that record is on the device could be taken by
// another comb and written, while after a restart the map still names the
// old owner, which would then read the new owner's data as its own: so a
// failed harden keeps the teeth pending for the next one.
#include <algorithm>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_net.h"
#include "cont/cont_tgt.h"
#include "mos_assert.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "net_msg_types.h"
#include "phy/phy_dev.h"
#include "raid/raid.h"
#include "usr/mos_trace.h"

namespace {

// Moves every tooth of pSrc onto pDst with the later update number of the
// two; pSrc is left empty. Caller holds the comb lock.
void raidMovePending(PhyToothMap *pMap, PhyCustomPendToothList *pDst, PhyCustomPendToothList *pSrc)
{
    // Lock order is the comb lock outside and the map lock inside.
    MosFastlockGuard guard(&pMap->mapFastlock);
    phyToothList_AddListAtHeadAndReset(&pDst->pendingFreeTeeth, &pSrc->pendingFreeTeeth, pMap);
    // The merged list needs the update that covers all its teeth. With 7 in pDst and 9 in pSrc it
    // becomes 9; with 9 and 7 it stays 9. An unknown number in pSrc never replaces a known one.
    if (pDst->pendingFreeListMapUpdate == PHY_TOOTH_MAP__UNKNOWN_UPDATE ||
        (pSrc->pendingFreeListMapUpdate != PHY_TOOTH_MAP__UNKNOWN_UPDATE &&
         phyToothMap_IsUpdateLater(pSrc->pendingFreeListMapUpdate, pDst->pendingFreeListMapUpdate))) {
        pDst->pendingFreeListMapUpdate = pSrc->pendingFreeListMapUpdate;
    }
    // The emptied list must not keep its number, or the next merge would compare against an update
    // that belongs to teeth no longer on it.
    pSrc->pendingFreeListMapUpdate = PHY_TOOTH_MAP__UNKNOWN_UPDATE;
}

} // namespace

// A snapshot only. FALSE does not mean that every freed tooth has been released: during a harden
// the teeth sit on that call's local list, and they return here if it fails.
BOOL raidComb_HasPendingFreeList(RaidComb *pComb)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    return !phyToothList_IsEmpty(&pComb->pendingFreeTeeth.pendingFreeTeeth);
}

Mos_RC raidComb_FreeToothPending(RaidComb *pComb, Vtree *pVtree, UINT32 offsetInComb, PhyToothIndex toothIndex)
{
    // Required by the call but dropped here, because the later harden works from the update number
    // kept with the pending list.
    UINT32 mapUpdate = 0;
    return phyComb_FreeTooth(&pComb->phyComb, pVtree, offsetInComb, toothIndex, &pComb->pendingFreeTeeth,
                             &mapUpdate);
}

// Detaches the pending list under the comb lock, hardens it with the lock released, then either
// reclaims the teeth or puts them back. With nothing pending it succeeds without a device write.
Mos_RC raidComb_HardenPendingFreeListIfNeeded(RaidComb *pComb)
{
    // Checked before the semaphore is taken, so this return has nothing to give back; the teeth
    // simply stay pending.
    if (raidComb_IsDeviceInError(pComb)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "device already in error, skipping harden pending for comb %lx",
                  pComb->combId);
        return MOS_RC__IO_HARD_ERROR;
    }
    // Given back at the single exit below. Any new return placed in between has to release it too.
    mosUmtSem_Dec(&pComb->combHardenPendingFreeSem, 1);
    PhyDev *pDev = pComb->phyComb.pDev;
    PhyCustomPendToothList local;
    phyToothList_Reset(&local.pendingFreeTeeth);
    local.pendingFreeListMapUpdate = PHY_TOOTH_MAP__UNKNOWN_UPDATE;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        if (!phyToothList_IsEmpty(&pComb->pendingFreeTeeth.pendingFreeTeeth)) {
            // Emptying the comb's list lets teeth freed during the device write gather there
            // without mixing into the batch being hardened; they wait for the next call.
            raidMovePending(&pDev->toothMap, &local, &pComb->pendingFreeTeeth);
        }
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    if (!phyToothList_IsEmpty(&local.pendingFreeTeeth)) {
        if (phyDev_HardenTeethInList(pDev, &local)) {
            phyToothMap_ReclaimFreeTeeth(&pDev->toothMap, &local);
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to harden pending free tooth list for comb %lx",
                      pComb->combId);
            rc = MOS_RC__IO_HARD_ERROR;
            MosFastlockGuard guard(&pComb->combFastLock);
            // The comb's list may have grown meanwhile, so this is a merge. If the batch carried
            // update 20 and a newer free 23, the list keeps 23 and the next harden covers both.
            raidMovePending(&pDev->toothMap, &pComb->pendingFreeTeeth, &local);
        }
    }
    mosUmtSem_Inc(&pComb->combHardenPendingFreeSem, 1);
    return rc;
}

// ---- The maintenance holder's tooth lists ----------------------------------------------
//
// While a maintenance holder kept the comb's writes, the primary creates the
// holder's versions of a position before it serves or cleans it, so that the
// reverse rebuild has a tooth to bring each one into. The reply is a peer's
// word: a malformed one fails the exchange and never stops this server.

namespace {

// The time must match exactly, while the thick id on either side matches any id. Id 5 at time 10
// equals the thick id at time 10, but not id 5 at time 11.
BOOL raidSameVersion(const VtoOnDev &a, VtoId vtoId, VtoTime time)
{
    return a.time == time && (a.vtoId == vtoId || a.vtoId == PHY_COMB__THICK_VTO || vtoId == PHY_COMB__THICK_VTO);
}

// The local tooth of the version; caller holds the comb lock.
PhyToothIndex raidComb_GetToothIndex(RaidComb *pComb, VtoId vtoId, VtoTime time, UINT32 offsetInComb)
{
    PhyToothList *pList = phyComb_GetToothList(&pComb->phyComb, phyComb_ToothInCombOf(offsetInComb));
    // A position without a list skips the loop and yields the invalid index.
    for (PhyToothIndex t = pList != nullptr ? phyToothList_GetFirst(pList) : PHY_TOOTH_INDEX__INVALID;
         t != PHY_TOOTH_INDEX__INVALID;) {
        PhyToothData rec;
        // The record filled in describes t itself, not its successor, which is why a match returns
        // t.
        const PhyToothIndex next = phyToothMap_GetNext(&pComb->phyComb.pDev->toothMap, t, &rec);
        if (raidSameVersion(rec.devVto, vtoId, time)) {
            return t;
        }
        t = next;
    }
    return PHY_TOOTH_INDEX__INVALID;
}

// The holder's reply judged: its code, or MOS_RC__INTERFACE_ERROR for a
// reply that breaks the record; the list copied out on success.
Mos_RC raidCheckToothListReply(RaidComb *pComb, TgtId partner, UINT32 code, const NetSmallIov *pIov,
                               TgtRsp_GetToothList *pRsp)
{
    const UINT32 bytes = raid_IovBytes(pIov);
    if (code != MOS_RC__SUCCESS) {
        // A refusal carries no payload. One that does is malformed, so its code is not passed on
        // and the caller gets an interface error instead.
        if (bytes != 0) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Comb %lx, tooth list from %016lx refused (%u) with %u bytes of payload", pComb->combId,
                      partner, code, bytes);
            return MOS_RC__INTERFACE_ERROR;
        }
        return (Mos_RC)code;
    }
    // A shorter reply would leave part of the record unwritten. A longer one is accepted, and only
    // the record's own length is copied.
    if (bytes < sizeof(*pRsp)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, tooth list from %016lx of %u bytes", pComb->combId,
                  partner, bytes);
        return MOS_RC__INTERFACE_ERROR;
    }
    raid_IovCopy(pIov, pRsp, sizeof(*pRsp));
    // The count comes from the peer and later bounds loops over vtoBuf, so it is checked here. The
    // record has already been copied by then: callers must go by the return code and not by its
    // contents.
    if (pRsp->numOfTeeth > RAID__TOOTH_LIST_MAX_TEETH) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, tooth list from %016lx names %u teeth",
                  pComb->combId, partner, pRsp->numOfTeeth);
        return MOS_RC__INTERFACE_ERROR;
    }
    return MOS_RC__SUCCESS;
}

} // namespace

Mos_RC raidComb_CheckExistingToothFromRemote(const TgtRsp_GetToothList *pRsp, VtoId vtoId, VtoTime time)
{
    // Clamped so that the loop stays inside vtoBuf whatever count the record holds. An empty list
    // gives MOS_RC__NOT_FOUND.
    const UINT32 n = std::min(pRsp->numOfTeeth, RAID__TOOTH_LIST_MAX_TEETH);
    for (UINT32 i = 0; i < n; i++) {
        if (raidSameVersion(pRsp->vtoBuf[i], vtoId, time)) {
            return MOS_RC__SUCCESS;
        }
    }
    return MOS_RC__NOT_FOUND;
}

// Walks the holder's versions, creates each one that has no local tooth, and hardens all the new
// teeth with one call at the end. Versions already present are left as they are, so a list that
// brings nothing new causes no device write.
Mos_RC raidComb_AddTeethRecievedFromRemote(RaidComb *pComb, Vtree *pVtree, const TgtRsp_GetToothList *pRsp,
                                           UINT32 offsetInComb)
{
    const UINT32 n = std::min(pRsp->numOfTeeth, RAID__TOOTH_LIST_MAX_TEETH);
    PhyToothIndex created[RAID__TOOTH_LIST_MAX_NEW_TEETH];
    UINT32 numCreated = 0;
    UINT32 mapUpdate = PHY_TOOTH_MAP__UNKNOWN_UPDATE;
    Mos_RC rc = MOS_RC__SUCCESS;
    for (UINT32 i = 0; i < n; i++) {
        const VtoOnDev stamp = pRsp->vtoBuf[i];
        // The lookup and the allocation share one hold of the comb lock; otherwise two callers
        // could both miss a version and create it twice.
        raidComb_LockComb(pComb);
        PhyToothIndex t = raidComb_GetToothIndex(pComb, stamp.vtoId, stamp.time, offsetInComb);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_HIGH, "Comb %lx - Got tooth vtoId %u, time %u, toothIndex %u",
                  pComb->combId, stamp.vtoId, stamp.time, t);
        if (t != PHY_TOOTH_INDEX__INVALID) {
            raidComb_UnlockComb(pComb);
            continue;
        }
        UINT32 update = PHY_TOOTH_MAP__UNKNOWN_UPDATE;
        t = phyComb_AllocToothWithTime(&pComb->phyComb, pVtree, offsetInComb, stamp.vtoId, stamp.time, &update);
        raidComb_UnlockComb(pComb);
        if (t == PHY_TOOTH_INDEX__INVALID) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, Failed to allocate tooth for offset %u",
                      pComb->combId, offsetInComb);
            rc = MOS_RC__NO_RESOURCES;
            // Leaves the loop instead of returning, so that the teeth created so far are still
            // hardened below.
            break;
        }
        MOS_ASSERT_DESC(numCreated < RAID__TOOTH_LIST_MAX_NEW_TEETH, "more new teeth than a position holds");
        created[numCreated++] = t;
        // The latest update number stands for the whole batch: after updates 12 and 15, a single
        // harden with 15 is issued.
        if (mapUpdate == PHY_TOOTH_MAP__UNKNOWN_UPDATE || phyToothMap_IsUpdateLater(update, mapUpdate)) {
            mapUpdate = update;
        }
    }
    // Done after the comb lock is released, so the device write does not hold up other users of
    // the comb. A failure here takes precedence over an allocation failure from the loop.
    if (numCreated != 0 && !phyDev_HardenTeeth(pComb->phyComb.pDev, mapUpdate, created, numCreated)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to harden tooth array. comb %lx toothInComb %u",
                  pComb->combId, phyComb_ToothInCombOf(offsetInComb));
        return MOS_RC__IO_HARD_ERROR;
    }
    return rc;
}

Mos_RC raidComb_ReadToothList(RaidComb *pComb, UINT32 offsetInComb, TgtRsp_GetToothList *pRsp)
{
    // Sized for the most teeth a position can have, which may be more than a reply holds; the
    // count is checked before anything is copied to pRsp.
    VtoOnDev all[PHY_COMB__MAX_TEETH_PER_POS];
    memset(pRsp, 0, sizeof(*pRsp));
    raidComb_LockComb(pComb);
    const UINT32 n = phyComb_ReadToothList(&pComb->phyComb, offsetInComb, all);
    raidComb_UnlockComb(pComb);
    // Too many teeth is an error, not a shortened list: the asker would take a cut list as
    // complete and miss versions. pRsp stays all zero in this case.
    if (n > RAID__TOOTH_LIST_MAX_TEETH) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, %u teeth at offset %u do not fit a tooth list",
                  pComb->combId, n, offsetInComb);
        return MOS_RC__IO_HARD_ERROR;
    }
    memcpy(pRsp->vtoBuf, all, n * sizeof(VtoOnDev));
    pRsp->numOfTeeth = n;
    return MOS_RC__SUCCESS;
}

// Sends the request, judges the reply and copies it out, releases the message, and only then acts
// on the list. The connection belongs to the caller, who must hold it throughout.
Mos_RC raidComb_ExchangeToothList(RaidComb *pComb, Vtree *pVtree, PNet pNet, HNetCon hCon, UINT32 offsetInComb,
                                  BOOL bOnlyCheckExisting, VtoId vtoId, VtoTime time)
{
    const TgtId partner = raidComb_GetMaintTgtId(pComb, TRUE);
    TgtReq_GetToothList req;
    // The structure is sent as raw bytes, so clearing it keeps padding and unset fields from
    // carrying stack contents.
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.combGenNum = raidComb_GetCombGenNum(pComb, TRUE);
    req.offsetInComb = offsetInComb;
    NetRpcMsg msg;
    PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
    pData->context = TGT_MSG_TYPE__READ_TOOTH_LIST;
    pData->grpId = CONT_NET__RECV_GROUP__TGT_IO_COPY;
    // The request is referenced from this stack frame, so req has to stay in place until the
    // message is done.
    netIov_AddBuffer(&pData->iov, &req, sizeof(req), NET_IOV_BUF_TYPE__STATIC);
    Mos_RC rc = netRpc_SendRequest(pNet, hCon, &msg, TRUE);
    TgtRsp_GetToothList rsp;
    memset(&rsp, 0, sizeof(rsp));
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Comb %lx, Failed to read tooth list from %016lx - Failed to send request. RC: %s", pComb->combId,
                  partner, MOS_RC__GET_STR(rc));
    } else {
        rc = raidCheckToothListReply(pComb, partner, msg.msgSnd.rpcRes.context, &msg.msgSnd.rpcRes.iov, &rsp);
    }
    // Runs on failure as well, since received buffers must go back to the group named in grpId.
    // The list was copied into rsp beforehand, so nothing below reads these buffers.
    if (msg.msgSnd.rpcRes.iov.numOfUsedBuffers != 0) {
        netRecvGroup_FreeBuffer(net_GetRecvGroup(pNet, CONT_NET__RECV_GROUP__TGT_IO_COPY),
                                CONT_NET__RECV_GROUP__TGT_IO_COPY, &msg.msgSnd.rpcRes.iov);
    }
    netIov_Reset(&msg.msgSnd.rpcReq.iov);
    netMsgSndAsync_Destroy(&msg);
    // Tested only after the cleanup, so that each failure path releases the message.
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Checking touches no local tooth and does not use pVtree, which may therefore be null in this
    // mode.
    if (bOnlyCheckExisting) {
        return raidComb_CheckExistingToothFromRemote(&rsp, vtoId, time);
    }
    return raidComb_AddTeethRecievedFromRemote(pComb, pVtree, &rsp, offsetInComb);
}

// Wraps the exchange in an acquire and release of the partner's connection. The release follows
// whatever the exchange returned; an invalid handle returns earlier without one.
Mos_RC raidComb_ReadRemoteToothList(Cont *pCont, RaidComb *pComb, Vtree *pVtree, UINT32 offsetInComb,
                                    BOOL bOnlyCheckExisting, VtoId vtoId, VtoTime time)
{
    MOS_ASSERT_DESC(pComb->pMaintenance != nullptr, "tooth list asked of a comb without a maintenance holder");
    const TgtId partner = raidComb_GetMaintTgtId(pComb, TRUE);
    ContTgt *pTgt = nullptr;
    const HNetCon hCon = cont_AcquireTgtCon(pCont, partner, &pTgt);
    if (hCon == NET_CON__INVALID_HCON) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, Failed to read tooth list from %016lx - Invalid hCon",
                  pComb->combId, partner);
        return MOS_RC__NOT_CONN;
    }
    const Mos_RC rc = raidComb_ExchangeToothList(pComb, pVtree, &pCont->contNet.net, hCon, offsetInComb,
                                                 bOnlyCheckExisting, vtoId, time);
    cont_ReleaseTgtCon(pCont, partner);
    return rc;
}

// Any failure, such as no connection or a malformed reply, also gives FALSE. So TRUE proves that
// the holder has the version, but FALSE does not prove that it lacks it.
BOOL raidComb_DoesTHaveTooth(Cont *pCont, RaidComb *pComb, UINT32 offsetInComb, VtoId vtoId, VtoTime time)
{
    return raidComb_ReadRemoteToothList(pCont, pComb, nullptr, offsetInComb, TRUE, vtoId, time) == MOS_RC__SUCCESS;
}

// Gives 0 when no buffer is used, which is how the reply check recognises a refusal without
// payload.
UINT32 raid_IovBytes(const NetSmallIov *pIov)
{
    UINT32 n = 0;
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
        n += (UINT32)pIov->buf[i].iov_len;
    }
    return n;
}

// Gathers up to len bytes from consecutive buffers: for 100 bytes from buffers of 60 and 80 it
// copies 60, then 40. If the buffers run out first, the rest of pDst stays unwritten and no error
// is reported, so callers compare raid_IovBytes with len beforehand.
void raid_IovCopy(const NetSmallIov *pIov, void *pDst, UINT32 len)
{
    UINT8 *p = static_cast<UINT8 *>(pDst);
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers && len != 0; i++) {
        const UINT32 n = std::min(len, (UINT32)pIov->buf[i].iov_len);
        memcpy(p, pIov->buf[i].iov_base, n);
        p += n;
        len -= n;
    }
}
