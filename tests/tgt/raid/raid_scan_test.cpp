// The background scan of one comb, in process: a PRIMARY comb on a real
// device file (O_DIRECT, libaio) whose partner is a KavTestPeer keeping its
// copy in a file of its own, reached over loopback through the copy jobs'
// connection; the manager's requests go to a recorder that answers SUCCESS
// or TIMEOUT. Device read faults come from the file handle's I/O seam.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "elock/elock.h"
#include "mos_crc.h"
#include "mos_diag_counters.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid/raid_sync.h"
#include "raid_dev_env.h"
#include "raid_copy_env.h"
#include "raid_dev_fixture.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/wait_for.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt/raid/kav_test_peer_scan.h"
#include "tgt/raid/kav_test_peer_store.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_dump_mgr/tgt_dump_mgr.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(scanPeerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr VtoOnDev kVto = {2, 2};
constexpr UINT32 kToothBytes = PHY_DEV__TOOTH_LBS * 512;

// Device reads of tooth data fail while set: until the tooth is written
// again (a rewrite remaps the bad blocks), or for good.
enum BadReads { kReadsGood, kReadsBadUntilWritten, kReadsBad };
std::atomic<int> badReads_G{kReadsGood};

Mos_RC BadReadSeam(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    if (offsetInLbs < teethOffset_G) {
        return MOS_RC__SUCCESS;
    }
    if (bWrite) {
        int until = kReadsBadUntilWritten;
        badReads_G.compare_exchange_strong(until, kReadsGood);
        return MOS_RC__SUCCESS;
    }
    return badReads_G != kReadsGood ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
}

// The manager: compare reports recorded, answered with managerRc_G.
std::mutex reportsMu_G;
std::vector<RudTgtReq_UpdateCompareError> reports_G;
std::atomic<UINT32> managerRc_G{MOS_RC__SUCCESS};

Mos_RC RecordRequest(Cont *, UINT32 type, UINT32 grp, const void *pBody, UINT32 len)
{
    if (type == RUD_MSG_TYPE__UPDATE_COMPARE_ERROR && grp == RAID__RUD_RECV_GROUP &&
        len == sizeof(RudTgtReq_UpdateCompareError)) {
        std::lock_guard<std::mutex> g(reportsMu_G);
        reports_G.emplace_back();
        memcpy(&reports_G.back(), pBody, len);
    }
    return (Mos_RC)managerRc_G.load();
}

size_t Reports()
{
    std::lock_guard<std::mutex> g(reportsMu_G);
    return reports_G.size();
}

std::vector<UINT8> Pattern(UINT8 seed)
{
    std::vector<UINT8> data(kToothBytes);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (UINT8)(seed + i * 13 + i / 512);
    }
    return data;
}

// The copy jobs' test bed (device, comb, pools, the connection to the peer)
// with the peer as a scan partner keeping its copy by comb and offset, the
// comb's extent locks, and the manager's compare reports recorded.
class RaidScanTest : public RaidCopyTest {
protected:
    void SetUp() override
    {
        RaidCopyTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        badReads_G = kReadsGood;
        managerRc_G = MOS_RC__SUCCESS;
        reports_G.clear();
        savedPrint_ = tgtInitParam_G.bPrintCompareErrorTeethData;
        Cont *pCont = env_.RootObj();
        const ContRudSendOps ops = {nullptr, RecordRequest};
        contRud_SetSendOps(&pCont->rud, &ops);
        comb_.pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
        tgtInitParam_G.elockNumberOfLocksInTooth = 256;
        elock_Init(cont_GetElock(pCont), 4);
        elockComb_Init(&elockComb_);
        comb_.pElock = &elockComb_;
        scanStore_ = std::make_unique<KavTestPeerStore>(kavTest_TmpPath("raidscan_peer"));
        partner_.Attach(&peer_, scanStore_.get());
        file_SetIoSeam(BadReadSeam, nullptr);
    }
    void TearDown() override
    {
        file_SetIoSeam(nullptr, nullptr);
        tgtInitParam_G.bPrintCompareErrorTeethData = savedPrint_;
        if (comb_.pElock != nullptr) {
            comb_.pElock = nullptr;
            elockComb_Destroy(&elockComb_);
            elock_Destroy(cont_GetElock(env_.RootObj()));
        }
        RaidCopyTest::TearDown();
        scanStore_.reset();
    }

