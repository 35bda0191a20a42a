/*
 * Takes the manager's performance parameters and applies them to the running server. A command
 * record is copied, checked as a whole and compared field by field with the running values in
 * tgtPerfInitParam_G and tgtInitParam_G.netParam, which are updated as a change is accepted.
 * Buffers, sockets, keepalive, file limits and OS threads are handled within the call, one request
 * at a time under a semaphore. Worker counts are re-sized by a uthread that may outlive the call,
 * guarded by the flag and lock of UpdateUmtPerfParamContext. contCmdPerf_Init has to run before
 * the first request, because it creates that lock and clears the flag.
 */
#include "cont/cont_cmd_perf.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_cmd.h"
#include "mos_assert.h"
#include "mos_timer.h"
#include "tgt/tgt.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_sched_thrd.h"
#include "usr/mos_trace.h"

#define CONT_CMD_PERF__LOCK_ID 0
// A socket buffer asked as 0 takes this size; a smaller one is raised to the minimum.
#define CONT_CMD_PERF__DEF_SOCK_BUF_KB 128u
// Applied only to a size that differs from the running one; the accepted range starts at 0, so 32
// passes validation and becomes 64 later.
#define CONT_CMD_PERF__MIN_SOCK_BUF_KB 64u

void contCmdPerf_Init(UpdateUmtPerfParamContext *pCtx, struct _Cont *pCont)
{
    // The clearing comes before the lock is created, since it covers the whole context and would
    // wipe a lock made earlier. It also leaves bIsUsed FALSE, so the first re-sizing request is
    // taken.
    memset(static_cast<void *>(pCtx), 0, sizeof(*pCtx));
    mosFastlock_Create(&pCtx->fastLock, CONT_CMD_PERF__LOCK_ID);
    pCtx->pCont = pCont;
}

// ---- Validation ------------------------------------------------------------------------
// The manager's table of data-server performance parameters.
typedef struct _ContCmdPerfRange {
    // Wide enough for every parameter, so that fields of different widths can share one table and
    // one loop.
    UINT32 value;
    UINT32 min;
    UINT32 max;
} ContCmdPerfRange;

// Checks run from fixed ranges, through the relation between two fields, to the uthreads free at
// this moment. The last one depends on the running counts, so the same parameters can pass at one
// time and be refused at another. Nothing is applied here, which lets the caller refuse a request
// with all settings unchanged.
BOOL contCmd_IsValidPerfParams(const Tgt_PerformanceParamsV200 *p)
{
    // Both bounds are inclusive. The two socket buffer sizes accept 0, which is later turned into
    // the default size.
    const ContCmdPerfRange ranges[] = {
        {p->numOfSocketsPerIpKavToKav, 1, 8},
        {p->keepaliveTimeMs, 2000, 3600000},
        {p->numNetWorkerThreads, 2, 16},
        {p->recvBufferInKb, 0, 131072},
        {p->sendBufferInKb, 0, 131072},
        {p->maxReqPerAsyncFile, 1, 2000},
        {p->threadIniIo, 100, 500},
        {p->threadTgtIoMain, 100, 500},
        {p->threadTgtIoCopy, 100, 164},
        {p->threadCopyIo, 100, 164},
        {p->umtOsThrds, 1, 32},
        {p->numIoBuffs, 1, 10},
        {p->netAllocRcvBufferWaitMillis, 100, 10000},
        {p->netBreakDoIOLoop, 0, 100},
    };
    for (const ContCmdPerfRange &r : ranges) {
        if (r.value < r.min || r.value > r.max) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
                      "One of the values of the parameters is out of its legal boundaries");
            return FALSE;
        }
    }
    // Network workers may not outnumber the OS threads. As at least 2 workers are required,
    // umtOsThrds = 1 passes its range but is refused here.
    if (p->umtOsThrds < p->numNetWorkerThreads) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
                  "The requested num of net workers is %u, the requested num of os threads is %u",
                  p->numNetWorkerThreads, p->umtOsThrds);
        return FALSE;
    }
    const INT32 needed = contCmd_CalcNeededNewUmts(p);
    // Only a net increase needs free uthreads. The test also protects the cast below: -36 as a
    // UINT32 would be 4294967260 and exceed any likely number of available threads.
    if (needed > 0) {
        const UINT32 available = mosUmt_GetNumOfAvailableThreads(nullptr);
        if ((UINT32)needed > available) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "We need %d new UMTs, but have only %u available", needed,
                      available);
            return FALSE;
        }
    }
    return TRUE;
}

