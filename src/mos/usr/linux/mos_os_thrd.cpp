/*
 * Starts, tracks and ends OS threads, and keeps counters for each of them. mosOsThrdLayer_Create
 * must run first: it fixes the CPU mask and sets up the lock and the debug queries. A new thread
 * enters mosOsThrd_ThreadMain, points its thread-local pointer at its own record, joins the active
 * list for as long as its body runs and undoes all this at the end. Counter updates go through
 * that pointer, while queries from other threads walk the list under its lock. The caller owns the
 * thread record and keeps it until mosOsThrd_Destroy has joined the thread.
 */
#include "usr/linux/mos_os_thrd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_numa.h"
#include "usr/mos_trace.h"
#include "usr/mos_utils.h"

typedef struct _MosOsThrd_Layer {
    MosObj_Type objType;             // running threads
    MosObj_Type layerObjType;        // the layer's own record
    Mos_CpuSet origCpuMask;          // inherited by every thread started here
    MosObj obj;                      // the layer, in layerObjType
    MosFastlock_Base activeListLock; // guards activeList
    GenericListAnchor activeList;    // running threads in start order
    // Set by Create and cleared by Destroy; starting a thread while it is FALSE is an assertion
    // failure.
    BOOL bInit;
} MosOsThrd_Layer;

#define MOS_OS_THRD__ACTIVE_LIST_LOCK_ID 31

static MosOsThrd_Layer mosOsThrdLayer_G;

// Threads this layer did not start count into this shared record.
static MosOsThrd thrdDummy_G;
// Never null, so the counter functions need no check: it points to the thread's own record while
// mosOsThrd_ThreadMain runs and to the shared one otherwise.
static thread_local MosOsThrd *pTlsThrd_G = &thrdDummy_G;
// A nesting depth rather than a flag, so an inner leave does not end an outer interrupt context.
static thread_local INT32 tlsIntrContext_G;
static thread_local void *pTlsAltStack_G;

static MosOsThrd *mosOsThrd_FromNode(GenericListNode *pNode)
{
    return MOS_START_OF_STRUCT(pNode, MosOsThrd, activeListNode);
}

// Counters of a started thread have one writer, its own thread; the
// placeholder record has many, so its updates are atomic additions. Readers
// on other threads see whole values either way.
static void mosOsThrd_AddToCounter(UINT64 *pCounter, INT64 delta)
{
    // A delta of -1 becomes the largest UINT64, and the addition wraps round to the right result:
    // 5 becomes 4.
    if (pTlsThrd_G == &thrdDummy_G) {
        __atomic_fetch_add(pCounter, (UINT64)delta, __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(pCounter, __atomic_load_n(pCounter, __ATOMIC_RELAXED) + (UINT64)delta, __ATOMIC_RELAXED);
    }
}

static UINT64 mosOsThrd_ReadCounter(const UINT64 *pCounter)
{
    return __atomic_load_n(pCounter, __ATOMIC_RELAXED);
}

static void mosOsThrd_FillAllCpus(Mos_CpuSet *pSet)
{
    CPU_ZERO(pSet);
    long numCpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (numCpus < 1) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Failed to get CPU mask. errno %d \n", errno);
        // One CPU rather than none, because the kernel refuses an empty mask.
        CPU_SET(0, pSet);
        return;
    }
    // Eight processors online set bits 0 to 7; the cap keeps the index within the layer's limit.
    long last = std::min<long>(numCpus, MOS_OS_THRD__MAX_CPUS);
    for (long cpu = 0; cpu < last; cpu++) {
        CPU_SET(cpu, pSet);
    }
}

void mosOsThrd_PrepareSetCpuMask(Mos_CpuSet *pSet)
{
    mosOsThrd_FillAllCpus(pSet);
}

void mos_PrepareSetCpuMask(Mos_CpuSet *pSet)
{
    mosOsThrd_FillAllCpus(pSet);
}