    // A tooth at pos holding data here and at the partner.
    PhyToothIndex Tooth(UINT32 pos, const std::vector<UINT8> &data)
    {
        const PhyToothIndex t = RaidCopyTest::Tooth(pos, kVto, 0);
        int fd = open(path_.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        const off_t at = (off_t)(pDev_->teethOffsetInLbs + (UINT64)t * PHY_DEV__TOOTH_LBS) * 512;
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), at), (ssize_t)data.size());
        EXPECT_EQ(fsync(fd), 0);
        close(fd);
        partner_.Put(kComb, pos << 11, data);
        return t;
    }
    // 4 KiB of the partner's copy at pos overwritten.
    void FlipAtPartner(UINT32 pos)
    {
        std::vector<UINT8> bad(4096, 0xA5);
        partner_.Put(kComb, (pos << 11) + 64, bad);
    }
    void Scan(BOOL bCompare)
    {
        kavUmt_Run([&] { raidScan_Start(env_.RootObj(), nullptr, &comb_, bCompare); });
    }
    // The scan's repairs of the partner, their headers.
    std::vector<TgtReq_IoWriteSec> Fixes()
    {
        std::vector<TgtReq_IoWriteSec> out;
        for (const auto &r : peer_.Requests()) {
            if (r.type == TGT_MSG_TYPE__IO_WRITE_SEC_COPY) {
                out.emplace_back();
                memcpy(&out.back(), r.body.data(), sizeof(TgtReq_IoWriteSec));
            }
        }
        return out;
    }
    std::vector<UINT8> AtPartner(UINT32 pos) { return scanStore_->Data(kComb, pos << 11, PHY_DEV__TOOTH_LBS); }

    ElockComb elockComb_{};
    BOOL savedPrint_ = FALSE;
    std::unique_ptr<KavTestPeerStore> scanStore_;
    KavTestPeerScan partner_;
};

// 4 KiB that differ at the partner: one report naming this device, the
// partner repaired from this side, the compare error counted on the device
// across a re-open, and the next pass finds nothing.
TEST_F(RaidScanTest, CompareErrorIsReportedCountedRepairedAndGoneNextPass)
{
    const std::vector<UINT8> data = Pattern(7);
    Tooth(1, Pattern(1));
    Tooth(3, data);
    FlipAtPartner(3);

    Scan(TRUE);
    ASSERT_EQ(Reports(), 1u);
    EXPECT_EQ(reports_G[0].combId, kComb);
    EXPECT_EQ(reports_G[0].offsetInComb, 3u << 11);
    EXPECT_EQ(reports_G[0].devId, kDevId);
    const auto fixes = Fixes();
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].offsetInComb, 3u << 11);
    EXPECT_EQ(fixes[0].copyReason, COPY_TYPE__SCAN);
    EXPECT_EQ(fixes[0].bScanIncLocalFixesCounter, FALSE);
    EXPECT_TRUE(AtPartner(3) == data);
    EXPECT_EQ(Sent(TGT_MSG_TYPE__CHECK_FOR_ERROR), 2u);
    EXPECT_EQ(pDev_->scanCompareErrorsCounter, 1u);
    EXPECT_EQ(pDev_->MBsScannedCounter, 2u);

    Scan(TRUE);
    EXPECT_EQ(Reports(), 1u);
    EXPECT_EQ(Fixes().size(), 1u);
    EXPECT_EQ(Sent(TGT_MSG_TYPE__CHECK_FOR_ERROR), 4u);

    // The count is on the device, in the record bring-up reads back.
    PhyDevScanCounters onDisk = {};
    std::vector<UINT8> block(512);
    int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, block.data(), block.size(), (off_t)PHY_DEV__COUNTERS_OFFSET * 512), 512);
    close(fd);
    memcpy(&onDisk, block.data(), sizeof(onDisk));
    EXPECT_EQ(onDisk.scanCompareErrors, 1u);
}