// Gives the net change in uthreads over network workers, the three receive groups and the copy
// pool; a negative result means more leave than come. With threadIniIo going from 300 to 200,
// threadCopyIo from 100 to 164 and the rest unchanged, the result is -100 + 64 = -36. Offsetting
// one kind against another fits the re-sizing, which shrinks everything before it grows anything.
INT32 contCmd_CalcNeededNewUmts(const Tgt_PerformanceParamsV200 *p)
{
    const TgtPerfParam &cur = tgtPerfInitParam_G;
    const INT32 wanted = (INT32)p->threadIniIo + p->threadTgtIoMain + p->numNetWorkerThreads + p->threadTgtIoCopy;
    // The running number of network workers is kept in the network parameters as pollWorkers, not
    // in tgtPerfInitParam_G like the other counts.
    const INT32 present = (INT32)cur.threadIniIo + cur.threadTgtIoMain + (INT32)tgtInitParam_G.netParam.pollWorkers +
                          cur.threadTgtIoCopy;
    return wanted - present + ((INT32)p->threadCopyIo - cur.threadCopyIo);
}

// ---- Settings applied at once ---------------------------------------------------------
Mos_RC contCmd_UpdateNumIoBuffs(struct _Cont *pCont, UINT8 numIoBuffs)
{
    // Both sets are asked even when the first refuses: a refusal leaves a
    // set at its earlier size, and the other set must not be left behind.
    const Mos_RC rcPri = rcacheNetBuf_Resize(&pCont->cachePri, numIoBuffs, TRUE);
    const Mos_RC rcSec = rcacheNetBuf_Resize(&pCont->cacheSec, numIoBuffs, FALSE);
    // One refusal is enough to fail the step. The caller then keeps its stored count, so sending
    // the same new number again still differs from it and asks both sets once more.
    if (rcPri != MOS_RC__SUCCESS || rcSec != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "I/O buffer pools refused %u buffers: primary %s, secondary %s",
                  numIoBuffs, MOS_RC__GET_STR(rcPri), MOS_RC__GET_STR(rcSec));
        return MOS_RC__KAV_PERF_PARAM_CHANGE_FAILED;
    }
    return MOS_RC__SUCCESS;
}

static void contCmd_TraceRequested(const Tgt_PerformanceParamsV200 *p)
{
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED,
              "Update Perf Params: numOfSocketsPerIpKavToKav = %u, keepaliveTimeMs = %u, numNetWorkerThreads = %u, "
              "recvBufferInKb = %u, sendBufferInKb = %u, maxReqPerAsyncFile = %u, threadIniIo = %u, "
              "threadTgtIoMain = %u, threadTgtIoCopy = %u, threadCopyIo = %u, umtOsThrds = %u, numIoBuffs = %u, "
              "netAllocRcvBufferWaitMillis = %u, netBreakDoIOLoop = %u",
              p->numOfSocketsPerIpKavToKav, p->keepaliveTimeMs, p->numNetWorkerThreads, p->recvBufferInKb,
              p->sendBufferInKb, p->maxReqPerAsyncFile, p->threadIniIo, p->threadTgtIoMain, p->threadTgtIoCopy,
              p->threadCopyIo, p->umtOsThrds, p->numIoBuffs, p->netAllocRcvBufferWaitMillis, p->netBreakDoIOLoop);
}

// Steps 4 to 6.
static Mos_RC contCmd_UpdateBuffsSocketsKeepalive(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *p)
{
    TgtPerfParam *pPerf = &tgtPerfInitParam_G;
    const BOOL bReconf = __atomic_load_n(&pCont->bReconfigInProgress, __ATOMIC_ACQUIRE) != 0;
    // While a reconfiguration is in progress the pools are asked even if the count is unchanged;
    // otherwise an equal count is skipped.
    if (p->numIoBuffs != pPerf->numIoBuffs || bReconf) {
        const Mos_RC rc = contCmd_UpdateNumIoBuffs(pCont, p->numIoBuffs);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        pPerf->numIoBuffs = p->numIoBuffs;
    }
    // Peer connections take the count when they are made; the peer manager
    // does not reopen the sockets of connected peers here.
    pPerf->numOfSocketsPerIpKavToKav = p->numOfSocketsPerIpKavToKav;
    // The new time is stored before cmonitor_Update is called, as that call is given only the
    // target id and not the time.
    if (p->keepaliveTimeMs != pPerf->keepaliveTimeMs) {
        const UINT64 tgtId = cont_GetTgtId(pCont);
        kalive_Update(&pCont->rud.kalive, tgtId, p->keepaliveTimeMs);
        pPerf->keepaliveTimeMs = p->keepaliveTimeMs;
        cmonitor_Update(&pCont->rud.conMonitor, tgtId);
    }
    return MOS_RC__SUCCESS;
}

