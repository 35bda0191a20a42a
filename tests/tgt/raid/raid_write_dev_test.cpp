// The mirrored write and trim on a real device file (O_DIRECT, libaio), with
// the partner unreachable (no peer object) so that its degrade permit
// decides: a write answered SUCCESS is on the device with its range marked
// dirty on the device before the data was written, and the partner out of
// NORMAL; a refused permit writes and marks nothing and answers 20; a failed
// marking writes nothing; a failed local write is not tried again; a trim
// frees the tooth and answers SUCCESS even when its tooth stays busy.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_dev.h"
#include "cont/cont_vtree.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid_dev_env.h"
#include "raid_write_fixture.h"
#include "rcache/rcache.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"

// Drives raidComb_Write, raidComb_Read and raidComb_Trim against one comb built by the shared
// fixture, and judges them by return code, bytes on the device, dirty bits and a log of device
// writes. An I/O hook sorts each access by its first LB into the marking area or the teeth, and
// can fail either kind on request. A scripted permit source answers for the manager and counts how
// often it is asked. Tests and hooks share file-wide globals, which SetUp resets before each test.
// The hook is already live while a test links its teeth, so failure switches are set after that
// step.
KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);

namespace {

constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kDevId = 0x3501;
// The head id sits above the low 15 bits: 0x22 << 15 is 0x110000, and with 0x1 below it the comb
// id is 0x110001.
constexpr CombId kComb = ((UINT64)0x22 << 15) | 0x1;
constexpr VTreeId kTree = 0xB;
constexpr TgtId kPeer = 0x78;
constexpr CombGenNum kGen = 5;

// Every device write in order (first LB), and failures by region.
struct IoLog {
    std::mutex mu;
    std::vector<UINT64> writes;
    std::atomic<bool> failBm{false};
    std::atomic<bool> failData{false};
    // Starts at the highest value so that no real LB counts as data until SetUp has read the
    // offset from the started device.
    UINT64 teethOffset = ~0ull;
};
IoLog log_G;
std::atomic<bool> failDataReads_G{false};
std::atomic<int> dataReads_G{0};

// The marking area is half-open: it ends just before the first tooth LB, so no LB is in both
// areas. An LB below PHY_DEV__BM_OFFSET is in neither and is logged without counting in BmWrites
// or DataWrites.
bool InBm(UINT64 lb) { return lb >= PHY_DEV__BM_OFFSET && lb < log_G.teethOffset; }
bool InData(UINT64 lb) { return lb >= log_G.teethOffset; }

// Called for device I/O with its first LB; the code returned here is the outcome the tests inject.
// Only that first LB decides the area, whatever the length of the access.
Mos_RC IoSeam(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    if (!bWrite) {
        // Reads below the teeth are neither counted nor failed, so a test that breaks data reads
        // leaves the device's own structures readable.
        if (offsetInLbs < log_G.teethOffset) {
            return MOS_RC__SUCCESS;
        }
        dataReads_G++;
        return failDataReads_G ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
    }
    {
        // The write is logged before its outcome is chosen, so failed attempts are counted as
        // well. The tests on failed marking and failed local writes rely on this.
        std::lock_guard<std::mutex> g(log_G.mu);
        log_G.writes.push_back(offsetInLbs);
    }
    if ((log_G.failBm && InBm(offsetInLbs)) || (log_G.failData && InData(offsetInLbs))) {
        return MOS_RC__IO_HARD_ERROR;
    }
    return MOS_RC__SUCCESS;
}

std::atomic<Mos_RC> permit_G{MOS_RC__SUCCESS};
std::atomic<int> permitAsks_G{0};
// Gives the same answer until a test changes permit_G. The count lets a test tell a write that
// asked and was refused from one that never asked.
Mos_RC ScriptedPermit(Cont *, TgtId)
{
    permitAsks_G++;
    return permit_G.load();
}

class RaidWriteDevTest : public RaidWriteFixture {
protected:
    void SetUp() override
    {
        log_G.writes.clear();
        log_G.failBm = false;
        log_G.failData = false;
        failDataReads_G = false;
        dataReads_G = 0;
        permit_G = MOS_RC__SUCCESS;
        permitAsks_G = 0;
        raid_SetDegradePermitSource(ScriptedPermit);
        StartComb({"raidwrite", kTgt, kDevId, kComb, kTree, kPeer, 0, kGen});
        // An ASSERT inside StartComb returns only from StartComb, so SetUp has to stop by itself
        // here; otherwise it would go on to use pDev_ after a failed start.
        if (HasFatalFailure()) {
            return;
        }
        // The offset must be known before the hook goes in, because the hook sorts by it.
        // Installing the hook last also keeps the I/O of starting the device and placing the comb
        // out of the log.
        log_G.teethOffset = pDev_->teethOffsetInLbs;
        file_SetIoSeam(IoSeam, nullptr);
    }
    // StopComb removes the hook before it stops the device, so a test may end with its failure
    // switches still set without failing the shutdown I/O.
    void TearDown() override { StopComb(); }

