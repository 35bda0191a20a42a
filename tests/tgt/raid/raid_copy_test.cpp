// Copy jobs on a real device file (O_DIRECT, libaio) against a test peer
// over loopback: the pool runs each job as the comb's state machine queues
// it (both copy tokens taken), the job copies what it must to the peer's
// own file, reports its end to the manager and gives its tokens back,
// whether it succeeded, was aborted, or met a failing peer, device or
// manager link.
#include "raid_copy_env.h"
#include "support/runtime_layers.h"
#include "tgt/cont/tgt_probo_scope.h"

#include <chrono>
#include <memory>
#include <thread>

#include "umt/mos_umt_dynamic_mempool.h"

KAV_UMT_TEST_ENV(2, tgt_UmtClassInit);
KAV_TEST_FILE_ENV(copyPeerLayers_G, new KavTestPeerLayersEnv());

namespace {

// ---- The pool -------------------------------------------------------------------------

TEST(RaidSyncPoolLimitTest, TheTotalCopyLimitIsTheLargerOnlyWhenBothKindsAreLimited)
{
    struct Case {
        UINT64 rebuild, rebalance, total;
    } cases[] = {{0, 1000, 0}, {1000, 0, 0}, {0, 0, 0}, {2000, 1000, 2000}, {1000, 3000, 3000}};
    for (const Case &c : cases) {
        EXPECT_EQ(raidSyncPool_TotalCopyLimit(c.rebuild, c.rebalance), c.total) << c.rebuild << "/" << c.rebalance;
    }
}

// ---- Debug query -----------------------------------------------------------------------

// The raid layer's object reads the remote writes in flight as they stand,
// from init to destroy.
TEST(RaidLayerProboTest, TheLayerIsInTheDebugQueryWithTheWritesInFlight)
{
    KavTgtProboScope probo;
    RaidLayer raid;
    raid_Init(&raid);
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_LAYER), 1u);
    const RaidDbgCounters saved = raidDbgCounters_G;
    raidDbgCounters_G.syncWriteSec = 3;
    raidDbgCounters_G.asyncWriteSec = 11;
    const RaidLayerQuery q = kavTest_QueryObj<RaidLayerQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_LAYER, 0);
    raidDbgCounters_G = saved;
    EXPECT_EQ(q.syncWriteSec, 3u);
    EXPECT_EQ(q.asyncWriteSec, 11u);
    raid_Destroy(&raid);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_LAYER), 0u);
}

// The copy-job fixture with the server's debug-query types registered for
// its whole life: the pool it builds and every job it runs enter the query.
class RaidCopyProboTest : public RaidCopyTest {
protected:
    void TearDown() override
    {
        RaidCopyTest::TearDown();
        envFile_.reset(); // its file and scratch budget leave before the types
    }
    KavTgtProboScope probo_;
};

// The pool is in the debug query from init to destroy with its counts; a
// job is in it only while it runs, with its comb's record.
TEST_F(RaidCopyProboTest, PoolAndRunningJobAreInTheDebugQuery)
{
    for (UINT32 pos = 0; pos < 4; pos++) {
        Tooth(pos, {5, 100}, (UINT8)pos);
    }
    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_POOL), 1u);
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID), 0u);
    store_->Delay(300);
    QueueMigration(COPY_TYPE__MIGRATION);
    ASSERT_TRUE(kavTest_WaitFor([&] { return Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY) >= 1; }));

    ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID), 1u);
    const RaidQuery job = kavTest_QueryObj<RaidQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID, 0);
    EXPECT_EQ(job.combId, kComb);
    EXPECT_EQ(job.genNum, kGen);
    EXPECT_EQ(job.raidTgtId, kPeer);
    EXPECT_EQ(job.migrateTgtId, kHolder);
    EXPECT_EQ(job.combState, (UINT32)COMB_STATE__PRIMARY);
    RaidSyncPoolQuery pool = kavTest_QueryObj<RaidSyncPoolQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_POOL, 0);
    EXPECT_EQ(pool.numOfMigrations, 1u);
    EXPECT_EQ(pool.numOfRebuilds, 0u);

    WaitJobEnd();
    EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID), 0u);
    pool = kavTest_QueryObj<RaidSyncPoolQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RAID_POOL, 0);
    EXPECT_EQ(pool.numOfMigrations, 0u);
}

// ---- Migration ---------------------------------------------------------------------------

// Every allocated tooth, both versions of a snapshot position included,
// reaches the target under its own stamp; the end is reported COPY_DONE
// and one token comes back (the other stays with the migration).
TEST_F(RaidCopyTest, AMigrationCopiesEveryToothOfEveryPositionEachWithItsOwnStamp)
{
    Tooth(2, {5, 100}, 1);
    Tooth(2, {6, 200}, 2);
    Tooth(9, {5, 101}, 3);
    QueueMigration(COPY_TYPE__MIGRATION);
    WaitJobEnd();
    EXPECT_EQ(comb_.pMigrate->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(LastReported(), (UINT32)COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Tokens(), 1u);
    EXPECT_EQ(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), 3u);
    ExpectPeerHasEveryTooth();
    for (const auto &r : peer_.Requests()) {
        TgtReq_IoWriteSec h;
        memcpy(&h, r.body.data(), sizeof(h));
        EXPECT_EQ(h.copyReason, COPY_TYPE__MIGRATION);
        EXPECT_EQ(h.combGenNum, kGen);
        EXPECT_EQ(h.sizeInLbs, PHY_DEV__TOOTH_LBS);
        EXPECT_EQ(r.grpId, 24u);
    }
}

TEST_F(RaidCopyTest, AMigrationOfACombWithoutTeethEndsDoneWithoutSendingData)
{
    QueueMigration(COPY_TYPE__MIGRATION);
    WaitJobEnd();
    EXPECT_EQ(comb_.pMigrate->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), 0u);
    EXPECT_EQ(Tokens(), 1u);
}

