// Tooth-list synchronisation with the partners and the cleaning of teeth
// that only deleted snapshots saw. The primary decides: it sends each
// partner its list of a position with the stamps nobody here sees, the
// partner frees what the primary lacks and what the primary marks unused,
// and answers with what it kept; the primary then frees what the partner
// lacks. A secondary never frees a position that needs this by itself: it
// asks the primary to run it.
//
// The merges on both sides walk two lists sorted by (time, vtoId) side by
// side; a peer's list out of that order would make them free teeth the
// peer still has, so it is refused before anything is freed. Freed teeth
// wait on the comb's pending list until the tooth map records their release.
#include <cstdlib>
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_comb.h"
#include "cont/cont_head.h"
#include "cont/cont_net.h"
#include "cont/cont_tgt.h"
#include "cont/cont_vtree.h"
#include "head/head.h"
#include "mos_assert.h"
#include "mos_timer.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "net_msg_types.h"
#include "raid/raid.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_trace.h"

namespace {

// The connection is looked up by target id and released by the same id, so the ContTgt that comes
// back is not kept. *ppNet is set before the acquire, so it is filled in even when the returned
// handle is invalid; the handle alone tells whether there is a connection.
HNetCon raidDefaultAcquire(Cont *pCont, TgtId tgtId, PNet *ppNet)
{
    ContTgt *pTgt = nullptr;
    *ppNet = &pCont->contNet.net;
    return cont_AcquireTgtCon(pCont, tgtId, &pTgt);
}

void raidDefaultRelease(Cont *pCont, TgtId tgtId)
{
    cont_ReleaseTgtCon(pCont, tgtId);
}

const RaidPeerConOps kRaidDefaultConOps = {raidDefaultAcquire, raidDefaultRelease};
// The table RaidPeerCon goes through for acquire and release. It is read again at release, so
// replacing it while a RaidPeerCon is alive would pair one table's acquire with the other table's
// release.
RaidPeerConOps raidPeerConOps_G = kRaidDefaultConOps;

UINT32 raidSyncRandId()
{
    // The mask keeps the value within 0 to 0x7FFFFFFF. Callers draw a new one for each attempt, so
    // a repeated request carries a fresh randId.
    return (UINT32)lrand48() & 0x7FFFFFFFu;
}

void raidSyncSleepMs(UINT32 ms)
{
    mosUmt_SleepByQ(mosTimer_GetClosestQ(ms));
}

// Strict order: time decides first and vtoId breaks ties, so (5,2) is before (5,3), which is
// before (6,1). Two equal stamps are not before each other in either direction, which is how
// raid_IsToothListSorted also refuses duplicates.
BOOL raidSyncStampBefore(const VtoOnDev &a, const VtoOnDev &b)
{
    return a.time != b.time ? a.time < b.time : a.vtoId < b.vtoId;
}

// A connection to a partner for the length of one operation.
struct RaidPeerCon {
    Cont *pCont;
    TgtId tgtId;
    PNet pNet = nullptr;
    HNetCon hCon = NET_CON__INVALID_HCON;

    // pNet and hCon hold their empty defaults before the body runs; the acquire then fills both.
    // Test Valid() before Send(), because Send() uses the handle without looking at it.
    RaidPeerCon(Cont *pC, TgtId id) : pCont(pC), tgtId(id) { hCon = raidPeerConOps_G.pAcquire(pCont, tgtId, &pNet); }
    ~RaidPeerCon()
    {
        // An acquire that failed holds nothing, so the release runs only for a real handle. Since
        // it sits in the destructor, the early returns and breaks of the callers need no cleanup
        // of their own.
        if (hCon != NET_CON__INVALID_HCON) {
            raidPeerConOps_G.pRelease(pCont, tgtId);
        }
    }
    BOOL Valid() const { return hCon != NET_CON__INVALID_HCON; }

    // One message to the partner's group 23. A request: the send's result,
    // else the reply's code, with up to cap bytes of its payload in pRsp
    // and its whole length in *pRspLen. A notification: the send's result.
    Mos_RC Send(UINT32 type, NetMsgType msgType, void *pReq, UINT32 len, void *pRsp, UINT32 cap, UINT32 *pRspLen)
    {
        NetRpcMsg msg;
        PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet, msgType, TRUE, nullptr);
        // The context field has two meanings: on the way out it carries the message type, and in
        // the reply it carries the peer's Mos_RC.
        pData->context = type;
        pData->grpId = CONT_NET__RECV_GROUP__TGT_IO_MAIN;
        netIov_AddBuffer(&pData->iov, pReq, len, NET_IOV_BUF_TYPE__STATIC);
        Mos_RC rc;
        if (msgType == NET_MSG_TYPE__NOTIFICATION) {
            rc = netRpc_SendNotification(pNet, hCon, &msg, TRUE);
        } else {
            rc = netRpc_SendRequest(pNet, hCon, &msg, TRUE);
            PNetSmallIov pIov = &msg.msgSnd.rpcRes.iov;
            if (rc == MOS_RC__SUCCESS) {
                // Two results are folded into one here. The send itself worked, so the peer's own
                // code replaces it; a failed send keeps its transport code, and the payload and
                // *pRspLen are then left untouched.
                rc = (Mos_RC)msg.msgSnd.rpcRes.context;
                UINT32 total = 0;
                UINT8 *p = static_cast<UINT8 *>(pRsp);
                // Gathers the reply's buffers into pRsp. Copying stops at cap while total goes on
                // counting: with cap 100 and two buffers of 60 bytes, 60 and then 40 bytes are
                // copied and total ends at 120. A *pRspLen above cap therefore tells the caller
                // that the copy was cut. With cap 0, pRsp is not written and may be null.
                for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
                    const UINT32 n = (UINT32)pIov->buf[i].iov_len;
                    if (total < cap) {
                        memcpy(p + total, pIov->buf[i].iov_base, n < cap - total ? n : cap - total);
                    }
                    total += n;
                }
                if (pRspLen != nullptr) {
                    *pRspLen = total;
                }
            }
            // Kept outside the success test so that receive buffers go back to the group whenever
            // the message holds some, also after a send that reported an error.
            if (pIov->numOfUsedBuffers != 0) {
                netRecvGroup_FreeBuffer(net_GetRecvGroup(pNet, CONT_NET__RECV_GROUP__TGT_IO_MAIN),
                                        CONT_NET__RECV_GROUP__TGT_IO_MAIN, pIov);
            }
        }
        netIov_Reset(&msg.msgSnd.rpcReq.iov);
        netMsgSndAsync_Destroy(&msg);
        return rc;
    }
};

