/*
 * Runs the life cycle of a read cache and guards its I/O path; the cached data itself is handled
 * by the rcacheMd, rcacheUd and rcacheDif calls. Enable, size, purge and device calls change the
 * wanted state under `fastlock`, and uthreads then purge or resize under the `rwLock` write lock.
 * I/O does not take these locks to enter: it counts itself in `inProgCount` and checks `bUsable`,
 * and a change that finds I/O in flight is left in `delayedActionFlags` for the last operation to
 * start. Memory is requested only for an enabled cache with a device. Changes of the allocation
 * state are reported to the RUD by a uthread of their own.
 */
#include "rcache/rcache.h"

#include <cstring>
#include <vector>

#include "cont/cont.h"
#include "cont/cont_rud.h"
#include "mos_assert.h"
#include "net_msg_types.h"
#include "probo/tgt_probo.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_sysinfo.h"
#include "usr/mos_trace.h"

#define RCACHE__LOCK_ID 0

// Indexed by the numeric value of the allocation state, so the order here has to follow the enum.
// A state added to the enum needs its string at the same position.
static const CHAR_A *const rcacheMemAllocStateStrings_G[] = {"INVALID", "PENDING", "SUCCESSFUL", "FAILED",
                                                               "RAMCACHE_DISABLED"};

const CHAR_A *rcache_MemAllocStateStr(UINT32 state)
{
    // The array has five entries, so states 0 to 4 map to a string and 5 or more gives the unknown
    // text instead of reading past the end.
    return state < sizeof(rcacheMemAllocStateStrings_G) / sizeof(rcacheMemAllocStateStrings_G[0])
               ? rcacheMemAllocStateStrings_G[state]
               : "TGT_CACHE_MEMORY_ALLOCATION_STATE__UNKNOWN";
}

// ---- State (fast lock held) ------------------------------------------------------------
static BOOL rcache_IsBeingModified(const Cache *pCache)
{
    // `delayedActionFlags` holds work that waits for I/O to drain, and `asyncCount` counts purges
    // and size changes already handed to a uthread. Either one makes the cache unusable, so a
    // change can move from waiting to running without a gap as long as both are updated under the
    // fast lock.
    return pCache->delayedActionFlags != 0 || pCache->asyncCount != 0;
}

static BOOL rcache_IsUsable(const Cache *pCache)
{
    // Freezing is not part of this test: a frozen cache stays usable, so reads can still hit it
    // while inserts are refused.
    return pCache->bEnable && pCache->bCreated && !rcache_IsBeingModified(pCache);
}

// Publishes whether the data path may enter.
static void rcache_PublishUsable(PCache pCache)
{
    // Sequentially consistent because this store is followed by a load of `inProgCount` in
    // rcache_InFlight, while rcache_EnterUsable adds to `inProgCount` and then loads `bUsable`.
    // With weaker ordering both sides could miss each other, and an operation would run during a
    // purge or resize.
    __atomic_store_n(&pCache->bUsable, rcache_IsUsable(pCache) ? 1u : 0u, __ATOMIC_SEQ_CST);
}

// After a change that makes the cache unusable: publishes it, then counts
// the operations in flight. An operation counted later sees the cache
// unusable and backs out.
static UINT32 rcache_InFlight(PCache pCache)
{
    rcache_PublishUsable(pCache);
    return __atomic_load_n(&pCache->inProgCount, __ATOMIC_SEQ_CST);
}

static UINT32 rcache_InFlightNow(const Cache *pCache)
{
    // Relaxed is enough, as the value only goes into trace messages and decides nothing.
    return __atomic_load_n(&pCache->inProgCount, __ATOMIC_RELAXED);
}

static const CHAR_A *rcache_StateText(const Cache *pCache)
{
    // Meant for a cache that has been found unusable: the text for an enabled and created cache is
    // "being modified" without looking at the flags. Disabled wins over the other two reasons.
    if (!pCache->bEnable) {
        return "disabled";
    }
    return pCache->bCreated ? "being modified" : "not allocated";
}

static UINT32 rcache_NumDevices(PCache pCache)
{
    return mosHash_GetRecNum(&pCache->devHash);
}

static void rcache_NoteStateChange(PCache pCache, TgtCacheMemAllocationState prevState)
{
    // The flag says that a report is due, and the counter lets rcache_SendCacheStateToRud notice
    // that another change came in while its message was out. `prevState` has to be taken before
    // the first write to `memAllocState`.
    if (pCache->memAllocState != prevState) {
        pCache->bNotifNeeded = TRUE;
        pCache->rudNotifCounter++;
    }
}

// ---- Uthreads ------------------------------------------------------------------------------
static void rcache_StartUmt(PMosUmt_StartFunc pFunc, PCache pCache, UINT32 classType)
{
    const HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(pFunc, pCache, nullptr, nullptr, FALSE, tgt_GetUmtClassId(classType));
    // The callers have already counted the work in `asyncCount` or `updateRudCount`. Without a
    // uthread to count it down, the cache would stay unusable or no further report would be
    // started.
    MOS_ASSERT_DESC(hUmt != nullptr, "read-cache uthread not created");
}

static void rcache_CheckDelayedActions(PCache pCache);

// The notification uthread sends until no change is left unreported: every
// change adds a request to `updateRudCount`, and the uthread takes away the
// requests its send covered. A change made while a report is out is sent
// next, not left for the watchdog.
static void rcache_SendCacheStateAsync(void *pArg)
{
    PCache pCache = static_cast<PCache>(pArg);
    UINT32 covered;
    do {
        // Read before the send, so that only requests made before the state was sampled count as
        // covered. For example, with a count of 1 and two changes during the send, the count is 3,
        // the subtraction leaves 2 and the loop sends again; the next round covers 2 and leaves 0.
        covered = __atomic_load_n(&pCache->updateRudCount, __ATOMIC_ACQUIRE);
        rcache_SendCacheStateToRud(pCache);
    } while (__atomic_sub_fetch(&pCache->updateRudCount, covered, __ATOMIC_ACQ_REL) != 0);
}

// One notification uthread at a time: a change that finds one running
// leaves its request to it.
static void rcache_UpdateRudOnCacheState(PCache pCache)
{
    // Only the caller that raises the count from 0 starts a uthread. The count is still above 0
    // while a send is out, so a later caller can rely on the running loop to see its request.
    if (__atomic_fetch_add(&pCache->updateRudCount, 1, __ATOMIC_ACQ_REL) > 0) {
        return;
    }
    rcache_StartUmt(rcache_SendCacheStateAsync, pCache, MOS_UMT_CLASS_TYPE__TGT_RCACHE_UPDATE_RUD);
}

