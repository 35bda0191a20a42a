/*
 * Brings up the data server's root object and then gives other code access to its parts. cont_Init
 * zeroes the object and initialises the parts in a fixed order, recording a stage number as it
 * goes, and opens the network near the end, after the host facts that a registration reads. The
 * extent locks wait for cont_InitEnd. The getters return addresses inside the object or stored
 * values without locking, so their callers depend on the matching start-up step being done.
 */
#include "cont/cont.h"
#include "cont/cont_wd.h"

#include "cont/cont_cmd_obj.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "mos_assert.h"
#include "mos_cpu.h"
#include "mos_perf_stack.h"
#include "probo/tgt_probo.h"
#include "raid/raid.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "umt/mos_umt_blocking.h"
#include "umt/mos_umt_sched_thrd.h"
#include "usr/linux/mos_mem.h"
#include "usr/linux/mos_sysinfo.h"
#include "usr/mos_load.h"
#include "usr/mos_trace.h"

#define CONT__LOCK_ID 0
#define CONT__PERF_CONTEXT "Receive path"

Cont cont_g;

// The number is written after a step has finished, so a start-up that hangs shows the last step
// that worked. Numbers may jump, as from 10 to 13 or from 17 to 20, so they give an order and not
// a count of steps.
static void cont_StageDone(Cont *pCont, UINT32 stage)
{
    pCont->rud.stage = stage;
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Start-up stage %u done", stage);
}

// Step 14: the default windows of every counter type, then the server's five
// counters, each describing this server (id 0 until registration).
static void cont_InitOscCounters(Cont *pCont)
{
    for (UINT32 type = 0; type < MOS_OSC_CNT_TYPE__LAST; type++) {
        mosOscCnt_InitOscParamsWithDefaults((MosOscCnt_CounterType)type, &pCont->perTypeOscCntParams[type]);
    }
    // cont_GetMosOscCntArr ends the process for a type it does not know, so the five types must
    // follow each other: i = 0 to 4 gives 30 to 34.
    for (UINT32 i = 0; i < CONT__NUM_OSC_CNTS; i++) {
        const MosOscCnt_CounterType type = (MosOscCnt_CounterType)(CONT__FIRST_OSC_CNT_TYPE + i);
        MosOscCnt_CounterDescriptor desc = {};
        desc.type = type;
        desc.descriptorSize = sizeof(desc.OSCDesc.tgtDesc);
        desc.OSCDesc.tgtDesc.tgtId = pCont->rud.tgtId;
        const Mos_RC rc = mosOscCnt_Create(cont_GetMosOscCntArr(pCont, type), &pCont->perTypeOscCntParams[type], &desc);
        MOS_ASSERT(rc == MOS_RC__SUCCESS);
    }
}

// Step 20: whole-tooth units for copy jobs, send pool first.
static void cont_InitCopyPools(Cont *pCont)
{
    // Each pool starts with one block of 10 units and may grow to 10 * 20 = 200 units of 1052672
    // bytes, about 200 MiB.
    for (MosDynamicMemPool *pPool : {&pCont->copySndBufferPool, &pCont->copyRcvBufferPool}) {
        const Mos_RC rc =
            mosDynamicMemPool_Create(pPool, "", CONT__TOOTH_UNIT_BYTES, CONT__COPY_POOL_UNITS_PER_BLOCK,
                                     CONT__COPY_POOL_MAX_BLOCKS, CONT__COPY_POOL_MIN_BLOCKS, CONT__COPY_POOL_ALIGNMENT);
        MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "copy buffer pool not created");
    }
}

