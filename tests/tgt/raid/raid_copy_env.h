// The copy jobs' test bed: a comb on a real device file (O_DIRECT,
// libaio) of this process, the copy-job pool and copy buffers of the root
// object, and a test peer over loopback that keeps copied teeth in its own
// file; jobs are queued as the comb's state machine queues them.
#pragma once

#include "raid/raid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid/raid_sync.h"
#include "raid_dev_env.h"
#include "raid_dev_fixture.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "support/wait_for.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt/raid/kav_test_peer_copy.h"
#include "tgt/raid/raid_test_head.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"


// Builds one comb on a file-backed device and runs copy jobs from it against a peer node reached
// over loopback. SetUp brings up the device, comb, send-buffer pool and worker pool, then the
// peer, and last installs the connection source and the I/O seam; TearDown removes them in roughly
// the opposite order. A test writes teeth, queues a job through Slot and Queue, waits for the pool
// to drain, then compares the peer's store, its recorded requests, the reports and the tokens. The
// rebuild fixture adds a registered head, dirty-log helpers and default partner replies. Hooks
// reach the test through globals, so one fixture lives at a time.
inline constexpr UINT64 kTgt = 0x5b;
inline constexpr UINT64 kDevId = 0x3601;
// The bits from 15 up are the head id: 0x22 << 15 | 1 is 0x110001, and shifting it right by 15
// gives back the 0x22 that RaidRebuildTest registers.
inline constexpr CombId kComb = ((UINT64)0x22 << 15) | 0x1;
inline constexpr VTreeId kTree = 0xB;
inline constexpr TgtId kPeer = 0x78;
// Has no node of its own: TestAcquire ignores the target id, so jobs toward the holder also end up
// at the peer started as kPeer.
inline constexpr TgtId kHolder = 0x79;
inline constexpr CombGenNum kGen = 7;
// Tests size their load from this: 2 * 4 + 1 = 9 jobs leave at least 5 waiting in the queue.
inline constexpr UINT32 kWorkers = 4;

// Atomic because the test thread flips it while I/O is issued from other threads.
inline std::atomic<bool> failDataReads_G{false};
// The start value is above any real offset, so no read can be failed until SetUp stores the
// device's own teeth offset.
inline UINT64 teethOffset_G = ~0ull;

// Fails a read only if it starts in the teeth area while the flag is set. Writes and reads of the
// metadata before teethOffset_G still succeed, so a job gets as far as its first data read before
// it meets the error.
inline Mos_RC ReadSeam(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    return !bWrite && offsetInLbs >= teethOffset_G && failDataReads_G ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
}

// The jobs' peer connection: the test's own messaging instance.
inline PNet copyNet_G = nullptr;
inline HNetCon copyCon_G = NET_CON__INVALID_HCON;
inline HNetCon TestAcquire(Cont *, TgtId, PNet *ppNet)
{
    *ppNet = copyNet_G;
    // Both values are set by SetUp before this function is installed, so a job gets a connected
    // handle.
    return copyCon_G;
}
// Nothing to give back: the fixture owns the one connection and closes it when TearDown stops
// self_.
inline void TestRelease(Cont *, TgtId) {}

