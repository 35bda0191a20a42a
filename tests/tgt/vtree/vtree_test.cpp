// Volume trees registered as the server registers them: the merge of the
// manager's updates, the refusals that leave a tree exactly as it was, and
// the VTO map shared by all trees.
#include "vtree/vtree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "support/umt_sync_env.h"
#include "support/vtree_env.h"

KAV_UMT_TEST_ENV(2);

namespace {

// Listed in the order a node goes through them. Updates may move a node forward, even past a step
// as from N to L, but a move back from C to N is refused.
constexpr SnapDelState N = SNAP_DEL_STATE__NORMAL;
constexpr SnapDelState C = SNAP_DEL_STATE__CANDIDATE;
constexpr SnapDelState L = SNAP_DEL_STATE__LOGICALLY_DELETED;
constexpr SnapDelState D = SNAP_DEL_STATE__DELETED;

// One node of an update in short form: {10, 20, N} is vtoId 10 at time 20 in state NORMAL, with
// parent 0.
struct In {
    VtoId vtoId;
    VtoTime time;
    SnapDelState state;
    VtoId parentId = 0;
};

// What a tree is made of, as far as its users can see.
struct NodeView {
    VtoId vtoId;
    VtoId parentId;
    VtoTime time;
    SnapDelState state;
    UINT16 index;
    BOOL bMark;
    // True only if looking up the vtoId gives this very node, not just one with the same id.
    bool bInHash;
    // The tree that the shared map names for this vtoId, or 0 if it names none.
    VTreeId mapOwner;
    // The defaulted comparison covers each member, so a field added here is checked by the refusal
    // tests without further work.
    bool operator==(const NodeView &) const = default;
};

// Holds copies and no pointers into the tree, so a view taken before an update can be compared
// with one taken after it. mapRecords counts the nodes of all trees, because they share the map.
struct TreeView {
    std::vector<NodeView> nodes;
    UINT32 hashRecords;
    UINT32 mapRecords;
    VtoTime time;
    BOOL bDeleting;
    bool operator==(const TreeView &) const = default;
};

// Keeps the order of the nodes, which matters because an update whose times do not increase is
// refused. The record puts the parent ahead of the vtoId, unlike In.
std::vector<RudTgtReq_VtreeNode> Records(VTreeId vtreeId, const std::vector<In> &in)
{
    std::vector<RudTgtReq_VtreeNode> out;
    for (const In &n : in) {
        out.push_back({vtreeId, 1, n.parentId, n.vtoId, n.time, n.state});
    }
    return out;
}

// googletest builds a new fixture for each test, so tree ids and vtoIds can be used again from one
// test to the next.
class VtreeTest : public testing::Test {
protected:
    Vtree *Tree(ContVtree *pTree) { return contVtree_GetVtree(pTree); }

    // Sends the nodes as one update and returns its result. The lambda writes to locals by
    // reference, so this relies on kavUmt_Run returning only once the lambda is done.
    Mos_RC Update(ContVtree *pTree, const std::vector<In> &in, BOOL bReconfig = FALSE, BOOL *pbCandidate = nullptr)
    {
        std::vector<RudTgtReq_VtreeNode> recs = Records(pTree->vtreeId, in);
        Mos_RC rc = MOS_RC__ERROR;
        // 7 is neither TRUE nor FALSE, so an update that leaves the answer unset fails the tests
        // that check it.
        BOOL bCandidate = 7;
        kavUmt_Run([&] {
            rc = vtree_Update(Tree(pTree), (UINT32)recs.size(), recs.data(), TRUE, FALSE, bReconfig, &bCandidate);
        });
        if (pbCandidate != nullptr) {
            *pbCandidate = bCandidate;
        }
        return rc;
    }

    // Walks the list and asks the hash and the map about each node found, which brings together
    // the places where a node is kept. It takes no lock, so use it between updates.
    TreeView View(ContVtree *pTree)
    {
        Vtree *pVtree = Tree(pTree);
        TreeView view = {{}, mosHash_GetRecNum(&pVtree->snapNodeMap), mosHash_GetRecNum(&env.Map()->vtoIdMap),
                         pVtree->time, pVtree->bDeleting};
        for (VtreeListNode *p = MOS_DLIST__GET_FIRST(&pVtree->snapNodeAnchor); p != nullptr;
             p = MOS_DLIST__GET_NEXT(p)) {
            // The list link is a member of the node, so the node's address is worked out from the
            // link's.
            const VtreeNode *pNode = MOS_START_OF_STRUCT(p, VtreeNode, node);
            view.nodes.push_back({pNode->vtoId, pNode->parentId, pNode->time, pNode->nodeState,
                                  pNode->indexForSnapAlgo, pNode->bMark,
                                  vtree_GetTreeNode(pVtree, pNode->vtoId) == pNode,
                                  vtreeMap_GetVtoVtree(env.Map(), pNode->vtoId)});
        }
        return view;
    }

