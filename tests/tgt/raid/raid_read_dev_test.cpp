// The mirrored read with its peers: a comb on a real device file (O_DIRECT,
// libaio) whose partner and maintenance holder are KavTestPeer instances
// over loopback, reached through the root object's peer objects. A failed
// local read is repaired from the partner (and a failed check read after the
// repair still returns the partner's data); a partial read of a region the
// partner misses sends it the whole tooth; during a reverse rebuild the
// holder answers; peer read replies of the wrong size fail the read and
// leave this side working.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid_dev_env.h"
#include "rcache/rcache.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt/raid/kav_test_peer_store.h"
#include "tgt/raid/raid_peer_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(peerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kDevId = 0x3503;
constexpr CombId kComb = ((UINT64)0x22 << 15) | 0x1;
constexpr VTreeId kTree = 0xB;
constexpr TgtId kPeer = 0x78;
constexpr TgtId kHolder = 0x79;
constexpr CombGenNum kGen = 5;
constexpr VtoId kVto = 2;
constexpr VtoTime kTime = 2;

// Device reads of tooth data fail while badReads_G is set: until the next
// data write (a rewrite remaps the bad blocks), or for good. Every data
// read and write is counted.
enum BadReads { kReadsGood, kReadsBadUntilWritten, kReadsBad };
std::atomic<int> badReads_G{kReadsGood};
std::atomic<int> dataReads_G{0};
std::atomic<int> dataWrites_G{0};
UINT64 teethOffset_G = ~0ull;

Mos_RC IoSeam(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    if (offsetInLbs < teethOffset_G) {
        return MOS_RC__SUCCESS;
    }
    if (bWrite) {
        dataWrites_G++;
        int until = kReadsBadUntilWritten;
        badReads_G.compare_exchange_strong(until, kReadsGood);
        return MOS_RC__SUCCESS;
    }
    dataReads_G++;
    return badReads_G != kReadsGood ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
}

Mos_RC GrantPermit(Cont *, TgtId)
{
    return MOS_RC__SUCCESS;
}

std::vector<UINT8> Bytes(size_t n, UINT8 seed)
{
    std::vector<UINT8> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (UINT8)(seed + i * 13);
    }
    return v;
}

class RaidReadDevTest : public testing::Test {
protected:
    void SetUp() override
    {
        envFile_ = std::make_unique<KavTestPhyDevFile>("raidread_env", 1ull << 20);
        badReads_G = kReadsGood;
        dataReads_G = 0;
        dataWrites_G = 0;
        raidTestReports_G.clear();
        raid_SetDegradePermitSource(GrantPermit);
        const ContRudSendOps ops = {nullptr, raidTest_RecordReport};
        Cont *pCont = env_.RootObj();
        pTree_ = &env_.Add(kTree)->vtree;
        kavUmt_Run([&] {
            ASSERT_EQ(mosDynamicMemPool_Create(cont_GetCopySndPool(pCont), "", CONT__TOOTH_UNIT_BYTES, 2, 2, 1,
                                               CONT__COPY_POOL_ALIGNMENT),
                      MOS_RC__SUCCESS);
        });
        bPool_ = TRUE;
        peer_.Start(kPeer);
        holder_.Start(kHolder);
        link_.Start(pCont, kTgt);
        ASSERT_TRUE(link_.AddPeer(kPeer, peer_.port));
        ASSERT_TRUE(link_.AddPeer(kHolder, holder_.port));
        contRud_SetSendOps(&pCont->rud, &ops);
        pCont->rud.tgtId = kTgt;

        path_ = kavTest_TmpPath("raidread_dev");
        raidTest_NewFile(path_);
        raidTest_StartDevice(pCont, &phy_, &bPhy_, &file_, &bFile_, path_, kTgt, kDevId, TRUE, &pDev_);
        ASSERT_NE(pDev_, nullptr);
        teethOffset_G = pDev_->teethOffsetInLbs;
        ASSERT_TRUE(raidTest_PlaceComb(pCont, &comb_, kComb, kPeer, kDevId, &phy_, pDev_, &contDev_, kGen));
        bComb_ = TRUE;
        Put(COMB_RAID_STATE__NORMAL);
        file_SetIoSeam(IoSeam, nullptr);
    }
    void TearDown() override
    {
        file_SetIoSeam(nullptr, nullptr);
        if (comb_.pElock != nullptr) {
            comb_.pElock = nullptr;
            elockComb_Destroy(&elockComb_);
            elock_Destroy(cont_GetElock(env_.RootObj()));
        }
        kavUmt_Run([&] {
            raidTest_StopComb(&comb_, bComb_, &phy_);
            raidTest_StopDevice(&phy_, bPhy_, &file_, bFile_, pDev_);
        });
        EXPECT_TRUE(link_.Stop());
        EXPECT_TRUE(peer_.Stop());
        EXPECT_TRUE(holder_.Stop());
        if (bPool_) {
            kavUmt_Run([&] { mosDynamicMemPool_Destroy(cont_GetCopySndPool(env_.RootObj())); });
        }
        raidTest_ClearRootHooks(env_.RootObj());
        unlink(path_.c_str());
    }