// A requested socket buffer size as it is applied.
static UINT32 contCmd_SockBufKb(UINT32 requested, const CHAR_A *pWhich)
{
    // Zero is tested before the minimum, otherwise it would be raised to 64 instead of taking the
    // default. So 0 gives 128, 32 gives 64, and 64 or more is kept; the upper limit was already
    // checked by contCmd_IsValidPerfParams.
    if (requested == 0) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Change pPerfParams->%s to 128", pWhich);
        return CONT_CMD_PERF__DEF_SOCK_BUF_KB;
    }
    if (requested < CONT_CMD_PERF__MIN_SOCK_BUF_KB) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Change pPerfParams->%s to %d", pWhich,
                  (int)CONT_CMD_PERF__MIN_SOCK_BUF_KB);
        return CONT_CMD_PERF__MIN_SOCK_BUF_KB;
    }
    return requested;
}

// Steps 7 to 9.
static Mos_RC contCmd_UpdateNetSettings(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *p)
{
    PNet pNet = &pCont->contNet.net;
    NetConfParam *pNetParam = &tgtInitParam_G.netParam;
    UINT32 recvKb = p->recvBufferInKb;
    UINT32 sendKb = p->sendBufferInKb;
    // The comparison uses the size as requested, while the stored one is the size as applied. A
    // request of 0 therefore differs from a stored 128 and is applied again as 128.
    const BOOL bRecvDiffers = recvKb != pNetParam->recvBufferInKb;
    const BOOL bSendDiffers = sendKb != pNetParam->sendBufferInKb;
    if (bRecvDiffers) {
        recvKb = contCmd_SockBufKb(recvKb, "recvBufferInKb");
    }
    if (bSendDiffers) {
        sendKb = contCmd_SockBufKb(sendKb, "sendBufferInKb");
    }
    Mos_RC rc = MOS_RC__SUCCESS;
    // Both sizes go down in one call, send before receive, even if only one differs; the other is
    // then equal to its running value. They are recorded only after the call succeeds, so a
    // refused size still counts as different next time.
    if (bRecvDiffers || bSendDiffers) {
        rc = net_SetSocketBufferSize(pNet, sendKb, recvKb);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "net_SetSocketBufferSize returned %d", (int)rc);
            return rc;
        }
        pNetParam->sendBufferInKb = sendKb;
        pNetParam->recvBufferInKb = recvKb;
    }
    // The network parameters decide whether there is a change. The copy in tgtPerfInitParam_G is
    // updated with them because both structures feed tgtConf_UpdatePerfParamsQuery.
    if (p->netAllocRcvBufferWaitMillis != pNetParam->allocRcvBufferWaitMillis) {
        rc = net_SetAllocBufferWaitMillis(pNet, p->netAllocRcvBufferWaitMillis);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "net_SetAllocBufferWait returned %d", (int)rc);
            return rc;
        }
        pNetParam->allocRcvBufferWaitMillis = p->netAllocRcvBufferWaitMillis;
        tgtPerfInitParam_G.netAllocRcvBufferWaitMillis = p->netAllocRcvBufferWaitMillis;
    }
    if (p->netBreakDoIOLoop != pNetParam->breakDoIOLoop) {
        rc = net_SetBreakDoIOLoop(pNet, p->netBreakDoIOLoop);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "net_SetBreakDoIOLoop returned %d", (int)rc);
            return rc;
        }
        pNetParam->breakDoIOLoop = p->netBreakDoIOLoop;
        tgtPerfInitParam_G.netBreakDoIOLoop = p->netBreakDoIOLoop;
    }
    return MOS_RC__SUCCESS;
}