    // (vtoId, time, state) of every node in list order, after checking
    // that each is in the hash and the map under its tree with its index.
    std::vector<std::tuple<VtoId, VtoTime, SnapDelState>> Nodes(ContVtree *pTree)
    {
        std::vector<std::tuple<VtoId, VtoTime, SnapDelState>> out;
        const TreeView view = View(pTree);
        for (size_t i = 0; i < view.nodes.size(); i++) {
            const NodeView &n = view.nodes[i];
            EXPECT_TRUE(n.bInHash);
            EXPECT_EQ(n.mapOwner, pTree->vtreeId);
            // Indexes run from 0 without gaps in list order, so an insert or removal in the middle
            // must renumber the nodes behind it.
            EXPECT_EQ(n.index, i);
            out.emplace_back(n.vtoId, n.time, n.state);
        }
        // Each listed node was found in the hash, so equal counts mean that the hash keeps no
        // removed node.
        EXPECT_EQ(view.hashRecords, view.nodes.size());
        return out;
    }

    KavTestVtrees env;
};

using Tuples = std::vector<std::tuple<VtoId, VtoTime, SnapDelState>>;

// start goes to a new tree as an ordinary update, then update is sent with bReconfig. The
// remaining fields are what the second update must answer or leave in the tree.
struct MergeCase {
    const char *pName;
    std::vector<In> start;
    std::vector<In> update;
    // TRUE makes the update a full list: nodes that it does not name are removed.
    BOOL bReconfig;
    Tuples expected;
    BOOL bCandidate;
    BOOL bDeleting;
    VtoTime time;
};

TEST_F(VtreeTest, UpdatesMergeAsTheManagerSendsThem)
{
    // The last number of a case is the highest node time sent so far, even if that node is gone or
    // never existed. A DELETED record for an unknown node at 15 still moves the tree's time from
    // 10 to 15.
    const std::vector<MergeCase> cases = {
        {"full list without nodes empties the tree", {{10, 10, N}, {11, 20, C}}, {}, TRUE, {}, FALSE, FALSE, 20},
        {"full list omitting a node removes it",
         {{10, 10, N}, {11, 20, N}, {12, 30, N}},
         {{10, 10, N}, {12, 30, N}},
         TRUE,
         {{10, 10, N}, {12, 30, N}},
         FALSE, FALSE, 30},
        {"DELETED removes the node", {{10, 10, N}, {11, 20, N}}, {{11, 20, D}}, FALSE, {{10, 10, N}}, FALSE, FALSE,
         20},
        {"DELETED of an unknown node changes nothing", {{10, 10, N}}, {{44, 15, D}}, FALSE, {{10, 10, N}}, FALSE,
         FALSE, 15},
        {"NORMAL to CANDIDATE answers TRUE", {{10, 10, N}, {11, 20, N}}, {{10, 10, C}}, FALSE,
         {{10, 10, C}, {11, 20, N}}, TRUE, FALSE, 20},
        {"a node added as CANDIDATE answers FALSE", {{10, 10, N}}, {{11, 20, C}}, FALSE,
         {{10, 10, N}, {11, 20, C}}, FALSE, FALSE, 20},
        {"moving to LOGICALLY_DELETED answers FALSE", {{10, 10, N}, {11, 20, C}}, {{11, 20, L}}, FALSE,
         {{10, 10, N}, {11, 20, L}}, FALSE, FALSE, 20},
        {"no NORMAL node left marks the tree deleting", {{10, 10, N}, {11, 20, C}}, {{10, 10, L}}, FALSE,
         {{10, 10, L}, {11, 20, C}}, FALSE, TRUE, 20},
        {"an emptied tree is not marked deleting", {{10, 10, N}}, {{10, 10, D}}, FALSE, {}, FALSE, FALSE, 10},
        {"nodes are inserted before, between and after",
         {{10, 20, N}, {11, 40, N}},
         {{20, 10, N}, {21, 30, N}, {22, 50, N}},
         FALSE,
         {{20, 10, N}, {10, 20, N}, {21, 30, N}, {11, 40, N}, {22, 50, N}},
         FALSE, FALSE, 50},
        {"a vtoId freed earlier in the update may come back", {{10, 10, N}}, {{10, 10, D}, {10, 30, N}}, FALSE,
         {{10, 30, N}}, FALSE, FALSE, 30},
        {"time never goes back", {{10, 50, N}}, {{11, 20, N}}, FALSE, {{11, 20, N}, {10, 50, N}}, FALSE, FALSE, 50},
    };
    // Each case's tree gets vtoIds of its own: the trees share the VTO map.
    VTreeId id = 0x100;
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.pName);
        ContVtree *pTree = env.Add(++id);
        // Tree ids start at 0x101, so the bases are 257000, 258000 and so on. The small vtoIds of
        // the cases cannot meet across trees at that distance.
        const VtoId base = (VtoId)(id * 1000);
        // Only vtoIds are shifted. Times may repeat between trees, as they order the nodes within
        // one tree.
        auto shift = [&](std::vector<In> in) {
            for (In &n : in) {
                n.vtoId += base;
            }
            return in;
        };
        Tuples expected = c.expected;
        for (auto &[vto, time, state] : expected) {
            vto += base;
        }
        ASSERT_EQ(Update(pTree, shift(c.start)), MOS_RC__SUCCESS);
        BOOL bCandidate = FALSE;
        ASSERT_EQ(Update(pTree, shift(c.update), c.bReconfig, &bCandidate), MOS_RC__SUCCESS);
        EXPECT_EQ(Nodes(pTree), expected);
        EXPECT_EQ(bCandidate, c.bCandidate);
        EXPECT_EQ(Tree(pTree)->bDeleting, c.bDeleting);
        EXPECT_EQ(Tree(pTree)->time, c.time);
    }
    // Every node the cases freed left the map with it.
    UINT32 numNodes = 0;
    for (VTreeId t = 0x101; t <= id; t++) {
        // The loop above kept no pointers, so the trees are looked up again by id. Each acquire is
        // paired with a release.
        ContVtree *pTree = cont_AcquireVtree(env.RootObj(), t);
        ASSERT_NE(pTree, nullptr);
        numNodes += (UINT32)Nodes(pTree).size();
        cont_ReleaseVtree(env.RootObj(), pTree);
    }
    EXPECT_EQ(mosHash_GetRecNum(&env.Map()->vtoIdMap), numNodes);
}

