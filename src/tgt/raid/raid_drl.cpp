// The dirty-region logs exchanged with the partner copy, and the range
// finder that walks a comb's dirty regions.
//
// The primary reads the partner's log (the partner merges its REBUILD log
// into ACTIVE and lists ACTIVE) and merges it into its own REBUILD log, so a
// rebuild copies what either side saw written; once the partner is in step
// it asks the partner to clear ACTIVE. A partner's reply is a peer's word:
// its length must match its count before a byte of it is converted or
// marked, and a malformed one fails the fetch without stopping this server.
#include <cstring>

#include "cont/cont.h"
#include "cont/cont_net.h"
#include "cont/cont_tgt.h"
#include "mos_assert.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "net_msg_types.h"
#include "raid/raid.h"
#include "tgt_conf/tgt_conf.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

namespace {

// The receive group that replies to every request in this file land in. raidDrlSend puts it in the
// request and raidComb_FreeRemoteDrlMsg hands the reply buffers back to it, so both must use the
// same value.
constexpr UINT32 kDrlGroup = CONT_NET__RECV_GROUP__TGT_IO_COPY;

// Reports a failed exchange to the container as a network hiccup of the partner, but only when the
// code is network-related. A comb without a container has nowhere to report, so the null check
// comes before anything else.
void raidDrlNetError(RaidComb *pComb, TgtId remoteTgtId, Mos_RC rc)
{
    if (pComb->pCont != nullptr && raid_IsNetworkRelatedError(rc)) {
        (void)cont_LogNetHiccup(pComb->pCont, remoteTgtId);
    }
}

// Sends one 100-byte request of msgType and waits for the reply.
Mos_RC raidDrlSend(PNet pNet, HNetCon hCon, NetRpcMsg *pMsg, UINT32 msgType, void *pReq, UINT32 reqLen)
{
    // On the way out the message context carries the request type; on the way back the same field
    // of the reply carries the partner's result code. Success from this function therefore only
    // means that a reply arrived, and callers must still read rpcRes.context.
    PNetRpcData pData = netMsgSndAsync_Init(pMsg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
    pData->context = msgType;
    pData->grpId = kDrlGroup;
    netIov_AddBuffer(&pData->iov, pReq, reqLen, NET_IOV_BUF_TYPE__STATIC);
    const Mos_RC rc = netRpc_SendRequest(pNet, hCon, pMsg, TRUE);
    // The request record lives on the caller's stack. Emptying the send vector here keeps the
    // message, which outlives this call, from still pointing at it.
    netIov_Reset(&pMsg->msgSnd.rpcReq.iov);
    return rc;
}

// The reply payload of at most cap bytes into pDst: its length, or
// cap + 1 when it is longer (nothing copied then).
UINT32 raidDrlCopyReply(const NetSmallIov *pIov, void *pDst, UINT32 cap)
{
    // The lengths are summed before any copying, so an oversized reply leaves pDst untouched. With
    // buffers of 100 and 60 bytes, a cap of 128 gives 160 > 128 and returns 129; a cap of 200
    // copies the second buffer to offset 100 and returns 160.
    UINT32 total = 0;
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
        total += (UINT32)pIov->buf[i].iov_len;
    }
    if (total > cap) {
        return cap + 1;
    }
    UINT8 *p = static_cast<UINT8 *>(pDst);
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
        memcpy(p, pIov->buf[i].iov_base, pIov->buf[i].iov_len);
        p += pIov->buf[i].iov_len;
    }
    return total;
}