// A failed exchange toward a partner, handled as a failed mirrored write
// toward it and reported: the remote code when both went through, else
// MOS_RC__IO_HARD_ERROR.
Mos_RC raidSyncFailed(RaidComb *pComb, RaidCombProt *pProt, Mos_RC remoteRc)
{
    CombRAIDState state;
    RaidProtType type;
    UINT64 counter;
    const Mos_RC tableRc =
        raidComb_UpdateWriteError(pComb, pProt, MOS_RC__SUCCESS, remoteRc, FALSE, FALSE, &state, &type, &counter);
    UpdateRaidStateParams params;
    {
        // The lock covers only the filling of params and is dropped before the RUD exchange. The
        // state, type and counter are then set from what raidComb_UpdateWriteError returned, so
        // the update describes the transition made by this failure and not a later one.
        MosFastlockGuard guard(&pComb->combFastLock);
        raidComb_FillRudParams(pComb, pProt, &params);
    }
    params.raidState = state;
    params.raidProtType = type;
    params.rudStateCounter = counter;
    const Mos_RC rudRc = raidComb_SendRudCombStateIfNeeded(pComb->pCont, pComb, pProt, &params);
    return tableRc == MOS_RC__SUCCESS && rudRc == MOS_RC__SUCCESS ? remoteRc : MOS_RC__IO_HARD_ERROR;
}

void raidNoteNetError(RaidComb *pComb, TgtId partner, Mos_RC rc)
{
    // Codes that are not network related say nothing about the link and are not logged. The result
    // of the logging is dropped, so it cannot replace the error the caller is handling.
    if (raid_IsNetworkRelatedError(rc)) {
        (void)cont_LogNetHiccup(pComb->pCont, partner);
    }
}

TgtId raidPartnerOf(RaidComb *pComb, RaidCombProt *pProt)
{
    // The id is copied out under the comb lock. A caller takes it once and uses it for the whole
    // operation, so all its attempts and traces name the same partner even if the protection
    // changes meanwhile.
    MosFastlockGuard guard(&pComb->combFastLock);
    return pProt->remoteTgtId;
}

// The position's counts for vtoId 1, tried while the tree is busy; the comb
// lock is not held across the waits. MOS_RC__RETRY after the last busy try.
Mos_RC raidCountsWithRetry(RaidComb *pComb, UINT32 offsetInComb, Vtree *pVtree, VtreeWriteBuildData *pBuildData,
                           UINT32 *pNum, BOOL *pbUnused)
{
    // Only MOS_RC__RETRY, the busy tree, is worth another try; success and every other error end
    // the loop at once. The guard's scope closes before the result is examined, which is what
    // keeps the sleep below out of the lock.
    for (UINT32 t = 0; t < RAID__VTREE_LOCK_TRIES; t++) {
        Mos_RC rc;
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            phyComb_GetToothListWithRefCounts(&pComb->phyComb, offsetInComb, pVtree, pNum, pBuildData, pbUnused, &rc);
        }
        if (rc != MOS_RC__RETRY) {
            return rc;
        }
        raidSyncSleepMs(RAID__VTREE_LOCK_GAP_MS);
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to perform snapshot algorithm due to busy vtree combId: %lx vtreeId:%lx",
              pComb->combId, pVtree != nullptr ? pVtree->vtreeId : 0);
    return MOS_RC__RETRY;
}

} // namespace

// The table is copied, so the caller's struct need not outlive the call. A null pointer restores
// the default operations.
void raid_SetPeerConOps(const RaidPeerConOps *pOps)
{
    raidPeerConOps_G = pOps != nullptr ? *pOps : kRaidDefaultConOps;
}

