// The read cache's front on real memory with real uthreads: switches,
// delayed actions, the purge and size-change uthreads, the memory limit, the
// skip policy and the memory-state reports (sent through a recording
// manager link).
#include "rcache/rcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_net.h"
#include "support/runtime_layers.h"
#include "support/umt_sync_env.h"
#include "tgt/cont/tgt_probo_scope.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_mutex.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_sysinfo.h"
#include "usr/mos_blocking.h"

KAV_UMT_TEST_ENV(4, tgt_UmtClassInit);

namespace {

Cont frontCont_g;
// Only DEV is ever added to the cache. DEV2 serves as a device the cache does not know.
constexpr UINT64 DEV = (0xC0DE0001ull << 32) | 1;
constexpr UINT64 DEV2 = (0xC0DE0002ull << 32) | 2;
// The smallest memory the cache takes. A smaller request is raised to it rather than refused.
constexpr UINT64 MIN_LB = RCACHE__MIN_CACHE_SIZE_IN_LB;

// What the manager link carried, and what it answers.
struct Link {
    // Guards the fields below, because reports are recorded on the cache's uthreads while a test
    // reads them or changes the answer.
    std::mutex lock;
    std::vector<RudTgtReq_UpdateTgtState> reports;
    Mos_RC answer = MOS_RC__SUCCESS;
    std::function<void()> duringSend; // runs inside a send, before it answers
} link_g;

// Stands in for the manager link: stores the report, lets the test interfere while the send is
// still out, then answers as configured. The answer is picked before the hook runs, so a hook
// cannot change the reply to its own send.
Mos_RC RecordRequest(Cont *, UINT32 msgType, UINT32 group, const void *pBody, UINT32 bodyLen)
{
    EXPECT_EQ(msgType, 1004u);
    EXPECT_EQ(group, 13u);
    EXPECT_EQ(bodyLen, 12u);
    RudTgtReq_UpdateTgtState rec;
    memcpy(&rec, pBody, sizeof(rec));
    std::function<void()> during;
    Mos_RC answer;
    {
        std::lock_guard<std::mutex> guard(link_g.lock);
        link_g.reports.push_back(rec);
        // The hook is copied and then called with the lock released. Hooks take this lock
        // themselves, which would deadlock on a std::mutex, and they clear link_g.duringSend,
        // which would otherwise destroy the function while it runs.
        during = link_g.duringSend;
        answer = link_g.answer;
    }
    if (during) {
        during();
    }
    return answer;
}

// Notifications are refused as not connected, so a state report can be recorded only when it goes
// out as a request.
Mos_RC NoNotif(Cont *, UINT32, UINT32, const void *, UINT32)
{
    return MOS_RC__NOT_CONN;
}

class RcacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tgtConf_LoadDefaults(), MOS_RC__SUCCESS);
        tgtInitParam_G.bRamcacheCoreDumpExclude = FALSE;
        // Wipes the whole container, the cache inside it included, so the target id, the send
        // operations and the blocking pointer have to be set after this and before rcache_Init.
        memset(static_cast<void *>(&frontCont_g), 0, sizeof(frontCont_g));
        frontCont_g.rud.tgtId = 0x7A7;
        const ContRudSendOps ops = {NoNotif, RecordRequest};
        contRud_SetSendOps(&frontCont_g.rud, &ops);
        frontCont_g.pBlockingRcacheAlloc = &blocking;
        ASSERT_EQ(mosBlocking_Create(&blocking, "rcache front test", 1), MOS_RC__SUCCESS);
        {
            std::lock_guard<std::mutex> guard(link_g.lock);
            link_g.reports.clear();
            link_g.answer = MOS_RC__SUCCESS;
            link_g.duringSend = nullptr;
        }
        pCache = cont_GetReadCache(&frontCont_g);
        rcache_Init(pCache, &frontCont_g);
    }
    void TearDown() override
    {
        // The cache's uthreads may still be using the cache and the blocking object, so they must
        // be done before either is destroyed.
        Settle();
        rcache_Destroy(pCache);
        mosBlocking_Destroy(&blocking);
    }

    // No uthread of the cache is out.
    void Settle()
    {
        kavUmt_AwaitOrDie(
            [&] {
                mosFastlock_Acquire(&pCache->fastlock);
                const bool bIdle = pCache->asyncCount == 0 && pCache->delayedActionFlags == 0;
                // The count of running reports is not covered by the fastlock, so it is loaded
                // atomically after the release.
                mosFastlock_Release(&pCache->fastlock);
                return bIdle && __atomic_load_n(&pCache->updateRudCount, __ATOMIC_ACQUIRE) == 0;
            },
            "read-cache uthreads");
    }
    // Returns the reported states in the order they were sent, failed sends included, because a
    // report is recorded before it is answered.
    std::vector<UINT32> States()
    {
        std::lock_guard<std::mutex> guard(link_g.lock);
        std::vector<UINT32> out;
        for (const RudTgtReq_UpdateTgtState &r : link_g.reports) {
            EXPECT_EQ(r.tgtId, 0x7A7u);
            out.push_back(r.cacheMemState);
        }
        return out;
    }
    // Enabled with one device and memory of MIN_LB.
    void Allocate()
    {
        // Setting the size allocates nothing while there is no device. It is the AddDevice below
        // that makes the cache build its memory, and Settle waits for that to finish.
        kavUmt_Run([&] { ASSERT_EQ(rcache_ChangeSize(pCache, MIN_LB), MOS_RC__SUCCESS); });
        rcache_AddDevice(pCache, DEV, FALSE);
        Settle();
        ASSERT_TRUE(pCache->bCreated);
        ASSERT_EQ(pCache->memAllocState, TGT_CACHE_MEMORY_ALLOCATION_STATE__SUCCESSFUL);
    }
    // A hit of 8 LB at lba that stays out until Complete.
    void HitOut(UINT64 lba, NetSmallIov *pIov, NetSmallIov *pIovDif)
    {
        PUINT8 pDif = nullptr;
        PUINT8 p = rcache_AllocBuffer(pCache, 8, &pDif);
        ASSERT_NE(p, nullptr);
        memset(p, 0xAB, 8 * 512);
        ASSERT_EQ(rcache_InsertData(pCache, DEV, 1, lba, 8, p, FALSE, FALSE), MOS_RC__SUCCESS);
        NET_IOV__ZERO_MEM_FAST(pIov);
        NET_IOV__ZERO_MEM_FAST(pIovDif);
        netIov_Reset(pIov);
        netIov_Reset(pIovDif);
        netIov_AddBuffer(pIov, p, 8 * 512, 8);
        // Drops the reference of the insertion, so that the lookup below leaves exactly one out.
        // Without it, completing the hit would not release the buffer and delayed actions would
        // keep waiting.
        ASSERT_EQ(rcache_CompleteBufferUsage(pCache, DEV, 1, lba, 8, pIov), MOS_RC__SUCCESS);
        // Empties the vector so that it can receive the slices of the hit.
        netIov_Reset(pIov);
        BOOL bCoalesced = FALSE;
        ASSERT_EQ(rcache_RetrieveData(pCache, DEV, 1, lba, 8, 0, pIov, pIovDif, RdIoFlags{}, &bCoalesced),
                  MOS_RC__SUCCESS);
    }
    // Probes the cache without side effects on references: a hit is completed at once, and only
    // the return code of the lookup is passed on.
    Mos_RC Retrieve(UINT64 lba)
    {
        NetSmallIov iov;
        NetSmallIov iovDif;
        NET_IOV__ZERO_MEM_FAST(&iov);
        NET_IOV__ZERO_MEM_FAST(&iovDif);
        netIov_Reset(&iov);
        netIov_Reset(&iovDif);
        BOOL bCoalesced = FALSE;
        const Mos_RC rc = rcache_RetrieveData(pCache, DEV, 1, lba, 8, 0, &iov, &iovDif, RdIoFlags{}, &bCoalesced);
        if (rc == MOS_RC__SUCCESS) {
            (void)rcache_CompleteBufferUsage(pCache, DEV, 1, lba, 8, &iov);
        }
        netIov_Destroy(&iov);
        netIov_Destroy(&iovDif);
        return rc;
    }

    MosBlocking blocking;
    PCache pCache = nullptr;
};

