// The dirty-region exchange with a partner over loopback and the range
// finder, on a real device file (O_DIRECT through libaio). Two combs share
// the device: the primary's, and the partner's copy whose side of the
// exchange (raidComb_ReadDrl, raidComb_ResetDrl) computes the replies that
// a scripted peer (KavTestPeer) sends. Their teeth carry the same stamps at
// the same positions, as the two copies of a mirrored comb do.
#include "raid/raid.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bm/bits.h"
#include "cont/cont.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid_dev_env.h"
#include "raid_dev_fixture.h"
#include "support/phy_dev_file.h"
#include "support/test_tmp.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "usr/linux/mos_mem.h"

// Drives the primary's side of the dirty-log protocol against a scripted peer and checks both what
// goes on the wire and what ends up in the logs. A test links teeth and marks regions in the two
// combs, has the partner's code compute a reply from peerComb_, arms the peer with it, then runs a
// fetch, reset, cleanup or write on comb_. The two combs share one device but keep separate logs,
// so a bit reaches the primary only through a reply. An armed reply is a snapshot: later marks on
// peerComb_ need a new PartnerAnswer. The last part sends nothing and walks the primary's own two
// logs with the range finder.
KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(drlPeerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr UINT64 kTgt = 0x5b;
constexpr UINT64 kDevId = 0x3503;
// The two ids differ only in their low bits, so that both combs can be placed on one device and a
// request naming the wrong one is noticed.
constexpr CombId kComb = ((UINT64)0x22 << 15) | 0x1;
constexpr CombId kPeerComb = ((UINT64)0x22 << 15) | 0x2;
constexpr VTreeId kTree = 0xB;
constexpr TgtId kPeer = 0x78;
constexpr CombGenNum kGen = 7;
// In LBs. A tooth has 2048 LBs, so its fine log has 256 granules, and LB offset 800 is granule
// 100.
constexpr UINT32 kFineGrn = 8;

// One tooth of an exported log: whole-tooth dirty, or its dirty fine granules.
struct ToothDirt {
    // When set, granules stays empty. Equality compares both members, so a whole tooth never
    // equals one that lists all its granules.
    bool bWhole;
    // Ascending, because Dirt collects them by rising bit number and the comparison minds the
    // order. Expected lists must be written the same way.
    std::vector<UINT32> granules;
    bool operator==(const ToothDirt &o) const { return bWhole == o.bWhole && granules == o.granules; }
};
using LogDirt = std::map<UINT32, ToothDirt>; // by position

// GoogleTest finds this overload through the argument's namespace and uses it to print a LogDirt
// when a comparison fails.
void PrintTo(const ToothDirt &d, std::ostream *pOs)
{
    *pOs << (d.bWhole ? "whole" : "fine");
    for (UINT32 g : d.granules) {
        *pOs << " " << g;
    }
}

ToothDirt Whole() { return {true, {}}; }
ToothDirt Fine(std::vector<UINT32> granules) { return {false, std::move(granules)}; }

// The buffer comes from the page-aligned allocator and has to go back to it; the default deleter
// would call delete on it.
struct PageFree {
    void operator()(void *p) const { mos_FreePageAligned(p); }
};
using FineRsp = std::unique_ptr<TgtRsp_ReadCombFineDrl, PageFree>;
// Sized for the largest fine reply and zeroed, so bytes the export does not write read as zero.
FineRsp NewRsp()
{
    FineRsp p(static_cast<TgtRsp_ReadCombFineDrl *>(mos_AllocPageAlignedOrPanic(sizeof(TgtRsp_ReadCombFineDrl))));
    memset(p.get(), 0, sizeof(TgtRsp_ReadCombFineDrl));
    return p;
}

class RaidDrlTest : public RaidDevFixture {
protected:
    void SetUp() override
    {
        // Saved before the first step that can fail, because GoogleTest runs TearDown even after a
        // fatal failure in SetUp and TearDown writes these values back.
        savedType_ = tgtInitParam_G.rebuildDrlType;
        savedFine_ = tgtInitParam_G.bAllowFineDrl;
        pTree_ = &env_.Add(kTree)->vtree;
        StartDevice("raiddrl", kTgt, kDevId);
        // An ASSERT inside StartDevice returns only from StartDevice, so the failure has to be
        // looked for here before a comb is placed on a device that is not there.
        if (HasFatalFailure()) {
            return;
        }
        PlaceComb(&comb_, kComb, &bComb_);
        PlaceComb(&peerComb_, kPeerComb, &bPeerComb_);
        // The starting point of each test: a primary whose partner is NORMAL, with both copies at
        // the same generation. Tests that need another state change these fields directly.
        comb_.combState = COMB_STATE__PRIMARY;
        comb_.combGenNum = kGen;
        comb_.pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
        peerComb_.combState = COMB_STATE__SECONDARY;
        peerComb_.combGenNum = kGen;
        // The peer has to be listening first, since the connection below goes to the port it
        // obtained.
        peer_.Start(kPeer);
        // Responses go to KavTestPeer's handlers. The primary expects no requests of its own here,
        // so those go to Ignore.
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, Ignore, KavTestPeer::Response,
                                                       KavTestPeer::Done);
        kavTestPeer_InitNode(&self_, kTgt, cb, 0);
        hCon_ = self_.Connect(kPeer, NET_OWNER_TYPE__TGT, peer_.port);
        ASSERT_NE(hCon_, NET_CON__INVALID_HCON);
    }
    void TearDown() override
    {
        // Network first, then the combs, then the device they are placed on. The comb and device
        // steps get the flags set at their start, which tell how far SetUp came.
        EXPECT_TRUE(kavTestPeer_StopNode(&self_, {hCon_}));
        EXPECT_TRUE(peer_.Stop());
        kavUmt_Run([&] {
            raidTest_StopComb(&peerComb_, bPeerComb_, &phy_);
            raidTest_StopComb(&comb_, bComb_, &phy_);
            raidTest_StopDevice(&phy_, bPhy_, &file_, bFile_, pDev_);
        });
        tgtInitParam_G.rebuildDrlType = savedType_;
        tgtInitParam_G.bAllowFineDrl = savedFine_;
        unlink(path_.c_str());
    }
    void PlaceComb(RaidComb *pComb, CombId combId, BOOL *pbPlaced)
    {
        // Carries the result out of the lambda. An ASSERT inside it would leave only the lambda,
        // and pbPlaced must become TRUE only for a comb that TearDown has to stop.
        BOOL bRes = FALSE;
        kavUmt_Run([&] {
            raidComb_Init(pComb, env_.RootObj(), nullptr, combId, kPeer, 0, 1, FALSE);
            bRes = raidComb_AllocComb(pComb, combId, kDevId, &phy_, pDev_, nullptr, FALSE);
            if (bRes) {
                phyComb_AllocCombDone(&pComb->phyComb, &phy_);
            }
        });
        ASSERT_TRUE(bRes);
        *pbPlaced = TRUE;
    }
    // The handler owns the request's payload, so even an ignored request must have its buffer
    // freed.
    static void Ignore(HNetCon, void *, PNetRpcData pReq) { kavPeer_FreeBuffer(nullptr, 0, &pReq->iov); }

    // A tooth at pos of stamp (2, 2) in pComb.
    PhyToothIndex Link(RaidComb *pComb, UINT32 pos)
    {
        // Positions become LB addresses by a shift of 11, as a tooth is 2048 LBs: position 5
        // starts at LB 10240. The tooth is allocated first and then linked by the update, which
        // also gives it its stamp. Both combs use the same stamp, so an entry made from one
        // matches the tooth of the other.
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        kavUmt_Run([&] {
            ASSERT_EQ(phyComb_AllocTooth(&pComb->phyComb, pos << 11, &t), MOS_RC__SUCCESS);
            ASSERT_EQ(phyComb_UpdateTooth(&pComb->phyComb, pTree_, pos << 11, 2, 2, t, FALSE, FALSE, FALSE, FALSE),
                      MOS_RC__SUCCESS);
        });
        return t;
    }
    // Offset and size are LBs inside the tooth, not addresses in the comb. Size 8 at offset 40
    // dirties granule 5.
    void Mark(RaidComb *pComb, PhyToothIndex t, PhyDevDrlType type, UINT32 offset, UINT32 size)
    {
        kavUmt_Run([&] { ASSERT_TRUE(phyComb_SetDirty(&pComb->phyComb, t, type, offset, size)); });
    }
    // The log as its export describes it.
    LogDirt Dirt(RaidComb *pComb, PhyDevDrlType type)
    {
        FineRsp rsp = NewRsp();
        kavUmt_Run([&] { phyComb_ReadBits(&pComb->phyComb, type, rsp.get(), TRUE); });
        LogDirt out;
        // The export gives no entries when too many teeth are dirty. The impossible position ~0u
        // stands for that, so the result equals no log that a test expects and is not mistaken for
        // an empty one.
        if (rsp->numOfBits == TGT_MSG__READ_COMB_DRL__TOO_MANY) {
            out[~0u] = Whole();
            return out;
        }
        for (UINT32 i = 0; i < rsp->numOfBits; i++) {
            const ReadCombFineDrl_Data &e = rsp->data[i];
            ToothDirt d = Whole();
            // bIsAllSet decides how the entry is read: the granule bits are looked at only when it
            // is clear.
            if (!e.bIsAllSet) {
                d = Fine({});
                for (UINT32 g = 0; g < PHY_COMB__FINE_DRL_BYTES * 8; g++) {
                    if (bits_IsBitSet(e.FineDrlArray, g)) {
                        d.granules.push_back(g);
                    }
                }
            }
            out[e.data.toothInComb] = d;
        }
        return out;
    }
    // The partner's answer to 2227 (bFine) or 2201, computed by its side.
    KavTestPeerAnswer PartnerAnswer(BOOL bFine)
    {
        FineRsp rsp = NewRsp();
        BOOL bOk = FALSE;
        kavUmt_Run([&] { bOk = raidComb_ReadDrl(&peerComb_, rsp.get(), bFine); });
        KavTestPeerAnswer a;
        a.code = bOk ? MOS_RC__SUCCESS : MOS_RC__IO_HARD_ERROR;
        if (bFine) {
            // Only the used part is sent: 8 bytes of header plus 45 for each entry, or the header
            // alone for the sentinel. One dirty tooth gives 53 bytes.
            const UINT32 len = raid_DrlReplyLength(rsp->numOfBits, TRUE);
            const UINT8 *p = reinterpret_cast<const UINT8 *>(rsp.get());
            a.reply.assign(p, p + len);
        } else {
            // The conversion needs room for the largest old reply and reports the length it used,
            // to which the buffer is then cut. An old entry takes 12 bytes, a stamp and a
            // position, so one tooth gives 20.
            std::vector<UINT8> old(sizeof(TgtRsp_ReadCombDrl));
            UINT32 len = 0;
            raidComb_ConvertNewDrlRspToOld(rsp.get(), reinterpret_cast<TgtRsp_ReadCombDrl *>(old.data()), &len);
            old.resize(len);
            a.reply = old;
        }
        return a;
    }
    // The primary's logs: position 0 one fine granule in the middle of the
    // tooth (REBUILD); position 1 a run 16..47 made of ACTIVE 16..39 and
    // REBUILD 40..47, then a lone granule at 96 (ACTIVE); position 2 dirty
    // as a whole (REBUILD); position 3 ten scattered granules, too dirty
    // (ACTIVE); position 4 clean.
    void MarkMixed()
    {
        // The dirt of position 1 is split between the logs on purpose: the run 16..47 appears only
        // if the finder joins ACTIVE and REBUILD.
        const PhyToothIndex t0 = Link(&comb_, 0), t1 = Link(&comb_, 1), t2 = Link(&comb_, 2), t3 = Link(&comb_, 3);
        Link(&comb_, 4);
        Mark(&comb_, t0, PHY_DEV_DRL_TYPE__REBUILD, 1000, 8);
        Mark(&comb_, t1, PHY_DEV_DRL_TYPE__ACTIVE, 16, 24);
        Mark(&comb_, t1, PHY_DEV_DRL_TYPE__REBUILD, 40, 8);
        Mark(&comb_, t1, PHY_DEV_DRL_TYPE__ACTIVE, 96, 8);
        Mark(&comb_, t2, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS);
        // The last granule starts at 200 + 9 * 80 = 920 and ends at 927, so the stretch from first
        // to last is 728 LBs while only 80 of them are dirty.
        for (UINT32 g = 0; g < 10; g++) {
            Mark(&comb_, t3, PHY_DEV_DRL_TYPE__ACTIVE, 200 + g * 80, 8);
        }
    }
    // What one fetch returned. The starting rc is a code no test expects, and the missing map
    // starts as 0xAA, so a map of zeros proves that the fetch wrote it.
    struct Fetch {
        Mos_RC rc = MOS_RC__ILLEGAL;
        BOOL bIsAllZero = FALSE;
        BOOL bInteresting = FALSE;
        BOOL bNoTooth = FALSE;
        BOOL bFine = FALSE;
        std::vector<UINT8> missing = std::vector<UINT8>(PHY_COMB__MISSING_TEETH_BYTES, 0xAA);
    };
    // The interesting tooth is the position the caller is about to use; bInteresting comes back
    // TRUE when the partner has it dirty and it counts as missing here. Calls that use the network
    // run on the workers of self_, the others go through kavUmt_Run.
    Fetch FetchDrl(UINT32 interesting = RAID__NO_INTERESTING_TOOTH, BOOL bAllTeeth = FALSE)
    {
        Fetch f;
        kavPeer_RunInUmt(&self_.workers.base, [&] {
            f.rc = raidComb_FetchRemoteDrl(&comb_, &self_.net, hCon_, kPeer, bAllTeeth, interesting, &f.bIsAllZero,
                                           &f.bInteresting, &f.bNoTooth, &f.bFine, f.missing.data());
        });
        return f;
    }
    static TgtReq_ReadCombDrl ReqOf(const KavTestPeerRequest &r)
    {
        TgtReq_ReadCombDrl req = {};
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value. The copy
        // is bounded by the shorter size, so a body of the wrong length is reported without being
        // read past its end, and the rest of req stays zero.
        EXPECT_EQ(r.body.size(), sizeof(req));
        memcpy(&req, r.body.data(), std::min(r.body.size(), sizeof(req)));
        return req;
    }
    // In order of arrival and since the start of the test; nothing resets the list between steps,
    // so expectations grow with each request.
    std::vector<UINT32> Types()
    {
        std::vector<UINT32> out;
        for (const auto &r : peer_.Requests()) {
            out.push_back(r.type);
        }
        return out;
    }

    RaidComb peerComb_{};
    BOOL bPeerComb_ = FALSE;
    KavTestPeer peer_;
    KavPeerNode self_;
    HNetCon hCon_ = NET_CON__INVALID_HCON;
    UINT64 savedType_ = 0;
    BOOL savedFine_ = TRUE;
};

