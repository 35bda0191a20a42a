// A metadata manager's side of the wire for tests and benchmarks that talk
// to a running kav: a messaging instance of owner type manager in this
// process, a connection to kav's tgt_port, and requests built from the
// records of the manager interface (the 8-byte target id, then the record).
// It uses no test framework; later features extend it with their records.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../net/net_peer_node.h"
#include "cont/cont_cmd.h"
#include "cont/cont_rud.h"
#include "net/net_recv_group.h"
#include "mos_osc_cnt.h"
#include "net_msg_types.h"

// Plays the manager toward a running kav. Static builders lay out request records byte by byte at
// fixed offsets, Command puts the target id in front, and Send carries the message on a messaging
// thread and gathers the reply for the static decoders. Traffic that kav starts itself arrives on
// groups 13 and 14, where the callbacks store it in lists, each under its own mutex, and the
// waiting methods poll those lists. Start has to come before any connection, and Stop needs the
// connections that are still open. KavManagerEnv wraps this for a gtest program.
constexpr ConId KAV_MANAGER__CON_ID = 0x7E57000000000001ull;
constexpr ConId KAV_MANAGER__KAV_CON_ID = 0; // a server has no id of its own before registration

// The lease a registration asks unless a test says otherwise. The test
// manager echoes no keep-alives, and once the lease has run out the server
// answers data I/O with IO_FAULT_BLOCKED: a test of two sanitized servers on
// a loaded machine outlasts a minute, so the lease outlasts any test's
// time-out. Tests of the lease itself ask for short ones.
constexpr UINT32 KAV_MANAGER__LEASE_MS = 600000;

// An ADD_RUD record: manager rudId registers the server as tgtId.
inline std::vector<UINT8> kavManager_AddRudRecord(UINT64 rudId, UINT64 tgtId, UINT16 gen, bool bNew,
                                                  bool bForce = false, UINT32 leaseMs = KAV_MANAGER__LEASE_MS)
{
    // Fields not set below go out as zero. bForce travels as bForceClean, and gen becomes the
    // connection generation that later commands have to repeat.
    RudTgtReq_AddRUD req = {};
    req.rudId = rudId;
    req.tgtId = tgtId;
    req.bForceClean = bForce;
    req.bNew = bNew;
    req.combSizeInLbs = CONT_RUD__START_COMB_SIZE_IN_LBS;
    req.rudTgtConnectionGenNum = gen;
    req.keepaliveTimeoutMs = leaseMs;
    std::vector<UINT8> rec(sizeof(req));
    memcpy(rec.data(), &req, sizeof(req));
    return rec;
}

// A packed request record as its bytes.
template <typename T>
inline std::vector<UINT8> kavManager_RecordOf(const T &req)
{
    // Copies the object as it lies in memory, so T has to be trivially copyable and packed like
    // the wire record.
    std::vector<UINT8> rec(sizeof(req));
    memcpy(rec.data(), &req, sizeof(req));
    return rec;
}

// The security commands' records (generation gen, outside a reconfiguration).
inline std::vector<UINT8> kavManager_ConfigSecurityRecord(UINT16 gen, UINT32 mode, bool bUseExisting)
{
    RudTgtReq_ConfigSecurity req = {};
    req.rudTgtConnectionGenNum = gen;
    req.securityMode = mode;
    req.bUseExistingCertificate = bUseExisting;
    return kavManager_RecordOf(req);
}

inline std::vector<UINT8> kavManager_GenerateCsrRecord(UINT16 gen)
{
    RudTgtReq_GenerateCsr req = {};
    req.rudTgtConnectionGenNum = gen;
    return kavManager_RecordOf(req);
}

inline std::vector<UINT8> kavManager_UpdateCertificateRecord(UINT16 gen, const std::string &pem)
{
    RudTgtReq_UpdateCertificate req = {};
    req.rudTgtConnectionGenNum = gen;
    // Counts the PEM text alone, without a terminator; the text follows directly behind the fixed
    // part.
    req.certificateLen = (UINT32)pem.size();
    std::vector<UINT8> rec = kavManager_RecordOf(req);
    rec.insert(rec.end(), pem.begin(), pem.end());
    return rec;
}

// The request text of a GENERATE_CSR reply; empty when the length disagrees.
inline std::string kavManager_DecodeCsr(const std::vector<UINT8> &body)
{
    RudTgtRsp_GenerateCsr hdr = {};
    if (body.size() < sizeof(hdr)) {
        return "";
    }
    memcpy(&hdr, body.data(), sizeof(hdr));
    // The length must match exactly, so trailing bytes are refused like missing ones. A csrLen of
    // 0 also gives an empty string, which callers cannot tell from a bad reply.
    if (body.size() != sizeof(hdr) + hdr.csrLen) {
        return "";
    }
    return std::string(body.begin() + sizeof(hdr), body.end());
}

// ---- Queries answered from the server's own state ------------------------------------
// START_QUIESCE / STOP_QUIESCE: generation, connection generation, memory-mode flag.
inline std::vector<UINT8> kavManager_QuiesceRecord(UINT16 gen, UINT32 quiesceGen, bool bMemDrl)
{
    // On the wire quiesceGen comes first, at 0, and the connection generation follows at 4, the
    // reverse of the parameters' order.
    std::vector<UINT8> rec(10, 0);
    const UINT32 flag = bMemDrl ? 1 : 0;
    memcpy(rec.data(), &quiesceGen, 4);
    memcpy(rec.data() + 4, &gen, 2);
    memcpy(rec.data() + 6, &flag, 4);
    return rec;
}

// One counter of UPDATE_OSC_COUNTER: type, three windows {size, threshold}, reset.
struct KavOscParams {
    UINT32 type;
    // Three rows of two words make 24 bytes, copied into the record as they lie.
    UINT32 windows[3][2];
    bool bReset = false;
};

// UPDATE_OSC_COUNTER: 432 bytes (up to 13 counters; numCntrs as given,
// the counters' count unless set), then the device ids.
inline std::vector<UINT8> kavManager_UpdateOscRecord(UINT16 gen, bool bResetAll, const std::vector<KavOscParams> &cntrs,
                                                     const std::vector<UINT64> &devIds = {}, INT32 numCntrs = -1)
{
    // The fixed part is a 16-byte header and 13 slots of 32 bytes: 16 + 416 = 432. The device ids
    // begin there whatever the number of counters.
    std::vector<UINT8> rec(432 + 8 * devIds.size(), 0);
    const UINT32 numDevs = (UINT32)devIds.size();
    const UINT32 reset = bResetAll ? 1 : 0;
    // The announced count is separate from the slots written, so a test can announce more counters
    // than the record has room for. The loop below stops at 13 either way.
    const UINT16 n = numCntrs < 0 ? (UINT16)cntrs.size() : (UINT16)numCntrs;
    memcpy(rec.data(), &gen, 2);
    memcpy(rec.data() + 6, &numDevs, 4);
    memcpy(rec.data() + 10, &reset, 4);
    memcpy(rec.data() + 14, &n, 2);
    for (size_t i = 0; i < cntrs.size() && i < 13; i++) {
        // A slot holds the type (4 bytes), the windows (24) and the reset flag (4).
        UINT8 *p = rec.data() + 16 + 32 * i;
        const UINT32 bReset = cntrs[i].bReset ? 1 : 0;
        memcpy(p, &cntrs[i].type, 4);
        memcpy(p + 4, cntrs[i].windows, 24);
        memcpy(p + 28, &bReset, 4);
    }
    for (size_t i = 0; i < devIds.size(); i++) {
        memcpy(rec.data() + 432 + 8 * i, &devIds[i], 8);
    }
    return rec;
}

inline std::vector<UINT8> kavManager_GetOscRecord(UINT16 gen, UINT64 timeDeltaMillis)
{
    std::vector<UINT8> rec(10, 0);
    memcpy(rec.data(), &gen, 2);
    memcpy(rec.data() + 2, &timeDeltaMillis, 8);
    return rec;
}

// The counters of a GET_OSC_COUNTERS reply (196 bytes each); false when the
// body's length disagrees with its count.
inline bool kavManager_DecodeOsc(const std::vector<UINT8> &body, std::vector<MosOscCnt_QueryCounter> *pOut)
{
    UINT32 n = 0;
    if (body.size() < 4) {
        return false;
    }
    memcpy(&n, body.data(), 4);
    // The count comes from the wire. Widening it before the multiplication keeps a large count
    // from wrapping around and matching a short body.
    if (body.size() != 4 + (size_t)n * sizeof(MosOscCnt_QueryCounter)) {
        return false;
    }
    pOut->resize(n);
    // An empty vector may have a null data pointer, which must not reach memcpy.
    if (n != 0) {
        memcpy(static_cast<void *>(pOut->data()), body.data() + 4, (size_t)n * sizeof(MosOscCnt_QueryCounter));
    }
    return true;
}

// SELF_TEST: the command and its two parameter words.
inline std::vector<UINT8> kavManager_SelfTestRecord(UINT32 cmd, UINT32 param0, UINT32 param1 = 0)
{
    std::vector<UINT8> rec(12, 0);
    memcpy(rec.data(), &cmd, 4);
    memcpy(rec.data() + 4, &param0, 4);
    memcpy(rec.data() + 8, &param1, 4);
    return rec;
}

inline std::vector<UINT8> kavManager_LedRecord(UINT16 gen, UINT64 devId, bool bOn)
{
    // Generation at 0, device at 2, switch at 10; the remaining 24 bytes stay zero.
    std::vector<UINT8> rec(38, 0);
    const UINT32 on = bOn ? 1 : 0;
    memcpy(rec.data(), &gen, 2);
    memcpy(rec.data() + 2, &devId, 8);
    memcpy(rec.data() + 10, &on, 4);
    return rec;
}

inline std::vector<UINT8> kavManager_AdvMetadataRecord(UINT16 gen, UINT64 devId)
{
    // The same start as the LED record, without the switch: 10 bytes used and 24 left zero.
    std::vector<UINT8> rec(34, 0);
    memcpy(rec.data(), &gen, 2);
    memcpy(rec.data() + 2, &devId, 8);
    return rec;
}

// A QUERY_DEV_METADATA reply: the 70-byte header's counts, the devices'
// records (id, serial number) and the controllers' serial numbers.
struct KavDevMetadata {
    UINT16 numDevs = 0;
    UINT16 numRaidCtrls = 0;
    UINT16 numFcacheDevs = 0;
    std::vector<std::pair<UINT64, std::string>> devs;
    std::vector<std::string> raidSerials;
    std::vector<std::pair<UINT64, std::string>> fcacheDevs; // as devs, for the flash-cache devices
};
// False when the body's length disagrees with its counts or the header's
// padding is not zero.
inline bool kavManager_DecodeDevMetadata(const std::vector<UINT8> &body, KavDevMetadata *pOut)
{
    // The results are appended to pOut, so the caller passes a fresh object each time. The counts
    // are stored before the length is checked, so they may be set even when the answer is false.
    if (body.size() < 70) {
        return false;
    }
    memcpy(&pOut->numDevs, body.data(), 2);
    memcpy(&pOut->numRaidCtrls, body.data() + 2, 2);
    memcpy(&pOut->numFcacheDevs, body.data() + 4, 2);
    if (std::any_of(body.begin() + 6, body.begin() + 70, [](UINT8 b) { return b != 0; })) {
        return false;
    }
    // Both kinds of device share a record size of 1144 bytes, and a controller takes 298. One data
    // device, one flash-cache device and two controllers make 70 + 2288 + 596 = 2954 bytes.
    const size_t want = 70 + 1144 * (size_t)(pOut->numDevs + pOut->numFcacheDevs) + 298 * (size_t)pOut->numRaidCtrls;
    if (body.size() != want) {
        return false;
    }
    // The pointer runs on through all three loops, so their order is the layout: data devices,
    // controllers, flash-cache devices.
    const UINT8 *p = body.data() + 70;
    for (UINT16 i = 0; i < pOut->numDevs; i++, p += 1144) {
        UINT64 id = 0;
        memcpy(&id, p, 8);
        // The serial number sits 41 bytes behind the id, at 49 in the record. Its field of 41
        // bytes may be full, so the search for a terminator is bounded.
        const char *serial = reinterpret_cast<const char *>(p + 8 + 41);
        pOut->devs.push_back({id, std::string(serial, strnlen(serial, 41))});
    }
    for (UINT16 i = 0; i < pOut->numRaidCtrls; i++, p += 298) {
        const char *serial = reinterpret_cast<const char *>(p + 82);
        pOut->raidSerials.push_back(std::string(serial, strnlen(serial, 41)));
    }
    for (UINT16 i = 0; i < pOut->numFcacheDevs; i++, p += 1144) {
        UINT64 id = 0;
        memcpy(&id, p, 8);
        const char *serial = reinterpret_cast<const char *>(p + 8 + 41);
        pOut->fcacheDevs.push_back({id, std::string(serial, strnlen(serial, 41))});
    }
    return true;
}