TEST(RcacheLimitTest, ShareOfTheNodesRam)
{
    struct Case {
        // RAM is given in KB and the limit in LB, two LB to the KB. For 16 GiB that is 33554432
        // LB, half of which is 16777216. For 4 TiB it is 8589934592 LB, three quarters of which is
        // 6442450944.
        UINT64 ramKb;
        UINT64 limitLb;
    } cases[] = {
        {16777216ull, 16777216ull},       // 16 GiB, below 32 GiB: half, 8 GiB
        {33554432ull, 50331648ull},       // 32 GiB, the threshold: three quarters
        {4ull << 30, 6442450944ull},      // 4 TiB: beyond 32-bit LB
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rcache_CalcLimitInLb(c.ramKb, 33554432ull, 75, 50), c.limitLb) << c.ramKb;
    }
    // One LB above the 16-GiB limit is above it.
    EXPECT_GT(16777216ull + 1, rcache_CalcLimitInLb(16777216ull, 33554432ull, 75, 50));
}

TEST_F(RcacheTest, SizeRulesAndRefusals)
{
    UINT64 ramKb = 0;
    ASSERT_EQ(mos_GetNodeTotalRam(&ramKb), MOS_RC__SUCCESS);
    // Computed from the same settings and the same node RAM, so the test holds on a machine of any
    // size.
    const UINT64 limit = rcache_CalcLimitInLb(ramKb, tgtInitParam_G.ramcacheHostMemoryThershold,
                                              tgtInitParam_G.ramcacheAllowedHighMemoryPercentage,
                                              tgtInitParam_G.ramcacheAllowedLowMemoryPercentage);
    // 204800 LB is below the minimum, so the request succeeds and the size is raised to MIN_LB.
    EXPECT_EQ(rcache_ChangeSize(pCache, 100 * 2048), MOS_RC__SUCCESS);
    EXPECT_EQ(pCache->reqSizeInLb, MIN_LB);
    // The limit rounded down to a multiple of 2048 LB, plus 2048, is the first such multiple above
    // the limit. A refusal must leave the earlier requested size in place.
    EXPECT_EQ(rcache_ChangeSize(pCache, limit / 2048 * 2048 + 2048), MOS_RC__NO_RESOURCES);
    EXPECT_EQ(pCache->reqSizeInLb, MIN_LB);
    // 2 TiB and more in LB does not fit 32 bits.
    EXPECT_EQ(rcache_ChangeSize(pCache, 2097152ull * 2048), MOS_RC__NO_RESOURCES);
    EXPECT_EQ(pCache->reqSizeInLb, MIN_LB);
    EXPECT_EQ(rcache_FreezeUnfreeze(pCache, TRUE), MOS_RC__SUCCESS);
    EXPECT_EQ(rcache_ChangeSize(pCache, 2 * MIN_LB), MOS_RC__RAMCACHE_IS_FROZEN);
    EXPECT_EQ(pCache->reqSizeInLb, MIN_LB);
    EXPECT_FALSE(pCache->bCreated); // no device: nothing allocated
}

