// Volumes on real registry objects: the client-request check as one table,
// generations as serial numbers, the trees' quiesce counts, replies of I/O
// done while a volume is quiesced held back and sent in completion order to
// a client on a loopback connection when the quiesce ends or the volume
// goes, and volumes outliving the tree they were created on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cont/cont.h"
#include "usr/linux/mos_mem.h"
#include "support/file_env.h"
#include "support/net_loopback.h"
#include "support/runtime_layers.h"
#include "tgt/cont/kav_manager.h"
#include "tgt/cont/tgt_probo_scope.h"

namespace {

// Runs volume code against one root object shared by all tests, with a real client connection over
// loopback. VolEnv builds both ends once; each ContVolTest then registers its own trees and
// volumes and takes them away again. A request goes from SendAll to ServeIo, which numbers its
// completion and either replies or hangs the reply on the volume; ClientReply records what
// arrives. Tests compare the recorded numbers with the arrival order. Volume and tree calls are
// mostly made through Run, on a uthread of the server's scheduler.
Cont cont_t;

constexpr ConId kServerConId = 0x5E41000000000001ull;
constexpr ConId kClientConId = 0x5E41000000000002ull;
constexpr UINT32 kIoGroup = 22;
constexpr UINT32 kIoMsg = 2101;

// The server's side: the root object's registry, tree and volume managers
// and messaging instance (with a test group in place of the I/O
// dispatcher), and a client instance connected to it over 127.0.0.1.
class VolEnv : public testing::Environment {
public:
    // The registry and the managers are set up before the server starts to listen, since ServeIo
    // looks volumes up as soon as a request arrives. Both receive groups are likewise allocated
    // before net_Start, so no message can come in for a group that does not exist yet.
    void SetUp() override
    {
        kavPeer_LayersStart();
        memset(static_cast<void *>(&cont_t), 0, sizeof(cont_t));
        contObj_Init(&cont_t.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
        contVtreeMngr_Init(&cont_t.vtreeMngr, &cont_t);
        contVolMngr_Init(&cont_t.volMngr);
        rcacheNetBuf_Init(&cont_t.cachePri, &cont_t, TRUE, "Primary", 1, nullptr);
        rcacheNetBuf_Init(&cont_t.cacheSec, &cont_t, FALSE, "Secondary", 1, nullptr);

        ASSERT_EQ(mosUmtSchedThrd_Create(&serverWorkers, "vol-server", 8, 4, 2), MOS_RC__SUCCESS);
        NetCallback cb;
        NET_CALLBACK__INIT(&cb, NewCon, nullptr);
        NetConfParam conf = kavPeer_Conf();
        Net *pNet = &cont_t.contNet.net;
        net_Init(pNet, &serverWorkers.base, &cb, KAV_PEER__NUM_GROUPS, kServerConId, NET_OWNER_TYPE__TGT, &conf);
        net_SetPollTimerQs(pNet, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__5MIN);
        NetRecvGrpCallback serverCb = kavPeer_GroupCallbacks(NoNotif, ServeIo, NoResponse, NoDone);
        PNetRecvGroup pGroup = net_AllocRecvGroup(pNet, kIoGroup, &serverCb, MOS_UMT_CLASS__INVALID_ID);
        ASSERT_NE(pGroup, nullptr);
        // Several workers let requests be in progress side by side, which together with the yields
        // in ServeIo makes completions overtake each other.
        netRecvGroup_SetNumOfWorkers(pGroup, 4);
        port = kavTest_UnusedPort(AF_INET);
        ASSERT_EQ(net_Start(pNet, port), MOS_RC__SUCCESS);

        client.Init(kClientConId, NET_OWNER_TYPE__RUD);
        // One worker: replies are recorded in the order they arrive.
        NetRecvGrpCallback clientCb = kavPeer_GroupCallbacks(NoNotif, NoRequest, ClientReply, NoDone);
        PNetRecvGroup pClientGroup = net_AllocRecvGroup(&client.net, kIoGroup, &clientCb, MOS_UMT_CLASS__INVALID_ID);
        ASSERT_NE(pClientGroup, nullptr);
        netRecvGroup_SetNumOfWorkers(pClientGroup, 1);
        ASSERT_EQ(net_Start(&client.net, 0), MOS_RC__SUCCESS);
        hCon = client.Connect(kServerConId, NET_OWNER_TYPE__TGT, port);
        ASSERT_NE(hCon, NET_CON__INVALID_HCON);
    }
    // Goes from the client inwards: the connection and the client instance end first, then the
    // server's listener, its messaging instance and its workers, and last the objects ServeIo
    // used. The registry outlives the volume and tree managers.
    void TearDown() override
    {
        client.Disconnect(hCon);
        EXPECT_TRUE(client.Stop());
        kavPeer_RunInUmt(&client.workers.base, [this] { net_Destroy(&client.net); });
        mosUmtSchedThrd_Destroy(&client.workers);
        Net *pNet = &cont_t.contNet.net;
        netListen_Stop(&pNet->listen);
        // Waits for the server to drop its paths after the client has gone, at most 500 * 10 ms,
        // or five seconds; after that the shutdown goes on regardless.
        for (int i = 0; i < 500 && MOS_DLIST__GET_COUNT(&pNet->pathMgr.regPaths) != 0; i++) {
            usleep(10000);
        }
        pNet->listenPort = 0;
        net_Stop(pNet);
        kavPeer_RunInUmt(&serverWorkers.base, [pNet] { net_Destroy(pNet); });
        mosUmtSchedThrd_Destroy(&serverWorkers);
        rcacheNetBuf_Destroy(&cont_t.cachePri);
        rcacheNetBuf_Destroy(&cont_t.cacheSec);
        contVolMngr_Destroy(&cont_t.volMngr);
        contVtreeMngr_Destroy(&cont_t.vtreeMngr);
        contObj_Destroy(&cont_t.objs);
        kavPeer_LayersStop();
    }

    static Mos_RC NewCon(void *, ConId, NetOwnerType, PNetConCallback *ppCallback, BOOL *pbPrivileged)
    {
        // Static because the caller keeps only a pointer to it after this function returns; every
        // accepted connection shares the same callbacks.
        static NetConCallback conCb{kavPeer_ConEvt, kavPeer_ConEvt, nullptr, nullptr, nullptr, &cont_t};
        *ppCallback = &conCb;
        *pbPrivileged = FALSE;
        return MOS_RC__SUCCESS;
    }
    static Mos_RC NoNotif(void *, PNetRpcData pReq)
    {
        kavPeer_FreeBuffer(nullptr, 0, &pReq->iov);
        return MOS_RC__SUCCESS;
    }
    static void NoRequest(HNetCon, void *, PNetRpcData) { ADD_FAILURE() << "request at the client"; }
    static void NoResponse(void *, PNetRpcMsg) { ADD_FAILURE() << "asynchronous reply at the server"; }
    static void NoDone(void *, PNetRpcMsg) {}

    // ---- The server's stand-in for the I/O dispatcher ------------------------
    // A request names a volume and a tag; its "I/O" takes a few scheduler
    // turns (so that completions overtake each other), then completes under
    // completionLock: the reply carries the tag and its place in the
    // completion order, and is held when the volume says so.
    struct IoRequest {
        // Filled in by SendAll; Requests leaves it zero.
        VolId volId;
        UINT32 tag;
        // Number of yields before the request completes; zero completes without giving way.
        UINT32 turns;
    };
    struct IoReply {
        UINT32 tag;
        // Zero-based, counted from the last Reset.
        UINT32 completion;
    };
    // The volume is held for reading from the lookup until the reply is numbered and, if need be,
    // hung. An unknown volume skips all of that: ioRes was zeroed, so bDelayResp stays clear and a
    // NOT_FOUND reply without a body leaves at once. All paths share the clean-up of the three
    // iovs at the end.
    static void ServeIo(HNetCon, void *, PNetRpcData pReq)
    {
        IoRequest req{};
        memcpy(&req, pReq->iov.buf[0].iov_base, sizeof(req));
        NetRpcData res = {};
        netIov_Reset(&res.iov);
        IohResp ioRes = {};
        ioRes.pRes = &res;
        ioRes.pReq = pReq;
        netIov_Reset(&ioRes.cacheIob.cacheIov);
        netIov_Reset(&ioRes.cacheIob.cacheIovDif);
        ioRes.ioCtx.rcvGrp = (GlbRcvGrp)kIoGroup;
        ioRes.ioCtx.msgCode = pReq->context;
        ContVol *pVol = cont_AcquireVolForRead(&cont_t, req.volId);
        if (pVol == nullptr) {
            res.context = MOS_RC__NOT_FOUND;
        } else {
            // Asked before the turns begin, so whether this reply is to be held is noted in ioRes
            // at the start of the I/O and acted on at its completion.
            contVol_DelayResponse(pVol, &ioRes);
            for (UINT32 i = 0; i < req.turns; i++) {
                mosUmt_Yield();
            }
            IoReply *pBody = static_cast<IoReply *>(MOS_MEM_MALLOC(sizeof(IoReply)));
            res.context = MOS_RC__SUCCESS;
            // Numbering and hanging are one step under this lock. Otherwise a request numbered 3
            // could be hung before number 2, and the held replies would leave in an order that
            // disagrees with their numbers.
            mosFastlock_Acquire(&completionLock);
            *pBody = IoReply{req.tag, numCompleted++};
            contNet_AddBuffToIov(&res.iov, reinterpret_cast<UINT8 *>(pBody), sizeof(*pBody),
                                 CONT_NET_BUF_TYPE__NET_ALLOC);
            if (ioRes.bDelayResp) {
                contVol_hangDelayResponse(&cont_t, pVol, &ioRes);
            }
            mosFastlock_Release(&completionLock);
            // Released only here because pVol is still used by the hang above.
            cont_ReleaseVolForRead(&cont_t, pVol);
        }
        // A held reply is left to the volume, which sends it when the quiesce ends or the volume
        // is destroyed. Replies sent from here leave outside completionLock, so their arrival
        // order says nothing about their completion numbers.
        if (!ioRes.bDelayResp) {
            contNet_SendIOResponse(&cont_t, &res, pReq);
        }
        netIov_Destroy(&res.iov);
        netIov_Destroy(&ioRes.cacheIob.cacheIov);
        netIov_Destroy(&ioRes.cacheIob.cacheIovDif);
    }

    // ---- The client -----------------------------------------------------------
    struct Sent {
        // Message and request body share one allocation. The body is sent in place, so both must
        // live until the reply arrives, and ClientReply gets back to the whole from the address of
        // msg.
        NetRpcMsg msg;
        IoRequest req;
    };
    static void ClientReply(void *, PNetRpcMsg pMsg)
    {
        Sent *pSent = MOS_START_OF_STRUCT(pMsg, Sent, msg);
        // These values stay when the send failed, the server answered with an error or the body
        // has the wrong size. Such a reply is still recorded and counted, but it fails the tag and
        // order checks.
        IoReply reply{0xFFFFFFFF, 0xFFFFFFFF};
        PNetSmallIov pIov = &pMsg->msgSnd.rpcRes.iov;
        if (pMsg->msgSnd.netRc == MOS_RC__SUCCESS && pMsg->msgSnd.rpcRes.context == MOS_RC__SUCCESS &&
            netIov_lGetSize(pIov) == sizeof(reply)) {
            memcpy(&reply, netIov_lGet(pIov, 0)->iov_base, sizeof(reply));
        }
        kavPeer_FreeBuffer(nullptr, 0, pIov);
        // The request iov points into pSent itself, so it is emptied before the message is
        // destroyed; the message in turn is destroyed before the memory that contains it.
        netIov_Reset(&pMsg->msgSnd.rpcReq.iov);
        netMsgSndAsync_Destroy(pMsg);
        delete pSent;
        std::lock_guard<std::mutex> guard(repliesLock);
        replies.push_back(reply);
    }
    // Sends one request per tag without waiting; the replies come to
    // ClientReply.
    void SendAll(VolId volId, const std::vector<IoRequest> &reqs)
    {
        kavPeer_RunInUmt(&client.workers.base, [&] {
            for (const IoRequest &r : reqs) {
                // One allocation per request, freed by ClientReply, since this function returns
                // before the replies are in.
                Sent *pSent = new Sent{};
                pSent->req = r;
                pSent->req.volId = volId;
                PNetRpcData pData = netMsgSndAsync_Init(&pSent->msg, &client.net, NET_MSG_TYPE__SNDRCV, FALSE, nullptr);
                pData->context = kIoMsg;
                pData->grpId = kIoGroup;
                // Static buffer type: the bytes belong to pSent and are not the messaging layer's
                // to free.
                netIov_AddBuffer(&pData->iov, &pSent->req, sizeof(pSent->req), NET_IOV_BUF_TYPE__STATIC);
                EXPECT_EQ(netRpc_SendRequestWithTO(&client.net, hCon, &pSent->msg, FALSE, MOS_TIMER_QUEUE_ID__1MIN),
                          MOS_RC__SUCCESS);
            }
        });
    }
    std::vector<IoReply> Replies()
    {
        // Returns a copy, so callers can examine it while more replies are being added.
        std::lock_guard<std::mutex> guard(repliesLock);
        return replies;
    }
    bool WaitReplies(size_t count, int limitMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (Replies().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Counts once more after the deadline, so a reply that came during the last sleep is not
        // missed. More replies than asked for also pass; the exact number is checked by
        // ExpectCompletionOrder.
        return Replies().size() >= count;
    }
    // Call it only when no request is in progress: numCompleted is otherwise changed under
    // completionLock, which is not taken here, and a late reply would end up in the next batch.
    void Reset()
    {
        std::lock_guard<std::mutex> guard(repliesLock);
        replies.clear();
        numCompleted = 0;
    }

    MosUmt_SchedThrd serverWorkers{};
    KavPeerNode client;
    HNetCon hCon = NET_CON__INVALID_HCON;
    uint16_t port = 0;
    // Created and destroyed by ContVolTest around each test, not by the environment.
    static inline MosFastlock_Base completionLock = {};
    static inline UINT32 numCompleted = 0;
    static inline std::mutex repliesLock;
    static inline std::vector<IoReply> replies;
};

KAV_TEST_FILE_ENV(env_G, new VolEnv());

template <typename Pred>
bool WaitFor(Pred pred, int limitMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The predicate runs again after the loop, even when it has just been true, so it must have no
    // side effects.
    return pred();
}

constexpr VTreeId kTree = 0x7700;
constexpr VolId kVol = 0x5100;

class ContVolTest : public testing::Test {
protected:
    void SetUp() override
    {
        mosFastlock_Create(&VolEnv::completionLock, 0);
        env_G->Reset();
    }
    // Volumes go before trees because destroying a quiesced volume gives its share back to its
    // tree. A test may already have removed an object itself; contObj_Rem then does not return
    // that pointer, and only the memory is freed here.
    void TearDown() override
    {
        Run([&] {
            for (ContVol *pVol : vols) {
                if (contObj_Rem(&cont_t.objs, pVol->volId, CONT_OBJ_TYPE__VOL) == pVol) {
                    contVolMngr_VolDestroy(&cont_t.volMngr, pVol);
                }
                delete pVol;
            }
            for (ContVtree *pTree : trees) {
                if (contObj_Rem(&cont_t.objs, pTree->vtreeId, CONT_OBJ_TYPE__VTREE) == pTree) {
                    contVtreeMngr_VtreeDestroy(&cont_t.vtreeMngr, pTree);
                }
                delete pTree;
            }
        });
        mosFastlock_Destroy(&VolEnv::completionLock);
    }
    template <typename Body>
    static void Run(Body body)
    {
        // Waits for the body to finish, which is why test bodies can capture locals by reference.
        kavPeer_RunInUmt(&env_G->serverWorkers.base, body);
    }

    ContVtree *AddTree(VTreeId vtreeId)
    {
        ContVtree *pTree = new ContVtree{};
        Run([&] {
            EXPECT_EQ(contVtreeMngr_VtreeInit(&cont_t.vtreeMngr, pTree, vtreeId, 0, 1, FALSE, TRUE), MOS_RC__SUCCESS);
            // A null result is expected since the id is new; the object itself is handed to the
            // registry in the next call.
            EXPECT_EQ(contObj_AddStart(&cont_t.objs, vtreeId, CONT_OBJ_TYPE__VTREE), nullptr);
            contObj_AddSyncDone(&cont_t.objs, &pTree->accessLock, vtreeId, CONT_OBJ_TYPE__VTREE, pTree,
                                &pTree->hashRecord);
            contObj_AddDone(&cont_t.objs, &pTree->accessLock, vtreeId, CONT_OBJ_TYPE__VTREE);
        });
        trees.push_back(pTree);
        return pTree;
    }
    // A registered volume on pTree, as ADD_VOL leaves it.
    ContVol *AddVol(VolId volId, ContVtree *pTree, BOOL bQuiesced, GenNum scsiGen = 10, ScsiRegKey key = 0,
                    BOOL bTeachVog = FALSE)
    {
        ContVol *pVol = new ContVol{};
        Run([&] {
            EXPECT_EQ(contObj_AddStart(&cont_t.objs, volId, CONT_OBJ_TYPE__VOL), nullptr);
            // The fixed values matter to the tests: each volume starts with volume generation 5
            // and VTO id 3. It is fully initialised before AddSyncDone gives the registry its
            // pointer.
            EXPECT_EQ(contVolMngr_VolInit(&cont_t.volMngr, &cont_t, pVol, volId, 5, scsiGen, key, bTeachVog,
                                          pTree->vtreeId, 3, pTree, bQuiesced, TRUE),
                      MOS_RC__SUCCESS);
            contObj_AddSyncDone(&cont_t.objs, &pVol->accessLock, volId, CONT_OBJ_TYPE__VOL, pVol, &pVol->hashRecord);
            contObj_AddDone(&cont_t.objs, &pVol->accessLock, volId, CONT_OBJ_TYPE__VOL);
        });
        vols.push_back(pVol);
        return pVol;
    }
    static UINT32 Quiesces(ContVtree *pTree) { return pTree->vtree.quiesceRefCount; }
    static UINT32 Held(ContVol *pVol)
    {
        // Server workers add to this list while a test polls it, so the count is read under the
        // volume's own lock.
        MosFastlockGuard guard(&pVol->fastLock);
        return MOS_DLIST__GET_COUNT(&pVol->pendIoAnchor);
    }
    // Requests with scheduler turns that let later ones finish first.
    static std::vector<VolEnv::IoRequest> Requests(UINT32 n)
    {
        std::vector<VolEnv::IoRequest> reqs;
        for (UINT32 i = 0; i < n; i++) {
            // Spreads the turns over 0 to 22 in no rising order. With n = 24, tag 0 gets 168 % 23
            // = 7 turns, tag 1 gets 161 % 23 = 0 and tag 2 gets 154 % 23 = 16, so tag 1 can
            // overtake tag 0.
            reqs.push_back({0, i, (n - i) * 7 % 23});
        }
        return reqs;
    }
    // Every tag once, and the completion places 0..n-1 in arrival order.
    static void ExpectCompletionOrder(const std::vector<VolEnv::IoReply> &got, UINT32 n)
    {
        // Stops here on a wrong count, since the loops below index up to n.
        ASSERT_EQ(got.size(), n);
        std::vector<UINT32> tags;
        for (UINT32 i = 0; i < n; i++) {
            EXPECT_EQ(got[i].completion, i) << "reply " << i << " arrived out of completion order";
            tags.push_back(got[i].tag);
        }
        // Once sorted, a lost or repeated tag shows as a mismatch at its position.
        std::sort(tags.begin(), tags.end());
        for (UINT32 i = 0; i < n; i++) {
            EXPECT_EQ(tags[i], i);
        }
    }

    // Declared first: every volume and tree is gone before it ends.
    KavTgtProboScope probo;
    // The fixture owns these objects; a test that deletes one itself must also take it out of its
    // vector.
    std::vector<ContVtree *> trees;
    std::vector<ContVol *> vols;
};

TEST_F(ContVolTest, GenerationsCompareAsSerialNumbers)
{
    // The expected results are those of a - b read as a signed 64-bit number being above zero. For
    // 0 against 2^64 - 1 the difference wraps to 1, so 0 is newer; for a difference of exactly
    // 2^63 the sign bit is set both ways round, so neither is newer.
    const struct {
        GenNum a, b;
        bool bNewer;
    } cases[] = {
        {2, 1, true},
        {1, 2, false},
        {7, 7, false},
        {0, 0xFFFFFFFFFFFFFFFFull, true}, // wrapped
        {0xFFFFFFFFFFFFFFFFull, 0, false},
        {0x7FFFFFFFFFFFFFFFull, 0, true},  // the farthest still newer
        {0x8000000000000000ull, 0, false}, // half the circle: not newer either way
        {0, 0x8000000000000000ull, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(contVol_IsGenNewer(c.a, c.b), c.bNewer) << std::hex << c.a << " vs " << c.b;
    }
}

TEST_F(ContVolTest, ValidationOfClientRequests)
{
    ContVtree *pTree = AddTree(kTree);
    constexpr GenNum kVolGen = 5;
    constexpr GenNum kScsi = 10;
    // The rows fix the order of the checks. A different volume generation, higher or lower, wins
    // over everything else. Next, a SCSI generation with its top bit set skips both the SCSI
    // generation and the key. Then a SCSI generation that differs gives OLD or NEW if bTeachVog is
    // set and a reservation conflict if not, even with no key stored. The key is compared last,
    // and a stored key of zero accepts any.
    const struct {
        ScsiRegKey storedKey;
        BOOL bTeachVog;
        GenNum volGen;
        GenNum scsiGen;
        ScsiRegKey key;
        Mos_RC rc;
    } cases[] = {
        {0, FALSE, kVolGen, kScsi, 0x99, MOS_RC__SUCCESS},                       // no reservation: any key
        {0x42, FALSE, kVolGen, kScsi, 0x42, MOS_RC__SUCCESS},
        {0x42, FALSE, kVolGen, kScsi, 0x43, MOS_RC__IO_FAULT_RESERVATION_CONFLICT},
        {0x42, FALSE, kVolGen + 1, kScsi, 0x42, MOS_RC__IO_FAULT_WRONG_VOL_GEN}, // volume generation first
        {0x42, TRUE, kVolGen - 1, 0xFFFFFFFFFFFFFFFFull, 0, MOS_RC__IO_FAULT_WRONG_VOL_GEN},
        {0x42, FALSE, kVolGen, 0xFFFFFFFFFFFFFFFFull, 0x7, MOS_RC__SUCCESS},      // negative: no SCSI check
        {0x42, TRUE, kVolGen, 0x8000000000000000ull, 0x7, MOS_RC__SUCCESS},
        {0, TRUE, kVolGen, kScsi - 1, 0, MOS_RC__IO_FAULT_OLD_SCSI_GEN},
        {0, TRUE, kVolGen, kScsi + 1, 0, MOS_RC__IO_FAULT_NEW_SCSI_GEN},
        {0, FALSE, kVolGen, kScsi - 1, 0, MOS_RC__IO_FAULT_RESERVATION_CONFLICT},
        {0, FALSE, kVolGen, kScsi + 1, 0, MOS_RC__IO_FAULT_RESERVATION_CONFLICT},
    };
    VolId volId = kVol;
    for (const auto &c : cases) {
        // Each case gets a fresh id, because AddVol expects one that is not registered. The first
        // case uses kVol + 1, so the id minus kVol in the message is the case number, counted from
        // one.
        ContVol *pVol = AddVol(++volId, pTree, FALSE, kScsi, c.storedKey, c.bTeachVog);
        GenNum cur = 0;
        EXPECT_EQ(contVol_Validate(pVol, c.volGen, c.scsiGen, c.key, &cur), c.rc)
            << "case " << volId - kVol << ": key " << c.storedKey << " teach " << c.bTeachVog;
        // The stored SCSI generation is reported whatever the verdict, so a refused caller can
        // learn it too; passing null for it, as below, leaves the verdict the same.
        EXPECT_EQ(cur, kScsi);
        EXPECT_EQ(contVol_Validate(pVol, c.volGen, c.scsiGen, c.key, nullptr), c.rc);
    }
}

TEST_F(ContVolTest, ManagerInputWithIdZeroOrGenerationsGoingBackChangesNothing)
{
    ContVtree *pTree = AddTree(kTree);
    ContVol *pVol = AddVol(kVol, pTree, FALSE, 0xFFFFFFFFFFFFFFFEull, 0x42);
    Run([&] {
        ContVol fresh{};
        // Each triple is volume id, tree id and VTO id, with one of them zero.
        for (const auto &ids : {std::vector<UINT64>{0, kTree, 3}, {kVol + 1, 0, 3}, {kVol + 1, kTree, 0}}) {
            EXPECT_EQ(contVolMngr_VolInit(&cont_t.volMngr, &cont_t, &fresh, ids[0], 1, 1, 0, FALSE, ids[1],
                                          (VtoId)ids[2], pTree, TRUE, FALSE),
                      MOS_RC__INVALID);
        }
        EXPECT_EQ(contVolMngr_VolInit(&cont_t.volMngr, &cont_t, &fresh, kVol + 1, 1, 1, 0, FALSE, kTree, 3, nullptr,
                                      TRUE, FALSE),
                  MOS_RC__INVALID);
        // Only pVol is in the list, and the tree holds no share although each refused call asked
        // for a quiesced volume. A refused volume left linked would be a dangling entry, as fresh
        // lives on the stack.
        EXPECT_EQ(MOS_DLIST__GET_COUNT(&cont_t.volMngr.volAnchor), 1u);
        EXPECT_EQ(Quiesces(pTree), 0u);

        // Stored: volume generation 5, SCSI generation 2^64 - 2.
        const struct {
            GenNum volGen, scsiGen;
            VTreeId vtreeId;
            VtoId vtoId;
            Mos_RC rc;
        } updates[] = {
            {4, 0xFFFFFFFFFFFFFFFEull, kTree, 3, MOS_RC__INVALID},   // volume generation back
            {5, 0xFFFFFFFFFFFFFFFDull, kTree, 3, MOS_RC__INVALID},   // SCSI generation back
            {5, 0xFFFFFFFFFFFFFFFEull, 0, 3, MOS_RC__INVALID},
            {5, 0xFFFFFFFFFFFFFFFEull, kTree, 0, MOS_RC__INVALID},
            {5, 1, kTree, 4, MOS_RC__SUCCESS},                       // SCSI generation wrapped forward
        };
        for (const auto &u : updates) {
            // Refused rows go through both update calls, and every stored value must survive both.
            // In the last row, 1 minus (2^64 - 2) wraps to 3, so the SCSI generation moves
            // forward; the unchanged volume generation 5 is accepted as well.
            EXPECT_EQ(contVol_UpdatePartial(pVol, u.volGen, u.scsiGen, 0x43, FALSE, u.vtreeId, u.vtoId, TRUE), u.rc);
            if (u.rc != MOS_RC__SUCCESS) {
                EXPECT_EQ(contVol_UpdateFull(pVol, u.volGen, u.scsiGen, 0x43, FALSE, u.vtreeId, u.vtoId, TRUE, TRUE),
                          u.rc);
                EXPECT_EQ(contVol_GetVolGen(pVol), 5u);
                EXPECT_EQ(contVol_GetScsiGen(pVol), 0xFFFFFFFFFFFFFFFEull);
                EXPECT_EQ(contVol_GetScsiRegKey(pVol), 0x42u);
                EXPECT_EQ(contVol_GetVto(pVol), 3u);
                EXPECT_FALSE(contVol_IsQuiesced(pVol));
            }
        }
        EXPECT_EQ(contVol_GetScsiGen(pVol), 1u);
        EXPECT_EQ(contVol_GetVto(pVol), 4u);
        EXPECT_EQ(contVol_GetScsiRegKey(pVol), 0x43u);
        // These are exactly the stored values, so nothing needs updating; one differing flag in
        // the next call is enough to need it.
        EXPECT_FALSE(contVol_IsUpdateNeeded(pVol, 5, 1, 0x43, 4, FALSE));
        EXPECT_TRUE(contVol_IsUpdateNeeded(pVol, 5, 1, 0x43, 4, TRUE));
    });
}

// The count goes 1 for A, 2 once B is quiesced, 1 after the full update ends A's quiesce, and 0
// when B is destroyed while still quiesced.
TEST_F(ContVolTest, EachQuiescedVolumeHoldsOneShareOfItsTreesCount)
{
    ContVtree *pTree = AddTree(kTree);
    ContVol *pA = AddVol(kVol, pTree, TRUE);
    ContVol *pB = AddVol(kVol + 1, pTree, FALSE);
    EXPECT_EQ(Quiesces(pTree), 1u);
    Run([&] {
        contVol_UpdateQuiesced(pB, TRUE);
        contVol_UpdateQuiesced(pB, TRUE); // no change, no second share
        EXPECT_EQ(Quiesces(pTree), 2u);
        EXPECT_EQ(contVol_UpdateFull(pA, 5, 10, 0, FALSE, kTree, 3, FALSE, TRUE), MOS_RC__SUCCESS);
        EXPECT_EQ(Quiesces(pTree), 1u);
        EXPECT_EQ(contVol_UpdatePartial(pB, 6, 10, 0, FALSE, kTree, 3, TRUE), MOS_RC__SUCCESS);
        EXPECT_TRUE(contVol_IsQuiesced(pB)); // a partial update leaves the quiesce alone
        ASSERT_EQ(contObj_Rem(&cont_t.objs, kVol + 1, CONT_OBJ_TYPE__VOL), pB);
        contVolMngr_VolDestroy(&cont_t.volMngr, pB);
        EXPECT_EQ(Quiesces(pTree), 0u);
    });
}

// What the debug-query server reads of each volume, by type and position:
// the values of the latest update and the quiesce state, from creation to
// removal.
TEST_F(ContVolTest, DebugQueryRecordFollowsEachVolumeUntilItGoes)
{
    ContVtree *pTree = AddTree(kTree);
    ContVol *pA = AddVol(kVol, pTree, TRUE, 10);
    ContVol *pB = AddVol(kVol + 1, pTree, FALSE, 0xFFFFFFFFFFFFFFF0ull);
    auto expectRecord = [](UINT32 index, VolId volId, GenNum volGen, GenNum scsiGen, UINT32 bQuiesced) {
        const ContVolQuery q = kavTest_QueryObj<ContVolQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_VOL, index);
        EXPECT_EQ(q.volId, volId) << "object " << index;
        EXPECT_EQ(q.volGenNum, volGen) << "object " << index;
        EXPECT_EQ(q.scsiGenNum, scsiGen) << "object " << index;
        EXPECT_EQ(q.vtreeId, kTree) << "object " << index;
        EXPECT_EQ(q.bQuiesced, bQuiesced) << "object " << index;
        EXPECT_EQ(q.reserved, 0u) << "object " << index;
    };
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_VOL), 2u);
    expectRecord(0, kVol, 5, 10, 1);
    expectRecord(1, kVol + 1, 5, 0xFFFFFFFFFFFFFFF0ull, 0);