// Each failure ends the job COPY_ERROR, reported, with its token back.
TEST_F(RaidCopyTest, AMigrationThatMeetsAFailureEndsInCopyError)
{
    struct Case {
        const char *pName;
        std::function<void(RaidCopyTest *)> arrange;
        size_t copies; // copy writes the peer saw
        BOOL bAborted = FALSE;
    } cases[] = {
        {"aborted before it ran", [](RaidCopyTest *) {}, 0, TRUE},
        {"the peer refuses the copy",
         [](RaidCopyTest *t) {
             KavTestPeerAnswer a;
             a.code = MOS_RC__IO_HARD_ERROR;
             t->store_->Script(a);
         },
         1},
        {"a reply shorter than its record",
         [](RaidCopyTest *t) {
             KavTestPeerAnswer a;
             a.reply.assign(50, 0);
             t->store_->Script(a);
         },
         1},
        {"the device read fails", [](RaidCopyTest *) { failDataReads_G = true; }, 0},
        {"the manager link is cut off", [](RaidCopyTest *t) { t->Block(); }, 0},
    };
    Tooth(1, {5, 100}, 1);
    Tooth(4, {5, 100}, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        peer_.requests.clear();
        failDataReads_G = false;
        Unblock();
        raidTestReports_G.clear();
        c.arrange(this);
        QueueMigration(COPY_TYPE__MIGRATION, c.bAborted);
        WaitJobEnd();
        EXPECT_EQ(comb_.pMigrate->combRaidState, COMB_RAID_STATE__COPY_ERROR);
        EXPECT_EQ(LastReported(), (UINT32)COMB_RAID_STATE__COPY_ERROR);
        EXPECT_EQ(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), c.copies);
        EXPECT_EQ(Tokens(), 1u);
        kavUmt_Run([&] { mosUmtSem_Inc(&comb_.abortCopySem, 1); });
        Unblock();
    }
}

} // namespace

namespace {

// ---- More work than the pool has -----------------------------------------------------------

// More reverse pulls than the pool has workers: the rest wait in its queue,
// every one ends COPY_DONE with both tokens back, and afterwards the pool
// has all its workers, nothing queued and no job counted.
TEST_F(RaidCopyTest, MoreJobsThanWorkersQueueAndEveryWorkerAndTokenComesBack)
{
    constexpr UINT32 kJobs = 2 * kWorkers + 1;
    Cont *pCont = env_.RootObj();
    RaidSyncPool *pPool = &pCont->rud.syncPool;
    std::vector<std::unique_ptr<RaidComb>> combs;
    for (UINT32 i = 0; i < kJobs; i++) {
        combs.push_back(std::make_unique<RaidComb>());
        ASSERT_TRUE(raidTest_PlaceComb(pCont, combs.back().get(), kComb + 1 + i, kPeer, kDevId, &phy_, pDev_,
                                       &contDev_, kGen));
    }
    // The holder has no teeth; it takes a while to say so, long enough for
    // the jobs to pile up behind the workers.
    std::atomic<UINT32> asked{0};
    peer_.Handle(TGT_MSG_TYPE__GET_NEXT_TOOTH, [&asked](const KavTestPeerRequest &) {
        asked++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return KavTestPeerAnswer{MOS_RC__NOT_FOUND, {}, 0, false};
    });
    UINT32 queued = 0;
    kavUmt_Run([&] {
        for (auto &pComb : combs) {
            RaidCombProt *pProt = &pComb->protState[1];
            pProt->pComb = pComb.get();
            pProt->protType = RAID_PROT_TYPE__MAINTENANCE;
            pProt->remoteTgtId = kHolder;
            pProt->copyReason = COPY_TYPE__REVERSE_REBUILD;
            pProt->combRaidState = COMB_RAID_STATE__COPY;
            pComb->pMaintenance = pProt;
            mosUmtSem_Dec(&pComb->abortCopySem, RAID_COMB__COPY_TOKENS);
            {
                MosFastlockGuard guard(&pComb->combFastLock);
                pComb->bRebuildRunning = TRUE;
            }
            raidSyncPool_AddRebuildJob(pPool, pProt);
        }
        queued = mosUmtPool_GetNumOfPendingTasksUnlocked(&pPool->rebuildThreadPool);
    });
    EXPECT_GE(queued, kJobs - kWorkers);
    WaitJobEnd(30000);
    EXPECT_EQ(asked.load(), kJobs);
    for (auto &pComb : combs) {
        SCOPED_TRACE(pComb->combId);
        EXPECT_EQ(pComb->pMaintenance->combRaidState, COMB_RAID_STATE__COPY_DONE);
        EXPECT_EQ(mosUmtSem_GetCount(&pComb->abortCopySem), RAID_COMB__COPY_TOKENS);
        EXPECT_FALSE(pComb->bRebuildRunning);
    }
    EXPECT_EQ(mosUmtPool_GetNumOfWorkers(&pPool->rebuildThreadPool), kWorkers);
    EXPECT_EQ(mosUmtPool_GetNumOfPendingTasksUnlocked(&pPool->rebuildThreadPool), 0u);
    RaidSyncPoolQuery q;
    raidSyncPool_Query(pPool, &q);
    EXPECT_EQ(q.numOfRebuilds, 0u);
    EXPECT_EQ(pPool->numOfRebuildsInProg, 0u);
    kavUmt_Run([&] {
        for (auto &pComb : combs) {
            raidTest_StopComb(pComb.get(), TRUE, &phy_);
        }
    });
}

// With every unit of the copy-send pool (200 of 1 MiB) taken, a copy job
// that needs one waits for it rather than failing, goes on once a unit is
// given back, and ends with every unit back in the pool.
TEST_F(RaidCopyTest, AJobWaitsForTheCopySendPoolPastItsLastUnitAndEveryUnitComesBack)
{
    constexpr UINT32 kUnits = CONT__COPY_POOL_UNITS_PER_BLOCK * CONT__COPY_POOL_MAX_BLOCKS;
    static_assert(kUnits == 200);
    MosDynamicMemPool *pSnd = cont_GetCopySndPool(env_.RootObj());
    Tooth(3, {5, 100}, 9);
    std::vector<MosDynamicMemPool_Buffer> held(kUnits);
    kavUmt_Run([&] {
        for (MosDynamicMemPool_Buffer &b : held) {
            ASSERT_EQ(mosUmtDynamicMemPool_AllocWait(pSnd, &b), MOS_RC__SUCCESS);
        }
    });
    MosDynamicMemPool_Buffer none = {};
    Mos_RC beyond = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { beyond = mosDynamicMemPool_Alloc(pSnd, &none); });
    EXPECT_NE(beyond, MOS_RC__SUCCESS) << "more than " << kUnits << " units";