// Step 24: one tooth of zeros with its zero guard words behind it.
static void cont_InitZeroBuf(Cont *pCont)
{
    MOS_ASSERT_DESC(pCont->zeroedBuffer == nullptr && pCont->zeroedT10DifBuff == nullptr, "zero buffers already set");
    pCont->zeroedBuffer = static_cast<UINT8 *>(mos_AllocPageAlignedOrPanic(CONT__TOOTH_UNIT_BYTES));
    memset(pCont->zeroedBuffer, 0, CONT__TOOTH_DATA_BYTES);
    // The guard words share the data's allocation, 1048576 bytes into it, so this pointer must not
    // be freed by itself. Their 2048 * 2 = 4096 bytes fill the rest of the 1052672-byte unit.
    pCont->zeroedT10DifBuff = pCont->zeroedBuffer + CONT__TOOTH_DATA_BYTES;
    memset(pCont->zeroedT10DifBuff, 0, CONT__TOOTH_LBS * CONT__DIF_BYTES_PER_LB);
}

static void cont_InitBinarySem(MosUmt_Sem *pSem)
{
    // The added unit makes the semaphore start out free: the first taker passes and the next one
    // waits until the unit is given back.
    mosUmtSem_Init(pSem);
    mosUmtSem_Inc(pSem, 1);
}

UINT32 cont_CalcCacheSizeLimitInMb(Mos_RC ramRc, UINT64 totalRamKb, UINT64 thresholdKb, UINT64 highPercent,
                                   UINT64 lowPercent)
{
    if (ramRc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "DEBUG ASSERT");
        return 0;
    }
    const UINT64 percent = totalRamKb >= thresholdKb ? highPercent : lowPercent;
    // The divisor joins 100 for the percentage and 1024 for KiB to MiB: 67108864 KiB (64 GiB) at
    // 50 percent gives 67108864 * 50 / 102400 = 32768. Multiplying first loses nothing but the
    // final remainder.
    return (UINT32)(totalRamKb * percent / CONT__CACHE_LIMIT_DIVISOR);
}

BOOL cont_IsVmware(UINT32 leaf1Ecx, const CHAR_A *pManufacturerId, const CHAR_A *pHypervisorVendorId)
{
    if ((leaf1Ecx & MOS_CPU__ECX_HYPERVISOR) == 0) {
        return FALSE;
    }
    // sizeof counts the terminating zero, so 13 - 1 = 12 characters are compared and whatever
    // follows them in a vendor string is ignored.
    const size_t len = sizeof(CONT__VMWARE_VENDOR) - 1;
    return strncmp(pManufacturerId, CONT__VMWARE_VENDOR, len) == 0 ||
           strncmp(pHypervisorVendorId, CONT__VMWARE_VENDOR, len) == 0;
}

// Facts about the host that a registration reads: set before the listener
// opens, or an early ADD_RUD would find a read-cache limit of 0 and be
// refused.
static void cont_InitHostFacts(Cont *pCont)
{
    pCont->bIsVmware = cont_IsVmware(mosCpuInfo_G.processorInfoAndFeatureBits.ecx, mosCpuInfo_G.manufacturerID,
                                     mosCpuInfo_G.vmwareVendorID);
    UINT64 totalRamKb = 0;
    const Mos_RC ramRc = mos_GetNodeTotalRam(&totalRamKb);
    pCont->cacheSizeLimitInMb = cont_CalcCacheSizeLimitInMb(
        ramRc, totalRamKb, tgtInitParam_G.ramcacheHostMemoryThershold,
        tgtInitParam_G.ramcacheAllowedHighMemoryPercentage, tgtInitParam_G.ramcacheAllowedLowMemoryPercentage);
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Host: read-cache limit %u MB, VMware %u", pCont->cacheSizeLimitInMb,
              (UINT32)pCont->bIsVmware);
}