    using RaidWriteFixture::Put;
    // Sets the partner's state directly, without a permit or a report. Declaring this overload
    // would hide the fixture's two-argument Put, hence the using-declaration above.
    void Put(CombRAIDState s) { Put(comb_.pRebuild, s); }
    Mos_RC Write(PhyToothIndex t, UINT32 offsetInComb, UINT32 sizeInLbs, const void *pData,
                 BOOL bPrimary = TRUE, PhyCombTooth *pNew = nullptr, CombGenNum gen = kGen)
    {
        WrIoFlags f = {};
        f.bPrimary = bPrimary ? 1 : 0;
        f.bNewTooth = pNew != nullptr ? 1 : 0;
        // Starts from a code no test expects, so a call that never assigned its result cannot pass
        // for a success.
        Mos_RC rc = MOS_RC__ILLEGAL;
        BOOL bLimiter = FALSE;
        kavUmt_Run([&] {
            rc = raidComb_Write(env_.RootObj(), &comb_, nullptr, (void *)pData, nullptr, t, offsetInComb, sizeInLbs, gen,
                                COPY_TYPE__NONE, pNew, 0, pTree_, &bLimiter, f);
        });
        // Checked on every call: the limiter flag comes back set exactly when a primary write
        // succeeded, and stays clear for refused, failed and secondary writes.
        EXPECT_EQ(bLimiter, rc == MOS_RC__SUCCESS && bPrimary);
        return rc;
    }
    // A primary read of the range into a flat buffer.
    Mos_RC Read(PhyToothIndex t, UINT32 offsetInComb, UINT32 sizeInLbs, std::vector<UINT8> *pOut,
                CombGenNum gen = kGen)
    {
        RCacheIoBuf iob = {};
        std::vector<UINT8> dif((size_t)sizeInLbs * 2);
        // The device is opened with O_DIRECT, which needs aligned memory, so the read goes into a
        // page-aligned buffer and is copied to the caller's vector before that buffer is freed.
        UINT8 *pBuf = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic((size_t)sizeInLbs * 512));
        iob.pNetBuf = pBuf;
        iob.pDifBuf = dif.data();
        RdIoFlags f = {};
        f.bPrimary = 1;
        Mos_RC rc = MOS_RC__ILLEGAL;
        // Starts TRUE so that the check below proves the read cleared the flag, rather than
        // finding it as it was initialised.
        BOOL bLimiter = TRUE;
        kavUmt_Run([&] {
            // The pair 2, 2 equals the stamp that Link gives its teeth; a tooth stamped otherwise
            // would need other arguments here.
            rc = raidComb_Read(env_.RootObj(), &comb_, &iob, t, 2, 2, offsetInComb, sizeInLbs, gen, COPY_TYPE__NONE, f,
                               &bLimiter);
        });
        EXPECT_FALSE(bLimiter);
        pOut->assign(pBuf, pBuf + (size_t)sizeInLbs * 512);
        mos_FreePageAligned(pBuf);
        return rc;
    }
    size_t DataWrites()
    {
        std::lock_guard<std::mutex> g(log_G.mu);
        size_t n = 0;
        for (UINT64 lb : log_G.writes) {
            n += InData(lb) ? 1 : 0;
        }
        return n;
    }
    size_t BmWrites()
    {
        std::lock_guard<std::mutex> g(log_G.mu);
        size_t n = 0;
        for (UINT64 lb : log_G.writes) {
            n += InBm(lb) ? 1 : 0;
        }
        return n;
    }
};