// ---- Fetching the partner's log ------------------------------------------------------------

// The partner merges its REBUILD log into ACTIVE, clears REBUILD and lists
// ACTIVE finely; the primary marks exactly those regions in its REBUILD log
// and leaves ACTIVE alone.
TEST_F(RaidDrlTest, TheFineReplyIsMergedIntoTheRebuildLogRegionByRegion)
{
    // The primary needs teeth at the same positions, or the listed regions would be reported as
    // missing instead of being marked.
    const PhyToothIndex a1 = Link(&comb_, 1), a2 = Link(&comb_, 2);
    (void)a1;
    (void)a2;
    const PhyToothIndex b1 = Link(&peerComb_, 1), b2 = Link(&peerComb_, 2);
    Mark(&peerComb_, b1, PHY_DEV_DRL_TYPE__ACTIVE, 16, 16);
    Mark(&peerComb_, b1, PHY_DEV_DRL_TYPE__REBUILD, 800, 8);
    Mark(&peerComb_, b2, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS);
    // Building the answer already performs the partner's merge, which the next two checks look at
    // before anything is fetched. LBs 16..31 are granules 2 and 3, and LB 800 is granule 100.
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerAnswer(TRUE));
    EXPECT_TRUE(Dirt(&peerComb_, PHY_DEV_DRL_TYPE__REBUILD).empty());
    EXPECT_EQ(Dirt(&peerComb_, PHY_DEV_DRL_TYPE__ACTIVE), (LogDirt{{1, Fine({2, 3, 100})}, {2, Whole()}}));

    const Fetch f = FetchDrl(2);
    EXPECT_EQ(f.rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(f.bIsAllZero);
    EXPECT_TRUE(f.bFine);
    EXPECT_FALSE(f.bNoTooth);
    // Position 2 is dirty on the partner, but the primary holds its tooth, so the caller has
    // nothing to clean.
    EXPECT_FALSE(f.bInteresting);
    EXPECT_EQ(f.missing, std::vector<UINT8>(PHY_COMB__MISSING_TEETH_BYTES, 0));
    EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD), (LogDirt{{1, Fine({2, 3, 100})}, {2, Whole()}}));
    EXPECT_TRUE(Dirt(&comb_, PHY_DEV_DRL_TYPE__ACTIVE).empty());

    // Exactly one request: a fine reply that is accepted must not be followed by the old form. The
    // ASSERT also guards the index below.
    ASSERT_EQ(peer_.Requests().size(), 1u);
    const KavTestPeerRequest r = peer_.Requests()[0];
    EXPECT_EQ(r.type, (UINT32)TGT_MSG_TYPE__READ_COMB_FINE_DRL);
    EXPECT_EQ(r.grpId, (UINT32)CONT_NET__RECV_GROUP__TGT_IO_COPY);
    const TgtReq_ReadCombDrl req = ReqOf(r);
    EXPECT_EQ(req.combId, kComb);
    EXPECT_EQ(req.combGenNum, kGen);
    EXPECT_EQ(req.bAllTeeth, 0u);
    // The padding goes out on the wire, so it has to be cleared and not carry leftover memory.
    EXPECT_EQ(std::vector<UINT8>(req.zeroPad, req.zeroPad + sizeof(req.zeroPad)),
              std::vector<UINT8>(sizeof(req.zeroPad), 0));
}

