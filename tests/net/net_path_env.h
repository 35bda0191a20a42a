// A messaging instance with paths and connections for tests: the listener on
// a loopback port, the keep-alive task, receive groups that record what they
// get, and connection callbacks that count their calls. Peers are the raw
// clients of net_raw_client.h.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/file_env.h"
#include "mos_diag_counters.h"
#include "mos_hash.h"
#include "net/net.h"
#include "mos_bwc.h"
#include "net/net_con.h"
#include "net/net_con_manager.h"
#include "support/net_env.h"
#include "support/net_loopback.h"
#include "support/umt_env.h"

// The hash tables' object type, after the messaging layers, and the
// bandwidth counters of connections.
class KavPathTest_HashEnv : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        ASSERT_EQ(mosBWCLayer_Init(nullptr), MOS_RC__SUCCESS);
    }
    void TearDown() override
    {
        mosBWCLayer_Destroy();
        mosHashLayer_Destroy();
    }
};
#define KAV_PATH_TEST_HASH_LAYER() \
    KAV_TEST_FILE_ENV(kavPathTestHashEnv_G, new KavPathTest_HashEnv())

namespace pathtest {

struct ConEvents {
    std::atomic<int> con{0}, discon{0}, verifyOk{0}, verifyFail{0}, version{0};
    std::atomic<int> osc[NET_OSC_TYPE__LAST] = {};
    std::atomic<UINT32> lastVersion{0};
};

inline void onCon(void *pObj, HNetCon, ConId, NetOwnerType, PNetConChannelData)
{
    static_cast<ConEvents *>(pObj)->con++;
}
inline void onDiscon(void *pObj, HNetCon, ConId, NetOwnerType, PNetConChannelData)
{
    static_cast<ConEvents *>(pObj)->discon++;
}
inline void onVerify(void *pObj, HNetCon, ConId, BOOL bMatched)
{
    (bMatched ? static_cast<ConEvents *>(pObj)->verifyOk : static_cast<ConEvents *>(pObj)->verifyFail)++;
}
inline void onVersion(void *pObj, HNetCon, ConId, UINT32 version)
{
    static_cast<ConEvents *>(pObj)->version++;
    static_cast<ConEvents *>(pObj)->lastVersion = version;
}
inline void onOsc(void *pObj, HNetCon, ConId, NetOscType type, const NetAddress *)
{
    static_cast<ConEvents *>(pObj)->osc[type]++;
}

// A receive group that allocates heap buffers (or none, when starved) and
// records every message; with bKeepRecords it keeps the received-message
// records as a busy group would, until the test frees them.
struct RecordingGroup {
    NetRcvTarget grp{};
    std::atomic<bool> bStarved{false};
    std::atomic<bool> bKeepRecords{false};
    std::vector<PNetMsgRcv> kept;
    std::atomic<int> freed{0};
    std::atomic<int> allocAsks{0};
    std::mutex m;
    struct Msg {
        UINT32 context, msgType, msgId;
        std::vector<uint8_t> data;
    };
    std::vector<Msg> msgs;

    static void Alloc(void *pArg, NetSmallIov *pIov, UINT32 len, UINT32, UINT32, UINT32, const Socket_ExtendedHeader *)
    {
        auto *self = static_cast<RecordingGroup *>(pArg);
        self->allocAsks++;
        if (self->bStarved) {
            return;
        }
        netIov_AddBuffer(pIov, malloc(len), len, NET_IOV_BUF_TYPE__USER_MALLOC);
    }
    static void Recv(void *pArg, PNetRcvData pData)
    {
        auto *self = static_cast<RecordingGroup *>(pArg);
        Msg msg{pData->context, pData->msgType, pData->msgId, {}};
        const UINT32 len = netIov_lGetSize(pData->pIov);
        if (len > 0) {
            const uint8_t *p = static_cast<const uint8_t *>(netIov_lGetData(pData->pIov));
            msg.data.assign(p, p + len);
            free(netIov_lGetData(pData->pIov));
        }
        std::lock_guard<std::mutex> g(self->m);
        if (self->bKeepRecords && pData->pRcvMsg != nullptr) {
            self->kept.push_back(pData->pRcvMsg);
            pData->pRcvMsg = nullptr;
        }
        self->msgs.push_back(std::move(msg));
    }
    // Frees the oldest kept record.
    void FreeKept(PNet pNet)
    {
        PNetMsgRcv pMsg = nullptr;
        {
            std::lock_guard<std::mutex> g(m);
            pMsg = kept.front();
            kept.erase(kept.begin());
        }
        net_FreeRecvMsg(pNet, pMsg);
    }
    static void Free(void *pArg, NetSmallIov *pIov)
    {
        static_cast<RecordingGroup *>(pArg)->freed++;
        free(netIov_lGetData(pIov));
    }
    void Init(UINT32 id, UINT32 maxDataLen = 0)
    {
        NetRcvTargetCallback cb{Alloc, Recv, Free, this};
        netRcvTarget_Init(&grp, id, &cb, maxDataLen);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m);
        return msgs.size();
    }
    Msg At(size_t i)
    {
        std::lock_guard<std::mutex> g(m);
        return msgs.at(i);
    }
};