static void rcache_PurgeAsync(void *pArg)
{
    PCache pCache = static_cast<PCache>(pArg);
    // Both uthreads take the write lock first and the fast lock inside it. The write lock keeps a
    // purge and a size change from working on `md` at the same time, and it is held across the
    // long work, during which the fast lock stays free for other calls.
    mosUmtRWLock_AcquireWriteLock(&pCache->rwLock);
    rcacheMd_Purge(&pCache->md);
    mosFastlock_Acquire(&pCache->fastlock);
    // Still set when the purge was started by rcache_CheckDelayedActions; when rcache_Purge
    // started it directly, the flag was already cleared and this changes nothing.
    pCache->delayedActionFlags &= (UINT8)~RCACHE__DELAYED_ACTION__PURGE;
    pCache->asyncCount--;
    // Comes after both the flag and the count have changed. The cache opens again only if no other
    // action is waiting or running.
    rcache_PublishUsable(pCache);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p was purged.\n", (void *)pCache);
    mosFastlock_Release(&pCache->fastlock);
    mosUmtRWLock_ReleaseWriteLock(&pCache->rwLock);
}

// Step 4 and 5 of a size change, fast lock held: the outcome and the state it reports.
static void rcache_ApplySizeOutcome(PCache pCache, UINT32 targetLb, Mos_RC rc)
{
    // A successful change to size 0 is a free. The state goes back to PENDING, the same as after
    // rcache_Init, because a later device or enable call can allocate again.
    if (rc == MOS_RC__SUCCESS && targetLb == 0) {
        pCache->bCreated = FALSE;
        pCache->sizeInLb = 0;
        pCache->memAllocState = TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING;
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p was freed.\n", (void *)pCache);
    } else if (rc == MOS_RC__SUCCESS) {
        pCache->bCreated = TRUE;
        pCache->sizeInLb = targetLb;
        pCache->memAllocState = TGT_CACHE_MEMORY_ALLOCATION_STATE__SUCCESSFUL;
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p changed size to %d.\n", (void *)pCache, (int)targetLb);
    } else {
        // A failed change counts as having no cache at all, even if one existed before, so I/O
        // stays out until a later size change succeeds.
        pCache->bCreated = FALSE;
        pCache->sizeInLb = 0;
        pCache->memAllocState = TGT_CACHE_MEMORY_ALLOCATION_STATE__FAILED;
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Failed to change size of cache %p to %d.\n", (void *)pCache,
                  (int)targetLb);
    }
    // Done last, so that it overrides the outcome: freeing a cache because it was disabled ends as
    // RAMCACHE_DISABLED and not as PENDING.
    if (!pCache->bEnable) {
        pCache->memAllocState = TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED;
    }
}

static void rcache_ChangeSizeAsync(void *pArg)
{
    PCache pCache = static_cast<PCache>(pArg);
    mosUmtRWLock_AcquireWriteLock(&pCache->rwLock);
    mosFastlock_Acquire(&pCache->fastlock);
    // Taken before the outcome is applied, so that only a real difference leads to a report. After
    // a disable the state is already RAMCACHE_DISABLED and the free that follows does not raise a
    // second one.
    const TgtCacheMemAllocationState prevState = pCache->memAllocState;
    pCache->delayedActionFlags &= (UINT8)~RCACHE__DELAYED_ACTION__CHANGE_SIZE;
    // Read when the uthread runs, not when it was started, so the latest accepted request is the
    // one that gets applied.
    UINT32 targetLb = pCache->reqSizeInLb;
    // A pending free beats the requested size: the target becomes 0 while `reqSizeInLb` keeps its
    // value, so the cache can come back at the same size when a device is added.
    if (pCache->delayedActionFlags & RCACHE__DELAYED_ACTION__FREE) {
        pCache->delayedActionFlags &= (UINT8)~RCACHE__DELAYED_ACTION__FREE;
        // There is no memory to give back, for example when the last device leaves before an
        // allocation succeeded. The count still has to go down, or the cache would look modified
        // for good.
        if (!pCache->bCreated) {
            pCache->asyncCount--;
            rcache_PublishUsable(pCache);
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p is already freed.\n", (void *)pCache);
            mosFastlock_Release(&pCache->fastlock);
            mosUmtRWLock_ReleaseWriteLock(&pCache->rwLock);
            return;
        }
        targetLb = 0;
    }
    // The resize runs without the fast lock. `asyncCount` is still raised, which keeps I/O out,
    // and the write lock keeps out a purge or another size change; flags set by other calls
    // meanwhile are picked up below.
    mosFastlock_Release(&pCache->fastlock);
    const Mos_RC rc = rcacheMd_ChangeSize(pCache->pCont, &pCache->md, targetLb);
    mosFastlock_Acquire(&pCache->fastlock);
    rcache_ApplySizeOutcome(pCache, targetLb, rc);
    rcache_NoteStateChange(pCache, prevState);
    // The order matters: this change stops counting first, then waiting actions may start and
    // raise the count again, and only then is `bUsable` published. Publishing earlier could let
    // I/O in just before the next change starts.
    pCache->asyncCount--;
    rcache_CheckDelayedActions(pCache);
    rcache_PublishUsable(pCache);
    mosFastlock_Release(&pCache->fastlock);
    mosUmtRWLock_ReleaseWriteLock(&pCache->rwLock);
    // Called after both locks are released. If the state did not change and no earlier report is
    // due, the send finds `bNotifNeeded` clear and returns without a message.
    rcache_UpdateRudOnCacheState(pCache);
}

// Fast lock held for both.
static void rcache_PurgeIntrn(PCache pCache)
{
    // Counted under the fast lock before the uthread exists, so the cache is unusable from here
    // on, however late the uthread gets to run.
    pCache->asyncCount++;
    rcache_PublishUsable(pCache);
    rcache_StartUmt(rcache_PurgeAsync, pCache, MOS_UMT_CLASS_TYPE__TGT_RCACHE_PURGE);
}

static void rcache_ChangeSizeIntrn(PCache pCache)
{
    pCache->asyncCount++;
    rcache_PublishUsable(pCache);
    rcache_StartUmt(rcache_ChangeSizeAsync, pCache, MOS_UMT_CLASS_TYPE__TGT_RCACHE_CHANGE_SIZE);
}