    QueueMigration(COPY_TYPE__MIGRATION);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), 0u);
    EXPECT_EQ(comb_.pMigrate->combRaidState, COMB_RAID_STATE__COPY_STARTED) << "the job did not wait";
    kavUmt_Run([&] { (void)mosDynamicMemPool_Free(pSnd, &held.back()); });
    held.pop_back();
    WaitJobEnd();
    EXPECT_EQ(comb_.pMigrate->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), 1u);
    ExpectPeerHasEveryTooth();
    kavUmt_Run([&] {
        for (MosDynamicMemPool_Buffer &b : held) {
            (void)mosDynamicMemPool_Free(pSnd, &b);
        }
    });
    EXPECT_EQ(mosDynamicMemPool_GetUsage(pSnd), 0u);
}

// ---- Abort-all and a state changed under a running job ------------------------------------

// A job of each kind copying slowly: an abort-all returns only once the
// job has ended (COPY_ERROR, tokens back) and stops it before its end.
TEST_F(RaidCopyTest, AbortAllReturnsOnlyOnceTheRunningJobOfItsKindHasEnded)
{
    for (UINT32 pos = 0; pos < 4; pos++) {
        Tooth(pos, {5, 100}, (UINT8)pos);
    }
    store_->Delay(300);
    RaidSyncPool *pPool = &env_.RootObj()->rud.syncPool;
    kavUmt_Run([&] { raidSyncPool_AbortAllRebuilds(pPool); }); // none queued: returns at once
    QueueMigration(COPY_TYPE__MIGRATION);
    ASSERT_TRUE(kavTest_WaitFor([&] { return Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY) >= 1; }));
    kavUmt_Run([&] { raidSyncPool_AbortAllMigrations(pPool); });
    RaidSyncPoolQuery q;
    raidSyncPool_Query(pPool, &q);
    EXPECT_EQ(q.numOfMigrations, 0u);
    EXPECT_EQ(comb_.pMigrate->combRaidState, COMB_RAID_STATE__COPY_ERROR);
    EXPECT_LT(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), 4u);
    EXPECT_EQ(Tokens(), 1u);
    EXPECT_FALSE(pPool->bAbortAllMigrations);
}

// The manager set the protection meanwhile (NORMAL on a migration,
// UNKNOWN_IN_TGT on a maintenance element): the job ends at its next
// check, gives its tokens back and the process stays up.
TEST_F(RaidCopyTest, AStateTheManagerSetUnderARunningJobEndsTheJobAndNothingElse)
{
    for (UINT32 pos = 0; pos < 3; pos++) {
        Tooth(pos, {5, 100}, (UINT8)pos);
    }
    store_->Delay(200);
    QueueMigration(COPY_TYPE__MIGRATION);
    ASSERT_TRUE(kavTest_WaitFor([&] { return Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY) >= 1; }));
    {
        MosFastlockGuard guard(&comb_.combFastLock);
        comb_.pMigrate->combRaidState = COMB_RAID_STATE__NORMAL;
    }
    WaitJobEnd();
    EXPECT_EQ(comb_.pMigrate->combRaidState, COMB_RAID_STATE__NORMAL);
    EXPECT_LT(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), 3u);
    EXPECT_EQ(Tokens(), 1u);
    kavUmt_Run([&] { mosUmtSem_Inc(&comb_.abortCopySem, 1); });

    std::atomic<int> pulls{0};
    peer_.Handle(TGT_MSG_TYPE__GET_NEXT_TOOTH, [&](const KavTestPeerRequest &) {
        TgtRsp_GetNextTooth rsp = {};
        rsp.toothInComb = (UINT32)pulls++;
        rsp.toothIndex = 40;
        KavTestPeerAnswer a;
        a.reply.assign((UINT8 *)&rsp, (UINT8 *)&rsp + sizeof(rsp));
        a.delayMs = 100;
        return a;
    });
    QueueReverse();
    ASSERT_TRUE(kavTest_WaitFor([&] { return pulls >= 1; }));
    {
        MosFastlockGuard guard(&comb_.combFastLock);
        comb_.pMaintenance->combRaidState = COMB_RAID_STATE__UNKNOWN_IN_TGT;
    }
    WaitJobEnd();
    EXPECT_EQ(comb_.pMaintenance->combRaidState, COMB_RAID_STATE__UNKNOWN_IN_TGT);
    EXPECT_EQ(Tokens(), 2u);
    EXPECT_FALSE(comb_.bRebuildRunning);
}