// Steps 10 and 11.
static Mos_RC contCmd_UpdateFilesAndSched(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *p)
{
    TgtPerfParam *pPerf = &tgtPerfInitParam_G;
    if (p->maxReqPerAsyncFile != pPerf->maxReqPerAsyncFile) {
        contDevMngr_SetFileMaxInflight(&pCont->devMngr, p->maxReqPerAsyncFile);
        pPerf->maxReqPerAsyncFile = p->maxReqPerAsyncFile;
    }
    if (p->umtOsThrds != pPerf->umtOsThrds) {
        const Mos_RC rc = mosUmtSched_Resize(nullptr, p->umtOsThrds);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "mosUmtSched_Resize returned %d", (int)rc);
            // A busy scheduler is reported with the same code as a worker re-sizing that is still
            // active; other errors are passed on as they are.
            return rc == MOS_RC__BUSY ? MOS_RC__UMT_NUM_UPDATE_IS_STUCK : rc;
        }
        pPerf->umtOsThrds = p->umtOsThrds;
    }
    return MOS_RC__SUCCESS;
}

// Runs the steps in order and stops at the first failure, without undoing what earlier steps
// applied: if the network settings fail, a new I/O buffer count stays in force. MOS_RC__SUCCESS
// means the worker re-sizing was started, not that it has finished; contCmd_IsUmtResizeActive
// tells whether it is still running.
Mos_RC contCmd_UpdatePerfParams(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *pPerfParams)
{
    // Held until the end of the function, so that two requests cannot interleave their comparisons
    // and updates of the running values. Every path below has to reach the matching mosUmtSem_Inc,
    // which is why failures are carried in rc instead of returning early.
    MOS_ASSERT(mosUmtSem_Dec(&pCont->handleUpdatePerfParamsRequestSem, 1) == MOS_RC__SUCCESS);
    contCmd_TraceRequested(pPerfParams);
    Mos_RC rc = MOS_RC__SUCCESS;
    if (!contCmd_IsValidPerfParams(pPerfParams)) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Invalid parameters");
        rc = MOS_RC__INVALID_PERFORMANCE_PARAMETER;
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = contCmd_UpdateBuffsSocketsKeepalive(pCont, pPerfParams);
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = contCmd_UpdateNetSettings(pCont, pPerfParams);
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = contCmd_UpdateFilesAndSched(pCont, pPerfParams);
    }
    if (rc == MOS_RC__SUCCESS) {
        rc = contCmd_UpdateUmtPerfParams(pCont, pPerfParams);
        if (rc != MOS_RC__SUCCESS) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "contCmd_UpdateUmtPerfParams returned %d", (int)rc);
        }
    }
    // Done after a failure too, since earlier steps may already have changed running values. The
    // re-sizing uthread repeats it once the worker counts have settled.
    tgtConf_UpdatePerfParamsQuery(&tgtPerfInitParam_G, &tgtInitParam_G.netParam);
    mosUmtSem_Inc(&pCont->handleUpdatePerfParamsRequestSem, 1);
    return rc;
}

Mos_RC contCmd_UpdatePerfParamsCmd(struct _Cont *pCont, const ContCmdRec *pRec, ContCmdRsp *)
{
    // Only the 36 bytes of the parameters are the manager's: the record ends
    // with its flag and generation.
    Tgt_PerformanceParamsV200 params;
    // A longer record is accepted and its remaining bytes are ignored; a shorter one is refused
    // before the copy could read past its end.
    if (pRec->len < sizeof(params)) {
        return MOS_RC__INTERFACE_ERROR;
    }
    memcpy(&params, pRec->pRec, sizeof(params));
    return contCmd_UpdatePerfParams(pCont, &params);
}

// ---- Re-sizing ----------------------------------------------------------------------------
// Waits while the network workers are being configured, tracing every
// CONT_CMD_PERF__NET_WORKER_LOOKS looks: workers busy with a long network
// step leave late, and the server goes on meanwhile.
static void contCmd_WaitNetWorkers(PNet pNet)
{
    // Counting from 1 puts the first "stuck" trace after a full set of looks; from 0 it would
    // appear on the first pass. There is no time limit, so the calling uthread stays here until
    // the workers are configured.
    for (UINT32 looks = 1; net_IsNumberOfWorkersBeingConfigured(pNet); looks++) {
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__100MILLI);
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Configuration of net workers is in progress");
        if (looks % CONT_CMD_PERF__NET_WORKER_LOOKS == 0) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Configuration of net workers is stuck for too long");
        }
    }
}