// The partner's reply checked and read into the fine form pRsp: a reply
// shorter than its header, or of another length than its count gives, is
// refused before anything is converted.
Mos_RC raidDrlReadReply(RaidComb *pComb, TgtId remoteTgtId, const NetSmallIov *pIov, BOOL bFine,
                        TgtRsp_ReadCombFineDrl *pRsp)
{
    // A fine reply has the layout of pRsp and is copied straight into it, so pRsp must have room
    // for TGT_RSP__READ_COMB_FINE_DRL__SIZE bytes. An old reply has entries of another type, so it
    // goes into a temporary buffer first and is converted from there.
    const UINT32 cap = bFine ? TGT_RSP__READ_COMB_FINE_DRL__SIZE : (UINT32)sizeof(TgtRsp_ReadCombDrl);
    void *pDst = bFine ? pRsp : MOS_MEM_MALLOC(cap);
    const UINT32 len = raidDrlCopyReply(pIov, pDst, cap);
    UINT32 numOfBits = 0;
    // The count is read only once the header is known to have arrived; for a shorter reply it
    // stays 0 and serves just the trace below.
    if (len >= TGT_RSP__READ_COMB_DRL__HEADER) {
        memcpy(&numOfBits, pDst, sizeof(numOfBits));
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    // An exact match is required, not merely enough bytes. A count above the maximum makes
    // raid_DrlReplyLength return 0, which cannot equal a length that has already passed the header
    // check, so such a count is refused here as well.
    if (len < TGT_RSP__READ_COMB_DRL__HEADER || len != raid_DrlReplyLength(numOfBits, bFine)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Comb %lx, Failed to fetch remote DRL from %016lx - reply of %u bytes for %u entries (fine? %s)",
                  pComb->combId, remoteTgtId, len, numOfBits, bFine ? "TRUE" : "FALSE");
        rc = MOS_RC__INTERFACE_ERROR;
    } else if (bFine) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Got %d dirty bits from remote comb %lx", (int)numOfBits,
                  pComb->combId);
    } else {
        raidComb_ConvertOldDrlRspToNew(pRsp, static_cast<const TgtRsp_ReadCombDrl *>(pDst));
    }
    // Only the old form allocated pDst; for the fine form it is the caller's pRsp. The buffer is
    // released on the refused path too.
    if (!bFine) {
        mos_MemFree(pDst);
    }
    return rc;
}

} // namespace

// ---- Records and conversions --------------------------------------------------------------

UINT32 raid_DrlReplyLength(UINT32 numOfBits, BOOL bFine)
{
    // TOO_MANY is a marker rather than a count, so it is tested before the range check and stands
    // for a reply with no entries.
    if (numOfBits == TGT_MSG__READ_COMB_DRL__TOO_MANY) {
        return TGT_RSP__READ_COMB_DRL__HEADER;
    }
    // 0 means that no valid reply has this count. Returning before the multiplication also keeps a
    // huge count from wrapping around to a plausible length.
    if (numOfBits > TGT_MSG__READ_COMB_DRL__NUM_OF_BITS) {
        return 0;
    }
    const UINT32 entry = bFine ? (UINT32)sizeof(ReadCombFineDrl_Data) : (UINT32)sizeof(ReadCombDrl_Data);
    return TGT_RSP__READ_COMB_DRL__HEADER + numOfBits * entry;
}

// Rewrites a fine reply for a partner that knows only the old form. Each entry keeps its data
// member and loses the rest of the fine record; the count, including the TOO_MANY marker, passes
// through unchanged, and *pOldLen receives the number of bytes to send.
void raidComb_ConvertNewDrlRspToOld(const TgtRsp_ReadCombFineDrl *pNew, TgtRsp_ReadCombDrl *pOld, UINT32 *pOldLen)
{
    const UINT32 n = pNew->numOfBits;
    MOS_ASSERT(n == TGT_MSG__READ_COMB_DRL__TOO_MANY || n <= TGT_MSG__READ_COMB_DRL__NUM_OF_BITS);
    pOld->numOfBits = n;
    pOld->readCombDrlDataSize = sizeof(ReadCombDrl_Data);
    // With the marker there are no entries to copy, and using it as a loop bound would run off
    // both arrays.
    const UINT32 entries = n == TGT_MSG__READ_COMB_DRL__TOO_MANY ? 0 : n;
    for (UINT32 i = 0; i < entries; i++) {
        pOld->data[i] = pNew->data[i].data;
    }
    *pOldLen = raid_DrlReplyLength(n, FALSE);
}

// The reverse of raidComb_ConvertNewDrlRspToOld. An old entry has no fine detail, so those members
// come out as zero; the reader has to be told separately that they mean nothing, which
// raidComb_FetchRemoteDrl does by passing *pbSecFineDrlSupported to phyComb_SetBits.
void raidComb_ConvertOldDrlRspToNew(TgtRsp_ReadCombFineDrl *pNew, const TgtRsp_ReadCombDrl *pOld)
{
    const UINT32 n = pOld->numOfBits;
    // This condition is a precondition of the caller. On the network path raidDrlReadReply has
    // already refused other counts, so a peer's bad count becomes an error code there instead of
    // reaching this assert.
    MOS_ASSERT(n == TGT_MSG__READ_COMB_DRL__TOO_MANY || n <= TGT_MSG__READ_COMB_DRL__NUM_OF_BITS);
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Converting old DRL message to new. Number of bits: %d", (int)n);
    const UINT32 entries = n == TGT_MSG__READ_COMB_DRL__TOO_MANY ? 0 : n;
    for (UINT32 i = 0; i < entries; i++) {
        ReadCombFineDrl_Data *pEntry = &pNew->data[i];
        // Clearing comes before the assignment because pNew is typically fresh heap memory, and
        // members the old form cannot fill would otherwise hold leftovers.
        memset(pEntry, 0, sizeof(*pEntry));
        pEntry->data = pOld->data[i];
    }
    pNew->numOfBits = n;
    pNew->readCombDrlDataSize = sizeof(ReadCombFineDrl_Data);
}

