/*
 * Exercises the lists without a lock, doubly and singly linked, whose nodes are embedded in the
 * user's elements: adding, removing, scanning, rotating, moving and appending, and the process
 * exit on misuse. ListFixture holds ten items and an anchor for either form, and the overloads of
 * expectList compare a whole list, links and counter included, with the expected ids. Tests that
 * loop over a table of cases call SetUp again for each one, because items must be off every list
 * before they can be added.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "mos_ds_dlist.h"

namespace {

// The id stands before the node, so the node is not at the start of the item and idOf must step
// back to find it.
struct Item {
    UINT32 id;
    GenericListNode node;
};

struct SItem {
    UINT32 id;
    GenericSListNode node;
};

UINT32 idOf(GenericListNode *pNode)
{
    return MOS_START_OF_STRUCT(pNode, Item, node)->id;
}

UINT32 idOf(GenericSListNode *pNode)
{
    return MOS_START_OF_STRUCT(pNode, SItem, node)->id;
}

// Checks every link state of a doubly linked list against the expected order
// of ids: both scan directions, both -1 ends and the counter.
void expectList(GenericListAnchor *pAnchor, const std::vector<UINT32> &ids)
{
    std::vector<UINT32> forward, backward;
    GenericListNode *pNode;
    MOS_DLIST__SCAN_FORWARD(pAnchor, pNode) { forward.push_back(idOf(pNode)); }
    // Inserting at the front turns the backward order round, so both results compare with the same
    // ids.
    MOS_DLIST__SCAN_BACKWARD(pAnchor, pNode) { backward.insert(backward.begin(), idOf(pNode)); }
    EXPECT_EQ(forward, ids);
    EXPECT_EQ(backward, ids);
    EXPECT_EQ(pAnchor->counter, ids.size());
    // An empty list has null ends, so it must return here before the end nodes are looked at.
    if (ids.empty()) {
        EXPECT_EQ(pAnchor->pFirst, nullptr);
        EXPECT_EQ(pAnchor->pLast, nullptr);
        EXPECT_TRUE(MOS_DLIST__IS_EMPTY(pAnchor));
        return;
    }
    // The end nodes carry markers instead of null, because null links mean that a node is on no
    // list. A single node thus still counts as linked.
    EXPECT_EQ((void *)pAnchor->pFirst->pPrev, MOS_DLIST__FIRST_NODE);
    EXPECT_EQ((void *)pAnchor->pLast->pNext, MOS_DLIST__LAST_NODE);
}

void expectList(GenericSListAnchor *pAnchor, const std::vector<UINT32> &ids)
{
    std::vector<UINT32> forward;
    GenericSListNode *pNode;
    // There are no backward links to check, so one direction is enough.
    MOS_SLIST__SCAN(pAnchor, pNode) { forward.push_back(idOf(pNode)); }
    EXPECT_EQ(forward, ids);
    EXPECT_EQ(pAnchor->counter, ids.size());
    if (ids.empty()) {
        EXPECT_TRUE(MOS_SLIST__IS_EMPTY(pAnchor));
        EXPECT_EQ(pAnchor->pLast, nullptr);
        return;
    }
    // The last pointer is checked through its id, since a removal or append that forgets to update
    // it would not show in a forward scan.
    EXPECT_EQ(idOf(pAnchor->pLast), ids.back());
    EXPECT_EQ((void *)pAnchor->pLast->pNext, MOS_SLIST__LAST_NODE);
}

// Holds for a node just removed: both links null, unlike the markers a node has at the end of a
// list.
void expectUnlinked(const GenericListNode &node)
{
    EXPECT_EQ(node.pNext, nullptr);
    EXPECT_EQ(node.pPrev, nullptr);
    EXPECT_FALSE(MOS_DLIST__IS_NODE_PART_OF_DLIST(&node));
}

// Items 1..10, unlinked, and lists built from them at the tail; one fixture
// for both list forms.
template <typename ItemT, typename AnchorT>
class ListFixture : public testing::Test {
protected:
    using Node = MosList_NodeOf<AnchorT>;
    // Tells the two forms apart at compile time, so that fill and the append test can pick the
    // matching macros.
    static constexpr bool IS_DLIST = std::is_same_v<Node, GenericListNode>;
    ItemT items[10] = {};
    AnchorT anchor;

    void SetUp() override
    {
        for (UINT32 i = 0; i < 10; i++) {
            // Zeroing an item clears its links whatever list it was on. Tests that call SetUp
            // between cases depend on this.
            items[i] = {};
            items[i].id = i + 1;
        }
        MOS_DLIST__RESET_LIST(&anchor);
    }
    // Takes an id from 1 to 10, not an array index.
    Node *node(UINT32 id) { return &items[id - 1].node; }
    void fill(AnchorT *pAnchor, std::vector<UINT32> ids)
    {
        for (UINT32 id : ids) {
            // Only the branch for the node type at hand is instantiated; the other would work on
            // links this node type may not have.
            if constexpr (IS_DLIST) {
                MOS_DLIST__ADD_NODE_AT_TAIL(pAnchor, node(id));
            } else {
                MOS_SLIST__ADD_NODE_AT_TAIL(pAnchor, node(id));
            }
        }
    }
};

using DListTest = ListFixture<Item, GenericListAnchor>;
using SListTest = ListFixture<SItem, GenericSListAnchor>;

} // namespace

TEST_F(DListTest, AddsAtEveryPositionKeepOrderAndLinks)
{
    // The list grows as 3; 1 3; 1 2 3; 1 2 3 5; 1 2 3 4 5; and last 6 in front, so each kind of
    // insertion is tried in the middle or at an end where the anchor changes.
    MOS_DLIST__ADD_NODE_AT_TAIL(&anchor, node(3));
    MOS_DLIST__ADD_NODE_AT_HEAD(&anchor, node(1));
    MOS_DLIST__ADD_NODE_AFTER(&anchor, node(1), node(2));
    MOS_DLIST__ADD_NODE_AFTER(&anchor, node(3), node(5)); // after the last: new tail
    MOS_DLIST__ADD_NODE_BEFORE(&anchor, node(5), node(4));
    MOS_DLIST__ADD_NODE_BEFORE(&anchor, node(1), node(6)); // before the first: new head
    expectList(&anchor, {6, 1, 2, 3, 4, 5});
    EXPECT_TRUE(MOS_DLIST__IS_NODE_PART_OF_DLIST(node(6)));
}

TEST_F(DListTest, RemovingTheOnlyNodeLeavesEmptyAnchorAndUnlinkedNode)
{
    fill(&anchor, {1});
    // Head and tail are the same node here, so both anchor pointers have to become null.
    MOS_DLIST__REMOVE_NODE(&anchor, node(1));
    expectList(&anchor, {});
    expectUnlinked(items[0].node);
    // The node can go on a list again.
    MOS_DLIST__ADD_NODE_AT_HEAD(&anchor, node(1));
    expectList(&anchor, {1});
}

TEST_F(DListTest, RemovingAtTheEndsOfAnEmptyListYieldsNullAndChangesNothing)
{
    EXPECT_EQ(MOS_DLIST__REMOVE_NODE_AT_HEAD(&anchor), nullptr);
    EXPECT_EQ(MOS_DLIST__REMOVE_NODE_AT_TAIL(&anchor), nullptr);
    expectList(&anchor, {});
}

TEST_F(DListTest, RemovingAnyPositionRelinksItsNeighbours)
{
    // First, middle and last: the end positions change the anchor, the middle one only the
    // neighbours.
    struct Case {
        UINT32 removed;
        std::vector<UINT32> left;
    } cases[] = {
        {1, {2, 3, 4, 5}},
        {3, {1, 2, 4, 5}},
        {5, {1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.removed);
        // The nodes left over from the previous case are still linked, and adding a linked node
        // ends the process.
        SetUp();
        fill(&anchor, {1, 2, 3, 4, 5});
        MOS_DLIST__REMOVE_NODE(&anchor, node(c.removed));
        expectList(&anchor, c.left);
        expectUnlinked(items[c.removed - 1].node);
    }
}

TEST_F(DListTest, RemovesAtHeadAndTail)
{
    fill(&anchor, {1, 2, 3});
    EXPECT_EQ(MOS_DLIST__REMOVE_NODE_AT_HEAD(&anchor), node(1));
    EXPECT_EQ(MOS_DLIST__REMOVE_NODE_AT_TAIL(&anchor), node(3));
    expectList(&anchor, {2});
    expectUnlinked(items[0].node);
    expectUnlinked(items[2].node);
}

TEST_F(DListTest, NeighboursAndNthNodesAreNullPastTheEnds)
{
    fill(&anchor, {1, 2, 3});
    // The end markers must not leak out: past either end the caller gets null.
    EXPECT_EQ(MOS_DLIST__GET_NEXT(node(3)), nullptr);
    EXPECT_EQ(MOS_DLIST__GET_PREV(node(1)), nullptr);
    EXPECT_EQ(MOS_DLIST__GET_NEXT(node(1)), node(2));
    EXPECT_EQ(MOS_DLIST__GET_PREV(node(3)), node(2));
    // n counts from 0, so 2 is the last of three nodes and 3 the first position past the end. The
    // largest 32-bit value must also give null.
    const struct {
        UINT32 n;
        GenericListNode *pFromHead;
        GenericListNode *pFromTail;
    } cases[] = {
        {0, node(1), node(3)},
        {2, node(3), node(1)},
        {3, nullptr, nullptr},
        {0xFFFFFFFF, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MOS_DLIST__GET_NTH_FROM_HEAD(&anchor, c.n), c.pFromHead) << c.n;
        EXPECT_EQ(MOS_DLIST__GET_NTH_FROM_TAIL(&anchor, c.n), c.pFromTail) << c.n;
    }
}

TEST_F(DListTest, RotatesTheFirstNodesBehindTheLast)
{
    // A shift of 2 takes 1 and 2 behind 5. Shifts as large as the list or larger change nothing: 7
    // is not reduced to 7 - 5 = 2, which would give 3 4 5 1 2.
    const struct {
        UINT32 shift;
        std::vector<UINT32> order;
    } cases[] = {
        {0, {1, 2, 3, 4, 5}}, {1, {2, 3, 4, 5, 1}}, {2, {3, 4, 5, 1, 2}},
        {4, {5, 1, 2, 3, 4}}, {5, {1, 2, 3, 4, 5}}, {7, {1, 2, 3, 4, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shift);
        SetUp();
        fill(&anchor, {1, 2, 3, 4, 5});
        MOS_DLIST__SHIFT_FROM_HEAD_TO_TAIL(&anchor, c.shift);
        expectList(&anchor, c.order);
    }
}

TEST_F(DListTest, SafeScanMayUnlinkTheCurrentNode)
{
    fill(&anchor, {1, 2, 3, 4, 5, 6});
    GenericListNode *pNode, *pNext;
    // pNext is taken before the body runs, so the scan can go on although the removal clears the
    // links of pNode.
    MOS_DLIST__SCAN_FORWARD_SAFE(&anchor, pNode, pNext)
    {
        if (idOf(pNode) % 2 == 0) {
            MOS_DLIST__REMOVE_NODE(&anchor, pNode);
        }
    }
    expectList(&anchor, {1, 3, 5});
}

// A typed list as other modules declare it: node with user data, anchor with
// anchor data, the element found back from its node.
namespace {
struct KeyData {
    UINT64 key;
};
MOS_DLIST__TYPEDEF_NODE(TestRecord, KeyData);
MOS_DLIST__TYPEDEF_ANCHOR_WITH_DATA(TestBucket, TestRecord, BOOL);
struct Owner {
    // Moves the record away from the start of Owner, so finding the owner from its record has to
    // subtract a real offset.
    char pad[24];
    TestRecord record;
};
} // namespace

TEST(DListTypedTest, UserDataNodesLinkAndLeadBackToTheirOwner)
{
    Owner owners[2] = {};
    owners[0].record.userData.key = 10;
    owners[1].record.userData.key = 20;
    TestBucket bucket;
    MOS_DLIST__RESET_LIST(&bucket);
    bucket.anchorData = TRUE;
    MOS_DLIST__ADD_NODE_AT_TAIL(&bucket, &owners[0].record);
    MOS_DLIST__ADD_NODE_AT_TAIL(&bucket, &owners[1].record);
    // Comes back as the typed node, so userData can be read without a cast.
    TestRecord *pRecord = MOS_DLIST__GET_LAST(&bucket);
    EXPECT_EQ(MOS_START_OF_STRUCT(pRecord, Owner, record), &owners[1]);
    EXPECT_EQ(pRecord->userData.key, 20u);
    EXPECT_EQ(MOS_DLIST__GET_COUNT(&bucket), 2u);
}

using DListDeathTest = DListTest;

// Each statement runs in a child process, so the lists here stay as they are for the next one.
TEST_F(DListDeathTest, LinkStateViolationsEndTheProcess)
{
    fill(&anchor, {1, 2});
    GenericListAnchor other;
    MOS_DLIST__RESET_LIST(&other);
    // Node 3 is alone on its list and has an end marker on both sides. Nothing in the node names
    // its list, so removing it through the wrong anchor can be noticed only by looking at that
    // anchor.
    MOS_DLIST__ADD_NODE_AT_TAIL(&other, node(3));
    // Adding a node that is already on a list.
    EXPECT_EXIT(MOS_DLIST__ADD_NODE_AT_TAIL(&other, node(1)), testing::ExitedWithCode(255), "");
    // Removing a node that is on no list.
    EXPECT_EXIT(MOS_DLIST__REMOVE_NODE(&anchor, node(4)), testing::ExitedWithCode(255), "");
    // Removing the only node of another list through this anchor.
    EXPECT_EXIT(MOS_DLIST__REMOVE_NODE(&anchor, node(3)), testing::ExitedWithCode(255), "");
}

// ---- singly linked ----

TEST_F(SListTest, AddsAtBothEndsAndRemovesAtHead)
{
    // The add at the tail relies on the last pointer having been set by the add at the head of an
    // empty list.
    MOS_SLIST__ADD_NODE_AT_HEAD(&anchor, node(2));
    MOS_SLIST__ADD_NODE_AT_TAIL(&anchor, node(3));
    MOS_SLIST__ADD_NODE_AT_HEAD(&anchor, node(1));
    expectList(&anchor, {1, 2, 3});
    EXPECT_EQ(MOS_SLIST__GET_FIRST(&anchor), node(1));
    EXPECT_EQ(MOS_SLIST__GET_NEXT(node(3)), nullptr);

    EXPECT_EQ(MOS_SLIST__REMOVE_NODE_AT_HEAD(&anchor), node(1));
    // A null link marks the node as off the list; the last node of a list has the marker instead.
    EXPECT_EQ(items[0].node.pNext, nullptr);
    expectList(&anchor, {2, 3});
}

TEST_F(SListTest, RemoveAfterRelinksAndKeepsTheLastPointer)
{
    // Removing 3 behind 2 must move the last pointer back to 2. Node 3 as predecessor has nothing
    // behind it, so the result is null and the list stays whole.
    const struct {
        UINT32 prevId; // 0: no predecessor, remove the head
        UINT32 removedId; // 0: nothing to remove
        std::vector<UINT32> left;
    } cases[] = {
        {0, 1, {2, 3}},
        {1, 2, {1, 3}},
        {2, 3, {1, 2}},
        {3, 0, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prevId);
        SetUp();
        fill(&anchor, {1, 2, 3});
        // Id 0 becomes a null predecessor, which stands for the place in front of the head.
        GenericSListNode *pRemoved = MOS_SLIST__REMOVE_NODE_AFTER(&anchor, c.prevId ? node(c.prevId) : nullptr);
        EXPECT_EQ(pRemoved, c.removedId ? node(c.removedId) : nullptr);
        if (pRemoved != nullptr) {
            EXPECT_EQ(pRemoved->pNext, nullptr);
        }
        expectList(&anchor, c.left);
    }
}

TEST_F(SListTest, RemovingTheOnlyNodeEmptiesTheAnchor)
{
    fill(&anchor, {1});
    EXPECT_EQ(MOS_SLIST__REMOVE_NODE_AT_HEAD(&anchor), node(1));
    expectList(&anchor, {});
    // Taking from the empty list is no error: it yields null and the anchor stays empty.
    EXPECT_EQ(MOS_SLIST__REMOVE_NODE_AT_HEAD(&anchor), nullptr);
    expectList(&anchor, {});
}

TEST_F(SListTest, MovesAWholeListToAnotherAnchor)
{
    fill(&anchor, {1, 2});
    // Deliberately not reset, so the move itself has to set all the fields that are checked
    // afterwards.
    GenericSListAnchor moved;
    MOS_SLIST__MOVE_LIST(&moved, &anchor);
    expectList(&moved, {1, 2});
    expectList(&anchor, {});
}

// Appending is one operation for both forms; run the same cases through each.
template <typename Fixture>
class ListAppendTest : public Fixture {};
using ListForms = testing::Types<DListTest, SListTest>;
TYPED_TEST_SUITE(ListAppendTest, ListForms);

TYPED_TEST(ListAppendTest, AppendsWholeListsAndResetsTheSource)
{
    // Both orders are tried with either side empty, since an empty list has no end node to link to
    // and the anchor must take over or keep its pointers as they are.
    const struct {
        std::vector<UINT32> dst;
        std::vector<UINT32> src;
        bool bAtTail;
        std::vector<UINT32> result;
    } cases[] = {
        {{1, 2}, {3, 4, 5}, true, {1, 2, 3, 4, 5}},
        {{1, 2}, {3, 4, 5}, false, {3, 4, 5, 1, 2}},
        {{}, {3, 4}, true, {3, 4}},
        {{}, {3, 4}, false, {3, 4}},
        {{1, 2}, {}, true, {1, 2}},
        {{1, 2}, {}, false, {1, 2}},
    };
    for (const auto &c : cases) {
        // The fixture is a dependent base class, so its members are reached through this.
        this->SetUp();
        // Same anchor type as the fixture's, so the test body fits both list forms.
        decltype(this->anchor) src;
        MOS_DLIST__RESET_LIST(&src);
        this->fill(&this->anchor, c.dst);
        this->fill(&src, c.src);
        if constexpr (TestFixture::IS_DLIST) {
            c.bAtTail ? MOS_DLIST__APPEND_LIST_AT_TAIL(&this->anchor, &src)
                      : MOS_DLIST__APPEND_LIST_AT_HEAD(&this->anchor, &src);
        } else {
            c.bAtTail ? MOS_SLIST__APPEND_LIST_AT_TAIL(&this->anchor, &src)
                      : MOS_SLIST__APPEND_LIST_AT_HEAD(&this->anchor, &src);
        }
        expectList(&this->anchor, c.result);
        // The source must end up empty; otherwise two anchors would lead to the same nodes.
        expectList(&src, {});
    }
}

using SListDeathTest = SListTest;

TEST_F(SListDeathTest, AddingALinkedNodeEndsTheProcess)
{
    fill(&anchor, {1, 2});
    // Node 2 is the last node, the hardest case: nothing follows it, and only the end marker in
    // its link, not null, shows that it is on a list.
    EXPECT_EXIT(MOS_SLIST__ADD_NODE_AT_HEAD(&anchor, node(2)), testing::ExitedWithCode(255), "");
}