constexpr UINT32 kGroup = 5;
constexpr UINT32 kNumGroups = 28;

// The instance under test with its listener on 127.0.0.1.
class PathFixture : public testing::Test {
protected:
    ConEvents events;
    NetConCallback conCb{onCon, onDiscon, onVerify, onVersion, onOsc, &events};
    RecordingGroup group;
    std::unique_ptr<KavNet_Instance> inst;
    PNet pNet = nullptr;
    Port port = 0;
    std::atomic<int> newConAsks{0};
    std::atomic<bool> bPrivilegedNewCons{false};

    static Mos_RC NewCon(void *pArg, ConId, NetOwnerType, PNetConCallback *ppCallback, BOOL *pbPrivileged)
    {
        auto *self = static_cast<PathFixture *>(pArg);
        self->newConAsks++;
        *ppCallback = &self->conCb;
        *pbPrivileged = self->bPrivilegedNewCons ? TRUE : FALSE;
        return MOS_RC__SUCCESS;
    }

    static NetConfParam Conf()
    {
        NetConfParam conf = kavNet_DefaultConf();
        conf.connectTimeoutQ = MOS_TIMER_QUEUE_ID__500MILLI;
        return conf;
    }

    void StartWith(const NetConfParam &conf, UINT32 groupMaxDataLen = 0)
    {
        inst = std::make_unique<KavNet_Instance>(2, 8, 2, conf);
        pNet = inst->pNet;
        NetCallback cb{NewCon, this, nullptr, nullptr, nullptr, nullptr};
        // Every connection takes its peer's channel.
        netChannelManager_Init(&pNet->channelMng);
        net_InitRecvGroups(pNet, kNumGroups);
        net_InitPaths(pNet, NET_OWNER_TYPE__TGT, 0x7700000000000001ull, &cb);
        group.Init(kGroup, groupMaxDataLen);
        net_AddRecvGroup(pNet, &group.grp);
        net_StartPaths(pNet);
        netListen_Start(&pNet->listen, kavTest_LoopbackUsable(AF_INET6) ? kavTest_UnusedPort(AF_INET6)
                                                                        : kavTest_UnusedPort(AF_INET));
        port = netListen_GetPort(&pNet->listen);
        ASSERT_NE(port, 0);
    }

    void TearDown() override
    {
        if (inst == nullptr) {
            return;
        }
        netListen_Stop(&pNet->listen);
        // Every path must be gone before the managers go.
        EXPECT_TRUE(kavTest_WaitFor([&] { return MOS_DLIST__GET_COUNT(&pNet->pathMgr.regPaths) == 0; }));
        DestroyPaths();
        inst.reset();
    }

    // The managers, the group slots and the channels; the last connection
    // took its channel with it.
    void DestroyPaths()
    {
        net_DestroyPaths(pNet);
        net_DestroyRecvGroups(pNet);
        EXPECT_EQ(netChannelManager_Count(&pNet->channelMng), 0u);
        netChannelManager_Destroy(&pNet->channelMng);
    }

    PNetConManger Mgr() { return net_GetConManager(pNet); }

    // The server connection of conId with a reference, or NULL.
    PNetCon Acquire(ConId conId)
    {
        return netConManager_AcquireCon(Mgr(), netConManager_GetCon(Mgr(), conId));
    }
    // count(pCon) under the connection's lock; 0 without a connection.
    UINT32 CountUnderLock(ConId conId, UINT32 (*count)(const NetCon *))
    {
        PNetCon pCon = Acquire(conId);
        if (pCon == nullptr) {
            return 0;
        }
        mosFastlock_Acquire(&pCon->conFastlock);
        UINT32 n = count(pCon);
        mosFastlock_Release(&pCon->conFastlock);
        netConManager_ReleaseCon(Mgr(), pCon);
        return n;
    }
    UINT32 Portals(ConId conId) { return CountUnderLock(conId, netCon_GetNumPortalsUnlocked); }
    UINT32 ConnectedPaths(ConId conId) { return CountUnderLock(conId, netCon_GetNumConnectedPathsUnlocked); }
};

} // namespace pathtest
