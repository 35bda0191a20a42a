// The peer handlers of tooth lists and dirty-region logs, in-process on a
// real device file: a comb registered with the root object as the data
// path finds it (with its extent locks and a head whose first two columns
// belong to a tree with a volume and a deleted snapshot), a second comb of
// the same head on the same device playing the sender, and a peer over
// loopback whose handlers call the handlers under test, so that the
// senders' records and the handlers' replies meet on the wire.
#include "ioh/ioh.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_comb.h"
#include "cont/cont_vtree.h"
#include "elock/elock.h"
#include "net_msg_types.h"
#include "phy/phy.h"
#include "raid/raid.h"
#include "support/umt_sync_env.h"
#include "tgt/raid/kav_test_peer.h"
#include "tgt/raid/raid_dev_env.h"
#include "tgt/raid/raid_dev_fixture.h"
#include "tgt/raid/raid_peer_con.h"
#include "tgt/raid/raid_peer_env.h"
#include "tgt/raid/raid_test_head.h"
#include "tgt/raid/tooth_map_seam.h"
#include "tgt/raid/vto_stamp_print.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(iohPeerLayers_G, new KavTestPeerLayersEnv());

namespace {

constexpr UINT64 kTgt = 0x5d;
constexpr UINT64 kDevId = 0x3405;
constexpr HeadId kHead = 0x24;
// The head id sits above the low 15 bits: 0x24 << 15 is 0x120000, so this comb is 0x120001 and the
// sender's 0x120002, both of head 0x24. The refusal tests use this id plus 0x10, that is 0x120011,
// as a comb of the same head that was not registered.
constexpr CombId kComb = ((UINT64)kHead << 15) | 0x1;
constexpr CombId kSender = ((UINT64)kHead << 15) | 0x2; // the other side's copy, under its own id here
constexpr VTreeId kTree = 0xD;
constexpr TgtId kPeer = 0x7b;
constexpr CombGenNum kGen = 9;
constexpr UINT32 kPos = 3;
// Offsets count LBs and a tooth spans 2048 of them, so position 3 starts at 3 << 11 = 6144 and
// ends at 8191. Adding 8 or 100 stays inside the position but is no longer a tooth start.
constexpr UINT32 kOffset = kPos << 11;

// Volume 10 wrote A before snapshot 11 was taken and B after it; with the
// snapshot deleted nobody sees A. C is a version the sender never had.
constexpr VtoOnDev kA = {10, 1};
constexpr VtoOnDev kB = {10, 2};
// C differs from B in its time alone. Versions are compared as the whole pair, so a list that
// names {10, 2} does not keep {10, 3}.
constexpr VtoOnDev kC = {10, 3};


class IohPeerTest : public RaidDevFixture {
protected:
    // Builds bottom up: the tree, the head that names it, the device, the extent locks, the
    // registered comb, the sender's comb, and last the peer and the connection to it. The flags
    // bElock_, bCc_ and bComb_ are set once their step has succeeded, so that TearDown undoes just
    // what was reached when an assertion ends this early.
    void SetUp() override
    {
        Cont *pCont = env_.RootObj();
        // The seam is in place before the device starts. The tests steer it through
        // failToothMap_G, which makes hardening fail, and read mapWrites_G to see that something
        // was written.
        file_SetIoSeam(ToothMapSeam, nullptr);
        raidTest_RecordReports(pCont, kTgt);
        Unblock();
        head_.Init();
        pContTree_ = env_.Add(kTree);
        pTree_ = &pContTree_->vtree;
        kavUmt_Run([&] {
            RudTgtReq_VtreeNode nodes[] = {{kTree, 2, 0, 10, 1, SNAP_DEL_STATE__NORMAL},
                                           {kTree, 2, 10, 11, 2, SNAP_DEL_STATE__LOGICALLY_DELETED}};
            BOOL bMoved = FALSE;
            ASSERT_EQ(vtree_Update(pTree_, 2, nodes, TRUE, TRUE, FALSE, &bMoved), MOS_RC__SUCCESS);
            vtree_HandleExistingAddedVtree(pTree_, 2);
            head_.Register(pCont, kHead, kTree);
        });
        StartDevice("iohpeer", kTgt, kDevId);
        // A fatal assertion inside StartDevice leaves that function alone, so its failure has to
        // be tested here. Going on would build combs on a device that did not start.
        if (HasFatalFailure()) {
            return;
        }
        // This is set before elock_Init and the combs. With 2048 LBs in a tooth, 256 locks come to
        // 8 LBs for one lock, which is the length of the I/Os the lock tests hold.
        tgtInitParam_G.elockNumberOfLocksInTooth = 256;
        elock_Init(cont_GetElock(pCont), 4);
        bElock_ = TRUE;
        BOOL bRes = FALSE;
        // An ASSERT in this lambda leaves the lambda but not SetUp, which is why the result is
        // carried out in bRes and asserted again below.
        kavUmt_Run([&] {
            contCombMngr_CombInit(nullptr, &cc_, pCont, kDevId, kComb, kPeer, 0, 1, FALSE);
            bRes = raidComb_AllocComb(&cc_.raidComb, kComb, kDevId, &phy_, pDev_, &contDev_, FALSE);
            if (bRes) {
                phyComb_AllocCombDone(&cc_.raidComb.phyComb, &phy_);
                // The handlers look the comb up by id in the root object's table, so it goes
                // through the table's whole sequence: AddStart, which gives null for a new id,
                // AddSyncDone, which hands over the comb with its lock and hash record, then
                // AddDone.
                ASSERT_EQ(contObj_AddStart(&pCont->objs, kComb, CONT_OBJ_TYPE__COMB), nullptr);
                contObj_AddSyncDone(&pCont->objs, &cc_.lists.accessLock, kComb, CONT_OBJ_TYPE__COMB, &cc_,
                                    &cc_.lists.hashRecord);
                contObj_AddDone(&pCont->objs, &cc_.lists.accessLock, kComb, CONT_OBJ_TYPE__COMB);
            }
        });
        ASSERT_TRUE(bRes);
        bCc_ = TRUE;
        // The sender's comb lies on the same phy_, pDev_ and contDev_ as the registered one. The
        // two have tooth lists and logs of their own, but an error state put on contDev_ belongs
        // to the device they share.
        ASSERT_TRUE(raidTest_PlaceComb(pCont, &comb_, kSender, kPeer, kDevId, &phy_, pDev_, &contDev_, kGen));
        bComb_ = TRUE;
        // Secondary is the starting role because most handlers serve the primary's requests and
        // refuse a comb that is primary itself. Tests of the primary's side call Role again.
        Role(COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL);

        peer_.Start(kPeer);
        NetRecvGrpCallback cb = kavPeer_GroupCallbacks(kavPeer_DropNotif, Ignore, KavTestPeer::Response,
                                                       KavTestPeer::Done);
        // self_ is this process's end of the loopback, under kTgt, and peer_ is the other end,
        // under kPeer. The port is known once peer_ has started, so the connection is made after
        // it.
        kavTestPeer_InitNode(&self_, kTgt, cb, 0);
        hCon_ = self_.Connect(kPeer, NET_OWNER_TYPE__TGT, peer_.port);
        ASSERT_NE(hCon_, NET_CON__INVALID_HCON);
        // From here the raid code's requests to kPeer travel over hCon_. TearDown takes this
        // redirection back before it stops the node that owns the connection.
        raidTest_UsePeerCon(&self_.net, hCon_, kPeer);
    }
    // Undoes SetUp from the top: first the network, so that no handler served by peer_ still runs
    // on a comb, then the combs, the head and the device, then the extent locks the combs used,
    // and the seam after the device has stopped.
    void TearDown() override
    {
        Cont *pCont = env_.RootObj();
        // A test that ended early may have left the failure on, which would then hit whatever the
        // teardown still writes.
        failToothMap_G = false;
        raid_SetPeerConOps(nullptr);
        EXPECT_TRUE(kavTestPeer_StopNode(&self_, {hCon_}));
        EXPECT_TRUE(peer_.Stop());
        kavUmt_Run([&] {
            if (bCc_) {
                // The comb leaves the table before it is destroyed, so that a lookup cannot find a
                // comb being freed. The removal returns the object it took out, which must be this
                // very one.
                EXPECT_EQ(contObj_Rem(&pCont->objs, kComb, CONT_OBJ_TYPE__COMB), &cc_);
                raidComb_PrepareDestroy(&cc_.raidComb);
                raidComb_FreeComb(&cc_.raidComb, &phy_);
                contCombMngr_CombDestroy(nullptr, &cc_);
            }
            raidTest_StopComb(&comb_, bComb_, &phy_);
            head_.Destroy(pCont);
            raidTest_StopDevice(&phy_, bPhy_, &file_, bFile_, pDev_);
        });
        if (bElock_) {
            elock_Destroy(cont_GetElock(pCont));
        }
        file_SetIoSeam(nullptr, nullptr);
        raidTest_StopRecordingReports(pCont);
        unlink(path_.c_str());
    }
    // Requests that reach self_ get no answer, but the callback has been given their buffer and
    // has to free it.
    static void Ignore(HNetCon, void *, PNetRpcData pReq) { kavPeer_FreeBuffer(nullptr, 0, &pReq->iov); }

