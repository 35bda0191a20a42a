// A peer data server's side of the wire for tests: a messaging instance of
// owner type data server in this process, listening on 127.0.0.1, that
// answers the peer messages it receives from a script (per message type:
// the reply code, the reply's bytes, a delay, or no answer at all) and
// records every request. Later features extend it with their records.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../../net/net_peer_node.h"
#include "net/net_recv_group.h"
#include "support/file_env.h"
#include "support/net_loopback.h"

// The instance's receive groups: the manager's two and the data path's.
constexpr UINT32 KAV_TEST_PEER__FIRST_GROUP = 13;
constexpr UINT32 KAV_TEST_PEER__LAST_GROUP = 27;

struct KavTestPeerAnswer {
    UINT32 code = MOS_RC__SUCCESS;
    std::vector<UINT8> reply; // the reply's payload, one buffer (none when empty)
    int delayMs = 0;
    bool bSilent = false; // the request is taken and never answered
};

struct KavTestPeerRequest {
    UINT32 type;
    UINT32 grpId;
    std::vector<UINT8> body;
};

// Runtime layers the instances need on top of the uthread test layers
// (timers driven by their own threads) and the registry's hash type (the
// volume-tree test environment registers it). Register it after the
// uthread environment of the file (KAV_TEST_FILE_ENV), so that it is torn
// down first.
class KavTestPeerLayersEnv : public testing::Environment {
public:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        const MosBWC_InitParams bwcParams{1, TRUE};
        KAV_PEER__CHECK(mosBWCLayer_Init(&bwcParams) == MOS_RC__SUCCESS);
        net_GlobalInit();
    }
    void TearDown() override
    {
        netProbo_Unregister();
        mosBWCLayer_Destroy();
    }
};

// Messaging parameters of the test instances: the timers run on their own
// threads, and a request nobody answers fails after two seconds.
inline NetConfParam kavTestPeer_Conf(void)
{
    NetConfParam conf = kavPeer_Conf();
    conf.bPollTimers = FALSE;
    conf.sendTimeout = MOS_TIMER_QUEUE_ID__2SEC;
    conf.bCrashOnSendTimeout = FALSE;
    return conf;
}

// A messaging instance with the groups 13 to 27 on the given callbacks.
inline void kavTestPeer_InitNode(KavPeerNode *pNode, ConId myConId, NetRecvGrpCallback cb, Port listenPort)
{
    pNode->Init(myConId, NET_OWNER_TYPE__TGT, kavTestPeer_Conf());
    for (UINT32 grpId = KAV_TEST_PEER__FIRST_GROUP; grpId <= KAV_TEST_PEER__LAST_GROUP; grpId++) {
        PNetRecvGroup pGroup = net_AllocRecvGroup(&pNode->net, grpId, &cb, MOS_UMT_CLASS__INVALID_ID);
        KAV_PEER__CHECK(pGroup != nullptr);
        netRecvGroup_SetNumOfWorkers(pGroup, 2);
    }
    net_Start(&pNode->net, listenPort);
}

// Disconnects cons and tears the instance down (bounded); false when paths stayed.
inline bool kavTestPeer_StopNode(KavPeerNode *pNode, const std::vector<HNetCon> &cons)
{
    for (HNetCon hCon : cons) {
        if (hCon != NET_CON__INVALID_HCON) {
            pNode->Disconnect(hCon);
        }
    }
    if (!pNode->Stop()) {
        return false;
    }
    kavPeer_RunInUmt(&pNode->workers.base, [pNode] { net_Destroy(&pNode->net); });
    mosUmtSchedThrd_Destroy(&pNode->workers);
    return true;
}

// Computes the answer to one request from its bytes (a peer that stores
// written data, serves reads, keeps logs). Runs on a receive worker, without
// the peer's lock.
using KavTestPeerHandler = std::function<KavTestPeerAnswer(const KavTestPeerRequest &)>;