// A change of the maintenance holder while a maintenance rebuild copies to
// the old one: the copy is stopped first, so the command waits for one
// copy write, not for the whole copy.
TEST_F(RaidCopyTest, HolderChangeDuringAMaintenanceRebuildStopsItFirst)
{
    constexpr UINT32 kTeeth = 6;
    constexpr int kWriteMs = 1500;
    constexpr TgtId kNewHolder = 0x0001000000000123ull;
    for (UINT32 pos = 0; pos < kTeeth; pos++) {
        Tooth(pos, {5, 100}, (UINT8)pos);
    }
    kavUmt_Run([&] { ASSERT_TRUE(phyComb_SetEntireBits(&comb_.phyComb, PHY_DEV_DRL_TYPE__REBUILD, TRUE)); });
    RaidCombProt *pMaint = &comb_.protState[1];
    pMaint->protType = RAID_PROT_TYPE__MAINTENANCE;
    pMaint->remoteTgtId = kHolder;
    pMaint->combRaidState = COMB_RAID_STATE__DEGRADED_REMOTE_ERROR;
    comb_.pMaintenance = pMaint;
    store_->Delay(kWriteMs);
    RaidComb_SetStateReq req = {};
    req.combId = kComb;
    req.newState = COMB_STATE__PRIMARY;
    req.primaryTgtGenNum = kGen;
    req.tgtCombCmdGenNum = 2;
    req.bSetStateOnly = TRUE;
    req.protState[0] = {kHolder, COMB_RAID_STATE__COPY, COMB_RAID_STATE__UNKNOWN_IN_TGT, RAID_PROT_TYPE__MAINTENANCE};
    Mos_RC rc = MOS_RC__ILLEGAL;
    kavUmt_Run([&] { rc = raidComb_SetState(&comb_, &req, nullptr); });
    ASSERT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_EQ(pMaint->copyReason, COPY_TYPE__MAINT_REBUILD);
    ASSERT_TRUE(kavTest_WaitFor([&] { return Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY) >= 1; }));

    req.tgtCombCmdGenNum = 3;
    req.bSetStateOnly = FALSE;
    req.protState[0] = {kNewHolder, COMB_RAID_STATE__UNKNOWN_IN_TGT, COMB_RAID_STATE__UNKNOWN_IN_TGT,
                        RAID_PROT_TYPE__MAINTENANCE};
    const auto t0 = std::chrono::steady_clock::now();
    kavUmt_Run([&] { rc = raidComb_SetState(&comb_, &req, nullptr); });
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, MOS_RC__SUCCESS);
    EXPECT_LT(took, std::chrono::milliseconds(kWriteMs * (kTeeth - 2))) << "the whole copy was waited for";
    EXPECT_LT(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), (size_t)kTeeth);
    EXPECT_EQ(comb_.pMaintenance, pMaint);
    EXPECT_EQ(pMaint->remoteTgtId, kNewHolder);
    EXPECT_EQ(pMaint->combRaidState, COMB_RAID_STATE__UNKNOWN_IN_TGT);
    WaitJobEnd();
    EXPECT_EQ(Tokens(), RAID_COMB__COPY_TOKENS);
    EXPECT_FALSE(comb_.bRebuildRunning);
}

// ---- Reverse rebuild --------------------------------------------------------------------

std::vector<UINT8> NextToothReply(UINT32 toothInComb, UINT32 toothIndex, size_t bytes = sizeof(TgtRsp_GetNextTooth))
{
    TgtRsp_GetNextTooth rsp = {};
    rsp.toothInComb = toothInComb;
    rsp.toothIndex = toothIndex;
    std::vector<UINT8> out(bytes, 0);
    memcpy(out.data(), &rsp, std::min(bytes, sizeof(rsp)));
    return out;
}

class RaidReverseTest : public RaidCopyTest {
public:
    // The holder's answers to GET_NEXT_TOOTH, in order; NOT_FOUND after.
    void Script(const std::vector<KavTestPeerAnswer> &answers)
    {
        auto pQueue = std::make_shared<std::vector<KavTestPeerAnswer>>(answers);
        auto pNext = std::make_shared<size_t>(0);
        peer_.Handle(TGT_MSG_TYPE__GET_NEXT_TOOTH, [pQueue, pNext](const KavTestPeerRequest &) {
            if (*pNext < pQueue->size()) {
                return (*pQueue)[(*pNext)++];
            }
            KavTestPeerAnswer a;
            a.code = MOS_RC__NOT_FOUND;
            return a;
        });
    }
    static KavTestPeerAnswer Pushed(UINT32 toothInComb, UINT32 toothIndex)
    {
        KavTestPeerAnswer a;
        a.reply = NextToothReply(toothInComb, toothIndex);
        return a;
    }
    std::vector<TgtReq_GetNextTooth> Pulls()
    {
        std::vector<TgtReq_GetNextTooth> out;
        for (const auto &r : peer_.Requests()) {
            if (r.type == TGT_MSG_TYPE__GET_NEXT_TOOTH) {
                EXPECT_EQ(r.body.size(), sizeof(TgtReq_GetNextTooth));
                out.emplace_back();
                memcpy(&out.back(), r.body.data(), sizeof(TgtReq_GetNextTooth));
            }
        }
        return out;
    }
};

