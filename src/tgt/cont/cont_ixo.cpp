/*
 * Runs a uthread that keeps one connection to the local agent and, round by round, asks it about
 * each device path, then hands the answers to the device managers and the RAID controller list.
 * contIxo_Init starts that uthread; its loop turns until contIxo_Abort sets bAbort, then
 * disconnects through contIxo_Destroy. Media and LED requests share contIxo_Exchange, which reads
 * the atomically published hCon, so a caller finds either no connection or a prepared one. The
 * metadata buffer and roundRaidCtrl have no lock and rely on the poller being their one user.
 */
#include "cont/cont_ixo.h"

#include <unistd.h>

#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "net/net_rpc.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CONT_IXO__LOCK_ID 0

void contIxo_GetIxoHost(NetCon_RemoteHosts *pHost)
{
    memset(pHost, 0, sizeof(*pHost));
    pHost->numOfSocketPerIp = 1;
    pHost->hostsCount = 1;
    pHost->port = CONT_IXO__PORT;
    pHost->maxNumHosts = NET_CON__MAX_NUM_OF_IP_PER_HOST;
    snprintf(pHost->hosts[0], sizeof(pHost->hosts[0]), "%s", CONT_IXO__HOST);
}

// Call this only while hCon is invalid: the store below would overwrite an existing handle without
// disconnecting it.
Mos_RC contIxo_Connect(ContIxo *pIxo)
{
    PNet pNet = &pIxo->pCont->contNet.net;
    NetCon_RemoteHosts host;
    contIxo_GetIxoHost(&host);
    const HNetCon hCon = net_AllocClientConList(pNet, CONT_IXO__CON_ID, NET_OWNER_TYPE__IXO,
                                                &pIxo->pCont->contNet.netConCB, &host, nullptr);
    if (hCon == NET_CON__INVALID_HCON) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Alloc client for IXO con failed");
        return MOS_RC__ERROR;
    }
    (void)net_SetConIndependentId(pNet, hCon, (UINT64)getpid() + CONT_IXO__INDEPENDENT_ID_BASE);
    // Published before connecting starts, so if net_Connect fails the handle stays and the loop
    // retries on it instead of allocating another. The release order pairs with the acquire loads,
    // making the independent id visible along with the handle.
    __atomic_store_n(&pIxo->hCon, hCon, __ATOMIC_RELEASE);
    // Connecting goes on in the background: an agent that starts later is
    // found by the poller's next round.
    if (!net_Connect(pNet, hCon, FALSE)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Connect to IXO failed");
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

// Read once per turn of the loop, so an abort during a round is noticed only after that round and
// the sleep behind it.
BOOL contIxo_ShouldAbort(ContIxo *pIxo)
{
    MosFastlockGuard guard(&pIxo->fastLock);
    return pIxo->bAbort;
}

// Neither wakes the poller nor waits for it; *pIxo must stay valid until the loop has returned.
void contIxo_Abort(ContIxo *pIxo)
{
    MosFastlockGuard guard(&pIxo->fastLock);
    pIxo->bAbort = TRUE;
}

// One request to the agent, blocking for at most one period of q: the
// agent's code, or the exchange's failure. The reply's first replyRoom bytes
// go to pReply (may be NULL), its whole length to *pReplyLen.
static Mos_RC contIxo_Exchange(ContIxo *pIxo, UINT32 msgType, const void *pBody, UINT32 bodyLen, MosTimerQ_ID q,
                               UINT8 *pReply, UINT32 replyRoom, UINT32 *pReplyLen)
{
    *pReplyLen = 0;
    const HNetCon hCon = __atomic_load_n(&pIxo->hCon, __ATOMIC_ACQUIRE);
    if (hCon == NET_CON__INVALID_HCON) {
        return MOS_RC__NOT_CONN;
    }
    PNet pNet = &pIxo->pCont->contNet.net;
    NetRpcMsg msg;
    PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
    pData->context = msgType;
    pData->grpId = CONT_IXO__RECV_GROUP;
    netIov_AddBuffer(&pData->iov, const_cast<void *>(pBody), bodyLen, NET_IOV_BUF_TYPE__STATIC);
    Mos_RC rc = netRpc_SendRequestWithTO(pNet, hCon, &msg, TRUE, q);
    if (rc == MOS_RC__SUCCESS) {
        // The exchange worked, so the agent's own code now becomes the result; it may still be an
        // error.
        rc = (Mos_RC)msg.msgSnd.rpcRes.context;
        PNetSmallIov pIov = &msg.msgSnd.rpcRes.iov;
        for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
            const NetIovBuf *pBuf = netIov_lGet(pIov, i);
            const UINT32 len = (UINT32)pBuf->iov_len;
            // Without this test replyRoom - *pReplyLen would wrap once the length has passed the
            // room. With room for 5850 bytes and buffers of 4096 and 2000, the copies are 4096 and
            // 1754, while *pReplyLen ends at 6096.
            if (pReply != nullptr && *pReplyLen < replyRoom) {
                const UINT32 take = len < replyRoom - *pReplyLen ? len : replyRoom - *pReplyLen;
                memcpy(pReply + *pReplyLen, pBuf->iov_base, take);
            }
            *pReplyLen += len;
        }
        // Must come after the copying, which reads from these buffers. It also runs when the agent
        // answered with an error code.
        contNet_FreeBufferIov(pIxo->pCont, pIov);
    }
    netIov_Reset(&msg.msgSnd.rpcReq.iov); // the body stays the caller's
    netMsgSndAsync_Destroy(&msg);
    return rc;
}