TEST_F(RcacheTest, RegistrationKeepsAllThreeSettings)
{
    Allocate();
    // All three settings arrive in one call. The new size is taken although the same call freezes
    // the cache, whereas rcache_ChangeSize refuses a frozen cache.
    rcache_UpdateState(pCache, FALSE, TRUE, 2 * MIN_LB);
    Settle();
    EXPECT_FALSE(pCache->bEnable);
    EXPECT_TRUE(pCache->bFreeze);
    // The size is remembered while the cache is disabled and has no memory, and is used when it is
    // enabled again.
    EXPECT_EQ(pCache->reqSizeInLb, 2 * MIN_LB);
    EXPECT_FALSE(pCache->bCreated);
    EXPECT_EQ(pCache->memAllocState, TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED);
    // Enabled again, frozen: memory of the kept size.
    rcache_UpdateState(pCache, TRUE, TRUE, 2 * MIN_LB);
    Settle();
    EXPECT_TRUE(pCache->bCreated);
    EXPECT_EQ(pCache->sizeInLb, 2 * MIN_LB);
    EXPECT_TRUE(pCache->bFreeze);
    EXPECT_EQ(States().back(), (UINT32)TGT_CACHE_MEMORY_ALLOCATION_STATE__SUCCESSFUL);
}

TEST_F(RcacheTest, PurgeWaitsForTheHitInFlight)
{
    Allocate();
    NetSmallIov iov;
    NetSmallIov iovDif;
    HitOut(0, &iov, &iovDif);
    EXPECT_EQ(rcache_Purge(pCache), MOS_RC__SUCCESS);
    // The purge was accepted but cannot run while the hit refers to cache memory, so its flag
    // stays set until the completion.
    EXPECT_EQ(pCache->delayedActionFlags, RCACHE__DELAYED_ACTION__PURGE);
    // While the purge is pending a lookup answers NOT_READY, even for the entry that is still
    // there. Once it has run, the answer is NOT_FOUND.
    EXPECT_EQ(Retrieve(0), MOS_RC__NOT_READY);
    // No second change is accepted while one is pending: purge, freeze, disable and resize are all
    // refused in the same way.
    EXPECT_EQ(rcache_Purge(pCache), MOS_RC__RAMCACHE_WRONG_STATE);
    EXPECT_EQ(rcache_FreezeUnfreeze(pCache, TRUE), MOS_RC__RAMCACHE_WRONG_STATE);
    EXPECT_EQ(rcache_EnableDisable(pCache, FALSE), MOS_RC__RAMCACHE_WRONG_STATE);
    EXPECT_EQ(rcache_ChangeSize(pCache, 2 * MIN_LB), MOS_RC__RAMCACHE_WRONG_STATE);
    EXPECT_TRUE(rcache_IsCacheSkip(pCache, 8, 0, FALSE));
    // Drops the last reference, which lets the delayed purge start.
    EXPECT_EQ(rcache_CompleteBufferUsage(pCache, DEV, 1, 0, 8, &iov), MOS_RC__SUCCESS);
    netIov_Destroy(&iov);
    netIov_Destroy(&iovDif);
    Settle();
    EXPECT_EQ(Retrieve(0), MOS_RC__NOT_FOUND);
    EXPECT_EQ(rcache_SelfTest(pCache, TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO), MOS_RC__SUCCESS);
}