// Each request names the tooth the holder pushed last; NOT_FOUND ends the
// pull COPY_DONE with both tokens back after the running flag is cleared.
TEST_F(RaidReverseTest, ThePullCarriesTheLastToothUntilTheHolderHasNoMore)
{
    Script({Pushed(0, 17), Pushed(0, 4), Pushed(6, 17)});
    QueueReverse();
    WaitJobEnd();
    EXPECT_EQ(comb_.pMaintenance->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(LastReported(), (UINT32)COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Tokens(), 2u);
    EXPECT_FALSE(comb_.bRebuildRunning);
    const auto pulls = Pulls();
    ASSERT_EQ(pulls.size(), 4u);
    const UINT32 expect[4][2] = {{0, RAID_COPY__NO_TOOTH_INDEX}, {0, 17}, {0, 4}, {6, 17}};
    for (size_t i = 0; i < pulls.size(); i++) {
        EXPECT_EQ(pulls[i].combId, kComb);
        EXPECT_EQ(pulls[i].combGenNum, kGen);
        EXPECT_EQ(pulls[i].toothInComb, expect[i][0]) << i;
        EXPECT_EQ(pulls[i].toothIndex, expect[i][1]) << i;
    }
}

// A tooth that was busy on this side (the push answered RETRY, which the
// holder passes on) is asked for again, same position, and the pull goes
// on; an abort meanwhile still ends it COPY_ERROR.
TEST_F(RaidReverseTest, ABusyToothIsPulledAgainAndAnAbortStillEndsThePull)
{
    KavTestPeerAnswer busy;
    busy.code = MOS_RC__RETRY;
    Script({Pushed(2, 9), busy, busy, Pushed(3, 11)});
    QueueReverse();
    WaitJobEnd();
    EXPECT_EQ(comb_.pMaintenance->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Tokens(), 2u);
    const auto pulls = Pulls();
    ASSERT_EQ(pulls.size(), 5u);
    const UINT32 expect[5][2] = {{0, RAID_COPY__NO_TOOTH_INDEX}, {2, 9}, {2, 9}, {2, 9}, {3, 11}};
    for (size_t i = 0; i < pulls.size(); i++) {
        EXPECT_EQ(pulls[i].toothInComb, expect[i][0]) << i;
        EXPECT_EQ(pulls[i].toothIndex, expect[i][1]) << i;
    }

    peer_.requests.clear();
    RaidCombProt *pMaint = comb_.pMaintenance;
    peer_.Handle(TGT_MSG_TYPE__GET_NEXT_TOOTH, [pMaint, busy](const KavTestPeerRequest &) {
        pMaint->bAbortCopy = TRUE; // the manager's abort arrives while the tooth is busy
        return busy;
    });
    QueueReverse();
    WaitJobEnd();
    EXPECT_EQ(comb_.pMaintenance->combRaidState, COMB_RAID_STATE__COPY_ERROR);
    EXPECT_EQ(Pulls().size(), 1u);
    EXPECT_EQ(Tokens(), 2u);
}

TEST_F(RaidReverseTest, AHolderWithoutTeethEndsThePullDoneAtOnce)
{
    Script({});
    QueueReverse();
    WaitJobEnd();
    EXPECT_EQ(comb_.pMaintenance->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Pulls().size(), 1u);
    EXPECT_EQ(Tokens(), 2u);
}

// A holder's reply that does not move the pull forward, or breaks its
// record, or a refusal, an abort or a cut manager link: COPY_ERROR.
TEST_F(RaidReverseTest, ARefusedBrokenOrStuckPullEndsInCopyError)
{
    KavTestPeerAnswer refused;
    refused.code = MOS_RC__IO_HARD_ERROR;
    KavTestPeerAnswer shortReply;
    shortReply.reply = NextToothReply(1, 2, 40);
    struct Case {
        const char *pName;
        std::vector<KavTestPeerAnswer> answers;
        size_t pulls;
        bool bBlock = false;
        BOOL bAbort = FALSE;
    } cases[] = {
        {"refused", {refused}, 1},
        {"no tooth index", {Pushed(3, RAID_COPY__NO_TOOTH_INDEX)}, 1},
        {"the same tooth again", {Pushed(3, 9), Pushed(3, 9)}, 2},
        {"backwards", {Pushed(3, 9), Pushed(2, 5)}, 2},
        {"past the comb", {Pushed(teethInComb_g, 1)}, 1},
        {"a short reply", {shortReply}, 1},
        {"the manager link is cut off", {Pushed(1, 1)}, 0, true},
        {"aborted", {Pushed(1, 1)}, 0, false, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        peer_.requests.clear();
        raidTestReports_G.clear();
        Unblock();
        if (c.bBlock) {
            Block();
        }
        Script(c.answers);
        QueueReverse(c.bAbort);
        WaitJobEnd();
        EXPECT_EQ(comb_.pMaintenance->combRaidState, COMB_RAID_STATE__COPY_ERROR);
        EXPECT_EQ(LastReported(), (UINT32)COMB_RAID_STATE__COPY_ERROR);
        EXPECT_EQ(Pulls().size(), c.pulls);
        EXPECT_EQ(Tokens(), 2u);
    }
    Unblock();
}

// The holder pushes the tooth after the one named, each version of a
// snapshot position with its own stamp, on the requester's connection,
// and answers what it pushed; then NOT_FOUND.
TEST_F(RaidCopyTest, TheHolderPushesEachToothAfterTheOneNamedAndThenHasNoMore)
{
    const PhyToothIndex a = Tooth(2, {5, 100}, 1);
    const PhyToothIndex b = Tooth(2, {6, 200}, 2);
    const PhyToothIndex c = Tooth(5, {5, 101}, 3);
    store_->Limits(4096, 8192);
    UINT32 tic = 0, idx = RAID_COPY__NO_TOOTH_INDEX;
    std::vector<std::pair<UINT32, UINT32>> got;
    for (int i = 0; i < 4; i++) {
        TgtRsp_GetNextTooth rsp;
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = raidReverseRebuild_GetNextTooth(env_.RootObj(), &comb_, tic, idx, &rsp, &self_.net, hCon_);
        });
        if (rc == MOS_RC__NOT_FOUND) {
            break;
        }
        ASSERT_EQ(rc, MOS_RC__SUCCESS);
        EXPECT_EQ(rsp.lbsPerRebuildJobLimit, 4096u);
        got.emplace_back((UINT32)rsp.toothInComb, (UINT32)rsp.toothIndex);
        tic = rsp.toothInComb;
        idx = rsp.toothIndex;
    }
    const std::vector<std::pair<UINT32, UINT32>> want = {{2, a}, {2, b}, {5, c}};
    EXPECT_EQ(got, want);
    ExpectPeerHasEveryTooth();
    for (const auto &r : peer_.Requests()) {
        TgtReq_IoWriteSec h;
        memcpy(&h, r.body.data(), sizeof(h));
        EXPECT_EQ(h.copyReason, COPY_TYPE__REVERSE_REBUILD);
        EXPECT_EQ(h.sizeInLbs, PHY_DEV__TOOTH_LBS);
    }
}

