// UPDATE_PERF_PARAMS (2053): the manager tunes a running server. A set is
// validated whole (any value out of its range refuses the whole set, nothing
// changed); the settings that apply at once are applied in a fixed order
// under handleUpdatePerfParamsRequestSem, and the changes of worker counts go
// to one re-sizing uthread that shrinks everything first and then grows, so
// that the command never waits for busy workers. While that uthread runs, a
// further request gets its other settings applied and is answered
// MOS_RC__UMT_NUM_UPDATE_IS_STUCK.
//
// A shrink waits for as long as its workers are busy (they may serve I/O for
// minutes); it traces each round it waits but never ends the process.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"
#include "net/net_recv_group.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_fastlock.h"

struct _Cont;
struct _ContCmdRec;
struct _ContCmdRsp;

// The parameters as the manager sends them: the first 36 bytes of its
// larger performance record, which is all that UPDATE_PERF_PARAMS carries.
typedef struct _Tgt_PerformanceParamsV200 {
    UINT8 numOfSocketsPerIpKavToKav;
    UINT8 numOfSocketsPerIpRudToKav; // carried, not used
    UINT32 keepaliveTimeMs;
    UINT8 numNetWorkerThreads;
    UINT32 recvBufferInKb;
    UINT32 sendBufferInKb;
    UINT32 maxReqPerAsyncFile;
    UINT16 threadIniIo;
    UINT16 threadTgtIoMain;
    UINT16 threadTgtIoCopy;
    UINT16 threadCopyIo;
    UINT8 umtOsThrds;
    UINT8 numIoBuffs;
    UINT16 totalUmts; // carried, not used
    UINT16 netAllocRcvBufferWaitMillis;
    UINT16 netBreakDoIOLoop;
    UINT8 perfProfile; // carried, not used
} MOS_PACKED Tgt_PerformanceParamsV200;
static_assert(sizeof(Tgt_PerformanceParamsV200) == 36);
static_assert(offsetof(Tgt_PerformanceParamsV200, keepaliveTimeMs) == 2);
static_assert(offsetof(Tgt_PerformanceParamsV200, numNetWorkerThreads) == 6);
static_assert(offsetof(Tgt_PerformanceParamsV200, recvBufferInKb) == 7);
static_assert(offsetof(Tgt_PerformanceParamsV200, sendBufferInKb) == 11);
static_assert(offsetof(Tgt_PerformanceParamsV200, maxReqPerAsyncFile) == 15);
static_assert(offsetof(Tgt_PerformanceParamsV200, threadIniIo) == 19);
static_assert(offsetof(Tgt_PerformanceParamsV200, threadTgtIoMain) == 21);
static_assert(offsetof(Tgt_PerformanceParamsV200, threadTgtIoCopy) == 23);
static_assert(offsetof(Tgt_PerformanceParamsV200, threadCopyIo) == 25);
static_assert(offsetof(Tgt_PerformanceParamsV200, umtOsThrds) == 27);
static_assert(offsetof(Tgt_PerformanceParamsV200, numIoBuffs) == 28);
static_assert(offsetof(Tgt_PerformanceParamsV200, totalUmts) == 29);
static_assert(offsetof(Tgt_PerformanceParamsV200, netAllocRcvBufferWaitMillis) == 31);
static_assert(offsetof(Tgt_PerformanceParamsV200, netBreakDoIOLoop) == 33);
static_assert(offsetof(Tgt_PerformanceParamsV200, perfProfile) == 35);

typedef struct _RudTgtReq_UpdatePerfParams {
    Tgt_PerformanceParamsV200 perfParams;
    UINT32 bReconfigInProgress;
    UINT16 rudTgtConnectionGenNum;
} MOS_PACKED RudTgtReq_UpdatePerfParams;
static_assert(sizeof(RudTgtReq_UpdatePerfParams) == 42);
static_assert(offsetof(RudTgtReq_UpdatePerfParams, bReconfigInProgress) == 36);
static_assert(offsetof(RudTgtReq_UpdatePerfParams, rudTgtConnectionGenNum) == 40);

// The re-sizing uthread's state; fastLock guards bIsUsed and pUmt.
typedef struct _UpdateUmtPerfParamContext {
    MosFastlock_Base fastLock;
    BOOL bIsUsed; // a re-sizing uthread runs
    HMosUmt_UThread pUmt;
    struct _Cont *pCont;
    Tgt_PerformanceParamsV200 perfParam; // the requested counts, copied whole
} UpdateUmtPerfParamContext;

// A receive group's removals are waited for in rounds of this length.
#define CONT_CMD_PERF__RCV_GRP_WAIT_MS 2000u
// Network workers being configured, and copy-job workers leaving, are looked
// at every 100 ms; each this many looks the wait is traced as stuck (and
// goes on).
#define CONT_CMD_PERF__NET_WORKER_LOOKS 20u

void contCmdPerf_Init(UpdateUmtPerfParamContext *pCtx, struct _Cont *pCont);

// The handler of UPDATE_PERF_PARAMS.
Mos_RC contCmd_UpdatePerfParamsCmd(struct _Cont *pCont, const struct _ContCmdRec *pRec, struct _ContCmdRsp *pRsp);
// Steps 1 to 13 for a set: MOS_RC__INVALID_PERFORMANCE_PARAMETER (nothing
// changed) for an invalid set; MOS_RC__KAV_PERF_PARAM_CHANGE_FAILED when an
// I/O buffer pool refused its new size (numIoBuffs kept); a messaging or
// scheduler refusal's code (the earlier steps kept); MOS_RC__UMT_NUM_UPDATE_IS_STUCK
// while an earlier re-sizing still runs; else MOS_RC__SUCCESS.
Mos_RC contCmd_UpdatePerfParams(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *pPerfParams);
BOOL contCmd_IsValidPerfParams(const Tgt_PerformanceParamsV200 *pPerfParams);
// The uthreads the set needs beyond the present ones (negative: fewer).
INT32 contCmd_CalcNeededNewUmts(const Tgt_PerformanceParamsV200 *pPerfParams);
// Resizes the primary and then the secondary I/O buffer set:
// MOS_RC__SUCCESS, or MOS_RC__KAV_PERF_PARAM_CHANGE_FAILED when a pool of
// either refused.
Mos_RC contCmd_UpdateNumIoBuffs(struct _Cont *pCont, UINT8 numIoBuffs);
// Starts the re-sizing uthread: MOS_RC__UMT_NUM_UPDATE_IS_STUCK while one runs.
Mos_RC contCmd_UpdateUmtPerfParams(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *pPerfParams);
// Lowers a receive group's worker count / waits, in rounds of
// CONT_CMD_PERF__RCV_GRP_WAIT_MS and for as long as it takes, until its
// surplus workers have left.
void contCmd_SetUmtLimitPerRcvGrp(struct _Cont *pCont, UINT32 group, UINT32 maxUmts);
void contCmd_WaitUmtLimitPerRcvGrp(UINT32 group, PNetRecvGroup pRecvGrp);
// TRUE while a re-sizing uthread runs.
BOOL contCmd_IsUmtResizeActive(struct _Cont *pCont);