    void Put(CombRAIDState s)
    {
        comb_.pRebuild->combRaidState = s;
        comb_.pRebuild->bNotificationNeeded = FALSE;
        comb_.pRebuild->bFetchRemoteDrl = FALSE;
    }
    // A maintenance holder in state s (slot 1).
    void Holder(CombRAIDState s, CombCopyReason reason = COPY_TYPE__NONE)
    {
        RaidCombProt *pProt = &comb_.protState[1];
        pProt->protType = RAID_PROT_TYPE__MAINTENANCE;
        pProt->remoteTgtId = kHolder;
        pProt->combRaidState = s;
        pProt->copyReason = reason;
        comb_.pMaintenance = pProt;
    }
    // A tooth at position pos holding data, on the device.
    PhyToothIndex Tooth(UINT32 pos, const std::vector<UINT8> &data)
    {
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] {
            ASSERT_EQ(phyComb_AllocTooth(&comb_.phyComb, pos << 11, &t), MOS_RC__SUCCESS);
            ASSERT_EQ(phyComb_UpdateTooth(&comb_.phyComb, pTree_, pos << 11, kVto, kTime, t, TRUE, FALSE, FALSE,
                                          FALSE),
                      MOS_RC__SUCCESS);
        });
        int fd = open(path_.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), (off_t)(pDev_->teethOffsetInLbs + (UINT64)t * 2048) * 512),
                  (ssize_t)data.size());
        close(fd);
        return t;
    }
    std::vector<UINT8> OnDisk(PhyToothIndex t, UINT32 offsetInTooth, UINT32 sizeInLbs)
    {
        return raidTest_OnDisk(path_, pDev_, t, offsetInTooth, sizeInLbs);
    }
    bool Clean(PhyDevDrlType type, UINT32 pos)
    {
        BOOL b = FALSE;
        kavUmt_Run([&] { b = phyComb_IsRangeDrlReset(&comb_.phyComb, type, pos, 1, 0, PHY_DEV__TOOTH_LBS); });
        return b;
    }
    void Dirty(PhyDevDrlType type, PhyToothIndex t, UINT32 offsetInTooth, UINT32 sizeInLbs)
    {
        kavUmt_Run([&] { ASSERT_TRUE(phyComb_SetDirty(&comb_.phyComb, t, type, offsetInTooth, sizeInLbs)); });
    }

    struct ReadResult {
        Mos_RC rc = MOS_RC__ILLEGAL;
        std::vector<UINT8> data;
        std::vector<UINT8> dif;
        BOOL bLimiter = FALSE;
    };
    // A read into a flat buffer with its guard buffer.
    ReadResult Read(PhyToothIndex t, UINT32 offsetInComb, UINT32 sizeInLbs, RdIoFlags f)
    {
        ReadResult r;
        RCacheIoBuf iob = {};
        std::vector<UINT8> dif((size_t)sizeInLbs * 2);
        UINT8 *pBuf = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic((size_t)sizeInLbs * 512));
        iob.pNetBuf = pBuf;
        iob.pDifBuf = dif.data();
        kavUmt_Run([&] {
            if (comb_.pElock != nullptr) {
                elockComb_Lock(comb_.pElock, cont_GetElock(env_.RootObj()), FALSE, offsetInComb, sizeInLbs);
            }
            r.rc = raidComb_Read(env_.RootObj(), &comb_, &iob, t, kVto, kTime, offsetInComb, sizeInLbs, kGen,
                                 COPY_TYPE__NONE, f, &r.bLimiter);
            if (comb_.pElock != nullptr) {
                elockComb_Unlock(comb_.pElock, cont_GetElock(env_.RootObj()), FALSE, offsetInComb, sizeInLbs);
            }
        });
        r.data.assign(pBuf, pBuf + (size_t)sizeInLbs * 512);
        r.dif = dif;
        mos_FreePageAligned(pBuf);
        return r;
    }
    static RdIoFlags Primary(bool bLocalOnly = false, bool bT10Dif = false)
    {
        RdIoFlags f = {};
        f.bPrimary = 1;
        f.bLocalOnly = bLocalOnly ? 1 : 0;
        f.bT10Dif = bT10Dif ? 1 : 0;
        return f;
    }
    std::vector<KavTestPeerRequest> Sent(KavTestPeer &peer, UINT32 type)
    {
        std::vector<KavTestPeerRequest> out;
        for (const KavTestPeerRequest &r : peer.Requests()) {
            if (r.type == type) {
                out.push_back(r);
            }
        }
        return out;
    }

    KavTestVtrees env_;
    std::unique_ptr<KavTestPhyDevFile> envFile_;
    Vtree *pTree_ = nullptr;
    BOOL bPool_ = FALSE;
    KavTestPeer peer_;
    KavTestPeer holder_;
    RaidTestContNet link_;
    Phy phy_ = {};
    BOOL bPhy_ = FALSE;
    File file_ = {};
    BOOL bFile_ = FALSE;
    PhyDev *pDev_ = nullptr;
    ContDev contDev_{};
    RaidComb comb_{};
    BOOL bComb_ = FALSE;
    ElockComb elockComb_{};
    std::string path_;
};

