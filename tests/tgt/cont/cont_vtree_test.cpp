// Volume trees of the root object's manager on real registry objects: the
// deletion generations through cleaning passes that succeed and fail, and
// the manager's three queries answered from them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cont/cont_cmd.h"
#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"
#include "tgt/cont/kav_manager.h"
#include "tgt/cont/tgt_probo_scope.h"

// Builds trees by hand in one shared container object, announces deletion generations to them,
// runs the manager's cleaning passes and checks the results through the trees' fields, the
// debug-query records and the manager's command handlers. The fixture registers each tree both in
// the object registry and with the tree manager, and takes it out of both again at the end. Work
// on the registry, tree updates and command handlers is run through kavUmt_Run, while the cleaning
// passes are called straight from the test body. A pass is a start step that returns a generation,
// followed by a done step only if the pass succeeded.
KAV_UMT_TEST_ENV(2);

namespace {

Cont cont_t;

constexpr VTreeId kA = 0xA1;
constexpr VTreeId kB = 0xB2;
constexpr VTreeId kUnknown = 0xDEAD;

class ContVtreeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The container is a static that outlives each test, so it is zeroed here to keep one
        // test's state from reaching the next.
        memset(static_cast<void *>(&cont_t), 0, sizeof(cont_t));
        ASSERT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
        contObj_Init(&cont_t.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
        contVtreeMngr_Init(&cont_t.vtreeMngr, &cont_t);
        contVolMngr_Init(&cont_t.volMngr);
    }
    void TearDown() override
    {
        // Trees leave the registry and the manager before either is destroyed, and their memory is
        // freed last. A test that removes a tree itself must also drop it from the list, or it
        // would be removed and deleted twice here.
        kavUmt_Run([&] {
            for (ContVtree *pTree : trees) {
                EXPECT_EQ(contObj_Rem(&cont_t.objs, pTree->vtreeId, CONT_OBJ_TYPE__VTREE), pTree);
                contVtreeMngr_VtreeDestroy(&cont_t.vtreeMngr, pTree);
                delete pTree;
            }
        });
        contVolMngr_Destroy(&cont_t.volMngr);
        contVtreeMngr_Destroy(&cont_t.vtreeMngr);
        contObj_Destroy(&cont_t.objs);
        mosHashLayer_Destroy();
    }

    // Registers a tree in the order the registry expects: reserve the id, initialise the tree,
    // publish it, then finish the add. The null result of the first step shows that the id was not
    // taken. The fixture owns the returned tree; a nonzero key makes it a keyed one.
    ContVtree *Add(VTreeId vtreeId, UINT64 key = 0)
    {
        ContVtree *pTree = new ContVtree{};
        kavUmt_Run([&] {
            EXPECT_EQ(contObj_AddStart(&cont_t.objs, vtreeId, CONT_OBJ_TYPE__VTREE), nullptr);
            EXPECT_EQ(contVtreeMngr_VtreeInit(&cont_t.vtreeMngr, pTree, vtreeId, key, 1, FALSE, TRUE),
                      MOS_RC__SUCCESS);
            contObj_AddSyncDone(&cont_t.objs, &pTree->accessLock, vtreeId, CONT_OBJ_TYPE__VTREE, pTree,
                                &pTree->hashRecord);
            contObj_AddDone(&cont_t.objs, &pTree->accessLock, vtreeId, CONT_OBJ_TYPE__VTREE);
        });
        trees.push_back(pTree);
        return pTree;
    }
    // UPDATE_VTREE with one NORMAL node at time t announcing generation gen.
    static Mos_RC Announce(ContVtree *pTree, VtoTime t, UINT64 gen)
    {
        // The node's id is derived from tree and time, so a test can tell which update was
        // applied: tree 0xA1 (161) at time 2 gives 161 * 100 + 2 = 16102.
        RudTgtReq_VtreeNode node = {pTree->vtreeId, gen, 0, (VtoId)(pTree->vtreeId * 100 + t), t,
                                    SNAP_DEL_STATE__NORMAL};
        Mos_RC rc = MOS_RC__ERROR;
        BOOL bMoved = FALSE;
        kavUmt_Run([&] { rc = contVtree_Update(pTree, 1, &node, gen, TRUE, FALSE, &bMoved); });
        return rc;
    }
    // The order is done, pending, new, so {1, 5, 6} reads as 1 cleaned, 5 in the running pass and
    // 6 announced since.
    struct Gens {
        UINT64 done, pend, fresh;
        bool operator==(const Gens &o) const { return done == o.done && pend == o.pend && fresh == o.fresh; }
    };
    static Gens GensOf(ContVtree *p)
    {
        return {p->doneSnapDelGeneration, p->pendSnapDelGeneration, p->newSnapDelGeneration};
    }
    struct Answer {
        Mos_RC rc = MOS_RC__ERROR;
        std::vector<UINT8> body;
    };
    // Runs a handler on a raw record and joins its response buffers into one body. The bytes are
    // copied before the response is freed, so the answer stays valid afterwards.
    static Answer Query(ContCmdHandler handler, const std::vector<UINT8> &rec)
    {
        Answer a;
        kavUmt_Run([&] {
            ContCmdRsp rsp = {};
            ContCmdRec cmd = {};
            cmd.pRec = rec.data();
            cmd.len = (UINT32)rec.size();
            a.rc = handler(&cont_t, &cmd, &rsp);
            for (UINT32 i = 0; i < rsp.numBufs; i++) {
                a.body.insert(a.body.end(), rsp.pBufs[i], rsp.pBufs[i] + rsp.bufLens[i]);
            }
            contCmdRsp_Free(&rsp);
        });
        return a;
    }

