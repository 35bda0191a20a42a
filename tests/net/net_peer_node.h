// A messaging process for tests and benchmarks that run two (or more)
// processes: the runtime layers with the timer queues driven by the
// instance's poll thread, a scheduler for receive-group workers, and one
// started messaging instance. Shared by the peer probe and the processes
// that talk to it; it uses no test framework.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/base_layers.h"
#include "mos_bwc.h"
#include "mos_diag_counters.h"
#include "mos_hash.h"
#include "net/net.h"
#include "net/net_con.h"
#include "net/net_con_manager.h"
#include "net/net_probo.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "umt/mos_umt_class.h"
#include "umt/mos_umt_sched_thrd.h"
#include "usr/security/mos_security.h"

// Request types of the peer probe (the request's context word).
enum KavPeerReq : UINT32 {
    KAV_PEER_REQ__ECHO = 1,        // answered 1001 with the payload echoed
    KAV_PEER_REQ__COUNT = 2,       // answered with the number of notifications taken so far
    KAV_PEER_REQ__SILENT = 3,      // never answered
    KAV_PEER_REQ__LATE = 4,        // answered 1004 after 1500 ms
    KAV_PEER_REQ__NOTIFY_BACK = 5, // a notification to the sender's group 13, then answered 1005
    KAV_PEER_REQ__FORGE = 6,       // payload: a message id; a reply with that id (code 666), then answered 1006
    KAV_PEER_REQ__SLOW = 7,        // answered 1007 after 500 ms
};
constexpr UINT32 KAV_PEER__GROUP = 20;
constexpr UINT32 KAV_PEER__REPLY_ONLY_GROUP = 13;
constexpr UINT32 KAV_PEER__NUM_GROUPS = 32;
constexpr UINT32 KAV_PEER__FORGED_CODE = 666;

#define KAV_PEER__CHECK(expr)                                                   \
    do {                                                                        \
        if (!(expr)) {                                                          \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #expr);   \
            abort();                                                            \
        }                                                                       \
    } while (0)

inline void kavPeer_LayersStart(void)
{
    signal(SIGPIPE, SIG_IGN);
    // The instance's poll thread fires the timer queues.
    KAV_PEER__CHECK(kavTest_BaseLayersStart(TRUE) == MOS_RC__SUCCESS);
    KAV_PEER__CHECK(mosHashLayer_Create() == MOS_RC__SUCCESS);
    // One-second windows, so that a test sees a connection's counters soon.
    const MosBWC_InitParams bwcParams{1, TRUE};
    KAV_PEER__CHECK(mosBWCLayer_Init(&bwcParams) == MOS_RC__SUCCESS);
    mosUmtMgr_Init(nullptr);
    net_GlobalInit();
}

inline void kavPeer_LayersStop(void)
{
    netProbo_Unregister();
    mosUmtMgr_Destroy();
    mosUmtClassMgr_Fini();
    mosBWCLayer_Destroy();
    mosHashLayer_Destroy();
    kavTest_BaseLayersStop();
}

inline NetConfParam kavPeer_Conf(void)
{
    NetConfParam conf = {};
    conf.quickAck = 2;
    conf.sendTimeout = MOS_TIMER_QUEUE_ID__5SEC;
    conf.connectTimeoutQ = MOS_TIMER_QUEUE_ID__2SEC;
    conf.connectRetriesNum = 50;
    conf.allocRcvBufferWaitMillis = 1000;
    conf.breakRcvLoop = 10;
    conf.bPollTimers = TRUE;
    conf.pollCpu = 0xFFFFFFFFULL;
    conf.pollTimeout = 10;
    conf.pollWorkers = 2;
    conf.maxNumOfWorkers = 8;
    conf.bImportantUmt = TRUE;
    conf.maxRcvMsg = 10000;
    conf.maxPrioritySends = 16;
    conf.bCrashOnSendTimeout = TRUE;
    return conf;
}

// Receive buffers of the test processes' groups: heap blocks of the frame's size.
inline Mos_RC kavPeer_AllocBuffer(void *, UINT32, PNetSmallIov pIov, UINT32 length, Context, UINT32, void *)
{
    netIov_AddBuffer(pIov, malloc(length), length, NET_IOV_BUF_TYPE__USER_MALLOC);
    return MOS_RC__SUCCESS;
}

inline void kavPeer_FreeBuffer(void *, UINT32, PNetSmallIov pIov)
{
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
        free(netIov_lGet(pIov, i)->iov_base);
    }
    netIov_Reset(pIov);
}