TEST_F(VtreeTest, DeletingStaysWhenANormalNodeComesBack)
{
    ContVtree *pTree = env.Add(1);
    // A CANDIDATE node with no NORMAL one beside it sets the mark, even on the tree's first
    // update.
    ASSERT_EQ(Update(pTree, {{10, 10, C}}), MOS_RC__SUCCESS);
    EXPECT_TRUE(Tree(pTree)->bDeleting);
    ASSERT_EQ(Update(pTree, {{11, 20, N}}), MOS_RC__SUCCESS);
    EXPECT_TRUE(Tree(pTree)->bDeleting);
}

TEST_F(VtreeTest, HeadAndTailOfTheList)
{
    ContVtree *pTree = env.Add(1);
    kavUmt_Run([&] {
        // An empty tree answers 0 for all three. No node can have time 0, because updates refuse
        // it.
        EXPECT_EQ(vtree_GetHeadVto(Tree(pTree)), 0u);
        EXPECT_EQ(vtree_GetHeadTime(Tree(pTree)), 0u);
        EXPECT_EQ(vtree_GetTailVto(Tree(pTree)), 0u);
    });
    ASSERT_EQ(Update(pTree, {{10, 10, N}, {11, 20, N}}), MOS_RC__SUCCESS);
    kavUmt_Run([&] {
        EXPECT_EQ(vtree_GetHeadVto(Tree(pTree)), 10u);
        EXPECT_EQ(vtree_GetHeadTime(Tree(pTree)), 10u);
        EXPECT_EQ(vtree_GetTailVto(Tree(pTree)), 11u);
        // A time behind the tree's own is accepted without effect: 15 leaves it at 20, while the
        // later call with 90 raises it.
        EXPECT_TRUE(vtree_HandleExistingAddedVtree(Tree(pTree), 15));
    });
    EXPECT_EQ(Tree(pTree)->time, 20u);
    kavUmt_Run([&] { vtree_HandleExistingAddedVtree(Tree(pTree), 90); });
    EXPECT_EQ(Tree(pTree)->time, 90u);
}