Mos_RC mos_GetCurThreadAffinity(Mos_CpuSet *pMask)
{
    int ret = pthread_getaffinity_np(pthread_self(), sizeof(*pMask), pMask);
    if (ret != 0) {
        // The call returns its error instead of setting errno; callers report errno.
        errno = ret;
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mos_SetProcessNumaAffinity(UINT64 numaNode, BOOL numaMemoryAffinity)
{
    if (!mosNuma_IsAvailable()) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Numa interface not available\n");
        return MOS_RC__ERROR;
    }
    INT32 maxNode = mosNuma_MaxNode();
    // Checked in 64 bits before the casts below: 4294967296 cast to UINT32 would pass as node 0.
    if (maxNode < 0 || numaNode > (UINT64)maxNode) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Numa node out of range %d\n", (int)numaNode);
        return MOS_RC__INVALID;
    }
    if (!mosNuma_RunOnNode((UINT32)numaNode)) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Error binding cpus to %d\n", (int)numaNode);
        return MOS_RC__ERROR;
    }
    // Memory is bound only after the processors were, so a failure above leaves the memory policy
    // unchanged.
    if (numaMemoryAffinity) {
        mosNuma_BindMemoryToNode((UINT32)numaNode);
    }
    return MOS_RC__SUCCESS;
}

// TRUE only when the whole value was written.
static BOOL mosOsThrd_WriteProcFile(const char *pFormat, const char *pValue, BOOL *pOpened)
{
    // Room enough: the longer path with a ten-digit process id takes 30 characters.
    char path[64];
    snprintf(path, sizeof(path), pFormat, (int)getpid());
    int fd = open(path, O_WRONLY);
    *pOpened = fd != -1;
    if (fd == -1) {
        return FALSE;
    }
    size_t len = strlen(pValue);
    ssize_t written = write(fd, pValue, len);
    // A failed close also makes the write count as failed. pOpened tells the caller apart a file
    // that could not be opened from one that refused the value.
    BOOL bClosed = close(fd) == 0;
    return written == (ssize_t)len && bClosed;
}

Mos_RC mos_ConfigProcessOomKiller(void)
{
    BOOL bOpened = FALSE;
    // A refused value here does not stop the second file from being tried, but a file that cannot
    // be opened ends the attempt at once. Success needs both values written.
    BOOL bAdjWritten = mosOsThrd_WriteProcFile("/proc/%d/oom_adj", "-16", &bOpened);
    if (!bOpened) {
        return MOS_RC__ERROR;
    }
    BOOL bScoreWritten = mosOsThrd_WriteProcFile("/proc/%d/oom_score_adj", "-999", &bOpened);
    if (!bOpened) {
        return MOS_RC__ERROR;
    }
    return (bAdjWritten && bScoreWritten) ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

// ---- Debug-query registration -------------------------------------------

static void mosOsThrd_ProboQuery(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pName;
    mosOsThrd_Query(MOS_START_OF_STRUCT(pObj, MosOsThrd, obj), (MosOsThrd_Query *)pData);
}

static void mosOsThrdLayer_ProboQuery(MosObj *pObj, const CHAR_A *pName, void *pData)
{
    (void)pObj;
    (void)pName;
    mosOsThrdLayer_Query((MosOsThrdLayer_Query *)pData);
}

// Registered once the active-list lock exists: the layer's query takes it.
static void mosOsThrdLayer_RegisterProbo(void)
{
    mosObjType_RegObjType(&mosOsThrdLayer_G.objType, mosOsThrd_ProboQuery, nullptr, PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD,
                          sizeof(MosOsThrd_Query));
    mosObjType_RegObjType(&mosOsThrdLayer_G.layerObjType, mosOsThrdLayer_ProboQuery, nullptr,
                          PROBO_EXPORTS_OBJ_TYPE__MOS_OS_THRD_LAYER, sizeof(MosOsThrdLayer_Query));
    // The layer's object is registered last because its type must exist first; unregistering goes
    // the opposite way.
    mosObjType_RegObj(&mosOsThrdLayer_G.layerObjType, &mosOsThrdLayer_G.obj, nullptr);
}

static void mosOsThrdLayer_UnregisterProbo(void)
{
    mosObjType_UnregObj(&mosOsThrdLayer_G.layerObjType, &mosOsThrdLayer_G.obj);
    mosObjType_UnregObjType(&mosOsThrdLayer_G.layerObjType);
    // Ends the process while a thread of this layer still runs its body.
    mosObjType_UnregObjType(&mosOsThrdLayer_G.objType);
}

Mos_RC mosOsThrdLayer_Create(const MosOsThrd_InitParams *pParams)
{
    // The active list gets no other set-up, so an all-zero anchor has to be a valid empty list.
    // Calling this while threads of the layer run would lose track of them.
    memset(&mosOsThrdLayer_G, 0, sizeof(mosOsThrdLayer_G));
    // The binding comes before the mask is read below, so origCpuMask holds the processors of the
    // chosen node and the threads started later stay on them.
    if (pParams != nullptr) {
        // A failed binding leaves the process where it was; it still runs.
        if (pParams->numaAffinity != MOS_OS_THRD__NO_NUMA_AFFINITY) {
            (void)mos_SetProcessNumaAffinity(pParams->numaAffinity, pParams->numaMemoryAffinity);
        }
        if (pParams->bConfigOomKiller) {
            (void)mos_ConfigProcessOomKiller();
        }
    }
    if (mos_GetCurThreadAffinity(&mosOsThrdLayer_G.origCpuMask) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW,
                  "Failed to get current affinity. errno %d.Setting default mask to all CPUs\n", errno);
        mosOsThrd_FillAllCpus(&mosOsThrdLayer_G.origCpuMask);
    }
    mosFastlock_CreateAdaptive(&mosOsThrdLayer_G.activeListLock, MOS_OS_THRD__ACTIVE_LIST_LOCK_ID);
    mosOsThrdLayer_G.bInit = TRUE;
    mosOsThrdLayer_RegisterProbo();
    return MOS_RC__SUCCESS;
}