// What each flavour sends for copies that match or differ.
TEST_F(RaidScanTest, ReadFlavourNeverComparesAndEqualCopiesSendNothing)
{
    struct Case {
        BOOL bCompare;
        bool bFlip;
        size_t reports;
    } cases[] = {
        {TRUE, false, 0},  // equal copies
        {FALSE, true, 0},  // READ: no checksum asked, nothing compared
        {FALSE, false, 0},
    };
    UINT32 pos = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(pos);
        Tooth(pos, Pattern((UINT8)(pos + 40)));
        if (c.bFlip) {
            FlipAtPartner(pos);
        }
        const size_t checksBefore = Sent(TGT_MSG_TYPE__CHECK_FOR_ERROR);
        Scan(c.bCompare);
        EXPECT_EQ(Reports(), c.reports);
        EXPECT_TRUE(Fixes().empty());
        EXPECT_EQ(pDev_->scanCompareErrorsCounter, 0u);
        EXPECT_EQ(Sent(TGT_MSG_TYPE__CHECK_FOR_ERROR), checksBefore + pos + 1);
        for (const auto &r : peer_.Requests()) {
            if (r.type == TGT_MSG_TYPE__CHECK_FOR_ERROR) {
                TgtReq_CheckForError h;
                memcpy(&h, r.body.data(), sizeof(h));
                EXPECT_EQ(h.sizeInLbs, PHY_DEV__TOOTH_LBS);
                EXPECT_EQ(h.combGenNum, kGen);
                EXPECT_EQ(h.devVto.time, kVto.time);
            }
        }
        {
            std::lock_guard<std::mutex> g(peer_.lock);
            peer_.requests.clear();
        }
        pos++;
    }
}