// A refusal ends in a panic in both directions; bShrink only selects the trace text.
static void contCmd_SetNetWorkers(PNet pNet, UINT32 numWorkers, BOOL bShrink)
{
    const Mos_RC rc = net_ReSetNumOfNetWorkers(pNet, numWorkers);
    if (rc != MOS_RC__SUCCESS) {
        if (bShrink) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "net_ReSetNumOfNetWorkers ReSet to %u returned %d", numWorkers,
                      (int)rc);
        } else {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "net_ReSetNumOfNetWorkers to %u returned %d", numWorkers,
                      (int)rc);
        }
        MOS_PANIC("network worker count refused");
    }
    // Recorded as soon as the number is accepted. When shrinking, surplus workers may still be
    // leaving, and the caller waits for them separately.
    tgtInitParam_G.netParam.pollWorkers = numWorkers;
}

// Sets the new limit without waiting for surplus workers to leave, so
// contCmd_WaitUmtLimitPerRcvGrp has to follow. Only the shrinking path comes through here; growing
// calls the receive group directly.
void contCmd_SetUmtLimitPerRcvGrp(struct _Cont *pCont, UINT32 group, UINT32 maxUmts)
{
    PNetRecvGroup pRecvGrp = pCont->contNet.recvGroupArr[group];
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Reducing maximum UMTs limit for RcvGrp %u from %u to %u", group,
              netRecvGroup_GetNumOfWorkers(pRecvGrp), maxUmts);
    netRecvGroup_SetNumOfWorkers(pRecvGrp, maxUmts);
}

// Waits in rounds until the group's surplus workers have left; a worker
// leaves only when its current message is done, which may take minutes.
void contCmd_WaitUmtLimitPerRcvGrp(UINT32 group, PNetRecvGroup pRecvGrp)
{
    if (!netRecvGroup_IsRemoveInProgress(pRecvGrp)) {
        return;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Configuration of RcvGrp %u UMTs is in progress...", group);
    while (netRecvGroup_WaitForAllUmtRemoval(pRecvGrp, CONT_CMD_PERF__RCV_GRP_WAIT_MS) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Configuration of RcvGrp %u UMTs is taking too long!!!", group);
    }
}

// Groups 22, 23 and 24 with the running counts that size them.
typedef struct _ContCmdPerfGroup {
    UINT32 group;
    // A member pointer lets the shrink and grow loops both read and update the right count of
    // tgtPerfInitParam_G through the table.
    UINT16 TgtPerfParam::*pRunning;
} ContCmdPerfGroup;

#define CONT_CMD_PERF__NUM_GROUPS 3u
// The position of an entry matters: entry i is paired with pWanted[i] from
// contCmd_RequestedGroupUmts. A new or moved group has to be changed in both places, along with
// CONT_CMD_PERF__NUM_GROUPS.
static const ContCmdPerfGroup contCmdPerfGroups_G[CONT_CMD_PERF__NUM_GROUPS] = {
    {CONT_NET__RECV_GROUP__INI_IO, &TgtPerfParam::threadIniIo},
    {CONT_NET__RECV_GROUP__TGT_IO_MAIN, &TgtPerfParam::threadTgtIoMain},
    {CONT_NET__RECV_GROUP__TGT_IO_COPY, &TgtPerfParam::threadTgtIoCopy},
};

// The requested counts in the order of the table, read field by field: the
// record is packed, and a member pointer into it would load unaligned.
static void contCmd_RequestedGroupUmts(const Tgt_PerformanceParamsV200 *p, UINT16 *pWanted)
{
    // pWanted must have room for CONT_CMD_PERF__NUM_GROUPS entries. A different order here would
    // size one group with the count meant for another.
    pWanted[0] = p->threadIniIo;
    pWanted[1] = p->threadTgtIoMain;
    pWanted[2] = p->threadTgtIoCopy;
}

// The copy-job pool of the manager link; a pool not yet started only takes
// the count for its start.
static void contCmd_ResizeCopyPool(struct _Cont *pCont, UINT32 numWorkers)
{
    MosUMT_UThreadPool *pPool = &pCont->rud.syncPool.rebuildThreadPool;
    // Returning here loses nothing, because the callers store the new count in
    // tgtPerfInitParam_G.threadCopyIo whether or not the pool exists.
    if (!pCont->rud.syncPool.bInit) {
        return;
    }
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Resizing copy io UMTs from %u to %u", mosUmtPool_GetNumOfWorkers(pPool),
              numWorkers);
    mosUmtPool_Resize(pPool, numWorkers);
}