struct KavTestPeer {
    KavPeerNode node;
    Port port = 0;
    std::mutex lock; // guards the script, the handlers and the record
    std::map<UINT32, KavTestPeerAnswer> script;
    std::map<UINT32, KavTestPeerHandler> handlers;
    std::map<UINT32, size_t> logBytes; // per type: the bytes of a body the record keeps
    std::vector<KavTestPeerRequest> requests;

    // Listens on a free loopback port under server id myConId.
    void Start(ConId myConId)
    {
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, Request, Response, Done);
        cb.pObjCont = this;
        port = kavTest_UnusedPort(AF_INET);
        kavTestPeer_InitNode(&node, myConId, cb, port);
    }
    bool Stop() { return kavTestPeer_StopNode(&node, {}); }

    void Answer(UINT32 type, const KavTestPeerAnswer &answer)
    {
        std::lock_guard<std::mutex> guard(lock);
        script[type] = answer;
    }
    // A handler takes precedence over a scripted answer of the same type.
    // The record keeps the first keepBytes of each body: a handler that keeps
    // bulk data itself (a store) need not have every megabyte copied twice,
    // which a peer data server does not do either.
    void Handle(UINT32 type, KavTestPeerHandler handler, size_t keepBytes = SIZE_MAX)
    {
        std::lock_guard<std::mutex> guard(lock);
        handlers[type] = std::move(handler);
        logBytes[type] = keepBytes;
    }
    std::vector<KavTestPeerRequest> Requests()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }

    static void Request(HNetCon, void *pObj, PNetRpcData pReq)
    {
        KavTestPeer *pPeer = static_cast<KavTestPeer *>(pObj);
        KavTestPeerRequest rec{pReq->context, pReq->grpId, {}};
        for (UINT32 i = 0; i < pReq->iov.numOfUsedBuffers; i++) {
            const NetIovBuf *pBuf = netIov_lGet(&pReq->iov, i);
            const UINT8 *p = static_cast<const UINT8 *>(pBuf->iov_base);
            rec.body.insert(rec.body.end(), p, p + pBuf->iov_len);
        }
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        KavTestPeerAnswer answer;
        answer.code = MOS_RC__NOT_FOUND; // a message the script does not name
        KavTestPeerHandler handler;
        {
            std::lock_guard<std::mutex> guard(pPeer->lock);
            auto it = pPeer->script.find(rec.type);
            if (it != pPeer->script.end()) {
                answer = it->second;
            }
            auto h = pPeer->handlers.find(rec.type);
            size_t keep = SIZE_MAX;
            if (h != pPeer->handlers.end()) {
                handler = h->second;
                keep = pPeer->logBytes[rec.type];
            }
            if (keep >= rec.body.size()) {
                pPeer->requests.push_back(rec);
            } else {
                pPeer->requests.push_back({rec.type, rec.grpId, {rec.body.begin(), rec.body.begin() + (long)keep}});
            }
        }
        if (handler) {
            answer = handler(rec);
        }
        if (answer.bSilent) {
            net_FreeRpcMsg(&pPeer->node.net, pReq);
            return;
        }
        if (answer.delayMs != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        }
        NetRpcMsg resp;
        PNetRpcData pRes = netRecvGroup_InitResponse(&pPeer->node.net, &resp, pReq, TRUE);
        pRes->context = answer.code;
        if (!answer.reply.empty()) {
            netIov_AddBuffer(&pRes->iov, answer.reply.data(), (UINT32)answer.reply.size(), NET_IOV_BUF_TYPE__STATIC);
        }
        netRecvGroup_SendResponse(&pPeer->node.net, &resp, pReq, TRUE);
        netIov_Reset(&pRes->iov);
        netMsgSndAsync_Destroy(&resp);
    }
    static void Response(void *, PNetRpcMsg) {}
    static void Done(void *, PNetRpcMsg) {}
};