struct KavManagerReply {
    // Tells whether the exchange worked, while code tells what the server answered. Send fills in
    // both whatever the outcome.
    Mos_RC netRc = MOS_RC__ILLEGAL; // the messaging result
    UINT32 code = 0;                // the reply's context: the command's answer
    std::vector<UINT8> body;
};

struct KavManager {
    // Holds the messaging instance and the worker threads on which requests are run.
    KavPeerNode node;

    void Start(NetOwnerType ownerType = NET_OWNER_TYPE__RUD, ConId myConId = KAV_MANAGER__CON_ID)
    {
        // The order matters: the node first, then the receive groups with their callbacks, and the
        // network last, so that no message arrives before its group exists.
        node.Init(myConId, ownerType);
        // Replies come back to the groups the requests name.
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(Notif, Request, Response, Done);
        // The callbacks are static and find this object through the pointer, so the manager has to
        // stay at its address until it is stopped.
        cb.pObjCont = this;
        // Groups 13 to 27. Of these, 13 and 14 receive what kav sends by itself, and 20 is the
        // group Send names unless told otherwise.
        for (UINT32 grpId = 13; grpId < 28; grpId++) {
            PNetRecvGroup pGroup = net_AllocRecvGroup(&node.net, grpId, &cb, MOS_UMT_CLASS__INVALID_ID);
            KAV_PEER__CHECK(pGroup != nullptr);
            // kav's keep-alives and notifications arrive on 13 and 14.
            if (grpId == 13 || grpId == 14) {
                // With one worker, two messages of a group are not handled side by side; the lists
                // that promise the order of arrival rely on that.
                netRecvGroup_SetNumOfWorkers(pGroup, 1);
            }
        }
        net_Start(&node.net, 0);
    }

    // A client connection to kav on port that starts connecting; its handle.
    HNetCon Dial(Port port)
    {
        // Returns without waiting, so the handle may belong to a connection that is not up yet.
        // Connect is the variant that waits.
        HNetCon hCon = Alloc(port);
        if (hCon != NET_CON__INVALID_HCON) {
            // The pointer is held only between acquire and release; callers keep the handle and
            // not the pointer.
            PNetCon pCon = netConManager_AcquireCon(&node.net.conManager, hCon);
            netCon_Connect(pCon, FALSE);
            netConManager_ReleaseCon(&node.net.conManager, pCon);
        }
        return hCon;
    }