BOOL raid_IsToothListSorted(const VtoOnDev *pList, UINT32 numOfTeeth)
{
    // Starting at 1 makes a list of zero or one tooth sorted without reading a pair, and avoids
    // computing numOfTeeth - 1 for an empty list. Each neighbour pair must rise strictly, so the
    // same stamp twice makes the list unsorted.
    for (UINT32 i = 1; i < numOfTeeth; i++) {
        if (!raidSyncStampBefore(pList[i - 1], pList[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

// ---- Local frees --------------------------------------------------------------------

Mos_RC raidComb_CleanToothList(RaidComb *pComb, UINT32 offsetInComb, Vtree *pVtree, UINT32 numOfTeeth,
                               const VtoOnDev *vtoBuf, BOOL bHardenIfNeeded, PhyCustomPendToothList *pGlobalFreeList,
                               UINT32 *pGlobalMapUpdate)
{
    // Two ways to call this. With bHardenIfNeeded the freed teeth go on the comb's own pending
    // list and are hardened before the return, and the two pointers are ignored. Without it they
    // go on the caller's list, the caller's map counter is used, and the hardening is left to the
    // caller.
    MOS_ASSERT_DESC(bHardenIfNeeded || (pGlobalFreeList != nullptr && pGlobalMapUpdate != nullptr),
                    "a clean without hardening needs a free list");
    if (!raid_IsToothListSorted(vtoBuf, numOfTeeth)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "comb %lx offset %u: peer tooth list of %u teeth is not sorted",
                  pComb->combId, offsetInComb, numOfTeeth);
        return MOS_RC__INTERFACE_ERROR;
    }
    UINT32 mapUpdate = 0;
    Mos_RC rc;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        rc = phyComb_CleanToothList(&pComb->phyComb, offsetInComb, pVtree, numOfTeeth, vtoBuf,
                                    bHardenIfNeeded ? &pComb->pendingFreeTeeth : pGlobalFreeList,
                                    bHardenIfNeeded ? &mapUpdate : pGlobalMapUpdate);
    }
    // A failed clean is returned as it is, with no hardening attempted. In the mode without
    // hardening this is the normal end, and success means only that the teeth are on the caller's
    // list.
    if (rc != MOS_RC__SUCCESS || !bHardenIfNeeded) {
        return rc;
    }
    // Runs after the guard's scope has closed. Whatever the hardening reports, the caller sees
    // MOS_RC__IO_HARD_ERROR.
    if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Clean tooth list failed to harden tooth array. comb %lx toothInComb %u",
                  pComb->combId, phyComb_ToothInCombOf(offsetInComb));
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}

// Puts the comb lock around the phyComb call, so do not call it with that lock held. With
// remoteNumOfTeeth 0 the two remote arrays may be null, as in the degraded path. localBuildData is
// also an output: raidComb_SyncedCleanToothListSec reads its toothIndex afterwards to tell which
// teeth are left.
Mos_RC raidComb_CleanZeroRefTeeth(RaidComb *pComb, UINT32 offsetInComb, Vtree *pVtree, BOOL bByRemoteOnly,
                                  UINT32 remoteNumOfTeeth, const VtoOnDev *remoteToothList,
                                  const UINT8 *remoteZeroRefs, UINT32 localNumOfTeeth,
                                  VtreeWriteBuildData *localBuildData, PhyCustomPendToothList *pCustomFreeList,
                                  UINT32 *pMapUpdate)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    return phyComb_CleanZeroRefTeeth(&pComb->phyComb, offsetInComb, pVtree, bByRemoteOnly, remoteNumOfTeeth,
                                     remoteToothList, remoteZeroRefs, localNumOfTeeth, localBuildData,
                                     pCustomFreeList, pMapUpdate);
}

// ---- 2234: the primary's side --------------------------------------------------------

Mos_RC raidComb_SendSyncedCleanToothListToSec(RaidComb *pComb, RaidCombProt *pProt, UINT32 offsetInComb,
                                              BOOL bByRemoteOnly, BOOL bHardenRemote, VtoOnDev *toothData,
                                              const UINT8 *zeroRefs, UINT32 *pNumOfTeeth)
{
    // toothData and *pNumOfTeeth go both ways: the primary's list on entry, the partner's list
    // after success, unchanged on failure. The reply may name up to RAID__SYNC_MAX_TEETH teeth
    // whatever was sent, so toothData needs room for that many even when n is small.
    const UINT32 n = *pNumOfTeeth;
    MOS_ASSERT_DESC(n <= RAID__SYNC_MAX_TEETH, "more teeth than a position holds");
    const TgtId partner = raidPartnerOf(pComb, pProt);
    // The starting value covers the case of no connection: the loop is then skipped and the
    // function ends in raidSyncFailed just as after a network error.
    Mos_RC rc = MOS_RC__IO_NET_ERROR;
    {
        RaidPeerCon con(pComb->pCont, partner);
        if (con.Valid()) {
            // Packed, so the teeth follow the header without padding and the message can go out as
            // one buffer. Only the header and the n teeth in use are sent, not the whole array.
            struct {
                TgtReq_SyncedCleanToothList hdr;
                VtoOnDev teeth[RAID__SYNC_MAX_TEETH];
            } MOS_PACKED req;
            memset(&req, 0, sizeof(req));
            req.hdr.combId = pComb->combId;
            req.hdr.offsetInComb = offsetInComb;
            req.hdr.numOfTeeth = n;
            req.hdr.bByRemoteOnly = bByRemoteOnly ? 1 : 0;
            req.hdr.bHardenRemote = bHardenRemote ? 1 : 0;
            memcpy(req.hdr.zeroRefs, zeroRefs, sizeof(req.hdr.zeroRefs));
            memcpy(req.teeth, toothData, n * sizeof(VtoOnDev));
            struct {
                TgtRsp_SyncedCleanToothList hdr;
                VtoOnDev teeth[RAID__SYNC_MAX_TEETH];
            } MOS_PACKED rsp;
            for (UINT32 attempt = 1; attempt <= RAID__SYNC_ATTEMPTS; attempt++) {
                // Read again for each attempt, since the generation may have moved on during the
                // sleep between tries.
                req.hdr.combGenNum = raidComb_GetCombGenNum(pComb, TRUE);
                req.hdr.randId = raidSyncRandId();
                UINT32 rspLen = 0;
                // Cleared on each attempt so nothing from an earlier reply can be read as part of
                // this one. A reply shorter than the header then shows zeros in the fields that
                // did not arrive.
                memset(&rsp, 0, sizeof(rsp));
                rc = con.Send(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, NET_MSG_TYPE__SNDRCV, &req,
                              (UINT32)(sizeof(req.hdr) + n * sizeof(VtoOnDev)), &rsp, sizeof(rsp), &rspLen);
                // The length must match the announced count exactly: a reply naming 3 teeth has to
                // be the header plus 3 stamps. Because the count is bounded first, an accepted
                // length cannot exceed sizeof(rsp), so a reply that Send() had to cut is refused
                // too. The count check also comes before the order check, which walks that many
                // entries.
                if (rc == MOS_RC__SUCCESS) {
                    // The reply is the partner's word: one that breaks the
                    // record or the order fails the exchange, never this server.
                    if (rspLen < sizeof(rsp.hdr) || rsp.hdr.numOfTeeth > RAID__SYNC_MAX_TEETH ||
                        rspLen != sizeof(rsp.hdr) + rsp.hdr.numOfTeeth * sizeof(VtoOnDev) ||
                        !raid_IsToothListSorted(rsp.teeth, rsp.hdr.numOfTeeth)) {
                        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                                  "comb: %lx offsetInComb %u, malformed reply of %u bytes naming %u teeth from %lx",
                                  pComb->combId, offsetInComb, rspLen, rsp.hdr.numOfTeeth, partner);
                        rc = MOS_RC__INTERFACE_ERROR;
                        break;
                    }
                    memcpy(toothData, rsp.teeth, rsp.hdr.numOfTeeth * sizeof(VtoOnDev));
                    *pNumOfTeeth = rsp.hdr.numOfTeeth;
                    break;
                }
                // Repeating would not change either answer, so both end the loop, but they part
                // below: MOS_RC__UNKNOWN_MSG goes back to the caller, which has another message to
                // try, while the hard error counts as a failed partner.
                if (rc == MOS_RC__IO_HARD_ERROR || rc == MOS_RC__UNKNOWN_MSG) {
                    break;
                }
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "comb: %lx offsetInComb %u, failed on try %u with rc %s",
                          pComb->combId, offsetInComb, attempt, MOS_RC__GET_STR(rc));
                raidNoteNetError(pComb, partner, rc);
                if (attempt < RAID__SYNC_ATTEMPTS) {
                    raidSyncSleepMs(RAID__SYNC_ATTEMPT_GAP_MS);
                }
            }
        }
    }
    // These codes leave the protection's state alone. MOS_RC__RETRY means the partner was still
    // busy after the last attempt, which is no reason to treat it as failed. Everything else goes
    // through raidSyncFailed and can change the RAID state.
    if (rc == MOS_RC__SUCCESS || rc == MOS_RC__RETRY || rc == MOS_RC__UNKNOWN_MSG) {
        return rc;
    }
    return raidSyncFailed(pComb, pProt, rc);
}