// A position past the comb, or a tooth index not in the named position's
// list, is the requester's word: refused with 26, nothing pushed.
TEST_F(RaidCopyTest, TheHolderRefusesAPositionOrToothItDoesNotHave)
{
    const PhyToothIndex a = Tooth(2, {5, 100}, 1);
    const PhyToothIndex c = Tooth(5, {5, 101}, 3);
    struct Case {
        UINT32 toothInComb, toothIndex;
    } cases[] = {{teethInComb_g, RAID_COPY__NO_TOOTH_INDEX}, {teethInComb_g + 7, a}, {2, c}, {5, a}, {3, 12345}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.toothInComb << "/" << k.toothIndex);
        TgtRsp_GetNextTooth rsp;
        Mos_RC rc = MOS_RC__ILLEGAL;
        kavUmt_Run([&] {
            rc = raidReverseRebuild_GetNextTooth(env_.RootObj(), &comb_, k.toothInComb, k.toothIndex, &rsp,
                                                 &self_.net, hCon_);
        });
        EXPECT_EQ(rc, MOS_RC__INTERFACE_ERROR);
    }
    EXPECT_EQ(Sent(TGT_MSG_TYPE__IO_WRITE_SEC_COPY), 0u);
}

} // namespace

namespace {

// ---- Forward and maintenance rebuild -------------------------------------------------------


// Every range dirty in either log reaches the partner; both logs end
// clean, the partner's all-zero log is not reset, COPY_DONE is reported
// and both tokens come back after the running flag is cleared.
TEST_F(RaidRebuildTest, AForwardRebuildCopiesEveryDirtyToothAndClearsBothLogs)
{
    const PhyToothIndex t1 = Tooth(1, {5, 100}, 1);
    const PhyToothIndex t4 = Tooth(4, {5, 100}, 2);
    Tooth(6, {5, 100}, 3);
    Mark(t1, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS);
    Mark(t4, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS);
    QueueRebuild();
    WaitJobEnd();
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(LastReported(), (UINT32)COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(Tokens(), 2u);
    EXPECT_FALSE(comb_.bRebuildRunning);
    const auto copies = Copies();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0], std::make_tuple(1u << 11, PHY_DEV__TOOTH_LBS, (UINT32)COPY_TYPE__DEGRADED_BACK_REBUILD));
    EXPECT_EQ(copies[1], std::make_tuple(4u << 11, PHY_DEV__TOOTH_LBS, (UINT32)COPY_TYPE__DEGRADED_BACK_REBUILD));
    EXPECT_TRUE(PeerHas(0));
    EXPECT_TRUE(PeerHas(1));
    for (UINT32 pos : {1u, 4u}) {
        EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__REBUILD, pos));
        EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, pos));
    }
    EXPECT_EQ(Sent(TGT_MSG_TYPE__RESET_COMB_BM), 0u);
    EXPECT_EQ(comb_.rebuildStat.lastSizeCopiedLbs, 2 * PHY_DEV__TOOTH_LBS);
    EXPECT_EQ(comb_.rebuildStat.count, 1u);
    RaidSyncPoolQuery q;
    raidSyncPool_Query(&env_.RootObj()->rud.syncPool, &q);
    EXPECT_EQ(q.numOfRebuildIOs, 2u);
    EXPECT_EQ(q.rebuildsPerIOsSize[8], 2u);
}

// Bitmap writes to the device's ACTIVE log, counted by the seam below.
std::atomic<UINT32> activeLogWrites_G{0};
UINT64 activeLogFirst_G = 0;
UINT64 activeLogLbs_G = 0;

Mos_RC CountActiveLogWrites(void *pCtx, File *pFile, UINT64 offsetInLbs, UINT64 sizeInLbs, BOOL bWrite)
{
    if (bWrite && offsetInLbs >= activeLogFirst_G && offsetInLbs < activeLogFirst_G + activeLogLbs_G) {
        activeLogWrites_G++;
    }
    return ReadSeam(pCtx, pFile, offsetInLbs, sizeInLbs, bWrite);
}