class RaidCopyTest : public RaidDevFixture {
public:
    void SetUp() override
    {
        // The flag and the report list are globals that outlive a test, so leftovers of the
        // previous one are dropped here.
        failDataReads_G = false;
        raidTestReports_G.clear();
        Cont *pCont = env_.RootObj();
        const ContRudSendOps ops = {nullptr, raidTest_RecordReport};
        contRud_SetSendOps(&pCont->rud, &ops);
        pCont->rud.tgtId = kTgt;
        Unblock();
        pTree_ = &env_.Add(kTree)->vtree;

        StartDevice("raidcopy", kTgt, kDevId);
        // A fatal assertion inside StartDevice returns only from StartDevice, so the failure has
        // to be checked here before pDev_ is used.
        if (HasFatalFailure()) {
            return;
        }
        teethOffset_G = pDev_->teethOffsetInLbs;
        BOOL bRes = FALSE;
        kavUmt_Run([&] {
            raidComb_Init(&comb_, pCont, nullptr, kComb, kPeer, 0, 1, FALSE);
            bRes = raidComb_AllocComb(&comb_, kComb, kDevId, &phy_, pDev_, &contDev_, FALSE);
            if (bRes) {
                phyComb_AllocCombDone(&comb_.phyComb, &phy_);
            }
            ASSERT_EQ(mosDynamicMemPool_Create(cont_GetCopySndPool(pCont), "", CONT__TOOTH_UNIT_BYTES,
                                               CONT__COPY_POOL_UNITS_PER_BLOCK, CONT__COPY_POOL_MAX_BLOCKS,
                                               CONT__COPY_POOL_MIN_BLOCKS, CONT__COPY_POOL_ALIGNMENT),
                      MOS_RC__SUCCESS);
            raidSyncPool_Init(&pCont->rud.syncPool, kWorkers);
        });
        ASSERT_TRUE(bRes);
        // Tells TearDown, through raidTest_StopComb, that the comb was allocated. It stays unset
        // if the assertion above ends SetUp.
        bComb_ = TRUE;
        comb_.combState = COMB_STATE__PRIMARY;
        comb_.combGenNum = kGen;

        store_ = std::make_unique<KavTestPeerCopyStore>(kavTest_TmpPath("raidcopy_peer"));
        peer_.Start(kPeer);
        // The version has to be in place before self_ connects below, since the peer announces it
        // to this side over that connection.
        if (peerVersion_ != 0) {
            net_SetMyVersion(&peer_.node.net, peerVersion_);
        }
        store_->Attach(&peer_);
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, Ignore, KavTestPeer::Response,
                                                       KavTestPeer::Done);
        kavTestPeer_InitNode(&self_, kTgt, cb, 0);
        hCon_ = self_.Connect(kPeer, NET_OWNER_TYPE__TGT, peer_.port);
        ASSERT_NE(hCon_, NET_CON__INVALID_HCON);
        copyNet_G = &self_.net;
        copyCon_G = hCon_;
        raid_SetCopyConSource(TestAcquire, TestRelease);
        file_SetIoSeam(ReadSeam, nullptr);
    }
    void TearDown() override
    {
        file_SetIoSeam(nullptr, nullptr);
        raid_SetCopyConSource(nullptr, nullptr);
        Cont *pCont = env_.RootObj();
        // Workers go first, as their jobs take units from the send-buffer pool destroyed next.
        // After a migration Tokens() is 1 of 2, so one token is added; after a rebuild the
        // difference is 0.
        kavUmt_Run([&] {
            raidSyncPool_Destroy(&pCont->rud.syncPool);
            mosDynamicMemPool_Destroy(cont_GetCopySndPool(pCont));
            // The token a migration keeps comes back with its end.
            mosUmtSem_Inc(&comb_.abortCopySem, RAID_COMB__COPY_TOKENS - Tokens());
        });
        // Both nodes stop before the store is released, because the peer's handlers write into it.
        EXPECT_TRUE(kavTestPeer_StopNode(&self_, {hCon_}));
        EXPECT_TRUE(peer_.Stop());
        store_.reset();
        // The comb lies on the device, so it is stopped before the device and its file.
        kavUmt_Run([&] {
            raidTest_StopComb(&comb_, bComb_, &phy_);
            raidTest_StopDevice(&phy_, bPhy_, &file_, bFile_, pDev_);
        });
        const ContRudSendOps none = {nullptr, nullptr};
        contRud_SetSendOps(&pCont->rud, &none);
        pCont->rud.tgtId = 0;
        unlink(path_.c_str());
    }
    // Requests reaching this side need no answer, but their buffer still has to be freed.
    static void Ignore(HNetCon, void *, PNetRpcData pReq) { kavPeer_FreeBuffer(nullptr, 0, &pReq->iov); }

    // The manager link: a live lease, or cut off.
    void Unblock() { raidTest_UnblockManagerLink(env_.RootObj()); }
    void Block() { env_.RootObj()->rud.kalive.bBlocked = TRUE; }

    // A tooth at pos with the stamp, filled with a pattern of seed.
    PhyToothIndex Tooth(UINT32 pos, VtoOnDev vto, UINT8 seed)
    {
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] {
            // pos counts teeth within the comb; the shift turns it into an offset in LBs, so pos 2
            // is 4096. The index t is where the tooth lies on the device and is unrelated to pos.
            ASSERT_EQ(phyComb_AllocTooth(&comb_.phyComb, pos << 11, &t), MOS_RC__SUCCESS);
            ASSERT_EQ(phyComb_UpdateTooth(&comb_.phyComb, pTree_, pos << 11, vto.vtoId, vto.time, t, TRUE, FALSE,
                                          FALSE, FALSE),
                      MOS_RC__SUCCESS);
        });
        // i * 13 repeats every 256 bytes, so without the i / 512 term all sectors would look alike
        // and a copy shifted by a sector would pass. With it, each sector's bytes are one higher
        // than those of the sector before.
        std::vector<UINT8> data(PHY_DEV__TOOTH_LBS * 512);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (UINT8)(seed + i * 13 + i / 512);
        }
        // A plain descriptor bypasses the I/O seam and needs no aligned buffer, unlike O_DIRECT.
        // The fsync puts the data in the file before a job reads it directly.
        int fd = open(path_.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        // The byte offset uses the device index t, not pos: teeth start plus t whole teeth, times
        // 512 bytes per LB.
        const off_t at = (off_t)(pDev_->teethOffsetInLbs + (UINT64)t * PHY_DEV__TOOTH_LBS) * 512;
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), at), (ssize_t)data.size());
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
        teeth_.push_back({pos, vto, data});
        return t;
    }
    // Every tooth made is at the peer under its own stamp.
    void ExpectPeerHasEveryTooth()
    {
        for (const auto &t : teeth_) {
            SCOPED_TRACE(t.pos);
            // The lookup includes the stamp, so two versions at one position are checked
            // separately.
            EXPECT_TRUE(store_->Data(kComb, t.vto, t.pos << 11, PHY_DEV__TOOTH_LBS) == t.data);
        }
    }

    // The state machine's part: both tokens taken, the element in COPY,
    // the job queued.
    void QueueMigration(CombCopyReason reason, BOOL bAborted = FALSE)
    {
        comb_.pMigrate = Slot(RAID_PROT_TYPE__MIGRATE, reason, bAborted);
        Queue(comb_.pMigrate, TRUE);
    }
    void QueueReverse(BOOL bAborted = FALSE)
    {
        comb_.pMaintenance = Slot(RAID_PROT_TYPE__MAINTENANCE, COPY_TYPE__REVERSE_REBUILD, bAborted);
        Queue(comb_.pMaintenance, FALSE);
    }
    // Slot 1 as the manager's command leaves it: COPY toward the holder.
    RaidCombProt *Slot(RaidProtType type, CombCopyReason reason, BOOL bAborted)
    {
        // Migration and maintenance share this slot, so a later call overwrites what the earlier
        // one left, including its state and error flag.
        RaidCombProt *pProt = &comb_.protState[1];
        pProt->protType = type;
        pProt->remoteTgtId = kHolder;
        pProt->copyReason = reason;
        pProt->combRaidState = COMB_RAID_STATE__COPY;
        pProt->bAbortCopy = bAborted;
        pProt->bCopyError = FALSE;
        return pProt;
    }
    void Queue(RaidCombProt *pProt, BOOL bMigration)
    {
        kavUmt_Run([&] {
            // Takes the full set of tokens, as the job expects to hold them and gives them back. A
            // finished migration keeps one, so a test that queues again must first return it.
            mosUmtSem_Dec(&comb_.abortCopySem, RAID_COMB__COPY_TOKENS);
            RaidSyncPool *pPool = &env_.RootObj()->rud.syncPool;
            if (bMigration) {
                raidSyncPool_AddMigrateJob(pPool, pProt);
            } else {
                {
                    // The flag is set under the comb's lock and before the job is added, as the
                    // job clears it at its end. The inner scope releases the lock before the pool
                    // is called.
                    MosFastlockGuard guard(&comb_.combFastLock);
                    comb_.bRebuildRunning = TRUE;
                }
                raidSyncPool_AddRebuildJob(pPool, pProt);
            }
        });
    }
    // Waits for the job's end: no job of either kind left in the pool.
    void WaitJobEnd(int millis = 20000)
    {
        RaidSyncPool *pPool = &env_.RootObj()->rud.syncPool;
        // On a timeout the assertion leaves only this function; the test is marked failed but its
        // caller carries on.
        ASSERT_TRUE(kavTest_WaitFor(
            [&] {
                RaidSyncPoolQuery q;
                raidSyncPool_Query(pPool, &q);
                return q.numOfMigrations == 0 && q.numOfRebuilds == 0;
            },
            millis));
    }
    UINT32 Tokens() { return mosUmtSem_GetCount(&comb_.abortCopySem); }
    // The version the peer announces, once this side has heard it.
    UINT32 PeerVersion()
    {
        UINT32 version = 0;
        kavUmt_Run([&] { (void)net_GetPeerVersion(&self_.net, hCon_, TRUE, 10000, &version); });
        return version;
    }
    UINT32 LastReported()
    {
        std::lock_guard<std::mutex> g(raidTestReportsMu_G);
        // 0 stands for no report since the list was last cleared.
        return raidTestReports_G.empty() ? 0u : raidTestReports_G.back().raidState.state;
    }
    size_t Sent(UINT32 type)
    {
        size_t n = 0;
        // Counts requests as received, so a copy the peer refused is included. Tests with several
        // cases clear the list between them.
        for (const auto &r : peer_.Requests()) {
            n += r.type == type ? 1 : 0;
        }
        return n;
    }