// ---- The primary's requests ----------------------------------------------------------------

Mos_RC raidComb_CreateAndSendGetRemoteDrl(RaidComb *pComb, PNet pNet, HNetCon hCon, NetRpcMsg *pMsg, BOOL bAllTeeth,
                                          UINT32 msgType)
{
    // The whole record is zeroed first so that members not set below go out as zero rather than as
    // stack contents.
    TgtReq_ReadCombDrl req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.combGenNum = raidComb_GetCombGenNum(pComb, TRUE);
    // The old form has no such request: its partner takes a set field as a
    // broken request.
    req.bAllTeeth = bAllTeeth && msgType == TGT_MSG_TYPE__READ_COMB_FINE_DRL ? 1 : 0;
    return raidDrlSend(pNet, hCon, pMsg, msgType, &req, sizeof(req));
}

// Ends a message after raidDrlSend, whether or not the send worked. Reply buffers belong to the
// receive group and must go back to it before the message that refers to them is destroyed; a
// message without a reply has none to return.
void raidComb_FreeRemoteDrlMsg(PNet pNet, NetRpcMsg *pMsg)
{
    if (pMsg->msgSnd.rpcRes.iov.numOfUsedBuffers != 0) {
        netRecvGroup_FreeBuffer(net_GetRecvGroup(pNet, kDrlGroup), kDrlGroup, &pMsg->msgSnd.rpcRes.iov);
    }
    netMsgSndAsync_Destroy(pMsg);
}

// Fetches the partner's log over hCon and merges it into the REBUILD log. The fine request is
// tried first, and a partner that does not know it is asked again in the old form. The connection
// stays the caller's to release. If the exchange fails or the reply is refused, the zero and
// no-tooth outputs are not written, so callers must initialise them.
Mos_RC raidComb_FetchRemoteDrl(RaidComb *pComb, PNet pNet, HNetCon hCon, TgtId remoteTgtId, BOOL bAllTeeth,
                               UINT32 interestingToothInComb, BOOL *pbIsAllZero, BOOL *pbInterestingBitSetNoTooth,
                               BOOL *pbBitSetNoTooth, BOOL *pbSecFineDrlSupported, UINT8 *pNonExistTeethBitArr)
{
    *pbSecFineDrlSupported = TRUE;
    NetRpcMsg msg;
    Mos_RC rc = raidComb_CreateAndSendGetRemoteDrl(pComb, pNet, hCon, &msg, bAllTeeth,
                                                   TGT_MSG_TYPE__READ_COMB_FINE_DRL);
    // The send itself succeeded here; it is the partner that answered that it does not know the
    // message type. Other partner errors do not trigger the retry and are handled below.
    if (rc == MOS_RC__SUCCESS && msg.msgSnd.rpcRes.context == MOS_RC__UNKNOWN_MSG) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                  "Fine DRL request unsupported in remote TGT %016lx. Assuming older version.", remoteTgtId);
        // The message object is reused for the second request, so the first reply's buffers and
        // state must be released before it is initialised again.
        raidComb_FreeRemoteDrlMsg(pNet, &msg);
        *pbSecFineDrlSupported = FALSE;
        // The old form cannot ask for every tooth (its record requires 0 and
        // an old peer lists all its dirty teeth anyway): a rebuild asking all
        // of an old partner must not end this process.
        rc = raidComb_CreateAndSendGetRemoteDrl(pComb, pNet, hCon, &msg, FALSE, TGT_MSG_TYPE__READ_COMB_BM);
    }
    // Remembered separately because rc is about to be replaced by the partner's own result, and
    // the trace below needs to tell a failed send from a request the partner rejected.
    const BOOL bSent = rc == MOS_RC__SUCCESS;
    if (bSent) {
        rc = (Mos_RC)msg.msgSnd.rpcRes.context;
    }
    if (rc != MOS_RC__SUCCESS) {
        raidDrlNetError(pComb, remoteTgtId, rc);
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, Failed to fetch remote DRL from %016lx - %s. RC: %s",
                  pComb->combId, remoteTgtId, bSent ? "Failed to get response" : "Failed to send request",
                  MOS_RC__GET_STR(rc));
        raidComb_FreeRemoteDrlMsg(pNet, &msg);
        return rc;
    }
    // Allocated on the heap at full size for the maximum number of entries, since raidDrlReadReply
    // may copy up to that many bytes into it. It is freed after the merge on success and failure
    // alike.
    TgtRsp_ReadCombFineDrl *pRsp =
        static_cast<TgtRsp_ReadCombFineDrl *>(MOS_MEM_MALLOC(TGT_RSP__READ_COMB_FINE_DRL__SIZE));
    rc = raidDrlReadReply(pComb, remoteTgtId, &msg.msgSnd.rpcRes.iov, *pbSecFineDrlSupported, pRsp);
    // raidDrlReadReply has copied out what it needs, so the network buffers go back before the
    // merge rather than being held during it.
    raidComb_FreeRemoteDrlMsg(pNet, &msg);
    if (rc == MOS_RC__SUCCESS) {
        *pbBitSetNoTooth = FALSE;
        if (pbInterestingBitSetNoTooth != nullptr) {
            *pbInterestingBitSetNoTooth = FALSE;
        }
        *pbIsAllZero = pRsp->numOfBits == 0;
        // An empty log needs no merge. When phyComb_SetBits fails the partner's regions were not
        // all recorded, so the fetch is reported as failed even though the exchange itself worked.
        if (!*pbIsAllZero &&
            !phyComb_SetBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__REBUILD, pRsp, interestingToothInComb,
                             pbInterestingBitSetNoTooth, pbBitSetNoTooth, *pbSecFineDrlSupported,
                             pNonExistTeethBitArr)) {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW,
                      "Comb %lx, Failed to fetch remote DRL from %016lx - Failed to set bits", pComb->combId,
                      remoteTgtId);
            rc = MOS_RC__IO_HARD_ERROR;
        }
    }
    mos_MemFree(pRsp);
    return rc;
}