// ---- Writes --------------------------------------------------------------------------

TEST_F(RaidWriteDevTest, AWriteWithoutItsPartnerIsMarkedDirtyOnTheDeviceBeforeTheDataAndThePartnerLeavesNormal)
{
    const PhyToothIndex t = Link(1);
    auto data = Pattern(16, 3);
    // Drops whatever Link wrote, so the order checked below comes from this one write.
    log_G.writes.clear();
    // (1 << 11) + 64 is LB 2112 of the comb: position 1, since a tooth has 2048 LBs, and LB 64
    // inside that tooth. OnDisk and Clean take the 64, the write takes the 2112.
    ASSERT_EQ(Write(t, (1u << 11) + 64, 16, data.get()), MOS_RC__SUCCESS);

    EXPECT_EQ(OnDisk(t, 64, 16), std::vector<UINT8>(data.get(), data.get() + 16 * 512));
    // The marking reached the device before the data did.
    {
        std::lock_guard<std::mutex> g(log_G.mu);
        // The log's size means "not found". Once a data write is known to exist, firstBm <
        // firstData also proves that a marking was written, because a missing one would leave
        // firstBm at the size, above firstData.
        size_t firstBm = log_G.writes.size(), firstData = log_G.writes.size();
        for (size_t i = 0; i < log_G.writes.size(); i++) {
            if (InBm(log_G.writes[i]) && firstBm == log_G.writes.size()) {
                firstBm = i;
            }
            if (InData(log_G.writes[i]) && firstData == log_G.writes.size()) {
                firstData = i;
            }
        }
        ASSERT_LT(firstData, log_G.writes.size());
        EXPECT_LT(firstBm, firstData);
    }
    // The partner missed it: degraded and told, and the bits stay for its rebuild.
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_EQ(permitAsks_G, 2); // before the write and in the table
    ASSERT_EQ(raidTestReports_G.size(), 1u);
    EXPECT_EQ(raidTestReports_G[0].raidState.state, (UINT32)COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_EQ(raidTestReports_G[0].primaryTgtGenNum, kGen);
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 1, 64, 16));
    EXPECT_NE(comb_.dirtyArray[0] & 0x40, 0);
    EXPECT_EQ(comb_.inFlightWrites, 0u);

    // Later writes send nothing and ask for nothing; their bits stay too.
    permitAsks_G = 0;
    ASSERT_EQ(Write(t, (1u << 11) + 1024, 8, data.get()), MOS_RC__SUCCESS);
    EXPECT_EQ(permitAsks_G, 0);
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 1, 1024, 8));
}

// A refused or undecided permit: nothing marked, nothing written, 20.
TEST_F(RaidWriteDevTest, APermitThatIsNotGrantedWritesNothing)
{
    struct Case {
        Mos_RC permit;
        CombRAIDState after;
    } cases[] = {
        {MOS_RC__ABORTED, COMB_RAID_STATE__DEGRADED_LOCAL_ERROR},
        {MOS_RC__RETRY, COMB_RAID_STATE__NORMAL},
    };
    const PhyToothIndex t = Link(0);
    auto data = Pattern(8, 9);
    for (const Case &c : cases) {
        SCOPED_TRACE(MOS_RC__GET_STR(c.permit));
        // Needed on each pass: the ABORTED case leaves DEGRADED_LOCAL_ERROR behind, and in that
        // state the next write would be refused without asking for the permit at all.
        Put(COMB_RAID_STATE__NORMAL);
        permit_G = c.permit;
        log_G.writes.clear();
        EXPECT_EQ(Write(t, 0, 8, data.get()), MOS_RC__IO_HARD_ERROR);
        EXPECT_EQ(DataWrites(), 0u);
        EXPECT_EQ(BmWrites(), 0u);
        EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 0, 0, 8));
        EXPECT_EQ(comb_.pRebuild->combRaidState, c.after);
        EXPECT_EQ(comb_.inFlightWrites, 0u);
    }
}