TEST_F(RcacheTest, DeviceBackBeforeTheCompletionKeepsTheMemory)
{
    Allocate();
    NetSmallIov iov;
    NetSmallIov iovDif;
    HitOut(64, &iov, &iovDif);
    rcache_RemoveDevice(pCache, DEV);
    // The last device is gone, so the memory should be freed, but the hit still refers to it and
    // the work is only noted.
    EXPECT_EQ(pCache->delayedActionFlags, RCACHE__DELAYED_ACTION__FREE | RCACHE__DELAYED_ACTION__CHANGE_SIZE);
    rcache_AddDevice(pCache, DEV, FALSE);
    // The returning device cancels the free but not the size change. That change then runs after
    // the completion and leaves the memory at MIN_LB.
    EXPECT_EQ(pCache->delayedActionFlags, RCACHE__DELAYED_ACTION__CHANGE_SIZE);
    EXPECT_EQ(rcache_CompleteBufferUsage(pCache, DEV, 1, 64, 8, &iov), MOS_RC__SUCCESS);
    netIov_Destroy(&iov);
    netIov_Destroy(&iovDif);
    Settle();
    EXPECT_TRUE(pCache->bCreated);
    EXPECT_EQ(pCache->sizeInLb, MIN_LB);
    // Without the device coming back the memory goes.
    rcache_RemoveDevice(pCache, DEV);
    Settle();
    EXPECT_FALSE(pCache->bCreated);
    EXPECT_EQ(pCache->memAllocState, TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING);
}

TEST_F(RcacheTest, ReportsOnlyChangesAndDisablingTwiceSendsOne)
{
    // The cache starts out enabled, so this changes nothing and must send nothing.
    EXPECT_EQ(rcache_EnableDisable(pCache, TRUE), MOS_RC__SUCCESS);
    Settle();
    EXPECT_TRUE(States().empty());
    EXPECT_EQ(rcache_EnableDisable(pCache, FALSE), MOS_RC__SUCCESS);
    Settle();
    EXPECT_EQ(rcache_EnableDisable(pCache, FALSE), MOS_RC__SUCCESS);
    Settle();
    EXPECT_EQ(States(), std::vector<UINT32>{TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED});
}

TEST_F(RcacheTest, ChangeWhileAReportIsOutIsSentWithoutAFurtherChange)
{
    link_g.duringSend = [&] {
        {
            std::lock_guard<std::mutex> guard(link_g.lock);
            // Cleared first so that the hook fires once. The report caused by the change below
            // would otherwise run it again.
            link_g.duringSend = nullptr;
        }
        // Called after the lock is released, since this change may lead to another send, which
        // needs the same lock.
        EXPECT_EQ(rcache_EnableDisable(pCache, TRUE), MOS_RC__SUCCESS);
    };
    EXPECT_EQ(rcache_EnableDisable(pCache, FALSE), MOS_RC__SUCCESS);
    Settle();
    EXPECT_FALSE(pCache->bNotifNeeded);
    // The second state is PENDING and not SUCCESSFUL because no device was added, so there is no
    // memory.
    EXPECT_EQ(States(), (std::vector<UINT32>{TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED,
                                             TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING}));
}

TEST_F(RcacheTest, FailedReportIsResentAndALateReplyKeepsANewerOnePending)
{
    link_g.answer = MOS_RC__TIMEOUT;
    EXPECT_EQ(rcache_EnableDisable(pCache, FALSE), MOS_RC__SUCCESS);
    Settle();
    // The send timed out, so the state still counts as unreported. Nothing in the wait above
    // resends it.
    EXPECT_TRUE(pCache->bNotifNeeded);
    link_g.answer = MOS_RC__SUCCESS;
    // A change while the report is out: its reply does not clear the newer state.
    link_g.duringSend = [&] {
        std::lock_guard<std::mutex> guard(link_g.lock);
        link_g.duringSend = nullptr;
        mosFastlock_Acquire(&pCache->fastlock);
        // Imitates a newer state change by moving only the counter. The reply then belongs to an
        // older count and must leave bNotifNeeded set.
        pCache->rudNotifCounter++;
        mosFastlock_Release(&pCache->fastlock);
    };
    EXPECT_EQ(rcache_EnableDisable(pCache, TRUE), MOS_RC__SUCCESS);
    Settle();
    EXPECT_TRUE(pCache->bNotifNeeded);
    kavUmt_Run([&] { rcache_SendCacheStateToRud(pCache); });
    EXPECT_FALSE(pCache->bNotifNeeded);
    // The three entries are the send that timed out, the send whose reply came too late, and the
    // explicit resend.
    EXPECT_EQ(States(), (std::vector<UINT32>{TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED,
                                             TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING,
                                             TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING}));
}