    // The comb the handlers find under kComb, which plays the partner in the round trips. The
    // inherited comb_ is the sender's, and plays the primary there.
    RaidComb *Here() { return &cc_.raidComb; }
    // The comb here: its role, its partner's state, generation kGen, the
    // manager link alive and the device without error.
    void Role(CombState state, CombRAIDState partner)
    {
        // Role, generation and partner state change together under the comb's lock, so that no
        // handler sees a mix. The generation goes back to kGen each time, which undoes one adopted
        // from an earlier request.
        RaidComb *pComb = Here();
        kavUmt_Run([&] {
            raidComb_LockComb(pComb);
            pComb->combState = state;
            pComb->combGenNum = kGen;
            raidComb_SetCombState(pComb, pComb->pRebuild, partner, FALSE);
            pComb->pRebuild->bIsProtValid = TRUE;
            raidComb_UnlockComb(pComb);
        });
        // Role also clears the device error and the block, so a test that wants either must set it
        // after calling Role, not before.
        contDev_.deviceErrorState = 0;
        Unblock();
    }
    void Unblock() { raidTest_UnblockManagerLink(env_.RootObj()); }
    // Sets the flag itself, so that a case is blocked at once and does not wait for the manager
    // link to go silent. Unblock, and so Role too, takes it back.
    void Block() { env_.RootObj()->rud.kalive.bBlocked = TRUE; }
    void DeviceError() { contDev_.deviceErrorState = CONT_DEV_STATE__WRITE_ERROR; }

    // Versions at a position of pComb, on the device; their tooth indexes.
    std::vector<PhyToothIndex> Local(RaidComb *pComb, UINT32 pos, const std::vector<VtoOnDev> &teeth)
    {
        // Returns the indexes in the order of the given versions, so that teeth[0] belongs to the
        // first one. The teeth are on the device when this returns, which means it writes and
        // needs a working tooth map: call it before setting failToothMap_G and before zeroing
        // mapWrites_G.
        std::vector<PhyToothIndex> out;
        kavUmt_Run([&] {
            for (const VtoOnDev &v : teeth) {
                UINT32 update = 0;
                // The list changes under the comb's lock, and the hardening, which does device
                // I/O, runs after the lock is released. The update number from the allocation is
                // what ties the two together.
                raidComb_LockComb(pComb);
                const PhyToothIndex t =
                    phyComb_AllocToothWithTime(&pComb->phyComb, pTree_, pos << 11, v.vtoId, v.time, &update);
                raidComb_UnlockComb(pComb);
                ASSERT_NE(t, PHY_TOOTH_INDEX__INVALID);
                ASSERT_TRUE(phyDev_HardenTeeth(pDev_, update, &t, 1));
                out.push_back(t);
            }
        });
        return out;
    }
    std::vector<VtoOnDev> Stamps(RaidComb *pComb, UINT32 pos = kPos)
    {
        // The buffer has room for the longest list a position can have and is then cut to the
        // count read. Callers compare whole vectors, so the order of the versions is checked as
        // well as their presence.
        std::vector<VtoOnDev> out(PHY_COMB__MAX_TEETH_PER_POS);
        UINT32 n = 0;
        kavUmt_Run([&] { n = phyComb_ReadToothList(&pComb->phyComb, pos << 11, out.data()); });
        out.resize(n);
        return out;
    }
    // A tooth of another position freed onto the comb's pending list.
    void Pending(RaidComb *pComb)
    {
        // Position 7 is used by no test for its own teeth, so the pending entry leaves the lists
        // and logs at kPos and kPos + 1 as they are. The tooth is first made and hardened, then
        // freed without hardening, which is what puts it on the pending list.
        const PhyToothIndex t = Local(pComb, 7, {kB})[0];
        kavUmt_Run([&] {
            raidComb_LockComb(pComb);
            EXPECT_EQ(raidComb_FreeToothPending(pComb, pTree_, 7u << 11, t), MOS_RC__SUCCESS);
            raidComb_UnlockComb(pComb);
        });
        ASSERT_TRUE(raidComb_HasPendingFreeList(pComb));
    }
    void Dirty(RaidComb *pComb, PhyToothIndex t, PhyDevDrlType type)
    {
        // Marks the whole tooth, from LB 0 for PHY_DEV__TOOTH_LBS. It takes a tooth index, while
        // Clean below asks by position.
        kavUmt_Run([&] { ASSERT_TRUE(phyComb_SetDirty(&pComb->phyComb, t, type, 0, PHY_DEV__TOOTH_LBS)); });
    }
    bool Clean(RaidComb *pComb, PhyDevDrlType type, UINT32 pos)
    {
        BOOL b = FALSE;
        // True when the log of this type has no dirty bit in the whole tooth at pos; a single set
        // bit makes it false. With several versions at the position, one dirty version is enough,
        // as when just A is marked among A, B and C.
        kavUmt_Run([&] { b = phyComb_IsRangeDrlReset(&pComb->phyComb, type, pos, 1, 0, PHY_DEV__TOOTH_LBS); });
        return b;
    }
    // Runs the body on self_'s own workers and returns when it has ended, so the callers read the
    // results it stored by reference straight afterwards.
    template <typename Body> void InNet(Body body) { kavPeer_RunInUmt(&self_.workers.base, body); }
    // The peer records requests of every type in one list. This picks one type and keeps their
    // order of arrival.
    std::vector<KavTestPeerRequest> Requests(UINT32 type)
    {
        std::vector<KavTestPeerRequest> out;
        for (const KavTestPeerRequest &r : peer_.Requests()) {
            if (r.type == type) {
                out.push_back(r);
            }
        }
        return out;
    }

    // The peer serves type with fn, as the data path of a server holding
    // the sender's comb under kComb would: fn gets the request with its
    // comb id rewritten and answers the code and the reply's bytes.
    void Serve(UINT32 type, std::function<KavTestPeerAnswer(std::vector<UINT8> &)> fn)
    {
        // fn is captured by value because the handler is called long after Serve has returned.
        // Whatever fn itself captures by reference must live until the peer stops.
        peer_.Handle(type, [fn](const KavTestPeerRequest &r) {
            std::vector<UINT8> body = r.body;
            // The comb id is the first field of these requests, so it can be replaced without
            // knowing the record: 0x120002 as sent becomes 0x120001, under which the comb is
            // registered. A body too short to hold an id is passed on unchanged.
            if (body.size() >= sizeof(CombId)) {
                memcpy(body.data(), &kComb, sizeof(kComb));
            }
            return fn(body);
        });
    }

