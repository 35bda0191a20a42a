// The node's installation agent for tests: a messaging instance of owner
// type installation agent in this process, listening on the agent's fixed
// port (127.0.0.1:9099), that answers kav's media queries (7031) and LED
// requests (7032) from a script and records every request with the
// connection id of its sender (a kav process names itself pid + 1024, so a
// test admits only its own kav: any other kav on the node that tries the
// port is refused and keeps trying). It uses the layers of the file's
// KavManagerEnv.
//
// The port is fixed, so the suites that start a KavAgent hold a ctest
// resource lock on it: their names end in "AgentTest".
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../net/net_peer_node.h"
#include "cont/cont_ixo.h"
#include "net/net_recv_group.h"
#include "support/wait_for.h"
#include "usr/mos_media.h"

constexpr ConId KAV_AGENT__CON_ID = 0x1A0;

struct KavAgentAnswer {
    UINT32 code = MOS_RC__SUCCESS;
    std::vector<UINT8> reply; // the reply's payload, one buffer (none when empty)
    int delayMs = 0;          // how long the agent holds the reply back
};

struct KavAgentRequest {
    ConId sender; // the sender's connection id
    UINT32 type;
    std::vector<UINT8> body;
    std::chrono::steady_clock::time_point at;
};

// A GET_MEDIA_INFO reply body: the disk's record (serial and a frequent
// attribute value to recognise it by) and its controller's record.
inline std::vector<UINT8> kavAgent_MediaReply(const std::string &serial, const std::string &raidSerial,
                                              UINT32 smartValue = 0)
{
    MosMedia_Metadata md = {};
    snprintf(md.constMetadata.serialNumber, sizeof(md.constMetadata.serialNumber), "%s", serial.c_str());
    md.frequentMetadata.normSmartValues[0].smartValue = smartValue;
    MosMedia_RaidController raid = {};
    snprintf(raid.serialNumber, sizeof(raid.serialNumber), "%s", raidSerial.c_str());
    std::vector<UINT8> body(sizeof(md) + sizeof(raid));
    memcpy(body.data(), &md, sizeof(md));
    memcpy(body.data() + sizeof(md), &raid, sizeof(raid));
    return body;
}

struct KavAgent {
    KavPeerNode node;
    std::mutex lock; // guards the script and the record
    std::map<UINT32, KavAgentAnswer> script;
    // Per device path, the answer to its media query (before the script).
    std::map<std::string, KavAgentAnswer> media;
    std::vector<KavAgentRequest> requests;
    bool bStarted = false;
    ConId admitted = 0;

    // The connection of a kav process: its pid + 1024.
    static ConId ConIdOf(pid_t pid) { return (ConId)pid + CONT_IXO__INDEPENDENT_ID_BASE; }
    static Mos_RC NewCon(void *pArg, ConId conId, NetOwnerType, PNetConCallback *ppCallback, BOOL *pbPrivileged)
    {
        KavAgent *pAgent = static_cast<KavAgent *>(pArg);
        *ppCallback = &pAgent->node.conCb;
        *pbPrivileged = FALSE;
        return conId == pAgent->admitted ? MOS_RC__SUCCESS : MOS_RC__ERROR;
    }