    Run([&] {
        contVol_UpdateQuiesced(pA, FALSE);
        contVol_UpdateQuiesced(pB, TRUE);
        // Moves the SCSI generation from 2^64 - 16 to 3, a step of 19 across the wrap, so the
        // update is accepted.
        EXPECT_EQ(contVol_UpdatePartial(pB, 9, 3, 0, FALSE, kTree, 3, TRUE), MOS_RC__SUCCESS);
    });
    expectRecord(0, kVol, 5, 10, 0);
    expectRecord(1, kVol + 1, 9, 3, 1);

    Run([&] {
        ASSERT_EQ(contObj_Rem(&cont_t.objs, kVol, CONT_OBJ_TYPE__VOL), pA);
        contVolMngr_VolDestroy(&cont_t.volMngr, pA);
    });
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_VOL), 1u);
    // With the first volume gone, the second moves up to position 0 and keeps its values.
    expectRecord(0, kVol + 1, 9, 3, 1);
}

TEST_F(ContVolTest, RepliesHeldWhileQuiescedArriveInCompletionOrderOnUnquiesce)
{
    constexpr UINT32 kN = 24;
    ContVtree *pTree = AddTree(kTree);
    ContVol *pVol = AddVol(kVol, pTree, FALSE);
    // Not quiesced: replies go at once.
    env_G->SendAll(kVol, Requests(4));
    ASSERT_TRUE(env_G->WaitReplies(4));
    // Restarts the completion numbers at zero, so that the held batch is numbered 0 to 23 as
    // ExpectCompletionOrder requires.
    env_G->Reset();

    // The quiesce is in place before the first request is sent, so all 24 replies are due to be
    // held.
    Run([&] { contVol_UpdateQuiesced(pVol, TRUE); });
    env_G->SendAll(kVol, Requests(kN));
    ASSERT_TRUE(WaitFor([&] { return Held(pVol) == kN; })) << Held(pVol) << " held";
    // Gives a reply that was wrongly sent time to reach the client; without the pause the empty
    // list would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(env_G->Replies().empty()) << "a reply left while the volume was quiesced";

    Run([&] { contVol_UpdateQuiesced(pVol, FALSE); });
    ASSERT_TRUE(env_G->WaitReplies(kN));
    ExpectCompletionOrder(env_G->Replies(), kN);
    EXPECT_EQ(Held(pVol), 0u);
    EXPECT_EQ(Quiesces(pTree), 0u);
}