// With tgt_print_compare_error_data the primary's tooth goes to
// compare_<comb>_<offset>_pri.log, for the owner alone; a symbolic link at
// that name is not followed and the scan goes on.
TEST_F(RaidScanTest, CompareErrorDumpsThePrimaryToothForTheOwnerOnly)
{
    const std::string dir = kavTest_TmpPath("raidscan_logs");
    mkdir(dir.c_str(), 0700);
    DumpMgr *pDump = cont_GetDumpMgr(env_.RootObj());
    dumpMgr_Init(pDump, dir.c_str());
    tgtInitParam_G.bPrintCompareErrorTeethData = TRUE;
    const std::vector<UINT8> data = Pattern(9);
    Tooth(2, data);
    Tooth(5, Pattern(5));
    FlipAtPartner(2);
    FlipAtPartner(5);
    char name[64];
    snprintf(name, sizeof(name), "compare_%lx_%u_pri.log", (unsigned long)kComb, 5u << 11);
    const std::string linked = dir + "/" + name;
    const std::string target = dir + "/not_a_dump";
    kavTest_WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);

    Scan(TRUE);
    snprintf(name, sizeof(name), "compare_%lx_%u_pri.log", (unsigned long)kComb, 2u << 11);
    const std::string path = dir + "/" + name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((size_t)st.st_size, data.size());
    std::vector<UINT8> got(data.size());
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, got.data(), got.size()), (ssize_t)got.size());
    close(fd);
    EXPECT_TRUE(got == data);
    // The link stays a link, its target untouched; both errors reported.
    ASSERT_EQ(lstat(linked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(Reports(), 2u);
    EXPECT_EQ(Fixes().size(), 2u);
    dumpMgr_Destroy(pDump);
}

// An unreadable local tooth (both read attempts failed, so the handle
// refuses writes) comes from the partner: written past that refusal, read
// back, counted as a fix, and the handle takes writes again. A partner
// reply of the wrong size is a failed partner read and ends the scan with
// nothing written.
TEST_F(RaidScanTest, UnreadableLocalToothIsRepairedFromThePartner)
{
    struct Case {
        const char *pName;
        int replyBytes;  // 0: the stored tooth
        BOOL bChecksums; // the device keeps guard tags
        int bad;         // how the local disk reads
        bool bFixed;
        bool bWritten;
    } cases[] = {
        {"partner answers the tooth", 0, FALSE, kReadsBadUntilWritten, true, true},
        {"short reply", 512, FALSE, kReadsBadUntilWritten, false, false},
        {"reply one byte long", (int)kToothBytes + 1, FALSE, kReadsBadUntilWritten, false, false},
        {"no guard tags where checksums are on", 0, TRUE, kReadsBadUntilWritten, false, false},
        {"the rewritten tooth still reads bad", 0, FALSE, kReadsBad, false, true},
    };
    UINT32 pos = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const std::vector<UINT8> good = Pattern((UINT8)(60 + pos));
        const PhyToothIndex t = Tooth(pos, good);
        // What the disk returns does not matter: its reads fail.
        if (c.replyBytes != 0) {
            KavTestPeerAnswer a;
            a.reply.assign((size_t)c.replyBytes, 0x11);
            scanStore_->Script(TGT_MSG_TYPE__IO_READ_SEC, a);
        }
        pDev_->bChecksumEnabled = c.bChecksums;
        const UINT32 difMissingBefore = mosDiagCounters_Get(MOS_DIAG_COUNTER__T10DIF_RD_SEC_DIF_MISSING);
        const UINT32 fixesBefore = pDev_->localDiskFixesCounter;
        const size_t readsBefore = Sent(TGT_MSG_TYPE__IO_READ_SEC);
        badReads_G = c.bad;
        Scan(TRUE);
        EXPECT_EQ(Sent(TGT_MSG_TYPE__IO_READ_SEC), readsBefore + 1);
        for (const auto &r : peer_.Requests()) {
            if (r.type == TGT_MSG_TYPE__IO_READ_SEC) {
                TgtReq_IoReadSec h;
                memcpy(&h, r.body.data(), sizeof(h));
                EXPECT_EQ(h.copyReason, COPY_TYPE__SCAN);
            }
        }
        EXPECT_EQ(Reports(), 0u);
        EXPECT_EQ(pDev_->localDiskFixesCounter, fixesBefore + (c.bFixed ? 1 : 0));
        if (c.bad == kReadsBadUntilWritten) {
            EXPECT_EQ(badReads_G != kReadsGood, !c.bWritten);
        }
        if (c.bFixed) {
            EXPECT_TRUE(raidTest_OnDisk(path_, pDev_, t, 0, PHY_DEV__TOOTH_LBS) == good);
            EXPECT_FALSE(file_.bHasIoFailed);
        }
        // A rewritten tooth that still reads bad marks the device in write
        // error.
        EXPECT_EQ(contDev_IsInWriteError(&contDev_), c.bWritten && !c.bFixed);
        contDev_.deviceErrorState = 0;
        EXPECT_EQ(mosDiagCounters_Get(MOS_DIAG_COUNTER__T10DIF_RD_SEC_DIF_MISSING) - difMissingBefore,
                  c.bChecksums ? 1u : 0u);
        pDev_->bChecksumEnabled = FALSE;
        // The next case starts from a disk that reads and a handle that
        // takes I/O.
        badReads_G = kReadsGood;
        file_.bHasIoFailed = FALSE;
        pos++;
    }
}