// Group callbacks with the heap buffers above.
inline NetRecvGrpCallback kavPeer_GroupCallbacks(Mos_RC (*pRecvNotif)(void *, PNetRpcData),
                                                 void (*pRecvRequest)(HNetCon, void *, PNetRpcData),
                                                 void (*pRecvRpcResponse)(void *, PNetRpcMsg),
                                                 void (*pSendAsyncDone)(void *, PNetRpcMsg))
{
    NetRecvGrpCallback cb{};
    cb.pAllocBufferFunc = kavPeer_AllocBuffer;
    cb.pFreeBufferFunc = kavPeer_FreeBuffer;
    cb.pRecvNotifFunc = pRecvNotif;
    cb.pRecvRequestFunc = pRecvRequest;
    cb.pRecvRpcResponseFunc = pRecvRpcResponse;
    cb.pSendAsyncDoneFunc = pSendAsyncDone;
    return cb;
}

inline void kavPeer_ConEvt(void *, HNetCon, ConId, NetOwnerType, PNetConChannelData)
{
}

// Starts the security layer with TLS context 0 on keyPair (pass phrase
// password) trusting the certificates of caFile; false when it does not start.
inline bool kavPeer_StartTls(const char *keyPair, const char *password, const char *caFile)
{
    mosSecurity_ConfReset();
    MosSslConf *pSsl = &mosSecurity_GetConf()->sslConf;
    pSsl->bEnable = TRUE;
    snprintf(pSsl->keyPairFile, sizeof(pSsl->keyPairFile), "%s", keyPair);
    snprintf(pSsl->password, sizeof(pSsl->password), "%s", password);
    snprintf(pSsl->trustedCertFile, sizeof(pSsl->trustedCertFile), "%s", caFile);
    snprintf(pSsl->sslCipherList, sizeof(pSsl->sslCipherList), "%s", MOS_SSL_DEFAULT_CIPHER_LIST);
    snprintf(pSsl->sslMethodStr, sizeof(pSsl->sslMethodStr), "TLSv1.2");
    pSsl->certVerifyDepth = MOS_SSL_DEFAULT_CERT_VERIFY_DEPTH;
    return mosSecurity_Init(nullptr) == MOS_RC__SUCCESS;
}

// TLS parameters of a connection on context 0, the outcome of the server's
// check kept in pCertOpq when given.
inline NetSecConParams kavPeer_TlsParams(PMosSecurityCertOpaque pCertOpq = nullptr)
{
    NetSecConParams params{};
    params.secMode = NET_SEC_MODE__SECURE_SSL;
    params.serverSecPolicy = NET_SEC_SERVER_POLICY__SOCKET;
    params.protoParams.sslContextId = 0;
    params.protoParams.pPeerCertOpq = pCertOpq;
    return params;
}

// One messaging instance of a test process.
struct KavPeerNode {
    MosUmt_SchedThrd workers{};
    Net net{};
    NetConCallback conCb{kavPeer_ConEvt, kavPeer_ConEvt, nullptr, nullptr, nullptr, this};

    static Mos_RC NewCon(void *pArg, ConId, NetOwnerType, PNetConCallback *ppCallback, BOOL *pbPrivileged)
    {
        *ppCallback = &static_cast<KavPeerNode *>(pArg)->conCb;
        *pbPrivileged = FALSE;
        return MOS_RC__SUCCESS;
    }

    // The instance, before its groups are added and it is started.
    void Init(ConId myConId, NetOwnerType ownerType, const NetConfParam &conf = kavPeer_Conf())
    {
        KAV_PEER__CHECK(mosUmtSchedThrd_Create(&workers, "peer-workers", 8, 4, 2) == MOS_RC__SUCCESS);
        NetCallback cb;
        NET_CALLBACK__INIT(&cb, NewCon, this);
        NetConfParam copy = conf;
        net_Init(&net, &workers.base, &cb, KAV_PEER__NUM_GROUPS, myConId, ownerType, &copy);
        net_SetPollTimerQs(&net, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__5MIN);
    }