Mos_RC contIxo_GetMediaInfo(ContIxo *pIxo, const CHAR_A *devPath, MosMedia_Metadata *pMetadata,
                            MosMedia_RaidController *pRaidCtrl)
{
    UINT8 *pReply = static_cast<UINT8 *>(MOS_MEM_MALLOC(CONT_IXO__MEDIA_REPLY_LEN));
    UINT32 replyLen = 0;
    // The path travels with its terminating zero: "/dev/sda" is sent as 9 bytes.
    Mos_RC rc = contIxo_Exchange(pIxo, IXO_MSG_TYPE__GET_MEDIA_INFO, devPath, (UINT32)strlen(devPath) + 1,
                                 CONT_IXO__MEDIA_TIMEOUT, pReply, CONT_IXO__MEDIA_REPLY_LEN, &replyLen);
    // A reply that says SUCCESS but lacks a record is a failed query of this
    // device: the records are taken only when both are there.
    if (rc == MOS_RC__SUCCESS && replyLen < CONT_IXO__MEDIA_REPLY_LEN) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Get device metadata reply of %u bytes for %s", replyLen, devPath);
        rc = MOS_RC__INTERFACE_ERROR;
    }
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Get device metadata request failed: %s", MOS_RC__GET_STR(rc));
        mos_MemFree(pReply);
        return rc;
    }
    // Both records are completely filled here. A longer reply gets this far too, its surplus
    // already dropped by contIxo_Exchange.
    memcpy(pMetadata, pReply, sizeof(*pMetadata));
    if (pRaidCtrl != nullptr) {
        memcpy(pRaidCtrl, pReply + sizeof(MosMedia_Metadata), sizeof(*pRaidCtrl));
    }
    mos_MemFree(pReply);
    // The precision bounds the read to the field's size, so the serial number needs no terminating
    // zero.
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Get device metadata succeeded for dev serial: %.*s",
              (int)sizeof(pMetadata->constMetadata.serialNumber), pMetadata->constMetadata.serialNumber);
    return MOS_RC__SUCCESS;
}

