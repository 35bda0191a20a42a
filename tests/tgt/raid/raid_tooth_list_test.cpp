// The maintenance holder's tooth lists over loopback: a comb on a real
// device file asks a scripted peer (KavTestPeer) for the versions of a
// position, creates the ones it lacks with the holder's stamps and hardens
// them before it answers; the check form answers for one version; replies
// that break the record fail the exchange and leave this side working; the
// holder's own answer refuses a position it cannot describe.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "support/phy_dev_file.h"
#include "support/run_program.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt/raid/raid_test_head.h"
#include "tgt/raid/tooth_map_seam.h"
#include "tgt/raid/vto_stamp_print.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(peerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kDevId = 0x3402;
constexpr HeadId kHead = 0x22;
// The head id sits above bit 15 of the comb id: 0x22 << 15 is 0x110000, so kComb is 0x110001. It
// must carry kHead, the head that SetUp registers, or the comb found after a restart would have no
// known head.
constexpr CombId kComb = ((UINT64)kHead << 15) | 0x1;
constexpr VTreeId kTree = 0xB;
// The comb is initialised with both ids, but only kHolder is played by the scripted peer; no node
// is started for kPeer.
constexpr TgtId kPeer = 0x78;
constexpr TgtId kHolder = 0x79;
constexpr UINT32 kPos = 3; // in a column of kTree
// Deliberately inside the position and not at its start: (3 << 11) + 5 = 6149, and 6149 >> 11
// gives back 3. Teeth made through kOffset are therefore the ones OnDisk() looks up through kPos.
constexpr UINT32 kOffset = (kPos << 11) + 5;

// Count and size are taken as given and not checked against teeth, so a test can build a reply
// that contradicts itself. Records are cut at RAID__TOOTH_LIST_MAX_TEETH, while bytes cuts the
// structure short or extends it with zeros. ListReply(many, 33, 300) thus claims 33 teeth but
// carries 32 records.
std::vector<UINT8> ListReply(const std::vector<VtoOnDev> &teeth, UINT32 numOfTeeth, size_t bytes)
{
    TgtRsp_GetToothList rsp = {};
    rsp.numOfTeeth = numOfTeeth;
    std::copy_n(teeth.begin(), std::min(teeth.size(), (size_t)RAID__TOOTH_LIST_MAX_TEETH), rsp.vtoBuf);
    std::vector<UINT8> out(bytes, 0);
    memcpy(out.data(), &rsp, std::min(bytes, sizeof(rsp)));
    return out;
}
// The well-formed reply: full structure size and a count equal to the list's length, so {} yields
// a valid list of zero teeth. The list must not exceed RAID__TOOTH_LIST_MAX_TEETH, or count and
// records would disagree.
std::vector<UINT8> ListReply(const std::vector<VtoOnDev> &teeth)
{
    return ListReply(teeth, (UINT32)teeth.size(), sizeof(TgtRsp_GetToothList));
}