// ---- The peer read ----------------------------------------------------------------------

// The request names the comb, range, generation and version; the reply's
// size decides, and a reply of a size the read cannot place fails it (26)
// with this side going on to serve the next read.
TEST_F(RaidReadDevTest, APeerReadTakesOnlyTheSizesItCanPlace)
{
    constexpr UINT32 n = 8;
    const std::vector<UINT8> data = Bytes(n * 512, 7);
    const std::vector<UINT8> tags = Bytes(n * 2, 99);
    std::vector<UINT8> withDif = data;
    withDif.insert(withDif.end(), tags.begin(), tags.end());
    struct Case {
        const char *name;
        bool bT10Dif;
        std::vector<UINT8> reply;
        Mos_RC rc;
    } cases[] = {
        {"data", false, data, MOS_RC__SUCCESS},
        {"data and tags, tags unasked", false, withDif, MOS_RC__SUCCESS},
        {"data and tags", true, withDif, MOS_RC__SUCCESS},
        {"tags missing", true, data, MOS_RC__DIF_ATTACH_MISSING},
        {"empty", false, {}, MOS_RC__INTERFACE_ERROR},
        {"one byte short", false, std::vector<UINT8>(data.begin(), data.end() - 1), MOS_RC__INTERFACE_ERROR},
        {"one LB long", false, Bytes((n + 1) * 512, 1), MOS_RC__INTERFACE_ERROR},
        {"one LB long with tags", true, Bytes((n + 1) * 514, 1), MOS_RC__INTERFACE_ERROR},
        {"tags of half", true, Bytes(n * 513, 1), MOS_RC__INTERFACE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peer_.Answer(TGT_MSG_TYPE__IO_READ_SEC, {MOS_RC__SUCCESS, c.reply, 0, false});
        std::vector<UINT8> buf(n * 512, 0xEE);
        std::vector<UINT8> dif(n * 2, 0xEE);
        RCacheIoBuf iob = {};
        iob.pNetBuf = buf.data();
        iob.pDifBuf = dif.data();
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = raidComb_ReadFromRemote(env_.RootObj(), &comb_, comb_.pRebuild, &iob, kVto, kTime, (3u << 11) + 16,
                                         n, Primary(false, c.bT10Dif), kGen);
        });
        EXPECT_EQ(rc, c.rc);
        if (c.rc == MOS_RC__SUCCESS) {
            EXPECT_EQ(buf, data);
            EXPECT_EQ(dif, c.bT10Dif ? tags : std::vector<UINT8>(n * 2, 0xEE));
        }
    }
    const std::vector<KavTestPeerRequest> reqs = Sent(peer_, TGT_MSG_TYPE__IO_READ_SEC);
    ASSERT_EQ(reqs.size(), std::size(cases));
    EXPECT_EQ(reqs[0].grpId, 23u);
    ASSERT_EQ(reqs[0].body.size(), sizeof(TgtReq_IoReadSec));
    TgtReq_IoReadSec req;
    memcpy(&req, reqs[0].body.data(), sizeof(req));
    EXPECT_EQ(req.combId, kComb);
    EXPECT_EQ(req.sizeInLbs, n);
    EXPECT_EQ(req.offsetInComb, (3u << 11) + 16);
    EXPECT_EQ(req.combGenNum, kGen);
    EXPECT_EQ(req.devVto.vtoId, kVto);
    EXPECT_EQ(req.devVto.time, kTime);
    EXPECT_EQ(req.copyReason, COPY_TYPE__NONE);
}

