// The root object's messaging instance for in-process tests of the mirrored
// paths: cont's own net (the one the raid layer sends on) on its own
// workers, with the receive groups 13 to 27, and peer objects (ContTgt)
// registered under their server ids with a live loopback connection, as the
// peer manager leaves them once a channel sync is done.
#pragma once

#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../../net/net_peer_node.h"
#include "cont/cont.h"
#include "cont/cont_tgt.h"

// The receive groups of the instance: the manager's two and the data path's.
constexpr UINT32 RAID_TEST_NET__FIRST_GROUP = 13;
constexpr UINT32 RAID_TEST_NET__LAST_GROUP = 27;

class RaidTestContNet {
public:
    // cont's instance as server myConId, started (no listening port).
    void Start(Cont *pCont, ConId myConId)
    {
        pCont_ = pCont;
        PNet pNet = &pCont->contNet.net;
        memset(static_cast<void *>(pNet), 0, sizeof(*pNet));
        KAV_PEER__CHECK(mosUmtSchedThrd_Create(&workers_, "cont-net", 8, 4, 2) == MOS_RC__SUCCESS);
        NetCallback cb;
        NET_CALLBACK__INIT(&cb, NewCon, this);
        // Timers on their own threads; a request nobody answers fails after
        // two seconds.
        NetConfParam conf = kavPeer_Conf();
        conf.bPollTimers = FALSE;
        conf.sendTimeout = MOS_TIMER_QUEUE_ID__2SEC;
        conf.bCrashOnSendTimeout = FALSE;
        net_Init(pNet, &workers_.base, &cb, KAV_PEER__NUM_GROUPS, myConId, NET_OWNER_TYPE__TGT, &conf);
        net_SetPollTimerQs(pNet, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__5MIN);
        NetRecvGrpCallback gcb =
            kavPeer_GroupCallbacks(kavPeer_DropNotif, Ignore, NoReply, NoReply);
        for (UINT32 grpId = RAID_TEST_NET__FIRST_GROUP; grpId <= RAID_TEST_NET__LAST_GROUP; grpId++) {
            PNetRecvGroup pGroup = net_AllocRecvGroup(pNet, grpId, &gcb, MOS_UMT_CLASS__INVALID_ID);
            KAV_PEER__CHECK(pGroup != nullptr);
            netRecvGroup_SetNumOfWorkers(pGroup, 2);
        }
        net_Start(pNet, 0);
        bStarted_ = true;
    }