TEST_F(RaidWriteDevTest, AFailedMarkingWritesNoData)
{
    // With the partner already degraded the write asks for no permit, so the marking is the first
    // thing that can fail.
    Put(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    const PhyToothIndex t = Link(0);
    auto data = Pattern(8, 1);
    log_G.failBm = true;
    log_G.writes.clear();
    EXPECT_EQ(Write(t, 0, 8, data.get()), MOS_RC__IO_HARD_ERROR);
    // Shows that the marking was attempted and failed; without it, the absence of data writes
    // could also mean the write was refused earlier.
    EXPECT_GT(BmWrites(), 0u);
    EXPECT_EQ(DataWrites(), 0u);
    EXPECT_NE(contDev_GetErrorState(&contDev_) & CONT_DEV_STATE__WRITE_ERROR, 0u);
    EXPECT_EQ(comb_.inFlightWrites, 0u);
}

TEST_F(RaidWriteDevTest, AFailedLocalWriteIsNotTriedAgainAndKeepsItsBits)
{
    Put(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    const PhyToothIndex t = Link(0);
    auto data = Pattern(8, 1);
    log_G.failData = true;
    log_G.writes.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Write(t, 0, 8, data.get()), MOS_RC__IO_HARD_ERROR);
    // Repeated attempts are about a second apart, so finishing within 900 ms rules out a second
    // round.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_LE(DataWrites(), (size_t)RAID__LOCAL_WRITE_TRIES);
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 0, 0, 8)); // the range stays for a rebuild
    EXPECT_EQ(comb_.inFlightWrites, 0u);
}

TEST_F(RaidWriteDevTest, AWriteOfAnotherGenerationOrOnALocalErrorIsRefusedUntouched)
{
    const PhyToothIndex t = Link(0);
    auto data = Pattern(8, 1);
    // The comb has generation 5 and the write carries 6. This runs while the partner is still
    // NORMAL, so the generation alone causes the refusal.
    EXPECT_EQ(Write(t, 0, 8, data.get(), TRUE, nullptr, kGen + 1), MOS_RC__IO_FAULT_WRONG_COMB_GEN);
    Put(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
    EXPECT_EQ(Write(t, 0, 8, data.get()), MOS_RC__IO_HARD_ERROR);
    // The log is not cleared after Link, so these zero counts also need any write made by Link to
    // lie below PHY_DEV__BM_OFFSET.
    EXPECT_EQ(DataWrites(), 0u);
    EXPECT_EQ(BmWrites(), 0u);
    EXPECT_EQ(permitAsks_G, 0);
}

TEST_F(RaidWriteDevTest, ASecondaryWriteWritesTheToothAlone)
{
    comb_.combState = COMB_STATE__SECONDARY;
    const PhyToothIndex t = Link(2);
    auto data = Pattern(8, 5);
    // Generation 14 against the comb's 5 still succeeds: unlike a primary write, a secondary one
    // is not refused for its generation.
    ASSERT_EQ(Write(t, (2u << 11) + 8, 8, data.get(), FALSE, nullptr, kGen + 9), MOS_RC__SUCCESS);
    EXPECT_EQ(OnDisk(t, 8, 8), std::vector<UINT8>(data.get(), data.get() + 8 * 512));
    EXPECT_EQ(BmWrites(), 0u);
    EXPECT_EQ(permitAsks_G, 0);
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__NORMAL);
}