// A partner of an older version does not know 2227: the request goes out
// again as 2201 (without the all-teeth field, which the old form does not
// have) and its whole teeth are merged.
TEST_F(RaidDrlTest, AnOlderPartnerIsAskedAgainInTheOldFormAndGivesWholeTeeth)
{
    Link(&comb_, 1);
    const PhyToothIndex b1 = Link(&peerComb_, 1);
    Mark(&peerComb_, b1, PHY_DEV_DRL_TYPE__ACTIVE, 16, 16);
    KavTestPeerAnswer unknown;
    unknown.code = MOS_RC__UNKNOWN_MSG;
    // This code alone leads to the second request; the refusals in the malformed-reply test end
    // the fetch instead.
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, unknown);
    const KavTestPeerAnswer old = PartnerAnswer(FALSE);
    EXPECT_EQ(old.reply.size(), 8u + 12u);
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_BM, old);

    // Asks for all teeth, to show that the field is set in the first request and dropped in the
    // second.
    const Fetch f = FetchDrl(RAID__NO_INTERESTING_TOOTH, TRUE);
    EXPECT_EQ(f.rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(f.bFine);
    // The old entry has no granule bits, so 16 dirty LBs on the partner become the whole tooth of
    // 2048 here: more to copy, but nothing lost.
    EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD), (LogDirt{{1, Whole()}}));
    EXPECT_EQ(Types(), (std::vector<UINT32>{TGT_MSG_TYPE__READ_COMB_FINE_DRL, TGT_MSG_TYPE__READ_COMB_BM}));
    EXPECT_EQ(ReqOf(peer_.Requests()[0]).bAllTeeth, 1u);
    const TgtReq_ReadCombDrl req = ReqOf(peer_.Requests()[1]);
    EXPECT_EQ(req.combId, kComb);
    EXPECT_EQ(req.combGenNum, kGen);
    EXPECT_EQ(req.bAllTeeth, 0u); // the old form has no such request
}