    // A peer object for peer, connected to 127.0.0.1:port; false when the
    // connection did not come up.
    bool AddPeer(TgtId peer, Port port)
    {
        PNet pNet = &pCont_->contNet.net;
        NetCon_RemoteHosts hosts{};
        hosts.numOfSocketPerIp = 1;
        hosts.hostsCount = 1;
        hosts.port = port;
        hosts.maxNumHosts = NET_CON__MAX_NUM_OF_IP_PER_HOST;
        strcpy(hosts.hosts[0], "127.0.0.1");
        const HNetCon hCon =
            netConManager_AllocClientCon(&pNet->conManager, pNet, peer, NET_OWNER_TYPE__TGT, &conCb_, &hosts, nullptr);
        if (hCon == NET_CON__INVALID_HCON) {
            return false;
        }
        cons_.push_back(hCon);
        PNetCon pCon = netConManager_AcquireCon(&pNet->conManager, hCon);
        netCon_Connect(pCon, FALSE);
        bool bUp = false;
        for (int i = 0; i < 500 && !bUp; i++) {
            bUp = netCon_IsConnected(pCon) != FALSE;
            if (!bUp) {
                usleep(10000);
            }
        }
        netConManager_ReleaseCon(&pNet->conManager, pCon);
        if (!bUp) {
            return false;
        }
        std::unique_ptr<ContTgt> pTgt(new ContTgt{});
        mosFastlock_Create(&pTgt->fastlock, 0);
        mosFastlock_Create(&pTgt->syncChannelFastLock, 0);
        pTgt->tgtId = peer;
        pTgt->pCont = pCont_;
        pTgt->hTgtNetCon = hCon;
        pTgt->isConnectedMon.bConnected = TRUE;
        ContTgt *p = pTgt.get();
        kavPeer_RunInUmt(&workers_.base, [&] {
            KAV_PEER__CHECK(contObj_AddStart(&pCont_->objs, peer, CONT_OBJ_TYPE__TGT) == nullptr);
            contObj_AddSyncDone(&pCont_->objs, &p->accessLock, peer, CONT_OBJ_TYPE__TGT, p, &p->hashRecord);
            contObj_AddDone(&pCont_->objs, &p->accessLock, peer, CONT_OBJ_TYPE__TGT);
        });
        peers_.push_back(std::move(pTgt));
        return true;
    }
    // The peer's connection as the connectivity monitor last saw it.
    void SetReachable(TgtId peer, bool bReachable)
    {
        for (auto &p : peers_) {
            if (p->tgtId == peer) {
                MosFastlockGuard guard(&p->syncChannelFastLock);
                p->isConnectedMon.bConnected = bReachable ? TRUE : FALSE;
            }
        }
    }
    bool Hiccups(TgtId peer)
    {
        for (auto &p : peers_) {
            if (p->tgtId == peer) {
                return __atomic_load_n(&p->bNetHiccups, __ATOMIC_ACQUIRE) != FALSE;
            }
        }
        return false;
    }

    // Peer objects out, connections down, the instance stopped and
    // destroyed; false when paths stayed.
    bool Stop()
    {
        if (!bStarted_) {
            return true;
        }
        bStarted_ = false;
        PNet pNet = &pCont_->contNet.net;
        kavPeer_RunInUmt(&workers_.base, [&] {
            for (auto &p : peers_) {
                KAV_PEER__CHECK(contObj_Rem(&pCont_->objs, p->tgtId, CONT_OBJ_TYPE__TGT) == p.get());
            }
        });
        peers_.clear();
        for (HNetCon hCon : cons_) {
            PNetCon pCon = netConManager_AcquireCon(&pNet->conManager, hCon);
            if (pCon != nullptr) {
                netCon_Disconnect(pCon);
                netConManager_ReleaseCon(&pNet->conManager, pCon);
            }
        }
        cons_.clear();
        netListen_Stop(&pNet->listen);
        bool bGone = false;
        for (int i = 0; i < 500 && !bGone; i++) {
            bGone = MOS_DLIST__GET_COUNT(&pNet->pathMgr.regPaths) == 0;
            if (!bGone) {
                usleep(10000);
            }
        }
        if (!bGone) {
            return false;
        }
        net_Stop(pNet);
        kavPeer_RunInUmt(&workers_.base, [pNet] { net_Destroy(pNet); });
        mosUmtSchedThrd_Destroy(&workers_);
        memset(static_cast<void *>(pNet), 0, sizeof(*pNet));
        return true;
    }

private:
    static Mos_RC NewCon(void *pArg, ConId, NetOwnerType, PNetConCallback *ppCallback, BOOL *pbPrivileged)
    {
        *ppCallback = &static_cast<RaidTestContNet *>(pArg)->conCb_;
        *pbPrivileged = FALSE;
        return MOS_RC__SUCCESS;
    }
    static void Ignore(HNetCon, void *, PNetRpcData pReq) { kavPeer_FreeBuffer(nullptr, 0, &pReq->iov); }
    static void NoReply(void *, PNetRpcMsg) {}

    Cont *pCont_ = nullptr;
    bool bStarted_ = false;
    MosUmt_SchedThrd workers_{};
    NetConCallback conCb_{kavPeer_ConEvt, kavPeer_ConEvt, nullptr, nullptr, nullptr, this};
    std::vector<HNetCon> cons_;
    std::vector<std::unique_ptr<ContTgt>> peers_;
};