    // A client connection to 127.0.0.1:port with numPaths paths, connected
    // (waits up to limitMs); 0 when it did not connect. pSec: its security
    // (NULL: plain).
    HNetCon Connect(ConId peerConId, NetOwnerType peerType, Port port, UINT32 numPaths = 1,
                    const NetSecConParams *pSec = nullptr, int limitMs = 5000)
    {
        NetCon_RemoteHosts hosts{};
        hosts.numOfSocketPerIp = numPaths;
        hosts.hostsCount = 1;
        hosts.port = port;
        hosts.maxNumHosts = NET_CON__MAX_NUM_OF_IP_PER_HOST;
        strcpy(hosts.hosts[0], "127.0.0.1");
        HNetCon hCon = netConManager_AllocClientCon(&net.conManager, &net, peerConId, peerType, &conCb, &hosts, pSec);
        if (hCon == NET_CON__INVALID_HCON) {
            return hCon;
        }
        PNetCon pCon = netConManager_AcquireCon(&net.conManager, hCon);
        netCon_Connect(pCon, FALSE);
        BOOL bConnected = FALSE;
        for (int i = 0; i < limitMs / 10 && !bConnected; i++) {
            bConnected = netCon_IsConnected(pCon);
            if (!bConnected) {
                usleep(10000);
            }
        }
        netConManager_ReleaseCon(&net.conManager, pCon);
        return bConnected ? hCon : NET_CON__INVALID_HCON;
    }

    void Disconnect(HNetCon hCon)
    {
        PNetCon pCon = netConManager_AcquireCon(&net.conManager, hCon);
        if (pCon != nullptr) {
            netCon_Disconnect(pCon);
            netConManager_ReleaseCon(&net.conManager, pCon);
        }
    }

    // After every connection of this side was disconnected: waits (bounded)
    // for the paths to go, then stops the instance; false when paths stayed.
    bool Stop()
    {
        netListen_Stop(&net.listen);
        bool bGone = false;
        for (int i = 0; i < 500 && !bGone; i++) {
            bGone = MOS_DLIST__GET_COUNT(&net.pathMgr.regPaths) == 0;
            if (!bGone) {
                usleep(10000);
            }
        }
        if (!bGone) {
            return false;
        }
        net.listenPort = 0;
        net_Stop(&net);
        return true;
    }
};

// Runs body in a joinable uthread on pSched and waits for it from this OS
// thread.
template <typename Body>
void kavPeer_RunInUmt(MosUmt_Sched *pSched, Body body)
{
    struct Call {
        static void Run(void *pArg) { (*static_cast<Body *>(pArg))(); }
    };
    HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(Call::Run, &body, pSched, nullptr, TRUE, MosUmtClassId{0xFFFFFFFF, 0});
    KAV_PEER__CHECK(hUmt != nullptr);
    mosUmt_JoinSync(hUmt);
}

// A synchronous request of context to group KAV_PEER__GROUP of hCon's peer,
// from a uthread of node (its payload sent as one buffer): its result, the
// peer's code in *pCode and the reply's data, all buffers in order, in
// *pData when given.
inline Mos_RC kavPeer_Request(KavPeerNode *pNode, HNetCon hCon, UINT32 context, MosTimerQ_ID q, UINT32 *pCode,
                              std::string *pData, const std::string &payload)
{
    Mos_RC rc = MOS_RC__ILLEGAL;
    PNet pNet = &pNode->net;
    kavPeer_RunInUmt(&pNode->workers.base, [&] {
        NetRpcMsg msg;
        PNetRpcData pReq = netMsgSndAsync_Init(&msg, pNet, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
        pReq->context = context;
        pReq->grpId = KAV_PEER__GROUP;
        if (!payload.empty()) {
            netIov_AddBuffer(&pReq->iov, const_cast<char *>(payload.data()), (UINT32)payload.size(),
                             NET_IOV_BUF_TYPE__STATIC);
        }
        rc = netRpc_SendRequestWithTO(pNet, hCon, &msg, TRUE, q);
        *pCode = msg.msgSnd.rpcRes.context;
        if (pData != nullptr) {
            pData->clear();
            for (UINT32 i = 0; i < msg.msgSnd.rpcRes.iov.numOfUsedBuffers; i++) {
                const NetIovBuf *pBuf = netIov_lGet(&msg.msgSnd.rpcRes.iov, i);
                pData->append(static_cast<const char *>(pBuf->iov_base), pBuf->iov_len);
            }
        }
        kavPeer_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
        netIov_Reset(&msg.msgSnd.rpcReq.iov);
        netMsgSndAsync_Destroy(&msg);
    });
    return rc;
}

// A notification taken and dropped.
inline Mos_RC kavPeer_DropNotif(void *, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    return MOS_RC__SUCCESS;
}

// Answers a request of pNet's peer with code 1000 + its context, no data.
inline void kavPeer_AnswerRequest(PNet pNet, PNetRpcData pReq)
{
    kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
    NetRpcMsg resp;
    PNetRpcData pRes = netRecvGroup_InitResponse(pNet, &resp, pReq, TRUE);
    pRes->context = 1000 + pReq->context;
    netRecvGroup_SendResponse(pNet, &resp, pReq, TRUE);
    netMsgSndAsync_Destroy(&resp);
}