// Wraps raidComb_FetchRemoteDrl with the container's own connection to the partner and reduces the
// result to a BOOL. Without a connection it returns FALSE and writes no output at all, not even
// *pbSecFineDrlSupported.
BOOL raidComb_GetRemoteDrl(Cont *pCont, RaidComb *pComb, TgtId remoteTgtId, BOOL bAllTeeth,
                           UINT32 interestingToothInComb, BOOL *pbIsAllZero, BOOL *pbInterestingBitSetNoTooth,
                           BOOL *pbBitSetNoTooth, BOOL *pbSecFineDrlSupported, UINT8 *pNonExistTeethBitArr)
{
    ContTgt *pTgt = nullptr;
    const HNetCon hCon = cont_AcquireTgtCon(pCont, remoteTgtId, &pTgt);
    if (hCon == NET_CON__INVALID_HCON) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, Failed to fetch remote DRL from %016lx - Invalid hCon",
                  pComb->combId, remoteTgtId);
        return FALSE;
    }
    const Mos_RC rc = raidComb_FetchRemoteDrl(pComb, &pCont->contNet.net, hCon, remoteTgtId, bAllTeeth,
                                              interestingToothInComb, pbIsAllZero, pbInterestingBitSetNoTooth,
                                              pbBitSetNoTooth, pbSecFineDrlSupported, pNonExistTeethBitArr);
    // Pairs with the acquire above and runs whatever the fetch returned. The invalid-connection
    // path returns earlier because nothing was acquired there.
    cont_ReleaseTgtCon(pCont, remoteTgtId);
    return rc == MOS_RC__SUCCESS;
}

// Asks the partner to clear its log. Success needs three things: the request was sent, the partner
// reported success, and the reply carried no payload. A reset has nothing to return, so a reply
// with data is treated as a protocol error.
Mos_RC raidComb_SendResetRemoteDrl(RaidComb *pComb, PNet pNet, HNetCon hCon)
{
    TgtReq_ResetCombDrl req;
    memset(&req, 0, sizeof(req));
    req.combId = pComb->combId;
    req.combGenNum = raidComb_GetCombGenNum(pComb, TRUE);
    NetRpcMsg msg;
    Mos_RC rc = raidDrlSend(pNet, hCon, &msg, TGT_MSG_TYPE__RESET_COMB_BM, &req, sizeof(req));
    if (rc == MOS_RC__SUCCESS) {
        rc = (Mos_RC)msg.msgSnd.rpcRes.context;
        if (rc == MOS_RC__SUCCESS && msg.msgSnd.rpcRes.iov.numOfUsedBuffers != 0) {
            rc = MOS_RC__INTERFACE_ERROR;
        }
    }
    // Every path comes through here, including a failed send, so the message and any unexpected
    // payload are released.
    raidComb_FreeRemoteDrlMsg(pNet, &msg);
    return rc;
}