// One protection's share of the clean. A reachable partner cleans first and reports what it kept;
// without bByRemoteOnly, the teeth missing from that report are then freed here. With
// bByRemoteOnly or a degraded partner the report does not decide: the position is recounted and
// only teeth unused here are freed. Freed teeth go on pCustomFreeList and are not hardened here.
Mos_RC raidComb_SyncedCleanToothListWithSec(RaidComb *pComb, RaidCombProt *pProt, UINT32 offsetInComb,
                                            BOOL bRemoteDegraded, BOOL bByRemoteOnly, BOOL bHardenRemote,
                                            Vtree *pVtree, VtreeWriteBuildData *pBuildData, UINT32 numBuildData,
                                            PhyCustomPendToothList *pCustomFreeList, UINT32 *pMapUpdate)
{
    VtreeWriteBuildData local[RAID__SYNC_MAX_TEETH];
    VtoOnDev peer[RAID__SYNC_MAX_TEETH];
    UINT32 peerNum = 0;
    if (!bRemoteDegraded) {
        UINT32 num = numBuildData;
        const VtreeWriteBuildData *pCounts = pBuildData;
        // Counts the caller has just taken are used as they are, otherwise they are taken now.
        // They are copied into peer below, so numBuildData must not exceed RAID__SYNC_MAX_TEETH.
        if (pCounts == nullptr) {
            BOOL bUnused = FALSE;
            const Mos_RC rc = raidCountsWithRetry(pComb, offsetInComb, pVtree, local, &num, &bUnused);
            if (rc != MOS_RC__SUCCESS) {
                return rc;
            }
            pCounts = local;
        }
        UINT8 zeroRefs[RAID__SYNC_ZERO_REFS_BYTES] = {};
        for (UINT32 i = 0; i < num; i++) {
            peer[i] = pCounts[i].devVto;
            if (pCounts[i].usedCounter == 0) {
                // One bit per tooth, highest bit first, at the same index as the stamp in peer.
                // Tooth 0 sets 0x80 in byte 0; tooth 10 sets 0x80 >> 2 = 0x20 in byte 1.
                zeroRefs[i / 8] |= (UINT8)(0x80u >> (i % 8));
            }
        }
        peerNum = num;
        const Mos_RC rc = raidComb_SendSyncedCleanToothListToSec(pComb, pProt, offsetInComb, bByRemoteOnly,
                                                                 bHardenRemote, peer, zeroRefs, &peerNum);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "combId %lx offsetInComb: %u Failed to sync clean on sec rc=%s",
                      pComb->combId, offsetInComb, MOS_RC__GET_STR(rc));
            // The partner does not know the combined message, so it gets the one-way list instead.
            // That exchange brings no list back, so nothing is freed on this side and its result
            // is the final one.
            if (rc == MOS_RC__UNKNOWN_MSG) {
                return raidComb_CleanRemoteToothList(pComb, pProt, offsetInComb);
            }
            return rc;
        }
    }
    // Without a reply there is no partner list to keep: only what nobody
    // here sees may go.
    if (bByRemoteOnly || bRemoteDegraded) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "combId %lx offsetInComb: %u Degraded - clean zero ref count teeth",
                  pComb->combId, offsetInComb);
        UINT32 num = 0;
        BOOL bUnused = FALSE;
        // Counted again even if the caller passed counts, because the exchange above may have
        // taken long enough for them to be out of date. If no tooth is unused there is nothing to
        // free and rc, then MOS_RC__SUCCESS, is returned.
        const Mos_RC rc = raidCountsWithRetry(pComb, offsetInComb, pVtree, local, &num, &bUnused);
        if (rc != MOS_RC__SUCCESS || !bUnused) {
            return rc;
        }
        return raidComb_CleanZeroRefTeeth(pComb, offsetInComb, pVtree, FALSE, 0, nullptr, nullptr, num, local,
                                          pCustomFreeList, pMapUpdate);
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "combId %lx offsetInComb: %u Not Degraded - clean extra teeth",
              pComb->combId, offsetInComb);
    // peer now holds the partner's reply. If this side has teeth a, b and c and the partner kept a
    // and c, b is freed here. This has to come after the exchange: before it, peer holds this
    // side's own list and nothing would be found extra.
    return raidComb_CleanToothList(pComb, offsetInComb, pVtree, peerNum, peer, FALSE, pCustomFreeList, pMapUpdate);
}