    KavTestHead head_;
    ContVtree *pContTree_ = nullptr;
    // The registered comb with the locks and list links the root object needs. It is a plain
    // member, so TearDown has to take it out of the table before the fixture goes away.
    ContComb cc_{};
    BOOL bCc_ = FALSE;
    BOOL bElock_ = FALSE;
    KavTestPeer peer_;
    KavPeerNode self_;
    HNetCon hCon_ = NET_CON__INVALID_HCON;
};

// ---- Record checks ---------------------------------------------------------------------

template <typename Rec> std::vector<UINT8> Bytes(const Rec &rec)
{
    // Copies the record as it lies in memory, which is also its form on the wire. The builders
    // below start from zeroed records, so fields they don't set go out as zero.
    std::vector<UINT8> out(sizeof(rec));
    memcpy(out.data(), &rec, sizeof(rec));
    return out;
}

TgtReq_ReadCombDrl ReadDrl(UINT32 bAllTeeth)
{
    TgtReq_ReadCombDrl r = {};
    r.combId = kComb;
    r.combGenNum = kGen;
    r.bAllTeeth = bAllTeeth;
    return r;
}
TgtReq_CleanToothList CleanReq(UINT32 offsetInComb, const std::vector<VtoOnDev> &teeth, CombGenNum gen = kGen)
{
    TgtReq_CleanToothList r = {};
    r.combId = kComb;
    r.offsetInComb = offsetInComb;
    // The count is that of the list given, even when the list is longer than the table. The
    // copying stops at the table's end, so 33 teeth give a record that claims 33 and carries 32,
    // which is what the count check has to catch.
    r.numOfTeeth = (UINT32)teeth.size();
    for (size_t i = 0; i < teeth.size() && i < RAID__TOOTH_LIST_MAX_TEETH; i++) {
        r.vtoBuf[i] = teeth[i];
    }
    r.combGenNum = gen;
    return r;
}
// A 2234 request: header, then the stamps; numOfTeeth may lie.
std::vector<UINT8> SyncedReq(UINT32 offsetInComb, const std::vector<VtoOnDev> &teeth, UINT32 numOfTeeth,
                             UINT8 zeroRefs = 0, CombGenNum gen = kGen)
{
    // Only the count comes from numOfTeeth; the length comes from the stamps really appended. {kA}
    // with a count of 2 thus gives one stamp of 8 bytes where the header promises two.
    TgtReq_SyncedCleanToothList h = {};
    h.combId = kComb;
    h.offsetInComb = offsetInComb;
    h.numOfTeeth = numOfTeeth;
    h.combGenNum = gen;
    h.bHardenRemote = 1;
    // One bit for each stamp, the first stamp in the most significant bit: 0x80 marks the first as
    // unused, and 0x40 would mark the second.
    h.zeroRefs[0] = zeroRefs;
    std::vector<UINT8> out = Bytes(h);
    for (const VtoOnDev &v : teeth) {
        const UINT8 *p = reinterpret_cast<const UINT8 *>(&v);
        out.insert(out.end(), p, p + sizeof(v));
    }
    return out;
}
// The form for honest requests: the count is taken from the list, so that count and length agree.
std::vector<UINT8> SyncedReq(UINT32 offsetInComb, const std::vector<VtoOnDev> &teeth)
{
    return SyncedReq(offsetInComb, teeth, (UINT32)teeth.size());
}
TgtReq_SpareToothNotif SpareReq(UINT32 offsetInComb, CombGenNum gen = kGen)
{
    TgtReq_SpareToothNotif r = {};
    r.combId = kComb;
    r.offsetInComb = offsetInComb;
    r.combGenNum = gen;
    return r;
}
TgtReq_GetToothList ToothListReq(UINT32 offsetInComb)
{
    TgtReq_GetToothList r = {};
    r.combId = kComb;
    r.combGenNum = kGen;
    r.offsetInComb = offsetInComb;
    return r;
}

// What no comb can take is refused with 11 before anything is acquired:
// positions that are no tooth start or lie past the comb, counts past their
// tables, a 2234 whose length disagrees with its count, and the old log
// request asking for all teeth.
TEST(IohPeerRecord, RecordsNoCombCanTakeAreInvalid)
{
    std::vector<VtoOnDev> many(65, kB);
    // The first offset past the comb, so a check that compares with "greater than" in place of "at
    // least" would let it through.
    const UINT32 pastComb = combSizeInLbs_g;
    std::vector<UINT8> shortSynced = SyncedReq(0, {kA, kB});
    // One byte short of two stamps: the count says 2, and 15 of the 16 bytes follow the header.
    shortSynced.pop_back();
    const struct {
        const char *name;
        UINT32 type;
        std::vector<UINT8> rec;
        Mos_RC rc;
    } cases[] = {
        {"2201", TGT_MSG_TYPE__READ_COMB_BM, Bytes(ReadDrl(0)), MOS_RC__SUCCESS},
        {"2201 with bAllTeeth", TGT_MSG_TYPE__READ_COMB_BM, Bytes(ReadDrl(1)), MOS_RC__INVALID},
        {"2227 with bAllTeeth", TGT_MSG_TYPE__READ_COMB_FINE_DRL, Bytes(ReadDrl(1)), MOS_RC__SUCCESS},
        {"2113 at a tooth start", TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, Bytes(CleanReq(kOffset, {kA, kB})),
         MOS_RC__SUCCESS},
        {"2113 inside a tooth", TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, Bytes(CleanReq(kOffset + 8, {kA})),
         MOS_RC__INVALID},
        {"2113 past the comb", TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, Bytes(CleanReq(pastComb, {kA})),
         MOS_RC__INVALID},
        {"2113 of 32 teeth", TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST,
         Bytes(CleanReq(0, std::vector<VtoOnDev>(32, kB))), MOS_RC__SUCCESS},
        {"2113 of 33 teeth", TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST,
         Bytes(CleanReq(0, std::vector<VtoOnDev>(33, kB))), MOS_RC__INVALID},
        {"2234", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, SyncedReq(kOffset, {kA, kB}), MOS_RC__SUCCESS},
        {"2234 of no teeth", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, SyncedReq(kOffset, {}), MOS_RC__SUCCESS},
        {"2234 of 64 teeth", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST,
         SyncedReq(kOffset, std::vector<VtoOnDev>(64, kB)), MOS_RC__SUCCESS},
        {"2234 of 65 teeth", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, SyncedReq(kOffset, many), MOS_RC__INVALID},
        {"2234 counting more than it carries", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, SyncedReq(kOffset, {kA}, 2),
         MOS_RC__INVALID},
        {"2234 counting fewer than it carries", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST,
         SyncedReq(kOffset, {kA, kB}, 1), MOS_RC__INVALID},
        {"2234 cut inside a stamp", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, shortSynced, MOS_RC__INVALID},
        {"2234 header cut", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST,
         std::vector<UINT8>(sizeof(TgtReq_SyncedCleanToothList) - 1, 0), MOS_RC__INVALID},
        {"2234 inside a tooth", TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, SyncedReq(kOffset + 2047, {kA}),
         MOS_RC__INVALID},
        {"2235", TGT_MSG_TYPE__SPARE_TOOTH_NOTIF, Bytes(SpareReq(kOffset)), MOS_RC__SUCCESS},
        {"2235 inside a tooth", TGT_MSG_TYPE__SPARE_TOOTH_NOTIF, Bytes(SpareReq(kOffset + 1024)), MOS_RC__INVALID},
        {"2235 past the comb", TGT_MSG_TYPE__SPARE_TOOTH_NOTIF, Bytes(SpareReq(pastComb)), MOS_RC__INVALID},
        {"2226 inside a tooth", TGT_MSG_TYPE__READ_TOOTH_LIST, Bytes(ToothListReq(kOffset + 8)), MOS_RC__SUCCESS},
        {"2226 past the comb", TGT_MSG_TYPE__READ_TOOTH_LIST, Bytes(ToothListReq(pastComb)), MOS_RC__INVALID},
    };
    // The check sees the type and the bytes alone, so no comb or device is set up for it. Note the
    // difference between types: an offset of 6152 is invalid for 2113 and 2235, which must name a
    // tooth start, but valid for 2226, where any offset inside the position will do.
    for (const auto &c : cases) {
        EXPECT_EQ(ioh_CheckPeerRecord(c.type, c.rec.data(), (UINT32)c.rec.size()), c.rc) << c.name;
    }
}

// ---- Refusals ---------------------------------------------------------------------------

// One refusal: the state it needs, the call and its code (a handler's
// FALSE counts as the 20 the data path answers for it).
struct Refusal {
    const char *name;
    // Takes the base fixture because this struct comes before the class that has the arranging
    // methods; the lambdas cast it back.
    std::function<void(IohPeerTest *)> arrange;
    std::function<Mos_RC(Cont *)> act;
    Mos_RC rc;
};

Mos_RC AsRc(BOOL b)
{
    return b ? MOS_RC__SUCCESS : MOS_RC__IO_HARD_ERROR;
}

// The lambdas of the table reach the fixture through a pointer, and C++ does not let them call the
// protected helpers of the base that way. These public methods wrap them, and fix the order in
// which the helpers must be called.
class IohPeerRefusal : public IohPeerTest {
public:
    void AsPrimary() { Role(COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL); }
    void AsBlocked() { Block(); }
    void AsDeviceError() { DeviceError(); }
    // The failure is switched on last, because Pending hardens a new tooth itself and would fail
    // with it. Something must be pending, since a hardening with an empty list writes nothing and
    // could not fail.
    void AsPendingHardenFails()
    {
        Pending(Here());
        failToothMap_G = true;
    }
    // A hardening request with nothing pending succeeds whatever the role, so the refusal of a
    // primary shows only when a tooth is waiting. The same holds for the blocked and the
    // old-generation cases below.
    void AsPendingPrimary()
    {
        Pending(Here());
        AsPrimary();
    }
    void AsPendingBlocked()
    {
        Pending(Here());
        Block();
    }
    void AsPending() { Pending(Here()); }
};

// Each refusal answers its code and leaves the comb as it was: its teeth,
// its logs and its generation.
TEST_F(IohPeerRefusal, EveryHandlerRefusesInItsOrderAndChangesNothing)
{
    // All three versions are there so that a clean that ran by mistake would show: the requests
    // below that pass an empty list would free them all.
    const std::vector<PhyToothIndex> teeth = Local(Here(), kPos, {kA, kB, kC});
    // Marked on A's tooth, this keeps the position's ACTIVE log dirty through the whole table, so
    // a reset that went through against its refusal would be noticed.
    Dirty(Here(), teeth[0], PHY_DEV_DRL_TYPE__ACTIVE);
    const CombId other = kComb + 0x10;
    auto none = [](IohPeerTest *) {};
    auto primary = [](IohPeerTest *p) { static_cast<IohPeerRefusal *>(p)->AsPrimary(); };
    auto blocked = [](IohPeerTest *p) { static_cast<IohPeerRefusal *>(p)->AsBlocked(); };
    auto devErr = [](IohPeerTest *p) { static_cast<IohPeerRefusal *>(p)->AsDeviceError(); };
    auto hardenFails = [](IohPeerTest *p) { static_cast<IohPeerRefusal *>(p)->AsPendingHardenFails(); };
    // Each of these helpers returns a closure that builds its request afresh when called, so a
    // table row carries just the id and generation that matter to it.
    auto readDrl = [](CombId id, CombGenNum gen) {
        return [id, gen](Cont *pCont) {
            TgtReq_ReadCombDrl r = ReadDrl(0);
            r.combId = id;
            r.combGenNum = gen;
            std::unique_ptr<TgtRsp_ReadCombFineDrl> rsp(new TgtRsp_ReadCombFineDrl{});
            return AsRc(ioh_ReadCombDrl(pCont, &r, rsp.get(), TRUE));
        };
    };
    auto resetDrl = [](CombId id, CombGenNum gen) {
        return [id, gen](Cont *pCont) {
            TgtReq_ResetCombDrl r = {};
            r.combId = id;
            r.combGenNum = gen;
            return AsRc(ioh_ResetCombDrl(pCont, &r));
        };
    };
    auto nextTooth = [](CombId id, CombGenNum gen) {
        return [id, gen](Cont *pCont) {
            TgtReq_GetNextTooth r = {};
            r.combId = id;
            r.combGenNum = gen;
            r.toothIndex = RAID_COPY__NO_TOOTH_INDEX;
            TgtRsp_GetNextTooth rsp;
            // An invalid connection is enough, since these cases are refused before there is a
            // tooth to push to the requester.
            return ioh_GetCombNextTooth(pCont, &r, &rsp, NET_CON__INVALID_HCON);
        };
    };
    auto toothList = [](CombId id, UINT32 offset) {
        return [id, offset](Cont *pCont) {
            TgtReq_GetToothList r = ToothListReq(offset);
            r.combId = id;
            TgtRsp_GetToothList rsp;
            return ioh_ReadToothList(pCont, &r, &rsp);
        };
    };
    auto clean = [](CombId id, TgtReq_CleanToothList r) {
        // The record is captured by value and the call writes the id into its copy, which is why
        // the lambda is mutable.
        return [id, r](Cont *pCont) mutable {
            r.combId = id;
            return ioh_CleanToothList(pCont, &r);
        };
    };
    auto synced = [](CombId id, std::vector<UINT8> req) {
        return [id, req](Cont *pCont) mutable {
            // The request is raw bytes here, and the id is its first field, so it is overwritten
            // in place. The count and length that the row chose stay as they are.
            memcpy(req.data(), &id, sizeof(id));
            // Room for the largest reply, the header and RAID__SYNC_MAX_TEETH stamps, because the
            // handler gets no length for its buffer.
            std::vector<UINT8> rsp(sizeof(TgtRsp_SyncedCleanToothList) + RAID__SYNC_MAX_TEETH * sizeof(VtoOnDev));
            return ioh_HandleSyncedCleanToothListReq(
                pCont, reinterpret_cast<const TgtReq_SyncedCleanToothList *>(req.data()),
                reinterpret_cast<TgtRsp_SyncedCleanToothList *>(rsp.data()));
        };
    };
    auto allowed = [](CombId id) {
        return [id](Cont *pCont) {
            TgtReq_IsSpareToothNotifAllowed r = {};
            r.combId = id;
            r.maxPendDelGen = 1;
            r.tgtId = kPeer;
            return ioh_IsSpareToothNotifAllowed(pCont, &r);
        };
    };
    auto harden = [](CombId id, CombGenNum gen) {
        return [id, gen](Cont *pCont) {
            TgtReq_HardenPendingFreeTeeth r = {};
            r.combId = id;
            r.combGenNum = gen;
            return ioh_HardenPendingFreeTeeth(pCont, &r);
        };
    };
    const Refusal cases[] = {
        {"2227 no comb", none, readDrl(other, kGen), MOS_RC__IO_HARD_ERROR},
        {"2227 primary", primary, readDrl(kComb, kGen), MOS_RC__IO_HARD_ERROR},
        {"2227 device error", devErr, readDrl(kComb, kGen), MOS_RC__IO_HARD_ERROR},
        {"2227 harden fails", hardenFails, readDrl(kComb, kGen), MOS_RC__IO_HARD_ERROR},
        {"2202 no comb", none, resetDrl(other, kGen), MOS_RC__IO_HARD_ERROR},
        {"2202 primary", primary, resetDrl(kComb, kGen), MOS_RC__IO_HARD_ERROR},
        {"2202 blocked", blocked, resetDrl(kComb, kGen), MOS_RC__IO_HARD_ERROR},
        {"2202 device error", devErr, resetDrl(kComb, kGen), MOS_RC__IO_HARD_ERROR},
        {"2202 old generation", none, resetDrl(kComb, kGen - 1), MOS_RC__IO_HARD_ERROR},
        {"2202 harden fails", hardenFails, resetDrl(kComb, kGen), MOS_RC__IO_HARD_ERROR},
        {"2218 no comb", none, nextTooth(other, kGen), MOS_RC__ERROR},
        {"2218 blocked", blocked, nextTooth(kComb, kGen), MOS_RC__IO_FAULT_BLOCKED},
        {"2218 old generation", none, nextTooth(kComb, kGen - 1), MOS_RC__IO_FAULT_WRONG_COMB_GEN},
        {"2226 no comb", none, toothList(other, kOffset), MOS_RC__IO_FAULT_NO_COMB},
        {"2226 primary", primary, toothList(kComb, kOffset), MOS_RC__IO_FAULT_NOT_SEC},
        {"2226 past the comb", none, toothList(kComb, combSizeInLbs_g), MOS_RC__INVALID},
        {"2226 harden fails", hardenFails, toothList(kComb, kOffset), MOS_RC__IO_HARD_ERROR},
        {"2113 no comb", none, clean(other, CleanReq(kOffset, {})), MOS_RC__IO_FAULT_NO_COMB},
        {"2113 primary", primary, clean(kComb, CleanReq(kOffset, {})), MOS_RC__IO_FAULT_NOT_SEC},
        {"2113 inside a tooth", none, clean(kComb, CleanReq(kOffset + 8, {})), MOS_RC__INVALID},
        {"2113 of 33 teeth", none, clean(kComb, CleanReq(kOffset, std::vector<VtoOnDev>(33, kB))), MOS_RC__INVALID},
        {"2113 blocked", blocked, clean(kComb, CleanReq(kOffset, {})), MOS_RC__IO_FAULT_BLOCKED},
        {"2113 old generation", none, clean(kComb, CleanReq(kOffset, {}, kGen - 1)),
         MOS_RC__IO_FAULT_WRONG_COMB_GEN},
        {"2234 no comb", none, synced(other, SyncedReq(kOffset, {})), MOS_RC__IO_FAULT_NO_COMB},
        {"2234 inside a tooth", none, synced(kComb, SyncedReq(kOffset + 8, {})), MOS_RC__INVALID},
        {"2234 past the comb", none, synced(kComb, SyncedReq(combSizeInLbs_g, {})), MOS_RC__INVALID},
        {"2234 of 65 teeth", none, synced(kComb, SyncedReq(kOffset, {}, 65)), MOS_RC__INVALID},
        {"2234 primary", primary, synced(kComb, SyncedReq(kOffset, {})), MOS_RC__IO_FAULT_NOT_SEC},
        {"2234 blocked", blocked, synced(kComb, SyncedReq(kOffset, {})), MOS_RC__IO_FAULT_BLOCKED},
        {"2234 old generation", none, synced(kComb, SyncedReq(kOffset, {}, 0, 0, kGen - 1)),
         MOS_RC__IO_FAULT_WRONG_COMB_GEN},
        {"2236 no comb", none, allowed(other), MOS_RC__IO_FAULT_NO_COMB},
        {"2236 secondary", none, allowed(kComb), MOS_RC__IO_FAULT_NOT_PRI},
        {"2237 no comb", none, harden(other, kGen), MOS_RC__IO_FAULT_NO_COMB},
        {"2237 primary", [](IohPeerTest *p) { static_cast<IohPeerRefusal *>(p)->AsPendingPrimary(); },
         harden(kComb, kGen), MOS_RC__IO_FAULT_NOT_SEC},
        {"2237 blocked", [](IohPeerTest *p) { static_cast<IohPeerRefusal *>(p)->AsPendingBlocked(); },
         harden(kComb, kGen), MOS_RC__IO_FAULT_BLOCKED},
        {"2237 old generation", [](IohPeerTest *p) { static_cast<IohPeerRefusal *>(p)->AsPending(); },
         harden(kComb, kGen - 1), MOS_RC__IO_FAULT_WRONG_COMB_GEN},
        {"2237 harden fails", hardenFails, harden(kComb, kGen), MOS_RC__IO_HARD_ERROR},
    };
    Cont *pCont = env_.RootObj();
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same state: secondary, generation 9, unblocked and no device
        // error. The failure flag has to be off too before arrange, which may harden a tooth of
        // its own.
        Role(COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL);
        failToothMap_G = false;
        c.arrange(this);
        // Starts as a code that no case expects, so a call that never ran cannot pass for a
        // refusal.
        Mos_RC rc = MOS_RC__ILLEGAL;
        InNet([&] { rc = c.act(pCont); });
        EXPECT_EQ(rc, c.rc);
        // Switched off before the checks and the cleanup, because the hardening at the end of the
        // loop must succeed. A tooth left pending would leak into the next case and could change
        // which check it meets.
        failToothMap_G = false;
        EXPECT_EQ(Stamps(Here()), (std::vector<VtoOnDev>{kA, kB, kC}));
        EXPECT_FALSE(Clean(Here(), PHY_DEV_DRL_TYPE__ACTIVE, kPos));
        EXPECT_EQ(Here()->combGenNum, kGen);
        // Whatever was pending is hardened before the next case.
        contDev_.deviceErrorState = 0;
        kavUmt_Run([&] { EXPECT_EQ(raidComb_HardenPendingFreeListIfNeeded(Here()), MOS_RC__SUCCESS); });
    }
    // A push of a tooth would be the visible trace of a tooth walk that went on after its refusal.
    EXPECT_TRUE(Requests(TGT_MSG_TYPE__IO_WRITE_SEC_COPY).empty());
}