// ---- The partner's side -------------------------------------------------------------------

BOOL raidComb_ReadDrl(RaidComb *pComb, TgtRsp_ReadCombFineDrl *pRsp, BOOL bIsFine)
{
    // The count is zeroed before the read so that pRsp starts out as an empty list rather than
    // with whatever the buffer held.
    pRsp->numOfBits = 0;
    if (!phyComb_GetBothDrl(&pComb->phyComb, pRsp, bIsFine)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, Failed to read DRL for the primary", pComb->combId);
        return FALSE;
    }
    return TRUE;
}

// Clears the ACTIVE log of this copy for the primary. The REBUILD log is not touched here.
BOOL raidComb_ResetDrl(RaidComb *pComb)
{
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_MED, "Reset remote Drl %lx", pComb->combId);
    return phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__ACTIVE, TRUE);
}

// ---- The primary's upkeep of both logs ------------------------------------------------------

namespace {

// A PRIMARY comb with a NORMAL partner that was asked to clean or has
// waited long enough. Caller holds the comb lock.
BOOL raidRemoteCleanupDue(RaidComb *pComb)
{
    return pComb->combState == COMB_STATE__PRIMARY && pComb->pRebuild->combRaidState == COMB_RAID_STATE__NORMAL &&
           (pComb->bRequireRemoteCleanup || pComb->forceRemoteDrlCounter > RAID__REMOTE_DRL_CLEANUP_ROUNDS);
}

// Takes or releases the comb's extent lock for the cleanup. Both directions skip a comb that has
// no such lock, so a lock and unlock pair stays balanced as long as pElock does not change in
// between.
void raidLockCombZero(RaidComb *pComb, BOOL bLock)
{
    if (pComb->pElock == nullptr) {
        return;
    }
    Elock *pElock = cont_GetElock(pComb->pCont);
    if (bLock) {
        elockComb_Lock(pComb->pElock, pElock, TRUE, 0, 0);
    } else {
        elockComb_Unlock(pComb->pElock, pElock, TRUE, 0, 0);
    }
}

// The cleanup over hCon, or with pConCont over the server's connection to
// the partner, taken once the cleanup is known to be due.
void raidRemoteCleanup(RaidComb *pComb, struct _Cont *pConCont, PNet pNet, HNetCon hCon)
{
    // Runs in two stages. The cheap test under the fast lock settles most rounds without touching
    // the extent lock or the network; only when it is due is the extent lock taken and the test
    // repeated. The fast lock is not held across the network exchange, while the extent lock is
    // held until the end.
    BOOL bDue;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        // Counted here and not in raidRemoteCleanupDue, because that test runs twice and would
        // otherwise count one round double.
        pComb->forceRemoteDrlCounter++;
        bDue = raidRemoteCleanupDue(pComb);
    }
    if (!bDue) {
        return;
    }
    raidLockCombZero(pComb, TRUE);
    {
        // The fast lock was dropped before waiting for the extent lock, so the comb may have
        // changed state or another thread may have finished the cleanup meanwhile. Only this
        // second answer counts, and giving up here must release the extent lock.
        MosFastlockGuard guard(&pComb->combFastLock);
        bDue = raidRemoteCleanupDue(pComb);
    }
    if (!bDue) {
        raidLockCombZero(pComb, FALSE);
        return;
    }
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx require remote DRL cleanup", pComb->combId);
    const TgtId remote = raidComb_GetRaidTgtId(pComb, TRUE);
    ContTgt *pTgt = nullptr;
    // With a container the connection is acquired here and so must be released below; with a
    // caller's hCon it is only borrowed.
    if (pConCont != nullptr) {
        pNet = &pConCont->contNet.net;
        hCon = cont_AcquireTgtCon(pConCont, remote, &pTgt);
    }
    // Starts as FALSE so that a failed fetch or a missing connection is never taken for an empty
    // partner log.
    BOOL bIsAllZero = FALSE;
    if (hCon == NET_CON__INVALID_HCON) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, Failed to fetch remote DRL from %016lx - Invalid hCon",
                  pComb->combId, remote);
    } else {
        // These outputs are required by the fetch but not used here; the interesting-tooth output
        // may be null, as no particular tooth is asked about.
        BOOL bNoTooth = FALSE;
        BOOL bFine = FALSE;
        (void)raidComb_FetchRemoteDrl(pComb, pNet, hCon, remote, FALSE, RAID__NO_INTERESTING_TOOTH, &bIsAllZero,
                                      nullptr, &bNoTooth, &bFine, nullptr);
    }
    // A partner whose log is already empty needs no reset request. Otherwise bIsAllZero turns TRUE
    // only once the partner has confirmed the reset, so from here on it means that the partner's
    // log is known to be empty.
    if (!bIsAllZero) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Going to clean remote DRL for comb %lx", pComb->combId);
        if (hCon != NET_CON__INVALID_HCON && raidComb_SendResetRemoteDrl(pComb, pNet, hCon) == MOS_RC__SUCCESS) {
            bIsAllZero = TRUE;
        } else {
            MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Remote DRL cleanup for comb %lx failed", pComb->combId);
        }
    }
    if (pConCont != nullptr && hCon != NET_CON__INVALID_HCON) {
        cont_ReleaseTgtCon(pConCont, remote);
    }
    // What was merged is not needed while the partner is in step.
    if (!phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__REBUILD, TRUE)) {
        MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_LOW, "Comb %lx, Failed to reset rebuild DRL after remote cleanup",
                  pComb->combId);
    }
    // The flags and the counter are cleared together, under the fast lock that their readers take.
    // If the partner's log may still hold bits they stay as they were, so the next call finds the
    // cleanup due again while the states still allow it.
    if (bIsAllZero) {
        MosFastlockGuard guard(&pComb->combFastLock);
        pComb->bRequireRemoteCleanup = FALSE;
        pComb->pRebuild->bFetchRemoteDrl = FALSE;
        pComb->pRebuild->bRemoteDrlBitSetNoTooth = FALSE;
        pComb->forceRemoteDrlCounter = 0;
    }
    raidLockCombZero(pComb, FALSE);
}

} // namespace