// A peer's own code is the answer; a peer the monitor sees as unreachable
// is not asked at all.
TEST_F(RaidReadDevTest, APeerReadAnswersThePeersCodeOrNetErrorWhenUnreachable)
{
    peer_.Answer(TGT_MSG_TYPE__IO_READ_SEC, {MOS_RC__IO_ZERO_BUF, {}, 0, false});
    std::vector<UINT8> buf(512);
    std::vector<UINT8> dif(2);
    RCacheIoBuf iob = {};
    iob.pNetBuf = buf.data();
    iob.pDifBuf = dif.data();
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] {
        rc = raidComb_ReadFromRemote(env_.RootObj(), &comb_, comb_.pRebuild, &iob, kVto, kTime, 0, 1, Primary(),
                                     kGen);
    });
    EXPECT_EQ(rc, MOS_RC__IO_ZERO_BUF);
    comb_.pRebuild->remoteTgtId = 0x99; // no such peer object
    kavUmt_Run([&] {
        rc = raidComb_ReadFromRemote(env_.RootObj(), &comb_, comb_.pRebuild, &iob, kVto, kTime, 0, 1, Primary(),
                                     kGen);
    });
    EXPECT_EQ(rc, MOS_RC__IO_NET_ERROR);
    EXPECT_EQ(Sent(peer_, TGT_MSG_TYPE__IO_READ_SEC).size(), 1u);
}

// ---- Repair of a failed local read -------------------------------------------------------

// A failed local read while the partner is NORMAL returns the partner's
// data and rewrites the local range; the check read after the rewrite goes
// to scratch, so when it fails too the read still answers the partner's
// data (and reports the device). A failing partner read answers its code.
// The device refuses I/O after a failed read until it is told otherwise:
// the partner's answer stands for the device taking I/O again.
TEST_F(RaidReadDevTest, AFailedLocalReadIsRepairedFromThePartner)
{
    struct Case {
        const char *name;
        BadReads bad;
        Mos_RC peerRc;
        Mos_RC rc;
        bool bFixed;
    } cases[] = {
        {"check read succeeds", kReadsBadUntilWritten, MOS_RC__SUCCESS, MOS_RC__SUCCESS, true},
        {"check read fails", kReadsBad, MOS_RC__SUCCESS, MOS_RC__SUCCESS, false},
        {"partner fails", kReadsBad, MOS_RC__IO_HARD_ERROR, MOS_RC__IO_HARD_ERROR, false},
    };
    UINT32 pos = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<UINT8> local = Bytes(2048 * 512, (UINT8)pos);
        const PhyToothIndex t = Tooth(pos, local);
        const std::vector<UINT8> partner = Bytes(16 * 512, (UINT8)(pos + 100));
        const Mos_RC peerRc = c.peerRc;
        peer_.Handle(TGT_MSG_TYPE__IO_READ_SEC, [this, &partner, peerRc](const KavTestPeerRequest &) {
            file_.bHasIoFailed = FALSE;
            return KavTestPeerAnswer{peerRc, peerRc == MOS_RC__SUCCESS ? partner : std::vector<UINT8>{}, 0, false};
        });
        contDev_ = ContDev{};
        const UINT32 fixesBefore = pDev_->localDiskFixesCounter;
        dataWrites_G = 0;
        badReads_G = c.bad;
        const ReadResult r = Read(t, (pos << 11) + 64, 16, Primary());
        badReads_G = kReadsGood;
        file_.bHasIoFailed = FALSE;
        EXPECT_EQ(r.rc, c.rc);
        if (c.rc == MOS_RC__SUCCESS) {
            EXPECT_EQ(r.data, partner);
            EXPECT_EQ(OnDisk(t, 64, 16), partner);
        } else {
            EXPECT_EQ(dataWrites_G, 0);
        }
        EXPECT_EQ(pDev_->localDiskFixesCounter, fixesBefore + (c.bFixed ? 1u : 0u));
        EXPECT_EQ((contDev_GetErrorState(&contDev_) & CONT_DEV_STATE__READ_ERROR) != 0, !c.bFixed);
        EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__NORMAL);
        pos++;
    }
}

