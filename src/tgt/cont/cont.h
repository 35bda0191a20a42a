// The data server's root object: one Cont, cont_g, built by cont_Init during
// start-up and alive for the whole process. It embeds the object registry,
// the manager link and the long-lived pools and buffers of the server, and it
// offers the accessors through which the server's parts reach each other.
//
// Parts that later layers add (the managers of devices, peers, volumes,
// volume trees, heads, combs and flash-cache devices, the device array, the
// read caches, the I/O handler, mirroring, the messaging glue, the
// watchdogs) join the object with those layers.
#pragma once

#include "cont/cont_cmd_perf.h"
#include "cont/cont_comb.h"
#include "cont/cont_dev.h"
#include "cont/cont_fcache_dev.h"
#include "cont/cont_head.h"
#include "cont/cont_ixo.h"
#include "cont/cont_net.h"
#include "cont/cont_obj.h"
#include "cont/cont_raid_ctrl.h"
#include "cont/cont_rud.h"
#include "cont/cont_tgt.h"
#include "cont/cont_vol.h"
#include "cont/cont_vtree.h"
#include "elock/elock.h"
#include "fcache/fcache.h"
#include "ioh/ioh.h"
#include "mos_dynamic_mem_pool.h"
#include "mos_mem_pool.h"
#include "mos_osc_cnt.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "phy/phy.h"
#include "rcache/rcache.h"
#include "rcache/rcache_netbuf.h"
#include "tgt_dump_mgr/tgt_dump_mgr.h"
#include "umt/mos_umt_rwlock.h"
#include "umt/mos_umt_semaphore.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_blocking.h"
#include "zmp/zmp.h"

// Start-up stage after which the messaging instance listens.
#define CONT__STAGE_NET_STARTED 26
// A start-up that cannot listen ends the process with this status, after
// the trace has been written out for at most the given time.
#define CONT__START_FAILURE_EXIT_CODE 1
#define CONT__START_FAILURE_DUMP_MILLIS 2000

// One tooth of data and its T10-DIF guard words, one per logical block.
#define CONT__TOOTH_DATA_BYTES (1024u * 1024u)
#define CONT__TOOTH_LBS 2048u
#define CONT__DIF_BYTES_PER_LB 2u
#define CONT__TOOTH_UNIT_BYTES (CONT__TOOTH_DATA_BYTES + CONT__TOOTH_LBS * CONT__DIF_BYTES_PER_LB)
static_assert(CONT__TOOTH_UNIT_BYTES == 1052672);

// Copy send and receive pools: whole-tooth units, 10 per block, at most 20
// blocks, one block allocated at start.
#define CONT__COPY_POOL_UNITS_PER_BLOCK 10
#define CONT__COPY_POOL_MAX_BLOCKS 20
#define CONT__COPY_POOL_MIN_BLOCKS 1
#define CONT__COPY_POOL_ALIGNMENT 4096

#define CONT__IO_CTX_POOL_NAME "KAV IO Context pool"
#define CONT__RCACHE_BLOCKING_NAME "Blocking for rcache allocation and init"
#define CONT__RCACHE_BLOCKING_THREADS 1

// The read-cache limit: a share of the node's RAM (in KiB) in MB; the share
// is the high one from the threshold up.
#define CONT__CACHE_LIMIT_DIVISOR 102400ull

// The five oscillation counters of the server, types 30 to 34.
#define CONT__FIRST_OSC_CNT_TYPE MOS_OSC_CNT_TYPE__MEMORY_ALLOCATION_FAILURES
#define CONT__NUM_OSC_CNTS 5

#define CONT__VMWARE_VENDOR "VMwareVMware"

typedef UINT16 Port;
typedef UINT64 ConId;

typedef struct _Cont {
    MosFastlock_Base fastLock; // guards bCopyRcvAllocFailed and the copy-receive retry
    MosUmt_RWLock rwLock;      // the command lock
    ContObj objs;              // the object registry, types 1 to 9
    ContRud rud;               // the manager link; rud.stage counts the start-up steps
    ContTgtMngr tgtMngr;       // peer servers
    ContVtreeMngr vtreeMngr;   // volume trees
    ContVolMngr volMngr;       // volumes
    ContHeadMngr headMngr;     // heads
    ContCombMngr combMngr;     // combs
    ContDevMngr devMngr;       // data devices
    ContFcacheDevMngr fcacheDevMngr; // flash-cache devices
    Fcache fcache;             // control of the flash read-cache driver
    Elock eLock;               // extent locks, from the first registration to the clean-up
    DumpMgr dumpMgr;           // files of suspicious I/O buffers, in the log directory
    Phy phy;                   // the device layer: device array, comb maps, device path map
    MosDynamicMemPool copySndBufferPool;
    MosDynamicMemPool copyRcvBufferPool;
    MosMemPool ioCtxPool;      // KAVIOCtx records, one per message the messaging layer admits
    RcacheNetBuf cachePri;     // I/O buffers of client writes and reads, "Primary"
    RcacheNetBuf cacheSec;     // I/O buffers of peers' writes and reads, "Secondary"
    Cache readCache;           // the RAM read cache
    Ioh ioh;                   // the I/O handler's counters, quiesce and flush state
    RaidLayer raid;            // the mirroring layer's debug object
    ContNet contNet;           // the messaging instance and its receive groups
    Zmp zmpPri;                // zero-pad buffers of primary and secondary writes
    Zmp zmpSec;
    MosBlocking *pBlockingRcacheAlloc; // where large memory (read cache, extent locks) is allocated and initialised
    BOOL bReconfigDoneReceived;
    BOOL bReconfigInProgress;
    BOOL bRecvAddRud;
    BOOL bRecvReconStartAtleastOnce;
    UINT16 rudTgtConnectionGenNum;
    HNetCon hRudCon;           // the registered manager's connection; only it may command the server
    UINT32 runId;              // drawn at start; names this run of the process
    BOOL bCopyRcvAllocFailed;
    BOOL bIsVmware;
    UINT32 cacheSizeLimitInMb; // read-cache size limit; 0 when the RAM is unknown
    MosUmt_Sem handleUpdatePerfParamsRequestSem; // binary lock of performance-parameter updates
    UpdateUmtPerfParamContext updateUmtPerfParamCtx; // the worker re-sizing uthread
    MosOscCnt_CounterParams perTypeOscCntParams[MOS_OSC_CNT_TYPE__LAST];
    MosOscCnt_Counter memFailOscCnt;
    MosOscCnt_Counter sockFailOscCnt;
    MosOscCnt_Counter longOpOscCnt;
    MosOscCnt_Counter rcvBufferAllocFailureOscCnt;
    MosOscCnt_Counter netPauseToggleOscCnt;
    UINT8 *zeroedBuffer;       // one tooth of zeros, never written after start-up
    UINT8 *zeroedT10DifBuff;   // its guard words, right behind it, all zero
    BOOL bWasShutdownCalled;
    MosTicks_Cnt umtSchedLastNotStuckTicks;
    MosUmt_Sem combLoopSemaphore; // binary lock of the watchdogs' comb loops
    ContRaidCtrl contRaidCtrl;    // RAID controllers the installation agent reported
    ContIxo contIxo;              // the installation-agent link
} Cont;

