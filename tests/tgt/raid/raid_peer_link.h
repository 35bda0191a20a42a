// The root object's side of the peer wire for in-process tests: its
// messaging instance (the one the data path sends on) started on the test
// processes' callbacks, and peer objects registered in the root object
// whose connections reach KavTestPeer instances over loopback. A mirrored
// comb of the root object then finds its peers as the server does
// (cont_AcquireTgtCon2) and talks to them for real. Needs the file's
// uthread environment (KAV_UMT_TEST_ENV).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_tgt.h"
#include "support/umt_sync_env.h"
#include "tgt/raid/kav_test_peer.h"

class KavTestContLink {
public:
    // The root object's instance as server myConId, with the groups 13 to 27.
    void Start(Cont *pCont, ConId myConId)
    {
        pCont_ = pCont;
        contTgtMngr_Init(&pCont->tgtMngr, pCont, FALSE);
        KAV_PEER__CHECK(mosUmtSchedThrd_Create(&workers_, "link-workers", 8, 4, 2) == MOS_RC__SUCCESS);
        NetCallback cb;
        NET_CALLBACK__INIT(&cb, NewCon, this);
        NetConfParam conf = kavTestPeer_Conf();
        Net *pNet = &pCont->contNet.net;
        net_Init(pNet, &workers_.base, &cb, KAV_PEER__NUM_GROUPS, myConId, NET_OWNER_TYPE__TGT, &conf);
        net_SetPollTimerQs(pNet, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__5MIN);
        NetRecvGrpCallback grpCb =
            kavPeer_GroupCallbacks(kavPeer_DropNotif, Ignore, KavTestPeer::Response, KavTestPeer::Done);
        for (UINT32 grpId = KAV_TEST_PEER__FIRST_GROUP; grpId <= KAV_TEST_PEER__LAST_GROUP; grpId++) {
            PNetRecvGroup pGroup = net_AllocRecvGroup(pNet, grpId, &grpCb, MOS_UMT_CLASS__INVALID_ID);
            KAV_PEER__CHECK(pGroup != nullptr);
            netRecvGroup_SetNumOfWorkers(pGroup, 2);
        }
        net_Start(pNet, 0);
    }

    // A peer object tgtId in the root object, connected to the test peer
    // listening on port (bReachable: as the connectivity monitor sees it).
    void AddPeer(TgtId tgtId, Port port, BOOL bReachable = TRUE)
    {
        NetCon_RemoteHosts hosts{};
        hosts.numOfSocketPerIp = 1;
        hosts.hostsCount = 1;
        hosts.port = port;
        hosts.maxNumHosts = NET_CON__MAX_NUM_OF_IP_PER_HOST;
        strcpy(hosts.hosts[0], "127.0.0.1");
        Net *pNet = &pCont_->contNet.net;
        HNetCon hCon =
            netConManager_AllocClientCon(&pNet->conManager, pNet, tgtId, NET_OWNER_TYPE__TGT, &conCb_, &hosts, nullptr);
        ASSERT_NE(hCon, NET_CON__INVALID_HCON);
        cons_.push_back(hCon);
        PNetCon pCon = netConManager_AcquireCon(&pNet->conManager, hCon);
        netCon_Connect(pCon, FALSE);
        BOOL bConnected = FALSE;
        for (int i = 0; i < 500 && !bConnected; i++) {
            bConnected = netCon_IsConnected(pCon);
            if (!bConnected) {
                usleep(10000);
            }
        }
        netConManager_ReleaseCon(&pNet->conManager, pCon);
        ASSERT_TRUE(bConnected);

        ContTgt *pTgt = new ContTgt();
        contTgt_Init(&pCont_->tgtMngr, pTgt, tgtId, 1, &hosts);
        pTgt->hTgtNetCon = hCon;
        pTgt->isConnectedMon.bConnected = bReachable;
        kavUmt_Run([&] {
            EXPECT_EQ(contObj_AddStart(&pCont_->objs, tgtId, CONT_OBJ_TYPE__TGT), nullptr);
            contObj_AddSyncDone(&pCont_->objs, &pTgt->accessLock, tgtId, CONT_OBJ_TYPE__TGT, pTgt,
                                &pTgt->hashRecord);
            contObj_AddDone(&pCont_->objs, &pTgt->accessLock, tgtId, CONT_OBJ_TYPE__TGT);
        });
        tgts_.push_back(pTgt);
    }

    // Peers out of the root object, connections down, the instance stopped
    // (bounded); false when paths stayed.
    bool Stop()
    {
        if (pCont_ == nullptr) {
            return true;
        }
        for (ContTgt *pTgt : tgts_) {
            kavUmt_Run([&] { EXPECT_EQ(contObj_Rem(&pCont_->objs, pTgt->tgtId, CONT_OBJ_TYPE__TGT), pTgt); });
            contTgt_Destroy(pTgt);
            delete pTgt;
        }
        tgts_.clear();
        Net *pNet = &pCont_->contNet.net;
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
        pNet->listenPort = 0;
        net_Stop(pNet);
        kavPeer_RunInUmt(&workers_.base, [pNet] { net_Destroy(pNet); });
        mosUmtSchedThrd_Destroy(&workers_);
        contTgtMngr_Destroy(&pCont_->tgtMngr);
        memset(static_cast<void *>(&pCont_->contNet), 0, sizeof(pCont_->contNet));
        pCont_ = nullptr;
        return true;
    }

private:
    static Mos_RC NewCon(void *pArg, ConId, NetOwnerType, PNetConCallback *ppCallback, BOOL *pbPrivileged)
    {
        *ppCallback = &static_cast<KavTestContLink *>(pArg)->conCb_;
        *pbPrivileged = FALSE;
        return MOS_RC__SUCCESS;
    }
    static void Ignore(HNetCon, void *, PNetRpcData pReq) { kavPeer_FreeBuffer(nullptr, 0, &pReq->iov); }

    Cont *pCont_ = nullptr;
    MosUmt_SchedThrd workers_{};
    NetConCallback conCb_{kavPeer_ConEvt, kavPeer_ConEvt, nullptr, nullptr, nullptr, this};
    std::vector<HNetCon> cons_;
    std::vector<ContTgt *> tgts_;
};