// The fold clears the comb's ACTIVE bits in memory only: a region of
// another comb whose last write cleared its bit lazily keeps it set on the
// device, so its next write marks it without a bitmap write, as it would
// without the rebuild. Before, the fold flushed the whole log, and every
// other comb's next write to such a region waited for a bitmap write
// queued behind the copy's reads.
TEST_F(RaidRebuildTest, TheFoldLeavesOtherCombsMarksOnTheDeviceSoTheirNextWriteHardensNothing)
{
    const PhyToothIndex t1 = Tooth(1, {5, 100}, 1);
    Mark(t1, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS);
    // A tooth of the device the comb does not own, marked and then cleared
    // without hardening, as the end of a write leaves it.
    const UINT64 other = pDev_->teethOffsetInLbs + (UINT64)(t1 + 8) * PHY_DEV__TOOTH_LBS;
    BOOL b = FALSE;
    kavUmt_Run([&] {
        b = phyDev_SetDirty(pDev_, PHY_DEV_DRL_TYPE__ACTIVE, other, PHY_DEV__TOOTH_LBS, TRUE, 0, FALSE) &&
            phyDev_ResetDirty(pDev_, PHY_DEV_DRL_TYPE__ACTIVE, other, PHY_DEV__TOOTH_LBS, FALSE, TRUE);
    });
    ASSERT_TRUE(b);
    QueueRebuild();
    WaitJobEnd();
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_TRUE(PeerHas(0));
    EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 1));
    EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__REBUILD, 1));

    activeLogFirst_G = pDev_->drls[PHY_DEV_DRL_TYPE__ACTIVE].dirtyOffset;
    activeLogLbs_G = pDev_->drls[PHY_DEV_DRL_TYPE__ACTIVE].dirtySizeInLbs;
    activeLogWrites_G = 0;
    file_SetIoSeam(CountActiveLogWrites, nullptr);
    kavUmt_Run([&] { b = phyDev_SetDirty(pDev_, PHY_DEV_DRL_TYPE__ACTIVE, other, PHY_DEV__TOOTH_LBS, TRUE, 0, FALSE); });
    EXPECT_TRUE(b);
    EXPECT_EQ(activeLogWrites_G.load(), 0u);
    // A region the device holds clean still costs its write: the count sees
    // bitmap writes at all.
    const UINT64 fresh = other + PHY_DEV__TOOTH_LBS;
    kavUmt_Run([&] { b = phyDev_SetDirty(pDev_, PHY_DEV_DRL_TYPE__ACTIVE, fresh, PHY_DEV__TOOTH_LBS, TRUE, 0, FALSE); });
    EXPECT_TRUE(b);
    EXPECT_EQ(activeLogWrites_G.load(), 1u);
    file_SetIoSeam(ReadSeam, nullptr);
}

// A tooth dirty only in the partner's log is copied too, and the partner's
// log is reset at the end; three failed resets end COPY_ERROR although
// every tooth was copied.
TEST_F(RaidRebuildTest, ThePartnersDirtyTeethAreCopiedAndItsLogResetUpToThreeTimes)
{
    struct Case {
        UINT32 resetCode;
        CombRAIDState end;
        size_t resets;
    } cases[] = {{MOS_RC__SUCCESS, COMB_RAID_STATE__COPY_DONE, 1}, {MOS_RC__IO_HARD_ERROR, COMB_RAID_STATE__COPY_ERROR, 3}};
    Tooth(6, {5, 100}, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resets);
        peer_.requests.clear();
        peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerLog({{6, {5, 100}}}));
        KavTestPeerAnswer reset;
        reset.code = c.resetCode;
        peer_.Answer(TGT_MSG_TYPE__RESET_COMB_BM, reset);
        QueueRebuild();
        WaitJobEnd();
        EXPECT_EQ(Copies().size(), 1u);
        EXPECT_TRUE(PeerHas(0));
        EXPECT_EQ(Sent(TGT_MSG_TYPE__RESET_COMB_BM), c.resets);
        EXPECT_EQ(comb_.pRebuild->combRaidState, c.end);
        EXPECT_EQ(Tokens(), 2u);
    }
}

// A fine dirty range goes as it is to a partner with fine logs; a partner
// that does not know 2227 gets the whole tooth, which is marked dirty as a
// whole first.
TEST_F(RaidRebuildTest, AFineRangeIsWidenedToItsToothForAPartnerWithoutFineLogs)
{
    tgtInitParam_G.bAllowFineDrl = TRUE;
    const PhyToothIndex t = Tooth(3, {5, 100}, 4);
    KavTestPeerAnswer unknown;
    unknown.code = MOS_RC__UNKNOWN_MSG;
    KavTestPeerAnswer oldZero;
    const UINT32 oldHead[2] = {0, (UINT32)sizeof(ReadCombDrl_Data)};
    oldZero.reply.assign((const UINT8 *)oldHead, (const UINT8 *)oldHead + sizeof(oldHead));
    struct Case {
        bool bPartnerFine;
        bool bWhole;
    } cases[] = {{true, false}, {false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bPartnerFine);
        peer_.requests.clear();
        peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, c.bPartnerFine ? PartnerLog({}) : unknown);
        peer_.Answer(TGT_MSG_TYPE__READ_COMB_BM, oldZero);
        Mark(t, PHY_DEV_DRL_TYPE__ACTIVE, 512, 16);
        QueueRebuild();
        WaitJobEnd();
        EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_DONE);
        const auto copies = Copies();
        ASSERT_EQ(copies.size(), 1u);
        if (c.bWhole) {
            EXPECT_EQ(std::get<0>(copies[0]), 3u << 11);
            EXPECT_EQ(std::get<1>(copies[0]), PHY_DEV__TOOTH_LBS);
        } else {
            EXPECT_LE(std::get<0>(copies[0]), (3u << 11) + 512);
            EXPECT_LT(std::get<1>(copies[0]), PHY_DEV__TOOTH_LBS);
        }
        EXPECT_TRUE(Clean(PHY_DEV_DRL_TYPE__REBUILD, 3));
    }
}

// With a maintenance holder present the rebuild clears no bit: the holder
// still lacks what the logs name.
TEST_F(RaidRebuildTest, AMaintenanceProtectionKeepsEveryBitAndTheRebuildStillEndsDone)
{
    const PhyToothIndex t = Tooth(2, {5, 100}, 5);
    Mark(t, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS);
    comb_.pMaintenance = Slot(RAID_PROT_TYPE__MAINTENANCE, COPY_TYPE__NONE, FALSE);
    comb_.pMaintenance->combRaidState = COMB_RAID_STATE__MM_NORMAL;
    QueueRebuild();
    WaitJobEnd();
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_TRUE(PeerHas(0));
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__REBUILD, 2));
    EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__ACTIVE, 2));
}

// A back rebuild of a partner that needed one (NORM_BACK_REBUILD, 6) says
// so on the wire only to a partner whose version takes it; an older one is
// sent DEGRADED_BACK_REBUILD (3). The job itself keeps its reason.
struct WireReasonCase {
    const char *pName;
    UINT32 peerVersion; // 0: this build's
    UINT32 wireReason;
};