TEST_F(RcacheTest, SkipPolicy)
{
    EXPECT_TRUE(rcache_IsCacheSkip(pCache, 8, 0, FALSE)); // no memory
    Allocate();
    // The limit is 256 LB after widening a read to whole 8-LB pages. A read of 250 at offset 4
    // covers 4 to 254, widened to 0 to 256, and is cached. A read of 254 at offset 4 ends at 258,
    // widens to 264 and is skipped. Writes are not widened: offset and size must both be multiples
    // of 8.
    struct Case {
        UINT32 size;
        UINT64 offset;
        BOOL bWrite;
        BOOL bSkip;
    } cases[] = {
        {256, 0, TRUE, FALSE}, {264, 0, TRUE, TRUE},  {8, 4, TRUE, TRUE},   {12, 0, TRUE, TRUE},
        {256, 0, FALSE, FALSE}, {264, 0, FALSE, TRUE}, {3, 5, FALSE, FALSE}, {250, 4, FALSE, FALSE},
        {254, 4, FALSE, TRUE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rcache_IsCacheSkip(pCache, c.size, c.offset, c.bWrite), c.bSkip) << c.size << " " << c.offset;
    }
    // The two 264 LB cases and the widened 254 LB read count as large. The skip made before there
    // was memory shows up in neither counter.
    EXPECT_EQ(pCache->counters.skipCountLargeIo, 3u);
    EXPECT_EQ(pCache->counters.skipCountUnaligned4kbIo, 2u);
    EXPECT_EQ(rcache_FreezeUnfreeze(pCache, TRUE), MOS_RC__SUCCESS);
    // A frozen cache takes no new data but still serves what it holds, so writes skip it and reads
    // do not.
    EXPECT_TRUE(rcache_IsCacheSkip(pCache, 8, 0, TRUE));
    EXPECT_FALSE(rcache_IsCacheSkip(pCache, 8, 0, FALSE));
    PUINT8 pDif = nullptr;
    PUINT8 p = rcache_AllocBuffer(pCache, 8, &pDif);
    ASSERT_NE(p, nullptr);
    // A refused insertion leaves the buffer with the caller. That is why the same buffer can be
    // offered again below and must finally be freed by hand.
    EXPECT_EQ(rcache_InsertData(pCache, DEV, 1, 0, 8, p, FALSE, FALSE), MOS_RC__NOT_READY);
    EXPECT_EQ(rcache_FreezeUnfreeze(pCache, FALSE), MOS_RC__SUCCESS);
    EXPECT_EQ(rcache_InsertData(pCache, DEV2, 1, 0, 8, p, FALSE, FALSE), MOS_RC__TGT_DEVICE_NOT_FOUND);
    rcache_FreeBuffer(pCache, p, 8, TRUE);
    EXPECT_EQ(pCache->inProgCount, 0u);
}

// What the debug-query server reads of the cache, by type and position:
// the switches, the asked size, the skip counters and the memory state as
// they change, and nothing once the cache is destroyed.
TEST_F(RcacheTest, DebugQueryRecordFollowsTheCacheFromInitToDestroy)
{
    Settle();
    // The fixture's cache was set up before the debug-query scope existed, so it is built again
    // inside the scope to be registered there.
    rcache_Destroy(pCache);
    {
        KavTgtProboScope probo;
        rcache_Init(pCache, &frontCont_g);
        ASSERT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_RCACHE), 1u);
        RcacheQuery q = kavTest_QueryObj<RcacheQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RCACHE, 0);
        EXPECT_EQ(q.bDisabled, FALSE);
        EXPECT_EQ(q.bFrozen, FALSE);
        EXPECT_EQ(q.sizeInKb, 0u);
        EXPECT_EQ(q.memoryAllocState, TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING);
        // Counts this cache does not keep, and the padding, are zero.
        const RcacheQuery zero = {};
        EXPECT_EQ(memcmp(&q, &zero, offsetof(RcacheQuery, bDisabled)), 0);
        EXPECT_EQ(q.reserved0, 0u);
        EXPECT_EQ(memcmp(q.reserved1, zero.reserved1, sizeof(q.reserved1)), 0);

        Allocate();
        // One skip of each kind: a read over 256 LB, and a write that does not start on an 8-LB
        // page.
        EXPECT_TRUE(rcache_IsCacheSkip(pCache, 264, 0, FALSE));
        EXPECT_TRUE(rcache_IsCacheSkip(pCache, 8, 4, TRUE));
        EXPECT_EQ(rcache_FreezeUnfreeze(pCache, TRUE), MOS_RC__SUCCESS);
        q = kavTest_QueryObj<RcacheQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RCACHE, 0);
        EXPECT_EQ(q.bFrozen, TRUE);
        // The record holds KB, and two LB make one KB.
        EXPECT_EQ(q.sizeInKb, MIN_LB / 2);
        EXPECT_EQ(q.memoryAllocState, TGT_CACHE_MEMORY_ALLOCATION_STATE__SUCCESSFUL);
        EXPECT_EQ(q.skipCountLargeIo, 1u);
        EXPECT_EQ(q.skipCountUnaligned4kbIo, 1u);
        EXPECT_EQ(q.freeCountDIFCoalescePool,
                  mosMemPool_GetSize(&pCache->md.dif.t10DifHitCoaleceBufferPool)) << "none in use";
        // Rules out that the comparison above passed only because both sides were zero.
        EXPECT_GT(q.freeCountDIFCoalescePool, 0u);

        EXPECT_EQ(rcache_FreezeUnfreeze(pCache, FALSE), MOS_RC__SUCCESS);
        kavUmt_Run([&] { EXPECT_EQ(rcache_EnableDisable(pCache, FALSE), MOS_RC__SUCCESS); });
        Settle();
        q = kavTest_QueryObj<RcacheQuery>(PROBO_EXPORTS_OBJ_TYPE__TGT_RCACHE, 0);
        EXPECT_EQ(q.bDisabled, TRUE);
        EXPECT_EQ(q.bFrozen, FALSE);

        // Done inside the scope, so that the record can be seen to disappear while queries still
        // work.
        rcache_Destroy(pCache);
        EXPECT_EQ(kavTest_NumObjs(PROBO_EXPORTS_OBJ_TYPE__TGT_RCACHE), 0u);
    }
    rcache_Init(pCache, &frontCont_g); // for the tear-down, outside the debug query
}

