/*
 * Checks the map that records which comb holds which slot of a device, first in memory and then
 * against a real file. The layout tests and DevCombMem work without a file and cover sizing, slot
 * choice, confirmation, release and the restart scan. DevCombDev brings the map up on a device
 * file, where a slot is allocated, confirmed and then hardened, and the change number from the
 * confirmation tells the harden how recent the device's copy must be. Both fixtures clear the comb
 * count before they destroy the map, because a map with taken slots refuses to go.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "phy/phy_dev_comb.h"
#include "support/direct_io.h"
#include "support/panic_expect.h"
#include "support/phy_dev_file.h"
#include "support/umt_sync_env.h"

KAV_UMT_TEST_ENV(2);

namespace {

constexpr CombId kCombA = 0x400;
constexpr CombId kCombB = 0x8001;

// The combs and slots a restart scan returns, the way bring-up walks it.
std::vector<std::pair<CombId, UINT32>> RestartScan(PhyDevComb *pDevComb)
{
    std::vector<std::pair<CombId, UINT32>> found;
    UINT32 index = 0;
    for (CombId comb = phyDevComb_RebuildStart(pDevComb, &index); comb != COMB_ID_INVALID;
         comb = phyDevComb_RebuildGetNext(pDevComb, &index)) {
        found.emplace_back(comb, index);
        // The index goes in and out: a call leaves it at the slot of the comb it returned, and the
        // next call searches from wherever it stands. Without this step the scan would meet the
        // same slot again.
        index++;
    }
    return found;
}

class DevCombMem : public testing::Test {
protected:
    // The null file keeps the map in memory, so these tests need no device. TearDown destroys the
    // map only when built_ is set.
    void Build(UINT32 numCombs)
    {
        phyDevComb_Create(&comb_, 96, PHY_DEV_COMB__MAX_SIZE_IN_LBS, numCombs, nullptr);
        built_ = true;
    }
    void TearDown() override
    {
        if (built_) {
            comb_.curNumOfCombs = 0;
            phyDevComb_Destroy(&comb_);
        }
    }
    UINT32 Alloc()
    {
        // Starts as a value that is no slot of these small maps, so an index left unset cannot
        // pass for slot 0.
        UINT32 index = 0xFFFFFFFF;
        EXPECT_TRUE(phyDevComb_Alloc(&comb_, kCombA, &index));
        return index;
    }

    PhyDevComb comb_{};
    bool built_ = false;
};

TEST(DevCombLayout, MapSizeFollowsTheSlotCount)
{
    struct {
        UINT32 combs;
        UINT32 lbs;
    } cases[] = {{5120, 80}, {139136, 2174}, {518144, 8096}, {1, 1}, {64, 1}, {65, 2}};
    // A slot takes 8 bytes, so 64 of them fill one LB of 512 bytes and the size is rounded up:
    // 5120 / 64 = 80 exactly, while 65 slots need a second LB.
    for (const auto &c : cases) {
        EXPECT_EQ(phyDevComb_SizeInLbs(c.combs), c.lbs) << c.combs;
    }
}

TEST(DevCombLayout, MoreSlotsThanTheRegionHoldsAreRefused)
{
    PhyDevComb comb{};
    // 518144 slots fill 8096 LBs, as the sizes above show, and this asks for one slot more. The
    // second call has an acceptable slot count, but its 5120 slots need 80 LBs and the region has
    // 79.
    KAV_EXPECT_PANIC("too many comb slots",
                     phyDevComb_Create(&comb, 96, PHY_DEV_COMB__MAX_SIZE_IN_LBS, 518145, nullptr));
    KAV_EXPECT_PANIC("comb map larger than its region", phyDevComb_Create(&comb, 96, 79, 5120, nullptr));
}

TEST_F(DevCombMem, AllocationIsNextFitAndWraps)
{
    Build(5);
    EXPECT_EQ(Alloc(), 0u);
    EXPECT_EQ(Alloc(), 1u);
    EXPECT_EQ(Alloc(), 2u);
    // The slot was never confirmed, so it still holds the pending mark, and that mark is what the
    // free has to name as the owner.
    phyDevComb_Free(&comb_, PHY_DEV_COMB__PENDING, 1, nullptr);
    EXPECT_EQ(Alloc(), 3u) << "a freed slot is not reused before the cursor wraps";
    EXPECT_EQ(Alloc(), 4u);
    // The cursor has passed slot 4, the last of five, and starts over. Slot 0 is still taken, so
    // the freed slot 1 is the first that fits.
    EXPECT_EQ(Alloc(), 1u);
    UINT32 index = 0;
    EXPECT_FALSE(phyDevComb_Alloc(&comb_, kCombA, &index));
    EXPECT_EQ(comb_.curNumOfCombs, 5u);
    // Counts the successful allocations and does not fall on a free: six were made, one slot was
    // freed, so five are held. The refused seventh request adds nothing.
    EXPECT_EQ(comb_.numOfCombsAddedFromRestart, 6u);
}

TEST_F(DevCombMem, ConfirmationAndFreeCountChanges)
{
    Build(8);
    UINT32 index = Alloc();
    EXPECT_EQ(comb_.pCombArr[index].combId, PHY_DEV_COMB__PENDING);
    UINT64 change = 0;
    phyDevComb_AllocDone(&comb_, kCombA, index, &change);
    EXPECT_EQ(change, 2u);
    EXPECT_EQ(comb_.pCombArr[index].combId, kCombA);
    // Moves the change number on, from 2 to 3, without naming a slot.
    phyDevComb_PartialAllocDone(&comb_, &change);
    EXPECT_EQ(change, 3u);
    // The slot now holds comb A, so it can be neither confirmed a second time nor freed in the
    // name of comb B. Neither refusal moves the change number: the proper free below takes it from
    // 3 to 4.
    KAV_EXPECT_PANIC("confirmed slot is not pending", phyDevComb_AllocDone(&comb_, kCombB, index, &change));
    KAV_EXPECT_PANIC("freed slot holds another comb", phyDevComb_Free(&comb_, kCombB, index, nullptr));
    phyDevComb_Free(&comb_, kCombA, index, nullptr);
    EXPECT_EQ(comb_.pCombArr[index].combId, PHY_DEV_COMB__FREE);
    EXPECT_EQ(comb_.devChangeNumber, 4u);
    EXPECT_EQ(comb_.curNumOfCombs, 0u);
}

TEST_F(DevCombMem, RestartScanReturnsCombsAndFreesPendingSlots)
{
    Build(6);
    comb_.pCombArr[0].combId = kCombA;
    comb_.pCombArr[1].combId = PHY_DEV_COMB__PENDING;
    comb_.pCombArr[3].combId = kCombB;
    // Lies behind the last comb, so it is the call that ends the scan with COMB_ID_INVALID that
    // has to free it.
    comb_.pCombArr[5].combId = PHY_DEV_COMB__PENDING;
    EXPECT_EQ(RestartScan(&comb_), (std::vector<std::pair<CombId, UINT32>>{{kCombA, 0}, {kCombB, 3}}));
    EXPECT_EQ(comb_.curNumOfCombs, 2u);
    EXPECT_EQ(comb_.pCombArr[1].combId, PHY_DEV_COMB__FREE);
    EXPECT_EQ(comb_.pCombArr[5].combId, PHY_DEV_COMB__FREE);
    // Slot 0 is taken, so the first slot the scan freed is the next one handed out.
    EXPECT_EQ(Alloc(), 1u);
}

TEST_F(DevCombMem, ReleaseReturnsTheTeethFoundForTheSlot)
{
    Build(4);
    PhyToothMap map{};
    phyToothMap_Create(&map, 16, 8192, nullptr);
    // Two of the 16 teeth are recorded for comb A. Building the lists from the records makes them
    // teeth found on the device, which the loop below pops and puts on the list of the comb's
    // slot.
    map.pCombTidArray[3] = PhyToothData{COMBTID__BUILD(kCombA, 0), {1, 1}};
    map.pCombTidArray[9] = PhyToothData{COMBTID__BUILD(kCombA, 2), {1, 1}};
    phyToothMap_BuildListsFromRecords(&map);
    comb_.pCombArr[2].combId = kCombA;
    UINT32 index = 0;
    ASSERT_EQ(phyDevComb_RebuildStart(&comb_, &index), kCombA);
    PhyDevCombNode *pNode = phyDevComb_GetNode(&comb_, index);
    CombTId combTId = 0;
    for (PhyToothIndex t = phyToothMap_PopToothFoundOnDev(&map, &combTId); t != PHY_TOOTH_INDEX__INVALID;
         t = phyToothMap_PopToothFoundOnDev(&map, &combTId)) {
        BOOL bNew = FALSE;
        phyToothMap_AllocToothSpecific(&map, COMBTID__GET_COMBID(combTId), &pNode->toothList, t, FALSE, &bNew);
    }
    // Taken over by nobody: counted neither as base nor as snapshot teeth.
    map.currBaseTeeth = map.currSnapTeeth = 0;

    // With a tooth map given, the free also empties the slot's tooth list: both records are
    // cleared and teeth 3 and 9 join the 14 that were free, which makes the 16 counted below.
    phyDevComb_Free(&comb_, kCombA, index, &map);
    EXPECT_TRUE(phyToothList_IsEmpty(&pNode->toothList));
    EXPECT_EQ(map.pCombTidArray[3].combTId, 0u);
    EXPECT_EQ(map.pCombTidArray[9].combTId, 0u);
    UINT32 freeTeeth = 0;
    for (PhyToothIndex t = phyToothList_GetFirst(&map.toothFreeList); t != PHY_TOOTH_INDEX__INVALID;
         t = map.pTeethArray[t].next) {
        freeTeeth++;
    }
    EXPECT_EQ(freeTeeth, 16u);
    phyToothMap_Destroy(&map);
}

TEST_F(DevCombMem, DestroyIsRefusedWhileASlotIsTaken)
{
    Build(4);
    UINT32 index = Alloc();
    // A pending slot counts as taken too. The refusal must leave the array in place, since the
    // free that follows still works on it.
    EXPECT_FALSE(phyDevComb_Destroy(&comb_));
    EXPECT_NE(comb_.pCombArr, nullptr);
    phyDevComb_Free(&comb_, PHY_DEV_COMB__PENDING, index, nullptr);
    EXPECT_TRUE(phyDevComb_Destroy(&comb_));
    // The map is already gone, so TearDown must not destroy it a second time.
    built_ = false;
}

TEST_F(DevCombMem, NodeIndexOutsideTheMapIsABrokenInvariant)
{
    Build(4);
    // Slot 3 is the last of four. Index 4 is refused although the map's single LB has room for 64
    // entries: the limit is the slot count, not the size of the memory.
    EXPECT_NE(phyDevComb_GetNode(&comb_, 3), nullptr);
    KAV_EXPECT_PANIC("comb slot index out of the map", phyDevComb_GetNode(&comb_, 4));
}

} // namespace

// ---- On the device ------------------------------------------------------------------------

namespace {

constexpr UINT64 kCombMapOffset = 96;

class DevCombDev : public testing::Test {
protected:
    void SetUp() override
    {
        KAV_SKIP_WITHOUT_DIRECT_IO();
        dev_ = std::make_unique<KavTestPhyDevFile>("combmap", 64ull << 20);
        mosFastlock_Create(&lock_, 0);
    }
    void TearDown() override
    {
        // After a skipped SetUp there is neither a map nor a lock, which is why each is checked
        // before it is destroyed. The map goes before the file it was brought up on.
        if (bUp_) {
            comb_.curNumOfCombs = 0;
            phyDevComb_Destroy(&comb_);
        }
        if (dev_ != nullptr) {
            mosFastlockBase_Destroy(&lock_);
        }
        // Cleared here as well, so that a test that stops early does not leave its failing seam to
        // the next one.
        file_SetIoSeam(nullptr, nullptr);
        dev_.reset();
    }
    Mos_RC BringUp(UINT32 numCombs, BOOL bNew)
    {
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] {
            rc = phyDevComb_Init(&comb_, kCombMapOffset, PHY_DEV_COMB__MAX_SIZE_IN_LBS, numCombs, dev_->file(), bNew);
        });
        bUp_ = true;
        return rc;
    }
    BOOL Harden(BOOL bForce, UINT64 changeNumber)
    {
        BOOL bOk = FALSE;
        kavUmt_Run([&] { bOk = phyDevComb_Harden(&comb_, bForce, &lock_, changeNumber); });
        return bOk;
    }
    // Allocates and confirms a slot under the device array's lock, as the
    // device array does; the confirmation's change number.
    UINT64 PlaceComb(CombId combId)
    {
        UINT32 index = 0;
        UINT64 change = 0;
        mosFastlockBase_Acquire(&lock_);
        EXPECT_TRUE(phyDevComb_Alloc(&comb_, combId, &index));
        phyDevComb_AllocDone(&comb_, combId, index, &change);
        mosFastlockBase_Release(&lock_);
        return change;
    }
    void ExpectDeviceHoldsTheMap()
    {
        // Compares whole LBs, so slots that were never used must match too: 40960 bytes for a map
        // of 5120 slots.
        std::vector<UINT8> onDev = dev_->Read(kCombMapOffset, comb_.mapSizeInLbs);
        EXPECT_EQ(memcmp(onDev.data(), comb_.pCombArr, onDev.size()), 0);
    }

    std::unique_ptr<KavTestPhyDevFile> dev_;
    MosFastlock_Base lock_;
    PhyDevComb comb_{};
    bool bUp_ = false;
};

TEST_F(DevCombDev, NewMapIsWrittenZeroedAndHardenedOncePerChange)
{
    // Filled with a pattern first, so the zeros read back can come only from the bring-up and not
    // from a fresh file.
    std::vector<UINT8> garbage(80 * 512, 0xCD);
    dev_->Write(kCombMapOffset * 512, garbage.data(), garbage.size());
    ASSERT_EQ(BringUp(5120, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(dev_->Read(kCombMapOffset, 80), std::vector<UINT8>(80 * 512, 0));

    EXPECT_TRUE(Harden(FALSE, 1));
    EXPECT_EQ(comb_.combArrayHardens, 1u);
    EXPECT_EQ(comb_.devHardenChangeNumber, 1u);
    EXPECT_TRUE(Harden(FALSE, 1));
    EXPECT_EQ(comb_.combArrayHardens, 1u) << "a change number already on the device needs no write";

    UINT64 change = PlaceComb(kCombA);
    EXPECT_TRUE(Harden(FALSE, change));
    EXPECT_EQ(comb_.combArrayHardens, 2u);
    // A harden writes the whole map even for one changed slot: two hardens of 80 LBs each. The
    // zeroing at bring-up is not counted.
    EXPECT_EQ(comb_.combArrayHardenInLbs, 160u);
    ExpectDeviceHoldsTheMap();
}

// The map a stopped server left: comb A, a pending slot, a free one, comb B.
TEST_F(DevCombDev, RestartFreesThePendingSlotOnTheDeviceWithTheNextHarden)
{
    CombId entries[] = {kCombA, PHY_DEV_COMB__PENDING, PHY_DEV_COMB__FREE, kCombB};
    dev_->Write(kCombMapOffset * 512, entries, sizeof(entries));
    ASSERT_EQ(BringUp(5120, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(RestartScan(&comb_), (std::vector<std::pair<CombId, UINT32>>{{kCombA, 0}, {kCombB, 3}}));
    EXPECT_EQ(comb_.curNumOfCombs, 2u);
    // Forced, so the write does not depend on change number 0 being newer than what the device
    // holds.
    EXPECT_TRUE(Harden(TRUE, 0));
    CombId onDev[4];
    memcpy(onDev, dev_->Read(kCombMapOffset, 1).data(), sizeof(onDev));
    EXPECT_EQ(onDev[1], PHY_DEV_COMB__FREE);
    EXPECT_EQ(onDev[3], kCombB);
    ExpectDeviceHoldsTheMap();

    // Copied out because Destroy ends the use of the array. The second bring-up must load the same
    // bytes from the device.
    std::vector<UINT8> before(reinterpret_cast<UINT8 *>(comb_.pCombArr),
                              reinterpret_cast<UINT8 *>(comb_.pCombArr) + comb_.mapSizeInLbs * 512);
    comb_.curNumOfCombs = 0;
    ASSERT_TRUE(phyDevComb_Destroy(&comb_));
    ASSERT_EQ(BringUp(5120, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(memcmp(before.data(), comb_.pCombArr, before.size()), 0);
}

Mos_RC FailCombMapWrites(void *, File *, UINT64 offsetInLbs, UINT64, BOOL bWrite)
{
    // Reads and writes that start elsewhere pass, so the probe read and the rest of the device
    // keep working while hardens fail.
    return bWrite && offsetInLbs == kCombMapOffset ? MOS_RC__IO_HARD_ERROR : MOS_RC__SUCCESS;
}

TEST_F(DevCombDev, AFailedHardenIsWrittenAgainByTheNext)
{
    ASSERT_EQ(BringUp(5120, TRUE), MOS_RC__SUCCESS);
    UINT64 change = PlaceComb(kCombA);
    file_SetIoSeam(FailCombMapWrites, nullptr);
    EXPECT_FALSE(Harden(FALSE, change));
    // The number must stay behind after a failure. Had it moved to the asked change, the next
    // harden would take the map as already written and skip it.
    EXPECT_EQ(comb_.devHardenChangeNumber, 0u);
    file_SetIoSeam(nullptr, nullptr);
    // The handle refuses writes after a failure until a forced read of the
    // device succeeds, as server control's probe of a failed device does.
    KavTestAlignedBuf probe(4096);
    kavUmt_Run([&] {
        RdIoFlags flags = {};
        // Lets the read through in spite of the earlier error. It covers LBs 80 to 87, which lie
        // before the map at 96.
        flags.bIgnorePrevIoErr = 1;
        EXPECT_EQ(file_Read(dev_->file(), probe.p, nullptr, 80, 8, FILE_IO_TYPE__GENERAL, FALSE, 0, 0, flags),
                  MOS_RC__SUCCESS);
    });
    EXPECT_TRUE(Harden(FALSE, change));
    EXPECT_EQ(comb_.devHardenChangeNumber, change);
    ExpectDeviceHoldsTheMap();
}

} // namespace
