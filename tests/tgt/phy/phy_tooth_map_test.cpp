/*
 * Checks the map that records which comb position and version each tooth of a device holds, first
 * in memory and then on a sparse device file. The memory tests write records into the map, let it
 * build its free and found lists from them, and follow teeth through allocation, assignment,
 * version order, reserve limits, freeing and update numbers. The device tests seed records in the
 * file, bring the map up, hand the found teeth to position lists, free some, harden, and compare
 * the writes issued and the bytes on the device. Both fixtures share one map per test and must
 * give back its counted teeth before destroying it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "phy/phy_tooth_map.h"
#include "stmp/stmp.h"
#include "support/async_io_env.h"
#include "support/direct_io.h"
#include "support/panic_expect.h"
#include "support/phy_dev_file.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"

KAV_UMT_TEST_ENV(2);

namespace {

// Comb used by nearly all records here; its low byte, 0x34, is not zero, so one byte is enough to
// tell an assigned record from a freed one on the device.
constexpr CombId kComb = 0x1234;

// A map of numTeeth teeth in memory, its lists built from its records.
class ToothMapMem : public testing::Test {
protected:
    // Prepares the map without device I/O. Records are given as tooth index and contents; indexes
    // left out keep a zero combTId and therefore come up as free teeth.
    void Build(UINT32 numTeeth, const std::vector<std::pair<UINT32, PhyToothData>> &records = {})
    {
        // The remainder of 100 is what the last flag of phyToothMap_UpdateTooth leaves unused; the
        // test of that flag does its arithmetic with this number.
        tgtInitParam_G.phyToothRemainder = 100;
        phyToothMap_Create(&map_, numTeeth, 8192, nullptr);
        for (const auto &[index, rec] : records) {
            map_.pCombTidArray[index] = rec;
        }
        // The lists are derived from the records, so the records have to be in place first; a
        // record stored after this call would stay on the free list and could be handed out.
        phyToothMap_BuildListsFromRecords(&map_);
        // A reserve far above the tooth counts used here keeps it from refusing teeth. Tests about
        // the reserve lower it after Build.
        map_.snapReservedTeeth = 1000000;
        built_ = true;
    }

    // The counters are simply zeroed because the tests let their position lists go out of scope
    // with teeth still on them; the map has no other way back to those lists.
    void TearDown() override
    {
        if (built_) {
            // Give every counted tooth back so that the map may be destroyed.
            map_.currBaseTeeth = map_.currSnapTeeth = map_.currThinBaseTeeth = 0;
            phyToothMap_Destroy(&map_);
        }
    }

    // Takes a tooth and assigns it in one call. The first tooth of an empty list counts as a base
    // tooth, later ones as snapshot teeth. PHY_TOOTH_INDEX__INVALID comes back both when the
    // reserve refuses and when no free tooth is left.
    PhyToothIndex Alloc(PhyToothList *pList, VtoTime time, VtoId vto = 1, BOOL bThin = FALSE, UINT32 pos = 0)
    {
        BOOL bFirst = FALSE;
        UINT32 update = 0;
        return phyToothMap_AllocToothAndUpdate(&map_, kComb, pos, vto, time, pList, bThin, &bFirst, &update);
    }

    // The list's (time, vtoId) pairs from first to last, checking that the
    // backward links mirror the forward ones.
    std::vector<std::pair<UINT32, UINT32>> Versions(const PhyToothList &list)
    {
        std::vector<std::pair<UINT32, UINT32>> out;
        PhyToothIndex prev = PHY_TOOTH_INDEX__INVALID;
        for (PhyToothIndex t = phyToothList_GetFirst(&list); t != PHY_TOOTH_INDEX__INVALID;
             t = map_.pTeethArray[t].next) {
            EXPECT_EQ(map_.pTeethArray[t].prev, prev);
            out.emplace_back(UINT32{map_.pCombTidArray[t].devVto.time}, UINT32{map_.pCombTidArray[t].devVto.vtoId});
            prev = t;
        }
        // On an empty list the loop does not run and prev is still the invalid index, which is
        // also what the last tooth must then be.
        EXPECT_EQ(phyToothList_GetLast(&list), prev);
        return out;
    }

    // Follows the forward links alone, so it suits the free and pending lists, where order matters
    // but version does not. It takes nothing off the list.
    std::vector<PhyToothIndex> Indices(const PhyToothList &list)
    {
        std::vector<PhyToothIndex> out;
        for (PhyToothIndex t = phyToothList_GetFirst(&list); t != PHY_TOOTH_INDEX__INVALID;
             t = map_.pTeethArray[t].next) {
            out.push_back(t);
        }
        return out;
    }

    // Dirty bits run from the highest bit of a byte down: chunk 0 is 0x80 of byte 0 and chunk 9 is
    // 0x40 of byte 1. A chunk is 256 records of 16 bytes, which is 4096 bytes or 8 LB.
    bool ChunkDirty(UINT32 chunk) { return (map_.memDirtyArray[chunk / 8] & (0x80u >> (chunk % 8))) != 0; }

    PhyToothList EmptyList()
    {
        PhyToothList list;
        phyToothList_Reset(&list);
        return list;
    }

    PhyToothMap map_{};
    bool built_ = false;
};

// The size is rounded up to whole chunks of 8 LB: 257 teeth need two chunks, so 16, and 101375
// teeth need 396 chunks, so 3168. Zero teeth is the exception and gives 1.
TEST(ToothMapLayout, MapSizeFollowsTheToothCount)
{
    struct {
        UINT64 teeth;
        UINT32 lbs;
    } cases[] = {
        {0, 1}, {1, 8}, {256, 8}, {257, 16}, {101375, 3168}, {8911871, 278496},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(phyToothMap_SizeInLbs(c.teeth), c.lbs) << c.teeth;
    }
}

TEST(ToothMapLayout, RecordAndIdentifierBitsAsStored)
{
    // This layout is the on-device format, so a change here makes existing maps unreadable. The
    // position starts at bit 47 above the comb id: 5 sets bits 47 and 49, seen as the bytes 0x80
    // and 0x02. In the version, vtoId is stored before time although time sorts first.
    PhyToothData rec = {};
    rec.combTId = COMBTID__BUILD(0x123456789Aull, 5);
    rec.devVto.vtoId = 0x11223344;
    rec.devVto.time = 0x55667788;
    const UINT8 expected[16] = {0x9A, 0x78, 0x56, 0x34, 0x12, 0x80, 0x02, 0x00,
                                0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(memcmp(&rec, expected, sizeof(expected)), 0);
    EXPECT_EQ(COMBTID__GET_COMBID(rec.combTId), 0x123456789Aull);
    EXPECT_EQ(COMBTID__GET_OFFSET(rec.combTId), 5u);
    // The dirty bit index is the tooth index divided by 256, so 255 is the last tooth of chunk 0
    // and 256 the first of chunk 1.
    EXPECT_EQ(phyToothMap_GetToothIndexBit(255), 0u);
    EXPECT_EQ(phyToothMap_GetToothIndexBit(256), 1u);
}

TEST_F(ToothMapMem, NewMapHandsOutTeethInIndexOrder)
{
    Build(101375);
    EXPECT_EQ(map_.mapSizeInLbs, 3168u);
    for (PhyToothIndex expected : {0u, 1u, 2u}) {
        PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
        EXPECT_EQ(phyToothMap_AllocTooth(&map_, &t), MOS_RC__SUCCESS);
        EXPECT_EQ(t, expected);
    }
}

TEST_F(ToothMapMem, KnownMapListsFoundAndFreeTeethInIndexOrder)
{
    // The braces fill vtoId first and time second, so a is vto 3 at time 4.
    PhyToothData a = {COMBTID__BUILD(kComb, 7), {3, 4}};
    PhyToothData b = {COMBTID__BUILD(kComb, 9), {5, 6}};
    Build(8, {{5, a}, {2, b}});
    EXPECT_EQ(Indices(map_.toothFreeList), (std::vector<PhyToothIndex>{0, 1, 3, 4, 6, 7}));
    CombTId combTId = 0;
    // Tooth 2 comes out before tooth 5 although 5 was passed first, because the list follows the
    // index and not the order in which records were stored. Popping also returns the record's
    // combTId, which tells the caller where the tooth belongs.
    EXPECT_EQ(phyToothMap_PopToothFoundOnDev(&map_, &combTId), 2u);
    EXPECT_EQ(combTId, b.combTId);
    EXPECT_EQ(phyToothMap_PopToothFoundOnDev(&map_, &combTId), 5u);
    EXPECT_EQ(combTId, a.combTId);
    EXPECT_EQ(phyToothMap_PopToothFoundOnDev(&map_, &combTId), PHY_TOOTH_INDEX__INVALID);
}

TEST_F(ToothMapMem, VersionsAreKeptInTimeThenVtoOrder)
{
    using V = std::vector<std::pair<UINT32, UINT32>>;
    // Pairs are (time, vto). The second case inserts at the front each time, and in the third (2,
    // 1) goes last despite its lower vto. The fourth needs plain unsigned comparison: read as
    // signed numbers, 0x80000000 and 0xFFFFFFFF would sort before 1.
    struct {
        V inserted;
        V expected;
    } cases[] = {
        {{{3, 1}, {1, 9}, {3, 0}, {2, 5}}, {{1, 9}, {2, 5}, {3, 0}, {3, 1}}},
        {{{4, 0}, {3, 0}, {2, 0}, {1, 0}}, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}},
        {{{1, 2}, {1, 3}, {2, 1}}, {{1, 2}, {1, 3}, {2, 1}}},
        {{{0xFFFFFFFF, 1}, {1, 0xFFFFFFFF}, {0x80000000, 7}}, {{1, 0xFFFFFFFF}, {0x80000000, 7}, {0xFFFFFFFF, 1}}},
    };
    Build(64);
    for (const auto &c : cases) {
        PhyToothList list = EmptyList();
        for (const auto &[time, vto] : c.inserted) {
            ASSERT_NE(Alloc(&list, time, vto), PHY_TOOTH_INDEX__INVALID);
        }
        EXPECT_EQ(Versions(list), c.expected);
    }
}

TEST_F(ToothMapMem, EqualVersionInsideTheListIsABrokenInvariant)
{
    Build(8);
    PhyToothList list = EmptyList();
    Alloc(&list, 1, 1);
    Alloc(&list, 5, 1);
    Alloc(&list, 9, 1);
    // The duplicate of time 5 lies between 1 and 9, so it is the search through the middle of the
    // list that must notice it, not a comparison with either end.
    KAV_EXPECT_PANIC("tooth version already on the list", Alloc(&list, 5, 1));
}

TEST_F(ToothMapMem, AssignmentRecordsTheStampMarksTheChunkAndNumbersTheChange)
{
    Build(1024);
    PhyToothList list = EmptyList();
    // Taking 300 teeth from a new map yields indexes 0 to 299, so held[299] is tooth 299, which
    // lies in chunk 1. That lets the test see that chunk 0 stays clean.
    PhyToothIndex held[300];
    for (auto &t : held) {
        phyToothMap_AllocTooth(&map_, &t);
    }
    BOOL bFirst = FALSE;
    UINT32 update = 0;
    ASSERT_TRUE(phyToothMap_UpdateTooth(&map_, 1, kComb, 17, 4, 6, &list, held[299], FALSE, FALSE, FALSE, &bFirst,
                                        &update));
    EXPECT_TRUE(bFirst);
    // The 300 calls that merely took teeth did not consume update numbers; the assignment is the
    // first numbered change. Taking a tooth is therefore not something a harden has to store.
    EXPECT_EQ(update, 1u);
    EXPECT_EQ(map_.pCombTidArray[299].combTId, COMBTID__BUILD(kComb, 17));
    EXPECT_EQ(map_.pCombTidArray[299].devVto.vtoId, 4u);
    EXPECT_EQ(map_.pCombTidArray[299].devVto.time, 6u);
    EXPECT_TRUE(map_.bNeedHarden);
    EXPECT_FALSE(ChunkDirty(0));
    EXPECT_TRUE(ChunkDirty(1));
    // The 299 teeth that are held but not assigned are not counted either.
    EXPECT_EQ(map_.currBaseTeeth, 1u);
}

// Reserve 10 used up by 4 thin base teeth and 6 snapshot teeth.
TEST_F(ToothMapMem, ThinAndSnapshotTeethStayBelowTheReserve)
{
    Build(64);
    map_.snapReservedTeeth = 10;
    PhyToothList thin[4];
    for (auto &list : thin) {
        list = EmptyList();
        ASSERT_NE(Alloc(&list, 1, 1, TRUE), PHY_TOOTH_INDEX__INVALID);
        EXPECT_TRUE(phyToothList_IsThin(&list));
    }
    // Times 2 to 7 add six snapshot teeth to the first position, so 4 + 6 reaches the reserve of
    // 10. A tooth is granted while the sum is below the reserve, so the next counted one is
    // refused.
    for (VtoTime time = 2; time < 8; time++) {
        ASSERT_NE(Alloc(&thin[0], time), PHY_TOOTH_INDEX__INVALID);
    }
    EXPECT_EQ(map_.currThinBaseTeeth, 4u);
    EXPECT_EQ(map_.currSnapTeeth, 6u);

    EXPECT_EQ(Alloc(&thin[1], 9), PHY_TOOTH_INDEX__INVALID) << "a second tooth of an occupied position";
    PhyToothList thinNew = EmptyList();
    EXPECT_EQ(Alloc(&thinNew, 1, 1, TRUE), PHY_TOOTH_INDEX__INVALID) << "a thin base tooth";
    PhyToothList thick = EmptyList();
    // A thick base tooth is not part of the sum of thin base and snapshot teeth, so a full reserve
    // does not stop it.
    EXPECT_NE(Alloc(&thick, 1), PHY_TOOTH_INDEX__INVALID) << "a thick base tooth is always allowed";

    PhyToothIndex held = PHY_TOOTH_INDEX__INVALID;
    phyToothMap_AllocTooth(&map_, &held);
    // Starts as TRUE so that the FALSE expected after the accepted call proves that the call wrote
    // it.
    BOOL bFirst = TRUE;
    UINT32 update = 0;
    EXPECT_FALSE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 9, &thin[1], held, FALSE, FALSE, FALSE, &bFirst,
                                         &update));
    // A refusal must leave the record untouched: the tooth is still held by the caller, which
    // passes it again in the next call.
    EXPECT_EQ(map_.pCombTidArray[held].combTId, 0u);
    // The middle of the three flags after the tooth lifts the reserve check. The snapshot count
    // still rises, to 7, so the sum may pass the reserve this way.
    EXPECT_TRUE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 9, &thin[1], held, FALSE, TRUE, FALSE, &bFirst,
                                        &update));
    EXPECT_FALSE(bFirst);
    EXPECT_EQ(map_.currSnapTeeth, 7u);
}

TEST_F(ToothMapMem, LeavingTheRemainderRefusesThatManyTeethEarlier)
{
    Build(64);
    // Chosen to sit at the edge: with ten counted teeth and the remainder of 100, the sum of 110
    // is just below 111, so exactly one more tooth fits.
    map_.snapReservedTeeth = 111;
    PhyToothList list = EmptyList();
    for (VtoTime time = 1; time <= 10; time++) {
        Alloc(&list, time, 1, TRUE);
    }
    ASSERT_EQ(map_.currThinBaseTeeth + map_.currSnapTeeth, 10u);
    BOOL bFirst = FALSE;
    UINT32 update = 0;
    PhyToothIndex held = PHY_TOOTH_INDEX__INVALID;
    phyToothMap_AllocTooth(&map_, &held);
    EXPECT_TRUE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 20, &list, held, FALSE, FALSE, TRUE, &bFirst,
                                        &update)) << "10 + 100 < 111";
    phyToothMap_AllocTooth(&map_, &held);
    EXPECT_FALSE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 21, &list, held, FALSE, FALSE, TRUE, &bFirst,
                                         &update)) << "11 + 100 is not below 111";
    // The tooth refused above is still held and is used again. Without the remainder the check is
    // 11 < 111 and passes.
    EXPECT_TRUE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 21, &list, held, FALSE, FALSE, FALSE, &bFirst,
                                        &update)) << "without the remainder";
}

TEST_F(ToothMapMem, UpdateNumbersWrapPastZero)
{
    Build(8);
    PhyToothList list = EmptyList();
    PhyToothIndex a = Alloc(&list, 1);
    PhyToothIndex b = Alloc(&list, 2);
    // Two frees from here cross the wrap: the first gets 0xFFFFFFFF and the second 1. Zero is
    // skipped, as a harden called with 0 takes it to mean no particular update.
    map_.mapUpdates = 0xFFFFFFFE;
    UINT32 update = 0;
    phyToothMap_FreeTooth(&map_, map_.pCombTidArray[b].combTId, &list, b, TRUE, TRUE, nullptr, nullptr, &update);
    EXPECT_EQ(update, 0xFFFFFFFFu);
    phyToothMap_FreeTooth(&map_, map_.pCombTidArray[a].combTId, &list, a, TRUE, TRUE, nullptr, nullptr, &update);
    EXPECT_EQ(update, 1u);
    // The comparison is by distance around the circle: 1 is two steps after 0xFFFFFFFF when
    // counted as plain numbers, so it is later, and not the reverse. Equal numbers are not later
    // than each other.
    EXPECT_TRUE(phyToothMap_IsUpdateLater(1, 0xFFFFFFFF));
    EXPECT_FALSE(phyToothMap_IsUpdateLater(0xFFFFFFFF, 1));
    EXPECT_FALSE(phyToothMap_IsUpdateLater(7, 7));
}

TEST_F(ToothMapMem, PendingListKeepsTheLatestFreeUpdate)
{
    Build(8);
    PhyToothList list = EmptyList();
    PhyToothIndex t[4];
    for (VtoTime i = 0; i < 4; i++) {
        t[i] = Alloc(&list, i + 1);
    }
    PhyCustomPendToothList pending;
    phyToothList_Reset(&pending.pendingFreeTeeth);
    // The number is not part of the tooth list, so resetting the list does not clear it; both have
    // to be set before the first free.
    pending.pendingFreeListMapUpdate = 0;
    // A free takes the number after numberBefore. The last step gets 5, which is earlier than the
    // 9 already held, so 9 stays: the list has to remember its latest free, whatever order the
    // numbers arrive in.
    struct {
        UINT32 numberBefore; // the map's update number before the free
        UINT32 expectedHeld;
    } steps[] = {{3, 4}, {6, 7}, {8, 9}, {4, 9}};
    for (UINT32 i = 0; i < 4; i++) {
        map_.mapUpdates = steps[i].numberBefore;
        phyToothMap_FreeTooth(&map_, map_.pCombTidArray[t[i]].combTId, &list, t[i], TRUE, TRUE, &pending, nullptr,
                              nullptr);
        EXPECT_EQ(pending.pendingFreeListMapUpdate, steps[i].expectedHeld) << i;
    }
    // Pending teeth are not handed out again until reclaimed.
    EXPECT_EQ(Indices(pending.pendingFreeTeeth), (std::vector<PhyToothIndex>{t[3], t[2], t[1], t[0]}));
    // Freed teeth go to the front, hence the pending order t[3] to t[0]. Reclaiming reverses that
    // order, which puts t[0] first on the free list and ahead of the teeth that were never used.
    EXPECT_EQ(Indices(map_.toothFreeList), (std::vector<PhyToothIndex>{4, 5, 6, 7}));
    phyToothMap_ReclaimFreeTeeth(&map_, &pending);
    EXPECT_TRUE(phyToothList_IsEmpty(&pending.pendingFreeTeeth));
    EXPECT_EQ(Indices(map_.toothFreeList), (std::vector<PhyToothIndex>{t[0], t[1], t[2], t[3], 4, 5, 6, 7}));
}

TEST_F(ToothMapMem, FreeingTheLastToothOfAThinPositionCountsOffTheBase)
{
    Build(8);
    PhyToothList list = EmptyList();
    PhyToothIndex base = Alloc(&list, 1, 1, TRUE);
    PhyToothIndex snap = Alloc(&list, 2);
    // Starts as TRUE so that the FALSE after freeing the snapshot tooth must come from the call.
    // The position still holds its base tooth then.
    BOOL bLast = TRUE;
    phyToothMap_FreeTooth(&map_, map_.pCombTidArray[snap].combTId, &list, snap, TRUE, TRUE, nullptr, &bLast, nullptr);
    EXPECT_FALSE(bLast);
    EXPECT_EQ(map_.currSnapTeeth, 0u);
    phyToothMap_FreeTooth(&map_, map_.pCombTidArray[base].combTId, &list, base, TRUE, TRUE, nullptr, &bLast, nullptr);
    EXPECT_TRUE(bLast);
    EXPECT_EQ(map_.currBaseTeeth, 0u);
    EXPECT_EQ(map_.currThinBaseTeeth, 0u);
    // A zero combTId is what marks a record as free, so clearing it is enough; the old version is
    // harmless because it is not looked at for a free tooth.
    EXPECT_EQ(map_.pCombTidArray[base].combTId, 0u);
    EXPECT_EQ(map_.pCombTidArray[base].devVto.time, 1u) << "a freed tooth keeps its stamp";
    // The tooth freed last is at the front of the free list and will be the next one handed out.
    EXPECT_EQ(Indices(map_.toothFreeList).front(), base);
}

TEST_F(ToothMapMem, FreeOfAToothNamingAnotherPositionIsABrokenInvariant)
{
    Build(8);
    PhyToothList list = EmptyList();
    PhyToothIndex t = Alloc(&list, 1, 1, FALSE, 3);
    // The tooth was assigned to position 3 and the caller names position 4. The map compares the
    // caller's combTId with the record, so a stale tooth index cannot silently free another
    // position's data.
    KAV_EXPECT_PANIC("freed tooth holds another comb position",
                     phyToothMap_FreeTooth(&map_, COMBTID__BUILD(kComb, 4), &list, t, TRUE, TRUE, nullptr, nullptr,
                                           nullptr));
}

TEST_F(ToothMapMem, RollbackLeavesTheToothHeldWithoutAnUpdateNumber)
{
    Build(8);
    PhyToothList list = EmptyList();
    Alloc(&list, 1);
    PhyToothIndex t = PHY_TOOTH_INDEX__INVALID;
    phyToothMap_AllocTooth(&map_, &t);
    BOOL bFirst = TRUE;
    UINT32 update = 0;
    ASSERT_TRUE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 2, &list, t, FALSE, FALSE, FALSE, &bFirst, &update));
    UINT32 updates = map_.mapUpdates;
    // Undoes the second tooth's assignment: it leaves the version list and the snapshot count
    // drops back, while the base tooth stays.
    phyToothMap_RollbackUpdateTooth(&map_, COMBTID__BUILD(kComb, 0), &list, t);
    EXPECT_EQ(map_.mapUpdates, updates);
    EXPECT_EQ(map_.currSnapTeeth, 0u);
    EXPECT_EQ(map_.currBaseTeeth, 1u);
    EXPECT_EQ(map_.pCombTidArray[t].combTId, 0u);
    EXPECT_EQ(Versions(list).size(), 1u);
    // The free list starts at 2: tooth 0 is the base and tooth 1 is still held. A rollback does
    // not return the tooth to the free list.
    EXPECT_EQ(Indices(map_.toothFreeList), (std::vector<PhyToothIndex>{2, 3, 4, 5, 6, 7}));
}

TEST_F(ToothMapMem, FoundToothJoinsItsListWithoutChangingTheMap)
{
    PhyToothData rec = {COMBTID__BUILD(kComb, 5), {2, 3}};
    Build(8, {{6, rec}});
    CombTId combTId = 0;
    PhyToothIndex t = phyToothMap_PopToothFoundOnDev(&map_, &combTId);
    PhyToothList list = EmptyList();
    BOOL bNew = FALSE;
    // Takes a tooth that already has a record on the device. It is counted as in use, but since
    // the record does not change there is nothing to harden and no update number is spent.
    phyToothMap_AllocToothSpecific(&map_, kComb, &list, t, FALSE, &bNew);
    EXPECT_TRUE(bNew);
    EXPECT_EQ(map_.currBaseTeeth, 1u);
    EXPECT_FALSE(map_.bNeedHarden);
    EXPECT_EQ(map_.mapUpdates, 0u);
    // The comb id is checked against the record, so a found tooth cannot be attached to a list of
    // the wrong comb.
    KAV_EXPECT_PANIC("found tooth belongs to another comb",
                     phyToothMap_AllocToothSpecific(&map_, kComb + 1, &list, t, FALSE, &bNew));
}

TEST_F(ToothMapMem, NoToothIsHandedOutTwice)
{
    Build(300);
    PhyToothList list = EmptyList();
    std::vector<bool> seen(300, false);
    for (VtoTime time = 1; time <= 300; time++) {
        PhyToothIndex t = Alloc(&list, time);
        ASSERT_NE(t, PHY_TOOTH_INDEX__INVALID);
        EXPECT_FALSE(seen[t]);
        seen[t] = true;
    }
    EXPECT_EQ(Alloc(&list, 301), PHY_TOOTH_INDEX__INVALID);
    // Starts as a valid index so that the invalid value expected below proves that the exhausted
    // map wrote its output.
    PhyToothIndex none = 0;
    phyToothMap_AllocTooth(&map_, &none);
    EXPECT_EQ(none, PHY_TOOTH_INDEX__INVALID);
}

TEST(ToothList, AFourthIteratorIsRefused)
{
    PhyToothList list;
    phyToothList_Reset(&list);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(phyToothList_IterStart(&list));
    }
    // Three iterators are the limit; the refused start must not change the count. The caller gets
    // FALSE instead of waiting and has to try again itself.
    EXPECT_FALSE(phyToothList_IterStart(&list));
    EXPECT_EQ(phyToothList_GetActiveIter(&list), 3u);
    EXPECT_TRUE(phyToothList_IsEmpty(&list)) << "the count leaves first alone";
    for (int i = 0; i < 3; i++) {
        phyToothList_IterEnd(&list);
    }
    // The three successful starts have been matched by three ends, so this one would take the
    // count below zero.
    KAV_EXPECT_PANIC("tooth list iterator count underflow", phyToothList_IterEnd(&list));
}

// The list's first tooth changes under the map's lock while iterators come
// and go under locks of their own: neither side may lose the other's change.
TEST_F(ToothMapMem, IteratorCountAndFirstToothShareTheirWordSafely)
{
    Build(64);
    PhyToothList list = EmptyList();
    constexpr int kRounds = 1000000;
    // One thread moves the iterator count while the other flips the first tooth between a valid
    // and an invalid index. With a plain read and write of the shared word, one side could put
    // back the other's old value, leaving a wrong count or a wrong first tooth.
    std::thread iterators([&] {
        for (int i = 0; i < kRounds; i++) {
            while (!phyToothList_IterStart(&list)) {
            }
            phyToothList_IterEnd(&list);
        }
    });
    for (int i = 0; i < kRounds; i++) {
        PhyToothIndex t = Alloc(&list, 1);
        ASSERT_NE(t, PHY_TOOTH_INDEX__INVALID);
        phyToothMap_FreeTooth(&map_, map_.pCombTidArray[t].combTId, &list, t, TRUE, TRUE, nullptr, nullptr,
                              nullptr);
    }
    // The final checks need both sides at rest. A lost change would show up as a count left over,
    // a list that is not empty, or fewer than 64 free teeth.
    iterators.join();
    EXPECT_EQ(phyToothList_GetActiveIter(&list), 0u);
    EXPECT_TRUE(phyToothList_IsEmpty(&list));
    EXPECT_EQ(Indices(map_.toothFreeList).size(), 64u);
}

} // namespace

// ---- On the device ------------------------------------------------------------------------

namespace {

// In LB of 512 bytes, so the map starts at byte 4194304 of the file.
constexpr UINT64 kMapOffset = 8192;

// A tooth map on a sparse device file, brought up and driven from uthreads.
class ToothMapDev : public testing::Test {
protected:
    void SetUp() override { KAV_SKIP_WITHOUT_DIRECT_IO(); }
    // The order is fixed: the map is released while its file still exists, then the device goes,
    // then the kernel wrapper it calls. bUp_ is false after a skipped test, so the release is left
    // out there.
    void TearDown() override
    {
        if (bUp_) {
            kavUmt_Run([&] { ReleaseAll(); });
        }
        dev_.reset();
        kernel_.reset();
    }

    // A wrapper around the kernel's calls for the next device.
    KavTestAioKernel &UseKernel()
    {
        kernel_ = std::make_unique<KavTestAioKernel>();
        return *kernel_;
    }

    // Call UseKernel first when a test wants to watch the writes, as the wrapper serves devices
    // opened after it.
    void Open(UINT64 devBytes = 1ull << 30) { dev_ = std::make_unique<KavTestPhyDevFile>("toothmap", devBytes); }

    // With bNew set the map region is written as zeros; otherwise the records on the device are
    // read and sorted into found and free teeth.
    Mos_RC BringUp(UINT32 numTeeth, BOOL bNew)
    {
        Mos_RC rc = MOS_RC__ERROR;
        kavUmt_Run([&] { rc = phyToothMap_Init(&map_, numTeeth, kMapOffset, dev_->file(), bNew); });
        // Set even when the bring-up failed, so that TearDown still destroys the map.
        bUp_ = true;
        map_.snapReservedTeeth = 1u << 30;
        return rc;
    }

    // A known device whose map names the given teeth (tooth t: position
    // t % 8192 of comb kComb, version {1, t + 1}), each taken over by a
    // position list of its own, nothing dirty.
    void BringUpWithTeeth(UINT32 numTeeth, const std::vector<PhyToothIndex> &teeth)
    {
        Open();
        for (PhyToothIndex t : teeth) {
            // Tooth 5 becomes position 5 with vto 1 and time 6, stored at byte 4194304 + 5 * 16 =
            // 4194384. The position wraps at 8192, so larger maps repeat positions.
            PhyToothData rec = {COMBTID__BUILD(kComb, t % 8192), {1, t + 1}};
            dev_->Write(kMapOffset * 512 + (UINT64)t * sizeof(rec), &rec, sizeof(rec));
        }
        ASSERT_EQ(BringUp(numTeeth, FALSE), MOS_RC__SUCCESS);
        CombTId combTId = 0;
        for (PhyToothIndex t = phyToothMap_PopToothFoundOnDev(&map_, &combTId); t != PHY_TOOTH_INDEX__INVALID;
             t = phyToothMap_PopToothFoundOnDev(&map_, &combTId)) {
            BOOL bNew = FALSE;
            phyToothMap_AllocToothSpecific(&map_, COMBTID__GET_COMBID(combTId), NewList(t), t, FALSE, &bNew);
        }
        // Taking over found teeth must not count as a change; otherwise later tests would see
        // writes for chunks they did not touch.
        ASSERT_FALSE(map_.bNeedHarden);
        if (kernel_ != nullptr) {
            // Drops the calls made during bring-up, so the next call of Writes returns just what
            // the test itself caused.
            Writes(*kernel_);
        }
    }

    // Frees a tooth taken over by BringUpWithTeeth (to pPending when given).
    UINT32 Free(PhyToothIndex t, PhyCustomPendToothList *pPending = nullptr)
    {
        UINT32 update = 0;
        // The record supplies the combTId, so it must be read before the free clears it. A tooth
        // that was not taken over makes at() throw. The returned update number is what tests pass
        // to a harden.
        phyToothMap_FreeTooth(&map_, map_.pCombTidArray[t].combTId, byTooth_.at(t), t, TRUE, TRUE, pPending, nullptr,
                              &update);
        return update;
    }

    // Frees every tooth still on a position list, then releases the map.
    void ReleaseAll()
    {
        // The map can be destroyed once its counted teeth are back, so the lists are drained
        // first. Teeth moved to a pending list are no longer on these lists and are not reached
        // here.
        for (auto &pList : lists_) {
            while (!phyToothList_IsEmpty(pList.get())) {
                PhyToothIndex t = phyToothList_GetFirst(pList.get());
                phyToothMap_FreeTooth(&map_, map_.pCombTidArray[t].combTId, pList.get(), t, TRUE, TRUE, nullptr,
                                      nullptr, nullptr);
            }
        }
        lists_.clear();
        byTooth_.clear();
        phyToothMap_Destroy(&map_);
        bUp_ = false;
    }

    // Lists are allocated one by one so that their addresses stay valid while lists_ grows;
    // byTooth_ and the callers keep plain pointers to them. Without a tooth the list is filed
    // under the invalid index, and lists_ still owns it.
    PhyToothList *NewList(PhyToothIndex t = PHY_TOOTH_INDEX__INVALID)
    {
        lists_.push_back(std::make_unique<PhyToothList>());
        phyToothList_Reset(lists_.back().get());
        byTooth_[t] = lists_.back().get();
        return lists_.back().get();
    }

    bool ChunkDirty(UINT32 chunk) { return (map_.memDirtyArray[chunk / 8] & (0x80u >> (chunk % 8))) != 0; }

    // The map region of the device equals the map in memory.
    void ExpectDeviceHoldsTheMap()
    {
        // Compares the full region, not just changed chunks, so it holds only after a harden has
        // stored each changed chunk.
        std::vector<UINT8> onDev = dev_->Read(kMapOffset, map_.mapSizeInLbs);
        EXPECT_EQ(memcmp(onDev.data(), map_.pCombTidArray, onDev.size()), 0);
    }

    // Byte offsets of the writes the kernel was handed since the last call.
    std::vector<UINT64> Writes(KavTestAioKernel &kernel)
    {
        std::vector<UINT64> out;
        auto calls = kernel.Calls();
        for (size_t i = callsSeen_; i < calls.size(); i++) {
            out.insert(out.end(), calls[i].offsets.begin(), calls[i].offsets.end());
        }
        // Moves the mark forward, so each call is reported once; calling this and ignoring the
        // result is how tests discard earlier writes.
        callsSeen_ = calls.size();
        return out;
    }
    // Chunk 3 starts at LB 8192 + 24 = 8216, which is byte 4206592.
    static UINT64 ChunkByte(UINT32 chunk) { return (kMapOffset + 8ull * chunk) * 512; }

    // Lets a test run several cases, each on a fresh device. The mark returns to 0 because a new
    // wrapper starts with an empty list of calls.
    void Reset()
    {
        kavUmt_Run([&] { ReleaseAll(); });
        dev_.reset();
        kernel_.reset();
        callsSeen_ = 0;
    }

    std::unique_ptr<KavTestPhyDevFile> dev_;
    PhyToothMap map_{};
    std::vector<std::unique_ptr<PhyToothList>> lists_;
    std::map<PhyToothIndex, PhyToothList *> byTooth_;
    // Outlives the device: the context's reaper calls it until the context ends.
    std::unique_ptr<KavTestAioKernel> kernel_;
    size_t callsSeen_ = 0;
    bool bUp_ = false;
};

TEST_F(ToothMapDev, NewMapIsWrittenZeroedAndEveryChangeReloadsByteForByte)
{
    Open();
    // Leftover bytes that are not zero would be read as assigned teeth at the next bring-up, so a
    // new map has to overwrite them.
    std::vector<UINT8> garbage(3168 * 512, 0xAB);
    dev_->Write(kMapOffset * 512, garbage.data(), garbage.size());
    ASSERT_EQ(BringUp(101375, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(dev_->Read(kMapOffset, 3168), std::vector<UINT8>(3168 * 512, 0));

    kavUmt_Run([&] {
        PhyToothList *pList = NewList();
        for (VtoTime time = 1; time <= 300; time++) {
            BOOL bFirst = FALSE;
            UINT32 update = 0;
            ASSERT_NE(phyToothMap_AllocToothAndUpdate(&map_, kComb, 7, 2, time, pList, FALSE, &bFirst, &update),
                      PHY_TOOTH_INDEX__INVALID);
        }
        for (PhyToothIndex t : {0u, 299u, 150u}) {
            phyToothMap_FreeTooth(&map_, map_.pCombTidArray[t].combTId, pList, t, TRUE, TRUE, nullptr, nullptr,
                                  nullptr);
        }
        EXPECT_TRUE(phyToothMap_HardenAll(&map_, 0, TRUE));
    });
    // 300 assignments and 3 frees make 303 numbered changes.
    EXPECT_EQ(map_.mapHardenedUpdate, 303u);
    EXPECT_FALSE(map_.bNeedHarden);
    ExpectDeviceHoldsTheMap();
    std::vector<UINT8> before(reinterpret_cast<UINT8 *>(map_.pCombTidArray),
                              reinterpret_cast<UINT8 *>(map_.pCombTidArray) + map_.mapSizeInLbs * 512);

    // Releasing frees the teeth in memory without hardening, so the device keeps the state stored
    // above. That is why the expected bytes were copied before this line.
    kavUmt_Run([&] { ReleaseAll(); });
    ASSERT_EQ(BringUp(101375, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(memcmp(before.data(), map_.pCombTidArray, before.size()), 0);
    UINT32 found = 0;
    CombTId combTId = 0;
    for (PhyToothIndex t = phyToothMap_PopToothFoundOnDev(&map_, &combTId); t != PHY_TOOTH_INDEX__INVALID;
         t = phyToothMap_PopToothFoundOnDev(&map_, &combTId)) {
        EXPECT_TRUE(t != 0 && t != 150 && t != 299) << t;
        EXPECT_EQ(combTId, COMBTID__BUILD(kComb, 7));
        found++;
    }
    EXPECT_EQ(found, 297u);
}

// Dirty chunks 3, 4 and 9: a flash device writes each run, another device
// one span from the first to the last dirty chunk.
TEST_F(ToothMapDev, FlashWritesRunsOtherDevicesOneSpan)
{
    struct {
        BOOL bForceOneWrite;
        std::vector<UINT64> writes;
        UINT32 largestLbs;
    } cases[] = {
        {FALSE, {ChunkByte(3), ChunkByte(9)}, 16},
        {TRUE, {ChunkByte(3)}, 56},
    };
    for (const auto &c : cases) {
        KavTestAioKernel &kernel = UseKernel();
        BringUpWithTeeth(4096, {3 * 256 + 5, 4 * 256, 9 * 256 + 255});
        kavUmt_Run([&] {
            for (PhyToothIndex t : {3 * 256 + 5, 4 * 256, 9 * 256 + 255}) {
                Free(t);
            }
            EXPECT_TRUE(phyToothMap_HardenAll(&map_, 0, c.bForceOneWrite));
        });
        EXPECT_EQ(Writes(kernel), c.writes);
        EXPECT_EQ(map_.toothArrayHardenMaxInLbs, c.largestLbs);
        ExpectDeviceHoldsTheMap();
        Reset();
    }
}

TEST_F(ToothMapDev, AFailedWriteKeepsTheSpanDirtyForTheNextHarden)
{
    KavTestAioKernel &kernel = UseKernel();
    BringUpWithTeeth(4096, {3 * 256, 4 * 256, 9 * 256});
    kavUmt_Run([&] {
        for (PhyToothIndex t : {3 * 256, 4 * 256, 9 * 256}) {
            Free(t);
        }
        // Just the write of chunk 9 fails; the run with chunks 3 and 4 completes.
        kernel.FailCompletionsAt({ChunkByte(9)});
        EXPECT_FALSE(phyToothMap_HardenAll(&map_, 0, FALSE));
    });
    // After a failure the whole span from the first to the last dirty chunk is marked, including 3
    // and 4, which were written, and 5 to 8, which were clean. Writing a chunk again costs little,
    // while losing a dirty bit would lose a change.
    for (UINT32 chunk = 3; chunk <= 9; chunk++) {
        EXPECT_TRUE(ChunkDirty(chunk)) << chunk;
    }
    EXPECT_FALSE(ChunkDirty(2));
    EXPECT_FALSE(ChunkDirty(10));
    EXPECT_TRUE(map_.bNeedHarden);
    // The number may not advance past changes that did not reach the device. The retry then takes
    // it to 3, one for each free.
    EXPECT_EQ(map_.mapHardenedUpdate, 0u);

    kernel.FailCompletionsAt({});
    kavUmt_Run([&] { EXPECT_TRUE(phyToothMap_HardenAll(&map_, 0, FALSE)); });
    EXPECT_EQ(map_.mapHardenedUpdate, 3u);
    ExpectDeviceHoldsTheMap();
}

TEST_F(ToothMapDev, AnUpdateAlreadyHardenedWritesNothing)
{
    KavTestAioKernel &kernel = UseKernel();
    BringUpWithTeeth(4096, {1, 2, 3, 4, 5, 260});
    kavUmt_Run([&] {
        for (PhyToothIndex t : {1, 2, 3, 4, 5}) {
            Free(t);
        }
        EXPECT_TRUE(phyToothMap_HardenAll(&map_, 5, TRUE));
        EXPECT_EQ(map_.mapHardenedUpdate, 5u);
        // This is update 6, in chunk 1. The next call asks for update 5, which is already stored,
        // so it succeeds without writing although the map is dirty again.
        Free(260);
        Writes(kernel);
        EXPECT_TRUE(phyToothMap_HardenAll(&map_, 5, TRUE));
    });
    EXPECT_TRUE(Writes(kernel).empty());
    EXPECT_TRUE(ChunkDirty(1));
}

// A tooth freed while the harden's writes are in flight stays dirty, and the
// map counts as hardened only up to the update taken before the copies.
TEST_F(ToothMapDev, AFreeDuringTheWritesIsLeftForTheNextHarden)
{
    KavTestAioKernel &kernel = UseKernel();
    BringUpWithTeeth(4096, {1, 2});
    kavUmt_Run([&] { Free(2); });
    kernel.CloseGate();
    HMosUmt_UThread hHarden = kavUmt_Spawn([&] { EXPECT_TRUE(phyToothMap_HardenAll(&map_, 0, TRUE)); });
    ASSERT_TRUE(kernel.ReaperAtGate());
    // Waits until the write has been handed over, so its data was copied before the next free.
    // Freeing earlier could put both changes into the same write.
    ASSERT_TRUE(kavTest_AioEventually([&] { return kernel.Calls().size() > callsSeen_; }));
    Free(1);
    kernel.OpenGate();
    kavUmt_Join(hHarden);
    // The second free is update 2, which this harden did not see, so it may claim no more than
    // update 1.
    EXPECT_EQ(map_.mapHardenedUpdate, 1u);
    EXPECT_TRUE(map_.bNeedHarden);
    EXPECT_TRUE(ChunkDirty(0));
    // Records are 16 bytes, so byte 32 begins tooth 2 and byte 16 begins tooth 1. A freed record
    // has a zero combTId, while tooth 1 still shows the low byte of kComb.
    EXPECT_EQ(dev_->Read(kMapOffset, 1)[32], 0u) << "the first free is on the device";
    EXPECT_NE(dev_->Read(kMapOffset, 1)[16], 0u) << "the second is not yet";
}

TEST_F(ToothMapDev, GivenTeethAreWrittenChunkByChunk)
{
    KavTestAioKernel &kernel = UseKernel();
    BringUpWithTeeth(4096, {10, 600, 2500});
    kavUmt_Run([&] {
        for (PhyToothIndex t : {10, 600, 2500}) {
            Free(t);
        }
        // Tooth 600 is in chunk 2 and tooth 10 in chunk 0, and the writes follow the order of this
        // array. Tooth 2500, in chunk 9, is left out on purpose.
        PhyToothIndex teeth[] = {600, 10};
        EXPECT_TRUE(phyToothMap_HardenTeeth(&map_, 0, teeth, 2));
    });
    EXPECT_EQ(Writes(kernel), (std::vector<UINT64>{ChunkByte(2), ChunkByte(0)}));
    EXPECT_FALSE(ChunkDirty(0));
    EXPECT_FALSE(ChunkDirty(2));
    EXPECT_TRUE(ChunkDirty(9));
    // Storing chosen chunks does not advance the hardened number, since chunk 9 still has an
    // unstored change.
    EXPECT_EQ(map_.mapHardenedUpdate, 0u);
    EXPECT_TRUE(map_.bNeedHarden);
}

// A pending list of freed teeth in chunks 1, 3 and 5 beside an unrelated
// dirty chunk 40: long lists are written as the whole map, short ones as
// their own chunks, in one write on a non-flash device when many are dirty.
TEST_F(ToothMapDev, PendingListsFollowTheThresholds)
{
    struct {
        UINT32 numTeeth;
        BOOL bAttemptOneWrite;
        std::vector<UINT64> writes;
        bool bWholeMap;
    } cases[] = {
        {11, TRUE, {ChunkByte(1)}, true},                             // above 10: one span over chunks 1..40
        {11, FALSE, {ChunkByte(1), ChunkByte(3), ChunkByte(5)}, false}, // flash: below 200, a write per chunk
        {10, TRUE, {ChunkByte(1)}, false},                            // 10 dirty teeth: one span over 1..5
        {5, TRUE, {ChunkByte(1), ChunkByte(3), ChunkByte(5)}, false},   // 5 dirty teeth: a write per chunk
    };
    for (const auto &c : cases) {
        std::vector<PhyToothIndex> teeth;
        for (UINT32 i = 0; i < c.numTeeth; i++) {
            // Spreads the teeth over chunks 1, 3 and 5 in turn: i = 0 gives 256, i = 1 gives 769,
            // i = 2 gives 1282 and i = 3 is back in chunk 1 with 259.
            teeth.push_back((1 + 2 * (i % 3)) * 256 + i);
        }
        KavTestAioKernel &kernel = UseKernel();
        std::vector<PhyToothIndex> all = teeth;
        all.push_back(40 * 256);
        // 16384 teeth make 64 chunks, enough for chunk 40 to exist.
        BringUpWithTeeth(16384, all);
        PhyCustomPendToothList pending;
        phyToothList_Reset(&pending.pendingFreeTeeth);
        pending.pendingFreeListMapUpdate = 0;
        kavUmt_Run([&] {
            // Freed without the pending list, so chunk 40 is dirty but not the list's concern.
            // Whether it ends up clean shows if the whole map was written.
            Free(40 * 256);
            for (PhyToothIndex t : teeth) {
                Free(t, &pending);
            }
            EXPECT_TRUE(phyToothMap_HardenTeethInList(&map_, &pending, c.bAttemptOneWrite));
        });
        std::vector<UINT64> writes = Writes(kernel);
        EXPECT_EQ(writes, c.writes) << c.numTeeth << " " << c.bAttemptOneWrite;
        for (UINT32 chunk : {1u, 3u, 5u}) {
            EXPECT_FALSE(ChunkDirty(chunk)) << chunk;
        }
        EXPECT_EQ(ChunkDirty(40), !c.bWholeMap) << c.numTeeth << " " << c.bAttemptOneWrite;
        EXPECT_EQ(map_.mapHardenedUpdate == map_.mapUpdates, c.bWholeMap);
        // The freed teeth sit on the pending list, which is local to this pass, so they go back to
        // the map before it is destroyed.
        phyToothMap_ReclaimFreeTeeth(&map_, &pending);
        Reset();
    }
}

TEST_F(ToothMapDev, APendingListInCleanChunksNeedsNoWrite)
{
    KavTestAioKernel &kernel = UseKernel();
    BringUpWithTeeth(4096, {1, 2, 3});
    PhyCustomPendToothList pending;
    phyToothList_Reset(&pending.pendingFreeTeeth);
    pending.pendingFreeListMapUpdate = 0;
    kavUmt_Run([&] {
        Free(1, &pending);
        Free(2, &pending);
        PhyToothIndex teeth[] = {1};
        // Teeth 1 and 2 share chunk 0, so storing tooth 1 stores the free of tooth 2 as well. The
        // pending list then finds its chunk clean and succeeds without a write.
        EXPECT_TRUE(phyToothMap_HardenTeeth(&map_, 0, teeth, 1));
        Writes(kernel);
        EXPECT_TRUE(phyToothMap_HardenTeethInList(&map_, &pending, TRUE));
    });
    EXPECT_TRUE(Writes(kernel).empty());
    phyToothMap_ReclaimFreeTeeth(&map_, &pending);
}

// The largest device: 8704 GiB, 8911871 teeth, a map of 278496 LB, more
// than the whole default scratch budget. One found tooth in every chunk is
// freed and the whole map is hardened in one span.
TEST_F(ToothMapDev, TheMapOfTheLargestDeviceHardensWithinTheDefaultBudget)
{
    constexpr UINT32 kTeeth = 8911871;
    constexpr UINT32 kChunks = 278496 / 8;
    Open(8704ull << 30);
    for (UINT32 chunk = 0; chunk < kChunks; chunk++) {
        // Picks a different slot in successive chunks, and for the last chunk the very last tooth,
        // 8911870, so the end of the map is covered too.
        PhyToothIndex t = chunk == kChunks - 1 ? kTeeth - 1 : chunk * 256 + chunk % 256;
        PhyToothData rec = {COMBTID__BUILD(kComb + chunk, t % 8192), {3, chunk + 1}};
        dev_->Write(kMapOffset * 512 + (UINT64)t * sizeof(rec), &rec, sizeof(rec));
    }
    ASSERT_EQ(BringUp(kTeeth, FALSE), MOS_RC__SUCCESS);
    ASSERT_EQ(map_.mapSizeInLbs, 278496u);
    ASSERT_GT(map_.mapSizeInLbs, kKavTestStmpBudgetLbs);
    kavUmt_Run([&] {
        CombTId combTId = 0;
        for (PhyToothIndex t = phyToothMap_PopToothFoundOnDev(&map_, &combTId); t != PHY_TOOTH_INDEX__INVALID;
             t = phyToothMap_PopToothFoundOnDev(&map_, &combTId)) {
            PhyToothList *pList = NewList();
            BOOL bNew = FALSE;
            phyToothMap_AllocToothSpecific(&map_, COMBTID__GET_COMBID(combTId), pList, t, FALSE, &bNew);
            // Each found tooth is attached and freed at once, which dirties its chunk and spends
            // one update number; hence the hardened number equals the chunk count, 34812.
            phyToothMap_FreeTooth(&map_, combTId, pList, t, TRUE, TRUE, nullptr, nullptr, nullptr);
        }
        EXPECT_TRUE(phyToothMap_HardenAll(&map_, 0, TRUE));
    });
    EXPECT_EQ(map_.mapHardenedUpdate, (UINT32)kChunks);
    EXPECT_EQ(map_.toothArrayHardenInLbs, 278496u);
    StmpQuery budget;
    stmp_Query(&stmp_g.proboObj, "", &budget);
    // The map alone is larger than the budget, so a peak of at most an eighth shows that the
    // harden did not hold a scratch copy of the whole map. The zero after it shows that the
    // scratch memory was given back.
    EXPECT_LE(budget.maxAllocatedInLbs, kKavTestStmpBudgetLbs / 8);
    EXPECT_EQ(budget.currentAllocatedInLbs, 0u);

    std::vector<UINT8> onDev = dev_->Read(kMapOffset, map_.mapSizeInLbs);
    EXPECT_EQ(memcmp(onDev.data(), map_.pCombTidArray, onDev.size()), 0);
    kavUmt_Run([&] { ReleaseAll(); });
    ASSERT_EQ(BringUp(kTeeth, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(memcmp(onDev.data(), map_.pCombTidArray, onDev.size()), 0);
    EXPECT_TRUE(phyToothList_IsEmpty(&map_.toothAllocList));
}

// Bring-up hands the found teeth over in index order; their position list
// still runs by version.
TEST_F(ToothMapDev, FoundTeethRejoinTheirPositionInVersionOrder)
{
    Open();
    struct {
        PhyToothIndex t;
        VtoOnDev v;
    } found[] = {{2, {1, 3}}, {5, {9, 1}}, {9, {0, 3}}, {11, {5, 2}}};
    // The braces hold vtoId, then time, so tooth 2 is (time 3, vto 1). They are handed over as 2,
    // 5, 9, 11 and have to be sorted in while joining the list.
    for (const auto &f : found) {
        PhyToothData rec = {COMBTID__BUILD(kComb, 4), f.v};
        dev_->Write(kMapOffset * 512 + (UINT64)f.t * sizeof(rec), &rec, sizeof(rec));
    }
    ASSERT_EQ(BringUp(64, FALSE), MOS_RC__SUCCESS);
    PhyToothList *pList = NewList();
    CombTId combTId = 0;
    for (PhyToothIndex t = phyToothMap_PopToothFoundOnDev(&map_, &combTId); t != PHY_TOOTH_INDEX__INVALID;
         t = phyToothMap_PopToothFoundOnDev(&map_, &combTId)) {
        BOOL bNew = FALSE;
        phyToothMap_AllocToothSpecific(&map_, COMBTID__GET_COMBID(combTId), pList, t, FALSE, &bNew);
    }
    std::vector<PhyToothIndex> order;
    for (PhyToothIndex t = phyToothList_GetFirst(pList); t != PHY_TOOTH_INDEX__INVALID; t = map_.pTeethArray[t].next) {
        order.push_back(t);
    }
    EXPECT_EQ(order, (std::vector<PhyToothIndex>{5, 11, 9, 2})) << "(1,9) (2,5) (3,0) (3,1)";
    // One tooth counts as the base of the position and the other three as snapshots, although the
    // one that ends up first by version was not the first to join.
    EXPECT_EQ(map_.currBaseTeeth, 1u);
    EXPECT_EQ(map_.currSnapTeeth, 3u);
}

// Update numbers wrap past 0xFFFFFFFF to 1; hardens compare them serially.
TEST_F(ToothMapDev, HardensCompareUpdateNumbersAcrossTheWrap)
{
    KavTestAioKernel &kernel = UseKernel();
    BringUpWithTeeth(4096, {1, 2, 300});
    map_.mapUpdates = 0xFFFFFFFE;
    // Both numbers are moved together, as if the map were fully stored; otherwise the hardened
    // number would be compared from 0 instead of from just before the wrap.
    map_.mapHardenedUpdate = 0xFFFFFFFE;
    kavUmt_Run([&] {
        EXPECT_EQ(Free(1), 0xFFFFFFFFu);
        EXPECT_EQ(Free(2), 1u);
        EXPECT_TRUE(phyToothMap_HardenAll(&map_, 1, TRUE));
        EXPECT_EQ(map_.mapHardenedUpdate, 1u);
        EXPECT_EQ(Writes(kernel), (std::vector<UINT64>{ChunkByte(0)}));
        // Tooth 300 makes chunk 1 dirty, so the next harden has something it could write. It must
        // still decline, since update 0xFFFFFFFF is older than the stored 1.
        EXPECT_EQ(Free(300), 2u);
        EXPECT_TRUE(phyToothMap_HardenAll(&map_, 0xFFFFFFFF, TRUE)) << "hardened already: 1 is later";
        EXPECT_TRUE(Writes(kernel).empty());
        EXPECT_TRUE(phyToothMap_HardenAll(&map_, 2, TRUE));
        EXPECT_EQ(Writes(kernel), (std::vector<UINT64>{ChunkByte(1)}));
    });
    ExpectDeviceHoldsTheMap();
}

// The dump stream names the assigned teeth from the last index down; a copy
// fills the records from index 0 in stream order.
TEST_F(ToothMapDev, DumpStreamRoundTripsThroughACopy)
{
    BringUpWithTeeth(16, {2, 5});
    FILE *pStream = tmpfile();
    ASSERT_NE(pStream, nullptr);
    kavUmt_Run([&] { EXPECT_EQ(phyToothMap_Dump(kMapOffset, 8, 16, dev_->file(), pStream), MOS_RC__SUCCESS); });
    std::vector<UINT8> expected;
    auto put = [&](const void *p, size_t n) {
        expected.insert(expected.end(), static_cast<const UINT8 *>(p), static_cast<const UINT8 *>(p) + n);
    };
    auto putKey = [&](UINT32 key) { put(&key, 4); };
    putKey(PHY_DEV_KEY__TEETH_AREA_ST);
    for (PhyToothIndex t : {5u, 2u}) {
        CombTId combTId = COMBTID__BUILD(kComb, t);
        UINT32 vto = 1;
        UINT32 time = t + 1;
        putKey(PHY_DEV_KEY__COMBT_ID);
        put(&combTId, 8);
        putKey(PHY_DEV_KEY__VTO);
        put(&vto, 4);
        putKey(PHY_DEV_KEY__TOOTH_TIME);
        put(&time, 4);
    }
    putKey(PHY_DEV_KEY__TEETH_AREA_EN);
    // One byte more than expected, so that fread would return a larger count if the dump wrote too
    // much.
    std::vector<UINT8> stream(expected.size() + 1);
    rewind(pStream);
    ASSERT_EQ(fread(stream.data(), 1, stream.size(), pStream), expected.size());
    stream.pop_back();
    EXPECT_EQ(stream, expected);

    // Skips the four bytes of the opening key: the copy starts reading at the first tooth.
    fseek(pStream, 4, SEEK_SET);
    kavUmt_Run([&] {
        EXPECT_EQ(phyToothMap_Copy(kMapOffset, 8, 16, dev_->file(), pStream, FALSE), MOS_RC__SUCCESS);
    });
    fclose(pStream);
    std::vector<UINT8> onDev = dev_->Read(kMapOffset, 8);
    PhyToothData recs[3];
    memcpy(recs, onDev.data(), sizeof(recs));
    // Teeth 5 and 2 land in records 0 and 1, so a copy keeps positions and versions but not tooth
    // indexes. Record 2, which held a tooth before, is now zero.
    EXPECT_EQ(recs[0].combTId, COMBTID__BUILD(kComb, 5));
    EXPECT_EQ(recs[0].devVto.time, 6u);
    EXPECT_EQ(recs[1].combTId, COMBTID__BUILD(kComb, 2));
    EXPECT_EQ(recs[1].devVto.time, 3u);
    EXPECT_EQ(recs[2].combTId, 0u);
}

TEST_F(ToothMapDev, ACopyRefusesAStreamThatDoesNotFit)
{
    BringUpWithTeeth(16, {});
    std::vector<std::vector<UINT32>> streams = {
        {PHY_DEV_KEY__VTO, 7},                        // a version before any tooth
        {999},                                        // an unknown key
        {PHY_DEV_KEY__COMBT_ID, 1},                   // a tooth cut short
    };
    std::vector<UINT32> tooMany;
    for (int i = 0; i < 17; i++) {
        // A combTId is eight bytes, given here as the words 1 and 0. Seventeen teeth are one more
        // than the 16 the map has room for.
        tooMany.insert(tooMany.end(), {PHY_DEV_KEY__COMBT_ID, 1, 0});
    }
    streams.push_back(tooMany);
    for (const auto &words : streams) {
        FILE *pStream = tmpfile();
        ASSERT_NE(pStream, nullptr);
        fwrite(words.data(), 4, words.size(), pStream);
        rewind(pStream);
        kavUmt_Run([&] {
            EXPECT_EQ(phyToothMap_Copy(kMapOffset, 8, 16, dev_->file(), pStream, TRUE), MOS_RC__ERROR) << words[0];
        });
        fclose(pStream);
    }
}

} // namespace