static void rcache_CheckDelayedActions(PCache pCache)
{
    // Someone is still in flight, possibly an operation that is just backing out. Its rcache_Leave
    // will bring the count to 0 and run this check again.
    if (__atomic_load_n(&pCache->inProgCount, __ATOMIC_SEQ_CST) != 0) {
        return;
    }
    // The flags are not cleared here; each uthread clears its own when it runs. Until then
    // `asyncCount` is above 0, which is what stops rcache_Leave from starting the same action
    // twice.
    if (pCache->delayedActionFlags & RCACHE__DELAYED_ACTION__PURGE) {
        rcache_PurgeIntrn(pCache);
    }
    if (pCache->delayedActionFlags & RCACHE__DELAYED_ACTION__CHANGE_SIZE) {
        rcache_ChangeSizeIntrn(pCache);
    }
}

// A size change now, or when the I/O in flight or a running change is done.
// The change is marked before the I/O in flight is counted, so that no
// operation enters between the count and the start.
static void rcache_ResizeNowOrLater(PCache pCache, BOOL bWaitForModification)
{
    // Evaluated before the flag is set below, because that flag alone would make the cache count
    // as being modified.
    const BOOL bWait = bWaitForModification && rcache_IsBeingModified(pCache);
    const UINT8 prevFlags = pCache->delayedActionFlags;
    pCache->delayedActionFlags |= RCACHE__DELAYED_ACTION__CHANGE_SIZE;
    // A new size replaces a free that has not run yet. If the last device leaves while I/O is in
    // flight and another device is added before it drains, the pending change then allocates
    // `reqSizeInLb` instead of freeing.
    pCache->delayedActionFlags &= (UINT8)~RCACHE__DELAYED_ACTION__FREE;
    if (rcache_InFlight(pCache) != 0 || bWait) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p will change size to %d. (prog count %d)\n",
                  (void *)pCache, (int)pCache->reqSizeInLb, (int)rcache_InFlightNow(pCache));
    } else {
        // The change starts at once, so it must not also stay marked as waiting, or it would run a
        // second time. `bUsable` was published as 0 and stays so, since rcache_ChangeSizeIntrn
        // raises `asyncCount` before it publishes again.
        pCache->delayedActionFlags = prevFlags;
        rcache_ChangeSizeIntrn(pCache);
    }
}

// ---- Life ----------------------------------------------------------------------------------
void rcache_Init(PCache pCache, struct _Cont *pCont)
{
    // Zeroing sets the starting state: not created, not frozen, nothing in flight or pending, and
    // `bUsable` 0, so I/O is turned away until a size change has succeeded.
    memset(static_cast<void *>(pCache), 0, sizeof(*pCache));
    const BOOL bCreated = mosHash_Create(&pCache->devHash, RCACHE__DEV_HASH_BUCKETS, MOS_HASHING_METHOD__MODULO, 0,
                                         nullptr, nullptr, RCACHE__LOCK_ID);
    MOS_ASSERT_DESC(bCreated, "read-cache device hash not created");
    mosUmtRWLock_Init(&pCache->rwLock);
    mosUmtRWLock_Init(&pCache->rudNotifLock);
    mosFastlock_Create(&pCache->fastlock, RCACHE__LOCK_ID);
    rcacheMd_Init(&pCache->md);
    pCache->pCont = pCont;
    pCache->bEnable = TRUE;
    pCache->memAllocState = TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING;
    // Registered last here and unregistered first in rcache_Destroy, so the object is known only
    // while the locks and tables that rcache_Query reads exist.
    TGT_PROBO__REG_OBJ(rcacheObjType, &pCache->proboObj);
}

static void rcache_RemoveAllDevices(PCache pCache)
{
    // The ids are collected first and deleted afterwards, so the hash is not changed in the middle
    // of its enumeration. The records were allocated by rcache_AddDevice and belong to the cache,
    // so they are freed here.
    std::vector<UINT64> devIds;
    UINT64 key = 0;
    UINT64 data = 0;
    mosHash_EnumStart(&pCache->devHash);
    while (mosHash_EnumGetNextRecord(&pCache->devHash, FALSE, &key, &data)) {
        devIds.push_back(key);
    }
    mosHash_EnumStop(&pCache->devHash);
    for (UINT64 devId : devIds) {
        mos_MemFree(mosHash_GetRecordByKey(&pCache->devHash, devId, MOS_HASH_FLAGS__DELETE_RECORD, nullptr));
    }
}

// Takes no lock and waits for nothing, so the caller must have ended all I/O, uthreads and other
// calls on this cache before.
void rcache_Destroy(PCache pCache)
{
    TGT_PROBO__UNREG_OBJ(rcacheObjType, &pCache->proboObj);
    rcacheMd_Destroy(&pCache->md);
    rcache_RemoveAllDevices(pCache);
    mosHash_Delete(&pCache->devHash);
    mosFastlock_Destroy(&pCache->fastlock);
    mosUmtRWLock_Destroy(&pCache->rwLock);
    mosUmtRWLock_Destroy(&pCache->rudNotifLock);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p destroyed.\n", (void *)pCache);
}

// ---- Switches ------------------------------------------------------------------------------
Mos_RC rcache_EnableDisable(PCache pCache, BOOL bEnable)
{
    mosFastlock_Acquire(&pCache->fastlock);
    // Checked before the comparison below, so a call that would change nothing is also refused
    // while a purge or size change is waiting or running.
    if (rcache_IsBeingModified(pCache)) {
        mosFastlock_Release(&pCache->fastlock);
        return MOS_RC__RAMCACHE_WRONG_STATE;
    }
    if ((pCache->bEnable != 0) == (bEnable != 0)) {
        mosFastlock_Release(&pCache->fastlock);
        return MOS_RC__SUCCESS;
    }
    const TgtCacheMemAllocationState prevState = pCache->memAllocState;
    pCache->bEnable = bEnable ? TRUE : FALSE;
    if (bEnable) {
        pCache->memAllocState = TGT_CACHE_MEMORY_ALLOCATION_STATE__PENDING;
        // Without a device nothing is allocated. The state stays PENDING until rcache_AddDevice
        // brings the first one.
        if (rcache_NumDevices(pCache) != 0) {
            rcache_ResizeNowOrLater(pCache, FALSE);
        }
    } else {
        pCache->memAllocState = TGT_CACHE_MEMORY_ALLOCATION_STATE__RAMCACHE_DISABLED;
        if (pCache->bCreated) {
            // FREE on its own starts nothing; it tells rcache_ChangeSizeAsync to use size 0. If
            // I/O is in flight, CHANGE_SIZE is added as well, because that is the flag
            // rcache_CheckDelayedActions acts on once the I/O has drained.
            pCache->delayedActionFlags |= RCACHE__DELAYED_ACTION__FREE;
            if (rcache_InFlight(pCache) != 0) {
                pCache->delayedActionFlags |= RCACHE__DELAYED_ACTION__CHANGE_SIZE;
                MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p will be %s.\n", (void *)pCache, "freed");
            } else {
                rcache_ChangeSizeIntrn(pCache);
            }
        }
    }
    rcache_NoteStateChange(pCache, prevState);
    // Needed for the paths that neither start nor queue a size change, such as disabling a cache
    // that has no memory.
    rcache_PublishUsable(pCache);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p is %s.\n", (void *)pCache, bEnable ? "enabled" : "disabled");
    mosFastlock_Release(&pCache->fastlock);
    rcache_UpdateRudOnCacheState(pCache);
    return MOS_RC__SUCCESS;
}