    // Listens on the agent's port for kav process pid; false when it could not.
    bool Start(pid_t pid)
    {
        admitted = ConIdOf(pid);
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, Request, Response, Done);
        cb.pObjCont = this;
        NetConfParam conf = kavPeer_Conf();
        conf.bCrashOnSendTimeout = FALSE;
        node.Init(KAV_AGENT__CON_ID, NET_OWNER_TYPE__IXO, conf);
        // Before the listener starts: connections go through the admission.
        node.net.netCB.pNewConnectionFunc = NewCon;
        node.net.netCB.pObjNet = this;
        PNetRecvGroup pGroup = net_AllocRecvGroup(&node.net, CONT_IXO__RECV_GROUP, &cb, MOS_UMT_CLASS__INVALID_ID);
        KAV_PEER__CHECK(pGroup != nullptr);
        netRecvGroup_SetNumOfWorkers(pGroup, 2);
        // Whatever net_Start started runs until Stop, also when the port
        // could not be had (another agent holds it).
        bStarted = true;
        if (net_Start(&node.net, CONT_IXO__PORT) != MOS_RC__SUCCESS) {
            Stop();
            return false;
        }
        return true;
    }
    ~KavAgent() { Stop(); }
    void Stop()
    {
        if (!bStarted) {
            return;
        }
        bStarted = false;
        EXPECT_TRUE(node.Stop());
        kavPeer_RunInUmt(&node.workers.base, [this] { net_Destroy(&node.net); });
        mosUmtSchedThrd_Destroy(&node.workers);
    }

    void Answer(UINT32 type, const KavAgentAnswer &answer)
    {
        std::lock_guard<std::mutex> guard(lock);
        script[type] = answer;
    }
    void AnswerMedia(const std::string &path, const KavAgentAnswer &answer)
    {
        std::lock_guard<std::mutex> guard(lock);
        media[path] = answer;
    }
    // The requests of one kav process (its pid), of one type.
    std::vector<KavAgentRequest> From(pid_t pid, UINT32 type)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<KavAgentRequest> out;
        for (const KavAgentRequest &r : requests) {
            if (r.sender == ConIdOf(pid) && r.type == type) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Waits at most limitMs for count requests of type from pid.
    bool WaitFor(pid_t pid, UINT32 type, size_t count, int limitMs)
    {
        return kavTest_WaitFor([&] { return From(pid, type).size() >= count; }, limitMs);
    }

    static ConId SenderOf(KavAgent *pAgent, HNetCon hCon)
    {
        PNetCon pCon = netConManager_AcquireCon(&pAgent->node.net.conManager, hCon);
        if (pCon == nullptr) {
            return 0;
        }
        const ConId conId = pCon->conId;
        netConManager_ReleaseCon(&pAgent->node.net.conManager, pCon);
        return conId;
    }

    static void Request(HNetCon hCon, void *pObj, PNetRpcData pReq)
    {
        KavAgent *pAgent = static_cast<KavAgent *>(pObj);
        KavAgentRequest rec{SenderOf(pAgent, hCon), pReq->context, {}, std::chrono::steady_clock::now()};
        for (UINT32 i = 0; i < pReq->iov.numOfUsedBuffers; i++) {
            const NetIovBuf *pBuf = netIov_lGet(&pReq->iov, i);
            const UINT8 *p = static_cast<const UINT8 *>(pBuf->iov_base);
            rec.body.insert(rec.body.end(), p, p + pBuf->iov_len);
        }
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        KavAgentAnswer answer;
        answer.code = MOS_RC__NOT_FOUND; // a request the script does not name
        {
            std::lock_guard<std::mutex> guard(pAgent->lock);
            auto it = pAgent->script.find(rec.type);
            if (it != pAgent->script.end()) {
                answer = it->second;
            }
            if (rec.type == IXO_MSG_TYPE__GET_MEDIA_INFO && !rec.body.empty()) {
                const std::string path(reinterpret_cast<const char *>(rec.body.data()),
                                       strnlen(reinterpret_cast<const char *>(rec.body.data()), rec.body.size()));
                auto m = pAgent->media.find(path);
                if (m != pAgent->media.end()) {
                    answer = m->second;
                }
            }
            pAgent->requests.push_back(rec);
        }
        if (answer.delayMs > 0) { // a worker of the agent's two waits: the other answers meanwhile
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        }
        NetRpcMsg resp;
        PNetRpcData pRes = netRecvGroup_InitResponse(&pAgent->node.net, &resp, pReq, TRUE);
        pRes->context = answer.code;
        if (!answer.reply.empty()) {
            netIov_AddBuffer(&pRes->iov, answer.reply.data(), (UINT32)answer.reply.size(), NET_IOV_BUF_TYPE__STATIC);
        }
        netRecvGroup_SendResponse(&pAgent->node.net, &resp, pReq, TRUE);
        netIov_Reset(&pRes->iov);
        netMsgSndAsync_Destroy(&resp);
    }
    static void Response(void *, PNetRpcMsg) {}
    static void Done(void *, PNetRpcMsg) {}
};