TEST_F(ContVolTest, RemovingAQuiescedVolumeSendsItsHeldReplies)
{
    constexpr UINT32 kN = 16;
    ContVtree *pTree = AddTree(kTree);
    ContVol *pVol = AddVol(kVol, pTree, TRUE);
    env_G->SendAll(kVol, Requests(kN));
    ASSERT_TRUE(WaitFor([&] { return Held(pVol) == kN; })) << Held(pVol) << " held";
    EXPECT_TRUE(env_G->Replies().empty());
    // No unquiesce comes first: destroying the volume must itself send the held replies, in
    // completion order, and give back the tree's share.
    Run([&] {
        ASSERT_EQ(contObj_Rem(&cont_t.objs, kVol, CONT_OBJ_TYPE__VOL), pVol);
        contVolMngr_VolDestroy(&cont_t.volMngr, pVol);
    });
    ASSERT_TRUE(env_G->WaitReplies(kN));
    ExpectCompletionOrder(env_G->Replies(), kN);
    EXPECT_EQ(Quiesces(pTree), 0u);
}

TEST_F(ContVolTest, VolumesOutliveTheDestroyedTreeTheyNamed)
{
    ContVtree *pGone = AddTree(kTree);
    ContVtree *pKept = AddTree(kTree + 1);
    ContVol *pA = AddVol(kVol, pGone, TRUE);
    ContVol *pB = AddVol(kVol + 1, pGone, FALSE);
    ContVol *pC = AddVol(kVol + 2, pKept, TRUE);
    Run([&] {
        ContVtree *pHeld = cont_AcquireVtreeFromVol(&cont_t, pA);
        EXPECT_EQ(pHeld, pGone);
        // The tree is released again before its removal below, so no reader still holds it when
        // its memory goes.
        cont_ReleaseVtree(&cont_t, pHeld);
        // The volume passes the count on to its tree, which is why this call is repeated once the
        // tree is gone.
        contVol_IncreaseTrimCounter(pB);
        EXPECT_EQ(pGone->numOfTeethTrimmed, 1u);

        // The tree goes as REM_VTREES removes it; its memory is returned at once.
        ASSERT_EQ(contObj_Rem(&cont_t.objs, kTree, CONT_OBJ_TYPE__VTREE), pGone);
        // Must run before the tree is destroyed: it makes pA and pB forget the tree and returns
        // pA's share, while both volumes stay registered.
        contVolMngr_DetachVtree(&cont_t.volMngr, pGone);
        EXPECT_EQ(Quiesces(pGone), 0u) << "the quiesced volume's share stayed";
        contVtreeMngr_VtreeDestroy(&cont_t.vtreeMngr, pGone);
        // pGone was added first, so it is the first entry; left there, TearDown would use and
        // delete freed memory.
        trees.erase(trees.begin());
        delete pGone;

        // Every volume operation that reached the tree now runs without it.
        EXPECT_EQ(cont_AcquireVtreeFromVol(&cont_t, pA), nullptr);
        contVol_IncreaseTrimCounter(pB);
        contVol_UpdateQuiesced(pB, TRUE);
        contVol_UpdateQuiesced(pA, FALSE);
        // Names the removed tree by its id only, which is accepted and does not need the tree to
        // exist.
        EXPECT_EQ(contVol_UpdateFull(pB, 6, 10, 0, FALSE, kTree, 3, FALSE, TRUE), MOS_RC__SUCCESS);
        EXPECT_EQ(contVol_Validate(pB, 6, 10, 0, nullptr), MOS_RC__SUCCESS);
        for (ContVol *pVol : {pA, pB}) {
            ASSERT_EQ(contObj_Rem(&cont_t.objs, pVol->volId, CONT_OBJ_TYPE__VOL), pVol);
            contVolMngr_VolDestroy(&cont_t.volMngr, pVol);
        }
        // The one share is that of pC, still quiesced on the other tree.
        EXPECT_EQ(Quiesces(pKept), 1u) << "another tree's count moved";
        EXPECT_EQ(cont_AcquireVtreeFromVol(&cont_t, pC), pKept);
        cont_ReleaseVtree(&cont_t, pKept);
    });
}