class RaidToothListTest : public testing::Test {
protected:
    void SetUp() override
    {
        envFile_ = std::make_unique<KavTestPhyDevFile>("raidtooth_env", 1ull << 20);
        // The seam goes in before the device file is opened and comes out after StopDevice(), so
        // it covers the whole life of the device.
        file_SetIoSeam(ToothMapSeam, nullptr);
        path_ = kavTest_TmpPath("raidtooth_dev");
        unlink(path_.c_str());
        int fd = open(path_.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        // Only the length is set, so the 4 GiB file takes up hardly any disk space until the
        // device writes to it. RestartFromImage() copies it with holes for the same reason.
        ASSERT_EQ(ftruncate(fd, (off_t)(4ull << 30)), 0);
        close(fd);
        head_.Init();
        pTree_ = &env_.Add(kTree)->vtree;
        // The tree has to exist before the head maps its columns to it, and the head has to be
        // registered before StartDevice() places a comb of that head.
        kavUmt_Run([&] { head_.Register(env_.RootObj(), kHead, kTree); });
        StartDevice(path_, TRUE);
        // Set after StartDevice(), which initialises comb_. The request test expects this 9 to
        // travel to the holder.
        comb_.combGenNum = 9;
        // The peer starts first because Connect needs its port.
        peer_.Start(kHolder);
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, Ignore, KavTestPeer::Response,
                                                       KavTestPeer::Done);
        kavTestPeer_InitNode(&self_, kTgt, cb, 0);
        hCon_ = self_.Connect(kHolder, NET_OWNER_TYPE__TGT, peer_.port);
        ASSERT_NE(hCon_, NET_CON__INVALID_HCON);
    }
    void TearDown() override
    {
        // Cleared first so that a test which made the tooth map fail does not also fail the writes
        // of the shutdown. After that the order is the reverse of SetUp: connection, peer, device
        // with its comb, then the head the comb depends on.
        failToothMap_G = false;
        EXPECT_TRUE(kavTestPeer_StopNode(&self_, {hCon_}));
        EXPECT_TRUE(peer_.Stop());
        StopDevice();
        kavUmt_Run([&] { head_.Destroy(env_.RootObj()); });
        file_SetIoSeam(nullptr, nullptr);
        unlink(path_.c_str());
        if (!image_.empty()) {
            unlink(image_.c_str());
        }
    }
    // The device on path (bNew: formatted here) with the comb placed on it.
    void StartDevice(const std::string &path, BOOL bNew)
    {
        tgtInitParam_G.phyDevMinCapacityInLbs = 2097152;
        // An ASSERT inside the lambda leaves only the lambda. bRes stays FALSE in that case, and
        // the check after the run turns it into a fatal failure of StartDevice() itself.
        BOOL bRes = FALSE;
        kavUmt_Run([&] {
            // phy_Init comes before file_Open because the file is opened on the asynchronous IO
            // object inside phy_.
            phy_Init(&phy_, env_.RootObj());
            file_Init(&file_, nullptr, nullptr);
            ASSERT_EQ(file_Open(&file_, path.c_str(), phyMultiDev_GetAsyncIO(&phy_.multiDev)), MOS_RC__SUCCESS);
            RudTgtThrottlingInfo info = {};
            AddDevProgress progress = {};
            ASSERT_EQ(phy_AddDev(&phy_, nullptr, &file_, file_GetSize(&file_), PHY_DEV__DIRTY_GRANULARITY, kTgt,
                                 kDevId, FALSE, 1ull << 20, bNew, &info, &pDev_, FALSE, FALSE, FALSE, nullptr, FALSE,
                                 0, &progress, 0),
                      MOS_RC__SUCCESS);
            raidComb_Init(&comb_, env_.RootObj(), nullptr, kComb, kPeer, kHolder, 1, FALSE);
            bRes = raidComb_AllocComb(&comb_, kComb, kDevId, &phy_, pDev_, nullptr, FALSE);
            // A comb on a freshly formatted device still needs its allocation completed; on a
            // restart the comb is already on the device, which RestartFromImage() verifies through
            // the init state.
            if (bRes && bNew) {
                phyComb_AllocCombDone(&comb_.phyComb, &phy_);
            }
        });
        ASSERT_TRUE(bRes);
        bDevice_ = true;
    }
    void StopDevice()
    {
        // Makes a second stop harmless: TearDown calls this also when SetUp ended before the
        // device was up.
        if (!bDevice_) {
            return;
        }
        bDevice_ = false;
        // Taken down from the user inwards: the comb leaves the device before the device is
        // removed, and file and phy go last because the device works on them.
        kavUmt_Run([&] {
            raidComb_PrepareDestroy(&comb_);
            raidComb_FreeComb(&comb_, &phy_);
            raidComb_Destroy(&comb_);
            if (pDev_ != nullptr) {
                EXPECT_TRUE(phy_RemDev(&phy_, pDev_, 0, 0));
            }
            pDev_ = nullptr;
            file_Destroy(&file_);
            phy_Destroy(&phy_);
        });
        // The same members are started again by RestartFromImage(), so they go back to their
        // initial values and carry nothing from memory into the second run.
        comb_ = RaidComb{};
        phy_ = Phy{};
        file_ = File{};
    }
    // The device file as a crash now would leave it, started in place of
    // the running device.
    void RestartFromImage()
    {
        image_ = path_ + ".image";
        unlink(image_.c_str());
        // The copy is taken while the device still runs. Anything StopDevice() writes afterwards
        // reaches path_ only, so the restarted device sees just what had been written by this
        // moment. OnDisk() keeps reading path_, not the image.
        const KavTestRunResult r = kavTest_Run({"cp", "--sparse=always", path_, image_});
        ASSERT_EQ(r.status, 0) << r.err;
        StopDevice();
        StartDevice(image_, FALSE);
        EXPECT_EQ(comb_.raidCombInitState, RAID_COMB_INIT_STATE__FOUND_ON_DEV);
    }
    // Requests arriving at this side get no answer, but their buffer still has to be released
    // here.
    static void Ignore(HNetCon, void *, PNetRpcData pReq) { kavPeer_FreeBuffer(nullptr, 0, &pReq->iov); }