// A tooth map record without a time names no version the partner could
// read: the tooth is skipped and the scan goes on with the next one.
TEST_F(RaidScanTest, ToothWithoutTimeIsSkipped)
{
    const PhyToothIndex t = Tooth(0, Pattern(2));
    Tooth(1, Pattern(3));
    FlipAtPartner(0);
    FlipAtPartner(1);
    PhyToothData *pRecord = &pDev_->toothMap.pCombTidArray[t];
    pRecord->devVto.time = 0;
    Scan(TRUE);
    pRecord->devVto.time = kVto.time;
    EXPECT_EQ(Sent(TGT_MSG_TYPE__CHECK_FOR_ERROR), 1u);
    ASSERT_EQ(Reports(), 1u);
    EXPECT_EQ(reports_G[0].offsetInComb, 1u << 11);
    EXPECT_EQ(pDev_->MBsScannedCounter, 1u);
}

// Neither side can read the tooth: the scan of the comb stops at it, and
// the server goes on.
TEST_F(RaidScanTest, BothUnreadableStopsTheScan)
{
    Tooth(0, Pattern(3));
    Tooth(1, Pattern(4));
    badReads_G = kReadsBad;
    partner_.FailReads(true);
    Scan(TRUE);
    EXPECT_EQ(Sent(TGT_MSG_TYPE__CHECK_FOR_ERROR), 1u);
    EXPECT_EQ(Sent(TGT_MSG_TYPE__IO_READ_SEC), 0u);
    EXPECT_TRUE(Fixes().empty());
    EXPECT_EQ(pDev_->localDiskFixesCounter, 0u);
    EXPECT_EQ(pDev_->MBsScannedCounter, 1u);
}