Mos_RC contIxo_CollectMetadata(ContIxo *pIxo, const UINT64 *pDevIds, const CHAR_A (*pPaths)[CONT_DEV__PATH_LEN],
                               UINT32 devCount, BOOL bFcacheDevs)
{
    if (devCount == 0) {
        return MOS_RC__SUCCESS;
    }
    BOOL bAnySuccess = FALSE;
    for (UINT32 i = 0; i < devCount; i++) {
        MosMedia_RaidController raidCtrl;
        // The one metadata buffer is reused for each device, so a record has to be stored before
        // the next query. raidCtrl is set only on success; a failed device adds no controller to
        // this round.
        if (contIxo_GetMediaInfo(pIxo, pPaths[i], &pIxo->metadata, &raidCtrl) == MOS_RC__SUCCESS) {
            bAnySuccess = TRUE;
            if (bFcacheDevs) {
                (void)contFcacheDevMngr_SetMetadata(pIxo->pCont, pDevIds[i], &pIxo->metadata);
            } else {
                (void)contDevMngr_SetMetadata(&pIxo->pCont->devMngr, pDevIds[i], &pIxo->metadata);
            }
            contRaidCtrl_Add(&pIxo->roundRaidCtrl, &raidCtrl);
        }
        mosUmt_YieldIfShould();
    }
    // One answer is enough: seven failures among eight devices still clear the poller's failure
    // count.
    return bAnySuccess ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

// Counts up and stays at the limit: repeated failures give 1, 2, 3, 4, 5, 5, and a single success
// returns to 0.
UINT32 contIxo_UpdatePollerFailCount(UINT32 failCount, Mos_RC rc)
{
    if (rc == MOS_RC__SUCCESS) {
        return 0;
    }
    if (failCount + 1 < CONT_IXO__MAX_FAIL_COUNT) {
        return failCount + 1;
    }
    // True only on the step from 4 to 5, so the message appears once per run of failures.
    if (failCount + 1 == CONT_IXO__MAX_FAIL_COUNT) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Too many metadata query failures. Querying with lower frequency");
    }
    return CONT_IXO__MAX_FAIL_COUNT;
}

// One round: the controllers are listed afresh from the devices' replies
// and take the place of the last round's once every device was asked.
static UINT32 contIxo_PollRound(ContIxo *pIxo, UINT64 *pDevIds, CHAR_A (*pPaths)[CONT_DEV__PATH_LEN],
                                UINT32 failCount)
{
    contRaidCtrl_Reset(&pIxo->roundRaidCtrl);
    // Both collections share the two buffers and the count, so the first must finish before the
    // second list is fetched. If both fail, a count of 3 becomes 5 in one round; if only the first
    // fails, the second resets it to 0.
    UINT16 n = contDevMngr_GetPaths(&pIxo->pCont->devMngr, pDevIds, pPaths);
    if (n != 0) {
        failCount = contIxo_UpdatePollerFailCount(failCount, contIxo_CollectMetadata(pIxo, pDevIds, pPaths, n, FALSE));
    }
    n = contFcacheDevMngr_GetPaths(&pIxo->pCont->fcacheDevMngr, pDevIds, pPaths, CONT_IXO__MAX_PATHS);
    if (n != 0) {
        failCount = contIxo_UpdatePollerFailCount(failCount, contIxo_CollectMetadata(pIxo, pDevIds, pPaths, n, TRUE));
    }
    // Reached only from a connected turn, so while the agent is disconnected the poller leaves the
    // last published list in place.
    contRaidCtrl_Replace(&pIxo->pCont->contRaidCtrl, &pIxo->roundRaidCtrl);
    return failCount;
}

void contIxo_CollectMetadataLoop(ContIxo *pIxo)
{
    PNet pNet = &pIxo->pCont->contNet.net;
    (void)contIxo_Connect(pIxo);
    CHAR_A(*pPaths)[CONT_DEV__PATH_LEN] =
        static_cast<CHAR_A(*)[CONT_DEV__PATH_LEN]>(MOS_MEM_MALLOC_CAN_FAIL(CONT_IXO__MAX_PATHS * CONT_DEV__PATH_LEN));
    UINT64 *pDevIds = static_cast<UINT64 *>(MOS_MEM_MALLOC_CAN_FAIL(CONT_IXO__MAX_PATHS * sizeof(UINT64)));
    if (pPaths == nullptr || pDevIds == nullptr) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "No resources for metadata poller");
        mos_MemFree(pPaths);
        mos_MemFree(pDevIds);
        // The connect at the top may already have stored a handle, which has to be closed on this
        // exit too.
        contIxo_Destroy(pIxo);
        return;
    }
    UINT32 failCount = 0;
    // Limits the two connection messages to changes of state instead of one per turn.
    BOOL bWasConnected = FALSE;
    while (!contIxo_ShouldAbort(pIxo)) {
        // Each turn does one of three things: allocate a connection if there is none, poll if
        // connected, or restart connecting on the same handle.
        const HNetCon hCon = __atomic_load_n(&pIxo->hCon, __ATOMIC_ACQUIRE);
        if (hCon == NET_CON__INVALID_HCON) {
            (void)contIxo_Connect(pIxo);
        } else if (net_IsConnected(pNet, hCon)) {
            if (!bWasConnected) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Connected to IXO");
            }
            bWasConnected = TRUE;
            failCount = contIxo_PollRound(pIxo, pDevIds, pPaths, failCount);
        } else {
            if (bWasConnected) {
                MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Disonnected from IXO");
            }
            bWasConnected = FALSE;
            (void)net_Connect(pNet, hCon, FALSE); // FALSE while a connect is still under way
        }
        // The count changes only in a polled round, so a slowed poller keeps the failure period
        // across a disconnect until a collection succeeds. The sleep follows every kind of turn,
        // which keeps failed connects from spinning.
        const UINT64 q = failCount >= CONT_IXO__MAX_FAIL_COUNT ? tgtInitParam_G.devMetadataPollingFreqFailure
                                                               : tgtInitParam_G.devMetadataPollingFreq;
        mosUmt_SetCommonSuspend(TRUE);
        mosUmt_SleepByQ((MosTimerQ_ID)q);
        mosUmt_SetCommonSuspend(FALSE);
    }
    mos_MemFree(pPaths);
    mos_MemFree(pDevIds);
    // Closing from the poller itself guarantees that no round is still using the connection.
    contIxo_Destroy(pIxo);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Metadata Poller stopped");
}

