// Heads of the root object's manager over trees registered as the server
// registers them: the state a head keeps of its own, updates that keep a
// column's owner for a 0 entry, the trees found from comb offsets, and the
// reconfiguration sweep.
#include "cont/cont.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"
#include "support/vtree_env.h"
#include "tgt/cont/tgt_probo_scope.h"

KAV_UMT_TEST_ENV(2);

namespace {

constexpr VTreeId kA = 0xA;
constexpr VTreeId kB = 0xB;

class ContHeadTest : public testing::Test {
protected:
    void SetUp() override { contHeadMngr_Init(&mngr); }
    void TearDown() override
    {
        for (ContHead *pHead : heads) {
            contHeadMngr_HeadDestroy(&mngr, pHead);
            delete pHead;
        }
        contHeadMngr_Destroy(&mngr);
    }
    ContHead *Add(HeadId headId, GenNum gen, const CombUsageBM &bm, const std::vector<VTreeId> &map)
    {
        ContHead *pHead = new ContHead{};
        contHeadMngr_HeadInit(&mngr, env.RootObj(), pHead, headId, gen, &bm, map.data());
        heads.push_back(pHead);
        return pHead;
    }
    std::vector<ContHead *> Order()
    {
        std::vector<ContHead *> order;
        for (GenericListNode *p = mngr.headAnchor.pFirst; p != nullptr; p = MOS_DLIST__GET_NEXT(p)) {
            order.push_back(MOS_START_OF_STRUCT(p, ContHead, listNode));
        }
        return order;
    }

    // Declared first: every head and tree is gone before it ends.
    KavTgtProboScope probo;
    KavTestVtrees env;
    ContHeadMngr mngr{};
    std::vector<ContHead *> heads;
};

TEST_F(ContHeadTest, StateIsTheHeadsOwnCopyAndUpdatesKeepColumnsSentAsZero)
{
    ContVtree *pTreeA = env.Add(kA);
    env.Add(kB);
    CombUsageBM bm;
    memset(bm, 0xF0, sizeof(bm));
    std::vector<VTreeId> map(HEAD__NUM_COLUMNS, 0);
    std::fill(map.begin(), map.begin() + 512, kA);
    ContHead *pHead = Add(0x123, 7, bm, map);
    memset(bm, 0, sizeof(bm)); // the caller's buffers are its own again
    std::fill(map.begin(), map.end(), kB);

    PhyCombHead state;
    contHead_CopyHeadState(pHead, &state);
    EXPECT_EQ(state.capChangeGen, 7u);
    EXPECT_EQ(state.usageBM[0], 0xF0);
    EXPECT_EQ(state.usageBM[127], 0xF0);
    EXPECT_FALSE(contHead_IsUpdateNeeded(pHead, 0x123, 7));
    EXPECT_TRUE(contHead_IsUpdateNeeded(pHead, 0x123, 8));

    memset(bm, 0x0F, sizeof(bm));
    std::fill(map.begin(), map.end(), 0);
    map[3] = kB;
    map[700] = kB;
    contHead_UpdateFull(pHead, 0x123, 8, &bm, map.data());
    contHead_CopyHeadState(pHead, &state);
    EXPECT_EQ(state.capChangeGen, 8u);
    EXPECT_EQ(state.usageBM[64], 0x0F);
    const struct {
        UINT32 column;
        VTreeId owner;
    } cases[] = {{0, kA}, {3, kB}, {511, kA}, {512, 0}, {700, kB}, {1023, 0}};
    for (const auto &c : cases) {
        const UINT32 offset = (c.column << HEAD__LBS_PER_COLUMN_SHIFT) + 77;
        EXPECT_EQ(cont_GetVtreeFromHead(pHead, offset), c.owner) << c.column;
        kavUmt_Run([&] {
            ContVtree *pTree = cont_AcquireVtreeFromHead(env.RootObj(), pHead, offset);
            EXPECT_EQ(contVtree_GetVtreeId(pTree), c.owner) << c.column;
            if (pTree != nullptr) {
                cont_ReleaseVtree(env.RootObj(), pTree);
            }
        });
    }
    EXPECT_EQ(pTreeA->accessLock.usage, 0u);
}

// What the debug-query server reads of each head, by type and position: the
// 32-bit id widened to 64 bits, for as long as the head exists.
TEST_F(ContHeadTest, DebugQueryRecordIsTheWidenedHeadIdWhileTheHeadExists)
{
    CombUsageBM bm = {};
    const std::vector<VTreeId> map(HEAD__NUM_COLUMNS, 0);
    const HeadId ids[] = {0xFFFFFFFF, 7, 0x80000000};
    for (HeadId id : ids) {
        Add(id, 1, bm, map);
    }
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_HEAD), 3u);
    for (UINT32 i = 0; i < 3; i++) {
        EXPECT_EQ(kavTest_QueryObj<ContHeadQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_HEAD, i).headId, (UINT64)ids[i]);
    }

    contHeadMngr_HeadDestroy(&mngr, heads[0]);
    delete heads[0];
    heads.erase(heads.begin());
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_HEAD), 2u);
    EXPECT_EQ(kavTest_QueryObj<ContHeadQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_HEAD, 0).headId, 7u);
}

TEST_F(ContHeadTest, SweepReturnsEachMarkedHeadOnceAndAFruitlessTurnKeepsTheOrder)
{
    CombUsageBM bm = {};
    const std::vector<VTreeId> map(HEAD__NUM_COLUMNS, 0);
    for (HeadId id = 1; id <= 4; id++) {
        Add(id, 1, bm, map);
    }
    const std::vector<ContHead *> start = Order();
    EXPECT_EQ(contHeadMngr_GetFirstMarkedNode(&mngr), nullptr);
    EXPECT_EQ(Order(), start);

    contHeadMngr_MarkAllHeads(&mngr);
    heads[2]->bMark = FALSE; // named again by the reconfiguration
    std::vector<ContHead *> swept;
    while (ContHead *pHead = contHeadMngr_GetFirstMarkedNode(&mngr)) {
        swept.push_back(pHead);
        pHead->bMark = FALSE; // the sweep removes what it gets
    }
    EXPECT_EQ(swept, (std::vector<ContHead *>{heads[0], heads[1], heads[3]}));
}

} // namespace