// What follows the last step: the read cache's blocking pool, the
// stuck-scheduler check and the binary locks.
static void cont_InitAfterStages(Cont *pCont)
{
    // Until this is set cont_GetRcacheBlockingThread returns null, a case in which cont_InitEnd
    // builds the extent locks on its caller's thread instead.
    pCont->pBlockingRcacheAlloc = static_cast<MosBlocking *>(MOS_MEM_CALLOC(sizeof(MosBlocking)));
    const Mos_RC rc =
        mosBlocking_Create(pCont->pBlockingRcacheAlloc, CONT__RCACHE_BLOCKING_NAME, CONT__RCACHE_BLOCKING_THREADS);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "read-cache blocking pool not created");

    mosUmtSchedThrd_SetLivnessThreshold(nullptr, tgtInitParam_G.schedThrdStuckThreshMilli);
    cont_InitBinarySem(&pCont->handleUpdatePerfParamsRequestSem);
    contCmdPerf_Init(&pCont->updateUmtPerfParamCtx, pCont);
    cont_InitBinarySem(&pCont->combLoopSemaphore);
}

// The I/O buffer sets hold back the messaging layer while one of their pools is dry.
static void cont_SetNetBlockState(void *pArg, BOOL bBlocked)
{
    net_SetBlockState(&static_cast<Cont *>(pArg)->contNet.net, bBlocked);
}

