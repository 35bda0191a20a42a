// The comb manager on real comb objects: the parts of a comb id, the lists
// and their writers, the reconfiguration sweep, walks that give way to a
// writer within one comb's step, and the multi-head size statistics.
#include "cont/cont.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "cont/cont_cmd.h"
#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt/cont/kav_manager.h"
#include "tgt/cont/tgt_probo_scope.h"

KAV_UMT_TEST_ENV(2);

namespace {

Cont cont_t;

constexpr CombId Comb(UINT32 mhId, UINT32 headIndex, UINT32 row)
{
    return ((CombId)mhId << COMBID_MULTIHEAD_ID_SHIFT) | ((CombId)headIndex << COMBID_HEAD_INDEX_SHIFT) | row;
}

class ContCombTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Each comb carries its mirrored part, whose device part reads the server's keys.
        ASSERT_EQ(tgtConf_LoadDefaults(), MOS_RC__SUCCESS);
        contCombMngr_Init(&mngr, &cont_t);
    }
    void TearDown() override
    {
        kavUmt_Run([&] {
            for (ContComb &comb : combs) {
                if (MOS_DLIST__IS_NODE_PART_OF_DLIST(&comb.lists.listNode)) {
                    contCombMngr_CombRem(&mngr, &comb, TRUE);
                }
                contCombMngr_CombDestroy(&mngr, &comb);
            }
        });
        contCombMngr_Destroy(&mngr);
    }
    // n combs, built and added in order.
    void AddCombs(const std::vector<CombId> &ids)
    {
        combs = std::vector<ContComb>(ids.size());
        kavUmt_Run([&] {
            for (size_t i = 0; i < ids.size(); i++) {
                contCombMngr_CombInit(&mngr, &combs[i], &cont_t, 0xD0, ids[i], 0x77, 0, 1, FALSE);
                contCombMngr_CombAdd(&mngr, &combs[i], TRUE);
            }
        });
    }
    std::vector<CombId> FirstAccessed()
    {
        std::vector<CombId> seen;
        kavUmt_Run([&] {
            EXPECT_TRUE(contCombMngr_WalkFirstAccess(
                &mngr, [](ContComb *p, void *pArg) { static_cast<std::vector<CombId> *>(pArg)->push_back(p->combId); },
                &seen));
        });
        return seen;
    }

    struct Stats {
        Mos_RC rc = MOS_RC__ERROR;
        std::vector<UINT8> body;
    };
    // Sizes by comb id: {size, base size}.
    typedef std::map<CombId, std::pair<UINT32, UINT32>> Sizes;
    static void ReadSizes(ContComb *pComb, UINT32 *pSize, UINT32 *pBase, void *pArg)
    {
        const Sizes &sizes = *static_cast<const Sizes *>(pArg);
        *pSize = sizes.at(pComb->combId).first;
        *pBase = sizes.at(pComb->combId).second;
    }
    Stats GetStats(const Sizes &sizes)
    {
        Stats s;
        kavUmt_Run([&] {
            ContCmdRsp rsp = {};
            s.rc = contCombMngr_GetCombStats(&mngr, ReadSizes, const_cast<Sizes *>(&sizes), &rsp);
            for (UINT32 i = 0; i < rsp.numBufs; i++) {
                s.body.insert(s.body.end(), rsp.pBufs[i], rsp.pBufs[i] + rsp.bufLens[i]);
            }
            contCmdRsp_Free(&rsp);
        });
        return s;
    }
    static std::vector<KavManager::CombStats> Decode(const std::vector<UINT8> &body)
    {
        std::vector<KavManager::CombStats> out;
        EXPECT_TRUE(KavManager::DecodeCombStats(body, &out)) << body.size() << " bytes";
        return out;
    }

    // Declared first: every comb is gone before it ends.
    KavTgtProboScope probo;
    ContCombMngr mngr{};
    std::vector<ContComb> combs;
};