    // A local version at kPos, on the device.
    void Local(VtoId vtoId, VtoTime time)
    {
        kavUmt_Run([&] {
            UINT32 update = 0;
            // The comb lock covers the allocation only and is released before the tooth is
            // written. The update value filled in by the allocation must be handed on to the
            // harden call.
            raidComb_LockComb(&comb_);
            const PhyToothIndex t = phyComb_AllocToothWithTime(&comb_.phyComb, pTree_, kOffset, vtoId, time, &update);
            raidComb_UnlockComb(&comb_);
            ASSERT_NE(t, PHY_TOOTH_INDEX__INVALID);
            ASSERT_TRUE(phyDev_HardenTeeth(pDev_, update, &t, 1));
        });
    }
    Mos_RC Exchange(BOOL bOnlyCheck = FALSE, VtoId vtoId = 0, VtoTime time = 0)
    {
        // Starts as a code no test expects, so a call that never ran cannot pass for a success.
        // The exchange runs on the workers of self_, the node that owns hCon_.
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavPeer_RunInUmt(&self_.workers.base, [&] {
            rc = raidComb_ExchangeToothList(&comb_, pTree_, &self_.net, hCon_, kOffset, bOnlyCheck, vtoId, time);
        });
        return rc;
    }
    std::vector<VtoOnDev> Stamps()
    {
        // Sized for the fullest possible position, then cut to the count returned. The order is
        // the comb's own; tests that do not check order sort first.
        std::vector<VtoOnDev> out(PHY_COMB__MAX_TEETH_PER_POS);
        UINT32 n = 0;
        kavUmt_Run([&] { n = phyComb_ReadToothList(&comb_.phyComb, kOffset, out.data()); });
        out.resize(n);
        return out;
    }
    // The records of the position's teeth as the device file holds them.
    std::vector<VtoOnDev> OnDisk()
    {
        std::vector<VtoOnDev> out;
        std::vector<PhyToothIndex> teeth;
        // Only the tooth indexes are collected from the running comb. The records are then read
        // through a separate descriptor, so the result shows the file's content and not the comb's
        // memory.
        kavUmt_Run([&] {
            PhyToothList *pList = phyComb_GetToothList(&comb_.phyComb, kPos);
            for (PhyToothIndex t = pList != nullptr ? phyToothList_GetFirst(pList) : PHY_TOOTH_INDEX__INVALID;
                 t != PHY_TOOTH_INDEX__INVALID;) {
                PhyToothData rec;
                teeth.push_back(t);
                t = phyToothMap_GetNext(&pDev_->toothMap, t, &rec);
            }
        });
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        for (PhyToothIndex t : teeth) {
            PhyToothData rec = {};
            // The map starts at PHY_DEV__TEETH_MAP_OFFSET, counted in 512-byte units, and is an
            // array indexed by tooth: tooth 3 lies three records past the start.
            EXPECT_EQ(pread(fd, &rec, sizeof(rec), (off_t)PHY_DEV__TEETH_MAP_OFFSET * 512 + (off_t)t * sizeof(rec)),
                      (ssize_t)sizeof(rec));
            out.push_back(rec.devVto);
        }
        close(fd);
        return out;
    }

    KavTestVtrees env_;
    std::unique_ptr<KavTestPhyDevFile> envFile_;
    Phy phy_ = {};
    File file_ = {};
    PhyDev *pDev_ = nullptr;
    RaidComb comb_{};
    std::string path_;
    std::string image_;
    bool bDevice_ = false;
    KavTestHead head_;
    Vtree *pTree_ = nullptr;
    KavTestPeer peer_;
    KavPeerNode self_;
    HNetCon hCon_ = NET_CON__INVALID_HCON;
};