// Ids and times both rise by one, which meets the rule that times in an update must increase.
// NodeRun(100, 100, 63) ends with vtoId 162 at time 162.
std::vector<In> NodeRun(VtoId firstVto, VtoTime firstTime, UINT32 count)
{
    std::vector<In> in;
    for (UINT32 i = 0; i < count; i++) {
        in.push_back({firstVto + i, firstTime + i, N});
    }
    return in;
}

TEST_F(VtreeTest, SixtyFourNodesFitAndOneMoreIsRefused)
{
    ContVtree *pTree = env.Add(1);
    ASSERT_EQ(Update(pTree, NodeRun(100, 100, 63)), MOS_RC__SUCCESS);
    // Takes the last free place with an update of a single node, so that the next one is exactly
    // one too many.
    ASSERT_EQ(Update(pTree, {{500, 500, N}}), MOS_RC__SUCCESS);
    EXPECT_EQ(Nodes(pTree).size(), 64u);
    const TreeView before = View(pTree);
    EXPECT_EQ(Update(pTree, {{501, 501, N}}), MOS_RC__INVALID);
    EXPECT_EQ(View(pTree), before);
    // A full list may name 64 new nodes when it drops the old ones.
    ASSERT_EQ(Update(pTree, NodeRun(1000, 1000, 64), TRUE), MOS_RC__SUCCESS);
    // The limit applies to what the tree ends up with, not to old and new nodes added together.
    EXPECT_EQ(std::get<0>(Nodes(pTree).front()), 1000u);
    EXPECT_EQ(Nodes(pTree).size(), 64u);
}

struct RefusalCase {
    const char *pName;
    std::vector<In> update;
    BOOL bReconfig;
};

// The tree holds 10@10 NORMAL, 11@20 CANDIDATE, 12@30 NORMAL; tree 2 holds
// 99@5.
TEST_F(VtreeTest, RefusedUpdatesLeaveBothTreesAsTheyWere)
{
    // One tree serves all the cases, which works because a refusal changes nothing: a case that
    // let a change through would upset those after it. In the count case 62 nodes join the 3
    // present, giving 65. The case with valid changes before a bad node has three good records
    // ahead of the one that gets the whole update refused.
    const std::vector<RefusalCase> cases = {
        {"times equal", {{13, 40, N}, {14, 40, N}}, FALSE},
        {"times decreasing", {{13, 50, N}, {14, 40, N}}, FALSE},
        {"node at that time has another vtoId", {{15, 20, L}}, FALSE},
        {"DELETED names another node at that time", {{10, 20, D}}, FALSE},
        {"DELETED names an unknown vtoId at a node's time", {{77, 30, D}}, FALSE},
        {"state going backwards", {{11, 20, N}}, FALSE},
        {"state 0", {{13, 40, SNAP_DEL_STATE__INVALID}}, FALSE},
        {"state 5", {{13, 40, (SnapDelState)5}}, FALSE},
        {"state far outside", {{13, 40, (SnapDelState)0x80000001u}}, FALSE},
        {"vtoId of another node of the tree", {{10, 40, N}}, FALSE},
        {"vtoId of another tree", {{99, 40, N}}, FALSE},
        {"vtoId sent twice", {{13, 40, N}, {13, 50, N}}, FALSE},
        {"node time 0", {{13, 0, N}}, FALSE},
        {"node time 0 as DELETED", {{13, 0, D}}, FALSE},
        {"more than 64 nodes", NodeRun(200, 100, 62), FALSE},
        {"valid changes before a bad node", {{13, 5, N}, {10, 10, C}, {11, 20, D}, {14, 40, (SnapDelState)9}},
         FALSE},
        {"full list with a bad node", {{10, 10, C}, {14, 40, N}, {15, 40, N}}, TRUE},
        {"full list with another tree's vtoId", {{10, 10, N}, {99, 40, N}}, TRUE},
    };
    ContVtree *pTree = env.Add(1);
    ContVtree *pOther = env.Add(2);
    ASSERT_EQ(Update(pTree, {{10, 10, N}, {11, 20, C}, {12, 30, N}}), MOS_RC__SUCCESS);
    ASSERT_EQ(Update(pOther, {{99, 5, N}}), MOS_RC__SUCCESS);
    const TreeView before = View(pTree);
    const TreeView otherBefore = View(pOther);
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.pName);
        BOOL bCandidate = TRUE;
        EXPECT_EQ(Update(pTree, c.update, c.bReconfig, &bCandidate), MOS_RC__INVALID);
        // The answer must be FALSE even when an earlier record of the refused update would have
        // moved node 10 from NORMAL to CANDIDATE.
        EXPECT_FALSE(bCandidate);
        EXPECT_EQ(View(pTree), before);
        // Some cases name vtoId 99, so the tree that owns it must come through unchanged too.
        EXPECT_EQ(View(pOther), otherBefore);
    }
}