TEST_F(RcacheTest, SelfTestAnswersInsteadOfEndingTheProcess)
{
    Allocate();
    EXPECT_EQ(rcache_SelfTest(pCache, 1), MOS_RC__INVALID);
    PUINT8 pDif = nullptr;
    PUINT8 p = rcache_AllocBuffer(pCache, 16, &pDif);
    ASSERT_NE(p, nullptr);
    // A buffer that was allocated but not inserted counts as in use, so the check fails until it
    // is freed.
    EXPECT_EQ(rcache_SelfTest(pCache, TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO), MOS_RC__ERROR);
    rcache_FreeBuffer(pCache, p, 16, TRUE);
    EXPECT_EQ(rcache_SelfTest(pCache, TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO), MOS_RC__SUCCESS);
}

// The messaging glue's release of a request's buffers by type: cache memory
// that was never inserted goes back whole, the slices of a hit drop their
// references once through the completion, a coalescing buffer goes back to
// its pool, and shadow slices need nothing.
TEST_F(RcacheTest, BufferReleaseByType)
{
    Allocate();
    KAVIOCtx ctx = {};
    RCacheIoBuf iob = {};
    // The release finds the description of a hit through the user context attached to the vector.
    ctx.pCacheIob = &iob;
    const NetIovUserContext user = {&ctx, sizeof(ctx), 0};
    NetSmallIov iov;
    NET_IOV__ZERO_MEM_FAST(&iov);
    netIov_Reset(&iov);

    PUINT8 pDif = nullptr;
    PUINT8 p = rcache_AllocBuffer(pCache, 16, &pDif);
    ASSERT_NE(p, nullptr);
    // Data and DIF of the same 16 LB buffer, 8192 and 32 bytes, are listed as separate entries.
    // The counters below must still return to exactly zero.
    netIov_AddBuffer(&iov, p, 16 * 512, CONT_NET_BUF_TYPE__RCACHE);
    netIov_AddBuffer(&iov, pDif, 16 * 2, CONT_NET_BUF_TYPE__RCACHE_DIF);
    netIov_AttachUserCtx(&iov, &user);
    contNet_FreeBufferIov(&frontCont_g, &iov);
    EXPECT_EQ(pCache->inProgCount, 0u);
    EXPECT_EQ(pCache->md.ud.counters.sizeInUseInLb, 0u);

    NetSmallIov hitIovDif;
    HitOut(128, &iob.cacheIov, &hitIovDif);
    // These values must describe the same range that HitOut looked up, since the release completes
    // the hit from them and not from the vector alone.
    iob.devId = DEV;
    iob.devGenNum = 1;
    iob.devOffsetInLbs = 128;
    iob.bufSizeInLbs = 8;
    iob.flags.bFoundInCache = 1;
    iob.flags.bCacheMapped = 1;
    PUINT8 pCoalesce = rcacheDif_AllocT10DifBufForReadHitCoalescing(&pCache->md.dif);
    netIov_Reset(&iov);
    netIov_AddIov(&iov, &iob.cacheIov);
    netIov_AddBuffer(&iov, pCoalesce, 16, CONT_NET_BUF_TYPE__RCACHE_T10DIF_COALESCE);
    netIov_AttachUserCtx(&iov, &user);
    EXPECT_EQ(pCache->inProgCount, 1u);
    EXPECT_TRUE(rcache_IsT10DifCoalesceUsed(pCache));
    contNet_FreeBufferIov(&frontCont_g, &iov);
    EXPECT_EQ(pCache->inProgCount, 0u);
    EXPECT_FALSE(rcache_IsT10DifCoalesceUsed(pCache));
    EXPECT_EQ(rcache_SelfTest(pCache, TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO), MOS_RC__SUCCESS);
    EXPECT_EQ(Retrieve(128), MOS_RC__SUCCESS); // the entry stays cached
    netIov_Destroy(&iob.cacheIov);
    netIov_Destroy(&hitIovDif);
    netIov_Destroy(&iov);
}

