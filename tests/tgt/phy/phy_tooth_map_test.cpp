#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "phy/phy_tooth_map.h"
#include "support/panic_expect.h"
#include "tgt_conf/tgt_conf.h"

namespace {

constexpr CombId kComb = 0x1234;

// A map of numTeeth teeth in memory, its lists built from its records.
class ToothMapMem : public testing::Test {
protected:
    void Build(UINT32 numTeeth, const std::vector<std::pair<UINT32, PhyToothData>> &records = {})
    {
        tgtInitParam_G.phyToothRemainder = 100;
        phyToothMap_Create(&map_, numTeeth, 8192, nullptr);
        for (const auto &[index, rec] : records) {
            map_.pCombTidArray[index] = rec;
        }
        phyToothMap_BuildListsFromRecords(&map_);
        map_.snapReservedTeeth = 1000000;
        built_ = true;
    }

    void TearDown() override
    {
        if (built_) {
            // Give every counted tooth back so that the map may be destroyed.
            map_.currBaseTeeth = map_.currSnapTeeth = map_.currThinBaseTeeth = 0;
            phyToothMap_Destroy(&map_);
        }
    }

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
        EXPECT_EQ(phyToothList_GetLast(&list), prev);
        return out;
    }

    std::vector<PhyToothIndex> Indices(const PhyToothList &list)
    {
        std::vector<PhyToothIndex> out;
        for (PhyToothIndex t = phyToothList_GetFirst(&list); t != PHY_TOOTH_INDEX__INVALID;
             t = map_.pTeethArray[t].next) {
            out.push_back(t);
        }
        return out;
    }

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
    PhyToothData rec = {};
    rec.combTId = COMBTID__BUILD(0x123456789Aull, 5);
    rec.devVto.vtoId = 0x11223344;
    rec.devVto.time = 0x55667788;
    const UINT8 expected[16] = {0x9A, 0x78, 0x56, 0x34, 0x12, 0x80, 0x02, 0x00,
                                0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(memcmp(&rec, expected, sizeof(expected)), 0);
    EXPECT_EQ(COMBTID__GET_COMBID(rec.combTId), 0x123456789Aull);
    EXPECT_EQ(COMBTID__GET_OFFSET(rec.combTId), 5u);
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
    PhyToothData a = {COMBTID__BUILD(kComb, 7), {3, 4}};
    PhyToothData b = {COMBTID__BUILD(kComb, 9), {5, 6}};
    Build(8, {{5, a}, {2, b}});
    EXPECT_EQ(Indices(map_.toothFreeList), (std::vector<PhyToothIndex>{0, 1, 3, 4, 6, 7}));
    CombTId combTId = 0;
    EXPECT_EQ(phyToothMap_PopToothFoundOnDev(&map_, &combTId), 2u);
    EXPECT_EQ(combTId, b.combTId);
    EXPECT_EQ(phyToothMap_PopToothFoundOnDev(&map_, &combTId), 5u);
    EXPECT_EQ(combTId, a.combTId);
    EXPECT_EQ(phyToothMap_PopToothFoundOnDev(&map_, &combTId), PHY_TOOTH_INDEX__INVALID);
}

TEST_F(ToothMapMem, VersionsAreKeptInTimeThenVtoOrder)
{
    using V = std::vector<std::pair<UINT32, UINT32>>;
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
    KAV_EXPECT_PANIC("tooth version already on the list", Alloc(&list, 5, 1));
}

TEST_F(ToothMapMem, AssignmentRecordsTheStampMarksTheChunkAndNumbersTheChange)
{
    Build(1024);
    PhyToothList list = EmptyList();
    PhyToothIndex held[300];
    for (auto &t : held) {
        phyToothMap_AllocTooth(&map_, &t);
    }
    BOOL bFirst = FALSE;
    UINT32 update = 0;
    ASSERT_TRUE(phyToothMap_UpdateTooth(&map_, 1, kComb, 17, 4, 6, &list, held[299], FALSE, FALSE, FALSE, &bFirst,
                                        &update));
    EXPECT_TRUE(bFirst);
    EXPECT_EQ(update, 1u);
    EXPECT_EQ(map_.pCombTidArray[299].combTId, COMBTID__BUILD(kComb, 17));
    EXPECT_EQ(map_.pCombTidArray[299].devVto.vtoId, 4u);
    EXPECT_EQ(map_.pCombTidArray[299].devVto.time, 6u);
    EXPECT_TRUE(map_.bNeedHarden);
    EXPECT_FALSE(ChunkDirty(0));
    EXPECT_TRUE(ChunkDirty(1));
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
    for (VtoTime time = 2; time < 8; time++) {
        ASSERT_NE(Alloc(&thin[0], time), PHY_TOOTH_INDEX__INVALID);
    }
    EXPECT_EQ(map_.currThinBaseTeeth, 4u);
    EXPECT_EQ(map_.currSnapTeeth, 6u);

    EXPECT_EQ(Alloc(&thin[1], 9), PHY_TOOTH_INDEX__INVALID) << "a second tooth of an occupied position";
    PhyToothList thinNew = EmptyList();
    EXPECT_EQ(Alloc(&thinNew, 1, 1, TRUE), PHY_TOOTH_INDEX__INVALID) << "a thin base tooth";
    PhyToothList thick = EmptyList();
    EXPECT_NE(Alloc(&thick, 1), PHY_TOOTH_INDEX__INVALID) << "a thick base tooth is always allowed";

    PhyToothIndex held = PHY_TOOTH_INDEX__INVALID;
    phyToothMap_AllocTooth(&map_, &held);
    BOOL bFirst = TRUE;
    UINT32 update = 0;
    EXPECT_FALSE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 9, &thin[1], held, FALSE, FALSE, FALSE, &bFirst,
                                         &update));
    EXPECT_EQ(map_.pCombTidArray[held].combTId, 0u);
    EXPECT_TRUE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 9, &thin[1], held, FALSE, TRUE, FALSE, &bFirst,
                                        &update));
    EXPECT_FALSE(bFirst);
    EXPECT_EQ(map_.currSnapTeeth, 7u);
}