    // Declared first: every tree is gone before it ends.
    KavTgtProboScope probo;
    // Kept in the order of the Add calls; the fixture owns the pointers.
    std::vector<ContVtree *> trees;
};

TEST_F(ContVtreeTest, DoneGenerationAdvancesOnlyAfterAPassInWhichEveryDeviceSucceeded)
{
    ContVtree *pA = Add(kA);
    ContVtree *pB = Add(kB);
    EXPECT_EQ(GensOf(pA), (Gens{1, 1, 1}));
    EXPECT_EQ(contVtreeMngr_CleanCombsStart(&cont_t.vtreeMngr), 0u) << "a pass without pending deletions";
    EXPECT_FALSE(contVtree_WaitingDelete(pA));

    ASSERT_EQ(Announce(pA, 2, 5), MOS_RC__SUCCESS);
    // With {1, 1, 5} the tree is waiting, but has nothing to delete yet: that begins when a pass
    // start moves 5 into pending.
    EXPECT_TRUE(contVtree_WaitingDelete(pA));
    EXPECT_FALSE(contVtree_NeedDelete(pA));
    EXPECT_EQ(contVtreeMngr_CleanCombsStart(&cont_t.vtreeMngr), 5u);
    EXPECT_EQ(GensOf(pA), (Gens{1, 5, 5}));
    EXPECT_TRUE(contVtree_NeedDelete(pA));
    EXPECT_FALSE(contVtree_NeedDelete(pB));

    // A device failed: no done step. Meanwhile B announces 7 and A 6.
    ASSERT_EQ(Announce(pB, 3, 7), MOS_RC__SUCCESS);
    ASSERT_EQ(Announce(pA, 4, 6), MOS_RC__SUCCESS);
    EXPECT_EQ(GensOf(pA), (Gens{1, 5, 6})) << "a new announcement moves only new";
    // The start returns the highest generation it took up, here 7 from B over 6 from A, while each
    // tree keeps its own number as pending.
    EXPECT_EQ(contVtreeMngr_CleanCombsStart(&cont_t.vtreeMngr), 7u);
    EXPECT_EQ(GensOf(pA), (Gens{1, 6, 6}));
    EXPECT_EQ(GensOf(pB), (Gens{1, 7, 7}));
    // Done takes over what was pending at the start, so A goes from 1 straight to 6. The 5 of the
    // abandoned pass needs no done step of its own.
    contVtreeMngr_CleanCombsDone(&cont_t.vtreeMngr);
    EXPECT_EQ(GensOf(pA), (Gens{6, 6, 6}));
    EXPECT_EQ(GensOf(pB), (Gens{7, 7, 7}));
    EXPECT_EQ(contVtree_GetDoneDelGen(pB), 7u);
    EXPECT_EQ(contVtreeMngr_CleanCombsStart(&cont_t.vtreeMngr), 0u);
}