// ---- Many uthreads on overlapping ranges ----------------------------------------------
// Every page written to the cache carries (LBA, version) in its first 16
// bytes; the model holds the version of the last insertion of each page, or
// 0 after an invalidation. Operations on a range hold the extent lock of
// every 256-LB block the range touches (ascending), as the I/O path's extent
// locks would, from the lookup or insertion until the completion.
class RcacheStressTest : public RcacheTest {
protected:
    static constexpr UINT32 kBlocks = 8; // 2048 LB of device space
    // A block of 256 LB holds 32 pages of 8 LB, which makes 256 pages in all.
    static constexpr UINT32 kPages = kBlocks * 32;
    static constexpr UINT32 kUthreads = 64;
    static constexpr UINT32 kOpsPerUthread = 400;

    // Initialised and destroyed by the test body, not by the fixture.
    MosUmt_Mutex extent[kBlocks];
    // A plain array without atomics: a page's entry is touched only under the extent lock of its
    // block.
    UINT64 model[kPages] = {};
    // Starts at 1 because 0 in the model means that the page was invalidated.
    std::atomic<UINT64> nextVersion{1};
    std::atomic<UINT32> hits{0};
    std::atomic<UINT32> inserts{0};
    std::atomic<UINT32> failures{0};
    std::atomic<UINT32> purges{0};
    std::atomic<UINT32> resizes{0};

    // Taking the blocks in ascending order keeps two overlapping ranges from deadlocking. A range
    // of 16 LB at 248 ends at 263 and so takes blocks 0 and 1. The size must not be zero.
    void LockRange(UINT64 lba, UINT32 size, bool bLock)
    {
        const UINT32 first = (UINT32)(lba / 256);
        const UINT32 last = (UINT32)((lba + size - 1) / 256);
        if (bLock) {
            for (UINT32 b = first; b <= last; b++) {
                mosUmtMutex_Acquire(&extent[b]);
            }
        } else {
            // The index is signed because it has to drop below block 0 for the loop to end. An
            // unsigned one would wrap round.
            for (INT32 b = (INT32)last; b >= (INT32)first; b--) {
                mosUmtMutex_Release(&extent[b]);
            }
        }
    }

    void Insert(UINT64 lba, UINT32 size)
    {
        PUINT8 pDif = nullptr;
        PUINT8 p = rcache_AllocBuffer(pCache, size, &pDif);
        // Not a failure: the cache may have no buffer to give while a purge or a resize is under
        // way.
        if (p == nullptr) {
            return;
        }
        const UINT64 version = nextVersion++;
        for (UINT32 pg = 0; pg < size / 8; pg++) {
            UINT64 stamp[2] = {lba + 8 * pg, version};
            memcpy(p + 4096ull * pg, stamp, sizeof(stamp));
        }
        if (rcache_InsertData(pCache, DEV, 1, lba, size, p, FALSE, FALSE) != MOS_RC__SUCCESS) {
            rcache_FreeBuffer(pCache, p, size, TRUE);
            return;
        }
        // Only a successful insertion changes the model. The extent lock is still held, so no
        // reader can see the new data with the old version.
        for (UINT32 pg = 0; pg < size / 8; pg++) {
            model[lba / 8 + pg] = version;
        }
        inserts++;
        // Gives other uthreads a chance to purge or resize while the buffer is still referenced.
        mosUmt_Yield(); // the write's reply goes out
        NetSmallIov iov;
        NET_IOV__ZERO_MEM_FAST(&iov);
        netIov_Reset(&iov);
        netIov_AddBuffer(&iov, p, size * 512, 8);
        (void)rcache_CompleteBufferUsage(pCache, DEV, 1, lba, size, &iov);
        netIov_Destroy(&iov);
    }