// Runs the clean against each protection in turn: rebuild, migrate, maintenance. The first failure
// ends it, and teeth freed by earlier steps stay on the comb's pending list. Success does not mean
// that the local frees are hardened; raidComb_CleanComb does that once at the end of its pass.
Mos_RC raidComb_SyncedCleanToothListIntern(RaidComb *pComb, UINT32 offsetInComb, BOOL bIsIoPath, BOOL bHardenRemote,
                                           Vtree *pVtree, VtreeWriteBuildData *pBuildData, UINT32 numBuildData)
{
    // The degraded flags below decide whether a partner is asked or bypassed, so the RUD has to be
    // brought up to date before they are read. If that fails, nothing is sent or freed.
    if (raidComb_UpdateRud(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to update RUD: comb %lx Offset: %u", pComb->combId,
                  offsetInComb);
        return MOS_RC__IO_HARD_ERROR;
    }
    BOOL bMmDegraded, bReverse, bPartnerBackRebuild = FALSE, bMigDegraded = FALSE, bMaintDegraded = FALSE;
    CombRAIDState partnerState = COMB_RAID_STATE__NONE;
    RaidCombProt *pRebuild, *pMigrate, *pMaint;
    {
        // All flags and protection pointers are taken in one hold of the lock, so they describe
        // the same moment. The steps below work from this snapshot. The FALSE arguments go with
        // the lock being held already; RaidCleanPass::Position passes TRUE where it does not hold
        // it.
        MosFastlockGuard guard(&pComb->combFastLock);
        bMmDegraded = raidComb_IsMmDegraded(pComb, FALSE);
        bReverse = raidComb_IsReverseRebuild(pComb, FALSE);
        pRebuild = pComb->pRebuild;
        pMigrate = pComb->pMigrate;
        pMaint = pComb->pMaintenance;
        if (pRebuild != nullptr) {
            partnerState = pRebuild->combRaidState;
            bPartnerBackRebuild = raidComb_IsBackRebuildFromRemoteDegrade(pComb, pRebuild, FALSE);
        }
        bMigDegraded = pMigrate != nullptr && raidComb_IsRemoteDegraded(pComb, pMigrate, FALSE);
        bMaintDegraded = pMaint != nullptr && raidComb_IsRemoteDegraded(pComb, pMaint, FALSE);
    }
    // In these states the position is left as it is: the return comes before any message is sent
    // or any tooth is freed. Without a rebuild protection partnerState is still
    // COMB_RAID_STATE__NONE, so only bMmDegraded can stop the clean.
    if (bMmDegraded || partnerState == COMB_RAID_STATE__DEGRADED_LOCAL_ERROR) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb is %s: comb %lx Offset: %u",
                  bMmDegraded ? "MM_DEGRADED" : "DEGRADED_LOCAL", pComb->combId, offsetInComb);
        return MOS_RC__IO_HARD_ERROR;
    }
    BOOL bHolderLacksComb = FALSE;
    // During a reverse rebuild the partner may hold teeth this side has not learned of, and the
    // exchange below makes it free what this side lacks. Reading its list first keeps those teeth.
    // The I/O path skips the read.
    if (bReverse && !bIsIoPath) {
        const Mos_RC rc = raidComb_ReadRemoteToothList(pComb->pCont, pComb, pVtree, offsetInComb, FALSE, 0, 0);
        if (rc != MOS_RC__SUCCESS && rc != MOS_RC__NOT_FOUND) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "failed to read remote tooth list: comb %lx Offset: %u rc: %s",
                      pComb->combId, offsetInComb, MOS_RC__GET_STR(rc));
            return rc;
        }
        // MOS_RC__NOT_FOUND is an answer and not a failure: there was no list to merge. It is
        // remembered because the maintenance step below is then left out.
        bHolderLacksComb = rc == MOS_RC__NOT_FOUND;
        pBuildData = nullptr; // the list may have grown: counted again
        numBuildData = 0;
    }
    UINT32 mapUpdate = 0;
    if (pRebuild != nullptr) {
        // Both states mean that the partner is not asked. bByRemoteOnly is then set as well, and
        // also for a reachable partner that is being rebuilt back, whose list may lack teeth that
        // are still needed here.
        const BOOL bRemoteDegraded = partnerState == COMB_RAID_STATE__DEGRADED_REMOTE_ERROR ||
                                     partnerState == COMB_RAID_STATE__MM_DEGRADED;
        const Mos_RC rc = raidComb_SyncedCleanToothListWithSec(
            pComb, pRebuild, offsetInComb, bRemoteDegraded, bRemoteDegraded || bPartnerBackRebuild, bHardenRemote,
            pVtree, pBuildData, numBuildData, &pComb->pendingFreeTeeth, &mapUpdate);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    // No counts are passed on, because the rebuild step may have freed teeth since they were
    // taken. bByRemoteOnly is TRUE, so a tooth is not freed here merely because the migration
    // target lacks it, and the target hardens whatever the caller chose for the rebuild partner.
    if (pMigrate != nullptr) {
        const Mos_RC rc = raidComb_SyncedCleanToothListWithSec(pComb, pMigrate, offsetInComb, bMigDegraded, TRUE,
                                                               TRUE, pVtree, nullptr, 0, &pComb->pendingFreeTeeth,
                                                               &mapUpdate);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    // Same rules as the migrate step, and last in order, so its result is the result of the whole
    // clean.
    if (pMaint != nullptr && !bHolderLacksComb) {
        return raidComb_SyncedCleanToothListWithSec(pComb, pMaint, offsetInComb, bMaintDegraded, TRUE, TRUE, pVtree,
                                                    nullptr, 0, &pComb->pendingFreeTeeth, &mapUpdate);
    }
    return MOS_RC__SUCCESS;
}

// The entry for callers without counts of their own; a reachable rebuild partner is asked to
// harden before it answers. As with the internal function, the local frees are left on the pending
// list.
Mos_RC raidComb_SyncedCleanToothList(RaidComb *pComb, UINT32 offsetInComb, BOOL bIsIoPath, Vtree *pVtree)
{
    return raidComb_SyncedCleanToothListIntern(pComb, offsetInComb, bIsIoPath, TRUE, pVtree, nullptr, 0);
}

// ---- 2234: the partner's side ---------------------------------------------------------

Mos_RC raidComb_SyncedCleanToothListSec(RaidComb *pComb, UINT32 offsetInComb, BOOL bByRemoteOnly, BOOL bHarden,
                                        UINT32 remoteNumOfTeeth, const VtoOnDev *remoteToothList,
                                        const UINT8 *remoteZeroRefs, UINT32 *pLocalNumOfTeeth,
                                        VtoOnDev *localToothList)
{
    *pLocalNumOfTeeth = 0;
    // The count is tested first, so the order check does not walk past the largest list allowed.
    // The refusal comes before the head is acquired, so there is nothing to release, and the local
    // count has already been set to 0.
    if (remoteNumOfTeeth > RAID__SYNC_MAX_TEETH || !raid_IsToothListSorted(remoteToothList, remoteNumOfTeeth)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "comb %lx offset %u: primary's list of %u teeth refused",
                  pComb->combId, offsetInComb, remoteNumOfTeeth);
        return MOS_RC__INTERFACE_ERROR;
    }
    Cont *pCont = pComb->pCont;
    ContHead *pHead = cont_AcquireHead(pCont, COMBID__GET_MULTI_HEAD_ID(pComb->combId));
    MOS_ASSERT_DESC(pHead != nullptr, "synced clean of a comb without its head");
    // There may be no vtree at this offset; pVtree is then null and the clean goes on with it.
    // From here on errors are carried in rc to the single exit, so that the vtree and then the
    // head are released on every path.
    ContVtree *pContVtree = cont_AcquireVtreeFromHead(pCont, pHead, offsetInComb);
    Vtree *pVtree = pContVtree != nullptr ? contVtree_GetVtree(pContVtree) : nullptr;
    UINT32 mapUpdate = 0;
    // First of two cleans: it frees the teeth absent from the primary's list. The counts are taken
    // after it, so the second clean and the reply see only what it left.
    Mos_RC rc = raidComb_CleanToothList(pComb, offsetInComb, pVtree, remoteNumOfTeeth, remoteToothList, FALSE,
                                        &pComb->pendingFreeTeeth, &mapUpdate);
    VtreeWriteBuildData local[RAID__SYNC_MAX_TEETH];
    UINT32 num = 0;
    if (rc == MOS_RC__SUCCESS) {
        BOOL bUnused = FALSE;
        rc = raidCountsWithRetry(pComb, offsetInComb, pVtree, local, &num, &bUnused);
    }
    if (rc == MOS_RC__SUCCESS && num == 0) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "No local teeth - combId %lx offsetInComb: %u", pComb->combId,
                  offsetInComb);
    } else if (rc == MOS_RC__SUCCESS) {
        // Second clean: it weighs the teeth left here, with their local counts, against the
        // primary's list and its unused marks. Both sides have to be passed because a tooth unused
        // on the primary may still be in use here.
        rc = raidComb_CleanZeroRefTeeth(pComb, offsetInComb, pVtree, bByRemoteOnly, remoteNumOfTeeth,
                                        remoteToothList, remoteZeroRefs, num, local, &pComb->pendingFreeTeeth,
                                        &mapUpdate);
        if (rc == MOS_RC__SUCCESS) {
            for (UINT32 i = 0; i < num; i++) {
                // The reply is built from the teeth still valid after the clean: of a, b and c
                // with b freed, a and c are returned and the count is 2. Keeping the order of the
                // local list matters, since the primary refuses a reply that is not sorted.
                // localToothList needs room for RAID__SYNC_MAX_TEETH entries.
                if (local[i].toothIndex != PHY_TOOTH_INDEX__INVALID) {
                    localToothList[(*pLocalNumOfTeeth)++] = local[i].devVto;
                }
            }
        }
    }
    // Also reached when no local tooth is left, because the first clean may have freed them all.
    // With bHarden the release is recorded before the primary gets its answer; without it the
    // teeth wait on the pending list. A failure here comes after the reply list was filled, so the
    // caller has to look at rc first.
    if (rc == MOS_RC__SUCCESS && bHarden && raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Failed to harden tooth array. comb %lx toothInComb %u",
                  pComb->combId, phyComb_ToothInCombOf(offsetInComb));
        rc = MOS_RC__IO_HARD_ERROR;
    }
    if (pContVtree != nullptr) {
        cont_ReleaseVtree(pCont, pContVtree);
    }
    cont_ReleaseHead(pCont, pHead);
    return rc;
}