TEST_F(RaidToothListTest, TheRequestNamesTheCombItsGenerationAndTheOffset)
{
    peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, {MOS_RC__SUCCESS, ListReply({}), 0, false});
    EXPECT_EQ(Exchange(), MOS_RC__SUCCESS);
    const std::vector<KavTestPeerRequest> reqs = peer_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].type, (UINT32)TGT_MSG_TYPE__READ_TOOTH_LIST);
    EXPECT_EQ(reqs[0].grpId, 24u);
    ASSERT_EQ(reqs[0].body.size(), sizeof(TgtReq_GetToothList));
    TgtReq_GetToothList req;
    memcpy(&req, reqs[0].body.data(), sizeof(req));
    EXPECT_EQ(req.combId, kComb);
    EXPECT_EQ(req.combGenNum, 9u);
    // The offset travels unrounded: 6149, not the position's start at 6144.
    EXPECT_EQ(req.offsetInComb, kOffset);
    EXPECT_EQ(std::count(req.zeroPad, req.zeroPad + sizeof(req.zeroPad), 0), (long)sizeof(req.zeroPad));
}

// The after list must be written in order of time, then VTO, since the test sorts what it finds
// that way. newTeeth is the expected growth of combUsageMB, one per created tooth.
struct CreateCase {
    const char *name;
    std::vector<VtoOnDev> local, holder, after;
    UINT32 newTeeth;
};
// Versions match when their times are equal and the VTOs are equal or one of them is 1. So {1, 10}
// covers {5, 10}, while {6, 10} does not and becomes a second tooth at time 10. EmptyList shows
// that local versions the holder lacks are kept.
const CreateCase kCreateCases[] = {
    {"EqualLists", {{4, 10}, {4, 20}}, {{4, 10}, {4, 20}}, {{4, 10}, {4, 20}}, 0},
    {"TwoMissing", {{4, 10}}, {{4, 10}, {5, 20}, {6, 30}}, {{4, 10}, {5, 20}, {6, 30}}, 2},
    {"HolderVto1MatchesAnyVto", {{5, 10}}, {{1, 10}}, {{5, 10}}, 0},
    {"LocalVto1MatchesAnyVto", {{1, 10}}, {{6, 10}}, {{1, 10}}, 0},
    {"SameTimeOtherVto", {{5, 10}}, {{6, 10}}, {{5, 10}, {6, 10}}, 1},
    {"EmptyList", {{5, 10}}, {}, {{5, 10}}, 0},
};

class RaidToothListCreate : public RaidToothListTest, public testing::WithParamInterface<size_t> {};

// The holder's versions missing here are created with its stamps and are on
// the device when the exchange answers (a restart finds them); versions
// present here, also by a VTO of 1 on either side, are left alone, and a
// list equal to the local one writes nothing.
TEST_P(RaidToothListCreate, MissingVersionsAreCreatedAndHardened)
{
    const CreateCase &c = kCreateCases[GetParam()];
    for (const VtoOnDev &v : c.local) {
        Local(v.vtoId, v.time);
    }
    peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, {MOS_RC__SUCCESS, ListReply(c.holder), 0, false});
    // Both baselines are taken after the Local() calls, whose own teeth and map writes would
    // otherwise be counted as the exchange's.
    const UINT32 before = comb_.phyComb.combUsageMB;
    mapWrites_G = 0;
    EXPECT_EQ(Exchange(), MOS_RC__SUCCESS);
    auto byTime = [](const VtoOnDev &a, const VtoOnDev &b) {
        return a.time != b.time ? a.time < b.time : a.vtoId < b.vtoId;
    };
    std::vector<VtoOnDev> got = Stamps();
    std::sort(got.begin(), got.end(), byTime);
    EXPECT_EQ(got, c.after);
    std::vector<VtoOnDev> disk = OnDisk();
    std::sort(disk.begin(), disk.end(), byTime);
    EXPECT_EQ(disk, c.after);
    EXPECT_EQ(comb_.phyComb.combUsageMB, before + c.newTeeth);
    EXPECT_EQ(mapWrites_G != 0, c.newTeeth != 0);
}

// The parameter is an index into kCreateCases, so a new row is picked up by itself. Its name
// becomes part of the test name and must be unique, with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Lists, RaidToothListCreate, testing::Range((size_t)0, std::size(kCreateCases)),
                         [](const testing::TestParamInfo<size_t> &i) { return std::string(kCreateCases[i.param].name); });