// An empty partner log answers 0 entries: all zero, nothing marked.
TEST_F(RaidDrlTest, AnEmptyPartnerLogIsAllZero)
{
    Link(&comb_, 1);
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerAnswer(TRUE));
    const Fetch f = FetchDrl();
    EXPECT_EQ(f.rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(f.bIsAllZero);
    EXPECT_TRUE(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD).empty());
}

// 1024 dirty teeth are listed one by one (those not held here are reported
// missing); from 1025 the partner sends the 8-byte sentinel and the primary
// takes its whole comb as dirty.
TEST_F(RaidDrlTest, ThePartnerListsUpTo1024TeethAndSendsTheSentinelFrom1025)
{
    for (UINT32 pos = 0; pos < 4; pos++) {
        Link(&comb_, pos);
    }
    // All 1024 teeth are linked in one run instead of one Link call each. Setting the entire log
    // then dirties them together as whole teeth.
    kavUmt_Run([&] {
        for (UINT32 pos = 0; pos < TGT_MSG__READ_COMB_DRL__NUM_OF_BITS; pos++) {
            PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
            ASSERT_EQ(phyComb_AllocTooth(&peerComb_.phyComb, pos << 11, &t), MOS_RC__SUCCESS);
            ASSERT_EQ(phyComb_UpdateTooth(&peerComb_.phyComb, pTree_, pos << 11, 2, 2, t, FALSE, FALSE, FALSE, FALSE),
                      MOS_RC__SUCCESS);
        }
        ASSERT_TRUE(phyComb_SetEntireBits(&peerComb_.phyComb, PHY_DEV_DRL_TYPE__ACTIVE, TRUE));
    });
    KavTestPeerAnswer listed = PartnerAnswer(TRUE);
    EXPECT_EQ(listed.reply.size(), 8u + 45u * 1024u);
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, listed);
    Fetch f = FetchDrl(3);
    EXPECT_EQ(f.rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(f.bNoTooth);
    EXPECT_FALSE(f.bInteresting); // position 3 is held here
    std::vector<UINT8> missing(PHY_COMB__MISSING_TEETH_BYTES, 0);
    // The map is read from the high bit down: position 4 is 0x80 >> 4 = 0x08 in byte 0. Positions
    // 4..7 give 0x0F there, and bytes 1..127 are 0xFF.
    for (UINT32 pos = 4; pos < 1024; pos++) {
        missing[pos / 8] |= (UINT8)(0x80u >> (pos % 8));
    }
    EXPECT_EQ(f.missing, missing);
    EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD),
              (LogDirt{{0, Whole()}, {1, Whole()}, {2, Whole()}, {3, Whole()}}));

    // The 1025th tooth. The log is set once more so that the new tooth is dirty too and the count
    // passes the limit.
    Link(&peerComb_, 1024);
    kavUmt_Run([&] { ASSERT_TRUE(phyComb_SetEntireBits(&peerComb_.phyComb, PHY_DEV_DRL_TYPE__ACTIVE, TRUE)); });
    KavTestPeerAnswer sentinel = PartnerAnswer(TRUE);
    ASSERT_EQ(sentinel.reply.size(), 8u);
    UINT32 n = 0;
    memcpy(&n, sentinel.reply.data(), 4);
    EXPECT_EQ(n, TGT_MSG__READ_COMB_DRL__TOO_MANY);
    // Drops what the first fetch merged, so the bits checked at the end can come only from the
    // sentinel.
    kavUmt_Run([&] { ASSERT_TRUE(phyComb_ResetEntireBits(&comb_.phyComb, PHY_DEV_DRL_TYPE__REBUILD, TRUE)); });
    // Position 9 was not held during the first fetch. Its being dirty afterwards shows that the
    // sentinel covers the teeth held now.
    Link(&comb_, 9);
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, sentinel);
    f = FetchDrl(3);
    EXPECT_EQ(f.rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(f.bIsAllZero);
    EXPECT_TRUE(f.bNoTooth);
    // The sentinel names no positions, so each one counts as missing, even position 3, which is
    // held here and was not reported by the listed reply.
    EXPECT_TRUE(f.bInteresting);
    EXPECT_EQ(f.missing, std::vector<UINT8>(PHY_COMB__MISSING_TEETH_BYTES, 0xFF));
    EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD),
              (LogDirt{{0, Whole()}, {1, Whole()}, {2, Whole()}, {3, Whole()}, {9, Whole()}}));
}