Mos_RC rcache_FreezeUnfreeze(PCache pCache, BOOL bFreeze)
{
    mosFastlock_Acquire(&pCache->fastlock);
    if (rcache_IsBeingModified(pCache)) {
        mosFastlock_Release(&pCache->fastlock);
        return MOS_RC__RAMCACHE_WRONG_STATE;
    }
    if ((pCache->bFreeze != 0) != (bFreeze != 0)) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p is %s.\n", (void *)pCache, bFreeze ? "frozen" : "unfrozen");
    }
    // Nothing is published and no I/O is waited for: freezing keeps the cached data and its reads.
    // rcache_InsertData and rcache_IsCacheSkip read this flag on their own.
    pCache->bFreeze = bFreeze ? TRUE : FALSE;
    mosFastlock_Release(&pCache->fastlock);
    return MOS_RC__SUCCESS;
}

UINT64 rcache_CalcLimitInLb(UINT64 totalRamKb, UINT64 thresholdKb, UINT64 highPercent, UINT64 lowPercent)
{
    // Memory equal to the threshold already takes the high percentage; only less than the
    // threshold takes the low one.
    const UINT64 percent = totalRamKb < thresholdKb ? lowPercent : highPercent;
    // The factor 2 turns KB into LBs, two to the KB. With 1,000,000 KB of RAM and 10 percent the
    // limit is 1,000,000 * 2 * 10 / 100 = 200,000 LBs, or 100,000 KB. Multiplying before dividing
    // keeps the precision.
    return totalRamKb * 2 * percent / 100;
}

// A requested size: the command's (bRegistration FALSE: refused while frozen
// or being modified) or a registration's, which is kept whatever the
// switches say and waits for a running change.
static Mos_RC rcache_RequestSize(PCache pCache, UINT64 sizeInLb, BOOL bRegistration)
{
    // `reqSizeInLb` is a UINT32, so a larger value would be cut off when stored.
    if (sizeInLb > 0xFFFFFFFFull) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache size %lu LBs beyond 32-bit LBs.\n", sizeInLb);
        return MOS_RC__NO_RESOURCES;
    }
    // A size that is too small is raised to the minimum and not refused, so a request for 0 does
    // not free the cache.
    if (sizeInLb < RCACHE__MIN_CACHE_SIZE_IN_LB) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache size too small (%d LBs).\n", (int)sizeInLb);
        sizeInLb = RCACHE__MIN_CACHE_SIZE_IN_LB;
    }
    UINT64 totalRamKb = 0;
    // Asked for before the fast lock is taken. A failure is only looked at further down, so a
    // request for the current size still succeeds when the RAM size is unknown.
    const Mos_RC ramRc = mos_GetNodeTotalRam(&totalRamKb);
    mosFastlock_Acquire(&pCache->fastlock);
    Mos_RC rc = MOS_RC__SUCCESS;
    // Used for the trace message only; the limit itself comes from rcache_CalcLimitInLb, which
    // makes the same choice between the two percentages.
    const UINT64 percent = totalRamKb < tgtInitParam_G.ramcacheHostMemoryThershold
                               ? tgtInitParam_G.ramcacheAllowedLowMemoryPercentage
                               : tgtInitParam_G.ramcacheAllowedHighMemoryPercentage;
    const UINT64 limitLb = rcache_CalcLimitInLb(totalRamKb, tgtInitParam_G.ramcacheHostMemoryThershold,
                                                tgtInitParam_G.ramcacheAllowedHighMemoryPercentage,
                                                tgtInitParam_G.ramcacheAllowedLowMemoryPercentage);
    if (!bRegistration && pCache->bFreeze) {
        rc = MOS_RC__RAMCACHE_IS_FROZEN;
    } else if (sizeInLb == pCache->reqSizeInLb) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p already with size %d LBs.\n", (void *)pCache,
                  (int)sizeInLb);
    } else if (!bRegistration && rcache_IsBeingModified(pCache)) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p is being modified(%d) \n", (void *)pCache,
                  (int)pCache->delayedActionFlags);
        rc = MOS_RC__RAMCACHE_WRONG_STATE;
    } else if (ramRc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Error getting node total ram size\n");
        rc = MOS_RC__ERROR;
    } else if (sizeInLb > limitLb) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW,
                  "New cache size %u Lb exceeds allowed limit %u Lb nodeTotalRam %lu percentage %u\n",
                  (UINT32)sizeInLb, (UINT32)limitLb, totalRamKb, (UINT32)percent);
        rc = MOS_RC__NO_RESOURCES;
    } else {
        // Success means that the request was accepted. The memory is allocated later by a uthread,
        // and a failure there shows up in `memAllocState`, not in this return code.
        pCache->reqSizeInLb = (UINT32)sizeInLb;
        if (pCache->bEnable && rcache_NumDevices(pCache) != 0) {
            // A command got here only with no change waiting or running, so it has none to wait
            // for; a registration may arrive during one and then queues behind it.
            rcache_ResizeNowOrLater(pCache, bRegistration);
        } else {
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW,
                      "Cache %p is either disabled or has no devices, changing the requested size property without "
                      "allocation. \n",
                      (void *)pCache);
        }
    }
    mosFastlock_Release(&pCache->fastlock);
    return rc;
}

Mos_RC rcache_ChangeSize(PCache pCache, UINT64 sizeInLb)
{
    return rcache_RequestSize(pCache, sizeInLb, FALSE);
}