TEST_F(ContVolTest, SweepReturnsEveryMarkedVolumeOnceAndAFruitlessTurnKeepsTheOrder)
{
    ContVtree *pTree = AddTree(kTree);
    std::vector<ContVol *> added;
    for (UINT32 i = 0; i < 4; i++) {
        added.push_back(AddVol(kVol + i, pTree, FALSE));
    }
    Run([&] {
        // With nothing marked, the search passes over the whole list and finds nothing; the walk
        // below then shows the volumes still in the order they were added.
        EXPECT_EQ(contVolMngr_GetFirstMarkedNode(&cont_t.volMngr), nullptr);
        UINT32 i = 0;
        for (GenericListNode *p = cont_t.volMngr.volAnchor.pFirst; p != nullptr; p = MOS_DLIST__GET_NEXT(p), i++) {
            EXPECT_EQ(MOS_START_OF_STRUCT(p, ContVol, listNode), added[i]);
        }
        contVolMngr_MarkAllVols(&cont_t.volMngr);
        added[1]->bMark = FALSE; // named again by the reconfiguration
        std::vector<ContVol *> swept;
        while (ContVol *pVol = contVolMngr_GetFirstMarkedNode(&cont_t.volMngr)) {
            swept.push_back(pVol);
            // The search does not clear the mark itself, so without this line the loop could be
            // given the same volume again and never end.
            pVol->bMark = FALSE;
        }
        EXPECT_EQ(swept, (std::vector<ContVol *>{added[0], added[2], added[3]}));
    });
}

} // namespace
