// The second messaging process of the two-process tests: a metadata
// manager's side that listens, answers the requests of net_peer_node.h and
// counts notifications. Arguments: its connection id (hex) and its port.
// It writes "ready" once listening and ends when its standard input closes
// (at the latest after a minute). With KAV_PEER_TLS_PAIR (and
// KAV_PEER_TLS_PASS, KAV_PEER_TLS_CA) in its environment its instance runs
// TLS on that key pair, taking plain paths by KAV_PEER_TLS_POLICY (0, 1, 2).
// With KAV_PEER_TRACE_DIR its traces and errors go to files trc.0 and err.0
// there, written as they happen.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "mos_cyclic_file.h"
#include "net/net_sec.h"
#include "usr/mos_trace.h"
#include "net_peer_node.h"

namespace {

KavPeerNode node_G;
std::atomic<UINT32> notifications_G{0};

Mos_RC RecvNotif(void *, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    notifications_G++;
    return MOS_RC__SUCCESS;
}

void Answer(PNetRpcData pReq, UINT32 code, bool bEcho)
{
    PNet pNet = &node_G.net;
    NetRpcMsg resp;
    PNetRpcData pRes = netRecvGroup_InitResponse(pNet, &resp, pReq, TRUE);
    pRes->context = code;
    // The reply takes over the request's buffers when it echoes them.
    NetSmallIov keep;
    netIov_Reset(&keep);
    if (bEcho) {
        netIov_AddIov(&pRes->iov, &pReq->iov);
        netIov_AddIov(&keep, &pReq->iov);
        netIov_Reset(&pReq->iov);
    }
    netRecvGroup_SendResponse(pNet, &resp, pReq, TRUE);
    kavPeer_FreeBuffer(nullptr, 0, &keep);
    netIov_Destroy(&keep);
    netIov_Reset(&resp.msgSnd.rpcReq.iov);
    netMsgSndAsync_Destroy(&resp);
}

// A message of this side to the requester, on the request's connection.
Mos_RC SendBack(HNetCon hCon, NetMsgType type, UINT32 grpId, UINT32 context, UINT32 msgId = 0)
{
    PNet pNet = &node_G.net;
    NetRpcMsg msg;
    PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet, type, TRUE, nullptr);
    pData->grpId = grpId;
    pData->context = context;
    Mos_RC rc = MOS_RC__ERROR;
    if (type == NET_MSG_TYPE__SNDRCV_CB) {
        msg.msgSnd.msgId = msgId;
        rc = netRpc_SendResponse(pNet, hCon, &msg, TRUE);
    } else if (type == NET_MSG_TYPE__NOTIFICATION) {
        rc = netRpc_SendNotification(pNet, hCon, &msg, TRUE);
    } else {
        rc = netRpc_SendRequest(pNet, hCon, &msg, TRUE);
        if (rc == MOS_RC__SUCCESS) {
            rc = (Mos_RC)msg.msgSnd.rpcRes.context;
        }
        kavPeer_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
    }
    netMsgSndAsync_Destroy(&msg);
    return rc;
}