TEST_F(ToothMapMem, LeavingTheRemainderRefusesThatManyTeethEarlier)
{
    Build(64);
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
    EXPECT_TRUE(phyToothMap_UpdateTooth(&map_, 1, kComb, 0, 1, 21, &list, held, FALSE, FALSE, FALSE, &bFirst,
                                        &update)) << "without the remainder";
}

TEST_F(ToothMapMem, UpdateNumbersWrapPastZero)
{
    Build(8);
    PhyToothList list = EmptyList();
    PhyToothIndex a = Alloc(&list, 1);
    PhyToothIndex b = Alloc(&list, 2);
    map_.mapUpdates = 0xFFFFFFFE;
    UINT32 update = 0;
    phyToothMap_FreeTooth(&map_, map_.pCombTidArray[b].combTId, &list, b, TRUE, TRUE, nullptr, nullptr, &update);
    EXPECT_EQ(update, 0xFFFFFFFFu);
    phyToothMap_FreeTooth(&map_, map_.pCombTidArray[a].combTId, &list, a, TRUE, TRUE, nullptr, nullptr, &update);
    EXPECT_EQ(update, 1u);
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
    pending.pendingFreeListMapUpdate = 0;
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
    BOOL bLast = TRUE;
    phyToothMap_FreeTooth(&map_, map_.pCombTidArray[snap].combTId, &list, snap, TRUE, TRUE, nullptr, &bLast, nullptr);
    EXPECT_FALSE(bLast);
    EXPECT_EQ(map_.currSnapTeeth, 0u);
    phyToothMap_FreeTooth(&map_, map_.pCombTidArray[base].combTId, &list, base, TRUE, TRUE, nullptr, &bLast, nullptr);
    EXPECT_TRUE(bLast);
    EXPECT_EQ(map_.currBaseTeeth, 0u);
    EXPECT_EQ(map_.currThinBaseTeeth, 0u);
    EXPECT_EQ(map_.pCombTidArray[base].combTId, 0u);
    EXPECT_EQ(map_.pCombTidArray[base].devVto.time, 1u) << "a freed tooth keeps its stamp";
    EXPECT_EQ(Indices(map_.toothFreeList).front(), base);
}

TEST_F(ToothMapMem, FreeOfAToothNamingAnotherPositionIsABrokenInvariant)
{
    Build(8);
    PhyToothList list = EmptyList();
    PhyToothIndex t = Alloc(&list, 1, 1, FALSE, 3);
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
    phyToothMap_RollbackUpdateTooth(&map_, COMBTID__BUILD(kComb, 0), &list, t);
    EXPECT_EQ(map_.mapUpdates, updates);
    EXPECT_EQ(map_.currSnapTeeth, 0u);
    EXPECT_EQ(map_.currBaseTeeth, 1u);
    EXPECT_EQ(map_.pCombTidArray[t].combTId, 0u);
    EXPECT_EQ(Versions(list).size(), 1u);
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
    phyToothMap_AllocToothSpecific(&map_, kComb, &list, t, FALSE, &bNew);
    EXPECT_TRUE(bNew);
    EXPECT_EQ(map_.currBaseTeeth, 1u);
    EXPECT_FALSE(map_.bNeedHarden);
    EXPECT_EQ(map_.mapUpdates, 0u);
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
    EXPECT_FALSE(phyToothList_IterStart(&list));
    EXPECT_EQ(phyToothList_GetActiveIter(&list), 3u);
    EXPECT_TRUE(phyToothList_IsEmpty(&list)) << "the count leaves first alone";
    for (int i = 0; i < 3; i++) {
        phyToothList_IterEnd(&list);
    }
    KAV_EXPECT_PANIC("tooth list iterator count underflow", phyToothList_IterEnd(&list));
}

// The list's first tooth changes under the map's lock while iterators come
// and go under locks of their own: neither side may lose the other's change.
TEST_F(ToothMapMem, IteratorCountAndFirstToothShareTheirWordSafely)
{
    Build(64);
    PhyToothList list = EmptyList();
    constexpr int kRounds = 1000000;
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
    iterators.join();
    EXPECT_EQ(phyToothList_GetActiveIter(&list), 0u);
    EXPECT_TRUE(phyToothList_IsEmpty(&list));
    EXPECT_EQ(Indices(map_.toothFreeList).size(), 64u);
}

} // namespace