// A copy job leaves its worker only when its comb is copied, which may take
// minutes: the wait goes on, traced as stuck every
// CONT_CMD_PERF__NET_WORKER_LOOKS looks.
static void contCmd_WaitCopyPool(struct _Cont *pCont)
{
    MosUMT_UThreadPool *pPool = &pCont->rud.syncPool.rebuildThreadPool;
    if (!pCont->rud.syncPool.bInit) {
        return;
    }
    // Only surplus workers that still have to leave are waited for, so this ends at once if the
    // resize removed none.
    for (UINT32 looks = 1; mosUmtPool_GetNumOfRemovePending(pPool) != 0; looks++) {
        mosUmt_SleepByQ(MOS_TIMER_QUEUE_ID__100MILLI);
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_MED, "Configuration of copy io UMTs is in progress");
        if (looks % CONT_CMD_PERF__NET_WORKER_LOOKS == 0) {
            MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Configuration of copy io UMTs is stuck for too long");
        }
    }
}

// Lowers one kind at a time: set the limit, wait for the surplus to leave, then go on to the next.
// By the time it returns the uthreads given up have left, and contCmd_GrowUmts can use them. The
// waits have no overall limit, which is why this runs on its own uthread and not in the command.
static void contCmd_ShrinkUmts(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *p)
{
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Decrease UMT resources ...");
    PNet pNet = &pCont->contNet.net;
    if (p->numNetWorkerThreads < tgtInitParam_G.netParam.pollWorkers) {
        contCmd_SetNetWorkers(pNet, p->numNetWorkerThreads, TRUE);
        contCmd_WaitNetWorkers(pNet);
    }
    UINT16 wantedArr[CONT_CMD_PERF__NUM_GROUPS];
    contCmd_RequestedGroupUmts(p, wantedArr);
    for (UINT32 i = 0; i < CONT_CMD_PERF__NUM_GROUPS; i++) {
        const ContCmdPerfGroup &g = contCmdPerfGroups_G[i];
        const UINT16 wanted = wantedArr[i];
        // Equal or higher counts are left alone. With 300, 200 and 100 running and 200, 200 and
        // 164 requested, only the first group shrinks here, and the third is raised later by
        // contCmd_GrowUmts.
        if (wanted < tgtPerfInitParam_G.*g.pRunning) {
            contCmd_SetUmtLimitPerRcvGrp(pCont, g.group, wanted);
            contCmd_WaitUmtLimitPerRcvGrp(g.group, pCont->contNet.recvGroupArr[g.group]);
            // Stored after the wait, so until then the running count still shows the old, higher
            // number.
            tgtPerfInitParam_G.*g.pRunning = wanted;
        }
    }
    if (p->threadCopyIo < tgtPerfInitParam_G.threadCopyIo) {
        contCmd_ResizeCopyPool(pCont, p->threadCopyIo);
        contCmd_WaitCopyPool(pCont);
        tgtPerfInitParam_G.threadCopyIo = p->threadCopyIo;
    }
}

// Raises whatever is still below the request after the shrinking. Unlike that pass it does not
// wait, since no worker has to finish its current job first.
static void contCmd_GrowUmts(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *p)
{
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Increase UMT resources ...");
    if (p->numNetWorkerThreads > tgtInitParam_G.netParam.pollWorkers) {
        contCmd_SetNetWorkers(&pCont->contNet.net, p->numNetWorkerThreads, FALSE);
    }
    UINT16 wantedArr[CONT_CMD_PERF__NUM_GROUPS];
    contCmd_RequestedGroupUmts(p, wantedArr);
    for (UINT32 i = 0; i < CONT_CMD_PERF__NUM_GROUPS; i++) {
        const ContCmdPerfGroup &g = contCmdPerfGroups_G[i];
        const UINT16 wanted = wantedArr[i];
        if (wanted > tgtPerfInitParam_G.*g.pRunning) {
            netRecvGroup_SetNumOfWorkers(pCont->contNet.recvGroupArr[g.group], wanted);
            tgtPerfInitParam_G.*g.pRunning = wanted;
        }
    }
    if (p->threadCopyIo > tgtPerfInitParam_G.threadCopyIo) {
        contCmd_ResizeCopyPool(pCont, p->threadCopyIo);
        tgtPerfInitParam_G.threadCopyIo = p->threadCopyIo;
    }
}