// A new tooth: its stamp is recorded after its data; a failed write gives
// the tooth back.
TEST_F(RaidWriteDevTest, ANewToothIsRecordedAfterItsDataOrRolledBack)
{
    Put(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    auto data = Pattern(2048, 2);
    for (bool bFail : {false, true}) {
        SCOPED_TRACE(bFail ? "failing" : "writing");
        // Each case has its own position, so the empty list expected after the failure cannot be
        // confused with the tooth recorded at position 3.
        const UINT32 pos = bFail ? 5 : 3;
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] { ASSERT_EQ(phyComb_AllocTooth(&comb_.phyComb, pos << 11, &t), MOS_RC__SUCCESS); });
        // The last two values are the stamp, time 4 and vtoId 3, which must be read back from the
        // device's tooth list below. The tooth is only allocated here; the write itself records
        // it.
        PhyCombTooth nt = {PHY_TOOTH_INDEX__INVALID, t, 0, 4, 3};
        log_G.failData = bFail;
        const Mos_RC rc = Write(t, (pos << 11) + 512, 16, data.get(), TRUE, &nt);
        log_G.failData = false;
        std::vector<VtoOnDev> stamps(PHY_COMB__MAX_TEETH_PER_POS);
        UINT32 n = 0;
        kavUmt_Run([&] { n = phyComb_ReadToothList(&comb_.phyComb, pos << 11, stamps.data()); });
        if (bFail) {
            EXPECT_EQ(rc, MOS_RC__IO_HARD_ERROR);
            EXPECT_EQ(n, 0u);
        } else {
            ASSERT_EQ(rc, MOS_RC__SUCCESS);
            ASSERT_EQ(n, 1u);
            EXPECT_EQ(stamps[0].vtoId, 3u);
            EXPECT_EQ(stamps[0].time, 4u);
            EXPECT_EQ(OnDisk(t, 512, 16), std::vector<UINT8>(data.get(), data.get() + 16 * 512));
            // The whole new tooth is dirty, not only the written range.
            EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, pos, 0, 8));
            // The write covers LBs 512 to 527 only. This range, 2040 to 2047, is the end of the
            // tooth, and the one above is its start.
            EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, pos, 2040, 8));
        }
    }
}

// ---- Trim ---------------------------------------------------------------------------

TEST_F(RaidWriteDevTest, ATrimFreesTheToothAndABusyToothStillAnswersSuccessAfterThreeAttempts)
{
    Put(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    const PhyToothIndex t0 = Link(0);
    const PhyToothIndex t4 = Link(4);
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = raidComb_Trim(env_.RootObj(), &comb_, t4, 4u << 11, kGen, TRUE, pTree_, nullptr); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    // A position without teeth may have no list or an empty one; both count as freed.
    EXPECT_EQ(phyComb_GetToothList(&comb_.phyComb, 4) == nullptr ||
                  phyToothList_IsEmpty(phyComb_GetToothList(&comb_.phyComb, 4)),
              TRUE);
    EXPECT_FALSE(raidComb_HasPendingFreeList(&comb_)); // hardened

    // An iterator on position 0 keeps its tooth: attempts about a second apart.
    PhyCombItr itr = {};
    // Position 4 was trimmed above, so position 0 holds the comb's only tooth and the iterator can
    // rest on no other.
    kavUmt_Run([&] { phyComb_StartIter(&comb_.phyComb, &itr); });
    const auto start = std::chrono::steady_clock::now();
    kavUmt_Run([&] { rc = raidComb_Trim(env_.RootObj(), &comb_, t0, 0, kGen, TRUE, pTree_, nullptr); });
    const auto took = std::chrono::steady_clock::now() - start;
    kavUmt_Run([&] { phyComb_EndItr(&comb_.phyComb, &itr); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    // Three attempts have two waits of about a second between them, roughly 2 s in all; 1800 ms
    // leaves some slack, and a single wait would fall short.
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_NE(phyComb_GetToothList(&comb_.phyComb, 0), nullptr);
    EXPECT_FALSE(phyToothList_IsEmpty(phyComb_GetToothList(&comb_.phyComb, 0)));
    EXPECT_EQ(comb_.inFlightWrites, 0u);
}

// ---- Reads ----------------------------------------------------------------------------

// What was written reads back; with the partner degraded by a remote error
// the range read is marked for its rebuild, with it NORMAL nothing is.
TEST_F(RaidWriteDevTest, AReadReturnsTheToothAndMarksItWhileThePartnerIsDegraded)
{
    struct Case {
        CombRAIDState partner;
        bool bMarked;
    } cases[] = {
        {COMB_RAID_STATE__NORMAL, false},
        {COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, true},
    };
    UINT32 pos = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.partner);
        const PhyToothIndex t = Link(pos);
        auto data = Pattern(8, (UINT8)pos);
        // Written with the partner degraded so that no permit is involved. The write leaves dirty
        // bits, which are then reset and checked, so any bit found after the read was set by the
        // read.
        Put(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
        ASSERT_EQ(Write(t, (pos << 11) + 8, 8, data.get()), MOS_RC__SUCCESS);
        kavUmt_Run([&] { phyComb_ResetEntireToothBits(&comb_.phyComb, PHY_DEV_DRL_TYPE__ACTIVE, pos, TRUE); });
        ASSERT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, pos, 8, 8));
        Put(c.partner);
        std::vector<UINT8> back;
        ASSERT_EQ(Read(t, (pos << 11) + 8, 8, &back), MOS_RC__SUCCESS);
        EXPECT_EQ(back, std::vector<UINT8>(data.get(), data.get() + 8 * 512));
        EXPECT_EQ(Clean(PHY_DEV_DRL_TYPE__ACTIVE, pos, 8, 8), !c.bMarked);
        pos++;
    }
}