TEST_F(ContCombTest, CombIdParts)
{
    const struct {
        CombId combId;
        UINT32 mhId, headIndex, row;
    } cases[] = {
        {Comb(0x12345, 7, 0x155), 0x12345, 7, 0x155},
        {Comb(0xFFFFFFFF, 31, 0x3FF), 0xFFFFFFFF, 31, 0x3FF},
        {COMBTID__BUILD(Comb(1, 0, 1), 8191), 1, 0, 1}, // a tooth's offset is not part of it
        {Comb(0, 1, 0), 0, 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(COMBID__GET_MULTI_HEAD_ID(c.combId), c.mhId) << std::hex << c.combId;
        EXPECT_EQ(COMBID__GET_HEAD_INDEX(c.combId), c.headIndex) << std::hex << c.combId;
        EXPECT_EQ(COMBID__GET_ROW_INDEX(c.combId), c.row) << std::hex << c.combId;
    }
}

// Each comb enters the debug query when it is built and leaves it when it is
// destroyed; the server's query by type and position reads the comb's own
// record.
TEST_F(ContCombTest, CombIsInTheDebugQueryFromBuildToDestruction)
{
    AddCombs({Comb(1, 0, 1), Comb(2, 3, 4)});
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_COMB), 2u);
    ContCombQuery query;
    kavUmt_Run([&] { query = kavTest_QueryObj<ContCombQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_COMB, 1); });
    EXPECT_EQ(query.combId, Comb(2, 3, 4));
    EXPECT_EQ(query.raidQuery.combId, Comb(2, 3, 4));

    kavUmt_Run([&] {
        contCombMngr_CombRem(&mngr, &combs[1], TRUE);
        contCombMngr_CombDestroy(&mngr, &combs[1]);
    });
    combs.pop_back(); // moves no registered comb
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_COMB), 1u);
    kavUmt_Run([&] { query = kavTest_QueryObj<ContCombQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_COMB, 0); });
    EXPECT_EQ(query.combId, Comb(1, 0, 1));
}

// The dump command's print: the count, then every comb in list order; the
// same from a uthread and from an OS thread (the debug-query server's).
TEST_F(ContCombTest, PrintAllCombsWritesTheCountAndEveryCombInOrder)
{
    AddCombs({Comb(1, 0, 1), Comb(2, 3, 4)});
    auto print = [&] {
        char *pText = nullptr;
        size_t len = 0;
        FILE *pFile = open_memstream(&pText, &len);
        contCombMngr_PrintAllCombs(&mngr, pFile);
        fclose(pFile);
        std::string text(pText, len);
        free(pText);
        return text;
    };
    const std::string fromOs = print();
    std::string fromUmt;
    kavUmt_Run([&] { fromUmt = print(); });
    EXPECT_EQ(fromOs, fromUmt);
    ASSERT_EQ(fromOs.rfind("Total # of combs: 2\n\n", 0), 0u) << fromOs;
    char first[64];
    char second[64];
    snprintf(first, sizeof(first), "Comb %lx Gen", Comb(1, 0, 1));
    snprintf(second, sizeof(second), "Comb %lx Gen", Comb(2, 3, 4));
    ASSERT_NE(fromOs.find(first), std::string::npos) << fromOs;
    EXPECT_GT(fromOs.find(second), fromOs.find(first)) << fromOs;
}

TEST_F(ContCombTest, CombRemovedBeforeItsFirstAccessLeavesTheFirstAccessListWithIt)
{
    AddCombs({Comb(1, 0, 1), Comb(1, 0, 2), Comb(1, 0, 3)});
    kavUmt_Run([&] { contCombMngr_CombRem(&mngr, &combs[1], TRUE); });
    EXPECT_EQ(FirstAccessed(), (std::vector<CombId>{Comb(1, 0, 1), Comb(1, 0, 3)}));
    EXPECT_TRUE(FirstAccessed().empty()) << "a first access is tried once";
    EXPECT_EQ(MOS_DLIST__GET_COUNT(&mngr.combAnchor), 2u);
    kavUmt_Run([&] { contCombMngr_CombRem(&mngr, &combs[0], TRUE); }); // after its first access
    EXPECT_EQ(MOS_DLIST__GET_COUNT(&mngr.combAnchor), 1u);
}