// Replies whose length does not match their count, in either form, fail
// the fetch before anything is converted or marked; refusals fail it with
// their code; and the next well-formed reply is merged as usual.
TEST_F(RaidDrlTest, MalformedAndRefusedRepliesFailTheFetchAndMarkNothing)
{
    // The forged entries name this tooth with its own stamp, so a reply merged by mistake would
    // show up in the REBUILD log.
    Link(&comb_, 1);
    // The claimed count and the real size are separate, which is how a case makes them disagree.
    // reply(2, 45, 53) claims two entries and carries one.
    auto reply = [](UINT32 n, UINT32 entrySize, size_t bytes) {
        std::vector<UINT8> out(bytes, 0);
        if (bytes >= 4) {
            memcpy(out.data(), &n, 4);
        }
        if (bytes >= 8) {
            memcpy(out.data() + 4, &entrySize, 4);
        }
        // Writes each entry whose stamp and position still fit. With 53 bytes the first starts at
        // 8 and the next would start at 53, where 12 more do not fit. Granule bits and the all-set
        // flag stay zero.
        for (size_t at = 8; at + 12 <= bytes; at += entrySize) {
            const UINT32 pos = 1;
            const VtoOnDev vto = {2, 2};
            memcpy(out.data() + at, &vto, sizeof(vto));
            memcpy(out.data() + at + 8, &pos, 4);
        }
        return out;
    };
    const UINT32 kMany = TGT_MSG__READ_COMB_DRL__TOO_MANY;
    // Most rows break the rule that the length is 8 plus the count times the entry size, with at
    // most 1024 entries and no body after the sentinel. A count of 1025 fails even when its length
    // matches, since the buffer holds 1024.
    const struct {
        const char *name;
        bool bOld;
        UINT32 code;
        std::vector<UINT8> bytes;
        Mos_RC rc;
    } cases[] = {
        {"no payload", false, MOS_RC__SUCCESS, {}, MOS_RC__INTERFACE_ERROR},
        {"short header", false, MOS_RC__SUCCESS, reply(0, 45, 7), MOS_RC__INTERFACE_ERROR},
        {"one entry missing", false, MOS_RC__SUCCESS, reply(2, 45, 8 + 45), MOS_RC__INTERFACE_ERROR},
        {"one byte short", false, MOS_RC__SUCCESS, reply(1, 45, 8 + 44), MOS_RC__INTERFACE_ERROR},
        {"count only", false, MOS_RC__SUCCESS, reply(1, 45, 8), MOS_RC__INTERFACE_ERROR},
        {"1025 entries", false, MOS_RC__SUCCESS, reply(1025, 45, 8 + 45 * 1025), MOS_RC__INTERFACE_ERROR},
        {"1025 in a full buffer", false, MOS_RC__SUCCESS, reply(1025, 45, 8 + 45 * 1024), MOS_RC__INTERFACE_ERROR},
        {"sentinel with a body", false, MOS_RC__SUCCESS, reply(kMany, 45, 8 + 45), MOS_RC__INTERFACE_ERROR},
        {"old, fine-sized", true, MOS_RC__SUCCESS, reply(1, 12, 8 + 45), MOS_RC__INTERFACE_ERROR},
        {"old, 1025 entries", true, MOS_RC__SUCCESS, reply(1025, 12, 8 + 12 * 1025), MOS_RC__INTERFACE_ERROR},
        {"old, count past its bytes", true, MOS_RC__SUCCESS, reply(4000, 12, 8 + 12 * 1024),
         MOS_RC__INTERFACE_ERROR},
        {"old, sentinel with a body", true, MOS_RC__SUCCESS, reply(kMany, 12, 20), MOS_RC__INTERFACE_ERROR},
        {"refused", false, MOS_RC__IO_FAULT_WRONG_COMB_GEN, {}, MOS_RC__IO_FAULT_WRONG_COMB_GEN},
        {"old, refused", true, MOS_RC__IO_HARD_ERROR, {}, MOS_RC__IO_HARD_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KavTestPeerAnswer a;
        a.code = c.code;
        a.reply = c.bytes;
        // The old form is reached only after the fine request is answered as unknown, so these
        // rows arm both message types.
        if (c.bOld) {
            KavTestPeerAnswer unknown;
            unknown.code = MOS_RC__UNKNOWN_MSG;
            peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, unknown);
            peer_.Answer(TGT_MSG_TYPE__READ_COMB_BM, a);
        } else {
            peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, a);
        }
        EXPECT_EQ(FetchDrl().rc, c.rc);
        // Checked after each row, since the log is not cleared in between: bits left by one bad
        // reply would also fail the rows after it.
        EXPECT_TRUE(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD).empty());
    }
    // Here only a failure is asked for, not a particular code.
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, {MOS_RC__SUCCESS, {}, 0, true});
    EXPECT_NE(FetchDrl().rc, MOS_RC__SUCCESS);

    KavTestPeerAnswer good;
    good.reply = reply(1, 45, 8 + 45);
    // Byte 20 follows the 8-byte header, the 8-byte stamp and the 4-byte position. Without the
    // flag the entry would name a tooth with no dirty granule.
    good.reply[8 + 12] = 1; // bIsAllSet
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, good);
    EXPECT_EQ(FetchDrl().rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD), (LogDirt{{1, Whole()}}));
}

// ---- The partner's reset and the primary's upkeep --------------------------------------------

// Each 2202 carries the comb's generation as it is at that try; the
// partner's code is the answer, and a payload beside SUCCESS breaks the
// record. The partner's side clears its whole ACTIVE log.
TEST_F(RaidDrlTest, TheResetCarriesTheCurrentGenerationAndThePartnerClearsItsActiveLog)
{
    const struct {
        const char *name;
        KavTestPeerAnswer answer;
        Mos_RC rc;
    } cases[] = {
        {"done", {MOS_RC__SUCCESS, {}, 0, false}, MOS_RC__SUCCESS},
        {"refused", {MOS_RC__IO_HARD_ERROR, {}, 0, false}, MOS_RC__IO_HARD_ERROR},
        {"done with a payload", {MOS_RC__SUCCESS, {1, 2, 3}, 0, false}, MOS_RC__INTERFACE_ERROR},
    };
    // Rises by one before each send, giving 8, 9 and 10, so a generation remembered from an
    // earlier try would be caught.
    CombGenNum gen = kGen;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        comb_.combGenNum = ++gen;
        peer_.Answer(TGT_MSG_TYPE__RESET_COMB_BM, c.answer);
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavPeer_RunInUmt(&self_.workers.base, [&] { rc = raidComb_SendResetRemoteDrl(&comb_, &self_.net, hCon_); });
        EXPECT_EQ(rc, c.rc);
        // Requests pile up over the rows, so the one just sent is the last.
        const KavTestPeerRequest r = peer_.Requests().back();
        EXPECT_EQ(r.type, (UINT32)TGT_MSG_TYPE__RESET_COMB_BM);
        EXPECT_EQ(r.grpId, (UINT32)CONT_NET__RECV_GROUP__TGT_IO_COPY);
        ASSERT_EQ(r.body.size(), sizeof(TgtReq_ResetCombDrl));
        TgtReq_ResetCombDrl req;
        memcpy(&req, r.body.data(), sizeof(req));
        EXPECT_EQ(req.combId, kComb);
        EXPECT_EQ(req.combGenNum, gen);
        EXPECT_EQ(std::vector<UINT8>(req.zeroPad, req.zeroPad + sizeof(req.zeroPad)),
                  std::vector<UINT8>(sizeof(req.zeroPad), 0));
    }

    const PhyToothIndex b1 = Link(&peerComb_, 1), b2 = Link(&peerComb_, 2);
    Mark(&peerComb_, b1, PHY_DEV_DRL_TYPE__ACTIVE, 16, 8);
    Mark(&peerComb_, b2, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS);
    // A reset clears ACTIVE and must not touch REBUILD, unlike a read, which moves REBUILD into
    // ACTIVE. LB 64 is granule 8.
    Mark(&peerComb_, b2, PHY_DEV_DRL_TYPE__REBUILD, 64, 8);
    BOOL bOk = FALSE;
    kavUmt_Run([&] { bOk = raidComb_ResetDrl(&peerComb_); });
    EXPECT_TRUE(bOk);
    EXPECT_TRUE(Dirt(&peerComb_, PHY_DEV_DRL_TYPE__ACTIVE).empty());
    EXPECT_EQ(Dirt(&peerComb_, PHY_DEV_DRL_TYPE__REBUILD), (LogDirt{{2, Fine({8})}}));
}