// Body of the re-sizing uthread. It reads perfParam without the lock: while bIsUsed is set,
// contCmd_UpdateUmtPerfParams turns other requests away before they can overwrite it. The lock is
// taken only to clear the flag, so queries and refused requests are not held up by waits that may
// last minutes.
static void contCmd_UpdateUmtPerfParams_Async(void *pArg)
{
    UpdateUmtPerfParamContext *pCtx = static_cast<UpdateUmtPerfParamContext *>(pArg);
    contCmd_ShrinkUmts(pCtx->pCont, &pCtx->perfParam);
    contCmd_GrowUmts(pCtx->pCont, &pCtx->perfParam);
    tgtConf_UpdatePerfParamsQuery(&tgtPerfInitParam_G, &tgtInitParam_G.netParam);
    mosFastlock_Acquire(&pCtx->fastLock);
    MOS_ASSERT(pCtx->bIsUsed);
    // Once the lock is released the next request may claim the context and overwrite it, so pCtx
    // must not be used after that.
    pCtx->bIsUsed = FALSE;
    pCtx->pUmt = nullptr;
    mosFastlock_Release(&pCtx->fastLock);
    // Only once the next request would be taken: whoever reads the trace may
    // send one at once.
    MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW, "Re-Configuring UMT resources completed !!!");
}

Mos_RC contCmd_UpdateUmtPerfParams(struct _Cont *pCont, const Tgt_PerformanceParamsV200 *pPerfParams)
{
    UpdateUmtPerfParamContext *pCtx = &pCont->updateUmtPerfParamCtx;
    mosFastlock_Acquire(&pCtx->fastLock);
    if (pCtx->bIsUsed) {
        mosFastlock_Release(&pCtx->fastLock);
        MOS_TRACE(MOS_COMP_TGT_CONT, MOS_FREQ_LOW,
                  "Re-Configuring UMT resources is already active. ignoring this request !!!");
        return MOS_RC__UMT_NUM_UPDATE_IS_STUCK;
    }
    // The flag and the copy are set under one lock and before the uthread exists, so it starts
    // with complete parameters. It needs its own copy because the caller's structure can be a
    // local variable that is gone before the re-sizing ends.
    pCtx->bIsUsed = TRUE;
    pCtx->perfParam = *pPerfParams;
    mosFastlock_Release(&pCtx->fastLock);
    const HMosUmt_UThread hUmt =
        mosUmt_CreateUThreadEx(contCmd_UpdateUmtPerfParams_Async, pCtx, nullptr, MOS_UMT_ALLOCATOR__DYNAMIC, FALSE,
                               tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_CFG));
    MOS_ASSERT_DESC(hUmt != nullptr, "re-sizing uthread not created");
    // Requests are serialised by the caller's semaphore: while bIsUsed is
    // still set it is this uthread that runs, and its handle is not stale.
    mosFastlock_Acquire(&pCtx->fastLock);
    // The uthread may have finished before its creator gets here. It has then already cleared
    // pUmt, and storing the handle would leave the context pointing at a uthread that has ended.
    if (pCtx->bIsUsed) {
        pCtx->pUmt = hUmt;
    }
    mosFastlock_Release(&pCtx->fastLock);
    return MOS_RC__SUCCESS;
}

// The answer is a snapshot: a re-sizing may end or start right after the lock is released, so
// FALSE does not guarantee that a following request will be taken.
BOOL contCmd_IsUmtResizeActive(struct _Cont *pCont)
{
    UpdateUmtPerfParamContext *pCtx = &pCont->updateUmtPerfParamCtx;
    mosFastlock_Acquire(&pCtx->fastLock);
    const BOOL bUsed = pCtx->bIsUsed;
    mosFastlock_Release(&pCtx->fastLock);
    return bUsed;
}