Mos_RC rcache_Purge(PCache pCache)
{
    mosFastlock_Acquire(&pCache->fastlock);
    Mos_RC rc = MOS_RC__SUCCESS;
    // Nothing is cached, so there is nothing to purge and the call succeeds, even if the cache is
    // disabled or frozen.
    if (!pCache->bCreated) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p has not been created yet \n", (void *)pCache);
    } else if (!pCache->bEnable || pCache->bFreeze || rcache_IsBeingModified(pCache)) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p is %s\n", (void *)pCache,
                  pCache->bFreeze && pCache->bEnable && !rcache_IsBeingModified(pCache) ? "frozen"
                                                                                        : rcache_StateText(pCache));
        rc = MOS_RC__RAMCACHE_WRONG_STATE;
    } else {
        // Marked before the I/O in flight is counted: see rcache_ResizeNowOrLater.
        pCache->delayedActionFlags |= RCACHE__DELAYED_ACTION__PURGE;
        if (rcache_InFlight(pCache) != 0) {
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p will be purged.\n", (void *)pCache);
        } else {
            // The purge starts now, so the waiting mark comes off; rcache_PurgeIntrn raises
            // `asyncCount` before publishing, which keeps the cache unusable in between.
            pCache->delayedActionFlags &= (UINT8)~RCACHE__DELAYED_ACTION__PURGE;
            rcache_PurgeIntrn(pCache);
        }
    }
    mosFastlock_Release(&pCache->fastlock);
    return rc;
}

// A registration keeps all three settings: the size goes in before the
// freeze (a frozen cache refuses size changes), and neither waits for the
// state machine's consent.
void rcache_UpdateState(PCache pCache, BOOL bEnabled, BOOL bFrozen, UINT64 cacheSizeInLb)
{
    (void)rcache_EnableDisable(pCache, bEnabled);
    (void)rcache_RequestSize(pCache, cacheSizeInLb, TRUE);
    mosFastlock_Acquire(&pCache->fastlock);
    pCache->bFreeze = bFrozen ? TRUE : FALSE;
    // Set even if the allocation state did not change, so that a registration always leads to a
    // report of the current state.
    pCache->bNotifNeeded = TRUE;
    pCache->rudNotifCounter++;
    mosFastlock_Release(&pCache->fastlock);
    rcache_UpdateRudOnCacheState(pCache);
}

// ---- Devices -------------------------------------------------------------------------------
void rcache_AddDevice(PCache pCache, UINT64 devId, BOOL bReconfigInProgress)
{
    // Allocated before the fast lock is taken, which keeps the allocation out of the locked
    // section. If the device is already known, the record is not needed and is freed again.
    MosHash_Record *pRecord = static_cast<MosHash_Record *>(MOS_MEM_CALLOC(sizeof(MosHash_Record)));
    mosFastlock_Acquire(&pCache->fastlock);
    if (mosHash_ContainsKey(&pCache->devHash, devId)) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Device 0x%lx already uses cache %p.\n", devId, (void *)pCache);
        mosFastlock_Release(&pCache->fastlock);
        mos_MemFree(pRecord);
        return;
    }
    mosHash_Add(&pCache->devHash, pRecord, devId, 0);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Device 0x%lx was added to use cache %p.\n", devId, (void *)pCache);
    // Only the first device brings the memory in; later ones share it. During a reconfiguration
    // the allocation is left to rcache_ReconfDone, so the cache is not sized before the new
    // settings are complete.
    if (rcache_NumDevices(pCache) == 1 && pCache->bEnable && !bReconfigInProgress) {
        rcache_ResizeNowOrLater(pCache, TRUE);
    }
    mosFastlock_Release(&pCache->fastlock);
}

void rcache_RemoveDevice(PCache pCache, UINT64 devId)
{
    mosFastlock_Acquire(&pCache->fastlock);
    MosHash_Record *pRecord = mosHash_GetRecordByKey(&pCache->devHash, devId, MOS_HASH_FLAGS__DELETE_RECORD, nullptr);
    if (pRecord != nullptr) {
        // The hash no longer holds the device here, so a count of 0 means that the last one has
        // just left. A disabled cache is passed over, as disabling it has already asked for the
        // free.
        if (pCache->bEnable && rcache_NumDevices(pCache) == 0) {
            // Has to be read before the next line, since setting the flags makes this test true in
            // every case.
            const BOOL bModified = rcache_IsBeingModified(pCache);
            pCache->delayedActionFlags |= RCACHE__DELAYED_ACTION__FREE | RCACHE__DELAYED_ACTION__CHANGE_SIZE;
            if (rcache_InFlight(pCache) != 0 || bModified) {
                MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p will be freed. (prog count %d)\n",
                          (void *)pCache, (int)rcache_InFlightNow(pCache));
            } else {
                // FREE stays set on purpose: it is what makes the uthread started here resize to 0
                // instead of to `reqSizeInLb`.
                pCache->delayedActionFlags &= (UINT8)~RCACHE__DELAYED_ACTION__CHANGE_SIZE;
                rcache_ChangeSizeIntrn(pCache);
            }
        }
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Device 0x%lx was removed from using cache %p.\n", devId,
                  (void *)pCache);
    }
    mosFastlock_Release(&pCache->fastlock);
    mos_MemFree(pRecord);
}

void rcache_ReconfDone(PCache pCache)
{
    mosFastlock_Acquire(&pCache->fastlock);
    // Makes up for the allocation that rcache_AddDevice left out during the reconfiguration. With
    // a matching size already in place nothing is done, which keeps the cached data.
    if (!rcache_IsBeingModified(pCache) && pCache->bEnable && rcache_NumDevices(pCache) != 0) {
        if (pCache->bCreated && pCache->sizeInLb == pCache->reqSizeInLb) {
            MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_LOW, "Cache %p already with size %d LBs.\n", (void *)pCache,
                      (int)pCache->sizeInLb);
        } else {
            rcache_ResizeNowOrLater(pCache, FALSE);
        }
    }
    mosFastlock_Release(&pCache->fastlock);
}