// The periodic cleanup runs only on a PRIMARY comb whose partner is
// NORMAL, and there only when asked for or after more than 60 rounds.
TEST_F(RaidDrlTest, TheCleanupWaitsForANormalPartnerAndItsTurn)
{
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerAnswer(TRUE));
    auto cleanup = [&] {
        kavPeer_RunInUmt(&self_.workers.base, [&] { raidComb_ResetRemoteDrlOn(&comb_, &self_.net, hCon_); });
    };
    const struct {
        const char *name;
        CombState state;
        CombRAIDState raidState;
    } idle[] = {
        {"partner needs a rebuild", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL_NEED_REBUILD},
        {"partner degraded", COMB_STATE__PRIMARY, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR},
        {"secondary", COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL},
    };
    for (const auto &c : idle) {
        SCOPED_TRACE(c.name);
        comb_.combState = c.state;
        comb_.pRebuild->combRaidState = c.raidState;
        // Both reasons to run are present, the request flag and a counter beyond the limit, so
        // only the comb's state can be what holds the cleanup back. The flag must survive for a
        // later round.
        comb_.bRequireRemoteCleanup = TRUE;
        comb_.forceRemoteDrlCounter = 100;
        cleanup();
        EXPECT_TRUE(peer_.Requests().empty());
        EXPECT_TRUE(comb_.bRequireRemoteCleanup);
    }
    comb_.combState = COMB_STATE__PRIMARY;
    comb_.pRebuild->combRaidState = COMB_RAID_STATE__NORMAL;
    comb_.bRequireRemoteCleanup = FALSE;
    comb_.forceRemoteDrlCounter = 0;
    // A round that does nothing still counts. After 60 calls the counter is 60 and nothing has
    // been sent; the next call exceeds the limit, fetches and sets the counter back to 0.
    for (UINT32 i = 0; i < RAID__REMOTE_DRL_CLEANUP_ROUNDS; i++) {
        cleanup();
    }
    EXPECT_TRUE(peer_.Requests().empty());
    EXPECT_EQ(comb_.forceRemoteDrlCounter, RAID__REMOTE_DRL_CLEANUP_ROUNDS);
    cleanup();
    EXPECT_EQ(Types(), (std::vector<UINT32>{TGT_MSG_TYPE__READ_COMB_FINE_DRL}));
    EXPECT_EQ(comb_.forceRemoteDrlCounter, 0u);

    // The counter has just started again, so the second fetch is due to the flag alone. The peer
    // still gives the answer armed at the top.
    comb_.bRequireRemoteCleanup = TRUE;
    cleanup();
    EXPECT_EQ(peer_.Requests().size(), 2u);
    EXPECT_FALSE(comb_.bRequireRemoteCleanup);
}

// An empty partner log ends the cleanup without a reset; a dirty one is
// merged, the partner told to reset, and the merged bits dropped, since the
// partner is in step. A refused reset keeps the flags for the next round.
TEST_F(RaidDrlTest, TheCleanupResetsADirtyPartnerLogAndClearsItsFlags)
{
    const PhyToothIndex a1 = Link(&comb_, 1);
    const PhyToothIndex b1 = Link(&peerComb_, 1);
    // The primary's own ACTIVE bit, which a cleanup must leave alone; the last check finds it
    // still there as granule 0.
    Mark(&comb_, a1, PHY_DEV_DRL_TYPE__ACTIVE, 0, 8);
    auto cleanup = [&] {
        // Each round starts with all three flags set, so that finding them clear shows this round
        // did it.
        comb_.bRequireRemoteCleanup = TRUE;
        comb_.pRebuild->bFetchRemoteDrl = TRUE;
        comb_.pRebuild->bRemoteDrlBitSetNoTooth = TRUE;
        kavPeer_RunInUmt(&self_.workers.base, [&] { raidComb_ResetRemoteDrlOn(&comb_, &self_.net, hCon_); });
    };
    auto flagsCleared = [&] {
        return !comb_.bRequireRemoteCleanup && !comb_.pRebuild->bFetchRemoteDrl &&
               !comb_.pRebuild->bRemoteDrlBitSetNoTooth;
    };
    // The partner's tooth is linked but clean, so the fetch is the only message and no reset
    // follows.
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerAnswer(TRUE));
    cleanup();
    EXPECT_EQ(Types(), (std::vector<UINT32>{TGT_MSG_TYPE__READ_COMB_FINE_DRL}));
    EXPECT_TRUE(flagsCleared());

    Mark(&peerComb_, b1, PHY_DEV_DRL_TYPE__ACTIVE, 16, 8);
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerAnswer(TRUE));
    peer_.Answer(TGT_MSG_TYPE__RESET_COMB_BM, {MOS_RC__IO_HARD_ERROR, {}, 0, false});
    cleanup();
    EXPECT_EQ(Types().back(), (UINT32)TGT_MSG_TYPE__RESET_COMB_BM);
    EXPECT_TRUE(comb_.bRequireRemoteCleanup);
    EXPECT_TRUE(comb_.pRebuild->bFetchRemoteDrl);
    // The merged bits go even though the reset was refused. The flags that stay set make the next
    // round fetch the partner's log again, so the information is not lost.
    EXPECT_TRUE(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD).empty());

    // Only the reset's answer changes. The fetch still gets the dirty list armed before, so this
    // round merges again and has something to reset.
    peer_.Answer(TGT_MSG_TYPE__RESET_COMB_BM, {MOS_RC__SUCCESS, {}, 0, false});
    cleanup();
    EXPECT_EQ(Types(), (std::vector<UINT32>{TGT_MSG_TYPE__READ_COMB_FINE_DRL, TGT_MSG_TYPE__READ_COMB_FINE_DRL,
                                            TGT_MSG_TYPE__RESET_COMB_BM, TGT_MSG_TYPE__READ_COMB_FINE_DRL,
                                            TGT_MSG_TYPE__RESET_COMB_BM}));
    EXPECT_TRUE(flagsCleared());
    EXPECT_TRUE(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD).empty());
    EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__ACTIVE), (LogDirt{{1, Fine({0})}}));
}

