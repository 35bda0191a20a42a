/*
 * Exercises the doubly linked list whose anchor carries its own lock, above all the scans that run
 * their body with the lock free and keep their place by holding references. Each Item packs a
 * reference count and a refusing bit into one atomic, which getRef and releaseRef, the callbacks
 * handed to the scan macros, work on. Tests point pScannedList_G at their list before scanning, so
 * that getRef can note whether the lock was held. Single-threaded tests fix the order, pinning and
 * early exit of a scan; the last one runs a scanner against two owners that add and unlink items.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <set>
#include <vector>

#include "mos_ds_dlist_locked.h"
#include "support/panic_expect.h"
#include "support/test_threads.h"

namespace {

MOS_DLIST__TYPEDEF_ANCHOR_WITH_LOCK(LockedAnchor, GenericListNode);

const MosContentionId kListLockId = 3;
// The top bit of state; the 31 bits below it hold the count.
const UINT32 kRefusing = 0x80000000u;

// An element whose references are counted in state; kRefusing set there
// makes get-reference refuse it (its owner is taking it off the list).
struct Item {
    UINT32 id = 0;
    // Count and flag share one word so that a single compare-and-exchange can test both: an owner
    // can refuse new references only at the moment when there are none.
    std::atomic<UINT32> state{0};
    GenericListNode node = {};
    // Where the list's lock stood when get-reference was called on it last.
    bool bGetRefUnderLock = false;
};

// Steps back from the embedded node to its Item, so the pointer must be to the node member of an
// Item.
Item *itemOf(GenericListNode *pNode)
{
    return MOS_START_OF_STRUCT(pNode, Item, node);
}

// Drops the flag: a state of 0x80000002 means two references.
UINT32 refsOf(const Item &item)
{
    return item.state.load() & ~kRefusing;
}

// The anchor every get-reference below asks about (one list per test).
LockedAnchor *pScannedList_G;

Mos_RC getRef(GenericListNode *pNode)
{
    Item *pItem = itemOf(pNode);
    // Noted before the decision, so it is recorded for refused nodes as well.
    pItem->bGetRefUnderLock = mosFastlockBase_IsLockedByCurrentThread(&pScannedList_G->lock) != FALSE;
    UINT32 state = pItem->state.load();
    do {
        // A refusal leaves the count alone, so no release may follow it.
        if ((state & kRefusing) != 0) {
            return MOS_RC__OBJECT_DELETING;
        }
    } while (!pItem->state.compare_exchange_weak(state, state + 1));
    // A failed exchange loads the current value into state, so the refusing bit is tested afresh
    // before each new try.
    return MOS_RC__SUCCESS;
}

void releaseRef(GenericListNode *pNode)
{
    // Yields the value before the subtraction, so a count of 0 here means one release too many.
    UINT32 before = itemOf(pNode)->state.fetch_sub(1);
    ASSERT_NE(before & ~kRefusing, 0u) << "released a reference never taken";
}

class LockedListTest : public testing::Test {
protected:
    static constexpr UINT32 NUM_ITEMS = 6;
    Item items[NUM_ITEMS];
    LockedAnchor list;

    void SetUp() override
    {
        for (UINT32 i = 0; i < NUM_ITEMS; i++) {
            // Ids are the array index plus one, which item() takes back.
            items[i].id = i + 1;
        }
        MOS_DLIST__CREATE_LOCKED_LIST(&list, kListLockId);
        // getRef has no parameter for the list, so it asks this global; it must be set before any
        // scan.
        pScannedList_G = &list;
    }
    void TearDown() override { MOS_DLIST__DESTROY_LOCKED_LIST(&list); }

    Item &item(UINT32 id) { return items[id - 1]; }
    void fill(std::vector<UINT32> ids)
    {
        // Appends in the given order, so the ids read as the list from head to tail. None of the
        // items may be on a list yet.
        for (UINT32 id : ids) {
            MOS_DLIST__ADD_NODE_AT_TAIL_LOCKED(&list, &item(id).node);
        }
    }
    // Walks the list without taking its lock, so it may be called only while no other thread
    // changes the list. It also compares the stored count with the nodes found.
    std::vector<UINT32> ids()
    {
        std::vector<UINT32> out;
        GenericListNode *pNode;
        MOS_DLIST__SCAN_FORWARD(&list, pNode) { out.push_back(itemOf(pNode)->id); }
        EXPECT_EQ(MOS_DLIST__GET_COUNT(&list), out.size());
        return out;
    }
    void expectNoReferences()
    {
        for (const Item &it : items) {
            EXPECT_EQ(refsOf(it), 0u) << "item " << it.id;
        }
    }
};

} // namespace

TEST_F(LockedListTest, LockedFormsKeepTheListRulesAndLeaveTheLockFree)
{
    MOS_DLIST__ADD_NODE_AT_TAIL_LOCKED(&list, &item(2).node);
    MOS_DLIST__ADD_NODE_AT_HEAD_LOCKED(&list, &item(1).node);
    MOS_DLIST__ADD_NODE_AT_TAIL_LOCKED(&list, &item(3).node);
    MOS_DLIST__ADD_NODE_AT_TAIL_LOCKED(&list, &item(4).node);
    EXPECT_EQ(ids(), (std::vector<UINT32>{1, 2, 3, 4}));

    MOS_DLIST__REMOVE_NODE_LOCKED(&list, &item(2).node);
    // A null pPrev marks a node as off the list.
    EXPECT_EQ(item(2).node.pPrev, nullptr);
    EXPECT_EQ(MOS_DLIST__REMOVE_NODE_AT_HEAD_LOCKED(&list), &item(1).node);
    EXPECT_EQ(MOS_DLIST__REMOVE_NODE_AT_TAIL_LOCKED(&list), &item(4).node);
    EXPECT_EQ(ids(), (std::vector<UINT32>{3}));
    EXPECT_EQ(MOS_DLIST__REMOVE_NODE_AT_TAIL_LOCKED(&list), &item(3).node);
    // The empty list yields null, and the lock check at the end covers this path too.
    EXPECT_EQ(MOS_DLIST__REMOVE_NODE_AT_HEAD_LOCKED(&list), nullptr);
    EXPECT_TRUE(MOS_DLIST__IS_EMPTY(&list));
    EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&list.lock));
}

// Which items refuse a reference, and which ids the scan must visit, in the direction it runs.
struct ScanCase {
    const char *pName;
    bool bForward;
    std::set<UINT32> refused;
    std::vector<UINT32> visited;
};

void PrintTo(const ScanCase &c, std::ostream *os)
{
    *os << c.pName;
}

class LockedScanTest : public LockedListTest, public testing::WithParamInterface<ScanCase> {};

// The body runs without the lock, on a node it holds a reference on, with
// the next node to visit already pinned and the one before released.
TEST_P(LockedScanTest, VisitsTheAcceptedNodesInOrderWithTheLockFreeInTheBody)
{
    const ScanCase &c = GetParam();
    fill({1, 2, 3, 4, 5});
    for (UINT32 id : c.refused) {
        // Refusing with no references, the state an item has while its owner takes it off.
        item(id).state = kRefusing;
    }
    std::vector<UINT32> visited;
    GenericListNode *pNode;
    // Called from the scan body. The number of visits so far is the position in the expected
    // order, from which the neighbours to check are taken.
    auto checkBody = [&](GenericListNode *pCurr) {
        Item *pItem = itemOf(pCurr);
        EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&list.lock));
        EXPECT_TRUE(pItem->bGetRefUnderLock);
        EXPECT_EQ(refsOf(*pItem), 1u);
        size_t pos = visited.size();
        if (pos > 0) {
            EXPECT_EQ(refsOf(item(c.visited[pos - 1])), 0u) << "previous node still referenced";
        }
        // With 1, 3 and 4 refusing, the body on item 2 must already find item 5 pinned: refused
        // nodes are passed over when the next one is chosen, not when it is reached.
        if (pos + 1 < c.visited.size()) {
            EXPECT_EQ(refsOf(item(c.visited[pos + 1])), 1u) << "next node not pinned";
        }
        visited.push_back(pItem->id);
    };
    if (c.bForward) {
        MOS_DLIST__SCAN_FORWARD_LOCKED_START(&list, pNode, getRef, releaseRef)
            checkBody(pNode);
        MOS_DLIST__SCAN_FORWARD_LOCKED_END
    } else {
        MOS_DLIST__SCAN_BACKWARD_LOCKED_START(&list, pNode, getRef, releaseRef)
            checkBody(pNode);
        MOS_DLIST__SCAN_BACKWARD_LOCKED_END
    }
    EXPECT_EQ(visited, c.visited);
    for (UINT32 id : c.refused) {
        item(id).state = 0;
    }
    expectNoReferences();
    EXPECT_EQ(ids(), (std::vector<UINT32>{1, 2, 3, 4, 5}));
}

// Refused nodes lie at the start, in a run, at the end and everywhere, so skipping is tried both
// when the scan looks for its first node and when it moves on.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockedScanTest,
    testing::Values(ScanCase{"Forward", true, {}, {1, 2, 3, 4, 5}},
                    ScanCase{"Backward", false, {}, {5, 4, 3, 2, 1}},
                    ScanCase{"ForwardSkipsRefusedFirstAndRuns", true, {1, 3, 4}, {2, 5}},
                    ScanCase{"BackwardSkipsRefusedLast", false, {5, 2}, {4, 3, 1}},
                    ScanCase{"NothingAccepted", true, {1, 2, 3, 4, 5}, {}}),
    [](const testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.pName); });

TEST_F(LockedListTest, ScanOfAnEmptyListRunsNoBody)
{
    // Set to a real node first, so that the null expected below must come from the scan.
    GenericListNode *pNode = &item(1).node;
    int bodies = 0;
    MOS_DLIST__SCAN_FORWARD_LOCKED_START(&list, pNode, getRef, releaseRef)
        bodies++;
    MOS_DLIST__SCAN_FORWARD_LOCKED_END
    EXPECT_EQ(bodies, 0);
    EXPECT_EQ(pNode, nullptr);
}

// The body may take its own node off the list and add nodes; the scan goes
// on from the node it pinned, and visits what was linked behind that.
TEST_F(LockedListTest, BodyMayUnlinkItsNodeAndAddToTheList)
{
    fill({1, 2, 3, 4});
    std::vector<UINT32> visited;
    GenericListNode *pNode;
    MOS_DLIST__SCAN_FORWARD_LOCKED_START(&list, pNode, getRef, releaseRef)
        UINT32 id = itemOf(pNode)->id;
        visited.push_back(id);
        if (id % 2 == 1) {
            // This form takes the lock itself, which it can do because the body runs without it.
            MOS_DLIST__REMOVE_NODE_LOCKED(&list, pNode);
        }
        if (id == 2) {
            // While item 2 is visited, 3 is the pinned node and 4 is still last, so 6 goes behind
            // 4 and is there when the scan moves on from 4.
            MOS_DLIST__ADD_NODE_AT_TAIL_LOCKED(&list, &item(6).node);
        }
    MOS_DLIST__SCAN_FORWARD_LOCKED_END
    EXPECT_EQ(visited, (std::vector<UINT32>{1, 2, 3, 4, 6}));
    EXPECT_EQ(ids(), (std::vector<UINT32>{2, 4, 6}));
    expectNoReferences();
}

TEST_F(LockedListTest, LeavingTheScanEarlyDropsBothReferences)
{
    fill({1, 2, 3, 4});
    GenericListNode *pNode;
    MOS_DLIST__SCAN_BACKWARD_LOCKED_START(&list, pNode, getRef, releaseRef)
        if (itemOf(pNode)->id == 3) {
            EXPECT_EQ(refsOf(item(2)), 1u);
            // Leaves with two references held, on item 3 as the current node and on item 2 as the
            // pinned one; the break must give back both.
            break;
        }
    MOS_DLIST__SCAN_BACKWARD_LOCKED_END
    expectNoReferences();
    EXPECT_FALSE(mosFastlockBase_IsLockedByCurrentThread(&list.lock));
}

using LockedListDeathTest = LockedListTest;

// A scan whose pinned next node was taken off the list has lost its place.
TEST_F(LockedListDeathTest, PinnedNodeTakenOffTheListEndsTheProcess)
{
    fill({1, 2, 3});
    KAV_EXPECT_PANIC("pinned node left the list during a locked scan", {
        GenericListNode *pNode;
        MOS_DLIST__SCAN_FORWARD_LOCKED_START(&list, pNode, getRef, releaseRef)
            if (itemOf(pNode)->id == 1) {
                // The body on item 1 runs with item 2 pinned. Unlinking 2 clears the links the
                // scan would go on by, so it has to stop the process rather than follow them.
                MOS_DLIST__REMOVE_NODE_LOCKED(&list, &item(2).node);
            }
        MOS_DLIST__SCAN_FORWARD_LOCKED_END
    });
}

// Two owners put their own items on the list and take them off again, the
// way a scan expects (refuse, wait for the references to go, unlink), while
// a third thread scans both ways. Without the lock around each step the
// list's links or count break; a scan that drops a pin too early lets an
// owner unlink the node the scan stands on.
TEST(LockedListConcurrencyTest, OwnersAddAndRemoveWhileAScanRuns)
{
    constexpr int kOwners = 2;
    constexpr UINT32 kPerOwner = 32;
    constexpr int kRounds = 1000;
    LockedAnchor list;
    MOS_DLIST__CREATE_LOCKED_LIST(&list, kListLockId);
    pScannedList_G = &list;
    // Built at full size and not resized afterwards: the atomics cannot be moved, and the list
    // points into the elements.
    std::vector<Item> items(kOwners * kPerOwner);
    // Tells the scanning thread when to stop; each owner lowers it once, after its last round.
    std::atomic<int> ownersLeft{kOwners};
    std::atomic<UINT64> visits{0};
    // Counted in the thread and checked at the end.
    std::atomic<UINT64> badVisits{0};

    kavTest_OnThreads(kOwners + 1, [&](int t) {
        if (t == kOwners) {
            GenericListNode *pNode;
            while (ownersLeft.load() > 0) {
                MOS_DLIST__SCAN_FORWARD_LOCKED_START(&list, pNode, getRef, releaseRef)
                    visits++;
                    UINT32 state = itemOf(pNode)->state.load();
                    // While the scan holds its reference the state cannot be 0, and an owner can
                    // set the refusing bit only from 0. Either finding means the reference was
                    // dropped too early.
                    if ((state & kRefusing) != 0 || state == 0) {
                        badVisits++;
                    }
                MOS_DLIST__SCAN_FORWARD_LOCKED_END
                MOS_DLIST__SCAN_BACKWARD_LOCKED_START(&list, pNode, getRef, releaseRef)
                    visits++;
                MOS_DLIST__SCAN_BACKWARD_LOCKED_END
            }
            return;
        }
        // Each owner has a slice of 32 items to itself, owner 1 starting at index 32, so the
        // owners meet only in the list.
        Item *pMine = &items[t * kPerOwner];
        for (int round = 0; round < kRounds; round++) {
            for (UINT32 i = 0; i < kPerOwner; i++) {
                if (i % 2 == 0) {
                    MOS_DLIST__ADD_NODE_AT_TAIL_LOCKED(&list, &pMine[i].node);
                } else {
                    MOS_DLIST__ADD_NODE_AT_HEAD_LOCKED(&list, &pMine[i].node);
                }
            }
            for (UINT32 i = 0; i < kPerOwner; i++) {
                UINT32 idle = 0;
                // Succeeds only from exactly 0, so it waits until the scan has released the item
                // and then blocks new references in the same step.
                while (!pMine[i].state.compare_exchange_weak(idle, kRefusing)) {
                    // A failed exchange has stored the current state in idle. Without this reset
                    // the next try could match a count of 1 and overwrite a reference the scan
                    // still holds.
                    idle = 0;
                    sched_yield();
                }
                MOS_DLIST__REMOVE_NODE_LOCKED(&list, &pMine[i].node);
                // Cleared only once the node is unlinked; earlier, the scan could take a reference
                // on a node about to leave.
                pMine[i].state = 0;
            }
        }
        ownersLeft--;
    });

    EXPECT_TRUE(MOS_DLIST__IS_EMPTY(&list));
    EXPECT_EQ(MOS_DLIST__GET_COUNT(&list), 0u);
    EXPECT_EQ(list.pLast, nullptr);
    EXPECT_EQ(badVisits.load(), 0u);
    for (const Item &it : items) {
        EXPECT_EQ(it.state.load(), 0u);
        EXPECT_EQ(it.node.pPrev, nullptr);
    }
    RecordProperty("visits", (int)visits.load());
    MOS_DLIST__DESTROY_LOCKED_LIST(&list);
}