// The caller holds the range for reading; the rewrite of a repair waits
// until no other read holds it.
TEST_F(RaidReadDevTest, ARepairRewritesOnlyWithTheRangeHeldForWriting)
{
    tgtInitParam_G.elockNumberOfLocksInTooth = 256;
    elock_Init(cont_GetElock(env_.RootObj()), 4);
    elockComb_Init(&elockComb_);
    comb_.pElock = &elockComb_;
    const PhyToothIndex t = Tooth(2, Bytes(2048 * 512, 3));
    const std::vector<UINT8> partner = Bytes(8 * 512, 77);
    peer_.Handle(TGT_MSG_TYPE__IO_READ_SEC, [this, &partner](const KavTestPeerRequest &) {
        file_.bHasIoFailed = FALSE;
        return KavTestPeerAnswer{MOS_RC__SUCCESS, partner, 0, false};
    });
    const UINT32 offsetInComb = (2u << 11) + 8;

    std::atomic<bool> bHeld{false};
    std::atomic<bool> bLetGo{false};
    HMosUmt_UThread hOther = kavUmt_Spawn([&] {
        elockComb_Lock(&elockComb_, cont_GetElock(env_.RootObj()), FALSE, offsetInComb, 8);
        bHeld = true;
        kavUmt_WaitUntil([&] { return bLetGo.load(); }, 20000);
        elockComb_Unlock(&elockComb_, cont_GetElock(env_.RootObj()), FALSE, offsetInComb, 8);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return bHeld.load(); }));
    badReads_G = kReadsBadUntilWritten;
    dataWrites_G = 0;
    std::atomic<bool> bDone{false};
    ReadResult r;
    std::thread reader([&] {
        r = Read(t, offsetInComb, 8, Primary());
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(bDone.load());
    EXPECT_EQ(dataWrites_G, 0);
    bLetGo = true;
    reader.join();
    kavUmt_Join(hOther);
    EXPECT_EQ(r.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(r.data, partner);
    EXPECT_GT(dataWrites_G, 0);
    EXPECT_EQ(OnDisk(t, 8, 8), partner);
}

// A repair swaps whatever extent lock the reader holds, as its flags tell:
// a read lock of the whole tooth is swapped whole, a write lock is kept.
// Afterwards the reader's own release leaves the comb without any range
// held (a release of granules in the wrong mode, or of a range narrower than
// the held one, would break the lock state or end the process).
TEST_F(RaidReadDevTest, ARepairKeepsTheReadersLockWhateverItsExtentAndMode)
{
    tgtInitParam_G.elockNumberOfLocksInTooth = 256;
    Elock *pElock = cont_GetElock(env_.RootObj());
    elock_Init(pElock, 4);
    elockComb_Init(&elockComb_);
    comb_.pElock = &elockComb_;
    const std::vector<UINT8> partner = Bytes(8 * 512, 91);
    peer_.Handle(TGT_MSG_TYPE__IO_READ_SEC, [this, &partner](const KavTestPeerRequest &) {
        file_.bHasIoFailed = FALSE;
        return KavTestPeerAnswer{MOS_RC__SUCCESS, partner, 0, false};
    });
    struct Case {
        const char *name;
        bool bWholeTooth;
        bool bWrite;
    } cases[] = {
        {"range for reading", false, false},
        {"whole tooth for reading", true, false},
        {"range for writing", false, true},
        {"whole tooth for writing (copy-on-write source, reverse rebuild)", true, true},
    };
    UINT32 pos = 6;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PhyToothIndex t = Tooth(pos, Bytes(2048 * 512, (UINT8)pos));
        const UINT32 offsetInComb = (pos << 11) + 40;
        const UINT32 lockOffset = c.bWholeTooth ? pos << 11 : offsetInComb;
        const UINT32 lockSize = c.bWholeTooth ? 2048 : 8;
        RdIoFlags f = Primary();
        f.bElockTooth = c.bWholeTooth ? 1 : 0;
        f.bElockWrite = c.bWrite ? 1 : 0;
        badReads_G = kReadsBadUntilWritten;
        RCacheIoBuf iob = {};
        std::vector<UINT8> dif(8 * 2);
        UINT8 *pBuf = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(8 * 512));
        iob.pNetBuf = pBuf;
        iob.pDifBuf = dif.data();
        Mos_RC rc = MOS_RC__ILLEGAL;
        Mos_RC otherWriter = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            elockComb_Lock(&elockComb_, pElock, c.bWrite, lockOffset, lockSize);
            BOOL bLimiter = FALSE;
            rc = raidComb_Read(env_.RootObj(), &comb_, &iob, t, kVto, kTime, offsetInComb, 8, kGen, COPY_TYPE__NONE,
                               f, &bLimiter);
            // Still the reader's: nobody else may write any of it.
            otherWriter = elockComb_TryLock(&elockComb_, pElock, TRUE, lockOffset + lockSize - 8, 8);
            if (otherWriter == MOS_RC__SUCCESS) {
                elockComb_Unlock(&elockComb_, pElock, TRUE, lockOffset + lockSize - 8, 8);
            }
            elockComb_Unlock(&elockComb_, pElock, c.bWrite, lockOffset, lockSize);
        });
        const std::vector<UINT8> got(pBuf, pBuf + 8 * 512);
        mos_FreePageAligned(pBuf);
        EXPECT_EQ(rc, MOS_RC__SUCCESS);
        EXPECT_EQ(got, partner);
        EXPECT_EQ(OnDisk(t, 40, 8), partner);
        EXPECT_EQ(otherWriter, MOS_RC__BUSY);
        EXPECT_EQ(elockComb_.ioInProgress, 0u);
        EXPECT_EQ(elockComb_.ppTeethLockArr, nullptr);
        EXPECT_EQ(elock_FreeTeethLockArrays(pElock), 4u);
        pos++;
    }
}