    void Read(UINT64 lba, UINT32 size)
    {
        NetSmallIov iov;
        NetSmallIov iovDif;
        NET_IOV__ZERO_MEM_FAST(&iov);
        NET_IOV__ZERO_MEM_FAST(&iovDif);
        netIov_Reset(&iov);
        netIov_Reset(&iovDif);
        BOOL bCoalesced = FALSE;
        // A miss is not counted as a failure, since a purge or resize may drop an entry at any
        // moment. Only what a hit returns is checked.
        if (rcache_RetrieveData(pCache, DEV, 1, lba, size, 0, &iov, &iovDif, RdIoFlags{}, &bCoalesced) ==
            MOS_RC__SUCCESS) {
            hits++;
            UINT64 at = lba;
            for (UINT32 i = 0; i < iov.numOfUsedBuffers; i++) {
                const UINT8 *pBuf = static_cast<const UINT8 *>(iov.buf[i].iov_base);
                for (UINT32 off = 0; off < iov.buf[i].iov_len; off += 4096, at += 8) {
                    UINT64 stamp[2];
                    memcpy(stamp, pBuf + off, sizeof(stamp));
                    // Catches a page from the wrong address, a page that was invalidated, and a
                    // page older or newer than the last insertion.
                    if (stamp[0] != at || model[at / 8] == 0 || stamp[1] != model[at / 8]) {
                        failures++;
                    }
                }
            }
            // The slices together must cover the whole range, so a short hit fails even if each of
            // its pages is right.
            if (at != lba + size) {
                failures++;
            }
            mosUmt_Yield(); // the reply goes out
            (void)rcache_CompleteBufferUsage(pCache, DEV, 1, lba, size, &iov);
        }
        netIov_Destroy(&iov);
        netIov_Destroy(&iovDif);
    }

    void Invalidate(UINT64 lba, UINT32 size)
    {
        if (rcache_Invalidate(pCache, DEV, 1, lba, size) == MOS_RC__SUCCESS) {
            for (UINT32 pg = 0; pg < size / 8; pg++) {
                model[lba / 8 + pg] = 0;
            }
        }
    }

    void Worker(UINT32 seed)
    {
        // The seed is fixed for each uthread, so its random sequence repeats from run to run.
        // Adding 1 keeps the state from being zero, from which the xorshift below would never
        // leave.
        UINT64 x = 0x9E3779B97F4A7C15ull * (seed + 1);
        auto Next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        for (UINT32 op = 0; op < kOpsPerUthread; op++) {
            const UINT32 size = 8 * (1 + (UINT32)(Next() % 32));
            // The range always stays inside the device space. With size 256 the largest start is 8
            // * 224 = 1792, which ends exactly at 2048.
            const UINT64 lba = 8 * (Next() % ((kPages * 8 - size) / 8 + 1));
            const UINT32 kind = (UINT32)(Next() % 100);
            // Only 8 of the 64 uthreads issue control operations. For the others a kind of 0 or 1
            // falls through to an insertion. Control operations take no extent lock, so they can
            // hit ranges that are in use.
            if (kind < 2 && seed % 8 == 0) {
                // Control: purges and resizes; refusals while modified are expected.
                if (kind == 0 && rcache_Purge(pCache) == MOS_RC__SUCCESS) {
                    purges++;
                } else if (kind == 1 && rcache_ChangeSize(pCache, (Next() % 2 + 1) * (UINT64)MIN_LB) == MOS_RC__SUCCESS) {
                    resizes++;
                }
                continue;
            }
            LockRange(lba, size, true);
            // Of the data operations, kinds below 40 insert, 40 to 89 read and 90 to 99
            // invalidate.
            if (kind < 40) {
                Insert(lba, size);
            } else if (kind < 90) {
                Read(lba, size);
            } else {
                Invalidate(lba, size);
            }
            LockRange(lba, size, false);
        }
    }
};

TEST_F(RcacheStressTest, HitsMatchTheLastInsertOfTheirPages)
{
    Allocate();
    for (MosUmt_Mutex &m : extent) {
        mosUmtMutex_Init(&m);
    }
    std::vector<HMosUmt_UThread> workers;
    for (UINT32 i = 0; i < kUthreads; i++) {
        workers.push_back(kavUmt_Spawn([this, i] { Worker(i); }));
    }
    for (HMosUmt_UThread h : workers) {
        kavUmt_Join(h);
    }
    // The workers are done, but a purge or resize they started may still be running and would
    // disturb the checks below.
    Settle();
    EXPECT_EQ(failures.load(), 0u);
    // These lower bounds make sure that the run really mixed hits, insertions, purges and resizes.
    // Without them zero failures could mean that nothing was tested.
    EXPECT_GT(hits.load(), 100u);
    EXPECT_GT(inserts.load(), 100u);
    EXPECT_GT(purges.load(), 0u);
    EXPECT_GT(resizes.load(), 0u);
    EXPECT_EQ(pCache->inProgCount, 0u);
    EXPECT_EQ(rcache_SelfTest(pCache, TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO), MOS_RC__SUCCESS);
    for (MosUmt_Mutex &m : extent) {
        mosUmtMutex_Destroy(&m);
    }
}

} // namespace