extern Cont cont_g;

// Builds the root object step by step (pCont->rud.stage counts the steps
// done), ending at stage CONT_RUD__STAGE_DONE with the stuck-scheduler check
// switched on. Every failing allocation or creation ends the process. Runs on
// a uthread.
void cont_Init(Cont *pCont, Port port, ConId myConId, BOOL bInitRecvGrps, BOOL bInitNet);

// The read-cache limit in MB for a node of totalRamKb KiB: the high share
// from thresholdKb up, the low one below, computed in 64 bits. A failed RAM
// query (ramRc not MOS_RC__SUCCESS) gives 0, traced as "DEBUG ASSERT".
UINT32 cont_CalcCacheSizeLimitInMb(Mos_RC ramRc, UINT64 totalRamKb, UINT64 thresholdKb, UINT64 highPercent,
                                   UINT64 lowPercent);
// TRUE when the CPU says it runs under a hypervisor and either vendor string
// is "VMwareVMware".
BOOL cont_IsVmware(UINT32 leaf1Ecx, const CHAR_A *pManufacturerId, const CHAR_A *pHypervisorVendorId);

// The stuck-scheduler rule: FALSE (and the time noted) while no scheduler
// thread is stuck; TRUE while one is stuck for less than
// tgt_sched_thread_stuck_allowed_milli (always TRUE when that is 0); past it
// the process ends.
BOOL cont_IsSchedThredStuck(Cont *pCont);

// The start-up deferred to the first registration: the extent locks, one
// tooth-array token per uthread (tgt_umt_num).
void cont_InitEnd(Cont *pCont);
// Undoes cont_InitEnd for the clean-up: the extent locks are destroyed.
void cont_CleanUpEnd(Cont *pCont);
Elock *cont_GetElock(Cont *pCont);
// TRUE while the manager link is blocked: no keep-alive lease is alive.
BOOL cont_IsRudBlocked(Cont *pCont);

// The zero tooth and its zero guard words (both must exist); never written.
void cont_GetZeroedBuffers(Cont *pCont, UINT8 **ppData, UINT8 **ppDif);
DumpMgr *cont_GetDumpMgr(Cont *pCont);
// The zero-pad pool of the primary (bPrimary) or the secondary role.
Zmp *cont_getZmp(Cont *pCont, BOOL bPrimary);
// The server's own id (0 until registration).
UINT64 cont_GetTgtId(Cont *pCont);
UINT32 cont_GetRunId(Cont *pCont);
MosDynamicMemPool *cont_GetCopySndPool(Cont *pCont);
MosDynamicMemPool *cont_GetCopyRcvPool(Cont *pCont);
MosBlocking *cont_GetRcacheBlockingThread(Cont *pCont);
BOOL cont_GetReconfigInProgress(Cont *pCont);
Ioh *cont_GetIoh(Cont *pCont);
IohIoFlowQuery *cont_GetIohIoFlow(Cont *pCont);
RcacheNetBuf *cont_GetCachePrimary(Cont *pCont);
Cache *cont_GetReadCache(Cont *pCont);
RcacheNetBuf *cont_GetCacheSecondary(Cont *pCont);
// The server counter of type 30 to 34; any other type ends the process.
MosOscCnt_Counter *cont_GetMosOscCntArr(Cont *pCont, MosOscCnt_CounterType type);
// The server counter of pParams' type (30 to 34): reset with shouldReset,
// else its three windows set: MOS_RC__PARAMETER_OUT_OF_RANGE (nothing
// changed) for windows the counter refuses.
Mos_RC cont_UpdateOscCounter(Cont *pCont, const RudTgtReq_OscCounterParams *pParams);
// Appends the server counters changed within timeDeltaMillis (memory,
// socket, long operations, receive buffers, net pause) to pQCountersArr,
// room for maxCounters: the number appended.
UINT32 cont_GatherOscCounters(Cont *pCont, MosOscCnt_QueryCounter *pQCountersArr, UINT32 maxCounters,
                              UINT64 timeDeltaMillis);