// ---- Report --------------------------------------------------------------------------------
void rcache_SendCacheStateToRud(PCache pCache)
{
    // Lets one report out at a time and is held across the send, so states reach the RUD in order.
    // It is taken before the fast lock, which is released during the send so that other calls are
    // not held up.
    mosUmtRWLock_AcquireWriteLock(&pCache->rudNotifLock);
    mosFastlock_Acquire(&pCache->fastlock);
    if (!pCache->bNotifNeeded) {
        mosFastlock_Release(&pCache->fastlock);
        mosUmtRWLock_ReleaseWriteLock(&pCache->rudNotifLock);
        return;
    }
    // The counter and the state are sampled under the same lock. If the counter is 5 here and a
    // change raises it to 6 during the send, the flag stays set and the newer state is still due.
    const UINT64 counter = pCache->rudNotifCounter;
    RudTgtReq_UpdateTgtState rec;
    rec.tgtId = cont_GetTgtId(pCache->pCont);
    rec.cacheMemState = pCache->memAllocState;
    MOS_TRACE(MOS_COMP_TGT_RCACHE, tgtInitParam_G.bDit ? MOS_FREQ_MED : MOS_FREQ_HIGH,
              "Tgt %lx cache memory state: %s%s\n", rec.tgtId, rcache_MemAllocStateStr(rec.cacheMemState),
              tgtInitParam_G.bDit ? " (dit)" : "");
    mosFastlock_Release(&pCache->fastlock);
    const Mos_RC rc =
        contRud_SendRequest(pCache->pCont, RUD_MSG_TYPE__UPDATE_TGT_STATE, RCACHE__RUD_NOTIF_GROUP, &rec, sizeof(rec));
    mosFastlock_Acquire(&pCache->fastlock);
    if (rc == MOS_RC__SUCCESS) {
        // A reply to an older state leaves a newer report pending.
        if (pCache->rudNotifCounter == counter) {
            pCache->bNotifNeeded = FALSE;
        }
    } else {
        // `bNotifNeeded` stays set after a failure, so the next call to this function sends the
        // state that is current then.
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_MED, "Failed to send cache memory state notification\n");
    }
    mosFastlock_Release(&pCache->fastlock);
    mosUmtRWLock_ReleaseWriteLock(&pCache->rudNotifLock);
}

void rcache_GetCounters(PCache pCache, RudTgtRsp_RAMCacheCounters *pCounters)
{
    memset(pCounters, 0, sizeof(*pCounters));
    mosFastlock_Acquire(&pCache->fastlock);
    // This is the requested size and not the allocated one, so it keeps its value while the cache
    // is disabled or freed. Two LBs make one KB, here and in the fields below.
    pCounters->totalSizeInKB = pCache->reqSizeInLb / 2;
    pCounters->skipCountLargeIo = pCache->counters.skipCountLargeIo;
    pCounters->skipCountUnaligned4kbIo = pCache->counters.skipCountUnaligned4kbIo;
    mosFastlock_Release(&pCache->fastlock);
    const Rcache_UdCounters &ud = pCache->md.ud.counters;
    pCounters->sizeInUseInKB = ud.sizeInUseInLb / 2;
    pCounters->bigBlockEvictionSizeCountInKB = ud.bigBlockEvictionCountInLb / 2;
    pCounters->bigBlockEvictionCount = ud.bigBlockEvictionCount;
    pCounters->entryEvictionSizeCountInKB = ud.entryEvictionCountInLb / 2;
    pCounters->entryEvictionCount = ud.entryEvictionCount;
    pCounters->noEvictionCount = ud.noEvictionCount;
    pCounters->skipCountCacheAllBusy = ud.skipCountCacheAllBusy;
    // The `md` counters have a lock of their own, taken after the cache's fast lock is released.
    // The groups are read one after the other, so the result is not a single snapshot.
    mosFastlock_Acquire(&pCache->md.fastlock);
    for (UINT32 cls = 0; cls < RCACHE_MD__NUM_SIZE_CLASSES; cls++) {
        pCounters->entryCount[cls] = pCache->md.counters.entryCount[cls];
        pCounters->totalEntryCount[cls] = pCache->md.counters.totalEntryCount[cls];
    }
    mosFastlock_Release(&pCache->md.fastlock);
}

void rcache_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    // `proboObj` is embedded in Cache, so the cache is found from the address of that member.
    PCache pCache = MOS_START_OF_STRUCT(pObj, Cache, proboObj);
    RcacheQuery *pQuery = static_cast<RcacheQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    RudTgtRsp_RAMCacheCounters counters;
    rcache_GetCounters(pCache, &counters);
    {
        MosFastlockGuard guard(&pCache->fastlock);
        pQuery->bDisabled = pCache->bEnable ? FALSE : TRUE;
        pQuery->bFrozen = pCache->bFreeze;
        pQuery->memoryAllocState = (UINT8)pCache->memAllocState;
    }
    pQuery->sizeInKb = counters.totalSizeInKB;
    pQuery->sizeInUseInKb = counters.sizeInUseInKB;
    pQuery->entryEvictionCountInKb = counters.entryEvictionSizeCountInKB;
    pQuery->entryEvictionCount = counters.entryEvictionCount;
    pQuery->bigBlockEvictionCountInKb = counters.bigBlockEvictionSizeCountInKB;
    pQuery->bigBlockEvictionCount = counters.bigBlockEvictionCount;
    pQuery->noEvictionCount = counters.noEvictionCount;
    pQuery->skipCountLargeIo = counters.skipCountLargeIo;
    pQuery->skipCountUnaligned4kbIo = counters.skipCountUnaligned4kbIo;
    pQuery->skipCountCacheAllBusy = counters.skipCountCacheAllBusy;
    // The length is that of the destination array, so the two structures must keep the same size
    // classes and element types.
    memcpy(pQuery->entryCount, counters.entryCount, sizeof(pQuery->entryCount));
    memcpy(pQuery->totalEntryCount, counters.totalEntryCount, sizeof(pQuery->totalEntryCount));
    {
        MosFastlockGuard guard(&pCache->md.fastlock);
        pQuery->mdEntryEvictionCount = pCache->md.counters.mdEntryEvictionCount;
        pQuery->inProgressCountInKb = pCache->md.counters.inProgressCountInLb / 2;
    }
    // The pool exists only once it has been created; otherwise the field keeps the 0 from the
    // memset.
    if (pCache->md.dif.bPoolCreated) {
        pQuery->freeCountDIFCoalescePool = mosMemPool_GetNumOfFreeEntries(&pCache->md.dif.t10DifHitCoaleceBufferPool);
    }
}

const CHAR_A *rcache_GetSelfTestCmdDesc(UINT32 cmd)
{
    return cmd == TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO ? "Verify all RefCount are 0" : "Last";
}

Mos_RC rcache_SelfTest(PCache pCache, UINT32 cmd)
{
    if (cmd != TGT_RCACHE_SELF_TEST_CMD__ALL_REF_COUNT_ZERO) {
        return MOS_RC__INVALID;
    }
    return rcacheUd_SelfTest(&pCache->md.ud, cmd);
}