// ---- 2113: the one-way clean ------------------------------------------------------------

Mos_RC raidComb_CleanRemoteToothList(RaidComb *pComb, RaidCombProt *pProt, UINT32 offsetInComb)
{
    const TgtId partner = raidPartnerOf(pComb, pProt);
    // Rounds down to the start of the tooth, which relies on PHY_DEV__TOOTH_LBS being a power of
    // two. If it were 8, offset 13 would become 13 & ~7 = 8.
    const UINT32 toothOffset = offsetInComb & ~(UINT32)(PHY_DEV__TOOTH_LBS - 1);
    // Sized for the most teeth a position can have, which may be more than the message carries.
    // The whole list is read first and its size is judged afterwards, so a list that is too long
    // is noticed and not silently cut.
    VtoOnDev all[PHY_COMB__MAX_TEETH_PER_POS];
    UINT32 n;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        n = phyComb_ReadToothList(&pComb->phyComb, toothOffset, all);
    }
    if (n > RAID__TOOTH_LIST_MAX_TEETH) {
        // A cut list would make the partner free the teeth left out.
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx. offset %u: %u teeth do not fit a clean tooth list",
                  pComb->combId, toothOffset, n);
        return MOS_RC__RETRY;
    }
    Mos_RC rc = MOS_RC__IO_NET_ERROR;
    {
        RaidPeerCon con(pComb->pCont, partner);
        if (con.Valid()) {
            TgtReq_CleanToothList req;
            memset(&req, 0, sizeof(req));
            req.combId = pComb->combId;
            req.offsetInComb = toothOffset;
            req.numOfTeeth = n;
            memcpy(req.vtoBuf, all, n * sizeof(VtoOnDev));
            for (UINT32 attempt = 1; attempt <= RAID__SYNC_ATTEMPTS; attempt++) {
                req.combGenNum = raidComb_GetCombGenNum(pComb, TRUE);
                req.randId = raidSyncRandId();
                rc = con.Send(TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, NET_MSG_TYPE__SNDRCV, &req, sizeof(req),
                              nullptr, 0, nullptr);
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Comb %lx. Remote TGT %lx, offset %d randId: %u try #%d returned: %s",
                          pComb->combId, partner, (int)toothOffset, req.randId, (int)attempt, MOS_RC__GET_STR(rc));
                if (rc == MOS_RC__NOT_FOUND) {
                    rc = MOS_RC__SUCCESS; // the partner does not hold the comb
                }
                // Other codes, MOS_RC__RETRY among them, use up the attempts. After the loop
                // MOS_RC__RETRY is handed back without touching the protection, and what remains
                // is treated as a failed partner.
                if (rc == MOS_RC__SUCCESS || rc == MOS_RC__IO_HARD_ERROR) {
                    break;
                }
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                          "Send clean tooth list on comb: %lxoffsetInComb %u, failed on try %u with rc %s ",
                          pComb->combId, toothOffset, attempt, MOS_RC__GET_STR(rc));
                raidNoteNetError(pComb, partner, rc);
                if (attempt < RAID__SYNC_ATTEMPTS) {
                    raidSyncSleepMs(RAID__SYNC_ATTEMPT_GAP_MS);
                }
            }
        }
    }
    if (rc == MOS_RC__SUCCESS || rc == MOS_RC__RETRY) {
        return rc;
    }
    return raidSyncFailed(pComb, pProt, rc);
}

// ---- Spare-tooth permission and notice ------------------------------------------------

Mos_RC raidComb_IsSpareToothNotifAllowed(RaidComb *pComb, UINT64 maxPendDelGen, BOOL *pbNotifAllowed)
{
    *pbNotifAllowed = FALSE;
    const TgtId primary = raidComb_GetRaidTgtId(pComb, TRUE);
    RaidPeerCon con(pComb->pCont, primary);
    // The answer was set to FALSE on entry, so each return that does not get a clear yes from the
    // primary leaves the notices forbidden.
    if (!con.Valid()) {
        return MOS_RC__IO_NET_ERROR;
    }
    TgtReq_IsSpareToothNotifAllowed req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.maxPendDelGen = maxPendDelGen;
    // This server's own id: the primary looks for the protection whose partner it is, in
    // raidComb_HandleIsSpareToothNotifAllowed.
    req.tgtId = pComb->pCont->rud.tgtId;
    Mos_RC rc = MOS_RC__ERROR;
    for (UINT32 attempt = 1; attempt <= RAID__SYNC_ATTEMPTS; attempt++) {
        req.randId = raidSyncRandId();
        rc = con.Send(TGT_MSG_TYPE__IS_SPARE_TOOTH_NOTIF_ALLOWED, NET_MSG_TYPE__SNDRCV, &req, sizeof(req), nullptr, 0,
                      nullptr);
        // The answer travels as the return code. Yes and no are both a completed question and
        // return MOS_RC__SUCCESS, so the caller must read *pbNotifAllowed and not judge by the
        // code.
        if (rc == MOS_RC__TRUE || rc == MOS_RC__FALSE) {
            *pbNotifAllowed = rc == MOS_RC__TRUE;
            return MOS_RC__SUCCESS;
        }
        if (rc == MOS_RC__UNKNOWN_MSG) {
            return MOS_RC__SUCCESS; // a primary that does not know the question: not allowed
        }
        // A plain success answers neither yes nor no. It is reported as an error at once and not
        // tried again.
        if (rc == MOS_RC__SUCCESS) {
            return MOS_RC__ERROR;
        }
        raidNoteNetError(pComb, primary, rc);
        if (attempt < RAID__SYNC_ATTEMPTS) {
            raidSyncSleepMs(RAID__SYNC_ATTEMPT_GAP_MS);
        }
    }
    return rc;
}