TEST_F(RaidToothListTest, TheCheckFormAnswersForOneVersion)
{
    peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, {MOS_RC__SUCCESS, ListReply({{4, 10}, {1, 20}}), 0, false});
    // Against the list {4, 10}, {1, 20}: {1, 10} matches because the VTO asked for is 1, {7, 20}
    // because the listed one is 1. {5, 10} finds the time under another VTO, and time 30 is not
    // listed at all.
    const struct {
        VtoId vtoId;
        VtoTime time;
        Mos_RC rc;
    } cases[] = {
        {4, 10, MOS_RC__SUCCESS},   {1, 10, MOS_RC__SUCCESS},   {7, 20, MOS_RC__SUCCESS},
        {5, 10, MOS_RC__NOT_FOUND}, {4, 30, MOS_RC__NOT_FOUND},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Exchange(TRUE, c.vtoId, c.time), c.rc) << c.vtoId << "/" << c.time;
    }
    EXPECT_TRUE(Stamps().empty()) << "the check creates nothing";
}

// Refusals come back as their codes; replies that break the record are an
// interface error, a silent holder a failed send; none stops this side,
// which then exchanges as before.
TEST_F(RaidToothListTest, FailedAndMalformedRepliesFailTheExchangeOnly)
{
    std::vector<VtoOnDev> many(RAID__TOOTH_LIST_MAX_TEETH, VtoOnDev{4, 10});
    // A refusal keeps its own code only without a payload; with one, NOT_SEC turns into an
    // interface error. The late row is the one reply here that is accepted, and its list is empty,
    // so the position stays empty from row to row.
    const struct {
        const char *name;
        KavTestPeerAnswer answer;
        Mos_RC rc;
    } cases[] = {
        {"refused", {MOS_RC__IO_FAULT_WRONG_COMB_GEN, {}, 0, false}, MOS_RC__IO_FAULT_WRONG_COMB_GEN},
        {"refused with a payload", {MOS_RC__IO_FAULT_NOT_SEC, ListReply({{4, 10}}), 0, false},
         MOS_RC__INTERFACE_ERROR},
        {"short success", {MOS_RC__SUCCESS, ListReply({{4, 10}}, 1, 299), 0, false}, MOS_RC__INTERFACE_ERROR},
        {"no payload", {MOS_RC__SUCCESS, {}, 0, false}, MOS_RC__INTERFACE_ERROR},
        {"33 teeth", {MOS_RC__SUCCESS, ListReply(many, 33, 300), 0, false}, MOS_RC__INTERFACE_ERROR},
        {"late", {MOS_RC__SUCCESS, ListReply({}), 300, false}, MOS_RC__SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, c.answer);
        EXPECT_EQ(Exchange(), c.rc);
        EXPECT_TRUE(Stamps().empty());
    }
    peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, {MOS_RC__SUCCESS, {}, 0, true});
    const auto start = std::chrono::steady_clock::now();
    // Which error comes back is left open; what counts is that the call fails and returns within
    // ten seconds instead of waiting forever.
    const Mos_RC silent = Exchange();
    EXPECT_NE(silent, MOS_RC__SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Uses the same connection and comb as the failures above, so the created version proves that
    // both still work.
    peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, {MOS_RC__SUCCESS, ListReply({{4, 10}}), 0, false});
    EXPECT_EQ(Exchange(), MOS_RC__SUCCESS);
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{{4, 10}}));
}

TEST_F(RaidToothListTest, AFailedHardenOfTheNewVersionsFailsTheExchange)
{
    peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, {MOS_RC__SUCCESS, ListReply({{4, 10}}), 0, false});
    failToothMap_G = true;
    EXPECT_EQ(Exchange(), MOS_RC__IO_HARD_ERROR);
}

TEST_F(RaidToothListTest, WithoutAConnectionToTheHolderNothingIsSent)
{
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = raidComb_ReadRemoteToothList(env_.RootObj(), &comb_, nullptr, kOffset, FALSE, 0, 0); });
    EXPECT_EQ(rc, MOS_RC__NOT_CONN);
    // Starts as TRUE so that the FALSE checked below must come from the call: without a connection
    // the question is answered with no.
    BOOL bHas = TRUE;
    kavUmt_Run([&] { bHas = raidComb_DoesTHaveTooth(env_.RootObj(), &comb_, kOffset, 4, 10); });
    EXPECT_FALSE(bHas);
    EXPECT_TRUE(peer_.Requests().empty());
}