void rcache_AssertValid(PCache pCache)
{
    rcacheDif_AssertValid(&pCache->md.dif);
    rcacheNetBuf_AssertValid(cont_GetCachePrimary(pCache->pCont));
    rcacheNetBuf_AssertValid(cont_GetCacheSecondary(pCache->pCont));
}

// ---- Data path -----------------------------------------------------------------------------
BOOL rcache_IsCacheSkip(PCache pCache, UINT32 sizeInLbs, UINT64 offsetInLbs, BOOL bWrite)
{
    // The answer is only a hint, since nothing is counted in flight here. The cache can become
    // unusable right after, and rcache_AllocBuffer or rcache_RetrieveData then fail on their own
    // check.
    const BOOL bUsable = __atomic_load_n(&pCache->bUsable, __ATOMIC_ACQUIRE) != 0;
    const BOOL bFrozen = __atomic_load_n(&pCache->bFreeze, __ATOMIC_ACQUIRE);
    if (!bUsable) {
        return TRUE;
    }
    // A frozen cache takes no new data, but reads go on, as they may hit what is already there.
    // Neither this skip nor the one above is counted.
    if (bWrite && bFrozen) {
        return TRUE;
    }
    UINT32 *pLarge = &pCache->counters.skipCountLargeIo;
    if (sizeInLbs > RCACHE__MAX_IO_IN_LB) {
        __atomic_add_fetch(pLarge, 1, __ATOMIC_RELAXED);
        return TRUE;
    }
    // Writes must cover whole pages, in offset as well as length. An unaligned read is allowed,
    // because it can be served from the pages around it.
    const BOOL bAligned = sizeInLbs % RCACHE__PAGE_SIZE_IN_LB == 0 && offsetInLbs % RCACHE__PAGE_SIZE_IN_LB == 0;
    if (bWrite) {
        if (!bAligned) {
            __atomic_add_fetch(&pCache->counters.skipCountUnaligned4kbIo, 1, __ATOMIC_RELAXED);
            return TRUE;
        }
        return FALSE;
    }
    // Rounds the read out to whole pages. With pages of 8 LBs, offset 4 and size 256 give first 0
    // and end 267 / 8 * 8 = 264, so the span is 264 LBs. Against a limit of 256 this read is
    // skipped, though its own size would fit.
    const UINT64 first = offsetInLbs / RCACHE__PAGE_SIZE_IN_LB * RCACHE__PAGE_SIZE_IN_LB;
    const UINT64 end = (offsetInLbs + sizeInLbs + RCACHE__PAGE_SIZE_IN_LB - 1) / RCACHE__PAGE_SIZE_IN_LB *
                       RCACHE__PAGE_SIZE_IN_LB;
    if (offsetInLbs % RCACHE__PAGE_SIZE_IN_LB != 0 && end - first > RCACHE__MAX_IO_IN_LB) {
        __atomic_add_fetch(pLarge, 1, __ATOMIC_RELAXED);
        return TRUE;
    }
    return FALSE;
}

BOOL rcache_IsDeviceCached(PCache pCache, UINT64 devId)
{
    return mosHash_ContainsKey(&pCache->devHash, devId);
}

// Gives one operation in flight back. The last one out of a cache that is
// not usable runs the delayed actions; only while no purge or size change
// runs, as an operation that backed out may be the last one out of a cache
// being modified.
static void rcache_Leave(PCache pCache)
{
    const UINT32 before = __atomic_fetch_sub(&pCache->inProgCount, 1, __ATOMIC_SEQ_CST);
    MOS_ASSERT_DESC(before > 0, "read-cache operations in flight below 0");
    // The common case ends here without a lock: others are still in flight, or the cache is usable
    // and so has nothing waiting.
    if (before != 1 || __atomic_load_n(&pCache->bUsable, __ATOMIC_SEQ_CST) != 0) {
        return;
    }
    mosFastlock_Acquire(&pCache->fastlock);
    if (pCache->asyncCount == 0) {
        rcache_CheckDelayedActions(pCache);
    }
    mosFastlock_Release(&pCache->fastlock);
}

// Takes one operation in flight when the cache is usable.
static Mos_RC rcache_EnterUsable(PCache pCache, const CHAR_A *pWhat)
{
    // Counted first and checked second. The other way round, a size change could see no I/O in
    // flight between the check and the count and start while this operation goes on.
    __atomic_add_fetch(&pCache->inProgCount, 1, __ATOMIC_SEQ_CST);
    if (MOS_LIKELY(__atomic_load_n(&pCache->bUsable, __ATOMIC_SEQ_CST) != 0)) {
        return MOS_RC__SUCCESS;
    }
    // Given back through rcache_Leave and not by a plain decrement, because this failed attempt
    // may be the last one out and then has to start the waiting actions.
    rcache_Leave(pCache);
    mosFastlock_Acquire(&pCache->fastlock);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "%s failed: cache %p is %s\n", pWhat, (void *)pCache,
              rcache_StateText(pCache));
    mosFastlock_Release(&pCache->fastlock);
    return MOS_RC__NOT_READY;
}

// On success the operation stays counted in flight until rcache_FreeBuffer, so each buffer must be
// freed once or the cache can no longer be purged or resized. On failure nothing stays counted and
// `*ppDifBuf` is not written.
PUINT8 rcache_AllocBuffer(PCache pCache, UINT32 sizeInLb, PUINT8 *ppDifBuf)
{
    if (rcache_EnterUsable(pCache, "Alloc Buffer") != MOS_RC__SUCCESS) {
        return nullptr;
    }
    PUINT8 pBuf = rcacheMd_AllocBuffer(&pCache->md, sizeInLb);
    if (pBuf == nullptr) {
        rcache_Leave(pCache);
        return nullptr;
    }
    *ppDifBuf = rcacheMd_GetDifPtr(&pCache->md, pBuf);
    MOS_TRACE(MOS_COMP_T10DIF, MOS_FREQ_HIGH, "(T10DIF) RCache allocating buffer: pData=%p, pDIF=%p\n", (void *)pBuf,
              (void *)*ppDifBuf);
    return pBuf;
}

void rcache_FreeBuffer(PCache pCache, PUINT8 pBuffer, UINT32 sizeInLb, BOOL bEntireBuffer)
{
    MOS_ASSERT_DESC(pBuffer != nullptr, "freeing no cache buffer");
    (void)rcacheMd_FreeBuffer(&pCache->md, pBuffer, sizeInLb, bEntireBuffer);
    // Must follow the free: once the count drops to 0 a purge or resize may start, and the buffer
    // has to be back in `md` by then.
    rcache_Leave(pCache);
}