// Without a way to reach the partner the cleanup still drops the merged
// bits but keeps its flags; the I/O path's fetch asks its caller to clean.
TEST_F(RaidDrlTest, WithoutAConnectionTheFlagsStayAndTheIoPathMustClean)
{
    const PhyToothIndex a1 = Link(&comb_, 1);
    Mark(&comb_, a1, PHY_DEV_DRL_TYPE__REBUILD, 0, 8);
    comb_.bRequireRemoteCleanup = TRUE;
    // This form is given the root object instead of a node and connection, and so has to find its
    // own way to the partner.
    kavUmt_Run([&] { raidComb_ResetRemoteDrl(env_.RootObj(), &comb_); });
    EXPECT_TRUE(comb_.bRequireRemoteCleanup);
    EXPECT_TRUE(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD).empty());

    // Starts as the opposite of the expected answer, which shows that the call writes it even when
    // there is nothing to do.
    BOOL bNeedToClean = TRUE;
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = raidComb_HandleRemoteDrlDuringIo(&comb_, (1 << 11) + 8, &bNeedToClean); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(bNeedToClean);
    comb_.pRebuild->bFetchRemoteDrl = TRUE;
    // LB 2056 is offset 8 in position 1. The call reports success, but the partner's log is still
    // unknown, so the caller must treat the tooth as one to clean, and the request stays set for a
    // later write.
    kavUmt_Run([&] { rc = raidComb_HandleRemoteDrlDuringIo(&comb_, (1 << 11) + 8, &bNeedToClean); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(bNeedToClean);
    EXPECT_TRUE(comb_.pRebuild->bFetchRemoteDrl);
    EXPECT_TRUE(peer_.Requests().empty());
}

// A write while the partner's log is wanted fetches it once: a written
// tooth that is dirty on the partner but not held here must be cleaned
// first; a later fetch that finds every tooth held clears the request.
TEST_F(RaidDrlTest, TheIoPathFetchesThePartnerLogOnceAndReportsAMissingWrittenTooth)
{
    Link(&comb_, 1);
    // Position 5 exists only on the partner, which makes it the missing tooth of this test.
    const PhyToothIndex b1 = Link(&peerComb_, 1), b5 = Link(&peerComb_, 5);
    Mark(&peerComb_, b1, PHY_DEV_DRL_TYPE__ACTIVE, 0, 8);
    Mark(&peerComb_, b5, PHY_DEV_DRL_TYPE__ACTIVE, 0, 8);
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerAnswer(TRUE));
    // Returns whether the caller must clean first. The address lies 8 LBs into the tooth: position
    // 5 gives LB 10248.
    auto write = [&](UINT32 pos) {
        BOOL bNeedToClean = FALSE;
        kavPeer_RunInUmt(&self_.workers.base, [&] {
            EXPECT_EQ(raidComb_HandleRemoteDrlDuringIoOn(&comb_, &self_.net, hCon_, (pos << 11) + 8, &bNeedToClean),
                      MOS_RC__SUCCESS);
        });
        return bNeedToClean;
    };
    EXPECT_FALSE(write(5)); // nothing asked for
    EXPECT_TRUE(peer_.Requests().empty());

    comb_.pRebuild->bFetchRemoteDrl = TRUE;
    EXPECT_TRUE(write(5));
    EXPECT_FALSE(comb_.pRebuild->bFetchRemoteDrl);
    // The fetch request is done, but this flag remembers that a dirty tooth had no place here. It
    // makes the next write fetch again, even one to a tooth that is held.
    EXPECT_TRUE(comb_.pRebuild->bRemoteDrlBitSetNoTooth);
    EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD), (LogDirt{{1, Fine({0})}}));

    // The partner's list no longer names position 5 (its tooth was synchronised).
    Mark(&peerComb_, b1, PHY_DEV_DRL_TYPE__ACTIVE, 0, 8);
    // Building the earlier answer left the partner's ACTIVE bits in place, so position 5 has to be
    // cleared by hand to drop out of the next list.
    kavUmt_Run([&] {
        ASSERT_TRUE(phyComb_ResetEntireToothBits(&peerComb_.phyComb, PHY_DEV_DRL_TYPE__ACTIVE, 5, TRUE));
    });
    peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerAnswer(TRUE));
    EXPECT_FALSE(write(1));
    EXPECT_FALSE(comb_.pRebuild->bRemoteDrlBitSetNoTooth);
    EXPECT_EQ(peer_.Requests().size(), 2u);
    // Both flags are clear now, so this write sends nothing and the count stays at 2.
    EXPECT_FALSE(write(1));
    EXPECT_EQ(peer_.Requests().size(), 2u);
}

// The local ACTIVE log is cleared only while the comb is quiet: PRIMARY, no
// write in flight, partner NORMAL, no copying migration.
TEST_F(RaidDrlTest, TheQuietResetClearsTheActiveLogOnlyOnAQuietPrimary)
{
    const PhyToothIndex a1 = Link(&comb_, 1);
    // Each of the first three rows breaks one condition and meets the others; the last meets them
    // all.
    const struct {
        const char *name;
        CombState state;
        CombRAIDState raidState;
        UINT32 inFlight;
        bool bCleared;
    } cases[] = {
        {"write in flight", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL, 1, false},
        {"partner needs a rebuild", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL_NEED_REBUILD, 0, false},
        {"secondary", COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL, 0, false},
        {"quiet", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both logs are marked again in each round, as granules 3 and 5. REBUILD has to survive
        // every row, including the one that clears ACTIVE.
        Mark(&comb_, a1, PHY_DEV_DRL_TYPE__ACTIVE, 24, 8);
        Mark(&comb_, a1, PHY_DEV_DRL_TYPE__REBUILD, 40, 8);
        comb_.combState = c.state;
        comb_.pRebuild->combRaidState = c.raidState;
        comb_.inFlightWrites = c.inFlight;
        kavUmt_Run([&] { raidComb_ResetDrlOnQuiet(&comb_); });
        EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__ACTIVE).empty(), c.bCleared);
        EXPECT_EQ(Dirt(&comb_, PHY_DEV_DRL_TYPE__REBUILD), (LogDirt{{1, Fine({5})}}));
    }
    comb_.inFlightWrites = 0;
}