// ---- Write-back of a region the partner misses ------------------------------------------

// A 512-LB read of a tooth with ACTIVE bits while the partner needs a
// rebuild reads the whole tooth, sends it whole (group 24), returns the
// 512 LB and clears the tooth's REBUILD bits; flagged local-only it reads
// the 512 LB alone and sends nothing; a failed write-back fails the read
// with its code and keeps the bits.
TEST_F(RaidReadDevTest, AReadOfARegionThePartnerMissesSendsItTheWholeTooth)
{
    struct Case {
        const char *name;
        bool bLocalOnly;
        Mos_RC peerRc;
        bool bSent;
        Mos_RC rc;
    } cases[] = {
        {"write-back", false, MOS_RC__SUCCESS, true, MOS_RC__SUCCESS},
        {"local only", true, MOS_RC__SUCCESS, false, MOS_RC__SUCCESS},
        {"write-back fails", false, MOS_RC__IO_FAULT_DEVICE_ERROR, true, MOS_RC__IO_FAULT_DEVICE_ERROR},
    };
    UINT32 pos = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Put(COMB_RAID_STATE__NORMAL_NEED_REBUILD);
        const std::vector<UINT8> tooth = Bytes(2048 * 512, (UINT8)(pos * 3));
        const PhyToothIndex t = Tooth(pos, tooth);
        Dirty(PHY_DEV_DRL_TYPE__ACTIVE, t, 1024, 8);
        Dirty(PHY_DEV_DRL_TYPE__REBUILD, t, 0, 8);
        peer_.Answer(TGT_MSG_TYPE__IO_WRITE_SEC, {c.peerRc, {}, 0, false});
        const size_t before = Sent(peer_, TGT_MSG_TYPE__IO_WRITE_SEC).size();
        dataReads_G = 0;
        const ReadResult r = Read(t, (pos << 11) + 1024, 512, Primary(c.bLocalOnly));
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.data, std::vector<UINT8>(tooth.begin() + 1024 * 512, tooth.begin() + 1536 * 512));
        const std::vector<KavTestPeerRequest> sent = Sent(peer_, TGT_MSG_TYPE__IO_WRITE_SEC);
        ASSERT_EQ(sent.size() - before, c.bSent ? 1u : 0u);
        EXPECT_EQ(r.bLimiter, c.bSent);
        EXPECT_EQ(Clean(PHY_DEV_DRL_TYPE__REBUILD, pos), c.bSent && c.rc == MOS_RC__SUCCESS);
        if (c.bSent) {
            const KavTestPeerRequest &w = sent.back();
            EXPECT_EQ(w.grpId, 24u);
            ASSERT_EQ(w.body.size(), sizeof(TgtReq_IoWriteSec) + tooth.size());
            TgtReq_IoWriteSec req;
            memcpy(&req, w.body.data(), sizeof(req));
            EXPECT_EQ(req.combId, kComb);
            EXPECT_EQ(req.sizeInLbs, 2048u);
            EXPECT_EQ(req.offsetInComb, pos << 11);
            EXPECT_EQ(req.combGenNum, kGen);
            EXPECT_EQ(req.devVto.vtoId, kVto);
            EXPECT_EQ(req.devVto.time, kTime);
            EXPECT_TRUE(std::equal(tooth.begin(), tooth.end(), w.body.begin() + sizeof(TgtReq_IoWriteSec)));
        } else {
            EXPECT_EQ(OnDisk(t, 1024, 512), r.data);
        }
        pos++;
    }
}