// Steps 25 and 26: the messaging instance with its receive groups, then the
// work group, the poll thread and the listener.
static void cont_InitNet(Cont *pCont, Port port, ConId myConId, BOOL bInitRecvGrps)
{
    // The callbacks reach into contNet.net, so the instance is initialised before they are set;
    // they are set before contNet_Start, so a dry pool can hold traffic back from the first
    // message on.
    contNet_Init(pCont, &pCont->contNet, myConId, bInitRecvGrps);
    rcacheNetBuf_SetBlockStateCK(&pCont->cachePri, cont_SetNetBlockState, pCont);
    rcacheNetBuf_SetBlockStateCK(&pCont->cacheSec, cont_SetNetBlockState, pCont);
    cont_StageDone(pCont, 25);
    if (contNet_Start(&pCont->contNet, port) != MOS_RC__SUCCESS) {
        // A server nobody can reach is of no use: it ends with the error
        // written, not as a crash.
        MOS_ERROR(MOS_COMP_TGT_CONT, "Cannot listen on port %u; the server stops", (UINT32)port);
        // _exit runs no exit handlers, so the trace has to be written out before it.
        mosTrace_DumpNow(CONT__START_FAILURE_DUMP_MILLIS);
        _exit(CONT__START_FAILURE_EXIT_CODE);
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Listening on port %u", (UINT32)contNet_GetListenPort(&pCont->contNet));
    cont_StageDone(pCont, CONT__STAGE_NET_STARTED);
}

void cont_Init(Cont *pCont, Port port, ConId myConId, BOOL bInitRecvGrps, BOOL bInitNet)
{
    // Fields that no step below sets stay zero, null or FALSE. The object must not be in use, as
    // this wipes its locks and pointers too.
    memset(static_cast<void *>(pCont), 0, sizeof(*pCont));
    pCont->runId = (UINT32)lrand48();
    // Starts the clock of cont_IsSchedThredStuck. Left at 0, the first stuck finding would measure
    // from tick 0 and could end the process at once.
    pCont->umtSchedLastNotStuckTicks = mosTicks_GetCurrentTick();
    mosUmtRWLock_Init(&pCont->rwLock);
    mosFastlock_Create(&pCont->fastLock, CONT__LOCK_ID);
    // The link comes before the first cont_StageDone, which writes into pCont->rud, and before the
    // counters, whose descriptors copy rud.tgtId.
    contRud_Init(&pCont->rud, pCont);
    contRud_SetCleanUp(&pCont->rud, contCmd_CleanUpObjects);
    cont_StageDone(pCont, 1);

    stmp_Init(&stmp_g, (UINT32)tgtInitParam_G.stmpMemorySizeInLbs, &tgtProbo_Get()->stmpObjType);
    cont_StageDone(pCont, 2);
    dumpMgr_Init(&pCont->dumpMgr, mosLoad_GetLogDir());
    cont_StageDone(pCont, 3);
    phy_Init(&pCont->phy, pCont);
    cont_StageDone(pCont, 4);
    contTgtMngr_Init(&pCont->tgtMngr, pCont, TRUE);
    // A comb that lost its partner asks the partner's peer object for leave
    // to degrade.
    raid_SetDegradePermitSource(cont_CheckDegradePermit);
    cont_StageDone(pCont, 5);
    contVtreeMngr_Init(&pCont->vtreeMngr, pCont);
    cont_StageDone(pCont, 6);
    contVolMngr_Init(&pCont->volMngr);
    cont_StageDone(pCont, 7);
    contHeadMngr_Init(&pCont->headMngr);
    cont_StageDone(pCont, 8);
    contDevMngr_Init(&pCont->devMngr, pCont);
    cont_StageDone(pCont, 9);
    contCombMngr_Init(&pCont->combMngr, pCont);
    cont_StageDone(pCont, 10);
    contRaidCtrl_Init(&pCont->contRaidCtrl);
    cont_StageDone(pCont, 13);
    cont_InitOscCounters(pCont);
    cont_StageDone(pCont, 14);
    contObj_Init(&pCont->objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    cont_StageDone(pCont, 16);
    contFcacheDevMngr_Init(&pCont->fcacheDevMngr);
    fcache_Init(&pCont->fcache, pCont);
    rcacheNetBuf_Init(&pCont->cachePri, pCont, TRUE, "Primary", tgtPerfInitParam_G.numIoBuffs,
                      &tgtProbo_Get()->rcacheNetBufObjType);
    rcacheNetBuf_Init(&pCont->cacheSec, pCont, FALSE, "Secondary", tgtPerfInitParam_G.numIoBuffs,
                      &tgtProbo_Get()->rcacheNetBufObjType);
    rcache_Init(&pCont->readCache, pCont);
    cont_StageDone(pCont, 17);
    cont_InitCopyPools(pCont);
    // Unlimited until the registration brings the manager's limits.
    raidSyncPool_Init(&pCont->rud.syncPool, tgtPerfInitParam_G.threadCopyIo);
    cont_StageDone(pCont, 20);
    mosMemPool_CreateEx(&pCont->ioCtxPool, CONT__IO_CTX_POOL_NAME, nullptr, nullptr, sizeof(KAVIOCtx),
                        (UINT32)tgtInitParam_G.netParam.maxRcvMsg, 0, FALSE, MOS_TIMER__FREE_HANDLER_LIST);
    cont_StageDone(pCont, 21);
    ioh_Init(&pCont->ioh, &tgtProbo_Get()->iohObjType);
    cont_StageDone(pCont, 22);
    raid_Init(&pCont->raid);
    cont_StageDone(pCont, 23);
    for (Zmp *pZmp : {&pCont->zmpPri, &pCont->zmpSec}) {
        zmp_Init(pZmp, ZMP__TOOTH_BUFFER_SIZE_IN_LBS, (UINT32)tgtInitParam_G.zmpMemorySizeInbuffers,
                 &tgtProbo_Get()->zmpObjType);
    }
    cont_InitZeroBuf(pCont);
    cont_StageDone(pCont, 24);
    cont_InitHostFacts(pCont);
    // Without bInitNet the stage goes from 24 straight to 27, and the installation-agent link
    // below is left out as well.
    if (bInitNet) {
        cont_InitNet(pCont, port, myConId, bInitRecvGrps);
    }
    contWd_Init(pCont);
    cont_StageDone(pCont, 27);
    if (bInitNet) {
        contIxo_Init(&pCont->contIxo, pCont);
    }

    const Mos_RC perfRc = MosPerfLinear_Init(nullptr, CONT__PERF_CONTEXT, MOS_PERF__NUM_DEFAULT_LINEAR_STAGES,
                                             mosPerfDefaultLinearStages_G);
    MOS_ASSERT(perfRc == MOS_RC__SUCCESS);
    cont_StageDone(pCont, CONT_RUD__STAGE_DONE);
    cont_InitAfterStages(pCont);
}

// Time is counted from the last call that found no stuck thread, not from the moment one stuck, so
// the gap between calls counts too. With 5000 ms allowed and the last good call at 100000 ms, a
// stuck finding at 104999 ms returns TRUE and one at 105000 ms ends the process.
BOOL cont_IsSchedThredStuck(Cont *pCont)
{
    const MosTicks_Cnt now = mosTicks_GetCurrentTick();
    if (!mosUmtSchedThrd_IsStuck()) {
        pCont->umtSchedLastNotStuckTicks = now;
        return FALSE;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Stuck scheduler thread identified");
    const UINT64 allowedMilli = tgtInitParam_G.schedThrdStuckAllowedMilli;
    // Zero turns off the limit, not the check: a stuck thread is still reported, but the process
    // is not ended for it.
    if (allowedMilli == 0) {
        return TRUE;
    }
    if (mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, pCont->umtSchedLastNotStuckTicks)) < allowedMilli) {
        return TRUE;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "UMT scheduler hit threshold. Going down");
    MOS_PANIC("UMT scheduler hit threshold");
    return TRUE;
}

static int cont_InitElockBlocking(void *pArg)
{
    Cont *pCont = static_cast<Cont *>(pArg);
    elock_Init(&pCont->eLock, (UINT32)tgtInitParam_G.totalUmts);
    return 0;
}

void cont_InitEnd(Cont *pCont)
{
    // The extent locks' pools run to a hundred megabytes: built on a
    // scheduler thread they stall every uthread of that thread, the receive
    // loops included, long enough on a loaded node for the manager's path to
    // be marked down and the registration's reply lost.
    if (pCont->pBlockingRcacheAlloc != nullptr) {
        (void)mosUmtBlocking_Submit(pCont->pBlockingRcacheAlloc, cont_InitElockBlocking, pCont);
    } else {
        (void)cont_InitElockBlocking(pCont);
    }
}

void cont_CleanUpEnd(Cont *pCont)
{
    // Without extent locks there is nothing to undo, so the clean-up may call this even if
    // cont_InitEnd never ran.
    if (elock_IsInitialized(&pCont->eLock)) {
        elock_Destroy(&pCont->eLock);
    }
}

Elock *cont_GetElock(Cont *pCont)
{
    // The address is valid even before the locks are built, so a null test tells nothing;
    // elock_IsInitialized does.
    return &pCont->eLock;
}

BOOL cont_IsRudBlocked(Cont *pCont)
{
    return contRud_IsBlocked(&pCont->rud);
}

void cont_GetZeroedBuffers(Cont *pCont, UINT8 **ppData, UINT8 **ppDif)
{
    // Start-up sets both just before stage 24; an earlier call stops here. Callers share this one
    // pair, so a write by one of them would put non-zero bytes into the zero tooth of the others.
    MOS_ASSERT(pCont->zeroedBuffer != nullptr && pCont->zeroedT10DifBuff != nullptr);
    *ppData = pCont->zeroedBuffer;
    *ppDif = pCont->zeroedT10DifBuff;
}

DumpMgr *cont_GetDumpMgr(Cont *pCont)
{
    return &pCont->dumpMgr;
}

Zmp *cont_getZmp(Cont *pCont, BOOL bPrimary)
{
    return bPrimary ? &pCont->zmpPri : &pCont->zmpSec;
}

UINT64 cont_GetTgtId(Cont *pCont)
{
    return pCont->rud.tgtId;
}

UINT32 cont_GetRunId(Cont *pCont)
{
    return pCont->runId;
}

MosDynamicMemPool *cont_GetCopySndPool(Cont *pCont)
{
    return &pCont->copySndBufferPool;
}

MosDynamicMemPool *cont_GetCopyRcvPool(Cont *pCont)
{
    return &pCont->copyRcvBufferPool;
}

MosBlocking *cont_GetRcacheBlockingThread(Cont *pCont)
{
    return pCont->pBlockingRcacheAlloc;
}

BOOL cont_GetReconfigInProgress(Cont *pCont)
{
    return pCont->bReconfigInProgress;
}

Ioh *cont_GetIoh(Cont *pCont)
{
    return &pCont->ioh;
}

IohIoFlowQuery *cont_GetIohIoFlow(Cont *pCont)
{
    return ioh_GetIoFlow(&pCont->ioh);
}

RcacheNetBuf *cont_GetCachePrimary(Cont *pCont)
{
    return &pCont->cachePri;
}

Cache *cont_GetReadCache(Cont *pCont)
{
    return &pCont->readCache;
}

RcacheNetBuf *cont_GetCacheSecondary(Cont *pCont)
{
    return &pCont->cacheSec;
}

// The counters are separate fields, so types are mapped by hand. Raising CONT__NUM_OSC_CNTS
// without adding a case here ends the process during start-up, in cont_InitOscCounters.
MosOscCnt_Counter *cont_GetMosOscCntArr(Cont *pCont, MosOscCnt_CounterType type)
{
    switch (type) {
    case MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES:
        return &pCont->memFailOscCnt;
    case MOS_OSC_CNT_TYPE__SOCKET_ALLOCATION_FAILURES:
        return &pCont->sockFailOscCnt;
    case MOS_OSC_CNT_TYPE__KAV_LONG_OPERATIONS:
        return &pCont->longOpOscCnt;
    case MOS_OSC_CNT_TYPE__KAV_RECEIVE_BUFFER_ALLOCATION_FAILURES:
        return &pCont->rcvBufferAllocFailureOscCnt;
    case MOS_OSC_CNT_TYPE__KAV_NET_PAUSE_TOGGLE:
        return &pCont->netPauseToggleOscCnt;
    default:
        MOS_PANIC("not a counter of the server");
        return nullptr;
    }
}

Mos_RC cont_UpdateOscCounter(Cont *pCont, const RudTgtReq_OscCounterParams *pParams)
{
    MosOscCnt_Counter *pCounter = cont_GetMosOscCntArr(pCont, (MosOscCnt_CounterType)pParams->counterType);
    // A reset wins: windows that come in the same request are neither checked nor set.
    if (pParams->shouldReset) {
        mosOscCnt_ResetCounter(pCounter);
        return MOS_RC__SUCCESS;
    }
    const MosOscCnt_CounterParams params = pParams->counterParams; // the record is packed
    // Checking first refuses bad windows while the counter is still untouched; after that a
    // refusal by mosOscCnt_SetParams is a broken invariant, hence the assertion.
    if (mosOscCnt_CheckParams(&params) != MOS_RC__SUCCESS) {
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    const Mos_RC rc = mosOscCnt_SetParams(pCounter, &params);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "a checked window refused");
    return rc;
}

UINT32 cont_GatherOscCounters(Cont *pCont, MosOscCnt_QueryCounter *pQCountersArr, UINT32 maxCounters,
                              UINT64 timeDeltaMillis)
{
    UINT32 n = 0;
    // Counters are visited in type order and only changed ones take a slot. With room for 2 and
    // types 30, 32 and 33 changed, 30 and 32 are written, 33 is left out and 2 is returned.
    for (UINT32 i = 0; i < CONT__NUM_OSC_CNTS && n < maxCounters; i++) {
        MosOscCnt_Counter *pCounter = cont_GetMosOscCntArr(pCont, (MosOscCnt_CounterType)(CONT__FIRST_OSC_CNT_TYPE + i));
        if (mosOscCnt_HasCounterChanged(pCounter, timeDeltaMillis)) {
            mosOscCnt_GetCounter(pCounter, &pQCountersArr[n++]);
        }
    }
    return n;
}