class RaidRebuildWireReasonTest : public RaidRebuildTest, public testing::WithParamInterface<WireReasonCase> {
public:
    void SetUp() override
    {
        peerVersion_ = GetParam().peerVersion;
        RaidRebuildTest::SetUp();
    }
};

TEST_P(RaidRebuildWireReasonTest, NormBackRebuildGoesOnTheWireOnlyToAPartnerThatTakesIt)
{
    const WireReasonCase &c = GetParam();
    ASSERT_EQ(PeerVersion(), c.peerVersion != 0 ? c.peerVersion : mosNumericVersion_G);
    const PhyToothIndex t = Tooth(2, {5, 100}, 4);
    Mark(t, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS);
    QueueRebuild(COPY_TYPE__NORM_BACK_REBUILD);
    WaitJobEnd();
    EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_DONE);
    EXPECT_EQ(comb_.pRebuild->copyReason, COPY_TYPE__NORM_BACK_REBUILD);
    const auto copies = Copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], std::make_tuple(2u << 11, PHY_DEV__TOOTH_LBS, c.wireReason));
    EXPECT_TRUE(PeerHas(0));
    EXPECT_EQ(Tokens(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Versions, RaidRebuildWireReasonTest,
                         testing::Values(WireReasonCase{"this_build", 0, COPY_TYPE__NORM_BACK_REBUILD},
                                         WireReasonCase{"first_that_takes_it", RAID_COPY__NORM_BACK_REBUILD_MIN_VERSION,
                                                        COPY_TYPE__NORM_BACK_REBUILD},
                                         WireReasonCase{"older", RAID_COPY__NORM_BACK_REBUILD_MIN_VERSION - 1,
                                                        COPY_TYPE__DEGRADED_BACK_REBUILD},
                                         WireReasonCase{"one_dot_forty", 0x01280000u,
                                                        COPY_TYPE__DEGRADED_BACK_REBUILD}),
                         [](const testing::TestParamInfo<WireReasonCase> &i) { return std::string(i.param.pName); });

// Each failure ends the forward rebuild COPY_ERROR, reported, its two
// tokens back and the running flag cleared.
TEST_F(RaidRebuildTest, AForwardRebuildThatMeetsAFailureEndsInCopyError)
{
    KavTestPeerAnswer refused;
    refused.code = MOS_RC__IO_HARD_ERROR;
    struct Case {
        const char *pName;
        std::function<void(RaidRebuildTest *)> arrange;
        size_t copies;
        BOOL bAborted = FALSE;
    } cases[] = {
        {"aborted", [](RaidRebuildTest *) {}, 0, TRUE},
        {"the partner's log refused",
         [refused](RaidRebuildTest *t) { t->peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, refused); }, 0},
        {"the copy refused", [refused](RaidRebuildTest *t) { t->store_->Script(refused); }, 1},
        {"the manager link is cut off", [](RaidRebuildTest *t) { t->Block(); }, 0},
        // Last: the read error puts the device in error.
        {"the device read fails", [](RaidRebuildTest *) { failDataReads_G = true; }, 0},
    };
    const PhyToothIndex t = Tooth(1, {5, 100}, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        peer_.requests.clear();
        raidTestReports_G.clear();
        failDataReads_G = false;
        Unblock();
        peer_.Answer(TGT_MSG_TYPE__READ_COMB_FINE_DRL, PartnerLog({}));
        Mark(t, PHY_DEV_DRL_TYPE__ACTIVE, 0, PHY_DEV__TOOTH_LBS);
        c.arrange(this);
        QueueRebuild(COPY_TYPE__DEGRADED_BACK_REBUILD, c.bAborted);
        WaitJobEnd();
        EXPECT_EQ(comb_.pRebuild->combRaidState, COMB_RAID_STATE__COPY_ERROR);
        EXPECT_EQ(LastReported(), (UINT32)COMB_RAID_STATE__COPY_ERROR);
        EXPECT_EQ(Copies().size(), c.copies);
        EXPECT_EQ(Tokens(), 2u);
        EXPECT_FALSE(comb_.bRebuildRunning);
        EXPECT_FALSE(Clean(PHY_DEV_DRL_TYPE__REBUILD, 1));
    }
    failDataReads_G = false;
    Unblock();
}

// The maintenance rebuild copies the dirty teeth to the holder with reason
// 3; it clears the REBUILD log only while the partner is NORMAL, and ends
// COPY_DONE either way.
TEST_F(RaidRebuildTest, AMaintenanceRebuildClearsTheRebuildLogOnlyWhileThePartnerIsNormal)
{
    struct Case {
        CombRAIDState partner;
        bool bCleared;
    } cases[] = {{COMB_RAID_STATE__NORMAL, true}, {COMB_RAID_STATE__DEGRADED_REMOTE_ERROR, false}};
    const PhyToothIndex t = Tooth(5, {5, 100}, 6);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.partner);
        peer_.requests.clear();
        comb_.pRebuild->combRaidState = c.partner;
        Mark(t, PHY_DEV_DRL_TYPE__REBUILD, 0, PHY_DEV__TOOTH_LBS);
        QueueMaint();
        WaitJobEnd();
        EXPECT_EQ(comb_.pMaintenance->combRaidState, COMB_RAID_STATE__COPY_DONE);
        EXPECT_EQ(Tokens(), 2u);
        const auto copies = Copies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(std::get<2>(copies[0]), (UINT32)COPY_TYPE__DEGRADED_BACK_REBUILD);
        EXPECT_TRUE(PeerHas(0));
        EXPECT_EQ(Clean(PHY_DEV_DRL_TYPE__REBUILD, 5), c.bCleared);
        EXPECT_EQ(Sent(TGT_MSG_TYPE__READ_COMB_FINE_DRL), 0u);
    }
}

} // namespace