    // A connection to kav on port; 0 when it is not up within limitMs. One
    // connection per kavConId: a test that connects again (after a restart,
    // or a second connection) names another one.
    HNetCon Connect(Port port, int limitMs = 3000, ConId kavConId = KAV_MANAGER__KAV_CON_ID)
    {
        HNetCon hCon = Alloc(port, kavConId);
        if (hCon == NET_CON__INVALID_HCON) {
            return hCon;
        }
        PNetCon pCon = netConManager_AcquireCon(&node.net.conManager, hCon);
        netCon_Connect(pCon, FALSE);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        BOOL bConnected = FALSE;
        // The state is looked at before the clock, so it is checked at least once even with a
        // limit of 0. After that it is polled every 5 ms.
        while (!(bConnected = netCon_IsConnected(pCon)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        netConManager_ReleaseCon(&node.net.conManager, pCon);
        return bConnected ? hCon : NET_CON__INVALID_HCON;
    }

    // One request of msgType to receive group grpId, its payload the given
    // buffers in order (the first one at most 100 bytes travels in the lead
    // block); waits for the reply at most one period of q.
    KavManagerReply Send(HNetCon hCon, UINT32 msgType, const std::vector<std::vector<UINT8>> &payload,
                         UINT32 grpId = 20, MosTimerQ_ID q = MOS_TIMER_QUEUE_ID__5SEC)
    {
        KavManagerReply reply;
        // The lambda captures the reply and the payload by reference, which relies on this call
        // returning only after the lambda has run.
        kavPeer_RunInUmt(&node.workers.base, [&] {
            NetRpcMsg msg;
            PNetRpcData pReq = netMsgSndAsync_Init(&msg, &node.net, NET_MSG_TYPE__SNDRCV, TRUE, nullptr);
            // The context field has two uses: it carries the message type in a request and the
            // answer's code in a response.
            pReq->context = msgType;
            pReq->grpId = grpId;
            for (const std::vector<UINT8> &buf : payload) {
                // Empty buffers are left out, so an empty payload sends a message without a body.
                if (!buf.empty()) {
                    // The buffers are not copied here. They belong to the caller's vectors, which
                    // have to live until the request has ended; the STATIC type marks them as not
                    // owned by the message.
                    netIov_AddBuffer(&pReq->iov, const_cast<UINT8 *>(buf.data()), (UINT32)buf.size(),
                                     NET_IOV_BUF_TYPE__STATIC);
                }
            }
            reply.netRc = netRpc_SendRequestWithTO(&node.net, hCon, &msg, TRUE, q);
            reply.code = msg.msgSnd.rpcRes.context;
            // The response may be spread over several buffers, which are joined in their order
            // into one body.
            for (UINT32 i = 0; i < msg.msgSnd.rpcRes.iov.numOfUsedBuffers; i++) {
                const NetIovBuf *pBuf = netIov_lGet(&msg.msgSnd.rpcRes.iov, i);
                const UINT8 *p = static_cast<const UINT8 *>(pBuf->iov_base);
                reply.body.insert(reply.body.end(), p, p + pBuf->iov_len);
            }
            // The response's buffers are released once copied. Those of the request are the
            // caller's, so its list is only reset before the message is destroyed.
            kavPeer_FreeBuffer(nullptr, 0, &msg.msgSnd.rpcRes.iov);
            netIov_Reset(&msg.msgSnd.rpcReq.iov);
            netMsgSndAsync_Destroy(&msg);
        });
        return reply;
    }

    // A control command: target id, then the record.
    KavManagerReply Command(HNetCon hCon, UINT32 msgType, const std::vector<UINT8> &record, UINT64 tgtId = 0,
                            UINT32 grpId = 20, MosTimerQ_ID q = MOS_TIMER_QUEUE_ID__5SEC)
    {
        // Id and record travel as one buffer. A 2-byte generation record becomes a 10-byte
        // message, and an empty record still sends the 8 bytes of the id.
        std::vector<UINT8> msg(8 + record.size());
        memcpy(msg.data(), &tgtId, 8);
        if (!record.empty()) {
            memcpy(msg.data() + 8, record.data(), record.size());
        }
        return Send(hCon, msgType, {msg}, grpId, q);
    }

    // Node authentication (general type 5): the challenge goes as the
    // record; the reply's body is the server's signed response.
    KavManagerReply Challenge(HNetCon hCon, const std::vector<UINT8> &challenge, UINT64 tgtId = 0)
    {
        return Command(hCon, NET_MSG_TYPE__CHALLENGE_RESPONSE, challenge, tgtId);
    }

    void Disconnect(HNetCon hCon) { node.Disconnect(hCon); }

    // Disconnects the given connections and tears the instance down
    // (bounded waits); false when paths stayed.
    bool Stop(const std::vector<HNetCon> &cons)
    {
        for (HNetCon hCon : cons) {
            // Handles of connections that did not come up may be in the list and are skipped.
            if (hCon != NET_CON__INVALID_HCON) {
                node.Disconnect(hCon);
            }
        }
        // When paths stay, neither the network nor the workers are torn down, as they may still be
        // in use.
        if (!node.Stop()) {
            return false;
        }
        // The network is destroyed on one of the workers, so the workers have to go last.
        kavPeer_RunInUmt(&node.workers.base, [this] { net_Destroy(&node.net); });
        mosUmtSchedThrd_Destroy(&node.workers);
        return true;
    }

    HNetCon Alloc(Port port, ConId kavConId = KAV_MANAGER__KAV_CON_ID)
    {
        // Sets up a connection to the local host without starting it; Dial and Connect do that.
        // One socket is used for the address.
        NetCon_RemoteHosts hosts{};
        hosts.numOfSocketPerIp = 1;
        hosts.hostsCount = 1;
        hosts.port = port;
        hosts.maxNumHosts = NET_CON__MAX_NUM_OF_IP_PER_HOST;
        strcpy(hosts.hosts[0], "127.0.0.1");
        return netConManager_AllocClientCon(&node.net.conManager, &node.net, kavConId,
                                            NET_OWNER_TYPE__TGT, &node.conCb, &hosts, nullptr);
    }

    // One notification of msgType to kav's receive group grpId.
    Mos_RC Notify(HNetCon hCon, UINT32 msgType, const std::vector<UINT8> &body, UINT32 grpId)
    {
        // Stands unless the send reports something else. Success means that the notification was
        // sent, not that kav acted on it, since no reply follows.
        Mos_RC rc = MOS_RC__ERROR;
        kavPeer_RunInUmt(&node.workers.base, [&] {
            NetRpcMsg msg;
            PNetRpcData pData = netMsgSndAsync_Init(&msg, &node.net, NET_MSG_TYPE__NOTIFICATION, TRUE, nullptr);
            pData->context = msgType;
            pData->grpId = grpId;
            netIov_AddBuffer(&pData->iov, const_cast<UINT8 *>(body.data()), (UINT32)body.size(),
                             NET_IOV_BUF_TYPE__STATIC);
            rc = netRpc_SendNotification(&node.net, hCon, &msg, TRUE);
            netIov_Reset(&msg.msgSnd.rpcReq.iov);
            netMsgSndAsync_Destroy(&msg);
        });
        return rc;
    }

    // ---- Keep-alives: kav sends 1001 to the manager's group 14 every period;
    // the manager echoes each as 2013 to kav's group 25.
    static constexpr UINT32 KEEP_ALIVE = 1001;
    static constexpr UINT32 KEEP_ALIVE_RSP = 2013;

    // The next keep-alive to arrive after the call, waiting at most
    // limitMs; empty when none came.
    std::vector<UINT8> NextKeepAlive(int limitMs = 3000)
    {
        // Notes how many have arrived so far, so that an older keep-alive cannot satisfy the wait.
        // The lock is given up between looks, because Notif needs it to add the next one.
        size_t seen;
        {
            std::lock_guard<std::mutex> guard(kaLock);
            seen = keepAlives.size();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(kaLock);
                if (keepAlives.size() > seen) {
                    // Returns the newest. If two arrive between two looks, the first of them is
                    // passed over.
                    return keepAlives.back();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }
    // Echoes the next keep-alive back unchanged; false when none came.
    bool EchoNextKeepAlive(HNetCon hCon, int limitMs = 3000)
    {
        const std::vector<UINT8> ka = NextKeepAlive(limitMs);
        // False also when a keep-alive came but the echo could not be sent.
        return !ka.empty() && Notify(hCon, KEEP_ALIVE_RSP, ka, 25) == MOS_RC__SUCCESS;
    }

    std::mutex kaLock;
    // Filled by Notif under kaLock and not trimmed, so positions in it stay valid.
    std::vector<std::vector<UINT8>> keepAlives; // every keep-alive received, in order

    // A received message's payload in one piece.
    static std::vector<UINT8> Payload(PNetRpcData pReq)
    {
        // Copies the bytes out, after which the caller is free to release the message's buffers.
        std::vector<UINT8> bytes;
        for (UINT32 i = 0; i < pReq->iov.numOfUsedBuffers; i++) {
            const NetIovBuf *pBuf = netIov_lGet(&pReq->iov, i);
            const UINT8 *p = static_cast<const UINT8 *>(pBuf->iov_base);
            bytes.insert(bytes.end(), p, p + pBuf->iov_len);
        }
        return bytes;
    }

    static Mos_RC Notif(void *pObj, PNetRpcData pReq)
    {
        // Keeps connection vectors from group 13 and keep-alives from group 14. Other
        // notifications are dropped, but their buffers are released like the rest.
        KavManager *pManager = static_cast<KavManager *>(pObj);
        if (pReq->context == CON_VECTOR && pReq->grpId == 13 && pManager != nullptr) {
            std::lock_guard<std::mutex> guard(pManager->vectorLock);
            // A vector that does not decode is stored too, with bWellFormed false.
            pManager->vectors.push_back(DecodeVector(Payload(pReq)));
        }
        if (pReq->context == KEEP_ALIVE && pReq->grpId == 14 && pManager != nullptr) {
            std::lock_guard<std::mutex> guard(pManager->kaLock);
            pManager->keepAlives.push_back(Payload(pReq));
        }
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        return MOS_RC__SUCCESS;
    }
    // ---- The read cache's switches (the generation, then the value) and its
    // memory-state reports: kav sends 1004 to group 13 as a request, each
    // recorded and answered with cacheStateAnswer after cacheStateDelayMs.
    static constexpr UINT32 UPDATE_CACHE_FREEZE = 2203;
    static constexpr UINT32 UPDATE_CACHE_ENABLE = 2204;
    static constexpr UINT32 PURGE_CACHE = 2205;
    static constexpr UINT32 UPDATE_CACHE_SIZE = 2206;
    static constexpr UINT32 UPDATE_TGT_STATE = 1004;

    KavManagerReply CacheFreeze(HNetCon hCon, UINT16 gen, bool bFreeze)
    {
        return Command(hCon, UPDATE_CACHE_FREEZE, CacheRecord(gen, bFreeze ? 1 : 0));
    }
    KavManagerReply CacheEnable(HNetCon hCon, UINT16 gen, bool bEnable)
    {
        return Command(hCon, UPDATE_CACHE_ENABLE, CacheRecord(gen, bEnable ? 1 : 0));
    }
    KavManagerReply CachePurge(HNetCon hCon, UINT16 gen)
    {
        // The purge record is the generation alone, low byte first, while the other cache switches
        // send a 4-byte value behind it.
        return Command(hCon, PURGE_CACHE, std::vector<UINT8>{(UINT8)gen, (UINT8)(gen >> 8)});
    }
    KavManagerReply CacheSize(HNetCon hCon, UINT16 gen, UINT32 sizeInMb)
    {
        return Command(hCon, UPDATE_CACHE_SIZE, CacheRecord(gen, sizeInMb));
    }
    static std::vector<UINT8> CacheRecord(UINT16 gen, UINT32 value)
    {
        // The value sits at 2, directly behind the generation and without padding.
        std::vector<UINT8> rec(6);
        memcpy(rec.data(), &gen, 2);
        memcpy(rec.data() + 2, &value, 4);
        return rec;
    }

    struct CacheStateReport {
        UINT64 tgtId;
        UINT32 state;
    };
    std::mutex stateLock;
    std::vector<CacheStateReport> cacheStates; // every 1004 received, in order
    // Request reads the answer and the delay under stateLock when a report arrives. A test that
    // changes them while kav is connected should hold that lock.
    UINT32 cacheStateAnswer = MOS_RC__SUCCESS;
    UINT32 cacheStateDelayMs = 0;

    std::vector<CacheStateReport> CacheStates()
    {
        // Hands out a copy, so callers can look through it without holding the lock.
        std::lock_guard<std::mutex> guard(stateLock);
        return cacheStates;
    }
    // Waits at most limitMs for count reports in all; false when fewer came.
    bool WaitCacheStates(size_t count, int limitMs = 5000)
    {
        // Counts every report since the manager started, not since this call. After two reports,
        // waiting for the next one takes a count of 3.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (CacheStates().size() >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static void Request(HNetCon, void *pObj, PNetRpcData pReq)
    {
        KavManager *pManager = static_cast<KavManager *>(pObj);
        // Device reports have their own list and answers, so they are sorted out first.
        if (IsDevReport(pReq)) {
            DevReportRequest(pManager, pReq);
            return;
        }
        if (pReq->context != UPDATE_TGT_STATE || pReq->grpId != 13) {
            // A request of another kind gets no answer; only its buffers and the message itself
            // are released.
            kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
            net_FreeRpcMsg(&pManager->node.net, pReq);
            return;
        }
        const std::vector<UINT8> bytes = Payload(pReq);
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        UINT32 answer = MOS_RC__SUCCESS;
        UINT32 delayMs = 0;
        {
            // Report, answer and delay are handled in one locked step. The lock is released before
            // the sleep, so a test can see the report while kav still waits for its answer.
            std::lock_guard<std::mutex> guard(pManager->stateLock);
            CacheStateReport report{0, 0xFFFFFFFFu}; // a record of another length stays visible as such
            if (bytes.size() == 12) {
                memcpy(&report.tgtId, bytes.data(), 8);
                memcpy(&report.state, bytes.data() + 8, 4);
            }
            pManager->cacheStates.push_back(report);
            answer = pManager->cacheStateAnswer;
            delayMs = pManager->cacheStateDelayMs;
        }
        if (delayMs != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        // The response is tied to the request it answers; its context carries the code that kav
        // sees, and no body is added.
        NetRpcMsg resp;
        PNetRpcData pRes = netRecvGroup_InitResponse(&pManager->node.net, &resp, pReq, TRUE);
        pRes->context = answer;
        netRecvGroup_SendResponse(&pManager->node.net, &resp, pReq, TRUE);
        netMsgSndAsync_Destroy(&resp);
    }
    // ---- Volume-tree queries: deletion generations (2038), one tree's size
    // (2042), every tree's size (2051).
    static constexpr UINT32 QUERY_VTREE_DEL_GEN = 2038;
    static constexpr UINT32 QUERY_VTREE_SIZE = 2042;
    static constexpr UINT32 QUERY_ALL_VTREES_SIZE = 2051;

    // numVTrees (the ids' count unless given), generation, ids.
    static std::vector<UINT8> VtreeDelGenRecord(UINT16 gen, const std::vector<UINT64> &ids, INT64 count = -1)
    {
        std::vector<UINT8> rec(6 + 8 * ids.size());
        // A count of -1 means the real number of ids. INT64 leaves every UINT32 value, 0 included,
        // free to be announced against the ids present.
        const UINT32 n = count < 0 ? (UINT32)ids.size() : (UINT32)count;
        memcpy(rec.data(), &n, 4);
        memcpy(rec.data() + 4, &gen, 2);
        if (!ids.empty()) {
            memcpy(rec.data() + 6, ids.data(), 8 * ids.size());
        }
        return rec;
    }
    static std::vector<UINT8> VtreeSizeRecord(UINT16 gen, UINT64 vtreeId)
    {
        std::vector<UINT8> rec(10);
        memcpy(rec.data(), &gen, 2);
        memcpy(rec.data() + 2, &vtreeId, 8);
        return rec;
    }
    struct DelGen {
        UINT64 vtreeId;
        UINT64 generation;
        // Lets tests compare whole lists with EXPECT_EQ.
        bool operator==(const DelGen &o) const { return vtreeId == o.vtreeId && generation == o.generation; }
    };
    struct VtreeSize {
        UINT64 vtreeId;
        UINT64 sizeMb;
        UINT64 baseSizeMb;
        UINT32 trimmedMb;
        bool operator==(const VtreeSize &o) const
        {
            return vtreeId == o.vtreeId && sizeMb == o.sizeMb && baseSizeMb == o.baseSizeMb &&
                   trimmedMb == o.trimmedMb;
        }
    };
    // A reply of 8 bytes of count and element size, then the elements; false
    // when the header does not describe the body.
    template <typename T>
    static bool DecodeCounted(const std::vector<UINT8> &body, UINT32 elemSize, std::vector<T> *pOut,
                              void (*decode)(const UINT8 *, T *))
    {
        if (body.size() < 8) {
            return false;
        }
        UINT32 n = 0;
        UINT32 size = 0;
        memcpy(&n, body.data(), 4);
        memcpy(&size, body.data() + 4, 4);
        // The announced element size has to be the one the decoder reads, and the body has to end
        // exactly after the last element. A body of 8 bytes with a count of 0 is valid. The output
        // is resized only after this check, so it is left alone on false.
        if (size != elemSize || body.size() != 8 + (size_t)n * elemSize) {
            return false;
        }
        pOut->resize(n);
        for (UINT32 i = 0; i < n; i++) {
            decode(body.data() + 8 + (size_t)i * elemSize, &(*pOut)[i]);
        }
        return true;
    }
    static void DecodeVtreeSize(const UINT8 *p, VtreeSize *pOut)
    {
        // The record has 28 bytes, but the struct may be padded to 32, so the fields are copied
        // one by one.
        memcpy(&pOut->vtreeId, p, 8);
        memcpy(&pOut->sizeMb, p + 8, 8);
        memcpy(&pOut->baseSizeMb, p + 16, 8);
        memcpy(&pOut->trimmedMb, p + 24, 4);
    }
    static bool DecodeDelGens(const std::vector<UINT8> &body, std::vector<DelGen> *pOut)
    {
        // A lambda is no help in deducing T, so the element type is named here. Decoders that are
        // plain functions can do without it.
        return DecodeCounted<DelGen>(body, 16, pOut, [](const UINT8 *p, DelGen *pGen) {
            memcpy(&pGen->vtreeId, p, 8);
            memcpy(&pGen->generation, p + 8, 8);
        });
    }
    static bool DecodeVtreeSizes(const std::vector<UINT8> &body, std::vector<VtreeSize> *pOut)
    {
        return DecodeCounted<VtreeSize>(body, 28, pOut, DecodeVtreeSize);
    }

    // ---- Multi-head comb statistics (2228): an empty record; the reply is a
    // 26-byte header (count, then zeros) and 44-byte records.
    static constexpr UINT32 QUERY_MULTIHEAD_COMB_STATS = 2228;
    struct CombStats {
        // The five words stand in wire order and are copied as one block of 20 bytes, so a change
        // of their order or type breaks DecodeCombStats.
        UINT32 mhId, max, maxBase, min, minBase;
        bool operator==(const CombStats &o) const
        {
            return mhId == o.mhId && max == o.max && maxBase == o.maxBase && min == o.min && minBase == o.minBase;
        }
    };
    // false when the length disagrees with the count or a reserved byte is set.
    static bool DecodeCombStats(const std::vector<UINT8> &body, std::vector<CombStats> *pOut)
    {
        if (body.size() < 26) {
            return false;
        }
        UINT16 n = 0;
        memcpy(&n, body.data(), 2);
        // Two records make 26 + 88 = 114 bytes.
        if (body.size() != 26u + 44u * n) {
            return false;
        }
        for (size_t i = 2; i < 26; i++) {
            if (body[i] != 0) {
                return false;
            }
        }
        // From here on the output is being filled, so a reserved byte found set in a record
        // returns false with part of the list written.
        pOut->resize(n);
        for (UINT32 r = 0; r < n; r++) {
            const UINT8 *p = body.data() + 26 + 44 * r;
            memcpy(&(*pOut)[r], p, sizeof(CombStats));
            // The first 20 bytes of a record are the five values, and the other 24 are reserved.
            for (size_t i = 20; i < 44; i++) {
                if (p[i] != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // ---- Device reports: kav sends 1003 (error bits), 1009 (slow-I/O state)
    // and 1010 (delay reconfiguration) to group 13 as requests; each is
    // recorded and answered with devReportAnswer (65 unless a test sets it).
    static constexpr UINT32 UPDATE_DEV_STATE = 1003;
    static constexpr UINT32 UPDATE_DEV_STATE_EXT = 1009;
    static constexpr UINT32 DELAY_TGT_RECONFIG = 1010;
    static constexpr UINT32 UPDATE_FCACHE_ERROR = 1006;
    struct DevReport {
        UINT32 msgType;
        // Kept undecoded, since the message types differ in layout; the test picks the decoder
        // that fits msgType.
        std::vector<UINT8> body;
    };
    // DEGRADE_COMB_PERMIT: kav asks before it declares a peer bad; recorded
    // with the reports and answered from permitAnswers in turn, then with
    // devReportAnswer.
    static constexpr UINT32 DEGRADE_COMB_PERMIT = 1008;
    std::mutex devReportLock;
    std::vector<DevReport> devReports; // every device report received, in order
    // Read under devReportLock when a report arrives, as is permitAnswers.
    UINT32 devReportAnswer = MOS_RC__SUCCESS;
    // Used up from the front, one for each permit request. With two entries, the third request
    // gets devReportAnswer.
    std::deque<UINT32> permitAnswers;

    std::vector<DevReport> DevReports(UINT32 msgType)
    {
        // Copies the matching reports under the lock, so the result does not change while a test
        // examines it.
        std::lock_guard<std::mutex> guard(devReportLock);
        std::vector<DevReport> out;
        for (const DevReport &r : devReports) {
            if (r.msgType == msgType) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Waits at most limitMs for count reports of msgType; false when fewer came.
    bool WaitDevReports(UINT32 msgType, size_t count, int limitMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        // Looks before checking the clock, so reports already present are found even with a limit
        // of 0. The count covers everything since the manager started, which includes earlier
        // tests of the same program.
        while (DevReports(msgType).size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // 1003: device id, read bit, write bit; false for a body of another length.
    static bool DecodeDevState(const std::vector<UINT8> &body, UINT64 *pDevId, UINT32 *pRead, UINT32 *pWrite)
    {
        // Two words follow the 8-byte device id: the read bit at 8 and the write bit at 12.
        if (body.size() != 16) {
            return false;
        }
        memcpy(pDevId, body.data(), 8);
        memcpy(pRead, body.data() + 8, 4);
        memcpy(pWrite, body.data() + 12, 4);
        return true;
    }
    // 1009: device id, device type and the pending gap (ms); false for a
    // body of another length or padding that is not zero.
    static bool DecodeDevStateExt(const std::vector<UINT8> &body, UINT64 *pDevId, UINT32 *pDevType,
                                  UINT32 *pPendingGapMs)
    {
        if (body.size() != 128) {
            return false;
        }
        // Only the tail from 92 on is required to be zero. Bytes 12 to 23 and 28 to 91 are neither
        // checked nor returned.
        for (size_t i = 92; i < 128; i++) {
            if (body[i] != 0) {
                return false;
            }
        }
        memcpy(pDevId, body.data(), 8);
        memcpy(pDevType, body.data() + 8, 4);
        // The gap lies 12 bytes into the part that follows the id and the type, so at 24.
        memcpy(pPendingGapMs, body.data() + 12 + 12, 4);
        return true;
    }
    // 1010: the server id and the delay in seconds; false for a body of
    // another length or padding that is not zero.
    static bool DecodeDelayReconfig(const std::vector<UINT8> &body, UINT64 *pTgtId, UINT32 *pSeconds)
    {
        if (body.size() != 64) {
            return false;
        }
        // The id and the delay take 12 bytes, and everything behind them has to be zero.
        for (size_t i = 12; i < 64; i++) {
            if (body[i] != 0) {
                return false;
            }
        }
        memcpy(pTgtId, body.data(), 8);
        memcpy(pSeconds, body.data() + 8, 4);
        return true;
    }
    // Comb state reports (1002) are recorded beside the device reports.
    static constexpr UINT32 UPDATE_COMB_STATE = 1002;
    static bool IsDevReport(PNetRpcData pReq)
    {
        // This list decides which requests are recorded and answered by DevReportRequest. A type
        // missing here falls through to Request, which drops it without an answer.
        return pReq->grpId == 13 && (pReq->context == UPDATE_DEV_STATE || pReq->context == UPDATE_DEV_STATE_EXT ||
                                     pReq->context == DELAY_TGT_RECONFIG || pReq->context == UPDATE_FCACHE_ERROR ||
                                     pReq->context == UPDATE_COMB_STATE || pReq->context == DEGRADE_COMB_PERMIT ||
                                     pReq->context == UPDATE_COMPARE_ERROR);
    }
    // The scan's compare-error reports (1005) are recorded beside the device
    // reports and answered the same way.
    static constexpr UINT32 UPDATE_COMPARE_ERROR = 1005;
    struct CompareError {
        // The wire packs these into 20 bytes with the device id at 12. In memory the struct may be
        // padded before that id, so it is decoded field by field.
        UINT64 combId;
        UINT32 offsetInComb;
        UINT64 devId;
    };
    // 1005 (20 bytes); false for a body of another length.
    static bool DecodeCompareError(const std::vector<UINT8> &body, CompareError *pOut)
    {
        if (body.size() != 20) {
            return false;
        }
        memcpy(&pOut->combId, body.data(), 8);
        memcpy(&pOut->offsetInComb, body.data() + 8, 4);
        memcpy(&pOut->devId, body.data() + 12, 8);
        return true;
    }
    // One UPDATE_DEV_SCAN_CONF element (24 bytes): device, flavor, bandwidth
    // limit in KiB/s and the two counter resets.
    static std::vector<UINT8> ScanConfElement(UINT64 devId, UINT32 flavor, UINT32 limitKb = 1u << 20,
                                              bool bResetCompare = false, bool bResetFixes = false)
    {
        // The result is one element for DevConfRecord, which has to be told the matching size of
        // 24. The default limit of 1 << 20 KiB/s is 1 GiB/s.
        std::vector<UINT8> e(24, 0);
        const UINT32 resetCompare = bResetCompare ? 1 : 0;
        const UINT32 resetFixes = bResetFixes ? 1 : 0;
        memcpy(e.data(), &devId, 8);
        memcpy(e.data() + 8, &flavor, 4);
        memcpy(e.data() + 12, &limitKb, 4);
        memcpy(e.data() + 16, &resetCompare, 4);
        memcpy(e.data() + 20, &resetFixes, 4);
        return e;
    }
    struct CombReport {
        UINT64 combId;
        UINT64 primaryTgtGenNum;
        UINT64 primaryTgtId;
        UINT64 raidTgtId;
        UINT32 raidState;
        UINT32 protType;
    };
    // 1002 (44 bytes); false for a body of another length.
    static bool DecodeCombReport(const std::vector<UINT8> &body, CombReport *pOut)
    {
        // The fields decoded below end at 40; the last 4 bytes are not returned.
        if (body.size() != 44) {
            return false;
        }
        memcpy(&pOut->combId, body.data(), 8);
        memcpy(&pOut->primaryTgtGenNum, body.data() + 8, 8);
        memcpy(&pOut->primaryTgtId, body.data() + 16, 8);
        memcpy(&pOut->raidTgtId, body.data() + 24, 8);
        memcpy(&pOut->raidState, body.data() + 32, 4);
        memcpy(&pOut->protType, body.data() + 36, 4);
        return true;
    }
    static void DevReportRequest(KavManager *pManager, PNetRpcData pReq)
    {
        // The payload is copied before its buffers are released, and the copy is what gets
        // recorded.
        DevReport report{pReq->context, Payload(pReq)};
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        UINT32 answer = MOS_RC__SUCCESS;
        {
            std::lock_guard<std::mutex> guard(pManager->devReportLock);
            // The report is stored before the answer goes out, so once kav has its answer a test
            // can already find the report.
            pManager->devReports.push_back(std::move(report));
            answer = pManager->devReportAnswer;
            // Only permit requests take from the queue; the other reports leave it as it is.
            if (pReq->context == DEGRADE_COMB_PERMIT && !pManager->permitAnswers.empty()) {
                answer = pManager->permitAnswers.front();
                pManager->permitAnswers.pop_front();
            }
        }
        NetRpcMsg resp;
        PNetRpcData pRes = netRecvGroup_InitResponse(&pManager->node.net, &resp, pReq, TRUE);
        pRes->context = answer;
        netRecvGroup_SendResponse(&pManager->node.net, &resp, pReq, TRUE);
        netMsgSndAsync_Destroy(&resp);
    }

    // ---- Flash read cache: FCACHE_SET_CONF (2238), FCACHE_SET_CONF_2_013
    // (2214), FCACHE_DEV_USE_UPDATE (2215), FCACHE_QUERY (2216) and the
    // error report (1006), by the offsets of the manager's interface.
    static constexpr UINT32 FCACHE_SET_CONF = 2238;
    static constexpr UINT32 FCACHE_SET_CONF_2_013 = 2214;
    static constexpr UINT32 FCACHE_DEV_USE_UPDATE = 2215;
    static constexpr UINT32 FCACHE_QUERY = 2216;
    struct FcacheDev {
        UINT64 devId;
        std::string path;
        bool bPathFull = false; // 64 path bytes without a terminator
    };
    struct FcacheConf {
        UINT32 maxIoSize = 128;
        UINT32 opmode = 2; // PASS_THROUGH_READ
        UINT32 pageSize = 4;
        std::vector<FcacheDev> devs;
        // Sent as one byte at 3 of the record, unlike the 4-byte flags of most other records here.
        bool bForce = false;
        INT64 numDevs = -1;      // announced, when not the devices' count
        // The id and the path take the first 72 of the 89 bytes, and the rest stay zero. A test
        // may announce another size or offset, and the elements are then placed accordingly.
        UINT32 elementSize = 89;
        UINT32 devArrOffset = 28;
    };
    static void PutPath(UINT8 *p, const std::string &path, bool bFull)
    {
        // A normal path is cut at 63 bytes. The terminator is not written but is left over from
        // the zeroed record, so the destination has to be zero beforehand.
        if (bFull) {
            memset(p, 'x', 64);
        } else {
            memcpy(p, path.data(), std::min<size_t>(path.size(), 63));
        }
    }
    static std::vector<UINT8> FcacheSetConfRecord(UINT16 gen, const FcacheConf &c)
    {
        const UINT32 n = c.numDevs < 0 ? (UINT32)c.devs.size() : (UINT32)c.numDevs;
        // Room for every element written, the last one whole also when
        // elementSize is narrower than an element.
        const size_t end = c.devs.empty() ? 0 : c.devArrOffset + c.elementSize * (c.devs.size() - 1) + 89;
        // At least the 28 bytes of the header, also when there are no devices or the offset points
        // into the header.
        std::vector<UINT8> rec(std::max<size_t>(28, end), 0);
        for (size_t i = 0; i < c.devs.size(); i++) {
            UINT8 *e = rec.data() + c.devArrOffset + c.elementSize * i;
            memcpy(e, &c.devs[i].devId, 8);
            PutPath(e + 8, c.devs[i].path, c.devs[i].bPathFull);
        }
        // The header last: elements placed over it leave it readable.
        memcpy(rec.data(), &gen, 2);
        // The flag is the single byte at 3; the byte at 2 stays zero.
        rec[3] = c.bForce ? 1 : 0;
        memcpy(rec.data() + 4, &c.maxIoSize, 4);
        memcpy(rec.data() + 8, &c.opmode, 4);
        memcpy(rec.data() + 12, &c.pageSize, 4);
        memcpy(rec.data() + 16, &n, 4);
        memcpy(rec.data() + 20, &c.elementSize, 4);
        memcpy(rec.data() + 24, &c.devArrOffset, 4);
        return rec;
    }
    struct FcacheDevResult {
        UINT64 devId;
        std::string path;
        UINT32 err;
    };
    // The reply: false unless its header and length are those of numDevs
    // elements of 92 bytes at 16.
    static bool DecodeFcacheSetConf(const std::vector<UINT8> &b, UINT32 *pGlobalErr,
                                    std::vector<FcacheDevResult> *pOut)
    {
        pOut->clear();
        if (b.size() < 16) {
            return false;
        }
        UINT32 n = 0, elemSize = 0, offset = 0;
        // Stored before the header is checked, so it may be set even when the answer is false.
        memcpy(pGlobalErr, b.data(), 4);
        memcpy(&n, b.data() + 4, 4);
        memcpy(&elemSize, b.data() + 8, 4);
        memcpy(&offset, b.data() + 12, 4);
        // A reply with two devices has 16 + 184 = 200 bytes. The ull suffix makes the product 64
        // bits wide, so a large count cannot wrap.
        if (elemSize != 92 || offset != 16 || b.size() != 16 + 92ull * n) {
            return false;
        }
        for (UINT32 i = 0; i < n; i++) {
            const UINT8 *e = b.data() + 16 + 92 * i;
            FcacheDevResult r;
            memcpy(&r.devId, e, 8);
            r.path = std::string(reinterpret_cast<const char *>(e + 8), strnlen(reinterpret_cast<const char *>(e + 8), 64));
            // The error word closes the 92-byte element. The 16 bytes between the path's end at 72
            // and this word are not looked at.
            memcpy(&r.err, e + 88, 4);
            pOut->push_back(r);
        }
        return true;
    }
    static std::vector<UINT8> FcacheV2013Record(UINT16 gen, const FcacheConf &c)
    {
        // The older form has a fixed size and keeps paths and ids in separate arrays: path i at 26
        // + 64 x i and its id at 666 + 8 x i.
        std::vector<UINT8> rec(762, 0);
        const UINT32 n = c.numDevs < 0 ? (UINT32)c.devs.size() : (UINT32)c.numDevs;
        memcpy(rec.data(), &gen, 2);
        memcpy(rec.data() + 10, &c.maxIoSize, 4);
        memcpy(rec.data() + 14, &c.opmode, 4);
        memcpy(rec.data() + 18, &c.pageSize, 4);
        memcpy(rec.data() + 22, &n, 4);
        // At most eight devices are written, although n may announce more. Eight paths end at 538,
        // and the bytes from there to the ids stay zero.
        for (size_t i = 0; i < c.devs.size() && i < 8; i++) {
            PutPath(rec.data() + 26 + 64 * i, c.devs[i].path, c.devs[i].bPathFull);
            memcpy(rec.data() + 666 + 8 * i, &c.devs[i].devId, 8);
        }
        return rec;
    }
    static std::vector<UINT8> FcacheSourcesRecord(UINT16 gen, const std::vector<UINT64> &ids, INT64 count = -1)
    {
        // The count, 64 ids up to 516, the generation, and 4 bytes left zero. The length does not
        // depend on how many ids are given.
        std::vector<UINT8> rec(522, 0);
        // May exceed what is written: 65 ids announce 65, while the loop stores the first 64.
        const UINT32 n = count < 0 ? (UINT32)ids.size() : (UINT32)count;
        memcpy(rec.data(), &n, 4);
        for (size_t i = 0; i < ids.size() && i < 64; i++) {
            memcpy(rec.data() + 4 + 8 * i, &ids[i], 8);
        }
        memcpy(rec.data() + 516, &gen, 2);
        return rec;
    }
    static std::vector<UINT8> FcacheQueryRecord(UINT16 gen)
    {
        std::vector<UINT8> rec(6, 0);
        memcpy(rec.data(), &gen, 2);
        return rec;
    }
    struct FcacheQueryRes {
        UINT32 valid, maxIoSize, opmode, pageSize;
        // The three cache lists run in parallel: entry i of each describes the same device.
        std::vector<UINT64> cacheIds;
        std::vector<std::string> cachePaths;
        std::vector<UINT64> cacheSizes;
        std::vector<UINT64> sourceIds;
    };
    static bool DecodeFcacheQuery(const std::vector<UINT8> &b, FcacheQueryRes *pOut)
    {
        // The record has room for 8 cache devices and 64 sources whatever the counts are: 20 + 8 x
        // 96 = 788 for the source count, and 792 + 64 x 8 = 1304 in all. The lists are appended
        // to, so pOut should start out empty.
        if (b.size() != 1304) {
            return false;
        }
        UINT32 nCache = 0, nSrc = 0;
        memcpy(&pOut->valid, b.data(), 4);
        memcpy(&pOut->maxIoSize, b.data() + 4, 4);
        memcpy(&pOut->opmode, b.data() + 8, 4);
        memcpy(&pOut->pageSize, b.data() + 12, 4);
        memcpy(&nCache, b.data() + 16, 4);
        memcpy(&nSrc, b.data() + 788, 4);
        // The length is fixed and says nothing about the counts, so this bound is what keeps the
        // loops inside their arrays.
        if (nCache > 8 || nSrc > 64) {
            return false;
        }
        for (UINT32 i = 0; i < nCache; i++) {
            const UINT8 *e = b.data() + 20 + 96 * i;
            UINT64 id = 0, size = 0;
            memcpy(&id, e, 8);
            // The size is the last field of the 96-byte entry, behind the id and the 64-byte path.
            memcpy(&size, e + 88, 8);
            pOut->cacheIds.push_back(id);
            pOut->cachePaths.push_back(std::string(reinterpret_cast<const char *>(e + 8),
                                                   strnlen(reinterpret_cast<const char *>(e + 8), 64)));
            pOut->cacheSizes.push_back(size);
        }
        for (UINT32 j = 0; j < nSrc; j++) {
            UINT64 id = 0;
            memcpy(&id, b.data() + 792 + 8 * j, 8);
            pOut->sourceIds.push_back(id);
        }
        return true;
    }
    struct FcacheErrReport {
        UINT64 tgtId;
        UINT32 globalErrors;
        std::vector<std::pair<UINT64, UINT32>> cacheDevErrs;
        std::vector<std::pair<UINT64, UINT32>> sourceErrs;
    };
    // 1006: 884 bytes; false for another length or lists longer than their room.
    static bool DecodeFcacheError(const std::vector<UINT8> &b, FcacheErrReport *pOut)
    {
        if (b.size() != 884) {
            return false;
        }
        UINT32 nCache = 0, nSrc = 0;
        memcpy(&pOut->tgtId, b.data(), 8);
        memcpy(&pOut->globalErrors, b.data() + 8, 4);
        // Each count follows its array here. Eight entries of 12 bytes from 12 end at 108, and 64
        // from 112 end at 880, where the second count sits.
        memcpy(&nCache, b.data() + 108, 4);
        memcpy(&nSrc, b.data() + 880, 4);
        // Guards the reads below, since the fixed length cannot show that a count is too large.
        if (nCache > 8 || nSrc > 64) {
            return false;
        }
        for (UINT32 i = 0; i < nCache; i++) {
            UINT64 id = 0;
            UINT32 err = 0;
            memcpy(&id, b.data() + 12 + 12 * i, 8);
            memcpy(&err, b.data() + 12 + 12 * i + 8, 4);
            pOut->cacheDevErrs.push_back({id, err});
        }
        for (UINT32 j = 0; j < nSrc; j++) {
            UINT64 id = 0;
            UINT32 err = 0;
            memcpy(&id, b.data() + 112 + 12 * j, 8);
            memcpy(&err, b.data() + 112 + 12 * j + 8, 4);
            pOut->sourceErrs.push_back({id, err});
        }
        return true;
    }

    // ---- Peers, volumes, volume trees, heads and the reconfiguration
    // brackets: records as the manager builds them.
    static constexpr UINT32 CON_VECTOR = 1007;
    struct PeerState {
        // Id and two words make 16 bytes without padding, so DecodeVector copies the whole list at
        // once.
        UINT64 tgtId;
        UINT32 bConnected;
        UINT32 bHiccups;
    };
    struct ConVector {
        // Stays false until the last step of DecodeVector. The header fields may hold values all
        // the same, so a test should look at this flag before it trusts the peers.
        bool bWellFormed = false; // header and element sizes agree with the length
        UINT64 tgtId = 0;
        UINT32 gen = 0;
        UINT32 nDisconnected = 0;
        std::vector<PeerState> peers;
    };
    static ConVector DecodeVector(const std::vector<UINT8> &b)
    {
        ConVector v;
        if (b.size() < 24) {
            return v;
        }
        UINT32 elemSize = 0, n = 0;
        memcpy(&elemSize, b.data(), 4);
        memcpy(&v.tgtId, b.data() + 4, 8);
        memcpy(&v.gen, b.data() + 12, 4);
        memcpy(&n, b.data() + 16, 4);
        memcpy(&v.nDisconnected, b.data() + 20, 4);
        // A vector of three peers has 24 + 48 = 72 bytes. Any other length, or an element size
        // other than 16, returns the header without peers.
        if (elemSize != 16 || b.size() != 24 + 16ull * n) {
            return v;
        }
        v.peers.resize(n);
        if (n != 0) {
            memcpy(v.peers.data(), b.data() + 24, 16ull * n);
        }
        v.bWellFormed = true;
        return v;
    }
    // Guards vectors. Notif takes it for each arrival, so WaitVector holds it only while it looks.
    std::mutex vectorLock;
    std::vector<ConVector> vectors; // every 1007 received, in order
    // Waits at most limitMs for a vector from tgtId (arriving after the call)
    // that satisfies pred.
    template <typename Pred>
    bool WaitVector(UINT64 tgtId, Pred pred, int limitMs = 8000)
    {
        size_t seen;
        {
            std::lock_guard<std::mutex> guard(vectorLock);
            // Vectors already stored are left out, so the condition has to be met by a later one.
            seen = vectors.size();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(vectorLock);
                // seen moves on with each vector, so none is tried twice. pred runs with
                // vectorLock held and must not take that lock itself, and it may be handed a
                // vector that is not well formed.
                for (; seen < vectors.size(); seen++) {
                    if (vectors[seen].tgtId == tgtId && pred(vectors[seen])) {
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Two bytes, low byte first, which is the whole record of commands that have nothing to say
    // but the generation.
    static std::vector<UINT8> GenRecord(UINT16 gen) { return {(UINT8)gen, (UINT8)(gen >> 8)}; }
    // A removal: the id, then the generation.
    static std::vector<UINT8> IdGenRecord(UINT64 id, UINT16 gen)
    {
        // The id leads and the generation follows at 8, whereas many records here begin with the
        // generation.
        std::vector<UINT8> rec(10);
        memcpy(rec.data(), &id, 8);
        memcpy(rec.data() + 8, &gen, 2);
        return rec;
    }
    // A group header (count, element size, flag, generation) and the elements.
    static std::vector<UINT8> GroupRecord(UINT16 gen, bool bReconf, UINT32 elemSize, UINT32 count,
                                          const std::vector<UINT8> &elems)
    {
        // The count is the caller's word and is not compared with the elements, so a test can send
        // a group that announces more than it holds. The 14-byte header is followed by the
        // elements without padding.
        std::vector<UINT8> rec(14 + elems.size());
        const UINT32 flag = bReconf ? 1 : 0;
        memcpy(rec.data(), &count, 4);
        memcpy(rec.data() + 4, &elemSize, 4);
        memcpy(rec.data() + 8, &flag, 4);
        memcpy(rec.data() + 12, &gen, 2);
        std::copy(elems.begin(), elems.end(), rec.begin() + 14);
        return rec;
    }
    struct Peer {
        UINT64 tgtId;
        UINT32 port;
        UINT16 hostGen = 1;
        std::vector<std::string> hosts = {"127.0.0.1"};
        UINT32 sockets = 1;
        // Announces a number of hosts apart from the list, as the count arguments of the builders
        // do.
        INT64 hostsCount = -1; // the hosts' count unless set
    };
    static std::vector<UINT8> PeerElement(const Peer &p)
    {
        // 26 bytes of fields and 8 address slots of 64 bytes make 538. The slot count goes out as
        // maxHosts, whatever the number of hosts.
        std::vector<UINT8> e(538, 0);
        const UINT32 count = p.hostsCount < 0 ? (UINT32)p.hosts.size() : (UINT32)p.hostsCount;
        const UINT32 maxHosts = 8;
        memcpy(e.data(), &p.tgtId, 8);
        memcpy(e.data() + 8, &p.hostGen, 2);
        memcpy(e.data() + 10, &p.sockets, 4);
        memcpy(e.data() + 14, &count, 4);
        memcpy(e.data() + 18, &p.port, 4);
        memcpy(e.data() + 22, &maxHosts, 4);
        for (size_t i = 0; i < p.hosts.size() && i < 8; i++) {
            // A name may fill its slot completely, and then no terminator is left. Hosts beyond
            // the eighth are not written, though count still includes them.
            memcpy(e.data() + 26 + 64 * i, p.hosts[i].data(), std::min<size_t>(p.hosts[i].size(), 64));
        }
        return e;
    }
    static std::vector<UINT8> AddTgtRecord(UINT16 gen, bool bReconf, const std::vector<Peer> &peers)
    {
        std::vector<UINT8> elems;
        for (const Peer &p : peers) {
            const std::vector<UINT8> e = PeerElement(p);
            elems.insert(elems.end(), e.begin(), e.end());
        }
        // The announced size has to stay equal to what PeerElement returns, since the elements are
        // simply joined.
        return GroupRecord(gen, bReconf, 538, (UINT32)peers.size(), elems);
    }
    struct Vtree {
        UINT64 vtreeId;
        UINT32 snapTime = 1;
        UINT32 bThin = 0;
        UINT64 encryption = 0; // the tree's data key
    };
    static std::vector<UINT8> AddVtreeRecord(UINT16 gen, bool bReconf, const std::vector<Vtree> &trees)
    {
        // The wire order differs from the struct: the 8 bytes of encryption come second, before
        // the two 4-byte fields.
        std::vector<UINT8> elems(24 * trees.size(), 0);
        for (size_t i = 0; i < trees.size(); i++) {
            memcpy(elems.data() + 24 * i, &trees[i].vtreeId, 8);
            memcpy(elems.data() + 24 * i + 8, &trees[i].encryption, 8);
            memcpy(elems.data() + 24 * i + 16, &trees[i].snapTime, 4);
            memcpy(elems.data() + 24 * i + 20, &trees[i].bThin, 4);
        }
        return GroupRecord(gen, bReconf, 24, (UINT32)trees.size(), elems);
    }
    struct Node {
        UINT64 vtreeId;
        UINT64 delGen = 1;
        UINT32 parentId = 0;
        UINT32 vtoId = 1;
        UINT32 time = 1;
        UINT32 state = 1; // NORMAL
    };
    static std::vector<UINT8> UpdateVtreeRecord(UINT16 gen, bool bReconf, const std::vector<Node> &nodes)
    {
        // Two 8-byte and four 4-byte fields fill the 32 bytes of an element.
        std::vector<UINT8> elems(32 * nodes.size(), 0);
        for (size_t i = 0; i < nodes.size(); i++) {
            UINT8 *p = elems.data() + 32 * i;
            memcpy(p, &nodes[i].vtreeId, 8);
            memcpy(p + 8, &nodes[i].delGen, 8);
            memcpy(p + 16, &nodes[i].parentId, 4);
            memcpy(p + 20, &nodes[i].vtoId, 4);
            memcpy(p + 24, &nodes[i].time, 4);
            memcpy(p + 28, &nodes[i].state, 4);
        }
        return GroupRecord(gen, bReconf, 32, (UINT32)nodes.size(), elems);
    }
    struct Vol {
        UINT64 volId;
        UINT64 vtreeId;
        UINT64 volGen = 1;
        UINT32 vtoId = 1;
        UINT32 bUseCache = 0;
        UINT32 bQuiesced = 0;
        // The SCSI reservation state a client's I/O is validated against.
        UINT64 scsiGen = 0;
        UINT64 regKey = 0;
        UINT32 bTeachScsiGen = 0; // answer a SCSI generation mismatch as old or new
    };
    // ADD_VOL: 52-byte elements, then one bUseCache word per volume.
    static std::vector<UINT8> AddVolRecord(UINT16 gen, bool bReconf, const std::vector<Vol> &vols)
    {
        // Each volume takes 52 bytes in the element array and one 4-byte word behind that array,
        // hence 56. The words are not mixed in with the elements: for two volumes they sit at 104
        // and 108.
        std::vector<UINT8> elems(56 * vols.size(), 0);
        for (size_t i = 0; i < vols.size(); i++) {
            UINT8 *p = elems.data() + 52 * i;
            memcpy(p, &vols[i].volId, 8);
            memcpy(p + 8, &vols[i].volGen, 8);
            memcpy(p + 16, &vols[i].scsiGen, 8);
            memcpy(p + 24, &vols[i].vtreeId, 8);
            memcpy(p + 32, &vols[i].vtoId, 4);
            memcpy(p + 36, &vols[i].bQuiesced, 4);
            memcpy(p + 40, &vols[i].regKey, 8);
            memcpy(p + 48, &vols[i].bTeachScsiGen, 4);
            memcpy(elems.data() + 52 * vols.size() + 4 * i, &vols[i].bUseCache, 4);
        }
        // Announces 52 as the element size; the trailing words are not part of it.
        return GroupRecord(gen, bReconf, 52, (UINT32)vols.size(), elems);
    }
    // UPDATE_VOL: count, size, generation, 48-byte elements, bUseCache words.
    static std::vector<UINT8> UpdateVolRecord(UINT16 gen, const std::vector<Vol> &vols)
    {
        // The same split as in ADD_VOL, with 48 + 4 bytes per volume behind a 10-byte header. The
        // reservation fields and bQuiesced of Vol are not sent, and their places stay zero.
        std::vector<UINT8> rec(10 + 52 * vols.size(), 0);
        const UINT32 n = (UINT32)vols.size(), size = 48;
        memcpy(rec.data(), &n, 4);
        memcpy(rec.data() + 4, &size, 4);
        memcpy(rec.data() + 8, &gen, 2);
        for (size_t i = 0; i < vols.size(); i++) {
            UINT8 *p = rec.data() + 10 + 48 * i;
            memcpy(p, &vols[i].volId, 8);
            memcpy(p + 8, &vols[i].volGen, 8);
            memcpy(p + 24, &vols[i].vtreeId, 8);
            memcpy(p + 32, &vols[i].vtoId, 4);
            // The words start behind the last element: with two volumes at 106 and 110.
            memcpy(rec.data() + 10 + 48 * vols.size() + 4 * i, &vols[i].bUseCache, 4);
        }
        return rec;
    }
    // UPDATE_MULTIHEADS: 8340-byte elements of which the id and generation
    // are set; with ownerTree, every column of the heads is in use and owned
    // by that tree.
    static std::vector<UINT8> HeadsRecord(UINT16 gen, bool bReconf, const std::vector<std::pair<UINT32, UINT64>> &heads,
                                          UINT64 ownerTree = 0)
    {
        // 148 bytes of fields and 1024 owner ids of 8 bytes make 8340.
        std::vector<UINT8> elems(8340 * heads.size(), 0);
        for (size_t i = 0; i < heads.size(); i++) {
            UINT8 *p = elems.data() + 8340 * i;
            memcpy(p, &heads[i].first, 4);
            memcpy(p + 140, &heads[i].second, 8);
            if (ownerTree != 0) {
                // 128 bytes of ones are 1024 bits, one for each column, and the loop then writes
                // the owner of each. Without an owner tree both areas stay zero.
                memset(p + 12, 0xFF, 128);
                for (size_t c = 0; c < 1024; c++) {
                    memcpy(p + 148 + 8 * c, &ownerTree, 8);
                }
            }
        }
        return GroupRecord(gen, bReconf, 8340, (UINT32)heads.size(), elems);
    }
    // A count, the generation, (padding,) then ids: REM_VTREES (pad 0),
    // CREATE_SNAP_START (0), CREATE_SNAP_END (42).
    static std::vector<UINT8> IdListRecord(UINT16 gen, const std::vector<UINT64> &ids, UINT32 pad = 0)
    {
        // With the padding of 42 the ids start at 48, otherwise at 6.
        std::vector<UINT8> rec(6 + pad + 8 * ids.size(), 0);
        const UINT32 n = (UINT32)ids.size();
        memcpy(rec.data(), &n, 4);
        memcpy(rec.data() + 4, &gen, 2);
        if (!ids.empty()) {
            memcpy(rec.data() + 6 + pad, ids.data(), 8 * ids.size());
        }
        return rec;
    }
    // One ADD_DEV element (280 bytes); the fields a test changes, the rest
    // as the manager sends them for a plain device.
    struct Dev {
        // Tests fill this struct by position, as in {0xA1, a, false}, so new members belong at the
        // end and the order of the first ones must stay.
        UINT64 devId;
        std::string path;
        bool bNew = true;
        bool bMemDrl = false;
        UINT64 snapReservedTeeth = 0;
        UINT32 ramcacheWriteMode = 1;
        UINT32 scanFlavor = 1;
        bool bForce = false;
        UINT32 rebuildConcurrentIOLimit = 0;
        UINT32 rebuildBWLimitKB = 0;
        bool bPathFull = false; // 64 path bytes without a terminator
        bool bLedOn = false;
        bool bUseFcache = false;
        bool bZeroPad = false; // the rest of a new tooth a short write opens is written as zeros
    };
    static std::vector<UINT8> DevElement(const Dev &d)
    {
        // Bytes that no line below sets go out as zero.
        std::vector<UINT8> e(280, 0);
        const UINT32 bNew = d.bNew ? 1 : 0;
        const UINT32 bMemDrl = d.bMemDrl ? 1 : 0;
        // The size of the path field, which takes bytes 32 to 95, and not the length of the path
        // given.
        const UINT32 pathMaxLen = 64;
        const UINT32 bForce = d.bForce ? 1 : 0;
        memcpy(e.data(), &d.devId, 8);
        memcpy(e.data() + 12, &bNew, 4);
        memcpy(e.data() + 16, &bMemDrl, 4);
        memcpy(e.data() + 20, &d.snapReservedTeeth, 8);
        memcpy(e.data() + 28, &pathMaxLen, 4);
        if (d.bPathFull) {
            memset(e.data() + 32, 'x', 64);
        } else {
            // At most 63 bytes, so the zeroed record supplies the terminator.
            memcpy(e.data() + 32, d.path.data(), std::min<size_t>(d.path.size(), 63));
        }
        const UINT32 bZeroPad = d.bZeroPad ? 1 : 0;
        memcpy(e.data() + 100, &bZeroPad, 4);
        memcpy(e.data() + 104, &d.rebuildConcurrentIOLimit, 4);
        memcpy(e.data() + 112, &d.rebuildBWLimitKB, 4);
        memcpy(e.data() + 144, &d.ramcacheWriteMode, 4);
        memcpy(e.data() + 148, &d.scanFlavor, 4);
        const UINT32 bUseFcache = d.bUseFcache ? 1 : 0;
        memcpy(e.data() + 208, &bUseFcache, 4);
        memcpy(e.data() + 212, &bForce, 4);
        const UINT32 bLedOn = d.bLedOn ? 1 : 0;
        memcpy(e.data() + 216, &bLedOn, 4);
        return e;
    }
    // ADD_DEV: an 18-byte header (bUpdateDevicePath at +14), then the
    // elements; count announces more or fewer than given when not -1.
    static std::vector<UINT8> AddDevRecord(UINT16 gen, bool bReconf, const std::vector<Dev> &devs,
                                           bool bUpdatePath = true, INT64 count = -1)
    {
        std::vector<UINT8> elems;
        for (const Dev &d : devs) {
            const std::vector<UINT8> e = DevElement(d);
            elems.insert(elems.end(), e.begin(), e.end());
        }
        // The common header is built without elements first, because ADD_DEV adds a word behind
        // it. The elements can follow only once the record has grown to 18 bytes; one device makes
        // 298.
        std::vector<UINT8> rec = GroupRecord(gen, bReconf, 280, count < 0 ? (UINT32)devs.size() : (UINT32)count, {});
        const UINT32 bUpdate = bUpdatePath ? 1 : 0;
        rec.resize(18);
        memcpy(rec.data() + 14, &bUpdate, 4);
        rec.insert(rec.end(), elems.begin(), elems.end());
        return rec;
    }
    struct DevResult {
        UINT64 devId;
        UINT64 numOfTeeth;
        // The outcome for this device alone. The command can succeed while this field holds a
        // refusal.
        UINT32 specRc;
        UINT32 pathMaxLen;
        std::string path;
    };
    static void DecodeDevResult(const UINT8 *p, DevResult *pOut)
    {
        memcpy(&pOut->devId, p, 8);
        memcpy(&pOut->numOfTeeth, p + 8, 8);
        memcpy(&pOut->specRc, p + 16, 4);
        memcpy(&pOut->pathMaxLen, p + 20, 4);
        // The path field ends the 88-byte element and may be full, so the search for a terminator
        // stops at 64.
        pOut->path = std::string(reinterpret_cast<const char *>(p + 24), strnlen(reinterpret_cast<const char *>(p + 24), 64));
    }
    static bool DecodeAddDev(const std::vector<UINT8> &body, std::vector<DevResult> *pOut)
    {
        return DecodeCounted(body, 88, pOut, DecodeDevResult);
    }
    // The device list commands with a value at +2 and ids counted at +6:
    // UPDATE_DEV_RAMCACHE_USE, _WRITE_MODE, _CHECKSUM.
    static std::vector<UINT8> DevIdValueRecord(UINT16 gen, UINT32 value, const std::vector<UINT64> &ids)
    {
        // The count is taken from the ids; a test that wants it to disagree shortens the finished
        // record.
        std::vector<UINT8> rec(10 + 8 * ids.size(), 0);
        const UINT32 n = (UINT32)ids.size();
        memcpy(rec.data(), &gen, 2);
        memcpy(rec.data() + 2, &value, 4);
        memcpy(rec.data() + 6, &n, 4);
        if (!ids.empty()) {
            memcpy(rec.data() + 10, ids.data(), 8 * ids.size());
        }
        return rec;
    }
    // UPDATE_DEV_SNAP_CAP_LIMIT: generation, count, element size 16, then
    // (device, reserve) pairs.
    static std::vector<UINT8> SnapCapRecord(UINT16 gen, const std::vector<std::pair<UINT64, UINT64>> &devs)
    {
        std::vector<UINT8> rec(10 + 16 * devs.size(), 0);
        const UINT32 n = (UINT32)devs.size();
        const UINT32 size = 16;
        memcpy(rec.data(), &gen, 2);
        memcpy(rec.data() + 2, &n, 4);
        memcpy(rec.data() + 6, &size, 4);
        for (size_t i = 0; i < devs.size(); i++) {
            memcpy(rec.data() + 10 + 16 * i, &devs[i].first, 8);
            // The reserve follows its device id, 8 bytes further on in the 16-byte pair.
            memcpy(rec.data() + 18 + 16 * i, &devs[i].second, 8);
        }
        return rec;
    }
    struct DevRc {
        UINT64 devId;
        UINT32 rc;
    };
    static void DecodeDevRcOne(const UINT8 *p, DevRc *pOut)
    {
        // The element has 12 bytes on the wire, while the struct may be padded to 16, so the two
        // fields are copied apart.
        memcpy(&pOut->devId, p, 8);
        memcpy(&pOut->rc, p + 8, 4);
    }
    static bool DecodeDevRcs(const std::vector<UINT8> &body, std::vector<DevRc> *pOut)
    {
        return DecodeCounted(body, 12, pOut, DecodeDevRcOne);
    }
    // UPDATE_DEV_THROTTLING_CONF (48-byte elements) and UPDATE_DEV_SCAN_CONF
    // (24): count, element size, generation, then the elements.
    static std::vector<UINT8> DevConfRecord(UINT16 gen, UINT32 elemSize, const std::vector<std::vector<UINT8>> &elems)
    {
        // elemSize is announced as given and not compared with the elements, so the caller passes
        // 48 or 24 to match what it built.
        std::vector<UINT8> rec(10, 0);
        const UINT32 n = (UINT32)elems.size();
        memcpy(rec.data(), &n, 4);
        memcpy(rec.data() + 4, &elemSize, 4);
        memcpy(rec.data() + 8, &gen, 2);
        for (const std::vector<UINT8> &e : elems) {
            rec.insert(rec.end(), e.begin(), e.end());
        }
        return rec;
    }
    static std::vector<UINT8> NetTestRecord(UINT32 parallel, UINT32 sizeGb, UINT32 millis)
    {
        // Three words and no generation, unlike most records here.
        std::vector<UINT8> rec(12);
        memcpy(rec.data(), &parallel, 4);
        memcpy(rec.data() + 4, &sizeGb, 4);
        memcpy(rec.data() + 8, &millis, 4);
        return rec;
    }
    struct NetTestResult {
        UINT32 rc;
        UINT64 lbs;
        UINT64 tgtId;
        UINT32 millis;
    };
    static bool DecodeNetTest(const std::vector<UINT8> &body, std::vector<NetTestResult> *pOut)
    {
        return DecodeCounted<NetTestResult>(body, 24, pOut, [](const UINT8 *p, NetTestResult *pRes) {
            // The fields are packed, which puts the 8-byte values at 4 and 12, so they are copied
            // one by one and not as a struct.
            memcpy(&pRes->rc, p, 4);
            memcpy(&pRes->lbs, p + 4, 8);
            memcpy(&pRes->tgtId, p + 12, 8);
            memcpy(&pRes->millis, p + 20, 4);
        });
    }

    // ---- Performance parameters (UPDATE_PERF_PARAMS) ----
    static constexpr UINT32 UPDATE_PERF_PARAMS = 2053;
    // The server's defaults; a test changes what it is about.
    struct PerfParams {
        UINT8 socketsKavToKav = 1;
        UINT32 keepaliveMs = 5000;
        UINT8 netWorkers = 4;
        UINT32 recvKb = 0;
        UINT32 sendKb = 0;
        UINT32 maxReqPerFile = 8;
        UINT16 iniIo = 100;
        UINT16 tgtIoMain = 100;
        UINT16 tgtIoCopy = 164;
        UINT16 copyIo = 164;
        UINT8 osThrds = 4;
        UINT8 ioBuffs = 2;
        UINT16 allocWaitMs = 1000;
        UINT16 breakLoop = 0;
    };
    // The 42-byte record, byte by byte from its layout.
    static std::vector<UINT8> PerfParamsRecord(UINT16 gen, bool bReconf, const PerfParams &p)
    {
        std::vector<UINT8> rec(42, 0);
        // Writes a value low byte first at an offset, which suits a record whose fields lie at odd
        // places. The keep-alive period of 5000 (0x1388) becomes 88 13 00 00 at 2.
        auto put = [&rec](size_t off, UINT64 v, size_t width) {
            for (size_t i = 0; i < width; i++) {
                rec[off + i] = (UINT8)(v >> (8 * i));
            }
        };
        put(0, p.socketsKavToKav, 1);
        put(1, 1, 1); // sockets toward the manager: carried, not used
        put(2, p.keepaliveMs, 4);
        put(6, p.netWorkers, 1);
        put(7, p.recvKb, 4);
        put(11, p.sendKb, 4);
        put(15, p.maxReqPerFile, 4);
        put(19, p.iniIo, 2);
        put(21, p.tgtIoMain, 2);
        put(23, p.tgtIoCopy, 2);
        put(25, p.copyIo, 2);
        put(27, p.osThrds, 1);
        put(28, p.ioBuffs, 1);
        put(29, 0xFFFF, 2); // total uthreads: not used
        put(31, p.allocWaitMs, 2);
        put(33, p.breakLoop, 2);
        put(35, 7, 1); // profile: not used
        // The flag takes four bytes although it is only 0 or 1, and the generation closes the
        // record at 40.
        put(36, bReconf ? 1 : 0, 4);
        put(40, gen, 2);
        return rec;
    }

    // ---- Device statistics and disk test ----
    static constexpr UINT32 GET_TGT_DEV_LATENCY_BWC = 2030;
    static constexpr UINT32 START_DISK_TEST = 2034;
    static constexpr UINT32 GET_DISK_TEST_RES = 2035;
    static constexpr UINT32 GET_TGT_DEV_IO_BWC = 2036;
    static constexpr UINT32 GET_DEV_LATENCY_BWC = 2037;
    static constexpr UINT32 GET_DEV_CAPACITY = 2039;
    static constexpr UINT32 START_DISK_TEST_SYNC = 2045;
    static constexpr UINT32 GET_TGT_COUNTERS = 2208;
    struct DevTest {
        UINT64 devId;
        UINT32 testNum;
    };
    struct TestParams {
        UINT32 pattern;
        UINT32 ioKb;
        UINT32 totalMb;
        UINT32 limitSec;
    };
    static void Append(std::vector<UINT8> &rec, UINT64 v, size_t width)
    {
        // Adds a value low byte first at the end of the record. Builders that use it have no
        // offsets, so the order of their calls is the layout.
        for (size_t i = 0; i < width; i++) {
            rec.push_back((UINT8)(v >> (8 * i)));
        }
    }
    static std::vector<UINT8> DiskTestRecord(UINT16 gen, const std::vector<DevTest> &devs,
                                             const std::vector<TestParams> &tests)
    {
        // An 18-byte header announces both lists with their element sizes, then come all devices
        // (12 bytes each) and all tests (16 bytes each). Two devices and one test make 18 + 24 +
        // 16 = 58 bytes.
        std::vector<UINT8> rec;
        Append(rec, devs.size(), 4);
        Append(rec, 12, 4);
        Append(rec, tests.size(), 4);
        Append(rec, 16, 4);
        Append(rec, gen, 2);
        for (const DevTest &d : devs) {
            Append(rec, d.devId, 8);
            Append(rec, d.testNum, 4);
        }
        for (const TestParams &t : tests) {
            Append(rec, t.pattern, 4);
            Append(rec, t.ioKb, 4);
            Append(rec, t.totalMb, 4);
            Append(rec, t.limitSec, 4);
        }
        return rec;
    }
    static std::vector<UINT8> DiskTestResRecord(UINT16 gen, const std::vector<DevTest> &devs)
    {
        // The header has one list only and so 10 bytes; the elements are the same 12-byte pairs as
        // in the start record.
        std::vector<UINT8> rec;
        Append(rec, devs.size(), 4);
        Append(rec, 12, 4);
        Append(rec, gen, 2);
        for (const DevTest &d : devs) {
            Append(rec, d.devId, 8);
            Append(rec, d.testNum, 4);
        }
        return rec;
    }
    // A u32 count at `at` and the u32 element size behind it, which must be
    // elemSize, in a body of hdrLen + count x perElem bytes.
    static bool CountedBody(const std::vector<UINT8> &body, size_t at, UINT32 elemSize, size_t hdrLen, size_t perElem,
                            UINT32 *pN)
    {
        UINT32 size = 0;
        // The second condition makes sure that the count and the size both lie inside the header,
        // whose presence the first one has checked.
        if (body.size() < hdrLen || at + 8 > hdrLen) {
            return false;
        }
        memcpy(pN, body.data() + at, 4);
        memcpy(&size, body.data() + at + 4, 4);
        // elemSize and perElem are separate because one counted item may own several elements or
        // further data elsewhere in the body. *pN has been written by now, but it counts only when
        // the answer is true.
        return size == elemSize && body.size() == hdrLen + (size_t)*pN * perElem;
    }
    // The same with a u8 count at 0 and the size at 1.
    static bool ByteCountedBody(const std::vector<UINT8> &body, UINT32 elemSize, size_t perElem, UINT32 *pN)
    {
        UINT32 size = 0;
        if (body.size() < 5) {
            return false;
        }
        *pN = body[0];
        memcpy(&size, body.data() + 1, 4);
        // The header has 5 bytes and the count is a single byte, so such a reply lists at most 255
        // devices.
        return size == elemSize && body.size() == 5 + (size_t)*pN * perElem;
    }
    struct TestResult {
        UINT64 devId;
        UINT64 totalLbs;
        UINT32 numOfIos;
        UINT32 millis;
        UINT32 testNum;
        UINT32 pattern;
        UINT32 rc;
    };
    // numDevs and 48, then two records per device, test slot 0 then 1.
    static bool DecodeTestResults(const std::vector<UINT8> &body, std::vector<TestResult> *pOut)
    {
        UINT32 n = 0;
        // The elements have 48 bytes, but the count is of devices with two each, hence 96 for
        // every one counted.
        if (!CountedBody(body, 0, 48, 8, 96, &n)) {
            return false;
        }
        // Slot s of device d lands at index 2 x d + s. Index 3 is the second device's slot 1, read
        // at 8 + 3 x 48 = 152.
        pOut->resize((size_t)n * 2);
        for (size_t i = 0; i < pOut->size(); i++) {
            const UINT8 *p = body.data() + 8 + i * 48;
            TestResult &r = (*pOut)[i];
            memcpy(&r.devId, p, 8);
            memcpy(&r.totalLbs, p + 16, 8);
            memcpy(&r.numOfIos, p + 24, 4);
            memcpy(&r.millis, p + 28, 4);
            memcpy(&r.testNum, p + 32, 4);
            memcpy(&r.pattern, p + 36, 4);
            memcpy(&r.rc, p + 40, 4);
        }
        return true;
    }
    struct Capacity {
        // The four members match the 32-byte record and are copied as one block, so their order
        // has to stay.
        UINT64 devId;
        UINT64 snapTeeth;
        UINT64 baseTeeth;
        UINT64 thinTeeth;
    };
    static bool DecodeCapacity(const std::vector<UINT8> &body, UINT32 *pNumFilled, std::vector<Capacity> *pOut)
    {
        // The number of records comes from the body's length and not from its count, which says
        // only how many are filled. A body of 72 bytes holds two records, of which none, one or
        // two may be filled.
        if (body.size() < 8 || (body.size() - 8) % 32 != 0) {
            return false;
        }
        UINT32 size = 0;
        memcpy(pNumFilled, body.data(), 4);
        memcpy(&size, body.data() + 4, 4);
        pOut->resize((body.size() - 8) / 32);
        for (size_t i = 0; i < pOut->size(); i++) {
            memcpy(&(*pOut)[i], body.data() + 8 + i * 32, 32);
        }
        // The size and the count are judged last, so the output has been filled even when the
        // answer is false.
        return size == 32 && *pNumFilled <= pOut->size();
    }
    // A bandwidth window: occurrences, total, max and min weight, seconds.
    struct Window {
        UINT32 num, total, max, min, seconds;
    };
    static Window WindowAt(const UINT8 *p)
    {
        Window w;
        // Five words of 4 bytes, in the order of the members.
        memcpy(&w, p, 20);
        return w;
    }
    struct DevIoBwc {
        UINT64 devId;
        // 19 windows of 20 bytes take 380 bytes, and the counter of fixes completes the 384-byte
        // record.
        Window windows[19]; // in record order
        UINT32 localDiskFixes;
    };
    // numDevs u8, 384, the records, then the ids.
    static bool DecodeDevIoBwc(const std::vector<UINT8> &body, std::vector<DevIoBwc> *pOut)
    {
        UINT32 n = 0;
        // Each device accounts for 392 bytes: a record of 384 and an id of 8.
        if (!ByteCountedBody(body, 384, 392, &n)) {
            return false;
        }
        pOut->resize(n);
        for (UINT32 i = 0; i < n; i++) {
            const UINT8 *pRec = body.data() + 5 + (size_t)i * 384;
            for (UINT32 w = 0; w < 19; w++) {
                (*pOut)[i].windows[w] = WindowAt(pRec + 20 * w);
            }
            memcpy(&(*pOut)[i].localDiskFixes, pRec + 380, 4);
            // The ids form an array of their own behind all the records. For two devices the
            // second id is at 5 + 768 + 8 = 781.
            memcpy(&(*pOut)[i].devId, body.data() + 5 + (size_t)n * 384 + 8 * i, 8);
        }
        return true;
    }
    struct DevLatency {
        std::string path;
        UINT64 devId;
        Window readSize, readLatency, writeSize, writeLatency;
        UINT64 sampleGrn;
    };
    static void DecodeLatencyOne(const UINT8 *p, DevLatency *pOut)
    {
        // The first 4 bytes of the record are skipped. The path field from 4 to 67 may be full, so
        // the search for a terminator is bounded.
        const char *pPath = reinterpret_cast<const char *>(p + 4);
        pOut->path = std::string(pPath, strnlen(pPath, 64));
        memcpy(&pOut->devId, p + 68, 8);
        pOut->readSize = WindowAt(p + 76);
        pOut->readLatency = WindowAt(p + 96);
        pOut->writeSize = WindowAt(p + 116);
        pOut->writeLatency = WindowAt(p + 136);
        // The last 8 bytes of the 164-byte record, directly behind the fourth window.
        memcpy(&pOut->sampleGrn, p + 156, 8);
    }
    static bool DecodeDevLatencies(const std::vector<UINT8> &body, std::vector<DevLatency> *pOut)
    {
        UINT32 n = 0;
        if (!ByteCountedBody(body, 164, 164, &n)) {
            return false;
        }
        pOut->resize(n);
        for (UINT32 i = 0; i < n; i++) {
            DecodeLatencyOne(body.data() + 5 + (size_t)i * 164, &(*pOut)[i]);
        }
        return true;
    }
    struct DevCounters {
        UINT64 devId;
        Window zeroFormatWrites;
        Window readLatency;
        UINT32 compareErrors;
        UINT32 mbsScanned;
    };
    // 1540 bytes of server counters, then numDevs records of 1024.
    static bool DecodeCounters(const std::vector<UINT8> &body, std::vector<DevCounters> *pOut)
    {
        UINT32 n = 0;
        // The count and the element size lie inside the server's part, at 376 and 380, and the
        // device records start only at 1540.
        if (!CountedBody(body, 376, 1024, 1540, 1024, &n)) {
            return false;
        }
        pOut->resize(n);
        for (UINT32 i = 0; i < n; i++) {
            // Only a few fields of the 1024-byte record are picked out by their offsets; the rest
            // is not checked.
            const UINT8 *p = body.data() + 1540 + (size_t)i * 1024;
            memcpy(&(*pOut)[i].devId, p, 8);
            (*pOut)[i].zeroFormatWrites = WindowAt(p + 8 + 160);
            (*pOut)[i].readLatency = WindowAt(p + 392 + 20);
            memcpy(&(*pOut)[i].compareErrors, p + 492, 4);
            memcpy(&(*pOut)[i].mbsScanned, p + 496, 4);
        }
        return true;
    }

    // ---- Combs and migrations: ADD_COMB (2217), SET_COMB_STATE (2011),
    // REM_COMB (2012), START/ABORT/END_MIGRATE (2018, 2019, 2021),
    // GET_DIRTY_INFO (2022).
    static constexpr UINT32 COMB_PRIMARY = 2;
    static constexpr UINT32 COMB_SECONDARY = 4;
    static constexpr UINT32 RAID_NORMAL = 1;
    static constexpr UINT32 RAID_COPY = 2;
    static constexpr UINT32 RAID_COPY_DONE = 8;
    static constexpr UINT32 RAID_UNKNOWN = 256;
    static constexpr UINT32 RAID_MM_NORMAL = 512;
    static constexpr UINT32 PROT_NONE = 0;
    static constexpr UINT32 PROT_SECONDARY = 1;
    static constexpr UINT32 PROT_MIGRATE = 2;
    static constexpr UINT32 PROT_MAINTENANCE = 3;
    struct CombProt {
        UINT64 tgtId;
        UINT32 raidState;
        UINT32 raidType;
    };
    struct Comb {
        UINT64 devId;
        UINT64 combId;
        UINT32 state = COMB_PRIMARY;
        std::vector<CombProt> prots; // up to three
        UINT64 primaryGen = 1;
        UINT16 cmdGen = 1;
        bool bNew = true;
        bool bHasMig = false;
    };
    static std::vector<UINT8> CombElement(const Comb &c)
    {
        // Three protection slots of 16 bytes take 32 to 79. Bytes without a field here stay zero.
        std::vector<UINT8> e(104, 0);
        // Counts all entries given, so a test with a fourth one announces 4 while three are
        // written.
        const UINT8 numProt = (UINT8)c.prots.size();
        memcpy(e.data(), &c.devId, 8);
        memcpy(e.data() + 8, &c.combId, 8);
        memcpy(e.data() + 16, &c.primaryGen, 8);
        memcpy(e.data() + 24, &c.state, 4);
        memcpy(e.data() + 28, &c.cmdGen, 2);
        e[30] = c.bHasMig ? 1 : 0;
        e[31] = numProt;
        for (size_t i = 0; i < c.prots.size() && i < 3; i++) {
            memcpy(e.data() + 32 + 16 * i, &c.prots[i].tgtId, 8);
            memcpy(e.data() + 40 + 16 * i, &c.prots[i].raidState, 4);
            memcpy(e.data() + 44 + 16 * i, &c.prots[i].raidType, 4);
        }
        e[82] = c.bNew ? 1 : 0;
        return e;
    }
    // An 18-byte header (bForceReconfig at +12, generation at +16), then
    // the elements; count announces more or fewer than given when not -1.
    static std::vector<UINT8> AddCombRecord(UINT16 gen, bool bReconf, const std::vector<Comb> &combs,
                                            bool bForce = false, INT64 count = -1)
    {
        // The force word at 12 moves the generation to 16, so the common group header with its
        // generation at 12 does not fit here.
        std::vector<UINT8> rec(18, 0);
        const UINT32 n = count < 0 ? (UINT32)combs.size() : (UINT32)count;
        const UINT32 size = 104;
        const UINT32 flag = bReconf ? 1 : 0;
        const UINT32 force = bForce ? 1 : 0;
        memcpy(rec.data(), &n, 4);
        memcpy(rec.data() + 4, &size, 4);
        memcpy(rec.data() + 8, &flag, 4);
        memcpy(rec.data() + 12, &force, 4);
        memcpy(rec.data() + 16, &gen, 2);
        for (const Comb &c : combs) {
            const std::vector<UINT8> e = CombElement(c);
            rec.insert(rec.end(), e.begin(), e.end());
        }
        return rec;
    }
    struct CombState {
        UINT64 combId;
        // Has no default, and neither has newRaidState: a test has to set both, while the other
        // members describe a primary comb in its first generation.
        UINT32 newState;
        UINT32 curState = COMB_PRIMARY;
        UINT32 newRaidState;
        UINT32 curRaidState = RAID_UNKNOWN;
        UINT64 primaryGen = 1;
        // One above the default of a Comb, whose command generation is 1.
        UINT16 cmdGen = 2;
        UINT32 raidType = PROT_SECONDARY;
    };
    static std::vector<UINT8> SetCombStateRecord(UINT16 gen, const CombState &c)
    {
        // Two generations lie side by side: that of the connection at 32 and that of the command
        // at 34.
        std::vector<UINT8> rec(40, 0);
        memcpy(rec.data(), &c.combId, 8);
        memcpy(rec.data() + 8, &c.newState, 4);
        memcpy(rec.data() + 12, &c.curState, 4);
        memcpy(rec.data() + 16, &c.newRaidState, 4);
        memcpy(rec.data() + 20, &c.curRaidState, 4);
        memcpy(rec.data() + 24, &c.primaryGen, 8);
        memcpy(rec.data() + 32, &gen, 2);
        memcpy(rec.data() + 34, &c.cmdGen, 2);
        memcpy(rec.data() + 36, &c.raidType, 4);
        return rec;
    }
    // The comb's view that a refused SET_COMB_STATE carries (22 bytes).
    struct CombView {
        UINT32 state;
        UINT32 raidState;
        UINT64 primaryGen;
        UINT16 cmdGen;
        UINT32 raidType;
    };
    static bool DecodeCombView(const std::vector<UINT8> &body, CombView *pOut)
    {
        // The fields are packed, which leaves raidType at 18, off its natural alignment, so each
        // one is copied by itself.
        if (body.size() != 22) {
            return false;
        }
        memcpy(&pOut->state, body.data(), 4);
        memcpy(&pOut->raidState, body.data() + 4, 4);
        memcpy(&pOut->primaryGen, body.data() + 8, 8);
        memcpy(&pOut->cmdGen, body.data() + 16, 2);
        memcpy(&pOut->raidType, body.data() + 18, 4);
        return true;
    }
    static std::vector<UINT8> StartMigrateRecord(UINT16 gen, UINT64 combId, UINT64 target, UINT32 reason,
                                                 UINT16 cmdGen, UINT16 copyNum, UINT64 primaryGen = 1)
    {
        // The connection generation, the command generation and the copy number close the record
        // as three 2-byte fields.
        std::vector<UINT8> rec(34, 0);
        memcpy(rec.data(), &combId, 8);
        memcpy(rec.data() + 8, &primaryGen, 8);
        memcpy(rec.data() + 16, &target, 8);
        memcpy(rec.data() + 24, &reason, 4);
        memcpy(rec.data() + 28, &gen, 2);
        memcpy(rec.data() + 30, &cmdGen, 2);
        memcpy(rec.data() + 32, &copyNum, 2);
        return rec;
    }
    static std::vector<UINT8> AbortMigrateRecord(UINT16 gen, UINT64 combId, UINT16 cmdGen)
    {
        // Bytes 8 to 15 are not set and go out as zero.
        std::vector<UINT8> rec(20, 0);
        memcpy(rec.data(), &combId, 8);
        memcpy(rec.data() + 16, &gen, 2);
        memcpy(rec.data() + 18, &cmdGen, 2);
        return rec;
    }
    static std::vector<UINT8> EndMigrateRecord(UINT16 gen, UINT64 combId, UINT64 newSec, UINT64 oldSec, UINT16 cmdGen,
                                               UINT16 copyNum, UINT64 primaryGen = 1)
    {
        // The two secondaries come directly behind the comb, the new one first, which moves
        // primaryGen to 24; in the start record it is at 8.
        std::vector<UINT8> rec(38, 0);
        memcpy(rec.data(), &combId, 8);
        memcpy(rec.data() + 8, &newSec, 8);
        memcpy(rec.data() + 16, &oldSec, 8);
        memcpy(rec.data() + 24, &primaryGen, 8);
        memcpy(rec.data() + 32, &gen, 2);
        memcpy(rec.data() + 34, &cmdGen, 2);
        memcpy(rec.data() + 36, &copyNum, 2);
        return rec;
    }
    // destTgtID, its generation, the count (the ids' unless given), the
    // generation, the ids.
    static std::vector<UINT8> DirtyInfoRecord(UINT16 gen, UINT64 destTgt, const std::vector<UINT64> &ids,
                                              INT64 count = -1)
    {
        std::vector<UINT8> rec(16 + 8 * ids.size(), 0);
        const UINT32 n = count < 0 ? (UINT32)ids.size() : (UINT32)count;
        // A fixed generation for the destination; callers have no say in it.
        const UINT16 destGen = 5;
        memcpy(rec.data(), &destTgt, 8);
        memcpy(rec.data() + 8, &destGen, 2);
        memcpy(rec.data() + 10, &n, 4);
        memcpy(rec.data() + 14, &gen, 2);
        if (!ids.empty()) {
            memcpy(rec.data() + 16, ids.data(), 8 * ids.size());
        }
        return rec;
    }
    struct DirtyInfo {
        UINT64 combId;
        UINT32 dirtyLbs;
        UINT32 dirtyIos;
    };
    // false unless the 26-byte header (destTgt echoed, entries of 16 bytes)
    // matches the length.
    static bool DecodeDirtyInfo(const std::vector<UINT8> &body, UINT64 destTgt, std::vector<DirtyInfo> *pOut)
    {
        if (body.size() < 26) {
            return false;
        }
        // Count and element size are 8 bytes wide in this reply, at 10 and 18. Bytes 8 and 9 are
        // not looked at.
        UINT64 dest = 0, n = 0, size = 0;
        memcpy(&dest, body.data(), 8);
        memcpy(&n, body.data() + 10, 8);
        memcpy(&size, body.data() + 18, 8);
        // The reply has to name the destination that was asked about, so an answer to another
        // query is refused as well.
        if (dest != destTgt || size != 16 || body.size() != 26 + 16 * n) {
            return false;
        }
        pOut->resize(n);
        for (UINT64 i = 0; i < n; i++) {
            memcpy(&(*pOut)[i].combId, body.data() + 26 + 16 * i, 8);
            memcpy(&(*pOut)[i].dirtyLbs, body.data() + 34 + 16 * i, 4);
            memcpy(&(*pOut)[i].dirtyIos, body.data() + 38 + 16 * i, 4);
        }
        return true;
    }

    // Send waits for its own response, so these two callbacks of the receive groups have nothing
    // left to do.
    static void Response(void *, PNetRpcMsg) {}
    static void Done(void *, PNetRpcMsg) {}
};

// One test manager for a test file's processes: the messaging layers and the
// manager are started once, and every connection a test leaves in `cons` must
// be closed when the manager stops.
class KavManagerEnv : public testing::Environment {
public:
    void SetUp() override
    {
        // The messaging layers have to run before the manager starts its instance, and TearDown
        // takes the two down in the reverse order.
        kavPeer_LayersStart();
        manager.Start();
    }
    void TearDown() override
    {
        // A connection whose paths do not close in time fails the program here, after its tests
        // have run.
        EXPECT_TRUE(manager.Stop(cons));
        kavPeer_LayersStop();
    }
    KavManager manager;
    // Connections opened by tests and not yet closed. Entries with an invalid handle do no harm,
    // as Stop skips them.
    std::vector<HNetCon> cons;
    ConId nextKavConId = 0x300;
};