// What the debug-query server reads of each tree, by type and position: its
// generations, snapshot time and sizes, and whether its data is keyed.
TEST_F(ContVtreeTest, DebugQueryRecordShowsGenerationsSizesAndWhetherTheTreeIsKeyed)
{
    ContVtree *pA = Add(kA);
    // Only the key's top bit is set, so a flag made from its low 32 bits would read 0 instead of
    // 1.
    ContVtree *pB = Add(kB, 0x8000000000000000ull);
    ASSERT_EQ(Announce(pA, 4, 5), MOS_RC__SUCCESS);
    ASSERT_EQ(Announce(pB, 2, 3), MOS_RC__SUCCESS);
    ASSERT_EQ(contVtreeMngr_CleanCombsStart(&cont_t.vtreeMngr), 5u);
    contVtreeMngr_CleanCombsDone(&cont_t.vtreeMngr);
    ASSERT_EQ(Announce(pB, 6, 8), MOS_RC__SUCCESS); // B: done 3, new 8
    // Sizes are written directly into the trees; the largest 32-bit value must come through the
    // record unchanged.
    pA->vtree.vtreeUsageMB = 0xFFFFFFFF;
    pA->vtree.baseVolUsageMB = 17;
    pB->vtree.vtreeUsageMB = 300;
    pB->vtree.baseVolUsageMB = 120;

    const struct {
        VTreeId vtreeId;
        UINT64 done, fresh;
        VtoTime time;
        UINT32 usageMB, baseMB, bEncryption;
    } cases[] = {
        {kA, 5, 5, 4, 0xFFFFFFFF, 17, 0},
        {kB, 3, 8, 6, 300, 120, 1},
    };
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_VTREE), 2u);
    for (UINT32 i = 0; i < 2; i++) {
        const auto &c = cases[i];
        const ContVtreeQuery q = kavTest_QueryObj<ContVtreeQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_VTREE, i);
        EXPECT_EQ(q.vtreeId, c.vtreeId) << "object " << i;
        EXPECT_EQ(q.doneSnapDelGeneration, c.done) << "object " << i;
        EXPECT_EQ(q.newSnapDelGeneration, c.fresh) << "object " << i;
        EXPECT_EQ(q.time, c.time) << "object " << i;
        EXPECT_EQ(q.vtreeUsageMB, c.usageMB) << "object " << i;
        EXPECT_EQ(q.baseVolUsageMB, c.baseMB) << "object " << i;
        EXPECT_EQ(q.bEncryption, c.bEncryption) << "object " << i;
    }

    kavUmt_Run([&] {
        EXPECT_EQ(contObj_Rem(&cont_t.objs, kA, CONT_OBJ_TYPE__VTREE), pA);
        contVtreeMngr_VtreeDestroy(&cont_t.vtreeMngr, pA);
    });
    delete pA;
    // A was added first, so it is the first entry; dropping it keeps TearDown from touching the
    // deleted tree.
    trees.erase(trees.begin());
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_VTREE), 1u);
    EXPECT_EQ(kavTest_QueryObj<ContVtreeQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_VTREE, 0).vtreeId, kB);
}

TEST_F(ContVtreeTest, AnUpdateLoweringTheGenerationIsRefusedWithNothingChanged)
{
    ContVtree *pA = Add(kA);
    ASSERT_EQ(Announce(pA, 2, 5), MOS_RC__SUCCESS);
    // The time moves forward from 2 to 3, so only the generation, 4 after 5, is a step back.
    EXPECT_EQ(Announce(pA, 3, 4), MOS_RC__INVALID);
    EXPECT_EQ(GensOf(pA), (Gens{1, 1, 5}));
    EXPECT_EQ(contVtree_GetTailVto(pA), kA * 100 + 2) << "the refused update's node was applied";
    EXPECT_EQ(Announce(pA, 3, 5), MOS_RC__SUCCESS) << "the same generation again is no step back";
}