// A write-back to a partner the monitor sees as unreachable sends nothing,
// fails the read with 460 after the failed-write table degraded the partner,
// and leaves the peer object as it found it (held by nobody, so it can go).
TEST_F(RaidReadDevTest, AWriteBackToAnUnreachablePartnerFailsAndLetsThePeerGo)
{
    Put(COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    const PhyToothIndex t = Tooth(11, Bytes(2048 * 512, 9));
    Dirty(PHY_DEV_DRL_TYPE__ACTIVE, t, 0, 8);
    link_.SetReachable(kPeer, false);
    const auto users = [this] {
        UINT32 n = 0;
        kavUmt_Run([&] {
            ContTgt *pTgt = cont_AcquireTgt(env_.RootObj(), kPeer);
            ASSERT_NE(pTgt, nullptr);
            n = pTgt->accessLock.usage;
            cont_ReleaseTgt(env_.RootObj(), pTgt);
        });
        return n;
    };
    const UINT32 before = users();
    const ReadResult r = Read(t, (11u << 11) + 8, 8, Primary());
    EXPECT_EQ(r.rc, MOS_RC__IO_NET_ERROR);
    EXPECT_TRUE(Sent(peer_, TGT_MSG_TYPE__IO_WRITE_SEC).empty());
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    const UINT32 after = users();
    EXPECT_EQ(after, before);
    for (UINT32 i = before; i < after; i++) { // let the teardown remove it anyway
        kavUmt_Run([&] { cont_ReleaseTgtCon(env_.RootObj(), kPeer); });
    }
}

// A region the partner has (both logs clean there, another tooth dirty) is
// read alone.
TEST_F(RaidReadDevTest, ARegionClearInBothLogsIsNotWrittenBack)
{
    Put(COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    const PhyToothIndex dirty = Tooth(5, Bytes(2048 * 512, 4));
    Dirty(PHY_DEV_DRL_TYPE__ACTIVE, dirty, 0, 8);
    const PhyToothIndex t = Tooth(6, Bytes(2048 * 512, 5));
    const ReadResult r = Read(t, (6u << 11) + 512, 8, Primary());
    EXPECT_EQ(r.rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(Sent(peer_, TGT_MSG_TYPE__IO_WRITE_SEC).empty());
    EXPECT_FALSE(r.bLimiter);
}

// A tooth the maintenance holder misses (REBUILD bits) goes to the holder,
// not the partner. Its REBUILD bits are also the partner's record of what
// it misses: they are cleared only when the partner is in step, and never
// during a maintenance rebuild.
TEST_F(RaidReadDevTest, AToothTheHolderMissesGoesToItAndKeepsTheBitsThePartnerNeeds)
{
    struct Case {
        const char *name;
        CombRAIDState partner;
        CombRAIDState holder;
        CombCopyReason reason;
        bool bCleared;
    } cases[] = {
        {"partner in step", COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__MM_NORMAL, COPY_TYPE__NONE, true},
        {"partner needs a rebuild", COMB_RAID_STATE__NORMAL_NEED_REBUILD, COMB_RAID_STATE__MM_NORMAL,
         COPY_TYPE__NONE, false},
        {"partner degraded", COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, COMB_RAID_STATE__MM_NORMAL, COPY_TYPE__NONE,
         false},
        {"maintenance rebuild", COMB_RAID_STATE__NORMAL, COMB_RAID_STATE__COPY_STARTED, COPY_TYPE__MAINT_REBUILD,
         false},
    };
    holder_.Answer(TGT_MSG_TYPE__IO_WRITE_SEC, {MOS_RC__SUCCESS, {}, 0, false});
    UINT32 pos = 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.partner);
        Holder(c.holder, c.reason);
        const std::vector<UINT8> tooth = Bytes(2048 * 512, (UINT8)pos);
        const PhyToothIndex t = Tooth(pos, tooth);
        Dirty(PHY_DEV_DRL_TYPE__REBUILD, t, 0, 8);
        const size_t before = Sent(holder_, TGT_MSG_TYPE__IO_WRITE_SEC).size();
        const ReadResult r = Read(t, (pos << 11) + 64, 8, Primary());
        EXPECT_EQ(r.rc, MOS_RC__SUCCESS);
        EXPECT_EQ(r.data, std::vector<UINT8>(tooth.begin() + 64 * 512, tooth.begin() + 72 * 512));
        const std::vector<KavTestPeerRequest> sent = Sent(holder_, TGT_MSG_TYPE__IO_WRITE_SEC);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().body.size(), sizeof(TgtReq_IoWriteSec) + tooth.size());
        EXPECT_TRUE(Sent(peer_, TGT_MSG_TYPE__IO_WRITE_SEC).empty());
        EXPECT_EQ(Clean(PHY_DEV_DRL_TYPE__REBUILD, pos), c.bCleared);
        pos++;
    }
}

