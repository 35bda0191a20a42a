// The primary roads of the I/O handler on a real comb with a storing
// partner: writes read back from this copy and land on the partner's,
// absent teeth read as zeros, a quiesced handler refuses and a quiesced
// volume only holds the reply, copy-on-write keeps a snapshot's data,
// test-and-set compares before it writes and changes nothing on a mismatch,
// guard agreement by sender version, trims by the tree's kind; after every
// road no extent lock of the comb is held.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ioh/ioh_road.h"
#include "ioh_road_fixture.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(iohRoadPeerLayers_G, new KavTestPeerLayersEnv());

namespace {

std::vector<UINT8> Zeros(UINT32 sizeInLbs)
{
    return std::vector<UINT8>((size_t)sizeInLbs * 512, 0);
}

class IohRoadTest : public IohRoadFixture {
protected:
    void SetUp() override { StartRoad(FALSE); }
    void TearDown() override
    {
        ioh_UpdateQuiesce(cont_GetIoh(env_.RootObj()), 0, FALSE);
        StopRoad();
    }
    std::vector<UINT8> ReadBack(UINT32 offsetInComb, UINT32 sizeInLbs, VolId volId = IOH_TEST__VOL)
    {
        std::vector<UINT8> out;
        EXPECT_EQ(Read(offsetInComb, sizeInLbs, &out, volId), MOS_RC__SUCCESS);
        return out;
    }
    // A test-and-set of sizeInLbs: compare half, then write half.
    Mos_RC TestAndSet(UINT32 offsetInComb, UINT32 sizeInLbs, const void *pCompare, const void *pWrite)
    {
        RaidTestBuf both((UINT8 *)aligned_alloc(4096, (size_t)sizeInLbs * 1024));
        RaidTestBuf local((UINT8 *)aligned_alloc(4096, (size_t)sizeInLbs * 512));
        memcpy(both.get(), pCompare, (size_t)sizeInLbs * 512);
        memcpy(both.get() + (size_t)sizeInLbs * 512, pWrite, (size_t)sizeInLbs * 512);
        WrIoFlags f = {};
        f.bTestAndSet = 1;
        return Write(offsetInComb, sizeInLbs, both.get(), f, IOH_TEST__VOL, nullptr, local.get());
    }
};

TEST_F(IohRoadTest, WritesReadBackFromThisCopyAndLandOnThePartner)
{
    const struct {
        const char *pName;
        UINT32 offsetInComb;
        UINT32 sizeInLbs;
    } cases[] = {
        {"8 LB into a new tooth", (2u << 11) + 16, 8},
        {"64 LB into that tooth", (2u << 11) + 1024, 64},
        {"a whole new tooth", 3u << 11, 2048},
        {"the last LB of a tooth", (4u << 11) + 2040, 8},
    };
    UINT8 seed = 1;
    for (const auto &c : cases) {
        RaidTestBuf data = Pattern(c.sizeInLbs, seed++);
        const std::vector<UINT8> expect = Bytes(data, c.sizeInLbs);
        EXPECT_EQ(Write(c.offsetInComb, c.sizeInLbs, data.get()), MOS_RC__SUCCESS) << c.pName;
        EXPECT_TRUE(NothingLocked()) << c.pName;
        EXPECT_EQ(ReadBack(c.offsetInComb, c.sizeInLbs), expect) << c.pName;
        EXPECT_EQ(store_->Data(IOH_TEST__COMB, c.offsetInComb, c.sizeInLbs), expect) << c.pName;
        EXPECT_TRUE(NothingLocked()) << c.pName;
    }
    // The rest of a tooth made for 8 LB reads as zeros, here and there.
    EXPECT_EQ(ReadBack(2u << 11, 16), Zeros(16));
    EXPECT_EQ(store_->Data(IOH_TEST__COMB, 2u << 11, 16), Zeros(16));
}

// A tooth the maintenance holder pushes in a reverse rebuild never waits
// for its range here (a client write holding it may be waiting to write the
// holder's copy, which the push keeps read-locked): while the range is held
// the push answers RETRY and changes nothing; once free it lands.
TEST_F(IohRoadTest, AHoldersPushIntoABusyToothAnswersRetryAndLandsOnceFree)
{
    const UINT32 at = 7u << 11;
    RaidTestBuf first = Pattern(2048, 31);
    ASSERT_EQ(Write(at, 2048, first.get()), MOS_RC__SUCCESS);
    const VtoOnDev vto = raidToothVto(&comb_, ToothOf(7));
    RaidTestBuf pushed = Pattern(2048, 32);
    std::vector<T10Dif> dif(2048);
    Elock *pElock = cont_GetElock(env_.RootObj());
    for (const bool bHeld : {true, false}) {
        SCOPED_TRACE(bHeld ? "held" : "free");
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            if (bHeld) {
                elockComb_Lock(&elockComb_, pElock, TRUE, at + 1000, 8);
            }
            UINT32 rebuildLimit = 0;
            UINT32 rebalanceLimit = 0;
            WrIoFlags f = {};
            rc = iohComb_WriteSecondary(env_.RootObj(), &iohComb_, pContTree_, pushed.get(), dif.data(), at, 2048,
                                        IOH_TEST__GEN, vto.vtoId, vto.time, COPY_TYPE__REVERSE_REBUILD, f, 0,
                                        &rebuildLimit, &rebalanceLimit, mosTicks_GetCurrentTick());
            if (bHeld) {
                elockComb_Unlock(&elockComb_, pElock, TRUE, at + 1000, 8);
            }
        });
        EXPECT_EQ(rc, bHeld ? MOS_RC__RETRY : MOS_RC__SUCCESS);
        EXPECT_TRUE(NothingLocked());
        EXPECT_EQ(ReadBack(at, 2048), Bytes(bHeld ? first : pushed, 2048));
    }
}