namespace {

// The I/O path's fetch over hCon, or with pConCont over the server's
// connection to the partner.
void raidDrlDuringIo(RaidComb *pComb, struct _Cont *pConCont, PNet pNet, HNetCon hCon, UINT32 offsetInComb,
                     BOOL *pbNeedToClean)
{
    // Decides whether an I/O at offsetInComb must first deal with regions only the partner knows
    // to be dirty. The flags are read under the fast lock, the fetch runs without it, and the
    // result is stored under it again.
    RaidCombProt *pSec = pComb->pRebuild;
    BOOL bFetch;
    BOOL bNoTooth;
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        bFetch = pSec->bFetchRemoteDrl;
        bNoTooth = pSec->bRemoteDrlBitSetNoTooth;
    }
    *pbNeedToClean = FALSE;
    // bNoTooth alone is enough to fetch again: an earlier merge met dirty bits whose tooth does
    // not exist here, and whether that concerns this I/O depends on the tooth it addresses, which
    // is only known now.
    if (!bFetch && !bNoTooth) {
        return;
    }
    const TgtId remote = raidComb_GetRaidTgtId(pComb, TRUE);
    // Names the tooth this I/O falls in, so that the merge can say whether that one, and not just
    // some other tooth, was among the missing.
    const UINT32 toothInComb = phyComb_ToothInCombOf(offsetInComb);
    BOOL bIsAllZero = FALSE;
    BOOL bInteresting = FALSE;
    BOOL bBitSetNoTooth = FALSE;
    BOOL bFine = FALSE;
    BOOL bOk;
    if (pConCont != nullptr) {
        bOk = raidComb_GetRemoteDrl(pConCont, pComb, remote, FALSE, toothInComb, &bIsAllZero, &bInteresting,
                                    &bBitSetNoTooth, &bFine, nullptr);
    } else {
        bOk = raidComb_FetchRemoteDrl(pComb, pNet, hCon, remote, FALSE, toothInComb, &bIsAllZero, &bInteresting,
                                      &bBitSetNoTooth, &bFine, nullptr) == MOS_RC__SUCCESS;
    }
    // With the partner's log unknown, the tooth must be assumed to need cleaning. The flags are
    // left alone, so the next I/O tries the fetch again.
    if (!bOk) {
        *pbNeedToClean = TRUE;
        return;
    }
    // The interesting tooth being missing is one case of any tooth being missing, so the first
    // flag without the second would mean the merge contradicts itself.
    MOS_ASSERT_DESC(!bInteresting || bBitSetNoTooth, "interesting tooth missing without any tooth missing");
    {
        MosFastlockGuard guard(&pComb->combFastLock);
        // The log has been merged, so later I/Os skip the fetch unless a bit was found without a
        // tooth. In that case the second flag keeps them coming back here.
        pSec->bFetchRemoteDrl = FALSE;
        pSec->bRemoteDrlBitSetNoTooth = bBitSetNoTooth;
    }
    *pbNeedToClean = bInteresting;
}

} // namespace