// The manager's dirty count walks both logs with the range finder; a
// PRIMARY comb with a NORMAL partner, or a comb not yet initialised,
// answers zero.
TEST_F(RaidDrlTest, DirtyCapacityCountsTheRangesOfBothLogs)
{
    MarkMixed();
    // By runs, position 1 counts as 32 and 8 LBs and the too dirty position 3 as its whole tooth:
    // 4144 LBs in 5 ranges. From first to last, position 1 spans 16..103, which is 88, and
    // position 3 spans 728: 2872 LBs in 4 ranges.
    const struct {
        const char *name;
        CombState state;
        CombRAIDState raidState;
        RaidCombInitState init;
        UINT64 fineType;
        UINT32 lbs;
        UINT32 ios;
    } cases[] = {
        {"primary, partner normal", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL, RAID_COMB_INIT_STATE__INIT, 2, 0, 0},
        {"not initialised", COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL, RAID_COMB_INIT_STATE__NEW, 2, 0, 0},
        {"secondary, consecutive", COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL, RAID_COMB_INIT_STATE__INIT, 2,
         8 + 32 + 8 + 2048 + 2048, 5},
        {"primary needing a rebuild, first to last", COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL_NEED_REBUILD,
         RAID_COMB_INIT_STATE__INIT, 0, 8 + 88 + 2048 + 728, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        comb_.combState = c.state;
        comb_.pRebuild->combRaidState = c.raidState;
        comb_.raidCombInitState = c.init;
        tgtInitParam_G.rebuildDrlType = c.fineType;
        RudTgtRsp_CombDirtyInfo info;
        // Filled with a pattern, so the zero answers must really be written. The comb's id is
        // expected even in those.
        memset(&info, 0xAB, sizeof(info));
        kavUmt_Run([&] { raidComb_GetDirtyCapacity(&comb_, &info); });
        EXPECT_EQ(info.combId, kComb);
        EXPECT_EQ(info.dirtyCapacityLBs, c.lbs);
        EXPECT_EQ(info.dirtyIOs, c.ios);
    }
}

// ---- The range finder ------------------------------------------------------------------------

struct Range {
    UINT32 pos;
    UINT32 offset;
    UINT32 size;
    bool operator==(const Range &o) const { return pos == o.pos && offset == o.offset && size == o.size; }
};
void PrintTo(const Range &r, std::ostream *pOs)
{
    *pOs << "{" << r.pos << ", " << r.offset << ", " << r.size << "}";
}

// fineType picks how dirt inside a tooth becomes ranges: 0 gives one range from the first to the
// last dirty granule, 1 one range for each granule, 2 and 3 one for each run of neighbours.
// bAllDirtyIfTooDirty makes types 1 to 3 return a too dirty tooth whole.
struct RangeCase {
    const char *name;
    UINT64 fineType;
    BOOL bAllowFine;
    BOOL bAllDirtyIfTooDirty;
    std::vector<Range> ranges;
};

class RaidDrlRanges : public RaidDrlTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(RaidDrlRanges, TheWalkCoversTheDirtyRegionsOfBothLogs)
{
    const RangeCase &c = GetParam();
    tgtInitParam_G.rebuildDrlType = c.fineType;
    MarkMixed();
    // The logs' own fine switch is fixed when the device starts; the
    // setting read by the finder is changed only now.
    tgtInitParam_G.bAllowFineDrl = c.bAllowFine;
    std::vector<Range> got;
    kavUmt_Run([&] {
        PhyCombItr itr = {PHY_TOOTH_INDEX__INVALID, 0, 0};
        phyComb_StartIter(&comb_.phyComb, &itr);
        // Without fine logs the smallest unit is the tooth, so the finder is asked in steps of
        // 2048 LBs instead of 8.
        const UINT32 grn = c.bAllowFine ? kFineGrn : PHY_DEV__TOOTH_LBS;
        UINT32 size = 0;
        // The limit ends the test if the walk stops advancing. The longest expected list has 17
        // ranges, so it cuts no correct result short.
        while (got.size() < 100 &&
               raidComb_FindNextRange(&comb_, PHY_DEV__TOOTH_LBS, grn, &size, &itr, TRUE, c.bAllDirtyIfTooDirty)) {
            got.push_back({itr.toothInComb, itr.offsetInTooth, size});
            // The finder leaves the iterator at the start of the range it found, which is read
            // just above. The walk has to step over the range itself before searching on.
            phyComb_SkipNextLb(&comb_.phyComb, &itr, size);
        }
        phyComb_EndItr(&comb_.phyComb, &itr);
    });
    EXPECT_EQ(got, c.ranges);
}

const std::vector<Range> kTooDirtyByGranule = {{3, 200, 8}, {3, 280, 8}, {3, 360, 8}, {3, 440, 8}, {3, 520, 8},
                                               {3, 600, 8}, {3, 680, 8}, {3, 760, 8}, {3, 840, 8}, {3, 920, 8}};
// Takes its first list by value and appends to that copy. The order matters, since the walk
// returns positions in rising order and the lists are compared element by element.
std::vector<Range> Join(std::vector<Range> a, const std::vector<Range> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Position 4 is linked but clean and appears in no row. The two FirstLast rows expect the same
// ranges, as the too-dirty switch has no effect on that type. Without fine logs even the single
// granule of position 0 becomes a whole tooth. The names become part of the test names, so they
// must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RaidDrlRanges,
    testing::Values(
        RangeCase{"FirstLast", 0, TRUE, FALSE, {{0, 1000, 8}, {1, 16, 88}, {2, 0, 2048}, {3, 200, 728}}},
        RangeCase{"FirstLastTooDirty", 0, TRUE, TRUE, {{0, 1000, 8}, {1, 16, 88}, {2, 0, 2048}, {3, 200, 728}}},
        RangeCase{"Granule", 1, TRUE, FALSE,
                  Join({{0, 1000, 8}, {1, 16, 8}, {1, 24, 8}, {1, 32, 8}, {1, 40, 8}, {1, 96, 8}, {2, 0, 2048}},
                       kTooDirtyByGranule)},
        RangeCase{"GranuleTooDirty", 1, TRUE, TRUE,
                  {{0, 1000, 8}, {1, 16, 8}, {1, 24, 8}, {1, 32, 8}, {1, 40, 8}, {1, 96, 8}, {2, 0, 2048},
                   {3, 0, 2048}}},
        RangeCase{"Consecutive", 2, TRUE, FALSE,
                  Join({{0, 1000, 8}, {1, 16, 32}, {1, 96, 8}, {2, 0, 2048}}, kTooDirtyByGranule)},
        RangeCase{"ConsecutiveTooDirty", 2, TRUE, TRUE,
                  {{0, 1000, 8}, {1, 16, 32}, {1, 96, 8}, {2, 0, 2048}, {3, 0, 2048}}},
        RangeCase{"TypeThreeReadsAsConsecutive", 3, TRUE, TRUE,
                  {{0, 1000, 8}, {1, 16, 32}, {1, 96, 8}, {2, 0, 2048}, {3, 0, 2048}}},
        RangeCase{"WithoutFineLogs", 2, FALSE, TRUE, {{0, 0, 2048}, {1, 0, 2048}, {2, 0, 2048}, {3, 0, 2048}}}),
    [](const testing::TestParamInfo<RangeCase> &i) { return std::string(i.param.name); });

} // namespace