void RecvRequest(HNetCon hCon, void *, PNetRpcData pReq)
{
    switch (pReq->context) {
    case KAV_PEER_REQ__ECHO:
        Answer(pReq, 1001, true);
        break;
    case KAV_PEER_REQ__COUNT:
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        Answer(pReq, notifications_G.load(), false);
        break;
    case KAV_PEER_REQ__SILENT:
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        net_FreeRpcMsg(&node_G.net, pReq);
        break;
    case KAV_PEER_REQ__LATE:
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__1SEC);
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__500MILLI);
        Answer(pReq, 1004, false);
        break;
    case KAV_PEER_REQ__NOTIFY_BACK: {
        SendBack(hCon, NET_MSG_TYPE__NOTIFICATION, KAV_PEER__REPLY_ONLY_GROUP, 0);
        UINT32 backRc = (UINT32)SendBack(hCon, NET_MSG_TYPE__SNDRCV, KAV_PEER__GROUP, KAV_PEER_REQ__ECHO);
        Answer(pReq, backRc == 1001 ? 1005 : backRc, false);
        break;
    }
    case KAV_PEER_REQ__FORGE: {
        UINT32 msgId = 0;
        if (pReq->iov.numOfUsedBuffers != 0 && netIov_lGet(&pReq->iov, 0)->iov_len >= sizeof(msgId)) {
            memcpy(&msgId, netIov_lGet(&pReq->iov, 0)->iov_base, sizeof(msgId));
        }
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        SendBack(hCon, NET_MSG_TYPE__SNDRCV_CB, KAV_PEER__GROUP, KAV_PEER__FORGED_CODE, msgId);
        Answer(pReq, 1006, false);
        break;
    }
    case KAV_PEER_REQ__SLOW:
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__500MILLI);
        Answer(pReq, 1007, false);
        break;
    default:
        Answer(pReq, MOS_RC__UNKNOWN_MSG, false);
        break;
    }
}

void RecvRpcResponse(void *, PNetRpcMsg)
{
}

void SendAsyncDone(void *, PNetRpcMsg)
{
}

// Trace and error files in dir, each line written before its call returns.
void StartTraceFiles(const char *dir)
{
    KAV_PEER__CHECK(mosCyclicFileLayer_Create() == MOS_RC__SUCCESS);
    MosTrc_InitParams params = {};
    for (MosCyclicFile_InitParams *pFile : {&params.traceFileParams, &params.errFileParams}) {
        pFile->bUseFile = TRUE;
        pFile->bAsync = FALSE;
        pFile->pDir = dir;
        pFile->history = 1;
        pFile->maxFileSize = 1u << 20;
    }
    params.traceFileParams.pPrefix = "trc";
    params.errFileParams.pPrefix = "err";
    KAV_PEER__CHECK(mosTrcLayer_Create(&params) == MOS_RC__SUCCESS);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: net_peer_probe <conId hex> <port>\n");
        return 2;
    }
    alarm(60);
    ConId myConId = strtoull(argv[1], nullptr, 16);
    Port port = (Port)atoi(argv[2]);
    kavPeer_LayersStart();
    if (getenv("KAV_PEER_TRACE_DIR") != nullptr) {
        StartTraceFiles(getenv("KAV_PEER_TRACE_DIR"));
    }
    node_G.Init(myConId, NET_OWNER_TYPE__RUD);
    const char *pTlsPair = getenv("KAV_PEER_TLS_PAIR");
    if (pTlsPair != nullptr) {
        const char *pPass = getenv("KAV_PEER_TLS_PASS");
        const char *pCa = getenv("KAV_PEER_TLS_CA");
        KAV_PEER__CHECK(kavPeer_StartTls(pTlsPair, pPass != nullptr ? pPass : "", pCa != nullptr ? pCa : ""));
        NetSecConf secConf;
        netSecConf_Init(&secConf);
        const char *pPolicy = getenv("KAV_PEER_TLS_POLICY");
        secConf.serverParams.serverSecPolicy = (NetSecServerPolicy)(pPolicy != nullptr ? atoi(pPolicy) : 0);
        net_SetSecConf(&node_G.net, &secConf);
    }
    NetRecvGrpCallback cb = kavPeer_GroupCallbacks(RecvNotif, RecvRequest, RecvRpcResponse, SendAsyncDone);
    for (UINT32 grpId : {KAV_PEER__GROUP, KAV_PEER__REPLY_ONLY_GROUP}) {
        PNetRecvGroup pGroup = net_AllocRecvGroup(&node_G.net, grpId, &cb, MOS_UMT_CLASS__INVALID_ID);
        netRecvGroup_SetNumOfWorkers(pGroup, 8);
    }
    net_Start(&node_G.net, port);
    printf("ready %u\n", node_G.net.listenPort);
    fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    _exit(0);
}