// A spare-tooth notice that does not hold is dropped: nothing is cleaned,
// nothing sent, and a newer generation is not adopted from it.
TEST_F(IohPeerTest, ASpareToothNoticeThatDoesNotHoldIsDropped)
{
    // A belongs to nobody since its snapshot was deleted, so a clean that really ran would drop
    // it. Finding {A, B} unchanged is therefore proof that none did.
    Local(Here(), kPos, {kA, kB});
    // The peer would answer if asked. The empty request list at the end then means that nothing
    // was sent.
    peer_.Answer(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, {MOS_RC__SUCCESS, {}, 0, false});
    const struct {
        const char *name;
        CombState state;
        bool bBlocked;
        TgtReq_SpareToothNotif rec;
    } cases[] = {
        {"no comb", COMB_STATE__PRIMARY, false, [] {
             TgtReq_SpareToothNotif r = SpareReq(kOffset);
             r.combId = kComb + 0x10;
             return r;
         }()},
        {"inside a tooth", COMB_STATE__PRIMARY, false, SpareReq(kOffset + 8)},
        {"past the comb", COMB_STATE__PRIMARY, false, SpareReq(combSizeInLbs_g)},
        {"secondary", COMB_STATE__SECONDARY, false, SpareReq(kOffset)},
        {"blocked", COMB_STATE__PRIMARY, true, SpareReq(kOffset)},
        {"older generation", COMB_STATE__PRIMARY, false, SpareReq(kOffset, kGen - 1)},
        {"newer generation", COMB_STATE__PRIMARY, false, SpareReq(kOffset, kGen + 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Role(c.state, COMB_RAID_STATE__NORMAL);
        // After Role, which would lift the block again.
        if (c.bBlocked) {
            Block();
        }
        // The notice has no result to check, so the case is judged by what it leaves behind: the
        // generation, the list and the peer's requests.
        InNet([&] { ioh_HandleSpareToothNotif(env_.RootObj(), &c.rec); });
        EXPECT_EQ(Here()->combGenNum, kGen);
        EXPECT_EQ(Stamps(Here()), (std::vector<VtoOnDev>{kA, kB}));
    }
    EXPECT_TRUE(peer_.Requests().empty());
}

// ---- The work ---------------------------------------------------------------------------

// A log read hardens what is pending first, then lists the merged logs:
// REBUILD folded into ACTIVE and cleared, finely or by whole teeth.
TEST_F(IohPeerTest, ALogReadListsTheMergedLogsAfterHardening)
{
    for (BOOL bFine : {TRUE, FALSE}) {
        SCOPED_TRACE(bFine);
        // The second round uses the next position because the first leaves ACTIVE dirty at kPos,
        // and the checks at the end need a position that was untouched before.
        const PhyToothIndex t = Local(Here(), kPos + (bFine ? 0 : 1), {kB})[0];
        Dirty(Here(), t, PHY_DEV_DRL_TYPE__REBUILD);
        Pending(Here());
        std::unique_ptr<TgtRsp_ReadCombFineDrl> rsp(new TgtRsp_ReadCombFineDrl{});
        const TgtReq_ReadCombDrl req = ReadDrl(0);
        BOOL bRes = FALSE;
        InNet([&] { bRes = ioh_ReadCombDrl(env_.RootObj(), &req, rsp.get(), bFine); });
        EXPECT_TRUE(bRes);
        EXPECT_FALSE(raidComb_HasPendingFreeList(Here()));
        ASSERT_GE(rsp->numOfBits, 1u);
        bool bListed = false;
        // The reply may hold other entries, such as the first round's tooth, still dirty in ACTIVE
        // when the second round reads. The tooth is therefore searched for by position and version
        // and not expected at a fixed index.
        for (UINT32 i = 0; i < rsp->numOfBits; i++) {
            bListed |= rsp->data[i].data.toothInComb == kPos + (bFine ? 0u : 1u) && rsp->data[i].data.devVto == kB;
        }
        EXPECT_TRUE(bListed);
        EXPECT_TRUE(Clean(Here(), PHY_DEV_DRL_TYPE__REBUILD, kPos + (bFine ? 0 : 1)));
        EXPECT_FALSE(Clean(Here(), PHY_DEV_DRL_TYPE__ACTIVE, kPos + (bFine ? 0 : 1)));
    }
}

// The reset clears ACTIVE for a request of the comb's generation or a newer
// one, which the comb adopts.
TEST_F(IohPeerTest, ALogResetClearsTheActiveLogAndAdoptsANewerGeneration)
{
    const PhyToothIndex t = Local(Here(), kPos, {kB})[0];
    // First 9, the comb's own generation, then 10, which the comb takes over. The order matters:
    // once at 10, the comb would refuse 9 as old.
    for (CombGenNum gen : {kGen, kGen + 1}) {
        // Marked anew in each round, since the reset before has cleared it and a second reset
        // would otherwise have nothing to prove.
        Dirty(Here(), t, PHY_DEV_DRL_TYPE__ACTIVE);
        TgtReq_ResetCombDrl req = {};
        req.combId = kComb;
        req.combGenNum = gen;
        BOOL bRes = FALSE;
        InNet([&] { bRes = ioh_ResetCombDrl(env_.RootObj(), &req); });
        EXPECT_TRUE(bRes);
        EXPECT_TRUE(Clean(Here(), PHY_DEV_DRL_TYPE__ACTIVE, kPos));
        EXPECT_EQ(Here()->combGenNum, gen);
    }
}

// The position's list, after the pending teeth are on the device; any
// offset inside the position names it.
TEST_F(IohPeerTest, AToothListReadAnswersThePositionsListAfterHardening)
{
    Local(Here(), kPos, {kA, kB});
    Pending(Here());
    // Offset 6144 + 100 = 6244, and 6244 >> 11 is again 3.
    const TgtReq_GetToothList req = ToothListReq(kOffset + 100);
    TgtRsp_GetToothList rsp;
    // Filled with a pattern so that entries the handler does not write stand out. The check of
    // vtoBuf[2] then shows that the table behind the two stamps was really zeroed.
    memset(&rsp, 0xEE, sizeof(rsp));
    Mos_RC rc = MOS_RC__ILLEGAL;
    InNet([&] { rc = ioh_ReadToothList(env_.RootObj(), &req, &rsp); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(raidComb_HasPendingFreeList(Here()));
    EXPECT_EQ(rsp.numOfTeeth, 2u);
    EXPECT_EQ(rsp.vtoBuf[0], kA);
    EXPECT_EQ(rsp.vtoBuf[1], kB);
    EXPECT_EQ(rsp.vtoBuf[2], (VtoOnDev{0, 0}));
}

// The one-way clean frees what the primary lacks and hardens it.
TEST_F(IohPeerTest, AOneWayCleanFreesWhatThePrimaryLacks)
{
    Local(Here(), kPos, {kA, kB, kC});
    // Generation 10 against the comb's 9: the request is accepted and the comb is at 10
    // afterwards.
    const TgtReq_CleanToothList req = CleanReq(kOffset, {kA, kB}, kGen + 1);
    Mos_RC rc = MOS_RC__ILLEGAL;
    // Counted from here, because making the three teeth has already written the map.
    mapWrites_G = 0;
    InNet([&] { rc = ioh_CleanToothList(env_.RootObj(), &req); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    // A stays although nobody sees it any more. This clean goes by the sender's list alone, which
    // names A; dropping unused versions is left to the synchronised one.
    EXPECT_EQ(Stamps(Here()), (std::vector<VtoOnDev>{kA, kB}));
    EXPECT_FALSE(raidComb_HasPendingFreeList(Here()));
    EXPECT_NE(mapWrites_G, 0);
    EXPECT_EQ(Here()->combGenNum, kGen + 1);
}

// The synchronised clean frees what the primary lacks (C) and what it marks
// unused (A, its first stamp: the most significant bit), and answers the
// rest in a reply of 80 + 8 n bytes.
TEST_F(IohPeerTest, ASynchronisedCleanAnswersWhatItKept)
{
    Local(Here(), kPos, {kA, kB, kC});
    // The list names A and B, and 0x80 marks the first, A, as unused by the primary. C goes
    // because it is not named and A because of its bit, which leaves B.
    const std::vector<UINT8> req = SyncedReq(kOffset, {kA, kB}, 2, 0x80);
    // The pattern shows whether the handler clears the header's padding itself, which must not
    // carry old memory to the other side.
    std::vector<UINT8> rsp(sizeof(TgtRsp_SyncedCleanToothList) + RAID__SYNC_MAX_TEETH * sizeof(VtoOnDev), 0xEE);
    Mos_RC rc = MOS_RC__ILLEGAL;
    InNet([&] {
        rc = ioh_HandleSyncedCleanToothListReq(env_.RootObj(),
                                               reinterpret_cast<const TgtReq_SyncedCleanToothList *>(req.data()),
                                               reinterpret_cast<TgtRsp_SyncedCleanToothList *>(rsp.data()));
    });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    TgtRsp_SyncedCleanToothList h;
    memcpy(&h, rsp.data(), sizeof(h));
    // One stamp kept, so the reply is 80 + 8 = 88 bytes long and the stamp starts right behind the
    // header.
    EXPECT_EQ(h.numOfTeeth, 1u);
    EXPECT_EQ(std::count(h.zeroPad, h.zeroPad + sizeof(h.zeroPad), 0), (long)sizeof(h.zeroPad));
    VtoOnDev kept;
    memcpy(&kept, rsp.data() + sizeof(h), sizeof(kept));
    EXPECT_EQ(kept, kB);
    EXPECT_EQ(Stamps(Here()), (std::vector<VtoOnDev>{kB}));
    EXPECT_FALSE(raidComb_HasPendingFreeList(Here()));
}

// On the primary a notice of its own generation runs the synchronised
// clean of the position with the partner, without asking it to harden.
TEST_F(IohPeerTest, ASpareToothNoticeRunsTheSynchronisedCleanOnThePrimary)
{
    Local(Here(), kPos, {kA, kB});
    Role(COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL);
    std::vector<UINT8> reply(sizeof(TgtRsp_SyncedCleanToothList) + sizeof(VtoOnDev), 0);
    const UINT32 one = 1;
    // The partner's answer by hand: the count 1 in the first field and B as the one stamp behind
    // the header. It says that the partner no longer has A.
    memcpy(reply.data(), &one, sizeof(one));
    memcpy(reply.data() + sizeof(TgtRsp_SyncedCleanToothList), &kB, sizeof(kB));
    // The answer must be in place before the notice is handled, because the handler sends its
    // request from within the call.
    peer_.Answer(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, {MOS_RC__SUCCESS, reply, 0, false});
    const TgtReq_SpareToothNotif rec = SpareReq(kOffset);
    InNet([&] { ioh_HandleSpareToothNotif(env_.RootObj(), &rec); });
    const std::vector<KavTestPeerRequest> sent = Requests(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST);
    ASSERT_EQ(sent.size(), 1u);
    TgtReq_SyncedCleanToothList h;
    ASSERT_GE(sent[0].body.size(), sizeof(h));
    memcpy(&h, sent[0].body.data(), sizeof(h));
    EXPECT_EQ(h.offsetInComb, kOffset);
    EXPECT_EQ(h.bHardenRemote, 0u);
    // A has gone from the primary's list too, since the partner's answer did not name it.
    EXPECT_EQ(Stamps(Here()), (std::vector<VtoOnDev>{kB}));
}

// The primary allows notices once its done-clean generation reached the
// one asked about.
TEST_F(IohPeerTest, NoticesAreAllowedOnceTheCombIsCleanUpToTheAskedGeneration)
{
    Role(COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL);
    // The comb is clean up to 2, so the answer is true while the asked generation is not above it:
    // 2 and 1 pass, 3 does not. The last case asks for 2 as well but comes from 0x7c, which is no
    // partner of this comb, and that is reported as not found and not as false.
    cc_.doneCleanGen = 2;
    const struct {
        UINT64 asked;
        TgtId from;
        Mos_RC rc;
    } cases[] = {{2, kPeer, MOS_RC__TRUE}, {1, kPeer, MOS_RC__TRUE}, {3, kPeer, MOS_RC__FALSE},
                 {2, kPeer + 1, MOS_RC__NOT_FOUND}};
    for (const auto &c : cases) {
        TgtReq_IsSpareToothNotifAllowed req = {};
        req.combId = kComb;
        req.maxPendDelGen = c.asked;
        req.tgtId = c.from;
        Mos_RC rc = MOS_RC__ILLEGAL;
        InNet([&] { rc = ioh_IsSpareToothNotifAllowed(env_.RootObj(), &req); });
        EXPECT_EQ(rc, c.rc) << c.asked << " from " << c.from;
    }
}

// Without pending teeth a hardening request succeeds at once, whatever the
// role and without waiting for the comb's writes; with them, a secondary
// puts them on the device.
TEST_F(IohPeerTest, AHardeningRequestWithNothingPendingNeedsNoLockNorRole)
{
    Role(COMB_STATE__PRIMARY, COMB_RAID_STATE__NORMAL);
    Elock *pElock = cont_GetElock(env_.RootObj());
    std::atomic<bool> bHeld{false}, bLetGo{false};
    // This thread holds a write lock on 8 LBs at position 3 while the request runs. Its wait has a
    // limit, so a failed test does not leave it hanging for good.
    HMosUmt_UThread hWriter = kavUmt_Spawn([&] {
        elockComb_Lock(&cc_.elockComb, pElock, TRUE, kOffset, 8);
        bHeld = true;
        kavUmt_WaitUntil([&] { return bLetGo.load(); }, 20000);
        elockComb_Unlock(&cc_.elockComb, pElock, TRUE, kOffset, 8);
    });
    // The lock must really be held before the request is made, otherwise the call would prove
    // nothing about waiting.
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return bHeld.load(); }));
    TgtReq_HardenPendingFreeTeeth req = {};
    req.combId = kComb;
    req.combGenNum = kGen;
    Mos_RC rc = MOS_RC__ILLEGAL;
    // bLetGo is set only after this call has returned. A handler that waited for the comb's writes
    // would thus stay here until the writer's own limit ran out.
    InNet([&] { rc = ioh_HardenPendingFreeTeeth(env_.RootObj(), &req); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    bLetGo = true;
    // Joined before the second half, which needs the lock free, and before the flags the thread
    // refers to go out of scope.
    kavUmt_Join(hWriter);

    Role(COMB_STATE__SECONDARY, COMB_RAID_STATE__NORMAL);
    Pending(Here());
    // Zeroed after Pending, whose own tooth was written to the map, so what is counted is the
    // hardening of the freed one.
    mapWrites_G = 0;
    req.combGenNum = kGen + 1;
    InNet([&] { rc = ioh_HardenPendingFreeTeeth(env_.RootObj(), &req); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(raidComb_HasPendingFreeList(Here()));
    EXPECT_NE(mapWrites_G, 0);
    EXPECT_EQ(Here()->combGenNum, kGen + 1);
}

// The tooth walk reaches the holder's operation: a comb without teeth has
// no next tooth.
TEST_F(IohPeerTest, TheToothWalkOfACombWithoutTeethFindsNone)
{
    TgtReq_GetNextTooth req = {};
    req.combId = kComb;
    req.combGenNum = kGen;
    // No previous tooth: the walk starts at toothInComb, which is 0 from the initialisation.
    req.toothIndex = RAID_COPY__NO_TOOTH_INDEX;
    TgtRsp_GetNextTooth rsp;
    Mos_RC rc = MOS_RC__ILLEGAL;
    InNet([&] { rc = ioh_GetCombNextTooth(env_.RootObj(), &req, &rsp, NET_CON__INVALID_HCON); });
    EXPECT_EQ(rc, MOS_RC__NOT_FOUND);
    // The last valid position is teethInComb_g - 1, so this is the first one past the comb. It
    // gets another code than a walk that merely ends without a tooth.
    req.toothInComb = teethInComb_g;
    InNet([&] { rc = ioh_GetCombNextTooth(env_.RootObj(), &req, &rsp, NET_CON__INVALID_HCON); });
    EXPECT_EQ(rc, MOS_RC__INTERFACE_ERROR) << "a position past the comb is the operation's refusal";
}

// The walk pushes the tooth on the requester's connection of the root
// object's messaging instance, where the request came in, and names it.
TEST_F(IohPeerTest, TheToothWalkPushesTheNextToothOnTheRequestersConnection)
{
    Cont *pCont = env_.RootObj();
    const PhyToothIndex t = Local(Here(), kPos, {kB})[0];
    // The walk takes the buffer for the tooth's data from this pool, which SetUp does not create.
    // The test makes it and destroys it again at the end, after the link that used it has stopped.
    kavUmt_Run([&] {
        ASSERT_EQ(mosDynamicMemPool_Create(cont_GetCopySndPool(pCont), "", CONT__TOOTH_UNIT_BYTES, 2, 2, 1,
                                           CONT__COPY_POOL_ALIGNMENT),
                  MOS_RC__SUCCESS);
    });
    // The limit travels from the requester's answer to the push into the walk's reply: 4096 is set
    // here and must come out in rsp below.
    TgtRes_WriteSecCopy limits = {};
    limits.lbsPerRebuildJobLimit = 4096;
    peer_.Answer(TGT_MSG_TYPE__IO_WRITE_SEC_COPY, {MOS_RC__SUCCESS, Bytes(limits), 0, false});
    RaidTestContNet link;
    link.Start(pCont, kTgt + 0x100); // beside this process's other instance, under its own id
    ASSERT_TRUE(link.AddPeer(kPeer, peer_.port));
    ContTgt *pTgt = nullptr;
    // The acquired connection must be given back with cont_ReleaseTgtCon, which happens right
    // after the walk and ahead of the checks that could leave the test.
    const HNetCon hCon = cont_AcquireTgtCon(pCont, kPeer, &pTgt);
    ASSERT_NE(hCon, NET_CON__INVALID_HCON);
    TgtReq_GetNextTooth req = {};
    req.combId = kComb;
    req.combGenNum = kGen;
    req.toothIndex = RAID_COPY__NO_TOOTH_INDEX;
    TgtRsp_GetNextTooth rsp = {};
    Mos_RC rc = MOS_RC__ILLEGAL;
    // Not run through InNet: the connection belongs to the root object's instance, not to self_,
    // whose workers InNet uses.
    kavUmt_Run([&] { rc = ioh_GetCombNextTooth(pCont, &req, &rsp, hCon); });
    cont_ReleaseTgtCon(pCont, kPeer);
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(rsp.toothInComb, kPos);
    EXPECT_EQ(rsp.toothIndex, t);
    EXPECT_EQ(rsp.lbsPerRebuildJobLimit, 4096u);
    const std::vector<KavTestPeerRequest> pushes = Requests(TGT_MSG_TYPE__IO_WRITE_SEC_COPY);
    ASSERT_EQ(pushes.size(), 1u);
    TgtReq_IoWriteSec h;
    memcpy(&h, pushes[0].body.data(), sizeof(h));
    EXPECT_EQ(h.offsetInComb, kOffset);
    EXPECT_EQ(h.copyReason, COPY_TYPE__REVERSE_REBUILD);
    // The push is the header followed by the whole tooth, 2048 LBs of 512 bytes, that is 1048576
    // bytes of data.
    EXPECT_EQ(pushes[0].body.size(), sizeof(h) + PHY_DEV__TOOTH_LBS * 512u);
    EXPECT_TRUE(link.Stop());
    kavUmt_Run([&] { mosDynamicMemPool_Destroy(cont_GetCopySndPool(pCont)); });
}

// ---- Locks --------------------------------------------------------------------------------

// A tooth-list read waits for a write of the comb in progress, and a clean
// waits for any I/O of its tooth; each goes on once it ends.
TEST_F(IohPeerTest, ReadsWaitForWritesAndCleansForAnyIoOfTheirTooth)
{
    Local(Here(), kPos, {kA, kB, kC});
    Elock *pElock = cont_GetElock(env_.RootObj());
    const struct {
        const char *name;
        BOOL bWrite;
        UINT32 offsetInComb;
        bool bClean;
    } cases[] = {
        {"list read behind a write elsewhere", TRUE, (kPos + 4) << 11, false},
        {"clean behind a read of its tooth", FALSE, kOffset + 16, true},
    };
    // The first case holds a write at position 7 (offset 14336) and reads the list of position 3,
    // so the read must wait for writes anywhere in the comb. The second holds a mere read at 6160,
    // inside the tooth to be cleaned.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> bHeld{false}, bLetGo{false}, bDone{false};
        HMosUmt_UThread hIo = kavUmt_Spawn([&] {
            elockComb_Lock(&cc_.elockComb, pElock, c.bWrite, c.offsetInComb, 8);
            bHeld = true;
            kavUmt_WaitUntil([&] { return bLetGo.load(); }, 20000);
            elockComb_Unlock(&cc_.elockComb, pElock, c.bWrite, c.offsetInComb, 8);
        });
        ASSERT_TRUE(kavUmt_WaitUntil([&] { return bHeld.load(); }));
        Mos_RC rc = MOS_RC__ILLEGAL;
        // The handler gets a thread of its own, so that the test can watch it wait and then
        // release the I/O it waits for.
        HMosUmt_UThread hHandler = kavUmt_Spawn([&] {
            if (c.bClean) {
                // All three versions are named, so the clean frees nothing and what is measured is
                // the waiting alone.
                const TgtReq_CleanToothList req = CleanReq(kOffset, {kA, kB, kC});
                rc = ioh_CleanToothList(env_.RootObj(), &req);
            } else {
                const TgtReq_GetToothList req = ToothListReq(kOffset);
                TgtRsp_GetToothList rsp;
                rc = ioh_ReadToothList(env_.RootObj(), &req, &rsp);
            }
            bDone = true;
        });
        // Nothing signals that the handler is waiting, so it is given 200 ms to finish wrongly. If
        // it took no lock it would be done by then.
        usleep(200 * 1000);
        EXPECT_FALSE(bDone.load());
        bLetGo = true;
        EXPECT_TRUE(kavUmt_WaitUntil([&] { return bDone.load(); }));
        // rc is written by the handler's thread and is read only after the join. The joins also
        // come before the flags of this round go out of scope.
        kavUmt_Join(hHandler);
        kavUmt_Join(hIo);
        EXPECT_EQ(rc, MOS_RC__SUCCESS);
    }
}

// ---- Round trips: the senders' records reach the handlers -----------------------------------

// The primary's fetch of the partner's fine log: the partner lists its
// merged log, and the primary marks its own tooth of the same version and
// notes the one it does not hold.
TEST_F(IohPeerTest, ThePrimarysLogFetchIsServedByThePartnersHandler)
{
    // The partner has B at position 3 and C at position 4, dirty in different logs, while the
    // sender's comb has just B at 3. One entry of the fetched log thus finds its tooth and the
    // other does not.
    const PhyToothIndex held = Local(Here(), kPos, {kB})[0];
    const PhyToothIndex extra = Local(Here(), kPos + 1, {kC})[0];
    Dirty(Here(), held, PHY_DEV_DRL_TYPE__ACTIVE);
    Dirty(Here(), extra, PHY_DEV_DRL_TYPE__REBUILD);
    Local(&comb_, kPos, {kB});
    Serve(TGT_MSG_TYPE__READ_COMB_FINE_DRL, [this](std::vector<UINT8> &body) {
        TgtReq_ReadCombDrl req;
        memcpy(&req, body.data(), sizeof(req));
        std::unique_ptr<TgtRsp_ReadCombFineDrl> rsp(new TgtRsp_ReadCombFineDrl{});
        KavTestPeerAnswer a;
        EXPECT_EQ(ioh_CheckPeerRecord(TGT_MSG_TYPE__READ_COMB_FINE_DRL, body.data(), (UINT32)body.size()),
                  MOS_RC__SUCCESS);
        if (!ioh_ReadCombDrl(env_.RootObj(), &req, rsp.get(), TRUE)) {
            a.code = MOS_RC__IO_HARD_ERROR;
            return a;
        }
        const UINT8 *p = reinterpret_cast<const UINT8 *>(rsp.get());
        // The record has room for the longest log, but only the part that the count covers is
        // sent, as the fetching side expects.
        a.reply.assign(p, p + raid_DrlReplyLength(rsp->numOfBits, TRUE));
        return a;
    });
    Mos_RC rc = MOS_RC__ILLEGAL;
    BOOL bAllZero = TRUE, bNoTooth = FALSE, bFine = FALSE;
    std::vector<UINT8> missing(PHY_COMB__MISSING_TEETH_BYTES, 0);
    InNet([&] {
        rc = raidComb_FetchRemoteDrl(&comb_, &self_.net, hCon_, kPeer, TRUE, 0, &bAllZero, nullptr, &bNoTooth, &bFine,
                                     missing.data());
    });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_FALSE(bAllZero);
    EXPECT_TRUE(bFine);
    EXPECT_TRUE(bNoTooth);
    // Position 4 is bit 4 of byte 0, counted from the most significant: 0x80 >> 4 = 0x08. The
    // comparison is of the whole byte, so it also shows that position 3, which the primary does
    // hold, was not noted.
    EXPECT_EQ(missing[(kPos + 1) / 8], 0x80u >> ((kPos + 1) % 8));
    // The partner's dirty tooth ends up in the primary's REBUILD log, although it was in ACTIVE
    // over there: the primary now knows it has to copy it.
    EXPECT_FALSE(Clean(&comb_, PHY_DEV_DRL_TYPE__REBUILD, kPos));
    EXPECT_TRUE(Clean(Here(), PHY_DEV_DRL_TYPE__REBUILD, kPos + 1)) << "folded into ACTIVE on the partner";
    EXPECT_FALSE(Clean(Here(), PHY_DEV_DRL_TYPE__ACTIVE, kPos + 1));
}

// The reset after a rebuild: the partner's ACTIVE log is cleared.
TEST_F(IohPeerTest, ThePrimarysLogResetIsServedByThePartnersHandler)
{
    Dirty(Here(), Local(Here(), kPos, {kB})[0], PHY_DEV_DRL_TYPE__ACTIVE);
    // The handler reports success or failure as a BOOL, which is turned here into the code the
    // sender understands.
    Serve(TGT_MSG_TYPE__RESET_COMB_BM, [this](std::vector<UINT8> &body) {
        TgtReq_ResetCombDrl req;
        memcpy(&req, body.data(), sizeof(req));
        KavTestPeerAnswer a;
        a.code = ioh_ResetCombDrl(env_.RootObj(), &req) ? MOS_RC__SUCCESS : MOS_RC__IO_HARD_ERROR;
        return a;
    });
    Mos_RC rc = MOS_RC__ILLEGAL;
    InNet([&] { rc = raidComb_SendResetRemoteDrl(&comb_, &self_.net, hCon_); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(Clean(Here(), PHY_DEV_DRL_TYPE__ACTIVE, kPos));
}

// The synchronised clean, both sides: the partner frees what the primary
// lacks and what nobody sees, answers what it kept, and the primary frees
// what the partner no longer has; both end with the same list.
TEST_F(IohPeerTest, TheSynchronisedCleanLeavesBothSidesWithTheSameList)
{
    // Three versions, three fates: C is missing here, so the partner frees it; A is on both sides
    // but seen by nobody, so both free it; B stays.
    Local(&comb_, kPos, {kA, kB});
    Local(Here(), kPos, {kA, kB, kC});
    comb_.pRebuild->bIsProtValid = TRUE;
    Serve(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, [this](std::vector<UINT8> &body) {
        KavTestPeerAnswer a;
        // The record is checked before the handler runs, as the handler takes the stamps behind
        // the header by the count it finds there.
        a.code = ioh_CheckPeerRecord(TGT_MSG_TYPE__SYNCED_CLEAN_TOOTH_LIST, body.data(), (UINT32)body.size());
        if (a.code != MOS_RC__SUCCESS) {
            return a;
        }
        std::vector<UINT8> rsp(sizeof(TgtRsp_SyncedCleanToothList) + RAID__SYNC_MAX_TEETH * sizeof(VtoOnDev));
        a.code = ioh_HandleSyncedCleanToothListReq(
            env_.RootObj(), reinterpret_cast<const TgtReq_SyncedCleanToothList *>(body.data()),
            reinterpret_cast<TgtRsp_SyncedCleanToothList *>(rsp.data()));
        UINT32 n = 0;
        // The count is the first field of the reply. After success the buffer is cut to the header
        // and the n stamps kept; after a failure no bytes are sent, just the code.
        memcpy(&n, rsp.data(), sizeof(n));
        if (a.code == MOS_RC__SUCCESS) {
            rsp.resize(sizeof(TgtRsp_SyncedCleanToothList) + n * sizeof(VtoOnDev));
            a.reply = rsp;
        }
        return a;
    });
    Mos_RC rc = MOS_RC__ILLEGAL;
    InNet([&] { rc = raidComb_SyncedCleanToothListIntern(&comb_, kOffset, FALSE, TRUE, pTree_, nullptr, 0); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Stamps(Here()), (std::vector<VtoOnDev>{kB}));
    EXPECT_EQ(Stamps(&comb_), (std::vector<VtoOnDev>{kB}));
    EXPECT_FALSE(raidComb_HasPendingFreeList(Here())) << "asked to harden, the partner did before answering";
    // The exchange succeeded, so the primary has no reason to take its partner out of the normal
    // state.
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__NORMAL);
}

// The one-way clean and the holder's list, each from its sender.
TEST_F(IohPeerTest, TheOneWayCleanAndTheListReadAreServedByThePartnersHandlers)
{
    Local(&comb_, kPos, {kA, kB});
    Local(Here(), kPos, {kA, kB, kC});
    Serve(TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, [this](std::vector<UINT8> &body) {
        KavTestPeerAnswer a;
        a.code = ioh_CheckPeerRecord(TGT_MSG_TYPE__CLEAN_REMOTE_TOOTH_LIST, body.data(), (UINT32)body.size());
        if (a.code == MOS_RC__SUCCESS) {
            TgtReq_CleanToothList req;
            memcpy(&req, body.data(), sizeof(req));
            a.code = ioh_CleanToothList(env_.RootObj(), &req);
        }
        return a;
    });
    Mos_RC rc = MOS_RC__ILLEGAL;
    // The sender builds the request from its own list at the position, {A, B}, so the partner
    // frees C and keeps A.
    InNet([&] { rc = raidComb_CleanRemoteToothList(&comb_, comb_.pRebuild, kOffset); });
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Stamps(Here()), (std::vector<VtoOnDev>{kA, kB}));

    // The list read as a maintenance holder answers it: B is there, C no
    // longer.
    comb_.protState[1].protType = RAID_PROT_TYPE__MAINTENANCE;
    comb_.protState[1].remoteTgtId = kPeer;
    // Gives the sender's comb a maintenance holder, the same peer, which is the side that the list
    // exchange asks. The pointer must refer to the comb's own table entry, whose type and target
    // are set just above.
    comb_.pMaintenance = &comb_.protState[1];
    Serve(TGT_MSG_TYPE__READ_TOOTH_LIST, [this](std::vector<UINT8> &body) {
        KavTestPeerAnswer a;
        TgtReq_GetToothList req;
        memcpy(&req, body.data(), sizeof(req));
        TgtRsp_GetToothList rsp;
        a.code = ioh_ReadToothList(env_.RootObj(), &req, &rsp);
        if (a.code == MOS_RC__SUCCESS) {
            a.reply = Bytes(rsp);
        }
        return a;
    });
    Mos_RC hasB = MOS_RC__ILLEGAL, hasC = MOS_RC__ILLEGAL;
    InNet([&] {
        // Both questions are about the same position, and the answer depends on the version asked
        // for. C is not found because the clean above has freed it, so this also shows that the
        // list is read from the partner's present state.
        hasB = raidComb_ExchangeToothList(&comb_, pTree_, &self_.net, hCon_, kOffset, TRUE, kB.vtoId, kB.time);
        hasC = raidComb_ExchangeToothList(&comb_, pTree_, &self_.net, hCon_, kOffset, TRUE, kC.vtoId, kC.time);
    });
    EXPECT_EQ(hasB, MOS_RC__SUCCESS);
    EXPECT_EQ(hasC, MOS_RC__NOT_FOUND);
}

} // namespace