public:
    struct Made {
        UINT32 pos;
        VtoOnDev vto;
        std::vector<UINT8> data;
    };
    // In order of creation; PeerHas takes an index into this list, not a position.
    std::vector<Made> teeth_;
    std::unique_ptr<KavTestPeerCopyStore> store_;
    KavTestPeer peer_;
    KavPeerNode self_;
    HNetCon hCon_ = NET_CON__INVALID_HCON;
    UINT32 peerVersion_ = 0; // set before SetUp: the peer announces it instead of the build's
};

// The partner's log as its 2227 reply: the listed positions dirty as a
// whole with the stamps given; none listed is an all-zero log.
inline KavTestPeerAnswer PartnerLog(const std::vector<std::pair<UINT32, VtoOnDev>> &dirty)
{
    // The reply is two 32-bit words, the entry count and the size of one entry, followed by the
    // entries. One dirty tooth thus takes 8 + sizeof(ReadCombFineDrl_Data) bytes.
    std::vector<UINT8> out(8 + dirty.size() * sizeof(ReadCombFineDrl_Data), 0);
    const UINT32 head[2] = {(UINT32)dirty.size(), (UINT32)sizeof(ReadCombFineDrl_Data)};
    memcpy(out.data(), head, sizeof(head));
    for (size_t i = 0; i < dirty.size(); i++) {
        ReadCombFineDrl_Data e = {};
        e.data.devVto = dirty[i].second;
        e.data.toothInComb = dirty[i].first;
        e.bIsAllSet = 1;
        memcpy(out.data() + 8 + i * sizeof(e), &e, sizeof(e));
    }
    KavTestPeerAnswer a;
    a.reply = out;
    return a;
}

