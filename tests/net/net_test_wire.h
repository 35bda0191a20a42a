// Two messaging instances in one process joined by an in-memory wire that
// stands where the connection layer will stand: a hand-over queues the
// message for a wire thread, which delivers it to the peer instance (a
// received message on the named group, or a reply to match) and then ends
// the send. Tests can cut a direction, hold send completions, or stop the
// wire from delivering, to set up the races of the RPC layer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/file_env.h"
#include "net/net.h"
#include "net/net_probo.h"
#include "net/net_recv_group.h"
#include "net/net_rpc.h"
#include "support/umt_sync_env.h"

#define KAV_WIRE__BUF_TYPE (NET_IOV_BUF_TYPE__USER_MALLOC)

struct KavWireEnd {
    PNet pPeerNet = nullptr;
    HNetCon peerHCon = 0;      // the handle under which the peer knows this link
    PNetChannel pPeerChan = nullptr; // the peer's channel for us
    PNetChannel pMyChan = nullptr;   // our channel for the peer (send numbers)
    bool bDeliver = true;      // false: frames vanish (the send still completes)
    bool bHoldSendDone = false; // true: completions wait in heldDone
};

class KavWire {
public:
    static KavWire &Get()
    {
        static KavWire wire;
        return wire;
    }

    void Start()
    {
        bStop_ = false;
        thread_ = std::thread([this] { Run(); });
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            bStop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        ends_.clear();
    }

    void Link(PNet pNet, HNetCon hCon, const KavWireEnd &end)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ends_[{pNet, hCon}] = end;
    }

    KavWireEnd *End(PNet pNet, HNetCon hCon)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = ends_.find({pNet, hCon});
        return it == ends_.end() ? nullptr : &it->second;
    }

    // Completions held back by bHoldSendDone, oldest first.
    std::deque<PNetRpcMsg> TakeHeld()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::deque<PNetRpcMsg> held;
        held.swap(held_);
        return held;
    }

    // Waits for one held completion and ends every held send with sendRc.
    bool CompleteHeld(Mos_RC sendRc)
    {
        if (!kavUmt_WaitUntil([this] { return NumHeld() != 0; })) {
            return false;
        }
        for (PNetRpcMsg pHeld : TakeHeld()) {
            netRpc_SendDone(pHeld, sendRc);
        }
        return true;
    }

    size_t NumHeld()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return held_.size();
    }

    static BOOL SendMsg(PNet pNet, HNetCon hCon, PNetRpcMsg pMsg, BOOL bHead, BOOL bPrivilegedSend)
    {
        (void)bHead;
        KavWire &wire = Get();
        KavWireEnd *pEnd = wire.End(pNet, hCon);
        if (pEnd == nullptr) {
            return FALSE;
        }
        // Privileged frames carry channel number 0.
        pMsg->msgSnd.chanNum = (bPrivilegedSend || pEnd->pMyChan == nullptr) ? NET_CHAN__INIT_SEQ_NUM
                                                                               : netChannel_GetSendNum(pEnd->pMyChan);
        KavWireEnd end = *pEnd;
        {
            std::lock_guard<std::mutex> guard(wire.mutex_);
            wire.queue_.push_back([pMsg, end] { Deliver(pMsg, end); });
        }
        wire.cv_.notify_all();
        return TRUE;
    }

    // What the peer's receive step does with a frame.
    static void Deliver(PNetRpcMsg pMsg, const KavWireEnd &end)
    {
        PNetMsgSnd pSnd = &pMsg->msgSnd;
        if (end.bDeliver) {
            NetRpcData data{};
            netIov_Reset(&data.iov);
            data.context = pSnd->rpcReq.context;
            data.grpId = pSnd->rpcReq.grpId;
            UINT32 len = pSnd->rpcReq.iov.numOfUsedBuffers ? (UINT32)netIov_lGet(&pSnd->rpcReq.iov, 0)->iov_len : 0;
            if (len != 0) {
                void *pBuf = malloc(len);
                memcpy(pBuf, netIov_lGet(&pSnd->rpcReq.iov, 0)->iov_base, len);
                netIov_AddBuffer(&data.iov, pBuf, len, KAV_WIRE__BUF_TYPE);
            }
            if (pSnd->msgType == NET_MSG_TYPE__SNDRCV_CB) {
                netRpc_RecvResponse(end.pPeerNet, end.peerHCon, &data, pSnd->msgId, TRUE);
            } else {
                PNetMsgRcv pRcv = net_AllocMsgForRecv(end.pPeerNet);
                netMsgRcv_Init(pRcv, &data, pSnd->msgType, pSnd->msgId, end.peerHCon, end.pPeerChan, pSnd->chanNum,
                               nullptr);
                PNetRecvGroup pGroup = net_GetRecvGroup(end.pPeerNet, data.grpId);
                netRecvGroup_RecvMsg(pGroup, pRcv);
            }
            netIov_Destroy(&data.iov);
        }
        if (end.bHoldSendDone) {
            std::lock_guard<std::mutex> guard(Get().mutex_);
            Get().held_.push_back(pMsg);
            return;
        }
        netRpc_SendDone(pMsg, MOS_RC__SUCCESS);
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            cv_.wait(lock, [this] { return bStop_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::deque<PNetRpcMsg> held_;
    std::map<std::pair<PNet, HNetCon>, KavWireEnd> ends_;
    std::thread thread_;
    bool bStop_ = false;
};

// The named tables of an instance need the hash layer's object type, and
// receive groups the messaging layer's types; the
// environment goes after the uthread one, so it stops first.
class KavNetHashEnv : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        net_GlobalInit();
    }
    void TearDown() override
    {
        netProbo_Unregister();
        mosHashLayer_Destroy();
    }
};
#define KAV_NET_HASH_ENV() \
    KAV_TEST_FILE_ENV(kavNetHashEnv_G, new KavNetHashEnv())

// Buffer callbacks of the test groups: buffers are the wire's malloc'ed copies.
inline std::atomic<int> kavWireFreedBuffers_G{0};

inline Mos_RC kavWire_AllocBuffer(void *, UINT32, PNetSmallIov, UINT32, Context, UINT32, void *)
{
    return MOS_RC__NO_RESOURCES;
}

inline void kavWire_FreeBuffer(void *, UINT32, PNetSmallIov pIov)
{
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
        free(netIov_lGet(pIov, i)->iov_base);
        kavWireFreedBuffers_G++;
    }
    netIov_Reset(pIov);
}