TEST_F(ContCombTest, FirstAccessPassTriesEveryWaitingCombOnce)
{
    AddCombs({Comb(1, 0, 1), Comb(1, 0, 2), Comb(1, 0, 3)});
    kavUmt_Run([&] { contCombMngr_UpdateAllCombFirstAccess(&mngr); });
    EXPECT_TRUE(MOS_DLIST__IS_EMPTY(&mngr.combFirstAccessAnchor));
    EXPECT_TRUE(FirstAccessed().empty());
    EXPECT_EQ(MOS_DLIST__GET_COUNT(&mngr.combAnchor), 3u);
}

// The state-report pass turns the list once (each comb moved to the tail in
// turn, the lists unlocked while it is reported), and stops for a writer.
TEST_F(ContCombTest, StateReportPassTurnsTheListOnceAndGivesWayToAWriter)
{
    const std::vector<CombId> ids = {Comb(1, 0, 1), Comb(1, 0, 2), Comb(1, 0, 3), Comb(2, 0, 1)};
    AddCombs(ids);
    contObj_Init(&cont_t.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    auto order = [&] {
        std::vector<CombId> seen;
        for (GenericListNode *p = MOS_DLIST__GET_FIRST(&mngr.combAnchor); p != nullptr; p = MOS_DLIST__GET_NEXT(p)) {
            seen.push_back(MOS_START_OF_STRUCT(p, ContComb, lists.listNode)->combId);
        }
        return seen;
    };
    kavUmt_Run([&] { contCombMngr_UpdateRudOnAllCombs(&mngr, &cont_t); });
    EXPECT_EQ(order(), ids);

    // One comb away from the head, a pass stopped at once leaves it there.
    kavUmt_Run([&] {
        GenericListNode *p = MOS_DLIST__REMOVE_NODE_AT_HEAD(&mngr.combAnchor);
        MOS_DLIST__ADD_NODE_AT_TAIL(&mngr.combAnchor, p);
    });
    const std::vector<CombId> turned = {ids[1], ids[2], ids[3], ids[0]};
    __atomic_add_fetch(&mngr.abortItr, 1, __ATOMIC_SEQ_CST);
    kavUmt_Run([&] { contCombMngr_UpdateRudOnAllCombs(&mngr, &cont_t); });
    __atomic_sub_fetch(&mngr.abortItr, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(order(), turned);
    contObj_Destroy(&cont_t.objs);
}

TEST_F(ContCombTest, SweepMarksEveryCombAndChangesTheListsUnderItsOwnLock)
{
    AddCombs({Comb(1, 0, 1), Comb(1, 0, 2), Comb(1, 0, 3), Comb(1, 0, 4)});
    ContComb added{};
    kavUmt_Run([&] {
        contCombMngr_MarkAllCombs(&mngr);
        combs[2].bMark = FALSE; // named again by the reconfiguration
        contCombMngr_CombInit(&mngr, &added, &cont_t, 0xD0, Comb(2, 0, 1), 0x77, 0, 1, FALSE);
        contCombMngr_CombAdd(&mngr, &added, FALSE);
        std::vector<ContComb *> swept;
        for (ContComb *p = contCombMngr_GetNextMarkedNode(&mngr, nullptr); p != nullptr;) {
            ContComb *pNext = contCombMngr_GetNextMarkedNode(&mngr, p);
            swept.push_back(p);
            contCombMngr_CombRem(&mngr, p, FALSE);
            p = pNext;
        }
        contCombMngr_FinishCombLoop(&mngr);
        EXPECT_EQ(swept, (std::vector<ContComb *>{&combs[0], &combs[1], &combs[3]}));
        EXPECT_EQ(MOS_DLIST__GET_COUNT(&mngr.combAnchor), 2u);
        EXPECT_EQ(MOS_DLIST__GET_COUNT(&mngr.combFirstAccessAnchor), 2u);
        contCombMngr_AbortOldItr(&mngr); // the sweep's lock is free again
        contCombMngr_CombRem(&mngr, &added, TRUE);
        contCombMngr_CombDestroy(&mngr, &added);
    });
}

// A walk with a step of about a millisecond per comb: a writer that comes
// while it runs is let in after at most the step that was running, and the
// walk reports that it stopped. The walk's hundredth step holds until the
// writer is announced, so the walk cannot end before the writer comes
// however slowly the machine runs it; a walk that never looked for writers
// would walk every comb.
TEST_F(ContCombTest, WriterWaitingOnAWalkOverManyCombsGetsInWithinOneStep)
{
    constexpr UINT32 kCombs = 2000;
    constexpr UINT32 kHeldStep = 100;
    constexpr UINT64 kHoldLimitMillis = 60000;
    std::vector<CombId> ids;
    for (UINT32 i = 0; i < kCombs; i++) {
        ids.push_back(Comb(i / 1024, 0, i % 1024));
    }
    AddCombs(ids);
    struct Walk {
        ContCombMngr *pMngr;
        std::atomic<UINT32> steps{0};
        std::atomic<UINT32> stepsWithWriterWaiting{0};
    } walk{&mngr};
    std::atomic<bool> bWalkDone{false};
    BOOL bCompleted = TRUE;
    HMosUmt_UThread hWalk = kavUmt_Spawn([&] {
        bCompleted = contCombMngr_WalkCombs(
            &mngr, "test walk",
            [](ContComb *, void *pArg) {
                Walk *p = static_cast<Walk *>(pArg);
                auto writerWaiting = [p] { return __atomic_load_n(&p->pMngr->abortItr, __ATOMIC_SEQ_CST) != 0; };
                if (writerWaiting()) {
                    p->stepsWithWriterWaiting++;
                }
                const UINT64 until = mosTicks_MonotonicMillis() + 1;
                while (mosTicks_MonotonicMillis() < until) {
                }
                if (++p->steps == kHeldStep) {
                    // The writer's uthread may be queued on this OS thread.
                    const UINT64 limit = mosTicks_MonotonicMillis() + kHoldLimitMillis;
                    while (!writerWaiting() && mosTicks_MonotonicMillis() < limit) {
                        mosUmt_Yield();
                    }
                }
            },
            &walk);
        bWalkDone = true;
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return walk.steps.load() >= kHeldStep; }, 20000));
    ContComb extra{};
    kavUmt_Run([&] {
        contCombMngr_CombInit(&mngr, &extra, &cont_t, 0xD0, Comb(0xFFFF, 0, 1), 0x77, 0, 1, FALSE);
        contCombMngr_CombAdd(&mngr, &extra, TRUE);
        contCombMngr_CombRem(&mngr, &extra, TRUE);
        contCombMngr_CombDestroy(&mngr, &extra);
    });
    kavUmt_Join(hWalk);
    EXPECT_TRUE(bWalkDone);
    EXPECT_FALSE(bCompleted);
    EXPECT_LT(walk.steps.load(), kCombs);
    EXPECT_LE(walk.stepsWithWriterWaiting.load(), 1u);
    EXPECT_EQ(mngr.abortItr, 0u);
}

TEST_F(ContCombTest, StatisticsKeepMinimumAndMaximumBySizeWithTheirBaseSizes)
{
    const Stats empty = GetStats({});
    ASSERT_EQ(empty.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(empty.body, std::vector<UINT8>(26, 0));

    const Sizes sizes = {
        {Comb(3, 0, 1), {5, 2}},
        {Comb(3, 1, 7), {9, 4}},
        {Comb(3, 0, 2), {7, 7}},        // a maximum for a while
        {Comb(1, 0, 1), {6, 1}},        // alone: minimum and maximum
        {Comb(0x10003, 0, 1), {50, 1}}, // shares slot 3 with multi-head 3: left out
        {Comb(2048, 0, 1), {50, 1}},    // slot 2048: left out
        {Comb(0x2FFFF, 0, 1), {50, 1}}, // slot 0xFFFF: left out
        {Comb(2047, 0, 1), {0, 0}},     // the last slot
    };
    std::vector<CombId> ids;
    for (const auto &s : sizes) {
        ids.push_back(s.first);
    }
    AddCombs(ids);
    const Stats s = GetStats(sizes);
    ASSERT_EQ(s.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Decode(s.body), (std::vector<KavManager::CombStats>{{1, 6, 1, 6, 1}, {3, 9, 4, 5, 2}, {2047, 0, 0, 0, 0}}));
}

TEST_F(ContCombTest, SecondStatisticsRequestWhileOneRunsIsAborted)
{
    AddCombs({Comb(1, 0, 1)});
    struct Gate {
        std::atomic<bool> bInside{false};
        std::atomic<bool> bOpen{false};
    } gate;
    Stats first;
    HMosUmt_UThread hFirst = kavUmt_Spawn([&] {
        ContCmdRsp rsp = {};
        first.rc = contCombMngr_GetCombStats(
            &mngr,
            [](ContComb *, UINT32 *pSize, UINT32 *pBase, void *pArg) {
                Gate *g = static_cast<Gate *>(pArg);
                g->bInside = true;
                while (!g->bOpen) {
                    mosUmt_Yield();
                }
                *pSize = 4;
                *pBase = 3;
            },
            &gate, &rsp);
        first.body.assign(rsp.pBufs[0], rsp.pBufs[0] + rsp.bufLens[0]);
        contCmdRsp_Free(&rsp);
    });
    ASSERT_TRUE(kavUmt_WaitUntil([&] { return gate.bInside.load(); }, 10000));
    const Stats second = GetStats({});
    EXPECT_EQ(second.rc, MOS_RC__ABORTED);
    EXPECT_TRUE(second.body.empty());
    gate.bOpen = true;
    kavUmt_Join(hFirst);
    ASSERT_EQ(first.rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Decode(first.body), (std::vector<KavManager::CombStats>{{1, 4, 3, 4, 3}}));
    EXPECT_EQ(GetStats({{Comb(1, 0, 1), {2, 2}}}).rc, MOS_RC__SUCCESS) << "the running mark stayed";
}

} // namespace

namespace {

// QUERY_MULTIHEAD_COMB_STATS over the root object's combs reads each comb's
// sizes from its mirrored part's device part; the debug query names the
// comb and its partner.
TEST_F(ContCombTest, StatisticsCommandReadsTheSizesOfEachCombsDevicePart)
{
    ContCombMngr *pM = &cont_t.combMngr;
    contCombMngr_Init(pM, &cont_t);
    const struct {
        CombId id;
        UINT32 size, base;
    } sizes[] = {{Comb(5, 0, 1), 7, 3}, {Comb(5, 0, 2), 2, 2}, {Comb(6, 0, 1), 4, 1}};
    std::vector<ContComb> own(3);
    std::vector<UINT8> body;
    Mos_RC rc = MOS_RC__ERROR;
    ContCombQuery query;
    kavUmt_Run([&] {
        for (size_t i = 0; i < own.size(); i++) {
            contCombMngr_CombInit(pM, &own[i], &cont_t, 0xD0, sizes[i].id, 0x77, 0, 1, FALSE);
            own[i].raidComb.phyComb.combUsageMB = sizes[i].size;
            own[i].raidComb.phyComb.combBaseUsageMB = sizes[i].base;
            contCombMngr_CombAdd(pM, &own[i], TRUE);
        }
        ContCmdRsp rsp = {};
        rc = contCmd_QueryMultiheadCombStats(&cont_t, nullptr, &rsp);
        for (UINT32 i = 0; i < rsp.numBufs; i++) {
            body.insert(body.end(), rsp.pBufs[i], rsp.pBufs[i] + rsp.bufLens[i]);
        }
        contCmdRsp_Free(&rsp);
        contComb_Query(&own[2].lists.proboObj, nullptr, &query);
        for (ContComb &comb : own) {
            contCombMngr_CombRem(pM, &comb, TRUE);
            contCombMngr_CombDestroy(pM, &comb);
        }
    });
    contCombMngr_Destroy(pM);
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(Decode(body), (std::vector<KavManager::CombStats>{{5, 7, 3, 2, 2}, {6, 4, 1, 4, 1}}));
    EXPECT_EQ(query.combId, Comb(6, 0, 1));
    EXPECT_EQ(query.raidQuery.combId, Comb(6, 0, 1));
    EXPECT_EQ(query.raidQuery.raidTgtId, 0x77u);
    EXPECT_EQ(query.raidQuery.combRaidState, (UINT32)COMB_RAID_STATE__UNKNOWN_IN_TGT);
}

} // namespace