TEST_F(VtreeTest, TwoTreesShareTheVtoMap)
{
    ContVtree *pA = env.Add(0xA);
    ContVtree *pB = env.Add(0xB);
    ASSERT_EQ(Update(pA, {{1, 10, N}, {2, 20, N}}), MOS_RC__SUCCESS);
    ASSERT_EQ(Update(pB, {{3, 10, N}, {4, 20, N}}), MOS_RC__SUCCESS);
    // No tree has vtoId 5, and the map answers 0 for it, which vtree_Init refuses as a tree id.
    const std::vector<std::pair<VtoId, VTreeId>> owners = {{1, 0xA}, {2, 0xA}, {3, 0xB}, {4, 0xB}, {5, 0}};
    for (const auto &[vto, owner] : owners) {
        EXPECT_EQ(vtreeMap_GetVtoVtree(env.Map(), vto), owner) << vto;
    }
    // A vtoId freed by one tree may be taken by the other.
    ASSERT_EQ(Update(pA, {{2, 20, D}}), MOS_RC__SUCCESS);
    EXPECT_EQ(vtreeMap_GetVtoVtree(env.Map(), 2), 0u);
    ASSERT_EQ(Update(pB, {{2, 30, N}}), MOS_RC__SUCCESS);
    EXPECT_EQ(vtreeMap_GetVtoVtree(env.Map(), 2), 0xBu);
    // The former owner cannot take the vtoId back while the other tree holds it, and trying must
    // leave the map entry alone.
    EXPECT_EQ(Update(pA, {{2, 40, N}}), MOS_RC__INVALID);
    EXPECT_EQ(vtreeMap_GetVtoVtree(env.Map(), 2), 0xBu);
    // 1, 3 and 4 are still where they were, and 2 is counted once, under its new tree.
    EXPECT_EQ(mosHash_GetRecNum(&env.Map()->vtoIdMap), 4u);
}

TEST_F(VtreeTest, InitRefusesWhatNoTreeCanBe)
{
    VtreeMap *pMap = env.Map();
    // Each row spoils one argument. bThin must be exactly FALSE or TRUE, so both 2 and -1 are
    // refused.
    const std::vector<std::tuple<const char *, VTreeId, VtoTime, BOOL>> cases = {
        {"thin 2", 1, 1, 2}, {"thin -1", 1, 1, -1}, {"snapshot time 0", 1, 0, FALSE}, {"tree id 0", 0, 1, FALSE}};
    for (const auto &[pName, vtreeId, time, bThin] : cases) {
        Vtree tree;
        // The fill pattern must still be in the last byte after the refusal, which shows that Init
        // did not clear the struct before checking its arguments.
        memset(&tree, 0x5A, sizeof(tree));
        EXPECT_EQ(vtree_Init(&tree, vtreeId, pMap, 0, time, bThin, FALSE), MOS_RC__INVALID) << pName;
        EXPECT_EQ(((const UINT8 *)&tree)[sizeof(tree) - 1], 0x5A) << pName;
    }
}

TEST_F(VtreeTest, LookupsBackOffWhileAnUpdateHoldsTheTree)
{
    ContVtree *pTree = env.Add(1);
    kavUmt_Run([&] {
        // Succeeds while nobody writes, so the failure below can be put down to the write lock.
        EXPECT_EQ(vtree_TryLockForLookup(Tree(pTree)), MOS_RC__SUCCESS);
        vtree_UnlockForLookup(Tree(pTree));
        // Stands in for a running update. The lookup has to return at once with an error: this
        // same uthread holds the lock, so waiting for it would never end.
        mosUmtRWLock_AcquireWriteLock(&Tree(pTree)->snapAlgoRwLock);
        EXPECT_NE(vtree_TryLockForLookup(Tree(pTree)), MOS_RC__SUCCESS);
        mosUmtRWLock_ReleaseWriteLock(&Tree(pTree)->snapAlgoRwLock);
    });
}

} // namespace