TEST_F(RaidWriteDevTest, AFailedLocalReadReportsADeviceReadErrorAndAnswersItsCode)
{
    Put(COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    const PhyToothIndex t = Link(0);
    // Set after Link so that only the read under test can meet the failure.
    failDataReads_G = true;
    std::vector<UINT8> back;
    EXPECT_EQ(Read(t, 0, 8, &back), MOS_RC__IO_HARD_ERROR);
    EXPECT_NE(contDev_GetErrorState(&contDev_) & CONT_DEV_STATE__READ_ERROR, 0u);
    // The partner is in the state in which a successful read marks its range, so clean bits here
    // show that a failed read marks nothing.
    EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 0, 0, 8));
}

// Refused reads touch no device: another generation, a local error; nor
// does a read while the maintenance holder has the newer data (reverse
// rebuild) and cannot be reached.
TEST_F(RaidWriteDevTest, RefusedReadsReadNothing)
{
    const PhyToothIndex t = Link(0);
    std::vector<UINT8> back;
    EXPECT_EQ(Read(t, 0, 8, &back, kGen + 1), MOS_RC__IO_FAULT_WRONG_COMB_GEN);
    Put(COMB_RAID_STATE__DEGRADED_LOCAL_ERROR);
    EXPECT_EQ(Read(t, 0, 8, &back), MOS_RC__IO_HARD_ERROR);
    // Clears the local error first; otherwise that would refuse the read before the holder's state
    // mattered.
    Put(COMB_RAID_STATE__NORMAL);
    // The comb was started without a holder, so one is set up by hand in slot 1. Slot and pointer
    // are both put back before TearDown stops the comb.
    RaidCombProt maint = comb_.protState[1];
    comb_.protState[1].protType = RAID_PROT_TYPE__MAINTENANCE;
    comb_.protState[1].combRaidState = COMB_RAID_STATE__MM_DIFF_SYNC;
    comb_.pMaintenance = &comb_.protState[1];
    EXPECT_EQ(Read(t, 0, 8, &back), MOS_RC__IO_NET_ERROR);
    comb_.protState[1] = maint;
    comb_.pMaintenance = nullptr;
    // Covers all three reads at once; the counter sees reads in the tooth area only.
    EXPECT_EQ(dataReads_G, 0);
}

} // namespace