// Round trip through a partner that stores what it is sent: the whole tooth
// a read wrote back is what the partner serves when a later local read of
// the tooth fails (the device then refusing the rewrite, the read still
// answers the partner's copy).
TEST_F(RaidReadDevTest, AToothWrittenBackToAStoringPartnerServesALaterFailedRead)
{
    KavTestPeerStore store(kavTest_TmpPath("raidread_store"));
    store.Attach(&peer_);
    Put(COMB_RAID_STATE__NORMAL_NEED_REBUILD);
    const std::vector<UINT8> tooth = Bytes(2048 * 512, 61);
    const PhyToothIndex t = Tooth(12, tooth);
    Dirty(PHY_DEV_DRL_TYPE__ACTIVE, t, 0, 8);
    ASSERT_EQ(Read(t, (12u << 11) + 100, 16, Primary()).rc, MOS_RC__SUCCESS);
    EXPECT_EQ(store.Data(kComb, 12u << 11, 2048), tooth);

    Put(COMB_RAID_STATE__NORMAL);
    const std::vector<UINT8> stale = Bytes(2048 * 512, 200);
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, stale.data(), stale.size(), (off_t)(pDev_->teethOffsetInLbs + (UINT64)t * 2048) * 512),
              (ssize_t)stale.size()); // the local tooth no longer what the partner has
    close(fd);
    badReads_G = kReadsBad;
    const ReadResult r = Read(t, (12u << 11) + 300, 8, Primary());
    badReads_G = kReadsGood;
    EXPECT_EQ(r.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(r.data, std::vector<UINT8>(tooth.begin() + 300 * 512, tooth.begin() + 308 * 512));
    EXPECT_EQ(store.Served(TGT_MSG_TYPE__IO_READ_SEC), 1);
}

// ---- Reverse rebuild ---------------------------------------------------------------------

// The holder has the newer data and answers the read; when it has no such
// data (21) the local copy does.
TEST_F(RaidReadDevTest, DuringAReverseRebuildTheHolderAnswersAndTheLocalCopyWhenItHasNothing)
{
    Holder(COMB_RAID_STATE__MM_DIFF_SYNC);
    const std::vector<UINT8> local = Bytes(2048 * 512, 21);
    const PhyToothIndex t = Tooth(7, local);
    const std::vector<UINT8> held = Bytes(8 * 512, 42);
    holder_.Answer(TGT_MSG_TYPE__IO_READ_SEC, {MOS_RC__SUCCESS, held, 0, false});
    dataReads_G = 0;
    ReadResult r = Read(t, (7u << 11) + 8, 8, Primary());
    EXPECT_EQ(r.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(r.data, held);
    EXPECT_EQ(dataReads_G, 0);

    holder_.Answer(TGT_MSG_TYPE__IO_READ_SEC, {MOS_RC__IO_ZERO_BUF, {}, 0, false});
    r = Read(t, (7u << 11) + 8, 8, Primary());
    EXPECT_EQ(r.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(r.data, std::vector<UINT8>(local.begin() + 8 * 512, local.begin() + 16 * 512));
    EXPECT_EQ(Sent(holder_, TGT_MSG_TYPE__IO_READ_SEC).size(), 2u);
    EXPECT_TRUE(Sent(peer_, TGT_MSG_TYPE__IO_READ_SEC).empty());
}

} // namespace