// The result code is always success. A failed fetch shows up only as *pbNeedToClean being TRUE, so
// callers must look at that output.
Mos_RC raidComb_HandleRemoteDrlDuringIo(RaidComb *pComb, UINT32 offsetInComb, BOOL *pbNeedToClean)
{
    raidDrlDuringIo(pComb, pComb->pCont, nullptr, NET_CON__INVALID_HCON, offsetInComb, pbNeedToClean);
    return MOS_RC__SUCCESS;
}

Mos_RC raidComb_HandleRemoteDrlDuringIoOn(RaidComb *pComb, PNet pNet, HNetCon hCon, UINT32 offsetInComb,
                                          BOOL *pbNeedToClean)
{
    raidDrlDuringIo(pComb, nullptr, pNet, hCon, offsetInComb, pbNeedToClean);
    return MOS_RC__SUCCESS;
}

void raidComb_ResetRemoteDrl(struct _Cont *pCont, RaidComb *pComb)
{
    raidRemoteCleanup(pComb, pCont, nullptr, NET_CON__INVALID_HCON);
}

void raidComb_ResetRemoteDrlOn(RaidComb *pComb, PNet pNet, HNetCon hCon)
{
    raidRemoteCleanup(pComb, nullptr, pNet, hCon);
}

// Clears this comb's ACTIVE log when no activity forbids it. The first check avoids locking
// everything for a comb that is plainly busy; the second, made with all extent locks held, is the
// one that decides, since I/O may have started in between.
void raidComb_ResetDrlOnQuiet(RaidComb *pComb)
{
    if (!raidComb_IsResetBitsAllowed(pComb, FALSE, TRUE)) {
        return;
    }
    if (pComb->pElock != nullptr) {
        elockComb_LockAll(pComb->pElock, FALSE);
    }
    if (raidComb_IsResetBitsAllowed(pComb, FALSE, TRUE)) {
        MOS_ASSERT_DESC(phyComb_ResetEntireBits(&pComb->phyComb, PHY_DEV_DRL_TYPE__ACTIVE, FALSE),
                        "quiet reset of the active log failed");
    }
    if (pComb->pElock != nullptr) {
        elockComb_UnlockAll(pComb->pElock, FALSE);
    }
}

// ---- The range finder ----------------------------------------------------------------------

RebuildDrlType raid_GetFineDrlType(void)
{
    const UINT64 type = tgtInitParam_G.rebuildDrlType;
    return type >= REBUILD_DRL_TYPE_CONSECUTIVE ? REBUILD_DRL_TYPE_CONSECUTIVE : (RebuildDrlType)type;
}