// A compare error while the manager is away: once the manager link is
// blocked the report is no longer retried and the tooth's lock comes free,
// so a write to the tooth completes; the error stays counted, unrepaired,
// and the next pass with the manager back reports and repairs it.
TEST_F(RaidScanTest, ManagerAwayDuringCompareErrorLetsWritesToTheToothThrough)
{
    const std::vector<UINT8> data = Pattern(21);
    const PhyToothIndex t = Tooth(4, data);
    FlipAtPartner(4);
    managerRc_G = MOS_RC__TIMEOUT;
    Cont *pCont = env_.RootObj();
    std::atomic<bool> bScanDone{false};
    HMosUmt_UThread hScan = kavUmt_Spawn([&] {
        raidScan_Start(pCont, nullptr, &comb_, TRUE);
        bScanDone = true;
    });
    ASSERT_TRUE(kavTest_WaitFor([] { return Reports() >= 1; }, 10000));
    // A client write of the tooth waits for the scan's lock.
    std::atomic<bool> bWritten{false};
    const std::vector<UINT8> newer = Pattern(99);
    void *pAligned = nullptr;
    ASSERT_EQ(posix_memalign(&pAligned, 4096, newer.size()), 0);
    std::unique_ptr<void, decltype(&free)> aligned(pAligned, free);
    memcpy(pAligned, newer.data(), newer.size());
    HMosUmt_UThread hWrite = kavUmt_Spawn([&] {
        elockComb_Lock(&elockComb_, cont_GetElock(pCont), TRUE, 4u << 11, PHY_DEV__TOOTH_LBS);
        WrIoFlags wf = {};
        wf.bPrimary = 1;
        EXPECT_EQ(phyComb_WriteTooth(&comb_.phyComb, pAligned, nullptr, t, 0,
                                     PHY_DEV__TOOTH_LBS, wf, COPY_TYPE__NONE, 4u << 11, 0, nullptr),
                  MOS_RC__SUCCESS);
        elockComb_Unlock(&elockComb_, cont_GetElock(pCont), TRUE, 4u << 11, PHY_DEV__TOOTH_LBS);
        bWritten = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pCont->rud.kalive.bBlocked = TRUE; // the lease lapses
    const bool bDone = kavTest_WaitFor([&] { return bWritten.load() && bScanDone.load(); }, 10000);
    if (!bDone) {
        comb_.bAbortScan = TRUE; // let everything end
    }
    kavUmt_Join(hWrite);
    kavUmt_Join(hScan);
    ASSERT_TRUE(bDone);
    EXPECT_LE(Reports(), 3u);
    EXPECT_TRUE(Fixes().empty());
    EXPECT_EQ(pDev_->scanCompareErrorsCounter, 1u);

    // The manager is back; the same difference (the partner never saw the
    // write above) is found, reported and repaired.
    pCont->rud.kalive.bBlocked = FALSE;
    managerRc_G = MOS_RC__SUCCESS;
    const size_t before = Reports();
    Scan(TRUE);
    EXPECT_EQ(Reports(), before + 1);
    EXPECT_EQ(Fixes().size(), 1u);
    EXPECT_EQ(pDev_->scanCompareErrorsCounter, 2u);
    EXPECT_TRUE(AtPartner(4) == newer);
}

// What stops a comb's scan before the partner is asked anything.
TEST_F(RaidScanTest, CombsNotInStepAreNotScanned)
{
    Tooth(0, Pattern(1));
    FlipAtPartner(0);
    RaidCombProt migrate = {};
    struct Case {
        const char *pName;
        std::function<void()> set;
    } cases[] = {
        {"secondary", [&] { comb_.combState = COMB_STATE__SECONDARY; }},
        {"partner degraded", [&] { comb_.pRebuild->combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR; }},
        {"migration", [&] { comb_.pMigrate = &migrate; }},
        {"abort asked", [&] { comb_.bAbortScan = TRUE; }},
        {"manager link blocked", [&] { env_.RootObj()->rud.kalive.bBlocked = TRUE; }},
        {"device in write error", [&] { contDev_.deviceErrorState = CONT_DEV_STATE__WRITE_ERROR; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        c.set();
        Scan(TRUE);
        EXPECT_EQ(Sent(TGT_MSG_TYPE__CHECK_FOR_ERROR), 0u);
        EXPECT_EQ(Reports(), 0u);
        comb_.combState = COMB_STATE__PRIMARY;
        comb_.pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
        comb_.pMigrate = nullptr;
        comb_.bAbortScan = FALSE;
        env_.RootObj()->rud.kalive.bBlocked = FALSE;
        contDev_.deviceErrorState = 0;
    }
    // A read error leaves the scan on: it repairs such a device.
    contDev_.deviceErrorState = CONT_DEV_STATE__READ_ERROR;
    Scan(TRUE);
    EXPECT_EQ(Reports(), 1u);
    contDev_.deviceErrorState = 0;
}

// The report's record and its code mapping.
TEST_F(RaidScanTest, CompareReportMapsManagerFailuresToTimeout)
{
    struct Case {
        Mos_RC managerRc;
        Mos_RC expected;
    } cases[] = {
        {MOS_RC__SUCCESS, MOS_RC__SUCCESS}, {MOS_RC__ERROR, MOS_RC__TIMEOUT},
        {MOS_RC__RETRY, MOS_RC__TIMEOUT},   {MOS_RC__TIMEOUT, MOS_RC__TIMEOUT},
        {MOS_RC__INVALID, MOS_RC__INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(MOS_RC__GET_STR(c.managerRc));
        managerRc_G = c.managerRc;
        Mos_RC rc = MOS_RC__SUCCESS;
        kavUmt_Run([&] { rc = raidScan_UpdateRudOnCompareError(env_.RootObj(), &comb_, 0x1234); });
        EXPECT_EQ(rc, c.expected);
    }
    ASSERT_EQ(Reports(), 5u);
    const UINT8 expected[20] = {0x01, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12,
                                0x00, 0x00, 0x01, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(&reports_G[0], expected, sizeof(expected)), 0);
}

} // namespace