void mosOsThrdLayer_Destroy(void)
{
    if (!mosOsThrdLayer_G.bInit) {
        return;
    }
    // The queries go first, since the layer's query takes the lock that is destroyed next.
    mosOsThrdLayer_UnregisterProbo();
    mosFastlock_Destroy(&mosOsThrdLayer_G.activeListLock);
    mosOsThrdLayer_G.bInit = FALSE;
}

Mos_RC mosOsThrdLayer_GetActiveThrdIDs(MosOsThrd_ID **ppIds, UINT32 *pNumOfThreads)
{
    // Held from reading the count to the end of the scan, so that no thread can join or leave and
    // the array fits the list exactly. The ids are a snapshot: a thread may have ended by the time
    // the caller uses them. The caller releases the array with mos_MemFree.
    MosFastlockGuard guard(&mosOsThrdLayer_G.activeListLock);
    UINT32 count = mosOsThrdLayer_G.activeList.counter;
    *ppIds = nullptr;
    *pNumOfThreads = 0;
    if (count == 0) {
        return MOS_RC__SUCCESS;
    }
    MosOsThrd_ID *pIds = (MosOsThrd_ID *)MOS_MEM_MALLOC_CAN_FAIL(sizeof(MosOsThrd_ID) * count);
    if (pIds == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    UINT32 index = 0;
    GenericListNode *pNode;
    MOS_DLIST__SCAN_FORWARD(&mosOsThrdLayer_G.activeList, pNode) {
        pIds[index++] = mosOsThrd_FromNode(pNode)->tid;
    }
    *ppIds = pIds;
    *pNumOfThreads = count;
    return MOS_RC__SUCCESS;
}

void mosOsThrdLayer_Query(MosOsThrdLayer_Query *pQuery)
{
    memset(pQuery, 0, sizeof(*pQuery));
    MosFastlockGuard guard(&mosOsThrdLayer_G.activeListLock);
    GenericListNode *pNode;
    MOS_DLIST__SCAN_FORWARD(&mosOsThrdLayer_G.activeList, pNode) {
        const MosOsThrd *pThrd = mosOsThrd_FromNode(pNode);
        // A wait adds 1 when it begins and takes 1 off when it ends, so these sums are the waits
        // in progress. Threads that have ended, and those counted in the shared record, are not
        // included.
        pQuery->yielders += mosOsThrd_ReadCounter(&pThrd->umtWaits[MOS_OS_THRD__UMT_WAIT_TYPE__YIELD]);
        pQuery->readWaiters += mosOsThrd_ReadCounter(&pThrd->umtWaits[MOS_OS_THRD__UMT_WAIT_TYPE__READER]);
        pQuery->writeWaiters += mosOsThrd_ReadCounter(&pThrd->umtWaits[MOS_OS_THRD__UMT_WAIT_TYPE__WRITER]);
        pQuery->eventWaiters += mosOsThrd_ReadCounter(&pThrd->umtWaits[MOS_OS_THRD__UMT_WAIT_TYPE__EVENT]);
        pQuery->condWaiters += mosOsThrd_ReadCounter(&pThrd->umtWaits[MOS_OS_THRD__UMT_WAIT_TYPE__COND]);
        pQuery->mallocs += mosOsThrd_ReadCounter(&pThrd->numMallocs);
    }
}

void mosOsThrd_Query(const MosOsThrd *pThrd, MosOsThrd_Query *pQuery)
{
    pQuery->tid = (UINT64)pThrd->tid;
    pQuery->numLocksAcquires = mosOsThrd_ReadCounter(&pThrd->numLocksAcquires);
    pQuery->numLocksContentions = mosOsThrd_ReadCounter(&pThrd->numLocksContentions);
    // Signed, because a thread that frees blocks allocated elsewhere goes below zero.
    pQuery->numMallocs = (INT64)mosOsThrd_ReadCounter(&pThrd->numMallocs);
}

// Undoes the start-up of a thread when its body ends, also when the body
// leaves through mosOsThrd_ExitCurThrd (the unwinding runs this destructor).
class MosOsThrd_RunningGuard {
public:
    explicit MosOsThrd_RunningGuard(MosOsThrd *pThrd) : pThrd_(pThrd)
    {
        // The thread becomes visible to queries from here on, which is why its tid and contention
        // context are set up before the guard is built.
        mosObjType_RegObj(&mosOsThrdLayer_G.objType, &pThrd_->obj, nullptr);
        {
            MosFastlockGuard guard(&mosOsThrdLayer_G.activeListLock);
            MOS_DLIST__ADD_NODE_AT_TAIL(&mosOsThrdLayer_G.activeList, &pThrd_->activeListNode);
        }
        mosUmt_InitAltStack();
    }
    ~MosOsThrd_RunningGuard()
    {
        mosUmt_DestroyAltStack();
        {
            // Off the list before the thread ends: once it is joined, the owner may reuse the
            // record, and a scan would then follow a dead node.
            MosFastlockGuard guard(&mosOsThrdLayer_G.activeListLock);
            MOS_DLIST__REMOVE_NODE(&mosOsThrdLayer_G.activeList, &pThrd_->activeListNode);
        }
        mosObjType_UnregObj(&mosOsThrdLayer_G.objType, &pThrd_->obj);
        // Created in mosOsThrd_ThreadMain but destroyed here, so that it is also released when the
        // body leaves early. The pointer is cleared because mosOsThrd_GetContentionCtx hands it
        // out.
        MosContention_ThreadCtxDestroy(pThrd_->pContCtx);
        pThrd_->pContCtx = nullptr;
    }
    // A copy would undo the same start-up twice.
    MosOsThrd_RunningGuard(const MosOsThrd_RunningGuard &) = delete;
    MosOsThrd_RunningGuard &operator=(const MosOsThrd_RunningGuard &) = delete;

private:
    MosOsThrd *pThrd_;
};

static void *mosOsThrd_ThreadMain(void *pArg)
{
    MosOsThrd *pThrd = (MosOsThrd *)pArg;
    MOS_ASSERT(pTlsThrd_G == &thrdDummy_G);
    // Done before any other set-up, so that what the thread allocates or locks from here on counts
    // in its own record.
    pTlsThrd_G = pThrd;
    // The thread writes its own id, so the record holds 0 until it has run this far.
    pThrd->tid = mosOsThrd_GetCurThrdID();
    if (pThrd->name[0] != '\0') {
        // Only a name longer than the kernel takes can be refused; it was cut.
        (void)pthread_setname_np(pthread_self(), pThrd->name);
    }
    Mos_RC rc = MosContention_ThreadCtxCreate(&pThrd->pContCtx);
    MOS_ASSERT(rc == MOS_RC__SUCCESS);
    {
        // The inner block makes the destructor run before the pointer goes back to the shared
        // record, so the clean-up still counts for this thread.
        MosOsThrd_RunningGuard running(pThrd);
        pThrd->pStartFunc(pThrd->pCKArg);
    }
    pTlsThrd_G = &thrdDummy_G;
    return nullptr;
}

static Mos_RC mosOsThrd_Launch(MosOsThrd *pThrd)
{
    MOS_ASSERT_DESC(mosOsThrdLayer_G.bInit, "OS-thread layer not created");
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    MOS_ASSERT(ret == 0);
    ret = pthread_attr_setstacksize(&attr, MOS_OS_THRD__STACK_SIZE);
    MOS_ASSERT(ret == 0);
    // Set in the attributes, so the thread starts on the layer's mask even when its creator has
    // been bound to a single CPU.
    ret = pthread_attr_setaffinity_np(&attr, sizeof(mosOsThrdLayer_G.origCpuMask), &mosOsThrdLayer_G.origCpuMask);
    MOS_ASSERT(ret == 0);
    // The result is kept apart from ret, so the attributes are destroyed whether or not a thread
    // was started.
    int createRet = pthread_create(&pThrd->nativeThrd, &attr, mosOsThrd_ThreadMain, pThrd);
    ret = pthread_attr_destroy(&attr);
    MOS_ASSERT(ret == 0);
    return createRet == 0 ? MOS_RC__SUCCESS : MOS_RC__NO_RESOURCES;
}

Mos_RC mosOsThrd_Create(MosOsThrd *pThrd, PMosOsThrd_Func pThrdFunc, void *pThrdArg)
{
    // Without a name the thread keeps the one it inherits from its creator.
    return mosOsThrd_CreateNamed(pThrd, pThrdFunc, pThrdArg, nullptr);
}

Mos_RC mosOsThrd_CreateNamed(MosOsThrd *pThrd, PMosOsThrd_Func pThrdFunc, void *pThrdArg, const char *pName)
{
    // Wipes the counters and the handle too, so the record must not belong to a thread that is
    // running or still waits to be joined.
    memset(pThrd, 0, sizeof(*pThrd));
    pThrd->pStartFunc = pThrdFunc;
    pThrd->pCKArg = pThrdArg;
    if (pName != nullptr) {
        snprintf(pThrd->name, sizeof(pThrd->name), "%s", pName);
    }
    return mosOsThrd_Launch(pThrd);
}

void mosOsThrd_Destroy(MosOsThrd *pThrd)
{
    // Blocks until the body has ended. Call it once for each successful create; only afterwards
    // may the record be released or reused.
    int ret = pthread_join(pThrd->nativeThrd, nullptr);
    MOS_ASSERT(ret == 0);
}

BOOL mosOsThrd_EqualCurr(const MosOsThrd *pThrd)
{
    // On a thread this layer did not start the pointer is the shared record, so the answer is
    // FALSE for every started thread.
    return pTlsThrd_G == pThrd ? TRUE : FALSE;
}

MosOsThrd *mosOsThrd_GetCurrThrd(void)
{
    return pTlsThrd_G;
}

Mos_RC mosOsThrd_SetHighPrio(MosOsThrd *pThrd)
{
    int maxPrio = sched_get_priority_max(SCHED_RR);
    if (maxPrio == -1) {
        return MOS_RC__ERROR;
    }
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    param.sched_priority = maxPrio;
    // Real-time scheduling usually needs a privilege, so a refusal is returned to the caller
    // instead of asserted.
    return pthread_setschedparam(pThrd->nativeThrd, SCHED_RR, &param) == 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC mosOsThrd_BindToCpu(MosOsThrd *pThrd, UINT32 cpuNum)
{
    Mos_CpuSet set;
    CPU_ZERO(&set);
    // A number out of range leaves the set empty; the kernel refuses an empty set, and the caller
    // gets MOS_RC__ERROR.
    if (cpuNum < MOS_OS_THRD__MAX_CPUS) {
        CPU_SET(cpuNum, &set);
    }
    int ret = pthread_setaffinity_np(pThrd->nativeThrd, sizeof(set), &set);
    return ret == 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

MosOsThrd_ID mosOsThrd_GetCurThrdID(void)
{
    // The kernel's thread id, as seen under /proc, not the pthread handle in nativeThrd.
    return gettid();
}

void mosOsThrd_ExitCurThrd(void)
{
    // glibc unwinds the stack here, so destructors run. A catch-all handler on the way that does
    // not rethrow would end the process.
    pthread_exit(nullptr);
}

void mosOsThrd_BlockAllSignals(void)
{
    sigset_t set;
    sigfillset(&set);
    // SIGUSR1 stays deliverable. The mask applies to the calling thread and is inherited by
    // threads it starts afterwards.
    sigdelset(&set, SIGUSR1);
    int ret = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    MOS_ASSERT(ret == 0);
}

// 8 KiB served well until processors with large vector registers made the
// kernel's signal frame bigger; the system's own minimum wins where larger.
UINT64 mosOsThrd_AltStackSize(void)
{
    long sysMin = sysconf(_SC_SIGSTKSZ);
    // sysconf gives -1 when it does not know the value; cast unchecked, that would become an
    // enormous size.
    UINT64 size = std::max<UINT64>(MOS_OS_THRD__MIN_ALT_STACK_SIZE, sysMin > 0 ? (UINT64)sysMin : 0);
    UINT64 pageSize = mos_PageSize();
    // Rounded up to whole pages: with 4096-byte pages, 11000 becomes 12288.
    return (size + pageSize - 1) / pageSize * pageSize;
}

void mosUmt_InitAltStack(void)
{
    UINT64 size = mosOsThrd_AltStackSize();
    void *pStack = mos_AllocPageAligned(size);
    // The thread then runs without an alternate stack; pTlsAltStack_G stays null, and
    // mosUmt_DestroyAltStack has nothing to do.
    if (pStack == nullptr) {
        return;
    }
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = pStack;
    ss.ss_size = size;
    ss.ss_flags = 0;
    MOS_ASSERT(sigaltstack(&ss, nullptr) != -1);
    pTlsAltStack_G = pStack;
}

void mosUmt_DestroyAltStack(void)
{
    if (pTlsAltStack_G == nullptr) {
        return;
    }
    stack_t ss;
    stack_t sOld;
    memset(&ss, 0, sizeof(ss));
    ss.ss_flags = SS_DISABLE;
    // Disabled before the block is freed, or a signal could be delivered onto memory that is no
    // longer ours. It must run on the thread that installed the stack, as both the setting and the
    // pointer are per thread.
    MOS_ASSERT(sigaltstack(&ss, &sOld) != -1);
    mos_FreePageAligned(pTlsAltStack_G);
    pTlsAltStack_G = nullptr;
}

void mosOsThrd_UpdateLockStats(UINT64 numAcquires, UINT64 numContentions)
{
    mosOsThrd_AddToCounter(&pTlsThrd_G->numLocksAcquires, (INT64)numAcquires);
    mosOsThrd_AddToCounter(&pTlsThrd_G->numLocksContentions, (INT64)numContentions);
}

void mosOsThrd_UpdateUmtWaits(MosOsThrd_UmtWaitType umtWaitType, BOOL bWait)
{
    MOS_ASSERT(umtWaitType < MOS_OS_THRD__UMT_WAIT_TYPE__LAST);
    // The begin and the end of a wait must be reported on the same thread with the same type, or
    // the count never returns to zero.
    mosOsThrd_AddToCounter(&pTlsThrd_G->umtWaits[umtWaitType], bWait ? 1 : -1);
}

void mosOsThrd_UpdateMallocCount(void)
{
    mosOsThrd_AddToCounter(&pTlsThrd_G->numMallocs, 1);
}

void mosOsThrd_UpdateFreeCount(void)
{
    // Frees lower the same counter that allocations raise, so numMallocs is the number of blocks
    // outstanding, not a total of calls.
    mosOsThrd_AddToCounter(&pTlsThrd_G->numMallocs, -1);
}

void *mosOsThrd_GetContentionCtx(void)
{
    // Null on a thread this layer did not start: the shared record begins zeroed, and
    // mosOsThrd_ThreadMain creates contexts only for started threads.
    return pTlsThrd_G->pContCtx;
}

void mosOsThrd_SetIsInIntrContext(BOOL bIsInIntrContext)
{
    // Each TRUE needs a matching FALSE on the same thread. After TRUE, TRUE, FALSE the depth is 1
    // and the thread still counts as in interrupt context.
    tlsIntrContext_G += bIsInIntrContext ? 1 : -1;
}

BOOL mosOsThrd_GetIsInIntrContext(void)
{
    return tlsIntrContext_G != 0 ? TRUE : FALSE;
}

BOOL mosOsThrd_NoIntrViolation(void)
{
    // TRUE means no violation. It is FALSE only when the crash setting is on and the thread is in
    // interrupt context, so the result can be asserted directly.
    return (mosUtilsLayer_GetCrashOnIntrViolation() && mosOsThrd_GetIsInIntrContext()) ? FALSE : TRUE;
}