// Moves pItr to the next dirty LB and reports how much to copy from there. A range stays within
// one tooth. FALSE means no dirty region is left, and *pReadSizeLbs is then not written. The
// iterator stays at the start of the range, so the caller must skip over it before asking again.
BOOL raidComb_FindNextRange(RaidComb *pComb, UINT32 maxReadSizeLbs, UINT32 grnSizeLbs, UINT32 *pReadSizeLbs,
                            PhyCombItr *pItr, BOOL bCheckBothDrls, BOOL bAllDirtyIfTooDirty)
{
    PhyComb *pPhy = &pComb->phyComb;
    const RebuildDrlType type = raid_GetFineDrlType();
    BOOL bFine = grnSizeLbs < PHY_DEV__TOOTH_LBS;
    BOOL bAllDirty = FALSE;
    // FIRST_LAST sizes a range from real dirty bits only: answered with the
    // iterator's own offset on a too-dirty tooth, it would look for the
    // last dirty LB past an offset that may lie beyond every dirty one.
    const BOOL bReturnCurrent = bAllDirtyIfTooDirty && type != REBUILD_DRL_TYPE_FIRST_LAST;
    if (!phyComb_FindNextDirtyLb(pPhy, pItr, bCheckBothDrls, bReturnCurrent, &bFine, &bAllDirty)) {
        return FALSE;
    }
    // A caller that did not ask for the shortcut gets its ranges sized from the recorded bits,
    // whatever the search said about the tooth.
    if (!bAllDirtyIfTooDirty) {
        bAllDirty = FALSE;
    }
    const UINT32 offset = pItr->offsetInTooth;
    const UINT32 rest = PHY_DEV__TOOTH_LBS - offset;
    // The rest of the tooth is the default size, and it stands whenever fine ranges are disabled,
    // the tooth is not tracked finely, or it counts as wholly dirty.
    UINT32 size = rest;
    if (!tgtInitParam_G.bAllowFineDrl) {
        MOS_ASSERT_DESC(offset == 0, "whole-tooth range not at a tooth start");
    } else if (bFine) {
        switch (type) {
        case REBUILD_DRL_TYPE_FIRST_LAST: {
            // The last dirty LB is the start of its granule, hence the added granularity. With
            // offset 16, granularity 8 and last 40 the size is 40 + 8 - 16 = 32, covering LBs 16
            // to 47. Clean granules in between are copied too, in exchange for a single I/O per
            // tooth.
            const UINT32 last = phyComb_FindLastDirtyLb(pPhy, pItr, rest, bCheckBothDrls);
            MOS_ASSERT_DESC(last >= offset, "last dirty LB before the range");
            size = last + grnSizeLbs - offset;
            MOS_ASSERT_DESC(size <= rest, "dirty range past its tooth");
            bAllDirty = FALSE;
            break;
        }
        case REBUILD_DRL_TYPE_GRN:
            // Copies one granule per call, so a long dirty run takes several calls; a too-dirty
            // tooth is taken in one piece instead.
            size = bAllDirty ? rest : phyComb_GetGranularity(pPhy);
            break;
        default:
            // Uses the same arithmetic as FIRST_LAST, but the range ends with the consecutive
            // dirty run, so clean granules after it are not copied and a later run becomes a range
            // of its own.
            if (!bAllDirty) {
                const UINT32 last = phyComb_FindLastConsecutiveDirtyLb(pPhy, pItr, rest, bCheckBothDrls);
                MOS_ASSERT_DESC(last >= offset, "dirty run ends before the range");
                size = last + grnSizeLbs - offset;
                MOS_ASSERT_DESC(size <= rest, "dirty range past its tooth");
            }
            break;
        }
    }
    // The range is not cut down to the caller's limit; a caller must pass a maximum that covers
    // the largest range it can get, as raidComb_GetDirtyCapacity does with a whole tooth.
    MOS_ASSERT_DESC(size <= maxReadSizeLbs, "dirty range larger than the read");
    MOS_TRACE(MOS_COMP_TGT_RAID, MOS_FREQ_HIGH,
              "Read size in LBs is: %d, fine? %s, considered all dirty? %s, granularity: %d", (int)size,
              bFine ? "TRUE" : "FALSE", bAllDirty ? "TRUE" : "FALSE", (int)grnSizeLbs);
    *pReadSizeLbs = size;
    return TRUE;
}

void raidComb_GetDirtyCapacity(RaidComb *pComb, RudTgtRsp_CombDirtyInfo *pInfo)
{
    // The totals are zeroed before the state check, so a comb that is skipped reports nothing
    // dirty instead of stale figures.
    pInfo->combId = pComb->combId;
    pInfo->dirtyCapacityLBs = 0;
    pInfo->dirtyIOs = 0;
    MosFastlockGuard guard(&pComb->combFastLock);
    // A primary with its partner in step has nothing to rebuild, even if its logs hold bits, and a
    // comb that was never initialised has no logs worth walking.
    if ((pComb->combState == COMB_STATE__PRIMARY && pComb->pRebuild->combRaidState == COMB_RAID_STATE__NORMAL) ||
        !raidComb_WasCombInit(pComb, FALSE)) {
        return;
    }
    // Matches the choice raidComb_FindNextRange makes itself, so the estimate splits the comb
    // according to the configured range type.
    const BOOL bAllDirtyIfTooDirty = raid_GetFineDrlType() != REBUILD_DRL_TYPE_FIRST_LAST;
    const UINT32 grn = phyComb_GetGranularity(&pComb->phyComb);
    PhyCombItr itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
    phyComb_StartIter(&pComb->phyComb, &itr);
    UINT32 size = 0;
    // Walks both logs with the same range finder, under the fast lock for the whole walk. Ranges
    // of 8 and 32 LBs, for example, add up to dirtyCapacityLBs 40 and dirtyIOs 2.
    while (raidComb_FindNextRange(pComb, PHY_DEV__TOOTH_LBS, grn, &size, &itr, TRUE, bAllDirtyIfTooDirty)) {
        MOS_ASSERT_DESC(size != 0, "empty dirty range");
        pInfo->dirtyCapacityLBs += size;
        pInfo->dirtyIOs++;
        // Advances by exactly the size just counted. A zero size would leave the iterator in place
        // and the loop without an end, which is why it is asserted above.
        phyComb_SkipNextLb(&pComb->phyComb, &itr, size);
    }
    // Closes the walk opened by phyComb_StartIter. The early return above happens before the
    // iterator is started and needs no such call.
    phyComb_EndItr(&pComb->phyComb, &itr);
}