// Adds what a rebuild needs beyond a plain copy: a head, dirty marks and a partner that answers
// log reads and resets. The rebuild uses the comb's own pRebuild element, which leaves slot 1 free
// for a maintenance holder beside it.
class RaidRebuildTest : public RaidCopyTest {
public:
    // The comb's head; its first two columns belong to headTree_ (none
    // unless a fixture names one).
    void SetUp() override
    {
        RaidCopyTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        head_.Init();
        bHead_ = true;
        kavUmt_Run([&] { head_.Register(env_.RootObj(), (HeadId)(kComb >> 15), headTree_); });
        // A process-wide setting that a test may change, kept so that TearDown can restore it.
        savedFine_ = tgtInitParam_G.bAllowFineDrl;
        // By default the partner has nothing dirty and accepts a reset; tests replace these
        // answers before queueing.
        peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerLog({}));
        peer_.Answer(TGT_MSG_TYPE__RESET_COMB_BM, KavTestPeerAnswer{});
    }
    void TearDown() override
    {
        tgtInitParam_G.bAllowFineDrl = savedFine_;
        // The base stops the jobs and the comb first, while the head is still registered.
        RaidCopyTest::TearDown();
        if (bHead_) {
            kavUmt_Run([&] { head_.Destroy(env_.RootObj()); });
        }
    }
    void Mark(PhyToothIndex t, PhyDevDrlType type, UINT32 offsetInTooth, UINT32 sizeInLbs)
    {
        BOOL b = FALSE;
        // Takes the device tooth index, whereas Clean takes the position in the comb.
        kavUmt_Run([&] { b = phyComb_SetDirty(&comb_.phyComb, t, type, offsetInTooth, sizeInLbs); });
        ASSERT_TRUE(b);
    }
    bool Clean(PhyDevDrlType type, UINT32 pos)
    {
        BOOL b = FALSE;
        // True only if no part of the whole tooth is marked, so a fine range left behind counts as
        // dirty.
        kavUmt_Run([&] { b = phyComb_IsRangeDrlReset(&comb_.phyComb, type, pos, 1, 0, PHY_DEV__TOOTH_LBS); });
        return b;
    }
    void QueueRebuild(CombCopyReason reason = COPY_TYPE__DEGRADED_BACK_REBUILD, BOOL bAborted = FALSE)
    {
        // Sets the fields a former job may have left, so one test can queue the rebuild
        // repeatedly.
        comb_.pRebuild->combRaidState = COMB_RAID_STATE__COPY;
        comb_.pRebuild->copyReason = reason;
        comb_.pRebuild->bAbortCopy = bAborted;
        comb_.pRebuild->bCopyError = FALSE;
        Queue(comb_.pRebuild, FALSE);
    }
    void QueueMaint()
    {
        comb_.pMaintenance = Slot(RAID_PROT_TYPE__MAINTENANCE, COPY_TYPE__MAINT_REBUILD, FALSE);
        Queue(comb_.pMaintenance, FALSE);
    }
    // The copy writes the peer saw: (offset, size, reason).
    std::vector<std::tuple<UINT32, UINT32, UINT32>> Copies()
    {
        std::vector<std::tuple<UINT32, UINT32, UINT32>> out;
        for (const auto &r : peer_.Requests()) {
            if (r.type == TGT_MSG_TYPE__IO_WRITE_SEC_COPY) {
                TgtReq_IoWriteSec h;
                memcpy(&h, r.body.data(), sizeof(h));
                // This is the reason as sent, which can differ from the job's: an older partner
                // gets DEGRADED_BACK_REBUILD for NORM_BACK_REBUILD.
                out.emplace_back((UINT32)h.offsetInComb, (UINT32)h.sizeInLbs, (UINT32)h.copyReason);
            }
        }
        return out;
    }
    bool PeerHas(size_t made)
    {
        const Made &m = teeth_[made];
        return store_->Data(kComb, m.vto, m.pos << 11, PHY_DEV__TOOTH_LBS) == m.data;
    }
    BOOL savedFine_ = FALSE;
    KavTestHead head_;
    // Read when SetUp registers the head, so a fixture has to set it before calling that.
    VTreeId headTree_ = 0;
    bool bHead_ = false;
};