// The created versions are on the device when the exchange answers: a
// restart from the image of that moment finds them.
TEST_F(RaidToothListTest, CreatedVersionsSurviveARestart)
{
    Local(4, 10);
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = phyComb_HardenCombArr(&comb_.phyComb); }); // the comb itself is on the device
    ASSERT_EQ(rc, MOS_RC__SUCCESS);
    peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, {MOS_RC__SUCCESS, ListReply({{4, 10}, {5, 20}, {1, 30}}), 0, false});
    ASSERT_EQ(Exchange(), MOS_RC__SUCCESS);
    RestartFromImage();
    // Compared without sorting: the local version comes first, then the created ones in the
    // holder's order. The VTO of 1 is stored as received.
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{{4, 10}, {5, 20}, {1, 30}}));
}

// A device without a free tooth refuses the second version: the first one
// stays created and on the device, and the exchange answers NO_RESOURCES.
TEST_F(RaidToothListTest, NoSpaceKeepsTheVersionsCreatedBeforeIt)
{
    PhyToothIndex last = PHY_TOOTH_INDEX__INVALID;
    UINT32 pos = 100;
    kavUmt_Run([&] {
        // Fills position after position from 100 on, with times restarting at 1000 in each, until
        // an allocation fails. These positions lie outside the columns of kTree (0 to 15), hence
        // the null tree, and leave kPos empty.
        for (UINT32 n = 0;; n++) {
            if (n == PHY_COMB__MAX_TEETH_PER_POS) {
                pos++;
                n = 0;
            }
            UINT32 update = 0;
            raidComb_LockComb(&comb_);
            const PhyToothIndex t = phyComb_AllocToothWithTime(&comb_.phyComb, nullptr, pos << 11, 4, 1000 + n, &update);
            raidComb_UnlockComb(&comb_);
            if (t == PHY_TOOTH_INDEX__INVALID) {
                break;
            }
            last = t;
        }
    });
    ASSERT_NE(last, PHY_TOOTH_INDEX__INVALID);
    // One tooth back on the free list, through the pending list.
    kavUmt_Run([&] {
        raidComb_LockComb(&comb_);
        EXPECT_EQ(raidComb_FreeToothPending(&comb_, nullptr, pos << 11, last), MOS_RC__SUCCESS);
        raidComb_UnlockComb(&comb_);
        EXPECT_EQ(raidComb_HardenPendingFreeListIfNeeded(&comb_), MOS_RC__SUCCESS);
    });
    // With a single tooth free, {5, 20} takes it and {6, 30} finds none.
    peer_.Answer(TGT_MSG_TYPE__READ_TOOTH_LIST, {MOS_RC__SUCCESS, ListReply({{5, 20}, {6, 30}}), 0, false});
    EXPECT_EQ(Exchange(), MOS_RC__NO_RESOURCES);
    EXPECT_EQ(Stamps(), (std::vector<VtoOnDev>{{5, 20}}));
    EXPECT_EQ(OnDisk(), (std::vector<VtoOnDev>{{5, 20}}));
}

// The holder's side: its list in order and zero-padded; a position of more
// than 32 teeth is refused rather than cut.
TEST_F(RaidToothListTest, TheHolderAnswersItsListOrRefusesOneTooLong)
{
    // Times 101 to 132 give exactly 32 teeth, the longest list that is still answered.
    for (UINT32 i = 1; i <= RAID__TOOTH_LIST_MAX_TEETH; i++) {
        Local(4, 100 + i);
    }
    TgtRsp_GetToothList rsp;
    // Filled with a non-zero pattern so that the padding check below shows the call itself clears
    // those bytes.
    memset(&rsp, 0xEE, sizeof(rsp));
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = raidComb_ReadToothList(&comb_, kOffset, &rsp); });
    ASSERT_EQ(rc, MOS_RC__SUCCESS);
    ASSERT_EQ(rsp.numOfTeeth, RAID__TOOTH_LIST_MAX_TEETH);
    const std::vector<VtoOnDev> local = Stamps();
    for (UINT32 i = 0; i < RAID__TOOTH_LIST_MAX_TEETH; i++) {
        EXPECT_EQ(rsp.vtoBuf[i], local[i]) << i;
    }
    EXPECT_EQ(std::count(rsp.zeroPad, rsp.zeroPad + sizeof(rsp.zeroPad), 0), (long)sizeof(rsp.zeroPad));

    // The 33rd tooth takes the position over the limit.
    Local(4, 200);
    kavUmt_Run([&] { rc = raidComb_ReadToothList(&comb_, kOffset, &rsp); });
    EXPECT_EQ(rc, MOS_RC__IO_HARD_ERROR);
}

} // namespace