TEST_F(ContVtreeTest, DeletionGenerationQueryAnswersUnknownTreesWithZeros)
{
    ContVtree *pA = Add(kA);
    ASSERT_EQ(Announce(pA, 2, 9), MOS_RC__SUCCESS);
    ASSERT_EQ(contVtreeMngr_CleanCombsStart(&cont_t.vtreeMngr), 9u);
    contVtreeMngr_CleanCombsDone(&cont_t.vtreeMngr);
    ASSERT_EQ(Announce(pA, 3, 11), MOS_RC__SUCCESS); // not cleaned yet: done is reported

    // Answers are matched by position: the unknown id is asked for on both sides of A, and each
    // gets its own zero entry instead of being skipped.
    const Answer a = Query(contCmd_QueryVtreeDelGen, KavManager::VtreeDelGenRecord(1, {kUnknown, kA, kUnknown}));
    ASSERT_EQ(a.rc, MOS_RC__SUCCESS);
    std::vector<KavManager::DelGen> gens;
    ASSERT_TRUE(KavManager::DecodeDelGens(a.body, &gens));
    EXPECT_EQ(gens, (std::vector<KavManager::DelGen>{{0, 0}, {kA, 9}, {0, 0}}));

    const Answer none = Query(contCmd_QueryVtreeDelGen, KavManager::VtreeDelGenRecord(1, {}));
    ASSERT_EQ(none.rc, MOS_RC__SUCCESS);
    EXPECT_TRUE(KavManager::DecodeDelGens(none.body, &gens) && gens.empty());

    // Lengths unchecked: a count beyond the record's ids, up to the largest,
    // is refused before anything is sized by it.
    for (INT64 count : {3ll, 0x20000000ll, 0xFFFFFFFFll}) {
        // The record carries two ids whatever count it claims, so 3 is the smallest count that
        // goes too far.
        const Answer bad = Query(contCmd_QueryVtreeDelGen, KavManager::VtreeDelGenRecord(1, {kA, kA}, count));
        EXPECT_EQ(bad.rc, MOS_RC__INTERFACE_ERROR) << count;
        EXPECT_TRUE(bad.body.empty());
    }
}

TEST_F(ContVtreeTest, SizeQueriesReportEachTreeInListOrder)
{
    const Answer empty = Query(contCmd_QueryAllVtreesSize, {});
    ASSERT_EQ(empty.rc, MOS_RC__SUCCESS);
    // Without trees the body is just a header of two little-endian words: count 0 and entry size
    // 28, the same size as the single-tree answer below.
    EXPECT_EQ(empty.body, (std::vector<UINT8>{0, 0, 0, 0, 28, 0, 0, 0}));
    EXPECT_EQ(Query(contCmd_QueryVtreeSize, KavManager::VtreeSizeRecord(1, kA)).rc, MOS_RC__NOT_FOUND);

    // B goes in before A although its id is larger, so the result shows list order and not id
    // order.
    ContVtree *pB = Add(kB);
    ContVtree *pA = Add(kA);
    pB->vtree.vtreeUsageMB = 300;
    pB->vtree.baseVolUsageMB = 120;
    pA->vtree.vtreeUsageMB = 0xFFFFFFFF;
    pA->vtree.baseVolUsageMB = 0xFFFFFFFF;
    kavUmt_Run([&] {
        ContVol vol{};
        // The volume belongs to B, and its two trims are counted in the tree: B reports 2 even
        // after the volume is destroyed, and A reports 0. A failed ASSERT here leaves only the
        // lambda, not the test.
        ASSERT_EQ(contVolMngr_VolInit(&cont_t.volMngr, &cont_t, &vol, 0x51, 1, 1, 0, FALSE, kB, 7, pB, FALSE, FALSE),
                  MOS_RC__SUCCESS);
        contVol_IncreaseTrimCounter(&vol);
        contVol_IncreaseTrimCounter(&vol);
        contVolMngr_VolDestroy(&cont_t.volMngr, &vol);
    });
    const KavManager::VtreeSize sizeB{kB, 300, 120, 2};
    const KavManager::VtreeSize sizeA{kA, 0xFFFFFFFF, 0xFFFFFFFF, 0};

    const Answer one = Query(contCmd_QueryVtreeSize, KavManager::VtreeSizeRecord(1, kB));
    ASSERT_EQ(one.rc, MOS_RC__SUCCESS);
    ASSERT_EQ(one.body.size(), 28u);
    KavManager::VtreeSize got{};
    KavManager::DecodeVtreeSize(one.body.data(), &got);
    EXPECT_EQ(got, sizeB);

    const Answer all = Query(contCmd_QueryAllVtreesSize, {});
    ASSERT_EQ(all.rc, MOS_RC__SUCCESS);
    std::vector<KavManager::VtreeSize> sizes;
    ASSERT_TRUE(KavManager::DecodeVtreeSizes(all.body, &sizes));
    EXPECT_EQ(sizes, (std::vector<KavManager::VtreeSize>{sizeB, sizeA}));
}

} // namespace