TEST_F(IohRoadTest, AnAbsentToothReadsAsZeroBufAndIsWrittenWithZerosWhenThePartnerIsBehind)
{
    EXPECT_EQ(Read(5u << 11, 8, nullptr), MOS_RC__IO_ZERO_BUF);
    EXPECT_EQ(ToothOf(5), PHY_TOOTH_INDEX__INVALID);
    // With the partner degraded an absent read becomes a zero write of
    // the whole tooth, and still answers IO_ZERO_BUF.
    Put(comb_.pRebuild, COMB_RAID_STATE__DEGRADED_REMOTE_ERROR);
    EXPECT_EQ(Read((5u << 11) + 8, 8, nullptr), MOS_RC__IO_ZERO_BUF);
    EXPECT_TRUE(NothingLocked());
    ASSERT_NE(ToothOf(5), PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(ReadBack(5u << 11, 2048), Zeros(2048));
}

TEST_F(IohRoadTest, AQuiescedHandlerRefusesAndAQuiescedVolumeOnlyHoldsTheReply)
{
    RaidTestBuf data = Pattern(8, 3);
    ioh_UpdateQuiesce(cont_GetIoh(env_.RootObj()), 1, TRUE);
    EXPECT_EQ(Write(6u << 11, 8, data.get()), MOS_RC__IO_FAULT_IS_QUIESCED);
    EXPECT_EQ(Read(6u << 11, 8, nullptr), MOS_RC__IO_FAULT_IS_QUIESCED);
    EXPECT_EQ(ToothOf(6), PHY_TOOTH_INDEX__INVALID);
    ioh_UpdateQuiesce(cont_GetIoh(env_.RootObj()), 1, FALSE);

    ContVol *pQuiet = AddVol(IOH_TEST__VOL + 7, IOH_TEST__VTO, TRUE);
    IohResp res = {};
    res.bDelayResp = TRUE; // the road decides afresh
    EXPECT_EQ(Write(6u << 11, 8, data.get(), {}, pQuiet->volId, &res), MOS_RC__SUCCESS);
    EXPECT_TRUE(res.bDelayResp);
    EXPECT_EQ(ReadBack(6u << 11, 8), Bytes(data, 8));
    EXPECT_EQ(store_->Data(IOH_TEST__COMB, 6u << 11, 8), Bytes(data, 8));
    IohResp plain = {};
    plain.bDelayResp = TRUE;
    EXPECT_EQ(Write(6u << 11, 8, data.get(), {}, IOH_TEST__VOL, &plain), MOS_RC__SUCCESS);
    EXPECT_FALSE(plain.bDelayResp);
    EXPECT_TRUE(NothingLocked());
}

TEST_F(IohRoadTest, CopyOnWriteKeepsTheSnapshotsData)
{
    const UINT32 at = (7u << 11) + 100;
    RaidTestBuf before = Pattern(8, 11);
    ASSERT_EQ(Write(at, 8, before.get()), MOS_RC__SUCCESS);
    const PhyToothIndex shared = ToothOf(7);
    TakeSnapshot();
    AddVol(IOH_TEST__SNAP_VOL, IOH_TEST__SNAP_VTO);
    RaidTestBuf after = Pattern(8, 12);
    ASSERT_EQ(Write(at, 8, after.get()), MOS_RC__SUCCESS);
    EXPECT_TRUE(NothingLocked());
    EXPECT_NE(ToothOf(7), shared);
    EXPECT_EQ(ToothOf(7, IOH_TEST__SNAP_VTO), shared);
    EXPECT_EQ(ReadBack(at, 8), Bytes(after, 8));
    EXPECT_EQ(ReadBack(at, 8, IOH_TEST__SNAP_VOL), Bytes(before, 8));
    EXPECT_EQ(OnDisk(shared, 100, 8), Bytes(before, 8));
    // The copy carries the rest of the shared tooth.
    EXPECT_EQ(ReadBack(7u << 11, 100), Zeros(100));
}

TEST_F(IohRoadTest, TestAndSetWritesOnlyWhenTheCompareHalfMatches)
{
    const UINT32 at = (8u << 11) + 64;
    RaidTestBuf x = Pattern(8, 21);
    RaidTestBuf y = Pattern(8, 22);
    RaidTestBuf z = Pattern(8, 23);
    const std::vector<UINT8> zeros = Zeros(8);
    // An absent tooth compares against zeros; a mismatch returns the tooth
    // taken for it.
    const UINT32 freeBefore = FreeTeeth();
    EXPECT_EQ(TestAndSet(at, 8, x.get(), y.get()), MOS_RC__IO_FAULT_TEST_FAILED);
    EXPECT_EQ(ToothOf(8), PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(FreeTeeth(), freeBefore);
    EXPECT_EQ(TestAndSet(at, 8, zeros.data(), x.get()), MOS_RC__SUCCESS);
    EXPECT_EQ(ReadBack(at, 8), Bytes(x, 8));
    // On data: a mismatch changes nothing, a match writes the write half.
    EXPECT_EQ(TestAndSet(at, 8, z.get(), y.get()), MOS_RC__IO_FAULT_TEST_FAILED);
    EXPECT_EQ(ReadBack(at, 8), Bytes(x, 8));
    EXPECT_EQ(store_->Data(IOH_TEST__COMB, at, 8), Bytes(x, 8));
    EXPECT_EQ(TestAndSet(at, 8, x.get(), y.get()), MOS_RC__SUCCESS);
    EXPECT_EQ(ReadBack(at, 8), Bytes(y, 8));
    EXPECT_EQ(store_->Data(IOH_TEST__COMB, at, 8), Bytes(y, 8));
    EXPECT_TRUE(NothingLocked());
}

TEST_F(IohRoadTest, UnderADataKeyAnAbsentToothComparesAsZerosAndReadsBackPlain)
{
    const UINT64 key = 0x5A5A1234DEADBEEFull;
    pTree_->encryption = key;
    const UINT32 at = (9u << 11) + 8;
    RaidTestBuf x = Pattern(8, 31);
    const std::vector<UINT8> zeros = Zeros(8);
    EXPECT_EQ(TestAndSet(at, 8, zeros.data(), x.get()), MOS_RC__SUCCESS);
    EXPECT_EQ(ReadBack(at, 8), Bytes(x, 8));
    // Stored under the key.
    std::vector<UINT8> keyed = Bytes(x, 8);
    for (size_t i = 0; i < keyed.size(); i += 8) {
        UINT64 w;
        memcpy(&w, &keyed[i], 8);
        w ^= key;
        memcpy(&keyed[i], &w, 8);
    }
    EXPECT_EQ(OnDisk(ToothOf(9), 8, 8), keyed);
    pTree_->encryption = 0;
}

TEST_F(IohRoadTest, GuardAgreementFollowsTheSenderVersion)
{
    RaidTestBuf data = Pattern(8, 41);
    WrIoFlags dif = {};
    dif.bT10Dif = 1;
    const struct {
        const char *pName;
        UINT32 reqFlags;
        UINT32 peerVer;
        Mos_RC rc;
    } cases[] = {
        {"1.40.0 without either flag", 0, 0x01280000u, MOS_RC__DIF_ATTACH_MISSING},
        {"1.40.0 that failed to attach", TGT_IO_WR__T10DIF_ATTACH_FAIL, 0x01280000u, MOS_RC__SUCCESS},
        {"below 1.40.0 without flags", 0, 0x0127FFFFu, MOS_RC__SUCCESS},
    };
    UINT32 pos = 10;
    for (const auto &c : cases) {
        const UINT32 freeBefore = FreeTeeth();
        EXPECT_EQ(Write(pos << 11, 8, data.get(), dif, IOH_TEST__VOL, nullptr, nullptr, nullptr, c.reqFlags,
                        c.peerVer),
                  c.rc)
            << c.pName;
        if (c.rc != MOS_RC__SUCCESS) {
            EXPECT_EQ(ToothOf(pos), PHY_TOOTH_INDEX__INVALID) << c.pName;
            EXPECT_EQ(FreeTeeth(), freeBefore) << c.pName;
        }
        EXPECT_TRUE(NothingLocked()) << c.pName;
        pos++;
    }
    // Attached guards that do not cover the data, also under strict
    // verification: the write answers 411 and the server goes on.
    std::vector<T10Dif> wrong(8);
    memset(wrong.data(), 0xFF, wrong.size() * sizeof(T10Dif));
    EXPECT_EQ(Write(pos << 11, 8, data.get(), dif, IOH_TEST__VOL, nullptr, nullptr, wrong.data(),
                    TGT_IO_WR__T10DIF_ATTACHED | TGT_IO_WR__T10DIF_STRICT_VERIFY),
              MOS_RC__LOGICAL_BLOCK_CHECK_GUARD_FAILED);
    EXPECT_EQ(ToothOf(pos), PHY_TOOTH_INDEX__INVALID);
    EXPECT_TRUE(NothingLocked());
}

TEST_F(IohRoadTest, TrimsByTheTreesKind)
{
    RaidTestBuf data = Pattern(8, 51);
    ASSERT_EQ(Write(12u << 11, 8, data.get()), MOS_RC__SUCCESS);
    EXPECT_EQ(Trim(12u << 11), MOS_RC__SUCCESS);
    EXPECT_TRUE(NothingLocked());
    EXPECT_EQ(Read(12u << 11, 8, nullptr), MOS_RC__IO_ZERO_BUF);
    EXPECT_EQ(store_->Served(TGT_MSG_TYPE__TRIM_SEC), 1);
    EXPECT_EQ(Trim(13u << 11), MOS_RC__SUCCESS); // absent tooth

    ASSERT_EQ(Write(14u << 11, 8, data.get()), MOS_RC__SUCCESS);
    pTree_->bThin = FALSE;
    EXPECT_EQ(Trim(14u << 11), MOS_RC__IO_FAULT_VOL_NOT_THIN);
    pTree_->bThin = TRUE;
    TakeSnapshot();
    EXPECT_EQ(Trim(14u << 11), MOS_RC__IO_FAULT_VOL_HAS_SNAPSHOTS);
    EXPECT_EQ(ReadBack(14u << 11, 8), Bytes(data, 8));
    EXPECT_TRUE(NothingLocked());
}

// The limit counts from the request's arrival to its lock; a road past it
// does no device work, and a tooth taken for a write goes back.
TEST_F(IohRoadTest, AnIoThatWaitedTooLongForItsLockFailsWithoutDeviceWork)
{
    const TgtConfParam saved = tgtInitParam_G;
    tgtInitParam_G.bElockTimeCheck = TRUE;
    tgtInitParam_G.bElockTimeThresh = 1000;
    arrivedAgo_ = mosTicks_MillisToTicks(3000);
    RaidTestBuf data = Pattern(8, 71);
    const UINT32 freeBefore = FreeTeeth();
    EXPECT_EQ(Write(16u << 11, 8, data.get()), MOS_RC__IO_HARD_ERROR);
    EXPECT_EQ(ToothOf(16), PHY_TOOTH_INDEX__INVALID);
    EXPECT_EQ(FreeTeeth(), freeBefore);
    EXPECT_EQ(store_->Served(TGT_MSG_TYPE__IO_WRITE_SEC), 0);
    arrivedAgo_ = 0;
    ASSERT_EQ(Write(16u << 11, 8, data.get()), MOS_RC__SUCCESS);
    arrivedAgo_ = mosTicks_MillisToTicks(3000);
    EXPECT_EQ(Read(16u << 11, 8, nullptr), MOS_RC__IO_HARD_ERROR);
    arrivedAgo_ = 0;
    tgtInitParam_G = saved;
    EXPECT_TRUE(NothingLocked());
}

TEST_F(IohRoadTest, VolumeChecksComeBeforeAnyLock)
{
    RaidTestBuf data = Pattern(8, 61);
    EXPECT_EQ(Write(15u << 11, 8, data.get(), {}, IOH_TEST__VOL + 99), MOS_RC__IO_FAULT_NO_VOL);
    EXPECT_EQ(Read(15u << 11, 8, nullptr, IOH_TEST__VOL + 99), MOS_RC__IO_FAULT_NO_VOL);
    comb_.combGenNum = IOH_TEST__GEN + 1;
    EXPECT_EQ(Write(15u << 11, 8, data.get()), MOS_RC__IO_FAULT_WRONG_COMB_GEN);
    comb_.combGenNum = IOH_TEST__GEN;
    EXPECT_EQ(ToothOf(15), PHY_TOOTH_INDEX__INVALID);
    EXPECT_TRUE(NothingLocked());
}

} // namespace