Mos_RC rcache_InsertData(PCache pCache, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb, PUINT8 pBuffer,
                         BOOL bT10Dif, BOOL bIsObfuscated)
{
    // Freezing may come after the buffer was allocated, so it is checked again here. Whatever this
    // function returns, the caller still holds the buffer's count; only rcache_FreeBuffer gives it
    // back.
    if (__atomic_load_n(&pCache->bFreeze, __ATOMIC_ACQUIRE)) {
        MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "Insert data failed: cache %p is frozen\n", (void *)pCache);
        return MOS_RC__NOT_READY;
    }
    if (!rcache_IsDeviceCached(pCache, devId)) {
        return MOS_RC__TGT_DEVICE_NOT_FOUND;
    }
    MOS_ASSERT_DESC(pBuffer != nullptr, "inserting no cache buffer");
    // Does not enter the cache itself. It relies on the count that rcache_AllocBuffer took for
    // `pBuffer`, which keeps purges and size changes waiting.
    const Mos_RC rc = rcacheMd_InsertData(&pCache->md, devId, devGenNum, lba, sizeInLb, pBuffer, bT10Dif, bIsObfuscated);
    MOS_TRACE(MOS_COMP_TGT_RCACHE, MOS_FREQ_HIGH, "cache %p, Device 0x%lx, LBA %lu, size In LBs %d, buffer %p. %s\n",
              (void *)pCache, devId, lba, (int)sizeInLb, (void *)pBuffer, rc == MOS_RC__SUCCESS ? "Success" : "Failure");
    return rc;
}

Mos_RC rcache_RetrieveData(PCache pCache, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                           UINT64 obfuscationKey, NetSmallIov *pIov, NetSmallIov *pIovDif, RdIoFlags rdIoFlags,
                           BOOL *pbIsCoalesced)
{
    if (!rcache_IsDeviceCached(pCache, devId)) {
        return MOS_RC__TGT_DEVICE_NOT_FOUND;
    }
    Mos_RC rc = rcache_EnterUsable(pCache, "Retrieve data");
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    rc = rcacheMd_RetrieveData(&pCache->md, devId, devGenNum, lba, sizeInLb, obfuscationKey, pIov, pIovDif, rdIoFlags,
                               pbIsCoalesced);
    // Only a hit stays in flight, because `pIov` then refers to cache memory;
    // rcache_CompleteBufferUsage ends it. A failed lookup is given back here and must not be
    // completed by the caller.
    if (rc != MOS_RC__SUCCESS) {
        rcache_Leave(pCache);
    }
    return rc;
}

Mos_RC rcache_CompleteBufferUsage(PCache pCache, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb,
                                  NetSmallIov *pIov)
{
    MOS_ASSERT_DESC(pIov != nullptr, "completing no slices");
    // The slices are released before the operation leaves, as leaving may let a purge or size
    // change start on the same memory.
    rcacheMd_CompleteBufferUsage(&pCache->md, devId, devGenNum, lba, sizeInLb, pIov);
    rcache_Leave(pCache);
    return MOS_RC__SUCCESS;
}

// Works on a frozen cache too, and has to: writes pass such a cache by while reads may still hit
// it, so old data must be dropped. On an unusable cache it returns NOT_READY and touches no entry.
Mos_RC rcache_Invalidate(PCache pCache, UINT64 devId, UINT16 devGenNum, UINT64 lba, UINT32 sizeInLb)
{
    if (!rcache_IsDeviceCached(pCache, devId)) {
        return MOS_RC__TGT_DEVICE_NOT_FOUND;
    }
    const Mos_RC rc = rcache_EnterUsable(pCache, "Invalidate");
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Widened to whole pages, so a write to part of a page drops the whole page. With pages of 8
    // LBs, lba 7 and size 2 give first 0 and end 16 / 8 * 8 = 16, which drops both pages touched.
    const UINT64 first = lba / RCACHE__PAGE_SIZE_IN_LB * RCACHE__PAGE_SIZE_IN_LB;
    const UINT64 end = (lba + sizeInLb + RCACHE__PAGE_SIZE_IN_LB - 1) / RCACHE__PAGE_SIZE_IN_LB * RCACHE__PAGE_SIZE_IN_LB;
    rcacheMd_Invalidate(&pCache->md, devId, devGenNum, first, (UINT32)(end - first));
    rcache_Leave(pCache);
    return MOS_RC__SUCCESS;
}

void rcache_FreeT10DifCoalesceBuffer(PCache pCache, PUINT8 pDifBuf)
{
    rcacheDif_FreeT10DifBufReadHitCoalescing(&pCache->md.dif, pDifBuf);
}

BOOL rcache_IsT10DifCoalesceUsed(PCache pCache)
{
    return rcacheDif_IsT10DifCoalesceUsed(&pCache->md.dif);
}

// Adds the part of `pSrc` that starts `skip` bytes in and is `bytes` long to `pDst`. No data is
// copied: the new slices point into the same memory, which must outlive them. If `pSrc` ends
// early, fewer bytes are added and nothing is reported.
void rcacheIov_AddRange(NetSmallIov *pDst, NetSmallIov *pSrc, size_t skip, size_t bytes, UINT32 bufType)
{
    for (UINT32 i = 0; i < pSrc->numOfUsedBuffers && bytes != 0; i++) {
        const NetIovBuf *pBuf = netIov_lGet(pSrc, i);
        // Passes over slices that lie wholly before the range, and over empty ones as well, since
        // 0 >= 0 holds once `skip` is used up.
        if (skip >= pBuf->iov_len) {
            skip -= pBuf->iov_len;
            continue;
        }
        // Takes the rest of this slice or of the range, whichever is shorter. With two slices of
        // 4096 bytes, skip 4000 and bytes 200, the first gives 96 bytes from offset 4000 and the
        // second gives 104 from offset 0.
        const size_t take = pBuf->iov_len - skip < bytes ? pBuf->iov_len - skip : bytes;
        netIov_AddBuffer(pDst, static_cast<UINT8 *>(pBuf->iov_base) + skip, (UINT32)take,
                         bufType == RCACHE__IOV_KEEP_TYPE ? (UINT32)pSrc->bufType[i] : bufType);
        bytes -= take;
        skip = 0;
    }
}