Mos_RC raidComb_HandleIsSpareToothNotifAllowed(RaidComb *pComb, UINT64 combDoneCleanGen, UINT64 remoteMaxPendDelGen,
                                               TgtId remoteTgtId)
{
    MosFastlockGuard guard(&pComb->combFastLock);
    RaidCombProt *pProt = nullptr;
    for (RaidCombProt &prot : pComb->protState) {
        // A slot without a protection type is passed over even if its remoteTgtId happens to
        // match. A server that no slot names gets MOS_RC__NOT_FOUND, which the asking side handles
        // as a failed attempt.
        if (prot.protType != RAID_PROT_TYPE__NONE && prot.remoteTgtId == remoteTgtId) {
            pProt = &prot;
            break;
        }
    }
    if (pProt == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Could not find protection: comb %lx", pComb->combId);
        return MOS_RC__NOT_FOUND;
    }
    const BOOL bDegraded = pProt->protType == RAID_PROT_TYPE__MAINTENANCE
                               ? raidComb_IsMmDegraded(pComb, FALSE)
                               : raidComb_IsBackRebuildOrDegraded(pComb, pProt, FALSE);
    // Yes needs both a healthy protection and a primary whose finished clean has reached the
    // generation the asker is waiting on. With remoteMaxPendDelGen 7, a combDoneCleanGen of 7 or
    // more passes and 6 does not.
    return combDoneCleanGen >= remoteMaxPendDelGen && !bDegraded ? MOS_RC__TRUE : MOS_RC__FALSE;
}

// Sent once, with no retry and no result for the caller. A lost notice does no lasting harm
// because RaidCleanPass::Position marks the pass as not over after sending one, so the position is
// looked at again.
void raidComb_SendSpareToothNotif(RaidComb *pComb, UINT32 offsetInComb)
{
    const TgtId primary = raidComb_GetRaidTgtId(pComb, TRUE);
    RaidPeerCon con(pComb->pCont, primary);
    if (!con.Valid()) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx. Remote TGT %lx, offset %d - No connection",
                  pComb->combId, primary, (int)offsetInComb);
        return;
    }
    TgtReq_SpareToothNotif req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.offsetInComb = offsetInComb;
    req.combGenNum = raidComb_GetCombGenNum(pComb, TRUE);
    req.randId = raidSyncRandId();
    (void)con.Send(TGT_MSG_TYPE__SPARE_TOOTH_NOTIF, NET_MSG_TYPE__NOTIFICATION, &req, sizeof(req), nullptr, 0, nullptr);
}

// ---- The comb-wide pass -------------------------------------------------------------------

namespace {

struct RaidCleanPass {
    RaidComb *pComb;
    UINT64 maxPendDelGen;
    // The caller's buffer for the counts of one position. Each Count() overwrites it, so its
    // contents go with the latest num only.
    VtreeWriteBuildData *pBuildData;
    // Starts TRUE and is only ever cleared, so a single position left unfinished makes the whole
    // pass report that it must run again.
    BOOL bCleanOver = TRUE;
    // Ends both loops of raidComb_CleanComb. It is set when the primary's permission is missing,
    // which would stop every later position in the same way; other failures just clear bCleanOver
    // and let the pass go on.
    BOOL bStop = FALSE;
    // With bAllowed, keeps the primary's answer for the rest of the pass, so a secondary asks at
    // most once however many positions need it.
    BOOL bAsked = FALSE;
    BOOL bAllowed = FALSE;

    // The counts of one position under the comb lock: FALSE when the tree
    // was busy or the walk refused the list.
    BOOL Count(UINT32 offsetInComb, Vtree *pVtree, UINT32 *pNum, BOOL *pbUnused)
    {
        Mos_RC rc;
        MosFastlockGuard guard(&pComb->combFastLock);
        phyComb_GetToothListWithRefCounts(&pComb->phyComb, offsetInComb, pVtree, pNum, pBuildData, pbUnused, &rc);
        return rc == MOS_RC__SUCCESS;
    }

    // Handles one position. Teeth that can go without the partners are freed first; if the
    // position needs a synchronised clean, the primary runs it and a secondary sends a notice.
    // Each way out that leaves work behind clears bCleanOver.
    void Position(UINT32 toothInComb, Vtree *pVtree, BOOL bDeletePending)
    {
        const UINT32 offsetInComb = toothInComb * PHY_DEV__TOOTH_LBS;
        const VTreeId vtreeId = pVtree != nullptr ? pVtree->vtreeId : 0;
        BOOL bNeedSync = FALSE, bPrimary, bUnused = FALSE;
        UINT32 num = 0;
        {
            MosFastlockGuard guard(&pComb->combFastLock);
            if (!phyComb_CleanToothInComb(&pComb->phyComb, pVtree, bDeletePending, toothInComb,
                                          &pComb->pendingFreeTeeth, &bNeedSync)) {
                bCleanOver = FALSE;
            }
            bPrimary = pComb->combState == COMB_STATE__PRIMARY;
            if (bNeedSync && bPrimary && raidComb_IsMmDegraded(pComb, FALSE)) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Can't sync clean if in MM_DEGRADED - comb %lx, vtree %lx, tooth in comb %u",
                          pComb->combId, vtreeId, toothInComb);
                bCleanOver = FALSE;
                return;
            }
        }
        if (!bNeedSync) {
            return;
        }
        // A first count without holding off writers. It filters out positions with nothing unused,
        // so that neither the question to the primary nor the comb-wide elock is spent on them.
        if (!Count(offsetInComb, pVtree, &num, &bUnused)) {
            bCleanOver = FALSE;
            return;
        }
        // Nothing here is unused, so the position counts as done and bCleanOver is left alone.
        if (!bUnused) {
            return;
        }
        if (!bPrimary && !bAsked) {
            bAsked = TRUE;
            const Mos_RC rc = raidComb_IsSpareToothNotifAllowed(pComb, maxPendDelGen, &bAllowed);
            if (rc != MOS_RC__SUCCESS) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                          "clean is not over - skipping due to failure in getting permission to send notifications - comb %lx rc=%s",
                          pComb->combId, MOS_RC__GET_STR(rc));
                bStop = TRUE;
                bCleanOver = FALSE;
                return;
            }
        }
        if (!bPrimary && !bAllowed) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Skipping, not allowed to send notifications - comb %lx, vtree %lx, tooth in comb %u",
                      pComb->combId, vtreeId, toothInComb);
            bStop = TRUE;
            bCleanOver = FALSE;
            return;
        }
        // No write changes the teeth between the recount and the clean.
        if (pComb->pElock != nullptr) {
            elockComb_LockAll(pComb->pElock, TRUE);
        }
        // Counted again because a write may have taken or dropped teeth since the first count.
        // These are the counts handed to the synchronised clean; if nothing is unused any more,
        // the position needs no work.
        if (!Count(offsetInComb, pVtree, &num, &bUnused)) {
            bCleanOver = FALSE;
        } else if (bUnused) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Needs sync clean - comb %lx, vtree %lx, tooth in comb %u Primary: %s",
                      pComb->combId, vtreeId, toothInComb, bPrimary ? "Yes" : "No");
            if (!bPrimary) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Sending notification - comb %lx, vtree %lx, tooth in comb %u",
                          pComb->combId, vtreeId, toothInComb);
                raidComb_SendSpareToothNotif(pComb, offsetInComb);
                bCleanOver = FALSE; // the primary cleans; the next pass verifies
            } else if (raidComb_IsMmDegraded(pComb, TRUE)) {
                // Tested a second time because the comb lock was dropped after the first test, and
                // the state may have changed while the primary waited for the elock.
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Can't sync clean if in MM_DEGRADED - comb %lx, vtree %lx, tooth in comb %u",
                          pComb->combId, vtreeId, toothInComb);
                bCleanOver = FALSE;
            } else {
                // Not the I/O path, so a reverse rebuild reads the partner's list first.
                // bHardenRemote is FALSE, so the rebuild partner is not made to harden for each
                // position.
                const Mos_RC rc = raidComb_SyncedCleanToothListIntern(pComb, offsetInComb, FALSE, FALSE, pVtree,
                                                                      pBuildData, num);
                if (rc != MOS_RC__SUCCESS) {
                    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Synced clean tooth list failed - comb %lx, vtree %lx, tooth in comb %u rc: %s",
                              pComb->combId, vtreeId, toothInComb, MOS_RC__GET_STR(rc));
                    bCleanOver = FALSE;
                }
            }
        }
        // Every branch since the lock was taken has to reach this point. A return added in between
        // would leave the comb locked against writes.
        if (pComb->pElock != nullptr) {
            elockComb_UnlockAll(pComb->pElock, TRUE);
        }
    }
};

} // namespace