static void contIxo_PollerUmt(void *pArg)
{
    contIxo_CollectMetadataLoop(static_cast<ContIxo *>(pArg));
}

void contIxo_Init(ContIxo *pIxo, Cont *pCont)
{
    memset(static_cast<void *>(pIxo), 0, sizeof(*pIxo));
    pIxo->pCont = pCont;
    // Set explicitly because the zeroing above need not produce the invalid handle that the other
    // methods test for.
    pIxo->hCon = NET_CON__INVALID_HCON;
    mosFastlock_Create(&pIxo->fastLock, CONT_IXO__LOCK_ID);
    contRaidCtrl_Init(&pIxo->roundRaidCtrl);
    // Without the poller nothing here connects, so LED requests return MOS_RC__NOT_CONN unless a
    // caller runs contIxo_Connect itself.
    if (!tgtInitParam_G.bDevMetadataPolling) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Metadata Poller is disabled");
        return;
    }
    // Comes last because the new uthread uses the lock, the handle and the round's list. A failed
    // start is only traced and leaves the same state as disabled polling.
    const HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(
        contIxo_PollerUmt, pIxo, nullptr, nullptr, FALSE, tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_METADATA_POLLER));
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "%s",
              hUmt != nullptr ? "Metadata Poller started successfully" : "Metadata Poller could not be started");
}

void contIxo_Destroy(ContIxo *pIxo)
{
    // The exchange hands the handle to exactly one caller, so a repeated or concurrent call
    // disconnects nothing twice.
    const HNetCon hCon = __atomic_exchange_n(&pIxo->hCon, NET_CON__INVALID_HCON, __ATOMIC_ACQ_REL);
    if (hCon != NET_CON__INVALID_HCON) {
        net_Disconnect(&pIxo->pCont->contNet.net, hCon);
    }
}

Mos_RC contIxo_ChangeLedMode(ContIxo *pIxo, const MosMedia_LedCmdReq *pLedCmd)
{
    UINT32 replyLen = 0;
    // Only the agent's code matters here: with no reply buffer any returned bytes are counted,
    // then dropped.
    const Mos_RC rc = contIxo_Exchange(pIxo, IXO_MSG_TYPE__CHANGE_MEDIA_LED, pLedCmd, sizeof(*pLedCmd),
                                       CONT_IXO__LED_TIMEOUT, nullptr, 0, &replyLen);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Light Dev LED rc: %s", MOS_RC__GET_STR(rc));
    return rc;
}

Mos_RC contIxo_LightDevLed(ContIxo *pIxo, const CHAR_A *pPath, BOOL bLedOn)
{
    MosMedia_LedCmdReq req;
    // Also clears the padding, as all 88 bytes of the request are sent.
    memset(&req, 0, sizeof(req));
    req.bLedOn = bLedOn;
    req.subDevNum = 0;
    // The field holds 63 characters and the terminating zero; a longer path is cut.
    snprintf(req.path, sizeof(req.path), "%s", pPath);
    return contIxo_ChangeLedMode(pIxo, &req);
}