// The caller must hold a reference to the comb. FALSE means that another pass is needed. TRUE
// means either that the clean is finished and hardened, or, with *pbCombRemoved set, that the comb
// is gone; the caller's reference has then been given up and pComb must not be used or released.
BOOL raidComb_CleanComb(RaidComb *pComb, UINT64 maxPendDelGen, VtreeWriteBuildData *pBuildData, BOOL *pbCombRemoved)
{
    *pbCombRemoved = FALSE;
    // The container and the id are copied out because the removal path below still needs them when
    // pComb may no longer exist.
    Cont *pCont = pComb->pCont;
    const CombId combId = pComb->combId;
    MosTicks_Cnt start = mosTicks_GetCurrentTick();
    ContHead *pHead = cont_AcquireHead(pCont, COMBID__GET_MULTI_HEAD_ID(combId));
    if (pHead == nullptr) {
        return FALSE;
    }
    RaidCleanPass pass{pComb, maxPendDelGen, pBuildData};
    HeadItr itr;
    head_ItrInit(&itr);
    for (UINT32 c = 0; c < RAID__CLEAN_COLUMNS && !pass.bStop; c++) {
        if (c != 0 && c % RAID__CLEAN_YIELD_COLUMNS == 0) {
            mosUmt_YieldIfShould();
        }
        // One lookup per column, by the number of its first tooth, serves all teeth of that
        // column.
        Vtree *pVtree = head_ItrGetVtree(&itr, contHead_Get(pHead), c * RAID__CLEAN_TEETH_PER_COLUMN);
        BOOL bDeletePending = FALSE;
        // A column whose vtree stays is skipped and counts as done. A column without a vtree is
        // still walked, with bDeletePending FALSE, since teeth may be left there with no tree to
        // own them.
        if (pVtree != nullptr) {
            bDeletePending = contVtree_NeedDelete(contVtree_GetOwner(pVtree));
            if (!bDeletePending) {
                continue;
            }
            if (vtree_IsQuiesced(pVtree)) {
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Skipping vtree clean due to quiesced volumes - comb %lx, vtree %lx, tooth in comb %u",
                          combId, pVtree->vtreeId, c * RAID__CLEAN_TEETH_PER_COLUMN);
                // Unlike a vtree that stays, this one still has to be cleaned, so the pass cannot
                // count as over.
                pass.bCleanOver = FALSE;
                continue;
            }
        }
        for (UINT32 t = 0; t < RAID__CLEAN_TEETH_PER_COLUMN && !pass.bStop; t++) {
            // With 4 teeth per column, column 2 would cover teeth 8 to 11.
            const UINT32 toothInComb = c * RAID__CLEAN_TEETH_PER_COLUMN + t;
            pass.Position(toothInComb, pVtree, bDeletePending);
            // The time is checked after a position and not before it, so each slice handles at
            // least one position and the walk moves on even when single positions are slow.
            if (mosTicks_TicksToMillis(mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), start)) <
                RAID__CLEAN_COMB_MAX_MILLIS) {
                continue;
            }
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Exceed max time - comb %lx, vtree %lx, tooth in comb %u rc: %s",
                      combId, pVtree != nullptr ? pVtree->vtreeId : 0, toothInComb, MOS_RC__GET_STR(MOS_RC__TIMEOUT));
            // Dropping the reference around the yield gives a waiting removal of the comb the
            // chance to go ahead. The head and the iterator stay held, so the walk can resume at
            // the next tooth if the comb is still there.
            cont_ReleaseRaidComb(pCont, pComb);
            mosUmt_Yield();
            RaidComb *pAgain = cont_AcquireRaidComb(pCont, combId);
            if (pAgain != pComb) {
                // Gone, or another comb under the same id now.
                if (pAgain != nullptr) {
                    cont_ReleaseRaidComb(pCont, pAgain);
                }
                *pbCombRemoved = TRUE;
                head_ItrEnd(&itr, pCont);
                cont_ReleaseHead(pCont, pHead);
                MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb was removed - comb %lx", combId);
                return TRUE;
            }
            // The same comb is held again, so the reference given up above is replaced and a new
            // time slice begins.
            start = mosTicks_GetCurrentTick();
        }
    }
    head_ItrEnd(&itr, pCont);
    cont_ReleaseHead(pCont, pHead);
    // Teeth freed by an unfinished pass are not lost: they remain on the comb's pending list for a
    // later hardening.
    if (!pass.bCleanOver) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "clean is not over - comb %lx", combId);
        return FALSE;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "clean is over - comb %lx", combId);
    // Position puts freed teeth on the pending list without hardening them, so one hardening here
    // covers the whole pass. Unless it succeeds the clean is not reported as done, although every
    // position was settled.
    if (raidComb_HardenPendingFreeListIfNeeded(pComb) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "HardenPendingFreeList failed - comb %lx", combId);
        return FALSE;
    }
    return TRUE;
}
